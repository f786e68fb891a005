// The game file mapped or read: the same bytes, the same zero after them,
// writes that never reach the file, and the same game either way, run by the
// runner as a child (whole and cut short).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../common/CaptureConsole.h"
#include "GameWriter_Rooms.h"
#include "RunTestUtil.h"
#include "core/Console.h"
#include "linux/GameFileMap.h"
#include "run/Runner_Load.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace gamefilemap_test {

namespace {

std::string WriteFile(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Puts the mapping switch back as the test found it.
struct MappingSwitch {
    bool was = GameFile_MappingEnabled();
    ~MappingSwitch() { GameFile_SetMapping(was); }
};

// Sizes around the page size: the byte past the image is the file's own
// page's zero fill, or (at a page multiple) the reservation's.
TEST(GameFileMap, MappedAndReadImagesHoldTheSameBytes) {
    MemoryManager::Init();
    MappingSwitch restore;
    const std::string dir = RunScratchDir();
    const long page = sysconf(_SC_PAGESIZE);
    for (long size : {1L, 7L, page - 1, page, page + 1, 2 * page, 300000L}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + 7) | 1;  // no zero inside
        const std::string path = WriteFile(dir, "g.unx", bytes);
        for (bool mapped : {true, false}) {
            GameFile_SetMapping(mapped);
            GameFileImage img;
            ASSERT_TRUE(GameFile_Open(path.c_str(), &img));
            EXPECT_EQ(img.mapBytes != 0, mapped);
            ASSERT_EQ(img.size, size);
            EXPECT_EQ(std::vector<uint8_t>(img.data, img.data + img.size), bytes);
            EXPECT_EQ(img.data[img.size], 0) << "the image ends in a zero byte";
            GameFile_Close(&img);
            EXPECT_EQ(img.data, nullptr);
        }
        unlink(path.c_str());
    }
    rmdir(dir.c_str());
}

// What a mapping cannot take goes to the read, which answers as it always
// did: a folder is refused with its message, a missing file gives nothing,
// an empty file an empty image.
TEST(GameFileMap, WhatCannotBeMappedIsLeftToTheRead) {
    MemoryManager::Init();
    MappingSwitch restore;
    kntest::CaptureConsole out;
    tagIConsole* saved = g_pConsole;
    g_pConsole = &out;
    const std::string dir = RunScratchDir();
    const std::string empty = WriteFile(dir, "empty.unx", {});
    struct Case {
        std::string path;
        bool opens;
        std::string message;
    };
    const Case cases[] = {
        {dir, false, "Not reading " + dir + ": it is not a regular file\n"},
        {dir + "/missing.unx", false, ""},
        {empty, true, ""},
    };
    for (const Case& c : cases)
        for (bool mapped : {true, false}) {
            SCOPED_TRACE(c.path + (mapped ? " mapped" : " read"));
            GameFile_SetMapping(mapped);
            out.text.clear();
            GameFileImage img;
            EXPECT_EQ(GameFile_Open(c.path.c_str(), &img), c.opens);
            EXPECT_EQ(out.text, c.message);
            EXPECT_EQ(img.mapBytes, 0u);
            if (c.opens) {
                EXPECT_EQ(img.size, 0);
                ASSERT_NE(img.data, nullptr);
                EXPECT_EQ(img.data[0], 0);
            }
            GameFile_Close(&img);
        }
    g_pConsole = saved;
    unlink(empty.c_str());
    rmdir(dir.c_str());
}

// The loader patches the image in place; a private mapping keeps those
// writes in the process.
TEST(GameFileMap, WritesToTheImageNeverReachTheFile) {
    MemoryManager::Init();
    MappingSwitch restore;
    GameFile_SetMapping(true);
    const std::string dir = RunScratchDir();
    const std::vector<uint8_t> bytes(10000, 0x41);
    const std::string path = WriteFile(dir, "g.unx", bytes);
    GameFileImage img;
    ASSERT_TRUE(GameFile_Open(path.c_str(), &img));
    ASSERT_NE(img.mapBytes, 0u);
    img.data[0] = 0x42;
    img.data[9999] = 0x43;
    EXPECT_EQ(ReadAll(path), bytes);
    GameFile_Close(&img);
    EXPECT_EQ(ReadAll(path), bytes);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

// A game loaded from its mapping: the loader's fix-ups change the image
// (the call's function reference is patched), yet the file on disk keeps
// every byte, while the image lives and after the unmap.
TEST_F(GameFileTest, FixupsPatchTheMappingNeverTheFile) {
    MappingSwitch restore;
    const char* src = R"(
.code knl_Script_s args=0 script
    push.i.e 1
    ret.v
.end
.code main
    call.i s 0
    popz.v
.end
)";
    const std::vector<uint8_t> before = Write("source game.asm\n", {{"game.asm", src}});
    const std::string dir = RunScratchDir();
    const std::string game = WriteFile(dir, "game.unx", before);
    GameFile_SetMapping(true);
    ASSERT_TRUE(GameFile_Open(game.c_str(), &mapped));
    ASSERT_NE(mapped.mapBytes, 0u);
    ASSERT_TRUE(Chunk_ReadHeader(mapped.data, uint32_t(mapped.size))) << out.text;
    ASSERT_TRUE(Chunk_ProcessAll(mapped.data, uint32_t(mapped.size))) << out.text;
    EXPECT_NE(std::vector<uint8_t>(mapped.data, mapped.data + mapped.size), before) << "nothing was patched";
    EXPECT_EQ(ReadAll(game), before);
    Form_Free();
    GameFile_Close(&mapped);
    EXPECT_EQ(ReadAll(game), before);
    unlink(game.c_str());
    rmdir(dir.c_str());
}

// The run's text with addresses (which differ from run to run) masked.
std::string WithoutAddresses(const std::string& text) {
    return std::regex_replace(text, std::regex("0x[0-9a-fA-F]+"), "0x?");
}

struct RunnerResult {
    int exitCode = -1;
    std::string output;
};

// Runs the runner on a game file as a child, mapped or read.
RunnerResult RunGame(const std::string& dir, const std::string& game, bool read) {
    const std::string log = dir + "/output.txt";
    const std::string cmd = std::string(read ? "KN_GAME_FILE_MAP=0 " : "") + "timeout -k 5 120 '" + KN_BINARY_DIR +
                            "/kestrelon' -game '" + game + "' -headless </dev/null >'" + log + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    RunnerResult r;
    if (WIFEXITED(rc)) r.exitCode = WEXITSTATUS(rc);
    std::stringstream ss;
    ss << std::ifstream(log).rdbuf();
    r.output = ss.str();
    unlink(log.c_str());
    return r;
}

// The game with every chunk kind, whole and cut short at a page boundary
// inside its chunks: mapped and read, the runner prints the same and ends
// the same way.
TEST(GameFileMap, TheRunnerPlaysTheSameGameMappedAndRead) {
    const std::string dir = RunScratchDir();
    const std::string game = dir + "/game.unx";
    std::string err;
    ASSERT_TRUE(kngw::BuildProjectWithRooms(std::string(KN_SOURCE_DIR) + "/tests/mutation/game/manifest", game, &err))
        << err;
    unlink(kngw::DebugFilePath(game).c_str());
    const std::vector<uint8_t> whole = ReadAll(game);
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    ASSERT_GT(whole.size(), page);
    const std::string cut = WriteFile(dir, "cut.unx", std::vector<uint8_t>(whole.begin(), whole.begin() + long(page)));
    struct Case {
        std::string path;
        int exitCode;
        std::string mustSay;
    };
    const Case cases[] = {{game, 0, "end code\n"}, {cut, 1, "unexpected size"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const RunnerResult mapped = RunGame(dir, c.path, false), read = RunGame(dir, c.path, true);
        EXPECT_EQ(mapped.exitCode, c.exitCode) << mapped.output;
        EXPECT_NE(mapped.output.find(c.mustSay), std::string::npos) << mapped.output;
        EXPECT_EQ(mapped.exitCode, read.exitCode);
        EXPECT_EQ(WithoutAddresses(mapped.output), WithoutAddresses(read.output));
    }
    unlink(game.c_str());
    unlink(cut.c_str());
    rmdir(dir.c_str());
}

}  // namespace

}  // namespace gamefilemap_test
