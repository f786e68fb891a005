// Sprites loaded and edited at run time through their builtins: PNG, GIF and
// JPEG files from the save area and the bundle compared pixel by pixel with
// ImageMagick's decoding, missing files and slot reuse, strips, refused names,
// PNG saves checked by pngcheck and read back, merging with scaling, the
// assign and merge error orders, alpha from frames that live only in textures,
// and repeated collision masks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/BuiltinHarness.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_Window.h"
#include "linux/Support_FileM.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Load.h"
#include "sprite/Sprite_Main.h"

namespace {

const std::string kFixtures = std::string(KN_SOURCE_DIR) + "/tests/graphics/fixtures/";

// An outside tool the test needs: missing fails in CI, else skips.
#define REQUIRE_TOOL(tool)                                                                        \
    do {                                                                                          \
        if (std::system("command -v " tool " >/dev/null 2>&1") != 0) {                            \
            const char* ci = std::getenv("CI");                                                   \
            if (ci && std::strcmp(ci, "true") == 0) FAIL() << tool " is missing in CI";           \
            GTEST_SKIP() << tool " is not installed";                                             \
        }                                                                                         \
    } while (0)

std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// What ImageMagick makes of an image file: 8-bit RGBA rows from the top.
std::string MagickRGBA(const std::string& file, const std::string& scratch) {
    const std::string out = scratch + "/magick.rgba";
    const std::string cmd = "convert '" + file + "' -depth 8 'rgba:" + out + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    return Slurp(out);
}

bool CopyFile(const std::string& from, const std::string& to) {
    const std::string bytes = Slurp(from);
    std::ofstream(to, std::ios::binary) << bytes;
    return !bytes.empty();
}

class SpriteLoad : public ::testing::Test {
protected:
    void SetUp() override {
        kntest::BuiltinHarness_Init();
        GR_InstallDeviceHooks();
        Sprite_Init();
        root = kntest::HarnessScratchDir();
        ASSERT_FALSE(root.empty());
        const char* h = std::getenv("HOME");
        oldHome = h ? h : "";
        setenv("HOME", root.c_str(), 1);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd = cwd;
        ASSERT_EQ(chdir(root.c_str()), 0);
        ASSERT_EQ(mkdir("assets", 0777), 0);
        LoadSave_SetGameName("SpriteLoadTest");
        LoadSave_SetWorkingDirectory("assets/");
        LoadSave_ResetPaths();
        save = std::string(Platform_GetSavePrefix());
        ASSERT_FALSE(save.empty());
    }
    void TearDown() override {
        Sprite_Init();
        GR_Texture_FreeAll();
        LoadSave_SetGameName("");
        LoadSave_ResetPaths();
        if (!oldCwd.empty()) (void)chdir(oldCwd.c_str());
        setenv("HOME", oldHome.c_str(), 1);
        Platform_DeleteDirectoryTree(root.c_str());
    }
    // The sprite's frame pixels, all frames side by side per frame in turn.
    static std::string FramePixels(int index, int frame) {
        CSprite* s = Sprite_Data(index);
        if (s == nullptr || frame >= s->m_bitmapCount || s->m_bitmaps[frame] == nullptr) return {};
        const CBitmap32* b = s->m_bitmaps[frame];
        return std::string(reinterpret_cast<const char*>(b->GetPixels()), size_t(b->GetPixelArray().byteSize));
    }
    // A number result, or the index of a reference result ("ref sprite N").
    static double Number(const kntest::BuiltinResult& r) {
        if (r.kind != "ref") return r.real;
        const size_t space = r.text.find_last_of(' ');
        return space == std::string::npos ? -999 : std::atof(r.text.c_str() + space + 1);
    }
    static double Call(const std::string& name, const std::string& args) {
        const kntest::BuiltinResult r = kntest::CallBuiltin(name, args);
        EXPECT_TRUE(r.ok) << name << " " << args << ": " << r.error;
        return Number(r);
    }
    // sprite_add of a name with the remove-background and smooth flags off.
    static int Add(const std::string& name, int frames = 1) {
        const kntest::BuiltinResult r =
            kntest::CallBuiltin("sprite_add", "\"" + name + "\" " + std::to_string(frames) + " 0 0 0 0");
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.kind, "ref");
        return int(Number(r));
    }
    std::string root, save, oldHome, oldCwd;
};

TEST_F(SpriteLoad, DecodedPixelsMatchImageMagickFromSaveAreaAndBundle) {
    REQUIRE_TOOL("convert");
    struct Case {
        const char* file;
        int tolerance;  // JPEG decoders round their transforms, 16-bit samples their scaling, differently
    };
    const Case cases[] = {{"png_palette_trns.png", 0}, {"png_rgba16.png", 1}, {"png_interlaced.png", 0},
                          {"gif_transparent.gif", 0},   {"jpeg_rgb.jpg", 3},  {"jpeg_progressive.jpg", 3}};
    for (const Case& c : cases) {
        for (bool inBundle : {false, true}) {
            SCOPED_TRACE(std::string(c.file) + (inBundle ? " in the bundle" : " in the save area"));
            const std::string dest = (inBundle ? root + "/assets/" : save) + c.file;
            ASSERT_TRUE(CopyFile(kFixtures + c.file, dest));
            const std::string want = MagickRGBA(dest, root);
            ASSERT_FALSE(want.empty());
            const int index = Add(c.file);
            ASSERT_GE(index, 0);
            const std::string got = FramePixels(index, 0);
            ASSERT_EQ(got.size(), want.size());
            int worst = 0;
            for (size_t i = 0; i < got.size(); i += 4) {
                // The colour of a wholly transparent pixel is not part of the image.
                const bool clear = got[i + 3] == 0 && want[i + 3] == 0;
                for (size_t k = clear ? 3 : 0; k < 4; ++k)
                    worst = std::max(worst, std::abs(int(uint8_t(got[i + k])) - int(uint8_t(want[i + k]))));
            }
            EXPECT_LE(worst, c.tolerance);
            EXPECT_EQ(Call("sprite_get_number", std::to_string(index)), 1);
            EXPECT_EQ(Call("sprite_get_width", std::to_string(index)), 16);
            EXPECT_EQ(Call("sprite_get_height", std::to_string(index)), 12);
            std::remove(dest.c_str());
        }
    }
}

TEST_F(SpriteLoad, FailedLoadsGiveTheSlotBack) {
    ASSERT_TRUE(CopyFile(kFixtures + "png_grey.png", save + "ok.png"));
    std::ofstream(save + "text.png") << "not an image at all";
    // A name with a parent segment is refused by the mapping even though the
    // file exists one folder up.
    ASSERT_TRUE(CopyFile(kFixtures + "png_grey.png", root + "/up.png"));
    std::ofstream(save + "skeleton.json") << "{}";
    std::ofstream(save + "vector.zqs") << "zqs!";
    const int before = Sprite_Count();
    for (const char* bad : {"missing.png", "text.png", "../up.png", "assets/../../up.png",
                            "http://example.invalid/a.png", "https://example.invalid/b.png", "skeleton.json",
                            "vector.zqs", ""}) {
        SCOPED_TRACE(bad);
        const kntest::BuiltinResult r = kntest::CallBuiltin("sprite_add", std::string("\"") + bad + "\" 1 0 0 0 0");
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.kind, "ref");
        EXPECT_EQ(Number(r), -1);
        EXPECT_EQ(Sprite_Count(), before);
    }
    // The next sprite takes the slot number the failures gave back.
    EXPECT_EQ(Add("ok.png"), before);
    EXPECT_EQ(Call("sprite_exists", std::to_string(before)), 1);
}

TEST_F(SpriteLoad, StripsCutIntoFrames) {
    // 100 x 4: column x has red = x, alpha 255.
    std::vector<uint8_t> px(100 * 4 * 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 100; ++x) {
            uint8_t* p = &px[(size_t(y) * 100 + x) * 4];
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = 7;
            p[3] = 255;
        }
    ASSERT_TRUE(GR_Image_SavePNG((save + "strip.png").c_str(), px.data(), 100, 4));
    struct Case {
        int frames, count, width;
    };
    // Below 1 counts as 1; more frames than columns give zero-width frames.
    for (const Case& c : {Case{3, 3, 33}, Case{0, 1, 100}, Case{-5, 1, 100}, Case{150, 150, 0}}) {
        SCOPED_TRACE(c.frames);
        const int index = Add("strip.png", c.frames);
        ASSERT_GE(index, 0);
        EXPECT_EQ(Call("sprite_get_number", std::to_string(index)), c.count);
        EXPECT_EQ(Call("sprite_get_width", std::to_string(index)), c.width);
        if (c.width > 0) {
            const std::string f = FramePixels(index, c.count - 1);
            ASSERT_EQ(f.size(), size_t(c.width) * 4 * 4);
            EXPECT_EQ(uint8_t(f[0]), uint8_t((c.count - 1) * c.width));  // the frame's first column
        }
        // Everything after the load copes with the frames' size.
        EXPECT_TRUE(kntest::CallBuiltin("sprite_collision_mask", std::to_string(index) + " 1 0 0 0 0 0 0 0").ok);
        EXPECT_TRUE(kntest::CallBuiltin("sprite_duplicate", std::to_string(index)).ok);
    }
}

TEST_F(SpriteLoad, SavedFramesPassPngcheckAndReadBack) {
    REQUIRE_TOOL("pngcheck");
    std::vector<uint8_t> px(30 * 5 * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 37 + 11);
    ASSERT_TRUE(GR_Image_SavePNG((save + "three.png").c_str(), px.data(), 30, 5));
    const int index = Add("three.png", 3);
    ASSERT_EQ(Call("sprite_get_width", std::to_string(index)), 10);
    ASSERT_TRUE(kntest::CallBuiltin("sprite_save", std::to_string(index) + " 1 \"out/frame1.png\"").ok);
    ASSERT_TRUE(kntest::CallBuiltin("sprite_save_strip", std::to_string(index) + " \"strip_out.png\"").ok);
    for (const char* f : {"out/frame1.png", "strip_out.png"}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(std::system(("pngcheck -q '" + save + f + "' >/dev/null").c_str()), 0);
    }
    // The saved files load again as the same frames.
    const int frame = Add("out/frame1.png");
    EXPECT_EQ(FramePixels(frame, 0), FramePixels(index, 1));
    const int strip = Add("strip_out.png", 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(FramePixels(strip, i), FramePixels(index, i)) << i;
    // A frame that does not exist writes nothing and says so.
    const kntest::BuiltinResult r = kntest::CallBuiltin("sprite_save", std::to_string(index) + " 9 \"none.png\"");
    EXPECT_NE(r.printed.find("sprite_save() failed - no bitmap data available"), std::string::npos);
    struct stat st;
    EXPECT_NE(stat((save + "none.png").c_str(), &st), 0);
}

TEST_F(SpriteLoad, MergeScalesSourceFramesToTheDestination) {
    // A 32 x 32 source whose pixel (x, y) has red x and green y; a 64 x 64
    // destination of one frame.
    std::vector<uint8_t> small(32 * 32 * 4), big(64 * 64 * 4, 200);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            uint8_t* p = &small[(size_t(y) * 32 + x) * 4];
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = 1;
            p[3] = 255;
        }
    ASSERT_TRUE(GR_Image_SavePNG((save + "small.png").c_str(), small.data(), 32, 32));
    ASSERT_TRUE(GR_Image_SavePNG((save + "big.png").c_str(), big.data(), 64, 64));
    const int src = Add("small.png"), dst = Add("big.png");
    ASSERT_TRUE(kntest::CallBuiltin("sprite_merge", std::to_string(dst) + " " + std::to_string(src)).ok);
    EXPECT_EQ(Call("sprite_get_number", std::to_string(dst)), 2);
    EXPECT_EQ(Call("sprite_get_width", std::to_string(dst)), 64);
    const std::string f = FramePixels(dst, 1);
    ASSERT_EQ(f.size(), size_t(64 * 64 * 4));
    for (int y : {0, 1, 2, 37, 63})
        for (int x : {0, 1, 2, 50, 63}) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(f.data()) + (size_t(y) * 64 + x) * 4;
            EXPECT_EQ(p[0], x / 2) << x << "," << y;
            EXPECT_EQ(p[1], y / 2) << x << "," << y;
        }
}

TEST_F(SpriteLoad, AssignAndMergeRaiseTheirErrorsInOrder) {
    ASSERT_TRUE(CopyFile(kFixtures + "png_grey.png", save + "a.png"));
    const int a = Add("a.png"), b = Add("a.png");
    Sprite_Data(b)->m_type = SPRITE_VECTOR;
    const int c = Add("a.png");
    Sprite_Data(c)->m_type = SPRITE_SKELETON;
    const std::string A = std::to_string(a), B = std::to_string(b), C = std::to_string(c);
    struct Case {
        const char* fn;
        std::string args;
        const char* error;
    };
    const Case cases[] = {
        {"sprite_assign", "77 " + B, "Cannot assign to or from non-existing sprite"},
        {"sprite_assign", B + " 77", "Cannot assign to or from non-existing sprite"},
        {"sprite_assign", B + " " + C, "sprite_assign: not supported for vector sprites - destination sprite is a vector sprite"},
        {"sprite_assign", C + " " + B, "sprite_assign: not supported for vector sprites - source sprite is a vector sprite"},
        {"sprite_assign", C + " " + A, "sprite_assign: not supported for skeleton based sprites - destination sprite is a skeleton sprite"},
        {"sprite_assign", A + " " + C, "sprite_assign: not supported for skeleton based sprites - source sprite is a skeleton sprite"},
        {"sprite_merge", "77 " + B, "Cannot merge to or from non-existing sprite"},
        {"sprite_merge", B + " " + C, "sprite_merge: not supported for vector sprites - destination sprite is a vector sprite"},
        {"sprite_merge", C + " " + B, "sprite_merge: not supported for vector sprites - source sprite is a vector sprite"},
        {"sprite_merge", C + " " + A, "sprite_merge: not supported for skeleton based sprites - destination sprite is a skeleton sprite"},
        {"sprite_merge", A + " " + C, "sprite_merge: not supported for skeleton based sprites - source sprite is a skeleton sprite"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.fn) + " " + k.args);
        const kntest::BuiltinResult r = kntest::CallBuiltin(k.fn, k.args);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find(k.error), std::string::npos) << r.error;
    }
    // A sprite of the game file is refused as a merge destination, unchanged.
    Sprite_Data(a)->m_fromGameFile = true;
    const kntest::BuiltinResult r = kntest::CallBuiltin("sprite_merge", A + " " + A);
    EXPECT_NE(r.error.find("sprite_merge() requires the destination sprite to have been either duplicated or loaded "
                           "dynamically"),
              std::string::npos)
        << r.error;
    EXPECT_EQ(Sprite_Data(a)->m_frameCount, 1);
}

TEST_F(SpriteLoad, AlphaFromSpriteReadsTextureOnlyFramesBack) {
    // Two frames, 2 x 1: the destination is opaque white; the source frames
    // are grey 90 and grey 30.
    std::vector<uint8_t> white(4 * 1 * 4, 255), grey = {90, 90, 90, 255, 90, 90, 90, 255,
                                                        30, 30, 30, 255, 30, 30, 30, 255};
    ASSERT_TRUE(GR_Image_SavePNG((save + "white.png").c_str(), white.data(), 4, 1));
    ASSERT_TRUE(GR_Image_SavePNG((save + "grey.png").c_str(), grey.data(), 4, 1));
    const int dst = Add("white.png", 2), src = Add("grey.png", 2);
    // The destination's frames now live only in its textures.
    CSprite* d = Sprite_Data(dst);
    for (int i = 0; i < d->m_bitmapCount; ++i) delete d->m_bitmaps[i];
    KN_FREE(d->m_bitmaps);
    d->m_bitmaps = nullptr;
    d->m_bitmapCount = 0;
    const kntest::BuiltinResult r =
        kntest::CallBuiltin("sprite_set_alpha_from_sprite", std::to_string(dst) + " " + std::to_string(src));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(d->m_bitmapCount, 2);
    EXPECT_EQ(uint8_t(FramePixels(dst, 0)[3]), 90);
    EXPECT_EQ(uint8_t(FramePixels(dst, 1)[3]), 30);
}

TEST_F(SpriteLoad, RepeatedCollisionMaskKeepsThePagePosition) {
    // 8 x 8 with one opaque block at 2..4 x 3..5.
    std::vector<uint8_t> px(8 * 8 * 4, 0);
    for (int y = 3; y <= 5; ++y)
        for (int x = 2; x <= 4; ++x) px[(size_t(y) * 8 + x) * 4 + 3] = 255;
    ASSERT_TRUE(GR_Image_SavePNG((save + "block.png").c_str(), px.data(), 8, 8));
    const int index = Add("block.png");
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(kntest::CallBuiltin("sprite_collision_mask", std::to_string(index) + " 1 0 0 0 0 0 0 0").ok);
        const TPageEntry* e = Sprite_Data(index)->m_frameEntries[0];
        EXPECT_EQ(e->x, 2) << round;
        EXPECT_EQ(e->y, 3) << round;
        EXPECT_EQ(e->xOffset, 2) << round;
        EXPECT_EQ(e->cropWidth, 3) << round;
        EXPECT_EQ(Call("sprite_get_bbox_left", std::to_string(index)), 2);
        EXPECT_EQ(Call("sprite_get_bbox_bottom", std::to_string(index)), 5);
    }
}

TEST_F(SpriteLoad, TrimmedStripBecomesOneTextureWithPerFrameEntries) {
    // 3 frames of 4 x 4: frame 0 has pixels at (1, 1) and (2, 2), frame 1 none,
    // frame 2 one at (3, 0) of the frame.
    const int w = 12, h = 4;
    std::vector<uint8_t> px(size_t(w) * h * 4, 0);
    auto put = [&](int x, int y, uint8_t v) {
        uint8_t* p = &px[(size_t(y) * w + x) * 4];
        p[0] = v;
        p[3] = 255;
    };
    put(1, 1, 10);
    put(2, 2, 20);
    put(8 + 3, 0, 30);
    std::vector<TPageEntry> trimmed(3);
    float bounds[4];
    Sprite_TrimStrip(px.data(), w, h, 3, trimmed.data(), bounds);
    EXPECT_EQ(trimmed[0].x, 1);
    EXPECT_EQ(trimmed[0].width, 2);
    EXPECT_EQ(trimmed[0].cropHeight, 2);
    EXPECT_EQ(trimmed[1].x, -1);
    EXPECT_EQ(trimmed[1].width, 2);
    EXPECT_EQ(trimmed[1].xOffset, -1 - 4);
    EXPECT_EQ(trimmed[2].x, 11);
    EXPECT_EQ(trimmed[2].xOffset, 3);
    EXPECT_EQ(trimmed[2].untrimmedWidth, 4);
    // The box covers frames 0 and 2 only.
    EXPECT_EQ(bounds[0], 1);
    EXPECT_EQ(bounds[1], 0);
    EXPECT_EQ(bounds[2], 3);
    EXPECT_EQ(bounds[3], 2);

    const int index = Sprite_AddEmpty();
    CSprite* s = Sprite_Data(index);
    auto** entries = static_cast<TPageEntry**>(KN_ALLOC(sizeof(TPageEntry*) * 3));
    for (int i = 0; i < 3; ++i) {
        entries[i] = static_cast<TPageEntry*>(KN_ALLOC(sizeof(TPageEntry)));
        *entries[i] = trimmed[size_t(i)];
    }
    ASSERT_TRUE(s->TakeLoadedStrip(px.data(), w, h, nullptr, 0, 3, entries, bounds, 2, 1));
    EXPECT_EQ(s->m_frameCount, 3);
    EXPECT_EQ(s->m_width, 4);
    EXPECT_EQ(s->m_bbox[2], 3);
    EXPECT_EQ(Call("sprite_get_xoffset", std::to_string(index)), 2);
    // A trimmed frame read back has its untrimmed size and transparent margins.
    CBitmap32* back = s->GenerateBitmapDataForFrame(0);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->GetWidth(), 4);
    ASSERT_EQ(back->GetHeight(), 4);
    const uint8_t* b = back->GetPixels();
    EXPECT_EQ(b[(1 * 4 + 1) * 4 + 0], 10);
    EXPECT_EQ(b[(2 * 4 + 2) * 4 + 0], 20);
    EXPECT_EQ(b[(0 * 4 + 0) * 4 + 3], 0);
    EXPECT_EQ(b[(3 * 4 + 3) * 4 + 3], 0);
    delete back;
    // Saving such a frame reads it back the same way.
    EXPECT_TRUE(kntest::CallBuiltin("sprite_save_strip", std::to_string(index) + " \"async.png\"").ok);
    struct stat st;
    EXPECT_EQ(stat((save + "async.png").c_str(), &st), 0);
}

TEST_F(SpriteLoad, GettersOfMissingSprites) {
    // Range errors are silenced for some getters only.
    EXPECT_EQ(Call("sprite_get_width", "9999"), -1);
    EXPECT_EQ(Call("sprite_get_number", "9999"), -1);
    EXPECT_EQ(Call("sprite_exists", "9999"), 0);
    EXPECT_FALSE(kntest::CallBuiltin("sprite_get_height", "9999").ok);
    EXPECT_EQ(Call("sprite_set_cache_size", "1 2"), 0);
    EXPECT_EQ(Call("sprite_get_tpe", "1 2"), 0);
    const kntest::BuiltinResult r = kntest::CallBuiltin("sprite_get_speed", "9999");
    EXPECT_EQ(r.real, -1);
    EXPECT_NE(r.printed.find("Sprite id 9999 not found"), std::string::npos);
}

// A written game run by the runner: a strip from its save area becomes a
// sprite of 33-pixel frames, a missing file gives -1 and its slot is used
// again, and the strip is saved back as a PNG that pngcheck accepts.
TEST(SpriteLoadGame, GameLoadsAndSavesSprites) {
    REQUIRE_TOOL("pngcheck");
    const std::string home = kntest::HarnessScratchDir();
    ASSERT_FALSE(home.empty());
    const std::string save = home + "/.config/HarnessGame/";
    ASSERT_EQ(std::system(("mkdir -p '" + save + "'").c_str()), 0);
    std::vector<uint8_t> px(100 * 2 * 4, 255);
    ASSERT_TRUE(GR_Image_SavePNG((save + "strip.png").c_str(), px.data(), 100, 2));
    const char* oldHome = std::getenv("HOME");
    const std::string keepHome = oldHome ? oldHome : "";
    setenv("HOME", home.c_str(), 1);
    const auto print = [](const std::string& call) { return call + "\n    call.i $PRINT 1\n    popz.v\n"; };
    const std::string code = "    .call sprite_add \"strip.png\" 3 0 0 0 0\n    pop.v.v local.s\n" +
                             print("    .call sprite_get_width local.s") +
                             print("    .call sprite_get_number local.s") +
                             "    .call sprite_add \"missing.png\" 1 0 0 0 0\n    pop.v.v local.m\n" +
                             print("    .call sprite_exists local.m") +
                             "    .call sprite_duplicate local.s\n    pop.v.v local.d\n" +
                             print("    .call sprite_get_name local.d") +
                             "    .call sprite_save_strip local.s \"copy.png\"\n    popz.v\n"
                             "    .call game_end 0\n    popz.v";
    const kntest::GameRun run = kntest::RunEventGame(code, "", "-noaudio", 120);
    if (oldHome) setenv("HOME", keepHome.c_str(), 1);
    else unsetenv("HOME");
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // Printed back to back: width 33, 3 frames, the missing file's sprite does
    // not exist, and the duplicate takes the slot the missing file gave back.
    EXPECT_NE(run.output.find("3330__newsprite1"), std::string::npos) << run.output;
    EXPECT_EQ(std::system(("pngcheck -q '" + save + "copy.png' >/dev/null").c_str()), 0);
    Platform_DeleteDirectoryTree(home.c_str());
}

}  // namespace
