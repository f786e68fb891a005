// Variable access by target (object index, instance id, -3 for all): which
// instances a read or write reaches and the errors when none does, the name a
// target shows in messages, and the managed-object guard of rollback
// sessions. Installed into the VM's variable table as its instance hooks.
#include "instance/Variable_Target.h"

#include <cstring>

#include "core/Error_Raise.h"
#include "core/ObjectBase.h"
#include "core/RValue.h"
#include "instance/Instance.h"
#include "instance/InstanceIterator.h"
#include "instance/Instance_Services.h"
#include "vm/Code_Variable.h"
#include "vm/VM_Exec.h"
#include "vm/Variable_Access.h"

namespace {

// Turns a target number into instances and reads or writes one variable on them. -3 walks the
// room's active list, values from 100000 up are instance ids found in the instance map, and
// smaller non-negative values are object indices walked with InstanceIterator. A read stops at the
// first usable instance, while a write by -3 or object index carries on through the rest. Room and
// object facts come from the optional callbacks of g_InstanceServices, so each is tested before it
// is called.
const char* ObjectNameOf(const CObject* o) {
    return (o && g_InstanceServices.objectName) ? g_InstanceServices.objectName(o) : nullptr;
}

// First instance of the target that is usable for a read.
CInstance* FirstOfTarget(int32_t target) {
    if (target == -3) {
        if (!g_InstanceServices.roomExists || !g_InstanceServices.roomExists()) return nullptr;
        for (CInstance* i = g_InstanceServices.roomFirstActive ? g_InstanceServices.roomFirstActive() : nullptr; i;
             i = i->roomNext)
            if (!(i->m_Instflags & INSTFLAG_SKIP)) return i;
        return nullptr;
    }
    // The id path tests the two destroy flags instead of INSTFLAG_SKIP. Variable_SetValueOfTarget
    // tests the same two for an id, so that reads and writes agree on which ids are usable; change
    // both together.
    if (target >= 100000) {
        CInstance* i = InstanceMap_Find(target);
        return (i && !(i->m_Instflags & (INSTFLAG_DESTROYED | INSTFLAG_DESTROY_PENDING))) ? i : nullptr;
    }
    // -3 was handled above, so any other negative target finds nothing and the read reports a
    // missing instance.
    if (target < 0) return nullptr;
    InstanceIterator it;
    InstanceIterator::Begin(&it, target, nullptr, nullptr, false);
    for (CInstance* i; (i = InstanceIterator::Current(&it)); InstanceIterator::Next(&it)) {
        if (!(i->m_Instflags & INSTFLAG_SKIP)) return i;
    }
    return nullptr;
}

// Raises the error itself before returning true. An instance without an object, or a missing
// objectFlags callback, counts as flags 0, and the write is let through.
bool ManagedWriteRefused(CInstance* ci, int32_t id, const RValue* value) {
    uint32_t of = (ci->object && g_InstanceServices.objectFlags) ? g_InstanceServices.objectFlags(ci->object) : 0;
    if (!(of & OBJFLAGDEF_MANAGED)) return false;
    const char* objName = ObjectNameOf(ci->object);
    // This is a depth, not a switch: writes stay refused until it is back at zero. It is tested
    // before the value is looked at, so the read-only message wins when both refusals apply.
    if (g_ManagedReadOnlyDepth > 0) {
        Error_Raise("Writing to variable '%s' in managed object '%s' which is read-only. %s",
                    Variable_GetName(0, id), objName ? objName : "(null)", g_ManagedReadOnlyReason);
        return true;
    }
    // A reference is refused only if its instance is found and lacks INSTFLAG_MANAGED. A reference
    // whose instance is not in the map passes, and so does a null value.
    if (value && value->Kind() == VALUE_REF && RValue_RefIndex(value) >= 0) {
        CInstance* t = InstanceMap_Find(RValue_RefIndex(value));
        if (t && !(t->m_Instflags & INSTFLAG_MANAGED)) {
            const char* tn = ObjectNameOf(t->object);
            Error_Raise("Writing reference to unmanaged object '%s' to variable '%s' in managed object '%s'.",
                        tn ? tn : "(null)", Variable_GetName(0, id), objName ? objName : "(null)");
            return true;
        }
    }
    return false;
}

} // namespace

bool Variable_GetValueOfTarget(int32_t target, int32_t id, int32_t index, RValue* out, bool makeArray, bool refMode) {
    // Cleared first so that a flag left by an earlier access is not taken for this one's result.
    g_VariableNoInstance = false;
    CInstance* i = FirstOfTarget(target);
    if (!i) {
        g_VariableNoInstance = true;
        RValue_InitUnset(out);
        return false;
    }
    return Variable_GetValue(i, id, index, out, makeArray, refMode);
}

bool Variable_SetValueOfTarget(int32_t target, int32_t id, int32_t index, RValue* value) {
    // Each write overwrites this, so with three instances the caller gets the outcome of the
    // third. It stays false when nothing is written.
    bool result = false;
    if (target == -3) {
        if (!g_InstanceServices.roomExists || !g_InstanceServices.roomExists()) return false;
        bool any = false;
        for (CInstance* i = g_InstanceServices.roomFirstActive ? g_InstanceServices.roomFirstActive() : nullptr; i;) {
            // Taking the successor before the write keeps the walk independent of what the write
            // does to this instance's link.
            CInstance* next = i->roomNext;
            if (!(i->m_Instflags & INSTFLAG_SKIP)) {
                any = true;
                result = Variable_SetValue(i, id, index, value);
            }
            i = next;
        }
        // Also raised when the room has instances but all of them are skipped. A missing room
        // returned false above without an error.
        if (!any) Error_Raise("Unable to find any instance for object index '%d'", -3);
        return result;
    }
    if (target >= 100000) {
        CInstance* i = InstanceMap_Find(target);
        if (!i) {
            Error_Raise("Unable to find any instance for object index '%d'", target);
            return false;
        }
        // An instance that is still in the map but destroyed, or about to be, drops the write
        // without an error; the error above is for ids the map does not hold.
        if (i->m_Instflags & (INSTFLAG_DESTROYED | INSTFLAG_DESTROY_PENDING)) return false;
        return Variable_SetValue(i, id, index, value);
    }
    if (target < 0) return false;
    // These two decide whether the closing error is due. If the only match comes in mode 1 and is
    // skipped, nothing is written and no error is raised; if all matches come in mode 0 and are
    // skipped, the error is raised.
    bool wroteListed = false, pendingMatched = false;
    InstanceIterator it;
    InstanceIterator::Begin(&it, target, nullptr, nullptr, false);
    for (CInstance* i; (i = InstanceIterator::Current(&it)); InstanceIterator::Next(&it)) {
        // Instances not yet in their object's list: changed into it or
        // being re-activated during this stage.
        if (it.mode == 1 || it.mode == 2) pendingMatched = true;
        if (i->m_Instflags & INSTFLAG_SKIP) continue;
        if (it.mode == 0) wroteListed = true;
        result = Variable_SetValue(i, id, index, value);
    }
    if (!wroteListed && !pendingMatched) {
        // The object is looked up for the message alone; an index without an object prints
        // "(null)".
        CObject* o = g_InstanceServices.objectFind ? g_InstanceServices.objectFind(target) : nullptr;
        const char* n = ObjectNameOf(o);
        Error_Raise("Unable to find any instance for object index '%d' name '%s'", target, n ? n : "(null)");
    }
    return result;
}

// Names the first thing the iterator yields, with self and other passed on to it. No skip or
// destroy flag is tested, unlike in the reads and writes.
const char* Variable_GetTargetName(CInstance* self, CInstance* other, int32_t target, int32_t) {
    InstanceIterator it;
    InstanceIterator::Begin(&it, target, self, other, false);
    ZQObjectBase* o = VM_AsObject(InstanceIterator::Current(&it));
    const char* name = nullptr;
    if (o) {
        switch (o->m_objectKind) {
        case OBJECT_KIND_SCRIPTREF: name = "function"; break;
        case OBJECT_KIND_ACCESSOR: name = "accessor"; break;
        case OBJECT_KIND_INSTANCE: name = ObjectNameOf(static_cast<CInstance*>(o)->object); break;
        default:
            name = o->m_className;
            // Drops the ten prefix characters and the one after them: "knl_Script_move" becomes
            // "move". With nothing left the name is an empty string, which is not null and so is
            // returned as it is. The struct test runs on the shortened name, so a prefixed struct
            // name also ends up as "struct".
            if (name && std::strncmp(name, "knl_Script", 10) == 0) name = std::strlen(name) > 11 ? name + 11 : "";
            if (name && std::strncmp(name, "___struct___", 12) == 0) name = "struct";
            break;
        }
    }
    // Reached when the target yields nothing, and also when an instance has no object name or
    // another object has no class name.
    if (!name) {
        g_VariableNoInstance = true;
        return "<unknown_object>";
    }
    return name;
}

// ManagedWriteRefused is local to this file, so this pointer is how the variable table reaches it.
void Instance_InstallVariableHooks() {
    g_VariableInstanceHooks.setOfTarget = Variable_SetValueOfTarget;
    g_VariableInstanceHooks.managedWriteRefused = ManagedWriteRefused;
}
