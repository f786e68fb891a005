// The vertex-format builtins, registered after the shader builtins in the
// "Shaders.." family.
// Rows give each name with its registered argument count (-1: any) in
// registration order; handlers are matched to them by name (Builtin_Provide).
#include "core/Code_Function.h"
#include "run/Run_Functions.h"

void VertexFormat_RegisterBuiltins() {
    static const BuiltinRow kRows[] = {
        {"vertex_format_begin", 0}, {"vertex_format_delete", 1}, {"vertex_format_end", 0},
        {"vertex_format_add_position", 0}, {"vertex_format_add_position_3d", 0}, {"vertex_format_add_colour", 0},
        {"vertex_format_add_color", 0}, {"vertex_format_add_normal", 0}, {"vertex_format_add_textcoord", 0},
        {"vertex_format_add_texcoord", 0}, {"vertex_format_add_custom", 2}, {"vertex_format_get_info", 1},
    };
    Builtin_RegisterRows(kRows);
}
