// libFuzzer target for one image decoder, chosen at build time by
// KN_FUZZ_DECODER: 1 PNG, 2 JPEG, 3 GIF, 4 own format ("fioq"/"2zoq").
// Built under libFuzzer by scripts/fuzz.sh, and by the test build in short mode.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/Console.h"
#include "core/ImageDecode.h"

namespace {
struct Init {
    Init() {
        // Keep allocations small enough for the fuzzer's memory limit, and the
        // library messages off the terminal.
        Image_SetLimits(2048, 2048 * 2048);
        g_pConsole = &g_DummyConsole;
    }
};

void Check(uint8_t* px, int w, int h) {
    if (!px) return;
    // Touch every pixel so that ASan sees a short buffer.
    uint32_t sum = 0;
    for (size_t i = 0; i < size_t(w) * size_t(h) * 4; ++i) sum += px[i];
    volatile uint32_t sink = sum;
    (void)sink;
    Image_FreePixels(px);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Set up on the first input rather than at start-up: the short-mode
    // binary holds every target, and only the one it runs may set up.
    static Init init;
    (void)init;
    if (size > 1u << 20) return 0;
    int w = -1, h = -1;
    const uint32_t n = uint32_t(size);
#if KN_FUZZ_DECODER == 1
    PNG_ReadSize(data, n, &w, &h);
    Check(PNG_DecodeOwned(data, n, &w, &h, false), w, h);
#elif KN_FUZZ_DECODER == 2
    JPEG_ReadSize(data, n, &w, &h);
    Check(ReadJPEG(data, n, &w, &h), w, h);
#elif KN_FUZZ_DECODER == 3
    GIF_ReadSize(data, n, &w, &h);
    Check(ReadGIF(data, n, &w, &h, false, true), w, h);
#elif KN_FUZZ_DECODER == 4
    QOIF_ReadSize(data, n, &w, &h);
    Check(ReadQOIF(data, n, &w, &h), w, h);
#else
#error "set KN_FUZZ_DECODER"
#endif
    return 0;
}
