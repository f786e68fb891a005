// Reading sequences from the game file ("SEQN" and the sequences stored in
// sprite records) and the game-preparation step that turns the stored
// function names into methods. Every count, offset, text and nested track
// record is checked against the image; a damaged record fails the load with
// a message naming the chunk and the sequence.
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <string>

#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/GC.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "sequence/AnimCurve.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Reader.h"

namespace {

// LoadFromChunk reads a table of offsets, makes a sequence for each entry and has LoadSequence
// fill it through a reader of its own. LoadTrack recurses into sub-tracks and then picks, by track
// type, the LoadKeyframes instance that builds keys with ReadKey. Fields have no tags, so the
// order of the read calls is the file layout. Errors travel in the reader's ok flag, which the
// loops test before each record. Sequence_Prepare is a separate pass for after loading: it needs
// the function indices and event names that loading leaves in the sequences.
constexpr int kMaxTrackDepth = 64;


struct KeyframeHeader {
    float frame, length;
    bool stretch, disabled;
    int32_t keys;
};

// Reads the fixed front of a keyframe: two floats, two flags and the key count, five 32-bit fields
// or the 20 bytes that callers pass to Count for keyframes. minKeySize is the smallest size of one
// key record, against which the key count is checked.
bool ReadHeader(SeqReader& rd, KeyframeHeader* h, uint32_t minKeySize) {
    h->frame = rd.F32();
    h->length = rd.F32();
    h->stretch = rd.I32() != 0;
    h->disabled = rd.I32() != 0;
    h->keys = rd.Count(minKeySize, "keys");
    return rd.ok;
}

// A keyframe less than 0.0002 before the end moves to the end; event
// keyframes are instants.
void SnapEventFrame(KeyframeHeader* h, float length) {
    // In a sequence of length 60, a keyframe at 59.9999 moves to 60, while one at 59.99 stays.
    // Frames at or past the end are left as they are.
    if (length > h->frame && h->frame > length - 0.0002f) h->frame = length;
    h->length = 0;
}

// The key records of one track kind.
template <class K>
K* ReadKey(SeqReader& rd);

// Like the other specialisations, this reads the channel first and then the fields in record
// order. A field added to one must also be added to KeySize when it changes the record's smallest
// size.
template <>
CGraphicTrackKey* ReadKey(SeqReader& rd) {
    auto* k = new CGraphicTrackKey();
    k->channel = rd.I32();
    k->spriteIndex = rd.I32();
    return k;
}
template <>
CInstanceTrackKey* ReadKey(SeqReader& rd) {
    auto* k = new CInstanceTrackKey();
    k->channel = rd.I32();
    k->objectIndex = rd.I32();
    return k;
}
template <>
CParticleTrackKey* ReadKey(SeqReader& rd) {
    auto* k = new CParticleTrackKey();
    k->channel = rd.I32();
    k->particleSystemIndex = rd.I32();
    return k;
}
template <>
CSequenceTrackKey* ReadKey(SeqReader& rd) {
    auto* k = new CSequenceTrackKey();
    k->channel = rd.I32();
    k->sequence = rd.I32();
    return k;
}
template <>
CSpriteFramesTrackKey* ReadKey(SeqReader& rd) {
    auto* k = new CSpriteFramesTrackKey();
    k->channel = rd.I32();
    k->imageIndex = rd.I32();
    return k;
}
template <>
CBoolTrackKey* ReadKey(SeqReader& rd) {
    auto* k = new CBoolTrackKey();
    k->channel = rd.I32();
    // Only the low byte of the 32-bit field decides, so 1 is true and 256 is false.
    k->value = (rd.U32() & 0xff) != 0;
    return k;
}
template <>
CStringTrackKey* ReadKey(SeqReader& rd) {
    auto* k = new CStringTrackKey();
    k->channel = rd.I32();
    k->value = String_Duplicate(rd.Str(rd.U32()));
    return k;
}
template <>
CAudioTrackKey* ReadKey(SeqReader& rd) {
    auto* k = new CAudioTrackKey();
    k->channel = rd.I32();
    k->soundIndex = rd.I32();
    k->emitterIndex = rd.I32();
    k->playbackMode = rd.I32();
    return k;
}
template <>
CTextTrackKey* ReadKey(SeqReader& rd) {
    auto* k = new CTextTrackKey();
    k->channel = rd.I32();
    k->text = String_Duplicate(rd.Str(rd.U32()));
    k->wrap = rd.I32() == 1;
    k->alignment = rd.I32();
    k->fontIndex = rd.I32();
    return k;
}
template <class K>
K* ReadCurveKey(SeqReader& rd, K* k) {
    // The data of an embedded curve follows the key's four fixed fields directly, so those must be
    // read before this call and the curve before the next key. Testing rd.ok keeps a flag from a
    // failed read from starting a curve load.
    if (k->embeddedCurve && rd.ok) {
        k->curve = AnimCurve_LoadFromData(rd, false);
        GC_WriteBarrier(k, k->curve);
    }
    return k;
}
template <>
CRealTrackKey* ReadKey(SeqReader& rd) {
    auto* k = new CRealTrackKey();
    k->channel = rd.I32();
    k->value = rd.F32();
    k->embeddedCurve = rd.I32();
    k->curveIndex = rd.I32();
    return ReadCurveKey(rd, k);
}
template <>
CColorTrackKey* ReadKey(SeqReader& rd) {
    auto* k = new CColorTrackKey();
    k->channel = rd.I32();
    k->color = rd.I32();
    k->embeddedCurve = rd.I32();
    k->curveIndex = rd.I32();
    return ReadCurveKey(rd, k);
}

// Smallest record size in bytes, counted from the ReadKey fields: four 32-bit fields make 16 for
// audio, real and colour keys, five make 20 for text, two make 8 for the rest. Real and colour
// keys can be longer, since an embedded curve may follow.
template <class K>
constexpr uint32_t KeySize() {
    if constexpr (std::is_same_v<K, CAudioTrackKey> || std::is_same_v<K, CRealTrackKey> ||
                  std::is_same_v<K, CColorTrackKey>)
        return 16;
    else if constexpr (std::is_same_v<K, CTextTrackKey>)
        return 20;
    else
        return 8;
}

template <class K, class Track>
bool LoadKeyframes(Track* track, SeqReader& rd) {
    rd.Align4();
    // A linked track loads into the store of the track it links to, when
    // that store holds the same key class.
    IKeyframeStore* store = track->FindKeyframeStore();
    if (!store || store->keyClass != K::kClass) store = track->GetKeyframeStore();
    // Parameter tracks have one extra field, the interpolation, in front of the keyframe count. It
    // is set on this track even when the keys go into a linked track's store.
    if constexpr (std::is_base_of_v<CSequenceParameterTrack, Track>) track->interpolation = rd.I32();
    const int32_t n = rd.Count(20, "keyframes");
    for (int32_t i = 0; i < n && rd.ok; ++i) {
        KeyframeHeader h;
        if (!ReadHeader(rd, &h, KeySize<K>())) break;
        KeyChannels channels;
        for (int32_t c = 0; c < h.keys && rd.ok; ++c) {
            K* key = ReadKey<K>(rd);
            // Keeps the list sorted by channel with one key per channel, the later key winning:
            // channels 2, 0, 2 end as 0 and 2, with 2 holding the third key.
            auto it = channels.begin();
            while (it != channels.end() && it->first < key->channel) ++it;
            if (it != channels.end() && it->first == key->channel) it->second = key;
            else channels.insert(it, {key->channel, key});
        }
        // Leaving before AddKeyframe keeps a half-read keyframe out of the store.
        if (!rd.ok) break;
        // A keyframe at a frame already taken is dropped with its keys (the
        // collector frees them).
        const bool added = store->AddKeyframe(h.stretch, h.disabled, channels, h.frame, h.length);
        // Real keys may name a shared curve by index, so the store's reference to that curve is
        // reported to the collector. This runs only for an added keyframe; after a dropped one,
        // keys.back() would be some other keyframe.
        if constexpr (std::is_same_v<K, CRealTrackKey>)
            if (added)
                for (auto& c : store->keys.back()->channels)
                    if (auto* rk = KeyAs<CRealTrackKey>(c.second))
                        GC_WriteBarrier(store, CAnimCurveManager::GetCurve(rk->curveIndex));
    }
    return rd.ok;
}

bool LoadTrackKeyframes(CSequenceBaseTrack* t, SeqReader& rd) {
    // The casts rely on the type field matching the track's real class. Types not listed read
    // nothing, so a new kind that stores keyframes needs a case here, or its block would be taken
    // for the next record.
    switch (t->type) {
    case TRACK_GRAPHIC: return LoadKeyframes<CGraphicTrackKey>(static_cast<CSequenceGraphicTrack*>(t), rd);
    case TRACK_AUDIO: return LoadKeyframes<CAudioTrackKey>(static_cast<CSequenceAudioTrack*>(t), rd);
    case TRACK_REAL: return LoadKeyframes<CRealTrackKey>(static_cast<CSequenceRealTrack*>(t), rd);
    case TRACK_COLOR: return LoadKeyframes<CColorTrackKey>(static_cast<CSequenceColorTrack*>(t), rd);
    case TRACK_BOOL: return LoadKeyframes<CBoolTrackKey>(static_cast<CSequenceBoolTrack*>(t), rd);
    case TRACK_STRING: return LoadKeyframes<CStringTrackKey>(static_cast<CSequenceStringTrack*>(t), rd);
    case TRACK_SEQUENCE: return LoadKeyframes<CSequenceTrackKey>(static_cast<CSequenceSequenceTrack*>(t), rd);
    case TRACK_SPRITEFRAMES:
        return LoadKeyframes<CSpriteFramesTrackKey>(static_cast<CSequenceSpriteFramesTrack*>(t), rd);
    case TRACK_INSTANCE: return LoadKeyframes<CInstanceTrackKey>(static_cast<CSequenceInstanceTrack*>(t), rd);
    case TRACK_TEXT: return LoadKeyframes<CTextTrackKey>(static_cast<CSequenceTextTrack*>(t), rd);
    case TRACK_PARTICLE: return LoadKeyframes<CParticleTrackKey>(static_cast<CSequenceParticleTrack*>(t), rd);
    default: return rd.ok;
    }
}

CSequenceBaseTrack* LoadTrack(SeqReader& rd) {
    // Bounds the recursion so that a damaged file cannot exhaust the stack: level 64 still loads
    // and level 65 fails. Failing paths leave the counter raised, which does no harm because the
    // whole sequence load then ends.
    if (++rd.depth > kMaxTrackDepth) {
        rd.Fail("tracks nested too deeply");
        return nullptr;
    }
    const char* kind = rd.Str(rd.U32());
    const char* name = rd.Str(rd.U32());
    const int32_t subType = rd.I32(), traits = rd.I32();
    const bool creation = rd.I32() != 0;
    const int32_t tagCount = rd.Count(4, "tags");
    const int32_t resourceCount = rd.Count(4, "resources");
    // 32 is the smallest track record: the two text offsets, three fields and three counts read
    // above, eight 32-bit values in all.
    const int32_t subCount = rd.Count(32, "sub-tracks");
    if (!rd.ok) return nullptr;
    // The first two characters of the kind are a prefix that SequenceTrack_Create does not get.
    // The length test comes first because kind + 2 would point past the end of a shorter text.
    CSequenceBaseTrack* t = kind && std::strlen(kind) >= 2 ? SequenceTrack_Create(kind + 2) : nullptr;
    if (!t) {
        rd.Fail(std::string("unknown track kind \"") + (kind ? kind : "") + "\"");
        return nullptr;
    }
    // Nothing else refers to the track until the caller adds it, so it is rooted while its parts
    // are allocated.
    GCRootScope keep(t);
    t->name = String_Duplicate(name);
    t->subType = subType;
    t->traits = traits;
    t->creationTrack = creation;
    // Tags must be set before the keyframes load, because LoadKeyframes follows a link to choose
    // the store. Only a link tag has a further field after its kind.
    for (int32_t i = 0; i < tagCount && rd.ok; ++i) {
        const int32_t tk = rd.I32();
        if (tk == TAG_LINK) t->SetTag(new TagLink(rd.I32()));
        else if (tk == TAG_INVISIBLE) t->SetTag(new TagInvisible());
        else if (tk == TAG_DISABLE) t->SetTag(new TagDisable());
    }
    for (int32_t i = 0; i < resourceCount && rd.ok; ++i) {
        const char* typeName = rd.Str(rd.U32());
        if (!typeName || std::strcmp(typeName, "KNAnimCurve") != 0) continue;
        if (CAnimCurve* c = AnimCurve_LoadFromData(rd, true)) {
            t->ownedResources.push_back(c);
            GC_WriteBarrier(t, c);
        }
    }
    for (int32_t i = 0; i < subCount && rd.ok; ++i) {
        CSequenceBaseTrack* child = LoadTrack(rd);
        if (!child) break;
        // Children join at the head, so the last read comes first.
        t->AddChild(child);
    }
    // The track's own keyframes come after all its sub-tracks in the record. The result can be
    // ignored because rd.ok carries the failure to the return below.
    if (rd.ok) LoadTrackKeyframes(t, rd);
    --rd.depth;
    return rd.ok ? t : nullptr;
}

bool LoadSequence(CSequence* seq, SeqReader& rd) {
    GCRootScope keep(seq);
    seq->name = String_Duplicate(rd.Str(rd.U32()));
    seq->loopmode = rd.I32();
    seq->playbackSpeed = rd.F32();
    seq->playbackSpeedType = rd.I32();
    seq->length = rd.F32();
    seq->xorigin = float(rd.I32());
    seq->yorigin = float(rd.I32());
    seq->volume = rd.F32();
    const int32_t m = rd.Count(20, "message keyframes");
    for (int32_t i = 0; i < m && rd.ok; ++i) {
        KeyframeHeader h;
        if (!ReadHeader(rd, &h, 8)) break;
        SnapEventFrame(&h, seq->length);
        KeyChannels channels;
        for (int32_t c = 0; c < h.keys && rd.ok; ++c) {
            auto* key = new CMessageEventKey();
            key->channel = rd.I32();
            const int32_t k = rd.Count(4, "messages");
            if (k > 0) {
                key->events = static_cast<char**>(KN_ALLOC(sizeof(char*) * size_t(k)));
                // Every slot is nulled before the texts are read, so if reading stops early the
                // array holds null pointers, not garbage, up to eventCount.
                for (int32_t s = 0; s < k; ++s) key->events[s] = nullptr;
                key->eventCount = k;
                for (int32_t s = 0; s < k && rd.ok; ++s) key->events[s] = String_Duplicate(rd.Str(rd.U32()));
            }
            channels.push_back({key->channel, key});
        }
        if (!rd.ok) break;
        // Unlike track keys, event keys that share a channel are all kept, and the stable sort
        // leaves them in file order.
        std::stable_sort(channels.begin(), channels.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        seq->messageEventKeyframes->AddKeyframe(h.stretch, h.disabled, channels, h.frame, h.length);
    }
    const int32_t t = rd.Count(32, "tracks");
    for (int32_t i = 0; i < t && rd.ok; ++i)
        if (CSequenceBaseTrack* track = LoadTrack(rd)) seq->AddTrack(track);
    const int32_t e = rd.Count(8, "event functions");
    for (int32_t i = 0; i < e && rd.ok; ++i) {
        const int32_t number = rd.I32();
        const char* fn = rd.Str(rd.U32());
        if (!fn || !*fn) continue;
        int32_t index;
        // Event numbers name the seven event members; others have no member.
        if (number >= 0 && number <= 6 && Builtin_Find(fn, &index)) {
            // A second entry for the same event number replaces the function index of the first,
            // so each number has at most one entry.
            bool replaced = false;
            for (auto& ef : seq->eventFunctions)
                if (ef.first == number) ef.second = index, replaced = true;
            if (!replaced) seq->eventFunctions.push_back({number, index});
        }
        // Counts each entry with a function name, even one that was not found or replaced another,
        // so it can exceed eventFunctions.size(). Two resolved entries for event 0 and one for
        // event 9 give a count of 3 but a single stored function.
        ++seq->eventFunctionCount;
    }
    const int32_t o = rd.Count(20, "moment keyframes");
    for (int32_t i = 0; i < o && rd.ok; ++i) {
        KeyframeHeader h;
        if (!ReadHeader(rd, &h, 8)) break;
        SnapEventFrame(&h, seq->length);
        KeyChannels channels;
        for (int32_t c = 0; c < h.keys && rd.ok; ++c) {
            auto* key = new CMomentEventKey();
            key->channel = rd.I32();
            const int32_t has = rd.I32();
            // The name is kept as text here; Sequence_Prepare looks it up later and frees it.
            if (has > 0) key->eventName = String_Duplicate(rd.Str(rd.U32()));
            channels.push_back({key->channel, key});
        }
        if (!rd.ok) break;
        std::stable_sort(channels.begin(), channels.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        seq->momentKeyframes->AddKeyframe(h.stretch, h.disabled, channels, h.frame, h.length);
    }
    return rd.ok;
}

// Calls the "method" builtin with no context and a function index.
bool MakeMethod(int32_t function, RValue* out) {
    int32_t methodIndex;
    if (!Builtin_Find("method", &methodIndex)) return false;
    RValue args[2];
    RValue_InitUndefined(&args[0]);
    RValue_InitReal(&args[1], double(function));
    RValue_InitUndefined(out);
    Builtin_Call(methodIndex, *out, nullptr, nullptr, 2, args);
    // Success means the call really returned a script reference object; any other result counts as
    // failure. The caller still has to release out.
    return out->Kind() == VALUE_OBJECT && out->pObj && out->pObj->m_objectKind == OBJECT_KIND_SCRIPTREF;
}

}  // namespace

// A null sequence or image counts as success and leaves everything untouched. The offset is taken
// from the start of the image, and error is written only on failure.
bool Sequence_LoadFromImage(CSequence* seq, const uint8_t* image, uint64_t imageSize, uint64_t offset,
                            std::string* error) {
    if (!seq || !image) return true;
    SeqReader rd{image, imageSize, offset};
    if (!LoadSequence(seq, rd)) {
        if (error) *error = rd.error;
        return false;
    }
    return true;
}

bool CSequenceManager::LoadFromChunk(const uint8_t* payload, uint32_t size, const uint8_t* image,
                                     uint64_t imageSize) {
    // The table reader ends where the chunk does: a payload 1000 bytes into the image with size
    // 200 is read from 1000 to 1200. The sequences themselves get the full image size, because
    // their offsets are relative to the image. The payload must therefore point into the image.
    SeqReader head{image, uint64_t(payload - image) + size, uint64_t(payload - image)};
    head.U32();
    const int32_t n = head.Count(4, "sequences");
    for (int32_t i = 0; i < n && head.ok; ++i) {
        const uint32_t off = head.U32();
        // The sequence is created before its offset is looked at, so an entry with offset 0 still
        // becomes an empty sequence.
        CSequence* seq = CreateSequence();
        if (!seq) break;
        seq->fromGameData = true;
        std::string error;
        if (off && !Sequence_LoadFromImage(seq, image, imageSize, off, &error)) {
            g_pConsole->Output("SEQN: sequence %d%s%s%s is damaged: %s\n", int(i), seq->name ? " \"" : "",
                               seq->name ? seq->name : "", seq->name ? "\"" : "", error.c_str());
            return false;
        }
    }
    if (!head.ok) {
        g_pConsole->Output("SEQN: damaged sequence table (%s)\n", head.error.c_str());
        return false;
    }
    return true;
}

bool Sequence_Prepare() {
    for (int32_t i = 0; i < CSequenceManager::SequenceSlots(); ++i) {
        CSequence* seq = CSequenceManager::GetSequence(i);
        if (!seq) continue;
        for (auto& ef : seq->eventFunctions) {
            RValue m;
            // The member is added only when a method was made.
            if (MakeMethod(ef.second, &m)) seq->AddValue(Sequence_EventMemberName(ef.first), &m, 7);
            RValue_Release(&m);
        }
        for (KeyframeBase* k : seq->momentKeyframes->keys) {
            CMomentEventKey* key = k->FirstKey<CMomentEventKey>();
            if (!key || !key->eventName) continue;
            int32_t fn;
            if (Builtin_Find(key->eventName, &fn)) {
                RValue m;
                // The member is set to -1 first and replaced only if a method can be made, so a
                // failed call leaves -1. When the function name is not found, the member is not
                // touched at all.
                if (RValue* cell = key->GetOrAddMember("event")) {
                    RValue_Release(cell);
                    RValue_InitReal(cell, -1);
                    if (MakeMethod(fn, &m)) {
                        RValue_Assign(cell, &m);
                        GC_WriteBarrier(key, m.pObj);
                    }
                    RValue_Release(&m);
                }
            }
            // The name is freed whether or not it was found, and the null pointer makes a later
            // run skip this key instead of freeing it twice.
            KN_FREE(key->eventName);
            key->eventName = nullptr;
        }
    }
    return true;
}
