// The vector sprite the vector benches draw: a strip of 100 quads (202
// points, 200 triangles) with its 202 outline edges fringed outward, 2000 x
// 200 twips (100 x 10 pixels), built by the game writer and loaded into a
// sprite.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "GameWriter_Vector.h"
#include "sprite/Sprite_Class.h"

namespace knbench {

inline std::string VectorStripText() { return kngw::VectorStripText(100, 20, "3080C0FF"); }

// Loads the strip into sprite; false with *error set when it cannot.
inline bool LoadVectorStrip(CSprite* sprite, std::string* error) {
    std::vector<uint8_t> block;
    if (!kngw::BuildVectorBlock(VectorStripText(), ".", &block, error)) return false;
    if (!sprite->LoadVectorData(block.data(), block.size(), 0, 0, {})) return *error = "block refused", false;
    return true;
}

}  // namespace knbench
