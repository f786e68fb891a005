// The sprite side of sprite_add_ext: a request for the texture load manager,
// the file read, the decode job (worker thread) that trims the strip into
// per-frame entries, and the end on the main thread where the sprite takes
// one texture and those entries. A ".json" name hands the request to the
// skeleton loader (Skeleton_LoadAsync.cpp) instead, and the sprite takes
// the skeleton at the end. Every step finds its request again by id
// under the manager's lock, since the main thread may have dropped it.
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "core/Mutex.h"
#include "graphics/Graphics_Texture.h"
#include "core/ImageDecode.h"
#include "graphics/SpriteLoadRequest.h"
#include "linux/Graphics_FunctionsM.h"
#include "linux/Support_FileM.h"
#include "sprite/Skeleton.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Load.h"
#include "sprite/Sprite_Main.h"

namespace {

SpriteLoadRequest* Find(int id) { return g_pTextureLoadManager ? g_pTextureLoadManager->FindSpriteRequest(id) : nullptr; }

// The decoder job's completion, on a job worker.
int DecodeDone(uint8_t* pixels, int width, int height, intptr_t user) {
    Sprite_DecodeDone(pixels, width, height, int(user));
    return 0;
}

}  // namespace

void Sprite_DecodeLoadedData(SpriteLoadRequest* r) {
    const uint32_t count = uint32_t(r->byteCount);
    bool (*queue)(const void*, uint32_t, ImageDecodeCallback, intptr_t, int64_t, bool) = nullptr;
    const char* kind = nullptr;
    switch (Image_GetKind(r->bytes, count)) {
        case IMAGE_GIF: queue = GIF_QueueDecode; kind = "GIF"; break;
        case IMAGE_PNG: queue = PNG_QueueDecode; kind = "PNG"; break;
        case IMAGE_QOIF: queue = QOIF_QueueDecode; kind = "QIOF"; break;
        case IMAGE_JPEG: queue = JPEG_QueueDecode; kind = "JPEG"; break;
        default:
            r->state = kSpriteReqDecodeFail;  // unknown bytes: no message
            return;
    }
    // The job reads the request's bytes until it reports: the manager keeps a
    // request with a job outstanding alive through shutdown.
    r->outstanding.fetch_add(1);
    if (!queue(r->bytes, count, DecodeDone, intptr_t(r->id), -1, false)) {
        r->outstanding.fetch_sub(1);
        g_pConsole->Output("sprite_add_ext() - couldn't decompress %s\n", kind);
        r->state = kSpriteReqDecodeFail;
    }
}

void Sprite_OnFileRead(uint8_t* data, int size, int requestId) {
    MutexLock lock(TextureLoadManager_Mutex());
    SpriteLoadRequest* r = Find(requestId);
    if (r == nullptr) {
        KN_FREE(data);
        return;
    }
    if (data == nullptr || size <= 0) {
        KN_FREE(data);
        r->state = kSpriteReqReadFail;
        return;
    }
    r->bytes = data;
    r->byteCount = size;
    Sprite_DecodeLoadedData(r);
}

void Sprite_OnHttpData(int requestId, int httpStatus, const uint8_t* data, int64_t size) {
    MutexLock lock(TextureLoadManager_Mutex());
    SpriteLoadRequest* r = Find(requestId);
    if (r == nullptr) return;
    r->httpStatus = httpStatus;
    // The decoders take 32-bit sizes.
    if (httpStatus != 200 || data == nullptr || size <= 0 || size > INT32_MAX || !Sprite_Exists(r->sprite)) {
        r->state = kSpriteReqReadFail;
        return;
    }
    auto* bytes = static_cast<uint8_t*>(KN_ALLOC(size_t(size)));
    if (bytes == nullptr) {
        r->state = kSpriteReqReadFail;
        return;
    }
    std::memcpy(bytes, data, size_t(size));
    r->bytes = bytes;
    r->byteCount = int32_t(size);
    Sprite_DecodeLoadedData(r);
}

void Sprite_DecodeDone(uint8_t* pixels, int width, int height, int requestId) {
    int frames = 0;
    {
        MutexLock lock(TextureLoadManager_Mutex());
        SpriteLoadRequest* r = Find(requestId);
        if (r == nullptr) {
            Image_FreePixels(pixels);
            return;
        }
        if (pixels == nullptr || width <= 0 || height <= 0) {
            Image_FreePixels(pixels);
            r->state = kSpriteReqDecodeFail;
            r->outstanding.fetch_sub(1);
            return;
        }
        frames = Sprite_ClampFrameCount(r->imageCount);
        if (frames > kMaxRuntimeFrames) {
            Image_FreePixels(pixels);
            r->state = kSpriteReqDecodeFail;
            r->outstanding.fetch_sub(1);
            return;
        }
    }
    // The scan runs outside the lock: it touches only the pixels.
    auto** entries = static_cast<TPageEntry**>(KN_CALLOC(sizeof(TPageEntry*) * size_t(frames)));
    auto* trimmed = static_cast<TPageEntry*>(KN_CALLOC(sizeof(TPageEntry) * size_t(frames)));
    float bounds[4];
    Sprite_TrimStrip(pixels, width, height, frames, trimmed, bounds);
    for (int i = 0; i < frames; ++i) {
        entries[i] = static_cast<TPageEntry*>(KN_ALLOC(sizeof(TPageEntry)));
        *entries[i] = trimmed[i];
    }
    KN_FREE(trimmed);

    MutexLock lock(TextureLoadManager_Mutex());
    SpriteLoadRequest* r = Find(requestId);
    if (r == nullptr) {
        Image_FreePixels(pixels);
        for (int i = 0; i < frames; ++i) KN_FREE(entries[i]);
        KN_FREE(entries);
        return;
    }
    // The request frees imageCount entries: make the two agree.
    r->imageCount = frames;
    r->frames = reinterpret_cast<void**>(entries);
    std::memcpy(r->bounds, bounds, sizeof bounds);
    if (r->prefetch) r->pixels = pixels;
    else Image_FreePixels(pixels);
    r->width = width;
    r->height = height;
    r->state = kSpriteReqFinish;
    r->outstanding.fetch_sub(1);
}

bool CSprite::RequestLoad(const char* name, int frames, int originX, int originY, bool prefetch, bool inBundle) {
    if (g_pTextureLoadManager == nullptr || name == nullptr) return false;
    auto* r = new SpriteLoadRequest(name, m_index, frames < 1 ? 1 : frames, originX, originY, prefetch);
    const int id = r->id;
    const size_t n = std::strlen(name);
    const bool skeleton = n >= 5 && strcasecmp(name + n - 5, ".json") == 0;
    // The request carries the skeleton from the start: its parse task may
    // run before this call returns.
    if (skeleton) r->skeleton = new CSpriteSkeleton();
    g_pTextureLoadManager->ProcessSpriteRequest(r, true);  // listed, state 1
    if (skeleton) {
        static_cast<CSpriteSkeleton*>(r->skeleton)->LoadFromFile(name, id);
        return true;
    }
    int size = 0;
    uint8_t* bytes = inBundle ? LoadSave_ReadBundleFile(name, &size) : LoadSave_ReadSaveFile(name, &size);
    Sprite_OnFileRead(bytes, size, id);
    return true;
}

bool CSprite::RequestDownload(const char* url, int frames, int originX, int originY, bool prefetch) {
    if (g_pTextureLoadManager == nullptr || url == nullptr) return false;
    auto* r = new SpriteLoadRequest(url, m_index, frames < 1 ? 1 : frames, originX, originY, prefetch);
    const int id = r->id;
    g_pTextureLoadManager->ProcessSpriteRequest(r, true);  // listed, state 1
    // Without a client the download fails at once; the manager reports it.
    if (!Sprite_StartDataDownload(url, id)) Sprite_OnHttpData(id, 0, nullptr, 0);
    return true;
}

bool CSprite::FinishLoad(SpriteLoadRequest* r) {
    if (r != nullptr && r->skeleton != nullptr) {
        auto* sk = static_cast<CSpriteSkeleton*>(r->skeleton);
        if (!SkeletonLoad_CreatePageTextures(r->id) || !sk->IsValid()) return false;
        // The sprite owns the skeleton and its page textures from here on.
        r->handedOver = 1;
        Sprite_TakeSkeleton(this, sk);
        Sprite_DirtyInstanceBBoxes(m_index);
        return true;
    }
    if (r == nullptr || r->frames == nullptr || r->bytes == nullptr || r->byteCount <= 0) return false;
    auto** entries = reinterpret_cast<TPageEntry**>(r->frames);
    // The texture is made from the file's bytes, which it keeps.
    if (!TakeLoadedStrip(nullptr, r->width, r->height, r->bytes, uint32_t(r->byteCount), r->imageCount, entries,
                         r->bounds, r->xOrigin, r->yOrigin))
        return false;
    r->bytes = nullptr;
    r->byteCount = 0;
    r->frames = nullptr;
    if (r->prefetch && r->pixels != nullptr && m_textureCount > 0) {
        if (CDeviceTexture* t = GR_Texture_GetDeviceTexture(m_textures[0]))
            Graphics::UploadTexturePixels(t, r->pixels, r->width, r->height);
        Image_FreePixels(r->pixels);
        r->pixels = nullptr;
    }
    Sprite_DirtyInstanceBBoxes(m_index);
    return true;
}

bool Sprite_FinishLoadRequest(SpriteLoadRequest* r) {
    CSprite* s = r ? Sprite_Data(r->sprite) : nullptr;
    return s != nullptr && s->FinishLoad(r);
}
