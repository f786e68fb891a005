// The high-score table in the start-up and shutdown orders: "hiscore.dat" is
// read while the builtin families register (the header names the game) and
// written by the shutdown's finaliser when the table changed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/HighScore.h"
#include "core/MemoryManager.h"
#include "core/SaveArea.h"
#include "game/Kestrelon.h"
#include "game/Runner_Form.h"
#include "run/Runner_Wiring.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Try.h"
#include "run/Runner_Init.h"

namespace {
// Makes a fresh directory for each call; an empty string means failure, which the caller has to
// check.
std::string ScratchDir() {
    const std::string root = kntest::ScratchRoot();
    mkdir(root.c_str(), 0777);
    std::string tmpl = root + "/hiscoreXXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable buffer with its own terminating
    // zero.
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back(0);
    const char* d = mkdtemp(b.data());
    return d ? d : "";
}
}  // namespace

TEST(HighScoreStartUp, ReadWhileBuiltinsRegisterAndWrittenAtShutdown) {
    MemoryManager::Init();
    VM_Init();
    const std::string dir = ScratchDir();
    ASSERT_FALSE(dir.empty());
    const std::string save = dir + "/save", bundle = dir + "/bundle";
    mkdir(save.c_str(), 0777);
    mkdir(bundle.c_str(), 0777);
    SaveArea_SetFolders(save.c_str(), bundle.c_str());
    HighScore_Clear();
    HighScore_Set(1, "Ann", 900);
    const std::vector<uint8_t> file = HighScore_SaveToBytes();
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before anything reads it.
    std::ofstream(save + "/hiscore.dat", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));

    HighScore_Clear();  // as module start-up leaves it
    Runner_InstallWiring();
    // Installing the wiring alone reads nothing: the 900 appears only after the init function has
    // run, and the table was cleared, so it can come only from the file.
    EXPECT_EQ(HighScore_GetValue(1), 0);
    ASSERT_NE(g_pfnInitKNLFunctions, nullptr);
    g_pfnInitKNLFunctions();
    EXPECT_EQ(HighScore_GetValue(1), 900);
    EXPECT_STREQ(HighScore_GetName(1), "Ann");

    // 950 beats 900, so Bob takes place 1 and Ann moves to place 2; the change also gives the
    // shutdown a reason to write.
    HighScore_Add("Bob", 950);
    Runner_Shutdown();
    std::ifstream in(save + "/hiscore.dat", std::ios::binary);
    const std::vector<uint8_t> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Emptied again so that the values checked below come from the bytes written at shutdown.
    HighScore_Clear();
    ASSERT_TRUE(HighScore_LoadFromBytes(back.data(), int64_t(back.size())));
    EXPECT_EQ(HighScore_GetValue(1), 950);
    EXPECT_STREQ(HighScore_GetName(1), "Bob");
    EXPECT_EQ(HighScore_GetValue(2), 900);
    // The folders are global settings and must not keep naming this test's scratch directory.
    SaveArea_SetFolders(nullptr, nullptr);
    HighScore_Free();
}
