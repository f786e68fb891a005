#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/MemoryManager.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/TBitmap.h"

namespace {

const uint8_t* Px(const CBitmap32& b, int x, int y) { return b.GetPixels() + (y * b.GetWidth() + x) * 4; }
void Set(CBitmap32& b, int x, int y, uint8_t r, uint8_t g, uint8_t bl, uint8_t a) {
    uint8_t* p = b.GetPixels() + (y * b.GetWidth() + x) * 4;
    p[0] = r, p[1] = g, p[2] = bl, p[3] = a;
}

}  // namespace

TEST(Bitmap32, ColourFillAndSubImage) {
    CBitmap32 one(0, 0, 0x0000FFu);
    ASSERT_TRUE(one.IsValid());
    EXPECT_EQ(one.GetWidth(), 1);
    EXPECT_EQ(one.GetHeight(), 1);
    const uint8_t want[4] = {0, 0, 255, 255};
    EXPECT_EQ(0, std::memcmp(Px(one, 0, 0), want, 4));

    CBitmap32 src(6, 4, 0x102030u);
    Set(src, 5, 3, 1, 2, 3, 4);
    CBitmap32 edge(&src, 2, 1, 4, 3);  // ends exactly at the right and bottom edges
    ASSERT_TRUE(edge.IsValid());
    EXPECT_EQ(Px(edge, 3, 2)[3], 4);
    CBitmap32 wider(&src, 2, 1, 5, 3);
    EXPECT_FALSE(wider.IsValid());
    CBitmap32 negative(&src, -1, 0, 2, 2);
    EXPECT_FALSE(negative.IsValid());
    CBitmap32 copy(edge);
    EXPECT_TRUE(copy.IsValid());
    EXPECT_EQ(0, std::memcmp(copy.GetPixels(), edge.GetPixels(), size_t(edge.GetPixelArray().byteSize)));
}

TEST(Bitmap32, RemoveBackgroundFixesColoursAndSmooths) {
    // 4 x 3, magenta everywhere but a red pixel at (1, 1); the key is the
    // bottom-left pixel.
    auto make = [] {
        auto b = std::make_unique<CBitmap32>(4, 3, 0xFF00FFu);
        Set(*b, 1, 1, 200, 10, 10, 255);
        return b;
    };
    auto b = make();
    b->RemoveBackground();
    EXPECT_EQ(Px(*b, 1, 1)[3], 255);
    // The left neighbour takes the red pixel's colour, alpha 0.
    const uint8_t red0[4] = {200, 10, 10, 0};
    EXPECT_EQ(0, std::memcmp(Px(*b, 0, 1), red0, 4));
    EXPECT_EQ(0, std::memcmp(Px(*b, 1, 0), red0, 4));  // below is opaque
    // (3, 0) has no opaque neighbour: it keeps magenta, alpha 0.
    const uint8_t key0[4] = {255, 0, 255, 0};
    EXPECT_EQ(0, std::memcmp(Px(*b, 3, 0), key0, 4));

    // Through a TBitmap with options: smooth alone changes nothing.
    auto src = make();
    std::unique_ptr<TBitmap> tb(src->CreateTBitmap());
    CBitmap32 smoothOnly(tb.get(), false, true);
    EXPECT_EQ(Px(smoothOnly, 1, 1)[3], 255);
    EXPECT_EQ(Px(smoothOnly, 0, 0)[3], 255);

    // An opaque pixel with two transparent neighbours drops 64 in alpha.
    CBitmap32 line(3, 2, 0x00FF00u);
    Set(line, 1, 0, 9, 9, 9, 255);
    Set(line, 0, 0, 9, 9, 9, 255);
    Set(line, 2, 0, 9, 9, 9, 255);  // row 0 opaque grey, row 1 green = key
    line.RemoveBackground();
    line.SmoothEdges();
    // Each grey pixel is next to 2 or 3 transparent green ones.
    EXPECT_EQ(Px(line, 0, 0)[3], 255 - 64);
    EXPECT_EQ(Px(line, 1, 0)[3], 255 - 96);
    EXPECT_EQ(Px(line, 2, 0)[3], 255 - 64);
}

TEST(Bitmap32, ResizeBoundsAlpha) {
    CBitmap32 b(4, 4, 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) Set(b, x, y, uint8_t(x), uint8_t(y), 0, 255);
    b.Resize(2, 2);
    EXPECT_EQ(b.GetPixelArray().byteSize, 16);
    EXPECT_EQ(Px(b, 1, 0)[0], 2);
    EXPECT_EQ(Px(b, 0, 1)[1], 2);
    EXPECT_EQ(Px(b, 1, 1)[0], 2);

    CBitmap32 clear(10, 5, 0);
    clear.SetAlpha(0);
    OpaqueBounds* ob = clear.GetOpaqueBounds();
    EXPECT_EQ(ob->left, 9);
    EXPECT_EQ(ob->top, 4);
    EXPECT_EQ(ob->right, 0);
    EXPECT_EQ(ob->bottom, 0);
    KN_FREE(ob);
    Set(clear, 3, 1, 0, 0, 0, 1);
    Set(clear, 6, 2, 0, 0, 0, 1);
    ob = clear.GetOpaqueBounds();
    EXPECT_EQ(ob->left, 3);
    EXPECT_EQ(ob->top, 1);
    EXPECT_EQ(ob->right, 6);
    EXPECT_EQ(ob->bottom, 2);
    KN_FREE(ob);

    CBitmap32 lum(2, 1, 0x303030u);  // luminance 48
    CBitmap32 target(3, 1, 0xFFFFFFu);
    target.SetAlphaFromLuminance(&lum);
    EXPECT_EQ(Px(target, 0, 0)[3], 48);
    EXPECT_EQ(Px(target, 2, 0)[3], 255);
    target.SetAlphaFromLuminance(nullptr);
}

TEST(Bitmap32, LoaderFramesAndTBitmapFormats) {
    const uint8_t pixels[8] = {1, 2, 3, 40, 5, 6, 7, 80};
    std::unique_ptr<BitmapLoader> loader(BitmapLoader_Create(pixels, 2, 1));
    ASSERT_TRUE(loader);
    EXPECT_EQ(loader->GetFrameCount(), 1);
    EXPECT_EQ(loader->GetFrame(1), nullptr);
    std::unique_ptr<TBitmap> frame(loader->GetFrame(0));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->GetWidth(), 2);
    EXPECT_EQ(frame->GetPitch(), 8);
    // The frame constructor keeps alpha; the TBitmap constructor makes it 255.
    CBitmap32 keep(frame.get(), false, false, true);
    EXPECT_EQ(0, std::memcmp(keep.GetPixels(), pixels, 8));
    CBitmap32 opaque(frame.get(), false, false, false);
    EXPECT_EQ(Px(opaque, 1, 0)[3], 255);
    EXPECT_EQ(Px(opaque, 1, 0)[2], 7);

    // A 24-bit TBitmap.
    TBitmap rgb;
    rgb.SetFormat(6);
    rgb.SetWidth(2);
    rgb.SetHeight(2);
    uint8_t* row = nullptr;
    int pitch = 0;
    rgb.Lock(1, &row, &pitch);
    EXPECT_EQ(pitch, 6);
    row[3] = 9, row[4] = 8, row[5] = 7;
    CBitmap32 fromRgb(&rgb, false, false);
    ASSERT_TRUE(fromRgb.IsValid());
    const uint8_t want[4] = {9, 8, 7, 255};
    EXPECT_EQ(0, std::memcmp(Px(fromRgb, 1, 1), want, 4));

    // Another format yields an invalid bitmap, as does a null source.
    TBitmap mono;
    mono.SetFormat(1);
    mono.SetWidth(8);
    mono.SetHeight(1);
    CBitmap32 fromMono(&mono, false, false);
    EXPECT_FALSE(fromMono.IsValid());
    CBitmap32 fromNull(static_cast<const TBitmap*>(nullptr), false, false);
    EXPECT_FALSE(fromNull.IsValid());

    // A damaged block whose header names more pixels than it holds is empty.
    uint8_t* block = static_cast<uint8_t*>(KN_CALLOC(60));
    int32_t v = 52;
    std::memcpy(block + 8, &v, 4);
    v = 1000;
    std::memcpy(block + 16, &v, 4);
    std::memcpy(block + 20, &v, 4);
    TBitmap damaged;
    damaged.Attach(block, 60);
    EXPECT_EQ(damaged.GetWidth(), 0);
    EXPECT_EQ(TBitmap_FormatFromBitDepth(24), 6);
    EXPECT_EQ(TBitmap_FormatFromBitDepth(32), 7);
    EXPECT_EQ(TBitmap_FormatFromBitDepth(15), 4);
}

TEST(Bitmap32, GradientCorners) {
    CBitmap32 g(4, 2, 0x000000u, 0xFF0000u, 0);  // horizontal, black to red
    ASSERT_TRUE(g.IsValid());
    EXPECT_EQ(Px(g, 0, 0)[0], 0);
    EXPECT_EQ(Px(g, 2, 0)[0], 128);  // 255 * 0.5 rounded
    EXPECT_EQ(Px(g, 3, 1)[0], 191);
    EXPECT_EQ(Px(g, 3, 1)[3], 255);
}
