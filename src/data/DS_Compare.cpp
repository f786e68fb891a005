// RValue_Compare: the one value order of data structures and arrays. Rows
// are tried in a fixed order so that mixed kinds always get the same answer.
#include "data/DS_Compare.h"

#include <cmath>
#include <cstring>

#include "core/Error_Raise.h"
#include "core/ValueParse.h"
#include "core/ValueText.h"

namespace {

int32_t Near(double d, double epsilon) {
    if (std::fabs(d) <= epsilon) return 0;
    return d < 0 ? -1 : 1;  // NaN orders after
}

bool IsRealLike(uint32_t k) { return k == VALUE_REAL || k == VALUE_BOOL; }
bool IsInt32Like(uint32_t k) { return k == VALUE_INT32 || k == VALUE_REF; }
// Kinds that are "number-like or struct" for the undefined and array rules.
bool IsNumberOrStruct(uint32_t k) {
    return k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_BOOL || k == VALUE_REF ||
           k == VALUE_OBJECT;
}

int32_t Sign64(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The integer a value stands for in the exact rules (bool truncated).
int64_t ExactInt(const RValue* v, bool wide) {
    switch (v->Kind()) {
    case VALUE_BOOL: return wide ? Real_TruncateToInt64(v->val) : Real_TruncateToInt32(v->val);
    case VALUE_INT64: return v->v64;
    default: return int64_t(v->v32);  // int32, or a ref's low 32 bits
    }
}

const char* TextOf(const RValue* v) { return v->pString ? v->pString->text : nullptr; }

// String against an integer kind or bool (rule 7); stringLeft tells the side.
int32_t StringAgainstInteger(const RValue* str, const RValue* other, bool stringLeft) {
    const char* t = TextOf(str);
    uint32_t ok = other->Kind();
    int64_t s = 0, o = 0;
    if (ok == VALUE_BOOL) {
        bool b = false;
        if (!t || !String_TryParseBool(t, &b)) return 1;
        s = b ? 1 : 0;
        o = Real_TruncateToInt32(other->val);
    } else if (ok == VALUE_INT64) {
        if (!t || !String_ParseInt64(t, &s)) return 1;
        o = other->v64;
    } else {
        int64_t wide = 0;
        if (!t || !String_ParseInt64(t, &wide)) return 1;
        s = int32_t(uint32_t(uint64_t(wide)));
        o = other->v32;
    }
    return stringLeft ? Sign64(s, o) : Sign64(o, s);
}

}  // namespace

int32_t RValue_Compare(const RValue* left, const RValue* right, bool reportArrayMisuse, double epsilon) {
    const uint32_t lk = left->Kind(), rk = right->Kind();

    // 1: unset values cannot be compared with most kinds.
    auto unsetPartner = [](uint32_t k) {
        return k == VALUE_UNSET || k == VALUE_REAL || k == VALUE_ARRAY || k == VALUE_OBJECT || k == VALUE_INT32 ||
               k == VALUE_INT64 || k == VALUE_BOOL || k == VALUE_REF;
    };
    if ((lk == VALUE_UNSET && unsetPartner(rk)) || (rk == VALUE_UNSET && unsetPartner(lk))) {
        Error_Raise("Cannot compare unset variables");
        return 0;
    }
    // 2: reals and bools.
    if (IsRealLike(lk) && IsRealLike(rk)) {
        double d = left->val - right->val;
        if (std::isnan(d)) d = (std::isinf(left->val) && std::isinf(right->val)) ? 0.0 : 2.0 * epsilon;
        return Near(d, epsilon);
    }
    // 3: real against int32 or ref, in single precision.
    if ((lk == VALUE_REAL && IsInt32Like(rk)) || (IsInt32Like(lk) && rk == VALUE_REAL)) {
        float l = lk == VALUE_REAL ? float(left->val) : float(left->v32);
        float r = rk == VALUE_REAL ? float(right->val) : float(right->v32);
        return Near(double(l - r), epsilon);
    }
    // 4: real against int64.
    if ((lk == VALUE_REAL && rk == VALUE_INT64) || (lk == VALUE_INT64 && rk == VALUE_REAL)) {
        double l = lk == VALUE_REAL ? left->val : double(left->v64);
        double r = rk == VALUE_REAL ? right->val : double(right->v64);
        return Near(l - r, epsilon);
    }
    // 5: real against string.
    if ((lk == VALUE_REAL && rk == VALUE_STRING) || (lk == VALUE_STRING && rk == VALUE_REAL)) {
        const RValue* s = lk == VALUE_STRING ? left : right;
        double n = 0;
        const char* t = TextOf(s);
        if (!t || !String_TryParseReal(t, &n)) return 1;
        double l = lk == VALUE_STRING ? n : left->val;
        double r = rk == VALUE_STRING ? n : right->val;
        double d = l - r;
        if (std::isnan(d) && std::isinf(l) && std::isinf(r)) d = 0;
        return Near(d, epsilon);
    }
    // 6: exact integer comparisons (bools truncated against integers).
    auto integerKind = [](uint32_t k) { return k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_REF; };
    if (integerKind(lk) && integerKind(rk)) {
        if (lk == VALUE_REF && rk == VALUE_REF) return Sign64(left->v64, right->v64);
        if (lk == VALUE_INT32 && rk == VALUE_REF) {
            // int32 against ref has no rule: unordered (rule 14).
            return 1;
        }
        if (lk == VALUE_REF && rk == VALUE_INT32) return 1;
        return Sign64(ExactInt(left, true), ExactInt(right, true));
    }
    if ((lk == VALUE_BOOL && integerKind(rk)) || (integerKind(lk) && rk == VALUE_BOOL)) {
        bool wide = lk == VALUE_INT64 || rk == VALUE_INT64;
        return Sign64(ExactInt(left, wide), ExactInt(right, wide));
    }
    // 7: strings against integers and bools.
    if (lk == VALUE_STRING && (integerKind(rk) || rk == VALUE_BOOL)) return StringAgainstInteger(left, right, true);
    if (rk == VALUE_STRING && (integerKind(lk) || lk == VALUE_BOOL)) return StringAgainstInteger(right, left, false);
    // 8: strings.
    if (lk == VALUE_STRING && rk == VALUE_STRING) {
        const char* a = TextOf(left);
        const char* b = TextOf(right);
        if (a && b) {
            int c = std::strcmp(a, b);
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        const char* present = a ? a : b;
        return (!present || !*present) ? 0 : 1;
    }
    // 9, 10: arrays against arrays and undefined.
    if (lk == VALUE_ARRAY && rk == VALUE_ARRAY) return (left->pArray && left->pArray == right->pArray) ? 0 : 1;
    if (lk == VALUE_ARRAY && rk == VALUE_UNDEFINED) return left->pArray ? 1 : 0;
    if (lk == VALUE_UNDEFINED && rk == VALUE_ARRAY) return right->pArray ? 1 : 0;
    // 11: arrays against numbers and structs.
    if ((lk == VALUE_ARRAY && IsNumberOrStruct(rk)) || (IsNumberOrStruct(lk) && rk == VALUE_ARRAY)) {
        if (reportArrayMisuse) Error_Raise("Illegal array use");
        return 1;
    }
    // 12: pointers and structs by address.
    if ((lk == VALUE_PTR && rk == VALUE_PTR) || (lk == VALUE_OBJECT && rk == VALUE_OBJECT)) {
        uintptr_t a = reinterpret_cast<uintptr_t>(left->ptr), b = reinterpret_cast<uintptr_t>(right->ptr);
        return a == b ? 0 : (a < b ? 1 : -1);
    }
    // 13: undefined.
    if (lk == VALUE_UNDEFINED && rk == VALUE_UNDEFINED) return 0;
    if ((lk == VALUE_UNDEFINED && IsNumberOrStruct(rk)) || (IsNumberOrStruct(lk) && rk == VALUE_UNDEFINED)) return -2;
    // 14: everything else.
    return lk == VALUE_REAL ? -1 : 1;
}
