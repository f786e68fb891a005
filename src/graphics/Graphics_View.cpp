// Start-up, device reset and shutdown of the graphics core, the frame
// brackets, the viewport, the 2D view with its visible area and culling.
#include "graphics/Graphics_View.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/Matrix44.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Globals.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/RenderStateManager.h"
#include "linux/Graphics_FunctionsM.h"
#include "vm/VM_DebugStage.h"

// Edges in room coordinates, in the order left, top, right, bottom, as ComputeVisibleArea fills
// them. For a turned view this is the box around the turned rectangle, so it can be larger than
// g_ViewRect.
VisibleArea g_VisibleArea = {0, 0, 0, 0};
ViewRect g_ViewRect = {0, 0, 0, 0, 0};
int g_ViewportX = 0, g_ViewportY = 0, g_ViewportW = 0, g_ViewportH = 0;
float g_DrawDepth = 0.0f;
bool g_NoCulling = false;
// Texture id of a 1 x 1 white texture, -1 while there is none. GR_D3D_Init makes it and
// GR_Shutdown frees it.
int g_WhiteTexture = -1;
bool g_Version2Header = false;
bool g_TextureInterpolation = false;
// Microseconds the last timed swap request took. End_Frame sets it to 0 when the host gives no
// clock and leaves it alone when it does not present.
int64_t g_SwapRequestMicros = 0;

namespace {

GraphicsCoreHost s_host;
int s_screenW = 0, s_screenH = 0;
CullPlanes s_planes = {};
// True while s_planes lags behind the view and projection matrices. The planes are then worked out
// on the next request, so several matrix changes in a row cost one computation.
bool s_planesStale = true;

// Told of frame ends and of device start, reset and shutdown.
constexpr int kMaxListeners = 8;
// A fixed list of plain callbacks, called in the order they were added. Adding one twice keeps a
// single entry, a null is ignored, and once eight are held further ones are not taken.
struct Listeners {
    void (*fn[kMaxListeners])() = {};
    int count = 0;
    void Add(void (*listener)()) {
        for (int i = 0; i < count; ++i)
            if (fn[i] == listener) return;
        if (listener != nullptr && count < kMaxListeners) fn[count++] = listener;
    }
    void Call() const {
        for (int i = 0; i < count; ++i) fn[i]();
    }
};
Listeners s_frameEnd, s_device;

// Limits a size to the display, each side by itself. Without a host callback, or for a side the
// host reports as 0 or less, the size stays as asked.
void ClampToDisplay(int* w, int* h) {
    if (!s_host.getDisplaySize) return;
    int dw = 0, dh = 0;
    s_host.getDisplaySize(&dw, &dh);
    if (dw > 0) *w = std::min(*w, dw);
    if (dh > 0) *h = std::min(*h, dh);
}

// The screen size is written first, so it stands as the answer when the host has no callback of
// its own.
void BackBufferSize(int* w, int* h) {
    *w = s_screenW;
    *h = s_screenH;
    if (s_host.getBackBufferSize) s_host.getBackBufferSize(w, h);
}

void ComputeVisibleArea(float x, float y, float w, float h, float angle) {
    // An unturned view gets a margin of just under one pixel on each side, so things that touch
    // the edge still count as visible. The turned case below adds no margin.
    if (std::fabs(angle) < 0.001f) {
        g_VisibleArea = {x - 0.999f, y - 0.999f, x + w + 0.999f, y + h + 0.999f};
        return;
    }
    const float a = angle * 0.017453292f;
    const float s = std::fabs(std::sin(a)), c = std::fabs(std::cos(a));
    // Size of the upright box that encloses the turned rectangle, kept on the same centre. For 200
    // x 100 at (0, 0) turned by 90 degrees, s is 1 and c is 0, so the box is 100 x 200 and the
    // area runs from (50, -50) to (150, 150).
    const float bw = s * h + c * w, bh = c * h + s * w;
    g_VisibleArea = {x + (w - bw) / 2, y + (h - bh) / 2, x + (w + bw) / 2, y + (h + bh) / 2};
}

// View matrix of a 2D camera over (x, y, w, h) turned by radians a.
void BuildView(Matrix44* view, float x, float y, float w, float h, float a) {
    // The eye sits over the middle of the rectangle, so the view turns about its centre and not
    // its corner. With the clip distances 1 and 32000 of SetViewAndProjection it sees depths from
    // -15999 to 16000.
    const float eye[3] = {x + w / 2, y + h / 2, -16000.0f};
    const float target[3] = {x + w / 2, y + h / 2, 0.0f};
    const float up[3] = {std::sin(-a), std::cos(-a), 0.0f};
    Matrix_BuildLookAt(view, eye, target, up);
}

void SetViewAndProjection(float x, float y, float w, float h, float radians) {
    Matrix44 view, proj;
    BuildView(&view, x, y, w, h, radians);
    // The height is passed with its sign turned, times g_VerticalSign, which decides which way y
    // runs on the target. With a sign of 1, a height of 100 goes in as -100.
    Matrix_BuildProjectionOrtho(&proj, w, -(float(g_VerticalSign) * h), 1.0f, 32000.0f);
    Graphics::SetMatrix(0, view.m);
    Graphics::SetMatrix(1, proj.m);
    s_planesStale = true;
}

}  // namespace

void GR_GetBackBufferSize(int* width, int* height) { BackBufferSize(width, height); }

void GR_SetHost(const GraphicsCoreHost& host) { s_host = host; }

// Inverts by cofactors: inv collects the transposed cofactor matrix, which is then divided by the
// determinant. All results go to a local array first, so out and in may be the same matrix. For a
// diagonal of 2, 2, 2, 1 the determinant is 8 and inv[0] is 4, giving 0.5.
bool Matrix_Invert(Matrix44* out, const Matrix44* in) {
    const float* m = in->m;
    float inv[16];
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    // Expansion along the first row, reusing the cofactors already computed.
    const float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    // Without an inverse, out receives the input unchanged and the result is false. The test is
    // for exactly zero, so a nearly singular matrix is still inverted, with very large values.
    if (det == 0.0f) {
        if (out != in) *out = *in;
        return false;
    }
    const float r = 1.0f / det;
    for (int i = 0; i < 16; ++i) out->m[i] = inv[i] * r;
    return true;
}

// ---------------------------------------------------------------------------

void GR_ResetRenderState() {
    if (!g_GraphicsReady) return;
    // Must come before the SetTexture below, which clears the stage this names.
    g_BaseTextureStage = 0;
    Graphics::AfterStateReset(0);
    g_States.SetRenderState(RS_ALPHABLENDENABLE, 1);
    Graphics::SetTexture(g_BaseTextureStage, nullptr);
    GR_Texture_SetInterpolation(g_TextureInterpolation);
    Graphics::Flush();
    Graphics::AfterStateReset(1);
    // Comes last, so that it covers the states set above.
    g_States.ForceFlush();
}

bool GR_D3D_Init(void*, int width, int height, int options) {
    // Device listeners run before anything is set up here, and before the texture table is
    // cleared.
    s_device.Call();
    ClampToDisplay(&width, &height);
    s_screenW = width;
    s_screenH = height;
    GR_InstallDeviceHooks();
    g_TextureInterpolation = (options & 0x8) != 0;
    const bool result = Graphics::Init(width, height, options);
    Matrix44 identity;
    Matrix_Identity(&identity);
    Graphics::SetMatrix(2, identity.m);
    // Clearing the table makes every earlier texture id meaningless, so the white texture's id is
    // dropped with it and a new one is made at the end.
    GR_Texture_ClearTable();
    g_WhiteTexture = -1;
    g_States.Reset();
    GR_ResetRenderState();
    Graphics::Clear(0, 0, 3, 1.0f);
    int bw, bh;
    // The viewport and the first view take the real back buffer size, which the host may report as
    // different from the size asked for.
    BackBufferSize(&bw, &bh);
    if (g_GraphicsReady) {
        Graphics::Flush();
        g_ViewportX = g_ViewportY = 0;
        g_ViewportW = bw;
        g_ViewportH = bh;
        Graphics::SetViewport(0, 0, bw, bh);
    }
    GR_View_SetRect(0, 0, float(bw), float(bh), 0);
    Graphics::SetWindowSize(bw, bh);
    if (g_WhiteTexture < 0) {
        uint32_t white = 0xFFFFFFFFu;  // raw pixels: the device texture copies them
        g_WhiteTexture = GR_Texture_CreateFromData(1, 1, &white, 4, 6);
    }
    return result;
}

bool GR_Device_Reset() {
    s_device.Call();
    Graphics::RecreateScreen();
    Graphics::Clear(0, 0, 3, 1.0f);
    // With g_Version2Header set, the states held in g_States are sent again as they are; otherwise
    // they go back to the defaults of GR_ResetRenderState.
    if (g_Version2Header) g_States.ForceFlush();
    else GR_ResetRenderState();
    return true;
}

void GR_Shutdown() {
    // Listeners run while the white texture still exists.
    s_device.Call();
    if (g_WhiteTexture >= 0) GR_Texture_Free(g_WhiteTexture);
    g_WhiteTexture = -1;
}

void GR_SetScreenSize(int width, int height) {
    ClampToDisplay(&width, &height);
    // Compared after clamping, so asking again for a size larger than the display changes nothing.
    // Before the device is ready the new size is just remembered.
    if (width == s_screenW && height == s_screenH) return;
    s_screenW = width;
    s_screenH = height;
    if (!g_GraphicsReady) return;
    Graphics::Flush();
    GR_Viewport_Set(0, 0, width, height);
    GR_View_SetRect(0, 0, float(width), float(height), 0);
}

void GR_GetScreenSize(int* width, int* height) {
    if (width) *width = s_screenW;
    if (height) *height = s_screenH;
}

void GR_Viewport_Set(int x, int y, int width, int height) {
    if (!g_GraphicsReady) return;
    // Flushes what was queued under the old viewport before the new one takes effect.
    Graphics::Flush();
    g_ViewportX = x;
    g_ViewportY = y;
    g_ViewportW = width;
    g_ViewportH = height;
    Graphics::SetViewport(x, y, width, height);
}

// Takes degrees. Sets the remembered rectangle, the visible area and the device matrices together,
// so the three agree.
void GR_View_SetRect(float x, float y, float width, float height, float angle) {
    g_ViewRect = {x, y, width, height, angle};
    ComputeVisibleArea(x, y, width, height, angle);
    SetViewAndProjection(x, y, width, height, angle * 0.017453292f);
}

// Changes the visible area alone; the matrices and g_ViewRect keep their values.
void GR_VisibleArea_Set(float x, float y, float width, float height, float angle) {
    ComputeVisibleArea(x, y, width, height, angle);
}

// Turns the opposite way to GR_View_SetRect for the same angle. The visible area and g_ViewRect
// are not updated and so no longer describe what is shown, which is why culling is switched off.
void GR_SetProjectionOrtho(float x, float y, float width, float height, float angle) {
    SetViewAndProjection(x, y, width, height, angle * -3.1415927f / 180.0f);
    g_NoCulling = true;
}

// Works out the view rectangle, angle and visible area from matrices already chosen, without
// setting them on the device. Either inverse may be null and is then computed here.
void GR_View_SetFromMatrices(const Matrix44* view, const Matrix44* proj, const Matrix44* inverseView,
                             const Matrix44* inverseViewProj) {
    if (proj->m[11] != 0.0f) {
        // A perspective projection shows no rectangle of the room; take the room.
        int rw = 1, rh = 1;
        if (!s_host.getRoomSize || !s_host.getRoomSize(&rw, &rh)) rw = rh = 1;
        const float w = float(rw), h = float(rh);
        g_ViewRect = {0, 0, w, h, 0};
        g_VisibleArea = {-0.999f, -0.999f, w + 0.999f, h + 0.999f};
        return;
    }
    Matrix44 invView, invVP;
    if (inverseView) invView = *inverseView;
    else Matrix_Invert(&invView, view);
    if (inverseViewProj) {
        invVP = *inverseViewProj;
    } else {
        Matrix44 vp;
        Matrix_Multiply(&vp, view, proj);
        Matrix_Invert(&invVP, &vp);
    }
    // Middles of the left, right, bottom and top edges in clip space. Taken back to the room, the
    // distance between opposite ones is the view's size: an orthographic view 640 wide gives
    // points 640 apart. No division by w is needed, as perspective projections have returned
    // above.
    const float pts[4][4] = {{-1, 0, 0, 1}, {1, 0, 0, 1}, {0, -1, 0, 1}, {0, 1, 0, 1}};
    float out[4][4];
    for (int i = 0; i < 4; ++i) Matrix_TransformVec4(out[i], pts[i], &invVP);
    auto len = [](const float* a, const float* b) {
        return std::sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) + (b[2] - a[2]) * (b[2] - a[2]));
    };
    const float width = len(out[0], out[1]);
    const float height = len(out[2], out[3]);
    // The translation of the inverse view is the camera position, the centre of the view; half the
    // size leads to the corner. A camera at 320 with a width of 640 gives x = 0.
    const float x = invView.m[12] - width / 2;
    const float y = invView.m[13] - height / 2;
    float dx = out[3][0] - out[2][0], dy = out[3][1] - out[2][1];
    const float l = std::sqrt(dx * dx + dy * dy);
    if (l > 0) dx /= l, dy /= l;
    // The clamp keeps rounding from pushing dy past 1, where acos gives NaN. acos covers just 0 to
    // 180 degrees, so a negative dx picks the other half: dx = -1, dy = 0 gives 90, then 270.
    float angle = std::acos(std::clamp(dy, -1.0f, 1.0f));
    if (dx < 0) angle = 2.0f * 3.1415927f - angle;
    angle = angle * 360.0f / (2.0f * 3.1415927f);
    g_ViewRect = {x, y, width, height, angle};
    ComputeVisibleArea(x, y, width, height, angle);
}

void GR_ViewBounds_Invalidate() {}

void GR_ViewProjChanged() { s_planesStale = true; }

// Returns the six cached planes, recomputed when stale. The pointer is to shared storage, so a
// later call may change what it shows.
const CullPlanes* GR_Matrix_GetViewProjection() {
    if (!s_planesStale) return &s_planes;
    Matrix44 view, proj, m;
    Graphics::GetMatrix(0, view.m);
    Graphics::GetMatrix(1, proj.m);
    Matrix_Multiply(&m, &view, &proj);
    // Adds s times column j to column i of the combined matrix; j = -1 means no second column.
    // Points are row vectors here, so column 3 yields w, and w + x >= 0 is the first plane. The
    // others are w - x, w - y, w + y, z and w - z, with clip depth running from 0 to w.
    auto col = [&](int i, float s, int j, float* p) {
        for (int r = 0; r < 4; ++r) p[r] = m.m[r * 4 + i] + s * (j >= 0 ? m.m[r * 4 + j] : 0.0f);
    };
    col(3, 1, 0, s_planes.plane[0]);
    col(3, -1, 0, s_planes.plane[1]);
    col(3, -1, 1, s_planes.plane[2]);
    col(3, 1, 1, s_planes.plane[3]);
    col(2, 0, -1, s_planes.plane[4]);
    col(3, -1, 2, s_planes.plane[5]);
    for (auto& p : s_planes.plane) {
        // Scaling by the length of the normal, constant term included, makes the plane equation
        // give a true distance, positive inside. A zero normal is left as it is to avoid dividing
        // by zero.
        const float n = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        if (n > 0)
            for (float& v : p) v /= n;
    }
    s_planesStale = false;
    return &s_planes;
}

float GR_ClampDepth(float z) { return std::clamp(z, -16000.0f, 16000.0f); }
void GR_SetDepth(float z) { g_DrawDepth = GR_ClampDepth(z); }

bool Start_Frame() {
    ProfileStageScope stage(kStageStartFrame);
    if (!g_GraphicsReady) return false;
    Graphics::StartFrame();
    return true;
}

bool End_Frame(bool present) {
    ProfileStageScope stage(kStageEndFrame);
    if (!g_GraphicsReady) return false;
    // Listeners may still draw (into targets of their own) before the frame
    // is closed.
    s_frameEnd.Call();
    Graphics::EndFrame();
    if (present) {
        // Times the swap request alone, not the drawing before it.
        const int64_t t0 = s_host.timeMicros ? s_host.timeMicros() : 0;
        Graphics::RequestSwap();
        g_SwapRequestMicros = s_host.timeMicros ? s_host.timeMicros() - t0 : 0;
    }
    return true;
}

void GR_AddFrameEndListener(void (*listener)()) { s_frameEnd.Add(listener); }
void GR_AddDeviceListener(void (*listener)()) { s_device.Add(listener); }

// Shows a frame with nothing drawn in between. It bypasses Start_Frame and End_Frame, so frame-end
// listeners do not run and g_SwapRequestMicros keeps its value.
void GR_Frame_Present() {
    Graphics::StartFrame();
    Graphics::EndFrame();
    Graphics::RequestSwap();
}
