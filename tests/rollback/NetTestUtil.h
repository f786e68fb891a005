// Network helpers of the rollback tests: an in-memory transport backend that
// records what is sent, a directly linked endpoint on loopback, and a relay
// server stand-in that forwards, delays, reorders and drops peer datagrams.
#pragma once
#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "RollbackTestUtil.h"
#include "rollback/lib/RelayProtocol.h"
#include "rollback/lib/RemoteBackends.h"
#include "rollback/lib/Udp.h"
#include "rollback/lib/UdpProtocol.h"

namespace rbtest {

// Stands in for the socket: SendTo stores a copy of each datagram and reports it as fully sent,
// while RecvFrom reports that nothing is waiting. Tests feed the receiving side by hand.
struct CaptureBackend : UdpBackend {
    std::vector<std::vector<uint8_t>> sent;
    int SendTo(const uint8_t* b, int n, int, const sockaddr*, int) override {
        sent.emplace_back(b, b + n);
        return n;
    }
    int RecvFrom(uint8_t*, sockaddr_in*, int) override { return -1; }
    // Parses the i-th sent datagram afresh; i must be below sent.size().
    UdpRelayMsg Relay(size_t i) const {
        UdpRelayMsg m;
        m.Read(sent[i].data(), sent[i].size());
        return m;
    }
};

// One endpoint with its own socket, linked directly (relay value 0).
struct EndpointNode : Udp::Callbacks {
    // `poll` comes before `udp` and `ep`, which are handed its address, so it is built first and
    // destroyed last.
    PollSinkList poll;
    Udp udp;
    UdpProtocol ep;
    std::vector<UdpEvent> events;
    // Port 0 lets the system choose a free port. The other side learns it from BoundPort(), so
    // both nodes must exist before either is linked.
    EndpointNode() { udp.Init(0, &poll, this); }
    void Link(uint16_t peerPort, int queue = 0) {
        ep.Attach(&udp, &poll, queue, inet_addr("127.0.0.1"), peerPort, nullptr, nullptr, 0);
    }
    void OnMsg(const sockaddr_in& from, const uint8_t* b, int n) override {
        // Datagrams the endpoint doesn't claim as its own are dropped here.
        if (ep.Owns(from, b, n)) ep.Receive(b, n);
    }
    void OnRelayMsg(const sockaddr_in&, const UdpRelayMsg&, int) override {}
    // Polling may receive, send and raise events; the endpoint's queue is then emptied into
    // `events`, where they stay until a test clears them.
    void Pump() {
        poll.Pump();
        UdpEvent e;
        while (ep.PopEvent(&e)) events.push_back(e);
    }
};

inline void WaitBriefly(int fd = -1) {
    // With a descriptor the wait ends as soon as a datagram arrives, or after 1 ms. Without one it
    // is a plain half-millisecond sleep.
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 1);
    } else {
        usleep(500);
    }
}

inline sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    a.sin_port = htons(port);
    return a;
}

// Relay server stand-in: answers pings, joins two players, grants the start
// when both asked, acknowledges reliable messages, and forwards peer
// datagrams between the players (rewriting the first byte to the sender's
// index) with loss, delay and reordering.
class TestRelay {
public:
    // Applies to datagrams between players only: 0 loses none, 100 loses all. Relay messages and
    // spectator traffic aren't subject to it.
    int lossPercent = 0;
    // Each queued datagram waits 0 to maxDelayMs - 1 ms, drawn separately, and these unequal waits
    // are what reorders them. 0 means no wait.
    int maxDelayMs = 0;
    int roomSize = 2;
    // Reports from an address that hasn't joined are filed under -1.
    std::map<int, std::vector<std::pair<uint32_t, uint32_t>>> checksums;  // player -> (frame, checksum)
    int forwarded = 0, dropped = 0;
    // Stored before the loss draw and before the first byte is rewritten, so it holds what the
    // sender last sent even if that was dropped.
    std::map<int, std::vector<uint8_t>> lastPeerDatagram;  // by sender index

    // Binds to port 0 and reads the chosen port back with getsockname. The socket is made
    // non-blocking because Pump reads until recvfrom fails; a blocking one would hang there.
    TestRelay() : _rng(12345) {
        _fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = Loopback(0);
        bind(_fd, (sockaddr*)&a, sizeof a);
        socklen_t len = sizeof a;
        getsockname(_fd, (sockaddr*)&a, &len);
        _port = ntohs(a.sin_port);
        int nb = 1;
        ioctl(_fd, FIONBIO, &nb);
    }
    ~TestRelay() { close(_fd); }
    uint16_t Port() const { return _port; }
    int Fd() const { return _fd; }
    // A spectator on this loopback port talks to client 0 (whose spectator
    // endpoint has queue 1000) through the relay, as the peers do.
    void SetSpectator(uint16_t port) { _spectator = Loopback(port); _hasSpectator = true; }
    int toSpectator = 0, fromSpectator = 0;

    // Reads everything that is waiting, then sends what is due. Nothing queued leaves between
    // calls, so a test must keep calling it.
    void Pump() {
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        int n;
        while ((n = (int)recvfrom(_fd, buf, sizeof buf, 0, (sockaddr*)&from, &len)) >= 0) {
            if (n >= 8 && memcmp(buf, "vktrelay", 8) == 0) {
                UdpRelayMsg m;
                m.Read(buf, (size_t)n);
                HandleRelay(from, m);
            } else {
                Forward(from, buf, n);
            }
            // recvfrom overwrites the length with the size of the address it stored, so it is
            // reset for the next call.
            len = sizeof from;
        }
        const uint32_t now = Rollback_TimeMs();
        // The signed difference keeps the order right when the millisecond clock wraps: due times
        // 0xFFFFFFFE and 3 differ by -5, so the first one leaves first. The stable sort keeps
        // equal times in arrival order.
        std::stable_sort(_out.begin(), _out.end(), [](const Out& a, const Out& b) { return (int32_t)(a.due - b.due) < 0; });
        size_t i = 0;
        for (; i < _out.size() && (int32_t)(now - _out[i].due) >= 0; ++i)
            sendto(_fd, _out[i].bytes.data(), _out[i].bytes.size(), 0, (const sockaddr*)&_out[i].to, sizeof _out[i].to);
        _out.erase(_out.begin(), _out.begin() + (long)i);
    }

private:
    struct Out {
        uint32_t due;
        sockaddr_in to;
        std::vector<uint8_t> bytes;
    };
    int Index(const sockaddr_in& a) const {
        for (size_t i = 0; i < _clients.size(); ++i)
            if (_clients[i].sin_port == a.sin_port && _clients[i].sin_addr.s_addr == a.sin_addr.s_addr) return (int)i;
        return -1;
    }
    void Send(const sockaddr_in& to, UdpRelayMsg m) {
        uint8_t buf[kUdpMaxDatagram];
        const size_t n = m.Write(buf, sizeof buf);
        sendto(_fd, buf, n, 0, (const sockaddr*)&to, sizeof to);
    }
    void Ack(const sockaddr_in& to, uint32_t id) {
        UdpRelayMsg a;
        a.type = kRelayMsgAck;
        a.ack_id = id;
        Send(to, a);
    }
    void HandleRelay(const sockaddr_in& from, const UdpRelayMsg& m) {
        switch (m.type) {
        case kRelayPing: {
            UdpRelayMsg p;
            p.type = kRelayPong;
            p.clock = m.clock;
            Send(from, p);
            return;
        }
        case kRelayMsgAck: return;
        case kRelayFrameReport: return;  // unreliable
        default: break;
        }
        // Acknowledged before it is handled, and also when it is a repeat, since the sender goes
        // on sending until it sees the acknowledgement.
        Ack(from, m.id);
        if (m.type == kRelayRequestInfo) {
            int idx = Index(from);
            // A repeated request finds the address already listed and gets the same player number
            // again; only a new address takes the next one.
            if (idx < 0) {
                idx = (int)_clients.size();
                _clients.push_back(from);
            }
            UdpRelayMsg r;
            r.type = kRelayResponseInfo;
            r.id = _next_id++;
            r.room_size = (uint8_t)roomSize;
            r.you = (uint8_t)idx;
            r.join_frame = 0xffffffffu;
            r.player_mask = 0;
            Send(from, r);
        } else if (m.type == kRelayStartGameRequest) {
            const int idx = Index(from);
            // A set, so a repeated request from one player can't stand in for the missing one.
            if (idx >= 0) _start_requested.insert(idx);
            if (!_started && (int)_start_requested.size() == roomSize) {
                _started = true;
                for (const auto& c : _clients) {
                    UdpRelayMsg s;
                    s.type = kRelayStartGame;
                    s.id = _next_id++;
                    // One bit for each player: a room of 2 gives (1 << 2) - 1 = 3.
                    s.peers = (1u << roomSize) - 1;
                    s.sequence = 0;
                    Send(c, s);
                }
            }
        } else if (m.type == kRelayChecksumReport) {
            checksums[Index(from)].push_back({m.frame, m.checksum});
        }
    }
    void Forward(const sockaddr_in& from, uint8_t* b, int n) {
        const int src = Index(from);
        if (n < kUdpHeaderBytes) return;
        // The queue number is cut to the one byte the datagram has for it: 1000 - 3 * 256 = 232.
        constexpr uint8_t kSpectatorQueue = (uint8_t)1000;
        // Must come before the check for unknown senders, as the spectator never joins as a
        // client. Until client 0 has joined, its datagrams are dropped.
        if (_hasSpectator && src < 0 && from.sin_port == _spectator.sin_port && !_clients.empty()) {
            b[0] = kSpectatorQueue;
            Queue(_clients[0], b, n);
            ++fromSpectator;
            return;
        }
        if (src < 0) return;
        if (_hasSpectator && src == 0 && b[4] == kSpectatorQueue) {
            Queue(_spectator, b, n);
            ++toSpectator;
            return;
        }
        // Byte 4 names the receiving player. Datagrams to an unknown player or to the sender
        // itself vanish without being counted in `dropped`.
        const int dest = b[4];
        if (dest >= (int)_clients.size() || dest == src) return;
        lastPeerDatagram[src].assign(b, b + n);
        if ((int)(_rng() % 100) < lossPercent) {
            ++dropped;
            return;
        }
        b[0] = (uint8_t)src;
        Queue(_clients[(size_t)dest], b, n);
        ++forwarded;
    }
    void Queue(const sockaddr_in& to, const uint8_t* b, int n) {
        // The bytes are copied because Pump reuses its buffer for the next datagram.
        const uint32_t delay = maxDelayMs ? (uint32_t)(_rng() % (uint32_t)maxDelayMs) : 0;
        _out.push_back(Out{Rollback_TimeMs() + delay, to, std::vector<uint8_t>(b, b + n)});
    }

    int _fd = -1;
    uint16_t _port = 0;
    std::mt19937 _rng;
    std::vector<sockaddr_in> _clients;
    std::set<int> _start_requested;
    bool _started = false;
    uint32_t _next_id = 1;
    std::vector<Out> _out;
    sockaddr_in _spectator{};
    bool _hasSpectator = false;
};

// One player of a peer-to-peer game through the relay stand-in: a real
// session whose TestGame steps the bodies.
struct RelayPeer {
    // Declared before the session, which keeps a pointer to it, so the game outlives the session
    // on destruction.
    TestGame game;
    RollbackSession s;
    int local = -1;
    bool running = false;
    // Index of the first game event that Step hasn't looked at yet, so each one is handled once.
    size_t seen = 0;
    Peer2PeerBackend* be = nullptr;
    int inputDelay = -1;  // passed to the session on the player assignment when 0 or more
    RelayPeer(uint16_t relayPort, int players, int delay = -1) : inputDelay(delay) {
        game.session = &s;
        game.players = players;
        s.StartPeerToPeer(&game, "g", 1, 0x5A, "127.0.0.1", relayPort, 0, "123e4567-e89b-12d3-a456-426614174000",
                          false, false);
        // Null if the session's backend is of another type.
        be = dynamic_cast<Peer2PeerBackend*>(s.GetBackend());
        s.SetChecksumReports(true);
    }
    // Polls and, while running and below `frames`, submits the input
    // (InputFor, or 0 with constant) and runs a frame; true when one ran.
    bool Step(int frames, bool constant = false) {
        // Polls even at the frame limit, so a player that has finished goes on answering the
        // others.
        s.Poll();
        for (; seen < game.events.size(); ++seen) {
            const SessionEvent& e = game.events[seen];
            if (e.code == kEvPlayerAssignment) {
                local = e.u.assignment.player;
                if (inputDelay >= 0) s.SetInputDelay(inputDelay);
            }
            if (e.code == kEvRunning) running = true;
        }
        if (!running || game.state.frame >= frames) return false;
        const uint8_t b = constant ? 0 : InputFor(local, game.state.frame);
        // When the input is refused no frame runs, and the next call submits the input of the same
        // frame again.
        return s.SubmitInput(local, &b, 1) == kRbOk && game.RunFrame();
    }
};

}  // namespace rbtest
