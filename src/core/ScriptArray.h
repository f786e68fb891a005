// The record of a script array: a growable vector of values owned by a
// GCArrayThing holder object, which the collector tracks and which frees the
// record when it dies.
#pragma once
#include <cstdint>

struct RValue;
class GCArrayThing;

constexpr uint32_t SCRIPTARRAY_FLAG_IMMUTABLE = 0x1;

struct ScriptArray {
    GCArrayThing* holder;  // the collected object that owns this record
    RValue* items;         // elements (16-byte cells); null until first grown
    int64_t owner;         // copy-on-write owner token; 0 = none
    int32_t refCount;      // copy-on-write count (main thread only)
    uint32_t flags;        // SCRIPTARRAY_FLAG_*
    int32_t length;        // number of elements
};

// Copy-on-write semantics on or off (set from the game's options). Defined
// with the array holder code, which needs it when the collector drops arrays.
extern bool g_CopyOnWrite;
