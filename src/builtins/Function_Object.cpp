// Reading and changing object definitions from scripts. An object argument is
// checked against the object count; an index inside it that names no object
// gives the getters' defaults and makes the setters do nothing.
#include "builtins/Function_Object.h"

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/RValue.h"
#include "game/Object_Class.h"

namespace {

// Gives scripts access to the shared object definitions: handlers resolve the first argument to a
// CObject and then read or write it in place. Two pairs of templates, one pair for integer fields
// and one for bits of m_flags, serve most properties, so a further property of either sort needs
// only a table line. A lookup may give null, and handlers test for it before touching the object.
CObject* ObjectArg(const RValue* args, int32_t i) {
    return Object_Get(Arg_GetRef(args, i, REFTYPE_OBJECT, Object_Count(), nullptr, false, false));
}

// Asking whether an object exists must not fail, so both reference errors are silenced and a bad
// argument answers false.
void F_ObjectExists(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitBool(&result, Object_Exists(Arg_GetRef(args, 0, REFTYPE_OBJECT, Object_Count(), nullptr, true, true)));
}

void F_ObjectGetName(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    // Only the range error is silenced: an index outside the list gives "<undefined>", while a
    // wrong kind of reference still raises.
    CObject* o = Object_Get(Arg_GetRef(args, 0, REFTYPE_OBJECT, Object_Count(), nullptr, true, false));
    RValue_InitString(&result, (o && o->m_pName) ? o->m_pName : "<undefined>");
}

// The member pointer is a template argument, so each table entry gets its own handler for one
// field with no lookup at run time.
template <int32_t CObject::*Field>
void F_ObjectGetIndex(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    CObject* o = ObjectArg(args, 0);
    RValue_InitReal(&result, o ? o->*Field : -1);
}

template <uint32_t Flag>
void F_ObjectGetFlag(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    CObject* o = ObjectArg(args, 0);
    RValue_InitReal(&result, (o && (o->m_flags & Flag)) ? 1 : 0);
}

void F_ObjectGetPhysics(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    CObject* o = ObjectArg(args, 0);
    // Physics use has its own field rather than a bit in m_flags, so F_ObjectGetFlag cannot serve
    // it.
    RValue_InitReal(&result, (o && o->m_usesPhysics) ? 1 : 0);
}

void F_ObjectIsAncestor(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    CObject* o = ObjectArg(args, 0);
    const int32_t ancestor = Arg_GetInt32(args, 1);
    RValue_InitReal(&result, 0);
    // A parent chain is finite unless a damaged file loops it: at most as
    // many steps as there are objects.
    for (int32_t guard = Object_Count(); o && guard >= 0; guard--) {
        // The test looks at the parent, not at the object itself. With 7 under 4 and 4 under 2,
        // asking 7 about 2 compares 4, moves to object 4, compares 2 and answers 1. Running out of
        // parents leaves the 0 set above.
        if (o->m_parentIndex == ancestor) {
            RValue_InitReal(&result, 1);
            return;
        }
        o = Object_Get(o->m_parentIndex);
    }
}

template <int32_t CObject::*Field>
void F_ObjectSetIndex(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    CObject* o = ObjectArg(args, 0);
    const int32_t v = Arg_GetInt32(args, 1);
    // The value is stored as given, with no check that it names an existing sprite or mask.
    if (o) o->*Field = v;
}

template <uint32_t Flag>
void F_ObjectSetFlag(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    CObject* o = ObjectArg(args, 0);
    const bool on = Arg_GetBool(args, 1);
    if (!o) return;
    // Sets or clears the one bit and leaves the other flags as they were.
    if (on) o->m_flags |= Flag;
    else o->m_flags &= ~Flag;
}

const BuiltinImpl kFunctionObjectImpls[] = {
    {"object_exists", F_ObjectExists},
    {"object_get_name", F_ObjectGetName},
    {"object_get_sprite", F_ObjectGetIndex<&CObject::m_spriteIndex>},
    {"object_get_solid", F_ObjectGetFlag<OBJ_SOLID>},
    {"object_get_visible", F_ObjectGetFlag<OBJ_VISIBLE>},
    {"object_get_persistent", F_ObjectGetFlag<OBJ_PERSISTENT>},
    {"object_get_mask", F_ObjectGetIndex<&CObject::m_maskIndex>},
    {"object_get_parent", F_ObjectGetIndex<&CObject::m_parentIndex>},
    {"object_get_physics", F_ObjectGetPhysics},
    {"object_is_ancestor", F_ObjectIsAncestor},
    {"object_set_sprite", F_ObjectSetIndex<&CObject::m_spriteIndex>},
    {"object_set_solid", F_ObjectSetFlag<OBJ_SOLID>},
    {"object_set_visible", F_ObjectSetFlag<OBJ_VISIBLE>},
    {"object_set_persistent", F_ObjectSetFlag<OBJ_PERSISTENT>},
    {"object_set_mask", F_ObjectSetIndex<&CObject::m_maskIndex>},
};

}  // namespace

// Makes the table's names known to the script runtime.
void Object_ProvideBuiltins() { Builtin_Provide(kFunctionObjectImpls); }
