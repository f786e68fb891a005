// Variable scopes through the generic push and pop: object targets reach
// every instance, "all" reads its first instance, marked globals under the
// builtin and local-first scopes, element writes to numbered arguments, and
// unset globals named like builtin functions.
#include <string>

#include "../instance/FakeWorld.h"
#include "VmTestUtil.h"
#include "core/ScriptArray.h"
#include "instance/Instance_Services.h"
#include "vm/Code_VariableNames.h"
#include "vm/VM_Vars.h"
#include "vm/Variable_Access.h"
#include "vm/Variable_Global.h"

namespace {

// Builds small assembly programs as text, runs them against a fake world of objects and instances,
// and compares what they print and which cells they leave behind. P, Sep and SetI supply the
// print, separator and assignment snippets that tests join into a main unit. ScopeTest then loads
// the text, and Run returns the output with any error appended. Names get their ids during
// loading, so Id lookups and global marks come after Load.
std::string P(const std::string& pushLine) { return "    " + pushLine + "\n    call.i $PRINT 1\n    popz.v\n"; }
std::string Sep() { return "    push.s \",\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n"; }
// SetI(7, "0.hp") pushes 7, converts it to a variable value and pops it into hp of object 0.
std::string SetI(int v, const std::string& var) {
    return "    push.i.e " + std::to_string(v) + "\n    conv.i.v\n    pop.v.v " + var + "\n";
}

// Lets a program print the kind of a value that has no useful text; it reads a[0] unchecked, so it
// is registered with one argument.
void T_Kind(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) { RValue_InitReal(&r, (double)a[0].Kind()); }

class ScopeTest : public VmTest {
protected:
    FakeWorld* world = nullptr;
    VMInstanceServices savedServices{};

    void SetUp() override {
        VmTest::SetUp();
        // Registration happens once per process, not once per test; the array builtin is added
        // only when the table lacks it.
        static bool reg = false;
        if (!reg) {
            reg = true;
            Builtin_Register("t_kind", T_Kind, 1, 0);
            int32_t f;
            if (!Builtin_Find("@@NewKNLArray@@", &f)) Builtin_Register("@@NewKNLArray@@", F_NewKNLArray, -1, 0);
        }
        world = new FakeWorld();
        Variable_Global_Init();
        // Saved before the install below, otherwise TearDown would restore the installed services
        // instead of the earlier ones.
        savedServices = g_VMInstanceServices;
        Instance_InstallVMServices();
    }
    void TearDown() override {
        // Undoes SetUp in reverse: the program goes first, while the globals and the world still
        // exist, and the base class is torn down last.
        prog.Clear();
        g_VMInstanceServices = savedServices;
        Variable_Global_Free();
        delete world;
        VmTest::TearDown();
    }
    // Text printed before an exception is kept in front of "ERR:", so one result can show both a
    // successful read and the failure after it. The result value is released on both paths.
    std::string Run(CInstance* self = nullptr, CInstance* other = nullptr) {
        RValue r;
        RValue_InitUndefined(&r);
        out.text.clear();
        std::string res;
        try {
            prog.Run("main", &r, self, other);
            res = out.text;
        } catch (ZQKNLException& e) {
            res = out.text + "ERR:" + VmTest_ErrorMessage(e);
        }
        RValue_Release(&r);
        return res;
    }
    int Id(const char* name) { return VariableNames_Find(name); }
    // Gives -1 both for a missing cell and for one that holds no real, so tests store other
    // numbers.
    static double Num(CInstance* i, int id) {
        RValue* c = i->FindSlot(id);
        return c && c->Kind() == VALUE_REAL ? c->val : -1;
    }
};

TEST_F(ScopeTest, ObjectTargetWritesReachEveryInstance) {
    world->AddObject(0, "obj_parent");
    // The last argument makes object 0 the parent, so a write to 0 also reaches b and c, while a
    // write to 1 leaves a without mp.
    world->AddObject(1, "obj_child", 0);
    world->AddObject(2, "obj_empty");
    CInstance* a = world->Spawn(0, 100001);
    CInstance* b = world->Spawn(1, 100002);
    CInstance* c = world->Spawn(1, 100003);
    Load("\n.code main\n" + SetI(7, "0.hp") + SetI(3, "1.mp") + "\n.end\n");
    EXPECT_EQ(Run(a, a), "");
    EXPECT_EQ(Num(a, Id("hp")), 7);
    EXPECT_EQ(Num(b, Id("hp")), 7);
    EXPECT_EQ(Num(c, Id("hp")), 7);
    EXPECT_EQ(Num(a, Id("mp")), -1);
    EXPECT_EQ(Num(b, Id("mp")), 3);
    EXPECT_EQ(Num(c, Id("mp")), 3);
    // Builtin rows through their setters on every instance.
    Load("\n.code main\n" + SetI(12, "1.x") + "\n.end\n");
    EXPECT_EQ(Run(a, a), "");
    EXPECT_EQ(b->i_x, 12.0f);
    EXPECT_EQ(c->i_x, 12.0f);
    EXPECT_EQ(a->i_x, 0.0f);
    // No instance: the error names the object, not a read-only variable.
    Load("\n.code main\n" + SetI(7, "2.hp") + "\n.end\n");
    std::string r = Run(a, a);
    EXPECT_NE(r.find("Unable to find any instance for object index '2' name 'obj_empty'"), std::string::npos) << r;
    EXPECT_EQ(r.find("read only"), std::string::npos) << r;
}

TEST_F(ScopeTest, AllReadsTheFirstActiveInstanceAndCannotBeWritten) {
    world->AddObject(0, "obj_a");
    CInstance* a = world->Spawn(0, 100001);
    CInstance* b = world->Spawn(0, 100002);
    // The first instance is deactivated, so "all" has to pass over it. It never gets hp, and its x
    // is not 4, so reading it could not give "5,4".
    a->m_Instflags |= INSTFLAG_DEACTIVATED;
    b->i_x = 4;
    Load("\n.code main\n" + SetI(5, "self.hp") + P("push.v all.hp") + Sep() + P("push.v all.x") + "\n.end\n");
    EXPECT_EQ(Run(b, b), "5,4");
    Load("\n.code main\n" + SetI(5, "all.hp") + "\n.end\n");
    EXPECT_NE(Run(b, b).find("Variable references invalid object (-3).hp"), std::string::npos);
}

TEST_F(ScopeTest, MarkedGlobalsUnderBuiltinAndLocalFirstScopes) {
    world->AddObject(0, "obj_a");
    CInstance* a = world->Spawn(0, 100001);
    // Names enter the table when the program is assembled.
    Load("\n.code main\n" + SetI(4, "builtin.coins") + SetI(6, "localfirst.tokens") + SetI(8, "builtin.mine") +
         SetI(9, "localfirst.ours") + P("push.v builtin.coins") + Sep() + P("push.v builtin.mine") + "\n.end\n");
    // Marking has to fall between Load, which creates the ids, and Run. Marked coins and tokens
    // then land in the global object, while unmarked mine and ours land in the instance.
    Variable_Global_Mark(Id("coins"));
    Variable_Global_Mark(Id("tokens"));
    EXPECT_EQ(Run(a, a), "4,8");
    ZQObjectBase* g = VM_GlobalObject();
    // Asserted because the value checks below dereference these cells.
    ASSERT_NE(g->FindSlot(Id("coins")), nullptr);
    ASSERT_NE(g->FindSlot(Id("tokens")), nullptr);
    EXPECT_EQ(g->FindSlot(Id("coins"))->val, 4.0);
    EXPECT_EQ(g->FindSlot(Id("tokens"))->val, 6.0);
    EXPECT_EQ(a->FindSlot(Id("coins")), nullptr);
    EXPECT_EQ(a->FindSlot(Id("tokens")), nullptr);
    EXPECT_EQ(Num(a, Id("mine")), 8);
    EXPECT_EQ(Num(a, Id("ours")), 9);
    EXPECT_EQ(g->FindSlot(Id("ours")), nullptr);
}

// Arguments are pushed last first, so main passes the array [1, 2]. In poke, 9 is the value and 1
// the index, which makes it [1, 9], and printing elements 0 and 1 gives "19".
TEST_F(ScopeTest, NumberedArgumentElementWrites) {
    Load(R"(
.code knl_Script_poke args=1 script
    push.i.e 9
    conv.i.v
    push.i.e 1
    pop.v.v arg.argument0[]
    push.i.e 0
    push.v arg.argument0[]
    call.i $PRINT 1
    popz.v
    push.i.e 1
    push.v arg.argument0[]
    call.i $PRINT 1
    popz.v
    push.i.e 0
    conv.i.v
    ret.v
.end
.code main
    push.i.e 2
    conv.i.v
    push.i.e 1
    conv.i.v
    call.i @@NewKNLArray@@ 2
    call.i poke 1
    popz.v
.end
)");
    EXPECT_EQ(Run(), "19");
}

// test_argc is never assigned but shares its name with a builtin, so it reads as an object;
// never_set has no such match and throws. Each program prints the kind first and fails second, so
// the result starts with the kind's digit and goes on with the error.
TEST_F(ScopeTest, UnsetGlobalNamedLikeABuiltinReadsAsItsMethod) {
    Load("\n.code main\n    push.g.v global.test_argc\n    call.i t_kind 1\n    call.i $PRINT 1\n    popz.v\n"
         "    push.g.v global.never_set\n    popz.v\n.end\n");
    std::string r = Run();
    EXPECT_EQ(r.substr(0, 1), std::to_string(VALUE_OBJECT)) << r;
    EXPECT_NE(r.find("ERR:global variable name 'never_set'"), std::string::npos) << r;
    // push.v of the global scope reads it the same way.
    prog.Clear();
    Load("\n.code main\n    push.v global.test_argc\n    call.i t_kind 1\n    call.i $PRINT 1\n    popz.v\n"
         "    push.v global.never_set\n    popz.v\n.end\n");
    r = Run();
    EXPECT_EQ(r.substr(0, 1), std::to_string(VALUE_OBJECT)) << r;
    EXPECT_NE(r.find("not set before reading it"), std::string::npos) << r;
}

} // namespace
