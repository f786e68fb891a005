// Getters and setters of the input state's builtin variables (keyboard_key,
// keyboard_string, mouse_button and the rest) and their table rows.
#include "input/IO_Variables.h"

#include <cmath>
#include <cstring>

#include "core/RValue.h"
#include "core/ValueText.h"
#include "input/IO_Main.h"
#include "vm/Variable_Access.h"

namespace {
// Numbers are rounded to the nearest integer before they are stored.
int RoundedInt(const RValue* v) {
    const double d = RValue_ToReal(v);
    // Written as a negated range test so that NaN, which fails both comparisons, gives 0 along
    // with infinities and values too large for an int. It has to come before the rounding, whose
    // result is undefined when it does not fit.
    if (!(d > -2147483648.0 && d < 2147483647.0)) return 0;
    // Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    return int(std::lround(d));
}

// Four UTF-8 bytes for each of the 1024 code points plus the terminator make 4097 bytes, the least
// IO_GetKeyboardString accepts. The buffer is static, so each read of keyboard_string overwrites
// the text of the one before.
char s_text[IO_TEXT_MAX * 4 + 1];
}  // namespace

// The instance and index go unused by these accessors, because the input state is global and none
// of the variables is an array.
bool IO_Var_GetKeyboardKey(CInstance*, int32_t, RValue* out) {
    RValue_InitReal(out, IO_GetCurrentKey());
    return true;
}
bool IO_Var_SetKeyboardKey(CInstance*, int32_t, RValue* value) {
    IO_SetCurrentKey(RoundedInt(value));
    return true;
}
bool IO_Var_GetKeyboardLastKey(CInstance*, int32_t, RValue* out) {
    RValue_InitReal(out, IO_GetLastKey());
    return true;
}
bool IO_Var_SetKeyboardLastKey(CInstance*, int32_t, RValue* value) {
    IO_SetLastKey(RoundedInt(value));
    return true;
}

bool IO_Var_GetKeyboardLastChar(CInstance*, int32_t, RValue* out) {
    // The last character as a one-character string (its UTF-8 form).
    const uint32_t c = IO_GetLastChar();
    // Zero-filled so that a sequence of any length ends in a terminator; the longest takes four
    // bytes and leaves the fifth at 0.
    char buf[5] = {0};
    if (c < 0x80) {
        buf[0] = char(c);
    } else if (c < 0x800) {
        // For example 0xE9 gives the bytes C3 A9: the top bits go in the lead byte, the low six in
        // the continuation byte.
        buf[0] = char(0xC0 | (c >> 6));
        buf[1] = char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // For example 0x20AC gives E2 82 AC.
        buf[0] = char(0xE0 | (c >> 12));
        buf[1] = char(0x80 | ((c >> 6) & 0x3F));
        buf[2] = char(0x80 | (c & 0x3F));
    } else {
        buf[0] = char(0xF0 | ((c >> 18) & 0x07));
        buf[1] = char(0x80 | ((c >> 12) & 0x3F));
        buf[2] = char(0x80 | ((c >> 6) & 0x3F));
        buf[3] = char(0x80 | (c & 0x3F));
    }
    RValue_InitString(out, buf);  // no character yet: the empty string
    return true;
}
bool IO_Var_SetKeyboardLastChar(CInstance*, int32_t, RValue* value) {
    // A string stores its first byte, taken as a signed byte; other kinds
    // are ignored.
    const char* t = RValue_StringText(value);
    if (!t) return true;
    IO_SetLastChar(uint32_t(int32_t(static_cast<signed char>(t[0]))));
    return true;
}

bool IO_Var_GetKeyboardString(CInstance*, int32_t, RValue* out) {
    IO_GetKeyboardString(s_text, sizeof s_text);
    RValue_InitString(out, s_text);
    return true;
}
bool IO_Var_SetKeyboardString(CInstance*, int32_t, RValue* value) {
    const char* t = RValue_StringText(value);
    // Unlike keyboard_lastchar, a value without string text is not ignored here: it replaces the
    // typed text with an empty one.
    IO_SetKeyboardString(t ? t : "");
    return true;
}

// The mouse variables are tied to device 0, the one device the host's pending state covers.
bool IO_Var_GetMouseButton(CInstance*, int32_t, RValue* out) {
    RValue_InitReal(out, IO_MouseCurrentButton(0));
    return true;
}
bool IO_Var_SetMouseButton(CInstance*, int32_t, RValue* value) {
    IO_SetMouseCurrentButton(RoundedInt(value), 0);
    return true;
}
bool IO_Var_GetMouseLastButton(CInstance*, int32_t, RValue* out) {
    RValue_InitReal(out, IO_MouseLastButton(0));
    return true;
}
bool IO_Var_SetMouseLastButton(CInstance*, int32_t, RValue* value) {
    IO_SetMouseLastButton(RoundedInt(value), 0);
    return true;
}

void IO_RegisterBuiltinVariables() {
    Variable_BuiltIn_Add("keyboard_key", IO_Var_GetKeyboardKey, IO_Var_SetKeyboardKey, true);
    Variable_BuiltIn_Add("keyboard_lastkey", IO_Var_GetKeyboardLastKey, IO_Var_SetKeyboardLastKey, true);
    Variable_BuiltIn_Add("keyboard_lastchar", IO_Var_GetKeyboardLastChar, IO_Var_SetKeyboardLastChar, true);
    Variable_BuiltIn_Add("keyboard_string", IO_Var_GetKeyboardString, IO_Var_SetKeyboardString, true);
    Variable_BuiltIn_Add("mouse_button", IO_Var_GetMouseButton, IO_Var_SetMouseButton, true);
    Variable_BuiltIn_Add("mouse_lastbutton", IO_Var_GetMouseLastButton, IO_Var_SetMouseLastButton, true);
}
