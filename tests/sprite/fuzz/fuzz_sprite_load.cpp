// libFuzzer target for image files named by scripts: the first two bytes
// choose the frame count (a signed byte times the second byte's low bits, so
// counts below 1 and above the image width both occur) and the load options;
// the rest goes through the sprite loader's dispatch, strip cutting, textures,
// boxes and masks, then through the collision-mask rebuild and the trimming
// of a decoded strip that asynchronous loads use.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/Console.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Texture.h"
#include "core/ImageDecode.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Load.h"

namespace {
struct Init {
    Init() {
        Image_SetLimits(1024, 1024 * 1024);
        g_pConsole = &g_DummyConsole;
        GR_InstallDeviceHooks();
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Set up on the first input rather than at start-up: the short-mode
    // binary holds every target, and only the one it runs may set up.
    static Init init;
    (void)init;
    if (size < 2 || size > 1u << 20) return 0;
    SpriteLoadOptions o;
    o.frames = int(int8_t(data[0])) * (1 + (data[1] & 7));
    o.removeBackground = (data[1] & 0x10) != 0;
    o.smooth = (data[1] & 0x20) != 0;
    o.keepAlpha = (data[1] & 0x40) != 0;
    o.precise = (data[1] & 0x80) != 0;
    o.originX = int8_t(data[1]);
    const uint8_t* image = data + 2;
    const uint32_t n = uint32_t(size - 2);
    {
        CSprite s;
        if (s.LoadFromImage(image, n, o)) {
            const float box[4] = {-3, 1e9f, 2, 5};
            for (int mode = 0; mode < 3; ++mode) s.SetCollisionMask((mode & 1) != 0, mode, box, mode, 0);
            for (int f = 0; f < s.m_frameCount; ++f) {
                const uint8_t* mask = s.GetFrameMask(f);
                for (int y = -1; y <= s.m_height; y += s.m_height > 2 ? s.m_height / 2 : 1)
                    for (int x = -1; x <= s.m_width; ++x) (void)s.TestMaskBit(mask, x, y);
            }
        }
    }
    // The asynchronous path: decode and trim, then a sprite takes the strip.
    SpriteDecodedStrip strip;
    if (Sprite_DecodeStrip(image, n, o.frames, &strip) == kSpriteDecodeOK) {
        CSprite s;
        if (s.TakeLoadedStrip(strip.pixels, strip.width, strip.height, nullptr, 0, strip.frames, strip.entries,
                              strip.bounds, 0, 0)) {
            strip.entries = nullptr;
            CBitmap32* back = s.GenerateBitmapDataForFrame(s.m_frameCount - 1);
            delete back;
        }
        Sprite_FreeDecodedStrip(&strip);
    }
    GR_Texture_FreeAll();
    return 0;
}
