// Variables of every scope through assembled programs, with the builtin
// variable table and real instances: self, other, object and instance-id
// targets, locals, arguments, statics, globals, struct members, arrays with
// copy-on-write, and the not-set and read-only errors.
#include <cstring>
#include <string>
#include <vector>

#include "../instance/FakeWorld.h"
#include "VmTestUtil.h"
#include "builtins/Function_Variable.h"
#include "core/GCObjects.h"
#include "core/Hash.h"
#include "core/ScriptArray.h"
#include "core/IBuffer.h"
#include "vm/Code_Variable.h"
#include "vm/Code_VariableNames.h"
#include "vm/VM_Vars.h"
#include "instance/Variable_Target.h"
#include "vm/Variable_Access.h"
#include "data/Variable_GlobalSave.h"
#include "vm/Variable_Global.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace variables_test {

namespace {

std::string P(const std::string& pushLine) { return "    " + pushLine + "\n    call.i $PRINT 1\n    popz.v\n"; }
std::string Sep() { return "    push.s \",\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n"; }
std::string SetI(int v, const std::string& var) {
    return "    push.i.e " + std::to_string(v) + "\n    conv.i.v\n    pop.v.v " + var + "\n";
}

std::string Message(const ZQKNLException& e) {
    if (e.m_value.Kind() != VALUE_OBJECT) return "<not a struct>";
    RValue* m = e.m_value.pObj->FindMember("message");
    return (m && m->Kind() == VALUE_STRING) ? RValue_StringText(m) : "<none>";
}

class VarTest : public VmTest {
protected:
    FakeWorld* world = nullptr;
    VMInstanceServices savedServices{};
    bool savedCow = false;

    void SetUp() override {
        VmTest::SetUp();
        world = new FakeWorld();
        Variable_Global_Init();
        savedServices = g_VMInstanceServices;
        Instance_InstallVMServices();
        savedCow = g_CopyOnWrite;
        g_CopyOnWrite = true;
    }
    void TearDown() override {
        prog.Clear();
        g_CopyOnWrite = savedCow;
        g_VMInstanceServices = savedServices;
        Variable_Global_Free();
        delete world;
        VmTest::TearDown();
    }
    // Runs main with self and other; answers what it printed, or the
    // error message after "ERR:".
    std::string Run(CInstance* self = nullptr, CInstance* other = nullptr) {
        RValue r;
        RValue_InitUndefined(&r);
        out.text.clear();
        std::string res;
        try {
            prog.Run("main", &r, self, other);
            res = out.text;
        } catch (ZQKNLException& e) {
            res = out.text + "ERR:" + Message(e);
        }
        RValue_Release(&r);
        return res;
    }
    int Id(const char* name) { return VariableNames_Find(name); }
    // The builtin that removes a member by name, registered when missing;
    // -1 when it cannot be found.
    int32_t StructRemoveFn() {
        Variable_ProvideBuiltins();
        const BuiltinRow row = {"variable_struct_remove", 2};
        int32_t fn = -1;
        if (!Builtin_Find(row.name, &fn)) Builtin_RegisterRows(&row, 1);
        return Builtin_Find(row.name, &fn) ? fn : -1;
    }
};

TEST_F(VarTest, SelfBuiltinsDriveTheInstanceRecord) {
    world->AddObject(0, "obj_player");
    CInstance* a = world->Spawn(0, 100001);
    Load("\n.code main\n" + SetI(5, "self.x") + SetI(-90, "self.direction") + P("push.v self.direction") + Sep() +
         SetI(90, "self.direction") + SetI(3, "self.speed") + P("push.v self.hspeed") + Sep() +
         P("push.v self.vspeed") + Sep() +
         "    push.i.e 7\n    conv.i.v\n    push.i.e 3\n    pop.v.v self.alarm[]\n" +
         "    push.i.e 3\n" + P("push.v self.alarm[]") + Sep() + SetI(12, "self.hp") + P("push.v builtin.x") + Sep() +
         P("push.v self.hp") + Sep() + P("push.v self.id") + "\n.end\n");
    EXPECT_EQ(Run(a, a), "270,0,-3,7,5,12,ref instance 100001");
    EXPECT_EQ(a->i_x, 5.0f);
    EXPECT_EQ(a->i_vspeed, -3.0f);
    EXPECT_EQ(a->GetAlarm(3), 7);
    // A named variable lives in the instance's own cell.
    RValue* hp = a->FindSlot(Id("hp"));
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(hp->val, 12.0);
    EXPECT_GE(Id("hp"), 100000);
    EXPECT_EQ(VariableNames_FindOrAdd("x"), Variable_BuiltIn_Find("x"));
}

TEST_F(VarTest, TypedPopsIntoNamedVariablesOfEveryTarget) {
    world->AddObject(0, "obj_player");
    CInstance* a = world->Spawn(0, 100001);
    CInstance* b = world->Spawn(0, 100002);
    // pop.v.i and pop.v.d into self, other and global variables: new ones,
    // set ones, one holding a string (whose release the general road does)
    // and one holding an array; each record run three times in a loop.
    Load(R"(
.code main
    push.s "text"
    conv.s.v
    pop.v.v self.held
    push.i.e 5
    conv.i.v
    push.i.e 0
    pop.v.v other.arr[]
    push.i.e 0
    pop.v.i local.k
loop:
    push.v local.k
    conv.v.i
    pop.v.i self.hp
    push.d 2.5
    pop.v.d self.fp
    push.i.e 7
    pop.v.i other.hp
    push.d -1.25
    pop.v.d global.gd
    push.i.e 3
    pop.v.i self.held
    push.i.e 4
    pop.v.i other.arr
    push.v local.k
    push.i.e 1
    add.i.v
    pop.v.v local.k
    push.v local.k
    push.i.e 3
    set.i.v lt
    bt loop
)" + P("push.v self.hp") + Sep() + P("push.v self.fp") + Sep() + P("push.v other.hp") + Sep() +
         P("push.v global.gd") + Sep() + P("push.v self.held") + Sep() + P("push.v other.arr") + "\n.end\n");
    EXPECT_EQ(Run(a, b), "2,2.50,7,-1.25,3,4");
    const RValue* hp = a->FindSlot(Id("hp"));
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(hp->Kind(), (uint32_t)VALUE_REAL);
    EXPECT_EQ(b->FindSlot(Id("held")), nullptr);
    EXPECT_EQ(b->FindSlot(Id("arr"))->Kind(), (uint32_t)VALUE_REAL);
}

TEST_F(VarTest, ReadOnlyAndNotSetErrors) {
    world->AddObject(0, "obj_player");
    CInstance* a = world->Spawn(0, 100001);
    Load("\n.code main\n" + SetI(1, "self.id") + "\n.end\n");
    EXPECT_EQ(Run(a, a), "ERR:unable to set built in variable id\n");

    struct Case {
        const char* code;
        const char* name;
        std::string expected;
    };
    const Case cases[] = {
        {"push.v local.never", "never", "Variable local.never(%d, -2147483648) not set before reading it."},
        {"push.l.v local.never", "never", "local variable never(%d) not set before reading it."},
        {"push.g.v global.never", "never", "global variable name 'never' index (%d) not set before reading it."},
        {"push.v self.never", "never", "Variable self.never(%d, -2147483648) not set before reading it."},
    };
    for (const Case& c : cases) {
        Load(std::string("\n.code main\n") + P(c.code) + "\n.end\n");
        char buf[256];
        std::snprintf(buf, sizeof buf, c.expected.c_str(), Id(c.name));
        EXPECT_EQ(Run(a, a), std::string("ERR:") + buf) << c.code;
    }
}

TEST_F(VarTest, OtherObjectAndInstanceTargets) {
    world->AddObject(0, "obj_player");
    world->AddObject(1, "obj_enemy");
    world->AddObject(2, "obj_empty");
    CInstance* a = world->Spawn(0, 100001);
    CInstance* b = world->Spawn(1, 100002);
    Load("\n.code main\n" + SetI(9, "1.hp") + SetI(4, "other.mp") + SetI(6, "1+.hp2") +
         "    push.i 100002\n    conv.i.v\n    push.i 100002\n    pop.v.v stackinst.hp3\n" + P("push.v 2+.hp") + Sep() +
         P("push.v other.mp") + Sep() + P("push.v 0.hp2") + Sep() + "    push.i 100002\n" +
         P("push.v stackinst.hp3") + Sep() + "    push.i 100001\n    conv.i.v\n" + P("push.v stack.hp2") + Sep() +
         P("push.v 1.x") + "\n.end\n");
    a->i_x = 1;
    b->i_x = 8;
    EXPECT_EQ(Run(a, b), "9,4,6,100002,6,8");
    ASSERT_NE(b->FindSlot(Id("hp")), nullptr);
    ASSERT_NE(a->FindSlot(Id("hp2")), nullptr);
    EXPECT_EQ(a->FindSlot(Id("hp")), nullptr);

    // An object with no instance, and an instance being destroyed.
    Load("\n.code main\n" + P("push.v 2.hp") + "\n.end\n");
    EXPECT_EQ(Run(a, b), "ERR:Unable to find any instance for object index '2' name 'obj_empty'");
    b->m_Instflags |= INSTFLAG_DESTROYED;
    Load("\n.code main\n" + P("push.v 1.hp") + "\n.end\n");
    EXPECT_EQ(Run(a, a), "ERR:Unable to find any instance for object index '1' name 'obj_enemy'");
}

TEST_F(VarTest, WritesByTargetReachEveryInstanceOfAnObject) {
    world->AddObject(0, "obj_parent");
    world->AddObject(1, "obj_child", 0);
    world->AddObject(2, "obj_empty");
    CInstance* a = world->Spawn(0, 100001);
    CInstance* c = world->Spawn(1, 100002);
    CInstance* d = world->Spawn(1, 100003);
    d->m_Instflags |= INSTFLAG_DEACTIVATED;
    int hp = VariableNames_FindOrAdd("hp");
    RValue v;
    RValue_InitReal(&v, 3);
    EXPECT_TRUE(Variable_SetValueOfTarget(0, hp, ARRAY_INDEX_WHOLE, &v));
    EXPECT_NE(a->FindSlot(hp), nullptr);
    EXPECT_NE(c->FindSlot(hp), nullptr);
    EXPECT_EQ(d->FindSlot(hp), nullptr);  // deactivated: skipped
    // Builtin rows go through their setters on every instance.
    EXPECT_TRUE(Variable_SetValueOfTarget(-3, Variable_BuiltIn_Find("x"), ARRAY_INDEX_WHOLE, &v));
    EXPECT_EQ(a->i_x, 3.0f);
    EXPECT_EQ(c->i_x, 3.0f);
    EXPECT_EQ(d->i_x, 0.0f);
    // Reads take the first usable instance and flag a missing one.
    RValue r;
    EXPECT_TRUE(Variable_GetValueOfTarget(1, hp, ARRAY_INDEX_WHOLE, &r, false, false));
    EXPECT_EQ(r.val, 3.0);
    EXPECT_FALSE(g_VariableNoInstance);
    EXPECT_FALSE(Variable_GetValueOfTarget(2, hp, ARRAY_INDEX_WHOLE, &r, false, false));
    EXPECT_TRUE(g_VariableNoInstance);
    // A destroyed instance id fails quietly; the names shown for targets.
    a->m_Instflags |= INSTFLAG_DESTROYED;
    EXPECT_FALSE(Variable_SetValueOfTarget(100001, hp, ARRAY_INDEX_WHOLE, &v));
    EXPECT_STREQ(Variable_GetTargetName(c, a, -1, hp), "obj_child");
    EXPECT_STREQ(Variable_GetTargetName(c, a, 100099, hp), "<unknown_object>");
    // An object without instances: the error names it.
    Load("\n.code main\n.end\n");
    std::string msg;
    try {
        Variable_SetValueOfTarget(2, hp, ARRAY_INDEX_WHOLE, &v);
    } catch (ZQKNLException& e) {
        msg = Message(e);
    }
    if (msg.empty()) msg = out.text;
    EXPECT_NE(msg.find("Unable to find any instance for object index '2' name 'obj_empty'"), std::string::npos) << msg;
}

TEST_F(VarTest, LocalsArgumentsStaticsAndGlobals) {
    Load(R"(
.code knl_Script_three args=3 script
    push.v arg.argument2
    call.i $PRINT 1
    popz.v
    push.s ","
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.i.e 1
    push.v arg.argument[]
    call.i $PRINT 1
    popz.v
    push.s ","
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.v builtin.argument_count
    call.i $PRINT 1
    popz.v
    push.i.e 0
    conv.i.v
    ret.v
.end
.code main
    push.i.e 30
    conv.i.v
    push.i.e 20
    conv.i.v
    push.i.e 10
    conv.i.v
    call.i three 3
    popz.v
    push.s ","
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.i.e 4
    conv.i.v
    pop.v.v static.s
    push.v static.s
    call.i $PRINT 1
    popz.v
    push.i.e 8
    conv.i.v
    pop.v.v global.points
    push.g.v global.points
    call.i $PRINT 1
    popz.v
    push.i.e 2
    conv.i.v
    pop.v.v local.t
    push.l.v local.t
    call.i $PRINT 1
    popz.v
.end
)");
    EXPECT_EQ(Run(), "30,20,3,482");
    RValue r;
    ASSERT_TRUE(Variable_Global_GetValue(Id("points"), ARRAY_INDEX_WHOLE, &r, false, false));
    EXPECT_EQ(r.val, 8.0);
}

TEST_F(VarTest, ArrayElementsAndCopyOnWriteThroughReferenceAccess) {
    world->AddObject(0, "obj_player");
    CInstance* a = world->Spawn(0, 100001);
    Load(R"(
.code main
    push.i.e 1
    setowner.e
    push.i.e 1
    conv.i.v
    push.i.e 0
    pop.v.v self.arr[]
    push.i.e 5
    conv.i.v
    push.i.e 2
    pop.v.v self.arr[]
    push.v self.arr
    pop.v.v global.keep
    push.i.e 2
    push.v self.arr[]
    call.i $PRINT 1
    popz.v
    push.i.e 1
    push.v self.arr[]
    call.i $PRINT 1
    popz.v
    push.i.e 9
    push.v self.arr[]
.end
)");
    // The gap reads 0; past the end is an index error.
    EXPECT_EQ(Run(a, a), "50ERR:Push :: Execution Error - Variable Index [9] out of range [3] - -1.arr(" +
                             std::to_string(Id("arr")) + ",9)");
    int arr = Id("arr");
    RValue* cell = a->FindSlot(arr);
    ASSERT_TRUE(cell && cell->Kind() == VALUE_ARRAY);
    ScriptArray* shared = cell->pArray;
    EXPECT_EQ(Array_GetLength(shared), 3);
    // A reference-mode access from another owner writes into its own copy:
    // the global that shares the array keeps the old elements.
    int64_t savedOwner = g_ArrayOwner;
    g_ArrayOwner = 2;
    RValue ref;
    RValue_InitUndefined(&ref);
    ASSERT_TRUE(Variable_GetValue(a, arr, 0, &ref, true, true));
    g_ArrayOwner = savedOwner;
    ASSERT_EQ(ref.Kind(), (uint32_t)VALUE_PTR);
    EXPECT_NE(cell->pArray, shared);
    EXPECT_EQ(Array_GetElement(cell->pArray, 0)->Kind(), (uint32_t)VALUE_ARRAY);
    RValue keep;
    ASSERT_TRUE(Variable_Global_GetValue(Id("keep"), ARRAY_INDEX_WHOLE, &keep, false, false));
    ASSERT_EQ(keep.Kind(), (uint32_t)VALUE_ARRAY);
    EXPECT_EQ(keep.pArray, shared);
    EXPECT_EQ(Array_GetElement(shared, 0)->val, 1.0);
    RValue_Release(&keep);
    // A read with make-array of a missing variable makes an empty array first.
    int fresh = VariableNames_FindOrAdd("fresh");
    RValue r;
    RValue_InitUndefined(&r);
    Variable_GetValue(a, fresh, 0, &r, true, true);
    RValue* fc = a->FindSlot(fresh);
    ASSERT_TRUE(fc && fc->Kind() == VALUE_ARRAY);
    EXPECT_EQ(Array_GetLength(fc->pArray), 1);
}

// A whole array stored into a local takes the writing scope's owner when the
// local held an array, and keeps none when it held a plain value (its first
// read then gives it the reader's): each store keeps that rule with the
// other scope's read coming after it.
TEST_F(VarTest, ArrayStoredIntoALocalTakesTheOwnerOnlyOverAnArray) {
    struct Case {
        const char* before;  // what the local holds first
        int64_t owner;       // the returned array's owner
    };
    const Case cases[] = {
        {"    push.d 1\n    conv.d.v\n    pop.v.v local.b\n", 0},
        {"    push.d 1\n    conv.d.v\n    call.i t_new_array 1\n    pop.v.v local.b\n", 7},
    };
    Builtin_Register("t_new_array", F_NewKNLArray, -1, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        Load(std::string(".code main\n    push.i.e 7\n    setowner.e\n") + c.before +
             "    push.d 2\n    conv.d.v\n    call.i t_new_array 1\n    pop.v.v local.b\n"
             "    push.i.e 9\n    setowner.e\n    push.v local.b\n    ret.v\n.end\n");
        RValue r;
        RValue_InitUndefined(&r);
        prog.Run("main", &r, nullptr, nullptr);
        ASSERT_EQ(r.Kind(), (uint32_t)VALUE_ARRAY);
        EXPECT_EQ(r.pArray->owner, c.owner ? c.owner : 9);
        EXPECT_EQ(Array_GetElement(r.pArray, 0)->val, 2.0);
        RValue_Release(&r);
        prog.Clear();
    }
}

TEST_F(VarTest, StructMembersUseTheirOwnCellsForBuiltinNames) {
    Load(R"(
.code main
    call.i test_struct 0
    pop.v.v local.s
    push.i.e 5
    conv.i.v
    push.v local.s
    pop.v.v stack.x
    push.v local.s
    push.v stack.x
    call.i $PRINT 1
    popz.v
    push.v local.s
    pop.v.v global.keep
.end
)");
    EXPECT_EQ(Run(), "5");
    RValue s;
    ASSERT_TRUE(Variable_Global_GetValue(Id("keep"), ARRAY_INDEX_WHOLE, &s, false, false));
    ASSERT_EQ(s.Kind(), (uint32_t)VALUE_OBJECT);
    RValue* x = s.pObj->FindSlot(Variable_BuiltIn_Find("x"));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->val, 5.0);
    RValue_Release(&s);
}

TEST_F(VarTest, BuiltinLookupComparesNamesNotHashes) {
    // Two names with the same 31-bit key hash: only "speed" is a builtin.
    ASSERT_EQ(Hash_String("v5i4ds3") & 0x7fffffff, Hash_String("speed") & 0x7fffffff);
    EXPECT_GE(Variable_BuiltIn_Find("speed"), 0);
    EXPECT_EQ(Variable_BuiltIn_Find("v5i4ds3"), -1);
    world->AddObject(0, "obj_player");
    CInstance* a = world->Spawn(0, 100001);
    Load("\n.code main\n" + SetI(7, "self.v5i4ds3") + P("push.v self.v5i4ds3") + "\n.end\n");
    EXPECT_EQ(Run(a, a), "7");
    EXPECT_GE(Id("v5i4ds3"), 100000);
    EXPECT_EQ(a->i_speed, 0.0f);
}

// Name lookups answer for the text they are given, whatever address it sits
// at: the same buffer holding another name, a shorter one or a builtin
// variable's name, and the same text elsewhere.
TEST_F(VarTest, NameLookupsFollowTheTextNotItsAddress) {
    char buf[32];
    std::strcpy(buf, "vn_alpha");
    const int alpha = VariableNames_FindOrAdd(buf);
    ASSERT_GE(alpha, 100000);
    EXPECT_EQ(VariableNames_Find(buf), alpha);
    struct Step {
        const char* text;
        int find;    // VariableNames_Find; -2: a new id from FindOrAdd, then found
        int member;  // VariableNames_FindMember; -3: the builtin row of the text
    };
    const Step steps[] = {
        {"vn_beta", -1, -1}, {"vn_alph", -1, -1}, {"vn_alpha", alpha, alpha}, {"vn_gamma", -2, -2},
        {"direction", -1, -3}, {"vn_alpha", alpha, alpha},
    };
    for (const Step& st : steps) {
        std::strcpy(buf, st.text);
        if (st.find == -2) {
            const int id = VariableNames_FindOrAdd(buf);
            EXPECT_GE(id, 100000) << st.text;
            EXPECT_NE(id, alpha) << st.text;
            EXPECT_EQ(VariableNames_Find(buf), id) << st.text;
            EXPECT_EQ(VariableNames_FindMember(buf), id) << st.text;
            continue;
        }
        EXPECT_EQ(VariableNames_Find(buf), st.find) << st.text;
        const int member = st.member == -3 ? Variable_BuiltIn_Find(st.text) : st.member;
        if (st.member == -3) {
            EXPECT_GE(member, 0) << st.text;
        }
        EXPECT_EQ(VariableNames_FindMember(buf), member) << st.text;
    }
    const std::string elsewhere = "vn_alpha";
    EXPECT_EQ(VariableNames_Find(elsewhere.c_str()), alpha);
    EXPECT_EQ(VariableNames_FindOrAdd(elsewhere.c_str()), alpha);
}

TEST_F(VarTest, TableRowsNamesAndLimit) {
    int32_t rows = Variable_BuiltIn_Count();
    int32_t first = Variable_BuiltIn_InstanceCount();
    EXPECT_STREQ(Variable_BuiltIn_GetName(first), "argument_relative");
    EXPECT_STREQ(Variable_BuiltIn_GetName(first + 1), "argument");
    EXPECT_STREQ(Variable_BuiltIn_GetName(first + 2), "argument0");
    EXPECT_STREQ(Variable_BuiltIn_GetName(-1), "<unknown built-in variable>");
    EXPECT_STREQ(Variable_BuiltIn_GetName(rows), "<unknown built-in variable>");
    EXPECT_STREQ(Variable_GetName(0, 99999), "<unknown built-in variable>");
    for (int i = rows; i < kBuiltinVariableMax; i++)
        Variable_BuiltIn_Add(("filler" + std::to_string(i)).c_str(), nullptr, nullptr, false);
    out.text.clear();
    Variable_BuiltIn_Add("one_too_many", nullptr, nullptr, false);
    EXPECT_EQ(Variable_BuiltIn_Count(), kBuiltinVariableMax);
    EXPECT_EQ(Variable_BuiltIn_Find("one_too_many"), -1);
    EXPECT_NE(out.text.find("INTERNAL ERROR: Adding too many variables"), std::string::npos);
}

// Row names are copies kept by the table: names made in temporaries, names
// past the first chunk of the name store and one longer than a chunk read
// back intact, and the table made again starts with the same names.
TEST_F(VarTest, RowNamesAreKeptCopies) {
    const int32_t rows = Variable_BuiltIn_Count();
    const std::string firstName = Variable_BuiltIn_GetName(0);
    const std::string lastName = Variable_BuiltIn_GetName(rows - 1);
    const std::string huge(20000, 'v');
    std::vector<std::string> added;
    for (int i = rows; i < kBuiltinVariableMax - 1; i++) added.push_back("long_row_name_" + std::string(40, 'x') + std::to_string(i));
    for (const std::string& name : added) Variable_BuiltIn_Add(std::string(name).c_str(), nullptr, nullptr, false);
    Variable_BuiltIn_Add(huge.c_str(), nullptr, nullptr, false);
    ASSERT_EQ(Variable_BuiltIn_Count(), kBuiltinVariableMax);
    EXPECT_EQ(Variable_BuiltIn_GetName(0), firstName);
    EXPECT_EQ(Variable_BuiltIn_GetName(rows - 1), lastName);
    for (size_t i = 0; i < added.size(); i++) {
        ASSERT_EQ(Variable_BuiltIn_GetName(rows + int32_t(i)), added[i]);
        ASSERT_EQ(Variable_BuiltIn_Find(added[i].c_str()), rows + int32_t(i));
    }
    EXPECT_EQ(Variable_BuiltIn_GetName(kBuiltinVariableMax - 1), huge);
    EXPECT_EQ(Variable_BuiltIn_Find(huge.c_str()), kBuiltinVariableMax - 1);
    Variable_BuiltIn_Init();
    EXPECT_EQ(Variable_BuiltIn_Count(), rows);
    EXPECT_EQ(Variable_BuiltIn_GetName(0), firstName);
    EXPECT_EQ(Variable_BuiltIn_GetName(rows - 1), lastName);
    EXPECT_EQ(Variable_BuiltIn_Find(added[0].c_str()), -1);
}

// Reads of a global keep finding its own cell: after the member is removed
// (its cell freed and taken by the next new global), after the global object
// is made again, and through the plain push, the typed push and the
// operands of an addition.
TEST_F(VarTest, GlobalReadsFollowRemovalAndReuse) {
    const int32_t removeFn = StructRemoveFn();
    ASSERT_GE(removeFn, 0);
    const std::string reads = P("push.v global.g") + Sep() + P("push.g.v global.g") + Sep() +
                              "    push.v global.g\n    push.v global.g\n    add.v.v\n    call.i $PRINT 1\n    popz.v\n";
    Load("\n.code main\n" + SetI(1, "global.g") + reads + "\n.end\n");
    EXPECT_EQ(Run(), "1,1,2");
    EXPECT_EQ(Run(), "1,1,2");  // the second run reads through what the first learnt

    RValue args[2], res;
    RValue_InitObject(&args[0], VM_GlobalObject());
    RValue_InitString(&args[1], "g");
    RValue_InitUndefined(&res);
    ASSERT_TRUE(Builtin_Call(removeFn, res, nullptr, nullptr, 2, args));
    RValue_Release(&args[1]);
    RValue_Release(&res);
    ASSERT_EQ(VM_GlobalObject()->FindSlot(Id("g")), nullptr);

    // A new global takes the freed cell; g reads as never set.
    Load("\n.code main\n" + SetI(7, "global.h") + P("push.v global.h") + Sep() + P("push.v global.g") + "\n.end\n");
    const std::string r = Run();
    EXPECT_EQ(r.rfind("7,ERR:", 0), 0u) << r;
    EXPECT_NE(r.find("not set before reading it"), std::string::npos) << r;

    // Set again, then a fresh global object (a restart) where it is unset.
    Load("\n.code main\n" + SetI(3, "global.g") + reads + "\n.end\n");
    EXPECT_EQ(Run(), "3,3,6");
    VmTestFreshGlobalObject();
    GC_CollectAll();  // the old object and its cells go (a new one may take its place)
    VmTestFreshGlobalObject();
    Load("\n.code main\n" + P("push.v global.g") + "\n.end\n");
    EXPECT_NE(Run().find("not set before reading it"), std::string::npos);
    Load("\n.code main\n" + SetI(5, "global.g") + reads + "\n.end\n");
    EXPECT_EQ(Run(), "5,5,10");
}

// An instance's member reads keep finding its own cell while code runs over
// several instances: each instance answers its own value, and a member
// removed from one reads as never set, within the same run, even when a new
// member took its freed cell; the other instance keeps its member.
TEST_F(VarTest, InstanceMemberReadsFollowRemovalAndReuse) {
    ASSERT_GE(StructRemoveFn(), 0);
    world->AddObject(0, "obj_player");
    CInstance* a = world->Spawn(0, 100001);
    CInstance* b = world->Spawn(0, 100002);
    const std::string bump = "    push.v self.hp\n    push.i.e 1\n    add.i.v\n    pop.v.v self.hp\n";
    Load("\n.code main\n" + P("push.v self.hp") + Sep() + bump + P("push.v self.hp") + "\n.end\n");
    RValue_InitReal(a->FindOrAllocSlot(VariableNames_FindOrAdd("hp")), 4);
    RValue_InitReal(b->FindOrAllocSlot(VariableNames_FindOrAdd("hp")), 40);
    EXPECT_EQ(Run(a, a), "4,5");
    EXPECT_EQ(Run(b, b), "40,41");
    EXPECT_EQ(Run(a, a), "5,6");

    // Read, removed (through self, -1), a new member made (taking the freed
    // cell), read again.
    Load("\n.code main\n" + P("push.v self.hp") + Sep() +
         "    push.s \"hp\"\n    conv.s.v\n    push.i -1\n    conv.i.v\n    call.i variable_struct_remove 2\n    popz.v\n" +
         SetI(9, "self.mp") + P("push.v self.hp") + "\n.end\n");
    const std::string r = Run(a, a);
    EXPECT_EQ(r.rfind("6,ERR:", 0), 0u) << r;
    EXPECT_NE(r.find("not set before reading it"), std::string::npos) << r;
    EXPECT_EQ(a->FindSlot(Id("hp")), nullptr);
    Load("\n.code main\n" + P("push.v self.mp") + "\n.end\n");
    EXPECT_EQ(Run(a, a), "9");
    Load("\n.code main\n" + P("push.v self.hp") + "\n.end\n");
    EXPECT_EQ(Run(b, b), "41");
}

TEST_F(VarTest, GlobalsSurviveASavedGame) {
    Variable_Global_SetCount(3);
    Load("\n.code main\n" + SetI(11, "global.tries") +
         "    push.s \"ann\"\n    conv.s.v\n    pop.v.v global.who\n.end\n");
    EXPECT_EQ(Run(), "");
    EXPECT_FALSE(Variable_Global_IsMarked(99999));
    EXPECT_FALSE(Variable_Global_IsMarked(100000));
    Variable_Global_Mark(Id("tries"));
    IBuffer buf(64, BUFFER_GROW, 1);
    Variable_Global_Serialise(&buf);
    int lives = Id("tries"), who = Id("who");
    RValue zero;
    RValue_InitReal(&zero, 0);
    Variable_Global_SetValue(lives, ARRAY_INDEX_WHOLE, &zero);
    Variable_Global_SetValue(who, ARRAY_INDEX_WHOLE, &zero);
    Variable_Global_Init();
    buf.Seek(0, 0);
    ASSERT_TRUE(Variable_Global_Deserialise(&buf));
    RValue r;
    ASSERT_TRUE(Variable_Global_GetValue(lives, ARRAY_INDEX_WHOLE, &r, false, false));
    EXPECT_EQ(r.val, 11.0);
    ASSERT_TRUE(Variable_Global_GetValue(who, ARRAY_INDEX_WHOLE, &r, false, false));
    EXPECT_STREQ(RValue_StringText(&r), "ann");
    RValue_Release(&r);
    EXPECT_TRUE(Variable_Global_IsMarked(lives));
    // A different global count is refused and leaves the globals alone.
    Variable_Global_SetCount(4);
    buf.Seek(0, 0);
    bool refused = false;
    try {
        refused = !Variable_Global_Deserialise(&buf);
    } catch (ZQKNLException& e) {
        refused = Message(e) == "Save game format has changed";
    }
    EXPECT_TRUE(refused);
    // An unassigned global named like a builtin function reads as a method.
    int f = VariableNames_FindOrAdd("test_argc");
    ASSERT_TRUE(Variable_Global_GetValue(f, ARRAY_INDEX_WHOLE, &r, false, false));
    EXPECT_EQ(r.Kind(), (uint32_t)VALUE_OBJECT);
    RValue_Release(&r);
}

} // namespace

namespace {

TEST_F(VarTest, DebugPrintForms) {
    struct Cap final : tagIConsole {
        std::string text;
        bool IsReady() override { return true; }
        void Output(const char* fmt, ...) override {
            char buf[512];
            va_list ap;
            va_start(ap, fmt);
            std::vsnprintf(buf, sizeof buf, fmt, ap);
            va_end(ap);
            text += buf;
        }
    };
    auto Show = [](const RValue& v) {
        Cap c;
        RValue_DebugPrint(&c, &v);
        return c.text;
    };
    RValue v;
    RValue_InitReal(&v, 3.0);
    EXPECT_EQ(Show(v), "3");
    RValue_InitReal(&v, 2.5);
    EXPECT_EQ(Show(v), "2.500000");
    RValue_InitBool(&v, true);
    EXPECT_EQ(Show(v), "true");
    RValue_InitUnset(&v);
    EXPECT_EQ(Show(v), "unset");
    RValue_InitString(&v, "hi");
    EXPECT_EQ(Show(v), "\"hi\"");
    RValue_Release(&v);
    RValue_InitArray(&v, Array_Create());
    Array_SetLength(v.pArray, 31);
    std::string s = Show(v);
    EXPECT_EQ(s.substr(0, 8), "{ 0 ,0 ,");
    EXPECT_EQ(s.substr(s.size() - 8), "0 ...  }");
    RValue_Release(&v);
}

TEST_F(VarTest, DupCopiesTakeTheirOwnReferences) {
    Load(R"(
.code main
    push.s "a"
    conv.s.v
    push.s "b"
    conv.s.v
    push.s "c"
    conv.s.v
    dup.v 2
    call.i $PRINT 1
    popz.v
    call.i $PRINT 1
    popz.v
    call.i $PRINT 1
    popz.v
    pop.v.v local.x
    popz.v
    popz.v
    push.v local.x
    call.i $PRINT 1
    popz.v
    push.s "drop"
    popz.s
.end
)");
    // Six values: the copies sit above the originals; every one is released
    // once (the sanitizer build checks the counts).
    EXPECT_EQ(Run(), "cbac");
}

} // namespace

namespace {

TEST_F(VarTest, ManagedObjectsGuardTheirVariables) {
    world->AddObject(0, "obj_managed", -1, OBJFLAGDEF_MANAGED);
    world->AddObject(1, "obj_free");
    CInstance* m = world->Spawn(0, 100001);
    CInstance* f = world->Spawn(1, 100002);
    Load("\n.code main\n.end\n");
    int hp = VariableNames_FindOrAdd("hp");
    auto Write = [&](CInstance* who, RValue* v) {
        std::string msg;
        try {
            EXPECT_TRUE(Variable_SetValue(who, hp, ARRAY_INDEX_WHOLE, v));
        } catch (ZQKNLException& e) {
            msg = Message(e);
        }
        return msg;
    };
    g_ManagedObjectsInUse = true;
    g_ManagedReadOnlyDepth = 1;
    RValue v;
    RValue_InitReal(&v, 1);
    EXPECT_EQ(Write(m, &v), "Writing to variable 'hp' in managed object 'obj_managed' which is read-only. No error");
    EXPECT_EQ(m->FindSlot(hp), nullptr);
    g_ManagedReadOnlyDepth = 0;
    RValue ref;
    RValue_InitRef(&ref, 0x4000001, 100002);
    EXPECT_EQ(Write(m, &ref),
              "Writing reference to unmanaged object 'obj_free' to variable 'hp' in managed object 'obj_managed'.");
    EXPECT_EQ(m->FindSlot(hp), nullptr);
    EXPECT_EQ(Write(f, &ref), "");  // unmanaged instances are not guarded
    EXPECT_NE(f->FindSlot(hp), nullptr);
    EXPECT_EQ(Write(m, &v), "");
    EXPECT_NE(m->FindSlot(hp), nullptr);
    g_ManagedObjectsInUse = false;
}

} // namespace

namespace {

TEST_F(VarTest, ScopedOldFormatAndLocalNameTables) {
    VariableNames_FindOrAdd("points");
    EXPECT_EQ(VariableNames_FindScoped("x", 3), Variable_BuiltIn_Find("x"));
    EXPECT_EQ(VariableNames_FindScoped("points", 1), VariableNames_Find("points"));
    EXPECT_EQ(VariableNames_FindScoped("points", 3), -1);
    EXPECT_EQ(VariableNames_FindScoped("nobody", 0), -1);

    VariableNames_ResetOld();
    EXPECT_EQ(VariableNames_FindOrAddOld("speed"), Variable_BuiltIn_Find("speed"));
    EXPECT_EQ(VariableNames_FindOrAddOld("a"), 100000);
    EXPECT_EQ(VariableNames_FindOrAddOld("b"), 100001);
    EXPECT_EQ(VariableNames_FindOrAddOld("a"), 100000);
    EXPECT_STREQ(VariableNames_GetOldName(100001), "b");
    EXPECT_STREQ(VariableNames_GetOldName(100002), "<unknown variable>");
    VariableNames_ResetOld();

    // count 1; unit: 2 locals, name at 40; pairs (0, 46), (0, 48).
    std::vector<uint8_t> f(64, 0);
    auto put = [&](size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); };
    put(0, 1);
    put(4, 2);
    put(8, 40);
    put(12, 0);
    put(16, 46);
    put(20, 0);
    put(24, 48);
    std::memcpy(&f[40], "main\0\0i\0j", 10);
    ASSERT_TRUE(Code_LoadLocalNames(f.data(), (uint32_t)f.size(), 0, 28));
    EXPECT_EQ(Code_LocalNamesUnitCount(), 1);
    EXPECT_STREQ(Code_LocalNamesUnitName(0), "main");
    EXPECT_EQ(Code_LocalNamesCount(0), 2);
    EXPECT_STREQ(Code_LocalName(0, 1), "j");
    // Corrupt tables are refused and keep what was loaded.
    put(4, 0x40000000);  // local count past the table
    EXPECT_FALSE(Code_LoadLocalNames(f.data(), (uint32_t)f.size(), 0, 28));
    put(4, 2);
    put(16, 5000);  // string offset outside the file
    EXPECT_FALSE(Code_LoadLocalNames(f.data(), (uint32_t)f.size(), 0, 28));
    EXPECT_FALSE(Code_LoadLocalNames(f.data(), (uint32_t)f.size(), 60, 28));  // table past the end
    EXPECT_STREQ(Code_LocalName(0, 0), "i");
    Code_FreeLocalNames();
    EXPECT_EQ(Code_LocalNamesUnitCount(), 0);
}

} // namespace

namespace {

TEST_F(VarTest, ACutSavedGameLeavesTheGlobalsAlone) {
    Variable_Global_SetCount(0);
    Load("\n.code main\n" + SetI(11, "global.tries") + "\n.end\n");
    Run();
    IBuffer buf(64, BUFFER_GROW, 1);
    Variable_Global_Serialise(&buf);
    int lives = Id("tries");
    RValue two;
    RValue_InitReal(&two, 2);
    Variable_Global_SetValue(lives, ARRAY_INDEX_WHOLE, &two);
    for (int32_t cut : {4, 9, 12, 20, buf.m_usedSize - 3}) {
        IBuffer part(cut, BUFFER_FIXED, 1);
        std::memcpy(part.m_data, buf.m_data, (size_t)cut);
        part.m_usedSize = cut;
        part.Seek(0, 0);
        bool ok = true;
        try {
            ok = Variable_Global_Deserialise(&part);
        } catch (ZQKNLException&) {
            ok = false;
        }
        EXPECT_FALSE(ok) << cut;
        RValue r;
        ASSERT_TRUE(Variable_Global_GetValue(lives, ARRAY_INDEX_WHOLE, &r, false, false));
        EXPECT_EQ(r.val, 2.0) << cut;
    }
}

} // namespace

namespace {

TEST_F(VarTest, TargetsSeeInstancesWhoseObjectChangedThisStage) {
    world->AddObject(0, "obj_a");
    world->AddObject(1, "obj_b");
    CInstance* a = world->Spawn(0, 100001);
    a->ChangeObject(1);  // not yet in obj_b's list
    int hp = VariableNames_FindOrAdd("hp");
    RValue v;
    RValue_InitReal(&v, 6);
    Load("\n.code main\n.end\n");
    EXPECT_TRUE(Variable_SetValueOfTarget(1, hp, ARRAY_INDEX_WHOLE, &v));
    RValue r;
    ASSERT_TRUE(Variable_GetValueOfTarget(1, hp, ARRAY_INDEX_WHOLE, &r, false, false));
    EXPECT_EQ(r.val, 6.0);
    Load("\n.code main\n" + P("push.v 1.hp") + "\n.end\n");
    EXPECT_EQ(Run(a, a), "6");
    g_DeferredObjectChanges.Clear();
    g_DeferredDepthChanges.Clear();
}

} // namespace

}  // namespace variables_test
