// Reading vector data blocks (game-file sprite records and ".zqs" files)
// into the model of Sprite_Vector.h, bounded by the block at every count,
// length and index; the gradient and embedded-bitmap textures made at load;
// run-length collision masks; the sprite's size, box and radius.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <zlib.h>

#include "core/ByteCursor.h"
#include "core/Console.h"
#include "core/MemoryManager.h"
#include "graphics/Graphics_Texture.h"
#include "core/ImageDecode.h"
#include "linux/Support_FileM.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Vector.h"
#include "sprite/Sprite_VectorCache.h"
#include "instance/Instance.h"

namespace {

// Box coordinates are stored in twentieths of a unit, so a stored 200 becomes 10.0. Matrix entries
// are not scaled by this.
constexpr float kTwip = 0.05f;
// Largest width or height a vector sprite takes, 32768. A larger mask size is refused, while a
// larger timeline box is cut down to it.
constexpr int32_t kMaxSide = 0x8000;

// The block's words; a read past its end fails the reader, so a caller
// checks ok once after a run of reads.
struct BlockReader : ByteCursorT<BlockReader> {
    using ByteCursorT::ByteCursorT;
    // Nothing extra to do here: the failure stays in ok, which the block readers test after a run
    // of reads.
    void Overrun() {}
    // A count whose entries take at least minBytes each must fit in what is left.
    bool Count(int32_t* n, uint64_t minBytes) {
        *n = I32();
        // This test comes before any resize, so a damaged count cannot ask for more entries than
        // the block could hold. With 20 bytes left and 8 per entry, 2 passes and 3 (24 bytes)
        // fails. The 64-bit product cannot wrap.
        if (!ok || *n < 0 || uint64_t(*n) * minBytes > Left()) {
            ok = false;
            return false;
        }
        return true;
    }
};

// Rounds a byte length up to whole words: 5 gives 8, 8 stays 8, 0 stays 0. It works in 64 bits, so
// lengths near the 32-bit limit do not wrap to something small.
uint64_t Pad4(uint64_t n) { return (n + 3) & ~uint64_t(3); }

// The six stored words a, b, tx, c, d, ty as a row-vector matrix.
Matrix44 Affine(BlockReader& r) {
    // The words arrive row by row but land in columns, giving x' = a*x + b*y + tx and y' = c*x +
    // d*y + ty. With a = 2, b = 0, tx = 10, the point x = 3 goes to 16. The reads must stay in
    // stored order.
    Matrix44 m{};
    m.m[0] = r.F32();
    m.m[4] = r.F32();
    m.m[12] = r.F32();
    m.m[1] = r.F32();
    m.m[5] = r.F32();
    m.m[13] = r.F32();
    m.m[10] = m.m[15] = 1;
    return m;
}

// Reads one fill, whose size depends on its kind. The fill is handed over before the final ok
// test, so a caller must go by the return value and not by whether out was set.
bool ReadFill(BlockReader& r, int32_t version, std::unique_ptr<VectorFill>* out) {
    auto f = std::make_unique<VectorFill>();
    f->kind = r.I32();
    switch (f->kind) {
    case VECTOR_FILL_SOLID:
        f->colour = r.U32();
        break;
    case VECTOR_FILL_GRADIENT: {
        f->gradientType = r.I32();
        // This word is present from version 8 on. Reading it for an older block would shift the
        // matrix and everything after it by four bytes.
        if (version >= 8) f->frameEntry = r.I32();
        f->transform = Affine(r);
        // Twelve bytes follow the six matrix words. They are stepped over so that the record count
        // is read from the right place.
        r.Bytes(12);
        int32_t n = 0;
        // A record is two words, a ratio and a colour, hence 8 bytes each.
        if (!r.Count(&n, 8)) return false;
        f->records.resize(size_t(n));
        for (auto& rec : f->records) {
            rec.ratio = r.I32();
            rec.colour = r.U32();
        }
        break;
    }
    case VECTOR_FILL_BITMAP:
        f->mode = r.I32();
        f->bitmapId = r.I32();
        f->transform = Affine(r);
        r.Bytes(12);
        break;
    default:
        break;  // an empty fill: the kind word alone
    }
    *out = std::move(f);
    return r.ok;
}

// Does no bounds check before the resize, so the caller must already know that count words are
// left. ReadMesh does this for all its lists at once.
template <class T>
void ReadFloats(BlockReader& r, std::vector<T>& out, uint64_t count) {
    out.resize(size_t(count));
    for (auto& v : out) v = r.F32();
}
// Each value takes a whole word in the block but keeps its low 16 bits. Space is therefore counted
// at four bytes a value, not two.
void ReadHalves(BlockReader& r, std::vector<uint16_t>& out, uint64_t count) {
    out.resize(size_t(count));
    for (auto& v : out) v = uint16_t(r.U32() & 0xFFFF);
}

// True when every index is below limit.
bool IndicesBelow(const std::vector<uint16_t>& idx, int64_t limit) {
    for (uint16_t i : idx)
        if (int64_t(i) >= limit) return false;
    return true;
}

// Reads three words, then the counts, then the lists in the order of those counts. The counts are
// summed and checked against the block before any list is sized, so the list readers need no
// checks of their own.
bool ReadMesh(BlockReader& r, int32_t version, VectorMesh* m) {
    m->kept = r.I32();
    m->fillStyle = r.I32();
    m->lineStyle = r.I32();
    // Later versions append counts for the fringe lists: versions below 5 have five, version 5 has
    // seven, version 6 and up have nine. Counts that are not stored stay 0 and give empty lists.
    const int countWords = version >= 6 ? 9 : version >= 5 ? 7 : 5;
    int64_t c[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < countWords; ++i) c[i] = r.I32();
    if (!r.ok) return false;
    // Words per entry for each count, in stored order: 3 for the two triangle lists, 2 for the
    // rest. The factors must match the ones in the read calls below, or the space check would
    // cover a different amount than is read.
    static constexpr int kWordsPer[9] = {2, 2, 3, 2, 3, 2, 2, 2, 2};
    uint64_t words = 0;
    for (int i = 0; i < 9; ++i) {
        if (c[i] < 0) return false;
        // Nine counts below 2^31 times at most 3 stay far inside 64 bits, so the sum cannot wrap.
        // Counts of 4 points and 2 triangles add 8 + 6 = 14 words, or 56 bytes.
        words += uint64_t(c[i]) * uint64_t(kWordsPer[i]);
    }
    if (!r.Has(words * 4)) return false;
    ReadFloats(r, m->fillPoints, uint64_t(c[0]) * 2);
    ReadHalves(r, m->second, uint64_t(c[1]) * 2);
    ReadHalves(r, m->fillTriangles, uint64_t(c[2]) * 3);
    ReadFloats(r, m->linePoints, uint64_t(c[3]) * 2);
    ReadHalves(r, m->lineTriangles, uint64_t(c[4]) * 3);
    ReadHalves(r, m->fillFringe, uint64_t(c[5]) * 2);
    ReadFloats(r, m->fillFringeVectors, uint64_t(c[6]) * 2);
    ReadHalves(r, m->lineFringe, uint64_t(c[7]) * 2);
    ReadFloats(r, m->lineFringeVectors, uint64_t(c[8]) * 2);
    // Indices that point past their points would read outside the point
    // buffers: such a list is dropped (that part of the mesh draws nothing).
    const int64_t A = c[0], D = std::min<int64_t>(c[3], kVectorMaxPoints), G = c[6], I = c[8];
    if (!IndicesBelow(m->fillTriangles, A)) m->fillTriangles.clear();
    if (!IndicesBelow(m->lineTriangles, D)) m->lineTriangles.clear();
    // A fringe entry must be below both the point count and the fringe vector count. With 10
    // points and 8 vectors, an entry of 8 drops the list although point 8 exists.
    if (G > 0 && !IndicesBelow(m->fillFringe, std::min(A, G))) m->fillFringe.clear();
    if (I > 0 && !IndicesBelow(m->lineFringe, std::min({D, I, int64_t(kVectorMaxPoints)}))) m->lineFringe.clear();
    return r.ok;
}

bool ReadShape(BlockReader& r, int32_t version, VectorItem* it) {
    for (int32_t& k : it->kept) k = r.I32();
    int32_t groups = 0;
    // A style group takes at least its three counts, so 12 bytes.
    if (!r.Count(&groups, 12)) return false;
    it->groups.resize(size_t(groups));
    for (VectorStyleGroup& g : it->groups) {
        int32_t fills = 0, lines = 0, meshes = 0;
        fills = r.I32();
        lines = r.I32();
        meshes = r.I32();
        if (!r.ok || fills < 0 || lines < 0 || meshes < 0) return false;
        // Each fill takes at least a word, each line colour one, each mesh
        // the three words and five counts.
        if (uint64_t(fills) * 4 + uint64_t(lines) * 4 + uint64_t(meshes) * 32 > r.Left()) return false;
        g.fills.resize(size_t(fills));
        for (auto& f : g.fills)
            if (!ReadFill(r, version, &f)) return false;
        g.lineColours.resize(size_t(lines));
        for (uint32_t& c : g.lineColours) c = r.U32();
        g.meshes.resize(size_t(meshes));
        for (VectorMesh& m : g.meshes)
            if (!ReadMesh(r, version, &m)) return false;
    }
    return r.ok;
}

// Reads one bitmap item and makes its texture when the pixels are in the block. The result tells
// whether the block could be read, not whether the picture decoded: a picture that fails to decode
// leaves the texture unset and the load goes on.
bool ReadBitmap(BlockReader& r, int32_t version, const uint8_t* tables, uint32_t tablesLen, VectorItem* it) {
    it->bitmapType = r.I32();
    it->width = r.I32();
    it->height = r.I32();
    // From version 8 the item ends with a frame entry and carries no pixel data, so nothing is
    // decoded here.
    if (version >= 8) {
        it->frameEntry = r.I32();
        return r.ok;
    }
    const uint32_t l1 = r.U32(), l2 = r.U32(), l3 = r.U32();
    if (!r.ok) return false;
    // The sum is taken in 64 bits, since three 32-bit lengths could wrap and slip past the space
    // check.
    const uint64_t total = uint64_t(l1) + l2 + l3;
    // The three parts lie back to back and share one padding at the end. Lengths 5, 3 and 2 make
    // 10 bytes and take up 12.
    if (!r.Has(Pad4(total))) return false;
    const uint8_t* d1 = r.data + r.pos;
    const uint8_t* d2 = d1 + l1;
    const uint8_t* d3 = d2 + l2;
    // The reader moves past the parts before decoding, so the next item is found whatever the
    // decoder makes of this one.
    r.pos += Pad4(total);
    std::vector<uint8_t> px;
    int w = 0, h = 0;
    if (VectorBitmap_Decode(it->bitmapType, it->width, it->height, d1, l1, d2, l2, d3, l3, tables, tablesLen, &px,
                            &w, &h)) {
        it->textureId = GR_Texture_CreateFromData(w, h, px.data(), uint32_t(px.size()), 6);
        it->decodedWidth = w;
        it->decodedHeight = h;
    }
    return true;
}

bool ReadFrame(BlockReader& r, VectorFrame* f) {
    int32_t k = 0;
    k = r.I32();
    for (float& b : f->bounds) b = r.F32() * kTwip;
    // An object is 100 bytes: 12 words (48), a box of 4 (16), 6 matrix words (24) and 12 skipped
    // bytes. Changing the fields read below means changing this figure too.
    if (!r.ok || k < 0 || uint64_t(k) * 100 > r.Left()) return false;
    f->objects.resize(size_t(k));
    for (VectorDisplayObject& o : f->objects) {
        int32_t w[12];
        for (int32_t& v : w) v = r.I32();
        o.placed = w[0];
        o.item = w[1];
        o.depth = w[2];
        o.clipDepth = w[3];
        for (int i = 0; i < 4; ++i) {
            o.mult[i] = w[4 + i];
            o.add[i] = w[8 + i];
        }
        // The fringe's outer edge fades red to nothing: its offset is 0.
        o.fringeAdd[0] = 0;
        o.fringeAdd[1] = w[9];
        o.fringeAdd[2] = w[10];
        o.fringeAdd[3] = w[11];
        for (float& b : o.bounds) b = r.F32() * kTwip;
        o.transform = Affine(r);
        r.Bytes(12);
    }
    return r.ok;
}

}  // namespace

bool g_VectorAAEnabled = false;
float g_VectorAALevel = 1.0f;

// Frees the textures made for bitmap items and gradient fills, and drops this serial from the
// cache. Since Vector_ReadBlock holds the model in a unique_ptr, a load that fails halfway also
// gives back the textures it had made. A negative id means no texture.
CVectorData::~CVectorData() {
    VectorCache::Forget(serial);
    for (VectorItem& it : items) {
        if (it.textureId >= 0) GR_Texture_Free(it.textureId);
        for (VectorStyleGroup& g : it.groups)
            for (auto& f : g.fills)
                if (f && f->textureId >= 0) GR_Texture_Free(f->textureId);
    }
}

// Finds the first record at or above the ratio and blends it with the one before. The ratio is
// held to 0..255; below the first record or above the last, the end colour is used, and an empty
// list gives 0. The search expects records in rising order of ratio.
uint32_t VectorGradient_ColourAt(const std::vector<VectorGradientRecord>& records, int32_t ratio) {
    if (records.empty()) return 0;
    const int64_t r = std::clamp<int32_t>(ratio, 0, 255);
    if (r < records.front().ratio) return records.front().colour;
    size_t i = 0;
    while (i < records.size() && records[i].ratio < r) ++i;
    if (i == records.size()) return records.back().colour;
    // Reached when the ratio equals that of the first record; smaller ratios have returned above.
    if (i == 0) return records[0].colour;
    const int64_t lo = records[i - 1].ratio, hi = records[i].ratio;
    // The weight of the upper record, in 256ths. With records at 0 and 255 and a ratio of 128 it
    // is 128 * 256 / 255 = 128. At the upper record itself it is 256, which yields that colour
    // exactly.
    const int64_t w = hi == lo ? 0 : (r - lo) * 256 / (hi - lo);
    const uint32_t a = records[i - 1].colour, b = records[i].colour;
    uint32_t out = 0;
    for (int sh = 0; sh < 32; sh += 8) {
        const int64_t ca = (a >> sh) & 0xFF, cb = (b >> sh) & 0xFF;
        // Both products are shifted down separately, so a blend can come out one lower than
        // expected: bytes 0 and 255 at weight 128 give 127, and two equal bytes of 255 give 127 +
        // 127 = 254.
        const int64_t c = ((cb * w) >> 8) + ((ca * (256 - w)) >> 8);
        out |= uint32_t(std::clamp<int64_t>(c, 0, 255)) << sh;
    }
    return out;
}

// Fills pixels with a 256 x 1 ramp for type 0 or a 64 x 64 disc for type 1, four bytes a texel.
// Other types return false and leave the outputs alone, which VectorGradient_CreateTexture turns
// into -1.
bool VectorGradient_Texels(const VectorFill& fill, std::vector<uint8_t>* pixels, int* width, int* height) {
    auto put = [&](size_t at, uint32_t c) { std::memcpy(pixels->data() + at * 4, &c, 4); };
    if (fill.gradientType == 0) {
        *width = 256;
        *height = 1;
        pixels->assign(256 * 4, 0);
        for (int i = 0; i < 256; ++i) put(size_t(i), VectorGradient_ColourAt(fill.records, i));
        return true;
    }
    if (fill.gradientType == 1) {
        *width = *height = 64;
        pixels->assign(64 * 64 * 4, 0);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                const float d = std::sqrt(float((x - 31) * (x - 31) + (y - 31) * (y - 31)));
                // The ramp runs from texel (31, 31) outwards and ends at distance 31. Texel (0,
                // 31) gets ratio 255; the corner (63, 63), at about 45.3, asks for 372 and is
                // clamped to 255 by the colour lookup.
                put(size_t(y * 64 + x), VectorGradient_ColourAt(fill.records, int32_t(d / 31.0f * 255.0f)));
            }
        return true;
    }
    return false;
}

int VectorGradient_CreateTexture(const VectorFill& fill) {
    std::vector<uint8_t> px;
    int w = 0, h = 0;
    if (!VectorGradient_Texels(fill, &px, &w, &h)) return -1;
    return GR_Texture_CreateFromData(w, h, px.data(), uint32_t(px.size()), 6);
}

bool VectorBitmap_Decode(int32_t type, int32_t width, int32_t height, const uint8_t* data1, uint32_t len1,
                         const uint8_t* data2, uint32_t len2, const uint8_t* data3, uint32_t len3,
                         const uint8_t* jpegTables, uint32_t tablesLen, std::vector<uint8_t>* pixels, int* outW,
                         int* outH) {
    // Copies a decoder's pixels into the caller's vector and releases the decoder's buffer on
    // success and failure alike. Each decoder must be paired with its own release function.
    auto take = [&](uint8_t* px, int w, int h, void (*release)(void*)) {
        if (px == nullptr || w <= 0 || h <= 0) {
            if (px) release(px);
            return false;
        }
        pixels->assign(px, px + size_t(w) * size_t(h) * 4);
        release(px);
        *outW = w;
        *outH = h;
        return true;
    };
    int w = 0, h = 0;
    switch (type) {
    case 0:
    case 1:
    case 2: {
        std::vector<uint8_t> jpeg;
        // For type 0 the tables shared by the whole block go in front of the picture's own bytes
        // to make one JPEG stream. Types 1 and 2 are passed on as stored.
        if (type == 0 && tablesLen > 0) jpeg.assign(jpegTables, jpegTables + tablesLen);
        jpeg.insert(jpeg.end(), data1, data1 + len1);
        uint8_t* px = ReadJPEG(jpeg.data(), uint32_t(jpeg.size()), &w, &h);
        if (!take(px, w, h, JPEG_Free)) return false;
        if (type == 2) {
            // The alpha channel: one inflated byte per pixel.
            std::vector<uint8_t> alpha(size_t(w) * size_t(h));
            uLongf n = uLongf(alpha.size());
            // n goes in as the buffer's capacity and comes back as the number of bytes inflated.
            // If that is not exactly one per pixel, the picture is still accepted, with the alpha
            // the JPEG decoder gave it.
            if (uncompress(alpha.data(), &n, data2, uLong(len2)) != Z_OK || n != alpha.size()) return true;
            for (size_t i = 0; i < alpha.size(); ++i) (*pixels)[i * 4 + 3] = alpha[i];
        }
        return true;
    }
    case 3:
        return take(PNG_DecodeOwned(data1, len1, &w, &h, false), w, h, Image_FreePixels);
    case 4:
        return take(ReadGIF(data1, len1, &w, &h), w, h, GIF_Free);
    case 5:
    case 8: {
        if (width <= 0 || height <= 0 || !Image_SizeAllowed(width, height)) return false;
        // Index rows are padded to four bytes: a width of 5 has rows of 8. The size check and the
        // pixel lookup both use this stride, while the output rows are packed.
        const uint64_t stride = (uint64_t(width) + 3) & ~uint64_t(3);
        if (stride * uint64_t(height) > len1) return false;
        // The third part is the palette, four bytes a colour; a partial entry at its end does not
        // count.
        const uint32_t colours = len3 / 4;
        pixels->assign(size_t(width) * size_t(height) * 4, 0);
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                const uint32_t i = data1[uint64_t(y) * stride + uint64_t(x)];
                // An index past the palette leaves its pixel at zero, set by the assign above,
                // rather than reading outside data3.
                if (i < colours) std::memcpy(pixels->data() + (size_t(y) * size_t(width) + size_t(x)) * 4, data3 + i * 4, 4);
            }
        *outW = width;
        *outH = height;
        return true;
    }
    case 6:
    case 7:
    case 9: {
        if (width <= 0 || height <= 0 || !Image_SizeAllowed(width, height)) return false;
        // These types hold four bytes a pixel with no row padding. Extra bytes after the last row
        // are ignored, too few refuse the picture.
        const uint64_t bytes = uint64_t(width) * uint64_t(height) * 4;
        if (bytes > len1) return false;
        pixels->assign(data1, data1 + bytes);
        *outW = width;
        *outH = height;
        return true;
    }
    default:
        return false;
    }
}

// Walks the block once from front to back: header and JPEG tables, items, timeline, frames, mask
// streams. It returns a complete model or null, with why naming the part that did not fit. Text
// from why is static, so the caller must not free it.
std::unique_ptr<CVectorData> Vector_ReadBlock(const uint8_t* block, uint64_t size, const char** why) {
    const char* dummy = nullptr;
    if (why == nullptr) why = &dummy;
    *why = nullptr;
    if (block == nullptr) {
        *why = "no block";
        return nullptr;
    }
    BlockReader r{block, size};
    auto data = std::make_unique<CVectorData>();
    const uint32_t tableWord = r.U32();
    uint32_t tablesLen = tableWord & 0x7FFFFFFF;
    // The top bit of the first word says that a version word follows; the other 31 bits are the
    // length of the tables. 0x80000010 means a version word, then 16 table bytes. Without the bit
    // the version is 4.
    data->version = (tableWord & 0x80000000u) ? r.I32() : 4;
    const uint8_t* tables = tablesLen > 0 ? r.Bytes(Pad4(tablesLen)) : nullptr;
    if (!r.ok) {
        *why = "header past the end of the block";
        return nullptr;
    }
    int32_t n = 0;
    // Each item has at least its kind and id, 8 bytes. An item of a kind not handled below takes
    // just those two words.
    if (!r.Count(&n, 8)) {
        *why = "item count past the end of the block";
        return nullptr;
    }
    data->items.resize(size_t(n));
    for (int32_t k = 0; k < n; ++k) {
        VectorItem& it = data->items[size_t(k)];
        it.kind = r.I32();
        it.id = r.I32();
        bool ok = r.ok;
        if (ok && it.kind == VECTOR_ITEM_SHAPE) ok = ReadShape(r, data->version, &it);
        else if (ok && it.kind == VECTOR_ITEM_BITMAP) ok = ReadBitmap(r, data->version, tables, tablesLen, &it);
        if (!ok) {
            *why = "item past the end of the block";
            return nullptr;
        }
        // Bitmap fills name their bitmap by id: the first earlier item with it.
        if (it.kind == VECTOR_ITEM_SHAPE)
            for (VectorStyleGroup& g : it.groups)
                for (auto& f : g.fills) {
                    if (!f) continue;
                    if (f->kind == VECTOR_FILL_BITMAP) {
                        // Stays -1 when no earlier item has the id. The search covers items before
                        // this shape, so a bitmap stored after it is not found.
                        f->bitmapItem = -1;
                        for (int32_t j = 0; j < k; ++j)
                            if (data->items[size_t(j)].id == f->bitmapId) {
                                f->bitmapItem = j;
                                break;
                            }
                    } else if (f->kind == VECTOR_FILL_GRADIENT) {
                        f->textureId = VectorGradient_CreateTexture(*f);
                    }
                }
    }
    VectorTimeline& tl = data->timeline;
    tl.kept = r.I32();
    int32_t frames = r.I32();
    for (float& b : tl.bounds) b = r.F32() * kTwip;
    // The number of masks stands here, ahead of the frames, but the streams themselves come after
    // the last frame.
    const int32_t masks = r.I32();
    tl.width = r.I32();
    tl.height = r.I32();
    // The least sizes are 20 bytes a frame (an object count and four bounds) and 4 a mask (its
    // length word). This bounds the resizes below; the contents are checked again as they are
    // read.
    if (!r.ok || frames < 0 || uint64_t(frames) * 20 > r.Left() || masks < 0 || uint64_t(masks) * 4 > r.Left()) {
        *why = "timeline past the end of the block";
        return nullptr;
    }
    tl.frames.resize(size_t(frames));
    for (VectorFrame& f : tl.frames)
        if (!ReadFrame(r, &f)) {
            *why = "frame past the end of the block";
            return nullptr;
        }
    data->maskStreams.resize(size_t(masks));
    for (auto& m : data->maskStreams) {
        const uint32_t len = r.U32();
        const uint8_t* runs = r.Bytes(Pad4(len));
        if (!r.ok) {
            *why = "mask past the end of the block";
            return nullptr;
        }
        // The runs are copied, so the model does not depend on the block staying in memory.
        m.assign(runs, runs + len);
    }
    return data;
}

// Expands runs into a mask of one bit per pixel, highest bit leftmost. In a run byte the top bit
// is the value and the low seven are the length less one: 0x82 sets 3 pixels, 0x04 skips 5. out
// must hold (width + 7) / 8 * height bytes.
void Vector_DecodeRLE(const uint8_t* runs, uint32_t length, int width, int height, uint8_t* out) {
    const size_t stride = size_t(width + 7) / 8;
    std::memset(out, 0, stride * size_t(height));
    const uint64_t total = uint64_t(width) * uint64_t(height);
    uint64_t bit = 0;
    for (uint32_t i = 0; i < length && bit < total; ++i) {
        const bool set = (runs[i] & 0x80) != 0;
        uint64_t run = uint64_t(runs[i] & 0x7F) + 1;
        // Cuts the last run at the end of the mask, which keeps the writes below inside out.
        // Pixels that no run reaches stay clear.
        if (run > total - bit) run = total - bit;
        if (set)
            for (uint64_t b = bit; b < bit + run; ++b) {
                // Runs carry on across row ends, so each bit finds its own row. At width 10, bit
                // 12 is row 1, column 2, which is mask 0x20 in the first byte of that row.
                const uint64_t y = b / uint64_t(width), x = b % uint64_t(width);
                out[y * stride + x / 8] |= uint8_t(0x80 >> (x & 7));
            }
        bit += run;
    }
}

// Replaces the sprite's masks with one per stream. Size and collision kind must be set first,
// since they decide whether masks are made and how big they are. The old masks are freed even when
// no new ones follow.
void CSprite::CreateMasksFromRLE(const std::vector<std::vector<uint8_t>>& streams) {
    FreeMasks();
    if (streams.empty() || m_collisionKind != SPRITE_COLLISION_PRECISE || m_width <= 0 || m_height <= 0) return;
    const int count = int(streams.size());
    m_runtimeMasks = static_cast<SpriteMask*>(KN_CALLOC(sizeof(SpriteMask) * size_t(count)));
    m_runtimeMaskCount = count;
    m_masksOwned = true;
    for (int i = 0; i < count; ++i) {
        m_runtimeMasks[i].byteSize = MaskBytes();
        m_runtimeMasks[i].bits = static_cast<uint8_t*>(KN_CALLOC(size_t(MaskBytes())));
        Vector_DecodeRLE(streams[size_t(i)].data(), uint32_t(streams[size_t(i)].size()), m_width, m_height,
                         m_runtimeMasks[i].bits);
    }
}

void CSprite::FreeVectorData() {
    // Deleting the model also frees its textures. Clearing the pointer makes a second call
    // harmless.
    delete m_vector;
    m_vector = nullptr;
}

// Parses the block and checks the mask sizes before touching the sprite, so a refused block leaves
// its previous model and size in place. After that the order matters: size and collision kind,
// then the new model, then masks, box and radius.
bool CSprite::LoadVectorData(const uint8_t* block, uint64_t size, int originX, int originY,
                             std::vector<const TPageEntry*> entries) {
    if (block == nullptr) return false;
    const char* why = nullptr;
    std::unique_ptr<CVectorData> data = Vector_ReadBlock(block, size, &why);
    if (!data) {
        g_pConsole->Output("Vector sprite %s: damaged data (%s)\n", m_name ? m_name : "<undefined>", why);
        return false;
    }
    const VectorTimeline& tl = data->timeline;
    const bool masks = !data->maskStreams.empty();
    auto side = [](float v) {
        // Written as a negated test so that NaN also gives 0. Other values are truncated, 99.95 to
        // 99, and the cap comes before the cast because a huge float does not fit an int32_t.
        if (!(v > 0)) return 0;
        return v >= float(kMaxSide) ? kMaxSide : int32_t(v);
    };
    if (masks) {
        if (tl.width < 0 || tl.height < 0 || tl.width > kMaxSide || tl.height > kMaxSide) {
            g_pConsole->Output("Vector sprite %s: damaged data (mask size %d x %d)\n", m_name ? m_name : "<undefined>",
                               tl.width, tl.height);
            return false;
        }
        // A run byte describes at most 128 bits: a stream too short to
        // describe its whole mask is damaged (and would otherwise let a few
        // bytes ask for huge masks).
        for (const auto& m : data->maskStreams)
            if (uint64_t(m.size()) * 128 < uint64_t(tl.width) * uint64_t(tl.height)) {
                g_pConsole->Output("Vector sprite %s: damaged data (mask stream of %u bytes for %d x %d)\n",
                                   m_name ? m_name : "<undefined>", unsigned(m.size()), tl.width, tl.height);
                return false;
            }
        m_width = tl.width;
        m_height = tl.height;
        // A sprite from the game file keeps the collision kind it already has. One loaded from its
        // own file gets precise collision if it has masks and a box if not.
        if (!m_fromGameFile) m_collisionKind = SPRITE_COLLISION_PRECISE;
    } else {
        m_width = side(tl.bounds[1]);
        m_height = side(tl.bounds[3]);
        if (!m_fromGameFile) m_collisionKind = SPRITE_COLLISION_BOX;
    }
    FreeVectorData();
    data->entries = std::move(entries);
    // Ownership passes to the sprite, but the object itself does not move, so tl stays valid for
    // the rest of the function.
    m_vector = data.release();
    m_type = SPRITE_VECTOR;
    g_SpriteKindStamp++;
    if (masks) {
        CreateMasksFromRLE(m_vector->maskStreams);
        m_separateMasks = true;
    }
    if (!m_fromGameFile) {
        m_bboxMode = BBOX_AUTOMATIC;
        m_preload = true;
    }
    if (!m_fromGameFile || m_collisionKind == SPRITE_COLLISION_PRECISE) {
        // The timeline stores left, right, top, bottom while the sprite's box is left, top, right,
        // bottom, hence the swapped middle indices. Game-file sprites without precise collision
        // keep the box and origin they had.
        m_bbox[0] = tl.bounds[0];
        m_bbox[1] = tl.bounds[2];
        m_bbox[2] = tl.bounds[1];
        m_bbox[3] = tl.bounds[3];
        m_originX = originX;
        m_originY = originY;
    }
    m_frameCount = int32_t(tl.frames.size());
    m_transparent = true;
    // The farthest box corner from the origin, truncated.
    double r = 0;
    for (float x : {m_bbox[0], m_bbox[2]})
        for (float y : {m_bbox[1], m_bbox[3]}) {
            const double dx = double(x) - m_originX, dy = double(y) - m_originY;
            r = std::max(r, std::sqrt(dx * dx + dy * dy));
        }
    // A box from 0, 0 to 30, 40 with its origin at 0, 0 gives 50. Infinite or oversized distances
    // become the largest int, since casting them would be undefined.
    m_maxRadius = std::isfinite(r) && r < 2147483647.0 ? int32_t(r) : 0x7FFFFFFF;
    return true;
}

bool Sprite_LoadVectorFile(CSprite* sprite, const char* path, int originX, int originY) {
    if (sprite == nullptr || path == nullptr) return false;
    int size = 0;
    uint8_t* bytes = LoadSave_ReadFile(path, &size);
    if (bytes == nullptr || size < 0) {
        KN_FREE(bytes);
        return false;
    }
    // Must be cleared before the load, which reads it to choose the collision kind, the box mode,
    // preloading and whether the given origin is used.
    sprite->m_fromGameFile = false;
    const bool ok = sprite->LoadVectorData(bytes, uint64_t(size), originX, originY, {});
    // The model holds its own copies of what it read, so the file's bytes can go whether the load
    // worked or not.
    KN_FREE(bytes);
    if (ok) {
        sprite->m_type = SPRITE_VECTOR;
        g_SpriteKindStamp++;
    }
    return ok;
}
