// The game file loader: the header pass (header, code, strings, variables),
// the pass that hands every chunk to its reader, game data preparation, the
// debug side file and the loader's own hooks and start-up entries.
#include "game/Runner_Form.h"
#include "run/Runner_StartupHooks.h"
#include "core/AssetNames.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/IniFile.h"
#include "core/MemoryManager.h"
#include "linux/Support_FileM.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/TextureLoadManager.h"
#include "graphics/Graphics_Window.h"
#include "linux/Dialog_X11.h"
#include "game/Kestrelon.h"
#include "game/Event.h"
#include "game/Object_Class.h"
#include "game/Option_Main.h"
#include "game/TagManager.h"
#include "game/TimeLine_Main.h"
#include "audio/Audio_Engine.h"
#include "particles/Particle.h"
#include "room/Room_Class.h"
#include "room/Room_Layers.h"
#include "room/Room_Main.h"
#include "sequence/AnimCurve.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Services.h"
#include "instance/Path.h"
#include "graphics/Shader.h"
#include "sprite/Font_Main.h"
#include "sprite/Background_Main.h"
#include "sprite/Sprite_Main.h"
#include "vm/Code_Main.h"
#include "vm/Code_Records.h"
#include "vm/Code_Strings.h"
#include "vm/LineTable.h"
#include "vm/Script_Main.h"
#include "vm/Script_Prepare.h"
#include "core/ProcessEnd.h"
#include "vm/VM_Error.h"
#include "vm/VM_Verify.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Try.h"
#include "run/Runner_Load.h"



namespace {

bool ReadScpt(uint8_t* p, uint32_t s, uint8_t* image, uint32_t imageSize) {
    return Script_Load(p, s, image, imageSize);
}
// Chunks that open with a list of their records (after a version word in
// the later kinds): each record lies in its own chunk, after the list. An
// entry that points anywhere else (a chunk moved, a word damaged) would have
// its reader take other bytes for a record, and is refused before the
// reader sees it (a chunk without a reader is not looked into). An entry of
// 0 names no record.
struct ListChunk {
    char id[5];
    uint32_t listAt;
};
const ListChunk kListChunks[] = {
    {"SCPT", 0}, {"OBJT", 0}, {"TMLN", 0}, {"PATH", 0}, {"TPAG", 0}, {"TXTR", 0}, {"SPRT", 0},
    {"BGND", 0}, {"FONT", 0}, {"ROOM", 0}, {"EXTN", 0}, {"SHDR", 0}, {"SOND", 0}, {"AGRP", 0},
    {"AUDO", 0}, {"TGIN", 4}, {"SEQN", 4}, {"ACRV", 4}, {"PSYS", 4}, {"PSEM", 4},
};

// False (with the reason) when the chunk's record list does not hold together.
bool ListInsideChunk(const uint8_t* id, const uint8_t* payload, uint32_t size, const uint8_t* image, char* why,
                     size_t whySize) {
    const ListChunk* kind = nullptr;
    for (const ListChunk& k : kListChunks)
        if (std::memcmp(k.id, id, 4) == 0) kind = &k;
    if (!kind) return true;
    FormView v{payload, size};
    uint32_t n = 0;
    if (!v.U32(kind->listAt, &n)) return true;  // too short for a list: the reader decides
    const uint64_t tableEnd = kind->listAt + 4ull + 4ull * n;
    // A count past the chunk is the reader's to report, in its own words.
    if (tableEnd > size) return true;
    const uint64_t start = uint64_t(payload - image);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t off = 0;
        v.U32(kind->listAt + 4ull + 4ull * i, &off);
        if (off && (off < start + tableEnd || off >= start + size)) {
            std::snprintf(why, whySize, "entry %u points outside the chunk", i);
            return false;
        }
    }
    return true;
}

// Walks the chunks of an image; false when a chunk runs past the end (the
// offending id and offset are given back).
template <typename F>
bool WalkChunks(uint8_t* image, uint32_t size, F&& f, uint32_t* badAt = nullptr) {
    FormView v{image, size};
    uint64_t off = 8;
    while (off < size) {
        uint32_t len;
        if (!v.Has(off, 8) || !v.U32(off + 4, &len) || !v.Has(off + 8, len)) {
            if (badAt) *badAt = (uint32_t)off;
            return false;
        }
        f(image + off, len, image + off + 8);
        off += 8ull + len;
    }
    return true;
}

std::string IdText(const uint8_t* id) {
    std::string s;
    for (int i = 0; i < 4; i++) {
        unsigned char c = id[i];
        s += (c >= 32 && c < 127) ? char(c) : '?';
    }
    return s;
}

// The largest window side a header may give: beyond it every size the
// window and the views derive from it overflows.
constexpr uint32_t kMaxWindowSide = 32767;

// The header fields; both passes read them. The answer names what does not
// hold together (null when the header is whole).
const char* ReadHeaderFields(const uint8_t* payload, uint32_t size, GameHeader* h) {
    const char* damage = nullptr;
    FormView p{payload, size};
    FormView img = g_GameForm.View();
    *h = GameHeader();
    h->present = true;
    if (size >= 1) h->debuggerDisabled = payload[0] != 0;
    if (size >= 2) h->bytecodeVersion = payload[1];
    const int ver = h->bytecodeVersion;
    uint32_t w;
    if (p.U32(8, &w) && w)
        if (const char* t = img.Str(w)) h->configName = t;
    p.U32(12, &h->lastObjectId);
    p.U32(16, &h->lastTileId);
    p.U32(20, &h->gameId);
    if (p.Has(24, 16)) std::memcpy(h->gameGuid, payload + 24, 16);
    if (p.U32(40, &w) && w)
        if (const char* t = img.Str(w)) h->projectName = t;
    p.U32(44, &h->majorVersion);
    if (ver >= 8) {
        p.U32(60, &h->windowWidth);
        p.U32(64, &h->windowHeight);
        p.U32(68, &h->infoFlags);
        if (g_RunnerOptions.inAWindow) h->infoFlags &= ~1u;
        if (h->windowWidth > kMaxWindowSide || h->windowHeight > kMaxWindowSide) {
            damage = "the window size is out of range";
            h->windowWidth = h->windowHeight = 0;
        }
    }
    const uint32_t f = h->infoFlags;
    h->windowMode = (f & 0x600) == 0x600 ? 4 : (f & 0x200) ? 1 : (f & 0x400) ? 2 : (f & 0x800) ? 3 : 0;
    h->steamFlag = (f & 0x1000) != 0;
    h->extensionFlag = (f & 0x10000) != 0;
    if (ver >= 10 && (h->windowMode == 2 || h->windowMode == 3) && p.U32(100, &w) && w)
        if (const char* t = img.Str(w)) h->displayName = t;
    if (ver >= 12 && p.Has(112, 8)) std::memcpy(&h->functionFlags, payload + 112, 8);
    if (ver >= 14) p.U32(124, &h->debuggerPort);
    const uint32_t R = ver <= 7 ? 44 : ver <= 9 ? 100 : ver == 10 ? 104 : ver == 11 ? 112 : ver == 12 ? 120
                                                                                          : ver == 13 ? 124 : 128;
    uint32_t n = 0;
    if (p.U32(R, &n)) {
        if (n > (size - R - 4) / 4) {
            n = (size - R - 4) / 4;
            // (Before version 8 the count is the major version's word.)
            if (ver >= 8) damage = "the room order does not fit the chunk";
        }
        h->roomOrder.resize(n);
        for (uint32_t i = 0; i < n; i++) p.I32(R + 4 + 4ull * i, &h->roomOrder[i]);
        const uint64_t speedAt = R + 44ull + 4ull * n;
        if (ver >= 14 && h->majorVersion > 1 && p.Has(speedAt, 4)) std::memcpy(&h->gameSpeed, payload + speedAt, 4);
    }
    return damage;
}

void InstallStrings() {
    GameForm& g = g_GameForm;
    g.stringTexts.clear();
    FormView img = g.View();
    g.stringEntries.assign(g.stringOffsets.size(), nullptr);
    for (size_t i = 0; i < g.stringOffsets.size(); i++) {
        uint32_t off = g.stringOffsets[i], len;
        // Entry: u32 length, the text, its NUL; the VM trusts the length, so
        // an entry that does not hold together is a damaged file, never a
        // text that quietly reads as empty.
        if (img.U32(off, &len) && img.Has(off + 4ull, (uint64_t)len + 1) && g.image[off + 4ull + len] == 0 &&
            !std::memchr(g.image + off + 4ull, 0, len)) {
            g.stringEntries[i] = g.image + off;
            g.stringTexts.push_back(off + 4);
            continue;
        }
        Form_Fatal("Error on load\nThe STRG chunk is damaged: string %zu does not fit the file\n", i);
        return;
    }
    std::sort(g.stringTexts.begin(), g.stringTexts.end());
    Code_SetStringTable(g.stringEntries.data(), (int)g.stringEntries.size());
}

void ReadOffsetList(const uint8_t* payload, uint32_t size, std::vector<uint32_t>* out, const char* id) {
    FormView v{payload, size};
    uint32_t n = 0;
    out->clear();
    if (!v.U32(0, &n)) return;
    if (n > (size - 4) / 4) {
        Form_Fatal("Error on load\nThe %s chunk is damaged: %u entries do not fit in %u bytes\n", id, n, size);
        return;
    }
    out->resize(n);
    for (uint32_t i = 0; i < n; i++) v.U32(4 + 4ull * i, &(*out)[i]);
}

// The asset tables the file brings: a kind of asset whose chunk the file
// does not carry has no table to hold references to (its assets, if any, are
// made at run time).
struct AssetTables {
    bool sprites = false, backgrounds = false, sequences = false, particleSystems = false, emitters = false;
    bool audioGroups = false;
    bool objects = false, sounds = false, fonts = false, curves = false, rooms = false, paths = false,
         scripts = false, timelines = false, shaders = false, texturePages = false;
    int64_t audioEntries = -1;  // AUDO's entries; -1: no such chunk
    // The chunks whose records are read again for their references.
    const uint8_t* groups = nullptr;  // TGIN
    uint32_t groupsSize = 0;
    const uint8_t* tags = nullptr;  // TAGS
    uint32_t tagsSize = 0;
};

// A key of a sequence track that names an asset: the asset, the chunk of its
// table and whether the table lacks it. -1 names none in every key kind (a
// graphic key without a sprite, a text key in the default font, a real or
// colour key whose value is its own).
struct KeyReference {
    const char* key;  // the kind of key, as a report names it
    const char* what;
    const char* chunk;
    int32_t index;
    bool missing;
};

bool KeyReferenceOf(const AssetTables& t, CTrackKeyBase* k, KeyReference* out) {
    auto ref = [&](const char* key, const char* what, const char* chunk, int32_t index, bool table, bool exists) {
        *out = {key, what, chunk, index, table && index != -1 && !exists};
        return true;
    };
    if (auto* g = KeyAs<CGraphicTrackKey>(k))
        return ref("graphic", "sprite", "SPRT", g->spriteIndex, t.sprites, Sprite_Exists(g->spriteIndex));
    if (auto* a = KeyAs<CAudioTrackKey>(k))
        return ref("audio", "sound", "SOND", a->soundIndex, t.sounds,
                   a->soundIndex >= 0 && a->soundIndex < Audio_SoundCount() && Audio_GetSound(a->soundIndex));
    if (auto* x = KeyAs<CTextTrackKey>(k))
        return ref("text", "font", "FONT", x->fontIndex, t.fonts, Font_Exists(x->fontIndex));
    if (auto* i = KeyAs<CInstanceTrackKey>(k)) {
        const int32_t o = i->objectIndex;
        return ref("instance", "object", "OBJT", o, t.objects, o >= 0 && o < Object_Count() && Object_Get(o));
    }
    if (auto* q = KeyAs<CSequenceTrackKey>(k))
        return ref("sequence", "sequence", "SEQN", q->sequence, t.sequences, Sequence_Exists(q->sequence));
    if (auto* p = KeyAs<CParticleTrackKey>(k))
        return ref("particle", "particle system", "PSYS", p->particleSystemIndex, t.particleSystems,
                   ParticleSystemResource_IsValid(p->particleSystemIndex));
    // A key with a curve of its own does not look at the curve table.
    if (auto* r = KeyAs<CRealTrackKey>(k))
        return ref("real", "animation curve", "ACRV", r->curveIndex, t.curves && !r->embeddedCurve,
                   CAnimCurveManager::CurveExists(r->curveIndex));
    if (auto* c = KeyAs<CColorTrackKey>(k))
        return ref("colour", "animation curve", "ACRV", c->curveIndex, t.curves && !c->embeddedCurve,
                   CAnimCurveManager::CurveExists(c->curveIndex));
    return false;
}

// The keys of a track and its sub-tracks that name an asset the file's
// tables lack. A linked track's keys sit in the store of the track it links
// to, so each store is walked once, through its own track. False after the
// report.
bool CheckTrackKeys(const AssetTables& t, const char* chunk, const char* owner, int32_t index,
                    const CSequenceBaseTrack* track) {
    for (; track; track = track->next) {
        IKeyframeStore* store = const_cast<CSequenceBaseTrack*>(track)->GetKeyframeStore();
        for (size_t f = 0; store && f < store->keys.size(); f++) {
            const KeyframeBase* frame = store->keys[f];
            if (!frame) continue;
            for (const auto& [channel, key] : frame->channels) {
                KeyReference r;
                if (!KeyReferenceOf(t, key, &r) || !r.missing) continue;
                Form_Fatal("Error on load\nThe %s chunk is damaged: the %s key on channel %d of keyframe %zu of track "
                           "\"%s\" of %s %d names %s %d, which the %s chunk does not hold\n",
                           chunk, r.key, channel, f, track->name ? track->name : "", owner, index, r.what, r.index,
                           r.chunk);
                return false;
            }
        }
        if (!CheckTrackKeys(t, chunk, owner, index, track->firstChild)) return false;
    }
    return true;
}

// Each texture group's lists: the pages of the file's page list (the TXTR
// chunk), then the sprites, fonts and tile sets of their tables. An empty
// list, or none (offset 0), is a group without such assets.
bool CheckTextureGroups(const AssetTables& t) {
    if (!t.groups) return true;
    FormView p{t.groups, t.groupsSize}, img = g_GameForm.View();
    uint32_t count = 0;
    p.U32(4, &count);
    for (uint32_t g = 0; g < count && p.Has(8 + 4ull * g, 4); g++) {
        uint32_t rec = 0;
        p.U32(8 + 4ull * g, &rec);
        static const struct {
            const char* what;
            const char* chunk;
        } kLists[4] = {{"texture page", "TXTR"}, {"sprite", "SPRT"}, {"font", "FONT"}, {"tile set", "BGND"}};
        for (int l = 0; l < 4; l++) {
            uint32_t list = 0, n = 0;
            if (!img.U32(rec + 16ull + 4 * l, &list) || !list || !img.U32(list, &n)) continue;
            const bool table = l == 0 ? t.texturePages : l == 1 ? t.sprites : l == 2 ? t.fonts : t.backgrounds;
            for (uint32_t i = 0; table && i < n; i++) {
                int32_t index = 0;
                if (!img.I32(list + 4 + 4ull * i, &index)) break;
                const bool exists = l == 0   ? index >= 0 && index < Texture_PageCount()
                                    : l == 1 ? Sprite_Exists(index)
                                    : l == 2 ? Font_Exists(index)
                                             : Background_Exists(index);
                if (exists) continue;
                uint32_t nameAt = 0;
                img.U32(rec, &nameAt);
                const char* name = img.Str(nameAt);
                Form_Fatal("Error on load\nThe TGIN chunk is damaged: entry %u of the %s list of group %u (%s) names "
                           "%s %d, which the %s chunk does not hold\n",
                           i, kLists[l].what, g, name ? name : "", kLists[l].what, index, kLists[l].chunk);
                return false;
            }
        }
    }
    return true;
}

// The tag chunk: its tag texts, then its tagged assets, each record inside
// the chunk after the list, every text one of the string table. Each
// tagged asset's key holds the asset kind (top byte: 0 object ... 13
// particle system) and its index, which must name an asset of that kind's
// table when the file has it. A key of no asset kind tags nothing.
bool CheckAssetTags(const AssetTables& t) {
    if (!t.tags) return true;
    FormView p{t.tags, t.tagsSize}, img = g_GameForm.View();
    const uint64_t start = uint64_t(t.tags - g_GameForm.image);
    auto damaged = [&](const char* fmt, auto... args) {
        char why[160];
        std::snprintf(why, sizeof why, fmt, args...);
        Form_Fatal("Error on load\nThe TAGS chunk is damaged: %s\n", why);
        return false;
    };
    uint32_t names = 0, count = 0;
    if (!p.U32(4, &names) || names > (t.tagsSize - 8) / 4)
        return damaged("%u tag texts do not fit in %u bytes", names, t.tagsSize);
    for (uint32_t i = 0; i < names; i++) {
        uint32_t text = 0;
        p.U32(8 + 4ull * i, &text);
        if (!Form_IsStringText(text)) return damaged("tag text %u names offset %u, which starts no text", i, text);
    }
    const uint64_t at = 8 + 4ull * names;
    if (!p.U32(at, &count) || count > (t.tagsSize - at - 4) / 4)
        return damaged("%u tagged assets do not fit in %u bytes", count, t.tagsSize);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t rec = 0, tags = 0;
        p.U32(at + 4 + 4ull * i, &rec);
        if (rec < start + at + 4 + 4ull * count || !p.U32(rec - start + 4, &tags) ||
            !p.Has(rec - start + 8, 4ull * tags))
            return damaged("the record of asset %u does not lie inside the chunk", i);
        for (uint32_t k = 0; k < tags; k++) {
            uint32_t text = 0;
            p.U32(rec - start + 8 + 4ull * k, &text);
            if (!Form_IsStringText(text))
                return damaged("tag %u of asset %u names offset %u, which starts no text", k, i, text);
        }
    }
    static const char* const kKinds[14] = {"object", "sprite", "sound", "room", "background", "path", "script",
                                           "font", "timeline", "tile set", "shader", "sequence", "animation curve",
                                           "particle system"};
    static const char* const kChunks[14] = {"OBJT", "SPRT", "SOND", "ROOM", "BGND", "PATH", "SCPT",
                                            "FONT", "TMLN", "BGND", "SHDR", "SEQN", "ACRV", "PSYS"};
    for (uint32_t i = 0; i < count; i++) {
        uint32_t rec = 0, key = 0;
        p.U32(at + 4 + 4ull * i, &rec);
        img.U32(rec, &key);
        const uint32_t kind = key >> 24;
        const int32_t index = int32_t(key & 0xFFFFFF);
        if (kind >= 14) {
            Form_Fatal("Error on load\nThe TAGS chunk is damaged: asset %u has the key 0x%08x, whose kind %u is no "
                       "asset kind\n",
                       i, key, kind);
            return false;
        }
        bool table = false, exists = false;
        switch (kind) {
            case 0: table = t.objects, exists = index < Object_Count() && Object_Get(index); break;
            case 1: table = t.sprites, exists = Sprite_Exists(index); break;
            case 2: table = t.sounds, exists = index < Audio_SoundCount() && Audio_GetSound(index); break;
            case 3: table = t.rooms, exists = Room_Exists(index); break;
            case 4:
            case 9: table = t.backgrounds, exists = Background_Exists(index); break;
            case 5: table = t.paths, exists = Path_Exists(index); break;
            case 6: table = t.scripts, exists = index < Script_Count() && Script_Exists(index); break;
            case 7: table = t.fonts, exists = Font_Exists(index); break;
            case 8: table = t.timelines, exists = TimeLine_Exists(index); break;
            case 10: table = t.shaders, exists = Shader_Exists(index); break;
            case 11: table = t.sequences, exists = Sequence_Exists(index); break;
            case 12: table = t.curves, exists = CAnimCurveManager::CurveExists(index); break;
            default: table = t.particleSystems, exists = ParticleSystemResource_IsValid(index); break;
        }
        if (!table || exists) continue;
        Form_Fatal("Error on load\nThe TAGS chunk is damaged: asset %u names %s %d, which the %s chunk does not hold\n",
                   i, kKinds[kind], index, kChunks[kind]);
        return false;
    }
    return true;
}

// What a layer is called in a report: its name, or its id.
std::string LayerText(const CLayer* layer) {
    if (layer->m_pName) return std::string("layer ") + layer->m_pName;
    return "layer " + std::to_string(layer->m_id);
}

// References from one chunk's records into another chunk's table, checked
// once every chunk is read (the chunks may come in any order), each record
// once: objects, particle emitters, sounds, rooms with their views,
// backgrounds, tiles and layer elements, the keys of sequence tracks, texture
// groups' lists and tagged assets. A sprite, background, sequence or
// particle-system index must name an asset of its table and an object index
// (0..99999) an object; -1 names none,
// a negative object index is an instance the room skips or a view that
// follows nothing, a view's index past 99999 follows an instance by id, and a
// tile layer with a negative tile set has no tilemap. Any other index is
// damage that would run as a game without that asset or instance. False
// after the report.
bool CheckCrossReferences(const AssetTables& tables) {
    const int32_t sprites = Sprite_Count();
    const int32_t fileObjects = Object_InternalIndex() >= 0 ? Object_InternalIndex() : Object_Count();
    auto objectMissing = [&](int32_t index) {
        return index >= 0 && index <= 99999 && (index >= fileObjects || !Object_Get(index));
    };
    auto spriteMissing = [&](int32_t index) { return tables.sprites && index != -1 && !Sprite_Exists(index); };
    auto backgroundMissing = [&](int32_t index) {
        return tables.backgrounds && index != -1 && !Background_Exists(index);
    };
    for (int32_t i = 0; i < Object_Count(); i++) {
        const CObject* o = Object_Get(i);
        if (!o || i == Object_InternalIndex()) continue;
        for (const auto& [what, index] : {std::pair<const char*, int32_t>{"sprite", o->m_spriteIndex},
                                          std::pair<const char*, int32_t>{"mask", o->m_maskIndex}}) {
            if (!tables.sprites || (index >= -1 && index < sprites)) continue;
            Form_Fatal("Error on load\nThe OBJT chunk is damaged: object %d names %s %d, outside the %d sprites of "
                       "the SPRT chunk\n",
                       i, what, index, sprites);
            return false;
        }
        // A parent that names no object leaves the object without one: a
        // valid game can hold it, so it is not checked here.
    }
    // A particle emitter's sprite (-1: its particles are shapes).
    for (int32_t i = 0; tables.emitters; i++) {
        const CParticleEmitterResource* d = ParticleEmitterResource_Get(i);
        if (!d) break;
        if (!spriteMissing(d->settings.sprite)) continue;
        Form_Fatal("Error on load\nThe PSEM chunk is damaged: emitter %d names sprite %d, which the SPRT chunk does not "
                   "hold\n",
                   i, d->settings.sprite);
        return false;
    }
    // A sound's audio group, and the data entry of a sound of the group
    // whose data travels in the file (every sound when the file has no
    // groups; a streamed sound has no entry; -1 names none).
    for (int32_t i = 0; i < Audio_SoundCount(); i++) {
        const CSoundAsset* snd = Audio_GetSound(i);
        if (!snd) continue;
        if (tables.audioGroups && (snd->groupId < 0 || snd->groupId >= Audio_GroupCount())) {
            Form_Fatal("Error on load\nThe SOND chunk is damaged: sound %d names audio group %d, which the AGRP chunk "
                       "does not hold\n",
                       i, snd->groupId);
            return false;
        }
        const bool inFile = !tables.audioGroups || snd->groupId == 0;
        if (!inFile || snd->isStreamed || tables.audioEntries < 0 || snd->audioId == -1 ||
            (snd->audioId >= 0 && snd->audioId < tables.audioEntries))
            continue;
        Form_Fatal("Error on load\nThe SOND chunk is damaged: sound %d names audio entry %d, which the AUDO chunk does "
                   "not hold\n",
                   i, snd->audioId);
        return false;
    }
    const int32_t objects = Object_Count();
    for (int32_t r = 0; r < Room_Count(); r++) {
        const CRoom* room = Room_Get(r);
        if (!room) continue;
        const RoomRecordList* list = room->instanceList;
        for (int64_t k = 0; list && k < list->count; k++) {
            const uint8_t* rec = list->items[k];
            if (!rec) continue;
            int32_t object;
            std::memcpy(&object, rec + 8, 4);
            if (object < 0 || (object < objects && Object_Get(object))) continue;
            Form_Fatal("Error on load\nThe ROOM chunk is damaged: instance %lld of room %d names object %d, which the "
                       "OBJT chunk does not hold\n",
                       (long long)k, r, object);
            return false;
        }
        for (int v = 0; v < 8; v++) {
            const RoomView* view = room->views[v];
            if (!view || !objectMissing(view->followObject)) continue;
            Form_Fatal("Error on load\nThe ROOM chunk is damaged: view %d of room %d follows object %d, which the "
                       "OBJT chunk does not hold\n",
                       v, r, view->followObject);
            return false;
        }
        for (int b = 0; b < 8; b++) {
            const RoomBackground* bg = room->backgrounds[b];
            if (!bg || !backgroundMissing(bg->index)) continue;
            Form_Fatal("Error on load\nThe ROOM chunk is damaged: background %d of room %d names background %d, which "
                       "the BGND chunk does not hold\n",
                       b, r, bg->index);
            return false;
        }
        const RoomRecordList* tiles = room->tileList;
        for (int64_t k = 0; tiles && k < tiles->count; k++) {
            const uint8_t* rec = tiles->items[k];
            if (!rec) continue;
            int32_t background;
            std::memcpy(&background, rec + 8, 4);
            if (!backgroundMissing(background)) continue;
            Form_Fatal("Error on load\nThe ROOM chunk is damaged: tile %lld of room %d names background %d, which the "
                       "BGND chunk does not hold\n",
                       (long long)k, r, background);
            return false;
        }
        for (const CLayer* layer = room->layersFirst; layer; layer = layer->m_flink) {
            for (const CLayerElementBase* e = layer->m_elementsFirst; e; e = e->m_flink) {
                const char* what = nullptr;
                const char* chunk = nullptr;
                int32_t index = -1;
                switch (e->m_type) {
                    case LAYER_ELEMENT_BACKGROUND: {
                        const CLayerBackgroundData* d = static_cast<const CLayerBackgroundElement*>(e)->m_pBackground;
                        if (d && spriteMissing(d->index)) what = "sprite", chunk = "SPRT", index = d->index;
                        break;
                    }
                    case LAYER_ELEMENT_SPRITE: {
                        const int32_t i = static_cast<const CLayerSpriteElement*>(e)->m_spriteIndex;
                        if (spriteMissing(i)) what = "sprite", chunk = "SPRT", index = i;
                        break;
                    }
                    case LAYER_ELEMENT_TILE: {
                        const int32_t i = static_cast<const CLayerTileElement*>(e)->m_index;
                        if (spriteMissing(i)) what = "sprite", chunk = "SPRT", index = i;
                        break;
                    }
                    case LAYER_ELEMENT_TILEMAP: {
                        const int32_t i = static_cast<const CLayerTilemapElement*>(e)->m_backgroundIndex;
                        if (backgroundMissing(i)) what = "tile set", chunk = "BGND", index = i;
                        break;
                    }
                    case LAYER_ELEMENT_SEQUENCE: {
                        const int32_t i = static_cast<const CLayerSequenceElement*>(e)->m_sequenceIndex;
                        if (tables.sequences && i != -1 && !Sequence_Exists(i))
                            what = "sequence", chunk = "SEQN", index = i;
                        break;
                    }
                    case LAYER_ELEMENT_PARTICLESYSTEM: {
                        const int32_t i = static_cast<const CLayerParticleElement*>(e)->m_ps;
                        if (tables.particleSystems && i != -1 && !ParticleSystemResource_IsValid(i))
                            what = "particle system", chunk = "PSYS", index = i;
                        break;
                    }
                    default: break;
                }
                if (!what) continue;
                Form_Fatal("Error on load\nThe ROOM chunk is damaged: %s of room %d names %s %d, which the %s chunk "
                           "does not hold\n",
                           LayerText(layer).c_str(), r, what, index, chunk);
                return false;
            }
        }
    }
    // The keys of the file's sequences (those made at run time come later).
    for (int32_t i = 0; tables.sequences && i < CSequenceManager::SequenceSlots(); i++) {
        const CSequence* seq = CSequenceManager::GetSequence(i);
        if (seq && seq->fromGameData && !CheckTrackKeys(tables, "SEQN", "sequence", i, seq->tracks)) return false;
    }
    // The sequences that sprite records carry.
    for (int32_t i = 0; tables.sprites && i < Sprite_Count(); i++) {
        const CSequence* seq = Sequence_OfSprite(i);
        if (seq && !CheckTrackKeys(tables, "SPRT", "the sequence of sprite", i, seq->tracks)) return false;
    }
    return CheckTextureGroups(tables) && CheckAssetTags(tables);
}

}  // namespace

void Form_DefaultFatal(const char* message) {
    // A runtime error with no script running: the unhandled-exception report
    // ends the process with status 1.
    try {
        Error_Raise("%s", message);
    } catch (ZQKNLException& e) {
        Error_UnhandledException(e.m_value);
    }
    g_pConsole->Output("%s", message);
    ProcessEnd_Exit(1);
}

void Form_InstallLoaderHooks() {
    // A fatal load error is reported as a runtime error, unless a handler of
    // its own was installed.
    if (!g_pfnFormFatal) g_pfnFormFatal = Form_DefaultFatal;
    // The loader's own chunks: the header, scripts, code and functions.
    if (!Chunk_GetReader("GEN8")) Chunk_SetReader("GEN8", Header_Load);
    if (!Chunk_GetReader("SCPT")) Chunk_SetReader("SCPT", ReadScpt);
    if (!Chunk_GetReader("CODE")) Chunk_SetReader("CODE", Code_Load);
    if (!Chunk_GetReader("FUNC")) Chunk_SetReader("FUNC", Function_Load);
    // Event records make the interpreter's code units; the options reach the
    // drawing colour and the error reports.
    g_pfnEventCode = [](int32_t codeIndex) { return new CCode(codeIndex, 0); };
    g_OptionHooks.drawColour = GR_SetColour;
    g_OptionHooks.errorsFatal = [](bool allFatal) { g_VMErrorHost.allFatal = allFatal; };
}

bool Chunk_ReadHeader(uint8_t* image, uint32_t size) {
    Form_InstallLoaderHooks();
    GameForm& g = g_GameForm;
    Form_Free();
    g.image = image;
    g.size = size;
    uint32_t form = 0;
    if (!image || size < 8 || (std::memcpy(&form, image + 4, 4), (uint64_t)form + 8 != size)) {
        Form_Fatal("Error attempting to load wad file with unexpected size %d szFORM %d\n", (int)size, (int)form);
        return false;
    }
    uint32_t badAt = 0;
    // The code chunk's range first: variable chains are only followed inside
    // it. Each chunk with contents comes once: a second one would load its
    // resources again behind the first (rooms twice, say).
    std::vector<uint32_t> seen;
    uint32_t twice = 0;
    bool ok = WalkChunks(image, size, [&](const uint8_t* id, uint32_t len, uint8_t* payload) {
        if (std::memcmp(id, "CODE", 4) == 0 && len) {
            g.codeChunkStart = uint64_t(payload - image);
            g.codeChunkEnd = g.codeChunkStart + len;
        }
        uint32_t word;
        std::memcpy(&word, id, 4);
        if (len && !twice) {
            if (std::find(seen.begin(), seen.end(), word) != seen.end()) twice = word;
            else seen.push_back(word);
        }
    }, &badAt);
    if (!ok) {
        Form_Fatal("Error attempting to load wad file: the chunk at %u runs past the end of the file (%u bytes)\n",
                   badAt, size);
        return false;
    }
    if (twice) {
        Form_Fatal("Error on load\nThe %s chunk appears twice\n", IdText(reinterpret_cast<const uint8_t*>(&twice)).c_str());
        return false;
    }
    bool failed = false;
    WalkChunks(image, size, [&](const uint8_t* id, uint32_t len, uint8_t* payload) {
        if (failed || g.failed || len == 0) return;
        if (!std::memcmp(id, "GEN7", 4) || !std::memcmp(id, "GEN8", 4) || !std::memcmp(id, "GENL", 4)) {
            g_pStartupConsole->Output("Get Header Information\n");
            if (const char* damage = ReadHeaderFields(payload, len, &g.header)) {
                Form_Fatal("Error on load\nThe %s chunk is damaged: %s\n", IdText(id).c_str(), damage);
                return;
            }
            if (g.header.bytecodeVersion >= 8) {
                g_DefaultWindowWidth = (int)g.header.windowWidth;
                g_DefaultWindowHeight = (int)g.header.windowHeight;
            }
            if (g.header.steamFlag) g_RunnerOptions.steam = true;
            g.newCodeFormat = g.header.bytecodeVersion > 14;
            g_pStartupConsole->Output("InitKNLFunctions\n");
            g.version2 = g.header.majorVersion > 1;
            Runner_ApplyHeaderFlags();
            if (g_pfnInitKNLFunctions) g_pfnInitKNLFunctions();
        } else if (!std::memcmp(id, "CODE", 4)) {
            g_pStartupConsole->Output("Code_Load()\n");
            g.hasCode = true;
            ReadOffsetList(payload, len, &g.codeOffsets, "CODE");
            Code_SetRecords(image, size, g.codeOffsets.data(), (int32_t)g.codeOffsets.size(), !g.newCodeFormat);
            // Old opcode numbers are renumbered before any unit is decoded.
            if (!g.newCodeFormat) Code_Load(payload, len, image, size);
        } else if (!std::memcmp(id, "STRG", 4)) {
            g_pStartupConsole->Output("ID_STRG\n");
            ReadOffsetList(payload, len, &g.stringOffsets, "STRG");
            InstallStrings();
        } else if (!std::memcmp(id, "VARI", 4)) {
            g_pStartupConsole->Output("VARI_Load()\n");
            if (!VARI_Load(payload, len, image, size) && len > 31) failed = true;
            g.vari = payload;
            g.variWords = len / 4;
        }
    });
    return !failed && !g.failed;
}

bool Header_Load(uint8_t* payload, uint32_t size, uint8_t*, uint32_t) {
    GameForm& g = g_GameForm;
    ReadHeaderFields(payload, size, &g.header);
    if (g.header.bytecodeVersion >= 8) {
        g_DefaultWindowWidth = (int)g.header.windowWidth;
        g_DefaultWindowHeight = (int)g.header.windowHeight;
    }
    Runner_ApplyHeaderFlags();
    return true;
}

bool Chunk_ProcessAll(uint8_t* image, uint32_t size) {
    Form_InstallLoaderHooks();
    g_pStartupConsole->Output("initialise everything! %p, %u\n", static_cast<void*>(image), size);
    // Every table is (re)filled from here on.
    AssetNames_Changed();
    Script_Init();
    TimeLine_Init();
    Object_InitTable();
    Option_Init();
    (void)VM_GlobalObject();
    uint32_t form = 0;
    if (!image || size < 8) return true;
    std::memcpy(&form, image + 4, 4);
    if ((uint64_t)form + 8 != size) return true;
    bool result = true;
    AssetTables tables;
    g_GameForm.failed = false;
    WalkChunks(image, size, [&](const uint8_t* id, uint32_t len, uint8_t* payload) {
        if (g_GameForm.failed) return;
        const std::string name = IdText(id);
        if (len && std::memcmp(id, "SPRT", 4) == 0) tables.sprites = true;
        if (len && std::memcmp(id, "BGND", 4) == 0) tables.backgrounds = true;
        if (len && std::memcmp(id, "SEQN", 4) == 0) tables.sequences = true;
        if (len && std::memcmp(id, "PSYS", 4) == 0) tables.particleSystems = true;
        if (len && std::memcmp(id, "PSEM", 4) == 0) tables.emitters = true;
        if (len && std::memcmp(id, "AGRP", 4) == 0) tables.audioGroups = true;
        if (len && std::memcmp(id, "OBJT", 4) == 0) tables.objects = true;
        if (len && std::memcmp(id, "SOND", 4) == 0) tables.sounds = true;
        if (len && std::memcmp(id, "FONT", 4) == 0) tables.fonts = true;
        if (len && std::memcmp(id, "ACRV", 4) == 0) tables.curves = true;
        if (len && std::memcmp(id, "ROOM", 4) == 0) tables.rooms = true;
        if (len && std::memcmp(id, "PATH", 4) == 0) tables.paths = true;
        if (len && std::memcmp(id, "SCPT", 4) == 0) tables.scripts = true;
        if (len && std::memcmp(id, "TMLN", 4) == 0) tables.timelines = true;
        if (len && std::memcmp(id, "SHDR", 4) == 0) tables.shaders = true;
        if (len && std::memcmp(id, "TXTR", 4) == 0) tables.texturePages = true;
        if (len && std::memcmp(id, "TGIN", 4) == 0) tables.groups = payload, tables.groupsSize = len;
        if (len && std::memcmp(id, "TAGS", 4) == 0) tables.tags = payload, tables.tagsSize = len;
        if (len >= 4 && std::memcmp(id, "AUDO", 4) == 0) {
            uint32_t n;
            std::memcpy(&n, payload, 4);
            tables.audioEntries = std::min<int64_t>(n, (len - 4) / 4);
        }
        g_pStartupConsole->Output("Process Chunk: %s   %u  (%4.2fMB)\n", name.c_str(), len, len / 1048576.0);
        ChunkReaderFn reader = nullptr;
        if (!Chunk_Find(id, &reader)) {
            int32_t num;
            std::memcpy(&num, id, 4);
            g_pConsole->Output("unknown Chunk %s:%d\n", name.c_str(), num);
            result = false;
            return;
        }
        char why[96];
        if (len && reader && !ListInsideChunk(id, payload, len, image, why, sizeof why)) {
            Form_Fatal("Error on load\nThe %s chunk is damaged: %s\n", name.c_str(), why);
            return;
        }
        // A reader answers false for a chunk it cannot take as it stands.
        if (len && reader && !reader(payload, len, image, size) && !g_GameForm.failed)
            Form_Fatal("Error on load\nThe %s chunk is damaged\n", name.c_str());
    });
    if (!g_GameForm.failed) CheckCrossReferences(tables);
    AssetNames_Changed();
    return result && !g_GameForm.failed;
}

bool LoadGameData() {
    g_pStartupConsole->Output("LoadGameData()\n");
    if (!Chunk_ProcessAll(g_GameForm.image, g_GameForm.size)) return false;
    // Every unit is verified once its references are fixed up and before
    // any of it runs: a damaged unit is refused here, not met mid-game.
    VMVerifyFailure fail;
    const char* name = nullptr;
    VMVerifyTables tables = VM_VerifyTablesNow();
    tables.objects = Object_Count();
    const auto t0 = std::chrono::steady_clock::now();
    timespec c0{}, c1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    if (!VM_VerifyRecords(tables, &fail, &name)) {
        Form_Fatal("Error on load\nCode %s is malformed at offset %d: %s\n", name ? name : "<unnamed>", fail.offset,
                   fail.reason);
        return false;
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    g_pStartupConsole->Output("Code verified: %d units in %.3f ms (%.3f ms of CPU)\n", Code_RecordCount(),
                              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
                              (double)(c1.tv_sec - c0.tv_sec) * 1e3 + (double)(c1.tv_nsec - c0.tv_nsec) / 1e6);
    return true;
}

bool PrepareGame() {
    g_pConsole->Output("Audio_Init()\n");
    if (g_RunnerHooks.audioInit) g_RunnerHooks.audioInit();
    g_pConsole->Output("Game_Prepare()\n");
    g_pConsole->Output("Script_Prepare() \n");
    if (!Script_Prepare()) {
        ShowMessage("Failed to compile the scripts.");
        return false;
    }
    g_pConsole->Output("TimeLine_Prepare() \n");
    if (!TimeLine_Prepare()) {
        ShowMessage("Failed to compile the actions in the time lines.");
        return false;
    }
    g_pConsole->Output("Object_Prepare() \n");
    if (!Object_Prepare()) {
        ShowMessage("Failed to compile the actions in the objects.");
        return false;
    }
    g_pConsole->Output("Room_Prepare() \n");
    g_pConsole->Output("Finished PrepareGame() \n");
    return true;
}

void Form_Free() {
    GameForm& g = g_GameForm;
    // Everything that points into the image goes first: objects and
    // timelines hold code units, scripts own theirs, and the units made from
    // the file's code records are released last.
    Object_FreeEventLists();
    Object_DeleteAll();
    TimeLine_Free();
    Script_Init();
    Script_FreeGlobalInit();
    // The positional code list only points at units; they go below.
    CodeList_Clear();
    std::vector<CCode*> fromRecords;
    for (CCode* c = g_pFirstCode; c; c = c->m_pNext)
        if (!c->m_pOwnedName && !c->m_pOwnedSource) fromRecords.push_back(c);
    for (CCode* c : fromRecords) delete c;
    TagManager_Clear();
    TextureGroup_Clear();
    Language_Table = LanguageTable();
    Code_SetLineTables(nullptr, nullptr, 0);
    // The line index of a source text is cached by its address.
    for (const char* src : g.lineSources)
        if (src) LineTable_Forget(src);
    KN_FREE(g.debugImage);
    Code_SetStringTable(nullptr, 0);
    Code_SetRecords(nullptr, 0, nullptr, 0, false);
    Form_ResetFixups();
    g = GameForm();
}



bool Form_LoadDebugFile(uint8_t* image, uint32_t size) {
    GameForm& g = g_GameForm;
    uint32_t form = 0;
    if (!image || size < 8 || (std::memcpy(&form, image + 4, 4), (uint64_t)form + 8 != size)) return false;
    FormView v{image, size};
    std::vector<const uint8_t*> tables;
    std::vector<const char*> sources;
    std::vector<const char*> instanceNames;
    WalkChunks(image, size, [&](const uint8_t* id, uint32_t len, uint8_t* payload) {
        g_pStartupConsole->Output("Process Chunk: %s   %d\n", IdText(id).c_str(), (int)len);
        // INST and SCPT: u32 count, then per entry (instance, code index) the
        // offset into the side file of its NUL-ended text (name, source), 0
        // for none.
        const bool inst = std::memcmp(id, "INST", 4) == 0;
        if (inst || std::memcmp(id, "SCPT", 4) == 0) {
            FormView p{payload, len};
            uint32_t n = 0;
            p.U32(0, &n);
            if (n > (len - 4) / 4) n = (len - 4) / 4;
            std::vector<const char*>& texts = inst ? instanceNames : sources;
            texts.assign(n, nullptr);
            for (uint32_t i = 0; i < n; i++) {
                uint32_t off = 0;
                if (p.U32(4 + 4ull * i, &off) && off) texts[i] = v.Str(off);
            }
            return;
        }
        if (std::memcmp(id, "DBGI", 4) != 0) return;
        FormView p{payload, len};
        uint32_t n = 0, m = 0;
        p.U32(0, &n);
        if (n > (len - 4) / 4) n = (len - 4) / 4;
        p.U32(4 + 4ull * n, &m);
        tables.assign(n, nullptr);
        for (uint32_t i = 0; i < n; i++) {
            int32_t j = -1;
            uint32_t off = 0, words = 0;
            p.I32(4 + 4ull * i, &j);
            if (j < 0 || (uint32_t)j >= m || !p.U32(8 + 4ull * n + 4ull * (uint32_t)j, &off) || off == 0) continue;
            // {u32 count of words, the words}: all inside the side file.
            if ((off & 3) || !v.U32(off, &words) || !v.Has(off + 4ull, 4ull * words)) continue;
            tables[i] = image + off;
        }
    });
    for (const char* src : g.lineSources)
        if (src) LineTable_Forget(src);
    if (g.debugImage && g.debugImage != image) KN_FREE(g.debugImage);
    g.debugImage = image;
    g.debugSize = size;
    // Source texts go with the line tables; a table without its text still
    // gives offsets but no line numbers.
    sources.resize(tables.size(), nullptr);
    g.lineTables = std::move(tables);
    g.lineSources = std::move(sources);
    g.instanceNames = std::move(instanceNames);
    Code_SetLineTables(g.lineTables.data(), g.lineSources.data(), (int32_t)g.lineTables.size());
    return true;
}

namespace {
bool HookReadHeader(uint8_t* image, int size) {
    const bool ok = Chunk_ReadHeader(image, size < 0 ? 0u : (uint32_t)size);
    // The debug side file beside the game, when there is one.
    if (ok && !g_GamePath.empty()) {
        const std::string side = Form_DebugFilePath(g_GamePath);
        int n = 0;
        if (uint8_t* d = LoadSave_ReadFile(side.c_str(), &n)) {
            if (!Form_LoadDebugFile(d, n < 0 ? 0u : (uint32_t)n)) KN_FREE(d);
        }
    }
    return ok;
}
bool HookLoadGameData() {
    if (!g_GameForm.image) {
        g_GameForm.image = g_GameImage;
        g_GameForm.size = g_GameImageSize < 0 ? 0u : (uint32_t)g_GameImageSize;
    }
    return LoadGameData();
}
}  // namespace

void RunnerForm_Init() {
    Form_InstallLoaderHooks();
    // Until the builtin families and the VM's own start-up join the start-up
    // sequence, the loader brings the pieces a game file needs.
    if (!g_pfnInitKNLFunctions) g_pfnInitKNLFunctions = VM_RegisterHookBuiltins;
    if (!g_RunnerHooks.vmInit) g_RunnerHooks.vmInit = VM_Init;
    g_pfnOptionWindowColour = GR_Window_SetColour;
    // Texture pages: the entries first, then the pages that they point at.
    if (!Chunk_GetReader("TPAG"))
        Chunk_SetReader("TPAG", [](uint8_t* p, uint32_t s, uint8_t* img, uint32_t n) {
            return TPAG_LoadChunk(p, s, img, n);
        });
    if (!Chunk_GetReader("TXTR"))
        Chunk_SetReader("TXTR", [](uint8_t* p, uint32_t s, uint8_t* img, uint32_t n) {
            if (!Texture_LoadChunk(p, s, img, n)) return false;
            GR_TextureGroup_PagesReady();
            return true;
        });
    // Texture groups and the named embedded images (the fallback texture).
    if (!Chunk_GetReader("TGIN"))
        Chunk_SetReader("TGIN", [](uint8_t* p, uint32_t s, uint8_t* img, uint32_t n) {
            return TextureGroup_LoadChunk(p, s, img, n);
        });
    if (!Chunk_GetReader("EMBI"))
        Chunk_SetReader("EMBI", [](uint8_t* p, uint32_t s, uint8_t* img, uint32_t n) {
            const bool ok = EmbeddedImage_LoadChunk(p, s, img, n);
            GR_EmbeddedImage_FindFallback();
            return ok;
        });
    Runner_SetShutdownHook(10, [] {
        Object_FreeEventLists();
        Object_DeleteAll();
    });
    Runner_SetShutdownHook(17, [] {
        Script_Init();
        Script_FreeGlobalInit();
    });
    Runner_SetShutdownHook(21, TimeLine_Free);
    Runner_SetShutdownHook(22, Form_Free);
    g_RunnerHooks.chunkReadHeader = HookReadHeader;
    g_RunnerHooks.loadGameData = HookLoadGameData;
    g_RunnerHooks.prepareGame = PrepareGame;
    g_VMErrorHost.objectName = [](int32_t i) -> const char* {
        const char* n = Object_GetName(i);
        return n ? n : "<undefined>";
    };
    g_VMErrorHost.timelineName = [](int32_t i) -> const char* { return TimeLine_GetName(i); };
    g_VMErrorHost.eventDescription = Event_GetDescription;
}
