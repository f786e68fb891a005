// Binary buffer: a block of bytes with a cursor, a used size, an alignment and
// a kind that decides what a write at the end does (fixed: refuse, grow:
// double, wrap: continue at 0; fast: bytes only). Typed elements are
// little-endian. The whole-range operations (files, base64, digests, zlib,
// surfaces) live in data/Buffer_Range.cpp; the registry in data/Buffer_Manager.h.
#pragma once
#include <cstdint>

#include "core/RValue.h"

struct evp_md_st;  // libcrypto's digest description

enum BufferKind : int32_t { BUFFER_FIXED = 0, BUFFER_GROW = 1, BUFFER_WRAP = 2, BUFFER_FAST = 3, BUFFER_VBUFFER = 4 };

enum BufferType : int32_t {
    BUFFER_U8 = 1,
    BUFFER_S8 = 2,
    BUFFER_U16 = 3,
    BUFFER_S16 = 4,
    BUFFER_U32 = 5,
    BUFFER_S32 = 6,
    BUFFER_F16 = 7,
    BUFFER_F32 = 8,
    BUFFER_F64 = 9,
    BUFFER_BOOL = 10,
    BUFFER_STRING = 11,
    BUFFER_U64 = 12,
    BUFFER_TEXT = 13,
};

int32_t Buffer_TypeSize(int32_t type);
uint16_t Half_FromFloat(float f);
float Half_ToFloat(uint16_t h);

class IBuffer {
public:
    uint8_t* m_rawBlock = nullptr;
    int32_t m_rawSize = 0;
    uint8_t* m_data = nullptr;
    int32_t m_size = 0;
    int32_t m_alignment = 1;
    int32_t m_kind = BUFFER_GROW;
    int32_t m_cursor = 0;
    int32_t m_usedSize = 0;
    int32_t m_wrapOffset = 0;
    RValue m_scratch;
    int32_t m_ownsMemory = 1;
    int32_t m_useCount = 0;

    IBuffer();
    IBuffer(int32_t size, int32_t kind, int32_t alignment);
    // Over external memory: the block becomes the data as it is (no address
    // alignment); freed by the destructor only when owns is set.
    IBuffer(void* memory, int32_t size, int32_t kind, int32_t alignment, bool owns);
    virtual ~IBuffer();
    IBuffer(const IBuffer&) = delete;
    IBuffer& operator=(const IBuffer&) = delete;

    // Status: 0 done, -1 bad type or argument (a read past the end also
    // stores the number -3), -2 no room, -4 a type the fast kind refuses.
    virtual int32_t Write(int32_t type, RValue* value);
    virtual int32_t WriteBytes(int32_t type, const void* bytes, int32_t count);
    virtual int32_t Read(int32_t type, RValue* out);
    // base 0 start, 1 relative, 2 from the end; answers the cursor.
    virtual int32_t Seek(int32_t base, int32_t offset);
    // Out-of-range offsets leave out as the caller preset it / store nothing.
    virtual void Peek(int32_t offset, int32_t type, RValue* out);
    virtual void Poke(int32_t offset, int32_t type, RValue* value);
    virtual bool Save(const char* name, int32_t offset, int32_t size);
    virtual bool Load(const char* name, int32_t srcOffset, int32_t srcSize, int32_t destOffset);
    virtual void Base64Encode(RValue* out, int32_t offset, int32_t size);
    virtual bool Base64Decode(const char* text, int32_t destOffset, int32_t size);
    virtual void MD5(RValue* out, int32_t offset, int32_t size);
    virtual void SHA1(RValue* out, int32_t offset, int32_t size);
    virtual void CRC32(RValue* out, int32_t offset, int32_t size);
    virtual void Resize(int32_t newSize);
    virtual int32_t CopyTo(int32_t srcOffset, int32_t size, IBuffer* dest, int32_t destOffset);
    virtual void Fill(int32_t offset, int32_t size, int32_t type, RValue* value, int32_t stride, bool zeroGaps);
    virtual void GetSurface(int32_t surface);
    virtual void SetSurface(int32_t surface, int32_t offset);
    // New memory-manager blocks the caller owns (length in *outLength), or null.
    virtual uint8_t* Compress(int32_t offset, int32_t size, int32_t* outLength);
    virtual uint8_t* Decompress(int32_t* outLength);

    // Stream-style copies at the cursor; answer the bytes moved.
    int32_t WriteRaw(const void* source, int32_t elementSize, int32_t count);
    int32_t ReadRaw(void* dest, int32_t elementSize, int32_t count);

    int32_t WriteString(const char* text);
    // A new memory-manager copy of the next string element, or null.
    char* ReadString();

    // Bytes left between the cursor and the used size (what a reader of
    // stored data may still consume).
    int32_t Remaining() const { return m_cursor < m_usedSize ? m_usedSize - m_cursor : 0; }

    static int32_t RoundAlignment(int32_t alignment);

    // After bytes were written ending at end: used = min(size, max(used, end)).
    void UpdateUsed(int64_t end);

protected:
    void AlignCursor();
    void WrapCursor();
    int32_t PutBytes(const uint8_t* bytes, int32_t n);
    bool GetBytes(uint8_t* bytes, int32_t n);
    // The used range of the range operations; false when it is empty.
    bool UsedRange(int32_t offset, int32_t size, int32_t* start, int32_t* count) const;
    // Calls f(bytes, n) over the size range (wrapping for a wrap buffer);
    // false for a buffer of size 0.
    template <typename F>
    bool ForSizeRange(int32_t offset, int32_t size, F&& f) const;
    // libcrypto's digest md of the size range into digest; false when the
    // digest is unavailable. ranged is false for a buffer of size 0.
    bool DigestRange(const evp_md_st* md, int32_t offset, int32_t size, uint8_t* digest, bool* ranged) const;
};

// Kinds 0, 1, 2 and 4.
class Buffer_Standard : public IBuffer {
public:
    using IBuffer::IBuffer;
};

// Kind 3: unsigned bytes only, no alignment, wrapping or growth.
class Buffer_Fast : public IBuffer {
public:
    using IBuffer::IBuffer;
    int32_t Write(int32_t type, RValue* value) override;
    int32_t Read(int32_t type, RValue* out) override;
    void Peek(int32_t offset, int32_t type, RValue* out) override;
    void Poke(int32_t offset, int32_t type, RValue* value) override;
};

// The copy engine of Load, Base64Decode, CopyTo and the loaders: count bytes
// of source (negative: all) from srcOffset into the buffer at destOffset.
// Answers the end offset (modulo the size when it wrapped) or -1.
int32_t Buffer_CopyFromMemory(IBuffer* buffer, const void* source, int32_t sourceLength, int32_t srcOffset,
                              int32_t count, int32_t destOffset, bool enlarge, bool wrapDest, bool wrapSource);
// The same between two plain blocks (no used size, no enlarging).
int32_t Buffer_CopyMemoryWrapped(void* dest, int32_t destLength, const void* source, int32_t sourceLength,
                                 int32_t srcOffset, int32_t count, int32_t destOffset, bool wrapDest,
                                 bool wrapSource);
