// A script reference handed to a builtin as a function names the script by
// its function number (100000 plus the script's slot), as a pushed
// reference carries it.
#include <gtest/gtest.h>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Nursery.h"
#include "core/RValue.h"

namespace {

TEST(ScriptRefArg, ScriptReferenceBecomesMethodOfThatScript) {
    Builtin_Clear();
    static double seen;
    seen = -1;
    Builtin_Register("method", [](RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
        seen = args[1].val;
        RValue_InitUndefined(&result);
    }, 2, 0);
    FunctionLookups saved = g_FunctionLookups;
    g_FunctionLookups.scriptExists = [](int32_t n) { return n == 3; };
    RValue args[1];
    RValue_InitRef(&args[0], REFTYPE_SCRIPT, 100003);
    ASSERT_NE(Arg_GetMethodOrFunction(args, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(seen, 100003.0);
    g_FunctionLookups = saved;
    Builtin_Clear();
    Nursery_Reset();
}

}  // namespace
