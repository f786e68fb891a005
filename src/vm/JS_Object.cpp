// The struct runtime: shared prototypes, function objects, accessor
// descriptors, the Object text form, struct to JSON and the hook builtins of
// the object syntax.
#include "vm/JS_Object.h"

#include <json-c/json.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/PreStep.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/Hash.h"
#include "core/JSConvert.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/ValueCells.h"
#include "core/ScriptArray.h"
#include "core/StringBuilder.h"
#include "core/ValueText.h"
#include "vm/Code_Main.h"
#include "vm/Code_Variable.h"
#include "vm/Script_Main.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Try.h"

// Builds and links the runtime objects behind script structs, functions and accessors, and turns
// structs into text or JSON. New structs come from JS_InitObject, which hangs them under one
// lazily made Object prototype; functions come from NewFunctionObject and are then specialised for
// a script, a native handler or a copied method. The hook builtins for new, instanceof and object
// literals sit on top of these and are made known by JS_RegisterBuiltins. JS_InitStructRuntime
// hands the core its callbacks, and JS_ShutdownStructRuntime drops the shared prototypes. Objects
// are garbage collected, which is why fresh ones are held in a GCRootScope while more is
// allocated.
ZQObjectBase* g_pObjectPrototype = nullptr;

namespace {

// Stand-in for the script module's shared function prototype, used only
// while that does not exist (tools and tests without a game).
ZQObjectBase* s_fallbackFunctionPrototype = nullptr;
// Stays true across a shutdown: the addresses of the two prototype pointers do not change, so they
// are registered with the collector once even if the prototypes themselves are made again.
bool s_globalsRegistered = false;

// An installed name service takes precedence over the variable table. The service may answer null,
// and the text and JSON walks treat a null name as a member to leave out.
const char* VariableNameOf(int32_t id) {
    if (g_ObjectServices.variableName) return g_ObjectServices.variableName(id);
    return Variable_GetName(0, id);
}

// The old value is set aside and released after the new object is in place, so out does not hold a
// released value in between. Since the old content is released, out must be initialised before the
// call.
void StoreObject(RValue* out, ZQObjectBase* obj) {
    RValue old = *out;
    RValue_InitObject(out, obj);
    RValue_Release(&old);
}

// Gives an object n slot cells (unset) for its fixed slots: a function's
// prototype object, an accessor's getter and setter, an array's element store.
void EnsureFixedSlots(ZQObjectBase* obj, uint32_t n) {
    // Growing does not preserve anything: if the present array is too small its cells are released
    // and replaced by unset ones. Whoever needs several slots must ask for the full number first.
    // Filling slot 0 with room for one cell and then asking for two would lose slot 0.
    if (obj->m_slots && obj->m_slotCount >= n) return;
    ValueCells_NoteSlotsGained(obj);
    if (obj->m_slots) {
        for (uint32_t i = 0; i < obj->m_slotCapacity; ++i) RValue_Release(&obj->m_slots[i]);
        KN_FREE(obj->m_slots);
    }
    obj->m_slots = static_cast<RValue*>(KN_CALLOC(sizeof(RValue) * n));
    // The count follows the allocation, so after a failure the object has a null array with count
    // 0 and the loop below does nothing. Callers test m_slots before they write.
    obj->m_slotCount = obj->m_slotCapacity = obj->m_slots ? n : 0;
    for (uint32_t i = 0; i < obj->m_slotCount; ++i) RValue_InitUnset(&obj->m_slots[i]);
}

// Writes the cell by hand instead of through RValue_InitObject because the kind varies: a
// prototype is stored as VALUE_OBJECT, a getter or setter as VALUE_ACCESSOR. The previous content
// is released first, and the write is silently dropped if the slots could not be allocated.
void SetSlotObject(ZQObjectBase* obj, uint32_t slot, ZQObjectBase* value, uint32_t kind, uint32_t flags) {
    EnsureFixedSlots(obj, slot + 1);
    if (!obj->m_slots) return;
    RValue* c = &obj->m_slots[slot];
    RValue_Release(c);
    c->pObj = value;
    c->flags = flags;
    c->kind = kind;
    GC_WriteBarrier(obj, value);
}

// Common set-up for script, native and copied functions. The default instanceof test is installed
// here, so a creator that wants another one, such as JS_InitFunctionObject or JS_CopyMethod, has
// to override it afterwards.
void SetupFunctionObject(CScriptRef* fn) {
    fn->m_prototype = JS_GetFunctionPrototype();
    if (fn->m_prototype) GC_WriteBarrier(fn, fn->m_prototype);
    fn->m_className = "Function";
    fn->m_flags |= OBJFLAG_EXTENSIBLE;
    JS_InstallStandardHooks(fn);
    fn->m_hasInstance = JS_OrdinaryHasInstance;
}

// The returned function is not rooted. A caller must put it in a GCRootScope before it allocates
// anything else, as adding a property or slots does, or a collection could take it. May return
// null.
CScriptRef* NewFunctionObject() {
    RValue v;
    RValue_InitScriptRef(&v);
    auto* fn = static_cast<CScriptRef*>(v.pObj);
    if (fn) SetupFunctionObject(fn);
    return fn;
}

inline bool IsStructValue(const RValue& v) { return v.Kind() == VALUE_OBJECT; }

// A null object gives a value of kind VALUE_OBJECT with a null pointer, not undefined. Code that
// receives such a result therefore has to test pObj as well as the kind.
void SetStructResult(RValue& result, ZQObjectBase* obj) {
    RValue_Release(&result);
    if (obj) {
        RValue_InitObject(&result, obj);
    } else {
        result.pObj = nullptr;
        result.flags = 0;
        result.kind = VALUE_OBJECT;
    }
}

// A script's code takes precedence over a directly attached one. The answer may be null, for
// instance for a function backed by a native handler, so callers must test it.
CCode* FunctionCode(CScriptRef* fn) {
    if (fn->m_callScript) return fn->m_callScript->m_pCode;
    return fn->m_callCode;
}

// The whole value of a property cell (accessors answer their getter).
void ReadWhole(RValue* out, RValue* cell, ZQObjectBase* owner) {
    RValue_GetIndexed(out, cell, reinterpret_cast<CInstance*>(owner), ARRAY_INDEX_WHOLE, false, false);
}

}  // namespace

// ---------------------------------------------------------------------------
// Prototypes and function objects.

void JS_InstallStandardHooks(ZQObjectBase* obj) {
    if (!obj) return;
    // The get-own hook doubles as a marker: ConvertGet takes a chain on which no object has one
    // for a struct made outside the object layer and searches its slots directly.
    obj->m_getOwnHook = Struct_GetOwnProperty;
    obj->m_deleteHook = Struct_DeleteProperty;
    obj->m_defineHook = Struct_DefineOwnProperty;
}

// The end of the ordinary prototype chain, hence its null prototype. Its toString member is what
// plain structs inherit for their text form. The object is rooted because making that function
// allocates, while nothing else refers to the new prototype yet.
ZQObjectBase* JS_MakeObjectPrototype() {
    ZQObjectBase* p = ZQObjectBase_Alloc(RValue_GetStructSlotCount(), VALUE_UNSET, OBJECT_KIND_STRUCT, false);
    if (!p) return nullptr;
    GCRootScope root(p);
    p->m_className = "Object";
    p->m_prototype = nullptr;
    p->m_flags |= OBJFLAG_EXTENSIBLE;
    JS_InstallStandardHooks(p);
    CScriptRef* ts = JS_NewNativeFunction(JS_Object_ToString, 0, false);
    if (ts) p->AddObject("toString", ts, PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE);
    return p;
}

namespace {
// The shared prototypes stay alive even when they are made before the root
// container exists (or after it has been forgotten).
void ProvideSharedPrototypes(GCRootSink sink) {
    if (g_pObjectPrototype) sink(g_pObjectPrototype);
    if (s_fallbackFunctionPrototype) sink(s_fallbackFunctionPrototype);
    // The unhandled-exception handler is in the root container as well; this
    // covers a handler set while there is none.
    if (g_UnhandledExceptionHandler.Kind() == VALUE_OBJECT && g_UnhandledExceptionHandler.pObj)
        sink(g_UnhandledExceptionHandler.pObj);
}
}  // namespace

// Makes the prototype on first use, and again on the first use after a shutdown. It may return
// null when allocation fails, in which case the next call tries again. F_ExceptionUnhandledHandler
// calls it just for its side effect of registering the root provider.
ZQObjectBase* JS_GetObjectPrototype() {
    if (!g_pObjectPrototype) {
        GC_AddRootProvider(ProvideSharedPrototypes);
        g_pObjectPrototype = JS_MakeObjectPrototype();
        if (g_pObjectPrototype) GC_AddRoot(g_pObjectPrototype);
        if (!s_globalsRegistered) {
            s_globalsRegistered = true;
            GC_RegisterGlobalPointer(&g_pObjectPrototype);
            GC_RegisterGlobalPointer(&s_fallbackFunctionPrototype);
        }
    }
    return g_pObjectPrototype;
}

// Prefers the script module's prototype as soon as there is one. Functions made before that point
// keep the fallback they were linked to, which is why the fallback stays rooted instead of being
// dropped when the real one appears.
ZQObjectBase* JS_GetFunctionPrototype() {
    if (g_pFunctionPrototype) return g_pFunctionPrototype;
    if (!s_fallbackFunctionPrototype) {
        ZQObjectBase* p = ZQObjectBase_Alloc(RValue_GetStructSlotCount(), VALUE_UNSET, OBJECT_KIND_STRUCT, false);
        if (!p) return nullptr;
        p->m_className = "[[Method]]";
        p->m_flags |= OBJFLAG_EXTENSIBLE;
        p->m_getOwnHook = Struct_GetOwnProperty;
        GC_AddRootProvider(ProvideSharedPrototypes);
        GC_AddRoot(p);
        s_fallbackFunctionPrototype = p;
    }
    return s_fallbackFunctionPrototype;
}

// On failure out becomes undefined, so callers check for VALUE_OBJECT before they use the pointer.
// As with StoreObject, out must hold an initialised value on entry.
void JS_InitObject(RValue* out) {
    // Fetched before the new object is allocated: the first call builds the prototype, and the
    // allocations this needs could collect an object that nothing refers to yet.
    ZQObjectBase* proto = JS_GetObjectPrototype();
    ZQObjectBase* obj = ZQObjectBase_Alloc(RValue_GetStructSlotCount(), VALUE_UNSET, OBJECT_KIND_DEFAULT, false);
    if (!obj) {
        RValue_Release(out);
        RValue_InitUndefined(out);
        return;
    }
    obj->m_prototype = proto;
    if (proto) GC_WriteBarrier(obj, proto);
    obj->m_className = "Object";
    obj->m_flags |= OBJFLAG_EXTENSIBLE;
    JS_InstallStandardHooks(obj);
    StoreObject(out, obj);
}

void JS_InitObjectBuiltin(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { JS_InitObject(&result); }

// The new function is returned unrooted, so the caller has to store or root it before the next
// allocation. With constructible set, F_JS_New on it yields an empty plain struct, since its
// construct handler is JS_InitObjectBuiltin.
CScriptRef* JS_NewNativeFunction(BuiltinHandler handler, int32_t length, bool constructible) {
    CScriptRef* fn = NewFunctionObject();
    if (!fn) return nullptr;
    GCRootScope root(fn);
    fn->m_callBuiltin = handler;
    if (constructible) fn->m_construct = JS_InitObjectBuiltin;
    fn->AddReal("length", (double)length, 0);
    return fn;
}

// Makes a bare function without a call target. The instanceof test is cleared on purpose of the
// result: F_JS_InstanceOf checks for a null m_hasInstance and raises an error instead of answering
// for such a function.
void JS_InitFunctionObject(RValue* out) {
    CScriptRef* fn = NewFunctionObject();
    if (fn) fn->m_hasInstance = nullptr;
    StoreObject(out, fn);
}

ZQObjectBase* JS_NewNativeAccessor(BuiltinHandler getter, BuiltinHandler setter) {
    ZQObjectBase* acc = ZQObjectBase_Alloc(RValue_GetStructSlotCount(), VALUE_UNSET, OBJECT_KIND_ACCESSOR, false);
    if (!acc) return nullptr;
    GCRootScope root(acc);
    acc->m_className = "Accessor";
    // Both cells are reserved up front. SetSlotObject would otherwise make room for one cell at
    // slot 0 and throw it away again when slot 1 asks for two, losing the getter.
    EnsureFixedSlots(acc, 2);
    BuiltinHandler h[2] = {getter, setter};
    for (uint32_t i = 0; i < 2; ++i) {
        CScriptRef* fn = JS_NewNativeFunction(h[i], 0, false);
        if (fn) SetSlotObject(acc, i, fn, VALUE_ACCESSOR, 0);
    }
    return acc;
}

namespace {

// The call target of a script function: its code's constructor flag,
// construction prototype and argument count.
void FillScriptFunction(CScriptRef* fn, CScript* s) {
    fn->m_callScript = s;
    CCode* code = s->m_pCode;
    if (code) {
        // F_NewKNLObject refuses to construct from a function without this flag, so a plain script
        // function cannot be used with it.
        if (code->IsConstructor()) fn->m_flags |= OBJFLAG_CONSTRUCTOR;
        ZQObjectBase* proto = code->GetStaticObject();
        if (proto) {
            // The code's static object is recorded twice for two readers: m_methodPrototype
            // becomes the prototype of structs built by F_NewKNLObject, and slot 0 is what
            // JS_OrdinaryHasInstance looks for in a value's chain. The two must name the same
            // object, or a freshly constructed struct would not count as an instance of its
            // constructor.
            fn->m_methodPrototype = proto;
            GC_WriteBarrier(fn, proto);
            SetSlotObject(fn, 0, proto, VALUE_OBJECT, PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE);
        }
        fn->AddReal("length", (double)code->m_argCount, 0);
    }
}

// A null boundSelf means no change rather than unbinding: the function keeps the binding it has.
// An earlier binding is released before the new one is written.
void BindSelf(CScriptRef* fn, ZQObjectBase* boundSelf) {
    if (!boundSelf) return;
    RValue_Release(&fn->m_boundSelf);
    RValue_InitObject(&fn->m_boundSelf, boundSelf);
    GC_WriteBarrier(fn, boundSelf);
}

}  // namespace

// scriptIndex is the bare index without the 100000 offset, so callers holding a function number
// subtract it first: 100012 is passed as 12. An index that names no script still yields a function
// object, but one without a call target.
void JS_MakeScriptFunction(RValue* out, int32_t scriptIndex, ZQObjectBase* boundSelf) {
    CScript* s = Script_Get(scriptIndex);
    CScriptRef* fn = NewFunctionObject();
    StoreObject(out, fn);
    if (!fn || !s) return;
    GCRootScope root(fn);
    FillScriptFunction(fn, s);
    BindSelf(fn, boundSelf);
}

// Makes a separate function object so that binding it to boundSelf leaves src alone. The source's
// scope is carried over in either case. A null src gives a bare function.
void JS_CopyMethod(RValue* out, CScriptRef* src, ZQObjectBase* boundSelf) {
    CScriptRef* fn = NewFunctionObject();
    StoreObject(out, fn);
    if (!fn || !src) return;
    GCRootScope root(fn);
    // For a script the constructor flag, prototype and length are derived again from its code. For
    // other functions the call targets are copied one by one, along with the construct and
    // instanceof handlers, which may be null in the source and then become null here too.
    if (src->m_callScript) {
        FillScriptFunction(fn, src->m_callScript);
    } else {
        fn->m_callCode = src->m_callCode;
        fn->m_callBuiltin = src->m_callBuiltin;
        fn->m_nativeCallback = src->m_nativeCallback;
        fn->m_construct = src->m_construct;
        fn->m_hasInstance = src->m_hasInstance;
    }
    RValue_Release(&fn->m_scope);
    RValue_Copy(&fn->m_scope, &src->m_scope);
    if (fn->m_scope.Kind() == VALUE_OBJECT && fn->m_scope.pObj) GC_WriteBarrier(fn, fn->m_scope.pObj);
    BindSelf(fn, boundSelf);
}

bool JS_IsFunctionObject(const ZQObjectBase* obj) { return obj && obj->m_objectKind == OBJECT_KIND_SCRIPTREF; }

// Answers 1 for an instance, 0 for none and 2 when the function has no prototype object in slot 0
// to compare with. F_JS_InstanceOf turns 2 into an error. A value that is not an object is simply
// not an instance, and this is decided before the function is looked at.
int JS_OrdinaryHasInstance(ZQObjectBase* function, RValue* value) {
    if (!value || value->Kind() != VALUE_OBJECT || !value->pObj) return 0;
    RValue* slot0 = function ? function->SlotCell(0) : nullptr;
    if (!slot0 || slot0->Kind() != VALUE_OBJECT || !slot0->pObj) return 2;
    ZQObjectBase* target = slot0->pObj;
    // Bounded walk: a prototype loop made by a script must not hang.
    int guard = 0;
    // Starts at the value's prototype, not at the value, so a prototype object is not an instance
    // of its own constructor unless it recurs higher up in its chain.
    for (ZQObjectBase* p = value->pObj->m_prototype; p && guard < 100000; p = p->m_prototype, ++guard)
        if (p == target) return 1;
    return 0;
}

// Puts newPrototype directly above obj and itsPrototype above that. The former prototype of obj
// drops out of the chain unless the caller passes it as itsPrototype. A null itsPrototype ends the
// chain there.
void JS_InsertPrototype(ZQObjectBase* obj, ZQObjectBase* newPrototype, ZQObjectBase* itsPrototype) {
    if (!obj || !newPrototype) return;
    obj->m_prototype = newPrototype;
    GC_WriteBarrier(obj, newPrototype);
    newPrototype->m_prototype = itsPrototype;
    if (itsPrototype) GC_WriteBarrier(newPrototype, itsPrototype);
}

// Both letter cases count, and the radix limits how far the tables are searched. In radix 16 'f'
// and 'F' give 15 while 'g' gives -1; in radix 8 the digit '8' gives -1. A radix above 36 is
// treated as 36, and one of zero or less has no digits.
int JS_RadixDigitValue(int ch, int radix) {
    static const char lower[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    static const char upper[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    if (radix <= 0) return -1;
    if (radix > 36) radix = 36;
    for (int i = 0; i < radix; ++i)
        if (lower[i] == ch || upper[i] == ch) return i;
    return -1;
}

bool JS_IsRadixDigit(int ch, int radix) { return JS_RadixDigitValue(ch, radix) >= 0; }

// ---------------------------------------------------------------------------
// Object text form.

namespace {

// Writes one "name : value" pair. The flag first is shared by the walk over own members and the
// walk over the prototypes, so that the separator is right even when the first walk printed
// nothing.
void AppendItem(StringBuilder& sb, bool& first, const char* name, RValue* cell, ZQObjectBase* owner) {
    if (!first) sb.Append(", ");
    first = false;
    sb.Append(name);
    sb.Append(" : ");
    uint32_t k = cell->Kind();
    if (k == VALUE_UNDEFINED) {
        sb.Append("undefined");
        return;
    }
    // Checked before the value is turned into text, since that conversion would walk into the
    // struct already being printed and recurse without end.
    if (k == VALUE_OBJECT && cell->pObj && VisitedSet_Contains(cell->pObj)) {
        sb.Append("\"Warning: recursive struct found\"");
        return;
    }
    RValue v;
    RValue_InitUndefined(&v);
    // The cell may hold an accessor, so the value is read through it with owner as the instance.
    // For a property found on a prototype the getter thus works on the struct being printed.
    ReadWhole(&v, cell, owner);
    int32_t len = 0;
    char* text = RValue_ToText(&v, &len);
    if (text) {
        sb.Append(text, (size_t)len);
        KN_FREE(text);
    }
    RValue_Release(&v);
}

}  // namespace

// Prints the object's own members first and then the properties its prototypes define. A struct
// whose one member b is undefined gives "{ b : undefined }", and one with nothing to show gives "{
// }" with two spaces.
void JS_Object_ToString(RValue& result, CInstance* self, CInstance*, int32_t, RValue*) {
    ZQObjectBase* obj = VM_AsObject(self);
    StringBuilder sb;
    sb.Append("{ ");
    bool first = true;
    if (obj) {
        // The text form that called this has the object in its visited set
        // already, so a member referring back prints the warning.
        if (PropertyMap* map = obj->m_properties) {
            for (int i = 0; i < map->Size(); ++i) {
                PropertyMap::Entry& e = map->EntryAt(i);
                if (!e.hash) continue;
                // Unset cells are skipped while undefined ones are printed: the first stands for a
                // member without a value, the second for a value a script can see.
                if (e.value->Kind() == VALUE_UNSET) continue;
                const char* name = VariableNameOf(e.key);
                if (!name || std::strncmp(name, "@@", 2) == 0) continue;
                AppendItem(sb, first, name, e.value, obj);
            }
        }
        int guard = 0;
        for (ZQObjectBase* p = obj->m_prototype; p && guard < 100000; p = p->m_prototype, ++guard) {
            PropertyMap* map = p->m_properties;
            if (!map) continue;
            for (int i = 0; i < map->Size(); ++i) {
                PropertyMap::Entry& e = map->EntryAt(i);
                if (!e.hash) continue;
                RValue* c = e.value;
                // From the prototypes just the cells holding an OBJECT_KIND_PROPERTY object are
                // listed. Inherited methods and static values belong to the type and would
                // otherwise show up in the text of each struct.
                if (c->Kind() != VALUE_OBJECT || !c->pObj || c->pObj->m_objectKind != OBJECT_KIND_PROPERTY) continue;
                const char* name = VariableNameOf(e.key);
                if (!name || std::strncmp(name, "@@", 2) == 0) continue;
                AppendItem(sb, first, name, c, obj);
            }
        }
    }
    sb.Append(" }");
    RValue_SetString(&result, sb.Text());
}

// ---------------------------------------------------------------------------
// Struct to JSON.

JSValueWriter g_JSValueToJson = nullptr;

namespace {

// Objects and arrays on the path being converted, shared by nested calls
// (the JSON writer comes back here for member structs): a cycle gives
// nothing (JSON null) instead of endless recursion.
std::vector<const void*> s_jsonPath;

// The list holds the current path, not everything seen so far. A struct referred to by two sibling
// members is therefore written out twice, and only a reference back to something still being
// converted is cut off.
bool OnJsonPath(const void* p) { return std::find(s_jsonPath.begin(), s_jsonPath.end(), p) != s_jsonPath.end(); }

// Keeps the path right when a getter raises an error through the walk.
struct JsonPathEntry {
    explicit JsonPathEntry(const void* p) { s_jsonPath.push_back(p); }
    ~JsonPathEntry() { s_jsonPath.pop_back(); }
};

json_object* ValueToJson(const RValue* v, ZQObjectBase* owner);

// Returns a new json-c object that the caller owns, or null for a null object, a cycle or a path
// that has reached kJsonMaxDepth. json-c writes a null pointer as JSON null, so a parent can add
// the answer without a test.
json_object* ObjectToJson(ZQObjectBase* obj) {
    if (!obj || OnJsonPath(obj) || s_jsonPath.size() >= size_t(kJsonMaxDepth)) return nullptr;
    json_object* out = json_object_new_object();
    if (!out) return nullptr;
    JsonPathEntry entry(obj);
    int guard = 0;
    for (ZQObjectBase* o = obj; o && guard < 100000; o = o->m_prototype, ++guard) {
        PropertyMap* map = o->m_properties;
        if (!map) continue;
        for (int i = 0; i < map->Size(); ++i) {
            PropertyMap::Entry& e = map->EntryAt(i);
            if (!e.hash) continue;
            RValue* c = e.value;
            uint32_t k = c->Kind();
            if (k == VALUE_UNSET) continue;
            // Functions are passed over before the name is recorded. A method on a struct hence
            // does not hide a data member of the same name further up the chain, which will still
            // be written.
            if (k == VALUE_OBJECT && c->pObj && c->pObj->m_objectKind == OBJECT_KIND_SCRIPTREF) continue;
            const char* name = VariableNameOf(e.key);
            if (!name || std::strcmp(name, "@@static_initialised@@") == 0) continue;
            // The walk goes from the struct towards its base, so the nearest definition wins: with
            // x = 1 on the struct and x = 2 on its prototype the output has x as 1. A name whose
            // value came out as null also counts as present.
            if (json_object_object_get_ex(out, name, nullptr)) continue;
            RValue whole;
            RValue_InitUndefined(&whole);
            ReadWhole(&whole, c, obj);
            // The installed writer gets the value already read through its accessor.
            // json_object_object_add takes over the reference to jv, so it must not be put
            // afterwards.
            json_object* jv = g_JSValueToJson ? g_JSValueToJson(&whole) : ValueToJson(&whole, obj);
            json_object_object_add(out, name, jv);
            RValue_Release(&whole);
        }
    }
    return out;
}

// The stand-in writer for member values while the JSON builtins have not
// installed theirs.
json_object* ValueToJson(const RValue* v, ZQObjectBase* owner) {
    switch (v->Kind()) {
    case VALUE_REAL: {
        double d = v->val;
        // Whole numbers below 2 to the power 53 in size are written as integers, so 3.0 becomes 3
        // while 2.5 stays a double. Beyond that limit a double cannot represent each integer, and
        // infinities and NaN must not reach the cast to int64_t.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9007199254740992.0)
            return json_object_new_int64((int64_t)d);
        return json_object_new_double(d);
    }
    case VALUE_BOOL: return json_object_new_boolean(v->val != 0.0);
    case VALUE_INT32: return json_object_new_int64(v->v32);
    case VALUE_INT64: return json_object_new_int64(v->v64);
    case VALUE_STRING: return json_object_new_string(RValue_StringText(v));
    case VALUE_ARRAY: {
        ScriptArray* a = v->pArray;
        // Arrays share the path and depth limit with structs, so a cycle that runs through both,
        // such as a struct holding an array that holds the struct, is cut off as well.
        if (!a || OnJsonPath(a) || s_jsonPath.size() >= size_t(kJsonMaxDepth)) return nullptr;
        json_object* arr = json_object_new_array();
        if (!arr) return nullptr;
        JsonPathEntry entry(a);
        int32_t n = Array_GetLength(a);
        for (int32_t i = 0; i < n; ++i) {
            RValue e;
            RValue_InitUndefined(&e);
            RValue_ReadCell(&e, Array_GetElement(a, i), reinterpret_cast<CInstance*>(owner), i);
            json_object_array_add(arr, ValueToJson(&e, owner));
            RValue_Release(&e);
        }
        return arr;
    }
    case VALUE_OBJECT: return ObjectToJson(v->pObj);
    default: return nullptr;  // JSON null
    }
}

}  // namespace

json_object* JS_StructToJson(ZQObjectBase* obj) { return ObjectToJson(obj); }
json_object* Struct_ToJSON(ZQObjectBase* obj) { return ObjectToJson(obj); }

// ---------------------------------------------------------------------------
// Instances.

CInstance* Instance_ResolveFirst(int32_t target, CInstance* self, CInstance* other) {
    switch (target) {
    case -1: return self;
    case -2: return other;
    case -5: return VM_AsInstance(VM_GlobalObject());
    case -3: {
        if (!g_VMInstanceServices.collect) return nullptr;
        CInstance* first = nullptr;
        g_VMInstanceServices.collect(
            -3,
            [](void* ctx, CInstance* inst) {
                auto** f = static_cast<CInstance**>(ctx);
                // The callback has no way to stop the enumeration, so it keeps the first instance
                // and ignores those that follow.
                if (!*f) *f = inst;
            },
            &first);
        return first;
    }
    default:
        if (target < 0 || !g_VMInstanceServices.find) return nullptr;
        return g_VMInstanceServices.find(target);
    }
}

// ---------------------------------------------------------------------------
// Hook builtins.

namespace {

// The cell of the global variable named by script n's name without its
// "knl_Script_" prefix; a function object of the script is stored there when
// the variable is not set yet.
RValue* ScriptConstructorCell(int32_t scriptIndex) {
    CScript* s = Script_Get(scriptIndex);
    ZQObjectBase* g = VM_GlobalObject();
    if (!s || !g || !s->m_pName) return nullptr;
    // A script named "knl_Script_Foo" is looked up as the global Foo: the prefix is 11 characters
    // long. A name without the prefix is used as it stands.
    const char* name = s->m_pName;
    if (std::strncmp(name, "knl_Script_", 11) == 0) name += 11;
    RValue* cell = g->GetOrAddMember(name);
    if (!cell) return nullptr;
    // A variable that is already set is returned untouched, whatever it holds. The caller must
    // check that it is a function, since a script may have assigned something else to that global.
    if (cell->Kind() == VALUE_UNSET) {
        RValue fn;
        RValue_InitUndefined(&fn);
        JS_MakeScriptFunction(&fn, scriptIndex, nullptr);
        RValue_Assign(cell, &fn);
        cell->flags = PROPFLAG_ENUMERABLE | PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE;
        if (fn.Kind() == VALUE_OBJECT) GC_WriteBarrier(g, fn.pObj);
        RValue_Release(&fn);
    }
    return cell;
}

}  // namespace

// Builds a struct from the constructor in argument 0 and passes it the remaining arguments. The
// struct is put in result before the checks, so it must be rooted throughout, and result holds an
// unfinished plain struct if one of the checks raises.
void F_NewKNLObject(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args) {
    JS_InitObject(&result);
    if (result.Kind() != VALUE_OBJECT || !result.pObj) return;
    ZQObjectBase* obj = result.pObj;
    GCRootScope rootObj(obj);
    RValue* ctor = nullptr;
    RValue numberValue;
    RValue_InitUndefined(&numberValue);
    if (argc > 0 && args[0].Kind() == VALUE_OBJECT) {
        ctor = &args[0];
    } else if (argc == 0 || args[0].Kind() == VALUE_UNSET) {
        JS_ThrowError("ReferenceError", "Trying to find a constructor which does not exist");
        return;
    } else {
        int32_t f;
        if (args[0].Kind() == VALUE_REF && RValue_RefType(&args[0]) == REFTYPE_SCRIPT) {
            // A script reference names the script by its index.
            f = RValue_RefIndex(&args[0]);
            // A script index below 100000 is lifted into the range of function numbers, so
            // reference index 5 becomes 100005 and passes the test below. A plain number 5 is not
            // lifted and ends up as not a function.
            if (f >= 0 && f < 100000) f += 100000;
        } else {
            f = RValue_ToInt32(&args[0]);
        }
        if (f >= 100000 && Script_Get(f - 100000)) ctor = ScriptConstructorCell(f - 100000);
        // Without a matching script ctor points at a plain number. That keeps it non-null for the
        // check below, which then raises the usual error for something that is not a function.
        if (!ctor) {
            RValue_InitReal(&numberValue, f);
            ctor = &numberValue;
        }
    }
    if (ctor->Kind() != VALUE_OBJECT || !JS_IsFunctionObject(ctor->pObj)) {
        Error_Raise("Trying to construct something that isn't a function");
        return;
    }
    auto* fn = static_cast<CScriptRef*>(ctor->pObj);
    GCRootScope rootFn(fn);
    if (!(fn->m_flags & OBJFLAG_CONSTRUCTOR)) {
        Error_Raise("target function for 'new' must be a constructor");
        return;
    }
    // Replaces the Object prototype that JS_InitObject put in. This happens before the constructor
    // runs, so that methods and statics can be reached through the new struct from its first line.
    obj->m_prototype = fn->m_methodPrototype;
    if (obj->m_prototype) GC_WriteBarrier(obj, obj->m_prototype);
    if (CCode* code = FunctionCode(fn)) {
        if (code->m_pName) {
            obj->m_className = code->m_pName;
            if (obj->m_prototype) obj->m_prototype->m_className = code->m_pName;
        }
    }
    // The constructor runs bound to the new object; its previous binding is
    // put back afterwards so that the function is not left tied to (and
    // keeping alive) the last object it built.
    RValue savedBound = fn->m_boundSelf;
    // The saved binding was moved out without a release, so it is overwritten here and handed back
    // by Restore. A constructor that builds another object of its own kind nests correctly: the
    // inner call saves the outer object and restores it on return.
    RValue_InitObject(&fn->m_boundSelf, obj);
    GC_WriteBarrier(fn, obj);
    int32_t n = argc - 1;
    RValue** ptrs = n > 0 ? static_cast<RValue**>(KN_ALLOC(sizeof(RValue*) * (size_t)n)) : nullptr;
    // The constructor gets pointers to the caller's cells, shifted by one: with argc 3 there are
    // two, to args[1] and args[2]. If the pointer array cannot be allocated, the call is made with
    // no arguments.
    for (int32_t i = 0; i < n && ptrs; ++i) ptrs[i] = &args[i + 1];
    RValue discard;
    RValue_InitUndefined(&discard);
    struct Restore {
        CScriptRef* fn;
        RValue saved;
        RValue** ptrs;
        RValue* discard;
        ~Restore() {
            RValue_Release(&fn->m_boundSelf);
            fn->m_boundSelf = saved;
            KN_FREE(ptrs);
            RValue_Release(discard);
        }
    } restore{fn, savedBound, ptrs, &discard};
    // A borrowed reference that is not released; rootFn keeps the function alive during the call.
    // What the constructor returns goes to discard, so the outcome of new is the struct and not
    // that value.
    RValue callee;
    callee.pObj = fn;
    callee.flags = 0;
    callee.kind = VALUE_OBJECT;
    VM_CallMethod(VM_AsInstance(obj), self, &discard, n > 0 && ptrs ? n : 0, &callee, ptrs);
}

void F_JS_CopyStatic(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args) {
    if (argc < 1) return;
    int32_t f = RValue_ToInt32(&args[0]);
    // Both forms of the number are accepted: 100007 and 7 name the same script.
    if (f >= 100000) f -= 100000;
    CScript* s = Script_Get(f);
    if (!s || !s->m_pCode) return;
    ZQObjectBase* statics = s->m_pCode->GetStaticObject();
    ZQObjectBase* obj = VM_AsObject(self);
    // The statics object must not become its own prototype, which would close the chain into a
    // loop; hence the test for equality. Otherwise the chain becomes struct, its prototype, then
    // the script's static object.
    if (!statics || !obj || !obj->m_prototype || obj->m_prototype == statics) return;
    obj->m_prototype->m_prototype = statics;
    GC_WriteBarrier(obj->m_prototype, statics);
}

// Constructs through the function's m_construct handler, unlike F_NewKNLObject, which runs script
// code on a struct it has made. The handler gets the function itself as self and the arguments
// without the first one.
void F_JS_New(RValue& result, CInstance*, CInstance* other, int32_t argc, RValue* args) {
    if (argc > 0 && args[0].Kind() == VALUE_OBJECT) {
        ZQObjectBase* o = args[0].pObj;
        if (!JS_IsFunctionObject(o)) {
            Error_Raise("Trying to construct something that isn't a function");
            return;
        }
        auto* fn = static_cast<CScriptRef*>(o);
        if (!fn->m_construct) {
            Error_Raise("Trying to construct something that does not have a constructor");
            return;
        }
        GCRootScope root(fn);
        PreStep_Flush();
        fn->m_construct(result, VM_AsInstance(fn), other, argc - 1, args + 1);
        return;
    }
    if (argc == 0 || args[0].Kind() == VALUE_UNSET) {
        JS_ThrowError("ReferenceError", "Trying to find a constructor which does not exist");
        return;
    }
    Error_Raise("Trying to construct something which isn't an object");
}

void F_JS_Delete(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc > 0) RValue_Free(&args[0]);
    RValue_Release(&result);
    RValue_InitUndefined(&result);
}

// The operands arrive in reverse: args[0] is the function on the right of instanceof and args[1]
// the value on the left. The result is set to false before the type checks, so it is defined on
// the paths that raise an error.
void F_JS_InstanceOf(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 2 || args[1].Kind() == VALUE_UNSET) {
        JS_ThrowError("ReferenceError", "lhs of instanceof does not exist");
        return;
    }
    if (args[0].Kind() == VALUE_UNSET) {
        JS_ThrowError("ReferenceError", "rhs of instanceof does not exist");
        return;
    }
    RValue_Release(&result);
    RValue_InitBool(&result, false);
    if (args[0].Kind() != VALUE_OBJECT) {
        Error_Raise("Trying to look for instances of something which isn't an object");
        return;
    }
    ZQObjectBase* o = args[0].pObj;
    if (!o) return;
    if (!JS_IsFunctionObject(o)) {
        Error_Raise("Trying to find instances of something which isn't a function (2)");
        return;
    }
    auto* fn = static_cast<CScriptRef*>(o);
    if (!fn->m_hasInstance) {
        Error_Raise("Trying to find instances of something which isn't a function (1)");
        return;
    }
    int answer = fn->m_hasInstance(fn, &args[1]);
    if (answer == 2) {
        Error_Raise("Left-hand side of instanceof is not an object");
        return;
    }
    RValue_InitBool(&result, answer == 1);
}

void F_JS_This(RValue& result, CInstance* self, CInstance*, int32_t, RValue*) { SetStructResult(result, VM_AsObject(self)); }
void F_JS_Other(RValue& result, CInstance*, CInstance* other, int32_t, RValue*) {
    SetStructResult(result, VM_AsObject(other));
}
void F_JS_Global(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { SetStructResult(result, VM_GlobalObject()); }
void F_JS_GlobalScope(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    SetStructResult(result, VM_GlobalObject());
}
void F_JS_Null(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_Release(&result);
    result.v64 = 0;
    result.flags = 0;
    result.kind = VALUE_NULL;
}
void F_JS_NullObject(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { SetStructResult(result, nullptr); }

void F_JS_GetInstance(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
    // Without an argument the target is -1, which means self. A target that cannot be resolved
    // gives the null object of SetStructResult.
    int32_t target = argc > 0 ? RValue_ToInt32(&args[0]) : -1;
    SetStructResult(result, VM_AsObject(Instance_ResolveFirst(target, self, other)));
}

void F_JS_NewObject(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    JS_InitObject(&result);
    if (result.Kind() != VALUE_OBJECT || !result.pObj) return;
    ZQObjectBase* obj = result.pObj;
    GCRootScope root(obj);
    // Arguments come as name and value pairs, and a last name without a value is ignored: with
    // argc 5 the pairs at 0 and 2 are taken and args[4] is dropped. When a name occurs twice both
    // pairs use the same cell, so the later value stays.
    for (int32_t k = 0; k + 1 < argc; k += 2) {
        const char* name = RValue_StringText(&args[k]);
        if (!name) name = Arg_GetString(args, k);
        if (!name || !g_ObjectServices.findOrAddVariable) continue;
        int32_t id = g_ObjectServices.findOrAddVariable(name);
        if (id < 0) continue;
        RValue* cell = obj->FindOrAllocSlot(id);
        if (!cell) continue;
        RValue_Assign(cell, &args[k + 1]);
        cell->flags = PROPFLAG_ENUMERABLE | PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE;
    }
}

void F_JS_NewProperty(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    ZQObjectBase* acc = ZQObjectBase_Alloc(RValue_GetStructSlotCount(), VALUE_UNSET, OBJECT_KIND_ACCESSOR, false);
    SetStructResult(result, acc);
    if (!acc) return;
    GCRootScope root(acc);
    acc->m_className = "Accessor";
    EnsureFixedSlots(acc, 2);
    if (!acc->m_slots) return;
    // Slot 0 the getter (argument 1), slot 1 the setter (argument 0).
    for (int32_t slot = 0; slot < 2; ++slot) {
        int32_t ai = slot == 0 ? 1 : 0;
        RValue* c = &acc->m_slots[slot];
        // A missing or non-object argument leaves its cell unset, so a property may have a getter
        // alone or a setter alone.
        if (ai < argc && args[ai].Kind() == VALUE_OBJECT && args[ai].pObj) {
            RValue_Release(c);
            c->pObj = args[ai].pObj;
            c->flags = 0;
            c->kind = VALUE_ACCESSOR;
            GC_WriteBarrier(acc, args[ai].pObj);
        }
    }
}

void F_JS_Fail(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    const char* text = argc > 0 ? Arg_GetString(args, 0) : "";
    // The text goes through "%s" because it comes from a script and may contain percent signs that
    // must not be read as format directives.
    Error_Raise("%s", text ? text : "");
}

// ---------------------------------------------------------------------------
// Registration and set-up.

void JS_RegisterBuiltins() {
    struct Row {
        const char* name;
        BuiltinHandler fn;
        int32_t argc;
    };
    static const Row rows[] = {
        {"@@NewKNLObject@@", F_NewKNLObject, 0},
        {"@@NewKNLArray@@", F_NewKNLArray, 0},
        {"@@This@@", F_JS_This, 0},
        {"@@Global@@", F_JS_Global, 0},
        {"@@try_hook@@", F_TryHook, 2},
        {"@@try_unhook@@", F_TryUnhook, 0},
        {"@@throw@@", F_Throw, 1},
        {"@@finish_catch@@", F_FinishCatch, 0},
        {"@@finish_finally@@", F_FinishFinally, 0},
        {"$PRINT", F_Print, 1},
        {"$FAIL", F_JS_Fail, 1},
        {"$ERROR", F_JS_Fail, 1},
        {"ERROR", F_JS_Fail, 1},
        {"testFailed", F_JS_Fail, 1},
        {"@@typeof@@", JS_TypeOf, 1},
        {"@@new@@", F_JS_New, 1},
        {"@@delete@@", F_JS_Delete, 1},
        {"exception_unhandled_handler", F_ExceptionUnhandledHandler, 1},
        {"@@instanceof@@", F_JS_InstanceOf, 2},
        {"@@Null@@", F_JS_Null, 0},
        {"@@NullObject@@", F_JS_NullObject, 0},
        {"@@Other@@", F_JS_Other, 0},
        {"@@GetInstance@@", F_JS_GetInstance, 1},
        {"@@GlobalScope@@", F_JS_GlobalScope, 0},
        {"@@NewObject@@", F_JS_NewObject, 0},
        {"@@NewProperty@@", F_JS_NewProperty, 0},
        {"@@CopyStatic@@", F_JS_CopyStatic, 1},
    };
    for (const Row& r : rows) {
        int32_t f;
        // A name that is already registered is left as it is, so an earlier registration takes
        // precedence over this table and a repeated call adds nothing.
        if (!Builtin_Find(r.name, &f)) Builtin_Register(r.name, r.fn, r.argc, 1);
    }
}

namespace {

// Returns false and leaves out untouched when the member is not found. On success the reference
// held in v moves to out, which is why v is not released.
bool ConvertGet(ZQObjectBase* obj, const char* name, RValue& out) {
    RValue v;
    RValue_InitUnset(&v);
    JS_Object_Get(obj, &v, name);
    if (v.Kind() == VALUE_UNSET) {
        // Structs made by engine code without the object layer (no hooks on
        // their chain) still convert: their own members first, then what
        // every plain object inherits.
        bool hooked = false;
        int guard = 0;
        for (ZQObjectBase* o = obj; o && guard < 100000; o = o->m_prototype, ++guard)
            if (o->m_getOwnHook) hooked = true;
        // If some object on the chain has the hook, the unset answer from JS_Object_Get is final.
        // The direct search is meant for structs that lookup could not handle.
        if (!hooked) {
            int32_t id = g_ObjectServices.findVariable ? g_ObjectServices.findVariable(name) : -1;
            guard = 0;
            for (ZQObjectBase* o = obj; o && id >= 0 && guard < 100000; o = o->m_prototype, ++guard) {
                RValue* c = o->FindSlot(id);
                if (c && c->Kind() != VALUE_UNSET) {
                    RValue_Copy(&v, c);
                    break;
                }
            }
            if (v.Kind() == VALUE_UNSET)
                if (ZQObjectBase* proto = JS_GetObjectPrototype()) JS_Object_Get(proto, &v, name);
        }
    }
    if (v.Kind() == VALUE_UNSET) return false;
    RValue_Release(&out);
    out = v;
    return true;
}

// Calls without arguments and with the struct as both self and other, which is all a conversion
// method needs.
int32_t ConvertCall(ZQObjectBase* function, ZQObjectBase* self, RValue& result) {
    CInstance* s = VM_AsInstance(self);
    return JS_CallFunctionObject(s, s, &result, function, 0, nullptr);
}

int32_t InstanceIdOf(ZQObjectBase* inst) {
    return g_VMInstanceServices.id ? g_VMInstanceServices.id(VM_AsInstance(inst)) : 0;
}

void CallValueSelfService(ZQObjectBase* self, RValue* fn) {
    RValue r;
    RValue_InitUndefined(&r);
    JS_CallValueSelf(VM_AsInstance(self), &r, fn, 0, nullptr);
    RValue_Release(&r);
}

// Called by the collector for an unreachable plain struct: its "dispose"
// member (own or inherited) runs once with the struct as self and other.
bool DisposeOnFreeService(ZQObjectBase* obj) {
    // Returns true when a callable dispose was found and run, false when the struct has none. The
    // function is rooted as well as referenced, because script code run during the call may
    // allocate; Cleanup releases both values on every way out of the block.
    RValue fn;
    RValue_InitUnset(&fn);
    JS_GetProperty(obj, &fn, "dispose");
    bool called = false;
    if (fn.Kind() == VALUE_OBJECT && JS_IsFunctionObject(fn.pObj)) {
        GCRootScope root(fn.pObj);
        RValue r;
        RValue_InitUndefined(&r);
        struct Cleanup {
            RValue* a;
            RValue* b;
            ~Cleanup() {
                RValue_Release(a);
                RValue_Release(b);
            }
        } cleanup{&fn, &r};
        JS_CallValueSelf(VM_AsInstance(obj), &r, &fn, 0, nullptr);
        return true;
    }
    RValue_Release(&fn);
    return called;
}

const char* VariableNameService(int32_t id) {
    const char* n = Variable_GetName(0, id);
    // A name that begins with '<' is answered as null, so members with such a name are left out of
    // the text and JSON forms.
    if (!n || n[0] == '<') return nullptr;
    return n;
}

}  // namespace

void JS_InitStructRuntime() {
    ObjectModel_Init();
    g_ObjectServices.objectPrototype = JS_GetObjectPrototype;
    g_ObjectServices.installStandardHooks = JS_InstallStandardHooks;
    g_ObjectServices.callValueSelf = CallValueSelfService;
    g_ObjectServices.disposeOnFree = DisposeOnFreeService;
    // The name service, like the instance id hook below, is a default that gives way to one set
    // earlier. The other callbacks are overwritten regardless.
    if (!g_ObjectServices.variableName) g_ObjectServices.variableName = VariableNameService;
    g_JSObjectHooks.get = ConvertGet;
    g_JSObjectHooks.call = ConvertCall;
    if (!g_JSObjectHooks.instanceId) g_JSObjectHooks.instanceId = InstanceIdOf;
}

void JS_ShutdownStructRuntime() {
    if (g_pObjectPrototype) GC_RemoveRoot(g_pObjectPrototype);
    if (s_fallbackFunctionPrototype) GC_RemoveRoot(s_fallbackFunctionPrototype);
    // Clearing the pointers makes JS_GetObjectPrototype and JS_GetFunctionPrototype build new
    // objects on their next use, and makes the root provider pass over them. Structs that still
    // exist keep their links to the old prototypes.
    g_pObjectPrototype = nullptr;
    s_fallbackFunctionPrototype = nullptr;
}
