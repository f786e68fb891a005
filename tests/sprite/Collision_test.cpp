// Instance bounding boxes and the instance collision tests, through real
// sprites in the table and instances.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics/Graphics_Texture.h"
#include "instance/Instance.h"
#include "sprite/Instance_Collision.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"
#include "SpriteTestUtil.h"

using namespace spritetest;

namespace {

// Each test builds sprites in the real table and instances on the heap, then moves, scales or
// turns the instances by writing their fields directly. Nothing recomputes a box on such a write,
// so a test calls Compute_BoundingBox again after each change of position, scale, angle or integer
// mode, unless it asks the collision call to refresh.
class Collision : public ::testing::Test {
protected:
    void SetUp() override {
        Sprite_Init();
        g_IntegerCollisionMode = false;
        g_MathEpsilon = 0.00001;
    }
    // The instances are deleted before the sprites they name by index. The integer mode is a
    // global, so it is put back here to keep a test that ends early from changing the next one.
    void TearDown() override {
        for (CInstance* i : instances) delete i;
        Sprite_FreeAll();
        GR_Texture_FreeAll();
        g_IntegerCollisionMode = false;
    }
    // One string is one row of pixels. Masks are wanted only for the precise kind; for the others
    // FreeMasks drops whatever SetFromBitmaps left, so those tests cannot pass by way of a mask.
    int AddSprite(const std::vector<std::string>& rows, int ox, int oy, int kind = SPRITE_COLLISION_PRECISE) {
        const int i = Sprite_AddEmpty();
        CBitmap32* b = BitmapFrom(rows);
        Sprite_Data(i)->SetFromBitmaps(&b, 1, ox, oy, kind == SPRITE_COLLISION_PRECISE);
        Sprite_Data(i)->m_collisionKind = kind;
        if (kind != SPRITE_COLLISION_PRECISE) Sprite_Data(i)->FreeMasks();
        return i;
    }
    int AddSolid(int w, int h, int ox, int oy, int kind) {
        return AddSprite(std::vector<std::string>(size_t(h), std::string(size_t(w), '#')), ox, oy, kind);
    }
    // The fixture owns the instance and deletes it in TearDown. Ids count up from 100000 by the
    // size of the list, so they stay distinct within a test. The mask index of -1 leaves the
    // sprite itself to supply the shape.
    CInstance* Inst(int sprite, float x, float y) {
        CInstance* i = new CInstance(x, y, 100000 + int(instances.size()), 0, false);
        i->i_spriteindex = sprite;
        i->i_maskindex = -1;
        instances.push_back(i);
        Compute_BoundingBox(i, false);
        return i;
    }
    std::vector<CInstance*> instances;
};

TEST_F(Collision, BoundingBoxIntegerVersusFractional) {
    const int s = AddSolid(32, 32, 16, 16, SPRITE_COLLISION_BOX);
    // The origin is the middle of the box: 100 - 16 = 84 on the left and 84 + 32 = 116 on the
    // right, an edge that lies one past the last pixel.
    CInstance* a = Inst(s, 100, 100);
    EXPECT_EQ(a->i_bbox[0], 84);
    EXPECT_EQ(a->i_bbox[1], 84);
    EXPECT_EQ(a->i_bbox[2], 116);
    EXPECT_EQ(a->i_bbox[3], 116);
    EXPECT_FALSE(a->m_Instflags & INSTFLAG_PRECISE);
    g_IntegerCollisionMode = true;
    // The mode counts when the box is computed, not when it is read. In integer mode the right and
    // bottom edges name the last covered pixel, 115 instead of 116.
    Compute_BoundingBox(a, false);
    EXPECT_EQ(a->i_bbox[0], 84);
    EXPECT_EQ(a->i_bbox[2], 115);
    EXPECT_EQ(a->i_bbox[3], 115);
    // Fractions round to even: 100.5 - 16 = 84.5 -> 84.
    a->i_x = 100.5f;
    Compute_BoundingBox(a, false);
    // The right edge guards the order of rounding: 116.5 rounds to 116 and less 1 is 115, whereas
    // rounding 115.5 directly would give 116.
    EXPECT_EQ(a->i_bbox[0], 84);
    EXPECT_EQ(a->i_bbox[2], 115);
    g_IntegerCollisionMode = false;
    // A mirrored instance keeps left <= right.
    a->i_x = 100;
    a->i_imagescalex = -1;
    Compute_BoundingBox(a, false);
    EXPECT_EQ(a->i_bbox[0], 84);
    EXPECT_EQ(a->i_bbox[2], 116);
    // A quarter turn of a 32 x 16 box.
    const int r = AddSolid(32, 16, 0, 0, SPRITE_COLLISION_BOX);
    CInstance* b = Inst(r, 0, 0);
    b->i_imageangle = 90;
    // Angles turn counterclockwise on a screen whose y grows downwards, so the width of 32 points
    // up to y = -32 and the height of 16 points right to x = 16.
    Compute_BoundingBox(b, false);
    EXPECT_NEAR(b->i_bbox[0], 0, 1e-4);
    EXPECT_NEAR(b->i_bbox[1], -32, 1e-4);
    EXPECT_NEAR(b->i_bbox[2], 16, 1e-4);
    EXPECT_NEAR(b->i_bbox[3], 0, 1e-4);
    // No sprite: the point box, flags cleared.
    CInstance* c = Inst(-1, 7, 9);
    // Both flags are set by hand so that the check below proves the path without a sprite clears
    // them too.
    c->m_Instflags |= INSTFLAG_BBOX_DIRTY | INSTFLAG_PRECISE;
    Compute_BoundingBox(c, false);
    EXPECT_EQ(c->i_bbox[0], 7);
    EXPECT_EQ(c->i_bbox[3], 9);
    EXPECT_FALSE(c->m_Instflags & (INSTFLAG_BBOX_DIRTY | INSTFLAG_PRECISE));
}

TEST_F(Collision, PointEdgesAndPendingDestruction) {
    const int s = AddSolid(10, 10, 0, 0, SPRITE_COLLISION_BOX);
    CInstance* a = Inst(s, 0, 0);
    EXPECT_TRUE(Instance_CollisionPoint(a, true, 9.5f, 9.5f));
    EXPECT_FALSE(Instance_CollisionPoint(a, true, 10, 5));  // right edge misses
    g_IntegerCollisionMode = true;
    Compute_BoundingBox(a, false);
    EXPECT_TRUE(Instance_CollisionPoint(a, true, 9, 5));
    // The integer box ends at pixel 9, yet 9.9 still hits because it lies within that pixel; 10 is
    // the next one.
    EXPECT_TRUE(Instance_CollisionPoint(a, true, 9.9f, 5));
    EXPECT_FALSE(Instance_CollisionPoint(a, true, 10, 5));
    a->m_Instflags |= INSTFLAG_DESTROY_PENDING;
    EXPECT_FALSE(Instance_CollisionPoint(a, true, 5, 5));
    EXPECT_FALSE(Instance_CollisionRectangle(a, true, 0, 0, 20, 20));
    a->m_Instflags &= ~INSTFLAG_DESTROY_PENDING;
    a->m_Instflags |= INSTFLAG_DEACTIVATED;  // the callers exclude these
    EXPECT_TRUE(Instance_CollisionPoint(a, true, 5, 5));
}

TEST_F(Collision, PreciseShapesAgainstAMask) {
    // A ring: solid border, hollow middle.
    const int s = AddSprite({"########", "#......#", "#......#", "#......#", "#......#", "#......#", "#......#",
                             "########"},
                            0, 0);
    // The mask covers pixels 10 to 17 each way, with its hollow at 11 to 16. The shapes below
    // either stay inside the hollow or reach the border at 17.
    CInstance* a = Inst(s, 10, 10);
    EXPECT_TRUE(a->m_Instflags & INSTFLAG_PRECISE);
    EXPECT_TRUE(Instance_CollisionPoint(a, true, 10, 10));
    EXPECT_FALSE(Instance_CollisionPoint(a, true, 13, 13));
    EXPECT_TRUE(Instance_CollisionPoint(a, false, 13, 13));  // not precise: the box decides
    EXPECT_FALSE(Instance_CollisionRectangle(a, true, 12, 12, 15, 15));
    EXPECT_TRUE(Instance_CollisionRectangle(a, true, 12, 12, 17, 15));
    EXPECT_FALSE(Instance_CollisionEllipse(a, true, 11.5f, 11.5f, 15.5f, 15.5f));
    EXPECT_TRUE(Instance_CollisionEllipse(a, true, 12, 12, 20, 15));
    EXPECT_FALSE(Instance_CollisionLine(a, true, 12, 12, 15, 16));
    // The line reaches x = 17 at a y of about 12.6, where it meets the right border.
    EXPECT_TRUE(Instance_CollisionLine(a, true, 12, 12, 30, 14));
    // A vertical line is a one-pixel-wide rectangle.
    EXPECT_FALSE(Instance_CollisionLine(a, true, 13, 12, 13, 15));
    EXPECT_TRUE(Instance_CollisionLine(a, true, 13, 12, 13, 30));
    // A zero-width ellipse behaves as the rectangle.
    EXPECT_EQ(Instance_CollisionEllipse(a, true, 13, 11, 13, 15), Instance_CollisionRectangle(a, true, 13, 11, 13, 15));
    // Scaled by 2: the hollow is 12 pixels wide.
    a->i_imagescalex = a->i_imagescaley = 2;
    Compute_BoundingBox(a, false);
    // Points map back through the scale: (20 - 10) / 2 = 5 is a hollow column, while (11 - 10) / 2
    // = 0.5 falls in the solid column 0.
    EXPECT_FALSE(Instance_CollisionPoint(a, true, 20, 20));
    EXPECT_TRUE(Instance_CollisionPoint(a, true, 11, 20));
}

TEST_F(Collision, InstanceAgainstInstance) {
    const int box = AddSolid(10, 10, 0, 0, SPRITE_COLLISION_BOX);
    CInstance* a = Inst(box, 0, 0);
    CInstance* b = Inst(box, 9.6f, 0);
    // Less than half a pixel of overlap: no pixel centre shared.
    EXPECT_FALSE(Collision_Instance(a, b, false));
    b->i_x = 9.4f;
    Compute_BoundingBox(b, false);
    EXPECT_TRUE(Collision_Instance(a, b, false));
    // An instance does not collide with itself, although its box overlaps fully.
    EXPECT_FALSE(Collision_Instance(a, a, false));
    // One shared pixel column in both modes.
    b->i_x = 9;
    Compute_BoundingBox(b, false);
    EXPECT_TRUE(Collision_Instance(a, b, false));
    g_IntegerCollisionMode = true;
    Compute_BoundingBox(a, false);
    Compute_BoundingBox(b, false);
    // The inclusive boxes 0..9 and 9..18 share column 9; at x = 10 the second starts one past the
    // first.
    EXPECT_TRUE(Collision_Instance(a, b, false));
    b->i_x = 10;
    Compute_BoundingBox(b, false);
    EXPECT_FALSE(Collision_Instance(a, b, false));
    g_IntegerCollisionMode = false;

    // Masks: a left half and a right half side by side.
    const int left = AddSprite({"##..", "##..", "##..", "##.."}, 0, 0);
    const int right = AddSprite({"..##", "..##", "..##", "..##"}, 0, 0);
    CInstance* p = Inst(left, 0, 0);
    CInstance* q = Inst(right, 0, 0);
    for (bool integer : {false, true}) {
        g_IntegerCollisionMode = integer;
        Compute_BoundingBox(p, false);
        Compute_BoundingBox(q, false);
        EXPECT_FALSE(Collision_Instance(p, q, false)) << integer;
        q->i_x = -1;  // right half moves onto column 1
        Compute_BoundingBox(q, false);
        EXPECT_TRUE(Collision_Instance(p, q, false)) << integer;
        // Puts q back for the second pass, which recomputes its box at the top of the loop.
        q->i_x = 0;
    }
    // Mirrored: xscale -1 at x = 4 puts the right half's pixels on columns 0, 1.
    for (bool integer : {false, true}) {
        g_IntegerCollisionMode = integer;
        q->i_x = 4;
        q->i_imagescalex = -1;
        Compute_BoundingBox(q, false);
        Compute_BoundingBox(p, false);
        EXPECT_TRUE(Collision_Instance(p, q, false)) << integer;
        // Mirrored at 6, the solid columns 2 and 3 land on pixels 3 and 2, clear of p's 0 and 1.
        q->i_x = 6;
        Compute_BoundingBox(q, false);
        EXPECT_FALSE(Collision_Instance(p, q, false)) << integer;
        q->i_imagescalex = 1;
        q->i_x = 0;
    }
    g_IntegerCollisionMode = false;
    // Refreshing dirty boxes before testing.
    q->i_x = -1;
    p->m_Instflags |= INSTFLAG_BBOX_DIRTY;
    q->m_Instflags |= INSTFLAG_BBOX_DIRTY;
    // The last box computed for q was the mirrored one at x = 6, so the hit depends on the true
    // argument refreshing the dirty boxes first.
    EXPECT_TRUE(Collision_Instance(p, q, true));
    EXPECT_FALSE(q->m_Instflags & INSTFLAG_BBOX_DIRTY);
}

TEST_F(Collision, RotatedBoxes) {
    // The origin at (0, 1) puts the pivot in the middle of the bar's short left end, so the bar
    // reaches 20 pixels from the instance position and 1 to each side.
    const int s = AddSolid(20, 2, 0, 1, SPRITE_COLLISION_ROTATED);
    CInstance* a = Inst(s, 50, 50);
    a->i_imageangle = 45;
    Compute_BoundingBox(a, false);
    // The bar runs up and to the right from (50, 50).
    EXPECT_TRUE(Instance_CollisionPoint(a, true, 57, 43));
    // This point is inside the upright bounding box but about 8.5 pixels from the bar's axis, so
    // only the rotated test can reject it.
    EXPECT_FALSE(Instance_CollisionPoint(a, true, 51, 37));
    OrientedBox ob;
    Instance_GetRotatedBox(a, &ob);
    OrientedBox far{{50, 54, 54, 50}, {30, 30, 34, 34}};
    OrientedBox near{{55, 60, 60, 55}, {40, 40, 45, 45}};
    EXPECT_FALSE(OrientedBox_Overlaps(ob, far));
    EXPECT_TRUE(OrientedBox_Overlaps(ob, near));
    // The line meets the bar's axis at (60, 40), about 14 pixels along its 20.
    EXPECT_TRUE(OrientedBox_OverlapsLine(ob, 50, 30, 70, 50));
    EXPECT_FALSE(OrientedBox_OverlapsLine(ob, 40, 30, 45, 35));
    EXPECT_TRUE(OrientedBox_OverlapsEllipse(ob, 57, 43, 2, 4));
    // Two rotated instances: boxes overlap, the bars cross or miss.
    CInstance* b = Inst(s, 60, 50);
    b->i_imageangle = 135;
    Compute_BoundingBox(b, false);
    // The axes cross at (55, 45), about 7 pixels along each bar.
    EXPECT_TRUE(Collision_Instance(a, b, false));
    b->i_x = 72;
    b->i_y = 62;
    Compute_BoundingBox(b, false);
    // From (72, 62) the second bar ends near (57.9, 47.9), about 4 pixels short of the first one's
    // axis, while the upright boxes still overlap.
    EXPECT_FALSE(Collision_Instance(a, b, false));
    EXPECT_FALSE(OrientedBox_OverlapsEllipse(ob, 51, 37, 2, 1));
}

}  // namespace
