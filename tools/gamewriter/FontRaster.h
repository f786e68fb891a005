// Rasterising a TrueType font at a size into one glyph page: the game-file
// writer's FONT chunks and the built-in font generator share it. Glyph
// rectangles run from the line's top to the glyph's bottom (the runner's
// convention), with blank pixels between them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kngw {

struct RasterGlyph {
    uint32_t ch = 0;
    int x = 0, y = 0, w = 0, h = 0, shift = 0, offset = 0;
    std::vector<std::pair<int, int>> kerning;  // (previous character, amount), sorted
};

struct RasterFont {
    int pageWidth = 0, pageHeight = 0;
    std::vector<uint8_t> rgba;  // white with coverage in alpha
    std::vector<RasterGlyph> glyphs;  // ascending code points
    int lineHeight = 0;
    int ascender = 0;
};

// Renders the characters first..last (and extra code points) that the face
// has, at size points and 96 dpi, on a page of the given width (its height
// follows). False with a message when the file cannot be used.
bool RasteriseFont(const std::string& ttfPath, float size, uint32_t first, uint32_t last,
                   const std::vector<uint32_t>& extra, int pageWidth, RasterFont* out, std::string* error);

}  // namespace kngw
