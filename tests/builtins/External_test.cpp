// external_define and external_call through a small native library: each
// kind of signature, texts in and out, the argument limits, and a library
// in the writable save area refused.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ScriptTestUtil.h"
#include "builtins/Function_External.h"
#include "linux/Support_FileM.h"

namespace {

const std::string kLib = KN_TESTEXT_PATH;

// The copies of the test libraries that tests of this binary put in the
// bundle under the working folder go when the binary ends, so that another
// test binary run from the same folder does not load them as its own.
class BundleCopies : public ::testing::Environment {
public:
    void SetUp() override { hadBundle_ = std::filesystem::exists("assets"); }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove("assets/libkn_testext.so", ec);
        std::filesystem::remove("assets/libkn_testext_ds.so", ec);
        if (!hadBundle_ && std::filesystem::is_empty("assets", ec)) std::filesystem::remove("assets", ec);
    }

private:
    bool hadBundle_ = false;
};
[[maybe_unused]] ::testing::Environment* const kBundleCopies = ::testing::AddGlobalTestEnvironment(new BundleCopies);

class ExternalTest : public BuiltinScriptTest {};

TEST_F(ExternalTest, EachSignatureCallsTheLibrary) {
    struct Case {
        std::string statements, expected;
    };
    // Native libraries load only from the bundle or the install folder: the
    // test library goes into the bundle ("assets/" under the working folder).
    std::filesystem::create_directories("assets");
    std::filesystem::copy_file(kLib, "assets/libkn_testext.so", std::filesystem::copy_options::overwrite_existing);
    const std::string L = "'libkn_testext.so'";
    Platform_GetExePath();  // its one-time announcement before the runs
    const Case cases[] = {
        {"g.f=external_define(" + L + ",'kt_none',0,0,0); print(external_call(g.f))", "42|"},
        {"g.f=external_define(" + L + ",'kt_add',0,0,2,0,0); print(external_call(g.f,2,3.5))", "5.50|"},
        {"g.f=external_define(" + L + ",'kt_describe',0,1,2,1,0); print(external_call(g.f,'ab',7))", "ab=7|"},
        {"g.f=external_define(" + L + ",'kt_join4',0,1,4,1,1,1,1); print(external_call(g.f,'a','b','c','d'))",
         "a|b|c|d|"},
        {"g.f=external_define(" + L + ",'kt_sum5',0,0,5,0,0,0,0,0); print(external_call(g.f,1,2,3,4,5))", "55|"},
        {"g.f=external_define(" + L +
             ",'kt_sum16',0,0,16,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0); "
             "print(external_call(g.f,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16))",
         "1496|"},  // weighted by position, so the order shows
        {"g.f=external_define(" + L + ",'kt_mixed',0,0,4,0,1,0,1); print(external_call(g.f,1,'ab',3,'xyz'))",
         "1233|"},
        {"external_define(" + L + ",'no_such_function',0,0,0)", "E:Error defining an external function."},
    };
    for (const Case& c : cases) EXPECT_EQ(Run(c.statements), c.expected) << c.statements;
    // The loader reports each file name it tried; the script sees the error.
    std::string missing = Run("external_define('no_such_library_anywhere.so','kt_none',0,0,0)");
    const std::string tail = "E:Error defining an external function.";
    ASSERT_GE(missing.size(), tail.size());
    EXPECT_EQ(missing.substr(missing.size() - tail.size()), tail);
}

TEST_F(ExternalTest, ALibraryInTheSaveAreaIsNotLoaded) {
    char tmpl[] = "/tmp/kn_ext_saveXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    const char* h = std::getenv("HOME");
    std::string oldHome = h ? h : "";
    setenv("HOME", root.c_str(), 1);
    LoadSave_SetGameName("ExtGame");
    LoadSave_ResetPaths();
    std::string prefix = Platform_GetSavePrefix();
    ASSERT_FALSE(prefix.empty());
    std::string copy = prefix + "planted.so";
    {
        std::ifstream in(kLib, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    EXPECT_TRUE(External_IsInSaveArea(copy.c_str()));
    EXPECT_FALSE(External_IsInSaveArea(kLib.c_str()));
    EXPECT_EQ(Run("external_define('" + copy + "','kt_none',0,0,0)"), "E:Error defining an external function.");
    // A path that walks back into the save area is caught too.
    std::string walked = prefix + "../" + prefix.substr(prefix.find_last_of('/', prefix.size() - 3) + 1);
    EXPECT_TRUE(External_IsInSaveArea((walked + "planted.so").c_str()));
    LoadSave_SetGameName("");
    LoadSave_ResetPaths();
    setenv("HOME", oldHome.c_str(), 1);
    std::remove(copy.c_str());
    std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
