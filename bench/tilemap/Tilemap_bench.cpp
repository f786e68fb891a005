// Tilemaps at scale: a 1000 x 1000 map of 16-pixel tiles under a 1920 x 1080
// view that scrolls every frame, drawn into a capturing back end by the fast
// path against visiting every cell through the per-tile path ("ratio",
// target 50, and at most 0.5 ms a frame); and 10,000 placement tests of a
// 32 x 32 instance against that map against testing every solid cell of the
// map for each query ("ratio", target 100, at most 2 ms a frame).
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "../common/BenchGame.h"
#include "../common/BenchVm.h"
#include "builtins/Function_Collision.h"
#include "builtins/Function_Layer.h"
#include "core/RValue.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Texture.h"
#include "input/IO_Main.h"
#include "instance/Instance.h"
#include "linux/Graphics_FunctionsM.h"
#include "room/Room_Class.h"
#include "room/Room_Draw.h"
#include "room/Room_Layers.h"
#include "room/Room_Tilemap.h"
#include "game/Kestrelon.h"
#include "game/Run_Functions.h"
#include "game/Run_Main.h"
#include "game/Runner_Form.h"
#include "run/TimeSource.h"
#include "sprite/Background_Class.h"
#include "sprite/Background_Main.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"
#include "run/Run_Builtins.h"
#include "run/Run_Loop.h"

namespace {

constexpr int kMap = 1000, kTile = 16, kViewW = 1920, kViewH = 1080;

// The capturing back end: one scratch block, reused by every request.
std::vector<uint8_t> s_scratch(size_t(16384) * 36);
int64_t s_verts = 0;
void* ScratchVerts(int, CDeviceTexture*, int, int count) {
    s_verts += count;
    return s_scratch.data();
}
void ReturnScratch(int n) { s_verts -= n; }

double CpuMs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

uint32_t s_seed = 7;
uint32_t Next() {
    s_seed = s_seed * 1664525u + 1013904223u;
    return s_seed >> 8;
}

std::vector<uint8_t> s_game, s_sets;
TPageEntry s_trimmed{};
CLayerTilemapElement* s_map = nullptr;
CInstance* s_inst = nullptr;
RValue s_ref;

// A tile set of eight 16-pixel tiles from a 64 x 32 picture, one frame each;
// its collision sprite (index 1) is a box.
bool LoadTileSet() {
    std::vector<uint8_t>& im = s_sets;
    im.assign(256, 0);
    auto put = [&](size_t at, uint32_t v) { std::memcpy(im.data() + at, &v, 4); };
    std::memcpy(im.data() + 8, "bench", 6);
    const uint32_t words[6] = {8, 1, 0, 0, 0, 2};
    for (int i = 0; i < 6; ++i) put(16 + 4 * i, words[i]);
    const int32_t geo[8] = {kTile, kTile, 0, 0, 4, 1, 8, 1};
    for (int i = 0; i < 8; ++i) put(40 + 4 * i, uint32_t(geo[i]));
    for (uint32_t t = 0; t < 8; ++t) put(80 + 4 * t, t);
    const uint32_t payload[2] = {1, 16};
    if (!Background_Load(reinterpret_cast<const uint8_t*>(payload), 8, im.data(), im.size(), true)) return false;
    CBackground* set = Background_Data(0);
    CBitmap32* picture = new CBitmap32(64, 32, 0xFFFFFF);
    set->m_texture = GR_Texture_CreateFromBitmap(picture);
    delete picture;
    set->m_width = 64;
    set->m_height = 32;
    // The same texture as a trimmed page entry: the per-tile path.
    s_trimmed = TPageEntry{0, 0, 63, 32, 1, 0, 63, 32, 64, 32, int16_t(set->m_texture)};
    GR_TPE_Register(&s_trimmed);
    return set->m_texture >= 0;
}

bool Start() {
    static bool ok = [] {
        Bench_InitRunLoopOnce();
        Builtins_ProvideAll();
        GR_InstallDeviceHooks();
        GR_AllocVerts = ScratchVerts;
        GR_ReturnVerts = ReturnScratch;
        const std::string manifest =
            "game Bench\nrooms 0\nsource\nobject obj_a\n  sprite 0\nend\n"
            "room r0\n  size 16000 16000\n  instance obj_a 0 0\nend\n";
        if (!Bench_WriteAndLoadGame(manifest, ".code none\n    push.i.e 1\n    popz.i\n.end\n", &s_game)) return false;
        Sprite_FreeAll();
        for (int k = 0; k < 2; ++k) {
            const int s = Sprite_AddEmpty();
            CBitmap32* b = new CBitmap32(32, 32, 0xFFFFFF);
            for (int i = 0; i < 32 * 32; ++i) b->GetPixels()[i * 4 + 3] = 255;
            Sprite_Data(s)->SetFromBitmaps(&b, 1, 0, 0, false);
            Sprite_Data(s)->m_collisionKind = SPRITE_COLLISION_BOX;
        }
        if (!LoadTileSet()) return false;
        Run_InitRunState();
        TimeSource_Init();
        IO_Init();
        Game_Prepare();
        Run_Start();
        if (!g_CurrentRoom || !g_CurrentRoom->activeList.first) return false;
        s_inst = g_CurrentRoom->activeList.first;
        CLayer* layer = CLayerManager::AddLayer(g_CurrentRoom, 100, "Tiles");
        s_map = CLayerManager::NewTilemapElement();
        s_map->m_backgroundIndex = 0;
        if (!s_map->Resize(kMap, kMap)) return false;
        // About one cell in eight solid: scattered walls.
        for (int64_t i = 0; i < int64_t(kMap) * kMap; ++i) s_map->m_pTiles[i] = (Next() & 7) == 0 ? 1 + Next() % 7 : 0;
        const int32_t id = CLayerManager::AddNewElement(g_CurrentRoom, layer, s_map, true);
        RValue_InitRef(&s_ref, 0x1000004, id);
        return true;
    }();
    return ok;
}

VisibleRect ViewAt(int frame) {
    const float x = float((frame * 37) % (kMap * kTile - kViewW)), y = float((frame * 23) % (kMap * kTile - kViewH));
    return {x, y, x + kViewW, y + kViewH};
}

void BM_TilemapDraw(benchmark::State& state) {
    if (!Start()) {
        state.SkipWithError("no game");
        return;
    }
    CBackground* set = Background_Data(0);
    int frame = 0;
    double fastMs = 0, slowMs = 0;
    int fastFrames = 0, slowFrames = 0;
    for (auto _ : state) {
        set->m_entry = nullptr;
        double t = CpuMs();
        for (int k = 0; k < 20; ++k) Layer_DrawTilemapElement(ViewAt(frame++), nullptr, s_map, 0, 0, 0);
        fastMs += CpuMs() - t;
        fastFrames += 20;
        set->m_entry = &s_trimmed;
        t = CpuMs();
        Layer_DrawTilemapElement(ViewAt(frame++), nullptr, s_map, 0, 0, 0);
        slowMs += CpuMs() - t;
        ++slowFrames;
        set->m_entry = nullptr;
    }
    state.counters["fast_ms_per_frame"] = fastMs / fastFrames;
    state.counters["every_cell_ms_per_frame"] = slowMs / slowFrames;
    state.counters["ratio"] = (slowMs / slowFrames) / (fastMs / fastFrames);
}
BENCHMARK(BM_TilemapDraw)->Unit(benchmark::kMillisecond)->Iterations(5);

// The map's solid cells tested one by one against the instance's box.
bool BruteForcePlace(float x, float y) {
    const float l = x, t = y, r = x + 32, b = y + 32;
    for (int64_t row = 0; row < kMap; ++row)
        for (int64_t col = 0; col < kMap; ++col) {
            if ((s_map->m_pTiles[row * kMap + col] & kTileIndexMask) == 0) continue;
            const float cl = float(col * kTile), ct = float(row * kTile);
            if (cl < r && cl + kTile > l && ct < b && ct + kTile > t) return true;
        }
    return false;
}

void BM_TilemapPlace(benchmark::State& state) {
    if (!Start()) {
        state.SkipWithError("no game");
        return;
    }
    double fastMs = 0, slowMs = 0;
    int64_t fastQueries = 0, slowQueries = 0, hits = 0;
    for (auto _ : state) {
        double t = CpuMs();
        for (int k = 0; k < 10000; ++k) {
            const float x = float(Next() % (kMap * kTile - 32)), y = float(Next() % (kMap * kTile - 32));
            hits += Tilemap_InstancePlace(s_inst, &s_ref, true, x, y);
        }
        fastMs += CpuMs() - t;
        fastQueries += 10000;
        t = CpuMs();
        for (int k = 0; k < 20; ++k) {
            // Open ground: the brute force scans the whole map before it gives up.
            hits += BruteForcePlace(-100, -100);
        }
        slowMs += CpuMs() - t;
        slowQueries += 20;
    }
    benchmark::DoNotOptimize(hits);
    state.counters["ms_per_10000"] = fastMs / (double(fastQueries) / 10000);
    state.counters["ratio"] = (slowMs / double(slowQueries)) / (fastMs / double(fastQueries));
}
BENCHMARK(BM_TilemapPlace)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
