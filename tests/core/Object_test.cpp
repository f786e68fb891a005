#include <cstdlib>
#include <vector>
#include <gtest/gtest.h>

#include "ObjectTestSupport.h"
#include "core/Hash.h"

namespace {

using Objects = objtest::ObjectTest;

ZQObjectBase* NewStruct() {
    RValue v;
    RValue_InitStruct(&v);
    return v.pObj;
}

TEST_F(Objects, NewObjectState) {
    ZQObjectBase* o = NewStruct();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->m_flags, OBJFLAG_EXTENSIBLE);
    EXPECT_GE(o->m_tableSlot, 0);
    EXPECT_EQ(g_ObjectSlotTable.slots[o->m_tableSlot], o);
    EXPECT_EQ(o->m_generation, 0);
    EXPECT_EQ(o->m_properties, nullptr);
    EXPECT_EQ(o->m_slots, nullptr);
    o->AddReal("x", 1.0, 7);
    EXPECT_NE(o->m_properties, nullptr);

    GC_SetAllocGeneration(4);
    ZQObjectBase* old = NewStruct();
    GC_SetAllocGeneration(0);
    EXPECT_EQ(old->m_generation, 4);
}

TEST_F(Objects, PropertyMapGrowsOnSixthProperty) {
    ZQObjectBase* o = NewStruct();
    const char* names[] = {"p1", "p2", "p3", "p4", "p5", "p6", "p7"};
    for (int i = 0; i < 5; ++i) o->AddInt(names[i], i, 7);
    EXPECT_EQ(o->m_properties->Size(), 8);
    o->AddInt(names[5], 5, 7);
    EXPECT_EQ(o->m_properties->Size(), 16);
    for (int i = 0; i < 6; ++i) {
        RValue* c = o->FindMember(names[i]);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->val, (double)i);
        EXPECT_EQ(c->flags, 7u);
    }
    // Replacing a value keeps the cell.
    RValue* before = o->FindMember("p1");
    o->AddString("p1", "text", 5);
    EXPECT_EQ(o->FindMember("p1"), before);
    EXPECT_STREQ(RValue_StringText(before), "text");
    EXPECT_EQ(o->PropertyCount(), 6);
}

TEST_F(Objects, SlotTableGrowsByHalf) {
    // Fill the table to capacity, then one more allocation grows it to
    // capacity * 3 / 2 (no collection in progress).
    ObjectSlotTable& t = g_ObjectSlotTable;
    std::vector<ZQObjectBase*> made;
    while (t.liveCount < t.capacity) made.push_back(NewStruct());
    int32_t cap = t.capacity;
    ZQObjectBase* extra = NewStruct();
    EXPECT_EQ(t.capacity, cap * 3 / 2);
    EXPECT_GE(extra->m_tableSlot, cap);
    // Every object is still where it says it is.
    for (ZQObjectBase* o : made) EXPECT_EQ(t.slots[o->m_tableSlot], o);
    FullCollect();
}

TEST_F(Objects, SlotTableStartsAnewAfterShutdown) {
    // The table's first block is reused by a start after a shutdown: it must
    // come back empty, and grow again past it with every object in place.
    // In a child process: the shutdown drops every object of this one.
    EXPECT_EXIT(
        {
            ObjectSlotTable& t = g_ObjectSlotTable;
            NewStruct();
            ObjectModel_Shutdown();
            ObjectModel_Init();
            bool ok = t.liveCount == 0 && t.freeCount == t.capacity;
            for (int32_t i = 0; i < t.capacity; ++i) ok = ok && t.slots[i] == nullptr;
            std::vector<ZQObjectBase*> made;
            while (t.liveCount < t.capacity) made.push_back(NewStruct());
            const int32_t first = t.capacity;
            made.push_back(NewStruct());
            ok = ok && t.capacity > first;
            for (ZQObjectBase* o : made) ok = ok && t.slots[o->m_tableSlot] == o;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Objects, MembersAndExtensibility) {
    ZQObjectBase* o = NewStruct();
    EXPECT_EQ(o->FindMember("never_named_anywhere"), nullptr);
    EXPECT_FALSE(o->HasMember("never_named_anywhere"));
    // A cell that exists with the unset kind is not a member.
    RValue* cell = o->GetOrAddMember("maybe");
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->kind, (uint32_t)VALUE_UNSET);
    EXPECT_FALSE(o->HasMember("maybe"));
    o->AddBool("maybe", true, 7);
    EXPECT_TRUE(o->HasMember("maybe"));
    EXPECT_EQ(cell->Kind(), (uint32_t)VALUE_BOOL);

    o->m_flags &= ~OBJFLAG_EXTENSIBLE;
    int before = o->PropertyCount();
    o->AddReal("blocked", 1, 7);
    o->AddString("blocked2", "x", 7);
    o->AddObject("blocked3", o, 7);
    o->AddBool("maybe", false, 7);
    EXPECT_EQ(o->PropertyCount(), before);
    EXPECT_EQ(cell->val, 1.0);
}

TEST_F(Objects, TypedSettersAndCopyProperties) {
    ZQObjectBase* src = NewStruct();
    ZQObjectBase* inner = NewStruct();
    src->AddInt64("i64", -5, 7);
    src->AddNull("nul", 6);
    src->AddString("s", "shared", 7);
    src->AddObject("o", inner, 7);
    static int marker;
    src->AddPtr("p", &marker, 7);
    RValue* s = src->FindMember("s");
    SharedString* rec = s->pString;

    ZQObjectBase* dst = NewStruct();
    ZQObjectBase::CopyProperties(dst, src);
    EXPECT_EQ(dst->PropertyCount(), src->PropertyCount());
    EXPECT_EQ(dst->FindMember("s")->pString, rec);
    EXPECT_EQ(rec->refCount.load(), 2);
    EXPECT_EQ(dst->FindMember("i64")->v64, -5);
    EXPECT_EQ(dst->FindMember("nul")->flags, 6u);
    EXPECT_EQ(dst->FindMember("o")->pObj, inner);
    EXPECT_EQ(dst->FindMember("p")->ptr, &marker);

    RValue v;
    RValue_InitUndefined(&v);
    RValue_SetString(&v, "value");
    dst->AddValue("copied", &v, 7);
    EXPECT_EQ(v.pString->refCount.load(), 2);
    RValue_Release(&v);
    EXPECT_STREQ(RValue_StringText(dst->FindMember("copied")), "value");
}

TEST_F(Objects, PrototypeLookupAndOwnSlots) {
    ZQObjectBase* proto = NewStruct();
    ZQObjectBase* o = NewStruct();
    o->m_prototype = proto;
    proto->AddReal("inherited", 3, 7);
    int32_t id = objtest::FindVar("inherited");
    EXPECT_EQ(o->GetSlot(id), proto->FindSlot(id));
    EXPECT_EQ(o->FindSlot(id), nullptr);
    RValue* own = o->GetOwnSlot(id);
    EXPECT_NE(own, proto->FindSlot(id));
    EXPECT_EQ(o->GetSlot(id), own);
}

TEST_F(Objects, FreeingRecyclesRecordsButNotMethods) {
    ZQObjectBase* o = NewStruct();
    o->AddString("s", "x", 7);
    int pooled = ZQObjectBase_PooledCount(OBJECT_KIND_DEFAULT);
    uint64_t cellsFree = ValueCells_BytesFree();
    ZQObjectBase_Free(o, false);
    EXPECT_EQ(ZQObjectBase_PooledCount(OBJECT_KIND_DEFAULT), pooled + 1);
    EXPECT_EQ(ValueCells_BytesFree(), cellsFree + 16);
    // The recycled record comes back first, clean.
    ZQObjectBase* again = NewStruct();
    EXPECT_EQ(again, o);
    EXPECT_EQ(again->PropertyCount(), 0);
    EXPECT_EQ(again->m_flags, OBJFLAG_EXTENSIBLE);

    RValue m;
    RValue_InitScriptRef(&m);
    int pooledRefs = ZQObjectBase_PooledCount(OBJECT_KIND_SCRIPTREF);
    int live = g_ObjectSlotTable.liveCount;
    ZQObjectBase_Free(m.pObj, false);
    EXPECT_EQ(ZQObjectBase_PooledCount(OBJECT_KIND_SCRIPTREF), pooledRefs);
    EXPECT_EQ(g_ObjectSlotTable.liveCount, live - 1);
}

// The frame wait deletes pooled records within its budget: the clock is read
// every 8th record of a list; out of time, the rest stays pooled with a clean
// head; with time, every list is emptied.
static int64_t g_FakeFinaliseClock = 0;
static int64_t FakeFinaliseNow() { return g_FakeFinaliseClock++; }

TEST_F(Objects, FinalisingPooledRecordsKeepsToTheBudget) {
    ZQObjectBase_FreeAllPooled();
    std::vector<ZQObjectBase*> made;
    for (int i = 0; i < 20; ++i) made.push_back(NewStruct());
    for (ZQObjectBase* o : made) ZQObjectBase_Free(o, false);
    ASSERT_EQ(ZQObjectBase_PooledCount(OBJECT_KIND_DEFAULT), 20);
    // One tick a clock read: the first check (after 8) sees 1 > 0.
    g_FakeFinaliseClock = 0;
    EXPECT_FALSE(ZQObjectBase_FinalisePooled(0, FakeFinaliseNow));
    EXPECT_EQ(ZQObjectBase_PooledCount(OBJECT_KIND_DEFAULT), 12);
    // The new head is reused cleanly (no stale back link to a deleted record).
    ZQObjectBase* reused = NewStruct();
    EXPECT_EQ(ZQObjectBase_PooledCount(OBJECT_KIND_DEFAULT), 11);
    ZQObjectBase_Free(reused, false);
    g_FakeFinaliseClock = 0;
    EXPECT_TRUE(ZQObjectBase_FinalisePooled(1000, FakeFinaliseNow));
    EXPECT_EQ(ZQObjectBase_PooledCount(OBJECT_KIND_DEFAULT), 0);
}

TEST_F(Objects, SlotArrayObjectsAndDefaultKinds) {
    ZQObjectBase* a = ZQObjectBase_Alloc(3, VALUE_PTR, OBJECT_KIND_PROPERTY, true);
    ASSERT_NE(a->m_slots, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a->m_slots[i].kind, (uint32_t)VALUE_PTR);
    EXPECT_EQ(a->GetOwnSlot(1), &a->m_slots[1]);
    ZQObjectBase_Free(a, false);
    // Recycled with a bigger slot count: the array is made again.
    ZQObjectBase* b = ZQObjectBase_Alloc(5, VALUE_UNSET, OBJECT_KIND_PROPERTY, true);
    EXPECT_EQ(b, a);
    ASSERT_NE(b->m_slots, nullptr);
    EXPECT_EQ(b->m_slotCount, 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(b->m_slots[i].kind, (uint32_t)VALUE_UNSET);
}

TEST_F(Objects, AccessorPropertyHoldsPropertyObject) {
    ZQObjectBase* o = NewStruct();
    o->AddAccessor("acc", false, nullptr, nullptr, nullptr, 2);
    RValue* cell = o->FindMember("acc");
    ASSERT_NE(cell, nullptr);
    ASSERT_EQ(cell->Kind(), (uint32_t)VALUE_OBJECT);
    EXPECT_EQ(cell->pObj->m_objectKind, OBJECT_KIND_PROPERTY);
    EXPECT_EQ(cell->flags, 2u);
}

}  // namespace

namespace {

const char* NameOf(int32_t id) {
    for (auto& [name, v] : objtest::Names())
        if (v == id) return name.c_str();
    return nullptr;
}

TEST_F(Objects, StructTextWalksPrototypes) {
    g_ObjectServices.variableName = NameOf;
    ZQObjectBase* proto = NewStruct();
    ZQObjectBase* o = NewStruct();
    o->m_prototype = proto;
    o->AddReal("tx", 5, 7);
    proto->FindOrAllocSlot(objtest::FindOrAddVar("ty"))->kind = VALUE_UNDEFINED;
    proto->GetOrAddMember("tz");  // unset: left out
    o->m_reserved = 77;
    RValue out;
    RValue_InitUndefined(&out);
    Struct_ToString(&out, o);
    EXPECT_STREQ(RValue_StringText(&out), "{ tx : 5, ty : undefined }");
    EXPECT_EQ(proto->m_reserved, 77u);
    RValue_Free(&out);

    ZQObjectBase* empty = NewStruct();
    Struct_ToString(&out, empty);
    EXPECT_STREQ(RValue_StringText(&out), "{  }");
    RValue_Free(&out);
}

}  // namespace

namespace {

// Plain records of kinds that are not recycled are deleted when freed (the
// leak checker sees a lost record otherwise); subclass records dispose of
// themselves.
TEST_F(Objects, PlainRecordsOfOtherKindsAreDeleted) {
    int pooled = ZQObjectBase_PooledCount(OBJECT_KIND_STRUCT);
    ZQObjectBase* s = ZQObjectBase_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT, false);
    s->AddString("t", "text", 7);
    ZQObjectBase_Free(s, false);
    EXPECT_EQ(ZQObjectBase_PooledCount(OBJECT_KIND_STRUCT), pooled);

    GCObjectContainer* c = new GCObjectContainer();
    ZQObjectBase_Free(c, false);  // its Release deletes it
}

}  // namespace

namespace {
// A record with one field of each type a plain read may describe.
struct PlainFields : ZQObjectBase {
    PlainFields() : ZQObjectBase(0, VALUE_UNSET) {}
    float f = -2.5f;
    double d = 1e300;
    int32_t i = -7;
    uint32_t u = 4000000000u;
    bool b = true;
    int64_t l = -(int64_t(1) << 40);
    uint8_t u8 = 250;
    int16_t s = -30000;
    uint16_t us = 60000;
};
}  // namespace

TEST_F(Objects, PlainFieldReadsEachTypeAndOnlyItsKind) {
    constexpr int32_t kKind = 77;
    auto* o = new PlainFields;
    o->m_objectKind = kKind;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    const struct {
        PlainFieldType type;
        size_t offset;
        double want;
    } rows[] = {
        {PLAIN_FIELD_FLOAT, offsetof(PlainFields, f), -2.5},
        {PLAIN_FIELD_DOUBLE, offsetof(PlainFields, d), 1e300},
        {PLAIN_FIELD_INT32, offsetof(PlainFields, i), -7},
        {PLAIN_FIELD_UINT32, offsetof(PlainFields, u), 4000000000.0},
        {PLAIN_FIELD_BOOL, offsetof(PlainFields, b), 1},
        {PLAIN_FIELD_INT64, offsetof(PlainFields, l), -1099511627776.0},
        {PLAIN_FIELD_UINT8, offsetof(PlainFields, u8), 250},
        {PLAIN_FIELD_INT16, offsetof(PlainFields, s), -30000},
        {PLAIN_FIELD_UINT16, offsetof(PlainFields, us), 60000},
    };
#pragma GCC diagnostic pop
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        const uint32_t field = PlainField_Pack(kKind, row.type, (int64_t)row.offset);
        ASSERT_NE(field, 0u);
        double got = 0;
        EXPECT_TRUE(PlainField_Load(o, field, &got));
        EXPECT_EQ(got, row.want);
        // Another kind of object is answered false and left as it was.
        got = 123;
        EXPECT_FALSE(PlainField_Load(o, PlainField_Pack(kKind + 1, row.type, (int64_t)row.offset), &got));
        EXPECT_EQ(got, 123);
    }
    // A type outside the list reads nothing.
    double got = 5;
    EXPECT_FALSE(PlainField_Load(o, PlainField_Pack(kKind, 15, 0), &got));
    EXPECT_EQ(got, 5);
}
