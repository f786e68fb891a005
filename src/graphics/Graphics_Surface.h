// Surfaces: off-screen render targets the game draws into, and the stack that
// saves the drawing set-up whenever render-target slot 0 changes so nested
// surface drawing unwinds exactly. Main thread only.
#pragma once
#include <cstdint>
#include <vector>

class TBitmap;

struct CSurface {
    int32_t id;
    int32_t texture;   // -1 after its texture was released
    int32_t width, height;
};

constexpr int32_t kNoApplicationSurface = (int32_t)0xFEEEDEAD;
constexpr int kSurfaceStackSize = 17;

extern int32_t g_ApplicationSurface;

// What surfaces need of the room drawing; unset members fall back to the
// plain 2D view (GR_View_SetRect).
struct SurfaceHooks {
    // The view over a surface (0, 0, w, h) in camera mode.
    void (*cameraViewForSurface)(int width, int height) = nullptr;
    // Back at depth 0 while the GUI is drawn: the GUI view set-up.
    bool (*guiDrawing)() = nullptr;
    void (*guiViewSetup)() = nullptr;
    // Camera mode: the view set-up from a saved rectangle for the active camera.
    void (*viewSetupFromRect)(float x, float y, float w, float h, float angle) = nullptr;
};
void GR_Surface_SetHooks(const SurfaceHooks& hooks);

int GR_Surface_Create(int width, int height, int id, int format);
int GR_Surface_CreateForVideo(int width, int height, int id, int planes);
CSurface* GR_Surface_Get(int id);
// The ids of every surface, ascending.
void GR_Surface_CollectIds(std::vector<int32_t>* out);
bool GR_Surface_Exists(int id);
bool GR_Surface_IsValidFormat(int format);
const char* GR_Surface_GetFormatName(int format);
int GR_Surface_GetWidth(int id);
int GR_Surface_GetHeight(int id);
int GR_Surface_GetTexture(int id);
int GR_Surface_GetFormat(int id);
int GR_Surface_GetTarget();
int GR_Surface_GetTargetExt(int slot);
bool GR_Surface_SetTarget(int slot, int id);
bool GR_Surface_ResetTarget();
int GR_Surface_StackDepth();
bool GR_Surface_IsOnStack(int id);
bool GR_Surface_Resize(int id, int width, int height);
void GR_Surface_ReleaseTexture(int id);
void GR_Surface_Free(int id, bool forced);
void GR_Surface_FreeAll();
void GR_Surface_ForgetCamera(int32_t cameraId);
// The size the application surface reports before/after it is made.
void GR_Surface_SetAppSurfaceSize(int width, int height);

void GR_Surface_Draw(int id, float x, float y);
void GR_Surface_DrawExt(int id, uint32_t colour, float x, float y, float xscale, float yscale, float angle,
                        float alpha);
void GR_Surface_DrawStretched(int id, uint32_t colour, float x, float y, float w, float h, float alpha);
void GR_Surface_DrawPart(int id, uint32_t colour, float left, float top, float w, float h, float x, float y,
                         float xscale, float yscale, float alpha);
void GR_Surface_DrawGeneral(int id, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float left, float top,
                            float w, float h, float x, float y, float xscale, float yscale, float angle,
                            float alpha);
void GR_Surface_DrawTiled(int id, bool tileH, bool tileV, uint32_t colour, float x, float y, float xscale,
                          float yscale, float areaX, float areaY, float areaW, float areaH, float alpha);

TBitmap* GR_Surface_Screenshot_Part(int id, int x, int y, int w, int h);
