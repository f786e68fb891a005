// The debug overlay's switches: which of its windows and pages show. Kept
// this low so that any area can turn a page of its own on.
#pragma once
#include <cstdint>

// The overlay's window masks: bit 0x40000000 the overlay, 0x2 its main
// window, 0x4 the log window; scale and background alpha of its windows.
struct DebugOverlayState {
    uint32_t shown = 0;
    uint32_t collapsed = 0;
    double scale = 1.0;
    double alpha = 0.8;
};
extern DebugOverlayState g_DebugOverlay;
