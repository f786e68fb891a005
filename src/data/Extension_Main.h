// The game's extensions at run time: the "EXTN" chunk's packages, binding of
// every native function with the runner-interface table handed to each
// library, the init and final functions, the lookups the builtin table and
// the extension builtins make, and calls of native functions with marshalled
// arguments.
#pragma once
#include <cstdint>

#include "core/RValue.h"

class CExtensionPackage;
class CExtensionFunction;
class Mutex;
class IBuffer;
struct DLL_RFunction;

// Registers the chunk reader and the builtin-table lookups. Called once at
// module start-up.
void Extension_Init();
// Frees every package and the id tables (shutdown, a new game pass, tests).
void Extension_Free();

// Builds the packages from the chunk; false (with the packages freed) for a
// chunk whose references leave the image. Offsets count from image.
bool Extension_LoadChunk(const uint8_t* payload, uint32_t size, const uint8_t* image, uint32_t imageSize);
// The chunk reader: LoadChunk, then BindLibraries.
bool Extension_ChunkReader(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);
void Extension_BindLibraries();
bool Extension_CallInitFunctions();
bool Extension_CallFinalFunctions();

int32_t Extension_PackageCount();
CExtensionPackage* Extension_GetPackage(int32_t index);
int32_t Extension_MaxId();  // largest function id (0 when none)

// Runs function id (the VM's 500000 + id); false when nothing was called.
bool Extension_Call(CInstance* self, CInstance* other, int32_t id, int32_t argc, RValue* args, RValue* result);
int32_t Extension_FindFunction(const char* name);
int32_t Extension_GetArgCount(int32_t id);  // -100 when no function has the id
const char* Extension_GetFunctionName(int32_t id);
int32_t Extension_GetCallKind(int32_t id);
int32_t Extension_GetBindingIndex(int32_t id);
void* Extension_GetSlot(int32_t id);  // a per-id pointer nothing fills yet
int32_t Extension_FindPackage(const char* name);
void Extension_GetVersion(int32_t package, RValue* out);
void Extension_GetOptionCount(int32_t package, RValue* out);
void Extension_GetOptionValue(int32_t package, const char* option, RValue* out);
void Extension_GetOptions(int32_t package, RValue* out);
void Extension_GetOptionNames(int32_t package, RValue* out);

// The native call of binding index with the script's arguments; the result
// is a real 0 whenever nothing is called. More than 16 arguments raise a
// runtime error and call nothing.
void Extension_CallNative(CInstance* self, CInstance* other, int32_t binding, int32_t argc, RValue* args,
                          RValue* result);
// The signature code of a plain call: last digit 1 real / 2 text result,
// argument k adds 10^(k+1) for a real and 2 x 10^(k+1) for a text.
int32_t Extension_SignatureCode(const DLL_RFunction* binding);
// The "-ext" switch (the command-line option, or set here): plain calls
// return a real 0 without calling anything; handler-form calls still run.
void Extension_SetCallsDisabled(bool disabled);
bool Extension_CallsDisabled();
// Closes the libraries of every binding that still has one.
void Extension_UnloadAll();

// The frame mutex "g_pBufferMutex": held by the frame loop while it steps the
// game, taken by the table entries that touch buffers, so that a library's
// own thread reaches them only between frames. The run loop installs its own
// lock here; until then a lock of this module serves.
Mutex* Extension_GetFrameMutex();
void Extension_SetFrameMutex(Mutex* mutex);

// The runner-interface table: 100 pointer-sized entries (800 bytes).
constexpr int kRunnerInterfaceEntries = 100;
void Extension_BuildRunnerInterface(void* table[kRunnerInterfaceEntries]);

// Operations of subsystems the table forwards to (data structures, buffers,
// asynchronous events, HTTP, sprite loading). Each module installs its own;
// an entry whose operation is missing does the least (false, -1 or nothing).
struct ExtensionServices {
    void (*postMap)(int32_t map, int32_t subtype) = nullptr;
    void (*postMapWithBuffer)(int32_t map, int32_t subtype, int32_t buffer) = nullptr;
    int32_t (*createMapFromPairs)(int32_t count, const char* const* keys, const double* reals,
                                  const char* const* texts) = nullptr;
    bool (*mapAddReal)(int32_t map, const char* key, double value) = nullptr;
    bool (*mapAddString)(int32_t map, const char* key, const char* value) = nullptr;
    bool (*mapAddInt64)(int32_t map, const char* key, int64_t value) = nullptr;
    bool (*mapAddBool)(int32_t map, const char* key, bool value) = nullptr;
    void (*mapAddValue)(int32_t map, const char* key, const RValue* value) = nullptr;
    void (*mapDestroy)(int32_t map) = nullptr;
    void (*mapAddList)(int32_t map, const char* key, int32_t list) = nullptr;
    void (*mapClear)(int32_t map) = nullptr;
    int32_t (*listCreate)() = nullptr;
    void (*listAddMap)(int32_t list, int32_t map) = nullptr;
    void (*listClear)(int32_t list) = nullptr;
    void (*listAddInt64)(int32_t list, int64_t value) = nullptr;
    IBuffer* (*bufferGet)(int32_t buffer) = nullptr;
    int32_t (*bufferCreate)(int32_t size, int32_t kind, int32_t alignment) = nullptr;
    int32_t (*bufferCopyFromMemory)(int32_t buffer, const void* data, int32_t length, int32_t offset,
                                    int32_t modeA, int32_t modeB) = nullptr;
    void* httpGet = nullptr;   // forwarded as they stand (entries 33, 34)
    void* httpPost = nullptr;
    int32_t (*httpRequest)(const char* url, const char* method, const char* headers, const void* body,
                           void* onResult, void* onCleanup, void* user, int32_t bodyLength) = nullptr;
    void* spriteOnHttpResult = nullptr;  // entries 36 and 37
    void* spriteOnHttpCleanup = nullptr;
    void* (*spriteRequestCreate)(int32_t* spriteIndex, int32_t a, int32_t b, int32_t c, int32_t d) = nullptr;
    int32_t* asyncRequestCounter = nullptr;  // entry 55: the next request's id
};
extern ExtensionServices g_ExtensionServices;
