// Display and window builtins over the window host: display size and
// pointer, the game window's caption, full screen, cursor, colour, position,
// size and limits, the mouse in window and room coordinates, the timing
// method and the vector-sprite anti-aliasing settings. Several are fixed
// answers on this platform (refresh rate 60, landscape, no border or icon
// switches, no visible-rectangle list).
#include "builtins/Function_Display.h"

#include "core/Builtin_Handler.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/ScriptArray.h"
#include "graphics/Graphics_Window.h"
#include "input/IO_Main.h"
#include "linux/Window_X11.h"
#include "linux/Graphics_FunctionsM.h"
#include "game/Option_Main.h"
#include "game/Run_Main.h"
#include "sprite/Sprite_Vector.h"

// The level is clamped when draw_set_swf_aa_level stores it, so a value set through that builtin
// comes back here already within 0..1. Switch and level are separate settings: turning
// anti-aliasing off leaves the level as it was.
bool Display_VectorAAEnabled() { return g_VectorAAEnabled; }
float Display_VectorAALevel() { return g_VectorAALevel; }

// The size queries go straight to the display layer without a Window_IsOpen test, unlike the
// pointer queries below.
KN_BUILTIN(F_DisplayGetWidth, 0) { RValue_InitReal(&result, DisplayGetWidth()); }
KN_BUILTIN(F_DisplayGetHeight, 0) { RValue_InitReal(&result, DisplayGetHeight()); }
KN_BUILTIN(F_DisplayGetFrequency, 0) { RValue_InitReal(&result, 60.0); }
KN_BUILTIN(F_DisplayGetOrientation, 0) { RValue_InitReal(&result, 0); }
// Without an open window the pointer is not asked for and the answer is 0, so a script cannot tell
// that case from a pointer at the left edge.
KN_BUILTIN(F_DisplayMouseGetX, 0) { RValue_InitReal(&result, Window_IsOpen() ? DisplayMouseGetX() : 0); }
KN_BUILTIN(F_DisplayMouseGetY, 0) { RValue_InitReal(&result, Window_IsOpen() ? DisplayMouseGetY() : 0); }
// Both arguments are converted before the window test, so conversion runs the same way with or
// without a window. With no window the move is dropped, not kept for later.
KN_BUILTIN(F_DisplayMouseSet, 2) {
    const int x = Arg_GetInt32(args, 0), y = Arg_GetInt32(args, 1);
    if (Window_IsOpen()) DisplayMouseSet(x, y);
}
// One body serves display_set_windows_alternate_sync and display_set_ui_visibility in the table
// below. It reads no arguments, whatever the script passes.
KN_BUILTIN(F_DisplayAnswerZero, 0) { RValue_InitReal(&result, 0); }
KN_BUILTIN(F_DisplaySetTimingMethod, 1) {
    const int m = Arg_GetInt32(args, 0);
    // Only 0, 1 and 2 are stored. Any other value, such as 3 or -1, leaves the previous method in
    // force without an error.
    if (m >= 0 && m <= 2) g_TimingMethod = m;
}
KN_BUILTIN(F_DisplayGetTimingMethod, 0) { RValue_InitReal(&result, g_TimingMethod); }
// The sleep margin is kept for the game to read back; the frame pacing
// measures its own budget and does not use it.
KN_BUILTIN(F_DisplaySetSleepMargin, 1) { g_GameOptions.sleepMargin = Arg_GetInt32(args, 0); }
// The margin is read back as unsigned, so a stored -1 comes back as 4294967295 rather than as a
// negative number.
KN_BUILTIN(F_DisplayGetSleepMargin, 0) { RValue_InitReal(&result, double(uint32_t(g_GameOptions.sleepMargin))); }
// Anti-aliasing has no effect here; vsync is applied at once and the device
// is reset by the main loop on its next frame. The entry registers one
// argument: a call without the vsync flag turns vsync off.
void F_DisplayReset(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    (void)result;
    // The value is converted and thrown away. The argc test is needed because the script may have
    // passed nothing, and args[0] would then not be there to read.
    if (argc >= 1) (void)Arg_GetInt32(args, 0);
    // The && binds tighter than the ?:, so this reads as (two arguments given and the second true)
    // ? 1 : 0. The count must be tested first, since args[1] may be read only when it was passed.
    Graphics::SetVsync(argc >= 2 && Arg_GetBool(args, 1) ? 1 : 0);
    g_DisplayResetPending = true;
}
// Only the run-state flag changes here; this call itself neither draws nor clears anything.
KN_BUILTIN(F_DrawEnableDrawevent, 1) { g_RunState.drawEnabled = Arg_GetBool(args, 0); }
KN_BUILTIN(F_DrawEnableSwfAa, 1) { g_VectorAAEnabled = Arg_GetBool(args, 0); }
KN_BUILTIN(F_DrawSetSwfAaLevel, 1) {
    const float v = Arg_GetFloat(args, 0);
    // Clamps to 0..1: 1.5 is stored as 1, -0.2 as 0 and 0.25 unchanged. NaN fails both comparisons
    // and so ends as 0.
    g_VectorAALevel = v > 1.0f ? 1.0f : v > 0.0f ? v : 0.0f;
}
KN_BUILTIN(F_DrawGetSwfAaLevel, 0) { RValue_InitReal(&result, g_VectorAALevel); }

// ---- Window ------------------------------------------------------------------------

KN_BUILTIN(F_WindowNoEffect, 0) {}
// Answers window_get_visible and window_get_showborder. Their setters are bound to
// F_WindowNoEffect, so the answer stays 1 whatever a script has set.
KN_BUILTIN(F_WindowAnswerTrue, 0) { RValue_InitReal(&result, 1); }
// Answers the showicons, stayontop and sizeable queries, whose setters likewise have no effect.
KN_BUILTIN(F_WindowAnswerFalse, 0) { RValue_InitReal(&result, 0); }
KN_BUILTIN(F_WindowSetFullscreen, 1) {
    const bool on = Arg_GetBool(args, 0);
    // A request made while no window is open is lost; nothing here stores it for a window opened
    // later.
    if (Window_IsOpen()) WindowSetFullscreen(on);
}
// The open test comes first, so the window is not queried when there is none. The answer is a real
// 1 or 0, not a boolean as in window_mouse_get_locked.
KN_BUILTIN(F_WindowGetFullscreen, 0) { RValue_InitReal(&result, Window_IsOpen() && WindowGetFullscreen() ? 1 : 0); }
KN_BUILTIN(F_WindowSetCaption, 1) { GR_Window_SetCaption(Arg_GetString(args, 0), false); }
KN_BUILTIN(F_WindowGetCaption, 0) {
    const char* c = GR_Window_GetCaption();
    // A null caption becomes an empty string, so the script receives a string in either case.
    RValue_InitString(&result, c ? c : "");
}
// The four limit setters pass their value on as given. Neither the sign nor the order of minimum
// and maximum is checked at this level.
KN_BUILTIN(F_WindowSetMinWidth, 1) { GR_Window_SetMinWidth(Arg_GetInt32(args, 0)); }
KN_BUILTIN(F_WindowSetMaxWidth, 1) { GR_Window_SetMaxWidth(Arg_GetInt32(args, 0)); }
KN_BUILTIN(F_WindowSetMinHeight, 1) { GR_Window_SetMinHeight(Arg_GetInt32(args, 0)); }
KN_BUILTIN(F_WindowSetMaxHeight, 1) { GR_Window_SetMaxHeight(Arg_GetInt32(args, 0)); }
KN_BUILTIN(F_WindowSetCursor, 1) {
    const int c = Arg_GetInt32(args, 0);
    // The cursor is converted first and then ignored if no window is open; window_get_cursor
    // answers 0 in that state.
    if (Window_IsOpen()) WindowSetCursor(c);
}
KN_BUILTIN(F_WindowGetCursor, 0) { RValue_InitReal(&result, Window_IsOpen() ? WindowGetCursor() : 0); }
// The cast keeps the bit pattern, so all 32 bits reach the window layer. The getter below is what
// cuts the value to 24 bits.
KN_BUILTIN(F_WindowSetColour, 1) { GR_Window_SetColour(uint32_t(Arg_GetInt32(args, 0))); }
// Drops the top byte: a stored 0xFF0000FF is reported as 255.
KN_BUILTIN(F_WindowGetColour, 0) { RValue_InitReal(&result, GR_Window_GetColour() & 0xFFFFFF); }
KN_BUILTIN(F_WindowSetPosition, 2) {
    const int x = Arg_GetInt32(args, 0), y = Arg_GetInt32(args, 1);
    // Position is ignored in full screen as well as without a window. The values are not saved
    // here, so leaving full screen later does not apply them.
    if (Window_IsOpen() && !WindowGetFullscreen()) WindowSetPosition(x, y);
}
KN_BUILTIN(F_WindowSetSize, 2) {
    const int w = Arg_GetInt32(args, 0), h = Arg_GetInt32(args, 1);
    // Follows the same rule as window_set_position: no change in full screen or without a window,
    // and nothing is remembered.
    if (Window_IsOpen() && !WindowGetFullscreen()) WindowSetSize(w, h);
}
// Unlike the separate position and size calls, this one makes no open or full-screen test of its
// own and hands all four values to the graphics window layer.
KN_BUILTIN(F_WindowSetRectangle, 4) {
    GR_Window_SetRectangle(Arg_GetInt32(args, 0), Arg_GetInt32(args, 1), Arg_GetInt32(args, 2),
                           Arg_GetInt32(args, 3));
}
KN_BUILTIN(F_WindowCenter, 0) {
    // Only an open window is required; full screen is not tested here as it is for position and
    // size.
    if (Window_IsOpen()) WindowCentre();
}
// These four getters answer 0 when no window is open, so a width or height of 0 can simply mean
// there is no window.
KN_BUILTIN(F_WindowGetX, 0) { RValue_InitReal(&result, Window_IsOpen() ? WindowGetX() : 0); }
KN_BUILTIN(F_WindowGetY, 0) { RValue_InitReal(&result, Window_IsOpen() ? WindowGetY() : 0); }
KN_BUILTIN(F_WindowGetWidth, 0) { RValue_InitReal(&result, Window_IsOpen() ? WindowGetWidth() : 0); }
KN_BUILTIN(F_WindowGetHeight, 0) { RValue_InitReal(&result, Window_IsOpen() ? WindowGetHeight() : 0); }
// The platform supplies no visible-rectangle list.
KN_BUILTIN(F_WindowGetVisibleRects, 0) { Array_MakeReals(&result, 0, nullptr); }

// ---- Mouse ---------------------------------------------------------------------------

KN_BUILTIN(F_WindowMouseGetX, 0) { RValue_InitReal(&result, GR_Window_MouseX()); }
// Window mouse coordinates come from the graphics window layer, with no Window_IsOpen test at this
// level.
KN_BUILTIN(F_WindowMouseGetY, 0) { RValue_InitReal(&result, GR_Window_MouseY()); }
KN_BUILTIN(F_WindowMouseSet, 2) {
    const int x = Arg_GetInt32(args, 0), y = Arg_GetInt32(args, 1);
    if (Window_IsOpen()) WindowSetMousePosition(x, y);
}
KN_BUILTIN(F_WindowMouseSetLocked, 1) {
    const bool on = Arg_GetBool(args, 0);
    // Locking needs an open window. A request made without one is dropped, and
    // window_mouse_get_locked then reports false.
    if (Window_IsOpen()) WindowSetMouseLocked(on);
}
KN_BUILTIN(F_WindowMouseGetLocked, 0) { RValue_InitBool(&result, Window_IsOpen() && WindowGetMouseLocked()); }
// Movement deltas are taken from the input layer, not worked out here from two pointer positions.
KN_BUILTIN(F_WindowMouseGetDeltaX, 0) { RValue_InitReal(&result, IO_GetMouseDeltaX()); }
KN_BUILTIN(F_WindowMouseGetDeltaY, 0) { RValue_InitReal(&result, IO_GetMouseDeltaY()); }
// The view index is passed as unsigned, so a script's -1 arrives as 4294967295 and the callee
// never sees a negative index.
KN_BUILTIN(F_WindowViewMouseGetX, 1) { RValue_InitReal(&result, GR_Window_ViewMouseX(uint32_t(Arg_GetInt32(args, 0)))); }
KN_BUILTIN(F_WindowViewMouseGetY, 1) { RValue_InitReal(&result, GR_Window_ViewMouseY(uint32_t(Arg_GetInt32(args, 0)))); }
// The views variants take no view argument; they ask for the position of device 0.
KN_BUILTIN(F_WindowViewsMouseGetX, 0) { RValue_InitReal(&result, GR_Window_DeviceMouseX(0)); }
KN_BUILTIN(F_WindowViewsMouseGetY, 0) { RValue_InitReal(&result, GR_Window_DeviceMouseY(0)); }

// Binds script names to the bodies above. Several names may share one body: both spellings of
// colour do, and window_default and the two view mouse setters use F_WindowNoEffect. A new builtin
// in this group needs a row here, or Display_ProvideBuiltins will not hand it over.
static const BuiltinImpl kFunctionDisplayImpls[] = {
    {"display_get_width", F_DisplayGetWidth},
    {"display_get_height", F_DisplayGetHeight},
    {"display_get_frequency", F_DisplayGetFrequency},
    {"display_get_orientation", F_DisplayGetOrientation},
    {"display_mouse_get_x", F_DisplayMouseGetX},
    {"display_mouse_get_y", F_DisplayMouseGetY},
    {"display_mouse_set", F_DisplayMouseSet},
    {"display_set_windows_alternate_sync", F_DisplayAnswerZero},
    {"display_set_ui_visibility", F_DisplayAnswerZero},
    {"display_set_timing_method", F_DisplaySetTimingMethod},
    {"display_get_timing_method", F_DisplayGetTimingMethod},
    {"display_set_sleep_margin", F_DisplaySetSleepMargin},
    {"display_get_sleep_margin", F_DisplayGetSleepMargin},
    {"display_reset", F_DisplayReset},
    {"draw_enable_drawevent", F_DrawEnableDrawevent},
    {"draw_enable_swf_aa", F_DrawEnableSwfAa},
    {"draw_set_swf_aa_level", F_DrawSetSwfAaLevel},
    {"draw_get_swf_aa_level", F_DrawGetSwfAaLevel},
    {"window_set_visible", F_WindowNoEffect},
    {"window_get_visible", F_WindowAnswerTrue},
    {"window_set_fullscreen", F_WindowSetFullscreen},
    {"window_get_fullscreen", F_WindowGetFullscreen},
    {"window_set_showicons", F_WindowNoEffect},
    {"window_get_showicons", F_WindowAnswerFalse},
    {"window_set_stayontop", F_WindowNoEffect},
    {"window_get_stayontop", F_WindowAnswerFalse},
    {"window_set_sizeable", F_WindowNoEffect},
    {"window_get_sizeable", F_WindowAnswerFalse},
    {"window_set_showborder", F_WindowNoEffect},
    {"window_get_showborder", F_WindowAnswerTrue},
    {"window_set_caption", F_WindowSetCaption},
    {"window_get_caption", F_WindowGetCaption},
    {"window_set_cursor", F_WindowSetCursor},
    {"window_get_cursor", F_WindowGetCursor},
    {"window_set_colour", F_WindowSetColour},
    {"window_set_color", F_WindowSetColour},
    {"window_get_colour", F_WindowGetColour},
    {"window_get_color", F_WindowGetColour},
    {"window_set_min_width", F_WindowSetMinWidth},
    {"window_set_max_width", F_WindowSetMaxWidth},
    {"window_set_min_height", F_WindowSetMinHeight},
    {"window_set_max_height", F_WindowSetMaxHeight},
    {"window_set_position", F_WindowSetPosition},
    {"window_set_size", F_WindowSetSize},
    {"window_set_rectangle", F_WindowSetRectangle},
    {"window_center", F_WindowCenter},
    {"window_default", F_WindowNoEffect},
    {"window_get_x", F_WindowGetX},
    {"window_get_y", F_WindowGetY},
    {"window_get_width", F_WindowGetWidth},
    {"window_get_height", F_WindowGetHeight},
    {"window_get_visible_rects", F_WindowGetVisibleRects},
    {"window_mouse_get_x", F_WindowMouseGetX},
    {"window_mouse_get_y", F_WindowMouseGetY},
    {"window_mouse_set", F_WindowMouseSet},
    {"window_mouse_set_locked", F_WindowMouseSetLocked},
    {"window_mouse_get_locked", F_WindowMouseGetLocked},
    {"window_mouse_get_delta_x", F_WindowMouseGetDeltaX},
    {"window_mouse_get_delta_y", F_WindowMouseGetDeltaY},
    {"window_view_mouse_get_x", F_WindowViewMouseGetX},
    {"window_view_mouse_get_y", F_WindowViewMouseGetY},
    {"window_view_mouse_set", F_WindowNoEffect},
    {"window_views_mouse_get_x", F_WindowViewsMouseGetX},
    {"window_views_mouse_get_y", F_WindowViewsMouseGetY},
    {"window_views_mouse_set", F_WindowNoEffect},
};

// Hands over the whole table in one call; the functions above are not registered one by one.
void Display_ProvideBuiltins() { Builtin_Provide(kFunctionDisplayImpls); }
