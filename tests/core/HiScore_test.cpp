/*
 * Checks a ten-place score table through its free functions: adding and setting entries, its byte
 * image, and the file it is saved to. The table is shared by the whole process, so the fixture
 * clears it and loads back its own image before each test. Tests then change the table and compare
 * single places, a snapshot of all ten, or the exact bytes. Where files are involved, the save
 * area is first pointed at temporary folders, and its folder settings are dropped again at the
 * end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "CoreTestUtil.h"
#include "core/HighScore.h"
#include "core/SaveArea.h"
#include "linux/Support_FileM.h"

using namespace coretest;

namespace {

class HighScore : public ::testing::Test {
protected:
    void SetUp() override {
        HighScore_Clear();
        // Start each test clean: a load of an image of the cleared table.
        std::vector<uint8_t> img = HighScore_SaveToBytes();
        // The load is what brings the dirty flag down, so a later true flag comes from the test's
        // own changes.
        ASSERT_TRUE(HighScore_LoadFromBytes(img.data(), static_cast<int64_t>(img.size())));
        ASSERT_FALSE(HighScore_IsDirty());
    }
    void TearDown() override { HighScore_Free(); }

    // Copies places 1 to 10 so that two states compare with one ==. A null name becomes "<null>",
    // because building a std::string from a null pointer is undefined and an empty name must stay
    // distinct.
    static std::vector<std::pair<std::string, int>> Table() {
        std::vector<std::pair<std::string, int>> t;
        for (int p = 1; p <= 10; ++p) {
            const char* n = HighScore_GetName(p);
            t.emplace_back(n ? n : "<null>", HighScore_GetValue(p));
        }
        return t;
    }
};

TEST_F(HighScore, AddKeepsEqualScoresAbove) {
    HighScore_Add("a", 100);
    HighScore_Add("b", 90);
    HighScore_Add("c", 90);
    HighScore_Add("d", 80);
    HighScore_Add("e", 90);
    // The last 90 went below the two already there: 100, 90, 90, 90, 80. The 80 moved from place 4
    // to place 5.
    EXPECT_TRUE(HighScore_IsDirty());
    EXPECT_STREQ(HighScore_GetName(4), "e");
    EXPECT_EQ(HighScore_GetValue(4), 90);
    EXPECT_STREQ(HighScore_GetName(5), "d");
    EXPECT_EQ(HighScore_GetValue(5), 80);
    EXPECT_STREQ(HighScore_GetName(6), "<nobody>");
    // Places count from 1 to 10. Outside that range the name is null and the value 0.
    EXPECT_EQ(HighScore_GetName(0), nullptr);
    EXPECT_EQ(HighScore_GetName(11), nullptr);
    EXPECT_EQ(HighScore_GetValue(-1), 0);
}

TEST_F(HighScore, NotHigherThanPlaceTenChangesNothing) {
    ScopedTempDir save;
    SaveArea_SetFolders(save.path.c_str(), save.path.c_str());
    // Fills all ten places with 50, so another 50 is not higher than place ten and has to be
    // turned away.
    for (int i = 0; i < 10; ++i) HighScore_Add("x", 50);
    HighScore_Save();  // clears the flag
    auto before = Table();
    HighScore_Add("late", 50);
    HighScore_Add("low", 3);
    EXPECT_EQ(Table(), before);
    EXPECT_FALSE(HighScore_IsDirty());
    // 51 enters at the top and pushes one 50 out, which still leaves 50 in place ten.
    HighScore_Add("top", 51);
    EXPECT_STREQ(HighScore_GetName(1), "top");
    EXPECT_EQ(HighScore_GetValue(10), 50);
    SaveArea_SetFolders(nullptr, nullptr);
}

// The image is "HISC", the total size, then for each place the name length, the name bytes and the
// score. Numbers take four bytes, lowest byte first, and names are filled up with 0xF0 to a
// multiple of four.
TEST_F(HighScore, FileBytesExact) {
    HighScore_Set(1, "Alice", 1234);   // 5 bytes: 3 padding bytes
    HighScore_Set(2, "Bob!", -5);      // 4 bytes: no padding
    HighScore_Set(3, "", 7);           // empty: length 0
    HighScore_Set(4, nullptr, 8);      // null stored as empty
    std::vector<uint8_t> img = HighScore_SaveToBytes();
    std::string expect = "HISC";
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) expect += static_cast<char>(v >> (8 * i));
    };
    // Holds the place of the total size, which is filled in once all bytes are there: 8 + 16 + 12
    // + 8 + 8 + 6 * 16 = 148.
    u32(0);
    u32(5);
    expect += "Alice\xF0\xF0\xF0";
    u32(1234);
    u32(4);
    expect += "Bob!";
    u32(static_cast<uint32_t>(-5));
    u32(0);
    u32(7);
    u32(0);
    u32(8);
    for (int p = 5; p <= 10; ++p) {
        u32(8);
        expect += "<nobody>";
        u32(0);
    }
    uint32_t size = static_cast<uint32_t>(expect.size());
    for (int i = 0; i < 4; ++i) expect[4 + i] = static_cast<char>(size >> (8 * i));
    EXPECT_EQ(Hex(img.data(), img.size()), Hex(reinterpret_cast<const unsigned char*>(expect.data()), expect.size()));

    // Through the save area: written when dirty, read back.
    ScopedTempDir save;
    SaveArea_SetFolders(save.path.c_str(), nullptr);
    // 5000 beats the 1234 in place 1, so every entry moves down one: Alice to 2, Bob! to 3 and the
    // two empty names to 4 and 5.
    HighScore_Add("Zed", 5000);
    HighScore_Save();
    EXPECT_FALSE(HighScore_IsDirty());
    std::string file = ReadFile(save.path + "/hiscore.dat");
    std::vector<uint8_t> now = HighScore_SaveToBytes();
    EXPECT_EQ(file, std::string(now.begin(), now.end()));
    // Empties the table first, so the values checked below can come from nowhere but the file.
    HighScore_Clear();
    HighScore_Load();
    EXPECT_STREQ(HighScore_GetName(1), "Zed");
    EXPECT_STREQ(HighScore_GetName(2), "Alice");
    EXPECT_EQ(HighScore_GetValue(3), -5);
    EXPECT_EQ(HighScore_GetName(4), nullptr);  // length 0 loads as no name
    EXPECT_EQ(HighScore_GetValue(4), 7);
    SaveArea_SetFolders(nullptr, nullptr);
}

TEST_F(HighScore, BadFilesNeverReadPastTheirEnd) {
    HighScore_Set(1, "Keep", 99);
    std::vector<uint8_t> good = HighScore_SaveToBytes();
    // The table now differs from the good image and is dirty, so a load that was rejected halfway
    // would show in the places or in the flag.
    HighScore_Add("Dirty", 1000);  // dirty
    auto before = Table();
    auto tryLoad = [&](std::vector<uint8_t> bytes) {
        // An exact-size heap copy so a read past the end is caught.
        uint8_t* heap = new uint8_t[bytes.size() ? bytes.size() : 1];
        std::copy(bytes.begin(), bytes.end(), heap);
        bool ok = HighScore_LoadFromBytes(heap, static_cast<int64_t>(bytes.size()));
        delete[] heap;
        return ok;
    };
    // Every truncation of a good file is rejected and changes nothing.
    for (size_t n = 0; n < good.size(); ++n) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(n));
        // With the size word matching the cut, a plain size comparison can't reject it; the
        // entries themselves must be found too short. Below 8 bytes there is no whole size word to
        // adjust.
        if (n >= 8) {
            uint32_t size = static_cast<uint32_t>(n);  // size word consistent with the cut
            for (int i = 0; i < 4; ++i) cut[4 + i] = static_cast<uint8_t>(size >> (8 * i));
        }
        EXPECT_FALSE(tryLoad(cut)) << n;
        ASSERT_EQ(Table(), before) << n;
    }
    EXPECT_TRUE(HighScore_IsDirty());
    // Foreign magic; size word beyond the bytes; a name length past the end.
    std::vector<uint8_t> bad = good;
    bad[0] = 'X';
    EXPECT_FALSE(tryLoad(bad));
    bad = good;
    bad[4] = 0xFF;
    bad[5] = 0xFF;
    EXPECT_FALSE(tryLoad(bad));
    bad = good;
    bad[8] = 200;  // claims 200 name bytes (within the 256 limit)
    // The size word agrees with the 60 bytes, but the name starts at offset 12 and would end at
    // 212.
    bad.resize(60);
    bad[4] = 60;
    bad[5] = bad[6] = bad[7] = 0;
    EXPECT_FALSE(tryLoad(bad));
    EXPECT_EQ(Table(), before);
    // A length above 256 ends the reading: earlier places load, later stay.
    bad = good;
    size_t place2 = 8 + 4 + 4 + 4;  // after "Keep" and its score
    bad[place2] = 0x01;
    bad[place2 + 1] = 0x01;  // 257
    EXPECT_TRUE(tryLoad(bad));
    EXPECT_STREQ(HighScore_GetName(1), "Keep");
    // The image holds 0 for place 2, while the table held 99 there from "Keep", so 99 shows that
    // the place was left alone.
    EXPECT_EQ(HighScore_GetValue(2), before[1].second);
    EXPECT_FALSE(HighScore_IsDirty());
}

// End to end through the host's save-area mapping (HOME and the game name).
TEST_F(HighScore, ThroughTheHostSaveArea) {
    ScopedTempDir home;
    const char* oldHomeEnv = std::getenv("HOME");
    // Copied because setenv may invalidate the pointer getenv gave. The pointer's being null or
    // not is still used below to tell an unset HOME from an empty one.
    std::string oldHome = oldHomeEnv ? oldHomeEnv : "";
    const char* oldGameName = LoadSave_GetGameName();
    std::string oldGame = oldGameName ? oldGameName : "";
    setenv("HOME", home.path.c_str(), 1);
    LoadSave_SetGameName("kn_hiscore_test");
    // Reset after HOME and the game name are both changed, and again after both are put back, so
    // that no path from the other setting stays in use.
    LoadSave_ResetPaths();
    SaveArea_SetFolders(nullptr, nullptr);

    HighScore_Add("Host", 77);
    HighScore_Save();
    std::vector<uint8_t> image = HighScore_SaveToBytes();
    EXPECT_EQ(ReadFile(home.path + "/.config/kn_hiscore_test/hiscore.dat"), std::string(image.begin(), image.end()));
    HighScore_Clear();
    HighScore_Load();
    EXPECT_STREQ(HighScore_GetName(1), "Host");
    EXPECT_EQ(HighScore_GetValue(1), 77);

    if (oldHomeEnv) setenv("HOME", oldHome.c_str(), 1);
    else unsetenv("HOME");
    LoadSave_SetGameName(oldGame.c_str());
    LoadSave_ResetPaths();
}

}  // namespace
