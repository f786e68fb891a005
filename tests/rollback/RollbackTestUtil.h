// A small deterministic game for the rollback tests: integer bodies pushed by
// each player's input, saved and loaded as plain bytes through the listener.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "rollback/lib/RollbackSession.h"
#include "rollback/lib/Sync.h"

namespace rbtest {

// Every member is an int32_t, so the struct has no padding and its raw bytes can be copied and
// checksummed as the whole state. The arrays hold at most four players.
struct Bodies {
    int32_t frame = 0;
    int32_t x[4] = {}, y[4] = {}, vx[4] = {}, vy[4] = {};
    // Only the first byte of each player's input is used: bits 0 and 1 push x, bits 2 and 3 push
    // y, and the high four bits are added to x.
    void Step(const uint8_t* in, int players, int inputSize) {
        for (int p = 0; p < players; ++p) {
            const uint8_t b = in[p * inputSize];
            vx[p] += (b & 1) - ((b >> 1) & 1);
            // The drag tests the old speed: at 9 with bit 2 held, +1 and -1 cancel, so upward
            // speed stops at 9. Downward speed has no such limit.
            vy[p] += ((b >> 2) & 1) - ((b >> 3) & 1) - (vy[p] > 8 ? 1 : 0);
            x[p] = (x[p] + vx[p] * 3 + (b >> 4)) % 100003;
            y[p] = (y[p] * 7 + vy[p] + p) % 65521;
        }
        ++frame;
    }
};

// Same input for (player, frame) in every run.
inline uint8_t InputFor(int player, int frame) {
    // Unsigned arithmetic lets the product wrap. Pairs repeat once frames reach 7919: player 0 at
    // frame 7919 gets the same byte as player 1 at frame 0.
    uint32_t h = (uint32_t)(player * 7919 + frame) * 2654435761u;
    h ^= h >> 15;
    return (uint8_t)(h * 2246822519u >> 24);
}

class TestGame : public SessionListener {
public:
    RollbackSession* session = nullptr;
    Bodies state;
    int players = 2, inputSize = 1;
    bool nondeterministic = false;
    bool failSave = false, failLoad = false;
    std::vector<SessionEvent> events;
    std::map<int, uint32_t> savedChecksums;  // frame -> checksum of its last save
    std::vector<std::string> logged;
    // live is allocations minus frees, so it returns to 0 once every buffer is given back.
    int live = 0, compared = 0, advanced = 0;

    bool SaveState(uint8_t** buffer, int* len, uint8_t** aux, int* auxValue) override {
        if (failSave) return false;
        *buffer = AllocBuffer(sizeof state);
        memcpy(*buffer, &state, sizeof state);
        *len = sizeof state;
        *aux = nullptr;
        *auxValue = 0;
        // Saving a frame again after a rollback replaces its entry, so the latest simulation of
        // that frame counts.
        savedChecksums[state.frame] = Rollback_Fletcher32(*buffer, sizeof state);
        return true;
    }
    bool CompressState(const uint8_t* b, int n, uint8_t** out, int* outLen) override {
        *out = AllocBuffer(n);
        memcpy(*out, b, (size_t)n);
        *outLen = n;
        return true;
    }
    bool LoadState(const uint8_t* b, int n, uint8_t*, int) override {
        // Refusing before the copy leaves the current state untouched.
        if (failLoad || n != (int)sizeof state) return false;
        memcpy(&state, b, sizeof state);
        return true;
    }
    bool DecompressState(const uint8_t* b, int n, uint8_t** out, int* outLen) override {
        return CompressState(b, n, out, outLen);
    }
    void LogState(const char* name, const uint8_t*, int) override { logged.push_back(name); }
    void CompareStates(const uint8_t*, int, const uint8_t*, int) override { ++compared; }
    uint8_t* AllocBuffer(int size) override {
        ++live;
        return (uint8_t*)malloc((size_t)(size > 0 ? size : 1));
    }
    void FreeBuffer(uint8_t* b) override {
        --live;
        free(b);
    }
    bool AdvanceFrame() override {
        ++advanced;
        return RunFrame();
    }
    bool OnEvent(const SessionEvent& ev) override {
        events.push_back(ev);
        return true;
    }
    bool AllPlayersReady() override { return true; }

    // Reads the inputs, steps the bodies and ends the frame.
    bool RunFrame() {
        uint8_t in[kRbMaxText] = {};
        int32_t mask = 0;
        // A refused read neither steps the bodies nor ends the frame.
        if (session->ReadInputs(in, (int32_t)sizeof in, &mask) != kRbOk) return false;
        state.Step(in, players, inputSize);
        // rand() lies outside the saved state, so a re-run can differ, though equal draws still
        // match.
        if (nondeterministic) state.x[0] += rand() % 3;
        session->EndFrame();
        return true;
    }
    bool HasEvent(int code) const {
        for (const auto& e : events)
            if (e.code == code) return true;
        return false;
    }
};

}  // namespace rbtest
