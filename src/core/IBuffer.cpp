// The binary buffer's element writes and reads, seeking, peeking and poking,
// growth, wrapping and alignment, and the copy engine between blocks.
#include "core/IBuffer.h"

#include <cstring>

#include "core/Args.h"
#include "core/MemoryManager.h"

// Moves typed values in and out of a block of bytes that can be fixed, growing or circular. Writes
// align the cursor, encode the value into raw bytes and hand them to a routine that grows, wraps
// or refuses; reads align the same way and decode. Peeking, poking and filling work at given
// offsets and leave the cursor alone. Cursor, wrap offset and used size are shared state: the wrap
// offset keeps alignment right across laps, and the used size marks the furthest byte reached.
// Block copies go through one engine that clamps or wraps each side, and a byte-only variant skips
// alignment, growth and wrapping.
int32_t Buffer_TypeSize(int32_t type)
{
    // A size of 0 means the type has no fixed width or is unknown. Peek and Read handle texts
    // separately and treat any other 0 as a bad type.
    static const int32_t kSizes[13] = {0, 1, 1, 2, 2, 4, 4, 2, 4, 8, 1, 0, 8};
    return (type >= 1 && type <= 12) ? kSizes[type] : 0;
}

// Converts by moving the exponent from bias 127 to bias 15, a difference of 112, and cutting the
// mantissa from 23 bits to 10. For 1.0f the exponent 127 becomes 15, giving 0x3C00.
uint16_t Half_FromFloat(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    uint32_t sign = (bits >> 16) & 0x8000;
    int32_t e = int32_t((bits >> 23) & 0xFF);
    uint32_t mantissa = bits & 0x7FFFFF;
    if (e == 255 && (mantissa & 0x400000)) return uint16_t(sign | 0x7E00);
    // Bit 12 is the highest bit that will be cut off. When it is set, adding 0x2000 rounds the
    // kept ten bits up by one.
    uint32_t m = mantissa + ((mantissa & 0x1000) ? 0x2000u : 0u);
    bool carry = (m & 0x800000) != 0;
    // Exponents below 113 are too small for a normal half, so the implicit leading 1 is made
    // explicit and shifted down. For 2^-24 the exponent is 103, the shift is 10, and the result is
    // 1, the smallest subnormal.
    if (e < 113) {
        int shift = 113 - e;
        // Shifting a 32-bit value by 32 or more is undefined in C++, so such tiny values are set
        // to zero directly.
        uint32_t v = shift >= 32 ? 0 : (((m & 0x7FFFFF) | 0x800000) >> shift) >> 13;
        return uint16_t(sign | v);
    }
    if (e < 143) {
        // Rounding overflowed the mantissa, so the exponent goes up by one and the mantissa is
        // zero. For 65520.0f the exponent field is 30 before the carry and 31 after it, which
        // gives 0x7C00, infinity.
        if (carry) return uint16_t(sign | (uint32_t((e - 112) << 10) + 0x400));
        return uint16_t(sign | uint32_t((e - 112) << 10) | (m >> 13));
    }
    return uint16_t(sign | 0x7C00);
}

float Half_ToFloat(uint16_t h)
{
    uint32_t sign = uint32_t(h & 0x8000) << 16;
    uint32_t e = (h >> 10) & 0x1F;
    uint32_t m = h & 0x3FF;
    uint32_t bits;
    if (e == 0) {
        if (m == 0) bits = sign;
        else {
            e = 113;
            // Normalizes a subnormal: each shift that moves the top bit towards bit 10 lowers the
            // exponent by one. For m = 1 it takes ten shifts, so e ends at 103, which is 2^-24.
            while (!(m & 0x400)) { m <<= 1; --e; }
            m &= 0x3FF;
            bits = sign | (e << 23) | (m << 13);
        }
    } else if (e == 31) {
        // The mantissa is carried over, so infinity stays infinity and a NaN stays a NaN.
        bits = sign | 0x7F800000 | (m << 13);
    } else {
        bits = sign | ((e + 112) << 23) | (m << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Returns a power of two from 1 to 512, which the pointer masks below depend on. The remainder by
// 512 is taken first: 48 gives 64, 300 gives 512, and 600 leaves 88 and gives 128. Zero and
// negative values give 1.
int32_t IBuffer::RoundAlignment(int32_t alignment)
{
    alignment %= 512;
    if (alignment <= 1) return 1;
    int32_t a = 1;
    while (a < alignment) a <<= 1;
    return a;
}

IBuffer::IBuffer() { RValue_InitUndefined(&m_scratch); }

// Wraps memory supplied by the caller without moving or aligning it. With owns set, the destructor
// releases it through KN_FREE, so it must come from the matching allocator.
IBuffer::IBuffer(void* memory, int32_t size, int32_t kind, int32_t alignment, bool owns)
{
    RValue_InitUndefined(&m_scratch);
    if (size < 0 || size > INT32_MAX - 1024) size = 0;
    m_alignment = RoundAlignment(alignment);
    m_kind = kind;
    m_rawBlock = m_data = static_cast<uint8_t*>(memory);
    m_rawSize = size + m_alignment;
    m_size = memory ? size : 0;
    m_ownsMemory = owns ? 1 : 0;
}

IBuffer::IBuffer(int32_t size, int32_t kind, int32_t alignment)
{
    RValue_InitUndefined(&m_scratch);
    // A size whose block would pass the int32 range gives an empty buffer.
    if (size < 0 || size > INT32_MAX - 1024) size = 0;
    m_alignment = RoundAlignment(alignment);
    m_kind = kind;
    // The extra m_alignment bytes leave room to move the data pointer up to an aligned address.
    // The size limit above keeps this sum within int32, since the alignment is at most 512.
    m_rawSize = size + m_alignment;
    m_rawBlock = static_cast<uint8_t*>(KN_CALLOC(uint64_t(m_rawSize)));
    if (!m_rawBlock) {
        m_rawSize = 0;
        return;
    }
    // Rounds the address up to the alignment. With alignment 16, a block at 0x1008 puts the data
    // at 0x1010, and the 8 skipped bytes come out of the 16 spare ones.
    uintptr_t a = (reinterpret_cast<uintptr_t>(m_rawBlock) + uintptr_t(m_alignment) - 1) & ~uintptr_t(m_alignment - 1);
    m_data = reinterpret_cast<uint8_t*>(a);
    m_size = size;
}

IBuffer::~IBuffer()
{
    // The raw block is what the allocator returned; m_data may point further in and must not be
    // freed.
    if (m_ownsMemory) KN_FREE(m_rawBlock);
    m_rawBlock = m_data = nullptr;
    m_size = m_rawSize = m_usedSize = 0;
    RValue_Free(&m_scratch);
}

// Aligns the position counted over all laps of a wrap buffer, not just the offset in the block.
// With size 12, alignment 8 and one lap done, the wrap offset is 4; cursor 1 stands for position
// 13, which rounds to 16, so the cursor becomes 4.
void IBuffer::AlignCursor()
{
    int64_t a = m_alignment;
    int64_t c = ((int64_t(m_cursor) + m_wrapOffset + a - 1) / a) * a - m_wrapOffset;
    if (c > INT32_MAX) c = INT32_MAX;
    m_cursor = int32_t(c);
}

void IBuffer::WrapCursor()
{
    if (m_size <= 0) return;
    while (m_cursor >= m_size) {
        m_cursor -= m_size;
        // Only the remainder matters for alignment, so the laps are kept modulo m_alignment and
        // cannot overflow.
        m_wrapOffset = (m_wrapOffset + m_size) % m_alignment;
    }
}

// Raises the high-water mark to end and keeps it within m_size. The 64-bit parameter lets callers
// pass an offset plus a length without overflow.
void IBuffer::UpdateUsed(int64_t end)
{
    if (end > m_usedSize) m_usedSize = end > m_size ? m_size : int32_t(end);
    if (m_usedSize > m_size) m_usedSize = m_size;
}

// Changes the block's size, keeping the old bytes that fit and zeroing the rest. It reports
// nothing: on a bad size or a failed allocation the buffer stays as it was, so callers compare
// m_size afterwards.
void IBuffer::Resize(int32_t newSize)
{
    if (newSize < 0 || newSize > INT32_MAX - 1024) return;
    int32_t rawSize = newSize + m_alignment;
    auto* raw = static_cast<uint8_t*>(KN_ALLOC(uint64_t(rawSize)));
    if (!raw) return;
    uintptr_t a = (reinterpret_cast<uintptr_t>(raw) + uintptr_t(m_alignment) - 1) & ~uintptr_t(m_alignment - 1);
    auto* data = reinterpret_cast<uint8_t*>(a);
    int32_t keep = newSize < m_size ? newSize : m_size;
    if (keep > 0) std::memcpy(data, m_data, size_t(keep));
    std::memset(data + keep, 0, size_t(newSize - keep));
    // A borrowed block is left to its owner. The new block belongs to this buffer, hence the flag
    // set below.
    if (m_ownsMemory) KN_FREE(m_rawBlock);
    m_rawBlock = raw;
    m_rawSize = rawSize;
    m_data = data;
    m_size = newSize;
    m_ownsMemory = 1;
    // A cursor at or past the new end goes back to the start, so a caller that grows for a write
    // must ask for more than the cursor position.
    if (m_cursor >= m_size) m_cursor = m_wrapOffset = 0;
    if (m_cursor > m_usedSize) m_usedSize = m_cursor;
    if (m_usedSize > m_size) m_usedSize = m_size;
}

// Stores n bytes at the cursor and advances it. Returns 0, or -2 when there is no room. It does
// not align, and in a wrap buffer the cursor must already lie inside the block, which Write sees
// to.
int32_t IBuffer::PutBytes(const uint8_t* bytes, int32_t n)
{
    if (int64_t(m_cursor) + n > m_size) {
        if (m_kind == BUFFER_GROW) {
            // Doubles until the write fits: size 10, cursor 8 and 5 more bytes need 13, so the
            // block becomes 20. An empty buffer starts from 4, because doubling 0 would never end.
            int64_t size = m_size > 0 ? m_size : 4;
            while (size < int64_t(m_cursor) + n) size *= 2;
            if (size > INT32_MAX - 512) return -2;
            Resize(int32_t(size));
            // Resize can refuse silently, so the room is checked again before copying.
            if (int64_t(m_cursor) + n > m_size) return -2;
        } else if (m_kind == BUFFER_WRAP && m_size > 0) {
            for (int32_t i = 0; i < n; ++i) {
                m_data[m_cursor] = bytes[i];
                UpdateUsed(m_cursor + 1);
                if (++m_cursor >= m_size) {
                    m_cursor = 0;
                    m_wrapOffset = (m_wrapOffset + m_size) % m_alignment;
                }
            }
            return 0;
        } else {
            return -2;
        }
    }
    if (n > 0) std::memcpy(m_data + m_cursor, bytes, size_t(n));
    m_cursor += n;
    UpdateUsed(m_cursor);
    return 0;
}

namespace {

// A typed value as the bytes a Write, Poke or Fill stores: small elements in
// b, texts as their own bytes (11 adds the NUL). intFill: types 3 and 5 take
// the int32 argument (Fill). False for a bad type or a missing text.
struct Encoded {
    uint8_t b[8];
    const uint8_t* text = nullptr;
    int32_t textLen = 0;
    int32_t n = 0;  // total bytes
    bool nul = false;
    // Past the text's end this gives 0, which supplies the terminator at index textLen.
    uint8_t At(int32_t i) const { return text ? (i < textLen ? text[i] : 0) : b[i]; }
};

// Turns a value into the bytes to store. Texts are not copied: e points at the string's own
// characters, so the value must stay unchanged until they have been stored.
bool EncodeValue(int32_t type, RValue* value, bool intFill, Encoded* e)
{
    if (type < 1 || type > 13) return false;
    uint8_t* b = e->b;
    e->n = Buffer_TypeSize(type);
    switch (type) {
    case BUFFER_U8:
    case BUFFER_S8:
        b[0] = uint8_t(Arg_GetInt32(value, 0));
        break;
    case BUFFER_U16: {
        uint16_t v = uint16_t(intFill ? uint32_t(Arg_GetInt32(value, 0)) : Arg_GetUInt32(value, 0));
        std::memcpy(b, &v, 2);
        break;
    }
    case BUFFER_S16: {
        // Keeps the low 16 bits, so 65537 is stored as 1.
        uint16_t v = uint16_t(Arg_GetInt32(value, 0));
        std::memcpy(b, &v, 2);
        break;
    }
    case BUFFER_U32: {
        uint32_t v = intFill ? uint32_t(Arg_GetInt32(value, 0)) : Arg_GetUInt32(value, 0);
        std::memcpy(b, &v, 4);
        break;
    }
    case BUFFER_S32: {
        int32_t v = Arg_GetInt32(value, 0);
        std::memcpy(b, &v, 4);
        break;
    }
    case BUFFER_F16: {
        uint16_t v = Half_FromFloat(float(Arg_GetReal(value, 0)));
        std::memcpy(b, &v, 2);
        break;
    }
    case BUFFER_F32: {
        float v = Arg_GetFloat(value, 0);
        std::memcpy(b, &v, 4);
        break;
    }
    case BUFFER_F64: {
        double v = Arg_GetReal(value, 0);
        std::memcpy(b, &v, 8);
        break;
    }
    case BUFFER_BOOL:
        b[0] = Arg_GetBool(value, 0) ? 1 : 0;
        break;
    case BUFFER_U64: {
        int64_t v = Arg_GetInt64(value, 0);
        std::memcpy(b, &v, 8);
        break;
    }
    case BUFFER_STRING:
    case BUFFER_TEXT: {
        const char* text = Arg_GetString(value, 0);
        if (!text) return false;
        // The string object's own length is used when there is one, so the count does not stop at
        // a NUL inside the text.
        size_t len = value->Kind() == VALUE_STRING && value->pString ? size_t(value->pString->Length())
                                                                     : std::strlen(text);
        // Leaves room for the terminator within int32.
        if (len > size_t(INT32_MAX - 1)) return false;
        e->text = reinterpret_cast<const uint8_t*>(text);
        e->textLen = int32_t(len);
        e->nul = type == BUFFER_STRING;
        e->n = e->textLen + (e->nul ? 1 : 0);
        break;
    }
    default:
        return false;
    }
    return true;
}

// Stored bytes as the value a Read or Peek yields (types 1..10, 12).
void DecodeValue(int32_t type, const uint8_t* b, RValue* out)
{
    switch (type) {
    case BUFFER_U8: RValue_InitInt32(out, b[0]); break;
    // The signed cast makes byte 0xFF read as -1 instead of 255.
    case BUFFER_S8: RValue_InitInt32(out, int8_t(b[0])); break;
    case BUFFER_U16: {
        uint16_t v;
        std::memcpy(&v, b, 2);
        RValue_InitInt32(out, v);
        break;
    }
    case BUFFER_S16: {
        int16_t v;
        std::memcpy(&v, b, 2);
        RValue_InitInt32(out, v);
        break;
    }
    case BUFFER_U32: {
        uint32_t v;
        std::memcpy(&v, b, 4);
        // Values above 2147483647 do not fit an int32, so the result is an int64.
        RValue_InitInt64(out, int64_t(v));
        break;
    }
    case BUFFER_S32: {
        int32_t v;
        std::memcpy(&v, b, 4);
        RValue_InitInt32(out, v);
        break;
    }
    case BUFFER_F16: {
        uint16_t v;
        std::memcpy(&v, b, 2);
        RValue_InitReal(out, double(Half_ToFloat(v)));
        break;
    }
    case BUFFER_F32: {
        float v;
        std::memcpy(&v, b, 4);
        RValue_InitReal(out, double(v));
        break;
    }
    case BUFFER_F64: {
        double v;
        std::memcpy(&v, b, 8);
        RValue_InitReal(out, v);
        break;
    }
    case BUFFER_BOOL: RValue_InitInt32(out, b[0]); break;
    case BUFFER_U64: {
        int64_t v;
        std::memcpy(&v, b, 8);
        RValue_InitInt64(out, v);
        break;
    }
    default: RValue_InitReal(out, 0.0); break;
    }
}

// Offset brought into 0..size-1, negative offsets counting from the end.
int32_t WrapInto(int64_t offset, int32_t size)
{
    int64_t r = offset % size;
    if (r < 0) r += size;
    return int32_t(r);
}

}  // namespace

// Returns 0 on success, -1 when the value cannot be encoded and -2 when there is no room. The
// cursor is aligned before encoding, so it may have moved even when the write fails.
int32_t IBuffer::Write(int32_t type, RValue* value)
{
    AlignCursor();
    if (m_cursor >= m_size) {
        if (m_kind == BUFFER_WRAP) WrapCursor();
        else if (m_kind != BUFFER_GROW) return -2;
    }
    Encoded e;
    if (!EncodeValue(type, value, false, &e)) return -1;
    if (!e.text) return PutBytes(e.b, e.n);
    // A fixed buffer takes the whole element or nothing.
    if (m_kind != BUFFER_GROW && m_kind != BUFFER_WRAP && int64_t(m_cursor) + e.n > m_size) return -2;
    // The text and its terminator go out in two steps. Without the check above, "hello" in a
    // 5-byte fixed buffer would be stored in full before the NUL failed.
    int32_t status = PutBytes(e.text, e.textLen);
    if (status != 0 || !e.nul) return status;
    uint8_t nul = 0;
    return PutBytes(&nul, 1);
}

// Copies unsigned bytes at the cursor without aligning it. A grow buffer makes room; the other
// kinds, wrap included, return -2 when the bytes do not fit.
int32_t IBuffer::WriteBytes(int32_t type, const void* bytes, int32_t count)
{
    if (type != BUFFER_U8) return -4;
    if (count <= 0) return 0;
    if (int64_t(m_cursor) + count > m_size) {
        if (m_kind != BUFFER_GROW) return -2;
        int64_t want = int64_t(m_cursor) + count;
        int64_t doubled = int64_t(m_size) * 2;
        // Takes the larger of double the size and the exact need. With size 100 and cursor 90, 20
        // bytes give 200 and 300 bytes give 390. If doubling passes the limit, the exact need is
        // tried.
        int64_t size = doubled > want ? doubled : want;
        if (size > INT32_MAX - 1024) size = want;
        if (size > INT32_MAX - 1024) return -2;
        Resize(int32_t(size));
        if (int64_t(m_cursor) + count > m_size) return -2;
    }
    std::memcpy(m_data + m_cursor, bytes, size_t(count));
    m_cursor += count;
    UpdateUsed(m_cursor);
    return 0;
}

// Reads at an offset without moving the cursor or aligning. When the offset is out of range, out
// keeps its old value, because it is freed only after the checks.
void IBuffer::Peek(int32_t offset, int32_t type, RValue* out)
{
    if (offset < 0 || m_size <= 0) return;
    const bool text = type == BUFFER_STRING || type == BUFFER_TEXT;
    const int32_t n = Buffer_TypeSize(type);
    if (m_kind == BUFFER_WRAP) offset %= m_size;
    else if (int64_t(offset) > int64_t(m_size) - n) return;
    RValue_Free(out);
    if (text) {
        const uint8_t* start = m_data + offset;
        const void* nul = std::memchr(start, 0, size_t(m_size - offset));
        // A text without a NUL ends at the end of the block, even in a wrap buffer.
        int32_t len = nul ? int32_t(static_cast<const uint8_t*>(nul) - start) : m_size - offset;
        RValue_InitStringN(out, reinterpret_cast<const char*>(start), uint32_t(len));
        return;
    }
    uint8_t b[8] = {0};
    for (int32_t i = 0, p = offset; i < n; ++i) {
        b[i] = m_data[p];
        // Continues at the start after the last byte: in an 8-byte wrap buffer, a 4-byte value at
        // offset 6 comes from bytes 6, 7, 0 and 1.
        if (++p >= m_size) p = 0;
    }
    DecodeValue(n == 0 ? 0 : type, b, out);
}

void IBuffer::Poke(int32_t offset, int32_t type, RValue* value)
{
    if (offset < 0 || type < 1 || type > 13 || m_size <= 0) return;
    Encoded e;
    // Encoding comes before the range check because a text's length is not known until then.
    if (!EncodeValue(type, value, false, &e)) return;
    if (m_kind == BUFFER_WRAP) offset %= m_size;
    else if (int64_t(offset) > int64_t(m_size) - e.n) return;
    UpdateUsed(int64_t(offset) + e.n);
    if (offset + int64_t(e.n) <= m_size) {
        if (e.text) {
            std::memcpy(m_data + offset, e.text, size_t(e.textLen));
            if (e.nul) m_data[offset + e.textLen] = 0;
        } else {
            std::memcpy(m_data + offset, e.b, size_t(e.n));
        }
        return;
    }
    // Reached only in a wrap buffer, when the element crosses the end; the other kinds returned at
    // the range check.
    for (int32_t i = 0, p = offset; i < e.n; ++i) {
        m_data[p] = e.At(i);
        if (++p >= m_size) p = 0;
    }
}

// Repeats one value over count bytes, not count elements. A negative count means the whole size.
// Outside wrap buffers the range is cut at the end of the block.
void IBuffer::Fill(int32_t offset, int32_t count, int32_t type, RValue* value, int32_t stride, bool zeroGaps)
{
    if (m_size <= 0 || type < 1 || type > 13) return;
    Encoded e;
    if (!EncodeValue(type, value, true, &e)) return;
    if (count < 0) count = m_size;
    if (m_kind == BUFFER_WRAP) {
        offset = WrapInto(offset, m_size);
    } else {
        if (offset < 0 || offset >= m_size) return;
        if (count > m_size - offset) count = m_size - offset;
    }
    // A stride shorter than the element cuts it: a 4-byte value with stride 2 stores only its
    // first two bytes each time.
    const int64_t l = (stride > 0 && stride < e.n) ? stride : e.n;
    if (l <= 0) return;
    const int64_t end = int64_t(offset) + count;
    const bool wrap = m_kind == BUFFER_WRAP;
    // Positions run on past the end of a wrap buffer and are stored modulo
    // its size.
    auto store = [&](int64_t pos, int64_t len, bool element) {
        int64_t p = wrap ? pos % m_size : pos;
        for (int64_t i = 0; i < len;) {
            int64_t run = len - i;
            if (run > m_size - p) run = m_size - p;
            if (element) {
                for (int64_t k = 0; k < run; ++k) m_data[p + k] = e.At(int32_t(i + k));
            } else if (zeroGaps) {
                std::memset(m_data + p, 0, size_t(run));
            }
            UpdateUsed(p + run);
            i += run;
            p = (p + run) % m_size;
        }
    };
    int64_t pos = offset;
    bool first = true;
    // The first element with no stride waits for an aligned position; the
    // fill ends when the rest of the range is shorter than one element.
    while (pos < end && end - pos >= l) {
        const int64_t elementStart = pos;
        const bool write = !first || stride > 0 || pos % m_alignment == 0;
        if (write) {
            store(pos, l, true);
            pos += l;
        }
        first = false;
        // Without a stride the next element goes to the next aligned position. With alignment 4
        // and a 2-byte value from offset 0, elements start at 0, 4 and 8, with gaps at 2..3 and
        // 6..7.
        int64_t next = stride > 0 ? elementStart + stride : ((pos + m_alignment - 1) / m_alignment) * m_alignment;
        if (next > end) next = end;
        if (next > pos) {
            store(pos, next - pos, false);
            pos = next;
        } else if (!write) {
            break;
        }
    }
}

// Copies raw bytes at the cursor without aligning, and returns the number stored rather than a
// status code.
int32_t IBuffer::WriteRaw(const void* source, int32_t elementSize, int32_t count)
{
    const int64_t bytes64 = int64_t(elementSize) * count;
    if (bytes64 <= 0) {
        UpdateUsed(m_cursor);
        return 0;
    }
    if (bytes64 > INT32_MAX - 1024) return 0;
    int32_t bytes = int32_t(bytes64);
    const auto* src = static_cast<const uint8_t*>(source);
    if (m_cursor < 0) m_cursor = 0;
    if (m_kind == BUFFER_GROW && int64_t(m_cursor) + bytes > m_size) {
        if (int64_t(m_cursor) + bytes > INT32_MAX - 1024) return 0;
        // Grows to the exact need, not by doubling. If Resize fails, the code below stores
        // whatever still fits.
        Resize(m_cursor + bytes);
    }
    if (m_size <= 0) return 0;
    if (m_kind == BUFFER_WRAP) {
        int32_t p = WrapInto(m_cursor, m_size);
        int32_t done = 0;
        while (done < bytes) {
            int32_t run = bytes - done;
            if (run > m_size - p) run = m_size - p;
            std::memcpy(m_data + p, src + done, size_t(run));
            UpdateUsed(int64_t(p) + run);
            done += run;
            p += run;
            if (p >= m_size) p = 0;
        }
        m_cursor = p;
        return bytes;
    }
    if (m_cursor >= m_size) return 0;
    // Outside wrap buffers the write is cut short: with size 10 and cursor 7, only 3 of 5 bytes
    // are stored and 3 is returned.
    if (bytes > m_size - m_cursor) bytes = m_size - m_cursor;
    std::memcpy(m_data + m_cursor, src, size_t(bytes));
    m_cursor += bytes;
    UpdateUsed(m_cursor);
    return bytes;
}

int32_t IBuffer::ReadRaw(void* dest, int32_t elementSize, int32_t count)
{
    const int64_t bytes64 = int64_t(elementSize) * count;
    if (bytes64 <= 0 || m_size <= 0) return 0;
    int32_t bytes = bytes64 > INT32_MAX ? INT32_MAX : int32_t(bytes64);
    auto* dst = static_cast<uint8_t*>(dest);
    if (m_kind == BUFFER_WRAP) {
        int32_t p = WrapInto(m_cursor, m_size);
        int32_t done = 0;
        // A request larger than the block goes round again and repeats its contents, so dest must
        // hold the full request.
        while (done < bytes) {
            int32_t run = bytes - done;
            if (run > m_size - p) run = m_size - p;
            std::memcpy(dst + done, m_data + p, size_t(run));
            done += run;
            p += run;
            if (p >= m_size) p = 0;
        }
        m_cursor = p;
        return bytes;
    }
    int32_t start = m_cursor > 0 ? m_cursor : 0;
    if (start >= m_size) return 0;
    if (bytes > m_size - start) bytes = m_size - start;
    std::memcpy(dst, m_data + start, size_t(bytes));
    m_cursor = start + bytes;
    return bytes;
}

namespace {

// The one copy engine behind Buffer_CopyFromMemory and
// Buffer_CopyMemoryWrapped: owner (may be null) gets the used-size updates.
int32_t CopyWrapped(IBuffer* owner, uint8_t* dest, int32_t destLength, const uint8_t* src, int32_t srcLength,
                    int32_t srcOffset, int64_t count, int32_t destOffset, bool wrapDest, bool wrapSource)
{
    // Both lengths must be above zero before wrapping. Callers check srcLength; destLength is
    // checked further down.
    int32_t s;
    if (wrapSource) {
        s = WrapInto(srcOffset, srcLength);
    } else {
        s = srcOffset < 0 ? 0 : srcOffset;
        if (s > srcLength - 1) s = srcLength - 1;
        if (count > srcLength - s) count = srcLength - s;
    }
    int32_t d;
    if (destLength <= 0 || !dest) return -1;
    if (wrapDest) {
        d = WrapInto(destOffset, destLength);
    } else {
        d = destOffset < 0 ? 0 : destOffset;
        if (d >= destLength) return -1;
        if (count > destLength - d) count = destLength - d;
    }
    if (count < 0) count = 0;
    const bool wraps = (wrapSource && s + count > srcLength) || (wrapDest && d + count > destLength);
    if (!wraps) {
        // memmove allows the source and destination ranges to overlap.
        if (count > 0) std::memmove(dest + d, src + s, size_t(count));
        if (owner) owner->UpdateUsed(int64_t(d) + count);
        return int32_t(d + count);
    }
    // Each run stops at whichever end comes first. Copying 4 bytes to offset 6 of an 8-byte
    // destination writes 6..7, then 0..1, and returns 2.
    while (count > 0) {
        int64_t run = count;
        if (run > destLength - d) run = destLength - d;
        if (run > srcLength - s) run = srcLength - s;
        std::memmove(dest + d, src + s, size_t(run));
        if (owner) owner->UpdateUsed(int64_t(d) + run);
        count -= run;
        d = int32_t((d + run) % destLength);
        s = int32_t((s + run) % srcLength);
    }
    return d;
}

}  // namespace

int32_t Buffer_CopyFromMemory(IBuffer* buffer, const void* source, int32_t sourceLength, int32_t srcOffset,
                              int32_t count, int32_t destOffset, bool enlarge, bool wrapDest, bool wrapSource)
{
    if (!buffer || !source || sourceLength <= 0) return -1;
    int64_t n = count < 0 ? sourceLength : count;
    // Limits the count before growing, so the buffer is not enlarged for bytes the source lacks.
    // With 10 source bytes, offset 6 and count 100, n is 4; at destination offset 20 the need is
    // 24.
    if (!wrapSource) {
        int32_t s = srcOffset < 0 ? 0 : (srcOffset > sourceLength - 1 ? sourceLength - 1 : srcOffset);
        if (n > sourceLength - s) n = sourceLength - s;
    }
    if (enlarge && buffer->m_kind == BUFFER_GROW) {
        const int64_t need = int64_t(destOffset < 0 ? 0 : destOffset) + n;
        if (need > buffer->m_size && need <= INT32_MAX - 1024) buffer->Resize(int32_t(need));
    }
    return CopyWrapped(buffer, buffer->m_data, buffer->m_size, static_cast<const uint8_t*>(source), sourceLength,
                       srcOffset, n, destOffset, wrapDest, wrapSource);
}

int32_t Buffer_CopyMemoryWrapped(void* dest, int32_t destLength, const void* source, int32_t sourceLength,
                                 int32_t srcOffset, int32_t count, int32_t destOffset, bool wrapDest,
                                 bool wrapSource)
{
    if (!dest || !source || destLength <= 0 || sourceLength <= 0) return -1;
    return CopyWrapped(nullptr, static_cast<uint8_t*>(dest), destLength, static_cast<const uint8_t*>(source),
                       sourceLength, srcOffset, count < 0 ? sourceLength : count, destOffset, wrapDest, wrapSource);
}

// Returns srcOffset when there is no destination or no used data to copy, otherwise the position
// after the copy in dest, or -1. Each side wraps according to its own buffer's kind.
int32_t IBuffer::CopyTo(int32_t srcOffset, int32_t size, IBuffer* dest, int32_t destOffset)
{
    int32_t from = srcOffset < 0 ? 0 : srcOffset;
    int32_t n = m_usedSize - (from < m_usedSize ? from : m_usedSize);
    int32_t want = size < 0 ? n : (size < n ? size : n);
    if (want == 0 || !dest) return srcOffset;
    return Buffer_CopyFromMemory(dest, m_data, m_size, srcOffset, size, destOffset,
                                 dest->m_kind == BUFFER_GROW || dest->m_size == 0, dest->m_kind == BUFFER_WRAP,
                                 m_kind == BUFFER_WRAP);
}

// The reading counterpart of PutBytes. Outside wrap buffers it is all or nothing: on false the
// cursor has not moved. The limit is m_size, so bytes beyond the used size can be read.
bool IBuffer::GetBytes(uint8_t* bytes, int32_t n)
{
    if (int64_t(m_cursor) + n > m_size) {
        if (m_kind != BUFFER_WRAP || m_size <= 0) return false;
        for (int32_t i = 0; i < n; ++i) {
            bytes[i] = m_data[m_cursor];
            if (++m_cursor >= m_size) {
                m_cursor = 0;
                m_wrapOffset = (m_wrapOffset + m_size) % m_alignment;
            }
        }
        return true;
    }
    std::memcpy(bytes, m_data + m_cursor, size_t(n));
    m_cursor += n;
    return true;
}

int32_t IBuffer::Read(int32_t type, RValue* out)
{
    RValue_Free(out);
    RValue_InitReal(out, 0.0);
    // Alignment can push the cursor past the end, so wrapping comes second. With size 10 and
    // alignment 8, cursor 9 becomes 16 and then 6, with wrap offset 2, and 6 + 2 is still aligned.
    AlignCursor();
    if (m_kind == BUFFER_WRAP) WrapCursor();
    if (m_cursor >= m_size || m_cursor < 0) {
        // Out of data is reported twice: -1 as the status and -3.0 as the value. An unknown type
        // also returns -1 but leaves 0.0.
        out->val = -3.0;
        return -1;
    }
    if (type == BUFFER_STRING || type == BUFFER_TEXT) {
        const uint8_t* start = m_data + m_cursor;
        const void* nul = std::memchr(start, 0, size_t(m_size - m_cursor));
        int32_t len = nul ? int32_t(static_cast<const uint8_t*>(nul) - start) : m_size - m_cursor;
        RValue_InitStringN(out, reinterpret_cast<const char*>(start), uint32_t(len));
        // The extra 1 skips the terminator.
        m_cursor += len + 1;
        return 0;
    }
    int32_t n = Buffer_TypeSize(type);
    if (n == 0) return -1;
    uint8_t b[8] = {0};
    if (!GetBytes(b, n)) {
        out->val = -3.0;
        return -1;
    }
    DecodeValue(type, b, out);
    return 0;
}

// Base 0 counts from the start, 1 from the cursor and 2 backwards from the end. Any other base
// just returns the current cursor. Base 0 sets no upper limit, so the cursor may end up past the
// block.
int32_t IBuffer::Seek(int32_t base, int32_t offset)
{
    switch (base) {
    case 0:
        m_cursor = offset > 0 ? offset : 0;
        m_wrapOffset = 0;
        break;
    case 1: {
        int64_t c = int64_t(m_cursor) + offset;
        if (m_kind == BUFFER_WRAP && m_size > 0) {
            while (c < 0) {
                // Undoes one lap of the wrap offset; adding m_alignment first keeps the result
                // from going negative. With size 12 and alignment 8, offset 0 becomes 4, and a lap
                // forward brings it back to 0.
                m_wrapOffset = (m_alignment + m_wrapOffset - m_size % m_alignment) % m_alignment;
                c += m_size;
            }
            while (c >= m_size) {
                m_wrapOffset = (m_wrapOffset + m_size) % m_alignment;
                c -= m_size;
            }
        } else {
            if (c < 0) c = 0;
            if (c > INT32_MAX) c = INT32_MAX;
        }
        m_cursor = int32_t(c);
        break;
    }
    case 2: {
        // With size 100, an offset of 10 gives cursor 90; a negative offset gives the end itself.
        int32_t back = offset > 0 ? offset : 0;
        if (back > m_size) back = m_size;
        m_cursor = m_size - back;
        m_wrapOffset = 0;
        break;
    }
    default:
        break;
    }
    return m_cursor;
}

int32_t IBuffer::WriteString(const char* text)
{
    RValue_SetString(&m_scratch, text ? text : "");
    int32_t status = Write(BUFFER_STRING, &m_scratch);
    RValue_Free(&m_scratch);
    return status;
}

char* IBuffer::ReadString()
{
    // The status can be ignored because a failed read leaves a number in m_scratch, and the kind
    // test below then returns null.
    Read(BUFFER_STRING, &m_scratch);
    char* copy = nullptr;
    if (m_scratch.Kind() == VALUE_STRING) {
        const char* t = RValue_StringText(&m_scratch);
        // The caller gets its own copy, since the scratch value is freed before returning.
        copy = String_Duplicate(t);
    }
    RValue_Free(&m_scratch);
    return copy;
}

// ---- Buffer_Fast: unsigned bytes only ----------------------------------------

int32_t Buffer_Fast::Write(int32_t type, RValue* value)
{
    if (type != BUFFER_U8) return -4;
    if (m_cursor >= m_size || m_cursor < 0) return -2;
    m_data[m_cursor] = uint8_t(Arg_GetInt32(value, 0));
    if (m_cursor >= m_usedSize) m_usedSize = m_cursor + 1;
    ++m_cursor;
    return 0;
}

int32_t Buffer_Fast::Read(int32_t type, RValue* out)
{
    RValue_Free(out);
    RValue_InitReal(out, 0.0);
    if (type != BUFFER_U8) return -4;
    if (m_cursor >= m_size || m_cursor < 0) return -2;
    out->val = double(m_data[m_cursor++]);
    return 0;
}

// Resets out to 0.0 before the checks, so a bad offset or type gives 0.0, whereas IBuffer::Peek
// leaves out unchanged.
void Buffer_Fast::Peek(int32_t offset, int32_t type, RValue* out)
{
    RValue_Free(out);
    RValue_InitReal(out, 0.0);
    if (offset < 0 || type != BUFFER_U8 || offset >= m_size) return;
    out->val = double(m_data[offset]);
}

void Buffer_Fast::Poke(int32_t offset, int32_t type, RValue* value)
{
    if (offset < 0 || type != BUFFER_U8 || offset >= m_size) return;
    if (offset >= m_usedSize) m_usedSize = offset + 1;
    m_data[offset] = uint8_t(Arg_GetInt32(value, 0));
}
