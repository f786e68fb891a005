/*
 * Checks that weak references follow their targets without keeping them alive, and are cleared
 * when the collector frees those targets. Each test builds objects, roots only those that must
 * survive, collects, and then looks at the weak references. Since an object is kept only by a root
 * or by something reachable, a second, rooted weak reference serves as an observer that shows
 * whether the first one died. The fixture routes raised errors into a static string and reads
 * "ref" through the accessor's native getter.
 */
#include <gtest/gtest.h>

#include <string>

#include "ObjectTestSupport.h"
#include "core/ScriptArray.h"

namespace {

class WeakRefs : public objtest::ObjectTest {
protected:
    static std::string s_lastError;
    void SetUp() override {
        objtest::ObjectTest::SetUp();
        // The tests read targets straight after a collection call returns, so thread mode is
        // switched off.
        GC_SetThreadModeRequested(false);
        s_lastError.clear();
        // The handler captures nothing, so the message has to go into a static member, which is
        // cleared for each test.
        g_ObjectServices.raiseError = [](const char* m) { s_lastError = m; };
    }
    static ZQObjectBase* NewStruct() {
        RValue v;
        RValue_InitStruct(&v);
        return v.pObj;
    }
    // Reads "ref" through its accessor's getter with the given index.
    static RValue ReadRef(CWeakRef* w, int64_t index) {
        // The member cell holds a property object, not the target itself. Its slot 1 stores the
        // getter, which is called with the weak reference as both instances and the index as its
        // only argument.
        RValue* cell = w->FindMember("ref");
        EXPECT_NE(cell, nullptr);
        RValue out;
        RValue_InitUndefined(&out);
        if (!cell || cell->Kind() != VALUE_OBJECT) return out;
        ZQObjectBase* prop = cell->pObj;
        EXPECT_EQ(prop->m_objectKind, OBJECT_KIND_PROPERTY);
        auto getter = reinterpret_cast<NativeCallback>(prop->m_slots[1].ptr);
        RValue idx;
        RValue_InitInt64(&idx, index);
        RValue* args[1] = {&idx};
        getter(out, reinterpret_cast<CInstance*>(w), reinterpret_cast<CInstance*>(w), 1, args);
        return out;
    }
};
std::string WeakRefs::s_lastError;

TEST_F(WeakRefs, RefReadsTargetThenUndefinedOnceCollected) {
    ZQObjectBase* target = NewStruct();
    CWeakRef* w = WeakRef_Create(target);
    // Only the weak reference is rooted. Nothing strong holds the target, so the collection below
    // frees it.
    GC_AddRoot(w);
    EXPECT_STREQ(w->m_className, "WeakRef");
    EXPECT_EQ(target->m_weakRefCount, 1u);
    RValue r = ReadRef(w, ARRAY_INDEX_WHOLE);
    EXPECT_EQ(r.Kind(), (uint32_t)VALUE_OBJECT);
    EXPECT_EQ(r.pObj, target);

    // A real index is refused because "ref" is a single value; ARRAY_INDEX_WHOLE is what reads it.
    r = ReadRef(w, 2);
    EXPECT_EQ(s_lastError, "trying to index a property which is not an array");

    GC_Collect(0);
    EXPECT_EQ(w->m_target, nullptr);
    r = ReadRef(w, ARRAY_INDEX_WHOLE);
    EXPECT_EQ(r.Kind(), (uint32_t)VALUE_UNDEFINED);
    EXPECT_EQ(r.ptr, nullptr);
    GC_RemoveRoot(w);
}

TEST_F(WeakRefs, TargetKeepsWeakRefAliveAndRetargeting) {
    ZQObjectBase* a = NewStruct();
    ZQObjectBase* b = NewStruct();
    GC_AddRoot(a);
    GC_AddRoot(b);
    CWeakRef* w = WeakRef_Create(a);  // referenced only by its target's list
    // Observes w without keeping it alive, so a surviving w can only be owed to its target a.
    CWeakRef* watch = WeakRef_Create(w);
    GC_AddRoot(watch);
    GC_Collect(0);
    EXPECT_EQ(watch->m_target, w) << "a live target keeps its weak references alive";
    EXPECT_EQ(w->m_target, a);

    w->SetTarget(a);  // same target: list unchanged
    EXPECT_EQ(a->m_weakRefCount, 1u);
    // Moving to another target takes two calls: SetTarget on the weak reference, then AddWeakRef
    // on the new target. Afterwards a counts 0 references and b exactly 1.
    w->SetTarget(b);
    b->AddWeakRef(w);
    EXPECT_EQ(a->m_weakRefCount, 0u);
    EXPECT_EQ(b->m_weakRefCount, 1u);
    EXPECT_EQ(w->m_target, b);

    // Once its target is gone nothing keeps the weak reference alive.
    GC_RemoveRoot(b);
    GC_Collect(3);
    EXPECT_EQ(watch->m_target, nullptr);
    GC_RemoveRoot(a);
    GC_RemoveRoot(b);
    GC_RemoveRoot(watch);
    GC_Collect(0);
}

TEST_F(WeakRefs, BothDyingInOneCollection) {
    // Target and weak reference die in the same collection, so neither may be left pointing at the
    // other. Both creation orders are tried, in case the order in which they are freed follows it.
    for (bool targetFirst : {true, false}) {
        ZQObjectBase* t;
        CWeakRef* w;
        if (targetFirst) {
            t = NewStruct();
            w = WeakRef_Create(t);
        } else {
            w = WeakRef_Create(nullptr);
            t = NewStruct();
            w->SetTarget(t);
            t->AddWeakRef(w);
        }
        CWeakRef* watchW = WeakRef_Create(w);
        CWeakRef* watchT = WeakRef_Create(t);
        GC_AddRoot(watchW);
        GC_AddRoot(watchT);
        GC_Collect(0);
        EXPECT_EQ(watchW->m_target, nullptr);
        EXPECT_EQ(watchT->m_target, nullptr);
        GC_RemoveRoot(watchW);
        GC_RemoveRoot(watchT);
    }
    GC_Collect(0);
}

}  // namespace

// Array holders are freed by their own release path: weak references to a
// small array and to a longer one are cleared when the collector frees them,
// and one kept alive by a root keeps its target.
TEST_F(WeakRefs, ArrayHolderTargetsClearedOnceCollected) {
    // The unlisted elements are zero, and 20 entries are enough for the longest array made below.
    const double values[20] = {1, 2, 3};
    for (int32_t n : {3, 16, 20}) {
        SCOPED_TRACE(n);
        RValue kept, lost;
        Array_MakeReals(&kept, n, values);
        Array_MakeReals(&lost, n, values);
        ASSERT_EQ(kept.Kind(), (uint32_t)VALUE_ARRAY);
        ASSERT_EQ(lost.Kind(), (uint32_t)VALUE_ARRAY);
        ZQObjectBase* keptHolder = kept.pArray->holder;
        CWeakRef* wk = WeakRef_Create(keptHolder);
        // The lost array has no root, so its value must not be read after the collection; only the
        // weak reference tells what happened to it.
        CWeakRef* wl = WeakRef_Create(lost.pArray->holder);
        GC_AddRoot(keptHolder);
        GC_AddRoot(wk);
        GC_AddRoot(wl);
        GC_Collect(0);
        EXPECT_EQ(wk->m_target, keptHolder);
        EXPECT_EQ(wl->m_target, nullptr);
        EXPECT_EQ(kept.pArray->length, n);
        EXPECT_EQ(kept.pArray->items[0].val, 1.0);
        // The survivor may have moved to an older generation.
        GC_RemoveRoot(keptHolder);
        GC_CollectAll();
        EXPECT_EQ(wk->m_target, nullptr);
        GC_RemoveRoot(wk);
        GC_RemoveRoot(wl);
        GC_CollectAll();
    }
}
