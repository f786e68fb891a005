// Non-blocking UDP socket, transport counters and address parsing.
#include "rollback/lib/Udp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "rollback/lib/RelayProtocol.h"

namespace {
// Carries datagrams over a non-blocking IPv4 socket and turns text addresses into numbers. Udp
// owns the socket, counts the traffic and joins a PollSinkList; a poll reads until nothing is
// waiting and hands the datagrams to the callbacks, relay messages apart from the rest.
// UdpSocket_Bind returns -1 on failure and closes what it had opened, and the UdpSocket destructor
// skips that value. The ParseAddress forms all go through ResolveHost and set their results only
// on success.
int UdpSocket_Bind(uint16_t port, uint16_t* boundPort) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        Rollback_Log("UDP could not bind to port %d.\n", port);
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    linger lg{};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    int nb = 1;
    // Udp::OnPoll reads until RecvFrom fails; with a blocking socket it would hang there once the
    // queue was empty.
    ioctl(fd, FIONBIO, &nb);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (bind(fd, (sockaddr*)&a, sizeof a) < 0) {
        close(fd);
        Rollback_Log("UDP could not bind to port %d.\n", port);
        return -1;
    }
    // With port 0 the system picks the port, so the real number is read back.
    socklen_t len = sizeof a;
    if (getsockname(fd, (sockaddr*)&a, &len) < 0) {
        close(fd);
        Rollback_Log("UDP failed to get sockname\n");
        return -1;
    }
    *boundPort = ntohs(a.sin_port);
    Rollback_Log("UDP bound to port %d.\n", *boundPort);
    return fd;
}
}  // namespace

UdpSocket::UdpSocket(uint16_t port) { _fd = UdpSocket_Bind(port, &_port); }

UdpSocket::~UdpSocket() {
    if (_fd != -1) close(_fd);
}

int UdpSocket::SendTo(const uint8_t* bytes, int len, int flags, const sockaddr* dst, int dstLen) {
    const int r = (int)sendto(_fd, bytes, (size_t)len, flags | MSG_NOSIGNAL, dst, (socklen_t)dstLen);
    if (r == -1) {
        // Saved before the log call, which can itself change errno.
        const int err = errno;
        errno = 0;
        Rollback_Log("unknown error in sendto (erro: %d  wsaerr: %d).\n", -1, err);
    }
    if (Rollback_LogEnabled()) {
        const sockaddr_in* d = (const sockaddr_in*)dst;
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &d->sin_addr, text, sizeof text);
        Rollback_Log("sent packet length %d to %s:%d (ret:%d).\n", len, text, ntohs(d->sin_port), r);
    }
    return r;
}

int UdpSocket::RecvFrom(uint8_t* buffer, sockaddr_in* from, int size) {
    socklen_t len = sizeof *from;
    const int r = (int)recvfrom(_fd, buffer, (size_t)size, 0, (sockaddr*)from, &len);
    if (r == -1) {
        const int err = errno;
        errno = 0;
        // On a non-blocking socket these two codes only mean that nothing is waiting, the normal
        // end of a poll, so they are not logged.
        if (err != EAGAIN && err != EWOULDBLOCK) Rollback_Log("recvfrom WSAGetLastError returned %d (%x).\n", err, err);
        return -1;
    }
    if (Rollback_LogEnabled()) {
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from->sin_addr, text, sizeof text);
        Rollback_Log("recvfrom returned (len:%d  from:%s:%d).\n", r, text, ntohs(from->sin_port));
    }
    return r;
}

Udp::~Udp() { delete _socket; }

void Udp::Init(uint16_t port, PollSinkList* poll, Callbacks* callbacks) {
    // The old socket is closed before the new one opens, so that the same port can be bound again.
    delete _socket;
    _socket = new UdpSocket(port);
    Init(poll, callbacks);
}

void Udp::Init(PollSinkList* poll, Callbacks* callbacks) {
    _callbacks = callbacks;
    // The list keeps a plain pointer, so this object must be taken off the list before it is
    // destroyed.
    if (poll) poll->Add(this);
}

void Udp::SetBackendForTest(UdpBackend* b) {
    // Ownership of b passes to this object, which deletes it later, so b must come from new.
    delete _socket;
    _socket = b;
}

int Udp::SendTo(const uint8_t* bytes, int len, int flags, const sockaddr* dst, int dstLen) {
    // Counted before the send, so failed sends and sends without a socket count too.
    packets_sent += 1;
    bytes_sent += (uint32_t)len;
    return _socket ? _socket->SendTo(bytes, len, flags, dst, dstLen) : -1;
}

void Udp::Dispatch(const sockaddr_in& from, const uint8_t* bytes, int len) {
    packets_received += 1;
    bytes_received += (uint32_t)len;
    if (!_callbacks) return;
    // The length test keeps memcmp inside the received bytes; anything shorter than the tag goes
    // to OnMsg.
    if (len >= 8 && memcmp(bytes, "vktrelay", 8) == 0) {
        UdpRelayMsg msg;
        msg.Read(bytes, (size_t)len);
        _callbacks->OnRelayMsg(from, msg, len);
    } else {
        _callbacks->OnMsg(from, bytes, len);
    }
}

bool Udp::OnPoll() {
    if (!_socket) return true;
    // One buffer serves every datagram of the poll, so a callback that needs the bytes later must
    // copy them.
    uint8_t buffer[kUdpMaxDatagram];
    sockaddr_in from{};
    int len;
    while ((len = _socket->RecvFrom(buffer, &from, sizeof buffer)) >= 0) Dispatch(from, buffer, len);
    return true;
}

bool ResolveHost(const char* host, uint32_t* addr) {
    addrinfo hints{};
    // Asking for IPv4 alone makes the sockaddr_in cast below valid. The address is passed on in
    // network byte order.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int err = getaddrinfo(host, nullptr, &hints, &res);
    if (err != 0 || !res) {
        Rollback_Log("Failed getting address info for: %s. Error code: %d\n", host, err);
        if (res) freeaddrinfo(res);
        return false;
    }
    *addr = ((sockaddr_in*)res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return true;
}

bool ParseAddress(const char* text, uint32_t* addr, uint16_t* port) {
    static const std::regex kPattern("^(\\d{1,3}(?:\\.\\d{1,3}){3}|[^:]+):(\\d+)$", std::regex::ECMAScript);
    std::cmatch m;
    if (!text || !std::regex_match(text, m, kPattern)) return false;
    // A port of more digits than 64 bits hold has no value: refused.
    const std::string digits = m[2].str();
    uint64_t value = 0;
    for (char c : digits) {
        const uint64_t d = (uint64_t)(c - '0');
        // Tested before multiplying, so value never wraps: after 1844674407370955161 a further 5
        // gives exactly UINT64_MAX and passes, while a 6 is refused.
        if (value > (UINT64_MAX - d) / 10) return false;
        value = value * 10 + d;
    }
    uint32_t a = 0;
    if (!ResolveHost(m[1].str().c_str(), &a)) return false;
    *addr = a;
    *port = (uint16_t)value;
    Rollback_Log("ParseAddress r - addr: %d, port: %d\n", (int32_t)a, *port);
    return true;
}

bool ParseAddress(const char* text, uint32_t* addr) {
    static const std::regex kPattern("^(\\d{1,3}(?:\\.\\d{1,3}){3}|.+)$", std::regex::ECMAScript);
    std::cmatch m;
    if (!text || !std::regex_match(text, m, kPattern)) {
        Rollback_Log("Error parsing address: %s\n", text ? text : "");
        return false;
    }
    uint32_t a = 0;
    if (!ResolveHost(m[1].str().c_str(), &a)) return false;
    *addr = a;
    Rollback_Log("ParseAddress r - addr: %d, port: %d\n", (int32_t)a, -1);
    return true;
}

std::string WideToUtf8(const wchar_t* text) {
    std::string out;
    for (; text && *text; ++text) {
        uint32_t c = (uint32_t)*text;
        // Values past the Unicode range, negative wchar_t values included, become the replacement
        // character U+FFFD.
        if (c > 0x10FFFF) c = 0xFFFD;
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | c >> 6);
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // The lead byte takes the top four bits and two more bytes take six each: U+20AC gives
            // E2 82 AC.
            out += (char)(0xE0 | c >> 12);
            out += (char)(0x80 | (c >> 6 & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xF0 | c >> 18);
            out += (char)(0x80 | (c >> 12 & 0x3F));
            out += (char)(0x80 | (c >> 6 & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool ParseAddress(const wchar_t* text, uint32_t* addr, uint16_t* port) {
    // Null text becomes an empty string, which the pattern refuses. The temporary string lives
    // until the call returns.
    return ParseAddress(WideToUtf8(text).c_str(), addr, port);
}
bool ParseAddress(const wchar_t* text, uint32_t* addr) { return ParseAddress(WideToUtf8(text).c_str(), addr); }
