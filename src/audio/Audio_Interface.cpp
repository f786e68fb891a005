// The thin audio facade: start-up from game preparation, the per-frame
// update under the frame mutex, shutdown, and the readers of the sound
// chunks and audio-group files. Every count, offset and length read from a
// file is checked against its chunk and the image before it is used.
#include "audio/Audio_Interface.h"
#include "audio/effects/Audio_BusStruct.h"

#include <cstring>
#include <vector>

#include "audio/Audio_Engine.h"
#include "audio/Audio_Group.h"
#include "audio/Audio_VoiceTracker.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/ProcessEnd.h"
#include "linux/Support_FileM.h"
#include "game/Kestrelon.h"
#include "game/Run_ActiveListsHook.h"
#include "game/Runner_Form.h"

namespace {

bool (*s_prevPrepareGame)() = nullptr;

bool AudioOff() { return g_RunnerOptions.noAudio; }

// The entry offsets of a chunk's list, cut to the entries that fit in it.
bool ReadEntryList(const uint8_t* payload, uint32_t size, std::vector<uint32_t>* out) {
    FormView v{payload, size};
    uint32_t n;
    out->clear();
    if (!v.U32(0, &n)) return false;
    const uint64_t fit = (uint64_t(size) - 4) / 4;
    if (n > fit) {
        g_pConsole->Output("Audio chunk lists %u entries but holds %llu; the rest are ignored\n", n,
                           (unsigned long long)fit);
        n = uint32_t(fit);
    }
    out->resize(n);
    for (uint32_t i = 0; i < n; i++) v.U32(4 + 4ull * i, &(*out)[i]);
    return true;
}

bool PrepareGameWithAudio() {
    const bool ok = s_prevPrepareGame ? s_prevPrepareGame() : true;
    if (ok) AudioInterface_PrepareSounds();
    return ok;
}

void (*s_prevRunEndGame)() = nullptr;

void EndGameWithAudio() {
    if (s_prevRunEndGame) s_prevRunEndGame();
    AudioInterface_StopAll();
}

}  // namespace

bool AudioInterface_LoadSounds(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    if (AudioOff()) return true;  // nothing to load: not a damaged chunk
    std::vector<uint32_t> offs;
    if (!ReadEntryList(payload, size, &offs)) return false;
    FormView img{image, imageSize};
    for (uint32_t i = 0; i < offs.size(); i++) {
        const uint32_t off = offs[i];
        int32_t kind = 0, group = 0, audioId = 0;
        uint32_t nameOff = 0, volBits = 0;
        const char* name = "";
        // An entry that is absent or does not fit keeps its slot as an
        // empty sound, so later sounds keep the index of their entry.
        if (off && img.Has(off, 36)) {
            img.I32(off + 4, &kind);
            img.U32(off + 12, &nameOff);
            img.U32(off + 20, &volBits);
            img.I32(off + 28, &group);
            img.I32(off + 32, &audioId);
            if (nameOff) {
                const char* t = img.Str(nameOff);
                if (t) name = t;
            }
        } else if (off) {
            g_pConsole->Output("Sound entry %u lies outside the game file\n", i);
        }
        float volume;
        std::memcpy(&volume, &volBits, 4);
        char path[1024] = {};
        const char* streamPath = nullptr;
        if (kind == 100) {
            if (LoadSave_BundlePath(path, sizeof path, name) == 0 && LoadSave_BundleFileExists(name)) {
                streamPath = path;
            } else {
                try {
                    Error_Raise("Failed to find streamed sound with path '%s'\n", path);
                } catch (...) {
                    // No script runs while the file loads: the message goes
                    // to the console, and the entry keeps its slot (empty of
                    // a stream) so later sounds keep their numbers.
                    g_pConsole->Output("Failed to find streamed sound with path '%s'\n", path);
                }
            }
        }
        SoundEntry e{name, streamPath, kind, off ? volume : 0.0f, group, audioId};
        Audio_AddSound(e);
    }
    return true;
}

bool AudioInterface_LoadGroups(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    if (AudioOff()) return true;  // nothing to load: not a damaged chunk
    std::vector<uint32_t> offs;
    if (!ReadEntryList(payload, size, &offs)) return false;
    FormView img{image, imageSize};
    for (uint32_t off : offs) {
        uint32_t nameOff = 0;
        const char* name = nullptr;
        if (off && img.U32(off, &nameOff) && nameOff) name = img.Str(nameOff);
        Audio_AddGroup(name ? name : "");
    }
    return true;
}

bool AudioInterface_LoadAudio(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    if (AudioOff()) return true;  // nothing to load: not a damaged chunk
    std::vector<uint32_t> offs;
    if (!ReadEntryList(payload, size, &offs)) return false;
    FormView img{image, imageSize};
    for (uint32_t i = 0; i < offs.size(); i++) {
        const uint32_t off = offs[i];
        uint32_t len = 0;
        const uint8_t* entry = nullptr;
        if (off && img.U32(off, &len)) {
            if (img.Has(uint64_t(off) + 4, len)) entry = image + off;
            else g_pConsole->Output("Audio entry %u runs past the end of the game file\n", i);
        }
        Audio_AttachSoundData(0, int(i), entry);
    }
    return true;
}

bool AudioInterface_ParseGroupFile(const char* fileName, int group, const uint8_t* data, uint32_t size) {
    FormView v{data, size};
    uint32_t id = 0, len = 0, count = 0;
    v.U32(8, &id);
    v.U32(12, &len);
    if (id != 0x4f445541u || len == 0 || !v.U32(16, &count)) {
        g_pConsole->Output("Format error loading %s, id=%08x, size=%08x\n", fileName ? fileName : "", id, len);
        return false;
    }
    const uint64_t fit = size >= 20 ? (uint64_t(size) - 20) / 4 : 0;
    if (count > fit) {
        g_pConsole->Output("Format error loading %s, id=%08x, size=%08x\n", fileName ? fileName : "", id, len);
        return false;
    }
    for (uint32_t i = 0; i < count; i++) {
        uint32_t off = 0, n = 0;
        v.U32(20 + 4ull * i, &off);
        const uint8_t* entry = nullptr;
        if (off && v.U32(off, &n) && v.Has(uint64_t(off) + 4, n)) entry = data + off;
        Audio_AttachSoundData(group, int(i), entry);
    }
    return true;
}

void AudioInterface_Init() {
    if (AudioOff()) return;
    Audio_Init();
    AudioBus_CreateMain();
}

void AudioInterface_PrepareSounds() {
    if (AudioOff() || !Audio_IsRunning()) return;
    Audio_PrepareGroups();
    for (int i = 0; i < Audio_SoundCount(); i++) {
        if (i >= 100000) break;
        if (CSoundAsset* s = Audio_GetSound(i)) Audio_PrepareSoundData(s, 0);
    }
}

void AudioInterface_StopAll() {
    if (AudioOff() || !Audio_IsRunning()) return;
    Audio_StopAll(true);
}

void AudioInterface_Shutdown() {
    AudioInterface_FreePendingGroupFiles();
    Audio_Shutdown();
}

void Audio_InstallServices() {
    Chunk_SetReader("SOND", AudioInterface_LoadSounds);
    Chunk_SetReader("AGRP", AudioInterface_LoadGroups);
    Chunk_SetReader("AUDO", AudioInterface_LoadAudio);
    if (g_RunnerHooks.prepareGame != PrepareGameWithAudio) {
        s_prevPrepareGame = g_RunnerHooks.prepareGame;
        g_RunnerHooks.prepareGame = PrepareGameWithAudio;
    }
    g_RunnerHooks.audioUpdate = AudioInterface_Update;
    g_AfterActiveListsHook = AudioInterface_PollOgg;
    g_RunnerHooks.audioInit = AudioInterface_Init;
    g_RunnerHooks.postAudioStatus = AudioInterface_PostSystemStatus;
    if (g_RunnerHooks.runEndGame != EndGameWithAudio) {
        s_prevRunEndGame = g_RunnerHooks.runEndGame;
        g_RunnerHooks.runEndGame = EndGameWithAudio;
    }
    // After the game's own finalisers and before the game image (which the
    // sounds' samples point into) is released.
    Runner_SetShutdownHook(24, AudioInterface_Shutdown);
    // However the process ends (an error exit skips the shutdown order), the
    // output device's thread stops before the process's memory goes away.
    ProcessEnd_AddStep(AudioInterface_Shutdown);
}
