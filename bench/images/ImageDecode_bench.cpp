// Decode throughput (bytes of RGBA output per second) of the runner's PNG and
// own-format decoders against the libraries alone on the same images:
// libpng's simplified reader for PNG, libbzip2 for the "2zoq" container.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/Graphics_Bitmap32.h"
#include "core/ImageDecode.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Builds one synthetic picture, encodes it as PNG, as a raw "fioq" stream and as that stream
// packed with bzip2, then times how fast each is decoded. The encoded forms sit in one static
// object that the first call of Get fills, ahead of that benchmark's timing loop, so encoding is
// never measured. Every loop decodes the same bytes again, and Output counts the RGBA size of the
// picture rather than the encoded size, which keeps the rows comparable.
constexpr int kSide = 512;

// A picture with smooth areas, edges and some noise, so that every operation
// of the own format and every PNG filter gets used.
Bytes MakePixels() {
    Bytes px(size_t(kSide) * kSide * 4);
    uint32_t seed = 12345;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            uint8_t* p = &px[(size_t(y) * kSide + size_t(x)) * 4];
            // Advanced for every pixel, used or not; with the fixed start value the picture is the
            // same on every run.
            seed = seed * 1664525u + 1013904223u;
            const bool block = ((x / 64) + (y / 64)) % 3 == 0;
            // x / 2 and y / 2 peak at 255 for a side of 512; a larger side would wrap the
            // gradients.
            p[0] = uint8_t(block ? 200 : x / 2);
            p[1] = uint8_t(block ? 40 : y / 2);
            p[2] = uint8_t((x ^ y) & 0xF0);
            // Alpha is noise wherever x * y is a multiple of 97. Zero counts too, so the whole
            // first row and first column are noisy.
            p[3] = uint8_t((x * y) % 97 == 0 ? (seed >> 24) : 255);
        }
    return px;
}

// The writer takes a path, so the PNG goes through a temporary file and is read back. The result
// is empty if the file can't be written or opened.
Bytes EncodePng(const Bytes& px) {
    CBitmap32 bmp(kSide, kSide, 0);
    std::memcpy(bmp.GetPixels(), px.data(), px.size());
    const std::string path = "/tmp/kn_bench_images.png";
    if (!write_png_file(&bmp, path.c_str())) return {};
    Bytes out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    std::remove(path.c_str());
    return out;
}

// The own format's encoder (the same operations the decoder reads).
Bytes EncodeFioq(const Bytes& px, int w, int h) {
    Bytes out = {'f', 'i', 'o', 'q', uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), 0, 0, 0, 0};
    uint8_t index[64][4] = {};
    // Opaque black is the assumed previous pixel, so a picture that starts with it begins with a
    // run.
    uint8_t prev[4] = {0, 0, 0, 255};
    int run = 0;
    // Emits the pending run and leaves it at zero. Up to 32 pixels fit in one byte as run - 1;
    // longer runs store run - 33 in 13 bits, at most 8224 pixels at a time. A run of 10000 becomes
    // 8224 (0x7F 0xFF) and then 1776, where n = 1743 gives 0x66 0xCF.
    auto flush = [&] {
        while (run > 0) {
            if (run <= 32) {
                out.push_back(uint8_t(0x40 | (run - 1)));
                run = 0;
            } else {
                const int n = (run < 8224 ? run : 8224) - 33;
                out.push_back(uint8_t(0x60 | (n >> 8)));
                out.push_back(uint8_t(n & 255));
                run -= n + 33;
            }
        }
    };
    // The difference wraps modulo 256, so going from 250 to 2 counts as +8 and still fits a short
    // form.
    auto sd = [](uint8_t a, uint8_t b) { return int(int8_t(uint8_t(a - b))); };
    for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
        const uint8_t* p = &px[i * 4];
        if (std::memcmp(p, prev, 4) == 0) {
            ++run;
            continue;
        }
        // The run has to be written before this pixel's own code, or the stream would be out of
        // order.
        flush();
        // The slot is below 64, so an index hit is a byte with its top two bits clear. Different
        // colours can share a slot, hence the comparison of all four bytes.
        const int slot = (p[0] ^ p[1] ^ p[2] ^ p[3]) & 63;
        if (std::memcmp(index[slot], p, 4) == 0) {
            out.push_back(uint8_t(slot));
        } else {
            const int dr = sd(p[0], prev[0]), dg = sd(p[1], prev[1]), db = sd(p[2], prev[2]), da = sd(p[3], prev[3]);
            if (da == 0 && dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
                // Two bits per channel in two's complement: differences of 1, -1 and 0 give 0x80 |
                // 0x10 | 0x0C = 0x9C.
                out.push_back(uint8_t(0x80 | (dr & 3) << 4 | (dg & 3) << 2 | (db & 3)));
            } else if (da == 0 && dr >= -16 && dr <= 15 && dg >= -8 && dg <= 7 && db >= -8 && db <= 7) {
                out.push_back(uint8_t(0xC0 | (dr & 31)));
                out.push_back(uint8_t((dg & 15) << 4 | (db & 15)));
            } else if (dr >= -16 && dr <= 15 && dg >= -16 && dg <= 15 && db >= -16 && db <= 15 && da >= -16 &&
                       da <= 15) {
                // Four 5-bit differences make 20 bits; the top four share the first byte with the
                // 0xE0 tag.
                const uint32_t bits = uint32_t(dr & 31) << 15 | uint32_t(dg & 31) << 10 | uint32_t(db & 31) << 5 |
                                      uint32_t(da & 31);
                out.push_back(uint8_t(0xE0 | bits >> 16));
                out.push_back(uint8_t(bits >> 8));
                out.push_back(uint8_t(bits));
            } else {
                // Last resort: one flag bit per changed channel, 8 for the first down to 1 for
                // alpha, followed by the new values themselves. Alpha alone going from 255 to 100
                // gives 0xF1 0x64.
                uint8_t flags = 0xF0;
                Bytes tail;
                for (int k = 0; k < 4; ++k)
                    if (p[k] != prev[k]) flags |= uint8_t(8 >> k), tail.push_back(p[k]);
                out.push_back(flags);
                out.insert(out.end(), tail.begin(), tail.end());
            }
            // Only a pixel that missed the index is stored, replacing whatever held the slot.
            std::memcpy(index[slot], p, 4);
        }
        std::memcpy(prev, p, 4);
    }
    // A run that reaches the last pixel is still pending here.
    flush();
    return out;
}

Bytes Wrap2zoq(const Bytes& fioq, int w, int h) {
    // Room for the 12-byte header plus bzip2's documented worst case, the input size plus 1% plus
    // 600 bytes.
    Bytes out(12 + fioq.size() + fioq.size() / 100 + 600);
    unsigned int len = unsigned(out.size() - 12);
    BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(&out[12]), &len,
                             const_cast<char*>(reinterpret_cast<const char*>(fioq.data())), unsigned(fioq.size()), 9,
                             0, 0);
    // The call has replaced the capacity in len with the compressed size.
    out.resize(12 + len);
    // The header records the unpacked size of the inner stream, low byte first; that stream keeps
    // its own header inside the compressed data.
    const uint32_t size = uint32_t(fioq.size());
    const uint8_t head[12] = {'2', 'z', 'o', 'q', uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8),
                              uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
    std::memcpy(out.data(), head, 12);
    return out;
}

// Members are initialised in the order they are declared, and each encoder reads an earlier
// member, so pixels must stay first and fioq ahead of zoq.
struct Images {
    Bytes pixels = MakePixels();
    Bytes png = EncodePng(pixels);
    Bytes fioq = EncodeFioq(pixels, kSide, kSide);
    Bytes zoq = Wrap2zoq(fioq, kSide, kSide);
};
const Images& Get() {
    static Images images;
    return images;
}

void Output(benchmark::State& state) {
    // The cast comes first so that the product is computed in 64 bits; one iteration counts
    // 1,048,576 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * kSide * kSide * 4);
}

void BM_Png_Runner(benchmark::State& state) {
    const Bytes& png = Get().png;
    for (auto _ : state) {
        int w, h;
        uint8_t* px = PNG_DecodeOwned(png.data(), uint32_t(png.size()), &w, &h, false);
        if (!px) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(px);
        // Each decode returns pixels that are released here, so this release is timed as well,
        // while the library rows reuse one buffer.
        Image_FreePixels(px);
    }
    Output(state);
}

void BM_Png_LibraryAlone(benchmark::State& state) {
    const Bytes& png = Get().png;
    Bytes out(size_t(kSide) * kSide * 4);
    for (auto _ : state) {
        png_image image;
        // libpng wants the structure zeroed and the version set before reading begins.
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) state.SkipWithError("begin failed");
        // Set between the two calls, because the first one fills in the file's own format. The
        // zero stride below means tightly packed rows.
        image.format = PNG_FORMAT_RGBA;
        if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(out.data());
    }
    Output(state);
}

void BM_Fioq_Runner(benchmark::State& state) {
    const Bytes& f = Get().fioq;
    for (auto _ : state) {
        int w, h;
        // The same entry point reads both containers, so the gap between this row and the 2zoq one
        // shows the cost of the bzip2 layer.
        uint8_t* px = ReadQOIF(f.data(), uint32_t(f.size()), &w, &h);
        if (!px) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(px);
        Image_FreePixels(px);
    }
    Output(state);
}

void BM_2zoq_Runner(benchmark::State& state) {
    const Bytes& z = Get().zoq;
    for (auto _ : state) {
        int w, h;
        uint8_t* px = ReadQOIF(z.data(), uint32_t(z.size()), &w, &h);
        if (!px) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(px);
        Image_FreePixels(px);
    }
    Output(state);
}

void BM_2zoq_Bzip2Alone(benchmark::State& state) {
    const Bytes& z = Get().zoq;
    Bytes out(Get().fioq.size());
    for (auto _ : state) {
        // Reset on each pass, since the call overwrites the capacity with the unpacked size.
        unsigned int len = unsigned(out.size());
        // Skips the 12-byte header. The argument 1 picks bzip2's low-memory decompression, which
        // is slower than its default.
        if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &len,
                                       const_cast<char*>(reinterpret_cast<const char*>(&z[12])),
                                       unsigned(z.size() - 12), 1, 0) != BZ_OK)
            state.SkipWithError("bzip2 failed");
        benchmark::DoNotOptimize(out.data());
    }
    Output(state);
}

}  // namespace

BENCHMARK(BM_Png_Runner);
BENCHMARK(BM_Png_LibraryAlone);
BENCHMARK(BM_Fioq_Runner);
BENCHMARK(BM_2zoq_Runner);
BENCHMARK(BM_2zoq_Bzip2Alone);
