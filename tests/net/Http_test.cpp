// HTTP requests end to end: games issue requests to a loopback Python
// server and print what their asynchronous events carry.
#include <fstream>
#include <sstream>
#include <string>

#include "NetTestUtil.h"

namespace {

// Runs small written games against a shared loopback Python server and checks two records: the
// lines the games print, and the log of requests the server received. The suite setup starts the
// server once and SetUp empties the log before each test. A test then puts the server's port into
// its Create script, runs the game until the given number of asynchronous events has passed, and
// searches the output. The log is compared as a whole, so a request that should have been refused
// shows up there. ReadFile gives an empty string when the file cannot be opened.
std::string ReadFile(const std::string& path) {
    std::stringstream ss;
    ss << std::ifstream(path, std::ios::binary).rdbuf();
    return ss.str();
}

// One server for all tests of this file (starting Python is slow on a busy
// machine); each test starts with an empty request log.
struct HttpPeer {
    // The order of these members matters: log is built from dir, and the peer is started with log
    // as its argument.
    std::string dir = kntest::HarnessScratchDir();
    std::string log = dir + "/requests.txt";
    kntest::PythonPeer peer{"http_peer.py", {log}};
    // The port is 0 when the peer did not start, so each test asserts a positive port before it
    // builds any address.
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(peer.Port()) + path;
    }
};

class Http : public ::testing::Test {
protected:
    // Static because googletest makes a new fixture object for each test, while the server has to
    // outlive them all.
    static HttpPeer* s_peer;
    static void SetUpTestSuite() { s_peer = new HttpPeer(); }
    static void TearDownTestSuite() {
        delete s_peer;
        s_peer = nullptr;
    }
    // The server keeps running between tests, so lines left by an earlier one would break the
    // whole-file comparisons.
    void SetUp() override { std::ofstream(s_peer->log, std::ios::trunc).flush(); }
};
HttpPeer* Http::s_peer = nullptr;

// Gives one line per event, each value followed by a bar: "1|0|200|hello two|" is request 1,
// status 0, HTTP status 200 and the answer. A key missing from the map prints as undefined.
const char* kPrintEvent =
    "print(ds_map_find_value(g.m, 'id')); print(ds_map_find_value(g.m, 'status')); "
    "print(ds_map_find_value(g.m, 'http_status')); print(ds_map_find_value(g.m, 'result')); "
    "show_debug_message('')";

TEST_F(Http, RequestsRunOneAfterAnotherInOrderAndCarryTheirAnswers) {
    HttpPeer& s = *s_peer;
    ASSERT_GT(s.peer.Port(), 0);
    const std::string create =
        "print(http_get('" + s.Url("/slow/one") + "')); print(http_get('" + s.Url("/text/two") +
        "')); print(http_post_string('" + s.Url("/echo") + "', 'abc')); print(http_post_string('" +
        s.Url("/echo") + "', '')); print(http_get('ftp://127.0.0.1/x')); print(http_get_request_crossorigin()); "
        "show_debug_message('')";
    // Ends after 4 events because only four of the calls are accepted; the ftp one returns -1 and
    // is not expected to post an event. The added statements print one response header on a second
    // line per event.
    const kntest::GameRun run = kntest::RunAsyncGame(
        create, 62, std::string(kPrintEvent) +
                        "; print(ds_map_find_value(ds_map_find_value(g.m, 'response_headers'), 'X-Peer')); "
                        "show_debug_message('')",
        4);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_FALSE(run.timedOut) << run.output;
    // The Create line: ids 0 to 3 for the accepted requests, -1 for the ftp address, then the
    // empty text of the last call.
    EXPECT_NE(run.output.find("0|1|2|3|-1||\n"), std::string::npos) << run.output;
    // One event per request, in the order made, each with its own answer.
    const size_t a = run.output.find("0|0|200|slow one|\nundefined|");
    // The pattern runs into the next line to tie the header to its own answer: yes here, undefined
    // for request 0.
    const size_t b = run.output.find("1|0|200|hello two|\nyes|");
    const size_t c = run.output.find("2|0|200|POST 3 a9993e364706|");
    const size_t d = run.output.find("3|0|200|POST 0 da39a3ee5e6b|");
    ASSERT_NE(a, std::string::npos) << run.output;
    // npos is the largest size_t, so a missing d would still satisfy c < d; each position is
    // therefore checked against npos before the order is compared.
    EXPECT_TRUE(b != std::string::npos && c != std::string::npos && d != std::string::npos && a < b && b < c && c < d)
        << run.output;
    EXPECT_EQ(ReadFile(s.log), "GET /slow/one\nGET /text/two\nPOST /echo\nPOST /echo\n");
    EXPECT_NE(run.output.find("done 1\n"), std::string::npos) << run.output;
}

TEST_F(Http, LargeAnswersBodiesAndBufferDestinations) {
    HttpPeer& s = *s_peer;
    ASSERT_GT(s.peer.Port(), 0);
    // A 300 KB answer as text; a 200 KB POST sent whole; an empty answer;
    // a buffer as destination; a 10-byte buffer body cut by Content-Length.
    const std::string create =
        "http_get('" + s.Url("/big") + "'); http_post_string('" + s.Url("/echo") +
        "', string_repeat('x', 200000)); http_get('" + s.Url("/empty") +
        "'); g.dest = buffer_create(1, 1, 1); http_request('" + s.Url("/big") +
        "', 'GET', -1, g.dest); g.body = buffer_create(10, 0, 1); buffer_write(g.body, 13, 'abcdefghij'); "
        "g.h = ds_map_create(); ds_map_add(g.h, 'X-Test', 'v1'); ds_map_add(g.h, 'Content-Length', 5); "
        "http_request('" + s.Url("/echo") + "', 'PUT', g.h, g.body)";
    // Prints only the length and first 40 characters of a result, to keep lines short. The peek at
    // offset 299999 reads the last byte a full answer puts into g.dest.
    const kntest::GameRun run = kntest::RunAsyncGame(
        create, 62,
        "print(ds_map_find_value(g.m, 'id')); print(ds_map_find_value(g.m, 'status')); "
        "print(string_length(ds_map_find_value(g.m, 'result'))); print(string_copy(ds_map_find_value(g.m, "
        "'result'), 1, 40)); print(ds_map_find_value(g.m, 'sizeDownloaded')); print(buffer_peek(g.dest, 299999, 1)); "
        "show_debug_message('')",
        5);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_FALSE(run.timedOut) << run.output;
    EXPECT_NE(run.output.find("Growing http buffer to "), std::string::npos) << run.output;
    // 300000 letters A..Z repeating; the last is 'A' + 299999 % 26 = 'L' (76).
    EXPECT_NE(run.output.find("0|0|300000|ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMN|undefined|"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("1|0|"), std::string::npos);
    EXPECT_NE(run.output.find("POST 200000 "), std::string::npos) << run.output;
    // An empty answer is reported with status -1 and a result of length 0.
    EXPECT_NE(run.output.find("2|-1|0||undefined|"), std::string::npos) << run.output;
    // The buffer event's result is the cursor after the body.
    EXPECT_NE(run.output.find("3|0|"), std::string::npos);
    // g.dest is created with 1 byte, so reading 76 at offset 299999 shows that it grew to take the
    // whole body.
    EXPECT_NE(run.output.find("|300000|76|"), std::string::npos) << run.output;
    // The body buffer holds 10 bytes, but the Content-Length entry of 5 limits what the server
    // receives.
    EXPECT_NE(run.output.find("PUT 5 " ), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("X-Test=v1"), std::string::npos) << run.output;
}

TEST_F(Http, HeaderLineBreaksAreRefusedAndFilesGoToTheSaveArea) {
    HttpPeer& s = *s_peer;
    ASSERT_GT(s.peer.Port(), 0);
    const std::string home = s.dir + "/home";
    const char* oldHome = std::getenv("HOME");
    // Copied now, because the setenv below may invalidate the pointer getenv returned.
    const std::string savedHome = oldHome ? oldHome : "";
    ASSERT_EQ(setenv("HOME", home.c_str(), 1), 0);
    const std::string create =
        "g.h = ds_map_create(); ds_map_add(g.h, 'X-A', string_concat('a', chr(13), chr(10), 'X-Evil: 1')); "
        "print(http_request('" + s.Url("/echo") + "', 'POST', g.h, 'body')); "
        "g.k = ds_map_create(); ds_map_add(g.k, string_concat('X-B', chr(10)), 'b'); "
        "print(http_request('" + s.Url("/echo") + "', 'POST', g.k, 'body')); "
        "print(http_get_file('" + s.Url("/text/file") + "', '../outside.txt')); "
        "print(http_get_file('" + s.Url("/text/file") + "', 'dl/got.txt')); show_debug_message('')";
    // One event suffices, as only the last call is accepted. The result is not const because the
    // save folder notes are cut out of its output below.
    kntest::GameRun run = kntest::RunAsyncGame(
        create, 62, "print(ds_map_find_value(g.m, 'status')); print(ds_map_find_value(g.m, 'result')); "
                    "show_debug_message('')",
        1);
    // Put back before the first assertion on the run, since a failing ASSERT leaves the test at
    // once and later tests would inherit the scratch HOME.
    setenv("HOME", savedHome.c_str(), 1);
    // The host names the save folder, also in the middle of a line.
    for (size_t note; (note = run.output.find("SavePrePend ")) != std::string::npos;)
        run.output.erase(note, run.output.find('\n', note) + 1 - note);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_FALSE(run.timedOut) << run.output;
    // The accepted request gets id 0, so the three refused calls before it used up no ids.
    EXPECT_NE(run.output.find("-1|-1|-1|0|\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("0|" + home + "/.config/NetGame/"), std::string::npos) << run.output;
    EXPECT_EQ(ReadFile(home + "/.config/NetGame/dl/got.txt"), "hello file");
    // Only the accepted request reached the server; the refused ones were stopped before anything
    // was sent to it.
    EXPECT_EQ(ReadFile(s.log), "GET /text/file\n");
}

}  // namespace
