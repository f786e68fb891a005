// Mask-against-mask tests of two 64 x 64 sprites overlapping by half, in the
// pixel-centre and whole-pixel modes, unrotated and rotated, with a hit found
// late (a sparse checkerboard against its complement never hits).
#include <benchmark/benchmark.h>

#include <vector>

#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_Texture.h"
#include "sprite/Instance_Collision.h"
#include "sprite/Sprite_Class.h"

namespace {

// A pixel is opaque when the parity of x + y matches odd, so (0, 0) is opaque in Checker(false)
// and clear in Checker(true). At equal parity offsets the two never share an opaque pixel.
CSprite* Checker(bool odd) {
    CBitmap32* b = new CBitmap32(64, 64, 0xFFFFFF);
    uint8_t* px = b->GetPixels();
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) px[(y * 64 + x) * 4 + 3] = ((x + y) & 1) == (odd ? 1 : 0) ? 255 : 0;
    CSprite* s = new CSprite();
    s->SetFromBitmaps(&b, 1, 32, 32, true);
    return s;
}

void Run(benchmark::State& state, bool integer, float angle) {
    CSprite* a = Checker(false);
    CSprite* b = Checker(true);
    // Positions 100 and 132 less the origin 32 give left edges 68 and 100, so the boxes share x
    // 100 to 132 and y 68 to 132, half of each sprite. The shift of 32 is even, so unrotated the
    // patterns stay complementary and no early hit ends the test.
    const float boxA[4] = {68, 68, 132, 132}, boxB[4] = {100, 68, 164, 132};
    int hits = 0;
    for (auto _ : state) {
        // Only the first sprite takes the angle; the second stays at 0.
        const bool hit = integer ? CSprite::PreciseCollisionInteger(a, 0, boxA, b, 0, boxB, 100, 100, 1, 1, angle,
                                                                    132, 100, 1, 1, 0)
                                 : CSprite::PreciseCollision(a, 0, boxA, b, 0, boxB, 100, 100, 1, 1, angle, 132,
                                                             100, 1, 1, 0);
        hits += hit;
        benchmark::DoNotOptimize(hit);
    }
    state.counters["hits"] = hits;
    // Each run builds its own sprites, so they and the textures are released before the next.
    delete a;
    delete b;
    GR_Texture_FreeAll();
}

void BM_PixelCentre(benchmark::State& s) { Run(s, false, 0); }
void BM_PixelCentreRotated(benchmark::State& s) { Run(s, false, 0.5f); }
void BM_WholePixel(benchmark::State& s) { Run(s, true, 0); }
void BM_WholePixelRotated(benchmark::State& s) { Run(s, true, 0.5f); }
BENCHMARK(BM_PixelCentre);
BENCHMARK(BM_PixelCentreRotated);
BENCHMARK(BM_WholePixel);
BENCHMARK(BM_WholePixelRotated);

}  // namespace

