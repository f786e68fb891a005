// The asynchronous request list and its per-step stage (see Async_Request.h).
#include "data/Async_Request.h"

#include <cstring>
#include <string>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/MemoryManager.h"
#include "core/Mutex.h"
#include "data/Buffer_Manager.h"
#include "data/DS_AsyncMap.h"
#include "data/DS_Manager.h"
#include "data/DS_Map.h"
#include "game/Kestrelon.h"
#include "game/Run_Main.h"
#include "data/Extension_Main.h"
#include "vm/Variable_BuiltIn.h"

namespace {

// Linked through m_next and guarded by HttpLock(). Head and tail are null together, so a non-null
// head means s_tail can be dereferenced.
HTTP_REQ_CONTEXT* s_head = nullptr;
// The last request: appending is then constant work, however many events
// a busy step posts.
HTTP_REQ_CONTEXT* s_tail = nullptr;
// Ids grow by one in creation order, which lets the stage tell requests made during its own pass
// from older ones.
int32_t s_nextId = 0;

// The mutex must let its owner lock it again: posting an event holds it while the request's
// constructor takes it a second time.
Mutex* HttpLock()
{
    static Mutex* lock = new Mutex("HttpMutex");
    return lock;
}

// Owned by its request through m_userData and freed by MapCleanup. A negative buffer means there
// is none.
struct AsyncEventMapRecord {
    int32_t map;
    int32_t subtype;
    int32_t buffer;
};

int32_t MapPoll(HTTP_REQ_CONTEXT*, void* user, int32_t* map)
{
    auto* rec = static_cast<AsyncEventMapRecord*>(user);
    if (!rec) return -1;
    *map = rec->map;
    return rec->subtype;
}

void MapCleanup(HTTP_REQ_CONTEXT* request)
{
    auto* rec = static_cast<AsyncEventMapRecord*>(request->m_userData);
    if (!rec) return;
    DS_DestroyMap(rec->map);  // nothing when the stage already destroyed it
    if (rec->buffer >= 0) Buffer_Free(rec->buffer);
    delete rec;
    request->m_userData = nullptr;
}

// Walks the links themselves, so the head needs no special case, while previous trails by one for
// the tail. With A then B, removing B clears A's link and makes A the tail. The request is not
// deleted.
void Unlink(HTTP_REQ_CONTEXT* request)
{
    HTTP_REQ_CONTEXT* previous = nullptr;
    for (HTTP_REQ_CONTEXT** p = &s_head; *p; previous = *p, p = &(*p)->m_next)
        if (*p == request) {
            *p = request->m_next;
            if (s_tail == request) s_tail = previous;
            request->m_next = nullptr;
            return;
        }
}

}  // namespace

HTTP_REQ_CONTEXT::HTTP_REQ_CONTEXT(const char* url, int32_t bufferLength, AsyncPollFn poll, AsyncCleanupFn cleanup,
                                   void* user, bool append)
    : m_userData(user), m_poll(poll), m_cleanup(cleanup)
{
    MutexLock http(HttpLock());
    if (bufferLength > 0) {
        m_resultBuffer = static_cast<uint8_t*>(KN_ALLOC(size_t(bufferLength)));
        // The length is recorded only after the allocation succeeds, so a failed one is never
        // described as having room.
        if (m_resultBuffer) {
            std::memset(m_resultBuffer, 0xFF, size_t(bufferLength));
            m_bufferLength = bufferLength;
        }
    }
    if (url) m_url = String_Duplicate(url);
    m_id = s_nextId++;
    m_headerMap = DS_CreateMapFromPairs(0);
    if (append && s_head) {
        s_tail->m_next = this;
        s_tail = this;
    } else {
        m_next = s_head;
        s_head = this;
        // No successor means the list was empty, so the new head is the tail as well.
        if (!m_next) s_tail = this;
    }
}

// Neither unlinks the request nor runs m_cleanup; whoever deletes a listed request must do both
// first.
HTTP_REQ_CONTEXT::~HTTP_REQ_CONTEXT()
{
    MutexLock http(HttpLock());
    KN_FREE(m_resultBuffer);
    KN_FREE(m_url);
    if (m_headerMap != -1) DS_DestroyMap(m_headerMap);
}

// Splits each line at its first ": ". For "Content-Type: text/html", sep is 12, so the key is the
// first 12 characters and the value starts at index 14. Lines without the separator, such as a
// status line, are skipped.
void HTTP_REQ_CONTEXT::ParseResponseHeaders(const char* text)
{
    if (!text) return;
    const char* p = text;
    while (*p) {
        const size_t len = std::strcspn(p, "\r\n");
        std::string line(p, len);
        const size_t sep = line.find(": ");
        if (sep != std::string::npos) {
            const std::string key = line.substr(0, sep);
            // DS_MapAddString keeps a key's first value.
            DS_MapAddString(m_headerMap, key.c_str(), line.c_str() + sep + 2);
        }
        p += len;
        while (*p == '\r' || *p == '\n') ++p;
    }
}

void HTTP_REQ_CONTEXT::MarkDone()
{
    MutexLock http(HttpLock());
    m_state = kAsyncStateDone;
}

// Takes over the map and the buffer: both are released once the event has run, or at shutdown.
int32_t AsyncEvent_PostMapWithBuffer(int32_t map, int32_t buffer, int32_t subtype)
{
    // Held until the id has been read, because after that the stage may run the request and delete
    // it.
    MutexLock http(HttpLock());
    auto* rec = new AsyncEventMapRecord{map, subtype, buffer};
    auto* request = new HTTP_REQ_CONTEXT(nullptr, 0, MapPoll, MapCleanup, rec, true);
    request->m_state = kAsyncStateDone;
    return request->m_id;
}

int32_t AsyncEvent_PostMap(int32_t map, int32_t subtype) { return AsyncEvent_PostMapWithBuffer(map, -1, subtype); }

// Runs workers and fires the events of finished requests, holding both locks throughout, event
// code included.
void AsyncRequests_Stage()
{
    MutexLock http(HttpLock());
    DSLockGuard ds;
    // Requests made by this pass's events wait for the next pass, so an
    // event that posts another cannot keep the step here for ever.
    const int32_t lastId = s_nextId - 1;
    HTTP_REQ_CONTEXT* r = s_head;
    while (r) {
        if (!r->m_enabled || r->m_id > lastId) {
            r = r->m_next;
            continue;
        }
        if (r->m_worker) r->m_worker(r);
        if (r->m_state != kAsyncStateDone) {
            r = r->m_next;
            continue;
        }
        Unlink(r);
        int32_t map = -1;
        g_AsyncLoadMap = -1;
        // The request is off the list: whatever the event does (a script
        // error escaping included), its map and the request are released.
        struct Finish {
            HTTP_REQ_CONTEXT* r;
            int32_t* map;
            ~Finish()
            {
                // The map goes before the cleanup, and the cleanup before the delete, since it
                // still reads the request's m_userData.
                if (*map >= 0) DS_DestroyMap(*map);
                g_AsyncLoadMap = -1;
                if (r->m_cleanup) r->m_cleanup(r);
                delete r;
            }
        } finish{r, &map};
        // Without a poll function, or with a subtype below 60, no event fires, yet the request is
        // still released.
        const int32_t subtype = r->m_poll ? r->m_poll(r, r->m_userData, &map) : -1;
        if (subtype >= 60) {
            g_AsyncLoadMap = map;
            HandleAsyncOther(subtype);
        }
        // The event may have changed the list, so the walk restarts at the head. Finished requests
        // are already unlinked and newer ids are skipped, so this ends; unfinished requests passed
        // earlier have their workers called again.
        r = s_head;
    }
}

void AsyncRequests_Shutdown()
{
    MutexLock http(HttpLock());
    DSLockGuard ds;
    // Releases every request without firing its event. The head is read afresh each round, so the
    // list may change during a cleanup.
    while (HTTP_REQ_CONTEXT* r = s_head) {
        s_head = r->m_next;
        if (!s_head) s_tail = nullptr;
        r->m_next = nullptr;
        if (r->m_cleanup) r->m_cleanup(r);
        delete r;
    }
}

Mutex* AsyncRequests_Lock() { return HttpLock(); }

// Only peeks at the next id without reserving it; another thread can take it unless the caller
// holds AsyncRequests_Lock().
int32_t AsyncRequests_NextId()
{
    MutexLock http(HttpLock());
    return s_nextId;
}

int32_t AsyncRequests_Count()
{
    MutexLock http(HttpLock());
    int32_t n = 0;
    for (HTTP_REQ_CONTEXT* r = s_head; r; r = r->m_next) ++n;
    return n;
}

namespace {

void F_EventPerformAsync(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    const int32_t subtype = Arg_GetInt32(args, 0);
    const int32_t map = Arg_GetRef(args, 1, REFTYPE_DS_MAP, 0, nullptr, true, false);
    AsyncEvent_PostMap(map, subtype);
}

void ExtPostMap(int32_t map, int32_t subtype) { AsyncEvent_PostMap(map, subtype); }
// Extensions pass the subtype before the buffer, the reverse of AsyncEvent_PostMapWithBuffer, and
// both are int32_t, so a mix-up would compile.
void ExtPostMapWithBuffer(int32_t map, int32_t subtype, int32_t buffer)
{
    AsyncEvent_PostMapWithBuffer(map, buffer, subtype);
}

const BuiltinImpl kAsyncRequestImpls[] = {
    {"event_perform_async", F_EventPerformAsync},
};

}  // namespace

void AsyncRequests_ProvideBuiltins()
{
    (void)HttpLock();  // made at start-up, before any worker can race its creation
    g_pfnHttpStage = AsyncRequests_Stage;
    g_ExtensionServices.postMap = ExtPostMap;
    g_ExtensionServices.postMapWithBuffer = ExtPostMapWithBuffer;
    // A counter that is already set is left in place.
    if (!g_ExtensionServices.asyncRequestCounter) g_ExtensionServices.asyncRequestCounter = &s_nextId;
    Runner_SetShutdownHook(27, AsyncRequests_Shutdown);
    Builtin_Provide(kAsyncRequestImpls);
}
