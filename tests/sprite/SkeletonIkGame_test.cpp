// A written game whose skeleton sprite carries a two-bone IK chain and a
// path constraint, run by the runner under a real display: the bone states
// the skeleton builtins answer are the solved ones (the hand on the target,
// the elbow where the bone lengths put it, the rider on the path, the upper
// bone's applied angle).
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "../builtins/ScriptTestUtil.h"
#include "../common/BuiltinHarness.h"
#include "SpriteGameUtil.h"

namespace {

const char* kJson = R"({
  "bones": [
    {"name": "root"},
    {"name": "upper", "parent": "root", "length": 50},
    {"name": "lower", "parent": "upper", "x": 50, "length": 40},
    {"name": "hand", "parent": "lower", "x": 40},
    {"name": "target", "parent": "root", "x": 60, "y": 30},
    {"name": "rider", "parent": "root", "length": 4, "rotation": 45}
  ],
  "slots": [{"name": "r", "bone": "root", "attachment": "red"}, {"name": "p", "bone": "root", "attachment": "line"}],
  "skins": [{"name": "default", "attachments": {
    "r": {"red": {"width": 4, "height": 4}},
    "p": {"line": {"type": "path", "vertexCount": 6, "vertices": [-10, -20, 0, -20, 10, -20, 70, -20, 80, -20, 90, -20]}}
  }}],
  "ik": [{"name": "arm", "bones": ["upper", "lower"], "target": "target"}],
  "path": [{"name": "ride", "bones": ["rider"], "target": "p", "position": 0.5}]
})";

const char* kManifest =
    "game IkGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
    "sprite spr_skel\n  frame page.png\n  skeleton skel.json skel.atlas\nend\n"
    "object obj_main\n  sprite 0\n  event 8 0 main_draw\nend\n"
    "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 100 100\nend\nrooms 0\n";

}  // namespace

TEST(SkeletonIkGame, BoneStatesAreTheSolvedOnes) {
    if (!spritetest::HaveDisplay()) {
        if (spritetest::InCI()) FAIL() << "no X display in CI";
        GTEST_SKIP() << "no X display";
    }
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_FALSE(dir.empty());
    // Asked in the Draw event once the instance's draw has posed the skeleton.
    std::string create = "draw_self(); g.m = ds_map_create(); ";
    for (const char* bone : {"hand", "lower", "rider"})
        create += std::string("skeleton_bone_state_get('") + bone +
                  "', g.m); print(ds_map_find_value(g.m, 'worldX')); print(ds_map_find_value(g.m, 'worldY')); ";
    create += "skeleton_bone_state_get('upper', g.m); print(ds_map_find_value(g.m, 'angle')); "
              "print(ds_map_find_value(g.m, 'appliedAngle')); show_debug_message('states'); game_end()";
    std::ofstream(dir + "/game.asm", std::ios::binary)
        << ".code main_draw\n" + kntest::ExprCompiler(create).Compile() + ".end\n";
    std::ofstream(dir + "/skel.json", std::ios::binary) << kJson;
    std::ofstream(dir + "/skel.atlas", std::ios::binary) << spritetest::kRedGreenAtlas;
    ASSERT_TRUE(spritetest::WriteRedGreenPage(dir + "/page.png"));
    std::string err;
    const std::string out = spritetest::RunGraphicsGame(kManifest, dir, &err);
    ASSERT_TRUE(err.empty()) << err;
    // The hand reaches the target at model (60, 30): screen (160, 70). The
    // elbow is 50 from the shoulder and 40 from the target, clockwise of the
    // line to it in the model's y-up space.
    const double d = std::hypot(60.0, 30.0), aT = std::atan2(30.0, 60.0);
    const double a1 = aT - std::acos((50.0 * 50 + d * d - 40.0 * 40) / (2 * 50 * d));
    // The upper bone keeps its local angle 0; its applied angle is the solved one.
    const double want[8] = {160, 70, 100 + 50 * std::cos(a1), 100 - 50 * std::sin(a1), 140, 120, 0,
                            a1 * 180 / 3.14159265358979323846};
    const size_t at = out.find("|states\n");
    ASSERT_NE(at, std::string::npos) << out;
    const size_t start = out.rfind('\n', at) + 1;
    double v[8];
    ASSERT_EQ(std::sscanf(out.c_str() + start, "%lf|%lf|%lf|%lf|%lf|%lf|%lf|%lf|", &v[0], &v[1], &v[2], &v[3], &v[4],
                          &v[5], &v[6], &v[7]),
              8)
        << out;
    // Reals print with two decimals.
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(v[i], want[i], 0.011) << i << "\n" << out;
}
