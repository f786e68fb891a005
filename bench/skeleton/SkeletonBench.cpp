// 200 instances of a skeleton of 50 bones and 30 slots (28 regions, a mesh
// of 40 vertices each weighted to two bones, a clipping slot) posed at a new
// frame and drawn each iteration, with the clipping slot empty and shown:
// into a vertex sink that keeps nothing (the animation applied to every bone,
// world transforms, bounds, skinning and vertex writing, the CPU work of one
// frame), and as whole frames through the OpenGL back end on the X display
// (Xvfb + llvmpipe through scripts/with-display.sh), finished with glFinish.
// 1,000 vector sprites of 200 triangles with anti-aliasing fringes drawn the
// same way, standing and scrolled by a pixel a frame. The GL rows run twice: attachments and meshes sent as indexed
// lists (indexed:1) and as plain triangle lists (indexed:0), side by side.
// Each frame should fit 16 ms ("within_16ms"). A pose that changes
// nothing, with and without an instance, against a full pose of the same
// skeleton in the same run: under 1 % of it ("within_1pct").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/MemoryManager.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "instance/Instance.h"
#include "linux/GLApiM.h"
#include "linux/Graphics_FunctionsM.h"
#include "linux/Graphics_InternalM.h"
#include "sprite/Skeleton.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Vector.h"
#include "sprite/Sprite_VectorCache.h"
#include "../common/VectorStrip.h"

// Xlib's macros clash with the code above: include it last.
#include "../common/BenchGL.h"

namespace {

constexpr int kInstances = 200;
constexpr int kSprites = 1000;
constexpr int kBones = 50;
constexpr int kRegions = 28;

std::string Num(double v) { return std::to_string(v); }

std::string Atlas() {
    std::string a = "page.png\nsize: 256, 256\n";
    for (int i = 0; i < kRegions; ++i) {
        a += 'r';
        a += std::to_string(i) + "\n  xy: " + std::to_string((i % 8) * 32) + ", " + std::to_string((i / 8) * 32) +
             "\n  size: 32, 32\n";
    }
    a += "skin\n  xy: 0, 128\n  size: 128, 128\n";
    return a;
}

std::string Json() {
    std::string bones = "{\"name\": \"b0\"}";
    for (int i = 1; i < kBones; ++i)
        bones += ", {\"name\": \"b" + std::to_string(i) + "\", \"parent\": \"b" + std::to_string((i - 1) / 2) +
                 "\", \"length\": 20, \"x\": 12, \"y\": " + Num(i % 3 - 1) + ", \"rotation\": " + Num(i * 7 % 60 - 30) +
                 "}";
    // Slot 0 clips until the last slot; regions on bones spread over the tree.
    std::string slots = "{\"name\": \"clip\", \"bone\": \"b0\", \"attachment\": \"clip\"}";
    std::string skin = "\"clip\": {\"clip\": {\"type\": \"clipping\", \"end\": \"mesh\", \"vertexCount\": 4, "
                       "\"vertices\": [-60, -60, 60, -60, 60, 60, -60, 60]}}";
    for (int i = 0; i < kRegions; ++i) {
        const std::string n = std::to_string(i);
        slots += ", {\"name\": \"s" + n + "\", \"bone\": \"b" + std::to_string((i * 7 + 3) % kBones) +
                 "\", \"attachment\": \"r" + n + "\"" + (i % 5 == 0 ? ", \"blend\": \"additive\"" : "") + "}";
        skin += ", \"s" + n + "\": {\"r" + n + "\": {\"x\": 6, \"width\": 32, \"height\": 32, \"rotation\": " +
                Num(i * 13 % 90) + "}}";
    }
    // The mesh: an 8 x 5 grid, each vertex on two bones.
    std::string uvs, verts, tris;
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 8; ++x) {
            uvs += (uvs.empty() ? "" : ", ") + Num(x / 7.0) + ", " + Num(y / 4.0);
            const int b1 = (x + y * 8) % kBones, b2 = (x * 3 + y + 11) % kBones;
            verts += std::string(verts.empty() ? "" : ", ") + "2, " + std::to_string(b1) + ", " + Num(x * 8 - 28) +
                     ", " + Num(y * 8 - 16) + ", 0.6, " + std::to_string(b2) + ", " + Num(x * 8 - 20) + ", " +
                     Num(y * 8 - 10) + ", 0.4";
        }
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 7; ++x) {
            const int a = y * 8 + x;
            tris += std::string(tris.empty() ? "" : ", ") + std::to_string(a) + ", " + std::to_string(a + 1) + ", " +
                    std::to_string(a + 8) + ", " + std::to_string(a + 1) + ", " + std::to_string(a + 9) + ", " +
                    std::to_string(a + 8);
        }
    slots += ", {\"name\": \"mesh\", \"bone\": \"b0\", \"attachment\": \"skin\"}";
    skin += ", \"mesh\": {\"skin\": {\"type\": \"mesh\", \"uvs\": [" + uvs + "], \"triangles\": [" + tris +
            "], \"vertices\": [" + verts + "], \"hull\": 22}}";
    // Every bone turns, half of them with Bézier keys.
    std::string anims;
    for (int i = 0; i < kBones; ++i)
        anims += std::string(anims.empty() ? "" : ", ") + "\"b" + std::to_string(i) +
                 "\": {\"rotate\": [{\"time\": 0" + (i % 2 ? ", \"curve\": [0.25, 0, 0.75, 1]" : "") +
                 "}, {\"time\": 1, \"angle\": " + Num(i % 9 * 5 - 20) + "}, {\"time\": 2}], "
                 "\"translate\": [{\"time\": 0}, {\"time\": 2, \"x\": 3, \"y\": -2}]}";
    return "{\"bones\": [" + bones + "], \"slots\": [" + slots + "], \"skins\": [{\"name\": \"default\", "
           "\"attachments\": {" + skin + "}}], \"animations\": {\"move\": {\"bones\": {" + anims + "}}}}";
}

std::vector<uint8_t> s_sink(1 << 22);
int64_t s_vertices = 0;
void* Sink(int, CDeviceTexture*, int, int count) {
    s_vertices += count;
    const size_t need = size_t(count) * 36;
    if (need > s_sink.size()) s_sink.resize(need);
    return s_sink.data();
}

// The skeleton, its page a CPU texture, and 200 instance states.
struct Scene {
    CSpriteSkeleton sk;
    std::vector<CInstanceSkeleton> states;
    std::string error;
    Scene(bool clipping) : states(kInstances) {
        Skeleton_InstallPageHooks();
        std::string json = Json(), atlas = Atlas();
        sk.LoadFromData(json.data(), int32_t(json.size()), atlas.data(), int32_t(atlas.size()), 0, 256, 256);
        if (!sk.IsValid()) {
            error = sk.LastError();
            return;
        }
        std::vector<uint8_t> px(256 * 256 * 4, 0xff);
        auto* page = static_cast<AtlasPageTexture*>(sk.atlas->pages[0]->rendererObject);
        if (page == nullptr) {
            error = "page without texture record";
            return;
        }
        page->textureId = GR_Texture_CreateFromData(256, 256, px.data(), uint32_t(px.size()), 6);
        for (CInstanceSkeleton& s : states) {
            s.Init(&sk);
            if (!clipping) s.SetAttachment("clip", nullptr, false);
        }
    }
};

void PoseAndDraw(benchmark::State& state, bool clipping) {
    Scene scene(clipping);
    if (!scene.error.empty()) {
        state.SkipWithError(scene.error.c_str());
        return;
    }
    const AllocVertsFn saved = GR_AllocVerts;
    GR_AllocVerts = Sink;
    s_vertices = 0;
    float frame = 0;
    for (auto _ : state) {
        frame += 1;
        for (int i = 0; i < kInstances; ++i) {
            CInstanceSkeleton& s = scene.states[size_t(i)];
            const float x = float(i % 20) * 40, y = float(i / 20) * 40, angle = float(i % 360);
            s.Pose(nullptr, nullptr, frame + float(i), x, y, 1, 1, angle);
            scene.sk.DrawSkeleton(s.skeleton, 0xFFFFFF, 1, angle, x, y);
        }
    }
    GR_AllocVerts = saved;
    state.SetItemsProcessed(state.iterations() * kInstances);
    // Vertices written per frame: zero would mean nothing was drawn.
    state.counters["vertices"] = state.iterations() ? double(s_vertices) / double(state.iterations()) : 0;
}
void BM_PoseAndDraw200(benchmark::State& state) { PoseAndDraw(state, false); }
void BM_PoseAndDraw200Clipped(benchmark::State& state) { PoseAndDraw(state, true); }
BENCHMARK(BM_PoseAndDraw200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoseAndDraw200Clipped)->Unit(benchmark::kMillisecond);

// ---- Whole frames through the OpenGL back end ------------------------------

constexpr int kScreenW = 1024, kScreenH = 768;
constexpr double kFrameMs = 16.0;

bool StartDevice() {
    static int ready = 0;  // 0 untried, 1 ready, -1 failed
    if (ready) return ready > 0;
    ready = -1;
    // The runner's heap set-up first, as its start-up does: without it the
    // driver's per-frame buffers are returned to the kernel and faulted in
    // again every frame, which the runner never pays.
    MemoryManager::Init();
    if (!Bench_MakePbufferContext(kScreenW, kScreenH, true)) return false;
    if (!GLApi_UseDriver() || !GR_D3D_Init(nullptr, kScreenW, kScreenH, 0)) return false;
    ready = 1;
    return true;
}

// A frame cleared to black and drawn by the callback.
template <class Draw>
void DrawFrame(Draw& draw) {
    Start_Frame();
    float id[16];
    std::memset(id, 0, sizeof id);
    id[0] = id[5] = id[10] = id[15] = 1;
    Graphics::SetMatrix(2, id);
    GR_View_SetRect(0, 0, kScreenW, kScreenH, 0);
    GR_Draw_Clear(0xFF000000u);
    draw();
}

// Frames drawn, flushed and finished by the device (llvmpipe rasterises on
// its own threads: the wall clock counts; the CPU column is this thread's).
// One more frame, untimed, is read back: the share of the screen it covers,
// and the vertices it gave GL ("gl_vertices": each point once when indexed).
template <class Draw>
void RunFrames(benchmark::State& state, Draw&& draw) {
    double worstMs = 0, totalMs = 0;
    const int draws0 = GraphicsInternal::g_Draws;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        DrawFrame(draw);
        End_Frame(false);
        g_GL->Finish();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        totalMs += ms;
        worstMs = ms > worstMs ? ms : worstMs;
    }
    const double n = state.iterations() ? double(state.iterations()) : 1;
    state.counters["frame_ms"] = totalMs / n;
    state.counters["draws"] = double(GraphicsInternal::g_Draws - draws0) / n;
    DrawFrame(draw);
    Graphics::Flush();
    state.counters["gl_vertices"] = double(Graphics::GetBatchStats().frameVerts);
    int format = -1;
    if (uint8_t* px = Graphics::ReadScreenPixels(0, 0, kScreenW, kScreenH, &format)) {
        int64_t lit = 0;
        for (size_t i = 0; i < size_t(kScreenW) * kScreenH; ++i)
            lit += (px[i * 4] | px[i * 4 + 1] | px[i * 4 + 2]) != 0;
        state.counters["covered"] = double(lit) / (double(kScreenW) * kScreenH);
        KN_FREE(px);
    }
    End_Frame(false);
    state.counters["worst_ms"] = worstMs;
    state.counters["within_16ms"] = totalMs / n <= kFrameMs ? 1 : 0;
}

// The back end's own batch behind another name: drawers then take it for a
// capture and send plain triangle lists, the path before indexed lists.
void* PlainVerts(int kind, CDeviceTexture* tex, int formatId, int count) {
    return Graphics::AllocVerts(kind, tex, formatId, count);
}

// The first argument is the instances' scale in percent: at 100 (the size of the
// rows above) the 200 skeletons cover the 1024 x 768 frame about seven times
// over, which llvmpipe's fill rate alone cannot blend in 16 ms; at 50 each
// fits its 40-pixel cell, the same vertices over about two screens of fill.
// The second (indexed) sends each attachment as an indexed list (each point
// once) at 1, as plain triangle lists at 0.
void PoseAndDrawGL(benchmark::State& state, bool clipping) {
    if (!StartDevice()) {
        state.SkipWithError("no X display / GL context");
        return;
    }
    Scene scene(clipping);
    if (!scene.error.empty()) {
        state.SkipWithError(scene.error.c_str());
        return;
    }
    const float scale = float(state.range(0)) / 100;
    const AllocVertsFn saved = GR_AllocVerts;
    if (state.range(1) == 0) GR_AllocVerts = PlainVerts;
    float frame = 0;
    RunFrames(state, [&] {
        frame += 1;
        for (int i = 0; i < kInstances; ++i) {
            CInstanceSkeleton& s = scene.states[size_t(i)];
            const float x = float(i % 20) * 40, y = float(i / 20) * 40, angle = float(i % 360);
            s.Pose(nullptr, nullptr, frame + float(i), x, y, scale, scale, angle);
            scene.sk.DrawSkeleton(s.skeleton, 0xFFFFFF, 1, angle, x, y);
        }
    });
    GR_AllocVerts = saved;
    state.SetItemsProcessed(state.iterations() * kInstances);
}
void BM_PoseAndDraw200GL(benchmark::State& state) { PoseAndDrawGL(state, false); }
void BM_PoseAndDraw200ClippedGL(benchmark::State& state) { PoseAndDrawGL(state, true); }
BENCHMARK(BM_PoseAndDraw200GL)
    ->ArgNames({"scale", "indexed"})
    ->ArgsProduct({{100, 50}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PoseAndDraw200ClippedGL)
    ->ArgNames({"scale", "indexed"})
    ->ArgsProduct({{100, 50}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Index count of the indexed lists the vector row sends.
int64_t s_vectorIndices = 0;
void* CountedIndexed(CDeviceTexture* tex, int formatId, int vertexCount, int indexCount, uint16_t** indices,
                     int* base) {
    s_vectorIndices += indexCount;
    return Graphics::AllocIndexedVerts(tex, formatId, vertexCount, indexCount, indices, base);
}

// How the vector rows move their sprites from frame to frame.
enum class Scroll { Standing, View, Sprites };

// 1,000 vector sprites drawn each frame, standing or moved by a whole pixel a
// frame (the view or the sprites), with vertices sent as indexed lists or as
// plain triangle lists. The first two frames are untimed by the rows: the
// sprites' first draw, and the second, at whose end their cached images are
// made ("first_ms", "fill_ms"); the rows time the frames after.
// "gl_triangles": the triangles a frame gives GL; "images_made": images made
// in the timed frames, none while moves by whole pixels reuse them.
void VectorRow(benchmark::State& state, bool indexed, Scroll scroll) {
    if (!StartDevice()) {
        state.SkipWithError("no X display / GL context");
        return;
    }
    CSprite sprite;
    std::string err;
    if (!knbench::LoadVectorStrip(&sprite, &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    g_VectorAAEnabled = true;
    g_VectorAALevel = 0.5f;
    const AllocVertsFn saved = GR_AllocVerts;
    const AllocIndexedFn savedIndexed = GR_AllocIndexed;
    if (!indexed) GR_AllocVerts = PlainVerts;
    GR_AllocIndexed = CountedIndexed;
    int frame = 0;
    const auto drawAll = [&] {
        // Back and forth over 64 pixels, so that the sprites stay in view.
        const int step = frame % 128 < 64 ? frame % 64 : 64 - frame % 64;
        ++frame;
        const float view = scroll == Scroll::View ? float(step) : 0, by = scroll == Scroll::Sprites ? float(step) : 0;
        if (view != 0) GR_View_SetRect(view, 0, kScreenW, kScreenH, 0);
        for (int i = 0; i < kSprites; ++i)
            sprite.DrawVector(0, 0xFFFFFF, 0, 0, float(i % 25) * 40 + 10 - by, float(i / 25) * 19 + 4, 0.4f, 2.0f,
                              float(i % 360), 1);
    };
    double warm[2];
    for (double& ms : warm) {
        const auto t0 = std::chrono::steady_clock::now();
        DrawFrame(drawAll);
        End_Frame(false);
        g_GL->Finish();
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    s_vectorIndices = 0;
    const int64_t fills = VectorCache::GetStats().fills;
    RunFrames(state, drawAll);
    state.counters["first_ms"] = warm[0];
    state.counters["fill_ms"] = warm[1];
    state.counters["images_made"] = double(VectorCache::GetStats().fills - fills);
    // RunFrames draws one more frame than it times, to read it back.
    const double frames = double(state.iterations() + 1);
    state.counters["gl_triangles"] = !indexed ? state.counters["gl_vertices"].value / 3
                                              : double(s_vectorIndices) / 3 / frames;
    GR_AllocVerts = saved;
    GR_AllocIndexed = savedIndexed;
    g_VectorAAEnabled = false;
    VectorCache::Reset();
    state.SetItemsProcessed(state.iterations() * kSprites);
}

// indexed:1 sends each mesh as an indexed list (each point once, without the
// triangles that light no pixel), indexed:0 as plain triangle lists, side by
// side in one run. The same sprites drawn the same way every frame come from
// the image cache from the third frame on where vertices go to the device's
// batch (indexed:1; the plain lists go through a stand-in the drawer takes
// for a capture).
void BM_VectorSprites1000GL(benchmark::State& state) { VectorRow(state, state.range(0) != 0, Scroll::Standing); }
BENCHMARK(BM_VectorSprites1000GL)->ArgName("indexed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same sprites under a view scrolled by a whole pixel a frame (moved:0)
// and moved by a whole pixel a frame themselves (moved:1): the images made in
// the second frame serve every frame after, wherever the sprites are.
void BM_VectorSprites1000ScrolledGL(benchmark::State& state) {
    VectorRow(state, true, state.range(0) ? Scroll::Sprites : Scroll::View);
}
BENCHMARK(BM_VectorSprites1000ScrolledGL)
    ->ArgName("moved")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- Unchanged poses against a full pose ------------------------------------

// The thread's CPU time: both sides stay comparable on a busy machine.
double ThreadNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// One skeleton posed at a new frame each time, and posed again unchanged,
// both without and with an instance (the draw and collision path of an
// instance whose animation, frame, bones and place stay put).
void BM_UnchangedPoseVsFull(benchmark::State& state) {
    Scene scene(false);
    if (!scene.error.empty()) {
        state.SkipWithError(scene.error.c_str());
        return;
    }
    CInstance inst(100, 100, 900001, 0, false);
    CInstanceSkeleton& s = scene.states[0];
    CInstanceSkeleton& still = scene.states[1];
    CInstance* instance = state.range(0) ? &inst : nullptr;
    constexpr int kPoses = 2000;
    float frame = 1;
    still.Pose(instance, nullptr, frame, 100, 100, 1, 1, 30);
    double fullNs = 0, unchangedNs = 0;
    for (auto _ : state) {
        double t0 = ThreadNs();
        for (int k = 0; k < kPoses; ++k) {
            frame += 1;
            benchmark::DoNotOptimize(s.Pose(instance, nullptr, frame, 100, 100, 1, 1, 30));
        }
        fullNs += ThreadNs() - t0;
        t0 = ThreadNs();
        for (int k = 0; k < kPoses; ++k) benchmark::DoNotOptimize(still.Pose(instance, nullptr, 1, 100, 100, 1, 1, 30));
        unchangedNs += ThreadNs() - t0;
    }
    const double n = double(state.iterations()) * kPoses;
    state.counters["full_ns"] = fullNs / n;
    state.counters["unchanged_ns"] = unchangedNs / n;
    state.counters["unchanged_over_full"] = unchangedNs / fullNs;
    state.counters["within_1pct"] = unchangedNs <= 0.01 * fullNs ? 1 : 0;
}
BENCHMARK(BM_UnchangedPoseVsFull)->ArgName("instance")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
