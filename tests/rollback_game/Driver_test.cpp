// Rollback games of a written game on the library's local back ends: the
// sync test runs every Step twice per frame and finds no mismatch in a
// deterministic game, reports one when a Step stores the clock, players get
// their objects and members in order, inputs pack and read back, and the
// frame hook's locks and random-state swap hold.
#include "RunLoopHarness.h"

#include <cstring>

#include "builtins/Function_MathNumeric.h"
#include "input/IO_Main.h"
#include "instance/Instance_Rollback.h"
#include "rollback/Rollback_Input.h"
#include "rollback/Rollback_Prefs.h"
#include "rollback/Rollback_Runner.h"
#include "run/Run_Functions.h"
#include "sprite/Sprite_Main.h"

namespace {

std::string Call(const std::string& fn, int n) { return "    call.i " + fn + " " + std::to_string(n) + "\n"; }
std::string PushInt(int v) { return "    push.i " + std::to_string(v) + "\n    conv.i.v\n"; }
std::string Unit(const std::string& name, const std::string& body) { return ".code " + name + "\n" + body + ".end\n"; }
std::string Say(const std::string& text) {
    return "    push.s \"" + text + "\"\n    conv.s.v\n" + Call("test_log", 1) + "    popz.v\n";
}

std::string Game(const std::string& extraObjects = "") {
    return R"(game G
source game.asm
rooms 0
object obj_ctl
  event 0 0 ctl_create
end
object obj_p
  managed
  event 0 0 p_create
  event 3 0 p_step
end
)" + extraObjects + R"(room r0
  layer Instances 0 instances
  instance obj_ctl 0 0 layer Instances
end
)";
}

// obj_ctl makes the game: obj_p (index 1) is the player object.
std::string CreateGame(int players) {
    return Unit("ctl_create", PushInt(1) + Call("rollback_define_player", 1) + "    popz.v\n" + PushInt(players) +
                                  Call("rollback_create_game", 1) + "    popz.v\n");
}

class RollbackDriver : public RunLoopTest {
protected:
    void SetUp() override {
        RunLoopTest::SetUp();
        static bool rows = false;
        if (!rows) {
            rows = true;
            int32_t f;
            if (!Builtin_Find("rollback_create_game", &f)) Rollback_RegisterBuiltins();
            Builtins_ProvideAll();
        }
    }
    void TearDown() override {
        if (g_Rollback.created) Rollback_ResetGame();
        if (Rollback_IsActive()) {
            Rollback_SetActive(false);
            Collision_LeaveRollbackMode();
        }
        RollbackInput_Clear();
        g_RollbackInput.definition.clear();
        g_Rollback.playerObject = -1;
        g_Rollback.playersLayer.clear();
        g_RandomSeedLocked = false;
        RunLoopTest::TearDown();
        // Avatar sprites outlive a rollback game; the test's game is over.
        Sprite_FreeAll();
    }
    int Count(const std::string& line) const {
        int n = 0;
        for (const std::string& l : runh::Log()) n += l == line;
        return n;
    }
};

// Two players in a sync test: objects for players 0 and 1 in that order, the
// Step of each runs twice per frame, and the state never mismatches.
TEST_F(RollbackDriver, SyncTestRunsEveryStepTwiceWithoutMismatch) {
    const std::string code = CreateGame(2) + Unit("p_create", Say("create")) + Unit("p_step", Say("step"));
    Start(Game(), code);
    ASSERT_TRUE(g_Rollback.created);
    out.text.clear();
    Frames(2);  // the session reports the game running in the first frame
    EXPECT_EQ(Count("create"), 2);
    const std::vector<int32_t> expectOrder = {0, 1};
    std::vector<int32_t> order;
    for (const auto& kv : g_Rollback.players) order.push_back(kv.first);
    EXPECT_EQ(order, expectOrder);
    EXPECT_NE(out.text.find("Creating 2 player objects in room.\n"), std::string::npos) << out.text;
    runh::Log().clear();
    Frames(30);
    // Two player objects, each stepped twice in each of 30 frames.
    EXPECT_EQ(Count("step"), 2 * 2 * 30);
    EXPECT_EQ(out.text.find("Diff"), std::string::npos) << out.text;
    EXPECT_GE(g_Rollback.currentFrame, 30);
    // Members of player 1's object.
    CInstance* p1 = InstanceMap_Find(g_Rollback.players[1]);
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(p1->FindMember("player_id")->val, 1.0);
    EXPECT_STREQ(RValue_StringText(p1->FindMember("player_type")), "Guest");
    EXPECT_STREQ(RValue_StringText(p1->FindMember("player_name")), "player 1");
    EXPECT_EQ(p1->FindMember("player_local")->val, 0.0);
}

// A Step that stores state from outside the simulation in a managed
// variable makes the re-run differ: the mismatch line is printed and the
// game runs on. The outside state is a global counter the Step bumps (the
// clock would do, but two readings in one millisecond are equal).
TEST_F(RollbackDriver, SyncTestReportsAStepThatReadsTheClock) {
    const std::string create = "    push.i 0\n    pop.v.i global.n\n";
    const std::string step = "    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n"
                             "    push.v global.n\n    pop.v.v self.t\n";
    Start(Game(), CreateGame(1) + Unit("p_create", create) + Unit("p_step", step));
    Frames(4);
    int64_t& clock = runh::Clock();
    for (int i = 0; i < 5; ++i) {
        clock += 1000;
        Frames(1);
    }
    // The re-run's state differs: the diff names the variable.
    EXPECT_NE(out.text.find("============= Diff =============\n"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("Instance 0 (obj_p) diff in varMap.t: "), std::string::npos) << out.text;
    EXPECT_TRUE(Run_GameRunning);
}

// Before the game runs, managed instances are frozen; random_set_seed is
// refused inside the simulation.
TEST_F(RollbackDriver, LocksAndSeedAreGuarded) {
    Start(Game(), CreateGame(1) + Unit("p_create", "") + Unit("p_step", ""));
    EXPECT_TRUE(g_RandomSeedLocked);
    Rollback_EnterSimulation();
    EXPECT_TRUE(g_RandomSeedLocked);
    Rollback_LeaveSimulation();
    EXPECT_FALSE(g_RandomSeedLocked);
    // The drawn sequence outside the simulation leaves the simulation's.
    RandomState before = g_Rollback.simRandom;
    Random_Next();
    EXPECT_EQ(std::memcmp(&before, &g_Rollback.simRandom, sizeof before), 0);
}

// Leaving: one frame runs no stage and resets, the next is a normal frame.
TEST_F(RollbackDriver, LeaveResetsOnTheNextFrame) {
    Start(Game(), CreateGame(1) + Unit("p_create", "") + Unit("p_step", Say("step")));
    Frames(3);
    int32_t f = -1;
    ASSERT_TRUE(Builtin_Find("rollback_leave_game", &f));
    RValue r;
    RValue_InitUndefined(&r);
    g_BuiltinTable.entries[f].handler(r, nullptr, nullptr, 0, nullptr);
    runh::Log().clear();
    Frames(1);
    EXPECT_EQ(Count("step"), 0);
    EXPECT_FALSE(g_Rollback.created);
    Frames(1);
    EXPECT_EQ(Count("step"), 1);
}

// Packing: the default definition holds twelve keys in two bytes; "w" alone
// is bit 9. An axis at rest packs 250 and reads back 0; 65.9 is code 65.
TEST_F(RollbackDriver, InputsPackAndReadBack) {
    g_RollbackInput = RollbackInputState{};
    RollbackInput_DefineDefault();
    EXPECT_EQ(g_RollbackInput.inputSize, 2);
    RollbackInput_Resize(1);
    IO_Init();
    g_InputState.keyDown[87] = 1;
    const std::vector<uint8_t>& s = RollbackInput_Sample();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], 0x00);
    EXPECT_EQ(s[1], 0x02);
    g_InputState.keyDown[87] = 0;
    struct Case {
        int32_t value, width, pos;
    } cases[] = {{250, 9, 0}, {1, 1, 9}, {500, 9, 3}, {-5, 32, 4}};
    for (const Case& c : cases) {
        uint8_t b[8] = {};
        RollbackInput_WriteBits(b, (uint32_t)c.value, c.width, c.pos);
        int32_t pos = c.pos;
        EXPECT_EQ(RollbackInput_ReadBits(b, &pos, c.width), (uint32_t)c.value & (c.width == 32 ? ~0u : (1u << c.width) - 1));
        EXPECT_EQ(pos, c.pos + c.width);
    }
    EXPECT_EQ(RollbackInput_CodeWidth(32785), 9);
    EXPECT_EQ(RollbackInput_CodeWidth(32775), 8);
    EXPECT_EQ(RollbackInput_CodeWidth(40962), 14);
    // An axis at rest (250 of 500) reads back as 0, a pressed key reads
    // pressed once.
    g_RollbackInput = RollbackInputState{};
    g_RollbackInput.definition = {{"ax", 32785}, {"k", 90}};
    g_RollbackInput.inputSize = 2;
    RollbackInput_Resize(1);
    uint8_t packed[2] = {};
    RollbackInput_WriteBits(packed, 250, 9, 0);
    RollbackInput_WriteBits(packed, 1, 1, 9);
    std::memcpy(g_RollbackInput.all.data(), packed, 2);
    RollbackInput_Shift();
    RValue st;
    RValue_InitUndefined(&st);
    RollbackInput_GetStruct(0, false, &st);
    EXPECT_EQ(st.pObj->FindMember("ax")->val, 0.0);
    EXPECT_EQ(st.pObj->FindMember("k")->val, 1.0);
    EXPECT_EQ(st.pObj->FindMember("k_pressed")->val, 1.0);
    RValue_Free(&st);
    RollbackInput_Shift();
    RollbackInput_GetStruct(0, false, &st);
    EXPECT_EQ(st.pObj->FindMember("k_pressed")->val, 0.0);
    RValue_Free(&st);
}

// Preferences: a struct round-trips; a block over 800 bytes is refused.
TEST_F(RollbackDriver, PreferencesRoundTripAndLimit) {
    RValue v;
    RValue_InitStruct(&v);
    v.pObj->AddReal("speed", 3, 7);
    v.pObj->AddReal("hue", 0.5, 7);
    PlayerPrefsRecord rec{};
    ASSERT_TRUE(PlayerPrefs_Encode(&rec, &v));
    RValue back;
    RValue_InitUndefined(&back);
    PlayerPrefs_Decode(&rec, &back);
    ASSERT_EQ(back.Kind(), VALUE_OBJECT);
    EXPECT_NE(back.pObj, v.pObj);
    EXPECT_EQ(back.pObj->FindMember("speed")->val, 3.0);
    EXPECT_EQ(back.pObj->FindMember("hue")->val, 0.5);
    RValue big;
    RValue_InitString(&big, std::string(900, 'x').c_str());
    PlayerPrefsRecord before = rec;
    EXPECT_FALSE(PlayerPrefs_Encode(&rec, &big));
    EXPECT_EQ(std::memcmp(&before, &rec, sizeof rec), 0);
    RValue_Free(&v);
    RValue_Free(&back);
    RValue_Free(&big);
}

}  // namespace
