// The keyboard, mouse, virtual-key, URL, cloud, analytics and digest
// builtins called as a game calls them, checked against the input state and
// against outside references (coreutils, Python).
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../common/BuiltinHarness.h"
#include "core/SaveArea.h"
#include "data/Async_Request.h"
#include "input/IO_Main.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace inputbuiltins_test {

namespace {

// Each test runs between IO_Init and IO_Shutdown. SetUp starts the harness before the input layer
// and then runs one frame, so a body's first own IO_Update is already the second one.
class InputBuiltins : public ::testing::Test {
protected:
    void SetUp() override {
        kntest::BuiltinHarness_Init();
        IO_Init();
        IO_Update();
    }
    void TearDown() override { IO_Shutdown(); }
};

// Output of a shell command (the reference tools), "" when it failed.
std::string Shell(const std::string& cmd) {
    // Stays empty when popen fails. The pipe carries standard output alone, so error text from the
    // tool does not reach the result.
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // For a pipeline the shell reports the status of the last command, so "printf ... |
        // md5sum" counts as failed when md5sum fails, not when printf does.
        if (pclose(p) != 0) return "";
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '-')) out.pop_back();
    // The loop above removed trailing newlines, spaces and dashes. md5sum and sha1sum print
    // "<digest>  -" when they read standard input, and this cuts that down to the bare digest.
    // Wanted text that ends in a space or dash would be shortened as well.
    return out;
}

// "command -v" fails for an unknown tool, the echo is then not run and the exit status is nonzero,
// so Shell gives "" and the comparison is false.
bool HaveTool(const char* tool) {
    return Shell(std::string("command -v ") + tool + " >/dev/null && echo yes") == "yes";
}

// Has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, and inside a
// helper they would leave the helper while the test ran on. With CI set to exactly "true" a tool
// that isn't installed fails the test instead of skipping it.
#define REQUIRE_TOOL(t)                                                                  \
    do {                                                                                 \
        if (!HaveTool(t)) {                                                              \
            const char* ci_ = std::getenv("CI");                                         \
            if (ci_ && std::string(ci_) == "true") FAIL() << t << " missing under CI";   \
            GTEST_SKIP() << t << " missing";                                             \
        }                                                                                \
    } while (0)

TEST_F(InputBuiltins, KeyboardChecksAnyNoneAndOutOfRange) {
    // No key held: 0 answers 1, 1 answers 0.
    EXPECT_EQ(kntest::CallBuiltin("keyboard_check", "0").real, 1);
    EXPECT_EQ(kntest::CallBuiltin("keyboard_check", "1").real, 0);
    // The host call reports the key, and the IO_Update after it makes the key visible to the
    // builtins. Without that update the checks below would still see the old frame.
    IO_HostKeyDown(70);
    IO_Update();
    EXPECT_EQ(kntest::CallBuiltin("keyboard_check", "0").real, 0);
    EXPECT_EQ(kntest::CallBuiltin("keyboard_check", "1").real, 1);
    EXPECT_EQ(kntest::CallBuiltin("keyboard_check", "70").real, 1);
    EXPECT_EQ(kntest::CallBuiltin("keyboard_check_pressed", "1").real, 1);
    // Key 70 is down and newly pressed at this point, so an answer of 0 also shows that a code
    // outside the table is not taken for "any key". 256 is the first value past a byte.
    for (const char* k : {"300", "-5", "256"}) {
        EXPECT_EQ(kntest::CallBuiltin("keyboard_check_pressed", k).real, 0) << k;
        EXPECT_EQ(kntest::CallBuiltin("keyboard_check", k).real, 0) << k;
    }
    IO_Update();  // the edge lasts one frame
    // Key 70 was not released, so it is the pressed edge that has gone here, not the key. With no
    // fresh press, code 1 answers 0 and code 0 answers 1.
    EXPECT_EQ(kntest::CallBuiltin("keyboard_check_pressed", "1").real, 0);
    EXPECT_EQ(kntest::CallBuiltin("keyboard_check_pressed", "0").real, 1);
}

TEST_F(InputBuiltins, KeyPressHoldsTheKeyAndTypesItsCharacter) {
    // Code 65 is both the key and the letter "A", which is why the same number is checked as a
    // held key and as typed text below.
    kntest::CallBuiltin("keyboard_key_press", "65");
    EXPECT_EQ(kntest::CallBuiltin("keyboard_check", "65").real, 0);  // from the next frame on
    IO_Update();
    EXPECT_EQ(kntest::CallBuiltin("keyboard_check", "65").real, 1);
    char text[64];
    IO_GetKeyboardString(text, sizeof text);
    EXPECT_STREQ(text, "A");
    // Key 65 is still held while 8 is pressed. The text has to shrink from "A" to "", so holding
    // 65 must not type a second character in this frame.
    kntest::CallBuiltin("keyboard_key_press", "8");  // backspace takes the character back
    IO_Update();
    IO_GetKeyboardString(text, sizeof text);
    EXPECT_STREQ(text, "");
    // A release made by the builtin is seen after the next IO_Update, like the press, and shows up
    // as a released edge.
    kntest::CallBuiltin("keyboard_key_release", "65");
    IO_Update();
    EXPECT_EQ(kntest::CallBuiltin("keyboard_check_released", "65").real, 1);
}

TEST_F(InputBuiltins, MouseClearAllClearsThePendingStateToo) {
    // Neither button gets a host release in this test, so whatever makes them read as up later
    // must come from mouse_clear.
    IO_HostButtonDown(1);
    IO_HostButtonDown(3);
    IO_Update();
    EXPECT_EQ(kntest::CallBuiltin("mouse_check_button", "1").real, 1);
    // -1 stands for all the buttons. The next check comes before any IO_Update, so the clear has
    // to act on the current frame at once.
    kntest::CallBuiltin("mouse_clear", "-1");
    EXPECT_EQ(kntest::CallBuiltin("mouse_check_button", "1").real, 0);
    IO_Update();  // nothing comes back from the host's pending copy
    EXPECT_EQ(kntest::CallBuiltin("mouse_check_button", "3").real, 0);
    EXPECT_EQ(kntest::CallBuiltin("mouse_check_button", "0").real, 1);  // 0: no button
}

TEST_F(InputBuiltins, VirtualKeysFillAllSlotsAndRefuseBadHandles) {
    // Handles start at 1 and are given out in rising order. The loop takes every slot, so the add
    // after it finds none free and answers -1.
    for (int i = 1; i <= IO_VIRTUAL_KEY_COUNT; ++i)
        ASSERT_EQ(kntest::CallBuiltin("virtual_key_add", "0 0 10 10 65").real, i);
    EXPECT_EQ(kntest::CallBuiltin("virtual_key_add", "0 0 10 10 65").real, -1);
    // The literals 128 and 129 in this test are the last handle and the first one past it. They
    // must change together with IO_VIRTUAL_KEY_COUNT.
    for (const char* h : {"0", "-1", "129"})
        EXPECT_EQ(kntest::CallBuiltin("virtual_key_delete", h).error, "Illegal virtual key handle") << h;
    EXPECT_TRUE(kntest::CallBuiltin("virtual_key_show", "128").ok);
    EXPECT_TRUE(kntest::CallBuiltin("virtual_key_delete", "5").ok);
    // Slot 5, just deleted, is the one free slot in a full table, so the new key has to get handle
    // 5 again.
    EXPECT_EQ(kntest::CallBuiltin("virtual_key_add", "0 0 10 10 66").real, 5);
}

TEST_F(InputBuiltins, ArgumentKindsAndCountsAreChecked) {
    struct Case {
        const char* name;
        // Argument text as the harness reads it: quoted parts are strings and bare ones numbers,
        // so "5" passes a number where url_open wants a string.
        const char* args;
        // Compared in full, so a trailing newline in a message is part of what is expected.
        const char* error;
    } cases[] = {
        {"url_open", "", "Illegal argument count"},
        {"url_open", "5", "Illegal argument type"},
        {"url_open", "\"javascript:alert(1)\"", "Requested URI protocol is not supported."},
        {"url_open", "\"FILE:/etc/passwd\"", "Requested URI protocol is not supported."},
        {"url_open", "\"--help:x\"", "Requested URI protocol is not supported."},
        {"url_open_ext", "\"-x:y\" \"_blank\"", "Requested URI protocol is not supported."},
        {"url_open", "\"no_such_file.txt\"",
         "Protocol missing from URL. Should start with http, https, mailto etc or reference a saved or included "
         "file."},
        {"cloud_string_save", "\"text\"", "Illegal argument count"},
        {"cloud_file_save", "5 \"d\"", "Illegal argument type"},
        {"os_is_network_connected", "7",
         "os_is_network_connected called with unsupported attempt_connection parameter (7)\n"},
        {"analytics_event_ext", "\"e\" 5 \"k\"", "malformed analytics parameter must be string, number pair"},
    };
    // The protocol cases cover a scheme in capitals and text that starts with a dash but still
    // holds a colon. A name with no colon gets the other message, about the protocol that is not
    // there.
    for (const Case& c : cases) {
        const kntest::BuiltinResult r = kntest::CallBuiltin(c.name, c.args);
        EXPECT_EQ(r.error, c.error) << c.name << " " << c.args;
    }
    EXPECT_TRUE(kntest::CallBuiltin("analytics_event_ext", "\"e\" \"k\"").ok);  // a lone key is ignored
    EXPECT_TRUE(kntest::CallBuiltin("analytics_event_ext", "\"e\" \"k\" 1").ok);
    // No argument, 0 and 3 are accepted, unlike the 7 in the table. The kind is checked too,
    // because a plain number 1 would satisfy the value check alone.
    for (const char* a : {"", "0", "3"}) {
        const kntest::BuiltinResult r = kntest::CallBuiltin("os_is_network_connected", a);
        EXPECT_EQ(r.kind, "bool") << a;
        EXPECT_EQ(r.real, 1) << a;
    }
    // Cloud calls answer the id the next request will get.
    const int32_t next = AsyncRequests_NextId();
    // Both cloud calls are compared with the same number, so the first must not use up the id it
    // answers.
    EXPECT_EQ(kntest::CallBuiltin("cloud_string_save", "\"text\" \"d\"").real, next);
    EXPECT_EQ(kntest::CallBuiltin("cloud_synchronise", "").real, next);
}

TEST_F(InputBuiltins, UrlOpenHandsTheTextToTheBrowser) {
    REQUIRE_TOOL("xdg-open");
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_FALSE(dir.empty());
    const std::string script = dir + "/browser.sh", seen = dir + "/seen.txt";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << seen << "'\n";
    ASSERT_EQ(std::system(("chmod +x '" + script + "'").c_str()), 0);
    // Must come before url_open, since a child process takes its environment at the moment it is
    // started.
    setenv("BROWSER", script.c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");  // xdg-open then takes $BROWSER
    EXPECT_EQ(kntest::CallBuiltin("url_open", "\"https://example.com/a?b=1\"").real, 0);
    std::string got;
    // The browser runs as a separate process, so the file may appear after url_open has returned.
    // A file that can't be opened yet leaves got empty, and the loop tries for up to 500 x 10 ms,
    // about 5 seconds.
    for (int i = 0; i < 500 && got.empty(); ++i) {
        std::ifstream in(seen);
        std::getline(in, got);
        if (got.empty()) usleep(10000);
    }
    unsetenv("BROWSER");
    EXPECT_EQ(got, "https://example.com/a?b=1");
}

// One input with its digests in lower-case hex, 32 digits for MD5 and 40 for SHA-1.
struct DigestCase {
    const char* text;
    const char* md5;
    const char* sha1;
};

TEST_F(InputBuiltins, DigestsMatchThePublishedVectors) {
    // These need no outside tool. The empty text is hashed from padding alone, and the 80
    // characters of the last one are more than a 64-byte block, so the digest has to carry state
    // from one block to the next.
    const DigestCase cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"a", "0cc175b9c0f1b6a831c399e269772661", "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "c12252ceda8be8994d5fa0290a47231c1d16aae3"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b",
         "32d10c7b8cf96570ca04ce37f2a19d84240d3a89"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a", "50abf5706a150990a08b2c5ea40fa0e585554732"},
    };
    for (const DigestCase& c : cases) {
        const std::string arg = std::string("\"") + c.text + "\"";
        EXPECT_EQ(kntest::CallBuiltin("md5_string_utf8", arg).text, c.md5) << c.text;
        EXPECT_EQ(kntest::CallBuiltin("sha1_string_utf8", arg).text, c.sha1) << c.text;
    }
}

TEST_F(InputBuiltins, DigestsAndBase64AgreeWithCoreutils) {
    REQUIRE_TOOL("md5sum");
    REQUIRE_TOOL("base64");
    // Lengths of 1, 2 and 3 bytes give the three base64 endings: "x" is "eA==", "ab" is "YWI=" and
    // "abc" is "YWJj". The first text adds two- and three-byte UTF-8 characters.
    for (const char* text : {"Hello, Welt! \xC3\xA9\xE2\x82\xAC", "x", "ab", "abc", "line one and two"}) {
        // The same text is quoted once for the shell and once for the harness, so a new sample
        // must hold neither kind of quote mark.
        const std::string quoted = std::string("'") + text + "'";
        const std::string arg = std::string("\"") + text + "\"";
        // "printf %s" adds no newline. With echo the tool would hash one byte more than the
        // builtin does.
        EXPECT_EQ(kntest::CallBuiltin("md5_string_utf8", arg).text, Shell("printf %s " + quoted + " | md5sum"));
        EXPECT_EQ(kntest::CallBuiltin("sha1_string_utf8", arg).text, Shell("printf %s " + quoted + " | sha1sum"));
        // -w0 turns off line wrapping, which would put newlines into longer results.
        const std::string b64 = Shell("printf %s " + quoted + " | base64 -w0");
        EXPECT_EQ(kntest::CallBuiltin("base64_encode", arg).text, b64);
        EXPECT_EQ(kntest::CallBuiltin("base64_decode", "\"" + b64 + "\"").text, text);
    }
    // Decoding stops at the first byte outside the alphabet.
    EXPECT_EQ(kntest::CallBuiltin("base64_decode", "\"aGVsbG8=!!\"").text, "hello");
}

TEST_F(InputBuiltins, UnicodeDigestsUseTheTwoUnitRule) {
    REQUIRE_TOOL("python3");
    // U+00E9, U+20AC and U+1F600: the last one becomes 0xF600 then 0x0001.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    // Reference for the rule: the low 16 bits of each code point, little-endian, then the high
    // bits as a second unit when the value is above 0xFFFF. U+1F600 gives the bytes 00 F6 01 00,
    // where real UTF-16 would have the surrogates D83D DE00, so Python's own utf-16 codec can't
    // serve here.
    const std::string py =
        "python3 -c \"import hashlib,sys;s='a\\u00e9\\u20ac\\U0001F600';"
        "b=b''.join((c&0xFFFF).to_bytes(2,'little')+((c>>16).to_bytes(2,'little') if c>0xFFFF else b'') "
        "for c in map(ord,s));print(hashlib.md5(b).hexdigest(),hashlib.sha1(b).hexdigest())\"";
    const std::string want = Shell(py);
    // 32 digits, a space and 40 digits make 73. Stopping here also keeps substr(33) below from
    // throwing on a short string when Python failed.
    ASSERT_EQ(want.size(), 32u + 1 + 40) << want;
    EXPECT_EQ(kntest::CallBuiltin("md5_string_unicode", "\"" + text + "\"").text, want.substr(0, 32));
    EXPECT_EQ(kntest::CallBuiltin("sha1_string_unicode", "\"" + text + "\"").text, want.substr(33));
}

TEST_F(InputBuiltins, FileDigestsReadTheSaveAreaThenTheBundle) {
    REQUIRE_TOOL("md5sum");
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "/save' '" + dir + "/bundle'").c_str()), 0);
    std::string big;
    // 5000 bytes are 78 blocks of 64 and 8 bytes over, so the file digest has to handle many full
    // blocks and a partial one.
    for (int i = 0; i < 5000; ++i) big += char('a' + i % 26);
    std::ofstream(dir + "/save/s.txt", std::ios::binary) << big;
    std::ofstream(dir + "/bundle/b.txt", std::ios::binary) << "bundled";
    SaveArea_SetFolders((dir + "/save").c_str(), (dir + "/bundle").c_str());
    // The tool reads the file through "<" so that it prints "-" and not the path, which Shell
    // would leave in place.
    EXPECT_EQ(kntest::CallBuiltin("md5_file", "\"s.txt\"").text, Shell("md5sum < '" + dir + "/save/s.txt'"));
    EXPECT_EQ(kntest::CallBuiltin("sha1_file", "\"s.txt\"").text, Shell("sha1sum < '" + dir + "/save/s.txt'"));
    // b.txt exists in the bundle folder alone, so a right digest shows the second lookup.
    EXPECT_EQ(kntest::CallBuiltin("md5_file", "\"b.txt\"").text, Shell("printf bundled | md5sum"));
    EXPECT_EQ(kntest::CallBuiltin("md5_file", "\"missing.txt\"").text, "");
    EXPECT_EQ(kntest::CallBuiltin("sha1_file", "\"missing.txt\"").text, "");
    // Drops the scratch folders so that they do not stay set for tests that run later in this
    // process.
    SaveArea_SetFolders(nullptr, nullptr);
}

TEST_F(InputBuiltins, OsQueriesAndLocale) {
    REQUIRE_TOOL("lsb_release");
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    const std::string lang = kntest::CallBuiltin("os_get_language", "").text;
    // Two letters are required, but not "de" in particular.
    EXPECT_EQ(lang.size(), 2u);
    // Number formatting is untouched.
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    unsetenv("LC_ALL");
    // snprintf follows LC_NUMERIC, and under a German numeric locale 1.5 would print as "1,5".
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", 1.5);
    EXPECT_STREQ(buf, "1.5");
    const std::string release = Shell("lsb_release -rs");
    // os_version and os_device are variables and not functions, so CallBuiltin does not fit. A
    // small unit pushes the value and returns it.
    const kntest::BuiltinResult v = kntest::RunAsmUnit(".code main\n    push.v builtin.os_version\n    ret.v\n.end\n");
    EXPECT_EQ(v.real, std::atof(release.c_str())) << v.error;
    const kntest::BuiltinResult d = kntest::RunAsmUnit(".code main\n    push.v builtin.os_device\n    ret.v\n.end\n");
    EXPECT_EQ(d.real, -1) << d.error;
    EXPECT_EQ(kntest::CallBuiltin("os_get_region", "").text, "us");
    EXPECT_EQ(kntest::CallBuiltin("url_get_domain", "\"x\"").text, "localhost");
    EXPECT_EQ(kntest::CallBuiltin("os_get_config", "").text, "Default");
}

TEST_F(InputBuiltins, HighScoresAndChoosers) {
    kntest::CallBuiltin("highscore_clear", "");
    kntest::CallBuiltin("highscore_add", "\"ann\" 50");
    kntest::CallBuiltin("highscore_add", "\"bob\" 70");
    // Ranks count from 1 with the highest score first: bob's 70 comes ahead of ann's 50 although
    // it was added later. Rank 11 below is past the table and reads 0.
    EXPECT_EQ(kntest::CallBuiltin("highscore_name", "1").text, "bob");
    EXPECT_EQ(kntest::CallBuiltin("highscore_value", "2").real, 50);
    EXPECT_EQ(kntest::CallBuiltin("highscore_value", "11").real, 0);
    EXPECT_EQ(kntest::CallBuiltin("get_open_filename", "\"*.txt\" \"a.txt\"").text, "");
    EXPECT_EQ(kntest::CallBuiltin("get_save_filename_ext", "\"*.txt\" \"a\" \"/tmp\" \"Save\"").text, "");
    // The text given to show_error comes back as the call's error, even with the abort argument
    // false.
    EXPECT_EQ(kntest::CallBuiltin("show_error", "\"it broke\" false").error, "it broke");
}

TEST_F(InputBuiltins, BlockingDialogsWithoutADisplayPrintAndAnswerNothing) {
    const kntest::BuiltinResult m = kntest::CallBuiltin("show_message", "5");
    EXPECT_NE(m.printed.find("ShowMessage: 5"), std::string::npos) << m.printed;
    EXPECT_EQ(kntest::CallBuiltin("show_question", "\"sure?\"").real, 0);
    EXPECT_EQ(kntest::CallBuiltin("get_integer", "\"n?\" 7").kind, "undefined");  // nobody answered
    EXPECT_EQ(kntest::CallBuiltin("show_info", "").printed, "show_info(str) not supported\n");
    // A key held before a dialog does not reach the game after it.
    IO_HostKeyDown(70);
    // No host release follows, so key 70 would still read as held at the end if the dialog left
    // the input state alone.
    IO_Update();
    kntest::CallBuiltin("show_message", "\"x\"");
    IO_Update();
    EXPECT_EQ(kntest::CallBuiltin("keyboard_check", "70").real, 0);
}

}  // namespace

}  // namespace inputbuiltins_test
