// Sockets and servers in written games on loopback, and the socket table's
// limits and argument errors called in process.
#include <string>

#include "NetTestUtil.h"
#include "net/zqSocket.h"

namespace {

// Checks sockets in two ways. The first three tests run written games that open servers and
// clients on loopback ports and print their asynchronous events; the expected lines contain exact
// handles, so they depend on the order in which the scripts create sockets. The last test calls
// the builtins in process to reach the table's limits and error texts, emptying the table between
// its stages. The statements below are shared by the two connection tests and also leave the event
// type in g.t, where later code of the same event can test it.
const char* kPrintConnectEvent =
    "g.t = ds_map_find_value(g.m, 'type'); print(g.t); print(ds_map_find_value(g.m, 'id')); "
    "print(ds_map_find_value(g.m, 'socket')); print(ds_map_find_value(g.m, 'ip')); "
    "print(ds_map_find_value(g.m, 'succeeded')); show_debug_message('')";

// The server takes one client. The first connect succeeds, the second is refused, and destroying
// the first client raises a type 2 event. The code added for that type then connects a third
// socket, which must be admitted, so the run ends after three events: connect, disconnect,
// connect.
TEST(Sockets, ServerWithOneClientAdmitsRefusesAndReadmits) {
    const std::string port = std::to_string(kntest::FreePort(SOCK_STREAM));
    const std::string connect = "network_connect(g.c3, '127.0.0.1', " + port + ")";
    // Handles in order: the server gets 0, g.c1 gets 1, the server's side of that connection 2,
    // and g.c2 gets 3.
    const std::string create =
        "network_set_config(0, 1000); g.srv = network_create_server(0, " + port +
        ", 1); g.c1 = network_create_socket(0); g.r1 = network_connect(g.c1, '127.0.0.1', " + port +
        "); g.c2 = network_create_socket(0); g.r2 = network_connect(g.c2, '127.0.0.1', " + port +
        "); network_destroy(g.c1); print(g.r1); print(g.r2); show_debug_message('')";
    // Once the first client is gone a new one is admitted again.
    const kntest::GameRun run = kntest::RunAsyncGame(
        create, 68, kPrintConnectEvent, 3, 120,
        kntest::IfGlobalEquals("t", 2,
                               "g.c3 = network_create_socket(0); g.r3 = " + connect + "; print(g.r3); show_debug_message('')"));
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_FALSE(run.timedOut) << run.output;
    // The results of the two connects, 0 for the admitted client and -1 for the refused one.
    EXPECT_NE(run.output.find("0|-1|\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Client Refused: 127.0.0.1\n"), std::string::npos) << run.output;
    // Socket 3 is g.c2: the refused client sees its handshake run out of time.
    EXPECT_NE(run.output.find("Socket(3): Handshake step 1 timed out"), std::string::npos) << run.output;
    const size_t first = run.output.find("1|0|2|127.0.0.1|undefined|\n");
    const size_t gone = run.output.find("2|0|2|127.0.0.1|undefined|\n");
    // Searched from the disconnect on, because the first connect printed the same text. Handles 1
    // and 2 are free by then, so g.c3 takes 1 and the server's side is 2 again.
    const size_t again = run.output.find("1|0|2|127.0.0.1|undefined|\n", gone == std::string::npos ? 0 : gone);
    ASSERT_NE(first, std::string::npos) << run.output;
    ASSERT_NE(gone, std::string::npos) << run.output;
    EXPECT_NE(again, std::string::npos) << run.output;
    // The result of the third connect stands on a line of its own; the leading newline keeps
    // longer lines that end in 0 from matching.
    EXPECT_NE(run.output.find("\n0|\n", gone == std::string::npos ? 0 : gone), std::string::npos) << run.output;
    EXPECT_LT(first, gone);
}

TEST(Sockets, AsynchronousConnectsReportTheirOutcome) {
    // Nothing in the game listens on this port, so the connect to it has to fail.
    const std::string closed = std::to_string(kntest::FreePort(SOCK_STREAM));
    const std::string open = std::to_string(kntest::FreePort(SOCK_STREAM));
    // Handles in order: g.s is 0, the raw server 1, g.r 2, and the server's side of the raw
    // connection 3.
    const std::string create =
        "network_set_config(0, 3000); g.s = network_create_socket(0); g.r1 = network_connect_async(g.s, "
        "'127.0.0.1', " + closed + "); g.srv = network_create_server_raw(0, " + open +
        ", 5); g.r = network_create_socket(0); g.r2 = network_connect_raw_async(g.r, '127.0.0.1', " + open +
        "); print(g.r1); print(g.r2); show_debug_message('')";
    const kntest::GameRun run = kntest::RunAsyncGame(create, 68, kPrintConnectEvent, 3);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_FALSE(run.timedOut) << run.output;
    // An asynchronous connect returns its socket's handle at once, here 0 and 2, even for the port
    // where it will fail; the outcome comes in a type 4 event.
    EXPECT_NE(run.output.find("0|2|\n"), std::string::npos) << run.output;
    // The closed port fails, the raw connect stands without any handshake,
    // and the raw server announces its client at once.
    EXPECT_NE(run.output.find("4|0|0|127.0.0.1|0|\n"), std::string::npos) << run.output;
    // Type 4, id and socket 2, succeeded 1. The three events are searched for independently, since
    // their order is not fixed.
    EXPECT_NE(run.output.find("4|2|2|127.0.0.1|1|\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("1|1|3|127.0.0.1|undefined|\n"), std::string::npos) << run.output;
    // This text must be missing from the whole run: one connect never reaches a listener and the
    // other is raw.
    EXPECT_EQ(run.output.find("Starting KNS handshake"), std::string::npos) << run.output;
}

TEST(Sockets, DatagramServerPostsOneEventPerDatagram) {
    const std::string port = std::to_string(kntest::FreePort(SOCK_DGRAM));
    const std::string create =
        "g.srv = network_create_server(1, " + port + ", 5); g.u = network_create_socket(1); "
        "g.b = buffer_create(5, 0, 1); buffer_write(g.b, 13, 'hello'); print(network_send_udp(g.u, '127.0.0.1', " +
        port + ", g.b, 5)); print(network_send_udp_raw(g.u, 'localhost', " + port +
        ", g.b, 5)); show_debug_message('')";
    // Ends after two events, one for each send.
    const kntest::GameRun run = kntest::RunAsyncGame(
        create, 68,
        "g.buf = ds_map_find_value(g.m, 'buffer'); print(ds_map_find_value(g.m, 'type')); "
        "print(ds_map_find_value(g.m, 'id')); print(ds_map_find_value(g.m, 'size')); "
        "print(buffer_read(g.buf, 13)); print(ds_map_find_value(g.m, 'ip')); show_debug_message('')",
        2);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_FALSE(run.timedOut) << run.output;
    // The first send returns 17, the 5 bytes of payload plus a 12-byte header; the raw send
    // returns just the 5.
    EXPECT_NE(run.output.find("17|5|\n"), std::string::npos) << run.output;
    // With and without the header the server's event carries the 5 bytes.
    const size_t a = run.output.find("3|0|5|hello|127.0.0.1|\n");
    // Asserted because the next search starts at a + 1, which would wrap to 0 if a were npos.
    ASSERT_NE(a, std::string::npos) << run.output;
    EXPECT_NE(run.output.find("3|0|5|hello|127.0.0.1|\n", a + 1), std::string::npos) << run.output;
}

// The socket table is shared by the whole process, so it is emptied after each test; sockets left
// open would shift the handles the next one expects.
class SocketTable : public ::testing::Test {
protected:
    void SetUp() override { kntest::BuiltinHarness_Init(); }
    void TearDown() override { Network_FreeAllSockets(); }
};

TEST_F(SocketTable, LimitsAndArgumentErrors) {
    // 64 sockets fit; the 65th is refused; a freed handle is reused first.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(kntest::CallBuiltin("network_create_socket", "0").real, i);
    // The table is full at this point, so handle 5, destroyed next, is the only one the following
    // create can return.
    EXPECT_EQ(kntest::CallBuiltin("network_create_socket", "0").error, "Cannot allocate any more sockets");
    kntest::CallBuiltin("network_destroy", "5");
    EXPECT_EQ(kntest::CallBuiltin("network_create_socket", "0").real, 5);
    // Handle numbers start again from 0 here, which the exact values further down rely on.
    Network_FreeAllSockets();

    const std::string port = std::to_string(kntest::FreePort(SOCK_STREAM));
    // Handles 64 and -1 lie outside the table, while 40 is within it but unused; both kinds give
    // the same error.
    struct Case {
        const char* name;
        std::string args;
        std::string error;
    } cases[] = {
        {"network_create_server", "0 " + port + " 1015",
         "Maximum number of clients for server must be less than 1014 on this platform"},
        {"network_create_server", "0 " + port + " 0", "Maximum number of clients for server cannot be less than 1"},
        {"network_create_server", "7 " + port + " 5", "Error: WSS not yet implemented"},
        {"network_create_socket", "2", "Error: Bluetooth not yet implemented"},
        {"network_set_config", "9", "network_set_config : unknown parameter"},
        {"network_connect", "64 \"127.0.0.1\" 1", "Illegal socket index"},
        {"network_connect", "-1 \"127.0.0.1\" 1", "Illegal socket index"},
        {"network_connect_raw", "40 \"127.0.0.1\" 1", "Illegal socket index"},
        {"network_send_raw", "0 0 1 3",
         "network_send_raw() - Invalid combined use of network_send_binary and network_send_text"},
        {"network_send_raw", "0 0 1 4", "network_send_raw() - Invalid 'options' parameter"},
    };
    // None of these failing calls may keep a handle, since the server created next is expected to
    // get 0.
    for (const Case& c : cases)
        EXPECT_EQ(kntest::CallBuiltin(c.name, c.args).error, c.error) << c.name << " " << c.args;

    // 1014 is the largest client count accepted; 1015 was refused above.
    EXPECT_EQ(kntest::CallBuiltin("network_create_server", "0 " + port + " 1014").real, 0);
    // A server's handle is not a socket a connect can use.
    EXPECT_EQ(kntest::CallBuiltin("network_connect", "0 \"127.0.0.1\" 1").error, "Illegal socket index");
    EXPECT_EQ(kntest::CallBuiltin("network_create_socket", "0").real, 1);
    // The calls that follow name this buffer by index 0, so it has to be the first one created.
    const kntest::BuiltinResult buf = kntest::CallBuiltin("buffer_create", "16 0 1");
    ASSERT_TRUE(buf.ok);
    // The arguments are socket 1, buffer 0, 16 bytes and option 1, which a plain socket refuses.
    EXPECT_EQ(kntest::CallBuiltin("network_send_raw", "1 0 16 1").error,
              "network_send_raw() - Invalid use of network_send_binary option with non-WebSocket socket");
    // Sends on a dead handle answer -1; a resolve of nonsense the empty text.
    EXPECT_EQ(kntest::CallBuiltin("network_send_packet", "9 0 16").real, -1);
    EXPECT_EQ(kntest::CallBuiltin("network_resolve", "\"localhost\"").text, "127.0.0.1");
    // Creating a socket hands the kernel proper time values and says so.
    EXPECT_EQ(kntest::CallBuiltin("network_create_socket", "1").real, 2);
    // Handle 2 is the socket created just above.
    EXPECT_EQ(kntest::CallBuiltin("network_set_timeout", "2 1500 1500").real, 0);
    // The invalid top-level domain is reserved and never resolves, so this does not depend on the
    // machine's network.
    EXPECT_EQ(kntest::CallBuiltin("network_resolve", "\"no.such.host.invalid\"").text, "");
    // TearDown frees only sockets, so the buffer is released here.
    kntest::CallBuiltin("buffer_delete", "0");
}

}  // namespace
