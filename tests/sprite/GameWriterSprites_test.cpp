// The game-file writer's sprites and backgrounds end to end: PNG frames in a
// project folder become a game file whose chunks load back through the
// sprite, background and texture-page readers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "GameWriter_Sprites.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Texture.h"
#include "core/ImageDecode.h"
#include "sprite/Background_Class.h"
#include "sprite/Background_Main.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"
#include "SpriteTestUtil.h"

using namespace spritetest;

namespace {

// Creates the root if needed and then a fresh directory in it, so runs do not share files. An
// empty string reports failure, which the caller must check before building paths from it.
std::string ScratchDir() {
    const std::string root = kntest::ScratchRoot();
    std::string tmpl = root + "/gwspritesXXXXXX";
    std::string cmd = "mkdir -p '" + root + "'";
    if (std::system(cmd.c_str()) != 0) return "";
    // mkdtemp writes the generated name over the X's, so it needs a writable, null-terminated
    // copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    return mkdtemp(buf.data()) ? std::string(buf.data()) : "";
}

// Draws one pixel per character: '#' is opaque, anything else keeps the colour but gets alpha 0.
// There must be at least one row, and all rows must be as long as the first.
void WritePng(const std::string& path, const std::vector<std::string>& rows, uint32_t colour) {
    const int h = int(rows.size()), w = int(rows[0].size());
    CBitmap32 b(w, h, colour);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b.GetPixels()[(size_t(y) * w + x) * 4 + 3] = rows[y][x] == '#' ? 255 : 0;
    // A fatal assertion returns from this helper only; the test that called it carries on, marked
    // as failed.
    ASSERT_TRUE(write_png_file(&b, path.c_str()));
}

// Chunk id -> payload offset and size.
std::map<std::string, std::pair<uint32_t, uint32_t>> Chunks(const std::vector<uint8_t>& f) {
    std::map<std::string, std::pair<uint32_t, uint32_t>> m;
    // Skips the outer id and size, 4 bytes each, to reach the first chunk.
    size_t at = 8;
    while (at + 8 <= f.size()) {
        uint32_t size;
        std::memcpy(&size, &f[at + 4], 4);
        m[std::string(reinterpret_cast<const char*>(&f[at]), 4)] = {uint32_t(at + 8), size};
        // The stored size leaves out the 8-byte chunk header. A chunk at 8 with size 100 has its
        // payload at 16 and is followed by the next at 116.
        at += 8 + size;
    }
    return m;
}

class GameWriterSprites : public ::testing::Test {
protected:
    void SetUp() override { GR_InstallDeviceHooks(); }
    // Empties the global tables even when an ASSERT has left the test early; after a full run they
    // have already been emptied once.
    void TearDown() override {
        Sprite_FreeAll();
        Background_FreeAll();
        GR_Texture_FreeAll();
        TexturePages_Clear();
    }
};

TEST_F(GameWriterSprites, FramesPackedMasksOriginsAndBackgrounds) {
    const std::string dir = ScratchDir();
    ASSERT_FALSE(dir.empty());
    // Opaque pixels are (0, 0), (1, 1) and (2, 1) here and only (3, 3) in the second frame. The
    // box and mask checks below rest on these positions.
    WritePng(dir + "/a0.png", {"#...", ".##.", "....", "...."}, 0xFF0000);
    WritePng(dir + "/a1.png", {"....", "....", "....", "...#"}, 0x00FF00);
    WritePng(dir + "/tiles.png", std::vector<std::string>(8, std::string(16, '#')), 0x0000FF);
    // The stream is a temporary, so the manifest is flushed and closed at the end of this
    // statement, before the writer opens it.
    std::ofstream(dir + "/manifest") << "game demo\n"
                                        "pagesize 64\n"
                                        "sprite spr_player   # two frames\n"
                                        "  frame a0.png\n"
                                        "  frame a1.png\n"
                                        "  origin 2 3\n"
                                        "  masks separate\n"
                                        "  speed 12 frames\n"
                                        "end\n"
                                        "sprite spr_box\n"
                                        "  frame a0.png\n"
                                        "  collision box\n"
                                        "  bbox full\n"
                                        "end\n"
                                        "background bg_tiles tiles.png tiles 8 8 0 0 2 2\n";
    std::string error;
    ASSERT_TRUE(kngw::BuildProjectWithGraphics(dir + "/manifest", dir + "/game.dat", &error)) << error;
    std::ifstream in(dir + "/game.dat", std::ios::binary);
    std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(f.size(), 16u);
    uint32_t formSize;
    std::memcpy(&formSize, &f[4], 4);
    // The outer size counts everything after its own 8-byte header.
    EXPECT_EQ(formSize, f.size() - 8);
    auto chunks = Chunks(f);
    for (const char* id : {"GEN8", "TPAG", "TXTR", "SPRT", "BGND"}) ASSERT_TRUE(chunks.count(id)) << id;

    uint8_t* image = f.data();
    // Hands a reader the payload's address and size. The lambdas add the whole image and its
    // length, since records inside a chunk refer to other places by offset from the start of the
    // file.
    auto load = [&](const char* id, auto fn) {
        const auto [at, size] = chunks[id];
        return fn(image + at, size);
    };
    // The page entries are loaded first because the sprite frames and the background are looked up
    // below as pointers to them.
    ASSERT_TRUE(load("TPAG", [&](uint8_t* p, uint32_t n) { return TPAG_LoadChunk(p, n, image, f.size()); }));
    ASSERT_TRUE(load("SPRT", [&](uint8_t* p, uint32_t n) { return Sprite_Load(p, n, image, f.size(), true); }));
    ASSERT_TRUE(load("BGND", [&](uint8_t* p, uint32_t n) { return Background_Load(p, n, image, f.size(), true); }));

    ASSERT_EQ(Sprite_Find("spr_player"), 0);
    CSprite* s = Sprite_Data(0);
    EXPECT_EQ(s->m_width, 4);
    EXPECT_EQ(s->m_height, 4);
    EXPECT_EQ(s->m_frameCount, 2);
    EXPECT_EQ(s->m_originX, 2);
    EXPECT_EQ(s->m_originY, 3);
    EXPECT_EQ(s->m_playbackSpeed, 12.0f);
    EXPECT_EQ(s->m_speedType, 1);
    EXPECT_EQ(s->m_collisionKind, SPRITE_COLLISION_PRECISE);
    EXPECT_TRUE(s->m_separateMasks);
    // Automatic box over both frames.
    EXPECT_EQ(s->m_bbox[0], 0);
    EXPECT_EQ(s->m_bbox[1], 0);
    EXPECT_EQ(s->m_bbox[2], 3);
    EXPECT_EQ(s->m_bbox[3], 3);
    // Pixel (0, 0) is set in the first mask only and (3, 3) in the second only. One mask merged
    // from both frames would fail the two negative checks.
    EXPECT_TRUE(s->TestMaskBit(s->GetFrameMask(0), 0, 0));
    EXPECT_TRUE(s->TestMaskBit(s->GetFrameMask(0), 2, 1));
    EXPECT_FALSE(s->TestMaskBit(s->GetFrameMask(0), 3, 3));
    EXPECT_TRUE(s->TestMaskBit(s->GetFrameMask(1), 3, 3));
    EXPECT_FALSE(s->TestMaskBit(s->GetFrameMask(1), 0, 0));
    CSprite* box = Sprite_Data(Sprite_Find("spr_box"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->m_collisionKind, SPRITE_COLLISION_BOX);
    EXPECT_EQ(box->m_storedMaskCount, 0);
    // The full box ends at column 3, although the frame's opaque pixels stop at column 2.
    EXPECT_EQ(box->m_bbox[2], 3);

    // The frames on the decoded page carry their pixels.
    const auto [txtr, txtrSize] = chunks["TXTR"];
    (void)txtrSize;
    uint32_t rec, dataSize, dataOff;
    // Follows the first record offset, stored 4 bytes into the chunk, and takes the data size at 8
    // and the data offset at 24 within that record. Both offsets count from the start of the file.
    std::memcpy(&rec, image + txtr + 4, 4);
    std::memcpy(&dataSize, image + rec + 8, 4);
    std::memcpy(&dataOff, image + rec + 24, 4);
    int pw = 0, ph = 0;
    // The decoded pixels belong to the test until Image_FreePixels below.
    uint8_t* page = Image_Decode(image + dataOff, dataSize, &pw, &ph);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(pw, 64);
    // Reads a pixel relative to the entry's corner on the page. Red is the lowest byte of the
    // value and alpha the highest, so the red frame written as 0xFF0000 comes back as 0xFF0000FF.
    auto pixel = [&](const TPageEntry* e, int x, int y) {
        uint32_t c;
        std::memcpy(&c, page + (size_t(e->y + y) * size_t(pw) + size_t(e->x + x)) * 4, 4);
        return c;
    };
    const TPageEntry* f0 = reinterpret_cast<const TPageEntry*>(s->GetFrameTexture(0));
    const TPageEntry* f1 = reinterpret_cast<const TPageEntry*>(s->GetFrameTexture(1));
    // The frame keeps its full 4 x 4 size although its opaque pixels fill only 3 x 2.
    EXPECT_EQ(f0->width, 4);
    EXPECT_EQ(f0->untrimmedHeight, 4);
    EXPECT_NE(f0->x, f1->x);
    EXPECT_EQ(pixel(f0, 0, 0), 0xFF0000FFu);
    EXPECT_EQ(pixel(f0, 3, 0) >> 24, 0u);
    EXPECT_EQ(pixel(f1, 3, 3), 0xFF00FF00u);
    CBackground* bg = Background_Data(Background_Find("bg_tiles"));
    ASSERT_NE(bg, nullptr);
    EXPECT_EQ(bg->GetWidth(), 16);
    EXPECT_EQ(bg->GetHeight(), 8);
    EXPECT_EQ(bg->m_tileWidth, 8);
    EXPECT_EQ(bg->m_tileColumns, 2);
    // 16 / 8 gives two columns and 8 / 8 one row, so two tiles.
    EXPECT_EQ(bg->m_tileCount, 2);
    EXPECT_EQ(pixel(bg->m_entry, 15, 7), 0xFFFF0000u);
    Image_FreePixels(page);

    // The pages become textures and the entries name them.
    ASSERT_TRUE(load("TXTR", [&](uint8_t* p, uint32_t n) { return Texture_LoadChunk(p, n, image, f.size()); }));
    // f0 was taken before the textures were loaded, so this also shows that the existing entry is
    // updated in place.
    EXPECT_EQ(f0->texture, Texture_PageId(0));
    // Pages point into the image: release them while it lives.
    Sprite_FreeAll();
    Background_FreeAll();
    GR_Texture_FreeAll();
    TexturePages_Clear();

    // Bad manifests are refused with the line.
    kngw::GraphicsProject gp;
    std::string rest;
    EXPECT_FALSE(kngw::ParseGraphicsManifest("sprite s\n frame a.png\n wobble\nend\n", dir, &gp, &rest, &error));
    EXPECT_NE(error.find("line 3"), std::string::npos);
    // A sprite without any frame is refused as well.
    EXPECT_FALSE(kngw::ParseGraphicsManifest("sprite s\nend\n", dir, &gp, &rest, &error));
    std::ofstream(dir + "/bad") << "sprite s\n frame missing.png\nend\n";
    EXPECT_FALSE(kngw::BuildProjectWithGraphics(dir + "/bad", dir + "/bad.dat", &error));
    // The message must name the file that could not be read.
    EXPECT_NE(error.find("missing.png"), std::string::npos);
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
