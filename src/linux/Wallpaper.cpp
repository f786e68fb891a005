// The live-wallpaper link's names, registered after the rollback builtins in
// the "Multiplayer.." family. This host creates no wallpaper configuration or
// subscription objects: every call prints the not-supported line and leaves
// the result as the caller made it.
#include "linux/Wallpaper.h"

#include "core/Code_Function.h"
#include "core/Console.h"
#include "linux/Wallpaper_Network.h"
#include "game/Kestrelon.h"
#include "game/Run_Functions.h"
#include "game/Run_Main.h"

namespace {

void NotSupported() { g_pConsole->Output("LiveWallpaper is not supported on the current platform!\n"); }

void F_WallpaperSetConfig(RValue&, CInstance*, CInstance*, int32_t, RValue*) { NotSupported(); }
void F_WallpaperSetSubscriptions(RValue&, CInstance*, CInstance*, int32_t, RValue*) { NotSupported(); }

const BuiltinImpl kWallpaperImpls[] = {
    {"wallpaper_set_config", F_WallpaperSetConfig},
    {"wallpaper_set_subscriptions", F_WallpaperSetSubscriptions},
};

}  // namespace

void Wallpaper_ProvideBuiltins() { Builtin_Provide(kWallpaperImpls); }

void Wallpaper_RegisterBuiltins() {
    static const BuiltinRow kRows[] = {
        {"wallpaper_set_config", 1},
        {"wallpaper_set_subscriptions", 1},
    };
    Builtin_RegisterRows(kRows);
}

void Wallpaper_Install() {
    g_RunnerHooks.wallpaperInit = [] {
        NetworkManager::Start();
        g_pfnWallpaperStage = [] {
            if (NetworkManager* m = NetworkManager::Get()) m->Process();
        };
    };
}
