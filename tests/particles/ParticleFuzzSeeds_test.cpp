// The fuzz target's seeds are the writer's own PSEM/PSYS chunks: this test
// keeps them equal to what the writer makes now (KN_UPDATE_SEEDS=1 rewrites
// them) and replays them through the readers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "GameWriter_Particles.h"
#include "particles/Particle.h"

namespace {
// The last line names definitions 7 and -1 on purpose, as only 0 to 2 exist. A region is given as
// centre and size, so 100 50 40 20 spans x 80 to 120 and y 40 to 60.
const char* kSeedManifest =
    "psem a region 100 50 40 20 colours 0xFF0000FF 0x8000FF00 0x00FF0000 number 2 life 30 30 step 1 -2 death 1 3\n"
    "psem b mode 1 number 3 life 5 9 shape 1 distribution 2 delay 2 4 1 interval 1 3 0 relative\n"
    "psem c disabled sprite 4 frame 2.5 stretch randomimage additive gravity 0.5 90 direction 0 360 1 2\n"
    "psys ps_one origin 4 5 order 1 global emitters 0 1 2\n"
    "psys - emitters 2 7 -1 0\n";
}  // namespace

TEST(ParticleFuzzSeeds, SeedsAreTheWritersChunks) {
    kngw::ParticleProject p;
    std::string rest, err;
    ASSERT_TRUE(kngw::ParseParticleManifest(kSeedManifest, &p, &rest, &err)) << err;
    const std::vector<uint8_t> bytes = kngw::ParticleChunkBytes(p, 0);
    const std::string path = std::string(KN_SOURCE_DIR) + "/tests/particles/fixtures/fuzz-psys/seed-writer";
    // The rewrite comes before the read, and the temporary stream closes at the end of its
    // statement, so an update run compares against the new file.
    if (std::getenv("KN_UPDATE_SEEDS"))
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seed, bytes) << "run with KN_UPDATE_SEEDS=1 to rewrite " << path;
    // The seed reads back: three definitions (types 0..2), two assets, the
    // bad indices of the second left out.
    Particle_ResetAll();
    ParticleResources_Free();
    std::vector<uint8_t> image = bytes;
    uint32_t len;
    // A chunk is a four-byte tag, a four-byte length and then the body, so the body starts at 8
    // and the next chunk at 8 + len.
    std::memcpy(&len, &image[4], 4);
    ASSERT_TRUE(ParticleEmitterResource_Load(image.data() + 8, len, image.data(), uint32_t(image.size())));
    const size_t at = 8 + len;
    std::memcpy(&len, &image[at + 4], 4);
    ASSERT_TRUE(ParticleSystemResource_Load(image.data() + at + 8, len, image.data(), uint32_t(image.size())));
    EXPECT_EQ(ParticleType_GetTableSize(), 3);
    ASSERT_TRUE(ParticleSystemResource_IsValid(1));
    // From 2, 7, -1, 0 the valid indices stay in their written order.
    EXPECT_EQ(ParticleSystemResource_Get(1)->emitters, (std::vector<int32_t>{2, 0}));
    EXPECT_EQ(ParticleSystemResource_Get(1)->name, nullptr);
    EXPECT_STREQ(ParticleSystemResource_Get(0)->name, "ps_one");
    const CParticleEmitterResource* a = ParticleEmitterResource_Get(0);
    EXPECT_FLOAT_EQ(a->xmin, 80);
    EXPECT_FLOAT_EQ(a->ymax, 60);
    // The alpha comes from the top byte of 0x8000FF00, which is 128 of 255.
    EXPECT_NEAR(ParticleType_Get(0)->alpha2, 128 / 255.0, 1e-6);
    EXPECT_EQ(ParticleType_Get(0)->colourMode, 2);
    // Types and resources are global, so they are cleared again for the tests that follow.
    Particle_ResetAll();
    ParticleResources_Free();
}
