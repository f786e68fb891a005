// What the debug overlay's Audio window shows of the engine: copies of the
// blocks the mixer made since its last position update, and a snapshot of
// the voices (sources) of the current context. Capturing costs nothing until
// the overlay asks for it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct AudioMixBuffer {
    std::vector<uint8_t> data;  // interleaved channels
    int32_t samples = 0;        // over all channels
    int32_t channels = 0;
    int32_t bytes = 0;          // per sample: 2 (16-bit integers) or 4 (floats)
};

struct AudioVoiceInfo {
    int32_t source = 0;
    int32_t buffer = 0;     // id of the buffer playing, 0 for none
    std::string name;       // that buffer's label
    int32_t processed = 0;
    int32_t queued = 0;
    int32_t gain = 0;       // percent
    int32_t position = 0;   // frame in the buffer
    int32_t state = 0;      // 1 playing, 2 paused, 3 stopped, 0 not started
};

// One source as the audio debug page lists it.
struct AudioSourceInfo {
    int32_t source = 0;
    int32_t buffer = -1;            // id of the current buffer, -1 for none
    std::string label = "none";     // that buffer's label
    std::vector<int32_t> queue;     // ids of the queued buffers, oldest first
    int32_t processed = 0;
    int32_t queued = 0;
    int32_t gain = 0;               // times 65535
    int32_t position = 0;           // frame in the buffer
    double seconds = 0;             // the same position in seconds
    int32_t state = 0;              // 0 initial, 1 playing, 2 paused, 3 stopped
};
// False when there is no audio context.
bool Audio_GetSourceInfo(std::vector<AudioSourceInfo>* out);

// Turns the copying of mixed blocks on or off (the Audio window while open).
void Audio_SetMixCapture(bool on);
// The blocks of the last mixing pass (nothing while capture is off).
void Audio_MixBuffers(std::vector<AudioMixBuffer>* out);
// False when there is no audio context.
bool Audio_GetVoiceSnapshot(std::vector<AudioVoiceInfo>* out);

// The mixer's side (mixing thread).
void Audio_CaptureMixBlock(const void* out, int32_t frames, int32_t channels, int32_t bytes);
void Audio_PublishMixBlocks();
