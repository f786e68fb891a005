// Bad game files: the exact failure texts, the exit status, and no reads
// outside the image (the sanitizer build checks that).
#include <sys/wait.h>

#include <cstring>
#include <fstream>

#include "RunTestUtil.h"
#include "sprite/Sprite_Main.h"
#include "vm/Code_Variable.h"
#include "vm/Script_Main.h"
#include "run/Runner_Load.h"

namespace {

const char* kSource = R"(
.code knl_Script_one args=0 script
    push.i.e 1
    pop.v.i global.g
    push.v global.g
    ret.v
.end
.code main
    call.i one 0
    call.i $PRINT 1
    popz.v
.end
)";

// Every case runs on the image read into memory and on the file mapped.
class BadFile : public GameFileTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        GameFileTest::SetUp();
        mappedLoad = GetParam();
    }
    std::vector<uint8_t> Good() { return Write("source game.asm\nglob main\n", {{"game.asm", kSource}}); }

    // Offset of the payload of the first chunk with this id.
    static size_t ChunkAt(const std::vector<uint8_t>& img, const char* id) {
        for (size_t off = 8; off + 8 <= img.size();) {
            uint32_t len;
            std::memcpy(&len, &img[off + 4], 4);
            if (!std::memcmp(&img[off], id, 4)) return off + 8;
            off += 8 + len;
        }
        return 0;
    }
    static void Put(std::vector<uint8_t>& img, size_t at, uint32_t v) { std::memcpy(&img[at], &v, 4); }
};

TEST_P(BadFile, FormSizeOffByOneIsRefusedWithBothSizes) {
    std::vector<uint8_t> img = Good();
    uint32_t form;
    std::memcpy(&form, &img[4], 4);
    Put(img, 4, form + 1);
    EXPECT_FALSE(Load(img));
    ASSERT_EQ(RunFatals().size(), 1u);
    char want[200];
    std::snprintf(want, sizeof want, "Error attempting to load wad file with unexpected size %d szFORM %d\n",
                  (int)image.size(), (int)form + 1);
    EXPECT_EQ(RunFatals()[0], want);
}

TEST_P(BadFile, UnknownChunkFailsTheLoadButReadsTheRest) {
    std::vector<uint8_t> img = Good();
    // A chunk "ZZZZ" of 4 bytes appended at the end.
    const char extra[] = {'Z', 'Z', 'Z', 'Z', 4, 0, 0, 0, 1, 2, 3, 4};
    img.insert(img.end(), extra, extra + sizeof extra);
    Put(img, 4, (uint32_t)img.size() - 8);
    EXPECT_FALSE(Load(img));
    int32_t num;
    std::memcpy(&num, "ZZZZ", 4);
    EXPECT_NE(out.text.find("unknown Chunk ZZZZ:" + std::to_string(num) + "\n"), std::string::npos) << out.text;
    EXPECT_TRUE(RunFatals().empty());
    EXPECT_EQ(Script_Find("one"), 100000);  // the other chunks were read
}

TEST_P(BadFile, KnownChunksWithoutAReaderAreKeptAndIgnored) {
    // Other tests of this binary may have installed readers for these.
    std::vector<std::pair<const char*, ChunkReaderFn>> kept;
    for (const char* id : {"SPRT", "ROOM", "SOND", "PSEM"}) {
        kept.emplace_back(id, Chunk_GetReader(id));
        Chunk_SetReader(id, nullptr);
    }
    struct Restore {
        std::vector<std::pair<const char*, ChunkReaderFn>>& kept;
        ~Restore() {
            for (auto& [id, fn] : kept) Chunk_SetReader(id, fn);
        }
    } restore{kept};
    std::vector<uint8_t> img = Good();
    for (const char* id : {"SPRT", "ROOM", "SOND", "PSEM", "DAFL"}) {
        const char head[] = {id[0], id[1], id[2], id[3], 8, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9};
        img.insert(img.end(), head, head + sizeof head);
    }
    const char empty[] = {'O', 'B', 'J', 'T', 0, 0, 0, 0};  // size 0: passed over
    img.insert(img.end(), empty, empty + sizeof empty);
    Put(img, 4, (uint32_t)img.size() - 8);
    EXPECT_TRUE(Load(img)) << out.text;
    EXPECT_NE(out.text.find("Process Chunk: OBJT   0  (0.00MB)\n"), std::string::npos);
}

TEST_P(BadFile, UnresolvedFunctionEndsTheLoad) {
    const char* src = R"(
.code main
    call.i no_such_function 0
    popz.v
.end
)";
    EXPECT_FALSE(Load(Write("source game.asm\n", {{"game.asm", src}})));
    ASSERT_EQ(RunFatals().size(), 1u);
    EXPECT_EQ(RunFatals()[0], "Error on load\nUnable to find function no_such_function\n");
}

TEST_P(BadFile, ChainsLeavingTheCodeAreRefused) {
    // A variable chain whose link points past the code chunk.
    std::vector<uint8_t> img = Good();
    const size_t vari = ChunkAt(img, "VARI");
    ASSERT_NE(vari, 0u);
    uint32_t first;
    std::memcpy(&first, &img[vari + 12 + 16], 4);
    Put(img, vari + 12 + 16, (uint32_t)img.size() - 4);
    EXPECT_FALSE(Load(img));
    ASSERT_EQ(RunFatals().size(), 1u);
    EXPECT_NE(RunFatals()[0].find("Error on load\nVariable g"), std::string::npos) << RunFatals()[0];

    // A function occurrence at the very start of the image.
    RunFatals().clear();
    Form_Free();
    img = Good();
    const size_t func = ChunkAt(img, "FUNC");
    Put(img, func + 4 + 8, 4);
    EXPECT_FALSE(Load(img));
    ASSERT_EQ(RunFatals().size(), 1u);
    EXPECT_NE(RunFatals()[0].find("occurrence outside the code"), std::string::npos);
}

TEST_P(BadFile, TruncatedChunkAndHugeCountsAreSafe) {
    std::vector<uint8_t> img = Good();
    // A chunk whose size runs past the end of the file.
    const size_t scpt = ChunkAt(img, "SCPT");
    Put(img, scpt - 4, 0x7FFFFFF0);
    EXPECT_FALSE(Load(img));
    ASSERT_EQ(RunFatals().size(), 1u);
    EXPECT_NE(RunFatals()[0].find("runs past the end of the file"), std::string::npos);

    // A count far beyond its chunk is damage: the load is refused, naming
    // the chunk.
    for (const char* id : {"SCPT", "STRG", "CODE", "GLOB"}) {
        SCOPED_TRACE(id);
        RunFatals().clear();
        Form_Free();
        img = Good();
        Put(img, ChunkAt(img, id), id[0] == 'S' && id[1] == 'C' ? 0xFFFFFFFF : 0x40000000);
        EXPECT_FALSE(Load(img)) << out.text;
        ASSERT_EQ(RunFatals().size(), 1u);
        EXPECT_EQ(RunFatals()[0].rfind(std::string("Error on load\nThe ") + id + " chunk is damaged", 0), 0u)
            << RunFatals()[0];
    }
}

// A string entry whose length word does not match its text, and a chunk
// present twice, are refused by name instead of read as something else.
TEST_P(BadFile, DamagedStringEntryAndRepeatedChunkAreRefused) {
    std::vector<uint8_t> img = Good();
    const size_t strg = ChunkAt(img, "STRG");
    uint32_t entry, len;
    std::memcpy(&entry, &img[strg + 4], 4);
    std::memcpy(&len, &img[entry], 4);
    Put(img, entry, len + 1);
    EXPECT_FALSE(Load(img));
    ASSERT_EQ(RunFatals().size(), 1u);
    EXPECT_EQ(RunFatals()[0], "Error on load\nThe STRG chunk is damaged: string 0 does not fit the file\n");

    RunFatals().clear();
    Form_Free();
    img = Good();
    const size_t scpt = ChunkAt(img, "SCPT");
    uint32_t size;
    std::memcpy(&size, &img[scpt - 4], 4);
    const std::vector<uint8_t> chunk(img.begin() + long(scpt) - 8, img.begin() + long(scpt + size));
    img.insert(img.end(), chunk.begin(), chunk.end());
    Put(img, 4, (uint32_t)img.size() - 8);
    EXPECT_FALSE(Load(img));
    ASSERT_EQ(RunFatals().size(), 1u);
    EXPECT_EQ(RunFatals()[0], "Error on load\nThe SCPT chunk appears twice\n");
}

TEST_P(BadFile, HeaderChunkVariantsAndOldFormat) {
    // A version-14 file: old code format. Opcode 0x13 (comparison) becomes
    // 0x15 with kind 3; 0x41 (pop with an operand) becomes 0x45.
    std::vector<uint8_t> img(8);
    auto chunk = [&](const char* id, const std::vector<uint32_t>& words) {
        img.insert(img.end(), id, id + 4);
        const uint32_t n = (uint32_t)words.size() * 4;
        img.insert(img.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
        for (uint32_t w : words)
            img.insert(img.end(), reinterpret_cast<const uint8_t*>(&w), reinterpret_cast<const uint8_t*>(&w) + 4);
        return img.size() - n;
    };
    std::vector<uint32_t> head(34, 0);
    head[0] = 14u << 8;
    chunk("GEN8", head);
    // CODE: one record {name 0, length 16, words...} at the offset after the list.
    const size_t code = img.size() + 8;
    const uint32_t rec = (uint32_t)code + 8;
    const size_t payload =
        chunk("CODE", {1, rec, 0, 16, 0x13520000u, 0x41550000u, 0xA0000000u, 0x9D000000u});
    ASSERT_EQ(payload, code);
    const uint32_t form = (uint32_t)img.size() - 8;
    std::memcpy(&img[4], &form, 4);
    image = img;
    uint8_t* data = Place(image);
    ASSERT_TRUE(Chunk_ReadHeader(data, (uint32_t)image.size()));
    EXPECT_FALSE(g_GameForm.newCodeFormat);
    uint32_t w0, w1, w3;
    std::memcpy(&w0, data + rec + 8, 4);
    std::memcpy(&w1, data + rec + 12, 4);
    std::memcpy(&w3, data + rec + 20, 4);
    EXPECT_EQ(w0, 0x15520300u);
    EXPECT_EQ(w1, 0x45550000u);
    EXPECT_EQ(w3, 0x9C000000u);  // 0x1D (ret) -> 0x1C, the operand word skipped
    // The second pass leaves the renumbered words alone.
    Chunk_ProcessAll(data, (uint32_t)image.size());
    std::memcpy(&w0, data + rec + 8, 4);
    EXPECT_EQ(w0, 0x15520300u);
}

// The loader's own failure path: the report, then exit status 1.
TEST(BadFileExit, FatalLoadErrorExitsWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            RunTestInitOnce();
            g_pfnFormFatal = Form_DefaultFatal;
            Form_Fatal("Error on load\nUnable to find function %s\n", "nope");
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace

namespace {
// A FORM image holding one "OBJT" chunk built from 32-bit words (offsets
// count from the start of the image; the chunk's payload starts at 16).
std::vector<uint8_t> ObjectImage(const std::vector<uint32_t>& payload) {
    std::vector<uint8_t> img = {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'O', 'B', 'J', 'T', 0, 0, 0, 0};
    const uint32_t chunk = uint32_t(4 * payload.size()), form = chunk + 8;
    std::memcpy(img.data() + 4, &form, 4);
    std::memcpy(img.data() + 12, &chunk, 4);
    for (uint32_t w : payload) img.insert(img.end(), reinterpret_cast<uint8_t*>(&w), reinterpret_cast<uint8_t*>(&w) + 4);
    return img;
}
}  // namespace

// Many objects sharing one record whose event table lists one list under
// every type, each entry pointing at one event: followed as written that is
// objects x types x entries events from a few kilobytes. Every table word is
// followed once, so the events made stay within the words of the file.
TEST_P(BadFile, SharedEventListsDoNotMultiplyTheEvents) {
    constexpr uint32_t kObjects = 300, kTypes = 300, kEntries = 300;
    std::vector<uint32_t> w;
    w.push_back(kObjects);
    const uint32_t base = 16;                           // image offset of w[0]
    const uint32_t rec = base + 4 * (1 + kObjects);     // the shared record
    for (uint32_t i = 0; i < kObjects; i++) w.push_back(rec);
    for (int i = 0; i < 9; i++) w.push_back(0);          // name .. mask (36 bytes)
    const uint32_t list = rec + 36 + 4 * (1 + kTypes);
    w.push_back(kTypes);
    for (uint32_t t = 0; t < kTypes; t++) w.push_back(list);
    const uint32_t event = list + 4 * (1 + kEntries);
    w.push_back(kEntries);
    for (uint32_t k = 0; k < kEntries; k++) w.push_back(event);
    w.push_back(0);  // subtype
    w.push_back(0);  // no actions
    const std::vector<uint8_t> img = ObjectImage(w);
    Load(img);
    size_t events = 0;
    for (int32_t i = 0; i < Object_Count(); i++)
        if (CObject* o = Object_Get(i)) events += o->m_ownedEvents.size();
    EXPECT_LE(events, img.size() / 4) << "events: " << events;
    EXPECT_GE(events, 1u) << "the first use of the table still loads";
}

// Words that name a place of another table must name one: a script's code
// unit (bit 31, the constructor mark, apart), a code list that fills its
// chunk, an object's sprite when the file has a sprite table. What names a
// real place (a constructor, a list of the right length, a sprite left to
// run time in a file without sprites) still loads.
TEST_P(BadFile, ReferencesOutsideTheirTableAreRefused) {
    const ChunkReaderFn keptSprites = Chunk_GetReader("SPRT");
    Chunk_SetReader("SPRT", Sprite_LoadChunk);
    struct Restore {
        ChunkReaderFn fn;
        ~Restore() { Chunk_SetReader("SPRT", fn); }
    } restore{keptSprites};
    const std::string withObject = "source game.asm\nglob main\nobject obj_a\n  sprite 0\nend\n";
    struct Case {
        const char* what;
        const char* chunk;  // null: no word changed
        int word;           // the chunk's word (0: its count); -1: the script record's code index
        uint32_t value;
        bool sprites;       // an empty sprite chunk appended
        const char* refused;  // null: the game loads
    };
    const Case cases[] = {
        {"script's code index -1", "SCPT", -1, 0xFFFFFFFFu, false, "Error on load\nThe SCPT chunk is damaged\n"},
        {"script's code index past the code", "SCPT", -1, 2, false, "Error on load\nThe SCPT chunk is damaged\n"},
        {"a constructor of unit 0", "SCPT", -1, 0x80000000u, false, nullptr},
        {"code list counted down", "GLOB", 0, 0, false, "Error on load\nThe GLOB chunk is damaged\n"},
        {"object's sprite with no sprite chunk", nullptr, 0, 0, false, nullptr},
        {"object's sprite outside an empty sprite table", nullptr, 0, 0, true,
         "Error on load\nThe OBJT chunk is damaged: object 0 names sprite 0, outside the 0 sprites of the SPRT chunk\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunFatals().clear();
        Form_Free();
        std::vector<uint8_t> img = Write(withObject, {{"game.asm", kSource}});
        const size_t at = c.chunk ? ChunkAt(img, c.chunk) : 0;
        ASSERT_TRUE(!c.chunk || at);
        if (!c.chunk) {
        } else if (c.word < 0) {
            uint32_t rec;
            std::memcpy(&rec, &img[at + 4], 4);
            Put(img, rec + 4, c.value);
        } else {
            Put(img, at + 4 * size_t(c.word), c.value);
        }
        if (c.sprites) {
            const char empty[] = {'S', 'P', 'R', 'T', 4, 0, 0, 0, 0, 0, 0, 0};
            img.insert(img.end(), empty, empty + sizeof empty);
            Put(img, 4, (uint32_t)img.size() - 8);
        }
        EXPECT_EQ(Load(img), c.refused == nullptr) << out.text;
        if (c.refused) {
            ASSERT_EQ(RunFatals().size(), 1u);
            EXPECT_EQ(RunFatals()[0], c.refused);
        } else {
            EXPECT_TRUE(RunFatals().empty()) << RunFatals()[0];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ReadAndMapped, BadFile, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Mapped" : "Read"; });
