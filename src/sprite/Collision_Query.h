// Which instances are where: the point, rectangle, ellipse and line queries
// with their list forms, instance position, the choice between scanning a
// list and asking the collision index (with the index filled lazily per
// object), the placement tests that move the caller to a probe position, and
// the move commands built on them.
#pragma once
#include <cstdint>
#include <vector>

class CInstance;
class CObject;

// Hits of a list form, in the order found (null: first-hit form).
using CollisionHitList = std::vector<CInstance*>;

// Target being matched by the running query (-1 at load).
extern int32_t g_CollisionQueryTarget;

// Whether an index candidate belongs to the target (all, an id, an object or
// a descendant); a negative target other than all writes the note.
bool Collision_TargetMatches(const CInstance* c, int32_t target, const char* negativeNote);
// 1 use the index, 2 scan, -1 nothing can match; the object found (or null).
int32_t Collision_EnsureTreeForObject(int32_t target, CObject** object);

CInstance* Command_CollisionPoint(CInstance* self, int32_t target, bool precise, bool notme, CollisionHitList* list,
                                  float x, float y);
CInstance* Command_CollisionRectangle(CInstance* self, int32_t target, bool precise, bool notme,
                                      CollisionHitList* list, float x1, float y1, float x2, float y2);
CInstance* Command_CollisionEllipse(CInstance* self, int32_t target, bool precise, bool notme, CollisionHitList* list,
                                    float x1, float y1, float x2, float y2);
CInstance* Command_CollisionLine(CInstance* self, int32_t target, bool precise, bool notme, CollisionHitList* list,
                                 float x1, float y1, float x2, float y2);
CInstance* Command_InstancePosition(int32_t target, CollisionHitList* list, float x, float y);

void Collision_ExcludeManaged();
void Collision_IncludeManaged();

// Placement: self as if standing at (x, y). Each leaves self's x and y as
// they were.
CInstance* Command_InstancePlace(CInstance* self, int32_t target, CollisionHitList* list, float x, float y);
bool Command_PlaceMeeting(CInstance* self, int32_t target, float x, float y);
bool Command_PlaceEmpty(CInstance* self, int32_t target, float x, float y);
bool Command_PlaceFree(CInstance* self, float x, float y);
bool Command_PlaceTest(CInstance* self, bool all, float x, float y);

void Command_MoveSnap(CInstance* self, float hsnap, float vsnap);
void Command_MoveTowardsPoint(CInstance* self, float x, float y, float speed);
void Command_MoveContact(CInstance* self, bool all, float direction, float maxDistance);
void Command_MoveOutside(CInstance* self, bool all, float direction, float maxDistance);
void Command_MoveBounce(CInstance* self, bool precise, bool all);
