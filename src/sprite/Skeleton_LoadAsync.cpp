// Asynchronous skeleton loads (sprite_add_ext of a ".json" name): the atlas
// and JSON texts are read into the sprite load request, parsed on a job
// worker into the request's CSpriteSkeleton, the atlas pages listed in the
// request for the load machine to read (and to decode when prefetching), and
// made textures on the main thread when the sprite takes the skeleton.
// Every step finds its request again by id under the load manager's lock; a
// step whose request has gone frees what it was given. While a worker
// parses outside the lock the request's outstanding count is held at 1: a
// request in the waiting state is never advanced, and the manager's
// shutdown waits for outstanding work.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/Console.h"
#include "core/JobManager.h"
#include "core/MemoryManager.h"
#include "core/Mutex.h"
#include "graphics/Graphics_Texture.h"
#include "core/ImageDecode.h"
#include "graphics/SpriteLoadRequest.h"
#include "linux/Graphics_FunctionsM.h"
#include "linux/Support_FileM.h"
#include "sprite/Skeleton.h"

namespace {

enum Text : int { kAtlasText = 0, kJsonText = 1 };

// The page paths of the atlas a worker is parsing for a request.
thread_local std::vector<std::string>* t_pagePaths = nullptr;

SpriteLoadRequest* Find(int id) { return g_pTextureLoadManager ? g_pTextureLoadManager->FindSpriteRequest(id) : nullptr; }

void* IdArg(int id) { return reinterpret_cast<void*>(intptr_t(id)); }
int ArgId(void* p) { return int(reinterpret_cast<intptr_t>(p)); }

bool Queue(JobFunction fn, int id) {
    return g_pJobManager && g_pJobManager->QueueTask(fn, nullptr, IdArg(id), -1, nullptr, 0, false) != -1;
}

// A waiting task goes to the back of the queue; false when it cannot.
bool Requeue(JobFunction fn, int id) {
    std::this_thread::yield();
    return Queue(fn, id);
}

void StoreText(int id, int which, uint8_t* bytes, int size) {
    MutexLock lock(TextureLoadManager_Mutex());
    SpriteLoadRequest* r = Find(id);
    if (r == nullptr) {
        KN_FREE(bytes);
        return;
    }
    if (bytes != nullptr && size > 0) {
        uint8_t*& slot = which == kAtlasText ? r->atlasBytes : r->jsonBytes;
        KN_FREE(slot);
        slot = bytes;
        (which == kAtlasText ? r->atlasByteCount : r->jsonByteCount) = size;
    } else {
        KN_FREE(bytes);
    }
    r->outstanding.fetch_sub(1);
}

// A text in the bundle is read on a job worker.
struct TextRead {
    std::string name;
    int id;
    int which;
};

void TextReadTask(void* p) {
    auto* t = static_cast<TextRead*>(p);
    int size = 0;
    uint8_t* bytes = LoadSave_ReadBundleFile(t->name.c_str(), &size);
    StoreText(t->id, t->which, bytes, size);
    delete t;
}

// A read that never runs still counts as done (without its text).
void TextReadCancelled(void* p) {
    auto* t = static_cast<TextRead*>(p);
    StoreText(t->id, t->which, nullptr, 0);
    delete t;
}

void ReadText(const std::string& name, int id, int which) {
    int size = 0;
    if (LoadSave_SaveFileExists(name.c_str())) {
        uint8_t* bytes = LoadSave_ReadSaveFile(name.c_str(), &size);
        StoreText(id, which, bytes, size);
    } else if (LoadSave_BundleFileExists(name.c_str())) {
        auto* t = new TextRead{name, id, which};
        if (g_pJobManager && g_pJobManager->WorkerCount() > 0 &&
            g_pJobManager->QueueTask(TextReadTask, TextReadCancelled, t, -1, nullptr, 0, false) != -1)
            return;
        delete t;
        uint8_t* bytes = LoadSave_ReadBundleFile(name.c_str(), &size);
        StoreText(id, which, bytes, size);
    } else {
        StoreText(id, which, nullptr, 0);
    }
}

// One block: the array of page-name pointers, then the names.
void ListPages(SpriteLoadRequest* r, const std::vector<std::string>& paths) {
    size_t bytes = paths.size() * sizeof(char*);
    for (const std::string& p : paths) bytes += p.size() + 1;
    auto* block = static_cast<char*>(KN_ALLOC(bytes > 0 ? bytes : 1));
    auto** names = reinterpret_cast<char**>(block);
    char* at = block + paths.size() * sizeof(char*);
    for (size_t i = 0; i < paths.size(); ++i) {
        names[i] = at;
        std::memcpy(at, paths[i].c_str(), paths[i].size() + 1);
        at += paths[i].size() + 1;
    }
    KN_FREE(r->pageNameStorage);
    r->pageNameStorage = block;
    r->pageNames = names;
    r->pageCount = int32_t(paths.size());
}

}  // namespace

void SkeletonLoad_OnAtlasRead(uint8_t* bytes, int size, int requestId) { StoreText(requestId, kAtlasText, bytes, size); }
void SkeletonLoad_OnJsonRead(uint8_t* bytes, int size, int requestId) { StoreText(requestId, kJsonText, bytes, size); }

bool SkeletonLoad_ListPage(skel::AtlasPage* page, const char* path) {
    if (page == nullptr || page->atlas == nullptr || page->atlas->rendererObject == nullptr) return false;
    if (t_pagePaths) t_pagePaths->emplace_back(path ? path : "");
    return true;
}

void SkeletonLoad_ParseTask(void* arg) {
    const int id = ArgId(arg);
    SpriteLoadRequest* r = nullptr;
    {
        MutexLock lock(TextureLoadManager_Mutex());
        r = Find(id);
        if (r == nullptr) return;
        if (r->outstanding.load() > 0) {
            if (!Requeue(SkeletonLoad_ParseTask, id)) r->state = kSpriteReqReadFail;
            return;
        }
        if (r->atlasBytes == nullptr || r->jsonBytes == nullptr) {
            r->state = kSpriteReqReadFail;
            return;
        }
        if (r->skeleton == nullptr) {
            r->state = kSpriteReqNoStart;
            return;
        }
        r->outstanding.store(1);
    }
    auto* sk = static_cast<CSpriteSkeleton*>(r->skeleton);
    std::vector<std::string> paths;
    t_pagePaths = &paths;
    sk->ParseFor(r, reinterpret_cast<char*>(r->jsonBytes), r->jsonByteCount, reinterpret_cast<char*>(r->atlasBytes),
                 r->atlasByteCount, r->atlasFolder ? r->atlasFolder : "");
    t_pagePaths = nullptr;
    const bool ok = sk->data != nullptr;
    if (!ok) g_pConsole->Output("Error: %s\n", sk->LastError());
    MutexLock lock(TextureLoadManager_Mutex());
    if (ok) ListPages(r, paths);
    r->state = ok ? kSpriteReqReadPages : kSpriteReqReadFail;
    r->outstanding.store(0);
}

bool CSpriteSkeleton::StartAsyncLoad(const std::string& dir, const std::string& name, int32_t requestId) {
    {
        MutexLock lock(TextureLoadManager_Mutex());
        SpriteLoadRequest* r = Find(requestId);
        if (r == nullptr) return false;
        KN_FREE(r->atlasFolder);
        r->atlasFolder = static_cast<char*>(KN_ALLOC(dir.size() + 1));
        std::memcpy(r->atlasFolder, dir.c_str(), dir.size() + 1);
        r->outstanding.store(2);
    }
    ReadText(dir + name + ".atlas", requestId, kAtlasText);
    ReadText(dir + name + ".json", requestId, kJsonText);
    if (!Queue(SkeletonLoad_ParseTask, requestId)) {
        MutexLock lock(TextureLoadManager_Mutex());
        if (SpriteLoadRequest* r = Find(requestId)) r->state = kSpriteReqNoStart;
    }
    return true;
}

// ---- Pages ------------------------------------------------------------------

namespace {

void PageRead(SpriteLoadRequest* r, int page, uint8_t* bytes, int count) {
    MutexLock lock(TextureLoadManager_Mutex());
    if (r != nullptr && page >= 0 && page < r->pageCount && r->pageBytes && bytes != nullptr && count > 0) {
        KN_FREE(r->pageBytes[page]);
        r->pageBytes[page] = bytes;
        r->pageByteCounts[page] = count;
    } else {
        KN_FREE(bytes);
    }
    if (r != nullptr) r->outstanding.fetch_sub(1);
}

// A task that waits for the request's outstanding reads or decodes: back to
// the queue while any is out (failState when it cannot go back), else the
// request moves to the state next gives.
void WaitForOutstanding(JobFunction self, void* arg, int32_t failState, int32_t (*next)(const SpriteLoadRequest*)) {
    const int id = ArgId(arg);
    MutexLock lock(TextureLoadManager_Mutex());
    SpriteLoadRequest* r = Find(id);
    if (r == nullptr) return;
    if (r->outstanding.load() > 0) {
        if (!Requeue(self, id)) r->state = failState;
        return;
    }
    r->state = next(r);
}

// Pages read: decode them when prefetching, else finish.
void PagesReadTask(void* arg) {
    WaitForOutstanding(PagesReadTask, arg, kSpriteReqReadFail, [](const SpriteLoadRequest* r) {
        return int32_t(r->prefetch ? kSpriteReqDecodePages : kSpriteReqFinish);
    });
}

int64_t QueuePagesRead(int id) {
    return g_pJobManager ? g_pJobManager->QueueTask(PagesReadTask, nullptr, IdArg(id), -1, nullptr, 0, false) : -1;
}

// The decoder's user value: request id and page.
intptr_t PageUser(int id, int page) { return intptr_t((uint64_t(uint32_t(id)) << 32) | uint32_t(page)); }

int PageDecoded(uint8_t* pixels, int width, int height, intptr_t user) {
    const int id = int(uint32_t(uint64_t(user) >> 32));
    const int page = int(uint32_t(uint64_t(user)));
    MutexLock lock(TextureLoadManager_Mutex());
    SpriteLoadRequest* r = Find(id);
    if (r == nullptr) {
        Image_FreePixels(pixels);
        return 0;
    }
    if (pixels != nullptr && width > 0 && height > 0 && page >= 0 && page < r->pageCount && r->pagePixels) {
        if (r->pagePixels[page]) Image_FreePixels(r->pagePixels[page]);
        r->pagePixels[page] = pixels;
        r->pageWidths[page] = width;
        r->pageHeights[page] = height;
    } else {
        Image_FreePixels(pixels);
    }
    r->outstanding.fetch_sub(1);
    return 0;
}

void DecodeDoneTask(void* arg) {
    WaitForOutstanding(DecodeDoneTask, arg, kSpriteReqDecodeFail,
                       [](const SpriteLoadRequest*) { return int32_t(kSpriteReqFinish); });
}

// State 4: one decode job per page with bytes (decoded here when no job
// can start), then the task that waits for them all.
int64_t QueuePageDecodes(int id) {
    MutexLock lock(TextureLoadManager_Mutex());
    SpriteLoadRequest* r = Find(id);
    if (r == nullptr || r->pageBytes == nullptr) return -1;
    for (int32_t i = 0; i < r->pageCount; ++i) {
        const uint8_t* bytes = r->pageBytes[i];
        const uint32_t count = uint32_t(r->pageByteCounts[i]);
        if (bytes == nullptr || count == 0) continue;
        bool (*queue)(const void*, uint32_t, ImageDecodeCallback, intptr_t, int64_t, bool) = nullptr;
        switch (Image_GetKind(bytes, count)) {
            case IMAGE_GIF: queue = GIF_QueueDecode; break;
            case IMAGE_PNG: queue = PNG_QueueDecode; break;
            case IMAGE_QOIF: queue = QOIF_QueueDecode; break;
            case IMAGE_JPEG: queue = JPEG_QueueDecode; break;
            default: continue;  // no image: the page stays without pixels
        }
        r->outstanding.fetch_add(1);
        if (!queue(bytes, count, PageDecoded, PageUser(id, i), -1, false)) {
            int w = 0, h = 0;
            uint8_t* px = Image_Decode(bytes, count, &w, &h);
            PageDecoded(px, w, h, PageUser(id, i));
        }
    }
    return g_pJobManager ? g_pJobManager->QueueTask(DecodeDoneTask, nullptr, IdArg(id), -1, nullptr, 0, false) : -1;
}

void FreeSkeleton(void* skeleton) { delete static_cast<CSpriteSkeleton*>(skeleton); }

}  // namespace

bool SkeletonLoad_CreatePageTextures(int requestId) {
    MutexLock lock(TextureLoadManager_Mutex());
    SpriteLoadRequest* r = Find(requestId);
    auto* sk = r ? static_cast<CSpriteSkeleton*>(r->skeleton) : nullptr;
    if (sk == nullptr || sk->atlas == nullptr || sk->atlas->rendererObject != r) return false;
    for (int32_t i = 0; r->pageBytes && i < r->pageCount && size_t(i) < sk->atlas->pages.size(); ++i) {
        skel::AtlasPage* page = sk->atlas->pages[size_t(i)].get();
        uint8_t*& bytes = r->pageBytes[i];
        if (bytes == nullptr || r->pageByteCounts[i] <= 0) continue;
        const uint32_t count = uint32_t(r->pageByteCounts[i]);
        if (Image_GetKind(bytes, count) == IMAGE_UNKNOWN) {
            // Not an image: the page draws nothing.
            KN_FREE(bytes);
            bytes = nullptr;
            continue;
        }
        // The texture keeps the file's bytes.
        const int texture = GR_Texture_CreateFromImage(bytes, count);
        bytes = nullptr;
        r->pageByteCounts[i] = 0;
        if (texture < 0) continue;
        auto* t = new AtlasPageTexture();
        t->textureId = texture;
        page->rendererObject = t;
        if (r->prefetch && r->pagePixels && r->pagePixels[i]) {
            if (CDeviceTexture* d = GR_Texture_GetDeviceTexture(texture))
                Graphics::UploadTexturePixels(d, r->pagePixels[i], r->pageWidths[i], r->pageHeights[i]);
        }
    }
    sk->atlas->rendererObject = nullptr;
    return true;
}

void SkeletonLoad_InstallHooks() {
    SpriteLoadHooks h = SpriteLoad_Hooks();
    h.pageRead = PageRead;
    h.queuePagesReadTask = QueuePagesRead;
    h.queuePageDecodes = QueuePageDecodes;
    h.freeSkeleton = FreeSkeleton;
    SpriteLoad_SetHooks(h);
}
