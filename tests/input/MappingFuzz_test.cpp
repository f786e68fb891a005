// Replays the mapping reader's fuzz seeds and kept inputs in every build.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>

#include "../common/CaptureConsole.h"
#include "fuzz/FuzzMappings.h"

// The loop only feeds files in. FuzzMappings aborts the whole process when a rule is broken, so a
// bad input shows up as a crash and not as a failed expectation.
TEST(MappingFuzz, SeedsAndKeptInputsReadSafely) {
    const std::string dir = std::string(KN_SOURCE_DIR) + "/tests/input/fixtures/fuzz-mappings";
    DIR* d = opendir(dir.c_str());
    ASSERT_TRUE(d);
    kntest::CaptureConsole out;
    tagIConsole* saved = g_pConsole;
    g_pConsole = &out;
    int files = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        const std::string bytes = ss.str();
        kntest::FuzzMappings(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        files++;
    }
    closedir(d);
    g_pConsole = saved;
    // An empty folder would otherwise pass without testing anything.
    EXPECT_GE(files, 2);
    // One of the replayed files must hold a refused line, so error reporting is exercised too.
    EXPECT_NE(out.text.find("Unable to parse mapping string - bad\n"), std::string::npos);
}
