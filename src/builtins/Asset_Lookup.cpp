// The asset name lookup over every table. Names are kept in one hash index
// (name -> first asset in the lookup order) that is rebuilt when the tables'
// name counter, the audio switch or the game format changed since it was
// made; a hit is checked against its table before it is answered, so a
// table that dropped a name without telling still never gives a stale asset.
#include "builtins/Asset_Lookup.h"

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/Prefault.h"
#include "core/AssetNames.h"
#include "graphics/Shader.h"
#include "instance/Path.h"
#include "room/Room_Main.h"
#include "game/Kestrelon.h"
#include "game/Object_Class.h"
#include "game/Runner_Form.h"
#include "game/TagManager.h"
#include "game/TimeLine_Main.h"
#include "sprite/Background_Main.h"
#include "sprite/Font_Main.h"
#include "sprite/Sprite_Main.h"
#include "vm/Script_Main.h"

namespace {

constexpr const char kScriptPrefix[] = "knl_Script_";
constexpr size_t kScriptPrefixLength = sizeof kScriptPrefix - 1;

AssetTableHooks s_hooks[ASSET_TYPE_COUNT];

struct Hit {
    int32_t type;
    int32_t index;
};

struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct NameIndex {
    std::unordered_map<std::string, Hit, NameHash, std::equal_to<>> map;
    uint64_t epoch = 0;
    bool built = false, noAudio = false, newFormat = false;
};
KN_STARTUP_WRITTEN NameIndex s_index;

bool NewFormat() { return g_GameForm.version2; }
int32_t BackgroundType() { return NewFormat() ? ASSET_TILESET : ASSET_BACKGROUND; }

// A live named slot's name, or null; the tables' "<undefined>" is no name.
const char* Named(bool live, const char* name) {
    return live && name && std::strcmp(name, "<undefined>") != 0 ? name : nullptr;
}

const char* HookName(int32_t type, int32_t index) {
    const AssetTableHooks& h = s_hooks[type];
    return h.name && index >= 0 ? h.name(index) : nullptr;
}

CScript* ScriptAt(int32_t index) {
    if (index >= 100000) index -= 100000;
    return index >= 0 && index < Script_Count() ? Script_Get(index) : nullptr;
}

const char* ObjectName(int32_t i) {
    CObject* o = Object_Get(i);
    return o ? o->m_pName : nullptr;
}

// The slot count of a table the index walks (scripts, objects and hooks
// included); 0 for an unknown type.
int32_t SlotCount(int32_t type) {
    switch (type) {
    case ASSET_OBJECT: return Object_Count();
    case ASSET_SPRITE: return Sprite_Count();
    case ASSET_ROOM: return Room_Count();
    case ASSET_BACKGROUND:
    case ASSET_TILESET: return Background_Count();
    case ASSET_PATH: return Path_Count();
    case ASSET_SCRIPT: return Script_Count();
    case ASSET_FONT: return Font_Count();
    case ASSET_TIMELINE: return TimeLine_Count();
    case ASSET_SHADER: return Shader_Count();
    default: return type >= 0 && type < ASSET_TYPE_COUNT && s_hooks[type].count ? s_hooks[type].count() : 0;
    }
}

// The name a lookup matches for a slot (for scripts, the stored name; the
// short form is added beside it).
const char* SlotName(int32_t type, int32_t i) {
    switch (type) {
    case ASSET_OBJECT: return ObjectName(i);
    case ASSET_SPRITE: return Named(Sprite_Exists(i), Sprite_GetName(i));
    case ASSET_ROOM: return Named(Room_Exists(i), Room_GetName(i));
    case ASSET_BACKGROUND:
    case ASSET_TILESET: return Named(Background_Exists(i), Background_GetName(i));
    case ASSET_PATH: return Named(Path_Exists(i), Path_GetName(i));
    case ASSET_SCRIPT: {
        CScript* s = ScriptAt(i);
        return s && s->m_pName && *s->m_pName ? s->m_pName : nullptr;
    }
    case ASSET_FONT: return Named(Font_Exists(i), Font_GetName(i));
    case ASSET_TIMELINE: return Named(TimeLine_Exists(i), TimeLine_GetName(i));
    case ASSET_SHADER: return Named(Shader_Get(i) != nullptr, Shader_GetName(i));
    default: return HookName(type, i);
    }
}

// The lookup order; sounds only while audio is on, backgrounds under the
// game format's type.
int32_t OrderedTypes(int32_t* out) {
    int32_t n = 0;
    out[n++] = ASSET_OBJECT;
    out[n++] = ASSET_SPRITE;
    if (!g_RunnerOptions.noAudio) out[n++] = ASSET_SOUND;
    out[n++] = BackgroundType();
    out[n++] = ASSET_PATH;
    out[n++] = ASSET_FONT;
    out[n++] = ASSET_TIMELINE;
    out[n++] = ASSET_SCRIPT;
    out[n++] = ASSET_ROOM;
    out[n++] = ASSET_SHADER;
    out[n++] = ASSET_SEQUENCE;
    out[n++] = ASSET_ANIMCURVE;
    out[n++] = ASSET_PARTICLESYSTEM;
    return n;
}

void Rebuild() {
    auto& map = s_index.map;
    map.clear();
    int32_t order[ASSET_TYPE_COUNT];
    const int32_t n = OrderedTypes(order);
    for (int32_t k = 0; k < n; k++) {
        const int32_t type = order[k];
        const int32_t count = SlotCount(type);
        if (type != ASSET_SCRIPT) {
            for (int32_t i = 0; i < count; i++)
                if (const char* name = SlotName(type, i)) map.try_emplace(name, Hit{type, i});
            continue;
        }
        // Scripts: the last slot whose name is the text or the prefix and
        // the text wins, so the slots are walked from the end.
        for (int32_t i = count; i-- > 0;) {
            const char* name = SlotName(type, i);
            if (!name) continue;
            map.try_emplace(name, Hit{type, 100000 + i});
            if (std::strncmp(name, kScriptPrefix, kScriptPrefixLength) == 0 && name[kScriptPrefixLength])
                map.try_emplace(name + kScriptPrefixLength, Hit{type, 100000 + i});
        }
    }
    s_index.epoch = g_AssetNamesEpoch;
    s_index.noAudio = g_RunnerOptions.noAudio;
    s_index.newFormat = NewFormat();
    s_index.built = true;
}

bool Current() {
    return s_index.built && s_index.epoch == g_AssetNamesEpoch && s_index.noAudio == g_RunnerOptions.noAudio &&
           s_index.newFormat == NewFormat();
}

bool HitStands(const Hit& h, const char* name) {
    const char* now = SlotName(h.type, h.type == ASSET_SCRIPT ? h.index - 100000 : h.index);
    if (!now) return false;
    if (std::strcmp(now, name) == 0) return true;
    return h.type == ASSET_SCRIPT && std::strncmp(now, kScriptPrefix, kScriptPrefixLength) == 0 &&
           std::strcmp(now + kScriptPrefixLength, name) == 0;
}

}  // namespace

void Asset_SetTableHooks(int32_t type, const AssetTableHooks& hooks) {
    if (type < 0 || type >= ASSET_TYPE_COUNT) return;
    s_hooks[type] = hooks;
    AssetNames_Changed();
}

int32_t Asset_FindByName(const char* name, int32_t* type) {
    if (!name) return -1;
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!Current()) Rebuild();
        auto it = s_index.map.find(std::string_view(name));
        if (it == s_index.map.end()) return -1;
        if (HitStands(it->second, name)) {
            if (type) *type = it->second.type;
            return it->second.index;
        }
        // A table changed a name without moving the counter: start again.
        s_index.built = false;
    }
    return -1;
}

const char* Asset_GetName(int32_t index, int32_t type) {
    if (type < 0 || type >= ASSET_TYPE_COUNT) return nullptr;
    if (type == ASSET_SCRIPT) {
        CScript* s = ScriptAt(index);
        if (!s || !s->m_pName || !*s->m_pName) return nullptr;
        return std::strncmp(s->m_pName, kScriptPrefix, kScriptPrefixLength) == 0 ? s->m_pName + kScriptPrefixLength
                                                                                : s->m_pName;
    }
    // Every table's own test bounds the index.
    return index < 0 ? nullptr : SlotName(type, index);
}

void Asset_GetIds(int32_t type, std::vector<int32_t>* out) {
    switch (type) {
    case ASSET_OBJECT: Object_GetIndices(out); return;
    case ASSET_SCRIPT:
        for (int32_t i = 0, n = Script_Count(); i < n; i++) out->push_back(100000 + i);
        return;
    case ASSET_BACKGROUND:
    case ASSET_TILESET: {
        std::vector<int> ids;
        Background_GetIds(ids);
        out->insert(out->end(), ids.begin(), ids.end());
        return;
    }
    default: break;
    }
    if (type < 0 || type >= ASSET_TYPE_COUNT) return;
    if (s_hooks[type].ids) {
        s_hooks[type].ids(out);
        return;
    }
    for (int32_t i = 0, n = SlotCount(type); i < n; i++)
        if (SlotName(type, i)) out->push_back(i);
}

void Asset_InstallServices() {
    g_pfnAssetName = [](int32_t type, int32_t index) { return Asset_GetName(index, type); };
}
