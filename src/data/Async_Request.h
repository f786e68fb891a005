// The asynchronous request list: everything that finishes outside the
// script's flow (buffer save/load, zip jobs, posted maps, later HTTP) is a
// request on one list. Once per step the HTTP stage of the run loop lets each
// request do its pending work and turns every finished one (state 7) into an
// asynchronous Other event whose async_load is the map its poll callback
// made; then the map and the request are destroyed.
// Locks: "HttpMutex" guards the list and every state; the stage and the
// constructor take "DsMutex" inside it, never the other way round.
#pragma once
#include <cstdint>

class HTTP_REQ_CONTEXT;

// Builds the event payload once the request is done: writes a map index to
// *map and answers the event subtype (below 60: no event).
using AsyncPollFn = int32_t (*)(HTTP_REQ_CONTEXT* request, void* user, int32_t* map);
using AsyncCleanupFn = void (*)(HTTP_REQ_CONTEXT* request);
using AsyncWorkerFn = void (*)(HTTP_REQ_CONTEXT* request);

constexpr int32_t kAsyncStateDone = 7;

class HTTP_REQ_CONTEXT {
public:
    HTTP_REQ_CONTEXT* m_next = nullptr;
    uint8_t* m_resultBuffer = nullptr;
    void* m_userData = nullptr;
    char* m_url = nullptr;
    AsyncPollFn m_poll = nullptr;
    AsyncCleanupFn m_cleanup = nullptr;
    AsyncWorkerFn m_worker = nullptr;
    bool m_enabled = true;
    int32_t m_state = 1;
    int32_t m_id = 0;
    int32_t m_status = 200;
    int32_t m_headerMap = -1;
    int32_t m_reserved0 = 0;
    int32_t m_bufferLength = 0;
    int32_t m_dataLength = 0;
    int32_t m_reserved1 = -1;

    // Links the request at the tail (append, list not empty) or the head.
    HTTP_REQ_CONTEXT(const char* url, int32_t bufferLength, AsyncPollFn poll, AsyncCleanupFn cleanup, void* user,
                     bool append);
    virtual ~HTTP_REQ_CONTEXT();
    HTTP_REQ_CONTEXT(const HTTP_REQ_CONTEXT&) = delete;
    HTTP_REQ_CONTEXT& operator=(const HTTP_REQ_CONTEXT&) = delete;

    // "Key: value" lines into the header map (first value of a key kept).
    void ParseResponseHeaders(const char* text);
    // Marks the request done under "HttpMutex" (any thread).
    void MarkDone();
};

class Mutex;
// "HttpMutex" (recursive): owners that fill in a request after creating it
// on another thread hold it meanwhile.
Mutex* AsyncRequests_Lock();

// Posts a ready map as an event of the subtype (the map, and the buffer when
// given, are destroyed after the event ran). Answers the request id.
int32_t AsyncEvent_PostMap(int32_t map, int32_t subtype);
int32_t AsyncEvent_PostMapWithBuffer(int32_t map, int32_t buffer, int32_t subtype);

// The per-step pass (installed as the run loop's HTTP stage).
void AsyncRequests_Stage();
// Shutdown: every request still listed is cancelled (its cleanup runs, its
// map and buffer are freed) and destroyed.
void AsyncRequests_Shutdown();
// The id the next request will receive.
int32_t AsyncRequests_NextId();
// Requests on the list (tests).
int32_t AsyncRequests_Count();
// Installs the stage, the shutdown finaliser and the posting entries of
// the extension table; provides event_perform_async.
void AsyncRequests_ProvideBuiltins();
