// The "Misc.." family: events, alarms, external functions, debug output, reflection, the collector, dates and extensions.
// Rows give each name with its registered argument count (-1: any) in
// registration order; handlers are matched to them by name (Builtin_Provide).
#include "builtins/Function_Misc.h"

#include <cstdint>

#include "core/Code_Function.h"
#include "core/Console.h"
#include "linux/Window_X11.h"
#include "game/Run_Functions.h"

// 112 names when every group is present: the external-function names are
// left out of runs with "-steam", the GIF and collector names out of games
// whose header's major version is 1.
static const BuiltinRow kMiscRows[] = {
    {"event_inherited", 0}, {"event_perform", 2}, {"event_perform_async", 2}, {"event_user", 1},
    {"event_perform_object", 3}, {"external_define", -1, kBuiltinGateNotSteam},
    {"external_call", -1, kBuiltinGateNotSteam}, {"external_free", 1, kBuiltinGateNotSteam},
    {"window_handle", 0}, {"window_device", 0}, {"show_debug_message", -1}, {"show_debug_message_ext", 2},
    {"show_debug_overlay", -1}, {"is_debug_overlay_open", 0}, {"show_debug_log", 1}, {"debug_event", -1},
    {"debug_get_callstack", 0}, {"gif_add_surface", 3, kBuiltinGateNewFormat},
    {"gif_save", 2, kBuiltinGateNewFormat}, {"gif_save_buffer", 1, kBuiltinGateNewFormat},
    {"gif_open", -1, kBuiltinGateNewFormat}, {"alarm_set", 2}, {"alarm_get", 1}, {"variable_global_exists", 1},
    {"variable_global_get", 1}, {"variable_global_set", 2}, {"variable_instance_exists", 2},
    {"variable_instance_get", 2}, {"variable_instance_set", 3}, {"variable_instance_get_names", 1},
    {"variable_instance_names_count", 1}, {"variable_struct_exists", 2}, {"variable_struct_get", 2},
    {"variable_struct_set", 3}, {"variable_struct_set_pre", 3}, {"variable_struct_set_post", 3},
    {"variable_struct_get_names", 1}, {"variable_struct_names_count", 1}, {"variable_struct_remove", 2},
    {"variable_clone", -1}, {"variable_get_hash", 1}, {"struct_exists", 2}, {"struct_get", 2},
    {"struct_get_from_hash", 2}, {"struct_set", 3}, {"struct_set_from_hash", 3}, {"struct_get_names", 1},
    {"struct_names_count", 1}, {"struct_remove", 2}, {"struct_foreach", 2}, {"static_get", 1},
    {"static_set", 2}, {"gc_collect", 0, kBuiltinGateNewFormat}, {"gc_enable", 1, kBuiltinGateNewFormat},
    {"gc_is_enabled", 0, kBuiltinGateNewFormat}, {"gc_get_stats", 0, kBuiltinGateNewFormat},
    {"gc_target_frame_time", 1, kBuiltinGateNewFormat}, {"gc_get_target_frame_time", 1, kBuiltinGateNewFormat},
    {"clipboard_has_text", 0}, {"clipboard_set_text", 1}, {"clipboard_get_text", 0},
    {"date_current_datetime", 0}, {"date_create_datetime", 6}, {"date_valid_datetime", 6},
    {"date_inc_year", 2}, {"date_inc_month", 2}, {"date_inc_week", 2}, {"date_inc_day", 2},
    {"date_inc_hour", 2}, {"date_inc_minute", 2}, {"date_inc_second", 2}, {"date_get_year", 1},
    {"date_get_month", 1}, {"date_get_week", 1}, {"date_get_day", 1}, {"date_get_hour", 1},
    {"date_get_minute", 1}, {"date_get_second", 1}, {"date_get_weekday", 1}, {"date_get_day_of_year", 1},
    {"date_get_hour_of_year", 1}, {"date_get_minute_of_year", 1}, {"date_get_second_of_year", 1},
    {"date_year_span", 2}, {"date_month_span", 2}, {"date_week_span", 2}, {"date_day_span", 2},
    {"date_hour_span", 2}, {"date_minute_span", 2}, {"date_second_span", 2}, {"date_compare_datetime", 2},
    {"date_compare_date", 2}, {"date_compare_time", 2}, {"date_date_of", 1}, {"date_time_of", 1},
    {"date_datetime_string", 1}, {"date_date_string", 1}, {"date_time_string", 1}, {"date_days_in_month", 1},
    {"date_days_in_year", 1}, {"date_leap_year", 1}, {"date_is_today", 1}, {"date_set_timezone", 1},
    {"date_get_timezone", 0}, {"game_set_speed", 2}, {"game_get_speed", 2}, {"extension_exists", 1},
    {"extension_get_version", 1}, {"extension_get_options", 1}, {"extension_get_option_count", 1},
    {"extension_get_option_names", 1}, {"extension_get_option_value", 2},
};

// Registers names and argument counts only; no handler appears in the rows. Misc_ProvideBuiltins
// has to run earlier so that the names can be matched to the handlers of this module.
void Misc_RegisterBuiltins() { Builtin_RegisterRows(kMiscRows); }

// The native window as a pointer value (null without a window).
void F_WindowHandle(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    // An X11 window is identified by an integer, not by an address, hence the unsigned long and
    // the %lu below.
    const unsigned long window = Window_GetXWindow();
    g_pConsole->Output("Window is %lu\n", window);
    // The integer is widened to pointer size first and then reinterpreted, so the script receives
    // the identifier in the form of a pointer. It must not be dereferenced: a window numbered 4096
    // becomes the pointer value 0x1000, and 0 becomes null.
    RValue_InitPtr(&result, reinterpret_cast<void*>(static_cast<uintptr_t>(window)));
}

// This host has no separate device handle and no clipboard access: these
// answer nothing.
void F_WindowDevice(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}
// Leaves result unwritten, so the script gets whatever value the caller placed there before the
// call. It neither raises an error nor reports a definite false.
void F_ClipboardHasText(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}
// The text argument is ignored and not even checked for its type; the call has no effect.
void F_ClipboardSetText(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}
// Like the query above, this does not set result, so no empty string is produced here.
void F_ClipboardGetText(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}

// Each name must be spelled exactly as in kMiscRows, because the name is the only link between a
// row and its handler. The order of the entries here is free and need not follow the rows. A new
// handler in this module needs an entry in this table and a row with its argument count above.
static const BuiltinImpl kFunctionMiscImpls[] = {
    {"window_handle", F_WindowHandle},
    {"window_device", F_WindowDevice},
    {"clipboard_has_text", F_ClipboardHasText},
    {"clipboard_set_text", F_ClipboardSetText},
    {"clipboard_get_text", F_ClipboardGetText},
};

// Has to be called before Misc_RegisterBuiltins. It supplies only the window and clipboard
// handlers; the other rows, such as the date and struct names, depend on their own modules having
// provided theirs.
void Misc_ProvideBuiltins() { Builtin_Provide(kFunctionMiscImpls); }
