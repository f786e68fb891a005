// The runner executable on a game written with the game-file writer: the
// game loads through every chunk reader, its first room starts, Create, Step
// and Draw events run every frame, the room and an instance's sprite show in
// the window, and the game ends through "game_end" or a window close with a
// clean shutdown.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GameWriter.h"
#include "GameWriter_Rooms.h"
#include "GameWriter_Sprites.h"
#include "HostTestUtil.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace endtoend_test {

namespace {

const std::string kRunner = std::string(KN_BINARY_DIR) + "/kestrelon";
// A hang guard for the runner under the sanitizers; not a timing check.
constexpr int kGuardSeconds = 120;

std::string Print(const std::string& text) {
    return "    push.s \"" + text + "\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n";
}

// An object counting its steps and printing what runs; with endAt > 0 its
// Step event calls game_end at that count. A second object takes a sprite in
// its Create event and is drawn by the default draw.
std::string Source(int endAt) {
    std::string s;
    s += ".code c_create\n" + Print("create\\n") +
         "    push.i.e 0\n    conv.i.v\n    pop.v.v self.n\n.end\n";
    s += ".code c_step\n"
         "    push.v self.n\n    push.i.e 1\n    add.i.v\n    pop.v.v self.n\n" +
         Print("step ") + "    push.v self.n\n    call.i $PRINT 1\n    popz.v\n" + Print("\\n");
    if (endAt > 0)
        s += "    push.v self.n\n    push.i.e " + std::to_string(endAt) +
             "\n    set.i.v lt\n    bt done\n    call.i game_end 0\n    popz.v\ndone:\n";
    s += ".end\n";
    s += ".code c_draw\n" + Print("draw\\n") + ".end\n";
    s += ".code d_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v self.sprite_index\n.end\n";
    return s;
}

const char* kManifest = R"(game EndToEnd
window 160 120
speed 60
source game.asm
sprite spr_dot
  frame dot.png
  origin 8 8
end
object obj_counter
  event 0 0 c_create
  event 3 0 c_step
  event 8 0 c_draw
end
object obj_dot
  event 0 0 d_create
end
room rm_first
  size 160 120
  instance obj_counter 10 10
  instance obj_dot 80 60
end
rooms 0
)";

// The same game as a project folder for the kn-gamewriter command, the dot
// object naming its sprite in its own block.
std::string CommandManifest() {
    std::string m = kManifest;
    const std::string from = "object obj_dot\n  event 0 0 d_create\n";
    m.replace(m.find(from), from.size(), "object obj_dot\n  sprite 0\n");
    return m;
}

bool CopyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    return in.good() && out.good();
}

// Writes the game into dir/game.unx the way the project's writer composes
// code, sprites and rooms.
bool WriteGame(const std::string& dir, int endAt, std::string* error) {
    return kntest::WriteGraphicsGame(dir, kManifest, Source(endAt), error);
}

size_t Count(const std::string& text, const std::string& item) {
    size_t n = 0;
    for (size_t at = text.find(item); at != std::string::npos; at = text.find(item, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(EndToEnd, WrittenGameRunsItsEventsEveryFrameAndEndsThroughGameEnd) {
    KN_REQUIRE_DISPLAY();
    const std::string dir = kntest::MakeScratchDir("endtoend");
    ASSERT_FALSE(dir.empty());
    std::string error;
    ASSERT_TRUE(WriteGame(dir, 3, &error)) << error;
    const kntest::RunResult r =
        kntest::RunProgram({kRunner, "-game", dir + "/game.unx", "-headless"}, kGuardSeconds);
    EXPECT_FALSE(r.hung) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::string missing;
    // Create once, then Step and Draw each frame; the step that ends the
    // game is not drawn.
    EXPECT_TRUE(kntest::InOrder(r.output,
                                {"Run_Start\n", "create\n", "step 1\n", "draw\n", "step 2\n", "draw\n", "step 3\n",
                                 "###game_end###0\n"},
                                &missing))
        << "missing: " << missing << "\n" << r.output;
    EXPECT_EQ(Count(r.output, "create\n"), 1u) << r.output;
    EXPECT_EQ(Count(r.output, "draw\n"), 2u) << r.output;
    EXPECT_EQ(r.output.find("step 4"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("unknown Chunk"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Failed to load the game"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Window closed"), std::string::npos) << r.output;
}

TEST(EndToEnd, RoomAndSpriteShowInTheWindowUntilItIsClosed) {
    KN_REQUIRE_DISPLAY();
    const std::string dir = kntest::MakeScratchDir("endtoendwin");
    ASSERT_FALSE(dir.empty());
    std::string error;
    ASSERT_TRUE(WriteGame(dir, 0, &error)) << error;
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    bool closed = false;
    unsigned long centre = 0, corner = 0;
    int width = 0, height = 0;
    const kntest::RunResult r = kntest::RunProgram(
        {kRunner, "-game", dir + "/game.unx"}, kGuardSeconds, [&](int pid, const std::string& out) {
            // A few frames drawn and shown.
            if (Count(out, "draw\n") < 5) return false;
            const Window w = kntest::FindWindowOfPid(d, pid);
            if (!w) return false;
            XWindowAttributes a;
            if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
            width = a.width;
            height = a.height;
            if (XImage* img = XGetImage(d, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap)) {
                centre = XGetPixel(img, a.width / 2, a.height / 2);
                corner = XGetPixel(img, 2, a.height - 3);
                XDestroyImage(img);
            }
            kntest::SendClose(w);
            closed = true;
            return true;
        });
    XCloseDisplay(d);
    EXPECT_FALSE(r.hung) << r.output;
    EXPECT_TRUE(closed) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(width, 160);
    EXPECT_EQ(height, 120);
    std::string missing;
    EXPECT_TRUE(kntest::InOrder(r.output, {"create\n", "step 1\n", "draw\n", "step 5\n", "Window closed\n"}, &missing))
        << "missing: " << missing << "\n" << r.output;
    // The ball sprite (red) at the instance's place, the room's clear colour
    // around it.
    const int cr = int((centre >> 16) & 0xff), cg = int((centre >> 8) & 0xff), cb = int(centre & 0xff);
    EXPECT_GT(cr, 180) << std::hex << centre;
    EXPECT_LT(cg, 100) << std::hex << centre;
    EXPECT_LT(cb, 100) << std::hex << centre;
    EXPECT_NE(corner, centre) << std::hex << corner;
}

TEST(EndToEnd, GameBuiltByTheWriterCommandRuns) {
    KN_REQUIRE_DISPLAY();
    const std::string dir = kntest::MakeScratchDir("endtoendcmd");
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir + "/game.asm") << Source(2);
    std::ofstream(dir + "/manifest") << CommandManifest();
    ASSERT_TRUE(CopyFile(std::string(KN_SOURCE_DIR) + "/demo/ball.png", dir + "/dot.png"));
    const kntest::RunResult w = kntest::RunProgram(
        {std::string(KN_BINARY_DIR) + "/tools/gamewriter/kn-gamewriter", dir, "-o", dir + "/built.unx"}, kGuardSeconds);
    ASSERT_EQ(w.exitCode, 0) << w.output;
    const kntest::RunResult r =
        kntest::RunProgram({kRunner, "-game", dir + "/built.unx", "-headless"}, kGuardSeconds);
    EXPECT_FALSE(r.hung) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::string missing;
    EXPECT_TRUE(kntest::InOrder(r.output, {"create\n", "step 1\n", "draw\n", "step 2\n", "###game_end###0\n"}, &missing))
        << "missing: " << missing << "\n" << r.output;
    EXPECT_EQ(r.output.find("unknown Chunk"), std::string::npos) << r.output;
}

// A game file whose data cannot be loaded (here a chunk the runner does not
// know) is reported and ends the runner with status 1, never as a clean end.
TEST(EndToEnd, GameThatFailsToLoadEndsWithStatusOne) {
    KN_REQUIRE_DISPLAY();
    const std::string dir = kntest::MakeScratchDir("endtoend_bad");
    ASSERT_FALSE(dir.empty());
    std::string error;
    ASSERT_TRUE(WriteGame(dir, 3, &error)) << error;
    std::string image;
    {
        std::ifstream in(dir + "/game.unx", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        image = ss.str();
    }
    ASSERT_GT(image.size(), 8u);
    // Append an unknown chunk and grow the form size to cover it.
    image += std::string("ZZZZ\4\0\0\0abcd", 12);
    const uint32_t formSize = uint32_t(image.size() - 8);
    std::memcpy(&image[4], &formSize, 4);
    std::ofstream(dir + "/bad.unx", std::ios::binary).write(image.data(), std::streamsize(image.size()));
    const kntest::RunResult r =
        kntest::RunProgram({kRunner, "-game", dir + "/bad.unx", "-headless"}, kGuardSeconds);
    EXPECT_FALSE(r.hung) << r.output;
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("unknown Chunk ZZZZ"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Failed to load the game"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("create\n"), std::string::npos) << r.output;
}

}  // namespace endtoend_test
