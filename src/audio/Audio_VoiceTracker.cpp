// The ended-voice tracker. Every operation takes the tracker's lock for its
// whole body and takes no other lock inside it.
#include "audio/Audio_VoiceTracker.h"

// Pairs end marks with voice starts, source by source and oldest first, and queues the finished
// voices for a reader. A mark is accepted only while its source has a start not yet matched by a
// waiting mark, so surplus reports are dropped. Update turns marks into entries and TakeEnded
// hands them out, so an ended voice shows up after the next Update. SetSourceNames has to come
// first, as starts with an index outside its table are ignored.
CAudioVoiceTracker& CAudioVoiceTracker::Get() {
    static CAudioVoiceTracker* t = new CAudioVoiceTracker();  // lives to process end
    return *t;
}

void CAudioVoiceTracker::SetSourceNames(const uint32_t* names, int count) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_names.assign(names, names + (count > 0 ? count : 0));
}

// Compares marks still waiting with starts on record: with two starts and one mark a further end
// is accepted, with two marks it is refused.
bool CAudioVoiceTracker::CanEnd(uint32_t source) {
    auto it = m_starts.find(source);
    if (it == m_starts.end()) return false;
    auto c = m_endedCounts.find(source);
    const size_t already = c == m_endedCounts.end() ? 0 : size_t(c->second);
    return already < it->second.size();
}

void CAudioVoiceTracker::VoiceStarted(int sourceIndex, int32_t voiceId, int32_t soundId) {
    std::lock_guard<std::mutex> lk(m_lock);
    if (sourceIndex < 0 || size_t(sourceIndex) >= m_names.size()) return;
    m_starts[m_names[sourceIndex]].push_back({voiceId, soundId, 0});
}

void CAudioVoiceTracker::VoiceStopped(int sourceIndex) {
    std::lock_guard<std::mutex> lk(m_lock);
    if (sourceIndex < 0 || size_t(sourceIndex) >= m_names.size()) return;
    const uint32_t src = m_names[sourceIndex];
    if (!CanEnd(src)) return;
    m_starts[src].back().wasStopped = 1;
    m_endedSources.push_back(src);
    m_endedCounts[src]++;
}

void CAudioVoiceTracker::SourcesEnded(const uint32_t* sources, int count) {
    std::lock_guard<std::mutex> lk(m_lock);
    for (int i = 0; i < count; i++) {
        if (!CanEnd(sources[i])) continue;
        m_endedSources.push_back(sources[i]);
        m_endedCounts[sources[i]]++;
    }
}

void CAudioVoiceTracker::Update() {
    std::lock_guard<std::mutex> lk(m_lock);
    while (!m_endedSources.empty()) {
        const uint32_t src = m_endedSources.front();
        m_endedSources.pop_front();
        auto c = m_endedCounts.find(src);
        if (c != m_endedCounts.end() && --c->second <= 0) m_endedCounts.erase(c);
        auto it = m_starts.find(src);
        if (it == m_starts.end() || it->second.empty()) continue;
        m_ended.push_back(it->second.front());
        it->second.pop_front();
        if (it->second.empty()) m_starts.erase(it);
    }
}

// Every recorded start becomes an ended entry flagged as stopped, behind those already queued.
// Waiting marks are dropped because their voices are among these starts; the source names stay.
void CAudioVoiceTracker::Clear() {
    std::lock_guard<std::mutex> lk(m_lock);
    for (auto& kv : m_starts)
        for (AudioEndedVoice v : kv.second) {
            v.wasStopped = 1;
            m_ended.push_back(v);
        }
    m_starts.clear();
    m_endedSources.clear();
    m_endedCounts.clear();
}

int CAudioVoiceTracker::EndedCount() {
    std::lock_guard<std::mutex> lk(m_lock);
    return int(m_ended.size());
}

std::vector<AudioEndedVoice> CAudioVoiceTracker::TakeEnded() {
    std::lock_guard<std::mutex> lk(m_lock);
    std::vector<AudioEndedVoice> out(m_ended.begin(), m_ended.end());
    m_ended.clear();
    return out;
}
