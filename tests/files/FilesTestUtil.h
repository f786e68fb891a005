// Shared set-up of the file tests: the builtin table, and a save area and a
// bundle of their own (HOME and the working folder point into a scratch
// folder), plus Python as the outside reference.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "../common/BuiltinHarness.h"
#include "data/DS_Manager.h"
#include "data/File_Builtins.h"
#include "linux/Support_FileM.h"

namespace filestest {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Python 3 for the oracle checks: missing fails under CI, else skips.
inline bool HavePython() {
    static const int have = std::system("python3 -c 'import json, csv' >/dev/null 2>&1") == 0;
    return have;
}
#define FILES_REQUIRE_PYTHON()                                                  \
    do {                                                                        \
        if (!filestest::HavePython()) {                                         \
            const char* ci = std::getenv("CI");                                 \
            if (ci && std::string(ci) == "true") FAIL() << "python3 is needed"; \
            GTEST_SKIP() << "python3 not installed";                            \
        }                                                                       \
    } while (0)

class FilesTest : public ::testing::Test {
protected:
    std::string dir, save, bundle, oldCwd;

    void SetUp() override {
        kntest::BuiltinHarness_Init();
        dir = kntest::HarnessScratchDir();
        ASSERT_FALSE(dir.empty());
        char cwd[4096];
        oldCwd = getcwd(cwd, sizeof cwd) ? cwd : ".";
        ASSERT_EQ(chdir(dir.c_str()), 0);
        setenv("HOME", (dir + "/home").c_str(), 1);
        LoadSave_SetGameName("FilesTest");
        LoadSave_SetWorkingDirectory("assets/");
        LoadSave_ResetPaths();
        save = Platform_GetSavePrefix();
        ASSERT_FALSE(save.empty());
        bundle = dir + "/assets/";
        ASSERT_EQ(std::system(("mkdir -p '" + bundle + "'").c_str()), 0);
    }
    void TearDown() override {
        File_FreeAll();
        DS_FreeAll();
        LoadSave_ResetPaths();
        if (chdir(oldCwd.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << oldCwd;
    }

    static kntest::BuiltinResult Call(const std::string& name, const std::string& args = "") {
        return kntest::CallBuiltin(name, args);
    }
    // A unit of ".call" lines and instructions, ending with the value on top.
    static kntest::BuiltinResult Run(const std::string& body) {
        return kntest::RunAsmUnit(".code main\n" + body + "\n    ret.v\n.end\n");
    }
};

}  // namespace filestest
