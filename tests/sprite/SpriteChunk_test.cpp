// The sprite and background records of the game data and the two tables.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "core/Hash.h"
#include "graphics/Graphics_Texture.h"
#include "sprite/Background_Class.h"
#include "sprite/Background_Main.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"
#include "SpriteTestUtil.h"

using namespace spritetest;

namespace {

// A sprite record in the old layout with its frames and masks.
uint32_t OldRecord(Image& img, const SpriteHeader& h, const std::vector<uint32_t>& entries,
                   const std::vector<std::vector<uint8_t>>& masks) {
    // The header refers to the name by its offset, so the string goes in first. The record offset
    // is taken only after Align, because a string of odd length would otherwise leave the record
    // unaligned.
    const uint32_t name = img.Str(h.name);
    img.Align();
    const uint32_t at = img.Size();
    // The old layout puts the frame count in the last header word, where NewRecord puts -1. One
    // offset per frame follows, then the mask count and the mask bytes.
    WriteHeader(img, h, name, int32_t(entries.size()));
    for (uint32_t e : entries) img.U32(e);
    img.U32(uint32_t(masks.size()));
    for (const auto& m : masks) img.bytes.insert(img.bytes.end(), m.begin(), m.end());
    // The offset is what Chunk lists for the table; a listed 0 stands for an empty slot.
    return at;
}

// A new-layout bitmap record: version, then (with version 2 header) speed,
// speed type, sequence and nine-slice words, frames and masks.
uint32_t NewRecord(Image& img, const SpriteHeader& h, bool version2, int32_t version, int32_t type,
                   const std::vector<uint32_t>& entries, int maskCount, uint32_t seq = 0, uint32_t nine = 0) {
    const uint32_t name = img.Str(h.name);
    img.Align();
    const uint32_t at = img.Size();
    // A count of -1 is the mark of the new layout; the version and the type follow it, and the
    // real frame count comes later, if at all.
    WriteHeader(img, h, name, -1);
    img.I32(version);
    img.I32(type);
    // These words exist only under the version-2 header. Inside the block the record version
    // decides which words follow: 1 has neither the sequence nor the nine-slice word, 2 has the
    // sequence word, and 3 has both. A mismatch would shift the words behind them.
    if (version2) {
        img.F32(15.0f);
        img.I32(1);
        if (version > 1) img.U32(seq);
        if (version >= 3) img.U32(nine);
        img.I32(int32_t(entries.size()));
    }
    for (uint32_t e : entries) img.U32(e);
    img.I32(maskCount);
    // Mask rows are padded to whole bytes: a 16 x 8 mask takes 2 bytes a row and 16 in all, and a
    // width of 17 would take 3 a row.
    const size_t bytes = size_t((h.width + 7) / 8) * size_t(h.height);
    // Each mask is filled with its number plus one, so a test can tell from a single byte which
    // mask it was given: mask 2 holds 3s.
    for (int m = 0; m < maskCount; ++m)
        for (size_t i = 0; i < bytes; ++i) img.bytes.push_back(uint8_t(m + 1));
    return at;
}

// Declared ahead of its definition because the mutation test below needs a background record too.
uint32_t BgRecord(Image& img, const std::string& name, uint32_t entry, uint32_t version, int tiles, int frames);

// Both tables are global state, so each test starts with a fresh sprite table and empties both
// tables at the end, including the backgrounds that the mutation test loads.
class SpriteTable : public ::testing::Test {
protected:
    void SetUp() override { Sprite_Init(); }
    void TearDown() override {
        Sprite_FreeAll();
        Background_FreeAll();
    }
    // Appends a chunk listing the given record offsets and loads it; the chunk is taken to run to
    // the end of the image. Loaded sprites point into img.bytes, so the image must outlive them
    // and must not grow while a test still reads their entries.
    bool Load(Image& img, const std::vector<uint32_t>& records, bool version2) {
        const uint32_t chunk = img.Chunk(records);
        return Sprite_Load(img.bytes.data() + chunk, img.Size() - chunk, img.bytes.data(), img.Size(), version2);
    }
};

TEST_F(SpriteTable, OldAndNewLayoutsGiveTheRecordFields) {
    Image img;
    const uint32_t e0 = img.Entry(0, 0, 16, 8, 0), e1 = img.Entry(16, 0, 16, 8, 0);
    SpriteHeader h;
    h.name = "spr_old";
    h.left = 1, h.right = 14, h.bottom = 6, h.top = 2;
    h.originX = 3, h.originY = 4, h.kind = 2, h.bboxMode = 2, h.smooth = 1, h.preload = 0;
    // Two frames and no masks, which is why the stored mask pointer and GetFrameMask are expected
    // to be null below.
    const uint32_t r0 = OldRecord(img, h, {e0, e1}, {});
    h.name = "spr_new";
    const uint32_t r1 = NewRecord(img, h, true, 3, 0, {e0, e1, e0, e1}, 1, 0, 0);
    h.name = "spr_plain";
    const uint32_t r2 = NewRecord(img, h, false, 3, 0, {}, 0);
    // The 0 in the middle is an empty slot. It still takes an index, so the count is 3 and the
    // new-layout sprite sits at 2.
    ASSERT_TRUE(Load(img, {r0, 0, r1}, true));
    ASSERT_EQ(Sprite_Count(), 3);
    EXPECT_FALSE(Sprite_Exists(1));
    EXPECT_STREQ(Sprite_GetName(1), "<undefined>");
    EXPECT_STREQ(Sprite_GetName(-1), "<undefined>");

    CSprite* s = Sprite_Data(0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->m_name, "spr_old");
    EXPECT_EQ(s->m_index, 0);
    EXPECT_EQ(s->m_width, 16);
    EXPECT_EQ(s->m_height, 8);
    // Stored left, right, bottom, top; kept left, top, right, bottom.
    EXPECT_EQ(s->m_bbox[0], 1);
    EXPECT_EQ(s->m_bbox[1], 2);
    EXPECT_EQ(s->m_bbox[2], 14);
    EXPECT_EQ(s->m_bbox[3], 6);
    EXPECT_EQ(s->m_originX, 3);
    EXPECT_EQ(s->m_originY, 4);
    EXPECT_EQ(s->m_collisionKind, 2);
    EXPECT_EQ(s->m_bboxMode, 2);
    EXPECT_TRUE(s->m_smooth);
    EXPECT_FALSE(s->m_preload);
    EXPECT_TRUE(s->m_fromGameFile);
    EXPECT_EQ(s->m_frameCount, 2);
    EXPECT_EQ(s->m_playbackSpeed, 30.0f);  // old layout keeps the defaults
    EXPECT_EQ(s->m_storedMasks, nullptr);
    EXPECT_EQ(s->GetFrameMask(0), nullptr);
    // The texture of a frame from the game data is the address of its page entry inside the loaded
    // image, not a small texture id.
    EXPECT_EQ(s->GetFrameTexture(1), intptr_t(img.bytes.data() + e1));

    CSprite* n = Sprite_Data(2);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->m_frameCount, 4);
    EXPECT_EQ(n->m_playbackSpeed, 15.0f);
    EXPECT_EQ(n->m_speedType, 1);
    // One mask for four frames: shared.
    EXPECT_FALSE(n->m_separateMasks);
    EXPECT_EQ(n->m_storedMaskCount, 1);
    EXPECT_EQ(n->GetFrameMask(3), n->GetFrameMask(0));
    // Frame -1 of four is frame 3, frame 9 is frame 1.
    EXPECT_EQ(n->GetFrameTexture(-1), intptr_t(img.bytes.data() + e1));
    EXPECT_EQ(n->GetFrameTexture(9), intptr_t(img.bytes.data() + e1));
    EXPECT_EQ(n->GetFrameTexture(8), intptr_t(img.bytes.data() + e0));

    // Without the version-2 header the new layout has no speed words, and no
    // frame count: the next word is the mask count.
    Image plain;
    const uint32_t rp = NewRecord(plain, h, false, 3, 0, {}, 0);
    (void)r2;
    // A second load replaces the table, so index 0 is now the record from the plain image.
    ASSERT_TRUE(Load(plain, {rp}, false));
    EXPECT_EQ(Sprite_Data(0)->m_playbackSpeed, 30.0f);
    EXPECT_EQ(Sprite_Data(0)->m_speedType, 0);
    EXPECT_EQ(Sprite_Data(0)->m_frameCount, 0);
    EXPECT_FALSE(Sprite_Data(0)->HasSequence());
}

TEST_F(SpriteTable, SeparateMasksVersionsAndOtherTypes) {
    Image img;
    const uint32_t e = img.Entry(0, 0, 16, 8, 0);
    SpriteHeader h;
    h.name = "four";
    // As many masks as frames makes them separate, one per frame, in contrast to the single shared
    // mask in the test above.
    const uint32_t r0 = NewRecord(img, h, true, 1, 0, {e, e, e, e}, 4);
    h.name = "seq";
    // U32 returns the offset at which it wrote the word. The next two records use that offset as
    // their sequence word, and its being nonzero is what makes HasSequence true.
    const uint32_t seqAt = img.U32(0xABCD);
    img.U32(0);
    const uint32_t r1 = NewRecord(img, h, true, 2, 0, {e}, 0, seqAt);
    h.name = "weird";
    const uint32_t r2 = NewRecord(img, h, true, 3, 7, {}, 0, seqAt);
    ASSERT_TRUE(Load(img, {r0, r1, r2}, true));
    CSprite* four = Sprite_Data(0);
    EXPECT_TRUE(four->m_separateMasks);
    const size_t bytes = size_t(four->MaskBytes());
    // Masks lie one after another in frame order, so frame 2 starts two mask sizes, here 32 bytes,
    // after frame 0.
    EXPECT_EQ(four->GetFrameMask(2), four->GetFrameMask(0) + 2 * bytes);
    EXPECT_EQ(four->GetFrameMask(2)[0], 3);
    EXPECT_EQ(four->GetFrameMask(-1)[0], 4);  // negative frames wrap
    EXPECT_FALSE(four->HasSequence());
    // Version 2 reads the sequence offset and no nine-slice word.
    EXPECT_TRUE(Sprite_Data(1)->HasSequence());
    EXPECT_EQ(Sprite_Data(1)->m_nineSliceOffset, 0u);
    EXPECT_EQ(Sprite_Data(1)->m_frameCount, 1);
    // An unknown type reads no type data but keeps the sequence word.
    EXPECT_EQ(Sprite_Data(2)->m_frameCount, 0);
    EXPECT_TRUE(Sprite_Data(2)->HasSequence());
}

TEST_F(SpriteTable, OldLayoutCountFromTheNextWordUnderTheVersion2Header) {
    Image img;
    const uint32_t e = img.Entry(0, 0, 16, 8, 0);
    SpriteHeader h;
    const uint32_t name = img.Str(h.name);
    img.Align();
    const uint32_t rec = img.Size();
    // This record is written by hand because OldRecord would put the real count in the header.
    // Here the header says 0 and the count follows as a word of its own, which is read that way
    // only with the version-2 flag.
    WriteHeader(img, h, name, 0);
    img.U32(3);  // the count
    for (int i = 0; i < 3; ++i) img.U32(e);
    img.U32(0);
    ASSERT_TRUE(Load(img, {rec}, true));
    EXPECT_EQ(Sprite_Data(0)->m_frameCount, 3);
    EXPECT_EQ(Sprite_Data(0)->GetFrameTexture(2), intptr_t(img.bytes.data() + e));
    // Without the flag a count of 0 is no frames, and the 3 is the mask
    // count, whose masks would run past the end of the file.
    Image img2 = img;
    // Three 16 x 8 masks need 48 bytes, but only the four remaining words of the record and the
    // small chunk tables follow, so the load has to stop with a message.
    ConsoleCapture cap;
    EXPECT_FALSE(Load(img2, {rec}, false));
    EXPECT_NE(cap.text().find("masks outside the file"), std::string::npos);
}

TEST_F(SpriteTable, DamagedRecordsAreRefusedWithAMessage) {
    // One way to damage a good record: the label names the case in a failure, and the function
    // overwrites a single word.
    struct Case {
        const char* what;
        void (*spoil)(Image&, uint32_t rec);
    };
    // The offsets follow from OldRecord with one frame: width at 4, frame count at 0x38, the only
    // entry offset at 0x3C and the mask count at 0x40. The entry at Size() - 4 starts inside the
    // file but cannot fit there, and 9 is inside but not aligned. The last case changes the chunk
    // and not the record.
    const Case cases[] = {
        {"frame count past the end", [](Image& img, uint32_t rec) { img.Put32(rec + 0x38, 0x10000000); }},
        {"negative width", [](Image& img, uint32_t rec) { img.Put32(rec + 4, 0xFFFFFFFF); }},
        {"entry past the end", [](Image& img, uint32_t rec) { img.Put32(rec + 0x3C, img.Size() - 4); }},
        {"odd entry", [](Image& img, uint32_t rec) { img.Put32(rec + 0x3C, 9); }},
        {"mask count too large", [](Image& img, uint32_t rec) { img.Put32(rec + 0x40, 1000); }},
        {"record past the end", [](Image& img, uint32_t rec) { img.Put32(img.Size() - 4, rec + 0x100000); }},
    };
    for (const Case& c : cases) {
        Image img;
        const uint32_t e = img.Entry(0, 0, 16, 8, 0);
        SpriteHeader h;
        // Valid before it is spoilt, with one frame and one full 16-byte mask, so a refusal can
        // come only from the changed word.
        const uint32_t rec = OldRecord(img, h, {e}, {std::vector<uint8_t>(16, 0xFF)});
        // The chunk has to be in place before the damage is done, since the last case overwrites
        // the final word of the image, which is the record offset in the chunk.
        const uint32_t chunk = img.Chunk({rec});
        c.spoil(img, rec);
        ConsoleCapture cap;
        EXPECT_FALSE(Sprite_Load(img.bytes.data() + chunk, img.Size() - chunk, img.bytes.data(), img.Size(), true))
            << c.what;
        EXPECT_NE(cap.text(), "") << c.what;
        // A refused load leaves no half-filled table behind; the count goes back to 0.
        EXPECT_EQ(Sprite_Count(), 0) << c.what;
    }
    // A chunk whose count runs past its size.
    Image img;
    // The chunk is a lone count of 50 with a size of 4 bytes, so there is no room for even one
    // record offset.
    const uint32_t chunk = img.U32(50);
    ConsoleCapture cap;
    EXPECT_FALSE(Sprite_Load(img.bytes.data() + chunk, 4, img.bytes.data(), img.Size(), true));
    EXPECT_NE(cap.text().find("SPRT chunk is truncated"), std::string::npos);
}

TEST_F(SpriteTable, MutatedImagesNeverReadOutside) {
    // Every record kind in one image; random words overwritten, then read in
    // a copy sized exactly to the image so the sanitizer sees any overrun.
    Image img;
    const uint32_t e = img.Entry(0, 0, 16, 8, 0);
    SpriteHeader h;
    const uint32_t r0 = OldRecord(img, h, {e, e}, {std::vector<uint8_t>(16, 0xFF)});
    const uint32_t r1 = NewRecord(img, h, true, 3, 0, {e, e}, 2, 0, 0);
    const uint32_t b0 = BgRecord(img, "bg", e, 2, 2, 2);
    const uint32_t sprt = img.Chunk({r0, r1});
    const uint32_t bgnd = img.Chunk({b0});
    // A fixed seed gives the same mutations in each run, so a failing round can be repeated.
    uint32_t seed = 12345;
    // A linear congruential generator; the multiplication wraps modulo 2^32, which is well defined
    // for unsigned values.
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    ConsoleCapture quiet;
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> bytes = img.bytes;
        for (int k = 0; k < 3; ++k) {
            // The remainder binds tighter than the mask: it gives at most size - 4, and clearing
            // the low two bits then aligns it downwards, so the 4-byte write below stays inside
            // the vector. The shift drops the low bits, which vary least in this kind of
            // generator.
            const uint32_t at = (next() >> 8) % uint32_t(bytes.size() - 3) & ~3u;
            uint32_t v = next();
            // The range reaches 64 bytes beyond the image, so the values include offsets just
            // outside it as well as offsets inside.
            if (v & 1) v = (v >> 8) % uint32_t(bytes.size() + 64);  // plausible offsets
            std::memcpy(&bytes[at], &v, 4);
        }
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
        std::memcpy(exact.get(), bytes.data(), bytes.size());
        // Even rounds read without the version-2 header and odd rounds with it, so both ways of
        // reading the words are covered.
        const bool v2 = round & 1;
        // The result is ignored on purpose: a mutated image may load or be refused, and either is
        // fine as long as nothing outside the buffer is read.
        Sprite_Load(exact.get() + sprt, uint32_t(bytes.size() - sprt), exact.get(), bytes.size(), v2);
        for (int i = 0; i < Sprite_Count(); ++i)
            if (CSprite* s = Sprite_Data(i))
                for (int f = -2; f < 3; ++f) {
                    // The frames run from -2 to 2 so that wrapping is used in both directions. The
                    // mask can be null, for a sprite without masks, and is passed on as it is.
                    const uint8_t* m = s->GetFrameMask(f);
                    // The bottom-right pixel lies in the last row of the mask, where a size that
                    // does not match the stored bytes would show as an overrun.
                    s->TestMaskBit(m, s->m_width - 1, s->m_height - 1);
                    s->GetFrameTexture(f);
                }
        Background_Load(exact.get() + bgnd, uint32_t(bytes.size() - bgnd), exact.get(), bytes.size(), v2);
        // The loaded records point into this round's buffer, so both tables are emptied before it
        // is released at the end of the loop body.
        Sprite_FreeAll();
        Background_FreeAll();
    }
}

TEST_F(SpriteTable, FindComparesNamesNotOnlyHashes) {
    // Two names whose 31-bit hashes are equal.
    std::unordered_map<uint32_t, std::string> seen;
    std::string a, b;
    // Tries spr_0, spr_1 and so on until two names share a hash. With 2^31 possible values and a
    // well-spread hash, the birthday effect brings a pair after some tens of thousands of names
    // rather than billions.
    for (int i = 0; a.empty(); ++i) {
        std::string n = "spr_" + std::to_string(i);
        // The top bit is cleared because the collision has to be in the 31 bits named above, not
        // in the full 32-bit hash.
        const uint32_t h = Hash_String(n.c_str()) & 0x7fffffffu;
        auto it = seen.find(h);
        if (it != seen.end()) {
            a = it->second;
            b = n;
        } else {
            seen.emplace(h, n);
        }
    }
    Image img;
    SpriteHeader h;
    h.name = a;
    const uint32_t r0 = OldRecord(img, h, {}, {});
    h.name = "other";
    const uint32_t r1 = OldRecord(img, h, {}, {});
    // Only the first name of the pair is loaded. Looking up the second reaches the same hash, and
    // just the comparison of the text can turn it into -1.
    ASSERT_TRUE(Load(img, {r0, r1}, false));
    EXPECT_EQ(Sprite_Find(a.c_str()), 0);
    EXPECT_EQ(Sprite_Find(b.c_str()), -1) << a << " / " << b;
    EXPECT_EQ(Sprite_Find("other"), 1);
    EXPECT_EQ(Sprite_Find("Other"), -1);
    // Deleting the colliding name removes only its own entry.
    const int added = Sprite_AddEmpty();
    // The new slot goes at the end, after indices 0 and 1, and its default name is built from the
    // index.
    EXPECT_EQ(added, 2);
    EXPECT_STREQ(Sprite_GetName(2), "__newsprite2");
    EXPECT_EQ(Sprite_Find("__newsprite2"), 2);
    EXPECT_TRUE(Sprite_Delete(0));
    // The slot is already empty, so a second delete reports false.
    EXPECT_FALSE(Sprite_Delete(0));
    EXPECT_EQ(Sprite_Find(a.c_str()), -1);
    EXPECT_STREQ(Sprite_GetName(0), "<undefined>");
    EXPECT_EQ(Sprite_Find("other"), 1);
    EXPECT_EQ(Sprite_CountUsed(), 2);
    // Slots are never reused.
    EXPECT_EQ(Sprite_AddEmpty(), 3);
    std::vector<int> ids;
    Sprite_ListIndices(ids);
    // The emptied slot 0 is left out of the list, while the remaining sprites keep their indices.
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
}

TEST_F(SpriteTable, DuplicateAndAssignCopyIndependently) {
    Image img;
    const uint32_t e = img.Entry(0, 0, 16, 8, 0);
    SpriteHeader h;
    h.name = "src";
    h.originX = 5;
    const uint32_t r0 = OldRecord(img, h, {e, e}, {std::vector<uint8_t>(16, 0xF0)});
    ASSERT_TRUE(Load(img, {r0}, false));
    // The duplicate gets a slot of its own at the end and a default name instead of the source's,
    // so that lookups by name still tell the two apart.
    const int d = Sprite_Duplicate(0);
    ASSERT_EQ(d, 1);
    CSprite* copy = Sprite_Data(d);
    EXPECT_STREQ(copy->m_name, "__newsprite1");
    EXPECT_EQ(copy->m_index, 1);
    EXPECT_EQ(copy->m_frameCount, 2);
    EXPECT_EQ(copy->m_originX, 5);
    // Both sprites refer to the same page entry in the game data; the fields are separate, as the
    // origin change below shows.
    EXPECT_EQ(copy->GetFrameTexture(1), Sprite_Data(0)->GetFrameTexture(1));
    EXPECT_EQ(copy->GetFrameMask(0)[0], 0xF0);
    copy->m_originX = 1;
    EXPECT_EQ(Sprite_Data(0)->m_originX, 5);
    EXPECT_EQ(Sprite_Duplicate(7), -1);

    // Assign into an empty slot, out of range, and from a non-bitmap sprite.
    EXPECT_TRUE(Sprite_Delete(1));
    EXPECT_TRUE(Sprite_AssignIndex(1, 0));
    EXPECT_EQ(Sprite_Data(1)->m_frameCount, 2);
    EXPECT_EQ(Sprite_Data(1)->m_index, 1);
    // Assigning a sprite to itself keeps it whole.
    EXPECT_TRUE(Sprite_AssignIndex(0, 0));
    EXPECT_EQ(Sprite_Data(0)->m_frameCount, 2);
    EXPECT_EQ(Sprite_Data(0)->GetFrameMask(0)[0], 0xF0);
    // First a target past the end of the table, then a source that does not exist; both are
    // refused.
    EXPECT_FALSE(Sprite_AssignIndex(5, 0));
    EXPECT_FALSE(Sprite_AssignIndex(0, -1));
    Sprite_Data(0)->m_type = SPRITE_SKELETON;
    // The 9 marks the target. That it survives shows that the call answered true without copying
    // the skeleton sprite.
    Sprite_Data(1)->m_originY = 9;
    EXPECT_TRUE(Sprite_AssignIndex(1, 0));
    EXPECT_EQ(Sprite_Data(1)->m_originY, 9);  // nothing happened
}

TEST(SpriteRadius, FarthestCornerRoundedUp) {
    // The distance runs from the origin to the farthest corner: the root of 200 is 14.14, giving
    // 15. With the origin in the centre it is the root of 50, 7.07, giving 8. The 4 x 3 case is
    // exactly 5 and must not be rounded to 6.
    EXPECT_EQ(Sprite_MaxRadius(10, 10, 0, 0), 15);
    EXPECT_EQ(Sprite_MaxRadius(10, 10, 5, 5), 8);
    EXPECT_EQ(Sprite_MaxRadius(32, 32, 16, 16), 23);
    EXPECT_EQ(Sprite_MaxRadius(4, 3, 0, 0), 5);
    // Origins a damaged file can give: far but in range, and past it.
    EXPECT_EQ(Sprite_MaxRadius(1, 1, 1000000, 0), 1000000);
    // The true distance, about 1.41 times INT32_MAX, does not fit the result and is held at
    // INT32_MAX. In the next case even the difference between size and origin is too large for 32
    // bits.
    EXPECT_EQ(Sprite_MaxRadius(16, 16, INT32_MAX, INT32_MAX), INT32_MAX);
    EXPECT_EQ(Sprite_MaxRadius(INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN), INT32_MAX);
}

// ---- Backgrounds ----

uint32_t BgRecord(Image& img, const std::string& name, uint32_t entry, uint32_t version, int tiles, int frames) {
    const uint32_t n = img.Str(name);
    img.Align();
    const uint32_t at = img.Size();
    // Six words: name offset, the transparent, smooth and preload flags, entry offset and version.
    // Version 1 ends here, after 24 bytes.
    for (uint32_t v : {n, 1u, 0u, 1u, entry, version}) img.U32(v);
    if (version >= 2) {
        // The tile set starts at offset 24 with the tile width. The column count 3 is at 40,
        // frames per tile at 44, the tile count at 48 and the collision sprite 7 at 52.
        for (int32_t v : {8, 4, 1, 2, 3, frames, tiles, 7}) img.I32(v);
        img.U32(1000);
        img.U32(0);
        // The frame table holds one word for each frame of each tile, so its length is the product
        // of two stored counts.
        for (int t = 0; t < tiles * frames; ++t) img.U32(uint32_t(t));
    }
    return at;
}

TEST(Backgrounds, RecordsTableAndLookups) {
    Image img;
    const uint32_t e = img.Entry(0, 0, 30, 20, 0);
    // The two 16-bit halves are width 40 and height 24. They differ from the entry's 30 x 20 so
    // that the size checks below prove which pair GetWidth and GetHeight use.
    img.Put32(e + 16, uint32_t(uint16_t(40)) | uint32_t(uint16_t(24)) << 16);  // untrimmed size
    const uint32_t r0 = BgRecord(img, "bg_a", e, 2, 3, 2);
    const uint32_t r1 = BgRecord(img, "bg_b", 0, 1, 0, 0);
    const uint32_t r2 = BgRecord(img, "bg_a", e, 2, 1, 1);
    // Slot 1 is empty, and the name bg_a occurs twice, at 0 and 3; the lookup below must give the
    // lower index.
    const uint32_t chunk = img.Chunk({r0, 0, r1, r2});
    ASSERT_TRUE(Background_Load(img.bytes.data() + chunk, img.Size() - chunk, img.bytes.data(), img.Size(), true));
    EXPECT_EQ(Background_Count(), 4);
    CBackground* a = Background_Data(0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetWidth(), 40);
    EXPECT_EQ(a->GetHeight(), 24);
    EXPECT_TRUE(a->m_transparent);
    EXPECT_FALSE(a->m_smooth);
    EXPECT_TRUE(a->m_preload);
    EXPECT_EQ(a->m_tileWidth, 8);
    EXPECT_EQ(a->m_tileColumns, 3);
    EXPECT_EQ(a->m_framesPerTile, 2);
    EXPECT_EQ(a->m_tileCount, 3);
    EXPECT_EQ(a->m_collisionSprite, 7);
    EXPECT_EQ(a->m_frameLength, 1000);
    ASSERT_NE(a->m_frameTable, nullptr);
    EXPECT_EQ(a->GetTexture(), intptr_t(img.bytes.data() + e));
    EXPECT_FALSE(Background_Exists(1));
    EXPECT_STREQ(Background_GetName(1), "<undefined>");
    EXPECT_STREQ(Background_GetName(9), "<undefined>");
    // No entry: size 0 and texture id -1; version 1 leaves no tile set.
    CBackground* b = Background_Data(2);
    EXPECT_EQ(b->GetWidth(), 0);
    EXPECT_EQ(b->GetTexture(), -1);
    EXPECT_EQ(b->m_tileWidth, 0);
    EXPECT_EQ(b->m_frameTable, nullptr);
    EXPECT_EQ(Background_Find("bg_a"), 0);
    EXPECT_EQ(Background_Find("BG_A"), -1);
    EXPECT_EQ(Background_Find("bg_b"), 2);
    std::vector<int> ids;
    Background_GetIds(ids);
    EXPECT_EQ(ids, (std::vector<int>{0, 2, 3}));
    // Start-up textures leave game-data entries alone and never touch a
    // background without pixels.
    Background_InitTextures();
    EXPECT_EQ(a->GetTexture(), intptr_t(img.bytes.data() + e));
    EXPECT_EQ(b->GetTexture(), -1);

    // Not in camera mode: no tile set even for version 2.
    ASSERT_TRUE(Background_Load(img.bytes.data() + chunk, img.Size() - chunk, img.bytes.data(), img.Size(), false));
    EXPECT_EQ(Background_Data(0)->m_tileWidth, 0);
    EXPECT_EQ(Background_Data(0)->m_tileCount, 0);

    // A frame table that runs past the end is refused.
    Image bad;
    const uint32_t rb = BgRecord(bad, "x", 0, 2, 2, 2);
    // With 2 frames per tile, 0x100000 tiles would need a table of 8 MiB, far more than the small
    // image holds.
    bad.Put32(rb + 48, 0x100000);  // tile count
    const uint32_t cb = bad.Chunk({rb});
    ConsoleCapture cap;
    EXPECT_FALSE(Background_Load(bad.bytes.data() + cb, bad.Size() - cb, bad.bytes.data(), bad.Size(), true));
    EXPECT_NE(cap.text().find("damaged"), std::string::npos);
    // The four backgrounds of the previous load are gone as well: a refused load leaves an empty
    // table, not the old one.
    EXPECT_EQ(Background_Count(), 0);
    // These tests do not use the SpriteTable fixture, so the global table is emptied by hand.
    Background_FreeAll();
}

}  // namespace
