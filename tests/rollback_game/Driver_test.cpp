// Rollback games of a written game on the library's local back ends: the
// sync test runs every Step twice per frame and finds no mismatch in a
// deterministic game, reports one when a Step stores the clock, players get
// their objects and members in order, inputs pack and read back, and the
// frame hook's locks and random-state swap hold.
#include "RunLoopHarness.h"
#include "../common/TryCatchAsm.h"

#include <cstring>

#include "builtins/Function_MathNumeric.h"
#include "core/ScriptArray.h"
#include "input/Gamepad.h"
#include "input/IO_Main.h"
#include "sprite/Instance_Rollback.h"
#include "rollback/Rollback_Input.h"
#include "rollback/Rollback_Prefs.h"
#include "rollback/Rollback_Runner.h"
#include "game/Run_Functions.h"
#include "sprite/Sprite_Main.h"
#include "run/Run_Builtins.h"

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
            if (!Builtin_Find("irandom", &f)) Math_RegisterBuiltins();
            if (!Builtin_Find("instance_create_depth", &f)) Game_RegisterBuiltins();
            Builtins_ProvideAll();
        }
    }
    void TearDown() override {
        if (catching) {
            Error_SetReportHandler(savedHandler);
            catching = false;
        }
        if (g_Rollback.created) Rollback_ResetGame();
        if (Rollback_IsActive()) {
            Rollback_SetActive(false);
            Collision_LeaveRollbackMode();
        }
        RollbackInput_Clear();
        g_RollbackInput.definition.clear();
        // The options a reset keeps, back to their start values.
        g_Rollback.playerObject = -1;
        g_Rollback.playersLayer.clear();
        g_Rollback.manualStart = g_Rollback.lateJoinOption = false;
        g_Rollback.displayEvents = g_Rollback.randomInput = true;
        g_Rollback.inputDelay = -1;
        g_Rollback.extraLatency = 0;
        g_Rollback.waitUntil = 0;
        g_RandomSeedLocked = false;
        RunLoopTest::TearDown();
        // Avatar sprites outlive a rollback game; the test's game is over.
        Sprite_FreeAll();
    }
    // Calls a builtin as a script would (errors end the call).
    static RValue CallB(const char* name, std::vector<RValue> args = {}) {
        int32_t f = -1;
        EXPECT_TRUE(Builtin_Find(name, &f)) << name;
        RValue r;
        RValue_InitUndefined(&r);
        if (f >= 0) g_BuiltinTable.entries[f].handler(r, nullptr, nullptr, (int32_t)args.size(), args.data());
        return r;
    }
    int Count(const std::string& line) const {
        int n = 0;
        for (const std::string& l : runh::Log()) n += l == line;
        return n;
    }
    // Script errors are recorded and the raising code goes on, as when a
    // game suppresses them; the first message is what a player would see.
    static std::vector<std::string>& Raised() {
        static std::vector<std::string> v;
        return v;
    }
    void CatchErrors() {
        Raised().clear();
        if (catching) return;
        savedHandler = Error_GetReportHandler();
        Error_SetReportHandler([](const char* m) { Raised().push_back(m); });
        catching = true;
    }
    static std::string FirstError() { return Raised().empty() ? "" : Raised()[0]; }
    // A table row that needs a fresh game: the last one ends, the runner
    // state goes back to a clean start.
    void Restart() {
        TearDown();
        SetUp();
    }
    bool catching = false;
    ErrorReportHandler savedHandler = nullptr;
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

// Three players in a sync test: one creation line, objects made for players
// 0, 1 and 2 in that order (their members are set before Create runs), the
// first local and a user, the others guests.
TEST_F(RollbackDriver, ThreePlayersGetObjectsAndMembersInOrder) {
    const std::string logId = "    push.v self.player_id\n" + Call("test_log", 1) + "    popz.v\n";
    Start(Game(), CreateGame(3) + Unit("p_create", logId) + Unit("p_step", ""));
    out.text.clear();
    runh::Log().clear();
    Frames(2);
    EXPECT_EQ(Joined(), "0\n1\n2\n");
    EXPECT_NE(out.text.find("Creating 3 player objects in room.\n"), std::string::npos) << out.text;
    struct Want {
        int32_t player;
        double local;
        const char* type;
        const char* name;
    } wants[] = {{0, 1, "User", "player 0"}, {1, 0, "Guest", "player 1"}, {2, 0, "Guest", "player 2"}};
    ASSERT_EQ(g_Rollback.players.size(), 3u);
    for (const Want& w : wants) {
        CInstance* p = InstanceMap_Find(g_Rollback.players[w.player]);
        ASSERT_NE(p, nullptr) << w.player;
        EXPECT_EQ(p->FindMember("player_id")->val, (double)w.player);
        EXPECT_EQ(p->FindMember("player_local")->val, w.local) << w.player;
        EXPECT_STREQ(RValue_StringText(p->FindMember("player_type")), w.type);
        EXPECT_STREQ(RValue_StringText(p->FindMember("player_name")), w.name);
        EXPECT_EQ(p->FindMember("player_prefs")->Kind(), VALUE_UNDEFINED);
    }
}

// 300 frames of a sync test whose other player gets random inputs: each
// Step keeps its player's input struct and a number drawn from the
// simulation's random state. The inputs change, the re-runs always match.
TEST_F(RollbackDriver, RandomInputsOver300FramesNeverMismatch) {
    const std::string step = "    push.v self.player_id\n" + Call("rollback_get_input", 1) + "    pop.v.v self.inp\n" +
                             PushInt(1000) + Call("irandom", 1) + "    pop.v.v self.r\n";
    Start(Game(), CreateGame(2) + Unit("p_create", "") + Unit("p_step", step));
    out.text.clear();
    Frames(2);
    CInstance* p1 = InstanceMap_Find(g_Rollback.players[1]);
    ASSERT_NE(p1, nullptr);
    int changes = 0;
    std::string before;
    for (int f = 0; f < 300; ++f) {
        Frames(1);
        const RValue* inp = p1->FindMember("inp");
        ASSERT_TRUE(inp && inp->Kind() == VALUE_OBJECT && inp->pObj);
        std::string keys;
        for (const char* k : {"space", "left", "up", "right", "down", "a", "c", "d", "s", "w", "x", "z"})
            keys += inp->pObj->FindMember(k)->val != 0 ? '1' : '0';
        changes += keys != before;
        before = keys;
    }
    EXPECT_GE(g_Rollback.currentFrame, 300);
    EXPECT_GT(changes, 100);
    EXPECT_EQ(out.text.find("--------------------------"), std::string::npos) << out.text.substr(0, 2000);
    EXPECT_EQ(out.text.find("Diff"), std::string::npos);
}

// Gamepad fields come from slot 0 of the gamepad module: a button, an
// analogue trigger and an axis pack into 18 bits and read back scaled;
// without a slot they stay 0 (the axis reads -1). A mock list for player 1
// reads the pad directly.
TEST_F(RollbackDriver, GamepadFieldsPackFromSlotZero) {
    struct Case {
        bool pad;
        float button, trigger, axis;
        double a, lt, lx;
    } cases[] = {
        {true, 1.0f, 0.5f, 0.5f, 1, 0.5, 0.5},
        {true, 0.0f, 1.0f, -1.0f, 0, 1, -1},
        {true, 0.25f, 0.0f, 0.0f, 0, 0, 0},  // below the button threshold; an axis at rest
        {false, 1.0f, 1.0f, 1.0f, 0, 0, -1},
    };
    for (const Case& c : cases) {
        g_RollbackInput = RollbackInputState{};
        g_RollbackInput.definition = {{"a", 32769}, {"lt", 32775}, {"lx", 32785}};
        g_RollbackInput.inputSize = 3;
        RollbackInput_Resize(2);
        if (c.pad) {
            Gamepad_SetCount(1);
            g_Gamepads[0] = new CGamepad(17, 4);
            float buttons[17] = {};
            float axes[4] = {};
            buttons[0] = c.button;  // A
            buttons[6] = c.trigger;  // left trigger
            axes[0] = c.axis;       // left stick x
            g_Gamepads[0]->Update(buttons, axes, nullptr);
        }
        const std::vector<uint8_t> sample = RollbackInput_Sample();
        std::vector<uint8_t> all = sample;
        all.resize(6, 0);
        g_RollbackInput.all = all;
        RollbackInput_Shift();
        RValue st;
        RValue_InitUndefined(&st);
        RollbackInput_GetStruct(0, false, &st);
        EXPECT_EQ(st.pObj->FindMember("a")->val, c.a) << c.button;
        EXPECT_NEAR(st.pObj->FindMember("lt")->val, c.lt, 1e-6) << c.trigger;
        EXPECT_NEAR(st.pObj->FindMember("lx")->val, c.lx, 1e-6) << c.axis;
        RValue_Free(&st);
        if (c.pad) {
            // Player 1's packed input is zero; the mock reads the pad.
            g_RollbackInput.mocks[1] = {{"a", 32769}, {"lx", 32785}, {"lt", 32775}};
            RollbackInput_GetStruct(1, true, &st);
            EXPECT_EQ(st.pObj->FindMember("a")->val, c.a);
            EXPECT_EQ(st.pObj->FindMember("a")->Kind(), VALUE_BOOL);
            EXPECT_NEAR(st.pObj->FindMember("lx")->val, c.axis, 1e-6);
            EXPECT_NEAR(st.pObj->FindMember("lt")->val, c.trigger, 1e-6);
            RValue_Free(&st);
            delete g_Gamepads[0];
            g_Gamepads[0] = nullptr;
            Gamepad_SetCount(0);
        }
    }
}

// A single-player game with preferences in use: setting them makes the
// session report event 1014 for player 0, after which they read back; the
// game starts only when rollback_start_game asks, and the player object
// carries them.
TEST_F(RollbackDriver, SinglePlayerPreferencesThenManualStart) {
    const std::string create = Call("rollback_use_player_prefs", 0) + "    popz.v\n" + PushInt(1) +
                               Call("rollback_define_player", 1) + "    popz.v\n" + "    push.i 0\n    conv.i.v\n" +
                               PushInt(1) + Call("rollback_create_game", 2) + "    popz.v\n";
    const std::string event = "    push.v builtin.rollback_event_id\n" + Call("test_log", 1) + "    popz.v\n";
    const std::string objects = R"(object obj_ev
  event 7 78 ev_session
  event 7 77 ev_start
end
)";
    std::string game = Game(objects);
    game.insert(game.find("end\n", game.find("room r0")), "  instance obj_ev 0 0 layer Instances\n");
    Start(game, Unit("ctl_create", create) + Unit("p_create", "") + Unit("p_step", "") +
                    Unit("ev_session", event) + runh::LogUnit("ev_start", "start"));
    ASSERT_EQ(g_Rollback.kind, kRbSinglePlayer);
    Frames(3);
    EXPECT_FALSE(g_Rollback.running);
    runh::Log().clear();
    RValue prefs;
    RValue_InitStruct(&prefs);
    prefs.pObj->AddReal("hue", 0.25, 7);
    CallB("rollback_set_player_prefs", {prefs});
    Frames(2);
    EXPECT_EQ(Joined(), "1014\n");
    EXPECT_NE(out.text.find("Preferences set for player 0.\n"), std::string::npos) << out.text;
    EXPECT_FALSE(g_Rollback.running);
    RValue back = CallB("rollback_get_player_prefs");
    ASSERT_EQ(back.Kind(), VALUE_OBJECT);
    EXPECT_EQ(back.pObj->FindMember("hue")->val, 0.25);
    RValue_Free(&back);
    runh::Log().clear();
    CallB("rollback_start_game");
    Frames(2);
    EXPECT_TRUE(g_Rollback.running);
    EXPECT_EQ(Joined(), "start\n");
    CInstance* p0 = InstanceMap_Find(g_Rollback.players[0]);
    ASSERT_NE(p0, nullptr);
    const RValue* got = p0->FindMember("player_prefs");
    ASSERT_TRUE(got && got->Kind() == VALUE_OBJECT);
    EXPECT_EQ(got->pObj->FindMember("hue")->val, 0.25);
    RValue_Free(&prefs);
}

// Definitions from structs: labels with one code or an array of codes,
// sorted by code; a repeated code, a member that is not a real and more
// than 240 bits are refused and leave the definition before them.
TEST_F(RollbackDriver, InputDefinitionsFromStructs) {
    struct Member {
        const char* name;
        std::vector<double> codes;  // one: a real; more (or none): an array
        bool array;
    };
    std::vector<double> allKeys;
    for (int k = 0; k < 256; ++k) allKeys.push_back(k);
    struct Case {
        const char* what;
        std::vector<Member> members;
        std::vector<int32_t> codes;  // expected; a refusal keeps the case before's
        int32_t size;
        const char* error;
    } cases[] = {
        {"jump and fire", {{"jump", {32}, false}, {"fire", {90, 1}, true}}, {1, 32, 90}, 1, nullptr},
        {"axis and key", {{"ax", {32785}, false}, {"k", {90}, false}}, {90, 32785}, 2, nullptr},
        {"truncated code", {{"a", {65.9}, false}}, {65}, 1, nullptr},
        {"twice across labels", {{"a", {65}, false}, {"b", {65}, false}}, {65}, 1,
         "Input definition contains constant 65 twice which is not allowed."},
        {"twice in an array", {{"f", {90, 90}, true}}, {65}, 1,
         "Input definition contains constant 90 twice which is not allowed."},
        {"over 240 bits", {{"keys", allKeys, true}}, {65}, 1, "Input definition exceeds 240 bits."},
    };
    static std::string errors;
    const ErrorReportHandler saved = Error_GetReportHandler();
    Error_SetReportHandler([](const char* m) { errors += std::string(m) + "\n"; });
    for (const Case& c : cases) {
        errors.clear();
        RValue def;
        RValue_InitStruct(&def);
        for (const Member& m : c.members) {
            RValue v;
            if (m.array) {
                ScriptArray* a = Array_Create();
                Array_SetLength(a, (int32_t)m.codes.size());
                for (size_t k = 0; k < m.codes.size(); ++k) RValue_InitReal(&a->items[k], m.codes[k]);
                RValue_InitArray(&v, a);
            } else {
                RValue_InitReal(&v, m.codes[0]);
            }
            def.pObj->AddValue(m.name, &v, 7);
            RValue_Release(&v);
        }
        RollbackInput_Define(def.pObj);
        std::vector<int32_t> got;
        for (const auto& e : g_RollbackInput.definition) got.push_back(e.code);
        EXPECT_EQ(got, c.codes) << c.what;
        EXPECT_EQ(g_RollbackInput.inputSize, c.size) << c.what;
        if (c.error) EXPECT_NE(errors.find(c.error), std::string::npos) << c.what << ": " << errors;
        else EXPECT_EQ(errors, "") << c.what;
        RValue_Free(&def);
    }
    Error_SetReportHandler(saved);
}

// The ManagedObjectLock from bytecode: before the session reports the game
// running every Step is locked, every Draw is locked; a running Step is not.
// obj_ctl acts on obj_m (index 2, managed, one in the room) in its Step or
// Draw; the errors carry the lock's reason.
TEST_F(RollbackDriver, ManagedObjectLockRefusesCreationAndDestruction) {
    const std::string create = "    .call instance_create_depth 0 0 0 2\n    popz.v\n";
    const std::string destroy = "    .call instance_destroy 2\n    popz.v\n";
    const std::string beforeStart =
        "Unable to create managed object during draw or destroy event and before the rollback start event. "
        "Managed object can't be changed before the game has started";
    const std::string inDraw =
        "Unable to create managed object during draw or destroy event and before the rollback start event. "
        "Managed object can't be changed during the draw event";
    const std::string destroyed =
        "Unable to destroy managed object during draw or destroy event and before the rollback start event.";
    struct Case {
        const char* what;
        bool manualStart;  // the game never runs: every frame steps locked
        const char* event;  // "3 0" Step, "8 0" Draw
        const std::string& action;
        std::string error;  // empty: none
    } cases[] = {
        {"create in a step before the start", true, "3 0", create, beforeStart},
        {"destroy in a step before the start", true, "3 0", destroy, destroyed},
        {"create in a draw", false, "8 0", create, inDraw},
        {"destroy in a draw", false, "8 0", destroy, destroyed},
        {"create in a running step", false, "3 0", create, ""},
        {"destroy in a running step", false, "3 0", destroy, ""},
    };
    bool first = true;
    for (const Case& c : cases) {
        if (!first) Restart();
        first = false;
        std::string game = Game("object obj_m\n  managed\nend\n");
        game.insert(game.find("  event 0 0 ctl_create"), "  event " + std::string(c.event) + " ctl_act\n");
        game.insert(game.find("end\n", game.find("room r0")), "  instance obj_m 0 0 layer Instances\n");
        std::string make = CreateGame(1);
        if (c.manualStart)
            make.insert(make.find('\n') + 1, Call("rollback_use_manual_start", 0) + "    popz.v\n");
        Start(game, make + Unit("p_create", "") + Unit("p_step", "") + Unit("ctl_act", c.action + Say("acted")));
        CatchErrors();
        out.text.clear();
        Frames(3);
        EXPECT_GT(Count("acted"), 0) << c.what;
        EXPECT_EQ(g_Rollback.running, !c.manualStart) << c.what;
        EXPECT_EQ(FirstError(), c.error) << c.what;
        for (const std::string& e : Raised()) EXPECT_EQ(e, c.error) << c.what;
        EXPECT_EQ(ManagedObjectLock_Count(), 0) << c.what;
        // A managed instance made outside the simulation differs in the
        // re-run; made in the simulation it does not.
        if (c.error.empty()) {
            EXPECT_EQ(out.text.find("Diff"), std::string::npos) << c.what << out.text.substr(0, 3000);
        }
    }
}

// random_set_seed in a Step of a running game is refused; in a Draw it is
// accepted, seeds the game's own generator and leaves the simulation's
// sequence as a game without it draws it.
TEST_F(RollbackDriver, RandomSeedRefusedInStepHarmlessInDraw) {
    const std::string seed = "    .call random_set_seed 4242\n    popz.v\n";
    const std::string drawLog = "    .call random_get_seed\n    push.s \"d\"\n    conv.s.v\n" + Call("test_log", 2) +
                                "    popz.v\n";
    const std::string stepLog = "    .call irandom 1000000\n    push.s \"s\"\n    conv.s.v\n" +
                                Call("test_log", 2) + "    popz.v\n";
    struct Case {
        const char* what;
        std::string step, draw, error;
    } cases[] = {
        {"no seed", "", "", ""},
        {"seed in a draw", "", seed + drawLog, ""},
        {"seed in a step", seed, "", "The random number seed is set to be read-only"},
    };
    std::vector<std::string> baseline;
    bool first = true;
    for (const Case& c : cases) {
        if (!first) Restart();
        first = false;
        std::string game = Game();
        game.insert(game.find("  event 0 0 ctl_create"), "  event 8 0 ctl_draw\n");
        Start(game, CreateGame(1) + Unit("p_create", "") + Unit("p_step", c.step + stepLog) + Unit("ctl_draw", c.draw));
        CatchErrors();
        Frames(6);
        std::vector<std::string> steps, draws;
        for (const std::string& l : runh::Log()) (l[0] == 's' ? steps : draws).push_back(l);
        EXPECT_EQ(FirstError(), c.error) << c.what;
        ASSERT_GE(steps.size(), 10u) << c.what;
        if (baseline.empty()) {
            baseline = steps;
        } else if (c.error.empty()) {
            EXPECT_EQ(steps, baseline) << c.what;
        }
        if (!c.draw.empty()) {
            ASSERT_FALSE(draws.empty()) << c.what;
            for (const std::string& d : draws) EXPECT_EQ(d, "d 4242") << c.what;
        }
        EXPECT_EQ(out.text.find("Diff"), std::string::npos) << c.what;
    }
}

// A room_goto in the handler of the first rollback start event: that frame
// advances nothing and the room stays; the next frame makes the player
// objects in the old room, the session agrees on the change, the room
// switches and the new room gets its player objects and a start event whose
// "first_start" is false.
TEST_F(RollbackDriver, RoomGotoInTheFirstStartEvent) {
    // Logs the text and the current room's index.
    auto logAs = [](const std::string& what) {
        return "    push.v builtin.room\n    push.s \"" + what + "\"\n    conv.s.v\n" + Call("test_log", 2) +
               "    popz.v\n";
    };
    const std::string game = R"(game G
source game.asm
rooms 0 1
object obj_ctl
  event 0 0 ctl_create
end
object obj_p
  managed
  event 0 0 p_create
end
object obj_go
  event 7 77 go_start
end
object obj_see
  event 7 77 see_start
end
room r0
  layer Instances 0 instances
  instance obj_ctl 0 0 layer Instances
  instance obj_go 0 0 layer Instances
end
room r1
  layer Instances 0 instances
  instance obj_see 0 0 layer Instances
end
)";
    Start(game, CreateGame(1) + Unit("p_create", logAs("create")) +
                    Unit("go_start", logAs("start") + "    .call room_goto 1\n    popz.v\n") +
                    Unit("see_start", logAs("start")));
    out.text.clear();
    Frames(1);
    EXPECT_EQ(Joined(), "start 0\n");
    EXPECT_EQ(g_CurrentRoomIndex, 0);
    EXPECT_EQ(g_Rollback.currentFrame, 0);
    EXPECT_EQ(out.text.find("Creating"), std::string::npos) << out.text;
    Frames(1);
    // The objects made in the old room run no Create event: the room is
    // on its way out.
    EXPECT_EQ(Joined(), "start 0\ncreate 1\nstart 1\n");
    EXPECT_EQ(g_CurrentRoomIndex, 1);
    const std::string made = "Creating 1 player objects in room.\nCreating player object for player 0.\n";
    const size_t old = out.text.find(made), agreed = out.text.find("Success sync_on_frame: 0, change room to 1.\n");
    ASSERT_NE(agreed, std::string::npos) << out.text;
    EXPECT_LT(old, agreed) << out.text;
    EXPECT_NE(out.text.find(made, agreed), std::string::npos) << out.text;
    ASSERT_EQ(g_Rollback.eventParam.Kind(), VALUE_OBJECT);
    EXPECT_EQ(g_Rollback.eventParam.pObj->FindMember("first_start")->val, 0.0);
    EXPECT_EQ(g_Rollback.currentFrame, 1);
    CInstance* p0 = InstanceMap_Find(g_Rollback.players[0]);
    ASSERT_NE(p0, nullptr);
    EXPECT_EQ(g_CurrentRoom->activeList.count, 2);  // obj_see and the new player object
    runh::Log().clear();
    Frames(3);
    EXPECT_EQ(Joined(), "");
    EXPECT_EQ(out.text.find("Diff"), std::string::npos) << out.text;
    // Ending the game there is not held: the game ends with that frame.
    Restart();
    Start(game, CreateGame(1) + Unit("p_create", logAs("create")) +
                    Unit("go_start", logAs("start") + "    .call test_end\n    popz.v\n") + Unit("see_start", ""));
    EXPECT_EQ(Frames(3), 1);
    EXPECT_FALSE(Run_GameRunning);
    EXPECT_EQ(Joined(), "start 0\n");
}

// Player objects need a layer and a managed object. Without the layer the
// first running frame raises the layer error and makes no object; an
// unmanaged object raises its error right after it is made and, the error
// going on, still gets its map entry, members and Create event.
TEST_F(RollbackDriver, PlayerLayerAndUnmanagedObjectErrors) {
    const std::string layerError =
        "Could not get the layer to create players. You should pass layer name to the rollback_define_player "
        "function or create Instances layer.";
    struct Case {
        const char* what;
        std::string define;  // the rollback_define_player call
        std::string error;
        bool made;
    } cases[] = {
        {"no Instances layer", "    .call rollback_define_player 1\n", layerError, false},
        {"a layer the room lacks", "    .call rollback_define_player 1 \"Nope\"\n", layerError, false},
        {"the named layer", "    .call rollback_define_player 1 \"other\"\n", "", true},
        {"an unmanaged object", "    .call rollback_define_player 2 \"Other\"\n",
         "Player objects must be managed when running multiplayer games.", true},
    };
    const std::string game = R"(game G
source game.asm
rooms 0
object obj_ctl
  event 0 0 ctl_create
end
object obj_p
  managed
  event 0 0 p_create
end
object obj_q
  event 0 0 p_create
end
room r0
  layer Other 0 instances
  instance obj_ctl 0 0 layer Other
end
)";
    bool first = true;
    for (const Case& c : cases) {
        if (!first) Restart();
        first = false;
        const std::string make = c.define + "    popz.v\n    .call rollback_create_game 1\n    popz.v\n";
        Start(game, Unit("ctl_create", make) + Unit("p_create", "    push.v self.player_id\n" +
                                                                  Call("test_log", 1) + "    popz.v\n"));
        CatchErrors();
        out.text.clear();
        Frames(2);
        EXPECT_EQ(FirstError(), c.error) << c.what;
        EXPECT_EQ(Raised().size(), c.error.empty() ? 0u : 1u) << c.what;
        EXPECT_NE(out.text.find("Creating 1 player objects in room.\n"), std::string::npos) << c.what;
        ASSERT_EQ(g_Rollback.players.size(), 1u) << c.what;
        CInstance* p = InstanceMap_Find(g_Rollback.players[0]);
        EXPECT_EQ(p != nullptr, c.made) << c.what;
        EXPECT_EQ(Joined(), c.made ? "0\n" : "") << c.what;
        if (p) {
            EXPECT_STREQ(RValue_StringText(p->FindMember("player_type")), "User") << c.what;
        }
    }
}

// The lock's error caught by the game's own try: the refused instance is not
// left behind half made (the object counts only the room's one), and the
// game runs on without a mismatch.
TEST_F(RollbackDriver, CaughtLockErrorLeavesNoInstanceBehind) {
    std::string game = Game("object obj_m\n  managed\nend\n");
    game.insert(game.find("  event 0 0 ctl_create"), "  event 8 0 ctl_draw\n");
    game.insert(game.find("end\n", game.find("room r0")), "  instance obj_m 0 0 layer Instances\n");
    const std::string draw = ".code ctl_draw locals=1\n" +
                             kntest::TryCatchAsm("    .call instance_create_depth 0 0 0 2\n    popz.v\n", "1",
                                                 "    call.i test_log 1\n    popz.v\n") +
                             R"(    .call instance_number 2
    call.i test_log 1
    popz.v
.end
)";
    Start(game, CreateGame(1) + Unit("p_create", "") + Unit("p_step", "") + draw);
    out.text.clear();
    Frames(3);
    const std::string refused =
        "Unable to create managed object during draw or destroy event and before the rollback start event. "
        "Managed object can't be changed during the draw event";
    EXPECT_EQ(Joined(), refused + "\n1\n" + refused + "\n1\n" + refused + "\n1\n");
    EXPECT_EQ(out.text.find("Diff"), std::string::npos) << out.text;
    int managed = 0;
    for (CInstance* i = g_CurrentRoom->activeList.first; i; i = i->roomNext)
        managed += i->i_objectindex == 2;
    EXPECT_EQ(managed, 1);
}

}  // namespace
