// libFuzzer target for vector data blocks (game-file records and ".zqs"
// files): the reader, the sprite set-up with its run-length masks, and a
// draw of every frame (fringes on for odd-sized inputs) into a scratch
// vertex buffer, so that every index the data holds is used.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/Console.h"
#include "graphics/Graphics_Device.h"
#include "linux/Graphics_FunctionsM.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Vector.h"

namespace {
alignas(16) uint8_t s_verts[16384 * 36];
void* ScratchVerts(int, CDeviceTexture*, int, int count) {
    return count >= 0 && count <= 16384 ? s_verts : nullptr;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1u << 20) return 0;
    // A damaged block is reported on the console: with millions of inputs
    // those lines would slow the run down to the terminal's pace.
    g_pConsole = &g_DummyConsole;
    // The reader must never look past the block: give it a copy of exactly
    // the input's size.
    std::vector<uint8_t> block(data, data + size);
    CSprite sprite;
    if (!sprite.LoadVectorData(block.data(), block.size(), 1, 2, {})) return 0;
    const AllocVertsFn saved = GR_AllocVerts;
    GR_AllocVerts = ScratchVerts;
    g_VectorAAEnabled = (size & 1) != 0;
    g_VectorAALevel = 0.5f;
    for (int f = 0; f < sprite.m_frameCount && f < 8; ++f) sprite.DrawVector(f, 0xFFFFFF, 1, 2, 10, 20, 2, 1, 30, 1);
    for (int i = 0; i < 4; ++i) sprite.GetFrameMask(i);
    GR_AllocVerts = saved;
    g_VectorAAEnabled = false;
    return 0;
}
