// Side-by-side timings of the buffer operations against outside tools on the
// same data: typed writes and reads of 1,000,000 elements from bytecode
// (buffer_write / buffer_read calls in a loop) against Lua 5.4's
// string.pack / string.unpack per element, compress of 64 MB against Python's
// zlib.compress, MD5 / SHA-1 of 64 MB against md5sum / sha1sum, and
// extraction of 1,000 small files against unzip -qo. Each side runs several
// times, alternating; prints one line per row with both median times, their
// ratio (ours / theirs), the target, and the machine's load.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "../common/BenchTool.h"
#include "../common/BenchVm.h"
#include "KnAsmLoad.h"
#include "core/Checksum.h"
#include "core/Code_Function.h"
#include "vm/JS_Object.h"
#include "core/ObjectBase.h"
#include "core/Console.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "core/IBuffer.h"
#include "data/Zip_Extract.h"
#include "game/Run_Functions.h"
#include "run/Variable_BuiltInRows.h"
#include "vm/Variable_Access.h"
#include "run/Run_Builtins.h"

namespace {

// Wall time from a steady clock with an arbitrary origin, so only differences between two calls
// mean anything.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Processor time of the calling thread alone; time spent waiting or preempted is not counted.
double ThreadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Seconds a shell command takes (wall time, process start included).
double TimeCommand(const std::string& cmd) {
    const double t = Now();
    if (std::system(cmd.c_str()) != 0) return -1;
    return Now() - t;
}

using knbench::ToolSeconds;

double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Medians of runs of both sides, alternating so both see the same load; a
// reference run that fails (-1) makes its side unavailable.
template <class Ours, class Theirs>
void Sides(int runs, Ours ours, Theirs theirs, double* oursMedian, double* theirsMedian) {
    std::vector<double> a, b;
    bool theirsOk = true;
    for (int i = 0; i < runs; ++i) {
        a.push_back(ours());
        const double t = theirs();
        // One failed run discards the whole reference side, but the loop goes on so that our side
        // still gets all its runs.
        if (t < 0) theirsOk = false;
        b.push_back(t);
    }
    *oursMedian = Median(a);
    *theirsMedian = theirsOk ? Median(b) : -1;
}

void Row(const char* name, double ours, double theirs, double target) {
    // Catches the -1 of an unavailable reference and also keeps the ratio from dividing by zero.
    if (theirs <= 0) {
        std::printf("%-22s ours %8.3fs  reference unavailable\n", name, ours);
        return;
    }
    const double ratio = ours / theirs;
    std::printf("%-22s ours %8.3fs  theirs %8.3fs  ratio %5.2f (target <= %.1f)%s\n", name, ours, theirs, ratio,
                target, ratio <= target ? "" : "  OVER");
}

// The typed rows run from bytecode: a loop of 1,000,000 buffer_write (or
// buffer_read) calls on global.b with the type as a constant, as a game
// would write them; the buffer is made and rewound through the builtins.
int32_t Builtin(const char* name) {
    int32_t f = -1;
    Builtin_Find(name, &f);
    return f;
}

// The result belongs to the caller, which releases it with RValue_Free, as TypedRun does.
RValue Call(const char* name, std::vector<RValue> args) {
    RValue r;
    RValue_InitUndefined(&r);
    Builtin_Call(Builtin(name), r, nullptr, nullptr, (int32_t)args.size(), args.data());
    return r;
}

RValue Real(double d) {
    RValue v;
    RValue_InitReal(&v, d);
    return v;
}

// Arguments are pushed last to first, so the buffer goes on just before the call: value, type,
// buffer for a write; type, buffer for a read, which ignores value. A value that starts with a
// quote is pushed as a string, anything else as a double.
std::string TypedLoop(int32_t type, bool read, const char* value) {
    const std::string t = std::to_string(type);
    const std::string call = read ? "    push.i " + t + "\n    conv.i.v\n    push.v global.b\n    call.i buffer_read 2\n"
                                  : "    push." + std::string(value[0] == '"' ? "s " : "d ") + value + "\n" +
                                        (value[0] == '"' ? "    conv.s.v\n" : "    conv.d.v\n") + "    push.i " + t +
                                        "\n    conv.i.v\n    push.v global.b\n    call.i buffer_write 3\n";
    // The test sits at the bottom, so the body runs for i = 0 to 999,999, a million calls. popz.v
    // drops each call's result to keep the stack level.
    return ".code main\n    push.i.e 0\n    pop.v.i local.i\nloop:\n" + call +
           "    popz.v\n    push.v local.i\n    push.i.e 1\n    add.i.v\n    pop.v.v local.i\n"
           "    push.v local.i\n    push.i 1000000\n    set.i.v lt\n    bt loop\n.end\n";
}

// Assembles each loop once and keeps it until the process ends, so repeated runs don't pay for
// loading. The slot depends on direction and the low four bits of the type but not on value, so a
// type must come with the same value each time, as it does in main's table. A failed load is not
// cached.
knasm::AsmProgram* TypedProgram(int32_t type, bool read, const char* value) {
    static knasm::AsmProgram* programs[2][16] = {};
    knasm::AsmProgram*& prog = programs[read][type & 15];
    if (!prog) {
        auto* p = new knasm::AsmProgram();
        std::string err;
        if (!p->Load(TypedLoop(type, read, value), &err)) {
            std::fprintf(stderr, "typed loop: %s\n", err.c_str());
            delete p;
            return nullptr;
        }
        prog = p;
    }
    return prog;
}

double TypedRun(int32_t type, bool read, const char* value) {
    // Both programs are fetched before the buffer is made, so the early return leaves nothing to
    // clean up. For a write run they are the same program.
    knasm::AsmProgram* writer = TypedProgram(type, false, value);
    knasm::AsmProgram* prog = TypedProgram(type, read, value);
    if (!writer || !prog) return -1;
    RValue b = Call("buffer_create", {Real(0), Real(BUFFER_GROW), Real(1)});
    // The bytecode finds the buffer through global.b, so this must come before either program
    // runs.
    VM_GlobalObject()->AddValue("b", &b, 7);
    double s = -1;
    try {
        if (read) {  // the same elements written first
            writer->Run("main", nullptr);
            // Writing leaves the position at the end; without the rewind the reads would not start
            // at the first element.
            RValue r = Call("buffer_seek", {b, Real(0), Real(0)});
            RValue_Free(&r);
        }
        const double t = ThreadCpu();  // processor time, as Lua's os.clock
        prog->Run("main", nullptr);
        s = ThreadCpu() - t;
    } catch (...) {
        std::fprintf(stderr, "typed loop raised a script error\n");
    }
    // Reached after a script error too, so the buffer is deleted either way.
    RValue r = Call("buffer_delete", {b});
    RValue_Free(&r);
    return s;
}

}  // namespace

int main() {
    BenchVm_InitOnce();
    Variable_BuiltIn_Init();
    JS_InitStructRuntime();
    InitKNLFunctions();
    CRC32_InitTable();
    g_pConsole = &g_DummyConsole;
    const std::string dir = "/tmp/kn-bench-data";
    std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str());

    // The same element is spelled twice: fmt and value for Lua, asmValue for the assembler, whose
    // strings need double quotes.
    struct T {
        const char* name;
        int32_t type;
        const char* fmt;
        const char* value;
        const char* asmValue;
    } types[] = {{"u8", BUFFER_U8, "B", "7", "7"},
                 {"s32", BUFFER_S32, "i4", "7", "7"},
                 {"f64", BUFFER_F64, "d", "7.5", "7.5"},
                 {"string", BUFFER_STRING, "z", "'abcdefgh'", "\"abcdefgh\""}};
    const int kRuns = 5;
    for (const T& t : types) {
        // The write time includes table.concat, which joins the packed pieces into one string as
        // the buffer holds them in one block. The script prints write seconds, then read seconds,
        // the order in which fscanf takes them below.
        const std::string lua = "local n=1000000 local p={} local c=os.clock() for i=1,n do p[i]=string.pack('<" +
                                std::string(t.fmt) + "'," + t.value +
                                ") end local s=table.concat(p) local w=os.clock()-c "
                                "c=os.clock() local pos=1 local v for i=1,n do v,pos=string.unpack('<" +
                                t.fmt + "',s,pos) end print(w) print(os.clock()-c)";
        // The temporary stream closes at the end of this statement, so the script is complete
        // before Lua opens it.
        std::ofstream(dir + "/t.lua") << lua;
        std::vector<double> ow, orr, lw, lr;
        for (int r = 0; r < kRuns; ++r) {
            ow.push_back(TypedRun(t.type, false, t.asmValue));
            orr.push_back(TypedRun(t.type, true, t.asmValue));
            FILE* p = popen(("lua5.4 " + dir + "/t.lua").c_str(), "r");
            double w = -1, rd = -1;
            if (p) {
                if (std::fscanf(p, "%lf %lf", &w, &rd) != 2) w = rd = -1;
                pclose(p);
            }
            lw.push_back(w);
            lr.push_back(rd);
        }
        // Both times are set to -1 together, so checking the writes covers the reads. A single
        // failed run makes the reference unavailable for both rows.
        const bool luaOk = *std::min_element(lw.begin(), lw.end()) >= 0;
        Row((std::string("buffer_write ") + t.name).c_str(), Median(ow), luaOk ? Median(lw) : -1, 1.5);
        Row((std::string("buffer_read ") + t.name).c_str(), Median(orr), luaOk ? Median(lr) : -1, 1.5);
    }

    // 64 MB of mixed text and noise (compressible, not trivially).
    const int32_t big = 64 << 20;
    Buffer_Standard data(big, BUFFER_FIXED, 1);
    uint32_t x = 12345;
    for (int32_t i = 0; i < big; ++i) {
        x = x * 1103515245u + 12345u;
        // Blocks of 64 bytes alternate: 0 to 63 are noise from the top eight bits, 64 to 127 are
        // one of 32 values from 'a' up, from the top five. The high bits are used because the low
        // bits of such a generator repeat quickly. The fixed seed gives the same data on each run.
        data.m_data[i] = (i & 64) ? uint8_t('a' + (x >> 27)) : uint8_t(x >> 24);
    }
    // The loop filled m_data directly, so the used size has to be set by hand.
    data.m_usedSize = big;
    std::ofstream(dir + "/big.bin", std::ios::binary).write(reinterpret_cast<char*>(data.m_data), big);
    double ours = 0, theirs = 0;
    Sides(
        3,
        [&] {
            const double t = Now();
            int32_t len = 0;
            // Compress hands over a block that the caller must free; the release is inside the
            // timing.
            KN_FREE(data.Compress(0, -1, &len));
            return Now() - t;
        },
        [&] {
            return ToolSeconds("python3 -c \"import zlib,time;d=open('" + dir +
                               "/big.bin','rb').read();t=time.perf_counter();zlib.compress(d);print(time.perf_counter()-t)\"");
        },
        &ours, &theirs);
    Row("buffer_compress 64MB", ours, theirs, 1.1);
    RValue out;
    RValue_InitUndefined(&out);
    Sides(
        kRuns,
        [&] {
            const double t = Now();
            data.MD5(&out, 0, -1);
            return Now() - t;
        },
        [&] { return TimeCommand("md5sum " + dir + "/big.bin >/dev/null"); }, &ours, &theirs);
    Row("buffer_md5 64MB", ours, theirs, 1.5);
    Sides(
        kRuns,
        [&] {
            const double t = Now();
            data.SHA1(&out, 0, -1);
            return Now() - t;
        },
        [&] { return TimeCommand("sha1sum " + dir + "/big.bin >/dev/null"); }, &ours, &theirs);
    Row("buffer_sha1 64MB", ours, theirs, 1.5);
    RValue_Free(&out);

    std::system(("mkdir -p " + dir + "/src && cd " + dir + "/src && for i in $(seq 1 1000); do echo file $i > f$i.txt; "
                 "done && zip -q ../many.zip *.txt").c_str());
    Sides(
        kRuns,
        [&] {
            // The target folder is emptied before the clock starts, so each run creates its files
            // instead of overwriting them. The other side does the same.
            std::system(("rm -rf " + dir + "/ours && mkdir -p " + dir + "/ours").c_str());
            const double t = Now();
            Zip_Extract((dir + "/many.zip").c_str(), (dir + "/ours").c_str());
            return Now() - t;
        },
        [&] {
            std::system(("rm -rf " + dir + "/theirs && mkdir -p " + dir + "/theirs").c_str());
            return TimeCommand("unzip -qo " + dir + "/many.zip -d " + dir + "/theirs");
        },
        &ours, &theirs);
    Row("zip_unzip 1000 files", ours, theirs, 1.5);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("(medians; load %.2f %.2f %.2f)\n", load[0], load[1], load[2]);
    std::system(("rm -rf " + dir).c_str());
    return 0;
}
