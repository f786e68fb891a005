// UDP transport of networked sessions: a non-blocking IPv4 socket, packet
// counters, routing of relay datagrams ("vktrelay") and peer datagrams to the
// back end, address parsing, and the byte writer and reader of relay frames.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "rollback/lib/Rollback_Diag.h"

constexpr int kUdpMaxDatagram = 1200;

class ByteWriter {
public:
    ByteWriter(uint8_t* data, size_t capacity) : _data(data), _capacity(capacity) {}
    // Writes nothing (and keeps the position) when the bytes do not fit.
    bool Write(size_t n, const void* src) {
        if (n > _capacity - _pos) return false;
        memcpy(_data + _pos, src, n);
        _pos += n;
        return true;
    }
    template <typename T>
    bool Put(const T& v) { return Write(sizeof v, &v); }
    size_t Position() const { return _pos; }

private:
    uint8_t* _data;
    size_t _capacity;
    size_t _pos = 0;
};

class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : _data(data), _size(size) {}
    // Leaves the destination as it was when the bytes are not there.
    bool Read(size_t n, void* dst) {
        if (n > _size - _pos) return false;
        memcpy(dst, _data + _pos, n);
        _pos += n;
        return true;
    }
    template <typename T>
    bool Get(T* v) { return Read(sizeof *v, v); }
    size_t Position() const { return _pos; }
    size_t Remaining() const { return _size - _pos; }

private:
    const uint8_t* _data;
    size_t _size;
    size_t _pos = 0;
};

struct UdpRelayMsg;

class UdpBackend {
public:
    virtual ~UdpBackend() = default;
    virtual int SendTo(const uint8_t* bytes, int len, int flags, const sockaddr* dst, int dstLen) = 0;
    virtual int RecvFrom(uint8_t* buffer, sockaddr_in* from, int size) = 0;
    virtual uint16_t BoundPort() const { return 0; }
};

class UdpSocket : public UdpBackend {
public:
    explicit UdpSocket(uint16_t port);
    ~UdpSocket() override;
    int SendTo(const uint8_t* bytes, int len, int flags, const sockaddr* dst, int dstLen) override;
    int RecvFrom(uint8_t* buffer, sockaddr_in* from, int size) override;
    int Descriptor() const { return _fd; }
    uint16_t BoundPort() const override { return _port; }

private:
    int _fd = -1;
    uint16_t _port = 0;
};

class Udp : public IPollSink {
public:
    class Callbacks {
    public:
        virtual ~Callbacks() = default;
        virtual void OnMsg(const sockaddr_in& from, const uint8_t* bytes, int len) = 0;
        virtual void OnRelayMsg(const sockaddr_in& from, const UdpRelayMsg& msg, int len) = 0;
    };
    Udp() = default;
    ~Udp() override;
    void Init(uint16_t port, PollSinkList* poll, Callbacks* callbacks);
    void Init(PollSinkList* poll, Callbacks* callbacks);
    int SendTo(const uint8_t* bytes, int len, int flags, const sockaddr* dst, int dstLen);
    bool OnPoll() override;
    // Handles one received datagram as a poll would (also used by fuzzing).
    void Dispatch(const sockaddr_in& from, const uint8_t* bytes, int len);
    uint16_t BoundPort() const { return _socket ? _socket->BoundPort() : 0; }
    void SetBackendForTest(UdpBackend* b);

    uint32_t packets_sent = 0, packets_received = 0, bytes_sent = 0, bytes_received = 0;

private:
    UdpBackend* _socket = nullptr;
    Callbacks* _callbacks = nullptr;
};

bool ResolveHost(const char* host, uint32_t* addr);
bool ParseAddress(const char* text, uint32_t* addr, uint16_t* port);
bool ParseAddress(const char* text, uint32_t* addr);
bool ParseAddress(const wchar_t* text, uint32_t* addr, uint16_t* port);
bool ParseAddress(const wchar_t* text, uint32_t* addr);
std::string WideToUtf8(const wchar_t* text);
