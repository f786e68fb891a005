// JSON conversion and the four JSON builtins (see JSON_Builtins.h).
#include "data/JSON_Builtins.h"

#include <json-c/json.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vm/Struct_Construct.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "vm/JS_Object.h"
#include "core/MemoryManager.h"
#include "core/NumberText.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "core/ValueText.h"
#include "data/DS_List.h"
#include "data/DS_Manager.h"
#include "data/DS_Map.h"

namespace {

// Converts runner values to json-c trees and back, and serves the four JSON builtins on top of
// that. Writing starts at JSON_FromValue or JSON_FromDsMap, which take the data-structure lock and
// descend through ValueToJson, MapToJson and ListToJson; s_path and s_depth are shared by the
// whole descent to stop cycles and excess depth. Reading goes through ParseChecked, after which
// the tree becomes either marked maps and lists (JSON_ObjectToDsMap) or structs and arrays
// (JSON_ToValue). Whoever obtains a tree releases it with json_object_put, and only after its text
// has been used.
const char kNaN[] = "@@nan$$";
const char kInf[] = "@@infinity$$";
const char kNegInf[] = "@@-infinity$$";

// ---------------------------------------------------------------------------
// Values to JSON.

// Containers on the path being written (arrays, maps, lists; structs are
// tracked by the struct walk) and the nesting so far.
std::vector<const void*> s_path;
// Kept outside the functions because elements re-enter through JSON_FromValue, and the count has
// to continue across that call. It is touched only while the data-structure lock is held.
int s_depth = 0;

// Looks only at the containers currently open, so an array that occurs twice side by side is
// written twice, while one that contains itself yields null at the inner occurrence.
bool OnPath(const void* p) {
    for (const void* q : s_path)
        if (q == p) return true;
    return false;
}

// Scope guard for one level of nesting: early returns and normal exits both undo the depth and the
// path entry. Instances must be destroyed in reverse order of creation, since the destructor pops
// whatever is last. A null container counts towards the depth without entering the path.
struct Nest {
    const void* p;
    explicit Nest(const void* container) : p(container) {
        ++s_depth;
        if (p) s_path.push_back(p);
    }
    ~Nest() {
        --s_depth;
        if (p) s_path.pop_back();
    }
};

// JSON has no spelling for NaN or the infinities, so those leave as marker strings that
// StringToValue recognises. Other numbers keep the exact text made here, because
// json_object_new_double_s prints the given text instead of formatting the double again.
json_object* NewNumber(double d) {
    if (std::isnan(d)) return json_object_new_string(kNaN);
    if (std::isinf(d)) return json_object_new_string(d > 0 ? kInf : kNegInf);
    char buf[64];
    size_t n = Number_ToShortestText(d, buf);
    // Adds ".0" to a text with neither point nor exponent, so 5 is written as 5.0. The size test
    // leaves room for the two characters and the terminator.
    if (!std::memchr(buf, '.', n) && !std::memchr(buf, 'e', n) && n + 2 < sizeof buf) {
        buf[n++] = '.';
        buf[n++] = '0';
    }
    buf[n] = 0;
    return json_object_new_double_s(d, buf);
}

// Chooses among three forms. Values in the 32-bit range become JSON integers; larger ones that a
// double holds exactly go through NewNumber; the rest become marker strings. For example,
// 9007199254740993 would round to 9007199254740992 as a double, so it is written as
// "@i64@20000000000001$i64$".
json_object* NewInt64(int64_t v) {
    if (v >= -2147483647LL && v <= 2147483646LL) return json_object_new_int64(v);
    const double d = double(v);
    // The range test comes first because converting a double outside int64 back to an integer is
    // undefined. The largest int64 rounds up to 9223372036854775808.0, fails the upper bound and
    // takes the marker form.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && int64_t(d) == v) return NewNumber(d);
    char buf[48];
    std::snprintf(buf, sizeof buf, "@i64@%llx$i64$", (unsigned long long)v);
    return json_object_new_string(buf);
}

// The map or list a marked value names, when it still is the one marked.
void* MarkedTarget(const RValue* v, int32_t dsType) {
    // Works on a copy without the mark bits and the serial, so that the kind test and the index
    // conversion see an ordinary handle and the caller's value stays unchanged.
    RValue plain = *v;
    plain.kind &= KIND_MASK;
    plain.flags = 0;
    const uint32_t k = plain.Kind();
    int32_t index = -1;
    if (k == VALUE_REF) index = RValue_RefIndex(&plain);
    else if (k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_BOOL)
        index = RValue_ToInt32(&plain);
    void* target = DS_Table(dsType).At(index);
    // MarkedHandle stores the container's serial in flags. A different serial under the same index
    // means the slot now holds another container, which must not be written in place of the marked
    // one. Zero flags skip the comparison.
    if (target && v->flags != 0 && DS_SerialOf(dsType, index) != v->flags) return nullptr;
    return target;
}

json_object* MapToJson(CDS_Map* m);

// A missing list, a list already on the path and one beyond the depth bound all give null, which
// json-c prints as JSON null. The parent container is still written in full.
json_object* ListToJson(CDS_List* l) {
    if (!l || OnPath(l) || s_depth >= kJsonMaxDepth) return nullptr;
    Nest nest(l);
    json_object* arr = json_object_new_array_ext(l->Size());
    for (int32_t i = 0; i < l->Size(); ++i) json_object_array_add(arr, JSON_FromValue(l->Get(i)));
    return arr;
}

json_object* ValueToJson(const RValue* v) {
    // The marks are tested before the kind, because a marked handle is otherwise an ordinary
    // reference and would be written as its bare index further down.
    if (v->kind & kDSMapFlag) return MapToJson(static_cast<CDS_Map*>(MarkedTarget(v, kDSMap)));
    if (v->kind & kDSListFlag) return ListToJson(static_cast<CDS_List*>(MarkedTarget(v, kDSList)));
    switch (v->Kind()) {
    case VALUE_REAL: return NewNumber(v->val);
    case VALUE_STRING: {
        const char* t = RValue_StringText(v);
        return json_object_new_string_len(t, int(std::strlen(t)));
    }
    case VALUE_ARRAY: {
        ScriptArray* a = v->pArray;
        if (!a || OnPath(a) || s_depth >= kJsonMaxDepth) return nullptr;
        Nest nest(a);
        const int32_t n = Array_GetLength(a);
        json_object* arr = json_object_new_array_ext(n > 0 ? n : 1);
        // The length is read anew each round; n only sizes the new array. Each element is read
        // into a temporary that is released once its JSON node exists.
        for (int32_t i = 0; i < Array_GetLength(a); ++i) {
            RValue e;
            RValue_InitUndefined(&e);
            RValue_ReadCell(&e, Array_GetElement(a, i), nullptr, i);
            json_object_array_add(arr, ValueToJson(&e));
            RValue_Release(&e);
        }
        return arr;
    }
    case VALUE_PTR: {
        if (!v->ptr) return nullptr;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%p", v->ptr);
        return json_object_new_string(buf);
    }
    case VALUE_OBJECT: {
        if (!v->pObj || v->pObj->m_objectKind == OBJECT_KIND_SCRIPTREF || s_depth >= kJsonMaxDepth) return nullptr;
        Nest nest(nullptr);  // the struct walk keeps its own path against cycles
        return JS_StructToJson(v->pObj);
    }
    case VALUE_INT32: return json_object_new_int64(v->v32);
    // Only the index is written, so the reference type is lost and the value reads back as a plain
    // number.
    case VALUE_REF: return json_object_new_int64(RValue_RefIndex(v));
    case VALUE_INT64: return NewInt64(v->v64);
    case VALUE_BOOL: return json_object_new_boolean(v->val != 0.0);
    default: return nullptr;
    }
}

// Keys become text, as JSON member names must be strings. When a number key and a string key have
// the same text, json_object_object_add replaces the earlier member, so the one visited later
// stays.
json_object* MapToJson(CDS_Map* m) {
    if (!m || OnPath(m) || s_depth >= kJsonMaxDepth) return nullptr;
    Nest nest(m);
    json_object* obj = json_object_new_object();
    for (CDS_Map::Node* n = m->First(); n; n = m->Next(n)) {
        std::string name;
        if (n->key.Kind() == VALUE_STRING) {
            name = RValue_StringText(&n->key);
        } else if (char* t = RValue_ToText(&n->key)) {
            name = t;
            KN_FREE(t);
        }
        json_object_object_add(obj, name.c_str(), JSON_FromValue(&n->value));
    }
    return obj;
}

// The returned text belongs to the tree and dies with it: callers copy or store it before
// json_object_put.
const char* ToText(json_object* tree, bool pretty) {
    return json_object_to_json_string_ext(tree, (pretty ? JSON_C_TO_STRING_PRETTY : JSON_C_TO_STRING_PLAIN));
}

// ---------------------------------------------------------------------------
// JSON to values.

// Integer literals of 19 digits or more may lie outside int64, which json-c
// would clamp; written as reals they read as the nearest number instead (the
// same number an integer in range converts to).
bool WidenLongIntegers(const char* text, std::string* out) {
    bool inString = false, changed = false;
    size_t copied = 0;
    for (size_t i = 0; text[i]; ++i) {
        const char c = text[i];
        if (inString) {
            // Stepping over the escaped character keeps a \" inside a string from ending it, which
            // would make digits in the remaining string look like literals.
            if (c == '\\' && text[i + 1]) ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
            continue;
        }
        if (c < '0' || c > '9') continue;
        // Only a number's integer part: digits after a point or in an
        // exponent are no integer literal (widening them would break the text).
        const char before = i ? text[i - 1] : ' ';
        // Recognises the exponent digits in 1e-5 or 1E+5. In -5 the sign has no e before it, so
        // the digits count as an integer part.
        const bool signedExponent = (before == '-' || before == '+') && i > 1 && (text[i - 2] == 'e' || text[i - 2] == 'E');
        const bool inNumber = before == '.' || before == 'e' || before == 'E' || signedExponent;
        size_t j = i;
        while (text[j] >= '0' && text[j] <= '9') ++j;
        // Eighteen digits always fit an int64, so shorter runs stay as they are. A run followed by
        // a point or an exponent is already a real.
        if (!inNumber && j - i >= 19 && text[j] != '.' && text[j] != 'e' && text[j] != 'E') {
            out->append(text + copied, j - copied);
            out->append(".0");
            copied = j;
            changed = true;
        }
        // The loop's own increment then lands on the first character after the digits, which may
        // be a quote and must be examined.
        i = j - 1;
    }
    if (changed) out->append(text + copied);
    return changed;
}

// The reverse of the marker strings from NewNumber and NewInt64; all other text stays a string.
// The leading @ is a quick filter that spares ordinary strings the comparisons.
void StringToValue(const char* s, int len, RValue* out) {
    if (s[0] == '@') {
        if (std::strcmp(s, kNaN) == 0) return RValue_InitReal(out, std::nan(""));
        if (std::strcmp(s, kInf) == 0) return RValue_InitReal(out, INFINITY);
        if (std::strcmp(s, kNegInf) == 0) return RValue_InitReal(out, -INFINITY);
        // Prefix and suffix take five characters each, so a length above 10 leaves at least one
        // character between them. The hex scan stops at the $ of the suffix.
        if (len > 10 && std::strncmp(s, "@i64@", 5) == 0 && std::strcmp(s + len - 5, "$i64$") == 0) {
            unsigned long long bits = 0;
            if (std::sscanf(s, "@i64@%llx", &bits) != 1) bits = 0;
            return RValue_InitInt64(out, int64_t(bits));
        }
    }
    RValue_InitStringN(out, s, uint32_t(len));
}

// A number, a special string or a plain string; false for other node kinds.
bool ScalarToValue(json_object* node, RValue* out) {
    switch (json_object_get_type(node)) {
    // Booleans and integers both turn into reals, so true reads as 1 and 9007199254740993 rounds
    // to 9007199254740992. Integers that need all their bits arrive as marker strings instead.
    case json_type_boolean: RValue_InitReal(out, json_object_get_boolean(node) ? 1 : 0); return true;
    case json_type_double: RValue_InitReal(out, json_object_get_double(node)); return true;
    case json_type_int: RValue_InitReal(out, double(json_object_get_int64(node))); return true;
    case json_type_string:
        StringToValue(json_object_get_string(node), json_object_get_string_len(node), out);
        return true;
    default: return false;
    }
}

// Makes the handle that MarkedTarget later checks: the flag says whether a map or a list is meant,
// and the serial ties it to this very container rather than to the index alone.
RValue MarkedHandle(int32_t dsType, int32_t index, uint32_t flag) {
    RValue v;
    RValue_InitRef(&v, DS_RefTypeOf(dsType), index);
    v.kind |= flag;
    v.flags = DS_SerialOf(dsType, index);
    return v;
}

int32_t ArrayToDsList(json_object* array);

// Member values of maps (null: a null pointer) and list elements (null:
// undefined); nested objects and arrays become marked maps and lists.
void NodeToDsValue(json_object* node, RValue* out, bool inList) {
    if (!node) {
        if (inList) RValue_InitUndefined(out);
        else RValue_InitPtr(out, nullptr);
        return;
    }
    switch (json_object_get_type(node)) {
    case json_type_object: *out = MarkedHandle(kDSMap, JSON_ObjectToDsMap(node), kDSMapFlag); return;
    case json_type_array: *out = MarkedHandle(kDSList, ArrayToDsList(node), kDSListFlag); return;
    default:
        if (!ScalarToValue(node, out)) RValue_InitUndefined(out);
    }
}

void FillMap(CDS_Map* m, json_object* object) {
    json_object_object_foreach(object, key, val) {
        RValue k;
        RValue_InitString(&k, key);
        // Present keys keep their value, which makes filling an existing map add only what it
        // lacks. Testing before the conversion also avoids creating nested maps and lists that no
        // entry would refer to.
        if (!m->Find(&k)) {
            RValue v;
            NodeToDsValue(val, &v, false);
            m->Add(&k, &v);
            RValue_Release(&v);
        }
        RValue_Free(&k);
    }
}

int32_t ArrayToDsList(json_object* array) {
    const int32_t index = DS_ListCreate();
    CDS_List* l = static_cast<CDS_List*>(DS_Table(kDSList).At(index));
    const size_t n = json_object_array_length(array);
    for (size_t i = 0; i < n; ++i) {
        RValue v;
        NodeToDsValue(json_object_array_get_idx(array, i), &v, true);
        l->Add(&v);
        RValue_Release(&v);
    }
    return index;
}

json_object* ParseChecked(const char* text, bool* failed);

// ---------------------------------------------------------------------------
// Builtins.

void F_JsonEncode(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    // Set first, so that a call without arguments or with a missing map answers an empty string.
    RValue_SetString(&result, "");
    if (argc < 1) return;
    RValue plain = args[0];
    // A handle taken out of a decoded map still carries its mark bits; they are removed so that
    // the kind test sees the plain reference.
    plain.kind &= KIND_MASK;
    const int32_t index = plain.Kind() == VALUE_REF ? RValue_RefIndex(&plain) : RValue_ToInt32(&plain);
    const bool pretty = argc > 1 && Arg_GetBool(args, 1);
    DSLockGuard lock;
    json_object* tree = JSON_FromDsMap(index);
    if (!tree) return;
    RValue_SetString(&result, ToText(tree, pretty));
    json_object_put(tree);
}

// The answer is a map whatever the input. An object's members become its entries; anything else
// goes under the key "default", so "[1,2]" gives a map whose "default" is a list. Text that does
// not parse is kept there as a string, as is the text null, since JSON_Parse answers null for
// both.
void F_JsonDecode(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    json_object* holder = nullptr;
    json_object* parsed = nullptr;
    if (args[0].Kind() == VALUE_STRING) {
        const char* text = Arg_GetString(args, 0);
        parsed = JSON_Parse(text);
        if (parsed && json_object_get_type(parsed) == json_type_object) {
            holder = parsed;
            parsed = nullptr;
        } else if (!parsed) {
            parsed = json_object_new_string(text);
        }
    } else {
        parsed = NewNumber(Arg_GetReal(args, 0));
    }
    if (!holder) {
        holder = json_object_new_object();
        // On success the holder owns parsed and one put frees both. After a failure parsed is
        // still separate and needs its own put.
        if (json_object_object_add(holder, "default", parsed) != 0) {
            json_object_put(parsed);
            json_object_put(holder);
            DS_SetHandle(result, kDSMap, -1);
            return;
        }
    }
    DSLockGuard lock;
    DS_SetHandle(result, kDSMap, JSON_ObjectToDsMap(holder));
    json_object_put(holder);
}

void F_JsonStringify(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 1) {
        Error_Raise("json_stringify expects a parameter");
        return;
    }
    const bool pretty = argc > 1 && Arg_GetBool(args, 1);
    json_object* tree = JSON_FromValue(&args[0]);
    RValue_SetString(&result, tree ? ToText(tree, pretty) : "null");
    json_object_put(tree);
}

void F_JsonParse(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    if (args[0].Kind() != VALUE_STRING) {
        Error_Raise("json_parse : expects a string argument");
        return;
    }
    if (!args[0].pString || !args[0].pString->text) return;
    bool failed;
    json_object* tree = ParseChecked(RValue_StringText(&args[0]), &failed);
    if (failed) {
        Error_Raise("JSON parse error");
        return;
    }
    // The value is built completely before result is released. It is then moved by plain
    // assignment, so v must not be released afterwards.
    RValue v;
    JSON_ToValue(tree, &v);
    json_object_put(tree);
    RValue_Release(&result);
    result = v;
}

const BuiltinImpl kJSONBuiltinsImpls[] = {
    {"json_encode", F_JsonEncode},
    {"json_decode", F_JsonDecode},
    {"json_stringify", F_JsonStringify},
    {"json_parse", F_JsonParse},
};

// Parses with the depth bound; err tells a parse failure from JSON null.
json_object* ParseChecked(const char* text, bool* failed) {
    *failed = false;
    // Declared here because text may point into it until parsing ends.
    std::string widened;
    if (WidenLongIntegers(text, &widened)) text = widened.c_str();
    json_tokener* tok = json_tokener_new_ex(kJsonMaxDepth);
    if (!tok) {
        *failed = true;
        return nullptr;
    }
    // Length -1 makes the tokener read up to and including the terminator, which is how a bare
    // number such as 12 is known to be finished. Truncated text leaves the tokener waiting for
    // more, which also counts as failure.
    json_object* tree = json_tokener_parse_ex(tok, text, -1);
    if (json_tokener_get_error(tok) != json_tokener_success) {
        json_object_put(tree);
        tree = nullptr;
        *failed = true;
    }
    json_tokener_free(tok);
    return tree;
}

}  // namespace

json_object* JSON_FromValue(const RValue* value) {
    if (!value) return nullptr;
    DSLockGuard lock;
    return ValueToJson(value);
}

json_object* JSON_FromDsMap(int32_t mapIndex) {
    DSLockGuard lock;
    return MapToJson(static_cast<CDS_Map*>(DS_Table(kDSMap).At(mapIndex)));
}

void JSON_ToValue(json_object* node, RValue* out) {
    if (!node) return RValue_InitPtr(out, nullptr);
    switch (json_object_get_type(node)) {
    case json_type_object: {
        Struct_InitPlain(out);
        ZQObjectBase* obj = out->pObj;
        // Keeps the new struct alive while its members are converted, as that allocates further
        // objects and could start a collection.
        GCRootScope root(obj);
        json_object_object_foreach(node, key, val) {
            RValue v;
            JSON_ToValue(val, &v);
            obj->AddValue(key, &v, 0);
            RValue_Release(&v);
        }
        return;
    }
    case json_type_array: {
        ScriptArray* a = Array_Create();
        RValue_InitArray(out, a);
        const size_t n = json_object_array_length(node);
        Array_Reserve(a, int32_t(n));
        for (size_t i = 0; i < n; ++i) {
            RValue v;
            JSON_ToValue(json_object_array_get_idx(node, i), &v);
            Array_Append(a, &v);
            RValue_Release(&v);
        }
        return;
    }
    default:
        if (!ScalarToValue(node, out)) RValue_InitPtr(out, nullptr);
    }
}

json_object* JSON_Parse(const char* text) {
    bool failed;
    return text ? ParseChecked(text, &failed) : nullptr;
}

// Unlike JSON_Parse, this tells the text null, which gives true and a null pointer, from a
// failure, which gives false and leaves out undefined.
bool JSON_ParseToValue(RValue* out, const char* text) {
    RValue_InitUndefined(out);
    if (!text) return true;
    bool failed;
    json_object* tree = ParseChecked(text, &failed);
    if (failed) return false;
    JSON_ToValue(tree, out);
    json_object_put(tree);
    return true;
}

char* JSON_EncodeDsMap(int32_t mapIndex) {
    DSLockGuard lock;
    json_object* tree = JSON_FromDsMap(mapIndex);
    if (!tree) return nullptr;
    const char* t = ToText(tree, false);
    const size_t n = std::strlen(t);
    // The copy includes the terminator and is made before the put, since t lies inside the tree.
    // The caller owns it.
    char* copy = static_cast<char*>(KN_ALLOC(n + 1));
    if (copy) std::memcpy(copy, t, n + 1);
    json_object_put(tree);
    return copy;
}

int32_t JSON_DecodeToDsMap(const char* text, int32_t mapIndex) {
    json_object* tree = JSON_Parse(text);
    if (!tree) return -1;
    int32_t result = -1;
    DSLockGuard lock;
    if (mapIndex < 0) {
        if (json_object_get_type(tree) == json_type_object) result = JSON_ObjectToDsMap(tree);
    } else if (auto* m = static_cast<CDS_Map*>(DS_Table(kDSMap).At(mapIndex));
               m && json_object_get_type(tree) == json_type_object) {
        FillMap(m, tree);
    }
    json_object_put(tree);
    return result;
}

// The map is stored in its slot before it is filled: nested objects come back here for slots of
// their own, and this one has to be occupied by then. The serial is also set beforehand, ready for
// MarkedHandle to read.
int32_t JSON_ObjectToDsMap(json_object* object) {
    DSLockGuard lock;
    auto* m = new CDS_Map(256);
    m->serial = DS_NextSerial();
    const int32_t index = DS_NewMapSlot();
    DS_Table(kDSMap).Store(index, m);
    FillMap(m, object);
    return index;
}

void JSON_ProvideBuiltins() {
    // Gives the struct walk its way back into this converter for member values, so structs holding
    // maps, lists or arrays use the same depth count and path.
    g_JSValueToJson = JSON_FromValue;
    Builtin_Provide(kJSONBuiltinsImpls);
}
