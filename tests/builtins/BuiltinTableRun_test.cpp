// The runner executable registering the builtin families: with
// "-debugoutput" the start-up console announces every family in order and
// then "Fini", and a written game calls other platforms' names and the
// window handle by name from its code.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "GameWriter.h"
#include "GameWriter_Rooms.h"
#include "GameWriter_Sprites.h"
#include "HostTestUtil.h"

namespace {

const std::string kRunner = std::string(KN_BINARY_DIR) + "/kestrelon";
// A hang guard for the runner under the sanitizers; not a timing check.
constexpr int kGuardSeconds = 120;

std::string Print(const std::string& text) {
    return "    push.s \"" + text + "\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n";
}

// Prints "<label>=<result>\n" for a call of `name` with the pushes given.
std::string PrintCall(const std::string& label, const std::string& name, const std::string& pushes, int argc) {
    return Print(label + "=") + pushes + "    call.i " + name + " " + std::to_string(argc) +
           "\n    call.i $PRINT 1\n    popz.v\n" + Print("\\n");
}

std::string Source() {
    std::string s = ".code c_create\n";
    s += PrintCall("minus", "xboxone_get_user_count", "", 0);
    s += PrintCall("zero", "achievement_post", "    push.i.e 3\n    conv.i.v\n    push.s \"id\"\n    conv.s.v\n", 2);
    s += PrintCall("win8", "win8_share_url", "    push.s \"http://x\"\n    conv.s.v\n", 1);
    s += PrintCall("uwp", "uwp_appbar_enable", "", 0);
    s += PrintCall("string", "extension_stubfunc_string", "", 0);
    s += "    call.i window_handle 0\n    popz.v\n";
    s += "    call.i game_end 0\n    popz.v\n.end\n";
    return s;
}

const char* kManifest = R"(game BuiltinTable
window 160 120
speed 60
source game.asm
object obj_probe
  event 0 0 c_create
end
room rm_first
  size 160 120
  instance obj_probe 10 10
end
rooms 0
)";

bool WriteGame(const std::string& dir, std::string* error) {
    std::ofstream(dir + "/game.asm") << Source();
    std::vector<kngw::RoomDef> rooms;
    std::string rest, rest2;
    if (!kngw::ParseRoomManifest(kManifest, &rooms, &rest, error)) return false;
    kngw::GraphicsProject graphics;
    if (!kngw::ParseGraphicsManifest(rest, dir, &graphics, &rest2, error)) return false;
    kngw::Project project;
    if (!kngw::ParseManifest(rest2, dir, &project, error)) return false;
    std::vector<uint8_t> image;
    if (!kngw::WriteGame(project, &image, error)) return false;
    if (!kngw::AppendGraphicsChunks(graphics, &image, error)) return false;
    if (!kngw::AppendRoomChunk(rooms, project, &image, error)) return false;
    std::ofstream out(dir + "/game.unx", std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    return out.good();
}

}  // namespace

TEST(BuiltinTableRun, FamiliesAnnouncedAndPlatformNamesAnswerInAGame) {
    KN_REQUIRE_DISPLAY();
    const std::string dir = kntest::MakeScratchDir("builtintable");
    ASSERT_FALSE(dir.empty());
    std::string error;
    ASSERT_TRUE(WriteGame(dir, &error)) << error;
    const kntest::RunResult r =
        kntest::RunProgram({kRunner, "-game", dir + "/game.unx", "-headless", "-debugoutput"}, kGuardSeconds);
    EXPECT_FALSE(r.hung) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("HighScore..Game..Math..Graphic..Action..File..Resource..Interaction..3D..Particle.."
                            "Misc..Time..DS..Sound..Physics..Gamepad..Buffers..Networking..Shaders..Vemo.."
                            "Multiplayer..Fini\n"),
              std::string::npos)
        << r.output;
    std::string missing;
    EXPECT_TRUE(kntest::InOrder(r.output,
                                {"Fini\n", "Run_Start\n", "minus=-1\n", "zero=0\n",
                                 // The label is printed before the call, its value after.
                                 "win8=Windows8 functionality not supported\n0\n",
                                 "uwp=Windows UWP functionality not supported\n0\n", "string=\n", "Window is ",
                                 "###game_end###0\n"},
                                &missing))
        << missing << "\n" << r.output;
    // The game has a window, so its handle is not null.
    EXPECT_EQ(r.output.find("Window is 0\n"), std::string::npos) << r.output;
}

// Without "-debugoutput" the start-up console stays silent.
TEST(BuiltinTableRun, FamilyTextsNeedDebugOutput) {
    KN_REQUIRE_DISPLAY();
    const std::string dir = kntest::MakeScratchDir("builtintable_quiet");
    ASSERT_FALSE(dir.empty());
    std::string error;
    ASSERT_TRUE(WriteGame(dir, &error)) << error;
    const kntest::RunResult r = kntest::RunProgram({kRunner, "-game", dir + "/game.unx", "-headless"}, kGuardSeconds);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("Game..Math.."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("minus=-1\n"), std::string::npos) << r.output;
}
