// The runner's main console: formatted output to standard output, the log
// files and the debugger link.
#include "linux/TConsole.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

// Formats a message once and hands the same text to up to four receivers in a fixed order: the
// debugger link, the output hook, a log file and standard output. The setters may run on other
// threads, so the hook and link pointers are atomic and the log paths sit behind one mutex. Text
// is passed on raw, and line ends are folded for standard output alone.
constinit TConsole g_TConsole;

namespace {
std::mutex s_logMutex;
std::string* s_outputLog = nullptr;
std::string* s_debugLog = nullptr;
std::atomic<ConsoleOutputHook> s_hook{nullptr};
std::atomic<ConsoleLinkConnected> s_linkConnected{nullptr};
std::atomic<ConsoleLinkSend> s_linkSend{nullptr};

// An empty or null path turns that log off. The path is copied, so the caller's text need not
// outlive the call.
void SetLog(std::string*& slot, const char* path) {
    std::lock_guard<std::mutex> lock(s_logMutex);
    delete slot;
    slot = (path && *path) ? new std::string(path) : nullptr;
}

// The file is opened and closed for each message, so the text reaches the system before Output
// returns. A log that won't open is skipped silently.
void AppendToLog(bool debug, const char* text) {
    std::lock_guard<std::mutex> lock(s_logMutex);
    const std::string* path = debug ? s_debugLog : s_outputLog;
    if (!path) return;
    FILE* f = std::fopen(path->c_str(), "a+");
    if (!f) return;
    std::fputs(text, f);
    std::fclose(f);
}
}  // namespace

void TConsole_SetOutputLog(const char* path) { SetLog(s_outputLog, path); }
void TConsole_SetDebugOutputLog(const char* path) { SetLog(s_debugLog, path); }
void TConsole_SetOutputHook(ConsoleOutputHook hook) { s_hook.store(hook); }
ConsoleOutputHook TConsole_GetOutputHook() { return s_hook.load(); }
void TConsole_SetDebuggerLink(ConsoleLinkConnected connected, ConsoleLinkSend send) {
    // The send function is stored before the connected test, because Output reads them in the
    // opposite order: whoever sees the new test also finds its send function.
    s_linkSend.store(send);
    s_linkConnected.store(connected);
}

void TConsole::Output(const char* fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut to 4095 characters plus the ending 0.
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;

    ConsoleLinkConnected connected = s_linkConnected.load();
    if (connected && connected()) {
        if (ConsoleLinkSend send = s_linkSend.load()) send(buf);
    }
    if (ConsoleOutputHook hook = s_hook.load()) hook(buf);
    AppendToLog(m_useDebugLog, buf);

    char out[4096];
    size_t o = 0;
    for (size_t i = 0; buf[i]; ++i) {
        const char c = buf[i];
        // Either order of the pair becomes one newline, so "a\r\nb" prints as "a\nb". A lone '\r'
        // passes through. Output never grows, so the equal-sized buffer suffices.
        if ((c == '\r' && buf[i + 1] == '\n') || (c == '\n' && buf[i + 1] == '\r')) {
            out[o++] = '\n';
            ++i;
        } else {
            out[o++] = c;
        }
    }
    std::fwrite(out, 1, o, stdout);
    std::fflush(stdout);
}

// The caller's buffer needs 34 bytes at worst: radix 2 gives 32 digits, a sign and the ending 0.
// Digits come out lowest first and are reversed at the end. For -255 in radix 16 the remainders
// are -15 and -15, both picking 'f' at index 20, so "ff-" turns into "-ff".
char* IntToString(int32_t value, char* buf, int radix) {
    static const char kDigits[] = "zyxwvutsrqponmlkjihgfedcba9876543210123456789abcdefghijklmnopqrstuvwxyz";
    if (radix < 2 || radix > 36) {
        buf[0] = 0;
        return buf;
    }
    const bool negative = value < 0;
    int32_t v = value;
    size_t n = 0;
    do {
        // The table is symmetric about "0", so a negative remainder picks the
        // digit of its magnitude and the most negative value needs no negation.
        buf[n++] = kDigits[35 + v % radix];
        v /= radix;
    } while (v != 0);
    if (negative) buf[n++] = '-';
    buf[n] = 0;
    for (size_t i = 0, j = n - 1; i < j; ++i, --j) {
        char t = buf[i];
        buf[i] = buf[j];
        buf[j] = t;
    }
    return buf;
}
