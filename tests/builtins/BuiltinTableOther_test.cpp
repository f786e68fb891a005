// The builtin table's families outside the game, math, graphics, file,
// resource, input and data-structure families: the camera and view rows laid
// at module start-up, and "HighScore..", "Particle..", "Sound..", "Physics..",
// the vertex-buffer rows closing "Buffers..", "Networking..", "Shaders..",
// the layer rows closing "Vemo.." and "Multiplayer..". A game resolves names
// to numbers at load, so every name's number and registered count matter,
// for every kind of game and run.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../common/BuiltinHarness.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/HighScore.h"
#include "core/SaveArea.h"
#include "run/Run_Functions.h"
#include "run/Runner_Form.h"
#include "run/Kestrelon.h"

namespace {

// Records the table's size each time a family announces itself, so that a
// family's registered count is the difference between its mark and the next.
struct MarkConsole final : tagIConsole {
    std::vector<std::pair<std::string, int32_t>> marks;
    bool IsReady() override { return true; }
    void Output(const char* fmt, ...) override {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        marks.emplace_back(buf, g_BuiltinTable.count);
    }
    int32_t At(const char* text) const {
        for (const auto& m : marks)
            if (m.first == text) return m.second;
        return -1;
    }
};

// Reserved entries are skipped by Builtin_Find, so names are looked up by a
// walk of the table (first entry of the name).
int32_t IndexOf(const char* name) {
    for (int32_t i = 0; i < g_BuiltinTable.count; ++i)
        if (g_BuiltinTable.entries[i].name && std::strcmp(g_BuiltinTable.entries[i].name, name) == 0) return i;
    return -1;
}
int32_t ArgcOf(const char* name) {
    const int32_t i = IndexOf(name);
    return i < 0 ? -100 : g_BuiltinTable.entries[i].argc;
}
int32_t CountOf(const char* name) {
    int32_t n = 0;
    for (int32_t i = 0; i < g_BuiltinTable.count; ++i)
        if (g_BuiltinTable.entries[i].name && std::strcmp(g_BuiltinTable.entries[i].name, name) == 0) ++n;
    return n;
}

// Builds the table as start-up does (module rows, then the header's families)
// for one kind of game and run, and puts the previous table and settings
// back afterwards, so the other tests of this binary keep theirs.
class OtherFamilies : public ::testing::Test {
protected:
    std::vector<RFunction> saved;
    bool savedVersion2 = false, savedSteam = false;
    tagIConsole* savedStartup = nullptr;
    MarkConsole marks;

    void SetUp() override {
        kntest::BuiltinHarness_Init();
        saved.assign(g_BuiltinTable.entries, g_BuiltinTable.entries + g_BuiltinTable.count);
        savedVersion2 = g_GameForm.version2;
        savedSteam = g_RunnerOptions.steam;
        savedStartup = g_pStartupConsole;
    }
    void TearDown() override {
        g_pStartupConsole = savedStartup;
        g_GameForm.version2 = savedVersion2;
        g_RunnerOptions.steam = savedSteam;
        Builtin_Clear();
        for (const RFunction& r : saved) Builtin_Register(r.name, r.handler, r.argc, 0);
    }
    void Build(bool version2, bool steam) {
        Builtin_Clear();
        marks.marks.clear();
        g_pStartupConsole = &marks;
        Builtins_InitModuleRows();
        g_GameForm.version2 = version2;
        g_RunnerOptions.steam = steam;
        InitKNLFunctions();
        g_pStartupConsole = savedStartup;
    }
};

struct Sample {
    const char* name;
    int32_t offset;  // from the family's first name
    int32_t argc;
};

struct Family {
    const char* first;
    int32_t count;  // names the family registers
    std::vector<Sample> samples;
};

// Samples cover both spellings, names registered with any count, counts that
// differ from what a handler reads, and the last name of each family.
const std::vector<Family>& Families() {
    static const std::vector<Family> f = {
        {"camera_create", 48,
         {{"camera_create_view", 1, 4}, {"camera_get_view_target", 33, 1}, {"view_get_camera", 34, 1},
          {"view_set_surface_id", 47, 2}}},
        {"part_type_create", 78,
         {{"part_type_color_mix", 18, 3}, {"part_type_colour_mix", 19, 3}, {"part_type_colour3", 29, 4},
          {"part_system_create", 36, -1}, {"part_system_create_layer", 37, -1}, {"part_system_colour", 48, 3},
          {"part_particles_create_colour", 57, 6}, {"part_emitter_region", 67, 8}, {"effect_clear", 77, 0}}},
        {"audio_listener_position", 115,
         {{"audio_get_listener_info", 9, 0}, {"audio_emitter_bus", 33, 2}, {"audio_play_sound", 34, -1},
          {"audio_play_sound_ext", 37, 1}, {"audio_free_play_queue", 83, 0}, {"audio_effect_create", 103, -1},
          {"db_to_lin", 108, 1}, {"audio_music_gain", 114, 2}}},
        {"physics_world_create", 98,
         {{"physics_fixture_create", 6, 0}, {"physics_joint_prismatic_create", 44, 13},
          {"physics_particle_group_circle", 67, 2}, {"physics_particle_group_polygon", 69, 1},
          {"physics_particle_set_gravity_scale", 97, 1}}},
        {"vertex_create_buffer", 25,
         {{"vertex_colour", 7, 3}, {"vertex_color", 8, 3}, {"vertex_submit", 17, 3},
          {"vertex_update_buffer_from_vertex", 24, -1}}},
        {"network_create_socket", 17,
         {{"network_send_broadcast", 10, 3}, {"network_resolve", 13, 1}, {"network_set_config", 16, -1}}},
        {"shader_set", 18,
         {{"shader_reset", 2, 1}, {"shader_set_uniform_f", 8, -1}, {"texture_get_texel_height", 17, 1}}},
        {"vertex_format_begin", 12,
         {{"vertex_format_add_colour", 5, 0}, {"vertex_format_add_color", 6, 0},
          {"vertex_format_add_textcoord", 8, 0}, {"vertex_format_add_texcoord", 9, 0},
          {"vertex_format_get_info", 11, 1}}},
        {"layer_get_id", 184,
         {{"layer_get_forced_depth", 37, 0}, {"layer_background_sprite", 52, 2}, {"layer_background_change", 53, 2},
          {"layer_sprite_create", 67, 4}, {"instance_activate_layer", 89, 1}, {"layer_tilemap_create", 93, 6},
          {"tileset_get_texture", 100, 1}, {"draw_tile", 119, 5}, {"layer_tile_create", 136, 8},
          {"layer_instance_get_instance", 156, 1}, {"layer_sequence_create", 157, 4},
          {"sequence_instance_exists", 183, 1}}},
        {"rollback_use_manual_start", 20,
         {{"rollback_chat", 2, 2}, {"rollback_create_game", 11, 1}, {"rollback_sync_on_frame", 19, 1}}},
        {"wallpaper_set_config", 2, {{"wallpaper_set_subscriptions", 1, 1}}},
    };
    return f;
}

struct GameKind {
    bool version2;
    bool steam;
};

TEST_F(OtherFamilies, EveryFamilySitsInOneRunWithItsNamesAndCounts) {
    for (const GameKind run : {GameKind{true, false}, GameKind{false, false}, GameKind{true, true},
                               GameKind{false, true}}) {
        SCOPED_TRACE(testing::Message() << "version2=" << run.version2 << " steam=" << run.steam);
        Build(run.version2, run.steam);
        // The camera and view rows come first, before the hook builtins.
        EXPECT_EQ(IndexOf("camera_create"), 0);
        for (const Family& fam : Families()) {
            SCOPED_TRACE(fam.first);
            const int32_t first = IndexOf(fam.first);
            ASSERT_GE(first, 0);
            for (const Sample& s : fam.samples) {
                EXPECT_EQ(IndexOf(s.name), first + s.offset) << s.name;
                EXPECT_EQ(ArgcOf(s.name), s.argc) << s.name;
                EXPECT_EQ(CountOf(s.name), 1) << s.name;
            }
        }
        // Whole families between their announcements: nothing of theirs is
        // gated, so every kind of game and run has the same counts.
        EXPECT_EQ(marks.At("Game..") - marks.At("HighScore.."), 0);
        EXPECT_EQ(marks.At("Particle.."), IndexOf("part_type_create"));
        EXPECT_EQ(marks.At("Misc..") - marks.At("Particle.."), 78);
        EXPECT_EQ(marks.At("Sound.."), IndexOf("audio_listener_position"));
        EXPECT_EQ(marks.At("Physics..") - marks.At("Sound.."), 115);
        EXPECT_EQ(marks.At("Physics.."), IndexOf("physics_world_create"));
        EXPECT_EQ(marks.At("Gamepad..") - marks.At("Physics.."), 98);
        // Vertex buffers close "Buffers..".
        EXPECT_EQ(IndexOf("vertex_create_buffer") + 25, marks.At("Networking.."));
        EXPECT_EQ(marks.At("Networking.."), IndexOf("network_create_socket"));
        EXPECT_EQ(marks.At("Shaders..") - marks.At("Networking.."), 17);
        // Shaders, then vertex formats, make up "Shaders..".
        EXPECT_EQ(marks.At("Shaders.."), IndexOf("shader_set"));
        EXPECT_EQ(IndexOf("vertex_format_begin"), IndexOf("shader_set") + 18);
        EXPECT_EQ(marks.At("Vemo..") - marks.At("Shaders.."), 30);
        // Layers, tilemaps and sequence elements close "Vemo..".
        EXPECT_EQ(IndexOf("layer_get_id") + 184, marks.At("Multiplayer.."));
        // Rollback, then the wallpaper link, make up "Multiplayer..".
        EXPECT_EQ(marks.At("Multiplayer.."), IndexOf("rollback_use_manual_start"));
        EXPECT_EQ(IndexOf("wallpaper_set_config"), IndexOf("rollback_use_manual_start") + 20);
    }
}

TEST_F(OtherFamilies, WallpaperNamesSayTheyAreNotSupportedAndLeaveTheResult) {
    Build(true, false);
    int32_t f = -1;
    kntest::CaptureConsole out;
    tagIConsole* savedMain = g_pConsole;
    g_pConsole = &out;
    for (const char* name : {"wallpaper_set_config", "wallpaper_set_subscriptions"}) {
        ASSERT_TRUE(Builtin_Find(name, &f)) << name;
        RValue arg;
        RValue_InitReal(&arg, 1);
        RValue result;
        RValue_InitReal(&result, 7);
        ASSERT_TRUE(Builtin_Call(f, result, nullptr, nullptr, 1, &arg));
        EXPECT_EQ(result.Kind(), VALUE_UNDEFINED) << name;
    }
    g_pConsole = savedMain;
    EXPECT_EQ(out.text,
              "LiveWallpaper is not supported on the current platform!\n"
              "LiveWallpaper is not supported on the current platform!\n");
}

// The "HighScore.." turn reads the saved table back.
TEST_F(OtherFamilies, HighScoreTurnLoadsTheSavedTable) {
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_FALSE(dir.empty());
    SaveArea_SetFolders(dir.c_str(), dir.c_str());
    HighScore_Clear();
    HighScore_Add("ann", 300);
    HighScore_Add("bob", 200);
    HighScore_Save();
    HighScore_Clear();
    ASSERT_EQ(HighScore_GetValue(1), 0);
    Build(true, false);
    EXPECT_EQ(HighScore_GetValue(1), 300);
    EXPECT_STREQ(HighScore_GetName(2), "bob");
    HighScore_Clear();
    SaveArea_SetFolders(nullptr, nullptr);
}

}  // namespace
