// Side-by-side timings of the input recorder and the string digest:
//  - IO_Update with the recorder taking ten pointer devices and the keyboard
//    every frame, against the 5 us budget (0.03% of a 60 fps frame);
//  - saving a 36,000-frame recording against Python's zlib.compress of the
//    same bytes at the default level (target <= 1.2x);
//  - MD5 of 64 MB as md5_string_utf8 digests it, against md5sum (target:
//    at least 0.8x its throughput).
// Prints one line per row with both sides and the ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

using knbench::ToolSeconds;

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

    // 1. One frame of input with the recorder on: 36,000 frames (10 minutes).
    constexpr int kFrames = 36000;
    CInputRecorder::StartRecording(7);
    const double t0 = Now();
    for (int f = 0; f < kFrames; ++f) {
        if (f % 7 == 0) IO_HostKeyDown(65 + f % 26);
        if (f % 11 == 0) IO_HostKeyUp(65 + f % 26);
        IO_HostSetPointer(f % 640, f % 480);
        IO_Update();
    }
    const double perFrame = (Now() - t0) / kFrames;
    std::printf("%-44s ours %10.3f us per frame  budget 5 us  ratio %6.3f  (<= 1)\n",
                "IO_Update + RecordFrame, 10 devices + keys", perFrame * 1e6, perFrame * 1e6 / 5.0);

    // 2. Saving it, against zlib.compress of the same inflated bytes.
    const double t1 = Now();
    CInputRecorder::SaveRecording("bench.rec");
    const double save = Now() - t1;
    const std::string packed = dir + "/save/bench.rec", raw = dir + "/raw.bin";
    const double py = ToolSeconds(
        "python3 -c \"import zlib,time,sys;d=zlib.decompress(open(sys.argv[1],'rb').read());"
        "open(sys.argv[2],'wb').write(d);t=time.perf_counter();zlib.compress(d);print(time.perf_counter()-t)\" '" +
        packed + "' '" + raw + "'");
    Row("save 36,000 frames vs zlib.compress", save, py, "<= 1.2");

    // 3. MD5 of 64 MB against md5sum reading the same bytes from a file.
    std::vector<char> big(64u << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + (i * 7) % 26);
    std::ofstream(dir + "/big.txt", std::ios::binary).write(big.data(), std::streamsize(big.size()));
    const double t2 = Now();
    MD5Context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, big.data(), uint32_t(big.size()));
    MD5Final(&ctx);
    const double md5 = Now() - t2;
    const double sum = ToolSeconds("bash -c 'TIMEFORMAT=%R; time (md5sum " + dir + "/big.txt >/dev/null)' 2>&1");
    Row("md5 of 64 MB vs md5sum", md5, sum, "<= 1.25 (0.8x throughput)");

    AsyncRequests_Shutdown();
    IO_Shutdown();
    return 0;
}
