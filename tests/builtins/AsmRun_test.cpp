// The assembler's --run starts the runner's builtin table and VM services: a
// program that uses the compiler's hook builtins (struct and array literals,
// typeof, null) and a family builtin prints the same under "kn-asm --run" as
// in the runner, which runs the same code as the Create event of a written
// game.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "../common/BuiltinHarness.h"

namespace {

std::string Print(const std::string& pushes) { return pushes + "    call.i $PRINT 1\n    popz.v\n"; }
std::string Text(const std::string& text) { return "    push.s \"" + text + "\"\n    conv.s.v\n"; }
std::string Int(int v) { return "    push.i.e " + std::to_string(v) + "\n    conv.i.v\n"; }

// The shared body: each printed line ends with "|" so that none of the
// runner's own lines can be taken for it.
std::string Body() {
    std::string s;
    // {a: 9, b: "x"}
    s += Print(Text("x") + Text("b") + Int(9) + Text("a") + "    call.i @@NewObject@@ 4\n");
    s += Print(Text("|\\n"));
    // [1, 2]
    s += Print(Int(2) + Int(1) + "    call.i @@NewKNLArray@@ 2\n");
    s += Print(Text("|\\n"));
    s += Print(Int(0) + "    call.i @@NewKNLArray@@ 1\n    call.i @@typeof@@ 1\n");
    s += Print(Text("|\\n"));
    s += Print("    call.i @@Null@@ 0\n    call.i @@typeof@@ 1\n");
    s += Print(Text("|\\n"));
    s += Print("    call.i @@NewObject@@ 0\n    call.i @@typeof@@ 1\n");
    s += Print(Text("|\\n"));
    // A name of the "Multiplayer.." family, which prints on the main console.
    s += Int(1) + "    call.i wallpaper_set_config 1\n    popz.v\n";
    s += Print(Text("end|\\n"));
    return s;
}

// Runs kn-asm --run main on the source; the exit code (-1 when it did not
// exit) and everything it printed.
int RunAsm(const std::string& source, std::string* output) {
    const std::string dir = kntest::HarnessScratchDir();
    if (dir.empty()) return -1;
    const std::string path = dir + "/prog.kasm", log = dir + "/asm.txt";
    std::ofstream(path, std::ios::binary) << source;
    const std::string cmd =
        "timeout -k 5 120 '" + std::string(KN_ASM_EXE) + "' --run main '" + path + "' </dev/null >'" + log + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    std::stringstream ss;
    ss << std::ifstream(log).rdbuf();
    *output = ss.str();
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(AsmRun, HookBuiltinsPrintTheSameUnderTheAssemblerAndTheRunner) {
    std::string asmOut;
    ASSERT_EQ(RunAsm(".code main\n" + Body() + ".end\n", &asmOut), 0) << asmOut;
    // Every line of the program and nothing of start-up: the family texts go
    // to the start-up console, silent as in a run without -debugoutput.
    EXPECT_NE(asmOut.find("LiveWallpaper is not supported on the current platform!\n"), std::string::npos) << asmOut;
    ASSERT_GE(asmOut.size(), 5u);
    EXPECT_EQ(asmOut.substr(asmOut.size() - 5), "end|\n") << asmOut;
    EXPECT_EQ(asmOut.find("HighScore.."), std::string::npos) << asmOut;
    size_t lines = 0;
    for (char c : asmOut) lines += c == '|';
    EXPECT_EQ(lines, 6u) << asmOut;
    EXPECT_NE(asmOut.find("\"x\""), std::string::npos) << asmOut;

    const kntest::GameRun game = kntest::RunEventGame(Body() + "    .call game_end 0\n    popz.v", "", "-headless");
    ASSERT_TRUE(game.error.empty()) << game.error;
    EXPECT_FALSE(game.timedOut) << game.output;
    EXPECT_EQ(game.exitCode, 0) << game.output;
    EXPECT_NE(game.output.find(asmOut), std::string::npos) << "kn-asm:\n" << asmOut << "\nrunner:\n" << game.output;
}

}  // namespace
