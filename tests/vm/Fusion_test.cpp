// The decoder fuses the runs compiled code emits (a local or argument with a
// constant or a second local, an arithmetic operation, a store into a local;
// a comparison with a constant and the branch on it) into one operation.
// Every program here runs fused, unfused and in the debugging loop, and the
// three must print the same values (with their flags words), leave the same
// result and stop with the same error, line and report. The operand kinds
// cover what the fused forms take (reals) and everything they must hand on
// to the plain instructions.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "VmTestUtil.h"
#include "builtins/Function_Variable.h"
#include "core/Builtin_Fast.h"
#include "core/Error_Raise.h"
#include "core/ScriptArray.h"
#include "core/ValueCells.h"
#include "vm/Code_Variable.h"
#include "vm/VM_Internal.h"
#include "vm/VM_Debug.h"
#include "vm/VM_Profile.h"
#include "vm/Code_Main.h"
#include "vm/VMBuffer.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace fusion_test {

namespace {

std::string g_log;

std::string Show(const RValue& v) {
    char b[80];
    switch (v.Kind()) {
    case VALUE_REAL:
        if (std::isnan(v.val)) std::snprintf(b, sizeof b, "r:nan");
        else std::snprintf(b, sizeof b, "r:%.17g", v.val);
        break;
    case VALUE_BOOL: std::snprintf(b, sizeof b, "b:%d", v.val != 0); break;
    case VALUE_INT32: std::snprintf(b, sizeof b, "i32:%d", v.v32); break;
    case VALUE_INT64: std::snprintf(b, sizeof b, "i64:%lld", (long long)v.v64); break;
    case VALUE_STRING: return std::string("s:") + (RValue_StringText(&v) ? RValue_StringText(&v) : "");
    case VALUE_UNDEFINED: std::snprintf(b, sizeof b, "u"); break;

    default: std::snprintf(b, sizeof b, "kind%u", v.Kind()); break;
    }
    std::string s = b;
    if (v.flags) s += "/f" + std::to_string(v.flags);
    return s;
}

void F_Show(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) {
    for (int32_t i = 0; i < argc; i++) g_log += Show(args[i]) + ";";
    RValue_InitUndefined(&r);
}
// A real carrying a flags word, as values copied out of struct members do.
void F_Flagged(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) {
    RValue_InitReal(&r, a[0].val);
    r.flags = 7;
}


// The value of a local of the running code as its locals object holds it
// (what the debugger and reflection see), or "none".
void F_LocalView(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) {
    ZQObjectBase* l = VM_CallLocals(g_pCurrentExec);
    RValue* c = l ? l->FindSlot(VariableNames_FindOrAdd(RValue_StringText(&a[0]))) : nullptr;
    g_log += "view:" + (c && c->Kind() != VALUE_UNSET ? Show(*c) : std::string("none")) + ";";
    RValue_InitUndefined(&r);
}

// A struct whose member "p" is an accessor: reads give 42, writes are logged.
void F_AccGet(RValue& r, CInstance*, CInstance*, int32_t, RValue**) {
    g_log += "get;";
    RValue_InitReal(&r, 42);
}
void F_AccSet(RValue&, CInstance*, CInstance*, int32_t argc, RValue** a) {
    g_log += "set:" + (argc > 0 && a[0] ? Show(*a[0]) : std::string("?")) + ";";
}
void F_AccStruct(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_InitStruct(&r);
    r.pObj->AddAccessor("p", false, r.pObj, F_AccGet, F_AccSet, 0);
}

// Objects of a native class whose member "pr" is an accessor with a plain
// read (the getter logs; the plain read answers for objects of the class
// "FuPlain" only, with what the getter would give), and whose member "pt"
// has none. fu_native(1) makes a "FuPlain", fu_native(0) a "FuOther" of the
// same prototype, fu_native(2) a plain struct (the getter acts on no struct).
void F_PlainGet(RValue& r, CInstance*, CInstance*, int32_t, RValue**) {
    g_log += "get;";
    RValue_InitReal(&r, 7);
}
bool F_PlainRead(const ZQObjectBase* obj, double* out) {
    if (std::strcmp(obj->m_className, "FuPlain") != 0) return false;
    *out = 7;
    return true;
}
void F_Native(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) {
    static ZQObjectBase* proto = nullptr;
    static uint32_t generation = 0;
    if (generation != g_VariableNamesGeneration) proto = nullptr;  // accessors hold variable numbers
    generation = g_VariableNamesGeneration;
    const NativeAccessorRow rows[] = {{"pr", F_PlainGet, nullptr, F_PlainRead}, {"pt", F_PlainGet, nullptr}};
    const int kind = (int)a[0].val;
    ZQObjectBase* o = ZQObjectBase_Alloc(0, VALUE_UNSET, kind == 2 ? OBJECT_KIND_STRUCT : OBJECT_KIND_DEFAULT, false);
    JS_SetupNativeClass(o, &proto, kind == 1 ? "FuPlain" : "FuOther", "FuPrototype", rows, 2);
    RValue_InitObject(&r, o);
}

// fu_child(p): a struct with no members of its own whose prototype is p;
// fu_reproto(o, p): o's prototype becomes p.
void F_Child(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) {
    RValue_InitStruct(&r);
    r.pObj->m_prototype = a[0].Kind() == VALUE_OBJECT ? a[0].pObj : nullptr;
}
void F_Reproto(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) {
    if (a[0].Kind() == VALUE_OBJECT && a[1].Kind() == VALUE_OBJECT) a[0].pObj->m_prototype = a[1].pObj;
    RValue_InitUndefined(&r);
}

// Writes a local of the running code through its locals object, as a
// debugger or reflection would: fu_poke(name, value).
void F_LocalPoke(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) {
    ZQObjectBase* l = VM_CallLocals(g_pCurrentExec);
    RValue* c = l ? l->FindOrAllocSlot(VariableNames_FindOrAdd(RValue_StringText(&a[0]))) : nullptr;
    if (c) RValue_Assign(c, &a[1]);
    RValue_InitUndefined(&r);
}

// Runs the unit "nested" of the running program over the caller's locals
// object (as the debugger evaluates a watch in a paused frame).
knasm::AsmProgram* g_running = nullptr;
void F_Nested(RValue& r, CInstance* self, CInstance* other, int32_t, RValue*) {
    RValue_InitUndefined(&r);
    CCode* code = g_running ? g_running->Code("nested") : nullptr;
    if (code && g_pCurrentExec) VM_Execute(code, self, other, &r, VM_CallLocals(g_pCurrentExec), 0, nullptr);
}

// Drops the decoding of the running program's unit "main" (as a rewrite of
// its words would) while main waits for the call that got here.
void F_Redecode(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_InitUndefined(&r);
    CCode* code = g_running ? g_running->Code("main") : nullptr;
    if (code && code->m_pVM) code->m_pVM->FreeDecoded();
}

// Shows both arguments, then raises a script error when either is the real
// 13 (a builtin failing inside a run that pushed its arguments).
void F_Fail2(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) {
    g_log += Show(a[0]) + "," + Show(a[1]) + ";";
    RValue_InitUndefined(&r);
    for (int i = 0; i < 2; i++)
        if (a[i].Kind() == VALUE_REAL && a[i].val == 13) Error_Raise("fu_fail2 refused %g", a[i].val);
}

// sum(i + 1) * argument i of reals; anything else, or the real 13, is
// refused with a script error. Its fast form answers the same for reals
// that are not 13 and declines the rest (the handler then raises).
int g_fastSums = 0;
double WeightedSum(int32_t argc, const RValue* const* a) {
    double s = 0;
    for (int32_t i = 0; i < argc; i++) s += (i + 1) * a[i]->val;
    return s;
}
void F_Sum(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    RValue_InitUndefined(&r);
    std::vector<const RValue*> p;
    for (int32_t i = 0; i < argc; i++) {
        if (a[i].Kind() != VALUE_REAL || a[i].val == 13) {
            Error_Raise("fu_sum refused argument %d", i);
            return;
        }
        p.push_back(&a[i]);
    }
    RValue_InitReal(&r, WeightedSum(argc, p.data()));
}
bool Fast_Sum(RValue* r, int32_t argc, const RValue* const* a) {
    for (int32_t i = 0; i < argc; i++)
        if (a[i]->Kind() != VALUE_REAL || a[i]->val == 13) return false;
    ++g_fastSums;
    RValue_InitReal(r, WeightedSum(argc, a));
    return true;
}

// Turns the profiler's view of calls on while code runs.
void F_Watch(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    VM_SetProfiling(true);
    RValue_InitUndefined(&r);
}

// A copy of argument 0, of any kind. Its fast form answers all but arrays
// and structs (the handler's), and counts its answers.
int g_fastPicks = 0;
void F_Pick(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    RValue_InitUndefined(&r);
    if (argc > 0) RValue_Copy(&r, &a[0]);
}
bool Fast_Pick(RValue* r, int32_t argc, const RValue* const* a) {
    if (argc < 1 || a[0]->Kind() == VALUE_ARRAY || a[0]->Kind() == VALUE_OBJECT) return false;
    ++g_fastPicks;
    RValue_Copy(r, a[0]);
    return true;
}
// A new array of its arguments, last first (a form that makes collectable
// objects); the fast form takes reals only.
void F_Pack(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    RValue_InitArray(&r, Array_Create());
    for (int32_t i = argc - 1; i >= 0; i--) Array_AppendValue(&r, &a[i]);
}
bool Fast_Pack(RValue* r, int32_t argc, const RValue* const* a) {
    for (int32_t i = 0; i < argc; i++)
        if (a[i]->Kind() != VALUE_REAL) return false;
    ++g_fastPicks;
    RValue_InitArray(r, Array_Create());
    for (int32_t i = argc - 1; i >= 0; i--) Array_AppendValue(r, a[i]);
    return true;
}
// Shows an array's elements.
void F_Elements(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) {
    g_log += "a[";
    for (int32_t i = 0; a[0].Kind() == VALUE_ARRAY && a[0].pArray && i < a[0].pArray->length; i++)
        g_log += (i ? "," : "") + Show(a[0].pArray->items[i]);
    g_log += "];";
    RValue_InitUndefined(&r);
}
// Shows the reference count of a string (what a dropped or stored answer
// must leave as the plain run leaves it).
void F_Refs(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) {
    g_log += "n:" + std::to_string(a[0].Kind() == VALUE_STRING && a[0].pString ? (int)a[0].pString->refCount.load() : -1) + ";";
    RValue_InitUndefined(&r);
}
// Logs how many arguments the debugger's call stack block gives the running
// call (the count that opens the block).
void F_DebugArgs(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    DbgWriter b;
    Debug_WriteCallStack(b, g_pCurrentExec, true);
    uint32_t n = 0xFFFFFFFFu;
    if (b.Size() >= 4) std::memcpy(&n, b.Data(), 4);
    g_log += "d:" + std::to_string(n) + ";";
    RValue_InitUndefined(&r);
}
// A builtin whose fast form comes only after code calling it was decoded.
int g_lateForms = 0;
void F_Late(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) { RValue_InitReal(&r, a[0].val + a[1].val); }
bool Fast_Late(RValue* r, int32_t, const RValue* const* a) {
    if (a[0]->Kind() != VALUE_REAL || a[1]->Kind() != VALUE_REAL) return false;
    ++g_lateForms;
    RValue_InitReal(r, a[0]->val + a[1]->val);
    return true;
}

// Decoded records of a code that run as the operation op.
int CountOps(const VMBuffer* b, int op) {
    int n = 0;
    for (int32_t i = 0; i < b->m_numInsns; i++) n += b->m_pFast[i].op == op;
    return n;
}

void RegisterOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    Builtin_Register("fu_show", F_Show, -1, 0);
    Builtin_Register("fu_i32", T_I32, 1, 0);
    Builtin_Register("fu_bool", T_Bool, 1, 0);
    Builtin_Register("fu_nan", T_Nan, 0, 0);
    Builtin_Register("fu_flagged", F_Flagged, 1, 0);
    Builtin_Register("fu_struct", T_EmptyStruct, 0, 0);
    Builtin_Register("fu_arr", T_Arr, 0, 0);
    Builtin_Register("fu_view", F_LocalView, 1, 0);
    Builtin_Register("fu_accstruct", F_AccStruct, 0, 0);
    Builtin_Register("fu_native", F_Native, 1, 0);
    Builtin_Register("fu_poke", F_LocalPoke, 2, 0);
    Builtin_Register("fu_child", F_Child, 1, 0);
    Builtin_Register("fu_reproto", F_Reproto, 2, 0);
    Builtin_Register("fu_nested", F_Nested, 0, 0);
    Builtin_Register("fu_redecode", F_Redecode, 0, 0);
    Builtin_Register("fu_fail2", F_Fail2, 2, 0);
    Builtin_Register("fu_sum", F_Sum, -1, 0);
    Builtin_ProvideFast(F_Sum, Fast_Sum);
    Builtin_Register("fu_pick", F_Pick, -1, 0);
    Builtin_ProvideFast(F_Pick, Fast_Pick);
    Builtin_Register("fu_pack", F_Pack, -1, 0);
    Builtin_ProvideFast(F_Pack, Fast_Pack, true);
    Builtin_Register("fu_late", F_Late, 2, 0);
    Builtin_Register("fu_watch", F_Watch, 0, 0);
    Builtin_Register("fu_elements", F_Elements, 1, 0);
    Builtin_Register("fu_refs", F_Refs, 1, 0);
    Builtin_Register("fu_dbgargs", F_DebugArgs, 0, 0);
    // The by-name member builtins as the runner has them (handlers joined to
    // their rows by name).
    Variable_ProvideBuiltins();
    const BuiltinRow rows[] = {{"variable_struct_get", 2}, {"variable_struct_set", 3}, {"variable_struct_remove", 2}};
    for (const BuiltinRow& r : rows) {
        int32_t f;
        if (!Builtin_Find(r.name, &f)) Builtin_RegisterRows(&r, 1);
    }
}

#define SHOW " call.i fu_show 1\n popz.v\n"

// Ways of giving local.x (or argument0) a value of each kind; "" leaves it unset.
const char* const kKinds[] = {
    " push.d 7\n conv.d.v\n",
    " push.d 7\n conv.d.v\n call.i fu_flagged 1\n",
    " push.d 7\n conv.d.v\n call.i fu_i32 1\n",
    " push.d 1\n conv.d.v\n call.i fu_bool 1\n",
    " call.i fu_nan 0\n",
    " push.s \"12\"\n conv.s.v\n",
    "",
};

const char* const kOps[] = {"add", "sub", "mul", "div"};

// The second operand and the suffix its operation carries.
struct Second {
    const char* push;
    const char* form;
};
const Second kSeconds[] = {
    {" push.i.e 3\n", "i"}, {" push.i 100000\n", "i"}, {" push.i.e 0\n", "i"},
    {" push.d 0.5\n", "d"}, {" push.d -0\n", "d"},     {" push.v local.y\n", "v"},
};

// What follows the operation: show the result, store it (in another local
// or back into x) and show that.
const char* const kEnds[] = {
    SHOW,
    " pop.v.v local.z\n push.v local.z\n" SHOW,
    " pop.v.v local.x\n push.v local.x\n" SHOW,
};

const char* const kCompares[] = {"lt", "le", "eq", "ne", "ge", "gt"};

class FusionTest : public VmTest {
protected:
    void SetUp() override {
        VmTest::SetUp();
        RegisterOnce();
    }
    void TearDown() override {
        g_VMDebugLoop = false;
        g_VMFuse = true;
        VmTest::TearDown();
    }

    // Mode 0 fused, 1 unfused, 2 the debugging loop.
    std::string RunIn(const std::string& src, int mode) {
        g_VMFuse = mode != 1;
        knasm::AsmProgram p;
        std::string err;
        if (!p.Load(src, &err)) return "ASM:" + err;
        g_log.clear();
        RValue r;
        RValue_InitUndefined(&r);
        g_VMDebugLoop = mode == 2;
        g_running = &p;
        std::string tail;
        try {
            p.Run("main", &r);
            tail = "=" + Show(r);
        } catch (ZQKNLException& e) {
            RValue* line = e.m_value.pObj->FindMember("line");
            RValue* lm = e.m_value.pObj->FindMember("longMessage");
            tail = "!" + VmTest_ErrorMessage(e) + "@" + (line ? Show(*line) : "?") + "|" +
                   (lm && lm->Kind() == VALUE_STRING ? RValue_StringText(lm) : "?");
        }
        g_VMDebugLoop = false;
        g_VMFuse = true;
        g_running = nullptr;
        RValue_Release(&r);
        return g_log + tail;
    }

    // Runs prog in the three modes; they must agree. Answers the fused run.
    std::string Agree(const std::string& prog) {
        std::string fused = RunIn(prog, 0);
        EXPECT_EQ(fused.find("ASM:"), std::string::npos) << fused << "\n" << prog;
        EXPECT_EQ(fused, RunIn(prog, 1)) << prog;
        EXPECT_EQ(fused, RunIn(prog, 2)) << prog;
        return fused;
    }
};

// `body` run under a try hook whose handler stores the exception in
// local.e and runs `onCatch`; both go on at the label "after".
std::string InTry(const std::string& body, const std::string& onCatch) {
    return " push.i -1\n conv.i.v\n push.i @handler\n conv.i.v\n call.i @@try_hook@@ 2\n popz.v\n" + body +
           " call.i @@try_unhook@@ 0\n popz.v\n b after\nhandler:\n pop.v.v local.e\n"
           " call.i @@try_unhook@@ 0\n popz.v\n call.i @@finish_catch@@ 0\n popz.v\n" +
           onCatch + "after:\n";
}

std::string SetX(const char* kind) { return *kind ? std::string(kind) + " pop.v.v local.x\n" : std::string(); }

// push.v local.x; <second>; op.<form>.v [; pop.v.v local]: every operation,
// constant and end, on every kind of x.
TEST_F(FusionTest, LocalArithmeticRuns) {
    for (const char* kind : kKinds) {
        for (const Second& s : kSeconds) {
            for (const char* op : kOps) {
                for (const char* end : kEnds) {
                    std::string prog = ".code main\n" + SetX(kind) +
                                       " push.d 2\n conv.d.v\n pop.v.v local.y\n"
                                       " push.d 0\n conv.d.v\n pop.v.v local.z\n"
                                       " push.v local.x\n" +
                                       s.push + " " + op + "." + s.form + ".v\n" + end + ".end\n";
                    Agree(prog);
                }
            }
        }
    }
    // Spot checks of what the fused forms compute (no result keeps the flags
    // word of a value copied out of a struct member).
    EXPECT_EQ(Agree(".code main\n" + SetX(kKinds[1]) + " push.v local.x\n push.i.e 3\n sub.i.v\n" SHOW
                    " push.v local.x\n push.d 0.5\n mul.d.v\n" SHOW
                    " push.v local.x\n push.i.e 2\n div.i.v\n pop.v.v local.x\n push.v local.x\n" SHOW ".end\n"),
              "r:4;r:3.5;r:3.5;=u");
    EXPECT_EQ(Agree(".code main\n" + SetX(kKinds[0]) + " push.v local.x\n push.i.e 0\n div.i.v\n" SHOW ".end\n"),
              "r:inf;=u");
}

// The same through an argument of a script, and compare-and-branch runs on
// locals and arguments with every comparison kind and both branch senses.
TEST_F(FusionTest, ArgumentRunsAndComparisonBranches) {
    for (const char* kind : kKinds) {
        for (const Second& s : kSeconds) {
            if (*s.form == 'v') continue;
            for (const char* op : kOps) {
                std::string prog = std::string(".code knl_Script_f args=1 script\n push.v arg.argument0\n") + s.push +
                                   " " + op + "." + s.form + ".v\n ret.v\n.end\n.code main\n" +
                                   (*kind ? kind : " push.i.e 1\n conv.i.v\n popz.v\n") +
                                   (*kind ? " call.i f 1\n" : " call.i f 0\n") + SHOW ".end\n";
                Agree(prog);
            }
            if (&s == &kSeconds[1] || &s == &kSeconds[4]) continue;  // same forms as others
            for (const char* k : kCompares) {
                for (const char* br : {"bt", "bf"}) {
                    std::string body = std::string(s.push) + " set." + s.form + ".v " + k + "\n " + br +
                                       " yes\n push.i.e 0\n conv.i.v\n" SHOW " b done\nyes:\n push.i.e 1\n conv.i.v\n" SHOW
                                       "done:\n";
                    Agree(".code main\n" + SetX(kind) + " push.v local.x\n" + body + ".end\n");
                    if (*kind)
                        Agree(".code knl_Script_g args=1 script\n push.v arg.argument0\n" + body +
                              ".end\n.code main\n" + kind + " call.i g 1\n popz.v\n.end\n");
                }
            }
        }
    }
    // set.R.L followed by a branch, with integers, values and NaN.
    for (const char* k : kCompares) {
        for (const char* br : {"bt", "bf"}) {
            std::string tail = std::string(" ") + br + " yes\n push.i.e 0\n conv.i.v\n" SHOW " b done\nyes:\n"
                               " push.i.e 1\n conv.i.v\n" SHOW "done:\n";
            Agree(std::string(".code main\n push.i.e 2\n push.i.e 3\n set.i.i ") + k + "\n" + tail + ".end\n");
            for (const char* a : kKinds) {
                if (!*a) continue;
                Agree(std::string(".code main\n") + a + " push.d 7\n conv.d.v\n set.v.v " + k + "\n" + tail + ".end\n");
                Agree(std::string(".code main\n") + a + " push.i.e 7\n set.i.v " + k + "\n" + tail + ".end\n");
            }
        }
    }
}

// A counting loop whose test and increment are fused, entered once through a
// branch into the middle of the increment run; an error raised by an
// instruction inside a run reports that instruction's line; an exception
// raised inside a run is caught by the script and the loop goes on.
TEST_F(FusionTest, BranchesIntoRunsErrorsAndExceptions) {
    const std::string loop = R"(.code main
    push.i.e 0
    conv.i.v
    pop.v.v local.i
    push.d -3
    conv.d.v
    b mid
top:
    push.v local.i
mid:
    push.i.e 1
    add.i.v
    pop.v.v local.i
    push.v local.i
    push.i.e 5
    set.i.v lt
    bt top
    push.v local.i
    call.i fu_show 1
    popz.v
.end
)";
    EXPECT_EQ(Agree(loop), "r:5;=u");  // -3 + 1 first, then counted up while below 5

    const std::string error = R"(.code main
    push.d 1
    conv.d.v
    pop.v.v local.i
    push.s "text"
    conv.s.v
    pop.v.v local.s
top:
    push.v local.i
    push.i.e 1
    add.i.v
    pop.v.v local.i
    push.v local.s
    push.i.e 2
    sub.i.v
    pop.v.v local.i
.end
)";
    std::string e = Agree(error);
    EXPECT_NE(e.find("@r:15/"), std::string::npos) << e;  // the sub.i.v of the second run
    EXPECT_NE(e.find("sub.i.v"), std::string::npos) << e;

    const std::string caught = ".code main\n push.i.e 0\n conv.i.v\n pop.v.v local.n\n push.s \"x\"\n conv.s.v\n"
                               " pop.v.v local.s\nagain:\n" +
                               InTry(" push.v local.s\n push.d 0.5\n mul.d.v\n pop.v.v local.n\n",
                                     " push.v local.n\n push.i.e 1\n add.i.v\n pop.v.v local.n\n") +
                               " push.v local.n\n push.i.e 3\n set.i.v lt\n bt again\n push.v local.n\n" SHOW ".end\n";
    EXPECT_EQ(Agree(caught), "r:3;=u");
}

// push.v local.o with push.v / pop.v.v stack.f: members of every kind in and
// out, members named like builtin variables, an unset member, and a local
// that holds no struct.
TEST_F(FusionTest, StructMemberRuns) {
    const char* values[] = {" push.d 1.5\n conv.d.v\n", " push.s \"t\"\n conv.s.v\n", " call.i fu_arr 0\n",
                            " call.i fu_struct 0\n", " push.d 7\n conv.d.v\n call.i fu_i32 1\n"};
    const char* members[] = {"f", "x", "direction"};
    for (const char* m : members) {
        std::string prog = ".code main\n call.i fu_struct 0\n pop.v.v local.o\n";
        for (const char* v : values) {
            prog += std::string(v) + " push.v local.o\n pop.v.v stack." + m + "\n push.v local.o\n push.v stack." + m +
                    "\n" SHOW;
            prog += std::string(v) + " push.v local.o\n pop.v.v stack.g\n push.v local.o\n push.v stack.g\n" SHOW;
        }
        Agree(prog + " push.v local.o\n push.v stack.never\n" SHOW ".end\n");
    }
    std::string s = Agree(".code main\n call.i fu_struct 0\n pop.v.v local.o\n push.d 2\n conv.d.v\n"
                          " push.v local.o\n pop.v.v stack.f\n push.v local.o\n push.v stack.f\n" SHOW
                          " push.d 1\n conv.d.v\n pop.v.v local.o\n push.v local.o\n push.v stack.f\n" SHOW ".end\n");
    EXPECT_EQ(s.substr(0, 4), "r:2;") << s;
    EXPECT_NE(s.find("!"), std::string::npos) << s;
}

// o.m = o.m OP constant with a struct in the local (the run made for an
// instance's reference takes the member runs' way): members named like
// builtin variables and not, integer and real constants, a string member
// (the arithmetic's error) and a local holding a number (the member read's).
TEST_F(FusionTest, StructMemberUpdateRuns) {
    auto update = [](const std::string& m, const char* c, const char* op) {
        return " push.v local.o\n push.v stack." + m + "\n " + c + "\n " + op + "\n push.v local.o\n pop.v.v stack." + m +
               "\n";
    };
    for (const std::string m : {"f", "x", "direction"}) {
        const std::string prog = ".code main\n call.i fu_struct 0\n pop.v.v local.o\n push.d 1.5\n conv.d.v\n"
                                 " push.v local.o\n pop.v.v stack." + m + "\n" + update(m, "push.d 2.25", "add.d.v") +
                                 update(m, "push.i.e 3", "mul.i.v") + update(m, "push.d 0.5", "sub.d.v") +
                                 " push.v local.o\n push.v stack." + m + "\n" SHOW ".end\n";
        const std::string s = Agree(prog);
        EXPECT_EQ(s.substr(0, 7), "r:10.75") << m << ": " << s;
    }
    const std::string text = Agree(".code main\n call.i fu_struct 0\n pop.v.v local.o\n push.s \"t\"\n conv.s.v\n"
                                   " push.v local.o\n pop.v.v stack.x\n" + update("x", "push.d 2", "add.d.v") + ".end\n");
    EXPECT_NE(text.find("!"), std::string::npos) << text;
    const std::string number = Agree(".code main\n push.d 4\n conv.d.v\n pop.v.v local.o\n" +
                                     update("x", "push.i.e 1", "add.i.v") + ".end\n");
    EXPECT_NE(number.find("!"), std::string::npos) << number;
}

// Accessor members read through the stack, from a local (fused) and from a
// global: the getter's plain read answers for the objects it knows, the
// getter for the rest, and a member without a plain read always takes the
// getter; every way gives the same values.
TEST_F(FusionTest, StructMemberReadsTakeAccessorPlainReads) {
    auto reads = [](const char* make) {
        return std::string(".code main\n push.d ") + make + "\n conv.d.v\n call.i fu_native 1\n pop.v.v local.o\n"
               " push.v local.o\n pop.v.v global.go\n"
               " push.v local.o\n push.v stack.pr\n" SHOW " push.v local.o\n push.v stack.pt\n" SHOW
               " push.v global.go\n push.v stack.pr\n" SHOW ".end\n";
    };
    // Fused and unfused; the debugging loop runs every read through the
    // getter (the values are the same).
    EXPECT_EQ(RunIn(reads("1"), 0), "r:7;get;r:7;r:7;=u");
    EXPECT_EQ(RunIn(reads("1"), 1), "r:7;get;r:7;r:7;=u");
    EXPECT_EQ(RunIn(reads("1"), 2), "get;r:7;get;r:7;get;r:7;=u");
    EXPECT_EQ(Agree(reads("0")), "get;r:7;get;r:7;get;r:7;=u");
    // The getter acts on no plain struct: the member reads as never set.
    const std::string s = Agree(reads("2"));
    EXPECT_NE(s.find("not set before reading"), std::string::npos) << s;
}

// variable_struct_get/set with a constant name on a struct in a local: every
// kind of value in and out (the member before holding each kind too),
// members never set, names the builtins refuse (errors with their lines), a
// local holding no struct, a branch into the middle of a run, and a loop
// that runs each run many times (the first time plain, then fused).
TEST_F(FusionTest, StructByNameRuns) {
    const char* values[] = {" push.d 1.5\n conv.d.v\n", " push.d 2\n conv.d.v\n call.i fu_flagged 1\n",
                            " push.s \"t\"\n conv.s.v\n", " call.i fu_arr 0\n", " call.i fu_struct 0\n",
                            " push.d 7\n conv.d.v\n call.i fu_i32 1\n", " push.d 1\n conv.d.v\n call.i fu_bool 1\n",
                            " call.i fu_nan 0\n"};
    auto set = [](const char* v, const char* name) {
        return std::string(v) + " push.s \"" + name + "\"\n conv.s.v\n push.v local.o\n call.i variable_struct_set 3\n popz.v\n";
    };
    auto get = [](const char* name) {
        return std::string(" push.s \"") + name + "\"\n conv.s.v\n push.v local.o\n call.i variable_struct_get 2\n" SHOW;
    };
    // Each (before, after) pair of kinds, three times over in a loop.
    for (const char* before : values) {
        std::string prog = ".code main\n call.i fu_struct 0\n pop.v.v local.o\n push.i.e 0\n conv.i.v\n pop.v.v local.n\nagain:\n";
        prog += set(before, "f") + get("f");
        for (const char* v : values) prog += set(v, "f") + get("f") + get("never");
        prog += " push.v local.n\n push.i.e 1\n add.i.v\n pop.v.v local.n\n push.v local.n\n push.i.e 3\n set.i.v lt\n"
                " bt again\n.end\n";
        Agree(prog);
    }
    EXPECT_EQ(Agree(".code main\n call.i fu_struct 0\n pop.v.v local.o\n" + set(values[1], "f") + get("f") + get("g") +
                    ".end\n"),
              "r:2/f7;u;=u");
    // Refused names, and a local that holds a number instead of a struct.
    for (const char* name : {"", "@@x"}) {
        std::string e = Agree(".code main\n call.i fu_struct 0\n pop.v.v local.o\n" + set(values[0], "f") +
                              set(values[0], name) + ".end\n");
        EXPECT_NE(e.find("illegal"), std::string::npos) << e;
        EXPECT_NE(e.find("@r:"), std::string::npos) << e;
    }
    Agree(".code main\n push.d 3\n conv.d.v\n pop.v.v local.o\n" + set(values[0], "f") + get("f") + ".end\n");
    // A branch into the middle of a run: the name comes from before the branch.
    EXPECT_EQ(Agree(".code main\n call.i fu_struct 0\n pop.v.v local.o\n" + set(values[0], "f") +
                    set(" push.d 4\n conv.d.v\n", "g") +
                    " push.s \"g\"\n conv.s.v\n b mid\n push.s \"f\"\n conv.s.v\nmid:\n push.v local.o\n"
                    " call.i variable_struct_get 2\n" SHOW + get("f") + ".end\n"),
              "r:4;r:1.5;=u");

    // The runs are there, and resolve their names again when the name table
    // starts again.
    knasm::AsmProgram p;
    std::string err;
    ASSERT_TRUE(p.Load(".code main\n call.i fu_struct 0\n pop.v.v local.o\n" + set(values[0], "a") +
                           set(values[5], "b") + get("a") + get("b") + get("a") + get("b") + ".end\n",
                       &err))
        << err;
    VMBuffer* b = p.Code("main")->m_pVM;
    ASSERT_TRUE(b->Decode());
    EXPECT_EQ(CountOps(b, eFop_FStructGet), 4);
    EXPECT_EQ(CountOps(b, eFop_FStructSet), 2);
    g_log.clear();
    p.Run("main", nullptr);
    EXPECT_EQ(g_log, "r:1.5;i32:7;r:1.5;i32:7;");
    ++g_VariableNamesGeneration;  // as a new game's names would: resolved again
    g_log.clear();
    p.Run("main", nullptr);
    EXPECT_EQ(g_log, "r:1.5;i32:7;r:1.5;i32:7;");
}

// By-name runs on an accessor member never touch the cell: the accessor
// answers every read and sees every write, run after run, while a plain
// member beside it takes the fused way.
TEST_F(FusionTest, StructByNameRunsLeaveAccessorsToTheBuiltins) {
    auto set = [](const char* v, const char* name) {
        return std::string(" push.d ") + v + "\n conv.d.v\n push.s \"" + name +
               "\"\n conv.s.v\n push.v local.o\n call.i variable_struct_set 3\n popz.v\n";
    };
    auto get = [](const char* name) {
        return std::string(" push.s \"") + name + "\"\n conv.s.v\n push.v local.o\n call.i variable_struct_get 2\n" SHOW;
    };
    const std::string prog = ".code main\n call.i fu_accstruct 0\n pop.v.v local.o\n push.i.e 0\n conv.i.v\n"
                             " pop.v.v local.n\nagain:\n" +
                             set("1.5", "p") + get("p") + set("3", "q") + get("q") +
                             " push.v local.n\n push.i.e 1\n add.i.v\n pop.v.v local.n\n push.v local.n\n"
                             " push.i.e 3\n set.i.v lt\n bt again\n.end\n";
    const std::string once = "set:r:1.5;get;r:42;r:3;";
    EXPECT_EQ(Agree(prog), once + once + once + "=u");
}

// The same runs on a struct held in a variable of global or self (self the
// global object, and a struct entered with pushenv): plain members of every
// kind, missing members, an accessor member, the variable holding a number,
// an accessor or nothing, the variable given another struct, a member
// removed, refused names, and the name table started again between runs.
TEST_F(FusionTest, StructByNameRunsOnGlobalAndSelfVariables) {
    struct Holder {
        const char* var;    // the variable holding the struct
        const char* enter;  // code before the body (and after it)
        const char* leave;
    };
    const Holder holders[] = {
        {"global.o", "", ""},
        {"self.o", "", ""},
        {"self.o", " call.i fu_struct 0\n pushenv struct send\nsbody:\n", "send:\n popenv sbody\n"},
    };
    const char* values[] = {" push.d 1.5\n conv.d.v\n", " push.d 2\n conv.d.v\n call.i fu_flagged 1\n",
                            " push.s \"t\"\n conv.s.v\n", " call.i fu_arr 0\n", " call.i fu_struct 0\n",
                            // a string of its own, then a number over it
                            " push.s \"t\"\n conv.s.v\n push.s \"u\"\n conv.s.v\n add.v.v\n",
                            " push.d 7\n conv.d.v\n call.i fu_i32 1\n", " call.i fu_nan 0\n"};
    for (const Holder& h : holders) {
        const std::string var = h.var;
        auto set = [&](const char* v, const char* name) {
            return std::string(v) + " push.s \"" + name + "\"\n conv.s.v\n push.v " + var +
                   "\n call.i variable_struct_set 3\n popz.v\n";
        };
        auto get = [&](const char* name) {
            return std::string(" push.s \"") + name + "\"\n conv.s.v\n push.v " + var +
                   "\n call.i variable_struct_get 2\n" SHOW;
        };
        auto wrap = [&](const std::string& body) { return ".code main\n" + (h.enter + body + h.leave) + ".end\n"; };
        const std::string newStruct = " call.i fu_struct 0\n pop.v.v " + var + "\n";
        const std::string loopHead = " push.i.e 0\n conv.i.v\n pop.v.v local.n\nagain:\n";
        const std::string loopTail = " push.v local.n\n push.i.e 1\n add.i.v\n pop.v.v local.n\n push.v local.n\n"
                                     " push.i.e 3\n set.i.v lt\n bt again\n";

        // Every kind in and out, three times over, a new struct each time
        // (the first read of every round finds the member missing).
        std::string body = newStruct + " push.v " + var + "\n pop.v.v local.keep\n" +
                           set(" push.d 9\n conv.d.v\n", "f") + loopHead + newStruct + get("f");
        for (const char* v : values) body += set(v, "f") + get("f") + get("never");
        // A member removed, then set again; the struct the variable held
        // before the loop was never written since.
        body += " push.s \"f\"\n conv.s.v\n push.v " + var + "\n call.i variable_struct_remove 2\n popz.v\n" +
                get("f") + set(values[0], "f") + get("f") + loopTail +
                " push.s \"f\"\n conv.s.v\n push.v local.keep\n call.i variable_struct_get 2\n" SHOW;
        const std::string round = "u;r:1.5;u;r:2/f7;u;s:t;u;kind2;u;kind6;u;s:tu;u;i32:7;u;r:nan;u;u;r:1.5;";
        EXPECT_EQ(Agree(wrap(body)), round + round + round + "r:9;=u") << var;

        // An accessor member answers and sees every access; the plain member
        // beside it is the struct's own.
        EXPECT_EQ(Agree(wrap(" call.i fu_accstruct 0\n pop.v.v " + var + "\n" + loopHead +
                             set(" push.d 1.5\n conv.d.v\n", "p") + get("p") + set(" push.d 3\n conv.d.v\n", "q") +
                             get("q") + loopTail)),
                  "set:r:1.5;get;r:42;r:3;set:r:1.5;get;r:42;r:3;set:r:1.5;get;r:42;r:3;=u")
            << var;

        // No struct: a number, and a variable never set (errors with their
        // lines, the same in every mode).
        EXPECT_EQ(Agree(wrap(" push.d 3\n conv.d.v\n pop.v.v " + var + "\n" + set(values[0], "f") + get("f"))), "u;=u");
        std::string e = Agree(wrap(std::string(" push.s \"f\"\n conv.s.v\n push.v ") + (var == "global.o" ? "global.never" : "self.never") +
                                   "\n call.i variable_struct_get 2\n" SHOW));
        EXPECT_NE(e.find("not set before reading it"), std::string::npos) << e;
        // Refused names stop with the builtin's error and line.
        for (const char* name : {"", "@@x"}) {
            e = Agree(wrap(newStruct + set(values[0], "f") + set(values[0], name)));
            EXPECT_NE(e.find("illegal"), std::string::npos) << e;
            EXPECT_NE(e.find("@r:"), std::string::npos) << e;
        }
    }
    // The variable holding an accessor: its getter runs for every push (here
    // self.p of a struct entered with pushenv gives a number, not a struct).
    EXPECT_EQ("get;u;get;u;get;u;=u", Agree(".code main\n call.i fu_accstruct 0\n pushenv struct send\nsbody:\n push.i.e 0\n conv.i.v\n"
          " pop.v.v local.n\nagain:\n push.s \"f\"\n conv.s.v\n push.v self.p\n call.i variable_struct_get 2\n" SHOW
          " push.v local.n\n push.i.e 1\n add.i.v\n pop.v.v local.n\n push.v local.n\n push.i.e 3\n set.i.v lt\n"
          " bt again\nsend:\n popenv sbody\n.end\n"));

    // The runs are there; another struct in the global between runs, and
    // the name table started again, are both followed.
    knasm::AsmProgram p;
    std::string err;
    const std::string body = " push.s \"a\"\n conv.s.v\n push.v global.o\n call.i variable_struct_get 2\n" SHOW
                             " push.d 5\n conv.d.v\n push.s \"a\"\n conv.s.v\n push.v global.o\n"
                             " call.i variable_struct_set 3\n popz.v\n"
                             " push.s \"a\"\n conv.s.v\n push.v self.o\n call.i variable_struct_get 2\n" SHOW;
    ASSERT_TRUE(p.Load(".code init\n call.i fu_struct 0\n pop.v.v global.o\n push.d 1\n conv.d.v\n push.s \"a\"\n"
                       " conv.s.v\n push.v global.o\n call.i variable_struct_set 3\n popz.v\n.end\n"
                       ".code main\n" + body + body + ".end\n",
                       &err))
        << err;
    VMBuffer* b = p.Code("main")->m_pVM;
    ASSERT_TRUE(b->Decode());
    EXPECT_EQ(CountOps(b, eFop_FVarStructGet), 4);
    EXPECT_EQ(CountOps(b, eFop_FVarStructSet), 2);
    for (int run = 0; run < 4; run++) {
        if (run == 3) ++g_VariableNamesGeneration;  // as a new game's names would: resolved again
        if (run != 1) p.Run("init", nullptr);       // run 1 finds the struct run 0 left
        g_log.clear();
        p.Run("main", nullptr);
        EXPECT_EQ(g_log, run == 1 ? "r:5;r:5;r:5;r:5;" : "r:1;r:5;r:5;r:5;") << run;
    }
}

// Locals across calls: a caller's locals read and written around calls of a
// script that has no locals of its own, of one that makes locals with the
// same names, and of one that reads a local it never set (an error, not the
// caller's value); recursion that makes locals at every depth; an exception
// out of a callee caught by the caller. Reads through the instructions and
// through the locals object agree at every step.
TEST_F(FusionTest, LocalsAcrossCalls) {
    const std::string scripts = R"(.code knl_Script_g args=1 script
    push.v arg.argument0
    push.i.e 1
    add.i.v
    ret.v
.end
.code knl_Script_h args=1 script
    push.v arg.argument0
    pop.v.v local.a
    push.v local.a
    push.i.e 100
    add.i.v
    pop.v.v local.b
    push.v local.b
    ret.v
.end
.code knl_Script_r args=1 script
    push.v arg.argument0
    pop.v.v local.a
    push.v local.a
    push.i.e 1
    set.i.v le
    bf deeper
    push.v local.a
    ret.v
deeper:
    push.v local.a
    push.i.e 1
    sub.i.v
    call.i r 1
    push.v local.a
    add.v.v
    pop.v.v local.b
    push.v local.b
    ret.v
.end
.code knl_Script_bad args=1 script
    push.v local.a
    ret.v
.end
)";
    const std::string view = " push.s \"a\"\n conv.s.v\n call.i fu_view 1\n popz.v\n"
                             " push.s \"b\"\n conv.s.v\n call.i fu_view 1\n popz.v\n"
                             " push.v local.a\n" SHOW " push.v local.b\n" SHOW;
    std::string main = ".code main\n push.d 1\n conv.d.v\n pop.v.v local.a\n push.d 2\n conv.d.v\n pop.v.v local.b\n";
    for (int i = 0; i < 2; i++) {
        main += " push.v local.a\n call.i g 1\n pop.v.v local.a\n" + view;
        main += " push.v local.b\n call.i h 1\n pop.v.v local.b\n" + view;
        main += " push.d 4\n conv.d.v\n call.i r 1\n pop.v.v local.a\n" + view;
    }
    EXPECT_EQ(Agree(scripts + main + ".end\n"),
              "view:r:2;view:r:2;r:2;r:2;view:r:2;view:r:102;r:2;r:102;view:r:10;view:r:102;r:10;r:102;"
              "view:r:11;view:r:102;r:11;r:102;view:r:11;view:r:202;r:11;r:202;view:r:10;view:r:202;r:10;r:202;=u");
    // A callee reading a local it never set stops with the error, even
    // though its caller has that local.
    std::string e = Agree(scripts + main + " push.v local.a\n call.i bad 1\n" SHOW ".end\n");
    EXPECT_NE(e.find("!"), std::string::npos) << e;
    // Caught: the caller's locals are its own again afterwards.
    EXPECT_EQ(Agree(scripts + ".code main\n push.d 5\n conv.d.v\n pop.v.v local.a\n" +
                    InTry(" push.v local.a\n call.i g 1\n pop.v.v local.b\n push.v local.a\n call.i bad 1\n popz.v\n",
                          "") +
                    view + ".end\n"),
              "view:r:5;view:r:6;r:5;r:6;=u");
}

// t = a OP b; return t with a and b the script's arguments, returned at
// once (see ArgumentWithArgumentRuns for every kind): the values, a division
// by zero, strings joined, and a callee whose arguments come from calls of
// such a script.
TEST_F(FusionTest, ArgumentArithmeticReturnedThroughALocal) {
    std::string scripts;
    for (const char* op : {"add", "sub", "div"})
        scripts += std::string(".code knl_Script_") + op + " args=2 script\n push.v arg.argument0\n push.v arg.argument1\n " +
                   op + ".v.v\n pop.v.v local.t\n push.v local.t\n ret.v\n.end\n";
    scripts += ".code knl_Script_twice args=2 script\n push.v arg.argument0\n push.v arg.argument1\n call.i add 2\n"
               " push.v arg.argument1\n call.i add 2\n pop.v.v local.t\n push.v local.t\n ret.v\n.end\n";
    EXPECT_EQ(Agree(scripts + ".code main\n push.d 5\n conv.d.v\n pop.v.v local.t\n"
                              " push.d 2\n conv.d.v\n push.d 7.5\n conv.d.v\n call.i sub 2\n" SHOW
                              " push.d 0\n conv.d.v\n push.d 1\n conv.d.v\n call.i div 2\n" SHOW
                              " push.s \"cd\"\n conv.s.v\n push.s \"ab\"\n conv.s.v\n call.i add 2\n" SHOW
                              " push.d 2\n conv.d.v\n push.d 1\n conv.d.v\n call.i twice 2\n" SHOW
                              " push.v local.t\n" SHOW ".end\n"),
              "r:5.5;r:inf;s:abcd;r:5;r:5;=u");
}

// Locals live in the locals object; the run loop reaches them through slots
// the decoder numbers. Writes through the object (a debugger, a nested run
// over the same object) are seen by the instructions at once, whether the
// local was reached before or not, and the other way round; the fused forms
// read and write the same cells.
TEST_F(FusionTest, LocalSlotsAgreeWithTheLocalsObject) {
    const std::string view = " push.s \"a\"\n conv.s.v\n call.i fu_view 1\n popz.v\n"
                             " push.s \"b\"\n conv.s.v\n call.i fu_view 1\n popz.v\n"
                             " push.s \"c\"\n conv.s.v\n call.i fu_view 1\n popz.v\n"
                             " push.s \"d\"\n conv.s.v\n call.i fu_view 1\n popz.v\n";
    auto poke = [](const char* name, const char* value) {
        return std::string(" push.d ") + value + "\n conv.d.v\n push.s \"" + name + "\"\n conv.s.v\n call.i fu_poke 2\n popz.v\n";
    };
    const std::string prog = ".code nested\n"
                             " push.v local.a\n push.i.e 100\n add.i.v\n pop.v.v local.a\n"
                             " push.d 7\n conv.d.v\n pop.v.v local.b\n"
                             " push.d 4\n conv.d.v\n pop.v.v local.d\n"
                             ".end\n.code main\n"
                             " push.d 1\n conv.d.v\n pop.v.v local.a\n"
                             " push.d 2\n conv.d.v\n pop.v.v local.b\n" +
                             poke("a", "10") + " push.v local.a\n" SHOW + poke("c", "30") + " push.v local.c\n" SHOW +
                             " push.v local.a\n push.i.e 1\n add.i.v\n pop.v.v local.a\n" + view +
                             " call.i fu_nested 0\n popz.v\n"
                             " push.v local.a\n" SHOW " push.v local.b\n" SHOW " push.v local.d\n" SHOW + view +
                             poke("b", "-1") + " push.v local.b\n push.d 0.5\n mul.d.v\n pop.v.v local.b\n" + view +
                             ".end\n";
    EXPECT_EQ(Agree(prog), "r:10;r:30;view:r:11;view:r:2;view:r:30;view:none;"
                           "r:111;r:7;r:4;view:r:111;view:r:7;view:r:30;view:r:4;"
                           "view:r:111;view:r:-0.5;view:r:30;view:r:4;=u");

    // Many locals at every depth of a recursion: the calls' slots outgrow
    // their first store and move while callers wait; every caller finds its
    // own locals afterwards, through the instructions and the object.
    const int kLocals = 40, kDepth = 24;
    std::string deep = ".code knl_Script_deep args=1 script\n";
    for (int i = 0; i < kLocals; i++)
        deep += " push.v arg.argument0\n push.i 100\n mul.i.v\n push.i " + std::to_string(i) + "\n add.i.v\n"
                " pop.v.v local.l" + std::to_string(i) + "\n";
    deep += " push.i.e 0\n conv.i.v\n pop.v.v local.sum\n"
            " push.v arg.argument0\n push.i.e 0\n set.i.v gt\n bf leaf\n"
            " push.v arg.argument0\n push.i.e 1\n sub.i.v\n call.i deep 1\n pop.v.v local.sum\n"
            "leaf:\n push.s \"l39\"\n conv.s.v\n call.i fu_view 1\n popz.v\n";
    for (int i = 0; i < kLocals; i++)
        deep += " push.v local.sum\n push.v local.l" + std::to_string(i) + "\n add.v.v\n pop.v.v local.sum\n";
    deep += " push.v local.sum\n ret.v\n.end\n";
    std::string expect;
    long long total = 0;
    for (int d = 0; d <= kDepth; d++) {
        expect += "view:r:" + std::to_string(d * 100 + 39) + ";";
        for (int i = 0; i < kLocals; i++) total += d * 100 + i;
    }
    EXPECT_EQ(Agree(deep + ".code main\n push.i " + std::to_string(kDepth) + "\n conv.i.v\n call.i deep 1\n" SHOW
                    ".end\n"),
              expect + "r:" + std::to_string(total) + ";=u");
    // The same with a bottom frame whose own locals start beyond the
    // context's first store.
    std::string mainMany = ".code main\n";
    for (int i = 0; i < kLocals; i++)
        mainMany += " push.i " + std::to_string(1000 + i) + "\n conv.i.v\n pop.v.v local.m" + std::to_string(i) + "\n";
    mainMany += " push.i " + std::to_string(kDepth) + "\n conv.i.v\n call.i deep 1\n popz.v\n";
    for (int i = 0; i < kLocals; i += 13) mainMany += " push.v local.m" + std::to_string(i) + "\n" SHOW;
    EXPECT_EQ(Agree(deep + mainMany + ".end\n"), expect + "r:1000;r:1013;r:1026;r:1039;=u");
}

// A script call's locals live in cells of its own from the call's start, a
// local not yet written being an unset cell: each case runs in the three
// modes (the debugging loop keeps the locals in an object) and must read the
// same values and stop with the same error, line and report.
TEST_F(FusionTest, CallLocalsInTheirOwnCells) {
    const std::string scripts = R"(
.code knl_Script_maybe args=1 script
    push.v arg.argument0
    push.i.e 0
    set.i.v gt
    bf read
    push.v arg.argument0
    pop.v.v local.t
read:
    push.v local.t
    ret.v
.end
.code knl_Script_kinds args=1 script
    push.s "s"
    conv.s.v
    push.v arg.argument0
    add.v.v
    pop.v.v local.s
    call.i fu_arr 0
    pop.v.v local.a
    call.i fu_struct 0
    pop.v.v local.o
    push.d 7
    conv.d.v
    call.i fu_i32 1
    pop.v.v local.i
    push.d 1
    conv.d.v
    call.i fu_bool 1
    pop.v.v local.b
    push.d 2
    conv.d.v
    pop.v.v local.r
    push.s "t"
    conv.s.v
    pop.v.v local.t
    push.v arg.argument0
    push.s "throw"
    conv.s.v
    set.v.v eq
    bf keep
    push.v local.s
    call.i @@throw@@ 1
    popz.v
keep:
    push.v local.s
    ret.v
.end
.code knl_Script_deep args=1 script
    push.s "x"
    conv.s.v
    pop.v.v local.label
    call.i fu_arr 0
    pop.v.v local.arr
    push.v arg.argument0
    push.i.e 0
    set.i.v gt
    bf bottom
    push.v arg.argument0
    push.i.e 1
    sub.i.v
    call.i deep 1
    push.i.e 1
    add.i.v
    pop.v.v local.n
    b out
bottom:
    push.d 0
    conv.d.v
    pop.v.v local.n
out:
    push.v local.n
    ret.v
.end
.code knl_Script_watch args=1 script
    push.v arg.argument0
    pop.v.v local.a
    push.s "a"
    conv.s.v
    call.i fu_view 1
    popz.v
    push.s "b"
    conv.s.v
    call.i fu_view 1
    popz.v
    push.d 3
    conv.d.v
    pop.v.v local.b
    push.s "b"
    conv.s.v
    call.i fu_view 1
    popz.v
    push.v local.a
    push.v local.b
    add.v.v
    pop.v.v local.c
    push.v local.c
    ret.v
.end
.code knl_Script_within args=1 script
    push.v arg.argument0
    pop.v.v local.a
    call.i fu_struct 0
    pop.v.v local.o
    push.v local.o
    pushenv struct wend
wbody:
    push.v local.a
    push.i.e 1
    add.i.v
    pop.v.v local.a
    push.v local.a
    pop.v.v self.m
    push.v local.a
    pop.v.v local.inner
wend:
    popenv wbody
    push.v local.o
    push.v stack.m
    call.i fu_show 1
    popz.v
    push.v local.inner
    call.i fu_show 1
    popz.v
    push.v local.a
    ret.v
.end
.code knl_Script_over args=1 script
    push.v arg.argument0
    pop.v.v local.v
    push.s "s"
    conv.s.v
    pop.v.v local.v
    push.s "t"
    conv.s.v
    pop.v.v local.v
    call.i fu_arr 0
    pop.v.v local.v
    push.d 2
    conv.d.v
    pop.v.v local.v
    call.i fu_struct 0
    pop.v.v local.v
    push.v arg.argument0
    pop.v.v local.v
    push.v local.v
    ret.v
.end
.code knl_Script_redo args=1 script
    push.v arg.argument0
    pop.v.v local.x
    call.i fu_redecode 0
    popz.v
    push.v local.x
    ret.v
.end
)";
    struct Case {
        const char* name;
        std::string main;
        const char* printed;
    };
    const Case cases[] = {
        // The cell a call wrote is unset again for the next call of the code.
        {"a local set by one call, read unset by the next",
         " push.d 5\n conv.d.v\n call.i maybe 1\n" SHOW " push.d 0\n conv.d.v\n call.i maybe 1\n" SHOW,
         nullptr},
        {"caught, and the code called again",
         InTry(" push.d 0\n conv.d.v\n call.i maybe 1\n" SHOW, " push.s \"caught\"\n conv.s.v\n" SHOW) +
             " push.d 6\n conv.d.v\n call.i maybe 1\n" SHOW,
         "s:caught;r:6;=u"},
        // Locals of every kind released at the return and on the way out of
        // a throw (the leak check sees anything left).
        {"every kind at the return and through a throw",
         " push.s \"k\"\n conv.s.v\n call.i kinds 1\n" SHOW +
             InTry(" push.s \"throw\"\n conv.s.v\n call.i kinds 1\n" SHOW, " push.v local.e\n" SHOW) +
             " push.s \"again\"\n conv.s.v\n call.i kinds 1\n" SHOW,
         "s:sk;s:sthrow;s:sagain;=u"},
        {"recursion 2000 deep", " push.i 2000\n conv.i.v\n call.i deep 1\n" SHOW, "r:2000;=u"},
        // What a debugger sees: the locals set so far; one set later is
        // written and read through the object from then on.
        {"the locals seen from outside", " push.d 1\n conv.d.v\n call.i watch 1\n" SHOW
                                         " push.d 2\n conv.d.v\n call.i watch 1\n" SHOW,
         "view:r:1;view:none;view:r:3;r:4;view:r:2;view:none;view:r:3;r:5;=u"},
        // A with block inside the call reads and writes the call's locals.
        {"a with block", " push.d 1\n conv.d.v\n call.i within 1\n" SHOW, "r:2;r:2;r:2;=u"},
        // One local written over with every kind in turn: the store over a
        // cell owning nothing is a move, over one owning something it lets
        // the old value go (the leak check sees anything left).
        {"one local over every kind", " push.d 3\n conv.d.v\n call.i over 1\n" SHOW
                                      " push.d 4\n conv.d.v\n call.i over 1\n" SHOW,
         "r:3;r:4;=u"},
        // The caller's code decoded again while it waits: its locals are
        // found again (one never set still unset).
        {"the caller decoded again",
         " push.s \"k\"\n conv.s.v\n pop.v.v local.s\n push.d 4\n conv.d.v\n pop.v.v local.r\n"
         " push.d 1\n conv.d.v\n call.i redo 1\n pop.v.v local.q\n"
         " push.v local.s\n" SHOW " push.v local.r\n" SHOW " push.v local.q\n" SHOW
         " push.v local.never\n" SHOW,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = Agree(scripts + ".code main\n" + c.main + ".end\n");
        if (c.printed) {
            EXPECT_EQ(got, c.printed);
        } else {
            // Values, then the error naming the local read unset.
            const bool redo = c.main.find("redo") != std::string::npos;
            EXPECT_EQ(got.substr(0, got.find('!') + 1), redo ? "s:k;r:4;r:1;!" : "r:5;!") << got;
            EXPECT_NE(got.find(redo ? "local.never" : "local.t"), std::string::npos) << got;
        }
    }
}

// The decoder numbers a code's locals once: every record of a local carries
// the slot the code's table gives its id, one slot per distinct local.
TEST_F(FusionTest, LocalSlotNumbering) {
    knasm::AsmProgram p;
    std::string err;
    ASSERT_TRUE(p.Load(".code main\n push.d 1\n conv.d.v\n pop.v.v local.x\n push.v local.y\n pop.v.v local.x\n"
                       " push.v local.x\n push.i.e 1\n add.i.v\n pop.v.v local.z\n push.v local.z\n"
                       " push.v local.y\n add.v.v\n popz.v\n push.v self.x\n popz.v\n.end\n",
                       &err))
        << err;
    VMBuffer* b = p.Code("main")->m_pVM;
    ASSERT_TRUE(b->Decode());
    const VMDecoded* d = b->m_pDecoded;
    EXPECT_EQ(d->localCount, 3);
    std::vector<int32_t> idOfSlot(3, -1);
    int records = 0;
    for (int32_t i = 0; i < b->m_numInsns; i++) {
        const VMFastInsn& r = b->m_pFast[i];
        if (r.plain != eFop_PushLocal && r.plain != eFop_PopLocal) continue;
        records++;
        const int32_t id = (int32_t)r.aux, slot = (int32_t)(r.aux >> 32);
        EXPECT_EQ(VM_LocalSlotOf(d, id), slot);
        ASSERT_TRUE(slot >= 0 && slot < 3);
        if (idOfSlot[slot] < 0) idOfSlot[slot] = id;
        EXPECT_EQ(idOfSlot[slot], id) << "one id per slot";
    }
    EXPECT_EQ(records, 7);
    EXPECT_EQ(VM_LocalSlotOf(d, VariableNames_FindOrAdd("never_named_here")), -1);
}

// The longer runs loop bodies are made of, each on every kind of operand it
// must hand on to the plain instructions. `op` is the run the case's code
// must contain (so a case that stopped fusing fails here, not just slows).
struct RunCase {
    std::string prog;
    int op;
};

int CountOpsIn(const std::string& prog, const char* unit, int op) {
    knasm::AsmProgram p;
    std::string err;
    if (!p.Load(prog, &err)) return -1;
    VMBuffer* b = p.Code(unit)->m_pVM;
    return b->Decode() ? CountOps(b, op) : -1;
}

// A counting loop's step and test (x = x +/- step; x against a limit; the
// branch on it), with both step and limit forms, every comparison and branch
// sense, on every kind of x, and the value x ends with.
TEST_F(FusionTest, StepAndTestRuns) {
    const Second steps[] = {{" push.i.e 1\n", "i"}, {" push.d 0.5\n", "d"}};
    const Second limits[] = {{" push.i 8\n", "i"}, {" push.d 7.5\n", "d"}, {" push.v local.n\n", "v"}, {" push.v local.x\n", "v"}};
    for (int op = 0; op < 2; op++) {
        for (int si = 0; si < 2; si++) {
            for (int li = 0; li < 4; li++) {
                for (const char* k : kCompares) {
                    for (const char* br : {"bt", "bf"}) {
                        for (const char* kind : kKinds) {
                            const std::string prog =
                                ".code main\n push.d 8\n conv.d.v\n pop.v.v local.n\n" + SetX(kind) + " push.v local.x\n" +
                                steps[si].push + " " + kOps[op] + "." +
                                steps[si].form + ".v\n pop.v.v local.x\n push.v local.x\n" + limits[li].push + " set." +
                                limits[li].form + ".v " + k + "\n " + br + " yes\n push.i.e 0\n conv.i.v\n" SHOW
                                " b done\nyes:\n push.i.e 1\n conv.i.v\n" SHOW "done:\n push.v local.x\n" SHOW ".end\n";
                            Agree(prog);
                            if (kind == kKinds[0])
                                { EXPECT_EQ(CountOpsIn(prog, "main", eFop_FStepAddIIT + 12 * op + 6 * si + 2 * std::min(li, 2) +
                                                                       (std::string(br) == "bt" ? 0 : 1)),
                                          1)
                                    << prog; }
                        }
                    }
                }
            }
        }
    }
    // Two locals compared and the branch on it: every kind of x against
    // reals, a real within the tolerance, an integer, a string and nothing.
    const char* ys[] = {" push.d 7\n conv.d.v\n", " push.d 7.0000000000001\n conv.d.v\n", " push.d 2\n conv.d.v\n",
                        " push.d 7\n conv.d.v\n call.i fu_i32 1\n", " push.s \"7\"\n conv.s.v\n", ""};
    for (const char* kind : kKinds) {
        for (const char* y : ys) {
            for (const char* k : kCompares) {
                for (const char* br : {"bt", "bf"}) {
                    const std::string prog = ".code main\n" + SetX(kind) + (*y ? std::string(y) + " pop.v.v local.y\n" : "") +
                                             " push.v local.x\n push.v local.y\n set.v.v " + k + "\n " + br +
                                             " yes\n push.i.e 0\n conv.i.v\n" SHOW " b done\nyes:\n push.i.e 1\n conv.i.v\n" SHOW
                                             "done:\n.end\n";
                    Agree(prog);
                    if (kind == kKinds[0] && y == ys[0])
                        { EXPECT_EQ(CountOpsIn(prog, "main", std::string(br) == "bt" ? eFop_FLocCmpLT : eFop_FLocCmpLF), 1); }
                }
            }
        }
    }
    // A whole loop: counted down by halves past a limit within the
    // tolerance, entered once through a branch into the middle of the run.
    EXPECT_EQ(Agree(".code main\n push.d 3\n conv.d.v\n pop.v.v local.i\n push.i.e 0\n conv.i.v\n pop.v.v local.n\n"
                    " push.d 1\n conv.d.v\n b mid\ntop:\n push.v local.n\n push.i.e 1\n add.i.v\n pop.v.v local.n\n"
                    " push.v local.i\nmid:\n push.d 0.5\n sub.d.v\n pop.v.v local.i\n push.v local.i\n"
                    " push.d 1e-12\n set.d.v gt\n bt top\n push.v local.i\n" SHOW " push.v local.n\n" SHOW ".end\n"),
              "r:0;r:1;=u");  // 1 - 0.5 once, then 0.5 - 0.5 = 0 is not above 1e-12
    // The local becomes a string inside the loop: the run hands the step to
    // the plain add, whose error names its own line.
    std::string e = Agree(".code main\n push.i.e 0\n conv.i.v\n pop.v.v local.i\ntop:\n push.v local.i\n push.i.e 1\n"
                          " add.i.v\n pop.v.v local.i\n push.v local.i\n push.i.e 3\n set.i.v lt\n bt top\n"
                          " push.s \"s\"\n conv.s.v\n pop.v.v local.i\n b top\n.end\n");
    EXPECT_NE(e.find("!"), std::string::npos) << e;
}

// A counting loop whose body is one local arithmetic run stored into a
// local, closed by a step-and-test run branching back to it: the fused run
// keeps the counter and the body's result in registers across iterations.
// Every body operation, second operand (constants, a loop-invariant local,
// the counter itself, the result local), result local (the source or
// another), step and limit form (including the counter and the result as the
// limit), and the kinds of the locals it must hand on to the plain road.
TEST_F(FusionTest, CountingLoopsInRegisters) {
    struct Body {
        const char* a;
        const char* second;
        const char* form;
        const char* z;
    };
    const Body bodies[] = {
        {"s", " push.v local.i\n", "v", "s"}, {"s", " push.i.e 3\n", "i", "s"}, {"s", " push.d 0.25\n", "d", "s"},
        {"i", " push.v local.y\n", "v", "z"}, {"y", " push.v local.i\n", "v", "z"}, {"s", " push.v local.s\n", "v", "s"},
        {"i", " push.v local.i\n", "v", "s"}, {"s", " push.v local.y\n", "v", "z"},
    };
    const Second steps[] = {{" push.i.e 1\n", "i"}, {" push.d 0.5\n", "d"}};
    const Second limits[] = {{" push.i 12\n", "i"}, {" push.d 9.75\n", "d"}, {" push.v local.n\n", "v"}};
    const char* const inits[] = {" push.d 1\n conv.d.v\n", " push.s \"a\"\n conv.s.v\n", " call.i fu_nan 0\n", ""};
    for (const Body& b : bodies) {
        for (int op = 0; op < 4; op++) {
            for (const Second& st : steps) {
                for (const Second& lim : limits) {
                    for (const char* k : {"lt", "le", "ne"}) {
                        for (const char* init : inits) {
                            if (init != inits[0] && (op > 0 || st.form[0] == 'd' || lim.form[0] == 'd' || k[1] == 'e')) continue;
                            if (k[0] == 'n' && lim.form[0] == 'd') continue;  // never equal: no end
                            const std::string prog =
                                ".code main\n push.d 2.5\n conv.d.v\n pop.v.v local.y\n push.i.e 10\n conv.i.v\n"
                                " pop.v.v local.n\n push.i.e 1\n conv.i.v\n pop.v.v local.i\n" +
                                std::string(init) + (*init ? " pop.v.v local.s\n" : "") + "top:\n push.v local." + b.a +
                                "\n" + b.second + " " + kOps[op] + "." + b.form + ".v\n pop.v.v local." + b.z +
                                "\n push.v local.i\n" + st.push + " add." + st.form + ".v\n pop.v.v local.i\n"
                                " push.v local.i\n" + lim.push + " set." + lim.form + ".v " + k + "\n bt top\n"
                                " push.v local.i\n" SHOW " push.v local.s\n" SHOW " push.v local.z\n" SHOW ".end\n";
                            Agree(prog);
                        }
                    }
                }
            }
        }
    }
    // The limit is the counter, or the body's result (s counts down towards
    // i); the counter runs down; a NaN limit hands the test to the plain
    // instructions; a body with a string hands its arithmetic to them.
    const char* const loops[] = {
        " push.v local.s\n push.i.e 1\n sub.i.v\n pop.v.v local.s\n push.v local.i\n push.i.e 1\n add.i.v\n"
        " pop.v.v local.i\n push.v local.i\n push.v local.s\n set.v.v lt\n bt top\n",
        " push.v local.s\n push.v local.i\n add.v.v\n pop.v.v local.s\n push.v local.i\n push.i.e 1\n add.i.v\n"
        " pop.v.v local.i\n push.v local.i\n push.v local.i\n set.v.v lt\n bt top\n",
        " push.v local.s\n push.v local.i\n mul.v.v\n pop.v.v local.s\n push.v local.i\n push.d 0.5\n sub.d.v\n"
        " pop.v.v local.i\n push.v local.i\n push.i.e 0\n set.i.v gt\n bt top\n",
        " push.v local.s\n push.v local.i\n add.v.v\n pop.v.v local.s\n push.v local.i\n push.i.e 1\n add.i.v\n"
        " pop.v.v local.i\n push.v local.i\n push.v local.q\n set.v.v lt\n bt top\n",
        " push.v local.s\n push.v local.t\n add.v.v\n pop.v.v local.s\n push.v local.i\n push.i.e 1\n add.i.v\n"
        " pop.v.v local.i\n push.v local.i\n push.i.e 5\n set.i.v lt\n bt top\n",
    };
    for (const char* loop : loops) {
        Agree(".code main\n push.i.e 20\n conv.i.v\n pop.v.v local.s\n push.i.e 4\n conv.i.v\n pop.v.v local.i\n"
              " call.i fu_nan 0\n pop.v.v local.q\n push.s \"t\"\n conv.s.v\n pop.v.v local.t\ntop:\n" +
              std::string(loop) + " push.v local.i\n" SHOW " push.v local.s\n" SHOW ".end\n");
    }
    // A long one: the sum of 1..100000, exact; its step run is marked as
    // closing the loop (and a loop whose body is not one run is not).
    const std::string sum =
        ".code main\n push.i.e 0\n conv.i.v\n pop.v.v local.s\n push.i.e 1\n conv.i.v\n pop.v.v local.i\n"
        "top:\n push.v local.s\n push.v local.i\n add.v.v\n pop.v.v local.s\n push.v local.i\n push.i.e 1\n"
        " add.i.v\n pop.v.v local.i\n push.v local.i\n push.i 100000\n set.i.v le\n bt top\n"
        " push.v local.s\n" SHOW " push.v local.i\n" SHOW ".end\n";
    auto marked = [](const std::string& prog) {
        knasm::AsmProgram p;
        std::string err;
        if (!p.Load(prog, &err)) return -1;
        VMBuffer* b = p.Code("main")->m_pVM;
        if (!b->Decode()) return -1;
        int n = 0;
        for (int32_t i = 0; i < b->m_numInsns; i++)
            n += b->m_pFast[i].op >= eFop_FStepAddIIT && b->m_pFast[i].op <= eFop_FStepSubDLF && b->m_pFast[i].pad == 1;
        return n;
    };
    EXPECT_EQ(marked(sum), 1);
    std::string two = sum;
    two.replace(two.find("top:\n"), 5, "top:\n push.i.e 0\n conv.i.v\n pop.v.v local.q\n");
    EXPECT_EQ(marked(two), 0);
    EXPECT_EQ(Agree(sum), "r:5000050000;r:100001;=u");
}

// v = v OP constant on a variable of global or self (self the global
// object, and a struct entered with pushenv): every operation and constant
// form on every kind of v, twice over; a variable never set.
TEST_F(FusionTest, VariableConstantRuns) {
    struct Holder {
        const char* var;
        const char* enter;
        const char* leave;
    };
    const Holder holders[] = {
        {"global.v", "", ""},
        {"self.v", "", ""},
        {"self.v", " call.i fu_struct 0\n pushenv struct send\nsbody:\n", "send:\n popenv sbody\n"},
    };
    const Second consts[] = {{" push.i.e 3\n", "i"}, {" push.d 0.5\n", "d"}};
    for (const Holder& h : holders) {
        const std::string var = h.var;
        for (int op = 0; op < 4; op++) {
            for (int ci = 0; ci < 2; ci++) {
                for (const char* kind : kKinds) {
                    if (!*kind) continue;  // the object outlives a run: unset would read the last run's value
                    const std::string run = " push.v " + var + "\n" + consts[ci].push + " " + kOps[op] + "." +
                                            consts[ci].form + ".v\n pop.v.v " + var + "\n push.v " + var + "\n" SHOW;
                    const std::string prog = ".code main\n" + std::string(h.enter) +
                                             (*kind ? std::string(kind) + " pop.v.v " + var + "\n" : "") + run + run +
                                             h.leave + ".end\n";
                    Agree(prog);
                    if (kind == kKinds[0])
                        { EXPECT_EQ(CountOpsIn(prog, "main", eFop_FVarAddI + 4 * ci + op), 2) << prog; }
                }
            }
        }
    }
    std::string e = Agree(".code main\n push.v global.never\n push.i.e 1\n add.i.v\n pop.v.v global.never\n.end\n");
    EXPECT_NE(e.find("not set before reading it"), std::string::npos) << e;
    EXPECT_EQ(Agree(".code main\n push.d 7\n conv.d.v\n call.i fu_flagged 1\n pop.v.v global.v\n push.v global.v\n"
                    " push.i.e 2\n div.i.v\n pop.v.v global.v\n push.v global.v\n" SHOW ".end\n"),
              "r:3.5;=u");
}

// z = a OP2 (b OP1 constant): every pair of operations with both constant
// forms, a and b of every kind, the result into a new local, back into a,
// and into a local holding a string.
TEST_F(FusionTest, LocalFromLocalAndTermRuns) {
    const Second consts[] = {{" push.i.e 3\n", "i"}, {" push.d 0.5\n", "d"}};
    const char* dests[] = {"z", "a", "s"};
    for (int op1 = 0; op1 < 4; op1++) {
        for (int op2 = 0; op2 < 4; op2++) {
            for (int ci = 0; ci < 2; ci++) {
                for (int side = 0; side < 2; side++) {
                    for (const char* kind : kKinds) {
                        const char* dest = dests[(op1 + op2 + ci) % 3];
                        auto set = [&](const char* v, const char* name) {
                            return *v ? std::string(v) + " pop.v.v local." + name + "\n" : std::string();
                        };
                        const std::string prog =
                            ".code main\n push.s \"keep\"\n conv.s.v\n pop.v.v local.s\n" +
                            set(side == 0 ? kind : kKinds[0], "a") + set(side == 1 ? kind : " push.d 2.5\n conv.d.v\n", "b") +
                            " push.v local.a\n push.v local.b\n" + consts[ci].push + " " + kOps[op1] + "." +
                            consts[ci].form + ".v\n " + kOps[op2] + ".v.v\n pop.v.v local." + dest + "\n push.v local." +
                            dest + "\n" SHOW ".end\n";
                        Agree(prog);
                        if (kind == kKinds[0])
                            { EXPECT_EQ(CountOpsIn(prog, "main", eFop_FAccAddAddI + 8 * op2 + 4 * ci + op1), 1) << prog; }
                    }
                }
            }
        }
    }
    // The inner result is rounded on its own, as the plain instructions
    // round it (one multiply-add would give 2.7755575615628914e-17).
    EXPECT_EQ(Agree(".code main\n push.d -0.3\n conv.d.v\n pop.v.v local.a\n push.d 0.1\n conv.d.v\n pop.v.v local.b\n"
                    " push.v local.a\n push.v local.b\n push.i.e 3\n mul.i.v\n add.v.v\n pop.v.v local.z\n push.v local.z\n" SHOW
                    ".end\n"),
              "r:5.5511151231257827e-17;=u");
}

// q.h = o.f OP p.g on structs in locals: members of every kind, members
// named like builtin variables, a member made by the write, one struct or
// three, a member never set, an accessor member, and a local that holds no
// struct.
TEST_F(FusionTest, StructMemberArithmeticRuns) {
    const char* values[] = {" push.d 1.5\n conv.d.v\n", " push.d 2\n conv.d.v\n call.i fu_flagged 1\n",
                            " push.s \"t\"\n conv.s.v\n", " call.i fu_arr 0\n", " call.i fu_struct 0\n",
                            " push.d 7\n conv.d.v\n call.i fu_i32 1\n", " call.i fu_nan 0\n"};
    struct Names {
        const char *f, *g, *h;
    };
    const Names names[] = {{"f", "g", "f"}, {"x", "vx", "x"}, {"f", "g", "h"}, {"f", "f", "f"}};
    auto put = [](const char* v, const char* o, const char* m) {
        return std::string(v) + " push.v local." + o + "\n pop.v.v stack." + m + "\n";
    };
    for (int op = 0; op < 4; op++) {
        for (const Names& nm : names) {
            for (int three = 0; three < 2; three++) {
                const char* o = "o";
                const char* p = three ? "p" : "o";
                const char* q = three ? "q" : "o";
                for (int side = 0; side < 2; side++) {
                    for (const char* v : values) {
                        std::string prog = ".code main\n call.i fu_struct 0\n pop.v.v local.o\n";
                        if (three) prog += " call.i fu_struct 0\n pop.v.v local.p\n call.i fu_struct 0\n pop.v.v local.q\n";
                        prog += put(side == 0 ? v : values[0], o, nm.f) + put(side == 1 ? v : " push.d -0.25\n conv.d.v\n", p, nm.g);
                        prog += std::string(" push.v local.") + o + "\n push.v stack." + nm.f + "\n push.v local." + p +
                                "\n push.v stack." + nm.g + "\n " + kOps[op] + ".v.v\n push.v local." + q +
                                "\n pop.v.v stack." + nm.h + "\n push.v local." + q + "\n push.v stack." + nm.h + "\n" SHOW
                                " push.v local." + o + "\n push.v stack." + nm.f + "\n" SHOW ".end\n";
                        Agree(prog);
                        if (v == values[0]) { EXPECT_EQ(CountOpsIn(prog, "main", eFop_FFieldAdd + op), 1) << prog; }
                    }
                }
            }
        }
    }
    // A member never set, an accessor member read and written, and a local
    // holding a number where the written struct should be.
    const std::string run = " push.v local.o\n push.v stack.f\n push.v local.o\n push.v stack.p\n add.v.v\n"
                            " push.v local.q\n pop.v.v stack.p\n";
    std::string e = Agree(".code main\n call.i fu_struct 0\n pop.v.v local.o\n push.v local.o\n pop.v.v local.q\n" + run +
                          ".end\n");
    EXPECT_NE(e.find("!"), std::string::npos) << e;
    EXPECT_EQ(Agree(".code main\n call.i fu_accstruct 0\n pop.v.v local.o\n push.v local.o\n pop.v.v local.q\n" +
                    put(" push.d 1\n conv.d.v\n", "o", "f") + run + run + ".end\n"),
              "get;set:r:43;get;set:r:43;=u");
    e = Agree(".code main\n call.i fu_struct 0\n pop.v.v local.o\n push.d 4\n conv.d.v\n pop.v.v local.q\n" +
              put(" push.d 1\n conv.d.v\n", "o", "f") + put(" push.d 2\n conv.d.v\n", "o", "p") + run + ".end\n");
    EXPECT_NE(e.find("!"), std::string::npos) << e;
}

// Array elements indexed by a local: read, written (within the length and
// appended) and added into a local, with indexes of every kind (fractions,
// negative, past the end, a string, unset), elements of every kind, a local
// holding no array, and an array shared with another local (copy on write).
TEST_F(FusionTest, ElementRuns) {
    const char* indexes[] = {" push.d 1\n conv.d.v\n", " push.d 1.75\n conv.d.v\n", " push.d -1\n conv.d.v\n",
                             " push.d 3\n conv.d.v\n",  " push.d 9\n conv.d.v\n",    " push.s \"1\"\n conv.s.v\n",
                             " call.i fu_nan 0\n",      ""};
    const char* elements[] = {" push.d 2.5\n conv.d.v\n", " push.s \"t\"\n conv.s.v\n", " call.i fu_struct 0\n",
                              " push.d 7\n conv.d.v\n call.i fu_i32 1\n"};
    // a = [10, e, 30] through the element write run (the first write of
    // each index appends).
    auto fill = [](const char* e) {
        std::string s = " call.i fu_arr 0\n pop.v.v local.a\n";
        const char* v[] = {" push.d 10\n conv.d.v\n", e, " push.d 30\n conv.d.v\n"};
        for (int i = 0; i < 3; i++)
            s += std::string(v[i]) + " push.d " + std::to_string(i) + "\n conv.d.v\n pop.v.v local.w\n push.v local.w\n"
                 " conv.v.i\n pop.v.v local.a[]\n";
        return s;
    };
    for (const char* e : elements) {
        for (const char* j : indexes) {
            const std::string head = ".code main\n" + fill(e) + (*j ? std::string(j) + " pop.v.v local.j\n" : "");
            for (int op = 0; op < 4; op++)
                Agree(head + " push.d 100\n conv.d.v\n pop.v.v local.s\n push.v local.s\n push.v local.j\n conv.v.i\n"
                             " push.v local.a[]\n " + kOps[op] + ".v.v\n pop.v.v local.s\n push.v local.s\n" SHOW ".end\n");
            Agree(head + " push.v local.j\n conv.v.i\n push.v local.a[]\n" SHOW ".end\n");
            Agree(head + " push.d 5\n conv.d.v\n push.v local.j\n conv.v.i\n pop.v.v local.a[]\n push.v local.a\n"
                         " pop.v.v local.b\n push.d 6\n conv.d.v\n push.v local.j\n conv.v.i\n pop.v.v local.a[]\n"
                         " push.i.e 1\n conv.i.v\n pop.v.v local.j\n push.v local.j\n conv.v.i\n push.v local.a[]\n" SHOW
                         " push.v local.j\n conv.v.i\n push.v local.b[]\n" SHOW ".end\n");
        }
    }
    // A local holding a number, not an array.
    for (const char* body : {" push.v local.j\n conv.v.i\n push.v local.a[]\n" SHOW,
                             " push.d 5\n conv.d.v\n push.v local.j\n conv.v.i\n pop.v.v local.a[]\n push.v local.a\n" SHOW})
        Agree(".code main\n push.d 2\n conv.d.v\n pop.v.v local.a\n push.d 0\n conv.d.v\n pop.v.v local.j\n" +
              std::string(body) + ".end\n");
    const std::string sum = ".code main\n" + fill(elements[0]) + " push.d 0\n conv.d.v\n pop.v.v local.s\n"
                            " push.d 2\n conv.d.v\n pop.v.v local.j\n push.v local.s\n push.v local.j\n conv.v.i\n"
                            " push.v local.a[]\n add.v.v\n pop.v.v local.s\n push.v local.j\n conv.v.i\n push.v local.a[]\n" SHOW
                            " push.v local.s\n" SHOW ".end\n";
    EXPECT_EQ(Agree(sum), "r:30;r:30;=u");
    // 100 appends (the array grows now and then, the other appends go into
    // room it already has), a copy taken halfway and written through, then
    // the sum of every element and the copy's element written.
    const std::string grow =
        ".code main\n call.i fu_arr 0\n pop.v.v local.a\n push.i.e 0\n conv.i.v\n pop.v.v local.i\nfill:\n"
        " push.v local.i\n push.v local.i\n conv.v.i\n pop.v.v local.a[]\n push.v local.i\n push.i.e 50\n set.i.v eq\n"
        " bf next\n push.v local.a\n pop.v.v local.b\n push.d 1000\n conv.d.v\n push.v local.i\n conv.v.i\n"
        " pop.v.v local.b[]\nnext:\n push.v local.i\n push.i.e 1\n add.i.v\n pop.v.v local.i\n push.v local.i\n"
        " push.i 100\n set.i.v lt\n bt fill\n push.d 0\n conv.d.v\n pop.v.v local.s\n push.i.e 0\n conv.i.v\n"
        " pop.v.v local.i\nsum:\n push.v local.s\n push.v local.i\n conv.v.i\n push.v local.a[]\n add.v.v\n"
        " pop.v.v local.s\n push.v local.i\n push.i.e 1\n add.i.v\n pop.v.v local.i\n push.v local.i\n push.i 100\n"
        " set.i.v lt\n bt sum\n push.v local.s\n" SHOW " push.i.e 50\n conv.i.v\n pop.v.v local.i\n push.v local.i\n"
        " conv.v.i\n push.v local.b[]\n" SHOW ".end\n";
    EXPECT_EQ(Agree(grow), "r:5900;r:1000;=u");  // the copy shares the block within this scope
    EXPECT_EQ(CountOpsIn(sum, "main", eFop_FElemAccAdd), 1);
    EXPECT_EQ(CountOpsIn(sum, "main", eFop_FElemPush), 2);  // the one inside the adding run too
    EXPECT_EQ(CountOpsIn(sum, "main", eFop_FElemPop), 3);
}

// A string constant as a value, stored into an array in a loop and shown;
// two pushes and a builtin of two arguments, with locals and variables of
// every kind (unset, arrays and structs hand on to the plain pushes), an
// error raised inside the builtin (its line, and caught by the script), and
// a branch into the middle of the run.
TEST_F(FusionTest, StringConstantAndTwoArgumentCallRuns) {
    const std::string strings = ".code main\n call.i fu_arr 0\n pop.v.v local.t\n push.i.e 0\n conv.i.v\n pop.v.v local.i\n"
                                "top:\n push.s \"x\"\n conv.s.v\n push.v local.i\n conv.v.i\n pop.v.v local.t[]\n"
                                " push.v local.i\n push.i.e 1\n add.i.v\n pop.v.v local.i\n push.v local.i\n push.i.e 3\n"
                                " set.i.v lt\n bt top\n push.s \"\"\n conv.s.v\n" SHOW " push.i.e 2\n conv.i.v\n"
                                " pop.v.v local.i\n push.v local.i\n conv.v.i\n push.v local.t[]\n" SHOW ".end\n";
    EXPECT_EQ(Agree(strings), "s:;s:x;=u");
    EXPECT_EQ(CountOpsIn(strings, "main", eFop_FPushStr), 2);

    const char* kinds[] = {" push.d 13\n conv.d.v\n", " push.s \"t\"\n conv.s.v\n", " call.i fu_arr 0\n",
                           " call.i fu_struct 0\n",     " push.d 7\n conv.d.v\n call.i fu_i32 1\n", ""};
    const char* holders[] = {"local.a", "global.g", "self.v"};
    for (const char* x : holders) {
        for (const char* y : holders) {
            if (x == y) continue;
            for (const char* kx : kinds) {
                for (const char* ky : kinds) {
                    auto set = [](const char* k, const char* var) {
                        return *k ? std::string(k) + " pop.v.v " + var + "\n" : std::string();
                    };
                    const std::string prog = ".code main\n" + set(kx, x) + set(ky, y) + " push.v " + x + "\n push.v " +
                                             y + "\n call.i fu_fail2 2\n popz.v\n.end\n";
                    std::string r = Agree(prog);
                    if (kx == kinds[0] && ky == kinds[4]) {
                        EXPECT_EQ(CountOpsIn(prog, "main", eFop_FCall2) + CountOpsIn(prog, "main", eFop_FCall2LGZ), 1)
                            << prog;
                    }
                    if (kx == kinds[0] || ky == kinds[0]) { EXPECT_NE(r.find("!"), std::string::npos) << r << prog; }
                }
            }
        }
    }
    const std::string call = " push.v local.a\n push.v global.g\n call.i fu_fail2 2\n popz.v\n";
    // Arguments reach the builtin last pushed first.
    const std::string r = Agree(".code main\n push.d 1\n conv.d.v\n pop.v.v local.a\n push.d 13\n conv.d.v\n pop.v.v global.g\n" +
                                InTry(call + " push.d 2\n conv.d.v\n pop.v.v local.a\n", " push.v local.a\n" SHOW) + call +
                                ".end\n");
    EXPECT_EQ(r.substr(0, r.find('!') + 1), "r:13,r:1;r:1;r:13,r:1;!") << r;
    EXPECT_NE(r.find("refused 13"), std::string::npos) << r;
    EXPECT_EQ(Agree(".code main\n push.d 1\n conv.d.v\n pop.v.v local.a\n push.d 2\n conv.d.v\n pop.v.v global.g\n"
                    " push.d 5\n conv.d.v\n b mid\n push.v local.a\nmid:\n push.v global.g\n call.i fu_fail2 2\n popz.v\n.end\n"),
              "r:2,r:5;=u");
}

// Pushes of locals, variables and typed constants straight into a call of
// a builtin with a fast form, with 1 to 16 arguments: the fast form reads
// the arguments in place, in the same order and form, and answers exactly
// what its handler answers, declining to it for what it does not take; a
// local or variable that is unset or of another kind stops the run where
// the plain pushes would (same error and line). The same pushes into a
// builtin without one (fu_show) run as they are.
TEST_F(FusionTest, ArgumentPushRunsIntoBuiltinCalls) {
    const char* sources[] = {" push.v local.a\n",      " push.v global.g\n", " push.i.e 3\n conv.i.v\n",
                             " push.v self.v\n",       " push.i 100000\n conv.i.v\n",
                             " push.d 0.5\n conv.d.v\n", " push.d -2\n conv.d.v\n"};
    const int nSources = 7;
    const char* kinds[] = {" push.d 13\n conv.d.v\n", " push.d 1.25\n conv.d.v\n", " push.s \"t\"\n conv.s.v\n",
                           " call.i fu_arr 0\n",       " push.d 7\n conv.d.v\n call.i fu_i32 1\n", ""};
    const char* holders[] = {"local.a", "global.g", "self.v"};
    int fusedRuns = 0;
    for (int argc : {1, 2, 3, 5, 9, 16}) {
        for (int start = 0; start < nSources; start++) {
            std::string args;
            bool variablesOnly = true;
            for (int i = 0; i < argc; i++) {
                const int k = (start + 3 * i) % nSources;
                args += sources[k];
                variablesOnly = variablesOnly && (k == 0 || k == 1 || k == 3);
            }
            for (int hk = 0; hk < 6; hk++) {
                std::string set;
                for (int h = 0; h < 3; h++) {
                    // Kind hk in local.a, the next ones in the others; all
                    // three reals in round 1.
                    const char* kind = kinds[hk == 1 ? 1 : (hk + h) % 6];
                    if (*kind) set += std::string(kind) + " pop.v.v " + holders[h] + "\n";
                }
                const std::string n = std::to_string(argc);
                const std::string prog = ".code main\n" + set + args + " call.i fu_show " + n + "\n popz.v\n" + args +
                                         " call.i fu_sum " + n + "\n" SHOW ".end\n";
                g_fastSums = 0;
                const std::string r = Agree(prog);
                if (hk == 1) {
                    // Every holder a plain real: no error, and the sum came
                    // from the fast form when the run was fused.
                    EXPECT_EQ(r.find('!'), std::string::npos) << r << prog;
                    if (!(argc == 2 && variablesOnly)) {
                        // fu_sum's run (it has a fast form), not fu_show's.
                        EXPECT_EQ(CountOpsIn(prog, "main", eFop_FCallN), 1) << prog;
                        ++fusedRuns;
                    }
                }
            }
        }
    }
    EXPECT_GT(fusedRuns, 30);
    // The fast form is reached only by the fused run, and its answer is
    // the handler's.
    const std::string prog = ".code main\n push.d 1.5\n conv.d.v\n pop.v.v local.a\n push.d 2\n conv.d.v\n"
                             " push.v local.a\n push.i.e 3\n conv.i.v\n call.i fu_sum 3\n" SHOW ".end\n";
    g_fastSums = 0;
    EXPECT_EQ(RunIn(prog, 1), "r:12;=u");
    EXPECT_EQ(g_fastSums, 0);
    EXPECT_EQ(RunIn(prog, 0), "r:12;=u");
    EXPECT_EQ(g_fastSums, 1);
    // A fast form registered for a handler the entry no longer has is not used.
    Builtin_Replace("fu_sum", F_Fail2);
    g_fastSums = 0;
    EXPECT_EQ(RunIn(".code main\n push.d 1\n conv.d.v\n push.d 2\n conv.d.v\n call.i fu_sum 2\n popz.v\n.end\n", 0),
              "r:2,r:1;=u");
    EXPECT_EQ(g_fastSums, 0);
    Builtin_Replace("fu_sum", F_Sum);
}

// A breakpoint placed inside a fused run must see its instruction: Unfuse
// makes every run that covers the offset run its records one by one.
TEST_F(FusionTest, UnfuseAtAnOffsetInsideARun) {
    knasm::AsmProgram p;
    std::string err;
    ASSERT_TRUE(p.Load(".code main\n push.i.e 1\n conv.i.v\n pop.v.v local.x\n"
                       " push.v local.x\n push.i.e 1\n add.i.v\n pop.v.v local.x\n"
                       " push.v local.x\n" SHOW ".end\n",
                       &err))
        << err;
    CCode* code = p.Code("main");
    ASSERT_NE(code, nullptr);
    VMBuffer* b = code->m_pVM;
    ASSERT_TRUE(b->Decode());
    const int32_t head = b->m_pMap[(code->m_startOffset >> 2)] + 3;  // push.v local.x of the run
    ASSERT_EQ(b->m_pFast[head].span, 4);
    EXPECT_NE(b->m_pFast[head].op, b->m_pFast[head].plain);
    b->Unfuse(b->m_pOffsets[head + 2]);  // the add.i.v
    EXPECT_EQ(b->m_pFast[head].span, 1);
    EXPECT_EQ(b->m_pFast[head].op, b->m_pFast[head].plain);
    g_log.clear();
    p.Run("main", nullptr);
    EXPECT_EQ(g_log, "r:2;");

    // The longest run (a loop's step and test, eight records): unfused from
    // each of its records in turn, the loop still counts to the same end.
    const std::string loop = ".code main\n push.i.e 0\n conv.i.v\n pop.v.v local.i\ntop:\n push.v local.i\n push.i.e 1\n"
                             " add.i.v\n pop.v.v local.i\n push.v local.i\n push.i.e 5\n set.i.v lt\n bt top\n"
                             " push.v local.i\n" SHOW ".end\n";
    for (int at = 0; at < 8; at++) {
        knasm::AsmProgram q;
        ASSERT_TRUE(q.Load(loop, &err)) << err;
        CCode* c = q.Code("main");
        VMBuffer* qb = c->m_pVM;
        ASSERT_TRUE(qb->Decode());
        const int32_t top = qb->m_pMap[c->m_startOffset >> 2] + 3;
        ASSERT_EQ(qb->m_pFast[top].span, 8);
        qb->Unfuse(qb->m_pOffsets[top + at]);
        EXPECT_EQ(qb->m_pFast[top].span, 1) << at;
        EXPECT_EQ(qb->m_pFast[top].op, qb->m_pFast[top].plain) << at;
        g_log.clear();
        q.Run("main", nullptr);
        EXPECT_EQ(g_log, "r:5;") << at;
    }

    // A counting loop kept in registers: unfused at each record of its body,
    // the step run (still fused) leaves the body to the plain instructions.
    const std::string sum = ".code main\n push.i.e 0\n conv.i.v\n pop.v.v local.s\n push.i.e 1\n conv.i.v\n"
                            " pop.v.v local.i\ntop:\n push.v local.s\n push.v local.i\n add.v.v\n pop.v.v local.s\n"
                            " push.v local.i\n push.i.e 1\n add.i.v\n pop.v.v local.i\n push.v local.i\n push.i.e 9\n"
                            " set.i.v le\n bt top\n push.v local.s\n" SHOW ".end\n";
    for (int at = 0; at < 4; at++) {
        knasm::AsmProgram q;
        ASSERT_TRUE(q.Load(sum, &err)) << err;
        CCode* c = q.Code("main");
        VMBuffer* qb = c->m_pVM;
        ASSERT_TRUE(qb->Decode());
        const int32_t body = qb->m_pMap[c->m_startOffset >> 2] + 6;
        ASSERT_EQ(qb->m_pFast[body].span, 4);
        ASSERT_EQ(qb->m_pFast[body + 4].pad, 1);
        qb->Unfuse(qb->m_pOffsets[body + at]);
        EXPECT_EQ(qb->m_pFast[body].op, qb->m_pFast[body].plain) << at;
        g_log.clear();
        q.Run("main", nullptr);
        EXPECT_EQ(g_log, "r:45;") << at;
    }
}

// The span of the first record of prog's unit main that runs as op (0 when
// none does).
int SpanOfOp(const std::string& prog, int op) {
    knasm::AsmProgram p;
    std::string err;
    if (!p.Load(prog, &err)) return -1;
    VMBuffer* b = p.Code("main")->m_pVM;
    if (!b->Decode()) return -1;
    for (int32_t i = 0; i < b->m_numInsns; i++)
        if (b->m_pFast[i].op == op) return b->m_pFast[i].span;
    return 0;
}

// A builtin call run fused with what takes its result: popz.v drops it,
// pop.v.v stores it into a local or a variable of self or global (not set
// yet, or holding a real, a string, an array or a struct; or the argument's
// own local). Every answer
// kind (a real, a string, a 32-bit integer, a new array; an array the fast
// form declines), through both call runs, agrees with the plain and the
// debugging runs, and what each local holds afterwards is the same.
TEST_F(FusionTest, CallRunsIntoWhatTakesTheirResult) {
    const char* answers[] = {" push.d 1.5\n conv.d.v\n", " push.s \"t\"\n conv.s.v\n",
                             " push.d 7\n conv.d.v\n call.i fu_i32 1\n", " call.i fu_arr 0\n", ""};
    const char* priors[] = {"", " push.d 2\n conv.d.v\n", " push.s \"old\"\n conv.s.v\n", " call.i fu_arr 0\n",
                            " call.i fu_struct 0\n"};
    // What follows the call (all but the last join the run).
    const char* tails[] = {" popz.v\n",         " pop.v.v local.z\n",  " pop.v.v local.a\n",
                           " pop.v.v self.z\n", " pop.v.v global.z\n", SHOW};
    // Where each leaves the answer (shown afterwards).
    const char* targets[] = {"local.z", "local.z", "local.a", "self.z", "global.z", "local.z"};
    // The calls: a global and a local into fu_pick (FCall2), a constant and
    // a local (FCallN), reals packed into a new array (FCallN, allocating),
    // a variable of self (FCall2, answering it), and a local and a global
    // (FCall2, or its own op when the answer is dropped; answering the global).
    const char* calls[] = {" push.v global.g\n push.v local.a\n call.i fu_pick 2\n",
                           " push.d 4\n conv.d.v\n push.v local.a\n call.i fu_pick 2\n",
                           " push.v local.a\n push.i.e 3\n conv.i.v\n call.i fu_pack 2\n",
                           " push.v local.a\n push.v self.v\n call.i fu_pick 2\n",
                           " push.v local.a\n push.v global.g\n call.i fu_pick 2\n"};
    const int ops[] = {eFop_FCall2, eFop_FCallN, eFop_FCallN, eFop_FCall2, eFop_FCall2};
    const int heads[] = {4, 5, 5, 4, 4};
    int fast = 0;
    for (int c = 0; c < 5; c++) {
        for (int t = 0; t < 6; t++) {
            for (const char* answer : answers) {
                for (const char* prior : priors) {
                    std::string set = *answer ? std::string(answer) + " pop.v.v local.a\n" : std::string();
                    for (const char* z : {"local.z", "self.z", "global.z"})
                        if (*prior) set += std::string(prior) + " pop.v.v " + z + "\n";
                    const std::string prog = ".code main\n push.d 9\n conv.d.v\n pop.v.v global.g\n push.d 6\n conv.d.v\n"
                                             " pop.v.v self.v\n" + set + calls[c] +
                                             tails[t] + " push.v " + targets[t] + "\n" SHOW " push.v local.a\n" SHOW ".end\n";
                    g_fastPicks = 0;
                    const std::string r = Agree(prog);
                    fast += g_fastPicks;
                    if (*answer && *prior) {
                        EXPECT_EQ(SpanOfOp(prog, c == 4 && t == 0 ? eFop_FCall2LGZ : ops[c]), heads[c] - (t == 5 ? 1 : 0))
                            << prog;
                    }
                    if ((t == 1 || t == 3 || t == 4) && answer == answers[1]) {
                        // The picked value is local.a's unless the call picks self.v.
                        EXPECT_EQ(r, c == 3 ? "r:6;s:t;=u" : c == 4 ? "r:9;s:t;=u" : c == 2 ? "kind2;s:t;=u" : "s:t;s:t;=u")
                            << prog;
                    }
                }
            }
        }
    }
    EXPECT_GT(fast, 50);
    // The stored answer is the local's own: later changes to one do not
    // reach the other, and a string dropped or stored in place is released
    // exactly once (the leak checker watches the rest).
    EXPECT_EQ(Agree(".code main\n push.s \"ab\"\n conv.s.v\n pop.v.v local.a\n push.d 1\n conv.d.v\n push.v local.a\n"
                    " call.i fu_pick 2\n pop.v.v local.z\n push.v local.a\n push.s \"c\"\n conv.s.v\n add.v.v\n"
                    " pop.v.v local.a\n push.v local.z\n" SHOW " push.v local.a\n" SHOW
                    " push.d 1\n conv.d.v\n push.v local.z\n call.i fu_pick 2\n popz.v\n"
                    " push.d 1\n conv.d.v\n push.v local.a\n call.i fu_pick 2\n popz.v\n"
                    " push.d 1\n conv.d.v\n push.v local.a\n call.i fu_pick 2\n pop.v.v local.z\n"
                    " push.v local.a\n call.i fu_refs 1\n popz.v\n.end\n"),
              "s:ab;s:abc;n:3;=u");
    // A string answer of a local and a global dropped, and one that is not
    // answered fast (an array) dropped the plain way.
    // (The string is made by the run: a constant's record takes no counts.)
    EXPECT_EQ(Agree(".code main\n push.s \"a\"\n conv.s.v\n push.s \"b\"\n conv.s.v\n add.v.v\n pop.v.v global.g\n"
                    " push.d 1\n conv.d.v\n pop.v.v local.a\n"
                    " push.v local.a\n push.v global.g\n call.i fu_pick 2\n popz.v\n push.v global.g\n call.i fu_refs 1\n"
                    " popz.v\n call.i fu_arr 0\n pop.v.v global.g\n push.v local.a\n push.v global.g\n call.i fu_pick 2\n"
                    " popz.v\n push.v global.g\n call.i fu_elements 1\n popz.v\n.end\n"),
              "n:2;a[];=u");
    // An array answer stored into a local that held an array, then changed
    // through the local: the array is the local's to write.
    EXPECT_EQ(Agree(".code main\n call.i fu_arr 0\n pop.v.v local.m\n push.d 1\n conv.d.v\n push.d 2\n conv.d.v\n"
                    " call.i fu_pack 2\n pop.v.v local.m\n push.d 5\n conv.d.v\n push.i.e 0\n pop.v.v local.m[]\n"
                    " push.v local.m\n call.i fu_elements 1\n popz.v\n.end\n"),
              "a[r:5,r:2];=u");
    // A branch onto the tail runs it on its own.
    EXPECT_EQ(Agree(".code main\n push.d 3\n conv.d.v\n pop.v.v local.a\n push.d 8\n conv.d.v\n b mid\n"
                    " push.v local.a\n push.v local.a\n call.i fu_pick 2\nmid:\n pop.v.v local.z\n push.v local.z\n" SHOW
                    ".end\n"),
              "r:8;=u");
}

// A fused call keeps up with its builtin: a fast form provided after the
// code was decoded is taken from then on, a replaced handler's form is
// dropped, and while a profiler watches, every call goes the plain way.
TEST_F(FusionTest, CallRunsFollowTheirBuiltin) {
    knasm::AsmProgram p;
    std::string err;
    ASSERT_TRUE(p.Load(".code main\n push.d 1\n conv.d.v\n pop.v.v local.a\n push.d 2\n conv.d.v\n pop.v.v global.g\n"
                       " push.v local.a\n push.v global.g\n call.i fu_late 2\n" SHOW
                       " push.v local.a\n push.d 5\n conv.d.v\n call.i fu_sum 2\n" SHOW ".end\n",
                       &err))
        << err;
    g_log.clear();
    g_lateForms = g_fastSums = 0;
    p.Run("main", nullptr);
    EXPECT_EQ(g_log, "r:3;r:7;");
    EXPECT_EQ(g_lateForms, 0);
    EXPECT_EQ(g_fastSums, 1);
    Builtin_ProvideFast(F_Late, Fast_Late);
    g_log.clear();
    p.Run("main", nullptr);
    EXPECT_EQ(g_log, "r:3;r:7;");
    EXPECT_EQ(g_lateForms, 1);
    EXPECT_EQ(g_fastSums, 2);
    // The profiler sees every builtin call, the fused ones included.
    static int begins = 0;
    const VMProfilerHooks saved = g_VMProfiler;
    g_VMProfiler.begin = [](int32_t category, int32_t) { begins += category == 0; };
    g_VMProfiler.end = [] {};
    VM_SetProfiling(true);
    g_log.clear();
    begins = 0;
    p.Run("main", nullptr);
    VM_SetProfiling(false);
    g_VMProfiler = saved;
    EXPECT_EQ(begins, 4);
    EXPECT_EQ(g_log, "r:3;r:7;");
    EXPECT_EQ(g_lateForms, 1);
    EXPECT_EQ(g_fastSums, 2);
    // Switched on in the middle of a run: the calls after the switch are seen.
    {
        knasm::AsmProgram q;
        ASSERT_TRUE(q.Load(".code main\n push.d 1\n conv.d.v\n pop.v.v local.a\n push.d 2\n conv.d.v\n"
                           " pop.v.v global.g\n push.i.e 0\n pop.v.i local.n\nagain:\n"
                           " push.v local.a\n push.v global.g\n call.i fu_sum 2\n" SHOW
                           " push.v local.a\n push.v global.g\n call.i fu_sum 2\n popz.v\n"
                           " call.i fu_watch 0\n popz.v\n push.v local.n\n push.i.e 1\n add.i.v\n pop.v.v local.n\n"
                           " push.v local.n\n push.i.e 2\n set.i.v lt\n bt again\n.end\n",
                           &err))
            << err;
        g_VMProfiler.begin = [](int32_t category, int32_t) { begins += category == 0; };
        g_VMProfiler.end = [] {};
        g_log.clear();
        begins = g_fastSums = 0;
        q.Run("main", nullptr);
        VM_SetProfiling(false);
        g_VMProfiler = saved;
        EXPECT_EQ(g_log, "r:4;r:4;");
        EXPECT_EQ(g_fastSums, 2);
        EXPECT_EQ(begins, 4);  // the second round's two fu_sum, fu_show and fu_watch
        g_fastSums = 2;
    }
    Builtin_Replace("fu_sum", F_Fail2);
    g_log.clear();
    p.Run("main", nullptr);
    Builtin_Replace("fu_sum", F_Sum);
    EXPECT_EQ(g_log, "r:3;r:5,r:1;u;");
    EXPECT_EQ(g_fastSums, 2);
    g_log.clear();
    p.Run("main", nullptr);
    EXPECT_EQ(g_log, "r:3;r:7;");
    EXPECT_EQ(g_fastSums, 3);
}

// A global read by a two-argument run is found again when the global
// object's cells go (a new global object), and follows its own cell while
// the member map grows.
TEST_F(FusionTest, CallRunsFindGlobalsAfterTheyMove) {
    knasm::AsmProgram p;
    std::string err;
    ASSERT_TRUE(p.Load(".code main\n push.v global.g\n push.v global.h\n call.i fu_pick 2\n" SHOW ".end\n", &err))
        << err;
    auto set = [](const char* name, double v) {
        RValue r;
        RValue_InitReal(&r, v);
        VM_GlobalObject()->AddValue(name, &r, 7);
    };
    set("g", 1);
    set("h", 2);
    g_log.clear();
    p.Run("main", nullptr);
    EXPECT_EQ(g_log, "r:2/f7;");
    // Another global object: the cells read before are gone.
    VmTestFreshGlobalObject();
    set("h", 3);
    set("g", 4);
    g_log.clear();
    p.Run("main", nullptr);
    EXPECT_EQ(g_log, "r:3/f7;");
    // Many more globals (the member map grows and moves its cells).
    for (int i = 0; i < 2000; i++) set(("fill" + std::to_string(i)).c_str(), i);
    set("h", 5);
    g_log.clear();
    p.Run("main", nullptr);
    EXPECT_EQ(g_log, "r:5/f7;");
    // The global object gains slot cells (they come before its members),
    // then loses them again.
    ZQObjectBase* g = VM_GlobalObject();
    const uint32_t count = g->m_slotCount, capacity = g->m_slotCapacity;
    const uint32_t n = (uint32_t)VariableNames_FindOrAdd("h") + 1;
    ValueCells_NoteSlotsGained(g);
    g->m_slots = static_cast<RValue*>(KN_CALLOC(sizeof(RValue) * n));
    ASSERT_NE(g->m_slots, nullptr);
    g->m_slotCount = g->m_slotCapacity = n;
    for (uint32_t i = 0; i < n; i++) RValue_InitReal(&g->m_slots[i], 100 + i);
    g_log.clear();
    p.Run("main", nullptr);
    EXPECT_EQ(g_log, "r:" + std::to_string(99 + n) + ";");
    KN_FREE(g->m_slots);
    g->m_slots = nullptr;
    g->m_slotCount = count;
    g->m_slotCapacity = capacity;
    g_log.clear();
    p.Run("main", nullptr);
    EXPECT_EQ(g_log, "r:5/f7;");
}

// Many call runs in one code, each with its own constants: every one
// answers with its own (the sites grow while the code is decoded).
TEST_F(FusionTest, ManyCallRunsInOneCode) {
    std::string prog = ".code main\n push.d 1\n conv.d.v\n pop.v.v local.a\n";
    std::string expect;
    for (int i = 0; i < 40; i++) {
        // (fu_sum refuses 13: the constants stay clear of it.)
        prog += " push.d " + std::to_string(100 + i) + "\n conv.d.v\n push.v local.a\n call.i fu_sum 2\n"
                " pop.v.v local.s\n push.v local.s\n" SHOW;
        expect += "r:" + std::to_string(1 + 2 * (100 + i)) + ";";
    }
    prog += ".end\n";
    g_fastSums = 0;
    EXPECT_EQ(Agree(prog), expect + "=u");
    EXPECT_EQ(g_fastSums, 40);  // the fused run only
    EXPECT_EQ(CountOpsIn(prog, "main", eFop_FCallN), 40);
}

// A breakpoint deep inside a long call run (a constant pushed well past the
// run's first records) still unfuses it.
TEST_F(FusionTest, UnfuseDeepInsideACallRun) {
    std::string args;
    for (int i = 0; i < 9; i++) args += " push.d " + std::to_string(i + 1) + "\n conv.d.v\n";
    knasm::AsmProgram p;
    std::string err;
    ASSERT_TRUE(p.Load(".code main\n" + args + " call.i fu_sum 9\n pop.v.v local.s\n push.v local.s\n" SHOW ".end\n", &err))
        << err;
    CCode* code = p.Code("main");
    VMBuffer* b = code->m_pVM;
    ASSERT_TRUE(b->Decode());
    const int32_t head = b->m_pMap[code->m_startOffset >> 2];
    ASSERT_EQ(b->m_pFast[head].op, eFop_FCallN);
    ASSERT_EQ(b->m_pFast[head].span, 20);
    b->Unfuse(b->m_pOffsets[head + 19]);  // the pop.v.v
    EXPECT_EQ(b->m_pFast[head].op, b->m_pFast[head].plain);
    g_log.clear();
    g_fastSums = 0;
    p.Run("main", nullptr);
    EXPECT_EQ(g_log, "r:165;");
    EXPECT_EQ(g_fastSums, 0);
}


// The argument variables (argument_count, argumentN, argument[n] through the
// builtin rows, and what a builtin sees) follow the running call: a call
// and its return write nothing for them, so they must be read from the
// call itself in a callee, back in the caller after a nested call returns,
// inside a with body, after an exception out of a callee was caught, in a
// nested run of the VM and back out of it, and in a recursion; writes
// through argument[n] and argumentN land in the running call's own slots.
TEST_F(FusionTest, ArgumentVariablesFollowTheRunningCall) {
    // (argument[1] only where there is one: past the count it raises.)
    const std::string few = " push.v builtin.argument_count\n" SHOW " push.v builtin.argument0\n" SHOW
                            " call.i test_argc 0\n" SHOW " call.i fu_dbgargs 0\n popz.v\n";
    const std::string show = few + " push.i.e 1\n push.v builtin.argument[]\n" SHOW;
    const std::string scripts = ".code knl_Script_probe args=0 script\n" + show +
                                " push.i.e 0\n conv.i.v\n ret.v\n.end\n"
                                ".code knl_Script_thr args=1 script\n push.v arg.argument0\n push.d 13\n conv.d.v\n"
                                " call.i fu_fail2 2\n popz.v\n push.i.e 0\n conv.i.v\n ret.v\n.end\n"
                                ".code knl_Script_rec args=2 script\n" + show +
                                " push.v arg.argument0\n push.i.e 0\n set.i.v le\n bt out\n"
                                " push.s \"r\"\n conv.s.v\n push.v arg.argument0\n push.i.e 1\n sub.i.v\n call.i rec 2\n popz.v\n"
                                "out:\n" + show + " push.i.e 0\n conv.i.v\n ret.v\n.end\n"
                                ".code nested\n" + few + ".end\n"
                                ".code knl_Script_inner args=2 script\n" + show +
                                " push.s \"z\"\n conv.s.v\n push.d 6\n conv.d.v\n push.d 5\n conv.d.v\n call.i probe 3\n popz.v\n" +
                                show +
                                " call.i fu_struct 0\n pushenv struct send\nsbody:\n" + show + "send:\n popenv sbody\n" + show +
                                InTry(" push.d 8\n conv.d.v\n call.i thr 1\n popz.v\n", "") + show +
                                " call.i fu_nested 0\n popz.v\n" + show +
                                " push.d 41\n conv.d.v\n pop.v.v builtin.argument0\n push.d 42\n conv.d.v\n"
                                " push.i.e 1\n pop.v.v builtin.argument[]\n" + show +
                                " push.v arg.argument1\n ret.v\n.end\n";
    const std::string prog = scripts + ".code main\n" + few +
                             " push.s \"b\"\n conv.s.v\n push.d 3\n conv.d.v\n call.i inner 2\n" SHOW + few +
                             " push.s \"q\"\n conv.s.v\n push.d 2\n conv.d.v\n call.i rec 2\n popz.v\n" + few + ".end\n";
    const std::string r = Agree(prog);
    // Each place shows argument_count, argument0, what a builtin sees, the
    // debugger's count and (where there is one) argument[1].
    auto at = [](int n, const char* a0, const char* a1) {
        return "r:" + std::to_string(n) + ";" + a0 + ";r:" + std::to_string(n) + ";d:" + std::to_string(n) + ";" +
               (*a1 ? std::string(a1) + ";" : std::string());
    };
    const std::string in = at(2, "r:3", "s:b"), none = at(0, "u", "");
    EXPECT_EQ(r, none + in + at(3, "r:5", "r:6") + in + in + in + "r:13,r:8;" + in + none + in + at(2, "r:41", "r:42") +
                     "r:42;" + none +
                     // The recursion: each level's own on the way down and again on the way up.
                     at(2, "r:2", "s:q") + at(2, "r:1", "s:r") + at(2, "r:0", "s:r") + at(2, "r:0", "s:r") +
                     at(2, "r:1", "s:r") + at(2, "r:2", "s:q") + none + "=u");
}

// Script calls: pushes of locals and arguments straight into the call, an
// argument with an argument or a local returned as the callee's answer,
// on every kind of value (strings, arrays and structs handed on, unset
// locals stopping with their error and line), fewer arguments than the
// callee reads, argument_count, arguments already on the stack below the
// run, exceptions out of a callee caught by the caller and uncaught ones
// (their report naming the scripts and lines), and recursion deep enough to
// grow the stack through the fused call.
TEST_F(FusionTest, ScriptCallAndReturnRuns) {
    const std::string scripts = R"(.code knl_Script_pr2 args=2 script
    push.v arg.argument0
    push.v arg.argument1
    call.i fu_show 2
    popz.v
    push.v builtin.argument_count
    ret.v
.end
.code knl_Script_ret1 args=1 script
    push.v arg.argument0
    pop.v.v local.t
    push.v local.t
    ret.v
.end
.code knl_Script_retbad args=0 script
    push.v local.never
    ret.v
.end
.code knl_Script_ret2 args=2 script
    push.v arg.argument1
    pop.v.v local.other
    push.v arg.argument0
    pop.v.v local.t
    push.v local.t
    ret.v
.end
.code knl_Script_retsum args=2 script
    push.v arg.argument0
    push.v arg.argument1
    add.v.v
    pop.v.v local.t
    push.v local.t
    ret.v
.end
.code knl_Script_fw args=2 script
    push.v arg.argument1
    push.v arg.argument0
    call.i pr2 2
    ret.v
.end
.code knl_Script_thr args=2 script
    push.v arg.argument0
    push.v arg.argument1
    call.i fu_fail2 2
    popz.v
    push.v arg.argument1
    ret.v
.end
.code knl_Script_deep args=1 script
    push.v arg.argument0
    pop.v.v local.n
    push.v local.n
    push.i.e 0
    set.i.v le
    bf more
    push.i.e 0
    conv.i.v
    ret.v
more:
    push.v local.n
    push.i.e 1
    sub.i.v
    pop.v.v local.m
    push.v local.m
    call.i deep 1
    push.v local.n
    add.v.v
    pop.v.v local.s
    push.v local.s
    ret.v
.end
)";
    const char* values[] = {" push.d 13\n conv.d.v\n", " push.d 1.5\n conv.d.v\n", " push.s \"t\"\n conv.s.v\n",
                            " call.i fu_arr 0\n",       " call.i fu_struct 0\n",   " push.d 7\n conv.d.v\n call.i fu_flagged 1\n",
                            " push.d 7\n conv.d.v\n call.i fu_i32 1\n", ""};
    auto set = [](const char* k, const char* var) { return *k ? std::string(k) + " pop.v.v " + var + "\n" : std::string(); };
    auto pair = [&](const char* ka, const char* kb) {
        // Both pushed by the run, the second below the run, one only;
        // through a script that pushes its own arguments on.
        const std::string prog = scripts + ".code main\n" + set(ka, "local.a") + set(kb, "local.b") +
                                 " push.v local.b\n push.v local.a\n call.i pr2 2\n" SHOW
                                 " push.d 3\n conv.d.v\n push.v local.a\n call.i pr2 2\n" SHOW
                                 " push.v local.a\n call.i pr2 1\n" SHOW
                                 " push.v local.a\n push.v local.b\n call.i fw 2\n" SHOW
                                 " push.v local.b\n call.i ret1 1\n" SHOW
                                 " push.v local.b\n call.i ret1 1\n pop.v.v local.c\n push.v local.c\n call.i fu_refs 1\n popz.v\n"
                                 // A local returned beside another the call releases,
                                 // the two holding one value or two.
                                 " push.v local.b\n push.v local.a\n call.i ret2 2\n" SHOW
                                 " push.v local.a\n push.v local.a\n call.i ret2 2\n pop.v.v local.c\n"
                                 " push.v local.c\n call.i fu_refs 1\n popz.v\n"
                                 " push.v local.b\n push.v local.a\n call.i retsum 2\n" SHOW
                                 ".end\n";
        const std::string r = Agree(prog);
        if (!*ka || !*kb) { EXPECT_NE(r.find("not set before reading"), std::string::npos) << r << prog; }
    };
    // Kinds a run pushes as their bytes alone (a bool, a 64-bit integer, a
    // NaN), each beside every kind above in either place.
    const char* bytesKinds[] = {" push.d 7\n conv.d.v\n call.i fu_bool 1\n", " push.l 9007199254740993\n conv.l.v\n",
                                " call.i fu_nan 0\n"};
    for (const char* kb : bytesKinds) {
        for (const char* ka : values) {
            pair(ka, kb);
            pair(kb, ka);
        }
    }
    for (const char* ka : values) {
        for (const char* kb : values) pair(ka, kb);
        // Exceptions out of the callee: caught by the caller, then uncaught.
        const std::string call = " push.v local.b\n push.v local.a\n call.i thr 2\n" SHOW;
        Agree(scripts + ".code main\n" + set(ka, "local.a") + set(values[1], "local.b") +
              InTry(call, " push.v local.e\n push.s \"message\"\n conv.s.v\n call.i variable_struct_get 2\n" SHOW) +
              call + ".end\n");
    }
    EXPECT_GE(CountOpsIn(scripts + ".code main\n.end\n", "knl_Script_fw", eFop_FCallScript), 1);
    // Two locals pushed for a call (the runs of pair above): the two-local form.
    EXPECT_GE(CountOpsIn(scripts + ".code main\n push.v local.b\n push.v local.a\n call.i pr2 2\n popz.v\n.end\n",
                         "main", eFop_FCallScript2L),
              1);
    EXPECT_GE(CountOpsIn(scripts + ".code main\n.end\n", "knl_Script_ret1", eFop_FRetLocal), 1);
    EXPECT_GE(CountOpsIn(scripts + ".code main\n.end\n", "knl_Script_ret2", eFop_FRetLocal), 1);
    EXPECT_GE(CountOpsIn(scripts + ".code main\n.end\n", "knl_Script_retsum", eFop_FArgOpRetLocal), 1);
    // The same local returned by calls made one after another: each call's
    // own cell, made by its first write and given up by its return.
    EXPECT_EQ(Agree(scripts + ".code main\n push.d 1\n conv.d.v\n pop.v.v local.s\n push.i.e 0\n conv.i.v\n"
                              " pop.v.v local.i\nagain:\n push.v local.i\n push.v local.s\n call.i retsum 2\n"
                              " pop.v.v local.s\n push.v local.i\n push.i.e 1\n add.i.v\n pop.v.v local.i\n"
                              " push.v local.i\n push.i.e 5\n set.i.v lt\n bt again\n push.v local.s\n" SHOW
                              " push.s \"a\"\n conv.s.v\n push.s \"b\"\n conv.s.v\n call.i retsum 2\n" SHOW ".end\n"),
              "r:11;s:ba;=u");
    const std::string r = Agree(scripts + ".code main\n push.d 13\n conv.d.v\n pop.v.v local.a\n push.d 2\n conv.d.v\n"
                                          " pop.v.v local.b\n push.v local.b\n push.v local.a\n call.i thr 2\n" SHOW ".end\n");
    EXPECT_NE(r.find("refused 13"), std::string::npos) << r;
    EXPECT_NE(r.find("thr"), std::string::npos) << r;  // the report names the callee
    EXPECT_EQ(Agree(scripts + ".code main\n push.d 2\n conv.d.v\n pop.v.v local.a\n push.s \"s\"\n conv.s.v\n"
                              " pop.v.v local.b\n push.v local.a\n push.v local.b\n call.i pr2 2\n" SHOW ".end\n"),
              "r:2;s:s;r:2;=u");  // (the last pushed is argument 0; the callee shows 1 then 0)
    // An unset local returned stops in the callee.
    const std::string bad = Agree(scripts + ".code main\n call.i retbad 0\n" SHOW ".end\n");
    EXPECT_NE(bad.find("not set before reading"), std::string::npos) << bad;
    // 3000 frames deep through fused pushes, calls and returns of locals.
    EXPECT_EQ(Agree(scripts + ".code main\n push.d 3000\n conv.d.v\n pop.v.v local.k\n push.v local.k\n"
                              " call.i deep 1\n" SHOW ".end\n"),
              "r:4501500;=u");
}

// Two arguments combined, pushed or stored into a local of the callee, for
// every operation and kind of either (what the fused form does not take is
// the plain instructions' own, with their errors and lines), and fewer
// arguments passed than the callee reads.
TEST_F(FusionTest, ArgumentWithArgumentRuns) {
    for (const char* op : kOps) {
        for (int end = 0; end < 2; end++) {
            const std::string callee = std::string(".code knl_Script_f args=2 script\n push.v arg.argument0\n"
                                                   " push.v arg.argument1\n ") +
                                       op + ".v.v\n" +
                                       (end ? " pop.v.v local.t\n push.v local.t\n" : "") + " ret.v\n.end\n";
            // Stored and returned at once: the run that returns the value.
            EXPECT_EQ(CountOpsIn(callee + ".code main\n.end\n", "knl_Script_f",
                                 end ? eFop_FArgOpRetLocal
                                     : eFop_FArgAddAPush + int(std::find(kOps, kOps + 4, std::string(op)) - kOps)),
                      1);
            for (const char* ka : kKinds) {
                for (const char* kb : kKinds) {
                    if (!*ka || !*kb) continue;
                    Agree(callee + ".code main\n" + kb + ka + " call.i f 2\n" SHOW ".end\n");
                }
                if (*ka) Agree(callee + ".code main\n" + ka + " call.i f 1\n" SHOW ".end\n");
            }
        }
    }
}

// A struct member of a local read into a local or dropped: every kind of
// member, into a local holding a plain value, a string or nothing yet; a
// member never set; a local holding no struct; accessors with and without
// a plain read; the same local read and written (o = o.f).
TEST_F(FusionTest, StructMemberIntoLocalRuns) {
    const char* values[] = {" push.d 1.5\n conv.d.v\n", " push.s \"t\"\n conv.s.v\n", " call.i fu_arr 0\n",
                            " call.i fu_struct 0\n", " push.d 7\n conv.d.v\n call.i fu_i32 1\n",
                            " push.d 7\n conv.d.v\n call.i fu_flagged 1\n"};
    const char* dests[] = {"", " push.d 2\n conv.d.v\n pop.v.v local.z\n", " push.s \"old\"\n conv.s.v\n pop.v.v local.z\n"};
    for (const char* m : {"f", "x"}) {
        for (const char* v : values) {
            for (const char* d : dests) {
                const std::string prog = std::string(".code main\n call.i fu_struct 0\n pop.v.v local.o\n") + d + v +
                                         " push.v local.o\n pop.v.v stack." + m + "\n push.v local.o\n push.v stack." +
                                         m + "\n pop.v.v local.z\n push.v local.z\n" SHOW " push.v local.o\n push.v stack." +
                                         m + "\n popz.v\n push.v local.z\n call.i fu_refs 1\n popz.v\n.end\n";
                Agree(prog);
                EXPECT_EQ(CountOpsIn(prog, "main", eFop_FLocFieldTo), 2) << prog;
            }
        }
    }
    // Never set, no struct, o = o.f.
    const std::string never = Agree(".code main\n call.i fu_struct 0\n pop.v.v local.o\n push.v local.o\n"
                                    " push.v stack.never\n popz.v\n.end\n");
    EXPECT_NE(never.find("!"), std::string::npos) << never;
    const std::string none = Agree(".code main\n push.d 1\n conv.d.v\n pop.v.v local.o\n push.v local.o\n"
                                   " push.v stack.f\n pop.v.v local.z\n.end\n");
    EXPECT_NE(none.find("!"), std::string::npos) << none;
    EXPECT_EQ(Agree(".code main\n call.i fu_struct 0\n pop.v.v local.o\n call.i fu_struct 0\n push.v local.o\n"
                    " pop.v.v stack.f\n push.d 4\n conv.d.v\n push.v local.o\n push.v stack.f\n pop.v.v stack.g\n"
                    " push.v local.o\n push.v stack.f\n pop.v.v local.o\n push.v local.o\n push.v stack.g\n" SHOW ".end\n"),
              "r:4;=u");
    // Accessors: the plain read where there is one, the getter otherwise.
    for (const char* make : {"0", "1"}) {
        const std::string prog = std::string(".code main\n push.d ") + make +
                                 "\n conv.d.v\n call.i fu_native 1\n pop.v.v local.o\n"
                                 " push.v local.o\n push.v stack.pr\n pop.v.v local.z\n push.v local.z\n" SHOW
                                 " push.v local.o\n push.v stack.pt\n popz.v\n push.v local.o\n push.v stack.pr\n popz.v\n.end\n";
        EXPECT_EQ(RunIn(prog, 0), RunIn(prog, 1)) << prog;
    }
    EXPECT_EQ(RunIn(".code main\n push.d 1\n conv.d.v\n call.i fu_native 1\n pop.v.v local.o\n push.v local.o\n"
                    " push.v stack.pr\n pop.v.v local.z\n push.v local.z\n" SHOW ".end\n", 0),
              "r:7;=u");
}

// A local pushed and dropped: every kind it may hold (a struct's copy
// keeps its barrier; a string keeps its count; an unset local stops with
// the push's error and line), and a branch into the drop running it alone.
TEST_F(FusionTest, LocalPushedAndDroppedRuns) {
    std::vector<std::string> makes(std::begin(kKinds), std::end(kKinds));
    makes.push_back(" call.i fu_struct 0\n");
    makes.push_back(" call.i fu_arr 0\n");
    makes.push_back(" push.d 2\n conv.d.v\n call.i fu_native 1\n");
    for (const std::string& k : makes) {
        const std::string set = k.empty() ? "" : k + " pop.v.v local.x\n";
        const std::string prog = ".code main\n" + set + " push.v local.x\n popz.v\n push.v local.x\n popz.v\n"
                                 " push.v local.x\n call.i fu_refs 1\n popz.v\n push.v local.x\n" SHOW ".end\n";
        const std::string r = Agree(prog);
        EXPECT_EQ(CountOpsIn(prog, "main", eFop_FLocDrop), 2) << prog;
        if (k.empty()) { EXPECT_NE(r.find("not set before reading"), std::string::npos) << r; }
    }
    // A branch to the drop's pop: the pushed value below it goes, the drop's
    // own push is skipped.
    const std::string jump = ".code main\n push.d 3\n conv.d.v\n pop.v.v local.x\n push.s \"s\"\n conv.s.v\n"
                             " push.d 1\n conv.d.v\n pop.v.v local.n\n b into\n"
                             "top:\n push.v local.x\n"
                             "into:\n popz.v\n push.v local.n\n push.i.e 1\n sub.i.v\n pop.v.v local.n\n"
                             " push.v local.n\n push.i.e 0\n set.i.v ge\n bt top\n push.v local.x\n" SHOW ".end\n";
    EXPECT_EQ(Agree(jump), "r:3;=u");
    // The loop the sequence bench times: the struct named, the counter
    // stepped and tested.
    EXPECT_EQ(Agree(".code main\n call.i fu_struct 0\n pop.v.v local.c\n push.i 0\n pop.v.i local.i\n"
                    "loop:\n push.v local.c\n popz.v\n push.v local.i\n push.i.e 1\n add.i.v\n pop.v.v local.i\n"
                    " push.v local.i\n push.i 1000\n set.i.v lt\n bt loop\n push.v local.i\n" SHOW ".end\n"),
              "r:1000;=u");
}

// Members read through a prototype (the reads keep the prototype's cell):
// the cell's new value, an own member made later, a new prototype, the
// prototype's member removed, a member first found further up and then
// made on the prototype.
TEST_F(FusionTest, MembersReadThroughPrototypes) {
#define SETQ(v, o) " push.d " v "\n conv.d.v\n push.v local." o "\n pop.v.v stack.q\n"
#define READQ(o) " push.v local." o "\n push.v stack.q\n pop.v.v local.z\n push.v local.z\n" SHOW
#define REMOVEQ(o) " push.s \"q\"\n conv.s.v\n push.v local." o "\n call.i variable_struct_remove 2\n popz.v\n"
    const std::string prog =
        ".code main\n call.i fu_struct 0\n pop.v.v local.p\n call.i fu_struct 0\n pop.v.v local.g\n" SETQ("1", "p")
        SETQ("5", "g") " push.v local.p\n call.i fu_child 1\n pop.v.v local.c\n" READQ("c") SETQ("2", "p") READQ("c")
        SETQ("3", "c") READQ("c") READQ("p")
        " push.v local.p\n call.i fu_child 1\n pop.v.v local.d\n" READQ("d")
        " push.v local.g\n push.v local.d\n call.i fu_reproto 2\n popz.v\n" READQ("d")
        " push.v local.p\n call.i fu_child 1\n pop.v.v local.e\n" READQ("e") REMOVEQ("p")
        " push.v local.g\n push.v local.p\n call.i fu_reproto 2\n popz.v\n" READQ("e") SETQ("9", "p") READQ("e")
        READQ("e") ".end\n";
#undef SETQ
#undef READQ
#undef REMOVEQ
    EXPECT_EQ(Agree(prog), "r:1;r:2;r:3;r:2;r:2;r:5;r:2;r:5;r:9;r:9;=u");
    EXPECT_GE(CountOpsIn(prog, "main", eFop_FLocFieldTo), 10) << prog;
}

} // namespace

// The decoder tells code that can only move values between the stack and
// variables of self, other and global, compute and branch (a held event run
// passes from one instance to the next without asking again about the room
// after it) from code that may call something or reach locals.
TEST_F(FusionTest, CodeThatStaysInTheLoopIsKnownAtDecode) {
    const std::string inc = " push.v self.n\n push.i.e 1\n add.i.v\n pop.v.v self.n\n";
    const struct {
        const char* name;
        std::string body;
        bool inLoop;
    } cases[] = {
        {"variable plus a constant", inc, true},
        {"builtin variable plus a constant", " push.v self.x\n push.i.e 1\n add.i.v\n pop.v.v self.x\n", true},
        {"constant stored", " push.i.e 1\n pop.v.i self.n\n push.d 0.5\n pop.v.d global.g\n", true},
        {"compare and branch", " push.v self.n\n push.i.e 3\n set.i.v gt\n bf l\n push.v other.n\n pop.v.v self.n\nl:\n",
         true},
        {"builtin call", inc + " push.i.e 0\n conv.i.v\n call.i fu_i32 1\n popz.v\n", false},
        {"local", inc + " push.v self.n\n pop.v.v local.t\n", false},
        {"exit", inc + " exit.i\n", false},
        {"with", " push.i.e 0\n pushenv e\nb:\n" + inc + "e:\n popenv b\n", false},
        {"string", " push.s \"a\"\n conv.s.v\n pop.v.v self.s\n", false},
    };
    for (const auto& c : cases) {
        knasm::AsmProgram p;
        std::string err;
        ASSERT_TRUE(p.Load(".code main\n" + c.body + ".end\n", &err)) << c.name << ": " << err;
        VMBuffer* b = p.Code("main")->m_pVM;
        ASSERT_TRUE(b->Decode()) << c.name;
        EXPECT_EQ(b->m_pDecoded->inLoop, c.inLoop) << c.name;
    }
}

}  // namespace fusion_test

// The program-text macros end with this file.
#undef SHOW
