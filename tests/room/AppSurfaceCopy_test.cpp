// Written games under the X display: the application surface put on the
// window by a pixel copy shows the same window as the surface drawn there
// as a quad, whatever the frame draws before and after it, and the surface
// is made at the room's size.
#include "RoomGraphicsGame.h"

namespace {
using namespace kntest_x;

// A 16 x 12 sprite with a colour gradient and a transparent corner, drawn
// by obj_main's Draw event at fractional positions, turned, scaled, tinted,
// half transparent and added, beside primitives and a placed instance; the
// GUI pass draws over it all. At frame 5 the step prints "READY"; Q ends
// the game. extraEvents and extraCode add events and units; the room is
// roomW x roomH on a 320 x 240 window.
std::string Manifest(const std::string& extraEvents, int roomW = 320, int roomH = 240) {
    return "game Copy\nwindow 320 240\nspeed 60\nsource game.asm\n"
           "sprite spr_grad\n  frame grad.png\nend\n"
           "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\n  event 8 0 main_draw\n"
           "  event 8 64 main_gui\n" +
           extraEvents +
           "end\n"
           "object obj_still\n  sprite 0\nend\n"
           "room rm_main\n  size " + std::to_string(roomW) + " " + std::to_string(roomH) +
           "\n  colour 0x406080\n  layer Instances 0 instances\n"
           "  instance obj_main 0 0\n  instance obj_still 200 150\nend\nrooms 0\n";
}

std::string Source(const std::string& create, const std::string& extraCode) {
    std::string s = ".code main_create\n" + (create.empty() ? std::string() : Expr(create)) +
                    "    push.i.e 0\n    conv.i.v\n    pop.v.v global.n\n.end\n";
    s += ".code main_step\n    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n"
         "    push.v global.n\n    push.i.e 5\n    set.i.v eq\n    bf notready\n" +
         Print("READY\\n") +
         "notready:\n    .call keyboard_check 81\n    push.i.e 0\n    set.i.v gt\n    bf done\n"
         "    .call game_end\n    popz.v\ndone:\n.end\n";
    s += ".code main_draw\n" +
         Expr("draw_sprite_ext(0, 0, 10.25, 20.75, 1, 1, 0, 16777215, 1); "
              "draw_sprite_ext(0, 0, 60.5, 30.5, 2.5, 1.75, 33, 16744448, 1); "
              "draw_sprite_ext(0, 0, 120.3, 80.6, 3, 3, 0, 16777215, 0.5); "
              "draw_sprite_ext(0, 0, 40.7, 140.2, 4, 4, 200, 65280, 0.75); "
              "draw_set_alpha(0.6); draw_set_colour(255); draw_rectangle(150.5, 10.5, 230.25, 60.75, false); "
              "draw_set_alpha(1); draw_set_colour(16776960); draw_rectangle(160, 100, 300.5, 130.5, true); "
              "draw_circle(260.4, 200.6, 25.3, false); draw_line_width(5, 230, 300, 170, 3.5); "
              "gpu_set_blendmode(1); draw_sprite_ext(0, 0, 250, 20, 3, 3, 10, 16777215, 1); gpu_set_blendmode(0)") +
         ".end\n";
    s += ".code main_gui\n" + Expr("draw_set_colour(16711935); draw_rectangle(2.5, 2.5, 30.5, 12.5, false)") + ".end\n";
    return s + extraCode;
}

bool WriteSpriteGame(const std::string& dir, const std::string& manifest, const std::string& source,
                     std::string* err) {
    return WriteGraphicsGame(dir, manifest, source,
                             "convert -size 16x12 gradient:'#ff2000'-'#0040ff' -alpha set -fill none "
                             "-draw 'rectangle 0,0 4,3' PNG32:grad.png && echo ok",
                             err);
}

struct Shot {
    GameRun run;
    std::string png;  // the window's screenshot ("" when none was taken)
};

// Runs dir/game.unx with KN_APP_SURFACE_COPY set to mode and takes a
// screenshot of the window once the game is ready.
Shot RunAndShoot(const std::string& dir, const char* mode, const std::string& name) {
    Shot shot;
    const char* before = std::getenv("KN_APP_SURFACE_COPY");
    const std::string kept = before ? before : "";
    setenv("KN_APP_SURFACE_COPY", mode, 1);
    shot.run = RunGame(dir, {}, [&](int pid, const std::string& log) {
        const std::string w = WaitWindow(pid, "");
        if (w.empty() || !WaitOutput(log, "READY")) {
            ADD_FAILURE() << "no window or READY: " << ReadFileText(log);
            kill(pid, SIGKILL);
            return;
        }
        // A few more frames, so the shot is of a frame like every other.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string png = dir + "/" + name + ".png";
        Shell("timeout -k 5 60 import -window " + w + " '" + png + "' 2>/dev/null");
        shot.png = png;
        X("keydown --window " + w + " q");
    });
    if (before) setenv("KN_APP_SURFACE_COPY", kept.c_str(), 1);
    else unsetenv("KN_APP_SURFACE_COPY");
    return shot;
}

struct CopyCase {
    const char* name;
    std::string extraEvents;  // manifest lines inside obj_main
    std::string extraCode;    // assembler units for them
    int roomW = 320, roomH = 240;
};

TEST(AppSurfaceCopy, WindowPixelsAreTheSameCopiedAndDrawn) {
    KN_REQUIRE_DISPLAY_AND("xdotool");
    KN_REQUIRE_DISPLAY_AND("import");
    KN_REQUIRE_DISPLAY_AND("compare");
    // Pre-Draw draws on the window before the surface covers it, Post-Draw
    // after the frame (a turned view: then the surface is drawn, not
    // copied); a smaller room's surface is stretched onto the window.
    const std::string pre = "  event 8 76 main_pre\n", post = "  event 8 77 main_post\n";
    const std::string preCode =
        ".code main_pre\n" + Expr("draw_set_colour(65535); draw_rectangle(0, 0, 319, 239, false)") + ".end\n";
    const std::string postCode =
        ".code main_post\n" + Expr("draw_set_colour(16711680); draw_rectangle(100.5, 100.5, 140, 140, false)") +
        ".end\n";
    const std::string turnCode = ".code main_post\n" +
                                 Expr("matrix_set(0, matrix_build(10, 5, 0, 0, 0, 3, 1, 1, 1)); "
                                      "draw_set_colour(255); draw_rectangle(20, 20, 60, 60, false)") +
                                 ".end\n";
    const std::vector<CopyCase> cases = {
        {"plain", "", ""},
        {"pre-draw", pre, preCode},
        {"post-draw", post, postCode},
        {"post-draw turns the view", post, turnCode},
        {"stretched", "", "", 160, 120},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = kntest::HarnessScratchDir();
        std::string err;
        ASSERT_TRUE(WriteSpriteGame(dir, Manifest(c.extraEvents, c.roomW, c.roomH), Source("", c.extraCode), &err))
            << err;
        const Shot drawn = RunAndShoot(dir, "draw", "drawn");
        const Shot copied = RunAndShoot(dir, "copy", "copied");
        EXPECT_TRUE(drawn.run.finished) << drawn.run.output;
        EXPECT_TRUE(copied.run.finished) << copied.run.output;
        ASSERT_FALSE(drawn.png.empty());
        ASSERT_FALSE(copied.png.empty());
        // The two screenshots differ in no pixel, and the frame is not blank.
        EXPECT_EQ(Shell("compare -metric AE '" + drawn.png + "' '" + copied.png + "' null: 2>&1"), "0");
        EXPECT_GT(std::atoi(Shell("convert '" + copied.png + "' -format %k info:").c_str()), 20);
        std::system(("rm -rf '" + dir + "'").c_str());
    }
}

// The room's size is the drawing size: a 320 x 240 room makes a 320 x 240
// application surface (it used to keep the 640 x 480 start size and be
// stretched onto the window), and so does a 200 x 100 room on the same
// window.
TEST(AppSurfaceCopy, SurfaceIsMadeAtTheRoomSize) {
    KN_REQUIRE_DISPLAY_AND("xdotool");
    const std::string code = ".code main_post\n    push.v builtin.application_surface\n    call.i surface_get_width 1\n"
                             "    pop.v.v global.w\n    push.v builtin.application_surface\n"
                             "    call.i surface_get_height 1\n    pop.v.v global.h\n" +
                             Print("APP ") + PrintVar("global.w") + Print(" ") + PrintVar("global.h") +
                             Print("\\n") + ".end\n";
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{320, 240}, {200, 100}}) {
        const std::string dir = kntest::HarnessScratchDir();
        std::string err;
        ASSERT_TRUE(WriteSpriteGame(dir, Manifest("  event 8 77 main_post\n", w, h), Source("", code), &err)) << err;
        const Shot shot = RunAndShoot(dir, "copy", "size");
        const std::string want = "APP " + std::to_string(w) + " " + std::to_string(h);
        EXPECT_NE(shot.run.output.find(want), std::string::npos) << shot.run.output;
        std::system(("rm -rf '" + dir + "'").c_str());
    }
}

}  // namespace
