// Path following end to end: a written game with a PATH chunk starts paths
// with each end action, both speed signs, a scale and an orientation,
// relative and absolute, and prints x, y, path_position and path_speed
// after every step and a line from End Of Path. Each instance's lines are
// compared with a model of the path-following rules written here over the
// same polyline.
#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../common/BuiltinHarness.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace pathfollow_test {

namespace {

// The path: straight, open, (100,100) -> (120,100) -> (120,110); length 30.
struct Model {
    // pos is the fraction of the path covered, 0 to 1, and speed is in pixels per step. ox and oy
    // are where the path's first point lands in the room; x and y are results that Place works out
    // from the rest.
    double pos = 0, speed = 0, scale = 1, orient = 0, ox = 0, oy = 0, x = 0, y = 0;
    // What happens at either end: 0 stops, 1 jumps back to the other end, 2 carries on from where
    // the path ended, 3 turns round.
    int end = 0;
    // Cleared by end action 0; from then on Step changes nothing and the last place stays.
    bool on = true;
    // Turns a fraction into a point on the unscaled path: 0.5 is 15 pixels along, (115,100), and
    // 0.8 is 24, which is 4 down the second leg, (120,104).
    static void At(double t, double* px, double* py) {
        const double d = std::clamp(t, 0.0, 1.0) * 30;
        if (d <= 20) *px = 100 + d, *py = 100;
        else *px = 120, *py = 100 + (d - 20);
    }
    // Takes the offset from the path's first point, turns it, scales it and moves it to the
    // origin. Because y grows downwards, a positive angle turns anticlockwise on screen: turned by
    // 90, the offset (20,0) becomes (0,-20).
    void Place() {
        double px, py;
        At(pos, &px, &py);
        const double a = orient * M_PI / 180, dx = px - 100, dy = py - 100;
        x = (dx * std::cos(a) + dy * std::sin(a)) * scale + ox;
        y = (dy * std::cos(a) - dx * std::sin(a)) * scale + oy;
    }
    // One step; true when End Of Path runs.
    bool Step() {
        if (!on) return false;
        // This is 1 / scale: at scale 2 the path is twice as long in the room, so the same speed
        // covers half the fraction per step.
        const double f = 100 / (scale * 100);
        // Speed 4 adds 4/30 per step, so seven steps cover 28 pixels and the eighth is cut off at
        // the end. The clamp yields exactly 0 or 1, which the equality tests below rely on; the
        // overshoot is dropped, not carried over.
        pos = std::clamp(pos + f * speed / 30, 0.0, 1.0);
        bool reached = false;
        if (pos == 0 || pos == 1) {
            reached = speed != 0;
            // An end counts only when the path moves towards it, so a path that has just turned
            // round at 1 can leave again.
            const bool atStart = pos == 0 && speed < 0, atFinish = pos == 1 && speed > 0;
            const double a = orient * M_PI / 180;
            // The way from the first point to the last, (20,10), turned and scaled as in Place.
            const double dx = (20 * std::cos(a) + 10 * std::sin(a)) * scale, dy = (10 * std::cos(a) - 20 * std::sin(a)) * scale;
            if (end == 0 && (atStart || atFinish)) on = false;
            if (end == 1) pos += atStart ? 1 : atFinish ? -1 : 0;
            // Shifting the origin by the whole path while the position jumps by 1 leaves the
            // instance where it was.
            if (end == 2 && atStart) ox -= dx, oy -= dy, pos += 1;
            if (end == 2 && atFinish) ox += dx, oy += dy, pos -= 1;
            if (end == 3 && atStart) pos = -pos, speed = std::fabs(speed);
            // At the finish pos is 1, so 2 - pos keeps it there and only the speed changes sign.
            if (end == 3 && atFinish) pos = 2 - pos, speed = -std::fabs(speed);
        }
        // Placed after the end action, so the step that reaches the end already shows the new
        // origin or position.
        Place();
        return reached;
    }
};

// One walker instance and the model to compare it with; what appears in the failure messages. For
// an absolute path x and y do not affect the model, for a relative one they are its origin.
struct Case {
    const char* what;
    int end;
    double speed;
    bool absolute;
    double scale, orient;
    int x, y;  // where the instance stands in the room
};

// Stream formatting gives short text with up to six significant digits, such as "4" or "-4", to go
// into the assembler source.
std::string Num(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

std::string PushReal(double v) { return "    push.d " + Num(v) + "\n    conv.d.v\n"; }

}  // namespace

TEST(PathFollowing, EveryEndActionSpeedSignScaleOrientationAndOrigin) {
    const Case cases[] = {
        {"stop", 0, 4, true, 1, 0, 300, 300},
        {"restart", 1, 4, true, 1, 0, 300, 300},
        {"continue", 2, 4, true, 1, 0, 300, 300},
        {"reverse", 3, 4, true, 1, 0, 300, 300},
        {"backwards from the end", 0, -4, true, 1, 0, 300, 300},
        {"reverse backwards", 3, -4, true, 1, 0, 300, 300},
        {"relative", 0, 4, false, 1, 0, 300, 300},
        {"relative, scale 2, turned 90", 2, 4, false, 2, 90, 200, 250},
    };
    std::string manifest =
        "game PathGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
        "path pth_line open\n  point 100 100\n  point 120 100\n  point 120 110\nend\n"
        "object obj_walker\n  event 3 2 w_endstep\n  event 7 8 w_endofpath\nend\n"
        "object obj_ctl\n  event 0 0 c_create\n  event 2 0 c_alarm\nend\n"
        "room rm_main\n  size 64 64\n  layer Instances 0 instances\n";
    // Arguments are pushed last first, so the format string comes last and {0} to {4} are id, x,
    // y, position and speed. The count of 6 includes the string.
    auto report = [](const char* tag) {
        return std::string("    push.v self.path_speed\n    push.v self.path_position\n    push.v self.y\n"
                           "    push.v self.x\n    push.v self.id\n    push.s \"") +
               tag + " {0} {1} {2} {3} {4}\"\n    conv.s.v\n    call.i show_debug_message 6\n    popz.v\n";
    };
    // The controller's alarm 0 is set to 15 and ends the game, which leaves time for the ten steps
    // compared below.
    std::string source =
        ".code w_endstep\n" + report("at") + ".end\n"
        ".code w_endofpath\n    push.v self.id\n    push.s \"end {0}\"\n    conv.s.v\n"
        "    call.i show_debug_message 2\n    popz.v\n.end\n"
        ".code c_create\n    push.i.e 15\n    conv.i.v\n    push.i.e 0\n    pop.v.v self.alarm[]\n.end\n"
        ".code c_alarm\n    push.i.e 0\n    conv.i.v\n    call.i game_end 1\n    popz.v\n.end\n";
    // Instances are taken to be numbered from 100001 in manifest order, so case i belongs to id
    // 100001 + i. The controller is added last to keep it that way.
    int id = 100001;
    std::vector<Model> models;
    for (const Case& c : cases) {
        const std::string unit = "w_start" + std::to_string(id);
        manifest += "  instance obj_walker " + std::to_string(c.x) + " " + std::to_string(c.y) + " code " + unit + "\n";
        // path_start's arguments are pushed in reverse: absolute, end action, speed, then path 0.
        source += ".code " + unit + "\n" + PushReal(c.absolute ? 1 : 0) + PushReal(c.end) + PushReal(c.speed) +
                  PushReal(0) + "    call.i path_start 4\n    popz.v\n" + PushReal(c.scale) +
                  "    pop.v.v self.path_scale\n" + PushReal(c.orient) + "    pop.v.v self.path_orientation\n" +
                  report("start") + ".end\n";
        Model m;
        m.speed = c.speed, m.end = c.end, m.scale = c.scale, m.orient = c.orient;
        // A negative speed starts at the far end and runs back to 0.
        m.pos = c.speed >= 0 ? 0 : 1;
        // An absolute path keeps its own coordinates, so its origin is its first point, (100,100).
        if (c.absolute) m.ox = 100, m.oy = 100;
        else m.ox = c.x, m.oy = c.y;
        models.push_back(m);
        ++id;
    }
    manifest += "  instance obj_ctl 0 0\nend\nrooms 0\n";

    const kntest::GameRun run = kntest::RunWrittenGame(manifest, source, "", 120);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    // Per instance its lines in order: "at" lines and "end" lines.
    std::map<int, std::vector<std::string>> lines;
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);) {
        // Instance ids print as references.
        for (size_t at; (at = line.find("ref instance ")) != std::string::npos;) line.erase(at, 13);
        // Start lines are gathered under 0, which is no walker's id, so they do not shift the step
        // lines.
        if (line.rfind("start ", 0) == 0) {
            lines[0].push_back(line);
            continue;
        }
        std::istringstream w(line);
        std::string tag;
        int who = 0;
        // Skips any other output of the runner, which does not begin with one of the two tags and
        // a number.
        if (!(w >> tag >> who) || (tag != "at" && tag != "end")) continue;
        lines[who].push_back(line);
    }
    for (size_t i = 0; i < models.size(); ++i) {
        const int who = 100001 + int(i);
        const auto& got = lines[who];
        ASSERT_GE(got.size(), 10u) << cases[i].what << "\n" << run.output;
        Model& m = models[i];
        // k counts lines and step counts steps; they part when a step also prints an "end" line,
        // as the stopping path does on its eighth step.
        size_t k = 0;
        for (int step = 0; step < 10 && k < got.size(); ++step) {
            // End Of Path runs in the movement stage, before End Step prints.
            if (m.Step()) {
                EXPECT_EQ(got[k], "end " + std::to_string(who)) << cases[i].what << " step " << step;
                ++k;
            }
            std::istringstream w(got[k++]);
            std::string tag;
            int who2;
            double x, y, pos, speed;
            ASSERT_TRUE(w >> tag >> who2 >> x >> y >> pos >> speed) << got[k - 1];
            EXPECT_EQ(tag, "at") << cases[i].what << " step " << step;
            // Rounding to two decimals is off by at most 0.005: 4/30 prints as 0.13, which is
            // 0.0033 away.
            const double tol = 0.011;  // reals print with two decimals
            EXPECT_NEAR(x, m.x, tol) << cases[i].what << " step " << step;
            EXPECT_NEAR(y, m.y, tol) << cases[i].what << " step " << step;
            EXPECT_NEAR(pos, m.pos, tol) << cases[i].what << " step " << step;
            EXPECT_NEAR(speed, m.speed, tol) << cases[i].what << " step " << step;
        }
    }
    // The rules the cases stand for.
    const auto& starts = lines[0];
    // 100005 is the fifth case. Its line is printed by the creation code, so path_start itself has
    // already moved the instance to the path's end.
    EXPECT_NE(std::find(starts.begin(), starts.end(), "start 100005 120 110 1 -4"), starts.end())
        << "speed -4 starts at the end with position 1\n" << run.output;
    EXPECT_NE(std::find(starts.begin(), starts.end(), "start 100007 300 300 0 4"), starts.end())
        << "relative: the path starts where the instance stands\n" << run.output;
}

}  // namespace pathfollow_test
