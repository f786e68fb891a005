// WebSocket (RFC 6455, version 13) for sockets of the ws and wss kinds: the
// URL form network_connect takes, frame writing, the frame-header reader
// both decoders share, the accept key, and the client that runs the HTTP
// upgrade and exchanges messages over a byte stream.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class zqSocket;

struct WebSocketURL {
    bool secure = false;
    std::string host;
    std::string path = "/";
    uint16_t port = 80;
    // False (with *error set to "Invalid WebSocket URL '<text>'") when the text is not a ws/wss URL.
    bool Parse(const char* text, bool secureByDefault, std::string* error);
};

// Writes one complete frame (0x81 text or 0x82 binary) into dest. *size is
// the room on entry and the frame's size on exit; false (nothing written)
// when the room is too small.
bool WebSocket_WriteFrame(uint8_t* dest, size_t* size, const void* payload, size_t length, bool masked, bool text);
size_t WebSocket_FrameSize(size_t length, bool masked);
// One complete single frame appended to out.
void WebSocket_AppendFrame(std::vector<uint8_t>* out, const void* payload, size_t length, bool masked, bool text);
// One control frame (8 close, 9 ping, 10 pong) with FIN and at most 125
// bytes of the payload appended to out.
void WebSocket_AppendControl(std::vector<uint8_t>* out, int opcode, const void* payload, size_t length, bool masked);

struct WebSocketFrameHeader {
    uint8_t first = 0;
    int opcode = 0;
    bool fin = false;
    bool masked = false;
    uint8_t key[4] = {};
    size_t headerSize = 0;  // the header with its key
    uint64_t length = 0;
};
// 1 a whole frame is present, 0 more bytes are needed, -1 the announced
// length is above the packet cap.
int WebSocket_ReadFrame(const uint8_t* p, size_t n, WebSocketFrameHeader* h);
void WebSocket_Unmask(uint8_t* payload, size_t length, const uint8_t key[4]);

// base64(SHA-1(key + the RFC 6455 GUID)).
std::string WebSocket_AcceptKey(const std::string& key);
// Random bytes from the kernel.
void WebSocket_RandomBytes(void* out, size_t n);

class RawWebSocketClient {
public:
    // The byte stream under the client: a plain TCP stream or TLS.
    class Stream {
    public:
        virtual ~Stream() = default;
        // 0 wait, 1 connected, 2 failed.
        virtual int Connect() = 0;
        // Bytes read (0: the peer closed, -1: nothing now).
        virtual int64_t Read(void* out, size_t size) = 0;
        virtual bool DataAvailable() = 0;
        // Bytes taken (0 when none could be taken now), -1 failed.
        virtual int64_t Write(const void* data, size_t length) = 0;
    };

    RawWebSocketClient(uint32_t socketId, const WebSocketURL& url, Stream* stream, const char* protocol);
    ~RawWebSocketClient();
    RawWebSocketClient(const RawWebSocketClient&) = delete;
    RawWebSocketClient& operator=(const RawWebSocketClient&) = delete;

    int Connect();
    int WaitForConnect(int milliseconds);
    bool SendMessage(const void* data, size_t length, bool text);
    bool ReceiveMessage(const uint8_t** data, size_t* length, bool* text);
    bool IsClosed() const { return m_closed; }

private:
    uint32_t m_socketId;
    WebSocketURL m_url;
    Stream* m_stream;
    std::string m_protocol;
    bool m_hasProtocol;
    bool m_streamConnected = false;
    bool m_requestSent = false;
    bool m_upgraded = false;
    std::string m_expectedAccept;
    std::vector<uint8_t> m_received;
    std::vector<uint8_t> m_message;
    bool m_messageText = false;
    bool m_messageReady = false;
    bool m_inMessage = false;
    bool m_closed = false;
    std::vector<uint8_t> m_pendingOutput;

    bool FlushOutput();
    int64_t ReadMore();
    bool ProcessFrames();
    int FinishUpgrade(size_t headerEnd);
};

// The stream of a plain ws connection: the socket's own TCP connection.
class RawWebSocketClientPlaintextStream : public RawWebSocketClient::Stream {
public:
    explicit RawWebSocketClientPlaintextStream(zqSocket* socket) : m_socket(socket) {}
    int Connect() override { return 1; }
    int64_t Read(void* out, size_t size) override;
    bool DataAvailable() override;
    int64_t Write(const void* data, size_t length) override;

private:
    zqSocket* m_socket;
};

// The TLS stream of a wss connection over the socket's TCP connection
// (server name and certificate checked against host); null when no TLS
// context can be made.
RawWebSocketClient::Stream* WebSocket_CreateTlsStream(zqSocket* socket, const char* host);
