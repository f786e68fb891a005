// The sequence and animation-curve builtins: sequence settings, tracks and
// keys read as values or ds_maps, creation and destruction of sequences and
// curves, curve evaluation, and new model objects by type number.
#include "sequence/Function_Sequence.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "core/ScriptArray.h"
#include "data/DS_AsyncMap.h"
#include "game/Object_Class.h"
#include "sequence/AnimCurve.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Structs.h"

namespace {

// Serves script calls that inspect, edit, create and destroy sequences, tracks, keyframes and
// animation curves. An argument is first resolved to a model object, from a struct, an id or, for
// sequences, a name; the object is then read or changed in place, and the answer is a number,
// text, struct, array or map id. Struct arguments pass a kind check before they are cast, which is
// what keeps a curve from being used as a sequence. Failure values go into the result first, so an
// early return answers them. Lookups tie the calls together: track ids handed out in arrays are
// accepted again by the track builtins.
#define SEQ_FN(name)                                                                                  \
    void name([[maybe_unused]] RValue& result, CInstance*, CInstance*, [[maybe_unused]] int32_t argc, \
              [[maybe_unused]] RValue* args)

void Real(RValue& r, double v) { RValue_InitReal(&r, v); }

// A null object answers -1, so a failed lookup never reaches the script as a struct with a null
// pointer.
void Obj(RValue& r, ZQObjectBase* o) {
    if (o) RValue_InitObject(&r, o);
    else Real(r, -1);
}

// Must pass before a builtin reads its arguments, since the args array is indexed without further
// bounds checks. The count has to match exactly. The message goes through "%s" so that a percent
// sign in it would not be taken as a format.
bool Count(int32_t argc, int32_t n, const char* message) {
    if (argc == n) return true;
    Error_Raise("%s", message);
    return false;
}

// True for a struct value even if its pointer is null. Callers use this together with a null from
// StructAs to tell a wrong struct from an argument that is no struct at all.
bool IsStruct(const RValue& v) { return v.Kind() == VALUE_OBJECT; }

// The kind and T must be passed as a matching pair: the static_cast checks nothing itself, so a
// kind that belongs to another class would give a pointer of the wrong type. Null for non-structs,
// null pointers and other kinds.
template <class T>
T* StructAs(const RValue& v, int32_t kind) {
    return IsStruct(v) && v.pObj && v.pObj->m_objectKind == kind ? static_cast<T*>(v.pObj) : nullptr;
}

CSequence* SequenceRef(const RValue* args, int32_t i) {
    return CSequenceManager::GetSequence(
        Arg_GetRef(args, i, REFTYPE_SEQUENCE, CSequenceManager::SequenceSlots(), nullptr, false, false));
}

CAnimCurve* CurveArg(const RValue* args, int32_t i) {
    if (CAnimCurve* c = StructAs<CAnimCurve>(args[i], SEQ_KIND_CURVE)) return c;
    // Without this line a struct of another kind would fall through and be read as a curve
    // reference.
    if (IsStruct(args[i])) return nullptr;
    return CAnimCurveManager::GetCurve(
        Arg_GetRef(args, i, REFTYPE_ANIMCURVE, CAnimCurveManager::SlotCount(), nullptr, false, false));
}

// The array is placed in the result before it is filled, replacing the default there. Callers
// append through the returned pointer, and with nothing to append the script gets an empty array,
// not -1.
ScriptArray* NewResultArray(RValue& result) {
    ScriptArray* a = Array_Create();
    RValue_InitArray(&result, a);
    return a;
}

void AppendReal(ScriptArray* a, double v) {
    RValue e;
    RValue_InitReal(&e, v);
    Array_Append(a, &e);
}

void AppendRef(ScriptArray* a, int32_t type, int32_t index) {
    RValue e;
    RValue_InitRef(&e, type, index);
    Array_Append(a, &e);
}

// ---- Sequence settings -------------------------------------------------------------------

// The sequence of the first argument; a struct of another kind ends the call.
CSequence* SequenceOf(RValue* args) {
    if (IsStruct(args[0]) && !StructAs<CSequence>(args[0], SEQ_KIND_SEQUENCE)) return nullptr;
    return Sequence_ResolveArg(args, 0);
}

SEQ_FN(F_SequenceLength) {
    Real(result, -1);
    if (!Count(argc, 2, "sequence_length() - wrong number of arguments")) return;
    // The length is read as a whole number and held at 0 or above, so -5 stores 0, then converted
    // because the field is a float.
    if (CSequence* s = SequenceOf(args)) s->length = float(std::max(0, Arg_GetInt32(args, 1)));
}
SEQ_FN(F_SequenceFps) {
    Real(result, -1);
    if (!Count(argc, 2, "sequence_fps() - wrong number of arguments")) return;
    if (CSequence* s = SequenceOf(args)) {
        const float v = Arg_GetFloat(args, 1);
        // Written as a test for greater than zero so that NaN ends as 0 along with negative
        // speeds.
        s->playbackSpeed = v > 0 ? v : 0;
    }
}
SEQ_FN(F_SequenceLoopmode) {
    Real(result, -1);
    if (!Count(argc, 2, "sequence_loopmode() - wrong number of arguments")) return;
    // Stored as given, without a check that the number is a known loop mode.
    if (CSequence* s = SequenceOf(args)) s->loopmode = Arg_GetInt32(args, 1);
}
SEQ_FN(F_SequenceName) {
    Real(result, -1);
    if (!Count(argc, 2, "sequence_name() - wrong number of arguments")) return;
    if (CSequence* s = SequenceOf(args)) {
        const char* t = Arg_GetString(args, 1);
        // The new text is copied before the old one is freed, so the call still works if the
        // argument points into the current name. Null text becomes an empty string. The sequence
        // owns the copy, which is why it is allocated here and released with KN_FREE on the next
        // rename.
        char* copy = MemoryManager_Strdup(t ? t : "");
        if (s->name) KN_FREE(s->name);
        s->name = copy;
    }
}
SEQ_FN(F_SequenceGetLength) {
    Real(result, -1);
    if (!Count(argc, 1, "sequence_get_length() - wrong number of arguments")) return;
    if (CSequence* s = SequenceOf(args)) Real(result, s->length);
}
SEQ_FN(F_SequenceGetFps) {
    Real(result, -1);
    if (!Count(argc, 1, "sequence_get_fps() - wrong number of arguments")) return;
    if (CSequence* s = SequenceOf(args)) Real(result, s->playbackSpeed);
}
SEQ_FN(F_SequenceGetLoopmode) {
    Real(result, -1);
    if (!Count(argc, 1, "sequence_get_loopmode() - wrong number of arguments")) return;
    if (CSequence* s = SequenceOf(args)) Real(result, s->loopmode);
}
SEQ_FN(F_SequenceGetName) {
    Real(result, -1);
    if (!Count(argc, 1, "sequence_get_name() - wrong number of arguments")) return;
    // A sequence that was never named answers an empty string; -1 is left to mean that no sequence
    // was found.
    if (CSequence* s = SequenceOf(args)) RValue_InitString(&result, s->name ? s->name : "");
}
SEQ_FN(F_SequenceGetTracks) {
    Real(result, -1);
    if (!Count(argc, 1, "sequence_get_tracks() - wrong number of arguments")) return;
    CSequence* s = SequenceOf(args);
    if (!s) return;
    ScriptArray* a = NewResultArray(result);
    // Lists only the top level, in list order. Nested tracks are reached by passing these ids to
    // sequence_track_get_tracks, which resolves them through SequenceTrack_FindById.
    for (CSequenceBaseTrack* t = s->tracks; t; t = t->next) AppendReal(a, t->id);
}

// ---- Tracks -------------------------------------------------------------------------------

SEQ_FN(F_SequenceTrackGetName) {
    Real(result, -1);
    if (!Count(argc, 1, "sequence_track_get_name() - wrong number of arguments")) return;
    if (CSequenceBaseTrack* t = SequenceTrack_ResolveArg(args, 0)) RValue_InitString(&result, t->name ? t->name : "");
}
SEQ_FN(F_SequenceTrackGetType) {
    Real(result, -1);
    if (!Count(argc, 1, "sequence_track_get_type() - wrong number of arguments")) return;
    if (CSequenceBaseTrack* t = SequenceTrack_ResolveArg(args, 0)) Real(result, t->type);
}
SEQ_FN(F_SequenceTrackGetAnimcurves) {
    Real(result, -1);
    if (!Count(argc, 1, "sequence_track_get_animcurves() - wrong number of arguments")) return;
    CSequenceBaseTrack* t = SequenceTrack_ResolveArg(args, 0);
    if (!t) return;
    ScriptArray* a = NewResultArray(result);
    for (ZQObjectBase* o : t->ownedResources) {
        const bool curve = o && o->m_objectKind == SEQ_KIND_CURVE;
        // An owned resource that is not a curve still adds an entry, a reference with index -1, so
        // positions in the array match positions in ownedResources.
        AppendRef(a, REFTYPE_ANIMCURVE, curve ? static_cast<CAnimCurve*>(o)->index : -1);
    }
}
SEQ_FN(F_SequenceTrackGetNumkeyframes) {
    Real(result, 0);
    if (!Count(argc, 1, "sequence_track_get_numkeyframes() - wrong number of arguments")) return;
    if (CSequenceBaseTrack* t = SequenceTrack_ResolveArg(args, 0)) {
        IKeyframeStore* st = t->FindKeyframeStore();
        // A track without a keyframe store answers 0, the same as one that can't be resolved.
        Real(result, st ? st->GetCount() : 0);
    }
}
SEQ_FN(F_SequenceTrackGetTracks) {
    Real(result, 0);
    if (!Count(argc, 1, "sequence_track_get_tracks() - wrong number of arguments")) return;
    CSequenceBaseTrack* t = SequenceTrack_ResolveArg(args, 0);
    if (!t) return;
    ScriptArray* a = NewResultArray(result);
    // Direct children only; a script walks deeper by calling again with the ids it gets.
    for (CSequenceBaseTrack* c = t->firstChild; c; c = c->next) AppendReal(a, c->id);
}

// The entries of a keyframe's map: keys with either a real or a text.
struct MapEntries {
    // The three vectors run in parallel and both methods push to all of them, so one index
    // describes one entry. A null text marks the entry as a real, and the 0 beside a text is
    // filler. The pointers are borrowed from literals and from the key, so the entries must be
    // used while that key is alive.
    std::vector<const char*> keys, texts;
    std::vector<double> reals;
    void Real(const char* k, double v) {
        keys.push_back(k);
        reals.push_back(v);
        texts.push_back(nullptr);
    }
    void Text(const char* k, const char* t) {
        keys.push_back(k);
        reals.push_back(0);
        texts.push_back(t);
    }
};

// The curve-table index a real key's curve answers in the keyframe map.
double KeyCurveIndex(const CRealTrackKey* k, const CSequenceBaseTrack* t) {
    // The value -1 means the key has no curve. Otherwise the embedded flag decides where to look:
    // the shared curve table, or the curves the track itself owns. An index that no longer leads
    // to a curve also answers -1, so scripts don't receive a dangling index.
    if (k->curveIndex == -1) return -1;
    if (!k->embeddedCurve) {
        const CAnimCurve* c = CAnimCurveManager::GetCurve(k->curveIndex);
        return c ? c->index : -1;
    }
    for (ZQObjectBase* o : t->ownedResources)
        if (o && o->m_objectKind == SEQ_KIND_CURVE && static_cast<CAnimCurve*>(o)->index == k->curveIndex)
            return k->curveIndex;
    return -1;
}

// The per-type entries; a key of another class than the track's adds none.
void AddKeyEntries(MapEntries& m, const CSequenceBaseTrack* t, CTrackKeyBase* key) {
    // The track type picks the entry names and KeyAs then checks the class of the key itself,
    // since the two can disagree. Types handled here should match the list in
    // F_SequenceTrackGetKeyframe, which turns others away before this is called.
    switch (t->type) {
    case TRACK_GRAPHIC:
        if (auto* k = KeyAs<CGraphicTrackKey>(key)) m.Real("sprite_index", k->spriteIndex);
        break;
    case TRACK_AUDIO:
        if (auto* k = KeyAs<CAudioTrackKey>(key)) {
            m.Real("sound_index", k->soundIndex);
            m.Real("emitter_index", k->emitterIndex);
            m.Real("mode", k->playbackMode);
        }
        break;
    case TRACK_REAL:
        if (auto* k = KeyAs<CRealTrackKey>(key)) {
            m.Real("value", k->value);
            m.Real("curve_index", KeyCurveIndex(k, t));
        }
        break;
    case TRACK_COLOR:
        // The unsigned cast keeps colours with a high top byte positive: 0xFF0000FF answers
        // 4278190335.
        if (auto* k = KeyAs<CColorTrackKey>(key)) m.Real("value", double(uint32_t(k->color)));
        break;
    case TRACK_BOOL:
        if (auto* k = KeyAs<CBoolTrackKey>(key)) m.Real("value", k->value ? 1 : 0);
        break;
    case TRACK_STRING:
        if (auto* k = KeyAs<CStringTrackKey>(key)) {
            // A null string has to be entered as the real 0, because a null text already means
            // "this entry is a real".
            if (k->value) m.Text("value", k->value);
            else m.Real("value", 0);
        }
        break;
    case TRACK_SEQUENCE:
        if (auto* k = KeyAs<CSequenceTrackKey>(key)) m.Real("sequence_index", k->sequence);
        break;
    case TRACK_INSTANCE:
        if (auto* k = KeyAs<CInstanceTrackKey>(key)) m.Real("object_index", k->objectIndex);
        break;
    case TRACK_TEXT:
        if (auto* k = KeyAs<CTextTrackKey>(key)) {
            if (k->text) m.Text("text", k->text);
            else m.Real("text", 0);
            m.Real("wrap", k->wrap ? 1 : 0);
            // Both alignments are packed in one number, vertical in the second byte and horizontal
            // in the lowest. For 0x0201 the map gets alignmentV 2 and alignmentH 1.
            m.Real("alignmentV", (k->alignment >> 8) & 255);
            m.Real("alignmentH", k->alignment & 255);
            m.Real("font_index", k->fontIndex);
        }
        break;
    case TRACK_PARTICLE:
        if (auto* k = KeyAs<CParticleTrackKey>(key)) m.Real("particle_index", k->particleSystemIndex);
        break;
    default: break;
    }
}

SEQ_FN(F_SequenceTrackGetKeyframe) {
    Real(result, -1);
    if (!Count(argc, 2, "sequence_track_get_keyframe() - wrong number of arguments")) return;
    const int32_t index = Arg_GetInt32(args, 1);
    // Rejected here because the index is later cast to size_t, where a negative number would
    // become a huge one.
    if (index < 0) return;
    CSequenceBaseTrack* t = SequenceTrack_ResolveArg(args, 0);
    if (!t) return;
    // Track types without entries of their own answer -1 instead of a map holding only the common
    // fields. A type added to AddKeyEntries must be listed here as well, or its case is never
    // reached.
    switch (t->type) {
    case TRACK_GRAPHIC: case TRACK_AUDIO: case TRACK_REAL: case TRACK_COLOR: case TRACK_BOOL: case TRACK_STRING:
    case TRACK_SEQUENCE: case TRACK_INSTANCE: case TRACK_TEXT: case TRACK_PARTICLE: break;
    default: return;
    }
    IKeyframeStore* st = t->FindKeyframeStore();
    if (!st || index >= st->GetCount()) return;
    KeyframeBase* kf = st->keys[size_t(index)];
    if (!kf) return;
    MapEntries m;
    m.Real("key", kf->frame);
    m.Real("length", kf->length);
    m.Real("stretch", kf->stretch ? 1 : 0);
    m.Real("disabled", kf->disabled ? 1 : 0);
    // Only the first key of the keyframe is described, even if it holds several channels. A
    // keyframe without a key still yields a map with the four common entries.
    if (CTrackKeyBase* key = kf->First()) AddKeyEntries(m, t, key);
    // Builds a new map on each call and answers its id, so the script has to destroy it. A
    // keyframe of a real track gives six entries: the four common ones, value and curve_index.
    Real(result, DS_CreateMapFromArrays(int32_t(m.keys.size()), m.keys.data(), m.reals.data(), m.texts.data()));
}

// ---- Curves ------------------------------------------------------------------------------

SEQ_FN(F_AnimcurveGet) {
    Real(result, -1);
    if (!Count(argc, 1, "animcurve_get() - requires a curve ID")) return;
    CAnimCurve* c = CurveArg(args, 0);
    if (!c) {
        Error_Raise("animcurve_get() - specified curve not valid");
        return;
    }
    Obj(result, c);
}
SEQ_FN(F_AnimcurveGetChannel) {
    Real(result, -1);
    if (!Count(argc, 2, "animcurve_get_channel() - wrong number of arguments")) return;
    // Resolved here instead of through CurveArg because the outcomes differ: a struct of the wrong
    // kind raises an error, while an unknown id quietly answers -1.
    CAnimCurve* c = StructAs<CAnimCurve>(args[0], SEQ_KIND_CURVE);
    if (!c && IsStruct(args[0])) {
        Error_Raise("animcurve_get_channel() - invalid object specified as curve object (either null or wrong type)");
        return;
    }
    if (!c) c = CAnimCurveManager::GetCurve(Arg_GetInt32(args, 0));
    if (!c) return;
    if (args[1].Kind() == VALUE_STRING) {
        const char* name = Arg_GetString(args, 1);
        // The comparison is case-sensitive and the first match wins. A name that isn't found
        // answers -1 without an error, unlike an index out of range below.
        for (CAnimCurveChannel* ch : c->channels)
            if (ch && ch->name && name && std::strcmp(ch->name, name) == 0) {
                Obj(result, ch);
                return;
            }
        return;
    }
    const int32_t i = Arg_GetInt32(args, 1);
    // Valid indices run from 0 to the count minus 1. The check must come before the channel vector
    // is read, as its operator[] does no checking.
    if (i < 0 || i >= c->ChannelCount()) {
        Error_Raise("animcurve_get_channel() - specified channel index out of range");
        return;
    }
    // A slot inside the range can still be empty, which gets its own message.
    if (!c->channels[size_t(i)]) {
        Error_Raise("animcurve_get_channel() - specified channel is invalid");
        return;
    }
    Obj(result, c->channels[size_t(i)]);
}
SEQ_FN(F_AnimcurveGetChannelIndex) {
    Real(result, -1);
    if (!Count(argc, 2, "animcurve_get_channel_index() - wrong number of arguments")) return;
    CAnimCurve* c = CurveArg(args, 0);
    if (!c) {
        Error_Raise("animcurve_get_channel_index() - specified curve not valid");
        return;
    }
    if (args[1].Kind() != VALUE_STRING) {
        Error_Raise("animcurve_get_channel_index() - channel name should be a string");
        return;
    }
    const char* name = Arg_GetString(args, 1);
    // Empty slots are skipped but still counted, so the answer can be passed to
    // animcurve_get_channel as it is.
    for (int32_t i = 0; i < c->ChannelCount(); ++i) {
        const CAnimCurveChannel* ch = c->channels[size_t(i)];
        if (ch && ch->name && name && std::strcmp(ch->name, name) == 0) {
            Real(result, i);
            return;
        }
    }
}
SEQ_FN(F_AnimcurveChannelEvaluate) {
    Real(result, 0);
    if (!Count(argc, 2, "animcurvechannel_evaluate() - wrong number of arguments")) return;
    // Only a channel struct is accepted; there is no lookup by id or name as there is for curves.
    CAnimCurveChannel* ch = StructAs<CAnimCurveChannel>(args[0], SEQ_KIND_CHANNEL);
    if (!ch) {
        Error_Raise("animcurvechannel_evaluate() - first parameter is not valid animation curve channel");
        return;
    }
    Real(result, ch->Evaluate(Arg_GetFloat(args, 1)));
}

// ---- Creation and destruction -------------------------------------------------------------

// The sequence named by the argument, or an error naming the builtin.
CSequence* RequiredSequence(RValue* args, const char* message) {
    // Accepts the same forms as SequenceOf, but failure raises the caller's message where
    // SequenceOf lets the builtin answer its default quietly.
    CSequence* s = IsStruct(args[0]) ? StructAs<CSequence>(args[0], SEQ_KIND_SEQUENCE) : Sequence_ResolveArg(args, 0);
    if (!s) Error_Raise("%s", message);
    return s;
}

SEQ_FN(F_SequenceCreate) {
    Real(result, -1);
    CSequence* s = CSequenceManager::CreateSequence();
    if (!s) {
        Error_Raise("sequence_create() - could not create new sequence");
        return;
    }
    Obj(result, s);
}
SEQ_FN(F_SequenceDestroy) {
    Real(result, -1);
    if (!Count(argc, 1, "sequence_destroy() - requires a sequence ID or object")) return;
    CSequence* s = RequiredSequence(args, "sequence_destroy() - specified sequence not valid");
    if (!s) return;
    // Sequences that came with the game data are refused; only those made at run time go on to be
    // destroyed. Curves follow the same rule.
    if (s->fromGameData) {
        Error_Raise("sequence_destroy() - can't delete a sequence created in the IDE");
        return;
    }
    CSequenceManager::DestroySequence(s);
}
SEQ_FN(F_SequenceGet) {
    Real(result, -1);
    if (!Count(argc, 1, "sequence_get() - requires a sequence ID")) return;
    if (CSequence* s = RequiredSequence(args, "sequence_get() - specified sequence not valid")) Obj(result, s);
}
SEQ_FN(F_SequenceExists) {
    Real(result, -1);
    if (!Count(argc, 1, "sequence_exists() - requires a sequence ID or struct")) return;
    bool found;
    // For a struct the right kind is not enough, the manager must also contain it. Other arguments
    // are looked up by index, and a failed lookup is the answer 0, not an error as in
    // sequence_get.
    if (IsStruct(args[0])) found = CSequenceManager::ContainsSequence(StructAs<CSequence>(args[0], SEQ_KIND_SEQUENCE));
    else found = CSequenceManager::GetSequence(Arg_GetRef(args, 0, REFTYPE_SEQUENCE, 0, nullptr, true, true)) != nullptr;
    Real(result, found ? 1 : 0);
}
SEQ_FN(F_AnimcurveCreate) {
    Real(result, -1);
    CAnimCurve* c = CAnimCurveManager::CreateCurve();
    if (!c) {
        Error_Raise("animcurve_create() - could not create new curve");
        return;
    }
    Obj(result, c);
}
SEQ_FN(F_AnimcurveDestroy) {
    Real(result, -1);
    if (!Count(argc, 1, "animcurve_destroy() - requires a curve ID or object")) return;
    CAnimCurve* c = CurveArg(args, 0);
    if (!c) {
        Error_Raise("animcurve_destroy() - specified curve not valid");
        return;
    }
    // Checked before the manager is called, so a refused curve is left untouched.
    if (c->fromGameData) {
        Error_Raise("animcurve_destroy() - can't delete a curve created in the IDE");
        return;
    }
    CAnimCurveManager::DestroyCurve(c);
}
SEQ_FN(F_AnimcurveExists) {
    Real(result, -1);
    if (!Count(argc, 1, "animcurve_exists() - requires an animcurve ID or struct")) return;
    bool found;
    if (IsStruct(args[0])) found = CAnimCurveManager::ContainsCurve(StructAs<CAnimCurve>(args[0], SEQ_KIND_CURVE));
    else found = CAnimCurveManager::GetCurve(Arg_GetRef(args, 0, REFTYPE_ANIMCURVE, 0, nullptr, true, true)) != nullptr;
    Real(result, found ? 1 : 0);
}
// This and the point builtin below take no arguments and check no count. The new object is handed
// straight to the result and no pointer to it is kept here.
SEQ_FN(F_AnimcurveChannelNew) { Obj(result, new CAnimCurveChannel()); }
SEQ_FN(F_AnimcurvePointNew) { Obj(result, new CCurvePoint()); }

SEQ_FN(F_SequenceKeyframeNew) {
    Real(result, -1);
    if (!Count(argc, 1, "sequencekeyframe_new() - requires a type parameter")) return;
    // The script passes a track type number, which is mapped to a key class; 0 means that no key
    // class exists for it.
    const int32_t cls = SequenceKey_ClassOfType(Arg_GetInt32(args, 0));
    if (!cls) {
        Error_Raise("Unsupported keyframe type");
        return;
    }
    KeyframeBase* k = new KeyframeBase();
    // The keyframe records which class of key it is meant for, and realKeys follows from it: true
    // for KEY_REAL, false for the others.
    k->keyClass = cls;
    k->realKeys = cls == KEY_REAL;
    Obj(result, k);
}

// Takes a key class, not the type number a script passes, so callers convert first. A new key
// class needs a case here too; otherwise sequencekeyframe_new would accept its type while
// sequencekeyframedata_new raises an error.
CTrackKeyBase* NewKeyOfClass(int32_t cls) {
    switch (cls) {
    case KEY_GRAPHIC: return new CGraphicTrackKey();
    case KEY_AUDIO: return new CAudioTrackKey();
    case KEY_REAL: return new CRealTrackKey();
    case KEY_COLOR: return new CColorTrackKey();
    case KEY_BOOL: return new CBoolTrackKey();
    case KEY_STRING: return new CStringTrackKey();
    case KEY_SEQUENCE: return new CSequenceTrackKey();
    case KEY_SPRITEFRAMES: return new CSpriteFramesTrackKey();
    case KEY_INSTANCE: return new CInstanceTrackKey();
    case KEY_MESSAGE: return new CMessageEventKey();
    case KEY_MOMENT: return new CMomentEventKey();
    case KEY_TEXT: return new CTextTrackKey();
    case KEY_PARTICLE: return new CParticleTrackKey();
    default: return nullptr;
    }
}

SEQ_FN(F_SequenceKeyframedataNew) {
    Real(result, -1);
    if (!Count(argc, 1, "sequencekeyframedata_new() - requires a type parameter")) return;
    CTrackKeyBase* k = NewKeyOfClass(SequenceKey_ClassOfType(Arg_GetInt32(args, 0)));
    if (!k) {
        Error_Raise("Unsupported keyframe type");
        return;
    }
    Obj(result, k);
}

SEQ_FN(F_SequenceTrackNew) {
    Real(result, -1);
    if (!Count(argc, 1, "sequencetrack_new() - requires a type parameter")) return;
    // The position in the table is the type number, so 17 creates a "TextTrack". Numbers 0, 12, 15
    // and 16 have no class name and keep their places with null; removing one would shift the
    // types after it. The size 19 is repeated in the range test below, and both must change
    // together.
    static const char* const kKinds[19] = {nullptr,
                                           "GraphicTrack",
                                           "AudioTrack",
                                           "RealTrack",
                                           "ColourTrack",
                                           "BoolTrack",
                                           "StringTrack",
                                           "SequenceTrack",
                                           "ClipMaskTrack",
                                           "ClipMask_Mask",
                                           "ClipMask_Subject",
                                           "GroupTrack",
                                           nullptr,
                                           "SpriteFramesTrack",
                                           "InstanceTrack",
                                           nullptr,
                                           nullptr,
                                           "TextTrack",
                                           "ParticleTrack"};
    const int32_t type = Arg_GetInt32(args, 0);
    // The range test comes first so that a negative or too large number never indexes the table.
    CSequenceBaseTrack* t = type >= 0 && type < 19 ? SequenceTrack_Create(kKinds[type]) : nullptr;
    if (!t) {
        Error_Raise("Unsupported track type");
        return;
    }
    Obj(result, t);
}

// The objects of the instance tracks below the first track, each once.
void CollectObjects(CSequenceBaseTrack* first, std::vector<int32_t>* out, std::unordered_set<int32_t>* seen,
                    std::unordered_set<const CSequenceBaseTrack*>* visited) {
    // Inserting into visited both marks the track and ends the walk when it was met before. That
    // loses nothing, as the walk that first reached it goes on to its children and siblings. If
    // track T of a sequence plays that same sequence, the nested call starts at T, finds it marked
    // and returns at once.
    for (CSequenceBaseTrack* t = first; t && visited->insert(t).second; t = t->next) {
        // Looks at the keys of all channels, not just the first. An index of -1 is skipped, and
        // seen lets an object through once while out keeps the order of first meeting: keys with
        // 5, 5, -1 and 7 add 5 and 7.
        if (t->type == TRACK_INSTANCE)
            if (IKeyframeStore* st = t->FindKeyframeStore())
                for (KeyframeBase* kf : st->keys)
                    for (auto& c : kf->channels)
                        if (auto* k = KeyAs<CInstanceTrackKey>(c.second))
                            if (k->objectIndex != -1 && seen->insert(k->objectIndex).second)
                                out->push_back(k->objectIndex);
        // A sequence track brings in the objects of the sequences its keys
        // play; the visited tracks keep a sequence that nests itself finite.
        if (t->type == TRACK_SEQUENCE)
            if (IKeyframeStore* st = t->FindKeyframeStore())
                for (KeyframeBase* kf : st->keys)
                    for (auto& c : kf->channels)
                        if (auto* k = KeyAs<CSequenceTrackKey>(c.second))
                            if (CSequence* nested = CSequenceManager::GetSequence(k->sequence))
                                CollectObjects(nested->tracks, out, seen, visited);
        // Children come after the track's own keys and before its next sibling, which fixes the
        // order of the resulting array.
        CollectObjects(t->firstChild, out, seen, visited);
    }
}

SEQ_FN(F_SequenceGetObjects) {
    Real(result, -1);
    if (!Count(argc, 1, "sequence_get_objects() - wrong number of arguments")) return;
    CSequence* s = SequenceOf(args);
    if (!s) return;
    // The three containers are shared by the whole recursion, so an object used by both the
    // sequence and a nested one is listed once.
    std::vector<int32_t> objects;
    std::unordered_set<int32_t> seen;
    std::unordered_set<const CSequenceBaseTrack*> visited;
    CollectObjects(s->tracks, &objects, &seen, &visited);
    ScriptArray* a = NewResultArray(result);
    for (int32_t o : objects) AppendRef(a, REFTYPE_OBJECT, o);
}

SEQ_FN(F_SequenceInstanceOverrideObject) {
    Real(result, -1);
    if (!Count(argc, 3, "sequence_instance_override_object() - wrong number of arguments")) return;
    // Works on a playing instance, which can only be given as a struct; ids and element numbers
    // are refused with the error below.
    auto* inst = StructAs<CSequenceInstance>(args[0], SEQ_KIND_INSTANCE);
    if (!inst) {
        Error_Raise("sequence_instance_override_object() - specified sequence instance is not valid");
        return;
    }
    CSequence* s = CSequenceManager::GetSequence(inst->sequenceIndex);
    if (!s) return;
    const int32_t object = Arg_GetRef(args, 1, REFTYPE_OBJECT, Object_Count(), nullptr, false, false);
    const int32_t instance = Arg_GetInt32(args, 2);
    // Declared as a named variable so that it lives until the function returns and so spans the
    // call below; an unnamed temporary would be destroyed at the end of its own statement.
    PathPush path(s);
    inst->PrepareInstanceKeys(s->tracks, object, instance, -1);
}

// These are the names the builtins are provided under. Some error texts above spell them
// differently, such as animcurvechannel_evaluate for animcurve_channel_evaluate, so a search
// starting from a message may need both spellings.
const BuiltinImpl kFunctionSequenceImpls[] = {
    {"sequence_length", F_SequenceLength},
    {"sequence_fps", F_SequenceFps},
    {"sequence_loopmode", F_SequenceLoopmode},
    {"sequence_name", F_SequenceName},
    {"sequence_get_length", F_SequenceGetLength},
    {"sequence_get_fps", F_SequenceGetFps},
    {"sequence_get_loopmode", F_SequenceGetLoopmode},
    {"sequence_get_name", F_SequenceGetName},
    {"sequence_get_tracks", F_SequenceGetTracks},
    {"sequence_track_get_name", F_SequenceTrackGetName},
    {"sequence_track_get_type", F_SequenceTrackGetType},
    {"sequence_track_get_animcurves", F_SequenceTrackGetAnimcurves},
    {"sequence_track_get_numkeyframes", F_SequenceTrackGetNumkeyframes},
    {"sequence_track_get_keyframe", F_SequenceTrackGetKeyframe},
    {"sequence_track_get_tracks", F_SequenceTrackGetTracks},
    {"animcurve_get", F_AnimcurveGet},
    {"animcurve_get_channel", F_AnimcurveGetChannel},
    {"animcurve_get_channel_index", F_AnimcurveGetChannelIndex},
    {"animcurve_channel_evaluate", F_AnimcurveChannelEvaluate},
    {"sequence_create", F_SequenceCreate},
    {"sequence_destroy", F_SequenceDestroy},
    {"sequence_get", F_SequenceGet},
    {"sequence_exists", F_SequenceExists},
    {"animcurve_create", F_AnimcurveCreate},
    {"animcurve_destroy", F_AnimcurveDestroy},
    {"animcurve_exists", F_AnimcurveExists},
    {"animcurve_channel_new", F_AnimcurveChannelNew},
    {"animcurve_point_new", F_AnimcurvePointNew},
    {"sequence_keyframe_new", F_SequenceKeyframeNew},
    {"sequence_keyframedata_new", F_SequenceKeyframedataNew},
    {"sequence_track_new", F_SequenceTrackNew},
    {"sequence_get_objects", F_SequenceGetObjects},
    {"sequence_instance_override_object", F_SequenceInstanceOverrideObject},
};

}  // namespace

// The type of the value decides the lookup: text goes by name, a struct is checked for its kind,
// and the rest is read as a reference. Null means that nothing matched, and raising an error is
// left to the caller.
CSequence* Sequence_ResolveArg(const RValue* args, int32_t i) {
    const RValue& v = args[i];
    if (v.Kind() == VALUE_STRING) return CSequenceManager::FindSequenceByName(Arg_GetString(args, i));
    if (IsStruct(v)) return StructAs<CSequence>(v, SEQ_KIND_SEQUENCE);
    return SequenceRef(args, i);
}

// Accepts a track struct or the numeric id that sequence_get_tracks answers. There is no lookup by
// name, and a struct of another kind gives null without being read as a number.
CSequenceBaseTrack* SequenceTrack_ResolveArg(const RValue* args, int32_t i) {
    if (IsStruct(args[i])) return StructAs<CSequenceBaseTrack>(args[i], SEQ_KIND_TRACK);
    return SequenceTrack_FindById(Arg_GetInt32(args, i));
}

void Sequence_ProvideBuiltins() { Builtin_Provide(kFunctionSequenceImpls); }
