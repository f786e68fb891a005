// Registration of a new object in the object table, inline for the objects
// made most often (array holders): the slot on top of the free list when no
// sweep is under way, the full search otherwise.
#pragma once
#include <cstdint>

#include "core/GC.h"
#include "core/ObjectBase.h"

// The full search for a slot in [0, capacity) outside [low, high): grows the
// table when needed. -1 when the table could not grow.
int32_t ObjectSlotTable_AllocateSlow(ZQObjectBase* obj, int32_t low, int32_t high);

inline __attribute__((always_inline)) int32_t ObjectSlot_Take(ZQObjectBase* obj) {
    ObjectSlotTable& t = g_ObjectSlotTable;
    const GCAllocState& gc = g_GCAlloc;
    // The usual case, no sweep under way and room in the table: the index on
    // top of the free list, as the full search would take it.
    if (gc.sweepHigh <= gc.sweepLow) {
        if (t.freeCount > 0 && t.liveCount < t.capacity) {
            const int32_t i = t.freeIndices[t.freeCount - 1];
            if (i >= 0 && i < t.capacity && !t.slots[i]) {
                --t.freeCount;
                t.slots[i] = obj;
                t.hint = i;
                ++t.liveCount;
                return i;
            }
        }
        return ObjectSlotTable_AllocateSlow(obj, 0, 0);
    }
    return ObjectSlotTable_AllocateSlow(obj, gc.sweepLow, gc.sweepHigh);
}

// Table slot, birth generation and epoch; the slot range of the generation
// when the collector is on.
inline __attribute__((always_inline)) void Object_RegisterInline(ZQObjectBase* obj, int32_t objectKind) {
    obj->m_objectKind = objectKind;
    const int32_t slot = ObjectSlot_Take(obj);
    obj->m_tableSlot = slot;
    const int32_t generation = g_GCAlloc.allocGeneration;
    obj->m_generation = generation;
    obj->m_birthEpoch = g_GCAlloc.epoch;
    if (g_GCTempRoots.enabled && slot >= 0) g_GCGenerations[generation].UpdateSlotRange(slot);
}
