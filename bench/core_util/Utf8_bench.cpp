// UTF-8 code point counting of long texts (mixed scripts), against a plain
// byte-at-a-time count.
#include <benchmark/benchmark.h>

#include <string>

#include "core/UTF8.h"

namespace {

// Appends whole pieces in turn, so no character is cut and the text may overshoot: the four pieces
// take 39 bytes, and a request for 1024 yields 1032.
std::string LongText(size_t bytes) {
    const char* pieces[] = {"plain ascii words ", "caf\xC3\xA9 ", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E ",
                            "\xF0\x9F\x98\x80 "};
    std::string s;
    for (size_t i = 0; s.size() < bytes; ++i) s += pieces[i % 4];
    return s;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), one per code point in valid UTF-8:
// of C3 A9 only C3 counts.
int ByteCount(const char* p) {
    int n = 0;
    for (; *p; ++p) n += (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
    return n;
}

void BM_UTF8_Length(benchmark::State& st) {
    std::string s = LongText(static_cast<size_t>(st.range(0)));
    for (auto _ : st) benchmark::DoNotOptimize(UTF8_Length(s.c_str()));
    // Uses the real text size, since LongText may exceed the argument.
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(s.size()));
}

void BM_UTF8_LengthBytewise(benchmark::State& st) {
    std::string s = LongText(static_cast<size_t>(st.range(0)));
    for (auto _ : st) benchmark::DoNotOptimize(ByteCount(s.c_str()));
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(s.size()));
}

BENCHMARK(BM_UTF8_Length)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 22);
BENCHMARK(BM_UTF8_LengthBytewise)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 22);

}  // namespace
