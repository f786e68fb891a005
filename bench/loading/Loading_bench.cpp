// Loading a big game against reading its file: a writer-made game of about
// 100 MB (large raw data chunks beside the every-chunk test game's content)
// run by the runner until its first step ends it, against `cat FILE >
// /dev/null` on the same file, and a tiny game's run for the fixed cost.
// The three are run interleaved, round after round, so a busy machine slows
// them alike; the counters give the medians and the ratios:
//   big/cat        the whole run of the big game against cat
//   (big-tiny)/cat what the big file adds to a run, against cat
// A second benchmark weighs the code verifier against the load of a game
// made of many code units (the shapes compiled code has: variable reads and
// writes, typed and value arithmetic, comparisons and branches, calls):
//   verify_ms        verifying every unit once (in process, same code)
//   runner_verify_ms the runner's own verification of the game's units, as
//                    it reports it on its start-up output (wall time)
//   verify/run_%     that against the whole run of the code game
//   verify/load_%    that against what the code game adds to a tiny one's run
//   cpu_verify/load_% the same from CPU times (the runner's thread time for
//                    verifying against the children's user and system
//                    time), which a busy machine disturbs far less
// Both lines are printed too.
// The games live in $TMPDIR/kn-bench-loading (made once, kept).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "GameWriter_Rooms.h"
#include "KnAsm.h"
#include "vm/VM_Verify.h"

extern char** environ;

namespace {

std::string Dir() {
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp") + "/kn-bench-loading";
}

bool Exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// A one-room game whose instance ends the game in its Create event; with
// rawMegabytes > 0 it carries that many megabytes of incompressible data in
// "DAFL" chunks (data files), 8 MB a chunk.
std::string MakeGame(const std::string& name, int rawMegabytes) {
    const std::string dir = Dir(), game = dir + "/" + name + ".unx";
    if (Exists(game)) return game;
    std::system(("mkdir -p '" + dir + "'").c_str());
    std::ofstream(dir + "/game.asm") << ".code main_create\n    .call game_end 0\n    popz.v\n.end\n";
    std::string manifest =
        "game Loading\nwindow 64 64\nspeed 60\nsource game.asm\n"
        "object obj_main\n  event 0 0 main_create\nend\n"
        "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\nrooms 0\n";
    std::mt19937_64 rng(7);
    for (int i = 0; i < rawMegabytes / 8; ++i) {
        const std::string raw = dir + "/raw" + std::to_string(i) + ".bin";
        if (!Exists(raw)) {
            std::vector<uint64_t> words((8u << 20) / 8);
            for (uint64_t& w : words) w = rng();
            std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), 8 << 20);
        }
        manifest += "chunk DAFL raw" + std::to_string(i) + ".bin\n";
    }
    std::ofstream(dir + "/" + name + ".manifest") << manifest;
    std::string err;
    if (!kngw::BuildProjectWithRooms(dir + "/" + name + ".manifest", game, &err)) {
        std::fprintf(stderr, "cannot write %s: %s\n", game.c_str(), err.c_str());
        std::exit(1);
    }
    return game;
}

// CPU time (user and system) of the last program Run ran, in seconds: on a
// busy machine it moves far less than the wall time.
double g_lastCpu = 0;

// Runs a program with its output thrown away (or its standard output kept
// in `out`); the wall time in seconds.
double Run(const std::vector<std::string>& args, const std::string& out = "") {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot run %s\n", argv[0]);
        std::exit(1);
    }
    int status = 0;
    struct rusage ru = {};
    wait4(pid, &status, 0, &ru);
    g_lastCpu = (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
                ru.ru_stime.tv_usec / 1e6;
    const auto t1 = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&fa);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s ended with status %d\n", argv[0], status);
        std::exit(1);
    }
    return std::chrono::duration<double>(t1 - t0).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void LoadingAgainstCat(benchmark::State& state) {
    const std::string big = MakeGame("big", 96), tiny = MakeGame("tiny", 0);
    const std::string runner = std::string(KN_BINARY_DIR) + "/kestrelon";
    const std::vector<std::string> cat = {"/bin/sh", "-c", "cat '" + big + "' > /dev/null"};
    const std::vector<std::string> ours = {runner, "-game", big, "-headless"};
    const std::vector<std::string> small = {runner, "-game", tiny, "-headless"};
    // Warm the page cache (and check that everything runs).
    Run(cat);
    Run(ours);
    Run(small);
    std::vector<double> tc, tb, tt;
    for (auto _ : state) {
        tc.push_back(Run(cat));
        tb.push_back(Run(ours));
        tt.push_back(Run(small));
    }
    const double c = Median(tc), b = Median(tb), t = Median(tt);
    struct stat st;
    stat(big.c_str(), &st);
    state.counters["file_MB"] = double(st.st_size) / 1e6;
    state.counters["cat_ms"] = c * 1e3;
    state.counters["big_ms"] = b * 1e3;
    state.counters["tiny_ms"] = t * 1e3;
    state.counters["big/cat"] = b / c;
    state.counters["(big-tiny)/cat"] = (b - t) / c;
}
BENCHMARK(LoadingAgainstCat)->Iterations(15)->Unit(benchmark::kMillisecond);

// The source of a game of `units` code units beside the ending Create event.
std::string CodeSource(int units) {
    std::string src = ".code main_create\n    .call game_end 0\n    popz.v\n.end\n";
    for (int i = 0; i < units; ++i) {
        const std::string n = std::to_string(i);
        src += ".code unit" + n + "\n"
               "    push.i.e 0\n    pop.v.i self.i\n"
               "top" + n + ":\n"
               "    push.v self.x\n    push.i.e 1\n    add.i.v\n    pop.v.v self.x\n"
               "    push.v self.y\n    push.d 2.5\n    mul.d.v\n    push.v self.x\n    add.v.v\n    pop.v.v self.y\n"
               "    push.s \"a\"\n    conv.s.v\n    push.v self.y\n    conv.v.s\n    conv.s.v\n    add.v.v\n"
               "    call.i string_length 1\n    push.v self.x\n    set.v.v gt\n    bf skip" + n + "\n"
               "    push.v self.x\n    push.v self.y\n    call.i max 2\n    pop.v.v self.x\n"
               "skip" + n + ":\n"
               "    push.v self.i\n    push.i.e 1\n    add.i.v\n    pop.v.v self.i\n"
               "    push.v self.i\n    push.i.e 8\n    set.i.v lt\n    bt top" + n + "\n"
               "    push.v self.x\n    ret.v\n.end\n";
    }
    return src;
}

std::string MakeCodeGame(const std::string& name, int units) {
    const std::string dir = Dir(), game = dir + "/" + name + ".unx";
    if (Exists(game)) return game;
    std::system(("mkdir -p '" + dir + "'").c_str());
    std::ofstream(dir + "/" + name + ".asm") << CodeSource(units);
    const std::string manifest =
        "game Loading\nwindow 64 64\nspeed 60\nsource " + name + ".asm\n"
        "object obj_main\n  event 0 0 main_create\nend\n"
        "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\nrooms 0\n";
    std::ofstream(dir + "/" + name + ".manifest") << manifest;
    std::string err;
    if (!kngw::BuildProjectWithRooms(dir + "/" + name + ".manifest", game, &err)) {
        std::fprintf(stderr, "cannot write %s: %s\n", game.c_str(), err.c_str());
        std::exit(1);
    }
    return game;
}

void VerifyAgainstLoad(benchmark::State& state) {
    constexpr int kUnits = 20000;
    const std::string code = MakeCodeGame("code", kUnits), tiny = MakeGame("tiny", 0);
    const std::string runner = std::string(KN_BINARY_DIR) + "/kestrelon";
    // The start-up output carries the runner's own verification time.
    const std::vector<std::string> big = {runner, "-game", code, "-headless", "-debugoutput", "-"};
    const std::string report = Dir() + "/code-run.txt";
    double verifyCpuMs = 0;
    auto runnerVerifyMs = [&] {
        std::ifstream in(report);
        std::string line;
        const std::string key = "Code verified: ";
        while (std::getline(in, line)) {
            const size_t at = line.find(key);
            if (at == std::string::npos) continue;
            const size_t ms = line.find(" in ", at), cpu = line.find(" (", at);
            if (cpu != std::string::npos) verifyCpuMs = std::atof(line.c_str() + cpu + 2);
            if (ms != std::string::npos) return std::atof(line.c_str() + ms + 4);
        }
        std::fprintf(stderr, "the runner did not report its verification\n");
        std::exit(1);
    };
    const std::vector<std::string> small = {runner, "-game", tiny, "-headless"};
    knasm::AsmModule mod;
    std::string err;
    if (!knasm::Assemble(CodeSource(kUnits), &mod, &err)) {
        std::fprintf(stderr, "cannot assemble: %s\n", err.c_str());
        std::exit(1);
    }
    size_t words = 0;
    for (const knasm::AsmCode& c : mod.codes) words += c.words.size();
    // Operands are relocations here, so only the stack is checked.
    const VMVerifyTables tables;
    auto verifyAll = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        for (const knasm::AsmCode& c : mod.codes) {
            VMVerifyFailure fail;
            if (!VM_VerifyCode(c.words.data(), int32_t(c.words.size() * 4), 0, tables, &fail)) {
                std::fprintf(stderr, "%s refused at %d: %s\n", c.name.c_str(), fail.offset, fail.reason);
                std::exit(1);
            }
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    Run(big, report);
    Run(small);
    verifyAll();
    std::vector<double> tb, tt, tv, tr, cb, ct, cr;
    for (auto _ : state) {
        tb.push_back(Run(big, report));
        cb.push_back(g_lastCpu);
        tr.push_back(runnerVerifyMs() / 1e3);
        cr.push_back(verifyCpuMs / 1e3);
        tt.push_back(Run(small));
        ct.push_back(g_lastCpu);
        tv.push_back(verifyAll());
    }
    const double b = Median(tb), t = Median(tt), v = Median(tv), r = Median(tr);
    const double rc = Median(cr), bc = Median(cb), tc = Median(ct);
    state.counters["units"] = double(mod.codes.size());
    state.counters["words"] = double(words);
    state.counters["code_ms"] = b * 1e3;
    state.counters["tiny_ms"] = t * 1e3;
    state.counters["verify_ms"] = v * 1e3;
    state.counters["runner_verify_ms"] = r * 1e3;
    state.counters["verify/run_%"] = 100.0 * r / b;
    state.counters["verify/load_%"] = 100.0 * r / (b - t);
    state.counters["cpu_verify_ms"] = rc * 1e3;
    state.counters["cpu_code_ms"] = bc * 1e3;
    state.counters["cpu_tiny_ms"] = tc * 1e3;
    state.counters["cpu_verify/load_%"] = 100.0 * rc / (bc - tc);
    std::printf("verification %.2f ms of a %.2f ms run (%.2f%%), of the %.2f ms the code adds to a tiny game's run "
                "(%.2f%%); in process %.2f ms\n",
                r * 1e3, b * 1e3, 100.0 * r / b, (b - t) * 1e3, 100.0 * r / (b - t), v * 1e3);
    std::printf("CPU time: verification %.2f ms of a %.2f ms run (%.2f%%), of the %.2f ms the code adds (%.2f%%)\n",
                rc * 1e3, bc * 1e3, 100.0 * rc / bc, (bc - tc) * 1e3, 100.0 * rc / (bc - tc));
}
BENCHMARK(VerifyAgainstLoad)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace
