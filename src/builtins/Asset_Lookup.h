// One face for every asset table: the asset type codes, the lookup of a
// name across all tables in their fixed order (through one name index that
// is rebuilt only when a table's names change), the name of an (index, type)
// pair and the live indices of a type. Tables that sit above the builtins
// (sounds, sequences, animation curves, particle-system assets) join through
// Asset_SetTableHooks.
#pragma once
#include <cstdint>
#include <vector>

enum AssetType : int32_t {
    ASSET_OBJECT = 0,
    ASSET_SPRITE = 1,
    ASSET_SOUND = 2,
    ASSET_ROOM = 3,
    ASSET_BACKGROUND = 4,
    ASSET_PATH = 5,
    ASSET_SCRIPT = 6,
    ASSET_FONT = 7,
    ASSET_TIMELINE = 8,
    ASSET_TILESET = 9,
    ASSET_SHADER = 10,
    ASSET_SEQUENCE = 11,
    ASSET_ANIMCURVE = 12,
    ASSET_PARTICLESYSTEM = 13,
    ASSET_TYPE_COUNT = 14,
};

// A table owned by a subsystem above this one. count gives the slots the
// name lookup walks, name a live slot's name (null for an empty slot or any
// index outside the table; it is called for every name answered, so it must
// be cheap); ids, when set, lists the live indices in the owner's order
// (else every named slot in ascending order).
// The owner calls AssetNames_Changed (core/AssetNames.h) whenever names come
// or go.
struct AssetTableHooks {
    int32_t (*count)() = nullptr;
    const char* (*name)(int32_t index) = nullptr;
    void (*ids)(std::vector<int32_t>* out) = nullptr;
};
void Asset_SetTableHooks(int32_t type, const AssetTableHooks& hooks);

// The first asset of that name in the lookup order, or -1 (type untouched).
// Scripts answer 100000 + slot.
int32_t Asset_FindByName(const char* name, int32_t* type);
// The asset's name, or null for a type outside 0..13 or no live asset.
const char* Asset_GetName(int32_t index, int32_t type);
// The live indices of a type, in the order asset_get_ids gives them.
void Asset_GetIds(int32_t type, std::vector<int32_t>* out);
// Installs the tag store's name lookup.
void Asset_InstallServices();
