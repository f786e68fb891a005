/*
 * Stores typed values as raw bytes in an aligned block and reads them back at a moving cursor.
 * Write and Read first round the cursor up to the alignment, then convert between an RValue and up
 * to eight bytes, which PutBytes and GetBytes move; strings take their own path. Room at the end
 * depends on the kind: PutBytes may call Resize, carry on at the start or refuse. m_wrapOffset is
 * shared by the cursor methods and keeps alignment steady over several laps of a wrapping buffer.
 * m_usedSize records how far data reaches.
 */
#include "data/IBuffer.h"

#include <cstring>

#include "core/Args.h"
#include "core/MemoryManager.h"

int32_t Buffer_TypeSize(int32_t type)
{
    // Indexed by BufferType. Strings have no fixed size, so entry 11 is 0 and type 13 falls
    // outside the range test; Read takes 0 to mean an unusable type once strings are dealt with.
    static const int32_t kSizes[13] = {0, 1, 1, 2, 2, 4, 4, 2, 4, 8, 1, 0, 8};
    return (type >= 1 && type <= 12) ? kSizes[type] : 0;
}

uint16_t Half_FromFloat(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    uint32_t sign = (bits >> 16) & 0x8000;
    int32_t e = int32_t((bits >> 23) & 0xFF);
    uint32_t mantissa = bits & 0x7FFFFF;
    if (e == 255 && (mantissa & 0x400000)) return uint16_t(sign | 0x7E00);
    // Thirteen mantissa bits are dropped. Adding 0x2000 when the highest dropped bit is set rounds
    // halves away from zero, and the sum may spill into bit 23, which is the carry.
    uint32_t m = mantissa + ((mantissa & 0x1000) ? 0x2000u : 0u);
    bool carry = (m & 0x800000) != 0;
    // Below exponent 113 the result is a half subnormal, so the implicit leading 1 is made
    // explicit and shifted down: 2^-15 has e = 112, shift 1, and gives 0x200. Shifts of 32 or more
    // are undefined in C++, hence the test.
    if (e < 113) {
        int shift = 113 - e;
        uint32_t v = shift >= 32 ? 0 : (((m & 0x7FFFFF) | 0x800000) >> shift) >> 13;
        return uint16_t(sign | v);
    }
    if (e < 143) {
        // A carry leaves the ten kept bits at zero and raises the exponent by one. At the top this
        // yields infinity: 65520 has e = 142 and mantissa 0x7FF000, so 0x7800 + 0x400 = 0x7C00.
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
            // Each shift towards the implicit bit lowers the exponent by one. For 0x0001 ten
            // shifts bring e from 113 to 103, which is 2^-24.
            while (!(m & 0x400)) { m <<= 1; --e; }
            m &= 0x3FF;
            bits = sign | (e << 23) | (m << 13);
        }
    } else if (e == 31) {
        bits = sign | 0x7F800000 | (m << 13);
    } else {
        // 112 is the difference between the exponent biases 127 and 15: 0x3C00 has e = 15, becomes
        // 127 and reads as 1.0.
        bits = sign | ((e + 112) << 23) | (m << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The result is a power of two from 1 to 512, which the address masks in the constructor and
// Resize depend on. 3 gives 4 and 300 gives 512, but 512 itself is reduced to 0 first and gives 1,
// as do negative values.
int32_t IBuffer::RoundAlignment(int32_t alignment)
{
    alignment %= 512;
    if (alignment <= 1) return 1;
    int32_t a = 1;
    while (a < alignment) a <<= 1;
    return a;
}

// Starts with no block, alignment 1 and the growing kind, so the first write allocates through
// PutBytes.
IBuffer::IBuffer() { RValue_InitUndefined(&m_scratch); }

IBuffer::IBuffer(int32_t size, int32_t kind, int32_t alignment)
{
    RValue_InitUndefined(&m_scratch);
    if (size < 0) size = 0;
    m_alignment = RoundAlignment(alignment);
    m_kind = kind;
    // The extra m_alignment bytes leave room to move m_data up to the next aligned address while
    // m_size bytes still fit behind it.
    m_rawSize = size + m_alignment;
    m_rawBlock = static_cast<uint8_t*>(KN_CALLOC(uint64_t(m_rawSize)));
    // A failed allocation leaves m_size at 0 and m_data null; the object still exists, so a
    // creator has to look at those fields.
    if (!m_rawBlock) {
        m_rawSize = 0;
        return;
    }
    uintptr_t a = (reinterpret_cast<uintptr_t>(m_rawBlock) + uintptr_t(m_alignment) - 1) & ~uintptr_t(m_alignment - 1);
    m_data = reinterpret_cast<uint8_t*>(a);
    m_size = size;
}

IBuffer::~IBuffer()
{
    // m_data points into m_rawBlock and is never freed by itself. With m_ownsMemory at 0 the block
    // belongs to someone else and is left alone.
    if (m_ownsMemory) KN_FREE(m_rawBlock);
    m_rawBlock = m_data = nullptr;
    m_size = m_rawSize = m_usedSize = 0;
    RValue_Free(&m_scratch);
}

void IBuffer::AlignCursor()
{
    int64_t a = m_alignment;
    // Rounds the position in the endless stream, not in the block. With size 10, alignment 4 and
    // one lap done, m_wrapOffset is 2; cursor 1 is then rounded as 3 up to 4 and ends at 2.
    int64_t c = ((int64_t(m_cursor) + m_wrapOffset + a - 1) / a) * a - m_wrapOffset;
    if (c > INT32_MAX) c = INT32_MAX;
    m_cursor = int32_t(c);
}

void IBuffer::WrapCursor()
{
    // Without this an empty buffer would never leave the loop, since subtracting 0 changes
    // nothing.
    if (m_size <= 0) return;
    while (m_cursor >= m_size) {
        m_cursor -= m_size;
        m_wrapOffset = (m_wrapOffset + m_size) % m_alignment;
    }
}

void IBuffer::UpdateUsed(int32_t end)
{
    // A high-water mark: writing earlier in the block does not lower it.
    if (end > m_usedSize) m_usedSize = end;
    if (m_usedSize > m_size) m_usedSize = m_size;
}

void IBuffer::Resize(int32_t newSize)
{
    if (newSize < 0) return;
    int32_t rawSize = newSize + m_alignment;
    auto* raw = static_cast<uint8_t*>(KN_ALLOC(uint64_t(rawSize)));
    // When allocation fails the old block and all fields stay as they were, so PutBytes compares
    // the size again after the call.
    if (!raw) return;
    uintptr_t a = (reinterpret_cast<uintptr_t>(raw) + uintptr_t(m_alignment) - 1) & ~uintptr_t(m_alignment - 1);
    auto* data = reinterpret_cast<uint8_t*>(a);
    // Bytes are copied between the aligned starts, because the gap before m_data can differ in the
    // new block. Added bytes are zeroed, and the old block is freed only after the copy.
    int32_t keep = newSize < m_size ? newSize : m_size;
    if (keep > 0) std::memcpy(data, m_data, size_t(keep));
    std::memset(data + keep, 0, size_t(newSize - keep));
    if (m_ownsMemory) KN_FREE(m_rawBlock);
    m_rawBlock = raw;
    m_rawSize = rawSize;
    m_data = data;
    m_size = newSize;
    m_ownsMemory = 1;
    if (m_cursor >= m_size) m_cursor = m_wrapOffset = 0;
    if (m_cursor > m_usedSize) m_usedSize = m_cursor;
    if (m_usedSize > m_size) m_usedSize = m_size;
}

int32_t IBuffer::PutBytes(const uint8_t* bytes, int32_t n)
{
    if (int64_t(m_cursor) + n > m_size) {
        if (m_kind == BUFFER_GROW) {
            // Doubles from the present size, or from 4 when empty, until the bytes fit: size 4,
            // cursor 3 and 8 bytes need 11 and give 16.
            int64_t size = m_size > 0 ? m_size : 4;
            while (size < int64_t(m_cursor) + n) size *= 2;
            // Leaves space for the largest alignment, 512, which Resize adds in 32-bit arithmetic.
            if (size > INT32_MAX - 512) return -2;
            Resize(int32_t(size));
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

int32_t IBuffer::Write(int32_t type, RValue* value)
{
    AlignCursor();
    if (m_cursor >= m_size) {
        if (m_kind == BUFFER_WRAP) WrapCursor();
        else if (m_kind != BUFFER_GROW) return -2;
    }
    if (type < 1 || type > 13) return -1;
    uint8_t b[8];
    int32_t n = Buffer_TypeSize(type);
    switch (type) {
    case BUFFER_U8:
    case BUFFER_S8:
        // Signed and unsigned bytes share this case because their low eight bits are the same.
        b[0] = uint8_t(Arg_GetInt32(value, 0));
        break;
    case BUFFER_U16: {
        uint16_t v = uint16_t(Arg_GetUInt32(value, 0));
        std::memcpy(b, &v, 2);
        break;
    }
    case BUFFER_S16: {
        uint16_t v = uint16_t(Arg_GetInt32(value, 0));
        std::memcpy(b, &v, 2);
        break;
    }
    case BUFFER_U32: {
        uint32_t v = Arg_GetUInt32(value, 0);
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
        if (!text) return -1;
        // A real string brings its own length; other values are measured from their converted
        // text. "abc" takes 4 bytes as BUFFER_STRING and 3 as BUFFER_TEXT, which has no
        // terminator.
        size_t len = value->Kind() == VALUE_STRING && value->pString ? size_t(value->pString->Length())
                                                                     : std::strlen(text);
        if (len > size_t(INT32_MAX - 1)) return -1;
        int32_t total = int32_t(len) + (type == BUFFER_STRING ? 1 : 0);
        // A fixed buffer takes the whole element or nothing.
        if (m_kind != BUFFER_GROW && m_kind != BUFFER_WRAP && int64_t(m_cursor) + total > m_size) return -2;
        int32_t status = PutBytes(reinterpret_cast<const uint8_t*>(text), int32_t(len));
        if (status != 0 || type != BUFFER_STRING) return status;
        uint8_t nul = 0;
        return PutBytes(&nul, 1);
    }
    default:
        return -1;
    }
    return PutBytes(b, n);
}

// Outside the wrapping kind an element that would cross the end is refused whole and the cursor
// stays where it is.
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
    // The caller must pass an initialised value, since its old content is freed here. The number
    // put in its place owns nothing, so the later Init calls can overwrite it.
    RValue_Free(out);
    RValue_InitReal(out, 0.0);
    AlignCursor();
    if (m_kind == BUFFER_WRAP) WrapCursor();
    // The limit is m_size, not m_usedSize, so space beyond the last write can still be read.
    if (m_cursor >= m_size || m_cursor < 0) {
        out->val = -3.0;
        return -1;
    }
    if (type == BUFFER_STRING || type == BUFFER_TEXT) {
        const uint8_t* start = m_data + m_cursor;
        const void* nul = std::memchr(start, 0, size_t(m_size - m_cursor));
        int32_t len = nul ? int32_t(static_cast<const uint8_t*>(nul) - start) : m_size - m_cursor;
        RValue_InitStringN(out, reinterpret_cast<const char*>(start), uint32_t(len));
        // Steps over the terminator as well. When none was found the cursor ends one past m_size.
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
    switch (type) {
    case BUFFER_U8: RValue_InitInt32(out, b[0]); break;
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
        // Goes out as 64-bit so that 0xFFFFFFFF stays 4294967295 and does not turn into -1.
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
    default: return -1;
    }
    return 0;
}

int32_t IBuffer::Seek(int32_t base, int32_t offset)
{
    switch (base) {
    case 0:
        // Positions past the end are kept; the next Write or Read decides what to do with them.
        // Absolute seeks clear m_wrapOffset, so alignment counts from the block's start again.
        m_cursor = offset > 0 ? offset : 0;
        m_wrapOffset = 0;
        break;
    case 1: {
        int64_t c = int64_t(m_cursor) + offset;
        if (m_kind == BUFFER_WRAP && m_size > 0) {
            while (c < 0) {
                // Undoes one lap; m_alignment is added to keep the result from going negative.
                // With size 10, alignment 4, cursor 2 and offset 2, moving by -4 gives cursor 8
                // and offset 0, stream position 8.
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
        // The offset counts backwards: 0 is the end, and anything larger than the buffer lands on
        // its start.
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
    Read(BUFFER_STRING, &m_scratch);
    char* copy = nullptr;
    // A failed Read leaves a number in m_scratch, so the kind alone tells failure from text and
    // null is returned.
    if (m_scratch.Kind() == VALUE_STRING) {
        const char* t = RValue_StringText(&m_scratch);
        copy = String_Duplicate(t);
    }
    RValue_Free(&m_scratch);
    return copy;
}
