// Colour helpers over 0xBBGGRR values: building, merging,
// multiplying and the HSV conversions.
#include "core/Colour.h"

#include <cmath>

// Packs, unpacks and blends colours held as three bytes in one integer, red lowest and blue at
// bits 16 to 23. Hue, saturation and value each run 0 to 255 as doubles, so a hue of 255 stands
// for 360 degrees. Building from HSV clamps the inputs and then converts; the two conversions work
// in fractions of 1 and scale back at the end. Nothing here keeps state between calls.
static inline double Clamp255(double x) { return x < 0.0 ? 0.0 : (x > 255.0 ? 255.0 : x); }

uint32_t Colour_MakeBGR(int32_t high, int32_t middle, int32_t low) {
    // The high argument is not masked, so bits above its low eight land in the top byte of the
    // result.
    return (static_cast<uint32_t>(high) << 16) | ((static_cast<uint32_t>(middle) & 0xFF) << 8) |
           (static_cast<uint32_t>(low) & 0xFF);
}

uint32_t Colour_FromBytes(uint8_t b0, uint8_t b1, uint8_t b2) {
    return (static_cast<uint32_t>(b0) << 16) | (static_cast<uint32_t>(b1) << 8) | b2;
}

uint32_t Colour_SwapRedBlue(uint32_t c) {
    // Green and the top byte stay put, so applying this twice gives back the input.
    return (c & 0xFF00FF00u) | ((c & 0xFF) << 16) | ((c >> 16) & 0xFF);
}

void Colour_ClampHSV(double* h, double* s, double* v) {
    *h = Clamp255(*h);
    *s = Clamp255(*s);
    *v = Clamp255(*v);
}

uint32_t Colour_MakeHSV(double h, double s, double v) {
    Colour_ClampHSV(&h, &s, &v);
    return Colour_HSVToRGB(h, s, v);
}

void Colour_RGBToHSV(uint32_t colour, double* h, double* s, double* v) {
    double r = (colour & 0xFF) / 255.0;
    double g = ((colour >> 8) & 0xFF) / 255.0;
    double b = ((colour >> 16) & 0xFF) / 255.0;
    double mx = r > g ? (r > b ? r : b) : (g > b ? g : b);
    double mn = r < g ? (r < b ? r : b) : (g < b ? g : b);
    double d = mx - mn;
    double sat = mx != 0.0 ? d / mx : 0.0;
    double hue = 0.0;
    // Nonzero saturation means d is nonzero, which keeps the divisions below defined; greys and
    // black keep hue 0. Pure blue gives 240 degrees, stored as 170.
    if (sat != 0.0) {
        if (r == mx) hue = (g - b) * 60.0 / d;
        else if (g == mx) hue = (b - r) * 60.0 / d + 120.0;
        else hue = (r - g) * 60.0 / d + 240.0;
        if (hue < 0.0) hue += 360.0;
    }
    *h = Clamp255(hue * 255.0 / 360.0);
    *s = Clamp255(sat * 255.0);
    *v = Clamp255(mx * 255.0);
}

static inline uint32_t Channel(double c) {
    double x = std::floor(c * 255.0 + 0.5);
    // Written negated so that NaN also becomes 0 before the cast.
    if (!(x >= 0.0)) x = 0.0;
    if (x > 255.0) x = 255.0;
    return static_cast<uint32_t>(x);
}

uint32_t Colour_HSVToRGB(double h, double s, double v) {
    double sp = s / 255.0, vp = v / 255.0;
    double r, g, b;
    if (sp == 0.0) {
        r = g = b = vp;
    } else {
        double e = h * 360.0 / 255.0;
        // Hue 255 is the same angle as 0 and must land in sector 0, not 6.
        if (e == 360.0) e = 0.0;
        e /= 60.0;
        if (!(e > -1e9 && e < 1e9)) e = 0.0;  // NaN or absurd hue: keep the cast defined
        int i = static_cast<int>(e);
        double f = e - i;
        double p = (1.0 - sp) * vp;
        double q = (1.0 - sp * f) * vp;
        double t = (1.0 - sp * (1.0 - f)) * vp;
        switch (i) {
            case 0: r = vp; g = t; b = p; break;
            case 1: r = q; g = vp; b = p; break;
            case 2: r = p; g = vp; b = t; break;
            case 3: r = p; g = q; b = vp; break;
            case 4: r = t; g = p; b = vp; break;
            default: r = vp; g = p; b = q; break;
        }
    }
    return Channel(r) | (Channel(g) << 8) | (Channel(b) << 16);
}

uint32_t Colour_Merge(uint32_t a, uint32_t b, double t) {
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        double ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
        // In the default rounding mode halves go to even: 127.5 gives 128, but 0.5 gives 0. A t
        // outside 0 to 1 extrapolates, hence the clamps.
        double x = std::nearbyint(ca * (1.0 - t) + cb * t);
        if (!(x >= 0.0)) x = 0.0;  // also NaN
        if (x > 255.0) x = 255.0;
        out |= static_cast<uint32_t>(x) << shift;
    }
    return out;
}

uint32_t Colour_Multiply(uint32_t a, uint32_t b) {
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        uint32_t ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
        // The division truncates: 128 times 128 gives 64, while 255 leaves the other channel
        // unchanged.
        out |= ((ca * cb) / 255) << shift;
    }
    return out;
}
