// The GPU state map: gpu_get_state writes every render state and every
// stage's sampler states into a new ds_map, gpu_set_state applies a map's
// recognised keys back (sampler keys by prefix with the stage after them).
#include <algorithm>
#include <cstring>
#include <vector>

#include "ScriptTestUtil.h"
#include "data/DS_Manager.h"
#include "graphics/RenderStateManager.h"

namespace {

// The tests fill the states with distinct values, turn them into a map and back through script
// calls, and compare raw snapshots. These are the 18 render states a map carries; with 10 sampler
// states on each of 8 stages they make the 98 entries the first test expects. `SetAll` and `Take`
// both walk this list, so a state missing here would be neither set nor compared.
constexpr uint32_t kRenderIds[] = {12, 1, 9, 4, 13, 15, 17, 18, 8, 6, 7, 34, 35, 33, 24, 5, 10, 11};
constexpr uint32_t kFloatRender[] = {17, 18};
// These sampler states hold float bits in their 32-bit slot. `SetAll` must write them as real
// floats, because the map carries them as numbers and not as bit patterns.
constexpr uint32_t kFloatSampler[] = {5, 6, 7};

uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
bool Contains(const uint32_t* b, const uint32_t* e, uint32_t v) { return std::find(b, e, v) != e; }

// Every state the map carries set to a value that depends on `seed`, floats
// as float bits.
void SetAll(uint32_t seed) {
    // Distinct values make a swapped key visible. With seed 100, render state 12 gets 112 and
    // state 17 gets 117.5; sampler state 5 of stage 7 gets 100 + 7*16 + 5 + 0.25 = 217.25. The
    // fractions show whether a float went through as a float.
    for (uint32_t id : kRenderIds) {
        const uint32_t v = seed + id;
        g_States.SetRenderState(
            id, Contains(std::begin(kFloatRender), std::end(kFloatRender), id) ? Bits(float(v) + 0.5f) : v);
    }
    for (uint32_t stage = 0; stage < 8; ++stage)
        for (uint32_t id = 0; id < 10; ++id) {
            const uint32_t v = seed + stage * 16 + id;
            g_States.SetSamplerState(
                stage, id, Contains(std::begin(kFloatSampler), std::end(kFloatSampler), id) ? Bits(float(v) + 0.25f) : v);
        }
}

// Holds the raw 32-bit values, so floats are compared by their bits.
struct Snapshot {
    std::vector<uint32_t> render, sampler;
    bool operator==(const Snapshot&) const = default;
};
Snapshot Take() {
    Snapshot s;
    for (uint32_t id : kRenderIds) s.render.push_back(g_States.GetRenderState(id));
    for (uint32_t stage = 0; stage < 8; ++stage)
        for (uint32_t id = 0; id < 10; ++id) s.sampler.push_back(g_States.GetSamplerState(stage, id));
    return s;
}

class GpuState : public BuiltinScriptTest {
protected:
    void SetUp() override {
        BuiltinScriptTest::SetUp();
        // Freeing the data structures first makes the next map get index 0, which the restoring
        // test passes as a literal.
        DS_FreeAll();
        g_States.Reset();
    }
    void TearDown() override {
        DS_FreeAll();
        g_States.Reset();
        BuiltinScriptTest::TearDown();
    }
};

TEST_F(GpuState, GetThenSetRestoresEveryRenderAndSamplerState) {
    SetAll(100);
    const Snapshot saved = Take();
    EXPECT_EQ(Run("g.m = gpu_get_state(); print(ds_map_size(g.m)); print(ds_exists(g.m, 1))"), "98|1|");
    SetAll(500);
    // Makes sure the second fill really changed the states; otherwise the comparison after the
    // restore would pass without anything being restored.
    ASSERT_NE(Take(), saved);
    EXPECT_EQ(Run("print(gpu_set_state(0))"), "-1|");
    EXPECT_EQ(Take(), saved);
}

TEST_F(GpuState, MapKeysAndValues) {
    SetAll(100);
    // Render keys whole, sampler keys with the stage appended; floats as floats.
    EXPECT_EQ(Run("g.m = gpu_get_state(); print(ds_map_find_value(g.m, 'blendenable'));"
                  "print(ds_map_find_value(g.m, 'fogstart')); print(ds_map_find_value(g.m, 'magfilter0'));"
                  "print(ds_map_find_value(g.m, 'mipmip7')); print(ds_map_find_value(g.m, 'mipenable7'));"
                  "print(ds_map_find_value(g.m, 'minmip7')); print(ds_map_find_value(g.m, 'magfilter'))"),
              "112|117.50|100|217.25|221|undefined|undefined|");
}

TEST_F(GpuState, SetStateReadsPrefixesAliasesAndSkipsTheRest) {
    const uint32_t before = g_States.GetRenderState(12);
    EXPECT_EQ(Run("g.m = ds_map_create(); ds_map_add(g.m, 'mipbias3', 0.5); ds_map_add(g.m, 'minmip2', 2.5);"
                  "ds_map_add(g.m, 'mipmip4', 1.5); ds_map_add(g.m, 'magfilter', 1); ds_map_add(g.m, 'maxaniso9', 7);"
                  "ds_map_add(g.m, 42, 7); ds_map_add(g.m, 'nothing', 3); ds_map_add(g.m, 'fogend', 9.75);"
                  "print(gpu_set_state(g.m))"),
              "-1|");
    // `minmip` and `mipmip` both write sampler state 5, although `gpu_get_state` only produces the
    // second name. They are given different stages here so that neither overwrites the other.
    EXPECT_EQ(g_States.GetSamplerState(3, 7), Bits(0.5f));
    EXPECT_EQ(g_States.GetSamplerState(2, 5), Bits(2.5f));
    EXPECT_EQ(g_States.GetSamplerState(4, 5), Bits(1.5f));
    EXPECT_EQ(g_States.GetSamplerState(0, 0), 1u);  // no stage number: stage 0
    EXPECT_EQ(g_States.GetRenderState(18), Bits(9.75f));
    EXPECT_EQ(g_States.GetRenderState(12), before);
    // Stage 9 does not exist. Looking for its 7 on each real stage catches an index that was
    // wrapped or clamped as well as one that was used directly.
    for (uint32_t stage = 0; stage < 8; ++stage) EXPECT_NE(g_States.GetSamplerState(stage, 8), 7u);
}

TEST_F(GpuState, SetStateErrors) {
    EXPECT_EQ(Run("gpu_set_state()"), "E:gpu_set_state() - wrong number of arguments - should take ds_map");
    EXPECT_EQ(Run("gpu_set_state(12)"), "E:gpu_set_state() - ds_map index is invalid");
    // A destroyed map must be refused just like an index that was never created, such as the 12
    // above.
    EXPECT_EQ(Run("g.m = ds_map_create(); ds_map_destroy(g.m); gpu_set_state(g.m)"),
              "E:gpu_set_state() - ds_map index is invalid");
}

}  // namespace
