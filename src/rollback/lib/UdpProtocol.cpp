// Peer protocol endpoint. Every field a peer sends is checked here; a
// message that fails a check is dropped with a log line.
#include "rollback/lib/UdpProtocol.h"

#include <arpa/inet.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "rollback/lib/Udp.h"

namespace {
// Fields sit at unaligned offsets (magic starts at byte 5), so values go through memcpy instead of
// a cast pointer. The width written is that of the argument's type, which makes the casts at the
// call sites part of the format, and the byte order is the host's.
template <typename T>
void Put(uint8_t* p, T v) { memcpy(p, &v, sizeof v); }
template <typename T>
T Get(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}
// Eight bytes of status for each player fill bytes 0 to 31, four 32-bit words follow up to 48,
// then two bytes of bit count and one of record size: 48 + 2 + 1 = 51.
constexpr int kInputFixed = 51;  // input payload before the coded bits
constexpr int kNumSyncPackets = 5;
constexpr uint32_t kSyncRetryMs = 2000;
constexpr uint32_t kRunningRetryMs = 200;
constexpr uint32_t kQualityReportMs = 1000;
constexpr uint32_t kStatsMs = 1000;
constexpr uint32_t kKeepAliveMs = 200;
constexpr uint32_t kShutdownMs = 5000;
// Added per packet in the bandwidth figures only; no message layout depends on it.
constexpr int kUdpOverhead = 28;
// The largest coding of one record: changed flag, mode and 30 raw bytes.
constexpr uint32_t kMaxRecordBits = 1 + 2 + kGameInputBytes * 8;
}  // namespace

// Serves both directions: Write takes it as the exact length, Read as the least a body may have.
// For input it depends on num_bits, which must be set first. Bits round up to whole bytes, so 9
// bits take 2 bytes and the payload is 53.
int UdpMsg::PayloadSize() const {
    switch (type) {
    case kUdpSyncRequest: return 7;
    case kUdpSyncReply: return 4;
    case kUdpInput: return kInputFixed + (num_bits + 7) / 8;
    case kUdpQualityReport: return 6;
    case kUdpQualityReply: return 4;
    case kUdpKeepAlive: return 0;
    case kUdpInputAck: return 8;
    default: return 0;
    }
}

int UdpMsg::Write(uint8_t* out) const {
    // Clearing first gives bytes that no case fills, such as the last three of a sync request, a
    // fixed zero value instead of whatever the caller's buffer held.
    memset(out, 0, kUdpHeaderBytes + (size_t)PayloadSize());
    Put(out + 0, relay_word);
    out[4] = endpoint;
    Put(out + 5, magic);
    Put(out + 7, sequence);
    out[9] = type;
    out[10] = 1;
    out[11] = 0;
    uint8_t* p = out + kUdpHeaderBytes;
    switch (type) {
    case kUdpSyncRequest:
    case kUdpSyncReply: Put(p, random); break;
    case kUdpInput:
        for (int i = 0; i < UDP_MSG_MAX_PLAYERS; ++i) {
            Put(p + i * 8, peer_connect_status[i].word);
            Put(p + i * 8 + 4, peer_connect_status[i].last_frame);
        }
        Put(p + 32, generation);
        Put(p + 36, start_frame);
        Put(p + 40, ack_generation);
        // The frame moves up one bit to make room for the disconnect flag: frame 10 with the flag
        // set travels as 21. Frame -1 without it becomes 0xfffffffe, and the arithmetic shift in
        // Read brings -1 back.
        Put(p + 44, (uint32_t)((uint32_t)ack_frame << 1 | (disconnect_requested ? 1u : 0u)));
        Put(p + 48, num_bits);
        p[50] = input_size;
        memcpy(p + 51, bits, (size_t)(num_bits + 7) / 8);
        break;
    case kUdpQualityReport:
        p[0] = (uint8_t)fps;
        p[1] = (uint8_t)input_delay;
        Put(p + 2, ping);
        break;
    case kUdpQualityReply: Put(p, ping); break;
    case kUdpInputAck:
        Put(p, ack_generation);
        // The top bit is dropped here, so -1 travels as 0x7fffffff. Read shifts left and then
        // arithmetically right to copy bit 30 back into the sign.
        Put(p + 4, (uint32_t)ack_frame & 0x7fffffffu);
        break;
    default: break;
    }
    return kUdpHeaderBytes + PayloadSize();
}

// Returns false for a message too short for its type or with input fields out of range. Bytes
// beyond the expected payload are tolerated. The object may be partly filled after a failure, so
// callers must not use it then.
bool UdpMsg::Read(const uint8_t* b, int len) {
    if (len < kUdpHeaderBytes) return false;
    relay_word = Get<uint32_t>(b);
    endpoint = b[4];
    magic = Get<uint16_t>(b + 5);
    sequence = Get<uint16_t>(b + 7);
    type = b[9];
    if (type < kUdpSyncRequest || type > kUdpInputAck) return true;  // ignored by the dispatcher
    const uint8_t* p = b + kUdpHeaderBytes;
    const int body = len - kUdpHeaderBytes;
    if (type == kUdpInput) {
        if (body < kInputFixed) return false;
        // The bit count has to be read before PayloadSize can be asked for the length. Its upper
        // limit also bounds the later copy into bits.
        num_bits = Get<uint16_t>(p + 48);
        if (num_bits >= MAX_COMPRESSED_BITS || body < PayloadSize()) return false;
    } else if (body < PayloadSize()) {
        return false;
    }
    switch (type) {
    case kUdpSyncRequest:
    case kUdpSyncReply: random = Get<uint32_t>(p); break;
    case kUdpInput: {
        for (int i = 0; i < UDP_MSG_MAX_PLAYERS; ++i) {
            peer_connect_status[i].word = Get<int32_t>(p + i * 8);
            peer_connect_status[i].last_frame = Get<int32_t>(p + i * 8 + 4);
        }
        generation = Get<int32_t>(p + 32);
        start_frame = Get<int32_t>(p + 36);
        ack_generation = Get<int32_t>(p + 40);
        const int32_t w = Get<int32_t>(p + 44);
        disconnect_requested = w & 1;
        ack_frame = w >> 1;
        input_size = p[50];
        // A message without bits carries only acknowledgements and player status, so its record
        // size is not looked at.
        if (num_bits && (input_size < 1 || input_size > kGameInputBytes)) return false;
        memcpy(bits, p + 51, (size_t)(num_bits + 7) / 8);
        break;
    }
    case kUdpQualityReport:
        fps = (int8_t)p[0];
        input_delay = (int8_t)p[1];
        ping = Get<uint32_t>(p + 2);
        break;
    case kUdpQualityReply: ping = Get<uint32_t>(p); break;
    case kUdpInputAck:
        ack_generation = Get<int32_t>(p);
        ack_frame = (int32_t)(Get<uint32_t>(p + 4) << 1) >> 1;
        break;
    default: break;
    }
    return true;
}

UdpProtocol::UdpProtocol() {
    Reset();
    _latency = Rollback_EnvInt("rollback_network_delay");
    _oop_percent = Rollback_EnvInt("rollback_oop_percent");
}

// The poll list holds a plain pointer to this endpoint, which must be gone before the object is.
UdpProtocol::~UdpProtocol() {
    if (_poll) _poll->Remove(this);
}

// Clears queues, counters and input history but keeps the transport and the poll registration.
// Frame -1 stands for nothing sent, received or acknowledged yet, and zero in several of the time
// fields means that the event has not happened.
void UdpProtocol::Reset() {
    _send_queue.clear();
    _delayed_recv.clear();
    _oop.reset();
    _connected = false;
    _packets_sent = _bytes_sent = _kbps_sent = _stats_start = 0;
    _last_sync_request = _last_send = _last_recv = _last_input_exchange = 0;
    _last_quality_report = _last_stats = _last_applied_input = _shutdown_time = 0;
    _next_send_seq = _next_recv_seq = 0;
    _notify_sent = _disconnect_event_sent = false;
    _sync_request_seen = false;
    _input_applied = false;
    _local_frame_advantage = 0;
    _start_frame = -1;
    _local_fps = _remote_fps = 60;
    _last_received_input.Init(nullptr, 1);
    _last_sent_input.Init(nullptr, 1);
    _last_acked_input.Init(nullptr, 1);
    for (auto& s : _peer_connect_status) s = ConnectStatus{0, -1};
    _pending_output.clear();
    _events.clear();
}

// The address is taken in network order and the port in host order. The status and join frame
// arrays are kept as pointers and read on later messages, so they must outlive the endpoint's use
// of them; either may be null.
void UdpProtocol::Attach(Udp* transport, PollSinkList* poll, int queue, uint32_t addr, uint16_t port,
                         const ConnectStatus* localStatus, const int32_t* joinFrames, uint32_t relayValue) {
    _transport = transport;
    _queue = queue;
    _peer_addr = sockaddr_in{};
    _peer_addr.sin_family = AF_INET;
    _peer_addr.sin_addr.s_addr = addr;
    _peer_addr.sin_port = htons(port);
    _local_connect_status = localStatus;
    _join_frames = joinFrames;
    _relay_value = relayValue;
    // Zero is left out because OnSyncRequest reads a remote magic of zero as a peer not known yet.
    do {
        _magic = (uint16_t)rand();
    } while (_magic == 0);
    // Attaching again with the same poll list must not add a second entry, and a change of list
    // first leaves the old one.
    if (poll && _poll != poll) {
        if (_poll) _poll->Remove(this);
        _poll = poll;
        _poll->Add(this);
    }
}

// A null transport is what turns the endpoint off: Owns claims no datagram, OnPoll returns at
// once, QueueInput ignores input and SendNow drops what it is given. The poll list entry stays
// until the destructor or a move to another list.
void UdpProtocol::Detach() { _transport = nullptr; }

void UdpProtocol::StartSync() {
    if (!_transport) return;
    _state = kSyncing;
    _round_trips_left = kNumSyncPackets;
    SendSyncRequest();
}

// The transport is kept for kShutdownMs more, so replies can still go out; OnPoll lets go of it
// when that time has passed.
void UdpProtocol::Disconnect() {
    _connected = false;
    _state = kDisconnected;
    _shutdown_time = Rollback_TimeMs() + kShutdownMs;
}

void UdpProtocol::SendSyncRequest() {
    // The peer must echo this number. Drawing a new one for each request keeps a late or repeated
    // reply to an earlier request from counting as another round trip, unless the 16-bit values
    // happen to match.
    _sync_random = (uint32_t)rand() & 0xffff;
    _last_sync_request = Rollback_TimeMs();
    auto m = std::make_unique<UdpMsg>();
    m->type = kUdpSyncRequest;
    m->random = _sync_random;
    PostMessage(std::move(m));
}

// Input is ignored unless the endpoint is running and the frame is not before the start frame.
// Accepted input stays in _pending_output until acknowledged, and each flush starts again from the
// oldest one. With 10, 11 and 12 pending, all three are sent if they fit, so a lost datagram is
// made good by the next.
void UdpProtocol::QueueInput(const GameInput& input) {
    if (!_transport || _state != kRunning || input.frame < _start_frame) return;
    _timesync.RecordFrame(input, _local_frame_advantage);
    _pending_output.push_back(input);
    FlushInputs();
}

void UdpProtocol::PostInputAck() {
    auto m = std::make_unique<UdpMsg>();
    m->type = kUdpInputAck;
    m->ack_generation = _last_received_input.generation;
    m->ack_frame = _last_received_input.frame;
    PostMessage(std::move(m));
}

// Setting the histories to the frame before makes the given frame the next one expected: a start
// of 120 stores 119. Call it after synchronizing, because the last sync reply sets the received
// frame back to -1.
void UdpProtocol::SetStartFrame(int frame) {
    _start_frame = frame;
    _last_received_input.frame = frame - 1;
    _last_sent_input.frame = frame - 1;
    _last_acked_input.frame = frame - 1;
}

void UdpProtocol::ResetPeerStatus(int player) {
    if (player >= 0 && player < UDP_MSG_MAX_PLAYERS) _peer_connect_status[player] = ConnectStatus{0, -1};
}

// Generations are compared with frame numbers, so inputs of other generations from frame g onwards
// are removed and earlier ones stay. For g = 100, pending frames 98, 99 and 100 of generation 0
// leave 98 and 99.
void UdpProtocol::OnNewGeneration(int g) {
    Rollback_Log("OnNewGeneration generation: %d.\n", g);
    memset(_last_acked_input.bits, 0, sizeof _last_acked_input.bits);
    for (auto it = _pending_output.begin(); it != _pending_output.end();) {
        // Inputs are queued in order, so nothing from the first entry of the new generation
        // onwards needs removing.
        if (it->generation == g) break;
        if (it->frame >= g) {
            Rollback_Log("Throwing away old generation pending output frame (%d, %d)\n", it->generation, it->frame);
            it = _pending_output.erase(it);
        } else {
            ++it;
        }
    }
}

void UdpProtocol::UpdateAdvantage(int localFrame, int localInputDelay) {
    _local_input_delay = localInputDelay;
    // Before the first applied input there is no arrival time to reckon from, and the estimate
    // would be meaningless.
    if (!_input_applied) return;
    const int halfRtt = _round_trip_time / 2;
    const uint32_t now = Rollback_TimeMs();
    // Time since the last input plus half the round trip, turned into frames at the peer's rate.
    // With a round trip of 100 ms, an input 50 ms old and 60 fps this is (50 + 50) * 60 / 1000 =
    // 6. For local frame 205 and received frame 200 the advantage is then 205 + 3 - 200 - 6 = 2.
    const uint32_t behind = (uint32_t)((now - _last_applied_input + (uint32_t)halfRtt) * (uint32_t)_remote_fps) / 1000;
    _local_frame_advantage =
        localFrame + (halfRtt * 60) / 1000 - _last_received_input.frame - (int)behind;
}

// The output is left unwritten for a player out of range, but it is written for a disconnected
// one, so false does not tell the two apart.
bool UdpProtocol::PeerStatus(int player, int* lastFrame) const {
    if (player < 0 || player >= UDP_MSG_MAX_PLAYERS) return false;
    *lastFrame = _peer_connect_status[player].last_frame;
    return !_peer_connect_status[player].Disconnected();
}

void UdpProtocol::FillStats(RollbackNetworkStats* s) const {
    s->send_queue_len = (int32_t)_pending_output.size();
    s->ping = _round_trip_time;
    s->kbps_sent = (int32_t)_kbps_sent;
    s->local_frames_behind = _local_frame_advantage;
}

bool UdpProtocol::PopEvent(UdpEvent* out) {
    if (_events.empty()) return false;
    *out = _events.front();
    _events.pop_front();
    return true;
}

// With a relay value set, the first byte must equal the queue number and the sender's address is
// not compared. Without one, address and port must both match the peer given to Attach.
bool UdpProtocol::Owns(const sockaddr_in& from, const uint8_t* bytes, int len) const {
    if (!_transport) return false;
    if (_relay_value) return len > 0 && bytes[0] == (uint8_t)_queue;
    return from.sin_addr.s_addr == _peer_addr.sin_addr.s_addr && from.sin_port == _peer_addr.sin_port;
}

void UdpProtocol::Receive(const uint8_t* bytes, int len) {
    if (len <= 0) return;
    if (_latency > 0) {
        // The bytes are copied because the caller's buffer is only borrowed for this call; OnPoll
        // dispatches the copy when its time has come.
        _delayed_recv.push_back(Delayed{Rollback_TimeMs() + Rollback_SimulatedDelay(_latency), std::vector<uint8_t>(bytes, bytes + len)});
        return;
    }
    Dispatch(bytes, len);
}

void UdpProtocol::LogMsg(const char* prefix, const UdpMsg& m) const {
    if (!Rollback_LogEnabled()) return;
    switch (m.type) {
    case kUdpSyncRequest: Rollback_Log("%s sync-request (%d).\n", prefix, (int)m.random); break;
    case kUdpSyncReply: Rollback_Log("%s sync-reply (%d).\n", prefix, (int)m.random); break;
    case kUdpInput:
        Rollback_Log("%s game-compressed-input (%d, %d) (+ %d bits).\n", prefix, m.generation, m.start_frame,
                     m.num_bits);
        break;
    case kUdpQualityReport: Rollback_Log("%s quality report.\n", prefix); break;
    case kUdpQualityReply: Rollback_Log("%s quality reply.\n", prefix); break;
    case kUdpKeepAlive: Rollback_Log("%s keep alive.\n", prefix); break;
    case kUdpInputAck: Rollback_Log("%s input ack.\n", prefix); break;
    default: break;
    }
}

// Takes ownership of the message. The sequence number is given when queueing, not when sending, so
// a message held back by the simulation arrives with a number that really is out of order.
void UdpProtocol::PostMessage(std::unique_ptr<UdpMsg> msg) {
    LogMsg("send", *msg);
    _packets_sent += 1;
    _bytes_sent += (uint32_t)(msg->PayloadSize() + kUdpHeaderBytes);
    const uint32_t now = Rollback_TimeMs();
    _last_send = now;
    msg->magic = _magic;
    msg->sequence = _next_send_seq++;
    _send_queue.push_back(Queued{now, _peer_addr, std::move(msg)});
    PumpSendQueue();
}

void UdpProtocol::SendNow(const Queued& q) {
    RB_ASSERT(q.dest.sin_addr.s_addr);
    if (!_transport) return;
    // Write does not check for room, so the header, the fixed input part and the largest bit field
    // together must stay within kUdpMaxDatagram if any of those limits is changed.
    uint8_t buf[kUdpMaxDatagram];
    q.msg->relay_word = _relay_value;
    q.msg->endpoint = (uint8_t)_queue;
    const int n = q.msg->Write(buf);
    _transport->SendTo(buf, n, 0, (const sockaddr*)&q.dest, sizeof q.dest);
}

// Sends from the front and stops at the first message whose simulated delay is not over, so later
// ones wait behind it. Without a simulated delay the queue is emptied on each call.
void UdpProtocol::PumpSendQueue() {
    while (!_send_queue.empty()) {
        Queued& q = _send_queue.front();
        const uint32_t now = Rollback_TimeMs();
        // The signed difference stays correct when the millisecond counter wraps: a due time of
        // 0xfffffffe at time 5 gives 7, which counts as passed.
        if (_latency > 0 && (int32_t)(now - (q.time + Rollback_SimulatedDelay(_latency))) < 0) break;
        // At most one message is held back at a time. The delay simulation keeps order, so this is
        // the step that makes messages overtake each other.
        if (_oop_percent > 0 && !_oop && (int)((uint32_t)rand() % 100) < _oop_percent) {
            const uint32_t delay = (uint32_t)rand() % (uint32_t)(10 * _latency + 1000);
            Rollback_Log("creating rogue oop (seq: %d  delay: %d)\n", q.msg->sequence, (int)delay);
            _oop_release = now + delay;
            _oop = std::make_unique<Queued>(std::move(q));
        } else {
            SendNow(q);
        }
        _send_queue.pop_front();
    }
    if (_oop && (int32_t)(Rollback_TimeMs() - _oop_release) >= 0) {
        Rollback_Log("sending rogue oop!");
        SendNow(*_oop);
        _oop.reset();
    }
}

void UdpProtocol::Dispatch(const uint8_t* bytes, int len) {
    UdpMsg m;
    if (!m.Read(bytes, len)) {
        Rollback_Log("dropping malformed peer message (type %d, length %d).\n", len > 9 ? bytes[9] : -1, len);
        return;
    }
    // Sync messages skip the magic and order checks because the peer's magic is only learned when
    // the handshake completes; their handlers do their own checks.
    if (m.type != kUdpSyncRequest && m.type != kUdpSyncReply) {
        if (m.magic != _remote_magic) {
            LogMsg("recv rejecting", m);
            return;
        }
        // Wraps at 16 bits, so the step from 65535 to 2 counts as 3 and passes, while 10 after 12
        // gives 65534 and is dropped. _next_recv_seq holds the last number taken, not the one
        // after it; a repeat gives 0 and passes, so handlers must cope with duplicates.
        const uint16_t skipped = (uint16_t)(m.sequence - _next_recv_seq);
        if (skipped > 32768) {
            Rollback_Log("dropping out of order packet (seq: %d, last seq:%d)\n", m.sequence, _next_recv_seq);
            return;
        }
    }
    _next_recv_seq = m.sequence;
    LogMsg("recv", m);
    bool handled = false;
    switch (m.type) {
    case kUdpSyncRequest: handled = OnSyncRequest(m); break;
    case kUdpSyncReply: handled = OnSyncReply(m); break;
    case kUdpInput: handled = OnInput(m); break;
    case kUdpQualityReport: handled = OnQualityReport(m); break;
    case kUdpQualityReply: handled = OnQualityReply(m); break;
    case kUdpKeepAlive: handled = true; break;
    case kUdpInputAck: handled = OnInputAck(m); break;
    default: return;
    }
    // Only a message its handler accepted counts as a sign of life. Refused ones leave _last_recv
    // alone and cannot hold off the disconnect timeout.
    if (handled) {
        _last_recv = Rollback_TimeMs();
        if (_notify_sent && _state == kRunning) {
            UdpEvent e;
            e.type = UdpEvent::NetworkResumed;
            PushEvent(e);
            _notify_sent = false;
        }
    }
}

bool UdpProtocol::OnSyncRequest(const UdpMsg& m) {
    if (_state == kDisconnected) {
        Rollback_Log("Ignoring sync request as current_state is Disconnected.\n");
        return false;
    }
    // Until the handshake completes, any magic is answered; afterwards only the peer's own.
    if (_remote_magic != 0 && m.magic != _remote_magic) {
        Rollback_Log("Ignoring sync request from unknown endpoint (%d != %d).\n", m.magic, _remote_magic);
        return false;
    }
    auto reply = std::make_unique<UdpMsg>();
    reply->type = kUdpSyncReply;
    reply->random = m.random;
    // Answered while running too: the peer may still be syncing after this side has finished, and
    // needs the replies to complete its own round trips.
    PostMessage(std::move(reply));
    if (!_sync_request_seen) {
        _sync_request_seen = true;
        // The peer is now known to be there, so zeroing the time makes the next poll in the
        // syncing state resend at once instead of waiting out kSyncRetryMs, given a clock already
        // past that value. Doing it only for the first request keeps the two sides from setting
        // each other off repeatedly.
        _last_sync_request = 0;
    }
    return true;
}

bool UdpProtocol::OnSyncReply(const UdpMsg& m) {
    if (_state != kSyncing) {
        Rollback_Log("Ignoring SyncReply while not synching.\n");
        // A late reply from the known peer changes nothing but still shows that it is alive.
        return m.magic == _remote_magic;
    }
    if (m.random != _sync_random) {
        Rollback_Log("sync reply %d != %d.  Keep looking...\n", (int)m.random, (int)_sync_random);
        return false;
    }
    if (!_connected) {
        UdpEvent e;
        e.type = UdpEvent::Connected;
        PushEvent(e);
        _connected = true;
    }
    Rollback_Log("Checking sync state (%d round trips remaining).\n", _round_trips_left);
    const int before = _round_trips_left;
    if (--_round_trips_left == 0) {
        Rollback_Log("Synchronized!\n");
        UdpEvent e;
        e.type = UdpEvent::Synchronized;
        PushEvent(e);
        _state = kRunning;
        _last_received_input.frame = -1;
        // From here on Dispatch accepts the other message types, which it compares with this
        // magic.
        _remote_magic = m.magic;
    } else {
        UdpEvent e;
        e.type = UdpEvent::Synchronizing;
        e.total = kNumSyncPackets;
        // Before the first decrement 5 trips remain, giving 5 + 1 - 5 = 1, and the count runs up
        // to 4. The fifth reply raises Synchronized instead.
        e.count = kNumSyncPackets + 1 - before;
        PushEvent(e);
        SendSyncRequest();
    }
    return true;
}

// Sends the unacknowledged inputs together with the newest received frame and the local player
// status. With nothing pending it still goes out, as an acknowledgement without bits.
void UdpProtocol::FlushInputs() {
    auto m = std::make_unique<UdpMsg>();
    m->type = kUdpInput;
    m->ack_generation = _last_received_input.generation;
    m->ack_frame = _last_received_input.frame;
    m->disconnect_requested = _state == kDisconnected;
    if (!_pending_output.empty()) {
        const GameInput& first = _pending_output.front();
        // Deltas start from the last input the peer acknowledged, since that is the newest one it
        // is known to hold. Each later record is coded against the one before it.
        GameInput ref = _last_acked_input;
        if (ref.generation != first.generation) {
            // A new generation starts from all-zero bits. OnInput does the same on its side, and
            // both must agree or the deltas decode to wrong input.
            memset(ref.bits, 0, sizeof ref.bits);
        } else {
            RB_ASSERT(ref.frame == -1 || ref.generation != first.generation || (ref.frame + 1) == first.frame);
        }
        ref.size = first.size;
        m->generation = first.generation;
        m->start_frame = first.frame;
        m->input_size = (uint8_t)first.size;
        BitVectorWriter w(m->bits, MAX_COMPRESSED_BITS);
        for (const GameInput& in : _pending_output) {
            // The message has room for a single generation number, so a run ends where the
            // generation changes.
            if (in.generation != first.generation) break;
            // Keep every message below MAX_COMPRESSED_BITS; the rest goes in
            // the next message once these are acknowledged.
            if (w.Offset() + kMaxRecordBits >= MAX_COMPRESSED_BITS) break;
            in.EncodeDelta(ref, w);
            _last_sent_input = in;
            ref = in;
        }
        m->num_bits = (uint16_t)w.Offset();
    }
    if (_local_connect_status)
        for (int i = 0; i < UDP_MSG_MAX_PLAYERS; ++i) m->peer_connect_status[i] = _local_connect_status[i];
    RB_ASSERT(m->num_bits < MAX_COMPRESSED_BITS);
    PostMessage(std::move(m));
}

bool UdpProtocol::OnInput(const UdpMsg& m) {
    if (m.disconnect_requested) {
        if (_state != kDisconnected && !_disconnect_event_sent) {
            Rollback_Log("Disconnecting endpoint on remote request.\n");
            UdpEvent e;
            e.type = UdpEvent::Disconnected;
            PushEvent(e);
            _disconnect_event_sent = true;
        }
    } else {
        for (int i = 0; i < UDP_MSG_MAX_PLAYERS; ++i) {
            ConnectStatus& kept = _peer_connect_status[i];
            const ConnectStatus& got = m.peer_connect_status[i];
            const int join = _join_frames ? _join_frames[i] : 0;
            // The disconnect bit is only ever added by messages, never removed. The test uses the
            // frame held before this message, so a report is ignored until the player has reached
            // its join frame.
            if (kept.last_frame >= join) kept.word |= got.word & 1;
            // A newer generation replaces the last frame even with a lower one; otherwise the
            // frame can only rise, so an old report does not take it back.
            if (kept.Generation() < got.Generation()) {
                kept.SetGeneration(got.Generation());
                kept.last_frame = got.last_frame;
            } else if (got.last_frame > kept.last_frame) {
                kept.last_frame = got.last_frame;
            }
        }
    }
    if (m.num_bits > 0) {
        if (m.start_frame < _start_frame || m.start_frame < 0) {
            Rollback_Log("dropping input run starting at frame %d before the start frame %d.\n", m.start_frame,
                         _start_frame);
            return false;
        }
        // Every frame of a run takes at least one of its bits: a run that
        // would count past the largest frame number is no peer's.
        if (m.start_frame > INT_MAX - m.num_bits) {
            Rollback_Log("dropping input run starting at frame %d: its frames pass the last frame number.\n",
                         m.start_frame);
            return false;
        }
        // An expected size of zero accepts any size that Read lets through.
        if (_expected_input_size && m.input_size != _expected_input_size) {
            Rollback_Log("dropping input run of %d-byte records (expected %d).\n", m.input_size,
                         _expected_input_size);
            return false;
        }
        GameInput last = _last_received_input;
        last.size = m.input_size;
        if (m.generation != last.generation) {
            memset(last.bits, 0, sizeof last.bits);
            last.generation = m.generation;
            // Makes the first record of the new generation the next one expected, so a run
            // starting at 100 follows on from 99.
            last.frame = m.start_frame - 1;
        }
        // Dry run: the whole run must decode and continue the frames we
        // hold before anything of it is used.
        {
            GameInput probe = last;
            BitVectorReader r(m.bits, m.num_bits);
            int frame = m.start_frame;
            while (r.Offset() < m.num_bits) {
                // With frame 10 held, a run from 12 leaves a gap and is refused. A run from 9 is
                // fine: 9 and 10 are decoded only to move past their bits, and 11 is applied.
                if (frame > probe.frame + 1) {
                    Rollback_Log("dropping input run: frame %d does not follow %d.\n", frame, probe.frame);
                    return false;
                }
                const bool apply = frame == probe.frame + 1;
                if (!probe.DecodeDelta(r, apply)) {
                    Rollback_Log("dropping malformed input run (%d bits).\n", m.num_bits);
                    return false;
                }
                if (apply) probe.frame = frame;
                ++frame;
            }
        }
        const int lastReceivedFrame = _last_received_input.frame;
        // Nothing is kept before this point, so a refused run leaves the received input as it was.
        // The same bits have just decoded without error, which is why the results below are not
        // tested.
        _last_received_input = last;
        BitVectorReader r(m.bits, m.num_bits);
        int frame = m.start_frame;
        while (r.Offset() < m.num_bits) {
            if (frame == _last_received_input.frame + 1) {
                _last_received_input.DecodeDelta(r, true);
                _last_received_input.frame = frame;
                if (Rollback_LogEnabled()) {
                    char desc[400];
                    _last_received_input.Describe(desc, sizeof desc, false);
                    Rollback_Log("Sending frame (%d, %d) to queue %d (%s).\n", _last_received_input.generation,
                                 frame, _queue, desc);
                }
                // Postpones the resend in OnPoll, as input is flowing.
                _last_input_exchange = Rollback_TimeMs();
                UdpEvent e;
                e.type = UdpEvent::Input;
                e.input = _last_received_input;
                PushEvent(e);
                _input_applied = true;
                _last_applied_input = Rollback_TimeMs();
            } else {
                Rollback_Log("Skipping past frame:(%d, %d) current is (%d, %d).\n", m.generation, frame,
                             _last_received_input.generation, _last_received_input.frame);
                _last_received_input.DecodeDelta(r, false);
            }
            ++frame;
        }
        (void)lastReceivedFrame;
    }
    // Reached for messages without bits and for disconnect requests too, but not after a refused
    // run, whose acknowledgement is ignored with it.
    AckPending(m.ack_generation, m.ack_frame);
    return true;
}

// An acknowledgement covers everything up to its position, so a lost one is made up for by the
// next. A higher generation clears all older ones whatever their frame: (100, 99) drops (0, 98)
// and (0, 99) but keeps (100, 100).
void UdpProtocol::AckPending(int generation, int frame) {
    while (!_pending_output.empty()) {
        const GameInput& in = _pending_output.front();
        if (!(in.generation < generation || (in.generation == generation && in.frame <= frame))) break;
        Rollback_Log("Throwing away acked pending output frame (%d, %d)\n", in.generation, in.frame);
        // Copied before the pop, which destroys the referenced entry. It becomes the base for the
        // next delta in FlushInputs.
        _last_acked_input = in;
        _pending_output.pop_front();
    }
}

bool UdpProtocol::OnInputAck(const UdpMsg& m) {
    AckPending(m.ack_generation, m.ack_frame);
    return true;
}

bool UdpProtocol::OnQualityReport(const UdpMsg& m) {
    auto reply = std::make_unique<UdpMsg>();
    reply->type = kUdpQualityReply;
    // The sender's own time goes back unchanged, so the two machines' clocks need not agree.
    reply->ping = m.ping;
    PostMessage(std::move(reply));
    _remote_fps = m.fps;
    _remote_input_delay = m.input_delay;
    return true;
}

bool UdpProtocol::OnQualityReply(const UdpMsg& m) {
    // The echoed value is this side's clock at sending: sent at 1000 and back at 1080 gives 80 ms.
    _round_trip_time = (int)(Rollback_TimeMs() - m.ping);
    return true;
}

void UdpProtocol::UpdateNetworkStats() {
    const uint32_t now = Rollback_TimeMs();
    // Zero means not started, so a clock that reads zero is stored as 1.
    if (_stats_start == 0) _stats_start = now ? now : 1;
    const uint32_t total = _bytes_sent + kUdpOverhead * _packets_sent;
    const uint32_t elapsed = now - _stats_start;
    const float seconds = (float)elapsed / 1000.0f;
    const float bps = seconds > 0 ? (float)total / seconds : 0.0f;
    // The fraction is cut off: 10000 bytes in 100 packets make 12800 with overhead, which over 5
    // seconds is 2.5 and is stored as 2.
    _kbps_sent = (uint32_t)(bps / 1024.0f);
    Rollback_Log("Network Stats -- Bandwidth: %.2f KBps   Packets Sent: %5d (%.2f pps)   KB Sent: %.2f    UDP Overhead: "
                 "%.2f %%.\n",
                 (double)_kbps_sent, (int)_packets_sent,
                 elapsed ? (double)_packets_sent * 1000.0 / elapsed : 0.0, total / 1024.0,
                 _bytes_sent ? 100.0 * kUdpOverhead * _packets_sent / _bytes_sent : 0.0);
}

bool UdpProtocol::OnPoll() {
    if (!_transport) return true;
    const uint32_t now0 = Rollback_TimeMs();
    for (auto it = _delayed_recv.begin(); it != _delayed_recv.end();) {
        if ((int32_t)(now0 - it->time) >= 0) {
            // Moved out first because the erase destroys the entry, and the bytes must live
            // through the dispatch.
            std::vector<uint8_t> bytes = std::move(it->bytes);
            it = _delayed_recv.erase(it);
            Dispatch(bytes.data(), (int)bytes.size());
            if (!_transport) return true;
        } else {
            ++it;
        }
    }
    PumpSendQueue();
    const uint32_t now = Rollback_TimeMs();
    switch (_state) {
    case kSyncing:
        if (now - _last_sync_request > kSyncRetryMs) {
            Rollback_Log("No luck syncing after %d ms... Re-queueing sync packet.\n", (int)kSyncRetryMs);
            SendSyncRequest();
        }
        break;
    case kSynchronzied: Rollback_Log("Synchronized.\n"); break;
    case kRunning:
        // Only an applied input or this resend sets the time, so unacknowledged inputs are
        // repeated about every 200 ms while none arrive from the peer.
        if (_last_input_exchange == 0 || now - _last_input_exchange > kRunningRetryMs) {
            Rollback_Log("Haven't exchanged packets in a while (last received:%d  last sent:%d).  Resending.\n",
                         _last_received_input.frame, _last_sent_input.frame);
            FlushInputs();
            _last_input_exchange = now;
        }
        // Zero means none sent yet, so the first report goes out on the first poll in the running
        // state.
        if (_last_quality_report == 0 || now - _last_quality_report > kQualityReportMs) {
            auto m = std::make_unique<UdpMsg>();
            m->type = kUdpQualityReport;
            m->fps = (int8_t)_local_fps;
            m->input_delay = (int8_t)_local_input_delay;
            m->ping = now;
            _last_quality_report = now;
            PostMessage(std::move(m));
        }
        if (_last_stats == 0 || now - _last_stats > kStatsMs) {
            _last_stats = now;
            UpdateNetworkStats();
        }
        // Any posted message sets _last_send, so keep-alives fill in only when other traffic has
        // been quiet.
        if (_last_send && now - _last_send > kKeepAliveMs) {
            Rollback_Log("Sending keep alive packet\n");
            auto m = std::make_unique<UdpMsg>();
            m->type = kUdpKeepAlive;
            PostMessage(std::move(m));
        }
        if (_disconnect_timeout && _disconnect_notify_start && !_notify_sent &&
            now - _last_recv > (uint32_t)_disconnect_notify_start) {
            Rollback_Log("Endpoint has stopped receiving packets for %d ms.  Sending notification.\n",
                         _disconnect_notify_start);
            UdpEvent e;
            e.type = UdpEvent::NetworkInterrupted;
            // Tells the receiver of the event how long is left: a timeout of 5000 with notice at
            // 750 gives 4250. A message accepted later clears the flag in Dispatch, so a new
            // interruption is reported again.
            e.disconnect_timeout = _disconnect_timeout - _disconnect_notify_start;
            PushEvent(e);
            _notify_sent = true;
        }
        // Raises the event once and leaves the state as it is; the endpoint goes on running until
        // Disconnect is called. A timeout of zero turns both this and the notice off.
        if (_disconnect_timeout && now - _last_recv > (uint32_t)_disconnect_timeout && !_disconnect_event_sent) {
            Rollback_Log("Endpoint has stopped receiving packets for %d ms.  Disconnecting.\n", _disconnect_timeout);
            UdpEvent e;
            e.type = UdpEvent::Disconnected;
            PushEvent(e);
            _disconnect_event_sent = true;
        }
        break;
    case kDisconnected:
        if ((int32_t)(now - _shutdown_time) > 0) {
            Rollback_Log("Shutting down udp connection.\n");
            _transport = nullptr;
        }
        break;
    default: break;
    }
    return true;
}
