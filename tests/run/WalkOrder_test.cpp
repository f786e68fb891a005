// The order in which a frame's walks visit instances while their own events
// create, destroy, deactivate and change instances and move them in depth:
// a written game logs every visit of two frames.
#include "RunLoopHarness.h"

#include <initializer_list>

#include "builtins/Function_Instance.h"
#include "core/Code_Function.h"
#include "game/Run_Functions.h"
#include "instance/Instance_Services.h"
#include "run/Variable_BuiltInRows.h"
#include "vm/Variable_Access.h"
#include "vm/VM_Exec.h"
#include "run/Run_Builtins.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace walkorder_test {

namespace {

// The instance family the game calls, as the runner's start-up registers
// it; a name another test registered first with a stand-in gets the
// family's handler.
class WalkOrder : public RunLoopTest {
protected:
    void SetUp() override {
        RunLoopTest::SetUp();
        static bool done = false;
        if (done) return;
        done = true;
        Variable_BuiltIn_Init();
        Builtins_ProvideAll();
        int32_t f;
        if (!Builtin_Find("instance_find", &f)) {
            Game_RegisterBuiltins();
            Misc_RegisterBuiltins();
            Resource_RegisterBuiltins();
        }
        for (int32_t i = g_BuiltinTable.count - 1; i >= 0; i--) {
            const RFunction& e = g_BuiltinTable.entries[i];
            int32_t first = -1;
            if (!Builtin_IsReserved(i) && Builtin_Find(e.name, &first) && first != i) Builtin_Replace(e.name, e.handler);
        }
    }
    void TearDown() override {
        Instance_FreeCachedLists();
        RunLoopTest::TearDown();
    }
};

std::string Unit(const std::string& name, const std::string& body) { return ".code " + name + "\n" + body + ".end\n"; }
std::string Int(int v) { return "    push.i " + std::to_string(v) + "\n    conv.i.v\n"; }
std::string CallKeep(const std::string& fn, std::initializer_list<std::string> pushes) {
    std::vector<std::string> v(pushes);
    std::string s;
    for (auto it = v.rbegin(); it != v.rend(); ++it) s += *it;
    return s + "    call.i " + fn + " " + std::to_string(v.size()) + "\n";
}
std::string Call(const std::string& fn, std::initializer_list<std::string> pushes) {
    return CallKeep(fn, pushes) + "    popz.v\n";
}
// Logs "<label> <x>" for the running instance.
std::string Visit(const std::string& label) {
    return Call("test_log", {"    push.s \"" + label + "\"\n    conv.s.v\n", "    push.v self.x\n"});
}

// Per object, the label of each stage it answers; the extra code runs after
// the log line.
std::string Events(const std::string& obj, const std::string& step = "", const std::string& drawExtra = "",
                   const std::string& beginExtra = "") {
    return Unit(obj + "_bs", Visit("bs " + obj) + beginExtra) + Unit(obj + "_s", Visit("s " + obj) + step) +
           Unit(obj + "_es", Visit("es " + obj)) + Unit(obj + "_d", Visit("d " + obj) + drawExtra);
}

TEST_F(WalkOrder, WalksVisitInListOrderWhileEventsChangeTheLists) {
    const std::string self = "    push.v self.id\n";
    const std::string src =
        Events("a") +
        // Makes an instance of obj_a in its Begin Step: it waits for the next
        // stage and then comes after the room's own obj_a instances.
        Events("m", "", "", Call("test_create", {Int(0), Int(9), Int(0)})) +
        Events("k", "    call.i test_destroy_self 0\n    popz.v\n") +
        Events("z", Call("instance_deactivate_object", {self})) +
        Events("c", Call("instance_change", {Int(0), Int(0)})) +
        Events("v", Int(-5) + "    pop.v.v self.depth\n") +
        // Deactivated in the draw of the first frame: gone from the second.
        Events("w", "", Call("instance_deactivate_object", {self}));
    std::string manifest = "game Walks\nsource game.asm\nrooms 0\n";
    const char* names[] = {"a", "m", "k", "z", "c", "v", "w"};
    for (const char* n : names) {
        manifest += std::string("object obj_") + n + "\n";
        manifest += std::string("  event 3 1 ") + n + "_bs\n  event 3 0 " + n + "_s\n  event 3 2 " + n + "_es\n";
        manifest += std::string("  event 8 0 ") + n + "_d\n";
        manifest += "end\n";
    }
    manifest +=
        "room r0\n  instance obj_a 1 0\n  instance obj_w 11 0\n  instance obj_m 3 0\n  instance obj_k 4 0\n"
        "  instance obj_v 8 0\n  instance obj_a 2 0\n  instance obj_z 5 0\n  instance obj_c 7 0\nend\n";
    Start(manifest, src);
    runh::Log().clear();
    ASSERT_EQ(Frames(2), 2);
    EXPECT_EQ(Joined(),
              // Frame 1: each stage walks the objects in their list order and
              // each object's instances in the order they joined it. The 9
              // made in Begin Step waits for the Step; the destroyed 4 and
              // the deactivated 5 drop out after their Step; the changed 7
              // joins obj_a at once, behind its instances.
              "bs a 1\nbs a 2\nbs m 3\nbs k 4\nbs z 5\nbs c 7\nbs v 8\nbs w 11\n"
              "s a 1\ns a 2\ns a 9\ns m 3\ns k 4\ns z 5\ns c 7\ns v 8\ns w 11\n"
              "es a 1\nes a 2\nes a 9\nes a 7\nes m 3\nes v 8\nes w 11\n"
              // The draw: deepest first (8 rose to depth -5), room order
              // among equals.
              "d a 1\nd w 11\nd m 3\nd a 2\nd a 7\nd a 9\nd v 8\n"
              // Frame 2: 11 deactivated itself in its draw; a second 9 made.
              "bs a 1\nbs a 2\nbs a 9\nbs a 7\nbs m 3\nbs v 8\n"
              "s a 1\ns a 2\ns a 9\ns a 7\ns a 9\ns m 3\ns v 8\n"
              "es a 1\nes a 2\nes a 9\nes a 7\nes a 9\nes m 3\nes v 8\n"
              "d a 1\nd m 3\nd a 2\nd a 7\nd a 9\nd a 9\nd v 8\n");
}

// The stage finds an object's handler once for all of its instances: an
// instance changed to another object by an earlier instance's event in the
// same stage still waits on its old object's list, and runs its new
// object's handler there, once.
TEST_F(WalkOrder, AnInstanceChangedEarlierInTheStageRunsItsNewObjectsHandler) {
    // obj_p's Step changes every obj_p instance (itself included) to obj_q.
    const std::string changeAll = "    push.i.e 0\n    pushenv wend\nwbody:\n" + Call("instance_change", {Int(1), Int(0)}) +
                                  "wend:\n    popenv wbody\n";
    const std::string src = Unit("p_s", Visit("s p") + changeAll) + Unit("p_es", Visit("es p")) +
                            Unit("q_s", Visit("s q")) + Unit("q_es", Visit("es q"));
    const std::string manifest =
        "game Change\nsource game.asm\nrooms 0\n"
        "object obj_p\n  event 3 0 p_s\n  event 3 2 p_es\nend\n"
        "object obj_q\n  event 3 0 q_s\n  event 3 2 q_es\nend\n"
        "room r0\n  instance obj_p 1 0\n  instance obj_p 2 0\n  instance obj_p 3 0\n  instance obj_q 4 0\nend\n";
    // The object's instances for the with statement, as the runner's VM
    // start-up installs them.
    Instance_InstallVMServices();
    Start(manifest, src);
    runh::Log().clear();
    ASSERT_EQ(Frames(1), 1);
    // The changed instances join obj_q's list in the order the with
    // statement changed them.
    EXPECT_EQ(Joined(), "s p 1\ns q 2\ns q 3\ns q 4\nes q 4\nes q 3\nes q 2\nes q 1\n");
}

// The instances of a stage share one interpreter context: each event starts
// with its own locals, an event performed from inside one runs beside it
// without disturbing its locals, and every instance's event runs once.
TEST_F(WalkOrder, AStagesEventsShareOneContextAndKeepTheirOwnLocals) {
    const std::string logT = Call("test_log", {"    push.s \"t\"\n    conv.s.v\n", "    push.v local.t\n"});
    const std::string step = Visit("s e") +
                             "    push.v self.x\n    push.i.e 100\n    add.i.v\n    pop.v.v local.t\n"
                             "    push.v self.x\n    push.i.e 2\n    set.i.v eq\n    bf skip\n" +
                             Call("test_perform_self", {Int(7), Int(10)}) + "skip:\n" + logT;
    const std::string user = Visit("u e") + Int(7) + "    pop.v.v local.t\n" + logT;
    const std::string src = Unit("e_s", step) + Unit("e_u", user);
    const std::string manifest =
        "game Entry\nsource game.asm\nrooms 0\n"
        "object obj_e\n  event 3 0 e_s\n  event 7 10 e_u\nend\n"
        "room r0\n  instance obj_e 1 0\n  instance obj_e 2 0\n  instance obj_e 3 0\nend\n";
    Start(manifest, src);
    runh::Log().clear();
    ASSERT_EQ(Frames(2), 2);
    const std::string frame = "s e 1\nt 101\ns e 2\nu e 2\nt 7\nt 102\ns e 3\nt 103\n";
    EXPECT_EQ(Joined(), frame + frame);
    EXPECT_EQ(VM_StackBlocksInUse(), 0);
}

}  // namespace

}  // namespace walkorder_test
