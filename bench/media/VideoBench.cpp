// Video playback per frame: a 1280 x 720, 30 fps clip (made here by the ffmpeg
// tool) played to its end with video_draw called every couple of
// milliseconds, each call finished on the GL side so the plane uploads are
// counted, against the ffmpeg tool decoding the same clip to nothing
// ("-f null"). Counters: our time per video frame, ffmpeg's, their ratio
// (target at most 1.3), and the 95th-percentile and slowest video_draw after
// the first (which makes the plane surfaces); the frame budget is 16 ms.
// Under Xvfb the GL driver is Mesa's llvmpipe.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/BenchBuiltins.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_Texture.h"
#include "linux/Video.h"

namespace {

double Since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_VideoDrawVsFfmpeg(benchmark::State& state) {
    if (!Bench_StartDevice()) {
        state.SkipWithError("no X display / GL context");
        return;
    }
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
        state.SkipWithError("the ffmpeg tool is not installed");
        return;
    }
    const std::string dir = "/tmp/kn_videobench";
    const std::string clip = dir + "/assets/clip.mp4";
    const std::string make = "mkdir -p " + dir + "/assets && ffmpeg -v error -y -f lavfi -i testsrc=size=1280x720:rate=30:"
                             "duration=2 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -c:a aac "
                             "-c:v mpeg4 -q:v 4 -t 2 " + clip;
    if (std::system(make.c_str()) != 0) {
        state.SkipWithError("could not make the clip");
        return;
    }
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd) || chdir(dir.c_str()) != 0) {
        state.SkipWithError("no scratch folder");
        return;
    }
    VideoServices v;
    v.createPlaneSurface = [](int w, int h, int planes) { return GR_Surface_CreateForVideo(w, h, -1, planes); };
    v.freeSurface = [](int s) { GR_Surface_Free(s, true); };
    v.bindSurfaceTexture = [](int s) {
        const int t = GR_Surface_GetTexture(s);
        if (t < 0) return false;
        GR_Texture_Bind(t);
        return true;
    };
    Video_SetServices(v);
    const int kFrames = 60;
    double ours = 0, theirs = 0;
    std::vector<double> draws;
    for (auto _ : state) {
        Bench_Call("video_open", {[] {
                       RValue s;
                       RValue_InitString(&s, "clip.mp4");
                       return s;
                   }()});
        for (bool first = true; Bench_Call("video_get_status", {}).val == 2; first = false) {
            const auto t0 = std::chrono::steady_clock::now();
            Bench_Call("video_draw", {});
            g_GL->Finish();
            const double s = Since(t0);
            ours += s;
            if (!first) draws.push_back(s);
            usleep(2000);
        }
        Bench_Call("video_close", {});
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(("ffmpeg -v error -i " + clip + " -f null - </dev/null").c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        theirs += Since(t0);
    }
    const double n = double(state.iterations()) * kFrames;
    state.counters["ours_ms_per_frame"] = 1000 * ours / n;
    state.counters["ffmpeg_ms_per_frame"] = 1000 * theirs / n;
    state.counters["ours_over_ffmpeg"] = theirs > 0 ? ours / theirs : 0;
    std::sort(draws.begin(), draws.end());
    state.counters["p95_draw_ms"] = draws.empty() ? 0 : 1000 * draws[draws.size() * 95 / 100];
    state.counters["worst_draw_ms"] = draws.empty() ? 0 : 1000 * draws.back();
    Video_SetServices(VideoServices{});
    if (chdir(cwd) != 0) state.SkipWithError("could not go back");
    std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_VideoDrawVsFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
