// Minimal stand-ins for what the audio readers use of the runtime core and
// the game loader, so that the fuzz binaries build from the audio sources.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "audio/Audio_Interface.h"
#include "core/Console.h"
#include "core/MemoryManager.h"
#include "run/Kestrelon.h"
#include "run/Runner_Form.h"

// Gives the audio sources inert versions of the globals and functions they link against: both
// console pointers share one dummy console, bundle lookups report failure and the hook setters do
// nothing. A script error becomes a C++ exception, so it unwinds out of the reader that raised it.
// The FormView accessors do real work, checking bounds and copying bytes, so that reads at
// unaligned offsets are well defined.
DummyConsole g_DummyConsole;
tagIConsole* g_pConsole = &g_DummyConsole;
tagIConsole* g_pStartupConsole = &g_DummyConsole;
RunnerOptions g_RunnerOptions;
RunnerHooks g_RunnerHooks;

void Error_Raise(const char*, ...) { throw std::runtime_error("script error"); }
int LoadSave_BundlePath(char* out, size_t outSize, const char*) {
    if (out && outSize) out[0] = 0;
    return -1;
}
bool LoadSave_BundleFileExists(const char*) { return false; }
void Chunk_SetReader(const char*, ChunkReaderFn) {}
void Runner_SetShutdownHook(int, void (*)()) {}
void ProcessEnd_AddStep(void (*)()) {}
void MemoryManager::Free(void* p) { std::free(p); }
void AudioInterface_FreePendingGroupFiles() {}
void AudioInterface_PostSystemStatus(bool) {}

bool FormView::U32(uint64_t off, uint32_t* v) const {
    if (!Has(off, 4)) return false;
    std::memcpy(v, base + off, 4);
    return true;
}
bool FormView::I32(uint64_t off, int32_t* v) const {
    if (!Has(off, 4)) return false;
    std::memcpy(v, base + off, 4);
    return true;
}
// Offset 0 means no string. The terminator must lie within the image, so a non-null result can be
// read to its end.
const char* FormView::Str(uint64_t off) const {
    if (off == 0 || !base || off >= size) return nullptr;
    if (!std::memchr(base + off, 0, size - off)) return nullptr;
    return reinterpret_cast<const char*>(base + off);
}
