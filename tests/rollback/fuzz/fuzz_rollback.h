// Bodies of the rollback library's libFuzzer targets. Each target file
// defines LLVMFuzzerTestOneInput over one of them; the replay test runs the
// same bodies over generated inputs in every test run.
#pragma once
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "rollback/lib/GameInput.h"
#include "rollback/lib/RelayProtocol.h"
#include "rollback/lib/Rollback_Diag.h"
#include "rollback/lib/Sync.h"
#include "rollback/lib/Udp.h"
#include "rollback/lib/UdpProtocol.h"

namespace knfuzz {

// Splits the input into datagrams: a length byte, then that many bytes.
inline std::vector<std::vector<uint8_t>> Chunks(const uint8_t* d, size_t n) {
    std::vector<std::vector<uint8_t>> out;
    size_t i = 0;
    while (i < n && out.size() < 64) {
        size_t len = d[i++];
        if (len > n - i) len = n - i;
        out.emplace_back(d + i, d + i + len);
        i += len;
    }
    return out;
}

// In-memory transport: datagrams wait in a queue until delivered.
struct MemLink : UdpBackend {
    std::deque<std::vector<uint8_t>>* queue;
    explicit MemLink(std::deque<std::vector<uint8_t>>* q) : queue(q) {}
    int SendTo(const uint8_t* b, int n, int, const sockaddr*, int) override {
        if (queue->size() < 1024) queue->emplace_back(b, b + n);
        return n;
    }
    int RecvFrom(uint8_t*, sockaddr_in*, int) override { return -1; }
};

struct NullListener : SessionListener {
    bool SaveState(uint8_t**, int*, uint8_t**, int*) override { return false; }
    bool CompressState(const uint8_t*, int, uint8_t**, int*) override { return false; }
    bool LoadState(const uint8_t*, int, uint8_t*, int) override { return false; }
    bool DecompressState(const uint8_t*, int, uint8_t**, int*) override { return false; }
    void LogState(const char*, const uint8_t*, int) override {}
    void CompareStates(const uint8_t*, int, const uint8_t*, int) override {}
    uint8_t* AllocBuffer(int n) override { return (uint8_t*)malloc((size_t)(n > 0 ? n : 1)); }
    void FreeBuffer(uint8_t* b) override { free(b); }
    bool AdvanceFrame() override { return true; }
    bool OnEvent(const SessionEvent&) override { return true; }
    bool AllPlayersReady() override { return true; }
};

// Every datagram into an endpoint that is synchronising, running and
// disconnected; half of them carry the right magic and next sequence so
// they reach the handlers. Received inputs go into a player's queue the way
// the peer-to-peer back end checks and pushes them.
inline int FuzzUdpMsg(const uint8_t* data, size_t size) {
    std::deque<std::vector<uint8_t>> toA, toB;
    PollSinkList poll;
    Udp ua, ub;
    ua.SetBackendForTest(new MemLink(&toB));
    ub.SetBackendForTest(new MemLink(&toA));
    UdpProtocol a, b;
    a.Attach(&ua, &poll, 0, inet_addr("127.0.0.1"), 1, nullptr, nullptr, 0);
    b.Attach(&ub, &poll, 0, inet_addr("127.0.0.1"), 2, nullptr, nullptr, 0);
    a.SetExpectedInputSize(2);
    UdpProtocol fresh;
    Udp uf;
    std::deque<std::vector<uint8_t>> sink;
    uf.SetBackendForTest(new MemLink(&sink));
    fresh.Attach(&uf, &poll, 0, inet_addr("127.0.0.1"), 3, nullptr, nullptr, 0);
    fresh.StartSync();
    a.StartSync();
    b.StartSync();
    for (int i = 0; i < 200 && (!toA.empty() || !toB.empty()); ++i) {
        if (!toA.empty()) {
            auto m = std::move(toA.front());
            toA.pop_front();
            a.Receive(m.data(), (int)m.size());
        }
        if (!toB.empty()) {
            auto m = std::move(toB.front());
            toB.pop_front();
            b.Receive(m.data(), (int)m.size());
        }
    }
    if (!a.IsRunning() || !b.IsRunning()) abort();  // the in-memory handshake must finish
    // b's magic as a sees it: take it from a datagram b sends now.
    uint16_t magicB = 0;
    {
        GameInput in;
        uint8_t bytes[2] = {1, 2};
        in.Init(bytes, 2);
        in.generation = 0;
        in.frame = 0;
        b.QueueInput(in);
        if (!toA.empty() && toA.back().size() >= 7) memcpy(&magicB, toA.back().data() + 5, 2);
    }
    ConnectStatus status[1];
    Sync sync(status);
    NullListener listener;
    SyncConfig cfg{&listener, 8, 1, 2};
    sync.Configure(cfg);
    uint16_t seq = 1000;
    UdpEvent e;
    for (auto& m : Chunks(data, size)) {
        fresh.Receive(m.data(), (int)m.size());
        if (m.size() >= 10 && (m[0] & 1)) {
            memcpy(m.data() + 5, &magicB, 2);
            memcpy(m.data() + 7, &seq, 2);
            ++seq;
            m[9] = (uint8_t)(1 + m[9] % 7);
        }
        a.Receive(m.data(), (int)m.size());
        while (a.PopEvent(&e))
            if (e.type == UdpEvent::Input && sync.CanPushRemote(0, e.input)) sync.PushRemoteInput(0, e.input);
    }
    a.Disconnect();
    for (auto& m : Chunks(data, size)) a.Receive(m.data(), (int)m.size());
    poll.Pump();
    while (a.PopEvent(&e)) {
    }
    return 0;
}

// Relay datagrams decoded and handled in every connection state.
inline int FuzzRelayMsg(const uint8_t* data, size_t size) {
    for (int state = 0; state < 5; ++state) {
        Udp udp;
        std::deque<std::vector<uint8_t>> sent;
        udp.SetBackendForTest(new MemLink(&sent));
        UdpRelayProtocol rp(&udp, 1, inet_addr("127.0.0.1"), 9, 0, true);
        for (int i = 0; i < state; ++i) {
            rp.OnPoll();
            UdpRelayMsg pong;
            pong.type = kRelayPong;
            pong.clock = Rollback_TimeMs();
            rp.OnRelayMsg(pong);
        }
        for (auto& m : Chunks(data, size)) {
            std::vector<uint8_t> bytes = {'v', 'k', 't', 'r', 'e', 'l', 'a', 'y'};
            bytes.insert(bytes.end(), m.begin(), m.end());
            // Longer payloads for slices and preferences: repeat the chunk.
            while (bytes.size() < 64 && !m.empty()) bytes.insert(bytes.end(), m.begin(), m.end());
            UdpRelayMsg msg;
            msg.Read(bytes.data(), bytes.size());
            rp.OnRelayMsg(msg);
            RelayEvent ev;
            while (rp.PopEvent(&ev)) {
            }
        }
        rp.OnPoll();
    }
    return 0;
}

// A coded input run decoded against a previous input, and a record coded
// and decoded again.
inline int FuzzInputCodec(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int n = 1 + data[0] % kGameInputBytes;
    GameInput prev;
    prev.Init(nullptr, n);
    const size_t take = size - 1 < (size_t)n ? size - 1 : (size_t)n;
    memcpy(prev.bits, data + 1, take);
    const uint8_t* stream = data + 1 + take;
    const size_t streamBytes = size - 1 - take;
    BitVectorReader r(stream, (uint32_t)(streamBytes > 512 ? 4096 : streamBytes * 8));
    GameInput cur = prev;
    for (int i = 0; i < 200 && r.Offset() < r.TotalBits(); ++i) {
        GameInput skip = cur;
        BitVectorReader r2 = r;
        const bool ok = cur.DecodeDelta(r, true);
        const bool ok2 = skip.DecodeDelta(r2, false);
        if (ok != ok2 || (ok && r.Offset() != r2.Offset())) abort();
        if (!ok) break;
    }
    GameInput next = prev;
    for (int i = 0; i < n && (size_t)i < streamBytes; ++i) next.bits[i] = stream[i];
    uint8_t buf[64] = {};
    BitVectorWriter w(buf, sizeof buf * 8);
    next.EncodeDelta(prev, w);
    BitVectorReader back(buf, w.Offset());
    GameInput dec = prev;
    if (!dec.DecodeDelta(back, true) || !dec.SameBits(next) || back.Offset() != w.Offset()) abort();
    return 0;
}

inline int FuzzUserToken(const uint8_t* data, size_t size) {
    const std::string text((const char*)data, size);
    const RollbackUserToken t = Rollback_ParseUserToken(text.c_str());
    if (t.valid && strlen(text.c_str()) != 36) abort();
    return 0;
}

}  // namespace knfuzz
