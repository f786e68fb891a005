// libFuzzer target of zip extraction: an arbitrary archive in memory
// extracted into a scratch folder under a small bound; nothing may be
// written outside the folder (checked after every input).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "data/Zip_Extract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string root = [] {
        MemoryManager::Init();
        g_pConsole = &g_DummyConsole;
        Zip_SetExtractLimit(1 << 20);
        char pattern[] = "/tmp/fuzz-unzip-XXXXXX";
        const char* d = mkdtemp(pattern);
        if (!d) std::abort();
        return std::string(d);
    }();
    const std::string folder = root + "/in/out";
    std::system(("rm -rf '" + root + "/in' && mkdir -p '" + folder + "'").c_str());
    int32_t status = 0;
    Zip_ExtractMemory(data, size, "fuzz", folder.c_str(), &status);
    // Only the folder itself may have appeared beside the fuzzed output.
    struct stat st;
    if (stat((root + "/in").c_str(), &st) != 0) std::abort();
    const std::string list = root + "/list";
    std::system(("ls -A '" + root + "/in' > '" + list + "'").c_str());
    FILE* f = std::fopen(list.c_str(), "r");
    char line[64] = {0};
    const bool only = f && std::fgets(line, sizeof line, f) && std::string(line) == "out\n" && !std::fgets(line, sizeof line, f);
    if (f) std::fclose(f);
    if (!only) std::abort();
    return 0;
}
