// Script and timeline builtins: whether a script exists and its name, calling
// a builtin or script by number with an argument list or part of an array,
// and making and editing timelines and their moments.
#include "builtins/Function_Script.h"

#include <vector>

#include "builtins/Function_Types.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/ObjectBase.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"
#include "game/TimeLine_Main.h"
#include "vm/Script_Main.h"
#include "vm/Script_Prepare.h"

namespace {

// Lets scripts call functions by number or method value, and edit timelines. FunctionArg reduces a
// callable argument to one function number, and CallFunction sends it to the builtin table or to a
// script, depending on which side of kFunctionScriptBase it lies. script_execute passes its own
// trailing arguments, while script_execute_ext first copies a slice of an array. The timeline
// handlers look up a CTimeLine by number and call one operation on it, doing nothing or returning
// a fixed value when there is none.
bool IsMethod(const RValue& v) {
    return v.Kind() == VALUE_OBJECT && v.pObj && v.pObj->m_objectKind == OBJECT_KIND_SCRIPTREF;
}

// The function number of a script argument: a method value, or a script
// reference or number (range not checked here: the callers decide).
int32_t FunctionArg(const RValue* args, int32_t i) {
    if (IsMethod(args[i])) return Method_GetFunctionIndex(args[i].pObj);
    return Arg_GetRef(args, i, REFTYPE_SCRIPT, Script_Count(), nullptr, true, false);
}

// Calls function number `fn` with argc values; the result replaces `result`.
void CallFunction(int32_t fn, RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* values) {
    // Numbers below kFunctionScriptBase index the builtin table. Anything negative, beyond the
    // table, or naming no script falls through to the error at the end.
    if (fn >= 0 && fn < kFunctionScriptBase && fn < g_BuiltinTable.count) {
        Builtin_Call(fn, result, self, other, argc, values);
        return;
    }
    if (fn >= kFunctionScriptBase && Script_Exists(fn)) {
        // The script writes into a fresh undefined value, so a script that returns nothing gives
        // undefined. The caller's old result is released only after the call, and r is then handed
        // over without a release of its own.
        RValue r;
        RValue_InitUndefined(&r);
        ScriptArguments a{argc, values};
        Script_Perform(fn, self, other, argc, &r, &a);
        RValue_Release(&result);
        result = r;
        return;
    }
    Error_Raise("Trying to execute non-existing script.");
}

void F_ScriptExists(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t s = Arg_GetRef(args, 0, REFTYPE_SCRIPT, Script_Count(), nullptr, true, true);
    RValue_InitReal(&result, (s >= 0 && Script_Exists(s)) ? 1 : 0);
}

void F_ScriptGetName(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    if (IsMethod(args[0])) {
        const int32_t fn = Method_GetFunctionIndex(args[0].pObj);
        if (fn >= kFunctionScriptBase && Script_Exists(fn)) RValue_InitString(&result, Script_GetShortName(fn));
        else if (fn >= 0 && fn < g_BuiltinTable.count) RValue_InitString(&result, g_BuiltinTable.entries[fn].name);
        return;
    }
    const int32_t fn = Arg_GetRef(args, 0, REFTYPE_SCRIPT, Script_Count(), nullptr, true, false);
    // A negative number has no function and reads "<undefined>"; one below the script base but
    // past the builtin table reads "<unknown>".
    if (fn < 0) RValue_InitString(&result, "<undefined>");
    else if (fn < kFunctionScriptBase)
        RValue_InitString(&result, fn < g_BuiltinTable.count ? g_BuiltinTable.entries[fn].name : "<unknown>");
    else RValue_InitString(&result, Script_GetShortName(fn));
}

void F_ScriptExecute(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
    if (argc < 1) {
        Error_Raise("Trying to execute non-existing script.");
        return;
    }
    // The first argument is the function itself, so the callee sees the values from args + 1 and a
    // count one lower.
    CallFunction(FunctionArg(args, 0), result, self, other, argc - 1, args + 1);
}

void F_ScriptExecuteExt(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
    RValue* items = nullptr;
    int32_t length = 0;
    // Only noted here; the error for a wrong type comes after the offset check, so a non-array
    // with an offset of 1 reports the offset, being measured against a length of 0.
    const bool isArray = argc >= 2 && args[1].Kind() == VALUE_ARRAY && args[1].pArray;
    if (isArray) {
        items = args[1].pArray->items;
        length = items ? args[1].pArray->length : 0;
    }
    if (argc >= 3) {
        const int32_t offset = Arg_GetInt32(args, 2);
        // An offset equal to the length is allowed and passes no values.
        if (offset < 0 || offset > length) {
            Error_Raise("array base offset %d is out of range 0..%d", offset, length);
            return;
        }
        length -= offset;
        if (items) items += offset;
    }
    if (argc >= 4) {
        const int32_t count = Arg_GetInt32(args, 3);
        // The count can only shorten the slice. With 5 items and an offset of 2, three remain: a
        // count of 10 still passes 3, and a count of 2 passes 2.
        if (count < length) length = count;
    }
    if (argc >= 2 && !isArray) {
        Error_Raise("script_execute_ext : argument 2 is not an array");
        return;
    }
    // A negative count passes nothing.
    if (length < 0 || !items) length = 0;
    const int32_t fn = argc >= 1 ? FunctionArg(args, 0) : -1;
    std::vector<RValue> list((size_t)length);
    // The callee works on copies, so it may change or shrink the source array during the call.
    for (int32_t i = 0; i < length; i++) RValue_Copy(&list[(size_t)i], &items[i]);
    // Declared after the list, so it is destroyed first and releases the values while the vector
    // still holds them.
    struct Release {
        std::vector<RValue>& v;
        ~Release() {
            for (RValue& x : v) RValue_Release(&x);
        }
    } release{list};
    CallFunction(fn, result, self, other, length, list.data());
}

// Timelines.

int32_t TimelineArg(const RValue* args, int32_t i) {
    return Arg_GetRef(args, i, REFTYPE_TIMELINE, TimeLine_Count(), nullptr, false, false);
}

void F_TimelineExists(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t t = Arg_GetRef(args, 0, REFTYPE_TIMELINE, TimeLine_Count(), nullptr, true, true);
    RValue_InitBool(&result, TimeLine_Exists(t));
}

void F_TimelineGetName(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t t = Arg_GetRef(args, 0, REFTYPE_TIMELINE, TimeLine_Count(), nullptr, true, false);
    const char* name = TimeLine_Exists(t) ? TimeLine_GetName(t) : nullptr;
    RValue_InitString(&result, name ? name : "<undefined>");
}

void F_TimelineAdd(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_InitRef(&result, REFTYPE_TIMELINE, TimeLine_Add());
}

void F_TimelineDelete(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t t = TimelineArg(args, 0);
    // The result is set to 0 before the existence test, so it has a value on the error path too.
    RValue_InitReal(&result, 0);
    if (!TimeLine_Exists(t)) {
        Error_Raise("Trying to delete non-existing timeline.");
        return;
    }
    RValue_InitReal(&result, TimeLine_Delete(t) ? 1 : 0);
}

void F_TimelineMomentClear(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t t = TimelineArg(args, 0);
    const int32_t step = Arg_GetInt32(args, 1);
    if (CTimeLine* tl = TimeLine_Get(t)) tl->ClearMoment(step);
}

void F_TimelineClear(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    if (CTimeLine* tl = TimeLine_Get(TimelineArg(args, 0))) tl->Clear();
}

void F_TimelineSize(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    CTimeLine* tl = TimeLine_Get(TimelineArg(args, 0));
    RValue_InitReal(&result, tl ? tl->GetMomentCount() : -1);
}

void F_TimelineMaxMoment(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    // Gives -1 for no timeline, 0 for an empty one, and otherwise the time of the last moment.
    // That is the highest step only as long as the timeline keeps its moments in ascending order.
    CTimeLine* tl = TimeLine_Get(TimelineArg(args, 0));
    if (!tl) RValue_InitReal(&result, -1);
    else if (tl->GetMomentCount() == 0) RValue_InitReal(&result, 0);
    else RValue_InitReal(&result, tl->GetMomentTime(tl->GetMomentCount() - 1));
}

void F_TimelineMomentAddScript(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t t = TimelineArg(args, 0);
    const int32_t step = Arg_GetInt32(args, 1);
    // A method value is reduced to its function number; any other value is read as a plain number.
    // Whether that function exists is not tested here.
    const int32_t script = IsMethod(args[2]) ? Method_GetFunctionIndex(args[2].pObj) : Arg_GetInt32(args, 2);
    if (CTimeLine* tl = TimeLine_Get(t)) tl->SetMomentScript(step, script);
}

const BuiltinImpl kFunctionScriptImpls[] = {
    {"script_exists", F_ScriptExists},
    {"script_get_name", F_ScriptGetName},
    {"script_execute", F_ScriptExecute},
    {"script_execute_ext", F_ScriptExecuteExt},
    {"timeline_exists", F_TimelineExists},
    {"timeline_get_name", F_TimelineGetName},
    {"timeline_add", F_TimelineAdd},
    {"timeline_delete", F_TimelineDelete},
    {"timeline_moment_clear", F_TimelineMomentClear},
    {"timeline_clear", F_TimelineClear},
    {"timeline_size", F_TimelineSize},
    {"timeline_max_moment", F_TimelineMaxMoment},
    {"timeline_moment_add_script", F_TimelineMomentAddScript},
};

}  // namespace

void Script_ProvideBuiltins() { Builtin_Provide(kFunctionScriptImpls); }
