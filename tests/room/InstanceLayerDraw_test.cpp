// A written game under the X display: a layer of instances that hold no
// sprite is passed over by the draw walk while no instance anywhere holds
// one and no object has a Draw event, so every road that gives an instance
// a sprite must be seen by that walk in the very frame it happens: the
// sprite_index setter on an object's instances, a copy of an instance that
// holds one, an instance made of an object with a sprite, and the return to
// nothing after a reset and a destroy.
#include "RoomGraphicsGame.h"

namespace {
using namespace kntest_x;

constexpr int kBlanks = 40;

// Frame n's Step changes the sprites, its Draw End prints "n:a|b|c|" with the
// application surface's colours at a blank instance (10, 10), at where the
// made instance stands (42, 10) and at where the copy stands (2, 2).
std::string Source() {
    auto at = [](int frame, const std::string& body) {
        const std::string skip = "not" + std::to_string(frame);
        return "    push.v global.n\n    push.i " + std::to_string(frame) + "\n    set.i.v eq\n    bf " + skip +
               "\n" + body + skip + ":\n";
    };
    std::string s = ".code main_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v global.n\n.end\n";
    s += ".code main_step\n    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n";
    // Every blank instance gets the sprite through its object, then loses it.
    s += at(2, "    push.i.e 0\n    conv.i.v\n    pop.v.v 0.sprite_index\n");
    s += at(3, "    push.i.e -1\n    conv.i.v\n    pop.v.v 0.sprite_index\n");
    // A copy made of a blank instance while it holds the sprite keeps it;
    // then it too loses it.
    s += at(4, Expr("g.b = instance_create_layer(0, 0, 'Instances', 0)") +
                   "    push.v global.b\n    conv.v.i\n    pushenv wend\nwbody:\n"
                   "    push.i.e 0\n    conv.i.v\n    pop.v.v self.sprite_index\n" +
                   Expr("g.c = instance_copy(false)") +
                   "    push.i.e -1\n    conv.i.v\n    pop.v.v self.sprite_index\nwend:\n    popenv wbody\n");
    s += at(5, "    push.i.e -1\n    conv.i.v\n    push.v global.c\n    pop.v.v stack.sprite_index\n");
    // An instance of an object with a sprite, made and then destroyed.
    s += at(6, Expr("g.r = instance_create_layer(40, 8, 'Instances', 1)"));
    s += at(7, Expr("instance_destroy(g.r)"));
    s += at(8, "    .call game_end\n    popz.v\n");
    s += ".end\n";
    s += ".code main_drawend\n" + PrintVar("global.n") + Print(":") + Expr("print(draw_getpixel(10, 10))") +
         Expr("print(draw_getpixel(42, 10))") + Expr("print(draw_getpixel(2, 2))") + Print("\\n") + ".end\n";
    return s;
}

TEST(InstanceLayerDraw, SpritesGivenByAnyRoadAreDrawnInTheirFrame) {
    const std::string dir = Shell("mktemp -d \"${TMPDIR:-/tmp}/kn-layerdraw-XXXXXX\"");
    ASSERT_FALSE(dir.empty());
    std::string manifest =
        "game LayerDraw\nwindow 64 48\nspeed 60\nsource game.asm\n"
        "sprite spr_red\n  frame red.png\nend\n"
        "object obj_blank\nend\n"
        "object obj_red\n  sprite 0\nend\n"
        "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\n  event 8 73 main_drawend\nend\n"
        "room rm_main\n  size 64 48\n  colour 0x000000\n  layer Instances 0 instances\n  instance obj_main 0 0\n";
    for (int i = 0; i < kBlanks; ++i) manifest += "  instance obj_blank " + std::to_string(8 + (i % 2) * 50) + " 8\n";
    manifest += "end\nrooms 0\n";
    std::string err;
    ASSERT_TRUE(WriteGraphicsGame(dir, manifest, Source(), "convert -size 8x8 xc:'#ff0000' PNG32:red.png && echo ok", &err))
        << err;
    const GameRun run = RunGame(dir, {}, nullptr);
    EXPECT_TRUE(run.finished) << run.output;
    // Red is 255 in the colour's blue-green-red order; 0 is the room colour.
    const char* const want[] = {"1:0|0|0|", "2:255|0|0|", "3:0|0|0|", "4:0|0|255|", "5:0|0|0|", "6:0|255|0|", "7:0|0|0|"};
    for (const char* line : want) EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    Shell("rm -rf '" + dir + "'");
}

}  // namespace
