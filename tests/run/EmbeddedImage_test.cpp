// The embedded image table: its layout, the shapes drawn from their names,
// the glyph sheet, and textures that borrow its bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Texture.h"
#include "core/ImageDecode.h"
#include "linux/Graphics_FunctionsM.h"
#include "game/EmbeddedImage.h"
#include "run/Runner_Init.h"

namespace {

uint32_t U32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Alpha of pixel (x, y) of "RAW " image `index`.
int Alpha(int index, int x, int y) {
    const uint8_t* img = EmbeddedImage_GetData(index);
    return img[16 + (size_t(y) * U32(img + 4) + size_t(x)) * 4 + 3];
}

}  // namespace

TEST(EmbeddedImages, LayoutSizesAndContainment) {
    EmbeddedImage_Register(nullptr);
    EXPECT_EQ(EmbeddedImage_Total(), 0);
    EXPECT_FALSE(EmbeddedImage_Contains(g_EmbeddedImageTableBytes));
    EXPECT_EQ(EmbeddedImage_GetData(0), nullptr);

    const uint8_t* t = g_EmbeddedImageTableBytes;
    EmbeddedImage_Register(t);
    ASSERT_EQ(EmbeddedImage_Count(), 17);
    int64_t total = 0;
    for (int i = 0; i < 17; ++i) {
        SCOPED_TRACE(i);
        const uint8_t* img = EmbeddedImage_GetData(i);
        const int64_t offset = img - t;
        EXPECT_EQ(offset % 128, 0);
        EXPECT_GE(offset, 256);
        EXPECT_LE(offset + EmbeddedImage_GetSize(i), int64_t(g_EmbeddedImageTableSize));
        total += EmbeddedImage_GetSize(i);
        if (i < 16) {
            EXPECT_EQ(std::memcmp(img, "RAW ", 4), 0);
            EXPECT_EQ(U32(img + 12), 0u);
            EXPECT_EQ(int64_t(EmbeddedImage_GetSize(i)), 16 + int64_t(U32(img + 4)) * U32(img + 8) * 4);
        }
        EXPECT_TRUE(EmbeddedImage_Contains(img));
    }
    EXPECT_EQ(EmbeddedImage_GetData(1) - t, 256 + 16512);  // image 0 is 16,400 bytes, padded to 128
    EXPECT_EQ(EmbeddedImage_GetSize(1), 16400);
    EXPECT_EQ(EmbeddedImage_GetSize(15), 131088);
    EXPECT_EQ(EmbeddedImage_GetSize(17), 0);
    EXPECT_EQ(EmbeddedImage_GetData(17), nullptr);
    EXPECT_EQ(EmbeddedImage_GetData(-1), nullptr);
    EXPECT_EQ(EmbeddedImage_Total(), total);
    EXPECT_TRUE(EmbeddedImage_Contains(t));
    EXPECT_FALSE(EmbeddedImage_Contains(t + total));
    EXPECT_FALSE(EmbeddedImage_Contains(t - 1));

    // Image 16 is a 64 x 64 PNG.
    int w = 0, h = 0;
    uint8_t* px = Image_Decode(EmbeddedImage_GetData(16), uint32_t(EmbeddedImage_GetSize(16)), &w, &h);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 64);
    Image_FreePixels(px);
}

// Each particle shape shows what its name says: alpha at a few telling points.
TEST(EmbeddedImages, ShapesLookLikeTheirNames) {
    EmbeddedImage_Register(g_EmbeddedImageTableBytes);
    struct Probe {
        int image, x, y;
        bool opaque;  // alpha above 200, else below 40
        const char* what;
    };
    const Probe probes[] = {
        {1, 32, 32, true, "pixel centre"},  {1, 40, 32, false, "pixel is small"},
        {2, 32, 32, true, "disk centre"},   {2, 50, 32, true, "disk body"},      {2, 1, 1, false, "disk corner"},
        {3, 1, 1, true, "square corner"},   {3, 32, 32, true, "square centre"},
        {4, 10, 32, true, "line body"},     {4, 32, 20, false, "line is thin"},
        {5, 32, 3, true, "star top point"}, {5, 32, 32, true, "star centre"},    {5, 4, 4, false, "star corner"},
        {6, 61, 32, true, "circle edge"},   {6, 32, 32, false, "circle hollow"},
        {7, 54, 32, true, "ring band"},     {7, 32, 32, false, "ring hollow"},   {7, 1, 1, false, "ring outside"},
        {8, 32, 32, true, "sphere centre"}, {8, 1, 1, false, "sphere corner"},
        {9, 32, 32, true, "flare core"},    {9, 20, 20, false, "flare between rays"},
        {10, 32, 32, true, "spark centre"}, {10, 20, 20, false, "spark between points"},
        {11, 1, 1, false, "explosion corner"},
        {12, 1, 1, false, "cloud corner"},
        {13, 1, 1, false, "smoke corner"},
        {14, 32, 32, true, "snow centre"},  {14, 32, 6, true, "snow arm"},       {14, 46, 10, false, "snow gap"},
    };
    for (const Probe& p : probes) {
        const int a = Alpha(p.image, p.x, p.y);
        if (p.opaque) EXPECT_GT(a, 200) << p.what;
        else EXPECT_LT(a, 40) << p.what;
    }
    // Every shape but the tiny pixel covers a fair part of its square.
    for (int i = 2; i <= 14; ++i) {
        int covered = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) covered += Alpha(i, x, y) > 64;
        EXPECT_GT(covered, 100) << i;
    }
    // The glyph sheet: white, with glyph coverage in its alpha.
    const uint8_t* sheet = EmbeddedImage_GetData(15);
    EXPECT_EQ(U32(sheet + 4), 256u);
    EXPECT_EQ(U32(sheet + 8), 128u);
    int inked = 0;
    for (size_t i = 0; i < 256 * 128; ++i) {
        EXPECT_EQ(sheet[16 + i * 4], 255);
        inked += sheet[16 + i * 4 + 3] > 128;
    }
    EXPECT_GT(inked, 500);
}

// A texture of a shape borrows the table's bytes: deleting it and making it
// again gives the same image, and the table stays intact.
TEST(EmbeddedImages, TexturesBorrowTheTable) {
    GR_InstallDeviceHooks();
    Runner_InstallEmbeddedImageHooks();
    EmbeddedImage_Register(g_EmbeddedImageTableBytes);
    const int a = EmbeddedImage_CreateTexture(5);
    ASSERT_GE(a, 0);
    TextureTableEntry* e = GR_Texture_Find(a);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->width, 64);
    EXPECT_EQ(e->texture->source, EmbeddedImage_GetData(5));
    GR_Texture_Free(a);
    const int b = EmbeddedImage_CreateTexture(5);
    EXPECT_EQ(GR_Texture_Find(b)->texture->source, EmbeddedImage_GetData(5));
    EXPECT_EQ(std::memcmp(EmbeddedImage_GetData(5), "RAW ", 4), 0);
    GR_Texture_Free(b);
    EXPECT_EQ(EmbeddedImage_CreateTexture(17), -1);
    EXPECT_EQ(EmbeddedImage_CreateTexture(-3), -1);
}
