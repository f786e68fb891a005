// Lockable pixel blocks (TBitmap) and the one-frame loader that hands decoded
// images out as TBitmap frames (BitmapLoader).
//
// A pixel block is a 52-byte header (pixel offset at 8, info header size at 12,
// width at 16, height at 20, planes at 24, bits per pixel at 26, compression at
// 28) followed by the rows.
#pragma once
#include <cstdint>

constexpr int kBitmapHeaderSize = 52;

class IBitmap {
public:
    virtual ~IBitmap() = default;
};

class TBitmap : public IBitmap {
public:
    TBitmap();
    ~TBitmap() override;
    TBitmap(const TBitmap&) = delete;
    TBitmap& operator=(const TBitmap&) = delete;

    virtual void SetWidth(int width);
    virtual int GetWidth() const { return m_width; }
    virtual void SetHeight(int height);
    virtual int GetHeight() const { return m_height; }
    virtual void SetFormat(int format);
    virtual int GetFormat() const { return m_format; }
    // Allocates the block on first use (height x pitch + 52 bytes, zeroed);
    // returns the pixel pointer and, when asked, the row's address and the pitch.
    virtual uint8_t* Lock(int row, uint8_t** rowPointer, int* pitch);
    virtual void Unlock() {}
    virtual void Assign(const IBitmap* other);
    virtual void FreePixels();
    virtual void* GetHandle() const { return nullptr; }
    // Takes ownership of a block laid out as BitmapLoader makes them.
    virtual void Attach(uint8_t* block, int blockSize);

    int GetPitch() const { return m_pitch; }
    int GetChangeCount() const { return m_changes; }
    const uint8_t* GetBlock() const { return m_block; }
    int GetBlockSize() const { return m_blockSize; }

private:
    void UpdatePitch();

    uint8_t* m_block = nullptr;
    uint8_t* m_pixels = nullptr;
    int m_blockSize = 0;
    int m_format = 7;
    int m_width = 0;
    int m_height = 0;
    int m_pitch = 0;
    int m_changes = -1;
};

TBitmap* TBitmap_Create();
// Bits per pixel -> format code: 1 -> 1, 4 -> 2, 8 -> 3, 15 -> 4, 16 -> 5, 24 -> 6, else 7.
int TBitmap_FormatFromBitDepth(int bitsPerPixel);
// Bytes per row of a format code at a width.
int TBitmap_Pitch(int format, int width);

class IBitmapLoader {
public:
    virtual ~IBitmapLoader() = default;
};

class BitmapLoader : public IBitmapLoader {
public:
    BitmapLoader() = default;
    ~BitmapLoader() override;
    BitmapLoader(const BitmapLoader&) = delete;
    BitmapLoader& operator=(const BitmapLoader&) = delete;

    virtual int Reserved() { return 0; }
    virtual int GetFrameCount() const { return m_frameCount; }
    // A new TBitmap owning a copy of the frame's block; null past the last frame.
    virtual TBitmap* GetFrame(int index) const;

    uint8_t* m_block = nullptr;
    int m_blockSize = 0;
    int m_frameCount = 0;
    int m_one = 1;
};

// A one-frame loader around a copy of width x height RGBA pixels; null when the
// size is not positive.
BitmapLoader* BitmapLoader_Create(const uint8_t* pixels, int width, int height);
