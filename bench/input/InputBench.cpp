// Side-by-side timings of the input recorder and the string digest:
//  - IO_Update with the recorder taking ten pointer devices and the keyboard
//    every frame, against the 5 us budget (0.03% of a 60 fps frame);
//  - saving a 36,000-frame recording against Python's zlib.compress of the
//    same bytes at the default level (target <= 1.2x);
//  - md5_string_utf8's digest of a 64 MB text, against md5sum (target:
//    at least 0.8x its throughput).
// Prints one line per row with both sides and the ratio (medians of five).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../common/BenchTool.h"
#include "core/Checksum.h"
#include "core/Console.h"
#include "core/MemoryManager.h"
#include "core/SaveArea.h"
#include "data/Async_Request.h"
#include "input/IO_Main.h"
#include "input/InputRecorder.h"
#include "input/Vemo_Builtins.h"

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

using knbench::ToolSeconds;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Row(const char* what, double ours, double theirs, const char* target) {
    std::printf("%-44s ours %10.6f s  peer %10.6f s  ratio %6.3f  (%s)\n", what, ours, theirs,
                theirs > 0 ? ours / theirs : -1.0, target);
}

}  // namespace

int main() {
    MemoryManager::Init();
    const std::string dir = "/tmp/kn-bench-input";
    std::system(("mkdir -p " + dir + "/save " + dir + "/bundle").c_str());
    SaveArea_SetFolders((dir + "/save").c_str(), (dir + "/bundle").c_str());
    IO_Init();
    IO_Update();
    // The machine may be shared: every row is the median of five runs,
    // each side run in turn with the other.
    constexpr int kRuns = 5;

    // 1. One frame of input with the recorder on: 36,000 frames (10 minutes),
    //    beside the same frames without it.
    constexpr int kFrames = 36000;
    auto frames = [&](bool record) {
        if (record) CInputRecorder::StartRecording(7);
        const double t = Now();
        for (int f = 0; f < kFrames; ++f) {
            if (f % 7 == 0) IO_HostKeyDown(65 + f % 26);
            if (f % 11 == 0) IO_HostKeyUp(65 + f % 26);
            IO_HostSetPointer(f % 640, f % 480);
            IO_Update();
        }
        return (Now() - t) / kFrames;
    };
    std::vector<double> plain, recorded, saves, pys;
    const std::string packed = dir + "/save/bench.rec", raw = dir + "/raw.bin";
    for (int r = 0; r < kRuns; ++r) {
        plain.push_back(frames(false));
        recorded.push_back(frames(true));
        // 2. Saving it, against zlib.compress of the same inflated bytes.
        const double t1 = Now();
        CInputRecorder::SaveRecording("bench.rec");
        saves.push_back(Now() - t1);
        pys.push_back(ToolSeconds(
            "python3 -c \"import zlib,time,sys;d=zlib.decompress(open(sys.argv[1],'rb').read());"
            "open(sys.argv[2],'wb').write(d);t=time.perf_counter();zlib.compress(d);print(time.perf_counter()-t)\" '" +
            packed + "' '" + raw + "'"));
    }
    std::printf("%-44s ours %10.3f us per frame\n", "IO_Update alone", Median(plain) * 1e6);
    std::printf("%-44s ours %10.3f us per frame  budget 5 us  ratio %6.3f  (<= 1)\n",
                "IO_Update + RecordFrame, 10 devices + keys", Median(recorded) * 1e6, Median(recorded) * 1e6 / 5.0);
    Row("save 36,000 frames vs zlib.compress", Median(saves), Median(pys), "<= 1.2");

    // 3. md5_string_utf8 of a 64 MB text against md5sum reading the same
    //    bytes from a file.
    std::string big(64u << 20, ' ');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + (i * 7) % 26);
    std::ofstream(dir + "/big.txt", std::ios::binary).write(big.data(), std::streamsize(big.size()));
    std::vector<double> md5s, sums;
    std::string hex;
    for (int r = 0; r < kRuns; ++r) {
        const double t2 = Now();
        hex = Vemo_DigestHex(big.c_str(), std::strlen(big.c_str()), false);
        md5s.push_back(Now() - t2);
        sums.push_back(ToolSeconds("bash -c 'TIMEFORMAT=%R; time (md5sum " + dir + "/big.txt >/dev/null)' 2>&1"));
    }
    Row("md5_string_utf8 of 64 MB vs md5sum", Median(md5s), Median(sums), "<= 1.25 (0.8x throughput)");

    AsyncRequests_Shutdown();
    IO_Shutdown();
    std::system(("rm -rf " + dir).c_str());
    return hex.size() == 32 ? 0 : 1;
}
