// The "SHDR" reader on hand-made images (no GL context here, so every
// shader fails to compile and is reported), and the shader builtins'
// refusals, called as a game calls them.
#include <cstring>

#include "../common/BuiltinHarness.h"
#include "../common/CaptureConsole.h"
#include "data/Buffer_Manager.h"
#include "graphics/Shader.h"

namespace {

// A little-endian image built word by word; offsets are absolute.
struct Image {
    // The first eight bytes are zero so that no text or record can land at offset 0. The reader
    // treats 0 as "nothing here": an empty slot in the offset list, or a missing name.
    std::vector<uint8_t> b = std::vector<uint8_t>(8, 0);
    uint32_t Here() const { return uint32_t(b.size()); }
    // Appends v low byte first, so 0x80000001 is stored as 01 00 00 80, and returns the offset
    // where it starts.
    uint32_t U32(uint32_t v) {
        const uint32_t at = Here();
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
        return at;
    }
    // Stores the string with its terminating zero, then pads to a multiple of four so that the
    // words appended next stay aligned. "sh_a" takes five bytes and is padded to eight.
    uint32_t Text(const char* s) {
        const uint32_t at = Here();
        b.insert(b.end(), s, s + std::strlen(s) + 1);
        while (b.size() % 4) b.push_back(0);
        return at;
    }
    // Overwrites a word already in the image, which is how the damage cases spoil one field of a
    // finished record. The four bytes at that offset must already exist, since the image isn't
    // grown here.
    void Set(uint32_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
};

// A record: name, kind word, GLSL pair, attribute names; the caller may
// append an extended block. Returns the record's offset.
uint32_t Record(Image& img, const char* name, uint32_t kindWord, const std::vector<const char*>& attrs) {
    // The texts go in before the record itself, because the record's words must follow one another
    // without a gap and hold offsets that are already known.
    const uint32_t n = img.Text(name), vs = img.Text("void main(){}"), fs = img.Text("void main(){}");
    std::vector<uint32_t> a;
    for (const char* s : attrs) a.push_back(img.Text(s));
    // From here the layout is: name at +0, kind word at +4, eight text offsets from +8 to +0x24,
    // attribute count at +0x28 and the attribute names from +0x2C. The damage cases below write to
    // these positions by number, so a change here must be matched there.
    const uint32_t at = img.U32(n);
    img.U32(kindWord);
    // Only the third and fourth text offsets are filled, at +0x10 and +0x14; the other six stay 0,
    // meaning absent.
    for (int k = 0; k < 8; ++k) img.U32(k == 2 ? vs : k == 3 ? fs : 0);
    img.U32(uint32_t(a.size()));
    for (uint32_t o : a) img.U32(o);
    return at;
}

// Builds the chunk payload, a count followed by that many absolute record offsets, and loads it
// against the image. {a, 0, b} becomes the four words 3, a, 0, b. The table keeps pointers into
// the image, so img must outlive the shaders and must not grow after this call.
bool Load(Image& img, const std::vector<uint32_t>& offsets, std::string* printed) {
    std::vector<uint8_t> payload;
    const uint32_t count = uint32_t(offsets.size());
    payload.resize(4 + 4 * offsets.size());
    std::memcpy(payload.data(), &count, 4);
    for (size_t i = 0; i < offsets.size(); ++i) std::memcpy(&payload[4 + 4 * i], &offsets[i], 4);
    kntest::CaptureConsole out;
    tagIConsole* saved = g_pConsole;
    // The console is a global pointer, swapped only around the load. It has to be put back before
    // this function returns, because the capture object lives on its stack.
    g_pConsole = &out;
    const bool ok = Shader_LoadChunk(payload.data(), uint32_t(payload.size()), img.b.data(), img.b.size());
    g_pConsole = saved;
    *printed = out.text;
    return ok;
}

TEST(ShaderChunk, EmptySlotsTakeNoHandleAndFailuresKeepTheirs) {
    Image img;
    const uint32_t a = Record(img, "sh_a", 1, {"in_Position", "in_Colour"});
    const uint32_t b = Record(img, "sh_b", 7, {});
    std::string printed;
    // Three slots but two records: the middle 0 uses up no handle, so sh_b is found at 1 rather
    // than 2.
    ASSERT_TRUE(Load(img, {a, 0, b}, &printed));
    ASSERT_EQ(Shader_Count(), 2);
    EXPECT_STREQ(Shader_GetName(0), "sh_a");
    EXPECT_STREQ(Shader_GetName(1), "sh_b");
    // Handle 2 is one past the end and yields a placeholder name rather than null.
    EXPECT_STREQ(Shader_GetName(2), "<undefined>");
    EXPECT_EQ(Shader_Find("sh_b"), 1);
    // The lookup is case-sensitive, and -1 stands for not found.
    EXPECT_EQ(Shader_Find("SH_B"), -1);
    EXPECT_EQ(Shader_Get(1)->kind, 7);
    ASSERT_EQ(Shader_Get(0)->attributeCount, 2);
    EXPECT_STREQ(Shader_Get(0)->attributeNames[1], "in_Colour");
    // Without a device nothing compiles: each is reported, keeps its handle
    // and reads "Invalid shader".
    for (int i = 0; i < 2; ++i) {
        EXPECT_STREQ(Shader_Get(i)->errorText, "Invalid shader");
        EXPECT_EQ(Shader_Get(i)->program, -1);
    }
    EXPECT_NE(printed.find("Invalid shader (is it marked as incompatible type for this target?) \"sh_a\":\n"),
              std::string::npos)
        << printed;
    // The shader table is global, so it is emptied here before the image it points into goes away.
    Shader_FreeAll();
}

TEST(ShaderChunk, ExtendedBlockOnlyWithBit31) {
    Image img;
    const uint32_t prog = img.Text("PROGRAM");
    const uint32_t plain = Record(img, "plain", 1, {});
    // Bytes after the names that would read as a block: ignored without bit 31.
    img.U32(1);
    img.U32(prog);
    img.U32(8);
    // The kind word has two parts: bit 31 announces the block and the rest is the kind, so
    // 0x80000001 must read back as kind 1.
    const uint32_t ext = Record(img, "ext", 0x80000001u, {});
    img.U32(2);  // version
    // Four pairs of offset and size. Only the second is filled, and its size 8 is "PROGRAM" plus
    // the terminating zero.
    for (int p = 0; p < 4; ++p) {
        img.U32(p == 1 ? prog : 0);
        img.U32(p == 1 ? 8 : 0);
    }
    // Programs are counted from 1 in these remarks but from 0 in the array, so program 5 is
    // checked at precompiled[4] and program 6 at precompiled[5].
    img.U32(prog);  // program 5
    img.U32(0);
    img.U32(prog);  // program 6
    std::string printed;
    ASSERT_TRUE(Load(img, {plain, ext}, &printed));
    EXPECT_EQ(Shader_Get(0)->precompiled[0], nullptr);
    EXPECT_EQ(Shader_Get(0)->kind, 1);
    EXPECT_EQ(Shader_Get(1)->kind, 1);
    // Comparing addresses rather than contents shows that the shader points straight into the
    // image and holds no copy.
    EXPECT_EQ(Shader_Get(1)->precompiled[1], img.b.data() + prog);
    EXPECT_EQ(Shader_Get(1)->precompiledSize[1], 8);
    EXPECT_EQ(Shader_Get(1)->precompiled[4], img.b.data() + prog);
    EXPECT_EQ(Shader_Get(1)->precompiled[5], img.b.data() + prog);
    Shader_FreeAll();
}

// Damaged chunks are refused with a line and leave the table empty.
TEST(ShaderChunk, DamagedRecordsAreRefused) {
    struct Case {
        const char* what;
        void (*damage)(Image& img, uint32_t rec);
    };
    // Some values sit on an edge. A text offset equal to the image size is the first byte past the
    // end. 0x40000000 names of four bytes make 2^32, which wraps to 0 in 32 bits, so a size check
    // done in 32 bits would let it through. The extended block case sets bit 31 on a record that
    // ends the image, leaving no bytes for the block.
    const Case cases[] = {
        {"record outside", [](Image& img, uint32_t) { img.b.resize(img.b.size()); }},
        {"name outside", [](Image& img, uint32_t rec) { img.Set(rec, 0x7FFFFFF0u); }},
        {"no name", [](Image& img, uint32_t rec) { img.Set(rec, 0); }},
        {"text outside", [](Image& img, uint32_t rec) { img.Set(rec + 0x14, uint32_t(img.b.size())); }},
        {"huge attribute count", [](Image& img, uint32_t rec) { img.Set(rec + 0x28, 0x40000000u); }},
        {"negative attribute count", [](Image& img, uint32_t rec) { img.Set(rec + 0x28, 0xFFFFFFFFu); }},
        {"extended block outside", [](Image& img, uint32_t rec) { img.Set(rec + 4, 0x80000000u); }},
    };
    for (size_t c = 0; c < std::size(cases); ++c) {
        Image img;
        const uint32_t rec = Record(img, "sh", 1, {});
        std::vector<uint32_t> offsets = {rec};
        // The first case spoils the offset list instead of the record. Eight bytes before the end
        // there is no room for the 0x2C bytes of fixed fields, so its damage function isn't
        // called.
        if (c == 0) offsets = {uint32_t(img.b.size()) - 8};
        else cases[c].damage(img, rec);
        std::string printed;
        EXPECT_FALSE(Load(img, offsets, &printed)) << cases[c].what;
        EXPECT_EQ(Shader_Count(), 0) << cases[c].what;
        EXPECT_NE(printed.find("SHDR chunk is damaged"), std::string::npos) << cases[c].what << ": " << printed;
    }
    // A count larger than the payload.
    Image img;
    // Claims three offsets, which need 4 + 3 * 4 = 16 bytes, but the payload has eight. The second
    // call passes a length of 2, too short even for the count.
    uint8_t payload[8] = {3, 0, 0, 0, 0, 0, 0, 0};
    kntest::CaptureConsole out;
    tagIConsole* saved = g_pConsole;
    g_pConsole = &out;
    EXPECT_FALSE(Shader_LoadChunk(payload, sizeof payload, img.b.data(), img.b.size()));
    EXPECT_FALSE(Shader_LoadChunk(payload, 2, img.b.data(), img.b.size()));
    g_pConsole = saved;
    EXPECT_NE(out.text.find("SHDR chunk is truncated"), std::string::npos);
}

TEST(ShaderSelection, SelectBackToCurrentClearsTheChange) {
    Image img;
    const uint32_t a = Record(img, "a", 1, {});
    std::string printed;
    ASSERT_TRUE(Load(img, {a}, &printed));
    CShader* s = Shader_Get(0);
    // Selecting only marks a change as pending. Nothing is drawn between the two calls, so the
    // current shader is still none, and selecting none again must cancel the change.
    Shader_Select(s);
    EXPECT_TRUE(g_ShaderChanged);
    Shader_Select(nullptr);
    EXPECT_FALSE(g_ShaderChanged);
    EXPECT_EQ(g_ShaderPending, nullptr);
    Shader_FreeAll();
}

// Builtin refusals, by table: call, escaped error (empty: none), result text.
TEST(ShaderBuiltins, RefusalsAndDefaults) {
    kntest::BuiltinHarness_Init(true);
    // An empty table makes even handle 0 illegal, which several rows below rely on.
    Shader_FreeAll();
    struct Case {
        const char* name;
        const char* args;
        const char* error;
        // Null means the result is not compared.
        const char* result;
    };
    // With no shaders loaded, 0, 3 and -2 are refused as handles, while shader_set takes -1
    // silently and the uniform setters accept -1 as a location. Without a texture, a texel
    // measures 1.
    const Case cases[] = {
        {"shader_set", "3", "Illegal shader handle", nullptr},
        {"shader_set", "-1", "", nullptr},
        {"shader_get_name", "0", "Illegal shader index 0", nullptr},
        {"shader_current", "", "", "-1"},
        {"shader_get_uniform", "0 \"u\"", "Illegal shader handle", nullptr},
        {"shader_get_sampler_index", "-2 \"u\"", "Illegal shader handle", nullptr},
        {"shader_is_compiled", "0", "Illegal shader handle", nullptr},
        {"shader_set_uniform_f_array", "0 5", "Illegal argument type", nullptr},
        {"shader_set_uniform_i_array", "0 \"x\"", "Illegal argument type", nullptr},
        {"shader_set_uniform_f", "-1 1 2 3 4 5", "", nullptr},
        {"shader_set_uniform_i", "-1", "", nullptr},
        {"texture_get_texel_width", "-1", "", "1"},
        {"texture_get_texel_height", "-1", "", "1"},
        {"shaders_are_supported", "", "", "1"},
    };
    for (const Case& c : cases) {
        const kntest::BuiltinResult r = kntest::CallBuiltin(c.name, c.args);
        EXPECT_EQ(r.error, c.error) << c.name << " " << c.args;
        if (c.result) {
            EXPECT_EQ(r.text, c.result) << c.name << " " << c.args;
        }
    }
    // Binary-buffer floats: 16 bytes hold exactly four; the range is checked
    // before anything is read.
    const std::string bufUnit = ".code main\n    .call buffer_create 16 0 1\n    pop.v.v global.buf\n"
                            "    .call shader_set_uniform_f_buffer -1 %s\n    ret.v\n.end\n";
    // The arguments are buffer, byte offset and float count. Offset 4 with 3 floats ends at 4 + 12
    // = 16 and fits; 4 floats would end at 20. 1073741824 floats are 2^32 bytes, which is 0 in 32
    // bits, so the count has to be refused without trusting a 32-bit product.
    const struct {
        const char* args;
        const char* error;
    } bufCases[] = {
        {"global.buf 0 4", ""},
        {"global.buf 4 3", ""},
        {"global.buf 4 4", "Illegal Buffer Count 4. Trying to read outside of the buffer."},
        {"global.buf 0 0", "Illegal Buffer Count 0. Trying to read outside of the buffer."},
        {"global.buf 8 1073741824", "Illegal Buffer Count 1073741824. Trying to read outside of the buffer."},
        {"global.buf -4 1", "Illegal Buffer Offset -4"},
        {"9999 0 1", "Illegal Buffer Index 9999"},
    };
    for (const auto& c : bufCases) {
        char text[512];
        // The assembly text serves as the format string, so it must contain exactly one %s and no
        // other percent sign.
        std::snprintf(text, sizeof text, bufUnit.c_str(), c.args);
        EXPECT_EQ(kntest::RunAsmUnit(text).error, c.error) << c.args;
    }
    Buffer_FreeAll();
    // Array counts: 15 elements are too few for a matrix, 20 make one.
    const std::string arr = ".code main\n    .call array_create %d 0\n    pop.v.v global.a\n"
                            "    .call shader_set_uniform_matrix_array -1 global.a\n    ret.v\n.end\n";
    char buf[256];
    std::snprintf(buf, sizeof buf, arr.c_str(), 15);
    EXPECT_EQ(kntest::RunAsmUnit(buf).error, "Illegal array count");
    // The count needn't be a multiple of 16: the four elements left over raise no error.
    std::snprintf(buf, sizeof buf, arr.c_str(), 20);
    EXPECT_EQ(kntest::RunAsmUnit(buf).error, "");
}

}  // namespace
