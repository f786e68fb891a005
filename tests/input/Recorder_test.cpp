// The input recorder and the legacy input file in process: what a recording
// holds (checked by inflating it with Python's zlib), that playback gives the
// recorded frames back with the random sequence of the recording's start,
// and that cut, edited or foreign recordings end playback without reading
// past their bytes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/BuiltinHarness.h"
#include "../common/CaptureConsole.h"
#include "core/Random.h"
#include "core/SaveArea.h"
#include "data/Async_Request.h"
#include "input/IO_Main.h"
#include "input/InputRecorder.h"
#include "linux/Window_X11.h"

namespace {

// Fixture that gives each test a scratch save folder, a captured console and a freshly reset
// recorder. Names passed to SaveRecording and LoadPlayback resolve to m_dir/save, which is why the
// tests read and write files there directly.
class Recorder : public ::testing::Test {
protected:
    std::string m_dir;
    kntest::CaptureConsole m_out;
    tagIConsole* m_saved = nullptr;
    void SetUp() override {
        kntest::BuiltinHarness_Init();
        m_dir = kntest::HarnessScratchDir();
        ASSERT_EQ(std::system(("mkdir -p '" + m_dir + "/save' '" + m_dir + "/bundle'").c_str()), 0);
        SaveArea_SetFolders((m_dir + "/save").c_str(), (m_dir + "/bundle").c_str());
        m_saved = g_pConsole;
        g_pConsole = &m_out;
        // The recorder is driven through static calls, so a recording or playback left by one test
        // would carry over into the next without this reset.
        CInputRecorder::Reset();
        IO_Init();
        IO_Update();
    }
    void TearDown() override {
        CInputRecorder::Reset();
        // A playback that reaches its end adds an async request, so the requests are cleared away
        // between tests.
        AsyncRequests_Shutdown();
        IO_Shutdown();
        g_pConsole = m_saved;
        SaveArea_SetFolders(nullptr, nullptr);
    }
    std::vector<uint8_t> ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    void WriteFile(const std::string& path, const std::vector<uint8_t>& b) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    // compressBound gives the largest size the packed bytes can take, so compress has room for any
    // input. It takes the capacity in n and leaves the real length there, which the resize then
    // applies.
    static std::vector<uint8_t> Deflate(const std::vector<uint8_t>& raw) {
        uLongf n = compressBound(uLong(raw.size()));
        std::vector<uint8_t> out(n);
        compress(out.data(), &n, raw.data(), uLong(raw.size()));
        out.resize(n);
        return out;
    }
    // Output is capped at 1,048,576 bytes. A stream that is longer, cut or malformed gives an
    // empty vector, so callers check for empty before they index. The largest recording here, 200
    // frames of 3,932 bytes plus 89 of header, comes to 786,489 and fits.
    static std::vector<uint8_t> Inflate(const std::vector<uint8_t>& packed) {
        std::vector<uint8_t> out(1 << 20);
        uLongf n = out.size();
        if (uncompress(out.data(), &n, packed.data(), uLong(packed.size())) != Z_OK) return {};
        out.resize(n);
        return out;
    }
    // Three frames of keyboard and ten devices, with the random draws made
    // after the recording started.
    std::vector<uint32_t> RecordThreeFrames(const char* name) {
        // Seeding comes before the recording starts, because playback has to bring back the
        // sequence as it stood at that moment.
        Random_SetSeed(1234);
        CInputRecorder::StartRecording(7);
        std::vector<uint32_t> draws;
        for (int f = 0; f < 3; ++f) {
            // Frame f presses key 65 + f and puts the pointer at (10f, 20f), so frame 2 has key 67
            // and (20, 40). The mouse button goes down in frame 1 alone. Host input must be set
            // before IO_Update, which takes it into the frame.
            IO_HostKeyDown(65 + f);
            g_HostMouseX = 10 * f;  // where the host reports the pointer
            g_HostMouseY = 20 * f;
            if (f == 1) IO_HostButtonDown(1);
            IO_Update();
            // One draw per frame, after the update. Playback has to draw at the same point for the
            // values to line up.
            draws.push_back(Random_Next());
        }
        CInputRecorder::SaveRecording(name);
        return draws;
    }
};

TEST_F(Recorder, SavedRecordingHoldsTheHeaderAndFrameBlocks) {
    RecordThreeFrames("rec.dat");
    const std::string file = m_dir + "/save/rec.dat";
    // The script reads little-endian 32-bit words: the version at byte 0, the frame count at byte
    // 80 and the flags at byte 84. It prints them with the inflated length, in the order fscanf
    // expects.
    const char* py =
        "import zlib,struct,sys;d=zlib.decompress(open(sys.argv[1],'rb').read());"
        "v,=struct.unpack_from('<i',d,0);n,=struct.unpack_from('<i',d,4*20);f,=struct.unpack_from('<i',d,4*21);"
        "print(v,n,f,len(d))";
    const std::string cmd = std::string("python3 -c \"") + py + "\" '" + file + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    int version = 0, frames = 0, flags = 0, length = 0;
    const int got = std::fscanf(p, "%d %d %d %d", &version, &frames, &flags, &length);
    const int rc = pclose(p);
    // A failing python3 skips the test on a developer's machine. With CI set to "true" it goes on,
    // and the check on the four parsed numbers decides.
    if (rc != 0 && !(std::getenv("CI") && std::string(std::getenv("CI")) == "true")) GTEST_SKIP() << "no python3";
    ASSERT_EQ(got, 4);
    EXPECT_EQ(version, 20817);
    EXPECT_EQ(frames, 3);
    EXPECT_EQ(flags, 7);
    // Header: 22 words and the label's string element (an empty text and
    // its terminator), then three frames of 84 x 10 + 3,092 bytes.
    const std::vector<uint8_t> raw = Inflate(ReadFile(file));
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(length, int(raw.size()));
    // Three frames of 3,932 bytes make 11,796, so the whole length is 11,885 and 89 bytes remain
    // for the header.
    EXPECT_EQ(length - 3 * (84 * 10 + 3092), 22 * 4 + 1);
}

TEST_F(Recorder, PlaybackGivesTheFramesAndTheRandomSequenceBack) {
    const std::vector<uint32_t> draws = RecordThreeFrames("rec.dat");
    // Without a fresh state, keys still down from the recording could satisfy the checks below.
    IO_Init();  // a fresh state, as in a new run
    g_HostMouseX = g_HostMouseY = 0;
    // A seed other than 1234, so that matching draws can only come from playback restoring the
    // generator.
    Random_SetSeed(99);
    CInputRecorder::LoadPlayback("rec.dat");
    EXPECT_NE(m_out.text.find("Found input playback of 3 frames \n"), std::string::npos) << m_out.text;
    CInputRecorder::StartPlayback();
    for (int f = 0; f < 3; ++f) {
        // The ordinary update drives playback and takes one recorded frame per call.
        IO_Update();
        EXPECT_TRUE(IO_KeyDown(65 + f)) << f;
        EXPECT_EQ(IO_DeviceX(0), 10 * f);
        EXPECT_EQ(IO_DeviceY(0), 20 * f);
        EXPECT_EQ(IO_MouseButtonPressed(1, 0), f == 1);
        EXPECT_EQ(Random_Next(), draws[size_t(f)]) << f;
    }
    // Reading the third frame does not end playback. The fourth update finds nothing left, stops,
    // and adds exactly one request.
    const int32_t before = AsyncRequests_Count();
    IO_Update();
    EXPECT_FALSE(CInputRecorder::IsPlaying());
    EXPECT_EQ(AsyncRequests_Count(), before + 1);  // the stop event
    EXPECT_NE(m_out.text.find("Ending playback as we have reached the end of the buffer"), std::string::npos);
}

// Recordings long enough to be saved in several pieces: the file is zlib's
// one-piece deflate of its inflated bytes, holds every frame block, and
// plays every frame back (keys that come and go, a moving pointer, a held
// button, and frames where nothing changed).
TEST_F(Recorder, LongRecordingsSaveAsOneDeflateAndPlayEveryFrame) {
    constexpr int kFrames = 200;
    // keys and pointer tell which part of the state a flag value brings back: 4 the keys alone, 1
    // and 2 the pointer and button, 7 both.
    struct Case {
        int flags;
        bool keys, pointer;
    } cases[] = {{7, true, true}, {4, true, false}, {1, false, true}, {2, false, true}};
    for (const Case& c : cases) {
        CInputRecorder::Reset();
        IO_Init();
        CInputRecorder::StartRecording(c.flags);
        // Input depends on the frame number alone, so every case records the same pattern. The
        // button is held for 20 frames out of 40, and the pointer moves until it rests at (300,
        // 200) from frame 100 on.
        auto input = [](int f) {
            if (f % 3 == 0) IO_HostKeyDown(65 + f % 26);
            if (f % 5 == 0) IO_HostKeyUp(65 + (f + 13) % 26);
            if (f % 40 == 0) IO_HostButtonDown(1);
            if (f % 40 == 20) IO_HostButtonUp(1);
            g_HostMouseX = f < 100 ? f * 3 : 300;  // still for the second half
            g_HostMouseY = f < 100 ? f * 2 : 200;
        };
        std::vector<std::vector<int>> seen;
        // The first three values are pointer x, pointer y and the button; the comparisons below
        // split the vector at index 3. Each of the 26 keys after them packs three states into one
        // number, so a key that is both down and just pressed gives 4 + 2 = 6.
        auto state = [] {
            std::vector<int> v = {IO_DeviceX(0), IO_DeviceY(0), IO_MouseButtonPressed(1, 0) ? 1 : 0};
            for (int k = 65; k < 91; ++k) v.push_back(IO_KeyDown(k) * 4 + IO_KeyPressed(k) * 2 + IO_KeyReleased(k));
            return v;
        };
        for (int f = 0; f < kFrames; ++f) {
            input(f);
            IO_Update();
            seen.push_back(state());
        }
        CInputRecorder::SaveRecording("long.dat");
        const std::vector<uint8_t> file = ReadFile(m_dir + "/save/long.dat");
        const std::vector<uint8_t> raw = Inflate(file);
        ASSERT_FALSE(raw.empty()) << c.flags;
        EXPECT_EQ(raw.size(), size_t(22 * 4 + 1 + kFrames * CInputRecorder::FrameBytes(c.flags))) << c.flags;
        // Equal bytes, not just equal content: a writer that used another compression level or
        // flushed between pieces would still inflate correctly but fail here.
        EXPECT_TRUE(file == Deflate(raw)) << c.flags;

        CInputRecorder::Reset();
        IO_Init();
        g_HostMouseX = g_HostMouseY = 0;
        CInputRecorder::LoadPlayback("long.dat");
        CInputRecorder::StartPlayback();
        for (int f = 0; f < kFrames; ++f) {
            IO_Update();
            const std::vector<int> now = state();
            // Only the recorded part is compared, since the other part has no saved values to come
            // back from.
            if (c.pointer) {
                EXPECT_EQ(std::vector<int>(now.begin(), now.begin() + 3), std::vector<int>(seen[f].begin(), seen[f].begin() + 3)) << c.flags << " frame " << f;
            }
            if (c.keys) {
                EXPECT_EQ(std::vector<int>(now.begin() + 3, now.end()), std::vector<int>(seen[f].begin() + 3, seen[f].end())) << c.flags << " frame " << f;
            }
        }
        // Playback is still on after the last frame has been applied; it takes one more update to
        // notice the end.
        EXPECT_TRUE(CInputRecorder::IsPlaying()) << c.flags;
        IO_Update();
        EXPECT_FALSE(CInputRecorder::IsPlaying()) << c.flags;
    }
}

// A playback loaded while recording replaces the flags: the frames after it
// are recorded at the new block size, the ones before keep theirs.
TEST_F(Recorder, FlagsReplacedMidRecordingKeepEachFramesBlockSize) {
    // A recording with a header and no frames. Word 0 holds the version, word 21 the flags, and
    // the frame count in word 20 stays zero.
    std::vector<uint8_t> keysOnly(22 * 4 + 1, 0);
    const int32_t version = 20817, flags = 4;
    std::memcpy(keysOnly.data(), &version, 4);
    std::memcpy(keysOnly.data() + 21 * 4, &flags, 4);
    WriteFile(m_dir + "/save/keys.dat", Deflate(keysOnly));
    CInputRecorder::StartRecording(7);
    for (int f = 0; f < 6; ++f) {
        // The load comes before the input of frame 3, so frames 0 to 2 are stored with flags 7 and
        // frames 3 to 5 with flags 4.
        if (f == 3) CInputRecorder::LoadPlayback("keys.dat");
        IO_HostKeyDown(65 + f);
        g_HostMouseX = 7 * f;
        IO_Update();
    }
    CInputRecorder::SaveRecording("mixed.dat");
    const std::vector<uint8_t> raw = Inflate(ReadFile(m_dir + "/save/mixed.dat"));
    // 89 bytes of header, 3 x 3,932 = 11,796 for the full frames and 3 x 3,092 = 9,276 for the
    // keyboard-only ones make 21,161.
    ASSERT_EQ(raw.size(), size_t(22 * 4 + 1 + 3 * (84 * 10 + 3092) + 3 * 3092));
    // The last frame's keyboard block: lastKey, currentKey, then key 70 down.
    const size_t last = raw.size() - 3092;
    int32_t lastKey = 0, down = 0;
    std::memcpy(&lastKey, raw.data() + last, 4);
    // Each key takes 12 bytes after the two leading words, so key 70 starts at 8 + 840 = 848
    // within the block.
    std::memcpy(&down, raw.data() + last + 8 + 70 * 12, 4);
    EXPECT_EQ(lastKey, 70);
    EXPECT_EQ(down, 1);
}

TEST_F(Recorder, CutEditedAndForeignRecordingsEndCleanly) {
    RecordThreeFrames("rec.dat");
    const std::vector<uint8_t> raw = Inflate(ReadFile(m_dir + "/save/rec.dat"));
    ASSERT_FALSE(raw.empty());
    struct Case {
        const char* what;
        std::vector<uint8_t> inflated;
        // Counts updates after which playback is still running; the update that ends it is not
        // counted.
        int framesPlayed;
    };
    // Of 11,885 bytes 9,885 remain. The header and two frames use 7,953, which leaves 1,932 of the
    // 3,932 the third frame needs, so two frames play.
    std::vector<uint8_t> cut(raw.begin(), raw.end() - 2000);       // the last frame half there
    // 30 bytes end inside the 88 bytes of header words, so nothing can play.
    std::vector<uint8_t> shortHeader(raw.begin(), raw.begin() + 30);
    std::vector<uint8_t> tenDevicesClaimed = raw;                  // flags say more than was written
    tenDevicesClaimed[84] = 7;
    // The frame count at byte 80 still says 3, though no frame bytes follow the header.
    std::vector<uint8_t> headerOnly(raw.begin(), raw.begin() + 89);
    headerOnly[84] = 0;                                            // flags 0: nothing per frame
    std::vector<Case> cases = {
        {"cut", cut, 2}, {"short header", shortHeader, 0}, {"flags", tenDevicesClaimed, 3}, {"no frames", headerOnly, 0}};
    for (Case& c : cases) {
        WriteFile(m_dir + "/save/bad.dat", Deflate(c.inflated));
        CInputRecorder::Reset();
        IO_Init();
        CInputRecorder::LoadPlayback("bad.dat");
        CInputRecorder::StartPlayback();
        int played = 0;
        // Six updates are more than the three recorded frames, so a playback that never ends fails
        // the check below instead of hanging the test.
        for (int f = 0; f < 6 && CInputRecorder::IsPlaying(); ++f) {
            IO_Update();
            if (CInputRecorder::IsPlaying()) ++played;
        }
        EXPECT_FALSE(CInputRecorder::IsPlaying()) << c.what;
        EXPECT_EQ(played, c.framesPlayed) << c.what;
    }
    // Not a zlib stream at all.
    WriteFile(m_dir + "/save/junk.dat", {1, 2, 3, 4, 5});
    CInputRecorder::Reset();
    CInputRecorder::LoadPlayback("junk.dat");
    // The junk load before this only has to return; the message checked is the one for the missing
    // file.
    CInputRecorder::LoadPlayback("missing.dat");
    EXPECT_NE(m_out.text.find("Unable to load file unable to playback input missing.dat\n"), std::string::npos);
}

// The order of calls sets up each refusal. The first start succeeds, so the second start and the
// playback are refused. The first save ends the recording and gives up its buffer, so the second
// save and the single frame find nothing to work on.
TEST_F(Recorder, RefusalsAreConsoleMessages) {
    CInputRecorder::StartRecording(4);
    CInputRecorder::StartRecording(4);
    CInputRecorder::StartPlayback();
    CInputRecorder::SaveRecording("r.dat");
    CInputRecorder::SaveRecording("r.dat");
    CInputRecorder::RecordFrame();
    EXPECT_NE(m_out.text.find("Input already recording, can't record\n"), std::string::npos);
    EXPECT_NE(m_out.text.find("Input already recording, can't playback\n"), std::string::npos);
    EXPECT_NE(m_out.text.find("Unable to find RecordBuffer, can't save recording\n"), std::string::npos);
    EXPECT_NE(m_out.text.find("Not recording, can't record frame\n"), std::string::npos);
}

TEST(LegacyInputFile, FrameRecordRoundTripsAndShortRecordsAreRefused) {
    InputState a{}, b{};
    a.lastChar = 0x20AC;
    a.text[0] = 'h';
    a.text[1] = 'i';
    a.lastKey = 65;
    a.currentKey = 66;
    a.keyDown[65] = a.keyPressed[66] = a.keyReleased[67] = 1;
    a.lastButton[3] = 2;
    a.currentButton[9] = 5;
    a.buttonDown[9][4] = a.buttonPressed[0][0] = a.buttonReleased[5][2] = 1;
    a.wheelUp[1] = a.wheelDown[8] = 1;
    a.windowMouseX = -7;
    a.windowMouseY = 123456;
    uint8_t record[kLegacyFrameBytes];
    InputLegacy_EncodeFrame(a, record);
    // -7 as a 16-bit two's complement value is 0xFFF9, stored low byte first.
    EXPECT_EQ(record[5138] | record[5139] << 8, 0xFFF9);  // window x at its place
    ASSERT_TRUE(InputLegacy_DecodeFrame(record, kLegacyFrameBytes, &b));
    // The byte comparison covers the fields laid out before deviceX; the window position is
    // checked by value as well.
    EXPECT_EQ(std::memcmp(&a, &b, offsetof(InputState, deviceX)), 0);
    EXPECT_EQ(b.windowMouseX, -7);
    // 123456 does not fit in 16 bits, so this catches a coordinate stored too narrowly.
    EXPECT_EQ(b.windowMouseY, 123456);
    EXPECT_FALSE(InputLegacy_DecodeFrame(record, kLegacyFrameBytes - 1, &b));
}

// Every kept fuzz input goes through the reader and the playback.
TEST(RecorderFuzzInputs, KeptInputsPlayCleanly) {
    const std::string dir = std::string(KN_SOURCE_DIR) + "/tests/input/fuzz/seeds";
    // If the folder is missing, ls prints nothing, n stays 0 and the last expectation fails.
    const std::string list = "ls '" + dir + "' 2>/dev/null";
    FILE* p = popen(list.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char name[512];
    int n = 0;
    kntest::BuiltinHarness_Init();
    kntest::CaptureConsole quiet;
    tagIConsole* saved = g_pConsole;
    g_pConsole = &quiet;
    IO_Init();
    while (std::fgets(name, sizeof name, p)) {
        std::string f = name;
        while (!f.empty() && f.back() == '\n') f.pop_back();
        std::ifstream in(dir + "/" + f, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        CInputRecorder::Reset();
        CInputRecorder::LoadPlaybackBytes(bytes.data(), int32_t(bytes.size()));
        CInputRecorder::StartPlayback();
        // Frames are played directly, without IO_Update, and stop at 64 because a kept input may
        // claim any number of frames.
        for (int i = 0; i < 64 && CInputRecorder::IsPlaying(); ++i) CInputRecorder::PlaybackFrame();
        ++n;
    }
    pclose(p);
    CInputRecorder::Reset();
    AsyncRequests_Shutdown();
    IO_Shutdown();
    g_pConsole = saved;
    EXPECT_GT(n, 0);
}

}  // namespace
