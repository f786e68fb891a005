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
    bool IsReady() override { return true; }
    void Output(const char*, ...) override {}
};

// The main console (prints to standard output) and the start-up console,
// which stays silent unless "-debugoutput" switches it to the main one.
extern tagIConsole* g_pConsole;
extern tagIConsole* g_pStartupConsole;
extern DummyConsole g_DummyConsole;
