// The live-wallpaper link against a host written here, listening on
// localhost at a port the system gives (both ::1 and 127.0.0.1, as
// "localhost" may resolve to either; the link is pointed at it through
// KN_TEST_WALLPAPER_PORT, so that two test runs on one machine never meet): the ping, two messages in one write, one split over two steps,
// bad JSON, an oversized length word, and the reconnect at the next ping
// turn, all with the link's clock injected.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "../common/BuiltinHarness.h"
#include "../common/CaptureConsole.h"
#include "linux/Wallpaper_Network.h"

namespace {

int64_t s_now = 0;
int64_t FakeClock() { return s_now; }

std::string Message(const std::string& json) {
    std::string m(4, '\0');
    const uint32_t n = uint32_t(json.size());
    for (int i = 0; i < 4; ++i) m[size_t(i)] = char((n >> (8 * i)) & 0xFF);
    return m + json;
}

// A host listening on ::1 and 127.0.0.1, on one port the system chose.
struct Host {
    int listeners[2] = {-1, -1};
    int peer = -1;
    int port = 0;

    bool Listen() {
        for (int attempt = 0; attempt < 64; ++attempt) {
            Close();
            listeners[0] = socket(AF_INET6, SOCK_STREAM, 0);
            listeners[1] = socket(AF_INET, SOCK_STREAM, 0);
            int on = 1;
            setsockopt(listeners[0], IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            sockaddr_in a4{};
            a4.sin_family = AF_INET;
            a4.sin_port = 0;
            a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a4;
            if (bind(listeners[1], (sockaddr*)&a4, sizeof a4) != 0 ||
                getsockname(listeners[1], (sockaddr*)&a4, &len) != 0 || listen(listeners[1], 4) != 0)
                continue;
            port = ntohs(a4.sin_port);
            sockaddr_in6 a6{};
            a6.sin6_family = AF_INET6;
            a6.sin6_port = htons(uint16_t(port));
            a6.sin6_addr = in6addr_loopback;
            // Another program may hold the same number on ::1: take a new one.
            if (bind(listeners[0], (sockaddr*)&a6, sizeof a6) != 0 || listen(listeners[0], 4) != 0) continue;
            setenv("KN_TEST_WALLPAPER_PORT", std::to_string(port).c_str(), 1);
            return true;
        }
        return false;
    }
    std::string Connecting() const { return "Connecting to localhost:" + std::to_string(port) + "...\n"; }
    // Waits for the link to connect (at most tries x 10 ms, while `step` runs).
    template <class F>
    bool Accept(F&& step, int tries = 3000) {
        for (int i = 0; i < tries; ++i) {
            pollfd fds[2] = {{listeners[0], POLLIN, 0}, {listeners[1], POLLIN, 0}};
            if (poll(fds, 2, 10) > 0)
                for (int k = 0; k < 2; ++k)
                    if (fds[k].revents & POLLIN) {
                        if (peer >= 0) close(peer);
                        peer = accept(listeners[k], nullptr, nullptr);
                        return peer >= 0;
                    }
            step();
        }
        return false;
    }
    std::string Read(size_t n) {
        std::string out;
        for (int i = 0; i < 3000 && out.size() < n; ++i) {
            pollfd fd = {peer, POLLIN, 0};
            if (poll(&fd, 1, 10) <= 0) continue;
            char buf[256];
            const ssize_t got = recv(peer, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) break;
            out.append(buf, size_t(got));
        }
        return out;
    }
    void Write(const std::string& bytes) { ASSERT_EQ(send(peer, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
    void Close() {
        if (peer >= 0) close(peer);
        peer = -1;
        for (int& fd : listeners) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }
    ~Host() {
        Close();
        unsetenv("KN_TEST_WALLPAPER_PORT");
    }
};

// Steps the link until `done` holds (the bound only ends a hang).
template <class F>
bool StepUntil(NetworkManager* link, F&& done) {
    for (int i = 0; i < 3000; ++i) {
        link->Process();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct LinkTest : ::testing::Test {
    kntest::CaptureConsole console;
    tagIConsole* saved = nullptr;
    void SetUp() override {
        saved = g_pConsole;
        g_pConsole = &console;
        s_now = int64_t(1) << 40;
    }
    void TearDown() override {
        NetworkManager::Stop();
        g_pConsole = saved;
    }
};

TEST_F(LinkTest, PingMessagesSplitsBadJsonAndReconnect) {
    Host host;
    ASSERT_TRUE(host.Listen()) << "no free loopback port";
    NetworkManager::Start();
    NetworkManager* link = NetworkManager::Get();
    ASSERT_NE(link, nullptr);
    link->SetClock(FakeClock);
    ASSERT_TRUE(host.Accept([] {}));
    link->Process();
    EXPECT_EQ(host.Read(20), Message("{\"type\": \"ping\"}"));
    EXPECT_NE(console.text.find(host.Connecting()), std::string::npos) << console.text;

    // Two messages in one write, handled in order.
    host.Write(Message("{\"type\": \"config_update\", \"value\": {\"speed\": 2}}") +
               Message("{\"type\": \"connected\"}"));
    ASSERT_TRUE(StepUntil(link, [&] { return link->Handled().size() == 2; })) << console.text;
    EXPECT_EQ(link->Handled()[0], "config_update");
    EXPECT_EQ(link->Handled()[1], "connected");

    // One message split over two steps.
    const std::string split = Message("{\"type\": \"subscription_data\", \"value\": [1, 2]}");
    host.Write(split.substr(0, 9));
    StepUntil(link, [&] { return console.text.find("read 9 bytes") != std::string::npos; });
    EXPECT_EQ(link->Handled().size(), 2u);
    host.Write(split.substr(9));
    ASSERT_TRUE(StepUntil(link, [&] { return link->Handled().size() == 3; })) << console.text;
    EXPECT_EQ(link->Handled()[2], "subscription_data");

    // Bad JSON and a non-object: a console line each, the link goes on.
    host.Write(Message("{\"type\": ") + Message("[1, 2]") + Message("{\"type\": \"config_reset\"}"));
    ASSERT_TRUE(StepUntil(link, [&] { return link->Handled().size() == 4; })) << console.text;
    EXPECT_NE(console.text.find("JSON parse error of packet.\n"), std::string::npos);
    EXPECT_NE(console.text.find("Unsupported structure of packet.\n"), std::string::npos);

    // A length word above 16 MiB drops the connection...
    host.Write(std::string("\x01\x00\x00\x02", 4));
    ASSERT_TRUE(StepUntil(link, [&] { return !link->Connected(); })) << console.text;
    // ... which is remade, with a ping, only at the next ping turn.
    link->Process();
    EXPECT_FALSE(link->Connected());
    s_now += NetworkManager::kPingInterval;
    link->Process();
    EXPECT_TRUE(link->Connected());
    ASSERT_TRUE(host.Accept([] {}));
    EXPECT_EQ(host.Read(20), Message("{\"type\": \"ping\"}"));
}

// Without a host: one failed attempt per ping turn, never more.
TEST_F(LinkTest, NoHostOneErrorPerPingTurn) {
    // A port that is bound but never listened on refuses every connection.
    Host closed;
    ASSERT_TRUE(closed.Listen()) << "no free loopback port";
    for (int& fd : closed.listeners) {
        close(fd);
        fd = -1;
    }
    const int refused = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(uint16_t(closed.port));
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(refused, (sockaddr*)&a4, sizeof a4), 0);
    NetworkManager::Start();
    NetworkManager* link = NetworkManager::Get();
    link->SetClock(FakeClock);
    auto errors = [&] {
        size_t n = 0;
        for (const char* what : {"Error connecting socket", "Error sending packet"})
            for (size_t at = console.text.find(what); at != std::string::npos; at = console.text.find(what, at + 1))
                ++n;
        return n;
    };
    // The asynchronous connect fails at the first send or later.
    for (int i = 0; i < 5; ++i) {
        link->Process();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    s_now += NetworkManager::kPingInterval;
    for (int i = 0; i < 5; ++i) link->Process();
    const size_t afterTwoTurns = errors();
    EXPECT_GE(afterTwoTurns, 1u) << console.text;
    EXPECT_LE(afterTwoTurns, 2u) << console.text;
    s_now += NetworkManager::kPingInterval / 2;
    for (int i = 0; i < 5; ++i) link->Process();
    EXPECT_EQ(errors(), afterTwoTurns) << console.text;
    close(refused);
}

// The runner with "-wallpaper" against the host: it connects at start-up
// and handles the host's two messages while the game runs its steps (its
// first ping comes only 10 s after start, so the in-process tests above
// check the ping).
TEST(WallpaperRunner, PingsAndHandlesMessages) {
    Host host;
    ASSERT_TRUE(host.Listen()) << "no free loopback port";
    std::thread hostThread([&] {
        if (!host.Accept([] {}, 12000)) return;
        const std::string two = Message("{\"type\": \"config_update\", \"value\": {}}") + Message("[]");
        send(host.peer, two.data(), two.size(), 0);
    });
    // Step: ends the game after 90 steps.
    const std::string step =
        ".code main_create\n    push.i.e 0\n    pop.v.i global.n\n.end\n"
        ".code main_step\n    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n"
        "    push.v global.n\n    push.i.e 90\n    set.i.v ge\n    bf go_on\n    call.i game_end 0\n    popz.v\n"
        "go_on:\n.end\n";
    const std::string manifest =
        "game WallpaperGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
        "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\nend\n"
        "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\nrooms 0\n";
    const kntest::GameRun run = kntest::RunWrittenGame(manifest, step, "-wallpaper", 120);
    hostThread.join();
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_FALSE(run.timedOut) << run.output;
    EXPECT_NE(run.output.find(host.Connecting()), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("processing message of 38 bytes: {\"type\": \"config_update\", \"value\": {}}.\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Unsupported structure of packet.\n"), std::string::npos) << run.output;
}

}  // namespace
