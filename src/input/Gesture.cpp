// The touch gesture recogniser: tracks, gestures, the event queue, target
// collection and dispatch, and the settings builtins.
#include "input/Gesture.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/ValueText.h"
#include "graphics/Graphics_Window.h"
#include "input/Gamepad.h"
#include "input/IO_Main.h"
#include "instance/Instance.h"
#include "sprite/Instance_Collision.h"
#include "instance/Instance_Services.h"
#include "linux/Window_X11.h"
#include "game/Event.h"
#include "game/Object_Class.h"
#include "game/Run_Event.h"
#include "game/Run_Main.h"
#include "game/Runner_Form.h"
#include "vm/Variable_BuiltIn.h"

// Written by the settings builtins and read afresh on each pass, so a change also affects gestures
// in progress. Times are in microseconds, distances in inches, the flick speed in inches per
// second and angles in degrees.
GestureSettings g_GestureSettings;

namespace {

constexpr float kDegToRad = 0.017453292f;
constexpr float kRadToDeg = 57.295776f;
constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
// Slots in each track's ring. One is kept out of use, so a track remembers at most 63 samples,
// which bounds how far back DetectRotate can look.
constexpr int kRing = 64;

// When set, replaces Run_Now as the time source. It has to count microseconds, because the flick
// speed divides by 1000000 to get seconds.
int64_t (*s_clock)() = nullptr;
// Values above 0 override the display's own DPI.
float s_dpiX = 0, s_dpiY = 0;
int s_handlers = -1;  // objects defining any gesture subtype; -1 until counted
// Neither id counter is reset by Gesture_Clear, so ids given out afterwards do not repeat earlier
// ones.
int s_nextTouchId = 0;
int s_nextGestureId = 0;

// Tries the override, then the display, then 96. The result is above 0 in each case, so callers
// may divide by it.
float DpiX() {
    const float d = s_dpiX > 0 ? s_dpiX : DisplayGetDpiX();
    return d > 0 ? d : 96.0f;
}
float DpiY() {
    const float d = s_dpiY > 0 ? s_dpiY : DisplayGetDpiY();
    return d > 0 ? d : 96.0f;
}
// Scales each axis by its own DPI before taking the length. At 96 DPI a step of 48 pixels along
// one axis is 0.5 inch. The drag code also passes pixels per second and gets inches per second.
float Inches(float dx, float dy) {
    const float x = dx / DpiX(), y = dy / DpiY();
    return std::sqrt(x * x + y * y);
}

// Holds a position in both pixels and inches. The inches are worked out when the sample is taken,
// so a later DPI change does not alter stored history.
struct TouchSample {
    int64_t time = 0;
    int32_t x = 0, y = 0;
    float ix = 0, iy = 0;
};

// One press of one device, from the pass that first sees it held until after its release. The
// start sample is a copy outside the ring, so it outlives the oldest slots being overwritten.
struct CTouchTrack {
    int device = 0;
    int id = 0;
    TouchSample start;
    TouchSample ring[kRing];
    int head = 0, tail = 0;
    bool released = false;

    // Runs once per pass while the device is held, even when it has not moved, so neighbouring
    // samples can have equal positions.
    void AddSample(int64_t now, int x, int y) {
        TouchSample& s = ring[head];
        s.time = now;
        s.x = x;
        s.y = y;
        s.ix = (float)x / DpiX();
        s.iy = (float)y / DpiY();
        head = (head + 1) % kRing;
        // Equal head and tail mean empty, so a full ring must drop its oldest sample. After 64
        // samples head returns to 0 and meets tail 0; tail moves to 1, and slots 1 to 63 stay
        // live.
        if (head == tail) tail = (head + 1) % kRing;
    }
    bool Empty() const { return head == tail; }
    // The slot written last. It means something only when the track is not empty, so callers test
    // Empty first.
    int Latest() const { return (head + kRing - 1) % kRing; }
    // With head 5 and tail 2, slots 2 to 4 are live. Once wrapped, with head 5 and tail 6,
    // everything but slot 5 is.
    bool Live(int i) const { return head >= tail ? (i >= tail && i < head) : (i >= tail || i < head); }
    // The next older slot, or -1 when i is already the oldest live one; this is what ends the walk
    // back through the history.
    int Before(int i) const {
        const int p = (i + kRing - 1) % kRing;
        return Live(p) ? p : -1;
    }
};

// Held through pointers, so a CTouchTrack keeps its address when the vector grows or shifts.
std::vector<std::unique_ptr<CTouchTrack>> s_tracks;

// Null once the track has been erased. Gestures keep ids rather than pointers for that reason.
CTouchTrack* FindTrack(int id) {
    for (auto& t : s_tracks)
        if (t->id == id) return t.get();
    return nullptr;
}

bool Held(int device) { return IO_MouseButtonDown(1, device); }

enum GestureKind { kUnknown, kTap, kDoubleTap, kDrag, kPinch, kRotate };

// Base of all gestures. State 0 is the first pass and -1 marks a finished gesture, which
// Gesture_Process removes after dispatch; other values belong to the derived type.
struct CGesture {
    int id = s_nextGestureId++;
    GestureKind kind = kUnknown;
    // Instance ids, not pointers, because an instance may be gone by the time its event is
    // dispatched.
    std::vector<int32_t> targets;
    int state = 0;
    // Append sets both times. The last process time is updated after Process returns, so inside
    // Process it still holds the time of the previous pass.
    int64_t startTime = 0, lastProcessTime = 0;

    virtual ~CGesture() = default;
    virtual void Process(int64_t now) = 0;
    virtual bool UsesDevice(int device) const = 0;
    // One-finger gestures claim no touch, so they do not stop PairFree from letting a pinch or
    // rotation begin on the same fingers.
    virtual bool UsesTouch(int) const { return false; }
    virtual int TouchCount() const { return 1; }
};

std::vector<std::unique_ptr<CGesture>> s_gestures;

// An event waiting for dispatch. The queue owns the map until ClearQueue destroys it, and the
// target list is a copy, so the gesture may collect new targets after queuing.
struct GestureEvent {
    int subtype;
    int32_t map;
    std::vector<int32_t> targets;
};
std::vector<GestureEvent> s_queue;

// Takes ownership of the gesture. When called from inside a Process, the loop in Gesture_Process
// reaches the new gesture in the same pass, because it rereads the size.
void Append(CGesture* g, int64_t now) {
    g->startTime = g->lastProcessTime = now;
    s_gestures.emplace_back(g);
}

void Queue(int subtype, int32_t map, const CGesture& g) { s_queue.push_back({subtype, map, g.targets}); }

// The 24 null texts cover the largest map made here, which has 23 keys. Without a map service the
// result is -1, which the other map helpers accept and ignore.
int32_t MakeMap(int count, const char* const* keys, const double* reals) {
    if (!g_InputMapServices.createMap) return -1;
    const char* texts[24] = {};
    return g_InputMapServices.createMap(count, keys, reals, texts);
}
void AddReal(int32_t map, const char* key, double v) {
    if (map >= 0 && g_InputMapServices.addReal) g_InputMapServices.addReal(map, key, v);
}

// Eligible instances of the objects that define (13, subtype).
template <typename Fn>
void ForEachDefining(int subtype, uint64_t stamp, Fn&& fn) {
    // Guards the table index, since Dispatch also asks for subtype + 64.
    if (subtype < 0 || subtype >= 256) return;
    const ObjectEventList& l = Object_EventLists[ev_gesture][subtype];
    for (int32_t i = 0; i < l.count; i++) {
        CObject* o = Object_Get(l.items[(size_t)i]);
        if (!o) continue;
        for (ObjectInstanceNode* node = o->m_instances.head; node;) {
            // The next node is read before fn runs, because an event may take the current instance
            // out of the list.
            ObjectInstanceNode* next = node->next;
            CInstance* inst = node->inst;
            // The stamp leaves out instances created after it was taken, such as those made by an
            // event of the same walk.
            if (inst && !inst->IsSkipped() && inst->createdStamp <= stamp) fn(inst);
            node = next;
        }
    }
}

// Finds the instances under a window point that define the subtype. Without merge the list is
// replaced; with merge, ids collected earlier are kept and not added twice, so one list can serve
// several subtypes.
void CollectTargets(int subtype, CGesture& g, bool merge, int wx, int wy) {
    if (!merge) g.targets.clear();
    // Only ids present before this call are searched for duplicates, which is why the boundary is
    // remembered before anything is pushed.
    const size_t before = g.targets.size();
    int rx = wx, ry = wy;
    GR_Window_MouseToRoom(wx, wy, &rx, &ry);
    // Takes the counter's present value and moves it on, so that instances created later carry a
    // greater stamp.
    const uint64_t stamp = g_EventStageCounter++;
    ForEachDefining(subtype, stamp, [&](CInstance* inst) {
        if (!Instance_CollisionPoint(inst, true, (float)rx, (float)ry)) return;
        if (merge && std::find(g.targets.begin(), g.targets.begin() + (long)before, inst->i_id) !=
                         g.targets.begin() + (long)before)
            return;
        g.targets.push_back(inst->i_id);
    });
}

// Positions are cut to whole pixels before conversion. A view of -1 means none was found, and the
// general mouse conversion is used instead. The outputs start as the input position in case the
// conversion leaves them alone.
void RoomPos(int view, float x, float y, double* rx, double* ry) {
    int ix = (int)x, iy = (int)y, ox = ix, oy = iy;
    if (view == -1) GR_Window_MouseToRoom(ix, iy, &ox, &oy);
    else GR_Window_WindowToRoom((uint32_t)view, ix, iy, &ox, &oy);
    *rx = ox;
    *ry = oy;
}
void GuiPos(float x, float y, double* gx, double* gy) {
    float a, b;
    IO_WindowToGUI(x, y, &a, &b);
    *gx = a;
    *gy = b;
}

struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

// ---- one finger ------------------------------------------------------------

struct CSingleFingerGesture : CGesture {
    int device = 0;
    // -1 until the touch is first seen inside a view.
    int view = -1;
    Point current, previous, startPos, move;

    bool UsesDevice(int d) const override { return d == device; }

    // Does nothing once the device is up, so current, previous and move keep the last held step.
    // The release code relies on this for its differences and its flick speed.
    void UpdateTouch(int64_t) {
        if (!Held(device)) return;
        previous = current;
        current = {IO_DeviceX(device), IO_DeviceY(device)};
        move = {current.x - previous.x, current.y - previous.y};
        // The first view found is kept, so a finger that crosses into another view is still
        // reported in the coordinates of the one it began in.
        if (view == -1) view = GR_Window_ViewAtPoint(current.x, current.y);
    }
    // Measures only the last step between two passes, not the whole way travelled; a slow finger
    // can go far without a large value here.
    float MoveInches() const { return Inches((float)move.x, (float)move.y); }
    float DistanceToStart() const { return Inches((float)(current.x - startPos.x), (float)(current.y - startPos.y)); }

    // Builds the map shared by all one-finger events. p is the reported point and pp the one the
    // differences are taken from, so passing the same point twice gives zero differences. Names
    // and values are matched by position, so both arrays must change together.
    int32_t MakeEventMap(Point p, Point pp, int64_t) const {
        static const char* const keys[20] = {
            "gesture", "touch", "posX", "posY", "rawposX", "rawposY", "guiposX", "guiposY", "diffX", "diffY",
            "rawdiffX", "rawdiffY", "guidiffX", "guidiffY", "rawstartposX", "rawstartposY", "guistartposX",
            "guistartposY", "viewstartposX", "viewstartposY"};
        double rx, ry, prx, pry, gx, gy, pgx, pgy, sgx, sgy, srx, sry;
        RoomPos(view, (float)p.x, (float)p.y, &rx, &ry);
        RoomPos(view, (float)pp.x, (float)pp.y, &prx, &pry);
        GuiPos((float)p.x, (float)p.y, &gx, &gy);
        GuiPos((float)pp.x, (float)pp.y, &pgx, &pgy);
        GuiPos((float)startPos.x, (float)startPos.y, &sgx, &sgy);
        RoomPos(view, (float)startPos.x, (float)startPos.y, &srx, &sry);
        const double v[20] = {(double)id, (double)device, rx, ry, (double)p.x, (double)p.y, gx, gy,
                              rx - prx, ry - pry, (double)(p.x - pp.x), (double)(p.y - pp.y), gx - pgx, gy - pgy,
                              (double)startPos.x, (double)startPos.y, sgx, sgy, srx, sry};
        return MakeMap(20, keys, v);
    }
};

// Current and previous start equal, so there is no movement yet. The start is given separately
// because a gesture that follows another may have begun elsewhere. The caller passes the result to
// Append, which owns it.
template <typename T>
T* NewSingle(int device, Point current, Point start) {
    T* g = new T;
    g->device = device;
    g->current = g->previous = current;
    g->startPos = start;
    return g;
}

// Queues subtype 2 at the start, 3 for each moving step, 4 on release and 5 after it when the
// release was fast enough to be a flick.
struct CGestureDrag : CSingleFingerGesture {
    CGestureDrag() { kind = kDrag; }
    void Process(int64_t now) override {
        UpdateTouch(now);
        if (state == 0) {
            // Targets are fixed at the press point and joined over all four subtypes, so an
            // instance that defines only the drag end is still found. Dispatch later checks each
            // target for the event in question.
            CollectTargets(2, *this, false, startPos.x, startPos.y);
            for (int s : {3, 4, 5}) CollectTargets(s, *this, true, startPos.x, startPos.y);
            // Uses the start point twice, so the start event reports no movement.
            Queue(2, MakeEventMap(startPos, startPos, now), *this);
            state = 1;
            return;
        }
        if (Held(device)) {
            if (!(current == previous)) Queue(3, MakeEventMap(current, previous, now), *this);
            return;
        }
        // The device is up, so these are the points of the last held step.
        const int32_t map = MakeEventMap(current, previous, now);
        Queue(4, map, *this);
        // Seconds since the previous pass. A last step of 10 pixels over 20000 microseconds gives
        // 0.02 s and 500 pixels per second, about 5.2 inches per second at 96 DPI.
        const double t = (double)(now - lastProcessTime) / 1000000.0;
        float vx = 0, vy = 0;
        // If the clock has not moved, the speed stays 0 instead of dividing by zero.
        if (t != 0) {
            vx = (float)(int64_t)((current.x - previous.x) / t);
            vy = (float)(int64_t)((current.y - previous.y) / t);
        }
        if (Inches(vx, vy) > g_GestureSettings.flickSpeed) {
            // The map is already queued, but the queue holds its id, so a value added now is still
            // there at dispatch.
            AddReal(map, "isflick", 1);
            // Adds instances under the release point for the flick. The queued drag end is
            // unaffected, having its own copy of the targets.
            CollectTargets(5, *this, true, current.x, current.y);
            // A second map is needed because ClearQueue destroys one map per event; a shared one
            // would be destroyed twice.
            Queue(5, MakeEventMap(current, previous, now), *this);
        } else {
            AddReal(map, "isflick", 0);
        }
        state = -1;
    }
};

// Created on the first release. With the tapCount setting off it waits to see whether a second
// press follows; with it on, it reports at once and goes on counting.
struct CGestureTap : CSingleFingerGesture {
    int tapCount = 0;
    CGestureTap() { kind = kTap; }
    void QueueTap(Point at, int count, int64_t now) {
        const int32_t map = MakeEventMap(at, previous, now);
        AddReal(map, "tapcount", count);
        CollectTargets(0, *this, false, at.x, at.y);
        Queue(0, map, *this);
    }
    // Both conditions must hold: the press is no older than the drag time and the last step no
    // longer than the drag distance. Breaking either one turns the press into a drag.
    bool StillOrQuick(int64_t now) const {
        return now - startTime <= g_GestureSettings.dragTime && !(MoveInches() > g_GestureSettings.dragDistance);
    }
    // Defined after CGestureDoubleTap, because it creates one.
    void Process(int64_t now) override;
};

// Begins on the second press and queues subtype 1 when that press is released in time.
struct CGestureDoubleTap : CGestureTap {
    CGestureDoubleTap() { kind = kDoubleTap; }
    void Process(int64_t now) override {
        UpdateTouch(now);
        if (Held(device)) {
            if (StillOrQuick(now)) return;
            // With tap counting on, the CGestureTap for the same device is still alive, has
            // reported the first tap and starts the drag itself in its state 2. With it off, both
            // are left to this gesture.
            if (!g_GestureSettings.tapCount) {
                Append(NewSingle<CGestureDrag>(device, startPos, startPos), now);
                // The first tap was held back while the second press was awaited. As no double tap
                // came of it, it is reported now as a single tap.
                QueueTap(startPos, 1, now);
            }
            state = -1;
            return;
        }
        const int32_t map = MakeEventMap(current, previous, now);
        CollectTargets(1, *this, false, current.x, current.y);
        Queue(1, map, *this);
        state = -1;
    }
};

void CGestureTap::Process(int64_t now) {
    UpdateTouch(now);
    const GestureSettings& s = g_GestureSettings;
    if (!s.tapCount) {
        // Time runs from the release that created this gesture, so a single tap is reported only
        // after the double tap time has passed, unless a press outside the distance ends the wait
        // earlier.
        if (now - startTime <= s.doubleTapTime) {
            if (!Held(device)) return;
            // A near second press hands over to the double tap without a tap event. A press
            // further off falls through, and the tap is reported.
            if (DistanceToStart() < s.doubleTapDistance) {
                Append(NewSingle<CGestureDoubleTap>(device, current, current), now);
                state = -1;
                return;
            }
        }
        QueueTap(current, 1, now);
        state = -1;
        return;
    }
    // State 0 reports the first tap, state 1 waits for another press and state 2 waits for its
    // release. Three quick taps give tap events counting 1, 2 and 3, and one double tap event on
    // the second release.
    switch (state) {
        case 0:
            tapCount = 1;
            QueueTap(current, 1, now);
            // Restarts the waiting time, so each tap allows a full double tap time for the next
            // press.
            startTime = now;
            state = 1;
            break;
        case 1:
            if (now - startTime <= s.doubleTapTime) {
                if (!Held(device)) return;
                // Measured from where the first touch went down, not from the latest tap, so a
                // series cannot wander away.
                if (DistanceToStart() < s.doubleTapDistance) {
                    startTime = now;
                    state = 2;
                    // Only the second press of a series starts a double tap gesture; later presses
                    // just raise the count.
                    if (tapCount == 1) Append(NewSingle<CGestureDoubleTap>(device, current, current), now);
                    return;
                }
            }
            // Too late or too far away. Removing this gesture frees the device, so a press that is
            // still held gets a new CGestureUnknown in the same pass.
            state = -1;
            break;
        case 2:
            if (Held(device)) {
                if (StillOrQuick(now)) return;
                // The press became a drag, so it is not counted as a tap.
                Append(NewSingle<CGestureDrag>(device, startPos, startPos), now);
                state = -1;
                return;
            }
            tapCount++;
            QueueTap(current, tapCount, now);
            startTime = now;
            state = 1;
            break;
        default:
            break;
    }
}

// The first gesture of a press. It turns into a drag when held too long or moved too fast, or into
// a tap on release.
struct CGestureUnknown : CSingleFingerGesture {
    CGestureUnknown() { kind = kUnknown; }
    void Process(int64_t now) override {
        UpdateTouch(now);
        if (Held(device)) {
            if (now - startTime <= g_GestureSettings.dragTime && !(MoveInches() > g_GestureSettings.dragDistance))
                return;
            // Starts at the original press point, so the drag's targets are those under the finger
            // when it went down.
            Append(NewSingle<CGestureDrag>(device, startPos, startPos), now);
        } else {
            Append(NewSingle<CGestureTap>(device, current, startPos), now);
        }
        state = -1;
    }
};

// ---- two fingers -----------------------------------------------------------

struct CTwoFingerGesture : CGesture {
    // Touch ids, looked up on each use, because a track is erased once its release has been
    // handled.
    int touch1 = 0, touch2 = 0;
    int view = -1;
    bool UsesDevice(int d) const override {
        const CTouchTrack* a = FindTrack(touch1);
        const CTouchTrack* b = FindTrack(touch2);
        return (a && a->device == d) || (b && b->device == d);
    }
    bool UsesTouch(int id) const override { return id == touch1 || id == touch2; }
    int TouchCount() const override { return 2; }

    // A snapshot of both touches for one pass. A missing or empty track leaves its position at 0,
    // so released has to be checked before movement is judged.
    struct Pair {
        CTouchTrack* a;
        CTouchTrack* b;
        float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        bool released = false;
    };
    Pair Tracks() const {
        Pair p{FindTrack(touch1), FindTrack(touch2)};
        p.released = !p.a || !p.b || p.a->released || p.b->released;
        if (p.a && !p.a->Empty()) {
            p.x1 = (float)p.a->ring[p.a->Latest()].x;
            p.y1 = (float)p.a->ring[p.a->Latest()].y;
        }
        if (p.b && !p.b->Empty()) {
            p.x2 = (float)p.b->ring[p.b->Latest()].x;
            p.y2 = (float)p.b->ring[p.b->Latest()].y;
        }
        return p;
    }
    // The 23 values shared by pinch and rotate maps; the last six are the
    // centre's and the two measures.
    int32_t MakeMap2(const char* const keys[23], const Pair& p, float cx, float cy, double m1, double m2) const {
        // The order must match the key arrays of both callers, which differ only in the names for
        // the centre and the two measures.
        double v[23];
        v[0] = id;
        v[1] = p.a ? p.a->device : -1;
        v[2] = p.b ? p.b->device : -1;
        RoomPos(view, p.x1, p.y1, &v[3], &v[4]);
        v[5] = p.x1;
        v[6] = p.y1;
        GuiPos(p.x1, p.y1, &v[7], &v[8]);
        RoomPos(view, p.x2, p.y2, &v[9], &v[10]);
        v[11] = p.x2;
        v[12] = p.y2;
        GuiPos(p.x2, p.y2, &v[13], &v[14]);
        RoomPos(view, cx, cy, &v[15], &v[16]);
        v[17] = cx;
        v[18] = cy;
        GuiPos(cx, cy, &v[19], &v[20]);
        v[21] = m1;
        v[22] = m2;
        return MakeMap(23, keys, v);
    }
};

// Compares the two newest samples, since a still finger also adds a sample on each pass. One
// sample alone counts as not moved.
bool MovedSinceBefore(const CTouchTrack* t) {
    if (!t || t->Empty()) return false;
    const int l = t->Latest(), b = t->Before(l);
    return b >= 0 && (t->ring[l].x != t->ring[b].x || t->ring[l].y != t->ring[b].y);
}

// Queues 6 at the start, 8 when the fingers part, 7 when they close and 9 on release. The midpoint
// is fixed at the start and reported unchanged in later events.
struct CGesturePinch : CTwoFingerGesture {
    float midX = 0, midY = 0;
    float startDistance = 0, previousDistance = 0;
    CGesturePinch() { kind = kPinch; }
    int32_t Map(const Pair& p, double rel, double abs) const {
        static const char* const keys[23] = {
            "gesture", "touch1", "touch2", "posX1", "posY1", "rawposX1", "rawposY1", "guiposX1",
            "guiposY1", "posX2", "posY2", "rawposX2", "rawposY2", "guiposX2", "guiposY2", "midpointX",
            "midpointY", "rawmidpointX", "rawmidpointY", "guimidpointX", "guimidpointY", "relativescale",
            "absolutescale"};
        return MakeMap2(keys, p, midX, midY, rel, abs);
    }
    void Process(int64_t) override {
        const Pair p = Tracks();
        const float q = Inches(p.x2 - p.x1, p.y2 - p.y1);
        if (state == 0) {
            midX = (p.x1 + p.x2) / 2;
            midY = (p.y1 + p.y2) / 2;
            CollectTargets(7, *this, false, (int)midX, (int)midY);
            for (int s : {8, 6, 9}) CollectTargets(s, *this, true, (int)midX, (int)midY);
            startDistance = previousDistance = q;
            // Must come before the first Map call, which converts positions through this view.
            view = GR_Window_ViewAtPoint((int)midX, (int)midY);
            Queue(6, Map(p, 1, 1), *this);
            state = 1;
            return;
        }
        if (p.released) {
            Queue(9, Map(p, 1, 1), *this);
            state = -1;
            return;
        }
        // Without movement the distance cannot have changed, so nothing is queued.
        if (!MovedSinceBefore(p.a) && !MovedSinceBefore(p.b)) return;
        if (!(previousDistance > 0)) return;
        // The relative scale is against the last processed distance, the absolute one against the
        // start. From 2 inches to 3 gives 1.5 and 1.5; from there to 2.4 gives 0.8 and 1.2, queued
        // as subtype 7.
        const float r = q / previousDistance;
        previousDistance = q;
        // Both fingers moved but kept their distance, as in a parallel slide.
        if (r == 1.0f) return;
        Queue(r > 1 ? 8 : 7, Map(p, r, startDistance > 0 ? q / startDistance : 1.0f), *this);
    }
};

// Angle of a vector in inches, 0..2pi; the difference of two brought into -pi..pi.
float AngleOf(float dx, float dy) {
    const float len = std::sqrt(dx * dx + dy * dy);
    // Measured from the positive y axis towards positive x: (1, 0) gives a quarter turn and (-1,
    // 0) three quarters. The clamp keeps rounding from pushing the argument outside acos's range.
    // The length must not be 0, which callers check first.
    float a = std::acos(std::clamp(dy / len, -1.0f, 1.0f));
    if (dx < 0) a = kTwoPi - a;
    return a;
}
// Takes the short way round zero: from 350 to 10 degrees the difference is -340, which becomes
// +20. One correction is enough because both angles lie within a single turn.
float Wrap(float d) {
    if (d > kPi) d -= kTwoPi;
    else if (d < -kPi) d += kTwoPi;
    return d;
}

// Queues 10 at the start, 11 for each turn and 12 on release. The accumulated angle is not
// wrapped, so it can grow beyond a full turn.
struct CGestureRotate : CTwoFingerGesture {
    float pivotX = 0, pivotY = 0;
    float previousAngle = 0, accumulated = 0;
    CGestureRotate() { kind = kRotate; }
    int32_t Map(const Pair& p, double rel, double abs) const {
        static const char* const keys[23] = {
            "gesture", "touch1", "touch2", "posX1", "posY1", "rawposX1", "rawposY1", "guiposX1",
            "guiposY1", "posX2", "posY2", "rawposX2", "rawposY2", "guiposX2", "guiposY2", "pivotX",
            "pivotY", "rawpivotX", "rawpivotY", "guipivotX", "guipivotY", "relativeangle", "absoluteangle"};
        return MakeMap2(keys, p, pivotX, pivotY, rel, abs);
    }
    void Process(int64_t) override {
        const Pair p = Tracks();
        // Worked out in inches, so that unequal horizontal and vertical DPI do not distort the
        // angle.
        const float vx = (p.x2 - p.x1) / DpiX(), vy = (p.y2 - p.y1) / DpiY();
        const float len = std::sqrt(vx * vx + vy * vy);
        if (state == 0) {
            pivotX = (p.x1 + p.x2) / 2;
            pivotY = (p.y1 + p.y2) / 2;
            CollectTargets(11, *this, false, (int)pivotX, (int)pivotY);
            for (int s : {10, 12}) CollectTargets(s, *this, true, (int)pivotX, (int)pivotY);
            if (len > 0) previousAngle = AngleOf(vx, vy);
            view = GR_Window_ViewAtPoint((int)pivotX, (int)pivotY);
            Queue(10, Map(p, 0, 0), *this);
            state = 1;
            return;
        }
        if (p.released) {
            Queue(12, Map(p, 0, accumulated * kRadToDeg), *this);
            state = -1;
            return;
        }
        // Two fingers on the same point have no direction, so the previous angle is kept until
        // they part.
        if (!(len > 0)) return;
        const float angle = AngleOf(vx, vy);
        if (angle == previousAngle) return;
        const float delta = Wrap(angle - previousAngle);
        accumulated += delta;
        previousAngle = angle;
        Queue(11, Map(p, delta * kRadToDeg, accumulated * kRadToDeg), *this);
    }
};

// Whether a pair may start a gesture of the kind: none of that kind on both
// touches, no two-finger gesture on exactly one of them.
bool PairFree(const CTouchTrack& a, const CTouchTrack& b, GestureKind kind) {
    for (auto& g : s_gestures) {
        // A pinch and a rotation may share the same two touches, but a third finger cannot pair
        // with one that is already in use.
        const bool ua = g->UsesTouch(a.id), ub = g->UsesTouch(b.id);
        if (g->kind == kind && ua && ub) return false;
        if (g->TouchCount() > 1 && ua != ub) return false;
    }
    return true;
}

// Movement since the press, in inches, from the separately kept start sample to the newest one. An
// empty track counts as not moved.
void SampleVector(const CTouchTrack& t, float* gx, float* gy) {
    *gx = *gy = 0;
    if (t.Empty()) return;
    const TouchSample& l = t.ring[t.Latest()];
    *gx = l.ix - t.start.ix;
    *gy = l.iy - t.start.iy;
}

// Every pair (A before B) of held tracks that may start a gesture of the kind.
template <typename Fn>
void ForEachFreePair(GestureKind kind, Fn&& fn) {
    for (size_t i = 0; i < s_tracks.size(); i++)
        for (size_t j = i + 1; j < s_tracks.size(); j++) {
            CTouchTrack& a = *s_tracks[i];
            CTouchTrack& b = *s_tracks[j];
            // PairFree is asked just before each fn call, so a gesture appended for one pair
            // already blocks later pairs that share a touch with it.
            if (!a.released && !b.released && PairFree(a, b, kind)) fn(a, b);
        }
}

void DetectPinch(int64_t now) {
    const GestureSettings& s = g_GestureSettings;
    ForEachFreePair(kPinch, [&](CTouchTrack& a, CTouchTrack& b) {
        float gax, gay, gbx, gby;
        SampleVector(a, &gax, &gay);
        SampleVector(b, &gbx, &gby);
        const float la = std::sqrt(gax * gax + gay * gay), lb = std::sqrt(gbx * gbx + gby * gby);
        // At least one finger must have travelled further than the pinch distance since its press.
        if (!(la > s.pinchDistance || lb > s.pinchDistance)) return;
        float dx = 0, dy = 0;
        if (!a.Empty() && !b.Empty()) {
            dx = b.ring[b.Latest()].ix - a.ring[a.Latest()].ix;
            dy = b.ring[b.Latest()].iy - a.ring[a.Latest()].iy;
        }
        // The unit vector from a to b. ia is then the cosine between a's movement and that
        // direction, and ib is negated so that for both fingers 1 means straight towards the other
        // and -1 straight away.
        const float ld = std::sqrt(dx * dx + dy * dy);
        const float ux = ld > 0 ? dx / ld : 0, uy = ld > 0 ? dy / ld : 0;
        const float ia = la > 0 ? (gax / la) * ux + (gay / la) * uy : 0;
        const float ib = lb > 0 ? -((gbx / lb) * ux + (gby / lb) * uy) : 0;
        // Comparing cosines avoids acos: a smaller angle has a larger cosine, so above cT is
        // within the towards angle and below -cA is within the away angle of the opposite
        // direction.
        const float cT = std::cos(s.pinchAngleTowards * kDegToRad), cA = std::cos(s.pinchAngleAway * kDegToRad);
        const float cO = std::cos(s.oppositeMotionAngle * kDegToRad);
        bool pinch = false;
        // When one finger has hardly moved, its direction is meaningless, so the other decides
        // alone. Otherwise the movements must also be opposed: with an opposite motion angle of 45
        // degrees, their dot product has to be below about -0.71.
        if (la < 0.001f || lb < 0.001f) {
            const float k = lb < 0.001f ? ia : ib;
            pinch = k > cT || k < -cA;
        } else if ((gax / la) * (gbx / lb) + (gay / la) * (gby / lb) < -cO) {
            pinch = ia > cT || ia < -cA || ib > cT || ib < -cA;
        }
        if (!pinch) return;
        auto* g = new CGesturePinch;
        g->touch1 = a.id;
        g->touch2 = b.id;
        Append(g, now);
    });
}

// Walks both histories backwards from the newest samples and adds up how far the line between the
// fingers turned. A rotation starts when the walk spans the rotate time and the total exceeds the
// rotate angle.
void DetectRotate(int64_t now) {
    const GestureSettings& s = g_GestureSettings;
    const int64_t since = now - s.rotateTime;
    ForEachFreePair(kRotate, [&](CTouchTrack& a, CTouchTrack& b) {
        int64_t f = now;
        float sum = 0;
        if (!a.Empty() && !b.Empty()) {
            int ia = a.Latest(), ib = b.Latest();
            bool first = true;
            float prev = 0;
            for (;;) {
                const TouchSample& sa = a.ring[ia];
                const TouchSample& sb = b.ring[ib];
                // Records how far back the walk has reached, which is tested after the loop.
                f = std::min(sa.time, sb.time);
                if (sa.time < since && sb.time < since) break;
                const float vx = sb.ix - sa.ix, vy = sb.iy - sa.iy;
                // Coinciding samples have no angle and are passed over, leaving prev from the last
                // usable pair.
                if (std::sqrt(vx * vx + vy * vy) > 0) {
                    const float ang = AngleOf(vx, vy);
                    if (first) {
                        first = false;
                    } else {
                        // Going back in time gives the turn the opposite sign, which does not
                        // matter because only its size is tested below.
                        const float next = sum + Wrap(ang - prev);
                        // A total that crosses zero means the fingers turned back, so the walk
                        // ends there.
                        const bool flipped = (next > 0 && sum < 0) || (next < 0 && sum > 0);
                        sum = next;
                        if (flipped) break;
                    }
                    prev = ang;
                }
                int na = ia, nb = ib;
                // Steps back on the track with the newer sample, or on both when the times are
                // equal, so the compared positions stay close in time.
                if (sa.time >= sb.time) na = a.Before(ia);
                if (sb.time >= sa.time) nb = b.Before(ib);
                // One history has run out. For touches younger than the rotate time, f is then
                // still later than since, and no rotation starts.
                if (na < 0 || nb < 0) break;
                ia = na;
                ib = nb;
            }
        }
        if (f <= since && std::fabs(sum) > s.rotateAngle * kDegToRad) {
            auto* g = new CGestureRotate;
            g->touch1 = a.id;
            g->touch2 = b.id;
            Append(g, now);
        }
    });
}

void UpdateTouches(int64_t now) {
    for (size_t i = 0; i < s_tracks.size();) {
        CTouchTrack& t = *s_tracks[i];
        // A release takes two passes: the first only sets the flag, so gestures can still find the
        // track and its last position, and the next one erases it here.
        if (t.released) {
            s_tracks.erase(s_tracks.begin() + (long)i);
            continue;
        }
        if (Held(t.device)) t.AddSample(now, IO_DeviceX(t.device), IO_DeviceY(t.device));
        else t.released = true;
        i++;
    }
    // Any held device without a track begins one, with a new touch id for each press.
    for (int d = 0; d < IO_DEVICE_COUNT; d++) {
        if (!Held(d)) continue;
        bool tracked = false;
        for (auto& t : s_tracks) tracked = tracked || t->device == d;
        if (tracked) continue;
        auto t = std::make_unique<CTouchTrack>();
        t->device = d;
        t->id = s_nextTouchId++;
        t->AddSample(now, IO_DeviceX(d), IO_DeviceY(d));
        t->start = t->ring[t->Latest()];
        s_tracks.push_back(std::move(t));
    }
}

// Destroys the maps of the previous pass. It runs at the start of a pass and from Gesture_Clear,
// so a map lasts beyond its own dispatch.
void ClearQueue() {
    for (GestureEvent& e : s_queue)
        if (e.map >= 0 && g_InputMapServices.destroyMap) g_InputMapServices.destroyMap(e.map);
    s_queue.clear();
}

void Dispatch() {
    for (size_t k = 0; k < s_queue.size(); k++) {
        const int subtype = s_queue[k].subtype;
        const uint64_t stamp = g_EventStageCounter++;
        g_EventDataMap = s_queue[k].map;
        // Copied, and the queue indexed anew each round, because an event that leads to
        // Gesture_Clear would empty the queue during these loops.
        const std::vector<int32_t> targets = s_queue[k].targets;
        for (int32_t id : targets) {
            if (id < 0) continue;
            // Looked up again for each event, since an earlier one may have removed the instance
            // or made it skipped.
            CInstance* inst = InstanceMap_Find(id);
            if (!inst || inst->IsSkipped() || inst->createdStamp > stamp) continue;
            CObject* o = Object_Get(inst->i_objectindex);
            // The list was merged over several subtypes, so a target need not define this one.
            if (o && o->HasEvent(ev_gesture, subtype)) Instance_PerformEvent(inst, inst, ev_gesture, subtype);
        }
        // The variant 64 higher goes to every eligible instance that defines it, wherever the
        // touch was.
        ForEachDefining(subtype + 64, stamp,
                        [&](CInstance* inst) { Instance_PerformEvent(inst, inst, ev_gesture, subtype + 64); });
        g_EventDataMap = -1;
    }
}

// Counts subtypes 0 to 12 and their variants 64 higher once, then keeps the answer. Handlers that
// appear later are not noticed until Gesture_Clear resets the count.
bool HasHandlers() {
    if (s_handlers < 0) {
        s_handlers = 0;
        for (int s = 0; s <= 12; s++)
            s_handlers += Object_EventLists[ev_gesture][s].count + Object_EventLists[ev_gesture][s + 64].count;
    }
    return s_handlers > 0;
}

}  // namespace

// One pass: sample touches, advance gestures, dispatch events, drop finished gestures, then start
// new ones. Tracks must be updated first because two-finger gestures read them.
void Gesture_Process() {
    if (!g_GameForm.version2 || !HasHandlers()) return;
    ClearQueue();
    const int64_t now = s_clock ? s_clock() : Run_Now();
    UpdateTouches(now);
    for (size_t i = 0; i < s_gestures.size(); i++) {
        // A raw pointer is taken because Process may append and so reallocate the vector; the
        // gesture itself does not move.
        CGesture* g = s_gestures[i].get();
        g->Process(now);
        g->lastProcessTime = now;
    }
    Dispatch();
    // Must precede the search for free devices, or a finished gesture would still claim its
    // device.
    s_gestures.erase(std::remove_if(s_gestures.begin(), s_gestures.end(), [](auto& g) { return g->state == -1; }),
                     s_gestures.end());
    for (int d = 0; d < IO_DEVICE_COUNT; d++) {
        if (!Held(d)) continue;
        bool used = false;
        for (auto& g : s_gestures) used = used || g->UsesDevice(d);
        if (used) continue;
        // Gestures made from here on, including those from the two detectors, are first processed
        // in the next pass.
        auto* g = new CGestureUnknown;
        g->device = d;
        g->current = g->previous = g->startPos = {IO_DeviceX(d), IO_DeviceY(d)};
        Append(g, now);
    }
    DetectPinch(now);
    DetectRotate(now);
}

// Forces a recount of handlers on the next pass. The settings, clock and DPI overrides are kept.
void Gesture_Clear() {
    s_gestures.clear();
    ClearQueue();
    s_tracks.clear();
    s_handlers = -1;
}

// Null goes back to Run_Now.
void Gesture_SetClock(int64_t (*now)()) { s_clock = now; }
void Gesture_SetDpi(float dpiX, float dpiY) {
    s_dpiX = dpiX;
    s_dpiY = dpiY;
}
int Gesture_ActiveCount() { return (int)s_gestures.size(); }
// Includes tracks that are released but not yet erased.
int Gesture_TrackCount() { return (int)s_tracks.size(); }

// ---- settings builtins -----------------------------------------------------

namespace {

// Scripts give seconds; 0.25 is stored as 250000, and fractions of a microsecond are cut off.
int64_t Micros(const RValue* args) { return Real_TruncateToInt64(Arg_GetReal(args, 0) * 1000000.0); }

// Makes a setter and getter pair for a time field, converting back to seconds on reading. The
// setter leaves its result value untouched.
#define KN_GESTURE_TIME(setter, getter, field)                                                     \
    void setter(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {                          \
        g_GestureSettings.field = Micros(args);                                                    \
    }                                                                                              \
    void getter(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {                             \
        RValue_InitReal(&r, (double)g_GestureSettings.field / 1000000.0);                         \
    }
// The same for float fields, stored without conversion or range check. Values pass through float,
// so 0.1 reads back slightly different from the double that was given.
#define KN_GESTURE_FLOAT(setter, getter, field)                                                    \
    void setter(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {                          \
        g_GestureSettings.field = Arg_GetFloat(args, 0);                                           \
    }                                                                                              \
    void getter(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {                             \
        RValue_InitReal(&r, (double)g_GestureSettings.field);                                      \
    }

KN_GESTURE_TIME(F_GestureDragTime, F_GestureGetDragTime, dragTime)
KN_GESTURE_FLOAT(F_GestureDragDistance, F_GestureGetDragDistance, dragDistance)
KN_GESTURE_FLOAT(F_GestureFlickSpeed, F_GestureGetFlickSpeed, flickSpeed)
KN_GESTURE_TIME(F_GestureDoubleTapTime, F_GestureGetDoubleTapTime, doubleTapTime)
KN_GESTURE_FLOAT(F_GestureDoubleTapDistance, F_GestureGetDoubleTapDistance, doubleTapDistance)
KN_GESTURE_FLOAT(F_GesturePinchDistance, F_GestureGetPinchDistance, pinchDistance)
KN_GESTURE_FLOAT(F_GesturePinchAngleTowards, F_GestureGetPinchAngleTowards, pinchAngleTowards)
KN_GESTURE_FLOAT(F_GesturePinchAngleAway, F_GestureGetPinchAngleAway, pinchAngleAway)
KN_GESTURE_TIME(F_GestureRotateTime, F_GestureGetRotateTime, rotateTime)
KN_GESTURE_FLOAT(F_GestureRotateAngle, F_GestureGetRotateAngle, rotateAngle)

void F_GestureTapCount(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    // Read on each pass of a tap, so a change takes effect even while one is waiting.
    g_GestureSettings.tapCount = Arg_GetBool(args, 0);
}
void F_GestureGetTapCount(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_InitReal(&r, g_GestureSettings.tapCount ? 1 : 0);
}

const BuiltinImpl kGestureImpls[] = {
    {"gesture_drag_time", F_GestureDragTime},
    {"gesture_drag_distance", F_GestureDragDistance},
    {"gesture_flick_speed", F_GestureFlickSpeed},
    {"gesture_double_tap_time", F_GestureDoubleTapTime},
    {"gesture_double_tap_distance", F_GestureDoubleTapDistance},
    {"gesture_pinch_distance", F_GesturePinchDistance},
    {"gesture_pinch_angle_towards", F_GesturePinchAngleTowards},
    {"gesture_pinch_angle_away", F_GesturePinchAngleAway},
    {"gesture_rotate_time", F_GestureRotateTime},
    {"gesture_rotate_angle", F_GestureRotateAngle},
    {"gesture_tap_count", F_GestureTapCount},
    {"gesture_get_drag_time", F_GestureGetDragTime},
    {"gesture_get_drag_distance", F_GestureGetDragDistance},
    {"gesture_get_flick_speed", F_GestureGetFlickSpeed},
    {"gesture_get_double_tap_time", F_GestureGetDoubleTapTime},
    {"gesture_get_double_tap_distance", F_GestureGetDoubleTapDistance},
    {"gesture_get_pinch_distance", F_GestureGetPinchDistance},
    {"gesture_get_pinch_angle_towards", F_GestureGetPinchAngleTowards},
    {"gesture_get_pinch_angle_away", F_GestureGetPinchAngleAway},
    {"gesture_get_rotate_time", F_GestureGetRotateTime},
    {"gesture_get_rotate_angle", F_GestureGetRotateAngle},
    {"gesture_get_tap_count", F_GestureGetTapCount},
};

}  // namespace

// Besides registering the builtins, this installs the hook through which the gesture pass is run,
// so leaving the call out disables recognition as well.
void Gesture_ProvideBuiltins() {
    Builtin_Provide(kGestureImpls);
    g_GestureProcessHook = Gesture_Process;
}
