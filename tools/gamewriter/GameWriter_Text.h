// Small text helpers shared by the game-file writer's manifest readers.
#pragma once
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace kngw {

// Stores the message for the caller and answers false.
inline bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// The whitespace-separated words of a line.
inline std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> t;
    std::istringstream ss(line);
    std::string w;
    while (ss >> w) t.push_back(w);
    return t;
}

// The rest of the line after n words, without surrounding whitespace.
inline std::string After(const std::string& line, int n) {
    size_t i = 0;
    for (int k = 0; k < n; k++) {
        while (i < line.size() && std::isspace((unsigned char)line[i])) i++;
        while (i < line.size() && !std::isspace((unsigned char)line[i])) i++;
    }
    while (i < line.size() && std::isspace((unsigned char)line[i])) i++;
    std::string s = line.substr(i);
    while (!s.empty() && std::isspace((unsigned char)s.back())) s.pop_back();
    return s;
}

// A whole file's bytes; false when it cannot be opened.
inline bool ReadFileBytes(const std::string& path, std::vector<uint8_t>* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

// A 32-bit integer (decimal, or 0x hex); false on anything else or out of range.
inline bool ParseInt32(const std::string& s, int32_t* v) {
    char* end = nullptr;
    const long long x = std::strtoll(s.c_str(), &end, 0);
    if (s.empty() || *end != 0 || x < INT32_MIN || x > INT32_MAX) return false;
    *v = int32_t(x);
    return true;
}

// Little-endian words appended to a byte image.
inline void AppendU32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void AppendF32(std::vector<uint8_t>& b, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    AppendU32(b, u);
}

}  // namespace kngw
