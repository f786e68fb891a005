// Clock, log, environment, assertion report, poll list and token parser of
// the rollback library.
#include "rollback/lib/Rollback_Diag.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

namespace {
// Gives the rollback library its clock, its switchable log, environment lookups, the assertion
// exit, the list of polled sinks and the user-token parser. On first use the log reads its
// switches through Rollback_EnvBool, keeps them in the globals below and stamps its lines from
// Rollback_TimeMs. Those globals have no lock, so logging and the first clock call belong on one
// thread.
bool g_clockSet = false;
std::chrono::steady_clock::time_point g_clockOrigin;

bool g_logRead = false;
bool g_logOn = false;
bool g_logFileRead = false;
bool g_logToFile = false;
FILE* g_logFile = nullptr;
bool g_logOriginSet = false;
uint32_t g_logOrigin = 0;

bool EqualsTrue(const char* v) { return v && strcasecmp(v, "true") == 0; }
}  // namespace

// The first call fixes the origin and returns 0, so times count from that call. The 32-bit result
// wraps after about 49.7 days.
uint32_t Rollback_TimeMs() {
    const auto now = std::chrono::steady_clock::now();
    if (!g_clockSet) {
        g_clockSet = true;
        g_clockOrigin = now;
        return 0;
    }
    return (uint32_t)std::chrono::duration_cast<std::chrono::milliseconds>(now - g_clockOrigin).count();
}

bool Rollback_LogEnabled() {
    if (!g_logRead) {
        g_logRead = true;
        // Read once and kept, so a later change of the environment has no effect until
        // Rollback_ResetLogForTest clears the flag.
        g_logOn = Rollback_EnvBool("rollback_log");
    }
    return g_logOn;
}

void Rollback_Log(const char* fmt, ...) {
    if (!Rollback_LogEnabled()) return;
    if (!g_logFileRead) {
        g_logFileRead = true;
        g_logToFile = Rollback_EnvBool("rollback_log_file");
    }
    const uint32_t now = Rollback_TimeMs();
    if (!g_logOriginSet) {
        g_logOriginSet = true;
        g_logOrigin = now;
    }
    FILE* out = stdout;
    if (g_logToFile) {
        if (!g_logFile) {
            char name[64];
            snprintf(name, sizeof name, "log-%d.log", Rollback_ProcessId());
            // If the file cannot be opened, g_logFile stays null, the line goes to stdout and the
            // next line tries again.
            g_logFile = fopen(name, "w");
        }
        if (g_logFile) out = g_logFile;
    }
    const uint32_t t = now - g_logOrigin;
    fprintf(out, "%u.%03u : ", t / 1000, t % 1000);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(out, fmt, ap);
    va_end(ap);
    fflush(out);
}

void Rollback_ResetLogForTest() {
    if (g_logFile) fclose(g_logFile);
    g_logFile = nullptr;
    g_logRead = g_logOn = g_logFileRead = g_logToFile = g_logOriginSet = false;
    g_logOrigin = 0;
}

int Rollback_EnvInt(const char* name) {
    const char* v = getenv(name);
    if (!v) return 0;
    // atoi semantics without its undefined overflow: leading blanks, a sign,
    // digits; anything else ends the number, and no digits read as 0.
    while (isspace((unsigned char)*v)) ++v;
    bool neg = false;
    if (*v == '+' || *v == '-') neg = *v++ == '-';
    long long n = 0;
    while (isdigit((unsigned char)*v)) {
        n = n * 10 + (*v++ - '0');
        // Stops at 2^31 and not one lower, so that -2147483648 can still be reached; the positive
        // case is cut by one further down. However many digits follow, n never outgrows long long.
        if (n > 2147483648LL) n = 2147483648LL;
    }
    if (neg) n = -n;
    if (n > 2147483647LL) n = 2147483647LL;
    return (int)n;
}

// Only "true", in upper or lower case, counts; "1" or an unset variable gives false.
bool Rollback_EnvBool(const char* name) { return EqualsTrue(getenv(name)); }

int Rollback_ProcessId() { return (int)getpid(); }

void Rollback_PrintError(const char* text) {
    fprintf(stderr, "%s\n", text);
    fflush(stderr);
}

bool Rollback_TracerAttached() {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return false;
    char line[256];
    bool traced = false;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "TracerPid:", 10) == 0) {
            traced = atoi(line + 10) != 0;
            break;
        }
    }
    fclose(f);
    return traced;
}

void Rollback_Break() {
    if (Rollback_TracerAttached()) raise(SIGTRAP);
}

int Rollback_MakeDir(const char* path) { return mkdir(path, 0755); }

uint8_t Rollback_HexDigit(char c) {
    if (c >= '0' && c <= '9') return (uint8_t)(c - '0');
    if (c >= 'a' && c <= 'f') return (uint8_t)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return (uint8_t)(c - 'A' + 10);
    return 255;
}

uint32_t Rollback_SimulatedDelay(int ms) {
    const uint32_t l = (uint32_t)ms;
    // For ms = 90 the sum lies in 90..179 and the result in 60..119. ms must not be 0, since the
    // remainder divides by it.
    return (l + (uint32_t)rand() % l) * 2 / 3;
}

void Rollback_SeedRandom() { srand(Rollback_TimeMs() + (unsigned)Rollback_ProcessId()); }

void Rollback_AssertFailed(const char* cond, const char* file, int line) {
    // Name the source by its place in the library, not the build machine's path.
    const char* where = strstr(file, "rollback/lib/");
    char text[1024];
    snprintf(text, sizeof text, "Assertion: %s @ %s:%d (pid:%d)", cond, where ? where : file, line,
             Rollback_ProcessId());
    Rollback_Log("%s\n\n\n\n", text);
    Rollback_PrintError(text);
    exit(1);
}

RollbackUserToken Rollback_ParseUserToken(const char* text) {
    RollbackUserToken tok;
    const std::string s = text ? text : "";
    static const std::regex kPattern("^[A-Fa-f0-9-]{36}$", std::regex::ECMAScript);
    if (!std::regex_match(s, kPattern)) {
        printf("User token should be a valid UUID string. Uuid contains wrong symbols or has invalid length: %s\n",
               s.c_str());
        return tok;
    }
    size_t count = 0;
    int high = -1;
    bool tooMany = false;
    for (char c : s) {
        // Dashes are skipped wherever they stand and do not break up a digit pair: "A-b" still
        // gives 0xAB.
        if (c == '-') continue;
        const int d = Rollback_HexDigit(c);
        if (high < 0) {
            high = d;
            continue;
        }
        // The pattern also lets 36 digits without dashes through, which make 18 bytes; this test
        // keeps writes inside the 16-byte array while count runs on.
        if (count < 16)
            tok.bytes[count] = (uint8_t)(high << 4 | d);
        else
            tooMany = true;
        ++count;
        high = -1;
    }
    if (count != 16 || tooMany || high >= 0) {
        printf("User token should be a valid UUID string. Wrong format: %s\n", s.c_str());
        // Bytes already written are cleared, so a refused token is all zeros with valid false.
        memset(tok.bytes, 0, sizeof tok.bytes);
        return tok;
    }
    tok.valid = true;
    return tok;
}

void PollSinkList::Remove(IPollSink* sink) {
    for (size_t i = 0; i < _sinks.size(); ++i)
        if (_sinks[i] == sink) {
            _sinks.erase(_sinks.begin() + (long)i);
            return;
        }
}

bool PollSinkList::Pump() {
    bool anyFalse = false;
    // Every sink is polled even after one answers false. The size is read anew each turn, so a
    // sink added from OnPoll is polled in the same pass, while removing the current or an earlier
    // one makes the pass skip the next.
    for (size_t i = 0; i < _sinks.size(); ++i)
        if (!_sinks[i]->OnPoll()) anyFalse = true;
    return anyFalse;
}
