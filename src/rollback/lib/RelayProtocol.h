// Client side of the relay protocol: pings, join request, reliable messages
// resent until acknowledged, ordered chat/preference/start events, game-state
// slices, and the relay events handed to the peer-to-peer back end.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "rollback/lib/Rollback_Diag.h"

class Udp;

constexpr int kRelayMaxPrefs = 800;
constexpr int kRelaySliceSize = 1000;   // kMaxGameStateSliceSize
// slice_count and slice_index are uint8_t, so 255 is the highest count a message can carry.
// Raising this limit means widening both fields as well.
constexpr int kRelayMaxSlices = 256;    // slice counts stay below this
constexpr int kRelayMaxState = (kRelayMaxSlices - 1) * kRelaySliceSize;  // 255,000
constexpr int kRelayRecordBytes = 1032;  // accounting size of one message

// Only the first value is written out; the others follow by position, which makes kRelayChatMsg 11
// and kRelayPlayerPrefs 12. Inserting an entry in the middle would renumber all the types after
// it, so new ones belong at the end.
enum UdpRelayMsgType : uint8_t {
    kRelayRequestInfo = 1, kRelayConnectionRejected, kRelayResponseInfo, kRelayPing, kRelayPong, kRelayMsgAck,
    kRelayStartGameRequest, kRelayStartGame, kRelayEndGame, kRelayChecksumReport, kRelayChatMsg, kRelayPlayerPrefs,
    kRelayDropPlayer, kRelayPlayerDropped, kRelayJoinPlayer, kRelayFrameReport, kRelayStateRequested,
    kRelayStateResponse,
};

// One flat struct serves all message types, with the 1000-byte data array included even in a ping.
// That size is a reason to pass it by reference or to hold it by unique_ptr, as the two queues
// below do.
struct UdpRelayMsg {
    uint8_t magic[8] = {'v', 'k', 't', 'r', 'e', 'l', 'a', 'y'};
    uint8_t version[3] = {1, 8, 0};
    uint8_t type = 0;
    uint32_t id = 0;
    // Payload fields; a type uses the ones its wire layout names.
    uint32_t relay_value = 0;
    uint64_t relay_param = 0;
    uint8_t token[16] = {};
    uint8_t prefs_flag = 0;
    uint32_t avg_rtt = 0;
    uint8_t reason = 0;
    char text[256] = {};        // connection-rejected, end-game
    uint8_t room_size = 0, you = 0;
    uint32_t join_frame = 0, player_mask = 0;
    uint64_t clock = 0;         // ping, pong
    uint32_t ack_id = 0;
    uint32_t peers = 0, sequence = 0;
    uint32_t frame = 0, checksum = 0;
    uint32_t src = 0, dest = 0;
    char content[128] = {};
    uint32_t player = 0, length = 0;
    uint8_t is_compressed = 0, slice_count = 0, slice_index = 0;
    uint32_t generation = 0;
    // Sized for the larger of the two users, here max(800, 1000) = 1000 bytes, so one buffer holds
    // either a preferences block or one state slice.
    uint8_t data[kRelayMaxPrefs > kRelaySliceSize ? kRelayMaxPrefs : kRelaySliceSize] = {};
    // False when a length field is beyond its limit; such a message is dropped.
    bool valid = true;

    size_t Write(uint8_t* out, size_t capacity) const;
    void Read(const uint8_t* bytes, size_t len);
};

// A numbering of its own, separate from UdpRelayMsgType. A default-constructed RelayEvent has code
// 0 and so reads as kConnected; set the code explicitly.
enum RelayEventCode : int32_t {
    kConnected = 0, kConnectionRejected, kGameFull, kStartGame, kEndGame, kNotSupportedProtocolVersion, kChatMsg,
    kPlayerPrefs, kHighLatency, kDropPlayer, kJoinPlayer, kStateRequest, kGameState,
};

// Which fields mean something depends on code. Frames and player numbers are signed here although
// the message holds them unsigned, so a wire value of 0xffffffff becomes -1 and the consumer must
// check for negatives before indexing.
struct RelayEvent {
    int32_t code = 0;
    int32_t room_size = 0, you = 0, join_frame = 0, player_mask = 0;
    int32_t peers = 0, sequence = 0;
    uint8_t reason = 0;
    char text[256] = {};      // always terminated
    int32_t src = 0, dest = 0;
    char content[128] = {};   // always terminated
    int32_t player = 0, frame = 0, generation = 0;
    uint8_t is_compressed = 0;
    std::vector<uint8_t> data;  // preferences or the assembled game state
};
const char* RelayEventName(int32_t code);

// The back end passes incoming messages to OnRelayMsg and later drains the results with PopEvent
// from its own Poll. Session state therefore changes at that point in the back end's loop, not at
// the moment a packet arrives.
class UdpRelayProtocol : public IPollSink {
public:
    UdpRelayProtocol(Udp* transport, uint32_t relayValue, uint32_t relayAddr, uint16_t relayPort, uint64_t relayParam,
                     bool prefsFlag);
    ~UdpRelayProtocol() override;
    bool OnPoll() override;
    int32_t SetUserToken(const char* text);
    void OnRelayMsg(const UdpRelayMsg& msg);
    // Returns false when no event is left to hand out, which is what ends the drain loop in
    // HandleRelayEvents.
    bool PopEvent(RelayEvent* out);

    void SendStartGameRequest(uint32_t peers);
    void SendChat(const char* text, int32_t dest);
    void SendPlayerPrefs(const uint8_t* data, int32_t length);
    void SendChecksumReport(int32_t frame, uint32_t checksum);
    void SendPlayerDropped(int32_t player);
    void SendFrameReport(int32_t frame);
    // False (nothing sent) for an empty state or one above 255,000 bytes.
    bool SendGameState(int32_t frame, int32_t generation, const uint8_t* data, int32_t size, bool compressed);

    // A raw state number. Peer2PeerBackend::Poll handles relay and player events only while this
    // is 4; in other states it just pumps the sockets.
    int ConnectionState() const { return _state; }
    // In milliseconds: the back end turns it into frames with rtt * 60 / 1000, so 50 gives 3.
    float AverageRtt() const { return _avg_rtt; }
    void SetExtraLatency(int32_t ms) { _extra_latency = ms; }
    size_t PendingCount() const { return _pending.size(); }
    uint32_t Bandwidth();

private:
    // Same shape as Delayed but kept in a map keyed by a 32-bit number, so that one entry can be
    // found and removed without walking the rest.
    struct Pending {
        uint32_t due;
        std::unique_ptr<UdpRelayMsg> msg;
    };
    struct Delayed {
        uint32_t due;
        std::unique_ptr<UdpRelayMsg> msg;
    };
    void LogMsg(const char* dir, const UdpRelayMsg& m) const;
    void SendPing();
    void SendReliable(std::unique_ptr<UdpRelayMsg> m);
    void SendUnreliable(std::unique_ptr<UdpRelayMsg> m);
    void SendPending();
    void SendBytes(const UdpRelayMsg& m);
    void DeliverDelayed();
    void Handle(const UdpRelayMsg& m);
    bool HandleAckPingPong(const UdpRelayMsg& m);
    void HandleOther(const UdpRelayMsg& m);
    void HandleSlice(const UdpRelayMsg& m);
    void QueueEvent(RelayEvent&& e);
    void ReleaseOrdered();
    std::unique_ptr<UdpRelayMsg> NewMsg(uint8_t type) const;

    Udp* _transport;
    uint32_t _relay_value;
    sockaddr_in _relay_addr{};
    uint64_t _relay_param;
    uint8_t _prefs_flag;
    uint8_t _token[16] = {};
    uint32_t _recv_seq_chat = 0, _recv_seq_prefs = 0;  // keys 6 and 7
    uint32_t _next_id = 0;
    uint32_t _send_seq_chat = 0, _send_seq_prefs = 0;  // types 11 and 12
    uint32_t _last_chat_send = 0;
    int _state = 0;
    std::map<uint32_t, Pending> _pending;
    std::deque<Delayed> _delayed;
    std::deque<RelayEvent> _events;
    std::vector<RelayEvent> _ordered;  // min-heap by sequence
    uint32_t _last_ping = 0, _pings_sent = 0, _pongs_received = 0;
    uint32_t _rtt_count = 0;
    int64_t _rtt_sum = 0;
    float _avg_rtt = 0;
    int32_t _rtt_ring[10] = {};
    int32_t _extra_latency = 0;
    // Game-state transfer in progress.
    int32_t _state_frame = -1;
    // Frames count from 0, so -1 cannot be mistaken for a real one.
    int32_t _completed_frame = -1;
    uint32_t _slice_total = 0;
    std::vector<std::unique_ptr<UdpRelayMsg>> _slices;
    std::vector<bool> _slice_pending;
    uint32_t _slices_received = 0;
    uint32_t _msgs_sent = 0, _bytes_sent = 0, _bandwidth = 0, _stats_start = 0;
};
