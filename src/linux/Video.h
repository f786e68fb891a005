// Video playback: one clip at a time, decoded by FFmpeg libraries loaded at
// run time, its picture uploaded into a luma and a chroma surface when the
// game asks and its sound fed to an audio play queue.
//
// The player lives in the host layer; what it needs from higher areas (play
// queues and voices, runner buffers, asynchronous events, surfaces) reaches
// it through VideoServices, which the start-up wiring installs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct VideoServices {
    // Play queue of 16-bit signed samples; -1 when none could be made.
    int (*createPlayQueue)(int rate, int channels) = nullptr;
    void (*freePlayQueue)(int queue) = nullptr;
    // Queues `length` bytes of the buffer; answers the queue's buffer count.
    int (*queueBuffer)(int queue, int buffer, int length) = nullptr;
    int (*queuedBufferCount)(int queue) = nullptr;
    // Starts a voice on the queue (priority 10, no loop); its id or -1.
    int (*playQueue)(int queue, double gain) = nullptr;
    void (*stopVoice)(int voice) = nullptr;
    bool (*voicePlaying)(int voice) = nullptr;
    void (*setVoiceGain)(int voice, double gain) = nullptr;
    // Runner buffers of kind fast, alignment 1.
    int (*createBuffer)(int size) = nullptr;
    void (*freeBuffer)(int buffer) = nullptr;
    // Copies the bytes to the start of the buffer.
    bool (*fillBuffer)(int buffer, const void* bytes, int length) = nullptr;
    // Posts the asynchronous video event with the map {"type": type}.
    void (*postEvent)(const char* type) = nullptr;
    // A plane surface (1 plane: 8-bit red, 2: 8-bit red and green); its id or -1.
    int (*createPlaneSurface)(int width, int height, int planes) = nullptr;
    void (*freeSurface)(int surface) = nullptr;
    // Binds the surface's texture for an upload; false when it has none.
    bool (*bindSurfaceTexture)(int surface) = nullptr;
};

void Video_SetServices(const VideoServices& services);
// Closes an open video (game end and shutdown).
void Video_Shutdown();
// Hands the video builtins' handlers to the builtin table (by name).
void Video_ProvideBuiltins();

// Tests: the library file names tried in loading order (avcodec, avformat,
// avutil, swscale, swresample); null restores the defaults. A list shorter
// than five leaves the rest missing. Also forgets libraries already loaded.
void Video_SetLibraryNames(const std::vector<std::string>* names);
