// A written game that plays a sequence on a layer under a real display
// (Xvfb and Mesa in CI): a white sprite placed by position and scale tracks
// and tinted by a colour-multiply track, and a clip mask whose mask (a sprite
// half transparent) limits its subject; the screen is saved and compared by
// ImageMagick with a reference drawn by ImageMagick.
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "../builtins/ScriptTestUtil.h"
#include "../common/BuiltinHarness.h"
#include "GameWriter_Sequences.h"
#include "GameWriter_Sprites.h"
#include "graphics/Graphics_Window.h"

namespace {

bool HaveDisplay() {
    const char* d = std::getenv("DISPLAY");
    return d && *d && std::system("xdpyinfo >/dev/null 2>&1") == 0;
}
bool HaveTool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}
bool InCI() {
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}
std::string Shell(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// Sprite 0 white 8 x 8; sprite 1 8 x 8 whose left half is opaque, right half
// clear. The tinted square: position (4, 4), scale 2, multiply green. The
// clip mask at (40, 40): mask sprite 1 scaled 2, subject sprite 0 scaled 2
// tinted red, so only the left 8 x 16 of the subject shows.
const char* kManifest = R"(
game SeqDraw
speed 60
source game.asm
sprite spr_white
  frame white.png
end
sprite spr_half
  frame half.png
end
sequence show length 60 speed 1 speedtype 1
  track GraphicTrack square
    track RealTrack pos subtype 14
      key 0 60 0 4
      key 0 60 1 4
    endtrack
    track RealTrack scale subtype 15
      key 0 60 0 2
      key 0 60 1 2
    endtrack
    track ColourTrack tint subtype 10
      key 0 60 0 0xff00ff00
    endtrack
    key 0 60 0 0
  endtrack
  track ClipMaskTrack clip
    track RealTrack pos subtype 14
      key 0 60 0 40
      key 0 60 1 40
    endtrack
    track ClipMask_Mask mask
      track GraphicTrack m
        track RealTrack scale subtype 15
          key 0 60 0 2
          key 0 60 1 2
        endtrack
        key 0 60 0 1
      endtrack
    endtrack
    track ClipMask_Subject subject
      track GraphicTrack s
        track RealTrack scale subtype 15
          key 0 60 0 2
          key 0 60 1 2
        endtrack
        track ColourTrack tint subtype 10
          key 0 60 0 0xff0000ff
        endtrack
        key 0 60 0 0
      endtrack
    endtrack
  endtrack
end
object obj_shot
  event 8 0 shot_draw
end
room rm_main
  size 640 480
  colour 0x000000
  layer seq 100 assets
  seqelement el 0 0 0
  layer Instances 0 instances
  instance obj_shot 0 0
end
rooms 0
)";

const char* kSource = R"(
.code shot_draw
    .call screen_save "shot.png"
    popz.v
    .call game_end 0
    popz.v
.end
)";

TEST(SequenceDraw, TracksPlaceTintAndClip) {
    if (!HaveDisplay()) {
        if (InCI()) FAIL() << "no X display in CI";
        GTEST_SKIP() << "no X display";
    }
    for (const char* tool : {"compare", "convert"}) {
        if (!HaveTool(tool)) {
            if (InCI()) FAIL() << tool << " missing in CI";
            GTEST_SKIP() << tool << " missing";
        }
    }
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir + "/game.asm", std::ios::binary) << kSource;
    std::vector<uint32_t> white(64, 0xFFFFFFFFu), half(64, 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 4; ++x) half[size_t(y * 8 + x)] = 0xFFFFFFFFu;
    ASSERT_TRUE(GR_Image_SavePNG((dir + "/white.png").c_str(), reinterpret_cast<const uint8_t*>(white.data()), 8, 8));
    ASSERT_TRUE(GR_Image_SavePNG((dir + "/half.png").c_str(), reinterpret_cast<const uint8_t*>(half.data()), 8, 8));

    kngw::SequenceProject seqs;
    std::vector<kngw::RoomDef> rooms;
    std::string afterSeqs, afterRooms, afterGraphics, err;
    kngw::GraphicsProject graphics;
    kngw::Project project;
    std::vector<uint8_t> image;
    ASSERT_TRUE(kngw::ParseSequenceManifest(kManifest, &seqs, &afterSeqs, &err)) << err;
    ASSERT_TRUE(kngw::ParseRoomManifest(afterSeqs, &rooms, &afterRooms, &err)) << err;
    ASSERT_TRUE(kngw::ParseGraphicsManifest(afterRooms, dir, &graphics, &afterGraphics, &err)) << err;
    ASSERT_TRUE(kngw::ParseManifest(afterGraphics, dir, &project, &err)) << err;
    ASSERT_TRUE(kngw::WriteGame(project, &image, &err)) << err;
    ASSERT_TRUE(kngw::AppendGraphicsChunks(graphics, &image, &err)) << err;
    ASSERT_TRUE(kngw::AppendRoomChunk(rooms, project, &image, &err)) << err;
    ASSERT_TRUE(kngw::AppendSequenceChunks(seqs, &image, &err)) << err;
    const std::string game = dir + "/game.unx";
    std::ofstream(game, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));

    const std::string out = Shell("HOME='" + dir + "' timeout -k 5 30 '" + std::string(KN_BINARY_DIR) +
                                  "/kestrelon' -game '" + game + "' </dev/null 2>&1");
    const std::string shot = dir + "/.config/SeqDraw/shot.png";
    const std::string ref = dir + "/ref.png";
    ASSERT_EQ(std::system(("convert -size 64x64 xc:black -fill '#00ff00' -draw 'rectangle 4,4 19,19' "
                           "-fill '#ff0000' -draw 'rectangle 40,40 47,55' '" + ref + "'")
                              .c_str()),
              0);
    // The room is 640 x 480 (the window's default size); what the tracks
    // draw lies in its top-left 64 x 64.
    const std::string crop = dir + "/crop.png";
    ASSERT_EQ(std::system(("convert '" + shot + "' -crop 64x64+0+0 +repage '" + crop + "'").c_str()), 0) << out;
    const std::string diff = Shell("compare -metric AE -fuzz 10% '" + crop + "' '" + ref + "' null: 2>&1");
    EXPECT_LE(std::atof(diff.c_str()), 8.0) << "differing pixels: " << diff << "\n" << out;
}

// The same kind of sequence built by a script from nothing: a white square
// placed by a position track at (4, 4). The Draw of the second frame saves
// the screen and moves the key's x to 40; two frames later the screen shows
// the square there (the edited key rebakes the channel).
const char* kBuiltManifest = R"(
game SeqBuilt
speed 60
source game.asm
sprite spr_white
  frame white.png
end
object obj_shot
  event 0 0 shot_create
  event 8 0 shot_draw
end
room rm_main
  size 640 480
  colour 0x000000
  layer seq 100 assets
  layer Instances 0 instances
  instance obj_shot 0 0
end
rooms 0
)";

std::string ShotAt(int frame, const std::string& body, const std::string& label) {
    return "    push.v global.n\n    push.i.e " + std::to_string(frame) + "\n    set.i.v eq\n    bf " + label + "\n" +
           kntest::ExprCompiler(body).Compile() + label + ":\n";
}

TEST(SequenceDraw, ScriptBuiltSequenceDrawsAndFollowsEdits) {
    if (!HaveDisplay()) {
        if (InCI()) FAIL() << "no X display in CI";
        GTEST_SKIP() << "no X display";
    }
    if (!HaveTool("convert")) {
        if (InCI()) FAIL() << "convert missing in CI";
        GTEST_SKIP() << "convert missing";
    }
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_FALSE(dir.empty());
    const std::string source =
        ".code shot_create\n" +
        kntest::ExprCompiler(
            "g.n = 0; g.s = sequence_create(); g.s.length = 60; g.s.playbackSpeed = 1; g.s.playbackSpeedType = 1;"
            "g.gt = sequence_track_new(1); g.gk = sequence_keyframe_new(1); g.gk.length = 60;"
            "g.gd = sequence_keyframedata_new(1); g.gd.spriteIndex = 0; g.gk.channels = [g.gd];"
            "g.gt.keyframes = [g.gk]; g.pt = sequence_track_new(3); g.pt.name = 'position';"
            "g.pk = sequence_keyframe_new(3); g.pk.length = 60; g.px = sequence_keyframedata_new(3);"
            "g.px.channel = 0; g.px.value = 4; g.py = sequence_keyframedata_new(3); g.py.channel = 1;"
            "g.py.value = 4; g.pk.channels = [g.px, g.py]; g.pt.keyframes = [g.pk]; g.gt.tracks = [g.pt];"
            "g.s.tracks = [g.gt]; g.el = layer_sequence_create('seq', 0, 0, g.s)")
            .Compile() +
        ".end\n.code shot_draw\n    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n" +
        ShotAt(2, "screen_save('a.png'); g.px.value = 40", "first") +
        ShotAt(4, "screen_save('b.png'); game_end()", "second") + ".end\n";
    std::ofstream(dir + "/game.asm", std::ios::binary) << source;
    std::vector<uint32_t> white(64, 0xFFFFFFFFu);
    ASSERT_TRUE(GR_Image_SavePNG((dir + "/white.png").c_str(), reinterpret_cast<const uint8_t*>(white.data()), 8, 8));

    std::vector<kngw::RoomDef> rooms;
    std::string afterRooms, afterGraphics, err;
    kngw::GraphicsProject graphics;
    kngw::Project project;
    std::vector<uint8_t> image;
    ASSERT_TRUE(kngw::ParseRoomManifest(kBuiltManifest, &rooms, &afterRooms, &err)) << err;
    ASSERT_TRUE(kngw::ParseGraphicsManifest(afterRooms, dir, &graphics, &afterGraphics, &err)) << err;
    ASSERT_TRUE(kngw::ParseManifest(afterGraphics, dir, &project, &err)) << err;
    ASSERT_TRUE(kngw::WriteGame(project, &image, &err)) << err;
    ASSERT_TRUE(kngw::AppendGraphicsChunks(graphics, &image, &err)) << err;
    ASSERT_TRUE(kngw::AppendRoomChunk(rooms, project, &image, &err)) << err;
    const std::string game = dir + "/game.unx";
    std::ofstream(game, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));

    const std::string out = Shell("HOME='" + dir + "' timeout -k 5 30 '" + std::string(KN_BINARY_DIR) +
                                  "/kestrelon' -game '" + game + "' </dev/null 2>&1");
    auto pixel = [&](const std::string& shot, int x, int y) {
        return Shell("convert '" + dir + "/.config/SeqBuilt/" + shot + "' -format '%[fx:int(255*r)],%[fx:int(255*g)]' " +
                     "-crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) + " info: 2>&1");
    };
    EXPECT_EQ(pixel("a.png", 7, 7), "255,255") << out;
    EXPECT_EQ(pixel("a.png", 43, 7), "0,0") << out;
    EXPECT_EQ(pixel("b.png", 7, 7), "0,0") << out;
    EXPECT_EQ(pixel("b.png", 43, 7), "255,255") << out;
}

}  // namespace
