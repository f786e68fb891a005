// Property tables of the sequence model's struct classes: sequences,
// instances, tracks, keyframes, stores, key data, evaluation nodes and
// animation curves. See Sequence_Structs.h.
//
// Edits that evaluation caches depend on (keys, keyframes, stores, curve
// points and channels) renew the edited object's change stamp, so baked
// channels and point caches are rebuilt on the next evaluation.
#include "sequence/Sequence_Structs.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "core/Args.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/MemoryManager.h"
#include "core/NameGeneration.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "vm/Struct_Construct.h"
#include "core/ValueText.h"
#include "room/Room_Class.h"
#include "room/Room_Layers.h"
#include "sequence/AnimCurve.h"
#include "sequence/Sequence_Manager.h"
#include "vm/Variable_BuiltIn.h"

namespace {

// Index value for an access to the property as a whole. GetIndex and SetIndex also return it when
// the index argument is absent, so a plain read or write takes the same path as an explicit whole
// access.
constexpr int32_t kWhole = ARRAY_INDEX_WHOLE;
const char* const kNotArray = "trying to index a property which is not an array";
// Both range formats take the index first and the entry count second. ReadList receives one of
// them as a parameter, so a new format has to keep that order and exactly two %d.
const char* const kListRange = "trying to access index %d from an array with %d elements";
const char* const kEntryRange = "Trying to access entry %d in an array with %d elements";

// Shared signature of getters and setters, so both fit the same accessor rows. A getter leaves its
// result in r; a setter ignores r and reads args[0]. An accessor that returns early leaves r as
// the caller passed it.
#define ACC(name) \
    void name([[maybe_unused]] RValue& r, CInstance* self, CInstance*, [[maybe_unused]] int32_t argc, RValue** args)

// Getters get the access index in args[0]; setters the value in args[0] and
// the index in args[1].
int32_t GetIndex(RValue** args) { return args && args[0] ? int32_t(RValue_ToInt64(args[0])) : kWhole; }
// Setters have the value in args[0], so the index sits one place later than in GetIndex. Mixing up
// the two helpers would read the assigned value as an index.
int32_t SetIndex(RValue** args) { return args && args[1] ? int32_t(RValue_ToInt64(args[1])) : kWhole; }

// Guard for properties that are not lists: it raises the error itself, so callers just return on
// false. Most accessors test it after Self, which means that an object of the wrong kind leaves
// without an error.
bool Whole(int32_t index) {
    if (index == kWhole) return true;
    Error_Raise("%s", kNotArray);
    return false;
}

// Type test without RTTI, by the kind stored in the object. Most classes have a kind of their own.
// A parameter track must also be a real or colour track, and a concrete key class falls through to
// the last branch, which compares keyClass with T::kClass. A new class with its own kind needs a
// branch here, and one in KindOnly if its number fields are to be loaded directly.
template <class T>
bool IsA(const ZQObjectBase* o) {
    // Null is refused here, so Self, StructOf and the element tests given to TakeArray need no
    // null test of their own.
    if (!o) return false;
    const int32_t k = o->m_objectKind;
    if constexpr (std::is_same_v<T, CSequence>) return k == SEQ_KIND_SEQUENCE;
    else if constexpr (std::is_same_v<T, CSequenceInstance>) return k == SEQ_KIND_INSTANCE;
    else if constexpr (std::is_same_v<T, CSequenceBaseTrack>) return k == SEQ_KIND_TRACK;
    else if constexpr (std::is_same_v<T, CSequenceParameterTrack>)
        return k == SEQ_KIND_TRACK && static_cast<const CSequenceBaseTrack*>(o)->IsParameterTrack() &&
               (static_cast<const CSequenceBaseTrack*>(o)->type == TRACK_REAL ||
                static_cast<const CSequenceBaseTrack*>(o)->type == TRACK_COLOR);
    else if constexpr (std::is_same_v<T, CAnimCurve>) return k == SEQ_KIND_CURVE;
    else if constexpr (std::is_same_v<T, CAnimCurveChannel>) return k == SEQ_KIND_CHANNEL;
    else if constexpr (std::is_same_v<T, CCurvePoint>) return k == SEQ_KIND_POINT;
    else if constexpr (std::is_same_v<T, IKeyframeStore>) return k == SEQ_KIND_STORE;
    else if constexpr (std::is_same_v<T, KeyframeBase>) return k == SEQ_KIND_KEYFRAME;
    else if constexpr (std::is_same_v<T, CTrackKeyBase>) return k == SEQ_KIND_KEYDATA;
    else if constexpr (std::is_same_v<T, TrackEvalNode>) return k == SEQ_KIND_EVALNODE;
    else return k == SEQ_KIND_KEYDATA && static_cast<const CTrackKeyBase*>(o)->keyClass == T::kClass;
}

// Accessors are called with the struct itself in the self parameter, typed as an instance. The
// pointer is therefore reinterpreted as the object base and then checked by kind. The result is
// null for a null self or an object of another class, and callers must test it before use.
template <class T>
T* Self(CInstance* self) {
    ZQObjectBase* o = reinterpret_cast<ZQObjectBase*>(self);
    return IsA<T>(o) ? static_cast<T*>(o) : nullptr;
}

// Takes a struct out of a script value: null when the value is not an object, holds a null object
// or holds one of another class. Callers that also accept numbers must look at the value's kind
// themselves to tell these cases apart.
template <class T>
T* StructOf(const RValue* v) {
    if (!v || v->Kind() != VALUE_OBJECT) return nullptr;
    return IsA<T>(v->pObj) ? static_cast<T*>(v->pObj) : nullptr;
}

void Real(RValue& r, double v) { RValue_InitReal(&r, v); }
// An absent object reads as the number -1, so scripts can compare the result with -1 instead of
// meeting a null struct.
void Obj(RValue& r, ZQObjectBase* o) {
    if (o) RValue_InitObject(&r, o);
    else Real(r, -1);
}
void Text(RValue& r, const char* s) { RValue_InitString(&r, s ? s : ""); }
// Takes the number straight from a value that is already a real; other kinds go through the
// general conversion.
double AsReal(const RValue* v) { return v->Kind() == VALUE_REAL ? v->val : RValue_ToReal(v); }

// The field owns its text: it holds a copy from MemoryManager_Strdup that is released with
// KN_FREE. A null source becomes an empty string, so the field is not null afterwards.
void ReplaceText(char*& field, const RValue* v) {
    const char* s = Arg_GetString(v, 0);
    // Copied before the old text is released, so a source that points into the old text can still
    // be read.
    char* copy = MemoryManager_Strdup(s ? s : "");
    if (field) KN_FREE(field);
    field = copy;
}

// A list property read: the whole list as a new array, or one element.
void ReadList(RValue& r, int32_t index, const std::vector<ZQObjectBase*>& items, const char* rangeFmt = kListRange) {
    // The count is taken once as a signed number so that the index can be compared with it
    // directly. With three items, indices 0 to 2 return an element, while 3 and -5 raise the range
    // error, unless the value is kWhole.
    const int32_t n = int32_t(items.size());
    if (index == kWhole) {
        // The script gets a fresh array holding the same objects. Adding or removing entries in it
        // leaves the property's own list alone until the array is assigned back, but editing an
        // element edits the shared object.
        ScriptArray* a = Array_Create();
        RValue av;
        RValue_InitArray(&av, a);
        for (ZQObjectBase* o : items) {
            RValue v;
            RValue_InitObject(&v, o);
            Array_Append(a, &v);
        }
        r = av;
        return;
    }
    if (index < 0 || index >= n) {
        Error_Raise(rangeFmt, index, n);
        return;
    }
    Obj(r, items[size_t(index)]);
}

// The objects of an array value written to a list property, each tested
// with ok(). 0: not an array (nothing to do); -1: refused (error raised);
// 1: taken.
int TakeArray(const RValue* v, const char* invalidMsg, bool (*ok)(const ZQObjectBase*), const char* entryFmt,
              std::vector<ZQObjectBase*>* out) {
    // A value that is not an array makes the assignment do nothing: no error is raised, and
    // callers treat 0 like -1 by testing for <= 0.
    if (!v || v->Kind() != VALUE_ARRAY || !v->pArray) return 0;
    const ScriptArray* a = v->pArray;
    // An array that claims entries but has no storage is refused before the loop would read it.
    // Callers that pass no message get the silent result 0 instead of an error.
    if (a->length > 0 && !a->items) {
        if (!invalidMsg) return 0;
        Error_Raise("%s", invalidMsg);
        return -1;
    }
    // The objects are gathered in a separate list and the caller's property is not touched here,
    // so one bad entry leaves the old contents whole. An empty array gives 1 with an empty list,
    // which is how a script clears a property.
    out->clear();
    out->reserve(size_t(a->length));
    for (int32_t i = 0; i < a->length; ++i) {
        const RValue& e = a->items[i];
        // An entry that is not an object is handed to ok() as null, and the IsA tests behind it
        // refuse null. The entry's position is passed to the format; a format without %d ignores
        // it.
        ZQObjectBase* o = e.Kind() == VALUE_OBJECT ? e.pObj : nullptr;
        if (!ok(o)) {
            Error_Raise(entryFmt, i);
            return -1;
        }
        out->push_back(o);
    }
    return 1;
}

// The first entry met twice, or -1.
int32_t FirstRepeat(const std::vector<ZQObjectBase*>& items) {
    // The track setters need this because tracks are chained through their own next and prev
    // pointers, so one track can hold just one place in a list. For [A, B, A] the result is 2, the
    // position of the second A.
    std::unordered_set<const ZQObjectBase*> seen;
    seen.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i)
        if (!seen.insert(items[i]).second) return int32_t(i);
    return -1;
}

// A colour read as scripts see it, [alpha, red, green, blue]: the whole
// array as a new one, or one of its four entries.
void ReadColourParts(RValue& r, int32_t index, const double (&parts)[4]) {
    // The four entries are already in script order here; callers do the reordering from their own
    // storage. A whole read builds a new array, so changing an entry of it does not change the
    // colour.
    if (index == kWhole) {
        ScriptArray* a = Array_Create();
        RValue av;
        RValue_InitArray(&av, a);
        for (double p : parts) {
            RValue v;
            RValue_InitReal(&v, p);
            Array_Append(a, &v);
        }
        r = av;
        return;
    }
    if (index < 0 || index > 3) {
        Error_Raise(kListRange, index, 4);
        return;
    }
    Real(r, parts[index]);
}

// A colour as [alpha, red, green, blue] reals from a packed ABGR word.
void ReadColourWord(RValue& r, int32_t index, uint32_t c, float alpha) {
    // Red is in the lowest byte, then green, then blue. The alpha comes as a separate argument
    // because text effects keep it in a float of its own, so the top byte of c is not read. For c
    // = 0x0080FF00 and alpha 1 the parts are [1, 0, 1, 0.502].
    const double parts[4] = {alpha, double(c & 255) / 255.0, double((c >> 8) & 255) / 255.0,
                             double((c >> 16) & 255) / 255.0};
    ReadColourParts(r, index, parts);
}

// The four reals of a colour array of exactly four entries.
bool FourReals(const RValue* v, double out[4]) {
    // The length must be exactly four; a shorter or longer array gives false and leaves out
    // unwritten. The callers raise the error, as the message names their property.
    if (v->Kind() != VALUE_ARRAY || !v->pArray || !v->pArray->items || v->pArray->length != 4) return false;
    for (int i = 0; i < 4; ++i) out[i] = AsReal(&v->pArray->items[i]);
    return true;
}

// ---- Keyframe stores ---------------------------------------------------------------

// Whether a keyframe may live in a store of key class cls: keyframes know
// their class when made for one; others are judged by their keys.
bool KeyframeFits(const KeyframeBase* k, int32_t cls) {
    // A keyClass of 0 stands for a keyframe without a fixed class. Such a keyframe fits when its
    // keys are all of the store's class; null entries are skipped, so one without keys fits any
    // store.
    if (k->keyClass) return k->keyClass == cls;
    for (const auto& c : k->channels)
        if (c.second && c.second->keyClass != cls) return false;
    return true;
}

bool IsKeyframe(const ZQObjectBase* o) { return IsA<KeyframeBase>(o); }

// Copies the pointers as base objects, the element type that ReadList works on for the different
// lists.
void StoreKeys(IKeyframeStore* st, std::vector<ZQObjectBase*>* out) {
    out->assign(st->keys.begin(), st->keys.end());
}

void ReadStore(RValue& r, int32_t index, IKeyframeStore* st) {
    std::vector<ZQObjectBase*> keys;
    StoreKeys(st, &keys);
    ReadList(r, index, keys);
}

// Replaces the whole contents of a store, for the store's own property, tracks and a sequence's
// event keys alike. Both checks, that the entries are keyframes and that they fit the store's key
// class, finish before the old keys are cleared, so a refused array changes nothing. The keyframes
// are kept in the order of the array; nothing is sorted here.
void WriteStore(IKeyframeStore* st, const RValue* v) {
    std::vector<ZQObjectBase*> items;
    if (TakeArray(v, nullptr, IsKeyframe, "Invalid value found in keyframe array passed to keyframes property",
                  &items) <= 0)
        return;
    for (size_t i = 0; i < items.size(); ++i)
        if (!KeyframeFits(static_cast<KeyframeBase*>(items[i]), st->keyClass)) {
            Error_Raise("Entry %d in array passed to keyframes property is a keyframe of another type", int(i));
            return;
        }
    st->keys.clear();
    st->keys.reserve(items.size());
    for (ZQObjectBase* o : items) {
        st->keys.push_back(static_cast<KeyframeBase*>(o));
        // Tells the collector that the store now refers to this keyframe. It belongs with each
        // reference stored into a collected object.
        GC_WriteBarrier(st, o);
    }
    // Comes after the new keys are in place, so that the new stamp stands for the finished
    // contents.
    st->MarkChanged();
}

ACC(Store_GetKeyframes) {
    if (IKeyframeStore* st = Self<IKeyframeStore>(self)) ReadStore(r, GetIndex(args), st);
}
ACC(Store_SetKeyframes) {
    IKeyframeStore* st = Self<IKeyframeStore>(self);
    if (!st) return;
    // A whole write is the one kind accepted. To change one entry a script reads the array, edits
    // it and assigns it back, which sends the full list through the checks in WriteStore.
    if (SetIndex(args) != kWhole) {
        Error_Raise("Can't currently set an individual element of the keyframes property");
        return;
    }
    WriteStore(st, args[0]);
}

// ---- Generic scalar accessors --------------------------------------------------------

enum class Conv { Int, Real, Bool };

template <class T, auto F>
ACC(GetField) {
    // One getter serves number, bool and text fields, chosen at compile time from the field's
    // type. A bool reads as 1 or 0, a null text as an empty string, and other fields as a real.
    T* o = Self<T>(self);
    if (!o || !Whole(GetIndex(args))) return;
    using V = std::remove_reference_t<decltype(o->*F)>;
    if constexpr (std::is_same_v<V, bool>) Real(r, (o->*F) ? 1 : 0);
    else if constexpr (std::is_same_v<V, char*>) Text(r, o->*F);
    else Real(r, double(o->*F));
}

// GetField's whole read of a number field as a plain function, so the
// interpreter's member reads need not call the getter (see PlainRealRead).
template <class T, auto F>
bool PlainField(const ZQObjectBase* obj, double* out) {
    // Has to give the same number as GetField for the same field, since either path may serve a
    // read. False means that the object is not a T, and out is then left unwritten.
    if (!IsA<T>(obj)) return false;
    const auto& v = static_cast<const T*>(obj)->*F;
    if constexpr (std::is_same_v<std::remove_cv_t<std::remove_reference_t<decltype(v)>>, bool>) *out = v ? 1 : 0;
    else *out = double(v);
    return true;
}
// The object kind IsA<T> tests and nothing more, or -1 when it also looks
// into the object (parameter tracks, the key-data classes).
template <class T>
constexpr int32_t KindOnly() {
    // Has to agree with IsA. A class belongs here only if its kind alone decides the test; listing
    // a concrete key class would let a direct load read the field from key data of a different
    // class. Those classes give -1, and FieldOf then returns 0.
    if constexpr (std::is_same_v<T, CSequence>) return SEQ_KIND_SEQUENCE;
    else if constexpr (std::is_same_v<T, CSequenceInstance>) return SEQ_KIND_INSTANCE;
    else if constexpr (std::is_same_v<T, CSequenceBaseTrack>) return SEQ_KIND_TRACK;
    else if constexpr (std::is_same_v<T, CAnimCurve>) return SEQ_KIND_CURVE;
    else if constexpr (std::is_same_v<T, CAnimCurveChannel>) return SEQ_KIND_CHANNEL;
    else if constexpr (std::is_same_v<T, CCurvePoint>) return SEQ_KIND_POINT;
    else if constexpr (std::is_same_v<T, IKeyframeStore>) return SEQ_KIND_STORE;
    else if constexpr (std::is_same_v<T, KeyframeBase>) return SEQ_KIND_KEYFRAME;
    else if constexpr (std::is_same_v<T, CTrackKeyBase>) return SEQ_KIND_KEYDATA;
    else if constexpr (std::is_same_v<T, TrackEvalNode>) return SEQ_KIND_EVALNODE;
    else return -1;
}
// The stored type of a number field (an enumeration's by its underlying
// type), or 0 for one the description has no word for.
template <class V>
constexpr uint32_t PlainTypeOf() {
    // An enumeration is resolved to the integer type under it by one more instantiation. A type
    // without a match gives 0, which FieldOf turns into a call of PlainField instead of a direct
    // load.
    if constexpr (std::is_enum_v<V>) return PlainTypeOf<std::underlying_type_t<V>>();
    else if constexpr (std::is_same_v<V, float>) return PLAIN_FIELD_FLOAT;
    else if constexpr (std::is_same_v<V, double>) return PLAIN_FIELD_DOUBLE;
    else if constexpr (std::is_same_v<V, bool>) return PLAIN_FIELD_BOOL;
    else if constexpr (std::is_same_v<V, int32_t>) return PLAIN_FIELD_INT32;
    else if constexpr (std::is_same_v<V, uint32_t>) return PLAIN_FIELD_UINT32;
    else if constexpr (std::is_same_v<V, int64_t>) return PLAIN_FIELD_INT64;
    else if constexpr (std::is_same_v<V, uint8_t>) return PLAIN_FIELD_UINT8;
    else if constexpr (std::is_same_v<V, int16_t>) return PLAIN_FIELD_INT16;
    else if constexpr (std::is_same_v<V, uint16_t>) return PLAIN_FIELD_UINT16;
    else return 0;
}
// PlainField<T, F> as the field it loads (see PlainField_Pack), when IsA<T>
// is a kind test alone; 0 otherwise (the function is called).
template <class T, auto F>
uint32_t FieldOf() {
    using V = std::remove_cv_t<std::remove_reference_t<decltype(std::declval<T&>().*F)>>;
    // Both values are constants, so for classes or field types that can't be described the branch
    // with the offset arithmetic is not even instantiated.
    constexpr int32_t kind = KindOnly<T>();
    constexpr uint32_t type = PlainTypeOf<V>();
    if constexpr (kind < 0 || type == 0) {
        return 0;
    } else {
        // A data member pointer holds the member's offset in T (F may name
        // a member of a base of T: the conversion moves it to T's), and the
        // object's base sits at the start of T's record in these single
        // chains; the upcast of a made-up address measures it all the same.
        const V T::*member = F;
        // Copying the bytes gives a usable offset only where the ABI stores a pointer to a data
        // member as a plain ptrdiff_t, as the Itanium C++ ABI does. A different size stops the
        // build here.
        static_assert(sizeof member == sizeof(ptrdiff_t));
        ptrdiff_t offset;
        std::memcpy(&offset, &member, sizeof offset);
        constexpr uintptr_t kProbe = 4096;
        const ZQObjectBase* base = reinterpret_cast<const T*>(kProbe);
        // Turns the offset within T into one from the object's base, because a direct load starts
        // from a ZQObjectBase pointer. If the base sits at offset 0 of T, nothing is subtracted;
        // if it sat 8 bytes in, a member at 40 would become 32.
        offset -= ptrdiff_t(reinterpret_cast<uintptr_t>(base) - kProbe);
        // The whole field must lie within T, counted from the base; otherwise 0 is returned and
        // the field is read by calling PlainField.
        if (offset < 0 || size_t(offset) + sizeof(V) > sizeof(T)) return 0;
        return PlainField_Pack(kind, type, offset);
    }
}
// The plain read of GetField<T, F>: none for a text field.
template <class T, auto F>
constexpr PlainReadSpec PlainOf() {
    // Text fields are left out because PlainField produces a double. Their rows are read through
    // the getter alone.
    if constexpr (std::is_same_v<std::remove_cv_t<std::remove_reference_t<decltype(std::declval<T&>().*F)>>, char*>)
        return nullptr;
    else return PlainReadSpec(PlainField<T, F>, FieldOf<T, F>);
}

// Stores the converted value; `stamp` renews the object's change stamp.
template <class T, auto F, bool stamp>
ACC(SetField) {
    // No range check is made here; properties with limits have setters of their own. Fields that
    // are not bool, float or text take an int32 conversion, so a fraction assigned to such a field
    // is not kept.
    T* o = Self<T>(self);
    if (!o || !Whole(SetIndex(args))) return;
    using V = std::remove_reference_t<decltype(o->*F)>;
    const RValue* v = args[0];
    if constexpr (std::is_same_v<V, bool>) o->*F = RValue_ToBool(v);
    else if constexpr (std::is_same_v<V, float>) o->*F = float(AsReal(v));
    else if constexpr (std::is_same_v<V, char*>) ReplaceText(o->*F, v);
    else o->*F = RValue_ToInt32(v);
    // Used for fields that evaluation caches depend on. Sequence and track fields set with stamp
    // false, such as playbackSpeed and traits, leave the stamp as it was.
    if constexpr (stamp) o->MarkChanged();
}

// ---- Curve points, channels, curves --------------------------------------------------

bool IsPoint(const ZQObjectBase* o) { return IsA<CCurvePoint>(o); }
bool IsChannel(const ZQObjectBase* o) { return IsA<CAnimCurveChannel>(o); }

ACC(Channel_SetName) {
    CAnimCurveChannel* c = Self<CAnimCurveChannel>(self);
    if (!c || !Whole(SetIndex(args))) return;
    ReplaceText(c->name, args[0]);
    c->UpdatePointCache();
    c->MarkChanged();
}
// Serves the channel's type and iterations. Both shape the evaluated curve, so after the write the
// channel is invalidated as well as stamped, which the general SetField does not do.
template <auto F>
ACC(Channel_SetShape) {
    CAnimCurveChannel* c = Self<CAnimCurveChannel>(self);
    if (!c || !Whole(SetIndex(args))) return;
    c->*F = RValue_ToInt32(args[0]);
    c->Invalidate();
    c->MarkChanged();
}
ACC(Channel_GetPoints) {
    CAnimCurveChannel* c = Self<CAnimCurveChannel>(self);
    if (!c) return;
    std::vector<ZQObjectBase*> items(c->points.begin(), c->points.end());
    ReadList(r, GetIndex(args), items, kEntryRange);
}
ACC(Channel_SetPoints) {
    CAnimCurveChannel* c = Self<CAnimCurveChannel>(self);
    if (!c) return;
    if (SetIndex(args) != kWhole) {
        Error_Raise("Can't currently set an individual element of the points property");
        return;
    }
    std::vector<ZQObjectBase*> items;
    // No message is passed for an array without storage, so such a value is ignored here, whereas
    // the channels property of a curve raises an error for it.
    if (TakeArray(args[0], nullptr, IsPoint, "Entry %d in array passed to points property is not a point", &items) <= 0)
        return;
    c->points.clear();
    // Points are stored in the order of the array and are not sorted by posx here.
    for (ZQObjectBase* o : items) {
        c->points.push_back(static_cast<CCurvePoint*>(o));
        GC_WriteBarrier(c, o);
    }
    c->Invalidate();
    c->MarkChanged();
}

ACC(Curve_SetName) {
    CAnimCurve* c = Self<CAnimCurve>(self);
    if (!c || !Whole(SetIndex(args))) return;
    ReplaceText(c->name, args[0]);
    c->HasChangedSince(c->changeStamp);
    c->MarkChanged();
}
ACC(Curve_GetChannels) {
    CAnimCurve* c = Self<CAnimCurve>(self);
    if (!c) return;
    std::vector<ZQObjectBase*> items(c->channels.begin(), c->channels.end());
    ReadList(r, GetIndex(args), items, kEntryRange);
}
ACC(Curve_SetChannels) {
    CAnimCurve* c = Self<CAnimCurve>(self);
    if (!c) return;
    if (SetIndex(args) != kWhole) {
        Error_Raise("Can't currently set an individual element of the channels property");
        return;
    }
    std::vector<ZQObjectBase*> items;
    if (TakeArray(args[0], "Invalid array passed to channels property", IsChannel,
                  "Entry %d in array passed to channels property is not an animation curve channel", &items) <= 0)
        return;
    c->channels.clear();
    for (ZQObjectBase* o : items) {
        c->channels.push_back(static_cast<CAnimCurveChannel*>(o));
        GC_WriteBarrier(c, o);
    }
    c->HasChangedSince(c->changeStamp);
    c->MarkChanged();
}

// Setting a field of a point renews the stamp of that point itself; the setters do not reach the
// channel that holds it.
const NativeAccessorRow kPointRows[] = {
    {"posx", GetField<CCurvePoint, &CCurvePoint::posx>, SetField<CCurvePoint, &CCurvePoint::posx, true>,
        PlainOf<CCurvePoint, &CCurvePoint::posx>()},
    {"value", GetField<CCurvePoint, &CCurvePoint::value>, SetField<CCurvePoint, &CCurvePoint::value, true>,
        PlainOf<CCurvePoint, &CCurvePoint::value>()},
};
const NativeAccessorRow kChannelRows[] = {
    {"name", GetField<CAnimCurveChannel, &CAnimCurveChannel::name>, Channel_SetName},
    {"type", GetField<CAnimCurveChannel, &CAnimCurveChannel::type>, Channel_SetShape<&CAnimCurveChannel::type>,
        PlainOf<CAnimCurveChannel, &CAnimCurveChannel::type>()},
    {"iterations", GetField<CAnimCurveChannel, &CAnimCurveChannel::iterations>,
     Channel_SetShape<&CAnimCurveChannel::iterations>, PlainOf<CAnimCurveChannel, &CAnimCurveChannel::iterations>()},
    {"points", Channel_GetPoints, Channel_SetPoints},
};
const NativeAccessorRow kCurveRows[] = {
    {"name", GetField<CAnimCurve, &CAnimCurve::name>, Curve_SetName},
    {"channels", Curve_GetChannels, Curve_SetChannels},
};

// ---- Key data ------------------------------------------------------------------------

ACC(Key_GetChannel) {
    CTrackKeyBase* k = Self<CTrackKeyBase>(self);
    if (k && Whole(GetIndex(args))) Real(r, k->channel);
}
ACC(Key_SetChannel) {
    CTrackKeyBase* k = Self<CTrackKeyBase>(self);
    if (!k || !Whole(SetIndex(args))) return;
    k->channel = RValue_ToInt32(args[0]);
    k->MarkChanged();
}
#define KEY_CHANNEL_ROW {"channel", Key_GetChannel, Key_SetChannel}
// The three parts of an accessor row after its name: getter, setter that renews the change stamp,
// and plain read. The plain read comes out empty for text fields such as a string key's value.
#define KEY_FIELD(T, f) GetField<T, &T::f>, SetField<T, &T::f, true>, PlainOf<T, &T::f>()

// Returns a key to having no curve: not embedded, no index and no pointer. The three fields go
// together. An embedded curve has the flag set, a pointer and index -1; a curve known by number
// has the flag clear, its index and a null pointer.
template <class T>
void ClearCurve(T* k) {
    k->embeddedCurve = 0;
    k->curveIndex = -1;
    k->curve = nullptr;
}

ACC(RealKey_SetValue) {
    CRealTrackKey* k = Self<CRealTrackKey>(self);
    if (!k || !Whole(SetIndex(args))) return;
    k->value = float(AsReal(args[0]));
    // A key follows either a constant or a curve, so assigning the constant drops the curve.
    ClearCurve(k);
    k->MarkChanged();
}

template <class T>
ACC(Key_GetCurve) {
    T* k = Self<T>(self);
    if (!k || !Whole(GetIndex(args))) return;
    // The embedded curve wins; otherwise the curve is looked up by number at each read. If the
    // manager has none for curveIndex, Obj turns the null into -1.
    if (k->embeddedCurve && k->curve) Obj(r, k->curve);
    else Obj(r, CAnimCurveManager::GetCurve(k->curveIndex));
}
template <class T>
ACC(Key_SetCurve) {
    T* k = Self<T>(self);
    if (!k || !Whole(SetIndex(args))) return;
    const RValue* v = args[0];
    CAnimCurve* curve = StructOf<CAnimCurve>(v);
    // A curve whose own index is -1 can't be found again by number, so the key keeps a pointer to
    // it. A curve with an index is stored by that number alone and the pointer is cleared.
    if (curve && curve->index == -1) {
        k->curve = curve;
        k->embeddedCurve = 1;
        k->curveIndex = -1;
    } else {
        // A number is taken as a curve index. An object that is not a curve is not converted to a
        // number but goes to the error below, and the key keeps its previous curve.
        if (!curve) curve = v->Kind() == VALUE_OBJECT ? nullptr : CAnimCurveManager::GetCurve(RValue_ToInt32(v));
        if (!curve) {
            Error_Raise("Invalid curve passed to curve property of keyframe channel");
            return;
        }
        k->curveIndex = curve->index;
        k->embeddedCurve = 0;
        k->curve = nullptr;
    }
    // Reached from both branches, so the collector hears of the curve even when the key stored
    // just its number.
    GC_WriteBarrier(k, curve);
    k->MarkChanged();
}

ACC(ColourKey_GetColour) {
    CColorTrackKey* k = Self<CColorTrackKey>(self);
    if (!k) return;
    // Worked on as unsigned so that an alpha of 128 or more, which sets the sign bit of the stored
    // int32, shifts down to a plain 0 to 255.
    const uint32_t c = uint32_t(k->color);
    ReadColourWord(r, GetIndex(args), c, float((c >> 24) & 255) / 255.0f);
}
ACC(ColourKey_SetColour) {
    CColorTrackKey* k = Self<CColorTrackKey>(self);
    if (!k || !Whole(SetIndex(args))) return;
    const RValue* v = args[0];
    if (v->Kind() == VALUE_ARRAY) {
        double p[4];
        if (!FourReals(v, p)) {
            Error_Raise("Invalid array passed to color property");
            return;
        }
        auto byte = [](double x) { return uint32_t(int64_t(x * 255.0) & 255); };
        // Script order is alpha, red, green, blue, while the word has red lowest and alpha
        // highest. Parts are cut to whole bytes, not rounded: [1, 1, 0.5, 0] gives alpha 255, red
        // 255, green 127 and blue 0, so 0xFF007FFF.
        k->color = int32_t(byte(p[0]) << 24 | byte(p[1]) | byte(p[2]) << 8 | byte(p[3]) << 16);
    } else {
        // A plain number is stored as the packed word without reordering, so it must already have
        // red in the lowest byte and alpha in the highest.
        k->color = RValue_ToInt32(v);
    }
    ClearCurve(k);
    k->MarkChanged();
}

// Whether the tracks from first on (children and the sequences their
// sequence keys play included, at any depth) hold the key.
bool TracksHoldKey(CSequenceBaseTrack* first, const CTrackKeyBase* key, std::unordered_set<const void*>* seen) {
    // The seen set is shared by the whole search and holds tracks and sequences alike. It ends the
    // walk at anything already visited, so sequences that play each other, or a track reached by
    // two ways, cannot make the recursion endless. Stopping at a seen track is enough, as its
    // later siblings belong to the walk that first reached it.
    for (CSequenceBaseTrack* t = first; t && seen->insert(t).second; t = t->next) {
        if (IKeyframeStore* st = t->GetKeyframeStore())
            for (KeyframeBase* kf : st->keys)
                for (auto& c : kf->channels) {
                    // Compares the key's address, not its contents, so another key that plays the
                    // same sequence does not count as a match.
                    if (c.second == key) return true;
                    CSequenceTrackKey* sk = KeyAs<CSequenceTrackKey>(c.second);
                    CSequence* nested = sk ? CSequenceManager::GetSequence(sk->sequence) : nullptr;
                    if (nested && seen->insert(nested).second && TracksHoldKey(nested->tracks, key, seen)) return true;
                }
        if (TracksHoldKey(t->firstChild, key, seen)) return true;
    }
    return false;
}

ACC(SeqKey_GetSequence) {
    CSequenceTrackKey* k = Self<CSequenceTrackKey>(self);
    if (k && Whole(GetIndex(args))) Obj(r, CSequenceManager::GetSequence(k->sequence));
}
ACC(SeqKey_SetSequence) {
    CSequenceTrackKey* k = Self<CSequenceTrackKey>(self);
    if (!k || !Whole(SetIndex(args))) return;
    CSequence* s = StructOf<CSequence>(args[0]);
    // Numbers are looked up as sequence indices. An object that is not a sequence skips the lookup
    // and is refused below.
    if (!s && args[0]->Kind() != VALUE_OBJECT) s = CSequenceManager::GetSequence(RValue_ToInt32(args[0]));
    if (!s) {
        Error_Raise("Invalid sequence passed to sequence property of keyframe channel");
        return;
    }
    // A sequence that holds this key would play itself without end.
    std::unordered_set<const void*> seen{s};
    // Example: sequence A holds key K, and sequence B holds a key that plays A. Assigning B to K
    // is refused, because the walk goes from B's tracks through its key into A and finds K there.
    // Assigning A itself is refused for the same reason, one step earlier.
    if (TracksHoldKey(s->tracks, k, &seen)) {
        Error_Raise("Sequence passed to sequence property of keyframe channel contains that keyframe channel");
        return;
    }
    // The key remembers the sequence by index; the getter looks it up again at each read and gives
    // -1 when the manager has none for it.
    k->sequence = s->index;
    GC_WriteBarrier(k, s);
    k->MarkChanged();
}

// Copies the key's C strings into a new array of script strings, with an empty string for a null
// entry. One entry can be read by index, though the setter takes whole arrays only.
ACC(MsgKey_GetEvents) {
    CMessageEventKey* k = Self<CMessageEventKey>(self);
    if (!k) return;
    const int32_t index = GetIndex(args);
    if (index == kWhole) {
        ScriptArray* a = Array_Create();
        RValue av;
        RValue_InitArray(&av, a);
        for (int32_t i = 0; i < k->eventCount; ++i) {
            RValue v;
            RValue_InitString(&v, k->events[i] ? k->events[i] : "");
            Array_Append(a, &v);
            RValue_Release(&v);
        }
        r = av;
        return;
    }
    if (index < 0 || index >= k->eventCount) {
        Error_Raise(kEntryRange, index, k->eventCount);
        return;
    }
    Text(r, k->events[index]);
}
ACC(MsgKey_SetEvents) {
    CMessageEventKey* k = Self<CMessageEventKey>(self);
    if (!k) return;
    if (SetIndex(args) != kWhole) {
        Error_Raise("Can't currently set an individual element of the events property");
        return;
    }
    const RValue* v = args[0];
    if (v->Kind() != VALUE_ARRAY || !v->pArray) return;
    const ScriptArray* a = v->pArray;
    if (a->length > 0 && !a->items) {
        Error_Raise("Invalid array passed to events property");
        return;
    }
    // All entries are tested before anything is allocated or released, so a refused array leaves
    // the key's events as they were.
    for (int32_t i = 0; i < a->length; ++i)
        if (a->items[i].Kind() != VALUE_STRING || !RValue_StringText(&a->items[i])) {
            Error_Raise("Entry %d in array passed to events property is not a string", i);
            return;
        }
    // The key owns the pointer table and each string in it. The new table is filled before the old
    // strings are released. An empty array gives a null table with a count of 0, which the loops
    // over eventCount handle without reading the table.
    char** events = a->length ? static_cast<char**>(KN_CALLOC(sizeof(char*) * size_t(a->length))) : nullptr;
    for (int32_t i = 0; i < a->length; ++i) events[i] = MemoryManager_Strdup(RValue_StringText(&a->items[i]));
    for (int32_t i = 0; k->events && i < k->eventCount; ++i)
        if (k->events[i]) KN_FREE(k->events[i]);
    if (k->events) KN_FREE(k->events);
    k->events = events;
    k->eventCount = a->length;
    k->MarkChanged();
}

ACC(TextKey_GetAlignV) {
    CTextTrackKey* k = Self<CTextTrackKey>(self);
    // Both alignments share one number, horizontal in the low byte and vertical above it: 0x0102
    // reads as vertical 1 and horizontal 2. These two getters return int32 values rather than
    // reals.
    if (k && Whole(GetIndex(args))) RValue_InitInt32(&r, k->alignment >> 8);
}
ACC(TextKey_GetAlignH) {
    CTextTrackKey* k = Self<CTextTrackKey>(self);
    if (k && Whole(GetIndex(args))) RValue_InitInt32(&r, k->alignment & 255);
}
ACC(TextKey_SetAlignV) {
    CTextTrackKey* k = Self<CTextTrackKey>(self);
    if (!k || !Whole(SetIndex(args))) return;
    // Replaces bits 8 to 15 and keeps the horizontal byte: vertical 2 assigned to 0x0102 gives
    // 0x0202. Bits above 15 are cleared, and just the low eight bits of the assigned value are
    // used.
    k->alignment = ((RValue_ToInt32(args[0]) << 8) & 0xff00) | (k->alignment & 0xff);
    k->MarkChanged();
}
ACC(TextKey_SetAlignH) {
    CTextTrackKey* k = Self<CTextTrackKey>(self);
    if (!k || !Whole(SetIndex(args))) return;
    // Replaces the low byte and keeps everything above it, so the vertical alignment survives:
    // horizontal 0 assigned to 0x0102 gives 0x0100.
    k->alignment = (k->alignment & ~0xff) | (RValue_ToInt32(args[0]) & 0xff);
    k->MarkChanged();
}

const NativeAccessorRow kGraphicKeyRows[] = {KEY_CHANNEL_ROW,
                                             {"spriteIndex", KEY_FIELD(CGraphicTrackKey, spriteIndex)}};
const NativeAccessorRow kAudioKeyRows[] = {KEY_CHANNEL_ROW,
                                           {"soundIndex", KEY_FIELD(CAudioTrackKey, soundIndex)},
                                           {"emitterIndex", KEY_FIELD(CAudioTrackKey, emitterIndex)},
                                           {"playbackMode", KEY_FIELD(CAudioTrackKey, playbackMode)}};
const NativeAccessorRow kRealKeyRows[] = {KEY_CHANNEL_ROW,
                                          {"value", GetField<CRealTrackKey, &CRealTrackKey::value>, RealKey_SetValue,
                                              PlainOf<CRealTrackKey, &CRealTrackKey::value>()},
                                          {"curve", Key_GetCurve<CRealTrackKey>, Key_SetCurve<CRealTrackKey>}};
const NativeAccessorRow kColourKeyRows[] = {KEY_CHANNEL_ROW,
                                            {"color", ColourKey_GetColour, ColourKey_SetColour},
                                            {"colour", ColourKey_GetColour, ColourKey_SetColour},
                                            {"curve", Key_GetCurve<CColorTrackKey>, Key_SetCurve<CColorTrackKey>}};
const NativeAccessorRow kBoolKeyRows[] = {KEY_CHANNEL_ROW, {"value", KEY_FIELD(CBoolTrackKey, value)}};
const NativeAccessorRow kStringKeyRows[] = {KEY_CHANNEL_ROW, {"value", KEY_FIELD(CStringTrackKey, value)}};
const NativeAccessorRow kSequenceKeyRows[] = {KEY_CHANNEL_ROW, {"sequence", SeqKey_GetSequence, SeqKey_SetSequence}};
const NativeAccessorRow kSpriteFramesKeyRows[] = {KEY_CHANNEL_ROW,
                                                  {"imageIndex", KEY_FIELD(CSpriteFramesTrackKey, imageIndex)}};
const NativeAccessorRow kInstanceKeyRows[] = {KEY_CHANNEL_ROW,
                                              {"objectIndex", KEY_FIELD(CInstanceTrackKey, objectIndex)}};
const NativeAccessorRow kMessageKeyRows[] = {KEY_CHANNEL_ROW, {"events", MsgKey_GetEvents, MsgKey_SetEvents}};
const NativeAccessorRow kMomentKeyRows[] = {KEY_CHANNEL_ROW};
const NativeAccessorRow kTextKeyRows[] = {KEY_CHANNEL_ROW,
                                          {"text", KEY_FIELD(CTextTrackKey, text)},
                                          {"wrap", KEY_FIELD(CTextTrackKey, wrap)},
                                          {"alignmentV", TextKey_GetAlignV, TextKey_SetAlignV},
                                          {"alignmentH", TextKey_GetAlignH, TextKey_SetAlignH},
                                          {"fontIndex", KEY_FIELD(CTextTrackKey, fontIndex)}};
const NativeAccessorRow kParticleKeyRows[] = {
    KEY_CHANNEL_ROW, {"particleSystemIndex", KEY_FIELD(CParticleTrackKey, particleSystemIndex)}};

// Ties a key class to the type number that scripts use and to the names and accessor rows that
// SequenceStruct_Bind needs.
struct KeyClassInfo {
    int32_t keyClass;
    int32_t type;  // the builtins' type number
    const char* name;
    const char* prototypeName;
    const NativeAccessorRow* rows;
    int count;
};
// The prototype name is made by joining string literals and the count by sizeof, so name must be a
// literal and rows a real array, not a pointer.
#define KEYCLASS(cls, type, name, rows) {cls, type, name, name "Prototype", rows, int(sizeof rows / sizeof rows[0])}
// The type numbers have gaps, from 7 to 13, so look entries up by value as SequenceKey_ClassOfType
// does and never use a type number as a position in the table.
const KeyClassInfo kKeyClasses[] = {
    KEYCLASS(KEY_GRAPHIC, 1, "SequenceGraphicKeyframeData", kGraphicKeyRows),
    KEYCLASS(KEY_AUDIO, 2, "SequenceAudioKeyframeData", kAudioKeyRows),
    KEYCLASS(KEY_REAL, 3, "SequenceRealKeyframeData", kRealKeyRows),
    KEYCLASS(KEY_COLOR, 4, "SequenceColourKeyframeData", kColourKeyRows),
    KEYCLASS(KEY_BOOL, 5, "SequenceBoolKeyframeData", kBoolKeyRows),
    KEYCLASS(KEY_STRING, 6, "SequenceStringKeyframeData", kStringKeyRows),
    KEYCLASS(KEY_SEQUENCE, 7, "SequenceSequenceKeyframeData", kSequenceKeyRows),
    KEYCLASS(KEY_SPRITEFRAMES, 13, "SequenceSpriteFramesKeyframeData", kSpriteFramesKeyRows),
    KEYCLASS(KEY_INSTANCE, 14, "SequenceInstanceKeyframeData", kInstanceKeyRows),
    KEYCLASS(KEY_MESSAGE, 15, "SequenceMessageEventKeyframeData", kMessageKeyRows),
    KEYCLASS(KEY_MOMENT, 16, "SequenceKeyframeData", kMomentKeyRows),
    KEYCLASS(KEY_TEXT, 17, "SequenceTextKeyframeData", kTextKeyRows),
    KEYCLASS(KEY_PARTICLE, 18, "SequenceParticleKeyframeData", kParticleKeyRows),
};
#undef KEYCLASS
// Entry i belongs to row i of kKeyClasses. The size follows the table, so a new row gets its
// prototype holder without a change here.
ZQObjectBase* s_keyPrototypes[sizeof kKeyClasses / sizeof kKeyClasses[0]] = {};

// ---- Keyframes -------------------------------------------------------------------------

bool IsKeyData(const ZQObjectBase* o) { return IsA<CTrackKeyBase>(o); }

// The key data by their current channel numbers, lowest first (equal
// channels keep their stored order).
void SortedChannels(KeyframeBase* k, std::vector<ZQObjectBase*>* out) {
    // Sorted by the channel field of the key itself, because Key_SetChannel changes that field and
    // leaves the pair it is stored under alone. If keys 0 and 1 are stored and the first is set to
    // channel 5, the list reads 1, 5.
    std::vector<CTrackKeyBase*> keys;
    for (auto& c : k->channels)
        if (c.second) keys.push_back(c.second);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const CTrackKeyBase* a, const CTrackKeyBase* b) { return a->channel < b->channel; });
    out->assign(keys.begin(), keys.end());
}

ACC(Keyframe_GetChannels) {
    KeyframeBase* k = Self<KeyframeBase>(self);
    if (!k) return;
    std::vector<ZQObjectBase*> items;
    SortedChannels(k, &items);
    ReadList(r, GetIndex(args), items);
}
ACC(Keyframe_SetChannels) {
    KeyframeBase* k = Self<KeyframeBase>(self);
    if (!k) return;
    if (SetIndex(args) != kWhole) {
        Error_Raise("Can't currently set an individual element of the channels property");
        return;
    }
    std::vector<ZQObjectBase*> items;
    if (TakeArray(args[0], "Invalid array passed to channels property", IsKeyData,
                  "Entry %d in array passed to channels property is not an keyframe channel", &items) <= 0)
        return;
    // A keyframe with a fixed class refuses key data of another class; with keyClass 0 it takes
    // any. The check runs over the whole array before the old channels are cleared.
    for (size_t i = 0; i < items.size(); ++i)
        if (k->keyClass && static_cast<CTrackKeyBase*>(items[i])->keyClass != k->keyClass) {
            Error_Raise("Entry %d in array passed to channels property is key data of another type", int(i));
            return;
        }
    k->channels.clear();
    for (ZQObjectBase* o : items) k->Put(static_cast<CTrackKeyBase*>(o));
    k->MarkChanged();
}

const NativeAccessorRow kKeyframeRows[] = {
    {"frame", KEY_FIELD(KeyframeBase, frame)},
    {"length", KEY_FIELD(KeyframeBase, length)},
    {"stretch", KEY_FIELD(KeyframeBase, stretch)},
    {"disabled", KEY_FIELD(KeyframeBase, disabled)},
    {"channels", Keyframe_GetChannels, Keyframe_SetChannels},
};
ZQObjectBase* s_keyframePrototype = nullptr;

// ---- Tracks ----------------------------------------------------------------------------

bool IsTrack(const ZQObjectBase* o) { return IsA<CSequenceBaseTrack>(o); }

ACC(Track_SetName) {
    CSequenceBaseTrack* t = Self<CSequenceBaseTrack>(self);
    if (!t || !Whole(SetIndex(args))) return;
    ReplaceText(t->name, args[0]);
    // The sub type is derived from the name, so it has to be worked out again on each rename:
    // "position" gives 14, and a name that is not in the table gives 0. Scripts can't set it
    // directly, as its row has no setter.
    t->subType = SequenceTrack_SubTypeFromName(t->name);
}
ACC(Track_GetTraits) {
    CSequenceBaseTrack* t = Self<CSequenceBaseTrack>(self);
    if (t && Whole(GetIndex(args))) RValue_InitInt32(&r, t->traits);
}
ACC(Track_GetTracks) {
    CSequenceBaseTrack* t = Self<CSequenceBaseTrack>(self);
    if (!t) return;
    std::vector<ZQObjectBase*> items;
    // Children form a linked list through their next pointers, so the list is walked into a vector
    // first to let ReadList serve whole and single reads.
    for (CSequenceBaseTrack* c = t->firstChild; c; c = c->next) items.push_back(c);
    ReadList(r, GetIndex(args), items);
}

// Whether c is t or one of t's parents.
bool IsSelfOrAncestor(const CSequenceBaseTrack* t, const CSequenceBaseTrack* c) {
    // The set ends the climb if the chain of parents ever closes into a loop. Callers use the
    // result to keep such loops from being made: a track placed under its own child would
    // otherwise be met again and again when walking down.
    std::unordered_set<const CSequenceBaseTrack*> seen;
    for (const CSequenceBaseTrack* p = t; p && seen.insert(p).second; p = p->parent)
        if (p == c) return true;
    return false;
}

ACC(Track_SetTracks) {
    CSequenceBaseTrack* t = Self<CSequenceBaseTrack>(self);
    if (!t) return;
    if (SetIndex(args) != kWhole) {
        Error_Raise("Can't currently set an individual element of the tracks property");
        return;
    }
    std::vector<ZQObjectBase*> items;
    if (TakeArray(args[0], "Invalid array passed to tracks property", IsTrack,
                  "Entry %d in array passed to tracks property is not a track", &items) <= 0)
        return;
    // All checks come before the child list is reset, so a refused array leaves the existing
    // children linked.
    for (size_t i = 0; i < items.size(); ++i)
        if (IsSelfOrAncestor(t, static_cast<CSequenceBaseTrack*>(items[i]))) {
            Error_Raise("Entry %d in array passed to tracks property is the track itself or one of its parents",
                        int(i));
            return;
        }
    if (int32_t rep = FirstRepeat(items); rep >= 0) {
        Error_Raise("Entry %d in array passed to tracks property is already in the array", rep);
        return;
    }
    t->firstChild = t->lastChild = nullptr;
    // Adds from the last entry to the first because AddChild puts a track at the front of the
    // list: for [A, B, C] it adds C, B, A, and the children then read A, B, C. The test i-- > 0
    // also ends at once for an empty array, where a countdown to zero on an unsigned index would
    // wrap.
    for (size_t i = items.size(); i-- > 0;) t->AddChild(static_cast<CSequenceBaseTrack*>(items[i]));
}

// The property is the opposite of the tag: visible reads 1 when the invisible tag is absent, and
// enabled likewise with the disable tag. A track without tags is thus both visible and enabled.
template <int32_t KIND>
ACC(Track_GetTag) {
    CSequenceBaseTrack* t = Self<CSequenceBaseTrack>(self);
    if (t && Whole(GetIndex(args))) Real(r, t->HasTag(KIND) ? 0 : 1);
}
template <int32_t KIND>
ACC(Track_SetTag) {
    CSequenceBaseTrack* t = Self<CSequenceBaseTrack>(self);
    if (!t || !Whole(SetIndex(args))) return;
    const bool on = RValue_ToBool(args[0]);
    // Turning the property on deletes the tag and clears its slot, since the track owns its tag
    // objects. Turning it off creates one only if the slot is empty. When the state already
    // matches, neither branch runs.
    if (on && t->tags[KIND]) {
        delete t->tags[KIND];
        t->tags[KIND] = nullptr;
    } else if (!on && !t->tags[KIND]) {
        if constexpr (KIND == TAG_INVISIBLE) t->SetTag(new TagInvisible());
        else t->SetTag(new TagDisable());
    }
}
ACC(Track_GetLinked) {
    CSequenceBaseTrack* t = Self<CSequenceBaseTrack>(self);
    if (t && Whole(GetIndex(args))) Real(r, t->GetLinkedTrack() ? 1 : 0);
}
ACC(Track_GetLinkedTrack) {
    CSequenceBaseTrack* t = Self<CSequenceBaseTrack>(self);
    if (t && Whole(GetIndex(args))) Obj(r, t->GetLinkedTrack());
}
ACC(Track_GetKeyframes) {
    CSequenceBaseTrack* t = Self<CSequenceBaseTrack>(self);
    if (!t) return;
    IKeyframeStore* st = t->FindKeyframeStore();
    // A track without a store reads as -1, whatever index was asked for, while writing to such a
    // track raises an error.
    if (!st) {
        Real(r, -1);
        return;
    }
    ReadStore(r, GetIndex(args), st);
}
ACC(Track_SetKeyframes) {
    CSequenceBaseTrack* t = Self<CSequenceBaseTrack>(self);
    if (!t) return;
    IKeyframeStore* st = t->FindKeyframeStore();
    if (!st) {
        Error_Raise("Track data is corrupted");
        return;
    }
    if (SetIndex(args) != kWhole) {
        Error_Raise("Can't currently set an individual element of the keyframes property");
        return;
    }
    WriteStore(st, args[0]);
}

CSequenceBaseTrack* FirstChildOfType(CSequenceBaseTrack* t, int32_t type) {
    for (CSequenceBaseTrack* c = t->firstChild; c; c = c->next)
        if (c->type == type) return c;
    return nullptr;
}

// The clip mask's child of that type is replaced in place, or the new track
// goes to the front.
void SetChildOfType(CSequenceBaseTrack* t, CSequenceBaseTrack* n, int32_t type) {
    CSequenceBaseTrack* old = FirstChildOfType(t, type);
    // Assigning the track that is already there must stop here. The relinking below would copy its
    // own pointers onto itself and then clear them, cutting the list at that point.
    if (old == n) return;
    if (!old) {
        t->AddChild(n);
        return;
    }
    // The new track takes over the old one's neighbours, so the order of the children stays: with
    // A, old, C the list becomes A, n, C. At either end of the list there is no neighbour to
    // repoint, so the parent's firstChild or lastChild is updated instead.
    n->parent = t;
    n->prev = old->prev;
    n->next = old->next;
    if (n->prev) n->prev->next = n;
    else t->firstChild = n;
    if (n->next) n->next->prev = n;
    else t->lastChild = n;
    old->next = old->prev = nullptr;
    GC_WriteBarrier(t, n);
}

template <int32_t TYPE>
ACC(ClipMask_GetChild) {
    CSequenceBaseTrack* t = Self<CSequenceBaseTrack>(self);
    if (t && Whole(GetIndex(args))) Obj(r, FirstChildOfType(t, TYPE));
}
template <int32_t TYPE>
ACC(ClipMask_SetChild) {
    CSequenceBaseTrack* t = Self<CSequenceBaseTrack>(self);
    if (!t || !Whole(SetIndex(args))) return;
    CSequenceBaseTrack* n = StructOf<CSequenceBaseTrack>(args[0]);
    // The track must already have the type for this slot, because the children are found by type
    // later; a mask assigned as subject would not be seen by FirstChildOfType. The track itself
    // and its parents are refused to keep the tree free of loops.
    if (!n || n->type != TYPE || IsSelfOrAncestor(t, n)) {
        Error_Raise(TYPE == TRACK_CLIPMASK_MASK ? "Attempting to set mask track to an invalid value"
                                                : "Attempting to set subject track to an invalid value");
        return;
    }
    SetChildOfType(t, n, TYPE);
}

ACC(Param_SetInterpolation) {
    CSequenceParameterTrack* t = Self<CSequenceParameterTrack>(self);
    if (!t || !Whole(SetIndex(args))) return;
    const int32_t v = RValue_ToInt32(args[0]);
    // The unsigned comparison covers both ends of the range: 2 is refused, and so is -1, which
    // becomes 4294967295. A refused value is reported on the console without raising an error, and
    // the old mode stays.
    if (uint32_t(v) > 1) {
        g_pConsole->Output("Trying to set interpolation property of track to out-of-bounds value %f\n",
                           RValue_ToReal(args[0]));
        return;
    }
    t->interpolation = v;
    t->MarkChanged();
}

// Rows shared by the three track tables. Each track is bound with one table, so the common rows
// are repeated in each table through this macro. A null setter marks a property that has no write
// function.
#define TRACK_COMMON_ROWS                                                                                   \
    {"type", GetField<CSequenceBaseTrack, &CSequenceBaseTrack::type>, nullptr,                               \
        PlainOf<CSequenceBaseTrack, &CSequenceBaseTrack::type>()},                                           \
        {"name", GetField<CSequenceBaseTrack, &CSequenceBaseTrack::name>, Track_SetName},                    \
        {"subType", GetField<CSequenceBaseTrack, &CSequenceBaseTrack::subType>, nullptr,                     \
            PlainOf<CSequenceBaseTrack, &CSequenceBaseTrack::subType>()},                                    \
        {"traits", Track_GetTraits, SetField<CSequenceBaseTrack, &CSequenceBaseTrack::traits, false>},       \
        {"tracks", Track_GetTracks, Track_SetTracks},                                                       \
        {"visible", Track_GetTag<TAG_INVISIBLE>, Track_SetTag<TAG_INVISIBLE>},                              \
        {"enabled", Track_GetTag<TAG_DISABLE>, Track_SetTag<TAG_DISABLE>}, {"linked", Track_GetLinked, nullptr}, \
        {"linkedTrack", Track_GetLinkedTrack, nullptr}, {                                                   \
        "keyframes", Track_GetKeyframes, Track_SetKeyframes                                                 \
    }

const NativeAccessorRow kTrackRows[] = {TRACK_COMMON_ROWS};
const NativeAccessorRow kClipMaskRows[] = {TRACK_COMMON_ROWS,
                                           {"mask", ClipMask_GetChild<TRACK_CLIPMASK_MASK>,
                                            ClipMask_SetChild<TRACK_CLIPMASK_MASK>},
                                           {"subject", ClipMask_GetChild<TRACK_CLIPMASK_SUBJECT>,
                                            ClipMask_SetChild<TRACK_CLIPMASK_SUBJECT>}};
// Used for real and colour tracks. These are the types that IsA accepts as
// CSequenceParameterTrack, so the accessors for interpolation would do nothing on a track of
// another type.
const NativeAccessorRow kParamTrackRows[] = {
    TRACK_COMMON_ROWS,
    {"interpolation", GetField<CSequenceParameterTrack, &CSequenceParameterTrack::interpolation>,
     Param_SetInterpolation, PlainOf<CSequenceParameterTrack, &CSequenceParameterTrack::interpolation>()}};
ZQObjectBase* s_trackPrototype = nullptr;
ZQObjectBase* s_clipMaskPrototype = nullptr;
ZQObjectBase* s_realTrackPrototype = nullptr;
ZQObjectBase* s_colourTrackPrototype = nullptr;

// ---- Sequences -----------------------------------------------------------------------

template <auto F, int32_t MAX, const char* WARN>
ACC(Seq_SetEnum) {
    CSequence* s = Self<CSequence>(self);
    if (!s || !Whole(SetIndex(args))) return;
    const int32_t v = RValue_ToInt32(args[0]);
    // Compared as unsigned so that negative values fail as well. With MAX 2, the values 0, 1 and 2
    // are stored; others are reported on the console and the field keeps its value.
    if (uint32_t(v) > uint32_t(MAX)) {
        g_pConsole->Output(WARN, RValue_ToReal(args[0]));
        return;
    }
    s->*F = v;
}
// Arrays rather than pointers to literals, because the texts are template arguments of Seq_SetEnum
// and a string literal itself can't be one.
constexpr char kLoopWarn[] = "Trying to set loopmode property of sequence to out-of-bounds value %f\n";
constexpr char kSpeedTypeWarn[] = "Trying to set playbackSpeedType property of sequence to out-of-bounds value %f\n";

template <auto F>
ACC(Seq_SetNonNegative) {
    CSequence* s = Self<CSequence>(self);
    if (!s || !Whole(SetIndex(args))) return;
    // Negative values become 0. The constant comes first on purpose: std::max returns its first
    // argument when the comparison is false, so NaN becomes 0 too.
    s->*F = std::max(0.0f, float(AsReal(args[0])));
}

template <auto F>
ACC(Seq_GetEventKeys) {
    CSequence* s = Self<CSequence>(self);
    if (!s) return;
    // Without a store the result is -1 and the index is not looked at. With one, only the whole
    // list can be read, unlike the keyframes of a track, which also allow a single entry.
    if (!(s->*F)) {
        Real(r, -1);
        return;
    }
    if (!Whole(GetIndex(args))) return;
    ReadStore(r, kWhole, s->*F);
}
template <auto F>
ACC(Seq_SetEventKeys) {
    CSequence* s = Self<CSequence>(self);
    if (!s) return;
    if (!(s->*F)) {
        Error_Raise("Sequence data is corrupted");
        return;
    }
    if (SetIndex(args) != kWhole) {
        Error_Raise("Can't currently set an individual element of the keyframes property");
        return;
    }
    WriteStore(s->*F, args[0]);
}

ACC(Seq_GetTracks) {
    CSequence* s = Self<CSequence>(self);
    if (!s) return;
    std::vector<ZQObjectBase*> items;
    for (CSequenceBaseTrack* t = s->tracks; t; t = t->next) items.push_back(t);
    ReadList(r, GetIndex(args), items);
}
ACC(Seq_SetTracks) {
    CSequence* s = Self<CSequence>(self);
    if (!s) return;
    if (SetIndex(args) != kWhole) {
        Error_Raise("Can't currently set an individual element of the tracks property");
        return;
    }
    std::vector<ZQObjectBase*> items;
    if (TakeArray(args[0], "Invalid array passed to tracks property", IsTrack,
                  "Entry %d in array passed to tracks property is not a track", &items) <= 0)
        return;
    // A track listed twice would have its own next pointer overwritten and could close the list
    // into a loop, so repeats are refused before the old list is dropped.
    if (int32_t rep = FirstRepeat(items); rep >= 0) {
        Error_Raise("Entry %d in array passed to tracks property is already in the array", rep);
        return;
    }
    s->tracks = s->lastTrack = nullptr;
    // Tracks are added in array order here, while Track_SetTracks goes backwards, because AddTrack
    // and AddChild put the new track at different ends.
    for (ZQObjectBase* o : items) s->AddTrack(static_cast<CSequenceBaseTrack*>(o));
}

const NativeAccessorRow kSequenceRows[] = {
    {"name", GetField<CSequence, &CSequence::name>, SetField<CSequence, &CSequence::name, false>},
    {"loopmode", GetField<CSequence, &CSequence::loopmode>, Seq_SetEnum<&CSequence::loopmode, 2, kLoopWarn>,
        PlainOf<CSequence, &CSequence::loopmode>()},
    {"playbackSpeed", GetField<CSequence, &CSequence::playbackSpeed>,
     SetField<CSequence, &CSequence::playbackSpeed, false>, PlainOf<CSequence, &CSequence::playbackSpeed>()},
    {"playbackSpeedType", GetField<CSequence, &CSequence::playbackSpeedType>,
     Seq_SetEnum<&CSequence::playbackSpeedType, 1, kSpeedTypeWarn>,
         PlainOf<CSequence, &CSequence::playbackSpeedType>()},
    {"length", GetField<CSequence, &CSequence::length>, Seq_SetNonNegative<&CSequence::length>,
        PlainOf<CSequence, &CSequence::length>()},
    {"xorigin", GetField<CSequence, &CSequence::xorigin>, SetField<CSequence, &CSequence::xorigin, false>,
        PlainOf<CSequence, &CSequence::xorigin>()},
    {"yorigin", GetField<CSequence, &CSequence::yorigin>, SetField<CSequence, &CSequence::yorigin, false>,
        PlainOf<CSequence, &CSequence::yorigin>()},
    {"volume", GetField<CSequence, &CSequence::volume>, Seq_SetNonNegative<&CSequence::volume>,
        PlainOf<CSequence, &CSequence::volume>()},
    {"messageEventKeyframes", Seq_GetEventKeys<&CSequence::messageEventKeyframes>,
     Seq_SetEventKeys<&CSequence::messageEventKeyframes>},
    {"momentKeyframes", Seq_GetEventKeys<&CSequence::momentKeyframes>, Seq_SetEventKeys<&CSequence::momentKeyframes>},
    {"tracks", Seq_GetTracks, Seq_SetTracks},
};
ZQObjectBase* s_sequencePrototype = nullptr;

// ---- Sequence instances ----------------------------------------------------------------

ACC(Inst_GetSequence) {
    CSequenceInstance* i = Self<CSequenceInstance>(self);
    if (!i || !Whole(GetIndex(args))) return;
    // If the sequence no longer exists, the stored number is returned instead of -1, so the script
    // can still see which index the instance had.
    if (CSequence* s = CSequenceManager::GetSequence(i->sequenceIndex)) Obj(r, s);
    else Real(r, i->sequenceIndex);
}
// Accepts a sequence struct or its index. Every refusal prints to the console and leaves the
// instance on its current sequence; no error is raised. The head position is not changed by a
// successful switch.
ACC(Inst_SetSequence) {
    CSequenceInstance* i = Self<CSequenceInstance>(self);
    if (!i || !Whole(SetIndex(args))) return;
    const RValue* v = args[0];
    int32_t index;
    if (v->Kind() == VALUE_OBJECT) {
        if (!v->pObj) {
            g_pConsole->Output("sequence property - invalid sequence specified\n");
            return;
        }
        if (!IsA<CSequence>(v->pObj)) {
            g_pConsole->Output("sequence property - specified object is not a sequence\n");
            return;
        }
        index = static_cast<CSequence*>(v->pObj)->index;
    } else {
        index = RValue_ToInt32(v);
    }
    CSequence* s = CSequenceManager::GetSequence(index);
    if (!s) {
        g_pConsole->Output("sequence property - specified sequence does not exist\n");
        return;
    }
    i->sequenceIndex = index;
    GC_WriteBarrier(i, s);
    g_pConsole->Output("setting sequence ID %d!!!\n", index);
}
ACC(Inst_SetHead) {
    CSequenceInstance* i = Self<CSequenceInstance>(self);
    if (!i || !Whole(SetIndex(args))) return;
    float x = std::max(0.0f, float(AsReal(args[0])));
    if (std::isnan(x)) x = 0;
    // The upper limit applies only while the sequence can be found. For a length of 60, writing 75
    // gives 60 and writing -5 gives 0.
    if (CSequence* s = CSequenceManager::GetSequence(i->sequenceIndex)) x = std::min(x, s->length);
    // Both positions are set, so a jump leaves no distance between the last and the current
    // position.
    i->headPosition = i->lastHeadPosition = x;
}
ACC(Inst_SetDirection) {
    CSequenceInstance* i = Self<CSequenceInstance>(self);
    if (!i || !Whole(SetIndex(args))) return;
    const double d = AsReal(args[0]);
    // Only the sign counts: 2.5 gives 1 and -0.1 gives -1. Zero and NaN match neither test and
    // leave the direction as it was.
    if (d > 0) i->headDirection = 1;
    else if (d < 0) i->headDirection = -1;
}
ACC(Inst_SetSpeedScale) {
    CSequenceInstance* i = Self<CSequenceInstance>(self);
    if (i && Whole(SetIndex(args))) i->speedScale = float(AsReal(args[0]));
}
ACC(Inst_SetVolume) {
    CSequenceInstance* i = Self<CSequenceInstance>(self);
    if (i && Whole(SetIndex(args))) i->volume = std::max(0.0f, float(AsReal(args[0])));
}
ACC(Inst_GetActiveTracks) {
    CSequenceInstance* i = Self<CSequenceInstance>(self);
    if (!i) return;
    std::vector<ZQObjectBase*> items;
    // Lists the evaluation nodes on the top level; nodes below them are read through the
    // activeTracks of each node.
    for (TrackEvalNode* n = i->evalRoot; n; n = n->next) items.push_back(n);
    ReadList(r, GetIndex(args), items);
}

// Accepts null, so the result of a lookup can be passed in without a test. The type is checked
// first because m_instanceIndex exists only in sequence elements.
bool PlaysInstance(CLayerElementBase* e, int32_t index) {
    return e && e->m_type == LAYER_ELEMENT_SEQUENCE && static_cast<CLayerSequenceElement*>(e)->m_instanceIndex == index;
}

ACC(Inst_GetElementID) {
    CSequenceInstance* i = Self<CSequenceInstance>(self);
    if (!i || !Whole(GetIndex(args))) return;
    // Set first, so that each later way out that finds no element returns -1.
    Real(r, -1);
    CRoom* room = g_CurrentRoom;
    if (!room) {
        i->elementID = -1;
        return;
    }
    // The remembered id is trusted only if that element still exists in the current room and still
    // plays this instance. Otherwise the layers of the room are searched, and the result, -1
    // included, is remembered for the next read.
    if (i->elementID != -1 && PlaysInstance(CLayerManager::GetElementFromID(room, i->elementID, nullptr), i->index)) {
        Real(r, i->elementID);
        return;
    }
    for (CLayer* l = room->layersFirst; l; l = l->m_flink)
        for (CLayerElementBase* e = l->m_elementsFirst; e; e = e->m_flink)
            if (PlaysInstance(e, i->index)) {
                i->elementID = e->m_id;
                Real(r, e->m_id);
                return;
            }
    i->elementID = -1;
}
ACC(Inst_GetAsyncLoad) {
    // The value comes from a global and is the same for all instances; self is used just to check
    // that the struct is an instance.
    if (Self<CSequenceInstance>(self) && Whole(GetIndex(args))) Real(r, g_AsyncLoadMap);
}
ACC(Inst_GetEventData) {
    if (Self<CSequenceInstance>(self) && Whole(GetIndex(args))) Real(r, g_EventDataMap);
}

const NativeAccessorRow kInstanceRows[] = {
    {"sequence", Inst_GetSequence, Inst_SetSequence},
    {"headPosition", GetField<CSequenceInstance, &CSequenceInstance::headPosition>, Inst_SetHead,
        PlainOf<CSequenceInstance, &CSequenceInstance::headPosition>()},
    {"headDirection", GetField<CSequenceInstance, &CSequenceInstance::headDirection>, Inst_SetDirection,
        PlainOf<CSequenceInstance, &CSequenceInstance::headDirection>()},
    {"speedScale", GetField<CSequenceInstance, &CSequenceInstance::speedScale>, Inst_SetSpeedScale,
        PlainOf<CSequenceInstance, &CSequenceInstance::speedScale>()},
    {"volume", GetField<CSequenceInstance, &CSequenceInstance::volume>, Inst_SetVolume,
        PlainOf<CSequenceInstance, &CSequenceInstance::volume>()},
    {"paused", GetField<CSequenceInstance, &CSequenceInstance::paused>, nullptr,
        PlainOf<CSequenceInstance, &CSequenceInstance::paused>()},
    {"finished", GetField<CSequenceInstance, &CSequenceInstance::finished>, nullptr,
        PlainOf<CSequenceInstance, &CSequenceInstance::finished>()},
    {"activeTracks", Inst_GetActiveTracks, nullptr},
    {"elementID", Inst_GetElementID, nullptr},
    {"async_load", Inst_GetAsyncLoad, nullptr},
    {"event_data", Inst_GetEventData, nullptr},
};
ZQObjectBase* s_instancePrototype = nullptr;

// ---- Evaluation nodes ------------------------------------------------------------------

constexpr uint64_t Bit(int n) { return uint64_t(1) << n; }

// Starts from identity because Matrix_BuildSequenceTransform multiplies onto what the matrix
// already holds; without the reset, each edit would pile up on the last one.
void RebuildNodeMatrix(TrackEvalNode* n) {
    Matrix_Identity(&n->matrix);
    Matrix_BuildSequenceTransform(&n->matrix, n->posx, n->posy, n->scalex, n->scaley, n->rotation, n->xorigin,
                                  n->yorigin);
}

// A transform component: the field, then the matrix from all components.
template <float TrackEvalNode::*F, int MARK, int FLAG>
ACC(Node_SetTransform) {
    TrackEvalNode* n = Self<TrackEvalNode>(self);
    if (!n || !Whole(SetIndex(args))) return;
    n->*F = float(AsReal(args[0]));
    // The flag bits record values set explicitly: 1 and 2 for the two origins, 4 for imagespeed
    // and 8 for imageindex. A FLAG of 0 changes nothing, as for posx.
    n->paramFlags |= uint8_t(FLAG);
    RebuildNodeMatrix(n);
    // The bit number is the property's sub type, the same number that
    // SequenceTrack_SubTypeFromName gives for the matching track name, such as 14 for position.
    // The x and y parts of one property share a bit.
    n->evaluatedMask |= Bit(MARK);
}
template <float TrackEvalNode::*F, int MARK, int FLAG>
ACC(Node_SetValue) {
    TrackEvalNode* n = Self<TrackEvalNode>(self);
    if (!n || !Whole(SetIndex(args))) return;
    n->*F = float(AsReal(args[0]));
    n->paramFlags |= uint8_t(FLAG);
    n->evaluatedMask |= Bit(MARK);
}

ACC(Node_GetMatrix) {
    TrackEvalNode* n = Self<TrackEvalNode>(self);
    if (!n) return;
    const int32_t index = GetIndex(args);
    if (index == kWhole) {
        ScriptArray* a = Array_Create();
        RValue av;
        RValue_InitArray(&av, a);
        for (float f : n->matrix.m) {
            RValue v;
            RValue_InitReal(&v, f);
            Array_Append(a, &v);
        }
        r = av;
        return;
    }
    if (index < 0 || index > 15) {
        Error_Raise(kListRange, index, 16);
        return;
    }
    Real(r, n->matrix.m[index]);
}
ACC(Node_SetMatrix) {
    TrackEvalNode* n = Self<TrackEvalNode>(self);
    if (!n) return;
    const int32_t index = SetIndex(args);
    const RValue* v = args[0];
    if (index == kWhole) {
        if (v->Kind() != VALUE_ARRAY || !v->pArray || !v->pArray->items || v->pArray->length != 16) {
            Error_Raise("Invalid array passed to matrix property");
            return;
        }
        // Writes the matrix alone and leaves posx, scalex, rotation and the others as they were. A
        // later write to one of those rebuilds the matrix from the components and replaces what
        // was set here.
        for (int i = 0; i < 16; ++i) n->matrix.m[i] = float(AsReal(&v->pArray->items[i]));
    } else {
        if (index < 0 || index > 15) {
            Error_Raise("Trying to access index %d from an array with 16 elements", index);
            return;
        }
        n->matrix.m[index] = float(AsReal(v));
    }
    // Marks rotation (8), position (14) and scale (15), whose effect a full matrix covers. The
    // origin bit (16) is not set.
    n->evaluatedMask |= Bit(8) | Bit(14) | Bit(15);
}

// Node colours are stored red, green, blue, alpha; scripts see alpha first.
template <float (TrackEvalNode::*F)[4], int MARK>
ACC(Node_GetColour) {
    TrackEvalNode* n = Self<TrackEvalNode>(self);
    if (!n) return;
    const float* c = n->*F;
    const double parts[4] = {c[3], c[0], c[1], c[2]};
    ReadColourParts(r, GetIndex(args), parts);
}
template <float (TrackEvalNode::*F)[4], int MARK>
ACC(Node_SetColour) {
    TrackEvalNode* n = Self<TrackEvalNode>(self);
    if (!n) return;
    float* c = n->*F;
    static const int kSlot[4] = {3, 0, 1, 2};  // script order to storage order
    const int32_t index = SetIndex(args);
    const RValue* v = args[0];
    if (index != kWhole) {
        if (index < 0 || index > 3) {
            Error_Raise("Trying to access index %d from an array with 4 elements", index);
            return;
        }
        // Maps the script index to its storage slot: index 0, alpha, goes to slot 3, and index 1,
        // red, goes to slot 0.
        c[kSlot[index]] = float(AsReal(v));
    } else if (v->Kind() == VALUE_ARRAY) {
        double p[4];
        if (!FourReals(v, p)) {
            Error_Raise(MARK == 10 ? "Invalid array passed to colorMultiply property"
                                   : "Invalid array passed to colorAdd property");
            return;
        }
        for (int i = 0; i < 4; ++i) c[kSlot[i]] = float(p[i]);
    } else {
        const uint32_t w = uint32_t(RValue_ToInt32(v));
        // A plain number is read as alpha, red, green, blue from the highest byte down: 0x80FF0000
        // gives alpha 0.502 and red 1. This differs from the word in colour keys, which has red in
        // the lowest byte.
        c[3] = float((w >> 24) & 255) / 255.0f;
        c[0] = float((w >> 16) & 255) / 255.0f;
        c[1] = float((w >> 8) & 255) / 255.0f;
        c[2] = float(w & 255) / 255.0f;
    }
    n->evaluatedMask |= Bit(MARK);
}

bool IsTextNode(const TrackEvalNode* n) { return n->track && n->track->type == TRACK_TEXT; }

// For values that have meaning on one type of track. On a node of another type, or one without a
// track, the NONE number is returned instead of the field.
template <class V, int TRACKTYPE, V TrackEvalNode::*F, int NONE>
ACC(Node_GetKind) {
    TrackEvalNode* n = Self<TrackEvalNode>(self);
    if (!n || !Whole(GetIndex(args))) return;
    if (n->track && n->track->type == TRACKTYPE) Real(r, double(n->*F));
    else Real(r, NONE);
}
ACC(Node_GetSequence) {
    TrackEvalNode* n = Self<TrackEvalNode>(self);
    if (!n || !Whole(GetIndex(args))) return;
    Obj(r, n->track && n->track->type == TRACK_SEQUENCE ? n->sequence : nullptr);
}
template <float TrackEvalNode::*F, int MARK>
ACC(Node_SetText) {
    TrackEvalNode* n = Self<TrackEvalNode>(self);
    // Writing to a node that does not belong to a text track is ignored without an error, in line
    // with the getter, which returns -1 there.
    if (!n || !Whole(SetIndex(args)) || !IsTextNode(n)) return;
    n->*F = float(AsReal(args[0]));
    n->evaluatedMask |= Bit(MARK);
}
template <class V, V FontEffectParams::*F>
ACC(Node_GetEffect) {
    TrackEvalNode* n = Self<TrackEvalNode>(self);
    if (!n || !Whole(GetIndex(args))) return;
    if (!IsTextNode(n)) Real(r, 0);
    else if constexpr (std::is_same_v<V, bool>) Real(r, n->textEffects.*F ? 1 : 0);
    else Real(r, double(n->textEffects.*F));
}
template <class V, V FontEffectParams::*F, int MARK>
ACC(Node_SetEffect) {
    TrackEvalNode* n = Self<TrackEvalNode>(self);
    if (!n || !Whole(SetIndex(args)) || !IsTextNode(n)) return;
    if constexpr (std::is_same_v<V, bool>) n->textEffects.*F = RValue_ToBool(args[0]);
    else n->textEffects.*F = float(AsReal(args[0]));
    // The switches such as glowEnabled pass -1 and set no bit. The test is made at compile time,
    // so a shift by a negative amount is not compiled for them.
    if constexpr (MARK >= 0) n->evaluatedMask |= Bit(MARK);
}
template <uint32_t FontEffectParams::*C, float FontEffectParams::*A>
ACC(Node_GetTextColour) {
    TrackEvalNode* n = Self<TrackEvalNode>(self);
    if (!n) return;
    const int32_t index = GetIndex(args);
    if (!IsTextNode(n)) {
        // For a node without text, a whole read still gives an array of four zeros, so scripts
        // that index the result keep working. A single read gives 0 for whatever index is asked.
        if (index == kWhole) ReadColourWord(r, index, 0, 0);
        else Real(r, 0);
        return;
    }
    ReadColourWord(r, index, n->textEffects.*C, n->textEffects.*A);
}
template <uint32_t FontEffectParams::*C, float FontEffectParams::*A, int MARK>
ACC(Node_SetTextColour) {
    TrackEvalNode* n = Self<TrackEvalNode>(self);
    if (!n || !IsTextNode(n)) return;
    uint32_t& colour = n->textEffects.*C;
    float& alpha = n->textEffects.*A;
    const int32_t index = SetIndex(args);
    const RValue* v = args[0];
    // Scales a part from 0 to 1 to a byte, cutting off the fraction: 0.5 gives 127.
    auto byte = [](double x) { return uint32_t(int32_t(x * 255.0) & 255); };
    if (index != kWhole) {
        if (index < 0 || index > 3) {
            Error_Raise("Trying to access index %d from an array with 4 elements", index);
            return;
        }
        if (index == 0) alpha = float(AsReal(v));
        else {
            // Colour has red in the lowest byte, so script index 1 shifts by 0, 2 by 8 and 3 by
            // 16. The old byte is cleared before the new one is put in, leaving the other two as
            // they were. Alpha is a float of its own and is not cut to a byte.
            const int shift = 8 * (index - 1);
            colour = (colour & ~(uint32_t(255) << shift)) | byte(AsReal(v)) << shift;
        }
    } else if (v->Kind() == VALUE_ARRAY) {
        double p[4];
        if (!FourReals(v, p)) {
            Error_Raise("Invalid array passed to colorMultiply property");
            return;
        }
        alpha = float(p[0]);
        colour = byte(p[1]) | byte(p[2]) << 8 | byte(p[3]) << 16;
    } else {
        const uint32_t c = uint32_t(RValue_ToInt32(v));
        alpha = float((c >> 24) & 255) / 255.0f;
        // The number has red in bits 16 to 23, while the stored colour has it lowest, so red and
        // blue change places and green stays: 0x80FF8000 gives alpha 0.502 and colour 0x000080FF.
        colour = ((c >> 16) & 255) | (c & 0xff00) | (c & 255) << 16;
    }
    n->evaluatedMask |= Bit(MARK);
}
ACC(Node_GetTrack) {
    TrackEvalNode* n = Self<TrackEvalNode>(self);
    if (n && Whole(GetIndex(args))) Obj(r, n->track);
}
ACC(Node_GetParent) {
    TrackEvalNode* n = Self<TrackEvalNode>(self);
    if (n && Whole(GetIndex(args))) Obj(r, n->parent);
}
ACC(Node_GetActiveTracks) {
    TrackEvalNode* n = Self<TrackEvalNode>(self);
    if (!n) return;
    std::vector<ZQObjectBase*> items;
    for (TrackEvalNode* c = n->firstChild; c; c = c->next) items.push_back(c);
    ReadList(r, GetIndex(args), items);
}

using N = TrackEvalNode;
using FX = FontEffectParams;
// The mark is the number of a bit in evaluatedMask, not a mask value; Bit shifts it in 64 bits,
// which the shadow properties with 32 and 33 need. The flag, by contrast, is OR-ed into paramFlags
// as it stands.
#define NODE_TRANSFORM(name, f, mark, flag) \
    {name, GetField<N, &N::f>, Node_SetTransform<&N::f, mark, flag>, PlainOf<N, &N::f>()}
#define NODE_VALUE(name, f, mark, flag) \
    {name, GetField<N, &N::f>, Node_SetValue<&N::f, mark, flag>, PlainOf<N, &N::f>()}
#define NODE_TEXT(name, f, mark) {name, Node_GetKind<float, TRACK_TEXT, &N::f, -1>, Node_SetText<&N::f, mark>}
#define NODE_EFFECT(name, V, f, mark) {name, Node_GetEffect<V, &FX::f>, Node_SetEffect<V, &FX::f, mark>}
#define NODE_TEXTCOLOUR(name, c, a, mark) \
    {name, Node_GetTextColour<&FX::c, &FX::a>, Node_SetTextColour<&FX::c, &FX::a, mark>}

// Colour properties appear under both spellings with the same functions and mark, so a change to
// one row has to be made in its twin as well.
const NativeAccessorRow kNodeRows[] = {
    NODE_TRANSFORM("posx", posx, 14, 0),
    NODE_TRANSFORM("posy", posy, 14, 0),
    NODE_TRANSFORM("rotation", rotation, 8, 0),
    NODE_TRANSFORM("scalex", scalex, 15, 0),
    NODE_TRANSFORM("scaley", scaley, 15, 0),
    NODE_TRANSFORM("xorigin", xorigin, 16, 1),
    NODE_TRANSFORM("yorigin", yorigin, 16, 2),
    NODE_VALUE("gain", gain, 5, 0),
    NODE_VALUE("pitch", pitch, 6, 0),
    NODE_VALUE("falloff", falloff, 7, 0),
    NODE_VALUE("imageindex", imageindex, 18, 8),
    NODE_VALUE("imagespeed", imagespeed, 17, 4),
    {"matrix", Node_GetMatrix, Node_SetMatrix},
    {"colormultiply", Node_GetColour<&N::colormultiply, 10>, Node_SetColour<&N::colormultiply, 10>},
    {"colourmultiply", Node_GetColour<&N::colormultiply, 10>, Node_SetColour<&N::colormultiply, 10>},
    {"coloradd", Node_GetColour<&N::coloradd, 9>, Node_SetColour<&N::coloradd, 9>},
    {"colouradd", Node_GetColour<&N::coloradd, 9>, Node_SetColour<&N::coloradd, 9>},
    {"spriteIndex", Node_GetKind<int32_t, TRACK_GRAPHIC, &N::spriteIndex, -1>, nullptr},
    {"emitterIndex", Node_GetKind<int32_t, TRACK_AUDIO, &N::emitterIndex, -1>, nullptr},
    {"soundIndex", Node_GetKind<int32_t, TRACK_AUDIO, &N::soundIndex, -1>, nullptr},
    {"instanceID", Node_GetKind<int32_t, TRACK_INSTANCE, &N::instanceID, -4>, nullptr},
    {"sequenceID", Node_GetKind<int32_t, TRACK_SEQUENCE, &N::sequenceID, -1>, nullptr},
    {"sequence", Node_GetSequence, nullptr},
    NODE_TEXT("frameSizeX", frameSizeX, 20),
    NODE_TEXT("frameSizeY", frameSizeY, 20),
    NODE_TEXT("characterSpacing", characterSpacing, 21),
    NODE_TEXT("lineSpacing", lineSpacing, 22),
    NODE_TEXT("paragraphSpacing", paragraphSpacing, 23),
    NODE_EFFECT("thickness", float, thickness, 24),
    NODE_TEXTCOLOUR("coreColor", coreColour, coreAlpha, 25),
    NODE_TEXTCOLOUR("coreColour", coreColour, coreAlpha, 25),
    NODE_EFFECT("glowStart", float, glowStart, 26),
    NODE_EFFECT("glowEnd", float, glowEnd, 27),
    NODE_TEXTCOLOUR("glowColor", glowColour, glowAlpha, 28),
    NODE_TEXTCOLOUR("glowColour", glowColour, glowAlpha, 28),
    NODE_EFFECT("outlineDist", float, outlineDistance, 29),
    NODE_TEXTCOLOUR("outlineColor", outlineColour, outlineAlpha, 30),
    NODE_TEXTCOLOUR("outlineColour", outlineColour, outlineAlpha, 30),
    NODE_EFFECT("shadowSoftness", float, dropShadowSoftness, 31),
    NODE_EFFECT("shadowOffsetX", float, dropShadowOffsetX, 32),
    NODE_EFFECT("shadowOffsetY", float, dropShadowOffsetY, 32),
    NODE_TEXTCOLOUR("shadowColor", dropShadowColour, dropShadowAlpha, 33),
    NODE_TEXTCOLOUR("shadowColour", dropShadowColour, dropShadowAlpha, 33),
    NODE_EFFECT("effectsEnabled", bool, enabled, -1),
    NODE_EFFECT("glowEnabled", bool, glowEnable, -1),
    NODE_EFFECT("outlineEnabled", bool, outlineEnable, -1),
    NODE_EFFECT("dropShadowEnabled", bool, dropShadowEnable, -1),
    {"track", Node_GetTrack, nullptr},
    {"parent", Node_GetParent, nullptr},
    {"activeTracks", Node_GetActiveTracks, nullptr},
};
static_assert(sizeof kNodeRows / sizeof kNodeRows[0] == 50, "the node class has 50 properties");
ZQObjectBase* s_nodePrototype = nullptr;

ZQObjectBase* s_curvePrototype = nullptr;
ZQObjectBase* s_channelPrototype = nullptr;
ZQObjectBase* s_pointPrototype = nullptr;

// Takes the count as an argument for key data, whose rows are reached through a pointer in
// KeyClassInfo. For the other classes, Bind reads the count from the array's type.
void BindRows(ZQObjectBase* o, ZQObjectBase** holder, const char* cls, const char* proto, const NativeAccessorRow* rows,
              int count) {
    JS_SetupNativeClass(o, holder, cls, proto, rows, count);
}

template <size_t N_>
void Bind(ZQObjectBase* o, ZQObjectBase** holder, const char* cls, const char* proto, const NativeAccessorRow (&rows)[N_]) {
    BindRows(o, holder, cls, proto, rows, int(N_));
}

}  // namespace

void SequenceStruct_Bind(ZQObjectBase* o) {
    if (!o) return;
    // Prototypes hold their accessors under variable numbers: a new table of
    // names (a game load) needs new prototypes.
    static uint32_t generation = g_VariableNamesGeneration;
    // The remembered generation starts at the value of the first call, so the reset runs only when
    // the names change after that. A new prototype holder must be added to the list below, or it
    // would keep a prototype made for the old numbers.
    if (generation != g_VariableNamesGeneration) {
        generation = g_VariableNamesGeneration;
        ZQObjectBase** holders[] = {&s_sequencePrototype, &s_instancePrototype, &s_trackPrototype,
                                    &s_clipMaskPrototype,  &s_realTrackPrototype, &s_colourTrackPrototype,
                                    &s_curvePrototype,     &s_channelPrototype,  &s_pointPrototype,
                                    &s_keyframePrototype,  &s_nodePrototype};
        for (ZQObjectBase** h : holders) *h = nullptr;
        for (ZQObjectBase*& h : s_keyPrototypes) h = nullptr;
    }
    switch (o->m_objectKind) {
    case SEQ_KIND_SEQUENCE: Bind(o, &s_sequencePrototype, "Sequence", "SequencePrototype", kSequenceRows); break;
    case SEQ_KIND_INSTANCE:
        Bind(o, &s_instancePrototype, "SequenceInstance", "SequenceInstancePrototype", kInstanceRows);
        break;
    case SEQ_KIND_TRACK:
        // The type picks the table, so a track must have its type set before it is bound. Types
        // without a case get the common rows.
        switch (static_cast<CSequenceBaseTrack*>(o)->type) {
        case TRACK_CLIPMASK:
            Bind(o, &s_clipMaskPrototype, "SequenceClipMaskTrack", "SequenceClipMaskTrackPrototype", kClipMaskRows);
            break;
        case TRACK_REAL:
            Bind(o, &s_realTrackPrototype, "SequenceRealTrack", "SequenceRealTrackPrototype", kParamTrackRows);
            break;
        case TRACK_COLOR:
            Bind(o, &s_colourTrackPrototype, "SequenceColourTrack", "SequenceColourPrototype", kParamTrackRows);
            break;
        default: Bind(o, &s_trackPrototype, "SequenceTrack", "SequenceTrackPrototype", kTrackRows); break;
        }
        break;
    case SEQ_KIND_CURVE: Bind(o, &s_curvePrototype, "AnimationCurve", "AnimationCurvePrototype", kCurveRows); break;
    case SEQ_KIND_CHANNEL:
        Bind(o, &s_channelPrototype, "AnimationCurveChannel", "AnimationCurveChannelPrototype", kChannelRows);
        break;
    case SEQ_KIND_POINT: Bind(o, &s_pointPrototype, "CurvePoint", "CurvePointPrototype", kPointRows); break;
    case SEQ_KIND_KEYFRAME:
        Bind(o, &s_keyframePrototype, "SequenceKeyframe", "SequenceKeyframePrototype", kKeyframeRows);
        break;
    case SEQ_KIND_KEYDATA: {
        const int32_t cls = static_cast<CTrackKeyBase*>(o)->keyClass;
        // Finds the row by key class and uses its position for the matching prototype holder. If
        // no row has that class, nothing is bound to the object.
        for (size_t i = 0; i < sizeof kKeyClasses / sizeof kKeyClasses[0]; ++i)
            if (kKeyClasses[i].keyClass == cls) {
                const KeyClassInfo& k = kKeyClasses[i];
                BindRows(o, &s_keyPrototypes[i], k.name, k.prototypeName, k.rows, k.count);
            }
        break;
    }
    case SEQ_KIND_STORE: {
        // A plain struct with one own accessor member bound to the store.
        RValue v;
        RValue_InitObject(&v, o);
        Struct_Construct(v, nullptr, nullptr, 0, nullptr);
        o->m_className = "SequenceKeyframeStore";
        o->AddAccessor("keyframes", false, o, Store_GetKeyframes, Store_SetKeyframes, 0);
        break;
    }
    case SEQ_KIND_EVALNODE:
        Bind(o, &s_nodePrototype, "SequenceEvalNode", "SequenceEvalNodePrototype", kNodeRows);
        break;
    default: break;
    }
}

void Matrix_BuildSequenceTransform(Matrix44* m, float posx, float posy, float scalex, float scaley, float rotation,
                                   float xorigin, float yorigin) {
    // The steps run in a fixed order: take away the origin, scale, rotate, then move to the
    // position. Removing the origin first makes it the pivot: from identity, with origin (8, 8),
    // scale 2 and position (100, 50), the point (8, 8) goes to (0, 0) and ends at (100, 50) for
    // any rotation.
    Matrix44 step, acc;
    Matrix_Identity(&step);
    step.m[12] = -xorigin;
    step.m[13] = -yorigin;
    // Results go to acc and m in turn, so that Matrix_Multiply does not write over a matrix it is
    // still reading. With four multiplications the last one ends in m, and adding a step would
    // shift that.
    Matrix_Multiply(&acc, m, &step);
    Matrix_Identity(&step);
    step.m[0] = scalex;
    step.m[5] = scaley;
    Matrix_Multiply(m, &acc, &step);
    Matrix_BuildRotationZ(&step, rotation);
    Matrix_Multiply(&acc, m, &step);
    Matrix_Identity(&step);
    step.m[12] = posx;
    step.m[13] = posy;
    Matrix_Multiply(m, &acc, &step);
}

int32_t SequenceTrack_SubTypeFromName(const char* name) {
    if (!name) return 0;
    static const struct {
        const char* name;
        int32_t number;
    } kNames[] = {
        {"gain", 5},
        {"pitch", 6},
        {"falloff", 7},
        {"rotation", 8},
        {"image_angle", 8},
        {"blend_add", 9},
        {"blend_multiply", 10},
        {"image_blend", 10},
        {"mask", 12},
        {"subject", 13},
        {"position", 14},
        {"scale", 15},
        {"origin", 16},
        {"image_speed", 17},
        {"image_index", 18},
        {"frameSize", 20},
        {"frame_size", 20},
        {"characterSpacing", 21},
        {"character_spacing", 21},
        {"lineSpacing", 22},
        {"line_spacing", 22},
        {"paragraphSpacing", 23},
        {"paragraph_spacing", 23},
        {"texteffect_thickness", 24},
        {"texteffect_coreColour", 25},
        {"texteffect_glowStart", 26},
        {"texteffect_glowEnd", 27},
        {"texteffect_glowColour", 28},
        {"texteffect_outlineDist", 29},
        {"texteffect_outlineColour", 30},
        {"textEffect_shadowSoftness", 31},
        {"textEffect_shadowOffset", 32},
        {"textEffect_shadowColour", 33},
    };
    // The comparison ignores case, so "Position" and "texteffect_shadowoffset" are found as well.
    // Aliases such as "rotation" and "image_angle" share a number. A null or unknown name gives 0,
    // which no entry uses.
    for (const auto& e : kNames)
        if (strcasecmp(e.name, name) == 0) return e.number;
    return 0;
}

int32_t SequenceKey_ClassOfType(int32_t type) {
    // Goes from the type number used by the built-in functions to the key class: 3 gives KEY_REAL.
    // Numbers outside the table, such as 8, give 0, so the caller has to test for that.
    for (const KeyClassInfo& k : kKeyClasses)
        if (k.type == type) return k.keyClass;
    return 0;
}
