// What the dynamic loader must open before main: the runner and the headless
// assembler list no library that only a feature used later needs (each such
// library is opened when that feature is first used), read from the
// binaries' dynamic sections with readelf.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The DT_NEEDED names of a binary, one per line; empty when readelf failed.
std::string Needed(const std::string& binary) {
    const std::string cmd = "timeout 30 readelf -d '" + binary + "' 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, p))
            if (std::strstr(line, "(NEEDED)")) out += line;
        pclose(p);
    }
    return out;
}

TEST(Links, LibrariesOpenedOnFirstUseAreNotNeededAtStart) {
    if (std::system("command -v readelf >/dev/null 2>&1") != 0) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") FAIL() << "readelf (binutils) missing";
        GTEST_SKIP() << "readelf missing";
    }
    struct Case {
        const char* binary;
        const char* library;
    };
    const Case cases[] = {
        {"kestrelon", "libcurl"},
        {"tools/kn-asm", "libcurl"},
        // The audio output library was never linked; keep it that way.
        {"kestrelon", "libopenal"},
        // Digests, secure files, TLS, zips, image, font and Ogg decoding,
        // JSON and the overlay's font packer.
        {"kestrelon", "libcrypto"},
        {"kestrelon", "libssl"},
        {"kestrelon", "libzip"},
        {"kestrelon", "libpng"},
        {"kestrelon", "libjpeg"},
        {"kestrelon", "libgif"},
        {"kestrelon", "libfreetype"},
        {"kestrelon", "libvorbisidec"},
        {"kestrelon", "libbz2"},
        {"kestrelon", "libjson-c"},
        {"kestrelon", "libstb"},
        {"tools/kn-asm", "libcrypto"},
        {"tools/kn-asm", "libpng"},
        {"tools/kn-asm", "libfreetype"},
        // The headless tools and tests that never open a window link no
        // window system.
        {"tools/kn-asm", "libX11"},
        {"tools/kn-asm", "libGL"},
        {"tools/kn-asm", "libxcb"},
        {"tools/gamewriter/kn-gamewriter", "libX11"},
        {"tools/gamewriter/kn-gamewriter", "libGL"},
        {"tests/startup/test_startup", "libX11"},
        {"tests/startup/test_startup", "libGL"},
        // The rigid-body library is opened on the first physics call.
        {"kestrelon", "libbox2d"},
        {"tools/kn-asm", "libbox2d"},
#ifndef KN_SANITIZED
        // The C++ runtime is linked in (sanitizer builds keep theirs shared).
        {"kestrelon", "libstdc++"},
        {"tools/kn-asm", "libstdc++"},
        {"tools/kn-asm", "libgcc_s"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.binary) + " " + c.library);
        const std::string needed = Needed(std::string(KN_BINARY_DIR) + "/" + c.binary);
        ASSERT_NE(needed.find("libc.so"), std::string::npos) << "no dynamic section read";
        EXPECT_EQ(needed.find(std::string("[") + c.library), std::string::npos) << needed;
    }
}

}  // namespace
