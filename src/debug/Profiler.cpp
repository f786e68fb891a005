// The profiler's call tree, frame bracket, debugger block and text report.
// Begin and End stay cheap: no allocation unless the stack or the node array
// grows, the lookup walks only the current node's children, and the time
// spent inside Begin is subtracted from every later time of the frame.
#include "debug/Profiler.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dlfcn.h>

#include "core/Prefault.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "linux/Support_FileM.h"
#include "game/Kestrelon.h"
#include "game/Runner_Form.h"
#include "vm/Code_Main.h"
#include "vm/VM_Debug.h"
#include "vm/VM_Profile.h"

// Times nested brackets in a tree that has one node per distinct path from the root, so the same
// name reached by two paths has two nodes. BeginFrame turns the enabled and paused switches into
// g_ProfilerActive. Begin then moves currentNode down the tree, End charges the elapsed time and
// moves back up, and EndFrame adds the frame to the totals. Tree and totals build up over frames
// until WritePacket sends and clears them, while DumpToFile only reads them. Init has to run
// before the first Begin, because the lookup starts from the root that ResetTree creates.
const char* const g_ProfileStageNames[kProfileStageCount] = {
    "HandleCollision", "Collision_Instance", "Compute_BoundingBox", "PreciseCollision", "HandleStep",
    "HandleInstanceMovement", "PhysicsWorldUpdate", "UpdateActiveLists", "HandleAlarm", "HandleMouse",
    "HandleOther", "ParticleSystem_UpdateAll", "DrawRoom", "DrawTheRoom", "GraphicsFlush", "SpriteDraw",
    "SpriteDrawSimple", "SoundTick", "ProcessMessages", "Mainloop_Process", "RoomSpeedSync", "DoAStep",
    "RoundTrip", "ProfileCode", "TickDebugger", "Start_Frame", "End_Frame"};

bool g_ProfilerActive = false;

namespace {

KN_STARTUP_WRITTEN CProfiler s_profiler;

// The kernel's clock_gettime in the process' vDSO, called without the C
// library's wrapper in between; the library's function when the vDSO has none.
using ClockReader = int (*)(clockid_t, timespec*);
// RTLD_NOLOAD yields a handle only if the object is already mapped. The function pointer outlives
// dlclose because the kernel keeps the vDSO mapped for the life of the process.
ClockReader FindClockReader() {
    if (void* vdso = dlopen("linux-vdso.so.1", RTLD_LAZY | RTLD_NOLOAD)) {
        void* fn = dlsym(vdso, "__vdso_clock_gettime");
        dlclose(vdso);
        if (fn) return reinterpret_cast<ClockReader>(fn);
    }
    return &clock_gettime;
}
// Usable (through the library) before the lookup has run.
ClockReader s_readClock = &clock_gettime;
// The comma expression is there for its assignment, which runs the lookup during static
// initialisation. The bool itself is always true.
const bool s_clockFound = (s_readClock = FindClockReader(), true);

// Changes both flags together, so the VM's own switch never disagrees with g_ProfilerActive.
void SetActive(bool on) {
    g_ProfilerActive = on;
    VM_SetProfiling(on);
}

// Category 6 with name 21 packs to 0x60000015. Name bits above the low 28 are dropped, so they
// cannot spill into the category.
uint32_t KeyOf(int32_t category, int32_t name) { return (uint32_t(category) << 28) | (uint32_t(name) & 0x0FFFFFFFu); }
// The decimal form of a key used in debugger data: category 6 with name 21 becomes 600021.
int32_t WireId(uint32_t key) { return int32_t(key & 0x0FFFFFFFu) + int32_t(key >> 28) * 100000; }

void VMBegin(int32_t category, int32_t name) {
    if (g_ProfilerActive) s_profiler.Begin(category, name);
}
void VMEnd() {
    if (g_ProfilerActive) s_profiler.End();
}

// One report line: at most 1,021 characters and a line end.
void PrintLine(FILE* f, const char* format, ...) __attribute__((format(printf, 2, 3)));
void PrintLine(FILE* f, const char* format, ...) {
    char line[1022];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    std::fputs(line, f);
    std::fputc('\n', f);
}

}  // namespace

CProfiler& CProfiler::Get() { return s_profiler; }

void CProfiler::InstallVMHooks() {
    g_VMProfiler.begin = VMBegin;
    g_VMProfiler.end = VMEnd;
}

// The monotonic clock in µs: Begin reads it twice and End once, so its cost
// is most of a timed pair. Only differences are used.
inline __attribute__((always_inline)) int64_t CProfiler::Now() const {
    if (__builtin_expect(clock != nullptr, 0)) return clock();
    timespec ts;
    s_readClock(CLOCK_MONOTONIC, &ts);
    // The cast widens the seconds before the multiplication. 2 s and 345,678 ns give 2,000,345 µs.
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Leaves a single root at index 0. Its key of 0 equals that of builtin 0, but the lookup starts at
// the root's children and so never matches it. Clearing keeps the vectors' capacity, so a reset
// does not bring back the early allocations.
void CProfiler::ResetTree() {
    stack.clear();
    nodes.clear();
    nodes.push_back(ProfileNode{0, 0, 0, -1, -1, 0});
    currentNode = 0;
}

void CProfiler::Init(const char* path, int32_t interval) {
    initialised = true;
    enabled = paused = inFrame = false;
    dumpToFile = path && *path;
    // Per-frame records are only for the debugger, so a run that writes a text report does not
    // collect them.
    recordFrames = !dumpToFile && !g_GameForm.version2;
    dumpPath.clear();
    lastDump = 0;
    scriptNames.clear();
    dumpInterval = interval;
    frameCount = 0;
    frameStart = frameTotal = wallTotal = stepStart = stepTotal = stepLast = 0;
    overhead = 0;
    stack.reserve(10);
    nodes.reserve(128);
    builtinCount = g_BuiltinTable.count;
    codeCount = g_TotalCodeBlocks;
    SetActive(false);
    ResetTree();
    frameRecords.clear();
    if (recordFrames) frameRecords.reserve(0x8000);
    if (dumpToFile) {
        // Timing still waits for the next BeginFrame, which is what sets g_ProfilerActive.
        enabled = true;
        // A bare file name goes to the save area.
        char full[2048];
        if (!std::strchr(path, '/') && LoadSave_SavePath(full, sizeof full, path) >= 0)
            dumpPath = full;
        else
            dumpPath = path;
    }
}

void CProfiler::BeginFrame() {
    if (!enabled) {
        SetActive(false);
        // A zero start tells the next profiled frame that it has no predecessor, which keeps a
        // disabled or paused stretch out of wallTotal.
        frameStart = 0;
        return;
    }
    SetActive(!paused);
    if (paused) {
        frameStart = 0;
        return;
    }
    inFrame = true;
    overhead = 0;
    // Drops entries whose End never ran, for instance because profiling was paused inside the
    // bracket.
    stack.clear();
    currentNode = 0;
    const int64_t now = Now();
    // Wall time runs from frame start to frame start and so includes the wait between frames.
    // Starts at 1,000 and 17,667 add 16,667 µs, and the first frame adds nothing.
    if (frameStart != 0) wallTotal += now - frameStart;
    frameStart = now;
}

// The walk over the current node's children stays inline in Begin; adding a
// node (once per path in the tree) does not.
inline __attribute__((always_inline)) int32_t CProfiler::FindOrAddNode(int32_t category, int32_t name) {
    const uint32_t key = KeyOf(category, name);
    // This pointer must not be used after AddChild, which may move the nodes. The last sibling
    // seen is passed on so that AddChild can append without a second walk.
    const ProfileNode* const tree = nodes.data();
    int32_t last = -1;
    for (int32_t i = tree[currentNode].firstChild; i >= 0; i = tree[i].nextSibling) {
        if (tree[i].key == key) return i;
        last = i;
    }
    return AddChild(key, last);
}

int32_t CProfiler::AddChild(uint32_t key, int32_t last) {
    const auto index = int32_t(nodes.size());
    // Doubles while one slot is still free: with a capacity of 128, the reserve to 256 comes when
    // 127 nodes exist.
    if (nodes.size() + 1 >= nodes.capacity()) nodes.reserve(nodes.capacity() * 2);
    nodes.push_back(ProfileNode{key, 0, 0, -1, -1, 0});
    // Links are written after the push and through indices, because the push may have moved the
    // parent and sibling.
    if (last < 0)
        nodes[size_t(currentNode)].firstChild = index;
    else
        nodes[size_t(last)].nextSibling = index;
    return index;
}

// The lookup and push sit between two clock readings, and their cost goes into overhead. With
// overhead 5, t0 100 and t1 103, overhead becomes 8 and start 95. If nested Begins then add 4 and
// End reads 150, the elapsed time is 150 - 12 - 95 = 43, which is the real 47 less those 4.
void CProfiler::Begin(int32_t category, int32_t name) {
    const int64_t t0 = Now();
    const int32_t node = FindOrAddNode(category, name);
    currentNode = node;
    if (__builtin_expect(stack.size() == stack.capacity(), 0)) stack.reserve(stack.capacity() + 10);
    ProfileStackEntry& top = stack.emplace_back(ProfileStackEntry{category, name, node, 0});
    const int64_t t1 = Now();
    overhead += t1 - t0;
    top.start = t1 - overhead;
}

void CProfiler::End() {
    // An End without an open entry is ignored, such as one whose Begin came before profiling was
    // switched on.
    if (__builtin_expect(stack.empty(), 0)) return;
    const int64_t now = Now();
    // The time includes nested calls, since a parent's start stays put while its children run.
    const auto elapsed = uint32_t((now - overhead) - stack.back().start);
    // The innermost open node is always the top entry's.
    ProfileNode& n = nodes[size_t(currentNode)];
    n.calls += 1;
    n.time += elapsed;
    n.frameTime += elapsed;
    stack.pop_back();
    // Nodes hold no parent link, so the way back up comes from the stack, with the root when it is
    // empty.
    currentNode = stack.empty() ? 0 : stack.back().node;
}

void CProfiler::BeginStep() {
    stepStart = Now() - overhead;
    stepLast = 0;
    // 21 is the index of "DoAStep" in g_ProfileStageNames.
    Begin(kProfileStage, 21);
}

void CProfiler::EndStep() {
    // Closes the step's own node first, so brackets opened inside the step must already be closed.
    End();
    stepLast = Now() - overhead - stepStart;
    stepTotal += stepLast;
}

void CProfiler::EndFrame() {
    // Cleared before the active test, so that a frame paused midway does not block WritePacket
    // afterwards.
    inFrame = false;
    if (!g_ProfilerActive) return;
    frameCount += 1;
    const int64_t now = Now();
    // BeginFrame zeroed overhead, so this subtracts just the cost of this frame's Begins.
    const int64_t frame = now - frameStart - overhead;
    frameTotal += frame;
    if (recordFrames) {
        const auto n = int32_t(nodes.size());
        frameRecords.push_back(int32_t(frame));
        frameRecords.push_back(int32_t(stepLast));
        frameRecords.push_back(n);
        // A tree of the root alone is recorded by its count, with no node words after it.
        if (n >= 2) {
            for (ProfileNode& node : nodes) {
                frameRecords.push_back(WireId(node.key));
                frameRecords.push_back(int32_t(node.frameTime));
                node.frameTime = 0;
                // Next sibling in the high half, first child in the low half, with 0xFFFF for
                // none: sibling 5 and no child give 0x0005FFFF.
                frameRecords.push_back(int32_t((uint32_t(node.nextSibling) << 16) | (uint32_t(node.firstChild) & 0xFFFF)));
            }
        }
    }
    if (dumpToFile && dumpInterval > 0) {
        // The first profiled frame only starts the timer, so an interval of 5 gives its first
        // report more than 5,000,000 µs later.
        if (lastDump == 0) lastDump = now;
        if (now - lastDump > int64_t(dumpInterval) * 1000000) {
            DumpToFile();
            lastDump = now;
        }
    }
}

// Pausing takes effect at once, and EndFrame then leaves the current frame out of the totals.
// Resuming waits for BeginFrame, so timing never starts in the middle of a frame.
void CProfiler::SetPaused(bool state) {
    paused = state;
    if (state) SetActive(false);
}

void CProfiler::SetEnabled(bool state) {
    enabled = state;
    if (!state) SetActive(false);
}

void CProfiler::WritePacket(DbgWriter& b) {
    // Inside a frame, open stack entries hold node indices that the reset below would make stale.
    // A lone zero is sent instead and the totals are kept for a later packet.
    if (inFrame || frameCount == 0) {
        b.S32(0);
        return;
    }
    b.S32(frameCount);
    b.F32(float(double(frameTotal) / 1000.0));
    b.F32(float(double(stepTotal) / 1000.0));
    b.F32(float(double(wallTotal) / 1000.0));
    const auto n = int32_t(nodes.size());
    b.S32(n);
    if (n >= 2) {
        for (const ProfileNode& node : nodes) {
            b.U32(uint32_t(WireId(node.key)));
            b.U32(uint32_t(node.calls));
            b.U32(uint32_t(node.time));
            b.S32(node.firstChild);
            b.S32(node.nextSibling);
        }
    }
    if (recordFrames) {
        b.U32(1);
        b.Raw(frameRecords.data(), frameRecords.size() * 4);
        frameRecords.clear();
    } else {
        b.U32(0);
    }
    frameCount = 0;
    frameTotal = wallTotal = stepTotal = 0;
    ResetTree();
}

void CProfiler::DumpToFile() {
    FILE* f = std::fopen(dumpPath.c_str(), "w");
    g_pConsole->Output("Dumping profile data to %s\n", dumpPath.c_str());
    if (!f) {
        g_pConsole->Output("...FAILED to open file\n");
        return;
    }
    // Names are collected at the first report and kept for later ones, placed by code index so
    // that a key's name part finds them directly.
    if (scriptNames.empty()) {
        scriptNames.assign(size_t(std::max(codeCount, 0)), std::string());
        for (CCode* c = g_pFirstCode; c; c = c->m_pNext)
            if (c->m_index >= 0 && c->m_index < codeCount && c->m_pName) scriptNames[size_t(c->m_index)] = c->m_pName;
    }
    struct Row {
        uint32_t key;
        uint64_t calls, time;
    };
    std::vector<Row> rows;
    // Starts past the root, then merges nodes with equal keys: 3 calls of 40 µs in total on one
    // path and 1 call of 10 µs on another make one row of 4 calls and 50 µs.
    for (size_t i = 1; i < nodes.size(); ++i) {
        const ProfileNode& n = nodes[i];
        auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.key == n.key; });
        if (it == rows.end())
            rows.push_back(Row{n.key, n.calls, n.time});
        else {
            it->calls += n.calls;
            it->time += n.time;
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.time > b.time; });
    PrintLine(f, "%s (%s)\n", g_GamePath.c_str(), "Linux");
    PrintLine(f, "%-30s %d", "Frame Count:", frameCount);
    PrintLine(f, "%-30s %d", "Frame total ms:", int32_t(frameTotal / 1000));
    const double frames = double(frameCount);
    PrintLine(f, "%-30s %.2f", "Average frame time(ms):", (double(frameTotal) / 1000.0) / frames);
    PrintLine(f, "%-30s %.2f", "Average step time(ms):", (double(stepTotal) / 1000.0) / frames);
    PrintLine(f, "%s", "");
    PrintLine(f, "%-50s %-12s %-12s %s", "CALL", "MS/FRAME", "MS/CALL", "CALLS/FRAME");
    for (const Row& r : rows) {
        const int32_t category = int32_t(r.key >> 28);
        const int32_t name = int32_t(r.key & 0x0FFFFFFFu);
        // Stays "<?>" when the key's name is out of range or has no text.
        std::string label = "<?>";
        if (category == kProfileBuiltin && name < builtinCount && name < g_BuiltinTable.count &&
            g_BuiltinTable.entries[name].name)
            label = g_BuiltinTable.entries[name].name;
        else if (category == kProfileCode && name < codeCount && size_t(name) < scriptNames.size() &&
                 !scriptNames[size_t(name)].empty())
            label = scriptNames[size_t(name)];
        else if (category == kProfileStage && name < kProfileStageCount)
            label = std::string("[") + g_ProfileStageNames[name] + "]";
        // Times go from µs to ms: 6,000 µs over 12 calls in 4 frames prints 1.500, 0.500 and
        // 3.000.
        PrintLine(f, "%-50s %-12.3f %-12.3f %.3f", label.c_str(), double(r.time) / frames * 0.001,
                  double(r.time) / double(r.calls) * 0.001, double(r.calls) / frames);
    }
    std::fclose(f);
}

void CProfiler::Finish() {
    if (initialised && dumpToFile && !dumpPath.empty()) DumpToFile();
}

void CProfiler::Shutdown() {
    if (!initialised) return;
    // Begin needs the root node, which is gone after this until the next Init. A second Shutdown
    // or a late Finish does nothing.
    initialised = false;
    stack.clear();
    nodes.clear();
    frameRecords.clear();
    scriptNames.clear();
    dumpPath.clear();
    SetActive(false);
}
