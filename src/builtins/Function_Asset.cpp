// Handlers of the asset lookup and tag builtins. Names are turned into
// (index, type) pairs by the asset lookup; tag lists live in the tag store.
// The tag builtins take an optional type argument: the argument count is
// checked before any argument is read, so a missing type is never read.
#include "builtins/Function_Asset.h"

#include <cstring>
#include <string>
#include <vector>

#include "builtins/Asset_Lookup.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"
#include "game/TagManager.h"

namespace {

// Answers asset lookups and tag queries from scripts. The tag handlers put a default answer into
// result (an empty array or 0), check the argument count, resolve the asset through ResolveAsset
// and the tags through ReadTagList as needed, and then ask the tag store. An array answer replaces
// the default only when there is something to return. An asset reference carries this base plus
// the asset type as its reference type, so a sprite (type 1) has 0x1000001; building and decoding
// references both rest on that sum.
constexpr int32_t kAssetRefBase = 0x1000000;

// Pairs indices[i] with types[i], so types needs at least as many entries as indices. If no array
// can be created the result is undefined; an empty list or a failed resize gives an empty array.
void MakeRefArray(RValue* result, const std::vector<int32_t>& indices, const std::vector<int32_t>& types) {
    RValue_InitUndefined(result);
    ScriptArray* a = Array_Create();
    if (!a) return;
    // From here on result holds the array, so the early return below still hands back an empty
    // array.
    RValue_InitArray(result, a);
    const int32_t n = int32_t(indices.size());
    if (n == 0 || !Array_SetLength(a, n)) return;
    for (int32_t i = 0; i < n; i++) RValue_InitRef(&a->items[i], kAssetRefBase + types[size_t(i)], indices[size_t(i)]);
}

// Repeats the one type for each index so that the pairing version can do the work.
void MakeRefArray(RValue* result, const std::vector<int32_t>& indices, int32_t type) {
    MakeRefArray(result, indices, std::vector<int32_t>(indices.size(), type));
}

void MakeStringArray(RValue* result, const std::vector<const char*>& texts) {
    Array_MakeValues(result, int32_t(texts.size()), nullptr, texts.data());
}

void EmptyArray(RValue* result) { Array_MakeValues(result, 0, nullptr, nullptr); }

// The kinds that can be a bare asset index. ResolveAsset insists on a type argument for these
// only.
bool IsPlainNumber(const RValue& v) {
    const uint32_t k = v.Kind();
    return k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64;
}

// The tags argument as texts: a string gives one, an array its strings in
// order (other elements skipped). Any other kind prints the console line
// and answers false.
bool ReadTagList(RValue* args, int32_t i, const char* builtin, std::vector<const char*>* out) {
    const RValue& v = args[i];
    if (v.Kind() == VALUE_STRING) {
        const char* t = RValue_StringText(&v);
        // A string value without text still counts as one tag, the empty one. In the array form
        // below such an element is skipped.
        out->push_back(t ? t : "");
        return true;
    }
    if (v.Kind() == VALUE_ARRAY) {
        const ScriptArray* a = v.pArray;
        // An array of length 0 may lack storage and simply gives no tags. A positive length
        // without storage is refused, because the loop would read through the null pointer. The
        // message counts parameters from 1, hence i + 1.
        if (!a || (a->length > 0 && !a->items)) {
            g_pConsole->Output("%s: array parameter %d invalid\n", builtin, i + 1);
            return false;
        }
        for (int32_t k = 0; k < a->length; k++)
            if (a->items[k].Kind() == VALUE_STRING)
                if (const char* t = RValue_StringText(&a->items[k])) out->push_back(t);
        // An array without a single string also succeeds, with out left empty, so callers must
        // cope with zero tags.
        return true;
    }
    g_pConsole->Output("%s: parameter %d should be string or array of strings\n", builtin, i + 1);
    return false;
}

// The asset the first argument names. typeArg is where the type argument
// would be; argc tells whether it was passed. A plain number without a type
// raises the message; a name is looked up; an asset reference carries both.
// Anything else without a type names no asset.
bool ResolveAsset(RValue* args, int32_t argc, int32_t typeArg, const char* requiredMessage, int32_t* index,
                  int32_t* type) {
    *index = -1;
    *type = -1;
    const RValue& first = args[0];
    // For the builtins with tags typeArg is 2, so three arguments mean a type was given and two
    // mean it was not. A given type wins over the one inside a reference, from which only the
    // index is then taken.
    const bool typeGiven = argc > typeArg;
    if (first.Kind() == VALUE_STRING) {
        int32_t t = -1;
        // A name brings its own type, so a type argument is ignored here. An unknown name is no
        // error: the function answers true with index and type both -1.
        const int32_t found = Asset_FindByName(RValue_StringText(&first), &t);
        if (found >= 0) *index = found, *type = t;
        return true;
    }
    if (!typeGiven) {
        // An index such as 3 can exist in several asset tables, so a bare number cannot be
        // resolved without its type.
        if (IsPlainNumber(first)) {
            Error_Raise("%s", requiredMessage);
            return false;
        }
        if (first.Kind() == VALUE_REF) {
            const int32_t refType = RValue_RefType(&first);
            // Accepts reference types 0x1000000 to 0x100000D, one per asset type. References to
            // anything else keep index and type at -1 and still answer true.
            if (refType >= kAssetRefBase && refType < kAssetRefBase + ASSET_TYPE_COUNT) {
                *index = RValue_RefIndex(&first);
                *type = refType - kAssetRefBase;
            }
        }
        return true;
    }
    *index = first.Kind() == VALUE_REF ? RValue_RefIndex(&first) : Arg_GetInt32(args, 0);
    *type = Arg_GetInt32(args, typeArg);
    return true;
}

void F_AssetGetIndex(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    int32_t type = -1;
    const int32_t index = Asset_FindByName(Arg_GetString(args, 0), &type);
    // A hit is returned as a typed reference, a miss as the plain number -1.
    if (index >= 0) RValue_InitRef(&result, kAssetRefBase + type, index);
    else RValue_InitReal(&result, -1);
}

void F_AssetGetType(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    if (args[0].Kind() == VALUE_REF) {
        const int32_t refType = RValue_RefType(&args[0]);
        // The base is a single bit, so this test tells asset references from others, and the low
        // byte is the type: 0x1000001 gives 1. A reference without that bit gives -1.
        RValue_InitReal(&result, (refType & kAssetRefBase) ? (refType & 0xFF) : -1);
        return;
    }
    int32_t type = -1;
    const int32_t index = Asset_FindByName(Arg_GetString(args, 0), &type);
    RValue_InitReal(&result, index >= 0 ? type : -1);
}

void F_AssetGetIds(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t type = Arg_GetInt32(args, 0);
    std::vector<int32_t> ids;
    Asset_GetIds(type, &ids);
    MakeRefArray(&result, ids, type);
}

void F_TagGetAssetIds(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    // The empty array goes in first, so the early returns below still give the script an array.
    EmptyArray(&result);
    if (argc != 2) {
        Error_Raise("tag_get_asset_ids() - wrong number of arguments");
        return;
    }
    std::vector<const char*> tags;
    if (!ReadTagList(args, 0, "tag_get_asset_ids", &tags)) return;
    const int32_t type = Arg_GetInt32(args, 1);
    // Type -1 matches lists of every type; each reference then carries its
    // asset's own type, so it names a usable asset.
    std::vector<int32_t> types;
    const std::vector<int32_t> ids = Tag_GetAssetIds(tags.data(), int32_t(tags.size()), type, &types);
    if (ids.empty()) return;
    // MakeRefArray starts by overwriting result, so the empty default has to be released before
    // the call.
    RValue_Release(&result);
    if (type == -1) MakeRefArray(&result, ids, types);
    else MakeRefArray(&result, ids, type);
}

void F_TagGetAssets(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    EmptyArray(&result);
    if (argc != 1) {
        Error_Raise("tag_get_assets() - wrong number of arguments");
        return;
    }
    std::vector<const char*> tags;
    if (!ReadTagList(args, 0, "tag_get_assets", &tags)) return;
    const std::vector<std::string> names = Tag_GetAssets(tags.data(), int32_t(tags.size()));
    if (names.empty()) return;
    // These pointers refer to the strings in names, which must stay unchanged until the result
    // array has been built.
    std::vector<const char*> texts;
    for (const std::string& n : names) texts.push_back(n.c_str());
    RValue_Release(&result);
    MakeStringArray(&result, texts);
}

void F_AssetGetTags(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    EmptyArray(&result);
    if (argc != 1 && argc != 2) {
        Error_Raise("asset_get_tags() - wrong number of arguments");
        return;
    }
    int32_t index, type;
    if (!ResolveAsset(args, argc, 1, "asset_get_tags() - asset type argument is required", &index, &type)) return;
    const AssetTagList* l = Asset_GetTags(index, type);
    // An asset without a tag list and one with an empty list look the same to the script: both
    // give the empty array.
    if (!l || l->count == 0) return;
    RValue_Release(&result);
    MakeStringArray(&result, std::vector<const char*>(l->tags, l->tags + l->count));
}

void F_AssetClearTags(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    RValue_InitReal(&result, 0);
    if (argc != 1 && argc != 2) {
        Error_Raise("asset_clear_tags() - wrong number of arguments");
        return;
    }
    int32_t index, type;
    if (!ResolveAsset(args, argc, 1, "asset_clear_tags() - asset type argument is required", &index, &type)) return;
    // The answer is 1 or 0 as the store reports it. A wrong count or an unresolved asset leaves
    // the 0 set at the top.
    RValue_InitReal(&result, Asset_ClearTags(index, type) ? 1 : 0);
}

// The four builtins of (asset, tags, [type]).
enum class TagOp { Add, Remove, HasAll, HasAny };

// Shared body of the add, remove and has builtins. ReadTagList prints builtin in its console
// lines, while the raised errors use shownName; the two differ for asset_has_tags. A wrong count,
// an asset without its type and unreadable tags all leave the answer at 0.
void TagOperation(RValue& result, int32_t argc, RValue* args, TagOp op, const char* builtin, const char* shownName) {
    RValue_InitReal(&result, 0);
    if (argc != 2 && argc != 3) {
        Error_Raise("%s() - wrong number of arguments", shownName);
        return;
    }
    // Kept in a local string because ResolveAsset takes only a pointer to the message.
    const std::string required = std::string(shownName) + "() - asset type argument is required";
    int32_t index, type;
    if (!ResolveAsset(args, argc, 2, required.c_str(), &index, &type)) return;
    std::vector<const char*> tags;
    if (!ReadTagList(args, 1, builtin, &tags)) return;
    const int32_t n = int32_t(tags.size());
    bool done = false;
    // The last two cases share one store call, whose final flag asks for all of the tags or for
    // any one of them.
    switch (op) {
    case TagOp::Add: done = Asset_AddTags(index, type, tags.data(), n); break;
    case TagOp::Remove: done = Asset_RemoveTags(index, type, tags.data(), n); break;
    case TagOp::HasAll: done = Asset_HasTag(index, type, tags.data(), n, true); break;
    case TagOp::HasAny: done = Asset_HasTag(index, type, tags.data(), n, false); break;
    }
    RValue_InitReal(&result, done ? 1 : 0);
}

void F_AssetAddTags(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    TagOperation(result, argc, args, TagOp::Add, "asset_add_tags", "asset_add_tags");
}
void F_AssetRemoveTags(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    TagOperation(result, argc, args, TagOp::Remove, "asset_remove_tags", "asset_remove_tags");
}
void F_AssetHasTags(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    TagOperation(result, argc, args, TagOp::HasAll, "asset_has_tags", "asset_has_tag");
}
void F_AssetHasAnyTag(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    TagOperation(result, argc, args, TagOp::HasAny, "asset_has_any_tag", "asset_has_any_tag");
}

const BuiltinImpl kFunctionAssetImpls[] = {
    {"asset_get_index", F_AssetGetIndex},
    {"asset_get_type", F_AssetGetType},
    {"asset_get_ids", F_AssetGetIds},
    {"tag_get_asset_ids", F_TagGetAssetIds},
    {"tag_get_assets", F_TagGetAssets},
    {"asset_get_tags", F_AssetGetTags},
    {"asset_add_tags", F_AssetAddTags},
    {"asset_remove_tags", F_AssetRemoveTags},
    {"asset_has_tags", F_AssetHasTags},
    {"asset_has_any_tag", F_AssetHasAnyTag},
    {"asset_clear_tags", F_AssetClearTags},
};

}  // namespace

void Asset_ProvideBuiltins() {
    // The tag store gets its name lookup before the handlers are handed over, so no tag builtin
    // can run without it.
    Asset_InstallServices();
    Builtin_Provide(kFunctionAssetImpls);
}
