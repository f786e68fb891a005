// Strict value conversions, the value hash of the array set operations
// and the text form of any value.
#include "core/ValueText.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/Checksum.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/JSConvert.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "core/StringBuilder.h"
#include "core/ValueParse.h"

// Converts runtime values to native numbers, bools, pointers, hashes and text. The conversions
// switch on the value's kind and raise an error for kinds they do not accept; the numeric ones
// send structs through F_JS_ToNumber. RValue_ToText creates a growing buffer that
// RValue_AppendText fills, calling itself for array elements and a struct's toString method for
// structs. Text building shares the unlocked g_Text, whose list of the containers being written
// stops values that contain themselves, so additions and removals must pair up in reverse order.
int64_t Real_TruncateToInt64(double d)
{
    // Written as a negated range test so that NaN, which fails both comparisons, also takes this
    // path; converting an out-of-range double to an integer is undefined in C++.
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
    return int64_t(d);
}

int32_t Real_TruncateToInt32(double d)
{
    // The lower limit is one below INT32_MIN because truncation goes toward zero: -2147483648.5
    // still becomes -2147483648.
    if (!(d > -2147483649.0 && d < 2147483648.0)) return INT32_MIN;
    return int32_t(d);
}

// ---------------------------------------------------------------------------
// Recursion state of the text form.

namespace {

// depth counts the RValue_AppendText calls in progress, nesting just the arrays and structs among
// them. visited holds count addresses in ascending order, in storage that is kept from one text to
// the next.
struct TextRecursion {
    int32_t depth = 0;
    int32_t nesting = 0;
    const void** visited = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
};
TextRecursion g_Text;

// Nesting beyond this many arrays and structs is not written: a chain of
// nested arrays built by a script must not exhaust the native stack.
constexpr int32_t kMaxTextNesting = 1000;

// Adds n bytes and a NUL at *cursor. Growth can move the block, so cursor, start and capacity
// change together and no caller may keep an older pointer into it. If the allocation fails, the
// piece is left out of the text and the three stay as they were.
void Append(char** cursor, char** start, int32_t* capacity, const char* text, size_t n)
{
    int64_t used = *start ? *cursor - *start : 0;
    int64_t needed = used + int64_t(n) + 1;
    if (*capacity < needed || !*start) {
        // Doubles, unless one piece needs more: with capacity 64 and 60 bytes used, 10 more give
        // 128, while 100 more give 162.
        int64_t size = int64_t(*capacity) * 2;
        if (size < needed + 1) size = needed + 1;
        char* block = static_cast<char*>(KN_REALLOC(*start, uint64_t(size)));
        if (!block) return;
        *start = block;
        *cursor = block + used;
        *capacity = int32_t(size);
    }
    std::memcpy(*cursor, text, n);
    *cursor += n;
    **cursor = 0;
}

void AppendStr(char** cursor, char** start, int32_t* capacity, const char* text)
{
    Append(cursor, start, capacity, text, std::strlen(text));
}

}  // namespace

// Inserts p in address order and returns its index, or -1 when the list can't grow. Nested
// additions may shift the entry, but their removals shift it back: with 0x10 and 0x30 present,
// 0x20 gets index 1, moves to 2 while 0x18 is present, then returns to 1.
int32_t VisitedSet_Add(const void* p)
{
    TextRecursion& t = g_Text;
    if (t.count == t.capacity) {
        int32_t capacity = t.capacity < 10 ? 10 : t.capacity * 3 / 2;
        auto* grown = static_cast<const void**>(KN_REALLOC(t.visited, uint64_t(capacity) * sizeof(void*)));
        if (!grown) return -1;
        t.visited = grown;
        t.capacity = capacity;
    }
    // First entry greater than p.
    int32_t lo = 0, hi = t.count;
    while (lo < hi) {
        int32_t mid = (lo + hi) / 2;
        if (reinterpret_cast<uintptr_t>(t.visited[mid]) <= reinterpret_cast<uintptr_t>(p)) lo = mid + 1;
        else hi = mid;
    }
    std::memmove(t.visited + lo + 1, t.visited + lo, size_t(t.count - lo) * sizeof(void*));
    t.visited[lo] = p;
    ++t.count;
    return lo;
}

bool VisitedSet_Contains(const void* p)
{
    TextRecursion& t = g_Text;
    int32_t lo = 0, hi = t.count - 1;
    while (lo <= hi) {
        int32_t mid = (lo + hi) / 2;
        // Compared as integers, since the order of pointers to unrelated objects is unspecified
        // under <.
        uintptr_t m = reinterpret_cast<uintptr_t>(t.visited[mid]);
        if (m == reinterpret_cast<uintptr_t>(p)) return true;
        if (m < reinterpret_cast<uintptr_t>(p)) lo = mid + 1;
        else hi = mid - 1;
    }
    return false;
}

void VisitedSet_Remove(int32_t position, const void* p)
{
    TextRecursion& t = g_Text;
    // The index must still point at p; otherwise nothing is removed, so that another container's
    // entry is not lost.
    if (position < 0 || position >= t.count || t.visited[position] != p) {
        if (g_pConsole) g_pConsole->Output("This should not happen\n");
        return;
    }
    std::memmove(t.visited + position, t.visited + position + 1, size_t(t.count - position - 1) * sizeof(void*));
    --t.count;
}

int32_t VisitedSet_Count() { return g_Text.count; }

// ---------------------------------------------------------------------------
// Text form.

static void AppendNumber(char** cursor, char** start, int32_t* capacity, double d)
{
    // Large enough for "%.2f" of the largest double: a sign, 309 digits, the point, 2 decimals and
    // the NUL make 314 bytes.
    char buf[400];
    if (std::isnan(d)) {
        AppendStr(cursor, start, capacity, "NaN");
        return;
    }
    if (std::isinf(d)) {
        AppendStr(cursor, start, capacity, d < 0 ? "-inf" : "inf");
        return;
    }
    int64_t t = Real_TruncateToInt64(d);
    // Whole numbers that fit in 64 bits lose the decimals: 3.0 gives "3", 2.5 gives "2.50". 1e20
    // truncates to INT64_MIN, which differs from it, and so takes the two-decimal form.
    if (double(t) == d) std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(t));
    else std::snprintf(buf, sizeof buf, "%.2f", d);
    AppendStr(cursor, start, capacity, buf);
}

// Appends what the struct's toString method returns. Without the hooks, a callable method or a
// string result, nothing is added.
static void AppendStruct(char** cursor, char** start, int32_t* capacity, ZQObjectBase* obj)
{
    RValue fn;
    RValue_InitUndefined(&fn);
    bool found = g_JSObjectHooks.get && g_JSObjectHooks.get(obj, "toString", fn);
    if (found && JS_IsCallable(fn) && g_JSObjectHooks.call) {
        RValue result;
        RValue_InitUndefined(&result);
        g_JSObjectHooks.call(fn.pObj, obj, result);
        if (result.Kind() == VALUE_STRING && result.pString && result.pString->text)
            Append(cursor, start, capacity, result.pString->text, size_t(result.pString->Length()));
        RValue_Free(&result);
    }
    RValue_Free(&fn);
}

void RValue_AppendText(char** cursor, char** start, int32_t* capacity, const RValue* value)
{
    TextRecursion& t = g_Text;
    // The outermost call starts with an empty path. If a toString method called from here builds
    // text itself, that call finds depth above 0 and keeps the path, so a struct reached again
    // through its own toString is still detected.
    if (t.depth == 0) t.count = 0;
    ++t.depth;
    char buf[64];
    switch (value->Kind()) {
    case VALUE_REAL:
        AppendNumber(cursor, start, capacity, value->val);
        break;
    case VALUE_STRING:
        // Strings get quotes just inside an array or struct: "a" alone is written bare, while an
        // array of 1 and "a" becomes [ 1,"a" ].
        if (t.nesting > 0) AppendStr(cursor, start, capacity, "\"");
        if (value->pString && value->pString->text)
            Append(cursor, start, capacity, value->pString->text, size_t(value->pString->Length()));
        if (t.nesting > 0) AppendStr(cursor, start, capacity, "\"");
        break;
    case VALUE_ARRAY: {
        // Raised before the limit test, so the array counts itself: level 1000 is written, and
        // level 1001 adds no text.
        ++t.nesting;
        ScriptArray* a = value->pArray;
        // The list holds just the containers still open, so an array that appears twice side by
        // side is written in full both times, while one met inside itself gives the warning.
        if (!a || VisitedSet_Contains(a)) {
            AppendStr(cursor, start, capacity, "\"Warning: recursive array found\"");
        } else if (t.nesting <= kMaxTextNesting) {
            int32_t at = VisitedSet_Add(a);
            AppendStr(cursor, start, capacity, "[ ");
            for (int32_t i = 0; i < a->length; ++i) {
                if (i > 0) AppendStr(cursor, start, capacity, ",");
                RValue element;
                RValue_InitUndefined(&element);
                RValue_ReadCell(&element, &a->items[i], nullptr, i);
                RValue_AppendText(cursor, start, capacity, &element);
                RValue_Free(&element);
                if (i >= a->length) break;  // a getter may have shrunk nothing, but stay in bounds
            }
            AppendStr(cursor, start, capacity, " ]");
            VisitedSet_Remove(at, a);
        }
        --t.nesting;
        break;
    }
    case VALUE_PTR:
        if (!value->ptr) AppendStr(cursor, start, capacity, "null");
        else {
            std::snprintf(buf, sizeof buf, "%p", value->ptr);
            AppendStr(cursor, start, capacity, buf);
        }
        break;
    case VALUE_UNDEFINED:
        AppendStr(cursor, start, capacity, "undefined");
        break;
    case VALUE_OBJECT: {
        ZQObjectBase* obj = value->pObj;
        if (!obj) {
            AppendStr(cursor, start, capacity, "null");
            break;
        }
        // Raised after the null check, whose break skips the matching decrement.
        ++t.nesting;
        if (VisitedSet_Contains(obj)) {
            AppendStr(cursor, start, capacity, "\"Warning: recursive struct found\"");
        } else if (t.nesting <= kMaxTextNesting) {
            int32_t at = VisitedSet_Add(obj);
            AppendStruct(cursor, start, capacity, obj);
            VisitedSet_Remove(at, obj);
        }
        --t.nesting;
        break;
    }
    case VALUE_INT32:
        std::snprintf(buf, sizeof buf, "%d", value->v32);
        AppendStr(cursor, start, capacity, buf);
        break;
    case VALUE_INT64:
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value->v64));
        AppendStr(cursor, start, capacity, buf);
        break;
    case VALUE_BOOL:
        AppendStr(cursor, start, capacity, value->val != 0.0 ? "1" : "0");
        break;
    case VALUE_REF: {
        char ref[96];
        std::snprintf(ref, sizeof ref, "ref %s %d", RefType_Name(RValue_RefType(value)), RValue_RefIndex(value));
        AppendStr(cursor, start, capacity, ref);
        break;
    }
    case VALUE_UNSET:
        Error_Raise("STRING argument is unset");
        break;
    default:
        break;
    }
    --t.depth;
}

// Returns a block from KN_ALLOC that the caller must release, or null when the first allocation
// fails. The length, if asked for, leaves out the NUL.
char* RValue_ToText(const RValue* value, int32_t* length)
{
    int32_t capacity = 64;
    char* start = static_cast<char*>(KN_ALLOC(uint64_t(capacity)));
    if (!start) return nullptr;
    start[0] = 0;
    char* cursor = start;
    RValue_AppendText(&cursor, &start, &capacity, value);
    if (length) *length = int32_t(cursor - start);
    return start;
}

// ---------------------------------------------------------------------------
// Strict conversions.

namespace {

// Null for a string without a record or without text; the conversions give 0 or false for it and
// raise no error.
const char* StringOf(const RValue* v) { return v->pString ? v->pString->text : nullptr; }

// Structs convert through the standard ToNumber.
double StructToNumber(const RValue* v)
{
    RValue n;
    RValue_InitUndefined(&n);
    F_JS_ToNumber(n, *v, false);
    double d = n.Kind() == VALUE_INT64 ? double(n.v64) : n.Kind() == VALUE_REAL ? n.val : 0.0;
    RValue_Free(&n);
    return d;
}

}  // namespace

// Reals truncate toward zero, and those out of range give INT32_MIN. The return after each
// Error_Raise supplies a result should that call come back.
int32_t RValue_ToInt32(const RValue* v)
{
    switch (v->Kind()) {
    case VALUE_REAL:
    case VALUE_BOOL:
        return Real_TruncateToInt32(v->val);
    case VALUE_STRING: {
        const char* s = StringOf(v);
        if (!s) return 0;
        int32_t out;
        if (!String_ParseInt32(s, &out)) {
            Error_Raise("unable to convert string \"%s\" to integer", s);
            return 0;
        }
        return out;
    }
    case VALUE_ARRAY: Error_Raise("I32 argument is array"); return 0;
    case VALUE_PTR:
    case VALUE_INT32:
    case VALUE_REF:
    case VALUE_INT64:
        // Keeps the low 32 bits with no range check: an int64 of 4294967298 (2^32 + 2) gives 2.
        return int32_t(uint32_t(uint64_t(v->v64)));
    case VALUE_UNDEFINED: Error_Raise("I32 argument is undefined"); return 0;
    case VALUE_OBJECT: return Real_TruncateToInt32(StructToNumber(v));
    case VALUE_UNSET: Error_Raise("I32 argument is unset"); return 0;
    default: Error_Raise("I32 argument incorrect type %d", int(v->Kind())); return 0;
    }
}

int64_t RValue_ToInt64(const RValue* v)
{
    auto fromReal = [](double d) -> int64_t {
        // NaN and the infinities are handled first because Real_TruncateToInt64 turns all of them
        // into INT64_MIN.
        if (std::isnan(d)) return 0;
        if (std::isinf(d)) return d > 0 ? INT64_MAX : INT64_MIN;
        return Real_TruncateToInt64(d);
    };
    switch (v->Kind()) {
    case VALUE_REAL:
    case VALUE_BOOL:
        return fromReal(v->val);
    case VALUE_STRING: {
        const char* s = StringOf(v);
        if (!s) return 0;
        int64_t out;
        if (!String_ParseInt64(s, &out)) {
            Error_Raise("unable to convert string \"%s\" to int64", s);
            return 0;
        }
        return out;
    }
    case VALUE_ARRAY: Error_Raise("INT64 argument is array"); return 0;
    case VALUE_PTR:
    case VALUE_INT64:
        return v->v64;
    case VALUE_INT32:
    case VALUE_REF:
        return int64_t(v->v32);
    case VALUE_UNDEFINED: Error_Raise("I64 argument is undefined"); return 0;
    case VALUE_OBJECT: return fromReal(StructToNumber(v));
    case VALUE_UNSET: Error_Raise("I64 argument is unset"); return 0;
    default: Error_Raise("I64 argument incorrect type %d", int(v->Kind())); return 0;
    }
}

double RValue_ToReal(const RValue* v)
{
    switch (v->Kind()) {
    case VALUE_REAL:
    case VALUE_BOOL:
        return v->val;
    case VALUE_STRING: {
        const char* s = StringOf(v);
        if (!s) return 0.0;
        double out;
        if (!String_TryParseReal(s, &out)) {
            Error_Raise("unable to convert string \"%s\" to number", s);
            return 0.0;
        }
        return out;
    }
    case VALUE_INT32:
    case VALUE_REF:
        return double(v->v32);
    case VALUE_INT64: return double(v->v64);
    case VALUE_OBJECT: return StructToNumber(v);
    case VALUE_UNSET: Error_Raise("REAL argument is unset"); return 0.0;
    default: Error_Raise("REAL argument incorrect type %s", RValue_KindNameOf(v->kind)); return 0.0;
    }
}

// Reals must be above 0.5 and integers above 0, so -1 is false in both forms. Undefined is false
// without an error, unlike in RValue_ToInt32.
bool RValue_ToBool(const RValue* v)
{
    switch (v->Kind()) {
    case VALUE_REAL:
    case VALUE_BOOL:
        return v->val > 0.5;
    case VALUE_STRING: {
        const char* s = StringOf(v);
        if (!s) return false;
        bool out;
        if (!String_TryParseBool(s, &out)) {
            Error_Raise("unable to convert string \"%s\" to bool", s);
            return false;
        }
        return out;
    }
    case VALUE_ARRAY: Error_Raise("bool argument is array"); return false;
    case VALUE_PTR:
    case VALUE_OBJECT:
        return v->ptr != nullptr;
    case VALUE_UNDEFINED: return false;
    case VALUE_INT32:
    case VALUE_REF:
        return v->v32 > 0;
    case VALUE_INT64: return v->v64 > 0;
    case VALUE_UNSET: Error_Raise("bool argument is unset"); return false;
    default: Error_Raise("bool argument incorrect type %d", int(v->Kind())); return false;
    }
}

intptr_t RValue_ToPtr(const RValue* v)
{
    switch (v->Kind()) {
    case VALUE_REAL:
    case VALUE_BOOL:
        return intptr_t(Real_TruncateToInt64(v->val));
    case VALUE_STRING: {
        const char* s = StringOf(v);
        if (!s) return 0;
        // Read in base 16, with or without a 0x prefix: "1F" gives 31. Text without hex digits
        // gives 0 and raises no error.
        return intptr_t(std::strtoll(s, nullptr, 16));
    }
    case VALUE_ARRAY:
    case VALUE_PTR:
    case VALUE_OBJECT:
    case VALUE_INT64:
        return intptr_t(v->v64);
    case VALUE_UNDEFINED: Error_Raise("PTR argument is undefined"); return 0;
    case VALUE_INT32:
    case VALUE_REF:
        return intptr_t(v->v32);
    case VALUE_UNSET: Error_Raise("PTR argument is unset"); return 0;
    default: Error_Raise("PTR argument incorrect type %d", int(v->Kind())); return 0;
    }
}

// Different values can share a hash: the reals 1.2 and 1.9 both give 1, as does undefined. Equal
// hashes therefore do not prove equal values.
uint32_t RValue_Hash(const RValue* v)
{
    switch (v->Kind()) {
    case VALUE_REAL: return uint32_t(Real_TruncateToInt32(v->val));
    case VALUE_STRING: return v->pString ? CRC32_HashString(v->pString->Text()) : 0;
    // Hashes the address of the element storage, not the elements, so the hash changes when that
    // storage moves.
    case VALUE_ARRAY: return v->pArray ? uint32_t(reinterpret_cast<uintptr_t>(v->pArray->items)) : 0;
    case VALUE_UNDEFINED: return 1;
    case VALUE_UNSET: Error_Raise("HASH argument is unset"); return uint32_t(uint64_t(v->v64));
    default: return uint32_t(uint64_t(v->v64));
    }
}

void String_Repeat(RValue* dest, const RValue* text)
{
    // dest carries the count in and the result out, so the count must be read before the text is
    // stored. A count of 3 with "ab" gives "ababab"; a count of 0 or less, or a text that is not a
    // string, gives the empty text.
    int32_t count = RValue_ToInt32(dest);
    const char* s = text->Kind() == VALUE_STRING && text->pString ? text->pString->Text() : "";
    int32_t len = text->Kind() == VALUE_STRING && text->pString ? text->pString->Length() : 0;
    StringBuilder sb;
    for (int32_t i = 0; i < count; ++i) sb.Append(s, len);
    RValue_SetString(dest, sb.Text());
}
