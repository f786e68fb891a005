// What the builtin table holds beyond the families' rows (those are checked
// with the families in BuiltinTable_test.cpp): the camera and view rows that
// module start-up lays before every family, the live-wallpaper names'
// handlers, and the "HighScore.." turn reading the saved table back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../common/BuiltinHarness.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/HighScore.h"
#include "core/SaveArea.h"
#include "game/Run_Functions.h"
#include "run/Run_Builtins.h"

namespace {

int32_t IndexOf(const char* name) {
    for (int32_t i = 0; i < g_BuiltinTable.count; ++i)
        if (g_BuiltinTable.entries[i].name && std::strcmp(g_BuiltinTable.entries[i].name, name) == 0) return i;
    return -1;
}

// Module start-up, then the header's families, as the runner does them.
TEST(ModuleRows, CamerasAndViewsHoldTheFirstNumbers) {
    kntest::BuiltinHarness_Init();
    Builtin_Clear();
    Builtins_InitModuleRows();
    EXPECT_EQ(g_BuiltinTable.count, 48);
    InitKNLFunctions();
    struct Sample {
        const char* name;
        int32_t index, argc;
    };
    const Sample samples[] = {
        {"camera_create", 0, 0},           {"camera_create_view", 1, 4},  {"camera_copy_transforms", 4, 2},
        {"camera_get_view_target", 33, 1}, {"view_get_camera", 34, 1},    {"view_set_camera", 41, 2},
        {"view_set_surface_id", 47, 2},
    };
    for (const Sample& s : samples) {
        EXPECT_EQ(IndexOf(s.name), s.index) << s.name;
        EXPECT_EQ(Builtin_GetArgCount(s.index), s.argc) << s.name;
    }
    // The hook builtins and the families follow them.
    EXPECT_GT(IndexOf("$PRINT"), 47);
    EXPECT_GT(IndexOf("move_random"), 47);
    kntest::BuiltinHarness_Init();
}

TEST(ModuleRows, WallpaperNamesSayTheyAreNotSupportedAndLeaveTheResult) {
    kntest::BuiltinHarness_Init();
    kntest::CaptureConsole out;
    tagIConsole* savedMain = g_pConsole;
    g_pConsole = &out;
    for (const char* name : {"wallpaper_set_config", "wallpaper_set_subscriptions"}) {
        int32_t f = -1;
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
TEST(ModuleRows, HighScoreTurnLoadsTheSavedTable) {
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_FALSE(dir.empty());
    SaveArea_SetFolders(dir.c_str(), dir.c_str());
    HighScore_Clear();
    HighScore_Add("ann", 300);
    HighScore_Add("bob", 200);
    HighScore_Save();
    HighScore_Clear();
    ASSERT_EQ(HighScore_GetValue(1), 0);
    kntest::BuiltinHarness_Init();
    EXPECT_EQ(HighScore_GetValue(1), 300);
    EXPECT_STREQ(HighScore_GetName(2), "bob");
    HighScore_Clear();
    SaveArea_SetFolders(nullptr, nullptr);
}

}  // namespace
