// The HTTP script builtins (file family): they prepare urls, headers and
// bodies, start transfers on the libcurl transport, and turn each finished
// transfer into the asynchronous event map of subtype 62.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "core/SaveArea.h"
#include "core/ValueText.h"
#include "data/Buffer_Manager.h"
#include "data/DS_AsyncMap.h"
#include "data/DS_Manager.h"
#include "data/DS_Map.h"
#include "core/IBuffer.h"
#include "linux/Support_FileM.h"
#include "net/Http_Linux.h"

namespace {

constexpr int32_t kHttpEvent = 62;

bool IsHttpUrl(const char* url)
{
    return url && (std::strncmp(url, "http://", 7) == 0 || std::strncmp(url, "https://", 8) == 0);
}

const char* UrlArg(RValue* args, int32_t i)
{
    return args[i].Kind() == VALUE_STRING ? RValue_StringText(&args[i]) : nullptr;
}

// Judged by received bytes alone: a 404 that comes with a page gives 0, an empty reply gives -1.
// The HTTP code travels separately as http_status.
int32_t Status(const HTTP_REQ_CONTEXT* r) { return r->m_dataLength > 0 ? 0 : -1; }

// Called when the transfer has ended; hands the new map out through map and returns the event
// subtype. Each map entry is a name, a number and a text, and the leading count must match the
// number of entries.
int32_t Http_TextResult(HTTP_REQ_CONTEXT* r, void* user, int32_t* map)
{
    std::string text(reinterpret_cast<const char*>(r->m_resultBuffer), size_t(r->m_dataLength > 0 ? r->m_dataLength : 0));
    *map = DS_CreateMapFromPairs(6, "id", double(r->m_id), nullptr, "url", 0.0, r->m_url ? r->m_url : "", "result",
                                 0.0, text.c_str(), "http_status", double(r->m_status), nullptr, "response_headers",
                                 double(r->m_headerMap), nullptr, "status", double(Status(r)), nullptr);
    KN_FREE(user);
    // Cleared after the free so the request does not keep a dangling pointer.
    r->m_userData = nullptr;
    return kHttpEvent;
}

// Writes the reply into the buffer that F_HttpRequest named as destination, from its current
// cursor on, and moves the cursor behind it. A cursor at 10 and 300 bytes lead to a seek to 310.
// If the buffer no longer exists, "result" is -1.
int32_t Http_BufferResult(HTTP_REQ_CONTEXT* r, void*, int32_t* map)
{
    auto* lr = static_cast<HTTP_REQ_CONTEXT_LINUX*>(r);
    double cursor = -1;
    if (IBuffer* b = Buffer_Get(lr->m_destBuffer)) {
        const int32_t start = b->m_cursor;
        if (r->m_dataLength > 0)
            Buffer_CopyFromMemory(b, r->m_resultBuffer, r->m_dataLength, 0, r->m_dataLength, start, true, false,
                                  false);
        b->Seek(0, start + (r->m_dataLength > 0 ? r->m_dataLength : 0));
        cursor = b->m_cursor;
        // Gives back the use that F_HttpRequest took when it started the request.
        if (b->m_useCount <= 0)
            g_pConsole->Output("Decrementing buffer ref count to less than zero\n");
        else
            --b->m_useCount;
    }
    *map = DS_CreateMapFromPairs(8, "id", double(r->m_id), nullptr, "url", 0.0, r->m_url ? r->m_url : "", "result",
                                 cursor, nullptr, "http_status", double(r->m_status), nullptr, "response_headers",
                                 double(r->m_headerMap), nullptr, "contentLength", double(r->m_dataLength), nullptr,
                                 "sizeDownloaded", double(r->m_dataLength), nullptr, "status", double(Status(r)),
                                 nullptr);
    return kHttpEvent;
}

// The user data is the file name as the script gave it; the save-area
// writer maps it (and refuses names that leave the save area).
int32_t Http_FileResult(HTTP_REQ_CONTEXT* r, void* user, int32_t* map)
{
    const char* name = static_cast<const char*>(user);
    // Here the status tells whether the file was written, not whether bytes arrived, so an empty
    // reply that is saved still gives 0.
    const bool written =
        name && SaveArea_WriteSaveFile(name, r->m_resultBuffer, r->m_dataLength > 0 ? r->m_dataLength : 0);
    char path[2048] = {};
    if (name) LoadSave_SavePath(path, sizeof path, name);
    *map = DS_CreateMapFromPairs(6, "id", double(r->m_id), nullptr, "url", 0.0, r->m_url ? r->m_url : "", "result",
                                 0.0, path, "http_status", double(r->m_status), nullptr, "response_headers",
                                 double(r->m_headerMap), nullptr, "status", double(written ? 0 : -1), nullptr);
    // The name is the copy F_HttpGetFile made, and this is where its ownership ends.
    KN_FREE(user);
    r->m_userData = nullptr;
    return kHttpEvent;
}

void F_HttpGet(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    // Set first, so each early return hands the script -1. A started request replaces it with the
    // id that later appears as "id" in the event map.
    RValue_InitReal(&result, -1);
    Http_SetDebug(true);
    const char* url = UrlArg(args, 0);
    if (!IsHttpUrl(url)) return;
    result.val = Http_Get(url, -1, Http_TextResult, nullptr, nullptr)->m_id;
}

void F_HttpPostString(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&result, -1);
    Http_SetDebug(true);
    const char* url = UrlArg(args, 0);
    if (!IsHttpUrl(url)) return;
    result.val = Http_PostString(url, Arg_GetString(args, 1), Http_TextResult, nullptr, nullptr)->m_id;
}

void F_HttpGetFile(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&result, -1);
    Http_SetDebug(true);
    const char* url = UrlArg(args, 0);
    if (!IsHttpUrl(url)) return;
    const char* name = Arg_GetString(args, 1);
    char path[2048];
    // A name the save area refuses (one that would lead outside it) starts nothing.
    if (!name || LoadSave_SavePath(path, sizeof path, name) != 0) return;
    // path served only as a check. The name is duplicated because the script's string may be gone
    // before the transfer ends; Http_FileResult frees the copy.
    result.val = Http_Get(url, -1, Http_FileResult, nullptr, String_Duplicate(name))->m_id;
}

bool EqualsIgnoringCase(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b)
        if (std::tolower((unsigned char)*a) != std::tolower((unsigned char)*b)) return false;
    // True only if both ended together: "Cookie" against "Cookies" compares the terminator with
    // 's' and fails.
    return *a == *b;
}

bool HasLineBreak(const std::string& t) { return t.find_first_of("\r\n") != std::string::npos; }

// Copies the converted text by its length, so embedded NULs survive for the caller to detect, and
// frees the original.
std::string TextOf(const RValue* v)
{
    int32_t len = 0;
    char* t = RValue_ToText(v, &len);
    std::string s = t ? std::string(t, size_t(len > 0 ? len : 0)) : std::string();
    KN_FREE(t);
    return s;
}

bool IsNumeric(const RValue& v)
{
    const uint32_t k = v.Kind();
    return k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_BOOL || k == VALUE_REF;
}

// Takes url, method, header map and body. The body is settled first, then the headers, whose
// Content-Length can shorten it, and the url is checked before anything starts.
void F_HttpRequest(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&result, -1);
    Http_SetDebug(true);
    // Body: a text, or a buffer handle.
    const char* bodyText = nullptr;
    IBuffer* buffer = nullptr;
    int32_t bufferIndex = -1;
    // -1 means no length is known yet.
    int64_t bodyLength = -1;
    if (args[3].Kind() == VALUE_STRING && RValue_StringText(&args[3]) && *RValue_StringText(&args[3])) {
        bodyText = RValue_StringText(&args[3]);
    } else if (IsNumeric(args[3])) {
        bufferIndex = Arg_GetRef(args, 3, REFTYPE_BUFFER, 0, nullptr, true, false);
        buffer = Buffer_Get(bufferIndex);
        if (buffer && buffer->m_usedSize > 0) bodyLength = buffer->m_usedSize;
    }
    // Headers, one "name: value\r\n" line per map entry.
    std::string headers;
    bool cookies = false;
    {
        // Held over both walks so the map stays the same between them, and released on the early
        // return as well.
        DSLockGuard ds;
        CDS_Map* map = IsNumeric(args[2]) ? DS_GetMap(Arg_GetInt32(args, 2)) : nullptr;
        if (map) {
            // The length must be final before any header line is written, hence a pass of its own.
            for (CDS_Map::Node* n = map->First(); n; n = map->Next(n)) {
                if (n->key.Kind() != VALUE_STRING) continue;
                const char* key = RValue_StringText(&n->key);
                if (!key) continue;
                if (EqualsIgnoringCase(key, "Content-Length")) {
                    const int64_t v = std::atoi(TextOf(&n->value).c_str());
                    // The header can shorten a buffer body but not lengthen it: with 100 bytes in
                    // the buffer, 40 gives 40 and 500 gives 100.
                    bodyLength = bodyLength >= 0 ? std::min(bodyLength, v) : v;
                }
                if (EqualsIgnoringCase(key, "Cookie")) cookies = true;
            }
            for (CDS_Map::Node* n = map->First(); n; n = map->Next(n)) {
                const std::string key = TextOf(&n->key);
                const std::string value =
                    key == "Content-Length" ? std::to_string(bodyLength) : TextOf(&n->value);
                // A line break in a name or value would let the script smuggle
                // further headers or a second request onto the wire; a NUL would
                // cut the line short.
                if (HasLineBreak(key) || HasLineBreak(value) || key.find('\0') != std::string::npos ||
                    value.find('\0') != std::string::npos)
                    return;
                headers += key + ": " + value + "\r\n";
            }
        }
    }
    const char* url = UrlArg(args, 0);
    if (!IsHttpUrl(url)) return;
    const char* method = Arg_GetString(args, 1);
    AsyncPollFn poll = Http_TextResult;
    const void* body = nullptr;
    int32_t dest = -1;
    if (bodyText) {
        body = bodyText;
        bodyLength = -1;
    } else if (bufferIndex >= 0 || buffer) {
        if (!buffer) {
            bodyLength = 0;
        } else if (buffer->m_usedSize > 0) {
            body = buffer->m_data;
            // Also catches a negative Content-Length: -5 against 100 bytes leaves -5 above, and
            // here it becomes 100.
            if (bodyLength > buffer->m_usedSize || bodyLength < 0) bodyLength = buffer->m_usedSize;
        } else {
            // An empty buffer is not a body but the place for the reply. Its use count is raised
            // for the duration of the transfer, and Http_BufferResult lowers it.
            dest = bufferIndex;
            ++buffer->m_useCount;
            bodyLength = -1;
            poll = Http_BufferResult;
        }
    } else {
        bodyLength = 0;
    }
    result.val = Http_Request(url, method, headers.c_str(), body, poll, nullptr, dest, bodyLength, cookies)->m_id;
}

void F_HttpGetRequestCrossorigin(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_InitString(&result, "");
}

// Accepts the call and leaves everything unchanged, the result included.
void F_HttpSetRequestCrossorigin(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}

// Script names and their functions. The functions are local to this unit, so a builtin without an
// entry here cannot be reached.
const BuiltinImpl kFunctionHttpImpls[] = {
    {"http_post_string", F_HttpPostString},
    {"http_get", F_HttpGet},
    {"http_get_file", F_HttpGetFile},
    {"http_request", F_HttpRequest},
    {"http_get_request_crossorigin", F_HttpGetRequestCrossorigin},
    {"http_set_request_crossorigin", F_HttpSetRequestCrossorigin},
};

}  // namespace

void Http_ProvideBuiltins()
{
    Http_InstallStage();
    Builtin_Provide(kFunctionHttpImpls);
}
