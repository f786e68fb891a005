// libFuzzer target of the sequence readers: the input is a game image; its
// "SEQN" chunk (or, without one, the bytes from an offset the first byte
// picks) goes through the chunk reader, and the same bytes are read as the
// sequence record a sprite carries. The sequences are then walked the way
// playback walks them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/Console.h"
#include "core/GC.h"
#include "game/Kestrelon.h"
#include "sequence/AnimCurve.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Reader.h"

namespace {
struct Silent final : tagIConsole {
    bool IsReady() override { return true; }
    void Output(const char*, ...) override {}
} s_silent;

void Touch(CSequenceBaseTrack* t, int depth) {
    for (; t && depth < 100; t = t->next) {
        if (IKeyframeStore* s = t->FindKeyframeStore()) (void)s->GetKeyframeIndexAtTime(1, 10);
        if (t->type == TRACK_REAL) {
            float v;
            static_cast<CSequenceRealTrack*>(t)->Evaluate(0, &v, 3, 10);
        }
        Touch(t->firstChild, depth + 1);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    g_pConsole = &s_silent;
    g_RunnerOptions.noAudio = true;  // audio keys need no emitters here
    std::vector<uint8_t> img(data, data + size);
    uint32_t len = 0;
    const uint8_t* payload = SeqReader_FindChunk(img.data(), img.size(), "SEQN", &len);
    if (!payload) {
        const size_t at = img[0] % img.size();
        payload = &img[at];
        len = uint32_t(img.size() - at);
    }
    CSequenceManager::LoadFromChunk(payload, len, img.data(), img.size());
    for (int32_t i = 0; i < CSequenceManager::SequenceSlots(); ++i)
        if (CSequence* s = CSequenceManager::GetSequence(i)) {
            Touch(s->tracks, 0);
            CSequenceInstance* inst = CSequenceManager::CreateInstance();
            PathPush p(s);
            inst->PrepareAudioKeys(s->tracks);
        }
    CSequence* sprite = new CSequence();
    Sequence_LoadFromImage(sprite, img.data(), img.size(), 4 + img[0] % 64, nullptr);
    Sequence_Shutdown();
    // The sequences, instances and the sprite's sequence are the collector's:
    // without a collection the fuzzer's memory fills with them.
    static int inputs = 0;
    if (++inputs % 64 == 0) GC_CollectAll();
    return 0;
}
