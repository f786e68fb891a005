// X11 keyboard and mouse input: X key symbols and hardware key codes to the
// runner's key codes (Windows virtual-key numbers), and key, text and button
// events into the pending input state. Main thread only.
#pragma once
#include <cstdint>

// Where the key, text and button events go: the input state installs its
// pending-state writers when it starts (IO_Init); until then they are dropped.
struct HostInputSink {
    void (*keyDown)(int code) = nullptr;
    void (*keyUp)(int code) = nullptr;
    void (*charInput)(int key, uint32_t character) = nullptr;
    void (*buttonDown)(int button) = nullptr;
    void (*buttonUp)(int button) = nullptr;
};
extern HostInputSink g_HostInputSink;

int Host_MapKeySym(unsigned long keysym, unsigned int keycode);
void Host_KeyDown(unsigned long keysym, unsigned int keycode);
void Host_KeyUp(unsigned long keysym, unsigned int keycode);
void Host_CharInput(unsigned long keysym, unsigned int keycode, const char* utf8);
// Every typed code point also goes here (the debug overlay's text input); null: nowhere.
extern void (*g_HostTextInputHook)(uint32_t codepoint);
void Host_SimulateKeyDown(int code);
void Host_SimulateKeyUp(int code);
void Host_AppendKeyboardChar(int code, uint32_t character);
// Runner button numbers: 1 left, 2 right, 3 middle, 4/5 wheel, 8/9 side.
void Host_MouseButtonDown(int button);
void Host_MouseButtonUp(int button);
// X button number to the runner's (0 for the buttons that are dropped).
int Host_MapXButton(unsigned int xbutton);
