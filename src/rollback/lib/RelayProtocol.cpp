// Relay protocol client: framing, reliability, ordering and state slices.
#include "rollback/lib/RelayProtocol.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rollback/lib/Udp.h"

namespace {
// Copies a text of at most `n` wire bytes into a field of `cap`, terminated.
void CopyText(char* dst, size_t cap, const char* src, size_t n) {
    // The length limit is tested before the byte is read, because a wire field may fill its whole
    // width without a terminator. One place in dst is kept for the zero.
    size_t len = 0;
    while (len < n && len + 1 < cap && src[len]) ++len;
    memcpy(dst, src, len);
    dst[len] = 0;
}

// The standard heap calls keep the greatest element in front, so reversing the comparison puts the
// lowest sequence there. The casts matter because the event holds the number as signed, and values
// above the signed range would otherwise sort first.
struct SeqGreater {
    bool operator()(const RelayEvent& a, const RelayEvent& b) const {
        return (uint32_t)a.sequence > (uint32_t)b.sequence;
    }
};
}  // namespace

const char* RelayEventName(int32_t code) {
    // The position in this table is the event code, so a new event needs its name at the matching
    // place and the bound 12 below raised.
    static const char* const kNames[] = {"kConnected", "kConnectionRejected", "kGameFull", "kStartGame", "kEndGame",
                                         "kNotSupportedProtocolVersion", "kChatMsg", "kPlayerPrefs", "kHighLatency",
                                         "kDropPlayer", "kJoinPlayer", "kStateRequest", "kGameState"};
    return code >= 0 && code <= 12 ? kNames[code] : "unknown event";
}

// Writes a common header, then just the fields the type uses, and returns the bytes written.
// Fields have no tags, so Read must take them in the same order and widths; a change here needs
// its twin there.
size_t UdpRelayMsg::Write(uint8_t* out, size_t capacity) const {
    ByteWriter w(out, capacity);
    w.Write(8, magic);
    w.Write(3, version);
    w.Put(type);
    w.Put(id);
    switch (type) {
    case kRelayRequestInfo:
        w.Put(relay_value), w.Put(relay_param), w.Write(16, token), w.Put(prefs_flag), w.Put(avg_rtt);
        break;
    case kRelayConnectionRejected: w.Put(reason), w.Write(256, text); break;
    case kRelayResponseInfo: w.Put(room_size), w.Put(you), w.Put(join_frame), w.Put(player_mask); break;
    case kRelayPing:
    case kRelayPong: w.Put(clock); break;
    case kRelayMsgAck: w.Put(ack_id); break;
    case kRelayStartGameRequest:
    case kRelayStartGame: w.Put(peers), w.Put(sequence); break;
    case kRelayEndGame: w.Write(256, text); break;
    case kRelayChecksumReport: w.Put(frame), w.Put(checksum); break;
    case kRelayChatMsg: w.Put(src), w.Put(dest), w.Put(sequence), w.Write(128, content); break;
    case kRelayPlayerPrefs:
        // The bound keeps the copy inside the data field; SendPlayerPrefs already refuses longer
        // lengths.
        w.Put(player), w.Put(sequence), w.Put(length), w.Write(std::min<uint32_t>(length, kRelayMaxPrefs), data);
        break;
    case kRelayDropPlayer:
    case kRelayPlayerDropped: w.Put(player); break;
    // This type carries the player in one byte, unlike the other player messages; Read widens it
    // again.
    case kRelayJoinPlayer: w.Put((uint8_t)player), w.Put(frame); break;
    case kRelayFrameReport:
    case kRelayStateRequested: w.Put(frame); break;
    case kRelayStateResponse:
        w.Put(is_compressed), w.Put(slice_count), w.Put(slice_index), w.Put(length), w.Put(frame),
            w.Put(generation), w.Write(std::min<uint32_t>(length, kRelaySliceSize), data);
        break;
    default: break;
    }
    return w.Position();
}

// Mirrors Write field by field. A length that does not fit clears valid instead of being read, and
// Handle then drops the message.
void UdpRelayMsg::Read(const uint8_t* bytes, size_t len) {
    ByteReader r(bytes, len);
    r.Read(8, magic);
    r.Read(3, version);
    r.Get(&type);
    r.Get(&id);
    switch (type) {
    case kRelayRequestInfo:
        r.Get(&relay_value), r.Get(&relay_param), r.Read(16, token), r.Get(&prefs_flag), r.Get(&avg_rtt);
        break;
    case kRelayConnectionRejected: r.Get(&reason), r.Read(256, text); break;
    case kRelayResponseInfo: r.Get(&room_size), r.Get(&you), r.Get(&join_frame), r.Get(&player_mask); break;
    case kRelayPing:
    case kRelayPong: r.Get(&clock); break;
    case kRelayMsgAck: r.Get(&ack_id); break;
    case kRelayStartGameRequest:
    case kRelayStartGame: r.Get(&peers), r.Get(&sequence); break;
    case kRelayEndGame: r.Read(256, text); break;
    case kRelayChecksumReport: r.Get(&frame), r.Get(&checksum); break;
    case kRelayChatMsg: r.Get(&src), r.Get(&dest), r.Get(&sequence), r.Read(128, content); break;
    case kRelayPlayerPrefs:
        r.Get(&player), r.Get(&sequence), r.Get(&length);
        // The length comes from the wire and is about to be used as a copy size, so it is checked
        // first.
        if (length > kRelayMaxPrefs)
            valid = false;
        else
            r.Read(length, data);
        break;
    case kRelayDropPlayer:
    case kRelayPlayerDropped: r.Get(&player); break;
    case kRelayJoinPlayer: {
        uint8_t p = 0;
        r.Get(&p);
        player = p;
        r.Get(&frame);
        break;
    }
    case kRelayFrameReport:
    case kRelayStateRequested: r.Get(&frame); break;
    case kRelayStateResponse:
        r.Get(&is_compressed), r.Get(&slice_count), r.Get(&slice_index), r.Get(&length), r.Get(&frame),
            r.Get(&generation);
        // HandleSlice uses the index both as a position in its pending list and as a byte offset,
        // so an index outside the count is refused here, as is a count of zero.
        if (length > kRelaySliceSize || slice_count == 0 || slice_index >= slice_count)
            valid = false;
        else
            r.Read(length, data);
        break;
    default: break;
    }
}

UdpRelayProtocol::UdpRelayProtocol(Udp* transport, uint32_t relayValue, uint32_t relayAddr, uint16_t relayPort,
                                   uint64_t relayParam, bool prefsFlag)
    : _transport(transport), _relay_value(relayValue), _relay_param(relayParam), _prefs_flag(prefsFlag ? 1 : 0) {
    _relay_addr.sin_family = AF_INET;
    // The address is stored as given, so the caller passes it in network byte order; the port is
    // converted from host order.
    _relay_addr.sin_addr.s_addr = relayAddr;
    _relay_addr.sin_port = htons(relayPort);
}

UdpRelayProtocol::~UdpRelayProtocol() = default;

int32_t UdpRelayProtocol::SetUserToken(const char* text) {
    const RollbackUserToken t = Rollback_ParseUserToken(text);
    // On a malformed text the token set earlier stays in place.
    if (!t.valid) return 13;
    memcpy(_token, t.bytes, sizeof _token);
    return 0;
}

std::unique_ptr<UdpRelayMsg> UdpRelayProtocol::NewMsg(uint8_t type) const {
    auto m = std::make_unique<UdpRelayMsg>();
    m->type = type;
    return m;
}

void UdpRelayProtocol::LogMsg(const char* d, const UdpRelayMsg& m) const {
    // Leaves before the text copies below, which are only needed for the log.
    if (!Rollback_LogEnabled()) return;
    switch (m.type) {
    case kRelayRequestInfo: Rollback_Log("%s request-info (%d).\n", d, (int)m.relay_value); break;
    case kRelayConnectionRejected: Rollback_Log("%s connection-rejected.\n", d); break;
    case kRelayResponseInfo: Rollback_Log("%s response-info room_size: %d, you: %d.\n", d, m.room_size, m.you); break;
    case kRelayPing: Rollback_Log("%s ping (%d).\n", d, (int)m.clock); break;
    case kRelayPong: Rollback_Log("%s pong (%d).\n", d, (int)m.clock); break;
    case kRelayMsgAck: Rollback_Log("%s msg-ack (%d).\n", d, (int)m.ack_id); break;
    case kRelayStartGameRequest: Rollback_Log("%s start-game-request (peers: %d).\n", d, (int)m.peers); break;
    case kRelayStartGame: Rollback_Log("%s start-game (peers: %d).\n", d, (int)m.peers); break;
    case kRelayEndGame: {
        char t[257];
        // The field may use all 256 bytes with no terminator, hence the local buffer of 257.
        CopyText(t, sizeof t, m.text, 256);
        Rollback_Log("%s end-game (message: %s).\n", d, t);
        break;
    }
    case kRelayChatMsg: {
        char t[129];
        CopyText(t, sizeof t, m.content, 128);
        Rollback_Log("%s chat-msg (content: %s, src: %d, dest: %d).\n", d, t, (int)m.src, (int)m.dest);
        break;
    }
    case kRelayPlayerPrefs:
        Rollback_Log("%s player-prefs (player: %d, length: %d).\n", d, (int)m.player, (int)m.length);
        break;
    case kRelayDropPlayer: Rollback_Log("%s drop-player (player: %d).\n", d, (int)m.player); break;
    case kRelayPlayerDropped: Rollback_Log("%s player-dropped (player: %d).\n", d, (int)m.player); break;
    case kRelayJoinPlayer:
        Rollback_Log("%s join-player (player: %d, frame: %d).\n", d, (int)m.player, (int)m.frame);
        break;
    case kRelayFrameReport: Rollback_Log("%s frame-report (frame: %d).\n", d, (int)m.frame); break;
    case kRelayStateRequested: Rollback_Log("%s state-requested (frame: %d).\n", d, (int)m.frame); break;
    case kRelayStateResponse:
        Rollback_Log("%s state-response (frame: %d, generation: %d, is_compressed: %d, length: %d).\n", d,
                     (int)m.frame, (int)m.generation, m.is_compressed, (int)m.length);
        break;
    default: Rollback_Log("Unknown UdpRelayMsg type: %u.\n", m.type); break;
    }
}

// Drives the handshake, one step per poll. State 0 resets the counts and pings; 2 waits for a
// pong, which returns it to 1; 1 pings again until three were sent, then requests the room info
// and enters 3, where a response or rejection leads to 4. So three round trips are measured before
// avg_rtt goes out with the request.
bool UdpRelayProtocol::OnPoll() {
    if (!_transport) return true;
    // Delayed arrivals come first, so an acknowledgement among them removes its message before
    // SendPending would send it again.
    DeliverDelayed();
    SendPending();
    if (_state == 0) {
        _pings_sent = _pongs_received = 0;
        _state = 1;
        SendPing();
    } else if (_state == 1) {
        if (_pings_sent < 3) {
            SendPing();
        } else {
            auto m = NewMsg(kRelayRequestInfo);
            m->relay_value = _relay_value;
            m->relay_param = _relay_param;
            memcpy(m->token, _token, sizeof _token);
            m->prefs_flag = _prefs_flag;
            m->avg_rtt = (uint32_t)_avg_rtt;
            // HandleOther accepts the answer to this request in state 3 alone.
            _state = 3;
            SendReliable(std::move(m));
        }
    }
    const uint32_t now = Rollback_TimeMs();
    // State 4 keeps pinging about once a second. In state 2, a pong missing for more than two
    // seconds starts the handshake again from 0.
    if (_state == 4 && now > _last_ping + 1000)
        SendPing();
    else if (_state == 2 && now > _last_ping + 2000)
        _state = 0;
    return true;
}

void UdpRelayProtocol::SendPing() {
    auto m = NewMsg(kRelayPing);
    const uint32_t now = Rollback_TimeMs();
    m->clock = now;
    _last_ping = now;
    // Only a handshake ping is counted and moves to the waiting state; the periodic ping of state
    // 4 leaves the state as it is.
    if (_state == 1) {
        _pings_sent += 1;
        _state = 2;
    }
    SendUnreliable(std::move(m));
}

// Numbers the message and keeps it in _pending, which owns it until an acknowledgement with its id
// arrives. The closing SendPending sends it at once unless simulated latency set a later due time,
// or the chat spacing holds it back.
void UdpRelayProtocol::SendReliable(std::unique_ptr<UdpRelayMsg> m) {
    LogMsg("relay-send", *m);
    _msgs_sent += 1;
    // Adds a fixed record size per message, not the length of the datagram, and repeats are not
    // added. Bandwidth is therefore an estimate.
    _bytes_sent += kRelayRecordBytes;
    m->id = _next_id++;
    uint32_t due = Rollback_TimeMs();
    if (_extra_latency > 0) due += Rollback_SimulatedDelay(_extra_latency);
    const uint32_t id = m->id;
    RB_ASSERT(_pending.find(id) == _pending.end());
    _pending.emplace(id, Pending{due, std::move(m)});
    Rollback_Log("Added msg: %u to _msg_by_id. size: %u.\n", id, (unsigned)_pending.size());
    SendPending();
}

void UdpRelayProtocol::SendBytes(const UdpRelayMsg& m) {
    uint8_t buf[kUdpMaxDatagram];
    const size_t n = m.Write(buf, sizeof buf);
    _transport->SendTo(buf, (int)n, 0, (const sockaddr*)&_relay_addr, sizeof _relay_addr);
}

void UdpRelayProtocol::SendUnreliable(std::unique_ptr<UdpRelayMsg> m) {
    if (!_transport) return;
    if (m->type == kRelayMsgAck) LogMsg("relay-send-msg-ack", *m);
    LogMsg("relay-send-unreliable-msg", *m);
    _msgs_sent += 1;
    _bytes_sent += kRelayRecordBytes;
    if (_extra_latency > 0) {
        auto copy = std::make_unique<UdpRelayMsg>(*m);
        SendReliable(std::move(copy));
        m->id = _next_id - 1;
    }
    SendBytes(*m);
}

// Sends each message that is due. The due time is not moved after a send, so an unacknowledged
// message goes out again on every call, at the pace of OnPoll and of further SendReliable calls.
void UdpRelayProtocol::SendPending() {
    if (!_transport) return;
    const uint32_t now = Rollback_TimeMs();
    for (auto it = _pending.begin(); it != _pending.end();) {
        // The signed difference survives the wrap of the millisecond clock: due 5 with now
        // 0xFFFFFFFE gives 7, so the message still waits.
        if ((int32_t)(it->second.due - now) > 0) {
            ++it;
            continue;
        }
        const UdpRelayMsg& m = *it->second.msg;
        if (m.type == kRelayChatMsg) {
            // Chat messages share one timer, so at most one leaves per 100 ms, repeats included;
            // the others stay pending for a later call.
            if (_last_chat_send != 0 && now - _last_chat_send < 100) {
                ++it;
                continue;
            }
            // Zero stands for no chat sent yet, so a clock of 0 is stored as 1.
            _last_chat_send = now ? now : 1;
        }
        SendBytes(m);
        // These types are not acknowledged by HandleAckPingPong, so keeping them after the first
        // send would repeat them without end.
        if (m.type == kRelayPing || m.type == kRelayPong || m.type == kRelayMsgAck)
            it = _pending.erase(it);
        else
            ++it;
    }
}

void UdpRelayProtocol::OnRelayMsg(const UdpRelayMsg& msg) {
    LogMsg("relay-recv", msg);
    if (_extra_latency > 0) {
        // The message is only borrowed from the caller, so a delayed one needs its own copy.
        _delayed.push_back(Delayed{Rollback_TimeMs() + Rollback_SimulatedDelay(_extra_latency), std::make_unique<UdpRelayMsg>(msg)});
        return;
    }
    Handle(msg);
}

void UdpRelayProtocol::DeliverDelayed() {
    while (!_delayed.empty()) {
        // Only the front is tested, so arrivals keep their order even when a later one drew a
        // shorter delay. Once the extra latency is set to zero, the whole queue drains at once.
        if (_extra_latency > 0 && (int32_t)(_delayed.front().due - Rollback_TimeMs()) > 0) break;
        std::unique_ptr<UdpRelayMsg> m = std::move(_delayed.front().msg);
        _delayed.pop_front();
        Handle(*m);
    }
}

void UdpRelayProtocol::Handle(const UdpRelayMsg& m) {
    // Dropped before HandleOther, so no acknowledgement is sent for it.
    if (!m.valid) {
        Rollback_Log("relay message of type %u with a length beyond its field dropped.\n", m.type);
        return;
    }
    if (!HandleAckPingPong(m)) HandleOther(m);
}

// Returns true when the message is finished here; whatever it returns false for is acknowledged in
// HandleOther.
bool UdpRelayProtocol::HandleAckPingPong(const UdpRelayMsg& m) {
    switch (m.type) {
    // Erasing an id that is already gone does nothing, so a repeated acknowledgement is harmless.
    case kRelayMsgAck: _pending.erase(m.ack_id); return true;
    case kRelayPong: {
        // The pong carries a time on our own clock: 1000 received at 1045 is a round trip of 45
        // ms. The unsigned subtraction also holds across a wrap of the clock.
        const int32_t sample = (int32_t)(Rollback_TimeMs() - (uint32_t)m.clock);
        if (sample < 0) {
            // A clock value from the future is no round trip.
            Rollback_Log("Ignoring pong with clock %u ahead of ours.\n", (uint32_t)m.clock);
            return true;
        }
        int32_t& slot = _rtt_ring[_rtt_count % 10];
        // Keeps the sum of the last ten samples without adding them up again: the eleventh sample,
        // 50, replacing a first one of 30, changes the sum by 20. Until ten have arrived, the
        // divisor is the number received.
        _rtt_sum += sample - slot;
        slot = sample;
        _rtt_count += 1;
        _avg_rtt = (float)_rtt_sum / (float)std::min<uint32_t>(_rtt_count, 10);
        // Lets the next poll send another handshake ping or the request; a pong in any other state
        // only updates the average.
        if (_state == 2) {
            _pongs_received += 1;
            _state = 1;
        }
        return true;
    }
    case kRelayPing: return true;
    default: return false;
    }
}

void UdpRelayProtocol::HandleOther(const UdpRelayMsg& m) {
    // Acknowledged before any state or duplicate check. A repeat usually means the previous
    // acknowledgement was lost, and the sender goes on repeating until one gets through.
    auto ack = NewMsg(kRelayMsgAck);
    ack->ack_id = m.id;
    SendUnreliable(std::move(ack));
    RelayEvent e;
    switch (m.type) {
    case kRelayConnectionRejected:
        // The first answer to the request moves to state 4, so repeats of it are acknowledged but
        // raise no second event.
        if (_state != 3) return;
        _state = 4;
        if (m.reason == 2 || m.reason == 3 || m.reason == 5) {
            e.code = kConnectionRejected;
        } else if (m.reason == 4) {
            e.code = kNotSupportedProtocolVersion;
            e.reason = m.reason;
            CopyText(e.text, sizeof e.text, m.text, 256);
        } else if (m.reason == 6) {
            e.code = kHighLatency;
        } else {
            // Any reason not named above is reported as a full game, for example 1.
            e.code = kGameFull;
        }
        break;
    case kRelayResponseInfo:
        if (_state != 3) return;
        _state = 4;
        e.code = kConnected;
        e.room_size = m.room_size;
        e.you = m.you;
        e.join_frame = (int32_t)m.join_frame;
        e.player_mask = (int32_t)m.player_mask;
        break;
    case kRelayStartGame:
        e.code = kStartGame;
        e.peers = (int32_t)m.peers;
        e.sequence = (int32_t)m.sequence;
        break;
    case kRelayEndGame:
        e.code = kEndGame;
        CopyText(e.text, sizeof e.text, m.text, 256);
        break;
    case kRelayChatMsg:
        e.code = kChatMsg;
        e.src = (int32_t)m.src;
        e.dest = (int32_t)m.dest;
        e.sequence = (int32_t)m.sequence;
        CopyText(e.content, sizeof e.content, m.content, 128);
        break;
    case kRelayPlayerPrefs:
        e.code = kPlayerPrefs;
        e.player = (int32_t)m.player;
        e.sequence = (int32_t)m.sequence;
        e.data.assign(m.data, m.data + std::min<uint32_t>(m.length, kRelayMaxPrefs));
        break;
    case kRelayDropPlayer:
        e.code = kDropPlayer;
        e.player = (int32_t)m.player;
        break;
    case kRelayJoinPlayer:
        e.code = kJoinPlayer;
        e.player = (int32_t)m.player;
        e.frame = (int32_t)m.frame;
        break;
    case kRelayStateRequested:
        e.code = kStateRequest;
        e.frame = (int32_t)m.frame;
        break;
    // A slice raises no event of its own; HandleSlice queues one when the last missing slice is
    // in.
    case kRelayStateResponse: HandleSlice(m); return;
    default: return;
    }
    QueueEvent(std::move(e));
}

// Gathers the slices of one frame's state in whatever order they arrive and joins them when the
// count is complete. Just one transfer is open at a time, and _state_frame is -1 when there is
// none.
void UdpRelayProtocol::HandleSlice(const UdpRelayMsg& m) {
    const int32_t frame = (int32_t)m.frame;
    if (frame == _completed_frame && _state_frame == -1) return;  // a repeat of a finished transfer
    if (_state_frame != frame) {
        // A slice of another frame starts that transfer afresh; the partial
        // one is dropped.
        if (_state_frame != -1) Rollback_Log("Dropping partial game state of frame %d.\n", _state_frame);
        _state_frame = frame;
        _slice_total = m.slice_count;
        _slices_received = 0;
        _slices.clear();
        _slice_pending.assign(m.slice_count, true);
    }
    // Slices are resent until acknowledged, so one already received must not be counted twice. The
    // count must also match the slice that opened the transfer, since the pending list was sized
    // by it.
    if (m.slice_count != _slice_total || m.slice_index >= _slice_pending.size() || !_slice_pending[m.slice_index])
        return;
    _slice_pending[m.slice_index] = false;
    _slices.push_back(std::make_unique<UdpRelayMsg>(m));
    _slices_received += 1;
    if (_slices_received != _slice_total) return;
    RelayEvent e;
    e.code = kGameState;
    e.is_compressed = m.is_compressed;
    e.frame = frame;
    e.generation = (int32_t)m.generation;
    // Each slice is placed by its index, so arrival order does not matter. end is the furthest
    // byte covered and total the sum of the lengths; they agree when every slice but the last is
    // full, as SendGameState cuts them.
    size_t total = 0, end = 0;
    for (const auto& s : _slices) {
        total += s->length;
        end = std::max<size_t>(end, (size_t)s->slice_index * kRelaySliceSize + s->length);
    }
    e.data.assign(end, 0);
    for (const auto& s : _slices)
        if (s->length) memcpy(e.data.data() + (size_t)s->slice_index * kRelaySliceSize, s->data, s->length);
    e.data.resize(std::min(total, end));
    _slices.clear();
    _slice_pending.clear();
    // Remembered so that late repeats of these slices do not open the same transfer again.
    _completed_frame = frame;
    _state_frame = -1;
    QueueEvent(std::move(e));
}

void UdpRelayProtocol::QueueEvent(RelayEvent&& e) {
    Rollback_Log("%s (event: %s).\n", "relay-event", RelayEventName(e.code));
    // These three types carry a sequence number and wait in the heap for their turn; the others go
    // straight to _events in order of arrival.
    if (e.code == kStartGame || e.code == kChatMsg || e.code == kPlayerPrefs) {
        _ordered.push_back(std::move(e));
        std::push_heap(_ordered.begin(), _ordered.end(), SeqGreater());
        ReleaseOrdered();
        return;
    }
    _events.push_back(std::move(e));
}

void UdpRelayProtocol::ReleaseOrdered() {
    while (!_ordered.empty()) {
        RelayEvent& top = _ordered.front();
        // Start-game and preferences share one numbering and chat has its own, as in the send
        // functions, where SendStartGameRequest and SendPlayerPrefs both draw from
        // _send_seq_prefs.
        uint32_t& counter = top.code == kChatMsg ? _recv_seq_chat : _recv_seq_prefs;
        const uint32_t seq = (uint32_t)top.sequence;
        // With the counter at 3 and preferences 3, 3 and 5 in the heap, the first 3 is released
        // and makes the counter 4, the second is discarded as a repeat, and 5 waits for 4 to
        // arrive.
        if (seq > counter) break;
        // Moves the front element to the back, after which top refers to another event; that is
        // why the sequence and the counter were picked before.
        std::pop_heap(_ordered.begin(), _ordered.end(), SeqGreater());
        if (seq == counter) {
            counter += 1;
            _events.push_back(std::move(_ordered.back()));
        }
        _ordered.pop_back();
    }
}

bool UdpRelayProtocol::PopEvent(RelayEvent* out) {
    // With nothing queued, out is left untouched.
    if (_events.empty()) return false;
    *out = std::move(_events.front());
    _events.pop_front();
    return true;
}

void UdpRelayProtocol::SendStartGameRequest(uint32_t peers) {
    auto m = NewMsg(kRelayStartGameRequest);
    m->peers = peers;
    m->sequence = _send_seq_prefs++;
    SendReliable(std::move(m));
}

void UdpRelayProtocol::SendChat(const char* text, int32_t dest) {
    auto m = NewMsg(kRelayChatMsg);
    m->dest = (uint32_t)dest;
    m->sequence = _send_seq_chat++;
    // A null text is sent as an empty message, and a long one is cut to the field with its
    // terminator.
    CopyText(m->content, sizeof m->content, text ? text : "", 128);
    SendReliable(std::move(m));
}

void UdpRelayProtocol::SendPlayerPrefs(const uint8_t* data, int32_t length) {
    // Refused before a sequence number is taken; a number used up without a message would leave a
    // gap in the numbering.
    if (length < 0 || length > kRelayMaxPrefs || (length && !data)) return;
    auto m = NewMsg(kRelayPlayerPrefs);
    m->sequence = _send_seq_prefs++;
    m->length = (uint32_t)length;
    if (length) memcpy(m->data, data, (size_t)length);
    SendReliable(std::move(m));
}

void UdpRelayProtocol::SendChecksumReport(int32_t frame, uint32_t checksum) {
    auto m = NewMsg(kRelayChecksumReport);
    m->frame = (uint32_t)frame;
    m->checksum = checksum;
    SendReliable(std::move(m));
}

void UdpRelayProtocol::SendPlayerDropped(int32_t player) {
    auto m = NewMsg(kRelayPlayerDropped);
    m->player = (uint32_t)player;
    SendReliable(std::move(m));
}

void UdpRelayProtocol::SendFrameReport(int32_t frame) {
    // Without simulated latency the report is sent once and not kept for a repeat.
    auto m = NewMsg(kRelayFrameReport);
    m->frame = (uint32_t)frame;
    SendUnreliable(std::move(m));
}

// Cuts the state into slices, each a reliable message of its own, so a lost slice is repeated
// without waiting on the rest. Returns false, with nothing sent, for an empty, null or oversized
// state; true means the slices were queued, not that they arrived.
bool UdpRelayProtocol::SendGameState(int32_t frame, int32_t generation, const uint8_t* data, int32_t size,
                                     bool compressed) {
    if (size <= 0 || !data) return false;
    if (size > kRelayMaxState) {
        Rollback_Log("Game state of %d bytes is above the %d the relay carries; not sent.\n", size, kRelayMaxState);
        return false;
    }
    // Rounds up, so one byte more than a full slice makes two. Count and index travel in one byte
    // each, so kRelayMaxState must not need more than 255 slices.
    const int count = (size + kRelaySliceSize - 1) / kRelaySliceSize;
    for (int i = 0; i < count; ++i) {
        auto m = NewMsg(kRelayStateResponse);
        m->is_compressed = compressed ? 1 : 0;
        m->slice_count = (uint8_t)count;
        m->slice_index = (uint8_t)i;
        // Full slices except the last, which takes the remainder; HandleSlice relies on this when
        // it computes offsets from the index.
        m->length = (uint32_t)std::min(kRelaySliceSize, size - i * kRelaySliceSize);
        m->frame = (uint32_t)frame;
        m->generation = (uint32_t)generation;
        memcpy(m->data, data + i * kRelaySliceSize, m->length);
        SendReliable(std::move(m));
    }
    return true;
}

uint32_t UdpRelayProtocol::Bandwidth() {
    const uint32_t now = Rollback_TimeMs();
    // The period begins with the first call, which therefore returns 0. Zero means not started, so
    // a clock of 0 is stored as 1.
    if (_stats_start == 0) _stats_start = now ? now : 1;
    const uint32_t secs = (now - _stats_start) / 1000;
    // Whole KiB per second, rounded down at both divisions: 40960 bytes over 10 seconds give 4096
    // and then 4, while a rate below 1024 bytes per second gives 0. The test of secs avoids a
    // division by zero in the first second.
    _bandwidth = secs ? _bytes_sent / secs / 1024 : 0;
    return _bandwidth;
}
