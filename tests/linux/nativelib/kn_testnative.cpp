// A small native library for the binding tests: a plain C entry, a function
// with the runner's builtin-handler signature, and a callback registration.
#include <cstdint>

struct RValue;
struct CInstance;

extern "C" {
int g_kn_calls = 0;
void* g_kn_entries[4] = {};

void kn_increment(void* arg) {
    ++g_kn_calls;
    if (arg) ++*static_cast<int*>(arg);
}

double kn_add(double a, double b) { return a + b; }

void kn_RegisterCallbacks(void* a, void* b, void* c, void* d) {
    g_kn_entries[0] = a;
    g_kn_entries[1] = b;
    g_kn_entries[2] = c;
    g_kn_entries[3] = d;
}
}

// Found only through its mangled handler name.
void kn_handler(RValue&, CInstance*, CInstance*, int, RValue*) { ++g_kn_calls; }
