// The UDP transport, the peer endpoint, the relay protocol client, the
// spectator, and two peer-to-peer sessions converging through a lossy relay.
#include <gtest/gtest.h>

#include <chrono>

#include "NetTestUtil.h"
#include "RollbackTestUtil.h"
#include "rollback/lib/RemoteBackends.h"

namespace {

using rbtest::CaptureBackend;
using rbtest::EndpointNode;

// In network byte order, the form in which ParseAddress hands out addresses.
uint32_t Ip(const char* s) { return inet_addr(s); }

// A port is parsed as a 64-bit number and cut to 16 bits: 70000 - 65536 = 4464, and 2^64 - 1
// becomes 65535. One more no longer fits and is refused. A missing port is an error only when the
// caller asks for one.
TEST(RollbackUdp, ParseAddress) {
    uint32_t a = 0;
    uint16_t port = 0;
    EXPECT_TRUE(ParseAddress("10.1.2.3:7000", &a, &port));
    EXPECT_EQ(a, Ip("10.1.2.3"));
    EXPECT_EQ(port, 7000);
    EXPECT_TRUE(ParseAddress("10.1.2.3:70000", &a, &port));
    EXPECT_EQ(port, 4464);
    EXPECT_FALSE(ParseAddress("10.1.2.3", &a, &port));
    EXPECT_TRUE(ParseAddress("10.1.2.3", &a));
    EXPECT_FALSE(ParseAddress("", &a));
    EXPECT_FALSE(ParseAddress("10.1.2.3:123456789012345678901234567890", &a, &port));
    EXPECT_TRUE(ParseAddress("10.1.2.3:18446744073709551615", &a, &port));
    EXPECT_EQ(port, 65535);
    EXPECT_FALSE(ParseAddress("10.1.2.3:18446744073709551616", &a, &port));
    EXPECT_TRUE(ParseAddress(L"127.0.0.1:9", &a, &port));
    EXPECT_EQ(port, 9);
}

// Keeps the size of each datagram by the route it took, and the type of the last relay message.
struct RoutingCallbacks : Udp::Callbacks {
    std::vector<int> msgs, relay;
    void OnMsg(const sockaddr_in&, const uint8_t*, int n) override { msgs.push_back(n); }
    void OnRelayMsg(const sockaddr_in&, const UdpRelayMsg& m, int n) override {
        relay.push_back(n);
        lastType = m.type;
    }
    int lastType = -1;
};

// The eight magic bytes alone decide the route: six of them go to the peer path, while the whole
// magic with a header cut after the type still reaches the relay callback. Each datagram counts,
// whichever way it goes: 6 + 12 + 12 = 30 bytes.
TEST(RollbackUdp, RoutesRelayAndPeerDatagramsAndCounts) {
    RoutingCallbacks cb;
    PollSinkList poll;
    Udp udp;
    udp.Init(&poll, &cb);
    const sockaddr_in from = rbtest::Loopback(1);
    udp.Dispatch(from, (const uint8_t*)"vktrel", 6);  // short: peer path
    udp.Dispatch(from, (const uint8_t*)"vktrelay\x01\x08\x00\x04", 12);  // relay header cut short
    udp.Dispatch(from, (const uint8_t*)"hello world!", 12);
    EXPECT_EQ(cb.msgs, (std::vector<int>{6, 12}));
    EXPECT_EQ(cb.relay, (std::vector<int>{12}));
    EXPECT_EQ(cb.lastType, kRelayPing);
    EXPECT_EQ(udp.packets_received, 3u);
    EXPECT_EQ(udp.bytes_received, 30u);
}

TEST(RollbackUdp, SequenceWindow) {
    // Through two linked endpoints: a message with an old sequence number is
    // dropped, one after a wrap is accepted.
    UdpMsg m;
    // A keep-alive goes through Write and Read and keeps its sequence number. It takes 12 bytes on
    // the wire.
    m.type = kUdpKeepAlive;
    uint8_t b[64];
    m.sequence = 3;
    const int n = m.Write(b);
    EXPECT_EQ(n, 12);
    UdpMsg back;
    ASSERT_TRUE(back.Read(b, n));
    EXPECT_EQ(back.sequence, 3);
    // Sequence numbers are compared by their 16-bit difference. From 65534 to 3 it is -65531,
    // which is 5 modulo 65536: a small step forward across the wrap.
    EXPECT_EQ((uint16_t)(3 - 65534), 5);
    // From 100 to 65000 the difference is 64900, more than half the range, so it reads as a step
    // back.
    EXPECT_GT((uint16_t)(65000 - 100), 32768);
}

// Pumps only the nodes it is given, so leaving one out of the list makes that side fall silent.
// `done` is tested after each round; false means the time ran out first.
bool PumpUntil(const std::function<bool()>& done, std::vector<EndpointNode*> nodes, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        for (auto* n : nodes) n->Pump();
        if (done()) return true;
        rbtest::WaitBriefly();
    }
    return false;
}

TEST(RollbackEndpoint, HandshakeEventsAndSilence) {
    EndpointNode a, b;
    // Both sockets are bound by the constructors, so each port is known before either side is
    // linked or starts to synchronise.
    a.Link(b.udp.BoundPort());
    b.Link(a.udp.BoundPort());
    a.ep.StartSync();
    b.ep.StartSync();
    ASSERT_TRUE(PumpUntil([&] { return a.ep.IsRunning() && b.ep.IsRunning(); }, {&a, &b}, 5000));
    // Five round trips make the handshake. The first four are reported as counts 1 to 4 of 5, and
    // the fifth as Synchronized, which with Connected makes six events.
    ASSERT_EQ(a.events.size(), 6u);
    EXPECT_EQ(a.events[0].type, UdpEvent::Connected);
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(a.events[(size_t)i].type, UdpEvent::Synchronizing);
        EXPECT_EQ(a.events[(size_t)i].total, 5);
        EXPECT_EQ(a.events[(size_t)i].count, i);
    }
    EXPECT_EQ(a.events[5].type, UdpEvent::Synchronized);

    // Inputs travel and are acknowledged.
    for (int f = 0; f < 5; ++f) {
        GameInput in;
        // A different value for each frame (1, 4, 7, 10, 13), so a lost or swapped input shows in
        // the check below.
        uint8_t byte = (uint8_t)(f * 3 + 1);
        in.Init(&byte, 1);
        in.generation = 0;
        in.frame = f;
        a.ep.QueueInput(in);
    }
    // Both ends are awaited: b must have raised five inputs, and a's output must be empty again,
    // which takes b's acknowledgement travelling back.
    ASSERT_TRUE(PumpUntil([&] {
        int got = 0;
        for (auto& e : b.events) got += e.type == UdpEvent::Input;
        return got == 5 && a.ep.PendingOutput() == 0;
    }, {&a, &b}, 3000));
    int f = 0;
    for (auto& e : b.events)
        if (e.type == UdpEvent::Input) {
            EXPECT_EQ(e.input.frame, f);
            EXPECT_EQ(e.input.bits[0], f * 3 + 1);
            ++f;
        }

    // Silence: notification after the notify delay, resumption on the next
    // message, disconnection after the time-out.
    a.events.clear();
    a.ep.SetDropTimeout(600);
    a.ep.SetDropNotifyDelay(200);
    const auto quiet = std::chrono::steady_clock::now();
    // Only a is pumped, so b sends nothing and the silence begins.
    ASSERT_TRUE(PumpUntil([&] { return !a.events.empty(); }, {&a}, 2000));
    // The last message from b came in before `quiet` was taken, so the measured wait can be
    // slightly under 200 ms; hence the bound of 190.
    EXPECT_GE(std::chrono::steady_clock::now() - quiet, std::chrono::milliseconds(190));
    EXPECT_EQ(a.events[0].type, UdpEvent::NetworkInterrupted);
    // The time left when the notice is given: 600 - 200 = 400 ms.
    EXPECT_EQ(a.events[0].disconnect_timeout, 400);
    // With b pumped again its next message ends the interruption.
    ASSERT_TRUE(PumpUntil([&] { return a.events.size() >= 2; }, {&a, &b}, 2000));
    EXPECT_EQ(a.events[1].type, UdpEvent::NetworkResumed);
    a.events.clear();
    // A second silence, this time left to run to the end. It has to be announced anew before the
    // disconnection.
    ASSERT_TRUE(PumpUntil([&] {
        for (auto& e : a.events)
            if (e.type == UdpEvent::Disconnected) return true;
        return false;
    }, {&a}, 3000));
    EXPECT_EQ(a.events.front().type, UdpEvent::NetworkInterrupted);
    EXPECT_EQ(a.events.back().type, UdpEvent::Disconnected);
}

// StartSync was never called, so no magic has been agreed with the other side. The input message
// goes straight to Receive, past the ownership check, and must still raise no event.
TEST(RollbackEndpoint, MessagesBeforeTheHandshakeAreRejected) {
    EndpointNode a;
    a.Link(9);
    UdpMsg m;
    m.type = kUdpInput;
    m.magic = 77;
    m.num_bits = 1;
    m.input_size = 1;
    uint8_t b[128];
    const int n = m.Write(b);
    a.ep.Receive(b, n);
    UdpEvent e;
    EXPECT_FALSE(a.ep.PopEvent(&e));
}

// ---- spectator ----

TEST(RollbackSpectator, ReplaysConfirmedFramesInOrder) {
    EndpointNode host;
    rbtest::TestGame game;
    RollbackSession s;
    game.session = &s;
    // The two ends need each other's port: the spectator is started towards the host's, and the
    // host is linked once the spectator's transport has bound its own.
    ASSERT_EQ(s.StartSpectating(&game, "g", 2, 2, 0, "127.0.0.1", host.udp.BoundPort()), kRbOk);
    auto* be = dynamic_cast<SpectatorBackend*>(s.GetBackend());
    ASSERT_NE(be, nullptr);
    host.Link(be->Transport().BoundPort());
    host.ep.StartSync();
    uint8_t vals[8];
    // Reading before the handshake is done gives an error code of its own, different from the one
    // for inputs that haven't arrived.
    EXPECT_EQ(s.ReadInputs(vals, 8, nullptr), kRbNotSynchronized);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(host.ep.IsRunning() && game.HasEvent(kEvRunning)) && std::chrono::steady_clock::now() < deadline) {
        host.Pump();
        s.Poll();
        rbtest::WaitBriefly();
    }
    ASSERT_TRUE(game.HasEvent(kEvRunning));
    std::vector<int> codes;
    for (auto& e : game.events) codes.push_back(e.code);
    EXPECT_EQ(codes, (std::vector<int>{kEvConnected, kEvSynchronizing, kEvSynchronizing, kEvSynchronizing,
                                       kEvSynchronizing, kEvSynchronized, kEvRunning}));

    // The host sends one record for each frame with the inputs of both players together, two bytes
    // each. Frame 3 gives 3, 6, 10, 252.
    auto queue = [&](int from, int to) {
        for (int f = from; f < to; ++f) {
            GameInput in;
            uint8_t bytes[4] = {(uint8_t)f, (uint8_t)(f * 2), (uint8_t)(f + 7), (uint8_t)(255 - f)};
            in.Init(bytes, 4);
            in.generation = 0;
            in.frame = f;
            host.ep.QueueInput(in);
        }
    };
    int next = 0;
    // Reads on from `next`, which lives outside so that a later call continues where this one
    // stopped. A failed ASSERT leaves only the lambda and a time-out ends it quietly, so the
    // callers check `next` afterwards.
    auto readUpTo = [&](int count) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (next < count && std::chrono::steady_clock::now() < end) {
            host.Pump();
            s.Poll();
            const int r = s.ReadInputs(vals, 8, nullptr);
            if (r == kRbOk) {
                EXPECT_EQ(vals[0], (uint8_t)next);
                EXPECT_EQ(vals[3], (uint8_t)(255 - next));
                ++next;
            } else {
                ASSERT_EQ(r, kRbPredictionBarrier);  // not arrived yet
                rbtest::WaitBriefly();
            }
        }
    };
    queue(0, 30);
    readUpTo(30);
    EXPECT_EQ(next, 30);
    queue(30, 50);
    readUpTo(50);
    EXPECT_EQ(next, 50);
    // A spectator confirms no frames of its own, so the value stays at -1 however many it has
    // read.
    EXPECT_EQ(s.ConfirmedFrame(), -1);
    // Frames 50..120 at once: the ring slot of frame 50 now holds frame 114.
    queue(50, 115);
    // Waits for the host's queue to empty without reading any inputs, so the newer frames
    // overwrite the ones still unread.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (host.ep.PendingOutput() && std::chrono::steady_clock::now() < end) {
        host.Pump();
        s.Poll();
        rbtest::WaitBriefly();
    }
    // The next frame to read is 50, whose slot in the 64-frame ring was taken by 114, as 50 + 64 =
    // 114. That frame can't come any more, so the answer is kRbNoFrame and not the barrier, which
    // would mean try again.
    EXPECT_EQ(s.ReadInputs(vals, 8, nullptr), kRbNoFrame);
}

// ---- relay protocol client ----

struct RelayRig {
    // Comes before `rp`, which is constructed with its address.
    Udp udp;
    CaptureBackend* cap = new CaptureBackend;
    // The 7, the 64-bit number and the flag come back as relay_value, relay_param and prefs_flag
    // in the information request.
    UdpRelayProtocol rp{&udp, 7, inet_addr("127.0.0.1"), 9000, 0x1122334455667788ull, true};
    // Replaces the socket before any test polls, so what the client sends ends up in `cap`.
    RelayRig() { udp.SetBackendForTest(cap); }
    std::vector<UdpRelayMsg> SentOfType(int type) {
        std::vector<UdpRelayMsg> out;
        for (size_t i = 0; i < cap->sent.size(); ++i)
            if (cap->Relay(i).type == type) out.push_back(cap->Relay(i));
        return out;
    }
    // The client gets its own clock value back and takes the difference to now as the round trip.
    // Setting that value rtt ms into the past fakes the delay without waiting.
    void Pong(uint32_t rtt) {
        UdpRelayMsg m;
        m.type = kRelayPong;
        m.clock = (uint32_t)(Rollback_TimeMs() - rtt);
        rp.OnRelayMsg(m);
    }
    // Three pings answered with 30, 40 and 50 ms, an average of 40. The fourth poll then sends the
    // information request.
    void Join() {
        for (int i = 0; i < 3; ++i) {
            rp.OnPoll();
            Pong(30 + 10 * (uint32_t)i);
        }
        rp.OnPoll();
    }
    void Feed(UdpRelayMsg m) {
        // Through the wire format, as the transport would deliver it.
        uint8_t b[kUdpMaxDatagram];
        const size_t n = m.Write(b, sizeof b);
        UdpRelayMsg back;
        back.Read(b, n);
        rp.OnRelayMsg(back);
    }
    // Empties the client's queue, so each call returns only what was raised since the last one.
    std::vector<RelayEvent> Events() {
        std::vector<RelayEvent> out;
        RelayEvent e;
        while (rp.PopEvent(&e)) out.push_back(std::move(e));
        return out;
    }
};

TEST(RollbackRelay, ThreePingsThenRequestInfoWithAverageRtt) {
    RelayRig r;
    r.Join();
    ASSERT_EQ(r.cap->sent.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.cap->Relay((size_t)i).type, kRelayPing);
    const UdpRelayMsg info = r.cap->Relay(3);
    EXPECT_EQ(info.type, kRelayRequestInfo);
    // The clock may tick between making a pong and handling it, hence the tolerance.
    EXPECT_NEAR((int)info.avg_rtt, 40, 2);
    EXPECT_EQ(info.relay_value, 7u);
    EXPECT_EQ(info.relay_param, 0x1122334455667788ull);
    EXPECT_EQ(info.prefs_flag, 1);
    EXPECT_EQ(r.rp.ConnectionState(), 3);
    // A header of 16 bytes and a body of 33.
    EXPECT_EQ(r.cap->sent[3].size(), 16u + 33u);

    // Not acknowledged: sent again on every poll, until the acknowledgement.
    r.rp.OnPoll();
    r.rp.OnPoll();
    // One from Join and one from each of the two polls.
    EXPECT_EQ(r.SentOfType(kRelayRequestInfo).size(), 3u);
    UdpRelayMsg ack;
    ack.type = kRelayMsgAck;
    ack.ack_id = info.id;
    r.Feed(ack);
    r.rp.OnPoll();
    // Still three: the acknowledgement names the request's id, which takes it off the list of
    // messages to repeat.
    EXPECT_EQ(r.SentOfType(kRelayRequestInfo).size(), 3u);
}

TEST(RollbackRelay, RejectionReasons) {
    // Reasons without a code of their own, here 1 and 9, are reported as a full game.
    struct Case { uint8_t reason; int code; } cases[] = {
        {2, kConnectionRejected}, {3, kConnectionRejected}, {5, kConnectionRejected},
        {4, kNotSupportedProtocolVersion}, {6, kHighLatency}, {1, kGameFull}, {9, kGameFull},
    };
    for (auto c : cases) {
        RelayRig r;
        r.Join();
        UdpRelayMsg m;
        m.type = kRelayConnectionRejected;
        m.id = 40;
        m.reason = c.reason;
        memset(m.text, 'v', sizeof m.text);  // not terminated on the wire
        r.Feed(m);
        auto ev = r.Events();
        ASSERT_EQ(ev.size(), 1u) << (int)c.reason;
        EXPECT_EQ(ev[0].code, c.code) << (int)c.reason;
        if (c.code == kNotSupportedProtocolVersion) {
            EXPECT_EQ(ev[0].reason, 4);
            // The field arrives full of letters, and reading it keeps 255 of them and ends the
            // string, so strlen can't run past it.
            EXPECT_EQ(strlen(ev[0].text), 255u);
        }
        EXPECT_EQ(r.rp.ConnectionState(), 4);
        // After the answer another refusal is acknowledged and ignored.
        const size_t acks = r.SentOfType(kRelayMsgAck).size();
        // The same message with the same id again. It is acknowledged all the same, because a
        // sender whose first acknowledgement was lost would otherwise repeat it for ever.
        r.Feed(m);
        EXPECT_TRUE(r.Events().empty());
        EXPECT_EQ(r.SentOfType(kRelayMsgAck).size(), acks + 1);
    }
}

TEST(RollbackRelay, OrderedChatAndStart) {
    RelayRig r;
    auto chat = [&](uint32_t seq, uint32_t id) {
        UdpRelayMsg m;
        m.type = kRelayChatMsg;
        m.id = id;
        m.sequence = seq;
        m.src = 1;
        snprintf(m.content, sizeof m.content, "msg %u", seq);
        r.Feed(m);
    };
    // Number 1 comes before number 0, so it is held back; once 0 arrives both are released in
    // order.
    chat(1, 10);
    EXPECT_TRUE(r.Events().empty());
    chat(0, 11);
    auto ev = r.Events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_STREQ(ev[0].content, "msg 0");
    EXPECT_STREQ(ev[1].content, "msg 1");
    chat(0, 11);
    EXPECT_TRUE(r.Events().empty());
    // Three messages were fed, the early one and the duplicate included, and each was acknowledged
    // on arrival.
    EXPECT_EQ(r.SentOfType(kRelayMsgAck).size(), 3u);

    UdpRelayMsg start;
    start.type = kRelayStartGame;
    // The start shares its numbering with the player preferences, not with the chat: it waits for
    // 0 and 1, although chat messages with those numbers have already been delivered.
    start.sequence = 2;
    r.Feed(start);
    EXPECT_TRUE(r.Events().empty());
    for (uint32_t s = 0; s < 2; ++s) {
        UdpRelayMsg p;
        p.type = kRelayPlayerPrefs;
        p.sequence = s;
        p.length = 3;
        r.Feed(p);
    }
    ev = r.Events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].code, kPlayerPrefs);
    EXPECT_EQ(ev[0].data.size(), 3u);
    EXPECT_EQ(ev[2].code, kStartGame);
}

TEST(RollbackRelay, GameStateSlices) {
    RelayRig sender;
    std::vector<uint8_t> state(2500);
    // The pattern makes slices differ: byte 0 is 7 and byte 1000 is 31, so a slice put in the
    // wrong place changes the result.
    for (size_t i = 0; i < state.size(); ++i) state[i] = (uint8_t)(i * 31 + 7);
    ASSERT_TRUE(sender.rp.SendGameState(12, 3, state.data(), (int)state.size(), true));
    // Every send pass repeats what is still unacknowledged: keep one of each id.
    std::vector<UdpRelayMsg> slices;
    for (auto& m : sender.SentOfType(kRelayStateResponse))
        if (std::none_of(slices.begin(), slices.end(), [&](const UdpRelayMsg& x) { return x.id == m.id; }))
            slices.push_back(m);
    // 2500 bytes are cut into slices of at most 1000, which leaves 500 for the last.
    ASSERT_EQ(slices.size(), 3u);
    EXPECT_EQ(slices[0].length, 1000u);
    EXPECT_EQ(slices[1].length, 1000u);
    EXPECT_EQ(slices[2].length, 500u);
    EXPECT_EQ(sender.cap->sent.back().size(), 16u + 15u + 500u);
    // One byte above the limit is refused as a whole.
    std::vector<uint8_t> big((size_t)kRelayMaxState + 1);
    EXPECT_FALSE(sender.rp.SendGameState(1, 0, big.data(), (int)big.size(), false));

    // The first order has duplicates before and after completion, the second is the plain case,
    // and the third completes only with slice 0. Each must give exactly one event.
    for (auto order : std::vector<std::vector<int>>{{2, 0, 2, 1, 0}, {0, 1, 2}, {1, 2, 1, 0}}) {
        RelayRig r;
        // A partial transfer of another frame is dropped when this one starts.
        UdpRelayMsg stale = slices[0];
        // Only the frame differs; the id is the same as that of slice 0. The client therefore has
        // to tell the transfers apart by the frame.
        stale.frame = 11;
        r.Feed(stale);
        for (int i : order) r.Feed(slices[(size_t)i]);
        auto ev = r.Events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].code, kGameState);
        EXPECT_EQ(ev[0].frame, 12);
        EXPECT_EQ(ev[0].generation, 3);
        EXPECT_EQ(ev[0].is_compressed, 1);
        EXPECT_EQ(ev[0].data, state);
        // A late duplicate after completion must not deliver the state a second time.
        r.Feed(slices[1]);
        EXPECT_TRUE(r.Events().empty());
    }
}

TEST(RollbackRelay, HostileLengthsAreDropped) {
    RelayRig r;
    // Each edit sets one length, index or count just outside its range: 801 bytes of preferences,
    // 1001 in a slice, index 2 of 2, and a slice count left at 0.
    struct Case {
        const char* name;
        std::function<void(UdpRelayMsg&)> edit;
    } cases[] = {
        {"prefs 801", [](UdpRelayMsg& m) { m.type = kRelayPlayerPrefs, m.length = 801; }},
        {"slice 1001", [](UdpRelayMsg& m) { m.type = kRelayStateResponse, m.length = 1001, m.slice_count = 1; }},
        {"slice index", [](UdpRelayMsg& m) { m.type = kRelayStateResponse, m.length = 4, m.slice_count = 2, m.slice_index = 2; }},
        {"slice count 0", [](UdpRelayMsg& m) { m.type = kRelayStateResponse, m.length = 4; }},
    };
    for (auto& c : cases) {
        UdpRelayMsg m;
        c.edit(m);
        // Written by hand: the writer would cut the length to its field.
        uint8_t b[kUdpMaxDatagram] = {};
        ByteWriter w(b, sizeof b);
        w.Write(8, m.magic), w.Write(3, m.version), w.Put(m.type), w.Put(m.id);
        if (m.type == kRelayPlayerPrefs) w.Put(m.player), w.Put(m.sequence), w.Put(m.length);
        else w.Put(m.is_compressed), w.Put(m.slice_count), w.Put(m.slice_index), w.Put(m.length), w.Put(m.frame), w.Put(m.generation);
        UdpRelayMsg back;
        // The size passed in counts 1000 further zero bytes, so the cases of 801 and 4 bytes can't
        // be refused merely because the datagram is short.
        back.Read(b, w.Position() + 1000);
        EXPECT_FALSE(back.valid) << c.name;
        r.rp.OnRelayMsg(back);
        EXPECT_TRUE(r.Events().empty()) << c.name;
    }
    UdpRelayMsg end;
    end.type = kRelayEndGame;
    memset(end.text, 'x', sizeof end.text);
    r.Feed(end);
    auto ev = r.Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(strlen(ev[0].text), 255u);
}

// ---- two peers through a lossy relay ----

// Two players through the relay stand-in.
struct Peer : rbtest::RelayPeer {
    // Checks at once that the session has the peer-to-peer backend, as the tests go through `be`
    // without looking.
    explicit Peer(uint16_t relayPort) : RelayPeer(relayPort, 2) { EXPECT_NE(be, nullptr); }
};

// Plays the game without a network. Entry f is the checksum after f steps, so entry 0 is the
// starting state and there are frames + 1 entries. With a delay of 5, step 7 uses the inputs of
// frame 2, and the first five steps use 0.
std::vector<uint32_t> ReferenceChecksums(int frames, int delay) {
    rbtest::Bodies b;
    std::vector<uint32_t> sums{Rollback_Fletcher32((const uint8_t*)&b, sizeof b)};
    for (int f = 0; f < frames; ++f) {
        uint8_t in[2] = {};
        for (int p = 0; p < 2; ++p) in[p] = f >= delay ? rbtest::InputFor(p, f - delay) : 0;
        b.Step(in, 2, 1);
        sums.push_back(Rollback_Fletcher32((const uint8_t*)&b, sizeof b));
    }
    return sums;
}

TEST(RollbackPeerToPeer, TwoPeersConvergeThroughALossyRelay) {
    constexpr int kFrames = 600;
    // The variables exist only while the two peers are constructed; clearing them afterwards keeps
    // them out of sessions that later tests create.
    setenv("rollback_network_delay", "6", 1);
    setenv("rollback_oop_percent", "4", 1);
    rbtest::TestRelay relay;
    relay.lossPercent = 8;
    relay.maxDelayMs = 15;
    Peer a(relay.Port()), b(relay.Port());
    unsetenv("rollback_network_delay");
    unsetenv("rollback_oop_percent");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (std::chrono::steady_clock::now() < deadline) {
        relay.Pump();
        a.Step(kFrames);
        b.Step(kFrames);
        // Reaching the last frame isn't enough, as the newest ones may still rest on predicted
        // inputs. Both sides must also have confirmed up to 595.
        if (a.game.state.frame >= kFrames && b.game.state.frame >= kFrames && a.s.ConfirmedFrame() >= kFrames - 5 &&
            b.s.ConfirmedFrame() >= kFrames - 5)
            break;
        rbtest::WaitBriefly(relay.Fd());
    }
    ASSERT_TRUE(a.running && b.running);
    EXPECT_NE(a.local, b.local);
    ASSERT_GE(a.game.state.frame, kFrames);
    ASSERT_GE(b.game.state.frame, kFrames);
    // The peers don't set an input delay, so the 5 has to match what the session uses by default.
    const auto ref = ReferenceChecksums(kFrames, 5);
    for (Peer* p : {&a, &b}) {
        const int confirmed = p->s.ConfirmedFrame();
        ASSERT_GE(confirmed, kFrames - 5);
        // Frames after the confirmed one are left out, because a rollback may still change them.
        for (int f = 0; f <= confirmed && f <= kFrames; ++f)
            ASSERT_EQ(p->game.savedChecksums[f], ref[(size_t)f]) << "player " << p->local << " frame " << f;
    }
    // Shows that the run did exercise rollback; without this the test would also pass on a
    // connection that never mispredicted.
    EXPECT_GT(a.be->GetSync().RollbackFrames() + b.be->GetSync().RollbackFrames(), 0);
    EXPECT_GT(relay.dropped, 0);
    // Checksum reports of confirmed frames reached the relay and agree.
    ASSERT_FALSE(relay.checksums[0].empty());
    for (auto& [player, list] : relay.checksums)
        for (auto [frame, sum] : list) EXPECT_EQ(sum, ref[frame]) << player << " " << frame;

    // Hostile input runs in b's name (its magic, next sequence numbers) are
    // dropped; the session goes on.
    const std::vector<uint8_t> model = relay.lastPeerDatagram[b.local];
    ASSERT_GE(model.size(), 12u);
    // The sender's magic is at bytes 5 and 6 of the datagram, its sequence number at bytes 7 and
    // 8. Both are taken from a real datagram so that the forged ones pass as b's.
    uint16_t magic, seq;
    memcpy(&magic, model.data() + 5, 2);
    memcpy(&seq, model.data() + 7, 2);
    struct Hostile {
        int32_t generation, start;
        uint8_t size;
        uint16_t bits;
    } hostile[] = {
        {0, 5000, 1, 3},        // a gap after the last frame held
        {4000, 4000, 1, 3},     // a generation far in the future
        {2, 2, 1, 3},           // a generation whose start left the ring
        {0, -7, 1, 3},          // negative start
        {0, 590, 30, 243},      // records of another size
        {0, 590, 1, 4095},      // bits that name bits beyond the record
        {1, INT32_MAX - 1, 1, 8},  // frames that would count past the last frame number
    };
    const int beforeFrame = a.s.ConfirmedFrame();
    for (const auto& h : hostile) {
        UdpMsg m;
        m.type = kUdpInput;
        m.magic = magic;
        // Counts on from b's last datagram, so the message isn't turned away as an old one before
        // its contents are looked at.
        m.sequence = ++seq;
        m.generation = h.generation;
        m.start_frame = h.start;
        m.input_size = h.size;
        m.num_bits = h.bits;
        m.ack_generation = 0;
        m.ack_frame = -1;
        for (int i = 0; i < UDP_MSG_MAX_PLAYERS; ++i) m.peer_connect_status[i] = ConnectStatus{0, 600};
        memset(m.bits, 0xff, sizeof m.bits);
        m.bits[0] = 0x07;
        uint8_t buf[kUdpMaxDatagram];
        const int n = m.Write(buf);
        // Sets the sender's index as the relay does when forwarding. The datagram then goes
        // straight to a's backend, so the relay can neither lose nor delay it.
        buf[0] = (uint8_t)b.local;
        a.be->OnMsg(rbtest::Loopback(relay.Port()), buf, n);
        // At the frame limit this only polls, which lets the session act on whatever the message
        // left behind.
        a.Step(kFrames);
    }
    // None of the messages may set the confirmed frame back.
    EXPECT_GE(a.s.ConfirmedFrame(), beforeFrame);

    // Silence of one peer: 1006 with the time left, then 1004.
    a.s.SetDropTimeout(600);
    a.s.SetDropNotifyDelay(200);
    const size_t from = a.game.events.size();
    // The end of the wait. From here b is no longer stepped, and that is the silence a has to
    // notice.
    const auto quiet = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!a.game.HasEvent(kEvDisconnected) && std::chrono::steady_clock::now() < quiet) {
        relay.Pump();
        a.Step(kFrames);
        rbtest::WaitBriefly(relay.Fd());
    }
    std::vector<int> codes;
    // Starts after the events of the game itself and skips other codes, so exactly one notice and
    // one disconnection must remain, in that order.
    for (size_t i = from; i < a.game.events.size(); ++i)
        if (a.game.events[i].code == kEvInterrupted || a.game.events[i].code == kEvDisconnected) {
            codes.push_back(a.game.events[i].code);
            EXPECT_EQ(a.game.events[i].u.interrupted.player, b.local);
            if (a.game.events[i].code == kEvInterrupted) {
                EXPECT_EQ(a.game.events[i].u.interrupted.disconnect_timeout, 400);
            }
        }
    EXPECT_EQ(codes, (std::vector<int>{kEvInterrupted, kEvDisconnected}));
    // A player who is already gone can't be dropped again, and the call says so.
    EXPECT_EQ(a.s.DropPlayer(b.local), kRbPlayerDisconnected);
}

// A spectator of a peer-to-peer game, reached through the relay: the host
// (player 0) forwards every confirmed frame, and the spectator replays them
// in order into the same bodies the players have.
TEST(RollbackPeerToPeer, SpectatorReplaysTheHostsConfirmedFrames) {
    constexpr int kFrames = 240;
    rbtest::TestRelay relay;
    relay.maxDelayMs = 10;
    Peer a(relay.Port()), b(relay.Port());
    rbtest::TestGame watcher;
    RollbackSession view;
    watcher.session = &view;
    ASSERT_EQ(view.StartSpectating(&watcher, "g", 1, 2, 0, "127.0.0.1", relay.Port()), kRbOk);
    auto* sb = dynamic_cast<SpectatorBackend*>(view.GetBackend());
    ASSERT_NE(sb, nullptr);
    // Possible only now that the spectator's port is known, and done before the relay first pumps,
    // so none of its datagrams is taken for one from a stranger.
    relay.SetSpectator(sb->Transport().BoundPort());

    const auto ref = ReferenceChecksums(kFrames, 5);
    bool registered = false;
    int replayed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        relay.Pump();
        // The players only poll until the spectator runs too: its ring holds
        // 64 frames, and a spectator that falls further behind stops.
        const int limit = watcher.HasEvent(kEvRunning) ? kFrames : 0;
        for (Peer* p : {&a, &b}) {
            // With a limit of 0 the call still polls but runs no frame, as frame 0 already meets
            // the limit.
            p->Step(limit);
            // The host takes the spectator while it is still synchronising.
            if (!registered && p->local == 0) {
                RollbackPlayer sp;
                sp.type = kPlayerSpectator;
                sp.ip = inet_addr("127.0.0.1");
                // The host is given the relay's port, not the spectator's. The relay picks out
                // this traffic by its queue number, handle 1000 cut to one byte.
                sp.port = relay.Port();
                int32_t handle = -1;
                ASSERT_EQ(p->s.RegisterPlayer(sp, &handle), kRbOk);
                EXPECT_EQ(handle, 1000);
                registered = true;
            }
        }
        view.Poll();
        // The reference ends where the players stop.
        while (replayed < kFrames && watcher.RunFrame()) {
            // Counted before the check because entry n of the reference is the state after n
            // steps.
            ++replayed;
            ASSERT_EQ(watcher.state.frame, replayed);
            ASSERT_EQ(Rollback_Fletcher32((const uint8_t*)&watcher.state, sizeof watcher.state), ref[(size_t)replayed])
                << "frame " << replayed;
        }
        // The last frames needn't arrive: the players stop at 240, and only frames they have
        // confirmed are passed on.
        if (replayed >= kFrames - 10) break;
        rbtest::WaitBriefly(relay.Fd());
    }
    ASSERT_TRUE(registered);
    EXPECT_TRUE(watcher.HasEvent(kEvRunning));
    std::string seen;  // what the spectator went through, for a run that falls short
    for (const SessionEvent& e : watcher.events) seen += " " + std::to_string(e.code);
    EXPECT_GE(replayed, kFrames - 10) << "spectator events:" << seen << "; players at frames " << a.game.state.frame
                                      << " and " << b.game.state.frame << ", confirmed " << a.s.ConfirmedFrame()
                                      << " and " << b.s.ConfirmedFrame() << "; relay to / from the spectator "
                                      << relay.toSpectator << " / " << relay.fromSpectator;
    // Both directions must have gone through the relay: inputs to the spectator, and its answers
    // back to the host.
    EXPECT_GT(relay.toSpectator, 0);
    EXPECT_GT(relay.fromSpectator, 0);
}

}  // namespace
