// Frame-advantage window and the recommended wait.
#include "rollback/lib/TimeSync.h"

#include <cmath>

#include "rollback/lib/Rollback_Diag.h"

// Averages the last 40 local frame advantages into a number of frames to wait; RecordFrame fills
// both rings by frame number and RecommendWait reads them.
void FrameTimeSync::RecordFrame(const GameInput& input, int localAdvantage) {
    if (input.frame < 0) return;
    _last_inputs[input.frame % kInputs] = input;
    _local[input.frame % kWindow] = localAdvantage;
}

int FrameTimeSync::RecommendWait(bool requireIdleInput) {
    int32_t sum = 0;
    for (int v : _local) sum = (int32_t)((uint32_t)sum + (uint32_t)v);
    // A sum of 100 gives 2.5, which rounds to a wait of 3. Averages that round to 2 or less ask
    // for none, and 9 is the most.
    const int a = (int)std::lround((float)sum / 40.0f);
    if (a <= 2) return 0;
    const int capped = a > 9 ? 9 : a;
    if (!requireIdleInput) return capped;
    for (int p = 1; p < kInputs; ++p) {
        const GameInput& x = _last_inputs[p];
        const GameInput& y = _last_inputs[0];
        const bool same = x.size == y.size && (x.size == 0 || x.Equals(y, true));
        if (!same) {
            Rollback_Log("iteration %d:  rejecting due to input stuff at position %d...!!!\n", a, p);
            return 0;
        }
    }
    return capped;
}
