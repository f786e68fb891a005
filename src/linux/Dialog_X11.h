// Message dialogs drawn with plain Xlib in the second, 480 x 240 window that
// the game window owns: message, question, text input, login and runtime
// error boxes. A modal box keeps the window system alive through
// Window_ModalPump until it is answered. Main thread only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

union _XEvent;

using DialogCallback = void (*)(int value);

// Made by Window_Create on the dialog window; Dialog_Shutdown by
// Window_Destroy. Without a usable font every dialog is disabled.
void Dialog_Init(void* display, unsigned long window, int width, int height);
void Dialog_Shutdown();
// Drops the dialogs' hold on a display that is gone, without a request to it.
void Dialog_ForgetDisplay();
bool Dialog_IsEnabled();
bool Dialog_IsShown();

void Dialog_ShowMessage(const char* caption, const char* text, DialogCallback cb, bool wait);
void Dialog_ShowQuestion(const char* caption, const char* text, DialogCallback cb, bool wait);
void Dialog_ShowGetString(const char* caption, const char* prompt, char* textBuffer, DialogCallback cb, bool wait);
void Dialog_ShowLogin(char* userBuffer, char* passwordBuffer, DialogCallback cb);
void Dialog_ShowError(const char* text, DialogCallback cb, bool offerIgnore);

void Dialog_HandleEvent(_XEvent* event);
void Dialog_Update();

// Modal boxes behind the script builtins. Without a window they only print.
void ShowMessage(const char* text);
int ShowQuestion(const char* caption, const char* text);
// out receives a new memory-manager string (free with KN_FREE).
bool ShowGetString(const char* caption, const char* prompt, const char* defaultText, char** out);
void ErrorForm_Create();
bool ErrorForm_Show(const char* text, bool offerIgnore);

// Asynchronous boxes: the result goes to the completion hook with the request
// id, status and text (the login box's text is "user#password" with the user
// name's length). Installed by the asynchronous dialog layer.
using DialogResultHook = void (*)(int id, int status, const char* text, int userLength);
void Dialog_SetResultHook(DialogResultHook hook);
// Message and question boxes show the caption given, else the window's.
void ShowMessageAsync(int id, const char* text, const char* caption = nullptr);
void ShowQuestionAsync(int id, const char* text, const char* caption = nullptr);
void ShowGetStringAsync(int id, const char* caption, const char* prompt, const char* defaultText);
void ShowLoginAsync(int id, const char* user, const char* password);

// No dialog ever waits for an answer (-noerrors / -headless or no display):
// modal boxes print their text instead.
void Dialog_SetSuppressed(bool suppressed);
bool Dialog_IsSuppressed();
// A box can be shown and answered now: a window with its dialog toolkit
// exists and dialogs are not suppressed.
bool Dialog_CanShow();
// The runtime-error box of the running game: with a box that can be shown
// and answered, the modal "Code Error..." box (with "Ignore" when the error
// may go on); true when the game must end. Without one (no window yet,
// dialogs suppressed) nothing waits and only an error that may not go on
// ends the game. Installed as the error reports' dialog at start.
bool Host_ErrorDialog(const char* text, bool mayContinue);

// The lines a label of at most limit characters per line shows: a text that
// fits is one line; otherwise lines end before a CR or LF within the limit
// (the breaks are skipped) or after the last blank, comma or full stop
// within it, else at the limit.
std::vector<std::string> Dialog_WrapText(const char* text, int limit);

// For tests: the texts of the widgets of the box now shown ("" when none).
int Dialog_GetWidgetCount();
const char* Dialog_GetWidgetText(int i);
void Dialog_GetWidgetRect(int i, int* x, int* y, int* w, int* h);
