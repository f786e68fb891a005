/*
 * Checks the console's text output, integer to text conversion and the answers of the system
 * services. The console tests drive the shared g_TConsole and compare what standard output, the
 * hook and the log file each received. The service tests change environment variables of the whole
 * process and put them back at their end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdlib.h>

#include "core/Console.h"
#include "linux/OSServicesM.h"
#include "core/TConsole.h"
#include "core/MemoryManager.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(TConsole, IsTheMainConsoleOfBothPointersAtStart) {
    EXPECT_EQ(Console_Main(), static_cast<tagIConsole*>(&g_TConsole));
    EXPECT_TRUE(g_TConsole.IsReady());
}

TEST(TConsole, FoldsLineBreakPairsOnStandardOutput) {
    testing::internal::CaptureStdout();
    g_TConsole.Output("a\r\nb\n\r");
    // The argument holds a format sequence of its own, which must come out as plain text:
    // formatted output is not formatted a second time.
    g_TConsole.Output("%s|%d\n", "x%sy", 42);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a\nb\nx%sy|42\n");
}

TEST(TConsole, CutsAt4KAndFeedsHookAndLog) {
    // A lambda without captures can reach this string only because it is static. It keeps its text
    // between repeated runs, hence the clear.
    static std::string hooked;
    hooked.clear();
    TConsole_SetOutputHook([](const char* t) { hooked += t; });
    const std::string dir = kntest::ScratchRoot();
    std::string log = dir + "/tconsole_output.log";
    // A log left by an earlier run would spoil the exact comparison of the file below.
    std::remove(log.c_str());
    std::system(("mkdir -p '" + dir + "'").c_str());
    TConsole_SetOutputLog(log.c_str());

    std::string longText(5000, 'q');
    testing::internal::CaptureStdout();
    g_TConsole.Output("%s", longText.c_str());
    g_TConsole.Output("line\r\n");
    std::string out = testing::internal::GetCapturedStdout();
    // Hook and log stay attached to the console until cleared, so both are detached before the
    // checks.
    TConsole_SetOutputLog(nullptr);
    TConsole_SetOutputHook(nullptr);

    // Of 5000 characters 4095 survive, which is 4096 less one for the terminator, and the next
    // call starts afresh. Only standard output has its line break folded; hook and log keep the
    // carriage return.
    EXPECT_EQ(out, std::string(4095, 'q') + "line\n");
    EXPECT_EQ(hooked, std::string(4095, 'q') + "line\r\n");
    EXPECT_EQ(ReadFile(log), std::string(4095, 'q') + "line\r\n") << "the log gets the text verbatim";

    TConsole debugConsole(true);
    testing::internal::CaptureStdout();
    debugConsole.Output("not logged\n");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadFile(log).find("not logged"), std::string::npos) << "debug console writes only its own log";
    std::remove(log.c_str());
}

TEST(IntToString, RadixTable) {
    // The magnitude of INT32_MIN, 2147483648, does not fit in int32_t, so plain negation would
    // overflow. A radix outside 2 to 36, such as 1 or 37, gives an empty string.
    struct Case {
        int32_t v;
        int radix;
        const char* text;
    } cases[] = {{-255, 16, "-ff"}, {0, 10, "0"}, {255, 2, "11111111"}, {35, 36, "z"},
                 {123456, 10, "123456"}, {INT32_MIN, 10, "-2147483648"}, {INT32_MIN, 16, "-80000000"},
                 {INT32_MAX, 36, "zik0zj"}, {5, 1, ""}, {5, 37, ""}};
    for (const Case& c : cases) {
        // The longest possible result is a sign, 32 binary digits and the terminator, 34 bytes.
        char buf[40];
        EXPECT_STREQ(IntToString(c.v, buf, c.radix), c.text) << c.v << " radix " << c.radix;
    }
}

TEST(OSServices, FixedAnswersAndEnvironment) {
    EXPECT_STREQ(Platform_GetRegion(), "us");
    EXPECT_EQ(Platform_GetDeviceType(), -1);
    EXPECT_FALSE(Platform_ShowStartupSplash());
    EXPECT_EQ(Platform_GetGameFileOverride(), nullptr);
    EXPECT_TRUE(Window_GetShowBorder());
    EXPECT_NE(Platform_GetDeviceId()[0], 0);
    setenv("KN_OS_TEST_VAR", "value 1", 1);
    char* v = Platform_GetEnv("KN_OS_TEST_VAR");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "value 1");
    // The value comes back as a block that the caller must release with KN_FREE.
    KN_FREE(v);
    unsetenv("KN_OS_TEST_VAR");
    EXPECT_EQ(Platform_GetEnv("KN_OS_TEST_VAR"), nullptr);
}

TEST(OSServices, LanguageLeavesTheNumberFormatAlone) {
    const char* savedAll = getenv("LC_ALL");
    // Copied, because setenv may invalidate the pointer that getenv returned.
    std::string keep = savedAll ? savedAll : "";
    setenv("LC_ALL", "C", 1);
    EXPECT_STREQ(Platform_GetLanguage(), "C");
    char buf[32];
    // The decimal mark follows the process locale, so a dot here shows the language query left it
    // alone.
    std::snprintf(buf, sizeof buf, "%.1f", 1.5);
    EXPECT_STREQ(buf, "1.5");
    if (savedAll) setenv("LC_ALL", keep.c_str(), 1);
    else unsetenv("LC_ALL");
}

TEST(OSServices, VersionWithoutLsbRelease) {
    const char* path = getenv("PATH");
    std::string keep = path ? path : "";
    // With no usable PATH, no helper program can be found by name, and the version falls back to
    // -1.
    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(Platform_GetOSVersion(), -1.0);
    setenv("PATH", keep.c_str(), 1);
}

}  // namespace
