// Writing and reading the rollback state record. The writer walks the live
// managed instances; the reader puts records back into live instances,
// making fresh arrays, structs and methods and re-mapping instance positions
// and reference ids. Every read is bounded by the bytes left and the depth
// limit; a malformed record stops the read with a script error.
#include "rollback/Rollback_State.h"

#include <algorithm>
#include <unordered_set>

#include "builtins/Function_Instance.h"
#include "builtins/Function_Types.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/Hash.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "instance/Instance.h"
#include "sprite/Instance_Collision.h"
#include "room/Room_Class.h"
#include "room/Room_Layers.h"
#include "game/Object_Class.h"
#include "sequence/AnimCurve.h"
#include "vm/Code_Variable.h"

namespace {

// The record holds a member's name and value but not its property flags, so restored members are
// given this set, both in ReadVariables and in ResolvePending.
constexpr uint32_t kMemberFlags = PROPFLAG_ENUMERABLE | PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE;

// Appends the set variables of an object to out in ascending id order (ids
// are unique in an object's map, so the order is total).
void CollectVariables(ZQObjectBase* obj, std::vector<std::pair<int32_t, RValue*>>& out) {
    // A null object or one without a property map adds nothing, so its member section is written
    // with a count of 0.
    PropertyMap* map = obj ? obj->m_properties : nullptr;
    if (!map) return;
    // out is shared with the objects further up the nesting. The start is remembered so that the
    // sort below touches just the entries added here and leaves the outer ones in place.
    const size_t from = out.size();
    for (int k = 0; k < map->Size(); ++k) {
        auto& e = map->EntryAt(k);
        if (!e.Occupied()) continue;
        // The object's own slot cell is preferred and the map's value is the fallback. Cells that
        // are still unset are skipped, so a variable that was never assigned does not appear in
        // the record.
        RValue* cell = obj->SlotCell(e.key);
        if (!cell) cell = e.value;
        if (!cell || (cell->kind & KIND_MASK) == VALUE_UNSET) continue;
        out.emplace_back(e.key, cell);
    }
    // Sorting makes the order of the record depend on which variables are set, not on how the map
    // happens to lay them out.
    std::sort(out.begin() + (long)from, out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// Counts one level of nesting for as long as it lives. The destructor takes the level back on each
// way out, including an exception thrown by a script error, so the depth can't drift between
// values.
struct DepthGuard {
    int32_t& d;
    explicit DepthGuard(int32_t& depth) : d(depth) { ++d; }
    ~DepthGuard() { --d; }
};

}  // namespace

// ---------------------------------------------------------------------------

void RollbackWriter::Grow(size_t n) {
    // Capacity doubles from 256, unless the request needs more. With 250 of 256 bytes used and 300
    // wanted, doubling gives 512, which is less than 550, so 550 is taken. The bytes move to a new
    // block, so pointers into the old one are dead afterwards and callers must keep offsets
    // instead.
    size_t cap = m_cap ? m_cap * 2 : 256;
    if (cap < m_size + n) cap = m_size + n;
    auto* b = new uint8_t[cap];
    if (m_size) std::memcpy(b, m_buf, m_size);
    delete[] m_buf;
    m_buf = b;
    m_cap = cap;
}

// A null text becomes the byte 4 followed by a NUL, which keeps it distinct from the empty string,
// written as a lone NUL.
void RollbackWriter::Str(const char* s) {
    if (!s) {
        U8(0x04);
        U8(0);
        return;
    }
    // The closing NUL is written too, because the reader finds the end of the text by it; no
    // length is stored.
    Raw(s, std::strlen(s) + 1);
}

// Failure is sticky: once ok is false, later reads here fail as well and hand out zeros. That lets
// a caller read a long run of fields and test ok once at the end, without seeing uninitialised
// values.
bool RollbackReader::Raw(void* out, size_t n) {
    if (n == 0) return ok;  // an empty block (no players yet) may have no storage
    if (!ok || n > Left()) {
        ok = false;
        std::memset(out, 0, n);
        return false;
    }
    std::memcpy(out, m_data + m_pos, n);
    m_pos += n;
    return true;
}

std::string RollbackReader::Str() { return std::string(StrView()); }

// Returns a view into the record itself, with no copy, so it must not outlive the record's bytes.
// Callers that keep the text or need a C string make a std::string of it.
std::string_view RollbackReader::StrView() {
    if (!ok) return {};
    // The search is limited to the bytes left, so a text without its NUL fails the read instead of
    // running past the end.
    const void* nul = std::memchr(m_data + m_pos, 0, Left());
    if (!nul) {
        ok = false;
        return {};
    }
    const size_t len = static_cast<const uint8_t*>(nul) - (m_data + m_pos);
    std::string_view s(reinterpret_cast<const char*>(m_data + m_pos), len);
    // Steps over the text and its NUL: a one-letter text starting at position 10 leaves the reader
    // at 12.
    m_pos += len + 1;
    return s;
}

// ---------------------------------------------------------------------------
// Writer

RollbackSerializer::RollbackSerializer(const std::vector<CInstance*>& instances) {
    // Gives each instance id its position in the list, so ids 100005 and 100009 become 0 and 1.
    // References are saved as these positions, and the reader turns them back through its own id
    // list, which must be in the same order.
    int32_t pos = 0;
    for (CInstance* i : instances)
        if (m_positions.emplace(i->i_id, pos).second) ++pos;
}

bool RollbackSerializer::WriteInstance(RollbackWriter& w, CInstance* i) {
    // The box is part of the record, so a dirty one is computed first; otherwise outdated edges
    // would be saved.
    if (i->m_Instflags & INSTFLAG_BBOX_DIRTY) Compute_BoundingBox(i, true);
    // Fields 1 to 49 and the member count: at most 300 bytes, one check.
    uint8_t* p = w.Room(300);
    using W = RollbackWriter;
    // These three bits are left out of the record. For the layer bit the reader keeps what the
    // live instance has, and the pre-step state is set again through WithPreStepDone.
    W::Put<uint32_t>(p, i->m_Instflags & ~(uint32_t)(INSTFLAG_ON_LAYER | INSTFLAG_IN_TREE | INSTFLAG_PRESTEP_PARITY));
    W::Put<int32_t>(p, i->i_objectindex);
    W::Put<int32_t>(p, i->i_spriteindex);
    W::Put<float>(p, i->i_sequencePos);
    W::Put<float>(p, i->i_lastSequencePos);
    W::Put<float>(p, i->i_sequenceDir);
    W::Put<float>(p, i->i_imageindex);
    W::Put<float>(p, i->i_imagespeed);
    W::Put<float>(p, i->i_imagescalex);
    W::Put<float>(p, i->i_imagescaley);
    W::Put<float>(p, i->i_imageangle);
    W::Put<float>(p, i->i_imagealpha);
    W::Put<uint32_t>(p, i->i_imageblend);
    W::Put<int32_t>(p, i->i_maskindex);
    W::Put<float>(p, i->i_depth);
    W::Put<float>(p, i->i_x);
    W::Put<float>(p, i->i_y);
    W::Put<float>(p, i->i_xstart);
    W::Put<float>(p, i->i_ystart);
    W::Put<float>(p, i->i_xprevious);
    W::Put<float>(p, i->i_yprevious);
    W::Put<float>(p, i->i_direction);
    W::Put<float>(p, i->i_speed);
    W::Put<float>(p, i->i_friction);
    W::Put<float>(p, i->i_gravitydir);
    W::Put<float>(p, i->i_gravity);
    W::Put<float>(p, i->i_hspeed);
    W::Put<float>(p, i->i_vspeed);
    // Box order of the record: left, right, top, bottom.
    W::Put<float>(p, i->i_bbox[0]);
    W::Put<float>(p, i->i_bbox[2]);
    W::Put<float>(p, i->i_bbox[1]);
    W::Put<float>(p, i->i_bbox[3]);
    // The flag word above carries this bit as well, but the reader applies this field later, so
    // this one decides.
    W::Put<int32_t>(p, (i->m_Instflags & INSTFLAG_PERSISTENT) ? 1 : 0);
    // Apart from the alarms the fixed part takes at most 198 bytes: 49 values of 4 bytes and one
    // of 2. That leaves 102 of the 300 for alarms at 4 bytes each, so more than 25 alarms, or new
    // fields, need a larger Room request above.
    for (int k = 0; k < kInstanceAlarmCount; ++k) W::Put<int32_t>(p, i->i_timer[k]);
    // The path and timeline block is optional. A 1 is followed by its 13 values and a 0 by
    // nothing, and ReadInstance branches on the same word.
    if (const InstancePathTimeline* t = i->pPath) {
        W::Put<int32_t>(p, 1);
        W::Put<int32_t>(p, t->i_pathindex);
        W::Put<float>(p, t->i_pathposition);
        W::Put<float>(p, t->i_pathpositionprevious);
        W::Put<float>(p, t->i_pathspeed);
        W::Put<float>(p, t->i_pathscale);
        W::Put<float>(p, t->i_pathorientation);
        W::Put<int32_t>(p, t->i_pathend);
        W::Put<float>(p, t->i_pathxstart);
        W::Put<float>(p, t->i_pathystart);
        W::Put<int32_t>(p, t->i_timelineindex);
        W::Put<float>(p, t->i_timelineprevposition);
        W::Put<float>(p, t->i_timelineposition);
        W::Put<float>(p, t->i_timelinespeed);
    } else {
        W::Put<int32_t>(p, 0);
    }
    W::Put<int16_t>(p, i->m_nMouseOver);
    W::Put<float>(p, i->i_lastImageNumber);
    // Kept as an offset and not as a pointer, since writing the members can grow the buffer and
    // move it. The zero written next is a placeholder that PatchI32 replaces once the members are
    // counted.
    const size_t countPos = (size_t)(p - w.Data());
    W::Put<int32_t>(p, 0);
    w.Commit(p);
    int32_t count = 0;
    if (WriteVariables(w, i, i, count)) w.PatchI32(countPos, count);
    return true;
}

bool RollbackSerializer::WriteVariables(RollbackWriter& w, CInstance* inst, ZQObjectBase* obj, int32_t& count) {
    // The entries of nested objects go above this object's on the stack and
    // are gone again when their write returns.
    const size_t from = m_vars.size();
    CollectVariables(obj, m_vars);
    const size_t to = m_vars.size();
    bool ok = true;
    for (size_t k = from; k < to && ok; ++k) {
        // The entry is copied, not bound by reference: writing a nested object appends to m_vars
        // and may reallocate it while this entry is still in use.
        const auto [id, cell] = m_vars[k];
        // Members are stored by name, and the reader looks the id up again from it.
        w.Str(Variable_GetName(-1, id));
        ++count;
        ok = WriteValue(w, inst, cell);
    }
    // Done on failure too, so the caller always finds the stack as it left it.
    m_vars.resize(from);
    return ok;
}

bool RollbackSerializer::WriteValue(RollbackWriter& w, CInstance* inst, const RValue* v) {
    const uint32_t kind = v->kind & KIND_MASK;
    if (kind == VALUE_REF) {
        // A reference of another family is saved as its raw 64 bits. The extra bit in the kind
        // word tells the reader to expect 8 bytes here and not the 4 of an instance position.
        if (RValue_RefType(v) != REFTYPE_INSTANCE) {
            w.U32(v->kind | kRollbackOtherRefBit);
            w.U64((uint64_t)v->v64);
            return true;
        }
        // An instance reference holds the instance's position among the saved
        // ones; one to an instance that is not saved is written as undefined.
        // Without saved instances the id goes unchanged.
        if (m_positions.empty()) {
            w.U32(v->kind);
            w.I32(RValue_RefIndex(v));
            return true;
        }
        auto it = m_positions.find(RValue_RefIndex(v));
        if (it == m_positions.end()) {
            w.U32(VALUE_UNDEFINED);
            return true;
        }
        // With saved ids 100005 and 100009, a reference to 100009 is written as 1, and the reader
        // yields whatever id stands at position 1 of its list.
        w.U32(v->kind);
        w.I32(it->second);
        return true;
    }
    // The frequent case gets one capacity check for its 12 bytes, 4 for the kind word and 8 for
    // the double. Booleans are stored as doubles too.
    if (kind == VALUE_REAL || kind == VALUE_BOOL) {
        uint8_t* p = w.Room(12);
        RollbackWriter::Put<uint32_t>(p, v->kind);
        RollbackWriter::Put<double>(p, v->val);
        w.Commit(p);
        return true;
    }
    // The whole kind word is saved, not just the masked kind, so the higher bits come back as
    // well. What follows it depends on the kind, and ReadValue must consume exactly the same
    // bytes.
    w.U32(v->kind);
    switch (kind) {
        case VALUE_STRING: w.Str(v->pString ? v->pString->text : nullptr); return true;
        case VALUE_PTR:
        case VALUE_INT64: w.U64((uint64_t)v->v64); return true;
        case VALUE_UNDEFINED:
        case VALUE_NULL: return true;
        case VALUE_INT32: w.I32(v->v32); return true;
        case VALUE_OBJECT: return WriteObject(w, inst, v);
        case VALUE_ARRAY: {
            ScriptArray* a = v->pArray;
            // A null array is written as a reference without an id and a length of 0, which the
            // reader turns into a new empty array.
            if (!a) {
                w.U8(kRefNone);
                w.I32(0);
                return true;
            }
            // The array gets its reference id before its elements are written. An array that
            // contains itself therefore ends in a short back reference and not in endless
            // recursion.
            if (WriteReference(w, inst, a)) return true;
            // Tested after the reference, so an array that was already written costs no depth. The
            // limit bounds the recursion for deeply nested data.
            if (m_depth >= kRollbackMaxDepth) {
                Error_Raise("Rollback state nesting deeper than %d.", kRollbackMaxDepth);
                return false;
            }
            DepthGuard g(m_depth);
            w.I32(a->length);
            for (int32_t k = 0; k < a->length; ++k)
                if (!WriteValue(w, inst, &a->items[k])) return false;
            return true;
        }
        default:
            Error_Raise("Can't serialize RValue with kind=%d (%s).", (int)v->kind, RValue_KindName(v));
            return true;
    }
}

// Returns true when the few bytes written here stand for the whole object, and false when this is
// its first appearance and the caller must write the contents next.
bool RollbackSerializer::WriteReference(RollbackWriter& w, CInstance* inst, const void* object) {
    if (inst && object == static_cast<const void*>(static_cast<ZQObjectBase*>(inst))) {
        w.U8(kRefSelf);
        return true;
    }
    auto it = m_objects.find(object);
    // One serializer writes all instances of a state, so an array or struct shared by two of them
    // is stored once. Each later use takes 5 bytes, a kind byte and the id, and the sharing
    // survives the load.
    if (it != m_objects.end()) {
        w.U8(kRefSeen);
        w.I32(it->second);
        return true;
    }
    w.U8(kRefFirst);
    w.I32(m_nextRef);
    m_objects.emplace(object, m_nextRef++);
    return false;
}

bool RollbackSerializer::WriteObject(RollbackWriter& w, CInstance* inst, const RValue* v) {
    ZQObjectBase* obj = v->pObj;
    // The leading word is 1 for a null object, with nothing after it, and 0 when the object kind
    // and contents follow.
    if (!obj) {
        w.I32(1);
        return true;
    }
    w.I32(0);
    w.I32(obj->m_objectKind);
    if (obj->m_objectKind == OBJECT_KIND_INSTANCE) {
        auto* target = static_cast<CInstance*>(obj);
        // An instance's contents are not written here, just its id, with -1 for the instance being
        // saved. The object index that follows serves the reader in the error message when the
        // instance can't be found.
        w.I32(target == inst ? -1 : target->i_id);
        w.I32(target->i_objectindex);
        return true;
    }
    if (WriteReference(w, inst, obj)) return true;
    if (m_depth >= kRollbackMaxDepth) {
        Error_Raise("Rollback state nesting deeper than %d.", kRollbackMaxDepth);
        return false;
    }
    DepthGuard g(m_depth);
    // The kind-specific part comes first and the member section last. ReadObject relies on that
    // order; for a method it reads this part inside ReadReference.
    if (obj->m_objectKind == OBJECT_KIND_SCRIPTREF) {
        auto* m = static_cast<CScriptRef*>(obj);
        w.I32(Method_GetFunctionIndex(m));
        // An unset self means the method is unbound. This is kept apart from a self that is bound
        // but undefined, which is written as a value.
        const bool hasSelf = m->m_boundSelf.kind != VALUE_UNSET;
        w.I32(hasSelf ? 1 : 0);
        if (hasSelf && !WriteValue(w, inst, &m->m_boundSelf)) return false;
    } else if (obj->m_objectKind == SEQ_KIND_CURVE) {
        auto* c = static_cast<CAnimCurve*>(obj);
        w.Str(c->name ? c->name : "");
        w.I32(c->ChannelCount());
        w.I32(c->fromGameData ? 1 : 0);
        for (const CAnimCurveChannel* ch : c->channels) WriteCurveChannel(w, inst, ch);
    } else if (obj->m_objectKind == SEQ_KIND_CHANNEL) {
        WriteCurveChannel(w, inst, static_cast<CAnimCurveChannel*>(obj));
    } else if (obj->m_objectKind == SEQ_KIND_POINT) {
        const auto* p = static_cast<CCurvePoint*>(obj);
        for (float f : {p->posx, p->value, p->inHandleX, p->inHandleValue, p->outHandleX, p->outHandleValue}) w.F32(f);
    }
    // Same placeholder scheme as in WriteInstance: the offset survives a buffer move during the
    // nested writes.
    const size_t countPos = w.Pos();
    w.I32(0);
    int32_t count = 0;
    if (!WriteVariables(w, inst, obj, count)) return false;
    w.PatchI32(countPos, count);
    return true;
}

void RollbackSerializer::WriteCurveChannel(RollbackWriter& w, CInstance*, const CAnimCurveChannel* channel) {
    if (!channel) {
        // A hole in a curve's channel list reads back as an empty channel.
        w.Str("");
        w.I32(0);
        w.I32(16);
        w.I32(0);
        return;
    }
    w.Str(channel->name ? channel->name : "");
    w.I32(channel->type);
    w.I32(channel->iterations);
    w.I32((int32_t)channel->points.size());
    for (const CCurvePoint* p : channel->points) {
        // A missing point is written as six zeros to keep the point count true, and reads back as
        // a real point with zero values.
        if (!p) {
            for (int k = 0; k < 6; ++k) w.F32(0);
            continue;
        }
        for (float f : {p->posx, p->value, p->inHandleX, p->inHandleValue, p->outHandleX, p->outHandleValue}) w.F32(f);
    }
}

// ---------------------------------------------------------------------------
// Reader

bool RollbackDeserializer::ReadInstance(RollbackReader& r, CInstance* i, bool isNew) {
    // The reads below must mirror WriteInstance field by field, since the record carries no field
    // names or tags for this part.
    const uint32_t flags = r.U32();
    const int32_t object = r.I32();
    if (!r.ok) return false;
    // The layer bit comes from the live instance and not from the record, because it says whether
    // the instance is on a layer now. ReturnToLayer later compares that layer with the saved one.
    i->m_Instflags = i->WithPreStepDone((flags & ~(uint32_t)INSTFLAG_ON_LAYER) | (i->m_Instflags & INSTFLAG_ON_LAYER));
    // Just a newly added instance takes its object from the record; it was created with a
    // placeholder object. The flags are already in place here because the call below looks at the
    // deactivated bit.
    if (isNew) {
        if (!Object_Exists(object)) {
            Error_Raise("Rollback state names object %d, which does not exist.", object);
            return false;
        }
        i->SetObjectIndex(object, !(i->m_Instflags & INSTFLAG_DEACTIVATED));
    }
    // Sprite, image and motion values are stored after the object is set, so the saved values are
    // the last ones written.
    i->StoreSpriteIndex(r.I32());
    i->i_sequencePos = r.F32();
    i->i_lastSequencePos = r.F32();
    i->i_sequenceDir = r.F32();
    i->i_imageindex = r.F32();
    i->i_imagespeed = r.F32();
    i->i_imagescalex = r.F32();
    i->i_imagescaley = r.F32();
    i->i_imageangle = r.F32();
    i->i_imagealpha = r.F32();
    i->i_imageblend = r.U32();
    i->i_maskindex = r.I32();
    i->i_depth = r.F32();
    i->i_x = r.F32();
    i->i_y = r.F32();
    i->i_xstart = r.F32();
    i->i_ystart = r.F32();
    i->i_xprevious = r.F32();
    i->i_yprevious = r.F32();
    i->i_direction = r.F32();
    i->i_speed = r.F32();
    i->i_friction = r.F32();
    i->i_gravitydir = r.F32();
    i->i_gravity = r.F32();
    i->i_hspeed = r.F32();
    i->i_vspeed = r.F32();
    Instance_NoteMotionWrite();
    // The record's left, right, top, bottom go back to indices 0, 2, 1, 3. A box {10, 20, 40, 60}
    // in memory is saved as 10, 40, 20, 60 and lands here as it was.
    i->i_bbox[0] = r.F32();
    i->i_bbox[2] = r.F32();
    i->i_bbox[1] = r.F32();
    i->i_bbox[3] = r.F32();
    if (r.I32()) i->m_Instflags |= INSTFLAG_PERSISTENT;
    else i->m_Instflags &= ~(uint32_t)INSTFLAG_PERSISTENT;
    for (int k = 0; k < kInstanceAlarmCount; ++k) i->i_timer[k] = r.I32();
    if (r.I32()) {
        InstancePathTimeline* p = i->PathTimeline();
        p->i_pathindex = r.I32();
        // Two declarators of one declaration run in order, so the position is read before the
        // previous one. As arguments of a single call, the two reads would have no fixed order.
        const float pos = r.F32(), prev = r.F32();
        i->SetPathPosition(pos);
        i->SetPathPositionPrevious(prev);
        p->i_pathspeed = r.F32();
        p->i_pathscale = r.F32();
        p->i_pathorientation = r.F32();
        p->i_pathend = r.I32();
        p->i_pathxstart = r.F32();
        p->i_pathystart = r.F32();
        p->i_timelineindex = r.I32();
        p->i_timelineprevposition = r.F32();
        p->i_timelineposition = r.F32();
        p->i_timelinespeed = r.F32();
    }
    i->m_nMouseOver = r.I16();
    i->i_lastImageNumber = r.F32();
    // One test covers the whole run of reads above, since a failed reader stays failed.
    if (!r.ok) return false;
    return ReadVariables(r, i, i);
}

// obj may be null when its creation failed. The members are then read and dropped, which keeps the
// reader aligned with the record.
bool RollbackDeserializer::ReadVariables(RollbackReader& r, CInstance* inst, ZQObjectBase* obj) {
    const int32_t n = r.I32();
    if (!r.ok) return false;
    // Every entry holds at least a NUL and a kind word.
    if (n < 0 || (size_t)n > r.Left() / 5) {
        Error_Raise("Rollback state member count %d does not fit the record.", n);
        r.ok = false;
        return false;
    }
    for (int32_t k = 0; k < n; ++k) {
        const std::string_view name = r.StrView();
        if (!r.ok) return false;
        // The name is resolved before the value is read: a nested section
        // reuses the cache entries.
        const int32_t id = VariableId((size_t)k, name);
        // m_place says where the value being read will be stored, so that an instance not found
        // yet can be filled in there later. The outer place is put back afterwards because nested
        // values set their own.
        const Place outer = m_place;
        m_place = Place{};
        m_place.holder = obj;
        m_place.name = name;
        RValue v;
        RValue_InitUndefined(&v);
        const bool ok = ReadValue(r, inst, obj, &v);
        m_place = outer;
        // A member is set only on an object that exists and from a value that
        // was read whole; the entry is still consumed to stay aligned.
        if (obj && ok && id >= 0 && obj->IsExtensible()) {
            // An existing slot is reused, and a new one is allocated just when the object doesn't
            // have the variable yet.
            RValue* cell = obj->SlotCell(id);
            if (!cell) cell = obj->FindOrAllocSlot(id);
            if (cell) {
                GCRootScope root(obj);
                RValue_Assign(cell, &v);
                cell->flags = kMemberFlags;
            }
        }
        // The local value is given back on success and failure alike; the member was assigned its
        // own.
        RValue_Release(&v);
        if (!ok) return false;
    }
    return true;
}

// Remembers which name was last seen at each member position. Instances with the same variables
// write them in the same order, so entry 3 of one usually has the name of entry 3 of the one
// before, and the lookup by name is skipped.
int32_t RollbackDeserializer::VariableId(size_t entry, std::string_view name) {
    if (entry < m_names.size() && m_names[entry].second >= 0 && m_names[entry].first == name)
        return m_names[entry].second;
    const std::string text(name);
    const int32_t id = VariableNames_FindOrAdd(text.c_str());
    // The first 64 positions are cached, which bounds the cache for objects with very many
    // members. Slots created by the resize hold id -1 and so never match.
    if (entry < 64) {
        if (entry >= m_names.size()) m_names.resize(entry + 1, {std::string(), -1});
        m_names[entry] = {text, id};
    }
    return id;
}

bool RollbackDeserializer::ReadValue(RollbackReader& r, CInstance* inst, ZQObjectBase* container, RValue* out) {
    const uint32_t kindWord = r.U32();
    if (!r.ok) return false;
    // The payload is cleared before the kind is set, so a read that fails halfway doesn't leave an
    // old pointer under a new kind.
    out->v64 = 0;
    out->flags = 0;
    out->kind = kindWord;
    switch (kindWord & KIND_MASK) {
        case VALUE_REAL:
        case VALUE_BOOL: out->val = r.F64(); return r.ok;
        case VALUE_STRING: {
            std::string s = r.Str();
            if (!r.ok) {
                out->kind = VALUE_UNDEFINED;
                return false;
            }
            RValue_InitStringN(out, s.data(), (uint32_t)s.size());
            return true;
        }
        case VALUE_ARRAY:
            // The value stays undefined until an array really exists, so the caller can release it
            // after a failure. The object case below does the same.
            out->kind = VALUE_UNDEFINED;
            return ReadArray(r, inst, container, out);
        case VALUE_PTR:
        case VALUE_INT64: out->v64 = (int64_t)r.U64(); return r.ok;
        case VALUE_UNDEFINED:
        case VALUE_NULL: return true;
        case VALUE_OBJECT:
            out->kind = VALUE_UNDEFINED;
            return ReadObject(r, inst, container, out);
        case VALUE_INT32: out->v32 = r.I32(); return r.ok;
        case VALUE_REF: {
            // The marker bit belongs to the record alone and is removed again from the restored
            // kind.
            if (kindWord & kRollbackOtherRefBit) {
                // Another family's reference comes back as it was.
                out->v64 = (int64_t)r.U64();
                out->kind = kindWord & ~kRollbackOtherRefBit;
                return r.ok;
            }
            const int32_t k = r.I32();
            if (!r.ok) return false;
            // Without an id list the number is the instance id itself, the counterpart of the
            // writer's case without saved instances.
            if (m_ids.empty()) {
                RValue_InitRef(out, REFTYPE_INSTANCE, k);
                out->kind = kindWord;
                return true;
            }
            // The position has been consumed, so after the error the reader is still aligned. If
            // the error doesn't throw, the value becomes undefined and the load goes on.
            if (k < 0 || (size_t)k >= m_ids.size()) {
                Error_Raise("Instance mapping is enabled but we tried to deserialise an out of range index. %d is not in [0, %d].",
                            k, (int)m_ids.size());
                RValue_InitUndefined(out);
                return true;
            }
            // Turns the saved position into an id: with ids {100005, 100009}, position 1 gives
            // 100009.
            RValue_InitRef(out, REFTYPE_INSTANCE, m_ids[(size_t)k]);
            out->kind = kindWord;
            return true;
        }
        // The length of an unknown kind's payload can't be known, so nothing after it could be
        // read correctly and the read stops.
        default:
            out->kind = VALUE_UNDEFINED;
            Error_Raise("Invalid RValue in deserialisation.");
            return false;
    }
}

bool RollbackDeserializer::ReadArray(RollbackReader& r, CInstance* inst, ZQObjectBase* container, RValue* out) {
    // True means no contents follow: the value was a back reference, or the read failed, and r.ok
    // tells which.
    if (ReadReference(r, inst, container, out, OBJECT_KIND_ARRAY)) return r.ok;
    if (!r.ok) return false;
    ScriptArray* a = out->Kind() == VALUE_ARRAY ? out->pArray : nullptr;
    const int32_t len = r.I32();
    if (!r.ok) return false;
    // Each element holds at least its kind word.
    if (len < 0 || (size_t)len > r.Left() / 4) {
        Error_Raise("Rollback state array length %d does not fit the record.", len);
        r.ok = false;
        return false;
    }
    // If no array could be made, an empty one can still be passed over, but elements have nowhere
    // to go and end the read.
    if (!a) return len == 0;
    if (m_depth >= kRollbackMaxDepth) {
        Error_Raise("Rollback state nesting deeper than %d.", kRollbackMaxDepth);
        r.ok = false;
        return false;
    }
    DepthGuard g(m_depth);
    // The full length is set before the elements are read, so a place noted as array and index
    // stays within the array when ResolvePending fills it.
    if (len > 0 && !Array_SetLength(a, len)) {
        r.ok = false;
        return false;
    }
    for (int32_t k = 0; k < len; ++k) {
        const Place outer = m_place;
        m_place = Place{};
        m_place.array = a;
        m_place.index = k;
        RValue v;
        RValue_InitUndefined(&v);
        const bool ok = ReadValue(r, inst, a->holder, &v);
        m_place = outer;
        if (ok && k < a->length) RValue_Assign(&a->items[k], &v);
        RValue_Release(&v);
        if (!ok) return false;
    }
    return true;
}

// Counterpart of WriteReference. True means there are no contents for the caller to read, either
// because out is settled or because the read failed; false means the contents come next.
bool RollbackDeserializer::ReadReference(RollbackReader& r, CInstance* inst, ZQObjectBase* container, RValue* out,
                                         int32_t objectKind) {
    const uint8_t kind = r.U8();
    if (!r.ok) return true;
    switch (kind) {
        case kRefFirst: {
            const int32_t id = r.I32();
            if (!r.ok) return true;
            // A method's function index and self are read here, not in ReadObject, since the
            // object can't be created without the index.
            if (objectKind == OBJECT_KIND_SCRIPTREF) {
                const int32_t fn = r.I32();
                const int32_t hasSelf = r.I32();
                if (!r.ok) return true;
                CScriptRef* m = MakeMethod(fn, out, container);
                // Registered before its self is read, because that self may be a struct that holds
                // this very method and refers back to it by id.
                if (m) m_refs[id] = {false, m};
                if (hasSelf) {
                    const Place outer = m_place;
                    m_place = Place{};
                    // If the self is an instance that can't be found yet, this place lets
                    // ResolvePending bind it later.
                    m_place.method = m;
                    RValue self;
                    RValue_InitUndefined(&self);
                    const bool ok = ReadValue(r, inst, m, &self);
                    m_place = outer;
                    if (m && ok) {
                        RValue_Assign(&m->m_boundSelf, &self);
                        // The method now points at another collected object, so the collector has
                        // to be told of the new link.
                        if (self.Kind() == VALUE_OBJECT && self.pObj) GC_WriteBarrier(m, self.pObj);
                    }
                    RValue_Release(&self);
                    if (!ok) return true;
                } else if (m) {
                    // The writer decides by the unset kind whether a self exists, so an unbound
                    // method must come back as unset to be saved the same way next time.
                    RValue_Release(&m->m_boundSelf);
                    RValue_InitUnset(&m->m_boundSelf);
                }
                return false;
            }
            void* made = CreateObject(out, objectKind, container);
            // The pointer is kept untyped, and the flag beside it says whether to cast it back to
            // an array or to an object.
            if (made) m_refs[id] = {objectKind == OBJECT_KIND_ARRAY, made};
            return false;
        }
        case kRefSeen: {
            const int32_t id = r.I32();
            if (!r.ok) return true;
            auto it = m_refs.find(id);
            // The flag must match what the record asks for here; otherwise the untyped pointer
            // would be cast to the wrong type.
            if (it == m_refs.end() || it->second.isArray != (objectKind == OBJECT_KIND_ARRAY)) {
                Error_Raise("RefID %d has no object (malformed input?).", id);
                return true;
            }
            if (it->second.isArray) {
                auto* a = static_cast<ScriptArray*>(it->second.p);
                // The value gets the same array, not a copy, so two variables that shared one
                // before the save share one again.
                RValue_InitArray(out, a);
                if (container && a->holder) GC_WriteBarrier(container, a->holder);
            } else {
                auto* o = static_cast<ZQObjectBase*>(it->second.p);
                RValue_InitObject(out, o);
                if (container) GC_WriteBarrier(container, o);
            }
            return true;
        }
        case kRefSelf:
            if (inst) RValue_InitObject(out, inst);
            return true;
        case kRefNone:
            // The new object has no id, so no later back reference can name it. The caller still
            // reads its contents, which for a null array is the length 0.
            CreateObject(out, objectKind, container);
            return false;
        default:
            Error_Raise("Invalid ReferenceKind %d (malformed input?).", (int)kind);
            r.ok = false;
            return true;
    }
}

// Makes an empty object of the given kind in out and returns it untyped: a ScriptArray for arrays,
// a ZQObjectBase for the other kinds. The barrier links the new object to the container that will
// hold it.
void* RollbackDeserializer::CreateObject(RValue* out, int32_t objectKind, ZQObjectBase* container) {
    switch (objectKind) {
        case OBJECT_KIND_DEFAULT: {
            RValue_InitStruct(out);
            if (container) GC_WriteBarrier(container, out->pObj);
            return out->pObj;
        }
        case OBJECT_KIND_ARRAY: {
            ScriptArray* a = Array_Create();
            if (!a) return nullptr;
            RValue_InitArray(out, a);
            if (container && a->holder) GC_WriteBarrier(container, a->holder);
            return a;
        }
        case SEQ_KIND_CURVE:
        case SEQ_KIND_CHANNEL:
        case SEQ_KIND_POINT: {
            ZQObjectBase* o = nullptr;
            if (objectKind == SEQ_KIND_CURVE) {
                // The curve joins the curve table, but it lives only as long
                // as the values holding it: a game rolled back every frame
                // would otherwise keep every curve each load made.
                CAnimCurve* c = CAnimCurveManager::CreateCurve();
                if (c) GC_RemoveRoot(c);
                o = c;
            }
            else if (objectKind == SEQ_KIND_CHANNEL) o = new CAnimCurveChannel();
            else o = new CCurvePoint();
            if (!o) return nullptr;
            RValue_InitObject(out, o);
            if (container) GC_WriteBarrier(container, o);
            return o;
        }
        // A null result doesn't end the read by itself: ReadObject goes on through the member
        // section and drops it.
        default: Error_Raise("No idea how to create OBJECT_KIND=%d.", objectKind); return nullptr;
    }
}

// Builds a method by calling the script builtin itself with an undefined context and the function
// index. The pointer returned is borrowed, since the value in out is what holds the method.
CScriptRef* RollbackDeserializer::MakeMethod(int32_t functionIndex, RValue* out, ZQObjectBase* container) {
    int32_t methodFn = -1;
    if (!Builtin_Find("method", &methodFn)) return nullptr;
    RValue args[2];
    RValue_InitUndefined(&args[0]);
    RValue_InitReal(&args[1], functionIndex);
    RValue made;
    RValue_InitUndefined(&made);
    g_BuiltinTable.entries[methodFn].handler(made, nullptr, nullptr, 2, args);
    CScriptRef* m = nullptr;
    if (made.Kind() == VALUE_OBJECT && made.pObj && made.pObj->m_objectKind == OBJECT_KIND_SCRIPTREF) {
        // A method made without a context may be shared: take a fresh one.
        RValue fresh;
        RValue_InitUndefined(&fresh);
        Method_Rebind(&fresh, static_cast<CScriptRef*>(made.pObj), nullptr);
        if (fresh.Kind() == VALUE_OBJECT && fresh.pObj) {
            m = static_cast<CScriptRef*>(fresh.pObj);
            // out takes its hold on the method before fresh and made are released below, so the
            // returned pointer stays valid.
            RValue_Assign(out, &fresh);
            if (container) GC_WriteBarrier(container, m);
        }
        RValue_Release(&fresh);
    }
    RValue_Release(&made);
    return m;
}

bool RollbackDeserializer::ReadObject(RollbackReader& r, CInstance* inst, ZQObjectBase* container, RValue* out) {
    const int32_t isNull = r.I32();
    if (!r.ok) return false;
    // A null object has no kind word or contents, so the read ends here with a null object value
    // and not an undefined one.
    if (isNull) {
        out->kind = VALUE_OBJECT;
        out->pObj = nullptr;
        return true;
    }
    const int32_t kind = r.I32();
    if (!r.ok) return false;
    if (kind == OBJECT_KIND_INSTANCE) {
        const int32_t id = r.I32();
        const int32_t object = r.I32();
        if (!r.ok) return false;
        if (id == -1) {
            if (inst) RValue_InitObject(out, inst);
            return true;
        }
        // Instances are looked up by id, since their contents have records of their own.
        if (CInstance* found = InstanceMap_Find(id)) {
            RValue_InitObject(out, found);
            return true;
        }
        // The value is null for now, and its place is noted together with the id, to be looked up
        // again after the last record.
        out->kind = VALUE_OBJECT;
        out->pObj = nullptr;
        m_pending.push_back({m_place, id, object});
        return true;
    }
    if (m_depth >= kRollbackMaxDepth) {
        Error_Raise("Rollback state nesting deeper than %d.", kRollbackMaxDepth);
        r.ok = false;
        return false;
    }
    DepthGuard g(m_depth);
    if (ReadReference(r, inst, container, out, kind)) return r.ok;
    if (!r.ok) return false;
    ZQObjectBase* obj = out->Kind() == VALUE_OBJECT ? out->pObj : nullptr;
    // Guards the casts below: an object of another kind than the record names is treated as
    // missing.
    if (obj && obj->m_objectKind != kind) obj = nullptr;
    // A failed creation still reads (and drops) the own part and the member
    // section, so the rest of the record stays aligned.
    bool ok = true;
    // These parts mirror the kind-specific part of WriteObject. Structs have none and go straight
    // to their members.
    if (kind == SEQ_KIND_CURVE) ok = ReadAnimCurve(r, static_cast<CAnimCurve*>(obj));
    else if (kind == SEQ_KIND_CHANNEL) ok = ReadCurveChannel(r, static_cast<CAnimCurveChannel*>(obj));
    else if (kind == SEQ_KIND_POINT) ok = ReadCurvePoint(r, static_cast<CCurvePoint*>(obj));
    if (!ok) return false;
    return ReadVariables(r, inst, obj);
}

// curve may be null, in which case the same bytes are read and dropped.
bool RollbackDeserializer::ReadAnimCurve(RollbackReader& r, CAnimCurve* curve) {
    const std::string_view name = r.StrView();
    const int32_t count = r.I32();
    const int32_t fromGameData = r.I32();
    if (!r.ok) return false;
    // Each channel holds at least a NUL and three int32.
    if (count < 0 || (size_t)count > r.Left() / 13) {
        Error_Raise("Rollback state channel count %d does not fit the record.", count);
        r.ok = false;
        return false;
    }
    if (curve) {
        // The curve owns its name, so the one it was created with is freed before the copy takes
        // its place.
        if (curve->name) KN_FREE(curve->name);
        curve->name = String_Duplicate(std::string(name).c_str());
        curve->fromGameData = fromGameData != 0;
        curve->channels.clear();
    }
    for (int32_t k = 0; k < count; ++k) {
        CAnimCurveChannel* ch = curve ? new CAnimCurveChannel() : nullptr;
        if (curve) {
            // The channel is attached before its points are read, so if that read fails it already
            // belongs to the curve and isn't left without an owner.
            curve->channels.push_back(ch);
            GC_WriteBarrier(curve, ch);
        }
        if (!ReadCurveChannel(r, ch)) return false;
    }
    // Signalled once, after the last channel is complete.
    if (curve) curve->MarkChanged();
    return true;
}

bool RollbackDeserializer::ReadCurveChannel(RollbackReader& r, CAnimCurveChannel* channel) {
    const std::string_view name = r.StrView();
    const int32_t type = r.I32();
    const int32_t iterations = r.I32();
    const int32_t count = r.I32();
    if (!r.ok) return false;
    // A point is six floats, 24 bytes, so 100 bytes left allow 4 points at most.
    if (count < 0 || (size_t)count > r.Left() / 24) {
        Error_Raise("Rollback state point count %d does not fit the record.", count);
        r.ok = false;
        return false;
    }
    if (channel) {
        if (channel->name) KN_FREE(channel->name);
        channel->name = String_Duplicate(std::string(name).c_str());
        channel->type = type;
        channel->iterations = iterations;
        channel->points.clear();
    }
    for (int32_t k = 0; k < count; ++k) {
        CCurvePoint* p = channel ? new CCurvePoint() : nullptr;
        if (channel) {
            channel->points.push_back(p);
            GC_WriteBarrier(channel, p);
        }
        if (!ReadCurvePoint(r, p)) return false;
    }
    if (channel) {
        channel->Invalidate();
        channel->MarkChanged();
    }
    return true;
}

bool RollbackDeserializer::ReadCurvePoint(RollbackReader& r, CCurvePoint* point) {
    // The six values are read into a local array first, so a record that ends early leaves the
    // point untouched.
    float f[6];
    for (float& x : f) x = r.F32();
    if (!r.ok) return false;
    if (point) {
        point->posx = f[0];
        point->value = f[1];
        point->inHandleX = f[2];
        point->inHandleValue = f[3];
        point->outHandleX = f[4];
        point->outHandleValue = f[5];
        point->MarkChanged();
    }
    return true;
}

// Second pass over the instance references that found nothing during the read. It runs after the
// last record, when the instances made by the load exist too.
void RollbackDeserializer::ResolvePending() {
    for (const Pending& p : m_pending) {
        CInstance* found = InstanceMap_Find(p.id);
        if (!found) {
            const char* name = Object_GetName(p.object);
            Error_Raise("Couldn't find instance %d of object %d (%s) referenced in rollback data.", p.id, p.object,
                        name ? name : "");
            // If the error doesn't throw, the value stays the null object it was given, and the
            // remaining places are still handled.
            continue;
        }
        RValue v;
        RValue_InitObject(&v, found);
        // Each place was reset before being set, so at most one of method, array and holder is
        // filled in.
        if (p.place.method) {
            RValue_Assign(&p.place.method->m_boundSelf, &v);
            GC_WriteBarrier(p.place.method, found);
        } else if (p.place.array) {
            if (p.place.index >= 0 && p.place.index < p.place.array->length)
                RValue_Assign(&p.place.array->items[p.place.index], &v);
        } else if (p.place.holder) {
            // The member is added by name, because the place keeps the name and not the variable
            // id.
            p.place.holder->AddValue(p.place.name.c_str(), &v, kMemberFlags);
        }
        RValue_Release(&v);
    }
    m_pending.clear();
}

// ---------------------------------------------------------------------------
// Whole states

std::vector<CInstance*> RollbackState_CollectManaged() {
    std::vector<CInstance*> out;
    if (!g_CurrentRoom) return out;
    // The order of the room's active list becomes the order of the records, and with it the
    // position by which references name an instance.
    for (CInstance* i = g_CurrentRoom->activeList.first; i; i = i->roomNext) {
        const uint32_t f = i->m_Instflags;
        if ((f & INSTFLAG_MANAGED) && !(f & (INSTFLAG_DESTROYED | INSTFLAG_DESTROY_PENDING))) out.push_back(i);
    }
    return out;
}

namespace {
// Bytes of the last save's instance section: the next save reserves that
// much at once instead of growing its buffer step by step.
size_t s_lastInstanceBytes = 0;

// Gives -1 for an instance on no layer, the value ReturnToLayer takes as nothing to do.
int32_t LayerOf(const CInstance* i) { return (i->m_Instflags & INSTFLAG_ON_LAYER) ? i->layer : -1; }
}  // namespace

void RollbackState_SaveInstances(RollbackWriter& w, std::vector<int32_t>* ids, std::vector<int32_t>* layers) {
    const std::vector<CInstance*> list = RollbackState_CollectManaged();
    if (ids) {
        ids->clear();
        ids->reserve(list.size() + 1);
        // The count goes first, so three instances give four numbers, while layers gets no such
        // entry. RollbackState_LoadInstances compares the size of its id list with the record's
        // count, so it needs the ids without this leading number.
        ids->push_back((int32_t)list.size());
        for (CInstance* i : list) ids->push_back(i->i_id);
    }
    if (layers) {
        layers->clear();
        layers->reserve(list.size());
        for (CInstance* i : list) layers->push_back(LayerOf(i));
    }
    const size_t start = w.Size();
    // Reserves the last size plus an eighth: after a save of 8000 bytes, 9000 are set aside. A
    // larger state still fits, since the buffer grows when needed.
    w.Reserve(start + s_lastInstanceBytes + s_lastInstanceBytes / 8);
    RollbackSerializer s(list);
    w.I32((int32_t)list.size());
    for (CInstance* i : list) s.WriteInstance(w, i);
    s_lastInstanceBytes = w.Size() - start;
}

namespace {

void ClearPending(CInstance* i) {
    // The flag and the counter change together, so an instance that isn't pending must not lower
    // the count.
    if (!(i->m_Instflags & INSTFLAG_DESTROY_PENDING)) return;
    i->m_Instflags &= ~(uint32_t)INSTFLAG_DESTROY_PENDING;
    if (g_PendingDestroyCount > 0) --g_PendingDestroyCount;
}

// Destroyed at once, without the Destroy event and without the deferral.
void DestroyNow(CInstance* i) {
    // The instance is taken off the pending count first, as it won't go through the deferred
    // destruction any more.
    ClearPending(i);
    Instance_DestroyTarget(i, i, i->i_id, false, true);
}

// Puts an instance back on the layer it was saved on when that layer is in
// the room and another one holds it now.
void ReturnToLayer(CInstance* inst, int32_t layerId) {
    // An instance saved without a layer, or already on the right one, stays where it is.
    if (layerId == -1 || LayerOf(inst) == layerId) return;
    CLayer* layer = CLayerManager::GetLayerFromID(g_CurrentRoom, layerId);
    if (!layer) return;
    // Taken off its present layer before being added to the other, so that it isn't on two at
    // once.
    CLayerManager::RemoveInstance(g_CurrentRoom, inst);
    CLayerManager::AddInstanceToLayer(g_CurrentRoom, layer, inst);
}

}  // namespace

bool RollbackState_LoadInstances(RollbackReader& r, const std::vector<int32_t>* ids,
                                 const std::vector<int32_t>* layers) {
    // Layers are matched to records by index, so a list of another length than the ids is ignored
    // and instances stay on the layers they have.
    if (layers && (!ids || layers->size() != ids->size())) layers = nullptr;
    if (!g_CurrentRoom) return false;
    std::unordered_set<int32_t> saved;
    // Without ids nothing matches: the managed instances in the room are removed and each record
    // makes a new one.
    if (ids) saved.insert(ids->begin(), ids->end());
    const int64_t frame = g_RoomServices.rollbackFrame ? g_RoomServices.rollbackFrame() : 0;
    std::unordered_map<int32_t, CInstance*> matched;
    std::vector<CInstance*> doomed;
    for (CInstance* i = g_CurrentRoom->activeList.first; i; i = i->roomNext) {
        const uint32_t f = i->m_Instflags;
        if (!(f & INSTFLAG_MANAGED) || (f & INSTFLAG_DESTROYED)) continue;
        if (saved.count(i->i_id)) {
            matched.emplace(i->i_id, i);
            continue;
        }
        // An instance whose destruction was asked for at or before this frame is left to finish
        // it. At frame 12, one marked at frame 10 stays pending, while one marked at frame 15 is
        // removed now.
        if ((f & INSTFLAG_DESTROY_PENDING) && i->destroyFrame <= frame) continue;
        doomed.push_back(i);
    }
    // Destroyed in a second loop, because destroying instances while walking the room's list could
    // break the walk.
    for (CInstance* i : doomed) DestroyNow(i);

    const int32_t n = r.I32();
    // With ids the count must match exactly. Without them it is bounded by the bytes left: a
    // record takes at least 146 bytes even without alarms, so dividing by 64 never refuses a valid
    // count.
    if (!r.ok || n < 0 || (ids && (size_t)n != ids->size()) || (!ids && (size_t)n > r.Left() / 64)) {
        Error_Raise("Rollback state instance count %d does not fit the record.", n);
        return false;
    }
    // One reader serves the whole state, so reference ids given in one instance's record can be
    // used in a later one.
    RollbackDeserializer reader(ids ? *ids : std::vector<int32_t>{});
    std::vector<CInstance*> made;
    bool ok = true;
    // A script error raised while reading (errors not suppressed) leaves
    // through an exception: what the load made goes first.
    try {
        for (int32_t k = 0; k < n && ok; ++k) {
            CInstance* inst = nullptr;
            if (ids) {
                // Record k belongs to id k. An instance still alive is overwritten in place, which
                // keeps its address and id.
                auto it = matched.find((*ids)[(size_t)k]);
                if (it != matched.end()) inst = it->second;
            }
            if (inst) {
                // Noted before the read, since ReadInstance overwrites the flags.
                const bool wasPending = (inst->m_Instflags & INSTFLAG_DESTROY_PENDING) != 0;
                ok = reader.ReadInstance(r, inst, false);
                // A revived instance leaves the pending count.
                if (wasPending && !(inst->m_Instflags & INSTFLAG_DESTROY_PENDING) && g_PendingDestroyCount > 0)
                    --g_PendingDestroyCount;
                if (ok && layers) ReturnToLayer(inst, (*layers)[(size_t)k]);
                continue;
            }
            inst = g_CurrentRoom->AddInstance(Object_InternalIndex(), 0, 0);
            if (!inst) {
                ok = false;
                break;
            }
            // Listed before its record is read, so a failure or an exception in that read removes
            // this instance as well.
            made.push_back(inst);
            ok = reader.ReadInstance(r, inst, true);
            if (ok && layers) ReturnToLayer(inst, (*layers)[(size_t)k]);
        }
    } catch (...) {
        for (CInstance* i : made) DestroyNow(i);
        throw;
    }
    if (!ok || !r.ok) {
        // Nothing half-made stays in the room.
        for (CInstance* i : made) DestroyNow(i);
        return false;
    }
    // Has to wait for the last record, since an earlier instance may refer to one that comes
    // later.
    reader.ResolvePending();
    return true;
}
