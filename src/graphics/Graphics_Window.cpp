// Window placement of the application surface and view mapping.
#include "graphics/Graphics_Window.h"

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/Prefault.h"
#include "core/Console.h"
#include "core/MemoryManager.h"
#include "graphics/Camera.h"
#include "graphics/Graphics_Surface.h"
#include "linux/Window_X11.h"

// Converts points between the window, the application surface and the room, keeps the window's
// caption and colour, and writes RGBA pixels out as PNG. GR_Window_SetViewMapping stores a view's
// rectangles in a slot, and the conversions read the slots later, so a slot must be mapped before
// points can go through it. A window point first loses the letter-box bars and is scaled to
// surface units; the slot's rectangles or its camera then carry it to the room. Sizes, room data
// and pointer positions come through s_hooks, with fallbacks for unset hooks.
bool g_ApplicationSurfaceRequested = true;
bool g_ApplicationSurfaceInUse = true;
bool g_KeepAspectRatio = false;
float g_PortScaleX = 1.0f, g_PortScaleY = 1.0f;
int g_WindowMode = 0;

namespace {
WindowHooks s_hooks;
// The last room caption put in the title.
KN_STARTUP_WRITTEN std::string s_roomCaptionShown;
uint32_t s_colour = 0xFF000000u;
char* s_caption = nullptr;
int s_limits[4] = {-1, -1, -1, -1};
WindowViewMapping s_slots[32];
// Number of slots whose used flag is set; whatever changes a flag must change this with it.
int s_mapped = 0;
int s_drawW = 640, s_drawH = 480;
constexpr float kPi = 3.1415927f;

// The outputs are filled with the drawing size first, so they hold a value even when no hook is
// installed.
void DeviceSize(int* w, int* h) {
    *w = s_drawW;
    *h = s_drawH;
    if (s_hooks.deviceSize) s_hooks.deviceSize(w, h);
}
void ClientSize(int* w, int* h) {
    // Callers pass uninitialised ints, so a clientSize hook has to write both values.
    if (s_hooks.clientSize)
        s_hooks.clientSize(w, h);
    else
        DeviceSize(w, h);
}
void AppSize(float* w, float* h) {
    int aw = GR_Surface_GetWidth(g_ApplicationSurface), ah = GR_Surface_GetHeight(g_ApplicationSurface);
    if (aw <= 0 || ah <= 0) {
        // No application surface yet: the game draws at the drawing size.
        aw = s_drawW;
        ah = s_drawH;
    }
    *w = (float)aw;
    *h = (float)ah;
}

// Width of the bar on one side, in device pixels; at most one of the two offsets is non-zero. A
// 640 x 480 surface on a 1920 x 1080 device has aspect 1.333, and 1920 / 1.333 = 1440 is not below
// 1080, so the bars go left and right: (1920 - 1440) / 2 = 240 each.
void LetterBox(int* offX, int* offY) {
    *offX = *offY = 0;
    if (!g_KeepAspectRatio || !g_ApplicationSurfaceInUse) return;
    float aw, ah;
    AppSize(&aw, &ah);
    int dw, dh;
    DeviceSize(&dw, &dh);
    float aspect = aw / ah;
    if ((float)dh > (float)dw / aspect)
        *offY = (int)(((float)dh - (float)dw * ah / aw) * 0.5f);
    else
        *offX = (int)(((float)dw - aspect * (float)dh) * 0.5f);
}

// Window point to application-surface point (steps shared by the mapping).
void ToAppSpace(int wx, int wy, float* px, float* py) {
    int offX, offY;
    LetterBox(&offX, &offY);
    float aw, ah;
    AppSize(&aw, &ah);
    int cw, ch;
    ClientSize(&cw, &ch);
    // With bars of 240 on a 1920 wide client, a 640 wide surface and port scale 1, window x 960
    // becomes 720 of 1440, which is surface x 320. A point inside the left bar comes out negative,
    // and the cast cuts the fraction off towards zero.
    float fx = (float)(wx - offX), fy = (float)(wy - offY);
    float dx = (float)(cw - 2 * offX), dy = (float)(ch - 2 * offY);
    *px = dx != 0 ? (float)(int)(aw / dx / g_PortScaleX * fx) : 0;
    *py = dy != 0 ? (float)(int)(ah / dy / g_PortScaleY * fy) : 0;
}

// The slot < 8 test must stay first: there are 32 slots, but the room arrays hold only eight
// entries.
bool Qualifies(int slot, const bool enabled[8], const int32_t surface[8]) {
    return slot < 8 && s_slots[slot].used && enabled[slot] && surface[slot] == -1;
}
}  // namespace

void GR_Window_SetHooks(const WindowHooks& hooks) { s_hooks = hooks; }

void GR_Window_Init() {
    g_ApplicationSurfaceRequested = g_ApplicationSurfaceInUse = true;
    // Only the used flags are cleared; the old rectangles stay in the slots, so readers must test
    // used before trusting the rest.
    for (WindowViewMapping& m : s_slots) m.used = false;
    s_mapped = 0;
}

void GR_Window_Shutdown() {
    KN_FREE(s_caption);
    // Keeps GR_Window_GetCaption from handing out freed memory. Clearing the remembered room
    // caption as well lets the same caption be shown again after a restart.
    s_caption = nullptr;
    s_roomCaptionShown.clear();
}

int GR_Device_GetWidth() { return s_drawW; }
int GR_Device_GetHeight() { return s_drawH; }
void GR_Device_SetDrawingSize(int width, int height) {
    s_drawW = width;
    s_drawH = height;
}

static void SetLimit(int which, int v) {
    s_limits[which] = v;
    if (s_hooks.setLimit) s_hooks.setLimit(which, v);
}
void GR_Window_SetMinWidth(int v) { SetLimit(0, v); }
void GR_Window_SetMaxWidth(int v) { SetLimit(1, v); }
void GR_Window_SetMinHeight(int v) { SetLimit(2, v); }
void GR_Window_SetMaxHeight(int v) { SetLimit(3, v); }

void GR_AppSurface_GetRect(int* left, int* top, int* right, int* bottom) {
    int dw, dh;
    DeviceSize(&dw, &dh);
    *left = 0;
    *top = 0;
    *right = dw;
    *bottom = dh;
    if (!g_KeepAspectRatio || !g_ApplicationSurfaceInUse) return;
    float aw, ah;
    AppSize(&aw, &ah);
    float aspect = aw / ah;
    int offX, offY;
    LetterBox(&offX, &offY);
    // The same test as in LetterBox, so the rectangle and the offsets agree on which side has
    // bars. For 640 x 480 on 1920 x 1080 the result is left 240, right 240 + 1440 = 1680, with top
    // and bottom at 0 and 1080.
    if ((float)dh > (float)dw / aspect) {
        *top = offY;
        *bottom = (int)((float)offY + (float)dw * ah / aw);
    } else {
        *left = offX;
        *right = (int)((float)offX + aspect * (float)dh);
    }
}

void GR_Window_SetViewMapping(uint32_t slot, int32_t surfaceId, int32_t cameraId, float portX, float portY,
                              float portW, float portH, float viewX, float viewY, float viewW, float viewH,
                              float angle) {
    if (slot > 31) return;
    WindowViewMapping& m = s_slots[slot];
    // Mapping a slot that is already in use replaces its contents without counting it twice.
    if (!m.used) ++s_mapped;
    m = {true, viewX, viewY, viewW, viewH, portX, portY, portW, portH, angle, surfaceId, cameraId};
}

void GR_Window_ClearViewMapping(uint32_t slot) {
    if (slot > 31) return;
    if (s_slots[slot].used) --s_mapped;
    s_slots[slot].used = false;
}

// The pointer leads into the live slot table and is returned for unmapped slots too, so the caller
// must check used, and later mappings change what it shows.
const WindowViewMapping* GR_Window_GetViewMapping(uint32_t slot) { return slot > 31 ? nullptr : &s_slots[slot]; }
int GR_Window_MappedCount() { return s_mapped; }

void GR_Window_WindowToRoom(uint32_t slot, int wx, int wy, int* rx, int* ry) {
    if (slot > 31) return;
    const WindowViewMapping& m = s_slots[slot];
    // On an early return the outputs keep what the caller put there, so callers seed them
    // beforehand. The size test also guards the divisions by the port size below.
    if (!m.used || m.portWidth == 0 || m.portHeight == 0) return;
    float px, py;
    ToAppSpace(wx, wy, &px, &py);
    // The port's origin is cut to whole pixels before it is taken off: a port at 10.7 starts at
    // 10.
    px -= (float)(int)m.portX;
    py -= (float)(int)m.portY;
    *rx = (int)px;
    *ry = (int)py;
    if (Camera_Mode()) {
        CCamera* c = g_CameraManager.GetCamera(m.cameraId);
        if (!c) return;
        // The matrix read below is only current once a dirty camera has been rebuilt.
        if (c->dirty) CCamera::RebuildView(c);
        // Port units become the -1..1 range of clip space, so the middle of the port gives 0. The
        // inverse matrix is then applied with z 0 and w 1 and no division by w.
        float nx = px / m.portWidth * 2 - 1, ny = py / m.portHeight * 2 - 1;
        const float* M = c->invViewProjection.m;
        *rx = (int)(M[0] * nx + M[4] * ny + M[12] + 0.5f);
        *ry = (int)(M[1] * nx + M[5] * ny + M[13] + 0.5f);
        return;
    }
    float qx = px * m.viewWidth / m.portWidth, qy = py * m.viewHeight / m.portHeight;
    if (std::fabs(m.angle) < 0.0001f) {
        *rx = (int)std::lrint(qx + m.viewX);
        *ry = (int)std::lrint(qy + m.viewY);
        return;
    }
    // The angle is negated here and not in GR_Window_RoomToWindow, which makes the two rotations
    // opposite. With view and port both 100 x 100 at 0,0 and an angle of 90, port point (75, 50)
    // is 25 right of the centre and becomes room point (50, 75); the other method takes that back
    // to (75, 50).
    float a = m.angle * -kPi / 180.0f;
    float dx = qx - m.viewWidth / 2, dy = qy - m.viewHeight / 2;
    float cx = m.viewX + m.viewWidth / 2, cy = m.viewY + m.viewHeight / 2;
    *rx = (int)std::lrint(cx + std::cos(a) * dx + std::sin(a) * dy);
    *ry = (int)std::lrint(cy - std::sin(a) * dx + std::cos(a) * dy);
}

void GR_Window_RoomToWindow(uint32_t slot, float x, float y, int* ox, int* oy) {
    *ox = (int)std::lrint(x);
    *oy = (int)std::lrint(y);
    // Until a mapping is found, the outputs already hold the rounded room point, which is what an
    // unmapped slot or a missing camera returns.
    if (slot > 31) return;
    const WindowViewMapping& m = s_slots[slot];
    if (!m.used || m.viewWidth == 0 || m.viewHeight == 0) return;
    if (Camera_Mode()) {
        CCamera* c = g_CameraManager.GetCamera(m.cameraId);
        if (!c) return;
        const float* M = c->viewProjection.m;
        float w = M[3] * x + M[7] * y + M[15];
        // Avoids dividing by zero; the rounded room point set at the top is then the answer.
        if (w == 0) return;
        *ox = (int)(((M[0] * x + M[4] * y + M[12]) / w * 0.5f + 0.5f) * m.portWidth + m.portX);
        *oy = (int)(((M[1] * x + M[5] * y + M[13]) / w * 0.5f + 0.5f) * m.portHeight + m.portY);
        return;
    }
    // The offset into the view is scaled to port size: with a 320 wide view at 0 in a 640 wide
    // port, room x 100 lands 200 into the port. The result is in the port's own units; bars and
    // port scale are not applied.
    float qx = (x - m.viewX) * m.portWidth / m.viewWidth, qy = (y - m.viewY) * m.portHeight / m.viewHeight;
    if (std::fabs(m.angle) < 0.01f) {
        *ox = (int)std::lrint(qx + m.portX);
        *oy = (int)std::lrint(qy + m.portY);
        return;
    }
    float a = m.angle * kPi / 180.0f;
    float dx = qx - m.portWidth / 2, dy = qy - m.portHeight / 2;
    *ox = (int)std::lrint(m.portX + m.portWidth / 2 + std::cos(a) * dx + std::sin(a) * dy);
    *oy = (int)std::lrint(m.portY + m.portHeight / 2 - std::sin(a) * dx + std::cos(a) * dy);
}

// Walks the qualifying slots from the top; returns the containing slot or -1,
// leaving in rx/ry the last conversion made.
static int WalkViews(int wx, int wy, int* rx, int* ry, bool* any) {
    int rw, rh;
    bool enabled[8];
    int32_t surface[8];
    *any = false;
    if (!s_hooks.roomInfo || !s_hooks.roomInfo(&rw, &rh, enabled, surface)) return -1;
    // Going down from the top means that where views overlap, the highest slot wins.
    for (int s = 31; s >= 0; --s) {
        if (!Qualifies(s, enabled, surface)) continue;
        *any = true;
        const WindowViewMapping& m = s_slots[s];
        GR_Window_WindowToRoom((uint32_t)s, wx, wy, rx, ry);
        bool inside;
        // With cameras the room point comes from the camera's matrix and not from the slot's view
        // rectangle, so the port rectangle is tested in surface units instead. Both tests leave
        // out the right and bottom edges, so a point on a shared border belongs to one view only.
        if (Camera_Mode()) {
            float px, py;
            ToAppSpace(wx, wy, &px, &py);
            inside = px >= m.portX && py >= m.portY && px < m.portX + m.portWidth && py < m.portY + m.portHeight;
        } else {
            inside = *rx >= m.viewX && *ry >= m.viewY && *rx < m.viewX + m.viewWidth && *ry < m.viewY + m.viewHeight;
        }
        if (inside) return s;
    }
    return -1;
}

int GR_Window_ViewAtPoint(int wx, int wy) {
    int rx = 0, ry = 0;
    bool any;
    return WalkViews(wx, wy, &rx, &ry, &any);
}

void GR_Window_MouseToRoom(int wx, int wy, int* rx, int* ry) {
    int offX, offY;
    LetterBox(&offX, &offY);
    int rw, rh;
    bool enabled[8];
    int32_t surface[8];
    if (!s_hooks.roomInfo || !s_hooks.roomInfo(&rw, &rh, enabled, surface)) {
        *rx = wx - offX;
        *ry = wy - offY;
        return;
    }
    bool any;
    WalkViews(wx, wy, rx, ry, &any);
    // When views qualify but none contains the point, the result is the conversion made through
    // the last one tried, the lowest slot. A pointer outside every view therefore still gets a
    // room position.
    if (any) return;
    int cw, ch;
    ClientSize(&cw, &ch);
    // With no qualifying view the area between the bars is stretched over the room: 720 into an
    // area 1440 wide, in a room 1000 wide, gives 500.
    int dx = cw - 2 * offX, dy = ch - 2 * offY;
    *rx = dx ? (int)((float)(wx - offX) * (float)rw / (float)dx) : 0;
    *ry = dy ? (int)((float)(wy - offY) * (float)rh / (float)dy) : 0;
}

static void (*s_rawMouseSource)(int device, int* x, int* y) = nullptr;
void GR_Window_SetRawMouseSource(void (*source)(int device, int* x, int* y)) { s_rawMouseSource = source; }

static void RawMouse(int device, int* x, int* y) {
    *x = *y = 0;
    if (s_hooks.rawMouse) s_hooks.rawMouse(device, x, y);
    else if (s_rawMouseSource) s_rawMouseSource(device, x, y);
}

int GR_Window_DeviceMouseX(int device) {
    if (device < 0 || device > 9) return 0;
    int x, y;
    RawMouse(device, &x, &y);
    // Seeded with the raw position, which is what remains if a qualifying view has an empty port
    // and converts nothing.
    int rx = x, ry = y;
    GR_Window_MouseToRoom(x, y, &rx, &ry);
    return rx;
}

int GR_Window_DeviceMouseY(int device) {
    if (device < 0 || device > 9) return 0;
    int x, y;
    RawMouse(device, &x, &y);
    int rx = x, ry = y;
    GR_Window_MouseToRoom(x, y, &rx, &ry);
    return ry;
}

int GR_Window_ViewMouseX(uint32_t slot) {
    int x, y;
    RawMouse(0, &x, &y);
    // An unmapped slot leaves these untouched, so it reads as 0.
    int rx = 0, ry = 0;
    GR_Window_WindowToRoom(slot, x, y, &rx, &ry);
    return rx;
}

int GR_Window_ViewMouseY(uint32_t slot) {
    int x, y;
    RawMouse(0, &x, &y);
    int rx = 0, ry = 0;
    GR_Window_WindowToRoom(slot, x, y, &rx, &ry);
    return ry;
}

int GR_Window_MouseX() {
    int x, y;
    RawMouse(0, &x, &y);
    return x;
}
int GR_Window_MouseY() {
    int x, y;
    RawMouse(0, &x, &y);
    return y;
}

void GR_Window_SetRectangle(int x, int y, int width, int height) {
    if (s_hooks.setPosition) s_hooks.setPosition(x, y);
    if (s_hooks.setSize) s_hooks.setSize(width, height);
}

// The alpha byte is forced to opaque on the way in and stripped by the getter, so 0x123456 is
// stored as 0xFF123456 and read back as 0x123456.
void GR_Window_SetColour(uint32_t colour) { s_colour = (colour & 0xFFFFFFu) | 0xFF000000u; }
uint32_t GR_Window_GetColour() { return s_colour & 0xFFFFFFu; }

void GR_Window_SetCaption(const char* text, bool force) {
    if (!force && g_WindowMode != 2 && g_WindowMode != 3) return;
    if (!text) text = "";
    size_t n = std::strlen(text);
    // The copy is made before the old caption is freed, so text may be the pointer
    // GR_Window_GetCaption returned.
    char* copy = (char*)KN_ALLOC(n + 1);
    std::memcpy(copy, text, n + 1);
    KN_FREE(s_caption);
    s_caption = copy;
    if (s_hooks.setCaption) s_hooks.setCaption(s_caption);
    Window_SetCaptionText(s_caption);
    Window_SetCaption();
}

void GR_Window_ShowRoomCaption(const char* caption) {
    // Only a change is shown, so a caption the game set with
    // window_set_caption stays until the room's own caption changes.
    if (!caption || !*caption) {
        // Forgetting the last caption means that A, then empty, then A again sets the title a
        // second time.
        s_roomCaptionShown.clear();
        return;
    }
    if (s_roomCaptionShown == caption) return;
    s_roomCaptionShown = caption;
    GR_Window_SetCaption(caption, true);
}

const char* GR_Window_GetCaption() { return s_caption; }

bool GR_Image_SavePNG(const char* path, const uint8_t* pixels, int width, int height) {
    if (!path || !pixels || width <= 0 || height <= 0) return false;
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    bool ok = GR_Image_WritePNG(f, pixels, width, height);
    // Buffered bytes may only reach the disk on closing, so a failed close counts as a failed
    // save.
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

bool GR_Image_WritePNG(FILE* f, const uint8_t* pixels, int width, int height) {
    if (!f || !pixels || width <= 0 || height <= 0) return false;
    // Read after a longjmp out of the writer: kept in memory, not a register.
    volatile bool ok = false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = nullptr;
    // Built before setjmp, so a jump back from libpng does not skip its construction and it is
    // still destroyed on return.
    std::vector<png_bytep> rows((size_t)height);
    if (!png) {
        g_pConsole->Output("[write_png_file] png_create_write_struct failed\n");
    } else if (!(info = png_create_info_struct(png))) {
        g_pConsole->Output("[write_png_file] png_create_info_struct failed\n");
    } else if (setjmp(png_jmpbuf(png))) {
        g_pConsole->Output("[write_png_file] Error during writing bytes");
    } else {
        png_init_io(png, f);
        png_set_IHDR(png, info, (png_uint_32)width, (png_uint_32)height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        // The rows point into the caller's pixels without copying. Widening to size_t before
        // multiplying keeps large images from overflowing int; at width 100, row 2 starts at byte
        // 800.
        for (int y = 0; y < height; ++y) rows[(size_t)y] = (png_bytep)(pixels + (size_t)y * 4 * (size_t)width);
        png_write_image(png, rows.data());
        png_write_end(png, nullptr);
        ok = true;
    }
    // Reached on every path; libpng accepts a null png or info here.
    png_destroy_write_struct(&png, &info);
    return ok;
}
