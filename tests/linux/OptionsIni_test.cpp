/*
 * Checks how options read from an INI reach the window caption and the extension loader, and that
 * libraries load from the bundle, not the save area. Each test runs in a scratch folder that
 * serves as both HOME and working folder, so the save area and the assets bundle both sit inside
 * it. Game name, HOME, working folder and caption belong to the whole process, so TearDown sets
 * them again after each test.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "HostTestUtil.h"
#include "core/IniFile.h"
#include "linux/OptionsIniM.h"
#include "linux/Support_FileM.h"
#include "linux/Window_X11.h"

namespace {
class OptionsIni : public ::testing::Test {
protected:
    void SetUp() override {
        dir = kntest::MakeScratchDir("optionsini");
        ASSERT_FALSE(dir.empty());
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd = cwd;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ASSERT_EQ(mkdir("assets", 0777), 0);
        const char* h = std::getenv("HOME");
        oldHome = h ? h : "";
        setenv("HOME", dir.c_str(), 1);
        LoadSave_SetGameName("IniGame");
        LoadSave_ResetPaths();
    }
    void TearDown() override {
        LoadSave_SetGameName("");
        LoadSave_ResetPaths();
        setenv("HOME", oldHome.c_str(), 1);
        (void)chdir(oldCwd.c_str());
        Platform_DeleteDirectoryTree(dir.c_str());
        Window_SetCaptionText("Kestrelon");
    }
    std::string dir, oldCwd, oldHome;
};

void CopyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
}
}  // namespace

TEST_F(OptionsIni, DisplayNameBecomesTheCaption) {
    IniFile* ini = IniFile::OpenFromString("[Linux]\nDisplayName=\"Space Game\"\n");
    testing::internal::CaptureStdout();
    Platform_ReadOptionsIni(ini);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(Window_GetCaptionText(), "Space Game");
    // The quotes around the INI value are gone in both the caption and the printed line.
    EXPECT_NE(out.find("INI DisplayName=Space Game\n"), std::string::npos) << out;
    delete ini;
}

TEST_F(OptionsIni, EarlyLibrariesComeOnlyFromTheBundle) {
    // A library planted in the writable save area is never loaded.
    std::ifstream lib(KN_TESTNATIVE_PATH, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(lib)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    // The planting itself must succeed, or the load failure expected below would prove nothing.
    ASSERT_TRUE(LoadSave_WriteSaveFile("libearly.so", bytes.data(), bytes.size()));
    IniFile* ini = IniFile::OpenFromString("[Ext]\nPreGraphicsInitFile=libearly.so\nPreGraphicsInitArg=x\n");
    testing::internal::CaptureStdout();
    Platform_ReadOptionsIni(ini);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed to initialized extension, tried files: libearly.so.\n"), std::string::npos) << out;
    delete ini;

    // The first existing one of the list, from the bundle, is called. The
    // loader opens it by its bundle path, which stays loaded for the process:
    // a name of its own per run keeps a repeated run from reaching the copy
    // an earlier run loaded from its (since deleted) folder.
    static int run = 0;
    const std::string early = "libkn_early" + std::to_string(++run) + ".so";
    CopyFile(KN_TESTNATIVE_PATH, "assets/" + early);
    testing::internal::CaptureStdout();
    // The list is split at each bar. The missing file and the empty entry are passed over, so the
    // bundled copy is the first that exists.
    EXPECT_TRUE(Extension_LoadFirstExisting(("missing.so||" + early + "|libearly.so").c_str(), "kn_increment", "arg"));
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Failed"), std::string::npos) << out;
    // RTLD_NOLOAD yields a handle only for a library already in the process, so a non-null result
    // shows the call above loaded this path.
    void* h = dlopen((dir + "/assets/" + early).c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    const int* calls = static_cast<const int*>(dlsym(h, "g_kn_calls"));
    ASSERT_NE(calls, nullptr);
    EXPECT_EQ(*calls, 1);
    dlclose(h);
}
