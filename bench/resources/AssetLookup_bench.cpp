// asset_get_index over 10,000 assets of mixed kinds (paths, timelines,
// scripts, rooms and particle-system assets), for a name found in the last
// table searched, beside one std::unordered_map<std::string, int> lookup
// over the same names.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "builtins/Asset_Lookup.h"
#include "core/Code_Function.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "instance/Path.h"
#include "room/Room_Main.h"
#include "game/Run_Functions.h"
#include "game/TimeLine_Main.h"
#include "vm/Script_Main.h"

namespace {

// Times a search by name through the asset tables against a hash map find, both for the same name,
// ps_1999. Fill must run before the first search, since it creates the tables' entries and hooks
// s_particleNames in as the particle-system table; the map benchmark builds its own data and needs
// none of that.
constexpr int kPerTable = 2000;
std::vector<std::string> s_particleNames;

// The benchmark library may call a benchmark function several times while choosing an iteration
// count, so the flag keeps a repeat call from adding every asset again.
void Fill() {
    static bool done = false;
    if (done) return;
    done = true;
    MemoryManager::Init();
    for (int i = 0; i < kPerTable; i++) {
        Path_Add();
        TimeLine_Add();
        Room_Add();
        Script_Add(("knl_Script_scr_" + std::to_string(i)).c_str(), nullptr);
        s_particleNames.push_back("ps_" + std::to_string(i));
    }
    AssetTableHooks particles;
    particles.count = [] { return int32_t(s_particleNames.size()); };
    particles.name = [](int32_t i) -> const char* {
        // A negative index becomes a huge size_t, so this one comparison turns away both ends of
        // the range with null.
        return size_t(i) < s_particleNames.size() ? s_particleNames[size_t(i)].c_str() : nullptr;
    };
    Asset_SetTableHooks(ASSET_PARTICLESYSTEM, particles);
}

void BM_AssetGetIndex(benchmark::State& state) {
    Fill();
    int32_t type = -1;
    const std::string name = "ps_" + std::to_string(kPerTable - 1);
    // Entry i is named ps_i, so the expected index is 1999; checking the type as well proves which
    // table answered.
    if (Asset_FindByName(name.c_str(), &type) != kPerTable - 1 || type != ASSET_PARTICLESYSTEM)
        state.SkipWithError("the name was not found in the last table");
    for (auto _ : state) benchmark::DoNotOptimize(Asset_FindByName(name.c_str(), &type));
}
BENCHMARK(BM_AssetGetIndex);

void BM_UnorderedMapLookup(benchmark::State& state) {
    std::unordered_map<std::string, int> map;
    // 2,000 numbers under five prefixes give 10,000 distinct keys, built before the timed loop.
    for (int i = 0; i < kPerTable; i++)
        for (const char* prefix : {"__newpath", "__newtimeline", "__newroom", "scr_", "ps_"})
            map.emplace(prefix + std::to_string(i), i);
    const std::string name = "ps_" + std::to_string(kPerTable - 1);
    for (auto _ : state) benchmark::DoNotOptimize(map.find(name));
}
BENCHMARK(BM_UnorderedMapLookup);

}  // namespace
