// A written game that plays a sequence on a layer under a real display
// (Xvfb and Mesa in CI): a white sprite placed by position and scale tracks
// and tinted by a colour-multiply track, and a clip mask whose mask (a sprite
// half transparent) limits its subject; the screen is saved and compared by
// ImageMagick with a reference drawn by ImageMagick. Then a graphic track
// that moves and fades, shot at two frames, and a text track whose drawn
// pixels are probed.
#include <array>

#include "../builtins/ScriptTestUtil.h"
#include "SeqRunnerGame.h"

namespace {

using kntest::MediaShell;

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
    SEQGAME_REQUIRE("compare", "convert");
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(seqgame::WriteFrame(dir + "/white.png", [](int, int) { return true; }));
    ASSERT_TRUE(seqgame::WriteFrame(dir + "/half.png", [](int x, int) { return x < 4; }));
    std::string err;
    ASSERT_TRUE(seqgame::WriteGame(dir, kManifest, kSource, &err)) << err;
    const std::string out = seqgame::Run(dir);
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
    const std::string diff = MediaShell("compare -metric AE -fuzz 10% '" + crop + "' '" + ref + "' null: 2>&1");
    EXPECT_LE(std::atof(diff.c_str()), 8.0) << "differing pixels: " << diff << "\n" << out;
    if (!HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());
}

// Pixels of the top-left 64 x 64 of a shot that differ (fuzz 10%) from
// black with ImageMagick's `draw` words on it.
double Differing(const std::string& dir, const std::string& shot, const std::string& draw) {
    const std::string ref = dir + "/ref.png", crop = dir + "/crop.png";
    if (std::system(("convert -size 64x64 xc:black " + draw + " '" + ref + "'").c_str()) != 0) return 1e9;
    if (std::system(("convert '" + shot + "' -crop 64x64+0+0 +repage '" + crop + "'").c_str()) != 0) return 1e9;
    return std::atof(MediaShell("compare -metric AE -fuzz 10% '" + crop + "' '" + ref + "' null: 2>&1").c_str());
}

// Counts steps; the Draw event runs `draw` (assembler lines), saves the
// screen at steps 3 and 8 and ends the game at 8.
std::string ShotsSource(const std::string& draw = "") {
    return R"(
.code c
    push.i.e 0
    conv.i.v
    pop.v.v self.n
.end
.code s
    push.v self.n
    push.i.e 1
    add.i.v
    pop.v.v self.n
.end
.code d
)" + draw + R"(
    push.v self.n
    push.i.e 3
    set.i.v eq
    bf notthree
    .call screen_save "s3.png"
    popz.v
notthree:
    push.v self.n
    push.i.e 8
    set.i.v eq
    bf done
    .call screen_save "s8.png"
    popz.v
    .call game_end 0
    popz.v
done:
.end
)";
}

std::string ShotsRoom(const std::string& game) {
    return "game " + game + "\nspeed 60\nsource game.asm\n"
           "object obj_shot\n  event 0 0 c\n  event 3 0 s\n  event 8 0 d\nend\n"
           "room rm_main\n  size 640 480\n  colour 0x000000\n  layer seq 100 assets\n  seqelement el 0 0 0\n"
           "  layer Instances 0 instances\n  instance obj_shot 0 0\nend\nrooms 0\n";
}

// One step moves the head one frame. The white 8 x 8 square goes from x 0
// to x 40 over frames 0-10 at y 8 and its multiply alpha from 1 to 0: at
// head 3 it sits at x 12 at 70% (grey 179), at head 8 at x 32 at 20% (51).
TEST(SequenceDraw, GraphicTrackMovesAndFades) {
    SEQGAME_REQUIRE("compare", "convert");
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(seqgame::WriteFrame(dir + "/white.png", [](int, int) { return true; }));
    const std::string manifest = ShotsRoom("SeqAnim") + R"(
sprite spr_white
  frame white.png
end
sequence anim length 60 speed 1 speedtype 1
  track GraphicTrack square
    track RealTrack pos subtype 14
      key 0 1 0 0
      key 0 1 1 8
      key 10 1 0 40
      key 10 1 1 8
    endtrack
    track ColourTrack fade subtype 10
      key 0 1 0 0xffffffff
      key 10 1 0 0x00ffffff
    endtrack
    key 0 60 0 0
  endtrack
end
)";
    std::string err;
    ASSERT_TRUE(seqgame::WriteGame(dir, manifest, ShotsSource(), &err)) << err;
    const std::string out = seqgame::Run(dir);
    const std::string saved = dir + "/.config/SeqAnim/";
    EXPECT_LE(Differing(dir, saved + "s3.png", "-fill '#b3b3b3' -draw 'rectangle 12,8 19,15'"), 4.0) << out;
    EXPECT_LE(Differing(dir, saved + "s8.png", "-fill '#333333' -draw 'rectangle 32,8 39,15'"), 4.0) << out;
    if (!HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());
}

// A text track at x 10 moving down from y 12 (frame 0) to 22 (frame 10)
// under a red multiply, in the built-in font, against draw_text of the same
// text in white at (10, 100): the track's lit pixels have draw_text's width,
// height and x; they sit at one offset below the track's position in both
// shots (15 at head 3, 20 at head 8), where the layout puts a line's glyphs
// (below its top, well within 48 px); and they are red only.
TEST(SequenceDraw, TextTrackDrawsItsKeyText) {
    SEQGAME_REQUIRE("convert");
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_FALSE(dir.empty());
    const std::string manifest = ShotsRoom("SeqText") + R"(
sequence words length 60 speed 1 speedtype 1
  track TextTrack caption
    track RealTrack pos subtype 14
      key 0 1 0 10
      key 0 1 1 12
      key 10 1 0 10
      key 10 1 1 22
    endtrack
    track ColourTrack tint subtype 10
      key 0 60 0 0xff0000ff
    endtrack
    key 0 60 0 -1 0 0 HIT
  endtrack
end
)";
    std::string err;
    ASSERT_TRUE(seqgame::WriteGame(dir, manifest, ShotsSource("    .call draw_set_colour 16777215\n    popz.v\n"
                                                              "    .call draw_text 10 100 \"HIT\"\n    popz.v\n"),
                                   &err))
        << err;
    const std::string out = seqgame::Run(dir);
    const std::string shot = dir + "/.config/SeqText/s3.png";
    // The box (W H X Y) of the lit pixels in a band of a shot.
    auto box = [&](const std::string& file, int top, std::array<int, 4>* b) {
        const std::string r = MediaShell("convert '" + file + "' -crop 200x64+0+" + std::to_string(top) +
                                    " +repage -fuzz 20% -trim -format '%w %h %X %Y' info: 2>&1");
        return std::sscanf(r.c_str(), "%d %d %d %d", &(*b)[0], &(*b)[1], &(*b)[2], &(*b)[3]) == 4;
    };
    std::array<int, 4> at3{}, at8{}, plain{};
    ASSERT_TRUE(box(shot, 0, &at3)) << out;
    ASSERT_TRUE(box(dir + "/.config/SeqText/s8.png", 0, &at8)) << out;
    ASSERT_TRUE(box(shot, 80, &plain)) << out;
    EXPECT_GT(plain[0], 6);
    for (const auto& t : {at3, at8}) {
        EXPECT_EQ(t[0], plain[0]);
        EXPECT_EQ(t[1], plain[1]);
        EXPECT_EQ(t[2], plain[2]);
    }
    EXPECT_EQ(at3[3] - 15, at8[3] - 20);
    EXPECT_GE(at3[3] - 15, 0);
    EXPECT_LE(at3[3] - 15 + at3[1], 48);
    const std::string peaks = MediaShell("convert '" + shot + "' -crop 200x64+0+0 +repage "
                                    "-format '%[fx:maxima.r] %[fx:maxima.g] %[fx:maxima.b]' info: 2>&1");
    double r = 0, g = 1, b = 1;
    ASSERT_EQ(std::sscanf(peaks.c_str(), "%lf %lf %lf", &r, &g, &b), 3) << peaks;
    EXPECT_GT(r, 0.5) << peaks;
    EXPECT_LT(g, 0.1) << peaks;
    EXPECT_LT(b, 0.1) << peaks;
    if (!HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());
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
    SEQGAME_REQUIRE("convert");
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
    ASSERT_TRUE(seqgame::WriteFrame(dir + "/white.png", [](int, int) { return true; }));
    std::string err;
    ASSERT_TRUE(seqgame::WriteGame(dir, kBuiltManifest, source, &err)) << err;
    const std::string out = seqgame::Run(dir);
    auto pixel = [&](const std::string& shot, int x, int y) {
        return seqgame::MediaShell("convert '" + dir + "/.config/SeqBuilt/" + shot +
                                   "' -format '%[fx:int(255*r)],%[fx:int(255*g)]' -crop 1x1+" + std::to_string(x) +
                                   "+" + std::to_string(y) + " info: 2>&1");
    };
    EXPECT_EQ(pixel("a.png", 7, 7), "255,255") << out;
    EXPECT_EQ(pixel("a.png", 43, 7), "0,0") << out;
    EXPECT_EQ(pixel("b.png", 7, 7), "0,0") << out;
    EXPECT_EQ(pixel("b.png", 43, 7), "255,255") << out;
}

}  // namespace

namespace {

// A sequence a script made and placed on a layer: while it is in the
// sequence table the collector keeps it, even with no script reference;
// once its element is gone and it is destroyed, the next collection frees
// it (a weak reference to it reports it gone). gc_collect asks for a
// collection at the end of the frame, so each check comes frames later.
TEST(SequenceDraw, ScriptMadeSequenceIsCollectedAfterItLeavesItsLayer) {
    SEQGAME_REQUIRE();
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_FALSE(dir.empty());
    const std::string source =
        ".code shot_create\n" +
        kntest::ExprCompiler("g.n = 0; g.s = sequence_create(); g.s.length = 60; g.s.playbackSpeed = 1;"
                             "g.s.playbackSpeedType = 1; g.t = sequence_track_new(3); g.k = sequence_keyframe_new(3);"
                             "g.k.length = 60; g.d = sequence_keyframedata_new(3); g.d.value = 4; g.k.channels = [g.d];"
                             "g.t.keyframes = [g.k]; g.t.name = 'position'; g.s.tracks = [g.t];"
                             "g.w = weak_ref_create(g.s); g.el = layer_sequence_create('seq', 0, 0, g.s);"
                             "g.s = 0; g.t = 0; g.k = 0; g.d = 0")
            .Compile() +
        ".end\n.code shot_draw\n    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n" +
        ShotAt(2, "gc_collect()", "first") +
        ShotAt(4, "print('onlayer'); print(weak_ref_alive(g.w));"
                  "sequence_destroy(layer_sequence_get_sequence(g.el)); layer_sequence_destroy(g.el)", "second") +
        ShotAt(5, "gc_collect()", "third") +
        ShotAt(7, "print('gone'); print(weak_ref_alive(g.w)); game_end()", "fourth") +
        ".end\n";
    ASSERT_TRUE(seqgame::WriteFrame(dir + "/white.png", [](int, int) { return true; }));
    std::string err;
    ASSERT_TRUE(seqgame::WriteGame(dir, kBuiltManifest, source, &err)) << err;
    const std::string out = seqgame::Run(dir);
    EXPECT_NE(out.find("onlayer|1|"), std::string::npos) << out;
    EXPECT_NE(out.find("gone|0|"), std::string::npos) << out;
    if (!HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
