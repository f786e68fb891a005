// Broadcast, the IPv6 all-nodes multicast and the address watcher, in
// written games run inside a user and network namespace of their own (a
// child of the test unshares them), with a veth pair (tests/net/
// netns_run.sh), never on the machine's interfaces. A UDP server with
// multicast on broadcasts to its own port and must hear itself both ways:
// from 10.77.0.1 (IPv4 255.255.255.255) and from a link-local fe80::
// address (FF02::1 on each multicast interface).
#include <sched.h>

#include <fstream>
#include <functional>
#include <string>

#include "../common/ShellUtil.h"
#include "NetTestUtil.h"

namespace {

const std::string kSetup = "bash '" + std::string(KN_SOURCE_DIR) + "/tests/net/netns_run.sh' ";

// Runs `body` in a child inside new user and network namespaces (this
// process's user mapped to root there) and gives back its text; a text
// starting with "unshare:" when the namespaces cannot be had.
std::string InNamespace(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "unshare: no pipe";
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string text;
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            text = std::string("unshare: ") + std::strerror(errno);
        } else {
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
            std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
            text = std::system((kSetup + "lo").c_str()) == 0 ? body() : "unshare: lo cannot be brought up";
        }
        for (size_t at = 0; at < text.size();) {
            const ssize_t n = write(fds[1], text.data() + at, text.size() - at);
            if (n <= 0) break;
            at += size_t(n);
        }
        _exit(0);
    }
    close(fds[1]);
    const std::string text = kntest::ReadToEnd(fds[0]);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

// Some sandboxes refuse user namespaces: then the tests skip with the reason.
#define KN_REQUIRE_NETNS()                                                                                  \
    do {                                                                                                    \
        if (!kntest::HaveTool("ip")) {                                                                      \
            if (kntest::InCI()) FAIL() << "ip missing under CI";                                            \
            GTEST_SKIP() << "ip missing";                                                                   \
        }                                                                                                   \
        const std::string why_ =                                                                            \
            InNamespace([] { return std::system((kSetup + "pair").c_str()) == 0 ? "" : "unshare: no veth"; }); \
        if (!why_.empty()) GTEST_SKIP() << "no network namespace with a veth pair here (" << why_ << ")";   \
    } while (0)

// Prints each event's sender; ends the game once one IPv4 and one
// link-local IPv6 sender were seen.
const char* kSeenBothWays =
    "g.ip = ds_map_find_value(g.m, 'ip'); print(ds_map_find_value(g.m, 'type')); print(g.ip); "
    "print(buffer_read(ds_map_find_value(g.m, 'buffer'), 13)); show_debug_message(''); "
    "g.v4 = max(g.v4, sign(string_pos('10.77.0.1', g.ip))); g.v6 = max(g.v6, sign(string_pos('fe80:', g.ip))); "
    "g.both = min(g.v4, g.v6)";

const int kPort = 47000;  // the namespace's ports are all free
const int kReadyPort = 47001;

std::string Create(const std::string& extra) {
    return "g.v4 = 0; g.v6 = 0; g.both = 0; g.srv = network_create_server(1, " + std::to_string(kPort) +
           ", 5); network_set_config(6, g.srv); g.b = buffer_create(4, 0, 1); buffer_write(g.b, 13, 'bc'); " + extra;
}

TEST(Broadcast, ReachesTheIPv4BroadcastAndTheAllNodesGroup) {
    KN_REQUIRE_NETNS();
    const std::string output = InNamespace([] {
        if (std::system((kSetup + "pair").c_str()) != 0) return std::string("veth pair failed");
        const kntest::GameRun run = kntest::RunAsyncGame(
            Create("print(network_send_broadcast(g.srv, " + std::to_string(kPort) +
                   ", g.b, 3)); show_debug_message('')"),
            68, kSeenBothWays, 1000, 120, kntest::IfGlobalEquals("both", 1, "game_end()"));
        return run.error + (run.timedOut ? "TIMED OUT\n" : "") + run.output;
    });
    EXPECT_EQ(output.find("TIMED OUT"), std::string::npos) << output;
    EXPECT_NE(output.find("\n3|\n"), std::string::npos) << output;  // the size: no error
    EXPECT_NE(output.find("3|10.77.0.1|bc|\n"), std::string::npos) << output;
    EXPECT_NE(output.find("3|fe80:"), std::string::npos) << output;
    EXPECT_EQ(output.find("multicast group"), std::string::npos) << output;
    EXPECT_EQ(output.find("Error sending"), std::string::npos) << output;
}

TEST(Broadcast, AnAddressChangeRefreshesTheMulticastScopes) {
    KN_REQUIRE_NETNS();
    // Only lo at first (no multicast interface): the broadcasts of each step
    // reach nobody until the veth pair comes up, which the address watcher
    // notices; then FF02::1 on the new interfaces is heard. The game says it
    // is watching with a datagram to a helper, which then makes the pair.
    const std::string output = InNamespace([] {
        const int ready = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(kReadyPort);
        if (bind(ready, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::string("no ready port");
        const pid_t helper = fork();
        if (helper == 0) {
            pollfd p{ready, POLLIN, 0};
            char c;
            if (poll(&p, 1, 120000) == 1 && recv(ready, &c, 1, 0) >= 0) std::system((kSetup + "pair").c_str());
            _exit(0);
        }
        close(ready);
        const kntest::GameRun run = kntest::RunAsyncGame(
            Create("network_send_udp_raw(g.srv, '127.0.0.1', " + std::to_string(kReadyPort) + ", g.b, 1)"), 68,
            kSeenBothWays, 1000, 120, kntest::IfGlobalEquals("v6", 1, "game_end()"),
            "network_send_broadcast(g.srv, " + std::to_string(kPort) + ", g.b, 3)");
        waitpid(helper, nullptr, 0);
        return run.error + (run.timedOut ? "TIMED OUT\n" : "") + run.output;
    });
    EXPECT_EQ(output.find("TIMED OUT"), std::string::npos) << output;
    const size_t refresh = output.find("Refreshing IPv6 multicast scopes...\n");
    const size_t heard = output.find("3|fe80:");
    ASSERT_NE(refresh, std::string::npos) << output;
    ASSERT_NE(heard, std::string::npos) << output;
    EXPECT_LT(refresh, heard) << output;
    EXPECT_EQ(output.find("multicast group"), std::string::npos) << output;
}

}  // namespace
