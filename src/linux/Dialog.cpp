// The message dialogs as the runtime uses them: modal and asynchronous
// boxes, the suppression switch and the label wrapping. The boxes are drawn
// by the window system's dialog ops; without them (or suppressed) a box
// prints its text and answers at once.
#include "linux/Dialog_X11.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/Prefault.h"
#include "core/Console.h"
#include "core/MemoryManager.h"
#include "linux/WindowSystem.h"
#include "linux/Window_X11.h"

// Shows text boxes through the window system's dialog ops, in a waiting and an asynchronous form,
// and breaks label text into lines. Box functions ask Shown for the ops; when it gives nullptr
// they settle the answer themselves without waiting. Waiting boxes pass StoreResult as callback
// and read s_result once the op returns, so the op must not return before the box is answered.
// Asynchronous boxes record a request id and return, and their callback ends in Complete, which
// passes the answer to the installed hook. Both forms share the static text buffer.
std::vector<std::string> Dialog_WrapText(const char* text, int limit) {
    const std::string t = text ? text : "";
    // With a limit of 0 the loop below would never advance; with at least 1, each pass consumes a
    // character or a line break.
    if (limit < 1) limit = 1;
    std::vector<std::string> lines;
    // This also covers empty text, which gives one empty line; the loop alone would give none.
    if (int(t.size()) <= limit && t.find_first_of("\r\n") == std::string::npos) {
        lines.push_back(t);
        return lines;
    }
    size_t pos = 0;
    while (pos < t.size()) {
        size_t end = std::min(t.size(), pos + size_t(limit));
        size_t next;
        const size_t nl = t.find_first_of("\r\n", pos);
        if (nl != std::string::npos && nl < end) {
            // A line break within the limit ends the line; the breaks that
            // follow are skipped.
            end = nl;
            // A run of breaks counts as one: "a\n\nb" with limit 10 gives "a" and "b", with no
            // empty line between.
            next = nl;
            while (next < t.size() && (t[next] == '\r' || t[next] == '\n')) ++next;
        } else if (end < t.size()) {
            // A full line ends after its last blank, comma or full stop.
            for (size_t i = end; i > pos; --i) {
                // The separator stays on the line it ends. "hello world" with limit 8 first takes
                // "hello wo", steps back to the blank and gives "hello " and then "world". With no
                // separator the line is cut at the limit.
                const char c = t[i - 1];
                if (c == ' ' || c == ',' || c == '.') {
                    end = i;
                    break;
                }
            }
            next = end;
        } else {
            next = end;
        }
        lines.push_back(t.substr(pos, end - pos));
        pos = next;
    }
    return lines;
}

namespace {
constexpr size_t kTextBufferSize = 8195;
constexpr size_t kPasswordSize = 1025;
// Initial text is cut to this many characters before a box opens. The index must stay inside the
// smaller password buffer too.
constexpr size_t kFieldLimit = 1022;

// Static because an asynchronous box goes on using it after the function that opened it has
// returned. It carries the initial text in and the edited text out.
char s_textBuffer[kTextBufferSize];
char s_passwordBuffer[kPasswordSize];
// Each waiting box with an answer presets this to the value that stands if the callback never
// runs: 0 for a question or text input, 1 for an error.
int s_result = 0;
// The one asynchronous request in flight; a negative value means none.
int s_requestId = -1;
KN_STARTUP_WRITTEN DialogResultHook s_resultHook = nullptr;
bool s_suppressed = false;

void StoreResult(int v) { s_result = v; }

// The dialog ops when boxes can be shown, else nullptr.
const WindowSystem* Shown() {
    // Worked out afresh on each call, since the window and the suppression switch can change
    // between boxes.
    const WindowSystem* sys = Window_GetSystem();
    return sys && sys->dialogEnabled() && !s_suppressed ? sys : nullptr;
}
}  // namespace

void Dialog_SetSuppressed(bool suppressed) { s_suppressed = suppressed; }
bool Dialog_IsSuppressed() { return s_suppressed; }
bool Dialog_CanShow() { return Shown() != nullptr; }

void ShowMessage(const char* text) {
    if (!text) text = "";
    const WindowSystem* sys = Shown();
    if (!sys) {
        g_pConsole->Output("ShowMessage: %s\n", text);
        return;
    }
    sys->showMessage(Window_GetCaptionText(), text, StoreResult, true);
}

int ShowQuestion(const char* caption, const char* text) {
    const WindowSystem* sys = Shown();
    if (!sys) {
        g_pConsole->Output("ShowQuestion: %s\n", text ? text : "");
        return 0;
    }
    s_result = 0;
    sys->showQuestion(caption, text, StoreResult, true);
    return s_result;
}

// The return value tells whether the box was confirmed, but out is filled either way. When no box
// can be shown it gets the default text, cut to kFieldLimit, and the result is false.
bool ShowGetString(const char* caption, const char* prompt, const char* defaultText, char** out) {
    const char* def = defaultText ? defaultText : "";
    std::snprintf(s_textBuffer, sizeof s_textBuffer, "%s", def);
    s_textBuffer[kFieldLimit] = 0;
    s_result = 0;
    if (const WindowSystem* sys = Shown()) sys->showGetString(caption, prompt, s_textBuffer, StoreResult, true);
    if (out) {
        const size_t len = std::strlen(s_textBuffer);
        *out = static_cast<char*>(KN_ALLOC(len + 1));
        // If the allocation fails, the caller gets a null string and must check for it.
        if (*out) std::memcpy(*out, s_textBuffer, len + 1);
    }
    return s_result == 1;
}

void ErrorForm_Create() {}

bool Host_ErrorDialog(const char* text, bool mayContinue) {
    // This must come before ErrorForm_Show, whose own fallback returns true even for an error that
    // may go on.
    if (!Dialog_CanShow()) return !mayContinue;
    return ErrorForm_Show(text, mayContinue);
}

bool ErrorForm_Show(const char* text, bool offerIgnore) {
    const WindowSystem* sys = Shown();
    if (!sys) {
        g_pConsole->Output("%s\n", text ? text : "");
        return true;
    }
    s_result = 1;
    sys->showError(text, StoreResult, offerIgnore);
    // Without an ignore choice the result is true whatever was stored; with one, any stored value
    // other than 1 lets the game go on.
    return s_result == 1 || !offerIgnore;
}

void Dialog_SetResultHook(DialogResultHook hook) { s_resultHook = hook; }

namespace {
// After the reset to -1 a second callback delivers nothing. Without a hook the answer is dropped
// and the id still cleared. The text is only lent for the call, as the login text is a local
// string, so a hook must copy what it keeps.
void Complete(int status, const char* text, int userLength) {
    if (s_resultHook && s_requestId >= 0) s_resultHook(s_requestId, status, text, userLength);
    s_requestId = -1;
}
void OnMessageAsync(int value) {
    // The close box answers 0; the request still completes, so the game
    // always gets its event.
    Complete(value == 1 ? 1 : 0, value == 1 ? "OK" : "", 0);
}
void OnQuestionAsync(int value) { Complete(value == 1 ? 1 : 0, value == 1 ? "1" : "", 0); }
void OnGetStringAsync(int value) { Complete(value == 1 ? 1 : 0, value == 1 ? s_textBuffer : "", 0); }
void OnLoginAsync(int value) {
    if (value != 1) {
        Complete(0, "", 0);
        return;
    }
    std::string user = s_textBuffer;
    // Name and password share 1023 characters, with the name served first: a 10-character name
    // leaves 1013 for the password. The name's length goes along because a name may itself contain
    // '#': "a#b" and "c" give "a#b#c" with length 3.
    if (user.size() > 1023) user.resize(1023);
    std::string pass = s_passwordBuffer;
    const size_t room = 1023 - user.size();
    if (pass.size() > room) pass.resize(room);
    const std::string all = user + "#" + pass;
    Complete(1, all.c_str(), int(user.size()));
}
}  // namespace

void ShowMessageAsync(int id, const char* text, const char* caption) {
    s_requestId = id;
    const WindowSystem* sys = Shown();
    if (!sys) {
        g_pConsole->Output("ShowMessage: %s\n", text ? text : "");
        // Without a box a message counts as acknowledged, while questions, text input and logins
        // complete as cancelled. In each case the hook runs before the opening function returns.
        Complete(1, "OK", 0);
        return;
    }
    sys->showMessage(caption ? caption : Window_GetCaptionText(), text, OnMessageAsync, false);
}

void ShowQuestionAsync(int id, const char* text, const char* caption) {
    s_requestId = id;
    const WindowSystem* sys = Shown();
    if (!sys) {
        Complete(0, "", 0);
        return;
    }
    sys->showQuestion(caption ? caption : Window_GetCaptionText(), text, OnQuestionAsync, false);
}

void ShowGetStringAsync(int id, const char* caption, const char* prompt, const char* defaultText) {
    s_requestId = id;
    std::snprintf(s_textBuffer, sizeof s_textBuffer, "%s", defaultText ? defaultText : "");
    s_textBuffer[kFieldLimit] = 0;
    const WindowSystem* sys = Shown();
    if (!sys) {
        Complete(0, "", 0);
        return;
    }
    sys->showGetString(caption, prompt, s_textBuffer, OnGetStringAsync, false);
}

void ShowLoginAsync(int id, const char* user, const char* password) {
    s_requestId = id;
    std::snprintf(s_textBuffer, 1025, "%s", user ? user : "");
    std::snprintf(s_passwordBuffer, sizeof s_passwordBuffer, "%s", password ? password : "");
    s_textBuffer[kFieldLimit] = 0;
    s_passwordBuffer[kFieldLimit] = 0;
    const WindowSystem* sys = Shown();
    if (!sys) {
        Complete(0, "", 0);
        return;
    }
    // The op gets both static buffers, and OnLoginAsync reads the entered name and password back
    // from them.
    sys->showLogin(s_textBuffer, s_passwordBuffer, OnLoginAsync);
}

