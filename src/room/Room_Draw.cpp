// The frame's drawing of the current room.
#include "room/Room_Draw.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "vm/JS_Object.h"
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
#include "room/Room_Layers.h"
#include "game/Event.h"
#include "game/Object_Class.h"
#include "game/Run_Event.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"
#include "vm/VM_DebugStage.h"

// Draws one frame of the current room. DrawRoom prepares the application surface, runs the
// Pre-Draw pass on the window, draws the room once per visible view or once as a whole, runs
// Post-Draw, copies the surface to the window and ends with the GUI passes. Each pass walks the
// visible layers from the end of the list to its start, and LayerBegin and LayerEnd wrap whatever
// a layer draws. The passes share the visible area, the current event globals, the port scales and
// one instance that runs layer scripts. Hooks installed through Room_SetDrawServices take the
// place of the default event and window calls, so they must be set before the first draw that
// needs them.
ZQObjectBase* (*g_pfnLayerEffectObject)(const RValue* effect) = nullptr;
bool g_DrawingGUI = false;
// Decides whether the room is drawn into a surface at all; g_AppSurfaceDrawEnabled only decides
// whether DrawRoom then copies that surface to the window. With the first on and the second off,
// the room is still drawn, but only into the surface.
bool g_AppSurfaceEnabled = true;
bool g_AppSurfaceDrawEnabled = true;
// While set, LayerDepth gives every layer g_LayerForcedDepth in place of its own depth.
bool g_LayerDepthForced = false;
float g_LayerForcedDepth = 0;

namespace {
// A view port in pixels (port x scale, truncated): held within int range,
// since a port may be as far out as a signed word can put it.
int PortToPixels(int32_t port, float scale) {
    // With port 101 and scale 1.5 the product is 151.5 and the result 151; the cast drops the
    // fraction towards zero, so -1.5 gives -1.
    const float px = (float)port * scale;
    // Written as a negated test so that NaN lands here too: NaN gives 0, and a value at or below
    // the limit gives INT32_MIN. The limit is the last float short of 2^31 in size, so the cast at
    // the end only sees values an int can hold.
    if (!(px > -2147483520.0f)) return px != px ? 0 : INT32_MIN;
    if (px >= 2147483520.0f) return INT32_MAX;
    return (int)px;
}

// Each hook may be null. Event and window hooks then fall back to the engine's own calls, while a
// missing script or method hook means the script is not run.
RoomDrawServices s_services;
CInstance* s_layerScriptInstance = nullptr;
// Whether the previous DrawRoom had the surface enabled. False makes the next one take the surface
// size from the device again.
bool s_appSurfaceWasEnabled = false;
int s_appW = 0, s_appH = 0;
// surface_resize of the application surface: applied when the room is next
// drawn.
bool s_appResizePending = false;
int s_appRequestW = 0, s_appRequestH = 0;
// An instance is drawable when these bits, masked out of its flags, equal INSTFLAG_VISIBLE alone:
// one comparison tests that it is visible and neither destroyed, deactivated nor waiting to be
// destroyed.
constexpr uint32_t kDrawableMask = INSTFLAG_DESTROYED | INSTFLAG_DEACTIVATED | INSTFLAG_VISIBLE | INSTFLAG_DESTROY_PENDING;

bool HasEvent(CInstance* inst, int32_t type, int32_t number) {
    // An installed hook answers alone; the instance's object is not asked as well.
    // AnyObjectHasEvent must follow the same rule, or a pass could skip instances the hook would
    // accept.
    if (s_services.hasEvent) return s_services.hasEvent(inst, type, number);
    return inst->object && inst->object->HasEvent(type, number);
}
// Whether any object has the event (an installed answer is asked per
// instance instead). When none has it, a pass runs no instance and its walk
// over every layer's instances is left out: the passes of a frame are
// seven, the objects few and the instances many.
bool AnyObjectHasEvent(int32_t type, int32_t number) {
    if (s_services.hasEvent) return true;
    for (int32_t i = 0, n = Object_Count(); i < n; ++i) {
        const CObject* o = Object_Get(i);
        if (o && o->HasEvent(type, number)) return true;
    }
    return false;
}
void PerformEvent(CInstance* inst, int32_t type, int32_t number) {
    if (s_services.performEvent)
        s_services.performEvent(inst, type, number);
    else
        Instance_PerformEvent(inst, inst, type, number);
}

void SetVisible(const VisibleRect& r) {
    g_VisibleArea.left = r.left;
    g_VisibleArea.top = r.top;
    g_VisibleArea.right = r.right;
    g_VisibleArea.bottom = r.bottom;
    // The view bounds are derived from the area just written, so they have to be marked stale with
    // every change.
    GR_ViewBounds_Invalidate();
}
VisibleRect CurrentVisible() {
    return {g_VisibleArea.left, g_VisibleArea.top, g_VisibleArea.right, g_VisibleArea.bottom};
}

void LayerDepth(CLayer* l) { GR_SetDepth(g_LayerDepthForced ? g_LayerForcedDepth : (float)l->m_depth); }

// A first filter only: a number of -1 passes here and is turned away later, in Layer_RunScript.
bool HasScript(const RValue* v) {
    uint32_t k = v->Kind();
    return k != VALUE_UNDEFINED && k != VALUE_UNSET;
}

// Calls the layer effect's "layer_begin" or "layer_end" with the layer id,
// as the pass's event, when the layer has an enabled effect.
void LayerEffect(CLayer* l, int32_t type, int32_t number, const char* method) {
    const uint32_t k = l->m_effect.Kind();
    if (!g_pfnLayerEffectObject || k == VALUE_UNDEFINED || k == VALUE_UNSET || !l->m_effectEnabledThisFrame) return;
    ZQObjectBase* obj = g_pfnLayerEffectObject(&l->m_effect);
    if (!obj) return;
    // The event globals are saved and put back because this call sits inside a pass that may
    // itself be running within another event. During the method, event_object holds the layer id,
    // not an object index.
    const int32_t so = event_object, st = event_type, sn = event_number;
    event_object = l->m_id;
    event_type = type;
    event_number = number;
    RValue id;
    RValue_InitInt32(&id, l->m_id);
    Struct_CallMethod(obj, method, 1, &id);
    event_object = so;
    event_type = st;
    event_number = sn;
}

// A layer's shader (layer_shader) is set and reset through the builtins'
// own handlers, so a bad index raises what shader_set raises.
void LayerShader(CLayer* l, bool set) {
    if (l->m_shaderID == -1) return;
    int32_t fn = -1;
    // The handler is looked up by name at each call; if the name is not registered, the layer is
    // drawn without its shader.
    if (!Builtin_Find(set ? "shader_set" : "shader_reset", &fn)) return;
    RValue result;
    RValue_InitUnset(&result);
    RValue arg;
    RValue_InitReal(&arg, double(l->m_shaderID));
    // shader_reset is called with an argument count of 0, so the shader index is passed only when
    // setting.
    Builtin_Call(fn, result, nullptr, nullptr, set ? 1 : 0, &arg);
    RValue_Free(&result);
}

// Opens a layer from the outside in: effect, shader, then script. LayerEnd closes in the reverse
// order, so the end script still runs under the layer's shader and the effect encloses both. Every
// LayerBegin needs its LayerEnd with the same arguments, or the shader stays set for the next
// layer.
void LayerBegin(CLayer* l, int32_t type, int32_t number, bool scripts) {
    LayerEffect(l, type, number, "layer_begin");
    LayerShader(l, true);
    if (scripts) Layer_RunScript(l->m_id, &l->m_beginScript, type, number);
}
void LayerEnd(CLayer* l, int32_t type, int32_t number, bool scripts) {
    if (scripts) Layer_RunScript(l->m_id, &l->m_endScript, type, number);
    LayerShader(l, false);
    LayerEffect(l, type, number, "layer_end");
}

// Runs an event over the leading instance elements of one layer.
bool RunLayerInstances(CLayer* l, int32_t type, int32_t number, bool clearFirst, bool* cleared) {
    // The walk ends at the first element that is not an instance (type 2), so instances linked
    // after another kind of element get no event from this pass.
    for (CLayerElementBase* e = l->m_elementsFirst; e && e->m_type == 2;) {
        // The link is read before the event runs, because the event may take this element off the
        // layer.
        CLayerElementBase* next = e->m_flink;
        CInstance* inst = static_cast<CLayerInstanceElement*>(e)->m_pInstance;
        if (inst) {
            // A deactivated instance ends the walk of this layer, not just its own turn.
            // Room_DrawLayers does the same.
            if (inst->m_Instflags & INSTFLAG_DEACTIVATED) return false;
            if ((inst->m_Instflags & kDrawableMask) == INSTFLAG_VISIBLE && HasEvent(inst, type, number)) {
                // The clear waits until an instance is really about to draw. The flag belongs to
                // the caller and spans all layers, so the window is cleared once at most and a
                // later instance does not wipe what an earlier one drew.
                if (clearFirst && !*cleared) {
                    GR_Draw_Clear(GR_Window_GetColour());
                    *cleared = true;
                }
                PerformEvent(inst, type, number);
            }
        }
        e = next;
    }
    return true;
}

void WindowSize(int* w, int* h) {
    if (s_services.windowSize) {
        s_services.windowSize(w, h);
        return;
    }
    GR_GetScreenSize(w, h);
}
}  // namespace

void Room_SetDrawServices(const RoomDrawServices& services) { s_services = services; }

void Room_DrawReset() {
    g_ViewCurrent = 0;
    g_DrawingGUI = false;
    g_PortScaleX = g_PortScaleY = 1;
    Room_ResetGUIState();
    // With this false, the next DrawRoom takes the application surface size from the device, and a
    // size requested for the earlier run is dropped along with it.
    s_appSurfaceWasEnabled = false;
    s_appResizePending = false;
    // The layer-script instance belongs to whoever made it (room end frees it).
    s_layerScriptInstance = nullptr;
}

// Runs a layer's begin or end script with the event globals set for the pass. An object value goes
// to the method hook with the camera manager's script instance; a number is taken as a script
// index and runs on the shared layer-script instance. Unset values return before any global is
// touched.
void Layer_RunScript(int32_t layerId, const RValue* script, int32_t type, int32_t number) {
    if (!script || !HasScript(script)) return;
    int32_t so = event_object, st = event_type, sn = event_number;
    event_object = layerId;
    event_type = type;
    event_number = number;
    if (script->Kind() == VALUE_OBJECT) {
        if (s_services.callMethod) s_services.callMethod(script, g_CameraManager.ScriptInstance());
    } else {
        int32_t index = -1;
        // Numbers are cut to a whole index, so 5.7 runs script 5. Any other kind leaves -1, which
        // runs nothing.
        switch (script->Kind()) {
            case VALUE_REAL:
            case VALUE_BOOL: index = (int32_t)script->val; break;
            case VALUE_INT32: index = script->v32; break;
            case VALUE_INT64: index = (int32_t)script->v64; break;
            default: break;
        }
        if (index != -1) {
            // Made at the first indexed script and kept for later ones. Its existence also
            // switches on the scripts in Layer_PerformDrawEvent.
            if (!s_layerScriptInstance && s_services.makeLayerScriptInstance)
                s_layerScriptInstance = s_services.makeLayerScriptInstance();
            CInstance* inst = s_layerScriptInstance;
            if (inst) {
                // The instance stands on the layer only while the script runs, so the script can
                // act on its layer. The mark is removed afterwards because the same instance
                // serves the other layers.
                inst->m_Instflags |= INSTFLAG_ON_LAYER;
                inst->layer = layerId;
            }
            if (s_services.runScript) s_services.runScript(index, inst);
            if (inst) {
                inst->m_Instflags &= ~(uint32_t)INSTFLAG_ON_LAYER;
                inst->layer = -1;
            }
        }
    }
    event_object = so;
    event_type = st;
    event_number = sn;
}

void Layer_PerformDrawEvent(const VisibleRect& r, int32_t type, int32_t number) {
    SetVisible(r);
    if (!g_CurrentRoom) return;
    // Read once before the walk, so a layer whose begin script was run also gets its end script,
    // and the reverse. Until an indexed script has made the instance, this pass runs no layer
    // scripts.
    bool scripts = s_layerScriptInstance != nullptr;
    bool cleared = false;
    const bool any = AnyObjectHasEvent(type, number);
    for (CLayer* l = g_CurrentRoom->layersLast; l; l = l->m_blink) {
        if (!l->m_visible) continue;
        LayerBegin(l, type, number, scripts);
        // Set after LayerBegin, so the instances start at the layer's depth whatever the begin
        // step left behind.
        LayerDepth(l);
        if (any) RunLayerInstances(l, type, number, false, &cleared);
        LayerEnd(l, type, number, scripts);
    }
}

// Differs from Layer_PerformDrawEvent in running the layer scripts unconditionally, setting no
// layer depth and clearing the window before the first event when asked. The result tells DrawRoom
// whether that clear happened; false leaves it to the caller.
bool Layer_PerformPreDrawEvent(const VisibleRect& r, int32_t type, int32_t number, bool clearFirst) {
    SetVisible(r);
    bool cleared = false;
    if (!g_CurrentRoom) return false;
    const bool any = AnyObjectHasEvent(type, number);
    for (CLayer* l = g_CurrentRoom->layersLast; l; l = l->m_blink) {
        if (!l->m_visible) continue;
        LayerBegin(l, type, number, true);
        if (any) RunLayerInstances(l, type, number, clearFirst, &cleared);
        LayerEnd(l, type, number, true);
    }
    return cleared;
}

// Whether the layer's walk draws the instance: a visible one, alive and
// active, unless a sequence track draws it.
static inline bool DrawnByLayer(const CInstance* inst) {
    if (!inst || (inst->m_Instflags & kDrawableMask) != INSTFLAG_VISIBLE) return false;
    // Both flags must be set for the sequence to take over. An instance with just one of them is
    // still drawn by its layer.
    return (inst->m_Instflags & (INSTFLAG_SEQUENCE_TRACK | INSTFLAG_DRAWN_BY_SEQUENCE)) !=
           (INSTFLAG_SEQUENCE_TRACK | INSTFLAG_DRAWN_BY_SEQUENCE);
}

void Layer_DrawInstanceElement(CLayerElementBase* el) {
    CInstance* inst = static_cast<CLayerInstanceElement*>(el)->m_pInstance;
    if (DrawnByLayer(inst)) Layer_DrawInstance(inst);
}

// A Draw event replaces the default drawing: the sprite then appears only if the event draws it.
// Visibility is not tested here, so callers check it first.
void Layer_DrawInstance(CInstance* inst) {
    if (HasEvent(inst, 8, 0)) {
        PerformEvent(inst, 8, 0);
        return;
    }
    if (Sprite_Data(inst->i_spriteindex)) Sprite_DrawInstance(inst);
}

void Layer_DrawBackgroundElement(const VisibleRect& r, CLayer* layer, CLayerElementBase* el) {
    CLayerBackgroundData* d = static_cast<CLayerBackgroundElement*>(el)->m_pBackground;
    if (!d || !d->visible) return;
    CSprite* s = Sprite_Data(d->index);
    if (s) {
        float xs = d->xscale, ys = d->yscale;
        // Stretching ignores the element's own scale: a 64 pixel wide sprite in a 1280 pixel wide
        // room gets a scale of 20. An empty sprite keeps the element's scale, which avoids a
        // division by zero.
        if (d->stretch && g_CurrentRoom && s->m_width > 0 && s->m_height > 0) {
            xs = (float)g_CurrentRoom->width / (float)s->m_width;
            ys = (float)g_CurrentRoom->height / (float)s->m_height;
        }
        // Raised before the origin changes, so that an error leaving this
        // draw never leaves the sprite's origin at 0.
        if (s->NineSliceEnabled()) {
            Error_Raise("Background can't draw sprites that have nine-slice drawing enabled\n");
            return;
        }
        // Tiling has to start at the sprite's top left corner, so the origin is zeroed for the
        // call. It is restored because the sprite is shared with everything else that draws it.
        int32_t ox = s->m_originX, oy = s->m_originY;
        s->m_originX = s->m_originY = 0;
        s->DrawTiled((int)d->imageIndex, d->htiled, d->vtiled, d->blend, layer->m_xoffset, layer->m_yoffset, xs, ys,
                     r.left, r.top, r.right - r.left, r.bottom - r.top, d->alpha);
        s->m_originX = ox;
        s->m_originY = oy;
        return;
    }
    // A colour background fills the whole target.
    float world[16], view[16], proj[16];
    // With all three matrices at identity, corners from -1 to 1 cover the target whatever view is
    // active. The old ones are kept to be put back below.
    Graphics::GetMatrix(2, world);
    Graphics::GetMatrix(0, view);
    Graphics::GetMatrix(1, proj);
    Matrix44 id;
    Matrix_Identity(&id);
    Graphics::SetMatrix(2, id.m);
    Graphics::SetMatrix(0, id.m);
    Graphics::SetMatrix(1, id.m);
    int a = (int)(d->alpha * 255.0f);
    // An alpha of 0.5 gives 127.5, cut to 127; values outside 0 to 1 are held to 0 and 255, so
    // they cannot spill into the colour bits below.
    a = std::clamp(a, 0, 255);
    uint32_t colour = ((uint32_t)a << 24) | (d->blend & 0xFFFFFFu);
    auto* v = static_cast<Vertex_PosColour*>(Graphics::AllocVerts(5, nullptr, KN_VF_POSCOLOUR, 4));
    if (v) {
        const float pos[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
        for (int i = 0; i < 4; ++i) v[i] = {pos[i][0], pos[i][1], 1.0f, colour};
    }
    // The vertices are only queued until now. Flushing before the matrices are restored makes them
    // draw under identity rather than under the room's view.
    Graphics::Flush();
    Graphics::SetMatrix(2, world);
    Graphics::SetMatrix(0, view);
    Graphics::SetMatrix(1, proj);
}

static bool TileVisible(const VisibleRect& r, float x0, float y0, float x1, float y1) {
    // A negative scale puts the second corner before the first: x 100, width 16 and scale -1 give
    // 84. Hence the min and max. A tile that only touches the edge counts as visible.
    return r.right >= std::min(x0, x1) && r.bottom >= std::min(y0, y1) && std::max(x0, x1) >= r.left &&
           std::max(y0, y1) >= r.top;
}

void Layer_DrawTileElement(const VisibleRect& r, CLayer* layer, CLayerElementBase* el) {
    auto* t = static_cast<CLayerTileElement*>(el);
    if (!t->m_visible || !Sprite_Exists(t->m_index)) return;
    float x0 = t->m_x, y0 = t->m_y, x1 = x0 + (float)t->m_w * t->m_imageScaleX,
          y1 = y0 + (float)t->m_h * t->m_imageScaleY;
    if (!TileVisible(r, x0, y0, x1, y1)) return;
    Sprite_Data(t->m_index)
        ->DrawPart(0, t->m_imageBlend & 0xFFFFFFu, (float)t->m_xo, (float)t->m_yo, (float)t->m_w, (float)t->m_h,
                   t->m_x + layer->m_xoffset, t->m_y + layer->m_yoffset, t->m_imageScaleX, t->m_imageScaleY,
                   t->m_imageAlpha);
}

void Layer_DrawOldTilemapElement(const VisibleRect& r, CLayer* layer, CLayerElementBase* el) {
    auto* m = static_cast<CLayerOldTilemapElement*>(el);
    for (OldTileBlock* b = m->m_firstBlock; b; b = b->next) {
        // The used count is also capped at 32 so that the loop stays within a block's slots.
        for (int i = 0; i < b->used && i < 32; ++i) {
            const LegacyTileSlot& s = b->slots[i];
            if (!s.visible || !Sprite_Exists(s.index)) continue;
            float x0 = s.x, y0 = s.y, x1 = x0 + (float)s.width * s.xscale, y1 = y0 + (float)s.height * s.yscale;
            if (!TileVisible(r, x0, y0, x1, y1)) continue;
            Sprite_Data(s.index)->DrawPart(0, s.blend, (float)s.left, (float)s.top, (float)s.width, (float)s.height,
                                            x0 + layer->m_xoffset, y0 + layer->m_yoffset, s.xscale, s.yscale, s.alpha);
        }
    }
}

namespace {
// How many elements ahead of the one drawn the walk starts loading an
// instance's flags and sprite. An instance that draws nothing is decided in
// a few nanoseconds once its record is in the caches, and with many
// instances the records are not (the frame's events and the window's copy
// have moved them out): loaded one after another, each costs a trip to
// memory.
constexpr int kDrawWalkAhead = 16;

// The element kDrawWalkAhead after e, or null past the end.
CLayerElementBase* ElementAhead(CLayerElementBase* e) {
    for (int k = 0; k < kDrawWalkAhead && e; ++k) e = e->m_flink;
    return e;
}

// Only the instance record is prefetched. The element itself is read outright, so it must still be
// linked; the stamp check in Room_DrawLayers sees to that.
inline void LoadForDraw(const CLayerElementBase* e) {
    if (e->m_type != LAYER_ELEMENT_INSTANCE) return;
    if (const CInstance* inst = static_cast<const CLayerInstanceElement*>(e)->m_pInstance) {
        __builtin_prefetch(&inst->m_Instflags);  // the sprite index is on its line
    }
}
}  // namespace

void Room_DrawLayers(const VisibleRect& r) {
    if (!g_CurrentRoom) return;
    // Without any object's Draw event an instance draws its sprite or
    // nothing: the question is not asked of each instance's object.
    const bool drawEvents = AnyObjectHasEvent(8, 0);
    // Without a Draw event and without any instance that holds a sprite, an
    // instance element draws nothing: a layer of nothing else is not walked.
    const bool instancesDrawNothing =
        !drawEvents && g_InstancesWithSprite.load(std::memory_order_relaxed) <= 0;
    for (CLayer* l = g_CurrentRoom->layersLast; l; l = l->m_blink) {
        if (!l->m_visible) continue;
        LayerDepth(l);
        LayerBegin(l, 8, 0, true);
        // Only the walk is skipped. The layer's effect, shader and scripts still run, since they
        // may draw by themselves.
        if (instancesDrawNothing && l->m_otherElementCount == 0) {
            LayerEnd(l, 8, 0, true);
            continue;
        }
        // The look-ahead moves along the links with the walk while the
        // layer's elements stay linked as they were when it was found; a
        // draw that changes them (an event, a hook) has it found again.
        CLayerElementBase* ahead = nullptr;
        uint32_t aheadStamp = 0;
        bool aheadFound = false;
        for (CLayerElementBase* e = l->m_elementsFirst; e;) {
            CLayerElementBase* next = e->m_flink;
            // The first lookup walks 16 links; after that one link per element keeps the distance.
            // Near the end of the layer the pointer becomes null and stays so until the stamp
            // changes.
            if (!aheadFound || aheadStamp != l->m_linkStamp) {
                ahead = ElementAhead(e);
                aheadStamp = l->m_linkStamp;
                aheadFound = true;
            } else if (ahead) {
                ahead = ahead->m_flink;
            }
            if (ahead) LoadForDraw(ahead);
            switch (e->m_type) {
                case 1: Layer_DrawBackgroundElement(r, l, e); break;
                case 2: {
                    CInstance* inst = static_cast<CLayerInstanceElement*>(e)->m_pInstance;
                    // Clearing next ends this layer's walk, so elements of any kind behind a
                    // deactivated instance are not drawn.
                    if (inst && (inst->m_Instflags & INSTFLAG_DEACTIVATED)) next = nullptr;
                    else if (drawEvents) Layer_DrawInstanceElement(e);
                    // (No sprite index, no sprite: the call is not made.)
                    else if (DrawnByLayer(inst) && inst->i_spriteindex >= 0 && Sprite_Data(inst->i_spriteindex))
                        Sprite_DrawInstance(inst);
                    break;
                }
                case 3: Layer_DrawOldTilemapElement(r, l, e); break;
                case 4: {
                    auto* s = static_cast<CLayerSpriteElement*>(e);
                    if (Sprite_Exists(s->m_spriteIndex))
                        Sprite_Data(s->m_spriteIndex)
                            ->Draw(s->m_imageBlend & 0xFFFFFFu, s->m_imageIndex, s->m_x + l->m_xoffset,
                                   s->m_y + l->m_yoffset, s->m_imageScaleX, s->m_imageScaleY, s->m_imageAngle,
                                   s->m_imageAlpha);
                    break;
                }
                case 5: Layer_DrawTilemapElement(r, l, e, 0, 0, 0); break;
                case 7: Layer_DrawTileElement(r, l, e); break;
                case 8:
                    if (g_LayerServices.sequenceElementDraw)
                        g_LayerServices.sequenceElementDraw(g_CurrentRoom, l, static_cast<CLayerSequenceElement*>(e));
                    break;
                case 6:
                    if (g_LayerServices.particleElementDraw)
                        g_LayerServices.particleElementDraw(g_CurrentRoom, l, static_cast<CLayerParticleElement*>(e));
                    break;
                default: break;
            }
            e = next;
        }
        LayerEnd(l, 8, 0, true);
    }
    // Submits what is still batched before the caller changes the target, viewport or camera.
    Graphics::Flush();
}

// Draws the room into the current target and view: background clear, then the passes 72, the
// layers themselves, and 73. It reads g_CurrentRoom without a test; DrawRoom returns early when
// there is none.
void DrawTheRoom(const VisibleRect& r) {
    ProfileStageScope stage(kStageDrawTheRoom);
    SetVisible(r);
    // The room colour is made opaque by forcing the top byte, so 0x204060 clears with 0xFF204060.
    // The other clear applies only when the room shows no colour.
    if (g_CurrentRoom->showColour)
        Graphics::Clear(0xFF000000u | (g_CurrentRoom->colour & 0xFFFFFFu), 0, 7, 1.0f);
    else if (g_CurrentRoom->clearDisplayBuffer)
        Graphics::Clear(0, 0, 6, 1.0f);
    Layer_PerformDrawEvent(r, 8, 72);
    Room_DrawLayers(r);
    Layer_PerformDrawEvent(r, 8, 73);
}

// Whether Layer_RunScript runs anything for the value: a method, or a
// number other than -1.
static bool RunsScript(const RValue* v) {
    switch (v->Kind()) {
        case VALUE_OBJECT: return true;
        case VALUE_REAL:
        case VALUE_BOOL: return (int32_t)v->val != -1;
        case VALUE_INT32: return v->v32 != -1;
        case VALUE_INT64: return (int32_t)v->v64 != -1;
        default: return false;
    }
}

// Whether the Post-Draw pass may run anything: an instance's event, or a
// visible layer's effect, shader or begin and end scripts.
static bool PostDrawMayDraw() {
    if (AnyObjectHasEvent(8, 77)) return true;
    for (CLayer* l = g_CurrentRoom->layersLast; l; l = l->m_blink) {
        if (!l->m_visible) continue;
        const uint32_t k = l->m_effect.Kind();
        if (l->m_shaderID != -1 || RunsScript(&l->m_beginScript) || RunsScript(&l->m_endScript) ||
            (k != VALUE_UNDEFINED && k != VALUE_UNSET))
            return true;
    }
    return false;
}

static CCamera* RoomDrawingCamera() {
    CCamera* c = g_CameraManager.GetCamera(g_DefaultCameraID);
    return c ? c : g_CameraManager.GetDefaultCamera();
}

static void FullWindow(int ww, int wh, bool camera) {
    GR_Viewport_Set(0, 0, ww, wh);
    if (camera && Camera_Mode()) {
        CCamera* c = RoomDrawingCamera();
        Camera_SetViewRect(c, 0, 0, (float)ww, (float)wh, 0);
        g_CameraManager.SetActiveCamera(c->id);
    } else {
        GR_View_SetRect(0, 0, (float)ww, (float)wh, 0);
    }
}

// Only records the request; a second one before the next draw replaces the first. While the
// application surface is disabled it stays pending.
void Room_RequestAppSurfaceSize(int width, int height) {
    s_appRequestW = width;
    s_appRequestH = height;
    s_appResizePending = true;
}

void DrawRoom() {
    ProfileStageScope stage(kStageDrawRoom);
    CRoom* room = g_CurrentRoom;
    if (!room) return;
    int ww = 0, wh = 0;
    WindowSize(&ww, &wh);
    // 1. Application surface.
    if (g_AppSurfaceEnabled) {
        // The device size is the starting size whenever the surface has just been switched on. A
        // pending request is applied after this, so it wins.
        if (!s_appSurfaceWasEnabled || s_appW <= 0) {
            s_appW = GR_Device_GetWidth();
            s_appH = GR_Device_GetHeight();
        }
        if (s_appResizePending) {
            s_appResizePending = false;
            s_appW = s_appRequestW;
            s_appH = s_appRequestH;
            // A surface of another size is freed here and made anew by the block below. If the
            // size already matches, it is kept with its contents.
            if (g_ApplicationSurface >= 0 && GR_Surface_Exists(g_ApplicationSurface) &&
                (GR_Surface_GetWidth(g_ApplicationSurface) != s_appW ||
                 GR_Surface_GetHeight(g_ApplicationSurface) != s_appH))
                GR_Surface_Free(g_ApplicationSurface, true);
        }
        if (g_ApplicationSurface < 0 || !GR_Surface_Exists(g_ApplicationSurface)) {
            int id = GR_Surface_Create(s_appW, s_appH, -1, 6);
            // A failed creation is stored as no surface, and the device's drawing size is changed
            // only on success.
            g_ApplicationSurface = id < 0 ? kNoApplicationSurface : id;
            if (id >= 0) {
                GR_Surface_SetAppSurfaceSize(s_appW, s_appH);
                GR_Device_SetDrawingSize(s_appW, s_appH);
            }
        }
    } else {
        s_appW = ww;
        s_appH = wh;
        if (GR_Surface_Exists(g_ApplicationSurface)) GR_Surface_Free(g_ApplicationSurface, true);
        g_ApplicationSurface = kNoApplicationSurface;
    }
    s_appSurfaceWasEnabled = g_AppSurfaceEnabled;
    // Decided once per frame, so that the surface target set before the room is reset after it
    // under the same condition.
    bool active = g_AppSurfaceEnabled && GR_Surface_Exists(g_ApplicationSurface);
    g_ApplicationSurfaceInUse = active;
    // 2-4. Pre-Draw over the whole window.
    VisibleRect full{0, 0, (float)ww, (float)wh};
    FullWindow(ww, wh, true);
    g_PortScaleX = g_PortScaleY = 1;
    bool cleared = Layer_PerformPreDrawEvent(full, 8, 76, room->clearDisplayBuffer);
    bool clearLater = false;
    // When the room goes to the surface, the window's clear can wait until just before Post-Draw
    // and may prove needless. Without a surface the room is drawn straight onto the window, so it
    // must be cleared now.
    if (!cleared && room->clearDisplayBuffer) {
        if (active) clearLater = true;
        else GR_Draw_Clear(GR_Window_GetColour());
    }
    // 5-8. The room through its views.
    if (active) GR_Surface_SetTarget(0, g_ApplicationSurface);
    // Runs with the target already set, ahead of the views that the loop below reads.
    Room_UpdateViews();
    int appW = active ? GR_Surface_GetWidth(g_ApplicationSurface) : ww;
    int appH = active ? GR_Surface_GetHeight(g_ApplicationSurface) : wh;
    if (room->viewsEnabled) {
        if (room->clearViewBackground) GR_Draw_Clear(GR_Window_GetColour());
        for (int i = 0; i < 8; ++i) {
            // Set even for views that are then skipped, so it always matches the loop index.
            g_ViewCurrent = i;
            RoomView* v = room->views[i];
            if (!v || !v->visible) continue;
            // Kept so that a change to the port scales while this view is drawn does not carry
            // over to the next view's port.
            float sx = g_PortScaleX, sy = g_PortScaleY;
            bool toSurface = false;
            if (v->surfaceId != -1 && GR_Surface_Exists(v->surfaceId)) {
                Graphics::Flush();
                if (Camera_Mode()) g_CameraManager.SetActiveCamera(v->cameraId);
                // Records whether the target was really set, so the reset after the view is made
                // only for a set that succeeded.
                toSurface = GR_Surface_SetTarget(0, v->surfaceId);
                GR_Viewport_Set(0, 0, GR_Surface_GetWidth(v->surfaceId), GR_Surface_GetHeight(v->surfaceId));
            } else {
                GR_Viewport_Set(PortToPixels(v->portX, sx), PortToPixels(v->portY, sy), PortToPixels(v->portW, sx),
                                PortToPixels(v->portH, sy));
            }
            if (Camera_Mode()) {
                CCamera* c = g_CameraManager.SetActiveCamera(v->cameraId);
                if (c) {
                    CCamera::Begin(c);
                    CCamera::ApplyMatrices(c);
                }
            } else {
                GR_View_SetRect(v->viewX, v->viewY, v->viewW, v->viewH, v->angle);
            }
            // The visible area is read after the camera or view rectangle is in place, since it
            // comes from the global they are expected to have updated.
            DrawTheRoom(CurrentVisible());
            if (Camera_Mode()) {
                // The view's camera is made active again before its End, as an event in the room
                // may have activated another.
                CCamera* c = g_CameraManager.SetActiveCamera(v->cameraId);
                if (c) CCamera::End(c);
                g_CameraManager.SetActiveCamera(-1);
            }
            if (toSurface) GR_Surface_ResetTarget();
            g_PortScaleX = sx;
            g_PortScaleY = sy;
        }
        Graphics::Flush();
    } else {
        g_ViewCurrent = 0;
        Graphics::Flush();
        GR_Viewport_Set(0, 0, appW, appH);
        if (Camera_Mode()) {
            CCamera* c = RoomDrawingCamera();
            // Without views the whole room is fitted to the target: a 1280 by 720 room on a 640 by
            // 360 surface is drawn at half size.
            Camera_SetViewRect(c, 0, 0, (float)room->width, (float)room->height, 0);
            g_CameraManager.SetActiveCamera(c->id);
            CCamera::Begin(c);
            CCamera::ApplyMatrices(c);
        } else {
            GR_View_SetRect(0, 0, (float)room->width, (float)room->height, 0);
        }
        DrawTheRoom(CurrentVisible());
        if (Camera_Mode()) {
            CCamera* c = g_CameraManager.GetActiveCamera();
            if (c) CCamera::End(c);
            g_CameraManager.SetActiveCamera(-1);
        }
    }
    if (active) GR_Surface_ResetTarget();
    // 10-12. Post-Draw over the whole window.
    GR_Viewport_Set(0, 0, ww, wh);
    GR_View_SetRect(0, 0, (float)ww, (float)wh, 0);
    // The window's own view, to tell whether Post-Draw left it in place.
    float windowView[3][16];
    for (int m = 0; m < 3; ++m) Graphics::GetMatrix(m, windowView[m]);
    float psx = g_PortScaleX, psy = g_PortScaleY;
    g_PortScaleX = g_PortScaleY = 1;
    // The window's clear is left out when nothing can draw before the
    // application surface is copied over every pixel of it.
    if (clearLater && !(g_AppSurfaceDrawEnabled && !PostDrawMayDraw() && GR_Surface_StackDepth() == 0 &&
                        AppSurface_CopiesOverWindow(g_ApplicationSurface, ww, wh, g_KeepAspectRatio)))
        GR_Draw_Clear(GR_Window_GetColour());
    Layer_PerformDrawEvent(full, 8, 77);
    // Each surface target set must have been reset by now, or the copy and the GUI would land on a
    // surface instead of the window. The frame ends here, without either.
    if (GR_Surface_StackDepth() != 0) {
        Error_Raise("Unbalanced surface stack. You MUST use surface_reset_target() for each set.");
        return;
    }
    g_PortScaleX = psx;
    g_PortScaleY = psy;
    // Post-Draw leaves the depth of the last layer it walked; the copy starts from 0.
    if (Camera_Mode()) GR_SetDepth(0);
    if (g_AppSurfaceDrawEnabled && active) {
        bool sameView = true;
        for (int m = 0; m < 3 && sameView; ++m) {
            float now[16];
            Graphics::GetMatrix(m, now);
            // Compared byte by byte, and the first matrix that differs ends the loop. The result
            // tells the copy whether the window's view is still the one set above.
            sameView = std::memcmp(now, windowView[m], sizeof now) == 0;
        }
        AppSurface_DrawToWindow(g_ApplicationSurface, 0, 0, (float)ww, (float)wh, g_KeepAspectRatio, true, sameView);
    }
    // 16. GUI.
    g_DrawingGUI = true;
    Room_BeginGUIPass();
    // Read after Room_BeginGUIPass, so the three GUI passes get the area of the GUI and not that
    // of the window. They run in the order 74, 64, 75.
    VisibleRect gui = CurrentVisible();
    Layer_PerformDrawEvent(gui, 8, 74);
    Layer_PerformDrawEvent(gui, 8, 64);
    Layer_PerformDrawEvent(gui, 8, 75);
    g_DrawingGUI = false;
    g_ViewCurrent = 0;
}
