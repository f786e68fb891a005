// The rows of the names these tests call, with their registered counts, as
// the families lay them down.
#pragma once
#include "core/Code_Function.h"

// Holds one table of builtin names and a test fixture that hands the whole table to the script
// harness before each test. A row gives a name, its registered argument count, and a gate flag
// where the name depends on the game format or the "-steam" switch; rows without a third value
// leave that member at its default. A count of -1 means any number of arguments, so array_push
// takes a varying list while array_set takes exactly 3. Being inline, the array is one shared
// object however many test sources include the header.
inline const BuiltinRow kTestRows[] = {
    {"is_bool", 1}, {"is_real", 1}, {"is_numeric", 1}, {"is_string", 1}, {"is_array", 1}, {"is_undefined", 1},
    {"is_int32", 1}, {"is_int64", 1}, {"is_ptr", 1}, {"is_struct", 1}, {"is_callable", 1}, {"is_handle", 1},
    {"zqAsm", 1}, {"method", 2}, {"method_get_index", 1}, {"method_get_self", 1}, {"method_call", -1},
    {"is_method", 1}, {"is_nan", 1}, {"is_infinity", 1}, {"typeof", 1}, {"instanceof", 1}, {"is_instanceof", 2},
    {"array_length", 1}, {"array_length_1d", 1}, {"array_length_2d", 2}, {"array_height_2d", 1}, {"array_get", 2},
    {"array_set", 3}, {"array_set_pre", 3}, {"array_set_post", 3}, {"array_get_2D", 2}, {"array_set_2D", 3},
    {"array_set_2D_pre", 3}, {"array_set_2D_post", 3}, {"array_equals", 2}, {"array_create", -1},
    {"array_copy", 5}, {"array_resize", 2}, {"array_push", -1}, {"array_pop", 1}, {"array_shift", 1},
    {"array_insert", -1}, {"array_delete", 3}, {"array_sort", 2}, {"array_shuffle", -1}, {"array_shuffle_ext", -1},
    {"array_first", 1}, {"array_last", 1}, {"array_create_ext", 2}, {"array_find_index", -1},
    {"array_get_index", -1}, {"array_contains", -1}, {"array_contains_ext", -1}, {"array_any", -1},
    {"array_all", -1}, {"array_foreach", -1}, {"array_reduce", -1}, {"array_filter", -1}, {"array_filter_ext", -1},
    {"array_map", -1}, {"array_map_ext", -1}, {"array_copy_while", -1}, {"array_unique", -1},
    {"array_unique_ext", -1}, {"array_reverse", -1}, {"array_reverse_ext", -1}, {"array_concat", -1},
    {"array_union", -1}, {"array_intersection", -1}, {"@@array_set_owner@@", 1},
    {"weak_ref_create", 1}, {"weak_ref_alive", 1}, {"weak_ref_any_alive", -1},
    {"external_define", -1, kBuiltinGateNotSteam}, {"external_call", -1, kBuiltinGateNotSteam},
    {"external_free", 1, kBuiltinGateNotSteam},
    {"show_debug_message", -1}, {"show_debug_message_ext", 2}, {"show_debug_overlay", -1},
    {"is_debug_overlay_open", 0}, {"show_debug_log", 1}, {"debug_event", -1}, {"debug_get_callstack", 0},
    {"variable_global_exists", 1}, {"variable_global_get", 1}, {"variable_global_set", 2},
    {"variable_instance_exists", 2}, {"variable_instance_get", 2}, {"variable_instance_set", 3},
    {"variable_instance_get_names", 1}, {"variable_instance_names_count", 1}, {"variable_struct_exists", 2},
    {"variable_struct_get", 2}, {"variable_struct_set", 3}, {"variable_struct_set_pre", 3},
    {"variable_struct_set_post", 3}, {"variable_struct_get_names", 1}, {"variable_struct_names_count", 1},
    {"variable_struct_remove", 2}, {"variable_clone", -1}, {"variable_get_hash", 1}, {"struct_exists", 2},
    {"struct_get", 2}, {"struct_get_from_hash", 2}, {"struct_set", 3}, {"struct_set_from_hash", 3},
    {"struct_get_names", 1}, {"struct_names_count", 1}, {"struct_remove", 2}, {"struct_foreach", 2},
    {"static_get", 1}, {"static_set", 2},
    {"gc_collect", 0, kBuiltinGateNewFormat}, {"gc_enable", 1, kBuiltinGateNewFormat},
    {"gc_is_enabled", 0, kBuiltinGateNewFormat}, {"gc_get_stats", 0, kBuiltinGateNewFormat},
    {"gc_target_frame_time", 1, kBuiltinGateNewFormat}, {"gc_get_target_frame_time", 1, kBuiltinGateNewFormat},
    {"extension_exists", 1}, {"extension_get_version", 1}, {"extension_get_options", 1},
    {"extension_get_option_count", 1}, {"extension_get_option_names", 1}, {"extension_get_option_value", 2},
};

// Tests that call builtins by name derive from this fixture. A subclass that overrides SetUp has
// to call this one, or the rows are not handed over for its tests.
class BuiltinScriptTest : public ScriptTest {
protected:
    // GoogleTest builds a new fixture object and runs this before each test, so the rows are
    // passed again every time.
    void SetUp() override {
        // The base set-up comes first, so the rows go in on top of whatever it prepares.
        ScriptTest::SetUp();
        // The count is the array's byte size divided by one row's, so added or removed rows need
        // no change here. This works only while kTestRows is visible as an array; through a
        // pointer, sizeof would give the pointer's size.
        kntest::ScriptTestInit(kTestRows, int32_t(sizeof kTestRows / sizeof kTestRows[0]));
    }
};
