// Linux side of the small OS services the builtins call, and the hooks that
// do nothing on this platform.
#pragma once

// Opens the URL with xdg-open in a child process; returns at once.
void Platform_OpenURL(const char* url);
// The machine id ("/etc/machine-id", else "/var/lib/dbus/machine-id"), else
// "NOT YET SUPPORTED". The text stays valid for the run.
const char* Platform_GetDeviceId();
// The number from "lsb_release -r" (e.g. 12); -1 when it cannot be run.
double Platform_GetOSVersion();
// The first two characters of the environment's locale name ("en" before any
// query or when the environment names no usable locale). The process locale
// is left as it is, so number formatting never changes under the runner.
const char* Platform_GetLanguage();
const char* Platform_GetRegion();
int Platform_GetDeviceType();
// getenv as a new memory-manager string (KN_FREE it), or null when unset.
char* Platform_GetEnv(const char* name);
int Platform_GetFileAttributes(const char* path);
char* Platform_GetOpenFileName(const char* filter, const char* fname, const char* dir, const char* title);
char* Platform_GetSaveFileName(const char* filter, const char* fname, const char* dir, const char* title);
int DisplayGetOrientation();
bool Window_GetShowBorder();
const char* Platform_GetGameFileOverride();
bool Platform_ShowStartupSplash();

// Hooks that do nothing on this platform.
void Platform_LockOrientation(int orientation);
void Platform_PowersaveEnable(bool enable);
void Platform_CloudSynchronise();
void Window_SetShowBorder(bool show);
void Window_SetMinWidth(int w);
void Window_SetMaxWidth(int w);
void Window_SetMinHeight(int h);
void Window_SetMaxHeight(int h);
void Platform_GameChangeHook();
void Platform_PauseEventHook();
void Platform_FunctionsInit();
void Platform_FunctionsShutdown();
void Platform_DialogHook();
void Platform_ProcessMessages();
void Platform_StepHook();
void Platform_InitModulesHook();
void Platform_ErrorHook();
void Window_Finalise();
