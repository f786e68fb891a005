// A room whose record lists a sequence plays it on its own: the runner gives
// the room a "Sequence" layer at depth 0 holding the sequence, whose message
// key then reaches the broadcast event without any script starting it.
#include "SeqRunnerGame.h"

namespace {

using seqgame::Print;

}  // namespace

TEST(SequenceRoomList, ListedSequencePlaysWithoutScriptHelp) {
    SEQGAME_REQUIRE();
    const std::string manifest = R"(
game RoomSeq
speed 60
source game.asm
sequence other length 20 speed 1 speedtype 1
  message 2 never
end
sequence tune length 20 speed 1 speedtype 1
  message 5 hello
end
object obj_listen
  event 0 0 l_create
  event 3 0 l_step
  event 7 76 l_msg
end
room rm
  size 64 64
  sequences 1 7 -1
  layer Instances 0 instances
  instance obj_listen 0 0
end
rooms 0
)";
    const std::string source =
        ".code l_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v self.n\n" + Print("depth ") +
        "    .call layer_get_id \"Sequence\"\n    pop.v.v self.l\n    .call layer_get_depth self.l\n"
        "    call.i $PRINT 1\n    popz.v\n" + Print(" ") +
        "    .call layer_get_all_elements self.l\n    pop.v.v self.e\n    .call array_length self.e\n"
        "    call.i $PRINT 1\n    popz.v\n" + Print("\\n") +
        ".end\n.code l_step\n    push.v self.n\n    push.i.e 1\n    add.i.v\n    pop.v.v self.n\n    push.v self.n\n"
        "    push.i.e 12\n    set.i.v lt\n    bt more\n    call.i game_end 0\n    popz.v\nmore:\n.end\n"
        ".code l_msg\n" + Print("msg ") +
        "    .call ds_map_find_value self.event_data \"message\"\n    call.i $PRINT 1\n    popz.v\n" + Print("\\n") +
        ".end\n";
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_FALSE(dir.empty());
    std::string err;
    ASSERT_TRUE(seqgame::WriteGame(dir, manifest, source, &err)) << err;
    const std::string out = seqgame::Run(dir);
    std::system(("rm -rf '" + dir + "'").c_str());
    // One element: index 7 and -1 name no sequence.
    EXPECT_NE(out.find("depth 0 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("msg hello\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("msg never"), std::string::npos) << out;
}
