// TrueType fonts in process: DejaVu Sans at 12 points measured by the
// runner and by FreeType itself with the same rounding (line height,
// advances, kerning pairs), the glyph cache's cells (first use, reuse, a warm
// cache rendering nothing, SDF switching), font_add's messages, and damaged
// font files refused without harm.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstring>
#include <fstream>
#include <iterator>

#include "../common/BuiltinHarness.h"
#include "../common/CaptureConsole.h"
#include "core/MemoryManager.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Texture.h"
#include "linux/Support_FileM.h"
#include "sprite/Font_Class.h"
#include "sprite/Font_Main.h"

namespace {

const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A file that can't be opened gives an empty vector, because the iterator over a failed stream is
// at its end from the start. A missing font therefore shows up as zero bytes, not as an error
// here.
std::vector<uint8_t> ReadAll(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Builds a font from a fresh KN_ALLOC copy, so the caller's vector stays untouched. Empty input
// still allocates one byte but passes size 0, which lets the "empty" case reach CreateFromBytes
// with a real buffer. The copy isn't freed here; callers delete only the returned font.
CFontKN* FromBytes(const std::vector<uint8_t>& b, float size = 12) {
    uint8_t* copy = static_cast<uint8_t*>(KN_ALLOC(b.empty() ? 1 : b.size()));
    if (!b.empty()) std::memcpy(copy, b.data(), b.size());
    CFontKN* f = new CFontKN();
    f->CreateFromBytes("test.ttf", copy, int(b.size()), size, 32, 127);
    return f;
}

class TrueType : public ::testing::Test {
protected:
    void SetUp() override {
        kntest::BuiltinHarness_Init();
        GR_InstallDeviceHooks();
        GR_Texture_FreeAll();
        Font_InstallServices();
        Font_Init();
    }
    void TearDown() override {
        Font_Init();
        GR_Texture_FreeAll();
    }
};

TEST_F(TrueType, MetricsMatchFreeTypeWithTheRunnersRounding) {
    const std::vector<uint8_t> bytes = ReadAll(kSans);
    ASSERT_FALSE(bytes.empty()) << "fonts-dejavu-core is not installed";
    CFontKN* f = FromBytes(bytes);
    ASSERT_TRUE(f->m_valid);
    EXPECT_TRUE(f->IsFreeType());

    // A second, independent FreeType instance opens the same file by path, so the expected numbers
    // owe nothing to the runner's own loading code.
    FT_Library lib;
    FT_Face face;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    ASSERT_EQ(FT_New_Face(lib, kSans, 0, &face), 0);
    // Sizes are in 1/64 point: 12 points at 96 dpi make 16 pixels per em. This has to come before
    // metrics, glyphs or kerning are read, since all of them are scaled by it.
    FT_Set_Char_Size(face, 0, 12 * 64, 96, 96);
    FT_Select_Charmap(face, FT_ENCODING_UNICODE);
    // Rounds 26.6 fixed point up to whole pixels: 576 gives 9 and 577 gives 10. Negative values
    // round towards zero, so -100 gives -1.
    auto ceil64 = [](long v) { return int((v + 63) >> 6); };
    EXPECT_EQ(f->m_lineHeight, ceil64(face->size->metrics.height));
    int kerned = 0;
    for (uint32_t c = 33; c < 127; ++c) {
        const FT_UInt idx = FT_Get_Char_Index(face, c);
        ASSERT_EQ(FT_Load_Glyph(face, idx, FT_LOAD_DEFAULT), 0);
        EXPECT_EQ(f->GetCharAdvance(c), ceil64(face->glyph->advance.x)) << c;
        const FontGlyph* g = f->GetGlyph(c, 0);
        ASSERT_NE(g, nullptr);
        for (uint32_t o = 32; o < 128; ++o) {
            FT_Vector k{0, 0};
            // The pair is (o, c) in reading order, while the runner keeps it on the right-hand
            // glyph and looks it up by the character before it. Default mode returns grid-fitted
            // distances, so a pair that rounds to zero must be absent from the runner's list too.
            FT_Get_Kerning(face, FT_Get_Char_Index(face, o), idx, FT_KERNING_DEFAULT, &k);
            int amount = 0;
            const bool found = FontGlyph_FindKerning(g, o, &amount);
            EXPECT_EQ(found, k.x != 0) << o << " before " << c;
            if (found) {
                EXPECT_EQ(amount, ceil64(k.x)) << o << " before " << c;
                ++kerned;
            }
        }
    }
    // Keeps the loop from passing emptily: if neither side reported any kerning, each comparison
    // above would still agree.
    EXPECT_GT(kerned, 50);  // "AV", "To", ... are kerned in DejaVu Sans
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    delete f;
}

TEST_F(TrueType, TheGlyphCacheRendersOnceAndReusesCells) {
    CFontKN* f = FromBytes(ReadAll(kSans));
    ASSERT_TRUE(f->m_valid);
    // The render counter is a running total, so the checks below compare against this starting
    // value instead of absolute numbers.
    const int64_t before = Font_FreeTypeRenderCalls();
    const FontGlyph* a = f->GetGlyph('A', 1);
    ASSERT_NE(a, nullptr);
    // An x of -1 marks a glyph that has no cell in the cache.
    EXPECT_NE(a->x, -1);
    EXPECT_EQ(Font_FreeTypeRenderCalls(), before + 1);
    // A warm cache renders nothing, also as distance fields once warm.
    for (int i = 0; i < 10; ++i) f->GetGlyph('A', 1);
    EXPECT_EQ(Font_FreeTypeRenderCalls(), before + 1);
    f->EnableSDF(true);
    EXPECT_EQ(f->GetGlyph('A', 1)->x == -1, false);
    const int64_t sdf = Font_FreeTypeRenderCalls();
    // One render from the first use plus two for the switch to distance fields, hence 3 since the
    // start.
    EXPECT_EQ(sdf, before + 3);  // coverage, then the distance field
    for (int i = 0; i < 10; ++i) f->GetGlyph('A', 1);
    EXPECT_EQ(Font_FreeTypeRenderCalls(), sdf);
    // More glyphs than cells: every glyph still gets a cell when used.
    for (uint32_t c = 33; c < 127; ++c) {
        // The cell is checked right after its own request, because a later glyph may take it over.
        // Glyphs of zero width have nothing to draw and may stay without one.
        const FontGlyph* g = f->GetGlyph(c, 1);
        ASSERT_NE(g, nullptr);
        EXPECT_TRUE(g->w == 0 || g->x != -1) << c;
    }
    EXPECT_GE(f->m_cache.cellCount, 1);
    delete f;
}

TEST_F(TrueType, DamagedFontFilesAreRefused) {
    std::vector<uint8_t> bytes = ReadAll(kSans);
    // The truncated case below copies the first 4096 bytes, so a shorter or missing file must stop
    // the test before that range is formed.
    ASSERT_GT(bytes.size(), 4096u);
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
    };
    std::vector<Case> cases = {{"empty", {}}, {"text", {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'}},
                               {"first 4 KiB", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4096)}};
    std::vector<uint8_t> flipped = bytes;
    // The first 12 bytes, the font's header, stay intact so that the damage falls on the table
    // directory and the tables behind it. XOR with a nonzero value is sure to change each byte it
    // touches.
    for (size_t i = 12; i < flipped.size(); i += 997) flipped[i] ^= 0x5A;
    cases.push_back({"flipped bytes", flipped});
    // Validity isn't asserted, since a damaged file may still open. What counts is that loading,
    // rendering and deleting run through without a crash.
    for (const Case& c : cases) {
        kntest::CaptureConsole out;
        tagIConsole* prev = g_pConsole;
        g_pConsole = &out;
        CFontKN* f = FromBytes(c.data);
        if (f->m_valid)
            for (uint32_t ch = 32; ch < 127; ++ch) f->GetGlyph(ch, 1);
        delete f;
        // Must be restored before the iteration ends, as g_pConsole points at a local capture
        // object.
        g_pConsole = prev;
    }
}

TEST_F(TrueType, FontAddReportsAMissingFileAndKeepsTheCount) {
    const int count = Font_Count();
    kntest::CaptureConsole out;
    tagIConsole* prev = g_pConsole;
    g_pConsole = &out;
    EXPECT_EQ(Font_AddFromFile("no-such-font.ttf", false, false, 32, 127, 12), -1);
    g_pConsole = prev;
    EXPECT_NE(out.text.find("FreeType :: unable to find font file no-such-font.ttf\n"), std::string::npos) << out.text;
    EXPECT_EQ(Font_Count(), count);
    // Through the builtins: a FreeType font takes SDF switches, spreads in
    // 2..32 only (33 prints its line and changes nothing).
    LoadSave_SetSandboxOff(true);
    // The font sits at an absolute system path, so the sandbox is lifted for this one load and put
    // back directly after.
    const int font = Font_AddFromFile(kSans, false, false, 32, 127, 12);
    LoadSave_SetSandboxOff(false);
    ASSERT_GE(font, 0);
    const std::string id = std::to_string(font);
    EXPECT_EQ(kntest::CallBuiltin("font_enable_sdf", id + " true").error, "");
    EXPECT_EQ(kntest::CallBuiltin("font_get_sdf_enabled", id).text, "1");
    const kntest::BuiltinResult r = kntest::CallBuiltin("font_sdf_spread", id + " 33");
    EXPECT_EQ(r.error, "");
    EXPECT_NE(r.printed.find("font_sdf_spread() - specified spread value 33 out of range (must be between 2 and 32)"),
              std::string::npos)
        << r.printed;
    // Still 8, the spread the font had before 33 was refused; the next call shows that 32 itself
    // is accepted.
    EXPECT_EQ(kntest::CallBuiltin("font_get_sdf_spread", id).real, 8);
    EXPECT_EQ(kntest::CallBuiltin("font_sdf_spread", id + " 32").error, "");
    EXPECT_EQ(kntest::CallBuiltin("font_get_sdf_spread", id).real, 32);
    const kntest::BuiltinResult glyph = kntest::CallBuiltin("font_cache_glyph", id + " 65");
    EXPECT_EQ(glyph.kind, "struct") << glyph.error;
}

}  // namespace
