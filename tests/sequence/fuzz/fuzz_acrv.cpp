// libFuzzer target of the curve reader: the input is a game image whose
// "ACRV" chunk (or the bytes from an offset the first byte picks) is read,
// then every channel of every curve is evaluated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/Console.h"
#include "core/GC.h"
#include "sequence/AnimCurve.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Reader.h"

namespace {
struct Silent final : tagIConsole {
    bool IsReady() override { return true; }
    void Output(const char*, ...) override {}
} s_silent;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    g_pConsole = &s_silent;
    std::vector<uint8_t> img(data, data + size);
    uint32_t len = 0;
    const uint8_t* payload = SeqReader_FindChunk(img.data(), img.size(), "ACRV", &len);
    if (!payload) {
        const size_t at = img[0] % img.size();
        payload = &img[at];
        len = uint32_t(img.size() - at);
    }
    CAnimCurveManager::LoadFromChunk(payload, len, img.data(), img.size());
    for (int32_t i = 0; i < CAnimCurveManager::SlotCount(); ++i)
        if (CAnimCurve* c = CAnimCurveManager::GetCurve(i))
            for (CAnimCurveChannel* ch : c->channels)
                for (float x : {-1.0f, 0.0f, 0.3f, 0.5f, 1.0f, 2.0f}) (void)ch->Evaluate(x);
    Sequence_Shutdown();
    // The released curves are the collector's to free, as in a game:
    // collect now and then, or a long run fills its memory with them.
    static unsigned inputs = 0;
    if (++inputs % 64 == 0) GC_CollectAll();
    return 0;
}
