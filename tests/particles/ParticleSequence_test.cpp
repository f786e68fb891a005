// A sequence's particle track, in a game run by the runner: while the key is
// under the head the track's system exists, holds particles, moves with the
// element and is drawn (a red square at the element's place on the
// application surface); once the sequence element is destroyed the system
// is gone.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/BuiltinHarness.h"
#include "../common/ShellUtil.h"
#include "GameWriter_Particles.h"
#include "GameWriter_Sequences.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace particlesequence_test {

namespace {

bool HaveDisplay() {
    const char* d = std::getenv("DISPLAY");
    return d && *d && std::system("xdpyinfo >/dev/null 2>&1") == 0;
}

std::string Print(const std::string& text) {
    return "    push.s \"" + text + "\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n";
}
std::string PrintCall(const std::string& call) { return "    .call " + call + "\n    call.i $PRINT 1\n    popz.v\n"; }

}  // namespace

TEST(ParticleSequence, ParticleTrackMakesStepsDrawsAndReleasesItsSystem) {
    if (!HaveDisplay()) {
        if (kntest::InCI()) FAIL() << "no X display in CI";
        GTEST_SKIP() << "no X display";
    }
    // One emitter streaming 2 red squares a step from the system's origin;
    // the sequence shows it for its 100 frames.
    const std::string manifest = R"(
game PartSeq
window 64 64
speed 60
source game.asm
psem red number 2 life 200 200 pshape 2 size 0.5 0.5 0.5 0.5 colours 0xFF0000FF 0xFF0000FF 0xFF0000FF
psys ps_red emitters 0
sequence sparks length 100 speed 1 speedtype 1
  track ParticleTrack fx
    key 0 100 0 0
  endtrack
end
object obj_main
  event 0 0 m_create
  event 3 0 m_step
  event 8 73 m_drawend
end
room rm
  size 64 64
  layer Instances 0 instances
  instance obj_main 0 0
  layer things 10 assets
  seqelement el 0 32 32
end
rooms 0
)";
    // Steps 1-10 count the track's particles (system 0: the game makes no
    // other); step 10 destroys the element, step 12 asks after the system.
    const std::string source =
        ".code m_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v self.n\n"
        "    .call layer_get_id \"things\"\n    pop.v.v self.l\n.end\n"
        ".code m_step\n    push.v self.n\n    push.i.e 1\n    add.i.v\n    pop.v.v self.n\n"
        // The first draw makes the system: steps before it count nothing.
        "    .call part_system_exists 0\n    conv.v.b\n    bf nosys\n" +
        Print("count ") + PrintCall("part_particles_count 0") + Print("\\n") + "nosys:\n" +
        "    push.v self.n\n    push.i.e 10\n    set.i.v eq\n    bf not10\n"
        "    .call layer_get_all_elements self.l\n    pop.v.v self.e\n    .call array_get self.e 0\n    pop.v.v self.q\n"
        "    .call layer_sequence_destroy self.q\n    popz.v\nnot10:\n"
        "    push.v self.n\n    push.i.e 12\n    set.i.v eq\n    bf not12\n" +
        Print("exists ") + PrintCall("part_system_exists 0") + Print("\\n") +
        "    call.i game_end 0\n    popz.v\nnot12:\n.end\n"
        ".code m_drawend\n" + Print("pixel ") + "    .call surface_getpixel builtin.application_surface 32 32\n"
        "    call.i $PRINT 1\n    popz.v\n" + Print(" ") +
        "    .call surface_getpixel builtin.application_surface 2 2\n    call.i $PRINT 1\n    popz.v\n" + Print("\\n") +
        ".end\n";
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir + "/game.asm", std::ios::binary) << source;
    kngw::ParticleProject particles;
    kngw::SequenceProject seqs;
    std::vector<kngw::RoomDef> rooms;
    kngw::Project project;
    std::vector<uint8_t> image;
    std::string a, b, c, err;
    ASSERT_TRUE(kngw::ParseParticleManifest(manifest, &particles, &a, &err) &&
                kngw::ParseSequenceManifest(a, &seqs, &b, &err) && kngw::ParseRoomManifest(b, &rooms, &c, &err) &&
                kngw::ParseManifest(c, dir, &project, &err) && kngw::WriteGame(project, &image, &err) &&
                kngw::AppendRoomChunk(rooms, project, &image, &err) &&
                kngw::AppendParticleChunks(particles, &image, &err) && kngw::AppendSequenceChunks(seqs, &image, &err))
        << err;
    std::ofstream(dir + "/game.unx", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    const std::string out = kntest::Shell("HOME='" + dir + "' timeout -k 5 30 '" + std::string(KN_BINARY_DIR) +
                                          "/kestrelon' -game '" + dir + "/game.unx' </dev/null 2>&1");
    std::system(("rm -rf '" + dir + "'").c_str());
    // Counts rise while the track plays (the first draw makes the system).
    std::vector<int> counts;
    std::istringstream in(out);
    std::vector<std::string> pixels;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("count ", 0) == 0) counts.push_back(std::atoi(line.c_str() + 6));
        if (line.rfind("pixel ", 0) == 0) pixels.push_back(line.substr(6));
    }
    ASSERT_GE(counts.size(), 8u) << out;
    EXPECT_GT(counts[7], counts[2]) << out;
    EXPECT_GE(counts[2], 2) << out;
    // Drawn: red at the element's place, the background elsewhere.
    ASSERT_GE(pixels.size(), 5u) << out;
    EXPECT_EQ(pixels[4], "255 0") << out;
    // Released with the element.
    EXPECT_NE(out.find("exists 0\n"), std::string::npos) << out;
}

}  // namespace particlesequence_test
