// Binary buffer: a block of bytes with a cursor, a used size, an alignment and
// a kind that decides what a write at the end does (fixed: refuse, grow:
// double, wrap: continue at 0). Typed elements are little-endian.
#pragma once
#include <cstdint>

#include "core/RValue.h"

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
    virtual ~IBuffer();
    IBuffer(const IBuffer&) = delete;
    IBuffer& operator=(const IBuffer&) = delete;

    // Status: 0 done, -1 bad type or argument (a read past the end also
    // stores the number -3), -2 no room.
    virtual int32_t Write(int32_t type, RValue* value);
    virtual int32_t Read(int32_t type, RValue* out);
    // base 0 start, 1 relative, 2 from the end; answers the cursor.
    virtual int32_t Seek(int32_t base, int32_t offset);
    virtual void Resize(int32_t newSize);

    int32_t WriteString(const char* text);
    // A new memory-manager copy of the next string element, or null.
    char* ReadString();

    // Bytes left between the cursor and the used size (what a reader of
    // stored data may still consume).
    int32_t Remaining() const { return m_cursor < m_usedSize ? m_usedSize - m_cursor : 0; }

    static int32_t RoundAlignment(int32_t alignment);

private:
    void AlignCursor();
    void WrapCursor();
    void UpdateUsed(int32_t end);
    int32_t PutBytes(const uint8_t* bytes, int32_t n);
    bool GetBytes(uint8_t* bytes, int32_t n);
};
