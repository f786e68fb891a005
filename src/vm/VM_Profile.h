// What the VM needs of the profiler and the remote debugger. Both are off
// unless their subsystem installs itself; the VM only calls through these.
#pragma once
#include <cstdint>

struct VMProfilerHooks {
    void (*begin)(int32_t category, int32_t nameId); // category 1: script (code index), 0: builtin
    void (*end)();
};
extern bool g_VMProfiling;
extern VMProfilerHooks g_VMProfiler;
// Turns the profiler's view of calls on or off. Always through here: fused
// builtin call sites learn of the change with the builtin generation they
// already check, so a watched call never takes a road the profiler misses.
void VM_SetProfiling(bool on);

// The debugger's step state, read and written by the debugging loop.
struct VMDebugStepState {
    int32_t mode;          // -1 none, 0 step into, 1 step over, 2 step out
    const char* source;    // source text where the step began
    int32_t line;
    int32_t depth;         // total call depth where it began
    bool pauseRequested;
    bool breakpointsSuspended;
    const struct CCode* code;  // code block where the step began
};
extern VMDebugStepState g_DebugStepState;

struct VMDebuggerHooks {
    bool (*isConnected)();
    int (*pauseLoop)();    // services the debugger until resumed; 1 when a single step was asked
    bool (*evaluateCondition)(const uint32_t* words, int32_t size, double* value);
    // The debugger's break word (0xFFFF0000) was reached; op is the address
    // after it. Answers the stack pointer after running the covered instruction.
    uint8_t* (*breakWord)(uint8_t* sp, const uint32_t* op, struct VMExec* ctx);
};
extern VMDebuggerHooks g_VMDebugger;
