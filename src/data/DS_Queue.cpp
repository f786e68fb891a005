// ds_queue: enqueues, dequeues with compaction, copies, save texts (every
// slot of the storage, as written) and the queue builtins.
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Support_Stream.h"
#include "data/DS_Compare.h"
#include "data/DS_Manager.h"
#include "data/DS_Stack.h"

// Holds waiting values in the slots from m_head up to, but not including, m_end, and binds that
// store to the ds_queue builtins. Enqueue writes at m_end and Dequeue takes from m_head, so the
// run drifts upwards until Dequeue shifts it back to slot 0. A builtin that works on an existing
// queue looks it up by handle under a DSLockGuard first. Pointers from Head and Tail may go stale
// once the queue changes.
CDS_Queue::~CDS_Queue() { Clear(); }

void CDS_Queue::Enqueue(const RValue* v) {
    // Grows to 16 slots past m_end: a new queue gets 16, and one full at 16 gets 32. Growth can
    // reallocate, so v must not point into m_items.
    if (m_end >= (int32_t)m_items.size()) m_items.resize((size_t)m_end + 16);
    RValue_Copy(&m_items[(size_t)m_end], v);
    ++m_end;
}

bool CDS_Queue::Dequeue(RValue* out) {
    if (m_head >= m_end) return false;
    const int32_t h = m_head;
    *out = m_items[(size_t)h];
    out->kind &= KIND_MASK;
    // The value now belongs to out; the reset slot no longer refers to it when Clear runs.
    RValue_InitReal(&m_items[(size_t)h], 0);
    m_head = h + 1;
    // Moves the waiting values down once h reaches both 16 and half of m_end. With h = 20 and
    // m_end = 40, slots 21 to 39 go to 0 to 18, m_end becomes 19 and m_head 0. The second
    // condition keeps each target below h, among slots already spent, so no waiting value is
    // overwritten.
    if (h >= 16 && h >= m_end / 2) {
        for (int32_t from = h + 1, to = 0; from < m_end; ++from, ++to) {
            RValue_Release(&m_items[(size_t)to]);
            m_items[(size_t)to] = m_items[(size_t)from];
            RValue_InitReal(&m_items[(size_t)from], 0);
        }
        m_end = m_end - h - 1;
        m_head = 0;
    }
    return true;
}

const RValue* CDS_Queue::Head() const { return m_head < m_end ? &m_items[(size_t)m_head] : nullptr; }
const RValue* CDS_Queue::Tail() const { return m_head < m_end ? &m_items[(size_t)m_end - 1] : nullptr; }

void CDS_Queue::Clear() {
    // Covers every slot, not just the waiting ones, because ReadFromString can fill slots outside
    // that range.
    for (RValue& v : m_items) RValue_Free(&v);
    m_items.clear();
    m_end = m_head = 0;
}

void CDS_Queue::Copy(const CDS_Queue* source) {
    if (source == this) return;
    DS_CopyValues(m_items, source->m_items);
    m_end = source->m_end;
    m_head = source->m_head;
}

char* CDS_Queue::WriteToString() const {
    CStream s;
    s.WriteInteger(203);
    s.WriteInteger(m_end);
    s.WriteInteger(m_head);
    s.WriteInteger((int32_t)m_items.size());
    // Spare and spent slots are written too, so the saved indices still fit on reading. After
    // three enqueues on a new queue the text holds 3, 0 and 16, then 16 values.
    for (const RValue& v : m_items) WriteValue(&s, &v);
    return s.ToHexString();
}

bool CDS_Queue::ReadFromString(const char* text, bool legacy) {
    CStream s;
    int32_t tag;
    if (!DS_OpenText(&s, text, 201, &tag)) return false;
    const int32_t end = s.ReadInteger();
    const int32_t head = s.ReadInteger();
    const int32_t n = s.ReadInteger();
    // A head past the end, or an end past the slots, names no queue.
    if (!DS_CountFits(&s, n) || head < 0 || head > end || end > n) return false;
    const int32_t layout = DS_LayoutForTag(tag, legacy);
    // Runs after the checks, so a refused text leaves the queue as it was. It also zeroes both
    // indices, which is why they are set last.
    Clear();
    m_items.assign((size_t)n, RValue{});
    for (int32_t i = 0; i < n; ++i) {
        ReadValue(&m_items[(size_t)i], &s, layout);
        DS_NoteStored(&m_items[(size_t)i]);
    }
    m_end = end;
    m_head = head;
    return true;
}

void DS_DeleteQueue(CDS_Queue* q) { delete q; }

namespace {
// Declares the lock and q in the calling function, so the lock is held until that function
// returns. When the lookup fails, result is left untouched.
#define QUEUE_OR_RETURN(q)                                              \
    DSLockGuard lock;                                                   \
    auto* q = static_cast<CDS_Queue*>(DS_ArgHandle(args, 0, kDSQueue)); \
    if (!q) return

void F_DsQueueCreate(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    DSLockGuard lock;
    DSTable& t = DS_Table(kDSQueue);
    const int32_t index = t.Allocate();
    t.Store(index, new CDS_Queue());
    DS_SetHandle(result, kDSQueue, index);
}
void F_DsQueueDestroy(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    DSLockGuard lock;
    delete static_cast<CDS_Queue*>(DS_TakeArgHandle(args, 0, kDSQueue));
}
void F_DsQueueClear(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    QUEUE_OR_RETURN(q);
    q->Clear();
}
void F_DsQueueCopy(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    QUEUE_OR_RETURN(q);
    if (auto* src = static_cast<CDS_Queue*>(DS_ArgHandle(args, 1, kDSQueue))) q->Copy(src);
}
void F_DsQueueSize(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    QUEUE_OR_RETURN(q);
    RValue_InitReal(&result, q->Size());
}
void F_DsQueueEmpty(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    QUEUE_OR_RETURN(q);
    RValue_InitReal(&result, q->Size() == 0 ? 1 : 0);
}
void F_DsQueueEnqueue(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    QUEUE_OR_RETURN(q);
    for (int32_t i = 1; i < argc; ++i) q->Enqueue(&args[i]);
    DS_NoteStoredArgs(args, 1, argc);
}
void F_DsQueueDequeue(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    QUEUE_OR_RETURN(q);
    RValue v;
    // An empty queue leaves result as it came in; otherwise v hands its value on and must not be
    // freed here.
    if (q->Dequeue(&v)) result = v;
}
void F_DsQueueHead(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    QUEUE_OR_RETURN(q);
    if (const RValue* v = q->Head()) DS_CopyOut(&result, v);
}
void F_DsQueueTail(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    QUEUE_OR_RETURN(q);
    if (const RValue* v = q->Tail()) DS_CopyOut(&result, v);
}
void F_DsQueueWrite(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    QUEUE_OR_RETURN(q);
    DS_TakeText(&result, q->WriteToString());
}
void F_DsQueueRead(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    QUEUE_OR_RETURN(q);
    const bool legacy = argc == 3 && Arg_GetInt32(args, 2) > 0;
    q->ReadFromString(RValue_StringText(&args[1]), legacy);
}
#undef QUEUE_OR_RETURN

const BuiltinImpl kDSQueueImpls[] = {
    {"ds_queue_create", F_DsQueueCreate},   {"ds_queue_destroy", F_DsQueueDestroy},
    {"ds_queue_clear", F_DsQueueClear},     {"ds_queue_copy", F_DsQueueCopy},
    {"ds_queue_size", F_DsQueueSize},       {"ds_queue_empty", F_DsQueueEmpty},
    {"ds_queue_enqueue", F_DsQueueEnqueue}, {"ds_queue_dequeue", F_DsQueueDequeue},
    {"ds_queue_head", F_DsQueueHead},       {"ds_queue_tail", F_DsQueueTail},
    {"ds_queue_write", F_DsQueueWrite},     {"ds_queue_read", F_DsQueueRead},
};
}  // namespace

void DSQueue_ProvideBuiltins() { Builtin_Provide(kDSQueueImpls); }
