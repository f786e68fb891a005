// Linux sockets for the network layer (see Socket_Linux.h). Readiness is
// asked with poll, so descriptors of any number work.
#include "linux/Socket_Linux.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <sys/uio.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/Prefault.h"
#include "core/Console.h"
#include "core/Timing.h"

// Gives the network layer TCP and UDP sockets that are IPv6 throughout and reach IPv4 peers
// through mapped addresses. Connect and SendTo first pass the host to Network_ResolveAddress,
// which leaves its failure code in s_lastResolveError. Connect then waits for the outcome or, in
// async mode, leaves it to CheckConnected. Network_PlatformInit starts watching for IPv6 address
// changes and collects the multicast interfaces. When Network_PollAddressChanges reports a rebuilt
// set, UpdateMulticastGroups brings a socket's memberships in line with it. The TLS client context
// is made separately at the end.
bool g_NetworkAsyncConnect = false;
// Limit for the wait inside Connect, 50 seconds by default; not used when connecting
// asynchronously.
int32_t g_NetworkConnectTimeoutMs = 50000;

namespace {

int s_netlink = -1;
bool s_platformStarted = false;
bool s_refreshPending = false;
// A getaddrinfo code. A later success does not clear it, so it is meaningful only right after a
// failed lookup.
int32_t s_lastResolveError = 0;
// Interface indices, used both to join groups and as the scope of multicast sends.
KN_STARTUP_WRITTEN std::set<uint32_t> s_interfaces;

void BuildInterfaceSet()
{
    // Cleared before the query, so a failing getifaddrs leaves the set empty rather than out of
    // date.
    s_interfaces.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        g_pConsole->Output("getifaddrs: %s\n", strerror(errno));
        return;
    }
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface is listed once per address, and some entries have no address at all; the
        // set folds repeated interfaces into one index.
        if (!(a->ifa_flags & IFF_MULTICAST) || !a->ifa_addr || a->ifa_addr->sa_family != AF_INET6) continue;
        // Index 0 means the interface has gone since the list was taken.
        if (const unsigned index = if_nametoindex(a->ifa_name)) s_interfaces.insert(index);
    }
    freeifaddrs(list);
}

// poll also reports errors and hang-ups as ready, so true does not mean connected; callers ask
// SocketError next. When it returns false, *pollResult is 0 for a time-out and negative for a
// failed poll.
bool WaitWritable(int fd, int timeoutMs, int* pollResult)
{
    pollfd p{fd, POLLOUT, 0};
    *pollResult = poll(&p, 1, timeoutMs);
    return *pollResult > 0;
}

// Fetches the outcome of a non-blocking connect, 0 for success. Reading SO_ERROR clears it, so the
// value must be used from this one call.
int SocketError(int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

}  // namespace

PlatformSocket::~PlatformSocket() { CloseHandle(); }

// Makes a stream socket for kinds 0, 6 and 7 and a datagram socket for kind 1; other kinds give
// -1. A handle that is already set is kept and only receives the options.
int32_t PlatformSocket::CreateSocket()
{
    int type, protocol = 0;
    switch (m_kind) {
    case 0:
    case 6:
    case 7: type = SOCK_STREAM; break;
    case 1:
        type = SOCK_DGRAM;
        protocol = IPPROTO_UDP;
        break;
    default: return -1;
    }
    if (m_handle < 0) {
        m_handle = socket(AF_INET6, type | SOCK_CLOEXEC, protocol);
        if (m_handle < 0) {
            g_pConsole->Output("Error: Can't create socket\n");
            return -1;
        }
    }
    if (m_kind != 1) {
        int on = 1;
        // Sends small writes at once instead of holding them back to be merged.
        if (int r = setsockopt(m_handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on)) return r;
        // On with a time of zero makes close drop unsent data and reset the connection; off gives
        // the normal close.
        linger l{m_linger ? 1 : 0, 0};
        if (int r = setsockopt(m_handle, SOL_SOCKET, SO_LINGER, &l, sizeof l)) return r;
    }
    // Lets the IPv6 socket carry IPv4 traffic as mapped addresses, on which Network_ResolveAddress
    // and the IPv4 broadcast depend. It has to be set before the socket is bound.
    int off = 0;
    if (int r = setsockopt(m_handle, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off)) return r;
    int nb = 1;
    if (ioctl(m_handle, FIONBIO, &nb) != 0) g_pConsole->Output("Error: Can't put socket into ASYNC mode\n");
    return SetTimeouts(m_readTimeout, m_writeTimeout);
}

int32_t PlatformSocket::SetTimeouts(uint32_t read, uint32_t write)
{
    // Kept even without a handle, because CreateSocket passes the stored values back in here once
    // the socket exists.
    m_readTimeout = read;
    m_writeTimeout = write;
    if (m_handle < 0) return 0;
    // The sockets are non-blocking and the network layer keeps its own
    // time-outs; the kernel gets the value as a proper time value.
    timeval tv{time_t(read / 1000), suseconds_t((read % 1000) * 1000)};
    if (setsockopt(m_handle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return -1;
    if (setsockopt(m_handle, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return -1;
    return 0;
}

int32_t PlatformSocket::DisableLinger()
{
    linger l{0, 0};
    return setsockopt(m_handle, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

int32_t PlatformSocket::Bind(const sockaddr* address, socklen_t length)
{
    const int r = bind(m_handle, address, length);
    if (r < 0) g_pConsole->Output("Error: Socket %d Can't bind port %d -- %d\n", m_handle, r, errno);
    return r;
}

// With IPV6_V6ONLY off, the any-address takes both IPv4 and IPv6 traffic. Port 0 lets the system
// choose one.
int32_t PlatformSocket::BindAny(int32_t port)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(uint16_t(port));
    return Bind(reinterpret_cast<sockaddr*>(&a), sizeof a);
}

int32_t PlatformSocket::Listen(int32_t backlog)
{
    const int r = listen(m_handle, backlog);
    if (r < 0) g_pConsole->Output("Error: Can't listen to socket\n");
    return r;
}

int32_t PlatformSocket::Accept()
{
    // Reset before each call, since accept4 replaces it with the length of the address it wrote.
    m_peerAddressLength = sizeof m_peerAddress;
    // The caller owns the returned descriptor. On Linux it does not inherit non-blocking mode from
    // the listening socket, so that has to be set on it again.
    const int fd = accept4(m_handle, reinterpret_cast<sockaddr*>(&m_peerAddress), &m_peerAddressLength, SOCK_CLOEXEC);
    if (fd < 0) g_pConsole->Output("Socket(%d): connection from client failed: %s\n", m_id, strerror(errno));
    return fd;
}

// Returns 0 when connected, or still under way in async mode; -1 for a failure, -5 for a time-out,
// -6 for a failed poll, or the getaddrinfo code when the host does not resolve.
int32_t PlatformSocket::Connect(const char* host, int32_t port)
{
    m_port = port;
    sockaddr_in6 a{};
    if (!Network_ResolveAddress(host, &a)) return s_lastResolveError;
    a.sin6_port = htons(uint16_t(port));
    Sockaddr_ToText(reinterpret_cast<sockaddr*>(&a), m_ipText, sizeof m_ipText);
    std::printf("Client address is %s\n", m_ipText);
    if (m_handle < 0) CreateSocket();
    if (m_handle < 0) return -1;
    const int saved = fcntl(m_handle, F_GETFL, 0);
    fcntl(m_handle, F_SETFL, saved | O_NONBLOCK);
    // EINPROGRESS is the normal answer of a non-blocking connect that has started.
    if (connect(m_handle, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        g_pConsole->Output("Socket(%d): Connection to %s failed: %s\n", m_id, host, strerror(errno));
        CloseHandle();
        return -1;
    }
    if (g_NetworkAsyncConnect) {
        m_asyncConnectPending = true;
        m_connectStart = Timing_Time();
        return 0;
    }
    int pr = 0;
    if (WaitWritable(m_handle, g_NetworkConnectTimeoutMs, &pr)) {
        // Writable only means the attempt has ended; the socket error tells whether it succeeded.
        if (const int err = SocketError(m_handle)) {
            g_pConsole->Output("Socket(%d): Connection to %s failed: %s\n", m_id, host, strerror(err));
            CloseHandle();
            return -1;
        }
        fcntl(m_handle, F_SETFL, saved);
        return 0;
    }
    if (pr == 0) {
        g_pConsole->Output("Socket timeout connecting\n");
        CloseHandle();
        return -5;
    }
    g_pConsole->Output("Socket error selecting %d\n", errno);
    CloseHandle();
    return -6;
}

// Returns 1 when connected, 0 while waiting and -1 on failure, without blocking. It neither closes
// the handle nor clears m_asyncConnectPending; both are left to the caller.
int32_t PlatformSocket::CheckConnected()
{
    if (m_handle < 0) return -1;
    int pr = 0;
    if (!WaitWritable(m_handle, 0, &pr)) return 0;
    if (const int err = SocketError(m_handle)) {
        g_pConsole->Output("Socket(%d): Connection failed: %s\n", m_id, strerror(err));
        return -1;
    }
    return 1;
}

int64_t PlatformSocket::Recv(void* buffer, size_t size, int32_t flags)
{
    return recv(m_handle, buffer, size, flags | m_ioFlags);
}

// Fills first completely before second in a single call, which suits a buffer whose free space
// wraps round.
int64_t PlatformSocket::RecvParts(void* first, size_t firstLength, void* second, size_t secondLength, int32_t flags)
{
    iovec parts[2] = {{first, firstLength}, {second, secondLength}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = secondLength ? 2 : 1;
    return recvmsg(m_handle, &m, flags | m_ioFlags);
}

int64_t PlatformSocket::RecvFrom(void* buffer, size_t size, int32_t flags, const char** text, int32_t* port)
{
    // Shared by all sockets: the returned text lasts only until the next RecvFrom, so a caller
    // that keeps it must copy it. On failure text and port are not written.
    static char shared[256];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(m_handle, buffer, size, flags | m_ioFlags, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) {
        shared[0] = 0;
        Sockaddr_ToText(reinterpret_cast<sockaddr*>(&from), shared, sizeof shared);
        *text = shared;
        *port = from.ss_family == AF_INET6   ? ntohs(reinterpret_cast<sockaddr_in6*>(&from)->sin6_port)
                : from.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port)
                                            : 0;
    }
    return n;
}

// A closed handle and a failed query both read as 0.
int32_t PlatformSocket::GetBytesAvailable()
{
    int n = 0;
    if (m_handle < 0 || ioctl(m_handle, FIONREAD, &n) != 0) return 0;
    return n;
}

int64_t PlatformSocket::Send(const void* data, size_t length)
{
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a signal
    // that would end the process. The count returned can be less than length.
    return send(m_handle, data, length, m_ioFlags | MSG_NOSIGNAL);
}

int64_t PlatformSocket::SendParts(const void* first, size_t firstLength, const void* second, size_t secondLength)
{
    // iovec has no const pointer, but sendmsg only reads the data.
    iovec parts[2] = {{const_cast<void*>(first), firstLength}, {const_cast<void*>(second), secondLength}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = secondLength ? 2 : 1;
    return sendmsg(m_handle, &m, m_ioFlags | MSG_NOSIGNAL);
}

// Returns 0 when the whole packet went out, -2 on a send error, -3 on a short send, or the
// getaddrinfo code. The host is looked up on each call, which can block for a name.
int32_t PlatformSocket::SendTo(const char* host, int32_t port, const void* data, size_t length)
{
    sockaddr_in6 a{};
    if (!Network_ResolveAddress(host, &a)) return s_lastResolveError;
    a.sin6_port = htons(uint16_t(port));
    const ssize_t n = sendto(m_handle, data, length, m_ioFlags | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (n < 0) {
        g_pConsole->Output("Error sending UDP packet: %s\n", strerror(errno));
        return -2;
    }
    return size_t(n) < length ? -3 : 0;
}

// Sends by IPv4 broadcast and, with multicast on, once on each known interface. One failing path
// does not stop the others, and the result is the last problem seen, or 0.
int32_t PlatformSocket::SendBroadcast(int32_t port, const void* data, size_t length)
{
    int32_t result = 0;
    bool ipv4 = true;
    if (!m_broadcastEnabled) {
        int on = 1;
        if (setsockopt(m_handle, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            g_pConsole->Output("Error setting SO_BROADCAST option: %s\n", strerror(errno));
            result = -1;
            ipv4 = false;
        } else {
            m_broadcastEnabled = true;
        }
    }
    if (ipv4) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        // The mapped form of the IPv4 broadcast address, since the socket itself is IPv6.
        inet_pton(AF_INET6, "::ffff:255.255.255.255", &a.sin6_addr);
        a.sin6_port = htons(uint16_t(port));
        const ssize_t n = sendto(m_handle, data, length, m_ioFlags | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (n < 0) {
            g_pConsole->Output("Error sending broadcast message to 255.255.255.255:%d: %s\n", port, strerror(errno));
            result = -2;
        } else if (size_t(n) < length) {
            result = -3;
        }
    }
    if (m_multicast) {
        for (const uint32_t index : s_interfaces) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            inet_pton(AF_INET6, "ff02::1", &a.sin6_addr);
            a.sin6_port = htons(uint16_t(port));
            // The group is link-local, so the address alone names no link; the scope picks the
            // interface to send on.
            a.sin6_scope_id = index;
            const ssize_t n =
                sendto(m_handle, data, length, m_ioFlags | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
            if (n < 0) {
                g_pConsole->Output("Error sending multicast message to [FF02::1%%%u]:%d: %s\n", index, port,
                                   strerror(errno));
                result = -2;
            } else if (size_t(n) < length) {
                result = -3;
            }
        }
    }
    return result;
}

// Leaves the stored address and port as they were when the socket has no handle or no peer.
void PlatformSocket::FetchPeerName()
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (m_handle < 0 || getpeername(m_handle, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    Sockaddr_ToText(reinterpret_cast<sockaddr*>(&a), m_ipText, sizeof m_ipText);
    if (a.ss_family == AF_INET6) m_otherPort = ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    if (a.ss_family == AF_INET) m_otherPort = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// Applies only the difference: with 2 and 3 joined and 3 and 5 wanted, it leaves 2, joins 5 and
// does not touch 3.
void PlatformSocket::UpdateMulticastGroups(const std::set<uint32_t>& interfaces)
{
    ipv6_mreq m{};
    inet_pton(AF_INET6, "ff02::1", &m.ipv6mr_multiaddr);
    for (auto it = m_joined.begin(); it != m_joined.end();) {
        if (interfaces.count(*it)) {
            ++it;
            continue;
        }
        m.ipv6mr_interface = *it;
        if (setsockopt(m_handle, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &m, sizeof m) != 0)
            g_pConsole->Output("[Socket %d] Failed to leave multicast group FF02::1%%%u: %s\n", m_id, *it,
                               strerror(errno));
        // Forgotten even if leaving failed, as the interface may no longer exist. erase returns
        // the next position, so the walk goes on correctly.
        it = m_joined.erase(it);
    }
    for (const uint32_t index : interfaces) {
        if (m_joined.count(index)) continue;
        m.ipv6mr_interface = index;
        // A failed join is not recorded, so the next update tries it again.
        if (setsockopt(m_handle, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) != 0)
            g_pConsole->Output("[Socket %d] Failed to join multicast group FF02::1%%%u: %s\n", m_id, index,
                               strerror(errno));
        else
            m_joined.insert(index);
    }
}

void PlatformSocket::SetMulticast(bool on)
{
    m_multicast = on;
    if (m_kind != 1 || m_handle < 0) return;
    // An empty set makes the update leave every joined group.
    UpdateMulticastGroups(on ? s_interfaces : std::set<uint32_t>());
}

// Does nothing on a closed handle, so the destructor can follow an explicit close.
void PlatformSocket::CloseHandle()
{
    if (m_handle < 0) return;
    shutdown(m_handle, SHUT_RDWR);
    close(m_handle);
    m_handle = -1;
    // Closing the descriptor ends its memberships in the kernel, so the list has to match.
    m_joined.clear();
}

// Further calls do nothing until Network_PlatformShutdown. Without a netlink socket it still
// returns 0, and only later address changes go unnoticed.
int32_t Network_PlatformInit()
{
    if (s_platformStarted) return 0;
    s_platformStarted = true;
    s_netlink = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (s_netlink < 0) {
        g_pConsole->Output("Unable to create netlink socket: %s\n", strerror(errno));
    } else {
        sockaddr_nl a{};
        a.nl_family = AF_NETLINK;
        a.nl_groups = RTMGRP_IPV6_IFADDR;
        // Port id 0: the kernel picks a unique one (the process id may be taken
        // by another netlink socket of this process).
        if (bind(s_netlink, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            g_pConsole->Output("Unable to listen for RTMGRP_IPV6_IFADDR messages: %s\n", strerror(errno));
            close(s_netlink);
            s_netlink = -1;
        }
    }
    // Built after the subscription, so an address change in between is still reported by the next
    // poll.
    BuildInterfaceSet();
    return 0;
}

void Network_PlatformShutdown()
{
    if (s_netlink >= 0) close(s_netlink);
    s_netlink = -1;
    s_platformStarted = false;
}

// Reads every waiting datagram before acting, so a burst of changes causes one rebuild. True means
// the interface set is new and sockets with multicast on should be updated.
bool Network_PollAddressChanges()
{
    if (s_netlink < 0) return false;
    std::vector<uint8_t> buf(65536);
    while (true) {
        const ssize_t n = recv(s_netlink, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        size_t off = 0;
        // Walk the messages strictly inside the datagram.
        while (size_t(n) - off >= sizeof(nlmsghdr)) {
            nlmsghdr h;
            // Copied out because the byte buffer is not read through a header pointer, which would
            // need alignment.
            std::memcpy(&h, buf.data() + off, sizeof h);
            if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > size_t(n) - off) break;
            if ((h.nlmsg_type == RTM_NEWADDR || h.nlmsg_type == RTM_DELADDR) &&
                h.nlmsg_len >= sizeof(nlmsghdr) + sizeof(ifaddrmsg)) {
                ifaddrmsg m;
                std::memcpy(&m, buf.data() + off + sizeof(nlmsghdr), sizeof m);
                if (m.ifa_family == AF_INET6) s_refreshPending = true;
            }
            off += NLMSG_ALIGN(h.nlmsg_len);
        }
    }
    if (!s_refreshPending) return false;
    g_pConsole->Output("Refreshing IPv6 multicast scopes...\n");
    s_refreshPending = false;
    BuildInterfaceSet();
    return true;
}

const std::set<uint32_t>& Network_MulticastInterfaces() { return s_interfaces; }

int32_t Network_LastResolveError() { return s_lastResolveError; }

// Takes the first IPv6 answer, else the first IPv4 one. Callers set sin6_port afterwards, as no
// service is looked up.
bool Network_ResolveAddress(const char* host, sockaddr_in6* out)
{
    if (!host) host = "";
    if (std::strcmp(host, "localhost") == 0) host = "127.0.0.1";
    addrinfo hints{};
    // Asks only for address families that this machine has configured.
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0) {
        s_lastResolveError = rc;
        g_pConsole->Output("getaddrinfo(%s) - failed with error %d (%s)\n", host, rc, gai_strerror(rc));
        return false;
    }
    const addrinfo* v6 = nullptr;
    const addrinfo* v4 = nullptr;
    for (const addrinfo* a = res; a; a = a->ai_next) {
        if (!v6 && a->ai_family == AF_INET6) v6 = a;
        if (!v4 && a->ai_family == AF_INET) v4 = a;
    }
    bool ok = false;
    *out = sockaddr_in6{};
    out->sin6_family = AF_INET6;
    if (v6) {
        std::memcpy(out, v6->ai_addr, sizeof *out);
        ok = true;
    } else if (v4) {
        // An IPv4 answer becomes its IPv4-mapped IPv6 address.
        const uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(v4->ai_addr)->sin_addr.s_addr);
        uint8_t* b = out->sin6_addr.s6_addr;
        b[10] = b[11] = 0xFF;
        b[12] = uint8_t(ip >> 24);
        b[13] = uint8_t(ip >> 16);
        b[14] = uint8_t(ip >> 8);
        b[15] = uint8_t(ip);
        ok = true;
    }
    freeaddrinfo(res);
    return ok;
}

bool Network_ResolveToText(const char* host, char* out, size_t size)
{
    sockaddr_in6 a{};
    if (!Network_ResolveAddress(host, &a)) return false;
    return Sockaddr_ToText(reinterpret_cast<sockaddr*>(&a), out, size);
}

bool Sockaddr_ToText(const sockaddr* address, char* text, size_t size)
{
    if (size == 0) return false;
    text[0] = 0;
    if (address->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
        // Mapped addresses are printed in plain dotted form from their last four bytes, so IPv4
        // peers look like IPv4.
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) return inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, socklen_t(size)) != nullptr;
        if (!inet_ntop(AF_INET6, &a->sin6_addr, text, socklen_t(size))) {
            text[0] = 0;
            return false;
        }
        // A link-local address is ambiguous without its interface, so the scope is appended, for
        // example "%2" for index 2.
        if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) {
            const size_t len = std::strlen(text);
            std::snprintf(text + len, size - len, "%%%u", a->sin6_scope_id);
        }
        return true;
    }
    if (address->sa_family == AF_INET)
        return inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, socklen_t(size)) !=
               nullptr;
    return false;
}

// Empties OpenSSL's error queue for this thread, one console line per entry. The callback returns
// 1 to keep going and strips the line ends, since Output adds its own.
void SSL_PrintErrors()
{
    ERR_print_errors_cb(
        [](const char* text, size_t length, void*) {
            std::string line(text, length);
            while (!line.empty() && line.back() == '\n') line.pop_back();
            g_pConsole->Output("%s\n", line.c_str());
            return 1;
        },
        nullptr);
}

// The caller owns the context and releases it with SSL_CTX_free.
ssl_ctx_st* Network_CreateSSLContext()
{
    OPENSSL_init_ssl(0, nullptr);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Loads the default certificate locations; if that fails the context is dropped, so both
    // failures share the report below.
    if (ctx && SSL_CTX_set_default_verify_paths(ctx) != 1) {
        SSL_CTX_free(ctx);
        ctx = nullptr;
    }
    if (!ctx) {
        g_pConsole->Output("Unable to create SSL_CTX.\n");
        SSL_PrintErrors();
        return nullptr;
    }
    // Makes the handshake fail when the server's certificate chain does not verify.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ctx;
}
