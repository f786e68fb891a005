// The detached reader (the record as plain data, bounded like the live
// reader) and the comparison report of two records.
#include "rollback/Rollback_StateDiff.h"

#include <cmath>
#include <cstring>
#include <unordered_map>

#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/Hash.h"
#include "core/ObjectBase.h"
#include "core/RValue.h"
#include "rollback/Rollback_State.h"
#include "game/Object_Class.h"
#include "sequence/Sequence_Model.h"
#include "vm/Code_Variable.h"

namespace {

using Field = RollbackDInstance::Field;

// A state's bool is 0 or 1; a damaged one shows as its whole part, bounded,
// and one that is not a number as 0.
int BoolShown(double v) { return v == v ? int(std::fmax(-2147483648.0, std::fmin(v, 2147483647.0))) : 0; }

// Turns one record into plain nodes without touching live objects. One reader must serve all
// instances of a record, because refs carries reference ids from one instance to the next.
// Failures latch in r.ok, so several reads can run before one check.
struct DetachedReader {
    RollbackReader& r;
    RollbackDetached& out;
    // Non-owning pointers; the nodes belong to out.nodes, which lets arrays and objects be shared
    // or hold themselves without any ownership cycle.
    std::unordered_map<int32_t, RollbackNode*> refs;
    int32_t depth = 0;

    // The vector holds unique_ptrs, so a returned pointer stays valid when later nodes make the
    // vector grow.
    RollbackNode* NewNode() {
        out.nodes.push_back(std::make_unique<RollbackNode>());
        return out.nodes.back().get();
    }

    // Reads a member section: a count, then name and value pairs. The order of the record is kept,
    // since the comparison pairs members by position.
    bool Members(std::vector<RollbackMember>* into) {
        const int32_t n = r.I32();
        // The smallest member takes 5 bytes: the NUL of an empty name and a 4-byte kind word
        // without payload. With 12 bytes left a count of 3 is refused, before any loop or
        // allocation depends on it.
        if (!r.ok || n < 0 || (size_t)n > r.Left() / 5) return r.ok = false;
        for (int32_t k = 0; k < n; ++k) {
            RollbackMember m;
            m.name = r.Str();
            if (!r.ok || !Value(&m.value)) return false;
            if (into) into->push_back(std::move(m));
        }
        return true;
    }

    // The ReferenceKind; true when the body ends there. node gets the body.
    bool Reference(RollbackDValue* v, bool isArray, int32_t objectKind, RollbackNode** node) {
        *node = nullptr;
        // Callers answer a true result with r.ok, which separates a finished reference from a
        // failed read; both come back as true.
        const uint8_t kind = r.U8();
        if (!r.ok) return true;
        switch (kind) {
            case kRefFirst: {
                const int32_t id = r.I32();
                if (!r.ok) return true;
                *node = NewNode();
                (*node)->isArray = isArray;
                (*node)->objectKind = objectKind;
                // The id is registered before the body is read, so an array or object that
                // contains itself finds this node when its kRefSeen entry is met inside the body.
                refs[id] = *node;
                v->node = *node;
                return false;
            }
            case kRefSeen: {
                const int32_t id = r.I32();
                auto it = refs.find(id);
                // The assignment yields false, so the negation returns true: the body ends here,
                // with r.ok telling the caller that it failed. An id of an array used for an
                // object, or the reverse, fails as well, as does an id not met earlier in the
                // record.
                if (!r.ok || it == refs.end() || it->second->isArray != isArray) return !(r.ok = false);
                v->node = it->second;
                return true;
            }
            // No node is attached; only the flag records that the value points back at its owner.
            case kRefSelf: v->isSelf = true; return true;
            // A body follows but there is no id, so nothing later in the record can refer to this
            // node.
            case kRefNone:
                *node = NewNode();
                (*node)->isArray = isArray;
                (*node)->objectKind = objectKind;
                v->node = *node;
                return false;
            default: r.ok = false; return true;
        }
    }

    // Each nested value comes back through here, which makes this the one place where recursion is
    // bounded. Up to 256 calls can be open: a value entered at depth 255 is read, one at depth 256
    // fails the record instead of using up the stack.
    bool Value(RollbackDValue* v) {
        // The kind word is kept whole; Payload masks it for the switch but still needs the
        // unmasked bits to tell the reference families apart.
        v->kind = r.U32();
        if (!r.ok) return false;
        if (depth >= kRollbackMaxDepth) return r.ok = false;
        ++depth;
        const bool ok = Payload(v);
        --depth;
        return ok;
    }

    bool Payload(RollbackDValue* v) {
        switch (v->kind & KIND_MASK) {
            case VALUE_REAL:
            case VALUE_BOOL: v->real = r.F64(); return r.ok;
            case VALUE_STRING: v->text = r.Str(); return r.ok;
            case VALUE_PTR:
            case VALUE_INT64: v->bits = r.U64(); return r.ok;
            // The position goes into the low half and the reference type into the high half. The
            // cast through uint32_t stops a negative position from spreading its sign: -1 fills
            // only the low 32 bits and leaves the type intact.
            case VALUE_REF:
                // An instance reference's position, or another family's
                // whole payload (its kind word marked).
                if (v->kind & kRollbackOtherRefBit) v->bits = r.U64();
                else v->bits = (uint64_t)(uint32_t)r.I32() | ((uint64_t)(uint32_t)REFTYPE_INSTANCE << 32);
                return r.ok;
            // Sign-extended to 64 bits, so -1 sets all of them and a cast back to int gives -1
            // again when it is printed.
            case VALUE_INT32: v->bits = (uint64_t)(int64_t)r.I32(); return r.ok;
            case VALUE_UNDEFINED:
            case VALUE_NULL: return true;
            case VALUE_ARRAY: {
                RollbackNode* node;
                if (Reference(v, true, OBJECT_KIND_ARRAY, &node)) return r.ok;
                const int32_t len = r.I32();
                // An element needs at least its 4-byte kind word, so 40 bytes left allow no more
                // than 10 elements. This ties the resize below to the size of the record.
                if (!r.ok || len < 0 || (size_t)len > r.Left() / 4) return r.ok = false;
                // Sized once before the elements are read: Value gets pointers into this vector,
                // and nested reads add to other containers, not to this one.
                node->elements.resize((size_t)len);
                for (int32_t k = 0; k < len; ++k)
                    if (!Value(&node->elements[(size_t)k])) return false;
                return true;
            }
            case VALUE_OBJECT: {
                const int32_t isNull = r.I32();
                if (!r.ok) return false;
                // A null object ends after its flag, with no kind, reference or members behind it.
                if (isNull) return true;
                const int32_t kind = r.I32();
                if (!r.ok) return false;
                // An instance held as an object is stored by id only: no reference kind comes
                // before it and no member section after it.
                if (kind == OBJECT_KIND_INSTANCE) {
                    RollbackNode* node = NewNode();
                    node->objectKind = kind;
                    node->instanceId = r.I32();
                    // Read to move past the field; its value is dropped.
                    r.I32();
                    v->node = node;
                    return r.ok;
                }
                RollbackNode* node;
                if (Reference(v, false, kind, &node)) return r.ok;
                if (kind == OBJECT_KIND_SCRIPTREF) {
                    node->functionIndex = r.I32();
                    // The bound self follows only when this flag is set, so reading it
                    // unconditionally would take the first bytes of the member section for a
                    // value.
                    node->hasSelf = r.I32() != 0;
                    if (!r.ok) return false;
                    if (node->hasSelf && !Value(&node->self)) return false;
                } else if (kind == SEQ_KIND_CURVE) {
                    node->curveName = r.Str();
                    const int32_t count = r.I32();
                    node->curveGameData = r.I32();
                    // The smallest channel takes 13 bytes: the NUL of an empty name and three
                    // 4-byte numbers. The game data number sits between the count and the
                    // channels, so it has to be read before this check.
                    if (!r.ok || count < 0 || (size_t)count > r.Left() / 13) return r.ok = false;
                    node->channels.resize((size_t)count);
                    for (RollbackDChannel& ch : node->channels)
                        if (!Channel(&ch)) return false;
                } else if (kind == SEQ_KIND_CHANNEL) {
                    // A channel on its own is kept as a list of one, which lets it share Channel
                    // and CompareCurveChannels with the channels inside a curve.
                    node->channels.resize(1);
                    if (!Channel(&node->channels[0])) return false;
                } else if (kind == SEQ_KIND_POINT) {
                    for (float& f : node->point) f = r.F32();
                    if (!r.ok) return false;
                }
                // Script references, curves, channels, points and plain objects all end with a
                // member section, after whatever their kind put before it.
                return Members(&node->members);
            }
            default: return r.ok = false;
        }
    }

    // Used both for a standalone channel and for those inline in a curve; neither the channel nor
    // its points carry reference ids here.
    bool Channel(RollbackDChannel* ch) {
        ch->name = r.Str();
        ch->type = r.I32();
        ch->iterations = r.I32();
        const int32_t count = r.I32();
        // A point is six 4-byte floats, 24 bytes, so 100 bytes left allow at most 4 points.
        if (!r.ok || count < 0 || (size_t)count > r.Left() / 24) return r.ok = false;
        ch->points.resize((size_t)count);
        for (auto& p : ch->points)
            for (float& f : p) f = r.F32();
        return r.ok;
    }

    // Appends a field even when the read has failed, with the zero the reader leaves, so a
    // truncated record still yields a complete field list. The label pointer is kept rather than
    // the text, so it has to outlive the field, as string literals do.
    void Put(std::vector<Field>& f, const char* label, RollbackDInstance::Type t) {
        Field x;
        x.label = label;
        x.type = t;
        x.u = 0;
        switch (t) {
            case RollbackDInstance::kU32: x.u = r.U32(); break;
            case RollbackDInstance::kI32: x.i = r.I32(); break;
            case RollbackDInstance::kF32: x.f = r.F32(); break;
            case RollbackDInstance::kI16: x.i = r.I16(); break;
        }
        f.push_back(x);
    }

    // The order of the Put calls is the byte order of the record, so moving, adding or dropping
    // one shifts everything after it. Without a path and without members a record takes 194 bytes,
    // including the path flag and the member count.
    bool Instance(RollbackDInstance* d) {
        using T = RollbackDInstance;
        static const char* const kFloats[] = {"i_sequencePos", "i_lastSequencePos", "i_sequenceDir", "i_imageindex",
                                              "i_imagespeed",  "i_imagescalex",     "i_imagescaley", "i_imageangle",
                                              "i_imagealpha"};
        static const char* const kFloats2[] = {"i_depth",     "i_x",        "i_y",          "i_xstart",    "i_ystart",
                                               "i_xprevious", "i_yprevious", "i_direction", "i_speed",     "i_friction",
                                               "i_gravitydir", "i_gravity",  "i_hspeed",    "i_vspeed",    "i_bbox.left",
                                               "i_bbox.right", "i_bbox.top", "i_bbox.bottom"};
        Put(d->fields, "m_Instflags", T::kU32);
        Put(d->fields, "i_objectindex", T::kI32);
        // Kept apart from the list because reports print the object's name next to the instance
        // number.
        d->objectIndex = d->fields.back().i;
        Put(d->fields, "i_spriteindex", T::kI32);
        for (const char* l : kFloats) Put(d->fields, l, T::kF32);
        Put(d->fields, "i_imageblend", T::kU32);
        Put(d->fields, "i_maskindex", T::kI32);
        for (const char* l : kFloats2) Put(d->fields, l, T::kF32);
        Put(d->fields, "persistent", T::kI32);
        for (int k = 0; k < 12; ++k) Put(d->fields, "timer[]", T::kI32);
        // The path goes into its own list, so the entries of fields keep the same positions with
        // or without one. Two instances then still line up when only one of them has a path.
        d->hasPath = r.I32() != 0;
        if (d->hasPath) {
            Put(d->path, "pPath->i_pathindex", T::kI32);
            Put(d->path, "pPath->i_pathposition", T::kF32);
            Put(d->path, "pPath->i_pathpositionprevious", T::kF32);
            Put(d->path, "pPath->i_pathspeed", T::kF32);
            Put(d->path, "pPath->i_pathscale", T::kF32);
            Put(d->path, "pPath->i_pathorientation", T::kF32);
            Put(d->path, "pPath->i_pathend", T::kI32);
            Put(d->path, "pPath->i_pathxstart", T::kF32);
            Put(d->path, "pPath->i_pathystart", T::kF32);
            Put(d->path, "pPath->i_timelineindex", T::kI32);
            Put(d->path, "pPath->i_timelineprevposition", T::kF32);
            Put(d->path, "pPath->i_timelineposition", T::kF32);
            Put(d->path, "pPath->i_timelinespeed", T::kF32);
        }
        // These two come after the path in the record, and CompareInstances relies on them being
        // the last two entries of fields.
        Put(d->fields, "m_nMouseOver", T::kI16);
        Put(d->fields, "i_lastImageNumber", T::kF32);
        // One check covers all the reads above, since the reader keeps failing after its first
        // failure.
        return r.ok && Members(&d->members);
    }
};

// The index comes from a record and need not match an existing object, so it is checked before the
// name is asked for.
const char* ObjectName(int32_t index) {
    const char* n = Object_Exists(index) ? Object_GetName(index) : nullptr;
    return n ? n : "<undefined>";
}

int VarId(const std::string& name) { return VariableNames_FindMember(name.c_str()); }

}  // namespace

// Expects data to start at the instance count, past the frame and the number after it. On failure
// out keeps what was read so far, including the instance that failed, and Compare still works with
// that. Bytes behind the last instance are left unread.
bool RollbackState_ReadDetachedInstances(const uint8_t* data, size_t size, RollbackDetached* out) {
    RollbackReader r(data, size);
    DetachedReader d{r, *out, {}, 0};
    const int32_t n = r.I32();
    // Every instance record is well over 100 bytes.
    if (!r.ok || n < 0 || (size_t)n > r.Left() / 100) return false;
    for (int32_t k = 0; k < n; ++k) {
        out->instances.emplace_back();
        if (!d.Instance(&out->instances.back())) return false;
    }
    return true;
}

// Prints the differences from coarse to fine: first differing byte, frame, length, then instance
// by instance. The detached states live in this call and m_seen stores addresses inside them.
void RollbackStateDiff::Compare(const uint8_t* base, size_t baseLen, const uint8_t* rb, size_t rbLen) {
    tagIConsole* c = g_pConsole;
    c->Output("============= Diff =============\n");
    const size_t common = baseLen < rbLen ? baseLen : rbLen;
    size_t at = 0;
    while (at < common && base[at] == rb[at]) ++at;
    // When one record is a prefix of the other, or both are equal, this prints the shorter length:
    // two equal records of 500 bytes give 500.
    c->Output("Diff at byte position %d\n", (int)at);
    RollbackReader ra(base, baseLen), rr(rb, rbLen);
    const uint64_t fa = ra.U64(), fr = rr.U64();
    // Steps over the 4 bytes between the frame and the instance count. They are not compared by
    // themselves; a difference there shows only through the byte position above.
    ra.I32();
    rr.I32();
    if (fa != fr) c->Output("Diff in current frame: base: %llu rollback: %llu\n", (unsigned long long)fa,
                            (unsigned long long)fr);
    if (baseLen != rbLen) c->Output("Diff in state len: base: %d rollback: %d\n", (int)baseLen, (int)rbLen);
    RollbackDetached da, dr;
    if (!ra.ok || !RollbackState_ReadDetachedInstances(base + ra.Pos(), baseLen - ra.Pos(), &da))
        c->Output("Couldn't deserialize orig instances\n");
    if (!rr.ok || !RollbackState_ReadDetachedInstances(rb + rr.Pos(), rbLen - rr.Pos(), &dr))
        c->Output("Couldn't deserialize rollback instances\n");
    // Instances are paired by their place in the list, which means something only when both lists
    // have the same length.
    if (da.instances.size() == dr.instances.size()) {
        for (size_t i = 0; i < da.instances.size(); ++i)
            CompareInstances((int32_t)i, da.instances[i], dr.instances[i]);
    } else {
        c->Output("Diff in number of instances: %d != %d\n", (int)da.instances.size(), (int)dr.instances.size());
    }
    // The addresses in the set belong to da and dr, which end with this call. Left in place, they
    // could match values of a later comparison that reuse the same memory.
    m_seen.clear();
    c->Output("=========== End Diff ===========\n");
}

namespace {

// Pairs entries by position and takes the type from the first side, so both lists must come from
// the same sequence of Put calls. Positive and negative zero count as equal floats here, although
// their bytes differ.
void CompareFields(int32_t i, const char* obj, const std::vector<Field>& a, const std::vector<Field>& b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t k = 0; k < n; ++k) {
        const Field& x = a[k];
        const Field& y = b[k];
        switch (x.type) {
            case RollbackDInstance::kU32:
                if (x.u != y.u) g_pConsole->Output("Instance %d (%s) diff in %s: %u %u\n", i, obj, x.label, x.u, y.u);
                break;
            case RollbackDInstance::kI32:
            case RollbackDInstance::kI16:
                if (x.i != y.i) g_pConsole->Output("Instance %d (%s) diff in %s: %d %d\n", i, obj, x.label, x.i, y.i);
                break;
            case RollbackDInstance::kF32:
                // A NaN on either side always differs.
                if (!(x.f == y.f))
                    g_pConsole->Output("Instance %d (%s) diff in %s: %f %f\n", i, obj, x.label, (double)x.f, (double)y.f);
                break;
        }
    }
}

}  // namespace

// Compares in record order: with 47 fields read, the first 45, then the path, the last two, and
// finally the variables. The object name is taken from the base side even when the object indexes
// differ.
void RollbackStateDiff::CompareInstances(int32_t i, const RollbackDInstance& a, const RollbackDInstance& b) {
    const char* obj = ObjectName(a.objectIndex);
    // The record's fields up to the alarms, then the path, then the rest.
    const size_t head = a.fields.size() >= 2 ? a.fields.size() - 2 : 0;
    // The end for b is clamped to its own size, so a shorter list is never read past its end.
    std::vector<Field> ah(a.fields.begin(), a.fields.begin() + (long)head), bh(b.fields.begin(),
                                                                             b.fields.begin() + (long)std::min(head, b.fields.size()));
    CompareFields(i, obj, ah, bh);
    if (a.hasPath && b.hasPath) CompareFields(i, obj, a.path, b.path);
    else if (a.hasPath != b.hasPath)
        g_pConsole->Output("Diff in paths %d: orig path exists: %d rollback path exists: %d\n", i, a.hasPath ? 1 : 0,
                           b.hasPath ? 1 : 0);
    if (a.fields.size() >= 2 && b.fields.size() >= 2) {
        std::vector<Field> at(a.fields.end() - 2, a.fields.end()), bt(b.fields.end() - 2, b.fields.end());
        CompareFields(i, obj, at, bt);
    }
    CompareVarMaps(i, obj, "varMap", a.members, b.members);
}

// Walks both member lists in step, by position and not by name. For x, y against y, x it reports
// two differing variable ids and compares no values. The path extends the base side's name, as in
// varMap.items.
void RollbackStateDiff::CompareVarMaps(int32_t i, const char* obj, const std::string& path,
                                       const std::vector<RollbackMember>& a, const std::vector<RollbackMember>& b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t k = 0; k < n; ++k) {
        const std::string p = path + "." + a[k].name;
        if (a[k].name == b[k].name) CompareValues(i, obj, p, a[k].value, b[k].value);
        else
            g_pConsole->Output("Instance %d (%s) diff in variable ids %s: %d %d\n", i, obj, p.c_str(), VarId(a[k].name),
                               VarId(b[k].name));
    }
    // Gives the 1-based position of the next entry on each side, or 0 where the list has ended:
    // with 3 and 5 members it prints 0 and 4. The surplus members themselves are not compared.
    if (a.size() != b.size() && n > 0)
        g_pConsole->Output("Diff in number of hashmap elements [%d]: orig iter state: %u rollback iter state: %u\n", i,
                           a.size() > n ? (unsigned)(n + 1) : 0u, b.size() > n ? (unsigned)(n + 1) : 0u);
}

// Reports a difference in kind and carries on, so the payloads are still compared, led by the kind
// of the base side.
void RollbackStateDiff::CompareValues(int32_t i, const char* obj, const std::string& path, const RollbackDValue& a,
                                      const RollbackDValue& b) {
    tagIConsole* c = g_pConsole;
    const char* p = path.c_str();
    if (a.kind != b.kind)
        c->Output("Instance %d (%s) diff in kind of rvalues of %s: %d %d\n", i, obj, p, (int)a.kind, (int)b.kind);
    // The set holds addresses of values, not of nodes. An array that holds itself is entered once
    // more through its element, whose address is then already present on both sides, and the walk
    // ends.
    const bool seenA = !m_seen.insert(&a).second;
    const bool seenB = !m_seen.insert(&b).second;
    if (seenA && seenB) return;
    // Only one side was met before, so the sharing differs. If two base variables hold one array
    // and the rollback side has two separate copies, the second visit finds the base elements seen
    // and the rollback elements new.
    if (seenA != seenB) {
        c->Output("Instance %d (%s) diff in graph structure: orig instance seen: %u rollback instance seens: %u\n", i,
                  obj, seenA ? 1u : 0u, seenB ? 1u : 0u);
        return;
    }
    const uint32_t kb = b.kind & KIND_MASK;
    switch (a.kind & KIND_MASK) {
        case VALUE_REAL: {
            // Compared as float, so smaller differences between doubles pass: 16777217 and
            // 16777216 both become 16777216. A second side that is neither real nor bool counts as
            // 0.
            const float x = (float)a.real, y = (float)(kb == VALUE_REAL || kb == VALUE_BOOL ? b.real : 0);
            if (!(x == y)) c->Output("Instance %d (%s) diff in %s: %f %f\n", i, obj, p, (double)x, (double)y);
            break;
        }
        case VALUE_STRING:
            // A rollback side that is no string reports a difference with an
            // empty text for it.
            if (kb != VALUE_STRING || a.text != b.text)
                c->Output("Instance %d (%s) diff in %s: %s %s\n", i, obj, p, a.text.c_str(),
                          kb == VALUE_STRING ? b.text.c_str() : "");
            break;
        case VALUE_ARRAY: CompareArrays(i, obj, path, a, b); break;
        case VALUE_PTR:
        case VALUE_INT64:
        case VALUE_REF:
            if (a.bits != b.bits)
                c->Output("Instance %d (%s) diff in %s: %lu %lu\n", i, obj, p, (unsigned long)a.bits,
                          (unsigned long)b.bits);
            break;
        // There is no payload to compare; a differing kind was already reported above.
        case VALUE_UNDEFINED:
        case VALUE_NULL: break;
        case VALUE_OBJECT: CompareObjects(i, obj, path, a, b); break;
        case VALUE_INT32:
            if (a.bits != b.bits) c->Output("Instance %d (%s) diff in %s: %d %d\n", i, obj, p, (int)a.bits, (int)b.bits);
            break;
        case VALUE_BOOL: {
            const int x = BoolShown(a.real), y = BoolShown(b.real);
            if (x != y) c->Output("Instance %d (%s) diff in %s: %d %d\n", i, obj, p, x, y);
            break;
        }
        // Payload accepts the same kinds as this switch and fails on others, so a kind added to
        // the reader needs a case here as well.
        default: Error_Raise("Type unknown\n"); break;
    }
}

void RollbackStateDiff::CompareArrays(int32_t i, const char* obj, const std::string& path, const RollbackDValue& a,
                                      const RollbackDValue& b) {
    // Null when the value has no array behind it, for example a self reference or a value of
    // another kind.
    const RollbackNode* x = (a.node && a.node->isArray) ? a.node : nullptr;
    const RollbackNode* y = (b.node && b.node->isArray) ? b.node : nullptr;
    if (!x && !y) return;
    if (!x || !y) {
        g_pConsole->Output("Instance %d (%s) diff in %s arrays: %d %d\n", i, obj, path.c_str(), x ? 1 : 0, y ? 1 : 0);
        return;
    }
    if (x->elements.size() != y->elements.size()) {
        g_pConsole->Output("Instance %d (%s) diff in %s array lengths: %d %d\n", i, obj, path.c_str(),
                           (int)x->elements.size(), (int)y->elements.size());
        // Arrays of different length stop here; their common elements are not compared.
        return;
    }
    for (size_t k = 0; k < x->elements.size(); ++k)
        CompareValues(i, obj, path + "[" + std::to_string(k) + "]", x->elements[k], y->elements[k]);
}

// Objects must agree in kind before their parts are compared, since the kind decides which fields
// of the node were filled in.
void RollbackStateDiff::CompareObjects(int32_t i, const char* obj, const std::string& path, const RollbackDValue& a,
                                       const RollbackDValue& b) {
    const RollbackNode* x = (a.node && !a.node->isArray) ? a.node : nullptr;
    const RollbackNode* y = (b.node && !b.node->isArray) ? b.node : nullptr;
    if (!x && !y) return;
    if (!x || !y) {
        g_pConsole->Output("Instance %d (%s) diff in %s ojbs: %d %d\n", i, obj, path.c_str(), x ? 1 : 0, y ? 1 : 0);
        return;
    }
    if (x->objectKind != y->objectKind) {
        g_pConsole->Output("Instance %d (%s) diff in %s kind: %u %u\n", i, obj, path.c_str(), (unsigned)x->objectKind,
                           (unsigned)y->objectKind);
        return;
    }
    if (x->objectKind == OBJECT_KIND_SCRIPTREF) CompareValues(i, obj, path, x->self, y->self);
    // The reader stores no members for an instance held as an object, so there is no variable list
    // to walk.
    if (x->objectKind == OBJECT_KIND_INSTANCE) return;
    if (x->objectKind == SEQ_KIND_CURVE) CompareAnimCurves(i, obj, path, *x, *y);
    if (x->objectKind == SEQ_KIND_CHANNEL && !x->channels.empty() && !y->channels.empty())
        CompareCurveChannels(i, obj, path, x->channels[0], y->channels[0]);
    if (x->objectKind == SEQ_KIND_POINT) CompareCurvePoints(i, obj, path, x->point, y->point);
    CompareVarMaps(i, obj, path + ".varMap", x->members, y->members);
}

void RollbackStateDiff::CompareAnimCurves(int32_t i, const char* obj, const std::string& path, const RollbackNode& a,
                                          const RollbackNode& b) {
    tagIConsole* c = g_pConsole;
    const char* p = path.c_str();
    if (a.curveName != b.curveName)
        c->Output("Instance %d (%s) diff in %s: %s %s\n", i, obj, p, a.curveName.c_str(), b.curveName.c_str());
    // Name, count and game data are each reported before the return below, so a differing count
    // does not hide the other two.
    if (a.channels.size() != b.channels.size())
        c->Output("Instance %d (%s) diff in %s: %d %d\n", i, obj, p, (int)a.channels.size(), (int)b.channels.size());
    if (a.curveGameData != b.curveGameData)
        c->Output("Instance %d (%s) diff in %s: %d %d\n", i, obj, p, a.curveGameData, b.curveGameData);
    if (a.channels.size() != b.channels.size()) return;
    for (size_t k = 0; k < a.channels.size(); ++k)
        CompareCurveChannels(i, obj, path + ".channels[" + std::to_string(k) + "]", a.channels[k], b.channels[k]);
}

// A differing name, type or iteration count does not stop the comparison; only a differing number
// of points does, since points are paired by position.
void RollbackStateDiff::CompareCurveChannels(int32_t i, const char* obj, const std::string& path,
                                             const RollbackDChannel& a, const RollbackDChannel& b) {
    tagIConsole* c = g_pConsole;
    const char* p = path.c_str();
    if (a.name != b.name) c->Output("Instance %d (%s) diff in %s: %s %s\n", i, obj, p, a.name.c_str(), b.name.c_str());
    if (a.type != b.type) c->Output("Instance %d (%s) diff in %s: %d %d\n", i, obj, p, a.type, b.type);
    if (a.iterations != b.iterations)
        c->Output("Instance %d (%s) diff in %s: %d %d\n", i, obj, p, a.iterations, b.iterations);
    if (a.points.size() != b.points.size()) {
        c->Output("Instance %d (%s) diff in %s: %d %d\n", i, obj, p, (int)a.points.size(), (int)b.points.size());
        return;
    }
    for (size_t k = 0; k < a.points.size(); ++k)
        CompareCurvePoints(i, obj, path + ".points[" + std::to_string(k) + "]", a.points[k], b.points[k]);
}

// Each of the six floats is checked separately, and a NaN on either side counts as a difference.
// The report names the point, not which float it was.
void RollbackStateDiff::CompareCurvePoints(int32_t i, const char* obj, const std::string& path,
                                           const std::array<float, 6>& a, const std::array<float, 6>& b) {
    for (size_t k = 0; k < a.size(); ++k)
        if (!(a[k] == b[k]))
            g_pConsole->Output("Instance %d (%s) diff in %s: %f %f\n", i, obj, path.c_str(), (double)a[k],
                               (double)b[k]);
}
