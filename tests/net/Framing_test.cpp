// Packet framing and the client's peer handshake against a raw Python peer:
// packets cut over several reads or packed into one, malformed headers, and
// the header the runner puts in front of what it sends; and the receive path
// (reads completing a pending packet in place, then unpacking) over a local
// stream pair fed in pieces of every size.
#include <sys/ioctl.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "NetTestUtil.h"
#include "net/zqSocket.h"

namespace {

TEST(Framing, PacketsAcrossReadsTogetherAndMalformed) {
    kntest::PythonPeer peer("kns_peer.py", {kConnectString, kntest::Hex(kHandshakeWordA), kntest::Hex(kHandshakeWordB),
                                            kntest::Hex(kHandshakeWordC), kntest::Hex(kHandshakeWordD)});
    ASSERT_GT(peer.Port(), 0);
    const std::string create = "g.sock = network_create_socket(0); print(network_connect(g.sock, '127.0.0.1', " +
                               std::to_string(peer.Port()) +
                               ")); g.b = buffer_create(100, 0, 1); print(network_send_packet(g.sock, g.b, 100)); "
                               "show_debug_message('')";
    // Each packet is printed and sent back as it came.
    const std::string onData =
        "g.buf = ds_map_find_value(g.m, 'buffer'); print(ds_map_find_value(g.m, 'type')); "
        "print(ds_map_find_value(g.m, 'size')); print(buffer_get_size(g.buf)); "
        "print(network_send_packet(g.sock, g.buf, ds_map_find_value(g.m, 'size'))); show_debug_message('')";
    const kntest::GameRun run = kntest::RunAsyncGame(create, 68, onData, 5);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_FALSE(run.timedOut) << run.output;
    std::string found;
    for (std::string line; !(line = peer.ReadLine(2000)).empty();) found += line + "\n";
    EXPECT_EQ(found,
              "answer ok\nfirst deadc0de 12 100 112\necho deadc0de 12 3 one\necho deadc0de 12 3 two\n"
              "echo deadc0de 12 5 three\nbig deadc0de 12 200000 same\necho deadc0de 12 3 end\n");
    EXPECT_NE(run.output.find("0|112|\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("3|3|3|15|\n3|3|3|15|\n3|5|5|17|\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("3|200000|200000|200012|\n3|3|3|15|\n"), std::string::npos) << run.output;
    const std::string warning =
        "WARNING: Discarding malformed data on socket 0 - are you mixing raw/non-raw network APIs?\n";
    const size_t w1 = run.output.find(warning);
    ASSERT_NE(w1, std::string::npos) << run.output;
    EXPECT_NE(run.output.find(warning, w1 + 1), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Socket(0): Handshake completed.\n"), std::string::npos) << run.output;
}

// Writes the stream in pieces of the given sizes (cycled) and, after each
// piece, reads what is waiting as the stage does and unpacks it: every
// packet comes out whole, in order, byte for byte, whatever the pieces.
TEST(Framing, EveryPacketWholeWhateverTheReads) {
    std::mt19937 rng(11);
    std::vector<std::vector<uint8_t>> sent;
    std::vector<uint8_t> stream;
    for (size_t size : {0, 1, 11, 12, 13, 100, 4096, 65536, 3, 70001, 65536, 65536, 7, 200000, 1, 0, 65535}) {
        std::vector<uint8_t> payload(size);
        for (uint8_t& b : payload) b = uint8_t(rng());
        const uint32_t words[3] = {kPacketMagic, kPacketHeaderSize, uint32_t(size)};
        stream.insert(stream.end(), reinterpret_cast<const uint8_t*>(words), reinterpret_cast<const uint8_t*>(words) + 12);
        stream.insert(stream.end(), payload.begin(), payload.end());
        sent.push_back(std::move(payload));
    }
    struct Case {
        const char* what;
        std::vector<size_t> pieces;
    } cases[] = {
        {"one byte at a time through the headers", {1, 1, 1, 5, 3, 1, 9000}},
        {"a header cut after its size word", {7, 5, 8}},
        {"odd pieces", {4099, 13, 65537, 31}},
        {"large pieces", {150000, 90001}},
        {"packet-sized pieces", {65548}},
        {"the whole stream at once", {stream.size()}},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        int big = 1 << 20;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        zqSocket receiver(0);
        receiver.m_handle = fds[1];
        receiver.AllocRecvBuffer(4096);
        std::vector<std::vector<uint8_t>> got;
        size_t at = 0;
        for (size_t i = 0; at < stream.size(); ++i) {
            const size_t want = std::min(c.pieces[i % c.pieces.size()], stream.size() - at);
            const ssize_t w = send(fds[0], stream.data() + at, want, MSG_DONTWAIT);
            ASSERT_GT(w, 0) << c.what;
            at += size_t(w);
            for (int32_t waiting; (waiting = receiver.GetBytesAvailable()) > 0;) {
                const uint8_t *cursor, *end, *data;
                ASSERT_TRUE(receiver.ReadAvailable(size_t(waiting), &cursor, &end)) << c.what;
                for (size_t length; receiver.UnpackKNS(&cursor, &end, &data, &length);)
                    got.emplace_back(data, data + length);
            }
        }
        ASSERT_EQ(got.size(), sent.size()) << c.what;
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got[i] == sent[i]) << c.what << ", packet " << i;
        EXPECT_TRUE(receiver.m_pending.empty()) << c.what;
        close(fds[0]);
    }
}

}  // namespace
