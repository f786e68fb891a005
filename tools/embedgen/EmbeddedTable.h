// Build-time maker of the runner's embedded image table: fourteen particle
// shapes drawn from their names, a spare image, the debug glyph sheet and a
// PNG particle image, laid out as one little-endian block (count, then
// {size, offset} per image, images from offset 256 on 128-byte steps).
#pragma once
#include <cstdint>
#include <vector>

namespace embedgen {

// A 64 x 64 "RAW " image (format 0, RGBA) of particle shape k (0..13).
std::vector<uint8_t> ShapeImage(int k);
// The soft glow whose RGBA pixels become image 16's PNG.
std::vector<uint8_t> GlowPixels();
// A "RAW " image of the given RGBA pixels.
std::vector<uint8_t> RawImage(int w, int h, const std::vector<uint8_t>& rgba);
// The whole table from its 17 images in order.
std::vector<uint8_t> Table(const std::vector<std::vector<uint8_t>>& images);

}  // namespace embedgen
