// Stepwise motion planning: the linear planner walks straight at its goal
// and stops at an obstacle; the potential planner turns around obstacles,
// trying headings further and further from the direct one. The path forms
// record a whole route into a path by stepping repeatedly, then put the
// instance back where it was.
#pragma once
#include <cstdint>

class CInstance;
class CPath;

// Target -3 (all) with `all`: any instance blocks; without: only solid ones.
// Any other target: an instance of it blocks.
bool Motion_PlaceFree(CInstance* self, int32_t target, bool all, float x, float y);
double Motion_Direction(double x1, double y1, double x2, double y2);
double Motion_AngleDifference(double direction, double heading);
bool Motion_LinearStep(CInstance* self, int32_t target, bool all, float xgoal, float ygoal, float step);
bool Motion_LinearPath(CInstance* self, CPath* path, int32_t target, bool all, float xgoal, float ygoal,
                       float step);
bool Motion_PotentialTry(CInstance* self, int32_t target, bool all, double heading, float step);
bool Motion_PotentialStep(CInstance* self, int32_t target, bool all, float xgoal, float ygoal, float step);
bool Motion_PotentialPath(CInstance* self, CPath* path, int32_t target, bool all, float xgoal, float ygoal,
                          float step, float factor);
void Motion_PotentialSettings(bool onSpot, double maxRotation, double rotationStep, double ahead);

struct PotentialSettings {
    float maxRotation = 30, rotationStep = 10, ahead = 3;
    bool onSpot = true;
};
const PotentialSettings& Motion_GetPotentialSettings();

// The most steps a path form takes before it gives up: a search that keeps
// moving without arriving (a huge factor, a tiny step) ends instead of
// holding the game.
constexpr int32_t kMotionPathStepLimit = 1000000;
