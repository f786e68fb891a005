// Reliable UDP between two sockets of one game through a Python relay that
// reorders, damages a copy and loses the first acknowledgement.

#include <cstring>
#include <string>
#include <vector>

#include "../common/CaptureConsole.h"
#include "NetTestUtil.h"
#include "core/Checksum.h"
#include "net/ReliableUDP.h"

namespace {

// Checks reliable UDP in two ways. The first test runs a game whose two sockets talk through a
// Python relay, and reads from the output what was delivered, in which order, and which packets
// were dropped. The second calls ReliableUDP_Receive directly with datagrams built by Datagram,
// whose checksum is valid, so that only type and length decide the outcome. It swaps the global
// console for a capturing one to see the warnings.
TEST(ReliableUdp, DeliveredOnceDespiteReorderingLossAndDamage) {
    // Chosen before either side starts, because the relay and the game must be given the same two
    // port numbers.
    const int pa = kntest::FreePort(SOCK_DGRAM), pb = kntest::FreePort(SOCK_DGRAM);
    kntest::PythonPeer relay("rudp_relay.py", {std::to_string(pa), std::to_string(pb)});
    ASSERT_GT(relay.Port(), 0);
    const std::string r = std::to_string(relay.Port());
    const std::string create =
        "g.a = network_create_socket_ext(1, " + std::to_string(pa) + "); g.b = network_create_socket_ext(1, " +
        std::to_string(pb) + "); network_set_config(2, g.a); network_set_config(2, g.b); "
        "g.x = buffer_create(5, 0, 1); buffer_write(g.x, 13, 'first'); g.y = buffer_create(6, 0, 1); "
        "buffer_write(g.y, 13, 'second'); print(network_send_udp(g.a, '127.0.0.1', " + r +
        ", g.x, 5)); print(network_send_udp(g.a, '127.0.0.1', " + r + ", g.y, 6)); show_debug_message('')";
    const kntest::GameRun run = kntest::RunAsyncGame(
        create, 68,
        "print(ds_map_find_value(g.m, 'id')); print(buffer_read(ds_map_find_value(g.m, 'buffer'), 13)); "
        "show_debug_message('')",
        3, 40);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_FALSE(run.timedOut) << run.output;
    // Each send returns its payload size, 5 for first and 6 for second, with no header bytes
    // counted.
    EXPECT_NE(run.output.find("5|6|\n"), std::string::npos) << run.output;
    // Each packet once, in the order the relay delivered them, then the plain one.
    const size_t second = run.output.find("1|second|\n");
    const size_t first = run.output.find("1|first|\n");
    const size_t bye = run.output.find("1|bye|\n");
    ASSERT_NE(second, std::string::npos) << run.output;
    ASSERT_NE(first, std::string::npos) << run.output;
    ASSERT_NE(bye, std::string::npos) << run.output;
    // The first packet was sent earlier but is expected later: packets are handed over as they
    // arrive, not sorted back into sending order.
    EXPECT_LT(second, first);
    EXPECT_LT(first, bye);
    EXPECT_EQ(run.output.find("1|first|\n", first + 1), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("RELY: crc on incoming packet from 127.0.0.1:" + r + " does not match, discarding!\n"),
              std::string::npos)
        << run.output;
    // The notice has to appear at least twice: repeated packets are recognised and reported, not
    // given to the game again.
    const size_t again = run.output.find("Already received packet ");
    ASSERT_NE(again, std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Already received packet ", again + 1), std::string::npos) << run.output;
}

// A datagram of the type with a valid CRC (no final inversion).
std::vector<uint8_t> Datagram(uint8_t type, size_t length) {
    std::vector<uint8_t> d(length, 0);
    if (length > 4) d[4] = type;
    // The checksum covers everything after its own 4-byte field, so it is computed once the type
    // is in place.
    const uint32_t crc = length > 4 ? CRC32_HashBuffer(d.data() + 4, int(length - 4)) : 0xFFFFFFFFu;
    // Writes 4 bytes whatever the length, so length must be at least 4; the shortest case uses 7.
    std::memcpy(d.data(), &crc, 4);
    return d;
}

TEST(ReliableUdp, ShortDatagramsAreMalformed) {
    CRC32_InitTable();
    kntest::CaptureConsole out;
    tagIConsole* saved = g_pConsole;
    g_pConsole = &out;
    // Type 0 is accepted from 8 bytes, types 1 and 2 from 12. Type 2 carries no payload even when
    // it is long enough.
    struct Case {
        uint8_t type;
        size_t length;
        bool payload;
    } cases[] = {{0, 7, false}, {0, 8, true}, {1, 11, false}, {2, 11, false}, {1, 12, true}, {2, 12, false}};
    for (const Case& c : cases) {
        out.text.clear();
        const std::vector<uint8_t> d = Datagram(c.type, c.length);
        // A start value no case can produce, so the end check below fails if the length is not
        // written.
        size_t payload = 99;
        const uint8_t* p = ReliableUDP_Receive(63, d.data(), d.size(), "192.0.2.1", 9, &payload);
        EXPECT_EQ(p != nullptr, c.payload) << int(c.type) << " " << c.length;
        if (p) {
            EXPECT_EQ(p + payload, d.data() + d.size());
        }
        const bool warned = out.text.find("RELY: malformed packet from 192.0.2.1:9") != std::string::npos;
        // A missing payload normally means a warning; the 12-byte type 2 datagram is the
        // exception, being well formed but without payload.
        EXPECT_EQ(warned, !c.payload && !(c.type == 2 && c.length == 12)) << out.text;
    }
    // The capturing console is a local object, so the global must not keep pointing to it after
    // the test.
    g_pConsole = saved;
}

}  // namespace
