#include "core/Console.h"

#include <cstdarg>
#include <cstdio>

namespace {
// Provisional standard-output console; the host console replaces it.
struct StdoutConsole final : tagIConsole {
    bool IsReady() override { return true; }
    void Output(const char* fmt, ...) override {
        va_list ap;
        va_start(ap, fmt);
        std::vfprintf(stdout, fmt, ap);
        va_end(ap);
        std::fflush(stdout);
    }
};
StdoutConsole s_stdoutConsole;
}  // namespace

DummyConsole g_DummyConsole;
tagIConsole* g_pConsole = &s_stdoutConsole;
tagIConsole* g_pStartupConsole = &s_stdoutConsole;
