// The input state's builtin variables: keyboard_key, keyboard_lastkey,
// keyboard_lastchar, keyboard_string, mouse_button and mouse_lastbutton, all
// on the frame state. Getters and setters have the builtin-variable table's
// signatures; IO_RegisterBuiltinVariables appends their rows.
#pragma once
#include <cstdint>

struct RValue;
class CInstance;

bool IO_Var_GetKeyboardKey(CInstance* inst, int32_t index, RValue* out);
bool IO_Var_SetKeyboardKey(CInstance* inst, int32_t index, RValue* value);
bool IO_Var_GetKeyboardLastKey(CInstance* inst, int32_t index, RValue* out);
bool IO_Var_SetKeyboardLastKey(CInstance* inst, int32_t index, RValue* value);
bool IO_Var_GetKeyboardLastChar(CInstance* inst, int32_t index, RValue* out);
bool IO_Var_SetKeyboardLastChar(CInstance* inst, int32_t index, RValue* value);
bool IO_Var_GetKeyboardString(CInstance* inst, int32_t index, RValue* out);
bool IO_Var_SetKeyboardString(CInstance* inst, int32_t index, RValue* value);
bool IO_Var_GetMouseButton(CInstance* inst, int32_t index, RValue* out);
bool IO_Var_SetMouseButton(CInstance* inst, int32_t index, RValue* value);
bool IO_Var_GetMouseLastButton(CInstance* inst, int32_t index, RValue* out);
bool IO_Var_SetMouseLastButton(CInstance* inst, int32_t index, RValue* value);

void IO_RegisterBuiltinVariables();
