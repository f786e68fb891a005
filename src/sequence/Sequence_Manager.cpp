// The sequence table and the sequence-instance table. See Sequence_Manager.h.
#include "sequence/Sequence_Manager.h"

#include <cstring>

#include "core/GC.h"
#include "core/GCObjects.h"
#include "instance/Instance.h"
#include "sequence/AnimCurve.h"

// Keeps two slot tables, one for sequences and one for playing instances, and hands out the slot
// number as the index by which the rest of the program refers to them. Creating an object puts it
// in the lowest empty slot and makes it a collector root. Destroying it empties the slot and
// removes the root, so memory is left to the collector and indexes of other objects never shift.
// The counts hold the number of filled slots, which can be less than the vector sizes. The
// functions at the end answer index and name queries through these tables.
TrackPath g_SequenceTrackPath;

namespace {
std::vector<CSequence*> s_sequences;
int32_t s_sequenceCount = 0;
std::vector<CSequenceInstance*> s_instances;
int32_t s_instanceCount = 0;
}  // namespace

// ---- Nodes and instances -----------------------------------------------------------

TrackEvalNode::TrackEvalNode() {
    m_objectKind = SEQ_KIND_EVALNODE;
    SequenceStruct_Bind(this);
}

bool TrackEvalNode::Mark(uint32_t* bitmap, uint32_t bitCount) {
    if (!ZQObjectBase::Mark(bitmap, bitCount)) return false;
    GC_MarkObject(track, false);
    GC_MarkObject(sequence, false);
    GC_MarkObject(next, false);
    GC_MarkObject(parent, false);
    GC_MarkObject(firstChild, false);
    return true;
}

CSequenceInstance::CSequenceInstance() {
    m_objectKind = SEQ_KIND_INSTANCE;
    SequenceStruct_Bind(this);
}

bool CSequenceInstance::Mark(uint32_t* bitmap, uint32_t bitCount) {
    if (!ZQObjectBase::Mark(bitmap, bitCount)) return false;
    // The sequence is held by index, so it is looked up at each mark. Once DestroySequence has
    // emptied the slot, this instance no longer keeps the sequence alive.
    GC_MarkObject(CSequenceManager::GetSequence(sequenceIndex), false);
    GC_MarkObject(evalRoot, false);
    for (auto& e : instanceKeys)
        if (e.second.instanceID >= 0) GC_MarkObject(InstanceMap_Find(e.second.instanceID), false);
    return true;
}

void CSequenceInstance::DetachWeakRefs() {
    FreeAudio();
    ZQObjectBase::DetachWeakRefs();
}

// ---- The sequence table ------------------------------------------------------------

namespace CSequenceManager {

CSequence* GetSequence(int32_t i) {
    return i >= 0 && size_t(i) < s_sequences.size() ? s_sequences[size_t(i)] : nullptr;
}
int32_t SequenceSlots() { return int32_t(s_sequences.size()); }
int32_t SequenceCount() { return s_sequenceCount; }

CSequence* CreateSequence() {
    CSequence* seq = new CSequence();
    // A count equal to the size means no slot is empty, so the table grows 1, 2, 4, 8 and so on,
    // with null in the new slots. The scan below relies on this: if the count were wrong and no
    // slot empty, it would end past the table.
    if (s_sequenceCount == int32_t(s_sequences.size()))
        s_sequences.resize(s_sequences.empty() ? 1 : s_sequences.size() * 2, nullptr);
    size_t slot = 0;
    while (slot < s_sequences.size() && s_sequences[slot]) ++slot;
    s_sequences[slot] = seq;
    seq->index = int32_t(slot);
    ++s_sequenceCount;
    GC_AddRoot(seq);
    return seq;
}

void DestroySequence(CSequence* seq) {
    if (!seq) return;
    // A sequence that is not in the table is left alone, with count and roots unchanged.
    for (CSequence*& s : s_sequences)
        if (s == seq) {
            s = nullptr;
            --s_sequenceCount;
            GC_RemoveRoot(seq);
            return;
        }
}

bool ContainsSequence(const CSequence* seq) {
    if (!seq) return false;
    for (CSequence* s : s_sequences)
        if (s == seq) return true;
    return false;
}

CSequence* FindSequenceByName(const char* name) {
    if (!name) return nullptr;
    // Slots are searched in order, so with duplicate names the lowest index wins. Unnamed
    // sequences are skipped.
    for (CSequence* s : s_sequences)
        if (s && s->name && std::strcmp(s->name, name) == 0) return s;
    return nullptr;
}

void CollectSequenceIds(std::vector<int32_t>* out) {
    for (size_t i = 0; i < s_sequences.size(); ++i)
        if (s_sequences[i]) out->push_back(int32_t(i));
}

CSequenceInstance* GetInstance(int32_t i) {
    return i >= 0 && size_t(i) < s_instances.size() ? s_instances[size_t(i)] : nullptr;
}
int32_t InstanceSlots() { return int32_t(s_instances.size()); }

CSequenceInstance* CreateInstance() {
    CSequenceInstance* inst = new CSequenceInstance();
    if (s_instanceCount == int32_t(s_instances.size()))
        s_instances.resize(s_instances.empty() ? 1 : size_t(s_instanceCount) * 2, nullptr);
    size_t slot = 0;
    while (slot < s_instances.size() && s_instances[slot]) ++slot;
    s_instances[slot] = inst;
    inst->index = int32_t(slot);
    ++s_instanceCount;
    GC_AddRoot(inst);
    return inst;
}

void DestroyInstance(CSequenceInstance* inst) {
    if (!inst) return;
    // What the instance holds is released while it still has its slot and its root.
    inst->ReleaseInstances();
    inst->ReleaseAudio();
    inst->ReleaseParticleSystems();
    for (CSequenceInstance*& s : s_instances)
        if (s == inst) {
            s = nullptr;
            --s_instanceCount;
            break;
        }
    GC_RemoveRoot(inst);
}

void Clear() {
    for (CSequence* s : s_sequences)
        if (s) GC_RemoveRoot(s);
    s_sequences.clear();
    s_sequenceCount = 0;
    // The sequence table is already empty here, so GetSequence returns null for the instances
    // while their audio is freed.
    for (CSequenceInstance* i : s_instances)
        if (i) {
            i->FreeAudio();
            GC_RemoveRoot(i);
        }
    s_instances.clear();
    s_instanceCount = 0;
}

}  // namespace CSequenceManager

bool Sequence_Exists(int32_t index) { return CSequenceManager::GetSequence(index) != nullptr; }

const char* Sequence_GetName(int32_t index) {
    const CSequence* s = CSequenceManager::GetSequence(index);
    return s ? s->name : nullptr;
}

int32_t Sequence_Find(const char* name) {
    const CSequence* s = CSequenceManager::FindSequenceByName(name);
    return s ? s->index : -1;
}

void Sequence_Shutdown() {
    CSequenceManager::Clear();
    CAnimCurveManager::Clear();
    SequenceTrack_ResetIds();
}
