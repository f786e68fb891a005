// Shapes and sprite masks against one tile of a tile set, plain and mirrored.
#include <gtest/gtest.h>

#include <vector>

#include "graphics/Graphics_Texture.h"
#include "sprite/Instance_Collision.h"
#include "sprite/Sprite_Class.h"
#include "SpriteTestUtil.h"

using namespace spritetest;

namespace {

// A 16 x 16 tile at (32, 32) whose tile-set mask has its left half solid.
struct TileFixture : ::testing::Test {
    std::vector<uint8_t> bits = std::vector<uint8_t>(2 * 16, 0);
    TileQuad q{{32, 48, 48, 32}, {32, 32, 48, 48}, {0, 16, 16, 0}, {0, 0, 16, 16}};
    void SetUp() override {
        for (int y = 0; y < 16; ++y) bits[size_t(y) * 2] = 0xFF;
    }
    void TearDown() override { GR_Texture_FreeAll(); }
    TileQuad Mirrored() const { return TileQuad{{32, 48, 48, 32}, {32, 32, 48, 48}, {16, 0, 0, 16}, {0, 0, 16, 16}}; }
};

TEST_F(TileFixture, ShapesAgainstTheTileMask) {
    CSprite set;
    set.m_width = 16;
    // Rectangles: right half only misses, left half hits, outside misses.
    EXPECT_FALSE(Tile_CollisionRectangle(&set, bits.data(), q, 16, 41, 33, 46, 46));
    EXPECT_TRUE(Tile_CollisionRectangle(&set, bits.data(), q, 16, 38, 33, 41, 34));
    EXPECT_FALSE(Tile_CollisionRectangle(&set, bits.data(), q, 16, 0, 0, 10, 10));
    EXPECT_TRUE(Tile_CollisionRectangle(&set, nullptr, q, 16, 41, 33, 46, 46));
    // Mirrored: the solid half is on the right.
    const TileQuad m = Mirrored();
    EXPECT_TRUE(Tile_CollisionRectangle(&set, bits.data(), m, 16, 41, 33, 46, 46));
    EXPECT_FALSE(Tile_CollisionRectangle(&set, bits.data(), m, 16, 33, 33, 38, 46));
    // Lines, either way round.
    EXPECT_TRUE(Tile_CollisionLine(&set, bits.data(), q, 20, 40, 60, 40));
    EXPECT_FALSE(Tile_CollisionLine(&set, bits.data(), q, 42, 30, 46, 60));
    EXPECT_EQ(Tile_CollisionLine(&set, bits.data(), q, 35, 60, 45, 20),
              Tile_CollisionLine(&set, bits.data(), q, 45, 20, 35, 60));
    EXPECT_TRUE(Tile_CollisionLineBox(q, 20, 40, 60, 40));
    EXPECT_FALSE(Tile_CollisionLineBox(q, 20, 10, 60, 20));
    EXPECT_TRUE(Tile_CollisionLineBox(q, 40, 40, 40, 40));
    EXPECT_FALSE(Tile_CollisionLineBox(q, 48, 40, 48, 40));
    // Ellipses.
    EXPECT_TRUE(Tile_CollisionEllipseBox(q, 20, 20, 40, 40));
    EXPECT_FALSE(Tile_CollisionEllipseBox(q, 10, 10, 31, 31));
    EXPECT_TRUE(Tile_CollisionEllipse(&set, bits.data(), q, 30, 30, 40, 40));
    EXPECT_FALSE(Tile_CollisionEllipse(&set, bits.data(), q, 42, 34, 47, 46));
    EXPECT_TRUE(Mask_TestBit(3, 3, bits.data(), 16));
    EXPECT_FALSE(Mask_TestBit(12, 3, bits.data(), 16));
    EXPECT_TRUE(Mask_TestBit(12, 3, nullptr, 16));
}

TEST_F(TileFixture, SpriteMaskAgainstTile) {
    // A 4 x 4 sprite with only its right column solid.
    CSprite s;
    CBitmap32* b = BitmapFrom({"...#", "...#", "...#", "...#"});
    s.SetFromBitmaps(&b, 1, 0, 0, true);
    s.SetBBoxMode(BBOX_FULL);
    // At (37, 36) its solid column is world column 40: over the hollow half.
    float box[4] = {37, 36, 41, 40};
    EXPECT_FALSE(Sprite_CollisionTileMask(&s, 0, box, q, bits.data(), 37, 36, 1, 1, 0, 16));
    // At (36, 36) the column is 39: solid.
    float box2[4] = {36, 36, 40, 40};
    EXPECT_TRUE(Sprite_CollisionTileMask(&s, 0, box2, q, bits.data(), 36, 36, 1, 1, 0, 16));
    // Mirrored sprite at (40, 36) covers 36..39 with its solid column at 36.
    EXPECT_TRUE(Sprite_CollisionTileMask(&s, 0, box2, q, bits.data(), 40, 36, -1, 1, 0, 16));
    // Turned half a turn about (44, 40): the solid column lands on 40 (hollow).
    float box3[4] = {40, 36, 44, 40};
    EXPECT_FALSE(Sprite_CollisionTileMask(&s, 0, box3, q, bits.data(), 44, 40, 1, 1, 180, 16));
    EXPECT_TRUE(Sprite_CollisionTileMask(&s, 0, box3, q, nullptr, 44, 40, 1, 1, 180, 16));
}

}  // namespace
