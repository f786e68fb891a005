// Queries that count instances and find the nearest or furthest one to a
// point, over the current room's active list or an object's instances
// (descendants included). Shape-based queries live with the collision code.
#pragma once
#include <cstdint>

class CInstance;

// How many live instances the target names: -3 all of the room, an id
// (above 99999) one or none, an object index its instances plus those whose
// object changed into it this stage and those waiting to be reactivated; 0
// for anything else or without a room.
uint32_t Command_InstanceNumber(int32_t target);
// The live instance of the target (-3 or an object index) whose position is
// nearest to / furthest from (x, y); the first met wins ties; null for other
// targets, no candidates or no room.
CInstance* Command_InstanceNearest(int32_t target, float x, float y);
CInstance* Command_InstanceFurthest(int32_t target, float x, float y);
