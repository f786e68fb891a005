// Vertex formats and vertex buffers called as a game calls them: element
// offsets and masks, ids, the builder's refusals and order warning, both
// handler sets writing the same bytes, and submits split into batches
// (captured instead of drawn).
#include <cstring>

#include "../common/BuiltinHarness.h"
#include "../common/VertexCapture.h"
#include "graphics/Buffer_Vertex.h"
#include "graphics/VertexFormat.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace vertexbuffer_test {

namespace {

using kntest::BuiltinResult;
using kntest::RunAsmUnit;

// The index of a "ref <kind> <n>" result.
int RefIndex(const BuiltinResult& r) {
    // Takes the number after the last space, so a text ending in " 3" gives 3. Text without a
    // space gives -1, which the lookups then report as a missing object instead of picking a real
    // one.
    const size_t sp = r.text.rfind(' ');
    return sp == std::string::npos ? -1 : std::atoi(r.text.c_str() + sp + 1);
}

// Wraps calls into a runnable unit. The ret.v comes straight after the body, so the body must
// leave one value on the stack to be the unit's result.
std::string Unit(const std::string& body) { return ".code main\n" + body + "    ret.v\n.end\n"; }
// Calls a builtin and throws its result away, so the stack is level again for the next call.
std::string Do(const std::string& call) { return "    .call " + call + "\n    popz.v\n"; }
std::string Keep(const std::string& call, const std::string& global) {
    return "    .call " + call + "\n    pop.v.v global." + global + "\n";
}
// Leaves the result on the stack for ret.v, so it belongs at the end of a unit's body and only
// once.
std::string Last(const std::string& call) { return "    .call " + call + "\n"; }

// position (2 floats), colour, texture coordinate: the format most tests use.
const std::string kPosColUv = Do("vertex_format_begin") + Do("vertex_format_add_position") +
                              Do("vertex_format_add_colour") + Do("vertex_format_add_texcoord");

// The format being built, the buffers, the handler set and the batch allocator are global, so the
// fixture puts them back after each test. Units within one test still share them, and buffers pile
// up until TearDown.
class VertexTest : public ::testing::Test {
protected:
    void SetUp() override { kntest::BuiltinHarness_Init(true); }
    void TearDown() override {
        // One test switches to the fast handlers. The refusals expected elsewhere come from the
        // checked ones, so that set is restored here, even after a failed assertion.
        VertexBuilder_SetChecked(true);
        VertexBuffer_FreeAll();
        VertexFormat_FreeAll();
        GR_AllocVerts = saved;
        kntest::g_capturedBatches.clear();
        kntest::g_capturedMemory.clear();
    }
    // Initialised when the fixture is constructed, before the test body can replace the allocator,
    // so it holds the pointer to go back to.
    AllocVertsFn saved = GR_AllocVerts;
};

TEST_F(VertexTest, FormatOffsetsStrideMasksAndInfo) {
    // kPosColUv leaves its format open on purpose; the test chooses whether the closing call's
    // result is returned or kept in a global.
    const BuiltinResult r = RunAsmUnit(Unit(kPosColUv + Last("vertex_format_end")));
    ASSERT_EQ(r.error, "");
    const CVertexFormat* f = VertexFormat_Find(RefIndex(r));
    ASSERT_NE(f, nullptr) << r.text;
    ASSERT_EQ(f->elems.size(), 3u);
    // Elements are packed without gaps: two position floats take 8 bytes, the colour 4 and the two
    // texture floats 8, giving offsets 0, 8 and 12 and a stride of 20. Much of the byte arithmetic
    // in the later tests rests on this layout.
    EXPECT_EQ(f->elems[0].offset, 0);
    EXPECT_EQ(f->elems[1].offset, 8);
    EXPECT_EQ(f->elems[2].offset, 12);
    EXPECT_EQ(f->stride, 20);
    // One bit per element in order of declaration, so three elements give 1 + 2 + 4 = 7. The usage
    // mask has one bit per usage number instead: bits 1, 2 and 4.
    EXPECT_EQ(f->elementMask, 7);
    EXPECT_EQ(f->usageMask, 0b10110);
    // kPosColUv begins again in this unit, so the info is read from a second format with the same
    // layout, not from the one checked above.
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
    // Format ids carry bit 24, which keeps them apart from small numbers such as buffer indices.
    EXPECT_EQ(first & 0x1000000, 0x1000000);
    // The id is written into the code as a plain number, so the builtins must accept that as well
    // as a reference.
    ASSERT_EQ(RunAsmUnit(Unit(Last("vertex_format_delete " + std::to_string(first)))).error, "");
    EXPECT_EQ(VertexFormat_Find(first), nullptr);
    const BuiltinResult b = RunAsmUnit(Unit(kPosColUv + Last("vertex_format_end")));
    // The freed id isn't handed out again. A stale id kept by a game therefore finds nothing
    // instead of somebody else's format.
    EXPECT_EQ(RefIndex(b), first + 1);
    // The info of a deleted format leaves the result as it was (undefined).
    EXPECT_EQ(RunAsmUnit(Unit(Last("vertex_format_get_info " + std::to_string(first)))).kind, "undefined");
}

TEST_F(VertexTest, FormatRefusals) {
    std::string add32;
    // Fills a format to its limit: 32 elements are accepted and the next one is refused, whichever
    // call adds it.
    for (int i = 0; i < 32; ++i) add32 += Do("vertex_format_add_position");
    struct Case {
        std::string code, error;
    };
    // A refusal belongs to the last call of its unit; the calls before it must succeed, or the
    // message would carry another text. The last row checks that the spelling "color" is accepted
    // too.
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
        // An open format outlives the unit that began it, and the next vertex_format_begin would
        // be refused. Where nothing is open this call fails as well, which is why its result is
        // ignored.
        RunAsmUnit(Unit(Last("vertex_format_end")));  // close whatever was left open
    }
    // Custom usages 5 and 6 are recorded as 4.
    const BuiltinResult r =
        RunAsmUnit(Unit(Do("vertex_format_begin") + Do("vertex_format_add_custom 1 5") + Last("vertex_format_end")));
    const CVertexFormat* f = VertexFormat_Find(RefIndex(r));
    ASSERT_NE(f, nullptr);
    // The usage is changed when the element is added, so the format holds 4 although the call said
    // 5.
    EXPECT_EQ(f->elems[0].usage, 4);
}

TEST_F(VertexTest, BuilderRefusalsAndTheOrderWarning) {
    // Two starting points: setup has a format and a buffer but hasn't begun writing, while begun
    // is ready for the first vertex.
    const std::string setup = kPosColUv + Keep("vertex_format_end", "f") + Keep("vertex_create_buffer", "b");
    const std::string begun = setup + Do("vertex_begin global.b global.f");
    struct Case {
        // Console output is compared exactly, so an empty string here also demands that nothing
        // was printed.
        std::string code, error, printed;
    };
    // The last two rows are run again by index after the loop, so a row added or moved before them
    // means changing those indices as well. Writes are checked against the format: an element
    // can't be repeated before its vertex is complete, and vertex_end needs whole vertices.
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
    // Row 10 must count one vertex even though its colour came first: order only earns a warning,
    // as completeness depends on which elements were written.
    EXPECT_EQ(RunAsmUnit(Unit(cases[10].code)).real, 1);
    // The buffer was asked for with 10 bytes but reports 256, so a small request gets a larger
    // block.
    EXPECT_EQ(RunAsmUnit(Unit(cases[11].code)).real, 256);
}

// Both handler sets write the same bytes for the same calls.
TEST_F(VertexTest, FastAndCheckedBuildersWriteTheSameBytes) {
    const std::string setup = kPosColUv + Keep("vertex_format_end", "f") + Keep("vertex_create_buffer", "b") +
                              Do("vertex_begin global.b global.f");
    std::string verts;
    // Only x and the second texture coordinate change with i, so a vertex written to the wrong
    // place shows up in the bytes.
    for (int i = 0; i < 3; ++i)
        verts += Do("vertex_position global.b " + std::to_string(i) + " 2.5") + Do("vertex_colour global.b 16711935 0.5") +
                 Do("vertex_texcoord global.b 0.25 " + std::to_string(i));
    std::vector<uint8_t> bytes[2];
    for (int fast = 0; fast < 2; ++fast) {
        // Round 0 uses the checked handlers and round 1 the fast ones, so bytes[0] and bytes[1]
        // hold one set each.
        VertexBuilder_SetChecked(!fast);
        const BuiltinResult r = RunAsmUnit(Unit(setup + verts + Last("vertex_get_number global.b")));
        ASSERT_EQ(r.error, "") << fast;
        EXPECT_EQ(r.real, 3) << fast;
        // The newest buffer is the one this unit made.
        CVertexBuffer* b = nullptr;
        // Walks the indices until the first null and keeps the last buffer seen. This works
        // because the test deletes nothing, so there is no gap and the newest buffer has the
        // highest index.
        for (int i = 0; VertexBuffer_Get(i); ++i) b = VertexBuffer_Get(i);
        ASSERT_NE(b, nullptr);
        // Copies three vertices of 20 bytes. The format is the same in both rounds, so the two
        // copies can be compared byte for byte.
        bytes[fast].assign(b->data, b->data + 3 * 20);
    }
    EXPECT_EQ(bytes[0], bytes[1]);
    float x;
    uint32_t colour;
    // Byte 20 is the start of the second vertex, whose x is 1. Its colour follows 8 bytes later,
    // at 28.
    std::memcpy(&x, &bytes[0][20], 4);
    std::memcpy(&colour, &bytes[0][28], 4);
    EXPECT_EQ(x, 1.0f);
    // 16711935 is 0xFF00FF, and alpha 0.5 becomes 0.5 * 255 = 127.5, cut to 127 or 0x7F in the top
    // byte.
    EXPECT_EQ(colour, 0x7FFF00FFu);
    // The fast set stays inside the table and the buffer whatever it is given.
    VertexBuilder_SetChecked(false);
    // None of these numbers names a buffer made here. The fast handlers must drop the writes
    // silently, where the checked set would report an illegal buffer.
    EXPECT_EQ(RunAsmUnit(Unit(Do("vertex_position 9999 1 2") + Do("vertex_float4 -1 1 2 3 4") +
                              Last("vertex_submit 424242 4 -1")))
                  .error,
              "");
}

TEST_F(VertexTest, LargeSubmitsSplitIntoBatches) {
    GR_AllocVerts = kntest::CaptureVerts;
    // Reserves 720,000 bytes up front, more than the 20000 * 20 = 400,000 of the source data.
    // Growing within that reserve doesn't move the storage, so addresses inside it stay good
    // between batches.
    kntest::g_capturedMemory.reserve(size_t(20000) * 36);
    const BuiltinResult r = RunAsmUnit(Unit(kPosColUv + Last("vertex_format_end")));
    const int format = RefIndex(r);
    // The buffer is filled by hand here, as 20000 vertices through the builder calls would need a
    // huge unit.
    const int index = VertexBuffer_Create(20000 * 20);
    CVertexBuffer* b = VertexBuffer_Get(index);
    // Writes each vertex's own number as its x, so the captured bytes tell which vertex they came
    // from. A float holds whole numbers of this size exactly.
    for (uint32_t v = 0; v < 20000; ++v) {
        const float x = float(v);
        std::memcpy(b->data + v * 20, &x, 4);
    }
    // With the builder bypassed, these fields must be set to agree with each other: 400,000 bytes
    // at a stride of 20 are 20000 vertices.
    b->writeOffset = 20000 * 20;
    b->vertexCount = 20000;
    b->formatId = format;
    RValue none;
    RValue_InitReal(&none, -1);
    VertexBuffer_Submit(index, 4, &none);
    ASSERT_EQ(kntest::g_capturedBatches.size(), 2u);
    // 16383 is 3 * 5461, so the cut falls between whole triples of vertices. The rest, 20000 -
    // 16383 = 3617, goes into the second batch.
    EXPECT_EQ(kntest::g_capturedBatches[0].count, 16383);
    EXPECT_EQ(kntest::g_capturedBatches[1].count, 3617);
    float x;
    std::memcpy(&x, kntest::g_capturedMemory.data() + kntest::g_capturedBatches[1].offset, 4);
    // The second batch starts with vertex 16383, directly after the last one of the first batch
    // (16382), so none is lost or sent twice at the seam.
    EXPECT_EQ(x, 16383.0f);
    // Cleared so that the emptiness check below sees only what the next submit captures.
    kntest::g_capturedBatches.clear();
    // A strip that large is not drawn.
    kntest::CaptureConsole out;
    tagIConsole* saved = g_pConsole;
    g_pConsole = &out;
    // In a strip, neighbouring triangles share vertices, so a plain cut would lose the triangles
    // across it. The submit is dropped as a whole, with a message on the console.
    VertexBuffer_Submit(index, 5, &none);
    g_pConsole = saved;
    EXPECT_TRUE(kntest::g_capturedBatches.empty());
    EXPECT_EQ(out.text, "vertex_submit()::size exceeds maximum allowable size\n");
}

// Vertex buffers made and updated from binary buffers: whole written
// bytes, a part clipped at the end or wrapping round a wrapping buffer, and
// updates that must start and end on a whole component of an element.
TEST_F(VertexTest, BuffersFilledFromBinaryBuffers) {
    const std::string fmt = kPosColUv + Keep("vertex_format_end", "f");
    // Ten u32 words 0..9 (40 bytes written) in a growing buffer of 64.
    std::string grow = Keep("buffer_create 64 1 4", "g");
    // Type 5 writes an unsigned 32-bit word. The values count up from 0, so a copied word shows
    // its own source position.
    for (int i = 0; i < 10; ++i) grow += Do("buffer_write global.g 5 " + std::to_string(i));
    // Six words 0..5 filling a 24-byte wrapping buffer, and a fixed one.
    std::string wrap = Keep("buffer_create 24 2 4", "w") + Keep("buffer_create 24 0 4", "x");
    for (int i = 0; i < 6; ++i)
        wrap += Do("buffer_write global.w 5 " + std::to_string(i)) + Do("buffer_write global.x 5 " + std::to_string(i));
    // Reads back the first n words of the buffer a unit returned. If the buffer is missing or too
    // small the 99s remain, a value in none of the expected lists, so the comparison fails without
    // reading out of bounds.
    auto words = [](const BuiltinResult& r, size_t n) {
        std::vector<uint32_t> w(n, 99);
        const CVertexBuffer* b = VertexBuffer_Get(RefIndex(r));
        if (b && b->data && b->capacity >= n * 4) std::memcpy(w.data(), b->data, n * 4);
        return w;
    };
    const BuiltinResult whole = RunAsmUnit(Unit(fmt + grow + Last("vertex_create_buffer_from_buffer global.g global.f")));
    ASSERT_EQ(whole.error, "");
    const CVertexBuffer* b = VertexBuffer_Get(RefIndex(whole));
    ASSERT_NE(b, nullptr) << whole.text;
    // The count comes from the 40 bytes written, not from the buffer's 64: 40 / 20 = 2 vertices.
    EXPECT_EQ(b->vertexCount, 2u);
    EXPECT_EQ(b->capacity, 40u);
    EXPECT_EQ(b->writeOffset, 40u);
    EXPECT_EQ(words(whole, 10), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

    const BuiltinResult wrapped =
        RunAsmUnit(Unit(fmt + wrap + Last("vertex_create_buffer_from_buffer_ext global.w global.f 16 2")));
    ASSERT_EQ(wrapped.error, "");
    // Two vertices need ten words. Reading starts at byte 16, which is word 4, and goes round
    // after word 5: 4 5, then 0 to 5, then 0 1.
    EXPECT_EQ(words(wrapped, 10), (std::vector<uint32_t>{4, 5, 0, 1, 2, 3, 4, 5, 0, 1}));
    EXPECT_EQ(VertexBuffer_Get(RefIndex(wrapped))->vertexCount, 2u);
    const BuiltinResult clipped =
        RunAsmUnit(Unit(fmt + wrap + Last("vertex_create_buffer_from_buffer_ext global.x global.f 16 2")));
    // The fixed buffer has only 8 bytes left after offset 16. Those two words are copied and the
    // rest of the 40 bytes reads as zero.
    EXPECT_EQ(words(clipped, 10), (std::vector<uint32_t>{4, 5, 0, 0, 0, 0, 0, 0, 0, 0}));
    // A negative count from a non-zero offset reads to the end of the
    // written bytes: (40 - 8) / 20 = one vertex.
    const BuiltinResult rest =
        RunAsmUnit(Unit(fmt + grow + Last("vertex_create_buffer_from_buffer_ext global.g global.f 8 -1")));
    EXPECT_EQ(VertexBuffer_Get(RefIndex(rest))->vertexCount, 1u);
    // Offset 8 skips words 0 and 1, so the single vertex holds words 2 to 6. The 12 bytes after it
    // aren't a whole vertex and don't count.
    EXPECT_EQ(words(rest, 5), (std::vector<uint32_t>{2, 3, 4, 5, 6}));

    // Updates: 20 bytes at offset 20 raise the count; the refusals in order.
    const std::string target = fmt + Keep("vertex_create_buffer", "v") + Do("vertex_begin global.v global.f") +
                               Do("vertex_position global.v 1 2") + Do("vertex_colour global.v 255 1") +
                               Do("vertex_texcoord global.v 0 0") + Do("vertex_end global.v");
    // Five words are 20 bytes, exactly one vertex of this format, and starting at 100 keeps them
    // apart from the other test data.
    std::string five = Keep("buffer_create 64 1 4", "h");
    for (int i = 0; i < 5; ++i) five += Do("buffer_write global.h 5 " + std::to_string(100 + i));
    const BuiltinResult grown =
        RunAsmUnit(Unit(target + five + Do("vertex_update_buffer_from_buffer global.v 20 global.h") +
                        Last("vertex_get_number global.v")));
    ASSERT_EQ(grown.error, "");
    // The target held one finished vertex in bytes 0 to 19. Writing 20 more at offset 20 takes it
    // to 40 bytes, hence two.
    EXPECT_EQ(grown.real, 2);
    struct Case {
        std::string call, error;
    };
    const std::string n = "vertex_update_buffer_from_buffer: ";
    // Offset 9 falls inside the colour, which covers bytes 8 to 11, and a size of 10 would end
    // inside it too. Source offset 20 equals the bytes written to the source. 2000000000 vertices
    // of 20 bytes come to 40,000,000,000, far beyond 32 bits, so creation has to fail instead of
    // wrapping to a small size.
    const Case cases[] = {
        {"vertex_update_buffer_from_buffer global.v 0", n + "Illegal argument count"},
        {"vertex_update_buffer_from_buffer 777 0 global.h", n + "Vertex Buffer index is out of range"},
        {"vertex_update_buffer_from_buffer global.v -4 global.h", n + "destination offset must be a positive number"},
        {"vertex_update_buffer_from_buffer global.v 0 777", n + "specified buffer doesn't exists"},
        {"vertex_update_buffer_from_buffer global.v 0 global.h -1", n + "source offset must be a positive number"},
        {"vertex_update_buffer_from_buffer global.v 9 global.h", n + "destination offset must be aligned to a vertex element"},
        {"vertex_update_buffer_from_buffer global.v 0 global.h 0 10", n + "destination size must be aligned to a vertex element"},
        {"vertex_update_buffer_from_buffer global.v 0 global.h 20", ""},  // nothing left to copy: silent
        {"vertex_create_buffer_from_buffer global.h", "vertex_create_buffer_from_buffer: Illegal argument count"},
        {"vertex_create_buffer_from_buffer 777 global.f", "vertex_create_buffer_from_buffer: specified buffer doesn't exists"},
        {"vertex_create_buffer_from_buffer_ext global.h 777 0 1",
         "vertex_create_buffer_from_buffer_ext: specified vertex format doesn't exist"},
        {"vertex_create_buffer_from_buffer_ext global.h global.f 0 2000000000",
         "vertex_create_buffer_from_buffer_ext: could not create vertex buffer"},
    };
    // The setup runs again for each case, so no case sees a buffer changed by the one before.
    for (const Case& c : cases) EXPECT_EQ(RunAsmUnit(Unit(target + five + Last(c.call))).error, c.error) << c.call;
    // Frozen (marked directly: freezing needs the GPU this harness lacks).
    const BuiltinResult made = RunAsmUnit(Unit(Last("vertex_create_buffer")));
    CVertexBuffer* frozen = VertexBuffer_Get(RefIndex(made));
    ASSERT_NE(frozen, nullptr);
    frozen->frozen = true;
    // The vertex buffer was made in another unit, so it is passed by number. It has no data or
    // format yet, and the refusal must come all the same.
    EXPECT_EQ(RunAsmUnit(Unit(five + Last("vertex_update_buffer_from_buffer " + std::to_string(RefIndex(made)) +
                                          " 0 global.h")))
                  .error,
              n + "cannot update a frozen vertex buffer");
    // The flag was set without the work that normally goes with it, so it is taken back before
    // TearDown frees the buffer.
    frozen->frozen = false;
}

}  // namespace

namespace {

TEST_F(VertexTest, BinaryBuffersMadeAndFilledFromVertexBuffers) {
    // Three vertices of 20 bytes, x = 0, 1, 2.
    std::string verts = kPosColUv + Keep("vertex_format_end", "f") + Keep("vertex_create_buffer", "v") +
                        Do("vertex_begin global.v global.f");
    // y is 7 in all three vertices while x counts up, so the reads below can tell a position in
    // the vertex from a vertex number.
    for (int i = 0; i < 3; ++i)
        verts += Do("vertex_position global.v " + std::to_string(i) + " 7") + Do("vertex_colour global.v 255 1") +
                 Do("vertex_texcoord global.v 0 0");
    // The second buffer stays empty and serves the refusals for empty sources.
    verts += Do("vertex_end global.v") + Keep("vertex_create_buffer", "e");
    // The expected numbers follow from the 20-byte stride: 3 * 20 = 60 for the whole buffer, and 2
    // * 20 = 40 when five vertices are asked for from vertex 1. Copying one vertex to offset 4
    // makes the 8-byte buffer grow to 4 + 20 = 24, and its y lies at 4 + 4 = 8. Peeks use type 8,
    // a 32-bit float.
    const struct {
        std::string calls;
        double want;
    } reads[] = {
        {Keep("buffer_create_from_vertex_buffer global.v 1 1", "b") + Last("buffer_get_size global.b"), 60},
        // From vertex 1, five asked, two there: x of the first copied is 1.
        {Keep("buffer_create_from_vertex_buffer_ext global.v 1 4 1 5", "b") + Last("buffer_get_size global.b"), 40},
        {Keep("buffer_create_from_vertex_buffer_ext global.v 1 4 1 5", "b") + Last("buffer_peek global.b 0 8"), 1},
        // Into a growing 8-byte buffer at offset 4: vertex 2 lands there.
        {Keep("buffer_create 8 1 1", "d") + Do("buffer_copy_from_vertex_buffer global.v 2 9 global.d 4") +
             Last("buffer_get_size global.d"),
         24},
        {Keep("buffer_create 8 1 1", "d") + Do("buffer_copy_from_vertex_buffer global.v 2 1 global.d 4") +
             Last("buffer_peek global.d 8 8"),
         7},
    };
    for (const auto& r : reads) {
        // The vertices are built afresh for each row, so the rows don't depend on one another.
        const BuiltinResult got = RunAsmUnit(Unit(verts + r.calls));
        EXPECT_EQ(got.error, "") << r.calls;
        EXPECT_EQ(got.real, r.want) << r.calls;
    }
    const std::string c = "buffer_create_from_vertex_buffer: ", x = "buffer_create_from_vertex_buffer_ext: ",
                      p = "buffer_copy_from_vertex_buffer: ";
    // Vertex numbers run from 0 to 2 here, so a start of 3 is just past the end and is refused,
    // unlike a count that is too large, which is cut down. Alignments 0 and 1025 are out of range;
    // the reads above use 1 and 4.
    const struct {
        std::string call, error;
    } cases[] = {
        {"buffer_create_from_vertex_buffer 777 1 1", c + "Specified vertex buffer doesn't exist."},
        {"buffer_create_from_vertex_buffer global.e 1 1", c + "Can't create buffer from empty vertex buffer."},
        {"buffer_create_from_vertex_buffer global.v 1 0", c + "Illegal alignment size"},
        {"buffer_create_from_vertex_buffer global.v 1 1025", c + "Illegal alignment size"},
        {"buffer_create_from_vertex_buffer_ext global.v 1 1 0 0", x + "Specified number of verts invalid."},
        {"buffer_create_from_vertex_buffer_ext global.v 1 1 3 1", x + "Specified start vertex out of range."},
        {"buffer_create_from_vertex_buffer_ext global.v 1 1 -1 1", x + "Specified start vertex out of range."},
        {"buffer_copy_from_vertex_buffer 777 0 1 0 0", p + "Illegal Vertex Buffer Index"},
        {"buffer_copy_from_vertex_buffer global.e 0 1 0 0", p + "Can't copy from empty vertex buffer."},
        {"buffer_copy_from_vertex_buffer global.v 0 0 0 0", p + "Specified number of verts invalid."},
        {"buffer_copy_from_vertex_buffer global.v 5 1 0 0", p + "Specified start vertex out of range."},
        {"buffer_copy_from_vertex_buffer global.v 0 1 777 0", p + "Illegal Destination Buffer Index"},
    };
    for (const auto& k : cases) EXPECT_EQ(RunAsmUnit(Unit(verts + Last(k.call))).error, k.error) << k.call;
    // A fixed buffer too small: the copy stops at its end.
    const BuiltinResult fixed = RunAsmUnit(Unit(verts + Keep("buffer_create 10 0 1", "d") +
                                                Do("buffer_copy_from_vertex_buffer global.v 0 3 global.d 4") +
                                                Last("buffer_get_size global.d")));
    EXPECT_EQ(fixed.error, "");
    // From offset 4 only 6 of the 60 bytes fit. A fixed buffer keeps its size, so the copy is cut
    // short without an error, where the growing one above was enlarged.
    EXPECT_EQ(fixed.real, 10);
}

}  // namespace

}  // namespace vertexbuffer_test
