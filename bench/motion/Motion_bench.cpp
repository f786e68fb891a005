// Motion planning and path following, each against a brute-force peer run in
// the same iterations: the grid search corner to corner on a 512 x 512 grid
// with 30% blocked cells against a breadth-first search that allocates its
// distances and a std::deque per search; one path-following step for 10,000
// instances on a 2,000-point smooth closed path against the same step with
// the linear search from point 0; and mp_potential_step for 1,000 instances
// among 1,000 solid obstacles (the time per frame). Ratios are printed as
// counters (own / peer).
#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "../common/BenchGame.h"
#include "graphics/Graphics_Bitmap32.h"
#include "input/IO_Main.h"
#include "instance/Instance.h"
#include "sprite/MotionGrid.h"
#include "sprite/Motion_Planning.h"
#include "instance/Path.h"
#include "room/Room_Class.h"
#include "game/Kestrelon.h"
#include "game/Object_Class.h"
#include "run/TimeSource.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"
#include "run/Runner_Load.h"
#include "run/Run_Loop.h"

namespace {

// Shared state of Next. The grid and potential-step benchmarks each set it to a fixed number
// before drawing, so their layouts come out the same on each call and in each run.
uint32_t s_seed = 1;
uint32_t Next() {
    // Unsigned arithmetic wraps modulo 2^32, which is what keeps the sequence going. The low eight
    // bits are dropped because in such a generator they repeat after short periods; results are 0
    // to 16777215.
    s_seed = s_seed * 1664525u + 1013904223u;
    return s_seed >> 8;
}

// The thread's CPU time in milliseconds: ratios stay meaningful on a busy machine.
double NowMs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// ---- Grid search -------------------------------------------------------------

constexpr int kGrid = 512;

// Steps from a to b over free cells, four neighbours; -1 when unreachable.
int BruteBfs(const std::vector<char>& blocked, int a, int b) {
    // A distance of -1 doubles as the "not visited yet" mark, so no second array is needed.
    std::vector<int> dist(blocked.size(), -1);
    std::deque<int> q{a};
    dist[size_t(a)] = 0;
    while (!q.empty()) {
        const int c = q.front();
        q.pop_front();
        // Cells leave the queue in order of distance, so the first time b is taken out its
        // distance is the shortest.
        if (c == b) return dist[size_t(c)];
        // Cells are numbered row by row: c = 1030 gives h = 2 and v = 6.
        const int h = c / kGrid, v = c % kGrid;
        const int n[4][2] = {{h - 1, v}, {h + 1, v}, {h, v - 1}, {h, v + 1}};
        for (const auto& m : n) {
            // The range test has to come before k is formed: v = -1 would otherwise name the last
            // cell of the row before.
            if (m[0] < 0 || m[1] < 0 || m[0] >= kGrid || m[1] >= kGrid) continue;
            const int k = m[0] * kGrid + m[1];
            if (blocked[size_t(k)] || dist[size_t(k)] >= 0) continue;
            // The distance is set when a cell is queued, not when it is taken out, so a cell
            // enters the queue at most once.
            dist[size_t(k)] = dist[size_t(c)] + 1;
            q.push_back(k);
        }
    }
    return -1;
}

void BM_GridPath512(benchmark::State& state) {
    MPGrid_FreeAll();
    s_seed = 99;
    const int32_t id = MPGrid_Create(0, 0, kGrid, kGrid, 4, 4);
    CGrid* g = MPGrid_Get(id);
    std::vector<char> blocked(size_t(kGrid) * kGrid);
    // Both searches get the same map: a cell is marked in blocked and in the grid together. The 2
    // x 2 cells at the start and goal corners stay free, so neither end is ever blocked.
    for (int h = 0; h < kGrid; ++h)
        for (int v = 0; v < kGrid; ++v)
            if ((Next() % 100) < 30 && !(h < 2 && v < 2) && !(h >= kGrid - 2 && v >= kGrid - 2)) {
                blocked[size_t(h) * kGrid + size_t(v)] = 1;
                g->Set(h, v, -1);
            }
    CPath path;
    double own = 0, peer = 0;
    int points = 0, steps = 0;
    for (auto _ : state) {
        const double t0 = NowMs();
        // The ends are given in room coordinates with cells of 4 x 4: 1 / 4 is cell 0 and 2046 / 4
        // is cell 511. These are the cells 0 and 262143 handed to BruteBfs below.
        const bool found = g->FindPath(&path, 1, 1, kGrid * 4 - 2, kGrid * 4 - 2, false);
        const double t1 = NowMs();
        steps = BruteBfs(blocked, 0, kGrid * kGrid - 1);
        const double t2 = NowMs();
        points = found ? path.GetCount() : 0;
        own += t1 - t0;
        peer += t2 - t1;
        benchmark::DoNotOptimize(steps);
    }
    state.counters["own_ms"] = own / double(state.iterations());
    state.counters["bfs_ms"] = peer / double(state.iterations());
    state.counters["own/bfs"] = own / peer;
    state.counters["points"] = points;
    state.counters["bfs_steps"] = steps;
    MPGrid_FreeAll();
}
BENCHMARK(BM_GridPath512)->Unit(benchmark::kMillisecond);

// ---- Path following ----------------------------------------------------------

// The same step as CInstance::AdvancePath (end action 1) with the lookup's
// linear search from point 0.
void LinearAdvance(CInstance* inst, const CPath* cp) {
    InstancePathTimeline* p = inst->pPath;
    const float length = cp->GetLength();
    float px, py, f, x0, y0, s;
    cp->GetPositionLinear(p->i_pathposition, &px, &py, &f);
    // The looked-up speed is a percentage. With f = 100, scale 1, i_pathspeed 5 and a length of
    // 4000, f becomes 1 and the position moves on by 5 / 4000 = 0.00125.
    f = f / (p->i_pathscale * 100.0f);
    float pos = p->i_pathposition + f * p->i_pathspeed / length;
    pos = pos < 0 ? 0.0f : pos > 1 ? 1.0f : pos;
    // The clamp above has already cut any overshoot, so a forward lap that reaches 1.0003 restarts
    // at exactly 0.
    if (pos == 1 && p->i_pathspeed > 0) pos -= 1;
    p->i_pathposition = pos;
    cp->GetPositionLinear(pos, &px, &py, &f);
    // The path is followed relative to its first point: px = 1810, x0 = 1800 and i_pathxstart = 50
    // give nx = 60.
    cp->GetPositionLinear(0, &x0, &y0, &s);
    const float nx = px - x0 + p->i_pathxstart, ny = py - y0 + p->i_pathystart;
    // The speed is the distance covered in this step, so it must be worked out before SetPosition
    // changes i_x and i_y. Speed and direction are refreshed only when that distance differs from
    // the last one.
    if (inst->i_hspeed != nx - inst->i_x || inst->i_vspeed != ny - inst->i_y) {
        inst->i_hspeed = nx - inst->i_x;
        inst->i_vspeed = ny - inst->i_y;
        inst->UpdateSpeedDirection();
    }
    inst->SetPosition(nx, ny);
}

void BM_PathFollow10000(benchmark::State& state) {
    BenchVm_InitOnce();
    Path_FreeAll();
    const int32_t index = Path_Add();
    CPath* cp = Path_Get(index);
    cp->SetKind(1);
    cp->SetPrecision(4);
    // An ellipse around (1000, 1000) whose x is shifted by 0 to 6: i = 500 gives about (1003,
    // 1600).
    for (int i = 0; i < 2000; ++i) {
        const double a = i * 2 * M_PI / 2000;
        cp->AddPoint(float(1000 + 800 * std::cos(a) + (i % 7)), float(1000 + 600 * std::sin(a)), 100);
    }
    // Two equal sets, so each side advances its own instances from the same starting state and
    // neither disturbs the other's positions.
    std::vector<CInstance*> own, peer;
    for (int i = 0; i < 10000; ++i) {
        for (auto* list : {&own, &peer}) {
            CInstance* inst = new CInstance(0, 0, 0, 0, false);
            inst->StartPath(index, true, 1, float(1 + i % 5), 1, 0);
            // Spreads the starting positions evenly from 0 to 0.9999. If all began at 0, the
            // linear search would end after a few points and look far cheaper than it is.
            inst->pPath->i_pathposition = float(i) / 10000;
            list->push_back(inst);
        }
    }
    double tOwn = 0, tPeer = 0;
    for (auto _ : state) {
        const double t0 = NowMs();
        for (CInstance* i : own) i->AdvancePath();
        const double t1 = NowMs();
        for (CInstance* i : peer) LinearAdvance(i, cp);
        const double t2 = NowMs();
        tOwn += t1 - t0;
        tPeer += t2 - t1;
    }
    state.counters["own_ms"] = tOwn / double(state.iterations());
    state.counters["linear_ms"] = tPeer / double(state.iterations());
    // The peer is on top here, the reverse of own/bfs: 20 means AdvancePath took a twentieth of
    // the linear step's time.
    state.counters["linear/own"] = tPeer / tOwn;
    state.counters["computed_points"] = double(cp->Computed().size());
    for (auto* list : {&own, &peer})
        for (CInstance* i : *list) delete i;
    Path_FreeAll();
}
BENCHMARK(BM_PathFollow10000)->Unit(benchmark::kMillisecond);

// ---- Potential steps ---------------------------------------------------------

std::vector<uint8_t> s_image;

void BM_PotentialStep1000(benchmark::State& state) {
    Bench_InitRunLoopOnce();
    if (g_CurrentRoom) RunLoop_EndGame();
    Run_FreePersistentInstances();
    Form_Free();
    s_seed = 4321;
    const int side = 2000;
    std::string manifest = "game Bench\nrooms 0\nsource\nobject obj_a\n  sprite 0\nend\nobject obj_w\n  sprite 0\n"
                           "  solid\nend\nroom r0\n  size 2000 2000\n";
    // The first 1000 instances are the movers (obj_a), the other 1000 the solid obstacles (obj_w),
    // all at random places in the room.
    for (int i = 0; i < 2000; i++)
        manifest += std::string("  instance ") + (i < 1000 ? "obj_a " : "obj_w ") +
                    std::to_string(int(Next() % side)) + " " + std::to_string(int(Next() % side)) + "\n";
    manifest += "end\n";
    if (!Bench_WriteAndLoadGame(manifest, ".code none\n    exit.i\n.end\n", &s_image)) {
        state.SkipWithError("game did not load");
        return;
    }
    // Both objects name sprite 0, so the sprite added next must receive index 0. It is built
    // before Run_Start, so the instances have it once the room runs.
    Sprite_FreeAll();
    const int sprite = Sprite_AddEmpty();
    CBitmap32* b = new CBitmap32(16, 16, 0xFFFFFF);
    // Sets the fourth byte of each four-byte pixel, the alpha, to opaque; for i = 1 that is byte
    // 7.
    for (int i = 0; i < 16 * 16; ++i) b->GetPixels()[i * 4 + 3] = 255;
    Sprite_Data(sprite)->SetFromBitmaps(&b, 1, 0, 0, false);
    Sprite_Data(sprite)->m_collisionKind = SPRITE_COLLISION_BOX;
    Run_InitRunState();
    TimeSource_Init();
    IO_Init();
    Game_Prepare();
    Run_Start();
    if (!g_CurrentRoom) {
        state.SkipWithError("game did not start");
        return;
    }
    // The movers are gathered once, outside the timed part. Object index 0 is obj_a, the first
    // object in the manifest, so the obstacles are left out.
    std::vector<CInstance*> movers;
    for (CInstance* i = g_CurrentRoom->activeList.first; i; i = i->roomNext)
        if (i->i_objectindex == 0) movers.push_back(i);
    double total = 0;
    int64_t arrived = 0;
    for (auto _ : state) {
        const double t0 = NowMs();
        // The two low bits of k pick the goal: k = 0 heads for (2000, 2000), 1 for (0, 2000), 2
        // for (2000, 0) and 3 for (0, 0). Movers keep their positions between iterations, so each
        // iteration is the next frame of one continuing run.
        for (size_t k = 0; k < movers.size(); ++k) {
            // Every mover heads for the opposite corner of the room.
            const float gx = (k & 1) ? 0.0f : float(side), gy = (k & 2) ? 0.0f : float(side);
            arrived += Motion_PotentialStep(movers[k], -3, false, gx, gy, 4);
        }
        total += NowMs() - t0;
    }
    state.counters["ms_per_frame"] = total / double(state.iterations());
    state.counters["movers"] = double(movers.size());
    benchmark::DoNotOptimize(arrived);
    RunLoop_EndGame();
}
BENCHMARK(BM_PotentialStep1000)->Unit(benchmark::kMillisecond);

}  // namespace
