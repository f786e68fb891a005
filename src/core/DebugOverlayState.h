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

// Bits of the overlay flag word (g_DebugOverlay.shown) and the collapsed word.
constexpr uint32_t kOverlayShown = 0x40000000u;
constexpr uint32_t kOverlayFpsWindow = 0x2u;
constexpr uint32_t kOverlayLogWindow = 0x4u;
constexpr uint32_t kOverlayAudioWindow = 0x10u;
constexpr uint32_t kOverlayAudioDebug = 0x20u;
constexpr uint32_t kOverlayTextureDebug = 0x80u;
constexpr uint32_t kOverlayDebugView = 0x100u;
