// A counter that moves whenever an asset table gains, loses or renames an
// entry (a load, an add, a delete, a copy into an empty slot). The
// name-to-asset index above the tables keeps its answers while the counter
// stands still, so every table that changes names at run time calls
// AssetNames_Changed.
#pragma once
#include <cstdint>

inline uint64_t g_AssetNamesEpoch = 0;

inline void AssetNames_Changed() { ++g_AssetNamesEpoch; }
