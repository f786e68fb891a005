// Bodies the runner makes from an object's own physics settings (shape,
// material, flags) when its instances are created, and a pulley whose body
// anchors are given in pixels, in written games run by the runner.
#include <cmath>
#include <fstream>

#include "GameWriter_Sprites.h"
#include "PhysicsGame.h"
#include "graphics/Graphics_Window.h"

using namespace physicstest;

namespace {

// RunPhysicsGame with a 16 x 16 sprite (index 0) in the game, which the
// objects that use physics show.
kntest::GameRun RunWithSprite(const std::string& objects, const std::string& roomLines, const std::string& source,
                              int frames) {
    kntest::GameRun run;
    const std::string dir = kntest::HarnessScratchDir();
    if (dir.empty()) return run.error = "no scratch folder", run;
    std::vector<uint32_t> px(16 * 16, 0xFFFFFFFFu);
    if (!GR_Image_SavePNG((dir + "/box.png").c_str(), reinterpret_cast<const uint8_t*>(px.data()), 16, 16))
        return run.error = "no frame", run;
    std::ofstream(dir + "/game.asm", std::ios::binary)
        << source
        << Unit("end_create", "    push.i.e " + std::to_string(frames) +
                                  "\n    conv.i.v\n    push.i.e 0\n    pop.v.v self.alarm[]\n")
        << Unit("end_alarm", Do("game_end", "0"));
    const std::string manifest = "game PhysicsObjects\nwindow 64 64\nspeed 60\nsource game.asm\n"
                                 "sprite spr_box\n  frame box.png\n  origin 8 8\nend\n" +
                                 objects +
                                 "object obj_end\n  event 0 0 end_create\n  event 2 0 end_alarm\nend\n"
                                 "room rm_main\n  size 640 480\n  layer Instances 0 instances\n" +
                                 roomLines + "  instance obj_end 0 0\nend\nrooms 0\n";
    std::vector<kngw::RoomDef> rooms;
    kngw::GraphicsProject graphics;
    kngw::Project project;
    std::string afterRooms, afterGraphics, err;
    std::vector<uint8_t> image;
    if (!kngw::ParseRoomManifest(manifest, &rooms, &afterRooms, &err) ||
        !kngw::ParseGraphicsManifest(afterRooms, dir, &graphics, &afterGraphics, &err) ||
        !kngw::ParseManifest(afterGraphics, dir, &project, &err) || !kngw::WriteGame(project, &image, &err) ||
        !kngw::AppendGraphicsChunks(graphics, &image, &err) || !kngw::AppendRoomChunk(rooms, project, &image, &err))
        return run.error = "writer: " + err, run;
    std::ofstream(dir + "/game.unx", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    const std::string log = dir + "/output.txt";
    const int rc = std::system(("timeout -k 5 120 '" + std::string(KN_BINARY_DIR) + "/kestrelon' -game '" + dir +
                                "/game.unx' -headless </dev/null >'" + log + "' 2>&1")
                                   .c_str());
    std::stringstream ss;
    ss << std::ifstream(log).rdbuf();
    run.output = ss.str();
    run.timedOut = WIFEXITED(rc) && (WEXITSTATUS(rc) == 124 || WEXITSTATUS(rc) == 137);
    std::system(("rm -rf '" + dir + "'").c_str());
    return run;
}

}  // namespace

// Each object's instance gets its body at creation from the object's
// settings: box and circle shapes in pixels (times the instance's scale),
// density, dampings; density 0 is static, or kinematic with the flag. Printed at
// the first End Step: mass, inertia, dampings, dynamic and kinematic flags.
TEST(PhysicsObjects, BodiesFromTheObjectsPhysicsSettings) {
    struct Case {
        const char* object;   // the object's physics line (after "physics ")
        const char* scale;    // the instance's scale words, or ""
        double mass, inertia, linear, angular;
        int dynamic, kinematic;
    };
    // A 16 x 16 px box is 1.6 x 1.6 m at scale 0.1: area 2.56 m^2, inertia
    // m (w^2 + h^2) / 12 about its centre; a circle of 8 px is r = 0.8 m.
    const double box = 2.56, boxI = (1.6 * 1.6 + 1.6 * 1.6) / 12, disc = M_PI * 0.64;
    const Case cases[] = {
        {"1 2 0 0.2 0.5 0.25 0 0 -8 -8 8 -8 8 8 -8 8", "", 2 * box, 2 * box * boxI, 0.5, 0.25, 1, 0},
        {"1 1 0 0.2 0.5 0.25 0 0 -8 -8 8 -8 8 8 -8 8", " scale 2 2", 4 * box, 4 * box * 4 * boxI, 0.5, 0.25, 1, 0},
        {"0 1 0 0.2 0 0 0 0 0 0 8 0", "", disc, disc * 0.64 / 2, 0, 0, 1, 0},
        {"1 0 0 0.2 0.1 0.1 0 0 -8 -8 8 -8 8 8 -8 8", "", 0, 0, 0.1, 0.1, 0, 0},
        // The kinematic flag counts where density 0 would make a static body.
        {"1 0 0 0.2 0.1 0.1 0 2 -8 -8 8 -8 8 8 -8 8", "", 0, 0, 0.1, 0.1, 0, 1},
    };
    std::string objects, room;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = "obj_" + std::to_string(i);
        objects += "object " + name + "\n  sprite 0\n  physics " + cases[i].object + "\n  event 3 2 show_" +
                   std::to_string(i) + "\nend\n";
        room += "  instance " + name + " " + std::to_string(100 + 60 * i) + " 100" + cases[i].scale + "\n";
    }
    room = "  physics\n" + room;
    std::string source;
    for (size_t i = 0; i < std::size(cases); ++i)
        source += Unit("show_" + std::to_string(i),
                       Print("body" + std::to_string(i), {"self.phy_mass", "self.phy_inertia", "self.phy_linear_damping",
                                                          "self.phy_angular_damping", "self.phy_dynamic",
                                                          "self.phy_kinematic", "self.y"}));
    const kntest::GameRun run = RunWithSprite(objects, room, source, 3);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].object + std::string(cases[i].scale));
        const auto lines = Lines(run.output, "body" + std::to_string(i));
        ASSERT_GE(lines.size(), 2u) << run.output;
        const std::vector<double>& v = lines[0];
        ASSERT_EQ(v.size(), 7u) << run.output;
        EXPECT_NEAR(v[0], cases[i].mass, 1e-4);
        EXPECT_NEAR(v[1], cases[i].inertia, 1e-3);
        EXPECT_NEAR(v[2], cases[i].linear, 1e-6);
        EXPECT_NEAR(v[3], cases[i].angular, 1e-6);
        EXPECT_EQ(v[4], cases[i].dynamic);
        EXPECT_EQ(v[5], cases[i].kinematic);
        // Dynamic bodies fall; static and kinematic ones stay at y 100.
        if (cases[i].dynamic) EXPECT_GT(lines.back()[6], v[6]);
        else EXPECT_NEAR(lines.back()[6], 100, 1e-3);
    }
}

// A pulley between bodies at (100, 200) and (300, 300) with ground anchors
// (100, 100) and (300, 100) and body anchors (0, 20) and (0, -30) in pixels
// from the bodies: its lengths read back 120 and 170 pixels (codes 15, 16).
TEST(PhysicsObjects, PulleyBodyAnchorsAreInPixels) {
    const std::string objects = "object obj_bob\n  event 0 0 bob_create\nend\n"
                                "object obj_ctl\n  event 0 0 ctl_create\nend\n";
    const std::string room = "  physics\n  instance obj_bob 100 200\n  instance obj_bob 300 300\n  instance obj_ctl 0 0\n";
    const std::string source =
        Unit("bob_create", Set("self.fix", "physics_fixture_create") + Do("physics_fixture_set_circle_shape", "self.fix 4") +
                               Do("physics_fixture_set_density", "self.fix 1") + Do("physics_fixture_bind", "self.fix -1")) +
        Unit("ctl_create", Set("global.j", "physics_joint_pulley_create",
                               "100001 100002 100 100 300 100 0 20 0 -30 1 false") +
                               Set("self.a", "physics_joint_get_value", "global.j 15") +
                               Set("self.b", "physics_joint_get_value", "global.j 16") +
                               Print("pulley", {"global.j", "self.a", "self.b"}));
    const kntest::GameRun run = RunPhysicsGame(objects, room, source, 2);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    const auto p = Lines(run.output, "pulley");
    ASSERT_EQ(p.size(), 1u) << run.output;
    ASSERT_EQ(p[0].size(), 3u);
    EXPECT_GE(p[0][0], 1);
    EXPECT_NEAR(p[0][1], 120, 1e-3);
    EXPECT_NEAR(p[0][2], 170, 1e-3);
}
