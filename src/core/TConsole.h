// The runner's main console: formats into 4 KB, feeds the debugger link and
// an optional output hook, appends to the selected log file when one is
// enabled, and writes standard output with CR LF / LF CR pairs folded to LF.
#pragma once
#include <cstdint>

#include "core/Console.h"

struct TConsole final : tagIConsole {
    // Clear: the output log ("-output"); set: the debug-output log.
    bool m_useDebugLog = false;

    constexpr TConsole() = default;
    constexpr explicit TConsole(bool useDebugLog) : m_useDebugLog(useDebugLog) {}
    bool IsReady() override { return true; }
    void Output(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));
};

extern TConsole g_TConsole;

// Log files: null or empty disables that log.
void TConsole_SetOutputLog(const char* path);
void TConsole_SetDebugOutputLog(const char* path);
// Installed by the debug overlay; receives every formatted line.
using ConsoleOutputHook = void (*)(const char* text);
void TConsole_SetOutputHook(ConsoleOutputHook hook);
ConsoleOutputHook TConsole_GetOutputHook();
// The remote-debugger link: when connected() answers true, send(text) gets
// every line.
using ConsoleLinkConnected = bool (*)();
using ConsoleLinkSend = void (*)(const char* text);
void TConsole_SetDebuggerLink(ConsoleLinkConnected connected, ConsoleLinkSend send);

// Writes the text of a 32-bit value in radix 2..36 into buf (at least 34
// bytes) and returns buf; any other radix gives the empty text.
char* IntToString(int32_t value, char* buf, int radix);
