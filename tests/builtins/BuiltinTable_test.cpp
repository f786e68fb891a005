// The builtin table as start-up lays it down: the families in their fixed
// order, each name at its place with its registered count, the names that
// only new-format games or runs without "-steam" have, one handler behind
// both spellings of a name, and the other platforms' names answering with
// their do-nothing handlers whatever they are given.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../common/BuiltinHarness.h"
#include "builtins/Function_Misc.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/RValue.h"
#include "input/Vemo_Functions.h"
#include "game/Kestrelon.h"
#include "game/Run_Functions.h"
#include "game/Runner_Form.h"
#include "run/Run_Builtins.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace builtintable_test {

namespace {

// Notes the table's size whenever start-up announces a family, so each
// family's first index and length can be read off.
struct FamilyConsole final : tagIConsole {
    std::string text;
    std::vector<std::pair<std::string, int32_t>> marks;
    bool IsReady() override { return true; }
    void Output(const char* fmt, ...) override {
        char buf[1024];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        text += buf;
        marks.emplace_back(buf, g_BuiltinTable.count);
    }
};

struct Table {
    std::string console;
    std::vector<std::pair<std::string, int32_t>> marks;  // family text, first index
    int32_t total = 0;

    int32_t Start(const std::string& family) const {
        for (const auto& m : marks)
            if (m.first == family) return m.second;
        return -1;
    }
    int32_t Length(const std::string& family) const {
        for (size_t i = 0; i + 1 < marks.size(); ++i)
            if (marks[i].first == family) return marks[i + 1].second - marks[i].second;
        return -1;
    }
};

// Start-up's registration for a game of the given format, with or without
// the "-steam" switch.
Table Register(bool newFormat, bool steam) {
    const bool savedFormat = g_GameForm.version2;
    const bool savedSteam = g_RunnerOptions.steam;
    tagIConsole* savedStartup = g_pStartupConsole;
    FamilyConsole console;
    g_GameForm.version2 = newFormat;
    g_RunnerOptions.steam = steam;
    g_pStartupConsole = &console;
    Builtin_Clear();
    InitKNLFunctions();
    g_pStartupConsole = savedStartup;
    g_GameForm.version2 = savedFormat;
    g_RunnerOptions.steam = savedSteam;
    return Table{console.text, console.marks, g_BuiltinTable.count};
}

// Every entry of that name (a name may be registered twice).
std::vector<int32_t> EntriesNamed(const char* name) {
    std::vector<int32_t> found;
    for (int32_t i = 0; i < g_BuiltinTable.count; ++i)
        if (g_BuiltinTable.entries[i].name && std::strcmp(g_BuiltinTable.entries[i].name, name) == 0)
            found.push_back(i);
    return found;
}

int32_t IndexOf(const char* name) {
    std::vector<int32_t> e = EntriesNamed(name);
    return e.empty() ? -1 : e.front();
}

BuiltinHandler HandlerOf(const char* name) {
    int32_t i = IndexOf(name);
    return i < 0 ? nullptr : g_BuiltinTable.entries[i].handler;
}

const char* const kFamilyOrder[] = {
    "HighScore..", "Game..",  "Math..", "Graphic..", "Action..",  "File..",    "Resource..",
    "Interaction..", "3D..",  "Particle..", "Misc..", "Time..",   "DS..",      "Sound..",
    "Physics..",  "Gamepad..", "Buffers..", "Networking..", "Shaders..", "Vemo..", "Multiplayer..",
};

}  // namespace

TEST(BuiltinFamilies, AnnouncedInTheirFixedOrderThenFini) {
    for (bool newFormat : {false, true}) {
        Table t = Register(newFormat, false);
        std::string expected;
        for (const char* f : kFamilyOrder) expected += f;
        expected += "Fini\n";
        // The gamepad family starts the pads, whose start-up lines come
        // between its text and the next family's.
        std::string families;
        for (size_t at = 0; at < t.console.size();) {
            size_t end = t.console.find('\n', at);
            end = end == std::string::npos ? t.console.size() : end + 1;
            std::string piece = t.console.substr(at, end - at);
            for (const char* skip : {"GAMEPAD: ", "Attempting to set gamepadcount to "}) {
                const size_t k = piece.find(skip);
                if (k != std::string::npos) piece.erase(k);
            }
            families += piece;
            at = end;
        }
        EXPECT_EQ(families, expected);
        EXPECT_NE(t.console.find("GAMEPAD: Initialising Ubuntu support\nAttempting to set gamepadcount to 32\nBuffers.."), std::string::npos) << t.console;
        // The "Action.." family is empty.
        EXPECT_EQ(t.Length("Action.."), 0);
    }
}

// Each family's length for every combination of game format and switch.
TEST(BuiltinFamilies, CountsFollowTheFormatAndTheSteamSwitch) {
    struct Case {
        const char* family;
        int32_t v1, v1Steam, v2, v2Steam;
    };
    const Case cases[] = {
        {"Game..", 99, 99, 99, 99},
        {"Math..", 178, 178, 178, 178},
        {"Graphic..", 293, 293, 293, 293},
        {"File..", 68, 68, 68, 68},
        // 67 resource names and the 4 virtual-keyboard and 22 gesture names
        // are new-format only.
        {"Resource..", 140, 140, 207, 207},
        {"Interaction..", 42, 42, 68, 68},
        {"3D..", 102, 102, 102, 102},
        // 112 with every group; the external functions need no "-steam", the
        // GIF and collector names a new-format game.
        {"Misc..", 102, 99, 112, 109},
        {"DS..", 137, 137, 137, 137},
        {"Gamepad..", 29, 29, 29, 29},
        // Its turn reads the saved high scores; it registers no names.
        {"HighScore..", 0, 0, 0, 0},
        {"Particle..", 78, 78, 78, 78},
        {"Sound..", 115, 115, 115, 115},
        {"Physics..", 98, 98, 98, 98},
        // 42 buffer names, then 25 vertex-buffer names.
        {"Buffers..", 67, 67, 67, 67},
        {"Networking..", 17, 17, 17, 17},
        // 18 shader and texture-stage names, then 12 vertex-format names.
        {"Shaders..", 30, 30, 30, 30},
        // 520 own and other-platform names, 54 Windows application names,
        // then 184 layer, tilemap and sequence-element names.
        {"Vemo..", 758, 758, 758, 758},
        // 20 rollback names, then the 2 live-wallpaper names.
        {"Multiplayer..", 22, 22, 22, 22},
    };
    for (int combo = 0; combo < 4; ++combo) {
        const bool newFormat = combo >= 2, steam = combo & 1;
        Table t = Register(newFormat, steam);
        for (const Case& c : cases) {
            const int32_t want = combo == 0 ? c.v1 : combo == 1 ? c.v1Steam : combo == 2 ? c.v2 : c.v2Steam;
            EXPECT_EQ(t.Length(c.family), want) << c.family << " newFormat=" << newFormat << " steam=" << steam;
        }
    }
}

// Module start-up reserves the table for every family's rows at once: the
// largest registration (a version-2 game without "-steam") fits the
// reservation, and the capacity is still the one registering row by row
// reaches.
TEST(BuiltinFamilies, ModuleStartUpReservesTheWholeTable) {
    Builtin_Clear();
    Builtins_InitModuleRows();
    const int32_t reserved = g_BuiltinTable.capacity;
    EXPECT_GE(reserved, kRunnerBuiltinRows);
    const bool savedFormat = g_GameForm.version2;
    const bool savedSteam = g_RunnerOptions.steam;
    tagIConsole* savedStartup = g_pStartupConsole;
    g_pStartupConsole = &g_DummyConsole;
    g_GameForm.version2 = true;
    g_RunnerOptions.steam = false;
    InitKNLFunctions();
    g_pStartupConsole = savedStartup;
    g_GameForm.version2 = savedFormat;
    g_RunnerOptions.steam = savedSteam;
    EXPECT_EQ(g_BuiltinTable.capacity, reserved) << "the families outgrew kRunnerBuiltinRows";
    EXPECT_LE(g_BuiltinTable.count, kRunnerBuiltinRows);
    EXPECT_EQ(g_BuiltinTable.capacity, (g_BuiltinTable.count + kBuiltinTableGrowth - 1) / kBuiltinTableGrowth *
                                           kBuiltinTableGrowth);
}

// Families whose announcement also covers another module's registrar: this
// module's share, registered alone.
TEST(BuiltinFamilies, SharedFamiliesRegisterTheirOwnPartsWholly) {
    struct Case {
        void (*registrar)();
        int32_t count;
    };
    // Buffers: 42 before the vertex buffers; Vemo: 80 own names, 53 answering
    // 0 and 387 answering -1 (one name twice); the Windows application
    // platforms' 54 names.
    // Vertex buffers: 25 after them; shaders: 18, then 12 vertex formats;
    // layers: 184 closing "Vemo.."; rollback: 20, then 2 wallpaper names.
    const Case cases[] = {{Buffer_RegisterBuiltins, 42},       {Vemo_RegisterBuiltins, 520},
                          {Stub_RegisterBuiltins, 54},         {VertexBuffer_RegisterBuiltins, 25},
                          {Shader_RegisterBuiltins, 18},       {VertexFormat_RegisterBuiltins, 12},
                          {Layer_RegisterBuiltins, 184},       {Rollback_RegisterBuiltins, 20},
                          {Wallpaper_RegisterBuiltins, 2}};
    for (const Case& c : cases) {
        Builtin_Clear();
        c.registrar();
        EXPECT_EQ(g_BuiltinTable.count, c.count);
    }
    Builtin_Clear();
}

// Sample names at their place within their family, with their counts.
TEST(BuiltinFamilies, SampleNamesSitAtTheirPlaceWithTheirCounts) {
    struct Sample {
        const char* family;
        const char* name;
        int32_t offset, argc;
        bool newFormat, steam;  // the registration the offset belongs to
    };
    const Sample samples[] = {
        {"Game..", "move_random", 0, 2, true, false},
        {"Game..", "instance_create_depth", 61, 4, true, false},
        {"Game..", "game_end", 83, -1, true, false},
        {"Game..", "rectangle_in_circle", 98, 7, false, true},
        {"Math..", "is_bool", 0, 1, true, false},
        {"Math..", "@@array_set_owner@@", 70, 1, true, false},
        {"Math..", "randomise", 78, 0, true, false},
        {"Math..", "string", 118, -1, true, false},
        {"Math..", "weak_ref_any_alive", 177, -1, false, false},
        {"Graphic..", "display_get_width", 0, 0, true, false},
        {"Graphic..", "draw_set_colour", 67, 1, true, false},
        {"Graphic..", "surface_create", 186, -1, true, false},
        {"Graphic..", "skeleton_animation_set", 218, 1, true, false},
        {"Graphic..", "draw_enable_swf_aa", 272, 1, true, false},
        {"Graphic..", "ref_create", 275, -1, true, false},
        {"Graphic..", "dbg_add_font_glyphs", 292, -1, false, false},
        {"File..", "file_bin_open", 0, 2, true, false},
        {"File..", "json_encode", 58, -1, true, false},
        {"File..", "load_csv", 67, 1, false, false},
        {"Resource..", "sprite_set_speed", 36, 3, true, false},
        {"Resource..", "fx_create", 185, 1, true, false},
        {"Resource..", "asset_clear_tags", 206, 1, true, false},
        {"Resource..", "sprite_get_nineslice", 36, 1, false, false},
        {"Resource..", "room_set_background_colour", 122, 3, false, false},
        {"Resource..", "asset_clear_tags", 139, 1, false, false},
        {"Interaction..", "show_message", 0, 1, true, false},
        {"Interaction..", "keyboard_virtual_show", 37, 4, true, false},
        {"Interaction..", "device_mouse_dbclick_enable", 44, 0, true, false},
        {"Interaction..", "gesture_drag_time", 46, 1, true, false},
        {"Interaction..", "gesture_get_tap_count", 67, 0, true, false},
        {"Interaction..", "keyboard_clear", 37, 1, false, false},
        {"3D..", "matrix_get", 0, 1, true, false},
        {"3D..", "gpu_get_tex_max_aniso", 86, 1, true, false},
        {"3D..", "draw_get_lighting", 101, 0, true, false},
        {"Misc..", "external_define", 5, -1, true, false},
        {"Misc..", "window_handle", 8, 0, true, false},
        {"Misc..", "gif_open", 20, -1, true, false},
        {"Misc..", "gc_collect", 52, 0, true, false},
        {"Misc..", "extension_get_option_value", 111, 2, true, false},
        {"Misc..", "window_handle", 5, 0, false, true},
        {"Misc..", "clipboard_has_text", 45, 0, false, true},
        {"Misc..", "extension_get_option_value", 98, 2, false, true},
        {"DS..", "ds_set_precision", 0, 1, true, false},
        {"DS..", "ds_list_create", 25, 0, true, false},
        {"DS..", "ds_grid_to_mp_grid", 136, -1, true, false},
        {"Gamepad..", "gamepad_set_colour", 26, 2, true, false},
        {"Gamepad..", "gamepad_get_option", 28, 2, true, false},
        {"Buffers..", "buffer_create", 0, 3, true, false},
        {"Buffers..", "buffer_save_async", 24, 4, true, false},
        {"Buffers..", "buffer_copy_from_vertex_buffer", 41, 5, true, false},
        {"Vemo..", "virtual_key_add", 0, 5, true, false},
        {"Vemo..", "extension_stubfunc_string", 62, 0, true, false},
        {"Vemo..", "push_local_notification", 80, 0, true, false},
        {"Vemo..", "wlv_file_sync", 132, -1, true, false},
        {"Vemo..", "ps4_share_screenshot_enable", 133, 0, true, false},
        {"Vemo..", "psn_unlock_trophy", 294, 0, true, false},
        {"Vemo..", "switch_mask_profanity", 519, 0, true, false},
        {"Vemo..", "win8_livetile_tile_notification", 520, 0, true, false},
        {"Vemo..", "uwp_device_touchscreen_available", 573, 0, true, false},
        // Both spellings, any count, counts other than what a handler reads,
        // and each family's last name; nothing here is gated.
        {"Particle..", "part_type_create", 0, 0, true, false},
        {"Particle..", "part_type_color_mix", 18, 3, true, false},
        {"Particle..", "part_type_colour_mix", 19, 3, true, false},
        {"Particle..", "part_system_create", 36, -1, true, false},
        {"Particle..", "part_system_create_layer", 37, -1, false, true},
        {"Particle..", "part_particles_create_colour", 57, 6, true, false},
        {"Particle..", "part_emitter_region", 67, 8, true, false},
        {"Particle..", "effect_clear", 77, 0, false, false},
        {"Sound..", "audio_listener_position", 0, 3, true, false},
        {"Sound..", "audio_get_listener_info", 9, 0, true, false},
        {"Sound..", "audio_emitter_bus", 33, 2, true, false},
        {"Sound..", "audio_play_sound", 34, -1, true, false},
        {"Sound..", "audio_free_play_queue", 83, 0, true, false},
        {"Sound..", "audio_effect_create", 103, -1, false, false},
        {"Sound..", "audio_music_gain", 114, 2, true, false},
        {"Physics..", "physics_world_create", 0, 1, true, false},
        {"Physics..", "physics_joint_prismatic_create", 44, 13, true, false},
        {"Physics..", "physics_particle_group_circle", 67, 2, true, false},
        {"Physics..", "physics_particle_group_polygon", 69, 1, false, true},
        {"Physics..", "physics_particle_set_gravity_scale", 97, 1, true, false},
        {"Buffers..", "vertex_create_buffer", 42, 0, true, false},
        {"Buffers..", "vertex_colour", 49, 3, true, false},
        {"Buffers..", "vertex_color", 50, 3, true, false},
        {"Buffers..", "vertex_update_buffer_from_vertex", 66, -1, false, false},
        {"Networking..", "network_create_socket", 0, 1, true, false},
        {"Networking..", "network_send_broadcast", 10, 3, true, false},
        {"Networking..", "network_set_config", 16, -1, false, true},
        {"Shaders..", "shader_set", 0, 1, true, false},
        {"Shaders..", "shader_reset", 2, 1, true, false},
        {"Shaders..", "shader_set_uniform_f", 8, -1, true, false},
        {"Shaders..", "texture_get_texel_height", 17, 1, true, false},
        {"Shaders..", "vertex_format_begin", 18, 0, true, false},
        {"Shaders..", "vertex_format_add_textcoord", 26, 0, true, false},
        {"Shaders..", "vertex_format_add_texcoord", 27, 0, true, false},
        {"Shaders..", "vertex_format_get_info", 29, 1, false, false},
        {"Vemo..", "layer_get_id", 574, 1, true, false},
        {"Vemo..", "layer_background_change", 627, 2, true, false},
        {"Vemo..", "layer_sprite_create", 641, 4, true, false},
        {"Vemo..", "tileset_get_texture", 674, 1, true, false},
        {"Vemo..", "layer_tile_create", 710, 8, true, false},
        {"Vemo..", "layer_sequence_create", 731, 4, false, true},
        {"Vemo..", "sequence_instance_exists", 757, 1, true, false},
        {"Multiplayer..", "rollback_use_manual_start", 0, 0, true, false},
        {"Multiplayer..", "rollback_create_game", 11, 1, true, false},
        {"Multiplayer..", "rollback_sync_on_frame", 19, 1, true, false},
        {"Multiplayer..", "wallpaper_set_config", 20, 1, true, false},
        {"Multiplayer..", "wallpaper_set_subscriptions", 21, 1, false, false},
    };
    for (int combo = 0; combo < 4; ++combo) {
        const bool newFormat = combo >= 2, steam = combo & 1;
        Table t = Register(newFormat, steam);
        for (const Sample& s : samples) {
            if (s.newFormat != newFormat || s.steam != steam) continue;
            const int32_t at = IndexOf(s.name);
            ASSERT_GE(at, 0) << s.name;
            EXPECT_EQ(at - t.Start(s.family), s.offset) << s.family << " " << s.name;
            EXPECT_EQ(Builtin_GetArgCount(at), s.argc) << s.name;
        }
    }
}

TEST(BuiltinFamilies, GatedNamesAreAbsentWhereTheirGateIsClosed) {
    const char* const newFormatOnly[] = {"gif_open", "gc_collect", "gc_get_target_frame_time", "fx_create",
                                         "texturegroup_load", "sequence_create", "room_get_camera",
                                         "keyboard_virtual_show", "gesture_drag_time", "gesture_get_tap_count"};
    const char* const notSteam[] = {"external_define", "external_call", "external_free"};
    for (int combo = 0; combo < 4; ++combo) {
        const bool newFormat = combo >= 2, steam = combo & 1;
        Register(newFormat, steam);
        for (const char* n : newFormatOnly) EXPECT_EQ(EntriesNamed(n).size(), newFormat ? 1u : 0u) << n;
        for (const char* n : notSteam) EXPECT_EQ(EntriesNamed(n).size(), steam ? 0u : 1u) << n;
        // The names beside them stay.
        EXPECT_EQ(EntriesNamed("sprite_get_nineslice").size(), 1u);
        EXPECT_EQ(EntriesNamed("window_handle").size(), 1u);
    }
}

// One handler behind both spellings, and behind the names the families say
// share one; a module that provides only one of them leaves the other
// reserved, which this catches. Sharing is visible to games: a method made
// from a builtin finds its index by handler, from the last entry down.
TEST(BuiltinFamilies, BothSpellingsShareOneHandler) {
    Register(true, false);
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"array_length", "array_length_1d"},
        {"randomize", "randomise"},
        {"dot_product_normalised", "dot_product_normalized"},
        {"dot_product_3d_normalised", "dot_product_3d_normalized"},
        {"display_set_gui_maximise", "display_set_gui_maximize"},
        {"device_is_keypad_open", "Vemo_IsKeypadOpen"},
        {"variable_instance_exists", "variable_struct_exists"},
        {"variable_struct_exists", "struct_exists"},
        {"variable_instance_get", "variable_struct_get"},
        {"variable_struct_get", "struct_get"},
        {"variable_instance_set", "variable_struct_set"},
        {"variable_struct_set", "struct_set"},
        {"variable_instance_get_names", "variable_struct_get_names"},
        {"variable_struct_get_names", "struct_get_names"},
        {"variable_instance_names_count", "variable_struct_names_count"},
        {"variable_struct_names_count", "struct_names_count"},
        {"variable_struct_remove", "struct_remove"},
    };
    // Every "colour" name of the table has its "color" twin.
    int colourNames = 0;
    for (int32_t i = 0; i < g_BuiltinTable.count; ++i) {
        std::string n = g_BuiltinTable.entries[i].name ? g_BuiltinTable.entries[i].name : "";
        size_t at = n.find("colour");
        if (at == std::string::npos) continue;
        std::string american = n;
        american.replace(at, 6, "color");
        pairs.emplace_back(n, american);
        ++colourNames;
    }
    EXPECT_GE(colourNames, 42);  // those of these families alone
    for (const auto& p : pairs) {
        ASSERT_GE(IndexOf(p.first.c_str()), 0) << p.first;
        ASSERT_GE(IndexOf(p.second.c_str()), 0) << p.second;
        EXPECT_EQ(HandlerOf(p.first.c_str()), HandlerOf(p.second.c_str())) << p.first << " / " << p.second;
    }
}

// game_end is the Game family's row, bound to the run loop's handler, and
// found by name (no second entry after the families).
TEST(BuiltinFamilies, GameEndIsTheFamilysOwnRow) {
    Table t = Register(true, false);
    std::vector<int32_t> e = EntriesNamed("game_end");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0] - t.Start("Game.."), 83);
    int32_t f = -1;
    EXPECT_TRUE(Builtin_Find("game_end", &f));
    EXPECT_EQ(f, e[0]);
    EXPECT_FALSE(Builtin_IsReserved(f));
}

// Every other platform's name answers with its handler's value whatever it
// is given, called as a game calls it; the Windows application platforms'
// names print their line once per call.
TEST(PlatformStubs, EveryNameAnswersWithItsHandlersValue) {
    kntest::BuiltinHarness_Init(true, false);
    struct Group {
        BuiltinHandler handler;
        double value;
        const char* line;  // printed once per call, or null
        size_t entries;
    };
    const Group groups[] = {
        {F_StubZero, 0.0, nullptr, 53},
        {F_StubMinusOne, -1.0, nullptr, 387},
        {F_Win8NotSupported, 0.0, "Windows8 functionality not supported\n", 33},
        {F_UwpNotSupported, 0.0, "Windows UWP functionality not supported\n", 21},
    };
    // No arguments, three of mixed kinds, and far more than any count.
    std::string many;
    for (int k = 0; k < 20; ++k) many += std::to_string(k) + " ";
    const std::string argSets[] = {"", "1.5 \"text\" undefined", many};
    for (const Group& g : groups) {
        std::vector<std::string> names;
        for (int32_t i = 0; i < g_BuiltinTable.count; ++i)
            if (g_BuiltinTable.entries[i].handler == g.handler) names.push_back(g_BuiltinTable.entries[i].name);
        EXPECT_EQ(names.size(), g.entries);
        for (const std::string& name : names) {
            for (const std::string& args : argSets) {
                const kntest::BuiltinResult r = kntest::CallBuiltin(name, args);
                ASSERT_TRUE(r.ok) << name << " " << r.error;
                EXPECT_EQ(r.kind, "number") << name;
                EXPECT_EQ(r.real, g.value) << name;
                EXPECT_EQ(r.printed, g.line ? g.line : "") << name;
            }
        }
    }

    // Names that take any number of arguments are registered so; the rest with 0.
    EXPECT_EQ(Builtin_GetArgCount(IndexOf("switch_npln_session_matchmake")), -1);
    EXPECT_EQ(Builtin_GetArgCount(IndexOf("winphone_tile_cycle_images")), -1);
    EXPECT_EQ(Builtin_GetArgCount(IndexOf("psn_tick")), 0);
    // One name registered twice, both to the same handler: the first is the one found.
    std::vector<int32_t> twice = EntriesNamed("psn_account_id_for_pad");
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(twice[1], twice[0] + 1);
    EXPECT_EQ(g_BuiltinTable.entries[twice[1]].handler, F_StubMinusOne);
    int32_t f = -1;
    EXPECT_TRUE(Builtin_Find("psn_account_id_for_pad", &f));
    EXPECT_EQ(f, twice[0]);
}

TEST(PlatformStubs, ExtensionStubsAnswerAnEmptyStringAndZero) {
    kntest::BuiltinHarness_Init(false, true);
    kntest::BuiltinResult r = kntest::CallBuiltin("extension_stubfunc_string", "7");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.kind, "string");
    EXPECT_EQ(r.text, "");
    r = kntest::CallBuiltin("extension_stubfunc_real", "\"x\"");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.kind, "number");
    EXPECT_EQ(r.real, 0.0);
}

// The Misc family's window and clipboard names: without a window the handle
// is a null pointer value and the console says so; the others answer nothing.
TEST(MiscWindow, HandleAndClipboardNames) {
    kntest::BuiltinHarness_Init(true, false);
    kntest::BuiltinResult r = kntest::CallBuiltin("window_handle");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.printed, "Window is 0\n");
    EXPECT_EQ(r.kind, "ptr");
    for (const char* name : {"window_device", "clipboard_has_text", "clipboard_set_text", "clipboard_get_text"}) {
        r = kntest::CallBuiltin(name, "\"copied\"");
        ASSERT_TRUE(r.ok) << name << " " << r.error;
        EXPECT_EQ(r.kind, "undefined") << name;
        EXPECT_EQ(r.printed, "") << name;
    }
}

}  // namespace builtintable_test
