// Particle shapes and the table layout of the embedded image table; see
// EmbeddedTable.h. Every shape is white with the shape in its alpha.
#include "EmbeddedTable.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace embedgen {
namespace {

constexpr int kSide = 64;
constexpr double kPi = 3.14159265358979323846;

double Clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

// Coverage of a point (centre-relative, in pixels) for each shape.
using Coverage = std::function<double(double x, double y)>;

double Hash(int a, int b) {
    uint32_t h = uint32_t(a) * 374761393u + uint32_t(b) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return double((h ^ (h >> 16)) & 0xFFFF) / 65535.0;
}
// Smooth value noise over a grid of `cell` pixels.
double Noise(double x, double y, double cell, int seed) {
    const double fx = x / cell, fy = y / cell;
    const int ix = int(std::floor(fx)), iy = int(std::floor(fy));
    const double tx = fx - ix, ty = fy - iy;
    const double sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
    auto v = [&](int i, int j) { return Hash(ix + i + seed * 131, iy + j - seed * 71); };
    return (v(0, 0) * (1 - sx) + v(1, 0) * sx) * (1 - sy) + (v(0, 1) * (1 - sx) + v(1, 1) * sx) * sy;
}

// Distance from a point to a segment.
double SegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    const double t = Clamp01(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy));
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

bool InsideStar(double x, double y, int points, double outer, double inner) {
    // Point-in-polygon over the star's 2 x points corners.
    bool in = false;
    const int n = points * 2;
    for (int i = 0, j = n - 1; i < n; j = i++) {
        const double ai = -kPi / 2 + kPi * i / points, aj = -kPi / 2 + kPi * j / points;
        const double ri = (i % 2) ? inner : outer, rj = (j % 2) ? inner : outer;
        const double xi = ri * std::cos(ai), yi = ri * std::sin(ai), xj = rj * std::cos(aj), yj = rj * std::sin(aj);
        if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
    }
    return in;
}

Coverage ShapeCoverage(int k) {
    switch (k) {
        case 0:  // pixel: a small dot
            return [](double x, double y) { return Clamp01(2.5 - std::hypot(x, y)); };
        case 1:  // disk
            return [](double x, double y) { return Clamp01(31.0 - std::hypot(x, y)); };
        case 2:  // square
            return [](double x, double y) { return std::max(std::fabs(x), std::fabs(y)) <= 31.5 ? 1.0 : 0.0; };
        case 3:  // line: a horizontal bar, soft at its ends
            return [](double x, double y) { return Clamp01(2.5 - std::fabs(y)) * Clamp01((31.5 - std::fabs(x)) / 6); };
        case 4:  // star: five points
            return [](double x, double y) { return InsideStar(x, y, 5, 31, 12) ? 1.0 : 0.0; };
        case 5:  // circle: a thin outline
            return [](double x, double y) { return Clamp01(2.0 - std::fabs(std::hypot(x, y) - 29)); };
        case 6:  // ring: a soft thick band
            return [](double x, double y) {
                const double d = (std::hypot(x, y) - 22) / 6;
                return std::exp(-d * d);
            };
        case 7:  // sphere: brightest in the middle, fading to the edge
            return [](double x, double y) { return Clamp01(1.0 - std::hypot(x, y) / 31.5); };
        case 8:  // flare: a hot core with four long rays
            return [](double x, double y) {
                const double r = std::hypot(x, y);
                const double core = std::exp(-r * r / 60);
                const double rays = std::exp(-std::fabs(x) / 1.2) * Clamp01(1 - std::fabs(y) / 31) +
                                    std::exp(-std::fabs(y) / 1.2) * Clamp01(1 - std::fabs(x) / 31);
                return Clamp01(core + 0.8 * rays);
            };
        case 9:  // spark: a thin four-pointed star
            return [](double x, double y) {
                const double ax = std::fabs(x), ay = std::fabs(y);
                return Clamp01(Clamp01(1 - ax * ay / 24.0) * Clamp01(1 - (ax + ay) / 31));
            };
        case 10:  // explosion: a ragged burst
            return [](double x, double y) {
                const double a = std::atan2(y, x);
                const double edge = 18 + 12 * Noise(std::cos(a) * 20, std::sin(a) * 20, 6, 3);
                return Clamp01((edge - std::hypot(x, y)) / 3) * (0.6 + 0.4 * Noise(x, y, 5, 4));
            };
        case 11:  // cloud: overlapping soft puffs
            return [](double x, double y) {
                static const double puffs[5][3] = {{-12, 4, 13}, {10, 6, 14}, {0, -6, 15}, {-20, 12, 8}, {20, 12, 8}};
                double v = 0;
                for (const auto& p : puffs) {
                    const double d = std::hypot(x - p[0], y - p[1]) / p[2];
                    v = std::max(v, Clamp01(1.2 - d * d));
                }
                return Clamp01(v);
            };
        case 12:  // smoke: a soft blob with a wisp of noise
            return [](double x, double y) {
                const double r = std::hypot(x, y) / 28;
                return Clamp01(std::exp(-r * r * 2.5) * (0.55 + 0.45 * Noise(x, y, 7, 9)));
            };
        default:  // snow: a six-armed flake
            return [](double x, double y) {
                double d = 1e9;
                for (int i = 0; i < 6; ++i) {
                    const double a = kPi / 2 + kPi * i / 3, c = std::cos(a), s = std::sin(a);
                    d = std::min(d, SegmentDistance(x, y, 0, 0, 28 * c, 28 * s));
                    // A pair of twigs on each arm.
                    const double bx = 16 * c, by = 16 * s;
                    for (double t : {kPi / 4, -kPi / 4})
                        d = std::min(d, SegmentDistance(x, y, bx, by, bx + 8 * std::cos(a + t), by + 8 * std::sin(a + t)));
                }
                return Clamp01(2.0 - d);
            };
    }
}

void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(v >> (8 * i));
}

std::vector<uint8_t> Draw(const Coverage& c) {
    std::vector<uint8_t> px(size_t(kSide) * kSide * 4);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            // 4 x 4 samples a pixel, so that edges are smooth.
            double sum = 0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx)
                    sum += c(x + (sx + 0.5) / 4 - 32, y + (sy + 0.5) / 4 - 32);
            uint8_t* p = &px[(size_t(y) * kSide + size_t(x)) * 4];
            p[0] = p[1] = p[2] = 255;
            p[3] = uint8_t(std::lround(Clamp01(sum / 16) * 255));
        }
    return px;
}

}  // namespace

std::vector<uint8_t> RawImage(int w, int h, const std::vector<uint8_t>& rgba) {
    std::vector<uint8_t> out(16 + rgba.size());
    std::memcpy(out.data(), "RAW ", 4);
    Put32(out, 4, uint32_t(w));
    Put32(out, 8, uint32_t(h));
    Put32(out, 12, 0);
    std::copy(rgba.begin(), rgba.end(), out.begin() + 16);
    return out;
}

std::vector<uint8_t> ShapeImage(int k) { return RawImage(kSide, kSide, Draw(ShapeCoverage(k))); }

std::vector<uint8_t> GlowPixels() {
    // A soft glow with a fine grain, so that it does not look flat.
    return Draw([](double x, double y) {
        const double r = std::hypot(x, y) / 31.5;
        const double grain = 0.8 + 0.2 * Hash(int(std::floor(x * 4)), int(std::floor(y * 4)));
        return Clamp01(1 - r) * grain;
    });
}

std::vector<uint8_t> Table(const std::vector<std::vector<uint8_t>>& images) {
    const size_t count = images.size();
    std::vector<uint8_t> out(256, 0);
    std::vector<uint32_t> offsets;
    for (const auto& img : images) {
        offsets.push_back(uint32_t(out.size()));
        out.insert(out.end(), img.begin(), img.end());
        // The next image on a 128-byte step; the last needs no padding.
        if (&img != &images.back()) out.resize((out.size() + 127) / 128 * 128, 0);
    }
    // Every image must start below the total of the size fields, so that
    // its first byte counts as inside the table.
    uint64_t total = 0;
    for (const auto& img : images) total += img.size();
    for (uint32_t at : offsets)
        if (at >= total) return {};
    Put32(out, 0, uint32_t(count));
    for (size_t i = 0; i < count; ++i) {
        Put32(out, 4 + 8 * i, uint32_t(images[i].size()));
        Put32(out, 8 + 8 * i, offsets[i]);
    }
    return out;
}

}  // namespace embedgen
