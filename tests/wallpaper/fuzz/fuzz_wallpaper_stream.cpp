// The wallpaper link's receive path: the input is cut into reads (chunk
// sizes from its first bytes) and fed through the framing to the message
// parser, as the host's bytes would arrive.
#include <cstddef>
#include <cstdint>

#include "core/Console.h"
#include "linux/Wallpaper_Network.h"

namespace {
struct QuietConsole final : tagIConsole {
    bool IsReady() override { return true; }
    void Output(const char*, ...) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QuietConsole quiet;
    g_pConsole = &quiet;
    if (size < 2) return 0;
    const size_t chunk = 1 + (size_t(data[0]) | size_t(data[1]) << 8) % 512;
    data += 2;
    size -= 2;
    WallpaperFraming framing;
    size_t messages = 0;
    for (size_t at = 0; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        const bool ok = framing.Feed(data + at, n, [&](const char* text, size_t length) {
            ++messages;
            (void)Wallpaper_ParseMessage(text, length);
        });
        if (!ok) break;
    }
    (void)messages;
    return 0;
}
