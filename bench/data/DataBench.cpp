// Side-by-side timings of the buffer operations against outside tools on the
// same data: typed writes and reads of 1,000,000 elements against Lua 5.4's
// string.pack / string.unpack, compress of 64 MB against Python's
// zlib.compress, MD5 / SHA-1 of 64 MB against md5sum / sha1sum, and
// extraction of 1,000 small files against unzip -qo. Prints one line per row
// with both times and their ratio (ours / theirs) and the target.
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
#include "core/RValue.h"
#include "data/IBuffer.h"
#include "data/Zip_Extract.h"

namespace {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds a shell command takes (wall time, process start included).
double TimeCommand(const std::string& cmd) {
    const double t = Now();
    if (std::system(cmd.c_str()) != 0) return -1;
    return Now() - t;
}

using knbench::ToolSeconds;

void Row(const char* name, double ours, double theirs, double target) {
    if (theirs <= 0) {
        std::printf("%-22s ours %8.3fs  reference unavailable\n", name, ours);
        return;
    }
    const double ratio = ours / theirs;
    std::printf("%-22s ours %8.3fs  theirs %8.3fs  ratio %5.2f (target <= %.1f)%s\n", name, ours, theirs, ratio,
                target, ratio <= target ? "" : "  OVER");
}

double TypedRun(int32_t type, bool read) {
    const int n = 1000000;
    Buffer_Standard b(0, BUFFER_GROW, 1);
    RValue v;
    if (type == BUFFER_STRING) RValue_InitString(&v, "abcdefgh");
    else RValue_InitReal(&v, 7);
    for (int i = 0; read && i < n; ++i) b.Write(type, &v);
    b.Seek(0, 0);
    RValue out;
    RValue_InitUndefined(&out);
    const double t = Now();
    for (int i = 0; i < n; ++i) {
        if (read) b.Read(type, &out);
        else b.Write(type, &v);
    }
    const double s = Now() - t;
    RValue_Free(&out);
    RValue_Free(&v);
    return s;
}

}  // namespace

int main() {
    MemoryManager::Init();
    CRC32_InitTable();
    g_pConsole = &g_DummyConsole;
    const std::string dir = "/tmp/kn-bench-data";
    std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str());

    struct T {
        const char* name;
        int32_t type;
        const char* fmt;
        const char* value;
    } types[] = {{"u8", BUFFER_U8, "B", "7"}, {"s32", BUFFER_S32, "i4", "7"}, {"f64", BUFFER_F64, "d", "7.5"},
                 {"string", BUFFER_STRING, "z", "'abcdefgh'"}};
    for (const T& t : types) {
        const std::string lua = "local n=1000000 local p={} local c=os.clock() for i=1,n do p[i]=string.pack('<" +
                                std::string(t.fmt) + "'," + t.value +
                                ") end local s=table.concat(p) local w=os.clock()-c "
                                "c=os.clock() local pos=1 local v for i=1,n do v,pos=string.unpack('<" +
                                t.fmt + "',s,pos) end print(w) print(os.clock()-c)";
        std::ofstream(dir + "/t.lua") << lua;
        FILE* p = popen(("lua5.4 " + dir + "/t.lua").c_str(), "r");
        double lw = -1, lr = -1;
        if (p) {
            if (std::fscanf(p, "%lf %lf", &lw, &lr) != 2) lw = lr = -1;
            pclose(p);
        }
        Row((std::string("buffer_write ") + t.name).c_str(), TypedRun(t.type, false), lw, 1.5);
        Row((std::string("buffer_read ") + t.name).c_str(), TypedRun(t.type, true), lr, 1.5);
    }

    // 64 MB of mixed text and noise (compressible, not trivially).
    const int32_t big = 64 << 20;
    Buffer_Standard data(big, BUFFER_FIXED, 1);
    uint32_t x = 12345;
    for (int32_t i = 0; i < big; ++i) {
        x = x * 1103515245u + 12345u;
        data.m_data[i] = (i & 64) ? uint8_t('a' + (x >> 27)) : uint8_t(x >> 24);
    }
    data.m_usedSize = big;
    std::ofstream(dir + "/big.bin", std::ios::binary).write(reinterpret_cast<char*>(data.m_data), big);
    double t = Now();
    int32_t len = 0;
    KN_FREE(data.Compress(0, -1, &len));
    const double ours = Now() - t;
    Row("buffer_compress 64MB", ours,
        ToolSeconds("python3 -c \"import zlib,time;d=open('" + dir +
                    "/big.bin','rb').read();t=time.perf_counter();zlib.compress(d);print(time.perf_counter()-t)\""),
        1.1);
    RValue out;
    RValue_InitUndefined(&out);
    t = Now();
    data.MD5(&out, 0, -1);
    Row("buffer_md5 64MB", Now() - t, TimeCommand("md5sum " + dir + "/big.bin >/dev/null"), 1.5);
    t = Now();
    data.SHA1(&out, 0, -1);
    Row("buffer_sha1 64MB", Now() - t, TimeCommand("sha1sum " + dir + "/big.bin >/dev/null"), 1.5);
    RValue_Free(&out);

    std::system(("mkdir -p " + dir + "/src && cd " + dir + "/src && for i in $(seq 1 1000); do echo file $i > f$i.txt; "
                 "done && zip -q ../many.zip *.txt").c_str());
    std::system(("mkdir -p " + dir + "/ours " + dir + "/theirs").c_str());
    t = Now();
    Zip_Extract((dir + "/many.zip").c_str(), (dir + "/ours").c_str());
    Row("zip_unzip 1000 files", Now() - t, TimeCommand("unzip -qo " + dir + "/many.zip -d " + dir + "/theirs"), 1.5);
    return 0;
}
