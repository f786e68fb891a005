// Per-endpoint history of the local frame advantage, turned into a number of
// frames the local game should wait to stay in step with its peer.
#pragma once
#include "rollback/lib/GameInput.h"

class FrameTimeSync {
public:
    static constexpr int kWindow = 40;
    static constexpr int kInputs = 10;
    void RecordFrame(const GameInput& input, int localAdvantage);
    int RecommendWait(bool requireIdleInput);
    // Test access to the window.
    void SetAdvantage(int index, int value) { _local[index % kWindow] = value; }

private:
    int _local[kWindow] = {};
    GameInput _last_inputs[kInputs];
};
