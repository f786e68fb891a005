// A surface's pixels read back through the device as packed RGBA rows, top
// row first (empty when the device gives no read-back).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "graphics/Graphics_Surface.h"
#include "graphics/TBitmap.h"

namespace kntest {

inline std::vector<uint8_t> SurfacePixels(int surface, int w, int h) {
    std::vector<uint8_t> px;
    TBitmap* b = GR_Surface_Screenshot_Part(surface, 0, 0, w, h);
    if (b == nullptr) return px;
    px.reserve(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = nullptr;
        int pitch = 0;
        b->Lock(y, &row, &pitch);
        px.insert(px.end(), row, row + size_t(w) * 4);
    }
    delete b;
    return px;
}

}  // namespace kntest
