// The input state: per frame, which keys and mouse buttons are held, which
// went down or up since the previous frame, where the pointer devices are,
// which wheels turned, what text was typed, the key map and the on-screen
// virtual keys. The host layer writes a pending copy between frames (the
// IO_Host* calls); IO_Update folds it into the frame state once per frame.
// Main thread only.
#pragma once
#include <cstdint>

constexpr int IO_KEY_COUNT = 256;
constexpr int IO_DEVICE_COUNT = 10;
constexpr int IO_BUTTON_COUNT = 5;   // buttons 1..5
constexpr int IO_TEXT_SIZE = 1025;   // code points incl. the terminating 0
constexpr int IO_TEXT_MAX = 1024;
constexpr int IO_VIRTUAL_KEY_COUNT = 128;
constexpr int IO_TOUCH_POINT_COUNT = 128;

struct VirtualKey {
    uint16_t flags;  // bit 0 in use, bit 1 visible
    uint16_t slot;
    int32_t left, top, right, bottom;
    int32_t width, height;
    int32_t reserved[2];
    int32_t key;     // 0: a mouse button of device 0 instead
    int32_t button;
};

struct TouchPoint {
    int32_t state;   // negative: new touch not yet tested
    int32_t x, y;
    int32_t extra[2];
};

// The frame state: what the builtins, the step and everything else read.
struct InputState {
    uint32_t lastChar;
    uint32_t text[IO_TEXT_SIZE];
    int32_t lastKey;
    int32_t currentKey;
    uint8_t keyDown[IO_KEY_COUNT];
    uint8_t keyReleased[IO_KEY_COUNT];
    uint8_t keyPressed[IO_KEY_COUNT];
    uint8_t anyKeyPressed, anyKeyReleased, anyKeyDown;
    int32_t lastButton[IO_DEVICE_COUNT];
    int32_t currentButton[IO_DEVICE_COUNT];
    uint8_t buttonDown[IO_DEVICE_COUNT][IO_BUTTON_COUNT];
    uint8_t buttonReleased[IO_DEVICE_COUNT][IO_BUTTON_COUNT];
    uint8_t buttonPressed[IO_DEVICE_COUNT][IO_BUTTON_COUNT];
    uint8_t wheelUp[IO_DEVICE_COUNT];
    uint8_t wheelDown[IO_DEVICE_COUNT];
    int32_t deviceX[IO_DEVICE_COUNT];
    int32_t deviceY[IO_DEVICE_COUNT];
    int32_t windowMouseX, windowMouseY;
    int32_t keyMap[IO_KEY_COUNT];
};

// The pending state the host layer fills from window events between frames
// (device 0 only).
struct InputPendingState {
    uint32_t lastChar;
    uint32_t text[IO_TEXT_SIZE];
    int32_t lastKey;
    int32_t currentKey;
    int32_t previousKey;
    uint8_t keyDown[IO_KEY_COUNT];
    uint8_t keyReleased[IO_KEY_COUNT];
    uint8_t keyPressed[IO_KEY_COUNT];
    int32_t lastButton;
    int32_t currentButton;
    uint8_t buttonDown[IO_BUTTON_COUNT];
    uint8_t buttonReleased[IO_BUTTON_COUNT];
    uint8_t buttonPressed[IO_BUTTON_COUNT];
    uint8_t wheelUp, wheelDown;
    int32_t pointerX, pointerY;
    bool started;
};

extern InputState g_InputState;
extern InputPendingState g_PendingInput;
extern int32_t g_InputTextLength;  // shared by both copies of the text
extern TouchPoint g_TouchPoints[IO_TOUCH_POINT_COUNT];

// Start-up, shutdown and the per-frame update.
void IO_Init();
void IO_Shutdown();
void IO_Update();
void IO_Poll();
void IO_Clear();
void VirtualKey_Update();
void VirtualKey_DrawAll();

// Hooks other modules install (null: nothing to do).
// The window-pixel overlay drawing that VirtualKey_DrawAll brackets its keys
// with (the debug overlay's begin/end pair).
extern void (*g_VirtualKeyDrawBegin)();
extern void (*g_VirtualKeyDrawEnd)();
extern void (*g_IOGamepadUpdateHook)();
extern void (*g_IORecorderHook)();   // input recorder / playback per frame
extern bool (*g_IOLegacyPlaybackHook)(InputState* state);  // true: frame read
extern void (*g_IOLegacyRecordHook)(const InputState* state);

// Queries (false / 0 outside their ranges).
bool IO_KeyDown(int key);
bool IO_KeyPressed(int key);
bool IO_KeyReleased(int key);
bool IO_KeyCheck(int key);
bool IO_KeyCheckDirect(int key);
bool IO_MouseButtonDown(int button, int device);
bool IO_MouseButtonPressed(int button, int device);
bool IO_MouseButtonReleased(int button, int device);
bool IO_MouseCheckButton(int button, int device);
bool IO_MouseCheckButtonPressed(int button, int device);
bool IO_MouseCheckButtonReleased(int button, int device);
bool IO_MouseWheelUp(int device);
bool IO_MouseWheelDown(int device);
int IO_MouseLastButton(int device);
int IO_MouseCurrentButton(int device);
int IO_KeyMap(int key);
int IO_DeviceX(int device);
int IO_DeviceY(int device);
void IO_WindowToGUI(float x, float y, float* gx, float* gy);
uint32_t IO_GetLastChar();
int IO_GetLastKey();
int IO_GetCurrentKey();
// The typed text as UTF-8 into out (at least 4 * 1024 + 1 bytes); returns
// the byte length.
int IO_GetKeyboardString(char* out, int outSize);

// Setters and clears.
void IO_SetLastChar(uint32_t c);
void IO_SetKeyboardString(const char* utf8);
void IO_SetLastKey(int k);
void IO_SetCurrentKey(int k);
void IO_SetMouseLastButton(int b, int device);
void IO_SetMouseCurrentButton(int b, int device);
void IO_SetKeyMap(int key, int to);
void IO_ResetKeyMap();
void IO_KeyClear(int key);
void IO_MouseClear(int button, int device);

// Mouse lock (relative mouse mode).
void IO_SetMouseLockSkip();
int IO_GetMouseDeltaX();
int IO_GetMouseDeltaY();

// Host side: the pending state. Key codes are the runner's (Windows
// virtual-key numbers); buttons are 1 left, 2 right, 3 middle, 4/5 the wheel,
// 8/9 the side buttons.
void IO_HostKeyDown(int code);
void IO_HostKeyUp(int code);
void IO_HostCharInput(int key, uint32_t character);
void IO_HostButtonDown(int button);
void IO_HostButtonUp(int button);
void IO_HostSetPointer(int x, int y);
void IO_HostPoll();

// Virtual keys.
VirtualKey* VirtualKey_Get(int slot);
int VirtualKey_FindFree();
void VirtualKey_Free(int slot);
void VirtualKey_ClearAll();
