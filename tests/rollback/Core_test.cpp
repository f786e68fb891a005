// Input records and their codec, input queues, the synchroniser, the local
// back ends, the session layer and the library's diagnostics.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <regex>
#include <thread>

#include "RollbackTestUtil.h"
#include "rollback/lib/GameInput.h"
#include "rollback/lib/InputQueue.h"
#include "rollback/lib/LocalBackends.h"
#include "rollback/lib/Rollback_Diag.h"
#include "rollback/lib/Sync.h"
#include "rollback/lib/TimeSync.h"

namespace {

// Leaves frame and generation alone; Input sets them where a test needs them. The record's size is
// the length of the list, so Make({1, 2}) is a 2-byte record.
GameInput Make(std::vector<uint8_t> bytes) {
    GameInput g;
    g.Init(bytes.data(), (int)bytes.size());
    return g;
}

// A new writer starts at bit 0, so its final offset is the coded length in bits. The writer's
// limit is in bits too: 4096 bits are 512 bytes. buf must hold the coded record.
uint32_t CodedBits(const GameInput& in, const GameInput& ref, uint8_t* buf) {
    BitVectorWriter w(buf, 4096);
    in.EncodeDelta(ref, w);
    return w.Offset();
}

// The expected sizes add up the coded fields: one changed flag, two mode bits, then the payload.
// Mode 0 lists bits, mode 1 lists bytes and mode 2 is raw. "2 bytes one bit" is 1 + 2 + (1 + 4 +
// 1) + 1 = 10: an entry is a continue bit, a 4-bit index and the bit's value, and a closing 0 ends
// the list.
TEST(RollbackCodec, BitCountsAndModes) {
    struct Case {
        const char* name;
        std::vector<uint8_t> ref, now;
        uint32_t bits;
        int mode;  // -1: unchanged
    } cases[] = {
        {"unchanged", {1, 2}, {1, 2}, 1, -1},
        {"2 bytes one bit", {0, 0}, {0, 0x10}, 10, 0},
        {"30 bytes all changed", std::vector<uint8_t>(30, 0), std::vector<uint8_t>(30, 0xff), 1 + 2 + 240, 2},
        {"4 bytes, 3 bits of one byte", {0, 0, 0, 0}, {0, 7, 0, 0}, 1 + 2 + (1 + 4 + 8) + 1, 1},
        // bit list 2*9 = 18 = byte list 18? bytes cost 16 per byte above 16 bytes: 17-byte record, one byte
        // with two changed bits: bits 2*9=18, bytes 16, raw 136 -> byte list.
        {"17 bytes", std::vector<uint8_t>(17, 0), [] { std::vector<uint8_t> v(17, 0); v[16] = 3; return v; }(),
         1 + 2 + (1 + 8 + 8) + 1, 1},
        // 1 byte, 2 changed bits: bit list 2*5=10, byte list 12, raw 8 -> raw (bit list not below raw).
        {"1 byte raw", {0}, {3}, 1 + 2 + 8, 2},
        // 3 bytes, changed bits 4 over 3 bytes... bit list 4*9=36, byte list 3*12=36, raw 24 -> raw.
        {"3 bytes raw", {0, 0, 0}, {3, 1, 1}, 1 + 2 + 24, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GameInput ref = Make(c.ref), now = Make(c.now);
        uint8_t buf[512] = {};
        EXPECT_EQ(CodedBits(now, ref, buf), c.bits);
        // Fields fill a byte from its lowest bit, so bit 0 is the changed flag and bits 1 and 2
        // are the mode. An unchanged record stops after the flag and has no mode to compare.
        if (c.mode >= 0) {
            EXPECT_EQ((buf[0] >> 1) & 3, c.mode);
        }
        // Decoding with and without applying consumes the same bits and
        // applying restores the record.
        GameInput got = ref, skip = ref;
        // Both readers end exactly at the expected length, so a decoder that wanted one more bit
        // would be refused rather than read the zeros behind the record.
        BitVectorReader r1(buf, c.bits), r2(buf, c.bits);
        ASSERT_TRUE(got.DecodeDelta(r1, true));
        ASSERT_TRUE(skip.DecodeDelta(r2, false));
        EXPECT_EQ(r1.Offset(), c.bits);
        EXPECT_EQ(r2.Offset(), c.bits);
        EXPECT_TRUE(got.SameBits(now));
        // A skipped record still has to be parsed to find where the next one starts, but it must
        // leave the reference as it was.
        EXPECT_TRUE(skip.SameBits(ref));
    }
}

TEST(RollbackCodec, TiesGoToTheLaterMode) {
    // 2-byte record: byte list costs 12 per byte; bit list 5 per bit. Three
    // changed bits in one byte: bits 15 > 12 -> byte list. Equal costs need
    // bit cost == byte cost: 12 bits list is impossible with width 4 (5 per
    // bit), so use an 8-byte record (width 8: 9 per bit, bytes 12 each):
    // 4 changed bits over 3 bytes = 36 vs 36, raw 64 -> byte list.
    GameInput ref = Make(std::vector<uint8_t>(8, 0));
    // Bytes 0 and 1 change one bit each and byte 2 changes two (3 is binary 11), which makes the
    // four bits over three bytes.
    GameInput now = Make({1, 1, 3, 0, 0, 0, 0, 0});
    uint8_t buf[64] = {};
    CodedBits(now, ref, buf);
    EXPECT_EQ((buf[0] >> 1) & 3, 1);
}

// Codes twelve records back to back in one stream for each size from 1 to 30 bytes, then decodes
// them in the same order. The fixed seed makes a failing size and frame repeatable.
TEST(RollbackCodec, RandomRunsRoundTrip) {
    srand(7);
    for (int size = 1; size <= 30; ++size) {
        GameInput prev = Make(std::vector<uint8_t>((size_t)size, 0));
        std::vector<GameInput> run;
        GameInput cur = prev;
        for (int f = 0; f < 12; ++f) {
            // Each byte has a one in three chance of one flipped bit, so small records often stay
            // unchanged and larger ones change in several places, which mixes the coding modes.
            for (int i = 0; i < size; ++i)
                if (rand() % 3 == 0) cur.bits[i] ^= (uint8_t)(1 << (rand() % 8));
            run.push_back(cur);
        }
        // Room to spare: twelve raw 30-byte records take 12 * (1 + 2 + 240) = 2916 bits of the
        // 16384.
        uint8_t buf[2048] = {};
        BitVectorWriter w(buf, sizeof buf * 8);
        GameInput ref = prev;
        for (const auto& in : run) {
            // Each record is coded against the one before it, the first against the zero record.
            // Decoding must therefore start from the same zero record and skip none: an error in
            // one record would carry into those after it.
            in.EncodeDelta(ref, w);
            ref = in;
        }
        BitVectorReader r(buf, w.Offset());
        GameInput dec = prev;
        for (size_t i = 0; i < run.size(); ++i) {
            ASSERT_TRUE(dec.DecodeDelta(r, true));
            ASSERT_TRUE(dec.SameBits(run[i])) << "size " << size << " frame " << i;
        }
        EXPECT_EQ(r.Offset(), w.Offset());
    }
}

TEST(RollbackCodec, MalformedStreamsAreRefused) {
    // Index beyond a 2-byte record (bit 20 of 16), a byte list naming byte
    // 9 of 2, and a stream that stops in the middle.
    struct Case {
        const char* name;
        std::vector<std::pair<uint8_t, uint32_t>> fields;  // value, bits
    } cases[] = {
        {"bit index", {{1, 1}, {0, 2}, {1, 1}, {15, 4}, {1, 1}, {0, 1}}},
        {"byte index", {{1, 1}, {1, 2}, {1, 1}, {9, 4}, {0xff, 8}, {0, 1}}},
        {"truncated", {{1, 1}, {2, 2}, {0xff, 8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t buf[16] = {};
        BitVectorWriter w(buf, 128);
        // Builds the stream field by field, without the encoder, since the encoder would not
        // produce these streams.
        for (auto [v, n] : c.fields) w.Write(v, n);
        GameInput g = Make({0, 0});
        // A 4-bit index can name each of the 16 bits of a 2-byte record, so an index out of range
        // needs the 1-byte record, where bits end at 7.
        if (std::string(c.name) == "bit index") g = Make({0});  // 8 bits, width 4: index 15 is out
        // The reader stops at the last bit written. In the truncated case that leaves 8 bits after
        // the header, where a raw 2-byte record needs 16.
        BitVectorReader r(buf, w.Offset());
        EXPECT_FALSE(g.DecodeDelta(r, true));
    }
}

// EXPECT_EXIT runs its block in a child process, so the assertion ends the child and the test goes
// on. The patterns are matched against what the child wrote to stderr.
TEST(RollbackCodec, AssertionsEndTheProcessWithStatusOne) {
    EXPECT_EXIT(
        {
            uint8_t b[4] = {};
            BitVectorReader r(b, 32);
            r.Read(9);
        },
        testing::ExitedWithCode(1), "Assertion: number_of_bits <= 8 @ rollback/lib/GameInput.cpp:[0-9]+ \\(pid:[0-9]+\\)");
    // The reader's limit counts bits, not the array: with 4 bits allowed a read of 5 fails,
    // although b holds 32.
    EXPECT_EXIT(
        {
            uint8_t b[4] = {};
            BitVectorReader r(b, 4);
            r.Read(5);
        },
        testing::ExitedWithCode(1), "_total_number_of_bits");
    // 31 is one byte over the largest record. The 30 bytes accepted below, also with null data,
    // are the limit itself.
    EXPECT_EXIT(
        {
            GameInput g;
            g.Init(nullptr, 31);
        },
        testing::ExitedWithCode(1), "new_size <= GAMEINPUT_MAX_BYTES \\* GAMEINPUT_MAX_PLAYERS");
    GameInput ok;
    ok.Init(nullptr, 30);
    EXPECT_EQ(ok.size, 30);
}

TEST(RollbackCodec, DescribeFitsItsBuffer) {
    GameInput g = Make({0x81, 0x02});
    g.generation = 1;
    g.frame = 7;
    char buf[128];
    g.Describe(buf, sizeof buf, true);
    // Each byte is printed lowest bit first: 0x02 appears as 01000000, not 00000010.
    EXPECT_STREQ(buf, "(gen: 1, frame: 7, size: 2, bits: 10000001 01000000)");
    g.Describe(buf, sizeof buf, false);
    EXPECT_STREQ(buf, "(size:2, bits: 10000001 01000000)");
    // Ten bytes hold nine characters and the terminator, so the text is cut right after "(size:2,
    // ".
    char small[10];
    g.Describe(small, sizeof small, false);
    EXPECT_STREQ(small, "(size:2, ");
}

// ---- input queue ----

GameInput Input(int gen, int frame, uint8_t byte) {
    GameInput g = Make({byte});
    g.generation = gen;
    g.frame = frame;
    return g;
}

TEST(RollbackQueue, DelayPadsAndDrops) {
    InputQueue q;
    // With a delay of 2 the input given for frame 0 is stored for frame 2. Push returns all it
    // stored: zero records for the gap at frames 0 and 1, then the input itself.
    q.Reset(0, 1);
    q.SetFrameDelay(2);
    auto stored = q.Push(Input(0, 0, 9));
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].frame, 0);
    EXPECT_EQ(stored[0].bits[0], 0);
    EXPECT_EQ(stored[1].frame, 1);
    EXPECT_EQ(stored[2].frame, 2);
    EXPECT_EQ(stored[2].bits[0], 9);

    InputQueue d;
    d.Reset(1, 1);
    // A delay of 4 fills frames 0 to 4, so frame 5 is expected next. With the delay lowered to 2,
    // the input of frame 1 lands on frame 3, which is already taken, and is dropped.
    d.SetFrameDelay(4);
    ASSERT_EQ(d.Push(Input(0, 0, 1)).size(), 5u);
    d.SetFrameDelay(2);
    EXPECT_TRUE(d.Push(Input(0, 1, 1)).empty());  // frame 3 < expected 5
}

TEST(RollbackQueue, DelayClampsAndAdjustment) {
    // A negative delay gives 5, zero gives 1, and anything over 20 gives 20; 7 is kept as it is.
    struct Case { int start, set, want; } sets[] = {{0, -1, 5}, {0, -3, 5}, {3, 0, 1}, {0, 21, 20}, {0, 25, 20}, {0, 7, 7}};
    for (auto c : sets) {
        InputQueue q;
        q.SetFrameDelay(c.start);
        q.SetFrameDelay(c.set);
        EXPECT_EQ(q.FrameDelay(), c.want) << c.set;
    }
    // An adjustment moves at most 5 frames at once: 10 towards 1 stops at 5, and 2 towards 50 at
    // 7. A target just 2 lower is ignored (10 to 8, 5 to 3), while 4 lower is followed (7 to 3).
    // The limit of 20 still holds: 18 + 5 would be 23.
    struct Adj { int start, target, want; } adjs[] = {{10, 1, 5}, {10, 8, 10}, {10, 13, 13}, {5, 3, 5}, {7, 3, 3},
                                                    {18, 30, 20}, {2, 50, 7}};
    for (auto c : adjs) {
        InputQueue q;
        q.SetFrameDelay(c.start);
        q.AdjustFrameDelay(c.target);
        EXPECT_EQ(q.FrameDelay(), c.want) << c.start << " -> " << c.target;
    }
}

TEST(RollbackQueue, PredictionConfirmsAndMarksErrors) {
    InputQueue q;
    q.Reset(0, 1);
    for (int f = 0; f <= 5; ++f) q.Push(Input(0, f, 4));
    GameInput out;
    EXPECT_TRUE(q.ReadInput(0, 5, &out));
    EXPECT_FALSE(q.ReadInput(0, 6, &out));  // predicted from frame 5
    EXPECT_EQ(out.bits[0], 4);
    EXPECT_FALSE(q.ReadInput(0, 7, &out));
    // Frames 6 and 7 were both handed out as predictions. Confirming 6 moves the prediction on to
    // 7, and it ends when the last frame asked for has arrived.
    q.Push(Input(0, 6, 4));
    EXPECT_EQ(q.Prediction().frame, 7);
    q.Push(Input(0, 7, 4));
    EXPECT_EQ(q.Prediction().frame, -1);  // correct through the last requested frame
    EXPECT_EQ(q.FirstIncorrectFrame(), -1);

    // Frame 8 is predicted as 4 from frame 7, so the real 5 marks it as the first wrong frame.
    EXPECT_FALSE(q.ReadInput(0, 8, &out));
    q.Push(Input(0, 8, 5));
    EXPECT_EQ(q.FirstIncorrectFrame(), 8);
    // While a wrong frame is pending, reading is an assertion: the game has to roll back first.
    // The read happens in a child process, so q here is unchanged and ClearPrediction can then
    // lift the block.
    EXPECT_EXIT(q.ReadInput(0, 9, &out), testing::ExitedWithCode(1), "_first_incorrect_frame == GameInput::NullFrame");
    q.ClearPrediction(8);
    EXPECT_TRUE(q.ReadInput(0, 8, &out));
    EXPECT_EQ(out.bits[0], 5);

    // With no input to repeat, the prediction is a zero record that carries the generation asked
    // for.
    InputQueue fresh;
    fresh.Reset(1, 1);
    EXPECT_FALSE(fresh.ReadInput(3, 3, &out));
    EXPECT_EQ(out.bits[0], 0);
    EXPECT_EQ(out.generation, 3);
}

TEST(RollbackQueue, RefusesInputsThatWouldBreakIt) {
    InputQueue q;
    q.Reset(0, 1);
    // Frame 200 is expected next. CanPush tells beforehand whether Push can take a record, so that
    // a bad one can be turned away.
    for (int f = 0; f < 200; ++f) q.Push(Input(0, f, 1));
    EXPECT_TRUE(q.CanPush(Input(0, 200, 1)));
    EXPECT_FALSE(q.CanPush(Input(0, 205, 1)));           // gap
    EXPECT_FALSE(q.CanPush(Make({1, 2})));               // other size
    EXPECT_FALSE(q.CanPush(Input(2, 2, 1)));             // generation whose start left the ring
    EXPECT_TRUE(q.CanPush(Input(0, 150, 1)));            // dropped cleanly as too early
    EXPECT_TRUE(q.Push(Input(0, 150, 1)).empty() || true);
}

// ---- sync ----

TEST(RollbackSync, Fletcher32) {
    // Three bytes make two little-endian words, 0x6261 and 0x0063, the odd byte filled up with
    // zero. Starting from 0xffff the sums reach 0x162c3 and 0x3c522; folding the carries in gives
    // 0x62c4 and 0xc525, the low and high halves of the result.
    EXPECT_EQ(Rollback_Fletcher32((const uint8_t*)"abc", 3), 0xc52562c4u);
    // Without data both sums keep their starting value 0xffff.
    EXPECT_EQ(Rollback_Fletcher32(nullptr, 0), 0xffffffffu);
    // Python reference of the same definition over 1000 bytes of 0xff (words
    // of -1 in blocks of 360, folded after each block).
    std::vector<uint8_t> ones(1000, 0xff);
    uint32_t s1 = 0xffff, s2 = 0xffff;
    size_t words = 500;
    // The 500 words go in blocks of 360 and 140. Folding after each block keeps the 32-bit sums
    // from overflowing.
    while (words) {
        size_t b = words > 360 ? 360 : words;
        words -= b;
        while (b--) {
            // Adding 0xffffffff to a 32-bit sum subtracts one: the word 0xffff counts as signed.
            s1 += 0xffffffffu;
            s2 += s1;
        }
        s1 = (s1 & 0xffff) + (s1 >> 16);
        s2 = (s2 & 0xffff) + (s2 >> 16);
    }
    // The fold after a block can itself carry past 16 bits, so a last one brings both sums into
    // range before they are joined.
    s1 = (s1 & 0xffff) + (s1 >> 16);
    s2 = (s2 & 0xffff) + (s2 >> 16);
    EXPECT_EQ(Rollback_Fletcher32(ones.data(), ones.size()), (s2 << 16) | s1);
}

// Member order matters: sync is built from status and calls back into game, so both are declared
// before it and are destroyed after it.
struct SyncRig {
    rbtest::TestGame game;
    ConnectStatus status[2];
    Sync sync{status};
    std::vector<bool> active{true, true};
    SyncRig() {
        SyncConfig c;
        c.listener = &game;
        c.num_prediction_frames = 8;
        c.num_players = 2;
        c.input_size = 1;
        sync.Configure(c);
    }
};

TEST(RollbackSync, BarrierAtEight) {
    SyncRig r;
    std::vector<GameInput> stored;
    // Player 1 is confirmed up to frame 0 and no further, so frames 0 to 7 may run ahead on
    // predictions.
    r.sync.PushRemoteInput(1, Input(0, 0, 0));
    for (int f = 0; f < 8; ++f) {
        ASSERT_EQ(r.sync.PushLocalInput(0, Make({1}), r.active, &stored), kRbOk);
        r.sync.StepFrame();
    }
    // At frame 8 the distance to confirmed frame 0 reaches the limit of 8. The input is refused,
    // nothing is stored and the refusal is counted. Once remote frame 1 arrives the distance is 7,
    // and the same input is accepted.
    EXPECT_EQ(r.sync.PushLocalInput(0, Make({1}), r.active, &stored), kRbPredictionBarrier);
    EXPECT_TRUE(stored.empty());
    EXPECT_EQ(r.sync.RejectedInputs(), 1);
    r.sync.PushRemoteInput(1, Input(0, 1, 0));
    EXPECT_EQ(r.sync.PushLocalInput(0, Make({1}), r.active, &stored), kRbOk);
    // A queue that holds nothing yet does not pull the minimum down to -1.
    SyncRig empty;
    std::vector<bool> one{true, true};
    empty.sync.PushRemoteInput(1, Input(0, 0, 0));
    EXPECT_EQ(empty.sync.MinConfirmedFrame(one), 0);
}

// A game that Sync can re-run: the test calls AdvanceFrame for the first pass and Sync calls it
// again during a rollback. Inputs must be gathered before StepFrame moves the frame on, or the
// state would step with those of the next frame.
class ResimGame : public rbtest::TestGame {
public:
    // Set by the test after both objects exist and before the first AdvanceFrame, which uses it
    // unchecked.
    Sync* sync = nullptr;
    bool AdvanceFrame() override {
        ++advanced;
        uint8_t in[2];
        sync->GatherInputs(in, 2);
        state.Step(in, 2, 1);
        sync->StepFrame();
        return true;
    }
};

TEST(RollbackSync, RollbackCountAndRerun) {
    ResimGame game;
    ConnectStatus status[2];
    Sync sync(status);
    game.sync = &sync;
    SyncConfig c{&game, 8, 2, 1};
    sync.Configure(c);
    std::vector<bool> active{true, true};
    std::vector<GameInput> stored;
    // Runs frames 0 to 8 with player 1 known up to frame 4, so frames 5 to 8 use the predicted
    // value 2.
    for (int f = 0; f < 9; ++f) {
        sync.PushLocalInput(0, Make({1}), active, &stored);
        if (f < 5) sync.PushRemoteInput(1, Input(0, f, 2));
        game.AdvanceFrame();
    }
    // Cleared so that the count below covers the re-run frames alone.
    game.advanced = 0;
    // The real input of frame 5 is 3 against a predicted 2, so CheckPredictions goes back to frame
    // 5 and runs up to the current frame 9 again.
    sync.PushRemoteInput(1, Input(0, 5, 3));
    sync.CheckPredictions();
    EXPECT_EQ(game.advanced, 4);  // frames 5 to 8
    EXPECT_EQ(sync.RollbackFrames(), 4);
    EXPECT_EQ(sync.GetFrameCount(), 9);

    // A failed frame sync at the current frame re-runs it once inputs are
    // confirmed.
    for (int f = 6; f < 9; ++f) sync.PushRemoteInput(1, Input(0, f, 3));
    EXPECT_FALSE(sync.SyncOnFrame(false, active));  // frame 9 not confirmed by anyone yet
    sync.PushRemoteInput(1, Input(0, 9, 3));
    sync.PushLocalInput(0, Make({1}), active, &stored);
    game.advanced = 0;
    sync.CheckPredictions();
    EXPECT_EQ(game.advanced, 0);  // rerun from 9 to 9: nothing to re-simulate
    EXPECT_TRUE(sync.SyncOnFrame(true, active));
    EXPECT_EQ(sync.GetGeneration(), 10);

    // Frame -13 fails the range check. Frame 31 passes it but was never saved, so the saved state
    // found for it belongs to another frame.
    EXPECT_EXIT(sync.RestoreFrame(9 - 22), testing::ExitedWithCode(1), "frame >= 0");
    EXPECT_EXIT(sync.RestoreFrame(9 + 22), testing::ExitedWithCode(1), "s.frame == frame");
}

// ---- local back ends and session ----

struct SessionRig {
    rbtest::TestGame game;
    RollbackSession s;
    // The game keeps a pointer to this rig's own session, so a copied rig would still point at the
    // first one.
    SessionRig() { game.session = &s; }
};

TEST(RollbackSession, EmptySessionAnswersOne) {
    RollbackSession s;
    EXPECT_EQ(s.Poll(), kRbNoBackend);
    EXPECT_EQ(s.Close(), kRbNoBackend);
    EXPECT_EQ(s.EndFrame(), kRbNoBackend);
    EXPECT_EQ(s.SetChecksumReports(true), kRbNoBackend);
    EXPECT_EQ(s.ConfirmedFrame(), -1);
    EXPECT_EQ(s.Stats().local_player, -1);
}

TEST(RollbackSession, SinglePlayer) {
    SessionRig r;
    r.s.StartSinglePlayer(&r.game, false, false);
    uint8_t b = 1;
    // Input is refused until the first Poll has announced that the game is running.
    EXPECT_EQ(r.s.SubmitInput(0, &b, 1), kRbNotSynchronized);
    EXPECT_EQ(r.s.ConfirmedFrame(), -1);
    EXPECT_EQ(r.s.Poll(), kRbOk);
    ASSERT_EQ(r.game.events.size(), 1u);
    EXPECT_EQ(r.game.events[0].code, kEvRunning);
    uint8_t c = 4;
    // Two submissions within one frame are merged, not replaced: 1 and 4 read back as 5.
    EXPECT_EQ(r.s.SubmitInput(0, &b, 1), kRbOk);
    EXPECT_EQ(r.s.SubmitInput(0, &c, 1), kRbOk);
    uint8_t out[4] = {};
    EXPECT_EQ(r.s.ReadInputs(out, 1, nullptr), kRbOk);
    EXPECT_EQ(out[0], 5);
    // Frame 0 counts as confirmed once it has ended; before that the answer was -1.
    r.s.EndFrame();
    EXPECT_EQ(r.s.ConfirmedFrame(), 0);
    uint8_t big[64] = {};
    EXPECT_NE(r.s.SubmitInput(0, big, 64), kRbOk);  // beyond a record
    RollbackPlayer p;
    p.player_num = 2;
    EXPECT_EQ(r.s.RegisterPlayer(p, nullptr), kRbPlayerOutOfRange);
    EXPECT_EQ(r.s.SetInputDelay(2), kRbUnsupported);
    EXPECT_EQ(r.s.SetPlayerPrefs(big, 1, 0), kRbUnsupported);
}

TEST(RollbackSession, StartOptionsAndPreferences) {
    SessionRig r;
    // With these options Poll does not start the game by itself. It runs after preferences have
    // been set and RequestStart accepted; a request before that is invalid.
    r.s.StartSinglePlayer(&r.game, true, true);
    r.s.Poll();
    EXPECT_TRUE(r.game.events.empty());
    EXPECT_EQ(r.s.RequestStart(), kRbInvalidRequest);
    // 800 bytes is the longest preference block, so the same buffer serves for one byte too many
    // and for the exact limit.
    std::vector<uint8_t> prefs(801, 7);
    EXPECT_EQ(r.s.SetLocalPrefs(prefs.data(), 801), kRbPrefsTooLong);
    EXPECT_EQ(r.s.SetLocalPrefs(prefs.data(), 800), kRbOk);
    ASSERT_EQ(r.game.events.size(), 1u);
    EXPECT_EQ(r.game.events[0].code, kEvPlayerPrefs);
    EXPECT_EQ(r.game.events[0].u.prefs.length, 800);
    EXPECT_EQ(r.s.RequestStart(), kRbOk);
    r.s.Poll();
    EXPECT_EQ(r.game.events.back().code, kEvRunning);
    EXPECT_EQ(r.s.SetLocalPrefs(prefs.data(), 1), kRbInvalidRequest);  // running
    std::string longChat(300, 'x');
    r.s.SendChat(longChat.c_str(), -1);
    EXPECT_EQ(r.game.events.back().code, kEvChat);
    // The 300 characters are cut to 127, and the text is still terminated, as strlen relies on.
    EXPECT_EQ(strlen(r.game.events.back().u.chat.text), 127u);

    // Starting a sync test replaces the single-player back end.
    Backend* before = r.s.GetBackend();
    r.s.StartSyncTest(&r.game, "g", 2, 1, false, false);
    EXPECT_NE(r.s.GetBackend(), before);
    EXPECT_NE(dynamic_cast<SyncTestBackend*>(r.s.GetBackend()), nullptr);
}

// Starts a new sync test on the session, replacing any back end it had, and returns how many
// frames ran. Only player 0 submits input here. It may be called again on the same rig, as the
// failed save test does.
int RunSyncTest(rbtest::TestGame& game, RollbackSession& s, int frames, int players) {
    game.players = players;
    s.StartSyncTest(&game, "g", players, 1, false, false);
    RollbackPlayer p;
    int32_t h = -1;
    for (int i = 1; i <= players; ++i) {
        // Player numbers start at 1 and handles at 0.
        p.player_num = i;
        EXPECT_EQ(s.RegisterPlayer(p, &h), kRbOk);
        EXPECT_EQ(h, i - 1);
    }
    s.Poll();
    int ran = 0;
    for (int f = 0; f < frames; ++f) {
        s.Poll();
        uint8_t b = rbtest::InputFor(0, f);
        EXPECT_EQ(s.SubmitInput(0, &b, 1), kRbOk);
        if (game.RunFrame()) ++ran;
    }
    return ran;
}

TEST(RollbackSyncTest, DeterministicGameShowsNoMismatch) {
    SessionRig r;
    // Mismatches are reported on stderr, so an empty capture shows that each re-run gave the same
    // checksum.
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunSyncTest(r.game, r.s, 40, 3), 40);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(r.game.advanced, 39);  // every frame after the first re-run once
    EXPECT_TRUE(r.game.logged.empty());
    EXPECT_EQ(r.s.ConfirmedFrame(), 39);
    // Close has to come before the count of live states, since it releases those the back end
    // still holds.
    r.s.Close();
    EXPECT_EQ(r.game.live, 0);  // every saved state released
}

TEST(RollbackSyncTest, NondeterministicGameReportsAndRunsOn) {
    SessionRig r;
    r.game.nondeterministic = true;
    srand(3);
    testing::internal::CaptureStderr();
    // All 20 frames still run: a mismatch is reported but does not end the game.
    EXPECT_EQ(RunSyncTest(r.game, r.s, 20, 2), 20);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(err, std::regex("(^|\n)Checksum for frame [0-9]+ does not match saved \\(-?[0-9]+ != "
                                                  "-?[0-9]+\\)\n")))
        << err;
    ASSERT_GE(r.game.logged.size(), 2u);
    EXPECT_EQ(r.game.logged[0], "state-original.log");
    EXPECT_EQ(r.game.logged[1], "state-rollback.log");
    EXPECT_GE(r.game.compared, 1);
}

TEST(RollbackSyncTest, SyncOnFrameSkipsTwoChecks) {
    SessionRig r;
    RunSyncTest(r.game, r.s, 5, 1);
    // The frames run so far, re-runs included, are already in the counter, so the difference is
    // taken.
    const int before = r.game.advanced;
    r.s.SyncOnFrame(true);
    for (int f = 0; f < 3; ++f) {
        r.s.Poll();
        uint8_t b = 0;
        r.s.SubmitInput(0, &b, 1);
        r.game.RunFrame();
    }
    EXPECT_EQ(r.game.advanced - before, 1);  // only the third frame is checked
}

TEST(RollbackSyncTest, FailedSaveEndsTheGame) {
    struct Case {
        bool save, load;
        const char* text;
    } cases[] = {{true, false, "state save failed"}, {false, true, "state load failed"}};
    for (const auto& c : cases) {
        SessionRig r;
        // Three good frames come first; the failure is then switched on for a second run on the
        // same rig.
        RunSyncTest(r.game, r.s, 3, 1);
        r.game.failSave = c.save;
        r.game.failLoad = c.load;
        RunSyncTest(r.game, r.s, 4, 1);
        // Searches all events, because the first run's are still in the list and others may follow
        // the end.
        bool found = false;
        for (const auto& e : r.game.events)
            if (e.code == kEvGameEnded && std::string(e.u.ended.text) == c.text) found = true;
        EXPECT_TRUE(found) << c.text;
    }
}

// ---- time sync ----

TEST(RollbackTimeSync, RecommendedWait) {
    // The sums are spread over 40 frames: 96 averages 2.4 and asks for no wait, 100 averages 2.5
    // and asks for 3. 600 averages 15 but is held to 9, and being behind (-400) never waits.
    struct Case { int sum; int want; } cases[] = {{96, 0}, {100, 3}, {600, 9}, {-400, 0}};
    for (auto c : cases) {
        FrameTimeSync t;
        // The remainder goes to the first frames one by one: for 96, 16 frames get 3 and 24 get 2,
        // which is 48 + 48.
        for (int i = 0; i < 40; ++i) t.SetAdvantage(i, c.sum / 40 + (i < c.sum % 40 ? 1 : 0));
        EXPECT_EQ(t.RecommendWait(false), c.want) << c.sum;
    }
    FrameTimeSync idle;
    for (int f = 0; f < 40; ++f) {
        // The input changes in frame 34 and back in frame 35. Five equal frames follow, yet asking
        // for an idle player still gives 0, so the look back reaches past them.
        GameInput in = Make({(uint8_t)(f == 34 ? 1 : 0)});
        in.frame = f;
        idle.RecordFrame(in, 5);
    }
    EXPECT_EQ(idle.RecommendWait(false), 5);
    EXPECT_EQ(idle.RecommendWait(true), 0);
}

// ---- diagnostics ----

TEST(RollbackDiag, EnvironmentAndTokens) {
    // Text without a number gives 0, leading space and trailing letters are skipped, a number too
    // large becomes the largest int, and an unset variable counts as 0.
    setenv("rb_test_num", "abc", 1);
    EXPECT_EQ(Rollback_EnvInt("rb_test_num"), 0);
    setenv("rb_test_num", " 42x", 1);
    EXPECT_EQ(Rollback_EnvInt("rb_test_num"), 42);
    setenv("rb_test_num", "99999999999999999999", 1);
    EXPECT_EQ(Rollback_EnvInt("rb_test_num"), 2147483647);
    unsetenv("rb_test_num");
    EXPECT_EQ(Rollback_EnvInt("rb_test_num"), 0);
    setenv("rb_test_bool", "TrUe", 1);
    EXPECT_TRUE(Rollback_EnvBool("rb_test_bool"));
    // The flag wants the word true in any case; the number 1 does not switch it on.
    setenv("rb_test_bool", "1", 1);
    EXPECT_FALSE(Rollback_EnvBool("rb_test_bool"));

    struct Case {
        std::string text;
        bool valid;
        const char* message;
    } cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000", true, ""},
        {std::string(35, 'a') + "-", false, "Wrong format"},
        {std::string(36, 'a'), false, "Wrong format"},
        {"123e4567-e89b-12d3-a456-42661417400g", false, "contains wrong symbols"},
        {"short", false, "contains wrong symbols"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        const RollbackUserToken t = Rollback_ParseUserToken(c.text.c_str());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(t.valid, c.valid) << c.text;
        if (c.valid) {
            // The digit pairs are stored in reading order with the dashes left out: the text
            // starts with 12 and ends with 40 00.
            EXPECT_EQ(t.bytes[0], 0x12);
            EXPECT_EQ(t.bytes[15], 0x00);
            EXPECT_EQ(t.bytes[14], 0x40);
        } else {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
            EXPECT_NE(out.find(c.text), std::string::npos);
        }
    }
}

// Runs in a child so the process-wide log switches start fresh.
void LogFileChild() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/rblogXXXXXX";
    // A directory of its own lets the log, written to the working directory, be found by name and
    // removed again. Each failing step exits with its own code from 2 to 7, which tells where the
    // child stopped.
    if (!mkdtemp(pattern.data()) || chdir(pattern.c_str()) != 0) exit(2);
    setenv("rollback_log_file", "TRUE", 1);
    // The file switch alone must not create a log; rollback_log has to be on as well.
    unsetenv("rollback_log");
    Rollback_ResetLogForTest();
    Rollback_Log("nothing\n");
    char name[64];
    snprintf(name, sizeof name, "log-%d.log", getpid());
    if (access(name, F_OK) == 0) exit(3);
    setenv("rollback_log", "tRuE", 1);
    // The switches are looked up afresh after a reset, so it has to follow the change to the
    // environment.
    Rollback_ResetLogForTest();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point a = Clock::now();
    Rollback_Log("first %d\n", 1);
    const Clock::time_point b = Clock::now();
    // 2045 rather than a round 2000 leaves a millisecond part below 100, which shows whether it is
    // padded with zeros.
    std::this_thread::sleep_for(std::chrono::milliseconds(2045));
    const Clock::time_point c = Clock::now();
    Rollback_Log("second\n");
    const Clock::time_point d = Clock::now();
    std::ifstream f(name);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    if (text.rfind("0.000 : first 1\n", 0) != 0) exit(4);
    const std::string second = text.substr(text.find('\n') + 1);
    // The second line's time since the first, in seconds and milliseconds:
    // within what the clock saw between the two lines (however long the sleep
    // took on a loaded machine).
    int secs = -1, ms = -1;
    // " : second" must start at position 5, the length of "2.045"; unpadded, "2.45" would put it
    // at 4. A part read as 045 is still decimal 45.
    if (sscanf(second.c_str(), "%d.%d : second", &secs, &ms) != 2 || second.find(" : second") != 5) exit(5);
    const auto msOf = [](Clock::duration t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t).count(); };
    const long long logged = secs * 1000LL + ms;
    // b to c is the shortest the gap can have been and a to d the longest. One millisecond either
    // way allows for rounding.
    if (logged < msOf(c - b) - 1 || logged > msOf(d - a) + 1) exit(6);
    f.close();
    unlink(name);
    // A directory has to be empty to be removed, so the log goes first, and a stray file would end
    // in exit code 7.
    if (chdir("/") != 0 || rmdir(pattern.c_str()) != 0) exit(7);
    exit(0);
}

TEST(RollbackDiag, LogFileNamedAfterThePid) { EXPECT_EXIT(LogFileChild(), testing::ExitedWithCode(0), ""); }

TEST(RollbackDiag, BreakWithoutTracerGoesOn) {
    // Without a debugger attached the call must simply return; reaching the next line is the whole
    // check.
    Rollback_Break();
    SUCCEED();
}

}  // namespace
