// The buffer builtins from bytecode: handles and their messages, digests and
// base64 against published vectors and coreutils, zlib streams against
// Python's zlib both ways, files through the save area, the registry's
// growth, and asynchronous save and load groups.
#include <set>
#include <string>
#include <vector>

#include "../builtins/ScriptTestUtil.h"
#include "DataTestUtil.h"
#include "core/Checksum.h"
#include "core/SaveArea.h"
#include "data/Async_Request.h"
#include "data/Buffer_Async.h"
#include "data/Buffer_Manager.h"
#include "data/DS_AsyncMap.h"
#include "data/DS_Manager.h"
#include "data/DS_Map.h"
#include "core/IBuffer.h"
#include "../common/CaptureConsole.h"

namespace {

// One row of a table for Check: statements are run as bytecode and expected is the whole output
// they must leave. A printed value ends in "|", a raised error shows as "E:" plus its message, and
// a console message ends in a newline, so the string also fixes the order in which they appear.
struct Case {
    const char* statements;
    const char* expected;
};

// Fixture that gives each test an empty buffer registry and a scratch save folder and bundle
// folder of its own. The tests drive the builtins through Run and, where the bytecode cannot see
// enough, go on to call the C++ functions on the same registry and request list.
class BufferTest : public BuiltinScriptTest {
protected:
    std::string m_dir;
    // The base fixture comes first because it provides what Run needs. Freeing the buffers then
    // makes handles start again from the lowest free slot, which the tests with literal handles
    // rely on.
    void SetUp() override {
        BuiltinScriptTest::SetUp();
        Buffer_FreeAll();
        m_dir = datatest::ScratchDir("bufbi");
        // The folders are made on disk before SaveArea_SetFolders points at them. The "default"
        // folder under save is where an asynchronous save outside a group ends up.
        std::system(("mkdir -p '" + m_dir + "/save/default' '" + m_dir + "/bundle'").c_str());
        CRC32_InitTable();
        SaveArea_SetFolders((m_dir + "/save").c_str(), (m_dir + "/bundle").c_str());
    }
    // Undoes SetUp in reverse: the save area lets go of the scratch paths, the buffers go, and the
    // base fixture is torn down last.
    void TearDown() override {
        SaveArea_SetFolders(nullptr, nullptr);
        Buffer_FreeAll();
        BuiltinScriptTest::TearDown();
    }
    // Runs the rows in order. Only the buffers are reset between rows; other state, such as an
    // open asynchronous group, carries over to the next one, and one of the tests below depends on
    // that. A mismatch prints the statements that caused it.
    void Check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            // With the registry emptied, the first buffer_create of a row gets handle 0 again, so
            // rows can name it by number, as in buffer_get_size(0).
            Buffer_FreeAll();
            EXPECT_EQ(Run(c.statements), c.expected) << c.statements;
        }
    }
};

// An error ends the statements, so a row shows what was printed before it and then the message:
// "0|E:..." means that buffer_exists printed 0 and buffer_tell raised. Errors in a read or write
// on a fast buffer come back as codes instead: -2 at the end, -4 for an element type it does not
// take. The checksum over zero bytes prints 4294967295, the starting value with all bits set.
TEST_F(BufferTest, HandlesAndTheirMessages) {
    Check({
        {"buffer_get_size(99)", "E:Illegal Buffer Index 99"},
        {"g.b = buffer_create(4, 1, 1); buffer_delete(g.b); print(buffer_exists(g.b)); buffer_tell(g.b)",
         "0|E:Illegal Buffer Index 0"},
        {"print(buffer_exists('x')); print(buffer_get_type(-3)); print(buffer_get_alignment(undefined))", "0|-1|-1|"},
        {"g.b = buffer_create(16, 1, 1024); print(buffer_get_alignment(g.b)); print(buffer_get_type(g.b))", "1|1|"},
        {"buffer_create(16, 1, 0)", "E:buffer_create: Illegal alignment size 0"},
        {"buffer_create(-1, 1, 1)", "E:buffer_create: Illegal size -1"},
        {"buffer_create(16, 7, 1)",
         "E:Unknown buffer type, should be one of buffer_fixed, buffer_grow, buffer_wrap, buffer_fast, "
         "buffer_vbuffer"},
        // A refused kind gives its slot back: the next buffer takes slot 0.
        {"g.b = buffer_create(2, 0, 1); print(buffer_get_size(0))", "2|"},
        {"g.b = buffer_create(3, 0, 1); buffer_read(g.b, 5)",
         "E:Attempting to read from outside the buffer, returning 0"},
        {"g.b = buffer_create(1, 3, 1); buffer_seek(g.b, 0, 1); print(buffer_read(g.b, 1)); "
         "print(buffer_write(g.b, 1, 3)); print(buffer_write(g.b, 2, 3))",
         "0|-2|-4|"},
        {"g.b = buffer_create(4, 0, 1); print(buffer_peek(g.b, 3, 5)); print(buffer_peek(g.b, 0, 6))",
         "undefined|0|"},
        {"g.b = buffer_create(16, 0, 1); buffer_poke(g.b, 0, 1, 1); buffer_poke(g.b, 9, 1, 1); "
         "buffer_set_used_size(g.b, 2); print(buffer_get_size(g.b)); g.c = buffer_create(16, 0, 1); "
         "buffer_set_used_size(g.c, 100); print(buffer_crc32(g.c, 0, 0))",
         "16|4294967295|"},
        {"g.b = buffer_create(4, 0, 1); buffer_set_used_size(g.b, -1)",
         "E:Illegal size passed to buffer_set_used_size -1"},
        {"g.b = buffer_create(4, 0, 1); buffer_copy(g.b, 0, 4, g.b, 0)",
         "E:Source and Destination buffers can't be the same"},
        {"g.b = buffer_create(4, 0, 1); buffer_copy(g.b, 0, 4, 7, 0)", "E:Illegal Destination Buffer Index 7"},
        {"buffer_copy_stride(5, 0, 1, 1, 1, 0, 0, 1)", "E:Illegal Source Buffer Index 5"},
        {"buffer_compress(3, 0, 1)", "E:Error in buffer_compress(): Illegal Buffer Index"},
        {"buffer_decompress(3)", "E:Error in buffer_decompress(): Illegal Buffer Index"},
        {"g.b = buffer_create(4, 1, 1); buffer_get_surface(g.b, 12345, 0)", "E:surface does not exist 12345"},
    });
}

// The 24 in the first row follows from alignment 4: the u8 takes byte 0, the s32 bytes 4 to 7, the
// text bytes 8 to 14 (six bytes of UTF-8 and a NUL), and the double starts at 16 and ends at 24.
// Reading back from 0 must skip the same gaps. In the stride row the third block "ef" goes to
// offset 4 of a five-byte buffer, so only its "e" fits.
TEST_F(BufferTest, TypedRoundTripsThroughTheBuiltins) {
    Check({
        {"g.b = buffer_create(0, 1, 4); buffer_write(g.b, 1, 7); buffer_write(g.b, 6, -9); "
         "buffer_write(g.b, 11, 'héllo'); buffer_write(g.b, 9, 0.25); print(buffer_tell(g.b)); "
         "buffer_seek(g.b, 0, 0); print(buffer_read(g.b, 1)); print(buffer_read(g.b, 6)); "
         "print(buffer_read(g.b, 11)); print(buffer_read(g.b, 9))",
         "24|7|-9|héllo|0.25|"},
        {"g.b = buffer_create(8, 0, 1); buffer_fill(g.b, 0, 4, 258, 8); print(buffer_peek(g.b, 4, 4)); "
         "print(buffer_sizeof(9)); print(buffer_sizeof(11))",
         "258|8|0|"},
        // copy_stride: a fixed destination too short for the last block
        // takes the bytes that fit and stops.
        {"g.s = buffer_create(6, 0, 1); buffer_write(g.s, 13, 'abcdef'); g.d = buffer_create(5, 0, 1); "
         "buffer_copy_stride(g.s, 0, 2, 2, 3, g.d, 0, 2); print(buffer_peek(g.d, 0, 11))",
         "abcde|"},
    });
}

// Expected digests are written out as literals, so this test needs no outside tool. Two results
// differ between the digests: for an empty buffer MD5 answers undefined, while SHA-1 gives its
// ordinary digest of no input.
TEST_F(BufferTest, DigestsAndBase64MatchPublishedVectors) {
    // No final inversion: the standard check value with every bit flipped.
    Check({
        {"g.b = buffer_create(9, 0, 1); buffer_write(g.b, 13, '123456789'); print(buffer_crc32(g.b, 0, 9))",
         "873187033|"},
        {"g.b = buffer_create(3, 0, 1); buffer_write(g.b, 13, 'abc'); print(buffer_md5(g.b, 0, -1)); "
         "print(buffer_sha1(g.b, 0, -1))",
         "900150983cd24fb0d6963f7d28e17f72|a9993e364706816aba3e25717850c26c9cd0d89d|"},
        {"g.b = buffer_create(0, 1, 1); buffer_write(g.b, 13, "
         "'abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq'); print(buffer_sha1(g.b, 0, 56)); "
         "g.e = buffer_create(0, 1, 1); print(buffer_md5(g.e, 0, -1)); print(buffer_sha1(g.e, 0, -1))",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1|undefined|da39a3ee5e6b4b0d3255bfef95601890afd80709|"},
        {"g.b = buffer_create(0, 1, 1); buffer_write(g.b, 13, 'foobar'); print(buffer_base64_encode(g.b, 0, 1)); "
         "print(buffer_base64_encode(g.b, 0, 2)); print(buffer_base64_encode(g.b, 0, 3)); "
         "print(buffer_base64_encode(g.b, 0, -1))",
         "Zg==|Zm8=|Zm9v|Zm9vYmFy|"},
        {"g.b = buffer_base64_decode('Zm9vYmE='); print(buffer_get_size(g.b)); print(buffer_peek(g.b, 0, 13))",
         "5|fooba|"},
        {"g.b = buffer_create(2, 0, 1); buffer_base64_decode_ext(g.b, 'Zm9v', 0); print(buffer_peek(g.b, 0, 13))",
         "fo|"},
        {"print(buffer_base64_decode(''))", "-1|"},
        // MD5 over a wrap buffer runs on past the end: bytes 2, 3, 0, 1
        // ("cdab"); the size range is the capacity, not the used size.
        {"g.w = buffer_create(4, 2, 1); buffer_write(g.w, 13, 'abcd'); print(buffer_md5(g.w, 2, 4)); "
         "g.g = buffer_create(3, 1, 1); buffer_write(g.g, 13, 'abcd'); print(buffer_md5(g.g, 0, -1))",
         "ba8920719baed64ead4b2ee37770c56a|74c895ae3ad3aae0cc05d238882b274e|"},
    });
}

TEST_F(BufferTest, FilesAndDigestsAgreeWithCoreutils) {
    KN_REQUIRE_TOOL("md5sum");
    KN_REQUIRE_TOOL("sha1sum");
    KN_REQUIRE_TOOL("base64");
    const std::string save = m_dir + "/save/";
    std::string stmts = "g.b = buffer_create(0, 1, 1); ";
    // 37 is odd, so the first 256 bytes go through each byte value exactly once and the other 44
    // repeat the start. NUL and bytes above 127 are therefore part of what is saved, digested and
    // encoded.
    for (int i = 0; i < 300; ++i) stmts += "buffer_write(g.b, 1, " + std::to_string((i * 37 + 11) % 256) + "); ";
    stmts +=
        "buffer_save(g.b, 'data.bin'); print(buffer_md5(g.b, 0, 300)); print(buffer_sha1(g.b, 0, 300)); "
        "print(buffer_base64_encode(g.b, 0, -1)); buffer_save_ext(g.b, 'part.bin', 3, 10)";
    const std::string got = Run(stmts);
    const std::string file = save + "data.bin";
    // The tools print the digest followed by spaces and the path; this keeps just the part before
    // the first space.
    auto first = [](const std::string& s) { return s.substr(0, s.find_first_of(" \n")); };
    // Without -w0 the tool would break its output into lines, which the builtin's single string
    // could not match.
    std::string base64 = datatest::Capture("base64 -w0 '" + file + "'");
    EXPECT_EQ(got, first(datatest::Capture("md5sum '" + file + "'")) + "|" +
                       first(datatest::Capture("sha1sum '" + file + "'")) + "|" + base64 + "|");
    EXPECT_EQ(datatest::ReadFile(file).size(), 300u);
    // The extended save takes offset 3 and length 10, so the second file must equal that slice of
    // the first.
    EXPECT_EQ(datatest::ReadFile(save + "part.bin"), datatest::ReadFile(file).substr(3, 10));
    // Load finds the file again; a missing one prints and answers -1; a URL
    // is refused without any file access.
    EXPECT_EQ(Run("g.c = buffer_load('data.bin'); print(buffer_get_size(g.c)); print(buffer_load('nope.bin')); "
                  "g.d = buffer_create(4, 1, 1); buffer_load_partial(g.d, 'data.bin', 299, 5, 2); "
                  "print(buffer_peek(g.d, 2, 1)); buffer_load_ext(g.d, 'https://x/y', 0); print(buffer_get_size(g.d))"),
              "300|ERROR!!! :: Failed to open file: nope.bin for buffer_load()\n-1|" +
                  std::to_string((299 * 37 + 11) % 256) + "|4|");
}

TEST_F(BufferTest, CompressAgreesWithPythonZlibBothWays) {
    KN_REQUIRE_TOOL("python3");
    const std::string save = m_dir + "/save/";
    std::string text;
    // 7919 has no factor in common with 1000, so the numbers run through 0 to 999 in scrambled
    // order and then repeat. The text is 17780 bytes long and holds no quote, which would end the
    // script literal it is pasted into.
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + ";";
    // The printed types show that a result takes the kind of its source: compressing a grow buffer
    // (1) gives a grow buffer, and a wrap buffer (2) stays a wrap buffer through both compressing
    // and decompressing.
    const std::string got =
        Run("g.b = buffer_create(0, 1, 1); buffer_write(g.b, 13, '" + text +
            "'); g.z = buffer_compress(g.b, 0, -1); buffer_save(g.z, 'ours.z'); "
            "print(buffer_get_type(g.z)); g.w = buffer_create(4, 2, 1); buffer_write(g.w, 13, 'wrap'); "
            "g.wz = buffer_compress(g.w, 0, -1); print(buffer_get_type(g.wz)); "
            "print(buffer_get_type(buffer_decompress(g.wz)))");
    EXPECT_EQ(got, "1|2|2|");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(save + "plain.txt") << text;
    // Python checks our stream against the plain text and then writes its own for the other
    // direction: fifty copies of the text, 889000 bytes, at the highest compression level.
    const std::string py = datatest::Python(
        m_dir, "import zlib\nd = zlib.decompress(open('" + save + "ours.z','rb').read())\n"
               "print(d == open('" + save + "plain.txt','rb').read())\n"
               "open('" + save + "theirs.z','wb').write(zlib.compress(d * 50, 9))\n");
    EXPECT_EQ(py, "True\n");
    // Python's stream (100 KB out of a small input) decompresses to the text.
    const std::string n = std::to_string(text.size());
    // The size covers all fifty copies, but the digest covers just the first one, as many bytes as
    // plain.txt holds, so that the two MD5 values can be compared.
    const std::string twice = Run("g.t = buffer_load('theirs.z'); g.u = buffer_decompress(g.t); "
                                  "print(buffer_get_size(g.u)); print(buffer_md5(g.u, 0, " + n + ")); "
                                  "print(buffer_md5(buffer_load('plain.txt'), 0, " + n + "))");
    const size_t bar = twice.find('|');
    ASSERT_NE(bar, std::string::npos) << twice;
    EXPECT_EQ(twice.substr(0, bar), std::to_string(text.size() * 50));
    // After the size and its bar come two pieces of 33 characters, each an MD5 of 32 hex digits
    // with its bar. The second therefore starts 33 characters after the first, at bar + 34.
    EXPECT_EQ(twice.substr(bar + 1, 33), twice.substr(bar + 34, 33)) << twice;
    // Bad input prints zlib's code and message and answers -1 without raising an error. The second
    // buffer has a capacity of 8 but nothing written, and compressing it answers -1 as well: here
    // the used size counts, not the capacity.
    EXPECT_EQ(Run("g.g = buffer_create(8, 0, 1); buffer_write(g.g, 13, 'notzlib!'); print(buffer_decompress(g.g)); "
                  "g.e = buffer_create(8, 1, 1); print(buffer_compress(g.e, 0, -1))"),
              "inflate failed with error:-3 incorrect header check\n-1|-1|");
}

TEST_F(BufferTest, TheThirtyThirdBufferDoublesTheRegistry) {
    std::string stmts;
    // Handles run from 0 to 32, and the last of them no longer fits in 32 slots, so the registry
    // must have grown to 64.
    for (int i = 0; i < 33; ++i) stmts += "buffer_create(1, 0, 1); ";
    Run(stmts);
    int32_t last = 0, slots = 0;
    EXPECT_EQ(Buffer_Count(&last, &slots), 33);
    EXPECT_EQ(last, 32);
    EXPECT_EQ(slots, 64);
    // Freed slots are reused lowest first; a placeholder is never a buffer.
    Buffer_Free(5);
    EXPECT_EQ(Buffer_Get(5), nullptr);
    // Buffer_Alloc reserves a slot without putting a buffer in it. The slot counts as taken, yet
    // Buffer_Get and buffer_exists must both treat it as empty.
    const int32_t held = Buffer_Alloc();
    EXPECT_EQ(held, 5);
    EXPECT_EQ(Buffer_Get(5), nullptr);
    EXPECT_EQ(Run("print(buffer_exists(5))"), "0|");
    Buffer_Free(5);  // a placeholder is not freed as a buffer
    EXPECT_EQ(Buffer_Get(-1), nullptr);
    // Valid handles end at 63, so this is the first one past the table; the line before tests the
    // other end.
    EXPECT_EQ(Buffer_Get(64), nullptr);
}

// Thousands of buffers with holes punched in them (word edges, the edge of
// a whole run of words, the end, a few at random; one by buffer_delete):
// every new buffer takes the lowest free slot, as a plain set of free slots
// says it should.
TEST_F(BufferTest, FreedSlotsAreReusedLowestFirstAtAnyScale) {
    constexpr int32_t kCount = 5000;
    // Slots held by placeholders of earlier tests are skipped, never reused.
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < kCount; ++i) {
        ids.push_back(Buffer_Create(1, BUFFER_FIXED, 1));
        // Handles have to rise but need not be consecutive, because a placeholder may sit between
        // two of them. That is why the holes below are positions in ids and not handles.
        ASSERT_TRUE(i == 0 ? ids[0] >= 0 : ids[size_t(i)] > ids[size_t(i) - 1]);
    }
    int32_t slots = 0;
    Buffer_Count(nullptr, &slots);
    // The model that the registry is checked against: the free slots in ascending order, so that
    // begin() is the handle the next creation must return. It starts with the slots above the last
    // buffer, since the ones below are all taken.
    std::set<int32_t> free;
    for (int32_t i = ids.back() + 1; i < slots; ++i) free.insert(i);
    std::vector<int32_t> holes = {4999, 0, 63, 64, 4095, 4096, 4097, 127, 1, 2048};
    uint32_t seed = 12345;
    for (int i = 0; i < 200; ++i) {
        // A fixed seed makes the same holes on each run. The shift drops the low bits, which in
        // this kind of generator repeat after short cycles.
        seed = seed * 1103515245u + 12345u;
        holes.push_back(int32_t((seed >> 8) % kCount));
    }
    for (int32_t h : holes) {
        // The random positions can repeat a hole, so Buffer_Free is also called on slots that are
        // already empty. The set ignores the second insert, and the registry must likewise count
        // the slot as free just once.
        Buffer_Free(ids[size_t(h)]);
        free.insert(ids[size_t(h)]);
    }
    Run("buffer_delete(" + std::to_string(ids[3000]) + ")");
    free.insert(ids[3000]);
    // Refill past the registry's end, checking each slot taken.
    const size_t refill = free.size() + 5;
    for (size_t i = 0; i < refill; ++i) {
        const int32_t want = free.empty() ? slots : *free.begin();
        const int32_t got = Buffer_Create(1, BUFFER_FIXED, 1);
        // An assertion that stops the test, because after one wrong slot the model and the
        // registry disagree and the later comparisons would mean nothing.
        ASSERT_EQ(got, want) << "after " << i << " new buffers";
        if (free.empty()) {
            Buffer_Count(nullptr, &slots);
            for (int32_t j = got + 1; j < slots; ++j) free.insert(j);
        } else {
            free.erase(free.begin());
        }
        // Every few, give one back: the next takes it again.
        if (i % 7 == 3) {
            // The slot just taken was the lowest free one, so once returned it must be the very
            // next handle given out. This happens at i = 3, 10, 17 and so on.
            Buffer_Free(got);
            free.insert(got);
        }
    }
}

// Runs the request list's stage with a poll that records each report.
struct Reports {
    // The list is static and outlives a single test, so a test that reads it has to clear it
    // first.
    static std::vector<std::string>& List() {
        static std::vector<std::string> l;
        return l;
    }
    // Stands in for the default poll. It lets Buffer_AsyncResult do the real work, then notes
    // "subtype:id:status:error" from the map that call filled in, and passes the subtype on
    // unchanged. The map is only read here; it stays with the caller through the pointer.
    static int32_t Poll(HTTP_REQ_CONTEXT* r, void* user, int32_t* map) {
        const int32_t subtype = Buffer_AsyncResult(r, user, map);
        CDS_Map* m = DS_GetMap(*map);
        // Looks up a number in the result map. The temporary key is freed right after the search,
        // while the value found still belongs to the map. A missing key, or no map at all, gives
        // "?", so it shows up in the recorded text instead of crashing.
        auto num = [&](const char* key) {
            RValue k;
            RValue_InitString(&k, key);
            CDS_Map::Node* n = m ? m->Find(&k) : nullptr;
            RValue* v = n ? &n->value : nullptr;
            RValue_Free(&k);
            return v ? std::to_string(int(v->val)) : std::string("?");
        };
        // The id differs from run to run, so the record holds the word "id" when the map's value
        // matches the request's own id, and "?" when it does not.
        List().push_back(std::to_string(subtype) + ":" + (num("id") == std::to_string(r->m_id) ? "id" : "?") +
                         ":" + num("status") + ":" + num("error"));
        return subtype;
    }
};

TEST_F(BufferTest, AsyncGroupsReportOnceWithStatus) {
    Reports::List().clear();
    Run("g.b = buffer_create(0, 1, 1); buffer_write(g.b, 13, 'first'); g.c = buffer_create(0, 1, 1); "
        "buffer_write(g.c, 13, 'second')");
    // SetUp emptied the registry, so g.b is handle 0 and g.c is handle 1. The literal 0 and 1 in
    // the calls below mean these two.
    const int32_t b = 0;
    // Outside a group: into "default"; the snapshot is taken at the call.
    const int32_t id = Buffer_SaveAsync(b, "one.txt", 0, -1, Reports::Poll, nullptr, nullptr, true, nullptr);
    EXPECT_GE(id, 0);
    RValue v;
    RValue_InitReal(&v, 65);
    // 65 is "A". The poke comes after the save call but before the stage that writes the file, so
    // "first" in one.txt proves the snapshot, and the later group save of the same buffer gives
    // "Airst".
    Buffer_Get(b)->Poke(0, BUFFER_U8, &v);
    AsyncRequests_Stage();
    EXPECT_EQ(datatest::ReadFile(m_dir + "/save/default/one.txt"), "first");
    // A group with an empty name writes bare names and reports once.
    EXPECT_EQ(Run("buffer_async_group_begin(''); print(buffer_save_async(0, 'a.txt', 0, -1)); "
                  "print(buffer_save_async(1, 'b.txt', 1, 3)); print(buffer_async_group_end())"),
              "-1|-1|" + std::to_string(id + 1) + "|");
    AsyncRequests_Stage();
    EXPECT_EQ(datatest::ReadFile(m_dir + "/save/a.txt"), "Airst");
    EXPECT_EQ(datatest::ReadFile(m_dir + "/save/b.txt"), "eco");
    // A load group whose second file exists nowhere: status 0, the first
    // file still loads; the buffer cannot be deleted while it waits.
    EXPECT_EQ(Run("buffer_async_group_begin('default'); buffer_load_async(1, 'one.txt', 0, -1); "
                  "buffer_load_async(0, 'missing.txt', 0, -1); buffer_delete(1)"),
              "E:Cannot delete buffer, it's in use by 1 others");
    EXPECT_EQ(Run("buffer_async_group_end()"), "LOAD: checking file missing.txt\nLOAD: checking file one.txt\n"
                                               "LOAD: numFiles 2, numBundleFiles 0\n");
    EXPECT_EQ(Reports::List().size(), 1u);
    AsyncRequests_Stage();
    // The load put the five bytes of "first" over "second" and left the sixth, which gives
    // "firstd". With the request finished the buffer is no longer in use, and the delete refused
    // earlier now works.
    EXPECT_EQ(Run("print(buffer_peek(1, 0, 13)); buffer_delete(1); print(buffer_exists(1))"), "firstd|0|");
    EXPECT_EQ(Reports::List().size(), 1u);  // the builtins post with the default poll
    EXPECT_EQ(Reports::List()[0], "72:id:1:0");  // the first save
    EXPECT_EQ(AsyncRequests_Count(), 0);
    // These rows build on each other and must keep their order. The third opens "x", the fourth is
    // refused because nothing is queued, and the fifth queues a save before its load is refused.
    // An unknown option only prints a message and answers 0.
    Check({
        {"buffer_async_group_begin('a b')", "E:Group name should not contain whitespace or slash characters."},
        {"buffer_async_group_end()", "E:no matching buffer_group_begin"},
        {"buffer_async_group_begin('x'); buffer_async_group_begin('y')", "E:only one buffer group at a time"},
        {"buffer_async_group_end()", "E:no content in group to save"},
        // The group "x" is still open: a refused end does not close it.
        {"g.b = buffer_create(1, 1, 1); buffer_save_async(g.b, 'f', 0, 1); buffer_load_async(g.b, 'f', 0, 1)",
         "E:mixing async save and loads in the same group"},
        {"print(buffer_async_group_option('subtitle', 'x')); print(buffer_async_group_option('accountindex', 2)); "
         "print(buffer_async_group_option('bogus', 1))",
         "1|0|unknown option bogus passed to F_BUFFER_Async_Group_Option\n0|"},
    });
    // Closes "x", which now holds the save queued in the fifth row, so the end succeeds without
    // output and the list can be drained.
    EXPECT_EQ(Run("buffer_async_group_end()"), "");
    AsyncRequests_Stage();
    EXPECT_EQ(AsyncRequests_Count(), 0);
}

TEST_F(BufferTest, ZipSaveWritesAnArchiveThatUnzipAndPythonAccept) {
    KN_REQUIRE_TOOL("unzip");
    KN_REQUIRE_TOOL("python3");
    const std::string save = m_dir + "/save/";
    std::ofstream(save + "a.txt") << "alpha\n";
    {
        std::ofstream bin(save + "b.bin", std::ios::binary);
        for (int i = 0; i < 100000; ++i) bin.put(char(i * 31 % 251));
    }
    // A zip save needs more than one pass, since its sources are loaded by requests of their own.
    // The limit of 8 passes turns a request that never finishes into a failed count check instead
    // of an endless loop.
    auto pump = [] {
        for (int i = 0; i < 8 && AsyncRequests_Count() > 0; ++i) AsyncRequests_Stage();
    };
    // Clears requests still listed from before, so the counts below concern this test alone.
    pump();
    // The level 12 draws a message but still yields a usable object. Saving prints one LOAD line
    // for each entry, and from then on adding is refused until the save is done.
    EXPECT_EQ(Run("g.z = zip_create(12); print(zip_add_file(g.z, 'in/a.txt', 'a.txt')); "
                  "print(zip_add_file(g.z, 'b.bin', 'b.bin')); g.id = zip_save(g.z, 'out.zip'); "
                  "zip_add_file(g.z, 'c', 'c')"),
              "zip_create() - compression level must be between 0 and 9 but specified value was 12 - reverting to "
              "default\n0|0|LOAD: numFiles 1, numBundleFiles 0\nLOAD: numFiles 1, numBundleFiles 0\n"
              "E:zip_add_file() - can't add new file as specified zip file is currently being saved");
    // No stage has run since the first save, so that save is still in progress; pumping before
    // this line would remove the refusal being tested.
    EXPECT_EQ(Run("zip_save(g.z, 'again.zip')"),
              "E:zip_save() - can't trigger save as a save of the specified zip file is currently in progress");
    pump();
    EXPECT_EQ(AsyncRequests_Count(), 0);
    EXPECT_EQ(datatest::Capture("unzip -tq '" + save + "out.zip'"), "No errors detected in compressed data of " +
                                                                        save + "out.zip.\n");
    // Sorting makes the result independent of the order in the archive. The source is found by the
    // last part of the entry name, because "in/a.txt" was added from "a.txt".
    const std::string py = datatest::Python(
        m_dir, "import zipfile, zlib\nz = zipfile.ZipFile('" + save + "out.zip')\n"
               "for i in sorted(z.infolist(), key=lambda i: i.filename):\n"
               "    d = open('" + save + "' + i.filename.split('/')[-1], 'rb').read()\n"
               "    print(i.filename, i.file_size == len(d), i.CRC == zlib.crc32(d), z.read(i) == d)\n");
    EXPECT_EQ(py, "b.bin True True True\nin/a.txt True True True\n");
    // After the event the object takes entries again; a missing source fails
    // the save with its message; a zip without entries saves nothing.
    EXPECT_EQ(Run("print(zip_add_file(g.z, 'm', 'missing.txt')); g.id = zip_save(g.z, 'out2.zip')"),
              "0|LOAD: numFiles 1, numBundleFiles 0\nLOAD: numFiles 1, numBundleFiles 0\n"
              "LOAD: numFiles 1, numBundleFiles 0\n");
    kntest::CaptureConsole out;
    tagIConsole* saved = g_pConsole;
    // The stage is pumped outside Run here, so its messages are caught by swapping the global
    // console. The old one must be back before the next Run, and before out goes out of scope.
    g_pConsole = &out;
    pump();
    g_pConsole = saved;
    EXPECT_NE(out.text.find("Couldn't load file: missing.txt to add to zip: out2.zip\n"), std::string::npos)
        << out.text;
    EXPECT_EQ(datatest::ReadFile(save + "out2.zip"), "");
    EXPECT_EQ(Run("print(zip_save(zip_create(), 'empty.zip')); zip_add_file(1, 'a', 'b')"),
              "-1|E:zip_add_file() - first argument should be zip file object");
    EXPECT_EQ(AsyncRequests_Count(), 0);
}

// One request of each sort is listed and left unprocessed: a map with a buffer, a map alone, and a
// save. The stage call at the top is there so that the count of 3 holds only these.
TEST_F(BufferTest, ShutdownCancelsAndDestroysListedRequests) {
    AsyncRequests_Stage();
    const int32_t map = DS_CreateMapFromPairs(1, "k", 1.0, (const char*)nullptr);
    const int32_t buffer = Buffer_Create(4, BUFFER_GROW, 1);
    const int32_t first = AsyncEvent_PostMapWithBuffer(map, buffer, 72);
    EXPECT_EQ(AsyncEvent_PostMap(DS_CreateMapFromPairs(0), 72), first + 1);
    EXPECT_EQ(Run("g.b = buffer_create(1, 1, 1); buffer_save_async(g.b, 'later.bin', 0, -1)"), "");
    EXPECT_EQ(AsyncRequests_Count(), 3);
    AsyncRequests_Shutdown();
    EXPECT_EQ(AsyncRequests_Count(), 0);
    // The posted map and buffer belong to the request once listed: shutdown destroys them along
    // with it, so the poster must not free them again.
    EXPECT_EQ(DS_GetMap(map), nullptr);
    EXPECT_EQ(Buffer_Get(buffer), nullptr);
}

}  // namespace
