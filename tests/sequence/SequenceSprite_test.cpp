// Sprites made from a sequence, in games run by the runner: the message keys
// of the sprite's own sequence reach every object's broadcast event as
// "sprite event" maps (read through event_data) whether a graphic track of a
// playing sequence, a room sprite element or an instance shows the sprite;
// a sprite element steps through the frames track's keys and
// layer_sprite_index moves its head to the key an index names.
#include <algorithm>
#include <cstring>

#include "SeqRunnerGame.h"

namespace {

using seqgame::Print;
using seqgame::PrintVar;

// Sprite 0 (two frames) is made from a looping sequence of four one-frame
// keys (frames 0 1 0 1) with a message at frame 2; one step moves its head
// one frame. Sprite 1 has no sequence. Sequence 0 shows sprite 0 for 30
// frames.
const char* kSprites = R"(
game SprSeq
speed 60
source game.asm
sprite spr_anim
  frame a.png
  frame b.png
  speed 1 frames
end
sprite spr_plain
  frame a.png
  frame b.png
end
sequence anim length 4 speed 1 speedtype 1 loop 1 sprite 0
  message 2 half
  track SpriteFramesTrack frames
    key 0 1 0 0
    key 1 1 0 1
    key 2 1 0 0
    key 3 1 0 1
  endtrack
end
sequence show length 30 speed 1 speedtype 1
  track GraphicTrack pic
    key 0 30 0 0
  endtrack
end
)";

std::string WriteAndRun(const std::string& manifest, const std::string& source) {
    const std::string dir = kntest::HarnessScratchDir();
    EXPECT_FALSE(dir.empty());
    std::string err;
    EXPECT_TRUE(seqgame::WriteFrame(dir + "/a.png", [](int, int) { return true; })) << dir;
    EXPECT_TRUE(seqgame::WriteFrame(dir + "/b.png", [](int x, int) { return x < 4; })) << dir;
    EXPECT_TRUE(seqgame::WriteGame(dir, manifest, source, &err)) << err;
    const std::string out = seqgame::Run(dir);
    std::system(("rm -rf '" + dir + "'").c_str());
    return out;
}

// self.n counts steps; the game ends at step `end`.
std::string CountTo(int end) {
    return "    push.v self.n\n    push.i.e 1\n    add.i.v\n    pop.v.v self.n\n    push.v self.n\n    push.i.e " +
           std::to_string(end) + "\n    set.i.v lt\n    bt more\n    call.i game_end 0\n    popz.v\nmore:\n";
}

// The sprite sequence's key at frame 2 is passed in steps 3, 7 and 11 (the
// head moves from 2 to 3 there); each broadcast carries the value of what
// shows the sprite: the sequence instance's index for a graphic track, the
// element's id for a sprite element, the instance's id for an instance.
TEST(SequenceSprite, MessagesOfASpritesSequenceReachBroadcastEvents) {
    SEQGAME_REQUIRE();
    struct Case {
        const char* name;
        const char* objectLines;  // extra lines of the listener object
        const char* assetsLine;   // the element on the assets layer
        const char* who;          // the expected "element_id" (a variable printed at create)
    };
    const Case cases[] = {
        {"graphic track", "", "  seqelement el 0 0 0\n", "self.zero"},
        {"sprite element", "", "  sprite spr 0 16 16\n", "self.el"},
        {"instance", "  sprite 0\n", "", "self.id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string manifest = std::string(kSprites) + "object obj_listen\n" + c.objectLines +
                                     "  event 0 0 l_create\n  event 3 0 l_step\n  event 7 76 l_msg\nend\n"
                                     "room rm\n  size 64 64\n  layer Instances 0 instances\n  instance obj_listen 0 0\n"
                                     "  layer things 10 assets\n" +
                                     c.assetsLine + "end\nrooms 0\n";
        const std::string source =
            ".code l_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v self.n\n    push.i.e 0\n    conv.i.v\n"
            "    pop.v.v self.zero\n    .call layer_sprite_get_id \"things\" \"spr\"\n    pop.v.v self.el\n" +
            Print("who ") + "    .call real " + c.who + "\n    call.i $PRINT 1\n    popz.v\n" + Print("\\n") + ".end\n.code l_step\n" + CountTo(12) +
            ".end\n.code l_msg\n" + Print("msg ") + PrintVar("self.n") + Print(" ") +
            "    .call ds_map_find_value self.event_data \"message\"\n    call.i $PRINT 1\n    popz.v\n" + Print(" ") +
            "    .call ds_map_find_value self.event_data \"element_id\"\n    call.i $PRINT 1\n    popz.v\n" +
            Print(" ") + "    .call ds_map_find_value self.event_data \"event_type\"\n    call.i $PRINT 1\n    popz.v\n" +
            Print("\\n") + ".end\n";
        const std::string out = WriteAndRun(manifest, source);
        const size_t at = out.find("who ");
        ASSERT_NE(at, std::string::npos) << out;
        const std::string who = out.substr(at + 4, out.find('\n', at) - at - 4);
        std::string want;
        for (int step : {3, 7, 11}) want += "msg " + std::to_string(step) + " half " + who + " sprite event\n";
        std::string got;
        for (size_t p = out.find("msg "); p != std::string::npos; p = out.find("msg ", p + 1))
            got += out.substr(p, out.find('\n', p) - p + 1);
        EXPECT_EQ(got, want) << out;
    }
}

// layer_sprite_index 5.5 on the sequence sprite wraps over its four keys to
// 1.5: the head goes half-way into key 1 (frame 1.5), so the next steps show
// keys 2, 3, 0 (frames 0 1 0); the plain sprite keeps 9 as given.
TEST(SequenceSprite, SpriteIndexMovesTheHeadOfASequenceSprite) {
    SEQGAME_REQUIRE();
    const std::string manifest = std::string(kSprites) +
                                 "object obj_main\n  event 0 0 m_create\n  event 3 0 m_step\nend\n"
                                 "room rm\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 0 0\n"
                                 "  layer things 10 assets\n  sprite seqspr 0 0 0\n  sprite plain 1 16 0\nend\nrooms 0\n";
    const std::string source =
        ".code m_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v self.n\n"
        "    .call layer_sprite_get_id \"things\" \"seqspr\"\n    pop.v.v self.e\n"
        "    .call layer_sprite_get_id \"things\" \"plain\"\n    pop.v.v self.p\n"
        "    .call layer_sprite_index self.e 5.5\n    popz.v\n    .call layer_sprite_index self.p 9\n    popz.v\n" +
        Print("set ") + "    .call layer_sprite_get_index self.e\n    call.i $PRINT 1\n    popz.v\n" + Print(" ") +
        "    .call layer_sprite_get_index self.p\n    call.i $PRINT 1\n    popz.v\n" + Print("\\n") +
        ".end\n.code m_step\n" + CountTo(4) + Print("step ") +
        "    .call layer_sprite_get_index self.e\n    call.i $PRINT 1\n    popz.v\n" + Print("\\n") + ".end\n";
    const std::string out = WriteAndRun(manifest, source);
    EXPECT_NE(out.find("set 1.50 9\n"), std::string::npos) << out;
    std::string steps;
    for (size_t p = out.find("step "); p != std::string::npos; p = out.find("step ", p + 1))
        steps += out.substr(p, out.find('\n', p) - p + 1);
    EXPECT_EQ(steps.substr(0, 21), "step 0\nstep 1\nstep 0\n") << out;
}

// An instance whose sprite is made from a three-frame sequence: Animation
// End comes each time a looping sequence wraps (steps 3 and 6 of 8), and
// once when a one-shot sequence reaches its end, not again while it rests
// there.
TEST(SequenceSprite, AnimationEndOfAnInstancesSpriteSequence) {
    SEQGAME_REQUIRE();
    for (const char* loop : {"1", "0"}) {
        SCOPED_TRACE(std::string("loop ") + loop);
        const std::string manifest = std::string("game SprEnd\nspeed 60\nsource game.asm\n"
                                                 "sprite spr\n  frame a.png\n  frame b.png\nend\n"
                                                 "sequence s length 3 speed 1 speedtype 1 loop ") +
                                     loop +
                                     " sprite 0\n  track SpriteFramesTrack frames\n    key 0 1 0 0\n"
                                     "    key 1 1 0 1\n    key 2 1 0 0\n  endtrack\nend\n"
                                     "object obj_anim\n  sprite 0\n  event 0 0 a_create\n  event 3 0 a_step\n"
                                     "  event 7 7 a_end\nend\n"
                                     "room rm\n  size 64 64\n  layer Instances 0 instances\n  instance obj_anim 0 0\nend\n"
                                     "rooms 0\n";
        const std::string source = ".code a_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v self.n\n.end\n"
                                   ".code a_step\n" +
                                   CountTo(8) + ".end\n.code a_end\n" + Print("end ") + PrintVar("self.n") +
                                   Print("\\n") + ".end\n";
        const std::string out = WriteAndRun(manifest, source);
        std::string ends;
        for (size_t p = out.find("end "); p != std::string::npos; p = out.find("end ", p + 1))
            if (p == 0 || out[p - 1] == '\n') ends += out.substr(p, out.find('\n', p) - p + 1);
        // The step count is taken in the Step event, after the animation.
        EXPECT_EQ(ends, std::string(loop) == "1" ? "end 2\nend 5\n" : "end 2\n") << out;
    }
}

// An instance track places an object whose sprite is made from a looping
// four-key sequence (one key per frame, images 0-3, counted in game frames);
// an image-speed track of 0.7 under it sets the image: the integrated time
// (0.7 x head) times the ratio of the two sequences' frames per second,
// each speed taken by its own type, picks the key. Played in game frames
// (ratio 1) or at 30 frames per second (head 0.5 a step, ratio 2), the
// instance shows the keys at 0.7, 1.4, 2.1, 2.8, 3.5, 4.2 (wrapped to 0.2).
TEST(SequenceSprite, ImageSpeedTrackPicksTheKeyOfAnInstancesSpriteSequence) {
    SEQGAME_REQUIRE();
    for (const char* speed : {"speed 1 speedtype 1", "speed 30 speedtype 0"}) {
        SCOPED_TRACE(speed);
        const std::string manifest =
            std::string("game SprSpeed\nspeed 60\nsource game.asm\n"
                        "sprite spr\n  frame a.png\n  frame b.png\n  frame c.png\n  frame d.png\nend\n"
                        "sequence anim length 4 speed 1 speedtype 1 loop 1 sprite 0\n"
                        "  track SpriteFramesTrack frames\n    key 0 1 0 0\n    key 1 1 0 1\n    key 2 1 0 2\n"
                        "    key 3 1 0 3\n  endtrack\nend\n"
                        "sequence show length 60 ") +
            speed +
            "\n  track InstanceTrack placed\n    track RealTrack spd subtype 17\n      key 0 1 0 0.7\n"
            "    endtrack\n    key 0 60 0 0\n  endtrack\nend\n"
            "object obj_anim\n  sprite 0\n  event 3 0 a_step\nend\n"
            "object obj_main\n  event 0 0 m_create\n  event 3 0 m_step\nend\n"
            "room rm\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 0 0\n"
            "  layer things 10 assets\n  seqelement el 0 0 0\nend\nrooms 0\n";
        const std::string source = ".code m_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v self.n\n.end\n"
                                   ".code m_step\n" +
                                   CountTo(7) + ".end\n.code a_step\n" + Print("img ") + PrintVar("self.image_index") +
                                   Print("\\n") + ".end\n";
        const std::string dir = kntest::HarnessScratchDir();
        ASSERT_FALSE(dir.empty());
        int i = 0;
        for (const char* f : {"a", "b", "c", "d"}) {
            const int col = i++;
            EXPECT_TRUE(seqgame::WriteFrame(dir + "/" + f + ".png", [col](int x, int) { return x == col; }));
        }
        std::string err;
        ASSERT_TRUE(seqgame::WriteGame(dir, manifest, source, &err)) << err;
        const std::string out = seqgame::Run(dir);
        std::system(("rm -rf '" + dir + "'").c_str());
        std::string got;
        for (size_t p = out.find("img "); p != std::string::npos; p = out.find("img ", p + 1))
            got += out.substr(p, out.find('\n', p) - p + 1);
        EXPECT_EQ(got.substr(0, 36), "img 0\nimg 1\nimg 2\nimg 2\nimg 3\nimg 0\n") << out;
    }
}

}  // namespace

namespace {

// A key of a sprite's own sequence that names an asset the game lacks is
// damage: the game is refused at load, naming the sprite chunk and the key,
// as a key of a listed sequence is. -1 names no sprite and loads.
TEST(SequenceSprite, AKeyOfASpritesSequenceNamingNoAssetIsRefusedAtLoad) {
    SEQGAME_REQUIRE();
    struct Case {
        const char* value;
        const char* expect;
        const char* exit;
    };
    const Case cases[] = {
        {"57",
         "The SPRT chunk is damaged: the graphic key on channel 0 of keyframe 0 of track \"pic\" of the sequence "
         "of sprite 0 names sprite 57, which the SPRT chunk does not hold\n",
         "EXIT=1\n"},
        {"-1", "ran\n", "EXIT=0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string manifest = std::string(
                                         "game SprSeqKey\nspeed 60\nsource game.asm\nsprite spr_anim\n  frame a.png\n"
                                         "  speed 1 frames\nend\nsequence anim length 4 speed 1 speedtype 1 sprite 0\n"
                                         "  track GraphicTrack pic\n    key 0 1 0 ") +
                                     c.value +
                                     "\n  endtrack\nend\nobject obj_main\n  event 0 0 m_create\nend\n"
                                     "room rm\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 0 0\n"
                                     "end\nrooms 0\n";
        const std::string source = ".code m_create\n" + Print("ran\\n") + "    call.i game_end 0\n    popz.v\n.end\n";
        const std::string dir = kntest::HarnessScratchDir();
        ASSERT_FALSE(dir.empty());
        std::string err;
        ASSERT_TRUE(seqgame::WriteFrame(dir + "/a.png", [](int, int) { return true; })) << dir;
        ASSERT_TRUE(seqgame::WriteGame(dir, manifest, source, &err)) << err;
        const std::string out = MediaShell("HOME='" + dir + "' timeout -k 5 120 '" + std::string(KN_BINARY_DIR) +
                                           "/kestrelon' -game '" + dir + "/game.unx' </dev/null 2>&1; echo EXIT=$?");
        std::system(("rm -rf '" + dir + "'").c_str());
        EXPECT_NE(out.find(c.expect), std::string::npos) << out;
        EXPECT_EQ(out.substr(out.size() - std::min(out.size(), std::strlen(c.exit))), c.exit) << out;
    }
}

}  // namespace
