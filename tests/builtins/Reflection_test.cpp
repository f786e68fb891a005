// Type tests, method values, weak references, struct reflection,
// variable_clone, the collector switches, debug output and external
// functions, end to end from bytecode.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "ScriptTestUtil.h"
#include "builtins/Function_Debug.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/ScriptArray.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace reflection_test {

namespace {

// One row for Check. expected is the whole text of one Run: each print adds the value and a bar,
// and a script error that escapes adds "E:" and its message after whatever was printed before.
struct Case {
    const char* statements;
    const char* expected;
};

// Number literals in the statements compile to push.d, so a script needs this builtin to get an
// int64. It reads val without looking at the argument's kind, so pass a plain number.
void T_I64(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) { RValue_InitInt64(&r, int64_t(a[0].val)); }
void T_I32(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) { RValue_InitInt32(&r, int32_t(a[0].val)); }

class ReflectionTest : public BuiltinScriptTest {
protected:
    void SetUp() override {
        // The base call comes first because it sets up the builtin table that the two
        // registrations below add to.
        BuiltinScriptTest::SetUp();
        {
            Builtin_Register("t_i64", T_I64, 1, 0);
            Builtin_Register("t_i32", T_I32, 1, 0);
        }
        // Function numbers follow the order of these units: diff is 100000, names 100001, stack
        // 100002 and Point 100003. The tests write those numbers out, so a new unit belongs at the
        // end.
        Scripts(R"(
.code knl_Script_diff args=2 script
    push.v arg.argument1
    push.v arg.argument0
    sub.v.v
    ret.v
.end
.code knl_Script_names args=2 script
    push.v arg.argument0
    call.i $PRINT 1
    popz.v
.end
.code knl_Script_stack args=0 script
    call.i debug_get_callstack 0
    ret.v
.end
.code knl_Script_Point args=0 script ctor
    push.d 1
    conv.d.v
    pop.v.v self.x
.end
)");
    }
    // Each row gets a fresh main, but globals set through g. outlive a Run, so a row that needs
    // g.s assigns it first. EXPECT_EQ lets later rows run after a failure.
    void Check(const std::vector<Case>& cases) {
        for (const Case& c : cases) EXPECT_EQ(Run(c.statements), c.expected) << c.statements;
    }
};

TEST_F(ReflectionTest, TypeTests) {
    // The literal 1 is a double, hence the type name number, while t_i64(1) is not a real. is_nan
    // asks whether a value can be read as a number: '12abc' gives 0 through its leading digits,
    // but 'abc', '' and an array give 1. The literal 1e999 is past the range of a double and
    // becomes infinity.
    Check({
        {"print(is_numeric(true)); print(is_numeric('5')); print(is_real(t_i64(1))); print(is_int64(t_i64(1)))",
         "1|0|0|1|"},
        {"print(is_struct(method(undefined,100000))); print(is_struct(test_struct('a'))); print(is_method(5))",
         "1|1|0|"},
        {"print(is_nan('abc')); print(is_nan('12abc')); print(is_nan(undefined)); print(is_nan([1])); "
         "print(is_nan(''))",
         "1|0|1|1|1|"},
        {"print(is_infinity(1e999)); print(is_infinity(-1e999)); print(is_infinity(5)); print(is_infinity('x'))",
         "1|1|0|0|"},
        {"print(typeof(1)); print(typeof('a')); print(typeof([1])); print(typeof(undefined)); print(typeof(true)); "
         "print(typeof(test_struct('a'))); print(typeof(method(undefined,100000))); print(typeof(t_i32(1))); "
         "print(typeof(t_i64(1)))",
         "number|string|array|undefined|bool|struct|method|int32|int64|"},
        {"print(is_callable(100000)); print(is_callable(method(undefined,100000))); print(is_callable('x'))",
         "1|1|0|"},
        {"print(instanceof(5)); print(instanceof(method(undefined,100000))); "
         "print(instanceof(weak_ref_create(test_struct('a'))))",
         "undefined|function|weakref|"},
        {"instanceof(1,2)", "E:too many arguments to instanceof"},
        // A struct made by a constructor script names that script.
        {"g.p=@@NewKNLObject@@(100003); print(instanceof(g.p)); print(is_instanceof(g.p,100003)); "
         "print(is_instanceof(g.p,100000)); print(is_instanceof(g.p,method(undefined,100003)))",
         "Point|1|0|1|"},
        {"print(is_instanceof(method(undefined,100000),'x')); print(is_instanceof(5,100000))", "0|0|"},
        {"zqAsm('anything'); print(1)", "1|"},
    });
}

TEST_F(ReflectionTest, MethodValues) {
    // The statement language has no comparison operator, so identity is tested by wrapping both
    // values in one-element arrays for array_equals. Two methods bound to g.s are separate values,
    // hence the 0.
    Check({
        // Without a context the same number gives the same cached method.
        {"print(array_equals([method(undefined,100000)],[method(undefined,100000)]))", "1|"},
        {"g.s=test_struct('a'); print(array_equals([method(g.s,100000)],[method(g.s,100000)]))", "0|"},
        {"print(method_get_index(method(undefined,100000))); print(method_get_index(5))", "100000|undefined|"},
        {"g.s=test_struct('a'); print(array_equals([method_get_self(method(g.s,100000))],[g.s])); "
         "print(method_get_self(method(undefined,100000)))",
         "1|undefined|"},
        // Offset -1, count -2: called with (3, 2); diff answers argument1 - argument0.
        {"print(method_call(method(undefined,100000),[1,2,3],-1,-2)); print(method_call(100000,[5,9]))", "-1|4|"},
        {"method_call(100000,5)", "E:method_call : argument 1 must be an array"},
    });
}

TEST_F(ReflectionTest, WeakReferencesDieAfterACollection) {
    EXPECT_EQ(Run("g.w=weak_ref_create(test_struct('x')); g.keep=test_struct('y'); g.k=weak_ref_create(g.keep); "
                  "print(weak_ref_alive(g.w)); print(weak_ref_alive(test_struct('z')))"),
              "1|undefined|");
    // The collection runs from C++ between two scripts, so no running main can still hold the
    // struct 'x'; 'y' survives through g.keep.
    GC_CollectAll();
    // Now g.w is dead and g.k alive, so [g.w,g.k] gives 1 and [g.w] gives 0. An array with
    // something other than a weak reference in it gives undefined, and so does a second argument
    // of 1 with a one-element array.
    EXPECT_EQ(Run("print(weak_ref_alive(g.w)); print(weak_ref_alive(g.k)); print(weak_ref_any_alive([g.w,g.k])); "
                  "print(weak_ref_any_alive([g.w])); print(weak_ref_any_alive([g.w,1])); "
                  "print(weak_ref_any_alive([g.k],1))"),
              "0|1|1|0|undefined|undefined|");
    Check({
        {"weak_ref_create(5)", "E:invalid argument passed to weak_ref_create"},
        {"weak_ref_any_alive(5)", "E:first argument to weak_ref_any_alive is not an array"},
    });
}

TEST_F(ReflectionTest, StructsByName) {
    // test_struct starts with one member called name, so adding n makes a count of 2. The post
    // setter answers the old value (4 when 5 is stored), the pre setter the new one (6). Removing
    // inherited from g.s leaves it readable, since it lives on the static struct g.p. The
    // struct_foreach row ends without a bar because script 100001 prints the member name alone.
    Check({
        {"g.s=test_struct('a'); struct_set(g.s,'n',4); print(struct_get(g.s,'n')); print(struct_exists(g.s,'n')); "
         "print(struct_exists(g.s,'zz')); print(variable_struct_get(g.s,'zz'))",
         "4|1|0|undefined|"},
        {"g.s=test_struct('a'); struct_set(g.s,'n',4); print(variable_struct_set_post(g.s,'n',5)); "
         "print(struct_get(g.s,'n')); print(variable_struct_set_pre(g.s,'n',6)); print(struct_get(g.s,'n'))",
         "4|5|6|6|"},
        {"g.s=test_struct('a'); struct_set(g.s,'n',1); print(struct_names_count(g.s)); struct_remove(g.s,'n'); "
         "print(struct_names_count(g.s)); print(struct_exists(g.s,'n')); print(struct_names_count(-55))",
         "2|1|0|-1|"},
        {"g.s=test_struct('a'); print(struct_get_names(g.s))", "[ \"name\" ]|"},
        {"print(variable_get_hash('@@Dispose@@')); g.s=test_struct('a'); struct_set(g.s,'q',3); "
         "print(struct_get_from_hash(g.s,variable_get_hash('q'))); struct_set_from_hash(g.s,variable_get_hash('q'),8); "
         "print(struct_get(g.s,'q'))",
         "-1|3|8|"},
        {"struct_set(test_struct('a'),'',1)", "E:variable_struct_set: illegal to use empty names"},
        {"variable_struct_set_pre(test_struct('a'),'',1)", "E:illegal to use empty names"},
        {"struct_set(test_struct('a'),'@@x',1)", "E:illegal to use internal names (names that start with @@)"},
        {"g.s=test_struct('a'); static_set(g.s,g.s)", "E:static_set :: infinite loop detected, unable to set"},
        {"g.p=test_struct('p'); struct_set(g.p,'inherited',1); g.s=test_struct('a'); static_set(g.s,g.p); "
         "print(struct_get(g.s,'inherited')); struct_remove(g.s,'inherited'); print(struct_get(g.s,'inherited')); "
         "print(array_equals([static_get(g.s)],[g.p]))",
         "1|1|1|"},
        {"struct_foreach(5,100001)", "E:struct_foreach :: argument 0 should be of type struct"},
        {"g.s=test_struct('a'); struct_foreach(g.s,100001)", "name"},
        {"variable_global_set('gv',3); print(variable_global_get('gv')); print(variable_global_exists('gv')); "
         "print(variable_global_exists('never_set_anywhere')); print(g.gv)",
         "3|1|0|3|"},
    });
}

// By-name reads and writes of a member the struct holds itself take a short
// way; everything else (members on the static struct, builtin-variable
// names, arrays, struct values, accessors, members never set) the general
// one. Both must give what the other would: each kind in and out, a member
// changing kind both ways, and the cases the short way leaves alone.
TEST_F(ReflectionTest, StructMembersByNameEveryWay) {
    // A member holding undefined still exists, so variable_struct_exists gives 1 in the first row.
    // In the third row the write of 2 creates a member on g.s itself that hides the static one,
    // which is why g.p still answers 1.
    Check({
        {"g.s=test_struct('a'); variable_struct_set(g.s,'m',1.5); print(variable_struct_get(g.s,'m')); "
         "variable_struct_set(g.s,'m','text'); print(variable_struct_get(g.s,'m')); "
         "variable_struct_set(g.s,'m',t_i64(7)); print(typeof(variable_struct_get(g.s,'m'))); "
         "variable_struct_set(g.s,'m',true); print(typeof(variable_struct_get(g.s,'m'))); "
         "variable_struct_set(g.s,'m',undefined); print(typeof(variable_struct_get(g.s,'m'))); "
         "print(variable_struct_exists(g.s,'m')); print(variable_struct_get(g.s,'never_a_member'))",
         "1.50|text|int64|bool|undefined|1|undefined|"},
        {"g.s=test_struct('a'); variable_struct_set(g.s,'m',[1,2]); print(variable_struct_get(g.s,'m')); "
         "variable_struct_set(g.s,'m',3); print(variable_struct_get(g.s,'m')); "
         "variable_struct_set(g.s,'m',[4]); print(variable_struct_get(g.s,'m')); "
         "g.t=test_struct('t'); variable_struct_set(g.s,'m',g.t); print(array_equals([variable_struct_get(g.s,'m')],[g.t])); "
         "variable_struct_set(g.s,'m','after'); print(variable_struct_get(g.s,'m'))",
         "[ 1,2 ]|3|[ 4 ]|1|after|"},
        {"g.p=test_struct('p'); variable_struct_set(g.p,'up',1); g.s=test_struct('a'); static_set(g.s,g.p); "
         "print(variable_struct_get(g.s,'up')); variable_struct_set(g.s,'up',2); print(variable_struct_get(g.s,'up')); "
         "print(variable_struct_get(g.p,'up'))",
         "1|2|1|"},
        {"g.s=test_struct('a'); variable_struct_set(g.s,'direction',5); print(variable_struct_get(g.s,'direction')); "
         "variable_struct_set(g.s,'direction','d'); print(variable_struct_get(g.s,'direction'))",
         "5|d|"},
        {"g.s=test_struct('a'); g.w=weak_ref_create(g.s); print(array_equals([variable_struct_get(g.w,'ref')],[g.s]))",
         "1|"},
    });
}

TEST_F(ReflectionTest, CloneKeepsSharingAndRebindsMethods) {
    // A depth of 0 hands back the same array (union length 1). A depth of 1 copies the outer array
    // (length 2) but shares the inner [2] (length 1). The method_call runs diff on 1 and 5, so 4
    // shows that the rebound method still works. In the last row both slots hold one new array: 1
    // between the slots, 2 against g.x.
    Check({
        // array_union of two one-element arrays is one element long exactly when both hold the same array.
        {"g.a=[1,[2]]; print(array_length(array_union([variable_clone(g.a,0)],[g.a]))); g.c=variable_clone(g.a,1); "
         "print(array_length(array_union([g.c],[g.a]))); "
         "print(array_length(array_union([array_get(g.c,1)],[array_get(g.a,1)])))",
         "1|2|1|"},
        // A self-referencing struct: the copy refers to the copy.
        {"g.s=test_struct('a'); struct_set(g.s,'me',g.s); g.c=variable_clone(g.s); "
         "print(array_equals([struct_get(g.c,'me')],[g.c])); print(array_equals([struct_get(g.c,'me')],[g.s]))",
         "1|0|"},
        // A method bound to the source is bound to the copy; one bound elsewhere keeps its self.
        {"g.s=test_struct('a'); g.o=test_struct('o'); struct_set(g.s,'f',method(g.s,100000)); "
         "struct_set(g.s,'h',method(g.o,100000)); g.c=variable_clone(g.s); "
         "print(array_equals([method_get_self(struct_get(g.c,'f'))],[g.c])); "
         "print(array_equals([method_get_self(struct_get(g.c,'h'))],[g.o])); "
         "print(method_call(struct_get(g.c,'f'),[1,5]))",
         "1|1|4|"},
        // Shared references keep their shape.
        {"g.x=[1]; g.c=variable_clone([g.x,g.x]); "
         "print(array_length(array_union([array_get(g.c,0)],[array_get(g.c,1)]))); "
         "print(array_length(array_union([array_get(g.c,0)],[g.x])))",
         "1|2|"},
    });
}

TEST_F(ReflectionTest, CloneOfAVeryDeepChainDoesNotExhaustTheStack) {
    // [[[...]]] 200000 levels deep, cloned with a depth larger than that.
    constexpr int kDepth = 200000;
    RValue top;
    ScriptArray* a = Array_Create();
    RValue_InitArray(&top, a);
    VM_GlobalObject()->AddValue("deep", &top, 7);
    // Each turn gives the current array a single item, a new empty array, and steps into it. The
    // length is set first because items[0] must exist before it is written. After the loop a is
    // the innermost array, which stays empty.
    for (int i = 0; i < kDepth; i++) {
        Array_SetLength(a, 1);
        ScriptArray* inner = Array_Create();
        RValue_InitArray(&a->items[0], inner);
        a = inner;
    }
    EXPECT_EQ(Run("g.c=variable_clone(g.deep,1000000); print(array_length(g.c))"), "1|");
    RValue* c = VM_GlobalObject()->FindMember("c");
    ASSERT_TRUE(c && c->Kind() == VALUE_ARRAY);
    int levels = 0;
    // Counts the arrays whose one item is again an array, in a loop instead of by recursion. The
    // innermost array is empty and not counted, so [[[]]] gives 2 and the full chain gives kDepth.
    for (ScriptArray* p = c->pArray; p && p->length == 1 && p->items[0].Kind() == VALUE_ARRAY; p = p->items[0].pArray)
        ++levels;
    EXPECT_EQ(levels, kDepth);
    // Unlink the chains level by level so no release or mark walks them deeply.
    for (const char* name : {"deep", "c"}) {
        RValue* cell = VM_GlobalObject()->FindMember(name);
        std::vector<ScriptArray*> links;
        // The links are gathered before the first one is cut, because overwriting items[0] takes
        // away the pointer to the next array.
        for (ScriptArray* p = cell->pArray; p && p->length == 1 && p->items[0].Kind() == VALUE_ARRAY;
             p = p->items[0].pArray)
            links.push_back(p);
        for (ScriptArray* p : links) RValue_InitReal(&p->items[0], 0);
    }
    // Comes after the cutting, so that releasing top meets an array holding a plain 0 and not a
    // chain 200000 deep.
    RValue_Free(&top);
}

TEST_F(ReflectionTest, CollectorSwitchesAndStatistics) {
    // A negative target time reads back as 0. The statistics struct has eight members and the
    // eight names listed are found in it, so it holds exactly those. num_objects_in_generation has
    // five entries, as many as num_generations reports.
    Check({
        {"gc_target_frame_time(-5); print(gc_get_target_frame_time())", "0|"},
        {"gc_target_frame_time(250); print(gc_get_target_frame_time())", "250|"},
        {"gc_enable(false); print(gc_is_enabled()); gc_enable(true); print(gc_is_enabled())", "0|1|"},
        {"g.s=gc_get_stats(); print(struct_names_count(g.s)); print(array_contains_ext(struct_get_names(g.s),"
         "['objects_touched','objects_collected','traversal_time','collection_time','gc_frame',"
         "'generation_collected','num_generations','num_objects_in_generation'],true)); "
         "print(array_length(struct_get(g.s,'num_objects_in_generation'))); print(struct_get(g.s,'num_generations'))",
         "8|1|5|5|"},
    });
}

TEST_F(ReflectionTest, DisabledCollectorStillHonoursARequest) {
    GC_CollectAll();
    EXPECT_EQ(Run("gc_enable(false); g.w=weak_ref_create(test_struct('x'))"), "");
    // With the collector switched off, fifty rounds must leave the unreferenced struct alone, so
    // the next check still reads 1.
    for (int i = 0; i < 50; i++) GC_Collect(-1);
    EXPECT_EQ(Run("print(weak_ref_alive(g.w))"), "1|");
    EXPECT_EQ(Run("gc_collect()"), "");
    // The requested collection may take several rounds. The loop stops once the reference reads 0
    // and gives up after fifty, so a collection that does not happen fails the check below instead
    // of hanging.
    for (int i = 0; i < 50 && Run("print(weak_ref_alive(g.w))") != "0|"; i++) GC_Collect(-1);
    EXPECT_EQ(Run("print(weak_ref_alive(g.w)); gc_enable(true)"), "0|");
    // The script above enables the collector in its last statement, which a script error would
    // skip; this call makes sure that later tests find it on.
    GC_SetScriptEnabled(true);
}

// Records every console write on its own.
struct WriteLog final : tagIConsole {
    std::vector<std::string> writes;
    bool IsReady() override { return true; }
    void Output(const char* fmt, ...) override {
        va_list ap;
        va_start(ap, fmt);
        char* p = nullptr;
        // vasprintf allocates a buffer as long as the text needs, so long pieces are recorded in
        // full. A negative result means failure, and then no entry is added.
        int n = vasprintf(&p, fmt, ap);
        va_end(ap);
        if (n >= 0) writes.emplace_back(p, size_t(n));
        free(p);
    }
};

TEST_F(ReflectionTest, DebugMessagesAndEvents) {
    // Placeholders go by index, so {0} may appear twice, and {3} stays as it stands when there is
    // one value. If the first argument is not a string, the others are ignored. The call stack
    // seen from main has two entries ending in 0; inside the stack script, one call deeper, it has
    // three.
    Check({
        {"show_debug_message('a{0}b{1}{0}', 5, 'x')", "a5bx5\n"},
        {"show_debug_message(5,'x')", "5\n"},
        {"show_debug_message('{0} and {3}', 1)", "1 and {3}\n"},
        {"show_debug_message_ext('{1}-{0}', [1,[2]])", "[ 2 ]-1\n"},
        {"show_debug_message_ext(5,[1])", "E:string_build_ext :: argument 0 is not a string"},
        {"show_debug_message_ext('x',1)", "E:string_build_ext :: argument 1 is not an array"},
        {"show_debug_overlay(true,undefined,10); print(is_debug_overlay_open()); show_debug_overlay(false); "
         "print(is_debug_overlay_open()); show_debug_log(true); print(is_debug_overlay_open())",
         "1|0|1|"},
        {"print(array_length(struct_get_names(debug_event('no such request'))))", "0|"},
        {"debug_event('CrashNow'); print(1)", "debug_event :: CrashNow is ignored\n1|"},
        {"print(struct_get(debug_event('GetUsedMem'),'usedMem'))", "-1|"},
        {"print(array_length(debug_get_callstack())); print(array_get(debug_get_callstack(),1))", "2|0|"},
        {"g.c=stack(); print(array_length(g.c)); print(array_get(g.c,2))", "3|0|"},
    });
    // The overlay row passes 10 as the third argument, and the scale kept is 4.0; the later calls
    // in that row leave it alone.
    EXPECT_EQ(g_DebugOverlay.scale, 4.0);
}

TEST_F(ReflectionTest, LongDebugMessagesGoOutIn1023BytePieces) {
    WriteLog log;
    tagIConsole* saved = g_pConsole;
    // The global pointer now refers to an object on this function's stack. It is put back before
    // the ASSERT, which leaves the test at once when it fails.
    g_pConsole = &log;
    std::string text(3000, 'q');
    Run("show_debug_message('" + text + "')");
    std::string exact(1024, 'w');
    Run("show_debug_message('" + exact + "')");
    g_pConsole = saved;
    // 3000 bytes make 1023 + 1023 + 954, with the newline in the last piece; the 1024-byte message
    // adds one write, four together. An ASSERT is used since the indexing below needs four
    // entries.
    ASSERT_EQ(log.writes.size(), 4u);
    EXPECT_EQ(log.writes[0].size(), 1023u);
    EXPECT_EQ(log.writes[1].size(), 1023u);
    EXPECT_EQ(log.writes[2], std::string(954, 'q') + "\n");
    EXPECT_EQ(log.writes[3], exact + "\n");  // exactly 1024 bytes: one write
}

TEST_F(ReflectionTest, ResourceCountsFillTheStructAndPrintUnlessQuiet) {
    Debug_SetResourceCounter(kResourceDsMap, [](ResourceCount* c) { *c = {3, 7, 16}; });
    // With true as second argument debug_event prints nothing itself, so the text holds just the
    // four prints. 3, 7 and 16 come from the counter installed above.
    EXPECT_EQ(Run("g.r=debug_event('ResourceCounts',true); print(struct_get(g.r,'mapCount')); "
                  "print(struct_get(g.r,'mapMaxIndex')); print(struct_get(g.r,'mapArrayAllocatedSize')); "
                  "print(struct_names_count(g.r))"),
              "3|7|16|41|");
    std::string loud = Run("debug_event('ResourceCounts')");
    Debug_SetResourceCounter(kResourceDsMap, nullptr);
    EXPECT_EQ(loud.rfind("Resource Counts\nDS Lists: 0\nDS Maps: 3\nDS Queues: 0\n", 0), 0u) << loud;
    EXPECT_NE(loud.find("Timelines: 0\n"), std::string::npos);
}

TEST_F(ReflectionTest, ExternalDefineChecksItsArguments) {
    // The fifth argument tells how many argument types follow, so a count of 2 with a single type
    // is refused. With five arguments, one string type (the 1) is enough for a refusal. Unknown
    // handles and names raise no error: external_call(-1) gives -1, the extension lookups 0 and
    // undefined.
    Check({
        {"external_define('x','f',0,0)", "E:Wrong number of arguments to external_define()"},
        {"external_define('x','f',0,0,2,0)", "E:Wrong number of arguments to external_define()"},
        {"external_define('x','f',0,0,17,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0)",
         "E:DLL functions can have at most 16 arguments"},
        {"external_define('x','f',0,0,5,0,0,1,0,0)",
         "E:DLL functions with more than 4 arguments cannot have string arguments"},
        {"print(external_call(-1))", "-1|"},
        {"print(extension_exists('nothing_here')); print(extension_get_version('nothing_here'))", "0|undefined|"},
        {"extension_exists()", "E:extension_exists() - requires one argument to be passed in"},
        {"extension_get_option_value('a')", "E:extension_get_option_value() - requires two arguments to be passed in"},
    });
}

}  // namespace

}  // namespace reflection_test
