// Single-player and sync-test back ends.
#include "rollback/lib/LocalBackends.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rollback/lib/Rollback_Diag.h"

// Runs a session inside the process, with no peer to wait for. A poll moves the back end to
// running and raises kEvRunning once, and until then SubmitInput is refused. Inputs submitted
// between frames are merged by OR, handed out by ReadInputs and cleared by EndFrame. The sync test
// adds a second pass: EndFrame keeps the new state and inputs, restores the last verified frame,
// has the listener advance again with _resimulating set, and compares the two checksums.
void LocalBackend::PollStart() {
    if (_running) return;
    // Without manual start or preferences the first poll starts the session; with either one it
    // waits for RequestStart.
    if (!_start_requested && (_manual_start || _prefs_enabled)) return;
    // Set before the event, so a handler that submits input at once is already accepted.
    _running = true;
    _listener->OnEvent(SessionEvent(kEvRunning));
}

int32_t LocalBackend::RequestStart() {
    // With preferences enabled, a start needs one successful SendPrefs first. The request itself
    // raises no event; the next PollStart does.
    if (_prefs_enabled && !_prefs_set) return kRbInvalidRequest;
    _start_requested = true;
    return kRbOk;
}

int32_t LocalBackend::SendPrefs(const uint8_t* bytes, int32_t length, int32_t player) {
    if (!_prefs_enabled || _running) return kRbInvalidRequest;
    // Tested before the pointer, so an oversized length gets its own code even when bytes is null.
    if (length > kRbMaxPrefs) return kRbPrefsTooLong;
    if (length < 0 || (length > 0 && !bytes)) return kRbInvalidRequest;
    SessionEvent ev(kEvPlayerPrefs);
    ev.u.prefs.player = player;
    ev.u.prefs.length = length;
    if (length) memcpy(ev.u.prefs.data, bytes, (size_t)length);
    _listener->OnEvent(ev);
    // Set after the event, so a RequestStart made inside the handler of the first preferences is
    // still refused.
    _prefs_set = true;
    return kRbOk;
}

int32_t LocalBackend::SendChat(const char* text, int32_t target) {
    SessionEvent ev(kEvChat);
    ev.u.chat.from = 0;
    ev.u.chat.to = target;
    // A null text becomes an empty one, and a long text is cut to the field with its terminator
    // kept.
    snprintf(ev.u.chat.text, sizeof ev.u.chat.text, "%s", text ? text : "");
    _listener->OnEvent(ev);
    return kRbOk;
}

// ---- single player ----

int32_t SinglePlayerBackend::RegisterPlayer(const RollbackPlayer& player, int32_t* handle) {
    if (player.player_num != 1) return kRbPlayerOutOfRange;
    if (handle) *handle = 0;
    return kRbOk;
}

int32_t SinglePlayerBackend::SubmitInput(int32_t, const uint8_t* bytes, int32_t size) {
    if (!Running()) return kRbNotSynchronized;
    if (size < 0 || size > kGameInputBytes || (size && !bytes)) return kRbInvalidRequest;
    // Several submits in one frame add up: 0x01 followed by 0x04 reads back as 0x05 until EndFrame
    // clears it.
    for (int i = 0; i < size; ++i) _input[i] |= bytes[i];
    return kRbOk;
}

int32_t SinglePlayerBackend::ReadInputs(uint8_t* values, int32_t size, int32_t* disconnected) {
    if (size < 0) return kRbInvalidRequest;
    const int32_t n = size < kGameInputBytes ? size : kGameInputBytes;
    memcpy(values, _input, (size_t)n);
    // A caller's buffer larger than the record gets zeros in its tail, not stale bytes.
    if (size > n) memset(values + n, 0, (size_t)(size - n));
    if (disconnected) *disconnected = 0;
    return kRbOk;
}

int32_t SinglePlayerBackend::EndFrame() {
    ++_frame;
    memset(_input, 0, sizeof _input);
    return kRbOk;
}

// ---- sync test ----

SyncTestBackend::SyncTestBackend(SessionListener* l, const char*, int32_t players, int32_t inputSize, bool manualStart,
                                 bool prefsEnabled)
    : LocalBackend(l, manualStart, prefsEnabled), _num_players(players), _input_size(inputSize) {
    SyncConfig cfg;
    cfg.listener = l;
    cfg.num_prediction_frames = 8;
    _sync.Configure(cfg);
    // Records hold at most 30 bytes; a larger per-player size is cut to it.
    if (_input_size < 1) _input_size = 1;
    if (_input_size > kGameInputBytes) _input_size = kGameInputBytes;
    if (_num_players < 0) _num_players = 0;
    GameInput zero;
    zero.Init(nullptr, _input_size);
    // Both lists hold one record per player from the start, because SubmitInput and ReadInputs
    // index them by handle without a further size check.
    _current.assign((size_t)_num_players, zero);
    _last = _current;
}

SyncTestBackend::~SyncTestBackend() = default;

int32_t SyncTestBackend::RegisterPlayer(const RollbackPlayer& player, int32_t* handle) {
    if (player.player_num < 1 || player.player_num > _num_players) return kRbPlayerOutOfRange;
    if (handle) *handle = player.player_num - 1;
    return kRbOk;
}

int32_t SyncTestBackend::SubmitInput(int32_t handle, const uint8_t* bytes, int32_t size) {
    if (!Running()) return kRbNotSynchronized;
    if (handle < 0 || handle >= _num_players) return kRbPlayerOutOfRange;
    if (size < 0 || size > kGameInputBytes || (size && !bytes)) return kRbInvalidRequest;
    for (int i = 0; i < size; ++i) _current[(size_t)handle].bits[i] |= bytes[i];
    return kRbOk;
}

int32_t SyncTestBackend::ReadInputs(uint8_t* values, int32_t size, int32_t* disconnected) {
    if (_resimulating) {
        // The second pass must see exactly what the first one saw, so it replays the inputs
        // EndFrame saved and leaves _current and rand() alone.
        _last = _saved_inputs;
    } else {
        // No EndFrame comes ahead of frame 0, so its state is stored here while the count is still
        // 0.
        if (_sync.GetFrameCount() == 0) _sync.StoreFrame();
        // Player 0 keeps the submitted input; the other players' bytes are overwritten, whatever
        // was submitted for them.
        if (_random_inputs)
            for (int p = 1; p < _num_players; ++p)
                for (int i = 0; i < _input_size; ++i) _current[(size_t)p].bits[i] = (uint8_t)rand();
        _last = _current;
    }
    const int32_t need = _num_players * _input_size;
    if (size < need) return kRbInvalidRequest;
    for (int p = 0; p < _num_players; ++p)
        memcpy(values + p * _input_size, _last[(size_t)p].bits, (size_t)_input_size);
    if (disconnected) *disconnected = 0;
    return kRbOk;
}

int32_t SyncTestBackend::EndFrame() {
    const int f0 = _sync.GetFrameCount();
    _sync.StepFrame();
    const int n = _sync.GetFrameCount();
    for (auto& in : _current) memset(in.bits, 0, sizeof in.bits);
    // The EndFrame of the second pass stops here. Going on would overwrite the saved values it is
    // to be compared with and start yet another pass.
    if (_resimulating || _sync.Failed()) return kRbOk;

    _saved_frame = n;
    _saved_inputs = _last;
    const SavedFrame& s = _sync.LastStoredFrame();
    // A copy is taken because the second pass stores this frame again, and both versions are
    // needed if the checksums differ.
    _saved_state.assign(s.state, s.state + s.state_size);
    _saved_checksum = s.checksum;

    // After SyncOnFrame at frame 10, the steps 10 to 11 and 11 to 12 are accepted without a second
    // pass, and the step to 13 restores 12. The initial -1 exempts the step from frame 0 in the
    // same way.
    if (f0 == _unchecked_frame || f0 == _unchecked_frame + 1) {
        _last_verified = n;
        return kRbOk;
    }
    if (n <= _last_verified) return kRbOk;

    if (!_sync.RestoreFrame(_last_verified)) return kRbOk;
    _resimulating = true;
    _listener->AdvanceFrame();
    _resimulating = false;
    if (_sync.Failed()) return kRbOk;

    // A single AdvanceFrame must lead from the restored frame back to the saved one, or the
    // checksums would belong to different frames.
    if (_sync.GetFrameCount() != _saved_frame) {
        const std::string line = "Frame number " + std::to_string(_sync.GetFrameCount()) +
                                 " does not match saved frame number " + std::to_string(_saved_frame);
        Rollback_PrintError(line.c_str());
        Rollback_Break();
    }
    const SavedFrame& now = _sync.LastStoredFrame();
    if (now.checksum != _saved_checksum) {
        _listener->LogState("state-original.log", _saved_state.data(), (int)_saved_state.size());
        _listener->LogState("state-rollback.log", now.state, now.state_size);
        _listener->CompareStates(_saved_state.data(), (int)_saved_state.size(), now.state, now.state_size);
        const std::string line = "Checksum for frame " + std::to_string(n) + " does not match saved (" +
                                 std::to_string((int32_t)now.checksum) + " != " +
                                 std::to_string((int32_t)_saved_checksum) + ")";
        Rollback_PrintError(line.c_str());
        Rollback_Break();
    }
    _last_verified = n;
    return kRbOk;
}

int32_t SyncTestBackend::ConfirmedFrame() {
    // Outside the second pass the count is one past the last finished frame, so 5 gives 4 and 0 is
    // held at 0; during it, 5 gives 5.
    const int f = _resimulating ? _sync.GetFrameCount() : _sync.GetFrameCount() - 1;
    return f < 0 ? 0 : f;
}
