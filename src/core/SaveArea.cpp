// Whole-file access to the save area and the bundle for the core's
// file-backed services: the host's layer, plain folders or installed hooks.
#include "core/SaveArea.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/Prefault.h"
#include "core/Console.h"
#include "core/MemoryManager.h"

namespace {

KN_STARTUP_WRITTEN std::string s_saveFolder;
KN_STARTUP_WRITTEN std::string s_bundleFolder;

std::string Join(const std::string& folder, const char* name) {
    if (folder.empty()) return name;
    std::string p = folder;
    if (p.back() != '/') p += '/';
    return p + name;
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

char* ReadWhole(const std::string& path, int* size) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    std::string bytes;
    char buf[32768];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
    if (bytes.size() > 0x7FFFFFF0u) return nullptr;
    char* block = static_cast<char*>(KN_ALLOC(bytes.size() + 1));
    if (!block) return nullptr;
    std::memcpy(block, bytes.data(), bytes.size());
    block[bytes.size()] = '\0';
    if (size) *size = static_cast<int>(bytes.size());
    return block;
}

bool PlainSaveExists(const char* name) { return IsRegularFile(Join(s_saveFolder, name)); }
bool PlainBundleExists(const char* name) { return IsRegularFile(Join(s_bundleFolder, name)); }
char* PlainReadSave(const char* name, int* size) { return ReadWhole(Join(s_saveFolder, name), size); }
char* PlainReadBundle(const char* name, int* size) { return ReadWhole(Join(s_bundleFolder, name), size); }
bool PlainWriteSave(const char* name, const void* data, int length) {
    FILE* f = std::fopen(Join(s_saveFolder, name).c_str(), "wb");
    if (!f) return false;
    if (length > 0) std::fwrite(data, 1, static_cast<size_t>(length), f);
    std::fclose(f);
    return true;
}

const SaveAreaHooks kPlainHooks = {PlainSaveExists, PlainBundleExists, PlainReadSave, PlainReadBundle, PlainWriteSave};

// Hooks a caller installed (a copy, so the caller's table may go away).
SaveAreaHooks s_installed{};
// The table in use: the host's layer until hooks or plain folders replace it.
// A pointer to a constant table, so it is constant-initialised too.
const SaveAreaHooks* s_hooks = &g_HostSaveAreaHooks;

}  // namespace

void SaveArea_SetHooks(const SaveAreaHooks* hooks) {
    if (!hooks) {
        s_hooks = &g_HostSaveAreaHooks;
        return;
    }
    s_installed = *hooks;
    s_hooks = &s_installed;
}

void SaveArea_SetFolders(const char* saveFolder, const char* bundleFolder) {
    s_saveFolder = saveFolder ? saveFolder : "";
    s_bundleFolder = bundleFolder ? bundleFolder : "";
    s_hooks = (saveFolder || bundleFolder) ? &kPlainHooks : &g_HostSaveAreaHooks;
}

bool SaveArea_SaveFileExists(const char* name) { return name && s_hooks->saveFileExists(name); }
bool SaveArea_BundleFileExists(const char* name) { return name && s_hooks->bundleFileExists(name); }
char* SaveArea_ReadSaveFile(const char* name, int* size) {
    if (size) *size = 0;
    return name ? s_hooks->readSaveFile(name, size) : nullptr;
}
char* SaveArea_ReadBundleFile(const char* name, int* size) {
    if (size) *size = 0;
    return name ? s_hooks->readBundleFile(name, size) : nullptr;
}
bool SaveArea_WriteSaveFile(const char* name, const void* data, int length) {
    if (!name) return false;
    if (s_hooks->writeSaveFile(name, data, length)) return true;
    // A failed write (a full disk, a refused path) leaves the old file.
    g_pConsole->Output("Unable to write file %s\n", name);
    return false;
}
