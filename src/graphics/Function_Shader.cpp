// The shader and texture-stage builtins that open the "Shaders.." family.
// Rows give each name with its registered argument count (-1: any) in
// registration order; handlers are matched to them by name (Builtin_Provide).
#include "core/Code_Function.h"
#include "run/Run_Functions.h"

void Shader_RegisterBuiltins() {
    static const BuiltinRow kRows[] = {
        {"shader_set", 1}, {"shader_get_name", 1}, {"shader_reset", 1}, {"shader_current", 0},
        {"shader_get_uniform", 2}, {"shader_get_sampler_index", 2}, {"shader_set_uniform_i", -1},
        {"shader_set_uniform_i_array", 2}, {"shader_set_uniform_f", -1}, {"shader_set_uniform_f_array", 2},
        {"shader_set_uniform_f_buffer", 4}, {"shader_set_uniform_matrix", 1},
        {"shader_set_uniform_matrix_array", 2}, {"shader_is_compiled", 1}, {"shaders_are_supported", 0},
        {"texture_set_stage", 2}, {"texture_get_texel_width", 1}, {"texture_get_texel_height", 1},
    };
    Builtin_RegisterRows(kRows);
}
