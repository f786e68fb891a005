// The struct runtime end to end: struct literals in the text form,
// constructors with static chains, instanceof, accessors and prototype
// reads and writes, arrays and arguments objects, exceptions thrown through
// function objects called from native code, and the unhandled paths as
// subprocesses.
#include <json-c/json.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "VmTestUtil.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/JSConvert.h"
#include "vm/JS_Object.h"
#include "core/ValueText.h"
#include "core/Hash.h"
#include "vm/Code_Main.h"
#include "vm/Code_Variable.h"
#include "vm/Script_Main.h"

namespace {

// Holds the status of the latest JS_CallValue made through t_jscall. The value -1 means no call
// has been made yet, 0 a normal return and 2 an exception passing through the native frame.
int s_lastStatus = -1;

// Calls argument 0 (a function object) through the native call path with
// the remaining arguments; records the call status.
void T_JsCall(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
    // The callee writes into a local, so result keeps its old value when the call ends in an
    // exception.
    RValue r;
    RValue_InitUndefined(&r);
    // args[0] is the callee, so the callee's own arguments start at args + 1 and number argc - 1.
    // With argc 1, as in the scripts here, the callee gets none.
    s_lastStatus = JS_CallValue(self, other, &r, &args[0], argc - 1, args + 1);
    if (s_lastStatus == 2) {
        RValue_Release(&r);
        return;  // an exception is unwinding: return at once
    }
    RValue_Release(&result);
    // A plain struct assignment hands what r holds over to result, which is why result is released
    // first and r is not released on this path.
    result = r;
}

// Raises a ReferenceError from native code, so a test can have an exception that no script
// instruction threw.
void T_VmRefThrow(RValue&, CInstance*, CInstance*, int32_t, RValue*) { JS_ThrowReferenceError("made by the VM"); }

// Safe to call repeatedly: the base setup runs on each call, while the struct runtime, the
// builtins and the two test functions are set up once per process. The death tests reach it
// through RunToTheEnd or call it directly, because they do not use the fixture.
void StructInitOnce() {
    static bool done = false;
    VmTestInitOnce();
    if (done) return;
    done = true;
    JS_InitStructRuntime();
    JS_RegisterBuiltins();
    Builtin_Register("t_jscall", T_JsCall, -1, 0);
    Builtin_Register("t_vmrefthrow", T_VmRefThrow, 0, 0);
}

// Fixture for the tests that run in this process. It adds the struct runtime to the VM fixture,
// whose setup must come first.
class StructTest : public VmTest {
protected:
    void SetUp() override {
        VmTest::SetUp();
        StructInitOnce();
    }
    ZQObjectBase* Global() { return VM_GlobalObject(); }
    // Sets a global variable to a function object of script n.
    void SetGlobalFunction(const char* name, int32_t script) {
        // The local value is released after AddValue, and callers go on using the global member.
        // Script numbers follow the order of the code blocks in the loaded text, so call this
        // after Load with the number from that text.
        RValue fn;
        RValue_InitUndefined(&fn);
        JS_MakeScriptFunction(&fn, script, nullptr);
        Global()->AddValue(name, &fn, 7);
        RValue_Release(&fn);
    }
};

// A try block around body whose catch prints the caught value's message.
std::string PrintCaught(const std::string& body, const std::string& n) {
    // The two values given to @@try_hook@@ are the finally label, pushed first, and the catch
    // label, pushed last; -1 means there is none. The suffix n keeps the labels c and d unique, so
    // each block within one program needs its own. If body does not throw, the branch to d skips
    // the catch and nothing is printed. The catch reads stack.message, so it suits thrown objects
    // that have a message, not thrown strings.
    return "    push.i -1\n    conv.i.v\n    push.i @c" + n + "\n    conv.i.v\n    call.i @@try_hook@@ 2\n    popz.v\n" +
           body + "    call.i @@try_unhook@@ 0\n    popz.v\n    b d" + n + "\nc" + n +
           ":\n    pop.v.v local.e\n    call.i @@try_unhook@@ 0\n    popz.v\n    call.i @@finish_catch@@ 0\n"
           "    popz.v\n    push.v local.e\n    push.v stack.message\n    call.i $PRINT 1\n    popz.v\n"
           "    push.s \";\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\nd" + n + ":\n";
}

// pushValue must leave exactly one value on the stack. The ";" after each value lets a test join
// many results and compare them as one string, such as "1;1;0;0;".
std::string Print(const std::string& pushValue) {
    return pushValue + "    call.i $PRINT 1\n    popz.v\n    push.s \";\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n";
}

// The text the property map order gives for the members of obj, as
// name : text pairs (what the text form must follow).
std::string MapOrder(ZQObjectBase* obj, const std::string& a, const std::string& b) {
    // Whichever of the names "a" and "b" comes first in the map decides the order of the two
    // texts, so the object must use those names. If neither is found the answer is "?", which
    // matches no real text form and makes the comparison fail.
    int32_t ia = VariableNames_Find("a");
    auto* map = obj->m_properties;
    for (int i = 0; map && i < map->Size(); ++i) {
        auto& e = map->EntryAt(i);
        // An entry with a zero hash is an empty place in the table, so its key means nothing.
        if (!e.hash) continue;
        if (e.key == ia) return "{ " + a + ", " + b + " }";
        if (e.key == VariableNames_Find("b")) return "{ " + b + ", " + a + " }";
    }
    return "?";
}

TEST_F(StructTest, StructLiteralInTheTextForm) {
    // Each member is pushed value first, then name, and the 6 counts both, giving three members.
    // The expected text has only a and b, so the member named "@@hidden" must stay out of the
    // printed form.
    Load(R"(
.code main
    push.s "x"
    conv.s.v
    push.s "b"
    conv.s.v
    push.i.e 1
    conv.i.v
    push.s "a"
    conv.s.v
    push.i.e 9
    conv.i.v
    push.s "@@hidden"
    conv.s.v
    call.i @@NewObject@@ 6
    pop.v.v global.lit
    push.v global.lit
    call.i $PRINT 1
    popz.v
.end
)");
    std::string printed = RunPrint("main");
    RValue* lit = Global()->FindMember("lit");
    ASSERT_TRUE(lit && lit->Kind() == VALUE_OBJECT);
    // The order of members in the text follows the property map, so the expected string is built
    // from the same map instead of being fixed here.
    EXPECT_EQ(printed, MapOrder(lit->pObj, "a : 1", "b : \"x\""));
    // Literal members carry all three attributes.
    RValue* a = lit->pObj->FindMember("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->flags & 7u, 7u);
    EXPECT_STREQ(lit->pObj->m_className, "Object");
    EXPECT_EQ(lit->pObj->m_prototype, JS_GetObjectPrototype());
}

TEST_F(StructTest, SelfReferenceAndMethodsInTheTextForm) {
    RValue v;
    RValue_InitUndefined(&v);
    JS_InitObject(&v);
    v.pObj->AddObject("me", v.pObj, 7);
    // Cleared so that the later check on out.text proves neither conversion printed anything.
    out.text.clear();
    char* text = RValue_ToText(&v);
    ASSERT_TRUE(text);
    EXPECT_STREQ(text, "{ me : \"Warning: recursive struct found\" }");
    // The text from RValue_ToText belongs to the caller and is freed with KN_FREE.
    KN_FREE(text);
    // Called directly, the same object gives the same answer.
    RValue s;
    RValue_InitUndefined(&s);
    JS_Object_ToString(s, VM_AsInstance(v.pObj), nullptr, 0, nullptr);
    // The direct call shows one level more than RValue_ToText: the member is opened once as a
    // nested struct, and the warning stands inside it.
    EXPECT_STREQ(RValue_StringText(&s), "{ me : { me : \"Warning: recursive struct found\" } }");
    EXPECT_EQ(out.text, "");  // nothing complained about the visited set
    // Both conversions must leave the set of visited objects empty again, including when they
    // stopped at a cycle.
    EXPECT_EQ(VisitedSet_Count(), 0);
    // An empty object.
    RValue e;
    RValue_InitUndefined(&e);
    JS_InitObject(&e);
    JS_Object_ToString(s, VM_AsInstance(e.pObj), nullptr, 0, nullptr);
    // The two spaces are the one after the opening brace and the one before the closing brace,
    // with no member between them.
    EXPECT_STREQ(RValue_StringText(&s), "{  }");
    RValue_Release(&e);
    RValue_Release(&s);
    RValue_Release(&v);
}

TEST_F(StructTest, StructsWithoutHooksStillHaveATextForm) {
    RValue v;
    RValue_InitStruct(&v);  // engine-made: no prototype, no hooks
    v.pObj->AddReal("n", 4, 7);
    char* text = RValue_ToText(&v);
    ASSERT_TRUE(text);
    EXPECT_STREQ(text, "{ n : 4 }");
    KN_FREE(text);
    RValue s;
    RValue_InitUndefined(&s);
    EXPECT_EQ(F_JS_ToString(s, v), 0);
    EXPECT_STREQ(RValue_StringText(&s), "{ n : 4 }");
    RValue_Release(&s);
    RValue_Release(&v);
}

void T_Ten(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitReal(&r, 10); }
void T_Custom(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitString(&r, "custom"); }

TEST_F(StructTest, ValueOfAndToStringMembersDriveConversions) {
    RValue v;
    RValue_InitUndefined(&v);
    JS_InitObject(&v);
    // The flags are 6 here, so bit 0 is clear, unlike the 7 given to plain data members elsewhere
    // in these tests.
    v.pObj->AddObject("valueOf", JS_NewNativeFunction(T_Ten, 0, false), 6);
    RValue n;
    RValue_InitUndefined(&n);
    EXPECT_EQ(F_JS_ToNumber(n, v, false), 0);
    EXPECT_EQ(n.val, 10);
    // A member toString replaces the inherited text form.
    v.pObj->AddObject("toString", JS_NewNativeFunction(T_Custom, 0, false), 6);
    char* text = RValue_ToText(&v);
    ASSERT_TRUE(text);
    // The object has both a valueOf and a toString member by now. Text conversion must pick
    // toString; going through valueOf would give 10.
    EXPECT_STREQ(text, "custom");
    KN_FREE(text);
    RValue_Release(&n);
    RValue_Release(&v);
}

// The scripts are numbered in order, Base 0, Child 1 and plain 2, and code names a script as
// 100000 plus its number. Arguments are pushed last first: 2, 1 and then 100001 build Child(1, 2).
// Child passes its first argument on to Base, which sets a to 1, links its static object to Base's
// with @@CopyStatic@@, and sets b to 2 itself. The main block has no .end, so that the test can
// append code to it.
const char* kCtors = R"(
.code knl_Script_Base args=1 script ctor
    push.v arg.argument0
    pop.v.v self.a
.end
.code knl_Script_Child args=2 script ctor
    push.v arg.argument0
    call.i Base 1
    popz.v
    push.i 100000
    conv.i.v
    call.i @@CopyStatic@@ 1
    popz.v
    push.v arg.argument1
    pop.v.v self.b
.end
.code knl_Script_plain script
    push.i.e 0
    popz.i
.end
.code main
    push.i.e 5
    conv.i.v
    push.i 100000
    conv.i.v
    call.i @@NewKNLObject@@ 2
    pop.v.v global.base
    push.i.e 2
    conv.i.v
    push.i.e 1
    conv.i.v
    push.i 100001
    conv.i.v
    call.i @@NewKNLObject@@ 3
    pop.v.v global.child
    pushref.i #0x6000000
    call.i @@NewKNLObject@@ 1
    pop.v.v global.byref
)";

TEST_F(StructTest, ConstructorsWithStaticChainsAndInstanceof) {
    std::string src = kCtors;
    // The left operand of instanceof is pushed first and the right one last. The four tests in a
    // row give 1, 1, 0 and 0: child matches both its own constructor and the one it chains to,
    // base does not match Child, and the number 3 matches nothing.
    src += Print("    push.v global.child\n    push.v global.Base\n    call.i @@instanceof@@ 2\n");
    src += Print("    push.v global.child\n    push.v global.Child\n    call.i @@instanceof@@ 2\n");
    src += Print("    push.v global.base\n    push.v global.Child\n    call.i @@instanceof@@ 2\n");
    src += Print("    push.i.e 3\n    conv.i.v\n    push.v global.Child\n    call.i @@instanceof@@ 2\n");
    src += Print("    push.v global.Child\n    call.i @@typeof@@ 1\n");
    src += Print("    push.v global.child\n    call.i @@typeof@@ 1\n");
    // Script 100002 exists but is not marked ctor, so it gets a different message from 7 and 3
    // below, which name no function at all.
    src += PrintCaught("    push.i 100002\n    conv.i.v\n    call.i @@NewKNLObject@@ 1\n    popz.v\n", "1");
    src += PrintCaught("    push.i.e 7\n    conv.i.v\n    call.i @@NewKNLObject@@ 1\n    popz.v\n", "2");
    src += PrintCaught("    push.i.e 3\n    conv.i.v\n    call.i @@NewKNLObject@@ 1\n    popz.v\n", "3");
    // One argument instead of two leaves the left side missing. The next case has both sides, but
    // the right one is a struct and not a function.
    src += PrintCaught("    push.v global.child\n    call.i @@instanceof@@ 1\n    popz.v\n", "4");
    src += PrintCaught("    push.v global.child\n    push.v global.base\n    call.i @@instanceof@@ 2\n    popz.v\n", "5");
    src += ".end\n";
    Load(src);
    std::string printed = RunPrint("main");
    EXPECT_EQ(printed,
              "1;1;0;0;function;object;"
              "target function for 'new' must be a constructor;"
              "Trying to construct something that isn't a function;"
              "Trying to construct something that isn't a function;"
              "lhs of instanceof does not exist;"
              "Trying to find instances of something which isn't a function (2);");
    RValue* child = Global()->FindMember("child");
    ASSERT_TRUE(child && child->Kind() == VALUE_OBJECT);
    ZQObjectBase* c = child->pObj;
    // Own members set by both constructors; the chain runs through the
    // two static objects.
    ASSERT_TRUE(c->FindMember("a") && c->FindMember("b"));
    EXPECT_EQ(RValue_ToInt32(c->FindMember("a")), 1);
    EXPECT_EQ(RValue_ToInt32(c->FindMember("b")), 2);
    EXPECT_STREQ(c->m_className, "knl_Script_Child");
    ASSERT_TRUE(c->m_prototype);
    // The object's prototype is the static object of its constructor script. That object's own
    // prototype is Base's static object, and instanceof Base relies on this second link.
    EXPECT_EQ(c->m_prototype, Script_Get(1)->m_pCode->GetStaticObject());
    EXPECT_EQ(c->m_prototype->m_prototype, Script_Get(0)->m_pCode->GetStaticObject());
    // A script reference constructs the same way as the script's number.
    RValue* byref = Global()->FindMember("byref");
    ASSERT_TRUE(byref && byref->Kind() == VALUE_OBJECT && byref->pObj);
    EXPECT_EQ(byref->pObj->m_prototype, Script_Get(0)->m_pCode->GetStaticObject());
    // The constructor is not left bound to the last object it built.
    RValue* ctor = Global()->FindMember("Child");
    ASSERT_TRUE(ctor && ctor->Kind() == VALUE_OBJECT);
    EXPECT_NE(static_cast<CScriptRef*>(ctor->pObj)->m_boundSelf.Kind(), (uint32_t)VALUE_OBJECT);
}

TEST_F(StructTest, InstanceTestWithoutPrototypeObjectRaises) {
    // A function object whose slot 0 holds no object.
    RValue fn;
    RValue_InitUndefined(&fn);
    // The last argument makes the function constructible, which @@new@@ below depends on. The
    // accessor and conversion functions in these tests pass false.
    CScriptRef* f = JS_NewNativeFunction(JS_Object_ToString, 0, true);
    RValue_InitObject(&fn, f);
    Global()->AddValue("nf", &fn, 7);
    RValue_Release(&fn);
    std::string src = ".code main\n";
    // The left side is a real object here. The error comes from the function on the right, which
    // has no prototype object to compare with.
    src += PrintCaught("    call.i @@NewObject@@ 0\n    push.v global.nf\n    call.i @@instanceof@@ 2\n    popz.v\n", "1");
    // "@@new@@" of a constructible native function makes a plain object.
    src += Print("    push.v global.nf\n    call.i @@new@@ 1\n    call.i @@typeof@@ 1\n");
    // The function that @@new@@ accepts is refused by @@NewKNLObject@@, so the two ways of
    // constructing apply different checks.
    src += PrintCaught("    push.v global.nf\n    call.i @@NewKNLObject@@ 1\n    popz.v\n", "2");
    src += ".end\n";
    Load(src);
    EXPECT_EQ(RunPrint("main"),
              "Left-hand side of instanceof is not an object;object;target function for 'new' must be a constructor;");
}

// Native accessor halves in the builtin form.
double s_setValue = 0;
void T_Getter(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitReal(&r, 5); }
// Records -1 when called without an argument, so a setter run without its value cannot be mistaken
// for the write of 9 that the test expects.
void T_Setter(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    s_setValue = argc > 0 ? RValue_ToReal(&args[0]) : -1;
}

TEST_F(StructTest, PrototypeReadsWritesAccessorsAndDeletes) {
    // The local out hides the fixture's member of the same name, so within this test out is a
    // value and not the captured print output.
    RValue protoV, objV, v, out;
    RValue_InitUndefined(&protoV);
    RValue_InitUndefined(&objV);
    RValue_InitUnset(&out);
    JS_InitObject(&protoV);
    JS_InitObject(&objV);
    ZQObjectBase* proto = protoV.pObj;
    ZQObjectBase* obj = objV.pObj;
    // Linking the objects directly gives a chain of known length: whatever obj lacks is looked up
    // in proto.
    obj->m_prototype = proto;

    // Inherited value, then an own one wins.
    RValue_InitReal(&v, 3);
    // The flags of the value passed in become the attributes of the new property, so they are set
    // after RValue_InitReal and before the definition.
    v.flags = 7;
    EXPECT_EQ(JS_DefineOwnProperty(proto, "p", &v, false), 1);
    JS_Object_Get(obj, &out, "p");
    EXPECT_EQ(out.Kind(), (uint32_t)VALUE_REAL);
    EXPECT_EQ(out.val, 3);
    RValue_InitReal(&v, 4);
    // The write creates an own member on obj and leaves the prototype's 3 alone. This own member
    // is also configurable, which the delete further down needs.
    JS_Object_Put(obj, &v, "p", true);
    JS_Object_Get(obj, &out, "p");
    EXPECT_EQ(out.val, 4);
    JS_Object_Get(proto, &out, "p");
    EXPECT_EQ(out.val, 3);

    // An inherited accessor: reads run the getter, writes the setter, and no
    // own property appears.
    ZQObjectBase* acc = JS_NewNativeAccessor(T_Getter, T_Setter);
    RValue accV;
    RValue_InitObject(&accV, acc);
    accV.flags = 7;
    EXPECT_EQ(JS_DefineOwnProperty(proto, "q", &accV, false), 1);
    RValue_Release(&accV);
    JS_Object_Get(obj, &out, "q");
    EXPECT_EQ(out.Kind(), (uint32_t)VALUE_REAL);
    EXPECT_EQ(out.val, 5);
    RValue_InitReal(&v, 9);
    EXPECT_TRUE(JS_Object_CanPut(obj, "q"));
    JS_Object_Put(obj, &v, "q", true);
    // The setter ran with the value written. The check on own below shows that the write did not
    // also store a q on obj.
    EXPECT_EQ(s_setValue, 9);
    RValue own;
    RValue_InitUnset(&own);
    Struct_GetOwnProperty(obj, &own, "q");
    EXPECT_EQ(own.Kind(), (uint32_t)VALUE_UNSET);

    // An accessor without a getter reads as undefined; without a setter it
    // cannot be written.
    ZQObjectBase* half = ZQObjectBase_Alloc(0, VALUE_UNSET, OBJECT_KIND_ACCESSOR, false);
    // An accessor keeps its getter in slot 0 and its setter in slot 1. Both are left unset to
    // stand for missing halves, and the count and capacity must match the two cells allocated
    // here.
    half->m_slots = static_cast<RValue*>(KN_CALLOC(2 * sizeof(RValue)));
    half->m_slotCount = half->m_slotCapacity = 2;
    RValue_InitUnset(&half->m_slots[0]);
    RValue_InitUnset(&half->m_slots[1]);
    RValue_InitObject(&accV, half);
    accV.flags = 7;
    JS_DefineOwnProperty(obj, "h", &accV, false);
    RValue_Release(&accV);
    JS_Object_Get(obj, &out, "h");
    EXPECT_EQ(out.Kind(), (uint32_t)VALUE_UNDEFINED);
    EXPECT_FALSE(JS_Object_CanPut(obj, "h"));

    // Read-only fixed members refuse changes; the same value and bits pass.
    RValue_InitReal(&v, 1);
    // With all attribute bits clear the member can be neither written nor reconfigured, which the
    // refusals that follow rely on.
    v.flags = 0;
    EXPECT_EQ(JS_DefineOwnProperty(obj, "k", &v, false), 1);
    RValue_InitReal(&v, 2);
    // The answer is 1 for accepted and 0 for refused. With the last argument true the same refusal
    // becomes an error and answers 2.
    EXPECT_EQ(Struct_DefineOwnProperty(obj, "k", &v, false), 0);
    EXPECT_EQ(Struct_DefineOwnProperty(obj, "k", &v, true), 2);
    RValue_InitReal(&v, 1);
    EXPECT_EQ(Struct_DefineOwnProperty(obj, "k", &v, false), 1);
    RValue_InitReal(&v, 1);
    // The value is unchanged, but asking for the configurable bit on a fixed member counts as a
    // change and is refused.
    v.flags = PROPFLAG_CONFIGURABLE;
    EXPECT_EQ(Struct_DefineOwnProperty(obj, "k", &v, false), 0);
    EXPECT_FALSE(JS_Object_CanPut(obj, "k"));
    // A non-extensible object takes no new members.
    obj->m_flags &= ~OBJFLAG_EXTENSIBLE;
    RValue_InitReal(&v, 1);
    v.flags = 7;
    EXPECT_EQ(Struct_DefineOwnProperty(obj, "fresh", &v, false), 0);
    obj->m_flags |= OBJFLAG_EXTENSIBLE;

    // Deletes: configurable goes, fixed stays (and strict mode raises).
    Struct_DeleteProperty(obj, &out, "p", false);
    // A delete reports through its result value: a bool whose val is 1.0 when the member is gone
    // and 0.0 when it stays.
    EXPECT_EQ(out.Kind(), (uint32_t)VALUE_BOOL);
    EXPECT_EQ(out.val, 1.0);
    Struct_GetOwnProperty(obj, &own, "p");
    EXPECT_EQ(own.Kind(), (uint32_t)VALUE_UNSET);
    JS_Object_Get(obj, &out, "p");  // the prototype's shows through again
    EXPECT_EQ(out.val, 3);
    Struct_DeleteProperty(obj, &out, "k", false);
    EXPECT_EQ(out.val, 0.0);
    // With errors suppressed, the strict delete only sets g_ErrorOccurred and the test can go on.
    // The flag is cleared first so that an earlier error cannot satisfy the check, and suppression
    // ends straight after the one call that should fail.
    g_ErrorsSuppressed = true;
    g_ErrorOccurred = false;
    Struct_DeleteProperty(obj, &out, "k", true);
    g_ErrorsSuppressed = false;
    EXPECT_TRUE(g_ErrorOccurred);
    // A name that was never defined counts as deleted, even in strict mode.
    Struct_DeleteProperty(obj, &out, "never_defined_name", true);
    EXPECT_EQ(out.val, 1.0);
    EXPECT_TRUE(JS_HasProperty(obj, "q"));
    EXPECT_FALSE(JS_HasProperty(obj, "never_defined_name"));

    // Calling something that is not a function object answers 1.
    RValue five, res;
    RValue_InitReal(&five, 5);
    // The result starts at 42 so that the check after the call can show it was left untouched.
    RValue_InitReal(&res, 42);
    EXPECT_EQ(JS_CallValue(nullptr, nullptr, &res, &five, 0, nullptr), 1);
    EXPECT_EQ(res.val, 42);

    RValue_Release(&out);
    RValue_Release(&own);
    RValue_Release(&protoV);
    RValue_Release(&objV);
}

TEST_F(StructTest, FunctionLengthPadsArgumentsAndArgumentsObjects) {
    // The script declares three arguments but is called with one. The missing two are filled with
    // undefined before it runs, so it prints "Aundefinedundefined" and test_argc answers 3, not 1.
    Load(R"(
.code knl_Script_three args=3 script
    push.v arg.argument0
    call.i $PRINT 1
    popz.v
    push.v arg.argument1
    call.i $PRINT 1
    popz.v
    push.v arg.argument2
    call.i $PRINT 1
    popz.v
    call.i test_argc 0
    ret.v
.end
.code main
    push.i.e 0
    popz.i
.end
)");
    RValue fn, result, arg;
    RValue_InitUndefined(&fn);
    RValue_InitUndefined(&result);
    JS_MakeScriptFunction(&fn, 0, nullptr);
    RValue_InitUndefined(&arg);
    RValue_InitString(&arg, "A");
    out.text.clear();
    EXPECT_EQ(JS_CallFunctionObject(nullptr, nullptr, &result, fn.pObj, 1, &arg), 0);
    EXPECT_EQ(out.text, "Aundefinedundefined");
    EXPECT_EQ(RValue_ToInt32(&result), 3);

    // Arguments object: element store sized by the larger of the length
    // and the count, "length" the count, "callee" the function.
    RValue ao, cell;
    RValue_InitUndefined(&ao);
    RValue_InitUnset(&cell);
    // The function declares 3 arguments and 1 is passed, so the store has 3 elements while
    // "length" reads 1. Element 2 therefore exists and holds undefined.
    JS_CreateArgumentsObject(&ao, fn.pObj, 1, &arg, false);
    ASSERT_EQ(ao.Kind(), (uint32_t)VALUE_OBJECT);
    EXPECT_STREQ(ao.pObj->m_className, "Arguments");
    JS_Object_Get(ao.pObj, &cell, "0");
    EXPECT_STREQ(RValue_StringText(&cell), "A");
    JS_Object_Get(ao.pObj, &cell, "2");
    EXPECT_EQ(cell.Kind(), (uint32_t)VALUE_UNDEFINED);
    JS_Object_Get(ao.pObj, &cell, "length");
    EXPECT_EQ(RValue_ToInt32(&cell), 1);
    JS_Object_Get(ao.pObj, &cell, "callee");
    EXPECT_EQ(cell.pObj, fn.pObj);
    RValue nv;
    RValue_InitReal(&nv, 8);
    // Index 1 lies past the single argument passed but inside the store of three, so the write
    // takes effect.
    JS_Object_Put(ao.pObj, &nv, "1", false);
    JS_Object_Get(ao.pObj, &cell, "1");
    EXPECT_EQ(RValue_ToInt32(&cell), 8);

    RValue_Release(&cell);
    RValue_Release(&ao);
    RValue_Release(&arg);
    RValue_Release(&result);
    RValue_Release(&fn);
}

// A nested function reads and writes the arguments of the call around it:
// one prototype out from its locals is that call's scope, whose first slot
// holds its arguments object; the element store holds the arguments.
TEST_F(StructTest, ArgumentScopeReachesTheEnclosingCallsArguments) {
    // The operand is 256 times the number of scopes out plus the argument index. 257 is argument 1
    // one scope out, 256 is argument 0 there, 263 is argument 7, which was not passed, and 0 is
    // argument 0 of the running call itself.
    Load(R"(
.code main
    push.v argscope.#257
    call.i $PRINT 1
    popz.v
    push.i.e 5
    conv.i.v
    pop.v.v argscope.#256
    push.v argscope.#256
    call.i $PRINT 1
    popz.v
    push.v argscope.#263
    call.i $PRINT 1
    popz.v
    push.v argscope.#0
    call.i $PRINT 1
    popz.v
.end
)");
    RValue args[2], scope, ao;
    RValue_InitString(&args[0], "A");
    RValue_InitString(&args[1], "B");
    RValue_InitStruct(&scope);
    ASSERT_EQ(scope.Kind(), (uint32_t)VALUE_OBJECT);
    // Keeps the scope object rooted for the rest of the test, since from here on it is used
    // through a raw pointer.
    GCRootScope rootScope(scope.pObj);
    JS_CreateArgumentsObject(&ao, nullptr, 2, args, true);
    ASSERT_EQ(ao.Kind(), (uint32_t)VALUE_OBJECT);
    // Slot 0 of the scope is where the VM looks for the arguments object. The locals made next
    // have this scope as their prototype, which makes it one scope out for the code that runs.
    RValue_Assign(scope.pObj->FindOrAllocSlot(0), &ao);
    ZQObjectBase* locals = VM_NewLocals(scope.pObj);
    RValue own, r;
    RValue_InitString(&own, "own");
    RValue_InitUndefined(&r);
    out.text.clear();
    // VM errors arrive as C++ exceptions. Catching them here records a failure and lets the test
    // go on to its later checks and releases.
    try {
        VM_Execute(prog.Code("main"), nullptr, nullptr, &r, locals, 1, &own);
    } catch (ZQKNLException& e) {
        ADD_FAILURE() << VmTest_ErrorMessage(e);
    }
    // Argument 1 out there, argument 0 written and read back, an argument
    // past them undefined, and the call's own argument 0.
    EXPECT_EQ(out.text, "B5undefinedown");
    RValue cell;
    RValue_InitUnset(&cell);
    // The 5 stored by the script must show up in the arguments object itself, not just in what the
    // script reads back.
    JS_Object_Get(ao.pObj, &cell, "0");
    EXPECT_EQ(RValue_ToInt32(&cell), 5);

    // Without the enclosing scope the read names it.
    ZQObjectBase* bare = VM_NewLocals(nullptr);
    out.text.clear();
    std::string err;
    try {
        VM_Execute(prog.Code("main"), nullptr, nullptr, &r, bare, 1, &own);
    } catch (ZQKNLException& e) {
        err = VmTest_ErrorMessage(e);
    }
    // The first instruction, with operand 257, already fails, so the message names scope 1 and
    // argument 1.
    EXPECT_NE(err.find("Unable to find any instance for argument scope '1 / 1'"), std::string::npos) << err;
    VM_FreeLocals(bare);
    VM_FreeLocals(locals);
    for (RValue* v : {&cell, &r, &own, &ao, &scope, &args[0], &args[1]}) RValue_Release(v);
}

TEST_F(StructTest, ArrayObjects) {
    RValue a, key, val, out;
    RValue_InitUndefined(&a);
    RValue_InitUnset(&out);
    JS_NewArrayObject(&a, 0);
    ASSERT_TRUE(JS_IsArray(&a));
    EXPECT_EQ(JSArray_GetLength(&a), 0u);
    RValue_InitReal(&key, 3);
    RValue_InitUndefined(&val);
    RValue_InitString(&val, "three");
    // Writing index 3 of an empty array makes its length 4. The cells before it are filled with
    // undefined, as the read of index 1 shows.
    JS_ArrayPut(&a, &key, &val);
    EXPECT_EQ(JSArray_GetLength(&a), 4u);
    EXPECT_TRUE(JS_ArrayGet(&a, &key, &out));
    EXPECT_STREQ(RValue_StringText(&out), "three");
    RValue_InitReal(&key, 1);
    JS_ArrayGet(&a, &key, &out);
    EXPECT_EQ(out.Kind(), (uint32_t)VALUE_UNDEFINED);
    RValue_InitReal(&key, 10);
    // Reading past the end gives undefined and is not an error.
    JS_ArrayGet(&a, &key, &out);
    EXPECT_EQ(out.Kind(), (uint32_t)VALUE_UNDEFINED);
    // Digit names address elements through the hooks.
    JS_Object_Get(a.pObj, &out, "3");
    EXPECT_STREQ(RValue_StringText(&out), "three");
    RValue n;
    RValue_InitReal(&n, 7);
    // A name made of digits is treated as an index, so this write grows the array from 4 to 6
    // elements instead of adding a member called "5".
    JS_Object_Put(a.pObj, &n, "5", false);
    EXPECT_EQ(JSArray_GetLength(&a), 6u);
    Struct_DeleteProperty(a.pObj, &out, "5", false);
    EXPECT_EQ(out.val, 1.0);
    // Deleting an index past the end answers false, unlike a struct, where deleting an unknown
    // name answers true.
    Struct_DeleteProperty(a.pObj, &out, "9", false);
    EXPECT_EQ(out.val, 0.0);
    // Other names are plain members.
    JS_Object_Put(a.pObj, &n, "name", false);
    JS_Object_Get(a.pObj, &out, "name");
    EXPECT_EQ(RValue_ToInt32(&out), 7);
    // Shrinking drops the elements cut off. When the length goes back to 4, index 3 must read as
    // undefined and not as the old "three".
    JSArray_SetLength(&a, 2);
    EXPECT_EQ(JSArray_GetLength(&a), 2u);
    RValue_InitReal(&key, 3);
    JS_ArrayGet(&a, &key, &out);
    EXPECT_EQ(out.Kind(), (uint32_t)VALUE_UNDEFINED);
    JSArray_SetLength(&a, 4);
    JS_ArrayGet(&a, &key, &out);
    EXPECT_EQ(out.Kind(), (uint32_t)VALUE_UNDEFINED);
    // A huge index is refused, not allocated.
    g_ErrorsSuppressed = true;
    g_ErrorOccurred = false;
    // 4e9 still fits in 32 unsigned bits, so the refusal cannot come from the index wrapping to a
    // small number. The array must keep its length of 4.
    RValue_InitReal(&key, 4e9);
    JS_ArrayPut(&a, &key, &n);
    g_ErrorsSuppressed = false;
    EXPECT_TRUE(g_ErrorOccurred);
    EXPECT_EQ(JSArray_GetLength(&a), 4u);
    RValue_Release(&out);
    RValue_Release(&val);
    RValue_Release(&a);
}

TEST_F(StructTest, ErrorObjectsAndRadixDigits) {
    RValue e;
    RValue_InitUndefined(&e);
    RValue msg;
    RValue_InitUndefined(&msg);
    RValue_InitString(&msg, "lhs of instanceof does not exist");
    F_JS_ReferenceError(e, nullptr, nullptr, 1, &msg);
    ASSERT_EQ(e.Kind(), (uint32_t)VALUE_OBJECT);
    EXPECT_STREQ(e.pObj->m_className, "Error");
    EXPECT_STREQ(RValue_StringText(e.pObj->FindMember("name")), "ReferenceError");
    EXPECT_STREQ(RValue_StringText(e.pObj->FindMember("message")), "lhs of instanceof does not exist");
    // The message carries none of the three attributes, unlike the members of a struct literal,
    // which carry all of them.
    EXPECT_EQ(e.pObj->FindMember("message")->flags & 7u, 0u);
    ASSERT_TRUE(e.pObj->SlotCell(0));
    // Slot 0 of the error holds an object whose "constructor" member points back at the error, so
    // the two refer to each other.
    ZQObjectBase* ctor = e.pObj->SlotCell(0)->pObj;
    ASSERT_TRUE(ctor);
    EXPECT_EQ(ctor->FindMember("constructor")->pObj, e.pObj);
    RValue_Release(&msg);
    RValue_Release(&e);

    // Letters count from 10 in either case, so F is 15. A digit must be below the radix: F is
    // valid in 16 but gives -1 in 10, z is 35 and just fits in 36, and 2 is no digit in radix 2.
    EXPECT_EQ(JS_RadixDigitValue('F', 16), 15);
    EXPECT_EQ(JS_RadixDigitValue('f', 16), 15);
    EXPECT_EQ(JS_RadixDigitValue('F', 10), -1);
    EXPECT_EQ(JS_RadixDigitValue('z', 36), 35);
    EXPECT_FALSE(JS_IsRadixDigit('2', 2));
}

TEST_F(StructTest, NewPropertyDescriptorSlots) {
    Load(".code knl_Script_g script\n    push.i.e 5\n    conv.i.v\n    ret.v\n.end\n"
         ".code main\n    push.i.e 0\n    popz.i\n.end\n");
    SetGlobalFunction("g_fn", 0);
    SetGlobalFunction("s_fn", 0);
    RValue args[2];
    RValue_Copy(&args[0], Global()->FindMember("s_fn"));
    RValue_Copy(&args[1], Global()->FindMember("g_fn"));
    RValue r;
    RValue_InitUndefined(&r);
    // The setter is passed first and the getter second, but the accessor stores the getter in slot
    // 0 and the setter in slot 1, so the checks below cross the indexes.
    F_JS_NewProperty(r, nullptr, nullptr, 2, args);
    ASSERT_EQ(r.Kind(), (uint32_t)VALUE_OBJECT);
    EXPECT_EQ(r.pObj->m_objectKind, OBJECT_KIND_ACCESSOR);
    EXPECT_EQ(r.pObj->SlotCell(0)->pObj, args[1].pObj);
    EXPECT_EQ(r.pObj->SlotCell(1)->pObj, args[0].pObj);
    // The cells have the kind VALUE_ACCESSOR rather than VALUE_OBJECT, although they hold function
    // objects.
    EXPECT_EQ(r.pObj->SlotCell(0)->Kind(), (uint32_t)VALUE_ACCESSOR);
    // A script getter runs when the property is read.
    RValue holder, out;
    RValue_InitUndefined(&holder);
    RValue_InitUnset(&out);
    JS_InitObject(&holder);
    // The accessor's own flags serve as the attributes of "val", so they are set before the
    // property is defined.
    r.flags = 7;
    JS_DefineOwnProperty(holder.pObj, "val", &r, false);
    JS_Object_Get(holder.pObj, &out, "val");
    EXPECT_EQ(RValue_ToInt32(&out), 5);
    RValue_Release(&out);
    RValue_Release(&holder);
    RValue_Release(&r);
    RValue_Release(&args[0]);
    RValue_Release(&args[1]);
}

// main hooks a catch and calls middle, which hooks a finally and calls thrower through the native
// t_jscall. The throw must skip the "not reached" print, pass through the native frame, run fin,
// and go on from @@finish_finally@@ to the catch in main. On the path without an exception, middle
// pushes a 0 before fin, because fin begins by popping one value, which is the exception when
// there is one.
const char* kFinallyAcrossNative = R"(
.code knl_Script_thrower script
    push.s "boom"
    conv.s.v
    call.i @@throw@@ 1
    popz.v
    push.s "not reached"
    conv.s.v
    call.i $PRINT 1
    popz.v
.end
.code knl_Script_middle script
    push.i @fin
    conv.i.v
    push.i -1
    conv.i.v
    call.i @@try_hook@@ 2
    popz.v
    push.v global.thrower_fn
    call.i t_jscall 1
    popz.v
    push.s "after call"
    conv.s.v
    call.i $PRINT 1
    popz.v
    call.i @@try_unhook@@ 0
    popz.v
    push.i.e 0
    conv.i.v
fin:
    popz.v
    call.i @@try_unhook@@ 0
    popz.v
    push.s "F"
    conv.s.v
    call.i $PRINT 1
    popz.v
    call.i @@finish_finally@@ 0
    popz.v
    push.s "not reached either"
    conv.s.v
    call.i $PRINT 1
    popz.v
.end
.code main
    push.i -1
    conv.i.v
    push.i @c
    conv.i.v
    call.i @@try_hook@@ 2
    popz.v
    call.i middle 0
    popz.v
    call.i @@try_unhook@@ 0
    popz.v
    b done
c:
    pop.v.v local.e
    call.i @@try_unhook@@ 0
    popz.v
    call.i @@finish_catch@@ 0
    popz.v
    push.s " caught "
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.v local.e
    call.i $PRINT 1
    popz.v
done:
    push.s " end"
    conv.s.v
    call.i $PRINT 1
    popz.v
.end
)";

TEST_F(StructTest, ThrowThroughANativeCallRunsFinallyThenTheOuterCatch) {
    Load(kFinallyAcrossNative);
    SetGlobalFunction("thrower_fn", 0);
    // Reset so that a final status of 2 must come from this run.
    s_lastStatus = -1;
    // "F" comes from the finally block, " caught " and "boom" from the catch and " end" from the
    // common exit. The missing "after call" shows that middle did not carry on after the native
    // call.
    EXPECT_EQ(RunPrint("main"), "F caught boom end");
    EXPECT_EQ(s_lastStatus, 2);
    EXPECT_FALSE(g_ExceptionPending);
    // A call that returns normally answers 0 and gives its result.
    Load(".code knl_Script_seven script\n    push.i.e 7\n    conv.i.v\n    ret.v\n.end\n"
         ".code main\n    push.v global.seven_fn\n    call.i t_jscall 1\n    call.i $PRINT 1\n    popz.v\n.end\n");
    // The new program numbers its scripts afresh, so script 0 is now the one that returns 7.
    SetGlobalFunction("seven_fn", 0);
    EXPECT_EQ(RunPrint("main"), "7");
    EXPECT_EQ(s_lastStatus, 0);
}

// ---------------------------------------------------------------------------
// Unhandled exceptions end the process: run in a child.

struct StderrConsole final : tagIConsole {
    bool IsReady() override { return true; }
    // Sends console output to stderr, because a death test matches its pattern against what the
    // child writes there.
    void Output(const char* fmt, ...) override {
        va_list ap;
        va_start(ap, fmt);
        std::vfprintf(stderr, fmt, ap);
        va_end(ap);
    }
};

// Runs a program in the child and always ends that process. It exits with 99 if the text does not
// assemble and 0 if main finishes, so neither can pass for the 1 or 7 that the tests expect.
void RunToTheEnd(const std::string& src) {
    StructInitOnce();
    // Static because g_pConsole keeps its address.
    static StderrConsole console;
    g_pConsole = &console;
    knasm::AsmProgram p;
    std::string err;
    if (!p.Load(src, &err)) std::exit(99);
    RValue r;
    RValue_InitUndefined(&r);
    try {
        p.Run("main", &r);
    } catch (ZQKNLException& e) {
        // Expected to end the process with its own exit code. If it came back, the exit with 0
        // below would make the test fail.
        Error_UnhandledException(e.m_value);
    }
    std::exit(0);
}

TEST(StructUnhandledDeathTest, UncaughtThrowOfAStringEndsWithCode1) {
    // This style starts the test binary afresh for the child, so globals changed by other tests in
    // this process do not carry over into it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunToTheEnd(".code main\n    push.s \"oops\"\n    conv.s.v\n    call.i @@throw@@ 1\n    popz.v\n.end\n"),
                ::testing::ExitedWithCode(1), "Unable to find a handler for exception oops\n");
}

TEST(StructUnhandledDeathTest, UncaughtErrorObjectNamesItsMessageAndCallStack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Calling instanceof with only one argument raises the ReferenceError inside a called script.
    // The report must hold the message, the error's name and then the script's name from the call
    // stack.
    EXPECT_EXIT(RunToTheEnd(".code knl_Script_deep script\n    call.i @@NewObject@@ 0\n    call.i @@instanceof@@ 1\n"
                            "    popz.v\n.end\n.code main\n    call.i deep 0\n    popz.v\n.end\n"),
                ::testing::ExitedWithCode(1),
                "Unable to find a handler for exception .*lhs of instanceof does not exist.*ReferenceError.*\n"
                ".*knl_Script_deep");
}

TEST(StructUnhandledDeathTest, UncaughtErrorOfTheVmIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No script instruction throws here; the error starts in native code and must be reported in
    // the same way.
    EXPECT_EXIT(RunToTheEnd(".code main\n    call.i t_vmrefthrow 0\n    popz.v\n.end\n"), ::testing::ExitedWithCode(1),
                "Unable to find a handler for exception .*made by the VM");
}

TEST(StructUnhandledDeathTest, HandlerAnswerBecomesTheExitCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each registration gives back the handler set before it, so the two typeof prints read
    // "undefined" and then "function". The uncaught "late" then goes to the handler, which prints
    // its argument and returns 7, and that becomes the exit code.
    const char* src = R"(
.code knl_Script_handler args=1 script
    push.s "handled: "
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.v arg.argument0
    call.i $PRINT 1
    popz.v
    push.i.e 7
    conv.i.v
    ret.v
.end
.code main
    push.i 100000
    conv.i.v
    call.i exception_unhandled_handler 1
    call.i @@typeof@@ 1
    call.i $PRINT 1
    popz.v
    push.i 100000
    conv.i.v
    call.i exception_unhandled_handler 1
    call.i @@typeof@@ 1
    call.i $PRINT 1
    popz.v
    push.s "late"
    conv.s.v
    call.i @@throw@@ 1
    popz.v
.end
)";
    EXPECT_EXIT(RunToTheEnd(src), ::testing::ExitedWithCode(7), "^undefinedfunctionhandled: .*Unable to find a handler for exception late");
}

TEST_F(StructTest, UnhandledHandlerArgumentChecks) {
    // Covers three bad arguments: a string, a struct that is not a function, and the number -4,
    // which gets past the callable check but names no script.
    std::string src = ".code main\n";
    src += PrintCaught("    push.s \"nope\"\n    conv.s.v\n    call.i exception_unhandled_handler 1\n    popz.v\n", "1");
    src += PrintCaught("    call.i @@NewObject@@ 0\n    call.i exception_unhandled_handler 1\n    popz.v\n", "2");
    src += PrintCaught("    push.i.e -4\n    conv.i.v\n    call.i exception_unhandled_handler 1\n    popz.v\n", "3");
    src += ".end\n";
    Load(src);
    EXPECT_EQ(RunPrint("main"),
              "argument needs to be callable;argument needs to be callable;"
              "attempting to call invalid function with script index -4;");
    // A refused argument must not be stored. The test that installs a working handler does so in a
    // child process, so the handler here is still unset.
    EXPECT_EQ(g_UnhandledExceptionHandler.Kind(), (uint32_t)VALUE_UNSET);
}

TEST_F(StructTest, StructToJson) {
    Load(R"(
.code main
    push.s "x"
    conv.s.v
    push.s "s"
    conv.s.v
    push.i.e 2
    conv.i.v
    push.s "n"
    conv.s.v
    call.i @@NewObject@@ 4
    pop.v.v global.js
.end
)");
    RunPrint("main");
    RValue* js = Global()->FindMember("js");
    ASSERT_TRUE(js && js->Kind() == VALUE_OBJECT);
    // A method member is left out; a cycle does not recurse.
    SetGlobalFunction("unused", 0);
    js->pObj->AddValue("m", Global()->FindMember("unused"), 7);
    // Makes the object a member of itself. The conversion must write null there instead of
    // descending again.
    js->pObj->AddObject("self_ref", js->pObj, 7);
    RValue inner;
    RValue_InitUndefined(&inner);
    JS_InitObject(&inner);
    inner.pObj->AddReal("r", 0.5, 7);
    inner.pObj->AddBool("t", true, 7);
    js->pObj->AddValue("inner", &inner, 7);
    RValue_Release(&inner);
    json_object* j = JS_StructToJson(js->pObj);
    ASSERT_TRUE(j);
    // The text belongs to the JSON object and is freed along with it, so it is copied into a
    // string before json_object_put.
    std::string text = json_object_to_json_string_ext(j, JSON_C_TO_STRING_PLAIN);
    json_object_put(j);
    EXPECT_NE(text.find("\"n\":2"), std::string::npos) << text;
    EXPECT_NE(text.find("\"s\":\"x\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\"m\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"self_ref\":null"), std::string::npos) << text;
    // The order of r and t follows the property map, so both orders are accepted.
    EXPECT_TRUE(text.find("\"inner\":{\"r\":0.5,\"t\":true}") != std::string::npos ||
                text.find("\"inner\":{\"t\":true,\"r\":0.5}") != std::string::npos)
        << text;
}

}  // namespace

namespace {

// Run in a child: the collection frees whatever this process's other tests
// left unrooted.
TEST(StructGcDeathTest, SharedPrototypesSurviveCollections) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The prototype is first made before a root container exists and must still come through both
    // collections. The struct is rooted by hand, so what is tested is the shared prototype: it
    // must be the same object as before, keep its class name and still give the text form. Exit
    // code 3 tells a failed check from a crash.
    EXPECT_EXIT(
        {
            StructInitOnce();
            GC_SetEnabled(true);
            GC_SetScriptEnabled(true);
            // The prototype made before any root container exists.
            JS_GetObjectPrototype();
            GC_CreateRootContainer();
            GC_CollectAll();
            RValue v;
            RValue_InitUndefined(&v);
            JS_InitObject(&v);
            v.pObj->AddReal("k", 1, 7);
            GC_AddRoot(v.pObj);
            GC_CollectAll();
            ZQObjectBase* proto = JS_GetObjectPrototype();
            char* text = RValue_ToText(&v);
            bool ok = proto == v.pObj->m_prototype && proto->m_className && std::string(proto->m_className) == "Object" &&
                      text && std::string(text) == "{ k : 1 }";
            std::fprintf(stderr, "%s\n", text ? text : "(null)");
            std::exit(ok ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "\\{ k : 1 \\}");
}

}  // namespace

namespace {

// Runs as the dispose member, with self being the struct that is going away. Its members must
// still be readable at that point, because the tag is what tells the structs apart in the output.
void T_Disposed(RValue&, CInstance* self, CInstance*, int32_t, RValue*) {
    ZQObjectBase* o = VM_AsObject(self);
    RValue* tag = o ? o->FindMember("tag") : nullptr;
    std::fprintf(stderr, "disposed %s\n", tag ? RValue_StringText(tag) : "?");
}

TEST(StructGcDeathTest, UnreachableStructsRunTheirDisposeMemberOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Only the prototype is rooted, so the structs "one" and "two" are unreachable when the
    // collections start. Several collections run to show that dispose is not repeated: the pattern
    // is anchored at both ends and allows one line for each struct, in either order, before "end".
    EXPECT_EXIT(
        {
            StructInitOnce();
            GC_SetEnabled(true);
            GC_SetScriptEnabled(true);
            GC_CreateRootContainer();
            // An inherited dispose method, two structs using it.
            RValue proto;
            RValue_InitUndefined(&proto);
            JS_InitObject(&proto);
            GC_AddRoot(proto.pObj);
            proto.pObj->AddObject("dispose", JS_NewNativeFunction(T_Disposed, 0, false), 6);
            for (const char* tag : {"one", "two"}) {
                RValue v;
                RValue_InitUndefined(&v);
                JS_InitObject(&v);
                // Replaces the default prototype, so dispose is found by inheritance and not as an
                // own member.
                v.pObj->m_prototype = proto.pObj;
                v.pObj->AddString("tag", tag, 7);
                // After this release no root leads to the struct, which leaves it to the
                // collector.
                RValue_Release(&v);
            }
            GC_CollectAll();
            GC_CollectAll();
            GC_CollectAll();
            std::fprintf(stderr, "end\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^(disposed one\ndisposed two|disposed two\ndisposed one)\nend\n$");
}

}  // namespace
