// Scratch files, tools and commands for the audio tests.
#include "AudioTestUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

// The process id in the directory name keeps test programs running side by side apart. mkdir makes
// one level at a time, so the root comes first; its result is ignored because the directories may
// already exist.
std::string AudioTest_TempPath(const std::string& name) {
    const char* root = kntest::ScratchRoot();
    std::string dir = std::string(root) + "/audio-" + std::to_string(getpid());
    mkdir(root, 0755);
    mkdir(dir.c_str(), 0755);
    return dir + "/" + name;
}

int AudioTest_Run(const std::string& cmd) {
    const int rc = std::system(cmd.c_str());
    // std::system returns a wait status, not an exit code. A command ended by a signal gives -1.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::vector<uint8_t> AudioTest_ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool AudioTest_HaveTool(const char* tool) {
    const bool have = AudioTest_Run(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0;
    if (!have) {
        // Outside CI a missing tool just returns false, which lets the caller skip its test.
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") ADD_FAILURE() << tool << " is missing";
    }
    return have;
}

std::string AudioTest_Python(const char* modules) {
    // The first candidate whose import succeeds wins.
    for (const char* cand : {"python3", "/usr/bin/python3"})
        if (AudioTest_Run(std::string(cand) + " -c 'import " + modules + "' 2>/dev/null") == 0) return cand;
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") ADD_FAILURE() << "no python3 with " << modules;
    return "";
}

std::vector<uint8_t> AudioTest_MonoWav(const std::vector<int16_t>& samples, uint32_t rate) {
    const uint32_t bytes = uint32_t(samples.size() * 2);
    // The header is 12 bytes of RIFF, 24 of "fmt " and 8 of "data", so samples start at 44.
    std::vector<uint8_t> w(44 + size_t(bytes), 0);
    uint8_t* p = w.data();
    auto u32 = [](uint8_t* d, uint32_t v) { std::memcpy(d, &v, 4); };
    auto u16 = [](uint8_t* d, uint16_t v) { std::memcpy(d, &v, 2); };
    std::memcpy(p, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
    u32(p + 4, 36 + bytes);
    std::memcpy(p + 8, "WAVEfmt ", 8);
    u32(p + 16, 16);
    u16(p + 20, 1);
    u16(p + 22, 1);
    u32(p + 24, rate);
    u32(p + 28, rate * 2);
    u16(p + 32, 2);
    u16(p + 34, 16);
    std::memcpy(p + 36, "data", 4);
    u32(p + 40, bytes);
    // An empty vector's data() may be null, which memcpy must not be given.
    if (bytes) std::memcpy(p + 44, samples.data(), bytes);
    return w;
}

void AudioTest_WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> AudioTest_WavEntry(uint32_t frames, uint32_t rate, bool square) {
    std::vector<int16_t> pcm(frames, 0);
    // The sign flips on every frame, starting at -8000; without `square` the loop ends at once.
    for (uint32_t i = 0; square && i < frames; i++) pcm[i] = int16_t(i & 1 ? 8000 : -8000);
    const std::vector<uint8_t> wav = AudioTest_MonoWav(pcm, rate);
    std::vector<uint8_t> w(4 + wav.size());
    // The length leaves out its own 4 bytes: 100 frames give 244 in an entry of 248.
    const uint32_t len = uint32_t(wav.size());
    std::memcpy(&w[0], &len, 4);
    std::memcpy(&w[4], wav.data(), wav.size());
    return w;
}
