// A native extension library for the extension tests: the initialise entry
// point keeps the runner-interface table it is given, and plain functions of
// each kind of signature report what they received.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#define KN_EXPORT extern "C" __attribute__((visibility("default")))

struct ZQRunnerInterface;

namespace {
void* g_table[100];
unsigned long g_tableSize = 0;
int g_initialiseCalls = 0;
std::string g_log;
char g_text[256];
std::thread g_thread;
std::atomic<int> g_threadState{0};  // 1 about to call back, 2 returned
int32_t g_threadLength = -1;
std::string g_threadBytes;
}  // namespace

// The entry point under its C++ name, as libraries built elsewhere export it.
__attribute__((visibility("default"))) void ZQExtensionInitialise(const ZQRunnerInterface* table,
                                                                  unsigned long size) {
    ++g_initialiseCalls;
    g_tableSize = size;
    std::memcpy(g_table, table, size < sizeof g_table ? size : sizeof g_table);
}

KN_EXPORT unsigned long kt_table_size() { return g_tableSize; }
KN_EXPORT void* kt_table_entry(int i) { return (i >= 0 && i < 100) ? g_table[i] : nullptr; }
KN_EXPORT int kt_initialise_calls() { return g_initialiseCalls; }
KN_EXPORT const char* kt_log() { return g_log.c_str(); }
KN_EXPORT void kt_reset_log() { g_log.clear(); }

// Init and final functions.
KN_EXPORT double kt_init_a() { g_log += "init_a;"; return 1; }
KN_EXPORT double kt_init_b() { g_log += "init_b;"; return 1; }
KN_EXPORT double kt_final_a() { g_log += "final_a;"; return 1; }

// Plain functions.
KN_EXPORT double kt_none() { return 42; }
KN_EXPORT double kt_add(double a, double b) { return a + b; }
// Signature 121: a text and a number, real result.
KN_EXPORT double kt_len_plus(const char* s, double d) { return (s ? double(std::strlen(s)) : -1000) + d; }
KN_EXPORT const char* kt_describe(const char* s, double d) {
    std::snprintf(g_text, sizeof g_text, "%s=%g", s ? s : "(null)", d);
    return g_text;
}
KN_EXPORT const char* kt_join4(const char* a, const char* b, const char* c, const char* d) {
    std::snprintf(g_text, sizeof g_text, "%s|%s|%s|%s", a ? a : "-", b ? b : "-", c ? c : "-", d ? d : "-");
    return g_text;
}
KN_EXPORT const char* kt_null_text() { return nullptr; }
KN_EXPORT double kt_mixed(double a, const char* b, double c, const char* d) {
    return a * 1000 + (b ? double(std::strlen(b)) : -1) * 100 + c * 10 + (d ? double(std::strlen(d)) : -1);
}
// Long form: every argument a double; weighted so that the order shows.
KN_EXPORT double kt_sum5(double a, double b, double c, double d, double e) {
    return a + 2 * b + 3 * c + 4 * d + 5 * e;
}
KN_EXPORT double kt_sum16(double a1, double a2, double a3, double a4, double a5, double a6, double a7, double a8,
                          double a9, double a10, double a11, double a12, double a13, double a14, double a15,
                          double a16) {
    const double v[16] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16};
    double s = 0;
    for (int i = 0; i < 16; ++i) s += (i + 1) * v[i];
    return s;
}
KN_EXPORT const char* kt_text5(double a, double, double, double, double e) {
    std::snprintf(g_text, sizeof g_text, "%g..%g", a, e);
    return g_text;
}

// Writes through the console entries of the table.
KN_EXPORT double kt_print(const char* text) {
    using Printf = void (*)(const char*, ...);
    reinterpret_cast<Printf>(g_table[0])("%s", text);
    reinterpret_cast<Printf>(g_table[1])("[%s]", text);
    return 1;
}

// Starts a thread that fetches a buffer's bytes through the table (entry 51,
// which takes the frame mutex).
KN_EXPORT double kt_start_fetch(double buffer) {
    g_threadState = 0;
    g_thread = std::thread([buffer] {
        using GetContent = bool (*)(int32_t, void**, int32_t*);
        using Free = void (*)(void*);
        void* block = nullptr;
        int32_t length = -1;
        g_threadState = 1;
        const bool ok = reinterpret_cast<GetContent>(g_table[51])(int32_t(buffer), &block, &length);
        g_threadLength = ok ? length : -2;
        g_threadBytes.assign(block ? static_cast<const char*>(block) : "", block ? size_t(length) : 0);
        reinterpret_cast<Free>(g_table[6])(block);
        g_threadState = 2;
    });
    return 1;
}
KN_EXPORT int kt_thread_state() { return g_threadState.load(); }
KN_EXPORT double kt_join_fetch() {
    if (g_thread.joinable()) g_thread.join();
    return g_threadLength;
}
KN_EXPORT const char* kt_fetched() { return g_threadBytes.c_str(); }

// The early initialisation hook of the options file.
namespace {
std::string g_preGraphics;
}
KN_EXPORT void kt_pregfx(const char* arg) { g_preGraphics += std::string("pre:") + (arg ? arg : "(null)") + ";"; }
KN_EXPORT const char* kt_pregfx_log() { return g_preGraphics.c_str(); }

// A function with the runner's builtin-handler signature (found by its C++
// name); the value layout is the runner's 16-byte value.
struct RValue {
    double val;
    uint32_t flags;
    uint32_t kind;
};
class CInstance;
__attribute__((visibility("default"))) void kt_handler(RValue& result, CInstance*, CInstance*, int argc,
                                                        RValue* args) {
    result.val = argc * 100 + (argc > 0 ? args[0].val : 0);
    result.flags = 0;
    result.kind = 0;
}

// Data-structure entries of the table, called as a library calls them.
namespace {
template <typename F>
F Entry(int i) {
    return reinterpret_cast<F>(g_table[i]);
}
void* g_callbacks[4];
}  // namespace
KN_EXPORT int kt_ds_map_from_pairs() {
    return Entry<int (*)(int, ...)>(47)(3, "a", 1.0, (const char*)nullptr, "b", 0.0, "x", "a", 5.0,
                                        (const char*)nullptr);
}
KN_EXPORT bool kt_ds_map_add_real(int map, const char* key, double v) {
    return Entry<bool (*)(int, const char*, double)>(48)(map, key, v);
}
KN_EXPORT bool kt_ds_map_add_string(int map, const char* key, const char* v) {
    return Entry<bool (*)(int, const char*, const char*)>(49)(map, key, v);
}
KN_EXPORT bool kt_ds_map_add_int64(int map, const char* key, long long v) {
    return Entry<bool (*)(int, const char*, long long)>(50)(map, key, v);
}
KN_EXPORT int kt_ds_list_create() { return Entry<int (*)()>(56)(); }
KN_EXPORT void kt_ds_map_add_list(int map, const char* key, int list) {
    Entry<void (*)(int, const char*, int)>(57)(map, key, list);
}
KN_EXPORT void kt_ds_list_add_map(int list, int map) { Entry<void (*)(int, int)>(58)(list, map); }
KN_EXPORT void kt_ds_map_clear(int map) { Entry<void (*)(int)>(59)(map); }
KN_EXPORT void kt_ds_list_clear(int list) { Entry<void (*)(int)>(60)(list); }
KN_EXPORT void kt_ds_list_add_int64(int list, long long v) { Entry<void (*)(int, long long)>(66)(list, v); }
KN_EXPORT bool kt_ds_map_add_bool(int map, const char* key, bool v) {
    return Entry<bool (*)(int, const char*, bool)>(72)(map, key, v);
}
KN_EXPORT void kt_ds_map_add_value(int map, const char* key, const void* value) {
    Entry<void (*)(int, const char*, const void*)>(73)(map, key, value);
}
KN_EXPORT void kt_ds_map_destroy(int map) { Entry<void (*)(int)>(74)(map); }
// Builds maps from its own thread through entries 47 and 48.
KN_EXPORT int kt_ds_thread_maps(int count, int* out) {
    std::thread t([&] {
        for (int i = 0; i < count; ++i) {
            out[i] = kt_ds_map_from_pairs();
            kt_ds_map_add_real(out[i], "n", i);
        }
    });
    t.join();
    return count;
}

// The older hand-over: post, create from pairs, add a real, add a text.
KN_EXPORT void kt_RegisterCallbacks(void* post, void* create, void* addReal, void* addString) {
    g_callbacks[0] = post;
    g_callbacks[1] = create;
    g_callbacks[2] = addReal;
    g_callbacks[3] = addString;
}
KN_EXPORT int kt_callback_map() {
    if (!g_callbacks[1] || !g_callbacks[2] || !g_callbacks[3]) return -2;
    const int m = reinterpret_cast<int (*)(int, ...)>(g_callbacks[1])(1, "k", 2.0, (const char*)nullptr);
    reinterpret_cast<bool (*)(int, const char*, double)>(g_callbacks[2])(m, "r", 3.5);
    reinterpret_cast<bool (*)(int, const char*, const char*)>(g_callbacks[3])(m, "s", "text");
    return m;
}
