// The message dialogs' X11 side: a small Xlib toolkit of labels, buttons
// and text fields drawn in the dialog window the game window owns.
#include "linux/Dialog_X11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "linux/Events_X11.h"
#include "linux/Window_X11.h"

namespace {
// Draws one dialog at a time from a fixed array of widgets held in the shared state s_tk. Each
// show function runs Begin, which empties the array and sizes the window, then Add for every
// widget, then Finish, which maps the window and may wait. Dialog_HandleEvent changes the widgets
// and marks them dirty, and Dialog_Update repaints the dirty ones and blinks the caret. A released
// button or a close request ends in Answer, which hides the window and calls the callback.
// Dialog_Init must have succeeded first: without a display the show functions return at once and
// no callback runs.
enum WidgetKind { kButton = 0, kTextField = 1, kLabel = 2 };

struct Widget {
    int x, y, w, h;
    int kind;
    // The number handed to the callback when this button is clicked; labels and fields pass 0 and
    // never answer.
    int value;
    // Set for text fields only. It is edited in place, so the buffer must outlive the dialog.
    char* text;       // the caller's buffer (text fields) or label/button text
    // Number of leading characters scrolled out of view on the left of a field.
    int scroll;
    bool hover;
    bool pressed;
    // Set by every change of look and cleared by DrawWidget; Dialog_Update repaints only widgets
    // that carry it.
    bool dirty;
    bool centred;
    bool password;
    bool focused;
    std::string own;  // text of labels and buttons
};

// The login dialog is the largest here with six widgets. Add returns nullptr once the array is
// full.
constexpr int kMaxWidgets = 10;
// Widths are computed from this constant, not measured, so layout counts on a fixed-width font
// such as the 9x15 that Dialog_Init tries first.
constexpr int kCharWidth = 9;
// Longest text a field accepts by typing, without the terminating zero, so a caller's buffer needs
// 1023 bytes.
constexpr size_t kFieldLimit = 1022;

// A null display means the dialogs are disabled, and the public functions that reach Xlib test it
// first.
struct Toolkit {
    Display* display = nullptr;
    Window window = 0;
    GC gc = nullptr;
    XFontStruct* font = nullptr;
    Widget widgets[kMaxWidgets];
    int count = 0;
    DialogCallback callback = nullptr;
    // Index into widgets of the field that takes the keys, or -1 for none. It survives a loss of
    // window focus; only the widget's own flag is dropped then.
    int focused = -1;
    // Counted in characters from the start of the text, not from the visible part. Typing and
    // deleting happen at the end, so it stays at the text's length.
    int caret = 0;
    bool caretVisible = false;
    int blink = 0;
    bool hasFocus = false;
    bool shown = false;
    int width = 480, height = 240;
};
Toolkit s_tk;
Atom s_wmDelete = 0;


int LineHeight() { return s_tk.font ? s_tk.font->ascent + s_tk.font->descent : 15; }
int Ascent() { return s_tk.font ? s_tk.font->ascent : 12; }

// Negative sizes are raised to 0 before the cast, as they would turn into huge unsigned ones.
void Fill(unsigned long colour, int x, int y, int w, int h) {
    XSetForeground(s_tk.display, s_tk.gc, colour);
    XFillRectangle(s_tk.display, s_tk.window, s_tk.gc, x, y, unsigned(std::max(w, 0)), unsigned(std::max(h, 0)));
}

void Frame(unsigned long colour, int x, int y, int w, int h) {
    XSetForeground(s_tk.display, s_tk.gc, colour);
    // XDrawRectangle covers one pixel more than the size it is given in each direction, so one is
    // taken off to keep the frame inside the filled area.
    XDrawRectangle(s_tk.display, s_tk.window, s_tk.gc, x, y, unsigned(std::max(w - 1, 0)), unsigned(std::max(h - 1, 0)));
}

void Text(int x, int y, const char* text, int len) {
    XSetForeground(s_tk.display, s_tk.gc, 0x000000);
    XDrawString(s_tk.display, s_tk.window, s_tk.gc, x, y, text, len);
}

const char* WidgetText(const Widget& w) { return w.kind == kTextField ? (w.text ? w.text : "") : w.own.c_str(); }

void DrawLabel(const Widget& w) {
    // Leaves 20 pixels free on both sides: at width 480, a centred label and one at x 20 both get
    // 440 / 9 = 48 characters a line.
    const int limit = w.centred ? (s_tk.width - 40) / kCharWidth : (s_tk.width - w.x - 20) / kCharWidth;
    const std::vector<std::string> lines = Dialog_WrapText(w.own.c_str(), limit);
    const int lh = LineHeight();
    // XDrawString takes the baseline, so the ascent is added to make w.y the top of the text.
    int y = w.y + Ascent();
    if (lines.size() == 1 && w.own.find_first_of("\r\n") == std::string::npos) {
        const int px = int(lines[0].size()) * kCharWidth;
        // A centred label ignores its own x. Ten characters are 90 pixels wide and start at 240 -
        // 45 = 195 in a 480 window.
        const int x = w.centred ? std::max(20, s_tk.width / 2 - px / 2) : w.x;
        Text(x, y, lines[0].c_str(), int(lines[0].size()));
        return;
    }
    for (const std::string& line : lines) {
        const int chars = int(line.size());
        const int x = w.centred ? (s_tk.width - chars * kCharWidth) / 2 : w.x;
        Text(x, y, line.c_str(), chars);
        y += lh;
    }
}

void DrawWidget(Widget& w) {
    switch (w.kind) {
        case kButton: {
            Fill(w.pressed ? 0xdd4814 : 0xc0c0c0, w.x, w.y, w.w, w.h);
            Frame(w.hover ? 0x000040 : 0x000000, w.x, w.y, w.w, w.h);
            const int len = int(w.own.size());
            // Centres the text by its width and baseline: "OK" on a 100 by 40 button starts 41
            // pixels in, and with an ascent of 12 its baseline lies 26 down.
            Text(w.x + (w.w - len * kCharWidth) / 2, w.y + (w.h + Ascent()) / 2, w.own.c_str(), len);
            break;
        }
        case kTextField: {
            Fill(0xffffff, w.x, w.y, w.w, w.h);
            Frame(w.focused ? 0x000080 : 0x000000, w.x, w.y, w.w, w.h);
            const char* t = w.text ? w.text : "";
            const int len = int(std::strlen(t));
            // Shows what fits from the scroll position on: a 440 wide field holds 432 / 9 = 48
            // characters. The lower bound of 0 covers a scroll past the end of the text.
            const int n = std::max(0, std::min((w.w - 8) / kCharWidth, len - w.scroll));
            if (w.password) {
                static const std::string stars(511, '*');
                Text(w.x + 4, w.y + (w.h + Ascent()) / 2, stars.c_str(), std::min(n, 511));
            } else {
                Text(w.x + 4, w.y + (w.h + Ascent()) / 2, t + w.scroll, n);
            }
            break;
        }
        default:
            DrawLabel(w);
            break;
    }
    w.dirty = false;
}

void DrawCaret() {
    if (s_tk.focused < 0) return;
    const Widget& w = s_tk.widgets[s_tk.focused];
    // With 60 characters in a 440 wide field at x 20, scroll is 12 and the caret lands at 540 + 20
    // - 108 + 4 = 456, just inside the right edge at 460.
    const int x = s_tk.caret * kCharWidth + w.x - w.scroll * kCharWidth + 4;
    // Hiding the caret means painting it over in the field's white background.
    XSetForeground(s_tk.display, s_tk.gc, s_tk.caretVisible ? 0x000000 : 0xffffff);
    XDrawLine(s_tk.display, s_tk.window, s_tk.gc, x, w.y + 2, x, w.y + 27);
}

void UpdateScroll(Widget& w) {
    // Scrolls just far enough to keep the caret in view; text that fits gives 0.
    w.scroll = std::max(0, s_tk.caret - (w.w - 8) / kCharWidth);
}

void Focus(int index) {
    if (s_tk.focused >= 0 && s_tk.focused != index) {
        // The old caret is painted out before the index and caret position change, because
        // DrawCaret finds its place from both.
        s_tk.caretVisible = false;
        DrawCaret();
        s_tk.widgets[s_tk.focused].focused = false;
        s_tk.widgets[s_tk.focused].dirty = true;
    }
    s_tk.focused = index;
    if (index < 0) return;
    Widget& w = s_tk.widgets[index];
    w.focused = true;
    w.dirty = true;
    s_tk.caret = int(std::strlen(w.text ? w.text : ""));
    UpdateScroll(w);
}

Widget* Add(int kind, int x, int y, int w, int h, int value, const char* text) {
    if (s_tk.count >= kMaxWidgets) return nullptr;
    Widget& wd = s_tk.widgets[s_tk.count++];
    // Slots are reused from dialog to dialog, so the reset drops the old text, hover, pressed and
    // password state.
    wd = Widget();
    wd.x = x;
    wd.y = y;
    wd.w = w;
    wd.h = h;
    wd.kind = kind;
    wd.value = value;
    wd.dirty = true;
    // A field keeps the caller's pointer because typing writes through it. Labels and buttons copy
    // their text, so theirs may go away after the call.
    if (kind == kTextField) wd.text = const_cast<char*>(text);
    else wd.own = text ? text : "";
    if (kind == kLabel) {
        // Labels are passed in with no size; this one serves HitTest and Dialog_GetWidgetRect. It
        // measures the text as a single row, while DrawLabel may wrap it.
        wd.w = int(wd.own.size()) * kCharWidth;
        wd.h = Ascent();
    }
    return &wd;
}

bool Begin(int w, int h) {
    if (!s_tk.display) return false;
    s_tk.count = 0;
    // The old index would point into the widgets of the previous dialog.
    s_tk.focused = -1;
    if (w != s_tk.width || h != s_tk.height) {
        s_tk.width = w;
        s_tk.height = h;
        XSizeHints* hints = XAllocSizeHints();
        if (hints) {
            hints->flags = PMinSize | PMaxSize;
            // Equal minimum and maximum sizes ask the window manager not to let the user resize
            // the window. They are sent again only when the size differs from the last dialog's.
            hints->min_width = hints->max_width = w;
            hints->min_height = hints->max_height = h;
            XSetWMNormalHints(s_tk.display, s_tk.window, hints);
            XFree(hints);
        }
    }
    // Centred on the screen: placed from a small game window's size, a box
    // would start above and left of the screen's corner, its buttons out of
    // reach.
    const int screen = DefaultScreen(s_tk.display);
    const int sw = DisplayWidth(s_tk.display, screen), sh = DisplayHeight(s_tk.display, screen);
    // On a 1920 by 1080 screen a 480 by 240 dialog goes to 720, 420. A dialog larger than the
    // screen starts at 0, so its top left corner stays visible.
    const int x = sw > w ? (sw - w) / 2 : 0, y = sh > h ? (sh - h) / 2 : 0;
    XMoveResizeWindow(s_tk.display, s_tk.window, x, y, unsigned(w), unsigned(h));
    return true;
}

void Finish(const char* title, DialogCallback cb, bool wait) {
    s_tk.callback = cb;
    XStoreName(s_tk.display, s_tk.window, title ? title : "");
    s_tk.shown = true;
    XMapRaised(s_tk.display, s_tk.window);
    XClearWindow(s_tk.display, s_tk.window);
    XFlush(s_tk.display);
    // Runs events until the dialog is hidden, so the callback has normally run before this
    // returns. The pump also stops when the game ends, a signal is pending or a fatal stop is set,
    // and then there may be no answer.
    if (wait) Window_ModalPump();
}

void Hide() {
    // Window_ModalPump watches this flag through Dialog_IsShown and ends its wait once it is down.
    s_tk.shown = false;
    if (s_tk.display) {
        XUnmapWindow(s_tk.display, s_tk.window);
        XFlush(s_tk.display);
    }
}

int HitTest(int x, int y) {
    for (int i = 0; i < s_tk.count; ++i) {
        const Widget& w = s_tk.widgets[i];
        // The far edges count as inside, and where widgets overlap the one added first wins.
        if (x >= w.x && x <= w.x + w.w && y >= w.y && y <= w.y + w.h) return i;
    }
    return -1;
}

void OnKey(XKeyEvent* ev) {
    if (s_tk.focused < 0) return;
    Widget& w = s_tk.widgets[s_tk.focused];
    if (!w.text) return;
    char buf[10];
    KeySym sym = 0;
    const int n = XLookupString(ev, buf, sizeof buf - 1, &sym, nullptr);
    size_t len = std::strlen(w.text);
    if ((sym >= 0xff80 && sym <= 0xffb9) || (sym >= 32 && sym <= 126)) {
        // Takes the whole key text or none of it: at 1021 characters one more byte fits, at 1022
        // nothing does.
        if (n > 0 && len + size_t(n) <= kFieldLimit) {
            std::memcpy(w.text + len, buf, size_t(n));
            w.text[len + size_t(n)] = 0;
            s_tk.caret += n;
        }
    } else if ((sym == XK_BackSpace || sym == XK_Delete) && len > 0) {
        // Delete acts like BackSpace, since the caret has no position other than the end.
        w.text[len - 1] = 0;
        s_tk.caret = std::max(0, s_tk.caret - 1);
    }
    UpdateScroll(w);
    w.dirty = true;
}

void Answer(int value) {
    // Hidden before the callback runs, so a callback that opens another dialog does not have it
    // hidden again on return.
    Hide();
    if (s_tk.callback) s_tk.callback(value);
}
}  // namespace

void Dialog_Init(void* display, unsigned long window, int width, int height) {
    // Frees the GC and font of an earlier initialisation, so that display must still be open here.
    Dialog_Shutdown();
    Display* d = static_cast<Display*>(display);
    s_tk.display = d;
    s_tk.window = window;
    s_tk.width = width;
    s_tk.height = height;
    if (!d) return;
    XSizeHints* hints = XAllocSizeHints();
    if (hints) {
        hints->flags = PMinSize | PMaxSize;
        hints->min_width = hints->max_width = width;
        hints->min_height = hints->max_height = height;
        XSetWMNormalHints(d, window, hints);
        XFree(hints);
    }
    s_tk.font = XLoadQueryFont(d, "9x15");
    if (!s_tk.font) s_tk.font = XLoadQueryFont(d, "fixed");
    if (!s_tk.font) {
        g_pConsole->Output("Failed to load debug font: dialogs disabled\n");
        // A null display is what turns the dialogs off: Dialog_IsEnabled reports false and Begin
        // refuses.
        s_tk.display = nullptr;
        return;
    }
    s_wmDelete = XInternAtom(d, "WM_DELETE_WINDOW", False);
    // XClearWindow paints this colour, so labels need no fill of their own.
    XSetWindowBackground(d, window, 0xe0e0e0);
    XGCValues values;
    values.font = s_tk.font->fid;
    values.foreground = 0x000000;
    values.fill_style = FillSolid;
    // Only the fields named in the mask are read; the rest of values is left unset.
    s_tk.gc = XCreateGC(d, window, GCFont | GCForeground | GCFillStyle, &values);
    XClearWindow(d, window);
    s_tk.shown = false;
    s_tk.focused = -1;
}

void Dialog_Shutdown() {
    if (s_tk.display) {
        if (s_tk.gc) XFreeGC(s_tk.display, s_tk.gc);
        if (s_tk.font) XFreeFont(s_tk.display, s_tk.font);
    }
    // Also clears the display, so dialogs stay disabled until the next Dialog_Init.
    s_tk = Toolkit();
}

// Makes no Xlib call, so unlike Dialog_Shutdown it can run when the display connection is no
// longer usable. The GC and font are not freed here.
void Dialog_ForgetDisplay() { s_tk = Toolkit(); }

bool Dialog_IsEnabled() { return s_tk.display != nullptr; }
bool Dialog_IsShown() { return s_tk.display && s_tk.shown; }

void Dialog_ShowMessage(const char* caption, const char* text, DialogCallback cb, bool wait) {
    if (!Begin(480, 240)) return;
    const int w = s_tk.width, h = s_tk.height;
    Add(kLabel, 20, 40, 0, 0, 0, text);
    Add(kButton, w / 2 - 50, h - 50, 100, 40, 1, "OK");
    Finish(caption, cb, wait);
}

void Dialog_ShowQuestion(const char* caption, const char* text, DialogCallback cb, bool wait) {
    if (!Begin(480, 240)) return;
    const int w = s_tk.width, h = s_tk.height;
    if (Widget* l = Add(kLabel, w / 2, 40, 0, 0, 0, text)) l->centred = true;
    Add(kButton, w / 4 - 50, h - 60, 100, 40, 1, "YES");
    Add(kButton, 3 * w / 4 - 50, h - 60, 100, 40, 0, "NO");
    Finish(caption, cb, wait);
}

void Dialog_ShowGetString(const char* caption, const char* prompt, char* textBuffer, DialogCallback cb, bool wait) {
    if (!Begin(480, 240)) return;
    const int w = s_tk.width, h = s_tk.height;
    Add(kLabel, 20, h / 4, 0, 0, 0, prompt);
    Add(kTextField, 20, int(0.35 * h), w - 40, 30, 0, textBuffer);
    // Must follow the field's Add directly, while the last index is still the field's.
    Focus(s_tk.count - 1);
    Add(kButton, w / 4 - 50, h - 60, 100, 40, 1, "OK");
    Add(kButton, 3 * w / 4 - 50, h - 60, 100, 40, 0, "Cancel");
    Finish(caption, cb, wait);
}

void Dialog_ShowLogin(char* userBuffer, char* passwordBuffer, DialogCallback cb) {
    if (!Begin(480, 240)) return;
    const int w = s_tk.width, h = s_tk.height;
    Add(kLabel, 20, 60, 0, 0, 0, "Username");
    Add(kLabel, 20, 100, 0, 0, 0, "Password");
    Add(kTextField, 110, 40, w - 130, 30, 0, userBuffer);
    // Remembered because the password field is added before the focus is set.
    const int userField = s_tk.count - 1;
    if (Widget* p = Add(kTextField, 110, 80, w - 130, 30, 0, passwordBuffer)) p->password = true;
    Focus(userField);
    Add(kButton, w / 4 - 50, h - 60, 100, 40, 1, "OK");
    Add(kButton, 3 * w / 4 - 50, h - 60, 100, 40, 0, "Cancel");
    // Returns while the dialog is still up, so both buffers must stay valid until the callback has
    // run.
    Finish("Login", cb, false);
}

void Dialog_ShowError(const char* text, DialogCallback cb, bool offerIgnore) {
    if (!Begin(800, 640)) return;
    const int h = s_tk.height;
    Add(kLabel, 20, 0, 0, 0, 0, text);
    Add(kButton, 30, h - 50, 100, 40, 1, "Abort");
    if (offerIgnore) Add(kButton, 150, h - 50, 100, 40, 0, "Ignore");
    // Always waits, so the caller is held until the error is answered or the pump is told to stop.
    Finish("Code Error...", cb, true);
}

void Dialog_HandleEvent(_XEvent* event) {
    if (!s_tk.display || !event) return;
    XEvent* ev = reinterpret_cast<XEvent*>(event);
    switch (ev->type) {
        case KeyPress:
            OnKey(&ev->xkey);
            break;
        case ButtonPress: {
            const int i = HitTest(ev->xbutton.x, ev->xbutton.y);
            if (i < 0) break;
            Widget& w = s_tk.widgets[i];
            if (w.kind == kButton && !w.pressed) {
                w.pressed = true;
                w.dirty = true;
            } else if (w.kind == kTextField && i != s_tk.focused) {
                Focus(i);
            }
            break;
        }
        case ButtonRelease: {
            const int i = HitTest(ev->xbutton.x, ev->xbutton.y);
            if (i < 0) break;
            Widget& w = s_tk.widgets[i];
            if (w.kind == kButton && w.pressed) {
                w.pressed = false;
                w.dirty = true;
                // A click counts on release, and only over a button still marked as pressed. The
                // marks are updated first because the callback may replace the widgets.
                Answer(w.value);
            }
            break;
        }
        case MotionNotify:
            for (int i = 0; i < s_tk.count; ++i) {
                Widget& w = s_tk.widgets[i];
                if (w.kind != kButton) continue;
                const bool inside = ev->xmotion.x >= w.x && ev->xmotion.x <= w.x + w.w && ev->xmotion.y >= w.y &&
                                    ev->xmotion.y <= w.y + w.h;
                if (inside != w.hover) {
                    w.hover = inside;
                    w.dirty = true;
                }
                // Dragging off a button cancels the click: coming back and releasing there does
                // nothing.
                if (!inside && w.pressed) {
                    w.pressed = false;
                    w.dirty = true;
                }
            }
            break;
        case FocusIn:
        case FocusOut:
            s_tk.hasFocus = ev->type == FocusIn;
            if (s_tk.focused >= 0 && s_tk.widgets[s_tk.focused].focused != s_tk.hasFocus) {
                s_tk.widgets[s_tk.focused].focused = s_tk.hasFocus;
                s_tk.widgets[s_tk.focused].dirty = true;
            }
            // Updates at once so that the caret vanishes as soon as the focus is lost.
            Dialog_Update();
            break;
        case Expose:
            // Expose events come in a series counting down to 0; one full repaint after the last
            // is enough.
            if (ev->xexpose.count == 0) {
                XClearWindow(s_tk.display, s_tk.window);
                for (int i = 0; i < s_tk.count; ++i) DrawWidget(s_tk.widgets[i]);
            }
            break;
        case MapNotify:
            // X refuses the focus to a window that is not viewable, so the request waits for the
            // map event instead of following XMapRaised.
            XSetInputFocus(s_tk.display, s_tk.window, RevertToParent, CurrentTime);
            break;
        case ClientMessage:
            if (Atom(ev->xclient.data.l[0]) == s_wmDelete) {
                g_pConsole->Output("Dialog Window closed\n");
                // Closing the window gives the same answer as NO or Cancel.
                Answer(0);
            }
            break;
        default:
            break;
    }
}

void Dialog_Update() {
    if (!s_tk.display) return;
    bool caretChanged = false;
    if (s_tk.hasFocus && s_tk.focused >= 0) {
        // Toggles on every 15th call: the counter is set to 15 and the toggle comes when a call
        // finds it at 1. The initial 0 makes the first call toggle too.
        if (s_tk.blink-- <= 1) {
            s_tk.blink = 15;
            s_tk.caretVisible = !s_tk.caretVisible;
            caretChanged = true;
        }
    } else if (s_tk.caretVisible) {
        s_tk.caretVisible = false;
        caretChanged = true;
    }
    if (!s_tk.shown) return;
    for (int i = 0; i < s_tk.count; ++i)
        if (s_tk.widgets[i].dirty) {
            DrawWidget(s_tk.widgets[i]);
            // Repainting a field wipes the caret, so it has to be drawn again even when its blink
            // state did not change.
            caretChanged = true;
        }
    if (caretChanged) DrawCaret();
    XFlush(s_tk.display);
}

// The widgets stay in the array after Hide, so a hidden dialog is reported as having none.
int Dialog_GetWidgetCount() { return Dialog_IsShown() ? s_tk.count : 0; }
const char* Dialog_GetWidgetText(int i) {
    return (i >= 0 && i < s_tk.count) ? WidgetText(s_tk.widgets[i]) : "";
}
void Dialog_GetWidgetRect(int i, int* x, int* y, int* w, int* h) {
    if (i < 0 || i >= s_tk.count) {
        *x = *y = *w = *h = 0;
        return;
    }
    const Widget& wd = s_tk.widgets[i];
    *x = wd.x;
    *y = wd.y;
    *w = wd.w;
    *h = wd.h;
}
