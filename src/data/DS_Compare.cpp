// RValue_Compare: the one value order of data structures and arrays. Rows
// are tried in a fixed order so that mixed kinds always get the same answer.
#include "data/DS_Compare.h"

#include <cmath>
#include <cstring>
#include <string>

#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/GCObjects.h"
#include "core/MemoryManager.h"
#include "core/ScriptArray.h"
#include "core/Support_Stream.h"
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
    if (IsRealLike(lk) && IsRealLike(rk)) return DS_CompareReals(left->val, right->val, epsilon);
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

// ---------------------------------------------------------------------------
// Value records of the save texts.

namespace {
// Array records nested deeper than this are refused (read as undefined): a
// crafted text must not exhaust the stack.
constexpr int kMaxArrayDepth = 64;

// Element count of an array record: negative counts and counts larger than
// the bytes left could hold (every record takes at least 4 bytes) read as 0.
int32_t ReadCount(CStream* s) {
    int32_t n = s->ReadInteger();
    if (!DS_CountFits(s, n)) return 0;
    return n;
}

void ReadValueAt(RValue* v, CStream* s, int32_t layout, int depth);

void ReadElements(RValue* v, CStream* s, int32_t layout, int depth) {
    const int32_t n = ReadCount(s);
    ScriptArray* a = Array_Create();
    RValue_InitArray(v, a);
    if (n <= 0) return;
    Array_SetLength(a, n);
    for (int32_t i = 0; i < n; ++i) {
        RValue tmp;
        RValue_InitUndefined(&tmp);
        ReadValueAt(&tmp, s, layout, depth + 1);
        RValue* cell = Array_GetElement(a, i);
        RValue_Assign(cell, &tmp);
        RValue_Free(&tmp);
    }
}

// Row form: a row count, then rows each of an element count and elements.
void ReadRows(RValue* v, CStream* s, int32_t layout, int depth, bool oneRowIsFlat) {
    const int32_t rows = ReadCount(s);
    if (oneRowIsFlat && rows == 1) {
        ReadElements(v, s, layout, depth);
        return;
    }
    ScriptArray* a = Array_Create();
    RValue_InitArray(v, a);
    if (rows <= 0) return;
    Array_SetLength(a, rows);
    for (int32_t r = 0; r < rows; ++r) {
        RValue row;
        RValue_InitUndefined(&row);
        ReadElements(&row, s, layout, depth + 1);
        RValue_Assign(Array_GetElement(a, r), &row);
        RValue_Free(&row);
    }
}

void ReadValueAt(RValue* v, CStream* s, int32_t layout, int depth) {
    RValue_Free(v);
    const int32_t kind = s->ReadInteger();
    if (layout == kDSLayoutLegacy) {
        const double d = s->ReadReal();
        char* text = s->ReadString();
        if (kind == VALUE_STRING) RValue_InitString(v, text ? text : "");
        else RValue_InitReal(v, d);
        if (text) KN_FREE(text);
        return;
    }
    const uint32_t k = (uint32_t)kind;
    if (k == VALUE_REAL || (k == VALUE_BOOL && layout != kDSLayoutOne)) {
        v->val = s->ReadReal();
        v->flags = 0;
        v->kind = k;
        return;
    }
    if (k == VALUE_STRING) {
        char* text = s->ReadString();
        RValue_InitString(v, text ? text : "");
        if (text) KN_FREE(text);
        return;
    }
    if (k == VALUE_ARRAY) {
        if (depth >= kMaxArrayDepth) {
            s->SetPosition(s->GetCapacity());  // the rest of the text is not trusted
            return;
        }
        if (layout == kDSLayoutCurrent) ReadElements(v, s, layout, depth);
        else ReadRows(v, s, layout, depth, layout == kDSLayoutTwo);
        return;
    }
    if (layout == kDSLayoutOne) {
        v->v64 = 0;
        v->flags = 0;
        v->kind = k & KIND_MASK;  // no payload in this layout
        // A kind word that names no kind is read as undefined, as in the
        // later layouts: a value must never carry a kind nothing knows.
        if (RValue_IsOwningKind(v->kind) || v->kind == VALUE_PTR || v->kind > VALUE_REF) RValue_InitUndefined(v);
        return;
    }
    switch (k) {
    case VALUE_PTR:
    case VALUE_INT64:
    case VALUE_REF:
        v->v64 = s->ReadInt64();
        v->flags = 0;
        v->kind = k;
        return;
    case VALUE_UNDEFINED: RValue_InitUndefined(v); return;
    case VALUE_INT32: RValue_InitInt32(v, s->ReadInteger()); return;
    default:
        g_pConsole->Output("Attempting to ReadValue for unsupported type %d\n", kind);
        RValue_InitUndefined(v);
        return;
    }
}
}  // namespace

void WriteValue(CStream* s, const RValue* v) {
    const uint32_t k = v->Kind();
    s->WriteInteger((int32_t)k);
    switch (k) {
    case VALUE_REAL:
    case VALUE_BOOL: s->WriteReal(v->val); break;
    case VALUE_STRING: s->WriteString(v->pString ? v->pString->text : nullptr); break;
    case VALUE_ARRAY: {
        ScriptArray* a = v->pArray;
        const int32_t n = a ? Array_GetLength(a) : 0;
        s->WriteInteger(n);
        for (int32_t i = 0; i < n; ++i) WriteValue(s, Array_GetElement(a, i));
        break;
    }
    case VALUE_PTR:
    case VALUE_INT64:
    case VALUE_REF: s->WriteInt64(v->v64); break;
    case VALUE_UNDEFINED: break;
    case VALUE_INT32: s->WriteInteger(v->v32); break;
    default: g_pConsole->Output("Attempting to WriteValue for unsupported type %d\n", (int32_t)v->kind); break;
    }
}

void ReadValue(RValue* v, CStream* s, int32_t layout) { ReadValueAt(v, s, layout, 0); }

int32_t DS_LayoutForTag(int32_t tag, bool legacy) {
    if (legacy) return kDSLayoutLegacy;
    switch (tag % 10) {
    case 1: return kDSLayoutOne;
    case 2: return kDSLayoutTwo;
    default: return kDSLayoutCurrent;
    }
}

void DS_CombineValues(int32_t op, RValue* target, const RValue* given) {
    const uint32_t tk = target->Kind(), gk = given->Kind();
    switch (op) {
    case 1: RValue_Assign(target, given); return;
    case 3:
        if (tk == VALUE_STRING || gk == VALUE_STRING) return;
        {
            const double p = RValue_ToReal(target) * RValue_ToReal(given);
            RValue_Free(target);
            RValue_InitReal(target, p);
        }
        return;
    case 2:
        if (tk == VALUE_STRING && gk == VALUE_STRING) {
            std::string joined = RValue_StringText(target);
            joined += RValue_StringText(given);
            if (joined.size() > 1023) joined.resize(1023);
            RValue_SetString(target, joined.c_str());
            return;
        }
        if (tk == VALUE_OBJECT || gk == VALUE_OBJECT || tk == VALUE_STRING || gk == VALUE_STRING) {
            RValue_Assign(target, given);
            return;
        }
        {
            const double sum = RValue_ToReal(target) + RValue_ToReal(given);
            RValue_Free(target);
            RValue_InitReal(target, sum);
        }
        return;
    default: return;
    }
}

bool DS_CountFits(const CStream* s, int64_t n) {
    // Divided rather than multiplied: a count of two claimed sizes may be
    // near 2^62.
    const int64_t room = int64_t(s->GetCapacity()) - int64_t(s->GetPosition());
    return n >= 0 && room >= 0 && n <= room / 4;
}

void DS_TakeText(RValue* out, char* text) {
    RValue_InitString(out, text ? text : "");
    if (text) KN_FREE(text);
}

bool DS_OpenText(CStream* s, const char* text, int32_t firstTag, int32_t* tag) {
    s->FromHexString(text ? text : "");
    s->SetPosition(0);
    *tag = s->ReadInteger();
    return *tag >= firstTag && *tag <= firstTag + 2;
}
