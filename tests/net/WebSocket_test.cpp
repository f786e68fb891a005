// WebSocket end to end against a Python peer (RFC 6455, stdlib only): the
// runner's client against its server and its client against the runner's
// server, in one game; plus the URL form and the frame sizes.
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "NetTestUtil.h"
#include "data/Async_Request.h"
#include "net/WebSocket.h"
#include "net/zqSocket.h"

namespace {

TEST(WebSocket, BothSidesInteroperateWithAPythonPeer) {
    const int gamePort = kntest::FreePort(SOCK_STREAM);
    kntest::PythonPeer peer("ws_peer.py", {kConnectString, kntest::Hex(kHandshakeWordA), kntest::Hex(kHandshakeWordB),
                                           kntest::Hex(kHandshakeWordC), kntest::Hex(kHandshakeWordD), std::to_string(gamePort)});
    ASSERT_GT(peer.Port(), 0);
    const std::string create =
        "g.srv = network_create_server(6, " + std::to_string(gamePort) +
        ", 5); g.c = network_create_socket(6); g.r = network_connect_raw(g.c, 'ws://127.0.0.1:" +
        std::to_string(peer.Port()) + "/path?x=1', 0); g.b = buffer_create(2, 0, 1); buffer_write(g.b, 13, 'yo'); "
        "g.n = network_send_raw(g.c, g.b, 2, 2); print(g.r); print(g.n); show_debug_message('')";
    const std::string onEvent =
        "g.t = ds_map_find_value(g.m, 'type'); print(g.t); print(ds_map_find_value(g.m, 'id')); "
        "print(ds_map_find_value(g.m, 'message_type'))";
    const std::string onData = kntest::IfGlobalEquals(
        "t", 3, "print(buffer_read(ds_map_find_value(g.m, 'buffer'), 13))") + kntest::ExprCompiler("show_debug_message('')").Compile();
    const kntest::GameRun run = kntest::RunAsyncGame(create, 68, onEvent, 6, 120, onData);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_FALSE(run.timedOut) << run.output;
    std::vector<std::string> lines;
    for (std::string line; !(line = peer.ReadLine(3000)).empty();) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string found;
    for (const std::string& l : lines) found += l + "\n";
    EXPECT_EQ(found,
              "client key length 16\nclient pong masked=True\nclient request GET /path?x=1 HTTP/1.1\n"
              "client text masked=True yo\ndone\nserver accept ok\nserver confirm True\n"
              "server connect string True masked=False\nserver pong True\nserver status HTTP/1.1 101 Switching "
              "Protocols\n");
    EXPECT_NE(run.output.find("0|2|\n"), std::string::npos) << run.output;
    // Our client: a text message and a binary one in three fragments.
    EXPECT_NE(run.output.find("3|1|2|hello|\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("3|1|1|abcdefghi|\n"), std::string::npos) << run.output;
    // Our server: the peer's client after the handshake, its packets, its close.
    EXPECT_NE(run.output.find("3|2|1|hi|\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("3|2|2|txt|\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Socket(2): Connection closed, error code 1001.\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("WebSocket connection closed, error code 1000.\n"), std::string::npos) << run.output;
}

// A burst into the raw WebSocket server far larger than one read: hundreds
// of masked frames of every size in one send, a 200 KB one among them and a
// message in three fragments, all of it arriving while the server is not
// looking. Every message comes out whole, in order, byte for byte.
// A raw client connected to the server on port and sent the sample upgrade
// request, with the server stepped until the answer's header is in (or about
// two seconds have passed); the socket, or -1 when it could not connect.
int UpgradedRawClient(zqServer& server, int port, std::string* answer) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (send(fd, get.data(), get.size(), MSG_NOSIGNAL) != ssize_t(get.size())) {
        close(fd);
        return -1;
    }
    for (int i = 0; i < 400 && answer->find("\r\n\r\n") == std::string::npos; ++i) {
        server.Process();
        char buf[512];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) answer->append(buf, size_t(n));
        else usleep(5000);
    }
    return fd;
}

// What a logging server hands out: each message's bytes, and "closed" when a
// client's close is seen.
std::vector<std::string>& ServerLog() {
    static std::vector<std::string> log;
    return log;
}

// A ws server on port whose messages and closes go to ServerLog (cleared).
bool StartLoggingServer(zqServer& server, int port) {
    if (server.Init(eSocketType_ws, port, 5, false) != 0) return false;
    server.SetId(0);
    static const zqDebugHooks hooks = {
        [](zqSocket*, const uint8_t* data, size_t length) {
            ServerLog().emplace_back(reinterpret_cast<const char*>(data), length);
        },
        nullptr, [](zqSocket*) { ServerLog().emplace_back("closed"); }};
    server.m_debugHooks = &hooks;
    ServerLog().clear();
    return true;
}

TEST(WebSocket, ABurstLargerThanAReadComesOutWholeAndInOrder) {
    kntest::BuiltinHarness_Init();
    const int port = kntest::FreePort(SOCK_STREAM);
    zqServer server(true);
    ASSERT_TRUE(StartLoggingServer(server, port));

    std::string answer;
    const int fd = UpgradedRawClient(server, port, &answer);
    ASSERT_GE(fd, 0);
    ASSERT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << answer;

    std::vector<std::string> want;
    std::vector<uint8_t> wire;
    uint32_t seed = 99;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    auto payload = [&](size_t n) {
        std::string p(n, '\0');
        for (char& c : p) c = char(next() >> 24);
        return p;
    };
    // A masked client frame as any peer writes one.
    auto frame = [&](uint8_t first, const std::string& p) {
        std::vector<uint8_t> f;
        WebSocket_AppendFrame(&f, p.data(), p.size(), true, false);
        f[0] = first;
        wire.insert(wire.end(), f.begin(), f.end());
    };
    for (int i = 0; i < 400; ++i) {
        const size_t n = i == 200 ? 200000 : size_t(next() % 3000);
        want.push_back(payload(n));
        frame(0x82, want.back());
    }
    const std::string a = payload(10), b = payload(70000), c = payload(5);
    want.push_back(a + b + c);
    frame(0x02, a);
    frame(0x00, b);
    frame(0x80, c);
    want.push_back(payload(1));
    frame(0x82, want.back());
    // All of it queued in the kernel before the server reads any.
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    size_t sent = 0;
    for (int i = 0; i < 2000 && ServerLog().size() < want.size(); ++i) {
        if (sent < wire.size()) {
            const ssize_t n = send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += size_t(n);
            if (sent < wire.size()) {
                server.Process();
                continue;
            }
        }
        server.Process();
        if (ServerLog().size() < want.size()) usleep(2000);
    }
    ASSERT_EQ(ServerLog().size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(ServerLog()[i], want[i]) << "message " << i;
    close(fd);
    server.m_debugHooks = nullptr;
    Network_FreeAllSockets();
    AsyncRequests_Shutdown();
}

// A flood of small messages and at once the peer's close. A step takes a
// bounded share of a flood and leaves the rest in the kernel for the next
// steps: every message still comes out whole and in order, and the close is
// seen only after the last of them.
TEST(WebSocket, AFloodOverManyStepsKeepsItsOrderAndItsCloseComesLast) {
    kntest::BuiltinHarness_Init();
    const int port = kntest::FreePort(SOCK_STREAM);
    zqServer server(true);
    ASSERT_TRUE(StartLoggingServer(server, port));

    std::string answer;
    const int fd = UpgradedRawClient(server, port, &answer);
    ASSERT_GE(fd, 0);
    ASSERT_NE(answer.find("\r\n\r\n"), std::string::npos) << answer;

    // Small messages (many to a read) and 1 KiB ones (a few reads a step).
    std::vector<std::string> want;
    std::vector<uint8_t> wire;
    for (int i = 0; i < 6000; ++i) {
        std::string p = std::to_string(i) + ":";
        p.resize(i < 3000 ? 40 : 1024, char('a' + i % 26));
        WebSocket_AppendFrame(&wire, p.data(), p.size(), true, false);
        want.push_back(std::move(p));
    }
    want.push_back("closed");
    size_t sent = 0;
    int steps = 0;
    for (int i = 0; i < 4000 && (ServerLog().empty() || ServerLog().back() != "closed"); ++i) {
        if (sent < wire.size()) {
            const ssize_t n = send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += size_t(n);
            if (sent == wire.size()) close(fd);
        }
        const size_t before = ServerLog().size();
        server.Process();
        if (ServerLog().size() > before) ++steps;
        else if (sent == wire.size()) usleep(1000);
    }
    ASSERT_EQ(ServerLog().size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(ServerLog()[i], want[i]) << "entry " << i;
    EXPECT_GT(steps, 2);
    if (sent < wire.size()) close(fd);
    server.m_debugHooks = nullptr;
    Network_FreeAllSockets();
    AsyncRequests_Shutdown();
}

// Unmasking: RFC 6455's masked "Hello" (section 5.7), then every length
// to past two 32-byte blocks and a few long ones, starting at every offset
// of a word, against the definition (octet i XOR key octet i mod 4); the
// bytes around the payload stay as they were.
TEST(WebSocket, UnmaskingFollowsTheDefinitionAtEveryLengthAndOffset) {
    uint8_t frame[] = {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
    WebSocketFrameHeader h;
    ASSERT_EQ(WebSocket_ReadFrame(frame, sizeof frame, &h), 1);
    WebSocket_Unmask(frame + h.headerSize, size_t(h.length), h.key);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame) + 6, 5), "Hello");
    const uint8_t key[4] = {0x9d, 0x01, 0xe7, 0x52};
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 72; ++n) lengths.push_back(n);
    for (size_t n : {1024u, 1031u, 4093u}) lengths.push_back(n);
    for (size_t n : lengths)
        for (size_t offset = 0; offset < 8; ++offset) {
            std::vector<uint8_t> bytes(n + offset + 8);
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + 7);
            std::vector<uint8_t> want = bytes;
            for (size_t i = 0; i < n; ++i) want[offset + i] ^= key[i % 4];
            WebSocket_Unmask(bytes.data() + offset, n, key);
            ASSERT_EQ(bytes, want) << "length " << n << " offset " << offset;
        }
}

TEST(WebSocket, UrlsFramesAndTheAcceptKey) {
    struct Case {
        const char* text;
        bool secureDefault;
        bool ok;
        bool secure;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"ws://h", false, true, false, "h", 80, "/"},
        {"wss://h:8443/a?b=1", false, true, true, "h", 8443, "/a?b=1"},
        {"ws://h:8080", false, true, false, "h", 8080, "/"},
        {"h/x", true, true, true, "h", 443, "/x"},
        {"h:99999/x", false, false, false, "", 0, ""},
        {"ftp://h/x", false, false, false, "", 0, ""},
        {"ws://:80/x", false, false, false, "", 0, ""},
        {"ws://h:/x", false, false, false, "", 0, ""},
        {"ws://h:80x", false, false, false, "", 0, ""},
    };
    for (const Case& c : cases) {
        WebSocketURL u;
        std::string error;
        ASSERT_EQ(u.Parse(c.text, c.secureDefault, &error), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(error, std::string("Invalid WebSocket URL '") + c.text + "'");
            continue;
        }
        EXPECT_EQ(u.secure, c.secure) << c.text;
        EXPECT_EQ(u.host, c.host) << c.text;
        EXPECT_EQ(u.port, c.port) << c.text;
        EXPECT_EQ(u.path, c.path) << c.text;
    }
    // RFC 6455, section 1.3.
    EXPECT_EQ(WebSocket_AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // Section 5.7: an unmasked text frame "Hello".
    std::vector<uint8_t> f;
    WebSocket_AppendFrame(&f, "Hello", 5, false, true);
    EXPECT_EQ(f, (std::vector<uint8_t>{0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}));
    // A masked one decodes back to the same payload.
    f.clear();
    WebSocket_AppendFrame(&f, "Hello", 5, true, true);
    WebSocketFrameHeader h;
    ASSERT_EQ(WebSocket_ReadFrame(f.data(), f.size(), &h), 1);
    EXPECT_TRUE(h.masked && h.fin && h.opcode == 1 && h.length == 5 && h.headerSize == 6);
    WebSocket_Unmask(f.data() + 6, 5, h.key);
    EXPECT_EQ(std::string(f.begin() + 6, f.end()), "Hello");
    for (const auto& [len, header] : std::vector<std::pair<size_t, size_t>>{{125, 2}, {126, 4}, {65535, 4}, {65536, 10}}) {
        EXPECT_EQ(WebSocket_FrameSize(len, false), len + header);
        EXPECT_EQ(WebSocket_FrameSize(len, true), len + header + 4);
    }
    // A header announcing more than the cap is refused before any byte of it is read.
    const uint8_t huge[10] = {0x82, 127, 0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(WebSocket_ReadFrame(huge, sizeof huge, &h), -1);
    const uint8_t partial[4] = {0x82, 126, 0x01};
    EXPECT_EQ(WebSocket_ReadFrame(partial, 3, &h), 0);
}

}  // namespace
