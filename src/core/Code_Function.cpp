// The builtin-function table: registration in a fixed order, lookup by
// name, the one number space of builtins, scripts and methods.
#include "core/Code_Function.h"

#include <cstring>

#include "core/Builtin_Fast.h"
#include "core/Error_Raise.h"
#include "core/Hash.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/Prefault.h"
#include "core/PreStep.h"

BuiltinTable g_BuiltinTable;
RFunction* g_CurrentBuiltin = nullptr;
FunctionLookups g_FunctionLookups;
CodeList g_CodeList;
CodeListServices g_CodeListServices;
BuiltinGates g_BuiltinGates;

PreStepHooks g_PreStep;

namespace {

// Names to 32-bit values (an entry index, or a provided table and row), by
// open addressing over 8-byte slots that keep each name's hash; the name
// itself is read back through the value. Start-up fills one with some 2,600
// names and one with every handler row the modules provide, so the slots
// stay small and the tables at most 3/4 full: every byte of them is touched
// at start-up.
class HashedNames {
public:
    static constexpr uint32_t kEmpty = 0xffffffffu;

    struct Slot {
        uint32_t hash;
        uint32_t value;
    };

    // `storage`, when given, holds `capacity` slots for as long as the table
    // lives (it is never freed here); the table moves to the heap if it
    // grows past it.
    explicit HashedNames(uint32_t capacity, Slot* storage = nullptr)
    {
        if (storage) {
            m_slots = storage;
            m_mask = capacity - 1;
            m_owned = false;
            Clear(capacity);
        } else {
            Allocate(capacity);
        }
    }
    ~HashedNames() { Release(m_slots); }
    HashedNames(const HashedNames&) = delete;
    HashedNames& operator=(const HashedNames&) = delete;

    // The value stored for the name (nameOf(value) gives a stored name), or
    // null.
    template <typename NameOf>
    uint32_t* Find(uint32_t hash, const char* name, NameOf nameOf) const
    {
        if (!m_slots) return nullptr;
        for (uint32_t i = hash & m_mask;; i = (i + 1) & m_mask) {
            Slot& s = m_slots[i];
            if (s.value == kEmpty) return nullptr;
            if (s.hash == hash && SameName(nameOf(s.value), name)) return &s.value;
        }
    }

    // The value stored for the name, or `value` stored for it when it is
    // absent (*added tells which), in one probe; null when the table could
    // not grow to take it.
    template <typename NameOf>
    uint32_t* FindOrAdd(uint32_t hash, const char* name, NameOf nameOf, uint32_t value, bool* added)
    {
        *added = false;
        if ((m_count + 1) * 4 > (m_mask + 1) * 3) {
            if (uint32_t* found = Find(hash, name, nameOf)) return found;
            if (!Grow()) return nullptr;
        }
        if (!m_slots) return nullptr;
        for (uint32_t i = hash & m_mask;; i = (i + 1) & m_mask) {
            Slot& s = m_slots[i];
            if (s.value == kEmpty) {
                s = Slot{hash, value};
                ++m_count;
                *added = true;
                return &s.value;
            }
            if (s.hash == hash && SameName(nameOf(s.value), name)) return &s.value;
        }
    }

private:
    // Rows and handler tables in different files usually share one copy of
    // a name's text (the linker merges equal literals), so most matches need
    // no comparison.
    static bool SameName(const char* stored, const char* name)
    {
        return stored == name || std::strcmp(stored, name) == 0;
    }

    void Allocate(uint32_t capacity)
    {
        m_slots = static_cast<Slot*>(KN_ALLOC(uint64_t(capacity) * sizeof(Slot)));
        m_mask = m_slots ? capacity - 1 : 0;
        m_owned = true;
        if (m_slots) Clear(capacity);
    }

    void Clear(uint32_t capacity)
    {
        // Every value byte 0xff is an empty slot. The fill touches every
        // page: they are mapped in one call first.
        Prefault_Write(m_slots, uint64_t(capacity) * sizeof(Slot));
        std::memset(m_slots, 0xff, uint64_t(capacity) * sizeof(Slot));
    }

    void Release(Slot* slots) const
    {
        if (m_owned) KN_FREE(slots);
    }

    void Place(uint32_t hash, uint32_t value)
    {
        uint32_t i = hash & m_mask;
        while (m_slots[i].value != kEmpty) i = (i + 1) & m_mask;
        m_slots[i] = Slot{hash, value};
    }

    bool Grow()
    {
        Slot* old = m_slots;
        const bool oldOwned = m_owned;
        const uint32_t oldSize = old ? m_mask + 1 : 0;
        Allocate(oldSize ? oldSize * 2 : 64);
        if (!m_slots) {
            m_slots = old;
            m_mask = oldSize ? oldSize - 1 : 0;
            m_owned = oldOwned;
            return false;
        }
        for (uint32_t i = 0; i < oldSize; ++i)
            if (old[i].value != kEmpty) Place(old[i].hash, old[i].value);
        if (oldOwned) KN_FREE(old);
        return true;
    }

    Slot* m_slots = nullptr;
    uint32_t m_mask = 0;
    uint32_t m_count = 0;
    bool m_owned = true;
};

// Room for the two name tables the runner's own registration fills (some
// 2,600 names each, at most 3/4 full) in the program image: no block of the
// memory manager's is touched for them at start-up. One table at a time uses
// each; a larger one goes to the heap.
constexpr uint32_t kStaticNameSlots = 4096;
HashedNames::Slot s_nameSlots[kStaticNameSlots];
HashedNames::Slot s_providedSlots[kStaticNameSlots];

// A builtin name with its hash, computed once per name: registering a row
// looks the name up in the provided handlers and the name index.
struct NameKey {
    const char* text;
    uint32_t hash;
};
NameKey KeyOf(const char* name) { return NameKey{name, Builtin_NameHash(name)}; }

// Builtins whose own work reads and writes no instance's record: printing,
// the clock, global variables, numbers, texts and arrays. A step may leave
// instances' pre-steps due across calls of these (any code they run goes
// through the interpreter, which catches instances up itself); any other
// builtin catches every instance up first. A name belongs here only when
// nothing its handler does can reach an instance.
constexpr const char* kLeavesInstances[] = {
    "$PRINT", "show_debug_message", "get_timer", "variable_global_exists", "variable_global_get", "variable_global_set",
    "is_real", "is_numeric", "is_string", "is_bool", "is_array", "is_undefined", "is_struct", "is_method",
    "real", "string", "int64", "bool", "abs", "sign", "floor", "ceil", "round", "frac", "sqrt", "sqr", "power",
    "exp", "ln", "log2", "log10", "min", "max", "mean", "median", "clamp", "lerp", "sin", "cos", "tan", "arcsin",
    "arccos", "arctan", "arctan2", "dsin", "dcos", "dtan", "darcsin", "darccos", "darctan", "darctan2",
    "degtorad", "radtodeg", "point_distance", "point_direction", "lengthdir_x", "lengthdir_y", "angle_difference",
    "random", "random_range", "irandom", "irandom_range", "choose", "string_length", "string_char_at",
    "string_copy", "string_pos", "string_upper", "string_lower", "string_repeat", "string_replace_all",
    "string_concat", "string_join", "array_length", "array_push", "array_pop", "array_create",
    "keyboard_check", "keyboard_check_pressed", "keyboard_check_released", "mouse_check_button",
    "mouse_check_button_pressed", "mouse_check_button_released", "instance_exists", "instance_number",
    "event_inherited", "event_user", "event_perform", "script_execute",
    // Made instances have no pre-step in the step they are made in; the
    // nearest and furthest go by positions, which a pre-step leaves alone.
    "instance_create_depth", "instance_create_layer", "instance_find", "instance_nearest", "instance_furthest",
    "motion_set", "motion_add", "sprite_exists", "sprite_get_number", "room_goto", "room_goto_next",
    "room_goto_previous", "audio_play_sound", "audio_stop_sound", "audio_is_playing", "ds_exists", "ds_list_add",
    "ds_list_size", "ds_list_find_value", "ds_map_add", "ds_map_set", "ds_map_exists", "ds_map_find_value",
    "point_in_rectangle", "string_format", "array_get", "array_set",
};
constexpr uint32_t kLeavesInstancesCount = sizeof kLeavesInstances / sizeof kLeavesInstances[0];
// The names' hashes in an open table (registration asks for every entry).
struct LeavesInstancesTable {
    static constexpr uint32_t kSlots = 256;
    int16_t slot[kSlots];  // index into kLeavesInstances plus 1; 0 empty
    uint32_t hash[kSlots];
    constexpr LeavesInstancesTable() : slot{}, hash{} {
        for (uint32_t i = 0; i < kLeavesInstancesCount; ++i) {
            const uint32_t h = Builtin_NameHash(kLeavesInstances[i]);
            uint32_t k = h & (kSlots - 1);
            while (slot[k]) k = (k + 1) & (kSlots - 1);
            slot[k] = int16_t(i + 1);
            hash[k] = h;
        }
    }
};
static_assert(kLeavesInstancesCount < LeavesInstancesTable::kSlots / 2);
constexpr LeavesInstancesTable kLeavesInstancesTable{};

bool LeavesInstances(const NameKey& key) {
    if (!key.text) return false;
    for (uint32_t k = key.hash & (LeavesInstancesTable::kSlots - 1);; k = (k + 1) & (LeavesInstancesTable::kSlots - 1)) {
        const int16_t n = kLeavesInstancesTable.slot[k];
        if (!n) return false;
        if (kLeavesInstancesTable.hash[k] == key.hash && std::strcmp(kLeavesInstances[n - 1], key.text) == 0)
            return true;
    }
}

// Name -> index of the first entry of that name (lookups by name happen for
// every function a game's code calls, against some 2,600 entries).
HashedNames* s_nameIndex = nullptr;
const char* EntryName(uint32_t index)
{
    const char* name = index < uint32_t(g_BuiltinTable.count) ? g_BuiltinTable.entries[index].name : nullptr;
    return name ? name : "";
}

// Provided handler tables, and their names indexed once registration needs them.
struct ProvidedTable {
    const BuiltinImpl* impls;
    int32_t count;
};
// The runner provides about a hundred tables: their list starts in the
// program image and moves to the heap only past that.
constexpr int32_t kStaticProvided = 256;
ProvidedTable s_providedFirst[kStaticProvided];
ProvidedTable* s_provided = s_providedFirst;
int32_t s_providedCount = 0;
int32_t s_providedCapacity = kStaticProvided;
// Name -> provided row, as table << 16 | row (Builtin_Provide keeps both
// below 65,536).
constexpr int32_t kMaxProvided = 0x10000;
HashedNames* s_providedIndex = nullptr;
const BuiltinImpl& ProvidedRow(uint32_t value) { return s_provided[value >> 16].impls[value & 0xffffu]; }
const char* ProvidedName(uint32_t value) { return ProvidedRow(value).name; }

void IndexName(const NameKey& key, int32_t index)
{
    if (!key.text) return;
    // Sized for the runner's own names (some 2,600) at most 3/4 full, so
    // start-up never rehashes; with each name's hash kept in its slot a
    // probe past another name seldom reads the name.
    if (!s_nameIndex) s_nameIndex = new HashedNames(kStaticNameSlots, s_nameSlots);
    bool added;
    s_nameIndex->FindOrAdd(key.hash, key.text, EntryName, uint32_t(index), &added);
}

void IndexProvided(int32_t table)
{
    const ProvidedTable& t = s_provided[table];
    for (int32_t i = 0; i < t.count; ++i) {
        const BuiltinImpl& impl = t.impls[i];
        if (!impl.name || !impl.handler) continue;
        const NameKey key{impl.name, impl.hash};
        const uint32_t value = uint32_t(table) << 16 | uint32_t(i);
        // A later table's row replaces an earlier one: the last provider wins.
        bool added;
        uint32_t* stored = s_providedIndex->FindOrAdd(key.hash, key.text, ProvidedName, value, &added);
        if (stored && !added) *stored = value;
    }
}

BuiltinHandler ProvidedHandler(const NameKey& key)
{
    if (!key.text) return nullptr;
    if (!s_providedIndex) {
        // Sized once for every row provided so far (names given twice
        // count twice), at most 3/4 full.
        int64_t rows = 0;
        for (int32_t t = 0; t < s_providedCount; ++t) rows += s_provided[t].count;
        uint32_t capacity = 64;
        while (uint64_t(capacity) * 3 < uint64_t(rows) * 4 && capacity < (1u << 30)) capacity *= 2;
        s_providedIndex = new HashedNames(capacity, capacity <= kStaticNameSlots ? s_providedSlots : nullptr);
        for (int32_t t = 0; t < s_providedCount; ++t) IndexProvided(t);
    }
    const uint32_t* value = s_providedIndex->Find(key.hash, key.text, ProvidedName);
    return value ? ProvidedRow(*value).handler : nullptr;
}

// Grows the table in its steps until it holds `extra` more entries, in one
// reallocation: the capacity reached is the one adding them one by one gives.
bool ReserveEntries(int32_t extra)
{
    BuiltinTable& t = g_BuiltinTable;
    if (extra <= t.capacity - t.count) return true;
    int32_t capacity = t.capacity;
    while (capacity - t.count < extra) capacity += kBuiltinTableGrowth;
    const uint64_t bytes = uint64_t(capacity) * sizeof(RFunction);
    // Entries past the count are never read: a first table is not cleared,
    // so its spare tail costs no pages until rows reach it.
    if (!t.entries) {
        t.entries = static_cast<RFunction*>(MemoryManager::Alloc(bytes, __FILE__, __LINE__, false));
        if (!t.entries) return false;
    } else if (!MemoryManager::SetLength(t.entries, bytes, __FILE__, __LINE__)) {
        return false;
    }
    t.capacity = capacity;
    return true;
}

void RegisterKeyed(const NameKey& key, BuiltinHandler handler, int32_t argc)
{
    BuiltinTable& t = g_BuiltinTable;
    if (t.count == t.capacity && !ReserveEntries(1)) return;
    IndexName(key, t.count);
    t.entries[t.count++] =
        RFunction{key.text, handler ? handler : Builtin_ReservedHandler, argc, LeavesInstances(key)};
}

}  // namespace

void Builtin_Register(const char* name, BuiltinHandler handler, int32_t argc, int32_t /*flag*/)
{
    RegisterKeyed(KeyOf(name), handler, argc);
}

void Builtin_Provide(const BuiltinImpl* impls, int32_t count)
{
    if (!impls || count <= 0 || count > kMaxProvided || s_providedCount >= kMaxProvided) return;
    if (s_providedCount == s_providedCapacity) {
        const int32_t capacity = 2 * s_providedCapacity;
        const bool first = s_provided == s_providedFirst;
        auto* grown = static_cast<ProvidedTable*>(
            KN_REALLOC(first ? nullptr : s_provided, uint64_t(capacity) * sizeof(ProvidedTable)));
        if (!grown) return;
        if (first) std::memcpy(grown, s_providedFirst, sizeof s_providedFirst);
        s_provided = grown;
        s_providedCapacity = capacity;
    }
    s_provided[s_providedCount++] = ProvidedTable{impls, count};
    // Indexing after every earlier table keeps the last provider of a name.
    if (s_providedIndex) IndexProvided(s_providedCount - 1);
}

const char* Builtin_FindConflictingProvision()
{
    CHashMap<const char*, BuiltinHandler> seen(4096);
    for (int32_t t = 0; t < s_providedCount; ++t)
        for (int32_t i = 0; i < s_provided[t].count; ++i) {
            const BuiltinImpl& impl = s_provided[t].impls[i];
            if (!impl.name || !impl.handler) continue;
            if (BuiltinHandler* h = seen.FindValue(impl.name)) {
                if (*h != impl.handler) return impl.name;
            } else {
                seen.Insert(impl.name, impl.handler);
            }
        }
    return nullptr;
}

void Builtin_ClearProvided()
{
    if (s_provided != s_providedFirst) KN_FREE(s_provided);
    s_provided = s_providedFirst;
    s_providedCount = 0;
    s_providedCapacity = kStaticProvided;
    delete s_providedIndex;
    s_providedIndex = nullptr;
}

static bool RowGatedOut(const BuiltinRow& r)
{
    return ((r.gate & kBuiltinGateNewFormat) && !g_BuiltinGates.newFormat) ||
           ((r.gate & kBuiltinGateNotSteam) && g_BuiltinGates.steam);
}

void Builtin_RegisterRows(const BuiltinRow* rows, int32_t count)
{
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i) kept += !RowGatedOut(rows[i]);
    ReserveEntries(kept);  // on failure each row reports as it would alone
    for (int32_t i = 0; i < count; ++i) {
        const BuiltinRow& r = rows[i];
        if (RowGatedOut(r)) continue;
        const NameKey key{r.name, r.hash};
        RegisterKeyed(key, ProvidedHandler(key), r.argc);
    }
}

void Builtin_Reserve(int32_t total)
{
    if (total <= g_BuiltinTable.count || !ReserveEntries(total - g_BuiltinTable.count)) return;
    // Start-up fills what it reserves: the pages of those rows are mapped in
    // one call rather than a fault each as registration reaches them.
    RFunction* first = g_BuiltinTable.entries + g_BuiltinTable.count;
    Prefault_Write(first, uint64_t(total - g_BuiltinTable.count) * sizeof(RFunction));
}

void Builtin_ReservedHandler(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_InitUndefined(&result);
    Error_Raise("%s is not available on this runner", RFunction_GetName(g_CurrentBuiltin));
}

bool Builtin_IsReserved(int32_t index)
{
    return index >= 0 && index < g_BuiltinTable.count &&
           g_BuiltinTable.entries[index].handler == Builtin_ReservedHandler;
}

static RFunction* FindEntry(const char* name)
{
    if (!name || !s_nameIndex) return nullptr;
    const NameKey key = KeyOf(name);
    const uint32_t* index = s_nameIndex->Find(key.hash, key.text, EntryName);
    if (!index || *index >= uint32_t(g_BuiltinTable.count)) return nullptr;
    RFunction* e = &g_BuiltinTable.entries[*index];
    return e->name && std::strcmp(e->name, name) == 0 ? e : nullptr;
}

void Builtin_Replace(const char* name, BuiltinHandler handler)
{
    if (RFunction* e = FindEntry(name)) e->handler = handler ? handler : Builtin_ReservedHandler;
    Builtin_NoteChanged();
}

void Builtin_GetEntry(int32_t index, const char** name, BuiltinHandler* handler, int32_t* argc)
{
    if (index < 0 || index >= g_BuiltinTable.count) return;
    const RFunction& e = g_BuiltinTable.entries[index];
    if (name) *name = e.name;
    if (handler) *handler = e.handler;
    if (argc) *argc = e.argc;
}

int32_t Builtin_GetArgCount(int32_t function)
{
    if (function >= kFunctionExtensionBase) {
        if (!g_FunctionLookups.extensionArgCount) return -100;
        return g_FunctionLookups.extensionArgCount(function - kFunctionExtensionBase);
    }
    if (function >= kFunctionScriptBase) return -1;
    if (function < 0 || function >= g_BuiltinTable.count) return -100;
    return g_BuiltinTable.entries[function].argc;
}

bool Builtin_Find(const char* name, int32_t* function)
{
    if (function) *function = -1;
    if (!name || !*name) return false;
    int32_t found = -1;
    if (g_FunctionLookups.findScript && (found = g_FunctionLookups.findScript(name)) >= 0) {
        found += kFunctionScriptBase;
    } else if (g_FunctionLookups.findExtension && (found = g_FunctionLookups.findExtension(name)) >= 0) {
        found += kFunctionExtensionBase;
    } else if (RFunction* e = FindEntry(name); e && e->handler != Builtin_ReservedHandler) {
        found = int32_t(e - g_BuiltinTable.entries);
    } else {
        return false;
    }
    if (function) *function = found;
    return true;
}

void Builtin_Clear()
{
    delete s_nameIndex;
    s_nameIndex = nullptr;
    KN_FREE(g_BuiltinTable.entries);
    g_BuiltinTable = BuiltinTable{};
    Builtin_NoteChanged();
}

const char* RFunction_GetName(const RFunction* entry)
{
    return entry ? entry->name : "Unknown Function";
}

bool Function_IsCallableValue(const RValue* v)
{
    int64_t n;
    switch (v->Kind()) {
    case VALUE_OBJECT:
        return v->pObj && v->pObj->m_objectKind == OBJECT_KIND_SCRIPTREF;
    case VALUE_REAL:
    case VALUE_BOOL:
        if (!(v->val >= 0.0 && v->val < 2147483648.0)) return false;
        n = int64_t(v->val);
        break;
    case VALUE_INT32: n = v->v32; break;
    case VALUE_INT64: n = v->v64; break;
    case VALUE_REF:
        if (RValue_RefType(v) != REFTYPE_SCRIPT) return false;
        n = RValue_RefIndex(v);
        break;
    default:
        return false;
    }
    if (n < 0) return false;
    if (n < g_BuiltinTable.count) return true;
    if (n >= kFunctionScriptBase && n < kFunctionExtensionBase)
        return g_FunctionLookups.scriptExists && g_FunctionLookups.scriptExists(int32_t(n - kFunctionScriptBase));
    return false;
}

bool Builtin_Call(int32_t index, RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    if (index < 0 || index >= g_BuiltinTable.count) return false;
    RFunction* entry = &g_BuiltinTable.entries[index];
    RValue_Free(&result);
    RFunction* saved = g_CurrentBuiltin;
    g_CurrentBuiltin = entry;
    Builtin_Invoke(entry, result, self, other, argc, args);
    g_CurrentBuiltin = saved;
    return true;
}

void Builtin_InvokePadded(const RFunction* entry, RValue& result, CInstance* self, CInstance* other, int32_t argc,
                          RValue* args)
{
    const int32_t given = argc > 0 ? argc : 0;
    const int32_t wanted = entry->argc;
    RValue local[16];
    RValue* padded = wanted <= 16 ? local : static_cast<RValue*>(KN_ALLOC(sizeof(RValue) * size_t(wanted)));
    if (!padded) {
        entry->handler(result, self, other, argc, args);
        return;
    }
    if (given) std::memcpy(static_cast<void*>(padded), args, sizeof(RValue) * size_t(given));
    for (int32_t i = given; i < wanted; ++i) RValue_InitUndefined(&padded[i]);
    entry->handler(result, self, other, argc, padded);
    // The caller owns (and later releases) its own slots: hand back what the
    // handler left in them, and drop anything it stored past them.
    if (given) std::memcpy(static_cast<void*>(args), padded, sizeof(RValue) * size_t(given));
    for (int32_t i = given; i < wanted; ++i) RValue_Release(&padded[i]);
    if (padded != local) KN_FREE(padded);
}

int32_t CodeList_Add(int32_t codeIndex, int32_t kind)
{
    CodeList& l = g_CodeList;
    if (l.count == l.capacity) {
        int64_t capacity = l.capacity == 0
                               ? (g_CodeListServices.codeRecordCount ? g_CodeListServices.codeRecordCount() : 0)
                               : (3 * int64_t(l.capacity) + 1) / 2;
        if (capacity <= l.count || capacity > INT32_MAX / int64_t(sizeof(CCode*))) return 0;
        auto* items = static_cast<CCode**>(KN_REALLOC(l.items, uint64_t(capacity) * sizeof(CCode*)));
        if (!items) return 0;
        l.items = items;
        l.capacity = int32_t(capacity);
    }
    CCode* code = nullptr;
    bool haveCode = g_CodeListServices.haveCode && g_CodeListServices.haveCode();
    if (codeIndex != -1 && haveCode && g_CodeListServices.make) code = g_CodeListServices.make(codeIndex, kind);
    l.items[l.count] = code;
    return l.count++;
}

CCode* CodeList_Get(int32_t position)
{
    if (position < 0 || position >= g_CodeList.count) return nullptr;
    return g_CodeList.items[position];
}

void CodeList_Clear()
{
    KN_FREE(g_CodeList.items);
    g_CodeList = CodeList{};
}
