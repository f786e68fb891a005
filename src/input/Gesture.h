// The touch gesture recogniser: per-touch histories of the pointer devices
// 0..9, one-finger gestures (tap, double tap, drag, flick) and two-finger
// gestures (pinch, rotate), each step raised as a Gesture event (type 13)
// with an event_data map, to the instances under the gesture and, as the
// global variant (subtype + 64), to every instance that defines it. Runs
// at the start of the step's mouse stage. Main thread only.
#pragma once
#include <cstdint>

struct GestureSettings {
    int64_t dragTime = 160000;  // microseconds
    float dragDistance = 0.1f;  // inches
    float flickSpeed = 2.0f;    // inches per second
    int64_t doubleTapTime = 100000;
    float doubleTapDistance = 0.1f;
    float pinchDistance = 0.1f;
    float pinchAngleTowards = 45.0f;  // degrees
    float pinchAngleAway = 45.0f;
    float oppositeMotionAngle = 45.0f;
    int64_t rotateTime = 160000;
    float rotateAngle = 5.0f;
    bool tapCount = true;
};
extern GestureSettings g_GestureSettings;

void Gesture_Process();
// Deletes every gesture, track and queued event (with its map).
void Gesture_Clear();
// Overrides for tests: the clock (null: the run loop's) and the dots per
// inch (0: the display's).
void Gesture_SetClock(int64_t (*now)());
void Gesture_SetDpi(float dpiX, float dpiY);
// How many gestures and tracks are alive (diagnostics and tests).
int Gesture_ActiveCount();
int Gesture_TrackCount();

void Gesture_ProvideBuiltins();
