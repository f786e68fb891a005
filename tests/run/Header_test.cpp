// The header chunk by bytecode version, the command-line window switch, the
// options file beside the game and the order of PrepareGame's steps.
#include <cstring>

#include "RunTestUtil.h"
#include "core/IniFile.h"
#include "game/Kestrelon.h"
#include "game/Option_Main.h"
#include "vm/Code_Main.h"
#include "vm/Script_Main.h"
#include "vm/Script_Prepare.h"
#include "vm/VMBuffer.h"
#include "run/Runner_Load.h"
#include "run/Runner_Init.h"

namespace {

// A file holding only a header chunk of the given version; the room count
// (two rooms, 7 and 9) sits at the offset that version uses.
std::vector<uint8_t> HeaderOnly(int version, uint32_t roomAt, uint32_t major = 1, float speed = 0) {
    std::vector<uint8_t> payload(roomAt + 12 + 40 + 4, 0);
    payload[0] = 1;
    payload[1] = (uint8_t)version;
    auto put = [&](size_t at, uint32_t v) { std::memcpy(&payload[at], &v, 4); };
    put(20, 99);      // game id
    put(44, major);
    put(60, 1024);
    put(64, 768);
    put(68, 0x1000 | 0x400 | 0x1);  // steam, window mode 2, full screen
    put(roomAt, 2);
    put(roomAt + 4, 7);
    put(roomAt + 8, 9);
    std::memcpy(&payload[roomAt + 12 + 40], &speed, 4);
    std::vector<uint8_t> img = {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'G', 'E', 'N', '8', 0, 0, 0, 0};
    const uint32_t n = (uint32_t)payload.size();
    std::memcpy(&img[12], &n, 4);
    img.insert(img.end(), payload.begin(), payload.end());
    const uint32_t form = (uint32_t)img.size() - 8;
    std::memcpy(&img[4], &form, 4);
    return img;
}

TEST_F(GameFileTest, RoomOrderSitsWhereTheVersionSaysAndSpeedNeedsAVersionTwoFile) {
    struct Case {
        int version;
        uint32_t roomAt;
    } cases[] = {{7, 44}, {9, 100}, {10, 104}, {11, 112}, {12, 120}, {13, 124}, {14, 128}, {17, 128}};
    for (const Case& c : cases) {
        // Versions 0-7 read the room count where the major version is.
        ASSERT_TRUE(Load(HeaderOnly(c.version, c.roomAt, c.roomAt == 44 ? 2 : 1)));
        EXPECT_EQ(g_GameForm.header.roomOrder, (std::vector<int32_t>{7, 9})) << "version " << c.version;
        EXPECT_EQ(g_GameForm.header.gameId, 99u);
        Form_Free();
    }
    ASSERT_TRUE(Load(HeaderOnly(14, 128, 2, 45.0f)));
    EXPECT_FLOAT_EQ(g_GameForm.header.gameSpeed, 45.0f);
    EXPECT_TRUE(g_GameForm.version2);
    EXPECT_EQ(g_GameForm.header.windowMode, 2);
    EXPECT_EQ(g_DefaultWindowWidth, 1024);
    EXPECT_EQ(g_DefaultWindowHeight, 768);
    Form_Free();
    ASSERT_TRUE(Load(HeaderOnly(14, 128, 1, 45.0f)));
    EXPECT_FLOAT_EQ(g_GameForm.header.gameSpeed, 0.0f);  // not a version-2 file
}

TEST_F(GameFileTest, InAWindowClearsTheFullScreenBitAndOption) {
    Runner_ParseOptions("-inawindow");
    ASSERT_TRUE(Load(HeaderOnly(17, 128)));
    EXPECT_EQ(g_GameForm.header.infoFlags & 1u, 0u);
    EXPECT_TRUE(g_GameForm.header.steamFlag);
    Form_Free();
    Runner_ParseOptions("");
    ASSERT_TRUE(Load(HeaderOnly(17, 128)));
    EXPECT_EQ(g_GameForm.header.infoFlags & 1u, 1u);
    Form_Free();
    // The option chunk's full-screen bit gives way to the switch too.
    Runner_ParseOptions("-inawindow");
    ASSERT_TRUE(Load(Write("option 0x11\n")));
    EXPECT_FALSE(g_GameOptions.fullScreen);
    Form_Free();
    Runner_ParseOptions("");
    ASSERT_TRUE(Load(Write("option 0x11\n")));
    EXPECT_TRUE(g_GameOptions.fullScreen);
}

TEST_F(GameFileTest, OptionsIniKeys) {
    struct Case {
        const char* text;
        const char* ip;
        int port;
        bool newDebugger;
    } cases[] = {
        {"[Linux]\ndebugIP=10.0.0.5:6509\n", "10.0.0.5", 6509, true},
        {"[Linux]\ndebugIP=somehost\n", "somehost", 0, false},
        {"[Linux]\nNewDebugger=1\n", "", 0, true},
    };
    for (const Case& c : cases) {
        g_RunnerIniOptions = RunnerIniOptions();
        IniFile* ini = IniFile::OpenFromString(c.text);
        ASSERT_NE(ini, nullptr);
        Runner_LoadOptionsIni(ini);
        delete ini;
        EXPECT_EQ(g_RunnerIniOptions.debugIP, c.ip);
        EXPECT_EQ(g_RunnerIniOptions.debugPort, c.port);
        EXPECT_EQ(g_RunnerIniOptions.newDebugger, c.newDebugger) << c.text;
    }
    EXPECT_NE(out.text.find("debugIP=10.0.0.5 Port=6509\n"), std::string::npos);
}

TEST_F(GameFileTest, PrepareGameRunsItsStepsInOrder) {
    ASSERT_TRUE(Load(Write("object obj\nend\ntimeline t\nend\n")));
    out.text.clear();
    ASSERT_TRUE(PrepareGame());
    EXPECT_EQ(out.text,
              "Audio_Init()\nGame_Prepare()\nScript_Prepare() \nTimeLine_Prepare() \nObject_Prepare() \n"
              "Preparing 2 objects:\nRoom_Prepare() \nFinished PrepareGame() \n");
}

}  // namespace

namespace {

TEST_F(GameFileTest, DebugSideFileGivesLineTablesByCodeIndex) {
    const char* src = ".code knl_Script_a args=0 script\n    push.i 1\n    ret.v\n.end\n";
    ASSERT_TRUE(Load(Write("source game.asm\n", {{"game.asm", src}})));
    // FORM, DBGI {n 2: [0, 5 (out of range)], m 1: [offset 40]}, record {2 words}, INST (empty).
    const uint32_t words[] = {0x4D524F46, 0, 0x49474244, 20, 2, 0, 5, 1, 40, 0, 2, 0, 3, 0x54534E49, 4, 0};
    auto* side = static_cast<uint8_t*>(KN_ALLOC(sizeof words));
    std::memcpy(side, words, sizeof words);
    const uint32_t form = sizeof words - 8;
    std::memcpy(side + 4, &form, 4);
    // The record sits at 40: {count 2, 0, 3}.
    ASSERT_TRUE(Form_LoadDebugFile(side, sizeof words));
    EXPECT_NE(out.text.find("Process Chunk: DBGI   20\n"), std::string::npos) << out.text;
    EXPECT_NE(g_GameForm.lineTables[0], nullptr);
    EXPECT_EQ(g_GameForm.lineTables[1], nullptr);
    ASSERT_TRUE(Script_Prepare());
    CCode* c = Script_Get(0)->GetCode();
    ASSERT_NE(c->m_pLineInfo, nullptr);
    EXPECT_EQ(c->m_pLineInfo->m_size, 8);
    // A side file whose form size is wrong is not taken.
    uint8_t bad[16] = {'F', 'O', 'R', 'M', 9, 0, 0, 0};
    EXPECT_FALSE(Form_LoadDebugFile(bad, sizeof bad));
}

}  // namespace
