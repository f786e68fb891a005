// ds_stack: pushes, pops, copies, save texts and the stack builtins.
#include "data/DS_Stack.h"

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Support_Stream.h"
#include "data/DS_Compare.h"
#include "data/DS_Manager.h"

// Stores values from slot 0 (bottom) to m_size - 1 (top) of one vector and exposes them through
// the ds_stack builtins. Push and Pop both work at the m_size end, so the values below never
// shift. A builtin that works on an existing stack resolves its handle under a DSLockGuard and
// then calls the class. Save texts carry the live values only, without the spare slots.
CDS_Stack::~CDS_Stack() { Clear(); }

void CDS_Stack::Push(const RValue* v) {
    // A stack with 16 values in 16 slots grows to 32. After ReadFromString the slots match the
    // count exactly, so the next push grows the vector.
    if (m_size >= (int32_t)m_items.size()) m_items.resize((size_t)m_size + 16);
    RValue_Copy(&m_items[(size_t)m_size], v);
    ++m_size;
}

bool CDS_Stack::Pop(RValue* out) {
    if (m_size <= 0) return false;
    --m_size;
    *out = m_items[(size_t)m_size];  // the reference moves to the caller
    // Leaves a plain real behind, since the slot no longer owns what it held.
    RValue_InitReal(&m_items[(size_t)m_size], 0);
    out->kind &= KIND_MASK;
    return true;
}

const RValue* CDS_Stack::Top() const { return m_size > 0 ? &m_items[(size_t)m_size - 1] : nullptr; }

void CDS_Stack::Clear() {
    // Can stop at m_size because slots from there up are either new or were reset by Pop.
    for (int32_t i = 0; i < m_size; ++i) RValue_Free(&m_items[(size_t)i]);
    m_items.clear();
    m_items.shrink_to_fit();
    m_size = 0;
}

void CDS_Stack::Copy(const CDS_Stack* source) {
    // Without this, one vector would be both target and source in DS_CopyValues.
    if (source == this) return;
    DS_CopyValues(m_items, source->m_items);
    m_size = source->m_size;
}

char* CDS_Stack::WriteToString() const {
    CStream s;
    s.WriteInteger(103);
    s.WriteInteger(m_size);
    for (int32_t i = 0; i < m_size; ++i) WriteValue(&s, &m_items[(size_t)i]);
    return s.ToHexString();
}

bool CDS_Stack::ReadFromString(const char* text, bool legacy) {
    CStream s;
    int32_t tag;
    if (!DS_OpenText(&s, text, 101, &tag)) return false;
    const int32_t n = s.ReadInteger();
    // Checked before Clear, so a refused count leaves the old contents in place.
    if (!DS_CountFits(&s, n)) return false;
    const int32_t layout = DS_LayoutForTag(tag, legacy);
    Clear();
    m_items.assign((size_t)n, RValue{});
    // The first value read becomes the bottom and the last becomes the top, the order in which
    // WriteToString emits them.
    for (int32_t i = 0; i < n; ++i) {
        ReadValue(&m_items[(size_t)i], &s, layout);
        DS_NoteStored(&m_items[(size_t)i]);
    }
    m_size = n;
    return true;
}

void DS_DeleteStack(CDS_Stack* s) { delete s; }

// Takes no lock itself; F_DsStackCreate holds one across the call, which covers both Allocate and
// Store.
int32_t DS_CreateStack() {
    DSTable& t = DS_Table(kDSStack);
    const int32_t index = t.Allocate();
    t.Store(index, new CDS_Stack());
    return index;
}

namespace {
// Expands to several statements, the last a return that lacks its semicolon, so it must stand as a
// statement of its own in a void function that has a parameter named args, not as the body of an
// if.
#define STACK_OR_RETURN(s)                                                 \
    DSLockGuard lock;                                                      \
    auto* s = static_cast<CDS_Stack*>(DS_ArgHandle(args, 0, kDSStack));    \
    if (!s) return

void F_DsStackCreate(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    DSLockGuard lock;
    DS_SetHandle(result, kDSStack, DS_CreateStack());
}
void F_DsStackDestroy(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    DSLockGuard lock;
    delete static_cast<CDS_Stack*>(DS_TakeArgHandle(args, 0, kDSStack));
}
void F_DsStackClear(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    STACK_OR_RETURN(s);
    s->Clear();
}
void F_DsStackCopy(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    STACK_OR_RETURN(s);
    if (auto* src = static_cast<CDS_Stack*>(DS_ArgHandle(args, 1, kDSStack))) s->Copy(src);
}
void F_DsStackSize(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    STACK_OR_RETURN(s);
    RValue_InitReal(&result, s->Size());
}
void F_DsStackEmpty(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    STACK_OR_RETURN(s);
    RValue_InitReal(&result, s->Size() == 0 ? 1 : 0);
}
void F_DsStackPush(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    STACK_OR_RETURN(s);
    // Arguments go on in order: pushing 1 and then 2 in one call leaves 2 on top.
    for (int32_t i = 1; i < argc; ++i) s->Push(&args[i]);
    DS_NoteStoredArgs(args, 1, argc);
}
void F_DsStackPop(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    STACK_OR_RETURN(s);
    RValue v;
    if (s->Pop(&v)) result = v;
}
void F_DsStackTop(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    STACK_OR_RETURN(s);
    if (const RValue* v = s->Top()) DS_CopyOut(&result, v);
}
void F_DsStackWrite(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    STACK_OR_RETURN(s);
    DS_TakeText(&result, s->WriteToString());
}
void F_DsStackRead(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    STACK_OR_RETURN(s);
    // The flag counts only when exactly three arguments are passed and the third is above zero.
    // The outcome of the read is dropped, so the script is not told of a refused text.
    const bool legacy = argc == 3 && Arg_GetInt32(args, 2) > 0;
    s->ReadFromString(RValue_StringText(&args[1]), legacy);
}
#undef STACK_OR_RETURN

const BuiltinImpl kDSStackImpls[] = {
    {"ds_stack_create", F_DsStackCreate}, {"ds_stack_destroy", F_DsStackDestroy},
    {"ds_stack_clear", F_DsStackClear},   {"ds_stack_copy", F_DsStackCopy},
    {"ds_stack_size", F_DsStackSize},     {"ds_stack_empty", F_DsStackEmpty},
    {"ds_stack_push", F_DsStackPush},     {"ds_stack_pop", F_DsStackPop},
    {"ds_stack_top", F_DsStackTop},       {"ds_stack_write", F_DsStackWrite},
    {"ds_stack_read", F_DsStackRead},
};
}  // namespace

void DSStack_ProvideBuiltins() { Builtin_Provide(kDSStackImpls); }
