// ds_list: positions, growth, marks of nested structures, sorting, shuffling,
// save texts and the list builtins.
#include "data/DS_List.h"

#include <cstdlib>
#include <cstring>

#include "core/Args.h"
#include "core/Builtin_Fast.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "core/Random.h"
#include "core/Support_Stream.h"
#include "core/ValueText.h"
#include "data/DS_Compare.h"
#include "data/DS_Manager.h"

// Keeps script values in a growable array whose first m_size slots are the list and whose
// remaining slots are spare room, and offers it to scripts as the ds_list builtins. Apart from
// create and destroy, a builtin turns its first argument into a list under the shared lock, works
// on it and copies any answer into result. Inserting, deleting, sorting and shuffling move values
// between slots without copying their payloads, so one slot at a time may own a payload. Values
// can carry map or list marks in their kind word, and Clear, which the destructor also runs,
// destroys the structures so marked.
CDS_List::~CDS_List() { Clear(); }

void CDS_List::Grow(int32_t capacity) {
    if ((size_t)capacity > m_items.size()) m_items.resize((size_t)capacity);  // new slots: real 0
}

// Appends, growing by 16 slots while capacity is at most 127 and by an eighth beyond that: a full
// list of 800 grows to 900. Growing can move the whole array, so v must not point into this list's
// own slots.
void CDS_List::Add(const RValue* v) {
    const int32_t cap = (int32_t)m_items.size();
    if (m_size >= cap) Grow(m_size + (cap > 127 ? cap / 8 : 16));
    RValue_Copy(&m_items[(size_t)m_size], v);
    DS_NoteStored(v);
    ++m_size;
}

// Opens a gap at pos and copies v into it; pos equal to m_size appends, and positions outside 0 to
// m_size are ignored. With 5 items and pos 2, slots 2 to 4 move to 3 to 5. Unlike Add, it leaves
// DS_NoteStored to the caller.
void CDS_List::Insert(int32_t pos, const RValue* v) {
    if (pos < 0 || pos > m_size) return;
    if (m_size >= (int32_t)m_items.size()) Grow(m_size + 16);
    // The move overwrites this spare slot, so whatever it still holds is released first.
    RValue_Release(&m_items[(size_t)m_size]);
    std::memmove((void*)&m_items[(size_t)pos + 1], (void*)&m_items[(size_t)pos], sizeof(RValue) * (size_t)(m_size - pos));
    // After the move this slot still has the bits of the value now one place up, so it must be
    // overwritten without being released.
    RValue_Copy(&m_items[(size_t)pos], v);
    ++m_size;
}

// Writes at any position from 0 up, lengthening the list when pos lies past its end: setting 20 in
// an empty list gives 21 items, with slots 0 to 19 becoming items too.
bool CDS_List::Set(int32_t pos, const RValue* v, RValue* oldOut) {
    if (pos < 0) {
        Error_Raise("DS_LIST index is negative (%d)\n", pos);
        return false;
    }
    if (pos >= m_size) m_size = pos + 1;
    if (m_size >= (int32_t)m_items.size()) Grow(m_size + 16);
    RValue* slot = &m_items[(size_t)pos];
    // Has to come before the assignment, which replaces the value being handed back.
    if (oldOut) RValue_Copy(oldOut, slot);
    RValue_Assign(slot, v);
    return true;
}

void CDS_List::Replace(int32_t pos, const RValue* v) {
    if (pos < 0 || pos >= m_size) {
        Error_Raise("ds_list_replace :: Trying to access an out-of-bounds index [| %d]", pos);
        return;
    }
    RValue_Assign(&m_items[(size_t)pos], v);
}

// Closes the gap by moving the later items down one; with 5 items and pos 1, three items move from
// slots 2 to 4 into 1 to 3.
void CDS_List::Delete(int32_t pos) {
    if (pos < 0 || pos >= m_size) return;
    RValue_Free(&m_items[(size_t)pos]);
    std::memmove((void*)&m_items[(size_t)pos], (void*)&m_items[(size_t)pos + 1],
                 sizeof(RValue) * (size_t)(m_size - pos - 1));
    --m_size;
    // The vacated last slot still has the bits of the item moved out of it. Resetting it without a
    // release keeps that payload from having two owners.
    RValue_InitReal(&m_items[(size_t)m_size], 0);
}

// Linear search for the first item that compares equal under g_DSPrecision; -1 when there is none.
int32_t CDS_List::FindIndex(const RValue* v) const {
    for (int32_t i = 0; i < m_size; ++i)
        if (RValue_Compare(&m_items[(size_t)i], v, false, g_DSPrecision) == 0) return i;
    return -1;
}

namespace {
// qsort passes no context to its comparison, so the direction travels through this variable. One
// sort must finish before another sets it; the sort builtin holds the lock throughout.
int g_SortSign = 1;
int CompareForSort(const void* a, const void* b) {
    return g_SortSign * RValue_Compare(static_cast<const RValue*>(a), static_cast<const RValue*>(b), false,
                                       g_DSPrecision);
}
}  // namespace

void CDS_List::Sort(bool ascending) {
    if (m_size <= 1) return;
    g_SortSign = ascending ? 1 : -1;
    // Sorts the items only, not the spare slots. qsort promises no order among items that compare
    // equal.
    std::qsort(m_items.data(), (size_t)m_size, sizeof(RValue), CompareForSort);
}

void CDS_List::Shuffle() {
    const int32_t n = m_size;
    if (n < 1) return;
    // Swaps 8 random pairs per item, so 10 items take 80 swaps and 160 draws from Random_Int.
    // Changing the number or order of draws would change the resulting order and the later random
    // numbers. The 64-bit counter keeps 8 * n from overflowing on very long lists.
    for (int64_t r = 0; r < 8LL * n; ++r) {
        const uint32_t i = Random_Int(n);
        const uint32_t j = Random_Int(n);
        std::swap(m_items[i], m_items[j]);
    }
}

// Empties the list but keeps its slots for reuse. The guard is also taken here when a builtin
// already holds it, so it must allow nesting on one thread.
void CDS_List::Clear() {
    DSLockGuard lock;
    const bool wasDestroying = destroying;
    destroying = true;  // a cycle of marks back to this list leaves it alone
    for (int32_t i = 0; i < m_size; ++i) {
        RValue* v = &m_items[(size_t)i];
        if (v->kind & (kDSMapFlag | kDSListFlag)) {
            RValue marked = *v;
            // The mark comes off the slot before the nested structure is destroyed through the
            // copy, so the slot no longer names it as nested.
            v->kind &= KIND_MASK;
            DS_DestroyNested(&marked);
        }
        RValue_Free(v);
    }
    m_size = 0;
    // Restores the earlier value rather than false, so a Clear within a running destruction does
    // not end its protection early.
    destroying = wasDestroying;
}

void CDS_List::Copy(const CDS_List* source) {
    if (source == this) return;
    DS_CopyValues(m_items, source->m_items);
    m_size = source->m_size;
}

char* CDS_List::WriteToString() const {
    CStream s;
    s.WriteInteger(303);
    s.WriteInteger(m_size);
    for (int32_t i = 0; i < m_size; ++i) WriteValue(&s, &m_items[(size_t)i]);
    return s.ToHexString();
}

// Replaces the contents with those of a saved text. The header and count are checked before Clear,
// so a text refused there leaves the list as it was.
bool CDS_List::ReadFromString(const char* text, bool legacy) {
    CStream s;
    int32_t tag;
    if (!DS_OpenText(&s, text, 301, &tag)) return false;
    const int32_t n = s.ReadInteger();
    if (!DS_CountFits(&s, n)) return false;
    const int32_t layout = DS_LayoutForTag(tag, legacy);
    Clear();
    // Clear frees only the first m_size slots; this pass also covers the spare ones before assign
    // overwrites them.
    for (RValue& v : m_items) RValue_Free(&v);
    m_items.assign((size_t)n, RValue{});
    for (int32_t i = 0; i < n; ++i) {
        RValue_InitUndefined(&m_items[(size_t)i]);
        ReadValue(&m_items[(size_t)i], &s, layout);
        DS_NoteStored(&m_items[(size_t)i]);
    }
    m_size = n;
    return true;
}

// ---------------------------------------------------------------------------
// Table access for the other families.

int32_t DS_ListCreate() {
    DSLockGuard lock;
    const int32_t index = DS_NewListSlot();
    auto* l = new CDS_List();
    l->serial = DS_NextSerial();
    DS_Table(kDSList).Store(index, l);
    return index;
}

bool DS_ListDestroy(int32_t index) {
    DSLockGuard lock;
    if (!DS_Table(kDSList).At(index)) return false;
    DS_DestroyListAt(index);
    return true;
}

void DS_ListFreeAll() {
    DSLockGuard lock;
    DSTable& t = DS_Table(kDSList);
    for (int32_t i = 0; i < t.count; ++i) DS_DestroyListAt(i);
}

ScriptListAccess g_ScriptLists;

void DSList_InstallAccess() {
    g_ScriptLists.find = [](int32_t index) -> void* {
        DSLockGuard lock;
        return DS_GetList(index);
    };
    // The list travels as an untyped pointer and is cast straight back, so add must be given only
    // what find returned.
    g_ScriptLists.add = [](void* list, const RValue* v) {
        DSLockGuard lock;
        static_cast<CDS_List*>(list)->Add(v);
    };
}

// ---------------------------------------------------------------------------
// Builtins.

namespace {
CDS_List* ArgList(RValue* args, int32_t i) { return static_cast<CDS_List*>(DS_ArgHandle(args, i, kDSList)); }

// Declares the guard in the builtin's own scope, so the lock lasts until the builtin returns. When
// the handle yields no list, the builtin returns with result untouched.
#define LIST_OR_RETURN(l)           \
    DSLockGuard lock;               \
    CDS_List* l = ArgList(args, 0); \
    if (!l) return

void F_DsListCreate(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    DS_SetHandle(result, kDSList, DS_ListCreate());
}

void F_DsListDestroy(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    DSTable& t = DS_Table(kDSList);
    const int32_t index = Arg_GetRef(args, 0, REFTYPE_DS_LIST, t.count, nullptr, false, false);
    DS_DestroyListAt(index);
}

void F_DsListClear(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    LIST_OR_RETURN(l);
    l->Clear();
}

void F_DsListCopy(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    LIST_OR_RETURN(l);
    if (CDS_List* src = ArgList(args, 1)) l->Copy(src);
}

void F_DsListSize(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    LIST_OR_RETURN(l);
    RValue_InitReal(&result, l->Size());
}

void F_DsListEmpty(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    LIST_OR_RETURN(l);
    RValue_InitReal(&result, l->Empty() ? 1 : 0);
}

void F_DsListAdd(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    LIST_OR_RETURN(l);
    for (int32_t i = 1; i < argc; ++i) l->Add(&args[i]);
    DS_NoteStoredArgs(args, 1, argc);
}

void F_DsListInsert(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    LIST_OR_RETURN(l);
    l->Insert(Arg_GetInt32(args, 1), &args[2]);
    DS_NoteStored(&args[2]);
}

void F_DsListReplace(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    LIST_OR_RETURN(l);
    l->Replace(Arg_GetInt32(args, 1), &args[2]);
    DS_NoteStored(&args[2]);
}

void F_DsListDelete(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    LIST_OR_RETURN(l);
    l->Delete(Arg_GetInt32(args, 1));
}

void F_DsListFindIndex(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    LIST_OR_RETURN(l);
    RValue_InitReal(&result, l->FindIndex(&args[1]));
}

void F_DsListFindValue(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    LIST_OR_RETURN(l);
    if (const RValue* v = l->Get(Arg_GetInt32(args, 1))) DS_CopyOut(&result, v);
}

// ds_list_find_value with a list handle and a whole position, under the
// leaf hold (a bounds check and a copy take no other hold). Anything else
// declines to the handler, which raises what it raises.
bool Fast_DsListFindValue(RValue* result, int32_t argc, const RValue* const* args) {
    if (argc != 2) return false;
    const uint32_t index = DS_FastHandleIndex(args[0], kDSList);
    const RValue* pos = args[1];
    if (index == ~uint32_t(0) || pos->kind != VALUE_REAL) return false;
    // A whole position from 0 up is the handler's own reading of it; other
    // numbers (fractions, negatives, past 2^31) take its conversion.
    const double d = pos->val;
    // The range test must precede the cast, since converting an out-of-range double to int32_t is
    // undefined; NaN fails it too. A position of 2.5 becomes 2, differs from the original and
    // declines.
    if (!(d >= 0 && d < 2147483648.0) || d != (double)(int32_t)d) return false;
    const int32_t at = (int32_t)d;
    DSLeafGuard hold;
    const auto* l = static_cast<const CDS_List*>(DS_FastHandleAt(index, kDSList));
    if (!l) return false;
    const RValue* v = l->Get(at);
    return !v || DS_FastCopyOut(result, v);  // past the end: undefined, as the handler leaves it
}

void F_DsListIsMap(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    LIST_OR_RETURN(l);
    if (const RValue* v = l->Get(Arg_GetInt32(args, 1))) RValue_InitBool(&result, (v->kind & kDSMapFlag) != 0);
}

void F_DsListIsList(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    LIST_OR_RETURN(l);
    if (const RValue* v = l->Get(Arg_GetInt32(args, 1))) RValue_InitBool(&result, (v->kind & kDSListFlag) != 0);
}

// Flags an item as a nested list or map and returns the item, or -1 when the position holds none.
void Mark(RValue& result, RValue* args, uint32_t flag, int32_t type) {
    LIST_OR_RETURN(l);
    RValue_InitReal(&result, -1);
    RValue* v = l->Get(Arg_GetInt32(args, 1));
    if (!v) return;
    // Only the first mark records a serial: a number 3 marked as a list stores the serial for list
    // 3, while strings, arrays and objects store 0. A second mark adds its flag and keeps the
    // serial, so this test must run before kind changes.
    if (!(v->kind & (kDSMapFlag | kDSListFlag)) && v->Kind() != VALUE_PTR) {
        RValue plain = *v;
        plain.kind &= KIND_MASK;
        v->flags = (plain.kind == VALUE_STRING || plain.kind == VALUE_ARRAY || plain.kind == VALUE_OBJECT)
                       ? 0
                       : DS_SerialOf(type, RValue_ToInt32(&plain));
    }
    v->kind |= flag;
    DS_CopyOut(&result, v);
}

void F_DsListMarkAsList(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    Mark(result, args, kDSListFlag, kDSList);
}
void F_DsListMarkAsMap(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    Mark(result, args, kDSMapFlag, kDSMap);
}

void F_DsListSort(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    LIST_OR_RETURN(l);
    l->Sort(Arg_GetBool(args, 1));
}

void F_DsListShuffle(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    LIST_OR_RETURN(l);
    l->Shuffle();
}

void F_DsListWrite(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    LIST_OR_RETURN(l);
    DS_TakeText(&result, l->WriteToString());
}

void F_DsListRead(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    LIST_OR_RETURN(l);
    // The legacy layout is requested only with exactly three arguments and a third above 0.
    const bool legacy = argc == 3 && Arg_GetInt32(args, 2) > 0;
    const char* text = RValue_StringText(&args[1]);
    if (!text) return;
    l->ReadFromString(text, legacy);
}

void F_DsListSet(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    LIST_OR_RETURN(l);
    const int32_t pos = Arg_GetInt32(args, 1);
    // Caught here so that a negative position prints a console line instead of raising the error
    // in CDS_List::Set.
    if (pos < 0) {
        RValue plain = args[0];
        plain.kind &= KIND_MASK;
        g_pConsole->Output("LIST %d index is negative (%d)\n",
                           plain.kind == VALUE_REF ? RValue_RefIndex(&plain) : RValue_ToInt32(&plain), pos);
        return;
    }
    l->Set(pos, &args[2], nullptr);
    DS_NoteStored(&args[2]);
}

// Returns the newly stored value, as ++x would; the post form returns the previous one, as x++
// would.
void F_DsListSetPre(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    LIST_OR_RETURN(l);
    if (l->Set(Arg_GetInt32(args, 1), &args[2], nullptr)) DS_CopyOut(&result, &args[2]);
    DS_NoteStored(&args[2]);
}

void F_DsListSetPost(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    LIST_OR_RETURN(l);
    RValue old;
    RValue_InitUndefined(&old);
    if (l->Set(Arg_GetInt32(args, 1), &args[2], &old)) DS_CopyOut(&result, &old);
    DS_NoteStored(&args[2]);
    // old holds its own copy of the replaced value, so it is freed once the result has been copied
    // out.
    RValue_Free(&old);
}

#undef LIST_OR_RETURN

const BuiltinImpl kDSListImpls[] = {
    {"ds_list_create", F_DsListCreate},
    {"ds_list_destroy", F_DsListDestroy},
    {"ds_list_clear", F_DsListClear},
    {"ds_list_copy", F_DsListCopy},
    {"ds_list_size", F_DsListSize},
    {"ds_list_empty", F_DsListEmpty},
    {"ds_list_add", F_DsListAdd},
    {"ds_list_insert", F_DsListInsert},
    {"ds_list_replace", F_DsListReplace},
    {"ds_list_delete", F_DsListDelete},
    {"ds_list_find_index", F_DsListFindIndex},
    {"ds_list_find_value", F_DsListFindValue},
    {"ds_list_is_map", F_DsListIsMap},
    {"ds_list_is_list", F_DsListIsList},
    {"ds_list_mark_as_list", F_DsListMarkAsList},
    {"ds_list_mark_as_map", F_DsListMarkAsMap},
    {"ds_list_sort", F_DsListSort},
    {"ds_list_shuffle", F_DsListShuffle},
    {"ds_list_write", F_DsListWrite},
    {"ds_list_read", F_DsListRead},
    {"ds_list_set", F_DsListSet},
    {"ds_list_set_post", F_DsListSetPost},
    {"ds_list_set_pre", F_DsListSetPre},
};
}  // namespace

void DSList_ProvideBuiltins() {
    Builtin_Provide(kDSListImpls);
    // Pairs the fast path with its handler, which takes over whenever the fast path returns false.
    Builtin_ProvideFast(F_DsListFindValue, Fast_DsListFindValue);
}
