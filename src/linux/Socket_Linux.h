// The operating-system side of the network layer: dual-stack IPv6 sockets in
// non-blocking mode (creation, bind, listen, accept, timed or asynchronous
// connect, send and receive, datagrams, IPv4 broadcast and IPv6 all-nodes
// multicast), name resolution, and the netlink watcher that keeps the set of
// multicast-capable interfaces current. The network layer's socket class
// derives from PlatformSocket.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <set>

class PlatformSocket {
public:
    explicit PlatformSocket(int32_t kind) : m_kind(kind) {}
    virtual ~PlatformSocket();
    PlatformSocket(const PlatformSocket&) = delete;
    PlatformSocket& operator=(const PlatformSocket&) = delete;

    int32_t m_handle = -1;
    int32_t m_kind = 0;
    int32_t m_ioFlags = 0;
    bool m_linger = false;  // SO_LINGER on (time 0) at creation: debugger sockets
    uint32_t m_readTimeout = 120, m_writeTimeout = 120;
    uint32_t m_id = 0;
    sockaddr_storage m_peerAddress{};
    socklen_t m_peerAddressLength = 0;
    char m_ipText[64] = {};
    int32_t m_port = 0;
    int32_t m_otherPort = 0;
    bool m_asyncConnectPending = false;
    int64_t m_connectStart = 0;
    bool m_broadcastEnabled = false;
    bool m_multicast = false;
    std::set<uint32_t> m_joined;

    // 0 on success, -1 (or the failing call's result) otherwise.
    int32_t CreateSocket();
    int32_t Bind(const sockaddr* address, socklen_t length);
    int32_t BindAny(int32_t port);
    int32_t Listen(int32_t backlog);
    int32_t Accept();
    // 0, -1 failed, -5 time-out, -6 wait error, or a resolver code.
    int32_t Connect(const char* host, int32_t port);
    // 1 connected, 0 pending, -1 failed.
    int32_t CheckConnected();
    int64_t Recv(void* buffer, size_t size, int32_t flags);
    // One receive filling the first block, then the second.
    int64_t RecvParts(void* first, size_t firstLength, void* second, size_t secondLength, int32_t flags);
    // On success *text points at a shared buffer valid until the next call.
    int64_t RecvFrom(void* buffer, size_t size, int32_t flags, const char** text, int32_t* port);
    int32_t GetBytesAvailable();
    int64_t Send(const void* data, size_t length);
    // One send of two pieces back to back (a header and its payload) without
    // joining them first.
    int64_t SendParts(const void* first, size_t firstLength, const void* second, size_t secondLength);
    int32_t SendTo(const char* host, int32_t port, const void* data, size_t length);
    int32_t SendBroadcast(int32_t port, const void* data, size_t length);
    int32_t SetTimeouts(uint32_t read, uint32_t write);
    int32_t DisableLinger();
    void FetchPeerName();
    void UpdateMulticastGroups(const std::set<uint32_t>& interfaces);
    void SetMulticast(bool on);
    void CloseHandle();
};

int32_t Network_PlatformInit();
void Network_PlatformShutdown();
// A resolved IPv6 (possibly IPv4-mapped) address, or false with the
// resolver's code kept for Network_LastResolveError.
bool Network_ResolveAddress(const char* host, sockaddr_in6* out);
int32_t Network_LastResolveError();
// The numeric text of a resolved host in out (64 bytes); false when not resolved.
bool Network_ResolveToText(const char* host, char* out, size_t size);
bool Network_PollAddressChanges();
const std::set<uint32_t>& Network_MulticastInterfaces();
bool Sockaddr_ToText(const sockaddr* address, char* text, size_t size);

// A TLS client context (flexible version, default trust store, peers
// verified), or null with "Unable to create SSL_CTX." and the library's
// errors printed.
struct ssl_ctx_st;
ssl_ctx_st* Network_CreateSSLContext();
// Prints OpenSSL's error queue, one console line per entry.
void SSL_PrintErrors();

// Process-wide settings of the network layer.
extern bool g_NetworkAsyncConnect;
extern int32_t g_NetworkConnectTimeoutMs;
