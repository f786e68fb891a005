// The one value type of the script world. Every variable, argument, result,
// array element and struct property is an RValue: 8 bytes of payload, a flags
// word and a kind word. Strings are shared, reference-counted records; arrays
// and objects are owned by the garbage collector, so copying one of those is
// something the write barrier has to see.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/GC.h"

class ZQObjectBase;
class CScriptRef;
class CInstance;
struct ScriptArray;

// ---------------------------------------------------------------------------
// Kinds. Only the low 24 bits of the kind word are the kind; always mask.
enum RValueKind : uint32_t {
    VALUE_REAL = 0,
    VALUE_STRING = 1,
    VALUE_ARRAY = 2,
    VALUE_PTR = 3,
    VALUE_VEC3 = 4,
    VALUE_UNDEFINED = 5,
    VALUE_OBJECT = 6,
    VALUE_INT32 = 7,
    VALUE_VEC4 = 8,
    VALUE_VEC44 = 9,
    VALUE_INT64 = 10,
    VALUE_ACCESSOR = 11,
    VALUE_NULL = 12,
    VALUE_BOOL = 13,
    VALUE_ITERATOR = 14,
    VALUE_REF = 15,
    VALUE_UNSET = 0x00ffffff,
};
constexpr uint32_t KIND_MASK = 0x00ffffff;

// Flags bit of a kind-3 value: the pointed-to object belongs to the value.
constexpr uint32_t RVALUE_FLAG_OWNED_PTR = 0x8;

// Codes of reference values (kind 15): family and member in the high 32 bits
// of the payload, index within the family in the low 32 bits.
enum RefType : int32_t {
    REFTYPE_OBJECT = 0x1000000,
    REFTYPE_SPRITE = 0x1000001,
    REFTYPE_SOUND = 0x1000002,
    REFTYPE_ROOM = 0x1000003,
    REFTYPE_BACKGROUND = 0x1000004,
    REFTYPE_PATH = 0x1000005,
    REFTYPE_SCRIPT = 0x1000006,
    REFTYPE_FONT = 0x1000007,
    REFTYPE_TIMELINE = 0x1000008,
    REFTYPE_TILES = 0x1000009,
    REFTYPE_SHADER = 0x100000a,
    REFTYPE_SEQUENCE = 0x100000b,
    REFTYPE_ANIMCURVE = 0x100000c,
    REFTYPE_PARTICLESYSTEM_RESOURCE = 0x100000d,
    REFTYPE_DS_LIST = 0x2000001,
    REFTYPE_DS_MAP = 0x2000002,
    REFTYPE_DS_GRID = 0x2000004,
    REFTYPE_DS_QUEUE = 0x2000008,
    REFTYPE_DS_STACK = 0x2000010,
    REFTYPE_DS_PRIORITY = 0x2000020,
    REFTYPE_INSTANCE = 0x4000001,
    REFTYPE_DBGREF = 0x4000002,
    REFTYPE_PARTICLESYSTEM_INSTANCE = 0x4000004,
    REFTYPE_PARTICLE_EMITTER = 0x4000008,
    REFTYPE_PARTICLE_TYPE = 0x4000010,
    REFTYPE_BUFFER = 0x8000001,
    REFTYPE_VERTEX_BUFFER = 0x8000002,
    REFTYPE_VERTEX_FORMAT = 0x8000003,
    REFTYPE_SURFACE = 0x8000004,
    REFTYPE_TIME_SOURCE = 0x8000005,
};

// ---------------------------------------------------------------------------
// Reference-counted string record, 16 bytes. A negative length (bit 31 set,
// low 31 bits = length) marks a borrowed text that is never freed. The count
// is atomic: the collector thread may drop references while the main thread
// takes new ones.
struct SharedString {
    const char* text;
    std::atomic<int32_t> refCount;
    int32_t length;

    bool IsBorrowed() const { return length < 0; }
    int32_t Length() const { return length & 0x7fffffff; }
    const char* Text() const { return text ? text : ""; }
};
static_assert(sizeof(SharedString) == 16, "SharedString is 16 bytes");

// Base of objects a kind-3 value may own (flags bit 0x8): releasing the value
// deletes the object through its virtual destructor.
struct RValueOwnedObject {
    virtual ~RValueOwnedObject();
};

// ---------------------------------------------------------------------------
struct RValue {
    union {
        double val;
        int32_t v32;
        int64_t v64;
        void* ptr;
        SharedString* pString;
        ScriptArray* pArray;
        ZQObjectBase* pObj;
    };
    uint32_t flags;
    uint32_t kind;

    uint32_t Kind() const { return kind & KIND_MASK; }
};
static_assert(sizeof(RValue) == 16, "RValue is 16 bytes");

// Signature of every builtin (the caller sets result to undefined first).
using BuiltinHandler = void (*)(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
// Native-callback form (property getters and setters, native function
// objects): the arguments arrive as an array of pointers.
using NativeCallback = void (*)(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue** args);

// ---------------------------------------------------------------------------
// Inline fast paths.

// Kinds 1, 2 and 6 own a reference; tested on the raw kind word so that the
// unset kind (low five bits 31) never counts.
inline bool RValue_IsOwningKind(uint32_t kindWord) { return ((0x46u >> (kindWord & 31)) & 1u) != 0; }

// Neutral states, each one 64-bit store of the flags and kind words.
inline void RValue_SetUndefinedWord(RValue* v) {
    v->flags = 0;
    v->kind = VALUE_UNDEFINED;
}
inline void RValue_SetUnsetWord(RValue* v) {
    v->flags = 0;
    v->kind = VALUE_UNSET;
}

void SharedString_Release(SharedString* rec);
void RValue_ReleaseOwnedPtr(RValue* v);  // kind 3, owned: deletes the object
// The write barrier of a copied array or struct (kinds 2 and 6) against the
// top temporary root.
void RValue_CopyObjectBarrier(ZQObjectBase* top, const RValue* src);
// The pointer of an array or struct copied. The barrier has a container to
// look at only while native code holds a temporary root: scripts copy
// references with none held, and then nothing else is to be done.
inline void RValue_CopyObjectPayload(RValue* dst, const RValue* src) {
    dst->ptr = src->ptr;
    if (!src->ptr) return;
    if (ZQObjectBase* const top = GC_TopRoot()) RValue_CopyObjectBarrier(top, src);
}

// Drops whatever the value owns. Kind and flags are left as they were; the
// caller installs the next state. The payload of a string is nulled.
inline void RValue_Release(RValue* v) {
    uint32_t k = v->kind & KIND_MASK;
    if (k == VALUE_STRING) {
        SharedString* s = v->pString;
        if (s) {
            v->pString = nullptr;
            SharedString_Release(s);
        }
    } else if (k == VALUE_PTR && (v->flags & RVALUE_FLAG_OWNED_PTR) && v->ptr) {
        RValue_ReleaseOwnedPtr(v);
    }
}

// A count this high marks a record kept for the rest of the process (the
// code's string constants): taking or dropping a reference to it changes
// nothing, so copies of a constant never pay for the atomic count. A record
// is made so before anyone else can see it, and stays so.
constexpr int32_t kSharedStringKept = 0x40000000;
inline bool SharedString_IsKept(const SharedString* s) {
    return s->refCount.load(std::memory_order_relaxed) >= kSharedStringKept;
}
inline void SharedString_MakeKept(SharedString* s) { s->refCount.store(kSharedStringKept, std::memory_order_relaxed); }
inline void SharedString_AddRef(SharedString* s) {
    if (SharedString_IsKept(s)) return;
    s->refCount.fetch_add(1, std::memory_order_relaxed);
}

// Copies the payload of an owning kind (string: one more reference; array and
// struct: pointer plus write barrier against the top temporary root). Does
// nothing for other kinds. The caller copies kind and flags.
inline void RValue_CopyPayload(RValue* dst, const RValue* src) {
    uint32_t k = src->kind & KIND_MASK;
    if (k == VALUE_STRING) {
        dst->pString = src->pString;
        if (src->pString) SharedString_AddRef(src->pString);
    } else if (k == VALUE_ARRAY || k == VALUE_OBJECT) {
        RValue_CopyObjectPayload(dst, src);
    }
}

// The complete copy into an uninitialised (or already released) value.
inline void RValue_Copy(RValue* dst, const RValue* src) {
    dst->kind = src->kind;
    dst->flags = src->flags;
    if (RValue_IsOwningKind(src->kind))
        RValue_CopyPayload(dst, src);
    else
        dst->v64 = src->v64;
}

// dst = src for a live destination: the old contents are dropped after the
// copy is taken, so assigning a value to itself (or to a value that only the
// destination keeps alive) is safe.
inline void RValue_Assign(RValue* dst, const RValue* src) {
    if (dst == src) return;
    RValue old = *dst;
    RValue_Copy(dst, src);
    RValue_Release(&old);
}

// Release and leave undefined / unset.
inline void RValue_Free(RValue* v) {
    RValue_Release(v);
    v->v64 = 0;
    RValue_SetUndefinedWord(v);
}
inline void RValue_FreeToUnset(RValue* v) {
    RValue_Release(v);
    v->v64 = 0;
    RValue_SetUnsetWord(v);
}

// Simple non-owning installers; the caller has released the old contents.
inline void RValue_InitReal(RValue* v, double d) { v->val = d; v->flags = 0; v->kind = VALUE_REAL; }
inline void RValue_InitBool(RValue* v, bool b) { v->val = b ? 1.0 : 0.0; v->flags = 0; v->kind = VALUE_BOOL; }
inline void RValue_InitInt32(RValue* v, int32_t i) { v->v64 = 0; v->v32 = i; v->flags = 0; v->kind = VALUE_INT32; }
inline void RValue_InitInt64(RValue* v, int64_t i) { v->v64 = i; v->flags = 0; v->kind = VALUE_INT64; }
inline void RValue_InitUndefined(RValue* v) { v->v64 = 0; v->flags = 0; v->kind = VALUE_UNDEFINED; }
inline void RValue_InitUnset(RValue* v) { v->v64 = 0; v->flags = 0; v->kind = VALUE_UNSET; }
inline void RValue_InitPtr(RValue* v, void* p) { v->ptr = p; v->flags = 0; v->kind = VALUE_PTR; }
inline void RValue_InitRef(RValue* v, int32_t refType, int32_t index) {
    v->v64 = (int64_t)(((uint64_t)(uint32_t)refType << 32) | (uint32_t)index);
    v->flags = 0;
    v->kind = VALUE_REF;
}
inline int32_t RValue_RefType(const RValue* v) { return (int32_t)((uint64_t)v->v64 >> 32); }
inline int32_t RValue_RefIndex(const RValue* v) { return (int32_t)(uint32_t)v->v64; }

// Installs an object value (kind 6, flags 0) into an uninitialised value and
// applies the write barrier against the top temporary root.
void RValue_InitObject(RValue* v, ZQObjectBase* obj);

// Text of a string value ("" for a null payload); null for other kinds.
inline const char* RValue_StringText(const RValue* v) {
    if ((v->kind & KIND_MASK) != VALUE_STRING) return nullptr;
    return v->pString ? v->pString->Text() : "";
}

// ---------------------------------------------------------------------------
// Out-of-line value routines.

// Releases an owning payload, stores undefined, then installs a new string
// (count 1, a copy of text; a null text gives a record with no text).
void RValue_SetString(RValue* v, const char* text);
// Same for an uninitialised value: nothing released, flags untouched.
void RValue_InitString(RValue* v, const char* text);
// Same with an explicit byte length (text need not be NUL-terminated).
void RValue_InitStringN(RValue* v, const char* text, uint32_t len);
// Kind 1 pointing at a new record that borrows text (never freed by it).
void RValue_InitBorrowedString(RValue* v, const char* text);
// Points the value at a new 16-byte copy of rec (text, count, length as they
// are). Set* releases an owning payload first and sets flags 0.
void RValue_SetStringRecord(RValue* v, const SharedString* rec);
void RValue_InitStringRecord(RValue* v, const SharedString* rec);
// Adopts an already allocated text (through the memory manager) as a new
// string with count 1; for an uninitialised value.
void RValue_AdoptString(RValue* v, char* text, uint32_t len);

// New string record with count 1 and a copy of text (null stays null).
SharedString* SharedString_Create(const char* text);
// New record (count 1) holding a's text followed by b's, measured by their
// stored lengths and made in one block; a null record counts as empty. Null
// when memory runs out.
SharedString* SharedString_Concat(const SharedString* a, const SharedString* b);
// Appends n bytes of text to s in place when s is the caller's alone (count
// 1, its own text): into the room its block already has, else into a block
// grown with headroom for later appends. text may lie inside s's own text.
// False leaves s as it was (shared, borrowed, too long or out of memory);
// the caller then makes a new string instead.
bool SharedString_AppendInPlace(SharedString* s, const char* text, uint32_t n);

// kind 6 with a new empty struct / an empty CScriptRef / a method of a native
// handler optionally bound to self.
void RValue_InitStruct(RValue* v);
void RValue_InitScriptRef(RValue* v);
void RValue_InitMethod(RValue* v, BuiltinHandler handler, ZQObjectBase* boundSelf);

// The slot count given to new structs (taken from the game's variable chunk).
void RValue_SetStructSlotCount(uint32_t count);
uint32_t RValue_GetStructSlotCount();

// Set by the script module at start-up: binds a new method to the script
// whose native entry is handler (constructor flag and method prototype), when
// there is one. Without a binder, methods carry no prototype.
using MethodBinder = void (*)(CScriptRef* method, BuiltinHandler handler);
void RValue_SetMethodBinder(MethodBinder binder);

// Names that messages print: the kind's name ("method" for a CScriptRef,
// "unknown" for anything else including unset) and a RefType code's name.
const char* RValue_KindName(const RValue* v);
const char* RValue_KindNameOf(uint32_t kindWord);
const char* RefType_Name(int32_t code);

// Text helpers (memory-manager blocks; free with VM_FreeMemory).
char* String_Duplicate(const char* text);
char* String_Concat(const char* a, const char* b);
uint32_t String_BoundedLength(const char* buffer, uint32_t n);
void VM_FreeMemory(void* block);
