// Lockable pixel blocks and the one-frame loader that hands decoded images out
// as such blocks.
#include "graphics/TBitmap.h"

#include <cstring>

#include "core/MemoryManager.h"

namespace {

// Keeps a picture as one heap block, a 52-byte header followed by its rows, and passes such blocks
// between owners. A bitmap gets its block in one of three ways: Lock makes a zeroed one from the
// current size and format, Assign copies another bitmap's, and Attach takes over one made
// elsewhere. The loader builds a full 32-bit block once and gives each caller of GetFrame a bitmap
// with its own copy. Size and format must be set before the first Lock, which sizes the block only
// when none exists.
int32_t Get32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void Put32(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }
void Put16(uint8_t* p, int16_t v) { std::memcpy(p, &v, 2); }

}  // namespace

int TBitmap_FormatFromBitDepth(int bpp) {
    switch (bpp) {
        case 1: return 1;
        case 4: return 2;
        case 8: return 3;
        case 15: return 4;
        case 16: return 5;
        case 24: return 6;
        default: return 7;
    }
}

int TBitmap_Pitch(int format, int w) {
    switch (format) {
        case 1: return w / 8;
        case 2: return w / 2;
        case 3: return w;
        case 4:
        case 5: return w * 2;
        case 6: return w * 3;
        default: return w * 4;
    }
}

TBitmap* TBitmap_Create() { return new TBitmap(); }

TBitmap::TBitmap() = default;

TBitmap::~TBitmap() {
    if (m_block) KN_FREE(m_block);
}

void TBitmap::UpdatePitch() { m_pitch = TBitmap_Pitch(m_format, m_width); }

void TBitmap::SetWidth(int width) {
    m_width = width;
    UpdatePitch();
    ++m_changes;
}

void TBitmap::SetHeight(int height) {
    m_height = height;
    UpdatePitch();
    ++m_changes;
}

void TBitmap::SetFormat(int format) {
    m_format = format;
    UpdatePitch();
    ++m_changes;
}

uint8_t* TBitmap::Lock(int row, uint8_t** rowPointer, int* pitch) {
    if (!m_block) {
        // The 64-bit product cannot overflow before the limit test below. A negative height or
        // pitch counts as 0, so a bitmap without a size still gets a header of 52 bytes. At 100 x
        // 50 in format 7 the pitch is 400 and the size 50 * 400 + 52 = 20052.
        int64_t size = int64_t(m_height > 0 ? m_height : 0) * int64_t(m_pitch > 0 ? m_pitch : 0) + kBitmapHeaderSize;
        if (size > 0x7FFFFFFF) return nullptr;
        m_block = static_cast<uint8_t*>(KN_CALLOC(uint64_t(size)));
        if (!m_block) return nullptr;
        Put32(m_block + 8, kBitmapHeaderSize);
        m_blockSize = int(size);
        m_pixels = m_block + kBitmapHeaderSize;
    }
    if (pitch) *pitch = m_pitch;
    if (rowPointer) *rowPointer = m_pixels + int64_t(row) * m_pitch;
    return m_pixels;
}

void TBitmap::Assign(const IBitmap* otherBase) {
    const TBitmap* other = dynamic_cast<const TBitmap*>(otherBase);
    if (m_block) KN_FREE(m_block);
    m_block = nullptr;
    m_pixels = nullptr;
    m_blockSize = 0;
    ++m_changes;
    // The cast gives null for a null argument and for another kind of IBitmap; the bitmap then has
    // no pixels but keeps its size and format.
    if (!other) return;
    m_width = other->m_width;
    m_height = other->m_height;
    if (other->m_block && other->m_blockSize >= kBitmapHeaderSize) {
        m_block = static_cast<uint8_t*>(KN_ALLOC(uint64_t(other->m_blockSize)));
        if (!m_block) return;
        std::memcpy(m_block, other->m_block, size_t(other->m_blockSize));
        m_blockSize = other->m_blockSize;
        // The pixel pointer is rebuilt from the copied header, since the other bitmap's pointer
        // leads into a block this one does not own.
        int32_t offset = Get32(m_block + 8);
        if (offset < 0 || offset > m_blockSize) offset = kBitmapHeaderSize;
        m_pixels = m_block + offset;
        // A block made by Lock carries only the pixel offset; take the size
        // and depth from the header only where it has them.
        int32_t hw = Get32(m_block + 16), hh = Get32(m_block + 20);
        int16_t bpp;
        std::memcpy(&bpp, m_block + 26, 2);
        if (hw > 0 && hh > 0) {
            m_width = hw;
            m_height = hh;
        }
        m_format = bpp ? TBitmap_FormatFromBitDepth(bpp) : other->m_format;
    } else {
        m_format = other->m_format;
    }
    UpdatePitch();
}

void TBitmap::FreePixels() {
    if (m_block) KN_FREE(m_block);
    m_block = nullptr;
    m_pixels = nullptr;
    m_blockSize = 0;
    ++m_changes;
}

// Ownership passes even when the block is refused: it stays in m_block and is freed with the
// bitmap or when replaced, while the size reads 0 x 0.
void TBitmap::Attach(uint8_t* block, int blockSize) {
    if (m_block) KN_FREE(m_block);
    m_block = block;
    m_blockSize = blockSize;
    m_pixels = nullptr;
    m_format = 7;
    if (!block || blockSize < kBitmapHeaderSize) {
        m_width = m_height = 0;
        UpdatePitch();
        return;
    }
    int32_t offset = Get32(block + 8);
    m_width = Get32(block + 16);
    m_height = Get32(block + 20);
    // A 10 x 10 picture needs 52 + 10 * 10 * 4 = 452 bytes; a block of 451 fails here.
    if (m_width < 0 || m_height < 0 || offset < kBitmapHeaderSize ||
        int64_t(offset) + int64_t(m_width) * m_height * 4 > blockSize) {
        // A block that does not hold the pixels its header names is empty.
        m_width = m_height = 0;
        offset = kBitmapHeaderSize;
    }
    m_pixels = block + offset;
    UpdatePitch();
    ++m_changes;
}

BitmapLoader::~BitmapLoader() {
    if (m_block) KN_FREE(m_block);
}

TBitmap* BitmapLoader::GetFrame(int index) const {
    if (index < 0 || index >= m_frameCount || !m_block) return nullptr;
    // The frame needs its own copy because Attach takes ownership, while the loader still frees
    // m_block itself.
    uint8_t* copy = static_cast<uint8_t*>(KN_ALLOC(uint64_t(m_blockSize)));
    if (!copy) return nullptr;
    std::memcpy(copy, m_block, size_t(m_blockSize));
    TBitmap* frame = new TBitmap();
    frame->Attach(copy, m_blockSize);
    return frame;
}

BitmapLoader* BitmapLoader_Create(const uint8_t* pixels, int width, int height) {
    if (!pixels || width <= 0 || height <= 0) return nullptr;
    const int64_t bytes = int64_t(width) * height * 4;
    if (bytes + kBitmapHeaderSize > 0x7FFFFFFF) return nullptr;
    const int size = int(bytes) + kBitmapHeaderSize;
    uint8_t* block = static_cast<uint8_t*>(KN_ALLOC(uint64_t(size)));
    if (!block) return nullptr;
    // Header bytes that are not written below must read as 0.
    std::memset(block, 0, kBitmapHeaderSize);
    Put32(block + 8, kBitmapHeaderSize);
    Put32(block + 12, 40);
    Put32(block + 16, width);
    Put32(block + 20, height);
    Put16(block + 24, 1);
    Put16(block + 26, 32);
    Put32(block + 28, 0);
    std::memcpy(block + kBitmapHeaderSize, pixels, size_t(bytes));
    BitmapLoader* loader = new BitmapLoader();
    loader->m_block = block;
    loader->m_blockSize = size;
    loader->m_frameCount = 1;
    return loader;
}
