/*
 * Pins down colour packing, conversion between RGB and HSV, and blending. Colours are integers
 * with red in the low byte, green next and blue above it, while hue, saturation and value are
 * doubles from 0 to 255. Fixed values check each function alone, and a grid of colours checks that
 * the two conversions undo each other.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/Colour.h"

namespace {

TEST(Colour, Packing) {
    // The first argument lands in the highest of the three bytes, and each is cut to its low eight
    // bits, so 0x134 counts as 0x34.
    EXPECT_EQ(Colour_MakeBGR(0x12, 0x134, 0x156), 0x123456u);
    EXPECT_EQ(Colour_FromBytes(0xAA, 0xBB, 0xCC), 0xAABBCCu);
    // The top byte stays in place while the outer two colour bytes trade places.
    EXPECT_EQ(Colour_SwapRedBlue(0xFF112233u), 0xFF332211u);
}

TEST(Colour, RGBToHSV) {
    struct Case {
        uint32_t colour;
        double h, s, v;
    };
    // Hue is degrees * 255 / 360. For the orange row, green 128 gives 128 / 255 * 60 = 30.12
    // degrees, stored as 21.33.
    const Case cases[] = {
        {0x0000FF, 0, 255, 255},           // red
        {0x00FF00, 85, 255, 255},          // green: 120 degrees
        {0xFF0000, 170, 255, 255},         // blue: 240 degrees
        {0xFF00FF, 255 * 300.0 / 360, 255, 255},  // magenta: 300 degrees
        {0x000000, 0, 0, 0},
        {0x808080, 0, 0, 128},
        {0x0080FF, (128.0 / 255 * 60) * 255 / 360, 255, 255},  // orange
    };
    for (const Case& c : cases) {
        double h, s, v;
        Colour_RGBToHSV(c.colour, &h, &s, &v);
        EXPECT_NEAR(h, c.h, 1e-9) << std::hex << c.colour;
        EXPECT_NEAR(s, c.s, 1e-9) << std::hex << c.colour;
        EXPECT_NEAR(v, c.v, 1e-9) << std::hex << c.colour;
    }
}

TEST(Colour, HSVToRGBAndRoundTrip) {
    EXPECT_EQ(Colour_HSVToRGB(0, 255, 255), 0x0000FFu);
    EXPECT_EQ(Colour_HSVToRGB(85, 255, 255), 0x00FF00u);
    EXPECT_EQ(Colour_HSVToRGB(255, 255, 255), 0x0000FFu);  // 360 degrees turns into 0
    EXPECT_EQ(Colour_HSVToRGB(0, 0, 128), 0x808080u);
    EXPECT_EQ(Colour_MakeHSV(-10, 300, 1000), 0x0000FFu);  // clamped to 0, 255, 255
    double h = -5, s = 256, v = 10;
    Colour_ClampHSV(&h, &s, &v);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(s, 255);
    EXPECT_EQ(v, 10);
    // Every colour on a coarse grid survives RGB -> HSV -> RGB within one step.
    for (uint32_t r = 0; r < 256; r += 17)
        for (uint32_t g = 0; g < 256; g += 17)
            for (uint32_t b = 0; b < 256; b += 17) {
                uint32_t c = r | (g << 8) | (b << 16);
                double hh, ss, vv;
                Colour_RGBToHSV(c, &hh, &ss, &vv);
                uint32_t back = Colour_HSVToRGB(hh, ss, vv);
                // Channels are compared one by one as signed numbers, so a difference of -1 cannot
                // wrap around.
                for (int sh = 0; sh <= 16; sh += 8)
                    ASSERT_LE(std::abs(int((back >> sh) & 0xFF) - int((c >> sh) & 0xFF)), 1) << std::hex << c;
            }
    // NaN stays defined.
    (void)Colour_HSVToRGB(std::nan(""), 100, 100);
    (void)Colour_HSVToRGB(1e300, 100, std::nan(""));
}

TEST(Colour, MergeAndMultiply) {
    EXPECT_EQ(Colour_Merge(0x000000, 0xFFFFFF, 0.5), 0x808080u);  // 127.5 -> 128 (even)
    EXPECT_EQ(Colour_Merge(0x000001, 0x000002, 0.5), 0x000002u);  // 1.5 -> 2
    EXPECT_EQ(Colour_Merge(0x000002, 0x000003, 0.5), 0x000002u);  // 2.5 -> 2 (ties to even)
    EXPECT_EQ(Colour_Merge(0x102030, 0x405060, 0.0), 0x102030u);
    EXPECT_EQ(Colour_Merge(0x102030, 0x405060, 1.0), 0x405060u);
    EXPECT_EQ(Colour_Merge(0xFF000000u, 0x000000, 0.0), 0u);  // no alpha byte
    EXPECT_EQ(Colour_Merge(0x000000, 0xFFFFFF, 2.0), 0xFFFFFFu);  // kept within a byte
    EXPECT_EQ(Colour_Multiply(0xFFFFFF, 0x804020), 0x804020u);
    EXPECT_EQ(Colour_Multiply(0x808080, 0x808080), 0x404040u);  // 128*128/255 = 64.25
    // 1 * 254 / 255 is 0.996 and becomes 0: products are cut down, whereas Colour_Merge rounds.
    EXPECT_EQ(Colour_Multiply(0x010101, 0xFEFEFE), 0x000000u);
}

}  // namespace
