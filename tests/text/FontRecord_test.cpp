// Fonts in process: FONT records of both layouts read from hand-made game
// data (and damaged ones refused), measuring with its truncation, the
// missing-glyph box, kerning and the glyph quads a line draws (captured in
// place of the batch), sprite fonts, line splitting and wrapping through the
// text engine, SDF thresholds and the drop-shadow pass, and the font and
// texture builtins.
#include <cmath>

#include "../common/BuiltinHarness.h"
#include "../common/CaptureConsole.h"
#include "../common/TestImage.h"
#include "../common/VertexCapture.h"
#include "core/HighScore.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Text.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "core/ImageDecode.h"
#include "sprite/Font_Class.h"
#include "sprite/Font_Main.h"
#include "sprite/Font_SDF.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"

namespace {

using kntest::CallBuiltin;

struct GlyphSpec {
    int ch, x, y, w, h, shift, offset;
    std::vector<std::pair<int, int>> kerning;
};

struct FontSpec {
    int version = 17;
    float size = 12;
    uint32_t packed = 32;
    int last = 127;
    float scaleX = 1, scaleY = 1;
    int ascenderOffset = 0, ascender = 0, spread = 0, lineHeight = 0;
    std::vector<GlyphSpec> glyphs;
    int texture = -1;  // page texture id of the font's entry; -1: no entry
};

// A game data image holding one FONT chunk body; body is its offset.
struct FontImage {
    kntest::ImageBuilder img;
    uint32_t body = 0, record = 0;
    std::vector<uint32_t> glyphAt;
    uint32_t entry = 0;
    bool Load() {
        return Font_Load(img.bytes.data() + body, uint32_t(img.bytes.size() - body), img.bytes.data(),
                         img.bytes.size(), version);
    }
    int version = 17;
};

void I16(kntest::ImageBuilder& b, int v) {
    b.bytes.push_back(uint8_t(v));
    b.bytes.push_back(uint8_t(unsigned(v) >> 8));
}

FontImage Build(const FontSpec& s) {
    FontImage f;
    f.version = s.version;
    kntest::ImageBuilder& b = f.img;
    const uint32_t name = b.Str("fnt_test"), face = b.Str("Test Face");
    uint32_t& entry = f.entry;
    if (s.texture >= 0) {
        b.Align();
        entry = b.Size();
        for (int v : {0, 0, 64, 64, 0, 0, 64, 64, 64, 64, s.texture}) I16(b, v);
    }
    for (const GlyphSpec& g : s.glyphs) {
        b.Align();
        f.glyphAt.push_back(b.Size());
        for (int v : {g.ch, g.x, g.y, g.w, g.h, g.shift, g.offset, int(g.kerning.size())}) I16(b, v);
        for (const auto& k : g.kerning) {
            I16(b, k.first);
            I16(b, k.second);
        }
    }
    f.record = b.U32(name);
    b.U32(face);
    if (s.version > 16) b.F32(s.size);
    else b.I32(int32_t(s.size));
    b.U32(0);
    b.U32(0);
    b.U32(s.packed);
    b.I32(s.last);
    b.U32(entry);
    b.F32(s.scaleX);
    b.F32(s.scaleY);
    if (s.version > 16) {
        b.I32(s.ascenderOffset);
        b.I32(s.ascender);
        b.I32(s.spread);
        b.I32(s.lineHeight);
    }
    b.U32(uint32_t(s.glyphs.size()));
    for (uint32_t at : f.glyphAt) b.U32(at);
    f.body = b.List({f.record});
    return f;
}

// Every advance 10, line height 16: easy sums for the layout cases.
FontSpec Mono(int texture) {
    FontSpec s;
    s.texture = texture;
    for (int c = 32; c < 127; ++c) s.glyphs.push_back({c, (c % 8) * 8, (c / 8 % 8) * 8, c == 32 ? 0 : 6, 16, 10, 1, {}});
    return s;
}

class Fonts : public ::testing::Test {
protected:
    void SetUp() override {
        kntest::BuiltinHarness_Init();
        GR_InstallDeviceHooks();
        GR_Texture_FreeAll();
        Font_InstallServices();
        Font_Init();
        saved = GR_AllocVerts;
        GR_AllocVerts = kntest::CaptureVerts;
        kntest::g_capturedBatches.clear();
        kntest::g_capturedMemory.clear();
        kntest::g_capturedMemory.reserve(1 << 20);
        std::vector<uint32_t> px(64 * 64, 0xFFFFFFFFu);
        texture = GR_Texture_CreateFromData(64, 64, px.data(), uint32_t(px.size() * 4), 6);
        GR_SetAlpha(1);
        GR_SetColour(0xFFFFFF);
        GR_SetDepth(0);
        GR_Text_SetHAlign(0);
        GR_Text_SetVAlign(0);
    }
    void TearDown() override {
        GR_Text_SetFont(-1);
        Font_Init();
        GR_AllocVerts = saved;
        GR_Texture_FreeAll();
    }
    // The captured glyph quads: top-left corner and u, v of each.
    struct Quad {
        float x, y, r, b, u0, v0;
        uint32_t colour[4];
    };
    static std::vector<Quad> Quads() {
        std::vector<Quad> q;
        for (const auto& bt : kntest::g_capturedBatches) {
            const auto* v = reinterpret_cast<const Vertex_PosColourUV*>(kntest::g_capturedMemory.data() + bt.offset);
            for (int i = 0; i + 5 < bt.count; i += 6)
                q.push_back({v[i].x, v[i].y, v[i + 2].x, v[i + 2].y, v[i].u, v[i].v,
                             {v[i].colour, v[i + 1].colour, v[i + 2].colour, v[i + 4].colour}});
        }
        return q;
    }
    AllocVertsFn saved = nullptr;
    int texture = -1;
};

std::vector<uint32_t> Codes(const char* s) {
    std::vector<uint32_t> v;
    for (const char* p = s; *p; ++p) v.push_back(uint8_t(*p));
    v.push_back(0);
    return v;
}

TEST_F(Fonts, ReadsBothRecordLayouts) {
    struct Case {
        int version;
        float size;
        int lineHeight;
        float wantSize;
        int wantLineHeight;
    } cases[] = {
        {16, 14, 0, 14, 9},    // older layout: int size, tallest glyph
        {17, -14.5f, 0, 14.5f, 9},  // newer: |size|, 0 means the tallest glyph
        {17, 10, 20, 10, 20},  // newer: the record's line height
    };
    for (const Case& c : cases) {
        FontSpec s;
        s.version = c.version;
        s.size = c.size;
        s.lineHeight = c.lineHeight;
        s.packed = 65u | (3u << 16) | (3u << 24);
        s.ascenderOffset = 2;
        s.ascender = 7;
        s.spread = c.version > 16 ? 4 : 0;
        s.texture = texture;
        s.glyphs = {{65, 0, 0, 5, 9, 6, 0, {}}, {66, 8, 0, 5, 7, 6, 0, {{65, -2}}}};
        FontImage img = Build(s);
        ASSERT_TRUE(img.Load()) << c.version;
        CFontKN* f = Font_Data(0);
        ASSERT_NE(f, nullptr);
        EXPECT_FLOAT_EQ(f->m_size, c.wantSize) << c.version;
        EXPECT_EQ(f->m_lineHeight, c.wantLineHeight) << c.version;
        EXPECT_EQ(f->m_first, 65);
        EXPECT_EQ(f->m_charset, 3);
        EXPECT_EQ(f->m_antialias, 2);
        EXPECT_EQ(f->m_glyphCount, 2);
        EXPECT_STREQ(f->GetName(), "Test Face");
        EXPECT_STREQ(Font_GetName(0), "fnt_test");
        EXPECT_EQ(f->m_ascender, c.version > 16 ? 7 : 0);
        EXPECT_EQ(f->m_sdfEnabled, c.version > 16);
        EXPECT_EQ(f->GetTexture(), intptr_t(img.img.bytes.data() + img.entry));
    }
}

TEST_F(Fonts, RefusesDamagedRecordsWithAMessage) {
    // Each damage is written over a good image; nothing may be read outside.
    struct Damage {
        const char* what;
        void (*apply)(FontImage& f);
    } damages[] = {
        {"glyph offset past the end", [](FontImage& f) { f.img.Put32(f.record + 0x3C, 0xFFFFFF00u); }},
        {"misaligned glyph", [](FontImage& f) { f.img.Put32(f.record + 0x3C, f.glyphAt[0] + 1); }},
        {"glyph count", [](FontImage& f) { f.img.Put32(f.record + 0x38, 0x40000000u); }},
        {"kerning count",
         [](FontImage& f) {
             f.img.bytes[f.glyphAt[0] + 14] = 0xFF;
             f.img.bytes[f.glyphAt[0] + 15] = 0x7F;
         }},
        {"record offset", [](FontImage& f) { f.img.Put32(f.body + 4, uint32_t(f.img.bytes.size() - 8)); }},
        {"page entry", [](FontImage& f) { f.img.Put32(f.record + 0x1C, uint32_t(f.img.bytes.size() - 4)); }},
        {"chunk count", [](FontImage& f) { f.img.Put32(f.body, 1000); }},
    };
    for (const Damage& d : damages) {
        FontSpec s;
        s.texture = texture;
        s.glyphs = {{65, 0, 0, 5, 9, 6, 0, {}}};
        FontImage img = Build(s);
        d.apply(img);
        kntest::CaptureConsole out;
        tagIConsole* prev = g_pConsole;
        g_pConsole = &out;
        EXPECT_FALSE(img.Load()) << d.what;
        g_pConsole = prev;
        EXPECT_FALSE(out.text.empty()) << d.what;
        EXPECT_FALSE(Font_Exists(0)) << d.what;
    }
}

TEST_F(Fonts, LooksUpOutOfOrderTablesAndFallsBackToTheBox) {
    FontSpec s;
    s.texture = texture;
    s.glyphs = {{0x25AF, 0, 0, 4, 8, 7, 0, {}}, {66, 8, 0, 5, 7, 3, 0, {}}, {65, 16, 0, 5, 9, 5, 0, {}}};
    FontImage img = Build(s);
    ASSERT_TRUE(img.Load());
    CFontKN* f = Font_Data(0);
    ASSERT_NE(f->GetGlyph('A', 0), nullptr);
    EXPECT_EQ(f->GetGlyph('A', 0)->shift, 5);
    EXPECT_EQ(f->GetGlyph('B', 0)->shift, 3);
    // A missing character measures and draws as U+25AF.
    EXPECT_EQ(f->GetCharAdvance('Z'), 7);
    f->Draw(Codes("Z").data(), 0xFFFFFF, 0, 0, 1);
    EXPECT_EQ(Quads().size(), 1u);
}

TEST_F(Fonts, MeasuringTruncatesAtEveryStep) {
    FontSpec s;
    s.texture = texture;
    s.scaleX = 1.3f;
    s.glyphs = {{65, 0, 0, 5, 9, 3, 0, {}}, {66, 8, 0, 5, 7, 5, 0, {}}};
    FontImage img = Build(s);
    ASSERT_TRUE(img.Load());
    CFontKN* f = Font_Data(0);
    // trunc(trunc(trunc(3 x 1.3) + 1.5) + 5 x 1.3) = trunc(4 + 6.5) = 10 (11.9 unrounded).
    EXPECT_EQ(f->TextWidth(Codes("AB").data(), 1.5f), 10);
    // The float form adds the spacing after a run that the text continues.
    EXPECT_FLOAT_EQ(f->TextWidthCount(Codes("AB").data(), 1, 1.5f), 3 * 1.3f + 1.5f);
    EXPECT_EQ(f->TextHeight(), 9);
}

TEST_F(Fonts, KerningMovesTheGlyphAndAMissingCharacterCancelsIt) {
    FontSpec s;
    s.texture = texture;
    s.scaleX = 2;
    s.glyphs = {{65, 0, 0, 5, 9, 6, 0, {}}, {66, 8, 0, 5, 9, 6, 1, {{65, -2}}}};
    FontImage img = Build(s);
    ASSERT_TRUE(img.Load());
    CFontKN* f = Font_Data(0);
    f->Draw(Codes("AB").data(), 0xFFFFFF, 100, 50, 1);
    f->Draw(Codes("A\x01" "B").data(), 0xFFFFFF, 100, 50, 1);
    const auto q = Quads();
    ASSERT_EQ(q.size(), 4u);
    // A: L = 100 + 0 x 2 - 1; B: pen 100 + 12, kerned by -2 x 2, offset 1 x 2.
    EXPECT_FLOAT_EQ(q[0].x, 99);
    EXPECT_FLOAT_EQ(q[0].y, 49);
    EXPECT_FLOAT_EQ(q[0].r, 99 + 7 * 2);
    EXPECT_FLOAT_EQ(q[0].b, 49 + 11);
    EXPECT_FLOAT_EQ(q[1].x, 100 + 12 - 4 + 2 - 1);
    EXPECT_FLOAT_EQ(q[3].x, 100 + 12 + 2 - 1);
    // The texture rectangle grows by one pixel: u of the entry's glyph at x 8.
    EXPECT_FLOAT_EQ(q[1].u0, 7.0f / 64);
}

TEST_F(Fonts, CornerIdsMarkTheFourCornersOfGlyphQuads) {
    FontImage img = Build(Mono(texture));
    ASSERT_TRUE(img.Load());
    g_CornerIdEnabled = true;
    Font_Data(0)->Draw(Codes("A").data(), 0x808080, 0, 0, 1);
    g_CornerIdEnabled = false;
    const auto q = Quads();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].colour[0] & 0x10001u, 0u);
    EXPECT_EQ(q[0].colour[1] & 0x10001u, 1u);
    EXPECT_EQ(q[0].colour[2] & 0x10001u, 0x10000u);
    EXPECT_EQ(q[0].colour[3] & 0x10001u, 0x10001u);
}

TEST_F(Fonts, SpriteFontsMapFramesAndAppendASpace) {
    const int spr = Sprite_AddEmpty();
    CBitmap32* frames[5];
    for (auto& b : frames) {
        b = new CBitmap32(8, 6, 0xFFFFFFFFu);
    }
    Sprite_Data(spr)->SetFromBitmaps(frames, 5, 0, 0, false);
    struct Case {
        const char* mapping;
        int glyphs;
        int spaceShift;
    } cases[] = {{"ABC", 4, 10}, {"", 1, 10}, {"A B", 3, 10}};
    for (const Case& c : cases) {
        const int font = Font_AddSpriteExt(spr, c.mapping, false, 2);
        ASSERT_GE(font, 0);
        CFontKN* f = Font_Data(font);
        EXPECT_EQ(f->m_glyphCount, c.glyphs) << c.mapping;
        EXPECT_EQ(f->GetCharAdvance(' '), c.spaceShift) << c.mapping;
        EXPECT_STREQ(Font_GetName(font), ("__newfont" + std::to_string(font)).c_str());
    }
    // Five frames from 'a' map a..e; deleting a slot never gives it back.
    const int five = Font_AddSprite(spr, 'a', false, 0);
    EXPECT_EQ(Font_Data(five)->m_glyphCount, 6);
    EXPECT_NE(Font_Data(five)->GetGlyph('e', 0), nullptr);
    EXPECT_TRUE(Font_Delete(five));
    EXPECT_EQ(Font_AddSprite(spr, 'a', false, 0), five + 1);
    EXPECT_EQ(Font_AddSpriteExt(9999, "A", false, 0), -1);
    Sprite_Delete(spr);
}

TEST_F(Fonts, SplitsAndWrapsLines) {
    FontImage img = Build(Mono(texture));
    ASSERT_TRUE(img.Load());
    GR_Text_SetFont(0);
    struct Case {
        const char* text;
        int wrap;
        int width, height;
        bool warns;
    } cases[] = {
        {"a\r\nb", -1, 10, 32, false},
        {"a\n\rb", -1, 10, 32, false},
        {"a\n\nb", -1, 10, 48, false},
        {"a\r\rb", -1, 10, 48, false},
        {"ab\n", -1, 20, 16, false},
        {"a#b", -1, 30, 16, false},
        {"aaa bbb", -1, 70, 16, false},
        {"ab", 0, 0, 0, true},
        {"\nab", 0, 0, 16, true},
        {"aaaa bb", 30, 40, 32, false},    // a long word overflows
        {"aa  bb", 10, 30, 32, false},     // "aa" overflows, then " bb": spaces after the break stay
        {"aa bb cc", 50, 50, 32, false},   // "aa bb" fits 50 exactly
        {"", 10, 0, 0, false},
    };
    for (const Case& c : cases) {
        kntest::CaptureConsole out;
        tagIConsole* prev = g_pConsole;
        g_pConsole = &out;
        EXPECT_EQ(GR_Text_StringWidth(c.text, -1, c.wrap), c.width) << c.text << " / " << c.wrap;
        EXPECT_EQ(GR_Text_StringHeight(c.text, -1, c.wrap), c.height) << c.text << " / " << c.wrap;
        g_pConsole = prev;
        EXPECT_EQ(out.text.find("unable to fit") != std::string::npos, c.warns) << c.text << out.text;
    }
    EXPECT_EQ(GR_Text_StringHeight("a\nb\nc", 20, -1), 56);
}

TEST_F(Fonts, AlignmentMovesLinesByTheirMeasuredWidth) {
    FontImage img = Build(Mono(texture));
    ASSERT_TRUE(img.Load());
    GR_Text_SetFont(0);
    struct Case {
        int h, v;
        float x0, y0;  // top-left of the first glyph quad
    } cases[] = {{0, 0, 100 + 1 - 1, 50 - 1}, {1, 0, 100 - 15 + 1 - 1, 50 - 1}, {2, 0, 100 - 30 + 1 - 1, 50 - 1},
                 {0, 1, 100, 50 - 8 - 1}, {0, 2, 100, 50 - 16 - 1}};
    for (const Case& c : cases) {
        kntest::g_capturedBatches.clear();
        kntest::g_capturedMemory.clear();
        GR_Text_SetHAlign(c.h);
        GR_Text_SetVAlign(c.v);
        GR_Text_Draw("abc", -1, -1, 100, 50);
        const auto q = Quads();
        ASSERT_EQ(q.size(), 3u);
        EXPECT_FLOAT_EQ(q[0].x, c.x0) << c.h << c.v;
        EXPECT_FLOAT_EQ(q[0].y, c.y0) << c.h << c.v;
    }
}

// draw_highscore: a row of (y2 - y1) / 10 per place, names from x1, scores
// right-aligned at x2, in the current font.
TEST_F(Fonts, HighScoreTableRowsAndRightAlignedScores) {
    FontImage img = Build(Mono(texture));
    ASSERT_TRUE(img.Load());
    GR_Text_SetFont(0);
    HighScore_Clear();
    HighScore_Set(1, "ab", 50);
    HighScore_Set(2, "c", 7);
    ASSERT_EQ(kntest::CallBuiltin("draw_highscore", "0 0 200 100").error, "");
    auto has = [](float x, float y) {
        for (const Quad& q : Quads())
            if (q.x == x && q.y == y) return true;
        return false;
    };
    // Glyph quads start one texel up and left of the pen.
    EXPECT_TRUE(has(0, -1));    // "a"
    EXPECT_TRUE(has(10, -1));   // "b"
    EXPECT_TRUE(has(180, -1));  // "5" of 50, two advances from 200
    EXPECT_TRUE(has(190, -1));  // "0"
    EXPECT_TRUE(has(0, 9));     // "c" one row of 10 down
    EXPECT_TRUE(has(190, 9));   // "7"
    EXPECT_TRUE(has(190, 89));  // the tenth place's score
    HighScore_Clear();
}

TEST_F(Fonts, SequenceLayoutWrapsJustifiesAndAligns) {
    FontImage img = Build(Mono(texture));
    ASSERT_TRUE(img.Load());
    GR_Text_SetFont(0);
    TextLineList list;
    float w = 0, h = 0;
    // Box 65 wide, justify: "aa bb" (50) and "cc dd" (50) stretch, the last
    // line of the paragraph ("ee") and the one-word line do not; runs of
    // spaces become one.
    GR_Text_LayoutBox("aa   bb cc dd ee\nffffffffff", &list, 65, 200, 3, true, 0, 2, 10, &w, &h);
    ASSERT_EQ(list.lines.size(), 4u);
    EXPECT_EQ(std::vector<uint32_t>(list.Text(list.lines[0]), list.Text(list.lines[0]) + 6), Codes("aa bb"));
    EXPECT_FLOAT_EQ(list.lines[0].width, 50);
    EXPECT_FLOAT_EQ(list.lines[0].wordGap, 15);
    EXPECT_FLOAT_EQ(list.lines[1].wordGap, 15);
    EXPECT_TRUE(list.lines[2].paragraphEnd);
    EXPECT_FLOAT_EQ(list.lines[2].wordGap, 0);
    EXPECT_FLOAT_EQ(list.lines[3].wordGap, 0);  // one word, wider than the box
    EXPECT_FLOAT_EQ(list.lines[3].width, 100);
    EXPECT_FLOAT_EQ(list.lines[1].y, 18);
    EXPECT_FLOAT_EQ(list.lines[3].y, 3 * 18 + 10);
    EXPECT_FLOAT_EQ(w, 100);
    EXPECT_FLOAT_EQ(h, 4 * 18 + 10 - 2);
    // Centred and bottom-aligned in a 200-high box.
    GR_Text_LayoutBox("aa bb", &list, 100, 200, 1 | (2 << 8), true, 0, 0, 0, &w, &h);
    ASSERT_EQ(list.lines.size(), 1u);
    EXPECT_FLOAT_EQ(list.lines[0].x, 25);
    EXPECT_FLOAT_EQ(list.lines[0].y, 200 - 16);
    // The lines draw with their word gap after each space.
    GR_Text_LayoutBox("a b", &list, 100, 50, 0, false, 0, 0, 0, &w, &h);
    list.lines[0].wordGap = 7;
    GR_Text_DrawLines(list, nullptr, 0, 0, 1);
    const auto q = Quads();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_FLOAT_EQ(q[1].x - q[0].x, 10 + 1 + 10 + 1 + 7);
}

TEST_F(Fonts, BuiltInDefaultFonts) {
    // Newer games: the DejaVu Sans record with kerning and the missing-glyph box.
    CFontKN* rec = Font_CreateDefault(true);
    EXPECT_STREQ(rec->GetName(), "DejaVu Sans");
    EXPECT_NE(rec->m_pageEntry, nullptr);
    EXPECT_GT(rec->m_lineHeight, 10);
    ASSERT_NE(rec->GetGlyph(0x25AF, 0), nullptr);
    EXPECT_EQ(rec->GetGlyph(0x4E00, 0), rec->GetGlyph(0x25AF, 0));
    int amount = 0;
    EXPECT_TRUE(FontGlyph_FindKerning(rec->GetGlyph('V', 0), 'A', &amount));
    EXPECT_LT(amount, 0);
    delete rec;
    // Older games: the bitmap sheet, one cell per code point 32..136, each
    // cell's width its advance.
    CFontKN* sheet = Font_CreateDefault(false);
    EXPECT_STREQ(sheet->GetName(), "debug");
    EXPECT_EQ(sheet->m_glyphCount, 105);
    EXPECT_FLOAT_EQ(sheet->m_texelPad, 0.5f);
    EXPECT_EQ(sheet->m_pageWidth, 256);
    const FontGlyph* m = sheet->GetGlyph('M', 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->shift, m->w);
    EXPECT_GT(m->w, 4);
    EXPECT_EQ(sheet->GetGlyph(136, 0)->ch, 136);
    delete sheet;
}

TEST_F(Fonts, GradientTextWithEqualColoursIsPlainText) {
    FontImage img = Build(Mono(texture));
    ASSERT_TRUE(img.Load());
    GR_Text_SetFont(0);
    const uint32_t same[4] = {0x123456, 0x123456, 0x123456, 0x123456};
    GR_Text_DrawColour("ab", -1, -1, same, 10, 10, 1);
    const uint32_t grad[4] = {0x0000FF, 0xFF0000, 0xFF0000, 0x0000FF};
    GR_Text_DrawColour("ab", -1, -1, grad, 10, 10, 1);
    const auto q = Quads();
    ASSERT_EQ(q.size(), 4u);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(q[0].colour[k], 0xFF123456u);
    // The first glyph's left edge is pure c1, the second's right pure c2.
    EXPECT_EQ(q[2].colour[0], 0xFF0000FFu);
    EXPECT_EQ(q[3].colour[1], 0xFFFF0000u);
}

TEST_F(Fonts, SdfThresholdsAndTheShadowPass) {
    FontEffectParams p;
    SDFThresholds t;
    Font_SDFThresholds(p, 8, &t);
    EXPECT_FLOAT_EQ(t.core, 0.5f);
    p.thickness = 8;
    Font_SDFThresholds(p, 8, &t);
    EXPECT_FLOAT_EQ(t.core, 0.001f);

    FontSpec s = Mono(texture);
    s.spread = 8;
    FontImage img = Build(s);
    ASSERT_TRUE(img.Load());
    CFontKN* f = Font_Data(0);
    GR_Text_SetFont(0);
    // Keys are clamped; a colour takes the American spelling when the British
    // one is absent.
    RValue st;
    RValue_InitStruct(&st);
    st.pObj->AddReal("glowEnd", 100, 7);
    st.pObj->AddReal("coreColor", 255, 7);
    st.pObj->AddBool("dropShadowEnable", true, 7);
    st.pObj->AddReal("dropShadowOffsetX", 5, 7);
    st.pObj->AddReal("dropShadowOffsetY", 3, 7);
    Font_SetEffectParams(f, st.pObj);
    RValue_Release(&st);
    f->m_effects.enabled = true;
    EXPECT_FLOAT_EQ(f->m_effects.glowEnd, 64);
    EXPECT_EQ(f->m_effects.coreColour, 255u);
    GR_Text_Draw("a", -1, -1, 0, 0);
    auto q = Quads();
    ASSERT_EQ(q.size(), 2u);  // the shadow first, at the offset
    EXPECT_FLOAT_EQ(q[0].x - q[1].x, 5);
    EXPECT_FLOAT_EQ(q[0].y - q[1].y, 3);
    EXPECT_FALSE(Font_SDFModeActive());
    // With effects off there is no shadow pass.
    kntest::g_capturedBatches.clear();
    f->m_effects.enabled = false;
    GR_Text_Draw("a", -1, -1, 0, 0);
    EXPECT_EQ(Quads().size(), 1u);
}

TEST_F(Fonts, FontAndTextureBuiltins) {
    FontSpec s = Mono(texture);
    s.glyphs[33].kerning = {{32, 1}, {34, -1}, {35, 2}};  // 'A' after ' ', '"', '#'
    FontImage img = Build(s);
    ASSERT_TRUE(img.Load());
    EXPECT_EQ(CallBuiltin("draw_set_halign", "7").error, "");
    EXPECT_EQ(CallBuiltin("draw_get_halign").real, 0);
    EXPECT_EQ(CallBuiltin("draw_set_valign", "2").error, "");
    EXPECT_EQ(CallBuiltin("draw_get_valign").real, 2);
    GR_Text_SetVAlign(0);
    const kntest::BuiltinResult info2 = CallBuiltin("font_get_info", "0");
    ASSERT_TRUE(info2.ok) << info2.error;
    EXPECT_NE(info2.text.find("A : { x : 8, y : 0, char : 65, w : 6, h : 16, shift : 10, offset : 1, kerning : [ 32,1,34,-1,35,2 ] }"), std::string::npos) << info2.text;
    EXPECT_NE(info2.text.find("freetype : 0, sdfSpread : 0"), std::string::npos) << info2.text;
    for (const char* bad : {"3", "0", "-2"}) {
        const kntest::BuiltinResult r = CallBuiltin("texture_global_scale", bad);
        EXPECT_NE(r.error.find("positive power of 2"), std::string::npos) << bad;
    }
    EXPECT_EQ(g_TextureGlobalScale, 1);
    EXPECT_EQ(CallBuiltin("texture_global_scale", "4").error, "");
    EXPECT_EQ(g_TextureGlobalScale, 4);
    g_TextureGlobalScale = 1;
    EXPECT_EQ(CallBuiltin("texture_get_width", "-1").real, 1);
    // A number that is no live texture or entry answers as -1 does.
    EXPECT_EQ(CallBuiltin("texture_get_uvs", "123456789").text, "[ 0,0,1,1,0,0,1,1 ]");
    EXPECT_EQ(CallBuiltin("texture_get_width", "123456789").real, 1);
    Font_Delete(0);
    EXPECT_EQ(CallBuiltin("font_get_texture", "0").error, "trying to get texture from non-existing font");
    EXPECT_EQ(CallBuiltin("font_get_sdf_spread", "0").error, "font_get_sdf_spread() - font not found");
    EXPECT_EQ(CallBuiltin("font_get_info", "0").kind, "undefined");
    // A deleted font selects the default font.
    EXPECT_EQ(CallBuiltin("draw_set_font", "0").error, "");
    const kntest::BuiltinResult font = CallBuiltin("draw_get_font");
    EXPECT_EQ(font.kind, "ref");
    EXPECT_NE(font.text.find("-1"), std::string::npos) << font.text;
}

}  // namespace
