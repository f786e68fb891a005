// Short-mode driver for the libFuzzer targets: linked in place of libFuzzer,
// it runs every seed and kept input through one target's entry point, then a
// bounded number of deterministic mutations of them, under the sanitizers of
// the test build. CI runs every target this way; scripts/fuzz.sh runs the
// same sources under libFuzzer for long sessions.
//
// Every target links into the one binary fuzz_short (each target's
// LLVMFuzzerTestOneInput renamed at compile time; FuzzShortTargets.cpp, made
// by tests/CMakeLists.txt, lists them), which runs the one named:
//   fuzz_short --target=NAME [--runs=N] [--seconds=S] [--max-len=N] [--save=DIR] SEED...
//   fuzz_short --list
// A SEED is a file, a directory (its regular files) or "dir/prefix*".
// When a run dies, the sanitizer's death callback writes the input that
// killed it to DIR/NAME-failing-input (DIR: $KN_TEST_TMP or /tmp) and prints
// its path.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzShortTargets.h"
#include "TestPaths.h"

extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*)(void));

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes* g_current = nullptr;
std::string g_savePath;
const KnFuzzTarget* g_target = nullptr;

void SaveCurrent() {
    if (!g_current) return;
    if (FILE* f = std::fopen(g_savePath.c_str(), "wb")) {
        if (!g_current->empty()) std::fwrite(g_current->data(), 1, g_current->size(), f);
        std::fclose(f);
        std::fprintf(stderr, "fuzz-short: %s: the failing input (%zu bytes) is in %s\n", g_target->name,
                     g_current->size(), g_savePath.c_str());
    }
}

bool ReadFile(const std::string& path, Bytes* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    std::fclose(f);
    return true;
}

bool IsDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Files of a directory whose names start with prefix, sorted so that the
// run order (and so the mutations) never depends on the file system.
std::vector<std::string> ListDir(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == ".." || name.compare(0, prefix.size(), prefix) != 0) continue;
            const std::string path = dir + "/" + name;
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(path);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct Rng {
    uint64_t s;
    uint64_t Next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    size_t Below(size_t n) { return n ? size_t(Next() % n) : 0; }
};

// One to four edits of the kinds that find parser faults: bit flips, boundary
// bytes and integers, inserted, erased and repeated runs, splices of another
// seed, truncation.
void Mutate(Bytes* b, const std::vector<Bytes>& seeds, Rng& r, size_t maxLen) {
    static const uint32_t kInts[] = {0, 1, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 0x10000,
                                     0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu, 16, 64, 4096};
    const int edits = 1 + int(r.Below(4));
    for (int e = 0; e < edits; e++) {
        switch (r.Below(8)) {
        case 0:
            if (!b->empty()) (*b)[r.Below(b->size())] ^= uint8_t(1u << r.Below(8));
            break;
        case 1:
            if (!b->empty()) (*b)[r.Below(b->size())] = uint8_t(kInts[r.Below(std::size(kInts))]);
            break;
        case 2:
            if (b->size() >= 4) {
                uint32_t v = kInts[r.Below(std::size(kInts))];
                if (r.Below(4) == 0) v = uint32_t(b->size() + r.Below(16)) - 8;
                std::memcpy(b->data() + r.Below(b->size() - 3), &v, 4);
            }
            break;
        case 3: {
            const size_t at = r.Below(b->size() + 1), n = 1 + r.Below(16);
            for (size_t i = 0; i < n; i++) b->insert(b->begin() + ptrdiff_t(at), uint8_t(r.Next()));
            break;
        }
        case 4:
            if (!b->empty()) {
                const size_t at = r.Below(b->size()), n = 1 + r.Below(std::min<size_t>(b->size() - at, 64));
                b->erase(b->begin() + ptrdiff_t(at), b->begin() + ptrdiff_t(at + n));
            }
            break;
        case 5:
            if (!b->empty()) {
                const size_t at = r.Below(b->size()), n = 1 + r.Below(std::min<size_t>(b->size() - at, 64));
                const Bytes run(b->begin() + ptrdiff_t(at), b->begin() + ptrdiff_t(at + n));
                b->insert(b->begin() + ptrdiff_t(r.Below(b->size() + 1)), run.begin(), run.end());
            }
            break;
        case 6: {
            const Bytes& o = seeds[r.Below(seeds.size())];
            if (o.empty()) break;
            const size_t from = r.Below(o.size()), n = 1 + r.Below(o.size() - from);
            const size_t at = r.Below(b->size() + 1);
            b->resize(std::max(b->size(), at));
            b->erase(b->begin() + ptrdiff_t(at), b->begin() + ptrdiff_t(std::min(b->size(), at + n)));
            b->insert(b->begin() + ptrdiff_t(at), o.begin() + ptrdiff_t(from), o.begin() + ptrdiff_t(from + n));
            break;
        }
        default:
            if (!b->empty()) b->resize(r.Below(b->size()));
            break;
        }
    }
    if (b->size() > maxLen) b->resize(maxLen);
}

// Hands the target a buffer of exactly the input's size, as libFuzzer does,
// so that a read one past the end is caught.
void RunOne(const Bytes& input) {
    g_current = &input;
    uint8_t* exact = input.empty() ? nullptr : static_cast<uint8_t*>(std::malloc(input.size()));
    if (exact) std::memcpy(exact, input.data(), input.size());
    g_target->run(exact, input.size());
    std::free(exact);
}

void OnAbort(int sig) {
    SaveCurrent();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

uint64_t Hash(const char* s) {
    uint64_t h = 1469598103934665603ull;
    for (; *s; ++s) h = (h ^ uint8_t(*s)) * 1099511628211ull;
    return h | 1;
}

}  // namespace

int main(int argc, char** argv) {
    long runs = 2000, seconds = 20;
    size_t maxLen = 65536;
    std::string saveDir, name;
    std::vector<std::string> specs;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--list") {
            for (size_t t = 0; t < kKnFuzzTargetCount; t++) std::printf("%s\n", kKnFuzzTargets[t].name);
            return 0;
        }
        if (a.rfind("--target=", 0) == 0) name = a.substr(9);
        else if (a.rfind("--runs=", 0) == 0) runs = std::atol(a.c_str() + 7);
        else if (a.rfind("--seconds=", 0) == 0) seconds = std::atol(a.c_str() + 10);
        else if (a.rfind("--max-len=", 0) == 0) maxLen = size_t(std::atol(a.c_str() + 10));
        else if (a.rfind("--save=", 0) == 0) saveDir = a.substr(7);
        else specs.push_back(a);
    }
    if (const char* e = std::getenv("KN_FUZZ_SHORT_RUNS")) runs = std::atol(e);
    if (saveDir.empty()) saveDir = kntest::ScratchRoot();
    for (size_t t = 0; t < kKnFuzzTargetCount; t++)
        if (name == kKnFuzzTargets[t].name) g_target = &kKnFuzzTargets[t];
    if (!g_target) {
        std::fprintf(stderr, "fuzz-short: no target named \"%s\" (--list names them)\n", name.c_str());
        return 2;
    }
    mkdir(saveDir.c_str(), 0755);
    g_savePath = saveDir + "/" + name + "-failing-input";

    std::vector<std::string> files;
    for (const std::string& s : specs) {
        if (!s.empty() && s.back() == '*') {
            const size_t slash = s.rfind('/');
            const std::string dir = slash == std::string::npos ? "." : s.substr(0, slash);
            const std::string prefix = s.substr(slash == std::string::npos ? 0 : slash + 1, s.size() - 1 - (slash == std::string::npos ? 0 : slash + 1));
            for (auto& f : ListDir(dir, prefix)) files.push_back(f);
        } else if (IsDir(s)) {
            for (auto& f : ListDir(s, "")) files.push_back(f);
        } else {
            files.push_back(s);
        }
    }
    std::vector<Bytes> seeds;
    for (const std::string& f : files) {
        Bytes b;
        if (!ReadFile(f, &b)) {
            std::fprintf(stderr, "fuzz-short: %s: cannot read seed %s\n", name.c_str(), f.c_str());
            return 2;
        }
        if (b.size() > maxLen) b.resize(maxLen);
        seeds.push_back(std::move(b));
    }
    if (seeds.empty()) seeds.emplace_back();  // an empty input is a case too

    if (g_target->init) g_target->init(&argc, &argv);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(SaveCurrent);

    std::signal(SIGABRT, OnAbort);
    for (const Bytes& s : seeds) RunOne(s);
    // Seeded as when each target was a binary <name>_short of its own, so the
    // mutated inputs are the ones every earlier run tried.
    Rng rng{Hash((name + "_short").c_str())};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    long done = 0;
    Bytes input;
    for (; done < runs; done++) {
        if ((done & 7) == 0 && std::chrono::steady_clock::now() > end) break;
        input = seeds[rng.Below(seeds.size())];
        Mutate(&input, seeds, rng, maxLen);
        RunOne(input);
    }
    g_current = nullptr;
    std::printf("fuzz-short: %s: %zu seeds and %ld mutated inputs ran cleanly\n", name.c_str(), seeds.size(), done);
    return 0;
}
