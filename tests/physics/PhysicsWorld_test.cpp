// The world's step end to end: free fall against semi-implicit Euler with
// the runner's sub-steps, bounces and resting contacts.
#include <cmath>

#include "PhysicsGame.h"

using namespace physicstest;

namespace {

// y after each frame of a body falling from rest (pixels), stepping as the
// world does: ceil(r) steps per frame, the last one the fraction left.
std::vector<double> FreeFall(double y0, double g, double scale, int updateSpeed, int frameRate, int frames) {
    std::vector<double> ys;
    double v = 0, y = y0 * scale;
    for (int f = 0; f < frames; ++f) {
        const double dt = 1.0 / updateSpeed;
        for (float r = float(updateSpeed) / float(frameRate); r > 0; r -= 1) {
            const double h = r > 1 ? dt : dt * r;
            v += g * h;
            y += v * h;
        }
        ys.push_back(y / scale);
    }
    return ys;
}

const char* kBall =
    "object obj_ball\n  event 0 0 ball_create\n  event 3 2 ball_endstep\nend\n";

std::string BallSource(const std::string& createExtra) {
    return Unit("ball_create", Set("self.fix", "physics_fixture_create") +
                                   Do("physics_fixture_set_circle_shape", "self.fix 8") +
                                   Do("physics_fixture_set_density", "self.fix 1") +
                                   Do("physics_fixture_bind", "self.fix -1") + createExtra) +
           Unit("ball_endstep", Print("y", {"self.y", "self.x", "self.image_angle", "self.phy_position_y",
                                            "self.phy_linear_velocity_y", "self.phy_speed_y", "self.phy_position_yprevious"}));
}

}  // namespace

TEST(PhysicsWorld, FreeFallFollowsSemiImplicitEulerWithSubSteps) {
    struct Case {
        const char* what;
        int gameSpeed, updateSpeed;
    };
    for (const Case& c : {Case{"one step per frame", 60, 60}, Case{"speed 60 at 25 frames: 1, 1 and 0.4 steps", 25, 60},
                          Case{"two steps per frame", 30, 60}}) {
        const std::string extra = Do("physics_world_update_speed", std::to_string(c.updateSpeed));
        const kntest::GameRun run =
            RunPhysicsGame(kBall, "  physics\n  instance obj_ball 100 50\n", BallSource(extra), 20, c.gameSpeed);
        ASSERT_TRUE(run.error.empty()) << run.error;
        ASSERT_FALSE(run.timedOut) << run.output;
        const auto ys = Lines(run.output, "y");
        ASSERT_GE(ys.size(), 15u) << c.what << "\n" << run.output;
        const auto model = FreeFall(50, 10, 0.1, c.updateSpeed, c.gameSpeed, int(ys.size()));
        for (size_t i = 0; i < ys.size(); ++i) {
            ASSERT_EQ(ys[i].size(), 7u) << run.output;
            EXPECT_NEAR(ys[i][0], model[i], 1e-3 + 2e-5 * model[i]) << c.what << " frame " << i + 1;
            EXPECT_NEAR(ys[i][1], 100, 1e-4) << c.what;
            EXPECT_NEAR(ys[i][2], 0, 1e-6) << c.what;
            // The phy_ variables in pixels: the body's position, its speed
            // per second and per frame, and where it was before the step.
            const double v = 10.0 * double(i + 1) / c.gameSpeed / 0.1;
            EXPECT_NEAR(ys[i][3], ys[i][0], 1e-3) << c.what;
            EXPECT_NEAR(ys[i][4], v, 1e-3 * v) << c.what;
            EXPECT_NEAR(ys[i][5], v / c.gameSpeed, 1e-3 * v / c.gameSpeed) << c.what;
            EXPECT_NEAR(ys[i][6], i ? ys[i - 1][0] : 50.0, 1e-3) << c.what;
        }
    }
}
