// libFuzzer targets of the audio code, chosen at build time by
// KN_FUZZ_TARGET: 1 the SOND, AGRP and AUDO readers with the audiogroup-file
// parser, 2 the WAV reader, 3 the whole-file Ogg decoder. Built and run by
// scripts/fuzz.sh under libFuzzer, and by the test build in short mode.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/AL_Api.h"
#include "audio/Audio_Engine.h"
#include "audio/Audio_Interface.h"

namespace {
struct Init {
    Init() {
        // A current context without a device: buffers work, nothing mixes.
        alcMakeContextCurrent(alcCreateContext(nullptr, nullptr));
    }
};

#if KN_FUZZ_TARGET == 2 || KN_FUZZ_TARGET == 3
void DropBuffer(ALuint b) {
    if (b) alDeleteBuffers(1, &b);
    alGetError();
}
#endif
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Set up on the first input rather than at start-up: the short-mode
    // binary holds every target, and only the one it runs may set up.
    static Init init;
    (void)init;
    std::vector<uint8_t> copy(data, data + size);  // the readers take writable images
#if KN_FUZZ_TARGET == 1
    if (size < 1) return 0;
    uint8_t* img = copy.data();
    const uint32_t n = uint32_t(size);
    // The first byte picks where the chunk starts inside the image.
    const uint32_t at = img[0] % n;
    AudioInterface_LoadSounds(img + at, n - at, img, n);
    AudioInterface_LoadGroups(img + at, n - at, img, n);
    AudioInterface_LoadAudio(img + at, n - at, img, n);
    AudioInterface_ParseGroupFile("audiogroup1.dat", 1, img, n);
    for (int i = 0; i < Audio_SoundCount(); i++) {
        CSoundAsset* s = Audio_GetSound(i);
        if (s && s->data && !s->isCompressed && !s->decompressOnLoad) Audio_PrepareSoundData(s, s->groupId);
    }
    Audio_FreeSounds();
#elif KN_FUZZ_TARGET == 2
    DropBuffer(ZQAL_CreateBufferFromWAV(copy.data(), copy.size()));
#elif KN_FUZZ_TARGET == 3
    CSoundAsset s;
    s.oggData = copy.data();
    s.oggSize = int32_t(size);
    DropBuffer(DecompressOgg(&s));
#endif
    return 0;
}
