// Animated GIF capture: gif_open, gif_add_surface, gif_save, gif_save_buffer.
// Frames are built from rgba8 surfaces, reduced to 256 colours either by a
// fixed 8x8x4 colour cube or by a floating-point NeuQuant network, and
// encoded by giflib into a growing runner buffer.
#include "builtins/Function_Gif.h"

#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "data/Buffer_Manager.h"
#include "core/IBuffer.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_Texture.h"
#include "linux/Graphics_FunctionsM.h"
#include "game/Run_Functions.h"

namespace {

// ---- the fixed colour cube ----------------------------------------------------

constexpr int kBlueLevels[4] = {31, 95, 159, 223};

// Fills the 256 entries in the order CubeIndex numbers them, so both must change together. Each of
// the 8 red and green steps gets the middle of its range, 31.875 wide: step 0 gives floor(15.94) =
// 15 and step 7 gives floor(239.06) = 239. Blue has 4 steps and takes its middles from
// kBlueLevels.
void CubeColours(GifColorType* colours) {
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            for (int k = 0; k < 4; ++k) {
                // Red counts in steps of 32, green in steps of 4 and blue in steps of 1; the last
                // entry is 7 * 32 + 7 * 4 + 3 = 255.
                GifColorType& c = colours[i * 32 + j * 4 + k];
                c.Red = (GifByteType)std::floor((i + 0.5) * 255 * 0.125);
                c.Green = (GifByteType)std::floor((j + 0.5) * 255 * 0.125);
                c.Blue = (GifByteType)kBlueLevels[k];
            }
}

// giflib copies the colours into the new map, so the local array may go out of scope. The caller
// frees the map with GifFreeMapObject and has to expect null when the allocation fails.
ColorMapObject* MakeCubeMap() {
    GifColorType colours[256];
    CubeColours(colours);
    return GifMakeMapObject(256, colours);
}

// Top three red bits, top three green bits, top two blue bits.
inline uint8_t CubeIndex(uint32_t r, uint32_t g, uint32_t b) {
    // For r = 200, g = 100, b = 50 this is 6 * 32 + 3 * 4 + 0 = 204, which CubeColours fills with
    // (207, 111, 31).
    return (uint8_t)((r >> 5) * 32 + (g >> 5) * 4 + (b >> 6));
}

// ---- NeuQuant, floating-point form ------------------------------------------

constexpr int kNetSize = 256;
// Learn aims at about this many rounds of lowering the learning rate and the radius.
constexpr int kCycles = 100;
// Neurons 0 to 2 stand for fixed colours: black, white and the first pixel. Contest and
// AlterNeighbours start above them, so training never moves them.
constexpr int kSpecials = 3;
constexpr int kBackgroundNeuron = 2;
// The radius is kept in fixed point with 6 fraction bits, so it can shrink by less than one neuron
// at a time.
constexpr int kRadiusBiasShift = 6;
constexpr int kInitRadius = 32 << kRadiusBiasShift;  // 2048
// Each round takes a thirtieth off the radius: 2048 - 68 = 1980, which is 30 whole neurons after
// the shift.
constexpr int kRadiusDec = 30;
// The learning rate is an integer in which 1024 means 1.0.
constexpr int kInitAlpha = 1 << 10;
constexpr double kGamma = 1024.0;
// The share by which a neuron's win frequency fades at each contest, and also what a win adds to
// it.
constexpr double kBeta = 1.0 / 1024.0;
constexpr double kBetaGamma = kBeta * kGamma;
// Candidate strides through the pixels. A prime that does not divide the pixel count reaches every
// pixel before any repeats.
constexpr int kPrimes[4] = {499, 491, 487, 503};

// Learns a 256-colour palette from one frame. The calls must come in the order Learn, Unbias,
// BuildIndex; after that Colour and Search may be used freely. The pixels are borrowed and must
// stay alive through Learn, and the sample factor must not be 0 because Learn divides by it.
class NeuQuantNet {
public:
    NeuQuantNet(const uint32_t* pixels, int count, int sampleFactor)
        : m_pixels(pixels), m_count(count), m_sampleFactor(sampleFactor) {}

    void Learn();
    void Unbias();
    void BuildIndex();
    // Takes blue before red, like the rest of the network, and answers a position in the sorted
    // map that matches Colour's j.
    int Search(int b, int g, int r) const;
    // Colour map entry j as (red, green, blue).
    void Colour(int j, GifColorType* c) const {
        // The map holds blue first while giflib wants red first, hence the swapped subscripts.
        c->Red = (GifByteType)m_map[j][2];
        c->Green = (GifByteType)m_map[j][1];
        c->Blue = (GifByteType)m_map[j][0];
    }

private:
    int Contest(double b, double g, double r);
    // Pulls one neuron the fraction a of the way to the colour. With a = 0.25 a channel at 100
    // heading for 200 becomes 125; with a = 1 it lands on the colour.
    void Move(int i, double a, double b, double g, double r) {
        double* n = m_net[i];
        n[0] -= (n[0] - b) * a;
        n[1] -= (n[1] - g) * a;
        n[2] -= (n[2] - r) * a;
    }
    void AlterNeighbours(int rad, int w, double a, double b, double g, double r);

    const uint32_t* m_pixels;
    int m_count;
    int m_sampleFactor;
    double m_net[kNetSize][3] = {};  // blue, green, red
    // Handicap subtracted from the distance in Contest: it grows for neurons that seldom win and
    // drops by 1 for each win.
    double m_bias[kNetSize] = {};
    double m_freq[kNetSize] = {};
    int m_map[kNetSize][4] = {};  // blue, green, red, position
    // For each green value, the position in the sorted map where Search begins.
    int m_greenIndex[256] = {};
};

// Finds two winners in one pass. The truly nearest neuron is charged with the win, while the one
// nearest after its bias is returned to be trained. Neurons that rarely win therefore still get
// their turn, and the palette does not collapse onto a few frequent colours.
int NeuQuantNet::Contest(double b, double g, double r) {
    // Larger than any distance that can occur, so the first neuron tested replaces both values and
    // neither position stays at -1.
    double bestd = 3.4028234663852886e38, bestbiasd = bestd;
    int bestpos = -1, bestbiaspos = -1;
    for (int i = kSpecials; i < kNetSize; ++i) {
        const double* n = m_net[i];
        const double dist = std::fabs(n[0] - b) + std::fabs(n[1] - g) + std::fabs(n[2] - r);
        if (dist < bestd) {
            bestd = dist;
            bestpos = i;
        }
        const double biasdist = dist - m_bias[i];
        if (biasdist < bestbiasd) {
            bestbiasd = biasdist;
            bestbiaspos = i;
        }
        // Every neuron's frequency fades and its bias grows by that frequency, whether it wins or
        // not; the nearest one is corrected after the loop.
        m_freq[i] -= kBeta * m_freq[i];
        m_bias[i] += kBetaGamma * m_freq[i];
    }
    m_freq[bestpos] += kBeta;
    m_bias[bestpos] -= kBetaGamma;
    return bestbiaspos;
}

// Moves the neurons on both sides of the winner w, less the farther away they are. The weight
// falls with the square of the step: at rad 32 the direct neighbours get a in full, the next pair
// a * 1023 / 1024. Needs rad above 0, since it divides by rad squared.
void NeuQuantNet::AlterNeighbours(int rad, int w, double a, double b, double g, double r) {
    // Both bounds are exclusive, and the lower one is at least 2 so that the special neurons stay
    // put. For w = 5 and rad = 32, k visits 4 and 3 while j visits 6 to 36.
    const int lo = w - rad > kSpecials - 1 ? w - rad : kSpecials - 1;
    const int hi = w + rad < kNetSize ? w + rad : kNetSize;
    const double rad2 = (double)rad * rad;
    int j = w + 1, k = w - 1;
    for (int h = 0; j < hi || k > lo; ++h) {
        const double weight = a * (rad2 - (double)h * h) / rad2;
        if (j < hi) Move(j++, weight, b, g, r);
        if (k > lo) Move(k--, weight, b, g, r);
    }
}

// Trains the network on a sample of the pixels. Each sample picks a winner and pulls it and its
// neighbours towards the colour, with a rate and radius that shrink as the samples go by, so early
// samples spread the palette out and late ones refine it.
void NeuQuantNet::Learn() {
    m_net[0][0] = m_net[0][1] = m_net[0][2] = 0;
    m_net[1][0] = m_net[1][1] = m_net[1][2] = 255;
    for (int i = 0; i < kNetSize; ++i) {
        // The trainable neurons start evenly spaced along the grey line, from 0 at neuron 3 to
        // about 254 at neuron 255.
        if (i >= kSpecials) m_net[i][0] = m_net[i][1] = m_net[i][2] = (i - kSpecials) * 255.0 / (kNetSize - kSpecials);
        m_freq[i] = 1.0 / kNetSize;
        m_bias[i] = 0;
    }
    // A larger divisor lowers the rate more slowly: sample factor 1 gives 30, factor 30 gives 30 +
    // 29 / 3 = 39.
    const int alphadec = 30 + (m_sampleFactor - 1) / 3;
    const int samplepixels = m_count / m_sampleFactor;
    // Samples between two rounds of shrinking. 10000 pixels at factor 30 give 333 samples and a
    // delta of 3. It must not stay 0, as the loop takes a remainder by it.
    int delta = samplepixels / kCycles;
    // Small frames take fewer samples than there are cycles: shrink every sample.
    if (delta == 0) delta = 1;
    int alpha = kInitAlpha;
    int radius = kInitRadius;
    int rad = radius >> kRadiusBiasShift;
    if (rad <= 1) rad = 0;
    // Used when the count is divisible by the three other primes. A count divisible by all four
    // would not fit an int, so the chosen step never divides into it.
    int step = kPrimes[3];
    for (int p = 0; p < 3; ++p)
        if (m_count % kPrimes[p] != 0) {
            step = kPrimes[p];
            break;
        }
    int pos = 0;
    for (int i = 0; i < samplepixels; ++i) {
        const uint32_t px = m_pixels[pos];
        // Red sits in the low byte and blue in the third; alpha is ignored.
        const double b = (px >> 16) & 0xFF, g = (px >> 8) & 0xFF, r = px & 0xFF;
        // The first pixel becomes the third special colour. It therefore matches a special neuron
        // at once and trains nothing itself.
        if (i == 0) {
            m_net[kBackgroundNeuron][0] = b;
            m_net[kBackgroundNeuron][1] = g;
            m_net[kBackgroundNeuron][2] = r;
        }
        int winner = -1;
        // A pixel that equals a special colour exactly is already represented, so it does not pull
        // any trainable neuron.
        for (int s = 0; s < kSpecials; ++s)
            if (m_net[s][0] == b && m_net[s][1] == g && m_net[s][2] == r) {
                winner = s;
                break;
            }
        if (winner < 0) winner = Contest(b, g, r);
        if (winner >= kSpecials) {
            const double a = (double)alpha / kInitAlpha;
            Move(winner, a, b, g, r);
            if (rad > 0) AlterNeighbours(rad, winner, a, b, g, r);
        }
        // Added in 64 bits because pos + step could pass the int range for very large frames.
        pos = (int)(((int64_t)pos + step) % m_count);
        if ((i + 1) % delta == 0) {
            // Integer division: 1024 loses 1024 / 39 = 26 in the first round. Once alpha is below
            // alphadec nothing more is taken off, so it never reaches 0.
            alpha -= alpha / alphadec;
            radius -= radius / kRadiusDec;
            rad = radius >> kRadiusBiasShift;
            if (rad <= 1) rad = 0;
        }
    }
}

// Rounds the trained values to whole bytes, so 253.99 becomes 254, and clamps them to 0..255.
// BuildIndex and Search work on this integer copy.
void NeuQuantNet::Unbias() {
    for (int j = 0; j < kNetSize; ++j) {
        for (int c = 0; c < 3; ++c) {
            double v = std::trunc(m_net[j][c] + 0.5);
            m_map[j][c] = v < 0 ? 0 : v > 255 ? 255 : (int)v;
        }
        m_map[j][3] = j;
    }
}

// Sorts the map by green with a selection sort and notes where each green value begins. This
// reorders the entries, so colours and indices must be read after it, not before.
void NeuQuantNet::BuildIndex() {
    int previous = 0, start = 0;
    for (int i = 0; i < kNetSize; ++i) {
        int smallpos = i, smallval = m_map[i][1];
        for (int j = i + 1; j < kNetSize; ++j)
            if (m_map[j][1] < smallval) {
                smallpos = j;
                smallval = m_map[j][1];
            }
        if (smallpos != i)
            for (int c = 0; c < 4; ++c) std::swap(m_map[i][c], m_map[smallpos][c]);
        if (smallval != previous) {
            // The run of the previous green value ended just before i, and its index points to the
            // middle of that run. With sorted greens 10, 10, 10, 20, value 10 gets (0 + 3) >> 1 =
            // 1, and the unused values 11 to 19 get 3.
            m_greenIndex[previous] = (start + i) >> 1;
            for (int j = previous + 1; j < smallval; ++j) m_greenIndex[j] = i;
            previous = smallval;
            start = i;
        }
    }
    m_greenIndex[previous] = (start + kNetSize - 1) >> 1;
    for (int j = previous + 1; j < 256; ++j) m_greenIndex[j] = kNetSize - 1;
}

// Finds the nearest entry by summed channel differences, walking outwards from the starting
// position in both directions. As the map is sorted by green, a side is finished once its green
// difference alone is no better than the best total found.
int NeuQuantNet::Search(int b, int g, int r) const {
    // The largest possible distance is 3 * 255 = 765, so the first entry considered is accepted.
    int bestd = 1000, best = -1;
    int up = m_greenIndex[g], down = up - 1;
    auto consider = [&](int i, int d) {
        int dist = d + std::abs(m_map[i][0] - b);
        // Red is added only if green and blue together still beat the best, which skips work for
        // most poor candidates.
        if (dist < bestd) {
            dist += std::abs(m_map[i][2] - r);
            if (dist < bestd) {
                bestd = dist;
                best = i;
            }
        }
    };
    while (up < kNetSize || down >= 0) {
        if (up < kNetSize) {
            const int d = m_map[up][1] - g;
            if (d >= bestd) up = kNetSize;
            else {
                consider(up, d < 0 ? -d : d);
                ++up;
            }
        }
        if (down >= 0) {
            const int d = g - m_map[down][1];
            if (d >= bestd) down = -1;
            else {
                consider(down, d < 0 ? -d : d);
                --down;
            }
        }
    }
    return best < 0 ? 0 : best;
}

// ---- the writers ------------------------------------------------------------------

// One frame as it will be written: palette indices and its own colour map.
struct GifFrame {
    // Width * height palette indices, row by row from the top.
    std::vector<GifByteType> raster;
    GifColorType colours[256];
    // Handed to giflib unchanged, in hundredths of a second.
    int delay = 0;
};

// An open GIF: giflib's output file (writing into the runner buffer through
// Gif_WriteBytes) and the frames added so far, written out at save.
struct GifWriter {
    GifFileType* file = nullptr;
    int buffer = -1;
    int width = 0, height = 0, background = 0;
    std::vector<GifFrame> frames;
};

// The position in this table is the handle scripts hold. A null entry is a free slot that a later
// gif_open may reuse.
std::vector<GifWriter*> g_GifTable;

// giflib's output callback. UserData carries the buffer's index itself, cast to a pointer, and
// must never be dereferenced. Returning 0 instead of count tells giflib that the write failed.
int Gif_WriteBytes(GifFileType* gif, const GifByteType* bytes, int count) {
    return Buffer_WriteBytesByIndex((int)(intptr_t)gif->UserData, bytes, count) < 0 ? 0 : count;
}

// Reuses the first free slot, else doubles the table and returns the first new one: a full table
// of 4 grows to 8 and answers 4. The slot stays free until the caller stores a writer in it.
int TakeSlot() {
    for (size_t i = 0; i < g_GifTable.size(); ++i)
        if (!g_GifTable[i]) return (int)i;
    const size_t first = g_GifTable.size();
    g_GifTable.resize(first == 0 ? 1 : first * 2, nullptr);
    return (int)first;
}

// Null covers negative handles, handles past the end and slots already finished.
GifWriter* GifAt(int index) {
    return index >= 0 && (size_t)index < g_GifTable.size() ? g_GifTable[index] : nullptr;
}

// Encodes the stored frames and closes giflib's file in every case, even after an earlier step
// failed, so w->file must not be used afterwards.
bool WriteFrames(GifWriter* w) {
    GifFileType* f = w->file;
    // Has to come before the screen descriptor, which writes the version header; the extensions
    // below belong to GIF89a.
    EGifSetGifVersion(f, true);
    // The global map is the fixed cube, since the background index was computed with CubeIndex.
    // Frames bring their own maps.
    ColorMapObject* cube = MakeCubeMap();
    bool ok = cube && EGifPutScreenDesc(f, w->width, w->height, 8, w->background, cube) == GIF_OK;
    GifFreeMapObject(cube);
    // Sub-block 1 followed by a 16-bit loop count of 0, which means repeat forever.
    static const GifByteType kLoop[3] = {1, 0, 0};
    for (const GifFrame& frame : w->frames) {
        if (!ok) break;
        ok = EGifPutExtensionLeader(f, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
             EGifPutExtensionBlock(f, 11, "NETSCAPE2.0") == GIF_OK && EGifPutExtensionBlock(f, 3, kLoop) == GIF_OK &&
             EGifPutExtensionTrailer(f) == GIF_OK;
        GraphicsControlBlock gcb;
        gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
        gcb.UserInputFlag = false;
        gcb.DelayTime = frame.delay;
        // No palette entry is transparent, so the alpha of the surface has no effect on the
        // output.
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        GifByteType gcbBytes[4];
        EGifGCBToExtension(&gcb, gcbBytes);
        ok = ok && EGifPutExtension(f, GRAPHICS_EXT_FUNC_CODE, 4, gcbBytes) == GIF_OK;
        ColorMapObject* map = GifMakeMapObject(256, frame.colours);
        ok = ok && map && EGifPutImageDesc(f, 0, 0, w->width, w->height, false, map) == GIF_OK;
        GifFreeMapObject(map);
        // The row offset is computed as size_t, because row * width can pass the int range on
        // large screens. The loop ends at the first line that fails.
        for (int row = 0; ok && row < w->height; ++row)
            ok = EGifPutLine(f, const_cast<GifByteType*>(frame.raster.data()) + (size_t)row * w->width, w->width) ==
                 GIF_OK;
    }
    int err = 0;
    return EGifCloseFile(f, &err) == GIF_OK && ok;
}

// Writes every frame into the writer's buffer and frees the writer; answers
// the buffer's index, or -1 without a writer at that index.
int FinishGif(int index) {
    GifWriter* w = GifAt(index);
    if (!w) return -1;
    // The slot is released before writing, so the handle is already invalid and the slot reusable
    // when this returns. The buffer is not freed here and passes to the caller.
    g_GifTable[index] = nullptr;
    WriteFrames(w);
    const int buffer = w->buffer;
    delete w;
    return buffer;
}

// ---- builtins ---------------------------------------------------------------------

void F_GifOpen(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    // Set first, so each early return below answers -1.
    RValue_InitReal(&result, -1);
    if (argc < 2) {
        Error_Raise("gif_open: must specify dimensions for gif");
        return;
    }
    const int32_t width = Arg_GetInt32(args, 0), height = Arg_GetInt32(args, 1);
    // GIF stores the dimensions in 16 bits, hence the upper limit.
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535) return;
    int background = 0;
    if (argc > 2) {
        const uint32_t colour = Arg_GetUInt32(args, 2);
        // The colour has red in its low byte, so 0xFF is pure red and gives index 7 * 32 = 224.
        background = CubeIndex(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
    }
    const int buffer = Buffer_Create(16384, BUFFER_GROW, 1);
    if (buffer < 0) return;
    int err = 0;
    GifFileType* file = EGifOpen((void*)(intptr_t)buffer, Gif_WriteBytes, &err);
    if (!file) {
        // No writer owns the buffer yet, so it has to be released here.
        Buffer_Free(buffer);
        return;
    }
    GifWriter* w = new GifWriter;
    w->file = file;
    w->buffer = buffer;
    w->width = width;
    w->height = height;
    w->background = background;
    const int slot = TakeSlot();
    g_GifTable[slot] = w;
    RValue_InitReal(&result, slot);
}

// Sample factors the quantise argument picks.
int SampleFactorFor(int quantise) {
    // The factor is how many pixels there are per sample: 1 studies every pixel and is the
    // slowest, 30 about one in thirty.
    switch (quantise) {
        case 1: return 30;
        case 2: return 10;
        case 3: return 1;
        default: return 10;
    }
}

// Copies the surface into a new frame, either through the colour cube or through a network trained
// for this frame. Nothing is encoded until the gif is saved, so memory grows with each frame.
void F_GifAddSurface(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    RValue_InitReal(&result, -1);
    const int32_t index = Arg_GetInt32(args, 0);
    const int32_t surface = Arg_GetInt32(args, 1);
    const int32_t delay = Arg_GetInt32(args, 2);
    int32_t x = 0, y = 0;
    if (argc >= 5) {
        x = Arg_GetInt32(args, 3);
        y = Arg_GetInt32(args, 4);
    }
    // Without a sixth argument the network is used at factor 30, the same as quantise 1; an
    // argument of 0 selects the cube.
    int sampleFactor = 30;
    bool quantise = true;
    if (argc >= 6) {
        const int32_t q = Arg_GetInt32(args, 5);
        quantise = q != 0;
        sampleFactor = SampleFactorFor(q);
    }
    GifWriter* gif = GifAt(index);
    if (!gif || !GR_Surface_Exists(surface)) return;
    const int format = GR_Surface_GetFormat(surface);
    if (format != 6) {
        g_pConsole->Output("gif_add_surface - can't add surface with format %s, must be %s\n",
                           GR_Surface_GetFormatName(format), "surface_rgba8unorm");
        return;
    }
    const int width = gif->width, height = gif->height;
    const int sw = GR_Surface_GetWidth(surface), sh = GR_Surface_GetHeight(surface);
    CDeviceTexture* tex = GR_Texture_GetDeviceTexture(GR_Surface_GetTexture(surface));
    uint8_t* read = nullptr;
    if (g_GraphicsReady && tex && sw > 0 && sh > 0) {
        Graphics::Flush();
        read = Graphics::ReadSurfacePixels(tex, 0, 0, sw, sh);
    }
    // When the pixels cannot be read, the answer is 0 but no frame is added.
    if (!read) {
        RValue_InitReal(&result, 0);
        return;
    }
    std::vector<uint32_t> surfacePixels((size_t)sw * sh);
    std::memcpy(surfacePixels.data(), read, surfacePixels.size() * 4);
    KN_FREE(read);

    // The part of the frame the surface covers.
    const int64_t k0 = x < 0 ? -(int64_t)x : 0, j0 = y < 0 ? -(int64_t)y : 0;
    // x and y are offsets into the surface: frame column k shows surface column x + k. For a 100
    // wide gif, a 50 wide surface and x = -10, columns 10 to 59 are covered. Without overlap the
    // end is not above the start and the loops do nothing.
    const int64_t k1 = std::min<int64_t>(width, (int64_t)sw - x), j1 = std::min<int64_t>(height, (int64_t)sh - y);
    auto SurfaceAt = [&](int64_t k, int64_t j) { return surfacePixels[(size_t)((y + j) * sw + (x + k))]; };

    const size_t n = (size_t)width * height;
    GifFrame out;
    out.delay = delay;
    // Screens may be up to 65535 x 65535: a frame that cannot be held adds nothing.
    try {
        // Whatever the surface does not cover keeps the background index in cube mode.
        out.raster.assign(n, (GifByteType)gif->background);
    } catch (const std::bad_alloc&) {
        return;
    }
    std::vector<GifByteType>& raster = out.raster;
    if (!quantise) {
        for (int64_t j = j0; j < j1; ++j)
            for (int64_t k = k0; k < k1; ++k) {
                const uint32_t p = SurfaceAt(k, j);
                raster[(size_t)(j * width + k)] = CubeIndex(p & 0xFF, (p >> 8) & 0xFF, (p >> 16) & 0xFF);
            }
        CubeColours(out.colours);
    } else {
        std::vector<uint32_t> frame;
        try {
            // In network mode uncovered pixels are black instead, and they take part in the
            // training.
            frame.assign(n, 0);
        } catch (const std::bad_alloc&) {
            return;
        }
        for (int64_t j = j0; j < j1; ++j)
            for (int64_t k = k0; k < k1; ++k) frame[(size_t)(j * width + k)] = SurfaceAt(k, j);
        // Counts the pixels of the gif, not of the surface: 20 x 25 = 500 is refused, 21 x 24 =
        // 504 is accepted.
        if (n <= 502) {
            Error_Raise("Gif too small");
            return;
        }
        NeuQuantNet net(frame.data(), (int)n, sampleFactor);
        net.Learn();
        net.Unbias();
        net.BuildIndex();
        for (int j = 0; j < 256; ++j) net.Colour(j, &out.colours[j]);
        // Neighbouring pixels often share a colour: remember the last answer.
        uint32_t last = 0;
        // Looked up for black to match last = 0, so a frame that begins with black pixels gets the
        // right index without a further search.
        int lastIndex = net.Search(0, 0, 0);
        for (size_t i = 0; i < n; ++i) {
            // Alpha is masked off so that pixels differing only in alpha count as the same colour.
            const uint32_t p = frame[i] & 0xFFFFFF;
            if (p != last) {
                last = p;
                lastIndex = net.Search((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
            }
            raster[i] = (GifByteType)lastIndex;
        }
    }
    gif->frames.push_back(std::move(out));
    RValue_InitReal(&result, 0);
}

void F_GifSave(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitReal(&result, -1);
    const int32_t index = Arg_GetInt32(args, 0);
    const char* name = Arg_GetString(args, 1);
    // Finishing uses up the handle; a second save with it answers -1.
    const int buffer = FinishGif(index);
    if (buffer < 0) return;
    if (IBuffer* b = Buffer_Get(buffer)) b->Save(name, 0, -1);
    Buffer_Free(buffer);
    RValue_InitReal(&result, 0);
}

void F_GifSaveBuffer(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitReal(&result, -1);
    // The finished buffer now belongs to the script, which has to free it; gif_save frees it
    // itself.
    const int buffer = FinishGif(Arg_GetInt32(args, 0));
    if (buffer >= 0) RValue_InitReal(&result, buffer);
}

const BuiltinImpl kFunctionGifImpls[] = {
    {"gif_add_surface", F_GifAddSurface},
    {"gif_save", F_GifSave},
    {"gif_save_buffer", F_GifSaveBuffer},
    {"gif_open", F_GifOpen},
};

}  // namespace

void Gif_ProvideBuiltins() { Builtin_Provide(kFunctionGifImpls); }
