// The input state: folds what the host reported between frames into the
// frame's keys, buttons, pointers, wheels and text, answers the queries, and
// keeps the on-screen virtual keys.
#include "input/IO_Main.h"

#include <cstring>

#include "core/MemoryManager.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_View.h"
#include "graphics/Graphics_Window.h"
#include "input/InputRecorder.h"
#include "input/Vemo_Builtins.h"
#include "input/Gamepad.h"
#include "input/Gesture.h"
#include "linux/Graphics_FunctionsM.h"
#include "linux/Input_X11.h"
#include "room/Room_Draw.h"
#include "linux/Window_X11.h"
#include "game/Kestrelon.h"

// Input passes through two stages. The IO_Host* event functions write into g_PendingInput as
// events arrive, and once per frame IO_Update clears the old edges and lets IO_Poll fold the
// pending state into g_InputState, which the query functions read. Mouse lock deltas, the gamepad
// hook, virtual keys and the recorder hook then run on that folded state, in that order. Setters
// that must outlast the next fold write both states, because the fold overwrites held keys, text
// and last values from the pending side. IO_Init must run first, since it connects the host's
// events and sets up the key map.
InputState g_InputState;
InputPendingState g_PendingInput;
// Number of code points in g_PendingInput.text. Whatever replaces or empties that text must update
// this too, as IO_HostCharInput uses it as the write position.
int32_t g_InputTextLength = 0;
TouchPoint g_TouchPoints[IO_TOUCH_POINT_COUNT];

// Optional hooks, each skipped while null. The first two run inside IO_Poll, so a frame supplied
// by playback bypasses them, while the legacy record hook runs for played and polled frames alike.
void (*g_IOGamepadUpdateHook)() = nullptr;
void (*g_IORecorderHook)() = nullptr;
bool (*g_IOLegacyPlaybackHook)(InputState* state) = nullptr;
void (*g_IOLegacyRecordHook)(const InputState* state) = nullptr;

namespace {
// Allocated by IO_Init and freed by IO_Shutdown. Pointer and count change together, since some
// loops below test only the count.
VirtualKey* s_virtualKeys = nullptr;
int s_virtualKeyCount = 0;
// One hit byte per virtual key (a 32-bit mask would leave keys 32 and up
// unreachable).
uint8_t s_keyHit[IO_VIRTUAL_KEY_COUNT];
// The hits of the previous VirtualKey_Update. Comparing them with s_keyHit turns a continuous
// touch into one press and one release edge.
uint8_t s_keyHitPrev[IO_VIRTUAL_KEY_COUNT];


bool s_mouseLocked = false;
// Number of locked polls that still report a zero delta, so the jump from the pointer's old place
// to the window centre is not taken for movement.
int s_mouseLockSkip = 0;
int s_mouseDeltaX = 0, s_mouseDeltaY = 0;
int s_mousePrevX = 0, s_mousePrevY = 0;

inline bool KeyInRange(int k) { return k >= 0 && k < IO_KEY_COUNT; }
// Buttons are numbered from 1 while the arrays start at 0, so a button that passes this test is
// stored at index b - 1.
inline bool ButtonInRange(int b) { return b >= 1 && b <= IO_BUTTON_COUNT; }
inline bool DeviceInRange(int d) { return d >= 0 && d < IO_DEVICE_COUNT; }

// Resets both stages together; clearing only the frame state would let the next IO_HostPoll copy
// the held keys and text straight back. The key map, pointer position, virtual keys and devices
// above 0 keep their values.
void ClearDeviceZeroAndKeys() {
    InputState& s = g_InputState;
    InputPendingState& p = g_PendingInput;
    g_InputTextLength = 0;
    s.text[0] = 0;
    p.text[0] = 0;
    s.lastChar = 0;
    p.lastChar = 0;
    s.lastKey = s.currentKey = 0;
    p.lastKey = p.currentKey = 0;
    std::memset(s.keyDown, 0, sizeof s.keyDown);
    std::memset(s.keyReleased, 0, sizeof s.keyReleased);
    std::memset(s.keyPressed, 0, sizeof s.keyPressed);
    std::memset(p.keyDown, 0, sizeof p.keyDown);
    std::memset(p.keyReleased, 0, sizeof p.keyReleased);
    std::memset(p.keyPressed, 0, sizeof p.keyPressed);
    s.anyKeyPressed = s.anyKeyReleased = s.anyKeyDown = 0;
    s.lastButton[0] = s.currentButton[0] = 0;
    p.lastButton = p.currentButton = 0;
    std::memset(s.buttonDown[0], 0, IO_BUTTON_COUNT);
    std::memset(s.buttonReleased[0], 0, IO_BUTTON_COUNT);
    std::memset(s.buttonPressed[0], 0, IO_BUTTON_COUNT);
    std::memset(p.buttonDown, 0, sizeof p.buttonDown);
    std::memset(p.buttonReleased, 0, sizeof p.buttonReleased);
    std::memset(p.buttonPressed, 0, sizeof p.buttonPressed);
    s.wheelUp[0] = s.wheelDown[0] = 0;
    p.wheelUp = p.wheelDown = 0;
}

// Decodes one UTF-8 code point; malformed bytes come back as themselves.
uint32_t DecodeUTF8(const unsigned char*& p) {
    // The lead byte tells how many continuation bytes follow, and each adds six bits. For C3 A9,
    // the lead leaves 3 with one byte to come, and (3 << 6) | 0x29 gives E9. The pointer always
    // moves at least one byte, so a caller's loop makes progress.
    uint32_t c = *p;
    int extra = 0;
    if (c < 0x80) {
        ++p;
        return c;
    }
    if ((c & 0xE0) == 0xC0) {
        c &= 0x1F;
        extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
        c &= 0x0F;
        extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
        c &= 0x07;
        extra = 3;
    } else {
        ++p;
        return c;
    }
    const unsigned char* q = p + 1;
    for (int i = 0; i < extra; ++i) {
        // A terminating zero is not a continuation byte, so a sequence cut short by the end of the
        // string stops here before anything after the terminator is read.
        if ((q[i] & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the bytes after it are decoded afresh on the
            // following calls.
            uint32_t b = *p;
            ++p;
            return b;
        }
        c = (c << 6) | (q[i] & 0x3F);
    }
    p = q + extra;
    return c;
}

// The reverse of DecodeUTF8: E9 becomes C3 A9. The buffer needs room for four bytes, no terminator
// is written, and the return value is the number of bytes used.
int EncodeUTF8(uint32_t c, char* out) {
    if (c < 0x80) {
        out[0] = char(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = char(0xC0 | (c >> 6));
        out[1] = char(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = char(0xE0 | (c >> 12));
        out[1] = char(0x80 | ((c >> 6) & 0x3F));
        out[2] = char(0x80 | (c & 0x3F));
        return 3;
    }
    // The mask keeps three bits in the lead byte, so bits above the 21 that four bytes can carry
    // are dropped.
    out[0] = char(0xF0 | ((c >> 18) & 0x07));
    out[1] = char(0x80 | ((c >> 12) & 0x3F));
    out[2] = char(0x80 | ((c >> 6) & 0x3F));
    out[3] = char(0x80 | (c & 0x3F));
    return 4;
}
}  // namespace

void IO_Init() {
    // The host's key, text and button events come here from now on.
    g_HostInputSink.keyDown = IO_HostKeyDown;
    g_HostInputSink.keyUp = IO_HostKeyUp;
    g_HostInputSink.charInput = IO_HostCharInput;
    g_HostInputSink.buttonDown = IO_HostButtonDown;
    g_HostInputSink.buttonUp = IO_HostButtonUp;
    ClearDeviceZeroAndKeys();
    // IO_HostKeyDown and IO_HostKeyUp send each code through this map, so it has to hold the
    // identity before events are handled.
    IO_ResetKeyMap();
    g_PendingInput.previousKey = 0;
    // Makes the next IO_HostPoll merge values set in the frame state before the first frame
    // instead of overwriting them.
    g_PendingInput.started = false;
    // A repeated IO_Init keeps the existing table and only zeroes it. If the allocation fails, the
    // pointer stays null and the virtual key functions find no keys.
    if (!s_virtualKeys) {
        s_virtualKeys = static_cast<VirtualKey*>(
            MemoryManager::Alloc(sizeof(VirtualKey) * IO_VIRTUAL_KEY_COUNT, "Files/IO/IO_Main", __LINE__, true));
    }
    if (s_virtualKeys) {
        std::memset(s_virtualKeys, 0, sizeof(VirtualKey) * IO_VIRTUAL_KEY_COUNT);
        for (int i = 0; i < IO_VIRTUAL_KEY_COUNT; ++i) s_virtualKeys[i].slot = uint16_t(i);
        s_virtualKeyCount = IO_VIRTUAL_KEY_COUNT;
    }
    std::memset(s_keyHit, 0, sizeof s_keyHit);
    std::memset(s_keyHitPrev, 0, sizeof s_keyHitPrev);
    std::memset(g_TouchPoints, 0, sizeof g_TouchPoints);
    InputLegacy_Open(g_RunnerOptions.recordFile, g_RunnerOptions.playbackFile);
    // mouse_x and the device positions read the frame state.
    GR_Window_SetRawMouseSource([](int d, int* x, int* y) {
        *x = IO_DeviceX(d);
        *y = IO_DeviceY(d);
    });
}

void IO_Shutdown() {
    InputLegacy_Close();
    Gamepad_Shutdown();
    Gesture_Clear();
    KN_FREE(s_virtualKeys);
    s_virtualKeys = nullptr;
    // VirtualKey_FindFree and VirtualKey_ClearAll check only the count, so zero keeps them away
    // from the freed table.
    s_virtualKeyCount = 0;
}

void IO_Clear() { ClearDeviceZeroAndKeys(); }

// Edges and wheels last one frame and are cleared for every device before new input is folded in.
// Held keys and buttons are left for the poll or the playback hook to set.
void IO_Update() {
    InputState& s = g_InputState;
    std::memset(s.keyPressed, 0, sizeof s.keyPressed);
    std::memset(s.keyReleased, 0, sizeof s.keyReleased);
    std::memset(s.buttonPressed, 0, sizeof s.buttonPressed);
    std::memset(s.buttonReleased, 0, sizeof s.buttonReleased);
    std::memset(s.wheelUp, 0, sizeof s.wheelUp);
    std::memset(s.wheelDown, 0, sizeof s.wheelDown);
    // A true result means the hook has supplied this frame's input. IO_Poll is then skipped
    // entirely, including mouse lock, gamepads and virtual keys.
    bool played = g_IOLegacyPlaybackHook && g_IOLegacyPlaybackHook(&s);
    if (!played) IO_Poll();
    // Runs after either source, so it receives the state that the rest of the frame will see.
    if (g_IOLegacyRecordHook) g_IOLegacyRecordHook(&s);
    // The pause event follows the input of the same frame.
    PauseEvent_Update();
}

void IO_Poll() {
    // The pointer must be pending before IO_HostPoll, which copies it into the windowMouseX and
    // windowMouseY read below.
    IO_HostSetPointer(g_HostMouseX, g_HostMouseY);
    IO_HostPoll();

    // Relative mouse mode: while locked the pointer is pulled back to the
    // window centre and the deltas are measured from there.
    if (Window_TakeMouseLockChanged()) s_mouseLockSkip = 1;
    s_mouseLocked = WindowGetMouseLocked();
    const int mx = g_InputState.windowMouseX, my = g_InputState.windowMouseY;
    if (s_mouseLocked) {
        const int cx = g_ClientWidth / 2, cy = g_ClientHeight / 2;
        if (s_mouseLockSkip > 0) {
            s_mouseDeltaX = s_mouseDeltaY = 0;
            --s_mouseLockSkip;
        } else {
            // In an 800 by 600 client area the centre is 400, 300, so a pointer found at 412, 295
            // gives a delta of 12, -5.
            s_mouseDeltaX = mx - cx;
            s_mouseDeltaY = my - cy;
        }
        // Recentring on every locked poll, skipped ones included, gives the next delta its origin
        // and keeps the window edge from stopping the movement.
        WindowSetMousePosition(cx, cy);
    } else {
        // Unlocked, the delta is the distance from the position read by the previous poll.
        s_mouseDeltaX = mx - s_mousePrevX;
        s_mouseDeltaY = my - s_mousePrevY;
    }
    s_mousePrevX = mx;
    s_mousePrevY = my;

    if (g_IOGamepadUpdateHook) g_IOGamepadUpdateHook();
    // Has to follow IO_HostPoll, which overwrites keyDown and buttonDown and would wipe out what
    // the virtual keys set. The recorder hook comes last so that it sees their result.
    VirtualKey_Update();
    if (g_IORecorderHook) g_IORecorderHook();
}

// Makes the next locked poll report no movement. If the mouse is not locked, the request waits
// until it is.
void IO_SetMouseLockSkip() { s_mouseLockSkip = 1; }
int IO_GetMouseDeltaX() { return s_mouseDeltaX; }
int IO_GetMouseDeltaY() { return s_mouseDeltaY; }

// ---- host side -----------------------------------------------------------

void IO_HostKeyDown(int code) {
    // Mapping comes before the range check because a script may map a key to any number; a target
    // outside the key range drops the event.
    code = IO_KeyMap(code);
    if (!KeyInRange(code)) return;
    InputPendingState& p = g_PendingInput;
    // Remembers the key held before this one so that IO_HostKeyUp can return to it. With 65 held,
    // pressing 66 makes 66 current and 65 previous; releasing 66 makes 65 current again if it is
    // still down.
    if (p.currentKey != p.previousKey) p.previousKey = p.currentKey;
    p.lastKey = p.currentKey = code;
    // Repeated down events for a held key raise no new press edge.
    if (!p.keyDown[code]) p.keyPressed[code] = 1;
    p.keyDown[code] = 1;
}

void IO_HostKeyUp(int code) {
    code = IO_KeyMap(code);
    if (!KeyInRange(code)) return;
    InputPendingState& p = g_PendingInput;
    if (p.currentKey == code) {
        if (p.previousKey != code && KeyInRange(p.previousKey) && p.keyDown[p.previousKey])
            p.currentKey = p.previousKey;
        else
            p.currentKey = 0;
    }
    // The pressed edge stays: a key that went down and up between two frames
    // is reported pressed and released by the next one.
    p.keyDown[code] = 0;
    p.keyReleased[code] = 1;
}

void IO_HostCharInput(int key, uint32_t character) {
    InputPendingState& p = g_PendingInput;
    if (character != 0) p.lastChar = character;
    // The text holds at most 1024 code points: a full text starts again
    // empty before the character is handled.
    if (g_InputTextLength >= IO_TEXT_MAX - 1) g_InputTextLength = 0;
    // Key code 8 removes the last code point, and any other event appends its character if that is
    // not zero.
    if (key == 8 && g_InputTextLength > 0) {
        --g_InputTextLength;
    } else if (character != 0) {
        p.text[g_InputTextLength++] = character;
    }
    // Readers stop at the first zero, so the text is terminated again after every change.
    p.text[g_InputTextLength] = 0;
}

void IO_HostButtonDown(int button) {
    InputPendingState& p = g_PendingInput;
    // Host buttons 4 and 5 are wheel steps and have no held state, so several steps between two
    // polls count as one. Host codes 8 and 9 take over button numbers 4 and 5, which is why this
    // test must come before the renumbering.
    if (button == 4) {
        p.wheelUp = 1;
        return;
    }
    if (button == 5) {
        p.wheelDown = 1;
        return;
    }
    if (button == 8) button = 4;
    else if (button == 9) button = 5;
    if (!ButtonInRange(button)) return;
    p.currentButton = p.lastButton = button;
    if (!p.buttonDown[button - 1]) p.buttonPressed[button - 1] = 1;
    p.buttonDown[button - 1] = 1;
}

void IO_HostButtonUp(int button) {
    InputPendingState& p = g_PendingInput;
    // The wheel codes were never stored as held buttons, so their release has nothing to undo.
    if (button == 4 || button == 5) return;
    if (button == 8) button = 4;
    else if (button == 9) button = 5;
    if (!ButtonInRange(button)) return;
    p.currentButton = 0;
    p.buttonDown[button - 1] = 0;
    p.buttonReleased[button - 1] = 1;
}

void IO_HostSetPointer(int x, int y) {
    // Only the latest position before a poll is kept; moves in between are not recorded.
    g_PendingInput.pointerX = x;
    g_PendingInput.pointerY = y;
}

void IO_HostPoll() {
    InputState& s = g_InputState;
    InputPendingState& p = g_PendingInput;
    // This merge runs once after IO_Init. Single values are taken from the frame state only where
    // the host reported none, while flags from both sides are combined.
    if (!p.started) {
        // Whatever a script set before the first frame survives, merged with
        // what the host already reported: key and button events that came
        // in before the first frame are kept.
        if (p.lastChar == 0) p.lastChar = s.lastChar;
        if (p.text[0] == 0) std::memcpy(p.text, s.text, sizeof p.text);
        if (p.lastKey == 0) p.lastKey = s.lastKey;
        if (p.currentKey == 0) p.currentKey = s.currentKey;
        for (int i = 0; i < IO_KEY_COUNT; ++i) {
            p.keyDown[i] |= s.keyDown[i];
            p.keyReleased[i] |= s.keyReleased[i];
            p.keyPressed[i] |= s.keyPressed[i];
        }
        if (p.lastButton == 0) p.lastButton = s.lastButton[0];
        if (p.currentButton == 0) p.currentButton = s.currentButton[0];
        for (int b = 0; b < IO_BUTTON_COUNT; ++b) {
            p.buttonDown[b] |= s.buttonDown[0][b];
            p.buttonReleased[b] |= s.buttonReleased[0][b];
            p.buttonPressed[b] |= s.buttonPressed[0][b];
        }
        p.wheelUp |= s.wheelUp[0];
        p.wheelDown |= s.wheelDown[0];
        p.started = true;
    }
    s.deviceX[0] = s.windowMouseX = p.pointerX;
    s.deviceY[0] = s.windowMouseY = p.pointerY;

    // Each row names two side keys and the combined key derived from them, so holding 160 or 161
    // also holds 16. The codes are mapped first because IO_HostKeyDown stored the events under
    // their mapped codes.
    static const int kPairs[3][3] = {{160, 161, 16}, {162, 163, 17}, {164, 165, 18}};
    for (const auto& pr : kPairs) {
        const int l = IO_KeyMap(pr[0]), r = IO_KeyMap(pr[1]), c = IO_KeyMap(pr[2]);
        if (!KeyInRange(l) || !KeyInRange(r) || !KeyInRange(c)) continue;
        p.keyPressed[c] = p.keyPressed[l] | p.keyPressed[r];
        p.keyReleased[c] = p.keyReleased[l] | p.keyReleased[r];
        p.keyDown[c] = p.keyDown[l] | p.keyDown[r];
    }

    s.lastChar = p.lastChar;
    std::memcpy(s.text, p.text, sizeof s.text);
    s.lastKey = p.lastKey;
    s.currentKey = p.currentKey;
    // Held state is replaced, as the pending side is its authority. Edges are ORed instead, so
    // those already set in this frame survive.
    std::memcpy(s.keyDown, p.keyDown, sizeof s.keyDown);
    for (int i = 0; i < IO_KEY_COUNT; ++i) {
        s.keyPressed[i] |= p.keyPressed[i];
        s.keyReleased[i] |= p.keyReleased[i];
    }
    s.lastButton[0] = p.lastButton;
    s.currentButton[0] = p.currentButton;
    std::memcpy(s.buttonDown[0], p.buttonDown, IO_BUTTON_COUNT);
    s.wheelUp[0] = p.wheelUp;
    s.wheelDown[0] = p.wheelDown;
    for (int b = 0; b < IO_BUTTON_COUNT; ++b) {
        s.buttonPressed[0][b] |= p.buttonPressed[b];
        s.buttonReleased[0][b] |= p.buttonReleased[b];
    }

    // Edges and wheels have now been delivered and must not appear in the next frame. keyDown and
    // buttonDown stay, since they last until the host reports a release.
    std::memset(p.keyPressed, 0, sizeof p.keyPressed);
    std::memset(p.keyReleased, 0, sizeof p.keyReleased);
    std::memset(p.buttonPressed, 0, sizeof p.buttonPressed);
    std::memset(p.buttonReleased, 0, sizeof p.buttonReleased);
    p.wheelUp = p.wheelDown = 0;
}

// ---- queries -------------------------------------------------------------

bool IO_KeyDown(int key) { return KeyInRange(key) && g_InputState.keyDown[key]; }
bool IO_KeyPressed(int key) { return KeyInRange(key) && g_InputState.keyPressed[key]; }
bool IO_KeyReleased(int key) { return KeyInRange(key) && g_InputState.keyReleased[key]; }

static bool AnyKeyHeld() {
    for (int i = 0; i < IO_KEY_COUNT; ++i)
        if (g_InputState.keyDown[i]) return true;
    return false;
}

bool IO_KeyCheck(int key) {
    // Code 1 asks whether any key is held and code 0 whether none is, so neither reads its own
    // slot in keyDown.
    if (key == 1) return AnyKeyHeld();
    if (key == 0) return !AnyKeyHeld();
    return KeyInRange(key) && g_InputState.keyDown[key];
}

bool IO_KeyCheckDirect(int key) { return IO_KeyCheck(key); }

bool IO_MouseButtonDown(int b, int d) { return ButtonInRange(b) && DeviceInRange(d) && g_InputState.buttonDown[d][b - 1]; }
bool IO_MouseButtonPressed(int b, int d) {
    return ButtonInRange(b) && DeviceInRange(d) && g_InputState.buttonPressed[d][b - 1];
}
bool IO_MouseButtonReleased(int b, int d) {
    return ButtonInRange(b) && DeviceInRange(d) && g_InputState.buttonReleased[d][b - 1];
}

static bool CheckButton(const uint8_t (&arr)[IO_DEVICE_COUNT][IO_BUTTON_COUNT], int b, int d) {
    if (!DeviceInRange(d)) return false;
    // Button -1 is true if any button of the device is set and 0 if none is. A bad device gives
    // false in both cases, even for 0.
    if (b == -1 || b == 0) {
        bool any = false;
        for (int i = 0; i < IO_BUTTON_COUNT; ++i) any |= arr[d][i] != 0;
        return b == -1 ? any : !any;
    }
    return ButtonInRange(b) && arr[d][b - 1];
}

bool IO_MouseCheckButton(int b, int d) { return CheckButton(g_InputState.buttonDown, b, d); }
bool IO_MouseCheckButtonPressed(int b, int d) { return CheckButton(g_InputState.buttonPressed, b, d); }
bool IO_MouseCheckButtonReleased(int b, int d) { return CheckButton(g_InputState.buttonReleased, b, d); }
bool IO_MouseWheelUp(int d) { return DeviceInRange(d) && g_InputState.wheelUp[d]; }
bool IO_MouseWheelDown(int d) { return DeviceInRange(d) && g_InputState.wheelDown[d]; }
int IO_MouseLastButton(int d) { return DeviceInRange(d) ? g_InputState.lastButton[d] : 0; }
int IO_MouseCurrentButton(int d) { return DeviceInRange(d) ? g_InputState.currentButton[d] : 0; }
// A code outside the table comes back unchanged, leaving the caller's range check to reject it.
// The queries do not use this map; it applies to incoming host events.
int IO_KeyMap(int key) { return KeyInRange(key) ? g_InputState.keyMap[key] : key; }
int IO_DeviceX(int d) { return DeviceInRange(d) ? g_InputState.deviceX[d] : 0; }
int IO_DeviceY(int d) { return DeviceInRange(d) ? g_InputState.deviceY[d] : 0; }

void IO_WindowToGUI(float x, float y, float* gx, float* gy) {
    // Transforms the point as (x, y, 0, 1), so the third matrix column has no effect and elements
    // 12 and 13 are the translation. There is no perspective divide.
    float m[16];
    Room_WindowToGUIMatrix(m);
    *gx = x * m[0] + y * m[4] + m[12];
    *gy = x * m[1] + y * m[5] + m[13];
}

uint32_t IO_GetLastChar() { return g_InputState.lastChar; }
int IO_GetLastKey() { return g_InputState.lastKey; }
int IO_GetCurrentKey() { return g_InputState.currentKey; }

int IO_GetKeyboardString(char* out, int outSize) {
    if (!out || outSize <= 0) return 0;
    int n = 0;
    for (int i = 0; i < IO_TEXT_SIZE && g_InputState.text[i] != 0; ++i) {
        char buf[4];
        const int len = EncodeUTF8(g_InputState.text[i], buf);
        // Leaves room for the terminator and never splits a character. With outSize 4 and two
        // characters of two bytes each, the second fails at 2 + 2 >= 4 and the result is 2 bytes.
        if (n + len >= outSize) break;
        std::memcpy(out + n, buf, size_t(len));
        n += len;
    }
    out[n] = 0;
    return n;
}

// ---- setters -------------------------------------------------------------

void IO_SetLastChar(uint32_t c) { g_InputState.lastChar = g_PendingInput.lastChar = c; }

void IO_SetKeyboardString(const char* utf8) {
    // A null string empties the text. The length and the pending copy are updated as well, so
    // later typing continues after the new text and the next poll does not restore the old one.
    int n = 0;
    if (utf8) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8);
        while (*p && n < IO_TEXT_MAX) g_InputState.text[n++] = DecodeUTF8(p);
    }
    g_InputState.text[n] = 0;
    g_InputTextLength = n;
    std::memcpy(g_PendingInput.text, g_InputState.text, sizeof g_PendingInput.text);
}

void IO_SetLastKey(int k) {
    g_InputState.lastKey = k;
    g_PendingInput.lastKey = k;
    // The frame's current key stays as it is until the next IO_HostPoll, which then reports 0
    // unless a new key event has arrived.
    g_PendingInput.currentKey = 0;
}

void IO_SetCurrentKey(int k) {
    // Written only to the frame state, so once polling has started the next IO_HostPoll replaces
    // it with the host's value.
    if (k < IO_KEY_COUNT) g_InputState.currentKey = k;
}

void IO_SetMouseLastButton(int b, int d) {
    if (ButtonInRange(b) && DeviceInRange(d)) g_InputState.lastButton[d] = b;
}

void IO_SetMouseCurrentButton(int b, int d) {
    if (ButtonInRange(b) && DeviceInRange(d)) g_InputState.currentButton[d] = b;
}

void IO_SetKeyMap(int key, int to) {
    if (KeyInRange(key)) g_InputState.keyMap[key] = to;
}

void IO_ResetKeyMap() {
    for (int i = 0; i < IO_KEY_COUNT; ++i) g_InputState.keyMap[i] = i;
}

void IO_KeyClear(int key) {
    if (!KeyInRange(key)) return;
    // Both stages are cleared, otherwise a key still held would return with the next poll. A
    // further host down event for it then counts as a new press.
    g_InputState.keyDown[key] = g_InputState.keyPressed[key] = g_InputState.keyReleased[key] = 0;
    g_PendingInput.keyDown[key] = g_PendingInput.keyPressed[key] = g_PendingInput.keyReleased[key] = 0;
}

void IO_MouseClear(int b, int d) {
    if (!ButtonInRange(b) || !DeviceInRange(d)) return;
    g_InputState.buttonDown[d][b - 1] = g_InputState.buttonPressed[d][b - 1] = g_InputState.buttonReleased[d][b - 1] = 0;
    // The pending state describes device 0 only, so other devices have nothing more to clear.
    if (d == 0) {
        g_PendingInput.buttonDown[b - 1] = g_PendingInput.buttonPressed[b - 1] = g_PendingInput.buttonReleased[b - 1] = 0;
    }
}

// ---- virtual keys --------------------------------------------------------

VirtualKey* VirtualKey_Get(int slot) {
    if (!s_virtualKeys || slot < 0 || slot >= s_virtualKeyCount) return nullptr;
    return &s_virtualKeys[slot];
}

// Zero flags mark a free slot. The search does not reserve it: until the caller sets flags,
// another call returns the same slot. The result is -1 when all are taken.
int VirtualKey_FindFree() {
    for (int i = 0; i < s_virtualKeyCount; ++i)
        if (s_virtualKeys[i].flags == 0) return i;
    return -1;
}

void VirtualKey_Free(int slot) {
    if (VirtualKey* k = VirtualKey_Get(slot)) k->flags = 0;
}

void VirtualKey_ClearAll() {
    for (int i = 0; i < s_virtualKeyCount; ++i) s_virtualKeys[i].flags = 0;
}

void VirtualKey_Update() {
    if (!s_virtualKeys) return;
    std::memset(s_keyHit, 0, sizeof s_keyHit);
    for (TouchPoint& t : g_TouchPoints) {
        // A negative state marks a touch to be tested. It is reset to 0 below, so a touch holds a
        // key only if its state is negative again at each update.
        if (t.state >= 0) continue;
        float fx, fy;
        IO_WindowToGUI(float(t.x), float(t.y), &fx, &fy);
        const int gx = int(fx), gy = int(fy);
        for (int j = 0; j < s_virtualKeyCount; ++j) {
            const VirtualKey& k = s_virtualKeys[j];
            // Flag 1 makes a key react. Right and bottom edges are exclusive, so of two keys
            // spanning 0 to 64 and 64 to 128, a touch at 64 hits only the second.
            if ((k.flags & 1) && k.left <= gx && gx < k.right && k.top <= gy && gy < k.bottom) s_keyHit[j] = 1;
        }
        t.state = 0;
    }
    InputState& s = g_InputState;
    for (int j = 0; j < s_virtualKeyCount; ++j) {
        const VirtualKey& k = s_virtualKeys[j];
        if (!(k.flags & 1)) continue;
        const bool hit = s_keyHit[j] != 0;
        const bool changed = s_keyHit[j] != s_keyHitPrev[j];
        // A key code takes precedence, and the mouse button is used only when the code is 0.
        if (k.key != 0) {
            if (!KeyInRange(k.key)) continue;
            if (hit) {
                // Set on every frame of the touch, because IO_HostPoll has just overwritten
                // keyDown with the host's keys.
                s.keyDown[k.key] = 1;
                if (changed) s.keyPressed[k.key] = 1;
            } else if (changed) {
                s.keyDown[k.key] = 0;
                s.keyReleased[k.key] = 1;
            }
        } else if (ButtonInRange(k.button)) {
            const int b = k.button - 1;
            // The first frame of a touch raises the press edge and later frames set the held flag.
            // Release need not clear buttonDown, as IO_HostPoll refreshes it each frame.
            if (hit && changed) s.buttonPressed[0][b] = 1;
            else if (hit) s.buttonDown[0][b] = 1;
            else if (changed) s.buttonReleased[0][b] = 1;
        }
    }
    // Copied only after the loop, so each key was compared with the previous update's hits.
    std::memcpy(s_keyHitPrev, s_keyHit, sizeof s_keyHit);
}

void (*g_VirtualKeyDrawBegin)() = nullptr;
void (*g_VirtualKeyDrawEnd)() = nullptr;

// The visible keys as white untextured rectangles over everything, in
// window pixels: a GUI coordinate c becomes c / G * (W - 2o) + o, G the GUI
// size set by display_set_gui_size (the window's when unset), W the
// window's size and o the application surface's offset in the window.
void VirtualKey_DrawAll() {
    if (!s_virtualKeys) return;
    int visible = 0;
    // Flag 2 makes a key visible, independently of flag 1. This count sizes the vertex allocation,
    // so the drawing loop must select keys by the same test.
    for (int i = 0; i < s_virtualKeyCount; ++i)
        if (s_virtualKeys[i].flags & 2) ++visible;
    if (visible == 0 || !GR_AllocVerts) return;
    int ww = 0, wh = 0;
    GR_GetScreenSize(&ww, &wh);
    int x0, y0, x1, y1;
    GR_AppSurface_GetRect(&x0, &y0, &x1, &y1);
    const float gw = g_GUIWidth == -1 ? float(ww) : g_GUIWidth;
    const float gh = g_GUIHeight == -1 ? float(wh) : g_GUIHeight;
    // With a window 800 wide, an offset of 100 and a GUI 640 wide, the scale is 600 / 640 =
    // 0.9375, and GUI x 320 lands at 300 + 100 = 400. A GUI size of 0 gives scale 0 instead of a
    // division by zero.
    const float sx = gw != 0 ? float(ww - 2 * x0) / gw : 0, sy = gh != 0 ? float(wh - 2 * y0) / gh : 0;
    if (g_VirtualKeyDrawBegin) g_VirtualKeyDrawBegin();
    auto* v = static_cast<Vertex_PosColourUV*>(GR_AllocVerts(4, nullptr, KN_VF_POSCOLOURUV, 6 * visible));
    if (v) {
        for (int i = 0; i < s_virtualKeyCount; ++i) {
            const VirtualKey& k = s_virtualKeys[i];
            if (!(k.flags & 2)) continue;
            const float l = float(k.left) * sx + float(x0), r = float(k.right) * sx + float(x0);
            const float t = float(k.top) * sy + float(y0), b = float(k.bottom) * sy + float(y0);
            // Six corners form two triangles that share the diagonal from top left to bottom
            // right.
            const float px[6] = {l, r, r, r, l, l}, py[6] = {t, t, b, b, b, t};
            for (int c = 0; c < 6; ++c, ++v) {
                v->x = px[c];
                v->y = py[c];
                v->z = 0.5f;
                v->colour = 0xFFFFFFFFu;
                v->u = v->v = 0;
            }
        }
    }
    // Called even if no vertices were allocated, so that each begin hook call is paired with an
    // end.
    if (g_VirtualKeyDrawEnd) g_VirtualKeyDrawEnd();
}
