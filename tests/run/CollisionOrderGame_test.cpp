// The order of Collision events over a busy run, by the runner as a child:
// a few hundred movers of three objects (three sizes, many speeds, bouncing
// in a small room), some destroying themselves and new ones created every
// frame, each Collision event printing its own id and the other's. The
// sequence over 60 frames depends on every step of the index's upkeep and of
// the pass (where entries land, the order in a node, removals and
// re-insertions, who queries): its checksum pins it.
#include "../common/XGame.h"
#include "../sprite/SpriteGameUtil.h"

#include <cstdint>
#include <filesystem>

// This file's helpers stay its own when the area's files are compiled together.
namespace collisionordergame_test {

namespace {
using namespace kntest_x;

constexpr int kRoomW = 320, kRoomH = 240, kBox = 8, kFrames = 60;

std::string Unit(const std::string& name, const std::string& body) { return ".code " + name + "\n" + body + ".end\n"; }

uint32_t Hash(uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352dU;
    v ^= v >> 15;
    v *= 0x846ca68bU;
    return v ^ (v >> 16);
}

// speed turned round when pos + speed leaves 0..limit.
std::string Bounce(const std::string& pos, const std::string& speed, int limit, const std::string& tag) {
    const std::string next = "    push.v self." + pos + "\n    push.v self." + speed + "\n    add.v.v\n";
    return next + "    push.i.e 0\n    set.i.v lt\n    bt flip" + tag + "\n" + next + "    push.i " +
           std::to_string(limit) + "\n    set.i.v gt\n    bf keep" + tag + "\nflip" + tag + ":\n    push.v self." +
           speed + "\n    neg.v\n    pop.v.v self." + speed + "\nkeep" + tag + ":\n";
}

// (a mod m) as a value, a given as pushing code.
std::string Mod(const std::string& a, int m) { return a + "    push.i " + std::to_string(m) + "\n    mod.i.v\n"; }

// A mover's Create: speeds from its start, scale by object.
std::string MoverCreate(const std::string& xs, const std::string& ys) {
    return Mod("    push.v self.x\n", 7) + "    push.d 0.5\n    mul.d.v\n    push.d 1.5\n    sub.d.v\n    pop.v.v self.hspeed\n" +
           Mod("    push.v self.y\n", 5) + "    push.d 0.75\n    mul.d.v\n    push.d 1.25\n    sub.d.v\n    pop.v.v self.vspeed\n" +
           "    push.d " + xs + "\n    conv.d.v\n    pop.v.v self.image_xscale\n" + "    push.d " + ys +
           "\n    conv.d.v\n    pop.v.v self.image_yscale\n";
}

// A mover's Step: bounce, and destroy itself when (id + frame) mod 97 is 0.
std::string MoverStep(const std::string& tag) {
    return Bounce("x", "hspeed", kRoomW - 2 * kBox, tag + "x") + Bounce("y", "vspeed", kRoomH - 2 * kBox, tag + "y") +
           Mod("    push.v self.id\n    call.i real 1\n    push.v global.f\n    add.v.v\n", 97) + "    push.i.e 0\n    set.i.v eq\n    bf live" +
           tag + "\n    call.i instance_destroy 0\n    popz.v\nlive" + tag + ":\n";
}

// The controller's Step: count the frame, print it, create one mover of each
// object at places that depend on the frame, end after the last frame.
std::string ControlStep() {
    std::string s = "    push.v global.f\n    push.i.e 1\n    add.i.v\n    pop.v.v global.f\n" + Print("F ") +
                    PrintVar("global.f") + Print("\\n");
    for (int k = 0; k < 3; ++k) {
        s += "    push.i.e " + std::to_string(k + 1) + "\n    conv.i.v\n    push.i.e 0\n    conv.i.v\n";
        s += Mod("    push.v global.f\n    push.i 53\n    mul.i.v\n    push.i " + std::to_string(71 * k) + "\n    add.i.v\n",
                 kRoomH - 2 * kBox);
        s += Mod("    push.v global.f\n    push.i 37\n    mul.i.v\n    push.i " + std::to_string(101 * k) +
                     "\n    add.i.v\n",
                 kRoomW - 2 * kBox);
        s += "    call.i instance_create_depth 4\n    popz.v\n";
    }
    return s + "    push.v global.f\n    push.i " + std::to_string(kFrames) +
           "\n    set.i.v ge\n    bf more\n    call.i game_end 0\n    popz.v\nmore:\n";
}

std::string Hit() { return PrintVar("self.id") + Print(" ") + PrintVar("other.id") + Print("\\n"); }

TEST(CollisionOrderGame, EventSequenceOfABusyRunIsPinned) {
    KN_REQUIRE_DISPLAY_AND("xdpyinfo");
    const std::string source =
        Unit("g_init", "    push.i.e 0\n    conv.i.v\n    pop.v.v global.f\n") + Unit("ctl_step", ControlStep()) +
        Unit("a_create", MoverCreate("1", "1")) + Unit("b_create", MoverCreate("2", "0.75")) +
        Unit("c_create", MoverCreate("1.5", "2.5")) + Unit("a_step", MoverStep("a")) +
        Unit("b_step", MoverStep("b")) + Unit("c_step", MoverStep("c")) + Unit("hit", Hit());
    std::string manifest =
        "game CollisionOrder\nwindow " + std::to_string(kRoomW) + " " + std::to_string(kRoomH) +
        "\nsource game.asm\nglob g_init\n"
        "sprite spr_box\n  frame box.png\n  bbox full\n  collision box\nend\n"
        "object obj_ctl\n  event 3 0 ctl_step\nend\n"
        "object obj_a\n  sprite 0\n  invisible\n  event 0 0 a_create\n  event 3 0 a_step\n"
        "  collision obj_a hit\n  collision obj_b hit\nend\n"
        "object obj_b\n  sprite 0\n  invisible\n  event 0 0 b_create\n  event 3 0 b_step\n  collision obj_c hit\nend\n"
        "object obj_c\n  sprite 0\n  invisible\n  event 0 0 c_create\n  event 3 0 c_step\n"
        "  collision obj_c hit\n  collision obj_a hit\nend\n"
        "room rm\n  size " + std::to_string(kRoomW) + " " + std::to_string(kRoomH) +
        "\n  layer Instances 0 instances\n  instance obj_ctl 0 0\n";
    const char* objects[] = {"obj_a", "obj_a", "obj_b", "obj_c"};
    for (uint32_t i = 0; i < 300; ++i)
        manifest += std::string("  instance ") + objects[Hash(3 * i) % 4] + " " +
                    std::to_string(Hash(3 * i + 1) % uint32_t(kRoomW - 2 * kBox)) + " " +
                    std::to_string(Hash(3 * i + 2) % uint32_t(kRoomH - 2 * kBox)) + "\n";
    manifest += "end\nrooms 0\n";
    const std::string dir = Shell("mktemp -d /tmp/kn-colorder-XXXXXX");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(Shell("cd '" + dir + "' && convert -size 8x8 xc:white PNG32:box.png && echo ok"), "ok");
    std::ofstream(dir + "/game.asm", std::ios::binary) << source;
    std::string error;
    const std::string output = spritetest::RunGraphicsGame(manifest, dir, &error);
    ASSERT_TRUE(error.empty()) << error;
    const size_t at = output.find("F 1\n");
    ASSERT_NE(at, std::string::npos) << output;
    const std::string events = output.substr(at);
    // FNV-1a over the lines from the first frame on.
    uint64_t sum = 1469598103934665603ULL;
    size_t lines = 0;
    for (const char c : events) {
        sum = (sum ^ (uint8_t)c) * 1099511628211ULL;
        lines += c == '\n';
    }
    EXPECT_NE(events.find("F " + std::to_string(kFrames) + "\n"), std::string::npos);
    EXPECT_EQ(lines, 17318u) << "kept in " << dir;
    EXPECT_EQ(sum, 7599990838014661839ULL) << "kept in " << dir;
    if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace collisionordergame_test
