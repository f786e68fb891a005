// libFuzzer target of zip extraction: an arbitrary archive in memory
// extracted into a scratch folder under a small bound; nothing may be
// written outside the folder (checked after every input).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "data/Zip_Extract.h"

namespace {
// The scratch folder, removed when the run ends normally (an input that
// aborts leaves it, with what that input wrote).
std::string* s_root = nullptr;
void RemoveRoot() {
    std::error_code ec;
    if (s_root) std::filesystem::remove_all(*s_root, ec);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string root = [] {
        MemoryManager::Init();
        g_pConsole = &g_DummyConsole;
        Zip_SetExtractLimit(1 << 20);
        char pattern[] = "/tmp/fuzz-unzip-XXXXXX";
        const char* d = mkdtemp(pattern);
        if (!d) std::abort();
        s_root = new std::string(d);
        std::atexit(RemoveRoot);
        return std::string(d);
    }();
    // Folders made and listed in process: a shell per input would cost more
    // than the extraction itself.
    const std::string folder = root + "/in/out";
    std::error_code ec;
    std::filesystem::remove_all(root + "/in", ec);
    if (!std::filesystem::create_directories(folder, ec)) std::abort();
    int32_t status = 0;
    Zip_ExtractMemory(data, size, "fuzz", folder.c_str(), &status);
    // Only the folder itself may have appeared beside the fuzzed output.
    int entries = 0;
    bool only = true;
    for (const auto& e : std::filesystem::directory_iterator(root + "/in", ec)) {
        ++entries;
        only = only && e.path().filename() == "out";
    }
    if (ec || entries != 1 || !only) std::abort();
    return 0;
}
