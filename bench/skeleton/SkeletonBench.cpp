// 200 instances of a skeleton of 50 bones and 30 slots (28 regions, a mesh
// of 40 vertices each weighted to two bones, a clipping slot) posed at a new
// frame and drawn each iteration into a vertex sink that keeps nothing: the
// animation applied to every bone, world transforms, bounds, skinning and
// vertex writing, the work of one frame, with the clipping slot empty and
// shown. Should fit a 16 ms frame on one core. A pose that changes nothing
// (the collision tests' path) against a full pose of the same skeleton:
// under 1 % of it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Texture.h"
#include "sprite/Skeleton.h"

namespace {

constexpr int kInstances = 200;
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

// One skeleton posed at a new frame each time, and posed again unchanged.
void Pose(benchmark::State& state, bool changed) {
    Scene scene(false);
    if (!scene.error.empty()) {
        state.SkipWithError(scene.error.c_str());
        return;
    }
    CInstanceSkeleton& s = scene.states[0];
    float frame = 1;
    s.Pose(nullptr, nullptr, frame, 100, 100, 1, 1, 30);
    for (auto _ : state) {
        if (changed) frame += 1;
        benchmark::DoNotOptimize(s.Pose(nullptr, nullptr, frame, 100, 100, 1, 1, 30));
    }
}
void BM_FullPose(benchmark::State& state) { Pose(state, true); }
void BM_UnchangedPose(benchmark::State& state) { Pose(state, false); }
BENCHMARK(BM_FullPose)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnchangedPose)->Unit(benchmark::kMicrosecond);

}  // namespace
