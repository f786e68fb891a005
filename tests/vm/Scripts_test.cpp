// Script numbers: which numbers name a script, and a handler set by number.
#include <string>

#include "VmTestUtil.h"
#include "vm/JS_Object.h"
#include "vm/Script_Main.h"

namespace {

const char* kTwoScripts = R"(
.code knl_Script_first script
    push.i.e 0
    popz.i
.end
.code knl_Script_second script
    push.i.e 0
    popz.i
.end
)";

TEST_F(VmTest, ScriptNumbersNameOnlyTheTable) {
    Load(kTwoScripts);
    ASSERT_EQ(Script_Count(), 2);
    struct Case {
        int32_t index;
        bool exists;
    } cases[] = {
        {0, true},       {1, true},       {100000, true},  {100001, true},  {2, false},
        {100002, false}, {-1, false},     {99999, false},  {200000, false}, {200001, false},
        {300001, false}, {INT32_MAX, false},
    };
    for (const Case& c : cases) EXPECT_EQ(Script_Exists(c.index), c.exists) << c.index;
    // Function numbers as values: 100000 + i calls script i, nothing past it.
    for (int32_t f : {100000, 100001, 100002, 200000, 200001}) {
        RValue v;
        RValue_InitReal(&v, f);
        EXPECT_EQ(VM_IsCallable(&v), f < 100002) << f;
    }
}

// The unhandled-exception handler given as a number: 100000 + i for a script,
// anything else past the builtins is refused and the old handler stays.
TEST_F(VmTest, UnhandledHandlerByNumberAcceptsOnlyScripts) {
    int32_t f;
    if (!Builtin_Find("exception_unhandled_handler", &f)) JS_RegisterBuiltins();
    Load(std::string(kTwoScripts) + R"(
.code set_script
    push.i 100001
    conv.i.v
    call.i exception_unhandled_handler 1
    popz.v
.end
.code set_past
    push.i 200001
    conv.i.v
    call.i exception_unhandled_handler 1
    popz.v
.end
)");
    auto run = [&](const char* unit) -> std::string {
        RValue r;
        RValue_InitUndefined(&r);
        std::string res = "ok";
        try {
            prog.Run(unit, &r);
        } catch (ZQKNLException& e) {
            res = VmTest_ErrorMessage(e);
        }
        RValue_Release(&r);
        return res;
    };
    EXPECT_EQ(run("set_script"), "ok");
    ASSERT_EQ(g_UnhandledExceptionHandler.Kind(), (uint32_t)VALUE_OBJECT);
    ZQObjectBase* handler = g_UnhandledExceptionHandler.pObj;
    std::string r = run("set_past");
    EXPECT_NE(r.find("attempting to call invalid function with script index 200001"), std::string::npos) << r;
    EXPECT_EQ(g_UnhandledExceptionHandler.Kind() == VALUE_OBJECT ? g_UnhandledExceptionHandler.pObj : nullptr,
              handler);
    // Back to no handler, as the next test expects.
    RValue undef, old;
    RValue_InitUndefined(&undef);
    RValue_InitUndefined(&old);
    F_ExceptionUnhandledHandler(old, nullptr, nullptr, 1, &undef);
    RValue_Release(&old);
    RValue_Release(&g_UnhandledExceptionHandler);
    RValue_InitUnset(&g_UnhandledExceptionHandler);
}

}  // namespace
