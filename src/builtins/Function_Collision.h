// The script's collision, placement and motion builtins: target dispatch
// (objects, instances, tilemap references and arrays of them), the list forms
// with their ordering by distance, the geometry tests and the move commands.
// Script lists (data/DS_List.h) and tilemap tests are reached through entries
// their modules fill; an empty entry finds nothing.
#pragma once
#include <cstdint>

#include "core/RValue.h"

class CInstance;

// Tilemap collision tests (the tilemap is a reference of type 0x1000004; its
// low 32 bits name the tilemap element); true on a hit.
struct TilemapCollisionHooks {
    bool (*pointPlace)(const RValue* ref, float x, float y) = nullptr;
    bool (*collisionRect)(const RValue* ref, bool prec, float x1, float y1, float x2, float y2) = nullptr;
    bool (*collisionEllipse)(const RValue* ref, bool prec, float x1, float y1, float x2, float y2) = nullptr;
    bool (*collisionLine)(const RValue* ref, bool prec, float x1, float y1, float x2, float y2) = nullptr;
    bool (*instancePlace)(CInstance* inst, const RValue* ref, bool prec, float x, float y) = nullptr;
    // The tilemap element's own x, y (false when it is no tilemap any more).
    bool (*elementPosition)(const RValue* ref, float* x, float* y) = nullptr;
};
extern TilemapCollisionHooks g_TilemapCollision;

bool Tilemap_PointPlace(const RValue* ref, float x, float y);
bool Tilemap_CollisionRect(const RValue* ref, bool prec, float x1, float y1, float x2, float y2);
bool Tilemap_CollisionEllipse(const RValue* ref, bool prec, float x1, float y1, float x2, float y2);
bool Tilemap_CollisionLine(const RValue* ref, bool prec, float x1, float y1, float x2, float y2);
bool Tilemap_InstancePlace(CInstance* inst, const RValue* ref, bool prec, float x, float y);

// Self moved to (x, y) and tested against a target value: the first hit as
// a reference payload (instance or tilemap), or -1.
int64_t Instance_PlaceTest(CInstance* self, const RValue* target, float x, float y);

// A handler's arguments seen through at least n cells: a game may pass fewer
// than a form reads; the missing ones read as the number 0.
struct PaddedArgs {
    RValue cells[10];
    RValue* args;
    PaddedArgs(RValue* given, int32_t argc, int32_t n) : args(given) {
        if (argc >= n || n > 10) return;
        for (int32_t i = 0; i < n; ++i) {
            if (i < argc) cells[i] = given[i];
            else RValue_InitReal(&cells[i], 0);
        }
        args = cells;
    }
};

// Handlers by name (collision queries and geometry; motion).
void Collision_ProvideBuiltins();
void Motion_ProvideBuiltins();
