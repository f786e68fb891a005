// Peer-to-peer and spectator back ends. Everything the relay or a peer sends
// is checked before it touches the synchroniser; refusals are logged.
#include "rollback/lib/RemoteBackends.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {
// Starting value for the std::min chains in the two MinConfirmed methods. It has to stay above any
// real frame number, because Poll compares against it to detect that no connected player took
// part.
constexpr int kNoConfirmedFrame = 0xeffffff;  // 251658239: no player lowered it
constexpr int kPredictionLimit = 8;
}  // namespace

// The input size is clamped to 1..kGameInputBytes because inputs are stored in a GameInput. No
// player endpoints exist after construction; they are made in DelayedStart, once the relay has
// said how many players there are.
Peer2PeerBackend::Peer2PeerBackend(SessionListener* l, const char*, int32_t inputSize, uint32_t relayValue,
                                   const char* relayHost, uint16_t relayPort, uint64_t relayParam, bool manualStart,
                                   bool prefsEnabled)
    : _listener(l),
      _input_size(inputSize < 1 ? 1 : (inputSize > kGameInputBytes ? kGameInputBytes : inputSize)),
      _relay_value(relayValue),
      _relay_port(relayPort),
      _relay_param(relayParam),
      _manual_start(manualStart),
      _prefs_enabled(prefsEnabled) {
    _udp.Init(0, &_poll, this);
    // All spectator slots are allocated up front, so RegisterPlayer just attaches the next one.
    // Code that walks them must stop at _num_spectators, since the later slots are not attached.
    for (auto& s : _spectators) s = std::make_unique<UdpProtocol>();
    if (!ParseAddress(relayHost, &_relay_addr))
        Rollback_Log("Failed to parse relay address %s\n", relayHost ? relayHost : "");
    // The relay address is passed by value, so it has to be parsed before this object is built.
    // The socket is passed by pointer and must outlive the relay object.
    _relay = std::make_unique<UdpRelayProtocol>(&_udp, _relay_value, _relay_addr, _relay_port, _relay_param,
                                                _prefs_enabled);
    _poll.Add(_relay.get());
}

// The poll object holds a raw pointer to the relay protocol, so it is taken out before member
// destruction frees it.
Peer2PeerBackend::~Peer2PeerBackend() { _poll.Remove(_relay.get()); }

// The local player counts from the start; a remote one counts when its endpoint is running and its
// start frame has been passed. With a start frame of 120, the player is inactive at frame count
// 120 and active at 121.
std::vector<bool> Peer2PeerBackend::ActivePlayers() {
    std::vector<bool> active((size_t)_num_players, false);
    for (int i = 0; i < _num_players; ++i) {
        const UdpProtocol& e = *_endpoints[(size_t)i];
        active[(size_t)i] = e.IsLocal() || (e.IsRunning() && e.StartFrame() < _sync.GetFrameCount());
    }
    return active;
}

// Bit i stands for player i, so players 0 and 2 give 0b101 = 5. The local player is included
// although it has no connection. The relay receives this mask with a start request.
uint32_t Peer2PeerBackend::ConnectedMask() {
    uint32_t m = 0;
    for (int i = 0; i < _num_players; ++i)
        if (_endpoints[(size_t)i]->IsLocal() || _endpoints[(size_t)i]->IsConnected()) m |= 1u << i;
    return m;
}

// The first endpoint that claims a packet gets it, players before spectators, and an unclaimed
// packet is dropped. Players registered through DelayedStart share the relay's address and port,
// so the sender alone cannot tell them apart; Owns is given the packet bytes too.
void Peer2PeerBackend::OnMsg(const sockaddr_in& from, const uint8_t* bytes, int len) {
    for (auto& e : _endpoints)
        if (e->Owns(from, bytes, len)) {
            e->Receive(bytes, len);
            return;
        }
    for (int i = 0; i < _num_spectators; ++i)
        if (_spectators[i]->Owns(from, bytes, len)) {
            _spectators[i]->Receive(bytes, len);
            return;
        }
}

void Peer2PeerBackend::OnRelayMsg(const sockaddr_in&, const UdpRelayMsg& msg, int) {
    Rollback_Log("Received relay msg: %u, type: %u.\n", msg.id, msg.type);
    _relay->OnRelayMsg(msg);
}

// Turns the 1-based player_num into a 0-based handle: player 1 gets handle 0. Spectators are
// numbered from 1000 in order of registration, so the second gets 1001. They are accepted only
// while the session is synchronising, and an error return leaves handle unwritten except for a
// player, where it is set after the range check.
int32_t Peer2PeerBackend::RegisterPlayer(const RollbackPlayer& p, int32_t* handle) {
    if (p.type == kPlayerSpectator) {
        if (_num_spectators >= kMaxSpectators) return kRbTooManySpectators;
        if (!_synchronizing) return kRbInvalidRequest;
        UdpProtocol& s = *_spectators[_num_spectators];
        // A spectator has no entry in the connect-status or join-frame arrays, hence the two null
        // pointers where a player passes those arrays.
        s.Attach(&_udp, &_poll, 1000 + _num_spectators, p.ip, p.port, nullptr, nullptr, _relay_value);
        s.SetDropTimeout(_disconnect_timeout);
        s.SetDropNotifyDelay(_disconnect_notify_start);
        s.StartSync();
        if (handle) *handle = 1000 + _num_spectators;
        ++_num_spectators;
        return kRbOk;
    }
    if (p.player_num < 1 || p.player_num > _num_players) return kRbPlayerOutOfRange;
    const int h = p.player_num - 1;
    if (handle) *handle = h;
    UdpProtocol& e = *_endpoints[(size_t)h];
    if (p.type == kPlayerRemote) {
        // A remote player still has to complete its handshake, so the session goes back to
        // synchronising. SubmitInput and ReadInputs refuse calls until StartCheck clears the flag.
        _synchronizing = true;
        e.Attach(&_udp, &_poll, h, p.ip, p.port, _local_connect_status, _join_frames, _relay_value);
        e.SetExpectedInputSize(_input_size);
        e.SetDropTimeout(_disconnect_timeout);
        e.SetDropNotifyDelay(_disconnect_notify_start);
        e.StartSync();
    } else {
        _local_player = h;
        e.Detach();
        e.SetLocal(true);
    }
    return kRbOk;
}

// Sets up the session from the relay's assignment, once. A join_frame of -1 means a fresh game; 0
// or above means this side enters a running game at that frame and needs its state first.
// Endpoints do not exist before this has succeeded, which is why Poll stops early until
// _delayed_start_done is set.
void Peer2PeerBackend::DelayedStart(const RelayEvent& ev) {
    const int n = ev.room_size, l = ev.you, s = ev.join_frame;
    Rollback_Log("Delayed Init num_players: %u, local_player: %u.\n", (unsigned)n, (unsigned)l);
    // These limits guard what follows: n bounds the per-player arrays and the 1 << i shifts, and l
    // indexes the endpoint list. A repeated assignment is ignored too, as it would throw away the
    // endpoints and queues of the session already under way.
    if (_delayed_start_done || n <= 0 || n > UDP_MSG_MAX_PLAYERS || l < 0 || l >= n || s < -1) {
        Rollback_Log("Ignoring player assignment (players %d, local %d, frame %d).\n", n, l, s);
        return;
    }
    _num_players = n;
    _local_player = l;
    SyncConfig cfg;
    cfg.listener = _listener;
    cfg.num_prediction_frames = kPredictionLimit;
    cfg.num_players = n;
    cfg.input_size = _input_size;
    _sync.Configure(cfg);
    _sync.SetQueueFrameDelay(l, -1);
    _endpoints.clear();
    for (int i = 0; i < n; ++i) _endpoints.push_back(std::make_unique<UdpProtocol>());
    // 0xfffffffe is the same value ResetPlayer writes as -2. The last_frame of -1 means that no
    // input has arrived, and DisconnectOutside relies on it.
    for (auto& c : _local_connect_status) c = ConnectStatus{(int32_t)0xfffffffe, -1};
    for (auto& j : _join_frames) j = 0;
    _pending_join_frames.clear();
    // All slots, the local one included, are first registered as remote players behind the relay.
    // The local slot is converted after the loop. RegisterPlayer checks player_num against
    // _num_players and indexes _endpoints, so both must be set up by now.
    for (int i = 0; i < n; ++i) {
        RollbackPlayer p;
        p.type = kPlayerRemote;
        p.player_num = i + 1;
        p.ip = _relay_addr;
        p.port = _relay_port;
        RegisterPlayer(p, nullptr);
    }
    // A zero mask is taken as no information. Without this test it would disconnect all remote
    // players.
    if (ev.player_mask != 0) DisconnectOutside((uint32_t)ev.player_mask);
    _endpoints[(size_t)l]->Detach();
    _endpoints[(size_t)l]->SetLocal(true);
    _delayed_start_done = true;
    // Entering a running game needs no start-game message, so the start counts as granted.
    // Instead, clearing _state_available makes StartCheck hold back until a kGameState event has
    // delivered the state to start from.
    if (s >= 0) {
        _start_granted = true;
        _state_available = false;
        _sync.SetFrameCount(s);
        _join_frames[l] = s;
        // Marks the frame for two later steps: ReadInputs synchronises before handing out its
        // inputs, and EndFrame announces the join.
        _pending_join_frames.insert(s);
        for (int i = 0; i < n; ++i) {
            if (!(ev.player_mask & (1 << i))) continue;
            // The queues are placed one frame before the join, so the join frame itself is the
            // next one to follow. With s = 300, last_frame becomes 299 and OnPlayerEvent accepts
            // input for 300 as curFrame + 1. Players missing from the mask keep -1.
            _local_connect_status[i].last_frame = s - 1;
            _sync.StartQueueAt(i, s - 1);
            _endpoints[(size_t)i]->SetStartFrame(s);
        }
        _next_report_frame = s + 1;
    }
    SessionEvent e(kEvPlayerAssignment);
    e.u.assignment.player = l;
    e.u.assignment.num_players = n;
    e.u.assignment.start_frame = s;
    SendEvent(e);
}

// Removes players the relay does not list, provided they have not delivered any frame. It sends no
// event and re-runs nothing, unlike DisconnectQueue; that suffices because no input of theirs has
// been used.
void Peer2PeerBackend::DisconnectOutside(uint32_t mask) {
    for (int i = 0; i < _num_players; ++i) {
        // The relay cannot disconnect this side's own player.
        if (mask & (1u << i) || i == _local_player || _local_connect_status[i].Disconnected()) continue;
        if (_local_connect_status[i].last_frame != -1) {
            Rollback_Log("Not disconnecting endpoint %u: it has frames up to %d.\n", (unsigned)i,
                         _local_connect_status[i].last_frame);
            continue;
        }
        Rollback_Log("Disconnecting endpoint: %u.\n", (unsigned)i);
        _endpoints[(size_t)i]->Disconnect();
        _local_connect_status[i].SetDisconnected(true);
    }
}

// Puts slot p back to its starting condition and begins a new handshake, for a player who left
// before the start or one about to join. The queue, the connect status, the join frame and what
// other endpoints reported about p must all go, or the newcomer would inherit the predecessor's
// frame numbers.
void Peer2PeerBackend::ResetPlayer(int p) {
    _sync.ResetQueue(p);
    _local_connect_status[p] = ConnectStatus{-2, -1};
    const int jf = _join_frames[p];
    _join_frames[p] = 0;
    bool shared = false;
    // Two players can join at the same frame, so the pending entry goes only when nobody else uses
    // it. If players 1 and 2 both join at 600, resetting 1 leaves 600 in place. A join frame of 0
    // matches the entry just zeroed and so erases nothing.
    for (int i = 0; i < _num_players; ++i) shared |= _join_frames[i] == jf;
    if (!shared) _pending_join_frames.erase(jf);
    for (auto& e : _endpoints) e->ResetPeerStatus(p);
    UdpProtocol& e = *_endpoints[(size_t)p];
    e.Reset();
    e.Attach(&_udp, &_poll, p, _relay_addr, _relay_port, _local_connect_status, _join_frames, _relay_value);
    e.SetExpectedInputSize(_input_size);
    e.StartSync();
}

// Applies what the relay has sent, in the order it was queued. Poll calls it outside a rollback,
// which matters because a received state can itself trigger a re-simulation. Player numbers are
// checked against _num_players here before they index an array.
void Peer2PeerBackend::HandleRelayEvents() {
    RelayEvent ev;
    while (_relay->PopEvent(&ev)) {
        switch (ev.code) {
        case kConnected: DelayedStart(ev); break;
        case kConnectionRejected: SendEvent(SessionEvent(kEvClientVersion)); break;
        case kGameFull: SendEvent(SessionEvent(kEvGameFull)); break;
        case kStartGame:
            // A start message outside the synchronising phase is ignored. Players absent from
            // ev.peers are disconnected before StartCheck runs, since it would otherwise keep
            // waiting for their handshake.
            if (_synchronizing && _delayed_start_done) {
                _start_granted = true;
                DisconnectOutside((uint32_t)ev.peers);
                StartCheck();
            }
            break;
        case kEndGame: {
            SessionEvent e(kEvGameEnded);
            snprintf(e.u.ended.text, sizeof e.u.ended.text, "%s", ev.text);
            SendEvent(e);
            break;
        }
        case kNotSupportedProtocolVersion: {
            SessionEvent e(kEvProtocolVersion);
            e.u.protocol.reason = ev.reason;
            snprintf(e.u.protocol.text, sizeof e.u.protocol.text, "%s", ev.text);
            SendEvent(e);
            break;
        }
        case kChatMsg: {
            SessionEvent e(kEvChat);
            e.u.chat.from = ev.src;
            e.u.chat.to = ev.dest;
            snprintf(e.u.chat.text, sizeof e.u.chat.text, "%s", ev.content);
            SendEvent(e);
            break;
        }
        case kPlayerPrefs: {
            SessionEvent e(kEvPlayerPrefs);
            e.u.prefs.player = ev.player;
            // Longer preferences are cut to kRbMaxPrefs, the same limit SetLocalPrefs applies when
            // sending.
            e.u.prefs.length = (int32_t)std::min<size_t>(ev.data.size(), kRbMaxPrefs);
            memcpy(e.u.prefs.data, ev.data.data(), (size_t)e.u.prefs.length);
            SendEvent(e);
            break;
        }
        case kHighLatency: SendEvent(SessionEvent(kEvHighLatency)); break;
        case kDropPlayer:
            if (ev.player < 0 || ev.player >= _num_players || ev.player == _local_player) {
                Rollback_Log("Ignoring drop of unknown player %d.\n", ev.player);
                break;
            }
            // The slot is reset for reuse only before play. In a running game the queue is left
            // alone, because its inputs are part of the simulation. The relay gets its answer in
            // both cases.
            if (_synchronizing) ResetPlayer(ev.player);
            _relay->SendPlayerDropped(ev.player);
            break;
        // A join is accepted only for an idle remote slot and a frame still ahead: at frame count
        // 500, frame 501 is accepted and 500 refused. ResetPlayer comes first because it clears
        // the status, join frame and queue that the following lines fill in.
        case kJoinPlayer: {
            const int p = ev.player;
            if (p < 0 || p >= _num_players || _endpoints[(size_t)p]->IsLocal() ||
                _endpoints[(size_t)p]->IsConnected() || _endpoints[(size_t)p]->IsRunning() ||
                ev.frame <= _sync.GetFrameCount()) {
                Rollback_Log("Ignoring join of player %d at frame %d.\n", p, ev.frame);
                break;
            }
            // Pauses the game: input is refused until the newcomer's handshake completes and
            // StartCheck passes again. _running_event_sent stays set, so the listener gets no
            // second running event.
            _synchronizing = true;
            ResetPlayer(p);
            _local_connect_status[p].last_frame = ev.frame - 1;
            _join_frames[p] = ev.frame;
            _pending_join_frames.insert(ev.frame);
            _sync.StartQueueAt(p, ev.frame - 1);
            _endpoints[(size_t)p]->SetStartFrame(ev.frame);
            break;
        }
        case kStateRequest: {
            int f = ev.frame;
            // A negative frame asks for the latest confirmed one. If nothing is confirmed yet, the
            // request is dropped. The set merges repeated requests for one frame, and
            // SendRequestedStates answers them later.
            if (f < 0) f = _sync.LastConfirmedFrame();
            if (f >= 0) _requested_states.insert(f);
            break;
        }
        case kGameState: {
            // A state may be at most one frame behind the current frame count: at 200, a state of
            // 199 is taken and 198 ignored.
            if (!_delayed_start_done || ev.frame < _sync.GetFrameCount() - 1 || ev.frame < 0 || ev.data.empty()) break;
            uint8_t* plain = nullptr;
            int plainLen = 0;
            const uint8_t* bytes = ev.data.data();
            int len = (int)ev.data.size();
            if (ev.is_compressed) {
                // The listener allocates the plain buffer, so it has to be returned through
                // FreeBuffer, also when decompression fails after allocating.
                if (!_listener->DecompressState(bytes, len, &plain, &plainLen) || !plain || plainLen <= 0) {
                    Rollback_Log("Received game state of frame %d does not decompress; ignored.\n", ev.frame);
                    if (plain) _listener->FreeBuffer(plain);
                    break;
                }
                bytes = plain;
                len = plainLen;
            }
            _sync.ForgetAllPredictions();
            _sync.StoreReceivedFrame(ev.generation, ev.frame, bytes, len);
            if (plain) _listener->FreeBuffer(plain);
            // Lifts the block that DelayedStart placed on StartCheck for a side entering a running
            // game. Poll runs StartCheck later in the same pass while the session is
            // synchronising.
            _state_available = true;
            _sync.SetGeneration(ev.generation);
            // A state at or before the current frame is a correction, so the frames since then are
            // run again. A later one moves the session forward to it directly: at frame count 200,
            // states 199 and 200 re-simulate and 201 is restored.
            if (ev.frame <= _sync.GetFrameCount())
                _sync.Resimulate(ev.frame);
            else
                _sync.RestoreFrame(ev.frame);
            for (int i = 0; i < _num_players; ++i) _sync.SetQueueStartGeneration(i, ev.generation, ev.frame);
            break;
        }
        default: break;
        }
    }
}

// Translates the events that players and spectators have in common. Disconnected is left to the
// two callers, because a player needs its queue closed and possibly a re-simulation, while a
// spectator needs neither. Synchronized also runs StartCheck, as this may have been the last peer
// awaited.
void Peer2PeerBackend::OnEndpointEvent(const UdpEvent& e, int handle) {
    SessionEvent s;
    switch (e.type) {
    case UdpEvent::Connected:
        s.code = kEvConnected;
        s.u.connected.player = handle;
        SendEvent(s);
        break;
    case UdpEvent::Synchronizing:
        s.code = kEvSynchronizing;
        s.u.synchronizing.player = handle;
        s.u.synchronizing.count = e.count;
        s.u.synchronizing.total = e.total;
        SendEvent(s);
        break;
    case UdpEvent::Synchronized:
        s.code = kEvSynchronized;
        s.u.synchronized.player = handle;
        SendEvent(s);
        StartCheck();
        break;
    case UdpEvent::NetworkInterrupted:
        s.code = kEvInterrupted;
        s.u.interrupted.player = handle;
        s.u.interrupted.disconnect_timeout = e.disconnect_timeout;
        SendEvent(s);
        break;
    case UdpEvent::NetworkResumed:
        s.code = kEvResumed;
        s.u.resumed.player = handle;
        SendEvent(s);
        break;
    default: break;
    }
}

void Peer2PeerBackend::OnPlayerEvent(const UdpEvent& e, int p) {
    OnEndpointEvent(e, p);
    if (e.type == UdpEvent::Disconnected) {
        DropPlayer(p);
        return;
    }
    if (e.type != UdpEvent::Input) return;
    ConnectStatus& cs = _local_connect_status[p];
    // DisconnectQueue has fixed the last frame of a disconnected player. A late packet must not
    // move it again.
    if (cs.Disconnected()) return;
    const int curGen = cs.Generation(), curFrame = cs.last_frame;
    const GameInput& in = e.input;
    // Input is taken if its generation is not older than the current one, or if it is exactly the
    // next frame, and if the synchroniser agrees. From (5, 20), input (5, 23) passes this first
    // test, (4, 21) passes as the next frame, and (4, 25) is dropped.
    if (!(curGen <= in.generation || in.frame == curFrame + 1) || !_sync.CanPushRemote(p, in)) {
        Rollback_Log("Dropping input (%d, %d) of player %d: it does not follow (%d, %d).\n", in.generation, in.frame,
                     p, curGen, curFrame);
        return;
    }
    _sync.PushRemoteInput(p, in);
    Rollback_Log("setting remote connect status for queue %d to %d\n", p, in.frame);
    // The status is raised only after the input is in the queue, since the MinConfirmed methods
    // treat last_frame as input already held.
    cs.SetGeneration(in.generation);
    cs.last_frame = in.frame;
}

// Losing a spectator does not affect the simulation, so the endpoint is closed and the listener
// told. The slot is not given out again, which keeps the handles of the other spectators stable.
void Peer2PeerBackend::OnSpectatorEvent(const UdpEvent& e, int i) {
    OnEndpointEvent(e, 1000 + i);
    if (e.type == UdpEvent::Disconnected) {
        _spectators[i]->Disconnect();
        SessionEvent s(kEvDisconnected);
        s.u.disconnected.player = 1000 + i;
        SendEvent(s);
    }
}

void Peer2PeerBackend::HandleEndpointEvents() {
    UdpEvent e;
    for (int i = 0; i < (int)_endpoints.size(); ++i)
        while (_endpoints[(size_t)i]->PopEvent(&e)) OnPlayerEvent(e, i);
    for (int i = 0; i < _num_spectators; ++i)
        while (_spectators[i]->PopEvent(&e)) OnSpectatorEvent(e, i);
}

// Checks one start condition after another and returns at the first that fails. Nothing is
// remembered about the failure: Poll simply asks again on each pass while synchronising, and
// events that may complete a condition call it directly.
void Peer2PeerBackend::StartCheck() {
    if (!_delayed_start_done || !_synchronizing || !_state_available) return;
    // With a manual start or preferences enabled, the start has to be granted by the relay before
    // anything else is tried, and no request is sent from here. The request then comes from
    // RequestStart.
    if ((_manual_start || _prefs_enabled) && !_start_granted) return;
    for (int i = 0; i < _num_players; ++i) {
        const UdpProtocol& e = *_endpoints[(size_t)i];
        // A disconnected player no longer holds up the start; nor does a slot without a transport.
        if (e.HasTransport() && !e.IsRunning() && !_local_connect_status[i].Disconnected()) return;
    }
    for (int i = 0; i < _num_spectators; ++i)
        if (_spectators[i]->HasTransport() && !_spectators[i]->IsRunning()) return;
    // The listener is asked after the network conditions hold, so its answer matters only once all
    // peers awaited are running.
    if (!_listener->AllPlayersReady()) return;
    if (!_start_granted) {
        // One request; the relay answers every player with start-game.
        if (!_start_request_sent) _relay->SendStartGameRequest(ConnectedMask());
        _start_request_sent = true;
        return;
    }
    // The synchronising phase can be entered again by a join, but the running event is sent once
    // per session.
    if (!_running_event_sent) {
        _running_event_sent = true;
        SendEvent(SessionEvent(kEvRunning));
    }
    _synchronizing = false;
}

// Closes player p with f as its last valid frame. Frames already simulated past that point used
// predicted input for p, so they are run again. StartCheck follows at the end because the session
// may have been waiting for this very player.
void Peer2PeerBackend::DisconnectQueue(int p, int f) {
    _endpoints[(size_t)p]->Disconnect();
    ConnectStatus& cs = _local_connect_status[p];
    Rollback_Log("Changing queue %d local connect status for last frame from %d to %d on disconnect request (current: "
                 "%d).\n",
                 p, cs.last_frame, f, _sync.GetFrameCount());
    cs.SetDisconnected(true);
    cs.last_frame = f;
    uint32_t unused;
    // With f at or beyond the frame count nothing needs correcting, and a negative f means no
    // frame to go back to. For f = 95 at frame count 100, the run restarts at 95, or at 93 if a
    // wrong prediction was found there.
    if (f >= 0 && f < _sync.GetFrameCount()) {
        // A wrong prediction found earlier than the disconnect is re-run too.
        int seek = f, incorrect = -1;
        if (_sync.FindFirstIncorrect(&incorrect) && incorrect < seek) seek = incorrect;
        // StoredChecksum is called to find out whether that frame is still held; the checksum
        // itself is not needed.
        if (_sync.StoredChecksum(seek, &unused)) {
            Rollback_Log("adjusting simulation to account for the fact that %d disconnected @ %d.\n", p, f);
            _sync.Resimulate(seek);
            Rollback_Log("finished adjusting simulation.\n");
        } else {
            Rollback_Log("frame %d is no longer held; no re-simulation for the disconnect of %d.\n", f, p);
        }
    }
    SessionEvent s(kEvDisconnected);
    s.u.disconnected.player = p;
    SendEvent(s);
    StartCheck();
}

int32_t Peer2PeerBackend::DropPlayer(int32_t p) {
    if (p < 0 || p >= _num_players) return kRbPlayerOutOfRange;
    if (_local_connect_status[p].Disconnected()) return kRbPlayerDisconnected;
    if (p == _local_player) {
        Rollback_Log("Disconnecting local player %d at frame %d by user request.\n", p, _sync.GetFrameCount());
        // Leaving means closing the connection to all peers. The current frame count is passed as
        // the last frame, so DisconnectQueue finds nothing to re-simulate.
        for (int i = 0; i < _num_players; ++i)
            if (_endpoints[(size_t)i]->HasTransport()) DisconnectQueue(i, _sync.GetFrameCount());
    } else {
        Rollback_Log("Disconnecting queue %d at frame %d by user request.\n", p, _local_connect_status[p].last_frame);
        // A remote player is closed at the last frame received from it, because anything after
        // that was prediction. A second call for the same player is turned away by the
        // Disconnected test above.
        DisconnectQueue(p, _local_connect_status[p].last_frame);
    }
    return kRbOk;
}

// For up to two players, the confirmed frame is the lowest last_frame of those still connected:
// with the local player at 120 and the remote at 117, it is 117. It can also disconnect a peer
// that reports itself gone, so calling it may re-simulate frames.
int Peer2PeerBackend::MinConfirmedSimple() {
    int total = kNoConfirmedFrame;
    for (int i = 0; i < _num_players; ++i) {
        const ConnectStatus& cs = _local_connect_status[i];
        if (!cs.Disconnected()) total = std::min(total, cs.last_frame);
        Rollback_Log("  local endp: connected = %d, last_received = %d, total_min_confirmed = %d.\n",
                     !cs.Disconnected(), cs.last_frame, total);
        UdpProtocol& e = *_endpoints[(size_t)i];
        int last = 0;
        if (e.IsRunning() && !e.PeerStatus(i, &last) && !cs.Disconnected()) {
            Rollback_Log("disconnecting i %d by remote request.\n", i);
            // The minimum already includes this player's own last_frame, so the cut is not later
            // than the input held from it.
            DisconnectQueue(i, total);
        }
    }
    Rollback_Log("  total_min_confirmed = %d.\n", total);
    return total;
}

// With three or more players, peers may hold different amounts of input from the same player, so a
// queue is confirmed only as far as all running peers and this side have it. If this side holds
// player 2 up to 50 and another peer up to 47, the queue counts as 47. Like the simple version, it
// may disconnect and re-simulate.
int Peer2PeerBackend::MinConfirmedPerQueue() {
    int total = kNoConfirmedFrame;
    for (int i = 0; i < _num_players; ++i) {
        bool queueConnected = true;
        int queueMin = kNoConfirmedFrame;
        Rollback_Log("considering queue %d.\n", i);
        for (int j = 0; j < _num_players; ++j) {
            UdpProtocol& e = *_endpoints[(size_t)j];
            if (!e.IsRunning()) {
                Rollback_Log("  endpoint %d: ignoring... not running.\n", j);
                continue;
            }
            // The initial -1 is the cautious value: taken into the minimum, it confirms nothing
            // for this queue.
            int last = -1;
            const bool connected = e.PeerStatus(i, &last);
            queueConnected = queueConnected && connected;
            queueMin = std::min(queueMin, last);
            Rollback_Log("  endpoint %d: connected = %d, last_received = %d, queue_min_confirmed = %d.\n", j,
                         connected, last, queueMin);
        }
        const ConnectStatus& cs = _local_connect_status[i];
        if (!cs.Disconnected()) queueMin = std::min(queueMin, cs.last_frame);
        Rollback_Log("  local endp: connected = %d, last_received = %d, queue_min_confirmed = %d.\n",
                     !cs.Disconnected(), cs.last_frame, queueMin);
        // One peer reporting the player as gone is enough to take the queue out of the total,
        // which then rests on the remaining queues.
        if (queueConnected) {
            total = std::min(total, queueMin);
        } else if (!cs.Disconnected() || queueMin < cs.last_frame) {
            Rollback_Log("disconnecting queue %d by remote request.\n", i);
            DisconnectQueue(i, queueMin);
        }
    }
    Rollback_Log("  total_min_confirmed = %d.\n", total);
    return total;
}

// Requests come out in ascending frame order. If the lowest frame has not been saved yet, the
// higher ones have not either, so the rest wait for a later Poll. An entry is removed before it is
// processed, so one that fails is dropped, not retried.
void Peer2PeerBackend::SendRequestedStates() {
    while (!_requested_states.empty()) {
        const int f = *_requested_states.begin();
        if (f > _sync.LastSavedFrame()) return;
        _requested_states.erase(_requested_states.begin());
        uint32_t unused;
        if (!_sync.StoredChecksum(f, &unused)) {
            Rollback_Log("State of frame %d is no longer held; request dropped.\n", f);
            continue;
        }
        const SavedFrame& s = _sync.StoredFrame(f);
        uint8_t* packed = nullptr;
        int packedLen = 0;
        if (!s.state || !_listener->CompressState(s.state, s.state_size, &packed, &packedLen) || !packed) {
            Rollback_Log("State of frame %d could not be compressed; request dropped.\n", f);
            // The packed buffer belongs to the listener's allocator and is handed back on the
            // failing path as well as after sending.
            if (packed) _listener->FreeBuffer(packed);
            continue;
        }
        _relay->SendGameState(f, s.generation, packed, packedLen, true);
        _listener->FreeBuffer(packed);
    }
}

// One pass of the session: network, relay events, player events, then delay tuning, prediction
// checks, reports and spectator feed. The later steps run only once the game is assigned and no
// longer synchronising. It is called by the application and again from EndFrame, so it may run
// several times per frame.
int32_t Peer2PeerBackend::Poll() {
    if (_relay->ConnectionState() != 4) {
        _poll.Pump();
        return kRbOk;
    }
    // EndFrame calls Poll, so frames stepped during a rollback would arrive here too. Returning at
    // once keeps events from changing queues while frames are being re-run.
    if (_sync.InRollback()) return kRbOk;
    _poll.Pump();
    // Relay events go first because the assignment among them creates the endpoints that the next
    // call walks.
    HandleRelayEvents();
    HandleEndpointEvents();
    if (!_delayed_start_done) return kRbOk;
    if (_synchronizing) {
        StartCheck();
        return kRbOk;
    }
    const int frame = _sync.GetFrameCount();
    // Retunes the local input delay on frames divisible by 60. The estimate starts at twice the
    // relay round trip, the path through the relay to another player and back, and is lowered by
    // any shorter round trip measured to a peer.
    if (_auto_delay && frame % 60 == 0 && _local_player >= 0) {
        const int relayRtt = (int)_relay->AverageRtt();
        int target;
        bool anyPlayer = false;
        int m = 2 * relayRtt;
        for (int i = 0; i < _num_players; ++i) {
            UdpProtocol& e = *_endpoints[(size_t)i];
            if (!e.IsLocal() && e.IsConnected()) {
                anyPlayer = true;
                m = std::min(m, e.Rtt());
            }
        }
        if (anyPlayer) {
            // Half the round trip, in frames at 60 per second, rounded down. A relay average of 50
            // gives 100; a peer at 80 lowers it to 80, and 40 * 60 / 1000 gives a base of 2.
            const int base = (m / 2) * 60 / 1000;
            int extra = 0;
            for (int i = 0; i < _num_players; ++i) {
                UdpProtocol& e = *_endpoints[(size_t)i];
                // Adds delay when a peer uses less than the base. With a base of 2 and a peer at
                // 1, extra is 1 and the target 3. A peer at or above the base adds nothing.
                if (!e.IsLocal() && e.IsConnected()) extra = std::max(extra, base - e.RemoteInputDelay());
            }
            target = base + extra;
        } else {
            target = relayRtt * 60 / 1000;
        }
        _sync.AdjustQueueFrameDelay(_local_player, target);
    }
    // Runs before requested states are sent and checksums reported, because both read saved frames
    // that a wrong prediction would have affected.
    _sync.CheckPredictions();
    SendRequestedStates();
    // Samples the frame rate at multiples of 30. The second test stops a further Poll during the
    // same frame from taking another sample. For example, 30 frames in 500 ms give 60.
    if (frame % 30 == 0 && frame > _fps_last_frame) {
        const uint32_t now = Rollback_TimeMs();
        // The first pass only records a starting point, and an unchanged clock is skipped because
        // it would divide by zero.
        if (_fps_last_frame != -1 && now != _fps_last_time) {
            const double fps = (double)(frame - _fps_last_frame) * 1000.0 / (double)(now - _fps_last_time);
            _fps_samples[_fps_count % 10] = (int)std::lround(fps);
            ++_fps_count;
        }
        _fps_last_frame = frame;
        _fps_last_time = now;
        double sum = 0;
        for (int v : _fps_samples) sum += v;
        const int avg = (int)std::lround(sum / 10.0);
        for (auto& e : _endpoints) e->SetLocalFps(avg);
    }
    for (auto& e : _endpoints) e->UpdateAdvantage(_sync.GetFrameCount(), _sync.QueueFrameDelay(_local_player));

    // Either call may close a player and re-simulate, so the code below reads the frame count
    // afresh instead of using the value taken earlier.
    int c = _num_players >= 3 ? MinConfirmedPerQueue() : MinConfirmedSimple();
    // With nobody left to lower it, the oldest confirmed frame stays at the
    // last frame actually run.
    if (c == kNoConfirmedFrame) c = std::min(c, _sync.GetFrameCount() - 1);

    if (_checksum_reports) {
        // A checksum is reported once its frame is both confirmed and saved; before that, new
        // input could still change it. If the checksum is no longer held, the frame is passed over
        // and the loop still advances.
        while (_next_report_frame <= c && _next_report_frame <= _sync.LastSavedFrame()) {
            uint32_t sum;
            if (_sync.StoredChecksum(_next_report_frame, &sum)) {
                Rollback_Log("Report checksum of confirmed frame: %i, checksum: %i.\n", _next_report_frame, (int)sum);
                _relay->SendChecksumReport(_next_report_frame, sum);
            }
            // Reports are dense at the start of a generation and sparse afterwards. In generation
            // 0, frames up to 10 go one by one, then (10 / 60 + 1) * 60 leads to 60, 120 and so
            // on.
            if (_next_report_frame < _sync.GetGeneration() + 10)
                _next_report_frame += 1;
            else
                _next_report_frame = (_next_report_frame / 60 + 1) * 60;
        }
    }

    Rollback_Log("last confirmed frame in p2p backend is %d.\n", c);
    if (c >= 0) {
        if (_num_spectators > 0) {
            // A spectator record packs the inputs of all players for one frame into a single
            // GameInput, so four players with 4 bytes take 16. A record that does not fit is not
            // sent, and the log mentions it once.
            const int recordSize = _num_players * _input_size;
            if (recordSize > kGameInputBytes) {
                if (!_spectator_size_warned)
                    Rollback_Log("Inputs of %d bytes per frame do not fit a spectator record.\n", recordSize);
                _spectator_size_warned = true;
            } else {
                // Catches up from the last frame sent to the newest confirmed one, so spectators
                // get frames in order and without gaps. They never need to roll back, as confirmed
                // input no longer changes.
                for (; _next_spectator_frame <= c; ++_next_spectator_frame) {
                    GameInput in;
                    in.Init(nullptr, recordSize);
                    _sync.GatherConfirmedInputs(in.bits, kGameInputBytes, _next_spectator_frame);
                    in.frame = _next_spectator_frame;
                    in.generation = 0;
                    Rollback_Log("pushing frame %d to spectators.\n", _next_spectator_frame);
                    for (int i = 0; i < _num_spectators; ++i) _spectators[i]->QueueInput(in);
                }
            }
        }
        Rollback_Log("setting confirmed frame in sync to %d.\n", c);
        _sync.SetLastConfirmedFrame(c);
    }

    if (_sync.GetFrameCount() > _next_timesync_frame) {
        // The next check is moved on even if no wait turns out to be needed. A check at frame 1000
        // is followed by one after frame 1240.
        _next_timesync_frame = _sync.GetFrameCount() + 240;
        int wait = 0;
        for (auto& e : _endpoints)
            if (e->IsRunning()) wait = std::max(wait, e->RecommendedWait());
        if (wait > 0) {
            _waited_frames += wait;
            SessionEvent s(kEvTimeSync);
            s.u.timesync.frames_ahead = wait;
            SendEvent(s);
        }
    }
    return kRbOk;
}

// Takes local input for the current frame and forwards what the queue stored. One call can store
// no input or more than one, so the peers are sent the stored list and not the input passed in.
int32_t Peer2PeerBackend::SubmitInput(int32_t handle, const uint8_t* bytes, int32_t size) {
    if (_sync.InRollback()) return kRbInRollback;
    if (_synchronizing) return kRbNotSynchronized;
    if (handle < 0 || handle >= _num_players) return kRbPlayerOutOfRange;
    if (size != _input_size || !bytes) return kRbInvalidRequest;
    GameInput in;
    in.Init(bytes, size);
    std::vector<GameInput> stored;
    const int32_t r = _sync.PushLocalInput(handle, in, ActivePlayers(), &stored);
    if (r == kRbOk && !stored.empty()) {
        const GameInput& last = stored.back();
        Rollback_Log("setting local connect status for local queue %d to (%d, %d).\n", handle, last.generation,
                     last.frame);
        // The local player's status is kept like a remote one's, so the MinConfirmed methods can
        // treat all slots alike. The last stored input is the newest and sets it.
        _local_connect_status[handle].SetGeneration(last.generation);
        _local_connect_status[handle].last_frame = last.frame;
        for (const GameInput& s : stored)
            for (auto& e : _endpoints)
                if (e->IsRunning()) e->QueueInput(s);
        if (_sync.GetFrameCount() % 60 == 0) _relay->SendFrameReport(last.frame);
    }
    return r;
}

// On a frame where a player joins, the synchroniser must first agree on that frame. Until it does,
// kRbNotConfirmed is returned and the caller has to try again; on other frames the check is
// skipped. The buffer must hold the input of all players, one after another.
int32_t Peer2PeerBackend::ReadInputs(uint8_t* values, int32_t size, int32_t* disconnected) {
    if (_synchronizing) return kRbNotSynchronized;
    if (size < _num_players * _input_size || !values) return kRbInvalidRequest;
    if (_pending_join_frames.count(_sync.GetFrameCount()) && !_sync.SyncOnFrame(false, ActivePlayers()))
        return kRbNotConfirmed;
    const int32_t mask = _sync.GatherInputs(values, size);
    if (disconnected) *disconnected = mask;
    return kRbOk;
}

int32_t Peer2PeerBackend::EndFrame() {
    Rollback_Log("End of frame (%d)...\n", _sync.GetFrameCount());
    // Taken before StepFrame advances the count, so that join events carry the frame that has just
    // been played.
    const int frame = _sync.GetFrameCount();
    if (_pending_join_frames.count(frame)) {
        for (int i = 0; i < UDP_MSG_MAX_PLAYERS; ++i)
            if (_join_frames[i] == frame) {
                SessionEvent s(kEvPlayerJoins);
                s.u.join.player = i;
                s.u.join.frame = frame;
                SendEvent(s);
            }
        // Removing the entry keeps a join from being announced twice and ends the extra check in
        // ReadInputs for this frame.
        _pending_join_frames.erase(frame);
    }
    _sync.StepFrame();
    Poll();
    return kRbOk;
}

// The result is cleared before the handle is checked, so a bad handle leaves zeros and not old
// figures.
int32_t Peer2PeerBackend::QueryStats(RollbackNetworkStats* stats, int32_t handle) {
    if (!stats) return kRbInvalidRequest;
    *stats = RollbackNetworkStats{};
    if (handle < 0 || handle >= _num_players) return kRbPlayerOutOfRange;
    _endpoints[(size_t)handle]->FillStats(stats);
    return kRbOk;
}

// A negative value turns on automatic tuning, which takes effect in Poll at the next frame
// divisible by 60. Zero or more sets a fixed delay immediately and stops the tuning.
int32_t Peer2PeerBackend::SetInputDelay(int32_t frames) {
    if (frames < 0) {
        _auto_delay = true;
    } else {
        _auto_delay = false;
        _sync.SetQueueFrameDelay(_local_player, frames);
    }
    return kRbOk;
}

// The value is kept for endpoints that RegisterPlayer attaches later and applied now to players
// already attached.
int32_t Peer2PeerBackend::SetDropTimeout(int32_t ms) {
    _disconnect_timeout = ms;
    for (auto& e : _endpoints)
        if (e->HasTransport()) e->SetDropTimeout(ms);
    return kRbOk;
}

int32_t Peer2PeerBackend::SetDropNotifyDelay(int32_t ms) {
    _disconnect_notify_start = ms;
    for (auto& e : _endpoints)
        if (e->HasTransport()) e->SetDropNotifyDelay(ms);
    return kRbOk;
}

// Agrees on the current frame with the active players and, if asked, begins a new generation
// there. Refusal means the frame is not confirmed yet, and nothing further is changed.
int32_t Peer2PeerBackend::SyncOnFrame(bool newGeneration) {
    if (!_delayed_start_done) return kRbNotSynchronized;
    if (!_sync.SyncOnFrame(newGeneration, ActivePlayers())) return kRbNotConfirmed;
    if (!newGeneration) return kRbOk;
    const int g = _sync.GetGeneration();
    for (int i = 0; i < _num_players; ++i) {
        UdpProtocol& e = *_endpoints[(size_t)i];
        // A player whose status already shows the new generation has delivered input for it.
        // Overwriting its last_frame would lose that progress.
        if (!e.IsRunning() || _local_connect_status[i].Generation() == g) continue;
        _local_connect_status[i].last_frame = _sync.GetFrameCount();
        e.OnNewGeneration(g);
    }
    // Generation numbers are used on the frame scale, so the number is also the first frame to
    // report. Poll then reports the frames after it one by one.
    _next_report_frame = g;
    return kRbOk;
}

// The explicit request for manual starts and sessions with preferences. The game does not start
// here; that happens when the relay answers with a kStartGame event. Outside synchronising the
// call does nothing and still returns kRbOk.
int32_t Peer2PeerBackend::RequestStart() {
    if (_synchronizing) _relay->SendStartGameRequest(ConnectedMask());
    return kRbOk;
}

int32_t Peer2PeerBackend::SendChat(const char* text, int32_t target) {
    _relay->SendChat(text, target);
    return kRbOk;
}

int32_t Peer2PeerBackend::SetLocalPrefs(const uint8_t* bytes, int32_t length) {
    if (!_prefs_enabled) return kRbInvalidRequest;
    // Preferences are sent only before play. Later calls return kRbOk without sending anything, so
    // the result does not prove delivery.
    if (_synchronizing) {
        if (length > kRbMaxPrefs) return kRbPrefsTooLong;
        if (length < 0 || (length && !bytes)) return kRbInvalidRequest;
        _relay->SendPlayerPrefs(bytes, length);
    }
    return kRbOk;
}

int32_t Peer2PeerBackend::SetExtraLatency(int32_t ms) {
    for (auto& e : _endpoints)
        if (e->IsRunning()) e->SetLatency(ms);
    _relay->SetExtraLatency(ms);
    return kRbOk;
}

// Computes rates from counter differences between calls. The first call just records the counters,
// and a call within 500 ms leaves st as it was, so the caller can ask each frame and keep showing
// the previous figures.
void Peer2PeerBackend::UpdateStats(RollbackStats* st) {
    if (_num_players <= 0 || !st) return;
    const uint32_t now = Rollback_TimeMs();
    if (_stats_time == 0) {
        // Zero marks that no baseline exists, so a clock reading of 0 is stored as 1.
        _stats_time = now ? now : 1;
        _stats_bytes_sent = _udp.bytes_sent;
        _stats_bytes_recv = _udp.bytes_received;
        _stats_pk_sent = _udp.packets_sent;
        _stats_pk_recv = _udp.packets_received;
        return;
    }
    const uint32_t ms = now - _stats_time;
    if (ms < 500) return;
    // Bits per millisecond equal kilobits per second: 6000 bytes in 500 ms are 48000 / 500 = 96.
    // The 64-bit cast keeps the multiplication from overflowing.
    st->kbps_sent = (int32_t)((uint64_t)(_udp.bytes_sent - _stats_bytes_sent) * 8 / ms);
    st->kbps_received = (int32_t)((uint64_t)(_udp.bytes_received - _stats_bytes_recv) * 8 / ms);
    st->pps_sent = (int32_t)((uint64_t)(_udp.packets_sent - _stats_pk_sent) * 1000 / ms);
    st->pps_received = (int32_t)((uint64_t)(_udp.packets_received - _stats_pk_recv) * 1000 / ms);
    double sum = 0;
    for (int v : _fps_samples) sum += v;
    st->avg_fps = (int32_t)std::lround(sum / 10.0);
    st->rollback_frames = _sync.RollbackFrames();
    st->input_delay = _local_player >= 0 ? _sync.QueueFrameDelay(_local_player) : 0;
    st->waited_frames = _waited_frames;
    st->rejected_inputs = _sync.RejectedInputs();
    st->relay_rtt = (int32_t)_relay->AverageRtt();
    st->local_player = _local_player;
    st->num_player_records = _num_players - 1;
    st->players.clear();
    for (int i = 0; i < _num_players; ++i) {
        UdpProtocol& e = *_endpoints[(size_t)i];
        if (!e.HasTransport()) continue;
        st->players.push_back({i, e.LocalFrameAdvantage(), e.Rtt(), e.RemoteFps(), e.RemoteInputDelay()});
    }
    _stats_time = now;
    _stats_bytes_sent = _udp.bytes_sent;
    _stats_bytes_recv = _udp.bytes_received;
    _stats_pk_sent = _udp.packets_sent;
    _stats_pk_recv = _udp.packets_received;
}

// ---- spectator ----

SpectatorBackend::SpectatorBackend(SessionListener* l, const char*, int32_t inputSize, int32_t players,
                                   uint16_t localPort, const char* hostAddress, uint16_t hostPort)
    : _listener(l), _num_players(players < 1 ? 1 : players), _input_size(inputSize < 1 ? 1 : inputSize) {
    _udp.Init(localPort, &_poll, this);
    uint32_t addr = 0;
    const bool parsed = ParseAddress(hostAddress, &addr);
    if (!parsed) Rollback_Log("Failed to parse host address %s\n", hostAddress ? hostAddress : "");
    _host.Attach(&_udp, &_poll, 0, addr, hostPort, nullptr, nullptr, 0);
    // The host sends the inputs of all players as one record, so the expected size is players
    // times input size. It is set only if such a record fits a GameInput, the same condition under
    // which the playing side sends one.
    if (_num_players * _input_size <= kGameInputBytes) _host.SetExpectedInputSize(_num_players * _input_size);
    // Without a host address the spectator stays synchronising: nothing to send to.
    if (parsed) _host.StartSync();
    // A frame of -1 is below any frame asked for, so ReadInputs reports a slot as not yet received
    // until input arrives.
    for (auto& in : _inputs) in.frame = -1;
}

SpectatorBackend::~SpectatorBackend() = default;

void SpectatorBackend::OnMsg(const sockaddr_in& from, const uint8_t* bytes, int len) {
    if (_host.Owns(from, bytes, len)) _host.Receive(bytes, len);
}

// Passes host events on to the listener and files inputs by frame. Playback is separate: received
// inputs wait in the ring until ReadInputs asks for them, so the spectator may lag behind the
// host.
void SpectatorBackend::HandleEvents() {
    UdpEvent e;
    while (_host.PopEvent(&e)) {
        SessionEvent s;
        switch (e.type) {
        case UdpEvent::Connected: _listener->OnEvent(SessionEvent(kEvConnected)); break;
        case UdpEvent::Synchronizing:
            s.code = kEvSynchronizing;
            s.u.synchronizing.count = e.count;
            s.u.synchronizing.total = e.total;
            _listener->OnEvent(s);
            break;
        case UdpEvent::Synchronized:
            // The handshake result counts once. A later Synchronized event sends neither event
            // again.
            if (_synchronizing) {
                _listener->OnEvent(SessionEvent(kEvSynchronized));
                _listener->OnEvent(SessionEvent(kEvRunning));
                _synchronizing = false;
            }
            break;
        case UdpEvent::Input:
            _host.PostInputAck();
            // The slot is the frame modulo kRing, so a new frame replaces the one kRing frames
            // older. A negative frame would give a negative index and is not stored.
            if (e.input.frame >= 0) _inputs[e.input.frame % kRing] = e.input;
            break;
        case UdpEvent::Disconnected: _listener->OnEvent(SessionEvent(kEvDisconnected)); break;
        case UdpEvent::NetworkInterrupted:
            s.code = kEvInterrupted;
            s.u.interrupted.disconnect_timeout = e.disconnect_timeout;
            _listener->OnEvent(s);
            break;
        case UdpEvent::NetworkResumed: _listener->OnEvent(SessionEvent(kEvResumed)); break;
        default: break;
        }
    }
}

int32_t SpectatorBackend::Poll() {
    _poll.Pump();
    HandleEvents();
    return kRbOk;
}

// Delivers frames strictly in order. _next_frame moves on only after success, so a failed call can
// be repeated for the same frame.
int32_t SpectatorBackend::ReadInputs(uint8_t* values, int32_t size, int32_t* disconnected) {
    if (_synchronizing) return kRbNotSynchronized;
    const GameInput& in = _inputs[_next_frame % kRing];
    // A lower number in the slot means the frame has not arrived, so waiting helps. A higher one
    // means it was overwritten: when frame 10 is wanted and the slot holds 10 + kRing, frame 10 is
    // gone for good.
    if (in.frame < _next_frame) return kRbPredictionBarrier;
    if (in.frame > _next_frame) return kRbNoFrame;
    const int need = _input_size * _num_players;
    if (size < need || !values) return kRbInvalidRequest;
    // A GameInput holds at most kGameInputBytes, so the copy stops there and the rest of the
    // caller's range is zeroed, leaving no stale bytes.
    const int have = std::min(need, kGameInputBytes);
    memcpy(values, in.bits, (size_t)have);
    if (need > have) memset(values + have, 0, (size_t)(need - have));
    if (disconnected) *disconnected = 0;
    ++_next_frame;
    return kRbOk;
}

int32_t SpectatorBackend::EndFrame() {
    // ReadInputs has already advanced _next_frame, so the frame just finished is one less.
    Rollback_Log("End of frame (%d)...\n", _next_frame - 1);
    _poll.Pump();
    HandleEvents();
    return kRbOk;
}
