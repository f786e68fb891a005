// The data-structure readers' fuzz target in its short form, in every build:
// the kept seeds and crash inputs replayed, then a fixed-seed run of
// mutations (hex digits changed, counts set to 0, huge or negative, texts
// cut and doubled) over each seed. The sanitizer build catches any read
// outside the text; the target itself aborts when an accepted text does not
// write back as one that reads the same.
#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ScriptTestUtil.h"
#include "data/DS_Manager.h"
#include "fuzz/FuzzDsRead.h"

namespace {

// This is the source tree, so writing the seeds changes the checked-out fixtures.
const std::string kSeedDir = std::string(KN_SOURCE_DIR) + "/tests/builtins/fixtures/fuzz-ds";

// Reads each kept file whole, as bytes. A missing folder gives an empty list, which the caller's
// count check turns into a failure.
std::vector<std::string> KeptInputs() {
    std::vector<std::string> inputs;
    DIR* d = opendir(kSeedDir.c_str());
    if (!d) return inputs;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
    // Directory order is unspecified. Sorting fixes which random numbers fall to which seed, so a
    // failing mutation comes back on the next run.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::stringstream ss;
        ss << std::ifstream(kSeedDir + "/" + n, std::ios::binary).rdbuf();
        inputs.push_back(ss.str());
    }
    return inputs;
}

// The length goes along because inputs may contain zero bytes; a map's input even begins with one.
void Feed(const std::string& input) {
    kntest::FuzzDsRead(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

class DsFuzzTest : public BuiltinScriptTest {
protected:
    void SetUp() override {
        BuiltinScriptTest::SetUp();
        DS_FreeAll();
    }
    void TearDown() override {
        DS_FreeAll();
        BuiltinScriptTest::TearDown();
    }
};

// KN_WRITE_DS_SEEDS=1 writes the seed files from the writers themselves.
TEST_F(DsFuzzTest, SeedsAreTheWritersOwnTexts) {
    struct Seed {
        const char* name;
        // Stored as a raw byte in front of the text, not as a digit: it tells the target which
        // reader to use.
        char kind;
        const char* statements;  // prints the text
    } seeds[] = {
        {"map", 0,
         "g.m = ds_map_create(); ds_map_add(g.m, 'a', 1); ds_map_add(g.m, 5, 'five'); ds_map_add(g.m, 'arr', [1, 'x']);"
         "ds_map_add_list(g.m, 'l', ds_list_create()); print(ds_map_write(g.m))"},
        {"list", 1, "g.l = ds_list_create(); ds_list_add(g.l, 1.5, 'two', [3, [4]], undefined, true); print(ds_list_write(g.l))"},
        {"stack", 2, "g.s = ds_stack_create(); ds_stack_push(g.s, 1, 'b', 3); print(ds_stack_write(g.s))"},
        {"queue", 3, "g.q = ds_queue_create(); ds_queue_enqueue(g.q, 1, 2, 3, 'x'); ds_queue_dequeue(g.q); print(ds_queue_write(g.q))"},
        {"grid", 4, "g.g = ds_grid_create(3, 2); ds_grid_set(g.g, 1, 1, 'c'); ds_grid_set(g.g, 2, 0, 7); print(ds_grid_write(g.g))"},
        {"priority", 5, "g.p = ds_priority_create(); ds_priority_add(g.p, 'a', 3); ds_priority_add(g.p, 'b', 1); print(ds_priority_write(g.p))"},
    };
    // Only the variable's presence counts, so even an empty value turns writing on.
    const bool write = std::getenv("KN_WRITE_DS_SEEDS") != nullptr;
    for (const Seed& s : seeds) {
        DS_FreeAll();
        std::string text = Run(s.statements);
        ASSERT_FALSE(text.empty()) << s.name;
        ASSERT_EQ(text.back(), '|') << s.name << ": " << text;
        // Drops the bar that print adds, which is not part of the written text.
        text.pop_back();
        const std::string input = std::string(1, s.kind) + text;
        Feed(input);
        if (write) std::ofstream(kSeedDir + "/seed-" + s.name, std::ios::binary) << input;
    }
    // Kind 6 is the sealed form. The kind byte lies outside the seal, so opening starts one byte
    // in, with the same keys.
    const std::string secure = std::string(1, 6) + DS_SecureSeal("{ \"a\": 1 }", kntest::FuzzSecureKeys());
    std::string json;
    EXPECT_TRUE(DS_SecureOpen(secure.data() + 1, secure.size() - 1, kntest::FuzzSecureKeys(), &json));
    if (write) std::ofstream(kSeedDir + "/seed-secure", std::ios::binary) << secure;
}

TEST_F(DsFuzzTest, KeptInputsAndShortMutationRun) {
    const std::vector<std::string> kept = KeptInputs();
    // Six structure seeds and the sealed one make seven.
    ASSERT_GE(kept.size(), 7u) << "the seeds live in " << kSeedDir;
    for (const std::string& in : kept) Feed(in);
    // The standard fixes this generator's sequence, so the same seeds in the same order always
    // give the same mutations.
    std::mt19937 rng(30);
    // Each entry is eight hex digits, so replacing a field of that width keeps the text's length.
    const char* counts[] = {"00000000", "FFFFFFFF", "FFFFFF7F", "00000080", "10000000", "01000000"};
    const char hex[] = "0123456789ABCDEF";
    for (const std::string& seed : kept) {
        for (int round = 0; round < 400; ++round) {
            std::string m = seed;
            // Several cases take a remainder by n - 1, so a kept input needs its kind byte and at
            // least one byte of text.
            const size_t n = m.size();
            switch (rng() % 6) {
            case 0: m[1 + rng() % (n - 1)] = hex[rng() % 16]; break;
            case 1: {
                // Fields are aligned after the kind byte. With n = 25 the choices are 1, 9, 17 and
                // 25; the last has no room for eight digits and leaves the text unchanged.
                const size_t at = 1 + (rng() % ((n - 1) / 8 + 1)) * 8;
                if (at + 8 <= n) m.replace(at, 8, counts[rng() % 6]);
                break;
            }
            // Keeps between 1 and n - 1 bytes, so the kind byte stays and at least one byte is
            // lost.
            case 2: m.resize(1 + rng() % (n - 1)); break;
            // Repeats a tail of the text; a tail starting at offset 1 doubles all of it.
            case 3: m += m.substr(1 + rng() % (n - 1)); break;
            // Goes past the seven kinds the seeds use, so unknown ones are tried too.
            case 4: m[0] = (char)(rng() % 32); break;
            default: m[rng() % n] = (char)(rng() % 256); break;
            }
            Feed(m);
        }
    }
}

}  // namespace
