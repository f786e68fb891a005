// Bounding boxes by mode and collision masks built from frames and shapes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics/Graphics_Texture.h"
#include "sprite/Sprite_Class.h"
#include "SpriteTestUtil.h"

using namespace spritetest;

namespace {

// Frames made at run time get textures in the table; empty it afterwards.
class SpriteMask : public ::testing::Test {
protected:
    void TearDown() override { GR_Texture_FreeAll(); }
};

// A sprite of run-time frames (no textures are made without a device).
CSprite* Make(const std::vector<std::vector<std::string>>& frames, bool precise = true) {
    CSprite* s = new CSprite();
    std::vector<CBitmap32*> b;
    for (const auto& f : frames) b.push_back(BitmapFrom(f));
    s->SetFromBitmaps(b.data(), int(b.size()), 0, 0, precise);
    return s;
}

std::string Row(const CSprite* s, const uint8_t* mask, int y) {
    std::string r;
    for (int x = 0; x < s->m_width; ++x) r += s->TestMaskBit(mask, x, y) ? '#' : '.';
    return r;
}

std::vector<std::string> Square(int n, char c) {
    return std::vector<std::string>(size_t(n), std::string(size_t(n), c));
}

TEST_F(SpriteMask, AutomaticBoxAndMasksFromAlpha) {
    CSprite* s = Make({{"..........", "...##.....", "..........", "..........", "........#."},
                       {"..........", "..........", ".#........", "..........", ".........."}});
    EXPECT_EQ(s->m_width, 10);
    EXPECT_EQ(s->m_bbox[0], 1);
    EXPECT_EQ(s->m_bbox[1], 1);
    EXPECT_EQ(s->m_bbox[2], 8);
    EXPECT_EQ(s->m_bbox[3], 4);
    ASSERT_TRUE(s->m_masksOwned);
    EXPECT_EQ(Row(s, s->GetFrameMask(0), 1), "...##.....");
    EXPECT_EQ(Row(s, s->GetFrameMask(1), 2), ".#........");
    EXPECT_EQ(Row(s, s->GetFrameMask(-1), 2), ".#........");
    // Bits past the width stay clear.
    EXPECT_EQ(s->GetFrameMask(0)[4 * 2 + 1] & 0x3F, 0);

    // Full-image and manual modes.
    s->SetBBoxMode(BBOX_FULL);
    EXPECT_EQ(s->m_bbox[2], 9);
    EXPECT_EQ(s->m_bbox[3], 4);
    s->SetManualBBox(1, 1, 2, 2);  // ignored outside manual mode
    EXPECT_EQ(s->m_bbox[0], 0);
    s->SetBBoxMode(3);
    EXPECT_EQ(s->m_bboxMode, BBOX_FULL);
    s->SetBBoxMode(BBOX_MANUAL);
    s->SetManualBBox(-3, 1, 40, 2);
    EXPECT_EQ(s->m_bbox[0], -3);
    EXPECT_EQ(s->m_bbox[2], 40);
    delete s;

    // All frames transparent: the box is inverted.
    CSprite* t = Make({Square(6, '.')});
    EXPECT_EQ(t->m_bbox[0], 5);
    EXPECT_EQ(t->m_bbox[1], 5);
    EXPECT_EQ(t->m_bbox[2], 0);
    EXPECT_EQ(t->m_bbox[3], 0);
    delete t;

    // A box-only sprite has no masks: every pixel counts.
    CSprite* b = Make({Square(4, '.')}, false);
    EXPECT_EQ(b->GetFrameMask(0), nullptr);
    EXPECT_TRUE(b->TestMaskBit(nullptr, 2, 2));
    delete b;
}

TEST_F(SpriteMask, CollisionMaskShapes) {
    // Kind 2 on a 32 x 32 full-image box: the inscribed ellipse.
    CSprite* s = Make({Square(32, '#')});
    const float box[4] = {0, 0, 0, 0};
    s->SetCollisionMask(true, BBOX_FULL, box, MASK_SHAPE_ELLIPSE, 0);
    const uint8_t* m = s->GetFrameMask(0);
    ASSERT_NE(m, nullptr);
    int count = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) count += s->TestMaskBit(m, x, y);
    // Pixel centres inside a circle of radius 16 about (15.5, 15.5).
    int expect = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const float dx = (x - 15.5f) / 16, dy = (y - 15.5f) / 16;
            expect += dx * dx + dy * dy < 1;
        }
    EXPECT_EQ(count, expect);
    EXPECT_FALSE(s->TestMaskBit(m, 0, 0));
    EXPECT_TRUE(s->TestMaskBit(m, 15, 0));
    EXPECT_TRUE(s->TestMaskBit(m, 0, 16));
    EXPECT_TRUE(s->TestMaskBit(m, 16, 16));

    s->SetCollisionMask(true, BBOX_FULL, box, MASK_SHAPE_DIAMOND, 0);
    m = s->GetFrameMask(0);
    // |dx| + |dy| < 1 strictly: the outermost row of the box stays empty.
    EXPECT_FALSE(s->TestMaskBit(m, 15, 0));
    EXPECT_TRUE(s->TestMaskBit(m, 15, 1));
    EXPECT_FALSE(s->TestMaskBit(m, 5, 5));
    EXPECT_TRUE(s->TestMaskBit(m, 10, 10));
    EXPECT_TRUE(s->TestMaskBit(m, 1, 15));
    EXPECT_FALSE(s->TestMaskBit(m, 31, 31));

    // Rectangle: no masks at all.
    s->SetCollisionMask(true, BBOX_FULL, box, MASK_SHAPE_RECTANGLE, 0);
    EXPECT_EQ(s->GetFrameMask(0), nullptr);

    // Manual boxes clamp to the image.
    const float wide[4] = {-5, -5, 100, 100};
    s->SetCollisionMask(true, BBOX_MANUAL, wide, MASK_SHAPE_PRECISE, 0);
    EXPECT_EQ(s->m_bbox[0], 0);
    EXPECT_EQ(s->m_bbox[1], 0);
    EXPECT_EQ(s->m_bbox[2], 31);
    EXPECT_EQ(s->m_bbox[3], 31);
    delete s;
}

TEST_F(SpriteMask, ToleranceSharedMasksAndTrimmedEntries) {
    CSprite* s = Make({{"#...", "....", "...."}, {"....", ".#..", "...."}, {"....", "....", "..##"}});
    const float box[4] = {0, 0, 0, 0};
    // No alpha exceeds 255: the box is empty.
    s->SetCollisionMask(false, BBOX_AUTOMATIC, box, MASK_SHAPE_PRECISE, 255u << 24);
    EXPECT_EQ(s->m_bbox[0], 0);
    EXPECT_EQ(s->m_bbox[2], 0);
    // Shared masks: mask 2 is frame 2 ORed with frame 0.
    EXPECT_EQ(Row(s, s->GetFrameMask(2), 0), "#...");
    EXPECT_EQ(Row(s, s->GetFrameMask(2), 2), "..##");
    EXPECT_EQ(Row(s, s->GetFrameMask(1), 1), ".#..");
    EXPECT_EQ(Row(s, s->GetFrameMask(1), 0), "#...");

    // Tolerance 0: the union box; entries trimmed to each frame's pixels,
    // the same however often it runs.
    for (int pass = 0; pass < 2; ++pass) {
        s->SetCollisionMask(true, BBOX_AUTOMATIC, box, MASK_SHAPE_PRECISE, 0);
        EXPECT_EQ(s->m_bbox[0], 0);
        EXPECT_EQ(s->m_bbox[1], 0);
        EXPECT_EQ(s->m_bbox[2], 3);
        EXPECT_EQ(s->m_bbox[3], 2);
        const TPageEntry* e = s->m_frameEntries[2];
        EXPECT_EQ(e->xOffset, 2);
        EXPECT_EQ(e->yOffset, 2);
        EXPECT_EQ(e->x, 2);
        EXPECT_EQ(e->y, 2);
        EXPECT_EQ(e->cropWidth, 2);
        EXPECT_EQ(e->cropHeight, 1);
        EXPECT_EQ(e->untrimmedWidth, 4);
    }
    EXPECT_EQ(Row(s, s->GetFrameMask(1), 0), "....");  // separate now
    delete s;
}

TEST_F(SpriteMask, GameFileSpritesKeepTheirMasksAndBox) {
    Image img;
    const uint32_t e = img.Entry(0, 0, 8, 2, 0);
    SpriteHeader h;
    h.width = 8, h.height = 2, h.right = 7, h.bottom = 1;
    const uint32_t name = img.Str("g");
    img.Align();
    const uint32_t rec = img.Size();
    WriteHeader(img, h, name, 1);
    img.U32(e);
    img.U32(1);
    img.Raw({0x81, 0x18});
    CSprite s;
    ASSERT_TRUE(s.LoadFromChunk(rec, SpriteLoadContext{img.bytes.data(), img.Size(), false}));
    const float box[4] = {2, 0, 3, 1};
    s.SetCollisionMask(true, BBOX_MANUAL, box, MASK_SHAPE_ELLIPSE, 0);
    EXPECT_EQ(s.m_bbox[2], 7);
    EXPECT_EQ(Row(&s, s.GetFrameMask(0), 0), "#......#");
    EXPECT_EQ(Row(&s, s.GetFrameMask(5), 1), "...##...");
}

}  // namespace
