// RValue_Compare: the value order of sorting, searching and the data
// structures, across kinds, with its epsilon, its unordered pairs and its
// errors.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/Error_Raise.h"
#include "core/ScriptArray.h"
#include "data/DS_Compare.h"

namespace {

// These build values of kinds the tests never free, unlike the strings handled by Str.
RValue Real(double d) { RValue v; RValue_InitReal(&v, d); return v; }
RValue I32(int32_t i) { RValue v; RValue_InitInt32(&v, i); return v; }
RValue I64(int64_t i) { RValue v; RValue_InitInt64(&v, i); return v; }
RValue Bool(bool b) { RValue v; RValue_InitBool(&v, b); return v; }
RValue Ref(int32_t type, int32_t index) { RValue v; RValue_InitRef(&v, type, index); return v; }
RValue Undef() { RValue v; RValue_InitUndefined(&v); return v; }

// Owns a string value and frees it at the end of the scope, so v stays valid for each comparison
// made through its address.
struct Str {
    RValue v;
    explicit Str(const char* t) { RValue_InitString(&v, t); }
    ~Str() { RValue_Free(&v); }
};

TEST(ValueCompare, NumbersAcrossKindsWithinTheEpsilon) {
    const double e = 1e-08;
    // A want of 0 means equal, -1 less, and 1 either greater or unordered; -2 appears only when
    // undefined meets a number.
    struct Case {
        RValue a, b;
        double eps;
        int32_t want;
        // Printed on failure, since the loop gives no other hint of which row broke. Two rows need
        // care: 1 and 1.00000002 differ by 2e-08, twice the epsilon, and infinity minus infinity
        // is NaN, so a difference alone could not show equality.
        const char* what;
    } cases[] = {
        {Real(0.1 + 0.2), Real(0.3), e, 0, "0.1+0.2 vs 0.3"},
        {Real(1), Real(1.00000002), e, -1, "just outside epsilon"},
        {Real(2), Real(1), e, 1, "greater"},
        {I32(5), Real(5.0), e, 0, "int32 vs real in single precision"},
        {I32(5), Ref(0x1000006, 5), e, 1, "int32 vs ref: unordered"},
        {Real(NAN), Real(1.0), e, 1, "NaN orders after"},
        {Real(NAN), Real(1.0), 0, 0, "NaN with epsilon 0 gives 2*0"},
        {Real(INFINITY), Real(INFINITY), e, 0, "equal infinities"},
        {I64(10), Real(10), e, 0, "int64 vs real"},
        {I64(3), I32(4), e, -1, "int64 vs int32 exact"},
        {Bool(true), I32(1), e, 0, "bool vs int32"},
        {Bool(true), Real(0.5), e, 1, "bool vs real"},
        {Undef(), Real(0), e, -2, "undefined vs number"},
        {Real(0), Undef(), e, -2, "number vs undefined"},
        {Undef(), Undef(), e, 0, "two undefined"},
    };
    for (auto& c : cases) EXPECT_EQ(RValue_Compare(&c.a, &c.b, false, c.eps), c.want) << c.what;
}

TEST(ValueCompare, StringsAgainstNumbersAndEachOther) {
    // Text that reads as a number or as a boolean compares by that value: "10" equals 10 and
    // "true" equals true. "abc" has no numeric value, so it is unordered against 10.
    Str ten("10"), abc("abc"), empty(""), a("a"), b("b"), tr("true");
    RValue r10 = Real(10), i64 = I64(10), undef = Undef(), one = Bool(true);
    EXPECT_EQ(RValue_Compare(&ten.v, &r10, false, 1e-8), 0);
    EXPECT_EQ(RValue_Compare(&abc.v, &r10, false, 1e-8), 1);
    EXPECT_EQ(RValue_Compare(&r10, &abc.v, false, 1e-8), 1);  // unordered either way round
    EXPECT_EQ(RValue_Compare(&ten.v, &i64, false, 1e-8), 0);
    EXPECT_EQ(RValue_Compare(&tr.v, &one, false, 1e-8), 0);
    // Undefined and the empty string are not treated as equal.
    EXPECT_EQ(RValue_Compare(&undef, &empty.v, false, 1e-8), 1);
    EXPECT_EQ(RValue_Compare(&a.v, &b.v, false, 1e-8), -1);
    EXPECT_EQ(RValue_Compare(&b.v, &a.v, false, 1e-8), 1);
    EXPECT_EQ(RValue_Compare(&a.v, &a.v, false, 1e-8), 0);
}

TEST(ValueCompare, ArraysByIdentityAndMisuse) {
    RValue x, y, n = Real(1), undef = Undef();
    // Two separately created arrays, both left empty, so only their identity can tell them apart.
    RValue_InitArray(&x, Array_Create());
    RValue_InitArray(&y, Array_Create());
    EXPECT_EQ(RValue_Compare(&x, &x, false, 0), 0);
    EXPECT_EQ(RValue_Compare(&x, &y, false, 0), 1);
    EXPECT_EQ(RValue_Compare(&x, &undef, false, 0), 1);
    bool saved = g_ErrorsSuppressed;
    // With errors suppressed, a raised error sets g_ErrorOccurred and the call still returns, so
    // both the result and the flag can be checked.
    g_ErrorsSuppressed = true;
    g_ErrorOccurred = false;
    // With the array on the left and the third argument false, the pair is merely unordered and no
    // error is raised.
    EXPECT_EQ(RValue_Compare(&x, &n, false, 0), 1);
    EXPECT_FALSE(g_ErrorOccurred);
    // Here the operands are swapped and the third argument is true; the result is still 1, but an
    // error is recorded.
    EXPECT_EQ(RValue_Compare(&n, &x, true, 0), 1);
    EXPECT_TRUE(g_ErrorOccurred);  // "Illegal array use"
    // The flag stays set until cleared, so without this reset the last check would pass on the
    // earlier error.
    g_ErrorOccurred = false;
    RValue unset;
    RValue_InitUnset(&unset);
    // The result 0 is the same as for equal values, so only the flag shows that the comparison
    // failed.
    EXPECT_EQ(RValue_Compare(&unset, &n, false, 0), 0);
    EXPECT_TRUE(g_ErrorOccurred);  // "Cannot compare unset variables"
    // Both globals are shared with other tests, so the suppression setting is restored and the
    // recorded error dropped.
    g_ErrorsSuppressed = saved;
    g_ErrorOccurred = false;
}

}  // namespace
