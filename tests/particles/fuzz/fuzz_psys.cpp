// libFuzzer target of the particle-system asset readers: the input is a file
// image holding "PSEM" and "PSYS" chunks (id, size, payload) from its start;
// each chunk found goes to its reader with the whole input as the image, and
// every system asset accepted is instantiated and burst. Nothing may be read
// outside the input and nothing may leak.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/Console.h"
#include "core/Random.h"
#include "particles/Particle.h"
#include "room/Room_Layers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        g_pConsole = &g_DummyConsole;
        return true;
    }();
    (void)init;
    if (size > (1u << 16)) return 0;
    // A copy of exactly the input, so that reads past it are caught.
    std::vector<uint8_t> image(data, data + size);
    Random_SetSeed(1);
    size_t at = 0;
    while (at + 8 <= size) {
        uint32_t len;
        std::memcpy(&len, &image[at + 4], 4);
        if (len > size - at - 8) break;
        uint8_t* payload = image.data() + at + 8;
        if (std::memcmp(&image[at], "PSEM", 4) == 0)
            ParticleEmitterResource_Load(payload, len, image.data(), uint32_t(size));
        else if (std::memcmp(&image[at], "PSYS", 4) == 0)
            ParticleSystemResource_Load(payload, len, image.data(), uint32_t(size));
        at += 8 + size_t(len);
    }
    // Definitions may ask for huge bursts: keep the work bounded.
    for (int32_t a = 0; ParticleSystemResource_IsValid(a) && a < 8; ++a) {
        const CParticleSystemResource* r = ParticleSystemResource_Get(a);
        bool small = true;
        for (int32_t d : r->emitters) {
            const CParticleEmitterResource* e = ParticleEmitterResource_Get(d);
            if (!e || !(e->number < 1000) || e->relative) small = false;
        }
        if (!small) continue;
        CLayerParticleElement element;
        const int32_t s = ParticleSystemResource_Instantiate(a, -1, false, &element);
        ParticleSystem_Update(s);
        ParticleSystem_BurstAsset(s, 1, 2, a);
    }
    Particle_ResetAll();
    ParticleResources_Free();
    return 0;
}
