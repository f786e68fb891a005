// WebSocket interoperability with outside implementations: python3's
// websockets and node's ws (Debian packages). In one game their client talks
// to the runner's raw WebSocket server and the runner's client to their
// server: text, binary and fragmented messages, ping with a payload → pong
// carrying it back, the close handshake with a code, the subprotocol.
// Without the peer the test skips, and fails under CI.
#include <algorithm>
#include <string>
#include <vector>

#include "../common/ShellUtil.h"
#include "NetTestUtil.h"

namespace {

struct Peer {
    const char* name;
    const char* script;
    std::vector<std::string> interpreter;
    const char* probe;  // a shell command that succeeds when the peer's library is there
};

const Peer kPeers[] = {
    // The Debian package installs into the system interpreter's path.
    {"python3-websockets", "ws_interop.py", {"/usr/bin/python3"}, "/usr/bin/python3 -c 'import websockets'"},
    {"node-ws", "ws_interop.js", {"env", "NODE_PATH=/usr/share/nodejs", "node"},
     "NODE_PATH=/usr/share/nodejs node -e \"require('ws')\""},
};

void PrintTo(const Peer& p, std::ostream* os) { *os << p.name; }

class WsInterop : public ::testing::TestWithParam<Peer> {};

TEST_P(WsInterop, BothDirections) {
    const Peer& peerKind = GetParam();
    int rc = -1;
    kntest::Shell(std::string(peerKind.probe) + " >/dev/null 2>&1", &rc);
    if (rc != 0) {
        if (kntest::InCI()) FAIL() << peerKind.name << " missing under CI";
        GTEST_SKIP() << peerKind.name << " missing";
    }
    const int gamePort = kntest::FreePort(SOCK_STREAM);
    kntest::PythonPeer peer(peerKind.script, {std::to_string(gamePort)}, peerKind.interpreter);
    ASSERT_GT(peer.Port(), 0);
    const std::string create =
        "g.srv = network_create_server_raw(6, " + std::to_string(gamePort) +
        ", 5); g.c = network_create_socket(6); network_set_config(5, g.c, 'kn.proto'); "
        "g.r = network_connect_raw(g.c, 'ws://127.0.0.1:" + std::to_string(peer.Port()) +
        "/interop?q=1', 0); g.b = buffer_create(2, 0, 1); buffer_write(g.b, 13, 'yo'); "
        "g.b2 = buffer_create(3, 0, 1); buffer_write(g.b2, 1, 1); buffer_write(g.b2, 1, 2); buffer_write(g.b2, 1, 3); "
        "print(g.r); print(network_send_raw(g.c, g.b, 2, 2)); print(network_send_raw(g.c, g.b2, 3, 1)); "
        "show_debug_message('')";
    const std::string onEvent =
        "g.t = ds_map_find_value(g.m, 'type'); print(g.t); print(ds_map_find_value(g.m, 'id')); "
        "print(ds_map_find_value(g.m, 'message_type'))";
    const std::string onData =
        kntest::IfGlobalEquals("t", 3,
                               "print(buffer_base64_encode(ds_map_find_value(g.m, 'buffer'), 0, "
                               "ds_map_find_value(g.m, 'size')))") +
        kntest::ExprCompiler("show_debug_message('')").Compile();
    const kntest::GameRun run = kntest::RunAsyncGame(create, 68, onEvent, 7, 120, onData);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_FALSE(run.timedOut) << run.output;

    std::vector<std::string> lines;
    for (std::string line; !(line = peer.ReadLine(5000)).empty();) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string found;
    for (const std::string& l : lines) found += l + "\n";
    EXPECT_EQ(found, std::string("client close answered 4001\nclient pong ok\nclient subprotocol None\n"
                                     "done\nserver close answered 4000\nserver got bytes 010203\nserver got str 'yo'\n"
                         "server path /interop?q=1\nserver pong ok\nserver subprotocol kn.proto\n"))
        << run.output;

    // The runner's sends, then what its server and its client received.
    EXPECT_NE(run.output.find("0|2|3|\n"), std::string::npos) << run.output;
    const char* expected[] = {
        "1|0|undefined|\n",                  // their client admitted (the server's id)
        "3|2|2|aGVsbG8=|\n",                 // "hello" as text
        "3|2|1|AAH+/w==|\n",                 // 00 01 fe ff as binary
        "3|2|2|ZnJhZ21lbnRlZA==|\n",         // "fragmented" from three frames
        "Socket(2): Connection closed, error code 4001.\n",
        "2|0|undefined|\n",                  // gone after the close handshake
        "3|1|2|d2VsY29tZQ==|\n",             // "welcome"
        "3|1|1|YWJjZGVmZ2hp|\n",             // "abcdefghi" from three frames
        "WebSocket connection closed, error code 4000.\n",
    };
    for (const char* e : expected) EXPECT_NE(run.output.find(e), std::string::npos) << e << run.output;
}

INSTANTIATE_TEST_SUITE_P(Peers, WsInterop, ::testing::ValuesIn(kPeers),
                         [](const ::testing::TestParamInfo<Peer>& i) {
                             std::string n = i.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

}  // namespace
