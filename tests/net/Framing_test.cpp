// Packet framing and the client's peer handshake against a raw Python peer:
// packets cut over several reads or packed into one, malformed headers, and
// the header the runner puts in front of what it sends.
#include <cstdio>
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
    const kntest::GameRun run = kntest::RunAsyncGame(create, 68, onData, 4);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_FALSE(run.timedOut) << run.output;
    std::string found;
    for (std::string line; !(line = peer.ReadLine(2000)).empty();) found += line + "\n";
    EXPECT_EQ(found,
              "answer ok\nfirst deadc0de 12 100 112\necho deadc0de 12 3 one\necho deadc0de 12 3 two\n"
              "echo deadc0de 12 5 three\necho deadc0de 12 3 end\n");
    EXPECT_NE(run.output.find("0|112|\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("3|3|3|15|\n3|3|3|15|\n3|5|5|17|\n"), std::string::npos) << run.output;
    const std::string warning =
        "WARNING: Discarding malformed data on socket 0 - are you mixing raw/non-raw network APIs?\n";
    const size_t w1 = run.output.find(warning);
    ASSERT_NE(w1, std::string::npos) << run.output;
    EXPECT_NE(run.output.find(warning, w1 + 1), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Socket(0): Handshake completed.\n"), std::string::npos) << run.output;
}

}  // namespace
