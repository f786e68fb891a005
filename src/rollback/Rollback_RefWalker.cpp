// The reference check of persistent managed instances.
#include "rollback/Rollback_RefWalker.h"

#include "core/Console.h"
#include "core/Hash.h"
#include "core/ObjectBase.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"
#include "instance/Instance.h"
#include "rollback/Rollback_State.h"
#include "vm/Code_Variable.h"

// Follows an instance's variables through nested structs and arrays and warns about instance
// references whose id is not in the set taken at construction. CheckMembers hands each set
// variable to CheckValue, which sends structs and arrays on to CheckStruct and CheckArray, and
// these lead back to CheckValue. m_walked lasts for the walker's life, so a struct or array shared
// by several instances is reported once, under the first variable that reached it.
RollbackRefWalker::RollbackRefWalker(const std::vector<CInstance*>& instances) {
    for (CInstance* i : instances) m_ids.insert(i->i_id);
}

void RollbackRefWalker::CheckMembers(CInstance* inst, ZQObjectBase* obj) {
    PropertyMap* map = obj->m_properties;
    for (int k = 0; map && k < map->Size(); ++k) {
        auto& e = map->EntryAt(k);
        if (!e.Occupied()) continue;
        RValue* cell = obj->SlotCell(e.key);
        if (!cell) cell = e.value;
        if (cell && (cell->kind & KIND_MASK) != VALUE_UNSET) CheckValue(inst, e.key, cell);
    }
}

void RollbackRefWalker::CheckInstance(CInstance* inst) { CheckMembers(inst, inst); }

void RollbackRefWalker::CheckValue(CInstance* inst, int32_t varId, const RValue* v) {
    // Nesting deeper than a state can hold is not followed.
    if (m_depth >= kRollbackMaxDepth) return;
    ++m_depth;
    switch (v->Kind()) {
        case VALUE_REF:
            // Only instance references are dropped by a save.
            if (RValue_RefType(v) == REFTYPE_INSTANCE && !m_ids.count(RValue_RefIndex(v))) {
                const char* name = Variable_GetName(-1, varId);
                g_pConsole->Output(
                    "Warning! Object referenced in variable '%s' does not exist in the current room. Likely caused by "
                    "creating the object in a different room. This reference will be replaced with 'undefined' in "
                    "Rollback state.\n",
                    name ? name : "");
            }
            break;
        case VALUE_OBJECT: CheckStruct(inst, v); break;
        case VALUE_ARRAY: CheckArray(inst, varId, v->pArray); break;
        default: break;
    }
    --m_depth;
}

void RollbackRefWalker::CheckArray(CInstance* inst, int32_t varId, ScriptArray* a) {
    // The insert fails for an array walked before, which ends cycles such as an array that
    // contains itself.
    if (!a || !m_walked.insert(a).second) return;
    for (int32_t k = 0; k < a->length; ++k) CheckValue(inst, varId, &a->items[k]);
}

void RollbackRefWalker::CheckStruct(CInstance* inst, const RValue* v) {
    ZQObjectBase* o = v->pObj;
    // Instances are not entered from a variable, so a struct that points back at its owner stops
    // here.
    if (!o || o == static_cast<ZQObjectBase*>(inst) || IsInstanceObject(o)) return;
    if (!m_walked.insert(o).second) return;
    CheckMembers(inst, o);
}
