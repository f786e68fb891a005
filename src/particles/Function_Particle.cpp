// The "Particle.." family: particle types, systems, emitters, direct
// particle creation, particle-system assets and the built-in effects.
// Rows give each name with its registered argument count (-1: any) in
// registration order; handlers are matched to them by name (Builtin_Provide).
// The colour setters are registered under both spellings, one handler each.
#include "core/Code_Function.h"
#include "game/Run_Functions.h"

void Particle_RegisterBuiltins() {
    static const BuiltinRow kRows[] = {
        // Particle types.
        {"part_type_create", 0}, {"part_type_destroy", 1}, {"part_type_exists", 1}, {"part_type_clear", 1},
        {"part_type_shape", 2}, {"part_type_sprite", 5}, {"part_type_subimage", 2}, {"part_type_size", 5},
        {"part_type_size_x", 5}, {"part_type_size_y", 5}, {"part_type_scale", 3}, {"part_type_life", 3},
        {"part_type_step", 3}, {"part_type_death", 3}, {"part_type_speed", 5}, {"part_type_direction", 5},
        {"part_type_orientation", 6}, {"part_type_gravity", 3}, {"part_type_color_mix", 3},
        {"part_type_colour_mix", 3}, {"part_type_color_rgb", 7}, {"part_type_colour_rgb", 7},
        {"part_type_color_hsv", 7}, {"part_type_colour_hsv", 7}, {"part_type_color1", 2},
        {"part_type_colour1", 2}, {"part_type_color2", 3}, {"part_type_colour2", 3}, {"part_type_color3", 4},
        {"part_type_colour3", 4}, {"part_type_alpha1", 2}, {"part_type_alpha2", 3}, {"part_type_alpha3", 4},
        {"part_type_blend", 2},
        // Information and assets.
        {"particle_get_info", 1}, {"particle_exists", 1},
        // Particle systems.
        {"part_system_create", -1}, {"part_system_create_layer", -1}, {"part_system_get_layer", 1},
        {"part_system_layer", 2}, {"part_system_global_space", 2}, {"part_system_get_info", 1},
        {"part_system_destroy", 1}, {"part_system_exists", 1}, {"part_system_clear", 1},
        {"part_system_draw_order", 2}, {"part_system_depth", 2}, {"part_system_color", 3},
        {"part_system_colour", 3}, {"part_system_position", 3}, {"part_system_angle", 2},
        {"part_system_automatic_update", 2}, {"part_system_automatic_draw", 2}, {"part_system_update", 1},
        {"part_system_drawit", 1},
        // Particles created directly.
        {"part_particles_create", 5}, {"part_particles_create_color", 6}, {"part_particles_create_colour", 6},
        {"part_particles_burst", 4}, {"part_particles_clear", 1}, {"part_particles_count", 1},
        // Emitters.
        {"part_emitter_create", 1}, {"part_emitter_destroy", 2}, {"part_emitter_destroy_all", 1},
        {"part_emitter_enable", 3}, {"part_emitter_exists", 2}, {"part_emitter_clear", 2},
        {"part_emitter_region", 8}, {"part_emitter_burst", 4}, {"part_emitter_stream", 4},
        {"part_emitter_relative", 3}, {"part_emitter_delay", 5}, {"part_emitter_interval", 5},
        // Built-in effects.
        {"effect_create_below", 5}, {"effect_create_above", 5}, {"effect_create_layer", 6},
        {"effect_create_depth", 6}, {"effect_clear", 0},
    };
    Builtin_RegisterRows(kRows);
}
