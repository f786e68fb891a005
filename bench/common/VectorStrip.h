// The vector sprite the vector benches draw: a strip of 100 quads (202
// points, 200 triangles) with its 202 outline edges fringed outward, 2000 x
// 200 twips (100 x 10 pixels), built by the game writer and loaded into a
// sprite.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "GameWriter_Vector.h"
#include "sprite/Sprite_Class.h"

namespace knbench {

inline std::string VectorStripText() {
    std::string pts, tris, fringe, vecs;
    // Numbers appended one by one: g++ 12 warns falsely about chains of
    // temporaries glued to a literal.
    const auto put = [](std::string& to, std::initializer_list<int> values) {
        for (int v : values) {
            to += ' ';
            to += std::to_string(v);
        }
    };
    for (int i = 0; i <= 100; ++i) {
        put(pts, {i * 20, 0, i * 20, 200});
        vecs += " 0 -1 0 1";
    }
    for (int i = 0; i < 100; ++i) {
        const int a = 2 * i, b = a + 1, c = a + 2, d = a + 3;
        put(tris, {a, c, b, b, c, d});
        put(fringe, {a, c, b, d});
    }
    fringe += " 0 1 200 201";
    return "shape 1\n  solid 3080C0FF\n  mesh 0 -1\n    points" + pts + "\n    triangles" + tris + "\n    fringe" +
           fringe + "\n    fringevectors" + vecs + "\n  end\nend\nbounds 0 2000 0 200\nframe\n  place 0 1\nend\n";
}

// Loads the strip into sprite; false with *error set when it cannot.
inline bool LoadVectorStrip(CSprite* sprite, std::string* error) {
    std::vector<uint8_t> block;
    if (!kngw::BuildVectorBlock(VectorStripText(), ".", &block, error)) return false;
    if (!sprite->LoadVectorData(block.data(), block.size(), 0, 0, {})) return *error = "block refused", false;
    return true;
}

}  // namespace knbench
