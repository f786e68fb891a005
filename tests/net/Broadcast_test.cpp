// Broadcast, the IPv6 all-nodes multicast and the address watcher, in
// written games run inside a network namespace of their own (unshare -rn)
// with a veth pair (tests/net/netns_run.sh), never on the machine's
// interfaces. A UDP server with multicast on broadcasts to its own port and
// must hear itself both ways: from 10.77.0.1 (IPv4 255.255.255.255) and from
// a link-local fe80:: address (FF02::1 on each multicast interface).
#include <string>

#include "../common/ShellUtil.h"
#include "NetTestUtil.h"

namespace {

// The namespace and the veth pair, or why they cannot be had: some
// sandboxes forbid user namespaces. Under CI the tools must be there.
std::string NamespaceUnavailable() {
    if (!kntest::HaveTool("unshare") || !kntest::HaveTool("ip")) return "unshare or ip missing";
    int rc = -1;
    const std::string out = kntest::Shell("unshare -rn bash '" + std::string(KN_SOURCE_DIR) +
                                              "/tests/net/netns_run.sh' probe 2>&1",
                                          &rc);
    return rc == 0 ? "" : "no network namespace with a veth pair here (" + out + ")";
}

#define KN_REQUIRE_NETNS()                                                                   \
    do {                                                                                     \
        const std::string why_ = NamespaceUnavailable();                                     \
        if (!why_.empty()) {                                                                 \
            if (kntest::InCI() && why_ == "unshare or ip missing") FAIL() << why_;           \
            GTEST_SKIP() << why_;                                                            \
        }                                                                                    \
    } while (0)

std::string Wrapper(const char* mode) {
    return "unshare -rn bash '" + std::string(KN_SOURCE_DIR) + "/tests/net/netns_run.sh' " + mode;
}

// Prints each event's sender; ends the game once one IPv4 and one
// link-local IPv6 sender were seen.
const char* kSeenBothWays =
    "g.ip = ds_map_find_value(g.m, 'ip'); print(ds_map_find_value(g.m, 'type')); print(g.ip); "
    "print(buffer_read(ds_map_find_value(g.m, 'buffer'), 13)); show_debug_message(''); "
    "g.v4 = max(g.v4, sign(string_pos('10.77.0.1', g.ip))); g.v6 = max(g.v6, sign(string_pos('fe80:', g.ip))); "
    "g.both = min(g.v4, g.v6)";

const std::string kEndWhenBoth = kntest::IfGlobalEquals("both", 1, "game_end()");

std::string Create(int port, const char* extra) {
    return "g.v4 = 0; g.v6 = 0; g.both = 0; g.srv = network_create_server(1, " + std::to_string(port) +
           ", 5); network_set_config(6, g.srv); g.b = buffer_create(4, 0, 1); buffer_write(g.b, 13, 'bc'); " +
           extra;
}

TEST(Broadcast, ReachesTheIPv4BroadcastAndTheAllNodesGroup) {
    KN_REQUIRE_NETNS();
    const int port = 47000;  // the namespace's own ports are all free
    const std::string send = "print(network_send_broadcast(g.srv, " + std::to_string(port) + ", g.b, 3)); "
                             "show_debug_message('')";
    const kntest::GameRun run =
        kntest::RunAsyncGame(Create(port, send.c_str()), 68, kSeenBothWays, 1000, 20, kEndWhenBoth, "", Wrapper("now"));
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_FALSE(run.timedOut) << run.output;
    EXPECT_NE(run.output.find("3|\n"), std::string::npos) << run.output;  // the size, no error
    EXPECT_NE(run.output.find("3|10.77.0.1|bc|\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("3|fe80:"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("multicast group"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Error sending"), std::string::npos) << run.output;
}

TEST(Broadcast, AnAddressChangeRefreshesTheMulticastScopes) {
    KN_REQUIRE_NETNS();
    // Only lo at first (no multicast interface): the broadcasts of each step
    // reach nobody until the veth pair comes up, which the address watcher
    // notices; then FF02::1 on the new interfaces is heard.
    const int port = 47000;
    const std::string step =
        "network_send_broadcast(g.srv, " + std::to_string(port) + ", g.b, 3)";
    const kntest::GameRun run =
        kntest::RunAsyncGame(Create(port, "show_debug_message('NETNS-READY')"), 68, kSeenBothWays, 1000, 20,
                             kntest::IfGlobalEquals("v6", 1, "game_end()"), step, Wrapper("later"));
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_FALSE(run.timedOut) << run.output;
    const size_t refresh = run.output.find("Refreshing IPv6 multicast scopes...\n");
    const size_t heard = run.output.find("3|fe80:");
    ASSERT_NE(refresh, std::string::npos) << run.output;
    ASSERT_NE(heard, std::string::npos) << run.output;
    EXPECT_LT(refresh, heard) << run.output;
    EXPECT_EQ(run.output.find("multicast group"), std::string::npos) << run.output;
}

}  // namespace
