// The file builtins in a real run of the runner: a game writes a text file,
// an ini file and JSON into its save area, reads them back and prints what
// it read; the files on disk are compared byte for byte.
#include "FilesTestUtil.h"

namespace {

using filestest::ReadFile;

TEST(FilesGame, GameWritesAndReadsItsSaveArea) {
    const std::string home = kntest::HarnessScratchDir();
    ASSERT_FALSE(home.empty());
    const char* oldHome = std::getenv("HOME");
    const std::string keepHome = oldHome ? oldHome : "";
    setenv("HOME", home.c_str(), 1);
    const auto print = [](const std::string& call) { return call + "\n    call.i $PRINT 1\n    popz.v\n"; };
    const std::string code =
        "    .call file_text_open_write \"notes/a.txt\"\n    pop.v.v local.f\n"
        "    .call file_text_write_string local.f \"one\\ntwo\"\n    popz.v\n"
        "    .call file_text_close local.f\n    popz.v\n"
        "    .call file_text_open_read \"notes/a.txt\"\n    pop.v.v local.f\n" +
        print("    .call file_text_read_string local.f") +
        "    .call file_text_close local.f\n    popz.v\n"
        "    .call ini_open \"game.ini\"\n    popz.v\n"
        "    .call ini_write_real \"s\" \"k\" 2\n    popz.v\n" + print("    .call ini_close") +
        print("    .call json_parse \"{\\\"v\\\":[1,\\\"@@infinity$$\\\"]}\"\n    call.i json_stringify 1") +
        "    .call game_end 0\n    popz.v";
    const kntest::GameRun run = kntest::RunEventGame(code);
    if (oldHome) setenv("HOME", keepHome.c_str(), 1);
    else unsetenv("HOME");
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string save = home + "/.config/HarnessGame//";
    EXPECT_EQ(ReadFile(save + "notes/a.txt"), "one\r\ntwo");
    EXPECT_EQ(ReadFile(save + "game.ini"), "[s]\r\nk=\"2.000000\"\r\n");
    EXPECT_NE(run.output.find("one"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("k=\"2.000000\""), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("{\"v\":[1.0,\"@@infinity$$\"]}"), std::string::npos) << run.output;
}

}  // namespace
