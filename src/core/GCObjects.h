// Object holders: the root container (what engine structures keep alive),
// the holder object of a script array, and weak references.
#pragma once
#include <cstdint>

#include "core/GC.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"

// A set of objects kept alive (object kind 7). The global one is the
// collector's root set.
class GCObjectContainer : public ZQObjectBase {
public:
    ObjectSet* m_members;

    GCObjectContainer();
    ~GCObjectContainer() override;
    bool Mark(uint32_t* bitmap, uint32_t bitCount) override;
    void Release(bool keepSmallMap) override;
    void ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) override;

    void Add(ZQObjectBase* obj);
    void Remove(ZQObjectBase* obj);
    bool Contains(ZQObjectBase* obj) const;
    int Count() const;
};

// The collected object that owns one script array record (object kind 5).
// The record lives inside the holder: one allocation makes both, and they
// die together.
class GCArrayThing : public ZQObjectBase {
public:
    ScriptArray* m_array;  // &m_record
    ScriptArray m_record;
    // 1 + the list of dead holders its block suits (it is kept there whole
    // when it dies, for the next array); 0: deleted when it dies.
    uint32_t m_keptList = 0;

    GCArrayThing();
    ~GCArrayThing() override;
    bool Mark(uint32_t* bitmap, uint32_t bitCount) override;
    void Release(bool keepSmallMap) override;
    void ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) override;
};

// A reference that does not keep its target alive (object kind 6). Its "ref"
// property reads the target, or undefined once the target has been collected.
class CWeakRef : public ZQObjectBase {
public:
    ZQObjectBase* m_target = nullptr;

    CWeakRef();
    ~CWeakRef() override;
    void Release(bool keepSmallMap) override;
    void ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) override;
    void DetachWeakRefs() override;

    // Changes the target (unregistering from the old one); the caller
    // registers on the new target with ZQObjectBase::AddWeakRef.
    void SetTarget(ZQObjectBase* target);
};

// Makes a weak reference to target and registers it there.
CWeakRef* WeakRef_Create(ZQObjectBase* target);
// The "ref" getter (native-callback form).
void WeakRef_GetRef(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue** args);

// The global root container (created while the game file loads, generation 4).
extern GCObjectContainer* g_pRootContainer;
// Moves on each time a root container is made: a container made after
// another was let go may reuse its address, and what was found held by the
// old one is not held by the new.
extern uint32_t g_RootContainerSerial;
GCObjectContainer* GC_CreateRootContainer();
void GC_AddRoot(ZQObjectBase* obj);
void GC_RemoveRoot(ZQObjectBase* obj);

// A new array record in a new holder (all zero: length 0, no items).
ScriptArray* ScriptArray_NewRecord();

// Dead array holders are kept whole for the next arrays (see GCObjects.cpp).
// Main thread, collector thread idle: the holders the thread has finished
// with (elements merged) go to the kept lists instead of waiting for the
// thread to delete them.
void ScriptArray_KeepQueuedHolders(GCDeferral* defer);
// Deletes every kept holder (their blocks go back to the pools).
void ScriptArray_FreeKeptHolders();
// Holders kept, per list (0: blocks of 256 bytes, 1: of 512 bytes).
int32_t ScriptArray_KeptHolderCount(int list);

// Element access of array records.
int32_t Array_GetLength(const ScriptArray* a);
RValue* Array_GetElement(ScriptArray* a, int32_t i);
