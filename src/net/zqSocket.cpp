// Packet framing, receive paths, sends, connecting and the client side of
// the peer handshake (see zqSocket.h). Every length a peer sends is checked
// against the bytes present and the packet cap before it is used.
#include "net/zqSocket.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <cstring>

#include "core/Console.h"
#include "data/Buffer_Manager.h"
#include "data/IBuffer.h"
#include "linux/Timing.h"
#include "run/Kestrelon.h"

namespace {

uint64_t s_packetCap = uint64_t(64) << 20;

uint32_t ReadWord(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void WriteWord(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

void WriteHeader(uint8_t* p, uint32_t length)
{
    WriteWord(p, kPacketMagic);
    WriteWord(p + 4, kPacketHeaderSize);
    WriteWord(p + 8, length);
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

zqSocket::~zqSocket() = default;

void zqSocket::AllocRecvBuffer(size_t size)
{
    m_recv.assign(size, 0);
    m_hasRecvBuffer = true;
}

bool zqSocket::UnpackKNS(const uint8_t** cursor, const uint8_t* end, const uint8_t** data, size_t* length)
{
    // Pending bytes of an incomplete packet are joined with the new ones in
    // one block; the caller's cursor then walks that block.
    if (!m_pending.empty()) {
        m_joinedBytes.swap(m_pending);
        m_pending.clear();
        m_joinedBytes.insert(m_joinedBytes.end(), *cursor, end);
        *cursor = m_joinedBytes.data();
        end = *cursor + m_joinedBytes.size();
    }
    const uint8_t* p = *cursor;
    const size_t n = size_t(end - p);
    const bool stream = SocketKind_IsStream(m_kind);
    auto yield = [&](size_t skip, size_t len) {
        *data = p + skip;
        *length = len;
        *cursor = p + skip + len;
        return true;
    };
    auto keep = [&]() {
        if (stream) m_pending.assign(p, p + n);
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
        const uint32_t magic = ReadWord(p), second = ReadWord(p + 4), size = ReadWord(p + 8);
        // The debugger form only on debugger sockets, and never shorter than
        // its own words plus one (a zero total would never advance).
        const bool debugForm = m_debugger && magic == kDebugPacketMagic && second == 44 && size >= 16 &&
                               uint64_t(size) <= s_packetCap;
        const bool normal = magic == kPacketMagic && second == kPacketHeaderSize && uint64_t(size) <= s_packetCap;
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

size_t zqSocket::ReadAvailable(size_t n)
{
    size_t total = 0;
    while (true) {
        const int32_t waiting = GetBytesAvailable();
        if (waiting <= 0 && total > 0) break;
        if (m_recv.size() - total < size_t(std::max(waiting, 1)))
            m_recv.resize(total + size_t(std::max(waiting, 1)) + 16384);
        const size_t ask = std::min(n - total, m_recv.size() - total);
        if (ask == 0) break;
        const int64_t r = Recv(m_recv.data() + total, ask, 0);
        if (r <= 0) break;
        total += size_t(r);
        if (total >= n || waiting <= 0) break;
    }
    return total;
}

bool zqSocket::ReceiveStream(zqServer* server)
{
    const int32_t waiting = GetBytesAvailable();
    if (waiting <= 0) return false;
    const size_t got = ReadAvailable(size_t(waiting));
    if (got == 0) return false;
    // The receive buffer may be reused by a nested receive; unpack a copy's view.
    std::vector<uint8_t> bytes(m_recv.begin(), m_recv.begin() + std::ptrdiff_t(got));
    const uint8_t* cursor = bytes.data();
    const uint8_t* end = cursor + bytes.size();
    const uint8_t* data;
    size_t length;
    while (UnpackKNS(&cursor, end, &data, &length)) {
        if (!m_joinedBytes.empty()) end = m_joinedBytes.data() + m_joinedBytes.size();
        Dispatch(server, data, length, nullptr);
        if (m_handle < 0 || m_state == 3) break;
        if (m_joinedBytes.empty() && cursor >= end) break;
    }
    m_joinedBytes.clear();
    return true;
}

void zqSocket::ReceiveDatagrams()
{
    while (m_handle >= 0) {
        const int32_t waiting = GetBytesAvailable();
        if (waiting > int32_t(m_recv.size())) m_recv.resize(m_recv.size() + 32768 > size_t(waiting) ? m_recv.size() + 32768 : size_t(waiting));
        const char* text = nullptr;
        int32_t port = 0;
        const int64_t n = RecvFrom(m_recv.data(), m_recv.size(), MSG_DONTWAIT, &text, &port);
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
        const uint8_t* data;
        size_t length;
        if (UnpackKNS(&cursor, cursor + n, &data, &length))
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
    if (m_send.size() < length + kPacketHeaderSize) m_send.resize(length + kPacketHeaderSize);
    WriteHeader(m_send.data(), uint32_t(length));
    if (length) std::memcpy(m_send.data() + kPacketHeaderSize, data, length);
    if (m_handle < 0) return -1;
    return Send(m_send.data(), length + kPacketHeaderSize);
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
    if (m_kind == eSocketType_ws || m_kind == eSocketType_wss) {
        g_pConsole->Output("Unable to parse WebSocket URL '%s'\n", url ? url : "");
        return -1;
    }
    m_handshakeWanted = handshake;
    m_connectStart = Timing_Time();
    const int32_t r = Connect(url, port);
    if (r != 0) {
        g_pConsole->Output("Socket ConnectWrap failed error:%d\n", r);
        return r < 0 ? r : -1;
    }
    if (g_NetworkAsyncConnect) {
        g_pConsole->Output("ConnectWrap with g_network_async_connect setting handshake state to %d %d\n",
                           m_handshakeWanted ? 1 : 0, m_id);
        return 0;
    }
    if (handshake) {
        m_handshakeStep = 0;
        while (true) {
            const int32_t h = ProcessKNSHandshake();
            if (h == 2) break;
            if (h == 0) {
                CloseHandle();
                return -1;
            }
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
        if (m_handshakeWanted) {
            m_handshakeStep = 0;
            m_handshakePending = true;
        } else {
            Network_PostConnectResult(int32_t(m_id), true);
        }
    }
    if (m_handshakePending) {
        const int32_t h = ProcessKNSHandshake();
        if (h == 2) {
            m_handshakePending = false;
            Network_PostConnectResult(int32_t(m_id), true);
        } else if (h == 0) {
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
    Send(answer, sizeof answer);
    return 2;
}

int32_t zqSocket::ProcessKNSHandshakeData2()
{
    uint8_t msg[12];
    const int32_t r = ReadExact(msg, sizeof msg);
    if (r != 2) return r;
    const uint32_t a = ReadWord(msg), b = ReadWord(msg + 4), size = ReadWord(msg + 8);
    if (a == kHandshakeWordC && b == kHandshakeWordD && size == 12) {
        g_pConsole->Output("ProcessKNSHandshakeData2 returning true %d\n", m_id);
        return 2;
    }
    g_pConsole->Output("ProcessKNSHandshakeData2 failed SIG1 %d SIG2 %d Size %d\n", int32_t(a), int32_t(b),
                       int32_t(size));
    return 0;
}
