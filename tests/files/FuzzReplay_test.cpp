// The fuzz targets' bodies over their kept inputs and a few hostile ones, so
// every crash the fuzzer found stays fixed (checked by the sanitizer build).
#include <dirent.h>

#include "FilesTestUtil.h"
#include "fuzz/fuzz_files.h"

namespace {

int RunBody(const std::string& prefix, const std::string& bytes) {
    const auto* d = reinterpret_cast<const uint8_t*>(bytes.data());
    if (prefix == "json") return knfuzz::FuzzJson(d, bytes.size());
    if (prefix == "ini") return knfuzz::FuzzIni(d, bytes.size());
    return knfuzz::FuzzCsv(d, bytes.size());
}

TEST(FilesFuzzReplay, KeptInputsRunCleanly) {
    kntest::BuiltinHarness_Init();
    const std::string folder = std::string(KN_SOURCE_DIR) + "/tests/files/fixtures/fuzz";
    DIR* d = opendir(folder.c_str());
    ASSERT_NE(d, nullptr) << folder;
    int seen = 0;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        const size_t dash = name.find('-');
        if (name[0] == '.' || dash == std::string::npos) continue;
        EXPECT_EQ(RunBody(name.substr(0, dash), filestest::ReadFile(folder + "/" + name)), 0) << name;
        ++seen;
    }
    closedir(d);
    EXPECT_GE(seen, 5);
}

TEST(FilesFuzzReplay, HostileInputs) {
    kntest::BuiltinHarness_Init();
    // Nesting far past the bound, unterminated strings and escapes.
    EXPECT_EQ(RunBody("json", std::string(100000, '[')), 0);
    EXPECT_EQ(RunBody("json", std::string(50000, '{') + "\"a\":"), 0);
    EXPECT_EQ(RunBody("json", "\"\\ud800\\u"), 0);
    EXPECT_EQ(RunBody("json", std::string("\"a\0b\"", 5)), 0);
    EXPECT_EQ(RunBody("ini", "[unterminated\nkey=\"open quote\n="), 0);
    EXPECT_EQ(RunBody("ini", std::string("[a]\nb=\0c\n", 10)), 0);
    // A long first row over many short ones would ask for a huge grid.
    std::string wide(1 << 18, ',');
    for (int i = 0; i < (1 << 10); ++i) wide += "\nx";
    EXPECT_EQ(CSV_TextToGrid(wide.data(), wide.size()), -2);
    EXPECT_EQ(RunBody("csv", "\"unterminated,quote\n\n\"\""), 0);
    DS_FreeAll();
}

}  // namespace
