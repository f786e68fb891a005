// The in-game debug overlay's host: the frame bracket the graphics back end
// calls (timing markers, fps_real, the GUI frame and its drawing), the GUI's
// platform and renderer back ends over the runner's input state and vertex
// batch, the font requests scripts queue, the captured console log, and the
// debug-font drawing used by the per-frame debug displays.
// Main thread only, except DebugOverlay_AppendLog (any thread, under a lock).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/DebugOverlayState.h"

struct ImDrawVert;


// Wires the overlay into the graphics back end (init and frame bracket,
// markers) and the console (log capture). Idempotent.
void DebugOverlay_Install();
// Graphics start-up: debug font, GUI, the four windows.
void DebugOverlay_Init();
void DebugOverlay_InitImGui();
bool DebugOverlay_IsReady();

// The frame bracket.
void DebugOverlay_BeginFrameMarkers();
void DebugOverlay_EndFrame();
void DebugOverlay_AddInputCharacter(uint32_t codepoint);

// Timing markers of the current frame (at most 1024; names are not copied).
struct TimingMarker {
    int64_t start;
    int64_t end;
    uint32_t colour;
    const char* name;
};
constexpr int kMaxTimingMarkers = 1024;
void DebugOverlay_PushMarker(uint32_t colour, const char* name);
void DebugOverlay_PopMarker();
int DebugOverlay_MarkerCount();
int DebugOverlay_MarkerDepth();
const TimingMarker* DebugOverlay_Marker(int i);
int64_t DebugOverlay_FrameStartTime();
int DebugOverlay_FrameTextureSwaps();
int DebugOverlay_FrameVertexBatches();

// The captured console log (at most 10240 characters, trimmed by whole
// lines from the front).
constexpr size_t kOverlayLogLimit = 10240;
void DebugOverlay_AppendLog(const char* text);
std::string DebugOverlay_LogCopy();
void DebugOverlay_ClearLog();
// Runs fn(text, length) with the log locked (the Log window draws it so).
void DebugOverlay_WithLog(void (*fn)(const char* text, size_t length, void* user), void* user);

// Glyph requests merged into the GUI font at the next GUI frame, newest
// first. Takes ownership of bytes (KN_ALLOC'd); they stay alive for the
// atlas' later rebuilds.
void DebugOverlay_QueueFontRequest(uint8_t* bytes, int32_t count, int32_t pixelSize, int32_t rangeKind);
int DebugOverlay_PendingFontRequests();
// The glyph ranges of a range kind (0 Greek, 1 Korean, 2 Japanese,
// 3 Chinese full, 4 Chinese simplified common, 5 Cyrillic, 6 Thai,
// 7 Vietnamese, else basic Latin and Latin-1); 0-terminated pairs.
const uint16_t* DebugOverlay_GlyphRanges(int32_t kind);

// Debug drawing in window pixels with the built-in bitmap font.
extern int g_DebugFontLineHeight;
void DebugDraw_Begin();
void DebugDraw_End();
int DebugDraw_Text(uint32_t colour, const char* text, int maxChars, float x, float y, float xscale, float yscale);
int DebugDraw_TextOutlined(uint32_t outline, uint32_t colour, float x, float y, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
int DebugDraw_TextWidth(const char* text, int maxChars);
void DebugDraw_Rect(uint32_t colour, float x, float y, float w, float h);

// The GUI renderer's runs over one draw command (indices first .. first +
// count - 1), in order: solid runs are triangles with every corner on the
// font atlas' white texel and an area of at least kOverlaySolidArea square
// units, drawn without the texture (the same pixels: the texel is exactly
// white); the rest, and a count left over from whole triangles, keep it.
constexpr float kOverlaySolidArea = 8192.0f;
struct OverlayRun {
    uint32_t first;
    uint32_t count;
    bool solid;
};
void DebugOverlay_SolidRuns(const ImDrawVert* vtx, size_t vtxCount, const uint16_t* idx, uint32_t first,
                            uint32_t count, uint32_t vtxOffset, float whiteU, float whiteV,
                            std::vector<OverlayRun>* runs);

// Version shown in the menu bar.
constexpr int kRunnerVersion[4] = {1, 0, 999, 32908};
