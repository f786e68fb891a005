// Drawing one frame of the current room: the application surface, the
// Pre-Draw pass, the room through every visible view (layers deepest first
// with their begin and end scripts), Post-Draw, the application surface on
// the window and the GUI passes. Main thread only, during the draw phase.
#pragma once
#include <cstdint>

#include "core/RValue.h"
#include "vm/Variable_BuiltIn.h"

class CInstance;
class ZQObjectBase;
class CLayer;
struct CLayerElementBase;
struct CCamera;

struct VisibleRect {
    float left, top, right, bottom;
};

// The object whose "layer_begin" and "layer_end" methods a layer's effect
// value answers to (null: none); installed by the effects module.
extern ZQObjectBase* (*g_pfnLayerEffectObject)(const RValue* effect);

// The view being drawn is the builtin variable view_current's own value,
// g_ViewCurrent (vm/Variable_BuiltIn.h).
extern bool g_DrawingGUI;
extern bool g_AppSurfaceEnabled;           // application_surface_enable
extern bool g_AppSurfaceDrawEnabled;       // application_surface_draw_enable
// The camera the room drawing uses without views is the default camera
// (g_DefaultCameraID, graphics/Camera.h: camera_set_default chooses it).

// What drawing needs of the run loop; null members use the runner's own
// (event dispatch through the instance's object) or do nothing.
struct RoomDrawServices {
    void (*performEvent)(CInstance* inst, int32_t type, int32_t number) = nullptr;
    bool (*hasEvent)(CInstance* inst, int32_t type, int32_t number) = nullptr;
    // Runs a layer script given by index on the layer-script instance.
    void (*runScript)(int32_t index, CInstance* self) = nullptr;
    void (*callMethod)(const RValue* method, CInstance* self) = nullptr;
    CInstance* (*makeLayerScriptInstance)() = nullptr;
    // Window (back buffer) size.
    void (*windowSize)(int* width, int* height) = nullptr;
};
void Room_SetDrawServices(const RoomDrawServices& services);

// Installs the room drawing as the run loop's draw phase and wires the
// camera, window and surface modules to rooms and instances.
void Room_DrawInstall();
void Room_DrawReset();  // drawing state back to its start values

// The application surface's size for the next room drawing (surface_resize).
void Room_RequestAppSurfaceSize(int width, int height);
void DrawRoom();
void DrawTheRoom(const VisibleRect& r);
void Room_DrawLayers(const VisibleRect& r);
void Layer_PerformDrawEvent(const VisibleRect& r, int32_t type, int32_t number);
bool Layer_PerformPreDrawEvent(const VisibleRect& r, int32_t type, int32_t number, bool clearFirst);
void Layer_RunScript(int32_t layerId, const RValue* script, int32_t type, int32_t number);

// Element drawers.
void Layer_DrawBackgroundElement(const VisibleRect& r, CLayer* layer, CLayerElementBase* el);
void Layer_DrawInstanceElement(CLayerElementBase* el);
// One instance as the layer walk draws it: its Draw event, else its sprite
// (sequences draw the instances their tracks place through this).
void Layer_DrawInstance(CInstance* inst);
void Layer_DrawTileElement(const VisibleRect& r, CLayer* layer, CLayerElementBase* el);
void Layer_DrawOldTilemapElement(const VisibleRect& r, CLayer* layer, CLayerElementBase* el);

// Tilemaps and single tiles (room/Room_TilemapDraw.cpp).
class CBackground;
struct TextureTableEntry;
struct TileSetDrawInfo {
    TextureTableEntry* texture = nullptr;  // none: nothing can be drawn
    float uOffset = 0, vOffset = 0;        // first tile's top-left corner
    float uSize = 0, vSize = 0;            // one tile
    float uStep = 0, vStep = 0;            // tile plus both borders
    float xRatio = 1, yRatio = 1;          // page pixels per image pixel
    bool fast = false;                     // vertices may be built from these numbers
};
TileSetDrawInfo TileSet_GetDrawInfo(CBackground* set);
// With a layer, the map stands at its own x, y plus the layer's offsets at the
// current drawing depth; without one at (x, y) and depth.
void Layer_DrawTilemapElement(const VisibleRect& r, CLayer* layer, CLayerElementBase* el, float x, float y,
                              float depth);
void Tile_Draw(const VisibleRect* r, CBackground* set, uint32_t word, int32_t frame, float x, float y, float depth);

// layer_force_draw_depth: every layer (and draw_tilemap, draw_tile) draws at
// the forced depth while the flag is set.
extern bool g_LayerDepthForced;
extern float g_LayerForcedDepth;

// Views, cameras and the GUI projection.
void Room_UpdateViews();
void Camera_SetViewRect(CCamera* camera, float x, float y, float w, float h, float angle);
CCamera* Camera_ApplyDefaultRect(float x, float y, float w, float h, float angle);
void Room_BeginGUIPass();
void Room_ApplyGUIProjection();
// windowView: the matrices are still the window's own view (0, 0, window
// width, window height), so a surface of the window's size drawn at (0, 0)
// covers it pixel for pixel and is copied instead of drawn (see
// Graphics::CopyTargetToWindow; KN_APP_SURFACE_COPY=draw always draws).
void AppSurface_DrawToWindow(int32_t id, float x, float y, float w, float h, bool keepAspect, bool raw,
                             bool windowView = false);
// Whether the surface, put on a window of the given size as the frame puts
// it, would be copied over every pixel of the window now.
bool AppSurface_CopiesOverWindow(int32_t id, int windowW, int windowH, bool keepAspect);
// The GUI size and maximise state that display_set_gui_size and
// display_set_gui_maximise write: a size of -1 follows the application
// surface (the window when maximised); an offset of kGUIOffsetUnset was not
// given and counts as 0.
constexpr float kGUIOffsetUnset = 2147483648.0f;
extern float g_GUIWidth, g_GUIHeight;
extern bool g_GUIMaximise;
extern float g_GUIOffsetX, g_GUIOffsetY, g_GUIScaleX, g_GUIScaleY;
void Room_ResetGUIState();
// The window-to-GUI transform of the current GUI state (elements 0, 1, 4, 5,
// 12 and 13 are the ones that map window pixels to GUI coordinates).
void Room_WindowToGUIMatrix(float m[16]);
// Sizes the drawing target for the current room from its visible views' ports
// (or the room), limited to the display; for room start and game load.
void Room_SetDeviceSizeFromViews();
void Room_SetDisplaySizeQuery(void (*query)(int* width, int* height));
