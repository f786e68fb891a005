// Views, cameras for room rectangles, the GUI projection and placing the
// application surface on the window.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/Matrix44.h"
#include "core/Prefault.h"
#include "graphics/Camera.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "graphics/Graphics_Window.h"
#include "graphics/RenderStateManager.h"
#include "instance/Instance.h"
#include "linux/Graphics_FunctionsM.h"
#include "room/Room_Class.h"
#include "room/Room_Draw.h"
#include "game/Object_Class.h"
#include "game/Run_Main.h"
#include "game/Run_Event.h"

// Decides which part of a room is seen and where it lands on the window. Visible views follow
// their targets first, then are handed to the window mappings, and the bounds of their ports give
// the port scales. Room rectangles become camera transforms, with recent orthographic ones kept in
// a small cache. The GUI has a view matrix of its own, whose inverse turns window positions into
// GUI positions. The application surface is copied or drawn stretched onto the window, and the
// install routine at the end hands these routines to the camera, window and surface modules.
float g_GUIWidth = -1, g_GUIHeight = -1;
bool g_GUIMaximise = false;
float g_GUIOffsetX = kGUIOffsetUnset, g_GUIOffsetY = kGUIOffsetUnset;
float g_GUIScaleX = 1, g_GUIScaleY = 1;
static void (*s_displaySize)(int* width, int* height) = nullptr;

namespace {
constexpr uint32_t kGone = INSTFLAG_DESTROYED | INSTFLAG_DEACTIVATED | INSTFLAG_DESTROY_PENDING;

// The transforms of an orthographic camera for one rectangle, stamped with the frame that last
// used them; -1 marks an empty slot.
struct CacheSlot {
    CCamera cam;
    int32_t lastUsed = -1;
};
KN_STARTUP_WRITTEN CacheSlot s_cache[16];

// Targets above 99999 are instance ids, lower ones object indices. An object yields the first
// instance in its list that is not destroyed, deactivated or about to be destroyed; null means
// there is nothing to follow.
CInstance* FollowedInstance(int32_t target) {
    if (target > 99999) {
        CInstance* i = InstanceMap_Find(target);
        return i && !(i->m_Instflags & kGone) ? i : nullptr;
    }
    CObject* o = Object_Get(target);
    if (!o) return nullptr;
    for (ObjectInstanceNode* n = o->m_instancesRecursive.head; n; n = n->next)
        if (n->inst && !(n->inst->m_Instflags & kGone)) return n->inst;
    return nullptr;
}

// Moves a view edge just enough to keep the target a border away from both sides. With a view of
// 320 at 300, a border of 100 and the target at 560, the far side needs 660, so the view wants
// 340; a speed of 8 lets it reach 308.
float Follow(float t, float border, float pos, float size, float roomSize, float speed) {
    float n;
    // Borders that fill the whole view leave no free middle, so the target is centred instead.
    if (size <= 2 * border) n = t - size * 0.5f;
    else if (pos > t - border) n = t - border;
    else if (t + border > pos + size) n = t + border - size;
    else n = pos;
    if (n < 0) n = 0;
    // The far edge is tested last and so wins: a view of 320 in a room of 200 wants -120.
    if (roomSize < n + size) n = roomSize - size;
    // A negative speed means no limit, and 0 holds the view still. The limit comes after the room
    // clamp, so even a return into the room takes several steps.
    if (speed >= 0) {
        if (n < pos && pos - n > speed) n = pos - speed;
        else if (n > pos && n - pos > speed) n = pos + speed;
    }
    return n;
}

void WindowSize(int* w, int* h) { GR_GetScreenSize(w, h); }

// A visible-rectangle edge as a whole number; a zero GUI scale (a script may
// ask for one) gives an infinite edge, held at the int range.
float IntEdge(float v) {
    // NaN, the one value unequal to itself, becomes 0. The clamp limit is the largest float below
    // 2^31, so the cast stays in range.
    if (!(v == v)) return 0;
    return (float)(int)std::clamp(v, -2147483520.0f, 2147483520.0f);
}

// Builds the matrix from GUI coordinates to pixels measured from the window's centre, and the
// inverse that takes window pixels measured from the top left back to the GUI.
void GUIBuild(Matrix44* view, Matrix44* inverse, float* xs, float* ys, float* xo, float* yo) {
    int ww, wh;
    WindowSize(&ww, &wh);
    float gw = g_GUIWidth, gh = g_GUIHeight;
    bool app = GR_Surface_Exists(g_ApplicationSurface);
    // A negative GUI size means unset: the application surface's size stands in, or the window's
    // without a surface.
    if (gw < 0) gw = (float)(app ? GR_Surface_GetWidth(g_ApplicationSurface) : ww);
    if (gh < 0) gh = (float)(app ? GR_Surface_GetHeight(g_ApplicationSurface) : wh);
    if (g_GUIMaximise) {
        // Maximised: GUI (0, 0) is the window's top-left corner moved by the
        // given offsets, at the given scales.
        *xs = g_GUIScaleX;
        *ys = g_GUIScaleY;
        *xo = (g_GUIOffsetX == kGUIOffsetUnset ? 0.0f : g_GUIOffsetX) - std::floor((float)ww * 0.5f);
        *yo = (g_GUIOffsetY == kGUIOffsetUnset ? 0.0f : g_GUIOffsetY) - std::floor((float)wh * 0.5f);
    } else {
        int x0, y0, x1, y1;
        // The GUI is stretched over the application surface's rectangle, centred on the window: a
        // rectangle 1280 wide with a GUI of 640 gives scale 2 and offset -640.
        GR_AppSurface_GetRect(&x0, &y0, &x1, &y1);
        *xs = gw > 0 ? (float)(x1 - x0) / gw : 1;
        *ys = gh > 0 ? (float)(y1 - y0) / gh : 1;
        *xo = -((float)(x1 - x0) * 0.5f);
        *yo = -((float)(y1 - y0) * 0.5f);
    }
    Matrix_Identity(view);
    view->m[0] = *xs;
    view->m[5] = *ys;
    view->m[12] = *xo;
    view->m[13] = *yo;
    // Places GUI depth 0 about midway between the near plane 1 and far plane 32000 that
    // Room_BeginGUIPass sets.
    view->m[14] = 16000;
    Matrix_Identity(inverse);
    inverse->m[0] = 1 / *xs;
    inverse->m[5] = 1 / *ys;
    // Solves the view for a window pixel: in a window 1280 wide with scale 2 and offset -640,
    // pixel 640 comes out as GUI 320. It must change together with the forward matrix above.
    inverse->m[12] = -((float)ww * 0.5f + *xo) / *xs;
    inverse->m[13] = -((float)wh * 0.5f + *yo) / *ys;
    inverse->m[14] = -1;
}
}  // namespace

void Room_UpdateViews() {
    CRoom* room = g_CurrentRoom;
    if (!room) return;
    if (!room->viewsEnabled) {
        // With views off, mappings left from an earlier room or setting must not survive.
        for (uint32_t i = 0; i < 8; ++i) GR_Window_ClearViewMapping(i);
        return;
    }
    for (int i = 0; i < 8; ++i) {
        RoomView* v = room->views[i];
        if (!v || !v->visible) continue;
        if (Camera_Mode()) {
            CCamera* c = v->cameraId != -1 ? g_CameraManager.GetCamera(v->cameraId) : nullptr;
            if (c) {
                // g_ViewCurrent names the view while its camera updates, so code reading it during
                // the update sees the right one, and then returns to 0.
                g_ViewCurrent = i;
                CCamera::Update(c);
                g_ViewCurrent = 0;
            }
            continue;
        }
        // In camera mode the camera does the following; only the older views get here, and a
        // negative target means the view stays where it is.
        if (v->followObject < 0) continue;
        CInstance* inst = FollowedInstance(v->followObject);
        if (!inst) continue;
        float ix = std::floor(inst->i_x), iy = std::floor(inst->i_y);
        v->viewX = Follow(ix, (float)v->hborder, v->viewX, v->viewW, (float)room->width, (float)v->hspeed);
        v->viewY = Follow(iy, (float)v->vborder, v->viewY, v->viewH, (float)room->height, (float)v->vspeed);
    }
    // The bounds start inside out, so without a visible view the test after the loop fails and the
    // port scales keep their values.
    float l = 999999, t = 999999, r = -999999, b = -999999;
    for (int i = 0; i < 8; ++i) {
        GR_Window_ClearViewMapping((uint32_t)i);
        RoomView* v = room->views[i];
        if (!v || !v->visible) continue;
        GR_Window_SetViewMapping((uint32_t)i, v->surfaceId, v->cameraId, (float)v->portX, (float)v->portY,
                                 (float)v->portW, (float)v->portH, v->viewX, v->viewY, v->viewW, v->viewH, v->angle);
        l = std::fmin(l, (float)v->portX);
        t = std::fmin(t, (float)v->portY);
        // In 64 bits: a port may lie anywhere a signed word can put it.
        r = std::fmax(r, (float)((int64_t)v->portX + v->portW));
        b = std::fmax(b, (float)((int64_t)v->portY + v->portH));
    }
    if (r > l && b > t) {
        int aw = GR_Surface_GetWidth(g_ApplicationSurface), ah = GR_Surface_GetHeight(g_ApplicationSurface);
        // A surface without a size, or none at all, is replaced by the device size.
        if (aw <= 0 || ah <= 0) {
            aw = GR_Device_GetWidth();
            ah = GR_Device_GetHeight();
        }
        // Surface pixels per port pixel: ports spanning 1280 on a surface 640 wide give 0.5.
        g_PortScaleX = (float)aw / (r - l);
        g_PortScaleY = (float)ah / (b - t);
    }
}

void Camera_SetViewRect(CCamera* c, float x, float y, float w, float h, float angle) {
    if (!c) return;
    if (c->IsOrthographic()) {
        for (CacheSlot& s : s_cache) {
            if (s.lastUsed < 0) continue;
            // All five values must match within the tolerance. A hit spares building the view, but
            // the matrices are still applied to the camera.
            if (std::fabs((double)h - s.cam.viewHeight) <= 0.00001 && std::fabs((double)w - s.cam.viewWidth) <= 0.00001 &&
                std::fabs((double)x - s.cam.viewX) <= 0.00001 && std::fabs((double)y - s.cam.viewY) <= 0.00001 &&
                std::fabs((double)angle - s.cam.angle) <= 0.00001) {
                s.lastUsed = g_FrameCount;
                CCamera::CopyTransforms(c, &s.cam);
                CCamera::ApplyMatrices(c);
                return;
            }
        }
        c->viewX = x;
        c->viewY = y;
        c->viewWidth = w;
        c->viewHeight = h;
        c->angle = angle;
        // The view is built around the rectangle's centre: x 100 with width 320 gives 260.
        CCamera::BuildOrthoView(c, x + w * 0.5f, y + h * 0.5f);
        CCamera::ApplyMatrices(c);
        CacheSlot* pick = nullptr;
        for (CacheSlot& s : s_cache)
            if (s.lastUsed < 0) {
                pick = &s;
                break;
            }
        // With no empty slot, the one unused for longest is replaced. Slots stamped later than the
        // current frame are passed over; if that leaves none, the result is simply not cached.
        if (!pick)
            for (CacheSlot& s : s_cache)
                if (s.lastUsed <= g_FrameCount && (!pick || s.lastUsed < pick->lastUsed)) pick = &s;
        if (pick) {
            pick->lastUsed = g_FrameCount;
            CCamera::CopyTransforms(&pick->cam, c);
        }
        return;
    }
    // Perspective views are built anew on each call and never enter the cache.
    c->viewX = x;
    c->viewY = y;
    c->viewWidth = w;
    c->viewHeight = h;
    c->angle = angle;
    CCamera::BuildPerspectiveView(c, x + w * 0.5f, y + h * 0.5f);
    CCamera::ApplyMatrices(c);
}

// Makes the default camera active with this rectangle and returns the camera that was active
// before, so that a caller can put it back.
CCamera* Camera_ApplyDefaultRect(float x, float y, float w, float h, float angle) {
    CCamera* previous = g_CameraManager.GetActiveCamera();
    CCamera* c = g_CameraManager.GetCamera(g_DefaultCameraID);
    if (!c) c = g_CameraManager.GetDefaultCamera();
    Camera_SetViewRect(c, x, y, w, h, angle);
    g_CameraManager.SetActiveCamera(c->id);
    return previous;
}

void Room_ResetGUIState() {
    g_GUIWidth = g_GUIHeight = -1;
    g_GUIMaximise = false;
    g_GUIOffsetX = g_GUIOffsetY = kGUIOffsetUnset;
    g_GUIScaleX = g_GUIScaleY = 1;
}

void Room_WindowToGUIMatrix(float m[16]) {
    // Without a window (nothing drawn yet, or no display) positions are
    // taken as GUI coordinates as they are.
    int ww, wh;
    WindowSize(&ww, &wh);
    if (ww <= 0 || wh <= 0) {
        Matrix44 identity;
        Matrix_Identity(&identity);
        std::memcpy(m, identity.m, sizeof identity.m);
        return;
    }
    Matrix44 view, inverse;
    float xs, ys, xo, yo;
    GUIBuild(&view, &inverse, &xs, &ys, &xo, &yo);
    std::memcpy(m, inverse.m, sizeof inverse.m);
}

void Room_ApplyGUIProjection() {
    Matrix44 view, inverse;
    float xs, ys, xo, yo;
    GUIBuild(&view, &inverse, &xs, &ys, &xo, &yo);
    Graphics::SetMatrix(0, view.m);
    int ww, wh;
    WindowSize(&ww, &wh);
    float hw = (float)ww * 0.5f, hh = (float)wh * 0.5f;
    // The window's edges taken back through the GUI view and rounded outwards, so partly visible
    // GUI pixels count. With a window of 1280, scale 2 and offset -640, the area runs from 0 to
    // 640.
    g_VisibleArea.left = IntEdge(std::floor((-hw - xo) / xs));
    g_VisibleArea.right = IntEdge(std::ceil((hw - xo) / xs));
    g_VisibleArea.top = IntEdge(std::floor((-hh - yo) / ys));
    g_VisibleArea.bottom = IntEdge(std::ceil((hh - yo) / ys));
    // Bounds worked out from the previous visible area no longer hold.
    GR_ViewBounds_Invalidate();
}

void Room_BeginGUIPass() {
    int ww, wh;
    WindowSize(&ww, &wh);
    GR_Viewport_Set(0, 0, ww, wh);
    Matrix44 proj;
    // The projection spans the window in pixels around its centre, which is why the GUI view's
    // offsets are measured from there.
    Matrix_BuildProjectionOrtho(&proj, (float)ww, -(float)wh * (float)g_VerticalSign, 1, 32000);
    Graphics::SetMatrix(1, proj.m);
    Room_ApplyGUIProjection();
}

namespace {
bool CopyAllowedFromEnvironment() {
    const char* v = std::getenv("KN_APP_SURFACE_COPY");
    return !(v && std::strcmp(v, "draw") == 0);
}
// Read once when the program starts, so changing the environment later has no effect. Only the
// exact value "draw" turns the copy off.
const bool s_copyAllowed = CopyAllowedFromEnvironment();
}  // namespace

namespace {
struct AppPlacement {
    float left, top, width, height, sw, sh;
};

// Where the surface goes in the rectangle (x, y, w, h): the whole of it, or
// the largest centred part of its own shape.
AppPlacement PlaceAppSurface(int32_t id, float x, float y, float w, float h, bool keepAspect) {
    const float sw = (float)GR_Surface_GetWidth(id), sh = (float)GR_Surface_GetHeight(id);
    AppPlacement p{x, y, w, h, sw, sh};
    if (keepAspect && sw > 0 && sh > 0) {
        float a = sw / sh;
        // The side with room to spare is shortened and centred: a 640 by 480 surface in 1280 by
        // 720 becomes 960 wide, starting at 160.
        if (h > w / a) {
            p.height = sh / sw * w;
            p.top = y + (h - p.height) * 0.5f;
        } else if (h < w / a) {
            p.width = a * h;
            p.left = x + (w - p.width) * 0.5f;
        }
    }
    return p;
}

// With blending, tests and fog off, the whole surface at its own size
// over the whole window is a copy of its pixels.
bool CopyPlacement(const AppPlacement& p, bool raw, bool windowView) {
    return raw && windowView && s_copyAllowed && p.left == 0 && p.top == 0 && p.width == p.sw && p.height == p.sh;
}
}  // namespace

// Tells beforehand whether a raw draw over the whole window would qualify as a copy, using the
// same placement and test as AppSurface_DrawToWindow. The two must stay in step.
bool AppSurface_CopiesOverWindow(int32_t id, int windowW, int windowH, bool keepAspect) {
    CSurface* s = GR_Surface_Get(id);
    CDeviceTexture* tex = s && s->texture >= 0 ? GR_Texture_GetDeviceTexture(s->texture) : nullptr;
    if (!tex) return false;
    const AppPlacement p = PlaceAppSurface(id, 0, 0, (float)windowW, (float)windowH, keepAspect);
    return p.sw == (float)windowW && p.sh == (float)windowH && CopyPlacement(p, true, true) &&
           Graphics::CanCopyTargetToWindow(tex);
}

void AppSurface_DrawToWindow(int32_t id, float x, float y, float w, float h, bool keepAspect, bool raw,
                             bool windowView) {
    // Whatever is already batched has to go out under the states it was drawn with, before they
    // change below.
    Graphics::Flush();
    CSurface* s = GR_Surface_Get(id);
    if (!s || s->texture < 0 || !GR_Texture_GetDeviceTexture(s->texture)) return;
    if (raw) {
        for (int st : {8, 1, 21, 13, 12, 5, 25}) Graphics::SetRenderState(st, 0);
    }
    const AppPlacement p = PlaceAppSurface(id, x, y, w, h, keepAspect);
    const float left = p.left, top = p.top, width = p.width, height = p.height;
    // The copy is tried only where the placement allows it; if it is refused or fails, the
    // stretched draw takes over.
    const bool copied = CopyPlacement(p, raw, windowView) &&
                        Graphics::CopyTargetToWindow(GR_Texture_GetDeviceTexture(s->texture));
    if (!copied) GR_Surface_DrawStretched(id, 0xFFFFFF, left, top, width, height, 1);
    // The stretched draw may still be batched, so it is sent while the raw states are in force,
    // ahead of the state manager's flush.
    Graphics::Flush();
    if (raw) g_States.ForceFlush();
}

void Room_SetDeviceSizeFromViews() {
    CRoom* room = g_CurrentRoom;
    if (!room) return;
    // Ports may lie anywhere a signed word can put them (beyond the window
    // too), so their ends are summed in 64 bits.
    int64_t w = room->width, h = room->height;
    if (room->viewsEnabled) {
        // With views on, the room's own size no longer counts. The size reaches from 0 to the
        // furthest port end, at least 8: ports at 0 and 640, each 640 wide, give 1280.
        w = h = 8;
        for (RoomView* v : room->views) {
            if (!v || !v->visible) continue;
            w = std::max<int64_t>(w, (int64_t)v->portX + v->portW);
            h = std::max<int64_t>(h, (int64_t)v->portY + v->portH);
        }
    }
    int dw = 0, dh = 0;
    if (s_displaySize) s_displaySize(&dw, &dh);
    // The display limits the size only when a query is set and reports a positive value.
    if (dw > 0 && w > dw) w = dw;
    if (dh > 0 && h > dh) h = dh;
    // The drawing size becomes the application surface's size: no larger
    // than the device can make a render target.
    const int64_t most = g_GraphicsReady && Graphics::GetMaxTextureSize() > 0 ? Graphics::GetMaxTextureSize() : INT32_MAX;
    w = std::min(w, most);
    h = std::min(h, most);
    // An unchanged size is not set again.
    if (w != GR_Device_GetWidth() || h != GR_Device_GetHeight()) GR_Device_SetDrawingSize((int)w, (int)h);
}

// Null removes the query and with it the display limit.
void Room_SetDisplaySizeQuery(void (*query)(int* width, int* height)) { s_displaySize = query; }

// ---------------------------------------------------------------------------
namespace {
// Cameras find their target by the same rules as the older views.
bool HookFindTarget(int32_t target, float* x, float* y) {
    CInstance* i = FollowedInstance(target);
    if (!i) return false;
    *x = i->i_x;
    *y = i->i_y;
    return true;
}
bool HookRoomSize(int* w, int* h) {
    if (!g_CurrentRoom) return false;
    *w = g_CurrentRoom->width;
    *h = g_CurrentRoom->height;
    return true;
}
bool HookViewCameras(int32_t ids[8]) {
    if (!g_CurrentRoom) return false;
    for (int i = 0; i < 8; ++i) ids[i] = g_CurrentRoom->views[i] ? g_CurrentRoom->views[i]->cameraId : -1;
    return true;
}
bool HookRoomInfo(int* w, int* h, bool enabled[8], int32_t surface[8]) {
    if (!g_CurrentRoom) return false;
    *w = g_CurrentRoom->width;
    *h = g_CurrentRoom->height;
    for (int i = 0; i < 8; ++i) {
        RoomView* v = g_CurrentRoom->views[i];
        // A view counts as enabled only while the room's views are on as well. Its surface is
        // reported either way, with -1 for a missing view.
        enabled[i] = g_CurrentRoom->viewsEnabled && v && v->visible;
        surface[i] = v ? v->surfaceId : -1;
    }
    return true;
}
void HookDeviceSize(int* w, int* h) { GR_GetScreenSize(w, h); }
}  // namespace

namespace {

// The room area a camera shows: its inverse view-projection matrix maps the
// normalised view area (-1..1) into the room; X and Y are the x and y parts
// of its first two rows and T those of its translation row.
bool CameraViewCorners(int32_t cameraId, float corners[8]) {
    CCamera* c = g_CameraManager.GetCamera(cameraId);
    if (!c) return false;
    // The inverse matrix is read directly, so pending camera changes must be worked in first.
    if (c->dirty) CCamera::RebuildView(c);
    const float* m = c->invViewProjection.m;
    const float xx = m[0], xy = m[1], yx = m[4], yy = m[5], tx = m[12], ty = m[13];
    // The corners run around the edge: top left, top right, bottom right, bottom left. For an
    // unrotated view from 0 to 320, the translation 160 and the x part 160 give 0 and 320.
    const float sx[4] = {-1, 1, 1, -1}, sy[4] = {1, 1, -1, -1};
    for (int k = 0; k < 4; k++) {
        corners[2 * k] = tx + sx[k] * xx + sy[k] * yx;
        corners[2 * k + 1] = ty + sx[k] * xy + sy[k] * yy;
    }
    return true;
}

}  // namespace

// Must run before the camera, window and surface modules need the room, since they reach it only
// through these hooks.
void Room_DrawInstall() {
    CameraHooks ch;
    ch.findTarget = HookFindTarget;
    ch.roomSize = HookRoomSize;
    ch.roomViewCameras = HookViewCameras;
    Camera_SetHooks(ch);
    WindowHooks wh;
    wh.deviceSize = HookDeviceSize;
    wh.roomInfo = HookRoomInfo;
    GR_Window_SetHooks(wh);
    SurfaceHooks sh;
    // Drawing to a surface starts with a view of the surface's whole area from (0, 0), unrotated.
    sh.cameraViewForSurface = [](int w, int h) { Camera_ApplyDefaultRect(0, 0, (float)w, (float)h, 0); };
    sh.guiDrawing = [] { return g_DrawingGUI; };
    sh.guiViewSetup = Room_BeginGUIPass;
    sh.viewSetupFromRect = [](float x, float y, float w, float h, float a) {
        CCamera* c = g_CameraManager.GetActiveCamera();
        // With no active camera the rectangle goes straight to the view.
        if (c) Camera_SetViewRect(c, x, y, w, h, a);
        else GR_View_SetRect(x, y, w, h, a);
    };
    GR_Surface_SetHooks(sh);
    g_pfnDrawRoom = DrawRoom;
    g_pfnShowRoomCaption = GR_Window_ShowRoomCaption;
    g_pfnCameraViewCorners = CameraViewCorners;
}
