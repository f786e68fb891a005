// Event texts and the command-line options as the runner reads them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/Event.h"
#include "game/Kestrelon.h"
#include "game/Object_Class.h"
#include "game/Runner_Form.h"
#include "run/Runner_Init.h"

namespace {

TEST(EventNames, TablesAndFormattedTexts) {
    // Formatted texts are valid until the next call: each is copied at once.
    struct Case {
        std::string got;
        const char* want;
    };
    const Case cases[] = {
        {Event_KeyName(108), "<unknown>"},
        {Event_KeyName(112), "F1"},
        {Event_KeyName('Q'), "Q-key"},
        {Event_KeyName(101), "Keypad-5"},
        {Event_KeyName(13), "<Enter>"},
        {Event_MouseName(24), "Joystick 1 Button 4"},
        {Event_MouseName(43), "Joystick 2 Button 8"},
        {Event_MouseName(12), "<unknown>"},
        {Event_OtherName(25), "User Defined 15"},
        {Event_OtherName(26), "<unknown>"},
        {Event_OtherName(57), "Boundary View 7"},
        {Event_AsyncName(64), "<unknown>"},
        {Event_GetName(7, 59), "<unknown>"},
        {Event_GetName(3, 1), "BeginStep"},
        {Event_GetName(3, 0), "Step"},
        {Event_GetName(9, 37), "press <Left>"},
        {Event_GetName(2, 11), "Alarm 11"},
        {Event_GetDescription(7, 62), "Async Event: HTTP"},
        {Event_GetDescription(12, 0), "<Unknown Event>"},
        {Event_GetDescription(3, 2), " Step Event2"},
        {Event_GetDescription(5, 'A'), "Keyboard Event for A-key Key"},
        {Event_GetDescription(6, 60), "Mouse Event for Mouse Wheel Up"},
        {Event_GetDescription(7, 4), "Other Event: Room Start"},
        {Event_GetDescription(10, 27), "Key Release Event for <Escape> Key"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(EventNames, LongObjectNamesAreNotCut) {
    // An object name far longer than any fixed text buffer.
    Object_InitTable();
    const std::string name(3000, 'n');
    std::vector<uint8_t> img(64 + name.size() + 1, 0);
    // OBJT payload {count 1, record offset 16}; record {name offset 64, ...}.
    const uint32_t words[] = {1, 16, 64, 0xFFFFFFFF, 1, 0, 0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF};
    std::memcpy(img.data() + 8, words, sizeof words);
    std::memcpy(img.data() + 64, name.c_str(), name.size() + 1);
    ASSERT_TRUE(Object_Load(img.data() + 8, 8, img.data(), (uint32_t)img.size()));
    EXPECT_EQ(std::string(Event_GetDescription(4, 0)), " Step Event" + name);
    EXPECT_EQ(std::string(Event_GetName(4, 0)), name);
    Object_DeleteAll();
}

TEST(CommandLine, TokensQuotesAndValues) {
    // A token far longer than 4095 characters arrives whole.
    const std::string longPath = "/games/" + std::string(5000, 'x') + ".unx";
    Runner_ParseOptions(("-debug -game \"/my games/a b.unx\" -output " + longPath + " -sleepmargin").c_str());
    EXPECT_EQ(g_RunnerOptions.gameFile, "/my games/a b.unx");
    EXPECT_TRUE(g_RunnerOptions.debug);
    EXPECT_EQ(g_RunnerOptions.outputFile, longPath);
    EXPECT_EQ(g_RunnerOptions.sleepMargin, 0);  // a value at the very end is empty
    const std::vector<std::string> want = {"-debug", "-game", "/my games/a b.unx", "-output", longPath, "-sleepmargin"};
    EXPECT_EQ(g_RunnerParameters, want);
    // "-debug" after "-game" does nothing; the last "-game" wins.
    Runner_ParseOptions("-game one.unx -debug -game two.unx");
    EXPECT_FALSE(g_RunnerOptions.debug);
    EXPECT_EQ(g_RunnerOptions.gameFile, "two.unx");
}

TEST(CommandLine, DebugFilePathReplacesTheExtension) {
    EXPECT_EQ(Form_DebugFilePath("/a/b/game.unx"), "/a/b/game.zqdebug");
    EXPECT_EQ(Form_DebugFilePath("/a.b/game"), "/a.b/game.zqdebug");
}

}  // namespace
