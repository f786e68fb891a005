// The network layer's socket (zqSocket) and server (zqServer): packet
// framing on top of the platform sockets, the peer handshake that admits a
// client to a server, and the per-frame receive paths that turn packets into
// asynchronous network events.
#pragma once
#include <poll.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "linux/Socket_Linux.h"

class zqServer;
class RawWebSocketClient;
struct WebSocketURL;

enum SocketType : int32_t {
    eSocketType_tcp = 0,
    eSocketType_udp = 1,
    eSocketType_bluetooth = 2,
    eSocketType_ws = 6,
    eSocketType_wss = 7,
};

constexpr uint32_t kPacketMagic = 0xdeadc0de;
constexpr uint32_t kDebugPacketMagic = 0xbe11c0de;
constexpr uint32_t kPacketHeaderSize = 12;

// The peer handshake: the server's connect string (17 characters and a
// zero byte), the client's answer (words A, B, 16, unused) and the server's
// confirmation (words C, D, 12).
constexpr char kConnectString[18] = "KN:CONNECT-PEER01";
constexpr uint32_t kHandshakeWordA = 0xcafe5eed;
constexpr uint32_t kHandshakeWordB = 0x4b4e0001;
constexpr uint32_t kHandshakeWordC = 0xfeedcafe;
constexpr uint32_t kHandshakeWordD = 0x4b4e0002;

// A little-endian 32-bit word of a packet (the platform's order).
inline uint32_t Packet_ReadWord(const uint8_t* p)
{
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

// Largest payload a peer may announce; bigger ones are malformed.
void Network_SetPacketCap(uint64_t bytes);
uint64_t Network_PacketCap();

// Received bytes: blocks that grow without being zero-filled first, since
// the kernel writes every byte that is later read.
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
using RecvBlock = std::vector<uint8_t, UninitAllocator<uint8_t>>;

bool SocketKind_IsStream(int32_t kind);
bool SocketKind_IsDatagram(int32_t kind);

class zqSocket : public PlatformSocket {
public:
    explicit zqSocket(int32_t kind);
    // An accepted client's handle; with allocRecv a 4096-byte receive buffer.
    zqSocket(int32_t handle, int32_t kind, bool allocRecv);
    ~zqSocket() override;

    uint32_t m_state = 0;  // server-side client state: 1 handshake, 2 connected, 3 gone, 4 upgrade
    bool m_debugger = false;
    bool m_handshakeWanted = false;
    bool m_handshakePending = false;
    bool m_reliableUdp = false;
    bool m_raw = false;
    uint32_t m_handshakeStep = 0;
    int64_t m_handshakeStart = 0;
    RecvBlock m_recv;
    std::vector<uint8_t> m_send;
    RecvBlock m_pending;  // the start of a packet still incomplete (stream sockets)
    bool m_hasRecvBuffer = false;
    zqServer* m_server = nullptr;
    // WebSocket kinds: the client side, its URL, the protocol text, and the
    // server side's frame decoding state.
    RawWebSocketClient* m_wsClient = nullptr;
    WebSocketURL* m_url = nullptr;
    bool m_wsConnecting = false;
    bool m_hasWsProtocol = false;
    std::string m_wsProtocol;
    std::vector<uint8_t> m_pendingFrame;
    std::vector<uint8_t> m_assembly;
    bool m_assemblyText = false;
    bool m_wsCloseSent = false;

    void AllocRecvBuffer(size_t size);
    // Yields the next packet of [*cursor, *end) (after any pending bytes,
    // which are joined with the new ones in a block of the socket's own:
    // *cursor and *end then point into it); advances *cursor.
    bool UnpackKNS(const uint8_t** cursor, const uint8_t** end, const uint8_t** data, size_t* length);
    // Server side: the next whole WebSocket message of the bytes, in the
    // same manner.
    bool UnpackWebSocket(const uint8_t** cursor, const uint8_t** end, const uint8_t** data, size_t* length,
                         bool* text);
    int64_t SendWebSocket(const void* data, size_t length, bool withHeader, bool text);
    void CreateWebSocketClient();
    void DeleteWebSocketClient();
    bool ReceiveStream(zqServer* server);
    void ReceiveDatagrams();
    // Reads the n bytes seen waiting. A packet begun in an earlier read is
    // completed straight in its pending block (with the bytes it still
    // lacks, as far as they are here), which UnpackKNS then yields first;
    // the rest lands in the receive buffer, and [*begin, *end) is what to
    // unpack after it. False when nothing was read.
    bool ReadAvailable(size_t n, const uint8_t** begin, const uint8_t** end);
    // The server side of a WebSocket stream: one read of what is waiting,
    // up to the receive buffer's worth; false on the peer's end, an error
    // or nothing there.
    bool ReadFrames(const uint8_t** begin, const uint8_t** end);
    void PostData(size_t length, const uint8_t* data, const int32_t* messageType);
    void Dispatch(zqServer* server, const uint8_t* data, size_t length, const int32_t* messageType);
    int64_t SendPacket(const void* data, size_t length);
    int64_t SendPacketTo(const char* host, int32_t port, const void* data, size_t length, bool withHeader);

    int32_t ConnectWrap(const char* url, int32_t port, bool handshake);
    void ProcessConnect();
    int32_t ProcessKNSHandshake();

private:
    RecvBlock m_joinedBytes;             // pending bytes followed by new ones, while unpacking
    std::vector<uint8_t> m_joinedFrame;  // the same for WebSocket frames
    // A masked frame's payload, unmasked: the bytes read are never written.
    std::vector<uint8_t> m_unmasked;
    RecvBlock m_spareRecv;               // the receive buffer while ReceiveStream unpacks the last read
    // One read and the dispatch of what it completes (for the WebSocket
    // server side, *got is the bytes read and *messages grows by the
    // messages cut out of them); false when nothing was read.
    bool ReceiveChunk(zqServer* server, size_t* got, size_t* messages = nullptr);
    // The bytes the packet at p (n of them here) spans, header included, when
    // it waits for more to come: 0 while too few are here to tell, and for
    // raw or upgrading sockets and malformed headers.
    uint64_t PacketTotal(const uint8_t* p, size_t n) const;
    // 1 a packet header, 2 the debugger's form of one, 0 neither; *size is
    // its size word.
    int32_t HeaderForm(const uint8_t* p, uint32_t* size) const;
    int32_t ProcessKNSHandshakeData1();
    int32_t ProcessKNSHandshakeData2();
    // Reads exactly n waiting bytes: 1 not yet, 0 wrong count, 2 read.
    int32_t ReadExact(uint8_t* out, size_t n);
};

// A debugger server's own handling of its client (null on other servers):
// the client's packets go to packet() instead of network events, and the
// login and the disconnect are reported to the link.
struct zqDebugHooks {
    void (*packet)(zqSocket* client, const uint8_t* data, size_t length);
    void (*connected)(zqSocket* client);
    void (*disconnected)(zqSocket* client);
};

class zqServer {
public:
    explicit zqServer(bool raw);
    ~zqServer();
    zqServer(const zqServer&) = delete;
    zqServer& operator=(const zqServer&) = delete;

    zqSocket* m_listen = nullptr;
    std::vector<zqSocket*> m_clients;  // the listening socket first, then accepted clients
    std::vector<uint8_t> m_recv;
    int32_t m_id = 0;
    bool m_raw = false;
    int32_t m_kind = 0;
    int32_t m_maxClients = 1014;
    int32_t m_clientCount = 0;

    const zqDebugHooks* m_debugHooks = nullptr;

    // bindAddress null: every address of the host.
    int32_t Init(int32_t kind, int32_t port, int32_t maxClients, bool debugger,
                 const struct sockaddr_in6* bindAddress = nullptr);
    int32_t Process();
    void ProcessClientData(zqSocket* client, const uint8_t* data, size_t length, const int32_t* messageType);
    bool RemoveClient(zqSocket* socket);
    bool HasClient(const zqSocket* socket) const;
    void SetId(int32_t id);
    void Close();

private:
    std::vector<struct pollfd> m_pollFds;  // ProcessStream's readiness lists
    std::vector<zqSocket*> m_pollSockets;

    void ProcessStream();
    void UpgradeWebSocket(zqSocket* client, const uint8_t* data, size_t length);
    void ProcessDatagrams();
    void Accept();
    void Refuse(zqSocket* client);
    void DropClient(zqSocket* client);
};

void Network_HexDump(const uint8_t* data, size_t length);

// The network layer's table and events (Network_Builtins.cpp).
void Network_Lock();
void Network_Unlock();
int32_t Network_AllocSocketSlot();
void Network_SetSlotServerClient(int32_t index, zqSocket* socket);
int32_t Network_FreeSocketOf(zqSocket* socket);
void FreeSocket(int32_t index);
void Network_FreeAllSockets();
void Network_ProcessServers();
// One datagram of the bytes, without any header, from the socket (or
// server) of a table entry; -1 for a dead handle.
int64_t Network_SendUDPRaw(int32_t handle, const char* host, int32_t port, const void* data, size_t length);
// A datagram socket in a table entry (its index; -1 when the table is full)
// and one datagram with the packet header from it; -1 for a dead handle.
int32_t Network_CreateDatagramSocket();
int64_t Network_SendUDPPacket(int32_t handle, const char* host, int32_t port, const void* data, size_t length);
void Network_PostConnectEvent(int32_t server, int32_t socket, int32_t port, int32_t otherPort, const char* ip,
                              bool connected);
void Network_PostConnectResult(int32_t handle, bool succeeded);
void Network_PostDataEvent(int32_t handle, int32_t buffer, size_t size, const int32_t* messageType);
void Network_ProcessSockets();
void Network_ProvideBuiltins();
