// The script data structures skeleton code fills (name lists, slot and bone
// maps, the map of an animation event), reached through entries the data
// structure module fills at start-up because it sits above the sprites.
#pragma once
#include <cstdint>

struct SkeletonDSHooks {
    // Whether the list exists; raises "Data structure with index does not exist." when not.
    bool (*listRequire)(int32_t list) = nullptr;
    void (*listClear)(int32_t list) = nullptr;  // nested maps and lists destroyed
    void (*listAddString)(int32_t list, const char* text) = nullptr;
    void (*listAddReal)(int32_t list, double value) = nullptr;
    // A new map of count text values; its index.
    int32_t (*mapFromTexts)(int32_t count, const char* const* keys, const char* const* texts) = nullptr;
    // The map of an animation event: name, track, integer, float, string.
    int32_t (*mapEvent)(const char* name, double track, double integer, double real, const char* text) = nullptr;
    void (*mapDestroy)(int32_t map) = nullptr;  // takes the lock itself
    bool (*mapExists)(int32_t map) = nullptr;
    void (*mapClear)(int32_t map) = nullptr;
    void (*mapSetReal)(int32_t map, const char* key, double value) = nullptr;
    void (*mapSetString)(int32_t map, const char* key, const char* text) = nullptr;
    bool (*mapGetReal)(int32_t map, const char* key, double* out) = nullptr;  // false when absent
    void (*lock)() = nullptr;
    void (*unlock)() = nullptr;
};
extern SkeletonDSHooks g_SkeletonDS;
// Fills g_SkeletonDS (the data structure module, at start-up).
void DS_InstallSkeletonHooks();
