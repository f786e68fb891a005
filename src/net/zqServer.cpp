// Servers: a listening socket and its clients. Stream servers accept,
// admit clients with the peer handshake (or take raw clients at once),
// receive their packets and notice when they go; datagram servers receive
// every peer's datagrams on their one socket.
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/Console.h"
#include "net/zqSocket.h"
#include "net/WebSocket.h"

namespace {

// Counted against m_clients, which also holds the listening socket, so at most 1023 clients fit
// however large maxClients is.
constexpr size_t kClientSetCapacity = 1024;

}  // namespace

zqServer::zqServer(bool raw) : m_recv(65536), m_raw(raw) { Network_PlatformInit(); }

zqServer::~zqServer() { Close(); }

// Returns 0 when the server is ready and a negative value otherwise. A failure to open, bind or
// listen deletes the socket and leaves m_listen null, which Process takes as nothing to do.
// Bluetooth is turned away before any existing listening socket is touched.
int32_t zqServer::Init(int32_t kind, int32_t port, int32_t maxClients, bool debugger, const sockaddr_in6* bindAddress)
{
    m_kind = kind;
    m_maxClients = maxClients;
    if (kind == eSocketType_bluetooth) return -1;
    delete m_listen;
    m_listen = new zqSocket(kind);
    // Accept copies this flag to each client, where it lets HeaderForm recognise the debugger
    // packet form.
    m_listen->m_debugger = debugger;
    m_listen->m_linger = debugger;
    m_listen->CreateSocket();
    if (m_listen->m_handle < 0) {
        g_pConsole->Output("Error: Can't open main server socket\n");
        delete m_listen;
        m_listen = nullptr;
        return -1;
    }
    if (SocketKind_IsStream(kind)) {
        // A restarted game can listen again at once on its port.
        int on = 1;
        setsockopt(m_listen->m_handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    int32_t r;
    if (bindAddress) {
        // The port argument overrides the one in the given address, and working on a copy leaves
        // the caller's structure as it was.
        sockaddr_in6 a = *bindAddress;
        a.sin6_port = htons(uint16_t(port));
        r = m_listen->Bind(reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        r = m_listen->BindAny(port);
    }
    if (r < 0) {
        g_pConsole->Output("cannot bind port ");
        delete m_listen;
        m_listen = nullptr;
        return r;
    }
    if (SocketKind_IsStream(kind)) {
        r = m_listen->Listen(5);
        if (r < 0) {
            g_pConsole->Output("cannot listen on selected port");
            delete m_listen;
            m_listen = nullptr;
            return r;
        }
    } else {
        m_listen->AllocRecvBuffer(65536);
    }
    m_listen->m_port = port;
    m_clients.clear();
    // The listening socket sits first in the client list so that one poll covers it and the
    // clients together. HasClient and RemoveClient therefore have to exclude it by hand, and
    // m_clientCount does not include it.
    m_clients.push_back(m_listen);
    return 0;
}

// The id goes into the connect events the server posts. The listening socket needs it too, because
// data from datagram peers is posted under that socket's own id.
void zqServer::SetId(int32_t id)
{
    m_id = id;
    if (m_listen) m_listen->m_id = uint32_t(id);
}

bool zqServer::HasClient(const zqSocket* socket) const
{
    return socket != m_listen && std::find(m_clients.begin(), m_clients.end(), socket) != m_clients.end();
}

// Takes the client off the list and lowers the count Accept raised, but neither closes nor frees
// it; callers do that next. Returns false, with nothing changed, for the listening socket or one
// not in the list.
bool zqServer::RemoveClient(zqSocket* socket)
{
    auto it = std::find(m_clients.begin(), m_clients.end(), socket);
    if (it == m_clients.end() || socket == m_listen) return false;
    m_clients.erase(it);
    --m_clientCount;
    return true;
}

// Deletes the listening socket alone. Client sockets are only forgotten by the list, not closed or
// freed here.
void zqServer::Close()
{
    delete m_listen;
    m_listen = nullptr;
    m_clients.clear();
}

int32_t zqServer::Process()
{
    if (!m_listen) return 0;
    if (SocketKind_IsStream(m_kind))
        ProcessStream();
    else
        ProcessDatagrams();
    return 0;
}

// Polls without waiting, then accepts, reads or disconnects for each socket that reported
// something. The network lock is held for the whole pass, including while packets are handed to
// the debug hooks.
void zqServer::ProcessStream()
{
    Network_Lock();
    struct Unlock {
        ~Unlock() { Network_Unlock(); }
    } unlock;
    // One readiness poll over the listening socket and every client. The
    // lists are the server's own, kept from call to call (a nested call
    // while these are in use makes fresh ones).
    std::vector<pollfd> fds;
    std::vector<zqSocket*> sockets;
    fds.swap(m_pollFds);
    sockets.swap(m_pollSockets);
    // Declared after the two lists and the lock guard, so on every return it runs first: the lists
    // go back while they still exist and while the lock is still held.
    struct GiveBack {
        zqServer& server;
        std::vector<pollfd>& fds;
        std::vector<zqSocket*>& sockets;
        ~GiveBack()
        {
            server.m_pollFds.swap(fds);
            server.m_pollSockets.swap(sockets);
        }
    } giveBack{*this, fds, sockets};
    // The loop walks a copy because Accept appends to m_clients and drops erase from it. A client
    // accepted in this pass is therefore first read in the next one.
    sockets.assign(m_clients.begin(), m_clients.end());
    fds.clear();
    // Built in the same order as the copy, so fds[i] always belongs to sockets[i].
    for (zqSocket* s : sockets) fds.push_back(pollfd{s->m_handle, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 0) <= 0) return;
    for (size_t i = 0; i < sockets.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        zqSocket* s = sockets[i];
        if (s == m_listen) {
            Accept();
            continue;
        }
        // Handling an earlier socket may have removed this one and freed it. The pointer is only
        // compared here, and must not be followed until it is found in the list.
        if (std::find(m_clients.begin(), m_clients.end(), s) == m_clients.end()) continue;
        // Poll reported the socket ready, so a receive that yields nothing means the peer has
        // gone. For example, an orderly close gives POLLIN with 0 bytes available; ReceiveStream
        // returns false and the code falls through to the disconnection below.
        if (s->ReceiveStream(this) && s->m_state != 3) continue;
        if (s->m_state == 3) {
            // Refused by ProcessClientData (bad handshake or upgrade): no event.
            DropClient(s);
            continue;
        }
        g_pConsole->Output("Client(%d) Disconnected: %s\n", s->m_id, s->m_ipText);
        if (m_debugHooks) {
            // A client leaving in state 1, with its handshake unanswered, was never announced as
            // connected, so its departure is not announced either.
            const bool admitted = s->m_state >= 2;
            RemoveClient(s);
            s->CloseHandle();
            s->m_state = 3;
            // The hook runs before the socket is freed, so it can still read the client's fields,
            // though the handle is already closed.
            if (admitted && m_debugHooks->disconnected) m_debugHooks->disconnected(s);
            Network_FreeSocketOf(s);
            continue;
        }
        // The event needs the index that Network_FreeSocketOf returns, so it can only be posted
        // after the free. Everything else it needs is copied out of the socket first.
        const uint32_t state = s->m_state;
        const int32_t port = s->m_port, otherPort = s->m_otherPort;
        std::string ip = s->m_ipText;
        RemoveClient(s);
        s->CloseHandle();
        s->m_state = 3;
        const int32_t index = Network_FreeSocketOf(s);
        if (state >= 2) Network_PostConnectEvent(m_id, index, port, otherPort, ip.c_str(), false);
    }
}

// Undoes what Accept registered, the list entry, the count and the slot, and posts no event.
void zqServer::DropClient(zqSocket* client)
{
    RemoveClient(client);
    client->CloseHandle();
    Network_FreeSocketOf(client);
}

// For a connection that has neither a slot nor a list entry yet, which is why it is deleted
// directly instead of going through DropClient.
void zqServer::Refuse(zqSocket* client)
{
    client->FetchPeerName();
    g_pConsole->Output("Client Refused: %s\n", client->m_ipText);
    if (client->Send("KN:BYE", 6) != 6) g_pConsole->Output("send error");
    client->CloseHandle();
    delete client;
}

// Takes one connection per call; others stay queued and make the next poll report again. The new
// client starts in state 1 when it must answer the peer handshake, in state 4 when it must first
// send a WebSocket upgrade request, or in state 2, announced at once, when the server is raw.
void zqServer::Accept()
{
    const int32_t fd = m_listen->Accept();
    if (fd < 0) return;
    auto* client = new zqSocket(fd, m_kind, true);
    client->m_server = this;
    client->m_raw = m_raw;
    client->m_debugger = m_listen->m_debugger;
    // Both limits are tested before a slot is taken, so a refusal has nothing to give back.
    if (m_clientCount >= m_maxClients || m_clients.size() >= kClientSetCapacity) {
        Refuse(client);
        return;
    }
    const int32_t index = Network_AllocSocketSlot();
    if (index < 0) {
        Refuse(client);
        return;
    }
    // The slot index doubles as the client's id, the one its later events carry.
    client->m_id = uint32_t(index);
    Network_SetSlotServerClient(index, client);
    ++m_clientCount;
    m_clients.push_back(client);
    client->FetchPeerName();
    g_pConsole->Output("Client(%d) Connected: %s\n", index, client->m_ipText);
    client->m_port = m_listen->m_port;
    if (!m_raw && m_kind != eSocketType_ws) {
        client->m_state = 1;
        if (client->Send(kConnectString, sizeof kConnectString) != int64_t(sizeof kConnectString)) {
            // A failed send closes the client and frees its entry; it does not count.
            g_pConsole->Output("send error");
            DropClient(client);
            return;
        }
        return;
    }
    if (m_kind == eSocketType_ws) {
        // Nothing is sent yet: the peer speaks first with its HTTP request, and UpgradeWebSocket
        // sends the connect string afterwards if the server is not raw.
        client->m_state = 4;
        return;
    }
    client->m_state = 2;
    Network_PostConnectEvent(m_id, index, client->m_port, client->m_otherPort, client->m_ipText, true);
}

// One socket serves all peers, so the sender's address and port are written over the listening
// socket's own fields before each datagram is passed on.
void zqServer::ProcessDatagrams()
{
    pollfd p{m_listen->m_handle, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return;
    while (true) {
        const int32_t waiting = m_listen->GetBytesAvailable();
        // A datagram longer than the buffer would be cut short, so the buffer grows first, by
        // 32768 bytes or to the waiting size if that is more. With 65536 bytes of room, 70000
        // waiting gives 98304 and 100000 waiting gives 100000.
        if (size_t(waiting) > m_recv.size()) m_recv.resize(std::max(m_recv.size() + 32768, size_t(waiting)));
        const char* text = nullptr;
        int32_t port = 0;
        const int64_t n = m_listen->RecvFrom(m_recv.data(), m_recv.size(), MSG_DONTWAIT, &text, &port);
        // Only a negative result ends the loop; an empty datagram gives 0 and is still passed on.
        if (n < 0) break;
        std::snprintf(m_listen->m_ipText, sizeof m_listen->m_ipText, "%s", text ? text : "");
        m_listen->m_port = port;
        m_listen->m_otherPort = port;
        ProcessClientData(m_listen, m_recv.data(), size_t(n), nullptr);
    }
}

// Reached through zqSocket::Dispatch once for each unpacked packet, and directly for datagrams. A
// stream client's m_state decides whether the bytes are a handshake answer, an upgrade request or
// data; datagrams have no such stages.
void zqServer::ProcessClientData(zqSocket* client, const uint8_t* data, size_t length, const int32_t* messageType)
{
    const bool datagram = SocketKind_IsDatagram(m_kind);
    if (!datagram && client->m_state == 1) {
        // The answer is 16 bytes: two signature words, its own size and a fourth word that is not
        // checked. The length test comes first because the words are read straight from data.
        if (length < 16 || Packet_ReadWord(data) != kHandshakeWordA || Packet_ReadWord(data + 4) != kHandshakeWordB ||
            Packet_ReadWord(data + 8) != 16) {
            g_pConsole->Output("ERROR: login failed\n");
            // Freeing the client here would pull it from under ReceiveChunk, which is still
            // looping over it and stops on state 3.
            client->m_state = 3;  // the server drops it after this receive
            return;
        }
        uint8_t answer[12];
        const uint32_t words[3] = {kHandshakeWordC, kHandshakeWordD, 12};
        std::memcpy(answer, words, sizeof answer);
        // A WebSocket client has already switched to frames, so the answer must travel in one. It
        // carries no packet header, since the other side expects a message of exactly 12 bytes.
        const bool sent = m_kind == eSocketType_ws ? client->SendWebSocket(answer, sizeof answer, false, false) >= 0
                                                   : client->Send(answer, sizeof answer) == int64_t(sizeof answer);
        if (!sent) {
            g_pConsole->Output("send error");
            client->m_state = 3;
            return;
        }
        client->m_state = 2;
        if (m_debugHooks) {
            if (m_debugHooks->connected) m_debugHooks->connected(client);
            return;
        }
        Network_PostConnectEvent(m_id, int32_t(client->m_id), client->m_port, client->m_otherPort, client->m_ipText,
                                 true);
        return;
    }
    if (!datagram && client->m_state == 4) {
        UpgradeWebSocket(client, data, length);
        return;
    }
    if (!datagram && client->m_state != 2) return;
    if (m_debugHooks) {
        if (m_debugHooks->packet) m_debugHooks->packet(client, data, length);
        return;
    }
    // Stream packets arrive with their header already removed by UnpackKNS, but datagrams still
    // have theirs. The sum is made in 64 bits, as a size word near the 32-bit limit would wrap to
    // a small number and pass. A datagram without a valid header is posted whole.
    if (datagram && length >= kPacketHeaderSize && Packet_ReadWord(data) == kPacketMagic &&
        Packet_ReadWord(data + 4) == kPacketHeaderSize && uint64_t(Packet_ReadWord(data + 8)) + kPacketHeaderSize <= length) {
        client->PostData(Packet_ReadWord(data + 8), data + kPacketHeaderSize, messageType);
        return;
    }
    client->PostData(length, data, messageType);
}

// Works on the bytes of a single receive, so the request line and all needed headers must be in
// it. Success moves the client out of state 4, after which UnpackWebSocket starts decoding frames.
void zqServer::UpgradeWebSocket(zqSocket* client, const uint8_t* data, size_t length)
{
    auto fail = [&](const char* reason) {
        g_pConsole->Output("Socket(%d): WS handshake failed (%s).\n", client->m_id, reason);
        client->m_state = 3;  // the server drops it after this receive
    };
    if (length < 4 || std::memcmp(data, "GET", 3) != 0) {
        std::string dump = "Request data:";
        char t[8];
        for (size_t i = 0; i < length && i < 4096; ++i) {
            std::snprintf(t, sizeof t, data[i] < 0x20 || data[i] > 0x7f ? " %02x" : " %c", data[i]);
            dump += t;
        }
        g_pConsole->Output("%s\n", dump.c_str());
        fail("first packet isn't a HTTP request");
        return;
    }
    std::string key;
    bool haveKey = false, haveConnection = false, haveUpgrade = false;
    size_t pos = 0;
    while (pos < length) {
        size_t end = pos;
        while (end < length && data[end] != '\r' && data[end] != '\n') ++end;
        const std::string line(reinterpret_cast<const char*>(data) + pos, end - pos);
        pos = end;
        if (pos < length && data[pos] == '\r') ++pos;
        if (pos < length && data[pos] == '\n') ++pos;
        if (end == pos && pos < length) ++pos;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        // Skips the colon and the one character after it: in "Upgrade: websocket" the colon is at
        // 7 and the value starts at 9. A line ending at its colon gives an empty value, where
        // substr would otherwise throw.
        const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
        if (name == "Sec-WebSocket-Key") {
            key = value;
            haveKey = true;
        } else if (name == "Connection") {
            haveConnection = true;
            // Searched for rather than compared, because the header may list several options, such
            // as "keep-alive, Upgrade".
            if (value.find("Upgrade") == std::string::npos) {
                fail("'Connection' does not contain 'Upgrade'");
                return;
            }
        } else if (name == "Upgrade") {
            haveUpgrade = true;
            if (value.compare(0, 9, "websocket") != 0) {
                fail("'Upgrade' is not 'websocket'");
                return;
            }
        }
    }
    if (!haveKey) return fail("'Sec-WebSocket-Key' was not sent");
    if (!haveConnection) return fail("'Connection' was not sent");
    if (!haveUpgrade) return fail("'Upgrade' was not sent");
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " + WebSocket_AcceptKey(key) + "\r\n\r\n";
    // Sent as plain bytes, since the peer reads HTTP until it has this answer.
    if (client->Send(answer.data(), answer.size()) != int64_t(answer.size())) return fail("send error");
    g_pConsole->Output("Socket(%d): WebSocket handshake completed, switching to WS protocol.\n", client->m_id);
    if (m_raw) {
        client->m_state = 2;
        Network_PostConnectEvent(m_id, int32_t(client->m_id), client->m_port, client->m_otherPort, client->m_ipText,
                                 true);
        return;
    }
    // The peer handshake still has to follow, now inside frames, so the connect event is left to
    // ProcessClientData once the answer arrives.
    client->m_state = 1;
    client->SendWebSocket(kConnectString, sizeof kConnectString, false, false);
}
