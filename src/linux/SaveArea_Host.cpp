// The host's file layer as the core's save area: the table of LoadSave_*
// calls the core's file-backed services (ini files, streams, the high-score
// table, buffers and recordings) use unless hooks or plain folders replace
// it. Constant-initialised, so the services work from the first line of
// main and in tests that run no start-up.
#include "core/SaveArea.h"
#include "linux/Support_FileM.h"

namespace {

char* HostReadSave(const char* name, int* size) { return reinterpret_cast<char*>(LoadSave_ReadSaveFile(name, size)); }
char* HostReadBundle(const char* name, int* size) { return reinterpret_cast<char*>(LoadSave_ReadBundleFile(name, size)); }
bool HostWriteSave(const char* name, const void* data, int length) {
    return LoadSave_WriteSaveFile(name, data, length > 0 ? static_cast<size_t>(length) : 0);
}

}  // namespace

constinit const SaveAreaHooks g_HostSaveAreaHooks = {LoadSave_SaveFileExists, LoadSave_BundleFileExists, HostReadSave,
                                                     HostReadBundle, HostWriteSave};
