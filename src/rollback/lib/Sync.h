// The rollback synchroniser: frame counter, ring of 22 saved frames with
// checksums, one input queue per player, the prediction barrier, rollback
// and re-simulation, and the all-players frame synchronisation.
#pragma once
#include <cstdint>
#include <vector>

#include "rollback/lib/InputQueue.h"
#include "rollback/lib/RollbackSession.h"

// One entry of a back end's per-player connect-status table: word bit 0 is
// "disconnected", bits 1-31 the generation (read with the sign kept).
struct ConnectStatus {
    int32_t word = 0;
    int32_t last_frame = -1;
    bool Disconnected() const { return word & 1; }
    int32_t Generation() const { return word >> 1; }
    void SetGeneration(int32_t g) { word = (int32_t)(((uint32_t)g << 1) | (uint32_t)(word & 1)); }
    void SetDisconnected(bool d) { word = d ? (word | 1) : (word & ~1); }
};

// Fletcher-32 over little-endian signed 16-bit words (odd tail byte unsigned).
uint32_t Rollback_Fletcher32(const uint8_t* data, size_t len);

struct SyncConfig {
    SessionListener* listener = nullptr;
    int32_t num_prediction_frames = 0;
    int32_t num_players = 0;
    int32_t input_size = 0;
};

struct SavedFrame {
    uint8_t* state = nullptr;
    int32_t state_size = 0;
    uint8_t* aux = nullptr;
    int32_t aux_value = 0;
    int32_t frame = -1;
    int32_t generation = -1;
    uint32_t checksum = 0;
};

class Sync {
public:
    static constexpr int kMaxFrames = 22;
    explicit Sync(const ConnectStatus* connectStatus = nullptr) : _connect_status(connectStatus) {}
    ~Sync();
    Sync(const Sync&) = delete;
    Sync& operator=(const Sync&) = delete;

    void Configure(const SyncConfig& config);
    void ResetQueue(int player);
    void StartQueueAt(int player, int frame);
    void SetQueueStartGeneration(int player, int generation, int frame);
    void SetQueueFrameDelay(int player, int delay);
    void AdjustQueueFrameDelay(int player, int target);
    int QueueFrameDelay(int player) const;
    void SetFrameCount(int f) { _framecount = f; }
    int GetFrameCount() const { return _framecount; }
    void SetGeneration(int g) { _generation = g; }
    int GetGeneration() const { return _generation; }
    void SetLastConfirmedFrame(int f) { _last_confirmed_frame = f; }
    int LastConfirmedFrame() const { return _last_confirmed_frame; }
    int LastSavedFrame() const { return _last_saved_frame; }
    bool InRollback() const { return _resimulating; }
    int RollbackFrames() const { return _rollback_frames; }
    int RejectedInputs() const { return _rejected_inputs; }
    int NumPlayers() const { return _config.num_players; }
    // A save or load the listener refused; the game was told with event 1012.
    bool Failed() const { return _failed; }

    int32_t PushLocalInput(int player, GameInput input, const std::vector<bool>& active,
                           std::vector<GameInput>* stored);
    void PushRemoteInput(int player, const GameInput& input);
    // False when a peer's input would break the queue (it is then dropped).
    bool CanPushRemote(int player, const GameInput& input) const;
    int32_t GatherInputs(uint8_t* values, int size);
    int32_t GatherConfirmedInputs(uint8_t* values, int size, int frame);
    void StepFrame();
    void StoreFrame();
    bool RestoreFrame(int frame);
    uint32_t StoreReceivedFrame(int generation, int frame, const uint8_t* data, int size);
    void CheckPredictions();
    bool FindFirstIncorrect(int* frame);
    void Resimulate(int seek_to);
    void ClearAllPredictions(int frame);
    void ForgetAllPredictions() {
        for (auto& q : _queues) q.ForgetPrediction();
    }
    bool SyncOnFrame(bool newGeneration, const std::vector<bool>& active);
    int MinConfirmedFrame(const std::vector<bool>& active);
    const SavedFrame& LastStoredFrame() const;
    const SavedFrame& StoredFrame(int frame) const;
    bool StoredChecksum(int frame, uint32_t* out) const;
    InputQueue* Queue(int player) { return player >= 0 && player < (int)_queues.size() ? &_queues[player] : nullptr; }

private:
    void Fail(const char* text);
    void ReleaseSlot(SavedFrame& s);

    const ConnectStatus* _connect_status;
    SessionListener* _listener = nullptr;
    SavedFrame _frames[kMaxFrames];
    int _last_saved_frame = -1;
    SyncConfig _config;
    bool _resimulating = false;
    int _last_confirmed_frame = -1;
    int _generation = 0;
    int _reset_on_frame = -1;
    int _rerun_frame = -1;
    int _framecount = 0;
    int _prediction_limit = 0;
    int _rollback_frames = 0;
    int _rejected_inputs = 0;
    bool _failed = false;
    std::vector<InputQueue> _queues;
};
