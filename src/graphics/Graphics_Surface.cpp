// Surfaces and the surface stack.
#include "graphics/Graphics_Surface.h"

#include <cstring>
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "core/Prefault.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/Matrix44.h"
#include "core/MemoryManager.h"
#include "graphics/Camera.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "graphics/TBitmap.h"
#include "linux/Graphics_FunctionsM.h"

// Keeps a table of surfaces by id, each backed by a texture, together with the four bound target
// slots and a stack of saved view state. Binding slot 0 saves the viewport, view, camera and slots
// before switching to the surface, and GR_Surface_ResetTarget puts them back, so the two calls
// have to be paired. Releasing or freeing a surface flushes pending draws and unbinds it before
// its texture goes. The draw calls look up the surface's texture and pass it to the texture draws,
// and pixels can be read back into a bitmap.
int32_t g_ApplicationSurface = kNoApplicationSurface;

namespace {

// The state from just before a slot 0 bind. The matrices are filled only when a camera was active,
// so they may be read only while cameraId is 0 or more.
struct StackEntry {
    int viewport[4];
    float view[5];   // x, y, width, height, angle
    Matrix44 viewMat, projMat;
    // -1 means that no camera was active, and -2 that the saved camera has since been destroyed.
    // Both make GR_Surface_ResetTarget fall back to the saved rectangle.
    int32_t cameraId;
    bool noCulling;
    int32_t slots[4];
};

// Owns the CSurface objects: whoever takes an entry out also has to delete it.
KN_STARTUP_WRITTEN std::unordered_map<int32_t, CSurface*> s_surfaces;
// Only rises, so the id of a freed surface is not handed out again.
int32_t s_nextId = 0;
// Size of the application surface, held apart from the table so that the size queries can answer
// even while it has no entry there.
int s_appW = -1, s_appH = -1;
int32_t s_slots[4] = {-1, -1, -1, -1};
StackEntry s_stack[kSurfaceStackSize];
// Entries 0 to s_depth - 1 of s_stack are live; anything above is stale.
int s_depth = 0;
SurfaceHooks s_hooks;

// Gives null both for a missing surface and for one whose texture has been released.
CDeviceTexture* DeviceOf(const CSurface* s) { return s && s->texture >= 0 ? GR_Texture_GetDeviceTexture(s->texture) : nullptr; }

bool BoundAnywhere(int id) {
    for (int32_t s : s_slots)
        if (s == id) return true;
    return false;
}

void SetView2D(int w, int h) {
    if (g_Version2Header && s_hooks.cameraViewForSurface)
        s_hooks.cameraViewForSurface(w, h);
    else
        GR_View_SetRect(0, 0, (float)w, (float)h, 0);
}

void ForgetCameraListener(int32_t id) { GR_Surface_ForgetCamera(id); }
}  // namespace

// Also registers the camera listener. Stack entries learn of destroyed cameras through it, so this
// has to run before cameras are saved and destroyed.
void GR_Surface_SetHooks(const SurfaceHooks& hooks) {
    s_hooks = hooks;
    Camera_SetDestroyListener(ForgetCameraListener);
}

bool GR_Surface_IsValidFormat(int format) { return format == 6 || (format >= 9 && format <= 15); }

const char* GR_Surface_GetFormatName(int format) {
    switch (format) {
        case 6: return "surface_rgba8unorm";
        case 9: return "surface_r16float";
        case 10: return "surface_r32float";
        case 11: return "surface_rgba4unorm";
        case 12: return "surface_r8unorm";
        case 13: return "surface_rg8unorm";
        case 14: return "surface_rgba16float";
        case 15: return "surface_rgba32float";
        default: return "surface_unknown";
    }
}

// A negative id makes a new surface, while any other id must already exist. The old texture is
// overwritten and not freed, so a caller that reuses an id has to release it first, as
// GR_Surface_Resize does.
static int CreateWith(int width, int height, int id, int format, uint8_t extra) {
    CSurface* s;
    if (id < 0) {
        id = s_nextId;
        while (s_surfaces.count(id)) ++id;
        s_nextId = id + 1;
        s = new CSurface{id, -1, 0, 0};
        s_surfaces[id] = s;
    } else {
        auto it = s_surfaces.find(id);
        if (it == s_surfaces.end()) return -1;
        s = it->second;
    }
    // A side the device cannot make gives no surface: a larger render target
    // would stay incomplete and every draw into it would go past the driver's
    // own limits.
    const int maxSide = g_GraphicsReady ? Graphics::GetMaxTextureSize() : 0;
    const bool fits = width > 0 && height > 0 && (maxSide <= 0 || (width <= maxSide && height <= maxSide));
    int tex = fits ? GR_Texture_Create(width, height, true, extra, format) : -1;
    if (tex < 0 || !GR_Texture_GetDeviceTexture(tex)) {
        // A texture entry can exist without a device texture behind it; it is given back here so
        // that it does not leak.
        if (tex >= 0) GR_Texture_Free(tex);
        if (id == g_ApplicationSurface) s_appW = s_appH = 1;
        // Failure removes the entry even when the id existed before, so after a failed resize the
        // id is no longer valid.
        s_surfaces.erase(id);
        delete s;
        return -1;
    }
    s->texture = tex;
    s->width = width;
    s->height = height;
    if (id == g_ApplicationSurface) {
        s_appW = width;
        s_appH = height;
    }
    return id;
}

int GR_Surface_Create(int width, int height, int id, int format) {
    if (!GR_Surface_IsValidFormat(format)) return -1;
    return CreateWith(width, height, id, format, 0);
}

// Uses surface_r8unorm for one plane and surface_rg8unorm for any other count. The formats are
// fixed here, so the check in GR_Surface_Create is not needed.
int GR_Surface_CreateForVideo(int width, int height, int id, int planes) {
    return CreateWith(width, height, id, planes == 1 ? 12 : 13, 1);
}

CSurface* GR_Surface_Get(int id) {
    auto it = s_surfaces.find(id);
    return it == s_surfaces.end() ? nullptr : it->second;
}
bool GR_Surface_Exists(int id) { return GR_Surface_Get(id) != nullptr; }

int GR_Surface_GetWidth(int id) {
    if (id == g_ApplicationSurface) return s_appW;
    CSurface* s = GR_Surface_Get(id);
    return s ? s->width : -1;
}
int GR_Surface_GetHeight(int id) {
    if (id == g_ApplicationSurface) return s_appH;
    CSurface* s = GR_Surface_Get(id);
    return s ? s->height : -1;
}
int GR_Surface_GetTexture(int id) {
    CSurface* s = GR_Surface_Get(id);
    return s ? s->texture : -1;
}
// 0 stands for no texture; it is not a format that GR_Surface_IsValidFormat accepts.
int GR_Surface_GetFormat(int id) {
    CDeviceTexture* t = DeviceOf(GR_Surface_Get(id));
    return t ? t->format : 0;
}
// Changes only the remembered size. The texture and the table entry stay as they are.
void GR_Surface_SetAppSurfaceSize(int width, int height) {
    s_appW = width;
    s_appH = height;
}

int GR_Surface_GetTarget() { return s_slots[0]; }
int GR_Surface_GetTargetExt(int slot) { return slot >= 0 && slot <= 3 ? s_slots[slot] : -1; }
int GR_Surface_StackDepth() { return s_depth; }

bool GR_Surface_SetTarget(int slot, int id) {
    if (slot < 0 || slot > 3) return false;
    // Queued draws belong to the old target, so they are flushed before the slot changes. Binding
    // the same surface again needs no flush.
    if (s_slots[slot] != id) {
        if (!g_GraphicsReady) return false;
        Graphics::Flush();
    }
    CSurface* s = GR_Surface_Get(id);
    if (!s) {
        Error_Raise("Trying to set a surface target that does not exist.");
        return false;
    }
    CDeviceTexture* tex = DeviceOf(s);
    if (!tex) return false;
    if (s_depth >= kSurfaceStackSize) {
        Error_Raise("Surface stack is full - ensure surface_reset_target() is called for each surface_set_target().");
        return false;
    }
    // Slots 1 to 3 are bound without a stack entry of their own. The slot 0 entry below them holds
    // all four slots, so resetting it restores these as well.
    if (slot != 0) {
        if (s_slots[slot] == id) return true;
        s_slots[slot] = id;
        return Graphics::SetRenderTarget(slot, tex);
    }
    StackEntry& e = s_stack[s_depth];
    e.viewport[0] = g_ViewportX;
    e.viewport[1] = g_ViewportY;
    e.viewport[2] = g_ViewportW;
    e.viewport[3] = g_ViewportH;
    CCamera* cam = g_Version2Header ? g_CameraManager.GetActiveCamera() : nullptr;
    if (cam) {
        e.view[0] = cam->viewX;
        e.view[1] = cam->viewY;
        e.view[2] = cam->viewWidth;
        e.view[3] = cam->viewHeight;
        e.view[4] = cam->angle;
        e.viewMat = cam->view;
        e.projMat = cam->projection;
        e.cameraId = cam->id;
    } else {
        e.view[0] = g_ViewRect.x;
        e.view[1] = g_ViewRect.y;
        e.view[2] = g_ViewRect.width;
        e.view[3] = g_ViewRect.height;
        e.view[4] = g_ViewRect.angle;
        e.cameraId = -1;
    }
    e.noCulling = g_NoCulling;
    // Copied before s_slots[0] changes, because GR_Surface_ResetTarget compares this copy with the
    // current slots to decide whether a target must be popped.
    std::memcpy(e.slots, s_slots, sizeof s_slots);
    ++s_depth;
    // Binding the current surface again still leaves an entry, so that every set has its reset,
    // but the device stack is not touched.
    if (s_slots[0] == id) return true;
    if (!Graphics::PushRenderTarget()) {
        Error_Raise("surface stack is full - ensure surface_reset_target() is called for each surface_set_target().");
        return false;
    }
    if (!Graphics::SetRenderTarget(0, tex)) return false;
    // Drawing now covers the whole surface, so viewport and view take its size in place of the
    // saved ones.
    GR_Viewport_Set(0, 0, s->width, s->height);
    SetView2D(s->width, s->height);
    s_slots[0] = id;
    return true;
}

bool GR_Surface_ResetTarget() {
    if (s_depth == 0) {
        Error_Raise("Unbalanced surface stack. you are trying to pop a surface that has not been set.");
        return false;
    }
    StackEntry& e = s_stack[s_depth - 1];
    // Equal slots mean that the matching set bound the surface that was already current, so there
    // is no device target to pop.
    bool changed = std::memcmp(e.slots, s_slots, sizeof s_slots) != 0;
    if (changed) {
        if (!g_GraphicsReady) return false;
        // Draws still queued were meant for the surface, so they have to reach it before the pop.
        Graphics::Flush();
        if (!Graphics::PopRenderTarget()) return false;
    }
    --s_depth;
    std::memcpy(s_slots, e.slots, sizeof s_slots);
    g_NoCulling = e.noCulling;
    // Back at the bottom of the stack during GUI drawing, the GUI hook sets the view and the saved
    // one is not used.
    if (s_depth == 0 && s_hooks.guiDrawing && s_hooks.guiDrawing()) {
        if (s_hooks.guiViewSetup) s_hooks.guiViewSetup();
        return true;
    }
    if (!changed) return true;
    GR_Viewport_Set(e.viewport[0], e.viewport[1], e.viewport[2], e.viewport[3]);
    if (g_Version2Header) {
        CCamera* cam = e.cameraId >= 0 ? g_CameraManager.GetCamera(e.cameraId) : nullptr;
        // The default camera is not reactivated by id; its view is rebuilt from the saved
        // rectangle in the branch below.
        bool roomDefault = cam && cam->id == g_DefaultCameraID;
        if (cam && !roomDefault) {
            g_CameraManager.SetActiveCamera(cam->id);
            CCamera::SetViewMat(cam, &e.viewMat);
            CCamera::SetProjMat(cam, &e.projMat);
            CCamera::ApplyMatrices(cam);
        } else {
            if (s_hooks.viewSetupFromRect)
                s_hooks.viewSetupFromRect(e.view[0], e.view[1], e.view[2], e.view[3], e.view[4]);
            else
                GR_View_SetRect(e.view[0], e.view[1], e.view[2], e.view[3], e.view[4]);
            CCamera* active = g_CameraManager.GetActiveCamera();
            // The saved matrices go on last because setting up the rectangle may have replaced
            // them. An entry without a live camera keeps the rectangle's view.
            if (active && e.cameraId >= 0) {
                CCamera::SetViewMat(active, &e.viewMat);
                CCamera::SetProjMat(active, &e.projMat);
                CCamera::ApplyMatrices(active);
            }
        }
    } else {
        GR_View_SetRect(e.view[0], e.view[1], e.view[2], e.view[3], e.view[4]);
    }
    return true;
}

// Looks at the bound slots and at those saved in live entries, since a later reset would bind the
// saved ones again.
bool GR_Surface_IsOnStack(int id) {
    if (BoundAnywhere(id)) return true;
    for (int d = 0; d < s_depth; ++d)
        for (int32_t s : s_stack[d].slots)
            if (s == id) return true;
    return false;
}

void GR_Surface_ForgetCamera(int32_t cameraId) {
    for (int d = 0; d < s_depth; ++d)
        if (s_stack[d].cameraId == cameraId) s_stack[d].cameraId = -2;
}

// Keeps the table entry, with texture -1 and size 0, so that CreateWith can fill the same id
// again.
void GR_Surface_ReleaseTexture(int id) {
    Graphics::Flush();
    // The target is popped before the texture is freed, so that the device is not left drawing
    // into it.
    if (BoundAnywhere(id)) GR_Surface_ResetTarget();
    CSurface* s = GR_Surface_Get(id);
    if (s) {
        if (s->texture >= 0) GR_Texture_Free(s->texture);
        s->texture = -1;
        s->width = s->height = 0;
    }
    if (id == g_ApplicationSurface) s_appW = s_appH = 1;
}

// Refused while the surface is bound or saved on the stack. Otherwise the texture is made anew in
// format 6, so the old contents are gone. An id without a surface returns true and creates
// nothing.
bool GR_Surface_Resize(int id, int width, int height) {
    if (GR_Surface_IsOnStack(id)) {
        Error_Raise(
            "Surface in use via surface_set_target(). It can not be resized until it has been removed from the surface "
            "stack.");
        return false;
    }
    bool existed = GR_Surface_Exists(id);
    GR_Surface_ReleaseTexture(id);
    if (existed) return GR_Surface_Create(width, height, id, 6) >= 0;
    return true;
}

// The application surface goes only when forced is set. An unknown id is ignored.
void GR_Surface_Free(int id, bool forced) {
    if (id == g_ApplicationSurface && !forced) return;
    CSurface* s = GR_Surface_Get(id);
    if (!s) return;
    Graphics::Flush();
    if (BoundAnywhere(id)) GR_Surface_ResetTarget();
    if (s->texture >= 0) GR_Texture_Free(s->texture);
    s_surfaces.erase(id);
    delete s;
}

void GR_Surface_CollectIds(std::vector<int32_t>* out) {
    out->clear();
    for (auto& kv : s_surfaces) out->push_back(kv.first);
    // The table is unordered, so sorting is what gives callers a stable order.
    std::sort(out->begin(), out->end());
}

void GR_Surface_FreeAll() {
    std::vector<int32_t> ids;
    for (auto& kv : s_surfaces) ids.push_back(kv.first);
    for (int32_t id : ids) {
        CSurface* s = s_surfaces[id];
        // The depth test avoids the unbalanced stack error when a slot is bound but nothing is
        // saved.
        if (BoundAnywhere(id) && s_depth > 0) GR_Surface_ResetTarget();
        if (s->texture >= 0) GR_Texture_Free(s->texture);
        delete s;
    }
    s_surfaces.clear();
    g_ApplicationSurface = kNoApplicationSurface;
}

// ---------------------------------------------------------------------------
void GR_Surface_Draw(int id, float x, float y) {
    CSurface* s = GR_Surface_Get(id);
    if (s) GR_Texture_Draw(s->texture, x, y);
}

void GR_Surface_DrawExt(int id, uint32_t colour, float x, float y, float xscale, float yscale, float angle,
                        float alpha) {
    CSurface* s = GR_Surface_Get(id);
    // The angle comes in degrees and is turned into radians, so 90 becomes about 1.5708.
    if (s) GR_Texture_DrawExt(s->texture, colour, 0, 0, x, y, xscale, yscale, angle * 0.017453292f, alpha);
}

void GR_Surface_DrawStretched(int id, uint32_t colour, float x, float y, float w, float h, float alpha) {
    CSurface* s = GR_Surface_Get(id);
    // Besides skipping empty draws, this protects the divisions below from a released surface,
    // whose size is 0.
    if (!s || w <= 0 || h <= 0 || s->width <= 0 || s->height <= 0) return;
    // The scale is the wanted size over the surface size: 640 over a surface 320 wide gives 2.
    GR_Texture_DrawExt(s->texture, colour, 0, 0, x, y, w / (float)s->width, h / (float)s->height, 0, alpha);
}

void GR_Surface_DrawPart(int id, uint32_t colour, float left, float top, float w, float h, float x, float y,
                         float xscale, float yscale, float alpha) {
    CSurface* s = GR_Surface_Get(id);
    if (!s) {
        Error_Raise("Trying to use non-existing surface.");
        return;
    }
    GR_Texture_DrawPart(s->texture, colour, left, top, w, h, x, y, xscale, yscale, 0, alpha);
}

void GR_Surface_DrawGeneral(int id, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float left, float top,
                            float w, float h, float x, float y, float xscale, float yscale, float angle,
                            float alpha) {
    CSurface* s = GR_Surface_Get(id);
    // The angle is passed on unconverted and so has to be in radians, unlike in
    // GR_Surface_DrawExt.
    if (s) GR_Texture_DrawGeneral(s->texture, c1, c2, c3, c4, left, top, w, h, x, y, xscale, yscale, angle, alpha);
}

void GR_Surface_DrawTiled(int id, bool tileH, bool tileV, uint32_t colour, float x, float y, float xscale,
                          float yscale, float areaX, float areaY, float areaW, float areaH, float alpha) {
    CSurface* s = GR_Surface_Get(id);
    if (s)
        GR_Texture_DrawTiled(s->texture, tileH, tileV, colour, 0, 0, x, y, xscale, yscale, areaX, areaY, areaW, areaH,
                             alpha);
}

TBitmap* GR_Surface_Screenshot_Part(int id, int x, int y, int w, int h) {
    if (!g_GraphicsReady) return nullptr;
    // Queued draws have to reach the surface before its pixels are read.
    Graphics::Flush();
    CDeviceTexture* tex = DeviceOf(GR_Surface_Get(id));
    if (!tex || w <= 0 || h <= 0) return nullptr;
    if (tex->format != 6) {
        g_pConsole->Output("GR_Surface_Screenshot_Part - can't add surface with format %s, must be %s\n",
                           GR_Surface_GetFormatName(tex->format), "surface_rgba8unorm");
        return nullptr;
    }
    const size_t rowBytes = (size_t)w * 4;
    uint8_t* block = nullptr;
    // The sums are taken in 64 bits so that a large x plus w cannot wrap and pass as inside.
    if (x >= 0 && y >= 0 && (int64_t)x + w <= tex->width && (int64_t)y + h <= tex->height) {
        block = Graphics::ReadSurfacePixels(tex, x, y, w, h);
        if (!block) return nullptr;
    } else {
        g_pConsole->Output("Trying to grab data from outside surface bounds: x = %d, y = %d, w = %d, h = %d\n", x, y,
                           w, h);
        // Zero filled, so pixels outside the surface come out as 0, as does the whole block when
        // the read fails.
        block = (uint8_t*)KN_CALLOC(rowBytes * (size_t)h);
        int64_t x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
        int64_t x1 = (int64_t)x + w, y1 = (int64_t)y + h;
        if (x1 > tex->width) x1 = tex->width;
        if (y1 > tex->height) y1 = tex->height;
        if (x1 > x0 && y1 > y0) {
            // Reads only the overlap. With x = -10, w = 100 and a texture 64 wide, x0 is 0, x1 is
            // 64 and iw is 64, and each row is copied 10 pixels, or 40 bytes, into the block's
            // row.
            int iw = (int)(x1 - x0), ih = (int)(y1 - y0);
            uint8_t* part = Graphics::ReadSurfacePixels(tex, (int)x0, (int)y0, iw, ih);
            if (part) {
                for (int r = 0; r < ih; ++r)
                    std::memcpy(block + (size_t)(y0 - y + r) * rowBytes + (size_t)(x0 - x) * 4,
                                part + (size_t)r * iw * 4, (size_t)iw * 4);
                KN_FREE(part);
            }
        }
    }
    TBitmap* bmp = TBitmap_Create();
    bmp->SetFormat(7);
    bmp->SetWidth(w);
    bmp->SetHeight(h);
    for (int r = 0; r < h; ++r) {
        uint8_t* row = nullptr;
        int pitch = 0;
        // Rows are locked one at a time because the bitmap's rows may be spaced differently from
        // the tightly packed block.
        bmp->Lock(r, &row, &pitch);
        if (row) std::memcpy(row, block + (size_t)r * rowBytes, rowBytes);
    }
    bmp->Unlock();
    // Both paths above leave an allocated block here, and the bitmap has its own copy by now. The
    // caller takes over the bitmap.
    KN_FREE(block);
    return bmp;
}
