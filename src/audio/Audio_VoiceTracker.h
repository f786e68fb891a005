// The ended-voice hand-over between the mixing thread and the main thread:
// the engine records each started voice by source, the mixer and the stop
// paths mark sources whose oldest voice ended, and the main thread's tick
// moves those voices into the queue the facade turns into events. One start
// gives at most one ended entry.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

struct AudioEndedVoice {
    int32_t voiceId;
    int32_t soundId;
    int32_t wasStopped;
};

class CAudioVoiceTracker {
public:
    static CAudioVoiceTracker& Get();
    // Maps a pool index to its source name (installed by the engine).
    void SetSourceNames(const uint32_t* names, int count);
    void VoiceStarted(int sourceIndex, int32_t voiceId, int32_t soundId);
    void VoiceStopped(int sourceIndex);
    void SourcesEnded(const uint32_t* sources, int count);
    void Update();
    void Clear();
    int EndedCount();
    // Copies out every ready entry, oldest first, and empties the queue.
    std::vector<AudioEndedVoice> TakeEnded();

private:
    bool CanEnd(uint32_t source);  // lock held
    std::mutex m_lock;
    std::map<uint32_t, std::deque<AudioEndedVoice>> m_starts;
    std::deque<uint32_t> m_endedSources;
    std::map<uint32_t, int> m_endedCounts;  // times each source stands in m_endedSources
    std::deque<AudioEndedVoice> m_ended;
    std::vector<uint32_t> m_names;
};
