// Property reads, writes, definitions and deletes through the per-object
// hooks and prototype chains; the "Arguments" and "Array" objects; calls of
// function objects from native code.
#include <cmath>
#include <cstring>
#include <vector>

#include "core/PreStep.h"
#include "core/Args.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/JSConvert.h"
#include "vm/JS_Object.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/ValueCells.h"
#include "core/ScriptArray.h"
#include "core/ValueText.h"
#include "vm/Code_Main.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Profile.h"

namespace {

// These three bits are the property attributes. Code below masks with them so that whatever else a
// value's flags carry stays apart when attributes are compared or merged.
constexpr uint32_t kAllAttributes = PROPFLAG_ENUMERABLE | PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE;
// Either of the next two code flags makes RunCode leave the locals object alive after the call
// instead of freeing it.
constexpr uint32_t kCodeFlagArgumentsObject = 0x1;
constexpr uint32_t kCodeFlagKeepsLocals = 0x2;
// Element stores grow on demand; an index this large is a script error
// rather than a request for gigabytes.
constexpr uint32_t kMaxElementIndex = 1u << 26;

// Answers -1 for a null name or when no lookup service is installed. With add set, an unknown name
// may be registered; without the add service it falls back to a plain lookup, so callers must
// still test for a negative id.
int32_t FindId(const char* name, bool add) {
    if (!name) return -1;
    if (add && g_ObjectServices.findOrAddVariable) return g_ObjectServices.findOrAddVariable(name);
    if (g_ObjectServices.findVariable) return g_ObjectServices.findVariable(name);
    return -1;
}

// The own cell of a variable id: instances keep builtin-indexed slots, every
// other object its property map (its fixed slots are not named properties).
RValue* OwnCell(ZQObjectBase* obj, int32_t id) {
    if (IsInstanceObject(obj))
        if (RValue* c = obj->SlotCell(id)) return c;
    return obj->FindSlot(id);
}
// Unlike OwnCell this creates the map cell when it is missing. Callers therefore do their
// extensible and attribute checks first, since asking for the cell already changes the object.
RValue* OwnCellForWrite(ZQObjectBase* obj, int32_t id) {
    if (IsInstanceObject(obj))
        if (RValue* c = obj->SlotCell(id)) return c;
    return obj->FindOrAllocSlot(id);
}

// The SetOut helpers let go of what out held before, so out must be a live value. Passing raw
// memory here would release garbage.
inline void SetOut(RValue* out, const RValue* v) { RValue_Assign(out, v); }
inline void SetOutUnset(RValue* out) {
    RValue_Release(out);
    RValue_InitUnset(out);
}
inline void SetOutUndefined(RValue* out) {
    RValue_Release(out);
    RValue_InitUndefined(out);
}
inline void SetOutBool(RValue* out, bool b) {
    RValue_Release(out);
    RValue_InitBool(out, b);
}

inline bool IsSet(const RValue* v) { return v->Kind() != VALUE_UNSET; }
inline bool IsAccessorDescriptor(const RValue* v) {
    return v->Kind() == VALUE_OBJECT && v->pObj && v->pObj->m_objectKind == OBJECT_KIND_ACCESSOR;
}
inline bool IsPropertyAccessor(const RValue* v) {
    return v->Kind() == VALUE_OBJECT && v->pObj && v->pObj->m_objectKind == OBJECT_KIND_PROPERTY;
}
// Getter (0) or setter (1) of an accessor descriptor, null when not set.
const RValue* AccessorPart(const RValue* acc, int which) {
    // A slot holding undefined counts the same as an unset one, so a descriptor made with an
    // undefined getter or setter behaves as if that half were missing.
    ZQObjectBase* o = acc->pObj;
    RValue* c = o ? o->SlotCell(which) : nullptr;
    if (!c) return nullptr;
    uint32_t k = c->Kind();
    if (k == VALUE_UNSET || k == VALUE_UNDEFINED) return nullptr;
    return c;
}

bool ClassIs(const ZQObjectBase* obj, const char* name) {
    return obj && obj->m_className && std::strcmp(obj->m_className, name) == 0;
}

// A name made only of decimal digits, as an index (false otherwise).
bool DigitIndex(const char* name, uint32_t* index) {
    // The empty name is not an index, and neither are "-1" or "1.5". Leading zeros are accepted,
    // so "007" gives 7.
    if (!name || !*name) return false;
    uint64_t v = 0;
    for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (uint64_t)(*p - '0');
        // Clamping on every digit keeps the 64-bit sum from wrapping on long names. "4294967296"
        // ends as 4294967295, which is above kMaxElementIndex and so fails the range checks of the
        // element code.
        if (v > 0xffffffffull) v = 0xffffffffull;
    }
    *index = (uint32_t)v;
    return true;
}

// The element store of an "Array" or "Arguments" object (slot 1).
ZQObjectBase* ElementStore(ZQObjectBase* obj) {
    RValue* c = obj ? obj->SlotCell(1) : nullptr;
    return c && c->Kind() == VALUE_OBJECT ? c->pObj : nullptr;
}

template <typename Hook>
Hook FirstHook(ZQObjectBase* obj, Hook ZQObjectBase::*member) {
    // The step limit ends the walk if a prototype chain loops back on itself. The object's own
    // hook is tested first, so a hook set on the object overrides one on its prototypes.
    int guard = 0;
    for (ZQObjectBase* o = obj; o && guard < 100000; o = o->m_prototype, ++guard)
        if (o->*member) return o->*member;
    return nullptr;
}

// Equal contents in the sense of the define algorithm.
bool SameContents(const RValue* a, const RValue* b) {
    // Numeric kinds compare by value, so an int32 5 equals a real 5.0, while NaN differs from
    // itself. Other kinds must match exactly; a null string pointer equals an empty string, and
    // objects compare by identity.
    uint32_t ka = a->Kind(), kb = b->Kind();
    auto isNum = [](uint32_t k) { return k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_REF; };
    if (isNum(ka) && isNum(kb)) return RValue_ToReal(a) == RValue_ToReal(b);
    if (ka != kb) return false;
    switch (ka) {
    case VALUE_STRING: {
        const SharedString* x = a->pString;
        const SharedString* y = b->pString;
        int32_t lx = x ? x->Length() : 0, ly = y ? y->Length() : 0;
        return lx == ly && (lx == 0 || std::memcmp(x->Text(), y->Text(), (size_t)lx) == 0);
    }
    case VALUE_OBJECT:
    case VALUE_ACCESSOR: return a->pObj == b->pObj;
    case VALUE_UNDEFINED:
    case VALUE_NULL: return true;
    case VALUE_BOOL: return a->val == b->val;
    default: return false;
    }
}

// The declared parameter count, read from the function's own "length" member. Anything outside the
// range below 65536, not finite or not a real or int32 gives 0, meaning no padding; a real 2.7 is
// cut to 2.
int32_t FunctionLength(ZQObjectBase* fn) {
    int32_t id = FindId("length", false);
    RValue* c = id >= 0 ? fn->FindSlot(id) : nullptr;
    if (!c) return 0;
    switch (c->Kind()) {
    case VALUE_REAL: return std::isfinite(c->val) && c->val > 0 && c->val < 65536 ? (int32_t)c->val : 0;
    case VALUE_INT32: return c->v32 > 0 && c->v32 < 65536 ? c->v32 : 0;
    default: return 0;
    }
}

// The script's code wins over code attached directly. A null answer means the function is native,
// and CallFunction then tries its native forms.
CCode* FunctionCode(CScriptRef* fn) { return fn->m_callScript ? fn->m_callScript->m_pCode : fn->m_callCode; }

// Runs compiled code of a function object; the argument array is padded to
// padTo cells with undefined. Cleans up when an error is thrown through it.
void RunCode(CScriptRef* fn, CCode* code, CInstance* self, CInstance* other, RValue* result, int32_t argc,
             RValue* args, int32_t padTo) {
    // With argc 1 and padTo 3 the code sees three cells: the argument, then two undefined. The
    // callee works on copies, so assigning to a parameter does not change the caller's array. The
    // vector holds at least one cell even for an empty call.
    int32_t n = argc > padTo ? argc : padTo;
    std::vector<RValue> copy((size_t)(n > 0 ? n : 1));
    for (int32_t i = 0; i < n; ++i) {
        if (i < argc) RValue_Copy(&copy[(size_t)i], &args[i]);
        else RValue_InitUndefined(&copy[(size_t)i]);
    }
    ZQObjectBase* scope = fn->m_scope.Kind() == VALUE_OBJECT ? fn->m_scope.pObj : nullptr;
    ZQObjectBase* locals = (code->m_flags & kCodeFlagNoLocals) ? nullptr : VM_NewLocals(scope);
    // Code that builds an arguments object or is marked as keeping its locals may leave references
    // to them behind, so Cleanup must not free them in that case.
    bool keep = (code->m_flags & (kCodeFlagArgumentsObject | kCodeFlagKeepsLocals)) != 0;
    struct Cleanup {
        std::vector<RValue>& copy;
        ZQObjectBase* locals;
        bool keep;
        ~Cleanup() {
            for (RValue& v : copy) RValue_Release(&v);
            if (locals && !keep) VM_FreeLocals(locals);
        }
    } cleanup{copy, locals, keep};
    RValue tmp;
    RValue_InitUndefined(&tmp);
    // The decision to profile is taken once and remembered in on. If profiling is switched on or
    // off while the code runs, a begin still gets its end, also when an exception leaves through
    // here.
    struct Profile {
        bool on;
        ~Profile() {
            if (on && g_VMProfiler.end) g_VMProfiler.end();
        }
    } profile{g_VMProfiling && g_VMProfiler.begin && g_VMProfiler.end};
    if (profile.on) g_VMProfiler.begin(1, code->m_index);
    VM_Execute(code, self, other, result ? result : &tmp, locals, n, copy.data());
    RValue_Release(&tmp);
}

// Picks one way to call, in this order: compiled code, builtin handler, native callback, raw
// native pointer member. A function with none of them still answers 0 and leaves result alone. pad
// matters just for compiled code.
int CallFunction(CInstance* self, CInstance* other, RValue* result, ZQObjectBase* function, int32_t argc,
                 RValue* args, bool pad) {
    if (!JS_IsFunctionObject(function)) return 1;
    auto* fn = static_cast<CScriptRef*>(function);
    GCRootScope rootFn(fn);
    // A bound self replaces the caller's self; other is passed on unchanged.
    if (fn->m_boundSelf.Kind() == VALUE_OBJECT && fn->m_boundSelf.pObj) self = VM_AsInstance(fn->m_boundSelf.pObj);
    if (CCode* code = FunctionCode(fn)) {
        RunCode(fn, code, self, other, result, argc, args, pad ? FunctionLength(fn) : 0);
    } else if (fn->m_callBuiltin) {
        GCRootScope root(VM_AsObject(self));
        RValue tmp;
        RValue_InitUndefined(&tmp);
        // Native functions write their result unconditionally, so a caller that passed null gets a
        // scratch value here, which is released afterwards.
        RValue* r = result ? result : &tmp;
        PreStep_Flush();  // (no entry here to tell whether it leaves instances alone)
        fn->m_callBuiltin(*r, self, other, argc, args);
        RValue_Release(&tmp);
    } else if (fn->m_nativeCallback) {
        GCRootScope root(VM_AsObject(self));
        std::vector<RValue*> ptrs((size_t)(argc > 0 ? argc : 1));
        // This callback form takes an array of pointers to the arguments, so it sees the caller's
        // own cells and not copies.
        for (int32_t i = 0; i < argc; ++i) ptrs[(size_t)i] = &args[i];
        RValue tmp;
        RValue_InitUndefined(&tmp);
        RValue* r = result ? result : &tmp;
        fn->m_nativeCallback(*r, self, other, argc, ptrs.data());
        RValue_Release(&tmp);
    } else {
        // A raw native function kept as a member.
        int32_t id = FindId("[[Call_Cpp_Builtin]]", false);
        RValue* c = id >= 0 ? fn->FindSlot(id) : nullptr;
        if (c && c->Kind() == VALUE_PTR && c->ptr) {
            auto native = reinterpret_cast<NativeCallback>(c->ptr);
            RValue tmp;
            RValue_InitUndefined(&tmp);
            RValue* r = result ? result : &tmp;
            // This form is handed at most the first argument and a null other. With no arguments
            // the pointer refers to the result cell, so it is still valid to hold, and the count
            // passed is 0.
            RValue* arg = argc > 0 ? &args[0] : r;
            native(*r, self, nullptr, argc > 0 ? 1 : 0, &arg);
            RValue_Release(&tmp);
        }
    }
    // Native code can return normally while an exception is waiting to be resumed. Status 2 tells
    // the caller to stop and not use the result.
    return g_VMResume.pending ? 2 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Standard hooks.

void Struct_GetOwnProperty(ZQObjectBase* obj, RValue* out, const char* name) {
    // The lookup may register the name even though this is a read. A member cell that exists but
    // is unset is copied as it is, so the caller sees it as absent.
    int32_t id = FindId(name, true);
    RValue* cell = (obj && id >= 0) ? OwnCell(obj, id) : nullptr;
    if (cell) SetOut(out, cell);
    else SetOutUnset(out);
}

void Struct_DeleteProperty(ZQObjectBase* obj, RValue* out, const char* name, bool strict) {
    if (!obj) {
        SetOutBool(out, true);
        return;
    }
    uint32_t index;
    // Elements live in the store and not in the property map, so index names are handled before
    // the name lookup. The store's count is not changed: deleting element 1 of 3 leaves a length
    // of 3. An index past the end answers false.
    if ((ClassIs(obj, "Array") || ClassIs(obj, "Arguments")) && DigitIndex(name, &index)) {
        ZQObjectBase* store = ElementStore(obj);
        if (store && store->m_slots && index < store->m_slotCount) {
            RValue_Free(&store->m_slots[index]);
            SetOutBool(out, true);
        } else {
            SetOutBool(out, false);
        }
        return;
    }
    // No name is registered here, since a name without an id cannot be a member. Deleting
    // something absent counts as success.
    int32_t id = FindId(name, false);
    RValue* cell = id >= 0 ? OwnCell(obj, id) : nullptr;
    if (!cell || !IsSet(cell)) {
        SetOutBool(out, true);
        return;
    }
    if (!(cell->flags & PROPFLAG_CONFIGURABLE)) {
        SetOutBool(out, false);
        // The answer is written before raising, so out already holds false if the error unwinds
        // from here.
        if (strict) Error_Raise("Trying to delete a non-configurable variable in a strict mode script.");
        return;
    }
    // The cell stays in the object and is marked unset, which reads, deletes and definitions treat
    // as absent.
    RValue_FreeToUnset(cell);
    SetOutBool(out, true);
}

// Answers 1 when the property now has the wanted value and attributes. A refusal gives 2 with
// throwOnFail and 0 without it, and this function leaves raising an error for that refusal to the
// caller.
int Struct_DefineOwnProperty(ZQObjectBase* obj, const char* name, RValue* value, bool throwOnFail) {
    const int reject = throwOnFail ? 2 : 0;
    if (!obj || !value || !name) return reject;
    RValue p;
    RValue_InitUnset(&p);
    // The current property is read through the first own-property hook in the chain, so objects
    // with a special hook report their own view of it. p is a separate live value, released on
    // every way out by rel.
    if (GetOwnPropertyHook hook = FirstHook(obj, &ZQObjectBase::m_getOwnHook)) hook(obj, &p, name);
    struct Release {
        RValue* v;
        ~Release() { RValue_Release(v); }
    } rel{&p};
    uint32_t bits = value->flags & kAllAttributes;
    // 1. No property yet.
    if (p.Kind() == VALUE_UNSET || p.Kind() == VALUE_UNDEFINED) {
        if (!obj->IsExtensible()) return reject;
        int32_t id = FindId(name, true);
        RValue* cell = id >= 0 ? OwnCellForWrite(obj, id) : nullptr;
        if (!cell) return reject;
        GCRootScope root(obj);
        RValue_Assign(cell, value);
        // The flags are written after the assign so that the cell ends with the attributes of the
        // definition, whatever it had before.
        cell->flags = value->flags;
        return 1;
    }
    uint32_t pbits = p.flags & kAllAttributes;
    // 2. Nothing would change.
    if (IsSet(value) && p.Kind() == value->Kind() && SameContents(&p, value) && pbits == bits) return 1;
    // 3. A fixed property keeps its attributes.
    if (!(pbits & PROPFLAG_CONFIGURABLE)) {
        if (bits & PROPFLAG_CONFIGURABLE) return reject;
        if ((bits & PROPFLAG_ENUMERABLE) && !(pbits & PROPFLAG_ENUMERABLE)) return reject;
    }
    bool pData = IsSet(&p) && !IsAccessorDescriptor(&p);
    bool vData = IsSet(value) && !IsAccessorDescriptor(value);
    if (pData != vData) {
        // 4. Data to accessor or back.
        if (!(pbits & PROPFLAG_CONFIGURABLE)) return reject;
        const uint32_t ce = PROPFLAG_CONFIGURABLE | PROPFLAG_ENUMERABLE;
        // Configurable and enumerable survive where both the old property and the new definition
        // have them. If the old one is configurable but not enumerable and the new one asks for
        // both, the result is configurable alone. The writable bit comes from the definition.
        bits = (bits & ~ce) | (bits & pbits & ce);
    } else if (!pData) {
        Error_Raise("these are both accessors i guess??");
    } else if (!(pbits & PROPFLAG_CONFIGURABLE) && !(pbits & PROPFLAG_WRITABLE)) {
        // 5. A read-only fixed value.
        if (bits & PROPFLAG_WRITABLE) return reject;
        // What passes is a definition with the same value and no writable bit, for example one
        // that merely differs in other attributes.
        if (p.Kind() != value->Kind() || !SameContents(&p, value)) return reject;
    }
    // 6. Store.
    int32_t id = FindId(name, true);
    // Without an id there is no cell to address, so the object is asked to add the value by name,
    // with the merged attributes.
    if (id < 0) {
        RValue v = *value;
        v.flags = (value->flags & ~kAllAttributes) | bits;
        obj->AddValue(name, &v, v.flags);
        return 1;
    }
    RValue* cell = OwnCellForWrite(obj, id);
    if (!cell) return reject;
    GCRootScope root(obj);
    RValue_Assign(cell, value);
    // The attribute bits come from the checks above and the remaining flag bits from the value.
    cell->flags = (value->flags & ~kAllAttributes) | bits;
    return 1;
}

// ---------------------------------------------------------------------------
// Reads.

void JS_GetOwnPropertyFromChain(ZQObjectBase* obj, RValue* out, const char* name) {
    // The chain is searched for the hook alone; the property itself is read from obj. An object
    // without hooks of its own thus uses its prototype's way of reading on its own members.
    GetOwnPropertyHook hook = FirstHook(obj, &ZQObjectBase::m_getOwnHook);
    // A plain struct made by the engine (no prototype, no hooks) still has
    // its members: it is read the default way.
    if (!hook && obj) hook = Struct_GetOwnProperty;
    if (hook) hook(obj, out, name);
    else SetOutUnset(out);
}

// The nearest object in the chain that has the name wins, and its value may be undefined: that
// stops the walk, whereas unset lets it go on. Accessors are returned as descriptors and not run;
// JS_Object_Get does that.
uint32_t JS_GetProperty(ZQObjectBase* obj, RValue* out, const char* name) {
    int guard = 0;
    for (ZQObjectBase* o = obj; o && guard < 100000; o = o->m_prototype, ++guard) {
        JS_GetOwnPropertyFromChain(o, out, name);
        if (IsSet(out)) return out->Kind();
    }
    SetOutUnset(out);
    return VALUE_UNSET;
}

// Presence is judged by unset and not by value, so a member holding undefined is found, and no
// getter is run to find out.
bool JS_HasProperty(ZQObjectBase* obj, const char* name) {
    RValue v;
    RValue_InitUnset(&v);
    bool found = JS_GetProperty(obj, &v, name) != VALUE_UNSET;
    RValue_Release(&v);
    return found;
}

// An absent name leaves out unset, so the caller can tell it from a member whose value is
// undefined.
void JS_Object_Get(ZQObjectBase* obj, RValue* out, const char* name) {
    if (JS_GetProperty(obj, out, name) == VALUE_UNSET) return;
    if (IsAccessorDescriptor(out)) {
        RValue acc = *out;  // keeps the reference; out is rebuilt below
        RValue_InitUndefined(out);
        GCRootScope root(acc.pObj);
        // The getter runs with obj as self even if the accessor was found on a prototype, so it
        // reads the state of the object that was asked. Moving the descriptor into acc first
        // matters because the getter writes its result into out.
        if (AccessorPart(&acc, 0)) JS_AccessorGet(obj, out, &acc);
        RValue_Release(&acc);
    } else if (IsPropertyAccessor(out)) {
        // Native accessors answer their current value, never themselves.
        RValue prop = *out;
        RValue_InitUndefined(out);
        RValue_GetIndexed(out, &prop, VM_AsInstance(obj), ARRAY_INDEX_WHOLE, false, false);
        RValue_Release(&prop);
    }
}

// An own property decides by itself: an accessor needs a setter, a value its writable bit. Failing
// that, an inherited read-only value blocks the write, so a constant on a prototype cannot be
// shadowed through JS_Object_Put. A name found nowhere needs an extensible object. Undefined
// counts as not found at both levels.
bool JS_Object_CanPut(ZQObjectBase* obj, const char* name) {
    if (!obj) return false;
    RValue own;
    RValue_InitUnset(&own);
    JS_GetOwnPropertyFromChain(obj, &own, name);
    bool answer;
    if (IsSet(&own) && own.Kind() != VALUE_UNDEFINED) {
        answer = IsAccessorDescriptor(&own) ? AccessorPart(&own, 1) != nullptr : (own.flags & PROPFLAG_WRITABLE) != 0;
    } else if (!obj->m_prototype) {
        answer = obj->IsExtensible();
    } else {
        RValue inh;
        RValue_InitUnset(&inh);
        if (JS_GetProperty(obj->m_prototype, &inh, name) == VALUE_UNSET || inh.Kind() == VALUE_UNDEFINED ||
            IsAccessorDescriptor(&inh))
            answer = obj->IsExtensible();
        else
            answer = (inh.flags & PROPFLAG_WRITABLE) != 0;
        RValue_Release(&inh);
    }
    RValue_Release(&own);
    return answer;
}

// Anything but an accessor descriptor leaves out untouched. out must not be the cell holding the
// descriptor, because it is reset before the getter is called.
void JS_AccessorGet(ZQObjectBase* self, RValue* out, const RValue* accessor) {
    if (!accessor || !IsAccessorDescriptor(accessor)) return;
    const RValue* getter = AccessorPart(accessor, 0);
    if (!getter) {
        SetOutUndefined(out);
        return;
    }
    CInstance* s = VM_AsInstance(self);
    SetOutUndefined(out);
    CallFunction(s, s, out, getter->pObj, 0, nullptr, false);
}

void JS_AccessorSet(ZQObjectBase* self, const RValue* newValue, const RValue* accessor) {
    if (!accessor || !IsAccessorDescriptor(accessor)) return;
    const RValue* setter = AccessorPart(accessor, 1);
    // Without a setter the write is dropped silently.
    if (!setter) return;
    CInstance* s = VM_AsInstance(self);
    RValue arg;
    // The setter gets its own copy of the value, so it stays alive even if the setter overwrites
    // the place newValue came from. What the setter returns is discarded.
    RValue_Copy(&arg, newValue);
    RValue result;
    RValue_InitUndefined(&result);
    struct Cleanup {
        RValue* a;
        RValue* r;
        ~Cleanup() {
            RValue_Release(a);
            RValue_Release(r);
        }
    } c{&arg, &result};
    CallFunction(s, s, &result, setter->pObj, 1, &arg, false);
}

// ---------------------------------------------------------------------------
// Writes.

int JS_DefineOwnProperty(ZQObjectBase* obj, const char* name, RValue* value, bool throwOnFail) {
    // An object with no define hook anywhere in its chain falls back to the standard algorithm, so
    // plain engine-made structs can be written too.
    DefineOwnPropertyHook hook = FirstHook(obj, &ZQObjectBase::m_defineHook);
    return hook ? hook(obj, name, value, throwOnFail) : Struct_DefineOwnProperty(obj, name, value, throwOnFail);
}

// The key is turned into text first, so a number key and its text name the same property. If the
// conversion does not finish, nothing is defined and the answer is that of a refusal.
int JS_DefineOwnPropertyByKey(ZQObjectBase* obj, const RValue* key, RValue* value, bool throwOnFail) {
    RValue text;
    RValue_InitUndefined(&text);
    int answer = throwOnFail ? 2 : 0;
    if (F_JS_ToString(text, *key) == kJSDone && text.Kind() == VALUE_STRING)
        answer = JS_DefineOwnProperty(obj, RValue_StringText(&text), value, throwOnFail);
    RValue_Release(&text);
    return answer;
}

// Checks permission first, then chooses between three outcomes: overwrite an own value with its
// attributes kept, call a setter found on the object or its prototypes, or define a new own
// property.
void JS_Object_Put(ZQObjectBase* obj, const RValue* newValue, const char* name, bool throwOnFail) {
    if (!obj || !newValue) return;
    if (!JS_Object_CanPut(obj, name)) {
        if (throwOnFail) Error_Raise("NoMessage");
        return;
    }
    GCRootScope root(obj);
    RValue own;
    RValue_InitUnset(&own);
    JS_GetOwnPropertyFromChain(obj, &own, name);
    RValue v = *newValue;  // a view; the define copies it
    if (IsSet(&own) && !IsAccessorDescriptor(&own)) {
        // Overwriting must not change attributes, so the old ones are carried over. They are read
        // before own is released on the next line.
        v.flags = own.flags & kAllAttributes;
        RValue_Release(&own);
        if (ClassIs(obj, "Array")) JSArray_PutIndex(obj, name, &v, throwOnFail);
        else if (ClassIs(obj, "Arguments")) Arguments_Put(obj, name, &v);
        else JS_DefineOwnProperty(obj, name, &v, throwOnFail);
        return;
    }
    RValue_Release(&own);
    RValue found;
    RValue_InitUnset(&found);
    // Reached when the object has no own value for the name, or when its own property is an
    // accessor. The chain walk finds both own and inherited accessors.
    JS_GetProperty(obj, &found, name);
    if (IsAccessorDescriptor(&found)) {
        GCRootScope rootAcc(found.pObj);
        // The setter runs with obj as self, so a setter inherited from a prototype stores into the
        // object being written.
        JS_AccessorSet(obj, newValue, &found);
    } else {
        // A property created by plain assignment is enumerable, configurable and writable. For an
        // "Arguments" object an index past its store arrives here too and goes to
        // JS_DefineOwnProperty instead of enlarging the store.
        v.flags = kAllAttributes;
        if (ClassIs(obj, "Array")) JSArray_PutIndex(obj, name, &v, throwOnFail);
        else JS_DefineOwnProperty(obj, name, &v, throwOnFail);
    }
    RValue_Release(&found);
}

// ---------------------------------------------------------------------------
// Calls.

int JS_CallFunctionObject(CInstance* self, CInstance* other, RValue* result, ZQObjectBase* function, int32_t argc,
                          RValue* args) {
    // Script functions called this way get missing arguments filled up with undefined to their
    // declared length. Accessor calls and JS_Construct do not pad.
    return CallFunction(self, other, result, function, argc, args, true);
}

int JS_CallValue(CInstance* self, CInstance* other, RValue* result, const RValue* value, int32_t argc, RValue* args) {
    if (!value || value->Kind() != VALUE_OBJECT || !JS_IsFunctionObject(value->pObj)) return 1;
    return JS_CallFunctionObject(self, other, result, value->pObj, argc, args);
}

int JS_CallValueSelf(CInstance* self, RValue* result, const RValue* value, int32_t argc, RValue* args) {
    return JS_CallValue(self, self, result, value, argc, args);
}

// Looks at the object itself and not at its prototypes, and does not register the name. The
// returned cell is the object's own storage, so copy the value before running anything that could
// change the object.
RValue* Struct_GetMember(ZQObjectBase* obj, const char* name, bool* found) {
    if (found) *found = false;
    if (!obj || !name || !g_ObjectServices.findVariable) return nullptr;
    const int32_t id = g_ObjectServices.findVariable(name);
    if (id < 0) return nullptr;
    RValue* cell = obj->SlotCell(id);
    if (!cell) cell = obj->FindSlot(id);
    if (!cell || cell->Kind() == VALUE_UNSET) return nullptr;
    if (found) *found = true;
    return cell;
}

void Struct_CallMethod(ZQObjectBase* obj, const char* name, int32_t argc, RValue* args) {
    RValue* cell = Struct_GetMember(obj, name, nullptr);
    if (!cell || cell->Kind() != VALUE_OBJECT || !JS_IsFunctionObject(cell->pObj)) return;
    // The method value is held while it runs: it may replace its own member.
    RValue method;
    RValue_Copy(&method, cell);
    // Both the struct and its function are rooted for the call, since the method could drop the
    // last other reference to either.
    GCRootScope rootObj(obj);
    GCRootScope rootFn(method.pObj);
    RValue result;
    RValue_InitUndefined(&result);
    CInstance* self = VM_AsInstance(obj);
    // The call status is not passed on, and the method's result is thrown away.
    JS_CallValue(self, self, &result, &method, argc, args);
    RValue_Free(&result);
    RValue_Free(&method);
}

// out becomes a plain object first, so it holds an object even when function cannot be called.
// Compiled code then runs on that object; for a native function no code runs and the object is
// left with just its prototype set.
void JS_Construct(RValue* out, ZQObjectBase* function, CInstance* other, int32_t argc, RValue* args) {
    JS_InitObject(out);
    if (!JS_IsFunctionObject(function) || out->Kind() != VALUE_OBJECT || !out->pObj) return;
    ZQObjectBase* obj = out->pObj;
    GCRootScope root(obj);
    // Slot 0 of a function object holds the prototype given to what it constructs. When it holds
    // no object, the new object ends up without a prototype, replacing the one from JS_InitObject.
    RValue* slot0 = function->SlotCell(0);
    obj->m_prototype = (slot0 && slot0->Kind() == VALUE_OBJECT) ? slot0->pObj : nullptr;
    // The collector must be told about a reference stored directly into an object.
    if (obj->m_prototype) GC_WriteBarrier(obj, obj->m_prototype);
    auto* fn = static_cast<CScriptRef*>(function);
    if (CCode* code = FunctionCode(fn)) {
        GCRootScope rootFn(fn);
        // The new object is self and the return value is discarded, so a constructor cannot
        // substitute another object. Arguments are passed without padding.
        RunCode(fn, code, VM_AsInstance(obj), other, nullptr, argc, args, 0);
    }
}

// ---------------------------------------------------------------------------
// "Arguments" and "Array" objects.

namespace {

// A new element store of n cells, each undefined.
ZQObjectBase* NewElementStore(uint32_t n) {
    // A zero length or a failed cell allocation leaves m_slots null, so users of a store test
    // m_slots before indexing it.
    ZQObjectBase* store = ZQObjectBase_Alloc(0, VALUE_UNDEFINED, OBJECT_KIND_DEFAULT, false);
    if (!store) return nullptr;
    store->m_className = "Elements";
    if (n > 0) {
        store->m_slots = static_cast<RValue*>(KN_CALLOC(sizeof(RValue) * n));
        if (store->m_slots) {
            for (uint32_t i = 0; i < n; ++i) RValue_InitUndefined(&store->m_slots[i]);
            store->m_slotCount = store->m_slotCapacity = n;
        }
    }
    return store;
}

void AttachStore(ZQObjectBase* obj, ZQObjectBase* store) {
    // Makes sure slots 0 and 1 exist. A smaller slot array is released and replaced, not extended,
    // so its values are lost; attach the store before putting anything into the slots.
    if (!obj->m_slots || obj->m_slotCount < 2) {
        ValueCells_NoteSlotsGained(obj);
        if (obj->m_slots) {
            for (uint32_t i = 0; i < obj->m_slotCapacity; ++i) RValue_Release(&obj->m_slots[i]);
            KN_FREE(obj->m_slots);
        }
        obj->m_slots = static_cast<RValue*>(KN_CALLOC(sizeof(RValue) * 2));
        if (!obj->m_slots) {
            obj->m_slotCount = obj->m_slotCapacity = 0;
            return;
        }
        obj->m_slotCount = obj->m_slotCapacity = 2;
        RValue_InitUnset(&obj->m_slots[0]);
        RValue_InitUnset(&obj->m_slots[1]);
    }
    RValue* c = &obj->m_slots[1];
    RValue_Release(c);
    c->pObj = store;
    c->flags = 0;
    c->kind = VALUE_OBJECT;
    if (store) GC_WriteBarrier(obj, store);
}

// Changes the capacity and leaves m_slotCount to the caller. Cells that fall off the end are not
// released here, so the caller must do that before shrinking. On failure the store keeps its old
// cells and capacity.
bool ResizeStore(ZQObjectBase* store, uint32_t capacity) {
    if (capacity == store->m_slotCapacity) return true;
    if (capacity == 0) {
        KN_FREE(store->m_slots);
        store->m_slots = nullptr;
        store->m_slotCapacity = 0;
        return true;
    }
    auto* cells = static_cast<RValue*>(KN_REALLOC(store->m_slots, sizeof(RValue) * (uint64_t)capacity));
    if (!cells) return false;
    // Spare cells are kept unset, so that they can be assigned to or released later without
    // reading stale memory.
    for (uint32_t i = store->m_slotCapacity; i < capacity; ++i) RValue_InitUnset(&cells[i]);
    store->m_slots = cells;
    store->m_slotCapacity = capacity;
    return true;
}

}  // namespace

void JS_CreateArgumentsObject(RValue* out, ZQObjectBase* function, int32_t argc, RValue* args, bool strict) {
    JS_InitObject(out);
    if (out->Kind() != VALUE_OBJECT || !out->pObj) return;
    ZQObjectBase* obj = out->pObj;
    GCRootScope root(obj);
    obj->m_className = "Arguments";
    obj->m_getOwnHook = Arguments_GetOwnProperty;
    obj->AddReal("length", (double)argc, PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE);
    int32_t len = function ? FunctionLength(function) : 0;
    // The store covers the larger of the two counts. A call with 1 argument to a function of
    // length 3 gives 3 cells, so indexes 1 and 2 read as undefined, while the "length" member says
    // 1.
    uint32_t n = (uint32_t)(argc > len ? argc : len);
    ZQObjectBase* store = NewElementStore(n);
    if (store) {
        // The store is reachable from nowhere until AttachStore, so it is rooted while it is
        // filled.
        GCRootScope rootStore(store);
        for (int32_t i = 0; i < argc && store->m_slots; ++i) {
            RValue_Assign(&store->m_slots[i], &args[i]);
            store->m_slots[i].flags = kAllAttributes;
        }
        AttachStore(obj, store);
    }
    // In strict mode the object has no "callee" member.
    if (!strict && function) obj->AddObject("callee", function, PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE);
}

void Arguments_GetOwnProperty(ZQObjectBase* obj, RValue* out, const char* name) {
    uint32_t index;
    if (DigitIndex(name, &index)) {
        ZQObjectBase* store = ElementStore(obj);
        if (store && store->m_slots && index < store->m_slotCount) {
            SetOut(out, &store->m_slots[index]);
            return;
        }
    }
    Struct_GetOwnProperty(obj, out, name);
}

// An index writes straight to the element store, which grows if needed; any other name becomes an
// ordinary property definition.
void Arguments_Put(ZQObjectBase* obj, const char* name, const RValue* value) {
    uint32_t index;
    if (DigitIndex(name, &index)) {
        ZQObjectBase* store = ElementStore(obj);
        if (store) {
            JSArray_SetElement(store, index, value);
            return;
        }
    }
    RValue v = *value;
    JS_DefineOwnProperty(obj, name, &v, false);
}

void JS_NewArrayObject(RValue* out, uint32_t length) {
    JS_InitObject(out);
    if (out->Kind() != VALUE_OBJECT || !out->pObj) return;
    ZQObjectBase* obj = out->pObj;
    GCRootScope root(obj);
    obj->m_className = "Array";
    // Both hooks are set on the array itself so that they are found before those of the Object
    // prototype. Without them index names would end up in the property map and the store would be
    // bypassed.
    obj->m_getOwnHook = JSArray_GetOwnProperty;
    obj->m_defineHook = JSArray_DefineOwnProperty;
    // A length above the limit is cut to kMaxElementIndex without an error, unlike
    // JSArray_SetLength, which raises one.
    ZQObjectBase* store = NewElementStore(length > kMaxElementIndex ? kMaxElementIndex : length);
    if (store) AttachStore(obj, store);
}

void JSArray_GetOwnProperty(ZQObjectBase* obj, RValue* out, const char* name) {
    uint32_t index;
    if (DigitIndex(name, &index)) {
        RValue arr;
        // arr borrows obj for the call and must not be released. A double holds each 32-bit index
        // exactly, so the key loses nothing.
        arr.pObj = obj;
        arr.flags = 0;
        arr.kind = VALUE_OBJECT;
        RValue key;
        RValue_InitReal(&key, (double)index);
        JS_ArrayGet(&arr, &key, out);
        return;
    }
    Struct_GetOwnProperty(obj, out, name);
}

bool JS_IsArray(const RValue* value) {
    return value && value->Kind() == VALUE_OBJECT && ClassIs(value->pObj, "Array");
}

// The result says whether out was written. For an "Array" that is the case even past the end,
// where out becomes undefined; for another object a missing member answers false and leaves out as
// it was.
bool JS_ArrayGet(const RValue* array, const RValue* key, RValue* out) {
    if (!array || array->Kind() != VALUE_OBJECT || !array->pObj) return false;
    ZQObjectBase* obj = array->pObj;
    if (ClassIs(obj, "Array")) {
        if (key->Kind() == VALUE_UNDEFINED) {
            SetOutUndefined(out);
            return true;
        }
        double d = key->Kind() == VALUE_REAL ? key->val : (double)Arg_GetInt32(key, 0);
        ZQObjectBase* store = ElementStore(obj);
        // Written as !(d >= 0) so that NaN is refused together with negative numbers. The cast to
        // an index further down is reached just for values in range: with 3 elements, 2.7 reads
        // element 2 and 3 reads undefined.
        if (!store || !store->m_slots || !(d >= 0) || d >= (double)store->m_slotCount) {
            // Undefined and not unset, so a read through JS_GetProperty stops at the array and
            // does not look up the index in its prototypes.
            SetOutUndefined(out);
            return true;
        }
        SetOut(out, &store->m_slots[(uint32_t)d]);
        return true;
    }
    RValue text;
    RValue_InitUndefined(&text);
    bool found = false;
    if (F_JS_ToString(text, *key) == kJSDone && text.Kind() == VALUE_STRING) {
        // Reads the object's own cell directly: no hooks, no prototypes and no getter call.
        int32_t id = FindId(RValue_StringText(&text), false);
        RValue* cell = id >= 0 ? OwnCell(obj, id) : nullptr;
        if (cell) {
            SetOut(out, cell);
            found = true;
        }
    }
    RValue_Release(&text);
    return found;
}

void JS_ArrayPut(const RValue* array, const RValue* key, const RValue* value) {
    if (!array || array->Kind() != VALUE_OBJECT || !array->pObj) return;
    ZQObjectBase* obj = array->pObj;
    // This direct path is for whole, non-negative real keys. Other keys go through text and
    // JS_Object_Put, which brings digit names of an array back to the store by way of
    // JSArray_PutIndex.
    if (ClassIs(obj, "Array") && key->Kind() == VALUE_REAL && key->val >= 0 && key->val == std::floor(key->val)) {
        ZQObjectBase* store = ElementStore(obj);
        if (store) {
            // Must come before the cast, as a large double does not fit an index. Infinity passes
            // the whole-number test above and is caught here.
            if (key->val >= (double)kMaxElementIndex) {
                Error_Raise("Array index %.0f out of range", key->val);
                return;
            }
            JSArray_SetElement(store, (uint32_t)key->val, value);
        }
        return;
    }
    RValue text;
    RValue_InitUndefined(&text);
    if (F_JS_ToString(text, *key) == kJSDone && text.Kind() == VALUE_STRING)
        JS_Object_Put(obj, value, RValue_StringText(&text), false);
    RValue_Release(&text);
}

// Elements skip the define algorithm: the attributes in value are ignored, because
// JSArray_SetElement gives each element it writes the same flags. Names that are not indexes take
// the standard path.
int JSArray_PutIndex(ZQObjectBase* obj, const char* name, RValue* value, bool throwOnFail) {
    uint32_t index;
    if (ClassIs(obj, "Array") && DigitIndex(name, &index)) {
        ZQObjectBase* store = ElementStore(obj);
        if (!store) return throwOnFail ? 2 : 0;
        if (index >= kMaxElementIndex) {
            Error_Raise("Array index %u out of range", index);
            return throwOnFail ? 2 : 0;
        }
        JSArray_SetElement(store, index, value);
        return 1;
    }
    return Struct_DefineOwnProperty(obj, name, value, throwOnFail);
}

int JSArray_DefineOwnProperty(ZQObjectBase* obj, const char* name, RValue* value, bool throwOnFail) {
    return JSArray_PutIndex(obj, name, value, throwOnFail);
}

// Grows the store when needed and writes one element. An index at or above kMaxElementIndex is
// ignored here without an error, so callers that want one raise it themselves.
void JSArray_SetElement(ZQObjectBase* store, uint32_t index, const RValue* value) {
    if (!store || index >= kMaxElementIndex) return;
    GCRootScope root(store);
    if (index >= store->m_slotCapacity) {
        // Growing by half keeps repeated appends cheap: capacity 8 and index 8 give 12. When that
        // is not enough, as from capacity 0 or with index 100, the capacity becomes exactly index
        // + 1. The 64-bit product cannot overflow.
        uint64_t grown = (uint64_t)store->m_slotCapacity * 3 / 2;
        if (grown < (uint64_t)index + 1) grown = (uint64_t)index + 1;
        if (!ResizeStore(store, (uint32_t)grown)) return;
    }
    if (index >= store->m_slotCount) {
        // Writing past the end turns the gap into undefined elements. With 2 elements and index 5,
        // cells 2 to 5 are initialised and the length becomes 6.
        for (uint32_t i = store->m_slotCount; i <= index; ++i)
            if (store->m_slots[i].Kind() == VALUE_UNSET) RValue_InitUndefined(&store->m_slots[i]);
        store->m_slotCount = index + 1;
    }
    // The cell address is taken after the resize, which may have moved the cells.
    RValue* c = &store->m_slots[index];
    RValue_Assign(c, value);
    c->flags = PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE;
}

uint32_t JSArray_GetLength(const RValue* array) {
    if (!JS_IsArray(array)) return 0;
    ZQObjectBase* store = ElementStore(array->pObj);
    return store ? store->m_slotCount : 0;
}

// Sets both length and capacity to exactly length, so spare room from earlier growth is given up.
// The largest allowed length, kMaxElementIndex, matches the largest allowed index plus one.
void JSArray_SetLength(const RValue* array, uint32_t length) {
    if (!JS_IsArray(array)) return;
    ZQObjectBase* store = ElementStore(array->pObj);
    if (!store) return;
    if (length > kMaxElementIndex) {
        Error_Raise("Array length %u out of range", length);
        return;
    }
    // Dropped elements are released before the resize, which would otherwise discard their cells
    // with the references still held. Going from 5 elements to 2 releases cells 2 to 4 here, along
    // with any spare ones.
    for (uint32_t i = length; i < store->m_slotCapacity; ++i) RValue_FreeToUnset(&store->m_slots[i]);
    uint32_t old = store->m_slotCount;
    if (!ResizeStore(store, length)) return;
    // Runs when the array gets longer: from 3 to 6, cells 3 to 5 become undefined. The count is
    // raised last, when all cells below it are initialised.
    for (uint32_t i = old; i < length; ++i) RValue_InitUndefined(&store->m_slots[i]);
    store->m_slotCount = length;
}
