// The embedded image table: registration, lookup by index, textures that
// borrow the table's bytes. See EmbeddedImage.h.
#include "game/EmbeddedImage.h"

#include <cstring>


namespace {

const uint8_t* s_table = nullptr;
int32_t s_total = 0;

int32_t Field(int64_t at) {
    int32_t v;
    std::memcpy(&v, s_table + at, 4);
    return v;
}

}  // namespace

EmbeddedImageHooks g_EmbeddedImageHooks;

void EmbeddedImage_Register(const uint8_t* table) {
    s_table = table;
    s_total = 0;
    const int32_t count = table ? Field(0) : 0;
    for (int32_t i = 0; i < count; ++i) s_total += Field(4 + 8 * int64_t(i));
    if (g_EmbeddedImageHooks.setStaticImageTest) g_EmbeddedImageHooks.setStaticImageTest(EmbeddedImage_Contains);
}

int32_t EmbeddedImage_Count() { return s_table ? Field(0) : 0; }

const uint8_t* EmbeddedImage_GetData(int32_t index) {
    // A negative index would read in front of the table: refused like one past the end.
    if (!s_table || index < 0 || index >= Field(0)) return nullptr;
    return s_table + Field(8 + 8 * int64_t(index));
}

int32_t EmbeddedImage_GetSize(int32_t index) {
    if (!s_table || index < 0 || index >= Field(0)) return 0;
    return Field(4 + 8 * int64_t(index));
}

int32_t EmbeddedImage_Total() { return s_total; }

bool EmbeddedImage_Contains(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return s_table && b >= s_table && b < s_table + s_total;
}

int EmbeddedImage_CreateTexture(int32_t index) {
    // Callers pass the fixed indices; a negative one is refused here too.
    if (index < 0) return -1;
    const uint8_t* data = EmbeddedImage_GetData(index);
    const int32_t size = EmbeddedImage_GetSize(index);
    if (!data || size <= 0) return -1;
    // The device texture keeps the pointer; the static-image test keeps it
    // from freeing the bytes.
    if (!g_EmbeddedImageHooks.createTexture) return -1;
    return g_EmbeddedImageHooks.createTexture(const_cast<uint8_t*>(data), uint32_t(size));
}
