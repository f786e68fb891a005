// The two back ends that run inside the process: single player (the rollback
// interface without saving) and the sync test (every frame re-run once from
// the state saved before it, checksums compared).
#pragma once
#include <vector>

#include "rollback/lib/Sync.h"

// What the local back ends share: start options, chat and preference
// events, and the operations that succeed without doing anything.
class LocalBackend : public Backend {
public:
    LocalBackend(SessionListener* l, bool manualStart, bool prefsEnabled)
        : _listener(l), _manual_start(manualStart), _prefs_enabled(prefsEnabled) {}
    int32_t Poll() override {
        PollStart();
        return kRbOk;
    }
    int32_t DropPlayer(int32_t) override { return kRbOk; }
    // Succeeds without writing to the stats, so the caller's structure keeps what it held.
    int32_t QueryStats(RollbackNetworkStats*, int32_t) override { return kRbOk; }
    int32_t RequestStart() override;
    int32_t SendChat(const char* text, int32_t target) override;
    // The local player is always reported as player 0 here; the sync test can name another through
    // SetPlayerPrefs.
    int32_t SetLocalPrefs(const uint8_t* b, int32_t n) override { return SendPrefs(b, n, 0); }
    bool Running() const { return _running; }

protected:
    void PollStart();
    int32_t SendPrefs(const uint8_t* bytes, int32_t length, int32_t player);

    // Borrowed, not deleted here, and called without a null test, so it must be valid for as long
    // as the back end is used.
    SessionListener* _listener;
    bool _running = false;
    bool _manual_start;
    bool _prefs_enabled;
    bool _prefs_set = false;
    // Stays set once requested; PollStart reads it on a later poll.
    bool _start_requested = false;
};

// Keeps a single input record and a frame counter; since no state is saved, nothing is ever
// restored or run twice.
class SinglePlayerBackend : public LocalBackend {
public:
    SinglePlayerBackend(SessionListener* l, bool manualStart, bool prefsEnabled)
        : LocalBackend(l, manualStart, prefsEnabled) {}
    int32_t RegisterPlayer(const RollbackPlayer& player, int32_t* handle) override;
    int32_t SubmitInput(int32_t handle, const uint8_t* bytes, int32_t size) override;
    int32_t ReadInputs(uint8_t* values, int32_t size, int32_t* disconnected) override;
    int32_t EndFrame() override;
    int32_t SyncOnFrame(bool) override { return kRbOk; }
    int32_t ConfirmedFrame() override { return _frame; }

private:
    // Starts at -1 so that the first EndFrame makes frame 0 the confirmed one.
    int32_t _frame = -1;
    uint8_t _input[kGameInputBytes] = {};
};

// EndFrame is re-entered through the listener while _resimulating is set, so a change to
// ReadInputs or EndFrame has to hold for both passes.
class SyncTestBackend : public LocalBackend {
public:
    SyncTestBackend(SessionListener* l, const char* game, int32_t players, int32_t inputSize, bool manualStart,
                    bool prefsEnabled);
    ~SyncTestBackend() override;
    int32_t RegisterPlayer(const RollbackPlayer& player, int32_t* handle) override;
    int32_t SubmitInput(int32_t handle, const uint8_t* bytes, int32_t size) override;
    int32_t ReadInputs(uint8_t* values, int32_t size, int32_t* disconnected) override;
    int32_t EndFrame() override;
    int32_t SetRandomInputs(bool on) override {
        _random_inputs = on;
        return kRbOk;
    }
    int32_t SyncOnFrame(bool) override {
        // Marks the current frame; EndFrame skips the comparison for the step from it and for the
        // one after.
        _unchecked_frame = _sync.GetFrameCount();
        return kRbOk;
    }
    int32_t SetPlayerPrefs(const uint8_t* b, int32_t n, int32_t player) override { return SendPrefs(b, n, player); }
    int32_t ConfirmedFrame() override;

private:
    Sync _sync;
    int32_t _num_players;
    int32_t _input_size;
    // The frame the next second pass restores; it moves forward only when a step was exempted or
    // its comparison has been made.
    int32_t _last_verified = 0;
    int32_t _unchecked_frame = -1;
    bool _resimulating = false;
    bool _random_inputs = true;
    // Collects submits for the coming frame. ReadInputs copies it to _last, and EndFrame copies
    // that to _saved_inputs for the replay.
    std::vector<GameInput> _current;
    std::vector<GameInput> _last;
    std::vector<GameInput> _saved_inputs;
    int32_t _saved_frame = 0;
    uint32_t _saved_checksum = 0;
    std::vector<uint8_t> _saved_state;
};
