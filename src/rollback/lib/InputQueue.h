// The inputs of one player, one record per frame in a ring of 128, with the
// player's input delay, padding, prediction and generations.
#pragma once
#include <vector>

#include "rollback/lib/GameInput.h"

class InputQueue {
public:
    static constexpr int kLength = 128;
    explicit InputQueue(int inputSize = 4);
    void Reset(int id, int inputSize);
    void StartAt(int frame);
    void SetStartGeneration(int generation, int frame);
    int LastConfirmedFrame() const;
    int FirstIncorrectFrame() const { return _first_incorrect_frame; }
    int FrameDelay() const { return _frame_delay; }
    void SetFrameDelay(int delay);
    void AdjustFrameDelay(int target);
    void ClearPrediction(int frame);
    // Drops the prediction and any error it found (a received state replaces
    // everything before it).
    void ForgetPrediction() { _prediction.frame = _first_incorrect_frame = _requested_frame = -1; }
    void DiscardFrom(int startFrame, int generation);
    bool ReadConfirmed(int requested_frame, GameInput* out) const;
    bool ReadInput(int generation, int frame, GameInput* out);
    // Stores the input (after the delay); returns the records stored, padding
    // first, or an empty list when the input was dropped.
    std::vector<GameInput> Push(GameInput input);
    // True when Push of an input from outside keeps every invariant of the
    // queue (it may still be dropped as too early); used to refuse bad peers.
    bool CanPush(const GameInput& input) const;
    void Dump() const;
    int FirstReadableFrame() const { return _first_readable_frame; }
    const GameInput& Prediction() const { return _prediction; }

private:
    int PrepareForFrame(int generation, int frame, std::vector<GameInput>* padding);
    void StoreInput(GameInput input, int frame_number);
    static int ClampDelay(int delay);

    int _id = -1;
    bool _first_frame = true;
    int _first_readable_frame = -1;
    int _last_user_added_frame = -1;
    int _last_user_added_generation = -1;
    int _last_added_frame = -1;
    int _last_added_frame_generation = -1;
    int _first_incorrect_frame = -1;
    int _requested_frame = -1;
    int _frame_delay = 0;
    GameInput _inputs[kLength];
    GameInput _prediction;
};
