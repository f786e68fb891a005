// Type tests (is_*, typeof, instanceof, is_instanceof), method values
// (method, method_get_index, method_get_self, method_call), weak references
// and zqAsm. Methods made from a bare function number without a context are
// cached per number and kept alive for the run, so asking twice gives the
// same value.
#include "builtins/Function_Types.h"

#include <cmath>
#include <cstring>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/Hash.h"
#include "vm/JS_Object.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "core/ValueParse.h"
#include "core/ValueText.h"
#include "instance/Instance.h"
#include "instance/InstanceIterator.h"
#include "game/Object_Class.h"
#include "vm/Code_Main.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"

namespace {

// Answers questions about the kind of a script value, and makes, inspects and calls method values
// and weak references. The is_ functions answer false when arguments are missing, while functions
// such as method and weak_ref_alive leave the result as it came in when they have nothing to give.
// A method request starts from a function number or an existing method, is resolved to a builtin's
// handler or to a script, and the new method is then bound to its context or put in the unbound
// cache. That cache is the state shared between calls: CacheMethod fills it and CachedMethod
// checks an entry again before handing it out.
constexpr int32_t kNoInstanceId = -16;  // "noone"-style context that leaves a method unbound

// The kind alone is not enough, since a value can be of object kind and still hold a null pointer;
// callers follow pObj straight after this test.
bool IsObject(const RValue& v) { return v.Kind() == VALUE_OBJECT && v.pObj; }
// Callers rely on this test before they cast pObj to CScriptRef.
bool IsMethodObject(const RValue& v) { return IsObject(v) && v.pObj->m_objectKind == OBJECT_KIND_SCRIPTREF; }

void SetBool(RValue& r, bool b) { RValue_InitBool(&r, b); }

// ---------------------------------------------------------------------------
// Type tests.

bool KindIs(int32_t argc, RValue* args, uint32_t kind) { return argc > 0 && args[0].kind == kind; }

void F_IsBool(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) { SetBool(r, KindIs(argc, a, VALUE_BOOL)); }
void F_IsReal(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) { SetBool(r, KindIs(argc, a, VALUE_REAL)); }
void F_IsString(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) { SetBool(r, KindIs(argc, a, VALUE_STRING)); }
void F_IsArray(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) { SetBool(r, KindIs(argc, a, VALUE_ARRAY)); }
void F_IsUndefined(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) { SetBool(r, KindIs(argc, a, VALUE_UNDEFINED)); }
void F_IsInt32(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) { SetBool(r, KindIs(argc, a, VALUE_INT32)); }
void F_IsInt64(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) { SetBool(r, KindIs(argc, a, VALUE_INT64)); }
void F_IsPtr(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) { SetBool(r, KindIs(argc, a, VALUE_PTR)); }

// Bools and handles count as numeric here, but a string of digits such as "12" does not. A missing
// argument is treated as unset, which gives false.
void F_IsNumeric(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    uint32_t k = argc > 0 ? a[0].Kind() : VALUE_UNSET;
    SetBool(r, k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_BOOL || k == VALUE_REF);
}

void F_IsHandle(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    SetBool(r, argc > 0 && a[0].Kind() == VALUE_REF);
}

// Any object that is not an instance passes, so methods and weak references are structs by this
// test too.
void F_IsStruct(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    SetBool(r, argc > 0 && IsObject(a[0]) && !IsInstanceObject(a[0].pObj));
}

void F_IsMethod(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    SetBool(r, argc > 0 && IsMethodObject(a[0]));
}

void F_IsCallable(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    SetBool(r, argc > 0 && Function_IsCallableValue(&a[0]));
}

// Reads the value as a real with errors suppressed (flags restored after).
double QuietReal(const RValue* v) {
    // Both flags are saved, because a failed conversion may mark an error as occurred even while
    // messages are suppressed. Restoring both leaves no trace for the caller, and an error noted
    // before the call is still noted after it.
    bool suppressed = g_ErrorsSuppressed, occurred = g_ErrorOccurred;
    g_ErrorsSuppressed = true;
    double d = RValue_ToReal(v);
    g_ErrorsSuppressed = suppressed;
    g_ErrorOccurred = occurred;
    return d;
}

// Undefined, objects and arrays are not a number without any conversion, strings are judged by
// whether their text parses, and the other kinds are converted quietly and tested.
void F_IsNan(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    SetBool(r, false);
    if (argc < 1) return;
    switch (a[0].Kind()) {
    case VALUE_UNDEFINED:
    case VALUE_OBJECT:
    case VALUE_ARRAY:
        SetBool(r, true);
        return;
    case VALUE_STRING: {
        double d = 0;
        const char* t = RValue_StringText(&a[0]);
        // "12" parses, so the answer is false; "abc" does not, so it is true. Text that is null or
        // has no characters counts as not a number without being parsed.
        SetBool(r, !(t && *t && String_TryParseReal(t, &d)));
        return;
    }
    default:
        SetBool(r, std::isnan(QuietReal(&a[0])));
    }
}

void F_IsInfinity(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    // The quiet read keeps a value that cannot be converted from raising an error in what is just
    // a question.
    SetBool(r, argc > 0 && std::isinf(QuietReal(&a[0])));
}

void F_Typeof(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    // Only unset is refused; undefined is a value with a kind name of its own and passes on to the
    // naming below.
    if (argc < 1 || a[0].Kind() == VALUE_UNSET) {
        Error_Raise("typeof : argument is unset");
        return;
    }
    RValue_InitString(&r, RValue_KindName(&a[0]));
}

// Returns a pointer into the given text, so nothing is allocated and the result lives as long as
// name does. The prefix is 11 characters, so "knl_Script_Foo" gives "Foo". The name must not be
// null, since strncmp reads it.
const char* StripScriptPrefix(const char* name) {
    return std::strncmp(name, "knl_Script_", 11) == 0 ? name + 11 : name;
}

// Names the constructor or object kind as a string. A value that is not an object, or an object of
// a kind not listed in the switch, leaves the result untouched.
void F_Instanceof(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    if (argc != 1) {
        Error_Raise("too many arguments to instanceof");
        return;
    }
    if (!IsObject(a[0])) return;
    ZQObjectBase* obj = a[0].pObj;
    switch (obj->m_objectKind) {
    case OBJECT_KIND_DEFAULT: {
        // The prototype's class name wins when there is a prototype. If that prototype has no
        // name, the object's own name is not tried and the nameless branch below answers.
        const char* name = obj->m_prototype ? obj->m_prototype->m_className : obj->m_className;
        if (!name) {
            RValue_InitString(&r, obj == g_pGlobalObject ? "global" : "<unknown>");
        } else if (std::strncmp(name, "___struct___", 12) == 0) {
            // The rest of such a class name is dropped, so structs whose names share this prefix
            // all report the same word.
            RValue_InitString(&r, "struct");
        } else {
            RValue_InitString(&r, StripScriptPrefix(name));
        }
        return;
    }
    case OBJECT_KIND_INSTANCE: RValue_InitString(&r, "instance"); return;
    case OBJECT_KIND_ACCESSOR: RValue_InitString(&r, "accessor"); return;
    case OBJECT_KIND_SCRIPTREF: RValue_InitString(&r, "function"); return;
    case OBJECT_KIND_WEAKREF: RValue_InitString(&r, "weakref"); return;
    default: return;
    }
}

// The script a method runs (directly or through its code unit), or null.
CScript* ScriptOfMethod(const CScriptRef* m) {
    // A direct script link is taken as it is. The table search below is for methods that hold just
    // a code unit, and a method with neither runs a builtin, for which the answer is null.
    if (m->m_callScript) return m->m_callScript;
    if (!m->m_callCode) return nullptr;
    // The search runs from the end, so if several scripts share one code unit the last of them is
    // returned.
    for (int32_t i = Script_Count() - 1; i >= 0; --i) {
        CScript* s = Script_Get(i);
        if (s && s->m_pCode == m->m_callCode) return s;
    }
    return nullptr;
}

// The name a constructor argument stands for; null when it names nothing.
const char* ConstructorName(const RValue& v) {
    if (v.Kind() == VALUE_OBJECT) {
        // An object that is not a method cannot stand for a constructor. A method of a builtin
        // also yields null, because ScriptOfMethod finds no script for it.
        if (!IsMethodObject(v)) return nullptr;
        CScript* s = ScriptOfMethod(static_cast<CScriptRef*>(v.pObj));
        return s ? s->m_pName : nullptr;
    }
    int32_t f;
    if (v.Kind() == VALUE_REF && RValue_RefType(&v) == REFTYPE_SCRIPT) {
        f = RValue_RefIndex(&v);
        // A script reference may hold the bare index or the offset number: with a base of 100000,
        // 7 becomes 100007 while 100007 stays as it is.
        if (f < kFunctionScriptBase) f += kFunctionScriptBase;
    } else {
        bool saved = g_ErrorsSuppressed;
        g_ErrorsSuppressed = true;
        f = RValue_ToInt32(&v);
        g_ErrorsSuppressed = saved;
    }
    // This must come before the range tests. A number with this bit set can be far above the
    // script base and would otherwise be looked up as a script index. Small negative numbers such
    // as -1 have the bit set as well and leave here.
    if (f & 0x1000000) return nullptr;
    // The ranges are tried in order: builtin table indexes first, then numbers from the script
    // base upward as scripts, and what lies between as code indexes.
    if (f >= 0 && f < g_BuiltinTable.count) return g_BuiltinTable.entries[f].name;
    CScript* s = nullptr;
    if (f >= kFunctionScriptBase) s = Script_Get(f - kFunctionScriptBase);
    else if (f >= 0) s = Script_FindByCodeIndex(f);
    return s ? s->m_pName : nullptr;
}

// Both sides lose the prefix, so "knl_Script_Foo" and "Foo" are equal. A null name matches
// nothing, not even another null.
bool SameName(const char* a, const char* b) {
    return a && b && std::strcmp(StripScriptPrefix(a), StripScriptPrefix(b)) == 0;
}

void F_IsInstanceof(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    // The answer is set to false first, so each early return below is already a complete answer.
    SetBool(r, false);
    if (argc < 2 || !IsObject(a[0])) return;
    const char* name = ConstructorName(a[1]);
    if (!name) return;
    ZQObjectBase* obj = a[0].pObj;
    switch (obj->m_objectKind) {
    case OBJECT_KIND_DEFAULT: {
        // Bounded: a prototype loop made by a script must not hang. A link
        // without a class name has nothing to compare and is passed over.
        int guard = 0;
        // The walk starts at the prototype, not at the object, and goes on through its parents. A
        // struct whose prototype is named Child, with a next link named Parent, matches Child on
        // the first step and Parent on the second.
        for (ZQObjectBase* p = obj->m_prototype; p && guard < 100000; p = p->m_prototype, ++guard)
            if (SameName(p->m_className, name)) {
                SetBool(r, true);
                return;
            }
        return;
    }
    case OBJECT_KIND_INSTANCE: {
        auto* inst = static_cast<CInstance*>(obj);
        const char* objectName = Object_GetName(inst->i_objectindex);
        // For an instance the name is compared with its object's name as it stands, without
        // removing a script prefix from either side.
        SetBool(r, objectName && std::strcmp(objectName, name) == 0);
        return;
    }
    case OBJECT_KIND_ACCESSOR: SetBool(r, std::strcmp(name, "accessor") == 0); return;
    case OBJECT_KIND_SCRIPTREF: SetBool(r, std::strcmp(name, "function") == 0); return;
    case OBJECT_KIND_WEAKREF: SetBool(r, std::strcmp(name, "weakref") == 0); return;
    default: return;
    }
}

// ---------------------------------------------------------------------------
// Method values.

// Methods made for a function number without a context. Entries are roots of
// the collector; an entry whose object is no longer a root (the root set was
// made afresh) is dropped rather than trusted.
CHashMap<int32_t, ZQObjectBase*>* s_unboundMethods = nullptr;

// Returns the method kept for this number, or null. An entry that fails its checks is deleted on
// the way, so the caller makes a new one and stores it under the same number.
ZQObjectBase* CachedMethod(int32_t index) {
    if (!s_unboundMethods) return nullptr;
    ZQObjectBase** found = s_unboundMethods->FindValue(index);
    if (!found) return nullptr;
    // A method of a script must still run that script (the script table is
    // made afresh when a game is loaded again).
    auto* m = static_cast<CScriptRef*>(*found);
    // Numbers below the script base are not compared with the script table. For 100007 the cached
    // method must still point at the very script that now sits in slot 7.
    bool current = index < kFunctionScriptBase || m->m_callScript == Script_Get(index - kFunctionScriptBase);
    if (current && g_pRootContainer && g_pRootContainer->Contains(*found)) return *found;
    s_unboundMethods->Delete(index);
    return nullptr;
}

// Call this for methods without a context only: the key is the number alone, so a bound method
// stored here would be handed to callers who asked for an unbound one.
void CacheMethod(int32_t index, ZQObjectBase* method) {
    if (!s_unboundMethods) s_unboundMethods = new CHashMap<int32_t, ZQObjectBase*>(8);
    // Being a root keeps the method alive while no script holds it, and CachedMethod refuses an
    // entry that is not in the root set.
    GC_AddRoot(method);
    s_unboundMethods->Insert(index, method);
}

// Replaces the bound self of m. The old value is released before the new one is written, and a
// null self leaves the field unset, which F_MethodGetSelf reads as unbound.
void BindSelf(CScriptRef* m, ZQObjectBase* self) {
    RValue_Release(&m->m_boundSelf);
    if (self) {
        RValue_InitObject(&m->m_boundSelf, self);
        // The collector has to be told that m now refers to self.
        GC_WriteBarrier(m, self);
    } else {
        RValue_InitUnset(&m->m_boundSelf);
    }
}

// A method running script n (0-based) bound to self.
void MakeScriptMethod(RValue& out, int32_t script, ZQObjectBase* self) {
    // The old content is released first because the next call writes a new value over it.
    RValue_Free(&out);
    JS_MakeScriptFunction(&out, script, self);
}

// Turns a script pointer back into its table position by identity, which is the number
// MakeScriptMethod takes; -1 means it is not in the table.
int32_t ScriptIndexOf(const CScript* s) {
    for (int32_t i = Script_Count() - 1; i >= 0; --i)
        if (Script_Get(i) == s) return i;
    return -1;
}

// Works in two stages: the first argument is resolved to a context, then the second to something
// that can run. An existing method is remade for the new context, and a number goes through the
// cache, the builtin table and the scripts in that order.
void F_Method(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* a) {
    if (argc < 2) return;
    // The context: none, a struct as it is, or an instance by id.
    ZQObjectBase* context = nullptr;
    bool hasContext = false;
    if (a[0].Kind() == VALUE_OBJECT) {
        context = a[0].pObj;
        // An object value with a null pointer counts as no context, just like undefined.
        hasContext = context != nullptr;
    } else if (a[0].Kind() != VALUE_UNDEFINED) {
        int32_t id = Arg_GetInt32(a, 0);
        InstanceIterator it;
        InstanceIterator::Begin(&it, id, self, other, false);
        CInstance* inst = InstanceIterator::Current(&it);
        if (inst) {
            context = VM_AsObject(inst);
            hasContext = true;
        } else if (id != kNoInstanceId) {
            // An id that finds no instance is an error, except -16, which goes on and makes an
            // unbound method.
            Error_Raise("Unable to find instance for id %d", id);
            return;
        }
    }
    // The method is created while the context may be held by nothing but this local pointer, so it
    // is kept rooted until the function returns.
    GCRootScope rootContext(context);

    if (a[1].Kind() == VALUE_OBJECT) {
        if (!IsMethodObject(a[1])) return;
        auto* m = static_cast<CScriptRef*>(a[1].pObj);
        CScript* s = ScriptOfMethod(m);
        if (!s) {
            RValue_Assign(&r, &a[1]);  // a builtin's method is not rebound
            return;
        }
        // A new method is made instead of changing m, so other holders of the old one keep the
        // binding they had.
        MakeScriptMethod(r, ScriptIndexOf(s), context);
        return;
    }

    int32_t f;
    if (a[1].Kind() == VALUE_REF && RValue_RefType(&a[1]) == REFTYPE_SCRIPT) {
        f = RValue_RefIndex(&a[1]);
        if (f < kFunctionScriptBase) f += kFunctionScriptBase;
    } else {
        f = Arg_GetInt32(a, 1);
    }
    // The cache is asked only without a context, because its entries are bound to nothing.
    if (!hasContext) {
        if (ZQObjectBase* cached = CachedMethod(f)) {
            RValue_Free(&r);
            RValue_InitObject(&r, cached);
            return;
        }
    }
    // As in ConstructorName, such numbers name nothing here, and the result stays as it was.
    if (f & 0x1000000) return;
    int32_t low = f & 0xffffff;
    // Numbers below the script base that fit the builtin table become native methods with the
    // entry's handler and argument count. A number past the table's end falls through to the code
    // index lookup.
    if (f != -1 && f < kFunctionScriptBase && low < g_BuiltinTable.count) {
        const RFunction& e = g_BuiltinTable.entries[low];
        CScriptRef* fn = JS_NewNativeFunction(e.handler, e.argc, false);
        if (!fn) return;
        RValue_Free(&r);
        RValue_InitObject(&r, fn);
        // A bound method is made afresh on each request, so two calls with the same context give
        // two separate objects.
        if (hasContext) BindSelf(fn, context);
        else CacheMethod(f, fn);
        return;
    }
    int32_t script = -1;
    if (f >= kFunctionScriptBase) {
        // The slot is tested as well as the range, since a number above the base may have no
        // script behind it.
        if (Script_Get(f - kFunctionScriptBase)) script = f - kFunctionScriptBase;
    } else if (f >= 0) {
        script = ScriptIndexOf(Script_FindByCodeIndex(f));
    }
    // A number naming nothing gives undefined (never an object value
    // without an object, which later reads would follow).
    if (script < 0) return;
    MakeScriptMethod(r, script, context);
    // The check on r keeps a failed creation out of the cache.
    if (!hasContext && IsObject(r)) CacheMethod(f, r.pObj);
}

void F_MethodGetIndex(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    if (argc < 1 || !IsMethodObject(a[0])) return;
    RValue_InitReal(&r, Method_GetFunctionIndex(a[0].pObj));
}

// An instance is given back as its id and a struct as the value itself, so the result can be used
// again as the first argument of method. An unbound method leaves the result alone.
void F_MethodGetSelf(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    if (argc < 1 || !IsMethodObject(a[0])) return;
    auto* m = static_cast<CScriptRef*>(a[0].pObj);
    if (!IsObject(m->m_boundSelf)) return;
    ZQObjectBase* self = m->m_boundSelf.pObj;
    if (IsInstanceObject(self)) {
        RValue_InitReal(&r, static_cast<CInstance*>(self)->i_id);
        return;
    }
    RValue_Assign(&r, &m->m_boundSelf);
}

// Spreads part of an array into call arguments. The offset defaults to 0 and the count to the
// array's length, and the callable is passed on in a[0] as it came.
void F_MethodCall(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* a) {
    if (argc < 2) return;
    if (a[1].Kind() != VALUE_ARRAY || !a[1].pArray) {
        Error_Raise("method_call : argument 1 must be an array");
        return;
    }
    ScriptArray* arr = a[1].pArray;
    double offset = argc > 2 ? Arg_GetInt32(a, 2) : 0;
    double count = argc > 3 ? Arg_GetInt32(a, 3) : arr->length;
    ArrayRange range = Array_NormaliseRange(arr->length, offset, count);
    // Only cells inside the array are passed (a backwards range from the
    // end starts at the last element).
    if (range.step < 0 && range.count > 0 && range.start >= arr->length) {
        // With 5 elements, a start of 5, a step of -1 and a count of 3, the start becomes 4 and
        // the count 2, so elements 4 and 3 are passed.
        range.start = arr->length - 1;
        range.count -= 1;
    }
    // The one extra slot gives data() real storage to point at even when no arguments are passed.
    std::vector<RValue*> argv(size_t(range.count > 0 ? range.count : 0) + 1);
    // The call gets pointers to the array's own cells. A step of -1 hands them over in reverse
    // order.
    for (int64_t k = 0; k < range.count; ++k) argv[size_t(k)] = &arr->items[range.start + k * range.step];
    VM_CallMethod(self, other, &r, int32_t(range.count), &a[0], argv.data());
}

// ---------------------------------------------------------------------------
// Weak references.

void F_WeakRefCreate(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    if (argc != 1) {
        Error_Raise("incorrect number of arguments to weak_ref_create");
        return;
    }
    if (!IsObject(a[0])) {
        Error_Raise("invalid argument passed to weak_ref_create");
        return;
    }
    // The weak reference is a new object; if none could be made, the result stays as it was.
    CWeakRef* ref = WeakRef_Create(a[0].pObj);
    if (ref) RValue_InitObject(&r, ref);
}

bool IsWeakRef(const RValue& v) { return IsObject(v) && v.pObj->m_objectKind == OBJECT_KIND_WEAKREF; }
// The value must have passed IsWeakRef first, since nothing is checked before the cast. A null
// target means the object is gone.
bool WeakRefAlive(const RValue& v) { return static_cast<CWeakRef*>(v.pObj)->m_target != nullptr; }

void F_WeakRefAlive(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    if (argc != 1) {
        Error_Raise("incorrect number of arguments to weak_ref_alive");
        return;
    }
    // A value that is not a weak reference gives no answer at all, which a script can tell apart
    // from false.
    if (IsWeakRef(a[0])) SetBool(r, WeakRefAlive(a[0]));
}

// The answer has three forms: true or false when each visited element is a weak reference, and an
// untouched result when one is not or when the range is empty.
void F_WeakRefAnyAlive(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    if (argc < 1 || argc > 3) {
        Error_Raise("incorrect number of arguments to weak_ref_any_alive");
        return;
    }
    if (a[0].Kind() != VALUE_ARRAY) {
        Error_Raise("first argument to weak_ref_any_alive is not an array");
        return;
    }
    ScriptArray* arr = a[0].pArray;
    if (!arr) {
        Error_Raise("array passed to weak_ref_any_alive is invalid");
        return;
    }
    int64_t length = arr->length;
    int64_t offset = argc > 1 ? Arg_GetInt32(a, 1) : 0;
    int64_t count = argc > 2 ? Arg_GetInt32(a, 2) : length;
    int64_t first = offset > 0 ? offset : 0;
    if (first >= length) return;
    // A negative offset uses up part of the count: with length 5, offset -2 and count 4, two
    // elements are visited from index 0. An offset of 3 with count 4 runs past the end and is cut
    // to the elements 3 and 4.
    int64_t visited = count + offset < length ? count + std::min<int64_t>(offset, 0) : length - first;
    if (visited > length - first) visited = length - first;
    if (visited <= 0) return;
    bool undefinedSeen = false, alive = false;
    for (int64_t i = first; i < first + visited; ++i) {
        const RValue& e = arr->items[i];
        // A live reference found earlier does not settle the answer, because a later element of
        // another kind still withdraws it; the loop therefore runs to the end.
        if (!IsWeakRef(e)) undefinedSeen = true;
        else if (WeakRefAlive(e)) alive = true;
    }
    if (!undefinedSeen) SetBool(r, alive);
}

void F_ZqAsm(RValue&, CInstance*, CInstance*, int32_t argc, RValue* a) {
    // The text is read and dropped: nothing runs.
    if (argc > 0) (void)Arg_GetString(a, 0);
}

// Pairs each script name with its handler. A new builtin in this group needs a row here to reach
// Builtin_Provide.
const BuiltinImpl kFunctionTypesImpls[] = {
    {"is_bool", F_IsBool},
    {"is_real", F_IsReal},
    {"is_numeric", F_IsNumeric},
    {"is_string", F_IsString},
    {"is_array", F_IsArray},
    {"is_undefined", F_IsUndefined},
    {"is_int32", F_IsInt32},
    {"is_int64", F_IsInt64},
    {"is_ptr", F_IsPtr},
    {"is_struct", F_IsStruct},
    {"is_callable", F_IsCallable},
    {"is_handle", F_IsHandle},
    {"zqAsm", F_ZqAsm},
    {"method", F_Method},
    {"method_get_index", F_MethodGetIndex},
    {"method_get_self", F_MethodGetSelf},
    {"method_call", F_MethodCall},
    {"is_method", F_IsMethod},
    {"is_nan", F_IsNan},
    {"is_infinity", F_IsInfinity},
    {"typeof", F_Typeof},
    {"instanceof", F_Instanceof},
    {"is_instanceof", F_IsInstanceof},
    {"weak_ref_create", F_WeakRefCreate},
    {"weak_ref_alive", F_WeakRefAlive},
    {"weak_ref_any_alive", F_WeakRefAnyAlive},
};

}  // namespace

int32_t Method_GetFunctionIndex(ZQObjectBase* method) {
    if (!method || method->m_objectKind != OBJECT_KIND_SCRIPTREF) return -1;
    auto* m = static_cast<CScriptRef*>(method);
    // With neither script nor code the method is native, and its number is found by comparing
    // handlers. A null handler matches no entry.
    if (!m->m_callScript && !m->m_callCode) {
        for (int32_t i = g_BuiltinTable.count - 1; i >= 0; --i)
            if (m->m_callBuiltin && g_BuiltinTable.entries[i].handler == m->m_callBuiltin) return i;
        return -1;
    }
    CScript* s = ScriptOfMethod(m);
    int32_t index = s ? ScriptIndexOf(s) : -1;
    // With a base of 100000, script 7 gives 100007, a number that method accepts again.
    return index < 0 ? -1 : kFunctionScriptBase + index;
}

void Method_Rebind(RValue* out, CScriptRef* m, ZQObjectBase* self) {
    RValue_Free(out);
    if (CScript* s = ScriptOfMethod(m)) {
        MakeScriptMethod(*out, ScriptIndexOf(s), self);
        return;
    }
    // The argument count is read back from the method's own length member; if that is missing or
    // not a real, 0 is used.
    RValue* length = m->FindMember("length");
    int32_t argc = length && length->Kind() == VALUE_REAL ? int32_t(length->val) : 0;
    CScriptRef* fn = JS_NewNativeFunction(m->m_callBuiltin, argc, false);
    if (!fn) return;
    RValue_InitObject(out, fn);
    // The callback is carried over separately because creating the function takes just the handler
    // and the argument count.
    fn->m_nativeCallback = m->m_nativeCallback;
    BindSelf(fn, self);
}

// Safe to call when no cache exists, as deleting null does nothing. The pointer must be cleared,
// since CachedMethod and CacheMethod test it to decide whether there is a map.
void Types_ForgetMethodCache() {
    delete s_unboundMethods;
    s_unboundMethods = nullptr;
}

void Types_ProvideBuiltins() { Builtin_Provide(kFunctionTypesImpls); }
