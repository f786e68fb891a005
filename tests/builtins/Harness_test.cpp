// The builtin test harness itself: arguments arrive typed and in order
// through ".call", results and escaped errors come back, and a written game
// runs as a child whose output and exit code the test reads.
#include "../common/BuiltinHarness.h"
#include "run/Run_Builtins.h"

namespace {

void H_Echo(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) {
    std::string s;
    for (int32_t i = 0; i < argc; i++) {
        if (i) s += ",";
        s += RValue_KindName(&args[i]);
        s += ":";
        if (char* t = RValue_ToText(&args[i])) {
            s += t;
            KN_FREE(t);
        }
    }
    RValue_InitString(&r, s.c_str());
}

class Harness : public ::testing::Test {
protected:
    void SetUp() override {
        kntest::BuiltinHarness_Init();
        Builtin_Register("h_echo", H_Echo, -1, 0);
    }
};

TEST_F(Harness, ArgumentsArriveTypedAndInOrder) {
    const kntest::BuiltinResult r = kntest::CallBuiltin("h_echo", "1.5 \"two\" true undefined -3");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.kind, "string");
    EXPECT_EQ(r.text, "number:1.50,string:two,bool:1,undefined:undefined,number:-3");
}

TEST_F(Harness, EscapedErrorsAndReservedNamesComeBack) {
    // "@@throw@@" raises what it is given.
    kntest::BuiltinResult r = kntest::CallBuiltin("@@throw@@", "\"boom\"");
    EXPECT_FALSE(r.ok);
    // An unknown name is an assembler complaint, never a call.
    r = kntest::CallBuiltin("no_such_builtin_anywhere");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("asm:"), std::string::npos);
}

TEST(HarnessGame, WrittenGameRunsAndEnds) {
    const kntest::GameRun run = kntest::RunEventGame(
        "    push.s \"hello from create\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n"
        "    .call game_end 3\n    popz.v",
        "", "", 30);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_FALSE(run.timedOut) << run.output;
    EXPECT_NE(run.output.find("hello from create"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("###game_end###3"), std::string::npos) << run.output;
    EXPECT_GE(run.exitCode, 0) << run.output;
}

}  // namespace

// Every name has one implementation: two modules providing different
// handlers for one name would leave the winner to the order of providers.
TEST(BuiltinProviders, NoNameHasTwoImplementations) {
    Builtins_ProvideAll();
    const char* twice = Builtin_FindConflictingProvision();
    EXPECT_EQ(twice, nullptr) << twice;
}

namespace {
void H_Third(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) {
    RValue_InitString(&r, (std::to_string(argc) + ":" + RValue_KindName(&args[2])).c_str());
}
}  // namespace

// A call with fewer values than the entry registers never lets the handler
// read past them: the missing ones are undefined, the count stays the real one.
TEST_F(Harness, MissingArgumentsReadAsUndefined) {
    Builtin_Register("h_third", H_Third, 3, 0);
    kntest::BuiltinResult r = kntest::CallBuiltin("h_third", "\"only\"");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.text, "1:undefined");
    r = kntest::CallBuiltin("h_third", "1 2 \"three\"");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.text, "3:string");
}
