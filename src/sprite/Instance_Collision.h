// Instance bounding boxes and the shape tests of one instance (point,
// rectangle, ellipse, line, another instance), narrowing from the box to the
// rotated box and the sprite's collision mask. Free functions taking the
// instance, on the sprite floor since they read sprites; the instance record
// below reaches the box through g_InstanceServices.computeBoundingBox.
#pragma once
#include <cstdint>

class CInstance;
class CSprite;

// Boxes snap to whole pixels with inclusive right and bottom edges (game
// option); the tests' edge tolerance is then 1.
extern bool g_IntegerCollisionMode;
// The math epsilon (math_set_epsilon): the same double as the VM's
// comparison tolerance, so one setting governs both. Angles beyond it count
// as rotated; scales outside 1 +- it count as scaled.
extern double& g_MathEpsilon;
// Moves an instance within the spatial index after its box changed (set by
// the collision index; null: no index).
extern void (*g_pfnCollisionUpdateInTree)(CInstance* inst, const float oldBox[4]);

// Four corners in order around a rectangle.
struct OrientedBox {
    float x[4], y[4];
};

// The sprite that gives an instance its shape: the mask sprite when set,
// else its sprite; null when neither exists.
CSprite* Instance_ShapeSprite(const CInstance* inst);

void Compute_BoundingBox(CInstance* inst, bool updateTree);
void Instance_GetRotatedBox(const CInstance* inst, OrientedBox* out);

bool OrientedBox_Overlaps(const OrientedBox& a, const OrientedBox& b);
bool OrientedBox_ContainsPoint(const OrientedBox& box, float x, float y);
bool OrientedBox_OverlapsEllipse(const OrientedBox& box, float cx, float cy, float rx, float ry);
bool OrientedBox_OverlapsLine(const OrientedBox& box, float x1, float y1, float x2, float y2);

// A tile of a tilemap: world corners top left, top right, bottom right,
// bottom left, and the matching corners in the tile set's mask (mirroring,
// flipping and rotation already applied by the caller).
struct TileQuad {
    float wx[4], wy[4];
    float mx[4], my[4];
};
// Bit (x, y) of a mask of the given width; true when there are no bits.
bool Mask_TestBit(int x, int y, const uint8_t* bits, int width);
bool Tile_CollisionRectangle(const CSprite* tileSet, const uint8_t* bits, const TileQuad& q, int maskWidth, float x1,
                             float y1, float x2, float y2);
bool Tile_CollisionEllipseBox(const TileQuad& q, float x1, float y1, float x2, float y2);
bool Tile_CollisionEllipse(const CSprite* tileSet, const uint8_t* bits, const TileQuad& q, float x1, float y1,
                           float x2, float y2);
bool Tile_CollisionLineBox(const TileQuad& q, float x1, float y1, float x2, float y2);
bool Tile_CollisionLine(const CSprite* tileSet, const uint8_t* bits, const TileQuad& q, float x1, float y1, float x2,
                        float y2);
// The sprite of an instance (frame, world box, position, scales, angle)
// against one tile's mask.
bool Sprite_CollisionTileMask(const CSprite* s, int frame, const float* box, const TileQuad& q,
                              const uint8_t* tileBits, float x, float y, float xscale, float yscale, float angle,
                              int tileMaskWidth);

bool Instance_CollisionPoint(CInstance* inst, bool precise, float x, float y);
bool Instance_CollisionRectangle(CInstance* inst, bool precise, float x1, float y1, float x2, float y2);
bool Instance_CollisionEllipse(CInstance* inst, bool precise, float x1, float y1, float x2, float y2);
bool Instance_CollisionLine(CInstance* inst, bool precise, float x1, float y1, float x2, float y2);
bool Collision_Instance(CInstance* a, CInstance* b, bool refreshBoxes);
