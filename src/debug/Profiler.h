// The profiler: a call tree of timings keyed by (category, name) that the
// VM's script and builtin calls and the run loop's stages bracket, with
// per-frame totals, optional per-frame records for the debugger, the
// debugger's block of the frame report and the "-profiledump" text report.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class DbgWriter;

struct ProfileNode {
    uint32_t key;  // category in the top 4 bits, name in the low 28
    uint64_t calls;
    uint64_t time;
    int32_t firstChild;
    int32_t nextSibling;
    uint32_t frameTime;
};

struct ProfileStackEntry {
    int32_t category;
    int32_t name;
    int32_t node;
    int64_t start;
};

enum ProfileCategory : int32_t { kProfileBuiltin = 0, kProfileCode = 1, kProfileStage = 6 };
constexpr int32_t kProfileStageCount = 27;
extern const char* const g_ProfileStageNames[kProfileStageCount];

// Whether the current frame is profiled: callers test it before Begin/End.
extern bool g_ProfilerActive;

class CProfiler {
public:
    static CProfiler& Get();
    // Installs the VM's call hooks (script and builtin calls).
    static void InstallVMHooks();

    void Init(const char* dumpPath, int32_t dumpInterval);
    void BeginFrame();
    void EndFrame();
    void BeginStep();
    void EndStep();
    void Begin(int32_t category, int32_t name);
    void End();
    void SetPaused(bool state);
    void SetEnabled(bool state);
    void WritePacket(DbgWriter& b);
    void DumpToFile();
    void Finish();
    void Shutdown();

    // The clock (µs); tests may replace it.
    int64_t (*clock)() = nullptr;

    bool initialised = false;
    bool enabled = false;
    bool paused = false;
    bool inFrame = false;
    bool recordFrames = false;
    bool dumpToFile = false;
    std::string dumpPath;
    int64_t overhead = 0;
    int64_t lastDump = 0;
    int32_t dumpInterval = 0;
    int32_t frameCount = 0;
    int32_t builtinCount = 0;
    int32_t codeCount = 0;
    int64_t frameStart = 0;
    int64_t frameTotal = 0;
    int64_t wallTotal = 0;
    int64_t stepStart = 0;
    int64_t stepTotal = 0;
    int64_t stepLast = 0;
    int32_t currentNode = 0;
    std::vector<ProfileStackEntry> stack;
    std::vector<ProfileNode> nodes;
    std::vector<int32_t> frameRecords;
    std::vector<std::string> scriptNames;

private:
    int64_t Now() const;
    int32_t FindOrAddNode(int32_t category, int32_t name);
    int32_t AddChild(uint32_t key, int32_t last);
    void ResetTree();
};
