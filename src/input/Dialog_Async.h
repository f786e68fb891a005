// Asynchronous dialogs: each request is both an entry of the asynchronous
// request list and of a dialog list. One dialog is on screen at a time, the
// oldest first; when the user answers, the host completes the request and
// the next asynchronous stage turns it into a "Dialog" event (subtype 63)
// whose map holds the answer, then shows the next queued dialog.
// Main thread only (the request list itself is guarded by "HttpMutex").
#pragma once
#include <cstdint>

#include "data/Async_Request.h"

constexpr int32_t kAsyncSubtypeDialog = 63;

enum DialogKind : int32_t { kDialogString = 0, kDialogQuestion = 1, kDialogMessage = 2, kDialogLogin = 3 };

class DIALOG_REQ_CONTEXT : public HTTP_REQ_CONTEXT {
public:
    DIALOG_REQ_CONTEXT* m_nextDialog = nullptr;  // the next older queued dialog
    char* m_caption = nullptr;
    char* m_prompt = nullptr;
    char* m_default = nullptr;
    int32_t m_kind = kDialogMessage;

    DIALOG_REQ_CONTEXT(int32_t kind, const char* caption, const char* prompt, const char* def);
    ~DIALOG_REQ_CONTEXT() override;
};

// Queue a dialog and answer its request id; the first one queued into an
// empty list is shown at once.
int32_t InputQuery_Queue(const char* caption, const char* prompt, const char* defaultText);
int32_t InputQuery_QueueQuestion(const char* caption, const char* text);
int32_t InputQuery_QueueMessage(const char* caption, const char* text);
int32_t InputQuery_QueueLogin(const char* user, const char* password);
void InputQuery_ShowNext();

// Completion by the host (nothing when no queued dialog has the id).
void InputQuery_SetResult(int32_t id, int32_t status, const char* text);
// The login form: user name, one separator byte and the password in one
// buffer, n = the user name's length.
void InputQuery_SetResultBuffer(int32_t id, int32_t n, const char* buffer);

// Dialogs queued and not yet delivered (tests).
int32_t InputQuery_Count();
// Installs the host's completion hook.
void InputQuery_Init();
