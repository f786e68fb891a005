// Layer builtins: finding, creating, removing and changing layers, moving
// elements, instances on layers, activation by layer, the target room and the
// forced drawing depth; and the background, sprite and legacy tile element
// builtins that share their frame.
#include "builtins/Function_Layer.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "core/Support_Various.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "core/ScriptArray.h"
#include "graphics/Graphics_View.h"
#include "instance/Instance.h"
#include "instance/Instance_Services.h"
#include "room/Room_Class.h"
#include "room/Room_Draw.h"
#include "room/Room_Layers.h"
#include "game/Object_Class.h"

using namespace CLayerManager;

// Implements the layer and layer-element functions that scripts call, as small handlers gathered
// in one table that is handed over at the end of the file. A handler typically writes its failure
// value into result, checks the argument count, resolves the target room and then the layer or
// element, and acts only when that lookup succeeds. Property accessors are stamped out by macros,
// while creation, removal and moves go through the layer manager. Activation and depth changes to
// instances are also queued in global lists for later processing. The target room and the forced
// depth are globals that persist between calls.
bool Layer_CheckCount(int32_t argc, int32_t n, const char* name) {
    if (argc == n) return true;
    Error_Raise("%s() - wrong number of arguments", name);
    return false;
}

// The argument's type picks the lookup: a string is tried as a name, anything else is converted to
// an id. The string "12" therefore finds a layer named 12, not the layer with id 12. A null room
// gives null before the argument is read, so callers may pass GetTargetRoom() straight in.
CLayer* Layer_FromArg(CRoom* room, const RValue* args, int32_t i) {
    if (!room) return nullptr;
    if (args[i].Kind() == VALUE_STRING) return GetLayerFromName(room, Arg_GetString(args, i));
    return GetLayerFromID(room, Arg_GetInt32(args, i));
}

// A missing room and an unknown layer raise the same text. The null is still returned afterwards,
// so callers must test it and leave before they use the layer.
CLayer* Layer_FromArgOrRaise(CRoom* room, const RValue* args, int32_t i, const char* error) {
    CLayer* l = Layer_FromArg(room, args, i);
    if (!l) Error_Raise("%s", error);
    return l;
}

// A kind of 0 accepts an element of whatever type. Callers that static_cast the result must pass
// the matching kind, because this comparison is what makes their cast valid. No room, an unknown
// id and a wrong type all come back as the same null.
CLayerElementBase* Layer_ElementFromArg(const RValue* args, int32_t i, int32_t kind) {
    CRoom* room = GetTargetRoom();
    if (!room) return nullptr;
    CLayerElementBase* el = GetElementFromID(room, Arg_GetInt32(args, i), nullptr);
    if (!el || (kind != 0 && el->m_type != kind)) return nullptr;
    return el;
}

namespace {

// Gives the handlers the one signature that the table at the end needs. The two instance
// parameters have no names, so a body written with this macro cannot refer to the calling
// instances, only to result, argc and args.
#define LAYER_FN(name)                                                                                \
    void name([[maybe_unused]] RValue& result, CInstance*, CInstance*, [[maybe_unused]] int32_t argc, \
              [[maybe_unused]] RValue* args)

// Handlers call this twice on the success path, first with the default and then with the real
// answer. Ids and depths are int32_t values, which a double holds exactly.
void Real(RValue& r, double v) { RValue_InitReal(&r, v); }
// The text goes in as an argument to "%s" rather than as the format, so a percent sign in a
// message is printed as it stands.
void Say(const char* text) { g_pConsole->Output("%s", text); }

// Raises text when argc differs from n.
bool CountIs(int32_t argc, int32_t n, const char* text) {
    // Unlike Layer_CheckCount, which builds its message from a function name, this takes the
    // finished text, for the handlers whose wording differs. As there, the caller must return on
    // false, since args may hold fewer entries than the body reads.
    if (argc == n) return true;
    Error_Raise("%s", text);
    return false;
}

// An empty vector is passed on as a count of 0, so a caller that wants a marker value instead, as
// F_LayerGetIdAtDepth does, has to test for empty first.
void MakeReals(RValue& result, const std::vector<double>& values) {
    Array_MakeReals(&result, int32_t(values.size()), values.data());
}

// Either flag is enough: an instance still waiting for its destruction counts as dead just like
// one already destroyed.
bool IsDeadInstance(const CInstance* i) {
    return (i->m_Instflags & (INSTFLAG_DESTROYED | INSTFLAG_DESTROY_PENDING)) != 0;
}

// Null has three causes here: no element, an element of another type, or an instance element whose
// instance has not been made, such as those F_LayerAddInstance stores in a room that is not
// current. Callers skip all three alike.
CInstance* ElInstance(CLayerElementBase* e) {
    return e && e->m_type == LAYER_ELEMENT_INSTANCE ? static_cast<CLayerInstanceElement*>(e)->m_pInstance : nullptr;
}

// ---------------------------------------------------------------------------
// Layer properties.

#define LAYER_SET(fn, name, store, unknownSays)                                                 \
    LAYER_FN(fn) {                                                                              \
        Real(result, -1);                                                                       \
        if (!Layer_CheckCount(argc, 2, name)) return;                                           \
        CLayer* l = Layer_FromArg(GetTargetRoom(), args, 0);                                    \
        if (!l) {                                                                               \
            if (unknownSays) Say(name "() - could not find specified layer in current room\n"); \
            return;                                                                             \
        }                                                                                       \
        store;                                                                                  \
    }
// The default is stored before the count check, so a wrong count and an unknown layer both leave
// def in result. The value expression may use l, since it is expanded after the null test. Here
// unknownSays is the message itself or nullptr, while in LAYER_SET it is a bool and the message is
// built from the name.
#define LAYER_GET(fn, name, def, value, unknownSays)         \
    LAYER_FN(fn) {                                           \
        Real(result, def);                                   \
        if (!Layer_CheckCount(argc, 1, name)) return;        \
        CLayer* l = Layer_FromArg(GetTargetRoom(), args, 0); \
        if (!l) {                                            \
            if (unknownSays) Say(unknownSays);               \
            return;                                          \
        }                                                    \
        Real(result, value);                                 \
    }

// The third macro argument is a whole statement pasted in after the layer has been found, so
// args[1] is not converted for an unknown layer. These setters leave -1 in result even when they
// succeed, so a script cannot tell success from failure by the return value. The last argument
// decides whether an unknown layer is reported on the console.
LAYER_SET(F_LayerX, "layer_x", l->m_xoffset = Arg_GetFloat(args, 1), false)
LAYER_SET(F_LayerY, "layer_y", l->m_yoffset = Arg_GetFloat(args, 1), false)
LAYER_SET(F_LayerHspeed, "layer_hspeed", l->m_hspeed = Arg_GetFloat(args, 1), false)
LAYER_SET(F_LayerVspeed, "layer_vspeed", l->m_vspeed = Arg_GetFloat(args, 1), false)
LAYER_SET(F_LayerSetVisible, "layer_set_visible", l->m_visible = Arg_GetBool(args, 1), true)
LAYER_SET(F_LayerShader, "layer_shader", l->m_shaderID = Arg_GetInt32(args, 1), false)
LAYER_SET(F_LayerScriptBegin, "layer_script_begin", l->SetBeginScript(&args[1]), false)
LAYER_SET(F_LayerScriptEnd, "layer_script_end", l->SetEndScript(&args[1]), false)
LAYER_GET(F_LayerGetX, "layer_get_x", 0, l->m_xoffset, nullptr)
LAYER_GET(F_LayerGetY, "layer_get_y", 0, l->m_yoffset, nullptr)
LAYER_GET(F_LayerGetHspeed, "layer_get_hspeed", 0, l->m_hspeed, nullptr)
LAYER_GET(F_LayerGetVspeed, "layer_get_vspeed", 0, l->m_vspeed, nullptr)
LAYER_GET(F_LayerGetVisible, "layer_get_visible", 0, l->m_visible ? 1 : 0,
          "layer_get_visible() - could not find specified layer in current room\n")
LAYER_GET(F_LayerGetShader, "layer_get_shader", -1, l->m_shaderID, nullptr)
LAYER_GET(F_LayerGetDepth, "layer_get_depth", -1, l->m_depth, "layer_get_depth() - layer not found in current room\n")
LAYER_GET(F_LayerExists, "layer_exists", 0, 1, nullptr)

void CopyScript(RValue& result, const RValue& stored) {
    // On entry result holds the -1 its callers stored as their default; that number is replaced as
    // a whole, so the caller sees either -1 for an unknown layer or the stored script value.
    RValue_InitUndefined(&result);
    RValue_Copy(&result, &stored);
}
// A wrong count raises an error, but an unknown layer is silent and simply leaves -1.
LAYER_FN(F_LayerGetScriptBegin) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 1, "layer_get_script_begin")) return;
    if (CLayer* l = Layer_FromArg(GetTargetRoom(), args, 0)) CopyScript(result, l->m_beginScript);
}
LAYER_FN(F_LayerGetScriptEnd) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 1, "layer_get_script_end")) return;
    if (CLayer* l = Layer_FromArg(GetTargetRoom(), args, 0)) CopyScript(result, l->m_endScript);
}

// The argument is read as a string and looked up by name only. It does not go through
// Layer_FromArg, so a number is not tried as an id.
LAYER_FN(F_LayerGetId) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 1, "layer_get_id")) return;
    const char* name = Arg_GetString(args, 0);
    if (CLayer* l = GetLayerFromName(GetTargetRoom(), name)) Real(result, l->m_id);
}

// The answer is an array even on failure, when it has the single entry -1, so scripts can index it
// without a type check. With layers 3 and 7 at depth 100, of which 7 is dynamic, asking for 100
// gives [3]; asking for a depth nobody uses gives [-1].
LAYER_FN(F_LayerGetIdAtDepth) {
    const double none = -1;
    CRoom* room = GetTargetRoom();
    if (!room) return Array_MakeReals(&result, 1, &none);
    if (argc != 1) {
        Error_Raise("layer_get_id_at_depth() - takes a single argument");
        return Array_MakeReals(&result, 1, &none);
    }
    const int32_t depth = Arg_GetInt32(args, 0);
    std::vector<double> ids;
    // Several layers may share a depth, so the walk covers the whole list instead of stopping at
    // the first match. Ids come out in list order, and dynamic layers are left out, as in
    // F_LayerGetAll.
    for (CLayer* l = room->layersFirst; l; l = l->m_flink)
        if (l->m_depth == depth && !l->m_dynamic) ids.push_back(l->m_id);
    if (ids.empty()) return Array_MakeReals(&result, 1, &none);
    MakeReals(result, ids);
}

// Arguments beyond the second are ignored, and a missing name is allowed. No target room and a
// failed AddLayer end in the same error with -1 as the result.
LAYER_FN(F_LayerCreate) {
    Real(result, -1);
    if (argc < 1) {
        Error_Raise("layer_create() - must have at least 1 argument");
        return;
    }
    const int32_t depth = Arg_GetInt32(args, 0);
    const char* name = argc >= 2 ? Arg_GetString(args, 1) : nullptr;
    CRoom* room = GetTargetRoom();
    CLayer* l = room ? AddLayer(room, depth, name) : nullptr;
    if (!l) {
        Error_Raise("layer_create() - can't create layer");
        return;
    }
    // The generated name contains the layer's id, which exists only after AddLayer has run, so it
    // has to be put in place afterwards. Id 26 gives "_layer_1a".
    if (!name) {
        // Sixteen bytes are exactly enough: six for "_layer", one for the underscore, up to eight
        // hex digits for a 32-bit id and one for the terminator. A longer prefix needs a larger
        // buffer, or snprintf would cut off the id.
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s_%x", "_layer", uint32_t(l->m_id));
        // m_ownsName says whether m_pName is memory that the layer must free. An owned name is
        // released before the pointer is overwritten, and the flag is set below because the
        // duplicate now belongs to the layer.
        if (l->m_ownsName) KN_FREE(l->m_pName);
        l->m_pName = String_Duplicate(buf);
        l->m_ownsName = true;
    }
    Real(result, l->m_id);
}

// The result is -1 whether or not a layer was removed. A null room gives a null layer, so it
// leaves with the console message before RemoveLayer is reached.
LAYER_FN(F_LayerDestroy) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 1, "layer_destroy")) return;
    CRoom* room = GetTargetRoom();
    CLayer* l = Layer_FromArg(room, args, 0);
    if (!l) return Say("layer_destroy() - layer not found in current room\n");
    RemoveLayer(room, l->m_id);
}

LAYER_FN(F_LayerDestroyInstances) {
    Real(result, -1);
    if (!CountIs(argc, 1, "layer_destroy_instances() - takes one argument")) return;
    CRoom* room = GetTargetRoom();
    if (!room) return;
    CLayer* l = Layer_FromArg(room, args, 0);
    if (!l) return Say("layer_destroy_instances() - can't find specified layer\n");
    // Destroy events may remove or add elements: work from the ids taken
    // first, each looked up again before it is removed.
    std::vector<int32_t> ids;
    for (CLayerElementBase* e = l->m_elementsFirst; e; e = e->m_flink)
        if (e->m_type == LAYER_ELEMENT_INSTANCE) ids.push_back(e->m_id);
    // The id is copied before the first removal, because a Destroy event may remove the layer
    // itself and l must not be read in the loop below.
    const int32_t layerId = l->m_id;
    for (int32_t id : ids) {
        CLayer* on = nullptr;
        CLayerElementBase* e = GetElementFromID(room, id, &on);
        // An earlier Destroy event may have removed this element or moved it to another layer.
        // Both are skipped, so an instance that has left the layer in the meantime survives.
        if (!e || e->m_type != LAYER_ELEMENT_INSTANCE || !on || on->m_id != layerId) continue;
        // Both flags are the opposite of those that RemoveAnyElement and the other-room branch of
        // F_LayerAddInstance pass, so these calls are not interchangeable.
        RemoveElement(room, id, false, true);
    }
}

// Works in two ways. In the current room the live instance is taken off its old layer and put on
// the new one. In another room only a stored element that carries the instance id is created. The
// result stays -1 in both cases.
LAYER_FN(F_LayerAddInstance) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 2, "layer_add_instance")) return;
    CRoom* room = GetTargetRoom();
    CLayer* l =
        Layer_FromArgOrRaise(room, args, 0, "layer_add_instance() - could not find specified layer in current room");
    if (!l) return;
    const int32_t id = Arg_GetInt32(args, 1);
    if (room == g_CurrentRoom) {
        // A negative id is never looked up and ends in the same error as an id that no instance
        // has.
        CInstance* inst = id >= 0 ? InstanceMap_Find(id) : nullptr;
        if (!inst) {
            Error_Raise("layer_add_instance() - could not find specified instance");
            return;
        }
        // The instance must leave its present layer before it joins the new one, or it would have
        // an element on both.
        if (inst->m_Instflags & INSTFLAG_ON_LAYER) {
            if (CLayer* cur = GetLayerFromID(room, inst->layer)) {
                RemoveInstanceFromLayer(room, cur, inst);
            } else {
                // The instance claims to be on a layer, but its layer id no longer resolves in
                // this room. There is no list to take it from, so its own record is reset by hand
                // before it is added again.
                inst->m_Instflags &= ~INSTFLAG_ON_LAYER;
                inst->layer = -1;
            }
        }
        AddInstanceToLayer(room, l, inst);
        return;
    }
    // Another room: only its stored layers exist; the element takes effect
    // when that room's run-time parts are made.
    if (CLayerElementBase** found = room->instanceElementMap.FindValue(id)) {
        // The map is keyed by instance id, so an instance already placed in that room loses its
        // old element first and does not end up with two. An entry that is null or whose element
        // has no layer is left alone. The pointer is taken out of the map slot before the removal.
        CLayerElementBase* old = *found;
        if (old && old->m_layer) RemoveElement(room, old->m_id, true, false);
    }
    // The id is stored without a check that such an instance exists, unlike in the current room,
    // and the instance pointer stays null. ElInstance therefore returns null for this element.
    CLayerInstanceElement* el = NewInstanceElement();
    el->m_instanceID = id;
    el->m_pInstance = nullptr;
    // The final false means the element is not made at once; AddToLayer passes true there only for
    // the current room.
    AddNewElement(room, l, el, false);
}

// The second argument may be an instance id or an object index. Neither an unknown layer nor an
// unknown instance raises an error: both print a message and leave false.
LAYER_FN(F_LayerHasInstance) {
    RValue_InitBool(&result, false);
    if (!Layer_CheckCount(argc, 2, "layer_has_instance")) return;
    CLayer* l = Layer_FromArg(GetTargetRoom(), args, 0);
    if (!l) return Say("layer_has_instance() - could not find specified layer in current room\n");
    const int32_t target = Arg_GetInt32(args, 1);
    // Values above 99999 are taken as instance ids and the rest as object indices. So 100001 asks
    // about one instance, while 5 asks whether the layer holds an instance of object 5 or of an
    // object descended from it.
    if (target > 99999) {
        CInstance* inst = InstanceMap_Find(target);
        if (!inst) return Say("layer_has_instance() - could not find specified instance\n");
        // Both conditions are needed: the layer field counts only while the on-layer flag is set,
        // so a leftover id in it gives no false match.
        RValue_InitBool(&result, (inst->m_Instflags & INSTFLAG_ON_LAYER) && inst->layer == l->m_id);
        return;
    }
    for (CLayerElementBase* e = l->m_elementsFirst; e; e = e->m_flink) {
        CInstance* inst = ElInstance(e);
        // Elements without a made instance are passed over, so the object search cannot match an
        // entry that has only an instance id. Instances marked as destroyed are not filtered out
        // here, unlike in F_LayerGetAllElements.
        if (!inst || !inst->object) continue;
        if (inst->object->m_index == target || inst->object->IsDescendantOf(target)) {
            RValue_InitBool(&result, true);
            return;
        }
    }
}

// No count check: a call without an argument does nothing.
LAYER_FN(F_LayerSetTargetRoom) {
    (void)result;
    // The number is stored as given, with no check that such a room exists. It stays in force for
    // later calls until it is set again or reset to -1.
    if (argc >= 1) g_LayerTargetRoom = Arg_GetInt32(args, 0);
}
LAYER_FN(F_LayerGetTargetRoom) { Real(result, g_LayerTargetRoom); }
LAYER_FN(F_LayerResetTargetRoom) { g_LayerTargetRoom = -1; }

// A room whose layers are all dynamic, or that has none, gives an array without entries, whereas a
// wrong count or a missing room gives the number -1. Scripts have to tell the two apart by type.
LAYER_FN(F_LayerGetAll) {
    Real(result, -1);
    if (argc != 0) {
        Error_Raise("layer_get_all() - doesn't take any arguments");
        return;
    }
    CRoom* room = GetTargetRoom();
    if (!room) return;
    std::vector<double> ids;
    for (CLayer* l = room->layersFirst; l; l = l->m_flink)
        if (!l->m_dynamic) ids.push_back(l->m_id);
    MakeReals(result, ids);
}

LAYER_FN(F_LayerGetAllElements) {
    Real(result, -1);
    if (!CountIs(argc, 1, "layer_get_all_elements() - takes one argument")) return;
    CRoom* room = GetTargetRoom();
    if (!room) return;
    CLayer* l = Layer_FromArg(room, args, 0);
    if (!l) return Say("layer_get_all_elements() - can't find specified layer\n");
    std::vector<double> ids;
    // A negative count is raised to 0 before the cast. Turned into size_t, -1 would become the
    // largest possible value and reserve would throw.
    ids.reserve(size_t(l->m_elementCount > 0 ? l->m_elementCount : 0));
    // The count limits the ids collected, not the elements visited. With a count of 3 and one dead
    // instance, the walk goes on to the end of the list and returns two ids.
    for (CLayerElementBase* e = l->m_elementsFirst; e && int32_t(ids.size()) < l->m_elementCount; e = e->m_flink) {
        CInstance* inst = ElInstance(e);
        // Only elements with a dead instance are dropped. Those without an instance pointer,
        // including instance elements not yet made, are still listed.
        if (inst && IsDeadInstance(inst)) continue;
        ids.push_back(e->m_id);
    }
    MakeReals(result, ids);
}

// A layer without a name still gives a string, while an unknown layer gives the number -1 and no
// message.
LAYER_FN(F_LayerGetName) {
    Real(result, -1);
    if (!CountIs(argc, 1, "layer_get_name() - takes a layer name or ID")) return;
    CLayer* l = Layer_FromArg(GetTargetRoom(), args, 0);
    if (!l) return;
    RValue_InitString(&result, l->m_pName ? l->m_pName : "");
}

LAYER_FN(F_LayerDepth) {
    Real(result, -1);
    if (!CountIs(argc, 2, "layer_depth() - wrong number of parameters")) return;
    CRoom* room = GetTargetRoom();
    if (!room) return;
    CLayer* l = Layer_FromArg(room, args, 0);
    if (!l) return Say("layer_depth() - can't find specified layer\n");
    const int32_t depth = Arg_GetInt32(args, 1);
    // An unchanged depth ends the call here, so no instance is queued for nothing.
    if (depth == l->m_depth) return;
    // The layer's own depth changes first, then that of its instances. Other element types have no
    // depth updated here.
    SetLayerDepth(room, l, depth, false);
    for (CLayerElementBase* e = l->m_elementsFirst; e; e = e->m_flink)
        if (CInstance* inst = ElInstance(e)) {
            // The instance gets the new depth right away and is also queued for the deferred depth
            // handling. A float holds whole numbers exactly only up to 16777216, so a depth of
            // 16777217 is stored on the instance as 16777216, while the layer is given the
            // integer.
            inst->i_depth = float(depth);
            g_DeferredDepthChanges.AddOnce(inst);
        }
}

LAYER_FN(F_LayerGetElementLayer) {
    Real(result, -1);
    if (!CountIs(argc, 1, "layer_get_element_layer() - takes a single parameter")) return;
    CRoom* room = GetTargetRoom();
    if (!room) return Say("layer_get_element_layer() - room is invalid\n");
    // Filled in by the lookup. It starts as null because an element can be found without a layer,
    // which is reported separately below.
    CLayer* on = nullptr;
    CLayerElementBase* e = GetElementFromID(room, Arg_GetInt32(args, 0), &on);
    if (!e) return Say("layer_get_element_layer() - can't find specified element\n");
    if (!on) return Say("layer_get_element_layer() - element is not on a valid layer\n");
    Real(result, on->m_id);
}

LAYER_FN(F_LayerGetElementType) {
    Real(result, -1);
    if (!CountIs(argc, 1, "layer_get_element_type() - takes a single parameter")) return;
    CRoom* room = GetTargetRoom();
    if (!room) return Say("layer_get_element_type() - room is invalid\n");
    CLayerElementBase* e = GetElementFromID(room, Arg_GetInt32(args, 0), nullptr);
    if (!e) return Say("layer_get_element_type() - can't find specified element\n");
    Real(result, e->m_type);
}

LAYER_FN(F_LayerElementMove) {
    Real(result, -1);
    if (!CountIs(argc, 2, "layer_element_move() - takes two parameters")) return;
    CRoom* room = GetTargetRoom();
    if (!room) return Say("layer_element_move() - room is invalid\n");
    CLayerElementBase* e = GetElementFromID(room, Arg_GetInt32(args, 0), nullptr);
    if (!e) return Say("layer_element_move() - can't find specified element\n");
    // The target is looked up by id only, so unlike in most layer functions a layer name is not
    // accepted here.
    CLayer* target = GetLayerFromID(room, Arg_GetInt32(args, 1));
    if (!target) return Say("layer_element_move() - can't find target layer\n");
    MoveElement(room, e, target);
}

// The depth is clamped and stored even when the first argument turns forcing off, so
// F_LayerGetForcedDepth reports the last value given, not whether it is in use. Result is left
// untouched.
LAYER_FN(F_LayerForceDrawDepth) {
    if (!CountIs(argc, 2, "layer_force_draw_depth() - takes two parameters")) return;
    g_LayerDepthForced = Arg_GetBool(args, 0);
    g_LayerForcedDepth = GR_ClampDepth(float(Arg_GetInt32(args, 1)));
}
LAYER_FN(F_LayerIsDrawDepthForced) { Real(result, g_LayerDepthForced ? 1 : 0); }
LAYER_FN(F_LayerGetForcedDepth) { Real(result, g_LayerForcedDepth); }

// ---------------------------------------------------------------------------
// Activation by layer. Elements of deactivated instances stand at the end of
// a layer's list, so each walk stops at the first instance already in the
// wanted state.

LAYER_FN(F_InstanceActivateLayer) {
    Real(result, 0);
    if (!Layer_CheckCount(argc, 1, "instance_activate_layer")) return;
    CLayer* l = Layer_FromArg(GetTargetRoom(), args, 0);
    if (!l) return;
    // Goes backwards because the deactivated instances stand at the tail. Tiles, sprites and
    // instance elements without an instance are stepped over with continue; only an instance that
    // is already active ends the walk.
    for (CLayerElementBase* e = l->m_elementsLast; e; e = e->m_blink) {
        CInstance* inst = ElInstance(e);
        if (!inst) continue;
        if (!(inst->m_Instflags & INSTFLAG_DEACTIVATED)) break;
        // The instance's state changes now, but it is also queued, since its move between the
        // room's active and deactivated lists comes later. Until then the cached lists in
        // Function_Instance have to look in both places, so a change without the queue entry would
        // leave it in the wrong list.
        inst->SetDeactivated(false);
        g_PendingActivationChanges.AddOnce(inst);
    }
}

LAYER_FN(F_InstanceDeactivateLayer) {
    Real(result, 0);
    if (!Layer_CheckCount(argc, 1, "instance_deactivate_layer")) return;
    CLayer* l = Layer_FromArg(GetTargetRoom(), args, 0);
    if (!l) return;
    // The mirror image of F_InstanceActivateLayer: it goes forwards from the active end and stops
    // at the first deactivated instance. If new instances were ever linked behind deactivated
    // ones, this walk would miss them.
    for (CLayerElementBase* e = l->m_elementsFirst; e; e = e->m_flink) {
        CInstance* inst = ElInstance(e);
        if (!inst) continue;
        if (inst->m_Instflags & INSTFLAG_DEACTIVATED) break;
        inst->SetDeactivated(true);
        g_PendingActivationChanges.AddOnce(inst);
    }
}

// ---------------------------------------------------------------------------
// Background and sprite elements.

CLayerBackgroundData* BackgroundOf(const RValue* args) {
    // Null can mean that there is no such background element or that the element has no data
    // block. The accessors work on the data block, not on the element, and treat both cases alike.
    auto* e = static_cast<CLayerBackgroundElement*>(Layer_ElementFromArg(args, 0, LAYER_ELEMENT_BACKGROUND));
    return e ? e->m_pBackground : nullptr;
}
// The cast is valid because Layer_ElementFromArg has already compared the type, and a null passes
// through it unchanged.
CLayerSpriteElement* SpriteElOf(const RValue* args) {
    return static_cast<CLayerSpriteElement*>(Layer_ElementFromArg(args, 0, LAYER_ELEMENT_SPRITE));
}
CLayerTileElement* TileElOf(const RValue* args) {
    return static_cast<CLayerTileElement*>(Layer_ElementFromArg(args, 0, LAYER_ELEMENT_TILE));
}

// Of is the function that finds the object holding the field: BackgroundOf gives a data block,
// SpriteElOf the element itself. The value is evaluated only if that object exists, and result is
// -1 in either case.
#define EL_SET(fn, name, Of, field, value)            \
    LAYER_FN(fn) {                                    \
        Real(result, -1);                             \
        if (!Layer_CheckCount(argc, 2, name)) return; \
        if (auto* d = Of(args)) d->field = value;     \
    }
// There are two different failure values. A wrong count leaves -1, while a missing element gives
// def: layer_background_get_xscale gives 1 for an unknown id but -1 when called without arguments.
#define EL_GET(fn, name, Of, def, value)              \
    LAYER_FN(fn) {                                    \
        Real(result, -1);                             \
        if (!Layer_CheckCount(argc, 1, name)) return; \
        Real(result, def);                            \
        if (auto* d = Of(args)) Real(result, value);  \
    }

// In the background data, index is the sprite and imageIndex its frame, so the sprite functions
// use the first and the index functions the second. Blend is read as a signed integer and cast to
// unsigned, which keeps the bits: -1 is stored as 0xFFFFFFFF, and the getter reports it as
// 4294967295.
EL_SET(F_LayerBackgroundVisible, "layer_background_visible", BackgroundOf, visible, Arg_GetBool(args, 1))
EL_SET(F_LayerBackgroundHtiled, "layer_background_htiled", BackgroundOf, htiled, Arg_GetBool(args, 1))
EL_SET(F_LayerBackgroundVtiled, "layer_background_vtiled", BackgroundOf, vtiled, Arg_GetBool(args, 1))
EL_SET(F_LayerBackgroundStretch, "layer_background_stretch", BackgroundOf, stretch, Arg_GetBool(args, 1))
EL_SET(F_LayerBackgroundXscale, "layer_background_xscale", BackgroundOf, xscale, Arg_GetFloat(args, 1))
EL_SET(F_LayerBackgroundYscale, "layer_background_yscale", BackgroundOf, yscale, Arg_GetFloat(args, 1))
EL_SET(F_LayerBackgroundBlend, "layer_background_blend", BackgroundOf, blend, uint32_t(Arg_GetInt32(args, 1)))
EL_SET(F_LayerBackgroundAlpha, "layer_background_alpha", BackgroundOf, alpha, Arg_GetFloat(args, 1))
EL_SET(F_LayerBackgroundSpeed, "layer_background_speed", BackgroundOf, imageSpeed, Arg_GetFloat(args, 1))
EL_SET(F_LayerBackgroundSprite, "layer_background_sprite", BackgroundOf, index, Arg_GetInt32(args, 1))
EL_GET(F_LayerBackgroundGetVisible, "layer_background_get_visible", BackgroundOf, 1, d->visible ? 1 : 0)
EL_GET(F_LayerBackgroundGetSprite, "layer_background_get_sprite", BackgroundOf, -1, d->index)
EL_GET(F_LayerBackgroundGetHtiled, "layer_background_get_htiled", BackgroundOf, 0, d->htiled ? 1 : 0)
EL_GET(F_LayerBackgroundGetVtiled, "layer_background_get_vtiled", BackgroundOf, 0, d->vtiled ? 1 : 0)
EL_GET(F_LayerBackgroundGetStretch, "layer_background_get_stretch", BackgroundOf, 0, d->stretch ? 1 : 0)
EL_GET(F_LayerBackgroundGetXscale, "layer_background_get_xscale", BackgroundOf, 1, d->xscale)
EL_GET(F_LayerBackgroundGetYscale, "layer_background_get_yscale", BackgroundOf, 1, d->yscale)
EL_GET(F_LayerBackgroundGetBlend, "layer_background_get_blend", BackgroundOf, 0, double(d->blend))
EL_GET(F_LayerBackgroundGetAlpha, "layer_background_get_alpha", BackgroundOf, 0, d->alpha)
EL_GET(F_LayerBackgroundGetIndex, "layer_background_get_index", BackgroundOf, -1, d->imageIndex)
EL_GET(F_LayerBackgroundGetSpeed, "layer_background_get_speed", BackgroundOf, 0, d->imageSpeed)

LAYER_FN(F_LayerBackgroundIndex) {
    // Not an EL_SET because the new frame depends on the sprite that the background shows at this
    // moment. A later sprite change does not wrap the frame again.
    Real(result, -1);
    if (!Layer_CheckCount(argc, 2, "layer_background_index")) return;
    CLayerBackgroundData* d = BackgroundOf(args);
    if (!d) return;
    // Without the frame-count hook the count is 0, and that 0 is what Math_WrapMod receives as its
    // modulus.
    const int32_t frames = g_InstanceServices.spriteFrameCount ? g_InstanceServices.spriteFrameCount(d->index) : 0;
    d->imageIndex = Math_WrapMod(Arg_GetFloat(args, 1), frames);
}

// These accessors work on the element's own fields, as a sprite element has no separate data
// block. Changing the sprite leaves the frame index, speed and scales as they were.
EL_SET(F_LayerSpriteChange, "layer_sprite_change", SpriteElOf, m_spriteIndex, Arg_GetInt32(args, 1))
EL_SET(F_LayerSpriteSpeed, "layer_sprite_speed", SpriteElOf, m_imageSpeed, Arg_GetFloat(args, 1))
EL_SET(F_LayerSpriteXscale, "layer_sprite_xscale", SpriteElOf, m_imageScaleX, Arg_GetFloat(args, 1))
EL_SET(F_LayerSpriteYscale, "layer_sprite_yscale", SpriteElOf, m_imageScaleY, Arg_GetFloat(args, 1))
EL_SET(F_LayerSpriteAngle, "layer_sprite_angle", SpriteElOf, m_imageAngle, Arg_GetFloat(args, 1))
EL_SET(F_LayerSpriteBlend, "layer_sprite_blend", SpriteElOf, m_imageBlend, uint32_t(Arg_GetInt32(args, 1)))
EL_SET(F_LayerSpriteAlpha, "layer_sprite_alpha", SpriteElOf, m_imageAlpha, Arg_GetFloat(args, 1))
EL_SET(F_LayerSpriteX, "layer_sprite_x", SpriteElOf, m_x, Arg_GetFloat(args, 1))
EL_SET(F_LayerSpriteY, "layer_sprite_y", SpriteElOf, m_y, Arg_GetFloat(args, 1))
EL_GET(F_LayerSpriteGetSprite, "layer_sprite_get_sprite", SpriteElOf, -1, d->m_spriteIndex)
EL_GET(F_LayerSpriteGetIndex, "layer_sprite_get_index", SpriteElOf, -1, d->m_imageIndex)
EL_GET(F_LayerSpriteGetSpeed, "layer_sprite_get_speed", SpriteElOf, 0, d->m_imageSpeed)
EL_GET(F_LayerSpriteGetXscale, "layer_sprite_get_xscale", SpriteElOf, 1, d->m_imageScaleX)
EL_GET(F_LayerSpriteGetYscale, "layer_sprite_get_yscale", SpriteElOf, 1, d->m_imageScaleY)
EL_GET(F_LayerSpriteGetAngle, "layer_sprite_get_angle", SpriteElOf, 0, d->m_imageAngle)
EL_GET(F_LayerSpriteGetBlend, "layer_sprite_get_blend", SpriteElOf, 0, double(d->m_imageBlend))
EL_GET(F_LayerSpriteGetAlpha, "layer_sprite_get_alpha", SpriteElOf, 0, d->m_imageAlpha)
EL_GET(F_LayerSpriteGetX, "layer_sprite_get_x", SpriteElOf, 0, d->m_x)
EL_GET(F_LayerSpriteGetY, "layer_sprite_get_y", SpriteElOf, 0, d->m_y)

// Sprites driven by a sequence's frames track wrap the index through its
// keys and move the element's head to the matching place; others store the
// index as given.
LAYER_FN(F_LayerSpriteIndex) {
    // The default here is 0, not the -1 that the other sprite setters leave.
    Real(result, 0);
    if (!Layer_CheckCount(argc, 2, "layer_sprite_index")) return;
    CLayerSpriteElement* e = SpriteElOf(args);
    if (!e) return;
    float index = Arg_GetFloat(args, 1), head = 0;
    // The hook receives index by pointer and may rewrite it, so m_imageIndex has to be stored
    // after this call. The head position is written only when the hook returns true; otherwise the
    // element keeps its old one.
    if (g_LayerServices.spriteSequenceIndex && g_LayerServices.spriteSequenceIndex(e->m_spriteIndex, &index, &head))
        e->m_sequencePosition = head;
    e->m_imageIndex = index;
}

// The element that bears the name: a background (or sprite) element, else -1.
void FindNamedElement(RValue& result, CLayer* l, const char* name, int32_t kind) {
    // Result is written only on a match, so the caller must have put -1 there beforehand.
    if (!l || !name) return;
    for (CLayerElementBase* e = l->m_elementsFirst; e; e = e->m_flink) {
        // The comparison ignores case, and elements without a name are skipped.
        if (!e->m_pName || strcasecmp(e->m_pName, name) != 0) continue;
        // The first element with the name decides, whatever its type. If a tile called "sky"
        // stands before a background called "sky", a search for the background ends at the tile
        // and leaves -1.
        if (e->m_type == kind) Real(result, e->m_id);
        return;
    }
}

LAYER_FN(F_LayerBackgroundGetId) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 1, "layer_background_get_id")) return;
    CLayer* l = Layer_FromArg(GetTargetRoom(), args, 0);
    // The background is searched for under the layer's own name, so one with a different name is
    // not found even if it is the only element on the layer.
    if (l) FindNamedElement(result, l, l->m_pName, LAYER_ELEMENT_BACKGROUND);
}

LAYER_FN(F_LayerSpriteGetId) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 2, "layer_sprite_get_id")) return;
    CLayer* l = Layer_FromArg(GetTargetRoom(), args, 0);
    // Here the script supplies the element name, so one layer can hold several sprites that are
    // found separately.
    if (l) FindNamedElement(result, l, Arg_GetString(args, 1), LAYER_ELEMENT_SPRITE);
}

// 1 when the layer's element of that id is of the kind.
void ElementOnLayerIs(RValue& result, const RValue* args, int32_t kind) {
    // An unknown layer leaves the 0 its callers stored. The lookup is confined to this layer, so
    // an element that exists on another one also gives 0.
    CLayer* l = Layer_FromArg(GetTargetRoom(), args, 0);
    if (!l) return;
    CLayerElementBase* e = GetLayerElementByID(l, Arg_GetInt32(args, 1));
    Real(result, e && e->m_type == kind ? 1 : 0);
}

LAYER_FN(F_LayerBackgroundExists) {
    Real(result, 0);
    if (Layer_CheckCount(argc, 2, "layer_background_exists")) ElementOnLayerIs(result, args, LAYER_ELEMENT_BACKGROUND);
}
LAYER_FN(F_LayerSpriteExists) {
    Real(result, 0);
    if (Layer_CheckCount(argc, 2, "layer_sprite_exists")) ElementOnLayerIs(result, args, LAYER_ELEMENT_SPRITE);
}

// Adds a new element to the layer of argument 0, made at once in the current
// room; its id, or -1.
void AddToLayer(RValue& result, CRoom* room, CLayer* l, CLayerElementBase* e) {
    // The callers have already found l, so the room is not null here. The same comparison makes
    // elements added to another room wait until that room's own parts are made.
    Real(result, AddNewElement(room, l, e, room == g_CurrentRoom));
}

LAYER_FN(F_LayerBackgroundCreate) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 2, "layer_background_create")) return;
    CRoom* room = GetTargetRoom();
    CLayer* l = Layer_FromArgOrRaise(room, args, 0,
                                     "layer_background_create() - could not find specified layer in current room");
    if (!l) return;
    CLayerBackgroundElement* e = NewBackgroundElement();
    // The data block is allocated apart from the element. The placement new runs the default
    // initialisers over the raw memory, so it must stay between the allocation and the first field
    // written. As the memory comes from KN_CALLOC, it must not be released with delete.
    auto* d = static_cast<CLayerBackgroundData*>(KN_CALLOC(sizeof(CLayerBackgroundData)));
    new (d) CLayerBackgroundData();
    d->index = Arg_GetInt32(args, 1);
    d->blend = 0xFFFFFFFFu;
    e->m_pBackground = d;
    AddToLayer(result, room, l, e);
}

LAYER_FN(F_LayerSpriteCreate) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 4, "layer_sprite_create")) return;
    CRoom* room = GetTargetRoom();
    CLayer* l =
        Layer_FromArgOrRaise(room, args, 0, "layer_sprite_create() - could not find specified layer in current room\n");
    if (!l) return;
    // The script's order is layer, x, y, sprite, so the sprite comes last although it is the first
    // field set below.
    const int32_t sprite = Arg_GetInt32(args, 3);
    const float x = Arg_GetFloat(args, 1), y = Arg_GetFloat(args, 2);
    CLayerSpriteElement* e = NewSpriteElement();
    e->m_spriteIndex = sprite;
    e->m_x = x;
    e->m_y = y;
    AddToLayer(result, room, l, e);
}

// Removes any element of the id; a dynamic layer left empty goes with it.
void RemoveAnyElement(RValue& result, int32_t argc, const RValue* args, const char* name) {
    // The name serves only the error text, and the element's type is not checked:
    // layer_sprite_destroy given a tile's id removes the tile. Result is -1 whether or not
    // anything was removed.
    Real(result, -1);
    if (!Layer_CheckCount(argc, 1, name)) return;
    RemoveElement(GetTargetRoom(), Arg_GetInt32(args, 0), true, false);
}
LAYER_FN(F_LayerBackgroundDestroy) { RemoveAnyElement(result, argc, args, "layer_background_destroy"); }
LAYER_FN(F_LayerSpriteDestroy) { RemoveAnyElement(result, argc, args, "layer_sprite_destroy"); }
LAYER_FN(F_LayerTileDestroy) { RemoveAnyElement(result, argc, args, "layer_tile_destroy"); }

// ---------------------------------------------------------------------------
// Legacy tile elements. Their setters and getters name themselves in quotes
// in the wrong-count text.

#define TILE_SET(fn, name, field, value)                                             \
    LAYER_FN(fn) {                                                                   \
        Real(result, -1);                                                            \
        if (!CountIs(argc, 2, "\"" name "\"() - wrong number of arguments")) return; \
        if (CLayerTileElement* t = TileElOf(args)) t->field = value;                 \
    }
// As with EL_GET, a wrong count leaves -1 and a missing tile gives def. The escaped quotes put the
// function name in quotes, so the error for layer_tile_get_x begins with "layer_tile_get_x"().
#define TILE_GET(fn, name, def, value)                                               \
    LAYER_FN(fn) {                                                                   \
        Real(result, -1);                                                            \
        if (!CountIs(argc, 1, "\"" name "\"() - wrong number of arguments")) return; \
        Real(result, def);                                                           \
        if (CLayerTileElement* t = TileElOf(args)) Real(result, value);              \
    }

// The same pattern as the sprite setters, but always on a legacy tile element: the id of a sprite
// or background changes nothing and raises no error.
TILE_SET(F_LayerTileChange, "layer_tile_change", m_index, Arg_GetInt32(args, 1))
TILE_SET(F_LayerTileXscale, "layer_tile_xscale", m_imageScaleX, Arg_GetFloat(args, 1))
TILE_SET(F_LayerTileYscale, "layer_tile_yscale", m_imageScaleY, Arg_GetFloat(args, 1))
TILE_SET(F_LayerTileBlend, "layer_tile_blend", m_imageBlend, uint32_t(Arg_GetInt32(args, 1)))
TILE_SET(F_LayerTileAlpha, "layer_tile_alpha", m_imageAlpha, Arg_GetFloat(args, 1))
TILE_SET(F_LayerTileX, "layer_tile_x", m_x, Arg_GetFloat(args, 1))
TILE_SET(F_LayerTileY, "layer_tile_y", m_y, Arg_GetFloat(args, 1))
// A NaN counts as not 0.
TILE_SET(F_LayerTileVisible, "layer_tile_visible", m_visible, !(Arg_GetFloat(args, 1) == 0.0f))
TILE_GET(F_LayerTileGetSprite, "layer_tile_get_sprite", -1, t->m_index)
TILE_GET(F_LayerTileGetXscale, "layer_tile_get_xscale", 1, t->m_imageScaleX)
TILE_GET(F_LayerTileGetYscale, "layer_tile_get_yscale", 1, t->m_imageScaleY)
TILE_GET(F_LayerTileGetBlend, "layer_tile_get_blend", 0, double(t->m_imageBlend))
TILE_GET(F_LayerTileGetAlpha, "layer_tile_get_alpha", 0, t->m_imageAlpha)
TILE_GET(F_LayerTileGetX, "layer_tile_get_x", 0, t->m_x)
TILE_GET(F_LayerTileGetY, "layer_tile_get_y", 0, t->m_y)
TILE_GET(F_LayerTileGetVisible, "layer_tile_get_visible", 0, t->m_visible ? 1 : 0)

LAYER_FN(F_LayerTileExists) {
    Real(result, 0);
    if (argc != 1 && argc != 2) {
        Error_Raise("layer_tile_exists() - takes one or two parameters");
        return;
    }
    // With two arguments the first is the layer and the second the element id; with one, the
    // element id moves to the first place and the whole room is searched.
    if (argc == 2) return ElementOnLayerIs(result, args, LAYER_ELEMENT_TILE);
    CRoom* room = GetTargetRoom();
    if (room && GetElementFromID(room, Arg_GetInt32(args, 0), nullptr)) Real(result, 1);
}

LAYER_FN(F_LayerTileCreate) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 8, "layer_tile_create")) return;
    CRoom* room = GetTargetRoom();
    CLayer* l = Layer_FromArg(room, args, 0);
    if (!l) return Say("layer_tile_create() - could not find specified layer in current room\n");
    int32_t v[5];
    v[0] = Arg_GetInt32(args, 3);
    // Script arguments 3 to 7 are the sprite, the region's left and top offsets, its width and its
    // height. So i = 1 reads argument 4 into v[1], and i = 4 reads argument 7 into v[4]. The
    // position comes before them, in arguments 1 and 2.
    for (int i = 1; i < 5; ++i) v[i] = Arg_GetInt32(args, 3 + i);
    const float x = Arg_GetFloat(args, 1), y = Arg_GetFloat(args, 2);
    CLayerTileElement* t = NewTileElement();
    t->m_index = v[0];
    t->m_x = x;
    t->m_y = y;
    t->m_xo = v[1];
    t->m_yo = v[2];
    t->m_w = v[3];
    t->m_h = v[4];
    t->m_visible = true;
    AddToLayer(result, room, l, t);
}

LAYER_FN(F_LayerTileRegion) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 5, "layer_tile_region")) return;
    CLayerTileElement* t = TileElOf(args);
    if (!t) return;
    // The four values are stored as given, with no check against the size of the sprite.
    t->m_xo = Arg_GetInt32(args, 1);
    t->m_yo = Arg_GetInt32(args, 2);
    t->m_w = Arg_GetInt32(args, 3);
    t->m_h = Arg_GetInt32(args, 4);
}

LAYER_FN(F_LayerTileGetRegion) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 1, "layer_tile_get_region")) return;
    CLayerTileElement* t = TileElOf(args);
    if (!t) return;
    // The order matches arguments 1 to 4 of layer_tile_region, so a script can pass the entries
    // back unchanged. An unknown tile gives the number -1 instead of an array.
    const double v[4] = {double(t->m_xo), double(t->m_yo), double(t->m_w), double(t->m_h)};
    Array_MakeReals(&result, 4, v);
}

LAYER_FN(F_LayerInstanceGetInstance) {
    Real(result, -4);
    if (!Layer_CheckCount(argc, 1, "layer_instance_get_instance")) return;
    auto* e = static_cast<CLayerInstanceElement*>(Layer_ElementFromArg(args, 0, LAYER_ELEMENT_INSTANCE));
    // The reference is built from the stored id, not from the instance pointer, so it also works
    // for an element in another room whose instance has not been made yet. A missing element
    // leaves -4, not the -1 used elsewhere in this file.
    if (e) RValue_InitRef(&result, REFTYPE_INSTANCE, e->m_instanceID);
}

// Pairs each script name with its handler. The handlers are local to this file, so a new one
// cannot be called from scripts until it has a row here. Two names may share a handler, as
// layer_background_sprite and layer_background_change do.
const BuiltinImpl kFunctionLayerImpls[] = {
    {"layer_get_id", F_LayerGetId},
    {"layer_get_id_at_depth", F_LayerGetIdAtDepth},
    {"layer_get_depth", F_LayerGetDepth},
    {"layer_create", F_LayerCreate},
    {"layer_destroy", F_LayerDestroy},
    {"layer_destroy_instances", F_LayerDestroyInstances},
    {"layer_add_instance", F_LayerAddInstance},
    {"layer_has_instance", F_LayerHasInstance},
    {"layer_set_visible", F_LayerSetVisible},
    {"layer_get_visible", F_LayerGetVisible},
    {"layer_exists", F_LayerExists},
    {"layer_x", F_LayerX},
    {"layer_y", F_LayerY},
    {"layer_get_x", F_LayerGetX},
    {"layer_get_y", F_LayerGetY},
    {"layer_hspeed", F_LayerHspeed},
    {"layer_vspeed", F_LayerVspeed},
    {"layer_get_hspeed", F_LayerGetHspeed},
    {"layer_get_vspeed", F_LayerGetVspeed},
    {"layer_script_begin", F_LayerScriptBegin},
    {"layer_script_end", F_LayerScriptEnd},
    {"layer_shader", F_LayerShader},
    {"layer_get_script_begin", F_LayerGetScriptBegin},
    {"layer_get_script_end", F_LayerGetScriptEnd},
    {"layer_get_shader", F_LayerGetShader},
    {"layer_set_target_room", F_LayerSetTargetRoom},
    {"layer_get_target_room", F_LayerGetTargetRoom},
    {"layer_reset_target_room", F_LayerResetTargetRoom},
    {"layer_get_all", F_LayerGetAll},
    {"layer_get_all_elements", F_LayerGetAllElements},
    {"layer_get_name", F_LayerGetName},
    {"layer_depth", F_LayerDepth},
    {"layer_get_element_layer", F_LayerGetElementLayer},
    {"layer_get_element_type", F_LayerGetElementType},
    {"layer_element_move", F_LayerElementMove},
    {"layer_force_draw_depth", F_LayerForceDrawDepth},
    {"layer_is_draw_depth_forced", F_LayerIsDrawDepthForced},
    {"layer_get_forced_depth", F_LayerGetForcedDepth},
    {"layer_background_get_id", F_LayerBackgroundGetId},
    {"layer_background_exists", F_LayerBackgroundExists},
    {"layer_background_create", F_LayerBackgroundCreate},
    {"layer_background_destroy", F_LayerBackgroundDestroy},
    {"layer_background_visible", F_LayerBackgroundVisible},
    {"layer_background_htiled", F_LayerBackgroundHtiled},
    {"layer_background_vtiled", F_LayerBackgroundVtiled},
    {"layer_background_xscale", F_LayerBackgroundXscale},
    {"layer_background_yscale", F_LayerBackgroundYscale},
    {"layer_background_stretch", F_LayerBackgroundStretch},
    {"layer_background_blend", F_LayerBackgroundBlend},
    {"layer_background_alpha", F_LayerBackgroundAlpha},
    {"layer_background_index", F_LayerBackgroundIndex},
    {"layer_background_speed", F_LayerBackgroundSpeed},
    {"layer_background_sprite", F_LayerBackgroundSprite},
    {"layer_background_change", F_LayerBackgroundSprite},
    {"layer_background_get_visible", F_LayerBackgroundGetVisible},
    {"layer_background_get_sprite", F_LayerBackgroundGetSprite},
    {"layer_background_get_htiled", F_LayerBackgroundGetHtiled},
    {"layer_background_get_vtiled", F_LayerBackgroundGetVtiled},
    {"layer_background_get_xscale", F_LayerBackgroundGetXscale},
    {"layer_background_get_yscale", F_LayerBackgroundGetYscale},
    {"layer_background_get_stretch", F_LayerBackgroundGetStretch},
    {"layer_background_get_blend", F_LayerBackgroundGetBlend},
    {"layer_background_get_alpha", F_LayerBackgroundGetAlpha},
    {"layer_background_get_index", F_LayerBackgroundGetIndex},
    {"layer_background_get_speed", F_LayerBackgroundGetSpeed},
    {"layer_sprite_get_id", F_LayerSpriteGetId},
    {"layer_sprite_exists", F_LayerSpriteExists},
    {"layer_sprite_create", F_LayerSpriteCreate},
    {"layer_sprite_destroy", F_LayerSpriteDestroy},
    {"layer_sprite_change", F_LayerSpriteChange},
    {"layer_sprite_index", F_LayerSpriteIndex},
    {"layer_sprite_speed", F_LayerSpriteSpeed},
    {"layer_sprite_xscale", F_LayerSpriteXscale},
    {"layer_sprite_yscale", F_LayerSpriteYscale},
    {"layer_sprite_angle", F_LayerSpriteAngle},
    {"layer_sprite_blend", F_LayerSpriteBlend},
    {"layer_sprite_alpha", F_LayerSpriteAlpha},
    {"layer_sprite_x", F_LayerSpriteX},
    {"layer_sprite_y", F_LayerSpriteY},
    {"layer_sprite_get_sprite", F_LayerSpriteGetSprite},
    {"layer_sprite_get_index", F_LayerSpriteGetIndex},
    {"layer_sprite_get_speed", F_LayerSpriteGetSpeed},
    {"layer_sprite_get_xscale", F_LayerSpriteGetXscale},
    {"layer_sprite_get_yscale", F_LayerSpriteGetYscale},
    {"layer_sprite_get_angle", F_LayerSpriteGetAngle},
    {"layer_sprite_get_blend", F_LayerSpriteGetBlend},
    {"layer_sprite_get_alpha", F_LayerSpriteGetAlpha},
    {"layer_sprite_get_x", F_LayerSpriteGetX},
    {"layer_sprite_get_y", F_LayerSpriteGetY},
    {"instance_activate_layer", F_InstanceActivateLayer},
    {"instance_deactivate_layer", F_InstanceDeactivateLayer},
    {"layer_tile_exists", F_LayerTileExists},
    {"layer_tile_create", F_LayerTileCreate},
    {"layer_tile_destroy", F_LayerTileDestroy},
    {"layer_tile_change", F_LayerTileChange},
    {"layer_tile_xscale", F_LayerTileXscale},
    {"layer_tile_yscale", F_LayerTileYscale},
    {"layer_tile_blend", F_LayerTileBlend},
    {"layer_tile_alpha", F_LayerTileAlpha},
    {"layer_tile_x", F_LayerTileX},
    {"layer_tile_y", F_LayerTileY},
    {"layer_tile_region", F_LayerTileRegion},
    {"layer_tile_visible", F_LayerTileVisible},
    {"layer_tile_get_sprite", F_LayerTileGetSprite},
    {"layer_tile_get_xscale", F_LayerTileGetXscale},
    {"layer_tile_get_yscale", F_LayerTileGetYscale},
    {"layer_tile_get_blend", F_LayerTileGetBlend},
    {"layer_tile_get_alpha", F_LayerTileGetAlpha},
    {"layer_tile_get_x", F_LayerTileGetX},
    {"layer_tile_get_y", F_LayerTileGetY},
    {"layer_tile_get_region", F_LayerTileGetRegion},
    {"layer_tile_get_visible", F_LayerTileGetVisible},
    {"layer_instance_get_instance", F_LayerInstanceGetInstance},
};

}  // namespace

// The only way out of the anonymous namespace for the table, so it has to run before scripts can
// use these functions.
void Layer_ProvideBuiltins() { Builtin_Provide(kFunctionLayerImpls); }
