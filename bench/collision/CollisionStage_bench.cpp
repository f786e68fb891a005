// The collision stage at 5,000 moving instances of two objects with
// Collision events for each other (a few neighbours each): motion, box
// refresh, the index pass and dispatch, against a brute-force pass over every
// pair with the same event results; the index against Boost.Geometry's
// R-tree; rectangle queries and place tests by index and by scan.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#define BOOST_ALLOW_DEPRECATED_HEADERS
#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include "../common/BenchGame.h"
#include "../common/BenchVm.h"
#include "core/Console.h"
#include "core/GCObjects.h"
#include "graphics/Graphics_Bitmap32.h"
#include "input/IO_Main.h"
#include "sprite/Collision_Query.h"
#include "sprite/Collision_Tree.h"
#include "instance/Instance.h"
#include "sprite/Instance_Collision.h"
#include "room/Room_Class.h"
#include "room/Room_Main.h"
#include "game/Event.h"
#include "game/Kestrelon.h"
#include "game/Object_Class.h"
#include "game/Run_Main.h"
#include "game/Runner_Form.h"
#include "run/TimeSource.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"
#include "run/Runner_Load.h"
#include "run/Run_Loop.h"

namespace {


constexpr int kSide = 8;       // sprite side
// Motion wraps at this side, so it fits only a game started with kRoom as its side; Queries picks
// its own side and leaves Motion out.
constexpr float kRoom = 700;   // room side: about three neighbours each at 5,000

uint32_t s_seed = 1;
// A linear congruential generator whose unsigned arithmetic wraps at 32 bits. The low eight bits
// are dropped because they repeat with short periods. The sequence depends on s_seed alone, so
// resetting the seed replays the same layout.
uint32_t Next() {
    s_seed = s_seed * 1664525u + 1013904223u;
    return s_seed >> 8;
}
// Uses 16 bits of the draw, so the range is cut into 65536 equal steps from lo up to just below
// hi. For (-2, 2) a draw of 0x8000 gives -2 + 4 * 0.5 = 0.
float Uniform(float lo, float hi) { return lo + (hi - lo) * (float)(Next() & 0xFFFF) / 65536.0f; }

std::vector<uint8_t> s_image;


// A room of count instances, half of obj_a and half of obj_b, each with a
// Collision event for the other; or of one object obj_a without events.
bool StartGame(int count, bool events, float side) {
    Bench_InitRunLoopOnce();
    // Each benchmark starts its own game in the same process, so a room left by the one before is
    // ended before anything new is loaded.
    if (g_CurrentRoom) RunLoop_EndGame();
    Run_FreePersistentInstances();
    Form_Free();
    // Reseeding here gives equal arguments equal positions and speeds, so the index and
    // brute-force stages work on the same scene.
    s_seed = 12345;
    std::string manifest = "game Bench\nrooms 0\nsource\nobject obj_a\n  sprite 0\n";
    // Event type 4 is Collision and the second number is the other object's index: obj_a (0) names
    // 1, obj_b (1) names 0. Two instances of one object therefore have no event for each other.
    if (events) manifest += "  event 4 1 hit\n";
    manifest += "end\nobject obj_b\n  sprite 0\n";
    if (events) manifest += "  event 4 0 hit\n";
    manifest += "end\nroom r0\n  size " + std::to_string((int)side) + " " + std::to_string((int)side) + "\n";
    // With events, odd i become obj_b, so 5,000 instances split into 2,500 of each; without events
    // they are all obj_a. Positions are cut to whole pixels.
    for (int i = 0; i < count; i++)
        manifest += std::string("  instance ") + (events && (i & 1) ? "obj_b " : "obj_a ") +
                    std::to_string((int)Uniform(0, side)) + " " + std::to_string((int)Uniform(0, side)) + "\n";
    manifest += "end\n";
    // Near-empty events: the stage's own cost, not the game's code, is measured.
    const std::string src = ".code hit\n    push.i.e 1\n    popz.i\n.end\n";
    if (!Bench_WriteAndLoadGame(manifest, src, &s_image)) return false;
    // The manifest's objects name sprite 0, so the table is emptied before the one sprite they
    // share is added.
    Sprite_FreeAll();
    const int sprite = Sprite_AddEmpty();
    CBitmap32* b = new CBitmap32(kSide, kSide, 0xFFFFFF);
    // Pixels are four bytes with alpha last; setting it to 255 makes all 64 pixels opaque.
    for (int i = 0; i < kSide * kSide; ++i) b->GetPixels()[i * 4 + 3] = 255;
    Sprite_Data(sprite)->SetFromBitmaps(&b, 1, 0, 0, false);
    Sprite_Data(sprite)->m_collisionKind = SPRITE_COLLISION_BOX;
    Run_InitRunState();
    TimeSource_Init();
    IO_Init();
    Game_Prepare();
    Run_Start();
    if (!g_CurrentRoom) return false;
    // Speeds can be set only now, as the instances are reached through the started room's active
    // list. Both components lie between -2 and 2 pixels a frame.
    for (CInstance* i = g_CurrentRoom->activeList.first; i; i = i->roomNext) {
        i->SetHSpeed(Uniform(-2, 2));
        i->SetVSpeed(Uniform(-2, 2));
    }
    return true;
}

// The motion stage as the step does it, wrapping at the room's edges.
void Motion() {
    for (CInstance* i = g_CurrentRoom->activeList.first; i; i = i->roomNext) {
        i->i_xprevious = i->i_x;
        i->i_yprevious = i->i_y;
        float x = i->i_x + i->i_hspeed, y = i->i_y + i->i_vspeed;
        // One correction is enough, as a step is at most 2 pixels. The order of the tests matters:
        // -0.000001 + 700 rounds to 700 in float, and the next test brings that back to 0, keeping
        // x below kRoom.
        if (x < 0) x += kRoom;
        if (x >= kRoom) x -= kRoom;
        if (y < 0) y += kRoom;
        if (y >= kRoom) y -= kRoom;
        i->SetPosition(x, y);
    }
}

// Set by BM_CollisionStage5000 and read by BruteForce for its ratio. It stays 0 when the index
// benchmark has not run, for example when it is filtered out.
double s_indexStageMs = 0;

// The thread's CPU time: the ratios stay meaningful on a busy machine.
struct Clock {
    using time_point = double;  // milliseconds
    // Seconds and nanoseconds are both brought to milliseconds: 2 s and 500,000 ns give 2000.5.
    // Time spent asleep or on other threads is not counted.
    static double now() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
    }
};
double Ms(double d) { return d; }

// Overlapping pairs (events run) of the last pass.
int64_t CountDispatched(const CollisionPair* pairs, int32_t n) {
    int64_t c = 0;
    for (int32_t i = 0; i < n; ++i) c += Collision_Instance(pairs[i].query, pairs[i].hit, false);
    return c;
}

void BM_CollisionStage5000(benchmark::State& state) {
    if (!StartGame(5000, true, kRoom)) {
        state.SkipWithError("game did not start");
        return;
    }
    double stage = 0, upkeep = 0;
    int64_t events = 0;
    for (auto _ : state) {
        // Motion runs before t0, so it is part of the time the benchmark library reports but not
        // of stage_ms.
        Motion();
        const auto t0 = Clock::now();
        Collision_UpdateDirty();
        const auto t1 = Clock::now();
        HandleCollision();
        // Measured from t0, so the stage includes the upkeep between t0 and t1; the two counters
        // must not be added together.
        stage += Ms(Clock::now() - t0);
        upkeep += Ms(t1 - t0);
        state.PauseTiming();
        // Testing the pairs again is bookkeeping, so it comes after the stage time is taken and
        // with the library's timer paused.
        events += CountDispatched(Collision_Pairs(), Collision_PairCount());
        state.ResumeTiming();
    }
    s_indexStageMs = stage / (double)state.iterations();
    state.counters["stage_ms"] = s_indexStageMs;
    state.counters["upkeep_ms"] = upkeep / (double)state.iterations();
    state.counters["pairs_per_frame"] = (double)events / (double)state.iterations();
}
// The fixed 20 iterations match the brute-force benchmarks, so pairs_per_frame averages the same
// number of frames on each side. This one is registered first because the others read its result.
BENCHMARK(BM_CollisionStage5000)->Unit(benchmark::kMillisecond)->Iterations(20);

// The peer: every pair's boxes tested, the same pairs dispatched. It needs
// fresh boxes but not the index, so its boxes are refreshed without moving
// index entries. With boxArray the boxes are first copied into one array (a
// stronger peer than the pass the issue names; printed for comparison).
void BruteForce(benchmark::State& state, bool boxArray) {
    if (!StartGame(5000, true, kRoom)) {
        state.SkipWithError("game did not start");
        return;
    }
    std::vector<CInstance*> all;
    // The pointers are gathered once and reused every frame, which holds only while no event
    // creates or destroys an instance; the script here just pushes and pops a number.
    for (CInstance* i = g_CurrentRoom->activeList.first; i; i = i->roomNext) all.push_back(i);
    std::vector<CollisionRect> rects(all.size());
    std::vector<CollisionPair> pairs;
    double stage = 0;
    int64_t events = 0;
    // The cheap box test goes first, so events are looked up only for overlapping pairs. An event
    // on either side is enough, and the pair is stored once, whichever side has it.
    auto test = [&](size_t a, size_t b, const CollisionRect& ra, const CollisionRect& rb) {
        if (!CollisionTree::Overlap(ra, rb)) return;
        if (all[a]->object->FindEvent(4, all[b]->i_objectindex) || all[b]->object->FindEvent(4, all[a]->i_objectindex))
            pairs.push_back(CollisionPair{all[a], all[b]});
    };
    for (auto _ : state) {
        Motion();
        const auto t0 = Clock::now();
        // Popping empties the list as it goes; skipped instances are taken off too, but their
        // boxes are not computed.
        while (CInstance* i = InstanceList_PopFront(&g_CollisionRefreshList))
            if (!i->IsSkipped()) Compute_BoundingBox(i, false);
        // This pass finds its pairs without the event list, so the list is dropped each frame
        // instead of growing over the run.
        InstanceList_Clear(&g_CollisionEventList);
        pairs.clear();
        if (boxArray) {
            for (size_t a = 0; a < all.size(); ++a) rects[a] = Collision_BoxRect(all[a]->i_bbox);
            // Starting b at a + 1 visits each unordered pair once: 5000 * 4999 / 2 = 12,497,500
            // tests a frame.
            for (size_t a = 0; a < all.size(); ++a)
                for (size_t b = a + 1; b < all.size(); ++b) test(a, b, rects[a], rects[b]);
        } else {
            for (size_t a = 0; a < all.size(); ++a) {
                const CollisionRect ra = Collision_BoxRect(all[a]->i_bbox);
                for (size_t b = a + 1; b < all.size(); ++b) test(a, b, ra, Collision_BoxRect(all[b]->i_bbox));
            }
        }
        for (const CollisionPair& p : pairs) Collision_DispatchPair(p);
        stage += Ms(Clock::now() - t0);
        state.PauseTiming();
        events += CountDispatched(pairs.data(), (int32_t)pairs.size());
        state.ResumeTiming();
    }
    const double brute = stage / (double)state.iterations();
    state.counters["stage_ms"] = brute;
    state.counters["pairs_per_frame"] = (double)events / (double)state.iterations();
    // Without an index time there is nothing to divide by, so the ratio is left out. Above 1 the
    // index is the faster one.
    if (s_indexStageMs > 0) {
        state.counters["index_speedup"] = brute / s_indexStageMs;
        std::printf("collision stage at 5000: index %.3f ms, brute force%s %.3f ms, ratio %.1fx\n", s_indexStageMs,
                    boxArray ? " over a box array" : "", brute, brute / s_indexStageMs);
    }
}
void BM_CollisionStage5000BruteForce(benchmark::State& s) { BruteForce(s, false); }
void BM_CollisionStage5000BruteForceBoxArray(benchmark::State& s) { BruteForce(s, true); }
BENCHMARK(BM_CollisionStage5000BruteForce)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_CollisionStage5000BruteForceBoxArray)->Unit(benchmark::kMillisecond)->Iterations(20);

// The index alone against Boost.Geometry's quadratic R-tree: the same boxes
// inserted, searched and removed.
namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using BPoint = bg::model::point<float, 2, bg::cs::cartesian>;
using BBox = bg::model::box<BPoint>;
using BValue = std::pair<BBox, uintptr_t>;
using Tree = RTree<uintptr_t, float, float, 6, 2>;

// The fixed seed gives both trees identical boxes. Sides are at least 4, so max is always above
// min.
std::vector<Tree::Rect> Boxes(int n) {
    s_seed = 777;
    std::vector<Tree::Rect> v(n);
    for (auto& r : v) {
        r.min[0] = Uniform(0, 2000);
        r.min[1] = Uniform(0, 2000);
        r.max[0] = r.min[0] + Uniform(4, 32);
        r.max[1] = r.min[1] + Uniform(4, 32);
    }
    return v;
}
BBox ToB(const Tree::Rect& r) { return BBox(BPoint(r.min[0], r.min[1]), BPoint(r.max[0], r.max[1])); }

// Filled by the two RTree benchmarks and read by their Boost counterparts, so each RTree benchmark
// has to be registered before its counterpart.
double s_ownInsertRemove = 0, s_ownSearch = 0;

// Mean milliseconds of one pass of body over the state's iterations.
template <class F>
double TimedLoop(benchmark::State& state, F&& body) {
    double total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        body();
        total += Ms(Clock::now() - t0);
    }
    return total / (double)state.iterations();
}

void Ratio(benchmark::State& state, const char* what, double own, double boost) {
    if (own <= 0 || boost <= 0) return;
    state.counters["own_over_boost"] = own / boost;
    std::printf("%s: own %.3f ms, Boost %.3f ms, own/Boost %.2f\n", what, own, boost, own / boost);
}

void BM_RTreeInsertRemove(benchmark::State& state) {
    const auto boxes = Boxes(10000);
    s_ownInsertRemove = TimedLoop(state, [&] {
        // The tree is made inside the timed body, so its construction and destruction count, as
        // they do for Boost.
        Tree t;
        for (size_t i = 0; i < boxes.size(); ++i) t.Insert(boxes[i], i);
        for (size_t i = 0; i < boxes.size(); ++i) t.Remove(boxes[i], i);
        benchmark::DoNotOptimize(t.m_root);
    });
    state.SetItemsProcessed(state.iterations() * 20000);
}
void BM_BoostInsertRemove(benchmark::State& state) {
    const auto boxes = Boxes(10000);
    const double boost = TimedLoop(state, [&] {
        // The node limits 6 and 2 are the same numbers Tree is given, so both trees split nodes
        // under like limits.
        bgi::rtree<BValue, bgi::quadratic<6, 2>> t;
        for (size_t i = 0; i < boxes.size(); ++i) t.insert(BValue(ToB(boxes[i]), i));
        for (size_t i = 0; i < boxes.size(); ++i) t.remove(BValue(ToB(boxes[i]), i));
        benchmark::DoNotOptimize(t.size());
    });
    state.SetItemsProcessed(state.iterations() * 20000);
    Ratio(state, "insert+remove 10000", s_ownInsertRemove, boost);
}
void BM_RTreeSearch(benchmark::State& state) {
    const auto boxes = Boxes(10000);
    Tree t;
    // Filling the tree stays outside TimedLoop, so only searches are timed. The queries are the
    // stored boxes themselves, so each one overlaps at least its own entry.
    for (size_t i = 0; i < boxes.size(); ++i) t.Insert(boxes[i], i);
    int64_t found = 0;
    s_ownSearch = TimedLoop(state, [&] {
        for (const auto& q : boxes) {
            int32_t hits = 0;
            t.Search(t.m_root, q, hits, nullptr, nullptr);
            found += hits;
        }
    });
    state.counters["hits_per_query"] = (double)found / (double)(state.iterations() * boxes.size());
    state.SetItemsProcessed(state.iterations() * (int64_t)boxes.size());
}
void BM_BoostSearch(benchmark::State& state) {
    const auto boxes = Boxes(10000);
    bgi::rtree<BValue, bgi::quadratic<6, 2>> t;
    for (size_t i = 0; i < boxes.size(); ++i) t.insert(BValue(ToB(boxes[i]), i));
    int64_t found = 0;
    const double boost = TimedLoop(state, [&] {
        // Walking the query iterators counts the hits without storing them, like the plain count
        // taken from the other tree.
        for (const auto& q : boxes)
            for (auto it = t.qbegin(bgi::intersects(ToB(q))); it != t.qend(); ++it) ++found;
    });
    state.counters["hits_per_query"] = (double)found / (double)(state.iterations() * boxes.size());
    state.SetItemsProcessed(state.iterations() * (int64_t)boxes.size());
    Ratio(state, "search 10000 boxes", s_ownSearch, boost);
}
BENCHMARK(BM_RTreeInsertRemove)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostInsertRemove)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RTreeSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostSearch)->Unit(benchmark::kMillisecond);

// collision_rectangle and place_meeting over n still instances: by index,
// and by scan (the rollback managed mode makes queries on a managed object
// scan its list).
void Queries(benchmark::State& state, bool placeMeeting) {
    const int n = (int)state.range(0);
    const bool scan = state.range(1) != 0;
    // The side grows with the square root of n to keep the density constant: about 939 for 1,000
    // instances and 2,970 for 10,000.
    const float side = 2100.0f * std::sqrt((float)n / 5000.0f);  // about a third of the probes hit
    if (!StartGame(n, false, side)) {
        state.SkipWithError("game did not start");
        return;
    }
    CObject* obj = Object_Get(0);
    // Set after StartGame, because the object belongs to the game just loaded. Both the object's
    // flag and the global mode are needed for a scan.
    if (scan) {
        obj->m_flags |= OBJ_MANAGED;
        g_RollbackManagedMode = true;
    }
    CInstance* self = g_CurrentRoom->activeList.first;
    int64_t hits = 0;
    // Reseeding gives the index and scan runs the same series of probes, though their iteration
    // counts may differ.
    s_seed = 99;
    for (auto _ : state) {
        const float x = Uniform(0, side), y = Uniform(0, side);
        if (placeMeeting) hits += Command_PlaceMeeting(self, 0, x, y);
        else hits += Command_CollisionRectangle(self, 0, false, true, nullptr, x, y, x + 16, y + 16) != nullptr;
    }
    // The mode is global and would otherwise carry over into later benchmarks.
    g_RollbackManagedMode = false;
    obj->m_flags &= ~OBJ_MANAGED;
    state.counters["hit_share"] = (double)hits / (double)state.iterations();
}
void BM_CollisionRectangle(benchmark::State& s) { Queries(s, false); }
void BM_PlaceMeeting(benchmark::State& s) { Queries(s, true); }
BENCHMARK(BM_CollisionRectangle)->ArgNames({"n", "scan"})->Args({1000, 0})->Args({1000, 1})->Args({10000, 0})->Args({10000, 1});
BENCHMARK(BM_PlaceMeeting)->ArgNames({"n", "scan"})->Args({1000, 0})->Args({1000, 1})->Args({10000, 0})->Args({10000, 1});

}  // namespace
