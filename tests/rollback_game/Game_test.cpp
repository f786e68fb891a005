// Rollback games run by the runner itself: a sync test whose managed player
// holds an animation curve runs without a mismatch and ends cleanly with its
// session alive; a mismatch's state summary ends with the input block and
// the random state the record holds; room-mouse inputs go through the view;
// players without a picture get a 64 x 64 disc.
#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "../builtins/ScriptTestUtil.h"
#include "../common/BuiltinHarness.h"

namespace {

std::string Code(const std::string& name, const std::string& asmBefore, const std::string& statements,
                 const std::string& asmAfter = "") {
    return ".code " + name + "\n" + asmBefore + kntest::ExprCompiler(statements).Compile() + asmAfter + ".end\n";
}

// Adds one to global.n and ends the game when it reaches `count`.
std::string CountThenEnd(int count) {
    return "    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n    push.v global.n\n"
           "    push.i.e " + std::to_string(count) + "\n    set.i.v ge\n    bf keep_going\n    call.i game_end 0\n"
           "    popz.v\nkeep_going:\n";
}

// obj_ctl (index 0, unmanaged) starts a one-player sync test with obj_p
// (index 1, managed) as the player object and ends the game after `frames`
// End Steps; roomLines follow the room's size line.
std::string Manifest(const std::string& playerEvents, const std::string& roomLines = "") {
    return "game RollbackGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
           "object obj_ctl\n  event 0 0 ctl_create\n  event 3 2 ctl_endstep\nend\n"
           "object obj_p\n  managed\n" + playerEvents + "end\n"
           "room rm_main\n  size 640 480\n" + roomLines +
           "  layer Instances 0 instances\n  instance obj_ctl 0 0\nend\nrooms 0\n";
}

std::string CtlCreate(const std::string& before = "") {
    return Code("ctl_create", "    push.i 0\n    pop.v.i global.n\n",
                before + "rollback_define_player(1); rollback_create_game(1, true)");
}

kntest::GameRun RunGame(const std::string& manifest, const std::string& source) {
    return kntest::RunWrittenGame(manifest, source, "-headless", 60);
}

// The records a game printed as "prefix|v1|v2|...|" one after the other
// (printed values carry no line ends): the text after each prefix, up to the
// next prefix, line end or end-of-game marker.
std::vector<std::string> Records(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    for (size_t at = text.find(prefix); at != std::string::npos;) {
        const size_t from = at + prefix.size();
        const size_t next = text.find(prefix, from);
        // The runner's end-of-game marker may follow the last one.
        const size_t end = std::min({next, text.find('\n', from), text.find("###", from)});
        out.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
        at = next;
    }
    return out;
}

}  // namespace

// The player's curve is saved, loaded and compared every frame of the sync
// test: 200 frames pass without a diff, the curve read after each frame is
// whole (its name, its point and the value evaluated from it agree), and
// the game, ending with the session alive, exits cleanly.
TEST(RollbackGame, CurveHeldByAManagedInstanceSurvivesTheSyncTest) {
    const std::string source =
        CtlCreate() + Code("ctl_endstep", CountThenEnd(200), "") +
        Code("p_create", "",
             "g.c = animcurve_create(); g.c.name = 'wave'; g.h = animcurve_channel_new(); g.h.name = 'y';"
             "g.a = animcurve_point_new(); g.a.posx = 0; g.a.value = 0;"
             "g.b = animcurve_point_new(); g.b.posx = 1; g.b.value = 10;"
             "g.h.points = [g.a, g.b]; g.c.channels = [g.h]",
             "    push.v global.c\n    pop.v.v self.c\n") +
        // Each step moves the end point by the simulation's random numbers,
        // so a load that lost or kept a stale curve shows at once.
        Code("p_step", "    push.v self.c\n    pop.v.v global.c\n",
             "g.p = g.c.channels[0].points[1]; g.p.value = random(10);"
             "g.v = animcurve_channel_evaluate(g.c.channels[0], 0.5)",
             "    push.v global.v\n    pop.v.v self.v\n") +
        Code("p_draw", "    push.v self.c\n    pop.v.v global.c\n    push.v self.v\n    pop.v.v global.v\n",
             "print('curve '); print(g.c.name); print(g.c.channels[0].name); print(g.v);"
             "print(g.c.channels[0].points[1].value); print(animcurve_exists(g.c))");
    const kntest::GameRun run =
        RunGame(Manifest("  event 0 0 p_create\n  event 3 0 p_step\n  event 8 0 p_draw\n"), source);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.find("runtime error"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Diff"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("does not match"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("state load failed"), std::string::npos) << run.output;
    // "curve |wave|y|<v>|<value>|1|" per drawn frame (two decimals).
    const auto lines = Records(run.output, "curve |");
    ASSERT_GE(lines.size(), 90u) << run.output;
    int moved = 0;
    double last = -1;
    for (const std::string& l : lines) {
        std::vector<std::string> f;
        std::stringstream ss(l);
        for (std::string part; std::getline(ss, part, '|');) f.push_back(part);
        ASSERT_EQ(f.size(), 5u) << l;
        EXPECT_EQ(f[0], "wave");
        EXPECT_EQ(f[1], "y");
        const double v = std::atof(f[2].c_str()), value = std::atof(f[3].c_str());
        EXPECT_NEAR(v, value / 2, 0.006) << l;
        EXPECT_EQ(f[4], "1") << "the loaded curve is in the curve table";
        if (value != last) ++moved;
        last = value;
    }
    EXPECT_GT(moved, 50) << "the point follows the simulation's random numbers";
}

// A step that stores a count kept outside the simulation mismatches; the
// state summary printed for it ends with the record's input block and its
// random state, which are the record's last bytes in the dump below it.
TEST(RollbackGame, MismatchSummaryShowsTheInputBlockAndTheRandomState) {
    const std::string source =
        Code("ctl_create", "    push.i 0\n    pop.v.i global.n\n    push.i 0\n    pop.v.i global.k\n",
             "rollback_define_player(1); rollback_create_game(1, true)") +
        Code("ctl_endstep", CountThenEnd(8), "") +
        ".code p_step\n    push.v global.k\n    push.i.e 1\n    add.i.v\n    pop.v.v global.k\n"
        "    push.v global.k\n    pop.v.v self.t\n.end\n";
    const kntest::GameRun run = RunGame(Manifest("  event 3 0 p_step\n"), source);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    const std::string bar = "--------------------------\n";
    const size_t open = run.output.find(bar);
    ASSERT_NE(open, std::string::npos) << run.output;
    const size_t close = run.output.find("\n" + bar, open + bar.size());
    ASSERT_NE(close, std::string::npos) << run.output;
    const std::string log = run.output.substr(open + bar.size(), close - open - bar.size());
    // The summary's sections, in order.
    const size_t input = log.find("\ninput data:\n");
    const size_t random = log.find("random state:\nseed: ");
    ASSERT_NE(input, std::string::npos) << log;
    ASSERT_NE(random, std::string::npos) << log;
    ASSERT_LT(input, random);
    const size_t size = log.find("size: ");
    ASSERT_NE(size, std::string::npos);
    const int bytesInRecord = std::atoi(log.c_str() + size + 6);
    // The input block (one player, two bytes for the twelve default keys).
    std::istringstream in(log.substr(input + 13));
    std::string inputLine;
    std::getline(in, inputLine);
    EXPECT_EQ(inputLine, "00 00 ");
    // seed, index and the sixteen state words as printed.
    std::string line;
    std::getline(in, line);  // "random state:"
    long seed = 0, index = 0;
    std::getline(in, line);
    ASSERT_EQ(line.rfind("seed: ", 0), 0u) << line;
    seed = std::atol(line.c_str() + 6);
    std::getline(in, line);
    ASSERT_EQ(line.rfind("index: ", 0), 0u) << line;
    index = std::atol(line.c_str() + 7);
    std::getline(in, line);
    ASSERT_EQ(line.rfind("state: ", 0), 0u) << line;
    std::vector<unsigned long> words;
    {
        std::istringstream w(line.substr(7));
        for (std::string t; w >> t;) words.push_back(std::stoul(t, nullptr, 16));
    }
    ASSERT_EQ(words.size(), 16u) << line;
    // The dump: every byte of the record.
    std::vector<unsigned> bytes;
    for (std::string t; in >> t;) bytes.push_back((unsigned)std::stoul(t, nullptr, 16));
    ASSERT_EQ((int)bytes.size(), bytesInRecord);
    ASSERT_GE(bytes.size(), 74u);
    auto word = [&](size_t at) {
        return (unsigned long)bytes[at] | (unsigned long)bytes[at + 1] << 8 | (unsigned long)bytes[at + 2] << 16 |
               (unsigned long)bytes[at + 3] << 24;
    };
    const size_t rs = bytes.size() - 72;
    for (size_t k = 0; k < 16; ++k) EXPECT_EQ(words[k], word(rs + 4 * k)) << k;
    EXPECT_EQ((unsigned long)index, word(rs + 64));
    EXPECT_EQ((unsigned long)(uint32_t)seed, word(rs + 68));
    EXPECT_EQ(bytes[rs - 2], 0u);
    EXPECT_EQ(bytes[rs - 1], 0u);
}

// Room-mouse inputs are the room position through the scrolled view, the
// same as mouse_x and mouse_y; window inputs stay window coordinates.
TEST(RollbackGame, RoomMouseInputsFollowTheView) {
    const std::string define = R"(rollback_define_input(json_parse('{\"mx\":40960,\"my\":40961,\"wx\":40962,\"wy\":40963}'));)";
    const std::string source =
        CtlCreate(define) + Code("ctl_endstep", CountThenEnd(40), "window_mouse_set(10, 20)") +
        Code("p_draw",
             "    push.v builtin.mouse_x\n    pop.v.v global.x\n    push.v builtin.mouse_y\n    pop.v.v global.y\n",
             "g.i = rollback_get_input(0); print('mouse '); print(g.i.mx); print(g.i.my); print(g.x); print(g.y);"
             "print(g.i.wx); print(g.i.wy)");
    const kntest::GameRun run =
        RunGame(Manifest("  event 8 0 p_draw\n", "  views\n  view 0 100 50 64 64 0 0 64 64\n"), source);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // mx, my, mouse_x, mouse_y, wx, wy of the last frame: the packed room
    // position is the room's mouse position, the window point moved by the
    // view's corner (its port is the window, one to one).
    const auto lines = Records(run.output, "mouse |");
    ASSERT_FALSE(lines.empty()) << run.output;
    std::vector<long> v;
    std::stringstream ss(lines.back());
    for (std::string part; std::getline(ss, part, '|');) v.push_back(std::atol(part.c_str()));
    ASSERT_EQ(v.size(), 6u) << lines.back();
    EXPECT_EQ(v[0], v[2]) << lines.back();
    EXPECT_EQ(v[1], v[3]) << lines.back();
    EXPECT_EQ(v[0], v[4] + 100) << lines.back();
    EXPECT_EQ(v[1], v[5] + 50) << lines.back();
}

// A player without a picture shows a 64 x 64 disc in the draw colour of
// the game's start: white, the reset colour, by default, or black when the
// game set it.
TEST(RollbackGame, PlayersWithoutAPictureGetADisc) {
    for (const char* colour : {"", "draw_set_colour(0);"}) {
    SCOPED_TRACE(colour);
    const std::string source =
        CtlCreate(colour) + Code("ctl_endstep", CountThenEnd(5), "") +
        Code("p_draw", "    push.v self.player_avatar_sprite\n    pop.v.v global.s\n",
             "g.f = surface_create(64, 64); surface_set_target(g.f); draw_clear_alpha(0, 0);"
             "draw_sprite(g.s, 0, 0, 0); surface_reset_target();"
             "print('avatar '); print(sprite_get_width(g.s)); print(sprite_get_height(g.s));"
             "print(surface_getpixel_ext(g.f, 32, 32)); print(surface_getpixel_ext(g.f, 2, 2));"
             "print(surface_getpixel_ext(g.f, 61, 32)); surface_free(g.f)");
    const kntest::GameRun run = RunGame(Manifest("  event 8 0 p_draw\n"), source);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    const auto lines = Records(run.output, "avatar |");
    ASSERT_FALSE(lines.empty()) << run.output;
    // Opaque inside the disc, nothing outside it.
    const std::string inside = *colour ? "4278190080" : "4294967295";
    EXPECT_EQ(lines.back(), "64|64|" + inside + "|0|" + inside + "|") << run.output;
    }
}
