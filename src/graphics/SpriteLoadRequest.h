// Sprite load requests: the record that carries a run-time sprite load (an
// image file, or a skeleton's separate atlas pages) from the file reader and
// the decode jobs to the main thread, where the manager's per-frame update
// moves it on and posts the subtype-60 event with the outcome.
//
// The sprite side creates a request, hands it to
// TextureLoadManager::ProcessSpriteRequest once (state 0 -> 1, listed), and
// moves it on from its callbacks: to 6 after reading and decoding, or to 13
// (read failed) / 14 (decode failed). Callbacks on other threads take
// TextureLoadManager_Mutex(), find the request by id (FindSpriteRequest) and
// exchange its state atomically.
#pragma once
#include <atomic>
#include <cstdint>

#include "graphics/TextureLoadManager.h"

// Sprite request states.
enum : int32_t {
    kSpriteReqNew = 0,
    kSpriteReqWaiting = 1,
    kSpriteReqReadPages = 2,
    kSpriteReqWaitPages = 3,
    kSpriteReqDecodePages = 4,
    kSpriteReqWaitDecode = 5,
    kSpriteReqFinish = 6,
    kSpriteReqDone = 7,
    kSpriteReqDeleted = 8,
    kSpriteReqCancelled = 9,
    kSpriteReqEnd = 10,
    kSpriteReqFinished = 11,
    kSpriteReqNoStart = 12,   // status -3
    kSpriteReqReadFail = 13,  // status -4
    kSpriteReqDecodeFail = 14,  // status -5
    kSpriteReqTakeFail = 15,  // status -6
};

// Result statuses of the subtype-60 map.
enum : int32_t { kSpriteLoadOK = 0, kSpriteLoadDeleted = -2, kSpriteLoadNoStart = -3, kSpriteLoadReadFailed = -4,
                 kSpriteLoadDecodeFailed = -5, kSpriteLoadTakeFailed = -6 };

struct SpriteLoadRequest {
    SpriteLoadRequest(const char* fileName, int sprite, int imageCount, int xOrigin, int yOrigin, bool prefetch);
    ~SpriteLoadRequest();
    SpriteLoadRequest(const SpriteLoadRequest&) = delete;
    SpriteLoadRequest& operator=(const SpriteLoadRequest&) = delete;

    int32_t id = 0;
    int32_t sprite = -1;
    int32_t imageCount = 0;  // below 1 stored as 0
    int32_t xOrigin = 0, yOrigin = 0;
    uint8_t prefetch = 0;
    char* fileName = nullptr;  // owned copy
    uint8_t* bytes = nullptr;  // file bytes (memory manager)
    int32_t byteCount = 0;
    // Filled by the sprite side's decode callback.
    uint8_t* pixels = nullptr;  // decoded image (Image_FreePixels)
    int32_t width = 0, height = 0;
    void** frames = nullptr;  // imageCount blocks (memory manager), and the array itself
    float frameFloat[2] = {0, 0};
    int32_t frameInt[2] = {0, 0};
    float bounds[4] = {0, 0, 0, 0};  // left, top, right, bottom over the trimmed frames
    int32_t httpStatus = 200;
    // Skeleton pages (driven by the skeleton loader).
    void* skeleton = nullptr;  // freed through the skeleton free hook below
    char* atlasFolder = nullptr;
    uint8_t* atlasBytes = nullptr;
    int32_t atlasByteCount = 0;
    uint8_t* jsonBytes = nullptr;
    int32_t jsonByteCount = 0;
    char** pageNames = nullptr;
    void* pageNameStorage = nullptr;
    int32_t pageCount = 0;
    uint8_t** pageBytes = nullptr;
    int32_t* pageByteCounts = nullptr;
    uint8_t** pagePixels = nullptr;
    int32_t* pageWidths = nullptr;
    int32_t* pageHeights = nullptr;
    int32_t reserved = -1;
    std::atomic<int32_t> outstanding{0};
    std::atomic<int32_t> state{0};
    uint8_t cancelled = 0;
    uint8_t spriteDeleted = 0;
    uint8_t handedOver = 0;
    SpriteLoadRequest* next = nullptr;
    SpriteLoadRequest* prev = nullptr;
};

// What the sprite side and the skeleton loader supply. Every member may be
// null: a missing one makes the step that needs it fail as the machine says.
struct SpriteLoadHooks {
    // State 6: the sprite takes the loaded images; false: status -6.
    bool (*finishLoad)(SpriteLoadRequest* r) = nullptr;
    bool (*spriteExists)(int sprite) = nullptr;
    // Skeleton pages: the page callback receives each page's bytes (or null).
    void (*pageRead)(SpriteLoadRequest* r, int page, uint8_t* bytes, int count) = nullptr;
    // Queues the task that waits until outstanding is 0 and sets state 4
    // (prefetch) or 6; answers -1 when it could not queue.
    int64_t (*queuePagesReadTask)(int requestId) = nullptr;
    // Queues the page decodes (state 4) and the task that sets state 6;
    // answers -1 when it could not queue.
    int64_t (*queuePageDecodes)(int requestId) = nullptr;
    // Frees skeleton data the request still owns.
    void (*freeSkeleton)(void* skeleton) = nullptr;
    // Posts the subtype-60 map {filename, id, http_status, status}.
    void (*postResult)(const char* fileName, int sprite, int httpStatus, int status) = nullptr;
};
void SpriteLoad_SetHooks(const SpriteLoadHooks& hooks);
const SpriteLoadHooks& SpriteLoad_Hooks();

// The event subtype of a sprite load's result.
constexpr int32_t kSpriteLoadEventSubtype = 60;
