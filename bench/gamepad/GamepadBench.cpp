// Gamepads and gestures per frame, in one run: Gamepad_Update over 32 slots
// with 4 recorded pads delivering 32 events each per frame (target <= 20 us);
// Gamepad_AddMappings of a 10,000-row text against Python 3 splitting the
// same lines into fields (a child "python3" that reports its own best time;
// target: faster); Gesture_Process with no gesture events defined (target
// <= 0.5 us) and with two active touches (target <= 20 us).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "EvdevFake.h"
#include "core/Console.h"
#include "core/MemoryManager.h"
#include "data/DS_AsyncMap.h"
#include "input/Gamepad.h"
#include "input/Gesture.h"
#include "input/IO_Main.h"
#include "game/Object_Class.h"
#include "game/Event.h"
#include "game/Runner_Form.h"

namespace {

// Times per-frame gamepad polling, mapping-text parsing and gesture recognition. Generated pad
// descriptions and event batches reach Gamepad_Update through evfake; one generated mapping text
// feeds both Gamepad_AddMappings and a child python3, so the two times compare like with like. The
// gesture cases write g_InputState directly and step a clock by hand. This state is global, so the
// cases take down the pads, mappings, held buttons and event list entries they set up before the
// next one runs.
std::string PadText(int n) {
    // A pad with 12 buttons, 6 axes and a hat; each frame 32 events.
    std::string t = "N: Bench Pad " + std::to_string(n) + "\nI: 0003 045e 028e 0114\n";
    t += "B: 00 0b 00 00 00 00 00 00 00\n";
    for (int line = 0; line < 12; line++)
        t += line == 4 ? "B: 01 00 00 00 00 00 00 db 7c\n" : "B: 01 00 00 00 00 00 00 00 00\n";
    t += "B: 03 3f 00 03 00 00 00 00 00\n";
    for (int a : {0, 1, 3, 4}) t += "A: 0" + std::to_string(a) + " -32768 32767 16 128 0\n";
    t += "A: 02 0 255 0 0 0\nA: 05 0 255 0 0 0\nA: 10 -1 1 0 0 0\nA: 11 -1 1 0 0 0\n";
    return t;
}

// Builds 11 key events (i = 0, 3, ... 30), 20 axis events and a closing sync, 32 in all. Events
// that share a key code have i values 8 or a multiple apart, hence the same parity: a button keeps
// one value within a frame and flips in the next.
std::vector<input_event> FrameEvents(int frame) {
    std::vector<input_event> ev;
    for (int i = 0; i < 31; i++) {
        input_event e = {};
        e.type = i % 3 == 0 ? EV_KEY : EV_ABS;
        e.code = e.type == EV_KEY ? (uint16_t)(0x130 + i % 8) : (uint16_t)(i % 6);
        // Axis values stay within the signed 16-bit range: frame 1, i 1 gives 977 + 131 - 32768 =
        // -31660.
        e.value = e.type == EV_KEY ? (frame + i) & 1 : ((frame * 977 + i * 131) % 65536) - 32768;
        ev.push_back(e);
    }
    // A zeroed event has type EV_SYN and code SYN_REPORT, which ends the packet.
    input_event syn = {};
    ev.push_back(syn);
    return ev;
}

void BM_GamepadUpdate(benchmark::State& state) {
    g_pConsole = &g_DummyConsole;
    std::map<int, std::string> devices;
    // The keys are 0, 7, 14 and 21, so the pads are not in adjacent slots.
    for (int i = 0; i < 4; i++) devices[i * 7] = PadText(i);
    evfake::Install(devices);
    Gamepad_StartUp();
    // Run once untimed, so that the loop measures pads already connected.
    Gamepad_Update();  // connect
    // Built ahead to keep generation out of the timing. The count must stay a power of two, as f &
    // 63 does the wrapping.
    std::vector<std::vector<input_event>> frames;
    for (int f = 0; f < 64; f++) frames.push_back(FrameEvents(f));
    int f = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // assign replaces the whole queue, so each pad starts the iteration with exactly 32
        // events.
        for (auto& [slot, d] : evfake::Reg().slots) d->pending.assign(frames[f & 63].begin(), frames[f & 63].end());
        f++;
        state.ResumeTiming();
        Gamepad_Update();
    }
    Gamepad_Shutdown();
    evfake::Uninstall();
}
BENCHMARK(BM_GamepadUpdate)->Unit(benchmark::kMicrosecond);

// Each row's GUID has 32 hex digits (8 + 8 + 4 + 8 + 4), and i in the second group makes it
// unique, so no row repeats another's GUID.
std::string MappingFile() {
    std::string text;
    for (int i = 0; i < 10000; i++) {
        char guid[40];
        std::snprintf(guid, sizeof guid, "03000000%08x0000%08x0000", i, i * 7);
        text += std::string(guid) + ",Pad " + std::to_string(i) +
                ",a:b0,b:b1,back:b6,dpdown:h0.4,dpleft:h0.8,dpright:h0.2,dpup:h0.1,guide:b8,leftshoulder:b4,"
                "leftstick:b9,lefttrigger:a2,leftx:a0,lefty:a1,rightshoulder:b5,rightstick:b10,righttrigger:a5,"
                "rightx:a3,righty:a4~,start:b7,x:b2,y:b3,platform:Linux,\n";
    }
    return text;
}

void BM_AddMappings10k(benchmark::State& state) {
    g_pConsole = &g_DummyConsole;
    const std::string text = MappingFile();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Gamepad_AddMappings(text.data(), text.size()));
        // Clearing is untimed, and makes each iteration add its rows afresh instead of meeting
        // those of the last one.
        state.PauseTiming();
        Gamepad_ClearMappings();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AddMappings10k)->Unit(benchmark::kMillisecond);

// Python 3 splitting the same lines into fields; the child reports its best
// of five in seconds.
void BM_PythonSplit10k(benchmark::State& state) {
    const std::string path = "/tmp/kn-bench-mappings.txt";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // child opens it.
    std::ofstream(path) << MappingFile();
    // The script sits in shell double quotes and so uses only single quotes itself. Its timer
    // surrounds the splitting alone, leaving out interpreter start and file reading.
    const std::string cmd =
        "python3 -c \"import time,sys\ntext=open(sys.argv[1]).read()\nbest=1e9\nfor _ in range(5):\n"
        "  t=time.perf_counter()\n  rows=[[f.split(':',1) for f in l.split(',')] for l in text.splitlines() "
        "if l and l[0]!='#']\n  best=min(best,time.perf_counter()-t)\nprint(best)\" " + path;
    for (auto _ : state) {
        FILE* p = popen(cmd.c_str(), "r");
        // Stays -1 if the child cannot be started or prints no number; either case ends in the
        // error below.
        double secs = -1;
        if (p) {
            if (std::fscanf(p, "%lf", &secs) != 1) secs = -1;
            pclose(p);
        }
        if (secs < 0) {
            state.SkipWithError("python3 did not run");
            break;
        }
        state.SetIterationTime(secs);
    }
}
BENCHMARK(BM_PythonSplit10k)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Gesture time in microseconds, moved on by 16667 (1/60 s) an iteration. It is not reset between
// benchmarks, so it never runs backwards.
int64_t s_now = 0;
int64_t BenchNow() { return s_now; }

void BM_GestureNoHandlers(benchmark::State& state) {
    g_GameForm.version2 = true;
    Gesture_Clear();
    Gesture_SetClock(BenchNow);
    // Held down for the whole run, so there is a press to look at even though no event is defined.
    g_InputState.buttonDown[0][0] = 1;
    for (auto _ : state) {
        s_now += 16667;
        Gesture_Process();
    }
    g_InputState.buttonDown[0][0] = 0;
    Gesture_Clear();
}
BENCHMARK(BM_GestureNoHandlers)->Unit(benchmark::kNanosecond);

void BM_GestureTwoTouches(benchmark::State& state) {
    g_pConsole = &g_DummyConsole;
    DS_InstallInputMapServices();
    g_GameForm.version2 = true;
    // One object (that does not exist) defines the global drag event: the
    // recogniser runs, dispatch finds nobody.
    ObjectEventList& l = Object_EventLists[ev_gesture][67];
    l.items = {99999};
    l.count = 1;
    Gesture_Clear();
    Gesture_SetClock(BenchNow);
    Gesture_SetDpi(100, 100);
    int f = 0;
    for (auto _ : state) {
        s_now += 16667;
        // Both touches stay down and move every frame: x runs over 100-149 for device 1 and
        // 200-249 for device 2, then jumps back.
        for (int d : {1, 2}) {
            g_InputState.buttonDown[d][0] = 1;
            g_InputState.deviceX[d] = 100 * d + (f % 50);
            g_InputState.deviceY[d] = 100 + (f % 30) * d;
        }
        f++;
        Gesture_Process();
    }
    for (int d : {1, 2}) g_InputState.buttonDown[d][0] = 0;
    Gesture_Clear();
    // The list is global and the library may call this function several times, so the made-up
    // entry must not outlive the run.
    l.items.clear();
    l.count = 0;
}
BENCHMARK(BM_GestureTwoTouches)->Unit(benchmark::kMicrosecond);

}  // namespace

// MemoryManager is initialised before any benchmark can run. The targets are only printed for the
// reader: nothing compares them with the results, and the exit code is 0 even when one is missed.
int main(int argc, char** argv) {
    MemoryManager::Init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nTargets: BM_GamepadUpdate <= 20 us; BM_AddMappings10k < BM_PythonSplit10k; "
                "BM_GestureNoHandlers <= 0.5 us (500 ns); BM_GestureTwoTouches <= 20 us.\n");
    return 0;
}
