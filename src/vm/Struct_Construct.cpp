// Plain script structs made by native code. See Struct_Construct.h.
#include "vm/Struct_Construct.h"

#include "core/GC.h"
#include "core/GCObjects.h"
#include "vm/JS_Object.h"
#include "core/NameGeneration.h"
#include "core/ObjectBase.h"

uint32_t g_VariableNamesGeneration = 0;

namespace {

ZQObjectBase* s_plainPrototype = nullptr;

// The prototype lives for the run, also when it is made before the root
// container exists.
void ProvidePlainPrototype(GCRootSink sink) {
    if (s_plainPrototype) sink(s_plainPrototype);
}

ZQObjectBase* MakePlainPrototype() {
    RValue p;
    RValue_InitStruct(&p);
    ZQObjectBase* proto = p.pObj;
    if (!proto) return nullptr;
    GCRootScope root(proto);
    proto->m_prototype = nullptr;
    proto->m_className = "___struct___";
    proto->m_flags |= OBJFLAG_EXTENSIBLE;
    proto->m_objectKind = OBJECT_KIND_STRUCT;
    // The struct runtime's text form: own members, then the accessors of
    // prototypes.
    if (CScriptRef* fn = JS_NewNativeFunction(JS_Object_ToString, 0, false))
        proto->AddObject("toString", fn, PROPFLAG_WRITABLE | PROPFLAG_CONFIGURABLE);
    proto->m_getOwnHook = JS_GetOwnPropertyDefault;
    static bool registered = false;
    if (!registered) {
        registered = true;
        GC_AddRootProvider(ProvidePlainPrototype);
        GC_RegisterGlobalPointer(&s_plainPrototype);
    }
    GC_AddRoot(proto);
    return proto;
}

}  // namespace

void Struct_Construct(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    if (result.Kind() != VALUE_OBJECT || !result.pObj) return;
    ZQObjectBase* obj = result.pObj;
    obj->m_className = "Object";
    obj->m_flags |= OBJFLAG_EXTENSIBLE;
    obj->m_getOwnHook = JS_GetOwnPropertyDefault;
    obj->m_deleteHook = JS_DeletePropertyDefault;
    obj->m_defineHook = JS_DefineOwnPropertyDefault;
    // Made again when a new table of variable names (a game load) numbers
    // its member anew.
    static uint32_t generation = g_VariableNamesGeneration;
    if (generation != g_VariableNamesGeneration) {
        generation = g_VariableNamesGeneration;
        s_plainPrototype = nullptr;
    }
    if (!s_plainPrototype) {
        GCRootScope keep(obj);
        s_plainPrototype = MakePlainPrototype();
    }
    obj->m_prototype = s_plainPrototype;
    if (s_plainPrototype) GC_WriteBarrier(obj, s_plainPrototype);
}

void Struct_InitPlain(RValue* out) {
    RValue_InitStruct(out);
    Struct_Construct(*out, nullptr, nullptr, 0, nullptr);
}

ZQObjectBase* Struct_PlainPrototype() { return s_plainPrototype; }
