// Member cells kept across calls: the object flag that asks for notice, and
// the notice itself (see g_PropertyCellEpoch).
#pragma once
#include "core/ObjectBase.h"

// Callers keep this object's member cells across calls while it has no slot
// cells (the global object): gaining slot cells moves g_PropertyCellEpoch on.
// (A bit of ZQObjectBase::m_flags, beside the OBJFLAG_* of ObjectBase.h.)
constexpr uint32_t OBJFLAG_CELLS_KEPT = 0x40;

// Before an object without slot cells gains them.
inline void ValueCells_NoteSlotsGained(const ZQObjectBase* obj) {
    if (!obj->m_slots && (obj->m_flags & OBJFLAG_CELLS_KEPT)) ValueCells_NoteRemoved();
}
