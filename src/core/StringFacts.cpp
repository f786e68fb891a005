// A small direct-mapped table of string facts keyed by the string record.
// Records are immutable while referenced, and a freed record's entry is
// cleared before the memory can be reused, so an entry that names a record
// describes that record's text. Lookups and fills take a lock; the free
// path only clears an entry that names the freed record (one load when it
// does not).
#include "core/StringFacts.h"

#include <atomic>
#include <cstring>
#include <mutex>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/RValue.h"

namespace {

struct Entry {
    std::atomic<const SharedString*> key{nullptr};
    const char* text = nullptr;
    int32_t length = 0;
    StringFacts facts{};
};

constexpr int kEntries = 64;
Entry s_table[kEntries];
std::mutex s_lock;

inline Entry& Slot(const SharedString* s) {
    uintptr_t h = reinterpret_cast<uintptr_t>(s) >> 4;
    return s_table[(h ^ (h >> 6)) & (kEntries - 1)];
}

inline bool IsCont(unsigned char b) { return (b & 0xC0) == 0x80; }

StringFacts Compute(const char* p, const char* end) {
    StringFacts f{true, true, 0};
    const char* start = p;
    while (p < end) {
        if (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if (!(w & 0x8080808080808080ull)) {
                p += 8;
                continue;
            }
        }
        unsigned char b = (unsigned char)*p;
        if (b < 0x80) {
            p++;
            continue;
        }
        f.ascii = false;
        int len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (!len || end - p < len) {
            f.wellFormed = false;
            break;
        }
        for (int i = 1; i < len; i++) {
            if (!IsCont((unsigned char)p[i])) {
                f.wellFormed = false;
                break;
            }
        }
        if (!f.wellFormed) break;
        p += len;
    }
    if (f.ascii) {
        f.chars = end - start;
    } else if (f.wellFormed) {
        f.chars = UTF8_CountChars(start, end);
    }
    return f;
}

} // namespace

int64_t UTF8_CountChars(const char* p, const char* end) {
    int64_t n = 0;
#if defined(__SSE2__)
    const __m128i below = _mm_set1_epi8(-64);  // continuation bytes are -128..-65 as signed bytes
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        uint32_t cont = (uint32_t)_mm_movemask_epi8(_mm_cmplt_epi8(v, below));
        n += 16 - __builtin_popcount(cont);
        p += 16;
    }
#endif
    for (; p < end; p++) n += !IsCont((unsigned char)*p);
    return n;
}

StringFacts String_Facts(const SharedString* s) {
    const char* text = s ? s->Text() : "";
    int32_t length = s ? s->Length() : 0;
    if (!s || length < kStringFactsKeptFrom) return Compute(text, text + length);  // cheaper than keeping
    Entry& e = Slot(s);
    std::lock_guard<std::mutex> hold(s_lock);
    if (e.key.load(std::memory_order_acquire) == s && e.text == text && e.length == length) return e.facts;
    e.key.store(nullptr, std::memory_order_release);
    e.text = text;
    e.length = length;
    e.facts = Compute(text, text + length);
    e.key.store(s, std::memory_order_release);
    return e.facts;
}

void String_ForgetFacts(const SharedString* s) {
    Entry& e = Slot(s);
    const SharedString* k = s;
    if (e.key.load(std::memory_order_relaxed) == s) e.key.compare_exchange_strong(k, nullptr, std::memory_order_acq_rel);
}
