// The networked back ends: peer-to-peer play through a relay server, and a
// spectator that replays a host's confirmed frames.
#pragma once
#include <memory>
#include <set>
#include <vector>

#include "rollback/lib/RelayProtocol.h"
#include "rollback/lib/Sync.h"
#include "rollback/lib/Udp.h"
#include "rollback/lib/UdpProtocol.h"

// Implements the two networked back ends; each owns a UDP transport and receives its packets
// through Udp::Callbacks. The peer-to-peer one adds a relay protocol object, UdpProtocol objects
// for endpoints and spectators, and a Sync built over the local connection status array. The
// spectator one has a single host connection and a fixed ring of inputs, accepts local input
// without using it and ignores relay messages. Both hold the listener as a raw pointer, so it has
// to stay alive for as long as they do.
class Peer2PeerBackend : public Backend, public Udp::Callbacks {
public:
    static constexpr int kMaxSpectators = 32;
    static constexpr int kMaxCompressedState = kRelayMaxSlices * kRelaySliceSize;  // 256,000
    Peer2PeerBackend(SessionListener* l, const char* game, int32_t inputSize, uint32_t relayValue,
                     const char* relayHost, uint16_t relayPort, uint64_t relayParam, bool manualStart,
                     bool prefsEnabled);
    ~Peer2PeerBackend() override;

    int32_t Poll() override;
    int32_t RegisterPlayer(const RollbackPlayer& player, int32_t* handle) override;
    int32_t SubmitInput(int32_t handle, const uint8_t* bytes, int32_t size) override;
    int32_t ReadInputs(uint8_t* values, int32_t size, int32_t* disconnected) override;
    int32_t EndFrame() override;
    int32_t DropPlayer(int32_t handle) override;
    int32_t QueryStats(RollbackNetworkStats* stats, int32_t handle) override;
    int32_t SetInputDelay(int32_t frames) override;
    int32_t SetDropTimeout(int32_t ms) override;
    int32_t SetDropNotifyDelay(int32_t ms) override;
    // Only stores the flag, so it can be called at any time; without this override the caller
    // would get kRbUnsupported from Backend.
    int32_t SetChecksumReports(bool on) override {
        _checksum_reports = on;
        return kRbOk;
    }
    int32_t SyncOnFrame(bool newGeneration) override;
    int32_t RequestStart() override;
    int32_t SendChat(const char* text, int32_t target) override;
    int32_t SetLocalPrefs(const uint8_t* bytes, int32_t length) override;
    // Dereferences _relay with no null test, so the relay object has to exist once the constructor
    // has finished: RollbackSession::StartPeerToPeer() calls this straight after construction.
    int32_t SetUserToken(const char* text) override { return _relay->SetUserToken(text); }
    int32_t SetExtraLatency(int32_t ms) override;
    int32_t ConfirmedFrame() override { return _sync.LastConfirmedFrame(); }
    void UpdateStats(RollbackStats* stats) override;

    virtual void OnMsg(const sockaddr_in& from, const uint8_t* bytes, int len) override;
    virtual void OnRelayMsg(const sockaddr_in& from, const UdpRelayMsg& msg, int len) override;
    virtual void OnEndpointEvent(const UdpEvent& e, int handle);
    virtual void OnPlayerEvent(const UdpEvent& e, int player);
    virtual void OnSpectatorEvent(const UdpEvent& e, int spectator);

    // Test and fuzz access.
    Sync& GetSync() { return _sync; }
    UdpRelayProtocol& Relay() { return *_relay; }
    Udp& Transport() { return _udp; }
    int NumPlayers() const { return _num_players; }
    int LocalPlayer() const { return _local_player; }
    bool Synchronizing() const { return _synchronizing; }
    // Gives null for an index outside the vector as well as for an empty slot, so callers must
    // test the result. With two endpoints, 0 and 1 reach the vector while -1 and 2 give null.
    UdpProtocol* Endpoint(int i) { return i >= 0 && i < (int)_endpoints.size() ? _endpoints[(size_t)i].get() : nullptr; }

private:
    std::vector<bool> ActivePlayers();
    uint32_t ConnectedMask();
    void HandleRelayEvents();
    void HandleEndpointEvents();
    void DelayedStart(const RelayEvent& e);
    void DisconnectOutside(uint32_t mask);
    void ResetPlayer(int player);
    void StartCheck();
    void DisconnectQueue(int player, int frame);
    int MinConfirmedSimple();
    int MinConfirmedPerQueue();
    void SendRequestedStates();
    void SendEvent(const SessionEvent& e) { _listener->OnEvent(e); }

    SessionListener* _listener;
    PollSinkList _poll;
    Udp _udp;
    std::unique_ptr<UdpRelayProtocol> _relay;
    ConnectStatus _local_connect_status[UDP_MSG_MAX_PLAYERS];
    // Members are constructed in declaration order, so the status array has to stay above _sync,
    // which receives it here.
    Sync _sync{_local_connect_status};
    // Destruction runs in reverse declaration order, so endpoints and spectators go before _relay,
    // _udp and _poll. Keep that order if they refer to any of those.
    std::vector<std::unique_ptr<UdpProtocol>> _endpoints;
    std::unique_ptr<UdpProtocol> _spectators[kMaxSpectators];
    int _num_spectators = 0;
    int _num_players = 0;
    // The initial -1 is not a valid index, so code that indexes by it has to check first;
    // Endpoint(-1) gives null.
    int _local_player = -1;
    int _input_size;
    uint32_t _relay_value;
    uint32_t _relay_addr = 0;
    uint16_t _relay_port;
    uint64_t _relay_param;
    bool _manual_start, _prefs_enabled;
    bool _synchronizing = true;
    bool _delayed_start_done = false;
    bool _running_event_sent = false;
    bool _start_granted = false;
    bool _start_request_sent = false;
    bool _state_available = true;
    bool _auto_delay = false;
    int32_t _join_frames[UDP_MSG_MAX_PLAYERS] = {};
    // As a std::set, this and the set below keep frames in ascending order and merge duplicates:
    // inserting 120, 90 and 120 leaves 90 and 120, with the lowest at begin().
    std::set<int> _pending_join_frames;
    std::set<int> _requested_states;
    // With these defaults the notify threshold lies 4250 below the timeout, which leaves room for
    // a warning before a drop.
    int _disconnect_timeout = 5000, _disconnect_notify_start = 750;
    bool _checksum_reports = false;
    int _next_report_frame = 0;
    int _next_spectator_frame = 0;
    int _next_timesync_frame = 0;
    int _waited_frames = 0;
    // Prefilled so that a mean over all ten entries starts at 600 / 10 = 60 instead of being
    // pulled towards zero by unused slots.
    int _fps_samples[10] = {60, 60, 60, 60, 60, 60, 60, 60, 60, 60};
    int _fps_count = 0, _fps_last_frame = -1;
    // Unsigned, so a difference of two readings stays right when the counter wraps: 5 - 4294967291
    // gives 10.
    uint32_t _fps_last_time = 0;
    uint32_t _stats_time = 0, _stats_bytes_sent = 0, _stats_bytes_recv = 0, _stats_pk_sent = 0, _stats_pk_recv = 0;
    bool _spectator_size_warned = false;
};

class SpectatorBackend : public Backend, public Udp::Callbacks {
public:
    // Capacity of _inputs. If 70 frames arrive before any is consumed, at least 6 of them cannot
    // be held.
    static constexpr int kRing = 64;
    SpectatorBackend(SessionListener* l, const char* game, int32_t inputSize, int32_t players, uint16_t localPort,
                     const char* hostAddress, uint16_t hostPort);
    ~SpectatorBackend() override;
    int32_t Poll() override;
    // A spectator has no players of its own to add, so registration is refused, and *handle is
    // left unwritten.
    int32_t RegisterPlayer(const RollbackPlayer&, int32_t*) override { return kRbUnsupported; }
    // Reports success and drops the bytes, so a game loop that submits input each frame can run
    // unchanged while spectating.
    int32_t SubmitInput(int32_t, const uint8_t*, int32_t) override { return kRbOk; }
    int32_t ReadInputs(uint8_t* values, int32_t size, int32_t* disconnected) override;
    int32_t EndFrame() override;
    void OnMsg(const sockaddr_in& from, const uint8_t* bytes, int len) override;
    void OnRelayMsg(const sockaddr_in&, const UdpRelayMsg&, int) override {}
    UdpProtocol& Host() { return _host; }
    Udp& Transport() { return _udp; }

private:
    void HandleEvents();
    SessionListener* _listener;
    PollSinkList _poll;
    Udp _udp;
    // Held by value because there is exactly one peer; being declared after _udp, it is destroyed
    // before the transport.
    UdpProtocol _host;
    bool _synchronizing = true;
    int _num_players, _input_size;
    int _next_frame = 0;
    GameInput _inputs[kRing];
};
