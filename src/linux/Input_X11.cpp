// X11 keyboard and mouse input: X key symbols and hardware key codes to the
// runner's key codes, and key, text and button events handed to the input
// state through the sink it installs.
#include "linux/Input_X11.h"

namespace {
// Maps X key events to runner codes in Host_MapKeySym, which tries key-symbol ranges, then the
// kKeySyms table, then the key's position, and hands the result to the matching g_HostInputSink
// handler. Text events take the same route and also decode the first UTF-8 character, which
// g_HostTextInputHook receives as well. Mouse buttons are not mapped on the way: the button
// functions pass on the number they get, so Host_MapXButton has to be applied before them.
struct KeySymCode {
    unsigned long keysym;
    int code;
};

// Key symbols with a fixed key code; everything else falls back to the
// hardware key code in the standard US layout.
constexpr KeySymCode kKeySyms[] = {
    {0x20, 32},        {0x23, 222},       {0x27, 192},       {0x2c, 188},       {0x2d, 189},
    {0x2e, 190},       {0x2f, 191},       {0x3b, 186},       {0x3d, 187},       {0x5b, 219},
    {0x5c, 220},       {0x5d, 221},       {0x60, 223},       {0xff08, 8},       {0xff09, 9},
    {0xff0d, 13},      {0xff13, 19},      {0xff1b, 27},      {0xff50, 36},      {0xff51, 37},
    {0xff52, 38},      {0xff53, 39},      {0xff54, 40},      {0xff55, 33},      {0xff56, 34},
    {0xff57, 35},      {0xff63, 45},      {0xff67, 93},      {0xffff, 46},      {0xffc8, 128},
    {0xffc9, 129},     {0xffe1, 160},     {0xffe2, 161},     {0xffe3, 162},     {0xffe4, 163},
    {0xffe5, 20},      {0xffe9, 164},     {0xffea, 165},     {0xfe03, 165},     {0xffeb, 91},
    {0xffec, 92},      {0xff9e, 96},      {0xff9c, 97},      {0xff99, 98},      {0xff9b, 99},
    {0xff96, 100},     {0xff9d, 101},     {0xff98, 102},     {0xff95, 103},     {0xff97, 104},
    {0xff9a, 105},     {0xffaa, 106},     {0xffab, 107},     {0xffad, 109},     {0xffaf, 111},
    {0xffae, 110},     {0xff9f, 110},     {0x1008ff11, 174}, {0x1008ff12, 173}, {0x1008ff13, 175},
    {0x1008ff14, 179}, {0x1008ff15, 178}, {0x1008ff16, 177}, {0x1008ff17, 176},
};

// Goes by the key's position, so the letter codes follow the US layout whatever symbol the key
// produces. Keycode 10 gives '1', 24 gives 'Q' and 46 gives 'L'; a key outside these rows gives 0.
int MapHardwareKeyCode(unsigned int keycode) {
    static const char kRowQ[] = "QWERTYUIOP";
    static const char kRowA[] = "ASDFGHJKL";
    static const char kRowZ[] = "ZXCVBNM";
    if (keycode >= 10 && keycode <= 18) return int('1' + (keycode - 10));
    if (keycode == 19) return '0';
    if (keycode >= 24 && keycode <= 33) return kRowQ[keycode - 24];
    if (keycode >= 38 && keycode <= 46) return kRowA[keycode - 38];
    if (keycode >= 52 && keycode <= 58) return kRowZ[keycode - 52];
    return 0;
}

// Decodes only the first character; null or empty text gives 0. The bytes C3 A9 leave 3 from the
// lead byte, then (3 << 6) | 0x29 = 0xE9.
uint32_t FirstCodePoint(const char* utf8) {
    if (!utf8 || !*utf8) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8);
    uint32_t c = p[0];
    int extra = 0;
    if (c < 0x80) return c;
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
        return c;
    }
    for (int i = 1; i <= extra; ++i) {
        // A broken sequence falls back to its raw first byte. The terminating zero also fails this
        // test, so a cut-off sequence is never read past its end.
        if ((p[i] & 0xC0) != 0x80) return p[0];
        c = (c << 6) | (p[i] & 0x3F);
    }
    return c;
}
}  // namespace

HostInputSink g_HostInputSink;

// The ranges cover runs of consecutive symbols, so 0xffc7 gives 112 + 9 = 121. The next two
// symbols, 0xffc8 and 0xffc9, break the run and get 128 and 129 from the table.
int Host_MapKeySym(unsigned long keysym, unsigned int keycode) {
    if (keysym >= 0xffbe && keysym <= 0xffc7) return int(112 + (keysym - 0xffbe));  // F1-F10
    if (keysym >= 0xffb0 && keysym <= 0xffb9) return int(96 + (keysym - 0xffb0));  // keypad 0-9
    for (const KeySymCode& k : kKeySyms)
        if (k.keysym == keysym) return k.code;
    return MapHardwareKeyCode(keycode);
}

void Host_KeyDown(unsigned long keysym, unsigned int keycode) { Host_SimulateKeyDown(Host_MapKeySym(keysym, keycode)); }
void Host_KeyUp(unsigned long keysym, unsigned int keycode) { Host_SimulateKeyUp(Host_MapKeySym(keysym, keycode)); }

void (*g_HostTextInputHook)(uint32_t codepoint) = nullptr;

void Host_CharInput(unsigned long keysym, unsigned int keycode, const char* utf8) {
    const uint32_t c = FirstCodePoint(utf8);
    Host_AppendKeyboardChar(Host_MapKeySym(keysym, keycode), c);
    // The sink is called even when there is no text (character 0), but the hook only gets real
    // code points.
    if (c != 0 && g_HostTextInputHook) g_HostTextInputHook(c);
}

void Host_SimulateKeyDown(int code) {
    if (g_HostInputSink.keyDown) g_HostInputSink.keyDown(code);
}
void Host_SimulateKeyUp(int code) {
    if (g_HostInputSink.keyUp) g_HostInputSink.keyUp(code);
}
void Host_AppendKeyboardChar(int code, uint32_t character) {
    if (g_HostInputSink.charInput) g_HostInputSink.charInput(code, character);
}

// X counts the middle button as 2 and the right one as 3, the reverse of the runner, so those two
// swap.
int Host_MapXButton(unsigned int xbutton) {
    switch (xbutton) {
        case 1: return 1;
        case 2: return 3;
        case 3: return 2;
        case 4: return 4;
        case 5: return 5;
        case 8: return 8;
        case 9: return 9;
        default: return 0;
    }
}

void Host_MouseButtonDown(int button) {
    if (g_HostInputSink.buttonDown) g_HostInputSink.buttonDown(button);
}
void Host_MouseButtonUp(int button) {
    if (g_HostInputSink.buttonUp) g_HostInputSink.buttonUp(button);
}
