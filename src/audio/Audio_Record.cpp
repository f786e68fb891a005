// Recorders over the capture devices of the audio API.
#include "audio/Audio_Record.h"

#include <cstring>
#include <string>
#include <vector>

#include "audio/AL_Api.h"
#include "audio/AL_Device.h"
#include "audio/Audio_Engine.h"
#include "core/Console.h"

namespace {

// Records from capture devices, with one record for each open device. Refresh turns the API's
// device list into names; a start takes a position in that list, opens the device and returns a
// separate recorder index, which the count, read and stop calls use. Stopping closes the device
// and deletes its record but only empties the slot, so other recorder indexes stay valid. Pausing
// is a stop that remembers device names, and resuming starts those devices again.
struct CAudioRecorder {
    int32_t sampleRate = 16000;
    int32_t format = AL_FORMAT_MONO16;
    std::string deviceName;
    bool recording = false;
    ALCdevice_struct* device = nullptr;
};

std::vector<std::string> s_names;
std::string s_cachedFirst;
bool s_haveCache = false;
// Indexed by recorder; a null slot is free for the next start.
std::vector<CAudioRecorder*> s_recorders;
// Devices paused by name, so a resume finds them whatever their index is now.
std::vector<std::string> s_paused;

int Refresh() {
    const char* list = alcGetString(nullptr, ALC_CAPTURE_DEVICE_SPECIFIER);
    const char* first = list && *list ? list : nullptr;
    // The first name is the cache key: while it stays the same, the stored names are kept. An
    // empty or missing list always takes the path below and clears them.
    if (s_haveCache && first && s_cachedFirst == first) return int(s_names.size());
    s_haveCache = first != nullptr;
    s_cachedFirst = first ? first : "";
    s_names.clear();
    // The list is a run of null-terminated names closed by an empty one, so stepping over each
    // terminator reaches the next name.
    for (const char* p = list; p && *p; p += std::strlen(p) + 1) s_names.emplace_back(p);
    return int(s_names.size());
}

CAudioRecorder* Recorder(int i) {
    return i >= 0 && size_t(i) < s_recorders.size() ? s_recorders[size_t(i)] : nullptr;
}

}  // namespace

int Audio_GetRecorderCount() { return Refresh(); }
// The count as of the last refresh, 0 before the first.
int Audio_GetRecorderNameCount() { return int(s_names.size()); }

// The name handed out points into s_names, so it is valid only until the list is next rebuilt or
// freed; callers that keep it must copy it.
int Audio_GetRecorderInfo(int index, const char** name) {
    Refresh();
    if (index < 0 || size_t(index) >= s_names.size()) {
        g_pConsole->Output("audio_get_recorder_info: device %d not available\n", index);
        return 1;
    }
    if (s_names[size_t(index)].empty()) {
        g_pConsole->Output("audio_get_recorder_info: device %d no longer attached\n", index);
        return 1;
    }
    *name = s_names[size_t(index)].c_str();
    return 0;
}

int Audio_StartRecording(int device) {
    const int n = Refresh();
    if (device < 0 || device >= n) {
        g_pConsole->Output("audio_start_recording: device %d out of range\n", device);
        return -1;
    }
    const std::string& name = s_names[size_t(device)];
    if (name.empty()) {
        g_pConsole->Output("audio_start_recording: device %d not available\n", device);
        return -1;
    }
    CAudioRecorder* r = nullptr;
    // An open device is recognised by name, since its position in the list can change while it
    // records.
    for (CAudioRecorder* c : s_recorders)
        if (c && c->deviceName == name) r = c;
    if (r && r->recording) {
        g_pConsole->Output("audio_start_recording: device %d already recording\n", device);
        return -1;
    }
    if (!r) {
        // The last argument is the capture buffer in samples: 32000 at 16000 Hz hold 2 seconds, so
        // reads must come more often than that to keep up.
        ALCdevice_struct* d = alcCaptureOpenDevice(name.c_str(), 16000, AL_FORMAT_MONO16, 32000);
        Audio_CheckError("alcCaptureOpenDevice");
        if (!d) {
            g_pConsole->Output("audio_start_recording : Unable to open recording device '%s'\n", name.c_str());
            return -1;
        }
        r = new CAudioRecorder();
        r->device = d;
        r->deviceName = name;
        // The lowest empty slot is reused before the table grows, so a recorder index can later
        // stand for another device.
        size_t slot = 0;
        while (slot < s_recorders.size() && s_recorders[slot]) slot++;
        if (slot == s_recorders.size()) s_recorders.push_back(r);
        else s_recorders[slot] = r;
    }
    alcCaptureStart(r->device);
    Audio_CheckError("alcCaptureStart");
    r->recording = true;
    for (size_t i = 0; i < s_recorders.size(); i++)
        if (s_recorders[i] == r) return int(i);
    g_pConsole->Output("audio_start_recording: error finding recording device");
    return -1;
}

int Audio_StopRecording(int index) {
    CAudioRecorder* r = Recorder(index);
    if (!r || !r->recording) {
        g_pConsole->Output("audio_stop_recording : recorder %d is not currently recording\n", index);
        return -1;
    }
    alcCaptureStop(r->device);
    alcCaptureCloseDevice(r->device);
    delete r;
    // The slot is emptied, not erased, because erasing would shift the indexes of later recorders.
    s_recorders[size_t(index)] = nullptr;
    return 0;
}

int Audio_GetRecordedByteCount(int index) {
    CAudioRecorder* r = Recorder(index);
    if (!r || !r->recording) return 0;
    ALint samples = 0;
    alcGetIntegerv(r->device, ALC_CAPTURE_SAMPLES, 1, &samples);
    // Each mono 16-bit sample takes 2 bytes, so 800 waiting samples are reported as 1600.
    return samples > 0 ? samples * 2 : 0;
}

int Audio_ReadRecordedData(int index, void* dst, int bytes) {
    CAudioRecorder* r = Recorder(index);
    // Less than 2 bytes cannot hold a sample. An odd size is rounded down: 7 bytes ask for 3
    // samples.
    if (!r || !r->recording || !dst || bytes < 2) return 0;
    // Exactly the bytes the destination holds: whole 2-byte samples.
    return alcCaptureSamples(r->device, dst, bytes / 2);
}

void Audio_PauseRecording() {
    for (size_t i = 0; i < s_recorders.size(); i++) {
        CAudioRecorder* r = s_recorders[i];
        if (!r || !r->recording) continue;
        // The name must be copied before the stop, which deletes the recorder holding it.
        s_paused.push_back(r->deviceName);
        Audio_StopRecording(int(i));
        g_pConsole->Output("Recording Pause Index: %i\n", int(i));
    }
}

void Audio_ResumeRecording() {
    for (size_t k = 0; k < s_paused.size(); k++) {
        Refresh();
        for (size_t d = 0; d < s_names.size(); d++)
            if (s_names[d] == s_paused[k]) {
                // The restarted device takes the lowest free slot, so its recorder index may
                // differ from the one before the pause.
                Audio_StartRecording(int(d));
                break;
            }
        g_pConsole->Output("Recording Resume Index: %i\n", int(k));
    }
    // Names that matched no device are dropped too, so a later resume does not try them again.
    s_paused.clear();
}

void Audio_FreeRecorders() {
    for (size_t i = 0; i < s_recorders.size(); i++)
        if (s_recorders[i]) {
            alcCaptureStop(s_recorders[i]->device);
            alcCaptureCloseDevice(s_recorders[i]->device);
            delete s_recorders[i];
        }
    s_recorders.clear();
    s_names.clear();
    // Clearing this flag alone makes the next Refresh rebuild the list, even though s_cachedFirst
    // keeps its text.
    s_haveCache = false;
    s_paused.clear();
}
