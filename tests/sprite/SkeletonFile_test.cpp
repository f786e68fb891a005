// Skeleton sprites from files: a ".json" path (any case) loads the skeleton
// and its ".atlas" beside it and takes its size from the setup pose's
// attachments (trying the skins when the default shows nothing); a text
// that cannot be built falls back to the image reader and fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "linux/Support_FileM.h"
#include "sprite/Skeleton.h"
#include "sprite/Sprite_Class.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace skeletonfile_test {

namespace {

const char* kAtlas = "page.png\nsize: 8, 8\nred\n  xy: 0, 0\n  size: 4, 4\n";

// A 4 x 4 region centred at (2, 2) and a mesh out to x 10 only in skin "wide".
const char* kJson = R"({
  "bones": [{"name": "root"}],
  "slots": [{"name": "r", "bone": "root", "attachment": "red"}, {"name": "m", "bone": "root", "attachment": "quad"}],
  "skins": [{"name": "default", "attachments": {"r": {"red": {"x": 2, "y": 2, "width": 4, "height": 4}}}},
            {"name": "wide", "attachments": {"m": {"quad": {"type": "mesh", "path": "red",
              "uvs": [0, 1, 1, 1, 1, 0, 0, 0], "triangles": [0, 1, 2, 2, 3, 0],
              "vertices": [0, 0, 10, 0, 10, 3, 0, 3], "hull": 4}}}}]
})";

// Only the mesh in a named skin: the default skin shows nothing.
const char* kJsonSkinOnly = R"({
  "bones": [{"name": "root"}],
  "slots": [{"name": "m", "bone": "root", "attachment": "quad"}],
  "skins": [{"name": "default", "attachments": {}},
            {"name": "wide", "attachments": {"m": {"quad": {"type": "mesh", "path": "red",
              "uvs": [0, 1, 1, 1, 1, 0, 0, 0], "triangles": [0, 1, 2, 2, 3, 0],
              "vertices": [0, 0, 10, 0, 10, 3, 0, 3], "hull": 4}}}}]
})";

}  // namespace

TEST(SkeletonFile, JsonPathLoadsASkeletonSizedByItsSetupPose) {
    const std::string dir = std::string(KN_BINARY_DIR) + "/testtmp/skeleton-file";
    std::filesystem::create_directories(dir);
    for (const char* n : {"hero", "HERO2", "wide", "bad"}) std::ofstream(dir + "/" + n + ".atlas") << kAtlas;
    std::ofstream(dir + "/hero.json") << kJson;
    // The skeleton reader forms "<name>.json" itself: an upper-case path
    // still finds it.
    std::ofstream(dir + "/HERO2.json") << kJson;
    std::ofstream(dir + "/wide.json") << kJsonSkinOnly;
    std::ofstream(dir + "/bad.json") << "{\"bones\": [";
    struct Case {
        const char* file;
        bool ok;
        int width, height;
    } cases[] = {
        {"hero.json", true, 4, 4},
        {"HERO2.JSON", true, 4, 4},
        {"wide.json", true, 10, 3},
        {"bad.json", false, 0, 0},
        {"missing.json", false, 0, 0},
    };
    // Paths as they are (no save area in this process).
    LoadSave_SetSandboxOff(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        CSprite s;
        const bool ok = s.LoadFromFile((dir + "/" + c.file).c_str(), SpriteLoadOptions{});
        EXPECT_EQ(ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(s.m_type, SPRITE_BITMAP);
            EXPECT_EQ(s.m_skeleton, nullptr);
            continue;
        }
        EXPECT_EQ(s.m_type, SPRITE_SKELETON);
        EXPECT_EQ(s.m_frameCount, kSkeletonFrameCount);
        ASSERT_NE(s.m_skeleton, nullptr);
        EXPECT_EQ(s.m_width, c.width);
        EXPECT_EQ(s.m_height, c.height);
    }
    LoadSave_SetSandboxOff(false);
    std::filesystem::remove_all(dir);
}

}  // namespace skeletonfile_test
