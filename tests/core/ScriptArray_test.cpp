#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "ValueTestUtil.h"
#include "core/ArrayInlineCells.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"

using namespace vt;

namespace {

struct ArrayEnv {
    bool savedCow;
    int64_t savedOwner;
    ArrayEnv(bool cow, int64_t owner)
    {
        ScriptArray_Init();
        savedCow = g_CopyOnWrite;
        savedOwner = g_ArrayOwner;
        g_CopyOnWrite = cow;
        g_ArrayOwner = owner;
        ArrayIndexError_Clear();
    }
    ~ArrayEnv()
    {
        g_CopyOnWrite = savedCow;
        g_ArrayOwner = savedOwner;
        ArrayIndexError_Clear();
    }
};

// Builds [values...] owned by the current owner through ordinary stores.
void Fill(RValue* dest, std::initializer_list<double> values)
{
    int32_t i = 0;
    for (double d : values) {
        RValue n = Num(d);
        RValue_SetIndexed(dest, &n, nullptr, i++);
    }
}

double At(const RValue* v, int32_t i)
{
    RValue* cell = RValue_ArrayCell(v, i);
    return cell ? cell->val : -999;
}

}  // namespace

TEST(ScriptArray, StoreGrowsWithZeroCellsAndReadPastEndIsPending)
{
    ArrayEnv env(false, 1);
    Val a;
    RValue five = Num(5);
    RValue_SetIndexed(&a, &five, nullptr, 5);
    ASSERT_EQ(a->Kind(), VALUE_ARRAY);
    EXPECT_EQ(a->pArray->length, 6);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(a->pArray->items[i].kind, VALUE_REAL);
        EXPECT_EQ(a->pArray->items[i].val, 0.0);
    }
    EXPECT_EQ(At(&a, 5), 5.0);

    Val b;
    Fill(&b, {1, 2, 3});
    Val out;
    RValue_SetString(&out, "old");
    EXPECT_FALSE(RValue_GetIndexed(&out, &b, nullptr, 3, false, false));
    EXPECT_TRUE(g_ArrayIndexError.set);
    EXPECT_EQ(g_ArrayIndexError.index, 3);
    EXPECT_EQ(g_ArrayIndexError.length, 3);
    EXPECT_EQ(out->kind, VALUE_REAL);
    EXPECT_EQ(out->val, 0.0);
    ArrayIndexError_Clear();
    EXPECT_TRUE(RValue_GetIndexed(&out, &b, nullptr, 2, false, false));
    EXPECT_EQ(out->val, 3.0);

    // A negative index stores nothing and sets the pending error.
    RValue_SetIndexed(&b, &five, nullptr, -1);
    EXPECT_TRUE(g_ArrayIndexError.set);
    EXPECT_EQ(g_ArrayIndexError.index, -1);
    EXPECT_EQ(b->pArray->length, 3);
}

TEST(ScriptArray, AppendIsAmortisedLinear)
{
    ArrayEnv env(false, 1);
    Val a;
    int reallocations = 0;
    const RValue* lastItems = nullptr;
    for (int32_t i = 0; i < 200000; ++i) {
        RValue n = Num(i);
        RValue_SetIndexed(&a, &n, nullptr, i);
        if (a->pArray->items != lastItems) {
            ++reallocations;
            lastItems = a->pArray->items;
        }
    }
    EXPECT_EQ(a->pArray->length, 200000);
    EXPECT_LT(reallocations, 40);
    EXPECT_LE(a->pArray->capacity, 2 * a->pArray->length);
    EXPECT_EQ(At(&a, 123456), 123456.0);
}

// Appending writes each new cell without reading it first: memory fresh
// from the system then takes one page fault per page, not a read fault that
// maps the shared zero page followed by a write fault that replaces it.
// (Counted, not timed, in small pages; reused memory takes fewer.)
TEST(ScriptArray, AppendTouchesFreshPagesOnce)
{
#ifdef KN_TSAN_BUILD
    GTEST_SKIP() << "the race checker's shadow pages are faulted in with the cells'";
#endif
    ArrayEnv env(false, 1);
    struct SmallPages {
        int was = prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0);
        SmallPages() { prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0); }
        ~SmallPages() { prctl(PR_SET_THP_DISABLE, was > 0 ? 1 : 0, 0, 0, 0); }
    } smallPages;
    constexpr int32_t kCells = 1 << 20;  // 16 MiB of cells
    auto minorFaults = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return long(u.ru_minflt);
    };
    const long pages = long(kCells) * long(sizeof(RValue)) / 4096;
    {
        Val a;
        const long before = minorFaults();
        for (int32_t i = 0; i < kCells; ++i) {
            RValue n = Num(i);
            RValue_SetIndexed(&a, &n, nullptr, i);
        }
        const long faults = minorFaults() - before;
        EXPECT_LT(faults, pages + pages / 2) << "store past the end";
        EXPECT_EQ(At(&a, kCells - 1), double(kCells - 1));
    }
}

// Lengths up and down across the sizes where growth reallocates in place
// (16 KiB of cells, and the 1 MiB where the block gets a mapping of its
// own): the kept cells keep their numbers and every cell past the length
// reads as the number 0, also where a shrink dropped written cells.
TEST(ScriptArray, GrowShrinkRegrowKeepsCellsAndZeroTail)
{
    ArrayEnv env(false, 1);
    ScriptArray* a = Array_Create();
    const int32_t lengths[] = {100, 1024, 1025, 70000, 65536, 200000, 3000, 150000, 1000, 400000};
    int32_t written = 0;  // cells [0, written) hold their index as a number
    for (int32_t len : lengths) {
        ASSERT_TRUE(Array_SetLength(a, len)) << len;
        if (written > len) written = len;
        for (int32_t i = 0; i < written; ++i) ASSERT_EQ(a->items[i].val, double(i)) << len << " cell " << i;
        for (int32_t i = written; i < a->capacity; ++i) {
            ASSERT_EQ(a->items[i].kind, VALUE_REAL) << len << " cell " << i;
            ASSERT_EQ(a->items[i].val, 0.0) << len << " cell " << i;
        }
        for (int32_t i = 0; i < len; ++i) RValue_InitReal(&a->items[i], double(i));
        written = len;
    }
}

TEST(ScriptArray, StoreOfOwnElementSurvivesGrowth)
{
    ArrayEnv env(false, 1);
    Val a;
    RValue s = Str("kept");
    RValue_SetIndexed(&a, &s, nullptr, 0);
    RValue_Free(&s);
    // a[1000] = a[0]: the source cell moves when the array grows.
    Array_SetElement(&a, &a->pArray->items[0], nullptr, 1000);
    ASSERT_EQ(a->pArray->items[1000].Kind(), VALUE_STRING);
    EXPECT_STREQ(RValue_StringText(&a->pArray->items[1000]), "kept");
    // Appending its own last cell to a full array: the same move.
    ASSERT_EQ(a->pArray->length, a->pArray->capacity);
    ASSERT_TRUE(Array_Append(a->pArray, &a->pArray->items[1000]));
    ASSERT_EQ(a->pArray->items[1001].Kind(), VALUE_STRING);
    EXPECT_STREQ(RValue_StringText(&a->pArray->items[1001]), "kept");
}

TEST(ScriptArray, CopyOnWriteByReferenceModeWithGrow)
{
    ArrayEnv env(true, 0xA);
    Val varA;
    Fill(&varA, {1, 2});
    ScriptArray* original = varA->pArray;
    EXPECT_EQ(original->owner, 0xA);
    int32_t countBefore = original->refCount;

    // Scope B holds the same array and takes a reference to an element.
    Val varB;
    RValue_Copy(&varB, &varA);
    g_ArrayOwner = 0xB;
    Val ref;
    ASSERT_TRUE(RValue_GetIndexed(&ref, &varB, nullptr, 1, true, true));
    ScriptArray* copy = varB->pArray;
    ASSERT_NE(copy, original);
    EXPECT_EQ(copy->owner, 0xB);
    EXPECT_EQ(copy->refCount, 1);
    EXPECT_EQ(original->refCount, countBefore - 1);
    EXPECT_EQ(original->length, 2);
    EXPECT_EQ(At(&varA, 1), 2.0);
    // The reference points into B's copy; writing through it leaves A alone.
    ASSERT_EQ(ref->Kind(), VALUE_PTR);
    RValue* cell = static_cast<RValue*>(ref->ptr);
    EXPECT_EQ(cell, &copy->items[1]);
    EXPECT_EQ(g_RefArrayHolder, reinterpret_cast<ZQObjectBase*>(copy->holder));
    // A second access by B does not copy again.
    ASSERT_TRUE(RValue_GetIndexed(&ref, &varB, nullptr, 0, true, true));
    EXPECT_EQ(varB->pArray, copy);
}

TEST(ScriptArray, CopyOnWriteBySetIndexedFollowsTheCount)
{
    ArrayEnv env(true, 0xA);
    Val varA;
    Fill(&varA, {1, 2});
    ScriptArray* original = varA->pArray;
    ASSERT_EQ(original->refCount, 1);
    g_ArrayOwner = 0xB;
    RValue nine = Num(9);
    // Count 1: B stores into A's array.
    RValue_SetIndexed(&varA, &nine, nullptr, 0);
    EXPECT_EQ(varA->pArray, original);
    EXPECT_EQ(At(&varA, 0), 9.0);
    // After a copy has been made from it (count 0), B's store goes to a copy.
    ScriptArray* snapshot = Array_CopyRange(original, 0xC, 0, 0x7FFFFFFF);
    EXPECT_EQ(original->refCount, 0);
    EXPECT_EQ(snapshot->length, 2);
    Val varC;
    RValue_InitArray(&varC, original);
    RValue eight = Num(8);
    RValue_SetIndexed(&varC, &eight, nullptr, 1);
    EXPECT_NE(varC->pArray, original);
    EXPECT_EQ(varC->pArray->owner, 0xB);
    EXPECT_EQ(At(&varC, 1), 8.0);
    EXPECT_EQ(At(&varA, 1), 2.0);
}

TEST(ScriptArray, NoCopiesWithCopyOnWriteOff)
{
    ArrayEnv env(false, 0xA);
    Val varA;
    Fill(&varA, {1, 2});
    ScriptArray* original = varA->pArray;
    Array_CopyRange(original, 0xC, 0, 0x7FFFFFFF);
    g_ArrayOwner = 0xB;
    RValue nine = Num(9);
    RValue_SetIndexed(&varA, &nine, nullptr, 0);
    Val ref;
    ASSERT_TRUE(RValue_GetIndexed(&ref, &varA, nullptr, 4, true, true));
    EXPECT_EQ(varA->pArray, original);
    EXPECT_EQ(original->length, 5);
    EXPECT_EQ(At(&varA, 0), 9.0);
}

TEST(ScriptArray, ReferenceModeMakesNestedArrays)
{
    ArrayEnv env(false, 1);
    Val v;
    *&v = Num(3);
    Val ref;
    ASSERT_TRUE(RValue_GetIndexed(&ref, &v, nullptr, 2, true, true));
    ASSERT_EQ(v->Kind(), VALUE_ARRAY);
    EXPECT_EQ(v->pArray->length, 3);
    RValue* cell = &v->pArray->items[2];
    EXPECT_EQ(cell->Kind(), VALUE_ARRAY);
    EXPECT_EQ(cell->pArray->length, 0);
    EXPECT_EQ(ref->ptr, cell);
}

TEST(ScriptArray, NotAnArrayAndUnset)
{
    ArrayEnv env(false, 1);
    ErrorCapture errors;
    RValue n = Num(4);
    Val out;
    EXPECT_TRUE(RValue_GetIndexed(&out, &n, nullptr, 0, false, false));
    EXPECT_EQ(errors.Last(), "trying to index a variable which is not an array");
    EXPECT_EQ(out->val, 4.0);  // with the error suppressed, the value itself
    RValue unset = Unset();
    EXPECT_EQ(RValue_ArrayCell(&unset, 0), nullptr);
    EXPECT_EQ(errors.Last(), "ARRAY argument is unset");
}

TEST(ScriptArray, ImmutableArraysRefuseStores)
{
    ArrayEnv env(false, 1);
    ErrorCapture errors;
    Val a;
    Fill(&a, {1});
    a->pArray->flags |= SCRIPTARRAY_FLAG_IMMUTABLE;
    RValue two = Num(2);
    Array_SetElement(&a, &two, nullptr, 0);
    EXPECT_EQ(errors.Last(), "Unable to write to immutable array");
    RValue_ArrayCellForWrite(&a, 0);
    EXPECT_EQ(errors.Count(), 2u);
}

TEST(ScriptArray, NewArrayBuiltinAndDeepCopy)
{
    ArrayEnv env(true, 7);
    Args args{Num(1), Num(2), Num(3)};
    Val result;
    F_NewKNLArray(result.v, nullptr, nullptr, 3, args.data());
    ASSERT_EQ(result->Kind(), VALUE_ARRAY);
    EXPECT_EQ(result->pArray->length, 3);
    EXPECT_EQ(result->pArray->capacity, 3);  // sized once by the last store
    EXPECT_EQ(result->pArray->owner, 0);
    EXPECT_EQ(At(&result, 0), 1.0);
    EXPECT_EQ(At(&result, 2), 3.0);
    EXPECT_EQ(g_ArrayOwner, 7);

    Val copy;
    RValue_CopyDeep(&copy.v, &result.v);
    ASSERT_NE(copy->pArray, result->pArray);
    EXPECT_EQ(copy->pArray->owner, 7);
    EXPECT_EQ(At(&copy, 1), 2.0);
}

namespace {

int32_t g_lastIndex;
void GetterTimesTen(RValue& result, CInstance*, CInstance*, int32_t argc, RValue** args)
{
    EXPECT_EQ(argc, 1);
    g_lastIndex = int32_t(args[0]->v64);
    RValue_InitReal(&result, g_lastIndex * 10.0);
}
double g_stored;
void SetterRemember(RValue&, CInstance*, CInstance*, int32_t, RValue** args)
{
    g_stored = args[0]->val;
    g_lastIndex = int32_t(args[1]->v64);
}

}  // namespace

TEST(ScriptArray, PropertyAccessorCells)
{
    ArrayEnv env(false, 1);
    ErrorCapture errors;
    ZQObjectBase* target = ZQObjectBase_Alloc(0, VALUE_UNSET, OBJECT_KIND_DEFAULT, false);
    Val a;
    Fill(&a, {0, 0});
    Property_MakeValue(&a->pArray->items[1], target, GetterTimesTen, SetterRemember);
    EXPECT_TRUE(RValue_IsPropertyAccessor(&a->pArray->items[1]));
    EXPECT_STREQ(a->pArray->items[1].pObj->m_className, "Property");
    Val out;
    ASSERT_TRUE(RValue_GetIndexed(&out, &a, nullptr, 1, false, false));
    EXPECT_EQ(out->val, 10.0);
    RValue seven = Num(7);
    Array_SetElement(&a, &seven, nullptr, 1);
    EXPECT_EQ(g_stored, 7.0);
    EXPECT_EQ(g_lastIndex, 1);
    EXPECT_EQ(errors.Count(), 0u);

    // Unbound accessor read with no self.
    Property_MakeValue(&a->pArray->items[0], nullptr, GetterTimesTen, nullptr);
    RValue_GetIndexed(&out, &a, nullptr, 0, false, false);
    EXPECT_EQ(errors.Last(), "Dynamically bound property called with NULL self");
    Array_SetElement(&a, &seven, nullptr, 0);
    EXPECT_EQ(errors.Last(), "Unable to set property");
}

// Small arrays that builtins hand back keep their cells in the holder's own
// block. Every element operation sees an ordinary array: stores, growth past
// those cells (which moves them, strings included, to a block of their own),
// copy-on-write copies and the collector, which gives back every byte.
TEST(ScriptArray, SmallBuiltinResultsKeepCellsWithTheHolder)
{
    ArrayEnv env(true, 0xA);
    auto collectAll = [] {
        do GC_Collect(-1);
        while (GC_InProgress());
        GC_CollectAll();
    };
    const double values[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const char* texts[17] = {};
    texts[3] = "three";
    struct Case {
        int32_t n;
        bool inlineCells;
    };
    auto runCases = [&] {
        for (const Case c : {Case{1, true}, Case{16, true}, Case{17, false}}) {
            SCOPED_TRACE(c.n);
            Val made;
            Array_MakeValues(&made, c.n, values, c.n > 3 ? texts : nullptr);
            ScriptArray* a = made->pArray;
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->length, c.n);
            EXPECT_EQ((a->flags & SCRIPTARRAY_FLAG_INLINE_CELLS) != 0, c.inlineCells);
            if (c.inlineCells) { EXPECT_EQ(a->items, Array_HolderCells(a)); }
            for (int32_t i = 0; i < c.n; ++i)
                if (i != 3) { EXPECT_EQ(At(&made, i), double(i)) << i; }
            if (c.n > 3) { EXPECT_STREQ(RValue_StringText(&a->items[3]), "three"); }

            // A store by the owner inside the cells stays where it is.
            g_ArrayOwner = 0xA;
            a->owner = 0xA;
            RValue nine = Num(9);
            RValue_SetIndexed(&made, &nine, nullptr, 0);
            EXPECT_EQ(made->pArray, a);
            EXPECT_EQ(At(&made, 0), 9.0);

            // Another scope's store goes to a copy; the original is unchanged.
            Val other;
            RValue_Copy(&other, &made);
            Array_CopyRange(a, 0xC, 0, 0x7FFFFFFF);  // a count of 0 forces the copy
            g_ArrayOwner = 0xB;
            RValue seven = Num(7);
            RValue_SetIndexed(&other, &seven, nullptr, 0);
            EXPECT_NE(other->pArray, a);
            EXPECT_EQ(At(&other, 0), 7.0);
            EXPECT_EQ(At(&made, 0), 9.0);
            g_ArrayOwner = 0xA;

            // Growth past the cells: every element kept, the new tail the number 0.
            RValue last = Num(40);
            RValue_SetIndexed(&made, &nine, nullptr, 40);
            RValue_SetIndexed(&made, &last, nullptr, 40);
            ASSERT_EQ(made->pArray, a);
            EXPECT_EQ(a->length, 41);
            EXPECT_EQ(a->flags & SCRIPTARRAY_FLAG_INLINE_CELLS, 0u);
            EXPECT_NE(a->items, Array_HolderCells(a));
            EXPECT_EQ(At(&made, 0), 9.0);
            for (int32_t i = 1; i < c.n; ++i)
                if (i != 3) { EXPECT_EQ(At(&made, i), double(i)) << i; }
            if (c.n > 3) { EXPECT_STREQ(RValue_StringText(&a->items[3]), "three"); }
            for (int32_t i = c.n; i < 40; ++i) EXPECT_EQ(At(&made, i), 0.0) << i;
            EXPECT_EQ(At(&made, 40), 40.0);

            // A matrix result: sixteen reals in the holder's block.
            Val m;
            float f[16];
            for (int i = 0; i < 16; ++i) f[i] = float(i) * 0.5f;
            Array_MakeMatrix(&m, f);
            ASSERT_EQ(m->pArray->length, 16);
            EXPECT_EQ(m->pArray->items, Array_HolderCells(m->pArray));
            EXPECT_EQ(At(&m, 15), 7.5);
        }
    };
    // The first pass grows the object table and the pools to their working
    // size; the second must give back every byte it takes.
    runCases();
    collectAll();
    const uint64_t usedBefore = MemoryManager::GetStats().usedBytes;
    runCases();
    // Nothing rooted is left: the collector frees holders, cells and strings.
    collectAll();
    EXPECT_EQ(MemoryManager::GetStats().usedBytes, usedBefore);
}

// A matrix result holds each float widened exactly, as real cells with clear
// flags, whatever the float: signed zeros, subnormals, extremes, infinities
// and NaNs (quieted as a one-by-one widening quiets them) at every position.
TEST(ScriptArray, MatrixCellsAreTheFloatsWidenedExactly)
{
    ArrayEnv env(true, 0xA);
    const float specials[] = {0.0f, -0.0f, 1.0f / 3.0f, -2.5f, 1e-45f, -1.17549435e-38f, 3.40282347e38f,
                              INFINITY, -INFINITY, std::bit_cast<float>(0x7FC12345u),
                              std::bit_cast<float>(0xFF800001u)};
    constexpr int kSpecials = int(sizeof specials / sizeof specials[0]);
    for (int shift = 0; shift < 16; ++shift) {
        SCOPED_TRACE(shift);
        float f[16];
        for (int i = 0; i < 16; ++i) f[i] = specials[(i + shift) % kSpecials];
        Val m;
        Array_MakeMatrix(&m, f);
        ASSERT_EQ(m->Kind(), (uint32_t)VALUE_ARRAY);
        ASSERT_EQ(m->pArray->length, 16);
        for (int i = 0; i < 16; ++i) {
            const RValue& cell = m->pArray->items[i];
            const volatile float one = f[i];
            EXPECT_EQ(cell.kind, (uint32_t)VALUE_REAL) << i;
            EXPECT_EQ(cell.flags, 0u) << i;
            EXPECT_EQ(cell.v64, std::bit_cast<int64_t>(double(one))) << i;
        }
    }
}

// Freeing an array skips the release walk only when every cell is a plain
// number: one string anywhere among reals (inside or past the holder's own
// cells, in a four-cell step or the tail after it) is still released.
TEST(ScriptArray, FreeingReleasesAStringAmongReals)
{
    ArrayEnv env(true, 0xA);
    auto collectAll = [] {
        do GC_Collect(-1);
        while (GC_InProgress());
        GC_CollectAll();
    };
    RValue kept = Str("kept text");
    SharedString* s = kept.pString;
    const int32_t before = s->refCount.load();
    const double values[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (const int32_t n : {1, 3, 4, 5, 16, 17}) {
        for (const int32_t at : {0, n / 2, n - 1}) {
            SCOPED_TRACE(testing::Message() << n << " cells, string at " << at);
            {
                Val made;
                Array_MakeReals(&made, n, values);
                made->pArray->owner = 0xA;
                RValue_SetIndexed(&made, &kept, nullptr, at);
                ASSERT_EQ(made->pArray->items[at].Kind(), uint32_t(VALUE_STRING));
                EXPECT_EQ(s->refCount.load(), before + 1);
            }
            collectAll();
            EXPECT_EQ(s->refCount.load(), before);
        }
    }
    RValue_Free(&kept);
}

TEST(ArrayRange, NormalisesOffsetsAndCounts)
{
    struct Case { double length, offset, count; int64_t start, n; int32_t step; };
    const Case cases[] = {
        {5, 0, 5, 0, 5, 1},     {5, 1, 10, 1, 4, 1},   {5, -2, 5, 3, 2, 1},   {5, -9, 2, 0, 2, 1},
        {5, 4, -2, 4, 2, -1},   {5, 1, -10, 1, 2, -1}, {5, 7, -1, 5, 1, -1},  {5, 7, 3, 5, 0, 1},
        {0, 0, -1, 0, 1, -1},   {5, NAN, NAN, 0, 0, 1}, {5, 0, INFINITY, 0, 5, 1}, {5, 2.9, 1.9, 2, 1, 1},
    };
    for (const Case& c : cases) {
        const ArrayRange r = Array_NormaliseRange(c.length, c.offset, c.count);
        EXPECT_EQ(r.start, c.start) << c.length << " " << c.offset << " " << c.count;
        EXPECT_EQ(r.count, c.n) << c.length << " " << c.offset << " " << c.count;
        EXPECT_EQ(r.step, c.step) << c.length << " " << c.offset << " " << c.count;
    }
}
