// The builtin-function table. Every script-callable function of the runner is
// one entry; the code loader resolves names to numbers once and the VM calls
// by number. One number space names every callable thing:
//   0 .. count-1      builtin (index into g_BuiltinTable)
//   100000 + n        script n of the game
//   500000 + n        native extension function n
//   -1                no function
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/PreStep.h"
#include "core/RValue.h"  // RValue, BuiltinHandler, RValue_KindName, RefType_Name

struct RFunction {
    const char* name;  // kept as given at registration, never copied or freed
    BuiltinHandler handler;
    int32_t argc;      // -1: any number
    // Known to read and write no instance's record (see core/PreStep.h): a
    // call of it leaves a step's due pre-steps due.
    bool leavesInstances = false;
};

constexpr int32_t kFunctionScriptBase = 100000;
constexpr int32_t kFunctionExtensionBase = 500000;
constexpr int32_t kBuiltinTableGrowth = 500;

struct BuiltinTable {
    RFunction* entries = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
};
extern BuiltinTable g_BuiltinTable;

// The entry whose handler is running (null when none). The caller of a
// handler saves the previous value, sets it, calls, and restores it.
extern RFunction* g_CurrentBuiltin;

void Builtin_Register(const char* name, BuiltinHandler handler, int32_t argc, int32_t flag);

// Families and handlers meet by name. A family's registrar lays down its rows
// (names, counts and order are what a game sees: numbers are resolved against
// them at load); the modules that implement names hand their handlers over
// with Builtin_Provide before the families register. A row whose name nobody
// provides is a reserved entry: it keeps its index and count, Builtin_Find
// does not find it (a game naming it stops at load), and a call by number
// raises a script error naming it.
// The hash the builtin name tables key on (0 for no name). It is a constant
// expression, so the rows and handler tables below carry their names' hashes
// from the compiler and start-up hashes none of its thousands of names.
constexpr uint32_t Builtin_NameHash(const char* name)
{
    if (!name) return 0;
    size_t n = 0;
    while (name[n]) ++n;
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Spelled byte by byte so that it stays a constant expression (the
        // compiler merges the eight reads into one little-endian load).
        const char* p = name + i;
        const uint64_t w = uint64_t(uint8_t(p[0])) | uint64_t(uint8_t(p[1])) << 8 | uint64_t(uint8_t(p[2])) << 16 |
                           uint64_t(uint8_t(p[3])) << 24 | uint64_t(uint8_t(p[4])) << 32 |
                           uint64_t(uint8_t(p[5])) << 40 | uint64_t(uint8_t(p[6])) << 48 |
                           uint64_t(uint8_t(p[7])) << 56;
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    uint64_t tail = 0;
    for (size_t k = 0; i + k < n; ++k) tail |= uint64_t(uint8_t(name[i + k])) << (8 * k);
    h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return uint32_t(h);
}

struct BuiltinRow {
    const char* name = nullptr;
    int32_t argc = 0;  // -1: any number
    uint8_t gate = 0;  // kBuiltinGate*: rows that only some games or runs have
    uint32_t hash = Builtin_NameHash(name);  // filled in from the name: never given
};
enum : uint8_t {
    kBuiltinGateAlways = 0,
    kBuiltinGateNewFormat = 1,  // only games whose header's major version is above 1
    kBuiltinGateNotSteam = 2,   // only runs without the "-steam" switch
};
struct BuiltinGates {
    bool newFormat = true;
    bool steam = false;
};
// Set by the builtin start-up before the families register.
extern BuiltinGates g_BuiltinGates;

struct BuiltinImpl {
    const char* name = nullptr;
    BuiltinHandler handler = nullptr;
    uint32_t hash = Builtin_NameHash(name);  // filled in from the name: never given
};
// Keeps the table (not a copy: it must outlive registration). Names may
// repeat across tables; the last provider of a name wins.
void Builtin_Provide(const BuiltinImpl* impls, int32_t count);
template <int32_t N>
inline void Builtin_Provide(const BuiltinImpl (&impls)[N]) { Builtin_Provide(impls, N); }
// The first name two provided tables give different handlers (null when
// none): one name has one implementation, whichever module registers last.
const char* Builtin_FindConflictingProvision();
// Forgets every provided handler (tests, restart).
void Builtin_ClearProvided();
// Registers the rows in order, skipping rows whose gate is closed.
void Builtin_RegisterRows(const BuiltinRow* rows, int32_t count);
template <int32_t N>
inline void Builtin_RegisterRows(const BuiltinRow (&rows)[N]) { Builtin_RegisterRows(rows, N); }
// The handler of every reserved entry: raises "<name> is not available on this runner".
// Makes room for `total` entries in all, in the table's growth steps (the
// capacity registering them one by one reaches), so that start-up, which
// knows about how many rows its families lay down, allocates the table once
// instead of copying it at every step.
void Builtin_Reserve(int32_t total);
void Builtin_ReservedHandler(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
bool Builtin_IsReserved(int32_t index);
void Builtin_Replace(const char* name, BuiltinHandler handler);
void Builtin_GetEntry(int32_t index, const char** name, BuiltinHandler* handler, int32_t* argc);
int32_t Builtin_GetArgCount(int32_t function);
bool Builtin_Find(const char* name, int32_t* function);
void Builtin_Clear();

// Calls builtin `index` with g_CurrentBuiltin set to its entry for the
// duration (nested calls see their own entry). The result is set to
// undefined before the call. False for an index outside the table.
bool Builtin_Call(int32_t index, RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);

// Calls an entry's handler. Calls do not check the registered count, so a
// call with fewer values than the entry registers gets the missing ones as
// undefined (the typed accessors refuse them with their usual message)
// instead of whatever lies past the caller's values; the handler still sees
// the real count.
void Builtin_InvokePadded(const RFunction* entry, RValue& result, CInstance* self, CInstance* other, int32_t argc,
                          RValue* args);
inline void Builtin_Invoke(const RFunction* entry, RValue& result, CInstance* self, CInstance* other, int32_t argc,
                           RValue* args)
{
    if (__builtin_expect(g_PreStep.pending, 0) && !entry->leavesInstances) g_PreStep.flush();
    if (entry->argc > argc) Builtin_InvokePadded(entry, result, self, other, argc, args);
    else entry->handler(result, self, other, argc, args);
}

// Lookups of the script and extension tables, installed by their modules.
// Scripts shadow extension functions, and both shadow builtins.
struct FunctionLookups {
    int32_t (*findScript)(const char* name) = nullptr;       // script index or -1
    int32_t (*findExtension)(const char* name) = nullptr;    // extension function index or -1
    int32_t (*extensionArgCount)(int32_t index) = nullptr;   // -100 when unknown
    bool (*scriptExists)(int32_t index) = nullptr;           // script n exists
};
extern FunctionLookups g_FunctionLookups;

const char* RFunction_GetName(const RFunction* entry);

// The global code list: rooms and instances name their creation code by its
// position here.
struct CCode;
struct CodeList {
    CCode** items = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
};
extern CodeList g_CodeList;
// The code module supplies how code records are made.
struct CodeListServices {
    CCode* (*make)(int32_t codeIndex, int32_t kind) = nullptr;
    int32_t (*codeRecordCount)() = nullptr;  // records of the game file's code chunk
    bool (*haveCode)() = nullptr;            // the game has a code chunk or compiled code
};
extern CodeListServices g_CodeListServices;
// Appends a code record for codeIndex (-1: none, stored as null) and answers
// its position; 0 when the list could not grow.
int32_t CodeList_Add(int32_t codeIndex, int32_t kind);
CCode* CodeList_Get(int32_t position);
// Frees the list (the code records belong to the code module).
void CodeList_Clear();

// Whether a value can be called: a method value (function object), or a
// number, int32, int64, bool or script reference naming a builtin or an
// existing script.
bool Function_IsCallableValue(const RValue* value);
