// The common module's start-up (console objects, the random seed) and
// small helpers: wide-text conversion, trimmed copies, the Spine error line.
#include "core/Common.h"

#include <cstring>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "core/Random.h"

char g_SpineLastError[1024];
int g_SpineErrorCount = 0;

void Common_Init() {
    // The console objects are constant-initialised. The generator starts from
    // seed 0, so a game that never calls randomize() gets the same sequence
    // on every run (an unseeded all-zero state would only ever answer 0).
    Random_Init();
}

void Spine_ErrorHook(const char* text) {
    if (!text) text = "";
    g_pConsole->Output("Spine Error:%s\n", text);
    size_t n = std::strlen(text);
    if (n > sizeof g_SpineLastError - 1) n = sizeof g_SpineLastError - 1;
    std::memcpy(g_SpineLastError, text, n);
    g_SpineLastError[n] = 0;
    ++g_SpineErrorCount;
}

uint16_t* String_ToWide16(const char* text) {
    if (!text) text = "";
    size_t n = std::strlen(text);
    uint16_t* w = static_cast<uint16_t*>(KN_ALLOC(2 * n + 2));
    if (!w) return nullptr;
    for (size_t i = 0; i < n; ++i) w[i] = uint16_t(int16_t(static_cast<signed char>(text[i])));
    w[n] = 0;
    return w;
}

char* String_FromWide16(const uint16_t* text) {
    size_t n = 0;
    if (text)
        while (text[n]) ++n;
    char* s = static_cast<char*>(KN_ALLOC(n + 1));
    if (!s) return nullptr;
    for (size_t i = 0; i < n; ++i) s[i] = char(text[i] & 0xFF);
    s[n] = 0;
    return s;
}

void String_SetTrimmed(char** slot, const char* text) {
    if (!slot) return;
    KN_FREE(*slot);
    *slot = nullptr;
    if (!text) return;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* e = b + std::strlen(text);
    while (b < e && *b < '!') ++b;
    while (e > b && e[-1] < '!') --e;
    size_t n = size_t(e - b);
    char* s = static_cast<char*>(KN_ALLOC(n + 1));
    if (!s) return;
    std::memcpy(s, b, n);
    s[n] = 0;
    *slot = s;
}
