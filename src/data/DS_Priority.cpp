// ds_priority: adds, scans for the minimum and maximum, removals, save texts
// and the priority-queue builtins.
#include "data/DS_Priority.h"

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Support_Stream.h"
#include "data/DS_Compare.h"
#include "data/DS_Manager.h"

CDS_Priority::~CDS_Priority() { Clear(); }

void CDS_Priority::Add(const RValue* value, const RValue* priority) {
    RValue v, p;
    RValue_Copy(&v, value);
    RValue_Copy(&p, priority);
    m_values.push_back(v);
    m_priorities.push_back(p);
}

int32_t CDS_Priority::FindBest(bool max) const {
    if (m_values.empty()) return -1;
    int32_t best = 0;
    for (int32_t i = 1; i < Size(); ++i) {
        const int32_t c = RValue_Compare(&m_priorities[(size_t)i], &m_priorities[(size_t)best], false, g_DSPrecision);
        if (max ? c > 0 : c < 0) best = i;
    }
    return best;
}

int32_t CDS_Priority::FindValue(const RValue* value) const {
    for (int32_t i = 0; i < Size(); ++i)
        if (RValue_Compare(&m_values[(size_t)i], value, false, g_DSPrecision) == 0) return i;
    return -1;
}

void CDS_Priority::RemoveAt(int32_t i, RValue* valueOut) {
    if (valueOut) DS_CopyOut(valueOut, &m_values[(size_t)i]);
    RValue_Free(&m_values[(size_t)i]);
    RValue_Free(&m_priorities[(size_t)i]);
    m_values[(size_t)i] = m_values.back();
    m_priorities[(size_t)i] = m_priorities.back();
    m_values.pop_back();
    m_priorities.pop_back();
}

void CDS_Priority::ChangePriority(int32_t i, const RValue* priority) { RValue_Assign(&m_priorities[(size_t)i], priority); }

void CDS_Priority::Clear() {
    for (RValue& v : m_values) RValue_Free(&v);
    for (RValue& p : m_priorities) RValue_Free(&p);
    m_values.clear();
    m_priorities.clear();
}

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

bool CDS_Priority::ReadFromString(const char* text, bool legacy) {
    CStream s;
    int32_t tag;
    if (!DS_OpenText(&s, text, 501, &tag)) return false;
    const int32_t n = s.ReadInteger();
    if (!DS_CountFits(&s, 2LL * n)) return false;
    const int32_t layout = DS_LayoutForTag(tag, legacy);
    Clear();
    m_priorities.assign((size_t)n, RValue{});
    m_values.assign((size_t)n, RValue{});
    for (RValue& p : m_priorities) ReadValue(&p, &s, layout);
    for (RValue& v : m_values) ReadValue(&v, &s, layout);
    for (int32_t i = 0; i < n; ++i) {
        DS_NoteStored(&m_values[(size_t)i]);
        DS_NoteStored(&m_priorities[(size_t)i]);
    }
    return true;
}

void DS_DeletePriority(CDS_Priority* p) { delete p; }

namespace {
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
    const bool legacy = argc == 3 && Arg_GetBool(args, 2);
    q->ReadFromString(RValue_StringText(&args[1]), legacy);
}
#undef PQ_OR_RETURN

const BuiltinImpl kImpls[] = {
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

void DSPriority_ProvideBuiltins() { Builtin_Provide(kImpls); }
