// The background table.
#include "sprite/Background_Main.h"

#include <cstring>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "game/Runner_Form.h"
#include "sprite/Background_Class.h"

namespace {
// Holds the backgrounds and their names in two vectors of equal length, where the position is the
// background's index. Background_InstallServices registers the reader for the "BGND" chunk, which
// fills both vectors through Background_Load. A record offset of zero leaves a null slot, so
// lookups and loops have to allow for gaps. Background_InitTextures works on the loaded table and
// therefore comes after the load.
std::vector<CBackground*> s_backgrounds;
std::vector<char*> s_names;

void FreeTable() {
    for (size_t i = 0; i < s_backgrounds.size(); ++i) {
        delete s_backgrounds[i];
        KN_FREE(s_names[i]);
    }
    s_backgrounds.clear();
    s_names.clear();
}
}  // namespace

bool Background_Load(const uint8_t* payload, uint32_t size, const uint8_t* image, uint64_t imageSize,
                     bool cameraMode) {
    // The old table goes before anything is checked, so a failed load leaves an empty table and
    // not the previous one.
    FreeTable();
    if (payload == nullptr || size < 4) {
        g_pConsole->Output("BGND chunk is truncated\n");
        return false;
    }
    uint32_t count;
    std::memcpy(&count, payload, 4);
    // The product is taken in 64 bits: a count of 0x40000000 times 4 would be 0 in 32 bits and
    // pass.
    if (uint64_t(count) * 4 > uint64_t(size) - 4) {
        g_pConsole->Output("BGND chunk is truncated: %u backgrounds in %u bytes\n", count, size);
        return false;
    }
    // All slots start as null so that FreeTable can run after a failure halfway through the loop.
    s_backgrounds.assign(count, nullptr);
    s_names.assign(count, nullptr);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t off;
        std::memcpy(&off, payload + 4 + size_t(i) * 4, 4);
        // The slot stays null and later backgrounds keep their index.
        if (off == 0) continue;
        uint32_t nameOff = 0;
        if (uint64_t(off) + 4 <= imageSize) std::memcpy(&nameOff, image + off, 4);
        // nameOff is still 0 when the record itself lies outside the image, so this test covers
        // that case too. The memchr proves there is a terminator inside the image, which the
        // strlen below relies on.
        if (nameOff == 0 || nameOff >= imageSize || !std::memchr(image + nameOff, 0, imageSize - nameOff)) {
            g_pConsole->Output("Background %u has no readable name (record offset %u)\n", i, off);
            FreeTable();
            return false;
        }
        CBackground* b = new CBackground();
        // b is not in the table yet, so FreeTable would miss it and it is deleted here.
        if (!b->LoadFromChunk(off, image, imageSize, cameraMode)) {
            delete b;
            FreeTable();
            return false;
        }
        s_backgrounds[i] = b;
        const char* name = reinterpret_cast<const char*>(image + nameOff);
        const size_t n = std::strlen(name);
        s_names[i] = static_cast<char*>(KN_ALLOC(n + 1));
        std::memcpy(s_names[i], name, n + 1);
    }
    return true;
}

bool Background_LoadChunk(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    return Background_Load(payload, size, image, imageSize, g_GameForm.version2);
}

void Background_InstallServices() {
    Chunk_SetReader("BGND", Background_LoadChunk);
}

CBackground* Background_Data(int index) {
    // The sign is tested first, because a negative index cast to size_t would become a huge
    // number.
    if (index < 0 || size_t(index) >= s_backgrounds.size()) return nullptr;
    return s_backgrounds[size_t(index)];
}

bool Background_Exists(int index) {
    return Background_Data(index) != nullptr;
}

const char* Background_GetName(int index) {
    if (!Background_Exists(index) || s_names[size_t(index)] == nullptr) return "<undefined>";
    return s_names[size_t(index)];
}

// The comparison is case-sensitive, and with duplicate names the lowest index wins.
int Background_Find(const char* name) {
    if (name == nullptr) return -1;
    for (size_t i = 0; i < s_backgrounds.size(); ++i)
        if (s_backgrounds[i] && s_names[i] && std::strcmp(s_names[i], name) == 0) return int(i);
    return -1;
}

// Null slots are counted too, so this is the upper limit for indexes and not the number of
// backgrounds that exist.
int Background_Count() {
    return int(s_backgrounds.size());
}

// Indexes are appended; whatever out already holds stays in it.
void Background_GetIds(std::vector<int>& out) {
    for (size_t i = 0; i < s_backgrounds.size(); ++i)
        if (s_backgrounds[i]) out.push_back(int(i));
}

void Background_InitTextures() {
    for (CBackground* b : s_backgrounds) {
        if (b == nullptr) continue;
        // The texture comes first because MakeOwnTPE stores its handle in the entry.
        b->RecreateTexture();
        b->MakeOwnTPE();
    }
}

void Background_FreeAll() {
    FreeTable();
}

void Background_Shutdown() {
    FreeTable();
}
