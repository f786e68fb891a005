/*
 * Checks the console globals, the helpers that widen, narrow and trim text, and the hook that
 * receives Spine errors. The hook test puts a capturing console behind the global pointer, so the
 * text sent there can be read back. Strings returned by the helpers are released with KN_FREE.
 */
#include <gtest/gtest.h>

#include "core/Console.h"

TEST(Console, DummyIsReadyAndSilent) {
    EXPECT_TRUE(g_DummyConsole.IsReady());
    g_DummyConsole.Output("%s", "nothing");
}

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/Common.h"
#include "core/MemoryManager.h"

namespace {
// Appends each formatted message to text. The buffer limits one message to 2047 characters.
struct CaptureConsole final : tagIConsole {
    std::string text;
    bool IsReady() override { return true; }
    void Output(const char* fmt, ...) override {
        char buf[2048];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        text += buf;
    }
};
}  // namespace

TEST(Console, PointersStartAtTheMainConsole) {
    EXPECT_EQ(g_pConsole, Console_Main());
    EXPECT_EQ(g_pStartupConsole, Console_Main());
}

TEST(Common, Wide16RoundTripSignExtends) {
    // 0xE9 is negative as a signed byte, so it widens to 0xFFE9. Narrowing keeps the low byte,
    // which restores the text.
    const char text[] = {'A', char(0xE9), 'z', 0};
    uint16_t* w = String_ToWide16(text);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w[0], 'A');
    EXPECT_EQ(w[1], 0xFFE9) << "bytes are sign-extended";
    EXPECT_EQ(w[2], 'z');
    EXPECT_EQ(w[3], 0);
    char* back = String_FromWide16(w);
    EXPECT_STREQ(back, text);
    KN_FREE(w);
    KN_FREE(back);
}

TEST(Common, SetTrimmed) {
    char* slot = nullptr;
    String_SetTrimmed(&slot, " \t hello world\r\n ");
    EXPECT_STREQ(slot, "hello world");
    String_SetTrimmed(&slot, " \t\n");
    ASSERT_NE(slot, nullptr);
    EXPECT_STREQ(slot, "") << "all blanks give an empty text";
    // A null text leaves a null slot, unlike blanks, which leave an empty string.
    String_SetTrimmed(&slot, nullptr);
    EXPECT_EQ(slot, nullptr);
    String_SetTrimmed(&slot, "x");
    EXPECT_STREQ(slot, "x");
    KN_FREE(slot);
}

TEST(Common, SpineErrorHookKeepsTheLastErrorBounded) {
    CaptureConsole console;
    tagIConsole* saved = g_pConsole;
    g_pConsole = &console;
    int before = g_SpineErrorCount;
    // The %s must arrive unexpanded, which shows that the message is not used as a format.
    Spine_ErrorHook("bad atlas %s");
    std::string longText(3000, 'e');
    Spine_ErrorHook(longText.c_str());
    // Restored before the local console goes out of scope, or the global would dangle.
    g_pConsole = saved;
    EXPECT_EQ(g_SpineErrorCount, before + 2);
    EXPECT_EQ(console.text.substr(0, 24), "Spine Error:bad atlas %s");
    // The 3000 letters are cut to 1023.
    EXPECT_EQ(std::strlen(g_SpineLastError), 1023u);
}
