// The libcurl transport of HTTP requests (see Http_Linux.h). Only the main
// thread touches the multi handle; the request list's lock guards states.
// libcurl (and the thirty-odd libraries it needs) is opened on the first
// request rather than linked, so a run or a tool that makes none never loads
// it; without it every request fails as one libcurl could not start.
#include "net/Http_Linux.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "core/Mutex.h"
#include "core/RValue.h"
#include "data/DS_Manager.h"
#include "game/Kestrelon.h"
#include "game/Run_Main.h"

namespace {

// Values for m_state while this transport owns a request; kAsyncStateDone replaces them once it
// finishes or fails. Launch picks one of the two waiting values by whether the request carries a
// body.
constexpr int32_t kStateStarted = 1;
constexpr int32_t kStateWaitingBody = 8;
constexpr int32_t kStateWaitingNoBody = 9;
// A response (or its header block) larger than this ends the transfer with
// an error instead of growing memory without bound.
constexpr int64_t kMaxResponseBytes = int64_t(1) << 30;
// Counts the header bytes gathered over the whole response, not those of a single line.
constexpr int64_t kMaxHeaderBytes = int64_t(1) << 20;

// The libcurl entry points the transport uses, resolved from the library.
struct CurlApi {
    // The members must stay in the order of kCurlSymbols, because Curl() fills this struct as a
    // plain array of pointers: slot 0 gets the first name, slot 12 the last.
    CURLcode (*global_init)(long);
    void (*global_cleanup)();
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    CURLM* (*multi_init)();
    CURLMcode (*multi_add_handle)(CURLM*, CURL*);
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
    CURLMcode (*multi_perform)(CURLM*, int*);
    CURLMcode (*multi_cleanup)(CURLM*);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
};
constexpr const char* kCurlSymbols[] = {"curl_global_init",        "curl_global_cleanup",  "curl_easy_init",
                                        "curl_easy_setopt",        "curl_easy_getinfo",    "curl_easy_cleanup",
                                        "curl_multi_init",         "curl_multi_add_handle", "curl_multi_remove_handle",
                                        "curl_multi_perform",      "curl_multi_cleanup",   "curl_slist_append",
                                        "curl_slist_free_all"};
// Catches a name or member added on one side only. It cannot see two entries swapped, which would
// call the wrong function through the wrong signature.
static_assert(sizeof(CurlApi) == sizeof(kCurlSymbols) / sizeof(kCurlSymbols[0]) * sizeof(void*));

// The library's entry points, or null when it cannot be opened or lacks one
// (tried once; the handle stays open for the run).
const CurlApi* Curl() {
    static CurlApi api;
    static int state = 0;  // 0: not tried, 1: loaded, -1: unavailable
    if (state == 0) {
        // Set before the attempt, so a failed load is remembered and later calls return null
        // without trying again.
        state = -1;
        if (void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL)) {
            void** slots = reinterpret_cast<void**>(&api);
            bool all = true;
            // The lookup stands to the left of the && so that it runs for each slot, even after an
            // earlier name was missing.
            for (size_t i = 0; i < sizeof(kCurlSymbols) / sizeof(kCurlSymbols[0]); i++)
                all = (slots[i] = dlsym(h, kCurlSymbols[i])) != nullptr && all;
            if (all) state = 1;
            else dlclose(h);
        }
    }
    return state == 1 ? &api : nullptr;
}

bool s_curlInitialised = false;
// Made by Http_Start when absent and released by Http_Poll once no request is active or waiting,
// so it may come and go many times in a run.
CURLM* s_multi = nullptr;
// The request on the wire, or null when the wire is free. Launch and Http_Poll decide by it alone
// whether another may start.
HTTP_REQ_CONTEXT_LINUX* s_active = nullptr;
// Waiting requests, oldest first.
std::deque<HTTP_REQ_CONTEXT_LINUX*> s_waiting;
bool s_debug = false;

void Print(const char* text) { g_pConsole->Output("%s", text); }

// libcurl calls this from multi_perform with each piece of the body. Returning anything but the
// byte count it was given ends the transfer, which is how the size limit and a failed allocation
// are reported.
size_t BodyReceiver(char* data, size_t size, size_t count, void* user)
{
    auto* r = static_cast<HTTP_REQ_CONTEXT_LINUX*>(user);
    const size_t n = size * count;
    const int64_t received = r->m_dataLength;
    if (received + int64_t(n) > kMaxResponseBytes) return 0;  // libcurl ends the transfer with a write error
    // The >= keeps at least one byte free behind the data. With a 131072-byte buffer holding
    // 131000 bytes, a piece of 72 reaches 131072 and grows it: partSize is 262144, doubling gives
    // 262144 too, so that is the new length.
    if (received + int64_t(n) >= r->m_bufferLength) {
        const int64_t partSize = received + int64_t(n) + kHttpResultBufferSize;
        if (s_debug) g_pConsole->Output("Growing http buffer to %d bytes\n", int32_t(partSize));
        // Reserve geometrically so a long answer is not copied over and over.
        const int64_t size = std::min<int64_t>(std::max<int64_t>(partSize, int64_t(r->m_bufferLength) * 2),
                                               kMaxResponseBytes + kHttpResultBufferSize);
        auto* grown = static_cast<uint8_t*>(KN_ALLOC(size_t(size)));
        if (!grown) return 0;
        if (r->m_resultBuffer && received > 0) std::memcpy(grown, r->m_resultBuffer, size_t(received));
        KN_FREE(r->m_resultBuffer);
        r->m_resultBuffer = grown;
        // Fits in 32 bits because the length is capped at 2^30 + 131072.
        r->m_bufferLength = int32_t(size);
    }
    std::memcpy(r->m_resultBuffer + received, data, n);
    r->m_dataLength = int32_t(received + int64_t(n));
    return n;
}

// Appends one piece of the header block, following the same return rule as BodyReceiver. The block
// grows by exactly what arrives and stays NUL-terminated after each call, so ParseResponseHeaders
// can read it as text.
size_t HeaderReceiver(char* data, size_t size, size_t count, void* user)
{
    auto* r = static_cast<HTTP_REQ_CONTEXT_LINUX*>(user);
    const size_t n = size * count;
    if (r->m_responseHeadersLength + int64_t(n) > kMaxHeaderBytes) return 0;
    auto* grown = static_cast<char*>(KN_ALLOC(size_t(r->m_responseHeadersLength) + n + 1));
    // The old block is still attached to the request here and is freed with it.
    if (!grown) return 0;
    if (r->m_responseHeaders) std::memcpy(grown, r->m_responseHeaders, size_t(r->m_responseHeadersLength));
    std::memcpy(grown + r->m_responseHeadersLength, data, n);
    r->m_responseHeadersLength += int64_t(n);
    grown[r->m_responseHeadersLength] = 0;
    KN_FREE(r->m_responseHeaders);
    r->m_responseHeaders = grown;
    return n;
}

// Finishes a request that never reached the wire: status 0 and the done state, set together under
// the list's lock.
void MarkFailed(HTTP_REQ_CONTEXT_LINUX* r)
{
    MutexLock http(AsyncRequests_Lock());
    r->m_status = 0;
    r->m_state = kAsyncStateDone;
}

// Puts a request on the wire, creating the library state and the multi handle when needed. On
// failure the request is marked done and s_active stays null, which the loop in Http_Poll relies
// on to move on to the next one.
void Http_Start(HTTP_REQ_CONTEXT_LINUX* r)
{
    const CurlApi* curl = Curl();
    if (curl && !s_curlInitialised) {
        curl->global_init(CURL_GLOBAL_ALL);
        s_curlInitialised = true;
    }
    if (curl && !s_multi) s_multi = curl->multi_init();
    // s_multi can only be set through a loaded library, so a non-null easy handle also proves that
    // curl is not null below.
    CURL* easy = s_multi ? curl->easy_init() : nullptr;
    if (!easy) {
        if (s_debug) Print("Error starting http request\n");
        MarkFailed(r);
        Print("done 1\n");
        return;
    }
    r->m_easy = easy;
    // libcurl writes into the request itself, so the request must outlive its easy handle; the
    // destructor detaches the handle first for this reason.
    curl->easy_setopt(easy, CURLOPT_ERRORBUFFER, r->m_errorText);
    curl->easy_setopt(easy, CURLOPT_URL, r->m_url ? r->m_url : "");
    curl->easy_setopt(easy, CURLOPT_WRITEFUNCTION, BodyReceiver);
    curl->easy_setopt(easy, CURLOPT_WRITEDATA, r);
    curl->easy_setopt(easy, CURLOPT_HEADERFUNCTION, HeaderReceiver);
    curl->easy_setopt(easy, CURLOPT_HEADERDATA, r);
    curl->easy_setopt(easy, CURLOPT_USERAGENT, "libcurl-agent/1.0");
    if (r->m_bodyLength > 0) {
        // The size has to be set before CURLOPT_COPYPOSTFIELDS, which copies that many bytes.
        // Without it libcurl would measure the body with strlen and cut binary data at its first
        // zero byte.
        curl->easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r->m_bodyLength));
        curl->easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, reinterpret_cast<const char*>(r->m_body));
    }
    // Replaces only the method word of the request line, so a body can go out under PUT or another
    // method although the options above would make it a POST.
    curl->easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r->m_method ? r->m_method : "GET");
    if (r->m_headerList) curl->easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(r->m_headerList));
    // A stalled server ends the request with an error instead of holding
    // the queue for ever.
    curl->easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
    // Together with the next option: less than one byte per second for 60 seconds counts as
    // stalled.
    curl->easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl->easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 60L);
    // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
    // several threads.
    curl->easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // This only registers the transfer; the data moves in the multi_perform calls of Http_Poll.
    curl->multi_add_handle(s_multi, easy);
    {
        MutexLock http(AsyncRequests_Lock());
        r->m_state = kStateStarted;
    }
    s_active = r;
}

// Starts the request now when the wire is free, else queues it.
HTTP_REQ_CONTEXT_LINUX* Launch(HTTP_REQ_CONTEXT_LINUX* r)
{
    // A request that could not start comes back already done, so callers must not assume that it
    // is still in progress.
    if (!s_active) {
        Http_Start(r);
    } else {
        MutexLock http(AsyncRequests_Lock());
        r->m_state = r->m_bodyLength > 0 ? kStateWaitingBody : kStateWaitingNoBody;
        s_waiting.push_back(r);
    }
    return r;
}

// Copies the text with its terminator but leaves the terminator out of the length: "abc" takes 4
// bytes and sends 3. Null or empty text leaves the request without a body.
void SetTextBody(HTTP_REQ_CONTEXT_LINUX* r, const char* text)
{
    const size_t n = text ? std::strlen(text) : 0;
    if (n == 0) return;
    r->m_body = static_cast<uint8_t*>(KN_ALLOC(n + 1));
    std::memcpy(r->m_body, text, n + 1);
    r->m_bodyLength = int64_t(n);
}

// Takes the active request's handle out of the multi handle before destroying it, the order
// libcurl requires. Clearing m_easy makes a second call do nothing.
void DetachEasy()
{
    if (!s_active || !s_active->m_easy) return;
    // A handle exists only when the library was loaded.
    Curl()->multi_remove_handle(s_multi, static_cast<CURL*>(s_active->m_easy));
    Curl()->easy_cleanup(static_cast<CURL*>(s_active->m_easy));
    s_active->m_easy = nullptr;
}

void Http_Stage()
{
    // Polling first lets a request that finishes in this step be collected by the pass that
    // follows, not one step later.
    Http_Poll();
    AsyncRequests_Stage();
}

}  // namespace

HTTP_REQ_CONTEXT_LINUX::HTTP_REQ_CONTEXT_LINUX(const char* url, AsyncPollFn poll, AsyncCleanupFn cleanup,
                                               void* user)
    : HTTP_REQ_CONTEXT(url, kHttpResultBufferSize, poll, cleanup, user, false)
{
}

HTTP_REQ_CONTEXT_LINUX::~HTTP_REQ_CONTEXT_LINUX()
{
    // A request destroyed while on the wire or waiting (shutdown) leaves
    // the transport first.
    if (s_active == this) {
        DetachEasy();
        s_active = nullptr;
    }
    // Drops the pointer from the queue so that Http_Poll cannot start a deleted request.
    s_waiting.erase(std::remove(s_waiting.begin(), s_waiting.end(), this), s_waiting.end());
    KN_FREE(m_method);
    KN_FREE(m_responseHeaders);
    KN_FREE(m_body);
    // libcurl does not copy the header list, so it is freed only after the easy handle is gone. A
    // list exists only if Curl() succeeded.
    if (m_headerList) Curl()->slist_free_all(static_cast<curl_slist*>(m_headerList));
}

void Http_SetDebug(bool on) { s_debug = on; }

HTTP_REQ_CONTEXT_LINUX* Http_Get(const char* url, int32_t, AsyncPollFn poll, AsyncCleanupFn cleanup, void* user)
{
    auto* r = new HTTP_REQ_CONTEXT_LINUX(url, poll, cleanup, user);
    // Duplicated because the destructor frees m_method, so a literal must not be stored here.
    r->m_method = String_Duplicate("GET");
    return Launch(r);
}

HTTP_REQ_CONTEXT_LINUX* Http_PostString(const char* url, const char* body, AsyncPollFn poll,
                                        AsyncCleanupFn cleanup, void* user)
{
    auto* r = new HTTP_REQ_CONTEXT_LINUX(url, poll, cleanup, user);
    r->m_method = String_Duplicate("POST");
    SetTextBody(r, body);
    return Launch(r);
}

HTTP_REQ_CONTEXT_LINUX* Http_Request(const char* url, const char* method, const char* headers, const void* body,
                                     AsyncPollFn poll, AsyncCleanupFn cleanup, int32_t destBuffer,
                                     int64_t bodyLength, bool cookies)
{
    auto* r = new HTTP_REQ_CONTEXT_LINUX(url, poll, cleanup, nullptr);
    r->m_method = String_Duplicate(method && *method ? method : "GET");
    r->m_destBuffer = destBuffer;
    r->m_cookies = cookies;
    // Splits the text at line ends into one list entry per header and skips blank lines: "A:
    // 1\r\n\r\nB: 2" gives "A: 1" and "B: 2". Without the library no list is made, and Launch then
    // fails the request.
    if (headers && Curl()) {
        curl_slist* list = nullptr;
        const char* p = headers;
        while (*p) {
            const size_t len = std::strcspn(p, "\r\n");
            if (len > 0) list = Curl()->slist_append(list, std::string(p, len).c_str());
            p += len;
            while (*p == '\r' || *p == '\n') ++p;
        }
        r->m_headerList = list;
    }
    // A negative length means text, zero means no body, and a positive one copies exactly that
    // many bytes, zeros included.
    if (body) {
        if (bodyLength < 0) {
            SetTextBody(r, static_cast<const char*>(body));
        } else if (bodyLength > 0) {
            r->m_body = static_cast<uint8_t*>(KN_ALLOC(size_t(bodyLength)));
            std::memcpy(r->m_body, body, size_t(bodyLength));
            r->m_bodyLength = bodyLength;
        }
    }
    return Launch(r);
}

// Advances the active transfer without waiting. Once it ends, the result is published, the handle
// is released and the next waiting request starts.
void Http_Poll()
{
    if (!s_active || !s_multi) return;
    int running = 0;
    Curl()->multi_perform(s_multi, &running);
    // Only one transfer is attached at a time, so a count of zero means that this one has ended,
    // whether well or badly.
    if (running > 0) return;
    HTTP_REQ_CONTEXT_LINUX* r = s_active;
    // Stays 0 when no response arrived, for example after a failed connection.
    long code = 0;
    Curl()->easy_getinfo(static_cast<CURL*>(r->m_easy), CURLINFO_RESPONSE_CODE, &code);
    if (r->m_errorText[0]) g_pConsole->Output("Http Error: %s\n", r->m_errorText);
    {
        // The status and parsed headers are filled in before the done state, all under the lock,
        // so a reader holding it never sees a finished request with half its results.
        MutexLock http(AsyncRequests_Lock());
        DSLockGuard ds;
        r->m_status = int32_t(code);
        r->ParseResponseHeaders(r->m_responseHeaders);
        r->m_state = kAsyncStateDone;
    }
    DetachEasy();
    s_active = nullptr;
    // Loops because Http_Start may fail at once and leave s_active null; the next waiting request
    // then gets its turn in the same step.
    while (!s_waiting.empty() && !s_active) {
        HTTP_REQ_CONTEXT_LINUX* next = s_waiting.front();
        s_waiting.pop_front();
        Http_Start(next);
    }
    if (s_active) return;
    Print("done 1\n");
    Curl()->multi_cleanup(s_multi);
    s_multi = nullptr;
}

// Tears down from the inside out: easy handle, multi handle, then the library's global state. The
// requests themselves are not deleted here.
void Http_Shutdown()
{
    if (!s_curlInitialised) return;
    Print("done 1\n");
    if (s_multi) {
        DetachEasy();
        Curl()->multi_cleanup(s_multi);
        s_multi = nullptr;
    }
    // With s_active and the queue cleared, destructors that run later no longer touch the multi
    // handle.
    s_active = nullptr;
    s_waiting.clear();
    Curl()->global_cleanup();
    s_curlInitialised = false;
}

void Http_InstallStage()
{
    g_pfnHttpStage = Http_Stage;
    Runner_SetShutdownHook(26, Http_Shutdown);
}
