// The linear and potential planners over the placement tests.
#include "sprite/Motion_Planning.h"

#include <algorithm>
#include <cmath>

#include "sprite/Collision_Query.h"
#include "instance/Instance.h"
#include "instance/Path.h"

namespace {

// One set of settings for the whole process: a change affects the potential planning of every
// instance.
PotentialSettings s_settings;
constexpr double kPiF = 3.1415927;

bool Finite(float a, float b) { return std::isfinite(a) && std::isfinite(b); }

// Puts self back where a path form found it.
struct SavedPlace {
    // The destructor restores the instance on every way out of a path form, early returns
    // included. Declare it only after the argument checks, since the constructor reads through
    // self.
    CInstance* self;
    float x, y, direction;
    explicit SavedPlace(CInstance* s) : self(s), x(s->i_x), y(s->i_y), direction(s->i_direction) {}
    ~SavedPlace() {
        self->SetPosition(x, y);
        self->SetDirection(direction);
    }
};

void StartRecording(CPath* path) {
    path->Clear();
    path->SetKind(0);
    path->SetClosed(false);
}

}  // namespace

const PotentialSettings& Motion_GetPotentialSettings() { return s_settings; }

void Motion_PotentialSettings(bool onSpot, double maxRotation, double rotationStep, double ahead) {
    // NaN compares false: it is stored as 1 like any value below 1.
    auto atLeastOne = [](double v) { return v >= 1 ? float(v) : 1.0f; };
    s_settings.maxRotation = atLeastOne(maxRotation);
    // The floor of 1 also guarantees that the heading loop in Motion_PotentialStep advances; at
    // the smallest step it makes 180 passes.
    s_settings.rotationStep = atLeastOne(rotationStep);
    s_settings.ahead = atLeastOne(ahead);
    s_settings.onSpot = onSpot;
}

// The two queries answer opposite questions, hence the negation. The all flag matters only for
// target -3.
bool Motion_PlaceFree(CInstance* self, int32_t target, bool all, float x, float y) {
    if (target == -3) return Command_PlaceTest(self, all, x, y);
    return !Command_PlaceMeeting(self, target, x, y);
}

// Degrees run counter-clockwise while y grows downwards, so the sign of atan2 is turned round.
// From (0,0) to (1,-1) it yields -45 and the result is 45; to (1,1) it yields 45 and the result is
// 315. Two equal points give 0.
double Motion_Direction(double x1, double y1, double x2, double y2) {
    const double dx = x2 - x1, dy = y2 - y1;
    if (dx != 0) {
        const double a = std::atan2(dy, dx) * 180.0 / kPiF;
        return a <= 0 ? -a : 360.0 - a;
    }
    return dy > 0 ? 270.0 : dy < 0 ? 90.0 : 0.0;
}

double Motion_AngleDifference(double direction, double heading) {
    // Both into [0, 360) (a remainder, not repeated additions, so huge
    // angles cost nothing).
    heading = std::fmod(heading, 360.0);
    if (heading < 0) heading += 360.0;
    direction = std::fmod(direction, 360.0);
    if (direction < 0) direction += 360.0;
    double d = std::fabs(direction - heading);
    // Takes the short way round, so the result lies in 0 to 180: 350 against 10 differs by 340 and
    // gives 20.
    return d > 180 ? 360 - d : d;
}

// True means the goal is within this step, even if the goal itself is blocked and self stays put.
// A step that moves but does not arrive answers false.
bool Motion_LinearStep(CInstance* self, int32_t target, bool all, float xgoal, float ygoal, float step) {
    if (self->i_x == xgoal && self->i_y == ygoal) return true;
    // Written as a negated comparison so that a NaN step is refused too.
    if (!Finite(xgoal, ygoal) || !(step >= 0)) return false;
    const double x = self->i_x, y = self->i_y;
    const double dist = std::sqrt((y - ygoal) * (y - ygoal) + (x - xgoal) * (x - xgoal));
    const bool within = dist <= step;
    // The division is reached only when dist exceeds step, which is at least 0, so dist cannot be
    // zero here. Landing on the goal copies its coordinates exactly, so the equality test at the
    // top holds on the next call.
    const float px = within ? xgoal : float(x + step * (xgoal - x) / dist);
    const float py = within ? ygoal : float(y + step * (ygoal - y) / dist);
    if (!Motion_PlaceFree(self, target, all, px, py)) return within;
    self->SetDirection(Motion_Direction(x, y, px, py));
    self->SetPosition(px, py);
    return within;
}

bool Motion_LinearPath(CInstance* self, CPath* path, int32_t target, bool all, float xgoal, float ygoal,
                       float step) {
    // Stricter than Motion_LinearStep, which accepts 0, because a zero step could never advance
    // the route. A refused call leaves the path as it was.
    if (!path || !(step > 0)) return false;
    SavedPlace saved(self);
    StartRecording(path);
    for (int32_t n = 0; n < kMotionPathStepLimit; ++n) {
        path->AddPoint(self->i_x, self->i_y, 100);
        const float ox = self->i_x, oy = self->i_y;
        if (Motion_LinearStep(self, target, all, xgoal, ygoal, step)) {
            path->AddPoint(xgoal, ygoal, 100);
            return true;
        }
        // No movement means the way is blocked, and the next step would meet the same obstacle.
        // The points recorded so far stay in the path.
        if (self->i_x == ox && self->i_y == oy) return false;
    }
    return false;
}

bool Motion_PotentialTry(CInstance* self, int32_t target, bool all, double heading, float step) {
    // The limit is measured from the direction self faces now, not from the direct heading to the
    // goal.
    if (Motion_AngleDifference(self->i_direction, heading) > s_settings.maxRotation) return false;
    const double a = heading * kPiF / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    // Two places must be free: one further off, then the step itself. With ahead 3 and a step of 4
    // the first probe is 12 pixels out and the second 4. The sine is subtracted because y grows
    // downwards.
    const double ahead = double(s_settings.ahead) * step;
    if (!Motion_PlaceFree(self, target, all, float(self->i_x + c * ahead), float(self->i_y - s * ahead)))
        return false;
    const float nx = float(self->i_x + c * step), ny = float(self->i_y - s * step);
    if (!Motion_PlaceFree(self, target, all, nx, ny)) return false;
    self->SetDirection(heading);
    self->SetPosition(nx, ny);
    return true;
}

// True means the goal is within reach of this step; false covers both a successful move that has
// not arrived and no move at all.
bool Motion_PotentialStep(CInstance* self, int32_t target, bool all, float xgoal, float ygoal, float step) {
    if (self->i_x == xgoal && self->i_y == ygoal) return true;
    if (!Finite(xgoal, ygoal) || !(step >= 0)) return false;
    const double x = self->i_x, y = self->i_y;
    const double dist = std::sqrt((x - xgoal) * (x - xgoal) + (y - ygoal) * (y - ygoal));
    if (dist <= step) {
        if (!Motion_PlaceFree(self, target, all, xgoal, ygoal)) return true;
        self->SetDirection(Motion_Direction(x, y, xgoal, ygoal));
        self->SetPosition(xgoal, ygoal);
        return true;
    }
    const double h = Motion_Direction(x, y, xgoal, ygoal);
    // Headings fan out from the direct one. With a rotation step of 10 the order is h, h - 10, h +
    // 10, h - 20 and so on up to 170 either way, and the first that works ends the call.
    for (double s = 0; s < 180; s += s_settings.rotationStep) {
        if (Motion_PotentialTry(self, target, all, h - s, step)) return false;
        // At s = 0 both headings are the same one.
        if (s != 0 && Motion_PotentialTry(self, target, all, h + s, step)) return false;
    }
    // Nothing was possible, so self turns in place. This brings headings that maxRotation ruled
    // out within range of a later call.
    if (s_settings.onSpot) self->SetDirection(double(self->i_direction) + s_settings.maxRotation);
    return false;
}

bool Motion_PotentialPath(CInstance* self, CPath* path, int32_t target, bool all, float xgoal, float ygoal,
                          float step, float factor) {
    if (!(step > 0) || !path || !(factor >= 1)) return false;
    const double dx = double(self->i_x) - xgoal, dy = double(self->i_y) - ygoal;
    // The route may be at most factor times the straight distance: 100 pixels with a factor of 4
    // gives up once the path is longer than 400.
    const double limit = std::sqrt(dx * dx + dy * dy) * factor;
    SavedPlace saved(self);
    StartRecording(path);
    path->AddPoint(self->i_x, self->i_y, 100);
    int32_t stalled = 0;
    float last = 0;
    for (int32_t n = 0; n < kMotionPathStepLimit; ++n) {
        if (Motion_PotentialStep(self, target, all, xgoal, ygoal, step)) {
            path->AddPoint(xgoal, ygoal, 100);
            return true;
        }
        path->AddPoint(self->i_x, self->i_y, 100);
        const float length = path->GetLength();
        if (length > limit) return false;
        if (length != last) {
            stalled = 0;
            // Steps that leave the length unchanged are tolerated because self may be turning on
            // the spot. After 100 in a row the next one ends the search; any change in length
            // restarts the count.
            last = length;
        } else if (stalled <= 99) {
            ++stalled;
        } else {
            return false;
        }
    }
    return false;
}
