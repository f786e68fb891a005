// Asynchronous buffer save and load: requests (alone or gathered into a named
// group whose files live in a folder of that name) that a request-list
// worker carries out at the next asynchronous stage; each request reports
// once as an event of subtype 72 with {"id", "status", "error"}.
#pragma once
#include <cstdint>

#include "data/Async_Request.h"

constexpr int32_t kAsyncSaveLoadSubtype = 72;

struct BufferAsyncEntry {
    BufferAsyncEntry* next = nullptr;
    int32_t buffer = -1;
    char* name = nullptr;
    uint8_t* data = nullptr;  // save: snapshot of the bytes
    int32_t size = -1;        // save: snapshot length; load: bytes to copy (-1 all)
    int32_t offset = 0;       // save: where the snapshot began; load: destination
    void* userRecord = nullptr;
    bool skip = false;
};

class ASYNC_SAVE_LOAD_REQ_CONTEXT : public HTTP_REQ_CONTEXT {
public:
    BufferAsyncEntry* m_entries = nullptr;
    char* m_group = nullptr;
    bool m_save = false;
    int32_t m_saveStatus = 1;  // 0 as soon as one file fails
    int32_t m_error = 0;
    bool m_fromGroupEnd = false;
    bool m_noFolder = false;
    void* m_user = nullptr;

    ASYNC_SAVE_LOAD_REQ_CONTEXT(AsyncPollFn poll);
    ~ASYNC_SAVE_LOAD_REQ_CONTEXT() override;
};

void BufferAsync_FreeEntries(BufferAsyncEntry* entries);
// Posts {"id", "status"} as a subtype-72 event (zip saving and extraction).
void BufferAsync_PostStatus(int32_t id, int32_t status);

int32_t Buffer_SaveAsync(int32_t buffer, const char* name, int32_t offset, int32_t size, AsyncPollFn poll,
                         void* userRecord, void* user, bool useGroup, const char* group);
int32_t Buffer_LoadAsync(int32_t buffer, const char* name, int32_t offset, int32_t size, AsyncPollFn poll,
                         void* userRecord, void* user, bool useGroup, const char* group);
// Takes ownership of entries; answers the request id or -1.
int32_t Buffer_AsyncQueueGroup(bool save, BufferAsyncEntry* entries, const char* group, bool fromGroupEnd,
                               AsyncPollFn poll, void* user, bool resetGroup);
bool Buffer_AsyncGroupActive();
void Buffer_AsyncWorker(HTTP_REQ_CONTEXT* request);
int32_t Buffer_AsyncResult(HTTP_REQ_CONTEXT* request, void* user, int32_t* map);

void BufferAsync_ProvideBuiltins();
