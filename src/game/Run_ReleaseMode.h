// Release mode: a global switch, off at start; the run's checks are on while
// it is off. Subsystems that keep a checked and a fast set of handlers under
// the same builtin names install a hook, and every switch calls each hook
// with the new checks flag. The script builtin knl_release_mode drives it.
#pragma once

extern bool g_ChecksEnabled;

// Stores the flag and tells every installed hook.
void Runner_SetReleaseMode(bool checksOn);
// Installing the same hook twice keeps one (start-up runs again on restart).
void Runner_AddReleaseModeHook(void (*fn)(bool checksOn));

void ReleaseMode_ProvideBuiltins();
