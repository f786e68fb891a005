// Asset tags: the single copy of every tag text, the "TAGS" reader and the
// tag lists of assets behind the asset tag builtins.
#include "game/TagManager.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "core/Console.h"
#include "core/Hash.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "game/Runner_Form.h"

// Keeps two tables: s_names maps a tag text to its one shared pointer, and s_assets maps a packed
// type and index to that asset's list of pointers. TagManager_Load fills both from the chunk, and
// the Asset_ functions edit the lists afterwards. Texts from a caller first pass through
// Tag_Resolve, which swaps them for the shared pointers. Chunk texts stay in the image, so it has
// to outlive the tables; texts added later belong to s_owned until TagManager_Clear.
const char* (*g_pfnAssetName)(int32_t type, int32_t index) = nullptr;

namespace {
CHashMap<const char*, const char*>* s_names = nullptr;
CHashMap<uint32_t, AssetTagList*>* s_assets = nullptr;
std::vector<char*> s_owned;  // texts added at run time

// Packs the type into the top 8 bits and the index into the low 24: type 2, index 5 gives
// 0x02000005. Indices that differ only above bit 23 share a key.
uint32_t AssetKey(int32_t type, int32_t index) { return ((uint32_t)type << 24) | ((uint32_t)index & 0xFFFFFF); }

void EnsureTables() {
    if (!s_names) s_names = new CHashMap<const char*, const char*>(8);
    if (!s_assets) s_assets = new CHashMap<uint32_t, AssetTagList*>(8);
}

// Works on a copy, since Tag_Resolve rewrites its array and the caller's is const. Tag_Resolve
// also creates the tables, so s_assets is not null after this call; the lookups below rely on
// that.
std::vector<const char*> Resolved(const char* const* texts, int32_t count, bool create) {
    std::vector<const char*> v(texts, texts + (count > 0 ? count : 0));
    v.resize((size_t)Tag_Resolve(v.data(), (int32_t)v.size(), create));
    return v;
}

bool ListHas(const AssetTagList* l, const char* tag) {
    for (int32_t i = 0; i < l->count; i++)
        if (l->tags[i] == tag) return true;
    return false;
}

// Asset keys in the asset tables' order: by type, then by index.
std::vector<uint32_t> SortedKeys() {
    std::vector<uint32_t> keys;
    if (s_assets) s_assets->ForEach([&](auto& e) { keys.push_back(e.key); });
    // The type sits above the index in a key, so a plain numeric sort is enough, whatever order
    // the map yields.
    std::sort(keys.begin(), keys.end());
    return keys;
}
}  // namespace

// Lists got from Asset_GetTags and texts entered at run time are invalid after this. The null
// pointers let EnsureTables build fresh tables and leave a repeated call nothing to free.
void TagManager_Clear() {
    if (s_assets)
        s_assets->ForEach([](auto& e) {
            KN_FREE(e.value->tags);
            delete e.value;
        });
    delete s_assets;
    delete s_names;
    s_assets = nullptr;
    s_names = nullptr;
    for (char* t : s_owned) VM_FreeMemory(t);
    s_owned.clear();
}

bool TagManager_Load(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    TagManager_Clear();
    EnsureTables();
    FormView p{payload, size}, img{image, imageSize};
    uint32_t version = 0, n = 0, m = 0, off;
    p.U32(0, &version);
    if (version != 1) {
        g_pConsole->Output("unknown TAGS_VERSION:%d expected:%d\n", (int)version, 1);
        return false;
    }
    p.U32(4, &n);
    // Cuts the count to the words behind the two header fields: size 20 has room for (20 - 8) / 4
    // = 3. Below 8 bytes the read has failed and n is still 0.
    if (n > (size - 8) / 4) n = size >= 8 ? (size - 8) / 4 : 0;
    for (uint32_t i = 0; i < n; i++)
        if (p.U32(8 + 4ull * i, &off))
            if (const char* t = img.Str(off)) s_names->Insert(t, t);
    const uint64_t at = 8 + 4ull * n;
    p.U32(at, &m);
    for (uint32_t i = 0; i < m && p.Has(at + 4 + 4ull * i, 4); i++) {
        uint32_t rec, key, k;
        p.U32(at + 4 + 4ull * i, &rec);
        // A record is the asset key, a tag count k and k text offsets. One that does not fit in
        // the image is skipped, and loading goes on with the next.
        if (!img.U32(rec, &key) || !img.U32(rec + 4ull, &k)) continue;
        if (!img.Has(rec + 8ull, 4ull * k)) continue;
        auto* l = new AssetTagList();
        l->tags = static_cast<const char**>(KN_ALLOC(sizeof(char*) * (k ? k : 1)));
        l->capacity = (int32_t)k;
        for (uint32_t j = 0; j < k; j++) {
            img.U32(rec + 8 + 4ull * j, &off);
            const char* t = img.Str(off);
            if (!t) continue;
            // The chunk's texts are the name table's single copies.
            const char* const* single = s_names->FindValue(t);
            l->tags[l->count++] = single ? *single : t;
        }
        // For a repeated key the later record wins. The map holds bare pointers, so the old list
        // is freed here before it is replaced.
        if (AssetTagList* const* old = s_assets->FindValue(key)) {
            KN_FREE((*old)->tags);
            delete *old;
        }
        s_assets->Insert(key, l);
    }
    return true;
}

// Compacts in place: out never passes i, so no unread text is overwritten. Given "a", "zz", "b"
// with "zz" unknown and create false, the pointers for "a" and "b" move to the front and 2 is
// returned; what lies behind them is stale. A text given twice comes out twice.
int32_t Tag_Resolve(const char** texts, int32_t count, bool create) {
    EnsureTables();
    int32_t out = 0;
    for (int32_t i = 0; i < count; i++) {
        const char* t = texts[i];
        if (!t) continue;
        const char* const* single = s_names->FindValue(t);
        if (single) {
            texts[out++] = *single;
        } else if (create && *t) {
            char* c = String_Duplicate(t);
            s_owned.push_back(c);
            s_names->Insert(c, c);
            texts[out++] = c;
        }
    }
    return out;
}

std::vector<int32_t> Tag_GetAssetIds(const char* const* texts, int32_t count, int32_t type,
                                     std::vector<int32_t>* types) {
    std::vector<int32_t> out;
    std::vector<const char*> r = Resolved(texts, count, false);
    if (r.empty()) return out;
    for (uint32_t key : SortedKeys()) {
        if (type != -1 && (int32_t)(key >> 24) != type) continue;
        AssetTagList* l = *s_assets->FindValue(key);
        for (const char* t : r)
            if (ListHas(l, t)) {
                out.push_back((int32_t)(key & 0xFFFFFF));
                if (types) types->push_back((int32_t)(key >> 24));
                // One hit is enough; going on would list the asset once for each matching tag.
                break;
            }
    }
    return out;
}

std::vector<std::string> Tag_GetAssets(const char* const* texts, int32_t count) {
    std::vector<std::string> out;
    std::vector<const char*> r = Resolved(texts, count, false);
    if (r.empty()) return out;
    for (uint32_t key : SortedKeys()) {
        AssetTagList* l = *s_assets->FindValue(key);
        for (const char* t : r)
            if (ListHas(l, t)) {
                const char* name = g_pfnAssetName ? g_pfnAssetName((int32_t)(key >> 24), (int32_t)(key & 0xFFFFFF)) : nullptr;
                if (name) out.emplace_back(name);
                break;
            }
    }
    return out;
}

AssetTagList* Asset_GetTags(int32_t index, int32_t type) {
    if (!s_assets || index < 0) return nullptr;
    AssetTagList* const* l = s_assets->FindValue(AssetKey(type, index));
    return l ? *l : nullptr;
}

bool Asset_HasTag(int32_t index, int32_t type, const char* const* texts, int32_t count, bool all) {
    AssetTagList* l = Asset_GetTags(index, type);
    if (!l) return false;
    std::vector<const char*> r = Resolved(texts, count, false);
    if (all) {
        // A text dropped by Resolved counts as a tag the asset lacks. With count 0 the sizes agree
        // and the answer is true, provided the asset has a list.
        if ((int32_t)r.size() != count) return false;
        if (r.empty()) return true;
        if (l->count == 0) return false;
        for (const char* t : r)
            if (!ListHas(l, t)) return false;
        return true;
    }
    if (r.empty()) return false;
    for (const char* t : r)
        if (ListHas(l, t)) return true;
    return false;
}

bool Asset_AddTags(int32_t index, int32_t type, const char* const* texts, int32_t count) {
    if (index < 0) return false;
    EnsureTables();
    AssetTagList* l = Asset_GetTags(index, type);
    if (!l) {
        l = new AssetTagList();
        s_assets->Insert(AssetKey(type, index), l);
    }
    std::vector<const char*> r = Resolved(texts, count, true);
    // An upper bound that includes tags already held: 2 held and 3 given reserve 5, even if one is
    // new.
    const int32_t need = l->count + (int32_t)r.size();
    if (need > l->capacity) {
        auto* grown = static_cast<const char**>(KN_ALLOC(sizeof(char*) * (size_t)need));
        // The old array is still in place, so a failed allocation leaves the list's tags as they
        // were.
        if (!grown) return false;
        if (l->count) std::memcpy(grown, l->tags, sizeof(char*) * (size_t)l->count);
        KN_FREE(l->tags);
        l->tags = grown;
        l->capacity = need;
    }
    bool added = false;
    // Checking against the growing list also drops a tag given twice in one call.
    for (const char* t : r)
        if (!ListHas(l, t)) {
            l->tags[l->count++] = t;
            added = true;
        }
    return added;
}

bool Asset_RemoveTags(int32_t index, int32_t type, const char* const* texts, int32_t count) {
    AssetTagList* l = Asset_GetTags(index, type);
    if (!l) return false;
    std::vector<const char*> r = Resolved(texts, count, false);
    bool removed = false;
    for (const char* t : r)
        for (int32_t i = 0; i < l->count; i++)
            if (l->tags[i] == t) {
                // The last tag fills the gap, so order is not kept: removing A from A, B, C leaves
                // C, B.
                l->tags[i] = l->tags[--l->count];
                removed = true;
                break;
            }
    return removed;
}

bool Asset_ClearTags(int32_t index, int32_t type) {
    AssetTagList* l = Asset_GetTags(index, type);
    if (!l) return false;
    // The array and its capacity stay for later additions.
    l->count = 0;
    return true;
}

void TagManager_Dump() {
    g_pConsole->Output("--- all tag names ----\n");
    if (s_names)
        s_names->ForEach([](auto& e) {
            g_pConsole->Output("%x: %s\n", (unsigned)(uintptr_t)e.value, e.value);
        });
    g_pConsole->Output("--- all asset tags ----\n");
    for (uint32_t key : SortedKeys()) {
        AssetTagList* l = *s_assets->FindValue(key);
        std::string joined;
        for (int32_t i = 0; i < l->count; i++) {
            if (i) joined += ",";
            joined += l->tags[i];
        }
        if (joined.size() > 2048) joined.resize(2048);
        g_pConsole->Output("%x:%s\n", key, joined.c_str());
    }
}
