// The string builtins run through bytecode on 1 MB texts (ASCII and mixed
// UTF-8), against Lua 5.4 doing the same work in the same run. Lua runs first
// as a child ("lua5.4 strings.lua", timing itself); after the benchmarks a
// table prints each operation's time here divided by Lua's (target: at most
// 1.5).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../common/BenchVm.h"
#include "KnAsmLoad.h"
#include "core/Code_Function.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"
#include "game/Run_Functions.h"
#include "run/Run_Builtins.h"

namespace {

// Builds the 1 MB search text by repeating one phrase and ending with a word found nowhere else.
// The ASCII phrase is 28 bytes, so 35,715 copies give 1,000,020 bytes, or 1,000,026 with NEEDLE.
std::string MakeText(bool mixed)
{
    // The mixed phrase has 33 characters in 37 bytes, as it holds two 2-byte characters and one
    // 3-byte character. Byte offsets and character positions therefore drift apart along the text.
    const std::string unit = mixed ? "lorem \xC3\xA9t ipsum \xE2\x82\xAC dolor s\xC3\xBCt amet, " : "lorem ipsum dolor sit amet, ";
    std::string s;
    while (s.size() < 1000000) s += unit;
    // The only match sits at the very end, so string_pos has to get through the whole text before
    // it finds it.
    return s + "NEEDLE";
}

RValue g_Texts[2];  // shared strings: handing one out takes a reference
RValue g_Pieces;     // array of 100,000 ten-byte pieces

// Reads val as a real without converting, so the caller must pass a double, as Text does with
// push.d. 0 picks the ASCII text, anything else the mixed one.
void B_Text(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { RValue_Copy(&r, &g_Texts[args[0].val != 0 ? 1 : 0]); }
void B_Pieces(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_Copy(&r, &g_Pieces); }

void InitOnce()
{
    // RunBody calls this for every benchmark, so the texts, registrations and pieces below are set
    // up only when BenchVm_InitOnce returns true.
    if (!BenchVm_InitOnce()) return;
    for (int i = 0; i < 2; i++) {
        std::string t = MakeText(i == 1);
        RValue_InitStringN(&g_Texts[i], t.data(), uint32_t(t.size()));
        g_Texts[i].flags = 0;
    }
    Builtins_ProvideAll();
    Math_RegisterBuiltins();
    Misc_RegisterBuiltins();
    static const BuiltinRow rows[] = {{"string_pos", 2},       {"string_replace_all", 3}, {"string_split", -1},
                                      {"string_length", 1},    {"string_upper", 1},       {"string_concat_ext", -1},
                                      {"string_join_ext", -1}, {"string_format", 3}};
    int32_t f;
    // Only names that are still missing get registered, one row at a time, so a builtin supplied
    // by the calls above keeps its registration.
    for (const BuiltinRow& row : rows)
        if (!Builtin_Find(row.name, &f)) Builtin_RegisterRows(&row, 1);
    if (!Builtin_Find("@@NewKNLArray@@", &f)) Builtin_Register("@@NewKNLArray@@", F_NewKNLArray, -1, 0);
    Builtin_Register("bench_text", B_Text, 1, 0);
    Builtin_Register("bench_pieces", B_Pieces, 0, 0);
    ScriptArray* a = Array_Create();
    RValue_InitArray(&g_Pieces, a);
    Array_SetLength(a, 100000);
    char piece[16];
    for (int i = 0; i < 100000; i++) {
        // The remainder keeps every number at five digits: i = 0 gives piece00001 and i = 99999
        // gives piece00000, not a six-digit 100000. All pieces are thus ten bytes, 1,000,000 bytes
        // once concatenated.
        std::snprintf(piece, sizeof piece, "piece%05d", (i + 1) % 100000);
        RValue_InitString(&a->items[i], piece);
        a->items[i].flags = 0;
    }
}

// A program whose main evaluates `body` once (the text arguments are fetched
// by bench_text, which costs a reference, not a copy).
void RunBody(benchmark::State& state, const std::string& body)
{
    InitOnce();
    knasm::AsmProgram prog;
    std::string err;
    // The body must leave exactly one value on the stack, which the added popz.v discards.
    // Assembly happens here, ahead of the timed loop, so only execution is measured.
    if (!prog.Load(".code main\n" + body + "popz.v\n.end\n", &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    for (auto _ : state) prog.Run("main", nullptr);
}

// Yields bytecode source, not the text itself: when run, it leaves the chosen text on the stack as
// an argument for the next call.
std::string Text(bool mixed) { return std::string("push.d ") + (mixed ? "1" : "0") + "\nconv.d.v\ncall.i bench_text 1\n"; }
// The string goes between the quotes unescaped, so it must not contain a quote or a line break.
std::string Str(const char* s) { return std::string("push.s \"") + s + "\"\nconv.s.v\n"; }

// Arguments are pushed last first: the text goes on the stack before the word searched for.
void BM_pos(benchmark::State& s, bool mixed) { RunBody(s, Text(mixed) + Str("NEEDLE") + "call.i string_pos 2\n"); }
void BM_replace_all(benchmark::State& s, bool mixed)
{
    // The phrase holds "dolor" once, so the ASCII text has 35,715 matches. Each replacement is one
    // byte longer than its match, so the result cannot have the length of the source.
    RunBody(s, Str("DOLOR!") + Str("dolor") + Text(mixed) + "call.i string_replace_all 3\n");
}
// The separator ends each phrase, so the ASCII text splits into 35,716 parts, the last being
// NEEDLE.
void BM_split(benchmark::State& s, bool mixed) { RunBody(s, Str(", ") + Text(mixed) + "call.i string_split 2\n"); }
void BM_length(benchmark::State& s, bool mixed) { RunBody(s, Text(mixed) + "call.i string_length 1\n"); }
// The cost of running a program that fetches a text and does nothing with it.
void BM_baseline(benchmark::State& s) { RunBody(s, Text(false)); }
void BM_upper(benchmark::State& s) { RunBody(s, Text(false) + "call.i string_upper 1\n"); }
void BM_concat_ext(benchmark::State& s) { RunBody(s, "call.i bench_pieces 0\ncall.i string_concat_ext 1\n"); }
void BM_join_ext(benchmark::State& s) { RunBody(s, "call.i bench_pieces 0\n" + Str(",") + "call.i string_join_ext 2\n"); }
void BM_format(benchmark::State& s)
{
    // One iteration is 100,000 string_format calls plus the loop's own bytecode, on the values
    // 0.25, 1.25 up to 99999.25. Each result is popped inside the loop to keep the stack level,
    // and the final 0 is there for RunBody's popz.v.
    RunBody(s, R"(push.i.e 0
pop.v.i local.i
loop:
push.d 2
conv.d.v
push.d 4
conv.d.v
push.v local.i
push.d 0.25
conv.d.v
add.v.v
call.i string_format 3
popz.v
push.v local.i
push.i.e 1
add.i.v
pop.v.v local.i
push.v local.i
push.i 100000
set.i.v lt
bt loop
push.d 0
conv.d.v
)");
}

// The capture name becomes part of the benchmark name, "BM_pos/ascii", from which RatioReporter
// derives the key pos_ascii. Renaming either part loses the match with Lua's line.
BENCHMARK_CAPTURE(BM_pos, ascii, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_pos, mixed, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_replace_all, ascii, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_replace_all, mixed, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_split, ascii, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_split, mixed, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_length, ascii, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_length, mixed, true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_baseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_upper)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_concat_ext)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_join_ext)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_format)->Unit(benchmark::kMicrosecond);

// Lua's seconds per operation by name ("pos_ascii", "format", ...).
std::map<std::string, double> RunLua()
{
    std::map<std::string, double> times;
    std::string cmd = std::string("lua5.4 '") + KN_STRINGS_BENCH_DIR + "/strings.lua' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return times;
    char name[64];
    double seconds;
    char line[256];
    // A line counts when it starts with a word followed by a number, such as "pos_ascii 0.0004".
    // The width 63 leaves room for the terminator in name.
    while (std::fgets(line, sizeof line, p))
        if (std::sscanf(line, "%63s %lf", name, &seconds) == 2) times[name] = seconds;
    pclose(p);
    return times;
}

// Keeps each run's time per iteration, keyed like the Lua names.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Holds seconds, although the runs report microseconds: dividing by the unit's multiplier,
    // 1e6, turns 400 into 0.0004.
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // The base class still prints the usual console lines; this override only adds the
        // bookkeeping.
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            std::string n = r.benchmark_name();  // "BM_pos/ascii"
            if (n.rfind("BM_", 0) == 0) n = n.substr(3);
            for (char& c : n)
                if (c == '/') c = '_';
            // BM_upper has no captured variant, so its name lacks the suffix that the Lua key
            // carries.
            if (n == "upper") n = "upper_ascii";
            // Processor time, as Lua's os.clock() measures its side: a loaded
            // machine does not count against either.
            seconds[n] = r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    std::map<std::string, double> lua = RunLua();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-20s %12s %12s %8s\n", "operation", "here (ms)", "lua (ms)", "ratio");
    bool allWithin = true;
    for (const auto& [name, ours] : reporter.seconds) {
        auto it = lua.find(name);
        // An operation without a Lua time, such as one Lua does not measure, is printed with
        // dashes and leaves the verdict alone.
        if (it == lua.end()) {
            std::printf("%-20s %12.3f %12s %8s\n", name.c_str(), ours * 1e3, "-", "-");
            continue;
        }
        // Both sides are in seconds. The limit is tested on the unrounded ratio, so 1.502 prints
        // as 1.50 and is still marked as over.
        double ratio = ours / it->second;
        allWithin = allWithin && ratio <= 1.5;
        std::printf("%-20s %12.3f %12.3f %8.2f%s\n", name.c_str(), ours * 1e3, it->second * 1e3, ratio,
                    ratio <= 1.5 ? "" : "  (over 1.5)");
    }
    if (lua.empty()) std::printf("lua5.4 did not run: no ratios\n");
    std::printf(allWithin ? "every ratio within 1.5\n" : "some ratios above 1.5\n");
    benchmark::Shutdown();
    return 0;
}
