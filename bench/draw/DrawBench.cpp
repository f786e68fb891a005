// What the drawing builtins cost on the CPU, each against a peer in the same
// run: draw_sprite_ext called from bytecode with a back end that hands out a
// scratch vertex buffer (no device work) against a Lua 5.4 function that
// packs the same 20 floats (4 corners of x, y, u, v, colour) into a table
// ("vm_over_lua", target 1.5); matrix_build and matrix_multiply from bytecode
// against glm doing the same products plus one trivial builtin call
// ("vm_over_glm_plus_call", target 1.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#define GLM_FORCE_DEPTH_ZERO_TO_ONE
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "../common/BenchGame.h"
#include "../common/BenchVm.h"
#include "KnAsmLoad.h"
#include "core/GC.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Draw.h"
#include "instance/Instance.h"
#include "game/Run_Functions.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"
#include "run/Run_Builtins.h"

namespace {

constexpr int kCalls = 200000;

// The back end that keeps nothing: every request gets the same scratch.
alignas(16) uint8_t s_scratch[1 << 16];
int64_t s_requests = 0;
void* ScratchVerts(int, CDeviceTexture*, int, int count) {
    ++s_requests;
    return count * 36 <= (int)sizeof s_scratch ? s_scratch : nullptr;
}
void* ScratchQuads(CDeviceTexture*, int, int quads, int) {
    ++s_requests;
    return quads * 4 * 36 <= (int)sizeof s_scratch ? s_scratch : nullptr;
}

int s_sprite = -1;

void InitOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    Bench_InitRunLoopOnce();
    Builtins_ProvideAll();
    Graphics_RegisterBuiltins();
    Graphics3D_RegisterBuiltins();
    Game_RegisterBuiltins();
    Misc_RegisterBuiltins();
    Math_RegisterBuiltins();
    GR_InstallDeviceHooks();
    GR_AllocVerts = ScratchVerts;
    // The scratch stands for the batch itself: quads come as four vertices
    // each, as the batch takes them.
    GR_BatchAllocVerts = ScratchVerts;
    GR_AllocQuads = ScratchQuads;
    s_sprite = Sprite_AddEmpty();
    CBitmap32* b = new CBitmap32(16, 16, 0xFFFFFF);
    for (int i = 0; i < 16 * 16; ++i) b->GetPixels()[i * 4 + 3] = 255;
    Sprite_Data(s_sprite)->SetFromBitmaps(&b, 1, 8, 8, false);
}

std::string Loop(const std::string& body, int count = kCalls) {
    return ".code main\n    push.i 0\n    pop.v.i local.i\nloop:\n" + body +
           "    push.v local.i\n    push.i.e 1\n    add.i.v\n    pop.v.v local.i\n"
           "    push.v local.i\n    push.i " + std::to_string(count) + "\n    set.i.v lt\n    bt loop\n.end\n";
}

// draw_sprite_ext(sprite, 0, i, i, 1.5, 1.5, i, c_white, 0.5): position,
// rotation and the rest vary with the loop counter.
std::string SpriteLoop() {
    return Loop("    push.d 0.5\n    conv.d.v\n    push.i 16777215\n    conv.i.v\n    push.v local.i\n"
                "    push.d 1.5\n    conv.d.v\n    push.d 1.5\n    conv.d.v\n    push.v local.i\n    push.v local.i\n"
                "    push.i 0\n    conv.i.v\n    push.i " + std::to_string(s_sprite) +
                "\n    conv.i.v\n    call.i draw_sprite_ext 9\n    popz.v\n");
}

const char* kLuaPack =
    "local function quad(x, y, xs, ys, rot, col, alpha)\n"
    "  local c, s = math.cos(rot), math.sin(rot)\n"
    "  local w, h = 8 * xs, 8 * ys\n"
    "  return { x - c*w + s*h, y - s*w - c*h, 0, 0, col, x + c*w + s*h, y + s*w - c*h, 1, 0, col,\n"
    "           x + c*w - s*h, y + s*w + c*h, 1, 1, col, x - c*w - s*h, y - s*w + c*h, 0, 1, col }\n"
    "end\n"
    "for i = 0, N - 1 do quad(i, i, 1.5, 1.5, i, 16777215, 0.5) end\n";

// matrix_build(i, 2, 3, 10, 20, i, 1, 2, 3), then matrix_multiply of the
// built matrix with itself (the product dropped). A frame's worth of rounds
// at a time: the collector runs between them, as it does between frames.
constexpr int kMatrixRounds = 2000;
std::string MatrixLoop() {
    return Loop("    push.d 3\n    conv.d.v\n    push.d 2\n    conv.d.v\n    push.d 1\n    conv.d.v\n"
                "    push.v local.i\n    push.d 20\n    conv.d.v\n    push.d 10\n    conv.d.v\n"
                "    push.d 3\n    conv.d.v\n    push.d 2\n    conv.d.v\n    push.v local.i\n"
                "    call.i matrix_build 9\n    pop.v.v local.m\n"
                "    push.v local.m\n    push.v local.m\n    call.i matrix_multiply 2\n    popz.v\n",
                kMatrixRounds);
}

// Two trivial builtin calls a round: what the glm side adds for the calls.
std::string CallLoop() {
    return Loop("    push.v local.i\n    call.i abs 1\n    popz.v\n    push.v local.i\n    call.i abs 1\n    popz.v\n",
                kMatrixRounds);
}

// The thread's CPU time, so both sides stay comparable on a busy machine.
double ThreadNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}
template <class F>
double NsPerCall(F&& f, int count = kCalls) {
    const double t0 = ThreadNs();
    f();
    return (ThreadNs() - t0) / count;
}

struct Vm {
    knasm::AsmProgram prog;
    bool ok = false;
    std::string error;
    explicit Vm(const std::string& src) { ok = prog.Load(src, &error); }
    double Run(int count = kCalls) {
        return NsPerCall([&] { prog.Run("main", nullptr, nullptr, nullptr); }, count);
    }
};

void BM_DrawSpriteExtNullBackEndVsLua(benchmark::State& state) {
    InitOnce();
    Vm vm(SpriteLoop());
    if (!vm.ok) {
        state.SkipWithError(vm.error.c_str());
        return;
    }
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_pushinteger(L, kCalls);
    lua_setglobal(L, "N");
    if (luaL_loadstring(L, kLuaPack) != LUA_OK) {
        state.SkipWithError(lua_tostring(L, -1));
        lua_close(L);
        return;
    }
    const int chunk = luaL_ref(L, LUA_REGISTRYINDEX);
    double ownNs = 0, luaNs = 0;
    s_requests = 0;
    for (auto _ : state) {
        ownNs += vm.Run();
        luaNs += NsPerCall([&] {
            lua_rawgeti(L, LUA_REGISTRYINDEX, chunk);
            lua_call(L, 0, 0);
        });
    }
    lua_close(L);
    const double n = (double)state.iterations();
    state.counters["vm_ns_per_call"] = ownNs / n;
    state.counters["lua_ns_per_call"] = luaNs / n;
    state.counters["vm_over_lua"] = ownNs / luaNs;
    // 1 when every call reached the back end for its vertices.
    state.counters["batches_per_call"] = (double)s_requests / (n * kCalls);
    state.counters["within_1_5x"] = ownNs <= 1.5 * luaNs ? 1 : 0;
}
BENCHMARK(BM_DrawSpriteExtNullBackEndVsLua)->Unit(benchmark::kMillisecond);

void BM_MatrixBuildMultiplyVsGlm(benchmark::State& state) {
    InitOnce();
    Vm vm(MatrixLoop()), calls(CallLoop());
    if (!vm.ok || !calls.ok) {
        state.SkipWithError((vm.error + calls.error).c_str());
        return;
    }
    double ownNs = 0, glmNs = 0, callNs = 0;
    for (auto _ : state) {
        for (int frame = 0; frame < 20; ++frame) {
            ownNs += vm.Run(kMatrixRounds) / 20;
            callNs += calls.Run(kMatrixRounds) / 20;
            state.PauseTiming();
            GC_Collect(-1);
            state.ResumeTiming();
        }
        glmNs += NsPerCall([&] {
            for (int i = 0; i < kCalls; ++i) {
                const float f = (float)i;
                glm::mat4 m = glm::translate(glm::mat4(1.0f), glm::vec3(f, 2, 3));
                m = glm::rotate(m, glm::radians(f), glm::vec3(0, 0, 1));
                m = glm::rotate(m, glm::radians(10.0f), glm::vec3(1, 0, 0));
                m = glm::rotate(m, glm::radians(20.0f), glm::vec3(0, 1, 0));
                m = glm::scale(m, glm::vec3(1, 2, 3));
                glm::mat4 p = m * m;
                benchmark::DoNotOptimize(p);
            }
        });
    }
    const double n = (double)state.iterations();
    const double peer = glmNs + callNs;
    state.counters["vm_ns_per_round"] = ownNs / n;
    state.counters["glm_ns_per_round"] = glmNs / n;
    state.counters["two_calls_ns"] = callNs / n;
    state.counters["vm_over_glm_plus_call"] = ownNs / peer;
    state.counters["within_1_5x"] = ownNs <= 1.5 * peer ? 1 : 0;
}
BENCHMARK(BM_MatrixBuildMultiplyVsGlm)->Unit(benchmark::kMillisecond);

}  // namespace
