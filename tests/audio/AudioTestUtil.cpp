// Scratch files, tools and commands for the audio tests.
#include "AudioTestUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

std::string AudioTest_TempPath(const std::string& name) {
    const char* base = std::getenv("KN_TEST_TMP");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/audio-" + std::to_string(getpid());
    mkdir(base && *base ? base : "/tmp", 0755);
    mkdir(dir.c_str(), 0755);
    return dir + "/" + name;
}

int AudioTest_Run(const std::string& cmd) {
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::vector<uint8_t> AudioTest_ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool AudioTest_HaveTool(const char* tool) {
    const bool have = AudioTest_Run(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0;
    if (!have) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") ADD_FAILURE() << tool << " is missing";
    }
    return have;
}
