// Vertex formats and vertex buffers called as a game calls them: element
// offsets and masks, ids, the builder's refusals and order warning, both
// handler sets writing the same bytes, and submits split into batches
// (captured instead of drawn).
#include <cstring>

#include "../common/BuiltinHarness.h"
#include "../common/VertexCapture.h"
#include "graphics/Buffer_Vertex.h"
#include "graphics/VertexFormat.h"

namespace {

using kntest::BuiltinResult;
using kntest::RunAsmUnit;

// The index of a "ref <kind> <n>" result.
int RefIndex(const BuiltinResult& r) {
    const size_t sp = r.text.rfind(' ');
    return sp == std::string::npos ? -1 : std::atoi(r.text.c_str() + sp + 1);
}

std::string Unit(const std::string& body) { return ".code main\n" + body + "    ret.v\n.end\n"; }
std::string Do(const std::string& call) { return "    .call " + call + "\n    popz.v\n"; }
std::string Keep(const std::string& call, const std::string& global) {
    return "    .call " + call + "\n    pop.v.v global." + global + "\n";
}
std::string Last(const std::string& call) { return "    .call " + call + "\n"; }

// position (2 floats), colour, texture coordinate: the format most tests use.
const std::string kPosColUv = Do("vertex_format_begin") + Do("vertex_format_add_position") +
                              Do("vertex_format_add_colour") + Do("vertex_format_add_texcoord");

class VertexTest : public ::testing::Test {
protected:
    void SetUp() override { kntest::BuiltinHarness_Init(true); }
    void TearDown() override {
        VertexBuilder_SetChecked(true);
        VertexBuffer_FreeAll();
        VertexFormat_FreeAll();
        GR_AllocVerts = saved;
        kntest::g_capturedBatches.clear();
        kntest::g_capturedMemory.clear();
    }
    AllocVertsFn saved = GR_AllocVerts;
};

TEST_F(VertexTest, FormatOffsetsStrideMasksAndInfo) {
    const BuiltinResult r = RunAsmUnit(Unit(kPosColUv + Last("vertex_format_end")));
    ASSERT_EQ(r.error, "");
    const CVertexFormat* f = VertexFormat_Find(RefIndex(r));
    ASSERT_NE(f, nullptr) << r.text;
    ASSERT_EQ(f->elems.size(), 3u);
    EXPECT_EQ(f->elems[0].offset, 0);
    EXPECT_EQ(f->elems[1].offset, 8);
    EXPECT_EQ(f->elems[2].offset, 12);
    EXPECT_EQ(f->stride, 20);
    EXPECT_EQ(f->elementMask, 7);
    EXPECT_EQ(f->usageMask, 0b10110);
    const std::string info = Keep("vertex_format_end", "f") + Last("vertex_format_get_info global.f");
    const BuiltinResult i = RunAsmUnit(Unit(kPosColUv + info));
    ASSERT_EQ(i.error, "");
    EXPECT_NE(i.text.find("stride"), std::string::npos) << i.text;
    EXPECT_NE(i.text.find("20"), std::string::npos) << i.text;
    EXPECT_NE(i.text.find("num_elements"), std::string::npos) << i.text;
    EXPECT_NE(i.text.find("offset"), std::string::npos) << i.text;
}

TEST_F(VertexTest, IdsAreNeverReusedAfterADelete) {
    const BuiltinResult a = RunAsmUnit(Unit(kPosColUv + Last("vertex_format_end")));
    const int first = RefIndex(a);
    EXPECT_EQ(first & 0x1000000, 0x1000000);
    ASSERT_EQ(RunAsmUnit(Unit(Last("vertex_format_delete " + std::to_string(first)))).error, "");
    EXPECT_EQ(VertexFormat_Find(first), nullptr);
    const BuiltinResult b = RunAsmUnit(Unit(kPosColUv + Last("vertex_format_end")));
    EXPECT_EQ(RefIndex(b), first + 1);
    // The info of a deleted format leaves the result as it was (undefined).
    EXPECT_EQ(RunAsmUnit(Unit(Last("vertex_format_get_info " + std::to_string(first)))).kind, "undefined");
}

TEST_F(VertexTest, FormatRefusals) {
    std::string add32;
    for (int i = 0; i < 32; ++i) add32 += Do("vertex_format_add_position");
    struct Case {
        std::string code, error;
    };
    const Case cases[] = {
        {Last("vertex_format_add_position"), "vertex_format_add_position(): haven't started a new format."},
        {Last("vertex_format_add_custom 1 1"), "vertex_format_add_custom(): haven't started a new format."},
        {Last("vertex_format_end"), "vertex_format_end(): Can't end format, you haven't started one yet."},
        {Do("vertex_format_begin") + add32 + Last("vertex_format_add_position"),
         "vertex_format_add_position(): Too many elements"},
        {Do("vertex_format_begin") + add32 + Last("vertex_format_add_custom 1 1"),
         "vertex_format_add_custom(): Too many elements"},
        {Do("vertex_format_begin") + Last("vertex_format_begin"),
         "vertex_format_begin(): Can't start a new format, still creating another one."},
        {Do("vertex_format_begin") + Last("vertex_format_add_custom 0 1"), "vertex_format_add_custom(): illegal types"},
        {Do("vertex_format_begin") + Last("vertex_format_add_custom 1 15"), "vertex_format_add_custom(): illegal usage"},
        {Do("vertex_format_begin") + Last("vertex_format_add_color"), ""},
    };
    for (const Case& c : cases) {
        const BuiltinResult r = RunAsmUnit(Unit(c.code));
        EXPECT_EQ(r.error, c.error) << c.code;
        RunAsmUnit(Unit(Last("vertex_format_end")));  // close whatever was left open
    }
    // Custom usages 5 and 6 are recorded as 4.
    const BuiltinResult r =
        RunAsmUnit(Unit(Do("vertex_format_begin") + Do("vertex_format_add_custom 1 5") + Last("vertex_format_end")));
    const CVertexFormat* f = VertexFormat_Find(RefIndex(r));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->elems[0].usage, 4);
}

TEST_F(VertexTest, BuilderRefusalsAndTheOrderWarning) {
    const std::string setup = kPosColUv + Keep("vertex_format_end", "f") + Keep("vertex_create_buffer", "b");
    const std::string begun = setup + Do("vertex_begin global.b global.f");
    struct Case {
        std::string code, error, printed;
    };
    const Case cases[] = {
        {setup + Last("vertex_position global.b 1 2"),
         "VERTEX BUILDER: Must use vertex_begin() before writing to buffer", ""},
        {begun + Do("vertex_delete_buffer global.b") + Last("vertex_position global.b 1 2"),
         "VERTEX BUILDER: Illegal vertex buffer specified.", ""},
        {begun + Last("vertex_position global.b 1"), "VERTEX BUILDER: Illegal argument count", ""},
        {begun + Do("vertex_position global.b 1 2") + Last("vertex_position global.b 1 2"),
         "VERTEX BUILDER: element already written, must write the whole vertex first\n\n", ""},
        {begun + Last("vertex_normal global.b 1 2 3"),
         "VERTEX BUILDER: Vertex format does not contain selected type.\n\n", ""},
        {begun + Do("vertex_position global.b 1 2") + Last("vertex_end global.b"),
         "Must finish writing vertex before end.", ""},
        {begun + Do("vertex_format_delete global.f") + Last("vertex_position global.b 1 2"),
         "VERTEX BUILDER: vertex format invalid\n\n", ""},
        {setup + Last("vertex_begin global.b 12345"), "Illegal vertex format specified", ""},
        {setup + Last("vertex_submit global.b 4 -1"), "vertex_submit: Must finish with vertex_end() before submitting.",
         ""},
        {begun + Do("vertex_end global.b") + Last("vertex_submit global.b 7 -1"), "vertex_submit: Primitive type error.",
         ""},
        // Colour before position: one warning, and the vertex still completes.
        {begun + Do("vertex_colour global.b 255 1") + Do("vertex_position global.b 1 2") +
             Do("vertex_texcoord global.b 0 0") + Do("vertex_end global.b") + Last("vertex_get_number global.b"),
         "",
         "warning - vertex_colour - vertex buffer is being filled out of order, should be filled in same order as "
         "format declaration\n"},
        {Keep("vertex_create_buffer_ext 10", "b") + Do("vertex_get_buffer_size global.b") +
             Last("vertex_get_buffer_size global.b"),
         "", ""},
    };
    for (const Case& c : cases) {
        const BuiltinResult r = RunAsmUnit(Unit(c.code));
        EXPECT_EQ(r.error, c.error) << c.code;
        EXPECT_EQ(r.printed, c.printed) << c.code;
        RunAsmUnit(Unit(Last("vertex_format_end")));
    }
    EXPECT_EQ(RunAsmUnit(Unit(cases[10].code)).real, 1);
    EXPECT_EQ(RunAsmUnit(Unit(cases[11].code)).real, 256);
}

// Both handler sets write the same bytes for the same calls.
TEST_F(VertexTest, FastAndCheckedBuildersWriteTheSameBytes) {
    const std::string setup = kPosColUv + Keep("vertex_format_end", "f") + Keep("vertex_create_buffer", "b") +
                              Do("vertex_begin global.b global.f");
    std::string verts;
    for (int i = 0; i < 3; ++i)
        verts += Do("vertex_position global.b " + std::to_string(i) + " 2.5") + Do("vertex_colour global.b 16711935 0.5") +
                 Do("vertex_texcoord global.b 0.25 " + std::to_string(i));
    std::vector<uint8_t> bytes[2];
    for (int fast = 0; fast < 2; ++fast) {
        VertexBuilder_SetChecked(!fast);
        const BuiltinResult r = RunAsmUnit(Unit(setup + verts + Last("vertex_get_number global.b")));
        ASSERT_EQ(r.error, "") << fast;
        EXPECT_EQ(r.real, 3) << fast;
        // The newest buffer is the one this unit made.
        CVertexBuffer* b = nullptr;
        for (int i = 0; VertexBuffer_Get(i); ++i) b = VertexBuffer_Get(i);
        ASSERT_NE(b, nullptr);
        bytes[fast].assign(b->data, b->data + 3 * 20);
    }
    EXPECT_EQ(bytes[0], bytes[1]);
    float x;
    uint32_t colour;
    std::memcpy(&x, &bytes[0][20], 4);
    std::memcpy(&colour, &bytes[0][28], 4);
    EXPECT_EQ(x, 1.0f);
    EXPECT_EQ(colour, 0x7FFF00FFu);
    // The fast set stays inside the table and the buffer whatever it is given.
    VertexBuilder_SetChecked(false);
    EXPECT_EQ(RunAsmUnit(Unit(Do("vertex_position 9999 1 2") + Do("vertex_float4 -1 1 2 3 4") +
                              Last("vertex_submit 424242 4 -1")))
                  .error,
              "");
}

TEST_F(VertexTest, LargeSubmitsSplitIntoBatches) {
    GR_AllocVerts = kntest::CaptureVerts;
    kntest::g_capturedMemory.reserve(size_t(20000) * 36);
    const BuiltinResult r = RunAsmUnit(Unit(kPosColUv + Last("vertex_format_end")));
    const int format = RefIndex(r);
    const int index = VertexBuffer_Create(20000 * 20);
    CVertexBuffer* b = VertexBuffer_Get(index);
    for (uint32_t v = 0; v < 20000; ++v) {
        const float x = float(v);
        std::memcpy(b->data + v * 20, &x, 4);
    }
    b->writeOffset = 20000 * 20;
    b->vertexCount = 20000;
    b->formatId = format;
    RValue none;
    RValue_InitReal(&none, -1);
    VertexBuffer_Submit(index, 4, &none);
    ASSERT_EQ(kntest::g_capturedBatches.size(), 2u);
    EXPECT_EQ(kntest::g_capturedBatches[0].count, 16383);
    EXPECT_EQ(kntest::g_capturedBatches[1].count, 3617);
    float x;
    std::memcpy(&x, kntest::g_capturedMemory.data() + kntest::g_capturedBatches[1].offset, 4);
    EXPECT_EQ(x, 16383.0f);
    kntest::g_capturedBatches.clear();
    // A strip that large is not drawn.
    kntest::CaptureConsole out;
    tagIConsole* saved = g_pConsole;
    g_pConsole = &out;
    VertexBuffer_Submit(index, 5, &none);
    g_pConsole = saved;
    EXPECT_TRUE(kntest::g_capturedBatches.empty());
    EXPECT_EQ(out.text, "vertex_submit()::size exceeds maximum allowable size\n");
}

}  // namespace
