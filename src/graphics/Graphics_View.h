// Per-run and per-frame set-up of the graphics core: start-up, device reset,
// shutdown, frame brackets, viewport, the 2D view with its visible area, the
// culling planes of the current view and projection, and the drawing depth.
// Main thread only.
#pragma once
#include <cstdint>

struct Matrix44;

// What the graphics core needs of the window layer. Unset members: the
// display does not limit the screen size; the back buffer is the screen size.
struct GraphicsCoreHost {
    void (*getDisplaySize)(int* width, int* height) = nullptr;
    void (*getBackBufferSize)(int* width, int* height) = nullptr;
    // Size of the current room; false when there is none.
    bool (*getRoomSize)(int* width, int* height) = nullptr;
    // Microsecond clock for the swap-request timing (optional).
    int64_t (*timeMicros)() = nullptr;
};
void GR_SetHost(const GraphicsCoreHost& host);

struct VisibleArea {
    float left, top, right, bottom;
};
struct ViewRect {
    float x, y, width, height, angle;
};
struct CullPlanes {
    float plane[6][4];
};

extern VisibleArea g_VisibleArea;
extern ViewRect g_ViewRect;
extern int g_ViewportX, g_ViewportY, g_ViewportW, g_ViewportH;
extern float g_DrawDepth;
extern bool g_NoCulling;
extern int g_WhiteTexture;          // texture id of the 1 x 1 white texture, -1 while none
extern bool g_Version2Header;       // set by the game-file header reader
extern bool g_TextureInterpolation; // the game's interpolation option (bit 0x8)
extern int64_t g_SwapRequestMicros;

bool GR_D3D_Init(void* window, int width, int height, int options);
bool GR_Device_Reset();
void GR_Shutdown();
void GR_ResetRenderState();
void GR_SetScreenSize(int width, int height);
void GR_GetScreenSize(int* width, int* height);
// The back buffer's size (the host's answer when it keeps one).
void GR_GetBackBufferSize(int* width, int* height);
void GR_Viewport_Set(int x, int y, int width, int height);
void GR_View_SetRect(float x, float y, float width, float height, float angle);
void GR_VisibleArea_Set(float x, float y, float width, float height, float angle);
void GR_View_SetFromMatrices(const Matrix44* view, const Matrix44* projection, const Matrix44* inverseView,
                             const Matrix44* inverseViewProjection);
void GR_SetProjectionOrtho(float x, float y, float width, float height, float angle);
void GR_ViewBounds_Invalidate();
// Marks the culling planes stale (the back end calls it when the view or the
// projection changes).
void GR_ViewProjChanged();
const CullPlanes* GR_Matrix_GetViewProjection();
void GR_SetDepth(float z);
float GR_ClampDepth(float z);
bool Start_Frame();
bool End_Frame(bool present);
// Caches above the graphics core that hold device objects: called at the end
// of every frame, and when the device starts, resets or shuts down (at most
// eight of each; the same function once).
void GR_AddFrameEndListener(void (*listener)());
void GR_AddDeviceListener(void (*listener)());
void GR_Frame_Present();

// General 4 x 4 inverse by cofactors; false (out = m) when m is singular.
bool Matrix_Invert(Matrix44* out, const Matrix44* m);
