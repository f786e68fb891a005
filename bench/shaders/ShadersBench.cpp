// Vertex building and shader passes side by side: one million vertex
// elements through the fast and the checked builder against a plain loop
// appending the same bytes to a std::vector (counters "fast_over_vector" and
// "checked_over_vector"); a full-screen filter over a 1280 x 720 surface
// against the same frame without it; a frozen 100,000-vertex buffer
// submitted per frame. Under Xvfb the driver is Mesa's llvmpipe, so the GL
// rows measure CPU rendering, not a GPU.
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/GC.h"
#include "vm/JS_Object.h"
#include "core/MemoryManager.h"
#include "graphics/Buffer_Vertex.h"
#include "room/Effects.h"
#include "room/FilterHost.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_View.h"
#include "graphics/Shader.h"
#include "../common/BenchBuiltins.h"
#include "linux/GLApiM.h"
#include "linux/Graphics_FunctionsM.h"
#include "game/Event.h"
#include "game/Run_Functions.h"
#include "game/Runner_Form.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/Variable_Access.h"

namespace {

// Each pass of the build loops writes one position and one colour, so they run 500,000 times and
// make 500,000 vertices.
constexpr int kElements = 1000000;  // positions and colours, half each

void InitBuiltins() { Bench_InitBuiltins(); }
BuiltinHandler Handler(const char* name) { return Bench_Handler(name); }
RValue Call(const char* name, std::initializer_list<RValue> in) { return Bench_Call(name, in); }
RValue Num(double d) { return Bench_Num(d); }

// Seconds spent writing kElements elements through the current handler set.
double BuildSeconds(RValue format) {
    RValue buffer = Call("vertex_create_buffer", {});
    // The handlers are looked up by name before the clock starts, so the loop pays for direct
    // handler calls and not for the lookup. Creating and deleting the buffer are left out of the
    // time as well.
    BuiltinHandler begin = Handler("vertex_begin"), pos = Handler("vertex_position"),
                   col = Handler("vertex_colour"), end = Handler("vertex_end");
    RValue r, a[3];
    // a[0] holds the buffer for the whole run, while a[1] and a[2] are overwritten before each
    // call. The format in a[1] is needed only by the begin call.
    a[0] = buffer;
    a[1] = format;
    const auto t0 = std::chrono::steady_clock::now();
    begin(r, nullptr, nullptr, 2, a);
    for (int i = 0; i < kElements / 2; ++i) {
        // Positions walk along rows of 1024 points: i = 1025 gives (1, 1) and the last, i =
        // 499,999, gives (287, 488).
        a[1] = Num(i & 1023);
        a[2] = Num(i >> 10);
        pos(r, nullptr, nullptr, 3, a);
        a[1] = Num(0xFFFFFF);
        a[2] = Num(1);
        col(r, nullptr, nullptr, 3, a);
    }
    end(r, nullptr, nullptr, 1, a);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Call("vertex_delete_buffer", {buffer});
    return s;
}

// The baseline appends 8 bytes of position and 4 of colour per vertex, 6,000,000 bytes in all.
// Nothing is reserved, so the time includes the vector's reallocations as it grows.
double VectorSeconds() {
    std::vector<uint8_t> bytes;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kElements / 2; ++i) {
        const float xy[2] = {float(i & 1023), float(i >> 10)};
        const uint8_t* p = reinterpret_cast<const uint8_t*>(xy);
        bytes.insert(bytes.end(), p, p + 8);
        const uint32_t c = 0xFFFFFFFFu;
        const uint8_t* q = reinterpret_cast<const uint8_t*>(&c);
        bytes.insert(bytes.end(), q, q + 4);
    }
    // Without this the compiler could drop the loop, as nothing else reads the bytes.
    benchmark::DoNotOptimize(bytes.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_VertexElements(benchmark::State& state) {
    InitBuiltins();
    // The elements are added in the order in which BuildSeconds writes them for each vertex,
    // position and then colour.
    Call("vertex_format_begin", {});
    Call("vertex_format_add_position", {});
    Call("vertex_format_add_colour", {});
    RValue format = Call("vertex_format_end", {});
    double fast = 0, checked = 0, vec = 0;
    for (auto _ : state) {
        // The mode is global, so it is set before each build. All three variants run in every
        // iteration, so a slow spell of the machine tends to touch them alike.
        VertexBuilder_SetChecked(false);
        fast += BuildSeconds(format);
        VertexBuilder_SetChecked(true);
        checked += BuildSeconds(format);
        vec += VectorSeconds();
    }
    // The ratios are taken from times summed over all iterations: 0.06 s against 0.02 s gives 3,
    // which still passes the 3x check below.
    state.counters["fast_over_vector"] = fast / vec;
    state.counters["checked_over_vector"] = checked / vec;
    state.counters["fast_within_3x"] = fast <= 3 * vec;
    state.counters["checked_within_6x"] = checked <= 6 * vec;
}
// The reported time spans all three builds of an iteration, so the comparison has to be read from
// the counters.
BENCHMARK(BM_VertexElements)->Unit(benchmark::kMillisecond)->Iterations(5);

bool StartDevice() { return Bench_StartDevice(); }

const char* kVertex =
    "#version 120\nattribute vec3 in_Position;\nattribute vec4 in_Colour;\nattribute vec2 in_TextureCoord;\n"
    "uniform mat4 kn_Matrices[5];\nvarying vec2 v_uv;\nvoid main() {\n"
    "    gl_Position = kn_Matrices[4] * vec4(in_Position, 1.0);\n    v_uv = in_TextureCoord;\n}\n";
// Averages each texel with its neighbour one texel step away on both axes, so 1.0 beside 0.0 gives
// 0.5. That costs two texture reads per pixel, and alpha is forced to 1.
const char* kFragment =
    "#version 120\nuniform sampler2D kn_BaseTexture;\nuniform vec2 kn_pSurfaceTexelSize;\nvarying vec2 v_uv;\n"
    "void main() {\n    vec4 c = texture2D(kn_BaseTexture, v_uv);\n"
    "    vec4 n = texture2D(kn_BaseTexture, v_uv + kn_pSurfaceTexelSize);\n"
    "    gl_FragColor = vec4((c.rgb + n.rgb) * 0.5, 1.0);\n}\n";

// One frame into a 1280 x 720 surface: a clear and 2,000 rectangles, then
// (with the filter) the full-screen pass; finished on the GPU.
void BM_FullScreenFilter(benchmark::State& state) {
    if (!StartDevice()) {
        state.SkipWithError("no X display / GL context");
        return;
    }
    // Static because the function runs again for each argument: the shader is loaded once and
    // stays alive between runs, along with the name array it points to.
    static CShader shader;
    static const char* names[] = {"in_Position", "in_Colour", "in_TextureCoord"};
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        shader.name = "bench_filter";
        shader.vertexSource = kVertex;
        shader.pixelSource = kFragment;
        shader.attributeCount = 3;
        shader.attributeNames = names;
        Shader_Load(&shader);
    }
    const bool withFilter = state.range(0) != 0;
    auto* host = new FilterHost(&shader, nullptr);
    // The host is rooted so that a collection during the frames cannot free it. GC_PopRoots(1) at
    // the end matches this push and must stay paired with it.
    GC_PushRoot(host);
    const int surface = GR_Surface_Create(1280, 720, -1, 6);
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        GR_Surface_SetTarget(0, surface);
        GR_Draw_Clear(0xFF000000u);
        // The 16 x 16 rectangles are spread by the remainders: i = 1300 starts at (20, 460).
        for (int i = 0; i < 2000; ++i)
            GR_Draw_RectangleSimple(false, float(i % 1280), float((i * 7) % 720), float(i % 1280 + 16),
                                    float((i * 7) % 720 + 16));
        // The pass runs after the rectangles and before the target is reset, while the surface is
        // still bound.
        if (withFilter) {
            event_type = 8;
            event_number = 0;
            host->LayerEnd();
        }
        GR_Surface_ResetTarget();
        Graphics::Flush();
        // GL may return before its work is done, so the clock is read only after Finish has waited
        // for it.
        g_GL->Finish();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // With 30 samples this takes index 15, the upper of the two middle values. The median keeps a
    // few slow frames from swaying the result.
    state.counters["median_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
    GR_Surface_Free(surface, true);
    GC_PopRoots(1);
    g_EffectsManager.Shutdown();
}
// Argument 0 draws the frame without the filter and 1 with it, so the difference between the two
// medians is the cost of the pass.
BENCHMARK(BM_FullScreenFilter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(30);

// A frozen buffer of 100,000 triangle-list vertices submitted per frame.
void BM_FrozenSubmit(benchmark::State& state) {
    if (!StartDevice()) {
        state.SkipWithError("no X display / GL context");
        return;
    }
    Call("vertex_format_begin", {});
    Call("vertex_format_add_position", {});
    Call("vertex_format_add_colour", {});
    RValue format = Call("vertex_format_end", {});
    RValue buffer = Call("vertex_create_buffer", {});
    Call("vertex_begin", {buffer, format});
    for (int i = 0; i < 100000; ++i) {
        // The remainders keep points inside the 256 x 256 surface: i = 100 gives (20, 188).
        // Neighbours differ by (13, 7), so a triangle's points lie on one line and cover nothing
        // unless a coordinate wraps between them.
        Call("vertex_position", {buffer, Num((i * 13) % 256), Num((i * 7) % 256)});
        Call("vertex_colour", {buffer, Num(0xFFFFFF), Num(1)});
    }
    Call("vertex_end", {buffer});
    // Filling and freezing happen once, before the timed loop, so each frame pays only for
    // submitting the finished buffer.
    Call("vertex_freeze", {buffer});
    const int surface = GR_Surface_Create(256, 256, -1, 6);
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // The surface is not cleared, so each frame draws over the last and no clear is counted in
        // the time.
        GR_Surface_SetTarget(0, surface);
        Call("vertex_submit", {buffer, Num(4), Num(-1)});
        GR_Surface_ResetTarget();
        Graphics::Flush();
        g_GL->Finish();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
    GR_Surface_Free(surface, true);
    Call("vertex_delete_buffer", {buffer});
}
BENCHMARK(BM_FrozenSubmit)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
