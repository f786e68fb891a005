// TLS for wss: certificates made by the openssl tool for a test CA, the
// name check against them, and a game that talks wss to a Python TLS server
// and gives up on one that never answers.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "NetTestUtil.h"
#include "net/Tls.h"

namespace {

// Asks the shell rather than running the tool, so a tool that is present does no work here; a
// nonzero status from command -v means it was not found on the PATH.
bool ToolMissing(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0;
}

// Makes ca.pem and one leaf certificate per name in dir; false on failure.
bool MakeCertificates(const std::string& dir) {
    // Shared by the CA and the leaves: a fresh P-256 key each, with -nodes so that no passphrase
    // prompt can stall the run.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // One shell line joined by && throughout, so the first failing step stops the rest and its
    // status reaches the return below.
    std::string cmd = "cd '" + dir + "' && openssl req -x509" + key +
                      "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Net Test CA' 2>/dev/null";
    struct Leaf {
        const char* name;
        const char* subject;
        // Null leaves the certificate without a subjectAltName, so only its CN can name the host.
        const char* san;
    } leaves[] = {
        {"san", "/CN=other.example", "DNS:localhost"},
        {"cn", "/CN=localhost", nullptr},
        {"wild", "/CN=other.example", "DNS:*.localhost"},
        {"sanother", "/CN=localhost", "DNS:other.example"},
        {"dot", "/CN=other.example", "DNS:localhost."},
    };
    for (const Leaf& l : leaves) {
        const std::string n = l.name;
        cmd += " && openssl req" + key + "-keyout " + n + ".key -out " + n + ".csr -subj '" + l.subject +
               "' 2>/dev/null";
        // The doubled backslash leaves \n for the shell's printf to turn into the newline.
        if (l.san) cmd += " && printf 'subjectAltName=" + std::string(l.san) + "\\n' > " + n + ".ext";
        cmd += " && openssl x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + n +
               ".pem" + (l.san ? " -extfile " + n + ".ext" : std::string()) + " 2>/dev/null";
    }
    return std::system(cmd.c_str()) == 0;
}

class Tls : public ::testing::Test {
protected:
    // Stays empty when the tool is missing or a certificate could not be made; SetUp tells the two
    // apart by checking the tool first.
    static std::string s_dir;
    static void SetUpTestSuite() {
        if (ToolMissing("openssl")) return;
        s_dir = kntest::HarnessScratchDir();
        if (!MakeCertificates(s_dir)) s_dir.clear();
    }
    void SetUp() override {
        if (ToolMissing("openssl")) {
            // A missing tool fails under CI, where a skip could go unnoticed, and only skips
            // elsewhere.
            if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "openssl tool missing";
            GTEST_SKIP() << "openssl tool missing";
        }
        ASSERT_FALSE(s_dir.empty()) << "certificates could not be made";
    }
};
std::string Tls::s_dir;

// Returns the name check's own result, or -1 when the file cannot be opened, which no case below
// expects.
int Validate(const std::string& file, const char* host) {
    FILE* f = std::fopen(file.c_str(), "r");
    if (!f) return -1;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    const int r = Cert_ValidateHostname(host, cert);
    X509_free(cert);
    return r;
}

TEST_F(Tls, CertificateNamesAreMatchedWithoutWildcards) {
    // Result 0 is a match and 1 a mismatch. Where a SAN exists the CN no longer counts: "san"
    // refuses other.example and "sanother" refuses localhost, though each has that very name as
    // its CN.
    struct Case {
        const char* leaf;
        const char* host;
        int result;
    } cases[] = {
        {"san", "localhost", 0},       {"san", "LOCALHOST.", 0},     {"san", "other.example", 1},
        {"cn", "localhost", 0},        {"cn", "localhost2", 1},      {"wild", "a.localhost", 1},
        {"sanother", "localhost", 1},  {"dot", "localhost", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(Validate(s_dir + "/" + c.leaf + ".pem", c.host), c.result) << c.leaf << " " << c.host;
    EXPECT_EQ(Cert_ValidateHostname("localhost", nullptr), 4);
    // An empty name matches nothing, while one trailing dot and letter case are ignored: "a."
    // matches "A".
    EXPECT_FALSE(Cert_HostMatch("", 0, "a", 1));
    EXPECT_TRUE(Cert_HostMatch("a.", 2, "A", 1));
}

TEST_F(Tls, WssTalksToATlsServerAndGivesUpOnASilentOne) {
    // The peer presents the "san" certificate, whose SAN is the localhost that the game dials.
    kntest::PythonPeer peer("tls_peer.py", {s_dir + "/san.pem", s_dir + "/san.key"});
    ASSERT_GT(peer.Port(), 0);
    // The second port follows the first on the peer's first line; the helper
    // read only the first number.
    ASSERT_EQ(setenv("SSL_CERT_FILE", (s_dir + "/ca.pem").c_str(), 1), 0);
    // The sockets get ids 0 and 1 in order of creation, which the expected output relies on: g.c
    // talks to the TLS port, g.s to the silent one.
    const std::string create =
        "network_set_config(0, 2500); g.c = network_create_socket(7); g.r = network_connect_raw(g.c, "
        "'wss://localhost:" + std::to_string(peer.Port()) + "/', 0); g.s = network_create_socket(7); "
        "g.a = network_connect_raw_async(g.s, 'localhost:" + std::to_string(peer.SecondPort()) +
        "', 0); print(g.r); print(g.a); show_debug_message('')";
    const std::string onEvent =
        "g.t = ds_map_find_value(g.m, 'type'); print(g.t); print(ds_map_find_value(g.m, 'id')); "
        "print(ds_map_find_value(g.m, 'succeeded')); print(ds_map_find_value(g.m, 'message_type'))";
    // Only type 3 events have their buffer read, adding a fifth field; the empty debug message
    // then ends the line for every type.
    const std::string onData =
        kntest::IfGlobalEquals("t", 3, "print(buffer_read(ds_map_find_value(g.m, 'buffer'), 13))") +
        kntest::ExprCompiler("show_debug_message('')").Compile();
    const kntest::GameRun run = kntest::RunAsyncGame(create, 68, onEvent, 2, 120, onData);
    // The environment belongs to the whole process, so this comes before the first assertion that
    // could return early and leave the test CA set for later tests.
    unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_FALSE(run.timedOut) << run.output;
    EXPECT_NE(run.output.find("0|1|\n"), std::string::npos) << run.output;
    // Fields are type, id, succeeded, message_type and payload; a data event has no succeeded key,
    // hence undefined.
    EXPECT_NE(run.output.find("3|0|undefined|2|secure|\n"), std::string::npos) << run.output;
    // Whichever clock runs out first: the connection's or the TLS handshake's.
    EXPECT_TRUE(run.output.find("Socket(1): SSL handshake expired") != std::string::npos ||
                run.output.find("Socket(1): WebSocket connection timed out") != std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("called before handshake completed"), std::string::npos) << run.output;
    // The silent socket's connect event: type 4, id 1, succeeded 0, and no payload field since the
    // type is not 3.
    EXPECT_NE(run.output.find("4|1|0|undefined|\n"), std::string::npos) << run.output;
}

}  // namespace
