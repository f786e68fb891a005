// Replaying a game's input frame by frame.
//
// The legacy input file ("-record" / "-playback" on the command line) holds
// the whole frame input state raw, one 5,146-byte record per frame and no
// header. The input recorder (wlv_* builtins) records chosen parts of the
// state into a buffer after a header that captures the random generator,
// saves it zlib-compressed in the save area, and plays a saved recording
// back over the live input, ending with a system event (subtype 75,
// "ReplayPlaybackStopped"). Both run inside IO_Update on the main thread.
//
// A recording is outside input: every read is bounded by the inflated
// length, so a short or edited file ends playback cleanly.
#pragma once
#include <cstdint>
#include <string>

struct InputState;

constexpr int32_t kInputRecordVersion = 20817;
constexpr int32_t kLegacyFrameBytes = 5146;
constexpr int32_t kRecordDeviceBytes = 84;
constexpr int32_t kRecordKeyboardBytes = 3092;

class CInputRecorder {
public:
    static void StartRecording(int32_t flags);
    static void SaveRecording(const char* fileName);
    // Loads from the bundle, else the save area; restores the random
    // generator. The bytes form is what the file reader hands over.
    static void LoadPlayback(const char* fileName);
    static void LoadPlaybackBytes(const uint8_t* bytes, int32_t length);
    static void StartPlayback();
    static void RecordFrame();
    static void PlaybackFrame();
    // Called by IO_Poll once per frame: records or plays.
    static void Update();
    // Back to idle with no buffers (tests, shutdown).
    static void Reset();

    static bool IsRecording();
    static bool IsPlaying();
    static int32_t FrameCount();
    static int32_t FrameIndex();
    // Bytes of one frame block for the flags.
    static int32_t FrameBytes(int32_t flags);
};

// The legacy file: opened by IO_Init from the run options, closed by
// IO_Shutdown; installs the IO_Update hooks while a file is open.
void InputLegacy_Open(const std::string& recordFile, const std::string& playbackFile);
void InputLegacy_Close();
// One record of the frame state (kLegacyFrameBytes) and back; the read
// answers false when fewer bytes are given.
void InputLegacy_EncodeFrame(const InputState& s, uint8_t* out);
bool InputLegacy_DecodeFrame(const uint8_t* in, int32_t length, InputState* s);

// Provides the wlv_* builtins.
void InputRecorder_ProvideBuiltins();
