/*
 * Checks the image readers for PNG, JPEG, GIF and the "fioq" format against stored RGBA pixels,
 * hand-built streams and damaged input. Most tests load or build a file in memory, decode it into
 * a Decoded, which frees the pixels, and compare bytes through ExpectPixelsNear. Failure is
 * expected to show as a null pointer, often with sizes of -1, and never as a crash. Some tests
 * change process-wide state, namely the console, the job queue, the texture scale and the shared
 * PNG decoder, and set it back before they end.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "graphics/Graphics_Bitmap32.h"
#include "core/ImageDecode.h"
#include "GraphicsTestUtil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Owns one decoded image. The sizes start at -1, a value no successful decode gives. Assigning
// pixels does not release an earlier buffer, so an object is used again only while its pointer is
// null.
struct Decoded {
    uint8_t* pixels = nullptr;
    int w = -1, h = -1;
    ~Decoded() { Image_FreePixels(pixels); }
};

// Reads want.size() bytes from got, so the caller must know that the decoded image is at least
// that large. Only the worst byte is reported, which keeps a wrong image to one failure: byte 7,
// for example, is named as pixel 1, channel 3.
void ExpectPixelsNear(const uint8_t* got, const Bytes& want, int tolerance, const std::string& what) {
    int worst = 0;
    size_t worstAt = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        int d = std::abs(int(got[i]) - int(want[i]));
        if (d > worst) worst = d, worstAt = i;
    }
    EXPECT_LE(worst, tolerance) << what << ": byte " << worstAt << " (pixel " << worstAt / 4 << ", channel "
                                << worstAt % 4 << ") got " << int(got[worstAt]) << " want " << int(want[worstAt]);
}

// The tolerance is the largest difference allowed in a single channel byte: 0 asks for exact
// pixels, 1 leaves room for rounding 16-bit samples to 8, and 2 or 3 for differences between JPEG
// decoders.
struct FixtureCase {
    const char* file;
    int width, height;
    int tolerance;
};

}  // namespace

// Each fixture decodes to the pixels ImageMagick reads from it.
TEST(ImageDecode, FixturesMatchReference) {
    const FixtureCase cases[] = {
        {"png_palette_trns.png", 16, 12, 0}, {"png_grey.png", 16, 12, 0},       {"png_grey_alpha.png", 16, 12, 0},
        {"png_interlaced.png", 16, 12, 0},   {"png_rgba16.png", 16, 12, 1},     {"png_rgb16.png", 16, 12, 1},
        {"png_grey2.png", 8, 4, 0},          {"jpeg_rgb.jpg", 16, 12, 3},       {"jpeg_grey.jpg", 16, 12, 2},
        {"jpeg_progressive.jpg", 16, 12, 3},
        {"qoif_plain.fioq", 40, 30, 0},      {"qoif_bzip2.2zoq", 40, 30, 0},
    };
    for (const FixtureCase& c : cases) {
        SCOPED_TRACE(c.file);
        Bytes file = ReadFixture(c.file);
        // The reference has the same name with another extension: png_grey.png is compared with
        // png_grey.rgba.
        std::string base = std::string(c.file).substr(0, std::string(c.file).rfind('.'));
        if (base == "qoif_bzip2") base = "qoif_plain";  // the same picture, bzip2-wrapped
        Bytes want = ReadFixture(base + ".rgba");
        // ExpectPixelsNear takes its length from the reference, so a cut or empty file would
        // weaken the test; 16 x 12 pixels need 768 bytes.
        ASSERT_EQ(want.size(), size_t(c.width) * c.height * 4);
        int sw = 0, sh = 0;
        EXPECT_TRUE(Image_ReadSize(file.data(), uint32_t(file.size()), &sw, &sh));
        EXPECT_EQ(sw, c.width);
        EXPECT_EQ(sh, c.height);
        Decoded d;
        d.pixels = Image_Decode(file.data(), uint32_t(file.size()), &d.w, &d.h);
        ASSERT_NE(d.pixels, nullptr);
        EXPECT_EQ(d.w, c.width);
        EXPECT_EQ(d.h, c.height);
        ExpectPixelsNear(d.pixels, want, c.tolerance, c.file);
    }
}

TEST(ImageDecode, GifTransparentIndexAndFixEdges) {
    Bytes file = ReadFixture("gif_transparent.gif");
    Bytes want = ReadFixture("gif_transparent.rgba");
    Decoded raw;
    raw.pixels = ReadGIF(file.data(), uint32_t(file.size()), &raw.w, &raw.h, false, false);
    ASSERT_NE(raw.pixels, nullptr);
    ASSERT_EQ(raw.w, 16);
    ASSERT_EQ(raw.h, 12);
    // Without edge fixing the transparent pixels keep their table colour.
    ExpectPixelsNear(raw.pixels, want, 0, "gif raw");
    // Makes sure that the fixture has enough transparent pixels for the edge check below to mean
    // something.
    int transparent = 0;
    for (int i = 0; i < 16 * 12; ++i) transparent += want[i * 4 + 3] == 0;
    EXPECT_GT(transparent, 10);

    Decoded fixed;
    fixed.pixels = ReadGIF(file.data(), uint32_t(file.size()), &fixed.w, &fixed.h, false, true);
    ASSERT_NE(fixed.pixels, nullptr);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x) {
            const uint8_t* p = fixed.pixels + (y * 16 + x) * 4;
            const uint8_t* r = want.data() + (y * 16 + x) * 4;
            // Edge fixing may change the colour of a transparent pixel but not its alpha; opaque
            // pixels must stay as they are.
            ASSERT_EQ(p[3], r[3]);
            if (r[3] != 0) {
                EXPECT_EQ(0, std::memcmp(p, r, 4));
                continue;
            }
            // Transparent: the average of the opaque neighbours, else unchanged.
            unsigned s[3] = {0, 0, 0}, n = 0;
            // The neighbours come from the unfixed reference, so a pixel that was already filled
            // must not feed the next one. The centre needs no exception, because it is transparent
            // and is skipped like other transparent pixels.
            for (int yy = y - 1; yy <= y + 1; ++yy)
                for (int xx = x - 1; xx <= x + 1; ++xx) {
                    if (yy < 0 || yy >= 12 || xx < 0 || xx >= 16) continue;
                    const uint8_t* q = want.data() + (yy * 16 + xx) * 4;
                    if (q[3] == 0) continue;
                    for (int k = 0; k < 3; ++k) s[k] += q[k];
                    ++n;
                }
            // The division drops the remainder: two opaque neighbours with red 10 and 15 give 12.
            for (int k = 0; k < 3; ++k) EXPECT_EQ(p[k], n ? s[k] / n : r[k]) << x << "," << y;
        }
}

// A GIF whose only image is smaller than the screen and placed inside it, with
// raster indices beyond its 2-entry colour table.
TEST(ImageDecode, GifSmallFirstImageAndOutOfTableIndex) {
    // 4 x 3 screen, global table of 2 colours (red, green), image 2 x 2 at
    // (1, 1) with indices 0, 1, 2, 3 (2 and 3 are outside the table).
    Bytes file = MakeGif(4, 3, {{255, 0, 0}, {0, 255, 0}}, 1, 1, 2, 2, {0, 1, 2, 3}, -1);
    Decoded d;
    d.pixels = ReadGIF(file.data(), uint32_t(file.size()), &d.w, &d.h, false, false);
    ASSERT_NE(d.pixels, nullptr);
    ASSERT_EQ(d.w, 4);
    ASSERT_EQ(d.h, 3);
    // The indices run row by row inside the image, so index 0 lands on screen pixel (1, 1), 1 on
    // (2, 1), 2 on (1, 2) and 3 on (2, 2).
    auto px = [&](int x, int y) { return d.pixels + (y * 4 + x) * 4; };
    EXPECT_EQ(px(0, 0)[3], 0);  // outside the image
    EXPECT_EQ(px(3, 2)[3], 0);
    EXPECT_EQ(px(1, 1)[0], 255);
    EXPECT_EQ(px(1, 1)[3], 255);
    EXPECT_EQ(px(2, 1)[1], 255);
    EXPECT_EQ(px(1, 2)[3], 0);  // index 2: outside the table
    EXPECT_EQ(px(2, 2)[3], 0);
}

// The runner's own format, operation by operation.
TEST(ImageDecode, OwnFormatOperations) {
    // Opaque black is the colour a stream starts from, so a run with no colour before it repeats
    // this pixel.
    auto Solid = [](int n) {
        Bytes b(size_t(n) * 4, 0);
        for (int i = 0; i < n; ++i) b[size_t(i) * 4 + 3] = 255;
        return b;
    };
    struct Case {
        const char* what;
        int w, h;
        Bytes stream;
        Bytes want;  // null-size: must fail
    };
    // Differences are signed and wrap in a byte. 0xBF holds three 2-bit fields of 3, each meaning
    // -1, so 0 becomes 255. 0xE8 0x3D 0x1F has a 4-bit tag and then the 5-bit fields 16, 15, 8 and
    // 31, that is -16, +15, +8 and -1, which turns (0, 0, 0, 255) into (240, 15, 8, 254). In the
    // index case, 0x28 is slot 40, which equals 10 ^ 20 ^ 30 ^ 40.
    const Case cases[] = {
        {"short run of 1", 1, 1, {0x40}, {0, 0, 0, 255}},
        {"small difference 0x80 keeps the pixel", 1, 1, {0x80}, {0, 0, 0, 255}},
        {"small difference 0xBF subtracts one", 1, 1, {0xBF}, {255, 255, 255, 255}},
        {"medium difference 0xDF 0x88", 1, 1, {0xDF, 0x88}, {255, 248, 248, 255}},
        {"large difference", 1, 1, {0xE8, 0x3D, 0x1F}, {240, 15, 8, 254}},
        {"index never written", 1, 1, {0x05}, {0, 0, 0, 0}},
        {"colour then index", 2, 1, {0xFF, 10, 20, 30, 40, 0x28}, {10, 20, 30, 40, 10, 20, 30, 40}},
        {"colour with no flags", 1, 1, {0xF0}, {0, 0, 0, 255}},
        {"long run of 33", 33, 1, {0x60, 0x00}, Solid(33)},
        {"run past the last pixel is clipped", 2, 2, {0x7F, 0xFF}, Solid(4)},
        {"stream ends early", 2, 1, {0x40}, {}},
        {"two-byte tag cut short", 1, 1, {0xDF}, {}},
        {"colour bytes cut short", 1, 1, {0xFF, 1, 2}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file = MakeQoif(c.w, c.h, c.stream);
        const Bytes& want = c.want;
        Decoded d;
        d.pixels = ReadQOIF(file.data(), uint32_t(file.size()), &d.w, &d.h);
        // A stream that stops before the last pixel must give no image at all, not a partly filled
        // one, and must not leave a valid width behind.
        if (want.empty()) {
            EXPECT_EQ(d.pixels, nullptr);
            EXPECT_EQ(d.w, -1);
            continue;
        }
        ASSERT_NE(d.pixels, nullptr);
        EXPECT_EQ(d.w, c.w);
        EXPECT_EQ(d.h, c.h);
        ExpectPixelsNear(d.pixels, want, 0, c.what);
    }
}

TEST(ImageDecode, OwnFormatBadHeaders) {
    Decoded d;
    Bytes zeroWidth = MakeQoif(0, 4, {0x40});
    EXPECT_EQ(ReadQOIF(zeroWidth.data(), uint32_t(zeroWidth.size()), &d.w, &d.h), nullptr);
    // Eleven bytes, one short of the 12-byte header that MakeQoif writes, so both the decoder and
    // the size reader must refuse it.
    Bytes shortFile = {'f', 'i', 'o', 'q', 1, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(ReadQOIF(shortFile.data(), uint32_t(shortFile.size()), &d.w, &d.h), nullptr);
    EXPECT_FALSE(QOIF_ReadSize(shortFile.data(), uint32_t(shortFile.size()), &d.w, &d.h));
    Bytes wrongMagic = MakeQoif(1, 1, {0x40});
    wrongMagic[0] = 'x';
    EXPECT_EQ(ReadQOIF(wrongMagic.data(), uint32_t(wrongMagic.size()), &d.w, &d.h), nullptr);
    // A header asking for 65535 x 65535 pixels from a few bytes is refused
    // before anything that size is allocated.
    Bytes huge = MakeQoif(65535, 65535, {0x7F, 0xFF});
    // The pixels would take about 17 GB, a byte count that does not fit in 32 bits.
    EXPECT_EQ(ReadQOIF(huge.data(), uint32_t(huge.size()), &d.w, &d.h), nullptr);
}

TEST(ImageDecode, Bzip2OwnFormatDamageAndSizeMismatch) {
    Bytes good = ReadFixture("qoif_bzip2.2zoq");
    {
        Bytes damaged = good;
        // The middle of the file lies in the compressed data, so the outer header stays valid and
        // the damage has to be noticed while unpacking.
        damaged[damaged.size() / 2] ^= 0x55;
        Decoded d;
        d.pixels = ReadQOIF(damaged.data(), uint32_t(damaged.size()), &d.w, &d.h);
        EXPECT_EQ(d.pixels, nullptr);
    }
    {
        // Outer header names another size than the inner image.
        Bytes other = good;
        // Byte 4 is the low byte of the width, so the outer header now says 20 while the image
        // inside is still 40 wide.
        other[4] = 20;
        Decoded d;
        d.pixels = ReadQOIF(other.data(), uint32_t(other.size()), &d.w, &d.h);
        EXPECT_EQ(d.pixels, nullptr);
    }
    {
        // Stated decompressed size too small for the stream.
        Bytes small = good;
        // The size is stored low byte first, so these four bytes state 20 bytes, far less than the
        // packed 40 x 30 picture.
        small[8] = 20, small[9] = 0, small[10] = 0, small[11] = 0;
        Decoded d;
        d.pixels = ReadQOIF(small.data(), uint32_t(small.size()), &d.w, &d.h);
        EXPECT_EQ(d.pixels, nullptr);
    }
}

// Every prefix of every fixture either decodes or fails; none crashes, reads
// past its input (ASan) or hangs.
TEST(ImageDecode, TruncatedInputsFailCleanly) {
    const char* files[] = {"png_palette_trns.png", "png_interlaced.png", "png_rgba16.png", "jpeg_rgb.jpg",
                           "jpeg_grey.jpg",        "jpeg_progressive.jpg", "gif_transparent.gif", "qoif_plain.fioq", "qoif_bzip2.2zoq"};
    ScopedConsoleCapture quiet;
    for (const char* f : files) {
        SCOPED_TRACE(f);
        Bytes file = ReadFixture(f);
        const bool isJpeg = std::string(f).find("jpeg") == 0;
        const bool isGif = std::string(f).find("gif") == 0;
        const bool isPng = std::string(f).find("png") == 0;
        // A PNG needs nothing after its image data.
        size_t pngDataEnd = file.size();
        // Walks the chunks after the 8-byte signature. Each has a 4-byte length, a 4-byte type,
        // its data and a 4-byte CRC, so the next one starts 12 + len bytes on. The last IDAT found
        // sets pngDataEnd, which leaves out that chunk's CRC: from there on a prefix may decode.
        for (size_t at = 8; isPng && at + 12 <= file.size();) {
            const size_t len = size_t(file[at]) << 24 | size_t(file[at + 1]) << 16 | size_t(file[at + 2]) << 8 | file[at + 3];
            if (std::memcmp(&file[at + 4], "IDAT", 4) == 0) pngDataEnd = at + 8 + len;
            at += 12 + len;
        }
        for (size_t n = 0; n < file.size(); ++n) {
            // A copy of exactly n bytes, so that ASan sees any read past it.
            uint8_t* copy = static_cast<uint8_t*>(std::malloc(n ? n : 1));
            // An empty prefix still gets a one-byte block, since malloc(0) may return null.
            if (n) std::memcpy(copy, file.data(), n);
            Decoded d;
            d.pixels = Image_Decode(copy, uint32_t(n), &d.w, &d.h);
            // A truncated JPEG decodes what is there; a GIF needs no trailer.
            const bool mayDecode = isJpeg || (isGif && n + 1 == file.size()) || (isPng && n >= pngDataEnd);
            // mayDecode only permits a result: such a prefix may also fail, but the others must.
            if (!mayDecode) {
                EXPECT_EQ(d.pixels, nullptr) << "prefix " << n;
            }
            if (d.pixels) {
                EXPECT_GT(d.w, 0);
            }
            std::free(copy);
        }
    }
}

TEST(ImageDecode, MalformedJpegFailsWithoutEndingTheProcess) {
    Bytes file = ReadFixture("jpeg_rgb.jpg");
    ScopedConsoleCapture console;
    // Break the quantisation table marker and the frame header.
    Bytes bad = file;
    // After the FF C0 marker come two length bytes and one precision byte, so offsets 5 and 6 hold
    // the image height.
    for (size_t i = 2; i + 1 < bad.size() && i < 200; ++i)
        if (bad[i] == 0xFF && bad[i + 1] == 0xC0) bad[i + 5] = 0, bad[i + 6] = 0;  // zero height and...
    Decoded d;
    d.pixels = ReadJPEG(bad.data(), uint32_t(bad.size()), &d.w, &d.h);
    EXPECT_EQ(d.pixels, nullptr);
    Bytes garbage = {0xFF, 0xD8, 0xFF, 0x01, 0x02, 0x03, 0x04};
    d.pixels = ReadJPEG(garbage.data(), uint32_t(garbage.size()), &d.w, &d.h);
    EXPECT_EQ(d.pixels, nullptr);
    // The message shows that a decoding error went through the console and control came back to
    // the caller.
    EXPECT_NE(console.Text().find("JPEG: "), std::string::npos);
}

TEST(ImageDecode, PngWrittenAndReadBack) {
    CBitmap32 bmp(5, 3, 0x112233u);
    uint8_t* px = bmp.GetPixels();
    // Gives each pixel its own red and alpha, from 0 and 255 up to 238 and down to 115, so swapped
    // pixels or lost alpha would show.
    for (int i = 0; i < 15; ++i) {
        px[i * 4 + 0] = uint8_t(i * 17);
        px[i * 4 + 3] = uint8_t(255 - i * 10);
    }
    std::string path = TempPath("roundtrip.png");
    ASSERT_TRUE(write_png_file(&bmp, path.c_str()));
    Bytes file = ReadFile(path);
    Decoded d;
    d.pixels = PNG_DecodeOwned(file.data(), uint32_t(file.size()), &d.w, &d.h, false);
    ASSERT_NE(d.pixels, nullptr);
    ASSERT_EQ(d.w, 5);
    ASSERT_EQ(d.h, 3);
    // The 60 bytes are 5 x 3 pixels of 4 bytes; writing and reading must keep the bitmap's channel
    // order.
    EXPECT_EQ(0, std::memcmp(d.pixels, px, 60));

    // The capture starts only here, so the text can be compared whole.
    ScopedConsoleCapture console;
    EXPECT_FALSE(write_png_file(&bmp, "/nonexistent-dir/x.png"));
    EXPECT_EQ(console.Text(), "[write_png_file] File /nonexistent-dir/x.png could not be opened for writing\n");
}

TEST(ImageDecode, SharedPngDecoderAndGlobalScale) {
    auto makePng = [](int w, int h, const char* name) {
        CBitmap32 bmp(w, h, 0x808080u);
        std::string path = TempPath(name);
        EXPECT_TRUE(write_png_file(&bmp, path.c_str()));
        return ReadFile(path);
    };
    Bytes a = makePng(64, 32, "scale_a.png");
    Bytes b = makePng(1, 64, "scale_b.png");
    // The scale divides both sides, 64 x 32 to 16 x 8, when the last argument is true. The 1 x 64
    // image further down must keep its size, as its width cannot shrink.
    g_TextureGlobalScale = 4;
    int w = 0, h = 0;
    uint8_t* p = PNG_Decode(a.data(), uint32_t(a.size()), &w, &h, true);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 8);
    EXPECT_EQ(p[0], 0x80);
    // A second decode without PNG_Free hands back the first image.
    uint8_t* again = PNG_Decode(b.data(), uint32_t(b.size()), &w, &h, true);
    EXPECT_EQ(again, p);
    EXPECT_EQ(w, 16);
    // The shared decoder holds one image at a time, so it must be freed before b can be decoded.
    PNG_Free();
    p = PNG_Decode(b.data(), uint32_t(b.size()), &w, &h, true);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(h, 64);
    PNG_Free();
    // Without halve the scale does not apply.
    Decoded d;
    d.pixels = PNG_DecodeOwned(a.data(), uint32_t(a.size()), &d.w, &d.h, false);
    EXPECT_EQ(d.w, 64);
    // The scale is global and would shrink textures in later tests.
    g_TextureGlobalScale = 1;
    PNG_Free();  // no decoder: nothing happens
}

TEST(ImageDecode, PngBadInputMessagesAndLimits) {
    ScopedConsoleCapture console;
    Bytes notPng = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    PNGReader* r = PNGReader_Create(notPng.data(), uint32_t(notPng.size()));
    EXPECT_FALSE(ReadPNG(r));
    PNGReader_Destroy(r);
    EXPECT_EQ(console.Text(), "Not a PNG\n");

    // A valid PNG whose header claims 100000 x 1 pixels is refused.
    Bytes file = ReadFixture("png_grey.png");
    // The width follows the signature, the chunk length and the type, 8 + 4 + 4 = 16 bytes in,
    // high byte first: 0x000186A0 is 100000.
    file[16] = 0, file[17] = 1, file[18] = 0x86, file[19] = 0xA0;
    int w = 0, h = 0;
    EXPECT_FALSE(PNG_ReadSize(file.data(), uint32_t(file.size()), &w, &h));
    // Both sizes started at 0, so a -1 shows that a failing call writes to them.
    EXPECT_EQ(w, -1);
    EXPECT_EQ(PNG_Decode(file.data(), uint32_t(file.size()), &w, &h, false), nullptr);
    EXPECT_EQ(h, -1);
}

TEST(ImageDecode, HalfTextureAveragesInPlace) {
    // 4 x 2 -> 2 x 1: each output is the average of a 2 x 2 block.
    uint8_t px[4 * 2 * 4];
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k) px[i * 4 + k] = uint8_t(i * 10 + k);
    // Source and target are the same buffer, so each block must be read before its place is
    // overwritten. The first output takes pixels 0, 1, 4 and 5, whose reds 0, 10, 40 and 50
    // average to 25.
    HalfTextureRGBA(2, 1, px, 4, 2, px);
    EXPECT_EQ(px[0], (0 + 10 + 40 + 50) / 4);
    EXPECT_EQ(px[3], (3 + 13 + 43 + 53) / 4);
    EXPECT_EQ(px[4], (20 + 30 + 60 + 70) / 4);
    uint8_t untouched = px[8];
    // A target of zero width must write nothing.
    HalfTextureRGBA(0, 1, px, 4, 2, px);
    EXPECT_EQ(px[8], untouched);
}

namespace {
// Runs the job inside the queue call, so the callback has finished and its result can be checked
// as soon as that call returns. The positive result means accepted.
int64_t RunNow(ImageJobBody body, void* job, int64_t) {
    body(job);
    return 1;
}
// Stands for a queue that takes no job: the body is not run, and the negative result must reach
// the caller as false.
int64_t Refuse(ImageJobBody, void*, int64_t) { return -1; }
struct JobResult {
    int w = 0, h = 0;
    bool got = false;
    uint8_t first = 0;
};
// The user value carries a JobResult pointer, so that object must outlive the job. The callback
// owns the pixels and has to free them. What it keeps in first is the alpha of the first pixel,
// hence the 255 expected for an opaque image.
int OnDecoded(uint8_t* pixels, int w, int h, intptr_t user) {
    JobResult* r = reinterpret_cast<JobResult*>(user);
    r->w = w;
    r->h = h;
    r->got = pixels != nullptr;
    if (pixels) r->first = pixels[3];
    Image_FreePixels(pixels);
    return 7;
}
}  // namespace

TEST(ImageDecode, QueueFunctionsRunJobsAndReportFailure) {
    ScopedConsoleCapture quiet;
    Bytes png = ReadFixture("png_grey.png");
    Bytes fioq = ReadFixture("qoif_plain.fioq");
    Image_SetJobQueue(nullptr);
    JobResult r;
    EXPECT_FALSE(PNG_QueueDecode(png.data(), uint32_t(png.size()), OnDecoded, intptr_t(&r), -1, false));
    Image_SetJobQueue(RunNow);
    // A queue is set now, so the refusal here comes from the null callback.
    EXPECT_FALSE(PNG_QueueDecode(png.data(), uint32_t(png.size()), nullptr, 0, -1, false));
    EXPECT_TRUE(PNG_QueueDecode(png.data(), uint32_t(png.size()), OnDecoded, intptr_t(&r), -1, false));
    EXPECT_TRUE(r.got);
    EXPECT_EQ(r.w, 16);
    EXPECT_EQ(r.first, 255);
    // Cleared between jobs, so that an earlier result cannot pass for a new one.
    r = {};
    EXPECT_TRUE(QOIF_QueueDecode(fioq.data(), uint32_t(fioq.size()), OnDecoded, intptr_t(&r), -1, false));
    EXPECT_EQ(r.w, 40);
    r = {};
    Bytes bad = {0xFF, 0xD8, 0xFF, 0};
    // True only means that the job was queued. The failed decode is reported through the callback,
    // with null pixels and a width of -1.
    EXPECT_TRUE(JPEG_QueueDecode(bad.data(), uint32_t(bad.size()), OnDecoded, intptr_t(&r), -1, false));
    EXPECT_FALSE(r.got);
    EXPECT_EQ(r.w, -1);
    Image_SetJobQueue(Refuse);
    // Refuse never runs the job, so PNG bytes will do for the GIF function.
    EXPECT_FALSE(GIF_QueueDecode(png.data(), uint32_t(png.size()), OnDecoded, intptr_t(&r), -1, false));
    Image_SetJobQueue(nullptr);
}

TEST(ImageDecode, KindByMagic) {
    // Four bytes are enough to tell the kind. For a JPEG the third must be 0xFF as well, and three
    // bytes of a GIF signature are too few.
    struct {
        Bytes b;
        ImageKind k;
    } cases[] = {
        {{'f', 'i', 'o', 'q'}, IMAGE_QOIF}, {{'2', 'z', 'o', 'q'}, IMAGE_QOIF}, {{'G', 'I', 'F', '8'}, IMAGE_GIF},
        {{0x89, 'P', 'N', 'G'}, IMAGE_PNG}, {{0xFF, 0xD8, 0xFF, 0xE0}, IMAGE_JPEG}, {{0xFF, 0xD8, 0xFE, 0}, IMAGE_UNKNOWN},
        {{'G', 'I', 'F'}, IMAGE_UNKNOWN},
    };
    for (auto& c : cases) EXPECT_EQ(Image_GetKind(c.b.data(), uint32_t(c.b.size())), c.k);
}

// Inputs the fuzz targets found (scripts/fuzz.sh keeps them): each
// must decode or fail without a crash, a hang or a huge allocation.
TEST(ImageDecode, FuzzFindingsFailCleanly) {
    const std::string dir = std::string(KN_SOURCE_DIR) + "/tests/graphics/fixtures/fuzz";
    std::vector<std::string> names = ListDirectory(dir);
    // ListDirectory returns an empty list when the directory cannot be read, and the loop would
    // then pass without testing anything.
    ASSERT_FALSE(names.empty());
    ScopedConsoleCapture quiet;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        Bytes file = ReadFile(dir + "/" + name);
        Decoded d;
        int w = 0, h = 0;
        // The result does not matter here; the size reader only has to survive the same input as
        // the decoder.
        Image_ReadSize(file.data(), uint32_t(file.size()), &w, &h);
        d.pixels = Image_Decode(file.data(), uint32_t(file.size()), &d.w, &d.h);
        if (d.pixels) {
            EXPECT_TRUE(Image_SizeAllowed(d.w, d.h));
        }
    }
}

namespace {

// Counts the processor time of the calling thread instead of elapsed time, so a busy machine does
// not upset the time limit below.
double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The CRC-32 that PNG chunks use, one bit at a time. 0u - (c & 1) is all ones when the low bit is
// set and zero otherwise, so the polynomial is applied without a branch.
uint32_t Crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

}  // namespace

// Text and other ancillary chunks neither cost the decoder what they claim
// nor change the pixels.
TEST(ImageDecode, PngAncillaryChunksCostNothing) {
    ScopedConsoleCapture quiet;
    // 57 bytes: a 1 x 1 header, then a text chunk claiming 14 MB.
    const Bytes claim = ReadFile(std::string(KN_SOURCE_DIR) + "/tests/graphics/fixtures/fuzz/png-slow-text-claim");
    ASSERT_EQ(claim.size(), 57u);
    const double t0 = ThreadCpuMs();
    int w = 0, h = 0;
    EXPECT_FALSE(PNG_ReadSize(claim.data(), uint32_t(claim.size()), &w, &h));
    Decoded refused;
    refused.pixels = PNG_DecodeOwned(claim.data(), uint32_t(claim.size()), &refused.w, &refused.h, false);
    EXPECT_EQ(refused.pixels, nullptr);
    // The limit covers the size read and the decode together.
    EXPECT_LT(ThreadCpuMs() - t0, 50.0);

    // A whole image with a text chunk behind its header decodes as without.
    Bytes plain = ReadFixture("png_grey.png");
    const Bytes want = ReadFixture("png_grey.rgba");
    // The stated length, 9, counts the data alone: the seven letters of "Comment", a zero byte and
    // "x".
    Bytes text = {0, 0, 0, 9, 't', 'E', 'X', 't', 'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'x'};
    // A chunk's CRC covers its type and data but not the 4 length bytes, and is stored high byte
    // first.
    const uint32_t crc = Crc32(text.data() + 4, text.size() - 4);
    for (int i = 3; i >= 0; --i) text.push_back(uint8_t(crc >> (8 * i)));
    // The signature takes 8 bytes and the header chunk 4 + 4 + 13 + 4 = 25, so offset 33 is the
    // first place where another chunk may stand.
    plain.insert(plain.begin() + 33, text.begin(), text.end());
    Decoded d;
    d.pixels = PNG_DecodeOwned(plain.data(), uint32_t(plain.size()), &d.w, &d.h, false);
    ASSERT_NE(d.pixels, nullptr);
    // Must hold before the comparison, which reads want.size() bytes from the decoded pixels.
    ASSERT_EQ(size_t(d.w) * size_t(d.h) * 4, want.size());
    ExpectPixelsNear(d.pixels, want, 0, "png_grey with text");
}
