// Script objects: the base record of every script-visible object (structs,
// instances, method values, weak references, array holders, the collector's
// root container and engine proxies), its property storage, the pool of value
// cells, the object slot table and the per-kind free lists of records.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/RValue.h"

template <typename K, typename V, typename H>
class CHashMap;
struct HashKey_VarId;
struct GCDeferral;

// Object kinds.
enum ObjectKind : int32_t {
    OBJECT_KIND_DEFAULT = 0,
    OBJECT_KIND_INSTANCE = 1,
    OBJECT_KIND_ACCESSOR = 2,
    OBJECT_KIND_SCRIPTREF = 3,
    OBJECT_KIND_PROPERTY = 4,
    OBJECT_KIND_ARRAY = 5,
    OBJECT_KIND_WEAKREF = 6,
    OBJECT_KIND_CONTAINER = 7,  // root container and engine proxies
    OBJECT_KIND_SEQUENCE_FIRST = 8,
    OBJECT_KIND_SEQUENCE_LAST = 18,
    OBJECT_KIND_NINESLICE = 20,
    OBJECT_KIND_FILTERHOST = 21,
    OBJECT_KIND_EFFECTINSTANCE = 22,
    OBJECT_KIND_SKELETONSKIN = 23,
    OBJECT_KIND_AUDIOBUS = 26,
    OBJECT_KIND_AUDIOEFFECT = 27,
    OBJECT_KIND_ZIPFILE = 28,
    OBJECT_KIND_STRUCT = 29,  // constructed structs and native-class prototypes
    OBJECT_KIND_COUNT = 30,
};

class ZQObjectBase;
// A native getter's whole read written as a plain function, for the
// interpreter's member reads: for an object the getter would answer with a
// real, it stores that real and answers true; for any other object it
// answers false (and the getter runs). It may neither raise, allocate nor run
// code: the interpreter calls it in the middle of its loop.
using PlainRealRead = bool (*)(const ZQObjectBase* obj, double* out);
// A property object's pointer slots: the object it is bound to (null: the
// object it is read through), the getter, the setter and the getter's plain
// read (null: none).
constexpr uint32_t kPropertySlots = 4;
constexpr uint32_t kPropertyPlainReadSlot = 3;

// A plain read that is no more than the load of a number field of the
// object's record, for objects of one kind, is also described as that field,
// so the interpreter loads it without calling anything. The description is
// one word, kept in the flags of the plain read's slot (0: the read is not
// such a load): the field's byte offset from the object (low 16 bits), its
// type (4 bits) and the object kind the read answers for (high 12 bits).
// Other kinds are answered false, as the read answers them.
enum PlainFieldType : uint32_t {
    PLAIN_FIELD_FLOAT = 1,
    PLAIN_FIELD_DOUBLE = 2,
    PLAIN_FIELD_INT32 = 3,
    PLAIN_FIELD_UINT32 = 4,
    PLAIN_FIELD_BOOL = 5,
    PLAIN_FIELD_INT64 = 6,
    PLAIN_FIELD_UINT8 = 7,
    PLAIN_FIELD_INT16 = 8,
    PLAIN_FIELD_UINT16 = 9,
};
// The word for a field (0 when it does not fit the word).
constexpr uint32_t PlainField_Pack(int32_t objectKind, uint32_t type, int64_t offset) {
    if (objectKind < 0 || objectKind > 0xfff || type == 0 || type > 15 || offset < 0 || offset > 0xffff) return 0;
    return (uint32_t(objectKind) << 20) | (type << 16) | uint32_t(offset);
}
// How a native class's accessor row gives its plain read: the
// function and, when it is a field load, what gives its description (a
// function, so the rows stay constants: the offset is known only at run
// time).
struct PlainReadSpec {
    PlainRealRead read = nullptr;
    uint32_t (*field)() = nullptr;
    constexpr PlainReadSpec() = default;
    constexpr PlainReadSpec(std::nullptr_t) {}
    constexpr PlainReadSpec(PlainRealRead r, uint32_t (*f)() = nullptr) : read(r), field(f) {}
};

// Object flags.
constexpr uint32_t OBJFLAG_EXTENSIBLE = 0x1;
constexpr uint32_t OBJFLAG_DISPOSED = 0x2;
constexpr uint32_t OBJFLAG_CONSTRUCTOR = 0x4;
constexpr uint32_t OBJFLAG_CLASSNAME_FIXED = 0x8;
constexpr uint32_t OBJFLAG_GRAY = 0x10;
constexpr uint32_t OBJFLAG_REMEMBERED = 0x20;

// Property attribute bits in a property cell's flags word.
constexpr uint32_t PROPFLAG_ENUMERABLE = 0x1;
constexpr uint32_t PROPFLAG_CONFIGURABLE = 0x2;
constexpr uint32_t PROPFLAG_WRITABLE = 0x4;

// Whole-value index of indexed reads and writes.
constexpr int32_t ARRAY_INDEX_WHOLE = (int32_t)0x80000000;

using PropertyMap = CHashMap<int32_t, RValue*, HashKey_VarId>;

class ZQObjectBase;
class CWeakRef;

// Per-object property hooks, installed by the struct runtime.
using GetOwnPropertyHook = void (*)(ZQObjectBase* obj, RValue* out, const char* name);
using DeletePropertyHook = void (*)(ZQObjectBase* obj, RValue* out, const char* name, bool strict);
using DefineOwnPropertyHook = int (*)(ZQObjectBase* obj, const char* name, RValue* value, bool throwOnFail);

class CInstanceBase {
public:
    RValue* m_slots = nullptr;  // cells indexed directly by variable id

    virtual ~CInstanceBase() = default;
    virtual RValue* GetSlot(int32_t id) = 0;
    virtual RValue* GetOwnSlot(int32_t id) = 0;
};

class ZQObjectBase : public CInstanceBase {
public:
    // With the slot array before them, what a member lookup reads (the map,
    // the slot count, the kind, the last lookup below) fills the record's
    // first 48 bytes: one cache line for a record that starts on one (an
    // instance's does).
    PropertyMap* m_properties = nullptr;
    uint32_t m_slotCount = 0;
    int32_t m_objectKind = OBJECT_KIND_DEFAULT;
    // Two words with one use at a time. While the object is pooled they link
    // it on a free list. While it is live they remember the last lookup of
    // the VM's member reads and writes in its map: the cell and its key, the
    // id with the cell count g_PropertyCellEpoch it was found under. Taking
    // an object from a pool clears the links, and a cleared cell never
    // answers.
    union {
        struct {
            ZQObjectBase* m_nextFree = nullptr;
            ZQObjectBase* m_prevFree = nullptr;
        };
        struct {
            RValue* m_lastCell;
            uint64_t m_lastCellKey;
        };
    };
    ZQObjectBase* m_prototype = nullptr;
    const char* m_className = nullptr;
    GetOwnPropertyHook m_getOwnHook = nullptr;
    DeletePropertyHook m_deleteHook = nullptr;
    DefineOwnPropertyHook m_defineHook = nullptr;
    CWeakRef** m_weakRefs = nullptr;
    uint32_t m_weakRefCount = 0;
    uint32_t m_flags = OBJFLAG_EXTENSIBLE;
    uint32_t m_slotCapacity = 0;
    uint32_t m_reserved = 0;
    uint32_t m_markEpoch = 0;
    int32_t m_generation = 0;
    uint32_t m_birthEpoch = 0;
    int32_t m_tableSlot = -1;
    uint32_t m_defaultCellKind = VALUE_UNSET;
    uint32_t m_mapStamp = 0;

    // Constructor for subclasses: no table slot yet (see Object_Register).
    ZQObjectBase(uint32_t slotCount, uint32_t defaultCellKind);
    ~ZQObjectBase() override;

    // Operations every subclass answers, in their order.
    RValue* GetSlot(int32_t id) override;
    RValue* GetOwnSlot(int32_t id) override;
    virtual bool Mark(uint32_t* bitmap, uint32_t bitCount);
    virtual bool MarkSelf(uint32_t* bitmap, uint32_t bitCount);
    virtual bool MarkChildren(uint32_t* bitmap, uint32_t bitCount);
    virtual void Release(bool keepSmallMap);
    virtual void ReleaseDeferred(bool keepSmallMap, GCDeferral* defer);
    virtual void DetachWeakRefs();
    virtual RValue* GetDisposeMethod();

    // Releases every slot and property value (map cells of kinds 1 and 2 go to
    // the deferral record when one is given) and clears the prototype.
    void ReleaseValues(bool keepSmallMap, GCDeferral* defer);

    bool IsExtensible() const { return (m_flags & OBJFLAG_EXTENSIBLE) != 0; }
    RValue* FindSlot(int32_t id) const;  // map lookup only
    RValue* FindOrAllocSlot(int32_t id);
    // Cell of a slot-array id when the object has one, else null.
    RValue* SlotCell(int32_t id) const {
        return ((uint32_t)id < m_slotCount && m_slots) ? &m_slots[id] : nullptr;
    }

    bool HasMember(const char* name);
    RValue* FindMember(const char* name);
    RValue* GetOrAddMember(const char* name);
    static void CopyProperties(ZQObjectBase* dst, ZQObjectBase* src);

    void AddWeakRef(CWeakRef* ref);
    void RemoveWeakRef(CWeakRef* ref);

    void AddAccessor(const char* name, bool isStatic, ZQObjectBase* target, NativeCallback getter,
                     NativeCallback setter, uint32_t propFlags, PlainRealRead plainRead = nullptr,
                     uint32_t plainField = 0);

    // Typed property setters: no-ops on a non-extensible object.
    void AddObject(const char* name, ZQObjectBase* value, uint32_t propFlags);
    void AddBool(const char* name, bool value, uint32_t propFlags);
    void AddInt(const char* name, int64_t value, uint32_t propFlags);
    void AddReal(const char* name, double value, uint32_t propFlags);
    void AddInt64(const char* name, int64_t value, uint32_t propFlags);
    void AddString(const char* name, const char* value, uint32_t propFlags);
    void AddPtr(const char* name, void* value, uint32_t propFlags);
    void AddNull(const char* name, uint32_t propFlags);
    void AddValue(const char* name, const RValue* value, uint32_t propFlags);

    // Number of properties in the map (0 when none).
    int PropertyCount() const;

    // Record allocation through the memory manager.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* p);

protected:
    RValue* ResolveSetterCell(const char* name);
};

// Whether an object is a game instance; null is none. Script code runs with
// a struct or the global object as self too, so anything that needs an
// instance's fields asks this first. An instance record starts with its
// object record: where the instance class is complete its pointer converts
// here as it is; where it is only declared, the caller casts it.
inline bool IsInstanceObject(const ZQObjectBase* o) { return o && o->m_objectKind == OBJECT_KIND_INSTANCE; }

// Method and function values (object kind 3).
class CScriptRef : public ZQObjectBase {
public:
    struct CScript* m_callScript = nullptr;  // script to run
    struct CCode* m_callCode = nullptr;      // used when m_callScript is null
    BuiltinHandler m_callBuiltin = nullptr;  // native handler
    RValue m_scope;                          // bound static (marked)
    RValue m_boundSelf;                      // bound self: kind 6 or unset
    ZQObjectBase* m_methodPrototype = nullptr;
    NativeCallback m_nativeCallback = nullptr;                       // argument-pointer form
    int (*m_hasInstance)(ZQObjectBase* fn, RValue* value) = nullptr;  // instance test
    BuiltinHandler m_construct = nullptr;                            // construct callback

    CScriptRef(uint32_t slotCount, uint32_t defaultCellKind);
    ~CScriptRef() override;
    void Release(bool keepSmallMap) override;
    void ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) override;
    bool Mark(uint32_t* bitmap, uint32_t bitCount) override;
};

// ---------------------------------------------------------------------------
// Object lifetime.

ZQObjectBase* ZQObjectBase_Alloc(uint32_t slotCount, uint32_t defaultCellKind, int32_t objectKind, bool makeSlots);
// Gives a subclass-constructed object its table slot and birth generation.
void Object_Register(ZQObjectBase* obj, int32_t objectKind);
void ZQObjectBase_Free(ZQObjectBase* obj, bool keepSmallMap);
void ZQObjectBase_FreeDeferred(ZQObjectBase* obj, bool keepSmallMap, GCDeferral* defer);
void ZQObjectBase_FreeAllPooled();
// Spends up to budgetMicros (measured with now) deleting pooled records, kind
// by kind from the head of each list, reading the clock after every 8th
// record of a list; what is left stays pooled. False when time ran out.
bool ZQObjectBase_FinalisePooled(int64_t budgetMicros, int64_t (*now)());
// Main thread, collector thread idle: puts the thread's recycled records in
// front of the global per-kind lists.
void ZQObjectBase_SpliceKindLists(GCDeferral* defer);
// Records on a kind's free list (diagnostics and tests).
int ZQObjectBase_PooledCount(int32_t objectKind);

// ---------------------------------------------------------------------------
// Value cells of property maps.

// Bumped whenever cells leave a property map (a member removed, an object's
// values released or replaced), before they can be reused: a cached cell
// address taken at an earlier count may be stale, one taken at the current
// count is still the member's cell. Any thread may bump it.
extern std::atomic<uint32_t> g_PropertyCellEpoch;
inline void ValueCells_NoteRemoved() { g_PropertyCellEpoch.fetch_add(1, std::memory_order_relaxed); }

RValue* ValueCell_Alloc();
// Returns a cell to the private free list (main thread).
void ValueCell_Free(RValue* cell);
// A cell straight from the pool (any thread; the pool has its own lock).
RValue* ValueCell_AllocFromPool();
uint64_t ValueCells_BytesFree();
// Splices a chain of cells (linked through their first word) in front of the
// private free list.
void ValueCell_SpliceFree(RValue* head, RValue* tail, uint32_t count);

// ---------------------------------------------------------------------------
// The object slot table: every live object by index.

struct ObjectSlotTable {
    ZQObjectBase** slots;
    int32_t capacity;
    int32_t liveCount;
    int32_t hint;
    int32_t* freeIndices;
    int32_t freeCount;

    static int32_t Allocate(ZQObjectBase* obj);
    static void ReleaseSlot(int32_t index);
};
extern ObjectSlotTable g_ObjectSlotTable;

// ---------------------------------------------------------------------------
// Services of other modules that objects use, installed at start-up by their
// owners. Each may stay null: the object code then does without (no names
// known, accessors not read, no dispose calls).
struct ObjectServices {
    // Variable names: id of a name or -1; id of a name, adding it when new.
    int32_t (*findVariable)(const char* name);
    int32_t (*findOrAddVariable)(const char* name);
    // Id of a builtin variable of that name or -1 (accessor names).
    int32_t (*findBuiltinVariable)(const char* name);
    // Reads a value through an indexed read (whole value for accessors).
    bool (*getIndexed)(RValue* out, RValue* src, ZQObjectBase* self, int32_t index);
    // Temporary storage valid until the next main-loop pass.
    void* (*nurseryAlloc)(uint32_t bytes);
    // A property accessor object for (target, getter, setter).
    ZQObjectBase* (*propertyCreate)(ZQObjectBase* target, NativeCallback getter, NativeCallback setter);
    // Calls a callable value with obj as self (and other).
    void (*callValueSelf)(ZQObjectBase* self, RValue* fn);
    // Reads "dispose" through the prototype chain and calls it with obj as
    // self and other when callable; answers whether it called. The collector
    // runs it on unreachable plain structs before its sweep, so a dispose
    // that stores its object keeps it alive instead of leaving a dangling
    // reference.
    bool (*disposeOnFree)(ZQObjectBase* obj);
    // Whether the game is running (dispose methods only run then).
    bool (*isGameRunning)();
    // Raises a script runtime error with a fixed message.
    void (*raiseError)(const char* message);
    // Destroys an instance's attached physics object (GC_RemoveRoot).
    void (*instanceDetachPhysics)(ZQObjectBase* instance);
    // An instance joined (held true) or left the root container.
    void (*instanceRootChanged)(ZQObjectBase* instance, bool held);
    // The shared "Object" prototype (native-class set-up), may be null.
    ZQObjectBase* (*objectPrototype)();
    // Binds an object's standard property hooks (native classes).
    void (*installStandardHooks)(ZQObjectBase* obj);
    // Name of a variable id (struct text form); null when unknown.
    const char* (*variableName)(int32_t id);
};
extern ObjectServices g_ObjectServices;

// One-time set-up of the slot table and the collector's generations. Called
// explicitly at start-up; every entry point also makes sure it has run.
void ObjectModel_Init();
void ObjectModel_Shutdown();

// The plain read a description (PlainField_Pack's word, not 0) stands for:
// the field of obj as the getter's real, or false for an object of another
// kind.
// The types other than float, out of the callers' way. The value comes back
// in registers: a pointer to the caller's double handed to a call that is
// not inlined would keep that double in memory on the float path too, and a
// loop reading a field would wait on the store and the load back.
struct PlainFieldValue {
    double value;
    bool ok;
};
__attribute__((noinline)) inline PlainFieldValue PlainField_LoadOther(const char* p, uint32_t type) {
    switch (type) {
    case PLAIN_FIELD_DOUBLE: { double v; std::memcpy(&v, p, sizeof v); return {v, true}; }
    case PLAIN_FIELD_INT32: { int32_t v; std::memcpy(&v, p, sizeof v); return {double(v), true}; }
    case PLAIN_FIELD_UINT32: { uint32_t v; std::memcpy(&v, p, sizeof v); return {double(v), true}; }
    case PLAIN_FIELD_BOOL: { bool v; std::memcpy(&v, p, sizeof v); return {v ? 1.0 : 0.0, true}; }
    case PLAIN_FIELD_INT64: { int64_t v; std::memcpy(&v, p, sizeof v); return {double(v), true}; }
    case PLAIN_FIELD_UINT8: { uint8_t v; std::memcpy(&v, p, sizeof v); return {double(v), true}; }
    case PLAIN_FIELD_INT16: { int16_t v; std::memcpy(&v, p, sizeof v); return {double(v), true}; }
    case PLAIN_FIELD_UINT16: { uint16_t v; std::memcpy(&v, p, sizeof v); return {double(v), true}; }
    default: return {0.0, false};
    }
}
// Always inline: the interpreter's fused reads call it, and a call there
// makes the run loop save and restore registers around a single load.
__attribute__((always_inline)) inline bool PlainField_Load(const ZQObjectBase* obj, uint32_t field, double* out) {
    if (obj->m_objectKind != int32_t(field >> 20)) return false;
    const char* p = reinterpret_cast<const char*>(obj) + (field & 0xffff);
    const uint32_t type = (field >> 16) & 15;
    if (__builtin_expect(type == PLAIN_FIELD_FLOAT, 1)) {
        float f;
        std::memcpy(&f, p, sizeof f);
        *out = double(f);
        return true;
    }
    const PlainFieldValue r = PlainField_LoadOther(p, type);
    if (r.ok) *out = r.value;
    return r.ok;
}

// Text form of a struct: "{ name : value, ... }" over the object and then
// each prototype; the result becomes a new string.
void Struct_ToString(RValue* result, ZQObjectBase* obj);

// Native classes: class name, extensible flag, hooks and a shared prototype
// kept in holder (built on first use with one accessor per row).
// plainRead: see PlainRealRead.
struct NativeAccessorRow {
    const char* name;
    NativeCallback getter;
    NativeCallback setter;
    PlainReadSpec plainRead = nullptr;
};
void JS_SetupNativeClass(ZQObjectBase* obj, ZQObjectBase** prototypeHolder, const char* className,
                         const char* prototypeClassName, const NativeAccessorRow* rows, int count);
