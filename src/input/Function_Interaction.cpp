// The "Interaction.." family: keyboard, mouse, messages, dialogs and high scores, with the gesture settings.
// Rows give each name with its registered argument count (-1: any) in
// registration order; handlers are matched to them by name (Builtin_Provide).
#include "core/Code_Function.h"
#include "input/Interaction_Builtins.h"
#include "game/Run_Functions.h"

// The virtual keyboard names exist only in new-format games.
static const BuiltinRow kInteractionRows[] = {
    {"show_message", 1}, {"show_question", 1}, {"show_message_async", 1}, {"show_question_async", 1},
    {"show_error", 2}, {"show_info", 0}, {"load_info", 1}, {"highscore_clear", 0}, {"highscore_add", 2},
    {"highscore_value", 1}, {"highscore_name", 1}, {"draw_highscore", 4}, {"get_integer", 2},
    {"get_integer_async", 2}, {"get_string", 2}, {"get_string_async", 2}, {"get_login_async", 2},
    {"get_open_filename", 2}, {"get_save_filename", 2}, {"get_open_filename_ext", 4},
    {"get_save_filename_ext", 4}, {"keyboard_get_numlock", 0}, {"keyboard_set_numlock", 1},
    {"keyboard_key_press", 1}, {"keyboard_key_release", 1}, {"keyboard_set_map", 2}, {"keyboard_get_map", 1},
    {"keyboard_unset_map", 0}, {"keyboard_check", 1}, {"keyboard_check_pressed", 1},
    {"keyboard_check_released", 1}, {"keyboard_check_direct", 1}, {"mouse_check_button", 1},
    {"mouse_check_button_pressed", 1}, {"mouse_check_button_released", 1}, {"mouse_wheel_up", 0},
    {"mouse_wheel_down", 0}, {"keyboard_virtual_show", 4, kBuiltinGateNewFormat},
    {"keyboard_virtual_hide", 0, kBuiltinGateNewFormat}, {"keyboard_virtual_status", 0, kBuiltinGateNewFormat},
    {"keyboard_virtual_height", 0, kBuiltinGateNewFormat}, {"keyboard_clear", 1}, {"mouse_clear", 1},
    {"io_clear", 0}, {"device_mouse_dbclick_enable", 0}, {"browser_input_capture", 1},
};

// Gesture settings: the eleven setters, then the eleven getters in the same
// order; gesture recognition is a new-format feature.
static const BuiltinRow kGestureRows[] = {
    {"gesture_drag_time", 1, kBuiltinGateNewFormat}, {"gesture_drag_distance", 1, kBuiltinGateNewFormat},
    {"gesture_flick_speed", 1, kBuiltinGateNewFormat}, {"gesture_double_tap_time", 1, kBuiltinGateNewFormat},
    {"gesture_double_tap_distance", 1, kBuiltinGateNewFormat},
    {"gesture_pinch_distance", 1, kBuiltinGateNewFormat},
    {"gesture_pinch_angle_towards", 1, kBuiltinGateNewFormat},
    {"gesture_pinch_angle_away", 1, kBuiltinGateNewFormat}, {"gesture_rotate_time", 1, kBuiltinGateNewFormat},
    {"gesture_rotate_angle", 1, kBuiltinGateNewFormat}, {"gesture_tap_count", 1, kBuiltinGateNewFormat},
    {"gesture_get_drag_time", 0, kBuiltinGateNewFormat},
    {"gesture_get_drag_distance", 0, kBuiltinGateNewFormat},
    {"gesture_get_flick_speed", 0, kBuiltinGateNewFormat},
    {"gesture_get_double_tap_time", 0, kBuiltinGateNewFormat},
    {"gesture_get_double_tap_distance", 0, kBuiltinGateNewFormat},
    {"gesture_get_pinch_distance", 0, kBuiltinGateNewFormat},
    {"gesture_get_pinch_angle_towards", 0, kBuiltinGateNewFormat},
    {"gesture_get_pinch_angle_away", 0, kBuiltinGateNewFormat},
    {"gesture_get_rotate_time", 0, kBuiltinGateNewFormat},
    {"gesture_get_rotate_angle", 0, kBuiltinGateNewFormat},
    {"gesture_get_tap_count", 0, kBuiltinGateNewFormat},
};

static void Gesture_RegisterBuiltins() { Builtin_RegisterRows(kGestureRows); }

void Interaction_RegisterBuiltins() {
    Interaction_SetDialogCaption();
    Builtin_RegisterRows(kInteractionRows);
    Gesture_RegisterBuiltins();
}
