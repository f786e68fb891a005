// Texture groups and streaming without a GL context: groups and pages made
// from hand-built "TGIN"/"TXTR" chunks, page files in a scratch folder, the
// request machines driven by TextureLoadManager::Update.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/MemoryManager.h"
#include "core/Mutex.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/SpriteLoadRequest.h"
#include "graphics/TextureLoadManager.h"
#include "linux/Graphics_FunctionsM.h"
#include "GraphicsTestUtil.h"
#include "TextureChunks.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kntex::Game;
using kntex::GroupSpec;
using kntex::MakeGame;
using kntex::Image;

void WriteBytes(const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

class Streaming : public ::testing::Test {
protected:
    void SetUp() override {
        GR_InstallDeviceHooks();
        GR_Texture_FreeAll();
        TexturePages_Clear();
        TextureGroup_Clear();
        TextureLoadManager_Create();
        folder = TempPath("stream-pages");
        ASSERT_EQ(std::system(("rm -rf '" + folder + "' && mkdir -p '" + folder + "/pages'").c_str()), 0);
        TextureLoad_SetPageFolder(folder.c_str());
    }
    void TearDown() override {
        TextureLoadManager_Destroy();
        GR_Texture_FreeAll();
        TexturePages_Clear();
        TextureGroup_Clear();
        TextureLoad_SetPageFolder(nullptr);
        g_TextureDebugMessages = 0;
    }
    bool Load(Game& g) {
        return Texture_LoadChunk(g.img.b.data() + g.txtr, g.txtrSize, g.img.b.data(), g.img.b.size()) &&
               TextureGroup_LoadChunk(g.img.b.data() + g.tgin, g.tginSize, g.img.b.data(), g.img.b.size());
    }
    // Updates until the group's status is `want` (at most 50 frames).
    int UpdateUntil(int group, int want) {
        for (int frame = 0; frame < 50; ++frame) {
            if (GR_TextureGroup_GetStatus(group) == want) return frame;
            g_pTextureLoadManager->Update();
        }
        return -1;
    }
    std::string folder;
};

}  // namespace

TEST_F(Streaming, PageFileNamesFollowTheirGroup) {
    Game g = MakeGame({3, 0, 7}, {{"level1", "pages", ".png", 1, {0}}, {"level2", "", ".png", 1, {1}}});
    ASSERT_TRUE(Load(g));
    char name[260];
    TextureLoad_PageFileName(Texture_PageId(0), name, sizeof name);
    EXPECT_STREQ(name, "pages/level1_3.png");
    TextureLoad_PageFileName(Texture_PageId(1), name, sizeof name);
    EXPECT_STREQ(name, "level2_0.png");
    // A page of no group: its page index.
    TextureLoad_PageFileName(Texture_PageId(2), name, sizeof name);
    EXPECT_STREQ(name, "texture_2.zqtex");
    EXPECT_EQ(GR_Texture_Find(Texture_PageId(0))->group, 0);
    EXPECT_EQ(GR_Texture_Find(Texture_PageId(2))->group, -1);
}

// A dynamic group loaded as a whole: Loading, then Loaded; a second load
// while the first is queued is refused; unloading frees the pages and
// the status goes back to Unloaded.
TEST_F(Streaming, GroupLoadsStepByStepAndUnloads) {
    Game g = MakeGame({0, 1}, {{"level1", "pages", ".png", 1, {0, 1}}, {"base", "", "", 0, {}}});
    ASSERT_TRUE(Load(g));
    const Bytes png = ReadFixture("png_grey.png");
    WriteBytes(folder + "/pages/level1_0.png", png);
    WriteBytes(folder + "/pages/level1_1.png", png);
    TextureLoadManager* m = g_pTextureLoadManager;
    EXPECT_EQ(GR_TextureGroup_GetStatus(0), 0);
    EXPECT_EQ(GR_TextureGroup_GetStatus(1), 3);  // a default group without pages has nothing to fetch
    EXPECT_EQ(GR_TextureGroup_GetStatus(7), -1);
    ScopedConsoleCapture console;
    EXPECT_TRUE(m->LoadGroup("level1", false, true));
    EXPECT_EQ(GR_TextureGroup_GetStatus(0), 1);
    EXPECT_FALSE(m->LoadGroup("level1", false, true));
    EXPECT_GT(UpdateUntil(0, 2), 0);
    const TextureTableEntry* e = GR_Texture_Find(Texture_PageId(1));
    ASSERT_NE(e->texture, nullptr);
    EXPECT_EQ(e->width, 16);
    EXPECT_EQ(e->texture->textureId, Texture_PageId(1));
    g_pTextureLoadManager->Update();
    EXPECT_EQ(m->groupRequests.count, 0);
    EXPECT_EQ(m->textureRequests.count, 0);
    EXPECT_TRUE(m->LoadGroup(0, false, true));  // loaded already

    // Default groups are neither loaded nor unloaded by scripts.
    EXPECT_TRUE(m->LoadGroup("base", false, true));
    EXPECT_FALSE(m->UnloadGroup("base"));
    EXPECT_FALSE(m->LoadGroup("nope", false, true));
    EXPECT_FALSE(m->UnloadGroup(9));
    EXPECT_EQ(console.Text(),
              "TextureLoadManager::LoadGroup(): Only dynamic groups can be loaded with texturegroup_load() - \"base\" "
              "is of type Default\n"
              "TextureLoadManager::UnloadGroup(): Texture group base is in WAD and can't be unloaded\n"
              "TextureLoadManager::LoadGroup(): Texture group nope not found\n"
              "TextureLoadManager::UnloadGroup(): Texture group with index 9 not found\n");

    EXPECT_TRUE(m->UnloadGroup("level1"));
    EXPECT_EQ(GR_TextureGroup_GetStatus(0), 0);
    EXPECT_EQ(GR_Texture_Find(Texture_PageId(1))->texture, nullptr);
    EXPECT_NE(GR_Texture_Find(Texture_PageId(1)), nullptr);  // the id stays in use

    // Unloading while a load is queued cancels it: nothing is made.
    EXPECT_TRUE(m->LoadGroup("level1", false, true));
    EXPECT_TRUE(m->UnloadGroup("level1"));
    for (int i = 0; i < 5; ++i) m->Update();
    EXPECT_EQ(GR_TextureGroup_GetStatus(0), 0);
    EXPECT_EQ(GR_Texture_Find(Texture_PageId(0))->texture, nullptr);
    EXPECT_EQ(m->groupRequests.count + m->textureRequests.count, 0);
}

// A device texture outside the texture table (the screen target, the default
// texture, a render target of the back end's own) belongs to no group: its
// uploads and flushes name no texture in the texture log and leave every
// group's status as it was, that of table entry 0's group too.
TEST_F(Streaming, TexturesOutsideTheTableTouchNoGroup) {
    Game g = MakeGame({0}, {{"base", "", ".png", 0, {0}}});
    ASSERT_TRUE(Load(g));
    ASSERT_EQ(Texture_PageId(0), 0);
    const int status = GR_TextureGroup_GetStatus(0);
    g_TextureDebugMessages = 2;
    ScopedConsoleCapture console;
    for (const int flags : {0, int(KN_ALLOC_RENDERTARGET)}) {
        SCOPED_TRACE(flags);
        CDeviceTexture* t = Graphics::AllocateTexture(16, 16, 0, flags, 6);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(GR_Texture_Find(t->textureId), nullptr);
        t->flags |= KN_TEX_RESIDENT;  // as its upload leaves it
        Graphics::FlushTexture(t);
        t->flags |= KN_TEX_RESIDENT;
        Graphics::FreeTexture(t);
    }
    EXPECT_EQ(console.Text(), "");
    EXPECT_EQ(GR_TextureGroup_GetStatus(0), status);
}

// Missing, truncated and non-image pages end their requests as failed and
// the waiting group request ends too: asynchronously, synchronously, and
// through drawing (fetch set, decoded before the page is made).
TEST_F(Streaming, BadPagesEndTheGroupFailed) {
    Game g = MakeGame({0, 0, 0, 1}, {{"gone", "", ".png", 1, {0}},
                                     {"cut", "", ".png", 1, {1}},
                                     {"junk", "", ".png", 1, {2}},
                                     {"holey", "", ".png", 1, {3, 9999}}});
    ASSERT_TRUE(Load(g));
    const Bytes png = ReadFixture("png_rgb16.png");
    WriteBytes(folder + "/cut_0.png", Bytes(png.begin(), png.begin() + long(png.size() / 2)));
    WriteBytes(folder + "/junk_0.png", Bytes(40, 'x'));
    WriteBytes(folder + "/holey_1.png", ReadFixture("png_grey.png"));
    TextureLoadManager* m = g_pTextureLoadManager;
    struct Case {
        const char* group;
        bool fetch, async;
    };
    const Case cases[] = {{"gone", false, true}, {"gone", false, false}, {"cut", true, true},
                          {"junk", false, true}, {"junk", true, false}, {"holey", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.group) + (c.fetch ? " fetch" : "") + (c.async ? " async" : " sync"));
        int index = -1;
        ASSERT_NE(m->FindGroup(c.group, &index), nullptr);
        const bool started = m->LoadGroup(index, c.fetch, c.async);
        EXPECT_EQ(started, c.async);
        for (int frame = 0; frame < 20 && m->groupRequests.count + m->textureRequests.count > 0; ++frame) m->Update();
        EXPECT_EQ(m->groupRequests.count + m->textureRequests.count, 0) << "a request never ended";
        EXPECT_EQ(GR_TextureGroup_Get(index)->failed, std::strcmp(c.group, "holey") != 0 ? 1 : 0);
        EXPECT_EQ(GR_TextureGroup_Get(index)->loaded, 0);
        EXPECT_NE(GR_TextureGroup_GetStatus(index), 1);
    }
}

// Drawing a page of a dynamic group asks for the whole group once, hands
// out the fallback until the page arrives, and the page request reads its
// file beside the game.
TEST_F(Streaming, DrawingRequestsTheGroupOnceAndBorrowsTheFallback) {
    Game g = MakeGame({0, 1}, {{"level1", "", ".png", 1, {0, 1}}});
    ASSERT_TRUE(Load(g));
    WriteBytes(folder + "/level1_0.png", ReadFixture("png_grey.png"));
    WriteBytes(folder + "/level1_1.png", ReadFixture("png_grey.png"));
    const int page = Texture_PageId(0);
    TextureLoadManager* m = g_pTextureLoadManager;
    EXPECT_FALSE(GR_Texture_IsReady(page, false, false, false, true));
    EXPECT_FALSE(GR_Texture_IsReady(page, false, false, false, true));
    EXPECT_EQ(m->groupRequests.count, 1);
    EXPECT_EQ(m->textureRequests.count, 2);
    EXPECT_EQ(GR_TextureGroup_GetStatus(0), 1);
    // No fallback sprite or image: nothing stands in.
    EXPECT_EQ(GR_Texture_Get(page, false, false, false, true), nullptr);
    // Explicit mode asks for nothing.
    m->automaticLoading = false;
    m->CancelAll();
    for (int i = 0; i < 5; ++i) m->Update();
    EXPECT_EQ(m->groupRequests.count + m->textureRequests.count, 0);
    EXPECT_FALSE(GR_Texture_IsReady(page, false, false, false, true));
    EXPECT_EQ(m->groupRequests.count, 0);
    m->automaticLoading = true;
    EXPECT_FALSE(GR_Texture_IsReady(page, false, false, false, true));
    for (int i = 0; i < 10 && m->groupRequests.count; ++i) m->Update();
    // Without GL nothing is uploaded, so the pages are loaded (not fetched).
    EXPECT_TRUE(GR_Texture_IsReady(page, false, false, false, true));
    EXPECT_EQ(GR_TextureGroup_Get(0)->loaded, 1);
}

TEST_F(Streaming, BadChunksAreRefused) {
    ScopedConsoleCapture console;
    Game newer = MakeGame({0}, {{"a", "", ".png", 1, {0}}}, 2);
    EXPECT_FALSE(TextureGroup_LoadChunk(newer.img.b.data() + newer.tgin, newer.tginSize, newer.img.b.data(),
                                        newer.img.b.size()));
    EXPECT_EQ(GR_TextureGroup_Count(), 0);
    // A record offset, a name and a list count pointing outside the image.
    for (int damage = 0; damage < 3; ++damage) {
        Game g = MakeGame({0}, {{"a", "", ".png", 1, {0, 0}}});
        const uint32_t rec = uint32_t(g.img.b[g.tgin + 8]) | uint32_t(g.img.b[g.tgin + 9]) << 8;
        if (damage == 0) g.img.Put(g.tgin + 8, 0xFFFFFFF0u);
        if (damage == 1) g.img.Put(rec, uint32_t(g.img.b.size()) + 4);
        if (damage == 2) g.img.Put(g.img.b[rec + 16] | g.img.b[rec + 17] << 8, 0x40000000u);
        EXPECT_FALSE(TextureGroup_LoadChunk(g.img.b.data() + g.tgin, g.tginSize, g.img.b.data(), g.img.b.size()))
            << damage;
        EXPECT_EQ(GR_TextureGroup_Count(), 0);
    }
    // "EMBI": version 1 only; entries inside the image; the fallback by name.
    Image im;
    const uint32_t n0 = im.Text("spr_fallbacktexture_x"), n1 = im.Text("other");
    const uint32_t e0 = im.Here();
    for (int i = 0; i < 11; ++i) im.U16(0);
    const uint32_t chunk = im.Here();
    for (uint32_t v : {1u, 2u, n1, e0, n0, e0}) im.U32(v);
    const uint32_t size = im.Here() - chunk;
    ASSERT_TRUE(EmbeddedImage_LoadChunk(im.b.data() + chunk, size, im.b.data(), im.b.size()));
    GR_EmbeddedImage_FindFallback();
    ASSERT_NE(GR_EmbeddedImage_Fallback(), nullptr);
    EXPECT_STREQ(GR_EmbeddedImage_Fallback()->name, "spr_fallbacktexture_x");
    EXPECT_EQ(GR_EmbeddedImage_Find("other", false), GR_EmbeddedImage_Get(0));
    EXPECT_EQ(GR_EmbeddedImage_Find("fallback", true), GR_EmbeddedImage_Get(1));
    EXPECT_EQ(GR_EmbeddedImage_Find("fallback", false), nullptr);
    EXPECT_EQ(GR_EmbeddedImage_Find(nullptr, true), nullptr);
    im.Put(chunk, 2);
    EXPECT_FALSE(EmbeddedImage_LoadChunk(im.b.data() + chunk, size, im.b.data(), im.b.size()));
    im.Put(chunk, 1);
    im.Put(chunk + 12, uint32_t(im.b.size()) - 4);
    EXPECT_FALSE(EmbeddedImage_LoadChunk(im.b.data() + chunk, size, im.b.data(), im.b.size()));
    EXPECT_EQ(GR_EmbeddedImage_Count(), 0);
}

TEST_F(Streaming, DebugViewListsGroupsButInternalOnes) {
    static std::vector<std::string> drawn;
    drawn.clear();
    DebugTextOps ops;
    ops.drawOutlined = [](float x, float y, const char* t) {
        drawn.push_back(std::to_string(int(x)) + "," + std::to_string(int(y)) + " " + t);
    };
    ops.width = [](const char* t) { return int(std::strlen(t)) * 10; };
    ops.lineHeight = 12;
    GR_TextureGroup_DrawDebugInfo(ops);
    EXPECT_EQ(drawn, (std::vector<std::string>{"10,100 Texture Group Info", "10,124 Name:", "210,124 Status:"}));
    Game g = MakeGame({}, {{"a_rather_long_group_name", "", "", 1, {}}, {"__ZQ__hidden", "", "", 1, {}},
                           {"base", "", "", 0, {}}});
    ASSERT_TRUE(Load(g));
    drawn.clear();
    GR_TextureGroup_DrawDebugInfo(ops);
    EXPECT_EQ(drawn, (std::vector<std::string>{"10,100 Texture Group Info", "10,124 Name:", "270,124 Status:",
                                               "10,136 a_rather_long_group_name", "270,136 Unloaded",
                                               "10,148 base", "270,148 Loaded"}));
}

// Sprite load requests with a stand-in for the sprite side.
namespace {
std::vector<std::string> s_events;
bool s_takes = true;
}  // namespace

TEST_F(Streaming, SpriteRequestsPostOneResultEach) {
    SpriteLoadHooks hooks;
    hooks.spriteExists = [](int sprite) { return sprite >= 0 && sprite < 5; };
    hooks.finishLoad = [](SpriteLoadRequest*) { return s_takes; };
    hooks.postResult = [](const char* file, int sprite, int http, int status) {
        s_events.push_back(std::string(file) + " " + std::to_string(sprite) + " " + std::to_string(http) + " " +
                           std::to_string(status));
    };
    SpriteLoad_SetHooks(hooks);
    s_events.clear();
    TextureLoadManager* m = g_pTextureLoadManager;
    struct Case {
        const char* file;
        int sprite;
        int moveTo;       // the state the stand-in sprite side sets (-1: none)
        bool cancel, detach, takes;
        const char* event;  // null: no event
    };
    const Case cases[] = {
        {"ok.png", 1, 6, false, false, true, "ok.png 1 200 0"},
        {"gone.png", 1, 6, false, true, true, "gone.png 1 200 -2"},
        {"cancel.png", 1, 6, true, false, true, nullptr},
        {"noread.png", 2, 13, false, false, true, "noread.png 2 200 -4"},
        {"nodecode.png", 2, 14, false, false, true, "nodecode.png 2 200 -5"},
        {"nosprite.png", 7, 6, false, false, true, "nosprite.png 7 200 -3"},
        {"refused.png", 3, 6, false, false, false, "refused.png 3 200 -6"},
        {"skeleton.json", 3, 2, false, false, true, "skeleton.json 3 200 -3"},  // no pages: cannot start
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        s_events.clear();
        s_takes = c.takes;
        SpriteLoadRequest* r = new SpriteLoadRequest(c.file, c.sprite, -4, 1, 2, false);
        EXPECT_EQ(r->imageCount, 0);
        EXPECT_EQ(r->httpStatus, 200);
        const int id = r->id;
        EXPECT_TRUE(m->ProcessSpriteRequest(r, true));
        EXPECT_EQ(m->FindSpriteRequest(id), r);
        EXPECT_EQ(m->FindSpriteRequestId(c.sprite), id);
        m->Update();  // waits for its owner
        EXPECT_TRUE(s_events.empty());
        {
            MutexLock lock(TextureLoadManager_Mutex());
            m->FindSpriteRequest(id)->state.exchange(c.moveTo);
        }
        if (c.cancel) m->CancelSpriteRequests(c.sprite);
        if (c.detach) m->DetachSpriteRequests(c.sprite);
        for (int i = 0; i < 4; ++i) m->Update();
        EXPECT_EQ(m->FindSpriteRequest(id), nullptr);
        EXPECT_EQ(m->spriteRequests.count, 0);
        if (c.event) EXPECT_EQ(s_events, std::vector<std::string>{c.event});
        else EXPECT_TRUE(s_events.empty());
    }
    // A skeleton's separate atlas pages: read (missing pages count as done at
    // once), the waiting task queued, decodes queued, then finished.
    static int s_pagesTask = 0, s_decodeTask = 0, s_freed = 0;
    hooks.queuePagesReadTask = [](int) -> int64_t { return ++s_pagesTask; };
    hooks.queuePageDecodes = [](int) -> int64_t { return ++s_decodeTask; };
    hooks.finishLoad = [](SpriteLoadRequest* r) {
        KN_FREE(r->skeleton);  // the sprite takes the skeleton
        return true;
    };
    hooks.freeSkeleton = [](void* skeleton) {
        ++s_freed;
        KN_FREE(skeleton);
    };
    SpriteLoad_SetHooks(hooks);
    for (bool decodeFails : {false, true}) {
        s_events.clear();
        SpriteLoadRequest* r = new SpriteLoadRequest("hero.json", 2, 1, 0, 0, true);
        r->skeleton = KN_ALLOC(16);
        static char page0[] = "no_such_page_0.png", page1[] = "no_such_page_1.png";
        static char* names[] = {page0, page1};
        r->pageNames = names;
        r->pageCount = 2;
        const int id = r->id;
        m->ProcessSpriteRequest(r, true);
        r->state.exchange(kSpriteReqReadPages);
        m->Update();
        EXPECT_EQ(r->state, kSpriteReqWaitPages);
        EXPECT_EQ(r->outstanding, 0);  // neither page exists
        EXPECT_NE(r->pageBytes, nullptr);
        r->state.exchange(kSpriteReqDecodePages);  // the waiting task's answer (prefetch set)
        if (decodeFails) hooks.queuePageDecodes = [](int) -> int64_t { return -1; };
        SpriteLoad_SetHooks(hooks);
        m->Update();
        if (!decodeFails) {
            EXPECT_EQ(r->state, kSpriteReqWaitDecode);
            r->state.exchange(kSpriteReqFinish);
        }
        for (int i = 0; i < 4; ++i) m->Update();
        EXPECT_EQ(m->FindSpriteRequest(id), nullptr);
        EXPECT_EQ(s_events, std::vector<std::string>{decodeFails ? "hero.json 2 200 -5" : "hero.json 2 200 0"});
    }
    EXPECT_EQ(s_freed, 1);  // only the failed request still owned its skeleton

    // Ids count up per kind of request.
    SpriteLoadRequest a("a", 0, 1, 0, 0, false), b("b", 0, 1, 0, 0, false);
    EXPECT_EQ(b.id, a.id + 1);
    int32_t counter = -5;
    EXPECT_EQ(TextureRequest_NextId(&counter), -5);
    EXPECT_EQ(counter, 0);
    SpriteLoad_SetHooks(SpriteLoadHooks{});
}
