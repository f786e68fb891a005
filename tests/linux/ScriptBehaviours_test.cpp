// Small written games run by the runner as children, one behaviour each:
// arguments a script was not given read undefined, the argument scope reads
// and writes the call's arguments, an unassigned global named like a builtin
// reads as its method by every push, the temporary and cache folders exist,
// a CSV grid is as wide as its first row, an instance without frames raises
// Animation End every step, and double quotes in the process's arguments
// toggle quoting in the option parser.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "GameWriter_Rooms.h"
#include "HostTestUtil.h"

namespace fs = std::filesystem;

namespace {

const std::string kRunner = std::string(KN_BINARY_DIR) + "/kestrelon";
// A hang guard for the runner under the sanitizers; not a timing check.
constexpr int kGuardSeconds = 90;

// Prints the value on top of the stack, then "|".
const char* kShow = "    call.i $PRINT 1\n    popz.v\n    push.s \"|\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n";
std::string Show(const std::string& push) { return "    " + push + "\n" + kShow; }
const char* kEnd = "    .call game_end\n    popz.v\n";

// One object whose Create event runs c_create, in one room.
const char* kOneObject =
    "object obj_a\n  event 0 0 c_create\nend\nroom rm_first\n  size 64 64\n  instance obj_a 10 10\nend\nrooms 0\n";

struct Case {
    const char* name;
    std::string manifest;
    std::string source;
    std::vector<std::string> args;  // after -game and -headless
    std::string expected;           // printed, in one piece
    int exitCode;
};

// Builds the game in a fresh folder whose home, cache and temporary folders
// are its own, runs it and checks what it printed and its status.
void RunCase(const Case& c) {
    const std::string dir = kntest::MakeScratchDir("scriptcase");
    ASSERT_FALSE(dir.empty()) << c.name;
    std::ofstream(dir + "/manifest") << "game ScriptCase\nwindow 64 64\nsource game.asm\n" << c.manifest;
    std::ofstream(dir + "/game.asm") << c.source;
    std::string error;
    ASSERT_TRUE(kngw::BuildProjectWithRooms(dir + "/manifest", dir + "/game.unx", &error)) << c.name << ": " << error;
    for (const char* sub : {"/home", "/cache", "/tmp"}) fs::create_directories(dir + sub);
    std::vector<std::string> argv = {"/usr/bin/env",        "HOME=" + dir + "/home", "XDG_CACHE_HOME=" + dir + "/cache",
                                     "TMPDIR=" + dir + "/tmp", kRunner,             "-game",
                                     dir + "/game.unx",     "-headless"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    kntest::RunResult r = kntest::RunProgram(argv, kGuardSeconds);
    EXPECT_FALSE(r.hung) << c.name << "\n" << r.output;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << r.output;
    std::string expected = c.expected;
    for (size_t at; (at = expected.find("$DIR")) != std::string::npos;) expected.replace(at, 4, dir);
    EXPECT_NE(r.output.find(expected), std::string::npos) << c.name << ": wanted " << expected << "\n" << r.output;
    // The temporary folder goes with the process.
    for (const auto& e : fs::directory_iterator(dir + "/tmp"))
        if (e.path().filename().string().rfind("pulse-", 0) != 0)  // the sound server's, not ours
            ADD_FAILURE() << c.name << ": left " << e.path().string();
    fs::remove_all(dir);
}

}  // namespace

TEST(ScriptBehaviours, WrittenGamesPrintWhatTheyShould) {
    KN_REQUIRE_DISPLAY();
    const Case cases[] = {
        // Optional arguments: argument2 of a script given one argument, by
        // the argument scope and by the builtin row; writing it stays an error.
        {"optional arguments", kOneObject,
         ".code knl_Script_opt args=1 script\n" + Show("push.v builtin.argument_count") + Show("push.v arg.argument2") +
             Show("push.v builtin.argument2") + Show("push.v arg.argument0") +
             "    push.i.e 0\n    conv.i.v\n    ret.v\n.end\n"
             ".code c_create\n    push.i.e 7\n    conv.i.v\n    call.i opt 1\n    popz.v\n" +
             kEnd + ".end\n",
         {}, "1|undefined|undefined|7|", 0},
        // The argument scope of the running call: read, past the count,
        // written and read back.
        {"argument scope", kOneObject,
         ".code knl_Script_inner args=3 script\n" + Show("push.v argscope.#2") + Show("push.v argscope.#5") +
             "    push.i.e 9\n    conv.i.v\n    pop.v.v argscope.#0\n" + Show("push.v argscope.#0") +
             "    push.i.e 0\n    conv.i.v\n    ret.v\n.end\n"
             ".code c_create\n    push.i.e 3\n    conv.i.v\n    push.i.e 2\n    conv.i.v\n    push.i.e 1\n"
             "    conv.i.v\n    call.i inner 3\n    popz.v\n" +
             kEnd + ".end\n",
         {}, "3|undefined|9|", 0},
        // An enclosing scope that is not there: the error names it.
        {"missing enclosing scope", kOneObject,
         ".code c_create\n" + Show("push.v argscope.#513") + kEnd + ".end\n", {},
         "Unable to find any instance for argument scope '2 / 1'", 1},
        // global.x for a builtin's name, by push.v and push.g.
        {"global named like a builtin", kOneObject,
         ".code c_create\n    push.v global.show_debug_message\n    call.i typeof 1\n" + std::string(kShow) +
             "    push.g.v global.show_debug_message\n    call.i typeof 1\n" + kShow + kEnd + ".end\n",
         {}, "method|method|", 0},
        // The two folders exist; the cache folder is the game's under
        // XDG_CACHE_HOME, the temporary one is under TMPDIR.
        {"folders", kOneObject,
         ".code c_create\n    push.v builtin.temp_directory\n    call.i directory_exists 1\n" + std::string(kShow) +
             "    push.v builtin.cache_directory\n    call.i directory_exists 1\n" + kShow +
             Show("push.v builtin.cache_directory") + Show("push.v builtin.temp_directory") + kEnd + ".end\n",
         {}, "1|1|$DIR/cache/ScriptCase/|$DIR/tmp/", 0},
        // A CSV whose second row is longer than its first: two columns, the
        // extra cell dropped.
        {"csv width", kOneObject,
         ".code c_create\n    .call file_text_open_write \"w.csv\"\n    pop.v.v global.f\n"
         "    .call file_text_write_string global.f \"a,b\"\n    popz.v\n    .call file_text_writeln global.f\n"
         "    popz.v\n    .call file_text_write_string global.f \"c,d,e\"\n    popz.v\n"
         "    .call file_text_close global.f\n    popz.v\n    .call load_csv \"w.csv\"\n    pop.v.v global.g\n"
         "    .call ds_grid_width global.g\n" +
             std::string(kShow) + "    .call ds_grid_height global.g\n" + kShow +
             "    .call ds_grid_get global.g 1 1\n" + kShow + "    .call ds_grid_get global.g 0 1\n" + kShow + kEnd +
             ".end\n",
         {}, "2|2|d|c|", 0},
        // An instance without a sprite wraps in every step: three steps,
        // three Animation End events.
        {"animation end without frames",
         "object obj_a\n  event 0 0 c_create\n  event 7 7 c_animend\n  event 3 0 c_step\nend\n"
         "room rm_first\n  size 64 64\n  instance obj_a 10 10\nend\nrooms 0\n",
         ".code c_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v global.ends\n    push.i.e 0\n    conv.i.v\n"
         "    pop.v.v global.steps\n.end\n"
         ".code c_animend\n    push.v global.ends\n    push.i.e 1\n    add.i.v\n    pop.v.v global.ends\n.end\n"
         ".code c_step\n    push.v global.steps\n    push.i.e 1\n    add.i.v\n    pop.v.v global.steps\n"
         "    push.v global.steps\n    push.i.e 3\n    set.i.v lt\n    bt keep\n" +
             Show("push.v global.ends") + kEnd + "keep:\n.end\n",
         {}, "3|", 0},
        // Double quotes in the arguments toggle quoting and are dropped:
        // a"b and c"d arrive as the one token "ab cd".
        {"quoted arguments", kOneObject,
         ".code c_create\n    .call parameter_count\n" + std::string(kShow) + "    .call parameter_string 3\n" + kShow +
             kEnd + ".end\n",
         {"a\"b", "c\"d"}, "4|ab cd|", 0},
    };
    for (const Case& c : cases) RunCase(c);
}
