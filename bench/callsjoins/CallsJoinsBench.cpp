// Script calls and string joins: each program runs from bytecode and as the
// same work in Lua 5.4, both in every benchmark iteration (so both see the
// same machine). The counters: time per call or per join of each side,
// "vm_over_lua" (the target is at most 1.0) and "within_1_5x".
//
//   calls          f(s, i) returning a + b, 10^6 calls a run
//   calls_local    the same through a local of the callee
//   join_array     10^6 one-character strings joined (string_join_ext against
//                  table.concat), the filling of the array included
//   concat_pair    t = a + b of two 8-byte strings, 10^6 times (against ..)
//   concat_append  s = s + "x", 20,000 appends (against s = s .. "x")
//   concat_chain4  t = a + b + c + d of four short strings (against
//                  a .. b .. c .. d)
//   concat_args8   string_concat of eight strings (against a .. b .. ... .. h)
//   string_format4 string("{0}, {1}, {2}, {3}", a, b, c, d) (against
//                  string.format("%s, %s, %s, %s", a, b, c, d))
#include <benchmark/benchmark.h>

#include <string>

#include "../common/BenchLua.h"
#include "../common/BenchVm.h"
#include "core/Code_Function.h"
#include "core/ScriptArray.h"
#include "game/Run_Functions.h"
#include "run/Run_Builtins.h"

namespace {

void InitOnce() {
    if (!BenchVm_InitOnce()) return;
    Builtins_ProvideAll();
    Math_RegisterBuiltins();
    Misc_RegisterBuiltins();
    static const BuiltinRow rows[] = {{"string", -1}, {"string_length", 1}, {"string_concat", -1},
                                      {"string_join_ext", -1}};
    int32_t f;
    for (const BuiltinRow& row : rows)
        if (!Builtin_Find(row.name, &f)) Builtin_RegisterRows(&row, 1);
    if (!Builtin_Find("@@NewKNLArray@@", &f)) Builtin_Register("@@NewKNLArray@@", F_NewKNLArray, -1, 0);
}

// A counting loop around `body` (n passes; local.i counts from 1).
std::string Loop(const std::string& setup, const std::string& body, int n) {
    return ".code main\n" + setup + "    push.i.e 1\n    pop.v.i local.i\nloop:\n" + body +
           "    push.v local.i\n    push.i.e 1\n    add.i.v\n    pop.v.v local.i\n"
           "    push.v local.i\n    push.i " + std::to_string(n) + "\n    set.i.v le\n    bt loop\n.end\n";
}

std::string Str(const char* name, const char* text) {
    return std::string("    push.s \"") + text + "\"\n    conv.s.v\n    pop.v.v local." + name + "\n";
}

void Pair(benchmark::State& state, const std::string& vm, const std::string& lua, int calls, bool collect = false) {
    InitOnce();
    BenchVmLuaPair p(vm, lua.c_str(), calls);
    p.collect = collect;
    p.Measure(state);
}

constexpr int kCalls = 1000000;

void BM_calls(benchmark::State& s) {
    const std::string vm = ".code knl_Script_f args=2 script\n    push.v arg.argument0\n    push.v arg.argument1\n"
                           "    add.v.v\n    ret.v\n.end\n" +
                           Loop("    push.i.e 0\n    pop.v.i local.s\n",
                                "    push.v local.i\n    push.v local.s\n    call.i f 2\n    pop.v.v local.s\n", kCalls);
    Pair(s, vm,
         "local function f(a, b) return a + b end\nlocal s = 0\nfor i = 1, " + std::to_string(kCalls) +
             " do s = f(s, i) end\n",
         kCalls);
}

void BM_calls_local(benchmark::State& s) {
    const std::string vm = ".code knl_Script_g args=2 script\n    push.v arg.argument0\n    push.v arg.argument1\n"
                           "    add.v.v\n    pop.v.v local.t\n    push.v local.t\n    ret.v\n.end\n" +
                           Loop("    push.i.e 0\n    pop.v.i local.s\n",
                                "    push.v local.i\n    push.v local.s\n    call.i g 2\n    pop.v.v local.s\n", kCalls);
    Pair(s, vm,
         "local function g(a, b) local t = a + b return t end\nlocal s = 0\nfor i = 1, " + std::to_string(kCalls) +
             " do s = g(s, i) end\n",
         kCalls);
}

void BM_join_array(benchmark::State& s) {
    // Elements 0 .. n-1 here, 1 .. n in Lua: the same n strings.
    const std::string vm = ".code main\n    call.i @@NewKNLArray@@ 0\n    pop.v.v local.t\n    push.i.e 0\n"
                           "    pop.v.i local.i\nfill:\n    push.s \"x\"\n    conv.s.v\n    push.v local.i\n"
                           "    conv.v.i\n    pop.v.v local.t[]\n    push.v local.i\n    push.i.e 1\n    add.i.v\n"
                           "    pop.v.v local.i\n    push.v local.i\n    push.i 1000000\n    set.i.v lt\n    bt fill\n"
                           "    push.v local.t\n    push.s \"\"\n    conv.s.v\n    call.i string_join_ext 2\n"
                           "    popz.v\n.end\n";
    // The array is garbage after each run: a frame's collection step frees
    // it, as Lua's collector frees its table.
    Pair(s, vm, "local t = {}\nfor i = 1, 1000000 do t[i] = \"x\" end\nlocal s = table.concat(t)\n", 1, true);
}

void BM_concat_pair(benchmark::State& s) {
    const std::string vm = Loop(Str("a", "abcdefgh") + Str("b", "ijklmnop"),
                                "    push.v local.a\n    push.v local.b\n    add.v.v\n    pop.v.v local.t\n", kCalls);
    Pair(s, vm,
         "local a, b, t = \"abcdefgh\", \"ijklmnop\"\nfor i = 1, " + std::to_string(kCalls) + " do t = a .. b end\n",
         kCalls);
}

void BM_concat_append(benchmark::State& s) {
    const std::string vm =
        Loop(Str("s", ""), "    push.v local.s\n    push.s \"x\"\n    conv.s.v\n    add.v.v\n    pop.v.v local.s\n", 20000);
    Pair(s, vm, "local s = \"\"\nfor i = 1, 20000 do s = s .. \"x\" end\n", 20000);
}

constexpr int kJoins = 100000;
const char* const kParts[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};

std::string PartLocals(int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += Str(std::string(1, char('a' + i)).c_str(), kParts[i]);
    return s;
}
// The last argument is pushed first.
std::string PushParts(int n) {
    std::string s;
    for (int i = n - 1; i >= 0; i--) s += std::string("    push.v local.") + char('a' + i) + "\n";
    return s;
}
std::string LuaParts(int n) {
    std::string s = "local a, b, c, d, e, f, g, h = ";
    for (int i = 0; i < 8; i++) s += std::string(i ? ", " : "") + "\"" + kParts[i] + "\"";
    (void)n;
    return s + "\nlocal t\n";
}

void BM_concat_chain4(benchmark::State& s) {
    const std::string vm = Loop(PartLocals(4),
                                "    push.v local.a\n    push.v local.b\n    add.v.v\n    push.v local.c\n    add.v.v\n"
                                "    push.v local.d\n    add.v.v\n    pop.v.v local.t\n",
                                kJoins);
    Pair(s, vm, LuaParts(4) + "for i = 1, " + std::to_string(kJoins) + " do t = a .. b .. c .. d end\n", kJoins);
}

void BM_concat_args8(benchmark::State& s) {
    const std::string vm =
        Loop(PartLocals(8), PushParts(8) + "    call.i string_concat 8\n    pop.v.v local.t\n", kJoins);
    Pair(s, vm,
         LuaParts(8) + "for i = 1, " + std::to_string(kJoins) + " do t = a .. b .. c .. d .. e .. f .. g .. h end\n",
         kJoins);
}

void BM_string_format4(benchmark::State& s) {
    const std::string vm = Loop(PartLocals(4) + Str("fmt", "{0}, {1}, {2}, {3}"),
                                PushParts(4) + "    push.v local.fmt\n    call.i string 5\n    pop.v.v local.t\n",
                                kJoins);
    Pair(s, vm,
         LuaParts(4) + "for i = 1, " + std::to_string(kJoins) +
             " do t = string.format(\"%s, %s, %s, %s\", a, b, c, d) end\n",
         kJoins);
}

} // namespace

BENCHMARK(BM_calls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_calls_local)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_join_array)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_concat_pair)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_concat_append)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_concat_chain4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_concat_args8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_string_format4)->Unit(benchmark::kMillisecond);
