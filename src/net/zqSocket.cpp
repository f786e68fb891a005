// Packet framing, receive paths, sends, connecting and the client side of
// the peer handshake (see zqSocket.h). Every length a peer sends is checked
// against the bytes present and the packet cap before it is used.
#include "net/zqSocket.h"

#include "net/ReliableUDP.h"
#include "net/WebSocket.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <cstring>
#include <sys/socket.h>

#include "core/Console.h"
#include "data/Buffer_Manager.h"
#include "core/IBuffer.h"
#include "linux/Timing.h"
#include "game/Kestrelon.h"

namespace {

uint64_t s_packetCap = uint64_t(64) << 20;

void WriteWord(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

void WriteHeader(uint8_t* p, uint32_t length)
{
    WriteWord(p, kPacketMagic);
    WriteWord(p + 4, kPacketHeaderSize);
    WriteWord(p + 8, length);
}

// Keeps the n bytes at p (the start of an incomplete packet or frame) as
// the pending ones. When they already lie in the joined block the block
// itself is kept, so a large packet arriving over many reads is not copied
// again each time. A copy gets room for the whole packet (total bytes, when
// known), so the rest of it can be read in behind without moving it again;
// only up to a megabyte though, as the size is the peer's word alone.
template <class Block>
void KeepPending(Block* joined, Block* pending, const uint8_t* p, size_t n, uint64_t total = 0)
{
    const uint8_t* block = joined->data();
    if (!joined->empty() && p >= block && p + n <= block + joined->size()) {
        joined->erase(joined->begin(), joined->begin() + (p - block));
        pending->swap(*joined);
        joined->clear();
    } else {
        const size_t room = size_t(std::min<uint64_t>(total, uint64_t(1) << 20));
        if (room > pending->capacity()) {
            pending->clear();
            pending->reserve(room);
        }
        pending->assign(p, p + n);
    }
}

}  // namespace

void Network_SetPacketCap(uint64_t bytes) { s_packetCap = bytes; }
uint64_t Network_PacketCap() { return s_packetCap; }

bool SocketKind_IsStream(int32_t kind) { return kind == 0 || kind == 3 || kind == 6 || kind == 7; }
bool SocketKind_IsDatagram(int32_t kind) { return kind == 1 || kind == 4 || kind == 5; }

void Network_HexDump(const uint8_t* data, size_t length)
{
    for (size_t off = 0; off < length; off += 16) {
        std::string line;
        char t[16];
        std::snprintf(t, sizeof t, "%08x :: ", unsigned(off));
        line += t;
        const size_t end = std::min(length, off + 16);
        for (size_t i = off; i < end; ++i) {
            std::snprintf(t, sizeof t, " %02x", data[i]);
            line += t;
        }
        line += '\t';
        for (size_t i = off; i < end; ++i) {
            line += ' ';
            line += std::isalnum(data[i]) ? char(data[i]) : '.';
        }
        g_pConsole->Output("%s\n", line.c_str());
    }
}

zqSocket::zqSocket(int32_t kind) : PlatformSocket(kind) {}

zqSocket::zqSocket(int32_t handle, int32_t kind, bool allocRecv) : PlatformSocket(kind)
{
    m_handle = handle;
    if (allocRecv) AllocRecvBuffer(4096);
}

zqSocket::~zqSocket()
{
    DeleteWebSocketClient();
    delete m_url;
}

void zqSocket::AllocRecvBuffer(size_t size)
{
    m_recv.resize(size);
    m_hasRecvBuffer = true;
}

int32_t zqSocket::HeaderForm(const uint8_t* p, uint32_t* size) const
{
    const uint32_t magic = Packet_ReadWord(p), second = Packet_ReadWord(p + 4);
    *size = Packet_ReadWord(p + 8);
    // The debugger form only on debugger sockets, and never shorter than its
    // own words plus one (a zero total would never advance).
    if (m_debugger && magic == kDebugPacketMagic && second == 44 && *size >= 16 && uint64_t(*size) <= s_packetCap)
        return 2;
    if (magic == kPacketMagic && second == kPacketHeaderSize && uint64_t(*size) <= s_packetCap) return 1;
    return 0;
}

uint64_t zqSocket::PacketTotal(const uint8_t* p, size_t n) const
{
    if (m_server && m_state == 1) return 16;
    if ((m_server && m_state == 4) || m_raw || n < kPacketHeaderSize) return 0;
    uint32_t size;
    switch (HeaderForm(p, &size)) {
    case 1: return uint64_t(size) + kPacketHeaderSize;
    case 2: return size;
    default: return 0;
    }
}

bool zqSocket::UnpackKNS(const uint8_t** cursor, const uint8_t** endp, const uint8_t** data, size_t* length)
{
    // Pending bytes of an incomplete packet are joined with the new ones in
    // one block; the caller's cursor then walks that block. When the read
    // completed the packet in the pending block itself, that block is the
    // packet: it comes first, and the caller's bytes follow as they are.
    bool inBlock = false;
    if (!m_pending.empty()) {
        m_joinedBytes.swap(m_pending);
        m_pending.clear();
        if (PacketTotal(m_joinedBytes.data(), m_joinedBytes.size()) == m_joinedBytes.size()) {
            inBlock = true;
        } else {
            m_joinedBytes.insert(m_joinedBytes.end(), *cursor, *endp);
            *cursor = m_joinedBytes.data();
            *endp = *cursor + m_joinedBytes.size();
        }
    }
    const uint8_t* p = inBlock ? m_joinedBytes.data() : *cursor;
    const uint8_t* end = inBlock ? p + m_joinedBytes.size() : *endp;
    const size_t n = size_t(end - p);
    const bool stream = SocketKind_IsStream(m_kind);
    auto yield = [&](size_t skip, size_t len) {
        *data = p + skip;
        *length = len;
        if (!inBlock) *cursor = p + skip + len;
        return true;
    };
    auto keep = [&]() {
        if (stream) KeepPending(&m_joinedBytes, &m_pending, p, n, PacketTotal(p, n));
        *cursor = end;
        return false;
    };
    if (m_server && m_state == 1) {
        if (n >= 16) return yield(0, 16);
        return keep();
    }
    if (m_server && m_state == 4) {
        if (n == 0) return false;
        return yield(0, n);
    }
    if (m_raw && stream) {
        *cursor = end;
        if (n == 0) return false;
        return yield(0, n);
    }
    if (n == 0) return false;
    if (n >= kPacketHeaderSize) {
        uint32_t size;
        const int32_t form = HeaderForm(p, &size);
        const bool debugForm = form == 2, normal = form == 1;
        if (debugForm) {
            if (n >= size) return yield(0, size);
            if (!stream) return yield(0, n);
            return keep();
        }
        if (normal) {
            if (uint64_t(n) >= uint64_t(size) + kPacketHeaderSize) return yield(kPacketHeaderSize, size);
            if (!stream) return yield(0, n);
            return keep();
        }
        if (stream) {
            g_pConsole->Output(
                "WARNING: Discarding malformed data on socket %d - are you mixing raw/non-raw network APIs?\n", m_id);
            *cursor = end;
            return false;
        }
        return yield(0, n);
    }
    if (!stream) return yield(0, n);
    return keep();
}

bool zqSocket::ReadAvailable(size_t n, const uint8_t** begin, const uint8_t** end)
{
    // n is what the caller saw waiting: one receive takes it (asking the
    // kernel again per read would only add a system call). WebSocket
    // streams carry frames, not packets: their pending bytes are the
    // unpacked messages', never completed from the socket.
    size_t direct = 0;
    const size_t have = m_pending.size();
    if (have && m_kind != eSocketType_ws && m_kind != eSocketType_wss) {
        const uint64_t total = PacketTotal(m_pending.data(), have);
        if (total > have) direct = size_t(std::min<uint64_t>(total - have, n));
    }
    const size_t rest = n - direct;
    if (m_recv.size() < rest) m_recv.resize(rest + 16384);
    int64_t r;
    if (direct) {
        m_pending.resize(have + direct);
        r = RecvParts(m_pending.data() + have, direct, m_recv.data(), rest, 0);
        m_pending.resize(have + size_t(std::clamp<int64_t>(r, 0, int64_t(direct))));
    } else {
        r = Recv(m_recv.data(), n, 0);
    }
    if (r <= 0) return false;
    *begin = m_recv.data();
    *end = *begin + (size_t(r) > direct ? size_t(r) - direct : 0);
    return true;
}

namespace {

// The WebSocket server side reads this much at a time, and at most this
// many times in one receive, so one busy peer cannot hold the step.
constexpr size_t kFrameRead = 65536;
constexpr int kMaxFrameReads = 256;
// Nor does it read on once a receive has cut this many messages: each one
// becomes an event whose map and buffer live until the game's async stage
// hands it out, and past a few hundred live events they no longer stay in
// the caches, so every message of a larger take costs several times as much
// (a flood taken in one step: 5-8 us a message against 1-2 us). What is
// left waits in the kernel for the next step; large messages still come in
// whole.
constexpr size_t kMaxStepMessages = 128;

}  // namespace

bool zqSocket::ReadFrames(const uint8_t** begin, const uint8_t** end)
{
    // Frames are never completed in place, so the waiting count is not
    // needed first: one receive takes what the buffer holds.
    if (m_recv.size() < kFrameRead) m_recv.resize(kFrameRead);
    const int64_t r = Recv(m_recv.data(), kFrameRead, MSG_DONTWAIT);
    if (r <= 0) return false;
    *begin = m_recv.data();
    *end = *begin + r;
    return true;
}

bool zqSocket::ReceiveStream(zqServer* server)
{
    const bool webSocket = m_kind == eSocketType_ws || m_kind == eSocketType_wss;
    if (webSocket && !server) {
        // The client side: one packet per message.
        if (!m_wsClient) return false;
        bool any = false;
        const uint8_t* msg;
        size_t msgLength;
        bool text;
        while (m_wsClient && m_wsClient->ReceiveMessage(&msg, &msgLength, &text)) {
            any = true;
            const uint8_t* cursor = msg;
            const uint8_t* end = msg + msgLength;
            const uint8_t* data;
            size_t length;
            const int32_t type = text ? 2 : 1;
            if (UnpackKNS(&cursor, &end, &data, &length))
                Dispatch(server, data, length, &type);
            else
                g_pConsole->Output("Got a WebSocket message, but UnpackKNS() didn't like it, dropping!\n");
            m_pending.clear();
            m_joinedBytes.clear();
        }
        return any;
    }
    if (!webSocket || !server) return ReceiveChunk(server, nullptr);
    // The server side of a WebSocket stream: a buffer's worth is read and
    // its messages posted, then the next, while the reads come back full,
    // so the peer goes on sending while the messages are handed out
    // instead of waiting for the whole of what it sent to be taken first.
    size_t got = 0, messages = 0;
    if (!ReceiveChunk(server, &got, &messages)) return false;
    for (int i = 1; i < kMaxFrameReads && got == kFrameRead && messages < kMaxStepMessages; ++i)
        if (m_state == 3 || m_handle < 0 || !ReceiveChunk(server, &got, &messages)) break;
    return true;
}

bool zqSocket::ReceiveChunk(zqServer* server, size_t* got, size_t* messages)
{
    const bool webSocket = m_kind == eSocketType_ws || m_kind == eSocketType_wss;
    const uint8_t *cursor, *end;
    if (webSocket && server) {
        if (!ReadFrames(&cursor, &end)) return false;
        *got = size_t(end - cursor);
    } else {
        const int32_t waiting = GetBytesAvailable();
        if (waiting <= 0) return false;
        if (!ReadAvailable(size_t(waiting), &cursor, &end)) return false;
    }
    // A nested receive (a dispatched packet may run one) reads into the
    // receive buffer again: the block this read filled is set aside while
    // its packets are dispatched, and the spare one stands in for it.
    RecvBlock bytes;
    bytes.swap(m_recv);
    m_recv.swap(m_spareRecv);
    struct GiveBack {
        zqSocket& socket;
        RecvBlock& bytes;
        ~GiveBack()
        {
            socket.m_spareRecv.swap(socket.m_recv);
            socket.m_recv.swap(bytes);
        }
    } giveBack{*this, bytes};
    const uint8_t* const readBegin = cursor;
    const uint8_t* const readEnd = end;
    const uint8_t* data;
    size_t length;
    if (webSocket && server) {
        const uint8_t* msg;
        size_t msgLength;
        bool text;
        while (m_state != 3 && UnpackWebSocket(&cursor, &end, &msg, &msgLength, &text)) {
            if (messages) ++*messages;
            // A message of one frame lies in this read's own block; one put
            // together from several (or joined with pending bytes) lives in
            // a block the decoder reuses: keep a copy of it while its
            // packets are dispatched.
            std::vector<uint8_t> message;
            const uint8_t* mc = msg;
            if (msg < readBegin || msg + msgLength > readEnd) {
                message.assign(msg, msg + msgLength);
                mc = message.data();
            }
            const uint8_t* me = mc + msgLength;
            const int32_t type = text ? 2 : 1;
            while (m_state != 3 && UnpackKNS(&mc, &me, &data, &length)) Dispatch(server, data, length, &type);
            m_joinedBytes.clear();
        }
        m_joinedFrame.clear();
        return true;
    }
    // A packet from the joined block (pending bytes completed by this read)
    // is dispatched from a block held here, as a nested receive may join
    // bytes of its own.
    RecvBlock held;
    while (UnpackKNS(&cursor, &end, &data, &length)) {
        if (held.empty() && !m_joinedBytes.empty()) held.swap(m_joinedBytes);
        Dispatch(server, data, length, nullptr);
        if (m_handle < 0 || m_state == 3) break;
    }
    m_joinedBytes.clear();
    if (held.capacity() > m_joinedBytes.capacity()) {
        held.clear();
        m_joinedBytes.swap(held);
    }
    return true;
}

bool zqSocket::UnpackWebSocket(const uint8_t** cursor, const uint8_t** endp, const uint8_t** data, size_t* length,
                               bool* text)
{
    if (m_kind != eSocketType_ws || m_state == 4) {
        const size_t n = size_t(*endp - *cursor);
        if (n == 0) return false;
        *data = *cursor;
        *length = n;
        *text = false;
        *cursor = *endp;
        return true;
    }
    if (!m_pendingFrame.empty()) {
        m_joinedFrame.swap(m_pendingFrame);
        m_pendingFrame.clear();
        m_joinedFrame.insert(m_joinedFrame.end(), *cursor, *endp);
        *cursor = m_joinedFrame.data();
        *endp = *cursor + m_joinedFrame.size();
    }
    while (*cursor < *endp) {
        const uint8_t* p = *cursor;
        const size_t n = size_t(*endp - *cursor);
        WebSocketFrameHeader h;
        const int r = WebSocket_ReadFrame(p, n, &h);
        if (r < 0) {
            g_pConsole->Output("Socket(%d): WebSocket frame too large (%llu bytes), dropping.\n", m_id,
                               (unsigned long long)h.length);
            *cursor = *endp;
            return false;
        }
        if (r == 0) {
            if (h.opcode == 0 || h.opcode == 1 || h.opcode == 2 || h.opcode == 8 || h.opcode == 9 || h.opcode == 10 ||
                n < 2) {
                KeepPending(&m_joinedFrame, &m_pendingFrame, p, n);
                *cursor = *endp;
                return false;
            }
        }
        const size_t len = size_t(h.length);
        const uint8_t* const frameEnd = p + h.headerSize + len;
        const uint8_t* payload = p + h.headerSize;
        if (h.masked && r > 0) {
            m_unmasked.assign(payload, frameEnd);
            WebSocket_Unmask(m_unmasked.data(), len, h.key);
            payload = m_unmasked.data();
        }
        switch (h.opcode) {
        case 0:
        case 1:
        case 2:
            *cursor = frameEnd;
            if (h.opcode != 0) m_assemblyText = h.opcode == 1;
            if (h.opcode != 0 && h.fin) {
                m_assembly.clear();
                *data = payload;
                *length = len;
                *text = m_assemblyText;
                return true;
            }
            if (h.opcode != 0) m_assembly.clear();
            if (m_assembly.size() + len > Network_PacketCap()) {
                g_pConsole->Output("Socket(%d): WebSocket message too large, dropping.\n", m_id);
                m_assembly.clear();
                *cursor = *endp;
                return false;
            }
            m_assembly.insert(m_assembly.end(), payload, payload + len);
            if (h.opcode == 0 && h.fin) {
                // The message, then the rest of this read, in one new block
                // (the cursor may point into the old one until the swap).
                const size_t rest = size_t(*endp - *cursor);
                const size_t msgLen = m_assembly.size();
                std::vector<uint8_t> block(m_assembly.begin(), m_assembly.end());
                block.insert(block.end(), *cursor, *endp);
                m_joinedFrame.swap(block);
                m_assembly.clear();
                *data = m_joinedFrame.data();
                *length = msgLen;
                *text = m_assemblyText;
                *cursor = m_joinedFrame.data() + msgLen;
                *endp = *cursor + rest;
                return true;
            }
            break;
        case 8: {
            if (len < 2)
                g_pConsole->Output("Socket(%d): Connection closed, no error.\n", m_id);
            else
                g_pConsole->Output("Socket(%d): Connection closed, error code %d.\n", m_id,
                                   (payload[0] << 8) | payload[1]);
            // The close handshake: answer with the same code once, then end
            // our side of the stream; the peer's end of it shows up as the
            // usual disconnection.
            if (!m_wsCloseSent) {
                m_wsCloseSent = true;
                std::vector<uint8_t> reply;
                WebSocket_AppendControl(&reply, 8, payload, len < 2 ? 0 : 2, false);
                Send(reply.data(), reply.size());
                if (m_handle >= 0) shutdown(m_handle, SHUT_WR);
            }
            *cursor = *endp;
            return false;
        }
        case 9: {
            // A pong carries the ping's payload back (peers match them).
            std::vector<uint8_t> pong;
            WebSocket_AppendControl(&pong, 10, payload, len, false);
            Send(pong.data(), pong.size());
            *cursor = frameEnd;
            break;
        }
        case 10: *cursor = frameEnd; break;
        default:
            g_pConsole->Output("Socket(%d): Unknown WebSocket opcode %d (header is 0x%x, length is %d)\n", m_id,
                               h.opcode, h.first, int(n));
            *cursor = *endp;
            return false;
        }
    }
    return false;
}

int64_t zqSocket::SendWebSocket(const void* data, size_t length, bool withHeader, bool text)
{
    if (!m_server && !m_wsClient) return -1;
    std::vector<uint8_t> joined;
    const void* bytes = data;
    size_t count = length;
    if (withHeader) {
        joined.resize(length + kPacketHeaderSize);
        WriteHeader(joined.data(), uint32_t(length));
        if (length) std::memcpy(joined.data() + kPacketHeaderSize, data, length);
        bytes = joined.data();
        count = joined.size();
    }
    if (m_server) {
        size_t size = WebSocket_FrameSize(count, false);
        if (m_send.size() < size) m_send.resize(size);
        WebSocket_WriteFrame(m_send.data(), &size, bytes, count, false, text);
        return Send(m_send.data(), size) == int64_t(size) ? int64_t(length) : -1;
    }
    return m_wsClient->SendMessage(bytes, count, text) ? int64_t(length) : -1;
}

void zqSocket::CreateWebSocketClient()
{
    DeleteWebSocketClient();
    if (!m_url) return;
    RawWebSocketClient::Stream* stream = m_url->secure ? WebSocket_CreateTlsStream(this, m_url->host.c_str())
                                                       : new RawWebSocketClientPlaintextStream(this);
    if (!stream) return;
    m_wsClient = new RawWebSocketClient(m_id, *m_url, stream, m_hasWsProtocol ? m_wsProtocol.c_str() : nullptr);
    m_wsConnecting = true;
}

void zqSocket::DeleteWebSocketClient()
{
    delete m_wsClient;
    m_wsClient = nullptr;
    m_wsConnecting = false;
}

void zqSocket::ReceiveDatagrams()
{
    while (m_handle >= 0) {
        const int32_t waiting = GetBytesAvailable();
        if (waiting > int32_t(m_recv.size())) m_recv.resize(m_recv.size() + 32768 > size_t(waiting) ? m_recv.size() + 32768 : size_t(waiting));
        const char* text = nullptr;
        int32_t port = 0;
        const int64_t n = RecvFrom(m_recv.data(), m_recv.size(), MSG_DONTWAIT, &text, &port);
        size_t avail = size_t(n > 0 ? n : 0);
        if (n <= 0) {
            if (n == 0 && waiting == 0) {
                // an empty datagram: nothing to unpack, go on with the next one
                if (GetBytesAvailable() > 0) continue;
            }
            break;
        }
        std::snprintf(m_ipText, sizeof m_ipText, "%s", text ? text : "");
        m_port = port;
        const uint8_t* cursor = m_recv.data();
        if (m_reliableUdp) {
            size_t payload = 0;
            cursor = ReliableUDP_Receive(int32_t(m_id), m_recv.data(), size_t(n), m_ipText, m_port, &payload);
            if (!cursor) continue;
            avail = payload;
        }
        const uint8_t* data;
        size_t length;
        const uint8_t* end = cursor + avail;
        if (UnpackKNS(&cursor, &end, &data, &length))
            PostData(length, data, nullptr);
        else
            g_pConsole->Output("Got a UDP packet, but UnpackKNS() didn't like it, dropping!\n");
    }
}

void zqSocket::PostData(size_t length, const uint8_t* data, const int32_t* messageType)
{
    if (g_RunnerOptions.networkDebug) {
        g_pConsole->Output("RCV : ");
        Network_HexDump(data, length);
    }
    const int32_t buffer = Buffer_Create(int32_t(std::max<size_t>(length, 1)), BUFFER_FIXED, 1);
    IBuffer* b = Buffer_Get(buffer);
    if (!b) return;
    if (length) std::memcpy(b->m_data, data, length);
    b->m_usedSize = int32_t(length);
    Network_PostDataEvent(int32_t(m_id), buffer, length, messageType);
}

void zqSocket::Dispatch(zqServer* server, const uint8_t* data, size_t length, const int32_t* messageType)
{
    if (server)
        server->ProcessClientData(this, data, length, messageType);
    else
        PostData(length, data, messageType);
}

int64_t zqSocket::SendPacket(const void* data, size_t length)
{
    if (g_RunnerOptions.networkDebug) {
        g_pConsole->Output("WRI : ");
        Network_HexDump(static_cast<const uint8_t*>(data), length);
    }
    if (m_handle < 0) return -1;
    // Header and payload go out in one send, without copying the payload.
    uint8_t header[kPacketHeaderSize];
    WriteHeader(header, uint32_t(length));
    return SendParts(header, kPacketHeaderSize, data, length);
}

int64_t zqSocket::SendPacketTo(const char* host, int32_t port, const void* data, size_t length, bool withHeader)
{
    const size_t total = length + (withHeader ? kPacketHeaderSize : 0);
    if (m_send.size() < total) m_send.resize(total);
    uint8_t* p = m_send.data();
    if (withHeader) {
        WriteHeader(p, uint32_t(length));
        p += kPacketHeaderSize;
    }
    if (length) std::memcpy(p, data, length);
    if (m_handle < 0) return -1;
    const int32_t r = SendTo(host, port, m_send.data(), total);
    return r < 0 ? r : r > 0 ? -r : int64_t(total);
}

int32_t zqSocket::ConnectWrap(const char* url, int32_t port, bool handshake)
{
    const bool webSocket = m_kind == eSocketType_ws || m_kind == eSocketType_wss;
    std::string host = url ? url : "";
    if (webSocket) {
        auto* parsed = new WebSocketURL();
        if (!parsed->Parse(url, m_kind == eSocketType_wss, nullptr)) {
            delete parsed;
            g_pConsole->Output("Unable to parse WebSocket URL '%s'\n", url ? url : "");
            return -1;
        }
        if (m_kind == eSocketType_wss && !parsed->secure) {
            g_pConsole->Output("Socket type is eSocketType_wss, but URL (%s) is insecure - upgrading to wss://\n",
                               url);
            parsed->secure = true;
            if (parsed->port == 80) parsed->port = 443;
        }
        if (port != 0) parsed->port = uint16_t(port);
        port = parsed->port;
        host = parsed->host;
        delete m_url;
        m_url = parsed;
    }
    m_handshakeWanted = handshake;
    m_connectStart = Timing_Time();
    const int32_t r = Connect(host.c_str(), port);
    if (r != 0) {
        g_pConsole->Output("Socket ConnectWrap failed error:%d\n", r);
        return r < 0 ? r : -1;
    }
    if (g_NetworkAsyncConnect) {
        g_pConsole->Output("ConnectWrap with g_network_async_connect setting handshake state to %d %d\n",
                           m_handshakeWanted ? 1 : 0, m_id);
        return 0;
    }
    auto fail = [&]() {
        DeleteWebSocketClient();
        CloseHandle();
        return -1;
    };
    if (webSocket) {
        CreateWebSocketClient();
        if (!m_wsClient) return fail();
        g_pConsole->Output("Socket(%d): Waiting for synchronous connection to %s to complete...\n", m_id,
                           host.c_str());
        int w = 0;
        while (w == 0) {
            if (Timing_Time() >= m_connectStart + int64_t(g_NetworkConnectTimeoutMs) * 1000) return fail();
            w = m_wsClient->WaitForConnect(50);
            Network_ProcessServers();
        }
        if (w != 1) return fail();
        m_wsConnecting = false;
    }
    if (handshake) {
        m_handshakeStep = 0;
        while (true) {
            const int32_t h = ProcessKNSHandshake();
            if (h == 2) break;
            if (h == 0) return fail();
            Network_ProcessServers();
        }
    }
    g_pConsole->Output("Socket(%d): Synchronous connection completed\n", m_id);
    return 0;
}

void zqSocket::ProcessConnect()
{
    const int64_t now = Timing_Time();
    const int64_t elapsed = now - m_connectStart;
    const int64_t limit = int64_t(g_NetworkConnectTimeoutMs) * 1000;
    if (m_asyncConnectPending) {
        const int32_t c = CheckConnected();
        if (c == 0 && elapsed <= limit) return;
        if (c <= 0) {
            if (c == 0)
                g_pConsole->Output("Socket(%d): Socket connection timed out (start=%lld, now=%lld)\n", m_id,
                                   (long long)m_connectStart, (long long)now);
            m_asyncConnectPending = false;
            CloseHandle();
            Network_PostConnectResult(int32_t(m_id), false);
            return;
        }
        m_asyncConnectPending = false;
        if (m_kind == eSocketType_ws || m_kind == eSocketType_wss) {
            CreateWebSocketClient();
            if (!m_wsClient) {
                CloseHandle();
                Network_PostConnectResult(int32_t(m_id), false);
                return;
            }
        } else if (m_handshakeWanted) {
            m_handshakeStep = 0;
            m_handshakePending = true;
        } else {
            Network_PostConnectResult(int32_t(m_id), true);
        }
    }
    if (m_wsConnecting && m_wsClient) {
        int d = m_wsClient->Connect();
        if (d == 0 && elapsed > limit) {
            g_pConsole->Output("Socket(%d): WebSocket connection timed out (start=%lld, now=%lld)\n", m_id,
                               (long long)m_connectStart, (long long)now);
            d = 2;
        }
        if (d == 2) {
            DeleteWebSocketClient();
            Network_PostConnectResult(int32_t(m_id), false);
            return;
        }
        if (d == 1) {
            m_wsConnecting = false;
            if (m_handshakeWanted) {
                m_handshakeStep = 0;
                m_handshakePending = true;
            } else {
                Network_PostConnectResult(int32_t(m_id), true);
            }
        }
        return;
    }
    if (m_handshakePending) {
        const int32_t h = ProcessKNSHandshake();
        if (h == 2) {
            m_handshakePending = false;
            Network_PostConnectResult(int32_t(m_id), true);
        } else if (h == 0) {
            DeleteWebSocketClient();
            CloseHandle();
            m_handshakePending = false;
            Network_PostConnectResult(int32_t(m_id), false);
        }
    }
}

int32_t zqSocket::ProcessKNSHandshake()
{
    const int64_t now = Timing_Time();
    auto timedOut = [&](const char* fmt) {
        if ((now - m_handshakeStart) / 1000 > g_NetworkConnectTimeoutMs) {
            g_pConsole->Output(fmt, m_id, (long long)m_handshakeStart, (long long)now);
            return 0;
        }
        return 1;
    };
    switch (m_handshakeStep) {
    case 0:
        m_handshakeStart = now;
        if (m_handshakeWanted) {
            g_pConsole->Output("Starting KNS handshake for socket(%d) at t=%lld\n", m_id, (long long)now);
            m_handshakeStep = 1;
            return 1;
        }
        g_pConsole->Output("ProcessKNSHandshake shouldn't happen %d\n", m_id);
        return 2;
    case 1:
        switch (ProcessKNSHandshakeData1()) {
        case 0: g_pConsole->Output("Socket(%d): Handshake step 1 failed (format mismatch).\n", m_id); return 0;
        case 2:
            g_pConsole->Output("Socket(%d): Handshake step 1 completed.\n", m_id);
            m_handshakeStart = now;
            m_handshakeStep = 3;
            return 1;
        default: return timedOut("Socket(%d): Handshake step 1 timed out (start=%lld, now=%lld).\n");
        }
    case 3:
        switch (ProcessKNSHandshakeData2()) {
        case 0: g_pConsole->Output("Socket(%d): Handshake step 2 failed (format mismatch).\n", m_id); return 0;
        case 2: g_pConsole->Output("Socket(%d): Handshake completed.\n", m_id); return 2;
        default: return timedOut("Socket(%d): Handshake step 2 timed out (start=%lld, now=%lld).\n");
        }
    default: return 1;
    }
}

int32_t zqSocket::ReadExact(uint8_t* out, size_t n)
{
    if (m_handle < 0) return 0;
    if (m_kind == eSocketType_ws || m_kind == eSocketType_wss) {
        const uint8_t* msg;
        size_t length;
        bool text;
        if (!m_wsClient || !m_wsClient->ReceiveMessage(&msg, &length, &text)) return 1;
        if (length != n) return 0;
        std::memcpy(out, msg, n);
        return 2;
    }
    if (size_t(GetBytesAvailable()) < n) return 1;
    return Recv(out, n, 0) == int64_t(n) ? 2 : 0;
}

int32_t zqSocket::ProcessKNSHandshakeData1()
{
    uint8_t msg[18];
    const int32_t r = ReadExact(msg, sizeof msg);
    if (r != 2) return r;
    if (std::memcmp(msg, kConnectString, sizeof msg) != 0) return 0;
    uint8_t answer[16];
    WriteWord(answer, kHandshakeWordA);
    WriteWord(answer + 4, kHandshakeWordB);
    WriteWord(answer + 8, 16);
    WriteWord(answer + 12, 0);
    if (m_kind == eSocketType_ws || m_kind == eSocketType_wss)
        SendWebSocket(answer, sizeof answer, false, false);
    else
        Send(answer, sizeof answer);
    return 2;
}

int32_t zqSocket::ProcessKNSHandshakeData2()
{
    uint8_t msg[12];
    const int32_t r = ReadExact(msg, sizeof msg);
    if (r != 2) return r;
    const uint32_t a = Packet_ReadWord(msg), b = Packet_ReadWord(msg + 4), size = Packet_ReadWord(msg + 8);
    if (a == kHandshakeWordC && b == kHandshakeWordD && size == 12) {
        g_pConsole->Output("ProcessKNSHandshakeData2 returning true %d\n", m_id);
        return 2;
    }
    g_pConsole->Output("ProcessKNSHandshakeData2 failed SIG1 %d SIG2 %d Size %d\n", int32_t(a), int32_t(b),
                       int32_t(size));
    return 0;
}
