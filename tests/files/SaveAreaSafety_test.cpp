// Nothing a game writes leaves its save area through a link, and no write
// is ever torn: games run by the runner against links planted in the save
// area, killed in the middle of large saves, and writing to a full disk.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "FilesTestUtil.h"
#include "GameChild.h"
#include "linux/Support_FileConfined.h"

namespace {

namespace fs = std::filesystem;
using filestest::FilesTest;
using filestest::GameChild;
using filestest::ReadFile;
using filestest::WriteFile;

const char kManifest[] =
    "game HarnessGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
    "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\nend\n"
    "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\nrooms 0\n";

std::string Print(const std::string& text) {
    return "    push.s \"" + text + "\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n";
}
// A call whose result is printed after a label (both after anything the
// call itself prints).
std::string PrintCall(const std::string& label, const std::string& call) {
    return "    .call " + call + "\n    pop.v.v global.r\n" + Print(label) +
           "    push.v global.r\n    call.i $PRINT 1\n    popz.v\n";
}
std::string Call(const std::string& call) { return "    .call " + call + "\n    popz.v\n"; }

// Every entry under a folder (links not followed) with its kind and bytes.
std::map<std::string, std::string> Snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().string().substr(root.size());
        if (e.is_symlink()) out[rel] = "link " + fs::read_symlink(e.path()).string();
        else if (e.is_directory()) out[rel] = "dir";
        else out[rel] = "file " + ReadFile(e.path().string());
    }
    return out;
}

struct Scratch {
    std::string home, save, outside;
    Scratch() {
        home = kntest::HarnessScratchDir();
        save = home + "/.config/HarnessGame/";
        outside = home + "/outside";
        fs::create_directories(save);
        fs::create_directories(outside + "/dir");
        WriteFile(outside + "/keep.txt", "precious");
        WriteFile(outside + "/dir/inner.txt", "inner");
    }
    ~Scratch() {
        std::error_code ec;
        if (!home.empty() && !std::getenv("KN_KEEP_SCRATCH")) fs::remove_all(home, ec);
    }
};

std::string MakeZip(const std::string& path) {
    const std::string cmd =
        "python3 -c \"import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n"
        "z.writestr('keep.txt','zipped')\nz.writestr('new/entry.txt','entry')\nz.close()\" '" + path + "'";
    return std::system(cmd.c_str()) == 0 ? std::string() : "python could not write the archive";
}

// Links planted in the save area that lead out (one per shape of misuse)
// are refused, and the folder they lead to keeps every byte; a link that
// stays inside the save area keeps working for the same builtins.
TEST(SaveAreaSafety, LinksLeadingOutAreRefusedAndLinksInsideWork) {
    FILES_REQUIRE_PYTHON();
    Scratch s;
    ASSERT_FALSE(s.home.empty());
    for (const char* l : {"d", "z", "r", "c", "w"}) fs::create_directory_symlink(s.outside, s.save + l);
    // Relative, staying inside the save area.
    fs::create_directories(s.save + "real");
    fs::create_directory_symlink("real", s.save + "in");
    WriteFile(s.save + "mine.txt", "mine");
    WriteFile(s.save + "mine2.txt", "mine2");
    ASSERT_EQ(MakeZip(s.save + "a.zip"), "");
    const auto before = Snapshot(s.outside);

    const std::string create =
        Call("directory_destroy \"d\"") + PrintCall("unzip out:", "zip_unzip \"a.zip\" \"z\"") +
        PrintCall("rename out:", "file_rename \"mine.txt\" \"r/moved.txt\"") +
        PrintCall("create out:", "directory_create \"c/newdir/deeper\"") +
        "    .call buffer_create 4 0 1\n    pop.v.v global.b\n" + Call("buffer_fill global.b 0 1 66 4") +
        Call("buffer_save global.b \"w/keep.txt\"") + PrintCall("exists out:", "file_exists \"w/keep.txt\"") +
        PrintCall("read out:", "file_text_open_read \"w/keep.txt\"") +
        PrintCall("folder out:", "directory_exists \"w/dir\"") + PrintCall("folder in:", "directory_exists \"in\"") +
        PrintCall("rename in:", "file_rename \"mine2.txt\" \"in/moved.txt\"") +
        PrintCall("create in:", "directory_create \"in/newdir/deeper\"") +
        PrintCall("unzip in:", "zip_unzip \"a.zip\" \"in\"") + Call("buffer_save global.b \"in/b.bin\"") +
        Print("done") + Call("game_end 0");
    const std::string source = ".code main_create\n" + create + ".end\n.code main_step\n.end\n";
    std::string err;
    ASSERT_TRUE(kntest_x::WriteGame(s.home, kManifest, source, &err)) << err;
    GameChild game;
    ASSERT_TRUE(game.Start(s.home, s.home));
    EXPECT_EQ(game.Wait(), 0) << game.Output();
    const std::string& out = game.Output();
    ASSERT_NE(out.find("done"), std::string::npos) << out;

    EXPECT_EQ(Snapshot(s.outside), before) << out;
    // The destroyed link went; what it pointed at stayed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.save + "d"))) << out;
    EXPECT_EQ(ReadFile(s.save + "mine.txt"), "mine");
    for (const char* line : {"rename out:0", "create out:0", "exists out:0", "read out:-1", "folder out:0", "folder in:1"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    for (const char* path : {"r/moved.txt", "c/newdir", "w/keep.txt", "z:"})
        EXPECT_NE(out.find(std::string("Refused ") + s.save + "/" + path), std::string::npos) << path << "\n" << out;
    EXPECT_NE(out.find("Unable to write file w/keep.txt"), std::string::npos) << out;

    // Inside the save area the link is followed as before.
    EXPECT_NE(out.find("rename in:1"), std::string::npos) << out;
    EXPECT_NE(out.find("create in:1"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(s.save + "real/moved.txt"), "mine2");
    EXPECT_TRUE(fs::is_directory(s.save + "real/newdir/deeper"));
    EXPECT_EQ(ReadFile(s.save + "real/keep.txt"), "zipped");
    EXPECT_EQ(ReadFile(s.save + "real/new/entry.txt"), "entry");
    EXPECT_EQ(ReadFile(s.save + "real/b.bin"), "BBBB");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(s.save + "in")));
}

// Killed at any moment of a 16 MB buffer save and a game save, the runner
// leaves each file whole: the old bytes or the new ones.
TEST(SaveAreaSafety, KilledDuringSavesLeavesOldOrNewFile) {
    Scratch s;
    ASSERT_FALSE(s.home.empty());
    constexpr int kSmall = 16 << 20, kLarge = (16 << 20) + 4096;
    // Two buffers, 'A' x 16 MB and 'B' x 16 MB + 4 KB, saved in turn under
    // one name every step, each followed by a game save.
    const std::string create =
        "    .call buffer_create " + std::to_string(kSmall) + " 0 1\n    pop.v.v global.a\n" +
        Call("buffer_fill global.a 0 1 65 " + std::to_string(kSmall)) + "    .call buffer_create " +
        std::to_string(kLarge) + " 0 1\n    pop.v.v global.b\n" +
        Call("buffer_fill global.b 0 1 66 " + std::to_string(kLarge)) + Call("buffer_save global.a \"big.bin\"") +
        Call("game_save \"game.sav\"") + Print("ready");
    const std::string step = "    push.v global.a\n    push.v global.b\n    pop.v.v global.a\n    pop.v.v global.b\n" +
                             Call("buffer_save global.a \"big.bin\"") + Call("game_save \"game.sav\"");
    const std::string source = ".code main_create\n" + create + ".end\n.code main_step\n" + step + ".end\n";
    std::string err;
    ASSERT_TRUE(kntest_x::WriteGame(s.home, kManifest, source, &err)) << err;

    std::mt19937 rng(std::random_device{}());
    uintmax_t gameSize = 0;
    for (int round = 0; round < 4; ++round) {
        GameChild game;
        ASSERT_TRUE(game.Start(s.home, s.home));
        ASSERT_TRUE(game.WaitFor("ready")) << game.Output();
        if (round == 0) gameSize = fs::file_size(s.save + "game.sav");
        // Any moment will do: every one must leave whole files.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
        game.Kill();
        const std::string big = ReadFile(s.save + "big.bin");
        ASSERT_TRUE(big.size() == size_t(kSmall) || big.size() == size_t(kLarge)) << "round " << round << ": "
                                                                                  << big.size() << " bytes";
        const char fill = big.size() == size_t(kSmall) ? 'A' : 'B';
        EXPECT_EQ(std::count(big.begin(), big.end(), fill), std::ptrdiff_t(big.size())) << "round " << round;
        EXPECT_EQ(fs::file_size(s.save + "game.sav"), gameSize) << "round " << round;
    }
}

// With the disk full, every whole-file write fails with its message and the
// file that was there keeps its bytes.
TEST(SaveAreaSafety, FullDiskLeavesThePreviousFile) {
    Scratch s;
    ASSERT_FALSE(s.home.empty());
    const char* names[] = {"b.bin", "game.sav", "t.txt", "s.ini"};
    for (const char* n : names) WriteFile(s.save + n, std::string("old ") + n);
    const std::string create = "    .call buffer_create 4 0 1\n    pop.v.v global.b\n" +
                               Call("buffer_fill global.b 0 1 66 4") + Call("buffer_save global.b \"b.bin\"") +
                               Call("game_save \"game.sav\"") +
                               "    .call file_text_open_write \"t.txt\"\n    pop.v.v global.f\n" +
                               Call("file_text_write_string global.f \"new\"") + Call("file_text_close global.f") +
                               Call("ini_open \"s.ini\"") + Call("ini_write_real \"s\" \"k\" 2") +
                               Call("ini_close") + Print("done") + Call("game_end 0");
    const std::string source = ".code main_create\n" + create + ".end\n.code main_step\n.end\n";
    std::string err;
    ASSERT_TRUE(kntest_x::WriteGame(s.home, kManifest, source, &err)) << err;
    GameChild game;
    // The shim makes every write into the save area fail as on a full disk.
    ASSERT_TRUE(game.Start(s.home, s.home,
                           {std::string("LD_PRELOAD=") + KN_FULL_DISK_SHIM, "KN_FULL_DISK_PATH=" + s.save,
                            "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:halt_on_error=1"}));
    EXPECT_EQ(game.Wait(), 0) << game.Output();
    const std::string& out = game.Output();
    ASSERT_NE(out.find("done"), std::string::npos) << out;
    EXPECT_NE(out.find("full disk shim active"), std::string::npos) << out;
    for (const char* n : names) {
        EXPECT_EQ(ReadFile(s.save + n), std::string("old ") + n) << n;
        EXPECT_NE(out.find(std::string("Unable to write file ")), std::string::npos) << n;
    }
    for (const char* n : {"Unable to write file b.bin", "Unable to write file game.sav", "Unable to write file s.ini"})
        EXPECT_NE(out.find(n), std::string::npos) << n << "\n" << out;
    EXPECT_NE(out.find("t.txt"), std::string::npos) << out;
    // No temporary file is left beside them.
    for (const fs::directory_entry& e : fs::directory_iterator(s.save))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// Where the kernel cannot resolve beneath a folder, paths are walked one
// segment at a time and no link is followed at all.
TEST_F(FilesTest, WithoutKernelResolutionNoLinkIsFollowed) {
    const std::string outside = dir + "/outside";
    fs::create_directories(outside);
    WriteFile(outside + "/keep.txt", "precious");
    fs::create_directory_symlink(outside, save + "out");
    fs::create_directories(save + "real");
    fs::create_directory_symlink("real", save + "in");
    WriteFile(save + "mine.txt", "mine");
    Confined_ForceWalk(true);
    struct Case {
        const char* call;
        const char* args;
        double want;
    } cases[] = {
        {"directory_create", "\"out/new\"", 0},
        {"directory_create", "\"in/new\"", 0},
        {"directory_create", "\"plain/new\"", 1},
        {"file_copy", "\"mine.txt\" \"out/keep.txt\"", -1},
        {"file_copy", "\"mine.txt\" \"in/copy.txt\"", -1},
        {"file_copy", "\"mine.txt\" \"plain/copy.txt\"", 0},
        {"file_exists", "\"out/keep.txt\"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(Call(c.call, c.args).real, c.want) << c.call << " " << c.args;
    EXPECT_EQ(Call("file_rename", "\"mine.txt\" \"out/moved.txt\"").real, 0);
    EXPECT_EQ(Call("file_rename", "\"mine.txt\" \"plain/moved.txt\"").real, 1);
    Confined_ForceWalk(false);
    EXPECT_EQ(ReadFile(outside + "/keep.txt"), "precious");
    EXPECT_FALSE(fs::exists(outside + "/new"));
    EXPECT_EQ(ReadFile(save + "plain/moved.txt"), "mine");
    // Resolved by the kernel again, the inside link works.
    EXPECT_EQ(Call("directory_create", "\"in/new\"").real, 1);
    EXPECT_TRUE(fs::is_directory(save + "real/new"));
}

}  // namespace

namespace {

// A file name that is a link to another file of the save area is written
// through: the file it names gets the new bytes and the link stays.
TEST_F(FilesTest, WritingThroughALinkInsideUpdatesItsTarget) {
    WriteFile(save + "real.txt", "old");
    fs::create_symlink("real.txt", save + "alias.txt");
    EXPECT_EQ(Call("file_text_open_write", "\"alias.txt\"").real, 1);
    ASSERT_TRUE(Call("file_text_write_string", "1 \"new\"").ok);
    const kntest::BuiltinResult r = Call("file_text_close", "1");
    EXPECT_EQ(r.printed.find("Unable to write file"), std::string::npos) << r.printed;
    EXPECT_EQ(ReadFile(save + "real.txt"), "new");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(save + "alias.txt")));
    // A dangling link inside is replaced by the file.
    fs::create_symlink("nowhere.txt", save + "dangling.txt");
    EXPECT_TRUE(LoadSave_WriteSaveFile("dangling.txt", "d", 1));
    EXPECT_EQ(ReadFile(save + "dangling.txt"), "d");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(save + "dangling.txt")));
}

}  // namespace
