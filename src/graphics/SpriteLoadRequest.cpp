// The sprite load request record and its machine, advanced one step a frame
// by TextureLoadManager::Update; see SpriteLoadRequest.h.
#include "graphics/SpriteLoadRequest.h"

#include <cstring>

#include "core/MemoryManager.h"
#include "core/Mutex.h"
#include "core/ImageDecode.h"
#include "linux/Support_FileM.h"

// Carries one sprite load through a state machine that ProcessSpriteRequest moves on a step per
// call. The first call lists a new request; states 2, 4 and 6 read pages, queue decodes and hand
// the result to the sprite through hooks, while the waiting states are left for other tasks to
// move on. Outcomes other than a cancellation are posted through a hook before the request reaches
// its finished state. Cancel and detach only set flags, which take effect when one of those three
// states is next processed. The manager's mutex guards the list and the steps.
SpriteLoadRequest::SpriteLoadRequest(const char* name, int spriteIndex, int images, int x, int y, bool pre)
    : sprite(spriteIndex), imageCount(images > 0 ? images : 0), xOrigin(x), yOrigin(y), prefetch(pre ? 1 : 0) {
    if (name) {
        const size_t n = std::strlen(name);
        fileName = static_cast<char*>(KN_ALLOC(n + 1));
        std::memcpy(fileName, name, n + 1);
    }
    id = SpriteRequest_NextId();
}

SpriteLoadRequest::~SpriteLoadRequest() {
    KN_FREE(fileName);
    if (pixels) Image_FreePixels(pixels);
    // handedOver means the sprite side has taken the file bytes, frames, page bytes and skeleton,
    // so only the request's remaining buffers are freed then.
    if (!handedOver) {
        if (byteCount) KN_FREE(bytes);
        if (frames) {
            for (int32_t i = 0; i < imageCount; ++i) KN_FREE(frames[i]);
            KN_FREE(frames);
        }
    }
    if (skeleton) {
        KN_FREE(atlasFolder);
        KN_FREE(atlasBytes);
        KN_FREE(jsonBytes);
        for (int32_t i = 0; i < pageCount; ++i) {
            if (pagePixels && pagePixels[i]) Image_FreePixels(pagePixels[i]);
            if (!handedOver && pageBytes) KN_FREE(pageBytes[i]);
        }
        if (!handedOver && SpriteLoad_Hooks().freeSkeleton) SpriteLoad_Hooks().freeSkeleton(skeleton);
        KN_FREE(pageBytes);
        KN_FREE(pageByteCounts);
        KN_FREE(pagePixels);
        KN_FREE(pageWidths);
        KN_FREE(pageHeights);
        KN_FREE(pageNameStorage);
    }
}

namespace {

void Post(SpriteLoadRequest* r, int status) {
    if (SpriteLoad_Hooks().postResult)
        SpriteLoad_Hooks().postResult(r->fileName ? r->fileName : "", r->sprite, r->httpStatus, status);
}

// State 2: reads the skeleton's atlas pages and hands them to the page callback.
void ReadPages(SpriteLoadRequest* r) {
    const SpriteLoadHooks& h = SpriteLoad_Hooks();
    if (!r->skeleton || r->pageCount <= 0 || !r->pageNames) {
        r->state = kSpriteReqNoStart;
        return;
    }
    const size_t n = size_t(r->pageCount);
    r->pageBytes = static_cast<uint8_t**>(KN_CALLOC(n * sizeof(uint8_t*)));
    r->pageByteCounts = static_cast<int32_t*>(KN_CALLOC(n * sizeof(int32_t)));
    r->pagePixels = static_cast<uint8_t**>(KN_CALLOC(n * sizeof(uint8_t*)));
    r->pageWidths = static_cast<int32_t*>(KN_CALLOC(n * sizeof(int32_t)));
    r->pageHeights = static_cast<int32_t*>(KN_CALLOC(n * sizeof(int32_t)));
    // Set to the full count before any page goes out, so early completions cannot bring it to 0
    // while pages remain; with 3 pages and one unreadable, 2 are left to complete.
    r->outstanding = r->pageCount;
    for (int32_t i = 0; i < r->pageCount; ++i) {
        const char* name = r->pageNames[i];
        int size = 0;
        uint8_t* bytes = nullptr;
        // A file in the save area takes precedence over a bundled one of the same name.
        if (name && LoadSave_SaveFileExists(name)) bytes = LoadSave_ReadSaveFile(name, &size);
        else if (name && LoadSave_BundleFileExists(name)) bytes = LoadSave_ReadBundleFile(name, &size);
        // An unreadable page does not fail the load: it is only taken off the count, and pageRead
        // is not called for it.
        if (!bytes || size <= 0 || !h.pageRead) {
            KN_FREE(bytes);
            r->outstanding.fetch_sub(1);
            continue;
        }
        h.pageRead(r, i, bytes, size);
    }
    // Stored before queueing, because the queued task moves the state on to 4 or 6 and a later
    // store would overwrite that.
    r->state = kSpriteReqWaitPages;
    if (!h.queuePagesReadTask || h.queuePagesReadTask(r->id) == -1) r->state = kSpriteReqReadFail;
}

}  // namespace

bool TextureLoadManager::ProcessSpriteRequest(SpriteLoadRequest* r, bool) {
    if (!r) return false;
    MutexLock lock(mutex);
    const int32_t s = r->state;
    // Flags are honoured only in these states, so a cancel during wait state 3 acts once the task
    // has set 4 or 6. Cancelling wins over deletion, and the switch rereads the state to handle
    // the redirect in this same call.
    if (s == kSpriteReqReadPages || s == kSpriteReqDecodePages || s == kSpriteReqFinish) {
        if (r->cancelled) r->state = kSpriteReqCancelled;
        else if (r->spriteDeleted) r->state = kSpriteReqDeleted;
    }
    switch (int32_t(r->state)) {
        case kSpriteReqNew:
            r->state = kSpriteReqWaiting;
            spriteRequests.Append(r);
            return true;
        case kSpriteReqReadPages:
            ReadPages(r);
            return false;
        case kSpriteReqDecodePages: {
            r->state = kSpriteReqWaitDecode;
            const SpriteLoadHooks& h = SpriteLoad_Hooks();
            if (!h.queuePageDecodes || h.queuePageDecodes(r->id) == -1) r->state = kSpriteReqDecodeFail;
            return false;
        }
        case kSpriteReqFinish: {
            const SpriteLoadHooks& h = SpriteLoad_Hooks();
            if (!h.spriteExists || !h.spriteExists(r->sprite)) {
                r->state = kSpriteReqNoStart;
                return false;
            }
            // A missing finishLoad counts as a refusal and leads to status -6.
            r->state = h.finishLoad && h.finishLoad(r) ? kSpriteReqDone : kSpriteReqTakeFail;
            return false;
        }
        case kSpriteReqDone:
            Post(r, kSpriteLoadOK);
            // Set one step after finishLoad succeeded; from here on the destructor leaves the
            // handed-over data alone.
            r->handedOver = 1;
            r->state = kSpriteReqFinished;
            return true;
        case kSpriteReqDeleted:
            Post(r, kSpriteLoadDeleted);
            r->state = kSpriteReqFinished;
            return true;
        case kSpriteReqCancelled:
            r->state = kSpriteReqFinished;
            return true;
        case kSpriteReqEnd:
            r->state = kSpriteReqFinished;
            return false;
        case kSpriteReqNoStart:
        case kSpriteReqReadFail:
        case kSpriteReqDecodeFail:
        case kSpriteReqTakeFail: {
            // The order must match states 12 to 15: state 14 gives index 2, decode failed.
            static const int kStatus[] = {kSpriteLoadNoStart, kSpriteLoadReadFailed, kSpriteLoadDecodeFailed,
                                          kSpriteLoadTakeFailed};
            // A request cancelled on its way to a failure posts nothing.
            if (!r->cancelled) Post(r, kStatus[r->state - kSpriteReqNoStart]);
            r->state = kSpriteReqEnd;
            return false;
        }
        default:  // 1, 3, 5 wait for their owners; 11 is removed by the update
            return false;
    }
}

// The lock ends on return, so another thread must hold the mutex itself from the search until it
// is done with the pointer.
SpriteLoadRequest* TextureLoadManager::FindSpriteRequest(int id) {
    MutexLock lock(mutex);
    for (SpriteLoadRequest* r = spriteRequests.head; r; r = r->next)
        if (r->id == id) return r;
    return nullptr;
}

// Returns the first match in list order, although a sprite can have several requests listed.
int TextureLoadManager::FindSpriteRequestId(int sprite) {
    MutexLock lock(mutex);
    for (SpriteLoadRequest* r = spriteRequests.head; r; r = r->next)
        if (r->sprite == sprite) return r->id;
    return -1;
}

void TextureLoadManager::CancelSpriteRequest(SpriteLoadRequest* r) {
    MutexLock lock(mutex);
    if (r) r->cancelled = 1;
}
void TextureLoadManager::CancelSpriteRequests(int sprite) {
    MutexLock lock(mutex);
    for (SpriteLoadRequest* r = spriteRequests.head; r; r = r->next)
        if (r->sprite == sprite) r->cancelled = 1;
}
// When picked up in state 2, 4 or 6 this flag leads to a posted kSpriteLoadDeleted, whereas a
// cancel ends silently.
void TextureLoadManager::DetachSpriteRequest(SpriteLoadRequest* r) {
    MutexLock lock(mutex);
    if (r) r->spriteDeleted = 1;
}
void TextureLoadManager::DetachSpriteRequests(int sprite) {
    MutexLock lock(mutex);
    for (SpriteLoadRequest* r = spriteRequests.head; r; r = r->next)
        if (r->sprite == sprite) r->spriteDeleted = 1;
}
