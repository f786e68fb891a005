// Runtime errors the VM locates (code unit, line, call stack), their
// reports, script exceptions and the unhandled-exception path.
#include "vm/VM_Error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Error_Raise.h"
#include "core/GCObjects.h"
#include "core/JSConvert.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/ProcessEnd.h"
#include "core/ScriptArray.h"
#include "core/StringBuilder.h"
#include "vm/Code_Main.h"
#include "vm/LineTable.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Internal.h"
#include "vm/VM_Try.h"

// Turns runtime errors into located text reports and either throws them to script code or shows
// them and moves towards ending the game. Error_Fatal and the core's raise hook both lead to
// Error_Report, which walks the running contexts and frames, builds the text, and then throws a
// ZQKNLException when g_VMThrowErrors is set, or passes the text to Error_Show. A script exception
// that escapes VM_Guarded arrives at Error_UnhandledException, which runs the game's handler or
// formats the value for Error_Show, then ends the process. The paths share g_ErrorLocation, the
// hooks of g_VMErrorHost and the flags that suppress or latch errors. VM_InstallErrorHandler has
// to run before errors raised by the core can take this path.
VMErrorLocation g_ErrorLocation = {-1, 0, 0, 0, 0, nullptr, nullptr};
VMErrorHost g_VMErrorHost = {};
bool g_FatalErrorShown = false;
bool g_ErrorFlag = false;
SharedString* g_pLastErrorText = nullptr;
RValue g_UnhandledExceptionHandler = {{0}, 0, VALUE_UNSET};

// ---------------------------------------------------------------------------
ZQKNLException::ZQKNLException(const RValue& v) { RValue_Copy(&m_value, &v); }
ZQKNLException::ZQKNLException(const ZQKNLException& o) { RValue_Copy(&m_value, &o.m_value); }
// Uses assign where the constructors use copy, because the target here already holds a value.
ZQKNLException& ZQKNLException::operator=(const ZQKNLException& o) {
    RValue_Assign(&m_value, &o.m_value);
    return *this;
}
ZQKNLException::~ZQKNLException() { RValue_Release(&m_value); }

// ---------------------------------------------------------------------------
TErrStreamConsole::TErrStreamConsole() {
    m_capacity = 102400;
    m_pBuffer = static_cast<char*>(MemoryManager::Alloc(m_capacity, "Files/Code/VM_Exec", 1266, false));
    m_length = 0;
    if (m_pBuffer) m_pBuffer[0] = 0;
}

TErrStreamConsole::~TErrStreamConsole() { KN_FREE(m_pBuffer); }

// Formats into a stack buffer first, so one call adds at most 16383 characters and longer text is
// cut. When the buffer could not be allocated or grown, the new text is dropped and what was
// collected before stays intact.
void TErrStreamConsole::Output(const char* fmt, ...) {
    char tmp[16384];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    uint32_t n = (uint32_t)std::strlen(tmp);
    if (!m_pBuffer) return;
    // The margin of 2 keeps room for the terminator. With 102000 characters held and 500 to add,
    // 102502 reaches the capacity of 102400, so the buffer grows to 102400 + 500 + 1024 = 103924.
    if (m_length + n + 2 >= m_capacity) {
        uint32_t cap = m_capacity + n + 1024;
        char* nb = static_cast<char*>(MemoryManager::ReAlloc(m_pBuffer, cap, "Files/Code/VM_Exec", 1281));
        if (!nb) return;
        m_pBuffer = nb;
        m_capacity = cap;
    }
    std::memcpy(m_pBuffer + m_length, tmp, n + 1);
    m_length += n;
}

// ---------------------------------------------------------------------------
void Console_Printf(const char* fmt, ...) {
    // Native extensions call this through their interface table: a null
    // format prints nothing rather than crash.
    if (!fmt) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_pConsole->Output("%s", buf);
}

namespace {

const char* ObjectName(int32_t i) {
    const char* s = g_VMErrorHost.objectName ? g_VMErrorHost.objectName(i) : nullptr;
    return s ? s : "<undefined>";
}

// The host's text wins when it gives one. Alarm and step texts are built in one static buffer, so
// the returned pointer is good only until the next such call; type 2 with subtype 3 gives "Alarm
// Event for alarm 3".
const char* EventDescription(int32_t type, int32_t sub) {
    if (g_VMErrorHost.eventDescription) {
        const char* s = g_VMErrorHost.eventDescription(type, sub);
        if (s) return s;
    }
    static char buf[512];
    switch (type) {
    case 0: return "Create Event";
    case 1: return "Destroy Event";
    case 2: std::snprintf(buf, sizeof buf, "Alarm Event for alarm %d", sub); return buf;
    case 3: std::snprintf(buf, sizeof buf, " Step Event%d", sub); return buf;
    case 8: return "Draw Event";
    case 14: return "PreCreate Event";
    default: return "<Unknown Event>";
    }
}

// Line of a position in a context's current code (-1 without line information),
// with the "#line" name when there is one.
int LineOf(VMBuffer* lineInfo, const char* source, int32_t offset, std::string* fn) {
    const LineTableEntry* e = LineTable_Find(lineInfo, offset);
    if (!e) return -1;
    char* name = nullptr;
    // The name is asked for only when the caller wants it, since a returned name is an allocation
    // that has to be freed here.
    int line = LineTable_GetLine(e, source, fn ? &name : nullptr);
    if (name) {
        *fn = name;
        KN_FREE(name);
    }
    return line;
}

// Reads the action number from the digits that end a code name starting with "knl_Object_": a name
// ending in "_12" gives 12. Other names, and names without trailing digits, keep the fallback, so
// callers can chain calls and pass the last result back in.
int ActionFromName(const std::string& fn, int fallback) {
    if (fn.rfind("knl_Object_", 0) != 0) return fallback;
    size_t e = fn.size();
    size_t s = e;
    while (s > 0 && fn[s - 1] >= '0' && fn[s - 1] <= '9') s--;
    if (s == e) return fallback;
    return std::atoi(fn.c_str() + s);
}

// A frame without the expected tag means the script stack is damaged; trapping here stops the
// process before the walk follows a bad callerFrame pointer.
void CheckTag(const VMFrame* f) {
    if (f && f->tag != kVMFrameTag) __builtin_trap();
}

void RaiseHandler(const char* message) { Error_Report(message, true, false); }

[[noreturn]] void EndProcess(int code) { ProcessEnd_Exit(code); }

} // namespace

void VM_InstallErrorHandler() { Error_SetReportHandler(RaiseHandler); }

// Can return to its caller, but only while errors are suppressed; instruction handlers therefore
// still have to hand back a usable stack pointer after calling it.
void Error_Fatal(VMExec* ctx, const char* fmt, ...) {
    g_ErrorOccurred = true;
    if (g_ErrorsSuppressed) {
        if (ctx) {
            // Both fields are needed to stop the run loop: the index past the last instruction
            // sends its reload to the end path, and finished makes that path return instead of
            // popping a frame and going on in the caller.
            ctx->finished = true;
            ctx->index = ctx->NumInsns();
        }
        return;
    }
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    Error_Report(buf, true, false);
    // Reached when Error_Report showed the error rather than throwing it. With g_VMThrowErrors
    // set, the exception leaves from the line above and the process goes on.
    EndProcess(-1);
}

// With noThrow false and g_VMThrowErrors set, this leaves by a C++ exception and Error_Show is not
// called, so the fatal argument plays no part then. Without a running context the report has no
// code line, the line is -1 and the script name is "unknown".
void Error_Report(const char* message, bool fatal, bool noThrow) {
    VMExec* ctx = g_pCurrentExec;
    if (ctx) CheckTag(ctx->frame);
    int action = g_ErrorLocation.actionBase + 1;
    std::string fn;
    int line = -1;
    if (ctx && ctx->LineInfo()) {
        line = LineOf(ctx->LineInfo(), ctx->Source(), ctx->Current(), &fn);
        action = ActionFromName(fn, action);
    }
    // Call-stack lines, newest first.
    std::vector<std::string> lines;
    char tmp[1024];
    for (VMExec* c = ctx; c; c = c->prev) {
        std::string cfn;
        int cl = c->LineInfo() ? LineOf(c->LineInfo(), c->Source(), c->Current(), &cfn) : -1;
        std::snprintf(tmp, sizeof tmp, "%s (line %d)", !cfn.empty() ? cfn.c_str() : (c->Name() ? c->Name() : ""), cl);
        lines.emplace_back(tmp);
        VMFrame* f = c->frame;
        // CallCodeImpl raises depth by one for each frame it pushes, so depth bounds the walk to
        // the calls made within this context; the outer loop then goes on to the context that was
        // running before it.
        for (int d = 0; d < c->depth && f; d++) {
            CheckTag(f);
            if (f->CallerLineInfo()) {
                std::string ffn;
                // The frame keeps the caller's next position, so one is taken off to find the line
                // of the call itself and not of what follows it; 0 is the floor.
                int32_t at = f->CallerPc() > 0 ? f->CallerPc() - 1 : 0;
                int fl = LineOf(f->CallerLineInfo(), f->CallerSource(), at, &ffn);
                const LineTableEntry* e = LineTable_Find(f->CallerLineInfo(), at);
                std::snprintf(tmp, sizeof tmp, "%s (line %d) - %s",
                              !ffn.empty() ? ffn.c_str() : (f->CallerName() ? f->CallerName() : ""), fl,
                              LineTable_GetSourceLine(e, f->CallerSource()));
                // The walk goes outwards, so a later match replaces an earlier one: the action
                // number ends up being that of the outermost matching caller in the current
                // context. Older contexts don't affect it.
                if (c == ctx) action = ActionFromName(ffn, action);
            } else {
                std::snprintf(tmp, sizeof tmp, "%s", f->CallerName() ? f->CallerName() : "");
            }
            lines.emplace_back(tmp);
            f = f->callerFrame;
        }
    }
    // Head by the kind of code that was running.
    char* report = static_cast<char*>(KN_ALLOC(32768));
    if (!report) EndProcess(1);
    report[0] = 0;
    // Works on a copy, so what the host writes for this report doesn't alter g_ErrorLocation. The
    // action base was already read from the global above, so a host value for it would have no
    // effect.
    VMErrorLocation L = g_ErrorLocation;
    if (g_VMErrorHost.location) g_VMErrorHost.location(&L);
    if (L.eventType == 100000) {
        const char* tl = g_VMErrorHost.timelineName ? g_VMErrorHost.timelineName(L.eventObject) : nullptr;
        std::snprintf(report, 32768, "%sERROR in\naction number %d\nat time step%d\nof time line %s:\n\n\n%s", "",
                      action, L.eventNumber, tl ? tl : "<undefined>", message);
    } else if (L.eventType == -1) {
        // Stage 0 is reported as the fragment shader and every other value as the vertex shader.
        const char* head = L.shaderStage == 0 ? "FATAL ERROR in Fragment Shader compilation\n\nShaderName: "
                                              : "FATAL ERROR in Vertex Shader compilation\n\nShaderName: ";
        std::snprintf(report, 32768, "%s%s\n\n\n%s\n", head, L.shaderName ? L.shaderName : "", message);
    } else if (L.eventType == -2) {
        std::snprintf(report, 32768, "%sFATAL ERROR in Room Creation Code for room %s\n\n\n%s\n", "",
                      L.roomName ? L.roomName : "", message);
    } else {
        std::snprintf(report, 32768, "%sERROR in\naction number %d\nof %s\nfor object %s:\n\n\n%s", "", action,
                      EventDescription(L.eventType, L.eventNumber), ObjectName(L.eventObject), message);
    }
    std::string full = report;
    full += "\n";
    const char* codeName = ctx && ctx->Name() ? ctx->Name() : "";
    if (ctx) {
        if (ctx->LineInfo()) {
            const LineTableEntry* e = LineTable_Find(ctx->LineInfo(), ctx->Current());
            std::snprintf(tmp, sizeof tmp, " at %s (line %d) - %s\n", !fn.empty() ? fn.c_str() : codeName, line,
                          LineTable_GetSourceLine(e, ctx->Source()));
        } else {
            std::snprintf(tmp, sizeof tmp, "at %s\n", codeName);
        }
        full += tmp;
    }
    // Freed before the branch below because the throw would skip a later release; the text lives
    // on in the string, which unwinding cleans up.
    KN_FREE(report);
    if (g_VMThrowErrors && !noThrow) {
        std::vector<char*> owned;
        // These duplicates pass to ZQKNLException_Create, which frees them; they must not be freed
        // again here.
        for (const std::string& s : lines) owned.push_back(String_Duplicate(s.c_str()));
        RValue ex;
        RValue_InitUndefined(&ex);
        CInstance* self = ctx ? ctx->self : VM_AsInstance(VM_GlobalObject());
        CInstance* other = ctx ? ctx->other : VM_AsInstance(VM_GlobalObject());
        ZQKNLException_Create(&ex, self, other, message, full.c_str(),
                              ctx ? (!fn.empty() ? fn.c_str() : codeName) : "unknown", line, owned.data(),
                              (int32_t)owned.size());
        // The exception object takes its own reference, so the plain RValue, which has no cleanup
        // of its own during unwinding, has to be released before the throw.
        ZQKNLException e(ex);
        RValue_Release(&ex);
        throw e;
    }
    Error_Show(full.c_str(), fatal);
}

bool (*g_ErrorDebuggerHold)(const char* report) = nullptr;

// Does not end the process itself: a fatal report sets the flags, asks the host for pending room
// -400 and returns. Callers that must stop, such as Error_UnhandledException, end the process
// afterwards.
void Error_Show(const char* report, bool fatal) {
    // Once a fatal error was shown, later reports are dropped whole, so follow-on errors raised
    // while the game winds down open no more dialogs and leave the last error text as it was.
    if (g_FatalErrorShown) return;
    fatal = fatal || g_VMErrorHost.allFatal;
    const bool held = g_ErrorDebuggerHold && g_ErrorDebuggerHold(report);
    if (!held && !g_VMErrorHost.headless && !g_VMErrorHost.noErrors) {
        // The dialog can turn a continuable error into a fatal one by answering true. A debugger
        // hold, headless mode or the no-errors option skips it, and the error then keeps the
        // severity it came with.
        bool end = Error_Dialog(report, !fatal);
        if (end) fatal = true;
    }
    if (g_VMErrorHost.clearInput) g_VMErrorHost.clearInput();
    if (g_pLastErrorText) SharedString_Release(g_pLastErrorText);
    g_pLastErrorText = SharedString_Create(report);
    // Suppression silences just this console line; the stored text, the flags and the pending room
    // are still set.
    if (!g_ErrorsSuppressed) g_pConsole->Output("ERROR!!! :: %s\n", report);
    g_ErrorFlag = true;
    if (fatal) {
        g_FatalErrorShown = true;
        if (g_VMErrorHost.setPendingRoom) g_VMErrorHost.setPendingRoom(-400);
    }
}

bool Error_Dialog(const char* report, bool mayContinue) {
    std::string text = "\r\n";
    text += std::string(43, '_');
    text += "\r\n";
    for (const char* p = report; *p;) {
        // Two-character line ends are tested before single ones, so "\r\n" gives one break and not
        // two, while "\n\n" still gives two. Reading p[1] stays in bounds because p[0] is not the
        // terminator.
        if ((p[0] == '\r' && p[1] == '\n') || (p[0] == '\n' && p[1] == '\r')) {
            text += "\r\n";
            p += 2;
        } else if (*p == '\n' || *p == '\r') {
            text += "\r\n";
            p++;
        } else if (*p == '\t') {
            text += "       ";
            p++;
        } else {
            text += *p++;
        }
    }
    if (g_VMErrorHost.dialog) return g_VMErrorHost.dialog(text.c_str(), mayContinue);
    // With no dialog installed, the answer follows the severity: an error that may continue does,
    // and one that may not ends the game.
    return !mayContinue;
}

// ---------------------------------------------------------------------------
namespace {
// Prefers the full report, falls back to the short message, and gives an empty string when neither
// member is a string, which can happen since scripts may overwrite both.
void F_ZQKNLExceptionToString(RValue& result, CInstance* self, CInstance*, int32_t, RValue*) {
    ZQObjectBase* o = VM_AsObject(self);
    RValue* m = o ? o->FindMember("longMessage") : nullptr;
    if (!m || m->Kind() != VALUE_STRING) m = o ? o->FindMember("message") : nullptr;
    if (m && m->Kind() == VALUE_STRING) RValue_Copy(&result, m);
    else RValue_InitString(&result, "");
}
} // namespace

// The result must hold an initialised value on entry, because it is released at the end. The two
// instance parameters are unused, and the texts in lines are taken over and freed whether or not
// the array could be filled.
void ZQKNLException_Create(RValue* result, CInstance*, CInstance*, const char* message, const char* longMessage,
                           const char* script, int32_t line, char** lines, int32_t count) {
    RValue v;
    RValue_InitStruct(&v);
    ZQObjectBase* obj = v.pObj;
    // Keeps the new struct rooted while the prototype, strings and array below are allocated,
    // since nothing else refers to it yet.
    GCRootScope root(obj);
    ZQObjectBase* proto = ZQObjectBase_Alloc(RValue_GetStructSlotCount(), VALUE_UNSET, OBJECT_KIND_STRUCT, false);
    if (proto) {
        proto->m_className = "[[ZQKNLException]]";
        proto->m_flags |= OBJFLAG_EXTENSIBLE;
        RValue m;
        RValue_InitMethod(&m, F_ZQKNLExceptionToString, nullptr);
        // Left out of enumeration, unlike the data members added below, so listing an exception's
        // members shows its data and not this method.
        proto->AddValue("toString", &m, PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE);
        RValue_Release(&m);
        obj->m_prototype = proto;
        GC_WriteBarrier(obj, proto);
    }
    obj->m_className = "ZQKNLException";
    const uint32_t pf = PROPFLAG_ENUMERABLE | PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE;
    obj->AddString("message", message ? message : "", pf);
    obj->AddString("longMessage", longMessage ? longMessage : "", pf);
    obj->AddString("script", script ? script : "", pf);
    obj->AddReal("line", (double)line, pf);
    ScriptArray* a = Array_Create();
    RValue arr;
    RValue_InitArray(&arr, a);
    if (a && count > 0 && Array_SetLength(a, count)) {
        for (int32_t i = 0; i < count; i++) {
            RValue* cell = Array_GetElement(a, i);
            if (cell) {
                // The cell already holds whatever Array_SetLength put there, so it is released
                // before the string is written over it.
                RValue_Release(cell);
                RValue_InitString(cell, lines[i] ? lines[i] : "");
            }
        }
    }
    for (int32_t i = 0; i < count; i++) VM_FreeMemory(lines[i]);
    obj->AddValue("stacktrace", &arr, pf);
    RValue_Release(&arr);
    // The new value moves in before the old one is released, so the result does not refer to a
    // released value at any point; v is not released because its reference moved with it.
    RValue old = *result;
    *result = v;
    RValue_Release(&old);
}

void Error_UnhandledException(const RValue& value) {
    if (VM_IsCallable(&g_UnhandledExceptionHandler)) {
        RValue result;
        // Starts at 1.0, so a call that leaves the result untouched ends the process with code 1.
        RValue_InitReal(&result, 1.0);
        RValue arg;
        RValue_Copy(&arg, &value);
        RValue* args[1] = {&arg};
        CInstance* g = VM_AsInstance(VM_GlobalObject());
        VM_CallMethod(g, g, &result, 1, &g_UnhandledExceptionHandler, args);
        RValue_Release(&arg);
        // Set after the handler has run, so its own errors are still raised normally, while an
        // Error_Fatal during the conversion below returns instead of reporting.
        g_ErrorsSuppressed = true;
        int32_t code;
        if (result.Kind() == VALUE_INT32) {
            code = result.v32;
        } else {
            RValue n;
            RValue_InitUndefined(&n);
            // A return value of 3.0 gives exit code 3; a value that cannot be converted gives 0.
            code = F_JS_ToInt32(n, result) == 0 ? (int32_t)n.val : 0;
            RValue_Release(&n);
        }
        RValue_Release(&result);
        EndProcess(code);
    }
    TErrStreamConsole con;
    ZQObjectBase* o = value.Kind() == VALUE_OBJECT ? value.pObj : nullptr;
    // Recognised by the class name that ZQKNLException_Create sets. Other thrown values, such as a
    // plain string or number, are reported through their string conversion.
    if (o && o->m_className && std::strcmp(o->m_className, "ZQKNLException") == 0) {
        std::string hashes(92, '#');
        con.Output("%s\n", hashes.c_str());
        RValue* lm = o->FindMember("longMessage");
        // No line break is added here because the text built by Error_Report brings its own.
        con.Output("%s", lm && lm->Kind() == VALUE_STRING ? RValue_StringText(lm) : "");
        con.Output("%s\n", hashes.c_str());
        RValue* st = o->FindMember("stacktrace");
        if (st && st->Kind() == VALUE_ARRAY && st->pArray) {
            int32_t n = Array_GetLength(st->pArray);
            for (int32_t i = 0; i < n; i++) {
                RValue* e = Array_GetElement(st->pArray, i);
                con.Output("%s\n", e && e->Kind() == VALUE_STRING ? RValue_StringText(e) : "");
            }
        }
    } else {
        RValue s;
        RValue_InitUndefined(&s);
        if (F_JS_ToString(s, value) == 0 && s.Kind() == VALUE_STRING) con.Output("%s\n", RValue_StringText(&s));
        else con.Output("\n");
        RValue_Release(&s);
    }
    Error_Show(con.Text() ? con.Text() : "", true);
    EndProcess(1);
}

// The answer counts the calls in full, even beyond max, so a caller can tell that the list was
// cut: contexts of depth 2 and 0 give 3 + 1 = 4, even when max is 3. With max 0, add is not
// called.
int32_t VM_GetCallStackEntries(int32_t max, void (*add)(void* ctx, const char* text), void* ctx) {
    int32_t total = 0;
    for (VMExec* c = g_pCurrentExec; c; c = c->prev) total += 1 + c->depth;
    int32_t written = 0;
    char tmp[1100];
    for (VMExec* c = g_pCurrentExec; c && written < max; c = c->prev) {
        const char* name = c->Name() ? c->Name() : "";
        if (c->LineInfo())
            std::snprintf(tmp, sizeof tmp, "%s:%d", name, LineOf(c->LineInfo(), c->Source(), c->Current(), nullptr));
        else
            std::snprintf(tmp, sizeof tmp, "%s", name);
        // The same buffer is reused for the next entry, so add has to copy the text if it wants to
        // keep it.
        add(ctx, tmp);
        ++written;
        VMFrame* f = c->frame;
        for (int d = 0; d < c->depth && f && written < max; d++) {
            CheckTag(f);
            const char* fname = f->CallerName() ? f->CallerName() : "";
            if (f->CallerLineInfo())
                std::snprintf(tmp, sizeof tmp, "%s:%d", fname,
                              LineOf(f->CallerLineInfo(), f->CallerSource(), f->CallerPc() > 0 ? f->CallerPc() - 1 : 0, nullptr));
            else
                std::snprintf(tmp, sizeof tmp, "%s", fname);
            add(ctx, tmp);
            ++written;
            f = f->callerFrame;
        }
    }
    return total;
}

// Writes one "name:line" per call, newest first, with -1 where line information is absent, unlike
// VM_GetCallStackEntries, which then gives the name alone.
char* VM_GetCallStackText() {
    std::string out;
    VMExec* ctx = g_pCurrentExec;
    if (!ctx) {
        out = "allocated_outside_vm:-1";
    } else {
        char tmp[1100];
        for (VMExec* c = ctx; c; c = c->prev) {
            int l = c->LineInfo() ? LineOf(c->LineInfo(), c->Source(), c->Current(), nullptr) : -1;
            std::snprintf(tmp, sizeof tmp, "%s:%d\n", c->Name() ? c->Name() : "", l);
            out += tmp;
            VMFrame* f = c->frame;
            for (int d = 0; d < c->depth && f; d++) {
                CheckTag(f);
                int fl = f->CallerLineInfo()
                             ? LineOf(f->CallerLineInfo(), f->CallerSource(), f->CallerPc() > 0 ? f->CallerPc() - 1 : 0, nullptr)
                             : -1;
                std::snprintf(tmp, sizeof tmp, "%s:%d\n", f->CallerName() ? f->CallerName() : "", fl);
                out += tmp;
                f = f->callerFrame;
            }
        }
    }
    // The caller owns the returned text; it is null when the allocation fails.
    char* r = static_cast<char*>(MemoryManager::Alloc(out.size() + 1, "Files/Code/VM_Exec", 13752, false));
    if (r) std::memcpy(r, out.c_str(), out.size() + 1);
    return r;
}
