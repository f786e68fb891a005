// ds_priority: adds, the minimum and maximum (by the index, or by the scan
// that defines them), removals, save texts and the priority-queue builtins.
#include "data/DS_Priority.h"

#include <algorithm>
#include <limits>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Support_Stream.h"
#include "data/DS_Compare.h"
#include "data/DS_Manager.h"

// Stores each queue entry as a value and a priority at the same slot of two parallel arrays, and
// answers minimum and maximum queries over them. Beside the arrays lie two binary trees of double
// keys, one of minima and one of maxima, with the root at node 1 and slot i at leaf m_cap + i.
// Every change to a priority must also reach the class counts and the trees, by a leaf update or a
// full rebuild. FindBest picks between the trees and a plain scan, which agree on the slot. The
// script builtins at the end take the structures' lock, resolve a handle and call these methods.
CDS_Priority::~CDS_Priority() { Clear(); }

// Sorts priorities by how they compare: reals and bools share a class because both keep their
// number in val, while int32s stand apart because they compare exactly. A NaN fails to equal
// itself and lands in kKeyOther, since a tree of minima and maxima cannot order it.
CDS_Priority::KeyClass CDS_Priority::ClassOf(const RValue* priority) {
    switch (priority->Kind()) {
    case VALUE_REAL:
    case VALUE_BOOL: return priority->val != priority->val ? kKeyOther : kKeyReal;
    case VALUE_INT32: return kKeyInt;
    default: return kKeyOther;
    }
}

// The class is read from the priority as it is now, so a decrement must come before the stored
// value is freed or overwritten, and an increment after the new one is in place.
void CDS_Priority::Counted(const RValue* priority, int32_t delta) { m_classCount[ClassOf(priority)] += delta; }

// Expects the priority to be in m_priorities and counted already. The rebuild path recounts
// everything from the array, so the caller's own count is not added twice.
void CDS_Priority::SetLeaf(size_t i, const RValue* priority) {
    // Leaves of entries the index does not cover are never read: the index
    // is unused while such an entry exists.
    if (m_priorities.size() > m_cap) {  // out of step after a failed read
        RebuildIndex();
        return;
    }
    const uint32_t k = priority->Kind();
    // Every int32 fits a double exactly. The 0.0 for other kinds is a placeholder that keeps NaN
    // out of the tree, where std::min and std::max would give results depending on argument order.
    const double key = k == VALUE_INT32 ? double(priority->v32) : (k == VALUE_REAL || k == VALUE_BOOL) ? priority->val : 0.0;
    size_t node = m_cap + i;
    m_min[node] = key;
    m_max[node] = key;
    // Recomputes each ancestor from both children, ending when the shift reaches 0. With m_cap 16,
    // slot 5 is leaf 21, and the walk goes 10, 5, 2, 1.
    for (node >>= 1; node >= 1; node >>= 1) {
        m_min[node] = std::min(m_min[2 * node], m_min[2 * node + 1]);
        m_max[node] = std::max(m_max[2 * node], m_max[2 * node + 1]);
    }
}

// Empties the leaf of a slot no longer in use. The test of i against m_cap also covers a tree not
// built yet, where m_cap is 0 and there is no leaf to write.
void CDS_Priority::ClearLeaf(size_t i) {
    if (i >= m_cap || m_priorities.size() > m_cap) {
        RebuildIndex();
        return;
    }
    size_t node = m_cap + i;
    // The infinities are the neutral elements of the two folds, so an empty leaf changes no parent
    // and never beats a real key.
    m_min[node] = std::numeric_limits<double>::infinity();
    m_max[node] = -std::numeric_limits<double>::infinity();
    for (node >>= 1; node >= 1; node >>= 1) {
        m_min[node] = std::min(m_min[2 * node], m_min[2 * node + 1]);
        m_max[node] = std::max(m_max[2 * node], m_max[2 * node + 1]);
    }
}

// Builds trees and class counts afresh from m_priorities, so it repairs any earlier mismatch. The
// capacity is a power of two, at least 16: 17 entries give 32 leaves and 64 nodes, node 0 unused.
void CDS_Priority::RebuildIndex() {
    size_t cap = 16;
    while (cap < m_priorities.size()) cap *= 2;
    m_cap = cap;
    m_min.assign(2 * cap, std::numeric_limits<double>::infinity());
    m_max.assign(2 * cap, -std::numeric_limits<double>::infinity());
    m_classCount[0] = m_classCount[1] = m_classCount[2] = 0;
    for (size_t i = 0; i < m_priorities.size(); ++i) {
        const RValue* p = &m_priorities[i];
        Counted(p, 1);
        const uint32_t k = p->Kind();
        const double key = k == VALUE_INT32 ? double(p->v32) : (k == VALUE_REAL || k == VALUE_BOOL) ? p->val : 0.0;
        m_min[cap + i] = m_max[cap + i] = key;
    }
    // Runs downwards so both children are final before their parent reads them; stopping at 1 also
    // keeps the unsigned counter from wrapping.
    for (size_t node = cap - 1; node >= 1; --node) {
        m_min[node] = std::min(m_min[2 * node], m_min[2 * node + 1]);
        m_max[node] = std::max(m_max[2 * node], m_max[2 * node + 1]);
    }
}

void CDS_Priority::Add(const RValue* value, const RValue* priority) {
    RValue v, p;
    RValue_Copy(&v, value);
    RValue_Copy(&p, priority);
    m_values.push_back(v);
    m_priorities.push_back(p);
    // Past the capacity there is no leaf for the new slot. The rebuild counts the new priority
    // too, hence the return before Counted. Since capacity doubles, rebuilds grow rarer as the
    // queue grows.
    if (m_priorities.size() > m_cap) {
        RebuildIndex();
        return;
    }
    Counted(&p, 1);
    SetLeaf(m_priorities.size() - 1, &p);
}

// Defines the answer the index must reproduce: a later entry wins only by strictly beating the
// current best, so among equals the lowest slot stays.
int32_t CDS_Priority::FindBestByScan(bool max) const {
    if (m_values.empty()) return -1;
    int32_t best = 0;
    for (int32_t i = 1; i < Size(); ++i) {
        const int32_t c = RValue_Compare(&m_priorities[(size_t)i], &m_priorities[(size_t)best], false, g_DSPrecision);
        if (max ? c > 0 : c < 0) best = i;
    }
    return best;
}

int32_t CDS_Priority::FindBest(bool max) const {
    if (m_values.empty()) return -1;
    // The index may be behind only when a save text failed half-way. A NaN
    // precision makes equal keys beat each other, which the index does not
    // model: the scan answers then.
    const bool index = IndexUsable() && m_priorities.size() <= m_cap && (m_classCount[kKeyInt] || g_DSPrecision >= 0);
    // The precision test turns away negative values as well as NaN. It is waived when int32
    // priorities are present, because FindBestIndexed then compares with a precision of 0.
    return index ? FindBestIndexed(max) : FindBestByScan(max);
}

namespace {
// Whether key x replaces the current best c in the scan. Monotone in both
// sides for non-NaN keys, so a subtree's extreme answers for all its leaves.
inline bool Beats(bool max, double x, double c, double eps) {
    const int32_t r = DS_CompareReals(x, c, eps);
    return max ? r > 0 : r < 0;
}
}  // namespace

// The first entry at or after from whose key beats bound, or -1.
int32_t CDS_Priority::FirstFrom(bool max, size_t node, size_t lo, size_t hi, size_t from, double bound,
                                double eps) const {
    // Drops a subtree that ends before from, or whose extreme fails to beat bound, as then none of
    // its leaves can. A subtree straddling from is still entered, and its early leaves are dropped
    // one by one.
    if (hi <= from || !Beats(max, max ? m_max[node] : m_min[node], bound, eps)) return -1;
    if (node >= m_cap) return (int32_t)lo;
    const size_t mid = (lo + hi) / 2;
    const int32_t left = FirstFrom(max, 2 * node, lo, mid, from, bound, eps);
    return left >= 0 ? left : FirstFrom(max, 2 * node + 1, mid, hi, from, bound, eps);
}

// The scan keeps the earliest entry and moves on only to an entry that beats
// the current one, so its answer is the end of a chain of such moves from
// entry 0. The first extreme entry j ends that chain unless some earlier
// entry lies within the precision of it (then the chain may pass over j):
// that is checked against the smallest (largest) key before j, and otherwise
// the chain is followed, each step a tree search, falling back to a plain
// walk over the keys when it runs long.
int32_t CDS_Priority::FindBestIndexed(bool max) const {
    // Needs at least one entry, which FindBest has checked. As an example of a chain passing over
    // the extreme, take precision 0.5 and keys 1.0, 1.4, 1.6, 1.8 for the maximum: 1.6 is the
    // first to beat 1.0, and 1.8 does not beat 1.6, so slot 2 wins, not slot 3.
    const std::vector<double>& tree = max ? m_max : m_min;
    const double eps = m_classCount[kKeyInt] ? 0.0 : g_DSPrecision;  // int32s compare exactly
    const double extreme = tree[1];
    // Going left on a tie leads to the lowest slot holding the extreme.
    size_t node = 1;
    while (node < m_cap) node = tree[2 * node] == extreme ? 2 * node : 2 * node + 1;
    const size_t j = node - m_cap;
    if (j == 0) return 0;
    // The extreme of the entries before j.
    double before = max ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // Folds the half-open leaf range bottom-up, taking a node whenever an end is odd. With m_cap
    // 16 and j 5 it reads node 20 (slot 4), then node 4 (slots 0 to 3).
    for (size_t lo = m_cap, hi = m_cap + j; lo < hi; lo >>= 1, hi >>= 1) {
        if (lo & 1) before = max ? std::max(before, tree[lo++]) : std::min(before, tree[lo++]);
        if (hi & 1) before = max ? std::max(before, tree[--hi]) : std::min(before, tree[--hi]);
    }
    // If the extreme beats the best key before it, it beats whatever entry the scan holds on
    // reaching j, and nothing later can beat the extreme.
    if (Beats(max, extreme, before, eps)) return (int32_t)j;
    size_t best = 0;
    for (int steps = 0; steps < 48; ++steps) {
        const int32_t next = FirstFrom(max, 1, 0, m_cap, best + 1, tree[m_cap + best], eps);
        if (next < 0) return (int32_t)best;
        best = (size_t)next;
    }
    // Carries on from the chain's current entry instead of restarting, since the slots up to best
    // are already settled.
    for (size_t i = best + 1; i < m_priorities.size(); ++i)
        if (Beats(max, tree[m_cap + i], tree[m_cap + best], eps)) best = i;
    return (int32_t)best;
}

// Linear search that returns the lowest slot whose value equals the argument within the precision,
// so of duplicate values only the first is found.
int32_t CDS_Priority::FindValue(const RValue* value) const {
    for (int32_t i = 0; i < Size(); ++i)
        if (RValue_Compare(&m_values[(size_t)i], value, false, g_DSPrecision) == 0) return i;
    return -1;
}

// Fills the hole with the last entry, so slot order is not insertion order: removing slot 1 of A,
// B, C, D leaves A, D, C, and D now wins a tie against C. The index i must be a valid slot.
void CDS_Priority::RemoveAt(int32_t i, RValue* valueOut) {
    // The copy has to be made before the stored value is freed below.
    if (valueOut) DS_CopyOut(valueOut, &m_values[(size_t)i]);
    Counted(&m_priorities[(size_t)i], -1);
    RValue_Free(&m_values[(size_t)i]);
    RValue_Free(&m_priorities[(size_t)i]);
    m_values[(size_t)i] = m_values.back();
    m_priorities[(size_t)i] = m_priorities.back();
    m_values.pop_back();
    m_priorities.pop_back();
    // Skipped when the removed entry was the last, as nothing moved. The vacated leaf at the new
    // size is cleared in either case.
    if ((size_t)i < m_priorities.size()) SetLeaf((size_t)i, &m_priorities[(size_t)i]);
    ClearLeaf(m_priorities.size());
}

void CDS_Priority::ChangePriority(int32_t i, const RValue* priority) {
    Counted(&m_priorities[(size_t)i], -1);
    RValue_Assign(&m_priorities[(size_t)i], priority);
    Counted(&m_priorities[(size_t)i], 1);
    SetLeaf((size_t)i, &m_priorities[(size_t)i]);
}

void CDS_Priority::Clear() {
    for (RValue& v : m_values) RValue_Free(&v);
    for (RValue& p : m_priorities) RValue_Free(&p);
    m_values.clear();
    m_priorities.clear();
    m_min.clear();
    m_max.clear();
    m_cap = 0;
    m_classCount[0] = m_classCount[1] = m_classCount[2] = 0;
}

// The self test matters because Clear would otherwise empty the source first. Adding in slot order
// keeps ties resolving as they do in the source.
void CDS_Priority::Copy(const CDS_Priority* source) {
    if (source == this) return;
    Clear();
    for (int32_t i = 0; i < source->Size(); ++i) Add(&source->m_values[(size_t)i], &source->m_priorities[(size_t)i]);
}

char* CDS_Priority::WriteToString() const {
    CStream s;
    s.WriteInteger(503);
    s.WriteInteger(Size());
    for (const RValue& p : m_priorities) WriteValue(&s, &p);
    for (const RValue& v : m_values) WriteValue(&s, &v);
    return s.ToHexString();
}

// The opening and count checks come before Clear, so a text refused there leaves the queue as it
// was. Priorities are read before values, matching WriteToString.
bool CDS_Priority::ReadFromString(const char* text, bool legacy) {
    CStream s;
    int32_t tag;
    if (!DS_OpenText(&s, text, 501, &tag)) return false;
    const int32_t n = s.ReadInteger();
    // Each entry takes two stored values; the product is formed in 64 bits so a large count cannot
    // overflow it.
    if (!DS_CountFits(&s, 2LL * n)) return false;
    const int32_t layout = DS_LayoutForTag(tag, legacy);
    Clear();
    // Gives all slots a defined value before reading. Clear has set m_cap to 0, so until
    // RebuildIndex runs FindBest sees more entries than leaves and uses the scan.
    m_priorities.assign((size_t)n, RValue{});
    m_values.assign((size_t)n, RValue{});
    for (RValue& p : m_priorities) ReadValue(&p, &s, layout);
    for (RValue& v : m_values) ReadValue(&v, &s, layout);
    for (int32_t i = 0; i < n; ++i) {
        DS_NoteStored(&m_values[(size_t)i]);
        DS_NoteStored(&m_priorities[(size_t)i]);
    }
    RebuildIndex();
    return true;
}

void DS_DeletePriority(CDS_Priority* p) { delete p; }

namespace {
// Declares the lock and q in the builtin's own scope, so the lock is held until the builtin
// returns. Without a queue the builtin ends there and leaves its result untouched.
#define PQ_OR_RETURN(q)                                                       \
    DSLockGuard lock;                                                         \
    auto* q = static_cast<CDS_Priority*>(DS_ArgHandle(args, 0, kDSPriority)); \
    if (!q) return

void F_DsPriorityCreate(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    DSLockGuard lock;
    DSTable& t = DS_Table(kDSPriority);
    const int32_t index = t.Allocate();
    t.Store(index, new CDS_Priority());
    DS_SetHandle(result, kDSPriority, index);
}
void F_DsPriorityDestroy(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    DSLockGuard lock;
    // Deleting null does nothing, so the result needs no test.
    delete static_cast<CDS_Priority*>(DS_TakeArgHandle(args, 0, kDSPriority));
}
void F_DsPriorityClear(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    PQ_OR_RETURN(q);
    q->Clear();
}
void F_DsPriorityCopy(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    PQ_OR_RETURN(q);
    if (auto* src = static_cast<CDS_Priority*>(DS_ArgHandle(args, 1, kDSPriority))) q->Copy(src);
}
void F_DsPrioritySize(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    PQ_OR_RETURN(q);
    RValue_InitReal(&result, q->Size());
}
void F_DsPriorityEmpty(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    PQ_OR_RETURN(q);
    RValue_InitReal(&result, q->Size() == 0 ? 1 : 0);
}
void F_DsPriorityAdd(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    PQ_OR_RETURN(q);
    q->Add(&args[1], &args[2]);
    DS_NoteStoredArgs(args, 1, 3);
}
void F_DsPriorityChangePriority(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    PQ_OR_RETURN(q);
    const int32_t i = q->FindValue(&args[1]);
    if (i >= 0) q->ChangePriority(i, &args[2]);
    DS_NoteStored(&args[2]);
}
// When no entry matches, result is left as the caller set it.
void F_DsPriorityFindPriority(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    PQ_OR_RETURN(q);
    const int32_t i = q->FindValue(&args[1]);
    if (i >= 0) DS_CopyOut(&result, &q->PriorityAt(i));
}
void F_DsPriorityDeleteValue(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    PQ_OR_RETURN(q);
    const int32_t i = q->FindValue(&args[1]);
    if (i >= 0) q->RemoveAt(i, nullptr);
}
// An empty queue yields 0 here, whereas FindBest below leaves result untouched.
void DeleteBest(RValue& result, RValue* args, bool max) {
    PQ_OR_RETURN(q);
    const int32_t i = q->FindBest(max);
    if (i < 0) {
        RValue_InitReal(&result, 0);
        return;
    }
    q->RemoveAt(i, &result);
}
void FindBest(RValue& result, RValue* args, bool max) {
    PQ_OR_RETURN(q);
    const int32_t i = q->FindBest(max);
    if (i >= 0) DS_CopyOut(&result, &q->ValueAt(i));
}
// The builtin table needs one fixed signature, so these wrappers supply the flag that picks the
// minimum or the maximum.
void F_DsPriorityDeleteMin(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { DeleteBest(r, args, false); }
void F_DsPriorityDeleteMax(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { DeleteBest(r, args, true); }
void F_DsPriorityFindMin(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { FindBest(r, args, false); }
void F_DsPriorityFindMax(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { FindBest(r, args, true); }
void F_DsPriorityWrite(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    PQ_OR_RETURN(q);
    DS_TakeText(&result, q->WriteToString());
}
void F_DsPriorityRead(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    PQ_OR_RETURN(q);
    // The flag is looked at only when exactly three arguments came, so args[2] is not read beyond
    // a shorter list.
    const bool legacy = argc == 3 && Arg_GetBool(args, 2);
    q->ReadFromString(RValue_StringText(&args[1]), legacy);
}
#undef PQ_OR_RETURN

const BuiltinImpl kDSPriorityImpls[] = {
    {"ds_priority_create", F_DsPriorityCreate},
    {"ds_priority_destroy", F_DsPriorityDestroy},
    {"ds_priority_clear", F_DsPriorityClear},
    {"ds_priority_copy", F_DsPriorityCopy},
    {"ds_priority_size", F_DsPrioritySize},
    {"ds_priority_empty", F_DsPriorityEmpty},
    {"ds_priority_add", F_DsPriorityAdd},
    {"ds_priority_change_priority", F_DsPriorityChangePriority},
    {"ds_priority_find_priority", F_DsPriorityFindPriority},
    {"ds_priority_delete_value", F_DsPriorityDeleteValue},
    {"ds_priority_delete_min", F_DsPriorityDeleteMin},
    {"ds_priority_find_min", F_DsPriorityFindMin},
    {"ds_priority_delete_max", F_DsPriorityDeleteMax},
    {"ds_priority_find_max", F_DsPriorityFindMax},
    {"ds_priority_write", F_DsPriorityWrite},
    {"ds_priority_read", F_DsPriorityRead},
};
}  // namespace

void DSPriority_ProvideBuiltins() { Builtin_Provide(kDSPriorityImpls); }
