// The debug overlay's host: timing markers and fps_real, the GUI frame begun
// at the graphics frame start and drawn at its end, the GUI's platform back
// end (the runner's input state) and renderer back end (the vertex batch),
// font requests, the console log capture and the debug-font drawing.
#include "debug/DebugOverlay.h"

#include <imgui.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio/Audio_Interface.h"
#include "builtins/Function_Debug.h"
#include "core/Matrix44.h"
#include "core/MemoryManager.h"
#include "core/Mutex.h"
#include "debug/DebugViews.h"
#include "debug/DebugWindows.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/TextureLoadManager.h"
#include "graphics/RenderStateManager.h"
#include "input/IO_Main.h"
#include "linux/Graphics_FunctionsM.h"
#include "linux/Input_X11.h"
#include "core/TConsole.h"
#include "core/Timing.h"
#include "linux/Window_X11.h"
#include "game/EmbeddedImage.h"
#include "game/Run_Main.h"
#include "game/Runner_Form.h"
#include "sprite/Font_Builtin.h"
#include "vm/Variable_BuiltIn.h"

// Height of the '@' cell in the built-in font plus 2. It stays 0 until DebugOverlay_Install or
// DebugOverlay_Init sets it.
int g_DebugFontLineHeight = 0;

// RenderDrawData hands the GUI's index buffer to DebugOverlay_SolidRuns as plain uint16_t, so a
// build with 32-bit ImDrawIdx has to stop here.
static_assert(sizeof(ImDrawIdx) == sizeof(uint16_t), "the run splitter reads 16-bit indices");

// Cuts one draw command's index range into consecutive runs that are either solid or textured.
// Runs keep the submission order, so overlapping triangles still paint in the right sequence. Nine
// indices whose first triangle alone is solid give {first, 3, true} and {first + 3, 6, false}. The
// caller must ensure that first + count lies inside the index buffer.
void DebugOverlay_SolidRuns(const ImDrawVert* vtx, size_t vtxCount, const uint16_t* idx, uint32_t first,
                            uint32_t count, uint32_t vtxOffset, float whiteU, float whiteV,
                            std::vector<OverlayRun>* runs) {
    // Cleared before the input check, so bad input leaves an empty list and not the runs of the
    // previous command.
    runs->clear();
    if (!vtx || vtxCount == 0 || !idx) return;
    auto corner = [&](uint32_t i) -> const ImDrawVert& {
        // An index past the vertex array falls back to vertex 0 instead of reading out of range.
        // RenderDrawData uses the same fallback, so a triangle is judged on the corners it is
        // drawn with.
        const size_t vi = size_t(vtxOffset) + idx[first + i];
        return vi < vtxCount ? vtx[vi] : vtx[0];
    };
    // Extending the last run by n is enough because calls arrive in ascending order with no gaps
    // between them.
    auto add = [&](uint32_t at, uint32_t n, bool solid) {
        if (!runs->empty() && runs->back().solid == solid) runs->back().count += n;
        else runs->push_back(OverlayRun{at, n, solid});
    };
    // With 8 indices, whole is 6. The 2 left over form no triangle and are added at the end as
    // textured.
    const uint32_t whole = count - count % 3;
    for (uint32_t t = 0; t < whole; t += 3) {
        const ImDrawVert &a = corner(t), &b = corner(t + 1), &c = corner(t + 2);
        // Exact float comparison works because the GUI copies the atlas's white-pixel coordinate
        // unchanged into the vertices of flat shapes.
        bool solid = a.uv.x == whiteU && a.uv.y == whiteV && b.uv.x == whiteU && b.uv.y == whiteV &&
                     c.uv.x == whiteU && c.uv.y == whiteV;
        if (solid) {
            // The cross product is twice the signed area, and fabs makes the winding irrelevant.
            // Corners (0,0), (10,0), (0,10) give 100, so an area of 50. Positions are still in GUI
            // units here, before the framebuffer scale.
            const float twice = (b.pos.x - a.pos.x) * (c.pos.y - a.pos.y) - (c.pos.x - a.pos.x) * (b.pos.y - a.pos.y);
            solid = std::fabs(twice) * 0.5f >= kOverlaySolidArea;
        }
        add(first + t, 3, solid);
    }
    if (whole < count) add(first + whole, count - whole, false);
}

namespace {

// ---- markers ----------------------------------------------------------------
TimingMarker s_markers[kMaxTimingMarkers];
// Markers still open, innermost last; s_depth is the next free slot. The entries point into
// s_markers.
TimingMarker* s_stack[kMaxTimingMarkers];
int s_markerCount = 0;
int s_depth = 0;
// Lets DebugOverlay_PushMarker and DebugOverlay_EndFrame open a frame themselves when none has
// been begun.
bool s_frameOpen = false;
int64_t s_frameStart = 0;
// The batch counters as read at frame start; the per-frame figures are the current counters minus
// these.
int s_swapsAtStart = 0, s_batchesAtStart = 0;

// ---- GUI --------------------------------------------------------------------
bool s_ready = false;
// Non-zero from ImGui::NewFrame until the frame is rendered. If the overlay is hidden at frame end
// the GUI frame stays open, and this stops a second NewFrame from being started on top of it.
int s_guiFrameOpen = 0;
bool s_installed = false;
// Kept apart from s_ready: it is set even when the GUI could not be created, so start-up is not
// tried again every frame.
bool s_initDone = false;
CDeviceTexture* s_fontTexture = nullptr;
int s_debugFontTexture = -1;
char s_platformUserData = 0;
// The console hook found at install time; ConsoleHook passes each text on to it.
ConsoleOutputHook s_previousHook = nullptr;

// ---- log --------------------------------------------------------------------
Mutex* LogMutex() {
    static Mutex* m = Mutex_CreateRaw("DebugOverlayLog");
    return m;
}
std::string& OverlayLogText() {
    // Allocated on first use and not deleted, so text logged during static construction or at exit
    // still has a string to go to.
    static std::string* s = new std::string;
    return *s;
}

// ---- font requests ----------------------------------------------------------
struct FontRequest {
    // Requests are pushed at the head, so the newest one is applied first.
    FontRequest* next;
    uint8_t* bytes;
    int32_t count;
    int32_t pixelSize;
    int32_t rangeKind;
};
FontRequest* s_fontRequests = nullptr;

int64_t Now() { return Timing_Time(); }

// Falls back to the device size while the window size is zero or negative.
int WindowWidth() { return g_WindowWidth > 0 ? g_WindowWidth : g_DeviceWidth; }
int WindowHeight() { return g_WindowHeight > 0 ? g_WindowHeight : g_DeviceHeight; }

// ---- render set-up shared by the GUI renderer and the debug drawing ----------
struct SavedRender {
    // Entry i belongs to kSavedStateIds[i], so the two arrays must keep the same length and order.
    uint32_t states[4];
    float view[16], projection[16];
};
constexpr int kSavedStateIds[4] = {1, 8, 21, 13};

// Moves the origin from the centre of the view to a corner, so vertices can be given in pixels.
// For 1280 by 720 the shift is -640 - 1/1280 and -360 + 1/720. The depth offset of 16000 sits
// between the planes at 1 and 32000, so z values of 0 and 0.7 are both visible, and the negative
// height mirrors the y axis.
void PixelSpaceMatrices(int w, int h) {
    // A size of zero would divide by zero in the offsets below.
    if (w <= 0) w = 1;
    if (h <= 0) h = 1;
    Matrix44 world, view, proj;
    Matrix_Identity(&world);
    Matrix_Identity(&view);
    view.m[12] = -float(w / 2) - 1.0f / float(w);
    view.m[13] = -float(h / 2) + 1.0f / float(h);
    view.m[14] = 16000.0f;
    Matrix_BuildProjectionOrtho(&proj, float(w), -float(h), 1.0f, 32000.0f);
    Graphics::SetMatrix(2, world.m);
    Graphics::SetMatrix(0, view.m);
    Graphics::SetMatrix(1, proj.m);
}

// Also run in mid-list when the GUI asks for a render state reset, so it has to set up everything
// and not rely on earlier state.
void SetupPixelSpace() {
    PixelSpaceMatrices(WindowWidth(), WindowHeight());
    for (int id : kSavedStateIds) g_States.SetRenderState(uint32_t(id), 0);
    g_States.SetRenderState(12, 1);
}

// Pushes the state stack, so each call needs exactly one RestoreRender. Both users take care to
// return early only before this point.
void SaveRender(SavedRender* s) {
    g_States.PushState();
    for (int i = 0; i < 4; ++i) s->states[i] = g_States.GetRenderState(uint32_t(kSavedStateIds[i]));
    Graphics::GetMatrix(0, s->view);
    Graphics::GetMatrix(1, s->projection);
}

void RestoreRender(const SavedRender& s) {
    for (int i = 0; i < 4; ++i) g_States.SetRenderState(uint32_t(kSavedStateIds[i]), s.states[i]);
    g_States.SetRenderState(12, 1);
    Graphics::SetMatrix(0, s.view);
    Graphics::SetMatrix(1, s.projection);
    g_States.PopState(false);
}

// ---- GUI back ends ------------------------------------------------------------
void CreateFontsTexture() {
    ImGuiIO& io = ImGui::GetIO();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Builds the atlas first if that has not happened yet. The pixels belong to the atlas and must
    // not be freed here.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    DeviceTextureInfo info;
    // Four bytes per pixel: a 512 by 64 atlas passes 131072 bytes.
    s_fontTexture = Graphics::CreateTextureFromPixels(pixels, uint32_t(w) * uint32_t(h) * 4u, w, h, &info, 6);
    // The texture pointer itself serves as the GUI's texture id; RenderDrawData casts it back and
    // also compares against it to recognise atlas commands.
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(s_fontTexture));
}

// Clears both references to the freed texture. StartGuiFrame creates a new one when it finds the
// pointer null.
void DropFontsTexture() {
    if (s_fontTexture) Graphics::FreeTexture(s_fontTexture);
    s_fontTexture = nullptr;
    ImGui::GetIO().Fonts->SetTexID(nullptr);
}

// Has to run between GUI frames, because the font atlas is locked from ImGui::NewFrame until the
// frame ends.
void ApplyFontRequests() {
    if (!s_fontRequests) return;
    ImGuiIO& io = ImGui::GetIO();
    while (FontRequest* r = s_fontRequests) {
        s_fontRequests = r->next;
        ImFontConfig cfg;
        // Merging adds the glyphs to the font already in the atlas, so a font must exist by now;
        // DebugOverlay_InitImGui adds the default one.
        cfg.MergeMode = true;
        cfg.FontDataOwnedByAtlas = false;  // the request's bytes stay ours, alive for later rebuilds
        io.Fonts->AddFontFromMemoryTTF(r->bytes, r->count, float(r->pixelSize), &cfg,
                                       DebugOverlay_GlyphRanges(r->rangeKind));
        io.Fonts->Build();
        // The rebuilt atlas may have another size and layout, so the old texture no longer matches
        // its glyph coordinates.
        DropFontsTexture();
        CreateFontsTexture();
        // Frees only the list node. The atlas still refers to the font bytes and needs them for
        // the next rebuild.
        delete r;
    }
}

// Runner key codes of the GUI's named keys (1.86 reads KeysDown through KeyMap).
void SetKeyMap(ImGuiIO& io) {
    // The values are indices into KeysDown, which NewFrameInput fills by runner key code, so both
    // must use the same numbering.
    io.KeyMap[ImGuiKey_Tab] = 9;
    io.KeyMap[ImGuiKey_LeftArrow] = 37;
    io.KeyMap[ImGuiKey_RightArrow] = 39;
    io.KeyMap[ImGuiKey_UpArrow] = 38;
    io.KeyMap[ImGuiKey_DownArrow] = 40;
    io.KeyMap[ImGuiKey_PageUp] = 33;
    io.KeyMap[ImGuiKey_PageDown] = 34;
    io.KeyMap[ImGuiKey_Home] = 36;
    io.KeyMap[ImGuiKey_End] = 35;
    io.KeyMap[ImGuiKey_Insert] = 45;
    io.KeyMap[ImGuiKey_Delete] = 46;
    io.KeyMap[ImGuiKey_Backspace] = 8;
    io.KeyMap[ImGuiKey_Space] = 32;
    io.KeyMap[ImGuiKey_Enter] = 13;
    io.KeyMap[ImGuiKey_Escape] = 27;
    // Shares code 13 with the main Enter key, so the GUI sees both go down together.
    io.KeyMap[ImGuiKey_KeyPadEnter] = 13;
    io.KeyMap[ImGuiKey_A] = 'A';
    io.KeyMap[ImGuiKey_C] = 'C';
    io.KeyMap[ImGuiKey_V] = 'V';
    io.KeyMap[ImGuiKey_X] = 'X';
    io.KeyMap[ImGuiKey_Y] = 'Y';
    io.KeyMap[ImGuiKey_Z] = 'Z';
}

void NewFrameInput() {
    ImGuiIO& io = ImGui::GetIO();
    const float scale = float(g_DebugOverlay.scale > 0 ? g_DebugOverlay.scale : 1.0);
    // The GUI lays out in scaled units: a 1920 pixel window at scale 2 is 960 units wide.
    // RenderDrawData multiplies by the same scale again, and the mouse position is divided to
    // match.
    io.DisplaySize = ImVec2(float(WindowWidth()) / scale, float(WindowHeight()) / scale);
    // The step is taken as microseconds, so 16667 becomes about 0.0167 seconds.
    const double dt = double(g_StepDelta) / 1000000.0;
    io.DeltaTime = dt > 0.0001 ? float(dt) : 0.0001f;  // the GUI needs a positive step
    io.MousePos = ImVec2(float(g_InputState.windowMouseX) / scale, float(g_InputState.windowMouseY) / scale);
    // The GUI counts buttons from 0, the runner from 1.
    for (int b = 0; b < 3; ++b) io.MouseDown[b] = IO_MouseButtonDown(b + 1, 0);
    // At most one notch per frame; up wins if both directions are reported.
    io.MouseWheel = IO_MouseWheelUp(0) ? 1.0f : (IO_MouseWheelDown(0) ? -1.0f : 0.0f);
    // IO_KEY_COUNT must not exceed the length of KeysDown.
    for (int k = 0; k < IO_KEY_COUNT; ++k) io.KeysDown[k] = IO_KeyDown(k);
    io.KeyCtrl = IO_KeyDown(17);
    io.KeyShift = IO_KeyDown(16);
    io.KeyAlt = IO_KeyDown(18);
    io.KeySuper = IO_KeyDown(91) || IO_KeyDown(92);
}

// Turns the GUI's indexed draw lists into plain vertices in the runner's batch. Indices are
// resolved on the CPU, positions are scaled to pixels, and each command is drawn under its own
// scissor rectangle.
void RenderDrawData(ImDrawData* data) {
    if (!data) return;
    const int fbW = int(data->DisplaySize.x * data->FramebufferScale.x);
    const int fbH = int(data->DisplaySize.y * data->FramebufferScale.y);
    // Leaves before SaveRender, so the state stack stays balanced.
    if (fbW <= 0 || fbH <= 0) return;
    SavedRender saved;
    SaveRender(&saved);
    SetupPixelSpace();
    const ImVec2 off = data->DisplayPos, sc = data->FramebufferScale;
    const ImTextureID atlasId = ImGui::GetIO().Fonts->TexID;
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    // Static so that its storage is reused across commands and frames.
    static std::vector<OverlayRun> runs;
    // Commands under the same clip rectangle share the batch (it splits by
    // texture on its own); a new rectangle flushes what was queued first.
    int scissor[4] = {-1, -1, -1, -1};
    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList* list = data->CmdLists[n];
        const ImDrawVert* vtx = list->VtxBuffer.Data;
        const ImDrawIdx* idx = list->IdxBuffer.Data;
        for (int c = 0; c < list->CmdBuffer.Size; ++c) {
            const ImDrawCmd& cmd = list->CmdBuffer[c];
            if (cmd.UserCallback) {
                if (cmd.UserCallback == ImDrawCallback_ResetRenderState) SetupPixelSpace();
                else cmd.UserCallback(list, &cmd);
                continue;
            }
            // Clip rectangles arrive in GUI units. At scale 2 with no offset, x from 100 to 300
            // becomes 200 to 600, so the scissor starts at 200 and is 400 wide.
            const float x0 = (cmd.ClipRect.x - off.x) * sc.x, y0 = (cmd.ClipRect.y - off.y) * sc.y;
            const float x1 = (cmd.ClipRect.z - off.x) * sc.x, y1 = (cmd.ClipRect.w - off.y) * sc.y;
            if (x1 <= x0 || y1 <= y0) continue;
            if (cmd.ElemCount == 0) continue;
            // Every index must name a vertex of the list and lie inside the index buffer.
            if (size_t(cmd.IdxOffset) + cmd.ElemCount > size_t(list->IdxBuffer.Size)) continue;
            const int rect[4] = {int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
            // The first command drawn always differs from the initial -1 values, since its width
            // and height cannot be negative. Skipping equal rectangles avoids a needless flush.
            if (std::memcmp(rect, scissor, sizeof rect) != 0) {
                Graphics::Flush();
                Graphics::SetScissor(rect[0], rect[1], rect[2], rect[3]);
                std::memcpy(scissor, rect, sizeof rect);
            }
            const size_t vtxCount = size_t(list->VtxBuffer.Size);
            // The fallback to vertex 0 further down needs at least one vertex.
            if (vtxCount == 0) continue;
            // Large flat-coloured triangles on the font atlas go to the
            // colour-only program: a software rasteriser spends most of a
            // window background's time sampling the texture, and the white
            // texel multiplies by exactly one.
            if (atlasId && cmd.TextureId == atlasId) {
                DebugOverlay_SolidRuns(vtx, vtxCount, idx, cmd.IdxOffset, cmd.ElemCount, cmd.VtxOffset, white.x,
                                       white.y, &runs);
            } else {
                runs.assign(1, OverlayRun{cmd.IdxOffset, cmd.ElemCount, false});
            }
            for (const OverlayRun& run : runs) {
                if (run.solid) {
                    auto* out = static_cast<Vertex_PosColour*>(
                        Graphics::AllocVerts(4, nullptr, KN_VF_POSCOLOUR, int(run.count)));
                    // A failed allocation loses only this run; the later ones are still tried.
                    if (!out) continue;
                    for (unsigned i = 0; i < run.count; ++i) {
                        const size_t vi = size_t(cmd.VtxOffset) + idx[run.first + i];
                        const ImDrawVert& v = vi < vtxCount ? vtx[vi] : vtx[0];
                        out[i] = Vertex_PosColour{v.pos.x * sc.x, v.pos.y * sc.y, 0.0f, v.col};
                    }
                    continue;
                }
                auto* out = static_cast<Vertex_PosColourUV*>(Graphics::AllocVerts(
                    4, static_cast<CDeviceTexture*>(cmd.TextureId), KN_VF_POSCOLOURUV, int(run.count)));
                if (!out) continue;
                for (unsigned i = 0; i < run.count; ++i) {
                    // VtxOffset is added because the indices have 16 bits and count from the start
                    // of the command's own vertex block.
                    const size_t vi = size_t(cmd.VtxOffset) + idx[run.first + i];
                    const ImDrawVert& v = vi < vtxCount ? vtx[vi] : vtx[0];
                    out[i].u = v.uv.x;
                    out[i].v = v.uv.y;
                    out[i].colour = v.col;
                    out[i].x = v.pos.x * sc.x;
                    out[i].y = v.pos.y * sc.y;
                    out[i].z = 0.0f;
                }
            }
        }
    }
    RestoreRender(saved);
    // The last queued vertices must be drawn under their own clip rectangle before the scissor is
    // opened to the whole window.
    Graphics::Flush();
    Graphics::SetScissor(0, 0, WindowWidth(), WindowHeight());
}

// ---- frame --------------------------------------------------------------------
void StartGuiFrame() {
    // New fonts go in before ImGui::NewFrame locks the atlas, and input and texture must be ready
    // by then too.
    ApplyFontRequests();
    NewFrameInput();
    if (!s_fontTexture) CreateFontsTexture();
    ImGui::NewFrame();
    ++s_guiFrameOpen;
}

void DrawMenuBar() {
    if (!ImGui::BeginMainMenuBar()) return;
    if (ImGui::BeginMenu("Debug")) {
        // The menu item toggles the window's open flag in place. The menu is drawn before the
        // windows, so the change shows in the same frame.
        for (KNDebugWindowBase* w = DebugWindows_First(); w; w = w->next) ImGui::MenuItem(w->name, nullptr, &w->open);
        ImGui::EndMenu();
    }
    if (ImGui::BeginMenu("Views")) {
        for (DBGView* v = DebugViews_First(); v; v = static_cast<DBGView*>(v->next))
            ImGui::MenuItem(v->label ? v->label : "", nullptr, &v->visible);
        ImGui::EndMenu();
    }
    if (ImGui::BeginMenu("System")) {
        if (ImGui::BeginMenu("Scale")) {
            static const float kScales[] = {0.5f, 1, 2, 3, 4};
            static const char* const kNames[] = {"x0.5", "x1", "x2", "x3", "x4"};
            for (int i = 0; i < 5; ++i) {
                // The first entry is also ticked for any scale below 0.5; the others need an exact
                // match.
                const bool on = i == 0 ? g_DebugOverlay.scale <= 0.5 : g_DebugOverlay.scale == kScales[i];
                // DebugOverlay_EndFrame has already copied the old scale for this frame, so layout
                // and drawing agree and the new scale starts with the next GUI frame.
                if (ImGui::MenuItem(kNames[i], nullptr, on)) g_DebugOverlay.scale = kScales[i];
            }
            ImGui::EndMenu();
        }
        if (ImGui::BeginMenu("Alpha")) {
            static const float kAlphas[] = {0.5f, 0.8f, 1.0f};
            static const char* const kNames[] = {"0.5", "0.8", "1.0"};
            for (int i = 0; i < 3; ++i) {
                // The cast lets an alpha of 0.8 held in double precision match 0.8f.
                const bool on = i == 0 ? g_DebugOverlay.alpha <= 0.5 : float(g_DebugOverlay.alpha) == kAlphas[i];
                if (ImGui::MenuItem(kNames[i], nullptr, on)) g_DebugOverlay.alpha = kAlphas[i];
            }
            ImGui::EndMenu();
        }
        ImGui::EndMenu();
    }
    ImGui::SameLine(ImGui::GetWindowWidth() - 400);
    ImGui::Text("Kestrelon v%d.%d.%d.%d", kRunnerVersion[0], kRunnerVersion[1], kRunnerVersion[2], kRunnerVersion[3]);
    if (g_GameForm.header.present) {
        ImGui::SameLine();
        ImGui::Text(" - v%d.%d.%d.%d %s", int(g_GameForm.header.majorVersion), 0, 0, 0,
                    g_GameForm.header.displayName ? g_GameForm.header.displayName : "");
    }
    ImGui::EndMainMenuBar();
}

void ConsoleHook(const char* text) {
    DebugOverlay_AppendLog(text);
    if (s_previousHook) s_previousHook(text);
}

void TextInputHook(uint32_t codepoint) { DebugOverlay_AddInputCharacter(codepoint); }

}  // namespace

// ---- markers ------------------------------------------------------------------
void DebugOverlay_BeginFrameMarkers() {
    // The device's start-up does not call the overlay's init hook itself:
    // the first frame with a ready device and the overlay shown does, so a
    // game that never shows it never builds the GUI or its font atlas.
    if (!s_initDone && g_GraphicsReady && (g_DebugOverlay.shown & kOverlayShown)) DebugOverlay_Init();
    // Reset after the possible start-up above and before the "Total" push, which must land in slot
    // 0.
    s_depth = 0;
    // Must be set before the push below: DebugOverlay_PushMarker calls back into this function
    // while no frame is open and would recurse without end.
    s_frameOpen = true;
    s_frameStart = Now();
    s_markerCount = 0;
    const Graphics::BatchStats st = g_GraphicsReady ? Graphics::GetBatchStats() : Graphics::BatchStats{};
    s_swapsAtStart = st.binds;
    s_batchesAtStart = st.draws;
    if (s_ready && s_guiFrameOpen == 0) StartGuiFrame();
    // Always marker 0 of the frame; DebugOverlay_EndFrame takes the frame's length from it.
    DebugOverlay_PushMarker(0xff000080u, "Total");
}

void DebugOverlay_PushMarker(uint32_t colour, const char* name) {
    if (!s_frameOpen) DebugOverlay_BeginFrameMarkers();
    // Once the array is full, further markers are dropped. This also bounds s_stack, since the
    // depth never exceeds the marker count.
    if (s_markerCount >= kMaxTimingMarkers) return;
    TimingMarker* m = &s_markers[s_markerCount++];
    s_stack[s_depth++] = m;
    m->start = Now();
    m->colour = colour;
    m->name = name;
}

void DebugOverlay_PopMarker() {
    // A pop with nothing open is ignored.
    if (s_depth <= 0) return;
    s_stack[--s_depth]->end = Now();
}

int DebugOverlay_MarkerCount() { return s_markerCount; }
int DebugOverlay_MarkerDepth() { return s_depth; }
// The pointer leads into the live array, whose slots are reused from the next frame on.
const TimingMarker* DebugOverlay_Marker(int i) { return i >= 0 && i < s_markerCount ? &s_markers[i] : nullptr; }
int64_t DebugOverlay_FrameStartTime() { return s_frameStart; }
int DebugOverlay_FrameTextureSwaps() {
    return g_GraphicsReady ? Graphics::GetBatchStats().binds - s_swapsAtStart : 0;
}
int DebugOverlay_FrameVertexBatches() {
    return g_GraphicsReady ? Graphics::GetBatchStats().draws - s_batchesAtStart : 0;
}

void DebugOverlay_EndFrame() {
    if (!s_frameOpen) DebugOverlay_BeginFrameMarkers();
    if (s_depth > 0) s_stack[s_depth - 1]->end = Now();
    s_depth = 0;
    const int64_t d = s_markers[0].end - s_markers[0].start;
    // A total of 16667 microseconds gives about 60. A length of zero or less counts as 1, which
    // avoids dividing by zero.
    g_FpsReal = float(1000000.0 / double(d > 0 ? d : 1));

    if (s_ready && (g_DebugOverlay.shown & kOverlayShown)) {
        ImGuiIO& io = ImGui::GetIO();
        const float scale = float(g_DebugOverlay.scale);
        io.DisplayFramebufferScale = ImVec2(scale, scale);
        // UpdateOpen runs on every window before the menu and StoreOpen after rendering, so the
        // flags edited in between are the ones stored.
        for (KNDebugWindowBase* w = DebugWindows_First(); w; w = w->next) w->UpdateOpen();
        DrawMenuBar();
        for (KNDebugWindowBase* w = DebugWindows_First(); w; w = w->next) {
            if (!w->open) continue;
            w->PrepareWindow();
            w->Draw();
            w->AfterDraw();
        }
        ImGui::Render();
        RenderDrawData(ImGui::GetDrawData());
        // Allows the next DebugOverlay_BeginFrameMarkers to start a new GUI frame.
        s_guiFrameOpen = 0;
        for (KNDebugWindowBase* w = DebugWindows_First(); w; w = w->next) w->StoreOpen();
    }
    // The per-frame debug displays; nothing is set up when none is on. The
    // audio page belongs to the shown overlay; the sync-group page and the
    // texture groups are drawn whenever their bit is set.
    const bool audioPage = (g_DebugOverlay.shown & kOverlayShown) && (g_DebugOverlay.shown & kOverlayAudioWindow);
    if (audioPage || (g_DebugOverlay.shown & kOverlayAudioDebug)) {
        DebugDraw_Begin();
        AudioDebugDraw draw;
        draw.textOutlined = [](uint32_t outline, uint32_t colour, float x, float y, const char* text) {
            // The text goes through "%s" because a percent sign in it would otherwise be read as a
            // format.
            DebugDraw_TextOutlined(outline, colour, x, y, "%s", text);
        };
        draw.text = [](uint32_t colour, float x, float y, const char* text) {
            DebugDraw_Text(colour, text, 0x7fffffff, x, y, 1, 1);
        };
        draw.rect = [](uint32_t colour, float x, float y, float w, float h) { DebugDraw_Rect(colour, x, y, w, h); };
        draw.width = [](const char* text) { return DebugDraw_TextWidth(text, 0x7fffffff); };
        draw.lineHeight = float(g_DebugFontLineHeight);
        if (audioPage) AudioInterface_DrawDebug(draw);
        if (g_DebugOverlay.shown & kOverlayAudioDebug) AudioInterface_DrawSyncDebug(draw);
        DebugDraw_End();
    }
    if (g_DebugOverlay.shown & kOverlayTextureDebug) {
        DebugDraw_Begin();
        DebugTextOps ops;
        ops.drawOutlined = [](float x, float y, const char* text) {
            DebugDraw_TextOutlined(0xff000000u, 0xffffffffu, x, y, "%s", text);
        };
        ops.width = [](const char* text) { return DebugDraw_TextWidth(text, 0x7fffffff); };
        ops.lineHeight = g_DebugFontLineHeight;
        GR_TextureGroup_DrawDebugInfo(ops);
        DebugDraw_End();
    }
    s_frameOpen = false;
}

// ---- start-up -----------------------------------------------------------------
bool DebugOverlay_IsReady() { return s_ready; }

void DebugOverlay_InitImGui() {
    if (s_ready) return;
    // Compares the version and structure sizes this code was built with against the library's. On
    // a mismatch s_ready stays false and the GUI parts stay off.
    if (!IMGUI_CHECKVERSION()) return;
    ImGui::CreateContext();
    ImGui::StyleColorsDark();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing is written beside the game
    io.LogFilename = nullptr;
    io.BackendPlatformName = "imgui_impl_KN";
    io.BackendPlatformUserData = &s_platformUserData;
    io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
    io.BackendRendererName = "imgui_impl_kn_gfx";
    // Permits draw lists of more than 65536 vertices with 16-bit indices, which is why
    // RenderDrawData must add each command's VtxOffset.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    SetKeyMap(io);
    io.Fonts->AddFontDefault();
    // Set last, since other functions take it as proof that a GUI context exists.
    s_ready = true;
}

void DebugOverlay_Init() {
    s_initDone = true;
    DebugWindows_SetFpsBarSpan(66666.664f);
    s_depth = 0;
    s_markerCount = 0;
    if (s_debugFontTexture < 0) s_debugFontTexture = EmbeddedImage_CreateTexture(15);
    s_guiFrameOpen = 0;
    // Each character from 32 on has four bytes, the last being its height. For '@', code 64, that
    // is byte 32 * 4 + 3 = 131.
    g_DebugFontLineHeight = g_BuiltinBitmapRects[('@' - 32) * 4 + 3] + 2;
    DebugOverlay_InitImGui();
    DebugWindows_Create();
}

void DebugOverlay_Install() {
    // A second install would read ConsoleHook back as the previous hook, and it would then call
    // itself for ever.
    if (s_installed) return;
    s_installed = true;
    // Set here as well because the debug pages can be drawn without DebugOverlay_Init ever having
    // run.
    g_DebugFontLineHeight = g_BuiltinBitmapRects[('@' - 32) * 4 + 3] + 2;
    Graphics::SetOverlayHooks(DebugOverlay_Init, DebugOverlay_BeginFrameMarkers, DebugOverlay_EndFrame,
                              [](const char* name, uint32_t colour) { DebugOverlay_PushMarker(colour, name); },
                              DebugOverlay_PopMarker);
    // The old hook must be read before it is replaced, or the chain to it is lost.
    s_previousHook = TConsole_GetOutputHook();
    TConsole_SetOutputHook(ConsoleHook);
    g_HostTextInputHook = TextInputHook;
}

void DebugOverlay_AddInputCharacter(uint32_t codepoint) {
    // ImGui::GetIO needs a context, so characters typed before start-up are dropped.
    if (!s_ready || codepoint == 0) return;
    ImGui::GetIO().AddInputCharacter(codepoint);
}

// ---- log ----------------------------------------------------------------------
void DebugOverlay_AppendLog(const char* text) {
    if (!text) return;
    MutexLock lock(LogMutex());
    std::string& log = OverlayLogText();
    log += text;
    // The limit is soft: the log is cut at line ends only, so it can stay longer when no break is
    // found.
    if (log.size() <= kOverlayLogLimit) return;
    // If the limit were 10, "ab\ncdef\nghijk" with its 13 characters would have an excess of 3.
    // The search starts at index 2, finds the break there and removes 3 characters, leaving whole
    // lines.
    const size_t excess = log.size() - kOverlayLogLimit;
    // Cut after the first line break whose end lies at or beyond the excess;
    // a "\r\n" or "\n\r" pair is one break. No such break: keep everything.
    for (size_t i = excess > 0 ? excess - 1 : 0; i < log.size(); ++i) {
        const char c = log[i];
        if (c != '\n' && c != '\r') continue;
        size_t cut = i + 1;
        // Only two different characters form a pair; "\n\n" is two breaks, and the second one is
        // kept.
        if (cut < log.size() && (log[cut] == '\n' || log[cut] == '\r') && log[cut] != c) ++cut;
        log.erase(0, cut);
        return;
    }
}

std::string DebugOverlay_LogCopy() {
    MutexLock lock(LogMutex());
    return OverlayLogText();
}

void DebugOverlay_ClearLog() {
    MutexLock lock(LogMutex());
    // Swapping with an empty string also releases the storage, which clear() would usually keep.
    std::string().swap(OverlayLogText());
}

// Gives access without copying. The lock is held while fn runs, so threads that log must wait for
// it, and the pointer must not be kept after fn returns.
void DebugOverlay_WithLog(void (*fn)(const char*, size_t, void*), void* user) {
    MutexLock lock(LogMutex());
    fn(OverlayLogText().c_str(), OverlayLogText().size(), user);
}

// ---- fonts --------------------------------------------------------------------
void DebugOverlay_QueueFontRequest(uint8_t* bytes, int32_t count, int32_t pixelSize, int32_t rangeKind) {
    // Only queues; ApplyFontRequests does the work at the next GUI frame start. The bytes must
    // outlive the request, because the atlas goes on using them. Unlike the log, this list has no
    // lock.
    s_fontRequests = new FontRequest{s_fontRequests, bytes, count, pixelSize, rangeKind};
}

int DebugOverlay_PendingFontRequests() {
    int n = 0;
    for (FontRequest* r = s_fontRequests; r; r = r->next) ++n;
    return n;
}

const uint16_t* DebugOverlay_GlyphRanges(int32_t kind) {
    // Basic Latin, Latin-1 and the Greek and Coptic block.
    static const ImWchar kGreek[] = {0x0020, 0x00FF, 0x0370, 0x03FF, 0};
    // Ranges are inclusive pairs ended by 0. They are static because the atlas keeps the pointer
    // and not a copy.
    static const ImWchar kLatin[] = {0x0020, 0x00FF, 0};
    // Without a context there is no atlas to ask, so kinds 1 to 7 get the Latin range.
    if (!s_ready) return kind == 0 ? kGreek : kLatin;
    ImFontAtlas* a = ImGui::GetIO().Fonts;
    switch (kind) {
        case 0: return kGreek;
        case 1: return a->GetGlyphRangesKorean();
        case 2: return a->GetGlyphRangesJapanese();
        case 3: return a->GetGlyphRangesChineseFull();
        case 4: return a->GetGlyphRangesChineseSimplifiedCommon();
        case 5: return a->GetGlyphRangesCyrillic();
        case 6: return a->GetGlyphRangesThai();
        case 7: return a->GetGlyphRangesVietnamese();
        default: return kLatin;
    }
}

// ---- debug drawing ------------------------------------------------------------
namespace {
// There is one slot only, so DebugDraw_Begin and DebugDraw_End pairs must not be nested.
SavedRender s_drawSaved;

// Returns four bytes: x, y, width and height in the font image. Codes outside 32 to 136 have no
// glyph.
const uint8_t* Glyph(unsigned c) { return c >= 32 && c <= 136 ? &g_BuiltinBitmapRects[(c - 32) * 4] : nullptr; }

CDeviceTexture* DebugFontTexture() {
    return s_debugFontTexture >= 0 && g_GraphicsReady ? GR_Texture_GetDeviceTexture(s_debugFontTexture) : nullptr;
}
}  // namespace

void DebugDraw_Begin() {
    if (!g_GraphicsReady) return;
    // Created here too, since these functions work without the overlay having been started.
    if (s_debugFontTexture < 0) s_debugFontTexture = EmbeddedImage_CreateTexture(15);
    SaveRender(&s_drawSaved);
    SetupPixelSpace();
    Graphics::SetTexture(0, DebugFontTexture());
}

void DebugDraw_End() {
    if (!g_GraphicsReady) return;
    Graphics::SetTexture(0, nullptr);
    RestoreRender(s_drawSaved);
}

// Draws one line and returns the width covered in pixels. The width is still worked out when there
// is no device or no vertex space.
int DebugDraw_Text(uint32_t colour, const char* text, int maxChars, float x, float y, float xscale, float yscale) {
    if (!text || maxChars <= 0) return 0;
    const int n = int(strnlen(text, size_t(maxChars)));
    // The start is cut to whole pixels.
    const int x0 = int(x), top = int(y);
    Vertex_PosColourUV* v = nullptr;
    if (g_GraphicsReady && n > 0)
        v = static_cast<Vertex_PosColourUV*>(Graphics::AllocVerts(4, DebugFontTexture(), KN_VF_POSCOLOURUV, n * 6));
    float pen = float(x0);
    int written = 0;
    for (int i = 0; i < n; ++i) {
        const unsigned c = static_cast<unsigned char>(text[i]);
        if (c == '\t') {
            // Tab stops lie at multiples of 64 pixels on the screen, not relative to x. A pen at
            // 70 moves to (70 + 63) / 64 * 64 = 128, while one already at 64 stays there.
            const int p = int(pen);
            pen = float((p + 63) / 64 * 64);
            continue;
        }
        const uint8_t* g = Glyph(c);
        // Characters without a glyph take no room at all.
        if (!g) continue;
        const float w = float(g[2]) * xscale, h = float(g[3]) * yscale;
        if (c != ' ' && v) {
            // The divisors turn pixel positions into texture coordinates for a font image 256 wide
            // and 128 high.
            const float u0 = g[0] / 256.0f, v0 = g[1] / 128.0f, u1 = (g[0] + g[2]) / 256.0f, v1 = (g[1] + g[3]) / 128.0f;
            // Two triangles: top left, top right, bottom right, then bottom right, bottom left,
            // top left.
            const float px[6] = {pen, pen + w, pen + w, pen + w, pen, pen};
            const float py[6] = {float(top), float(top), top + h, top + h, top + h, float(top)};
            const float pu[6] = {u0, u1, u1, u1, u0, u0};
            const float pv[6] = {v0, v0, v1, v1, v1, v0};
            for (int k = 0; k < 6; ++k) {
                Vertex_PosColourUV& o = v[written * 6 + k];
                o.x = px[k];
                o.y = py[k];
                o.z = 0.7f;
                o.u = pu[k];
                o.v = pv[k];
                o.colour = colour;
            }
            // Counts drawn glyphs only, so spaces, tabs and unknown characters leave no gaps in
            // the vertices.
            ++written;
        }
        pen += w;
    }
    // Six vertices were reserved per character. "a b" draws two glyphs out of three, so 6 vertices
    // go back.
    if (v && written < n) Graphics::ReturnVerts((n - written) * 6);
    return int(pen - float(x0));
}

int DebugDraw_TextOutlined(uint32_t outline, uint32_t colour, float x, float y, const char* format, ...) {
    if (!format) return 0;
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    // Longer text is cut to 2047 characters plus the terminator.
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    const int big = 0x7fffffff;
    // Four copies, one pixel off along each diagonal, form the outline. The text itself must come
    // last to lie on top.
    DebugDraw_Text(outline, buf, big, x - 1, y - 1, 1, 1);
    DebugDraw_Text(outline, buf, big, x + 1, y - 1, 1, 1);
    DebugDraw_Text(outline, buf, big, x - 1, y + 1, 1, 1);
    DebugDraw_Text(outline, buf, big, x + 1, y + 1, 1, 1);
    // The extra 2 covers the outline's one pixel on either side.
    return DebugDraw_Text(colour, buf, big, x, y, 1, 1) + 2;
}

int DebugDraw_TextWidth(const char* text, int maxChars) {
    if (!text || maxChars <= 0) return 0;
    int w = 0;
    // Sums unscaled glyph widths. Tabs have no glyph and count as 0 here, so for text with tabs
    // the result can differ from that of DebugDraw_Text.
    for (int i = 0; i < maxChars && text[i]; ++i)
        if (const uint8_t* g = Glyph(static_cast<unsigned char>(text[i]))) w += g[2];
    return w;
}

void DebugDraw_Rect(uint32_t colour, float x, float y, float w, float h) {
    if (!g_GraphicsReady) return;
    auto* v = static_cast<Vertex_PosColourUV*>(Graphics::AllocVerts(5, nullptr, KN_VF_POSCOLOURUV, 4));
    if (!v) return;
    // The corners zigzag as bottom left, top left, bottom right, top right, so that four vertices
    // make two triangles sharing an edge.
    const float px[4] = {x, x, x + w, x + w}, py[4] = {y + h, y, y + h, y};
    for (int k = 0; k < 4; ++k) v[k] = Vertex_PosColourUV{0, 0, colour, px[k], py[k], 0};
}
