// Debug references and ref_create: the table, the creators and the two
// evaluations, which walk parent references down to a root whose owner is
// held weakly (a vanished owner makes every evaluation fail).
#include "debug/DebugRef.h"

#include <cstring>

#include "core/Args.h"
#include "core/Error_Raise.h"
#include "core/GCObjects.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "core/ValueText.h"
#include "instance/Instance.h"
#include "instance/InstanceIterator.h"
#include "vm/Code_Variable.h"
#include "vm/VM_Exec.h"
#include "vm/Variable_Access.h"

namespace {

// An owned copy (memory manager); null becomes the empty text.
char* OwnedCopy(const char* t) { return MemoryManager_Strdup(t ? t : ""); }

// Store only ever appends, so an entry's position here is the index that script handles carry.
// Moving or compacting entries would make handles already given out name other references.
DebugRef** s_table = nullptr;
int32_t s_count = 0;
int32_t s_capacity = 0;

DebugRef* Store(DebugRef* r) {
    if (s_count >= s_capacity) {
        // Growth is half as much again, from a floor of 10: the first call finds 0 entries and
        // allocates 10 * 3 / 2 = 15 slots, a full 15 becomes 22, then 33. Multiplying before
        // dividing keeps the integer result from collapsing to no growth.
        const int32_t cap = (s_count > 10 ? s_count : 10) * 3 / 2;
        s_table = static_cast<DebugRef**>(KN_REALLOC(s_table, sizeof(DebugRef*) * size_t(cap)));
        // Slots between the count and the capacity hold null until Store fills them.
        for (int32_t i = s_capacity; i < cap; ++i) s_table[i] = nullptr;
        s_capacity = cap;
    }
    s_table[s_count++] = r;
    return r;
}

// The GC root is the weak reference record, not the owner: the record must outlast collections
// because a DebugRef points at it, while the owner stays free to go. A null record is kept as a
// null target, which Owner reports as gone.
CWeakRef* HoldWeakly(ZQObjectBase* owner) {
    CWeakRef* w = WeakRef_Create(owner);
    if (w) GC_AddRoot(w);
    return w;
}

// The owner while it lives: freed targets read null, destroyed instances
// that wait for the collector count as gone too.
ZQObjectBase* Owner(const DebugRef* r) {
    ZQObjectBase* o = r->target ? r->target->m_target : nullptr;
    // The type check comes first because the owner can also be a struct or the global object, and
    // the instance flags may only be read through the cast for a real instance.
    if (IsInstanceObject(o) && (static_cast<CInstance*>(o)->m_Instflags & INSTFLAG_DESTROYED))
        return nullptr;
    return o;
}

// Evaluates another reference to get an index, so the index may itself sit at the end of a parent
// chain. On failure *index is left untouched.
bool ReadIndex(DebugRef* r, int32_t* index) {
    RValue v;
    if (!DebugRef_Read(r, &v)) {
        RValue_Release(&v);
        return false;
    }
    *index = RValue_ToInt32(&v);
    RValue_Release(&v);
    return true;
}

// An element of an array value; indices outside it fail instead of raising.
bool ReadElement(RValue* array, int32_t index, RValue* out) {
    // This index stands for the whole value, whatever its kind, so it has to be tested before the
    // array check below.
    if (index == kDebugRefNoIndex) {
        RValue_Copy(out, array);
        return true;
    }
    if (array->Kind() != VALUE_ARRAY || !array->pArray || index < 0 || index >= array->pArray->length) return false;
    RValue_GetIndexed(out, array, nullptr, index, false, false);
    return true;
}

}  // namespace

int32_t DebugRef_Count() { return s_count; }
int32_t DebugRef_Capacity() { return s_capacity; }
DebugRef* DebugRef_Get(int32_t index) { return index >= 0 && index < s_count ? s_table[index] : nullptr; }
// Searches from the end because ResultRef asks for the reference that was just stored, which is
// then found at the first comparison.
int32_t DebugRef_IndexOf(const DebugRef* ref) {
    for (int32_t i = s_count - 1; i >= 0; --i)
        if (s_table[i] == ref) return i;
    return -1;
}

// Makes a root: no parent is assigned, so evaluation goes straight to the owner's variable.
DebugRef* DebugRef_CreateVariable(ZQObjectBase* owner, int32_t variable, int32_t index, const char* name) {
    auto* r = new DebugRef;
    r->target = HoldWeakly(owner);
    r->variable = variable;
    r->arrayIndex = index;
    r->name = OwnedCopy(name);
    return Store(r);
}

// The index reference is kept by pointer and read again at every evaluation, so the element
// addressed follows the current value of the index. arrayIndex is not set because that reading
// replaces it.
DebugRef* DebugRef_CreateVariableByRef(ZQObjectBase* owner, int32_t variable, DebugRef* indexRef, const char* name) {
    auto* r = new DebugRef;
    r->indexRef = indexRef;
    r->target = HoldWeakly(owner);
    r->variable = variable;
    r->name = OwnedCopy(name);
    return Store(r);
}

// The parent must not be null, since its name is copied for the child; F_RefCreate checks this
// before calling.
DebugRef* DebugRef_CreateElement(DebugRef* parent, int32_t index) {
    auto* r = new DebugRef;
    r->parent = parent;
    r->arrayIndex = index;
    r->name = OwnedCopy(parent->name);
    return Store(r);
}

// The variable applies when the parent's value turns out to be an object. If it is an array,
// evaluation uses only the index and ignores the variable.
DebugRef* DebugRef_CreateMember(DebugRef* parent, int32_t variable, int32_t index) {
    auto* r = new DebugRef;
    r->parent = parent;
    r->variable = variable;
    r->arrayIndex = index;
    r->name = OwnedCopy(parent->name);
    return Store(r);
}

DebugRef* DebugRef_CreateElementByRef(DebugRef* parent, DebugRef* indexRef) {
    auto* r = new DebugRef;
    r->parent = parent;
    r->indexRef = indexRef;
    r->name = OwnedCopy(parent->name);
    return Store(r);
}

// Initialises out before anything can fail, so callers may release it whatever the result. Parents
// are evaluated first: for element 2 of a member of a root variable, the variable is read, then
// the member, then element 2.
bool DebugRef_Read(DebugRef* r, RValue* out) {
    RValue_InitUndefined(out);
    if (!r) return false;
    if (r->parent) {
        RValue p;
        if (!DebugRef_Read(r->parent, &p)) {
            RValue_Release(&p);
            return false;
        }
        bool ok = false;
        if (r->indexRef) {
            int32_t index = 0;
            ok = p.Kind() == VALUE_ARRAY && ReadIndex(r->indexRef, &index) && ReadElement(&p, index, out);
        } else if (p.Kind() == VALUE_ARRAY) {
            ok = ReadElement(&p, r->arrayIndex, out);
        } else if (p.Kind() == VALUE_OBJECT && p.pObj && r->variable >= 0) {
            ok = Variable_GetValue(p.pObj, r->variable, r->arrayIndex, out, false, false);
        }
        // Released only after out is filled, because the element or member is reached through p.
        RValue_Release(&p);
        return ok;
    }
    int32_t index = r->arrayIndex;
    if (r->indexRef && !ReadIndex(r->indexRef, &index)) return false;
    ZQObjectBase* owner = Owner(r);
    if (!owner) return false;
    return Variable_GetValue(owner, r->variable, index, out, false, false);
}

// Only the last step writes. The parent is read, and the change is made in the array or object it
// yields, so nothing is stored back up the chain.
bool DebugRef_Write(DebugRef* r, RValue* value) {
    if (!r || !value) return false;
    if (r->parent) {
        RValue p;
        if (!DebugRef_Read(r->parent, &p)) {
            RValue_Release(&p);
            return false;
        }
        bool ok = false;
        int32_t index = r->arrayIndex;
        // A failed index becomes -1 instead of returning at once: neither branch below accepts it,
        // and control still reaches the release of p.
        if (r->indexRef && !ReadIndex(r->indexRef, &index)) index = -1;
        if (p.Kind() == VALUE_ARRAY && p.pArray && index >= 0) {
            // The array value read from the parent shares its record, so the
            // element is written in place.
            RValue_SetIndexed(&p, value, nullptr, index);
            ok = true;
        } else if (!r->indexRef && p.Kind() == VALUE_OBJECT && p.pObj && r->variable >= 0) {
            ok = Variable_SetValue(p.pObj, r->variable, r->arrayIndex, value);
        }
        RValue_Release(&p);
        return ok;
    }
    int32_t index = r->arrayIndex;
    if (r->indexRef && !ReadIndex(r->indexRef, &index)) return false;
    ZQObjectBase* owner = Owner(r);
    if (!owner) return false;
    return Variable_SetValue(owner, r->variable, index, value);
}

// The handle is checked against the capacity first and then narrowed to the slots in use: with 3
// entries and 15 slots, index 7 gives null.
DebugRef* DebugRef_FromArg(const RValue* args, int32_t i) {
    const int32_t index = Arg_GetRef(args, i, REFTYPE_DBGREF, s_capacity, nullptr, false, false);
    return index >= 0 && index < s_count ? s_table[index] : nullptr;
}

namespace {

void ResultRef(RValue& result, DebugRef* r) { RValue_InitRef(&result, REFTYPE_DBGREF, DebugRef_IndexOf(r)); }

// Does not look at the handle's type, so callers must have checked for REFTYPE_DBGREF. An index
// outside the table gives null.
DebugRef* RefArg(const RValue* args, int32_t i) {
    return DebugRef_Get(RValue_RefIndex(&args[i]));
}

}  // namespace

// A debug reference as first argument derives a child from it; anything else is resolved to an
// owner for a new root. The result stays undefined on each error path.
void F_RefCreate(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
    RValue_InitUndefined(&result);
    if (argc < 1) {
        Error_Raise("Unable to create a ref");
        return;
    }
    const RValue& a0 = args[0];
    if (a0.Kind() == VALUE_REF && RValue_RefType(&a0) == REFTYPE_DBGREF) {
        DebugRef* base = RefArg(args, 0);
        if (!base) {
            Error_Raise("Unable to create a ref");
            return;
        }
        if (argc == 1) {
            ResultRef(result, DebugRef_CreateElement(base, kDebugRefNoIndex));
            return;
        }
        const RValue& a1 = args[1];
        if (a1.Kind() == VALUE_STRING) {
            const int32_t var = VariableNames_FindOrAdd(Arg_GetString(args, 1));
            const int32_t index = argc > 2 ? Arg_GetInt32(args, 2) : kDebugRefNoIndex;
            ResultRef(result, DebugRef_CreateMember(base, var, index));
            return;
        }
        if (a1.Kind() == VALUE_REF) {
            if (RValue_RefType(&a1) != REFTYPE_DBGREF) {
                Error_Raise("argument 1 invalid handle, expecting dbgref got %s", RefType_Name(RValue_RefType(&a1)));
                return;
            }
            DebugRef* by = RefArg(args, 1);
            if (!by) {
                Error_Raise("Unable to create a ref");
                return;
            }
            ResultRef(result, DebugRef_CreateElementByRef(base, by));
            return;
        }
        int32_t index = Arg_GetInt32(args, 1);
        if (argc > 2) {
            index = Arg_GetInt32(args, 2);
            if (index < 0) index = kDebugRefNoIndex;
        }
        ResultRef(result, DebugRef_CreateElement(base, index));
        return;
    }
    // Object and instance handles go on to the iterator below. Other handle types must stop here,
    // or their index would be taken for an instance target.
    if (a0.Kind() == VALUE_REF && RValue_RefType(&a0) != REFTYPE_OBJECT && RValue_RefType(&a0) != REFTYPE_INSTANCE) {
        Error_Raise("argument 0 invalid handle, expecting dbgref got %s", RefType_Name(RValue_RefType(&a0)));
        return;
    }
    ZQObjectBase* owner = nullptr;
    if (a0.Kind() == VALUE_OBJECT) {
        owner = a0.pObj;
    } else {
        const int32_t target = a0.Kind() == VALUE_REF ? RValue_RefIndex(&a0) : Arg_GetInt32(args, 0);
        InstanceIterator it;
        InstanceIterator::Begin(&it, target, self, other, false);
        // The global object or a struct (named by self, other or global)
        // owns the reference as it is; an instance only while it lives.
        for (CInstance* inst = InstanceIterator::Current(&it); inst; InstanceIterator::Next(&it),
                       inst = InstanceIterator::Current(&it)) {
            ZQObjectBase* o = VM_AsObject(inst);
            if (IsInstanceObject(o) && (inst->m_Instflags & (INSTFLAG_DESTROYED | INSTFLAG_DEACTIVATED)))
                continue;
            // The first match ends the search, so a target that covers several instances yields a
            // reference to just one of them.
            owner = o;
            break;
        }
    }
    // The argument count has to be checked before args[1] is read below.
    if (!owner || argc < 2) {
        Error_Raise("Unable to create a ref");
        return;
    }
    int32_t var = -1;
    const char* name = nullptr;
    if (args[1].Kind() == VALUE_STRING) {
        name = Arg_GetString(args, 1);
        var = VariableNames_FindOrAdd(name);
    } else {
        var = Arg_GetInt32(args, 1);
        name = Variable_GetName(0, var);
    }
    // Tested before the plain index, so that a reference is followed at each evaluation instead of
    // being turned into a fixed number now.
    if (argc > 2 && args[2].Kind() == VALUE_REF && RValue_RefType(&args[2]) == REFTYPE_DBGREF) {
        DebugRef* by = RefArg(args, 2);
        if (!by) {
            Error_Raise("Unable to create a ref");
            return;
        }
        ResultRef(result, DebugRef_CreateVariableByRef(owner, var, by, name));
        return;
    }
    const int32_t index = argc > 2 ? Arg_GetInt32(args, 2) : kDebugRefNoIndex;
    ResultRef(result, DebugRef_CreateVariable(owner, var, index, name));
}
