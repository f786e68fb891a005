// Loading a big game against reading its file: a writer-made game of about
// 100 MB (large raw data chunks beside the every-chunk test game's content)
// run by the runner until its first step ends it, against `cat FILE >
// /dev/null` on the same file, and a tiny game's run for the fixed cost.
// The three are run interleaved, round after round, so a busy machine slows
// them alike; the counters give the medians and the ratios:
//   big/cat        the whole run of the big game against cat
//   (big-tiny)/cat what the big file adds to a run, against cat
// The games live in $TMPDIR/kn-bench-loading (made once, kept).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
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

// Runs a program with its output thrown away; the wall time in seconds.
double Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot run %s\n", argv[0]);
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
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

}  // namespace
