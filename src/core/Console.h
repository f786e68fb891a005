// Console interface: all diagnostic text of the runtime goes through one of
// these. Output takes a printf-style format; never pass script text as the
// format, print it with "%s".
#pragma once

struct tagIConsole {
    virtual ~tagIConsole() = default;
    virtual bool IsReady() = 0;
    virtual void Output(const char* fmt, ...) __attribute__((format(printf, 2, 3))) = 0;
};

struct DummyConsole final : tagIConsole {
    constexpr DummyConsole() = default;
    bool IsReady() override { return true; }
    void Output(const char*, ...) override {}
};

// The main console (the host's TConsole: standard output and the optional
// log file) and the start-up console. Both point at the main console until
// start-up makes the start-up console silent (no "-debugoutput").
extern tagIConsole* g_pConsole;
extern tagIConsole* g_pStartupConsole;
extern DummyConsole g_DummyConsole;
// The host's main console object (the first pointer's initial target).
tagIConsole* Console_Main();
