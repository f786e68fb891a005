// Room resource builtins: existence and names, the whole description of a
// room as nested structs (room_get_info), the setters of size, persistence,
// colour, viewports and cameras, and making, copying and assigning rooms and
// their instance records. They act on the rooms of the room list, not on the
// running copy.
#include "builtins/Function_Room.h"

#include "builtins/Builtin_Struct.h"

#include <cstring>

#include "builtins/Function_Types.h"
#include "vm/Struct_Construct.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/ObjectBase.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"
#include "graphics/Camera.h"
#include "room/Room_Class.h"
#include "room/Room_Layers.h"
#include "room/Room_Main.h"
#include "game/Object_Class.h"
#include "vm/Code_Main.h"

namespace {

// Lets scripts inspect, edit, create and copy the rooms held in the room list. A typical handler
// turns its first argument into a room number and then a CRoom pointer, reads its remaining
// arguments, and skips the work when the pointer is null. room_get_info builds one plain struct
// and passes it down through AddViews, AddLayers and AddInstances, which hang arrays of child
// structs on it. The view setters share ViewOf, which creates a missing view slot, while the
// getters fall back on a default RoomView and leave the room unchanged.
constexpr uint32_t kMember = PROPFLAG_ENUMERABLE | PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE;

// Accepts a room reference or number and gives back the bare room number. Handlers that need the
// number itself, such as room_duplicate, call this; the others go through RoomOf.
int32_t RoomArg(const RValue* args, int32_t i) {
    return Arg_GetRef(args, i, REFTYPE_ROOM, Room_Count(), nullptr, false, false);
}
// May return null, so callers test the pointer before touching a field.
CRoom* RoomOf(const RValue* args, int32_t i) { return Room_Get(RoomArg(args, i)); }

// A code as scripts see it: its code index + 100000, -1 for none.
double CodeNumber(const CCode* code) { return code ? double(code->m_index + 100000) : -1.0; }

// Gives the function number behind a method value, or -1 for any other kind of value, such as a
// layer script that was never set. Unlike CodeNumber, it adds no offset here.
double CallableNumber(const RValue& v) {
    if (v.Kind() == VALUE_OBJECT && v.pObj && v.pObj->m_objectKind == OBJECT_KIND_SCRIPTREF)
        return Method_GetFunctionIndex(v.pObj);
    return -1;
}

// ---------------------------------------------------------------------------
// Building the description.

void SetCell(ScriptArray* a, int32_t i, const RValue& v) {
    // A null array is accepted, so callers can pass on the result of a failed array creation
    // without testing it themselves.
    RValue* cell = a ? Array_GetElement(a, i) : nullptr;
    if (!cell) return;
    // The cell's old content is let go before the copy overwrites it, otherwise a reference it
    // held would be lost.
    RValue_Release(cell);
    RValue_Copy(cell, &v);
}

// Writes eight entries whatever the room has set up, so the array index is the view number.
void AddViews(ZQObjectBase* info, const CRoom* room) {
    ScriptArray* a = Struct_NewChildArray(info, "views", 8);
    for (int32_t i = 0; i < 8; i++) {
        ZQObjectBase* s = Array_NewStructAt(a, i);
        if (!s) continue;
        // Views that were never created are described with the values of a default-constructed
        // RoomView. The object is static because it is only read, and one copy serves every empty
        // slot.
        static const RoomView kDefault;
        const RoomView& v = room->views[i] ? *room->views[i] : kDefault;
        s->AddBool("visible", v.visible, kMember);
        s->AddReal("xview", v.viewX, kMember);
        s->AddReal("yview", v.viewY, kMember);
        s->AddReal("wview", v.viewW, kMember);
        s->AddReal("hview", v.viewH, kMember);
        s->AddInt("xport", v.portX, kMember);
        s->AddInt("yport", v.portY, kMember);
        s->AddInt("wport", v.portW, kMember);
        s->AddInt("hport", v.portH, kMember);
        s->AddInt("hborder", v.hborder, kMember);
        s->AddInt("vborder", v.vborder, kMember);
        s->AddInt("hspeed", v.hspeed, kMember);
        s->AddInt("vspeed", v.vspeed, kMember);
        s->AddInt("object", v.followObject, kMember);
        s->AddInt("cameraID", v.cameraId, kMember);
    }
}

// Needs a non-null info; AddLayers tests the pointer before calling. The result is a child struct
// of the layer holding the effect's name and one struct per parameter, each with its own values
// array.
void AddEffectInfo(ZQObjectBase* layer, const LayerEffectInfo* info) {
    ZQObjectBase* e = Struct_NewChildStruct(layer, "effectInfo");
    if (!e) return;
    e->AddString("name", info->name ? info->name : "", kMember);
    e->AddBool("singleLayerOnly", info->singleLayer, kMember);
    ScriptArray* params = Struct_NewChildArray(e, "effectParams", info->paramCount);
    for (int32_t p = 0; p < info->paramCount; p++) {
        const LayerEffectParam& prm = info->params[p];
        ZQObjectBase* s = Array_NewStructAt(params, p);
        if (!s) continue;
        s->AddString("name", prm.name ? prm.name : "", kMember);
        // The values array keeps its full length of prm.count even when the parameter has no
        // storage. In that case n is 0 and no element of prm.values is read, so a count of 4 with
        // null values gives four zeros.
        const int32_t n = prm.values ? prm.count : 0;
        ScriptArray* values = Struct_NewChildArray(s, "values", prm.count);
        for (int32_t k = 0; k < prm.count; k++) {
            RValue v;
            // Zero is the value that stays when storage is missing or when the kind is not one of
            // the four below.
            RValue_InitReal(&v, 0);
            if (k < n) {
                // The kind selects the element type behind the untyped values pointer: 1 float, 2
                // 32-bit integer, 3 one byte per boolean, 4 pointers to text. Reading with the
                // wrong type would use the wrong stride as well as the wrong format.
                switch (prm.kind) {
                case 1: RValue_InitReal(&v, static_cast<const float*>(prm.values)[k]); break;
                case 2: RValue_InitInt32(&v, static_cast<const int32_t*>(prm.values)[k]); break;
                case 3: RValue_InitBool(&v, static_cast<const uint8_t*>(prm.values)[k] != 0); break;
                case 4: {
                    const char* t = static_cast<char* const*>(prm.values)[k];
                    RValue_InitString(&v, t ? t : "");
                    break;
                }
                default: break;
                }
            }
            SetCell(values, k, v);
            // SetCell made its own copy, so the local value is released on each pass; this matters
            // for the text kind.
            RValue_Release(&v);
        }
    }
}

// Adds the members that belong to one element type. m_type must match the real class of el,
// because it alone decides which static_cast is made. An unknown type adds nothing, which leaves
// the struct with only the members AddLayers gave it.
void AddElementMembers(ZQObjectBase* s, const CLayerElementBase* el, bool tileData) {
    switch (el->m_type) {
    case LAYER_ELEMENT_BACKGROUND: {
        // A background element keeps its data behind a pointer that may be null; default data then
        // fills the same members, so the struct has the same shape either way.
        static const CLayerBackgroundData kNone;
        const auto* bg = static_cast<const CLayerBackgroundElement*>(el)->m_pBackground;
        const CLayerBackgroundData& b = bg ? *bg : kNone;
        s->AddBool("visible", b.visible, kMember);
        s->AddInt("sprite_index", b.index, kMember);
        s->AddBool("htiled", b.htiled, kMember);
        s->AddBool("vtiled", b.vtiled, kMember);
        s->AddReal("xscale", b.xscale, kMember);
        s->AddReal("yscale", b.yscale, kMember);
        s->AddBool("stretch", b.stretch, kMember);
        s->AddInt("blendColour", int32_t(b.blend), kMember);
        s->AddReal("blendAlpha", b.alpha, kMember);
        s->AddReal("image_index", b.imageIndex, kMember);
        s->AddReal("image_speed", b.imageSpeed, kMember);
        s->AddInt("speed_type", b.speedType, kMember);
        break;
    }
    case LAYER_ELEMENT_INSTANCE:
        s->AddInt("inst_id", static_cast<const CLayerInstanceElement*>(el)->m_instanceID, kMember);
        break;
    case LAYER_ELEMENT_SPRITE: {
        const auto* e = static_cast<const CLayerSpriteElement*>(el);
        s->AddInt("sprite_index", e->m_spriteIndex, kMember);
        s->AddReal("image_index", e->m_imageIndex, kMember);
        s->AddReal("image_speed", e->m_imageSpeed, kMember);
        s->AddInt("speed_type", e->m_speedType, kMember);
        s->AddReal("image_xscale", e->m_imageScaleX, kMember);
        s->AddReal("image_yscale", e->m_imageScaleY, kMember);
        s->AddReal("image_angle", e->m_imageAngle, kMember);
        s->AddInt("image_blend", int32_t(e->m_imageBlend), kMember);
        s->AddReal("image_alpha", e->m_imageAlpha, kMember);
        s->AddReal("x", e->m_x, kMember);
        s->AddReal("y", e->m_y, kMember);
        break;
    }
    case LAYER_ELEMENT_TILEMAP: {
        const auto* e = static_cast<const CLayerTilemapElement*>(el);
        s->AddReal("x", e->m_x, kMember);
        s->AddReal("y", e->m_y, kMember);
        s->AddInt("width", e->m_mapWidth, kMember);
        s->AddInt("height", e->m_mapHeight, kMember);
        s->AddInt("data_mask", int32_t(e->m_tiledataMask), kMember);
        s->AddInt("background_index", e->m_backgroundIndex, kMember);
        // Tile cells can be by far the largest part of the description, so the member exists only
        // when the caller asked for it.
        if (tileData) {
            // The product is taken in 64 bits, because width times height can pass the 32-bit
            // range. A map of 50000 by 50000 has 2500000000 cells, above 0x7fffffff, so n becomes
            // 0 and the tiles array is empty. Null tile storage or a size of zero or less ends the
            // same way.
            const int64_t cells = (e->m_pTiles && e->m_mapWidth > 0 && e->m_mapHeight > 0)
                                      ? int64_t(e->m_mapWidth) * e->m_mapHeight
                                      : 0;
            const int32_t n = cells > 0x7fffffff ? 0 : int32_t(cells);
            ScriptArray* a = Struct_NewChildArray(s, "tiles", n);
            // Runs from the last cell to the first, with i matching the index in m_pTiles, so the
            // array has the same order as the storage. A 64-bit integer holds no reference, so v
            // needs no release.
            for (int32_t i = n - 1; i >= 0; i--) {
                RValue v;
                RValue_InitInt64(&v, int64_t(e->m_pTiles[i]));
                SetCell(a, i, v);
            }
        }
        break;
    }
    case LAYER_ELEMENT_PARTICLESYSTEM: {
        const auto* e = static_cast<const CLayerParticleElement*>(el);
        s->AddReal("x", e->m_x, kMember);
        s->AddReal("y", e->m_y, kMember);
        s->AddInt("ps", e->m_ps, kMember);
        s->AddReal("xscale", e->m_imageScaleX, kMember);
        s->AddReal("yscale", e->m_imageScaleY, kMember);
        s->AddReal("angle", e->m_imageAngle, kMember);
        s->AddInt("blend", int32_t(e->m_imageBlend), kMember);
        s->AddReal("alpha", e->m_imageAlpha, kMember);
        break;
    }
    case LAYER_ELEMENT_TILE: {
        const auto* e = static_cast<const CLayerTileElement*>(el);
        s->AddBool("visible", e->m_visible, kMember);
        s->AddInt("sprite_index", e->m_index, kMember);
        s->AddReal("x", e->m_x, kMember);
        s->AddReal("y", e->m_y, kMember);
        s->AddInt("width", e->m_w, kMember);
        s->AddInt("height", e->m_h, kMember);
        s->AddReal("image_xscale", e->m_imageScaleX, kMember);
        s->AddReal("image_yscale", e->m_imageScaleY, kMember);
        s->AddReal("image_angle", e->m_reserved, kMember);
        s->AddInt("image_blend", int32_t(e->m_imageBlend), kMember);
        s->AddReal("image_alpha", e->m_imageAlpha, kMember);
        s->AddInt("xo", e->m_xo, kMember);
        s->AddInt("yo", e->m_yo, kMember);
        break;
    }
    case LAYER_ELEMENT_SEQUENCE: {
        const auto* e = static_cast<const CLayerSequenceElement*>(el);
        s->AddInt("seq_id", e->m_sequenceIndex, kMember);
        s->AddReal("image_speed", e->m_playbackSpeed, kMember);
        s->AddInt("speedType", e->m_speedType, kMember);
        s->AddReal("image_xscale", e->m_imageScaleX, kMember);
        s->AddReal("image_yscale", e->m_imageScaleY, kMember);
        s->AddReal("image_angle", e->m_imageAngle, kMember);
        s->AddInt("image_blend", int32_t(e->m_imageBlend), kMember);
        s->AddReal("image_alpha", e->m_imageAlpha, kMember);
        // Position and head position are cut to whole numbers here, so 10.75 is reported as 10,
        // while the other element types add x and y as reals.
        s->AddInt("x", int32_t(e->m_x), kMember);
        s->AddInt("y", int32_t(e->m_y), kMember);
        s->AddInt("head_position", int32_t(e->m_headPosition), kMember);
        break;
    }
    default: break;
    }
}

// Describes the layers in list order. The elements flag adds the nested element arrays; tileData
// is only passed on, so it has no effect when elements is false.
void AddLayers(ZQObjectBase* info, const CRoom* room, bool elements, bool tileData) {
    int32_t n = 0;
    // The list keeps no count that is used here, so it is walked once to size the array and a
    // second time to fill it.
    for (const CLayer* l = room->layersFirst; l; l = l->m_flink) n++;
    ScriptArray* a = Struct_NewChildArray(info, "layers", n);
    int32_t i = 0;
    for (const CLayer* l = room->layersFirst; l && i < n; l = l->m_flink, i++) {
        ZQObjectBase* s = Array_NewStructAt(a, i);
        // Skipping an entry still advances both the layer and the index through the loop header,
        // so later layers keep their places.
        if (!s) continue;
        s->AddInt("id", l->m_id, kMember);
        s->AddString("name", l->m_pName ? l->m_pName : "", kMember);
        s->AddInt("depth", l->m_depth, kMember);
        s->AddReal("xoffset", l->m_xoffset, kMember);
        s->AddReal("yoffset", l->m_yoffset, kMember);
        s->AddReal("hspeed", l->m_hspeed, kMember);
        s->AddReal("vspeed", l->m_vspeed, kMember);
        s->AddBool("visible", l->m_visible, kMember);
        // The two scripts and the effect are stored as values; only a method value yields a
        // number, and anything else shows as -1.
        s->AddReal("beginScript", CallableNumber(l->m_beginScript), kMember);
        s->AddReal("endScript", CallableNumber(l->m_endScript), kMember);
        s->AddReal("effect", CallableNumber(l->m_effect), kMember);
        s->AddBool("effectEnabled", l->m_effectEnabled, kMember);
        s->AddBool("effectToBeEnabled", l->m_effectEnabledThisFrame, kMember);
        s->AddInt("shaderID", l->m_shaderID, kMember);
        if (l->m_pEffectInfo) AddEffectInfo(s, l->m_pEffectInfo);
        // Without elements the layer struct has no "elements" member at all, rather than an empty
        // array.
        if (!elements) continue;
        int32_t m = 0;
        for (const CLayerElementBase* e = l->m_elementsFirst; e; e = e->m_flink) m++;
        ScriptArray* ea = Struct_NewChildArray(s, "elements", m);
        int32_t k = 0;
        for (const CLayerElementBase* e = l->m_elementsFirst; e && k < m; e = e->m_flink, k++) {
            ZQObjectBase* es = Array_NewStructAt(ea, k);
            if (!es) continue;
            // An element without a name gets no "name" member, unlike a layer, whose missing name
            // becomes an empty string.
            if (e->m_pName) es->AddString("name", e->m_pName, kMember);
            es->AddInt("id", e->m_id, kMember);
            es->AddInt("type", e->m_type, kMember);
            AddElementMembers(es, e, tileData);
        }
    }
}

// Reinterprets the bits of a record word as a float; a cast would convert the number instead. The
// word 0x3F800000 gives 1.0, where a cast would give 1065353216. memcpy does this without breaking
// the aliasing rules.
float WordFloat(int32_t w) {
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}

void AddInstances(ZQObjectBase* info, const CRoom* room) {
    const int64_t count = room->instanceList ? room->instanceList->count : 0;
    // A count that does not fit a 32-bit index is treated as no instances.
    const int32_t n = count > 0x7fffffff ? 0 : int32_t(count);
    ScriptArray* a = Struct_NewChildArray(info, "instances", n);
    for (int32_t i = 0; i < n; i++) {
        const uint8_t* rec = room->instanceList->items[i];
        ZQObjectBase* s = Array_NewStructAt(a, i);
        // The struct is created before the record is tested, so a null record leaves an empty
        // struct and the following records keep their index.
        if (!s || !rec) continue;
        // A record begins with twelve 32-bit words: x, y, object, id, creation code, x and y
        // scale, image speed, image index, colour, angle and pre-creation code. Copying them out
        // avoids reading integers through a byte pointer that may not be aligned. Words 5, 6, 7
        // and 10 hold float bits and go through WordFloat.
        int32_t w[12];
        std::memcpy(w, rec, sizeof w);
        s->AddInt("x", w[0], kMember);
        s->AddInt("y", w[1], kMember);
        // A record may name an object that does not exist (room_instance_add
        // stores any number): its name is then "<undefined>".
        const char* name = Object_Exists(w[2]) ? Object_GetName(w[2]) : nullptr;
        s->AddString("object_index", name ? name : "<undefined>", kMember);
        s->AddInt("id", w[3], kMember);
        // Code words are looked up in the code list, and CodeNumber turns a null entry into -1.
        s->AddReal("creation_code", CodeNumber(CodeList_Get(w[4])), kMember);
        s->AddReal("pre_creation_code", CodeNumber(CodeList_Get(w[11])), kMember);
        s->AddReal("xscale", WordFloat(w[5]), kMember);
        s->AddReal("yscale", WordFloat(w[6]), kMember);
        s->AddReal("image_speed", WordFloat(w[7]), kMember);
        s->AddInt("image_index", w[8], kMember);
        s->AddInt("colour", w[9], kMember);
        s->AddReal("angle", WordFloat(w[10]), kMember);
    }
}

void F_RoomExists(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t r = Arg_GetRef(args, 0, REFTYPE_ROOM, Room_Count(), nullptr, true, true);
    RValue_InitReal(&result, Room_Exists(r) ? 1 : 0);
}

void F_RoomGetName(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t r = Arg_GetRef(args, 0, REFTYPE_ROOM, Room_Count(), nullptr, true, false);
    // The name is asked for only when the room exists; both a missing room and a null name come
    // out as "<undefined>".
    const char* name = Room_Exists(r) ? Room_GetName(r) : nullptr;
    RValue_InitString(&result, name ? name : "<undefined>");
}

// Builds the nested description of a room. Arguments 1 to 5 are optional switches for views,
// instances, layers, layer elements and tile data, in that order.
void F_RoomGetInfo(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    CRoom* room = RoomOf(args, 0);
    bool flags[5] = {true, true, true, true, true};
    // Switches that were not passed stay true. With an argc of 3, arguments 1 and 2 set views and
    // instances, while layers, elements and tile data are still included.
    for (int32_t i = 1; i <= 5 && i < argc; i++) flags[i - 1] = Arg_GetBool(args, i);
    if (!room) return;
    RValue v;
    Struct_InitPlain(&v);
    ZQObjectBase* info = v.pObj;
    // Creating the child arrays and structs allocates many more objects, so the top struct is held
    // as a root until it has been handed to the result.
    GCRootScope root(info);
    info->AddInt("width", room->width, kMember);
    info->AddInt("height", room->height, kMember);
    info->AddBool("persistent", room->persistent, kMember);
    info->AddInt("colour", int32_t(room->colour), kMember);
    info->AddReal("creationCode", CodeNumber(room->creationCode), kMember);
    info->AddBool("physicsWorld", room->physicsWorld, kMember);
    info->AddInt("physicsGravityX", room->physicsGravityX, kMember);
    info->AddInt("physicsGravityY", room->physicsGravityY, kMember);
    info->AddReal("physicsPixToMeters", room->physicsPixelsToMetres, kMember);
    info->AddBool("enableViews", room->viewsEnabled, kMember);
    info->AddBool("clearDisplayBuffer", room->clearDisplayBuffer, kMember);
    info->AddBool("clearViewportBackground", room->clearViewBackground, kMember);
    if (flags[0]) AddViews(info, room);
    // Layers take three switches: flags[2] decides whether they appear at all, and flags[3] and
    // flags[4] matter only inside them.
    if (flags[2]) AddLayers(info, room, flags[3], flags[4]);
    if (flags[1]) AddInstances(info, room);
    // The old result is released before being overwritten. v is not released afterwards, so its
    // reference passes to the result.
    RValue_Release(&result);
    result = v;
}

void F_RoomSetWidth(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    CRoom* room = RoomOf(args, 0);
    // The value is read before the room is tested, so the argument is still examined for a missing
    // room; the other setters keep the same order.
    const int32_t n = Arg_GetInt32(args, 1);
    if (room) room->width = n;
}

void F_RoomSetHeight(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    CRoom* room = RoomOf(args, 0);
    const int32_t n = Arg_GetInt32(args, 1);
    if (room) room->height = n;
}

void F_RoomSetPersistent(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    CRoom* room = RoomOf(args, 0);
    const bool on = Arg_GetBool(args, 1);
    if (room) room->persistent = on;
}

void F_RoomSetBackgroundColour(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    CRoom* room = RoomOf(args, 0);
    const int32_t colour = Arg_GetInt32(args, 1);
    const bool show = Arg_GetBool(args, 2);
    if (!room) return;
    // The colour is kept unsigned and room_get_info casts it back, so a script that sets -1 reads
    // -1 again although 0xFFFFFFFF is stored.
    room->colour = uint32_t(colour);
    room->showColour = show;
}

// The view slot of a room, made when the room has none there yet.
RoomView* ViewOf(CRoom* room, int32_t view) {
    // Valid views are 0 to 7, the size of the room's view table. Callers get null for a bad room
    // or view and then change nothing.
    if (!room || view < 0 || view > 7) return nullptr;
    // The new view stays in the room's slot, so the caller must not delete it. Fields the caller
    // does not set keep their defaults.
    if (!room->views[view]) room->views[view] = new RoomView();
    return room->views[view];
}

void F_RoomSetViewport(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    CRoom* room = RoomOf(args, 0);
    const int32_t view = Arg_GetInt32(args, 1);
    const bool visible = Arg_GetBool(args, 2);
    const int32_t x = Arg_GetInt32(args, 3), y = Arg_GetInt32(args, 4);
    const int32_t w = Arg_GetInt32(args, 5), h = Arg_GetInt32(args, 6);
    // Only visibility and the port rectangle change; the view rectangle, borders, followed object
    // and camera keep their values.
    if (RoomView* v = ViewOf(room, view)) {
        v->visible = visible;
        v->portX = x;
        v->portY = y;
        v->portW = w;
        v->portH = h;
    }
}

// Returns a five-element array: visible as 0 or 1, then port x, y, width and height. A missing
// room or a view outside 0 to 7 gives five zeros, while a valid view that was never set up gives
// the RoomView defaults.
void F_RoomGetViewport(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    CRoom* room = RoomOf(args, 0);
    const int32_t view = Arg_GetInt32(args, 1);
    double values[5] = {0, 0, 0, 0, 0};
    if (room && view >= 0 && view <= 7) {
        static const RoomView kDefault;
        const RoomView& v = room->views[view] ? *room->views[view] : kDefault;
        values[0] = v.visible ? 1 : 0;
        values[1] = v.portX;
        values[2] = v.portY;
        values[3] = v.portW;
        values[4] = v.portH;
    }
    ScriptArray* a = Array_Create();
    RValue arr;
    RValue_InitArray(&arr, a);
    // The cells are written only once the array exists and has its full length.
    if (a && Array_SetLength(a, 5))
        for (int32_t i = 0; i < 5; i++) {
            RValue v;
            RValue_InitReal(&v, values[i]);
            SetCell(a, i, v);
        }
    RValue_Release(&result);
    result = arr;
}

void F_RoomSetViewEnabled(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    CRoom* room = RoomOf(args, 0);
    const bool on = Arg_GetBool(args, 1);
    if (room) room->viewsEnabled = on;
}

void F_RoomGetCamera(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    CRoom* room = RoomOf(args, 0);
    const int32_t view = Arg_GetInt32(args, 1);
    int32_t id = -1;
    // An empty slot answers with the camera of a temporary default RoomView, so asking does not
    // create the slot. A missing room or a bad view gives -1.
    if (room && view >= 0 && view <= 7) id = room->views[view] ? room->views[view]->cameraId : RoomView().cameraId;
    RValue_InitReal(&result, id);
}

void F_RoomSetCamera(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    CRoom* room = RoomOf(args, 0);
    const int32_t view = Arg_GetInt32(args, 1);
    const int32_t camera = Arg_GetInt32(args, 2);
    if (RoomView* v = ViewOf(room, view)) v->cameraId = camera;
}

void F_RoomAdd(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitReal(&result, Room_Add()); }

void F_RoomDuplicate(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t source = RoomArg(args, 0);
    // A missing source skips the copy and gives -1, which then finds no room below and ends the
    // handler.
    const int32_t copy = Room_Exists(source) ? Room_Duplicate(source) : -1;
    RValue_InitReal(&result, copy);
    CRoom* room = Room_Get(copy);
    if (!room) return;
    // The copy's cameras outlive the room that is running now.
    for (RoomView* v : room->views)
        if (v && v->cameraId != -1)
            if (CCamera* c = g_CameraManager.GetCamera(v->cameraId)) c->temporary = false;
}

void F_RoomAssign(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    // Both rooms are read as plain integers rather than through RoomArg, and Room_Assign judges
    // them; its false return becomes the script error.
    const int32_t dest = Arg_GetInt32(args, 0);
    const int32_t source = Arg_GetInt32(args, 1);
    if (!Room_Assign(dest, source)) Error_Raise("Error assigning a room.");
}

void F_RoomInstanceAdd(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    CRoom* room = RoomOf(args, 0);
    const float x = Arg_GetFloat(args, 1), y = Arg_GetFloat(args, 2);
    const int32_t obj = Arg_GetInt32(args, 3);
    // The result is an instance reference made from what AddRecordInstance returns, or a reference
    // holding -1 when there is no room.
    RValue_InitRef(&result, REFTYPE_INSTANCE, room ? room->AddRecordInstance(obj, x, y) : -1);
}

void F_RoomInstanceClear(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    if (CRoom* room = RoomOf(args, 0)) room->ClearRecordInstances();
}

// Maps script names to handlers. The colour and color spellings share one handler, so a change to
// it reaches both.
const BuiltinImpl kFunctionRoomImpls[] = {
    {"room_exists", F_RoomExists},
    {"room_get_name", F_RoomGetName},
    {"room_get_info", F_RoomGetInfo},
    {"room_set_width", F_RoomSetWidth},
    {"room_set_height", F_RoomSetHeight},
    {"room_set_persistent", F_RoomSetPersistent},
    {"room_set_background_colour", F_RoomSetBackgroundColour},
    {"room_set_background_color", F_RoomSetBackgroundColour},
    {"room_set_viewport", F_RoomSetViewport},
    {"room_get_viewport", F_RoomGetViewport},
    {"room_set_view_enabled", F_RoomSetViewEnabled},
    {"room_get_camera", F_RoomGetCamera},
    {"room_set_camera", F_RoomSetCamera},
    {"room_add", F_RoomAdd},
    {"room_duplicate", F_RoomDuplicate},
    {"room_assign", F_RoomAssign},
    {"room_instance_add", F_RoomInstanceAdd},
    {"room_instance_clear", F_RoomInstanceClear},
};

}  // namespace

// Until this has run, the handlers above are not provided under their names, since they are local
// to this file.
void RoomResource_ProvideBuiltins() { Builtin_Provide(kFunctionRoomImpls); }
