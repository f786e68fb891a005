// The order of Collision events over a busy run, by the runner as a child:
// a few hundred movers of three objects (three sizes, many speeds, bouncing
// in a small room), some destroying themselves and new ones created every
// frame, each Collision event printing its own id and the other's. The
// sequence over 60 frames depends on every step of the index's upkeep and of
// the pass (where entries land, the order in a node, removals and
// re-insertions, who queries): its checksum pins it.
#include "../common/XGame.h"
#include "../sprite/SpriteGameUtil.h"
#include "../common/TryCatchAsm.h"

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

// Writes the game (an 8 x 8 box picture beside it) in a new scratch folder
// (*dir, left for the caller to remove) and runs it: its output from the
// first frame's line on, or "" with *error saying why.
std::string RunBoxGame(const std::string& manifest, const std::string& source, std::string* dir, std::string* error) {
    *dir = Shell("mktemp -d \"${TMPDIR:-/tmp}/kn-colgame-XXXXXX\"");
    if (dir->empty()) return *error = "mktemp", "";
    if (Shell("cd '" + *dir + "' && convert -size 8x8 xc:white PNG32:box.png && echo ok") != "ok")
        return *error = "convert", "";
    std::ofstream(*dir + "/game.asm", std::ios::binary) << source;
    const std::string output = spritetest::RunGraphicsGame(manifest, *dir, error);
    if (!error->empty()) return "";
    const size_t at = output.find("F 1\n");
    if (at == std::string::npos) return *error = "no first frame:\n" + output, "";
    return output.substr(at);
}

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
    std::string dir, error;
    const std::string events = RunBoxGame(manifest, source, &dir, &error);
    ASSERT_TRUE(error.empty()) << error;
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


// The pairs' events run one after another through one interpreter context;
// whatever one event does (an error caught in its own code or uncaught, an
// exit, destroying its instance, running another event of its own, changing
// its object, a solid pair's moves in between) leaves the events after it as
// they were, in order, with their own self, other and event_number.
TEST(CollisionOrderGame, WhatOneEventDoesLeavesTheOtherPairsTheirEvents) {
    KN_REQUIRE_DISPLAY_AND("xdpyinfo");
    struct Case {
        const char* name;
        std::string action;  // run in the events of the instance at x 12
        std::string want;    // the output from the first frame's line on
    };
    const std::string throwing = "    push.i.e 1\n    push.i.e 0\n    div.i.i\n    popz.i\n";
    // The solid pair (40 with 42 and 44) comes first, its instances moved
    // back around its two events; then the three instances at 10, 12, 14.
    const std::string solid = "F 1\nhit 44 40 2\nafter 44\nsolid 40 44\nhit 44 42 1\nafter 44\nhit 42 44 1\nafter 42\n"
                              "hit 42 40 2\nafter 42\nsolid 40 42\n";
    // One event of an instance of obj_a on another; mid is printed between
    // its lines for the instance at x 12, "-" leaving out its last line.
    auto hit = [](int self, int other, const std::string& mid) {
        const std::string head = "hit " + std::to_string(self) + " " + std::to_string(other) + " 1\n";
        if (self != 12) return head + "after " + std::to_string(self) + "\n";
        return mid == "-" ? head : head + mid + "after 12\n";
    };
    auto pairs = [&](const std::string& mid) {
        return solid + hit(14, 12, mid) + hit(12, 14, mid) + hit(14, 10, mid) + hit(10, 14, mid) + hit(12, 10, mid) +
               hit(10, 12, mid) + "F 2\n";
    };
    const Case cases[] = {
        {"plain", "", pairs("")},
        {"caught", kntest::TryCatchAsm(throwing, "1", "    popz.v\n" + Print("caught\\n")), pairs("caught\n")},
        {"exit", "    exit.i\n", pairs("-")},
        // Gone after its first event: its later pairs have none.
        {"destroyed", "    call.i instance_destroy 0\n    popz.v\n",
         solid + hit(14, 12, "") + hit(12, 14, "") + hit(14, 10, "") + hit(10, 14, "") + "F 2\n"},
        // The other gone after each event of the instance at 12: the hit's
        // event of the same pair still runs, its later pairs none.
        {"destroys other", "    push.v other.id\n    call.i instance_destroy 1\n    popz.v\n",
         solid + hit(14, 12, "") + hit(12, 14, "") + hit(12, 10, "") + hit(10, 12, "") + "F 2\n"},
        {"nested", "    push.i.e 10\n    conv.i.v\n    push.i.e 7\n    conv.i.v\n    call.i event_perform 2\n    popz.v\n",
         pairs("user 12 7\n")},
        // Of obj_c after its first event: its later event is obj_c's own,
        // and obj_a has none for obj_c.
        {"changed", "    push.i.e 0\n    conv.i.v\n    push.i.e 3\n    conv.i.v\n    call.i instance_change 2\n    popz.v\n",
         solid + hit(14, 12, "") + hit(12, 14, "") + hit(14, 10, "") + hit(10, 14, "") + "chit 12 10 1\nF 2\n"},
        // Nothing runs after an uncaught error.
        {"uncaught", throwing, solid + hit(14, 12, "") + hit(12, 14, "-") + "ERROR!!! :: "},
    };
    for (const Case& c : cases) {
        const std::string hitCode = Print("hit ") + PrintVar("self.x") + Print(" ") + PrintVar("other.x") + Print(" ") +
                                PrintVar("builtin.event_number") + Print("\\n") +
                                "    push.v self.x\n    push.i.e 12\n    set.i.v eq\n    bf na\n" + c.action + "na:\n" +
                                Print("after ") + PrintVar("self.x") + Print("\\n");
        const std::string source =
            Unit("g_init", "    push.i.e 0\n    conv.i.v\n    pop.v.v global.f\n") +
            Unit("ctl_step", "    push.v global.f\n    push.i.e 1\n    add.i.v\n    pop.v.v global.f\n" + Print("F ") +
                                 PrintVar("global.f") + Print("\\n") +
                                 "    push.v global.f\n    push.i.e 2\n    set.i.v ge\n    bf more\n"
                                 "    call.i game_end 0\n    popz.v\nmore:\n") +
            Unit("hit", hitCode) +
            Unit("user", Print("user ") + PrintVar("self.x") + Print(" ") + PrintVar("builtin.event_type") + Print("\\n")) +
            Unit("hitb", Print("solid ") + PrintVar("self.x") + Print(" ") + PrintVar("other.x") + Print("\\n")) +
            Unit("hitc", Print("chit ") + PrintVar("self.x") + Print(" ") + PrintVar("other.x") + Print(" ") +
                             PrintVar("builtin.event_number") + Print("\\n"));
        const std::string manifest =
            "game CollisionRoad\nwindow 64 64\nsource game.asm\nglob g_init\n"
            "sprite spr_box\n  frame box.png\n  bbox full\n  collision box\nend\n"
            "object obj_ctl\n  event 3 0 ctl_step\nend\n"
            "object obj_a\n  sprite 0\n  invisible\n  event 7 10 user\n  collision obj_a hit\n  collision obj_b hit\nend\n"
            "object obj_b\n  sprite 0\n  invisible\n  solid\n  collision obj_a hitb\nend\n"
            "object obj_c\n  sprite 0\n  invisible\n  collision obj_a hitc\nend\n"
            "room rm\n  size 64 64\n  layer Instances 0 instances\n  instance obj_ctl 0 0\n"
            "  instance obj_a 10 10\n  instance obj_a 12 12\n  instance obj_a 14 14\n"
            "  instance obj_b 40 40\n  instance obj_a 42 42\n  instance obj_a 44 44\nend\nrooms 0\n";
        std::string dir, error;
        const std::string output = RunBoxGame(manifest, source, &dir, &error);
        ASSERT_TRUE(error.empty()) << c.name << ": " << error;
        EXPECT_EQ(output.substr(0, c.want.size()), c.want) << c.name << ", kept in " << dir << "\n" << output;
        if (std::string(c.name) == "uncaught") {
            EXPECT_EQ(output.find("after 12"), std::string::npos) << output;
            EXPECT_EQ(output.find("F 2"), std::string::npos) << output;
        }
        if (!HasFailure()) std::filesystem::remove_all(dir);
    }
}

}  // namespace
}  // namespace collisionordergame_test
