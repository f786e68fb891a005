// The vertex-format builtins, registered after the shader builtins in the
// "Shaders.." family.
// Rows give each name with its registered argument count (-1: any) in
// registration order; handlers are matched to them by name (Builtin_Provide).
// The format table, its cache and the format under construction live here
// as well.
#include "graphics/VertexFormat.h"

#include <unordered_map>

#include "core/Prefault.h"
#include "vm/Struct_Construct.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/GCObjects.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "game/Run_Functions.h"

// Only names and argument counts are set up here. Each name also needs an entry in
// kVertexFormatImpls, so a new builtin means editing both tables with the same spelling.
void VertexFormat_RegisterBuiltins() {
    static const BuiltinRow kRows[] = {
        {"vertex_format_begin", 0}, {"vertex_format_delete", 1}, {"vertex_format_end", 0},
        {"vertex_format_add_position", 0}, {"vertex_format_add_position_3d", 0}, {"vertex_format_add_colour", 0},
        {"vertex_format_add_color", 0}, {"vertex_format_add_normal", 0}, {"vertex_format_add_textcoord", 0},
        {"vertex_format_add_texcoord", 0}, {"vertex_format_add_custom", 2}, {"vertex_format_get_info", 1},
    };
    Builtin_RegisterRows(kRows);
}

// ---- Formats and their handlers ------------------------------------------------------

namespace {
// Owns the finished formats, keyed by id; VertexFormat_Delete and VertexFormat_FreeAll are where
// they are destroyed.
KN_STARTUP_WRITTEN std::unordered_map<int32_t, CVertexFormat*> s_formats;
// One-entry memory of the last lookup. Null with an id other than -1 in s_cacheId is a remembered
// miss.
CVertexFormat* s_cache = nullptr;
int32_t s_cacheId = -1;
CVertexFormat* s_building = nullptr;
// Mask bit for the next element: 1 after begin, doubled by each add. It is 0 when no format is
// open and also once 32 elements have used up the bits.
uint32_t s_nextBit = 0;
// Supplies the low part of new ids. VertexFormat_FreeAll leaves it alone, so later formats don't
// repeat the ids of freed ones.
int32_t s_finished = 0;

void ClearCache() {
    s_cache = nullptr;
    s_cacheId = -1;
}
}  // namespace

// Size in bytes; types outside 1 to 6 give 0 instead of reading past the table.
int32_t VertexFormat_TypeSize(int32_t type) {
    static const int32_t kSizes[7] = {0, 4, 8, 12, 16, 4, 4};
    return type >= 1 && type <= 6 ? kSizes[type] : 0;
}

// Packs elements without gaps, each starting at the stride so far. A 3D position (type 3), a
// colour (type 5) and a texture coordinate (type 2) get offsets 0, 12 and 16, and the stride ends
// at 24.
void CVertexFormat::AddElement(int32_t type, int32_t usage, int32_t bit) {
    const int32_t offset = stride;
    elems.push_back({offset, type, usage, bit});
    glElems.push_back({offset, type, usage});
    // Fetched again after every push, because growing the vector can move its storage.
    elements = glElems.data();
    elementCount = int(elems.size());
    elementMask |= bit;
    stride = offset + VertexFormat_TypeSize(type);
    // Elements with the same usage share one bit here, while elementMask has a bit per element.
    // Usages 1, 2 and 4 give 2 + 4 + 16 = 22.
    usageMask |= int32_t(1u << (usage & 31));
}

// Order matters, since offsets and bits are compared too; the id is not.
bool CVertexFormat::Equals(const CVertexFormat& o) const {
    if (elems.size() != o.elems.size()) return false;
    for (size_t i = 0; i < elems.size(); ++i) {
        const VertexElement &a = elems[i], &b = o.elems[i];
        if (a.offset != b.offset || a.type != b.type || a.usage != b.usage || a.bit != b.bit) return false;
    }
    return true;
}

CVertexFormat* VertexFormat_Find(int32_t id) {
    // An id of -1 skips the shortcut because s_cacheId holds -1 when the cache is empty.
    if (s_cacheId == id && id != -1) return s_cache;
    auto it = s_formats.find(id);
    s_cache = it == s_formats.end() ? nullptr : it->second;
    s_cacheId = id;
    return s_cache;
}

const GLVertexFormat* VertexFormat_FindGL(int id) { return VertexFormat_Find(id); }

// Leaves the graphics attributes alone, so a caller that built them must free them first. The id
// is compared as well as the pointer, and the map entry goes before the object because erasing
// reads f->id.
void VertexFormat_Delete(CVertexFormat* f) {
    if (!f) return;
    if (s_cache == f || s_cacheId == f->id) ClearCache();
    s_formats.erase(f->id);
    delete f;
}

void VertexFormat_FreeAll() {
    Graphics::Flush();
    for (auto& kv : s_formats) {
        Graphics::FreeVertexFormatAttributes(kv.second);
        delete kv.second;
    }
    s_formats.clear();
    ClearCache();
    // A format still under construction is not in the map and has had no attributes built, so
    // deleting it is enough.
    delete s_building;
    s_building = nullptr;
    s_nextBit = 0;
}

namespace {

#define KN_VF_ARGS [[maybe_unused]] RValue &result, CInstance *, CInstance *, [[maybe_unused]] int32_t argc, \
                   [[maybe_unused]] RValue *args

// A format argument: a vertex-format reference or a number.
int32_t FormatArg(const RValue* args, int i) {
    return Arg_GetRefValidated(args, i, REFTYPE_VERTEX_FORMAT, nullptr, true, false);
}

// The named adds: a format must be open and have room for one more element.
bool AddChecked(const char* name, int32_t type, int32_t usage) {
    // Tested before the bit, which is also 0 when no format is open and would otherwise report too
    // many elements.
    if (!s_building) {
        Error_Raise("%s(): haven't started a new format.", name);
        return false;
    }
    if (s_nextBit == 0) {
        Error_Raise("%s(): Too many elements", name);
        return false;
    }
    s_building->AddElement(type, usage, int32_t(s_nextBit));
    // The 32nd add shifts the bit out and leaves 0, so a 33rd is refused.
    s_nextBit <<= 1;
    return true;
}

void F_VertexFormatBegin(KN_VF_ARGS) {
    // Set first, so the error paths return -1 too.
    RValue_InitReal(&result, -1);
    if (argc != 0) {
        Error_Raise("vertex_format_begin(): Illegal argument count");
        return;
    }
    if (s_building) {
        Error_Raise("vertex_format_begin(): Can't start a new format, still creating another one.");
        return;
    }
    s_building = new CVertexFormat();
    s_nextBit = 1;
}

// The two numbers are type and usage: both position builtins use usage 1 and differ only in type,
// 8 against 12 bytes.
void F_VertexFormatAddPosition(KN_VF_ARGS) { AddChecked("vertex_format_add_position", 2, 1); }
void F_VertexFormatAddPosition3d(KN_VF_ARGS) { AddChecked("vertex_format_add_position_3d", 3, 1); }
void F_VertexFormatAddNormal(KN_VF_ARGS) { AddChecked("vertex_format_add_normal", 3, 3); }
void F_VertexFormatAddColour(KN_VF_ARGS) { AddChecked("vertex_format_add_colour", 5, 2); }
void F_VertexFormatAddTextcoord(KN_VF_ARGS) { AddChecked("vertex_format_add_textcoord", 2, 4); }

void F_VertexFormatAddCustom(KN_VF_ARGS) {
    const int32_t type = Arg_GetInt32(args, 0), usage = Arg_GetInt32(args, 1);
    if (type < 1 || type > 6) {
        Error_Raise("vertex_format_add_custom(): illegal types");
        return;
    }
    if (usage < 1 || usage > 14) {
        Error_Raise("vertex_format_add_custom(): illegal usage");
        return;
    }
    // Usages 5 and 6 are stored as 4, the usage of texture coordinates. Type 3 with usage 5
    // becomes a 12-byte element that vertex_format_get_info reports with usage 4.
    AddChecked("vertex_format_add_custom", type, usage == 5 || usage == 6 ? 4 : usage);
}

void F_VertexFormatEnd(KN_VF_ARGS) {
    if (!s_building) {
        Error_Raise("vertex_format_end(): Can't end format, you haven't started one yet.");
        return;
    }
    CVertexFormat* f = s_building;
    // Ownership passes from s_building to s_formats, and clearing both variables lets the next
    // begin succeed.
    s_building = nullptr;
    s_nextBit = 0;
    f->id = KN_VF_CUSTOM_BIT | s_finished++;
    s_formats[f->id] = f;
    // A lookup of this id before it existed may have cached a miss, which would keep hiding the
    // new format.
    if (s_cacheId == f->id) ClearCache();
    Graphics::BuildVertexFormatAttributes(f);
    RValue_InitRef(&result, REFTYPE_VERTEX_FORMAT, f->id);
}

void F_VertexFormatDelete(KN_VF_ARGS) {
    const int32_t id = FormatArg(args, 0);
    Graphics::Flush();
    auto it = s_formats.find(id);
    if (it == s_formats.end()) return;
    // Must come before VertexFormat_Delete, which destroys the object passed here.
    Graphics::FreeVertexFormatAttributes(it->second);
    VertexFormat_Delete(it->second);
}

// Builds a struct describing the format. For a 3D position followed by a colour, stride is 16,
// num_elements is 2, and the second entry has usage 2, type 5, size 4 and offset 12.
void F_VertexFormatGetInfo(KN_VF_ARGS) {
    const int32_t id = FormatArg(args, 0);
    auto it = s_formats.find(id);
    if (it == s_formats.end()) return;
    const CVertexFormat* f = it->second;
    constexpr uint32_t kMember = PROPFLAG_ENUMERABLE | PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE;
    RValue_Release(&result);
    Struct_InitPlain(&result);
    ZQObjectBase* info = result.pObj;
    info->AddReal("stride", f->stride, kMember);
    info->AddReal("num_elements", double(f->elems.size()), kMember);
    // The array is attached before it is filled, so the rooted result keeps it.
    ScriptArray* a = Array_Create();
    RValue v;
    RValue_InitArray(&v, a);
    info->AddValue("elements", &v, kMember);
    RValue_Release(&v);
    if (!f->elems.empty()) Array_SetLength(a, int32_t(f->elems.size()));
    for (size_t i = 0; i < f->elems.size(); ++i) {
        RValue* cell = Array_GetElement(a, int32_t(i));
        if (!cell) continue;
        RValue_Release(cell);
        Struct_InitPlain(cell);
        const VertexElement& e = f->elems[i];
        cell->pObj->AddReal("usage", e.usage, kMember);
        cell->pObj->AddReal("type", e.type, kMember);
        // Size is worked out from the type, as the element doesn't store it.
        cell->pObj->AddReal("size", VertexFormat_TypeSize(e.type), kMember);
        cell->pObj->AddReal("offset", e.offset, kMember);
    }
}

// Alternative spellings (colour and color, textcoord and texcoord) share a handler, so errors name
// the first spelling whichever was called.
const BuiltinImpl kVertexFormatImpls[] = {
    {"vertex_format_begin", F_VertexFormatBegin},
    {"vertex_format_delete", F_VertexFormatDelete},
    {"vertex_format_end", F_VertexFormatEnd},
    {"vertex_format_add_position", F_VertexFormatAddPosition},
    {"vertex_format_add_position_3d", F_VertexFormatAddPosition3d},
    {"vertex_format_add_colour", F_VertexFormatAddColour},
    {"vertex_format_add_color", F_VertexFormatAddColour},
    {"vertex_format_add_normal", F_VertexFormatAddNormal},
    {"vertex_format_add_textcoord", F_VertexFormatAddTextcoord},
    {"vertex_format_add_texcoord", F_VertexFormatAddTextcoord},
    {"vertex_format_add_custom", F_VertexFormatAddCustom},
    {"vertex_format_get_info", F_VertexFormatGetInfo},
};

}  // namespace

void VertexFormat_ProvideBuiltins() { Builtin_Provide(kVertexFormatImpls); }
