// The rollback library's own small platform layer: millisecond clock, log,
// environment switches, assertion report, poll list and the user-token parser.
// The library uses only POSIX and the C++ library; nothing of the runner.
#pragma once
#include <cstdint>
#include <vector>

uint32_t Rollback_TimeMs();
void Rollback_Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
bool Rollback_LogEnabled();
int Rollback_EnvInt(const char* name);
bool Rollback_EnvBool(const char* name);
int Rollback_ProcessId();
void Rollback_PrintError(const char* text);
// Raises the debugger trap only when a tracer is attached; without one the
// caller has already reported and simply goes on.
void Rollback_Break();
bool Rollback_TracerAttached();
int Rollback_MakeDir(const char* path);
uint8_t Rollback_HexDigit(char c);
// Seeds the C library's generator with clock + pid; call once at start-up.
void Rollback_SeedRandom();
// Simulated network delay for a latency of `ms` (> 0): (ms + r mod ms) * 2 / 3.
uint32_t Rollback_SimulatedDelay(int ms);
// Forgets the log switches, file and clock origin of the log (tests only).
void Rollback_ResetLogForTest();

// Broken local invariant: report and exit with status 1.
[[noreturn]] void Rollback_AssertFailed(const char* cond, const char* file, int line);
#define RB_ASSERT(cond) \
    do { \
        if (!(cond)) Rollback_AssertFailed(#cond, __FILE__, __LINE__); \
    } while (0)

struct RollbackUserToken {
    uint8_t bytes[16] = {};
    bool valid = false;
};
RollbackUserToken Rollback_ParseUserToken(const char* text);

class IPollSink {
public:
    virtual ~IPollSink() = default;
    virtual bool OnPoll() = 0;
};

class PollSinkList {
public:
    void Add(IPollSink* sink) { _sinks.push_back(sink); }
    void Remove(IPollSink* sink);
    // True when at least one sink answered false.
    bool Pump();

private:
    std::vector<IPollSink*> _sinks;
};
