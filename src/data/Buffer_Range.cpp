// Whole-range operations of a buffer: a range saved to or loaded from a file,
// base64 text, MD5 / SHA-1 / CRC-32 digests, zlib streams and surface pixels.
// None raises a script error; the builtins turn their answers into messages.
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "core/Checksum.h"
#include "core/Console.h"
#include "core/MemoryManager.h"
#include "core/SaveArea.h"
#include "core/Support_Stream.h"
#include "core/IBuffer.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_Texture.h"
#include "linux/Graphics_FunctionsM.h"

// Clamps a request to the written bytes, m_usedSize, rather than to the allocation. With 10 used
// bytes, offset 12 becomes start 9 and a size of 5 is cut to 1. False means there is nothing to
// copy, and *start may then be -1, so callers must test the count before using it.
bool IBuffer::UsedRange(int32_t offset, int32_t size, int32_t* start, int32_t* count) const
{
    const int32_t n = m_usedSize;
    if (n <= 0 || !m_data) {
        *start = -1;
        *count = 0;
        return false;
    }
    int32_t s = offset < 0 ? 0 : (offset > n - 1 ? n - 1 : offset);
    // A negative size asks for everything from the start onward. The count is 64-bit so that s + c
    // cannot overflow on a huge size.
    int64_t c = size < 0 ? n : size;
    if (s + c > n) c = n - s;
    *start = s;
    *count = int32_t(c);
    return c > 0;
}

// Feeds the range to f piece by piece, measured against m_size, so bytes that were allocated but
// never written take part. A wrap buffer may call f several times, so f has to accumulate. False
// means the buffer has no storage; a size of 0 still answers true without calling f.
template <typename F>
bool IBuffer::ForSizeRange(int32_t offset, int32_t size, F&& f) const
{
    if (m_size <= 0 || !m_data) return false;
    int64_t count = size < 0 ? m_size : size;
    if (m_kind == BUFFER_WRAP) {
        // The remainder of a negative offset is negative, so it is shifted into range: with m_size
        // 8, offset -3 becomes 5.
        int64_t p = offset % m_size;
        if (p < 0) p += m_size;
        while (count > 0) {
            // Each run stops at the physical end and the next resumes at 0. With m_size 8, offset
            // 6 and size 5 the runs are 2 bytes, then 3. A size above m_size reads the same bytes
            // again.
            int64_t run = count < m_size - p ? count : m_size - p;
            f(m_data + p, uint32_t(run));
            count -= run;
            p = 0;
        }
        return true;
    }
    int32_t s = offset < 0 ? 0 : (offset > m_size - 1 ? m_size - 1 : offset);
    if (count > m_size - s) count = m_size - s;
    if (count > 0) f(m_data + s, uint32_t(count));
    return true;
}

bool IBuffer::Save(const char* name, int32_t offset, int32_t size)
{
    if (!name) return false;
    int32_t start = 0, count = 0;
    // The answer is ignored on purpose of the flow below: a count of 0 still writes an empty file,
    // and start is not used then.
    UsedRange(offset, size, &start, &count);
    // The saved bytes go out as one copy, so the file holds the range as it
    // was at the call.
    uint8_t* copy = count > 0 ? static_cast<uint8_t*>(KN_ALLOC(size_t(count))) : nullptr;
    if (count > 0 && !copy) return false;
    if (count > 0) std::memcpy(copy, m_data + start, size_t(count));
    const bool ok = SaveArea_WriteSaveFile(name, copy ? copy : reinterpret_cast<const uint8_t*>(""), count);
    KN_FREE(copy);
    return ok;
}

bool IBuffer::Load(const char* name, int32_t srcOffset, int32_t srcSize, int32_t destOffset)
{
    if (!name || std::strncmp(name, "http://", 7) == 0 || std::strncmp(name, "https://", 8) == 0) return false;
    int length = 0;
    char* block = nullptr;
    // A save file hides a bundled file of the same name. If it exists but cannot be read, the load
    // fails without trying the bundle.
    if (SaveArea_SaveFileExists(name)) block = SaveArea_ReadSaveFile(name, &length);
    else if (SaveArea_BundleFileExists(name)) block = SaveArea_ReadBundleFile(name, &length);
    else return false;
    if (!block) return false;
    // Only a grow buffer, or one that has no size yet, asks the copy to enlarge it. True then
    // reports that the file was read, not how many bytes fitted.
    Buffer_CopyFromMemory(this, block, length, srcOffset, srcSize, destOffset, m_kind == BUFFER_GROW || m_size == 0,
                          m_kind == BUFFER_WRAP, false);
    KN_FREE(block);
    return true;
}

void IBuffer::Base64Encode(RValue* out, int32_t offset, int32_t size)
{
    if (!out) return;
    int32_t start = 0, count = 0;
    UsedRange(offset, size, &start, &count);
    // Four characters for every started group of three bytes, plus the terminator: 4 bytes give 2
    // groups, so 9.
    const int64_t cap = (int64_t(count) + 2) / 3 * 4 + 1;
    char* text = static_cast<char*>(KN_ALLOC(size_t(cap)));
    if (!text) return;
    text[0] = 0;
    if (count > 0) base64_encode(m_data + start, count, text, int(cap));
    // The old value is released only once the text exists, so a failed allocation leaves out
    // untouched. An empty range yields an empty string.
    RValue_Free(out);
    RValue_InitString(out, text);
    KN_FREE(text);
}

bool IBuffer::Base64Decode(const char* text, int32_t destOffset, int32_t size)
{
    if (!text) return false;
    const int length = base64_DecodedLength(text);
    // Text that decodes to nothing counts as failure and leaves the buffer as it was.
    if (length <= 0) return false;
    auto* block = static_cast<uint8_t*>(KN_CALLOC(size_t(length)));
    if (!block) return false;
    base64_decode(text, length, block, true);
    Buffer_CopyFromMemory(this, block, length, 0, size, destOffset, m_kind == BUFFER_GROW || m_size == 0,
                          m_kind == BUFFER_WRAP, false);
    KN_FREE(block);
    return true;
}

namespace {
// Hex text of a digest's bytes.
void DigestText(RValue* out, const uint8_t* digest, int n)
{
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    // Each byte writes two digits and a terminator that the next byte overwrites, so 0x0a gives
    // "0a". n must be from 1 to EVP_MAX_MD_SIZE.
    for (int i = 0; i < n; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    RValue_Free(out);
    RValue_InitString(out, hex);
}
}  // namespace

// Digests go through libcrypto's tuned MD5 and SHA-1; the portable ones of
// core/Checksum stand in if it offers no such digest (a restricted build).
bool IBuffer::DigestRange(const EVP_MD* md, int32_t offset, int32_t size, uint8_t* digest, bool* ranged) const
{
    *ranged = true;
    EVP_MD_CTX* ctx = md ? EVP_MD_CTX_new() : nullptr;
    // False sends the caller to its portable digest, which starts again from the first byte, so
    // nothing from this attempt is reused.
    if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return false;
    }
    // Once an update fails, ok stays false and later pieces are skipped.
    bool ok = true;
    *ranged = ForSizeRange(offset, size, [&](const uint8_t* p, uint32_t n) { ok = ok && EVP_DigestUpdate(ctx, p, n) == 1; });
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

void IBuffer::MD5(RValue* out, int32_t offset, int32_t size)
{
    if (!out) return;
    uint8_t digest[EVP_MAX_MD_SIZE];
    bool ranged = true;
    if (DigestRange(EVP_md5(), offset, size, digest, &ranged)) {
        // Without storage no digest is produced and out keeps the value the caller gave it, unlike
        // SHA1, which answers the digest of no bytes.
        if (ranged) DigestText(out, digest, 16);
        return;
    }
    MD5Context ctx;
    MD5Init(&ctx);
    if (!ForSizeRange(offset, size, [&](const uint8_t* p, uint32_t n) { MD5Update(&ctx, p, n); })) return;
    MD5Final(&ctx);
    DigestText(out, ctx.digest, 16);
}

void IBuffer::SHA1(RValue* out, int32_t offset, int32_t size)
{
    if (!out) return;
    uint8_t digest[EVP_MAX_MD_SIZE];
    bool ranged = true;
    if (DigestRange(EVP_sha1(), offset, size, digest, &ranged)) {
        DigestText(out, digest, 20);  // an empty range digests nothing
        return;
    }
    SHA1Context ctx;
    SHA1Reset(&ctx);
    ForSizeRange(offset, size, [&](const uint8_t* p, uint32_t n) { SHA1Input(&ctx, p, n); });
    SHA1Result(&ctx);
    uint8_t bytes[20];
    SHA1Digest(&ctx, bytes);
    DigestText(out, bytes, 20);
}

void IBuffer::CRC32(RValue* out, int32_t offset, int32_t size)
{
    if (!out) return;
    uint32_t crc = 0xFFFFFFFFu;
    // The running value is passed back in for each piece, so a wrapped range gives one checksum.
    // If no piece is visited the answer is the seed, 4294967295.
    ForSizeRange(offset, size, [&](const uint8_t* p, uint32_t n) { crc = CRC32_UpdateBuffer(p, int(n), crc); });
    RValue_Free(out);
    RValue_InitReal(out, double(crc));
}

// Answers a zlib stream of the used bytes in a block the caller must release with KN_FREE, or
// null. *outLength is written only on success.
uint8_t* IBuffer::Compress(int32_t offset, int32_t size, int32_t* outLength)
{
    int32_t start = 0, count = 0;
    if (!UsedRange(offset, size, &start, &count)) return nullptr;
    // Room for what deflate may need on data that does not shrink.
    uLong cap = compressBound(uLong(count));
    const uLong legacy = uLong(count) + uLong(count) / 100 + 12;
    if (legacy > cap) cap = legacy;
    auto* block = static_cast<uint8_t*>(KN_ALLOC(cap));
    if (!block) return nullptr;
    // In: the room available. Out: the bytes compress produced.
    uLongf length = cap;
    if (compress(block, &length, m_data + start, uLong(count)) != Z_OK || length > uLongf(INT32_MAX)) {
        KN_FREE(block);
        return nullptr;
    }
    // When shrinking fails the original block is still valid and is returned at its larger size.
    if (uint8_t* shrunk = static_cast<uint8_t*>(KN_REALLOC(block, length ? length : 1))) block = shrunk;
    if (outLength) *outLength = int32_t(length);
    return block;
}

// Inflates from the first byte up to m_usedSize. The caller owns the block; on failure the answer
// is null and *outLength is 0.
uint8_t* IBuffer::Decompress(int32_t* outLength)
{
    if (outLength) *outLength = 0;
    if (!m_data || m_usedSize <= 0) return nullptr;
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    zs.next_in = m_data;
    zs.avail_in = uInt(m_usedSize);
    int status = inflateInit_(&zs, "1.2.3.4", int(sizeof(z_stream)));
    if (status != Z_OK) {
        g_pConsole->Output("inflateInit failed with error:%d\n", status);
        return nullptr;
    }
    // The output doubles whenever it is full, so inflating n bytes copies
    // O(n) in all.
    int64_t capacity = int64_t(m_usedSize) * 2;
    if (capacity < 8191) capacity = 8192;
    // Keeps the total within the int32_t that *outLength can hold.
    const int64_t limit = INT32_MAX - 1024;
    if (capacity > limit) capacity = limit;
    auto* block = static_cast<uint8_t*>(KN_ALLOC(size_t(capacity)));
    int64_t total = 0;
    for (;;) {
        if (!block) {
            status = Z_MEM_ERROR;
            break;
        }
        zs.next_out = block + total;
        zs.avail_out = uInt(capacity - total);
        status = inflate(&zs, Z_NO_FLUSH);
        // Counts all output so far, since next_out started at the previous total. It is an offset,
        // so it stays right when the block moves.
        total = capacity - zs.avail_out;
        if (status == Z_STREAM_END) break;
        // Truncated input ends here too: with no input left, inflate makes no progress and reports
        // Z_BUF_ERROR, so the loop cannot spin.
        if (status != Z_OK) break;
        if (zs.avail_out == 0) {
            if (capacity >= limit) {
                status = Z_MEM_ERROR;
                break;
            }
            int64_t grown = capacity * 2 > limit ? limit : capacity * 2;
            auto* bigger = static_cast<uint8_t*>(KN_REALLOC(block, size_t(grown)));
            if (!bigger) {
                status = Z_MEM_ERROR;
                break;
            }
            block = bigger;
            capacity = grown;
        }
    }
    if (status != Z_STREAM_END) {
        g_pConsole->Output("inflate failed with error:%d %s\n", status, zs.msg ? zs.msg : "");
        inflateEnd(&zs);
        KN_FREE(block);
        return nullptr;
    }
    inflateEnd(&zs);
    if (outLength) *outLength = int32_t(total);
    return block;
}

void IBuffer::GetSurface(int32_t surface)
{
    if (!GR_Surface_Exists(surface)) return;
    const int w = GR_Surface_GetWidth(surface), h = GR_Surface_GetHeight(surface);
    CDeviceTexture* tex = GR_Texture_GetDeviceTexture(GR_Surface_GetTexture(surface));
    if (!tex || w <= 0 || h <= 0) return;
    const int bpp = GR_Texture_BytesPerPixel(tex->format);
    uint8_t* pixels = Graphics::ReadSurfacePixels(tex, 0, 0, w, h);
    if (!pixels) return;
    const int32_t row = w * bpp;
    // Rows are read as tightly packed, top index first: 64 x 32 at 4 bytes per pixel makes 32
    // writes of 256 bytes.
    for (int r = 0; r < h; ++r) WriteBytes(BUFFER_U8, pixels + int64_t(r) * row, row);
    KN_FREE(pixels);
}

void IBuffer::SetSurface(int32_t surface, int32_t offset)
{
    if (!GR_Surface_Exists(surface)) return;
    const int w = GR_Surface_GetWidth(surface), h = GR_Surface_GetHeight(surface);
    CDeviceTexture* tex = GR_Texture_GetDeviceTexture(GR_Surface_GetTexture(surface));
    if (!tex || w <= 0 || h <= 0 || offset < 0) return;
    const int format = tex->format;
    const int64_t bytes = int64_t(w) * h * GR_Texture_BytesPerPixel(format);
    // The whole image must fit within m_size or nothing is copied. A 64 x 32 surface at 4 bytes
    // per pixel needs 8192 bytes after offset.
    if (offset + bytes > m_size) return;
    Graphics::CopySurface(tex, w, h, m_data + offset, uint32_t(bytes), format);
}
