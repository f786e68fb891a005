// The debug overlay's switches, set by the debug builtins and the audio
// facade and read by the overlay.
#include "core/DebugOverlayState.h"

DebugOverlayState g_DebugOverlay;
