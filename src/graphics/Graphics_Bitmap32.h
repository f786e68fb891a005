// CBitmap32: the working 32-bit image of sprite and background editing.
// Pixels are red, green, blue, alpha bytes, rows from the top, no padding; a
// pixel is transparent when its alpha is 0.
#pragma once
#include <cstdint>

class IBitmap;
class TBitmap;

struct BitmapPixelArray {
    int32_t byteSize;
    uint8_t* pixels;
};

struct OpaqueBounds {
    float left, top, right, bottom;
};

class CBitmap32 {
public:
    CBitmap32();
    CBitmap32(const CBitmap32& other);
    CBitmap32(const CBitmap32* source, int x, int y, int width, int height);
    CBitmap32(int width, int height, uint32_t colourRGB);
    CBitmap32(int width, int height, uint32_t colour1, uint32_t colour2, int kind);
    CBitmap32(const TBitmap* source, bool removeBackground, bool smooth);
    CBitmap32(const IBitmap* frame, bool removeBackground, bool smooth, int /*fromFrame tag*/);
    CBitmap32(const TBitmap* source, bool removeBackground, bool smooth, bool keepAlpha);
    virtual ~CBitmap32();
    CBitmap32& operator=(const CBitmap32&) = delete;

    void Assign(const CBitmap32& other);
    void RemoveBackground();
    void SmoothEdges();
    void FixTransparentColours();
    void SetAlpha(int alpha);
    void SetAlphaFromLuminance(const CBitmap32* other);
    void Resize(int width, int height);
    // A new record the caller frees with KN_FREE.
    OpaqueBounds* GetOpaqueBounds() const;
    TBitmap* CreateTBitmap() const;
    void Clear();

    bool IsValid() const { return m_valid; }
    int GetWidth() const { return m_width; }
    int GetHeight() const { return m_height; }
    BitmapPixelArray GetPixelArray() const { return {m_byteSize, m_pixels}; }
    uint8_t* GetPixels() const { return m_pixels; }

private:
    bool Allocate(int width, int height, bool clear);
    void FromTBitmap(const TBitmap* source);
    void ApplyOptions(bool removeBackground, bool smooth);

    bool m_valid = false;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_byteSize = 0;
    uint8_t* m_pixels = nullptr;
};

// Writes an 8-bit RGBA PNG; false (with a console message) on any failure.
bool write_png_file(const CBitmap32* bitmap, const char* path);
