// Sound files made by outside tools: WAV files from sox through the WAV
// reader, and Ogg Vorbis files from oggenc through the whole-file decoder,
// compared with oggdec's decoding of the same file.
#include <cmath>
#include <cstring>

#include "AudioTestUtil.h"
#include "audio/Audio_Engine.h"

namespace {

using SoundFiles = AudioApiFixture;

// The content of the "data" chunk of a RIFF/WAVE file (plain or extensible).
std::vector<uint8_t> WavData(const std::vector<uint8_t>& w) {
    // The first chunk follows the 12 bytes of "RIFF", the file size and "WAVE".
    size_t off = 12;
    while (off + 8 <= w.size()) {
        uint32_t n;
        std::memcpy(&n, &w[off + 4], 4);
        if (std::memcmp(&w[off], "data", 4) == 0)
            return std::vector<uint8_t>(w.begin() + long(off + 8), w.begin() + long(std::min(w.size(), off + 8 + n)));
        // Chunks are padded to an even length and the pad byte is not part of the stored size: a
        // chunk of 25 bytes moves the offset by 8 + 25 + 1 = 34.
        off += 8 + n + (n & 1);
    }
    // Without a data chunk the result is empty, which later fails the size comparison in
    // OggDecodesLikeOggdec.
    return {};
}

TEST_F(SoundFiles, WavFilesMadeBySox) {
    if (!AudioTest_HaveTool("sox")) GTEST_SKIP() << "sox missing";
    struct Case {
        const char* args;
        bool ok;
        // Compared only when a buffer was made, so the 0 in the refused rows is a filler.
        ALenum format;
    } cases[] = {
        {"-r 22050 -c 1 -b 8", true, AL_FORMAT_MONO8},
        {"-r 44100 -c 1 -b 16", true, AL_FORMAT_MONO16},
        {"-r 44100 -c 2 -b 8", true, AL_FORMAT_STEREO8},
        {"-r 48000 -c 2 -b 16", true, AL_FORMAT_STEREO16},
        {"-r 44100 -c 1 -b 24", false, 0},
        {"-r 44100 -c 1 -e floating-point -b 32", false, 0},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string path = AudioTest_TempPath("sox" + std::to_string(i++) + ".wav");
        ASSERT_EQ(AudioTest_Run(std::string("sox -n ") + c.args + " " + path + " synth 0.1 sine 440"), 0) << c.args;
        std::vector<uint8_t> w = AudioTest_ReadFile(path);
        // The bytes given to the reader outlive this turn of the loop, as does the buffer made
        // from them, which is not deleted here.
        keep.push_back(w);
        const ALuint id = ZQAL_CreateBufferFromWAV(keep.back().data(), keep.back().size());
        EXPECT_EQ(id != 0, c.ok) << c.args;
        if (id) {
            EXPECT_EQ(AL_FindBufferLocked(ctx, id)->format, c.format) << c.args;
        }
        // Reading the error also clears it, so a refused file leaves nothing behind for the next
        // call.
        alGetError();
        if (c.ok) {
            // Cut inside the samples: refused.
            EXPECT_EQ(ZQAL_CreateBufferFromWAV(keep.back().data(), keep.back().size() / 2), 0u) << c.args;
            alGetError();
        }
    }
}

// Owns the encoded bytes. A CSoundAsset only points at them, so the case has to outlive each
// decode.
struct OggCase {
    std::vector<uint8_t> ogg;
    std::vector<int16_t> reference;  // oggdec's samples
};

// Writes one second of tone, encodes it and reads the result back. A failing oggdec still gives
// true with an empty reference, which lets OggRefusals run where oggdec is not installed.
bool MakeOgg(const char* soxArgs, const char* name, OggCase* out) {
    const std::string wav = AudioTest_TempPath(std::string(name) + ".wav");
    const std::string ogg = AudioTest_TempPath(std::string(name) + ".ogg");
    const std::string dec = AudioTest_TempPath(std::string(name) + ".dec.wav");
    if (AudioTest_Run(std::string("sox -n ") + soxArgs + " " + wav + " synth 1 sine 440 gain -6") != 0) return false;
    if (AudioTest_Run("oggenc -Q -o " + ogg + " " + wav) != 0) return false;
    out->ogg = AudioTest_ReadFile(ogg);
    if (AudioTest_Run("oggdec -Q -o " + dec + " " + ogg) == 0) {
        std::vector<uint8_t> d = WavData(AudioTest_ReadFile(dec));
        out->reference.resize(d.size() / 2);
        std::memcpy(out->reference.data(), d.data(), out->reference.size() * 2);
    }
    return !out->ogg.empty();
}

TEST_F(SoundFiles, OggDecodesLikeOggdec) {
    if (!AudioTest_HaveTool("oggenc") || !AudioTest_HaveTool("oggdec") || !AudioTest_HaveTool("sox"))
        GTEST_SKIP() << "vorbis-tools or sox missing";
    struct Case {
        const char* args;
        int channels;
        ALenum format;
    } cases[] = {{"-r 44100 -c 1 -b 16", 1, AL_FORMAT_MONO16}, {"-r 48000 -c 2 -b 16", 2, AL_FORMAT_STEREO16}};
    int i = 0;
    for (const Case& c : cases) {
        OggCase o;
        ASSERT_TRUE(MakeOgg(c.args, ("ogg" + std::to_string(i++)).c_str(), &o));
        CSoundAsset s;
        s.fileName = nullptr;
        s.oggData = o.ogg.data();
        s.oggSize = int32_t(o.ogg.size());
        const ALuint b = DecompressOgg(&s);
        ASSERT_NE(b, 0u) << c.args;
        CALBuffer* B = AL_FindBufferLocked(ctx, b);
        EXPECT_EQ(B->format, c.format);
        // Fatal, because the loop below reads our buffer up to the reference's length.
        ASSERT_EQ(size_t(B->size), o.reference.size() * 2) << c.args;
        // Signal to noise of ours against oggdec's.
        const int16_t* ours = reinterpret_cast<const int16_t*>(B->data);
        double sig = 0, noise = 0;
        for (size_t k = 0; k < o.reference.size(); k++) {
            sig += double(o.reference[k]) * o.reference[k];
            const double d = double(ours[k]) - o.reference[k];
            noise += d * d;
        }
        // 60 dB allows an error of a thousandth of the signal: the tone's effective level is near
        // 11,600, so the difference has to stay below about 12 sample steps. With no difference at
        // all the ratio would divide by zero, and 200 is used instead.
        const double snr = noise > 0 ? 10 * std::log10(sig / noise) : 200.0;
        EXPECT_GT(snr, 60.0) << c.args;
        if (c.channels == 1) {
            // One second is 44100 frames of 2 bytes, so the padding that the encoder adds to fill
            // its last block must have been cut off.
            EXPECT_EQ(B->size, 88200);  // 44100 mono frames
        }
    }
}

TEST_F(SoundFiles, OggRefusals) {
    if (!AudioTest_HaveTool("oggenc") || !AudioTest_HaveTool("sox")) GTEST_SKIP() << "vorbis-tools or sox missing";
    OggCase three;
    ASSERT_TRUE(MakeOgg("-r 44100 -c 3 -b 16", "three", &three));
    CSoundAsset s;
    s.oggData = three.ogg.data();
    s.oggSize = int32_t(three.ogg.size());
    EXPECT_EQ(DecompressOgg(&s), 0u);  // more than two channels
    // One byte value repeated can't contain the "OggS" mark that opens a page.
    std::vector<uint8_t> junk(4000, 0x4f);
    s.oggData = junk.data();
    s.oggSize = int32_t(junk.size());
    EXPECT_EQ(DecompressOgg(&s), 0u);
    OggCase mono;
    ASSERT_TRUE(MakeOgg("-r 44100 -c 1 -b 16", "cut", &mono));
    // 10 bytes are fewer than the 27 of a page header, 200 end early in the stream, and half the
    // file ends among the audio pages.
    for (size_t n : {size_t(10), size_t(200), mono.ogg.size() / 2}) {
        s.oggData = mono.ogg.data();
        s.oggSize = int32_t(n);
        const ALuint b = DecompressOgg(&s);  // refused or decoded short; never a crash
        if (b) alDeleteBuffers(1, &b);
    }
    // oggSize still holds the last cut length, so the refusal has to come from the null pointer
    // and not from a size of zero.
    s.oggData = nullptr;
    EXPECT_EQ(DecompressOgg(&s), 0u);
    s.fileName = nullptr;
}

}  // namespace
