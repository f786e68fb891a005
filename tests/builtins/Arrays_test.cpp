// Array builtins end to end from bytecode: ranges, access, editing, equality,
// sorting (builtin order and script comparators, including ones that answer
// at random or throw), searching, callbacks and the value-hash set
// operations.
#include <string>
#include <vector>

#include "ScriptTestUtil.h"
#include "core/GC.h"
#include "core/Random.h"
#include "core/ScriptArray.h"

namespace {

// Runs short script statements through the fixture and compares what they print, or the error text
// after "E:", with the expected string. SetUp registers native helpers and loads the callback
// scripts, so a statement can pass a number such as 100003 as comparator or predicate. Globals
// written as g.name outlast one Run, which lets a test build state in one call and examine it in
// the next. The stress tests use this to fill g.big from C++, sort it by script and then check its
// cells directly.
struct Case {
    const char* statements;
    const char* expected;
};

// Callback scripts: 100000 even, 100001 sum (reduce), 100002 double index,
// 100003 descending comparator, 100004 random comparator, 100005 throws on
// the 500th call, 100006 compare by .k field, 100007 is 6, 100008 is 5,
// 100009 returns 0.9, 100010 reads .n.
std::string Callbacks() {
    // The callback numbers follow the order of these blocks, starting at 100000, so a new script
    // belongs at the end; one put in earlier would shift the numbers used in the cases. The
    // descending comparator pushes argument1 first: for 3 and 1 it answers 1 - 3 = -2, which
    // places 3 ahead.
    return R"(
.code knl_Script_even args=2 script
    push.v arg.argument0
    push.d 2
    mod.d.v
    push.d 0
    set.d.v eq
    conv.b.v
    ret.v
.end
.code knl_Script_sum args=3 script
    push.v arg.argument0
    push.v arg.argument1
    add.v.v
    ret.v
.end
.code knl_Script_twice args=1 script
    push.v arg.argument0
    push.d 2
    mul.d.v
    ret.v
.end
.code knl_Script_desc args=2 script
    push.v arg.argument1
    push.v arg.argument0
    sub.v.v
    ret.v
.end
.code knl_Script_coin args=2 script
    call.i t_coin 0
    ret.v
.end
.code knl_Script_thrower args=2 script
    call.i t_countdown 0
    popz.v
    push.v arg.argument0
    push.v arg.argument1
    sub.v.v
    ret.v
.end
.code knl_Script_bykey args=2 script
    push.s "k"
    conv.s.v
    push.v arg.argument0
    call.i struct_get 2
    push.s "k"
    conv.s.v
    push.v arg.argument1
    call.i struct_get 2
    sub.v.v
    ret.v
.end
.code knl_Script_is6 args=2 script
    push.v arg.argument0
    push.d 6
    set.d.v eq
    conv.b.v
    ret.v
.end
.code knl_Script_is5 args=2 script
    push.v arg.argument0
    push.d 5
    set.d.v eq
    conv.b.v
    ret.v
.end
.code knl_Script_point9 args=2 script
    push.d 0.9
    conv.d.v
    ret.v
.end
.code knl_Script_getn args=2 script
    push.s "n"
    conv.s.v
    push.v arg.argument0
    call.i struct_get 2
    ret.v
.end
)";
}

// Calls left until t_countdown raises. The count is lowered before the test, so 500000 raises on
// the 500000th call, while a start of 0 goes straight to -1 and does not raise.
int s_countdown = 0;
void T_StructX(RValue& r, CInstance*, CInstance*, int32_t, RValue* a);
// A pointer the array builtins never handed out.
void T_PtrOf(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    // Static, so the address stays valid after the call; the refusal then rests on the pointer not
    // having been issued, not on it dangling.
    static RValue fake;
    RValue_InitPtr(&r, &fake);
}
// The cast to int comes before the subtraction, so a draw of 0 gives -1 even if the draw's type is
// unsigned.
void T_Coin(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitReal(&r, double(int(Random_Int(3)) - 1)); }
void T_Countdown(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    if (--s_countdown == 0) Error_Raise("comparator gave up");
    // The thrower script pops this value and answers with its own subtraction, so until the raise
    // it acts as a plain ascending comparator.
    RValue_InitReal(&r, 0);
}

class ArrayTest : public BuiltinScriptTest {
protected:
    void SetUp() override {
        BuiltinScriptTest::SetUp();
        {
            // The callback text loaded below calls t_coin and t_countdown by name, so the names
            // are registered first.
            Builtin_Register("t_coin", T_Coin, 0, 0);
            Builtin_Register("t_countdown", T_Countdown, 0, 0);
            Builtin_Register("struct_x", T_StructX, 2, 0);
            Builtin_Register("ptr_of", T_PtrOf, 1, 0);
        }
        Scripts(Callbacks());
    }
    // The cases share one set of globals, so a value left by one case is still there for the next;
    // that is why a case assigns its globals before using them. EXPECT lets the rest of the table
    // run after a mismatch, and the statements name the failing case.
    void Check(const std::vector<Case>& cases) {
        for (const Case& c : cases) EXPECT_EQ(Run(c.statements), c.expected) << c.statements;
    }
};

// Writing past the end grows the array and fills the gap with 0: index 3 of an empty array gives
// length 4. Reading past the end raises instead. The length queries answer 0 for something that is
// not an array, where the setters raise. The pre form answers the new value (9) and the post form
// the old one (2). The messages spell both 2D and 2d, and the expected texts must keep that.
TEST_F(ArrayTest, LengthsAndElementAccess) {
    Check({
        {"print(array_length(5)); print(array_length_1d([1,2]))", "0|2|"},
        {"print(array_length_2d([[1,2],3],0)); print(array_length_2d([[1,2],3],1)); print(array_length_2d([1],9))",
         "2|0|0|"},
        {"print(array_height_2d([1,2,3])); print(array_height_2d(4))", "3|0|"},
        {"g.a=[]; array_set(g.a,3,7); print(g.a)", "[ 0,0,0,7 ]|"},
        {"g.a=[]; array_set(g.a,-1,7)", "E:array_set :: variable Index [-1] out of range [0]"},
        {"array_set(5,0,1)", "E:array_set :: argument 0 is not an array"},
        {"array_set([1],0)", "E:array_set :: takes 3 arguments"},
        {"print(array_get([4,5],1))", "5|"},
        {"array_get([4,5],2)", "E:array_get :: Index [2] out of range [2]"},
        {"g.a=[1,2]; print(array_set_pre(g.a,0,9)); print(array_set_post(g.a,1,8)); print(g.a)", "9|2|[ 9,8 ]|"},
        {"array_set_post([1],5,0)", "E:array_set_post :: variable Index [5] out of range [1]"},
        {"g.a=[[1,2],3]; print(array_get_2D(g.a,0,1)); array_set_2D(g.a,0,3,9); print(g.a)",
         "2|[ [ 1,2,0,9 ],3 ]|"},
        {"array_get_2D([[1],3],1,0)", "E:array_get_2D :: first referenced entry is not an array"},
        {"array_set_2D([[1],3],1,0,0)", "E:array_set_2D :: first referenced entry is not an array"},
        {"array_get_2D([[1],3],0,4)", "E:array_get_2d :: variable Index [4] out of range [1]"},
        {"print(array_set_2D_pre([[1]],0,0,5)); print(array_set_2D_post([[1]],0,0,5))", "5|1|"},
        {"array_set_2D([[1]],0,0)", "E:array_set_2d :: takes 4 arguments"},
    });
}

// With true as third argument, array_get answers a pointer to the cell instead of its value.
// Writing 7 through g.p changes g.a itself, from [1,2] to [1,7], which shows that nothing was
// copied. The resize from 1 to 100000 elements is there to make the cells move.
TEST_F(ArrayTest, ReferenceModeCellsAreFollowedOnlyWhenIssued) {
    // A cell pointer from array_get's reference mode reads and writes the
    // inner array; a pointer from anywhere else is not an array.
    Check({
        {"g.a=[[1,2]]; g.p=array_get(g.a,0,true); array_set(g.p,1,7); print(array_get(g.p,1)); print(g.a)",
         "7|[ [ 1,7 ] ]|"},
        // Once growth has moved the cell, the old pointer is no longer followed.
        {"g.a=[[1]]; g.p=array_get(g.a,0,true); array_resize(g.a,100000); array_set(g.p,0,5)",
         "E:array_set :: argument 0 is not an array"},
        {"array_get(ptr_of(1),0)", "E:array_get :: argument 0 is not an array 3(00000003)"},
    });
}

// A cell pointer whose array has died is not followed, even when the dead
// arrays' holders come back as new arrays with the same table slot and cell
// block as before.
TEST_F(ArrayTest, ReferenceModeCellsOfDeadArraysAreNotFollowed) {
    // g.p keeps the cell pointer while the overwritten g.a gives up the array. The later runs rely
    // on g.p surviving from this one.
    EXPECT_EQ(Run("g.a=[[1]]; g.p=array_get(g.a,0,true); g.a=0"), "");
    // Without the collector the dead arrays would not be reclaimed here, and the checks below
    // would prove nothing about reuse.
    ASSERT_TRUE(GC_IsEnabled());
    // The global struct remembers what was stored in it until a collection
    // older than the arrays' generation.
    GC_Collect(1);
    while (GC_InProgress()) GC_Collect(1);
    // The loop above drives the collection to its end first; new arrays can take over the places
    // of the dead ones only once that work is finished.
    GC_SyncThread();
    // Followed, the pointer would read the new array's real 5 (kind 0).
    EXPECT_EQ(Run("g.n=[5]; array_get(g.p,0)"), "E:array_get :: argument 0 is not an array 3(00000003)");
    // The same stale pointer is now tried for writing, against another fresh nested array. The
    // error ends the statements, so neither print is reached and the expected text holds the
    // message alone.
    EXPECT_EQ(Run("g.a=[[1]]; array_set(g.p,0,5); print(g.a); print(g.n)"),
              "E:array_set :: argument 0 is not an array");
}

// A negative position counts from the end and a negative count walks backwards. Copying two values
// to -1 of [1,2] starts at index 1 and grows the array to [1,8,9]. Copying from source index 2
// with count -2 takes 9, then 8. In the overlapping case, a plain forward loop would read cells it
// had just written and give [1,1,1,1,1]. A negative length means an empty array.
TEST_F(ArrayTest, CreateCopyResize) {
    Check({
        {"print(array_create(3)); print(array_create(2,'x')); print(array_create(-1)); print(array_create())",
         "[ 0,0,0 ]|[ \"x\",\"x\" ]|[  ]|[  ]|"},
        {"g.d=[1,2]; array_copy(g.d,-1,[7,8,9],1,2); print(g.d)", "[ 1,8,9 ]|"},
        // Overlapping copy within one array reads the source range first.
        {"g.d=[1,2,3,4,5]; array_copy(g.d,1,g.d,0,4); print(g.d)", "[ 1,1,2,3,4 ]|"},
        {"g.d=[1,2,3,4,5]; array_copy(g.d,0,g.d,1,4); print(g.d)", "[ 2,3,4,5,5 ]|"},
        {"g.d=[1,2,3]; array_copy(g.d,0,[7,8,9],2,-2); print(g.d)", "[ 9,8,3 ]|"},
        {"array_copy([1],0,[2],0)", "E:array_copy :: takes 5 arguments"},
        {"g.d=[1,2,3]; array_resize(g.d,1); print(g.d); array_resize(g.d,3); print(g.d); array_resize(g.d,-4); "
         "print(g.d)",
         "[ 1 ]|[ 1,0,0 ]|[  ]|"},
    });
}

// The limit is 2^26 elements and applies to the resulting length, not to the index given. Index
// 100000000 needs 100000001 cells, hence the number in the set, insert and copy messages, while
// create and resize report the length they were passed.
TEST_F(ArrayTest, HugeLengthsAreRefusedNotAllocated) {
    Check({
        {"array_create(1e9)", "E:array_create :: array length 1000000000 is beyond the limit of 67108864 elements"},
        {"array_resize([],2e9)", "E:array_resize :: array length 2000000000 is beyond the limit of 67108864 elements"},
        {"array_set([],100000000,1)", "E:array_set :: array length 100000001 is beyond the limit of 67108864 elements"},
        {"array_insert([],100000000,1)",
         "E:array_insert :: array length 100000001 is beyond the limit of 67108864 elements"},
        {"array_copy([],100000000,[1],0,1)",
         "E:array_copy :: array length 100000001 is beyond the limit of 67108864 elements"},
    });
}

// Insert at -1 in [1,2,3] means index 2, so 9 lands before the 3; index 5 pads with two zeros, and
// -10 is held at 0. Delete with a negative count removes backwards from the start: (2,-2) drops
// indexes 2 and 1. From index 4 of a four-element array, (4,-2) covers 4 and 3, and since 4 holds
// nothing, one element goes. Pop and shift on an empty array answer undefined rather than raise.
TEST_F(ArrayTest, PushPopShiftInsertDelete) {
    Check({
        {"g.a=[1]; array_push(g.a,2,3); print(g.a); print(array_pop(g.a)); print(array_shift(g.a)); print(g.a)",
         "[ 1,2,3 ]|3|1|[ 2 ]|"},
        // one value at a time into cells freed by pops: plain values, and
        // values holding references, alike
        {"g.a=[1,2,3,4]; array_pop(g.a); array_pop(g.a); array_pop(g.a); array_push(g.a,'s'); array_push(g.a,7);"
         " array_push(g.a,[5]); array_push(g.a,undefined); array_push(g.a,true); print(g.a); print(array_length(g.a))",
         "[ 1,\"s\",7,[ 5 ],undefined,1 ]|6|"},
        {"array_push(5,1)", "E:array_push :: argument 0 is not an array"},
        {"array_push('a',1)", "E:array_push :: argument 0 is not an array"},
        {"print(array_pop([])); print(array_shift([]))", "undefined|undefined|"},
        {"g.a=[1,2,3]; array_insert(g.a,-1,9); print(g.a)", "[ 1,2,9,3 ]|"},
        {"g.a=[1,2,3]; array_insert(g.a,5,9); print(g.a)", "[ 1,2,3,0,0,9 ]|"},
        {"g.a=[1,2,3]; array_insert(g.a,0,8,9); print(g.a)", "[ 8,9,1,2,3 ]|"},
        {"g.a=[1,2,3]; array_insert(g.a,-10,0); print(g.a)", "[ 0,1,2,3 ]|"},
        {"array_insert([1],0)", "E:array_insert :: takes at least 3 arguments."},
        {"g.a=[1,2,3,4]; array_delete(g.a,2,-2); print(g.a)", "[ 1,4 ]|"},
        {"g.a=[1,2,3,4]; array_delete(g.a,4,-2); print(g.a)", "[ 1,2,3 ]|"},
        {"g.a=[1,2,3,4]; array_delete(g.a,1,10); print(g.a)", "[ 1 ]|"},
        {"g.a=[1,2,3,4]; array_delete(g.a,0,1); print(g.a); array_delete(g.a,-1,1); print(g.a)", "[ 2,3,4 ]|[ 2,3 ]|"},
        {"g.a=[1,2]; array_delete(g.a,-9,-9); print(g.a)", "[ 2 ]|"},
        {"array_delete([1],0)", "E:array_delete :: takes 3 arguments."},
        {"print(array_first([])); print(array_last([])); print(array_first([4,5])); print(array_last([4,5]))",
         "undefined|undefined|4|5|"},
        {"print(array_concat([1],[],[2,3])); array_concat([1])",
         "[ 1,2,3 ]|E:array_concat :: needs at least 2 arguments to operate on"},
        {"array_concat([1],2)", "E:array_concat :: argument 1 is not an array"},
    });
}

// Numbers compare with a small tolerance, so 1 equals 1.000001 but not 1.1. The non-ext reverse
// and shuffle answer just the chosen range, whereas the ext forms change the array in place;
// array_reverse_ext answers the count it handled. Shuffle results are random, so the cases check
// length, the untouched ends 1 and 6, and that 3 and 4 are still present.
TEST_F(ArrayTest, EqualsReverseShuffle) {
    Check({
        {"print(array_equals([1,[2]],[1,[2]])); print(array_equals([1],[1,2])); print(array_equals([],[]))",
         "1|0|1|"},
        {"print(array_equals([1],[1.000001])); print(array_equals([1],[1.1])); print(array_equals(['a'],['a']))",
         "1|0|1|"},
        {"array_equals([1],2)", "E:array_equals :: argument 1 is not an array"},
        {"print(array_reverse([1,2,3])); print(array_reverse([1,2,3,4],1,2)); print(array_reverse([1,2,3],-1,-2))",
         "[ 3,2,1 ]|[ 3,2 ]|[ 2,3 ]|"},
        {"g.a=[1,2,3,4,5]; print(array_reverse_ext(g.a,1,3)); print(g.a)", "3|[ 1,4,3,2,5 ]|"},
        {"print(array_shuffle([])); print(array_shuffle([7])); print(array_length(array_shuffle([1,2,3],1)))",
         "[  ]|[ 7 ]|2|"},
        {"g.a=[1,2,3,4,5,6]; array_shuffle_ext(g.a,2,2); print(array_first(g.a)); print(array_last(g.a)); "
         "print(array_contains(g.a,3)); print(array_contains(g.a,4))",
         "1|6|1|1|"},
    });
}

// In the stability case the keys are 2,1,2,1 for a,b,c,d. Sorting by key must give b,d and then
// a,c, each pair in its starting order. The comparator that answers 0.9 for each pair describes no
// usable order, so that case checks the length alone.
TEST_F(ArrayTest, SortWithBuiltinOrderAndComparators) {
    Check({
        {"g.a=[3,1,2]; array_sort(g.a,true); print(g.a); array_sort(g.a,false); print(g.a)", "[ 1,2,3 ]|[ 3,2,1 ]|"},
        {"g.a=[3,1,2]; array_sort(g.a,100003); print(g.a)", "[ 3,2,1 ]|"},
        {"g.a=['b','c','a']; array_sort(g.a,true); print(g.a)", "[ \"a\",\"b\",\"c\" ]|"},
        // Mixed kinds have no consistent order (a string and a number each
        // answer "after"); the sort still keeps every element.
        {"g.a=['b',2,undefined,'a',1]; array_sort(g.a,true); print(array_length(g.a)); "
         "print(array_contains_ext(g.a,['a','b',1,2,undefined],true))",
         "5|1|"},
        // Equal elements keep their order (the sort is stable).
        {"g.a=[struct_x(2,'a'),struct_x(1,'b'),struct_x(2,'c'),struct_x(1,'d')]; array_sort(g.a,100006); "
         "print(array_map(g.a,100010))",
         "[ \"b\",\"d\",\"a\",\"c\" ]|"},
        {"g.a=[3,1,2]; array_sort(g.a,100009); print(array_length(g.a))", "3|"},
        {"array_sort([1,2],'x')", "E:array_sort :: argument 1 is neither a method or a function"},
    });
}

// Field k is the sort key and n the label, so a test can sort by one and then map to the other to
// see where each struct went.
void T_StructX(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) {
    RValue_InitStruct(&r);
    r.pObj->AddReal("k", a[0].val, 7);
    r.pObj->AddString("n", RValue_StringText(&a[1]), 7);
}

// Whether the array holds exactly the numbers 0..n-1 once each.
bool IsPermutation(ScriptArray* a, int n) {
    if (!a || a->length != n) return false;
    // With the length equal to n, values in range and none repeated, no number can be missing. For
    // n = 3, the cells 0,2,2 fail at the second 2, which also reveals that 1 was lost.
    std::vector<bool> seen(size_t(n), false);
    for (int i = 0; i < n; i++) {
        const RValue& v = a->items[i];
        if (v.Kind() != VALUE_REAL) return false;
        int k = int(v.val);
        // The range tests come before the lookup, since a stray value must not index outside the
        // vector.
        if (k < 0 || k >= n || seen[size_t(k)]) return false;
        seen[size_t(k)] = true;
    }
    return true;
}

class SortStressTest : public ArrayTest {
protected:
    // Answers null when the global is missing or is not an array. IsPermutation accepts null, so
    // such a case fails the test instead of crashing it.
    ScriptArray* Global(const char* name) {
        RValue* cell = VM_GlobalObject()->FindMember(name);
        return cell && cell->Kind() == VALUE_ARRAY ? cell->pArray : nullptr;
    }
    void Fill(int n) {
        RValue v;
        ScriptArray* a = Array_Create();
        RValue_InitArray(&v, a);
        Array_SetLength(a, n);
        // 7919 shares no factor with 100000, so the products modulo n give each of 0..n-1 once in
        // scattered order: 0, 7919, 15838 and so on, with index 13 giving 2947. An n divisible by
        // 7919 would repeat values, and an index above 271181 would overflow int.
        for (int i = 0; i < n; i++) RValue_InitReal(&a->items[i], double((i * 7919) % n));
        VM_GlobalObject()->AddValue("big", &v, 7);
        // The local value is let go once the global object has the array; from here on it is
        // reached as g.big.
        RValue_Free(&v);
    }
};

TEST_F(SortStressTest, RandomAnswersStillGiveAPermutation) {
    constexpr int n = 100000;
    Fill(n);
    EXPECT_EQ(Run("array_sort(g.big,100004); print(array_length(g.big))"), "100000|");
    // Order means nothing after random answers. The length alone would miss one element
    // overwritten by a copy of another, so the contents are checked too.
    EXPECT_TRUE(IsPermutation(Global("big"), n));
}

TEST_F(SortStressTest, AComparatorThatThrowsLeavesAPermutation) {
    constexpr int n = 100000;
    Fill(n);
    // Sorting n elements by comparison takes about n log2 n steps, here some 1.7 million, so the
    // raise comes while elements are still being moved.
    s_countdown = 500000;  // midway through the comparisons
    std::string got = Run("array_sort(g.big,100005)");
    EXPECT_NE(got.find("comparator gave up"), std::string::npos) << got;
    EXPECT_TRUE(IsPermutation(Global("big"), n));
    // Had the sort ended without raising, a positive rest would carry over into a later test that
    // uses the same comparator.
    s_countdown = 0;
}

TEST_F(SortStressTest, BuiltinOrderSortsLargeArrays) {
    constexpr int n = 100000;
    Fill(n);
    EXPECT_EQ(Run("array_sort(g.big,true)"), "");
    ScriptArray* a = Global("big");
    // Must be an ASSERT: it stops the test on a null or short array, which the loop below would
    // otherwise read.
    ASSERT_TRUE(IsPermutation(a, n));
    for (int i = 0; i < n; i++) ASSERT_EQ(a->items[i].val, double(i));
}

TEST_F(ArrayTest, SearchesAndCallbacks) {
    Check({
        {"print(array_find_index([5,6,7],100007)); print(array_find_index([5,6,7],100008,-1,-3)); "
         "print(array_find_index([5],100007))",
         "1|0|-1|"},
        {"print(array_get_index([1,2.000001],2)); print(array_get_index([],1)); print(array_get_index([1,2,1],1,-1,-3))",
         "1|-1|2|"},
        {"print(array_contains([1,2],2)); print(array_contains([1,2],2,0,1)); print(array_contains(['a'],'a'))",
         "1|0|1|"},
        {"print(array_contains_ext([1,2,3],[2,9])); print(array_contains_ext([1,2,3],[2,9],true)); "
         "print(array_contains_ext([1,2,3],[]))",
         "1|0|1|"},
        // The counting rule: repeated elements count again.
        {"print(array_contains_ext([1,1],[1,2],true)); print(array_contains_ext([1,1,1],[1,2],true))", "1|0|"},
        {"print(array_all([],100007)); print(array_any([],100007)); print(array_any([1,6],100007)); "
         "print(array_all([6,6],100007))",
         "1|0|1|1|"},
        {"print(array_reduce([1,2,3],100001)); print(array_reduce([1,2,3],100001,10)); "
         "print(array_reduce([],100001,4))",
         "6|16|4|"},
        {"array_reduce([],100001)", "E:array_reduce :: called with both empty array and no initial value"},
        {"g.a=[1,2,3,4]; print(array_filter_ext(g.a,100000)); print(g.a); print(array_filter([1,2,3,4],100000))",
         "2|[ 2,4,3,4 ]|[ 2,4 ]|"},
        {"g.a=[1,2,3]; print(array_map_ext(g.a,100002,2,-2)); print(g.a); print(array_map([1,2],100002))",
         "2|[ 1,4,6 ]|[ 2,4 ]|"},
        {"print(array_create_ext(3,100002)); print(array_create_ext(0,100002))", "[ 0,2,4 ]|[  ]|"},
        // results written over cells that hold references, and kept
        // elements that hold them
        {"g.a=['x',[1],'y']; print(array_map_ext(g.a,100009)); print(g.a)", "3|[ 0.90,0.90,0.90 ]|"},
        {"g.a=['x',[1],'y']; print(array_filter(g.a,100009)); g.b=[1,2,3]; array_map_ext(g.b,100009,1); print(g.b)",
         "[ \"x\",[ 1 ],\"y\" ]|[ 1,0.90,0.90 ]|"},
        {"print(array_copy_while([2,4,5,6],100000))", "[ 2,4 ]|"},
        {"array_foreach([1],'nope')", "E:array_foreach :: argument 1 is neither a method or a function"},
        {"array_any(3,100000)", "E:array_any :: argument 0 is not an array"},
    });
}

// Numbers are matched by their whole part and the first one seen is kept: 1.5 falls together with
// 1, and the union of 1.2 and 1.7 is 1.2. Arrays match by identity, so g.x and a new [1] are two
// members while g.x twice is one. Unique_ext writes the three distinct values to the front,
// answers 3 and leaves the tail, hence [1,2,3,2,3].
TEST_F(ArrayTest, ValueHashSets) {
    Check({
        {"print(array_unique([1,1.5,2,'a','a']))", "[ 1,2,\"a\" ]|"},
        {"g.a=[1,1,2,2,3]; print(array_unique_ext(g.a)); print(g.a)", "3|[ 1,2,3,2,3 ]|"},
        {"print(array_union([1,2],[2,3])); print(array_intersection([1,2,2,3],[2,3,4]))", "[ 1,2,3 ]|[ 2,3 ]|"},
        {"print(array_intersection([1,2,3],[3,2],[2]))", "[ 2 ]|"},
        {"print(array_union([1.2],[1.7]))", "[ 1.20 ]|"},
        {"g.x=[1]; print(array_length(array_union([g.x],[[1]]))); print(array_length(array_union([g.x],[g.x])))",
         "2|1|"},
        {"array_union([1])", "E:array_union :: needs at least 2 arguments to operate on"},
        {"array_intersection([1])", "E:array_intersection :: needs at least 2 arguments to operate on"},
    });
}

}  // namespace
