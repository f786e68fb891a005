// The fuzz targets' bodies over generated inputs built from valid messages
// of every type, besides the short-mode runs over seeds and kept inputs.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "NetTestUtil.h"
#include "fuzz/fuzz_rollback.h"

namespace {

// Picks the fuzz body by name. Any other name, "user" among them, falls through to the token
// parser, so a misspelt prefix would silently test that one.
int RunBody(const std::string& prefix, const std::string& bytes) {
    const auto* d = reinterpret_cast<const uint8_t*>(bytes.data());
    if (prefix == "udp") return knfuzz::FuzzUdpMsg(d, bytes.size());
    if (prefix == "relay") return knfuzz::FuzzRelayMsg(d, bytes.size());
    if (prefix == "input") return knfuzz::FuzzInputCodec(d, bytes.size());
    return knfuzz::FuzzUserToken(d, bytes.size());
}

// Valid datagrams to start mutations from: every peer message type.
std::string PeerSeed() {
    // The result is a run of records, each a length byte followed by that many datagram bytes. The
    // length goes through a char, so a seed datagram must stay below 256 bytes.
    std::string out;
    for (int t = 1; t <= 7; ++t) {
        UdpMsg m;
        m.type = (uint8_t)t;
        if (t == kUdpInput) {
            m.num_bits = 40;
            m.input_size = 2;
            m.start_frame = 1;
            // Five bytes carry the 40 bits announced above; the product wraps, giving 0x5b, 0xb6,
            // 0x11, 0x6c, 0xc7.
            for (int i = 0; i < 5; ++i) m.bits[i] = (uint8_t)(0x5b * (i + 1));
        }
        uint8_t b[kUdpMaxDatagram];
        const int n = m.Write(b);
        b[0] = 1;  // odd: the body patches magic and sequence in
        out += (char)n;
        out.append((const char*)b, (size_t)n);
    }
    return out;
}

std::string RelaySeed() {
    std::string out;
    for (int t = 1; t <= 19; ++t) {
        UdpRelayMsg m;
        m.type = (uint8_t)t;
        m.length = 3;
        m.slice_count = 1;
        uint8_t b[kUdpMaxDatagram];
        const size_t n = m.Write(b, sizeof b);
        // The record leaves out the eight magic bytes at the front and is capped at 255, the
        // largest value its length byte can hold.
        const size_t body = std::min<size_t>(n - 8, 255);
        out += (char)body;
        out.append((const char*)b + 8, body);
    }
    return out;
}

TEST(RollbackFuzzReplay, GeneratedInputs) {
    // The fixed seed repeats the same 600 inputs on each run, so a failure can be reproduced.
    std::mt19937 rng(2024);
    const std::string seeds[] = {PeerSeed(), RelaySeed()};
    const char* prefixes[] = {"udp", "relay", "input", "user"};
    testing::internal::CaptureStdout();  // the token parser reports refusals there
    for (const char* prefix : prefixes) {
        for (int i = 0; i < 150; ++i) {
            std::string bytes;
            const std::string& seed = seeds[prefix[0] == 'r' ? 1 : 0];
            // "user" starts with 'u' too, so its even rounds also get the mutated peer seed. As i
            // is even here, 1, 3, 5 or 7 bytes are overwritten.
            if ((prefix[0] == 'u' || prefix[0] == 'r') && i % 2 == 0) {
                bytes = seed;
                for (int k = 0; k < 1 + i % 8; ++k) bytes[rng() % bytes.size()] = (char)rng();
            } else if (prefix[0] == 'u' && prefix[1] == 's') {
                const char alphabet[] = "0123456789abcdefABCDEF-g";
                // Lengths of 30 to 39 lie on both sides of a 36-character UUID, and the 'g' is no
                // hex digit.
                const size_t len = 30 + rng() % 10;
                for (size_t k = 0; k < len; ++k) bytes += alphabet[rng() % (sizeof alphabet - 1)];
            } else {
                const size_t len = rng() % 600;
                for (size_t k = 0; k < len; ++k) bytes += (char)rng();
            }
            ASSERT_EQ(RunBody(prefix, bytes), 0);
        }
    }
    testing::internal::GetCapturedStdout();
}

}  // namespace
