// Sprite draws through the quad drawers, with the batch captured: frame
// choice per member, culling and the numbered failure messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/Matrix44.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "instance/Instance.h"
#include "linux/Graphics_FunctionsM.h"
#include "sprite/Background_Class.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"
#include "../common/VertexCapture.h"
#include "SpriteTestUtil.h"

using namespace spritetest;

namespace {

// Short names for the shared capture buffers: one entry per batch, and the vertex bytes of the
// batches in one block.
std::vector<kntest::CapturedBatch>& g_batches = kntest::g_capturedBatches;
std::vector<uint8_t>& g_memory = kntest::g_capturedMemory;
constexpr AllocVertsFn Capture = kntest::CaptureVerts;

// The batch holds an offset into the memory block rather than a pointer. The at() call throws on a
// batch that was never drawn, but the returned pointer lasts only until the block is moved or
// cleared.
const Vertex_PosColourUV* V(size_t batch) {
    return reinterpret_cast<const Vertex_PosColourUV*>(g_memory.data() + g_batches.at(batch).offset);
}

// Puts the vertex allocator under the test's control and loads one four-frame sprite whose frames
// can be told apart by their texture coordinates.
class SpriteDraw : public ::testing::Test {
protected:
    void SetUp() override {
        GR_InstallDeviceHooks();
        GR_Texture_FreeAll();
        // The allocator is kept so that TearDown can put it back; otherwise later tests in the
        // same program would go on writing to the capture buffers.
        saved = GR_AllocVerts;
        GR_AllocVerts = Capture;
        g_batches.clear();
        g_memory.clear();
        // With 1 MiB reserved the block does not move while the captured vertices fit, so pointers
        // into it stay valid from one draw to the next.
        g_memory.reserve(1 << 20);
        uint32_t white = 0xFFFFFFFFu;
        g_WhiteTexture = GR_Texture_CreateFromData(1, 1, &white, 4, 6);
        std::vector<uint8_t> px(64 * 32 * 4, 0xFF);
        page = GR_Texture_CreateFromData(64, 32, px.data(), uint32_t(px.size()), 6);
        GR_SetAlpha(1.0f);
        GR_SetDepth(0);
        Matrix44 identity;
        std::memset(identity.m, 0, sizeof identity.m);
        identity.m[0] = identity.m[5] = identity.m[10] = identity.m[15] = 1;
        Graphics::SetMatrix(2, identity.m);
        // Culling is on, so the draws in these tests must touch the 640 x 480 view to leave a
        // batch. That is why most of them are placed near (100, 100).
        GR_View_SetRect(0, 0, 640, 480, 0);
        g_NoCulling = false;

        // Four 8 x 8 frames side by side on the page, origin (4, 4).
        for (int i = 0; i < 4; ++i) entries.push_back(img.Entry(int16_t(i * 8), 0, 8, 8, int16_t(page)));
        SpriteHeader h;
        h.name = "spr_four";
        h.width = h.height = 8;
        h.originX = h.originY = 4;
        const uint32_t name = img.Str(h.name);
        img.Align();
        const uint32_t rec = img.Size();
        // The old layout with a count of 4, the four entry offsets and no masks.
        WriteHeader(img, h, name, 4);
        for (uint32_t e : entries) img.U32(e);
        img.U32(0);
        // Kept so that a test can load the same record a second time into the sprite table.
        recordOffset = rec;
        ASSERT_TRUE(sprite.LoadFromChunk(rec, SpriteLoadContext{img.bytes.data(), img.Size(), false}));
        // The failure messages print this name, and they are compared letter by letter below.
        sprite.m_name = "spr_four";
    }
    void TearDown() override {
        for (CInstance* i : instances) delete i;
        GR_AllocVerts = saved;
        sprite.Reset();
        GR_Texture_FreeAll();
        // The texture was just released, so the global must not keep its id.
        g_WhiteTexture = -1;
        g_NoCulling = false;
    }
    // The frame the last batch drew, from its first u.
    int LastFrame() const {
        if (g_batches.empty()) return -1;
        // Frame i starts at pixel 8 * i of the 64-pixel page, so frame 3 has u = 0.375, and 0.375
        // * 64 / 8 gives 3. The added 0.5 rounds to the nearest frame, so a small float error
        // cannot drop it to 2.
        return int(V(g_batches.size() - 1)[0].u * 64.0f / 8.0f + 0.5f);
    }
    // The fixture owns the instance and deletes it in TearDown. Ids count up from 100000, so they
    // differ within a test.
    CInstance* Inst(float x, float y, float index) {
        CInstance* i = new CInstance(x, y, 100000 + int(instances.size()), 0, false);
        i->i_imageindex = index;
        instances.push_back(i);
        return i;
    }
    AllocVertsFn saved = nullptr;
    int page = -1;
    // The sprite's page entries point into this image. It is declared before the sprite, so it is
    // destroyed after it, and it must not grow once the sprite is loaded.
    Image img;
    std::vector<uint32_t> entries;
    uint32_t recordOffset = 0;
    CSprite sprite;
    std::vector<CInstance*> instances;
};

TEST_F(SpriteDraw, FrameChoicePerMember) {
    struct Case {
        float frame;
        int expect;
    };
    // Draw floors: -1 and -0.5 give frame 3; 6 gives 2.
    for (Case c : {Case{-1, 3}, Case{-0.5f, 3}, Case{6, 2}, Case{1.9f, 1}}) {
        sprite.Draw(0xFFFFFF, c.frame, 100, 100, 1, 1, 0, 1);
        EXPECT_EQ(LastFrame(), c.expect) << c.frame;
    }
    // The simple and instance draws truncate: -0.5 gives frame 0.
    sprite.DrawSimple(-0.5f, 100, 100);
    EXPECT_EQ(LastFrame(), 0);
    sprite.DrawSimple(-1, 100, 100);
    EXPECT_EQ(LastFrame(), 3);
    sprite.DrawInstance(Inst(100, 100, -0.5f));
    EXPECT_EQ(LastFrame(), 0);
    sprite.DrawInstanceSimple(Inst(100, 100, 6.7f));
    EXPECT_EQ(LastFrame(), 2);
    sprite.DrawPart(6, 0xFFFFFF, 0, 0, 8, 8, 10, 10, 1, 1, 1);
    EXPECT_EQ(LastFrame(), 2);
    sprite.DrawStretched(-1, 0xFFFFFF, 10, 10, 16, 16, 1);
    EXPECT_EQ(LastFrame(), 3);
    sprite.DrawGeneral(6, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0, 0, 8, 8, 10, 10, 1, 1, 0, 1);
    EXPECT_EQ(LastFrame(), 2);
    sprite.DrawPos(-3, 0xFFFFFF, 0, 0, 8, 0, 8, 8, 0, 8, 1);
    EXPECT_EQ(LastFrame(), 1);

    // Positions: the origin lands on (x, y); the simple draw puts the top
    // left at (x - origin); stretched and part put the top left at (x, y).
    g_batches.clear();
    // The origin is scaled with the sprite: x is 100 - 4 * 2 = 92 and y is 50 - 4 * 1 = 46.
    sprite.Draw(0xFFFFFF, 0, 100, 50, 2, 1, 0, 1);
    EXPECT_FLOAT_EQ(V(0)[0].x, 92);
    EXPECT_FLOAT_EQ(V(0)[0].y, 46);
    sprite.DrawStretched(0, 0xFFFFFF, 10, 20, 16, 24, 1);
    EXPECT_FLOAT_EQ(V(1)[0].x, 10);
    EXPECT_FLOAT_EQ(V(1)[0].y, 20);
    sprite.DrawSimple(0, 30, 30);
    EXPECT_FLOAT_EQ(V(2)[0].x, 26);
    // Nothing for zero-sized stretches.
    sprite.DrawStretched(0, 0xFFFFFF, 10, 20, 0, 24, 1);
    EXPECT_EQ(g_batches.size(), 3u);
}

TEST_F(SpriteDraw, SequencesStopNegativeFramesExceptInstanceDraws) {
    // The nonzero offset makes this a sprite with a sequence. Draw and DrawSimple then refuse a
    // negative frame instead of wrapping it, while the instance draw still turns -1 into frame 3.
    sprite.m_sequenceOffset = 8;
    sprite.Draw(0xFFFFFF, -1, 100, 100, 1, 1, 0, 1);
    sprite.DrawSimple(-1, 100, 100);
    EXPECT_TRUE(g_batches.empty());
    sprite.DrawInstance(Inst(100, 100, -1));
    EXPECT_EQ(LastFrame(), 3);
}

TEST_F(SpriteDraw, DefaultInstanceDrawFollowsThePlainFlag) {
    Sprite_Init();
    const int index = Sprite_AddEmpty();
    // Sprite_DrawInstance finds its sprite through the table index of the instance, so the
    // fixture's own sprite object cannot serve here.
    Sprite_Data(index)->LoadFromChunk(recordOffset, SpriteLoadContext{img.bytes.data(), img.Size(), false});
    CInstance* inst = Inst(100, 100, 1);
    inst->i_spriteindex = index;
    inst->i_imageblend = 0x0000FF;
    inst->i_imagescalex = 2;
    inst->m_Instflags &= ~INSTFLAG_PLAIN_DRAW;
    Sprite_DrawInstance(inst);
    ASSERT_EQ(g_batches.size(), 1u);
    // The full path uses blend and scale: full alpha in the top byte above the blend colour, and a
    // left edge at 100 - 4 * 2 = 92.
    EXPECT_EQ(V(0)[0].colour, 0xFF0000FFu);
    EXPECT_FLOAT_EQ(V(0)[0].x, 92);
    inst->m_Instflags |= INSTFLAG_PLAIN_DRAW;
    Sprite_DrawInstance(inst);
    ASSERT_EQ(g_batches.size(), 2u);
    EXPECT_EQ(V(1)[0].colour, 0xFFFFFFFFu);  // the simple path draws white
    // The plain path ignores the scale of 2 as well as the blend, so the left edge is 100 - 4 =
    // 96.
    EXPECT_FLOAT_EQ(V(1)[0].x, 96);
    // There is no sprite 99 in the table; the draw does nothing and the batch count stays at 2.
    inst->i_spriteindex = 99;
    Sprite_DrawInstance(inst);
    EXPECT_EQ(g_batches.size(), 2u);
    // The table's sprite points into the fixture's image, so it is released while that image still
    // exists.
    Sprite_FreeAll();
}

TEST_F(SpriteDraw, BackgroundGeneralDrawTakesDegrees) {
    CBackground bg;
    bg.m_entry = reinterpret_cast<TPageEntry*>(img.bytes.data() + entries[1]);
    bg.DrawGeneral(0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0, 0, 8, 8, 50, 50, 1, 1, 90, 1);
    // The reference draw: the same arguments, but the angle in radians, as the page entry drawer
    // takes it. The loop below then compares the two batches vertex by vertex.
    ASSERT_TRUE(GR_TPE_DrawGeneral(bg.m_entry, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0, 0, 8, 8, 50, 50, 1, 1,
                                   3.1415927f / 2, 1));
    ASSERT_EQ(g_batches.size(), 2u);
    for (int i = 0; i < g_batches[0].count; ++i) {
        EXPECT_FLOAT_EQ(V(0)[i].x, V(1)[i].x);
        EXPECT_FLOAT_EQ(V(0)[i].y, V(1)[i].y);
    }
    // A quarter turn counter-clockwise: the top-right corner goes up.
    EXPECT_NEAR(V(0)[1].x, 50, 1e-3);
    // Before the turn the corner is 8 to the right of (50, 50); afterwards it is 8 above, and
    // since y grows downwards that is 42.
    EXPECT_NEAR(V(0)[1].y, 42, 1e-3);
    // The entry belongs to the image, so the background lets go of it before its destructor runs.
    bg.m_entry = nullptr;
}

TEST_F(SpriteDraw, NumberedFailureMessages) {
    // Page entries whose texture does not exist.
    for (uint32_t e : entries) reinterpret_cast<TPageEntry*>(img.bytes.data() + e)->texture = 999;
    ConsoleCapture cap;
    // Compares the whole captured text and then clears it, so a draw that printed two messages, or
    // one left over from an earlier draw, would fail.
    auto expect = [&](const char* text) {
        EXPECT_EQ(cap.text(), text);
        cap.Clear();
    };
    CInstance* inst = Inst(100, 100, 0);
    sprite.Draw(0xFFFFFF, 0, 100, 100, 1, 1, 0, 1);
    expect("Error attempting to draw sprite spr_four\n");
    sprite.DrawInstance(inst);
    expect("Error attempting to draw sprite (3) spr_four\n");
    sprite.DrawSimple(0, 100, 100);
    expect("Error attempting to draw sprite (7) spr_four\n");
    sprite.DrawInstanceSimple(inst);
    expect("Error attempting to draw sprite (9) spr_four\n");
    sprite.DrawPos(0, 0xFFFFFF, 0, 0, 8, 0, 8, 8, 0, 8, 1);
    expect("Error attempting to draw sprite (5) spr_four\n");
    sprite.DrawStretched(0, 0xFFFFFF, 0, 0, 8, 8, 1);
    expect("Error attempting to draw sprite (10) spr_four\n");
    sprite.DrawPart(0, 0xFFFFFF, 0, 0, 8, 8, 0, 0, 1, 1, 1);
    expect("Error attempting to draw sprite (12) spr_four\n");
    sprite.DrawGeneral(0, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0, 0, 8, 8, 0, 0, 1, 1, 0, 1);
    expect("Error attempting to draw sprite (14) spr_four\n");
    sprite.DrawTiled(0, true, true, 0xFFFFFF, 0, 0, 1, 1, 0, 0, 640, 480, 1);
    expect("Error attempting to draw sprite (16) spr_four\n");

    // Frames as texture ids (run-time sprites) that are gone.
    CSprite rt;
    CBitmap32* b = BitmapFrom({"##", "##"});
    rt.SetFromBitmaps(&b, 1, 0, 0, true);
    rt.m_name = "spr_rt";
    // Without page entries the draws fall back to the texture ids in m_textures. That path has its
    // own numbers: DrawInstance reports 4 here and 3 above, DrawSimple 6 instead of 7.
    rt.FreeFrameEntries();
    rt.m_textures[0] = 999;
    rt.Draw(0xFFFFFF, 0, 100, 100, 1, 1, 0, 1);
    expect("Error attempting to draw sprite spr_rt\n");
    rt.DrawInstance(inst);
    expect("Error attempting to draw sprite (4) spr_rt\n");
    rt.DrawSimple(0, 100, 100);
    expect("Error attempting to draw sprite (6) spr_rt\n");
    rt.DrawInstanceSimple(inst);
    expect("Error attempting to draw sprite (8) spr_rt\n");
    rt.DrawPos(0, 0xFFFFFF, 0, 0, 8, 0, 8, 8, 0, 8, 1);
    expect("");  // no entries: nothing drawn, nothing printed
    rt.DrawStretched(0, 0xFFFFFF, 0, 0, 8, 8, 1);
    expect("Error attempting to draw sprite (11) spr_rt\n");
    rt.DrawPart(0, 0xFFFFFF, 0, 0, 8, 8, 0, 0, 1, 1, 1);
    expect("Error attempting to draw sprite (13) spr_rt\n");
    rt.DrawGeneral(0, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0, 0, 8, 8, 0, 0, 1, 1, 0, 1);
    expect("Error attempting to draw sprite (15) spr_rt\n");
    rt.DrawTiled(0, true, true, 0xFFFFFF, 0, 0, 1, 1, 0, 0, 640, 480, 1);
    expect("Error attempting to draw sprite (17) spr_rt\n");
    // The made-up id is replaced by -1, the value for no texture, before the sprite is destroyed.
    rt.m_textures[0] = -1;
    // A failed draw must leave no batch behind, in either of the two paths.
    EXPECT_TRUE(g_batches.empty());
}

}  // namespace
