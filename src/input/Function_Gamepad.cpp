// The "Gamepad.." family.
// Rows give each name with its registered argument count (-1: any) in
// registration order; handlers are matched to them by name (Builtin_Provide).
#include "core/Code_Function.h"
#include "input/Gamepad.h"
#include "game/Run_Functions.h"

static const BuiltinRow kGamepadRows[] = {
    {"gamepad_is_supported", 0}, {"gamepad_get_device_count", 0}, {"gamepad_is_connected", 1},
    {"gamepad_get_description", 1}, {"gamepad_get_button_threshold", 1}, {"gamepad_set_button_threshold", 2},
    {"gamepad_get_axis_deadzone", 1}, {"gamepad_set_axis_deadzone", 2}, {"gamepad_button_count", 1},
    {"gamepad_button_check", 2}, {"gamepad_button_check_pressed", 2}, {"gamepad_button_check_released", 2},
    {"gamepad_button_value", 2}, {"gamepad_axis_count", 1}, {"gamepad_axis_value", 2},
    {"gamepad_hat_value", 2}, {"gamepad_hat_count", 1}, {"gamepad_remove_mapping", 1},
    {"gamepad_test_mapping", 2}, {"gamepad_get_mapping", 1}, {"gamepad_get_guid", 1},
    {"gamepad_set_vibration", 3}, {"gamepad_add_hardware_mapping_from_string", 1},
    {"gamepad_add_hardware_mapping_from_file", 1}, {"gamepad_get_hardware_mappings", 0},
    {"gamepad_set_color", 2}, {"gamepad_set_colour", 2}, {"gamepad_set_option", 3}, {"gamepad_get_option", 2},
};

// The family's registration also starts the mapping database and the pads.
void Gamepad_RegisterBuiltins() {
    Builtin_RegisterRows(kGamepadRows);
    Gamepad_StartUp();
}
