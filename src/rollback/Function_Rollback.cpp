// The rollback builtins that open the "Multiplayer.." family.
// Rows give each name with its registered argument count (-1: any) in
// registration order; handlers are matched to them by name (Builtin_Provide).
#include "core/Code_Function.h"
#include "game/Run_Functions.h"

void Rollback_RegisterBuiltins() {
    static const BuiltinRow kRows[] = {
        {"rollback_use_manual_start", 0}, {"rollback_use_late_join", 0}, {"rollback_chat", 2},
        {"rollback_use_player_prefs", 1}, {"rollback_set_player_prefs", 1}, {"rollback_get_player_prefs", 1},
        {"rollback_define_player", 1}, {"rollback_define_input", 1}, {"rollback_define_mock_input", 1},
        {"rollback_define_input_frame_delay", 1}, {"rollback_define_extra_network_latency", 1},
        {"rollback_create_game", 1}, {"rollback_join_game", 1}, {"rollback_start_game", 1},
        {"rollback_leave_game", 1}, {"rollback_get_input", 1}, {"rollback_get_info", 1},
        {"rollback_use_random_input", 1}, {"rollback_display_events", 1}, {"rollback_sync_on_frame", 1},
    };
    Builtin_RegisterRows(kRows);
}
