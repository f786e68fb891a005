// WebSocket URLs, frames and the client side of a connection (see
// WebSocket.h). Every announced length is checked against the packet cap
// and the bytes present; upgrade answers and error pages are bounded.
#include "net/WebSocket.h"

#include <poll.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/Checksum.h"
#include "core/Console.h"
#include "core/Support_Stream.h"
#include "core/Timing.h"
#include "net/zqSocket.h"

namespace {

// Longest upgrade answer (status line and headers) or error page we wait for.
constexpr size_t kMaxUpgradeBytes = 65536;
constexpr size_t kReadStep = 65536;

bool StartsWith(const std::vector<uint8_t>& v, const char* text)
{
    const size_t n = std::strlen(text);
    return v.size() >= n && std::memcmp(v.data(), text, n) == 0;
}

bool EqualsNoCase(const std::string& a, const char* b)
{
    if (a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
    return true;
}

std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// The value of a header of an HTTP head (name compared without case), or
// false when it has none.
bool HeaderValue(const std::string& head, const char* name, std::string* value)
{
    size_t pos = 0;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        // A last line without a line break runs to the end of the head; pos then passes the size
        // and the loop stops.
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(pos, end - pos);
        const size_t colon = line.find(':');
        // Splitting at the first colon keeps values that contain colons whole. The first header
        // with the name wins.
        if (colon != std::string::npos && EqualsNoCase(Trim(line.substr(0, colon)), name)) {
            *value = Trim(line.substr(colon + 1));
            return true;
        }
        pos = end + 2;
    }
    return false;
}

}  // namespace

bool WebSocketURL::Parse(const char* text, bool secureByDefault, std::string* error)
{
    const std::string s = text ? text : "";
    auto fail = [&]() {
        if (error) *error = "Invalid WebSocket URL '" + s + "'";
        return false;
    };
    size_t hostStart = 0;
    const size_t scheme = s.find("://");
    if (scheme == std::string::npos) {
        secure = secureByDefault;
    } else {
        const std::string name = s.substr(0, scheme);
        if (name == "ws")
            secure = false;
        else if (name == "wss")
            secure = true;
        else
            return fail();
        hostStart = scheme + 1;
        while (hostStart < s.size() && s[hostStart] == '/') ++hostStart;
    }
    // The host ends at the first colon or slash, or at the end of the text.
    size_t hostEnd = s.find_first_of(":/", hostStart);
    if (hostEnd == std::string::npos) hostEnd = s.size();
    host = s.substr(hostStart, hostEnd - hostStart);
    if (host.empty()) return fail();
    size_t rest = hostEnd;
    if (rest < s.size() && s[rest] == ':') {
        size_t d = rest + 1;
        while (d < s.size() && std::isdigit((unsigned char)s[d])) ++d;
        // One to five digits are accepted, so atoi sees at most 99999; the check after it cuts the
        // range at 65535.
        if (d == rest + 1 || d - rest - 1 > 5) return fail();
        const int value = std::atoi(s.substr(rest + 1, d - rest - 1).c_str());
        if (value > 65535) return fail();
        port = uint16_t(value);
        rest = d;
    } else {
        port = secure ? 443 : 80;
    }
    path = s.substr(rest);
    if (path.empty()) path.assign(1, '/');
    if (path[0] != '/') return fail();
    return true;
}

size_t WebSocket_FrameSize(size_t length, bool masked)
{
    // The length field sets the header size: 2 bytes up to 125, 4 up to 65535, 10 beyond. A masked
    // payload of 200 bytes takes 4 + 4 + 200 = 208.
    return (length <= 125 ? 2 : length <= 65535 ? 4 : 10) + (masked ? 4 : 0) + length;
}

void WebSocket_RandomBytes(void* out, size_t n)
{
    auto* p = static_cast<uint8_t*>(out);
    // getrandom may deliver fewer bytes than asked for, so the loop goes on until the buffer is
    // full.
    while (n > 0) {
        const ssize_t got = getrandom(p, n, 0);
        if (got <= 0) {
            // No entropy source answered: fall back to the clock (keys only
            // need to be unpredictable to intermediaries, not secret).
            const int64_t t = Timing_Time();
            std::memcpy(p, &t, std::min(n, sizeof t));
            const size_t used = std::min(n, sizeof t);
            p += used;
            n -= used;
            continue;
        }
        p += got;
        n -= size_t(got);
    }
}

namespace {

// One frame with the given first byte (FIN and opcode) into dest, which
// holds WebSocket_FrameSize(length, masked) bytes.
void WriteFrameBytes(uint8_t* dest, uint8_t first, const void* payload, size_t length, bool masked)
{
    // The header is written front to back. A length of 300 becomes 126 followed by the bytes 1 and
    // 44, high byte first.
    uint8_t* p = dest;
    *p++ = first;
    const uint8_t maskBit = masked ? 0x80 : 0;
    if (length <= 125) {
        *p++ = uint8_t(maskBit | length);
    } else if (length <= 65535) {
        *p++ = uint8_t(maskBit | 126);
        *p++ = uint8_t(length >> 8);
        *p++ = uint8_t(length);
    } else {
        *p++ = uint8_t(maskBit | 127);
        for (int i = 7; i >= 0; --i) *p++ = uint8_t(uint64_t(length) >> (8 * i));
    }
    // Leaves a 4-byte gap for the key when masking. The payload is masked after the copy, in dest,
    // so a separate source buffer stays unchanged.
    if (length) std::memmove(p + (masked ? 4 : 0), payload, length);
    if (masked) {
        uint8_t key[4];
        WebSocket_RandomBytes(key, 4);
        std::memcpy(p, key, 4);
        p += 4;
        WebSocket_Unmask(p, length, key);
    }
}

}  // namespace

// On entry *size is the room in dest. If that is too small, nothing is written and *size becomes
// the size needed, so a caller can allocate and call again; on success it is the frame's size.
bool WebSocket_WriteFrame(uint8_t* dest, size_t* size, const void* payload, size_t length, bool masked, bool text)
{
    const size_t total = WebSocket_FrameSize(length, masked);
    if (*size < total) {
        *size = total;
        return false;
    }
    WriteFrameBytes(dest, text ? 0x81 : 0x82, payload, length, masked);
    *size = total;
    return true;
}

// The payload must not lie inside *out, because the resize can move the vector's storage.
void WebSocket_AppendFrame(std::vector<uint8_t>* out, const void* payload, size_t length, bool masked, bool text)
{
    const size_t at = out->size();
    out->resize(at + WebSocket_FrameSize(length, masked));
    WriteFrameBytes(out->data() + at, text ? 0x81 : 0x82, payload, length, masked);
}

void WebSocket_AppendControl(std::vector<uint8_t>* out, int opcode, const void* payload, size_t length, bool masked)
{
    // Control frames are limited to 125 payload bytes by the protocol, so a longer payload is cut.
    length = std::min<size_t>(length, 125);
    const size_t at = out->size();
    out->resize(at + WebSocket_FrameSize(length, masked));
    // Sets the FIN bit, as control frames may not be fragmented: opcode 8 gives 0x88 and 10 gives
    // 0x8A.
    WriteFrameBytes(out->data() + at, uint8_t(0x80 | opcode), payload, length, masked);
}

// XOR is its own inverse, so the same call masks outgoing payloads and unmasks incoming ones. For
// 45 bytes the first loop covers 32, the second 8, and the last five bytes use key[0] to key[3]
// and key[0] again.
void WebSocket_Unmask(uint8_t* payload, size_t length, const uint8_t key[4])
{
    // The key repeated over a 64-bit word, laid over the payload 32 bytes at
    // a time (which the compiler turns into vector operations), then 8 at a
    // time, then the last few bytes one by one. Every offset where a word
    // starts is a multiple of 4, so the key lines up with it unchanged.
    uint32_t k32;
    // Loading the key and the payload words with memcpy works at unaligned addresses and pairs the
    // same bytes whatever the byte order of the machine.
    std::memcpy(&k32, key, 4);
    const uint64_t k = uint64_t(k32) | (uint64_t(k32) << 32);
    size_t i = 0;
    for (; i + 32 <= length; i += 32) {
        uint64_t w[4];
        std::memcpy(w, payload + i, 32);
        w[0] ^= k;
        w[1] ^= k;
        w[2] ^= k;
        w[3] ^= k;
        std::memcpy(payload + i, w, 32);
    }
    for (; i + 8 <= length; i += 8) {
        uint64_t w;
        std::memcpy(&w, payload + i, 8);
        w ^= k;
        std::memcpy(payload + i, &w, 8);
    }
    for (; i < length; ++i) payload[i] ^= key[i & 3];
}

// Returns 1 when the whole frame is present, 0 when more bytes are needed and -1 when the length
// exceeds the cap. Nothing is consumed, so after a 0 the caller parses again from the same start.
// headerSize and length are set only once the header has been read in full and accepted.
int WebSocket_ReadFrame(const uint8_t* p, size_t n, WebSocketFrameHeader* h)
{
    if (n < 2) return 0;
    h->first = p[0];
    h->opcode = p[0] & 0x0F;
    h->fin = (p[0] & 0x80) != 0;
    h->masked = (p[1] & 0x80) != 0;
    size_t at = 2;
    uint64_t len = p[1] & 0x7F;
    if (len == 126) {
        if (n < 4) return 0;
        // Lengths arrive high byte first: 1 and 44 give 300.
        len = (uint64_t(p[2]) << 8) | p[3];
        at = 4;
    } else if (len == 127) {
        if (n < 10) return 0;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        at = 10;
    }
    // Tested before waiting for the payload, so a huge announced length does not make the caller
    // buffer towards it.
    if (len > Network_PacketCap()) return -1;
    if (h->masked) {
        if (n < at + 4) return 0;
        std::memcpy(h->key, p + at, 4);
        at += 4;
    }
    h->headerSize = at;
    h->length = len;
    // No underflow here: the checks above ensure that n is at least at.
    return uint64_t(n - at) >= len ? 1 : 0;
}

// The client computes this from its own key and compares it with the server's answer, which shows
// that the server understood the upgrade. The 20-byte digest encodes to 28 characters, which fit
// the buffer with their terminator.
std::string WebSocket_AcceptKey(const std::string& key)
{
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    SHA1Context ctx;
    SHA1Reset(&ctx);
    SHA1Input(&ctx, text.data(), uint32_t(text.size()));
    SHA1Result(&ctx);
    uint8_t digest[20];
    SHA1Digest(&ctx, digest);
    char out[32];
    base64_encode(digest, 20, out, sizeof out);
    return out;
}

// ---------------------------------------------------------------------------

int64_t RawWebSocketClientPlaintextStream::Read(void* out, size_t size)
{
    const int64_t n = m_socket->Recv(out, size, MSG_DONTWAIT);
    // Maps the socket's result to the stream convention: -1 means nothing yet, 0 means closed or
    // failed. ReadMore hands this on to callers that end the connection on 0.
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : 0;
    return n;
}

bool RawWebSocketClientPlaintextStream::DataAvailable()
{
    if (m_socket->m_handle < 0) return false;
    pollfd p{m_socket->m_handle, POLLIN, 0};
    // A zero timeout keeps this from blocking. A hangup also makes poll return a positive count,
    // so the next read can find the close.
    return poll(&p, 1, 0) > 0;
}

int64_t RawWebSocketClientPlaintextStream::Write(const void* data, size_t length)
{
    if (m_socket->m_handle < 0) return -1;
    const int64_t n = m_socket->Send(data, length);
    // In contrast to Read, 0 here means try again later and -1 means failure; FlushOutput depends
    // on the difference.
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    return n;
}

// Takes ownership of the stream. A null protocol leaves the protocol header out of the request,
// while an empty string still sends it with an empty value.
RawWebSocketClient::RawWebSocketClient(uint32_t socketId, const WebSocketURL& url, Stream* stream,
                                       const char* protocol)
    : m_socketId(socketId), m_url(url), m_stream(stream), m_protocol(protocol ? protocol : ""),
      m_hasProtocol(protocol != nullptr)
{
}

RawWebSocketClient::~RawWebSocketClient() { delete m_stream; }

// Grows m_received for the read, then trims it to what arrived and returns the stream's result
// unchanged. Pointers into m_received do not survive this call.
int64_t RawWebSocketClient::ReadMore()
{
    const size_t old = m_received.size();
    m_received.resize(old + kReadStep);
    const int64_t n = m_stream->Read(m_received.data() + old, kReadStep);
    m_received.resize(old + size_t(n > 0 ? n : 0));
    return n;
}

// Returns false only when the stream fails. If the stream takes nothing for now, the rest stays
// queued and the result is true; later sends and receives try again.
bool RawWebSocketClient::FlushOutput()
{
    while (!m_pendingOutput.empty()) {
        const int64_t n = m_stream->Write(m_pendingOutput.data(), m_pendingOutput.size());
        if (n < 0) return false;
        if (n == 0) return true;
        m_pendingOutput.erase(m_pendingOutput.begin(), m_pendingOutput.begin() + std::ptrdiff_t(n));
    }
    return true;
}

// Meant to be called repeatedly: 0 is still in progress, 1 upgraded, 2 failed. m_streamConnected
// and m_requestSent record the finished stages, so a later call resumes where the last one
// stopped.
int RawWebSocketClient::Connect()
{
    if (!m_streamConnected) {
        const int r = m_stream->Connect();
        if (r != 1) return r;
        m_streamConnected = true;
    }
    if (!m_requestSent) {
        uint8_t raw[16];
        WebSocket_RandomBytes(raw, sizeof raw);
        char key[32];
        base64_encode(raw, sizeof raw, key, sizeof key);
        // Kept for FinishUpgrade, which compares it with the server's Sec-WebSocket-Accept header.
        m_expectedAccept = WebSocket_AcceptKey(key);
        std::string req = "GET " + m_url.path + " HTTP/1.1\r\nHost: " + m_url.host;
        // The port is left out only when it is 80, so a wss URL on 443 names it.
        if (m_url.port != 80) {
            req += ':';
            req += std::to_string(m_url.port);
        }
        req += "\r\nUser-Agent: Kestrelon\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
        req += key;
        req += "\r\nSec-WebSocket-Version: 13\r\n";
        if (m_hasProtocol) req += "Sec-WebSocket-Protocol: " + m_protocol + "\r\n";
        req += "\r\n";
        m_requestSent = true;
        // The request does not go through m_pendingOutput, so a partial write cannot be continued
        // and counts as a failure.
        if (m_stream->Write(req.data(), req.size()) != int64_t(req.size())) return 2;
    }
    if (!m_stream->DataAvailable()) return 0;
    const int64_t got = ReadMore();
    const char* sep = "\r\n\r\n";
    // Searches from the beginning each time because the blank line can be split between two reads.
    auto it = std::search(m_received.begin(), m_received.end(), sep, sep + 4);
    if (it == m_received.end()) {
        if (m_received.size() > kMaxUpgradeBytes) return 2;
        // A read of 0 means the server closed before its headers were complete; -1 leaves the
        // attempt in progress.
        return got != 0 ? 0 : 2;
    }
    return FinishUpgrade(size_t(it - m_received.begin()));
}

int RawWebSocketClient::FinishUpgrade(size_t headerEnd)
{
    const std::string head(m_received.begin(), m_received.begin() + std::ptrdiff_t(headerEnd));
    if (m_received.size() >= 12 && StartsWith(m_received, "HTTP/1.1 101")) {
        std::string accept;
        // Compared exactly, as base64 text is case-sensitive; a missing header fails as well.
        if (!HeaderValue(head, "Sec-WebSocket-Accept", &accept) || accept != m_expectedAccept) {
            g_pConsole->Output("Socket(%d): WebSocket upgrade answer has a wrong Sec-WebSocket-Accept.\n",
                               m_socketId);
            return 2;
        }
        // Removes only the head and its blank line. Frames the server sent right behind them
        // remain for ProcessFrames.
        m_received.erase(m_received.begin(), m_received.begin() + std::ptrdiff_t(headerEnd + 4));
        m_upgraded = true;
        return 1;
    }
    // An error page: wait for its body (bounded), then show it.
    std::string lengthText;
    // Cannot underflow: Connect found the 4-byte separator at headerEnd inside m_received.
    size_t bodyLength = m_received.size() - headerEnd - 4;
    if (HeaderValue(head, "Content-Length", &lengthText)) {
        const size_t want = std::min<size_t>(std::strtoull(lengthText.c_str(), nullptr, 10), kMaxUpgradeBytes);
        if (bodyLength < want && m_stream->DataAvailable()) return 0;
        bodyLength = std::min(bodyLength, want);
    }
    const size_t lineEnd = head.find("\r\n");
    g_pConsole->Output("Socket(%d): %s\n", m_socketId, head.substr(0, lineEnd).c_str());
    const std::string body(m_received.begin() + std::ptrdiff_t(headerEnd + 4),
                           m_received.begin() + std::ptrdiff_t(headerEnd + 4 + bodyLength));
    size_t pos = 0;
    // Prints the body line by line, taking "\r\n" as a single break. Stepping over at least one
    // break character each time guarantees progress.
    while (pos < body.size()) {
        size_t end = body.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = body.size();
        g_pConsole->Output("Socket(%d): %s\n", m_socketId, body.substr(pos, end - pos).c_str());
        pos = end;
        if (pos < body.size() && body[pos] == '\r') ++pos;
        if (pos < body.size() && body[pos] == '\n') ++pos;
    }
    return 2;
}

// Tries Connect at least once, even with 0 milliseconds, and returns its 1 or 2 at once. A result
// of 0 means the time ran out; a negative argument waits without limit.
int RawWebSocketClient::WaitForConnect(int milliseconds)
{
    const int64_t end = Timing_Time() + int64_t(milliseconds) * 1000;
    while (true) {
        const int r = Connect();
        if (r != 0) return r;
        Timing_Sleep(50000, false);
        if (milliseconds >= 0 && Timing_Time() >= end) return 0;
    }
}

// True means the message was queued, not that it was sent. What FlushOutput leaves goes out with a
// later send or receive. Client frames must be masked, hence the fixed true.
bool RawWebSocketClient::SendMessage(const void* data, size_t length, bool text)
{
    WebSocket_AppendFrame(&m_pendingOutput, data, length, true, text);
    FlushOutput();
    return true;
}

// Consumes whole frames from m_received until one message is complete, the connection closes or
// the data runs out. It stops after one message because m_message holds a single one; the frames
// behind it wait for the next call.
bool RawWebSocketClient::ProcessFrames()
{
    size_t off = 0;
    bool ready = false;
    while (!ready && !m_closed) {
        WebSocketFrameHeader h;
        const int r = WebSocket_ReadFrame(m_received.data() + off, m_received.size() - off, &h);
        if (r == 0) break;
        if (r < 0) {
            g_pConsole->Output("WebSocket frame too large (%llu bytes), closing.\n", (unsigned long long)h.length);
            m_closed = true;
            break;
        }
        uint8_t* payload = m_received.data() + off + h.headerSize;
        const size_t len = size_t(h.length);
        // Reached only for a complete frame, which is then removed below, so no payload is
        // unmasked twice.
        if (h.masked) WebSocket_Unmask(payload, len, h.key);
        switch (h.opcode) {
        case 1:
        case 2:
            // A new data frame replaces whatever m_message held, including an unfinished message.
            m_message.assign(payload, payload + len);
            m_messageText = h.opcode == 1;
            m_inMessage = !h.fin;
            ready = h.fin;
            break;
        case 0:
            // ReadFrame limits single frames; this limits their sum, so many small fragments
            // cannot exceed the cap together.
            if (m_message.size() + len > Network_PacketCap()) {
                g_pConsole->Output("WebSocket message too large, closing.\n");
                m_closed = true;
                break;
            }
            m_message.insert(m_message.end(), payload, payload + len);
            if (h.fin) {
                // A final fragment completes a message only if a text or binary frame opened one.
                ready = m_inMessage;
                m_inMessage = false;
            }
            break;
        case 8:
            if (len < 2)
                g_pConsole->Output("WebSocket connection closed, no error.\n");
            else
                g_pConsole->Output("WebSocket connection closed, error code %d.\n", (payload[0] << 8) | payload[1]);
            // The close handshake: answer with the same code, so the
            // server can end the connection at once.
            WebSocket_AppendControl(&m_pendingOutput, 8, payload, len < 2 ? 0 : 2, true);
            FlushOutput();
            m_closed = true;
            break;
        // Ping and pong may arrive between fragments; they leave m_message and m_inMessage alone.
        case 9:
            // A pong carries the ping's payload back (peers match them).
            WebSocket_AppendControl(&m_pendingOutput, 10, payload, len, true);
            FlushOutput();
            break;
        case 10: break;
        default:
            g_pConsole->Output("Unknown WebSocket opcode %d (header is 0x%x, length is %d)\n", h.opcode, h.first,
                               int(len));
            break;
        }
        // Unknown frames are skipped by their length too, which keeps the parser aligned with the
        // next header.
        off += h.headerSize + len;
    }
    // One erase after the loop, since removing bytes earlier would shift the payloads still being
    // read. An incomplete frame stays, still masked, until the rest arrives.
    m_received.erase(m_received.begin(), m_received.begin() + std::ptrdiff_t(off));
    if (ready) m_messageReady = true;
    return ready;
}

// The returned pointer refers to m_message and holds until the next call. False means no message
// for now or a closed connection.
bool RawWebSocketClient::ReceiveMessage(const uint8_t** data, size_t* length, bool* text)
{
    if (!m_upgraded) {
        g_pConsole->Output("WARNING: RawWebSocketClient::ReceiveMessage() called before handshake completed\n");
        return false;
    }
    // The flag marks a message already handed out. An unfinished one does not set it, so its
    // fragments survive from call to call.
    if (m_messageReady) {
        m_message.clear();
        m_messageReady = false;
    }
    FlushOutput();
    while (!m_closed) {
        // Frames already buffered come before a new read, because one read can bring several
        // messages and the socket may then have nothing more to offer.
        if (ProcessFrames()) {
            *data = m_message.data();
            *length = m_message.size();
            *text = m_messageText;
            return true;
        }
        if (m_closed || !m_stream->DataAvailable()) return false;
        const int64_t n = ReadMore();
        if (n == 0) {
            m_closed = true;
            return false;
        }
        if (n < 0) return false;
    }
    return false;
}
