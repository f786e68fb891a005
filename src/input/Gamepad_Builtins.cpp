// The gamepad builtins: connection state, buttons, axes and hats through the
// pads' thresholds and dead zones, mappings, vibration, colour and options.
#include <string>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/RValue.h"
#include "input/Gamepad.h"

namespace {

// The pad of argument 0, or null for an index outside the slots.
CGamepad* PadArg(RValue* args) { return Gamepad_Get(Arg_GetInt32(args, 0)); }

// Builtins that look up a pad store 0 through this before the lookup, so an index outside the
// slots still leaves a defined real behind.
void SetReal(RValue& r, double v) { RValue_InitReal(&r, v); }

void F_GamepadIsSupported(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    SetReal(r, Gamepad_IsSupported() ? 1 : 0);
}
// Counts the slots of the array, including those whose pad is not connected at the moment.
void F_GamepadGetDeviceCount(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { SetReal(r, g_GamepadCount); }

// An index outside the slots and a disconnected pad both read as 0, so a script can probe slots
// without a range check.
void F_GamepadIsConnected(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    SetReal(r, 0);
    if (CGamepad* p = PadArg(args)) SetReal(r, p->IsConnected() ? 1 : 0);
}

// An index outside the slots gives an empty string here, unlike the mapping and GUID queries,
// which answer with a message text.
void F_GamepadGetDescription(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    CGamepad* p = PadArg(args);
    RValue_InitString(&r, p ? p->Description() : "");
}

void F_GamepadGetButtonThreshold(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    SetReal(r, 0);
    if (CGamepad* p = PadArg(args)) SetReal(r, p->m_buttonThreshold);
}

// Stores argument 1 into the pad's setting when it lies in 0..1; else raises.
void SetUnitSetting(RValue& r, RValue* args, float CGamepad::*field, const char* message) {
    // The member pointer selects which float of the pad is written, so the threshold and the dead
    // zone share one range check. The result is 0 whether or not a pad was found, and without a
    // pad argument 1 is not even read.
    SetReal(r, 0);
    CGamepad* p = PadArg(args);
    if (!p) return;
    const float v = Arg_GetFloat(args, 1);
    // The test is written as a negated "inside" so that NaN, for which both comparisons are false,
    // is rejected too. The bounds 0 and 1 themselves are accepted.
    if (!(v >= 0.0f && v <= 1.0f)) Error_Raise("%s", message);
    p->*field = v;
}

void F_GamepadSetButtonThreshold(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    SetUnitSetting(r, args, &CGamepad::m_buttonThreshold, "Button threshold is outside the accepted range");
}

void F_GamepadGetAxisDeadzone(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    SetReal(r, 0);
    if (CGamepad* p = PadArg(args)) SetReal(r, p->m_axisDeadZone);
}

void F_GamepadSetAxisDeadzone(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    SetUnitSetting(r, args, &CGamepad::m_axisDeadZone, "Axis dead zone is outside the accepted range");
}

// 0 also comes back for a pad that is in a slot but not connected, because ButtonCount checks the
// connection itself. The axis and hat counts below work the same way.
void F_GamepadButtonCount(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    SetReal(r, 0);
    if (CGamepad* p = PadArg(args)) SetReal(r, p->ButtonCount());
}
void F_GamepadAxisCount(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    SetReal(r, 0);
    if (CGamepad* p = PadArg(args)) SetReal(r, p->AxisCount());
}
void F_GamepadHatCount(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    SetReal(r, 0);
    if (CGamepad* p = PadArg(args)) SetReal(r, p->HatCount());
}

// The pad and its button code for the button builtins (null: no pad).
CGamepad* PadAndButton(RValue* args, int* code) {
    // The code is written only when a pad is returned, and callers leave their variable
    // uninitialised, so they may read it only after testing the pointer.
    const int pad = Arg_GetInt32(args, 0);
    CGamepad* p = Gamepad_Get(pad);
    if (!p) return nullptr;
    // The host layer is brought up before the button constant is mapped, since the mapping asks
    // about this pad.
    if (!Gamepad_IsSupported()) Gamepad_EnsureInitialised();
    *code = Gamepad_MapButton(pad, Arg_GetInt32(args, 1));
    return p;
}

// The four button builtins differ only in the pad query they make; slot lookup, late start-up and
// code mapping all happen in PadAndButton.
void F_GamepadButtonCheck(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    SetReal(r, 0);
    int code;
    if (CGamepad* p = PadAndButton(args, &code)) SetReal(r, p->ButtonDown(code) ? 1 : 0);
}
void F_GamepadButtonCheckPressed(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    SetReal(r, 0);
    int code;
    if (CGamepad* p = PadAndButton(args, &code)) SetReal(r, p->ButtonPressed(code) ? 1 : 0);
}
void F_GamepadButtonCheckReleased(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    SetReal(r, 0);
    int code;
    if (CGamepad* p = PadAndButton(args, &code)) SetReal(r, p->ButtonReleased(code) ? 1 : 0);
}
void F_GamepadButtonValue(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    SetReal(r, 0);
    int code;
    if (CGamepad* p = PadAndButton(args, &code)) SetReal(r, p->ButtonValue(code));
}

// Follows the same steps as PadAndButton, but maps the constant with Gamepad_MapAxis, so a button
// lookup cannot stand in for it.
void F_GamepadAxisValue(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    SetReal(r, 0);
    const int pad = Arg_GetInt32(args, 0);
    CGamepad* p = Gamepad_Get(pad);
    if (!p) return;
    if (!Gamepad_IsSupported()) Gamepad_EnsureInitialised();
    SetReal(r, p->AxisValue(Gamepad_MapAxis(pad, Arg_GetInt32(args, 1))));
}

void F_GamepadHatValue(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    SetReal(r, 0);
    CGamepad* p = PadArg(args);
    if (!p) return;
    if (!Gamepad_IsSupported()) Gamepad_EnsureInitialised();
    // The hat index goes to the pad as given; there is no mapping step as there is for buttons and
    // axes.
    SetReal(r, p->HatValue(Arg_GetInt32(args, 1)));
}

// The result is undefined in every case, so a script cannot tell from it whether the slot existed.
void F_GamepadRemoveMapping(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    if (CGamepad* p = PadArg(args)) p->RemoveMapping();
}

void F_GamepadTestMapping(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    CGamepad* p = PadArg(args);
    if (p) p->TestMapping(Arg_GetString(args, 1));
}

// Yields one of three texts: the range message without a pad, the pad's mapping row, or "no
// mapping" when GetMappingText returns false.
void F_GamepadGetMapping(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    CGamepad* p = PadArg(args);
    if (!p) return RValue_InitString(&r, "device index out of range");
    std::string text;
    RValue_InitString(&r, p->GetMappingText(&text) ? text.c_str() : "no mapping");
}

void F_GamepadGetGuid(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    CGamepad* p = PadArg(args);
    if (!p) return RValue_InitString(&r, "device index out of range");
    // GetGUID returns null while the pad's GUID text is empty, so the null is replaced before it
    // can reach RValue_InitString.
    RValue_InitString(&r, p->GetGUID() ? p->GetGUID() : "none");
}

// Both motor values are passed on as given; no range is enforced at this level, unlike the
// threshold and dead zone setters.
void F_GamepadSetVibration(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    SetReal(r, 0);
    CGamepad* p = PadArg(args);
    if (!p) return;
    if (!Gamepad_IsSupported()) Gamepad_EnsureInitialised();
    p->SetVibration(Arg_GetFloat(args, 1), Arg_GetFloat(args, 2));
}

void F_GamepadAddHardwareMappingFromString(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    const char* text = Arg_GetString(args, 0);
    // A parsed row belongs to the database from this call on and must not be freed here. It goes
    // in at the head, in front of the older rows. A null row means the text did not parse and is
    // only reported on the console.
    if (GamepadMapping* row = GamepadMapping_Parse(text)) Gamepad_AddMappingRow(row);
    else g_pConsole->Output("Unable to parse mapping string - %s\n", text ? text : "");
}

// The result is the number of rows added, so 0 covers a missing file as well as one without usable
// rows.
void F_GamepadAddHardwareMappingFromFile(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    SetReal(r, Gamepad_AddMappingsFromFile(Arg_GetString(args, 0)));
}

void F_GamepadGetHardwareMappings(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_InitString(&r, Gamepad_GetHardwareMappings().c_str());
}

void F_GamepadSetColour(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    SetReal(r, 0);
    CGamepad* p = PadArg(args);
    if (!p) return;
    if (!Gamepad_IsSupported()) Gamepad_EnsureInitialised();
    // Keeps the low 24 bits and sets bit 24, so 0xFF336699 is passed on as 0x01336699.
    // CGamepad::SetColour has an empty body, so the call changes nothing on the pad.
    p->SetColour((Arg_GetUInt32(args, 1) & 0xFFFFFF) | 0x01000000u);
}

// No pad on this host declares options, so every lookup fails.
const char* OptionName(const RValue* args, int32_t i) {
    // An option name that is not a string becomes null, which the callers print as an empty name.
    return args[i].Kind() == VALUE_STRING ? Arg_GetString(args, i) : nullptr;
}

// The result is false on every path. An index outside the slots returns before the message, so the
// console line appears only for an existing slot.
void F_GamepadSetOption(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitBool(&r, false);
    const int pad = Arg_GetInt32(args, 0);
    if (!Gamepad_Get(pad)) return;
    if (!Gamepad_IsSupported()) Gamepad_EnsureInitialised();
    const char* name = OptionName(args, 1);
    g_pConsole->Output("Failed to set option '%s' for gamepad %d.\n", name ? name : "", pad);
}

// Mirrors the setter, with undefined as the result for a failed lookup.
void F_GamepadGetOption(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    const int pad = Arg_GetInt32(args, 0);
    if (!Gamepad_Get(pad)) return;
    if (!Gamepad_IsSupported()) Gamepad_EnsureInitialised();
    const char* name = OptionName(args, 1);
    g_pConsole->Output("Could not get option '%s' for gamepad %d.\n", name ? name : "", pad);
}

// Ties the script names to the functions above. Both spellings of the colour builtin share one
// function, so a change to it reaches both names.
const BuiltinImpl kGamepadBuiltinsImpls[] = {
    {"gamepad_is_supported", F_GamepadIsSupported},
    {"gamepad_get_device_count", F_GamepadGetDeviceCount},
    {"gamepad_is_connected", F_GamepadIsConnected},
    {"gamepad_get_description", F_GamepadGetDescription},
    {"gamepad_get_button_threshold", F_GamepadGetButtonThreshold},
    {"gamepad_set_button_threshold", F_GamepadSetButtonThreshold},
    {"gamepad_get_axis_deadzone", F_GamepadGetAxisDeadzone},
    {"gamepad_set_axis_deadzone", F_GamepadSetAxisDeadzone},
    {"gamepad_button_count", F_GamepadButtonCount},
    {"gamepad_button_check", F_GamepadButtonCheck},
    {"gamepad_button_check_pressed", F_GamepadButtonCheckPressed},
    {"gamepad_button_check_released", F_GamepadButtonCheckReleased},
    {"gamepad_button_value", F_GamepadButtonValue},
    {"gamepad_axis_count", F_GamepadAxisCount},
    {"gamepad_axis_value", F_GamepadAxisValue},
    {"gamepad_hat_value", F_GamepadHatValue},
    {"gamepad_hat_count", F_GamepadHatCount},
    {"gamepad_remove_mapping", F_GamepadRemoveMapping},
    {"gamepad_test_mapping", F_GamepadTestMapping},
    {"gamepad_get_mapping", F_GamepadGetMapping},
    {"gamepad_get_guid", F_GamepadGetGuid},
    {"gamepad_set_vibration", F_GamepadSetVibration},
    {"gamepad_add_hardware_mapping_from_string", F_GamepadAddHardwareMappingFromString},
    {"gamepad_add_hardware_mapping_from_file", F_GamepadAddHardwareMappingFromFile},
    {"gamepad_get_hardware_mappings", F_GamepadGetHardwareMappings},
    {"gamepad_set_color", F_GamepadSetColour},
    {"gamepad_set_colour", F_GamepadSetColour},
    {"gamepad_set_option", F_GamepadSetOption},
    {"gamepad_get_option", F_GamepadGetOption},
};

}  // namespace

// The table sits in the unnamed namespace, so this call is the one way its builtins reach the
// registry.
void Gamepad_ProvideBuiltins() { Builtin_Provide(kGamepadBuiltinsImpls); }
