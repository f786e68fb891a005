// The fixture project built by the writer's command, loaded and run; then
// every word of its image corrupted in turn, and the inputs the fuzzer kept,
// loaded without a read outside the image (checked by the sanitizer build).
#include <dirent.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "RunTestUtil.h"
#include "vm/Script_Main.h"
#include "vm/Script_Prepare.h"
#include "run/Runner_Load.h"

namespace {

// Reads the file as raw bytes; a path that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds the project in process through the writer library and returns the image's bytes. Each
// call rewrites the same scratch file. The build is checked with EXPECT because ASSERT cannot be
// used in a function that returns a value, so a failed build still reaches the read.
std::vector<uint8_t> FixtureGame(const char* project = "project") {
    std::string err;
    const std::string out = RunScratchDir() + "/fixture.unx";
    EXPECT_TRUE(kngw::BuildProject(std::string(KN_SOURCE_DIR) + "/tests/run/fixtures/" + project + "/manifest", out,
                                   &err))
        << err;
    return ReadAll(out);
}

TEST_F(GameFileTest, WriterCommandBuildsAGameThatRuns) {
    const std::string tool = std::string(KN_BINARY_DIR) + "/tools/gamewriter/kn-gamewriter";
    ASSERT_EQ(access(tool.c_str(), X_OK), 0) << "kn-gamewriter is built with test_run: " << tool;
    const std::string out = RunScratchDir() + "/cmd.unx";
    const std::string cmd = "'" + tool + "' '" + KN_SOURCE_DIR + "/tests/run/fixtures/project' -o '" + out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::vector<uint8_t> img = ReadAll(out);
    EXPECT_EQ(img, FixtureGame());  // the command and the library agree
    ASSERT_TRUE(Load(img)) << out;
    // The local path named out hides the fixture's member, hence this->. Clearing after the load
    // leaves just what Script_Prepare prints to compare.
    this->out.text.clear();
    ASSERT_TRUE(Script_Prepare());
    EXPECT_EQ(this->out.text, "hi 42");
    EXPECT_EQ(Script_Find("greet"), 100000);
    const int32_t player = Object_Find("obj_player"), base = Object_Find("obj_base"),
                  enemy = Object_Find("obj_enemy");
    // The collision with the base reaches its other child too.
    EXPECT_NE(Object_Get(player)->FindEvent(4, enemy), nullptr);
    // Both lookups give the same pointer: the expanded collision shares the base's event instead
    // of holding its own.
    EXPECT_EQ(Object_Get(player)->FindEvent(4, enemy), Object_Get(player)->FindEvent(4, base));
    const char* hostile[] = {"hostile"};
    EXPECT_EQ(Tag_GetAssetIds(hostile, 1, 0), std::vector<int32_t>{enemy});
    const char* friendly[] = {"friendly"};
    EXPECT_EQ(Tag_GetAssetIds(friendly, 1, 6), std::vector<int32_t>{0});
}

TEST_F(GameFileTest, WriterCommandReportsBadProjects) {
    const std::string tool = std::string(KN_BINARY_DIR) + "/tools/gamewriter/kn-gamewriter";
    ASSERT_EQ(access(tool.c_str(), X_OK), 0) << "kn-gamewriter is built with test_run: " << tool;
    const std::string dir = RunScratchDir();
    // The temporary stream closes at the end of this statement, so the manifest is on disk before
    // the command reads it. Its parent names an object that the manifest never defines.
    std::ofstream(dir + "/manifest") << "object obj_a\n  parent obj_none\nend\n";
    const std::string cmd = "'" + tool + "' '" + dir + "' -o '" + dir + "/x.unx' 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    // std::system returns a wait status, so the exit code can be read only after a normal exit is
    // confirmed.
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 1);
}

TEST_F(GameFileTest, OldFormatFixtureRuns) {
    ASSERT_TRUE(Load(FixtureGame("project_old")));
    out.text.clear();
    ASSERT_TRUE(Script_Prepare());
    EXPECT_EQ(out.text, "42");
    EXPECT_NE(Object_Get(1)->FindEvent(3, 0), nullptr);
}

class CorruptedWords : public GameFileTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CorruptedWords, EveryCorruptedWordLoadsSafely) {
    const std::vector<uint8_t> good = FixtureGame(GetParam());
    ASSERT_GT(good.size(), 64u);
    // The second value overflows a signed 32-bit sum once 16 is added. The third lies inside the
    // image, but a four-byte read there runs past it: with 1000 bytes it is 998, and the read
    // would cover 998 to 1001.
    const uint32_t values[] = {0xFFFFFFFFu, 0x7FFFFFF0u, (uint32_t)good.size() - 2};
    size_t loaded = 0;
    // Starts after the FORM tag and its size word, so the header stays intact and the damage
    // reaches the content.
    for (size_t at = 8; at + 4 <= good.size(); at += 4)
        for (uint32_t v : values) {
            // A fresh copy each time keeps the damage to one word.
            std::vector<uint8_t> img = good;
            std::memcpy(&img[at], &v, 4);
            if (Load(img)) loaded++;
            Form_Free();
            RunFatals().clear();
        }
    // A refused image is no failure, but if every one were refused the loop would have tested
    // little.
    EXPECT_GT(loaded, 0u);
}
INSTANTIATE_TEST_SUITE_P(Fixtures, CorruptedWords, ::testing::Values("project", "project_old"));

TEST_F(GameFileTest, KeptFuzzInputsLoadSafely) {
    const std::string dir = std::string(KN_SOURCE_DIR) + "/tests/run/fixtures/fuzz";
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << "the kept inputs live in " << dir;
    int replayed = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // The result is ignored: a kept input may load or be refused.
        Load(ReadAll(dir + "/" + e->d_name));
        FreeLoaded();
        RunFatals().clear();
        replayed++;
    }
    closedir(d);
    // An empty directory would otherwise pass without testing anything.
    EXPECT_GT(replayed, 0);
}

// The runner itself: a file with a wrong form size ends it with status 1
// and the message, before any window is needed.
TEST(RunnerExit, BadFormSizeEndsTheRunnerWithStatusOne) {
    const std::string runner = std::string(KN_BINARY_DIR) + "/kestrelon";
    ASSERT_EQ(access(runner.c_str(), X_OK), 0) << "kestrelon is built with test_run: " << runner;
    const std::string dir = RunScratchDir();
    const std::string game = dir + "/bad game.unx";
    // The explicit length is needed because the literal contains zero bytes. The size word says
    // 16, the length of the whole file, though only 8 bytes follow the header.
    std::ofstream(game, std::ios::binary).write("FORM\x10\0\0\0GEN8\0\0\0\0", 16);
    const std::string log = dir + "/log.txt";
    // DISPLAY is emptied for this command only, and both output streams go to the log.
    const std::string cmd = "DISPLAY= '" + runner + "' -game '" + game + "' >'" + log + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 1);
    std::stringstream ss;
    ss << std::ifstream(log).rdbuf();
    EXPECT_NE(ss.str().find("Error attempting to load wad file with unexpected size 16 szFORM 16"), std::string::npos)
        << ss.str();
}

}  // namespace
