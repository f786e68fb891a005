// Side-by-side timings on loopback: framed packets of 1 KiB and 64 KiB sent
// with zqSocket::SendPacket and cut back out of the stream by the unpacker,
// against a plain send/recv loop moving the same bytes; and 1,000 small GETs
// through the HTTP transport against a libcurl easy loop on the same local
// server (a small one in this process). Prints both times and their ratio
// (ours / theirs) with the target.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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
double PlainRow(size_t size, int count) {
    int a, b;
    if (!TcpPair(&a, &b)) return -1;
    std::vector<uint8_t> msg(size, 7), in(size);
    const double t = Now();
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
    const double s = Now() - t;
    close(a);
    close(b);
    return s;
}

// Ours: SendPacket on one socket, ReadAvailable and the unpacker on the other.
double FramedRow(size_t size, int count) {
    int a, b;
    if (!TcpPair(&a, &b)) return -1;
    zqSocket sender(0), receiver(0);
    sender.m_handle = a;
    receiver.m_handle = b;
    receiver.AllocRecvBuffer(65536);
    std::vector<uint8_t> msg(size, 7);
    const double t = Now();
    std::thread reader([&] {
        int packets = 0;
        while (packets < count) {
            pollfd p{b, POLLIN, 0};
            poll(&p, 1, 1000);
            const int32_t waiting = receiver.GetBytesAvailable();
            if (waiting <= 0) continue;
            const size_t got = receiver.ReadAvailable(size_t(waiting));
            const uint8_t* cursor = receiver.m_recv.data();
            const uint8_t* end = cursor + got;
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
    return Now() - t;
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

void Row(const char* name, double ours, double theirs, double target) {
    std::printf("%-34s ours %8.3f s  theirs %8.3f s  ratio %5.2f  (target <= %.1f)\n", name, ours, theirs,
                theirs > 0 ? ours / theirs : 0.0, target);
}

}  // namespace

int main() {
    MemoryManager::Init();
    CRC32_InitTable();
    g_pConsole = &g_DummyConsole;
    Row("1 KiB packets x 100000", FramedRow(1024, 100000), PlainRow(1024, 100000), 1.3);
    Row("64 KiB packets x 5000", FramedRow(65536, 5000), PlainRow(65536, 5000), 1.3);
    MiniServer server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/x";
    curl_global_init(CURL_GLOBAL_ALL);
    const double theirs = CurlRow(url, 1000);
    Row("1000 small GETs", OursRow(url, 1000), theirs, 1.2);
    std::printf("node ws rows: not measured here (needs node's ws package)\n");
    return 0;
}
