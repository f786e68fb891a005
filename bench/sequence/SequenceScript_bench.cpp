// What scripts pay for curves and structs: animcurve_channel_evaluate on a
// 100-point linear channel called from bytecode against a Lua 5.4 function
// doing the same bisection and lerp over a table ("vm_over_lua" is the ratio
// of the times per call, "within_1_5x" whether it is at most 1.5), and a
// node's "posx" read from bytecode into a local against a Lua table field
// read into a local (the ratio is reported), and the same two loops with
// the node itself stored instead, so the read's own share shows beside the
// loop's.
#include <benchmark/benchmark.h>

#include <string>

#include "../common/BenchGame.h"
#include "../common/BenchLua.h"
#include "core/Code_Function.h"
#include "core/GCObjects.h"
#include "game/Run_Functions.h"
#include "sequence/AnimCurve.h"
#include "sequence/Sequence_Manager.h"
#include "run/Run_Builtins.h"

namespace {

constexpr int kCalls = 1000000;
CAnimCurveChannel* s_channel = nullptr;
TrackEvalNode* s_node = nullptr;

void B_Channel(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitObject(&r, s_channel); }
void B_Node(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitObject(&r, s_node); }

void InitOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    Bench_InitRunLoopOnce();
    // The whole table as a version-2 game has it (the curve builtins are
    // only there for such games).
    g_GameForm.version2 = true;
    Builtin_Clear();
    Builtins_InitModuleRows();
    InitKNLFunctions();
    s_channel = new CAnimCurveChannel();
    GC_AddRoot(s_channel);
    for (int i = 0; i < 100; ++i) {
        auto* p = new CCurvePoint();
        p->posx = float(i) / 99.0f;
        p->value = float((i * 37) % 100);
        s_channel->points.push_back(p);
    }
    s_node = new TrackEvalNode();
    s_node->posx = 1.5f;
    GC_AddRoot(s_node);
    Builtin_Register("bench_channel", B_Channel, 0, 0);
    Builtin_Register("bench_node", B_Node, 0, 0);
}

// kCalls times the body, with the struct in local.c.
std::string VmLoop(const char* make, const std::string& body) {
    return std::string(".code main\n    call.i ") + make +
           " 0\n    pop.v.v local.c\n    push.i 0\n    pop.v.i local.i\nloop:\n" + body +
           "    push.v local.i\n    push.i.e 1\n    add.i.v\n    pop.v.v local.i\n    push.v local.i\n"
           "    push.i 1000000\n    set.i.v lt\n    bt loop\n.end\n";
}

const char* kLuaEvaluate = R"(
local xs, vs = {}, {}
for i = 0, 99 do xs[i + 1] = i / 99; vs[i + 1] = (i * 37) % 100 end
local function evaluate(x)
  local n = #xs
  if x < 0 then x = 0 elseif x > 1 then x = 1 end
  local lo, hi = 1, n
  local mid = (lo + hi) // 2
  while mid ~= lo do
    if xs[mid] > x then hi = mid else lo = mid end
    mid = (lo + hi) // 2
  end
  local ax, bx = xs[lo], xs[lo + 1]
  if ax == bx then return vs[lo] end
  return vs[lo] + (vs[lo + 1] - vs[lo]) * (x - ax) / (bx - ax)
end
for i = 1, 1000000 do evaluate(0.37) end
)";
const char* kLuaField = R"(
local node = {posx = 1.5}
local v
for i = 1, 1000000 do v = node.posx end
)";
const char* kLuaLoop = R"(
local node = {posx = 1.5}
local v
for i = 1, 1000000 do v = node end
)";

void BM_ChannelEvaluateBytecodeVsLua(benchmark::State& state) {
    InitOnce();
    BenchVmLuaPair p(VmLoop("bench_channel", "    push.d 0.37\n    conv.d.v\n    push.v local.c\n"
                                             "    call.i animcurve_channel_evaluate 2\n    popz.v\n"),
                     kLuaEvaluate, kCalls);
    p.Measure(state);
}
BENCHMARK(BM_ChannelEvaluateBytecodeVsLua)->Unit(benchmark::kMillisecond);

void BM_NodePosxReadBytecodeVsLua(benchmark::State& state) {
    InitOnce();
    BenchVmLuaPair p(VmLoop("bench_node", "    push.v local.c\n    push.v stack.posx\n    pop.v.v local.v\n"), kLuaField,
                     kCalls);
    p.Measure(state);
}
BENCHMARK(BM_NodePosxReadBytecodeVsLua)->Unit(benchmark::kMillisecond);

void BM_LoopWithoutReadBytecodeVsLua(benchmark::State& state) {
    InitOnce();
    BenchVmLuaPair p(VmLoop("bench_node", "    push.v local.c\n    pop.v.v local.v\n"), kLuaLoop, kCalls);
    p.Measure(state);
}
BENCHMARK(BM_LoopWithoutReadBytecodeVsLua)->Unit(benchmark::kMillisecond);

}  // namespace
