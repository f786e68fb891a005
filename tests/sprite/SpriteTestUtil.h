// Builders of small game data images with sprite and background records, a
// console capture, and frame bitmaps from strings.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../common/TestImage.h"
#include "core/Console.h"
#include "graphics/Graphics_Bitmap32.h"

namespace spritetest {

struct Image : kntest::ImageBuilder {
    // A 22-byte page entry.
    uint32_t Entry(int16_t x, int16_t y, int16_t w, int16_t h, int16_t texture) {
        Align();
        const uint32_t at = Size();
        const int16_t f[11] = {x, y, w, h, 0, 0, w, h, w, h, texture};
        for (int16_t v : f) {
            bytes.push_back(uint8_t(uint16_t(v)));
            bytes.push_back(uint8_t(uint16_t(v) >> 8));
        }
        return at;
    }
    // A chunk body: count, then the offsets; returns the body's offset.
    uint32_t Chunk(const std::vector<uint32_t>& offsets) { return List(offsets); }
};

// The fields of a sprite record header.
struct SpriteHeader {
    std::string name = "spr";
    int32_t width = 16, height = 8;
    int32_t left = 0, right = 15, bottom = 7, top = 0;
    int32_t transparent = 1, smooth = 0, preload = 1, bboxMode = 0, kind = 1, originX = 0, originY = 0;
};

inline void WriteHeader(Image& img, const SpriteHeader& h, uint32_t nameOff, int32_t word38) {
    img.U32(nameOff);
    for (int32_t v : {h.width, h.height, h.left, h.right, h.bottom, h.top, h.transparent, h.smooth, h.preload,
                      h.bboxMode, h.kind, h.originX, h.originY, word38})
        img.I32(v);
}

// Collects console output while alive.
class ConsoleCapture : public tagIConsole {
public:
    ConsoleCapture() : m_previous(g_pConsole) { g_pConsole = this; }
    ~ConsoleCapture() override { g_pConsole = m_previous; }
    bool IsReady() override { return true; }
    void Output(const char* fmt, ...) override __attribute__((format(printf, 2, 3))) {
        char buf[1024];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        m_text += buf;
    }
    std::string text() const { return m_text; }
    void Clear() { m_text.clear(); }

private:
    tagIConsole* m_previous;
    std::string m_text;
};

// A bitmap from rows of '#' (opaque) and '.' (transparent).
inline CBitmap32* BitmapFrom(const std::vector<std::string>& rows) {
    const int h = int(rows.size()), w = int(rows[0].size());
    CBitmap32* b = new CBitmap32(w, h, 0xFFFFFFu);
    uint8_t* px = b->GetPixels();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) px[(size_t(y) * w + x) * 4 + 3] = rows[y][x] == '#' ? 255 : 0;
    return b;
}

}  // namespace spritetest
