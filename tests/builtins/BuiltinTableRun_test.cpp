// The runner executable registering the builtin families: with
// "-debugoutput" the start-up console announces every family in order and
// then "Fini", and a written game calls other platforms' names and the
// window handle by name from its code.
#include "../common/BuiltinHarness.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace builtintablerun_test {

namespace {

std::string Print(const std::string& text) {
    return "    push.s \"" + text + "\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n";
}

// Prints "<label>=" before the call and its result after it.
std::string PrintCall(const std::string& label, const std::string& call) {
    return Print(label + "=") + "    .call " + call + "\n    call.i $PRINT 1\n    popz.v\n" + Print("\\n");
}

std::string CreateCode() {
    return PrintCall("minus", "xboxone_get_user_count") + PrintCall("zero", "achievement_post \"id\" 3") +
           PrintCall("win8", "win8_share_url \"http://x\"") + PrintCall("uwp", "uwp_appbar_enable") +
           PrintCall("string", "extension_stubfunc_string") + "    .call window_handle\n    popz.v\n" +
           "    .call game_end\n    popz.v";
}

}  // namespace

TEST(BuiltinTableRun, FamiliesAnnouncedAndPlatformNamesAnswerInAGame) {
    const kntest::GameRun r = kntest::RunEventGame(CreateCode(), "", "-debugoutput", 120);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("HighScore..Game..Math..Graphic..Action..File..Resource..Interaction..3D..Particle.."
                            "Misc..Time..DS..Sound..Physics..Gamepad..GAMEPAD: Initialising Ubuntu support\n"
                            "Attempting to set gamepadcount to 32\nBuffers..Networking..Shaders..Vemo.."
                            "Multiplayer..Fini\n"),
              std::string::npos)
        << r.output;
    // In order: the start-up texts, then what the Create event printed.
    const char* const expected[] = {"Fini\n", "Run_Start\n", "minus=-1\n", "zero=0\n",
                                    // The label is printed before the call, its value after.
                                    "win8=Windows8 functionality not supported\n0\n",
                                    "uwp=Windows UWP functionality not supported\n0\n", "string=\n", "Window is ",
                                    "###game_end###0\n"};
    size_t at = 0;
    for (const char* item : expected) {
        at = r.output.find(item, at);
        ASSERT_NE(at, std::string::npos) << "missing in order: " << item << "\n" << r.output;
    }
    // The game has a window, so its handle is not null.
    EXPECT_EQ(r.output.find("Window is 0\n"), std::string::npos) << r.output;
}

// Without "-debugoutput" the start-up console stays silent.
TEST(BuiltinTableRun, FamilyTextsNeedDebugOutput) {
    const kntest::GameRun r = kntest::RunEventGame(CreateCode(), "", "", 120);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("Game..Math.."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("minus=-1\n"), std::string::npos) << r.output;
}

}  // namespace builtintablerun_test
