// A persistent room that is left is stored as its room's kept copy: a save
// made elsewhere holds it, and a load brings back the saved state of it.
#include "RunLoopHarness.h"

#include "core/IBuffer.h"
#include "game/Run_SaveGame.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace persistentroomcopy_test {

namespace {

std::string Unit(const std::string& name, const std::string& body) { return ".code " + name + "\n" + body + ".end\n"; }

const char* kManifest = R"(
game Kept
source game.asm
rooms 0 1
object obj_a
  event 9 32 a_go
  event 9 65 a_add
end
object obj_b
  event 9 32 b_go
end
object obj_c
end
room r0
  persistent
  instance obj_a 0 0
end
room r1
  instance obj_b 0 0
end
)";

std::string Source() {
    return Unit("a_go", "    push.i 1\n    conv.i.v\n    call.i test_goto 1\n    popz.v\n") +
           Unit("b_go", "    push.i 0\n    conv.i.v\n    call.i test_goto 1\n    popz.v\n") +
           Unit("a_add",
                "    push.i 0\n    conv.i.v\n    push.i 0\n    conv.i.v\n    push.i 2\n    conv.i.v\n"
                "    call.i test_create 3\n    popz.v\n");
}

class PersistentRoomCopy : public RunLoopTest {
protected:
    void Press(int key) {
        IO_HostKeyDown(key);
        IO_HostKeyUp(key);
        Frames(1);
    }
};

TEST_F(PersistentRoomCopy, LeftRoomIsKeptCopyAndSurvivesSaveAndLoad) {
    Start(kManifest, Source());
    Frames(1);
    Press('A');  // r0 now holds two instances
    ASSERT_EQ(g_CurrentRoom->activeList.count, 2);
    Press(32);  // to r1
    ASSERT_EQ(g_CurrentRoomIndex, 1);
    CRoom* kept = Room_GetPersistentCopy(0);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->activeList.count, 2);

    IBuffer save(1024, BUFFER_GROW, 1);
    ASSERT_TRUE(Command_SaveGame(&save));

    Press(32);  // back to r0: the kept room, not a fresh one
    ASSERT_EQ(g_CurrentRoomIndex, 0);
    EXPECT_EQ(g_CurrentRoom->activeList.count, 2);
    EXPECT_EQ(Room_GetPersistentCopy(0), nullptr);
    Press('A');
    EXPECT_EQ(g_CurrentRoom->activeList.count, 3);
    Press(32);  // to r1 again

    save.Seek(0, 0);
    ASSERT_TRUE(Command_QueueLoadGameBuffer(&save));
    Frames(1);
    ASSERT_EQ(g_CurrentRoomIndex, 1);
    Press(32);  // r0 as it was saved
    ASSERT_EQ(g_CurrentRoomIndex, 0);
    EXPECT_EQ(g_CurrentRoom->activeList.count, 2);
}

}  // namespace

}  // namespace persistentroomcopy_test
