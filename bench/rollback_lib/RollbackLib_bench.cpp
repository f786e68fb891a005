// Rollback library costs: the state checksum against zlib's adler32 over the
// same 256 KB (target: at most 1.5 times its time), and the CPU time of one
// four-player rollback frame with input delay 2 and no re-simulation
// (target: at most 0.2 ms, a sixtieth of the 16 ms frame budget is ample):
// once for the synchroniser alone, once for a real peer-to-peer session
// talking to three others over loopback through the tests' relay stand-in.
#include <benchmark/benchmark.h>
#include <time.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <memory>
#include <vector>

#include "../../tests/rollback/NetTestUtil.h"
#include "rollback/lib/RemoteBackends.h"
#include "rollback/lib/RollbackSession.h"
#include "rollback/lib/Sync.h"

namespace {

std::vector<uint8_t> StateBytes(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t s = 99;
    for (auto& b : v) {
        s = s * 1664525u + 1013904223u;
        b = (uint8_t)(s >> 24);
    }
    return v;
}

const std::vector<uint8_t>& Block() {
    static const std::vector<uint8_t> b = StateBytes(256 * 1024);
    return b;
}

void BM_Fletcher32_256K(benchmark::State& st) {
    const auto& b = Block();
    for (auto _ : st) benchmark::DoNotOptimize(Rollback_Fletcher32(b.data(), b.size()));
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)b.size());
}
BENCHMARK(BM_Fletcher32_256K);

void BM_Adler32_256K(benchmark::State& st) {
    const auto& b = Block();
    for (auto _ : st) benchmark::DoNotOptimize(adler32(1, b.data(), (uInt)b.size()));
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)b.size());
}
BENCHMARK(BM_Adler32_256K);

double CpuNs() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

// Both checksums timed in the same run; the ratio is the figure that matters.
void BM_Fletcher32_vs_Adler32(benchmark::State& st) {
    const auto& b = Block();
    double fl = 0, ad = 0;
    for (auto _ : st) {
        double t0 = CpuNs();
        for (int i = 0; i < 20; ++i) benchmark::DoNotOptimize(Rollback_Fletcher32(b.data(), b.size()));
        double t1 = CpuNs();
        for (int i = 0; i < 20; ++i) benchmark::DoNotOptimize(adler32(1, b.data(), (uInt)b.size()));
        double t2 = CpuNs();
        fl += t1 - t0;
        ad += t2 - t1;
    }
    const double ratio = fl / ad;
    st.counters["fletcher_over_adler"] = ratio;
    if (ratio > 1.5) st.SkipWithError("Fletcher-32 slower than 1.5 x adler32");
}
BENCHMARK(BM_Fletcher32_vs_Adler32)->Iterations(50);

// The listener of a game with a 4 KB state.
struct BenchGame : SessionListener {
    std::vector<uint8_t> state = StateBytes(4096);
    bool SaveState(uint8_t** b, int* n, uint8_t** aux, int* av) override {
        *b = (uint8_t*)malloc(state.size());
        memcpy(*b, state.data(), state.size());
        *n = (int)state.size();
        *aux = nullptr;
        *av = 0;
        return true;
    }
    bool CompressState(const uint8_t*, int, uint8_t**, int*) override { return false; }
    bool LoadState(const uint8_t* b, int n, uint8_t*, int) override {
        memcpy(state.data(), b, (size_t)n);
        return true;
    }
    bool DecompressState(const uint8_t*, int, uint8_t**, int*) override { return false; }
    void LogState(const char*, const uint8_t*, int) override {}
    void CompareStates(const uint8_t*, int, const uint8_t*, int) override {}
    uint8_t* AllocBuffer(int n) override { return (uint8_t*)malloc((size_t)n); }
    void FreeBuffer(uint8_t* b) override { free(b); }
    bool AdvanceFrame() override { return true; }
    bool OnEvent(const SessionEvent&) override { return true; }
    bool AllPlayersReady() override { return true; }
};

// What a networked back end does in one frame: the local input (delay 2)
// pushed under the barrier, three remote inputs confirmed in time, the
// inputs gathered, the frame stepped and saved, predictions checked and the
// confirmed frame moved on.
void BM_FourPlayerFrame(benchmark::State& st) {
    BenchGame game;
    ConnectStatus status[4];
    Sync sync(status);
    SyncConfig cfg{&game, 8, 4, 2};
    sync.Configure(cfg);
    sync.SetQueueFrameDelay(0, 2);
    const std::vector<bool> active(4, true);
    std::vector<GameInput> stored;
    uint8_t values[8];
    int frame = 0;
    double cpu = 0;
    for (auto _ : st) {
        const double t0 = CpuNs();
        GameInput local;
        uint8_t bytes[2] = {(uint8_t)frame, 1};
        local.Init(bytes, 2);
        sync.PushLocalInput(0, local, active, &stored);
        for (int p = 1; p < 4; ++p) {
            GameInput in;
            uint8_t rb[2] = {(uint8_t)(frame / 16), (uint8_t)p};
            in.Init(rb, 2);
            in.generation = 0;
            in.frame = frame;
            sync.PushRemoteInput(p, in);
            status[p].last_frame = frame;
        }
        sync.GatherInputs(values, sizeof values);
        game.state[(size_t)frame % game.state.size()] ^= values[0];
        sync.StepFrame();
        sync.CheckPredictions();
        sync.SetLastConfirmedFrame(sync.MinConfirmedFrame(active));
        ++frame;
        cpu += CpuNs() - t0;
    }
    const double perFrameMs = cpu / (double)st.iterations() / 1e6;
    st.counters["cpu_ms_per_frame"] = perFrameMs;
    st.counters["rollback_frames"] = sync.RollbackFrames();
    if (perFrameMs > 0.2) st.SkipWithError("a rollback frame takes more than 0.2 ms of CPU");
}
BENCHMARK(BM_FourPlayerFrame)->Iterations(20000);

double ThreadCpuNs() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

void BM_FourPeerSessionFrame(benchmark::State& st) {
    constexpr int kFrames = 600;
    double perFrameMs = 0;
    int rollbacks = 0;
    for (auto _ : st) {
        rbtest::TestRelay relay;
        relay.roomSize = 4;
        std::vector<std::unique_ptr<rbtest::RelayPeer>> peers;
        // Inputs stay 0, so predictions always hold and nothing re-simulates.
        for (int i = 0; i < 4; ++i) peers.push_back(std::make_unique<rbtest::RelayPeer>(relay.Port(), 4, 2));
        double cpu = 0;
        int frames = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (frames < kFrames && std::chrono::steady_clock::now() < deadline) {
            relay.Pump();
            // Only the first peer's frame is timed; the others and the relay
            // share the thread.
            const double t0 = ThreadCpuNs();
            const bool ran = peers[0]->Step(kFrames, true);
            const double t1 = ThreadCpuNs();
            if (ran) {
                cpu += t1 - t0;
                ++frames;
            }
            for (size_t i = 1; i < peers.size(); ++i) peers[i]->Step(kFrames, true);
            if (!ran) rbtest::WaitBriefly(relay.Fd());
        }
        if (frames < kFrames) {
            st.SkipWithError("the four peers did not reach 600 frames");
            return;
        }
        perFrameMs = cpu / frames / 1e6;
        Peer2PeerBackend* be = peers[0]->be;
        rollbacks = be ? be->GetSync().RollbackFrames() : -1;
        if (be && be->NumPlayers() != 4) st.SkipWithError("the session did not hold four players");
    }
    st.counters["cpu_ms_per_frame"] = perFrameMs;
    st.counters["rollback_frames"] = rollbacks;
    if (rollbacks != 0) st.SkipWithError("frames were re-simulated");
    if (perFrameMs > 0.2) st.SkipWithError("a session frame takes more than 0.2 ms of CPU");
}
BENCHMARK(BM_FourPeerSessionFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
