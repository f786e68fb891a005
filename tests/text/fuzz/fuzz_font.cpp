// libFuzzer target over font files given to font_add: arbitrary bytes go
// through face opening, glyph records (metrics and kerning) and rendering
// into the glyph cache, plain and as distance fields, then everything is
// released.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Texture.h"
#include "sprite/Font_Class.h"
#include "sprite/Font_Main.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        MemoryManager::Init();
        g_pConsole = &g_DummyConsole;
        g_pStartupConsole = &g_DummyConsole;
        GR_InstallDeviceHooks();
        Font_FreeTypeStart();
        return true;
    }();
    (void)init;
    if (size == 0 || size > (1u << 20)) return 0;
    uint8_t* bytes = static_cast<uint8_t*>(KN_ALLOC(size));
    std::memcpy(bytes, data, size);
    CFontKN* f = new CFontKN();
    f->CreateFromBytes("fuzz.ttf", bytes, int(size), 12, 0, 255);
    if (f->m_valid) {
        static const uint32_t kCodes[] = {'A', 'g', 'W', ' ', 0x25AF, 0xFFFD, 0x4E00};
        for (int pass = 0; pass < 2; ++pass) {
            for (uint32_t c : kCodes) f->GetGlyph(c, 1);
            // Every glyph once: more than the cache holds, so cells are reused.
            // A face whose em the input shrank has glyphs of hundreds of pixels
            // at this size, each as costly to render as in a game that asks for
            // such a size; a budget of glyph area keeps one input to a second.
            int64_t area = 0;
            for (int i = 0; i < f->m_glyphCount && i < 300 && area < (int64_t(1) << 18); ++i) {
                const FontGlyph* g = f->m_glyphs[i];
                area += std::max(1, int(g->w)) * int64_t(std::max(1, int(g->h)));
                f->GetGlyph(g->ch, 1);
            }
            f->EnableSDF(true);
        }
    }
    delete f;
    GR_Texture_FreeAll();
    return 0;
}
