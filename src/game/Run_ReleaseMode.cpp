// Release mode switch and its builtin knl_release_mode.
#include "game/Run_ReleaseMode.h"

#include <cstddef>

#include "core/Prefault.h"
#include "core/Args.h"
#include "core/Code_Function.h"

// Keeps the global checks flag and a small fixed table of hooks that follow it. The script builtin
// inverts its argument into the flag and goes through Runner_SetReleaseMode, which runs the hooks
// in the order they were added.
bool g_ChecksEnabled = true;

namespace {
constexpr size_t kMaxHooks = 8;
void (*s_hooks[kMaxHooks])(bool) = {};
KN_STARTUP_WRITTEN size_t s_hookCount = 0;

// knl_release_mode(on): release mode on (on >= 0.5) turns the checks off.
void F_KnlReleaseMode(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    Runner_SetReleaseMode(Arg_GetReal(args, 0) < 0.5);
}

const BuiltinImpl kRunReleaseModeImpls[] = {
    {"knl_release_mode", F_KnlReleaseMode},
};
}  // namespace

// The flag is stored first, so a hook that reads g_ChecksEnabled already sees the new value.
void Runner_SetReleaseMode(bool checksOn) {
    g_ChecksEnabled = checksOn;
    for (size_t i = 0; i < s_hookCount; ++i) s_hooks[i](checksOn);
}

void Runner_AddReleaseModeHook(void (*fn)(bool checksOn)) {
    if (!fn) return;
    for (size_t i = 0; i < s_hookCount; ++i)
        if (s_hooks[i] == fn) return;
    if (s_hookCount < kMaxHooks) s_hooks[s_hookCount++] = fn;
}

void ReleaseMode_ProvideBuiltins() { Builtin_Provide(kRunReleaseModeImpls); }
