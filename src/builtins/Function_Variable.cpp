// Variable and struct reflection: reads, writes, existence tests, member
// names and counts, removal, access by variable id (hash), struct_foreach,
// static structs and variable_clone. Names resolve through the builtin
// variables first and then the script variable names, as the VM's own
// accesses do, so a member set here is the member compiled code reads.
#include "builtins/Function_Variable.h"

#include <cstring>
#include <unordered_map>
#include <vector>

#include "builtins/Function_Types.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/Hash.h"
#include "vm/JS_Object.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "core/ValueText.h"
#include "instance/Instance.h"
#include "instance/InstanceIterator.h"
#include "vm/Code_Main.h"
#include "vm/Code_Variable.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Vars.h"
#include "vm/Variable_Access.h"
#include "vm/Variable_Global.h"

namespace {

// Lets scripts reach variables by name or id on globals, instances and structs, and copies whole
// structures. A call first turns its target into an object and its name into a variable id, then
// reads or writes through the VM's variable routines, with a shortcut for plain struct cells.
// Reads look a name up without adding it, while writes add it when it is new. The instance and
// struct families share the same handlers, so a change to one changes both. Cloner stands apart:
// it keeps its own list of pending work and a record of the copies made during one call.
constexpr int32_t kWhole = ARRAY_INDEX_WHOLE;

// Id of a name without adding it (-1: unknown), or adding it when new.
int32_t FindId(const char* name) { return VariableNames_FindMember(name); }
// Use this for writes: it grows the name table for good, which a mere question about a name should
// not do.
int32_t FindOrAddId(const char* name) { return VariableNames_FindOrAdd(name); }

bool IsBuiltinInstanceVar(int32_t id) { return id >= 0 && id < Variable_BuiltIn_InstanceCount(); }
// Builtin ids come in two runs: the instance variables from 0 up, then the global ones up to the
// builtin count. With, say, 90 instance variables out of 200 builtins, 89 is an instance variable
// and 90 a global one. An id of -1 falls in neither run.
bool IsBuiltinGlobalVar(int32_t id) {
    return id >= Variable_BuiltIn_InstanceCount() && id < Variable_BuiltIn_Count() && id < kFunctionScriptBase;
}

bool IsObject(const RValue& v) { return v.Kind() == VALUE_OBJECT && v.pObj; }

// The object a target argument designates: a struct (or method) value as it
// is, else the first instance the id, object or keyword names.
ZQObjectBase* TargetOf(const RValue& v, CInstance* self, CInstance* other) {
    // The pointer is returned even when null, so callers have to test the result.
    if (v.Kind() == VALUE_OBJECT) return v.pObj;
    int32_t target = RValue_ToInt32(&v);
    InstanceIterator it;
    InstanceIterator::Begin(&it, target, self, other, false);
    // When the target names several instances, the first one alone is used for reading or writing,
    // unlike F_StructExists, which looks at all it can collect.
    return VM_AsObject(InstanceIterator::Current(&it));
}

// Reads a variable; an unset value reads as undefined.
void ReadVariable(ZQObjectBase* obj, int32_t id, RValue& result) {
    RValue v;
    RValue_InitUndefined(&v);
    // The read goes into a temporary that starts out undefined, and its success is not checked: a
    // failed read simply yields undefined.
    Variable_GetValue(obj, id, kWhole, &v, false, false);
    if (v.Kind() == VALUE_UNSET) {
        RValue_Free(&v);
        // Leaving here keeps result as the caller passed it.
        return;
    }
    RValue_Free(&result);
    // The value is handed over with its reference, so v must not be freed afterwards.
    result = v;
}

bool ObjectHasVariable(ZQObjectBase* obj, const char* name) {
    int32_t id = FindId(name);
    if (id < 0 || !obj) return false;
    // An instance is asked through the general read, so builtin variables are found as well as
    // members. Success is not enough: an unset value counts as absent.
    if (IsInstanceObject(obj)) {
        RValue v;
        RValue_InitUndefined(&v);
        bool ok = Variable_GetValue(obj, id, kWhole, &v, false, false);
        bool set = ok && v.Kind() != VALUE_UNSET;
        RValue_Free(&v);
        return set;
    }
    int guard = 0;
    // For other objects the prototype chain is searched too, so an inherited static member exists
    // on the struct. The guard ends the walk if the chain loops.
    for (ZQObjectBase* p = obj; p && guard < 100000; p = p->m_prototype, ++guard) {
        // The two lookups are tried in turn at each link: a cell from SlotCell counts if it is
        // set, and otherwise an entry found by FindSlot does.
        RValue* cell = p->SlotCell(id);
        if (cell && cell->Kind() != VALUE_UNSET) return true;
        if (p->FindSlot(id)) return true;
    }
    return false;
}

// Instances a target designates (self, other, an id, an object, all).
void CollectInstances(int32_t target, CInstance* self, CInstance* other, std::vector<CInstance*>& out) {
    if (target == -1 || target == -2) {
        CInstance* i = target == -1 ? self : other;
        // When a struct is running as self or other it is not an instance, so nothing is collected
        // for it.
        if (IsInstanceObject(i)) out.push_back(i);
        return;
    }
    // Without the service the list stays empty, and the existence test then answers false.
    if (!g_VMInstanceServices.collect) return;
    // The service takes a plain function and a context pointer, so the lambda captures nothing and
    // the vector travels through ctx.
    g_VMInstanceServices.collect(
        target, [](void* ctx, CInstance* inst) { static_cast<std::vector<CInstance*>*>(ctx)->push_back(inst); },
        &out);
}

// ---------------------------------------------------------------------------
// Globals.

void F_VariableGlobalExists(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    RValue_InitBool(&r, false);
    if (argc < 1) return;
    int32_t id = FindId(Arg_GetString(a, 0));
    // A name that was never registered cannot have a value, so false stands and the name is not
    // added.
    if (id < 0) return;
    RValue v;
    RValue_InitUndefined(&v);
    // Builtin globals are read through the hook and the rest from the global object. Without a
    // hook the builtin is reported as missing.
    bool ok = IsBuiltinGlobalVar(id) ? (g_VMVariableHooks.getBuiltin &&
                                        g_VMVariableHooks.getBuiltin(nullptr, id, kWhole, &v))
                                     : Variable_GetValue(VM_GlobalObject(), id, kWhole, &v, false, false);
    RValue_InitBool(&r, ok && v.Kind() != VALUE_UNSET);
    RValue_Free(&v);
}

void F_VariableGlobalGet(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    if (argc < 1) return;
    int32_t id = FindId(Arg_GetString(a, 0));
    // Builtin instance variables belong to an instance and are not read from the global scope; the
    // result is left alone.
    if (id < 0 || IsBuiltinInstanceVar(id)) return;
    if (IsBuiltinGlobalVar(id)) {
        if (g_VMVariableHooks.getBuiltin) g_VMVariableHooks.getBuiltin(nullptr, id, kWhole, &r);
        // An unset value must not reach the script, so it is turned into a freed one.
        if (r.Kind() == VALUE_UNSET) RValue_Free(&r);
        return;
    }
    ReadVariable(VM_GlobalObject(), id, r);
}

void F_VariableGlobalSet(RValue&, CInstance*, CInstance*, int32_t argc, RValue* a) {
    if (argc < 2) return;
    const char* name = Arg_GetString(a, 0);
    int32_t id = FindId(name);
    // The id may still be -1 here for a new name; both builtin tests reject negative ids, so it
    // goes on to be added below.
    if (IsBuiltinInstanceVar(id)) return;
    if (IsBuiltinGlobalVar(id)) {
        if (g_VMVariableHooks.setBuiltin) g_VMVariableHooks.setBuiltin(nullptr, id, kWhole, &a[1]);
        return;
    }
    // The name is added only after the builtin cases are settled, so writing to a builtin never
    // registers anything.
    id = FindOrAddId(name);
    if (id >= 0) Variable_Global_SetValue(id, kWhole, &a[1]);
}

// ---------------------------------------------------------------------------
// Instances and structs by name.

void F_StructExists(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* a) {
    // For a struct this asks the object and its prototypes. For an id or object it asks the
    // collected instances and stops at the first that has the variable.
    RValue_InitBool(&r, false);
    if (argc < 2) return;
    const char* name = Arg_GetString(a, 1);
    if (a[0].Kind() == VALUE_OBJECT) {
        RValue_InitBool(&r, ObjectHasVariable(a[0].pObj, name));
        return;
    }
    std::vector<CInstance*> found;
    CollectInstances(RValue_ToInt32(&a[0]), self, other, found);
    for (CInstance* i : found)
        if (ObjectHasVariable(VM_AsObject(i), name)) {
            RValue_InitBool(&r, true);
            return;
        }
}

// The member cell of a struct (or any object but an instance) that a whole
// read or write reaches as a plain copy: its own cell, named by a script
// variable (not a builtin row), neither an accessor nor an array (arrays
// take their owner on the way). Null leaves the access to the general
// routines, which give the same answer the long way.
RValue* OwnPlainCell(ZQObjectBase* obj, int32_t id) {
    // Instances are left to the general routines, and so are ids below 10000, the range kept here
    // for builtin rows.
    if (IsInstanceObject(obj) || id < 10000) return nullptr;
    RValue* c = obj->SlotCell(id);
    if (!c) c = obj->FindSlot(id);
    // An accessor has to run its own code and an array needs its owner handled, so neither may be
    // touched as a bare cell.
    if (!c || c->Kind() == VALUE_ARRAY || RValue_IsPropertyAccessor(c)) return nullptr;
    return c;
}

void F_StructGet(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* a) {
    if (argc < 2) return;
    ZQObjectBase* obj = TargetOf(a[0], self, other);
    if (!obj) return;
    int32_t id = FindId(Arg_GetString(a, 1));
    // Looking at an unknown name ends here and leaves the result undefined, without adding the
    // name.
    if (id < 0) return;
    if (const RValue* c = OwnPlainCell(obj, id)) {
        // An unset cell of its own ends the lookup with no result; the general read is not tried
        // after it.
        if (c->Kind() != VALUE_UNSET) RValue_Copy(&r, c);
        return;
    }
    ReadVariable(obj, id, r);
}

// The set family's name checks; false after the error.
bool NameAllowed(const char* name, const char* emptyMessage) {
    // Looks at the first characters alone, so name must not be null. An empty name is refused
    // before the prefix is tested, and "@@x" is refused while "@x" is allowed.
    if (!*name) {
        Error_Raise("%s", emptyMessage);
        return false;
    }
    if (name[0] == '@' && name[1] == '@') {
        Error_Raise("illegal to use internal names (names that start with @@)");
        return false;
    }
    return true;
}

void F_StructSet(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* a) {
    if (argc < 3) return;
    const char* name = Arg_GetString(a, 1);
    if (!NameAllowed(name, "variable_struct_set: illegal to use empty names")) return;
    // The target is resolved before the name is added, so a write to a missing target does not
    // grow the name table.
    ZQObjectBase* obj = TargetOf(a[0], self, other);
    if (!obj) return;
    int32_t id = FindOrAddId(name);
    if (id < 0) return;
    const uint32_t vk = a[2].Kind();
    // Arrays and objects take the general route whatever the cell holds. Other kinds are assigned
    // directly if the struct already has a plain cell; a new member has none and is created by
    // Variable_SetValue.
    if (vk != VALUE_ARRAY && vk != VALUE_OBJECT) {
        if (RValue* c = OwnPlainCell(obj, id)) {
            RValue_Assign(c, &a[2]);
            return;
        }
    }
    Variable_SetValue(obj, id, kWhole, &a[2]);
}

// variable_struct_set_pre (returns the new value) and _post (the old one).
void StructSetPrePost(bool post, RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* a) {
    if (argc < 3) return;
    const char* name = Arg_GetString(a, 1);
    if (!NameAllowed(name, post ? "variable_struct_set: illegal to use empty names" : "illegal to use empty names"))
        return;
    ZQObjectBase* obj = TargetOf(a[0], self, other);
    if (!obj) return;
    int32_t id = FindOrAddId(name);
    if (id < 0) return;
    // The global object and the builtin rows go through the general routines, while other members
    // are reached through their cell.
    if (obj == VM_GlobalObject() || id <= Variable_BuiltIn_InstanceCount()) {
        // The old value must be read before the write, or the new one would be returned.
        if (post) ReadVariable(obj, id, r);
        Variable_SetValue(obj, id, kWhole, &a[2]);
    } else {
        // Finding or allocating the cell happens with the object rooted, so it stays alive
        // throughout.
        GCRootScope root(obj);
        RValue* cell = obj->SlotCell(id);
        // A missing member is created here, with an unset cell that the post form does not report
        // as an old value.
        if (!cell) cell = obj->FindOrAllocSlot(id);
        if (!cell) return;
        if (post && cell->Kind() != VALUE_UNSET) RValue_Assign(&r, cell);
        RValue_SetIndexed(cell, &a[2], VM_AsInstance(obj), kWhole);
    }
    // The pre form returns the value that was passed in, not what a read of the member would give
    // after the write.
    if (!post) RValue_Assign(&r, &a[2]);
}

void F_VariableStructSetPre(RValue& r, CInstance* s, CInstance* o, int32_t argc, RValue* a) {
    StructSetPrePost(false, r, s, o, argc, a);
}
void F_VariableStructSetPost(RValue& r, CInstance* s, CInstance* o, int32_t argc, RValue* a) {
    StructSetPrePost(true, r, s, o, argc, a);
}

void F_StructNamesCount(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* a) {
    ZQObjectBase* obj = argc > 0 ? TargetOf(a[0], self, other) : nullptr;
    // A target that cannot be resolved gives -1, which sets it apart from an object without
    // members.
    RValue_InitReal(&r, obj ? obj->PropertyCount() : -1);
}

// Returns null when no naming service is installed or it knows no name, so callers need to handle
// null.
const char* NameOfId(int32_t id) {
    return g_ObjectServices.variableName ? g_ObjectServices.variableName(id) : nullptr;
}

void F_StructGetNames(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* a) {
    ScriptArray* out = Array_Create();
    if (!out) return;
    out->owner = g_ArrayOwner;
    // The array is stored in the result before the target is looked up, so a missing target or one
    // without members gives an empty array, not undefined.
    RValue_InitArray(&r, out);
    ZQObjectBase* obj = argc > 0 ? TargetOf(a[0], self, other) : nullptr;
    if (!obj || !obj->m_properties) return;
    std::vector<const char*> names;
    obj->m_properties->ForEach([&](auto& e) {
        const char* n = NameOfId(e.key);
        // Ids without a name are skipped, and so are names that begin with "<u".
        if (n && !(n[0] == '<' && n[1] == 'u')) names.push_back(n);
    });
    // The names are gathered first so that the array is sized once; the cells must exist before
    // the strings are written into them.
    if (names.empty() || !Array_SetLength(out, int32_t(names.size()))) return;
    for (size_t i = 0; i < names.size(); ++i) RValue_InitString(&out->items[i], names[i]);
}

void RemoveMember(ZQObjectBase* obj, const char* name) {
    if (!obj || !obj->m_properties) return;
    // Two lookups are made because a name may be stored under either id. The second runs only if
    // the first leads to no cell in this object, and id is left at the one that matched, which the
    // delete below uses.
    int32_t id = FindId(name);
    RValue* cell = id >= 0 ? obj->FindSlot(id) : nullptr;
    if (!cell) {
        id = VariableNames_Find(name);
        cell = id >= 0 ? obj->FindSlot(id) : nullptr;
    }
    if (!cell) return;
    // The order matters: the value is released while the cell is still valid, the map entry goes
    // next, and the cell itself is freed last, so the map never points at freed memory.
    RValue_Free(cell);
    obj->m_properties->Delete(id);
    ValueCells_NoteRemoved();
    ValueCell_Free(cell);
}

void F_StructRemove(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* a) {
    if (argc < 2) return;
    // Only the object's own members can go; a prototype's member with the same name stays visible
    // through it.
    RemoveMember(TargetOf(a[0], self, other), Arg_GetString(a, 1));
}

// ---------------------------------------------------------------------------
// Access by variable id.

void F_VariableGetHash(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    if (argc < 1) return;
    const char* name = Arg_GetString(a, 0);
    // A name not seen before is added, so the id returned can be used for a later write.
    // "@@Dispose@@" gives -1 and is not registered.
    RValue_InitReal(&r, std::strcmp(name, "@@Dispose@@") == 0 ? -1 : FindOrAddId(name));
}

void F_StructGetFromHash(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* a) {
    if (argc < 2) return;
    ZQObjectBase* obj = TargetOf(a[0], self, other);
    // The id is used as given, with no name lookup; it is meant to come from variable_get_hash.
    if (obj) ReadVariable(obj, Arg_GetInt32(a, 1), r);
}

void F_StructSetFromHash(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* a) {
    if (argc < 3) return;
    ZQObjectBase* obj = TargetOf(a[0], self, other);
    if (obj) Variable_SetValue(obj, Arg_GetInt32(a, 1), kWhole, &a[2]);
}

void F_StructForeach(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* a) {
    if (argc < 1 || a[0].Kind() != VALUE_OBJECT || !a[0].pObj) {
        Error_Raise("struct_foreach :: argument 0 should be of type struct");
        return;
    }
    if (argc < 2) return;
    // The callable is resolved against self and other once, before the loop, and the same one is
    // used for each member.
    RValue* fn = Arg_GetMethodOrFunction(a, 1, self, other);
    if (!fn) return;
    ZQObjectBase* obj = a[0].pObj;
    // The callable may drop the script's last reference to the struct, so it is rooted for the
    // whole walk.
    GCRootScope root(obj);
    // The map is fetched again after every call: the callable may add members.
    for (int pos = 0; obj->m_properties && pos < obj->m_properties->Size(); ++pos) {
        auto& e = obj->m_properties->EntryAt(pos);
        // Positions cover the table's free slots as well as its members, so empty ones are passed
        // over.
        if (!e.Occupied()) continue;
        const char* n = NameOfId(e.key);
        RValue name, value, result;
        RValue_InitString(&name, n ? n : "");
        // The value is copied before the call, so the argument stays valid even if the callable
        // removes or replaces that member.
        RValue_Copy(&value, e.value);
        RValue_InitUndefined(&result);
        // Frees the three values whenever the loop body is left, including when the call unwinds
        // through it.
        struct Release {
            RValue* v[3];
            ~Release() {
                for (RValue* x : v) RValue_Free(x);
            }
        } release{{&name, &value, &result}};
        RValue* argv[2] = {&name, &value};
        // The callable gets the name and the value, in that order; what it returns is discarded,
        // so it cannot stop the walk.
        VM_CallMethod(self, other, &result, 2, fn, argv);
    }
}

// ---------------------------------------------------------------------------
// Static structs.

void F_StaticGet(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    if (argc < 1) return;
    ZQObjectBase* found = nullptr;
    if (a[0].Kind() == VALUE_OBJECT) {
        // For an object the static struct is simply its prototype; nothing is created if it has
        // none.
        found = a[0].pObj ? a[0].pObj->m_prototype : nullptr;
    } else {
        int32_t f = a[0].Kind() == VALUE_REF ? RValue_RefIndex(&a[0]) : RValue_ToInt32(&a[0]);
        // A reference below the script base gets the base added: with a base of 100000, 7 becomes
        // 100007. A plain number is used as it is.
        if (a[0].Kind() == VALUE_REF && f < kFunctionScriptBase) f += kFunctionScriptBase;
        found = Script_GetStaticObject(f);
    }
    if (found) RValue_InitObject(&r, found);
}

void F_StaticSet(RValue&, CInstance*, CInstance*, int32_t argc, RValue* a) {
    if (argc < 2) return;
    ZQObjectBase* target = Arg_GetStruct(a, 0);
    if (!target) return;
    ZQObjectBase* proto = Arg_GetStruct(a, 1);
    if (!proto) return;
    int guard = 0;
    // The chain of the new prototype is searched for the target. If A already has B as its
    // prototype, setting A as the prototype of B would close a ring; the walk from A meets B and
    // raises the error instead.
    for (ZQObjectBase* p = proto; p && guard < 100000; p = p->m_prototype, ++guard)
        if (p == target) {
            Error_Raise("static_set :: infinite loop detected, unable to set");
            return;
        }
    target->m_prototype = proto;
    // The collector has to learn of the new reference from target to its prototype.
    GC_WriteBarrier(target, proto);
}

// ---------------------------------------------------------------------------
// variable_clone: a walk with an explicit stack, so a deep structure cannot
// exhaust the native stack. Every array and struct copied is recorded
// against its source, so shared and cyclic references keep their shape.

class Cloner {
public:
    // Copies the top value first, then fills arrays and structs from the work list until none are
    // left. Filling may add more work, so the nesting depth of the data costs list entries and not
    // native stack.
    void Clone(const RValue* src, int32_t depth, RValue* out) {
        CloneOne(src, depth, out);
        // Rooting the top copy protects what already hangs from it. An array is not an object
        // itself, so its holder is rooted in its place.
        GCRootScope root(IsObject(*out) ? out->pObj
                         : out->Kind() == VALUE_ARRAY && out->pArray
                             ? reinterpret_cast<ZQObjectBase*>(out->pArray->holder)
                             : nullptr);
        while (!m_work.empty()) {
            // The entry is taken by value and removed before it is filled, because filling pushes
            // onto the same vector and may move its storage.
            Work w = m_work.back();
            m_work.pop_back();
            if (w.array) FillArray(w);
            else FillStruct(w);
        }
    }

private:
    // One container whose copy exists but is not yet filled. The array flag tells which pair of
    // pointers is in use; the other pair is null.
    struct Work {
        bool array;
        ScriptArray* srcArray;
        ScriptArray* dstArray;
        ZQObjectBase* srcObj;
        ZQObjectBase* dstObj;
        int32_t depth;  // of the children
    };

    // These entries own no reference. They rely on the copies being held by the structure under
    // construction.
    std::unordered_map<const void*, RValue> m_copies;  // source record -> copy (not counted)
    std::vector<Work> m_work;

    // out is undefined; it receives the copy of src, or stays unset for the
    // kinds that are not copied.
    void CloneOne(const RValue* src, int32_t depth, RValue* out) {
        uint32_t k = src->Kind();
        const void* key = k == VALUE_ARRAY ? static_cast<const void*>(src->pArray)
                          : k == VALUE_OBJECT ? static_cast<const void*>(src->pObj)
                                              : nullptr;
        if (key) {
            auto it = m_copies.find(key);
            if (it != m_copies.end()) {
                // A source met again gets another reference to the same copy, whatever depth is
                // left at that point.
                RValue_Copy(out, &it->second);
                return;
            }
        }
        switch (k) {
        case VALUE_REAL:
        case VALUE_STRING:
        case VALUE_PTR:
        case VALUE_UNDEFINED:
        case VALUE_INT32:
        case VALUE_INT64:
        case VALUE_BOOL:
        case VALUE_REF:
            RValue_Copy(out, src);
            return;
        case VALUE_UNSET:
            Error_Raise("STRING argument is unset");
            return;
        case VALUE_ARRAY: {
            // At depth 0 the array itself is shared. With depth 1, [[1, 2], 3] gets a new outer
            // array whose first element is still the original inner array. A shared source is not
            // recorded, so it may still be copied if met later with depth to spare.
            if (depth <= 0 || !src->pArray) {
                RValue_Copy(out, src);
                return;
            }
            ScriptArray* copy = Array_Create();
            if (!copy) return;
            copy->owner = g_ArrayOwner;
            RValue_InitArray(out, copy);
            // Recorded before its elements are visited, so an array that contains itself finds its
            // own copy and the walk ends.
            m_copies[key] = *out;
            if (src->pArray->length > 0) Array_SetLength(copy, src->pArray->length);
            m_work.push_back({true, src->pArray, copy, nullptr, nullptr, depth - 1});
            return;
        }
        case VALUE_OBJECT: {
            ZQObjectBase* s = src->pObj;
            // Static structs are refused before the depth is looked at, so even a depth of 0
            // raises the error.
            if (s && s->m_objectKind == OBJECT_KIND_STRUCT) {
                Error_Raise("Unable to clone a static structure");
                return;
            }
            if (depth <= 0 || !s) {
                RValue_Copy(out, src);
                return;
            }
            JS_InitObject(out);
            if (!IsObject(*out)) return;
            ZQObjectBase* d = out->pObj;
            // Class name and prototype are shared with the source, so the copy reports the same
            // constructor and uses the same static members.
            d->m_className = s->m_className;
            d->m_prototype = s->m_prototype;
            if (d->m_prototype) GC_WriteBarrier(d, d->m_prototype);
            m_copies[key] = *out;
            m_work.push_back({false, nullptr, nullptr, s, d, depth - 1});
            return;
        }
        default:
            RValue_InitUnset(out);  // vectors, accessors, null, iterators: not copied
            return;
        }
    }

    static bool IsMethod(const RValue& v) { return IsObject(v) && v.pObj->m_objectKind == OBJECT_KIND_SCRIPTREF; }

    void FillArray(const Work& w) {
        GCRootScope root(reinterpret_cast<ZQObjectBase*>(w.dstArray->holder));
        for (int32_t i = w.srcArray->length - 1; i >= 0; --i) {
            // The lengths are tested again at each step, since the copy may be shorter than the
            // source if it could not be resized.
            if (i >= w.srcArray->length || i >= w.dstArray->length) continue;
            const RValue* e = &w.srcArray->items[i];
            RValue v;
            RValue_InitUndefined(&v);
            // Methods in an array are shared, keeping their bound self. CloneOne would treat one
            // as an ordinary struct and lose what it runs.
            if (IsMethod(*e)) RValue_Copy(&v, e);
            else CloneOne(e, w.depth, &v);
            // The element takes its own reference, after which the temporary's is dropped.
            RValue_Assign(&w.dstArray->items[i], &v);
            RValue_Free(&v);
        }
    }

    void FillStruct(const Work& w) {
        if (!w.srcObj->m_properties) return;
        // Ids first: storing into the copy never changes the source's map,
        // but a property setter might, so the walk does not hold entries.
        std::vector<int32_t> ids;
        w.srcObj->m_properties->ForEach([&](auto& e) { ids.push_back(e.key); });
        GCRootScope root(w.dstObj);
        for (int32_t id : ids) {
            // The cell is looked up afresh for each id, and a member that has gone since the ids
            // were listed is skipped.
            RValue* cell = w.srcObj->FindSlot(id);
            if (!cell) continue;
            RValue v;
            RValue_InitUndefined(&v);
            if (IsMethod(*cell)) {
                auto* m = static_cast<CScriptRef*>(cell->pObj);
                // A method bound to the source struct is remade for the copy, so calling it works
                // on the copy. One bound to anything else, or to nothing, is shared unchanged.
                if (IsObject(m->m_boundSelf) && m->m_boundSelf.pObj == w.srcObj)
                    Method_Rebind(&v, m, w.dstObj);
                else
                    RValue_Copy(&v, cell);
            } else {
                CloneOne(cell, w.depth, &v);
            }
            // A member of a kind that is not copied comes back unset and is left out of the clone.
            if (v.Kind() != VALUE_UNSET) Variable_SetValue(w.dstObj, id, kWhole, &v);
            RValue_Free(&v);
        }
    }
};

void F_VariableClone(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    if (argc < 1) return;
    int32_t depth = 128;
    if (argc > 1) {
        depth = Arg_GetInt32(a, 1);
        // A negative depth is treated as 0, which returns the same array or struct and copies
        // nothing below it. Without the argument, nesting is copied down to 128 levels and shared
        // beyond that.
        if (depth < 0) depth = 0;
    }
    Cloner cloner;
    RValue out;
    RValue_InitUndefined(&out);
    cloner.Clone(&a[0], depth, &out);
    // The old result is released only after the clone is complete, and then takes over out
    // together with its reference, so out is not freed.
    RValue_Free(&r);
    r = out;
}

// Several names lead to one handler, such as variable_instance_get, variable_struct_get and
// struct_get, so error texts and argument checks are common to them.
const BuiltinImpl kFunctionVariableImpls[] = {
    {"variable_global_exists", F_VariableGlobalExists},
    {"variable_global_get", F_VariableGlobalGet},
    {"variable_global_set", F_VariableGlobalSet},
    {"variable_instance_exists", F_StructExists},
    {"variable_instance_get", F_StructGet},
    {"variable_instance_set", F_StructSet},
    {"variable_instance_get_names", F_StructGetNames},
    {"variable_instance_names_count", F_StructNamesCount},
    {"variable_struct_exists", F_StructExists},
    {"variable_struct_get", F_StructGet},
    {"variable_struct_set", F_StructSet},
    {"variable_struct_set_pre", F_VariableStructSetPre},
    {"variable_struct_set_post", F_VariableStructSetPost},
    {"variable_struct_get_names", F_StructGetNames},
    {"variable_struct_names_count", F_StructNamesCount},
    {"variable_struct_remove", F_StructRemove},
    {"variable_clone", F_VariableClone},
    {"variable_get_hash", F_VariableGetHash},
    {"struct_exists", F_StructExists},
    {"struct_get", F_StructGet},
    {"struct_get_from_hash", F_StructGetFromHash},
    {"struct_set", F_StructSet},
    {"struct_set_from_hash", F_StructSetFromHash},
    {"struct_get_names", F_StructGetNames},
    {"struct_names_count", F_StructNamesCount},
    {"struct_remove", F_StructRemove},
    {"struct_foreach", F_StructForeach},
    {"static_get", F_StaticGet},
    {"static_set", F_StaticSet},
};

}  // namespace

void Variable_ProvideBuiltins() {
    Builtin_Provide(kFunctionVariableImpls);
    // The VM is also given the handlers for get and set by name, in that order; both must keep the
    // builtin signature.
    VM_SetStructNameBuiltins(F_StructGet, F_StructSet);
}
