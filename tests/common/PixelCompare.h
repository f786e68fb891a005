// Two RGBA frames of the same size compared pixel by pixel: how many pixels
// differ, and how many of the first frame are lit (any colour channel set).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kntest {

struct PixelCompare {
    size_t differ = 0;
    size_t lit = 0;
};

inline PixelCompare ComparePixels(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    PixelCompare c;
    for (size_t i = 0; i + 4 <= a.size() && i + 4 <= b.size(); i += 4) {
        c.differ += std::memcmp(&a[i], &b[i], 4) != 0;
        c.lit += (a[i] | a[i + 1] | a[i + 2]) != 0;
    }
    return c;
}

}  // namespace kntest
