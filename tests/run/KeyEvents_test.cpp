// Key events for every key code reach the objects that handle them, the high
// codes (above 128) as well as the low ones.
#include "RunLoopHarness.h"

namespace {

TEST_F(RunLoopTest, KeyEventsReachObjectsForHighKeyCodes) {
    const std::string src = runh::LogUnit("k65", "down 65") + runh::LogUnit("p65", "press 65") +
                            runh::LogUnit("r65", "release 65") + runh::LogUnit("k200", "down 200") +
                            runh::LogUnit("p200", "press 200") + runh::LogUnit("r200", "release 200") +
                            runh::LogUnit("p255", "press 255");
    const std::string manifest = R"(
game Keys
source game.asm
rooms 0
object obj_k
  event 5 65 k65
  event 9 65 p65
  event 10 65 r65
  event 5 200 k200
  event 9 200 p200
  event 10 200 r200
  event 9 255 p255
end
room r0
  instance obj_k 0 0
end
)";
    Start(manifest, src);
    Frames(1);
    runh::Log().clear();
    for (int key : {65, 200, 255}) IO_HostKeyDown(key);
    Frames(1);
    EXPECT_EQ(Joined(), "down 65\npress 65\ndown 200\npress 200\npress 255\n");
    runh::Log().clear();
    for (int key : {65, 200, 255}) IO_HostKeyUp(key);
    Frames(1);
    EXPECT_EQ(Joined(), "release 65\nrelease 200\n");
}

}  // namespace
