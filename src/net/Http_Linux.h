// HTTP transfers over libcurl's multi interface, driven once per step from
// the asynchronous stage. Requests are records on the asynchronous request
// list; one is on the wire at a time, the others wait and start oldest first.
#pragma once
#include <cstdint>

#include "data/Async_Request.h"

class IBuffer;

constexpr int32_t kHttpResultBufferSize = 131072;

class HTTP_REQ_CONTEXT_LINUX : public HTTP_REQ_CONTEXT {
public:
    HTTP_REQ_CONTEXT_LINUX(const char* url, AsyncPollFn poll, AsyncCleanupFn cleanup, void* user);
    ~HTTP_REQ_CONTEXT_LINUX() override;

    char* m_method = nullptr;
    char* m_responseHeaders = nullptr;
    int64_t m_responseHeadersLength = 0;
    void* m_easy = nullptr;
    char m_errorText[256] = {};
    void* m_headerList = nullptr;  // curl_slist
    uint8_t* m_body = nullptr;     // request body (owned), sent whole
    int64_t m_bodyLength = 0;
    int32_t m_destBuffer = -1;  // buffer receiving the response (http_request), or -1
    bool m_cookies = false;
};

// Creators: each answers the new request (already on the list and either
// started or waiting).
HTTP_REQ_CONTEXT_LINUX* Http_Get(const char* url, int32_t unused, AsyncPollFn poll, AsyncCleanupFn cleanup,
                                 void* user);
HTTP_REQ_CONTEXT_LINUX* Http_PostString(const char* url, const char* body, AsyncPollFn poll,
                                        AsyncCleanupFn cleanup, void* user);
// bodyLength < 0: body is a NUL-terminated text; otherwise that many bytes.
HTTP_REQ_CONTEXT_LINUX* Http_Request(const char* url, const char* method, const char* headers, const void* body,
                                     AsyncPollFn poll, AsyncCleanupFn cleanup, int32_t destBuffer,
                                     int64_t bodyLength, bool cookies);

// Once per step, before finished requests are collected.
void Http_Poll();
void Http_Shutdown();
// Set by the script builtins: the transport reports buffer growth.
void Http_SetDebug(bool on);

// Installs the HTTP stage (Http_Poll, then the request list's own pass)
// and the shutdown finaliser; run after the request list's start-up.
void Http_InstallStage();
// The script builtins http_* (provided by name; installs the stage too).
void Http_ProvideBuiltins();
