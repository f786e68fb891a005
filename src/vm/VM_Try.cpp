// Script exceptions inside the VM: the pending exception, unwinding to the
// nearest try record and the try hook builtins.
#include "vm/VM_Try.h"

#include <cstring>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/JSConvert.h"
#include "vm/JS_Object.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/ValueText.h"
#include "vm/VM_Error.h"
#include "vm/VM_Internal.h"

// The pending value keeps its own reference while a handler runs, so that F_FinishFinally can
// throw it on. F_FinishCatch, or JS_Unwind when it finds no handler, empties it and clears the
// flag.
RValue g_PendingException = {{0}, 0, VALUE_UNSET};
bool g_ExceptionPending = false;

namespace {

void SetPending(const RValue& v) {
    RValue_Assign(&g_PendingException, &v);
    g_ExceptionPending = true;
}

// Resume at the first try handler found from the current context outwards.
bool UnwindToHandler() {
    // Contexts are searched innermost first. In each, frames are popped until one holds a try
    // record or the depth reaches 0, so the resumed frame is on top when Jump runs.
    for (VMExec* c = g_pCurrentExec; c; c = c->prev) {
        if (!c->frame) continue;
        if (c->frame->tag != kVMFrameTag) __builtin_trap();
        while (c->depth > 0 && !c->frame->tryRecords) VM_PopFrame(c);
        VMTryRecord* r = c->frame->tryRecords;
        if (!r) continue;
        // The catch position wins and finally is the fallback: 120 and 200 resume at 120, -1 and
        // 200 at 200.
        int32_t pos = r->catchPos != -1 ? r->catchPos : r->finallyPos;
        if (pos == -1) continue;
        c->Jump(pos);
        c->self = r->self;
        c->other = r->other;
        g_VMResume.pending = true;
        g_VMResume.target = c;
        g_VMResume.stackPos = r->stackPos;
        // The copy is not released here: its 16 bytes pass to g_VMResume.value, which then holds a
        // reference apart from the pending one.
        RValue v;
        RValue_Copy(&v, &g_PendingException);
        std::memcpy(g_VMResume.value, &v, 16);
        g_VMResume.argsDist = r->args;
        g_VMResume.argc = r->argc;
        g_VMResume.rootDepth = r->rootDepth;
        return true;
    }
    return false;
}

} // namespace

void JS_Unwind() {
    // The check comes first because UnwindToHandler pops frames as it searches; without a handler
    // they stay in place for the error below.
    if (VM_HasTryHandlerFrom(g_pCurrentExec) && UnwindToHandler()) return;
    g_VMResume.pending = false;
    g_ExceptionPending = false;
    // Moves the value out without touching its reference count, so v is the sole owner and each
    // path below must release it.
    RValue v = g_PendingException;
    RValue_InitUnset(&g_PendingException);
    ZQObjectBase* o = v.Kind() == VALUE_OBJECT ? v.pObj : nullptr;
    if (o && o->m_className && std::strcmp(o->m_className, "ZQKNLException") == 0) {
        ZQKNLException e(v);
        // Must come after e is built from v and before the throw, since nothing after the throw
        // runs.
        RValue_Release(&v);
        throw e;
    }
    RValue s;
    RValue_InitUndefined(&s);
    if (F_JS_ToString(s, v) == 0 && s.Kind() == VALUE_STRING) {
        RValue* cs = o ? o->FindMember("callstack") : nullptr;
        std::string text = RValue_StringText(&s);
        RValue_Release(&s);
        if (cs && cs->Kind() == VALUE_STRING) {
            // cs points into the thrown object, so its text is copied before v is released.
            std::string stack = RValue_StringText(cs);
            RValue_Release(&v);
            Error_Raise("Unable to find a handler for exception %s\n%s\n", text.c_str(), stack.c_str());
        } else {
            RValue_Release(&v);
            Error_Raise("Unable to find a handler for exception %s\n", text.c_str());
        }
        return;
    }
    RValue_Release(&s);
    // A value without a usable text form (an error object made before the
    // struct runtime has its prototypes) is still reported by its message:
    // an uncaught exception never passes silently.
    RValue* m = o ? o->FindMember("message") : nullptr;
    std::string text = (m && m->Kind() == VALUE_STRING && RValue_StringText(m)) ? RValue_StringText(m) : "[unknown]";
    RValue_Release(&v);
    Error_Raise("Unable to find a handler for exception %s\n", text.c_str());
}

// With a handler found this returns normally, with g_VMResume.pending set; callers must expect the
// code after the call to run.
void JS_Throw(const RValue& value) {
    SetPending(value);
    JS_Unwind();
}

// Reference errors are error objects of the struct runtime, thrown through
// the unwinding above.
void JS_ThrowReferenceError(const char* message) { JS_ThrowError("ReferenceError", message); }

// Goes straight to Error_Raise without setting the pending exception here. The "%s" keeps percent
// signs in the message from being read as a format.
void JS_ThrowTypeError(const char* message) { Error_Raise("%s", message); }

// ---------------------------------------------------------------------------
// Hook builtins.

void F_TryHook(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
    VMExec* ctx = g_pCurrentExec;
    if (!ctx || !ctx->frame) return;
    if (ctx->frame->tag != kVMFrameTag) __builtin_trap();
    auto* r = static_cast<VMTryRecord*>(KN_ALLOC(sizeof(VMTryRecord)));
    if (!r) return;
    // A missing or non-numeric argument gives -1, which the unwinder reads as no such position.
    auto asInt = [&](int i) -> int32_t {
        if (i >= argc) return -1;
        const RValue& v = args[i];
        switch (v.Kind()) {
        case VALUE_INT32: return v.v32;
        case VALUE_INT64: return (int32_t)v.v64;
        case VALUE_REAL: case VALUE_BOOL: return Real_TruncateToInt32(v.val);
        default: return -1;
        }
    };
    r->self = self;
    r->other = other;
    // The saved stack position lies past the hook's own arguments: with builtinArgsEnd unset and
    // two 16-byte arguments, 32 bytes above args.
    uint8_t* end = ctx->builtinArgsEnd ? ctx->builtinArgsEnd : reinterpret_cast<uint8_t*>(args + argc);
    r->stackPos = VM_DistFromTop(ctx, end);
    r->catchPos = asInt(0);
    r->finallyPos = asInt(1);
    r->argc = ctx->argc;
    r->args = VM_DistFromTop(ctx, ctx->args);
    r->rootDepth = GC_RootDepth() - 1;
    // Records are linked innermost first, and the head is the one UnwindToHandler uses.
    r->next = ctx->frame->tryRecords;
    ctx->frame->tryRecords = r;
    // A frame that has held try records returns through the general road
    // (which frees what is left of them), so the lean return tests one word.
    ctx->frame->slow = 1;
}

void F_TryUnhook(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
    VMExec* ctx = g_pCurrentExec;
    if (!ctx || !ctx->frame) return;
    if (ctx->frame->tag != kVMFrameTag) __builtin_trap();
    // Unwinding leaves the record it resumes at linked, so this hook must run before a later throw
    // in the same frame can reach an outer record.
    VMTryRecord* r = ctx->frame->tryRecords;
    if (!r) return;
    ctx->self = r->self;
    ctx->other = r->other;
    ctx->frame->tryRecords = r->next;
    KN_FREE(r);
}

void F_Throw(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    RValue u;
    RValue_InitUndefined(&u);
    JS_Throw(argc > 0 ? args[0] : u);
}

void F_FinishCatch(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
    // With the flag cleared, a following F_FinishFinally does nothing and the code runs on.
    g_ExceptionPending = false;
    RValue_FreeToUnset(&g_PendingException);
    g_VMResume.target = nullptr;
}

void F_FinishFinally(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    if (!g_ExceptionPending) return;
    // JS_Unwind may post a resume or empty the pending value, so the copy is taken first; result
    // then takes over its reference.
    RValue keep;
    RValue_Copy(&keep, &g_PendingException);
    JS_Unwind();
    RValue_Release(&result);
    result = keep;
}

void F_Print(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 1) return;
    // Script text: printed as it is, never used as a format.
    const char* text = Arg_GetString(args, 0);
    g_pConsole->Output("%s", text ? text : "");
}

void VM_RegisterHookBuiltins() {
    struct Row {
        const char* name;
        BuiltinHandler fn;
        int32_t argc;
    };
    static const Row rows[] = {
        {"@@try_hook@@", F_TryHook, 2},       {"@@try_unhook@@", F_TryUnhook, 0},
        {"@@throw@@", F_Throw, 1},            {"@@finish_catch@@", F_FinishCatch, 0},
        {"@@finish_finally@@", F_FinishFinally, 0}, {"$PRINT", F_Print, 1},
    };
    for (const Row& r : rows) {
        int32_t f;
        // Names already registered keep their handler, so calling this again is harmless.
        if (!Builtin_Find(r.name, &f)) Builtin_Register(r.name, r.fn, r.argc, 0);
    }
}
