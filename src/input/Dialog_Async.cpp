// The asynchronous dialog queue over the request list (see Dialog_Async.h).
#include "input/Dialog_Async.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/MemoryManager.h"
#include "core/Mutex.h"
#include "data/DS_AsyncMap.h"
#include "linux/Dialog_X11.h"
#include "linux/OSServicesM.h"

namespace {

// The list links requests without owning them: Unlink takes one out and deletes nothing. New
// requests go in at the head, so the tail is the oldest and is the one on screen. It stays linked
// after the answer arrives, until its poll function or Cleanup takes it out.
DIALOG_REQ_CONTEXT* s_dialogs = nullptr;  // newest first

// Null stays null here; InputQuery_ShowNext puts an empty text in its place.
char* CopyText(const char* t) { return t ? String_Duplicate(t) : nullptr; }

void Unlink(DIALOG_REQ_CONTEXT* d)
{
    // p walks the links instead of the nodes, so removing the head needs no special case. A
    // request that is not listed is passed over, which lets Cleanup run after Finished has already
    // unlinked it.
    for (DIALOG_REQ_CONTEXT** p = &s_dialogs; *p; p = &(*p)->m_nextDialog)
        if (*p == d) {
            *p = d->m_nextDialog;
            d->m_nextDialog = nullptr;
            return;
        }
}

DIALOG_REQ_CONTEXT* FindById(int32_t id)
{
    for (DIALOG_REQ_CONTEXT* d = s_dialogs; d; d = d->m_nextDialog)
        if (d->m_id == id) return d;
    return nullptr;
}

// The result's first length bytes as a text of their own.
std::string ResultText(const HTTP_REQ_CONTEXT* r)
{
    if (!r->m_resultBuffer || r->m_dataLength <= 0) return {};
    // m_dataLength counts the terminator after InputQuery_SetResult but is the user name's length
    // after InputQuery_SetResultBuffer. strnlen stops at a zero byte in both cases, so "yes",
    // stored as 4 bytes, comes back as 3.
    const int32_t n = r->m_dataLength < r->m_bufferLength ? r->m_dataLength : r->m_bufferLength;
    const char* b = reinterpret_cast<const char*>(r->m_resultBuffer);
    return std::string(b, strnlen(b, size_t(n)));
}

// Finishing a request: take it off the dialog list and put the next one up.
void Finished(HTTP_REQ_CONTEXT* r)
{
    // Unlinking has to come first: InputQuery_ShowNext looks at the tail, and would find this
    // answered request there and return without showing the next one.
    Unlink(static_cast<DIALOG_REQ_CONTEXT*>(r));
    InputQuery_ShowNext();
}

int32_t PollValue(HTTP_REQ_CONTEXT* r, void*, int32_t* map)
{
    // The same text is delivered twice, as "result" and as a number in "value": "12.5" gives 12.5,
    // and text that does not start with a number gives 0.
    const std::string text = ResultText(r);
    *map = DS_CreateMapFromPairs(4, "id", double(r->m_id), nullptr, "result", 0.0, text.c_str(), "value",
                                 std::atof(text.c_str()), nullptr, "status", double(r->m_status), nullptr);
    Finished(r);
    return kAsyncSubtypeDialog;
}

int32_t PollLogin(HTTP_REQ_CONTEXT* r, void*, int32_t* map)
{
    const std::string user = ResultText(r);
    std::string password;
    // The password follows the separator after the user name's bytes.
    if (r->m_resultBuffer && r->m_dataLength >= 0 && r->m_bufferLength > r->m_dataLength + 1) {
        // For "bob", a separator and "pw", m_dataLength is 3 and m_bufferLength is 7, so the
        // password starts at offset 4 and at most 3 bytes are scanned; strnlen leaves out the
        // terminator.
        const char* b = reinterpret_cast<const char*>(r->m_resultBuffer) + r->m_dataLength + 1;
        password.assign(b, strnlen(b, size_t(r->m_bufferLength - r->m_dataLength - 1)));
    }
    *map = DS_CreateMapFromPairs(4, "id", double(r->m_id), nullptr, "username", 0.0, user.c_str(), "password", 0.0,
                                 password.c_str(), "status", double(r->m_status), nullptr);
    Finished(r);
    return kAsyncSubtypeDialog;
}

// A message has no answer text to pass on, so the map holds the id and status alone.
int32_t PollMessage(HTTP_REQ_CONTEXT* r, void*, int32_t* map)
{
    *map = DS_CreateMapFromPairs(2, "id", double(r->m_id), nullptr, "status", double(r->m_status), nullptr);
    Finished(r);
    return kAsyncSubtypeDialog;
}

// A request cancelled at shutdown leaves the dialog list too.
void Cleanup(HTTP_REQ_CONTEXT* r) { Unlink(static_cast<DIALOG_REQ_CONTEXT*>(r)); }

AsyncPollFn PollOf(int32_t kind)
{
    switch (kind) {
    case kDialogLogin: return PollLogin;
    case kDialogMessage: return PollMessage;
    // String and question dialogs share this one.
    default: return PollValue;
    }
}

int32_t Enqueue(int32_t kind, const char* caption, const char* prompt, const char* def)
{
    Platform_DialogHook();
    auto* d = new DIALOG_REQ_CONTEXT(kind, caption, prompt, def);
    // Must be read before the insert. Only a request entering an empty list is shown at once;
    // otherwise an older dialog is in front, and Finished gets to this one later.
    const bool wasEmpty = s_dialogs == nullptr;
    d->m_nextDialog = s_dialogs;
    s_dialogs = d;
    const int32_t id = d->m_id;
    if (wasEmpty) InputQuery_ShowNext();
    return id;
}

void HostResult(int id, int status, const char* text, int userLength)
{
    DIALOG_REQ_CONTEXT* d = FindById(id);
    // Only the login form needs the user name's length to split its text. A zero status passes
    // length 0, which is stored as status 0.
    if (d && d->m_kind == kDialogLogin) InputQuery_SetResultBuffer(id, status ? userLength : 0, text);
    else InputQuery_SetResult(id, status, text);
}

}  // namespace

// The three texts are copied, so a caller may release its own once the request is queued. The kind
// also selects the poll function that will build the event's map.
DIALOG_REQ_CONTEXT::DIALOG_REQ_CONTEXT(int32_t kind, const char* caption, const char* prompt, const char* def)
    : HTTP_REQ_CONTEXT(nullptr, 0, PollOf(kind), Cleanup, nullptr, true),
      m_caption(CopyText(caption)),
      m_prompt(CopyText(prompt)),
      m_default(CopyText(def)),
      m_kind(kind)
{
}

DIALOG_REQ_CONTEXT::~DIALOG_REQ_CONTEXT()
{
    KN_FREE(m_caption);
    KN_FREE(m_prompt);
    KN_FREE(m_default);
}

int32_t InputQuery_Queue(const char* caption, const char* prompt, const char* defaultText)
{
    return Enqueue(kDialogString, caption, prompt, defaultText);
}
int32_t InputQuery_QueueQuestion(const char* caption, const char* text)
{
    return Enqueue(kDialogQuestion, caption, text, nullptr);
}
int32_t InputQuery_QueueMessage(const char* caption, const char* text)
{
    return Enqueue(kDialogMessage, caption, text, nullptr);
}
int32_t InputQuery_QueueLogin(const char* user, const char* password)
{
    // The login form keeps the user name in the caption field and the password in the prompt
    // field; InputQuery_ShowNext hands them on in that order.
    return Enqueue(kDialogLogin, user, password, nullptr);
}

void InputQuery_ShowNext()
{
    DIALOG_REQ_CONTEXT* d = s_dialogs;
    if (!d) return;
    while (d->m_nextDialog) d = d->m_nextDialog;
    if (d->m_state == kAsyncStateDone) return;  // answered, waiting for its event
    const char* caption = d->m_caption ? d->m_caption : "";
    const char* prompt = d->m_prompt ? d->m_prompt : "";
    switch (d->m_kind) {
    case kDialogString: ShowGetStringAsync(d->m_id, caption, prompt, d->m_default ? d->m_default : ""); break;
    // Questions and messages take the prompt before the caption, the reverse of the string and
    // login forms.
    case kDialogQuestion: ShowQuestionAsync(d->m_id, prompt, caption); break;
    case kDialogMessage: ShowMessageAsync(d->m_id, prompt, caption); break;
    default: ShowLoginAsync(d->m_id, caption, prompt); break;
    }
}

void InputQuery_SetResult(int32_t id, int32_t status, const char* text)
{
    // Held until the end, so whoever takes this lock sees the done state only together with its
    // buffer, lengths and status.
    MutexLock http(AsyncRequests_Lock());
    DIALOG_REQ_CONTEXT* d = FindById(id);
    if (!d) return;
    const size_t len = text ? std::strlen(text) : 0;
    KN_FREE(d->m_resultBuffer);
    d->m_resultBuffer = static_cast<uint8_t*>(KN_ALLOC(len + 1));
    if (d->m_resultBuffer) {
        if (len) std::memcpy(d->m_resultBuffer, text, len);
        d->m_resultBuffer[len] = 0;
    }
    // Both lengths include the terminator: "yes" gives 4 and a null text gives 1. If the
    // allocation failed they are 0, and the request still completes, with an empty result.
    d->m_bufferLength = d->m_dataLength = d->m_resultBuffer ? int32_t(len + 1) : 0;
    d->m_status = status;
    d->m_state = kAsyncStateDone;
}

void InputQuery_SetResultBuffer(int32_t id, int32_t n, const char* buffer)
{
    MutexLock http(AsyncRequests_Lock());
    DIALOG_REQ_CONTEXT* d = FindById(id);
    if (!d) return;
    const size_t len = buffer ? std::strlen(buffer) : 0;
    // n beyond the text cannot name a separator inside it.
    if (n < 0 || size_t(n) > len) n = 0;
    KN_FREE(d->m_resultBuffer);
    d->m_resultBuffer = static_cast<uint8_t*>(KN_ALLOC(len + 1));
    if (d->m_resultBuffer) {
        if (len) std::memcpy(d->m_resultBuffer, buffer, len);
        d->m_resultBuffer[len] = 0;
        // The separator becomes a zero byte, which ends the user name in place and leaves the
        // password readable behind it.
        if (n != 0) d->m_resultBuffer[n] = 0;
    }
    d->m_bufferLength = d->m_resultBuffer ? int32_t(len + 1) : 0;
    d->m_dataLength = n;
    // The status of a login is derived from the name's length: 3 gives 4, while 0 stays 0.
    d->m_status = n != 0 ? n + 1 : n;
    d->m_state = kAsyncStateDone;
}

int32_t InputQuery_Count()
{
    int32_t n = 0;
    for (DIALOG_REQ_CONTEXT* d = s_dialogs; d; d = d->m_nextDialog) ++n;
    return n;
}

void InputQuery_Init() { Dialog_SetResultHook(HostResult); }
