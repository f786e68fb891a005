// The runner's embedded image table: a block of images in static data (the
// particle shapes, the debug glyph sheet and a particle PNG), registered
// first at module start-up and read by index. Textures made from it borrow
// its bytes; deleting such a texture leaves the table alone.
#pragma once
#include <cstdint>

// The table built into the runner (generated at build time).
extern const uint8_t g_EmbeddedImageTableBytes[];
extern const uint32_t g_EmbeddedImageTableSize;

// The texture layer's part (installed by start-up before the table is
// registered; null: no textures, nothing borrowed): a texture made from
// image bytes it must not free, and the test that tells it which bytes those are.
struct EmbeddedImageHooks {
    int (*createTexture)(void* bytes, uint32_t size) = nullptr;
    void (*setStaticImageTest)(bool (*isStatic)(const void* p)) = nullptr;
};
extern EmbeddedImageHooks g_EmbeddedImageHooks;

// Makes the table the registered one and totals its size fields; installs
// the texture layer's test for borrowed static images.
void EmbeddedImage_Register(const uint8_t* table);
// Image index's first byte / size field; null / 0 at or past the count.
const uint8_t* EmbeddedImage_GetData(int32_t index);
int32_t EmbeddedImage_GetSize(int32_t index);
int32_t EmbeddedImage_Count();
// A texture of image index (bytes borrowed, decoded on first use); -1 when
// the index names no image.
int EmbeddedImage_CreateTexture(int32_t index);
// table start <= p < table start + total of the size fields.
bool EmbeddedImage_Contains(const void* p);
// The registered table's total of size fields (0 before registration).
int32_t EmbeddedImage_Total();
