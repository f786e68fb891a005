// CStream, the growable little-endian byte stream (typed items, text
// form, zlib), and the base64 and URL encodings.
#include "core/Support_Stream.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "core/SaveArea.h"

// ---------------------------------------------------------------------------
// CStream

CStream::CStream(int64_t capacity) {
    // A positive capacity gives zeroed bytes that count as readable at once. If the allocation
    // fails the capacity stays 0, so reads find nothing and a later write can still try to grow
    // the stream.
    if (capacity > 0) {
        m_data = static_cast<uint8_t*>(KN_CALLOC(static_cast<uint64_t>(capacity)));
        m_capacity = m_data ? capacity : 0;
    }
}

CStream::~CStream() { ReleaseData(); }

// Leaves the stream empty with every field reset. A borrowed buffer is forgotten without being
// freed, because it belongs to whoever passed it in.
void CStream::ReleaseData() {
    if (!m_external && m_data) KN_FREE(m_data);
    m_data = nullptr;
    m_external = false;
    m_capacity = 0;
    m_position = 0;
}

// The buffer must outlive the view, since no copy is made. Null data or a size of 0 or less gives
// a capacity of 0, which reads treat as the end.
void CStream::InitView(void* data, int64_t size) {
    ReleaseData();
    m_external = true;
    m_data = static_cast<uint8_t*>(data);
    m_capacity = (data && size > 0) ? size : 0;
    m_position = 0;
}

// The old contents are released first, so bytes must not point into this stream's own buffer. With
// n of 0 or less the stream ends up empty and the call still succeeds.
bool CStream::Assign(const void* bytes, int64_t n) {
    ReleaseData();
    if (n <= 0) return true;
    m_data = static_cast<uint8_t*>(KN_ALLOC(static_cast<uint64_t>(n)));
    if (!m_data) return false;
    std::memcpy(m_data, bytes, static_cast<size_t>(n));
    m_capacity = n;
    return true;
}

// Grow rule: when fewer than n bytes are free at the position, capacity
// becomes max(2 x capacity, position + n). New bytes are zeroed so that what
// was never written reads back as zeros.
bool CStream::Ensure(int64_t n) {
    // Free room is counted from the position, not from the last byte written. When the position
    // lies past the end the difference is negative, and the growth then covers the gap as well.
    if (m_capacity - m_position >= n) return true;
    if (m_external) return false;
    int64_t want = m_position + n;
    // With capacity 16, position 14 and n 4, only 2 bytes are free: want is 18 and doubling gives
    // 32. From capacity 0 doubling gives 0, so want decides.
    int64_t cap = m_capacity * 2 > want ? m_capacity * 2 : want;
    uint8_t* p = static_cast<uint8_t*>(KN_REALLOC(m_data, static_cast<uint64_t>(cap)));
    if (!p) return false;
    std::memset(p + m_capacity, 0, static_cast<size_t>(cap - m_capacity));
    m_data = p;
    m_capacity = cap;
    return true;
}

// Makes room without moving the position. Any growth raises the capacity, so the zeroed extra
// bytes become readable too.
int64_t CStream::Reserve(int64_t n) {
    if (n <= 0) return 0;
    return Ensure(n) ? n : 0;
}

// Works all or nothing: when room cannot be made, as in a view that is full, no byte is written
// and the position stays. The typed writers go through here, so they overwrite whatever lies at
// the position.
int64_t CStream::WriteBytes(const void* source, int64_t n) {
    if (source == nullptr || n <= 0) return 0;
    if (!Ensure(n)) return 0;
    std::memcpy(m_data + m_position, source, static_cast<size_t>(n));
    m_position += n;
    return n;
}

// Shifting the value fixes the byte order whatever the host uses: 0x01020304 is stored as 04 03 02
// 01.
void CStream::WriteInteger(int32_t value) {
    uint8_t b[4];
    uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    WriteBytes(b, 4);
}

// Takes four bytes like an integer, which is what lets ReadBool reuse ReadInteger.
void CStream::WriteBool(int32_t value) {
    uint8_t b[4] = {static_cast<uint8_t>(value & 0xFF), 0, 0, 0};
    WriteBytes(b, 4);
}

void CStream::WriteInt64(int64_t value) {
    uint8_t b[8];
    uint64_t v = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    WriteBytes(b, 8);
}

// The bit pattern is copied rather than converted to text or rounded, so ReadReal gets back the
// same value.
void CStream::WriteReal(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    WriteInt64(static_cast<int64_t>(bits));
}

// No NUL is stored. Null and an empty text both store just a length of 0, so ReadString cannot
// tell them apart and returns null for either.
void CStream::WriteString(const char* text) {
    uint32_t n = text ? static_cast<uint32_t>(std::strlen(text)) : 0;
    WriteInteger(static_cast<int32_t>(n));
    if (n) WriteBytes(text, n);
}

bool CStream::ReadExact(void* out, int64_t n) {
    // With 3 bytes left, a 4-byte read fails and skips those 3. A position already past the end
    // stays where it is instead of being pulled back.
    if (m_position < 0 || m_position + n > m_capacity) {
        if (m_position < m_capacity) m_position = m_capacity;
        return false;
    }
    std::memcpy(out, m_data + m_position, static_cast<size_t>(n));
    m_position += n;
    return true;
}

int32_t CStream::ReadInteger() {
    uint8_t b[4];
    if (!ReadExact(b, 4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[i]) << (8 * i);
    return static_cast<int32_t>(v);
}

bool CStream::ReadBool() { return ReadInteger() != 0; }

int64_t CStream::ReadInt64() {
    uint8_t b[8];
    if (!ReadExact(b, 8)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
    return static_cast<int64_t>(v);
}

// After a short read ReadInt64 gives 0, and an all-zero bit pattern is the double 0.0.
double CStream::ReadReal() {
    uint64_t bits = static_cast<uint64_t>(ReadInt64());
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// The caller owns the result. Null can mean a stored length of 0 or a failed allocation, while the
// end of the stream gives an empty text.
char* CStream::ReadString() {
    if (m_position < 0) m_position = 0;
    if (m_position >= m_capacity) {
        char* empty = static_cast<char*>(KN_CALLOC(1));
        return empty;
    }
    // The length comes from at most the 4 bytes left.
    int64_t left = m_capacity - m_position;
    // With 3 bytes left, those 3 become the low bytes of the length. ReadInteger would give 0
    // here, so it cannot simply replace this loop.
    int64_t lb = left < 4 ? left : 4;
    uint32_t length = 0;
    for (int64_t i = 0; i < lb; ++i) length |= static_cast<uint32_t>(m_data[m_position + i]) << (8 * i);
    m_position += lb;
    if (length == 0) return nullptr;
    left = m_capacity - m_position;
    // A stored length of 10 with 4 bytes left yields a 4-character text. Comparing in 64 bits
    // keeps a length of 2^31 or more from turning negative.
    int64_t take = static_cast<int64_t>(length) < left ? static_cast<int64_t>(length) : left;
    char* s = static_cast<char*>(KN_CALLOC(static_cast<uint64_t>(take) + 1));
    if (!s) return nullptr;
    if (take > 0) std::memcpy(s, m_data + m_position, static_cast<size_t>(take));
    m_position += take;
    return s;
}

// Gives whatever part exists, unlike the integer and real reads: asking for 10 bytes with 6 left
// copies 6 and returns 6.
int64_t CStream::ReadBytes(void* destination, int64_t n) {
    if (destination == nullptr || n <= 0 || m_position < 0 || m_position >= m_capacity) return 0;
    int64_t left = m_capacity - m_position;
    int64_t take = n < left ? n : left;
    std::memcpy(destination, m_data + m_position, static_cast<size_t>(take));
    m_position += take;
    return take;
}

// Clamps the length as ReadString does but allocates nothing, so an oversized length lands exactly
// on the end.
void CStream::SkipString() {
    uint32_t length = static_cast<uint32_t>(ReadInteger());
    int64_t left = m_capacity - m_position;
    if (left < 0) left = 0;
    m_position += static_cast<int64_t>(length) < left ? static_cast<int64_t>(length) : left;
}

// The caller deletes the result, which starts at position 0 with a capacity equal to the bytes
// present, at most the stored length.
CStream* CStream::ReadStream() {
    uint32_t length = static_cast<uint32_t>(ReadInteger());
    int64_t left = m_capacity - m_position;
    if (left < 0) left = 0;
    int64_t take = static_cast<int64_t>(length) < left ? static_cast<int64_t>(length) : left;
    CStream* s = new CStream(take);
    if (s == nullptr) return nullptr;
    // If the new stream could not get its buffer, it is returned empty and this stream stays just
    // after the length.
    if (take > 0 && s->m_data) {
        std::memcpy(s->m_data, m_data + m_position, static_cast<size_t>(take));
        m_position += take;
    }
    return s;
}

// Positions past the end are allowed; a later write there grows the buffer and leaves zeros in the
// gap. With capacity 100, origin 2 and offset -4 give 96. An unknown origin keeps the position.
int64_t CStream::Seek(int64_t offset, int origin) {
    int64_t p = m_position;
    switch (origin) {
        case 0: p = offset; break;
        case 1: p = m_position + offset; break;
        case 2: p = m_capacity + offset; break;
        default: break;
    }
    m_position = p < 0 ? 0 : p;
    return m_position;
}

int64_t CStream::CopyFrom(CStream* destination, CStream* source, int64_t n, bool asView) {
    if (destination == nullptr || source == nullptr || n < 0) return 0;
    // Here the source position is ignored and the whole capacity is copied. If the destination
    // cannot take it, the source is left at position 0.
    if (n == 0) {
        source->m_position = 0;
        int64_t all = source->m_capacity;
        if (all > 0 && destination->WriteBytes(source->m_data, all) != all) return 0;
        source->m_position = all;
        return all;
    }
    int64_t left = source->m_capacity - source->m_position;
    if (left <= 0 || source->m_position < 0) return 0;
    int64_t take = n < left ? n : left;
    // The view shares the source's memory, so it holds only until that buffer is released or moved
    // by growth. Its position is set to its end, so a reader must seek back to 0 first.
    if (asView) {
        destination->InitView(source->m_data + source->m_position, take);
        destination->m_position = take;
    } else if (destination->WriteBytes(source->m_data + source->m_position, take) != take) {
        return 0;
    }
    source->m_position += take;
    return take;
}

// Old contents are dropped before anything is looked up, so a failed load leaves an empty stream.
// A file in the save area hides one of the same name in the bundle.
bool CStream::LoadFromFile(const char* path, int64_t skip) {
    ReleaseData();
    if (path == nullptr) return false;
    int size = 0;
    char* bytes = nullptr;
    if (SaveArea_SaveFileExists(path)) bytes = SaveArea_ReadSaveFile(path, &size);
    else if (SaveArea_BundleFileExists(path)) bytes = SaveArea_ReadBundleFile(path, &size);
    if (bytes == nullptr) return false;
    if (skip < 0) skip = 0;
    // A skip at or beyond the file size leaves nothing to keep; the stream is then empty and the
    // load still counts as a success.
    int64_t keep = size - skip;
    bool ok = true;
    if (keep > 0) ok = Assign(bytes + skip, keep);
    KN_FREE(bytes);
    return ok;
}

bool CStream::SaveToFile(const char* path) const {
    if (path == nullptr || m_data == nullptr) return false;
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    // The position marks the end of the written data, but Seek can move it past the capacity, so
    // it is capped to stay inside the buffer.
    int64_t n = m_position < m_capacity ? m_position : m_capacity;
    bool ok = n <= 0 || std::fwrite(m_data, 1, static_cast<size_t>(n), f) == static_cast<size_t>(n);
    // Buffered data may fail to reach the disk until the close, so its result counts too. Calling
    // fclose first in the expression closes the file even after a failed write.
    return std::fclose(f) == 0 && ok;
}

// Covers the bytes before the position, as SaveToFile does, so a stream that was just loaded or
// rewound gives null. The byte 0x4F becomes "4F".
char* CStream::ToHexString() const {
    if (m_position < 1 || m_data == nullptr) return nullptr;
    static const char digits[] = "0123456789ABCDEF";
    int64_t n = m_position < m_capacity ? m_position : m_capacity;
    char* s = static_cast<char*>(KN_ALLOC(static_cast<uint64_t>(n) * 2 + 1));
    if (!s) return nullptr;
    for (int64_t i = 0; i < n; ++i) {
        s[i * 2] = digits[m_data[i] >> 4];
        s[i * 2 + 1] = digits[m_data[i] & 15];
    }
    s[n * 2] = '\0';
    return s;
}

// The NUL also gives -1, which is what ends the scan in FromHexString.
static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

void CStream::FromHexString(const char* text) {
    if (text == nullptr || *text == '\0') return;
    // The second digit is looked at only when the first is valid, so the scan cannot run past the
    // NUL. "4F2" counts as one pair.
    int64_t pairs = 0;
    while (HexValue(text[pairs * 2]) >= 0 && HexValue(text[pairs * 2 + 1]) >= 0) ++pairs;
    // A borrowed buffer is let go before the reallocation below, which must not resize or free
    // memory the stream does not own.
    if (m_external) {
        m_data = nullptr;
        m_external = false;
    }
    // A text without a valid first pair empties the stream, whereas a null or empty text returned
    // earlier and left it unchanged.
    if (pairs == 0) {
        if (m_data) KN_FREE(m_data);
        m_data = nullptr;
    } else {
        uint8_t* p = static_cast<uint8_t*>(KN_REALLOC(m_data, static_cast<uint64_t>(pairs)));
        if (!p) return;
        m_data = p;
        for (int64_t i = 0; i < pairs; ++i)
            m_data[i] = static_cast<uint8_t>((HexValue(text[i * 2]) << 4) | HexValue(text[i * 2 + 1]));
    }
    m_capacity = pairs;
    m_position = 0;
}

// ---------------------------------------------------------------------------
// zlib

static voidpf ZAlloc(voidpf, uInt items, uInt size) {
    return KN_ALLOC(static_cast<uint64_t>(items) * static_cast<uint64_t>(size));
}
static void ZFree(voidpf, voidpf p) { KN_FREE(p); }

static const int kZChunk = 16384;

// Compresses the source's full capacity whatever its position. The output is collected in a
// temporary stream because its length has to be written ahead of it, so a deflate error leaves the
// destination untouched.
int ZCompressStream(CStream* destination, CStream* source) {
    if (destination == nullptr || source == nullptr) return Z_STREAM_ERROR;
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    zs.zalloc = ZAlloc;
    zs.zfree = ZFree;
    int rc = deflateInit(&zs, Z_DEFAULT_COMPRESSION);
    if (rc != Z_OK) return rc;
    CStream packed(0);
    const uint8_t* in = source->GetData();
    int64_t total = source->GetCapacity();
    int64_t offset = 0;
    uint8_t out[kZChunk];
    int flush;
    do {
        int64_t chunk = total - offset < kZChunk ? total - offset : kZChunk;
        zs.next_in = const_cast<Bytef*>(in ? in + offset : nullptr);
        zs.avail_in = static_cast<uInt>(chunk);
        offset += chunk;
        // For 40,000 bytes the chunks are 16,384, 16,384 and 7,232, and the last one carries
        // Z_FINISH. An empty source finishes on its first pass and still yields a valid zlib
        // stream.
        flush = offset >= total ? Z_FINISH : Z_NO_FLUSH;
        // A completely filled output buffer may mean deflate has more pending, so it is called
        // again until it leaves room. Only then may next_in be pointed at a new chunk.
        do {
            zs.next_out = out;
            zs.avail_out = kZChunk;
            rc = deflate(&zs, flush);
            if (rc == Z_STREAM_ERROR) {
                deflateEnd(&zs);
                return rc;
            }
            int64_t have = kZChunk - static_cast<int64_t>(zs.avail_out);
            if (have > 0 && packed.WriteBytes(out, have) != have) {
                deflateEnd(&zs);
                return -1;
            }
        } while (zs.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&zs);
    int64_t size = packed.GetPosition();
    destination->WriteInteger(static_cast<int32_t>(size));
    if (size > 0 && destination->WriteBytes(packed.GetData(), size) != size) return -1;
    return Z_OK;
}

CStream* ZDecompressStream(CStream* stream) {
    if (stream == nullptr) return nullptr;
    int32_t length = stream->ReadInteger();
    CStream view(0);
    // Borrowing the compressed bytes avoids a copy and moves the caller's stream past the block,
    // even if inflating fails later. A length of 0 or less gives no input, which ends in failure
    // below.
    int64_t got = length > 0 ? CStream::CopyFrom(&view, stream, length, true) : 0;
    g_pConsole->Output("ZDecompressStream %d\n", length);
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    zs.zalloc = ZAlloc;
    zs.zfree = ZFree;
    if (inflateInit(&zs) != Z_OK) return nullptr;
    CStream* result = new CStream(0);
    zs.next_in = view.GetData();
    zs.avail_in = static_cast<uInt>(got);
    uint8_t out[kZChunk];
    int rc = Z_OK;
    bool failed = false;
    while (rc != Z_STREAM_END) {
        zs.next_out = out;
        zs.avail_out = kZChunk;
        uInt inBefore = zs.avail_in;
        rc = inflate(&zs, Z_NO_FLUSH);
        int64_t have = kZChunk - static_cast<int64_t>(zs.avail_out);
        if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
            failed = true;
            break;
        }
        // Without this check the loop would not end on truncated input, since Z_STREAM_END would
        // not arrive.
        if (have == 0 && zs.avail_in == inBefore && rc != Z_STREAM_END) {
            failed = true;  // no progress: truncated input
            break;
        }
        if (have > 0 && result->WriteBytes(out, have) != have) {
            failed = true;
            break;
        }
    }
    inflateEnd(&zs);
    if (failed) {
        delete result;
        return nullptr;
    }
    // The readable size is exactly what was inflated.
    int64_t size = result->GetPosition();
    // Growth by doubling leaves spare capacity that would read as data: 20,000 inflated bytes sit
    // in a buffer of 32,768. The copy has a capacity of exactly 20,000.
    CStream* exact = new CStream(0);
    if (size > 0 && !exact->Assign(result->GetData(), size)) {
        delete exact;
        delete result;
        return nullptr;
    }
    delete result;
    g_pConsole->Output("Done ZDecompressStream\n");
    return exact;
}

// ---------------------------------------------------------------------------
// base64 and small text routines

static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

int base64_encode(const void* bytes, int n, char* buffer, int size) {
    if (n < 0) n = 0;
    // Each started group of three bytes takes four characters: n 4 gives 8, so the buffer needs 9
    // with the NUL. The 64-bit sum cannot overflow for a large n.
    int64_t encoded = 4 * ((static_cast<int64_t>(n) + 2) / 3);
    if (buffer == nullptr || encoded + 1 > size) {
        Error_Raise("base64_encode:: error too small a buffer passed in to base64_encode, encoded size %d, buffer size %d\n",
                    static_cast<int>(encoded + 1), size);
        return -1;
    }
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    char* o = buffer;
    int i = 0;
    for (; i + 2 < n; i += 3) {
        uint32_t v = (static_cast<uint32_t>(p[i]) << 16) | (static_cast<uint32_t>(p[i + 1]) << 8) | p[i + 2];
        *o++ = kBase64[(v >> 18) & 63];
        *o++ = kBase64[(v >> 12) & 63];
        *o++ = kBase64[(v >> 6) & 63];
        *o++ = kBase64[v & 63];
    }
    // One leftover byte fills two characters and two leftover bytes fill three, with "=" making up
    // the group. The bytes "AB" become "QUI=".
    if (n - i == 1) {
        uint32_t v = static_cast<uint32_t>(p[i]) << 16;
        *o++ = kBase64[(v >> 18) & 63];
        *o++ = kBase64[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (n - i == 2) {
        uint32_t v = (static_cast<uint32_t>(p[i]) << 16) | (static_cast<uint32_t>(p[i + 1]) << 8);
        *o++ = kBase64[(v >> 18) & 63];
        *o++ = kBase64[(v >> 12) & 63];
        *o++ = kBase64[(v >> 6) & 63];
        *o++ = '=';
    }
    *o = '\0';
    return static_cast<int>(o - buffer);
}

// Here size is the room in buffer, not the length of text, so text must end in a NUL or another
// character outside the alphabet.
int base64_decode(const char* text, int size, void* buffer, bool /*bounded*/) {
    if (text == nullptr || buffer == nullptr || size <= 0) return 0;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    int written = 0;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    for (;;) {
        int v[4];
        int k = 0;
        while (k < 4) {
            int d = Base64Value(s[k]);
            if (d < 0) break;  // "=", outside the alphabet, or the NUL
            v[k++] = d;
        }
        uint8_t bytes[3];
        int nb = 0;
        // Two characters are needed for the first byte, and each further one completes another.
        // "QUI=" gives 16, 20 and 8, which make the bytes 65 and 66. A single leftover character
        // yields nothing.
        if (k >= 2) bytes[nb++] = static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4));
        if (k >= 3) bytes[nb++] = static_cast<uint8_t>(((v[1] & 15) << 4) | (v[2] >> 2));
        if (k == 4) bytes[nb++] = static_cast<uint8_t>(((v[2] & 3) << 6) | v[3]);
        for (int j = 0; j < nb; ++j) {
            if (written >= size) return written;
            out[written++] = bytes[j];
        }
        if (k < 4) return written;
        s += 4;
    }
}

// Works from the text length and checks only the last group, so it expects unbroken base64. For
// "QQ==" a is 3, the scan starts at index 1, finds one valid character and the result is 1.
int base64_DecodedLength(const char* text) {
    if (text == nullptr) return 0;
    int len = static_cast<int>(std::strlen(text));
    if (len == 0) return 0;
    int a = len - 1;
    int count = 0;
    for (int i = (a & ~3) + 1; i < len && Base64Value(static_cast<unsigned char>(text[i])) >= 0; ++i) ++count;
    return 3 * (a >> 2) + count;
}

char* String_UrlEncode(const char* text) {
    if (text == nullptr || *text == '\0') return nullptr;
    size_t n = std::strlen(text);
    // Sized for the worst case, where each byte turns into three characters, plus the NUL.
    char* out = static_cast<char*>(KN_ALLOC(n * 3 + 1));
    if (!out) return nullptr;
    static const char digits[] = "0123456789ABCDEF";
    char* o = out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        // Unsigned bytes keep both digit indexes within 0 to 15. Bytes above 0x7F are escaped one
        // at a time, so a two-byte UTF-8 character becomes two escapes.
        unsigned char c = *p;
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) {
            *o++ = static_cast<char>(c);
        } else {
            *o++ = '%';
            *o++ = digits[c >> 4];
            *o++ = digits[c & 15];
        }
    }
    *o = '\0';
    return out;
}

// Edits the caller's text in place, so it must be writable; the length does not change.
void String_QuotesToSpaces(char* text) {
    if (text == nullptr) return;
    for (; *text; ++text)
        if (*text == '"') *text = ' ';
}

// The result is overwritten by the fourth call after this one, so keep a copy for longer use. Null
// gives an empty text.
const char* String_Scramble(const char* text) {
    static char buffers[4][4096];
    static int next = 0;
    char* b = buffers[next];
    next = (next + 1) & 3;
    size_t i = 0;
    if (text) {
        for (; text[i] && i < sizeof(buffers[0]) - 1; ++i) b[i] = static_cast<char>(text[i] ^ 0x5A);
    }
    b[i] = '\0';
    return b;
}
