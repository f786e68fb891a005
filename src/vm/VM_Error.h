// Runtime errors located by the VM, their reports, script exceptions and the
// unhandled-exception path.
#pragma once
#include <cstdint>

#include "core/Console.h"
#include "core/ProcessEnd.h"
#include "core/RValue.h"

struct VMExec;

// The one native exception type of the runtime: it carries a script value.
// Copies take a reference to the value.
class ZQKNLException {
public:
    RValue m_value;

    explicit ZQKNLException(const RValue& v);
    ZQKNLException(const ZQKNLException& o);
    ZQKNLException& operator=(const ZQKNLException& o);
    ~ZQKNLException();
};

// Collects console output into one growing text (error reports).
struct TErrStreamConsole final : tagIConsole {
    char* m_pBuffer;
    uint32_t m_capacity;
    uint32_t m_length;
    TErrStreamConsole();
    ~TErrStreamConsole() override;
    bool IsReady() override { return true; }
    void Output(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));
    const char* Text() const { return m_pBuffer; }
};

// Where the running event is, kept by the event dispatcher, timelines, room
// creation code and shader compiling.
struct VMErrorLocation {
    int32_t eventObject;  // object index (timeline index for moments)
    int32_t eventType;    // EventType, 100000 timeline moment, -1 shader compile, -2 room creation code
    int32_t eventNumber;  // subtype or moment
    int32_t actionBase;
    int32_t shaderStage;  // 0 fragment, 1 vertex
    const char* shaderName;
    const char* roomName;
};
extern VMErrorLocation g_ErrorLocation;

// Services of other subsystems the reports use; null members fall back to
// plain texts.
struct VMErrorHost {
    const char* (*objectName)(int32_t index);
    const char* (*timelineName)(int32_t index);
    const char* (*eventDescription)(int32_t type, int32_t subtype);
    // The host's error dialog; answers true when the game must end.
    bool (*dialog)(const char* text, bool mayContinue);
    void (*clearInput)();
    void (*setPendingRoom)(int32_t room);
    bool headless;      // "-headless"
    bool noErrors;      // "-noerrors"
    bool allFatal;      // the game's options make every error fatal
    // The running event as the dispatcher keeps it (object, type, number),
    // written over the fields of g_ErrorLocation when a report is built.
    void (*location)(VMErrorLocation* where);
};
extern VMErrorHost g_VMErrorHost;

extern bool g_FatalErrorShown;
extern bool g_ErrorFlag;          // an error was shown (the run loop reads it)
extern SharedString* g_pLastErrorText;
extern RValue g_UnhandledExceptionHandler; // unset by default
// Installed by the remote debugger link: while a debugger client is attached
// it hands the report to the client and holds the game until the client
// resumes or leaves, then answers true (no dialog is shown). Null, or false
// when no client is attached: the report is shown as usual.
extern bool (*g_ErrorDebuggerHold)(const char* report);

// Engine errors of instruction handlers: suppressed, the running code ends;
// otherwise reported (and normally thrown).
void Error_Fatal(VMExec* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Error_Report(const char* message, bool fatal, bool noThrow);
void Error_Show(const char* report, bool fatal);
bool Error_Dialog(const char* report, bool mayContinue);
// Formats into 1024 bytes and prints on the main console (never as a format).
void Console_Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

void ZQKNLException_Create(RValue* result, CInstance* self, CInstance* other, const char* message,
                           const char* longMessage, const char* script, int32_t line, char** lines, int32_t count);
[[noreturn]] void Error_UnhandledException(const RValue& value);
// Runs fn with the unhandled-exception path as its outermost handler: a
// script exception that escapes fn is reported (or handed to the game's
// handler) and ends the process. Every place that runs script code outside
// the VM's own calls goes through this.
template <typename F>
void VM_Guarded(F&& fn) {
    try {
        fn();
    } catch (ZQKNLException& e) {
        Error_UnhandledException(e.m_value);
    }
}
// A new text (KN_ALLOC) of the current script call stack.
char* VM_GetCallStackText();
// Gives add the running calls newest first, at most max of them: each
// context's current call, then its frames; "name:line" where the code has
// line information, else the name alone. Answers the number of calls.
int32_t VM_GetCallStackEntries(int32_t max, void (*add)(void* ctx, const char* text), void* ctx);

// Installs the VM's report handler into the runtime core's Error_Raise.
void VM_InstallErrorHandler();
