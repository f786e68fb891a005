// The debugging tools' own costs: a profiler Begin/End pair against two
// plain monotonic clock reads, the per-frame tick of the debugger link with
// a client attached that sends nothing, and the median frame of a written
// game with the overlay's four windows (FPS, Log, Audio, and a view of 50
// controls) open against the same game without the overlay. Run the frame
// rows under the X display (with xdotool, which opens the Audio window from
// the overlay's menu) and report `uptime` beside the figures.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#include "../../tests/common/LoopbackPort.h"
#include "../common/BenchFrameGame.h"
#include "debug/DebugLink.h"
#include "debug/Profiler.h"

namespace {

void BM_TwoClockReads(benchmark::State& state) {
    timespec a{}, b{};
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC, &a);
        clock_gettime(CLOCK_MONOTONIC, &b);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_TwoClockReads);

// One stage node timed inside a profiled frame, as the run loop's stages do.
void BM_ProfilerBeginEnd(benchmark::State& state) {
    CProfiler& p = CProfiler::Get();
    p.Init(nullptr, 0);
    p.SetEnabled(true);
    p.BeginFrame();
    int64_t pairs = 0;
    for (auto _ : state) {
        p.Begin(kProfileStage, 4);
        p.End();
        // A new frame now and then keeps the overhead counter in range.
        if (++pairs == 100000) {
            state.PauseTiming();
            p.EndFrame();
            p.BeginFrame();
            pairs = 0;
            state.ResumeTiming();
        }
    }
    p.EndFrame();
    p.SetEnabled(false);
    p.Shutdown();
}
BENCHMARK(BM_ProfilerBeginEnd);

// A debug server on a free loopback port with one logged-in client that
// stays idle; each iteration is one frame's tick.
bool ReadAll(int fd, void* out, size_t n) {
    auto* p = static_cast<uint8_t*>(out);
    while (n > 0) {
        const ssize_t got = recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

void BM_TickIdleDebugger(benchmark::State& state) {
    auto* server = new DbgServer(false);
    server->m_port = kntest::FreePort(SOCK_STREAM);
    if (!server->Start()) {
        delete server;
        state.SkipWithError("no debug server");
        return;
    }
    g_DebugLink.server = server;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(server->m_port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // The server greets on its next service; then the login words.
    for (int i = 0; ok && i < 50 && !g_DebugLink.client; ++i) Debug_Tick();
    char greeting[18];
    ok = ok && ReadAll(fd, greeting, sizeof greeting);
    const uint32_t login[4] = {0xCAFE5EEDu, 0x4B4E0001u, 16, 0};
    ok = ok && send(fd, login, sizeof login, 0) == ssize_t(sizeof login);
    for (int i = 0; ok && i < 1000 && !Debug_IsConnected(); ++i) {
        Debug_Tick();
        usleep(100);
    }
    uint32_t answer[3];
    ok = ok && Debug_IsConnected() && ReadAll(fd, answer, sizeof answer);
    if (!ok) {
        state.SkipWithError("the client did not log in");
    } else {
        for (auto _ : state) Debug_Tick();
    }
    close(fd);
    Debug_StopServer();
}
BENCHMARK(BM_TickIdleDebugger)->Unit(benchmark::kMicrosecond);

// Frames of a game whose Create event opens the overlay (or not). With the
// overlay, the Audio window (which no script call opens) is opened through
// the overlay's own menu by clicks sent to the window: "Debug", then its
// third entry. Frames count once the file "go" exists in the save area,
// which the clicking script makes when it is done; when it finds no window
// it makes "nowindow" instead, and the game ends without frame times.
#define kGoFile ".config/OverlayFrames/go"
#define kNoWindowFile ".config/OverlayFrames/nowindow"
constexpr const char* kOpenAudioWindow =
    "set -u\n"
    "kid() { for _ in $(seq 200); do k=$(pgrep -P \"$1\" -x \"$2\") && { echo \"$k\"; return; }; sleep 0.05; done; }\n"
    "t=$(kid $PPID timeout); r=$(kid \"$t\" kestrelon)\n"
    "w=$(timeout 60 xdotool search --sync --onlyvisible --pid \"$r\" | head -1)\n"
    "click() { xdotool mousemove --window \"$w\" $1 $2; sleep 0.3; xdotool mousedown 1; sleep 0.2;"
    " xdotool mouseup 1; sleep 0.3; }\n"
    "[ -n \"$w\" ] || { touch " kNoWindowFile "; exit; }\n"
    "sleep 1\n"  // the first frames build the GUI and its programs
    "click 22 9; click 30 68; xdotool mousemove --window \"$w\" 1270 710; sleep 0.3\n"
    "touch " kGoFile "\n";

void OverlayFrames(benchmark::State& state, bool overlay) {
    using namespace knbench_frames;
    if (overlay && Shell("command -v xdotool").empty()) {
        state.SkipWithError("xdotool is needed to open the Audio window");
        return;
    }
    const std::string manifest =
        "game OverlayFrames\nwindow 1280 720\nspeed 1000\nsource game.asm\n"
        "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\nend\n"
        "room rm_main\n  size 1280 720\n  colour 0\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\n"
        "rooms 0\n";
    std::string source = ".code main_create\n    push.i.e 50\n    conv.i.v\n    pop.v.v self.val\n"
                         "    push.i.e 0\n    conv.i.v\n    pop.v.v global.n\n";
    if (overlay) {
        source += "    .call show_debug_overlay 1 0\n    popz.v\n    .call show_debug_log 1\n    popz.v\n"
                  "    .call dbg_view \"Bench\" 1 400 0 600 700\n    popz.v\n";
        // 25 sliders and 25 watches on the instance's variable.
        for (int i = 0; i < 25; ++i)
            source += "    push.i.e 100\n    conv.i.v\n    push.i.e 0\n    conv.i.v\n"
                      "    .call ref_create 0 \"val\"\n    call.i dbg_slider 3\n    popz.v\n"
                      "    .call ref_create 0 \"val\"\n    call.i dbg_watch 1\n    popz.v\n";
    }
    source += ".end\n" + StepUnit("    .call file_exists \"nowindow\"\n    conv.v.b\n    bf look\n"
                                 "    .call game_end\n    popz.v\nlook:\n"
                                 "    .call file_exists \"go\"\n    conv.v.b\n    bf more\n");
    double median = 0, cpu = 0;
    int frames = 0;
    std::string error;
    for (auto _ : state) {
        const char* prepare = overlay ? "" : "mkdir -p .config/OverlayFrames && touch " kGoFile;
        if (!RunGame("OverlayFrames", manifest, source, prepare, &median, &frames, &cpu, &error,
                     nullptr, overlay ? kOpenAudioWindow : "")) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    state.counters["median_ms"] = median;
    state.counters["frames"] = frames;
    state.counters["target_ms"] = 16.0;
}

void BM_OverlayFrame(benchmark::State& state) { OverlayFrames(state, true); }
void BM_NoOverlayFrame(benchmark::State& state) { OverlayFrames(state, false); }
BENCHMARK(BM_OverlayFrame)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoOverlayFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

