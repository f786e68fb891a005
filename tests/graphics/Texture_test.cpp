/*
 * Checks the texture table and the loading of texture pages: how slots are handed out, freed and
 * reused, how entries are built from raw pixels, encoded images or page records, and how a page
 * gets its device texture only when it is needed. The fixture resets the table, the pages and the
 * hooks around each test, so ids can be compared with exact numbers. The chunk tests build a small
 * game image in memory and load TPAG before TXTR, because the second step turns the page numbers
 * stored by the first into texture ids. Loader and fallback lambdas capture nothing and share
 * state with the tests through static variables.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/MemoryManager.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Texture.h"
#include "linux/Graphics_FunctionsM.h"
#include "linux/Support_FileM.h"
#include "GraphicsTestUtil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The byte count is exactly w * h * 4, 24 for a 2 by 3 texture, and that match is what makes
// GR_Texture_CreateFromData take the bytes as plain pixels instead of an encoded image.
int RawTexture(int w, int h) {
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4, 0x7F);
    return GR_Texture_CreateFromData(w, h, px.data(), uint32_t(px.size()), 6);
}

// The table starts empty and ends empty for every test.
class TextureTable : public ::testing::Test {
protected:
    // GR_Texture_FreeAll is needed here because GR_Texture_Free keeps the entry of a page.
    // Automatic loading is switched back on since the tests expect a plain readiness check to call
    // the loader.
    void SetUp() override {
        GR_InstallDeviceHooks();
        GR_Texture_FreeAll();
        TexturePages_Clear();
        GR_Texture_SetAutomaticLoading(true);
        GR_Texture_SetPageLoader(nullptr);
        GR_Texture_SetFallbackProvider(nullptr);
    }
    // The same reset serves as cleanup, so a loader or fallback set by one test does not outlive
    // it.
    void TearDown() override { SetUp(); }
};

// Counts loader calls. It lives outside the tests because the loader lambdas have no captures; the
// test sets it to zero before installing a loader.
int s_loads = 0;
CDeviceTexture* s_fallbackTexture = nullptr;

}  // namespace

TEST_F(TextureTable, FreedSlotsAreReusedLowestFirst) {
    const int a = RawTexture(2, 2), b = RawTexture(3, 1), c = RawTexture(1, 1);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 2);
    TextureTableEntry* e = GR_Texture_Find(b);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->width, 3);
    EXPECT_EQ(e->texWidth, 3);
    EXPECT_FLOAT_EQ(e->invTexWidth, 1.0f / 3);
    EXPECT_EQ(e->texture->textureId, b);
    GR_Texture_Free(b);
    EXPECT_EQ(GR_Texture_Find(b), nullptr);
    GR_Texture_Free(b);  // twice: nothing
    GR_Texture_Free(99);
    // Slot 1 is free and comes before slot 3, so the new texture gets b's old id. The checks below
    // make sure the entry starts with its own defaults and keeps nothing from the texture that was
    // there.
    const int d = GR_Texture_Create(4, 4, false, 0, 6);
    EXPECT_EQ(d, b);
    e = GR_Texture_Find(d);
    EXPECT_EQ(e->pageIndex, -1);
    EXPECT_EQ(e->group, -1);
    EXPECT_EQ(e->inUse, 1);
    EXPECT_EQ(e->borrowed, 0);
    EXPECT_EQ(e->internal, 0);
    // Ids 0, 1 and 2 are in use again: the table did not grow for the fourth texture.
    EXPECT_EQ(GR_Texture_Count(), 3);
}

TEST_F(TextureTable, CreateFromDataRawOrEncoded) {
    const int raw = RawTexture(2, 3);
    EXPECT_NE(GR_Texture_Find(raw)->texture, nullptr);
    // Any other byte count: the bytes are an encoded image, owned by the texture.
    Bytes png = ReadFixture("png_grey.png");
    // The texture takes over this block, so it has to be a separate allocation and is not freed
    // here. Passing png.data() would give away memory the vector still frees.
    void* copy = KN_ALLOC(png.size());
    std::memcpy(copy, png.data(), png.size());
    // Raw 5 by 5 pixels would be 100 bytes. The fixture must have some other size, or its bytes
    // would be taken as pixels.
    const int enc = GR_Texture_CreateFromData(5, 5, copy, uint32_t(png.size()), 6);
    TextureTableEntry* e = GR_Texture_Find(enc);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->width, 5);  // as given
    EXPECT_EQ(e->texWidth, 16);  // from the image header
    EXPECT_EQ(e->texHeight, 12);
    EXPECT_EQ(GR_Texture_CreateFromBitmap(nullptr), -1);
    CBitmap32 bmp(7, 2, 0x00FF00u);
    const int fromBitmap = GR_Texture_CreateFromBitmap(&bmp);
    EXPECT_EQ(GR_Texture_Find(fromBitmap)->width, 7);
}

TEST_F(TextureTable, UploadAlpha8MakesWhiteCoverage) {
    const uint8_t coverage[2] = {0, 255};
    BitmapPixelArray rec = {2, const_cast<uint8_t*>(coverage)};
    const int id = GR_Texture_UploadAlpha8(2, 1, &rec);
    ASSERT_GE(id, 0);
    CDeviceTexture* t = GR_Texture_Find(id)->texture;
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->pixels, nullptr);
    // Coverage goes into alpha and the colour stays white: 0 becomes 255, 255, 255, 0 and 255
    // becomes four bytes of 255.
    const uint8_t want[8] = {255, 255, 255, 0, 255, 255, 255, 255};
    EXPECT_EQ(0, std::memcmp(t->pixels, want, 8));
}

TEST_F(TextureTable, MissingPagesLoadFallbackAndExplicitMode) {
    // A page made without data has an entry and an id but no device texture, and its size is 1
    // until something is loaded. The page number is set by hand because no TXTR chunk is read
    // here.
    const int page = GR_Texture_CreatePage(nullptr, 0, false);
    TextureTableEntry* e = GR_Texture_Find(page);
    e->pageIndex = 0;
    EXPECT_EQ(e->texture, nullptr);
    EXPECT_EQ(e->width, 1);
    // Without a loader or fallback a missing page gives nothing.
    EXPECT_FALSE(GR_Texture_IsReady(page, false, false, false, true));
    EXPECT_EQ(GR_Texture_Get(page, false, false, false, true), nullptr);
    // With the second argument set the answer is true even though the entry still has no texture.
    EXPECT_TRUE(GR_Texture_IsReady(page, true, false, false, true));

    // With a fallback the entry borrows its device texture.
    static int s_fallbackId;
    s_fallbackId = RawTexture(1, 1);
    s_fallbackTexture = GR_Texture_Find(s_fallbackId)->texture;
    GR_Texture_SetFallbackProvider([] { return s_fallbackTexture; });
    TextureTableEntry* got = GR_Texture_Get(page, false, false, false, true);
    ASSERT_EQ(got, e);
    EXPECT_EQ(got->texture, s_fallbackTexture);
    // The borrowed mark separates a texture that belongs to another entry from the page's own.
    // GR_Texture_GetDeviceTexture returns null for the page while it is set.
    EXPECT_EQ(got->borrowed, 1);
    EXPECT_EQ(GR_Texture_GetDeviceTexture(page), nullptr);

    // Explicit mode: drawing requests nothing, a forced request loads.
    s_loads = 0;
    // A loader stores the texture in the entry itself and reports success. It must also clear
    // borrowed, which is still 1 from the fallback above; otherwise the entry would go on counting
    // as one without a texture of its own.
    GR_Texture_SetPageLoader([](int id) {
        ++s_loads;
        TextureTableEntry* p = GR_Texture_Find(id);
        std::vector<uint8_t> px(4, 0xFF);
        p->texture = Graphics::CreateTextureFromPixels(px.data(), 4, 1, 1, nullptr, 6);
        p->borrowed = 0;
        return true;
    });
    GR_Texture_SetAutomaticLoading(false);
    // The entry holds the borrowed fallback at this point, and that does not count as ready.
    EXPECT_FALSE(GR_Texture_IsReady(page, false, false, false, true));
    EXPECT_EQ(s_loads, 0);
    // The third argument is the forced request: it calls the loader although automatic loading is
    // off. The plain check after it finds the texture in place and loads nothing, which is why the
    // count is only 2 after the later reload.
    EXPECT_TRUE(GR_Texture_IsReady(page, false, true, false, true));
    EXPECT_EQ(s_loads, 1);
    EXPECT_TRUE(GR_Texture_IsReady(page, false, false, false, true));
    EXPECT_NE(GR_Texture_GetDeviceTexture(page), nullptr);

    // Freeing a page releases its device texture but keeps its id.
    GR_Texture_Free(page);
    // An ordinary texture is gone from GR_Texture_Find after a free, but a page stays so that it
    // can be loaded again under the same id.
    EXPECT_EQ(GR_Texture_Find(page), e);
    EXPECT_EQ(e->texture, nullptr);
    GR_Texture_SetAutomaticLoading(true);
    EXPECT_TRUE(GR_Texture_IsReady(page, false, false, false, true));
    EXPECT_EQ(s_loads, 2);

    // A loader that fails marks the page and is not asked again on every draw.
    GR_Texture_Free(page);
    GR_Texture_SetPageLoader([](int) {
        ++s_loads;
        return false;
    });
    EXPECT_FALSE(GR_Texture_IsReady(page, false, false, false, true));
    EXPECT_FALSE(GR_Texture_IsReady(page, false, false, false, true));
    // Two checks add one call, from 2 to 3: the loadError of -1 left by the first failure holds
    // back the second.
    EXPECT_EQ(s_loads, 3);
    EXPECT_EQ(e->loadError, -1);
}

TEST_F(TextureTable, ReferencesAreNeverMisread) {
    const int a = RawTexture(4, 2);
    TextureTableEntry* e = GR_Texture_Find(a);
    e->width = 2;  // the image covers half the texture
    // Width 2 over texWidth 4 gives 0.5. An id that names no live texture gives 1.0 instead.
    EXPECT_FLOAT_EQ(GR_Texture_GetUVWidth(a), 0.5f);
    EXPECT_FLOAT_EQ(GR_Texture_GetUVWidth(-1), 1.0f);
    GR_Texture_Free(a);
    EXPECT_EQ(GR_Texture_ResolveReference(a, nullptr), -1);  // below capacity, not in use
    EXPECT_FLOAT_EQ(GR_Texture_GetUVWidth(a), 1.0f);

    const int b = RawTexture(2, 2);
    // The last of the eleven fields holds the texture id; ResolveReference reads it once the entry
    // is registered.
    TPageEntry entry = {0, 0, 2, 2, 0, 0, 2, 2, 2, 2, int16_t(b)};
    // An address that was never registered names no texture.
    const TPageEntry* out = nullptr;
    EXPECT_EQ(GR_Texture_ResolveReference(reinterpret_cast<intptr_t>(&entry), &out), -1);
    GR_TPE_Register(&entry);
    EXPECT_EQ(GR_Texture_ResolveReference(reinterpret_cast<intptr_t>(&entry), &out), b);
    EXPECT_EQ(out, &entry);
    // A reference is either a plain id or the address of a registered entry. For a plain id the
    // out pointer is set to null, so the entry from the call before does not linger in it.
    EXPECT_EQ(GR_Texture_ResolveReference(b, &out), b);
    EXPECT_EQ(out, nullptr);
    // The entry is a local variable, so its address has to leave the registry before the test
    // returns.
    GR_TPE_Unregister(&entry);
}

namespace {

// A game-data image: a header, a TPAG payload, a TXTR payload, page records
// and the bytes of one PNG page.
struct GameImage {
    Bytes data;
    uint32_t tpag = 0, tpagSize = 0, txtr = 0, txtrSize = 0;
    // Offsets count from the start of the image. Nothing is checked against the size, so the
    // buffer must already reach past the bytes written.
    void Put32(uint32_t at, uint32_t v) { std::memcpy(&data[at], &v, 4); }
    void Put16(uint32_t at, int16_t v) { std::memcpy(&data[at], &v, 2); }
};

// Each payload is a count followed by offsets from the start of the image, so two items take 4 + 2
// * 4 = 12 bytes. The caller picks the page number of the second entry to make it valid or out of
// range.
GameImage MakeGameImage(const Bytes& png, int16_t secondEntryPage) {
    GameImage g;
    g.data.assign(512, 0);
    // Two page entries at 100 and 130 (22 bytes each).
    g.tpag = 16;
    g.tpagSize = 12;
    g.Put32(16, 2);
    g.Put32(20, 100);
    g.Put32(24, 130);
    g.Put16(100 + 4, 5);   // width
    g.Put16(100 + 20, 1);  // page: TXTR index 1
    g.Put16(130 + 20, secondEntryPage);
    // TXTR: two records at 200 and 240; page 0 external, page 1 the PNG.
    g.txtr = 40;
    g.txtrSize = 12;
    g.Put32(40, 2);
    g.Put32(44, 200);
    g.Put32(48, 240);
    g.Put32(200 + 0, 1);   // scalable
    g.Put16(200 + 12, 256);
    g.Put16(200 + 16, 128);
    g.Put32(200 + 20, 3);  // index in group
    g.Put32(240 + 4, 2);   // mip count
    g.Put32(240 + 8, uint32_t(png.size()));
    g.Put32(240 + 24, 300);
    // Cuts the zero filler back from 512 bytes so that the PNG starts exactly at 300, the offset
    // written into the second record.
    g.data.resize(300);
    g.data.insert(g.data.end(), png.begin(), png.end());
    return g;
}

}  // namespace

TEST_F(TextureTable, PageChunksCreatePagesAndRemapEntries) {
    Bytes png = ReadFixture("png_grey.png");
    GameImage g = MakeGameImage(png, 0);
    ASSERT_TRUE(TPAG_LoadChunk(&g.data[g.tpag], g.tpagSize, g.data.data(), g.data.size()));
    ASSERT_TRUE(Texture_LoadChunk(&g.data[g.txtr], g.txtrSize, g.data.data(), g.data.size()));
    const int p0 = Texture_PageId(0), p1 = Texture_PageId(1);
    ASSERT_GE(p0, 0);
    ASSERT_GE(p1, 0);
    TextureTableEntry* e0 = GR_Texture_Find(p0);
    TextureTableEntry* e1 = GR_Texture_Find(p1);
    EXPECT_EQ(e0->texture, nullptr);  // stored outside the file
    EXPECT_EQ(e0->width, 256);
    EXPECT_EQ(e0->texHeight, 128);
    EXPECT_EQ(e0->indexInGroup, 3);
    EXPECT_EQ(e0->pageIndex, 0);
    ASSERT_NE(e1->texture, nullptr);
    EXPECT_EQ(e1->width, 16);
    EXPECT_EQ(e1->pageIndex, 1);
    EXPECT_EQ(e1->mipmapWord, 2);
    EXPECT_TRUE(e1->texture->flags & KN_TEX_WANTMIPS);
    // Page bytes inside the game data are not the texture's to free.
    EXPECT_TRUE(GR_Texture_IsGameData(e1->texture->source));
    ASSERT_EQ(TPAG_Count(), 2);
    // Entry 0 named TXTR page 1 and entry 1 named page 0; after loading, the fields hold the
    // texture ids of those pages.
    EXPECT_EQ(TPAG_Get(0)->texture, p1);
    EXPECT_EQ(TPAG_Get(1)->texture, p0);
    EXPECT_EQ(TPAG_Get(0)->width, 5);
    // A game-data entry is a texture reference.
    const TPageEntry* out = nullptr;
    EXPECT_EQ(GR_Texture_ResolveReference(reinterpret_cast<intptr_t>(TPAG_Get(0)), &out), p1);
}

TEST_F(TextureTable, BadPageChunksFailWithoutChangingTheTable) {
    Bytes png = ReadFixture("png_grey.png");
    ScopedConsoleCapture console;
    {
        GameImage g = MakeGameImage(png, 7);  // page number out of range
        ASSERT_TRUE(TPAG_LoadChunk(&g.data[g.tpag], g.tpagSize, g.data.data(), g.data.size()));
        ASSERT_TRUE(Texture_LoadChunk(&g.data[g.txtr], g.txtrSize, g.data.data(), g.data.size()));
        // Page 7 does not exist among the two pages. The load still succeeds, prints this text and
        // leaves the number in the entry as it was.
        EXPECT_EQ(console.Text(), "what!!!!\n");
        EXPECT_EQ(TPAG_Get(1)->texture, 7);
    }
    GR_Texture_FreeAll();
    TexturePages_Clear();
    // Each case overwrites one 32-bit field of a good image. Offset 16 is the TPAG count, 24 its
    // second entry offset, 40 the TXTR count, 48 its second record offset and 248 the PNG's byte
    // count.
    struct Damage {
        const char* what;
        uint32_t at;
        uint32_t value;
        bool tpag;  // which chunk fails
    } cases[] = {
        {"TPAG count past the payload", 16, 1000, true},
        {"TPAG entry past the image", 24, 0xFFFFFF00u, true},
        {"TPAG entry on an odd offset", 24, 131, true},
        {"TXTR count past the payload", 40, 5000, false},
        {"TXTR record past the image", 48, 0x7FFFFFF0u, false},
        {"TXTR page data past the image", 240 + 8, 100000, false},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.what);
        GameImage g = MakeGameImage(png, 0);
        g.Put32(d.at, d.value);
        console.ClearText();
        const bool tpagOk = TPAG_LoadChunk(&g.data[g.tpag], g.tpagSize, g.data.data(), g.data.size());
        EXPECT_EQ(tpagOk, !d.tpag);
        if (d.tpag) {
            EXPECT_EQ(TPAG_Count(), 0);
        } else {
            EXPECT_FALSE(Texture_LoadChunk(&g.data[g.txtr], g.txtrSize, g.data.data(), g.data.size()));
            // The first record is intact in the cases that damage the second, yet no entry may
            // remain from it.
            EXPECT_EQ(GR_Texture_Count(), 0);
            EXPECT_EQ(TPAG_Get(0)->texture, 1);  // untouched
        }
        EXPECT_NE(console.Text(), "");
    }
    EXPECT_FALSE(TPAG_LoadChunk(nullptr, 0, nullptr, 0));
    uint8_t tiny[2] = {0, 0};
    // Two bytes are too short even for the 4-byte count.
    EXPECT_FALSE(Texture_LoadChunk(tiny, 2, tiny, 2));
}

// Pages stored outside the game file come from "texture_%d.zqtex" in the save
// area (or the bundle) when first needed.
TEST_F(TextureTable, ExternalPagesLoadFromTheirFiles) {
    const std::string home = TempPath("home");
    ASSERT_EQ(std::system(("mkdir -p '" + home + "'").c_str()), 0);
    const char* oldHome = std::getenv("HOME");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    // Afterwards oldHome only tells whether HOME was set at all.
    const std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", home.c_str(), 1);
    // The save paths have to be worked out again from the new HOME before the files are written.
    LoadSave_ResetPaths();
    LoadSave_SetGameName("kn_graphics_pages");
    Bytes png = ReadFixture("png_grey.png");
    ASSERT_TRUE(LoadSave_WriteSaveFile("texture_5.zqtex", png.data(), png.size()));
    const char junk[] = "not an image at all";
    ASSERT_TRUE(LoadSave_WriteSaveFile("texture_7.zqtex", junk, sizeof junk));

    GR_Texture_SetPageLoader(GR_Texture_LoadPageFromFile);
    // The file name is built from pageIndex, not from the texture id, so the pages get their
    // numbers here before anything asks for them.
    auto makePage = [](int pageIndex, int group) {
        const int id = GR_Texture_CreatePage(nullptr, 0, false);
        GR_Texture_Find(id)->pageIndex = pageIndex;
        GR_Texture_Find(id)->group = group;
        return id;
    };
    const int present = makePage(5, -1), missing = makePage(6, -1), notImage = makePage(7, -1),
              grouped = makePage(5, 2);
    ScopedConsoleCapture console;
    EXPECT_TRUE(GR_Texture_IsReady(present, false, false, false, true));
    TextureTableEntry* e = GR_Texture_Find(present);
    ASSERT_NE(e->texture, nullptr);
    EXPECT_EQ(e->texture->textureId, present);
    EXPECT_EQ(e->width, 16);
    EXPECT_EQ(e->texHeight, 12);
    EXPECT_FALSE(GR_Texture_IsReady(missing, false, false, false, true));
    EXPECT_EQ(GR_Texture_Find(missing)->loadError, -1);
    EXPECT_FALSE(GR_Texture_IsReady(notImage, false, false, false, true));
    // The text is compared as a whole, so it also shows that the missing file for page 6 printed
    // nothing.
    EXPECT_EQ(console.Text(), "Texture page 7: texture_7.zqtex is not an image\n");
    // Page 5 has a file and loads when its group is -1; in group 2 the same page number is not
    // served from it.
    EXPECT_FALSE(GR_Texture_IsReady(grouped, false, false, false, true));

    if (oldHome) setenv("HOME", savedHome.c_str(), 1);
    else unsetenv("HOME");
    LoadSave_ResetPaths();
}
