// A growable little-endian game-data image for building records in tests;
// offsets are from its start and offset 0 is kept free to mean "none".
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kntest {

struct ImageBuilder {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(8, 0);
    uint32_t Size() const { return uint32_t(bytes.size()); }
    void Align() {
        while (bytes.size() % 4) bytes.push_back(0);
    }
    uint32_t U32(uint32_t v) {
        Align();
        const uint32_t at = Size();
        for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
        return at;
    }
    uint32_t I32(int32_t v) { return U32(uint32_t(v)); }
    uint32_t F32(float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return U32(u);
    }
    uint32_t Words(const std::vector<uint32_t>& w) {
        Align();
        const uint32_t at = Size();
        for (uint32_t v : w) U32(v);
        return at;
    }
    void Put32(uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(v >> (8 * i));
    }
    uint32_t Get32(uint32_t at) const {
        uint32_t v;
        std::memcpy(&v, &bytes[at], 4);
        return v;
    }
    uint32_t Str(const std::string& s) {
        Align();
        const uint32_t at = Size();
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
        return at;
    }
    uint32_t Raw(const std::vector<uint8_t>& b) {
        Align();
        const uint32_t at = Size();
        bytes.insert(bytes.end(), b.begin(), b.end());
        return at;
    }
    // A list (or chunk body): count, then the offsets; returns where it starts.
    uint32_t List(const std::vector<uint32_t>& offs) {
        const uint32_t at = U32(uint32_t(offs.size()));
        for (uint32_t o : offs) U32(o);
        return at;
    }
};

}  // namespace kntest
