// One endpoint of the peer protocol: handshake, delta-coded input runs until
// acknowledged, quality reports, keep-alives, silence detection, and the
// simulated latency and out-of-order delivery used for testing.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <memory>

#include "rollback/lib/GameInput.h"
#include "rollback/lib/Rollback_Diag.h"
#include "rollback/lib/RollbackSession.h"
#include "rollback/lib/Sync.h"
#include "rollback/lib/TimeSync.h"

// Declares what passes between one machine and one remote peer: UdpMsg is the in-memory form of a
// datagram, UdpEvent is what the endpoint reports upwards, and UdpProtocol is the endpoint itself.
// Outgoing messages are held as Queued entries and incoming datagrams as Delayed byte copies, each
// with a time stamp, which is where simulated latency fits in. Attach supplies the transport, the
// poll list and the shared status arrays; events collect in a queue that PopEvent serves.
class Udp;

constexpr int UDP_MSG_MAX_PLAYERS = 4;
// Counted in bits: 4096 of them make the 512-byte array in UdpMsg, and the count itself still fits
// the 16-bit num_bits.
constexpr int MAX_COMPRESSED_BITS = 4096;
constexpr int kUdpHeaderBytes = 12;

// Numbering starts at 1, so the default type 0 of a fresh UdpMsg matches no message. Inserting a
// value in the middle renumbers those after it, and both peers have to agree on the numbers.
enum UdpMsgType : uint8_t {
    kUdpSyncRequest = 1, kUdpSyncReply, kUdpInput, kUdpQualityReport, kUdpQualityReply, kUdpKeepAlive, kUdpInputAck,
};

// One flat struct serves all message types, and a message uses just the fields its type needs.
// With the 512-byte bits array inside, it is large enough that the send queue holds it by pointer.
struct UdpMsg {
    uint32_t relay_word = 0;
    uint8_t endpoint = 0;
    uint16_t magic = 0;
    uint16_t sequence = 0;
    uint8_t type = 0;
    uint32_t random = 0;  // sync request and reply
    ConnectStatus peer_connect_status[UDP_MSG_MAX_PLAYERS];
    int32_t generation = 0, start_frame = 0, ack_generation = 0, ack_frame = 0;
    bool disconnect_requested = false;
    uint16_t num_bits = 0;
    uint8_t input_size = 0;
    uint8_t bits[MAX_COMPRESSED_BITS / 8] = {};
    // Signed bytes hold -128 to 127, so a larger frame rate has to be limited before it is stored
    // here.
    int8_t fps = 0, input_delay = 0;
    uint32_t ping = 0;  // quality report's clock, echoed as the reply's pong

    int PayloadSize() const;
    // No buffer size is passed in, so the caller must provide room for the largest message.
    int Write(uint8_t* out) const;  // returns the datagram length
    // False when the datagram is too short for its type or a field is out of
    // range; the caller drops it.
    bool Read(const uint8_t* bytes, int len);
};

// The fields after type carry meaning for some events only; the rest keep their defaults.
struct UdpEvent {
    enum Type { Connected = 0, Synchronizing, Synchronized, Input, Disconnected, NetworkInterrupted, NetworkResumed };
    int type = Connected;
    int total = 0, count = 0;       // synchronising
    int disconnect_timeout = 0;     // interrupted
    GameInput input;
};

class UdpProtocol : public IPollSink {
public:
    UdpProtocol();
    ~UdpProtocol() override;
    void Reset();
    void Attach(Udp* transport, PollSinkList* poll, int queue, uint32_t addr, uint16_t port,
                const ConnectStatus* localStatus, const int32_t* joinFrames, uint32_t relayValue);
    // Input records the peer may send are this many bytes (0: not checked).
    void SetExpectedInputSize(int size) { _expected_input_size = size; }
    void StartSync();
    void Disconnect();
    void Detach();  // the endpoint stands for the local player: no transport
    void QueueInput(const GameInput& input);
    void PostInputAck();
    void SetStartFrame(int frame);
    int StartFrame() const { return _start_frame; }
    void ResetPeerStatus(int player);
    void OnNewGeneration(int generation);
    void SetDropTimeout(int ms) { _disconnect_timeout = ms; }
    void SetDropNotifyDelay(int ms) { _disconnect_notify_start = ms; }
    void SetLatency(int ms) { _latency = ms; }
    void UpdateAdvantage(int localFrame, int localInputDelay);
    int RecommendedWait() { return _timesync.RecommendWait(false); }
    bool PeerStatus(int player, int* lastFrame) const;
    void FillStats(RollbackNetworkStats* s) const;
    bool PopEvent(UdpEvent* out);
    bool Owns(const sockaddr_in& from, const uint8_t* bytes, int len) const;
    void Receive(const uint8_t* bytes, int len);
    bool OnPoll() override;
    bool IsConnected() const { return _connected; }
    // Independent of IsConnected, which reads a separate flag, so one does not imply the other.
    bool IsRunning() const { return _state == kRunning; }
    bool HasTransport() const { return _transport != nullptr; }
    bool IsLocal() const { return _local; }
    void SetLocal(bool l) { _local = l; }
    int Rtt() const { return _round_trip_time; }
    int LocalFrameAdvantage() const { return _local_frame_advantage; }
    int RemoteFps() const { return _remote_fps; }
    int RemoteInputDelay() const { return _remote_input_delay; }
    void SetLocalFps(int fps) { _local_fps = fps; }
    int State() const { return _state; }
    int PendingOutput() const { return (int)_pending_output.size(); }

    // State() returns these values as a plain int, and a new endpoint starts in kSyncing.
    enum { kSyncing = 0, kSynchronzied = 1, kRunning = 2, kDisconnected = 3 };

private:
    // Owning the message through unique_ptr makes an entry move-only, so it has to be moved
    // between the queue and the _oop slot.
    struct Queued {
        uint32_t time;
        sockaddr_in dest;
        std::unique_ptr<UdpMsg> msg;
    };
    // Holds its own copy of the datagram, so the receive buffer can be reused while the entry
    // waits.
    struct Delayed {
        uint32_t time;
        std::vector<uint8_t> bytes;
    };
    void PostMessage(std::unique_ptr<UdpMsg> msg);
    void PumpSendQueue();
    void SendNow(const Queued& q);
    void Dispatch(const uint8_t* bytes, int len);
    void SendSyncRequest();
    void FlushInputs();
    void LogMsg(const char* prefix, const UdpMsg& m) const;
    void PushEvent(const UdpEvent& e) { _events.push_back(e); }
    bool OnSyncRequest(const UdpMsg& m);
    bool OnSyncReply(const UdpMsg& m);
    bool OnInput(const UdpMsg& m);
    bool OnInputAck(const UdpMsg& m);
    bool OnQualityReport(const UdpMsg& m);
    bool OnQualityReply(const UdpMsg& m);
    void AckPending(int generation, int frame);
    void UpdateNetworkStats();

    Udp* _transport = nullptr;
    sockaddr_in _peer_addr{};
    uint16_t _magic = 0, _remote_magic = 0;
    int _queue = -1;
    bool _local = false;
    bool _connected = false;
    int _start_frame = -1;
    int _latency = 0;
    int _oop_percent = 0;
    int _expected_input_size = 0;
    std::deque<Queued> _send_queue;
    std::deque<Delayed> _delayed_recv;
    // A single slot: at most one message at a time is held back for out-of-order sending.
    std::unique_ptr<Queued> _oop;
    uint32_t _oop_release = 0;
    int _state = kSyncing;
    int _round_trips_left = 0;
    uint32_t _sync_random = 0;
    bool _sync_request_seen = false;
    int _round_trip_time = 0;
    uint32_t _packets_sent = 0, _bytes_sent = 0, _kbps_sent = 0, _stats_start = 0;
    uint32_t _last_sync_request = 0, _last_send = 0, _last_recv = 0, _last_input_exchange = 0;
    uint32_t _last_quality_report = 0, _last_stats = 0, _last_applied_input = 0, _shutdown_time = 0;
    const ConnectStatus* _local_connect_status = nullptr;
    // Indexed by player number, so an index must lie in 0 to 3.
    ConnectStatus _peer_connect_status[UDP_MSG_MAX_PLAYERS];
    const int32_t* _join_frames = nullptr;
    int _local_frame_advantage = 0;
    int _local_fps = 60, _remote_fps = 60;
    int _local_input_delay = 0, _remote_input_delay = 0;
    std::deque<GameInput> _pending_output;
    GameInput _last_received_input, _last_sent_input, _last_acked_input;
    bool _input_applied = false;
    // Both limits are 0 until SetDropTimeout and SetDropNotifyDelay store values in milliseconds.
    int _disconnect_timeout = 0, _disconnect_notify_start = 0;
    bool _notify_sent = false, _disconnect_event_sent = false;
    // These 16-bit counters wrap from 65535 to 0, so a plain less-than gives the wrong order
    // across the wrap.
    uint16_t _next_send_seq = 0, _next_recv_seq = 0;
    FrameTimeSync _timesync;
    std::deque<UdpEvent> _events;
    uint32_t _relay_value = 0;
    PollSinkList* _poll = nullptr;
};
