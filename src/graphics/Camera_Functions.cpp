// The camera and view builtins. Unlike the families of InitKNLFunctions they
// are registered during module start-up, before the game file is read, so
// they hold the first numbers of the table.
// Rows give each name with its registered argument count (-1: any) in
// registration order; handlers are matched to them by name (Builtin_Provide).
#include "core/Code_Function.h"
#include "game/Run_Functions.h"

void Camera_RegisterBuiltins() {
    static const BuiltinRow kRows[] = {
        // Cameras.
        {"camera_create", 0}, {"camera_create_view", 4}, {"camera_destroy", 1}, {"camera_apply", 1},
        {"camera_copy_transforms", 2}, {"camera_get_active", 0}, {"camera_get_default", 0},
        {"camera_set_default", 1}, {"camera_set_view_mat", 2}, {"camera_set_proj_mat", 2},
        {"camera_set_update_script", 2}, {"camera_set_begin_script", 2}, {"camera_set_end_script", 2},
        {"camera_set_view_pos", 3}, {"camera_set_view_size", 3}, {"camera_set_view_speed", 3},
        {"camera_set_view_border", 3}, {"camera_set_view_angle", 2}, {"camera_set_view_target", 2},
        {"camera_get_view_mat", 1}, {"camera_get_proj_mat", 1}, {"camera_get_update_script", 1},
        {"camera_get_begin_script", 1}, {"camera_get_end_script", 1}, {"camera_get_view_x", 1},
        {"camera_get_view_y", 1}, {"camera_get_view_width", 1}, {"camera_get_view_height", 1},
        {"camera_get_view_speed_x", 1}, {"camera_get_view_speed_y", 1}, {"camera_get_view_border_x", 1},
        {"camera_get_view_border_y", 1}, {"camera_get_view_angle", 1}, {"camera_get_view_target", 1},
        // Views of the current room.
        {"view_get_camera", 1}, {"view_get_visible", 1}, {"view_get_xport", 1}, {"view_get_yport", 1},
        {"view_get_wport", 1}, {"view_get_hport", 1}, {"view_get_surface_id", 1}, {"view_set_camera", 2},
        {"view_set_visible", 2}, {"view_set_xport", 2}, {"view_set_yport", 2}, {"view_set_wport", 2},
        {"view_set_hport", 2}, {"view_set_surface_id", 2},
    };
    Builtin_RegisterRows(kRows);
}
