// The window module of the graphics core: where the application surface sits
// in the window (letter-boxed when the aspect ratio is kept), mapping window
// points to room points through the views drawn this frame and back, the
// window colour, caption and size limits. Main thread only.
#pragma once
#include <cstdint>
#include <cstdio>

struct WindowViewMapping {
    bool used;
    float viewX, viewY, viewWidth, viewHeight;
    float portX, portY, portWidth, portHeight;
    float angle;
    int32_t surfaceId;
    int32_t cameraId;
};

// What the mapping reads of the rest of the runner. Unset members: no
// current room, nothing to read.
struct WindowHooks {
    // Size of the back buffer and of the window's client area.
    void (*deviceSize)(int* width, int* height) = nullptr;
    void (*clientSize)(int* width, int* height) = nullptr;
    // Current room: size; each of its 8 views' enabled flag and surface id.
    bool (*roomInfo)(int* width, int* height, bool enabled[8], int32_t surface[8]) = nullptr;
    // Raw window position of mouse / touch device 0..9.
    void (*rawMouse)(int device, int* x, int* y) = nullptr;
    // Host window layer.
    void (*setPosition)(int x, int y) = nullptr;
    void (*setSize)(int width, int height) = nullptr;
    void (*setCaption)(const char* text) = nullptr;
    void (*setLimit)(int which, int value) = nullptr;   // 0 min w, 1 max w, 2 min h, 3 max h
};
void GR_Window_SetHooks(const WindowHooks& hooks);
// The input layer's pointer positions, read when the hooks give none (the
// input state installs it at start-up; the hooks are replaced wholesale).
void GR_Window_SetRawMouseSource(void (*source)(int device, int* x, int* y));

extern bool g_ApplicationSurfaceRequested;
extern bool g_ApplicationSurfaceInUse;
extern bool g_KeepAspectRatio;
// Port scale: application-surface size over the extent of the enabled ports.
extern float g_PortScaleX, g_PortScaleY;
// Window mode derived from the header's window flags (2 and 3 show captions).
extern int g_WindowMode;

void GR_Window_Init();
void GR_Window_Shutdown();
int GR_Device_GetWidth();
int GR_Device_GetHeight();
void GR_Device_SetDrawingSize(int width, int height);
void GR_Window_SetMinWidth(int v);
void GR_Window_SetMaxWidth(int v);
void GR_Window_SetMinHeight(int v);
void GR_Window_SetMaxHeight(int v);
void GR_AppSurface_GetRect(int* left, int* top, int* right, int* bottom);
void GR_Window_SetViewMapping(uint32_t slot, int32_t surfaceId, int32_t cameraId, float portX, float portY,
                              float portW, float portH, float viewX, float viewY, float viewW, float viewH,
                              float angle);
void GR_Window_ClearViewMapping(uint32_t slot);
const WindowViewMapping* GR_Window_GetViewMapping(uint32_t slot);
int GR_Window_MappedCount();
void GR_Window_WindowToRoom(uint32_t slot, int wx, int wy, int* rx, int* ry);
void GR_Window_RoomToWindow(uint32_t slot, float x, float y, int* ox, int* oy);
int GR_Window_ViewAtPoint(int wx, int wy);
void GR_Window_MouseToRoom(int wx, int wy, int* rx, int* ry);
int GR_Window_DeviceMouseX(int device);
int GR_Window_DeviceMouseY(int device);
int GR_Window_ViewMouseX(uint32_t slot);
int GR_Window_ViewMouseY(uint32_t slot);
int GR_Window_MouseX();
int GR_Window_MouseY();
void GR_Window_SetRectangle(int x, int y, int width, int height);
void GR_Window_SetColour(uint32_t colour);
uint32_t GR_Window_GetColour();
void GR_Window_SetCaption(const char* text, bool force);
// The room caption in the title: shown (forced) when it differs from the
// last one shown; an empty or missing caption leaves the title alone.
void GR_Window_ShowRoomCaption(const char* caption);
const char* GR_Window_GetCaption();
// Writes width x height 32-bit RGBA pixels (rows top first) as a PNG file at
// a path as given (the caller maps names to the save area).
bool GR_Image_SavePNG(const char* path, const uint8_t* pixels, int width, int height);
// The same PNG into an open stream (left open).
bool GR_Image_WritePNG(FILE* f, const uint8_t* pixels, int width, int height);
