#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "HostTestUtil.h"
#include "core/MemoryManager.h"
#include "linux/Support_FileM.h"

namespace {
std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Every test gets its own HOME, game name and working folder.
class SaveArea : public ::testing::Test {
protected:
    void SetUp() override {
        root = kntest::MakeScratchDir("savearea");
        ASSERT_FALSE(root.empty());
        home = root + "/home";
        ASSERT_EQ(mkdir(home.c_str(), 0777), 0);
        const char* h = std::getenv("HOME");
        oldHome = h ? h : "";
        setenv("HOME", home.c_str(), 1);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd = cwd;
        ASSERT_EQ(chdir(root.c_str()), 0);
        LoadSave_SetGameName("MyGame");
        LoadSave_SetWorkingDirectory("assets/");
        LoadSave_SetSandboxOff(false);
        LoadSave_ResetPaths();
        LoadSave_ClearAllowedPaths();
        prefix = home + "/.config/MyGame//";
    }
    void TearDown() override {
        Platform_RemoveTempDirectory();
        LoadSave_ClearAllowedPaths();
        LoadSave_SetGameName("");
        LoadSave_ResetPaths();
        if (!oldCwd.empty()) (void)chdir(oldCwd.c_str());
        setenv("HOME", oldHome.c_str(), 1);
        Platform_DeleteDirectoryTree(root.c_str());
    }
    static std::string Save(const char* name) {
        char out[2048];
        return LoadSave_SavePath(out, sizeof out, name) == 0 ? std::string(out) : std::string("<refused>");
    }
    static std::string Bundle(const char* name) {
        char out[2048];
        return LoadSave_BundlePath(out, sizeof out, name) == 0 ? std::string(out) : std::string("<refused>");
    }
    std::string root, home, prefix, oldHome, oldCwd;
};
}  // namespace

TEST_F(SaveArea, MappingTable) {
    EXPECT_EQ(std::string(Platform_GetSavePrefix()), prefix);
    EXPECT_TRUE(Exists(prefix));
    const std::string pre = prefix;
    struct Case {
        std::string name;
        std::string save;
        std::string bundle;
    };
    const Case cases[] = {
        {"Save.DAT", pre + "save.dat", "assets/save.dat"},
        {"Dir\\My File.TXT", pre + "dir/my file.txt", "assets/dir/my_file.txt"},
        {"assets/Level1.JSON", pre + "level1.json", "assets/level1.json"},
        {pre + "Sub/X.TXT", pre + "sub/x.txt", "<any>"},
        {"a..b/..x/...", pre + "a..b/..x/...", "assets/a..b/..x/..."},
        {"./Cfg.ini", pre + "./cfg.ini", "assets/./cfg.ini"},
        // Names that would leave the save area or the bundle are refused.
        {"../../.bashrc", "<refused>", "<refused>"},
        {"a/../../b", "<refused>", "<refused>"},
        {"..\\evil.so", "<refused>", "<refused>"},
        {"assets/../../x", "<refused>", "<refused>"},
        {"sub/..", "<refused>", "<refused>"},
        {pre + "../escape", "<refused>", "<any>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Save(c.name.c_str()), c.save) << c.name;
        if (c.bundle != "<any>") {
            EXPECT_EQ(Bundle(c.name.c_str()), c.bundle) << c.name;
        }
    }
    char out[2048] = "x";
    EXPECT_EQ(LoadSave_SavePath(out, sizeof out, nullptr), -1);
    EXPECT_STREQ(out, "");
    char small[8];
    EXPECT_EQ(LoadSave_SavePath(small, sizeof small, "long-file-name.txt"), -1);
    EXPECT_STREQ(small, "");

    // With the sandbox off names pass through (only backslashes change).
    LoadSave_SetSandboxOff(true);
    EXPECT_EQ(Save("/Abs\\Path.TXT"), "/Abs/Path.TXT");
}

TEST_F(SaveArea, WriteReadExistsDelete) {
    const char data[] = "hello\0world";
    ASSERT_TRUE(LoadSave_WriteSaveFile("Slot/One.SAV", data, sizeof data));
    EXPECT_EQ(ReadAll(prefix + "slot/one.sav"), std::string(data, sizeof data));
    EXPECT_TRUE(LoadSave_SaveFileExists("slot/one.sav"));
    EXPECT_TRUE(LoadSave_FileExists("Slot/One.SAV"));
    EXPECT_FALSE(LoadSave_BundleFileExists("Slot/One.SAV"));
    int size = -1;
    uint8_t* back = LoadSave_ReadSaveFile("SLOT/one.sav", &size);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(size, int(sizeof data));
    EXPECT_EQ(std::memcmp(back, data, sizeof data), 0);
    EXPECT_EQ(back[size], 0);
    KN_FREE(back);
    EXPECT_TRUE(LoadSave_DeleteSaveFile("slot/one.sav"));
    EXPECT_FALSE(LoadSave_SaveFileExists("slot/one.sav"));
    EXPECT_EQ(LoadSave_ReadSaveFile("slot/one.sav", &size), nullptr);
    EXPECT_EQ(size, 0);

    // A refused name writes nothing anywhere.
    EXPECT_FALSE(LoadSave_WriteSaveFile("../../outside.txt", data, 3));
    EXPECT_FALSE(Exists(home + "/outside.txt"));
    EXPECT_FALSE(Exists(home + "/.config/outside.txt"));
    EXPECT_FALSE(LoadSave_DeleteSaveFile("../MyGame"));
    EXPECT_EQ(LoadSave_ReadSaveFile("../../x", nullptr), nullptr);

    // The bundle is read from "assets/" under the working folder.
    ASSERT_EQ(mkdir("assets", 0777), 0);
    std::ofstream("assets/my_pic.png") << "PNG";
    EXPECT_TRUE(LoadSave_BundleFileExists("My Pic.PNG"));
    uint8_t* pic = LoadSave_ReadBundleFile("assets/My Pic.png", &size);
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pic)), "PNG");
    KN_FREE(pic);
    EXPECT_EQ(LoadSave_ReadBundleFile("../assets/my_pic.png", &size), nullptr);
}

// A symbolic link planted in the save area, as the file itself or as one of
// its folders, is never followed by a write or a delete: the file outside
// keeps its bytes, and deleting removes the link only.
TEST_F(SaveArea, WritesAndDeletesNeverLeaveTheSaveAreaThroughALink) {
    ASSERT_TRUE(LoadSave_WriteSaveFile("first.txt", "x", 1));  // makes the save folder
    const std::string outside = root + "/outside.txt";
    std::ofstream(outside) << "precious";
    ASSERT_EQ(mkdir((root + "/outdir").c_str(), 0777), 0);
    ASSERT_EQ(symlink(outside.c_str(), (prefix + "victim.txt").c_str()), 0);
    ASSERT_EQ(symlink((root + "/outdir").c_str(), (prefix + "sub").c_str()), 0);
    EXPECT_FALSE(LoadSave_WriteSaveFile("victim.txt", "overwritten", 11));
    EXPECT_EQ(ReadAll(outside), "precious");
    EXPECT_FALSE(LoadSave_WriteSaveFile("sub/new.txt", "planted", 7));
    EXPECT_FALSE(Exists(root + "/outdir/new.txt"));
    EXPECT_FALSE(LoadSave_DeleteSaveFile("sub/x.txt"));
    EXPECT_TRUE(LoadSave_DeleteSaveFile("victim.txt"));
    EXPECT_EQ(ReadAll(outside), "precious") << "the link went, not its target";
    struct stat st;
    EXPECT_NE(lstat((prefix + "victim.txt").c_str(), &st), 0);
    // Ordinary names still work, new folders included.
    EXPECT_TRUE(LoadSave_WriteSaveFile("deep/er/file.txt", "ok", 2));
    EXPECT_EQ(ReadAll(prefix + "deep/er/file.txt"), "ok");
}

// Where the temporary folder is made: the usual TMPDIR, else /tmp.
std::string TemporaryFolderStart() {
    const char* base = std::getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/MyGame.";
}

TEST_F(SaveArea, TemporaryAndCacheFoldersBypassTheMappingOnlyInside) {
    ASSERT_TRUE(Platform_CreateTempDirectory());
    const std::string tmp = Platform_GetTempDirectory();
    ASSERT_EQ(tmp.rfind(TemporaryFolderStart(), 0), 0u) << tmp;
    EXPECT_EQ(tmp.back(), '/');
    EXPECT_EQ(Save((tmp + "Out.TXT").c_str()), tmp + "Out.TXT");
    EXPECT_TRUE(LoadSave_WriteSaveFile((tmp + "Out.TXT").c_str(), "x", 1));
    EXPECT_TRUE(Exists(tmp + "Out.TXT"));
    // Leaving the folder through ".." or a look-alike prefix is no bypass.
    EXPECT_EQ(Save((tmp + "../escape").c_str()), "<refused>");
    std::string lookalike = tmp.substr(0, tmp.size() - 1) + "X/file";
    EXPECT_EQ(Save(lookalike.c_str()).rfind(prefix, 0), 0u);

    setenv("XDG_CACHE_HOME", (root + "/xdgcache").c_str(), 1);
    const char* cache = Platform_GetCacheDirectory();
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(std::string(cache), root + "/xdgcache/MyGame/");
    EXPECT_TRUE(Exists(cache));
    EXPECT_EQ(Save((std::string(cache) + "C.bin").c_str()), std::string(cache) + "C.bin");
    unsetenv("XDG_CACHE_HOME");

    Platform_RemoveTempDirectory();
    EXPECT_FALSE(Exists(tmp));
    EXPECT_EQ(Platform_GetTempDirectory(), nullptr);
}

// A process that made the temporary folder and ends normally removes it,
// even without the runner's ending steps; a forked child that exits leaves
// its parent's folder in place. (The folder is made in another process, so
// this one keeps none.)
TEST_F(SaveArea, TemporaryFolderGoesWithTheProcessThatMadeIt) {
    // The process that makes the folder ends through exit() and every exit
    // handler. A forked copy of this program (whose GL and window tests leave
    // driver threads behind) could run a handler that waits on a lock another
    // thread held at the fork, and hang; the process is a fresh run of this
    // program instead, which writes the folder's name where this one reads it.
    // The fresh run goes through this body again up to the statement: it
    // keeps the record's place it was given.
    const char* given = std::getenv("KN_TEST_TEMP_FOLDER_RECORD");
    const std::string record = given ? given : root + "/folder.txt";
    setenv("KN_TEST_TEMP_FOLDER_RECORD", record.c_str(), 1);
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!Platform_CreateTempDirectory()) std::_Exit(2);
            const std::string tmp = Platform_GetTempDirectory();
            // A child that exits normally: the folder stays.
            const pid_t child = fork();
            if (child == 0) std::exit(0);
            int st = 0;
            if (child < 0 || waitpid(child, &st, 0) != child || !WIFEXITED(st) || !Exists(tmp)) std::_Exit(3);
            const char* to = std::getenv("KN_TEST_TEMP_FOLDER_RECORD");
            if (!to || !(std::ofstream(to) << tmp << "\n")) std::_Exit(4);
            Platform_DeleteDirectoryTree(root.c_str());  // this run's own scratch folder
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
    unsetenv("KN_TEST_TEMP_FOLDER_RECORD");
    std::string path;
    std::getline(std::ifstream(record), path);
    ASSERT_EQ(path.rfind(TemporaryFolderStart(), 0), 0u) << path;
    EXPECT_FALSE(Exists(path));
}

TEST_F(SaveArea, NativeLibrariesNeverComeFromTheSaveArea) {
    ASSERT_TRUE(LoadSave_WriteSaveFile("libplanted.so", "ELF", 3));
    char out[1024];
    EXPECT_FALSE(Platform_ResolveNativeLibrary(out, sizeof out, "libplanted.so"));
    EXPECT_STREQ(out, "");
    ASSERT_EQ(mkdir("assets", 0777), 0);
    std::ofstream("assets/libshipped.so") << "ELF";
    ASSERT_TRUE(Platform_ResolveNativeLibrary(out, sizeof out, "libshipped.so"));
    EXPECT_STREQ(out, "assets/libshipped.so");
    EXPECT_FALSE(Platform_ResolveNativeLibrary(out, sizeof out, "../home/libplanted.so"));
}

TEST_F(SaveArea, FolderAndNameRoutines) {
    const std::string deep = root + "/a/b/c";
    EXPECT_TRUE(File_CreateDirectoryRecursive(deep.c_str()));
    EXPECT_TRUE(File_DirectoryExists((root + "/a/b").c_str()));
    EXPECT_TRUE(File_CreateDirectoryRecursive(deep.c_str()));  // already there
    EXPECT_FALSE(File_CreateDirectoryRecursive(""));
    EXPECT_FALSE(File_CreateDirectoryRecursive(nullptr));

    struct NameCase {
        const char* name;
        const char* ext;
        const char* file;
    };
    const NameCase names[] = {{"dir/a.b.c", ".c", "a.b.c"}, {"noext", "", "noext"}, {"x\\y/z.txt", ".txt", "z.txt"}};
    for (const NameCase& n : names) {
        char* e = File_GetExtension(n.name);
        char* f = File_GetName(n.name);
        EXPECT_STREQ(e, n.ext);
        EXPECT_STREQ(f, n.file);
        KN_FREE(e);
        KN_FREE(f);
    }
    char* p = Support_ExtractFilePath("/x/y/z.unx", 0);
    EXPECT_STREQ(p, "/x/y");
    KN_FREE(p);
    p = Support_ExtractFilePath("/x/y/z.unx", 1);
    EXPECT_STREQ(p, "/x/y/");
    KN_FREE(p);

    // Deleting a tree removes a link to an outside folder, not its contents.
    const std::string outside = root + "/keep";
    ASSERT_EQ(mkdir(outside.c_str(), 0777), 0);
    std::ofstream(outside + "/precious") << "1";
    ASSERT_EQ(symlink(outside.c_str(), (deep + "/link").c_str()), 0);
    std::ofstream(deep + "/f") << "2";
    EXPECT_EQ(Platform_DeleteDirectoryTree((root + "/a").c_str()), 0);
    EXPECT_FALSE(Exists(root + "/a"));
    EXPECT_TRUE(Exists(outside + "/precious"));
}

TEST_F(SaveArea, NoHomeOrNoGameNameGivesNoSaveArea) {
    LoadSave_SetGameName("");
    EXPECT_STREQ(Platform_GetSavePrefix(), "");
    EXPECT_EQ(Platform_GetCacheDirectory(), nullptr);
    // Without a save area nothing is written into the working (install)
    // folder or its bundle.
    EXPECT_EQ(Save("Assets/libx.so"), "<refused>");
    EXPECT_FALSE(LoadSave_WriteSaveFile("Assets/libx.so", "x", 1));
    EXPECT_FALSE(LoadSave_WriteSaveFile("score.txt", "x", 1));
    EXPECT_FALSE(Exists(root + "/score.txt"));
    // The temporary folder still works.
    ASSERT_TRUE(Platform_CreateTempDirectory());
    const std::string tmp = Platform_GetTempDirectory();
    EXPECT_TRUE(LoadSave_WriteSaveFile((tmp + "t.bin").c_str(), "x", 1));
    unsetenv("HOME");
    LoadSave_SetGameName("Named");
    EXPECT_STREQ(Platform_GetSavePrefix(), "");
    EXPECT_EQ(Save("a.txt"), "<refused>");
    setenv("HOME", home.c_str(), 1);
    LoadSave_SetGameName("../Up");
    const std::string pre = Platform_GetSavePrefix();
    EXPECT_EQ(pre, home + "/.config/.._Up//");  // the name stays one folder
}
