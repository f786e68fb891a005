// Side-by-side timings on loopback: framed packets of 1 KiB and 64 KiB sent
// with zqSocket::SendPacket and cut back out of the stream by the unpacker,
// against a plain send/recv loop moving the same bytes; 10,000 WebSocket
// messages of 1 KiB from node's ws client into our raw WebSocket server
// (events posted as a game gets them) against node's own ws server, the
// client's frames sent as one burst (and, for reference, through its send
// loop, whose pace is the client's own); and
// 1,000 small GETs through the HTTP transport against a libcurl easy loop on
// the same local server (a small one in this process). Each row warms both
// sides up, runs them in turn several times (15, or the second argument)
// and prints the medians, their ratio (ours / theirs) with the target and
// the rounds' spread, and the machine's load average.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/common/LoopbackPort.h"
#include "core/Checksum.h"
#include "core/Console.h"
#include "core/MemoryManager.h"
#include "data/Async_Request.h"
#include "net/Http_Linux.h"
#include "net/zqSocket.h"

namespace {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Processor time of the whole process (every thread, user and kernel): on a
// busy machine it does not count the time spent waiting for a processor,
// which wall time does.
double CpuNow() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// One timed run: wall seconds and processor seconds (negative when not
// measured): of the whole exchange where both ends run in this process, of
// the server alone in the WebSocket row. The WebSocket rows also count how
// often the server waited in the kernel and how often the sending client
// was preempted meanwhile: on a busy machine each wake of the server can
// land on the sender's processor and stall it, which wall time shows and
// processor time does not.
struct Sample {
    double wall;
    double cpu = -1;
    double sleeps = -1;
    double preempted = -1;
    // The client's own processor time (user, kernel) from open to close and
    // the seconds until its last write was taken by the kernel.
    double clientUser = -1, clientSys = -1, clientWritten = -1;
    double serverPreempted = -1;
    double firstMessage = -1;  // seconds from admission to the first message
};

// Times this thread has waited in the kernel so far.
long ThreadSleeps() {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    return r.ru_nvcsw;
}

// Times this thread has been taken off its processor while it could run.
long ThreadPreempted() {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    return r.ru_nivcsw;
}

// What the client prints when it ends (the count negative when it printed none).
void ReadClient(FILE* f, Sample* s) {
    char line[128];
    s->preempted = -1;
    if (f && std::fgets(line, sizeof line, f))
        std::sscanf(line, "%lf %lf %lf %lf", &s->preempted, &s->clientUser, &s->clientSys, &s->clientWritten);
}

// A connected loopback TCP pair (client, accepted), both non-blocking off.
bool TcpPair(int* a, int* b) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) || listen(l, 1) ||
        getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len))
        return false;
    *a = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(*a, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) return false;
    *b = accept(l, nullptr, nullptr);
    close(l);
    int on = 1;
    setsockopt(*a, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(*b, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return *b >= 0;
}

// Plain loop: the receiver reads exactly size bytes per message.
Sample PlainRow(size_t size, int count) {
    int a, b;
    if (!TcpPair(&a, &b)) return {-1};
    std::vector<uint8_t> msg(size, 7), in(size);
    const double t = Now(), c = CpuNow();
    std::thread reader([&] {
        for (int i = 0; i < count; ++i) {
            size_t got = 0;
            while (got < size) {
                const ssize_t n = recv(b, in.data() + got, size - got, 0);
                if (n <= 0) return;
                got += size_t(n);
            }
        }
    });
    for (int i = 0; i < count; ++i) send(a, msg.data(), size, MSG_NOSIGNAL);
    reader.join();
    const Sample s{Now() - t, CpuNow() - c};
    close(a);
    close(b);
    return s;
}

// Ours: SendPacket on one socket, ReadAvailable and the unpacker on the other.
Sample FramedRow(size_t size, int count) {
    int a, b;
    if (!TcpPair(&a, &b)) return {-1};
    zqSocket sender(0), receiver(0);
    sender.m_handle = a;
    receiver.m_handle = b;
    receiver.AllocRecvBuffer(65536);
    std::vector<uint8_t> msg(size, 7);
    const double t = Now(), c = CpuNow();
    std::thread reader([&] {
        int packets = 0;
        while (packets < count) {
            pollfd p{b, POLLIN, 0};
            poll(&p, 1, 1000);
            const int32_t waiting = receiver.GetBytesAvailable();
            if (waiting <= 0) continue;
            const uint8_t *cursor, *end;
            if (!receiver.ReadAvailable(size_t(waiting), &cursor, &end)) continue;
            const uint8_t* data;
            size_t length;
            while (receiver.UnpackKNS(&cursor, &end, &data, &length)) {
                ++packets;
                if (cursor >= end) break;
            }
        }
    });
    for (int i = 0; i < count; ++i) sender.SendPacket(msg.data(), size);
    reader.join();
    return {Now() - t, CpuNow() - c};
}

// A minimal HTTP/1.1 server answering every request with "ok" and closing.
struct MiniServer {
    int listener = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    MiniServer() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listener, 64);
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        thread = std::thread([this] {
            while (!stop) {
                pollfd p{listener, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                const int c = accept(listener, nullptr, nullptr);
                if (c < 0) continue;
                char buf[4096];
                std::string req;
                while (req.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    req.append(buf, size_t(n));
                }
                const char* answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                send(c, answer, std::strlen(answer), MSG_NOSIGNAL);
                close(c);
            }
        });
    }
    ~MiniServer() {
        stop = true;
        thread.join();
        close(listener);
    }
};

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

double CurlRow(const std::string& url, int count) {
    const double t = Now();
    for (int i = 0; i < count; ++i) {
        CURL* e = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Discard);
        curl_easy_perform(e);
        curl_easy_cleanup(e);
    }
    return Now() - t;
}

int32_t IgnorePoll(HTTP_REQ_CONTEXT*, void*, int32_t*) { return -1; }

double OursRow(const std::string& url, int count) {
    const double t = Now();
    for (int i = 0; i < count; ++i) {
        HTTP_REQ_CONTEXT_LINUX* r = Http_Get(url.c_str(), -1, IgnorePoll, nullptr, nullptr);
        while (r->m_state != kAsyncStateDone) Http_Poll();
        AsyncRequests_Stage();  // collects and destroys the finished request
    }
    return Now() - t;
}

// The outside peer of the WebSocket row: node with the ws package.
const std::string kNode = "NODE_PATH=/usr/share/nodejs node '" KN_SOURCE_DIR "/bench/net/ws_bench.js'";

// How long the WebSocket row's loop sleeps after a step that got messages
// and left nothing waiting, before it looks again.
constexpr long kWsNapNanoseconds = 100000;

// With KN_WS_DETAIL set, each WebSocket round's figures go to stderr: the
// server's wall and processor seconds, waits and preemptions, the seconds to
// its first message, and the client's preemptions, processor seconds (user,
// kernel) and the seconds until the kernel took its last write. A server
// that keeps up ends about when that last write went in.
void PrintRound(const char* side, const Sample& s) {
    if (!std::getenv("KN_WS_DETAIL")) return;
    std::fprintf(stderr,
                 "%-6s wall %.4f cpu %.4f waits %.0f preempted %.0f first %.4f | client preempted %.0f user %.4f "
                 "sys %.4f written %.4f\n",
                 side, s.wall, s.cpu, s.sleeps, s.serverPreempted, s.firstMessage, s.preempted, s.clientUser,
                 s.clientSys, s.clientWritten);
}

// Ours: a raw WebSocket server driven as the network stage drives it, every
// message posted as an event and the events handed out as the step does;
// timed from the client's admission to its count-th message, in wall time
// and in the processor time of this process (the server alone: the client
// is another process).
Sample OursWsRow(int count, const char* mode) {
    const int port = kntest::FreePort(SOCK_STREAM);
    if (port <= 0) return {-1};
    zqServer server(true);
    if (server.Init(6, port, 5, false) < 0) return {-1};
    server.SetId(63);
    FILE* client =
        popen((kNode + " client " + std::to_string(port) + " " + std::to_string(count) + " " + mode).c_str(), "r");
    if (!client) return {-1};
    double start = 0, cpuStart = 0, firstAt = 0;
    long sleepsStart = 0, preemptedStart = 0;
    // Events posted so far, from the request counter (walking the list to
    // count them would put work on our side that node's has no part of).
    const int32_t firstId = AsyncRequests_NextId();
    int events = 0;
    const double giveUp = Now() + 120;
    std::vector<pollfd> fds;
    bool busy = false;
    while (events < count + 1 && Now() < giveUp) {
        // Wait in the kernel as node's event loop does, but not right after
        // a step that got messages: the sender is most likely still writing,
        // and each write would wake us. Such a wake tends to put us on the
        // sender's own processor and take it from the sender (a few messages
        // per wake, thousands of stalls per row), and spinning instead holds
        // a processor the sender may need: on a busy machine the two end up
        // sharing one, taking turns a scheduler tick at a time. So a step
        // that got messages is followed at once by the next when more is
        // waiting (a step takes a bounded share of a flood), else by a short
        // timed sleep that no write cuts short, as a game's step loop takes
        // what came in since the last step instead of waking per write.
        fds.clear();
        for (const zqSocket* c : server.m_clients)
            if (c && c->m_handle >= 0) fds.push_back(pollfd{c->m_handle, POLLIN, 0});
        if (busy && poll(fds.data(), fds.size(), 0) <= 0) {
            const timespec nap{0, kWsNapNanoseconds};
            nanosleep(&nap, nullptr);
        }
        poll(fds.data(), fds.size(), 100);
        server.Process();
        const int32_t waiting = AsyncRequests_NextId() - firstId - events;
        if (waiting > 0 && start == 0) {
            start = Now();
            cpuStart = CpuNow();
            sleepsStart = ThreadSleeps();
            preemptedStart = ThreadPreempted();
        }
        events += waiting;
        if (events > 1 && firstAt == 0) firstAt = Now();
        busy = waiting > 0;
        AsyncRequests_Stage();
    }
    Sample s = events >= count + 1 ? Sample{Now() - start, CpuNow() - cpuStart, double(ThreadSleeps() - sleepsStart)}
                                   : Sample{-1};
    s.serverPreempted = double(ThreadPreempted() - preemptedStart);
    s.firstMessage = firstAt - start;
    Network_FreeAllSockets();  // closes the client's connection: node then ends
    server.Close();
    ReadClient(client, &s);
    pclose(client);
    PrintRound("ours", s);
    return s;
}

// Theirs: node's ws server, which prints its own wall and processor times
// over the same span.
Sample TheirWsRow(int count, const char* mode) {
    FILE* srv = popen((kNode + " server " + std::to_string(count)).c_str(), "r");
    if (!srv) return {-1};
    char line[128] = {};
    if (!std::fgets(line, sizeof line, srv)) {
        pclose(srv);
        return {-1};
    }
    const int port = std::atoi(line);
    FILE* client =
        popen((kNode + " client " + std::to_string(port) + " " + std::to_string(count) + " " + mode).c_str(), "r");
    Sample s{-1};
    if (!std::fgets(line, sizeof line, srv) ||
        std::sscanf(line, "%lf %lf %lf %lf %lf", &s.wall, &s.cpu, &s.sleeps, &s.serverPreempted, &s.firstMessage) < 3)
        s = {-1};
    if (client) {
        ReadClient(client, &s);
        pclose(client);
    }
    pclose(srv);
    PrintRound("theirs", s);
    return s;
}

std::string LoadAverage() {
    std::string text;
    std::getline(std::ifstream("/proc/loadavg"), text);
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The rows whose name holds this text (all when empty): the first argument.
std::string g_only;
// Timed rounds per row: the second argument (a single one when profiling).
int g_rounds = 15;

double Spread(const std::vector<double>& v, bool high) {
    return v.empty() ? 0 : high ? *std::max_element(v.begin(), v.end()) : *std::min_element(v.begin(), v.end());
}

// Runs ours and theirs once each unmeasured (both start warm), then in turn
// `rounds` times, the first of each pair alternating so neither side always
// follows the other; prints the medians, their ratio and the spread and
// median of the rounds' own ratios (each pair ran back to back, so a change
// in the machine's load between pairs moves both of a pair alike), for wall
// time and (where measured) processor time.
void Row(const char* name, const std::function<Sample()>& ours, const std::function<Sample()>& theirs, double target) {
    const int rounds = g_rounds;
    if (std::string(name).find(g_only) == std::string::npos) return;
    const std::string loadBefore = LoadAverage();
    ours();
    theirs();
    std::vector<double> a, b, ratios, cpuA, cpuB, cpuRatios, sleepsA, sleepsB, preemptedA, preemptedB;
    for (int i = 0; i < rounds; ++i) {
        Sample x, y;
        if (i % 2 == 0) {
            x = ours();
            y = theirs();
        } else {
            y = theirs();
            x = ours();
        }
        a.push_back(x.wall);
        b.push_back(y.wall);
        ratios.push_back(y.wall > 0 ? x.wall / y.wall : 0.0);
        if (x.cpu > 0 && y.cpu > 0) {
            cpuA.push_back(x.cpu);
            cpuB.push_back(y.cpu);
            cpuRatios.push_back(x.cpu / y.cpu);
        }
        if (x.sleeps >= 0 && y.sleeps >= 0 && x.preempted >= 0 && y.preempted >= 0) {
            sleepsA.push_back(x.sleeps);
            sleepsB.push_back(y.sleeps);
            preemptedA.push_back(x.preempted);
            preemptedB.push_back(y.preempted);
        }
    }
    const double ma = Median(a), mb = Median(b);
    std::printf(
        "%-30s ours %8.4f s  theirs %8.4f s  ratio %5.2f  (rounds %.2f-%.2f, median %.2f, target <= %.1f)  load %s -> %s\n",
        name, ma, mb, mb > 0 ? ma / mb : 0.0, Spread(ratios, false), Spread(ratios, true), Median(ratios), target,
        loadBefore.c_str(), LoadAverage().c_str());
    if (cpuRatios.size() == a.size()) {
        const double ca = Median(cpuA), cb = Median(cpuB);
        std::printf("%-30s ours %8.4f s  theirs %8.4f s  ratio %5.2f  (rounds %.2f-%.2f, median %.2f, processor time)\n",
                    "", ca, cb, ca / cb, Spread(cpuRatios, false), Spread(cpuRatios, true), Median(cpuRatios));
    }
    if (sleepsA.size() == a.size())
        std::printf("%-30s server waits ours %.0f theirs %.0f; sender preempted ours %.0f theirs %.0f (medians)\n", "",
                    Median(sleepsA), Median(sleepsB), Median(preemptedA), Median(preemptedB));
    std::fflush(stdout);
}

// The rows that time wall seconds alone.
std::function<Sample()> WallOnly(std::function<double()> f) {
    return [f] { return Sample{f()}; };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) g_only = argv[1];
    if (argc > 2) g_rounds = std::max(1, std::atoi(argv[2]));
    MemoryManager::Init();
    CRC32_InitTable();
    g_pConsole = &g_DummyConsole;
    Row("1 KiB packets x 100000", [] { return FramedRow(1024, 100000); }, [] { return PlainRow(1024, 100000); }, 1.3);
    Row("64 KiB packets x 5000", [] { return FramedRow(65536, 5000); }, [] { return PlainRow(65536, 5000); }, 1.3);
    if (std::system("NODE_PATH=/usr/share/nodejs node -e \"require('ws')\" >/dev/null 2>&1") == 0) {
        // The row proper: the client's frames arrive as one burst, so the
        // servers set the pace. Then the same with ws.send in a loop, where
        // the client's own work sets it for both (about 1.0, for reference).
        Row("10000 WS messages (node ws)", [] { return OursWsRow(10000, "burst"); },
            [] { return TheirWsRow(10000, "burst"); }, 1.0);
        Row("10000 WS messages, send loop", [] { return OursWsRow(10000, "loop"); },
            [] { return TheirWsRow(10000, "loop"); }, 1.0);
    } else {
        std::printf("10000 WS messages: not measured (node's ws package missing)\n");
    }
    MiniServer server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/x";
    curl_global_init(CURL_GLOBAL_ALL);
    Row("1000 small GETs", WallOnly([&] { return OursRow(url, 1000); }), WallOnly([&] { return CurlRow(url, 1000); }),
        1.2);
    return 0;
}
