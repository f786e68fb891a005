// Variable reads and writes per second by scope: an instance's named and
// builtin variables, globals and locals, each read and written once per
// loop pass of an assembled program; the access routines called directly;
// and self.x / self.y updated from bytecode (on self, and through the
// instance's reference in a local) against Lua 5.4 table fields doing the
// same in the same run ("vm_over_lua", target 1.0).
#include <benchmark/benchmark.h>

#include <string>

#include "../common/BenchLua.h"
#include "KnAsmLoad.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "instance/Instance.h"
#include "instance/Instance_Services.h"
#include "vm/Code_Variable.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Try.h"
#include "run/Variable_BuiltInRows.h"
#include "vm/Variable_Access.h"
#include "vm/Variable_Global.h"

namespace {

constexpr int kPasses = 100000;

CInstance* InitOnce() {
    static CInstance* inst = nullptr;
    if (inst) return inst;
    MemoryManager::Init();
    VM_Init();
    VM_RegisterHookBuiltins();
    g_VMErrorHost.headless = true;
    Variable_BuiltIn_Init();
    Variable_Global_Init();
    Instance_InstallVMServices();
    inst = Instance_Create(0, 0, 100001, -1, false);
    InstanceMap_Insert(inst);
    return inst;
}

// One pass: v = v + 1 on the variable, then the loop counter.
std::string Loop(const std::string& var) {
    std::string s = ".code main\n    push.i.e 0\n    pop.v.i local.i\n    push.i.e 0\n    pop.v.i " + var + "\nloop:\n";
    s += "    push.v " + var + "\n    push.i.e 1\n    add.i.v\n    pop.v.v " + var + "\n";
    s += "    push.v local.i\n    push.i.e 1\n    add.i.v\n    pop.v.v local.i\n";
    s += "    push.v local.i\n    push.i " + std::to_string(kPasses) + "\n    set.i.v lt\n    bt loop\n.end\n";
    return s;
}

void RunLoop(benchmark::State& state, const std::string& var) {
    CInstance* self = InitOnce();
    knasm::AsmProgram prog;
    std::string err;
    if (!prog.Load(Loop(var), &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    for (auto _ : state) prog.Run("main", nullptr, self, self);
    // One read and one write of the variable per pass.
    state.SetItemsProcessed(state.iterations() * kPasses * 2);
}

void BM_InstanceNamed(benchmark::State& s) { RunLoop(s, "self.hp"); }
void BM_InstanceBuiltin(benchmark::State& s) { RunLoop(s, "self.x"); }
void BM_Global(benchmark::State& s) { RunLoop(s, "global.score"); }
void BM_Local(benchmark::State& s) { RunLoop(s, "local.n"); }
void BM_ObjectTarget(benchmark::State& s) { RunLoop(s, "1+.hp"); }

void BM_DirectInstanceAccess(benchmark::State& state) {
    CInstance* self = InitOnce();
    int32_t named = VariableNames_FindOrAdd("direct_hp");
    int32_t speed = Variable_BuiltIn_Find("speed");
    RValue v, out;
    RValue_InitReal(&v, 1);
    for (auto _ : state) {
        Variable_SetValue(self, named, (int32_t)0x80000000, &v);
        Variable_GetValue(self, named, (int32_t)0x80000000, &out, false, false);
        Variable_SetValue(self, speed, (int32_t)0x80000000, &v);
        Variable_GetValue(self, speed, (int32_t)0x80000000, &out, false, false);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * 4);
}

// x = x + 1.5; y = y - 0.25 on self, a million times a call: two reads and
// two writes of builtin variables a pass, as compiled script writes them.
constexpr int kFieldPasses = 1000000;
const char* kLuaSelfXY = R"(
local o = { x = 0.0, y = 0.0 }
for i = 1, 1000000 do
  o.x = o.x + 1.5
  o.y = o.y - 0.25
end
)";

std::string SelfXYLoop() {
    std::string s = ".code main\n    push.i.e 0\n    pop.v.i self.x\n    push.i.e 0\n    pop.v.i self.y\n";
    s += "    push.i.e 0\n    pop.v.i local.i\nloop:\n";
    s += "    push.v self.x\n    push.d 1.5\n    add.d.v\n    pop.v.v self.x\n";
    s += "    push.v self.y\n    push.d 0.25\n    sub.d.v\n    pop.v.v self.y\n";
    s += "    push.v local.i\n    push.i.e 1\n    add.i.v\n    pop.v.v local.i\n";
    s += "    push.v local.i\n    push.i " + std::to_string(kFieldPasses) + "\n    set.i.v lt\n    bt loop\n.end\n";
    return s;
}

// The same through the instance's reference in a local (inst.x = inst.x + 1.5).
std::string RefXYLoop() {
    std::string s = ".code main\n    push.v self.id\n    pop.v.v local.o\n    push.i.e 0\n    pop.v.i self.x\n";
    s += "    push.i.e 0\n    pop.v.i self.y\n    push.i.e 0\n    pop.v.i local.i\nloop:\n";
    s += "    push.v local.o\n    push.v stack.x\n    push.d 1.5\n    add.d.v\n    push.v local.o\n    pop.v.v stack.x\n";
    s += "    push.v local.o\n    push.v stack.y\n    push.d 0.25\n    sub.d.v\n    push.v local.o\n    pop.v.v stack.y\n";
    s += "    push.v local.i\n    push.i.e 1\n    add.i.v\n    pop.v.v local.i\n";
    s += "    push.v local.i\n    push.i " + std::to_string(kFieldPasses) + "\n    set.i.v lt\n    bt loop\n.end\n";
    return s;
}

void BM_RefXYBytecodeVsLua(benchmark::State& state) {
    CInstance* self = InitOnce();
    BenchVmLuaPair p(RefXYLoop(), kLuaSelfXY, 1, self);
    p.Measure(state);
    state.counters["target_ratio"] = 1;
}

void BM_SelfXYBytecodeVsLua(benchmark::State& state) {
    CInstance* self = InitOnce();
    BenchVmLuaPair p(SelfXYLoop(), kLuaSelfXY, 1, self);
    p.Measure(state);
    state.counters["target_ratio"] = 1;
}

void BM_BuiltinNameLookup(benchmark::State& state) {
    InitOnce();
    const char* names[] = {"x", "image_blend", "argument7", "not_a_builtin"};
    int k = 0;
    for (auto _ : state) benchmark::DoNotOptimize(Variable_BuiltIn_Find(names[k++ & 3]));
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_InstanceNamed);
BENCHMARK(BM_InstanceBuiltin);
BENCHMARK(BM_Global);
BENCHMARK(BM_Local);
BENCHMARK(BM_ObjectTarget);
BENCHMARK(BM_DirectInstanceAccess);
BENCHMARK(BM_BuiltinNameLookup);
BENCHMARK(BM_SelfXYBytecodeVsLua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefXYBytecodeVsLua)->Unit(benchmark::kMillisecond);
