// The value type's shared strings, its initialisers and setters, the
// kind names and the small text helpers over memory-manager blocks.
#include "core/RValue.h"

#include <cstring>
#include <new>

#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "core/StringFacts.h"

RValueOwnedObject::~RValueOwnedObject() = default;

namespace {
uint32_t s_structSlotCount = 0;
MethodBinder s_methodBinder = nullptr;

SharedString* NewRecord() {
    auto* rec = static_cast<SharedString*>(KN_ALLOC(sizeof(SharedString)));
    if (!rec) return nullptr;
    rec->text = nullptr;
    new (&rec->refCount) std::atomic<int32_t>(1);
    rec->length = 0;
    return rec;
}

// Short texts live in the record's own block, right behind it: one block to
// make and free instead of two. Longer ones keep a block of their own, so an
// append that outgrows the record leaves at most this much behind.
constexpr uint64_t kInlineTextMax = 480;
inline char* InlineText(SharedString* rec) { return reinterpret_cast<char*>(rec + 1); }
inline bool HasInlineText(const SharedString* rec) { return rec->text == reinterpret_cast<const char*>(rec + 1); }

// A record (count 1) for len bytes of text, their room allocated with it
// (and headroom bytes more for appends) when short; the text is
// NUL-terminated at len, the bytes before it the caller's to fill. Null when
// memory runs out.
SharedString* NewRecordForText(uint64_t len, char** text, uint64_t headroom = 0) {
    if (len > kInlineTextMax) {
        char* t = static_cast<char*>(KN_ALLOC(len + 1));
        if (!t) return nullptr;
        SharedString* rec = NewRecord();
        if (!rec) {
            KN_FREE(t);
            return nullptr;
        }
        t[len] = 0;
        rec->text = t;
        rec->length = (int32_t)(len & 0x7fffffff);
        *text = t;
        return rec;
    }
    auto* rec = static_cast<SharedString*>(KN_ALLOC(sizeof(SharedString) + len + 1 + headroom));
    if (!rec) return nullptr;
    char* t = InlineText(rec);
    t[len] = 0;
    rec->text = t;
    new (&rec->refCount) std::atomic<int32_t>(1);
    rec->length = (int32_t)(len & 0x7fffffff);
    *text = t;
    return rec;
}

// A record holding a copy of len bytes of text.
SharedString* NewStringRecord(const char* text, uint64_t len) {
    char* t = nullptr;
    SharedString* rec = NewRecordForText(len, &t);
    if (rec && len) std::memcpy(t, text, len);
    return rec;
}

char* CopyText(const char* text, size_t len) {
    char* t = static_cast<char*>(KN_ALLOC(len + 1));
    if (!t) return nullptr;
    std::memcpy(t, text, len);
    t[len] = 0;
    return t;
}
}  // namespace

void SharedString_Release(SharedString* rec) {
    if (!rec || SharedString_IsKept(rec)) return;
    // acq_rel: the thread that drops the last reference sees every write made
    // through the other references before it frees the text.
    if (rec->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // A text never long enough to have facts kept has none to forget (a
    // record's text only ever grows).
    if (rec->Length() >= kStringFactsKeptFrom) String_ForgetFacts(rec);
    if (rec->length >= 0 && rec->text && !HasInlineText(rec)) KN_FREE(const_cast<char*>(rec->text));
    rec->text = nullptr;
    rec->length = 0;
    KN_FREE(rec);
}

SharedString* SharedString_Create(const char* text) {
    if (!text) return NewRecord();
    return NewStringRecord(text, std::strlen(text));
}

SharedString* SharedString_Concat(const SharedString* a, const SharedString* b) {
    const uint64_t la = a && a->text ? (uint64_t)a->Length() : 0;
    const uint64_t lb = b && b->text ? (uint64_t)b->Length() : 0;
    // A join is often joined onto again (a + b + c): a little room for that
    // keeps the next appends in the same block.
    char* t = nullptr;
    SharedString* rec = NewRecordForText(la + lb, &t, 24);
    if (!rec) return nullptr;
    if (la) std::memcpy(t, a->text, la);
    if (lb) std::memcpy(t + la, b->text, lb);
    return rec;
}

bool SharedString_AppendInPlace(SharedString* s, const char* text, uint32_t n) {
    // Count 1 seen by the holder of that one reference cannot change under
    // it: nobody else can take a new one.
    if (!s || s->length < 0 || s->refCount.load(std::memory_order_acquire) != 1) return false;
    const uint64_t len = (uint64_t)s->length;
    const uint64_t need = len + n + 1;
    if (need - 1 > 0x7fffffffu) return false;
    if (n == 0) return true;
    char* old = const_cast<char*>(s->text);
    // Text taken from s itself is found again by its offset after a move.
    const bool own = old && text >= old && text <= old + len;
    const uint64_t ownAt = own ? (uint64_t)(text - old) : 0;
    char* block = old;
    // Text inside the record's block has the room that block has behind it;
    // when it moves out, the record keeps the block (nothing is freed).
    const bool inlined = HasInlineText(s);
    const uint64_t room = !old ? 0 : inlined ? MemoryManager::GetSize64(s) - sizeof(SharedString) : MemoryManager::GetSize64(old);
    if (room < need) {
        // Headroom of half again, so a run of appends copies each byte a
        // bounded number of times.
        uint64_t cap = need + (need >> 1);
        if (cap > 0x80000000ull) cap = 0x80000000ull;
        block = static_cast<char*>(KN_ALLOC(cap));
        if (!block) return false;
        if (old) {
            std::memcpy(block, old, len);
            if (!own && !inlined) {
                KN_FREE(old);
                old = nullptr;
            }
        }
    }
    const char* from = own ? block + ownAt : text;
    std::memmove(block + len, from, n);
    block[len + n] = 0;
    if (own && block != old && !inlined) KN_FREE(old);
    // Facts kept about the old text no longer hold.
    if ((int64_t)len >= kStringFactsKeptFrom) String_ForgetFacts(s);
    s->text = block;
    s->length = (int32_t)(len + n);
    return true;
}

void RValue_ReleaseOwnedPtr(RValue* v) {
    auto* obj = static_cast<RValueOwnedObject*>(v->ptr);
    v->ptr = nullptr;
    delete obj;
}

void RValue_CopyObjectBarrier(ZQObjectBase* top, const RValue* src) {
    const uint32_t k = src->kind & KIND_MASK;
    if (k == VALUE_OBJECT) {
        GC_WriteBarrier(top, src->pObj);
    } else if (k == VALUE_ARRAY) {
        GC_WriteBarrier(top, src->pArray->holder);
    }
}

void RValue_InitObject(RValue* v, ZQObjectBase* obj) {
    v->pObj = obj;
    v->flags = 0;
    v->kind = VALUE_OBJECT;
    if (obj) GC_WriteBarrier(GC_TopRoot(), obj);
}

void RValue_InitString(RValue* v, const char* text) {
    v->pString = SharedString_Create(text);
    v->kind = VALUE_STRING;
}

void RValue_SetString(RValue* v, const char* text) {
    // The copy is made before the old payload goes, so a text that only this
    // value keeps alive may be passed in.
    SharedString* rec = SharedString_Create(text);
    if (RValue_IsOwningKind(v->kind)) RValue_Release(v);
    v->pString = rec;
    v->flags = 0;
    v->kind = VALUE_STRING;
}

void RValue_InitStringN(RValue* v, const char* text, uint32_t len) {
    SharedString* rec = text ? NewStringRecord(text, len) : NewRecord();
    v->pString = rec;
    v->kind = VALUE_STRING;
}

void RValue_AdoptString(RValue* v, char* text, uint32_t len) {
    SharedString* rec = NewRecord();
    if (rec) {
        rec->text = text;
        rec->length = text ? (int32_t)(len & 0x7fffffff) : 0;
    } else if (text) {
        KN_FREE(text);
    }
    v->pString = rec;
    v->flags = 0;
    v->kind = VALUE_STRING;
}

void RValue_InitBorrowedString(RValue* v, const char* text) {
    SharedString* rec = NewRecord();
    if (rec && text) {
        rec->text = text;
        rec->length = (int32_t)((uint32_t)std::strlen(text) | 0x80000000u);
    }
    v->pString = rec;
    v->kind = VALUE_STRING;
}

void RValue_InitStringRecord(RValue* v, const SharedString* src) {
    SharedString* rec = NewRecord();
    if (rec && src) {
        rec->text = src->text;
        rec->refCount.store(src->refCount.load(std::memory_order_relaxed), std::memory_order_relaxed);
        rec->length = src->length;
    }
    v->pString = rec;
    v->kind = VALUE_STRING;
}

void RValue_SetStringRecord(RValue* v, const SharedString* src) {
    if (RValue_IsOwningKind(v->kind)) RValue_Release(v);
    v->flags = 0;
    RValue_InitStringRecord(v, src);
}

void RValue_SetStructSlotCount(uint32_t count) { s_structSlotCount = count; }
uint32_t RValue_GetStructSlotCount() { return s_structSlotCount; }
void RValue_SetMethodBinder(MethodBinder binder) { s_methodBinder = binder; }

void RValue_InitStruct(RValue* v) {
    ZQObjectBase* obj = ZQObjectBase_Alloc(s_structSlotCount, VALUE_UNSET, OBJECT_KIND_DEFAULT, false);
    v->pObj = obj;
    v->flags = 0;
    v->kind = VALUE_OBJECT;
}

static CScriptRef* NewScriptRef() {
    auto* ref = new CScriptRef(s_structSlotCount, VALUE_UNSET);
    if (ref) Object_Register(ref, OBJECT_KIND_SCRIPTREF);
    return ref;
}

void RValue_InitScriptRef(RValue* v) {
    v->pObj = NewScriptRef();
    v->flags = 0;
    v->kind = VALUE_OBJECT;
}

void RValue_InitMethod(RValue* v, BuiltinHandler handler, ZQObjectBase* boundSelf) {
    CScriptRef* ref = NewScriptRef();
    v->pObj = ref;
    v->flags = 0;
    v->kind = VALUE_OBJECT;
    if (!ref) return;
    ref->m_callBuiltin = handler;
    if (boundSelf) {
        ref->m_boundSelf.pObj = boundSelf;
        ref->m_boundSelf.flags = 0;
        ref->m_boundSelf.kind = VALUE_OBJECT;
        GC_WriteBarrier(ref, boundSelf);
    }
    if (s_methodBinder) s_methodBinder(ref, handler);
}

const char* RValue_KindNameOf(uint32_t kindWord) {
    static const char* const names[16] = {"number", "string", "array",  "ptr",  "vec3", "undefined",
                                          "struct", "int32",  "vec4",   "vec44", "int64", "accessor",
                                          "null",   "bool",   "iterator", "ref"};
    uint32_t k = kindWord & KIND_MASK;
    return k < 16 ? names[k] : "unknown";
}

const char* RValue_KindName(const RValue* v) {
    uint32_t k = v->kind & KIND_MASK;
    if (k == VALUE_OBJECT && v->pObj && v->pObj->m_objectKind == OBJECT_KIND_SCRIPTREF) return "method";
    return RValue_KindNameOf(k);
}

const char* RefType_Name(int32_t code) {
    switch (code) {
        case REFTYPE_OBJECT: return "object";
        case REFTYPE_SPRITE: return "sprite";
        case REFTYPE_SOUND: return "sound";
        case REFTYPE_ROOM: return "room";
        case REFTYPE_BACKGROUND: return "background";
        case REFTYPE_PATH: return "path";
        case REFTYPE_SCRIPT: return "script";
        case REFTYPE_FONT: return "font";
        case REFTYPE_TIMELINE: return "timeline";
        case REFTYPE_TILES: return "tiles";
        case REFTYPE_SHADER: return "shader";
        case REFTYPE_SEQUENCE: return "sequence";
        case REFTYPE_ANIMCURVE: return "animcurve";
        case REFTYPE_PARTICLESYSTEM_RESOURCE: return "particle system resource";
        case REFTYPE_DS_LIST: return "ds_list";
        case REFTYPE_DS_MAP: return "ds_map";
        case REFTYPE_DS_GRID: return "ds_grid";
        case REFTYPE_DS_QUEUE: return "ds_queue";
        case REFTYPE_DS_STACK: return "ds_stack";
        case REFTYPE_DS_PRIORITY: return "ds_priority";
        case REFTYPE_INSTANCE: return "instance";
        case REFTYPE_DBGREF: return "dbgref";
        case REFTYPE_PARTICLESYSTEM_INSTANCE: return "particle system instance";
        case REFTYPE_PARTICLE_EMITTER: return "particle emitter";
        case REFTYPE_PARTICLE_TYPE: return "particle type";
        case REFTYPE_BUFFER: return "buffer";
        case REFTYPE_VERTEX_BUFFER: return "vertex buffer";
        case REFTYPE_VERTEX_FORMAT: return "vertex format";
        case REFTYPE_SURFACE: return "surface";
        case REFTYPE_TIME_SOURCE: return "time source";
        default: return "unknown";
    }
}

char* String_Duplicate(const char* text) {
    if (!text) return nullptr;
    return CopyText(text, std::strlen(text));
}

char* String_Concat(const char* a, const char* b) {
    if (!a && !b) return nullptr;
    if (!a) return String_Duplicate(b);
    if (!b) return String_Duplicate(a);
    size_t la = std::strlen(a), lb = std::strlen(b);
    char* t = static_cast<char*>(KN_ALLOC(la + lb + 1));
    if (!t) return nullptr;
    std::memcpy(t, a, la);
    std::memcpy(t + la, b, lb + 1);
    return t;
}

uint32_t String_BoundedLength(const char* buffer, uint32_t n) {
    if (!buffer) return 0;
    const void* z = std::memchr(buffer, 0, n);
    return z ? (uint32_t)(static_cast<const char*>(z) - buffer) : n;
}

void VM_FreeMemory(void* block) {
    if (block) KN_FREE(block);
}
