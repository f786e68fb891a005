/*
 * Checks the global g_States against a device that records calls instead of drawing. Setters
 * change live values, Flush sends those that differ from the values last applied, and PushState
 * and PopState save and restore them. Each call lands in g_calls, so a test can check its order,
 * arguments and number. As g_States and g_calls outlive a test, the fixture brings both to a
 * known, flushed state first and gives the real device back afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "graphics/Graphics_View.h"
#include "graphics/RenderStateManager.h"
#include "GraphicsTestUtil.h"

namespace {

// One recorded device call, with fields it doesn't use left at 0 so that whole records compare
// equal. {'s', 7, 8, 4} is stage 7, sampler state 8, value 4; a render state puts its id in a.
struct Call {
    char kind;  // 'r' render, 's' sampler, 'f' batch flush, 't' texture
    int a, b;
    uint32_t v;
    bool operator==(const Call& o) const { return kind == o.kind && a == o.a && b == o.b && v == o.v; }
};
// Global because the device lambdas capture nothing.
std::vector<Call> g_calls;

RenderStateDevice RecordingDevice() {
    RenderStateDevice d;
    d.setRenderState = [](int id, uint32_t v) { g_calls.push_back({'r', id, 0, v}); };
    d.setSamplerState = [](int st, int id, uint32_t v) { g_calls.push_back({'s', st, id, v}); };
    d.flushBatch = [] { g_calls.push_back({'f', 0, 0, 0}); };
    d.setTexture = [](int st, CDeviceTexture* t) {
        // Keeps only the low 32 bits of the address, enough to tell the small made-up pointers of
        // the tests apart.
        g_calls.push_back({'t', st, 0, uint32_t(reinterpret_cast<uintptr_t>(t))});
        // Keeps the manager's stage slots in step with what was bound, so GetStageTexture can be
        // checked after a pop that rebinds.
        g_States.SetStageTexture(uint32_t(st), t);
    };
    return d;
}

// A fresh manager state for each test: reset, flushed, recording device.
class RenderState : public ::testing::Test {
protected:
    void SetUp() override {
        saved = g_States.GetDevice();
        // The recorder goes in before the pops and the reset, so nothing they send reaches the
        // real device.
        g_States.SetDevice(RecordingDevice());
        while (g_States.GetStackDepth() > 0) g_States.PopState(false);
        g_States.Reset();
        // Reset leaves the states dirty. Flushing makes applied equal to live, without which
        // AnyDirty would be true at the start of a test; the calls this makes are then dropped.
        g_States.Flush();
        g_calls.clear();
    }
    void TearDown() override {
        while (g_States.GetStackDepth() > 0) g_States.PopState(false);
        // Leaves the states dirty again, so values that only the recorder received don't count as
        // applied once the real device is back.
        g_States.Reset();
        g_States.SetDevice(saved);
        // A started device gets back the states it starts with (texture
        // interpolation among them) for the drawing tests that follow.
        GR_ResetRenderState();
    }
    RenderStateDevice saved;
};

}  // namespace

TEST_F(RenderState, SetAndSetBackNeverReachesTheDevice) {
    g_States.SetRenderState(RS_ALPHABLENDENABLE, 1);  // already 1
    EXPECT_FALSE(g_States.AnyDirty());
    g_States.SetRenderState(RS_ALPHABLENDENABLE, 0);
    g_States.SetSamplerState(3, SS_ADDRESSU, 0);
    EXPECT_TRUE(g_States.AnyDirty());
    // Dirty means different from the applied value, not touched: going 1, 0, 1 clears the mark
    // again, and the same holds for the sampler state.
    g_States.SetRenderState(RS_ALPHABLENDENABLE, 1);
    g_States.SetSamplerState(3, SS_ADDRESSU, 1);
    EXPECT_FALSE(g_States.AnyDirty());
    EXPECT_EQ(g_States.RenderDirtyMask(), 0u);
    g_States.Flush();
    EXPECT_TRUE(g_calls.empty());

    // A real change reaches the device once, render states before samplers.
    g_States.SetSamplerState(7, SS_MAXANISO, 4);
    g_States.SetRenderState(RS_ZTESTENABLE, 1);
    g_States.Flush();
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0], (Call{'r', 1, 0, 1}));
    EXPECT_EQ(g_calls[1], (Call{'s', 7, 8, 4}));
    g_calls.clear();
    // The first flush made these values the applied ones, so a second has nothing to send.
    g_States.Flush();
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(RenderState, ResetMakesEverythingDirtyInOrder) {
    g_States.Reset();
    EXPECT_TRUE(g_States.AnyDirty());
    g_States.Flush();
    // The fixture has just applied these same values, yet after Reset they are sent again in full.
    ASSERT_EQ(g_calls.size(), size_t(kRenderStateCount + kSamplerValueCount));
    for (int id = 0; id < kRenderStateCount; ++id) {
        EXPECT_EQ(g_calls[size_t(id)].kind, 'r');
        EXPECT_EQ(g_calls[size_t(id)].a, id);
    }
    EXPECT_EQ(g_calls[6].v, 5u);                 // srcblend
    EXPECT_EQ(g_calls[31].v, 0xFFFFFFFFu);       // stencil read mask
    // Sampler calls follow the render states, stage by stage, so offset 6 is stage 0, state 6.
    // Float values travel as their bits: 0x41800000 has exponent 131 - 127 = 4, which gives 2^4 =
    // 16.
    const Call& maxmip = g_calls[kRenderStateCount + 6];
    EXPECT_EQ(maxmip, (Call{'s', 0, 6, 0x41800000u}));  // 16.0f
    const Call& last = g_calls.back();
    EXPECT_EQ(last, (Call{'s', 7, 9, 2u}));
    EXPECT_FALSE(g_States.AnyDirty());

    g_calls.clear();
    // Nothing is dirty here, so a plain Flush would send nothing; ForceFlush sends the full set
    // anyway.
    g_States.ForceFlush();
    EXPECT_EQ(g_calls.size(), size_t(kRenderStateCount + kSamplerValueCount));
}

TEST_F(RenderState, StackOverflowUnderflowAndPeek) {
    ScopedConsoleCapture console;
    // Push number i + 1 saves the value i, so the entries hold 0 to 30 and the stack is full at
    // 31.
    for (uint32_t i = 0; i < 31; ++i) {
        g_States.SetRenderState(RS_ALPHAREF, i);
        g_States.PushState();
    }
    EXPECT_EQ(g_States.GetStackDepth(), 31);
    EXPECT_EQ(console.Text(), "");
    g_States.SetRenderState(RS_ALPHAREF, 99);
    // A push onto the full stack prints a message and saves nothing: the top entry still holds 30,
    // and the live 99 is lost at the next pop.
    g_States.PushState();
    EXPECT_EQ(console.Text(), "GPU state stack has run out of space\n");
    EXPECT_EQ(g_States.GetStackDepth(), 31);
    EXPECT_EQ(g_States.PeekPrevState(RS_ALPHAREF), 30u);
    g_States.PopState(false);
    EXPECT_EQ(g_States.GetRenderState(RS_ALPHAREF), 30u);  // what the 31st push saved
    while (g_States.GetStackDepth() > 0) g_States.PopState(false);
    EXPECT_EQ(g_States.GetRenderState(RS_ALPHAREF), 0u);

    console.ClearText();
    g_States.SetRenderState(RS_ALPHAREF, 5);
    // Entry 0 still holds the ALPHAREF of 0 from the first push, so the live 5 is replaced
    // although the depth stays 0.
    g_States.PopState(false);  // empty: restores entry 0 again
    EXPECT_EQ(console.Text(), "Attempting to drop below bottom of GPU state stack\n");
    EXPECT_EQ(g_States.GetRenderState(RS_ALPHAREF), 0u);
    EXPECT_EQ(g_States.GetStackDepth(), 0);

    console.ClearText();
    EXPECT_EQ(g_States.PeekPrevState(RS_ZWRITEENABLE), 0u);
    EXPECT_EQ(g_States.PeekPrevSamplerState(0, 0), 0u);
    EXPECT_EQ(console.Text(),
              "RenderStateManager::PeekPrevState() - state stack is empty so nothing to read\n"
              "RenderStateManager::PeekPrevSamplerState() - state stack is empty so nothing to read\n");
    g_States.PushState();
    // Changes the live value only. Peek reads the saved 1 without popping, and the pop brings it
    // back.
    g_States.SetRenderState(RS_ZWRITEENABLE, 0);
    EXPECT_EQ(g_States.PeekPrevState(RS_ZWRITEENABLE), 1u);
    EXPECT_EQ(g_States.PeekPrevSamplerState(8, 0), 0u);
    g_States.PopState(false);
    EXPECT_EQ(g_States.GetRenderState(RS_ZWRITEENABLE), 1u);
}

TEST_F(RenderState, PopRestoresDirtyRuleAndRebindsTextures) {
    // Made-up addresses that serve only as identities; there is no texture behind them, so nothing
    // here may dereference them.
    CDeviceTexture* tex = reinterpret_cast<CDeviceTexture*>(uintptr_t(0x1000));
    CDeviceTexture* other = reinterpret_cast<CDeviceTexture*>(uintptr_t(0x2000));
    g_States.SetStageTexture(0, tex);
    g_States.SetStageTexture(1, other);
    g_States.PushState();
    g_States.SetRenderState(RS_CULLMODE, 2);
    g_States.Flush();  // applied cullmode is now 2
    g_calls.clear();
    // The texture dies while it is saved: neither stage nor saved entry names it.
    g_States.ForgetTexture(tex);
    EXPECT_EQ(g_States.GetStageTexture(0), nullptr);
    g_States.SetStageTexture(0, other);
    g_States.PopState(true);
    EXPECT_EQ(g_States.GetRenderState(RS_CULLMODE), 0u);
    EXPECT_TRUE(g_States.AnyDirty());  // 0 differs from applied 2
    // One batch flush plus a bind for each of the 8 stages. The flush comes first, so pending
    // drawing still uses the old textures.
    ASSERT_GE(g_calls.size(), 9u);
    EXPECT_EQ(g_calls[0].kind, 'f');
    // Stage 0 is bound to null because ForgetTexture cleared the saved entry too; the texture set
    // there after the push doesn't survive.
    EXPECT_EQ(g_calls[1], (Call{'t', 0, 0, 0}));
    EXPECT_EQ(g_calls[2], (Call{'t', 1, 0, 0x2000}));
    EXPECT_EQ(g_States.GetStageTexture(0), nullptr);

    // Pop without rebind leaves the stage slots alone.
    g_States.SetStageTexture(2, tex);
    g_States.PushState();
    g_States.SetStageTexture(2, other);
    g_States.PopState(false);
    EXPECT_EQ(g_States.GetStageTexture(2), other);
}

TEST_F(RenderState, RangeChecksConvenienceAndWriteStates) {
    // Valid stages are 0 to 7 and sampler states 0 to 9. Writes outside the ranges are ignored and
    // leave nothing dirty, while reads give 0 or null.
    g_States.SetSamplerState(8, 0, 0);
    g_States.SetSamplerState(0, 10, 0);
    g_States.SetRenderState(36, 7);
    EXPECT_FALSE(g_States.AnyDirty());
    EXPECT_EQ(g_States.GetSamplerState(8, 0), 0u);
    EXPECT_EQ(g_States.GetRenderState(99), 0u);
    EXPECT_EQ(g_States.GetStageTexture(8), nullptr);

    GR_SetBlendMode(1);
    EXPECT_EQ(g_States.GetRenderState(RS_SRCBLEND), 5u);
    EXPECT_EQ(g_States.GetRenderState(RS_DESTBLENDALPHA), 2u);
    GR_SetBlendMode(3);
    EXPECT_EQ(g_States.GetRenderState(RS_SRCBLENDALPHA), 1u);
    GR_SetBlendMode(42);
    EXPECT_EQ(g_States.GetRenderState(RS_DESTBLEND), 6u);
    EXPECT_TRUE(GR_Texture_GetInterpolation());
    GR_Texture_SetInterpolation(false);
    EXPECT_FALSE(GR_Texture_GetInterpolation());
    // The setter takes no stage, so the last one is checked to show that it reaches beyond stage
    // 0.
    EXPECT_EQ(g_States.GetSamplerState(7, SS_MINFILTER), 0u);
    // Repeat is the reverse of the address value: Reset leaves 1, which reads as no repeat, and
    // turning repeat on writes 0.
    EXPECT_FALSE(GR_Texture_GetRepeat());
    GR_Texture_SetRepeat(true);
    EXPECT_TRUE(GR_Texture_GetRepeat());
    EXPECT_EQ(g_States.GetSamplerState(5, SS_ADDRESSV), 0u);
    GR_SetLighting(true);
    EXPECT_EQ(g_States.GetRenderState(RS_LIGHTING), 1u);

    // Exactly 35 words of 4 bytes, so the buffer has no room for another state.
    uint8_t words[140];
    EXPECT_EQ(g_States.WriteStates(words), 35);
    uint32_t fogEnd;
    // State 18 is read from word 17, byte 68, and state 24 below from word 23, byte 92. The copy
    // avoids reading a byte array through a uint32_t pointer.
    std::memcpy(&fogEnd, words + (18 - 1) * 4, 4);
    EXPECT_EQ(fogEnd, 0x3F800000u);
    EXPECT_EQ(words[(24 - 1) * 4], 15);
}
