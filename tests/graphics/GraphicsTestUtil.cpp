/*
 * Gives the graphics tests their input and records their output: it loads files and fixtures,
 * hands out scratch paths, builds small image files in memory and collects console text.
 * ReadFixture goes through ReadFile, which reports a file it cannot open as a test failure but
 * still returns, so the caller carries on with an empty vector. The scratch directory is made on
 * first use and kept for the whole process, while ScopedConsoleCapture works by swapping the
 * global g_pConsole.
 */
#include "GraphicsTestUtil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <filesystem>
#include <iterator>

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot open " << path;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> ReadFixture(const std::string& name) {
    return ReadFile(std::string(KN_SOURCE_DIR) + "/tests/graphics/fixtures/" + name);
}

std::string TempPath(const std::string& name) {
    static std::string dir;
    // Only the first call makes a directory; later calls reuse it, so equal names give equal
    // paths.
    if (dir.empty()) {
        const char* base = std::getenv("KN_TEST_TMP");
        std::string root = base && *base ? base : "/tmp";
        std::string cmd = "mkdir -p '" + root + "'";
        if (std::system(cmd.c_str()) != 0) root = "/tmp";
        std::string templ = root + "/graphics-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated
        // copy.
        buf.push_back(0);
        const char* made = mkdtemp(buf.data());
        dir = made ? made : "/tmp";
    }
    return dir + "/" + name;
}

std::vector<std::string> ListDirectory(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_regular_file()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<uint8_t> MakeQoif(int w, int h, const std::vector<uint8_t>& stream) {
    std::vector<uint8_t> out = {'f', 'i', 'o', 'q', uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), 0, 0, 0, 0};
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

std::vector<uint8_t> MakeGif(int sw, int sh, const std::vector<GifColour>& table, int left, int top, int w, int h,
                             const std::vector<uint8_t>& indices, int transparent) {
    std::vector<uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
    auto put16 = [&](int v) {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    };
    // The header can state only power-of-two table sizes: 5 colours give bits 3, flag byte 0x82
    // and 8 entries, the last three black.
    int bits = 1;
    while ((1 << bits) < int(table.size())) ++bits;
    put16(sw);
    put16(sh);
    out.push_back(uint8_t(0x80 | (bits - 1)));
    out.push_back(0);
    out.push_back(0);
    for (int i = 0; i < (1 << bits); ++i) {
        GifColour c = i < int(table.size()) ? table[size_t(i)] : GifColour{0, 0, 0};
        out.insert(out.end(), {c.r, c.g, c.b});
    }
    if (transparent >= 0) out.insert(out.end(), {0x21, 0xF9, 4, 1, 0, 0, uint8_t(transparent), 0});
    out.push_back(0x2C);
    put16(left);
    put16(top);
    put16(w);
    put16(h);
    out.push_back(0);
    // LZW with minimum code size 2 and 3-bit codes throughout: a clear code
    // before every pair of literals keeps the table from growing.
    out.push_back(2);
    std::vector<uint8_t> data;
    uint32_t acc = 0;
    int nbits = 0;
    // Packs codes low bits first: 4, 0, 1 make 4 | 0 << 3 | 1 << 6 = 68, so 0x44 goes out and one
    // bit stays in acc.
    auto code = [&](int c) {
        acc |= uint32_t(c) << nbits;
        nbits += 3;
        while (nbits >= 8) {
            data.push_back(uint8_t(acc));
            acc >>= 8;
            nbits -= 8;
        }
    };
    for (size_t i = 0; i < indices.size(); ++i) {
        if (i % 2 == 0) code(4);
        code(indices[i] & 3);
    }
    code(5);
    if (nbits) data.push_back(uint8_t(acc));
    // A sub-block's length is one byte, so 300 bytes would be split into 255 and 45; the zero
    // after the loop ends the chain.
    for (size_t i = 0; i < data.size(); i += 255) {
        size_t n = std::min<size_t>(255, data.size() - i);
        out.push_back(uint8_t(n));
        out.insert(out.end(), data.begin() + long(i), data.begin() + long(i + n));
    }
    out.push_back(0);
    out.push_back(0x3B);
    return out;
}

// Nested captures must end in reverse order, since each puts back the console it found.
ScopedConsoleCapture::ScopedConsoleCapture() : m_previous(g_pConsole) { g_pConsole = this; }
ScopedConsoleCapture::~ScopedConsoleCapture() { g_pConsole = m_previous; }

void ScopedConsoleCapture::Output(const char* fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    m_text += buf;
}
