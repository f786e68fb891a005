// Collision of instances whose shape is a skeleton's bounding-box
// attachments (collision kind 3): the skeleton module fills these entries;
// an empty entry collides with nothing.
#pragma once

class CInstance;
class CSprite;

struct SkeletonCollisionHooks {
    // The posed bounds' box; false when the skeleton has no polygon.
    bool (*box)(CInstance* inst, float out[4]) = nullptr;
    bool (*point)(CInstance* inst, float px, float py) = nullptr;
    bool (*line)(CInstance* inst, float x1, float y1, float x2, float y2) = nullptr;
    bool (*rect)(CInstance* inst, float x1, float y1, float x2, float y2) = nullptr;
    // The ellipse inside the rectangle (left, top, right, bottom).
    bool (*ellipse)(CInstance* inst, float x1, float y1, float x2, float y2) = nullptr;
    // Both instances' shapes are skeletons.
    bool (*pair)(CInstance* a, CInstance* b) = nullptr;
    // The other instance's shape is a precise mask (its sprite and frame).
    bool (*mask)(CInstance* inst, CInstance* other, const CSprite* otherSprite, int otherFrame) = nullptr;
};
extern SkeletonCollisionHooks g_SkeletonCollision;
