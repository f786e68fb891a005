// Effect types from their JSON descriptions, effect values and the effects
// manager (see Effects.h).
#include "room/Effects.h"

#include <json-c/json.h>

#include <cstdlib>
#include <cstring>

#include "core/Args.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "vm/JS_Object.h"
#include "core/MemoryManager.h"
#include "core/Code_Function.h"
#include "core/ValueText.h"
#include "core/ScriptArray.h"
#include "room/FilterHost.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Shader.h"
#include "room/Room_Class.h"
#include "room/Room_Draw.h"
#include "room/Room_Layers.h"
#include "room/Room_Main.h"
#include "game/Run_Main.h"
#include "game/Runner_Form.h"
#include "vm/Script_Main.h"

// Turns JSON descriptions into EffectInfo records, builds live effects from them and runs those
// effects on room layers. Descriptions come from the FEDS chunk, from a script global, or are made
// up from the name; the manager caches them by name. CreateEffect pairs such a record with a
// shader host or a constructed script struct inside an EffectInstance, whose parameters are
// ordinary members of that object. Init must run before effects are used, since it makes the root
// object and fills the rooms; after that Step runs once a frame, and its frame counter also ages
// the pooled temporary surfaces.
EffectsManager g_EffectsManager;
EffectServices g_EffectServices;

namespace {

constexpr uint32_t kMember = PROPFLAG_ENUMERABLE | PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE;

// Last serial handed out, shared by all instances.
int32_t s_serial = 0;

// Uses malloc because the Free methods release these strings with std::free. A null input gives
// null, so an absent JSON field stays null in the record.
char* CopyText(const char* s) {
    if (!s) return nullptr;
    const size_t n = std::strlen(s) + 1;
    char* d = static_cast<char*>(std::malloc(n));
    if (d) std::memcpy(d, s, n);
    return d;
}
// Neither argument may be null. Copying nb + 1 bytes of the second text brings its terminator
// along.
char* JoinText(const char* a, const char* b) {
    const size_t na = std::strlen(a), nb = std::strlen(b);
    char* d = static_cast<char*>(std::malloc(na + nb + 1));
    if (!d) return nullptr;
    std::memcpy(d, a, na);
    std::memcpy(d + na, b, nb + 1);
    return d;
}
bool StartsWith(const char* s, const char* prefix) { return s && std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// The returned text belongs to the JSON object and dies with the tree, so anything kept longer
// must go through CopyText. A value of another type counts as absent.
const char* StringOf(json_object* obj, const char* key) {
    json_object* v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_string)) return nullptr;
    return json_object_get_string(v);
}
int32_t IntOf(json_object* obj, const char* key) {
    json_object* v = nullptr;
    // json-c represents a JSON null as a null pointer, so a key can be present while v is null;
    // both cases give 0.
    if (!json_object_object_get_ex(obj, key, &v) || !v) return 0;
    return json_object_get_int(v);
}

// Stores one JSON value as element i of a block of the parameter's type.
void StoreElement(void* block, int32_t type, int32_t i, json_object* v, bool textToo) {
    switch (type) {
        case EFFECT_PARAM_FLOAT: static_cast<float*>(block)[i] = float(json_object_get_double(v)); break;
        case EFFECT_PARAM_INT: static_cast<int32_t*>(block)[i] = json_object_get_int(v); break;
        case EFFECT_PARAM_BOOL:
            // With textToo false, the element keeps the zero from calloc. ParseParameter passes
            // false for limits, which are therefore only filled for floats and ints.
            if (textToo) static_cast<uint8_t*>(block)[i] = json_object_get_boolean(v) ? 1 : 0;
            break;
        case EFFECT_PARAM_SAMPLER:
            if (textToo && json_object_is_type(v, json_type_string))
                static_cast<char**>(block)[i] = CopyText(json_object_get_string(v));
            break;
        default: break;
    }
}

// A value block from an array (its first min(length, count) entries) or,
// for a scalar parameter, from a single value; null when there is neither.
void* MakeBlock(const EffectParamInfo& p, json_object* v, bool textToo) {
    const int32_t count = p.ValueCount();
    const int32_t size = p.ElementSize();
    // An unknown type has element size 0, so it never gets a block.
    if (!v || size == 0) return nullptr;
    const bool scalar = p.elements == 1 && p.arraySize == 0;
    if (json_object_is_type(v, json_type_array)) {
        if (count <= 0) return nullptr;
        // Zeroed memory covers entries the array does not supply: for four floats, [1, 0.5]
        // becomes 1, 0.5, 0, 0. Surplus entries are ignored.
        void* block = std::calloc(size_t(count), size_t(size));
        if (!block) return nullptr;
        const size_t n = std::min<size_t>(json_object_array_length(v), size_t(count));
        for (size_t i = 0; i < n; ++i) StoreElement(block, p.type, int32_t(i), json_object_array_get_idx(v, i), textToo);
        return block;
    }
    // A lone value cannot fill a vector or array parameter, so those get no block instead of a
    // partly filled one.
    if (!scalar) return nullptr;
    void* block = std::calloc(1, size_t(size));
    if (block) StoreElement(block, p.type, 0, v, textToo);
    return block;
}

// The order matters: type, elements and arraySize must be settled before the first MakeBlock call,
// which sizes its memory from them.
void ParseParameter(EffectParamInfo* p, json_object* o) {
    p->name = CopyText(StringOf(o, "name"));
    p->displayName = CopyText(StringOf(o, "displayname"));
    if (const char* t = StringOf(o, "type")) {
        if (!std::strcmp(t, "float")) p->type = EFFECT_PARAM_FLOAT;
        else if (!std::strcmp(t, "int")) p->type = EFFECT_PARAM_INT;
        else if (!std::strcmp(t, "bool")) p->type = EFFECT_PARAM_BOOL;
        else if (!std::strcmp(t, "sampler")) p->type = EFFECT_PARAM_SAMPLER;
    }
    // Negative counts from a damaged description would size blocks wrongly.
    p->elements = std::max(0, IntOf(o, "elements"));
    // A missing arraysize gives 0, which marks a parameter that is not an array; together with one
    // element that makes it a scalar.
    p->arraySize = std::max(0, IntOf(o, "arraysize"));
    // Bound the block sizes: a description asking for billions of values
    // is not a real effect.
    if (int64_t(p->elements) * std::max(1, p->arraySize) > (1 << 20)) p->elements = p->arraySize = 0;
    // An array wins over a single value, whichever of the two keys holds it.
    json_object* d = nullptr;
    json_object* arr = nullptr;
    for (const char* key : {"defaults", "default"})
        if (!arr && json_object_object_get_ex(o, key, &d) && json_object_is_type(d, json_type_array)) arr = d;
    if (arr) {
        // textToo is true here so that booleans and sampler names are stored as well.
        p->defaults = MakeBlock(*p, arr, true);
    } else if (p->elements == 1 && p->arraySize == 0) {
        // Reached when neither key holds an array. A JSON null leaves single null, so the search
        // goes on to the other key.
        json_object* single = nullptr;
        for (const char* key : {"default", "defaults"})
            if (!single && json_object_object_get_ex(o, key, &d)) single = d;
        if (single) p->defaults = MakeBlock(*p, single, true);
    }
    json_object* m = nullptr;
    if (json_object_object_get_ex(o, "min", &m)) {
        // Free releases strings inside defaults only, so limits must not contain copied text;
        // passing false ensures that.
        p->minimum = MakeBlock(*p, m, false);
    }
    if (json_object_object_get_ex(o, "max", &m)) {
        p->maximum = MakeBlock(*p, m, false);
    }
    if (p->type == EFFECT_PARAM_SAMPLER) {
        if (const char* opts = StringOf(o, "options")) {
            std::string s(opts);
            size_t start = 0;
            // The limit includes s.size() so that a last empty word still ends the loop. For
            // "repeat|filter", start goes 0, 7, 14, and 14 exceeds the length 13.
            while (start <= s.size()) {
                size_t bar = s.find('|', start);
                if (bar == std::string::npos) bar = s.size();
                const std::string word = s.substr(start, bar - start);
                if (word == "repeat") p->repeat = 1;
                else if (word == "filter") p->filter = 1;
                start = bar + 1;
            }
        }
    }
}

// Expects a freshly made record, since it overwrites pointers without releasing them. A root that
// is no object leaves the record untouched, and TryParse still returns true, so LoadChunk checks
// the name and kind afterwards.
void FillInfo(EffectInfo* info, json_object* root) {
    if (!json_object_is_type(root, json_type_object)) return;
    info->name = CopyText(StringOf(root, "name"));
    info->displayName = CopyText(StringOf(root, "displayname"));
    const char* type = StringOf(root, "type");
    if (type && !std::strcmp(type, "filter")) info->kind = EFFECT_KIND_FILTER;
    else if (type && !std::strcmp(type, "effect")) info->kind = EFFECT_KIND_EFFECT;
    const char* name = info->name ? info->name : "";
    if (info->kind == EFFECT_KIND_EFFECT) info->targetName = CopyText(name);
    else info->targetName = JoinText(name, "_shader");
    json_object* params = nullptr;
    if (!json_object_object_get_ex(root, "parameters", &params) || !json_object_is_type(params, json_type_array))
        return;
    const size_t n = json_object_array_length(params);
    if (n == 0) return;
    // Sized for all array entries, though paramCount only grows for valid ones. Skipped entries
    // leave no gap, so 0 to paramCount - 1 are always constructed.
    info->params = static_cast<EffectParamInfo*>(std::calloc(n, sizeof(EffectParamInfo)));
    if (!info->params) return;
    for (size_t i = 0; i < n; ++i) {
        json_object* o = json_object_array_get_idx(params, i);
        if (!json_object_is_type(o, json_type_object)) {
            g_pConsole->Output("Malformed parameter in filter/effect %s\n", name);
            continue;
        }
        EffectParamInfo* p = new (&info->params[info->paramCount++]) EffectParamInfo();
        ParseParameter(p, o);
    }
}

// The result is owned by the caller, who must release it with json_object_put. Null means no text,
// a syntax error, nesting deeper than the limit, or a document that is just null.
json_object* ParseJson(const char* text) {
    if (!text) return nullptr;
    json_tokener* tok = json_tokener_new_ex(kJsonMaxDepth);
    if (!tok) return nullptr;
    json_object* tree = json_tokener_parse_ex(tok, text, -1);
    // Unfinished text also ends in a state other than success, so a truncated description is
    // refused.
    if (json_tokener_get_error(tok) != json_tokener_success) {
        json_object_put(tree);
        tree = nullptr;
    }
    json_tokener_free(tok);
    return tree;
}

// Pairs calloc with placement new, so the record must go through DeleteInfo and not through
// delete.
EffectInfo* NewInfo() { return new (std::calloc(1, sizeof(EffectInfo))) EffectInfo(); }
void DeleteInfo(EffectInfo* info) {
    if (!info) return;
    info->Free();
    std::free(info);
}

void SetMember(ZQObjectBase* obj, const char* name, const RValue* v) {
    if (obj && name) obj->AddValue(name, v, kMember);
}

// A member cell without creating it.
RValue* ExistingMember(ZQObjectBase* obj, const char* name) {
    bool found = false;
    RValue* cell = Struct_GetMember(obj, name, &found);
    return found ? cell : nullptr;
}

bool IsMethod(const RValue* v) {
    // Checks the object kind too, so a plain struct stored under a method's name is not called.
    return v && v->Kind() == VALUE_OBJECT && v->pObj && v->pObj->m_objectKind == OBJECT_KIND_SCRIPTREF;
}

// "@@Dispose@@" of an effect struct: its own "cleanup", when it has one.
void EffectStructDispose(RValue& result, CInstance* self, CInstance*, int32_t, RValue*) {
    RValue_InitUndefined(&result);
    ZQObjectBase* obj = reinterpret_cast<ZQObjectBase*>(self);
    // Testing first makes cleanup optional: a struct without it is disposed of quietly.
    if (obj && IsMethod(ExistingMember(obj, "cleanup"))) Struct_CallMethod(obj, "cleanup", 0, nullptr);
}

// Keeps the manager's root object alive; m_root is a plain pointer that the collector would
// otherwise not know about.
void RootProvider(GCRootSink sink) {
    if (ZQObjectBase* r = g_EffectsManager.RootObject()) sink(r);
}

}  // namespace

// ---------------------------------------------------------------------------
// Types.

int32_t EffectParamInfo::ElementSize() const {
    switch (type) {
        case EFFECT_PARAM_FLOAT:
        case EFFECT_PARAM_INT: return 4;
        case EFFECT_PARAM_BOOL: return 1;
        case EFFECT_PARAM_SAMPLER: return int32_t(sizeof(char*));
        default: return 0;
    }
}

// Relies on type, elements and arraySize being the same as when the blocks were made, as they
// decide whether defaults holds strings and how many. The reset at the end makes a second call
// harmless.
void EffectParamInfo::Free() {
    std::free(name);
    std::free(displayName);
    if (type == EFFECT_PARAM_SAMPLER && defaults) {
        char** texts = static_cast<char**>(defaults);
        // Treats a scalar as one string, matching the single element MakeBlock allocates for it.
        const int32_t n = (elements == 1 && arraySize == 0) ? 1 : ValueCount();
        for (int32_t i = 0; i < n; ++i) std::free(texts[i]);
    }
    std::free(defaults);
    std::free(minimum);
    std::free(maximum);
    *this = EffectParamInfo();
}

// Releases the contents but not the record itself; DeleteInfo does both.
void EffectInfo::Free() {
    std::free(name);
    std::free(displayName);
    std::free(targetName);
    for (int32_t i = 0; i < paramCount; ++i) params[i].Free();
    std::free(params);
    *this = EffectInfo();
}

// Returns false only when no tree could be made, leaving info unchanged. True means the text was
// JSON, not that it described a usable effect.
bool EffectInfo::TryParse(EffectInfo* info, const char* json) {
    json_object* root = ParseJson(json);
    if (!root) return false;
    FillInfo(info, root);
    // Can drop the whole tree here because FillInfo copied the strings it keeps.
    json_object_put(root);
    return true;
}

// The raising variant, used for text that comes from a script global; LoadChunk uses TryParse so
// that one bad record does not stop the rest.
void EffectInfo::Parse(EffectInfo* info, const char* json) {
    if (!TryParse(info, json)) Error_Raise("JSON parse error");
}

// Exact, case-sensitive search. GetParameter and SetParameter use it to refuse names the
// description does not declare.
const EffectParamInfo* EffectInfo::FindParam(const char* paramName) const {
    if (!paramName) return nullptr;
    for (int32_t i = 0; i < paramCount; ++i)
        if (params[i].name && !std::strcmp(params[i].name, paramName)) return &params[i];
    return nullptr;
}

// ---------------------------------------------------------------------------
// Effect values.

EffectInstance::EffectInstance(ZQObjectBase* object, EffectInfo* type)
    : ZQObjectBase(0, VALUE_UNSET), effectObject(object), info(type) {
    Object_Register(this, OBJECT_KIND_EFFECTINSTANCE);
    m_className = "EffectInstance";
    serial = ++s_serial;
    // Restarting here avoids overflowing a signed integer: one instance gets INT32_MAX and the one
    // after it gets 0.
    if (s_serial == INT32_MAX) s_serial = -1;  // the next one is 0
    // Tells the collector about the new reference from this instance to the effect object.
    if (object) GC_WriteBarrier(this, object);
}

bool EffectInstance::Mark(uint32_t* bitmap, uint32_t bitCount) {
    if (!ZQObjectBase::Mark(bitmap, bitCount)) return false;
    // The effect object is held in a C++ field and not as a script member, so it has to be marked
    // explicitly or it could be collected while the instance lives.
    GC_MarkObject(effectObject, false);
    return true;
}

// Deletes the instance, so no pointer to it may be used after this call.
void EffectInstance::Release(bool keepSmallMap) {
    DetachWeakRefs();
    ReleaseValues(keepSmallMap, nullptr);
    delete this;
}

void EffectInstance::ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) {
    ReleaseValues(keepSmallMap, defer);
    delete this;
}

void EffectInstance::DetachWeakRefs() {
    // Drops the reference without deleting the object. Parameter methods test for null, so they do
    // nothing from then on.
    effectObject = nullptr;
    ZQObjectBase::DetachWeakRefs();
}

// Does not check the name against the description, unlike SetParameter. The type must match the
// memory behind values, since it selects the cast.
void EffectInstance::SetParameterValue(const char* paramName, int32_t type, int32_t count, const void* values) {
    if (!paramName || !values || !effectObject) return;
    // Creating strings, arrays or members can allocate, so the target is rooted for the whole
    // call.
    GCRootScope root(effectObject);
    auto one = [&](RValue* out, int32_t i) {
        switch (type) {
            case EFFECT_PARAM_FLOAT: RValue_InitReal(out, static_cast<const float*>(values)[i]); break;
            case EFFECT_PARAM_INT: RValue_InitInt32(out, static_cast<const int32_t*>(values)[i]); break;
            case EFFECT_PARAM_BOOL: RValue_InitInt32(out, static_cast<const uint8_t*>(values)[i] ? 1 : 0); break;
            case EFFECT_PARAM_SAMPLER: {
                const char* text = static_cast<const char* const*>(values)[i];
                // A sampler names a sprite, and the member receives its index; -1 stands when
                // there is no text or no lookup function is installed.
                int32_t sprite = -1;
                if (text && g_EffectServices.spriteFind) sprite = g_EffectServices.spriteFind(text);
                RValue_InitInt32(out, sprite);
                break;
            }
            default: RValue_InitUndefined(out); break;
        }
    };
    RValue v;
    // A single value is stored directly and not as a one-element array. A count below 1 takes this
    // path too, so values must hold at least one element.
    if (count < 2) {
        one(&v, 0);
        SetMember(effectObject, paramName, &v);
        return;
    }
    ScriptArray* a = Array_Create();
    RValue_InitArray(&v, a);
    // Setting the length up front gives the array its final size before the elements are written.
    Array_SetLength(a, count);
    for (int32_t i = 0; i < count; ++i) {
        RValue e;
        one(&e, i);
        Array_SetElement(&v, &e, nullptr, i);
    }
    SetMember(effectObject, paramName, &v);
    // Gives up the local reference once the member has been set.
    RValue_Release(&v);
}

// Parameters without a default block are left alone, so their members may not exist until
// something sets or reads them.
void EffectInstance::ApplyDefaults() {
    if (!info) return;
    for (int32_t i = 0; i < info->paramCount; ++i) {
        const EffectParamInfo& p = info->params[i];
        if (p.defaults) SetParameterValue(p.name, p.type, p.ValueCount(), p.defaults);
    }
}

RValue* EffectInstance::GetParameter(const char* paramName) {
    if (!effectObject || !info || !info->FindParam(paramName)) return nullptr;
    // Creates the member when it is missing, so a declared parameter without a default still
    // yields a cell.
    return effectObject->GetOrAddMember(paramName);
}

bool EffectInstance::SetParameter(const char* paramName, const RValue* value) {
    if (!effectObject || !info || !info->FindParam(paramName) || !value) return false;
    SetMember(effectObject, paramName, value);
    return true;
}

// Copies only declared parameters that the source really has; others keep their values and extra
// members are ignored. True means the copy ran, even if nothing matched.
bool EffectInstance::SetParameters(ZQObjectBase* source) {
    if (!effectObject || !info || !source || info->paramCount == 0) return false;
    for (int32_t i = 0; i < info->paramCount; ++i) {
        const char* n = info->params[i].name;
        if (RValue* cell = ExistingMember(source, n)) SetMember(effectObject, n, cell);
    }
    return true;
}

// Builds a new struct holding the declared parameters, leaving out other members of the effect
// object. False means there is nothing to describe, and out is then not a filled struct.
bool EffectInstance::GetParameters(RValue* out) {
    if (!effectObject || !info || info->paramCount == 0) return false;
    static ZQObjectBase* s_prototype = nullptr;
    // The prototype is made on first use and shared by later results; registering the static
    // pointer keeps it alive between calls.
    if (!s_prototype) {
        RValue p;
        RValue_InitStruct(&p);
        s_prototype = p.pObj;
        if (!s_prototype) return false;
        s_prototype->m_className = "[[EffectParameterObject]]";
        s_prototype->m_prototype = JS_GetObjectPrototype();
        JS_InstallStandardHooks(s_prototype);
        GC_RegisterGlobalPointer(&s_prototype);
    }
    RValue_InitStruct(out);
    ZQObjectBase* obj = out->pObj;
    if (!obj) return false;
    // The new struct is rooted because adding members below can allocate.
    GCRootScope root(obj);
    obj->m_className = "EffectParameterObject";
    obj->m_prototype = s_prototype;
    GC_WriteBarrier(obj, s_prototype);
    JS_InstallStandardHooks(obj);
    for (int32_t i = 0; i < info->paramCount; ++i) {
        const char* n = info->params[i].name;
        if (!n) continue;
        // Adds a missing member to the effect object itself, so reading parameters can extend it.
        RValue* cell = effectObject->GetOrAddMember(n);
        if (cell) SetMember(obj, n, cell);
    }
    return true;
}

void EffectInstance::GetParameterNames(RValue* out) {
    ScriptArray* a = Array_Create();
    RValue_InitArray(out, a);
    if (!info) return;
    for (int32_t i = 0; i < info->paramCount; ++i) {
        RValue s;
        // A nameless parameter becomes an empty string, so array positions keep matching parameter
        // indexes.
        RValue_InitString(&s, info->params[i].name ? info->params[i].name : "");
        Array_Append(a, &s);
        RValue_Release(&s);
    }
}

RValue* EffectInstance::GetSingleLayerMember() { return ExistingMember(effectObject, kAffectsSingleLayerOnly); }

EffectInstance* FX_GetEffectInstance(const RValue* value) {
    if (!value || value->Kind() != VALUE_OBJECT || !value->pObj) return nullptr;
    // The kind test must come before the cast: other objects share the same base, and reading them
    // as an EffectInstance would misread memory.
    if (value->pObj->m_objectKind != OBJECT_KIND_EFFECTINSTANCE) return nullptr;
    return static_cast<EffectInstance*>(value->pObj);
}
bool FX_IsEffectInstance(const RValue* value) { return FX_GetEffectInstance(value) != nullptr; }
ZQObjectBase* FX_GetEffectObject(const RValue* value) {
    EffectInstance* e = FX_GetEffectInstance(value);
    return e ? e->effectObject : nullptr;
}

// ---------------------------------------------------------------------------
// The manager.

EffectsManager::~EffectsManager() { ClearInfos(); }

// Instances keep raw EffectInfo pointers, so none may use its info after this. Shutdown leaves the
// records in place; the destructor is what calls this.
void EffectsManager::ClearInfos() {
    if (!m_infos) return;
    for (auto& e : *m_infos) DeleteInfo(e.second);
    delete m_infos;
    m_infos = nullptr;
}

// Takes ownership in every case, including when the name is null, so the caller must not delete
// info afterwards.
void EffectsManager::AddInfo(const char* name, EffectInfo* info) {
    if (!name || !info) {
        DeleteInfo(info);
        return;
    }
    if (!m_infos) m_infos = new std::unordered_map<std::string, EffectInfo*>();
    EffectInfo*& slot = (*m_infos)[name];
    // Replaces an older record of the same name; the comparison keeps a record added twice from
    // being deleted while still in the map.
    if (slot && slot != info) DeleteInfo(slot);
    slot = info;
}

EffectInfo* EffectsManager::FindInfo(const char* name) const {
    if (!m_infos || !name) return nullptr;
    auto it = m_infos->find(name);
    return it == m_infos->end() ? nullptr : it->second;
}

// The payload holds four bytes not read here, a record count, then one 32-bit offset per record.
// Offsets count from the start of the image, not of the payload. A bad record is skipped with a
// message; only a damaged table makes the result false.
bool EffectsManager::LoadChunk(const uint8_t* payload, uint32_t size, const uint8_t* image, uint64_t imageSize) {
    auto u32 = [&](uint64_t off, uint32_t* v) {
        // Comparing off first keeps the subtraction from wrapping below zero.
        if (off > imageSize || imageSize - off < 4) return false;
        std::memcpy(v, image + off, 4);
        return true;
    };
    auto text = [&](uint32_t off) -> const char* {
        // Offset 0 means no text. Requiring a zero byte before the end of the image keeps later
        // string functions inside it.
        if (off == 0 || off >= imageSize || !std::memchr(image + off, 0, size_t(imageSize - off))) return nullptr;
        return reinterpret_cast<const char*>(image + off);
    };
    if (size < 8) {
        g_pConsole->Output("FEDS chunk is damaged: too short\n");
        return false;
    }
    uint32_t count = 0;
    std::memcpy(&count, payload + 4, 4);
    // Widened to 64 bits, since a count of 0x40000000 times 4 would wrap to 0 and pass. With size
    // 16, up to 2 records fit.
    if (uint64_t(count) * 4 > size - 8) {
        g_pConsole->Output("FEDS chunk is damaged: %u records do not fit\n", count);
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t rec = 0, nameOff = 0, jsonOff = 0;
        std::memcpy(&rec, payload + 8 + 4 * uint64_t(i), 4);
        if (!u32(rec, &nameOff) || !u32(uint64_t(rec) + 4, &jsonOff)) {
            g_pConsole->Output("FEDS record %u lies outside the file: skipped\n", i);
            continue;
        }
        const char* name = text(nameOff);
        const char* json = text(jsonOff);
        if (!name || !json) {
            g_pConsole->Output("FEDS record %u has no %s: skipped\n", i, name ? "description" : "name");
            continue;
        }
        EffectInfo* info = NewInfo();
        if (!EffectInfo::TryParse(info, json)) {
            g_pConsole->Output("JSON parse error in the description of filter/effect \"%s\": skipped\n", name);
            DeleteInfo(info);
            continue;
        }
        // Catches valid JSON that describes nothing usable, such as an array or an unknown type.
        if (!info->name || info->kind == EFFECT_KIND_NONE) {
            g_pConsole->Output("FEDS record %u (\"%s\") has no %s: skipped\n", i, name,
                               info->name ? "known type" : "name");
            DeleteInfo(info);
            continue;
        }
        // Stored under the name in the record table, which may differ from the name inside the
        // JSON.
        AddInfo(name, info);
    }
    return true;
}

// Looks in the cache, then for a script global, then makes up a record. Each result is cached, so
// a global defined after the first request for a name is not seen.
EffectInfo* EffectsManager::GetInfo(const char* name) {
    if (!name) return nullptr;
    if (EffectInfo* info = FindInfo(name)) return info;
    // A global "<name>_info" holding the description.
    const std::string global = std::string(name) + "_info";
    int32_t fnExists = -1, fnGet = -1;
    // Both builtins are needed; without them the lookup goes straight to the made-up record.
    if (Builtin_Find("variable_global_exists", &fnExists) && Builtin_Find("variable_global_get", &fnGet)) {
        RValue arg, answer;
        RValue_InitString(&arg, global.c_str());
        RValue_InitUndefined(&answer);
        Builtin_Call(fnExists, answer, nullptr, nullptr, 1, &arg);
        const bool exists = answer.Kind() != VALUE_UNDEFINED && RValue_ToBool(&answer);
        RValue_Free(&answer);
        if (exists) {
            RValue value;
            RValue_InitUndefined(&value);
            Builtin_Call(fnGet, value, nullptr, nullptr, 1, &arg);
            char* raw = RValue_ToText(&value);
            std::string text = raw ? raw : "";
            KN_FREE(raw);
            RValue_Free(&value);
            RValue_Free(&arg);
            g_pConsole->Output("Info string found for filter/effect \"%s\":\n%s\n", name, text.c_str());
            EffectInfo* info = NewInfo();
            AddInfo(name, info);  // kept even when the parse raises
            EffectInfo::Parse(info, text.c_str());
            return info;
        }
        RValue_Free(&arg);
    }
    // No description was found, so the record has no parameters and its kind comes from the name:
    // "_effect_rain" runs the script of that name, while "_filter_blur" uses the shader
    // "_filter_blur_shader".
    EffectInfo* info = NewInfo();
    info->name = CopyText(name);
    info->displayName = CopyText(name);
    if (StartsWith(name, "effect_") || StartsWith(name, "_effect_")) {
        info->kind = EFFECT_KIND_EFFECT;
        info->targetName = CopyText(name);
    } else {
        info->kind = EFFECT_KIND_FILTER;
        info->targetName = JoinText(name, "_shader");
    }
    AddInfo(name, info);
    return info;
}

// Returns null when the shader or script cannot be found or construction gives no object. The
// instance starts with its defaults and the single-layer flag at 0.
EffectInstance* EffectsManager::CreateEffect(const char* name) {
    EffectInfo* info = GetInfo(name);
    if (!info || !info->targetName) return nullptr;
    ZQObjectBase* object = nullptr;
    RValue made;
    RValue_InitUndefined(&made);
    if (info->kind == EFFECT_KIND_FILTER) {
        const int shader = Shader_Find(info->targetName);
        if (shader < 0) return nullptr;
        object = new FilterHost(Shader_Get(shader), info);
    } else if (info->kind == EFFECT_KIND_EFFECT) {
        // Script_Find answers a function number (the script's index above
        // the script base); the function object wants the index itself.
        const int32_t script = Script_Find(info->targetName);
        // Values below the base are not script functions, and subtracting the base from them would
        // give a negative index.
        if (script < kFunctionScriptBase) return nullptr;
        RValue fn;
        JS_MakeScriptFunction(&fn, script - kFunctionScriptBase, nullptr);
        if (fn.Kind() != VALUE_OBJECT || !fn.pObj) return nullptr;
        // The function object is only held by a local value, so it is rooted while the constructor
        // runs script code.
        GCRootScope rootFn(fn.pObj);
        // The manager's root object serves as self for the constructor, which is why Init creates
        // it before any room effect.
        JS_Construct(&made, fn.pObj, reinterpret_cast<CInstance*>(m_root), 0, nullptr);
        if (made.Kind() != VALUE_OBJECT || !made.pObj) return nullptr;
        object = made.pObj;
        GCRootScope rootObj(object);
        RValue dispose;
        RValue_InitMethod(&dispose, EffectStructDispose, nullptr);
        SetMember(object, "@@Dispose@@", &dispose);
    } else {
        return nullptr;
    }
    // Covers both branches: the object must survive the allocation of the instance that will refer
    // to it.
    GCRootScope rootObj(object);
    auto* inst = new EffectInstance(object, info);
    GCRootScope rootInst(inst);
    inst->ApplyDefaults();
    RValue zero;
    RValue_InitInt32(&zero, 0);
    // Set after the defaults, so 0 wins even if the description declares a parameter with this
    // name.
    SetMember(object, kAffectsSingleLayerOnly, &zero);
    return inst;
}

void EffectsManager::Init() {
    if (m_initialised) return;
    // Static because Init can run again after Shutdown, while the provider must be registered only
    // once.
    static bool providerAdded = false;
    if (!providerAdded) {
        GC_AddRootProvider(RootProvider);
        providerAdded = true;
    }
    RValue root;
    RValue_InitStruct(&root);
    m_root = root.pObj;
    if (m_root) m_root->m_className = "EffectsRoot";
    // Runs after m_root is set, because constructing effect structs uses it.
    CreateRoomEffects();
    m_initialised = true;
}

// Room effects are cleared first, while the root object still exists. Cached descriptions stay for
// the next Init.
void EffectsManager::Shutdown() {
    ClearAllRoomEffects();
    m_root = nullptr;
    for (EffectTempSurface& t : m_temp)
        if (t.surface >= 0 && GR_Surface_Exists(t.surface)) GR_Surface_Free(t.surface, true);
    m_temp.clear();
    m_frame = 0;
    m_initialised = false;
}

void EffectsManager::CreateRoomEffects() {
    const int32_t n = Room_Count();
    for (int32_t r = 0; r < n; ++r) {
        CRoom* room = Room_Get(r);
        if (!room) continue;
        for (CLayer* l = room->layersFirst; l; l = l->m_flink) {
            const char* lname = l->m_pName;
            if (!l->m_pEffectInfo) {
                if (!StartsWith(lname, "effect_") && !StartsWith(lname, "filter_")) continue;
                // Layer names lack the leading underscore of the effect names: a layer
                // "filter_blur" asks for "_filter_blur".
                GetInfo((std::string("_") + lname).c_str());
            }
            CreateLayerEffect(room, l);
        }
    }
}

// A stored description takes priority and replaces whatever effect the layer has; the name-based
// route leaves an existing effect alone.
void EffectsManager::CreateLayerEffect(CRoom* room, CLayer* layer) {
    if (!room || !layer) return;
    RValue v;
    if (const LayerEffectInfo* stored = layer->m_pEffectInfo) {
        EffectInstance* inst = stored->name ? CreateEffect(stored->name) : nullptr;
        if (!inst) return;
        GCRootScope root(inst);
        RValue_InitObject(&v, inst);
        layer->SetEffect(&v);
        room->AddEffectLayerID(layer->m_id);
        // Follows CreateEffect, so the room's stored values override the description's defaults.
        for (int32_t i = 0; i < stored->paramCount; ++i) {
            const LayerEffectParam& p = stored->params[i];
            inst->SetParameterValue(p.name, p.kind, p.count, p.values);
        }
        RValue flag;
        RValue_InitInt32(&flag, stored->singleLayer ? 1 : 0);
        // Overwrites the 0 that CreateEffect put there with the choice stored for this layer.
        SetMember(inst->effectObject, kAffectsSingleLayerOnly, &flag);
        return;
    }
    const char* lname = layer->m_pName;
    if (!StartsWith(lname, "effect_") && !StartsWith(lname, "filter_")) return;
    // Keeps an effect that was already assigned to the layer from being replaced.
    if (layer->m_effect.Kind() != VALUE_UNDEFINED && layer->m_effect.Kind() != VALUE_UNSET) return;
    EffectInstance* inst = CreateEffect((std::string("_") + lname).c_str());
    if (!inst) return;
    GCRootScope root(inst);
    RValue_InitObject(&v, inst);
    layer->SetEffect(&v);
    room->AddEffectLayerID(layer->m_id);
}

void EffectsManager::ClearAllRoomEffects() {
    RValue undef;
    RValue_InitUndefined(&undef);
    auto clear = [&](CRoom* room) {
        if (!room) return;
        for (int32_t i = 0; i < room->effectLayerIds.count; ++i)
            if (CLayer* l = CLayerManager::GetLayerFromID(room, room->effectLayerIds.data[i])) l->SetEffect(&undef);
        // Must come after the loop, which finds the layers through this list.
        room->ClearEffectLayerIDs();
    };
    const int32_t n = Room_Count();
    for (int32_t r = 0; r < n; ++r) clear(Room_Get(r));
    // The current room is cleared separately in case it is not among the rooms Room_Get returns; a
    // second pass finds an empty list.
    clear(g_CurrentRoom);
}

void EffectsManager::Step(CRoom* room) {
    if (!room) room = g_CurrentRoom;
    if (room) {
        // Ids are copied first: a step method may change the list.
        std::vector<int32_t> ids(room->effectLayerIds.data, room->effectLayerIds.data + room->effectLayerIds.count);
        for (int32_t id : ids) {
            CLayer* l = CLayerManager::GetLayerFromID(room, id);
            if (!l) continue;
            // Copied before the visibility test, so hidden layers get this frame's value too.
            l->m_effectEnabledThisFrame = l->m_effectEnabled;
            if (!l->m_effectEnabledThisFrame || !l->m_visible) continue;
            EffectInstance* inst = FX_GetEffectInstance(&l->m_effect);
            // An instance shared by two layers is stepped once per frame: the second layer finds
            // lastStepped equal to m_frame.
            if (!inst || inst->lastStepped == m_frame) continue;
            // The step method may take the effect off its layer, so the instance is rooted until
            // lastStepped has been written.
            GCRootScope root(inst);
            if (inst->effectObject && IsMethod(ExistingMember(inst->effectObject, "step")))
                Struct_CallMethod(inst->effectObject, "step", 0, nullptr);
            inst->lastStepped = m_frame;
        }
    }
    // Runs even without a room, so pooled surfaces still age and get released.
    ReleaseUnusedTempSurfaces();
    ++m_frame;
}

// Unlike Step, this has no once-per-frame guard, so an instance shared by two layers gets the call
// twice. Effects without the method are skipped.
void EffectsManager::CallRoomEvent(const char* method, CRoom* room, bool visibleOnly) {
    if (!room) room = g_CurrentRoom;
    if (!room || !method) return;
    std::vector<int32_t> ids(room->effectLayerIds.data, room->effectLayerIds.data + room->effectLayerIds.count);
    for (int32_t id : ids) {
        CLayer* l = CLayerManager::GetLayerFromID(room, id);
        if (!l || (visibleOnly && !l->m_visible)) continue;
        EffectInstance* inst = FX_GetEffectInstance(&l->m_effect);
        if (!inst || !inst->effectObject) continue;
        GCRootScope root(inst);
        if (IsMethod(ExistingMember(inst->effectObject, method))) Struct_CallMethod(inst->effectObject, method, 0, nullptr);
    }
}

// Reuses only an idle surface of exactly the same size. The caller must hand it back through
// ReleaseTempSurface, or it stays marked as in use.
int32_t EffectsManager::AcquireTempSurface(int32_t width, int32_t height) {
    for (EffectTempSurface& t : m_temp) {
        if (!t.inUse && t.width == width && t.height == height && GR_Surface_Exists(t.surface)) {
            t.inUse = true;
            return t.surface;
        }
    }
    EffectTempSurface t;
    t.width = width;
    t.height = height;
    t.surface = GR_Surface_Create(width, height, -1, 6);
    t.inUse = true;
    t.releasedFrame = -1;
    m_temp.push_back(t);
    return t.surface;
}

void EffectsManager::ReleaseTempSurface(int32_t surface) {
    for (EffectTempSurface& t : m_temp) {
        if (t.surface != surface) continue;
        if (t.inUse) {
            t.inUse = false;
            // Starts the idle period that ReleaseUnusedTempSurfaces measures.
            t.releasedFrame = m_frame;
        } else {
            g_pConsole->Output("Effect temporary surface %d given back while not lent\n", surface);
        }
    }
}

void EffectsManager::ReleaseUnusedTempSurfaces() {
    for (size_t i = 0; i < m_temp.size();) {
        EffectTempSurface& t = m_temp[i];
        const bool alive = t.surface >= 0 && GR_Surface_Exists(t.surface);
        // A surface released at frame 10 survives the sweeps at 10 and 11 and is freed at 12, so
        // one needed every frame is not created anew each time.
        if (alive && (t.inUse || m_frame - t.releasedFrame < 2)) {
            ++i;
            continue;
        }
        if (alive) GR_Surface_Free(t.surface, true);
        // Fills the hole with the last entry and does not advance i, so the moved entry is checked
        // next. Order in the pool does not matter.
        m_temp[i] = m_temp.back();
        m_temp.pop_back();
    }
}

// ---------------------------------------------------------------------------
// Wiring.

namespace {
bool FedsReader(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    return g_EffectsManager.LoadChunk(payload, size, image, imageSize);
}
}  // namespace

// Only registers the callbacks. It has to run before the FEDS chunk is read and before the game
// begins, or the descriptions and room effects are not set up.
void Effects_InstallServices() {
    Chunk_SetReader("FEDS", FedsReader);
    g_BeginGameHooks.effectsInit = [] { g_EffectsManager.Init(); };
    g_pfnLayerEffectsStage = [] { g_EffectsManager.Step(); };
    g_pfnLayerEffectsRoomEvent = [](const char* method) { g_EffectsManager.CallRoomEvent(method); };
    g_pfnLayerEffectObject = FX_GetEffectObject;
}
