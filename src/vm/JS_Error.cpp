// Error objects of the script language's error classes, their throw helpers
// and the builtin that installs the game's unhandled-exception handler. The
// pending exception, unwinding and the try hooks live with the interpreter
// (vm/VM_Try.cpp), whose frames they walk.
#include <cstring>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "vm/JS_Object.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/ValueCells.h"
#include "core/ValueText.h"
#include "vm/Script_Main.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Try.h"

void JS_CreateErrorObject(const char* className, ZQObjectBase* classPrototype, RValue* out, int32_t argc,
                          RValue* args) {
    JS_InitObject(out);
    if (out->Kind() != VALUE_OBJECT || !out->pObj) return;
    ZQObjectBase* err = out->pObj;
    GCRootScope root(err);
    // Without a class prototype the Object prototype stays: an error object
    // must keep its text form, or an uncaught one could not be reported.
    if (classPrototype) {
        err->m_prototype = classPrototype;
        GC_WriteBarrier(err, classPrototype);
    }
    err->m_className = "Error";
    err->m_flags |= OBJFLAG_EXTENSIBLE;
    const char* message = argc > 0 ? Arg_GetString(args, 0) : "";
    err->AddString("message", message ? message : "", 0);
    err->AddString("name", className, 0);
    char* stack = VM_GetCallStackText();
    err->AddString("callstack", stack ? stack : "", 0);
    KN_FREE(stack);
    // Slot 0: a constructor record whose "constructor" refers back.
    RValue ctor;
    RValue_InitUndefined(&ctor);
    JS_InitObject(&ctor);
    if (ctor.Kind() == VALUE_OBJECT && ctor.pObj) {
        GCRootScope rootCtor(ctor.pObj);
        ctor.pObj->AddObject("constructor", err, PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE);
        if (!err->m_slots) {
            ValueCells_NoteSlotsGained(err);
            err->m_slots = static_cast<RValue*>(KN_CALLOC(sizeof(RValue)));
            if (err->m_slots) {
                err->m_slotCount = err->m_slotCapacity = 1;
                RValue_InitUnset(&err->m_slots[0]);
            }
        }
        if (err->m_slots) {
            RValue_Release(&err->m_slots[0]);
            err->m_slots[0].pObj = ctor.pObj;
            err->m_slots[0].flags = PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE;
            err->m_slots[0].kind = VALUE_OBJECT;
            GC_WriteBarrier(err, ctor.pObj);
        }
    }
    RValue_Release(&ctor);
}

void JS_ThrowError(const char* className, const char* message) {
    RValue msg;
    RValue_InitUndefined(&msg);
    RValue_InitString(&msg, message ? message : "");
    RValue err;
    RValue_InitUndefined(&err);
    struct Cleanup {
        RValue* a;
        RValue* b;
        ~Cleanup() {
            RValue_Release(a);
            RValue_Release(b);
        }
    } cleanup{&msg, &err};
    JS_CreateErrorObject(className, nullptr, &err, 1, &msg);
    GCRootScope root(err.Kind() == VALUE_OBJECT ? err.pObj : nullptr);
    JS_Throw(err);
}

void JS_ThrowSyntaxError(const char* message) { JS_ThrowError("SyntaxError", message); }
void JS_ThrowRangeError(const char* message) { JS_ThrowError("RangeError", message); }
void JS_ThrowUnimplemented() { JS_ThrowError("ReferenceError", "unimplemented function"); }

void F_JS_SyntaxError(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    JS_CreateErrorObject("SyntaxError", nullptr, &result, argc, args);
}
void F_JS_RangeError(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    JS_CreateErrorObject("RangeError", nullptr, &result, argc, args);
}
void F_JS_ReferenceError(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    JS_CreateErrorObject("ReferenceError", nullptr, &result, argc, args);
}
void F_JS_TypeError(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    JS_CreateErrorObject("TypeError", nullptr, &result, argc, args);
}
void F_JS_URIError(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    JS_CreateErrorObject("URIError", nullptr, &result, argc, args);
}

void F_ExceptionUnhandledHandler(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    RValue arg;
    if (argc > 0) RValue_Copy(&arg, &args[0]);
    else RValue_InitUnset(&arg);
    struct Cleanup {
        RValue* v;
        ~Cleanup() { RValue_Release(v); }
    } cleanup{&arg};
    switch (arg.Kind()) {
    case VALUE_REAL:
    case VALUE_INT32:
    case VALUE_INT64:
    case VALUE_BOOL: {
        int32_t f = RValue_ToInt32(&arg);
        // Script_Exists takes the function number itself: it removes the
        // script offset once, so a number of 200000 and up names no script.
        bool valid = f >= 0 && (f < g_BuiltinTable.count || (f >= 100000 && Script_Exists(f)));
        if (!valid) {
            Error_Raise("attempting to call invalid function with script index %d", f);
            return;
        }
        RValue fn;
        RValue_InitUndefined(&fn);
        if (f >= 100000) JS_MakeScriptFunction(&fn, f - 100000, nullptr);
        else RValue_InitMethod(&fn, g_BuiltinTable.entries[f].handler, nullptr);
        RValue_Release(&arg);
        arg = fn;
        break;
    }
    case VALUE_UNDEFINED: break;
    case VALUE_OBJECT:
        if (!JS_IsFunctionObject(arg.pObj)) {
            Error_Raise("argument needs to be callable");
            return;
        }
        break;
    case VALUE_STRING:
    case VALUE_NULL:
    case VALUE_REF:
    case VALUE_UNSET: Error_Raise("argument needs to be callable"); return;
    default:
        Error_Raise("unhandled type for JS_IsCallable %d", (int)arg.Kind());
        Error_Raise("argument needs to be callable");
        return;
    }
    RValue old = g_UnhandledExceptionHandler;
    if (old.Kind() == VALUE_OBJECT && old.pObj && old.pObj != (arg.Kind() == VALUE_OBJECT ? arg.pObj : nullptr))
        GC_RemoveRoot(old.pObj);
    if (arg.Kind() == VALUE_OBJECT && arg.pObj) {
        GC_AddRoot(arg.pObj);
        JS_GetObjectPrototype();  // registers the root provider that also keeps the handler
    }
    RValue_Release(&result);
    // The old handler's reference moves to the result. No handler yet
    // answers undefined: an unset result would be an error for the caller
    // that discards it.
    if (old.Kind() == VALUE_UNSET) RValue_InitUndefined(&result);
    else result = old;
    RValue_Copy(&g_UnhandledExceptionHandler, &arg);
}
