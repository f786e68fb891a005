// A written game reads recorded pads through the gamepad builtins each
// frame, and gesture events reach its instances with their event_data maps.
#include <cmath>
#include <cstdio>

#include "../common/EvdevFake.h"
#include "RunLoopHarness.h"
#include "core/ValueText.h"
#include "data/DS_Manager.h"
#include "data/DS_Map.h"
#include "input/Gamepad.h"
#include "linux/Window_X11.h"
#include "input/Gesture.h"
#include "vm/Variable_BuiltIn.h"
#include "run/Run_Loop.h"

namespace {

// test_logf(x): logs a real with two decimals, or a string as it is.
void B_LogF(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    // The result is set first, so both ways out leave a valid value for the caller to pop.
    RValue_InitUndefined(&r);
    if (args[0].Kind() == VALUE_STRING) {
        runh::Log().push_back(Arg_GetString(args, 0));
        return;
    }
    char buf[64];
    // Adding 0.0 turns a negative zero into a plain one. A small negative number such as -0.001
    // still prints as -0.00, which the next line replaces, so tests need not care about the sign
    // of zero.
    std::snprintf(buf, sizeof buf, "%.2f", Arg_GetReal(args, 0) + 0.0);
    runh::Log().push_back(std::string(buf) == "-0.00" ? "0.00" : buf);
}

// test_data("key"): logs the key's value in the current event_data map.
void B_Data(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    const std::string key = Arg_GetString(args, 0);
    double v = 0;
    bool found = false;
    // Outside a gesture event there may be no such map; the key is then logged as none, just like
    // a key missing from the map.
    if (auto* m = static_cast<CDS_Map*>(DS_Table(kDSMap).At(g_EventDataMap))) {
        RValue k;
        RValue_InitString(&k, key.c_str());
        if (CDS_Map::Node* n = m->Find(&k)) {
            found = true;
            v = RValue_ToReal(&n->value);
        }
        // The key value was made here for the search, so it is released here whether or not it was
        // found.
        RValue_Free(&k);
    }
    char buf[96];
    // Values are rounded to whole numbers: a scale of 1.2 is logged as 1. Tests that need finer
    // differences cannot use this function.
    std::snprintf(buf, sizeof buf, "%s=%s", key.c_str(), found ? std::to_string((long long)std::lround(v)).c_str() : "none");
    runh::Log().push_back(buf);
}

// SetUp runs for every test, but the builtins last for the whole process, so they are registered
// only the first time.
void RegisterOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    Builtin_Register("test_logf", B_LogF, 1, 0);
    Builtin_Register("test_data", B_Data, 1, 0);
    Gamepad_RegisterBuiltins();
}

// Builtins take their arguments as variant values, hence the conversion after the push.
std::string PushInt(int v) { return "    push.i " + std::to_string(v) + "\n    conv.i.v\n"; }
// std::to_string writes six decimals, so 0.2 becomes 0.200000 and anything finer is lost.
std::string PushReal(double v) { return "    push.d " + std::to_string(v) + "\n    conv.d.v\n"; }
std::string Call(const std::string& fn, int n) { return "    call.i " + fn + " " + std::to_string(n) + "\n"; }
// test_logf(fn(a, b)).
std::string Show(const std::string& fn, std::vector<int> args) {
    std::string s;
    // Arguments are pushed last first, so that the first one ends on top of the stack. For {1, 0}
    // the code pushes 0 and then 1.
    for (auto it = args.rbegin(); it != args.rend(); ++it) s += PushInt(*it);
    // The result of fn stays on the stack and becomes the argument of test_logf; popz then removes
    // what test_logf returns, which keeps the stack level.
    return s + Call(fn, (int)args.size()) + Call("test_logf", 1) + "    popz.v\n";
}
std::string Unit(const std::string& name, const std::string& body) { return ".code " + name + "\n" + body + ".end\n"; }
std::string Fixture(const char* name) {
    return evfake::ReadFile(std::string(KN_SOURCE_DIR) + "/tests/input/fixtures/" + name);
}

// Runs written games against recorded pads. The gesture tests below build on it for its builtins
// and its cleanup.
class GamepadGameTest : public RunLoopTest {
protected:
    void SetUp() override {
        RunLoopTest::SetUp();
        RegisterOnce();
    }
    void TearDown() override {
        // The pads are shut down while the fake devices are still installed. The gesture clock,
        // resolution and settings are globals, so they are put back to their defaults for the next
        // test before the base class cleans up.
        Gamepad_Shutdown();
        evfake::Uninstall();
        Gesture_Clear();
        Gesture_SetClock(nullptr);
        Gesture_SetDpi(0, 0);
        g_GestureSettings = GestureSettings{};
        RunLoopTest::TearDown();
    }
};

TEST_F(GamepadGameTest, ButtonsAxesAndHatsOfMappedAndRawPadsEachFrame) {
    // The dead zone 0.2 is the second argument and so is pushed first; pad 0 is the first
    // argument.
    const std::string create = PushReal(0.2) + PushInt(0) + Call("gamepad_set_axis_deadzone", 2) + "    popz.v\n" +
                               Show("gamepad_get_guid", {99}) + Show("gamepad_get_mapping", {1}) +
                               Show("gamepad_get_device_count", {});
    // Six values are logged per step: button, axis and hat of mapped pad 0, then the same of raw
    // pad 1. The expected lines below list them in this order.
    const std::string step = Show("gamepad_button_check", {0, 32769}) + Show("gamepad_axis_value", {0, 32785}) +
                             Show("gamepad_hat_value", {0, 0}) + Show("gamepad_button_check", {1, 2}) +
                             Show("gamepad_axis_value", {1, 0}) + Show("gamepad_hat_value", {1, 0});
    const std::string manifest = R"(
game Pads
source game.asm
rooms 0
object obj_pad
  event 0 0 pad_create
  event 3 0 pad_step
end
room r0
  instance obj_pad 0 0
end
)";
    // The fake devices must be in place before Gamepad_StartUp looks for pads.
    evfake::Install({{0, Fixture("xpad.evemu")}, {1, Fixture("rawpad.evemu")}});
    Gamepad_StartUp();
    Start(manifest, Unit("pad_create", create) + Unit("pad_step", step));
    // The create event has already run inside Start. Index 99 is beyond the 32 slots, and pad 1
    // has no mapping, which is why its buttons and axes are asked for by raw number.
    EXPECT_EQ(Joined(), "device index out of range\nno mapping\n32.00\n");
    std::vector<std::string> frames;
    for (int f = 0; f < 5; f++) {
        runh::Log().clear();
        // The next recorded input is released before the game frame runs, so that this frame
        // already reads it. Clearing the log first keeps each line to one frame.
        evfake::ReleaseFrame();
        Frames(1);
        std::string line;
        for (const std::string& l : runh::Log()) line += (line.empty() ? "" : " ") + l;
        frames.push_back(line);
    }
    EXPECT_EQ(frames[0], "1.00 0.00 0.00 0.00 0.50 0.00");
    EXPECT_EQ(frames[1], "1.00 1.00 9.00 1.00 0.50 0.00");
    EXPECT_EQ(frames[2], "0.00 0.00 0.00 1.00 0.50 0.00");
    EXPECT_EQ(frames[3], "0.00 0.00 0.00 1.00 0.50 6.00");
    EXPECT_EQ(frames[4], "0.00 0.50 0.00 0.00 1.00 6.00");
}

// ---- gestures --------------------------------------------------------------

int64_t& GestureClock() {
    // The time in microseconds that gestures see. It moves only when a test moves it, so the
    // results do not depend on the speed of the machine.
    static int64_t t = 0;
    return t;
}
int64_t GestureNow() { return GestureClock(); }

// Drives gestures by hand: each touch moves the clock on, sets a device's state and runs one
// frame.
class GestureGameTest : public GamepadGameTest {
protected:
    void StartGestures(const std::string& events, const std::string& units) {
        const std::string manifest = "game Gestures\nsource game.asm\nrooms 0\nobject obj_g\n" + events +
                                     "end\nroom r0\n  instance obj_g 0 0\nend\n";
        // Clock and resolution are set before the game starts. At 100 dpi, 100 pixels are one
        // inch, which makes the speeds in the tests easy to work out.
        Gesture_SetClock(GestureNow);
        Gesture_SetDpi(100, 100);
        GestureClock() = 1000000;
        Start(manifest, units);
    }
    // One frame 1/60 s later with device d held or not at (x, y).
    void Touch(int d, bool held, int x, int y, int64_t step = 16667) {
        // Time moves before the frame runs, so the frame sees the new position together with the
        // new time.
        GestureClock() += step;
        // Device 0 is the mouse and takes its state from the host when the frame polls it, so the
        // host values are set. The other devices are written straight into the input state.
        if (d == 0) {
            g_HostMouseX = x;  // what the host reports at the next poll
            g_HostMouseY = y;
            if (held) IO_HostButtonDown(1);
            else IO_HostButtonUp(1);
        } else {
            g_InputState.buttonDown[d][0] = held;
            g_InputState.deviceX[d] = x;
            g_InputState.deviceY[d] = y;
        }
        Frames(1);
    }
    void Hold(int d, int x, int y, int64_t step = 16667) { Touch(d, true, x, y, step); }
    void Lift(int d, int x, int y, int64_t step = 16667) { Touch(d, false, x, y, step); }
};

// Logs the event's name and the keys given.
std::string Logging(const std::string& unit, const std::string& name, std::vector<std::string> keys) {
    // The name is logged first and then one key=value line for each key, in the order given, so a
    // log shows both the order of the events and their data.
    std::string body = "    push.s \"" + name + "\"\n    conv.s.v\n" + Call("test_logf", 1) + "    popz.v\n";
    for (const std::string& k : keys)
        body += "    push.s \"" + k + "\"\n    conv.s.v\n" + Call("test_data", 1) + "    popz.v\n";
    return Unit(unit, body);
}

const char* kTapEvents = "  event 13 64 g_tap\n  event 13 65 g_double\n";

TEST_F(GestureGameTest, TapCountsAndDoubleTap) {
    StartGestures(kTapEvents, Logging("g_tap", "tap", {"tapcount", "rawposX"}) + Logging("g_double", "double", {}));
    Hold(0, 10, 10);
    Lift(0, 10, 10);
    // The tap comes in the frame of the lift, without waiting to see whether a second one follows.
    EXPECT_EQ(Joined(), "tap\ntapcount=1\nrawposX=10\n");
    runh::Log().clear();
    Hold(0, 11, 10);
    Lift(0, 11, 10);
    // The second tap, one pixel away, raises the count to 2 and sends both events, the tap before
    // the double tap.
    EXPECT_EQ(Joined(), "tap\ntapcount=2\nrawposX=11\ndouble\n");
}

TEST_F(GestureGameTest, PlainModeDelaysTheTapAndReplacesItWithADoubleTap) {
    StartGestures(kTapEvents, Logging("g_tap", "tap", {"tapcount"}) + Logging("g_double", "double", {}));
    // Without tap counting, a tap is held back until it is certain that no second one follows.
    g_GestureSettings.tapCount = false;
    Hold(0, 10, 10);
    Lift(0, 10, 10);
    EXPECT_EQ(Joined(), "");
    // 0.05 s after the lift the tap is still waiting; the next call brings it to 0.11 s.
    Lift(0, 10, 10, 50000);
    EXPECT_EQ(Joined(), "");
    Lift(0, 10, 10, 60000);  // the double tap time is over
    EXPECT_EQ(Joined(), "tap\ntapcount=1\n");
    runh::Log().clear();
    Hold(0, 30, 30);
    Lift(0, 30, 30);
    Hold(0, 30, 30);
    Lift(0, 30, 30);
    // The second tap came in time, so the waiting first one is dropped and no tap is sent at all.
    EXPECT_EQ(Joined(), "double\n");
}

TEST_F(GestureGameTest, DragStartDraggingEndAndFlick) {
    StartGestures("  event 13 66 g_start\n  event 13 67 g_drag\n  event 13 68 g_end\n  event 13 69 g_flick\n",
                  Logging("g_start", "start", {"rawdiffX"}) + Logging("g_drag", "dragging", {"rawdiffX"}) +
                      Logging("g_end", "end", {"isflick"}) + Logging("g_flick", "flick", {}));
    Hold(0, 10, 10);
    // Time alone starts the drag. The finger has not moved, so the difference is 0 and no dragging
    // event follows yet.
    Hold(0, 10, 10, 200000);  // held still past the drag time
    EXPECT_EQ(Joined(), "start\nrawdiffX=0\n");
    runh::Log().clear();
    Hold(0, 15, 10);
    Lift(0, 15, 10);  // 5 px in 1/60 s: 3 inches per second at 100 dpi
    EXPECT_EQ(Joined(), "dragging\nrawdiffX=5\nend\nisflick=1\nflick\n");
    runh::Log().clear();
    // A new press after the lift begins a new drag, which owes nothing to the speed of the one
    // before.
    Hold(0, 40, 40);
    Hold(0, 40, 40, 200000);
    Hold(0, 41, 40, 100000);  // 1 px in 0.1 s: 0.1 inch/s
    Lift(0, 41, 40);
    // The drag ended too slowly: isflick is 0 and no flick event follows the end.
    EXPECT_EQ(Joined(), "start\nrawdiffX=0\ndragging\nrawdiffX=1\nend\nisflick=0\n");
}

TEST_F(GestureGameTest, PinchOutAndInAndRotationAcrossTheWrap) {
    StartGestures("  event 13 70 g_pstart\n  event 13 71 g_pin\n  event 13 72 g_pout\n  event 13 73 g_pend\n"
                  "  event 13 75 g_rot\n",
                  Logging("g_pstart", "pinch start", {"relativescale"}) + Logging("g_pin", "pinch in", {}) +
                      Logging("g_pout", "pinch out", {}) + Logging("g_pend", "pinch end", {"absolutescale"}) +
                      Logging("g_rot", "rotating", {"relativeangle"}));
    // Device 1 held still, device 2 moves away from it along x.
    Touch(1, true, 100, 100);
    Touch(2, true, 200, 100);
    // The distance between the two touches grows from 100 to 140 pixels.
    for (int x = 210; x <= 240; x += 10) Touch(2, true, x, 100);
    const std::string s = Joined();
    // Only the presence of the events is checked, since the frame in which the pinch is recognised
    // is left open.
    EXPECT_NE(s.find("pinch start\nrelativescale=1\n"), std::string::npos) << s;
    EXPECT_NE(s.find("pinch out\n"), std::string::npos) << s;
    runh::Log().clear();
    // The distance falls from 140 to 120, so the direction turns even though the touches are still
    // further apart than at first.
    Touch(2, true, 220, 100);
    EXPECT_EQ(Joined(), "pinch in\n");
    runh::Log().clear();
    Touch(2, false, 220, 100);
    Touch(1, false, 100, 100);
    // Lifting one touch ends the pinch. The final distance of 120 against the first 100 gives
    // about 1.2, which is logged as 1.
    EXPECT_NE(Joined().find("pinch end\nabsolutescale=1\n"), std::string::npos) << Joined();

    // Rotation: touch 2 circles touch 1 through straight down from it,
    // where the angle wraps from 2 pi to 0; each step is a small turn.
    runh::Log().clear();
    // Tracks of the pinch are dropped, so that the rotation starts from fresh touches.
    Gesture_Clear();
    Touch(1, true, 300, 300);
    const double r = 100, pi = 3.14159265358979;
    std::vector<double> degrees;
    for (int a = -60; a <= 60; a += 6) degrees.push_back(a);
    for (double deg : degrees) {
        const double t = deg * pi / 180;
        // With sine for x and cosine for y, angle 0 lies straight down, at (300, 400), because y
        // grows downwards. Rounding to whole pixels shifts the angle slightly at radius 100, which
        // is why 5 to 7 degrees are accepted below instead of exactly 6.
        Touch(2, true, 300 + (int)std::lround(r * std::sin(t)), 300 + (int)std::lround(r * std::cos(t)), 20000);
    }
    const std::string rot = Joined();
    ASSERT_NE(rot.find("rotating\nrelativeangle="), std::string::npos) << rot;
    // Every step turns by about 6 degrees the same way: no jump near 360.
    size_t at = 0;
    int seen = 0;
    while ((at = rot.find("relativeangle=", at)) != std::string::npos) {
        // The searched text is 14 characters long, so the number starts right behind it, and
        // std::stoi stops at the line end.
        const int v = std::stoi(rot.substr(at + 14));
        EXPECT_GE(std::abs(v), 5) << rot;
        EXPECT_LE(std::abs(v), 7) << rot;
        EXPECT_GT(v, 0) << rot;
        at++;
        seen++;
    }
    // This keeps the loop from passing with hardly any rotation events checked. The exact number
    // depends on when the rotation is recognised.
    EXPECT_GE(seen, 3);
}

TEST_F(GestureGameTest, NothingTrackedWithoutGestureEventsOrInVersionOneGames) {
    // The only object has a step event and no gesture event, so touches need not be followed.
    StartGestures("  event 3 0 g_none\n", Unit("g_none", ""));
    Hold(0, 10, 10);
    EXPECT_EQ(Gesture_TrackCount(), 0);
    EXPECT_EQ(Gesture_ActiveCount(), 0);
    Lift(0, 10, 10);
    // The first game is ended and its gesture state cleared before a second one starts in the same
    // test and sets the clock back.
    RunLoop_EndGame();
    Gesture_Clear();
    StartGestures(kTapEvents, Logging("g_tap", "tap", {}) + Logging("g_double", "double", {}));
    // Loading sets this flag, so it can be changed only after the start. The game has tap events,
    // which leaves the flag as the only reason that nothing is tracked.
    g_GameForm.version2 = false;
    Hold(0, 10, 10);
    Lift(0, 10, 10);
    EXPECT_EQ(Gesture_TrackCount(), 0);
    EXPECT_EQ(Joined(), "");
    // The flag is global and is put back after the checks.
    g_GameForm.version2 = true;
}

}  // namespace
