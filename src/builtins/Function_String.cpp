// The script text builtins. Every text argument goes through the text
// accessor (numbers and other kinds with a text form are written out first);
// every builtin returns a new string and never changes its arguments.
//
// Texts are walked by characters whose length the first byte decides
// (continuation bytes are not checked). Every walk is bounded by the text's
// byte length, so a sequence cut short at the end counts as one character and
// nothing beyond the terminating NUL is ever read.
#include "builtins/Function_String.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <emmintrin.h>
#include <locale.h>
#include <string>
#include <vector>

#include "core/Args.h"
#include "core/Builtin_Fast.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "vm/JS_Object.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"
#include "core/StringBuilder.h"
#include "core/StringFacts.h"
#include "core/UTF8.h"
#include "core/ValueText.h"

namespace {

// A string's length is held in 31 bits.
constexpr int64_t kTextMax = 0x7FFFFFFE;

struct Text {
    const char* p;
    int32_t n;
    const char* end() const { return p + n; }
};

// Argument i as text (its own bytes for a string, the text form otherwise).
Text ArgText(RValue* args, int32_t i)
{
    const RValue& v = args[i];
    if (v.Kind() == VALUE_STRING) {
        if (!v.pString) return {"", 0};
        return {v.pString->Text(), v.pString->Length()};
    }
    const char* s = Arg_GetString(args, i);
    return {s, int32_t(std::strlen(s))};
}

inline int CharLength(unsigned char b)
{
    if (b < 0x80) return 1;
    if ((b & 0xF8) == 0xF0) return 4;
    return (b & 0x20) ? 3 : 2;
}
inline const char* NextChar(const char* p, const char* end)
{
    const char* q = p + CharLength((unsigned char)*p);
    return q > end ? end : q;
}
inline bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Code point of the character at p; a sequence cut short by the end decodes
// as U+FFFD.
uint32_t DecodeAt(const char* p, const char* end)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(p);
    int len = CharLength(s[0]);
    if (p + len > end) return 0xFFFD;
    switch (len) {
    case 1: return s[0];
    case 2: return (uint32_t(s[0] & 0x1F) << 6) | (s[1] & 0x3F);
    case 3: return (uint32_t(s[0] & 0x0F) << 12) | (uint32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    default:
        return (uint32_t(s[0] & 0x07) << 18) | (uint32_t(s[1] & 0x3F) << 12) | (uint32_t(s[2] & 0x3F) << 6) |
               (s[3] & 0x3F);
    }
}

// Encoding uses the core's writer (comparisons unsigned, so a negative
// int32 code point takes four bytes).
inline int Encode(char* out, uint32_t c) { return UTF8_EncodeCharToBuffer(out, c); }

inline bool AllAscii8(const char* p)
{
    uint64_t w;
    std::memcpy(&w, p, 8);
    return (w & 0x8080808080808080ull) == 0;
}

// Characters stepped over by a walk through the 64 bytes at p, which starts
// a character: answers the bytes advanced (0 when this block has to be
// walked character by character). A block qualifies when its continuation
// bytes (10xxxxxx) are exactly the ones its lead bytes announce, so each
// other byte starts a character; a character that runs past the block ends
// the advance at its lead byte.
int BlockAdvance(const char* p, int64_t* chars)
{
    __m128i v[4];
    for (int k = 0; k < 4; k++) v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i any = _mm_or_si128(_mm_or_si128(v[0], v[1]), _mm_or_si128(v[2], v[3]));
    if (_mm_movemask_epi8(any) == 0) {  // all ASCII
        *chars += 64;
        return 64;
    }
    uint64_t m7 = 0, m6 = 0, m5 = 0, m4 = 0, m3 = 0;
    for (int k = 0; k < 4; k++) m7 |= uint64_t(uint32_t(_mm_movemask_epi8(v[k]))) << (16 * k);
    for (int k = 0; k < 4; k++) {
        // Adding a byte to itself shifts it left by one: bit 6 comes to the top, and so on.
        __m128i x = _mm_add_epi8(v[k], v[k]);
        m6 |= uint64_t(uint32_t(_mm_movemask_epi8(x))) << (16 * k);
        x = _mm_add_epi8(x, x);
        m5 |= uint64_t(uint32_t(_mm_movemask_epi8(x))) << (16 * k);
        x = _mm_add_epi8(x, x);
        m4 |= uint64_t(uint32_t(_mm_movemask_epi8(x))) << (16 * k);
        x = _mm_add_epi8(x, x);
        m3 |= uint64_t(uint32_t(_mm_movemask_epi8(x))) << (16 * k);
    }
    const uint64_t cont = m7 & ~m6;
    const uint64_t lead = m7 & m6;
    const uint64_t l4 = lead & m5 & m4 & ~m3;
    const uint64_t l3 = lead & m5 & ~l4;
    const uint64_t l2 = lead & ~m5;
    const uint64_t c1 = l2 | l3 | l4, c2 = l3 | l4, c3 = l4;
    const uint64_t expected = (c1 << 1) | (c2 << 2) | (c3 << 3);
    if (expected != cont) return 0;
    const bool spills = (c1 >> 63) | (c2 >> 62) | (c3 >> 61);
    int adv = 64;
    if (spills) {
        adv = 63 - __builtin_clzll(~cont);  // the lead of the character that runs on
        if (adv <= 0) return 0;
    }
    const uint64_t starts = ~cont & (adv == 64 ? ~0ull : ((1ull << adv) - 1));
    *chars += __builtin_popcountll(starts);
    return adv;
}

// Walks character starts from the front, counting characters; well-formed
// runs go 64 bytes at a time.
struct Walker {
    const char* p;
    const char* end;
    int64_t index = 0;  // characters before p
    Walker(Text t) : p(t.p), end(t.end()) {}
    void Step()
    {
        p = NextChar(p, end);
        index++;
    }
    // Moves to the first character start at or after target.
    void AdvanceTo(const char* target)
    {
        while (p < target) {
            if (target - p >= 64) {
                int adv = BlockAdvance(p, &index);
                if (adv > 0) {
                    p += adv;
                    continue;
                }
                // Not synchronised: walk this stretch by characters.
                const char* stop = p + 64;
                while (p < stop) Step();
                continue;
            }
            if (target - p >= 8 && AllAscii8(p)) {
                p += 8;
                index += 8;
            } else {
                Step();
            }
        }
    }
    // Skips up to n characters; false when the end came first.
    bool Skip(int64_t n)
    {
        while (n > 0) {
            if (p >= end) return false;
            if (n >= 8 && end - p >= 8 && AllAscii8(p)) {
                p += 8;
                index += 8;
                n -= 8;
            } else {
                Step();
                n--;
            }
        }
        return true;
    }
};

// Byte count minus continuation bytes, eight bytes at a time.
int64_t CharCount(Text t)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(t.p);
    int64_t n = t.n, cont = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, s + i, 8);
        // A continuation byte has bit 7 set and bit 6 clear.
        uint64_t m = w & ~(w << 1) & 0x8080808080808080ull;
        cont += __builtin_popcountll(m);
    }
    for (; i < n; i++) cont += IsContinuation(s[i]);
    return n - cont;
}

// The first occurrence of needle (not empty) in [p, end), by bytes. The
// first byte is looked for with memchr and the rest compared, which is
// fastest on ordinary text; when the comparisons have cost more than a few
// passes over the text, the rest goes to memmem, whose time stays linear.
const char* FindBytes(const char* p, const char* end, Text needle)
{
    int64_t work = 0;
    const int64_t budget = 4 * (end - p) + 4096;
    const char first = needle.p[0];
    const char* last = end - needle.n;
    while (p <= last) {
        const char* c = static_cast<const char*>(std::memchr(p, first, size_t(last - p + 1)));
        if (!c) return nullptr;
        if (std::memcmp(c + 1, needle.p + 1, size_t(needle.n - 1)) == 0) return c;
        work += (c - p) / 16 + needle.n;
        p = c + 1;
        if (work > budget) break;
    }
    if (p > last) return nullptr;
    return static_cast<const char*>(memmem(p, size_t(end - p), needle.p, size_t(needle.n)));
}

// First match of needle at a character start at or after from; null when none.
const char* FindForward(Walker& w, Text needle)
{
    const char* last = w.end - needle.n;  // a match may start here at the latest
    if (needle.n == 0) return w.p <= w.end ? w.p : nullptr;
    while (w.p <= last) {
        const void* hit = FindBytes(w.p, w.end, needle);
        if (!hit) return nullptr;
        const char* h = static_cast<const char*>(hit);
        w.AdvanceTo(h);
        if (w.p == h) return h;
    }
    return nullptr;
}

// Builds a result text; an append that would pass the length limit (or whose
// memory cannot be had) marks the whole result as failed.
struct Out {
    StringBuilder sb;
    bool failed = false;
    void Put(const char* p, int64_t n)
    {
        if (failed || n <= 0) return;
        int64_t before = sb.Length();
        if (before + n > kTextMax) {
            failed = true;
            return;
        }
        sb.Append(p, int32_t(n));
        if (sb.Length() != before + n) failed = true;
    }
    void Put(Text t) { Put(t.p, t.n); }
};

void SetText(RValue& r, const char* p, int64_t n)
{
    RValue_Free(&r);
    RValue_InitStringN(&r, p, uint32_t(n));
    r.flags = 0;
}
void SetEmpty(RValue& r) { SetText(r, "", 0); }

const char* CurrentName()
{
    return g_CurrentBuiltin && g_CurrentBuiltin->name ? g_CurrentBuiltin->name : "string";
}

void Finish(RValue& r, Out& o)
{
    if (o.failed) {
        SetEmpty(r);
        Error_Raise("%s :: string too long", CurrentName());
        return;
    }
    int32_t n = o.sb.Length();
    char* t = o.sb.Detach();
    RValue_Free(&r);
    if (!t) {
        RValue_InitStringN(&r, "", 0);
        r.flags = 0;
        return;
    }
    RValue_AdoptString(&r, t, uint32_t(n));
}

// Walks format's "{i}" placeholders: emit(p, n) for each run of the format
// and each value it names, in order. "{i}" is the only text placeholder i can
// have, so reading the number that follows a brace finds the one placeholder
// that can match there.
template <typename Emit>
void WalkPlaceholders(const char* format, int32_t formatLength, const char* const* values, const int32_t* lengths,
                      int32_t n, Emit&& emit)
{
    if (formatLength <= 0) return;
    const char* end = format + formatLength;
    if (n <= 0) {
        emit(format, formatLength);
        return;
    }
    const char* pending = format;
    const char* p = format;
    while (p < end) {
        if (*p != '{') {
            p = NextChar(p, end);
            continue;
        }
        const char* d = p + 1;
        int64_t k = -1;
        if (d < end && *d >= '0' && *d <= '9') {
            k = 0;
            while (d < end && *d >= '0' && *d <= '9' && k < n) k = k * 10 + (*d++ - '0');
            bool leadingZero = p[1] == '0' && d - p > 2;
            if (d >= end || *d != '}' || leadingZero || k >= n) k = -1;
        }
        if (k < 0) {
            p = NextChar(p, end);
            continue;
        }
        emit(pending, p - pending);
        emit(values[k], lengths[k]);
        p = d + 1;
        pending = p;
    }
    emit(pending, end - pending);
}

// Copies n > 0 bytes; short pieces (most joined ones) without a call, by
// fixed-size moves that overlap in the middle, never past either end.
inline void CopyPiece(char* d, const char* p, int64_t n)
{
    if (n > 16) {
        std::memcpy(d, p, size_t(n));
    } else if (n >= 8) {
        uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + n - 8, 8);
        std::memcpy(d, &a, 8);
        std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + n - 4, &b, 4);
    } else {
        d[0] = p[0];
        d[n - 1] = p[n - 1];
        d[n / 2] = p[n / 2];
    }
}

// A result text built in one go: its length measured first, then written
// once, on the stack when short (the string then copies it into the block it
// shares with its record), else straight into the string's own block.
class OneBlock {
public:
    // False (r set to "" and the error raised) when the text would pass the
    // limit or its memory cannot be had.
    bool Start(RValue& r, uint64_t length)
    {
        if (Begin(length)) return true;
        SetEmpty(r);
        Error_Raise("%s :: string too long", CurrentName());
        return false;
    }
    // The same without a word: false when the text cannot be had.
    bool Begin(uint64_t length)
    {
        m_length = length;
        if (length < sizeof m_small) {
            m_at = m_base = m_small;
            return true;
        }
        m_base = length > uint64_t(kTextMax) ? nullptr : static_cast<char*>(KN_ALLOC(length + 1));
        m_at = m_base;
        return m_base != nullptr;
    }
    void Put(const char* p, int64_t n)
    {
        if (n <= 0) return;
        CopyPiece(m_at, p, n);
        m_at += n;
    }
    void Finish(RValue& r)
    {
        *m_at = 0;
        RValue_Free(&r);
        if (m_base == m_small) {
            RValue_InitStringN(&r, m_small, uint32_t(m_length));
            r.flags = 0;
        } else {
            RValue_AdoptString(&r, m_base, uint32_t(m_length));
        }
        m_base = nullptr;
    }
    ~OneBlock()
    {
        if (m_base && m_base != m_small) KN_FREE(m_base);
    }

private:
    char m_small[256];
    char* m_base = nullptr;
    char* m_at = nullptr;
    uint64_t m_length = 0;
};

// The placeholder form of string(): the texts of args[1..argc) into the
// format's "{i}" (each value's text is made once).
void FormatArgs(RValue& r, const Text& format, RValue* args, int32_t argc)
{
    constexpr int32_t kFew = 16;
    const char* fewValues[kFew];
    int32_t fewLengths[kFew];
    std::vector<const char*> manyValues;
    std::vector<int32_t> manyLengths;
    const char** values = fewValues;
    int32_t* lengths = fewLengths;
    const int32_t n = argc - 1;
    if (n > kFew) {
        manyValues.resize(size_t(n));
        manyLengths.resize(size_t(n));
        values = manyValues.data();
        lengths = manyLengths.data();
    }
    for (int32_t i = 1; i < argc; i++) {
        Text v = ArgText(args, i);
        values[i - 1] = v.p;
        lengths[i - 1] = v.n;
    }
    uint64_t total = 0;
    WalkPlaceholders(format.p, format.n, values, lengths, n, [&total](const char*, int64_t k) { total += uint64_t(k); });
    OneBlock out;
    if (!out.Start(r, total)) return;
    WalkPlaceholders(format.p, format.n, values, lengths, n, [&out](const char* p, int64_t k) { out.Put(p, k); });
    out.Finish(r);
}

// A new array value in r holding n empty cells, owned by the running code.
ScriptArray* NewArray(RValue& r, int32_t n)
{
    RValue_Free(&r);
    ScriptArray* a = Array_Create();
    RValue_InitArray(&r, a);
    if (!a) return nullptr;
    a->owner = g_ArrayOwner;
    ZQObjectBase* top = GC_TopRoot();
    GC_WriteBarrier(top ? top : g_pRootContainer, reinterpret_cast<ZQObjectBase*>(a->holder));
    if (n > 0) Array_SetLength(a, n);
    return a;
}

// ---------------------------------------------------------------------------
// Case mapping under the environment's locale, held only by this thread.

// The environment's locale, as the variables name it at the call. Making a
// locale reads and maps its files, which costs more than mapping a whole
// megabyte of text, so the last one made is kept while the variables that
// choose it stay the same.
struct EnvLocale {
    locale_t loc;
    EnvLocale()
    {
        struct Kept {
            std::string key;
            locale_t loc = locale_t(0);
            ~Kept()
            {
                if (loc) freelocale(loc);
            }
        };
        thread_local Kept kept;
        std::string key;
        for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            const char* v = std::getenv(name);
            key += v ? v : "\x01";
            key += '\0';
        }
        if (!kept.loc || key != kept.key) {
            if (kept.loc) freelocale(kept.loc);
            kept.loc = newlocale(LC_ALL_MASK, "", locale_t(0));
            if (!kept.loc) kept.loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
            kept.key = std::move(key);
        }
        loc = kept.loc;
    }
};

// A growable output text that ends as a string value without a copy.
class TextBuffer {
public:
    explicit TextBuffer(int64_t expected) { Grow(expected + 8); }
    ~TextBuffer() { KN_FREE(m_data); }
    // Room for n more bytes; false when the text would pass the limit.
    bool Reserve(int64_t n)
    {
        if (m_size + n + 1 <= m_cap) return true;
        if (m_size + n > kTextMax) return false;
        return Grow(std::min<int64_t>(std::max(m_cap + m_cap / 2, m_size + n + 1), kTextMax + 1));
    }
    char* End() { return m_data + m_size; }
    void Added(int64_t n) { m_size += n; }
    void Finish(RValue& r)
    {
        m_data[m_size] = 0;
        RValue_Free(&r);
        RValue_AdoptString(&r, m_data, uint32_t(m_size));
        m_data = nullptr;
    }
    bool Ok() const { return m_data != nullptr; }

private:
    bool Grow(int64_t cap)
    {
        char* block = static_cast<char*>(KN_ALLOC(uint64_t(cap)));
        if (!block) return false;
        if (m_data) std::memcpy(block, m_data, size_t(m_size));
        KN_FREE(m_data);
        m_data = block;
        m_cap = cap;
        return true;
    }
    char* m_data = nullptr;
    int64_t m_size = 0;
    int64_t m_cap = 0;
};

void MapCase(RValue& r, RValue* args, bool upper)
{
    SetEmpty(r);
    Text t = ArgText(args, 0);
    EnvLocale env;
    if (!env.loc) {
        SetText(r, t.p, t.n);
        return;
    }
    // ASCII goes through a table made once per call under the same locale.
    char ascii[128];
    bool plain = true;  // the table is the usual a-z <-> A-Z one
    for (int c = 0; c < 128; c++) {
        wint_t m = c;
        if (upper ? iswlower_l(wint_t(c), env.loc) : iswupper_l(wint_t(c), env.loc))
            m = upper ? towupper_l(wint_t(c), env.loc) : towlower_l(wint_t(c), env.loc);
        ascii[c] = m < 128 ? char(m) : char(0xFF);  // 0xFF: maps outside ASCII
        bool from = upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z');
        plain = plain && int(m) == (from ? (upper ? c - 32 : c + 32) : c);
    }
    const unsigned char lo = upper ? 'a' : 'A';
    TextBuffer out(t.n);
    if (!out.Ok()) {
        Error_Raise("%s :: string too long", CurrentName());
        return;
    }
    char buf[4];
    const char* p = t.p;
    const char* end = t.end();
    while (p < end) {
        if (plain && end - p >= 16 && out.Reserve(end - p)) {
            // Sixteen ASCII bytes at a time, mapped as they are read.
            const __m128i shift = _mm_set1_epi8(char(lo + 128)), below = _mm_set1_epi8(char(26 - 128));
            const __m128i flip = _mm_set1_epi8(0x20);
            char* o = out.End();
            const char* from = p;
            for (; end - p >= 16; p += 16, o += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                if (_mm_movemask_epi8(v)) break;
                // (b - lo) < 26 as a signed compare of (b - lo - 128).
                const __m128i letter = _mm_cmplt_epi8(_mm_sub_epi8(v, shift), below);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_xor_si128(v, _mm_and_si128(letter, flip)));
            }
            out.Added(p - from);
        }
        // A run of ASCII bytes maps byte for byte.
        const char* run = p;
        if (plain)
            while (end - run >= 8 && AllAscii8(run)) run += 8;
        while (run < end && (unsigned char)*run < 0x80 && ascii[(unsigned char)*run] != char(0xFF)) run++;
        if (run > p) {
            int64_t n = run - p;
            if (!out.Reserve(n)) break;
            char* o = out.End();
            if (plain) {
                for (int64_t i = 0; i < n; i++) {
                    unsigned char b = (unsigned char)p[i];
                    o[i] = char(b ^ (uint8_t(b - lo) < 26 ? 0x20 : 0));
                }
            } else {
                for (int64_t i = 0; i < n; i++) o[i] = ascii[(unsigned char)p[i]];
            }
            out.Added(n);
            p = run;
            continue;
        }
        const char* q = NextChar(p, end);
        uint32_t cp = DecodeAt(p, end);
        wint_t m = cp;
        if (upper ? iswlower_l(wint_t(cp), env.loc) : iswupper_l(wint_t(cp), env.loc))
            m = upper ? towupper_l(wint_t(cp), env.loc) : towlower_l(wint_t(cp), env.loc);
        // An unchanged character keeps its own bytes (malformed ones and a
        // sequence cut short at the end too).
        int64_t n = m == cp ? q - p : Encode(buf, uint32_t(m));
        if (!out.Reserve(n)) break;
        std::memcpy(out.End(), m == cp ? p : buf, size_t(n));
        out.Added(n);
        p = q;
    }
    if (p < end) {
        Error_Raise("%s :: string too long", CurrentName());
        return;
    }
    out.Finish(r);
}

// ---------------------------------------------------------------------------
// Conversion and formatting.

void F_String(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetEmpty(r);
    if (argc <= 0) return;
    if (argc >= 2 && args[0].Kind() == VALUE_STRING) {
        FormatArgs(r, ArgText(args, 0), args, argc);
        return;
    }
    if (args[0].Kind() == VALUE_STRING) {
        RValue_Free(&r);
        RValue_Copy(&r, &args[0]);
        return;
    }
    Text t = ArgText(args, 0);
    SetText(r, t.p, t.n);
}

void F_StringExt(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetEmpty(r);
    if (argc < 1 || args[0].Kind() != VALUE_STRING) {
        Error_Raise("string_ext :: argument 0 is not a string");
        return;
    }
    if (argc < 2 || args[1].Kind() != VALUE_ARRAY || !args[1].pArray) {
        Error_Raise("string_ext :: argument 1 is not an array");
        return;
    }
    Text format = ArgText(args, 0);
    ScriptArray* a = args[1].pArray;
    int32_t n = a->length;
    std::vector<const char*> values(size_t(n > 0 ? n : 0));
    std::vector<int32_t> lengths(values.size());
    for (int32_t i = 0; i < n; i++) {
        Text v = ArgText(a->items, i);
        values[size_t(i)] = v.p;
        lengths[size_t(i)] = v.n;
    }
    Out o;
    String_FormatPlaceholders(o.sb, format.p, format.n, values.data(), lengths.data(), n);
    Finish(r, o);
}

void F_StringFormat(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetEmpty(r);
    if (argc < 3) return;
    if (args[0].Kind() == VALUE_STRING) {
        RValue_Free(&r);
        RValue_Copy(&r, &args[0]);
        return;
    }
    double x = Arg_GetReal(args, 0);
    int64_t d = std::max(Arg_GetInt32(args, 1), 0);
    int64_t p = std::max(Arg_GetInt32(args, 2), 0);
    int64_t w = d + p + (p > 0 ? 1 : 0);
    if (w > kTextMax) {
        Error_Raise("string_format :: string too long");
        return;
    }
    char format[48];
    std::snprintf(format, sizeof format, "%%%d.%df", int(w), int(p));
    char small[256];
    int n = std::snprintf(small, sizeof small, format, x);
    if (n < 0) {
        Error_Raise("string_format :: string too long");
        return;
    }
    if (size_t(n) < sizeof small) {
        SetText(r, small, n);
        return;
    }
    // Wider fields are built at their full width.
    char* big = static_cast<char*>(KN_ALLOC(uint64_t(n) + 1));
    if (!big) {
        Error_Raise("string_format :: string too long");
        return;
    }
    std::snprintf(big, size_t(n) + 1, format, x);
    RValue_Free(&r);
    RValue_AdoptString(&r, big, uint32_t(n));
}

void F_Chr(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    SetEmpty(r);
    uint32_t c = uint32_t(Arg_GetInt32(args, 0));
    if (c == 0) return;
    char buf[4];
    SetText(r, buf, Encode(buf, c));
}

void F_AnsiChar(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    SetEmpty(r);
    char c = char(Arg_GetInt32(args, 0) & 0xFF);
    if (c) SetText(r, &c, 1);
}

void F_Ord(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&r, 0);
    Text t = ArgText(args, 0);
    if (t.n > 0) r.val = DecodeAt(t.p, t.end());
}

void F_StringLength(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&r, 0);
    r.val = double(CharCount(ArgText(args, 0)));
}

void F_StringByteLength(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&r, 0);
    r.val = ArgText(args, 0).n;
}

void F_StringByteAt(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&r, 0);
    Text t = ArgText(args, 0);
    int64_t i = int64_t(Arg_GetInt32(args, 1)) - 1;
    if (t.n == 0) return;  // no byte to answer
    if (i < 0) i = 0;
    if (i >= t.n) i = t.n - 1;
    r.val = (unsigned char)t.p[i];
}

void F_StringSetByteAt(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    SetEmpty(r);
    Text t = ArgText(args, 0);
    SetText(r, t.p, t.n);
    int32_t pos = Arg_GetInt32(args, 1);
    int32_t value = Arg_GetInt32(args, 2);
    if (pos < 1 || pos > t.n) {
        Error_Raise("string_set_byte_at : index beyond end of string");
        return;
    }
    std::vector<char> copy(t.p, t.p + t.n);
    copy[size_t(pos - 1)] = char(value & 0xFF);
    SetText(r, copy.data(), t.n);
}

void F_StringLower(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { MapCase(r, args, false); }
void F_StringUpper(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { MapCase(r, args, true); }

void F_StringRepeat(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    SetEmpty(r);
    Text t = ArgText(args, 0);
    int32_t count = Arg_GetInt32(args, 1);
    if (count <= 0 || t.n == 0) return;
    int64_t total = int64_t(t.n) * count;
    if (total > kTextMax) {
        Error_Raise("string_repeat :: string too long");
        return;
    }
    char* block = static_cast<char*>(KN_ALLOC(uint64_t(total) + 1));
    if (!block) {
        Error_Raise("string_repeat :: string too long");
        return;
    }
    // Doubling copies: each memcpy copies everything written so far.
    std::memcpy(block, t.p, size_t(t.n));
    int64_t done = t.n;
    while (done < total) {
        int64_t n = std::min(done, total - done);
        std::memcpy(block + done, block, size_t(n));
        done += n;
    }
    block[total] = 0;
    RValue_Free(&r);
    RValue_AdoptString(&r, block, uint32_t(total));
}

// Keeps whole characters whose first byte is an ASCII letter and/or digit;
// characters of two or more bytes never are.
void KeepClass(RValue& r, RValue* args, bool letters, bool digits)
{
    SetEmpty(r);
    Text t = ArgText(args, 0);
    Out o;
    for (const char* p = t.p; p < t.end();) {
        const char* q = NextChar(p, t.end());
        unsigned char b = (unsigned char)*p;
        bool letter = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
        bool digit = b >= '0' && b <= '9';
        if ((letters && letter) || (digits && digit)) o.Put(p, q - p);
        p = q;
    }
    Finish(r, o);
}
void F_StringLetters(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { KeepClass(r, args, true, false); }
void F_StringDigits(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { KeepClass(r, args, false, true); }
void F_StringLettersdigits(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { KeepClass(r, args, true, true); }

void F_StringHashToNewline(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    SetEmpty(r);
    Text t = ArgText(args, 0);
    Out o;
    const char* pending = t.p;
    const char* prev = nullptr;
    for (const char* p = t.p; p < t.end();) {
        const char* q = NextChar(p, t.end());
        if (*p == '#') {
            if (prev && *prev == '\\') {
                o.Put(pending, prev - pending);  // the backslash goes
                pending = p;
            } else {
                o.Put(pending, p - pending);
                o.Put("\r\n", 2);
                pending = q;
            }
        }
        prev = p;
        p = q;
    }
    o.Put(pending, t.end() - pending);
    Finish(r, o);
}

// The join of JoinArgs and JoinRange when every piece is a string: the size
// from the stored lengths first, then one block filled once. The pieces are
// cells[start + k * step] for k < count, those outside [0, length) passed
// over. False (r untouched) when some piece is not a string.
bool JoinStrings(RValue& r, const RValue* cells, int64_t length, int64_t start, int64_t step, int64_t count,
                 const Text* delim)
{
    uint64_t total = 0;
    int64_t pieces = 0;
    int64_t index = start;
    for (int64_t k = 0; k < count; k++, index += step) {
        if (index < 0 || index >= length) continue;
        const RValue& v = cells[index];
        if (v.Kind() != VALUE_STRING) return false;
        if (v.pString) total += uint64_t(v.pString->Length());
        pieces++;
    }
    if (delim && pieces > 1) total += uint64_t(delim->n) * uint64_t(pieces - 1);
    OneBlock out;
    if (!out.Start(r, total)) return true;
    bool first = true;
    index = start;
    for (int64_t k = 0; k < count; k++, index += step) {
        if (index < 0 || index >= length) continue;
        if (!first && delim) out.Put(delim->p, delim->n);
        first = false;
        if (const SharedString* s = cells[index].pString) out.Put(s->Text(), s->Length());
    }
    out.Finish(r);
    return true;
}

// The texts of args[first..argc), with delim between them when given.
void JoinArgs(RValue& r, RValue* args, int32_t first, int32_t argc, const Text* delim)
{
    if (JoinStrings(r, args, argc, first, 1, int64_t(argc) - first, delim)) return;
    Out o;
    for (int32_t i = first; i < argc; i++) {
        if (i > first && delim) o.Put(*delim);
        o.Put(ArgText(args, i));
    }
    Finish(r, o);
}

void F_StringConcat(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetEmpty(r);
    if (argc < 1) {
        Error_Raise("string_concat :: needs at least 1 argument to operate on");
        return;
    }
    JoinArgs(r, args, 0, argc, nullptr);
}

void F_StringJoin(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetEmpty(r);
    if (argc < 2) return;
    Text delim = ArgText(args, 0);
    JoinArgs(r, args, 1, argc, &delim);
}

// The element texts of args[arrayArg]'s range (offset and count follow it),
// with delim between them.
void JoinRange(RValue& r, RValue* args, int32_t argc, int32_t arrayArg, const Text* delim)
{
    ScriptArray* a = Arg_GetArray(args, arrayArg, false);
    if (!a) return;
    double offset = argc > arrayArg + 1 ? Arg_GetReal(args, arrayArg + 1) : 0.0;
    double count = argc > arrayArg + 2 ? Arg_GetReal(args, arrayArg + 2) : double(a->length);
    ArrayRange range = Array_NormaliseRange(a->length, offset, count);
    if (JoinStrings(r, a->items, a->length, range.start, range.step, range.count, delim)) return;
    Out o;
    bool first = true;
    int64_t index = range.start;
    for (int64_t k = 0; k < range.count; k++, index += range.step) {
        if (index < 0 || index >= a->length) continue;
        if (!first && delim) o.Put(*delim);
        first = false;
        o.Put(ArgText(a->items, int32_t(index)));
    }
    Finish(r, o);
}

void F_StringConcatExt(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetEmpty(r);
    if (argc < 1) {
        Error_Raise("string_concat_ext :: argument 0 is not an array");
        return;
    }
    JoinRange(r, args, argc, 0, nullptr);
}

void F_StringJoinExt(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetEmpty(r);
    if (argc < 2) return;
    Text delim = ArgText(args, 0);
    JoinRange(r, args, argc, 1, &delim);
}

// ---------------------------------------------------------------------------
// Searching.

void F_StringPos(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&r, 0);
    Text needle = ArgText(args, 0);
    Text text = ArgText(args, 1);
    if (needle.n > text.n) return;
    if (needle.n > 0 && !IsContinuation((unsigned char)needle.p[0]) && args[1].Kind() == VALUE_STRING) {
        // In a well-formed text every byte that is no continuation starts a
        // character, so the first byte match is the answer; its position
        // comes from the kept character count (counting the shorter side).
        StringFacts f = String_Facts(args[1].pString);
        if (f.wellFormed) {
            const char* h = FindBytes(text.p, text.end(), needle);
            if (!h) return;
            int64_t at = h - text.p;
            if (!f.ascii) at = at <= text.n / 2 ? UTF8_CountChars(text.p, h) : f.chars - UTF8_CountChars(h, text.end());
            r.val = double(at + 1);
            return;
        }
    }
    Walker w(text);
    if (FindForward(w, needle)) r.val = double(w.index + 1);
}

void F_StringPosExt(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&r, 0);
    Text needle = ArgText(args, 0);
    Text text = ArgText(args, 1);
    int32_t start = Arg_GetInt32(args, 2);
    if (needle.n > text.n || start < 0) return;
    if (start == 0) start = 1;
    Walker w(text);
    w.Skip(start - 1);
    if (FindForward(w, needle)) r.val = double(w.index + 1);
}

// Start of the character before p (stepping back over continuation bytes).
inline const char* PrevChar(const char* p, const char* begin)
{
    do {
        p--;
    } while (p > begin && IsContinuation((unsigned char)*p));
    return p;
}

// Searches back from the character at p (position pos) for needle.
double FindBackward(Text text, Text needle, const char* p, int64_t pos)
{
    const char* end = text.end();
    while (true) {
        if (end - p >= needle.n && std::memcmp(p, needle.p, size_t(needle.n)) == 0) return double(pos);
        if (p <= text.p) return 0;
        p = PrevChar(p, text.p);
        pos--;
        if (pos < 1) return 0;
    }
}

void F_StringLastPos(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&r, 0);
    Text needle = ArgText(args, 0);
    Text text = ArgText(args, 1);
    if (needle.n > text.n || text.n == 0) return;
    const char* p = PrevChar(text.end(), text.p);
    r.val = FindBackward(text, needle, p, CharCount(text));
}

void F_StringLastPosExt(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&r, 0);
    Text needle = ArgText(args, 0);
    Text text = ArgText(args, 1);
    int32_t start = Arg_GetInt32(args, 2);
    if (needle.n > text.n || start < 0 || text.n == 0) return;
    Walker w(text);
    if (start > 1) w.Skip(start - 1);
    // From past the end only an empty needle matches before stepping back.
    r.val = FindBackward(text, needle, w.p, w.index + 1);
}

void F_StringCount(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&r, 0);
    Text needle = ArgText(args, 0);
    Text text = ArgText(args, 1);
    if (text.n == 0) return;
    if (needle.n == 0) {
        Walker w(text);
        w.AdvanceTo(text.end());
        r.val = double(w.index);
        return;
    }
    int64_t count = 0;
    Walker w(text);
    while (FindForward(w, needle)) {
        count++;
        w.Step();  // matches may overlap
    }
    r.val = double(count);
}

void F_StringStartsWith(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitBool(&r, false);
    Text text = ArgText(args, 0);
    Text prefix = ArgText(args, 1);
    r.val = prefix.n <= text.n && std::memcmp(text.p, prefix.p, size_t(prefix.n)) == 0 ? 1.0 : 0.0;
}

void F_StringEndsWith(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitBool(&r, false);
    Text text = ArgText(args, 0);
    Text suffix = ArgText(args, 1);
    r.val = suffix.n <= text.n && std::memcmp(text.end() - suffix.n, suffix.p, size_t(suffix.n)) == 0 ? 1.0 : 0.0;
}

// ---------------------------------------------------------------------------
// Slicing by position.

void F_StringCopy(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    SetEmpty(r);
    Text t = ArgText(args, 0);
    int32_t pos = Arg_GetInt32(args, 1);
    int32_t count = Arg_GetInt32(args, 2);
    Walker w(t);
    if (pos > 1 && !w.Skip(int64_t(pos) - 1)) return;
    const char* from = w.p;
    if (count > 0) w.Skip(count);
    SetText(r, from, w.p - from);
}

void F_StringCharAt(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    SetEmpty(r);
    Text t = ArgText(args, 0);
    int32_t pos = Arg_GetInt32(args, 1);
    Walker w(t);
    if (pos > 1 && !w.Skip(int64_t(pos) - 1)) return;
    if (w.p >= t.end()) return;
    SetText(r, w.p, NextChar(w.p, t.end()) - w.p);
}

void F_StringOrdAt(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&r, 0);
    Text t = ArgText(args, 0);
    int32_t pos = Arg_GetInt32(args, 1);
    Walker w(t);
    if (pos > 1 && !w.Skip(int64_t(pos) - 1)) {
        r.val = -1;
        return;
    }
    r.val = w.p < t.end() ? DecodeAt(w.p, t.end()) : 0;
}

void F_StringDelete(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    SetEmpty(r);
    Text t = ArgText(args, 0);
    int32_t pos = Arg_GetInt32(args, 1);
    int32_t count = Arg_GetInt32(args, 2);
    Walker w(t);
    if (pos <= 0 || count <= 0 || !w.Skip(int64_t(pos) - 1)) {
        SetText(r, t.p, t.n);
        return;
    }
    const char* from = w.p;
    w.Skip(count);
    Out o;
    o.Put(t.p, from - t.p);
    o.Put(w.p, t.end() - w.p);
    Finish(r, o);
}

void F_StringInsert(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    SetEmpty(r);
    Text inserted = ArgText(args, 0);
    Text t = ArgText(args, 1);
    int32_t pos = Arg_GetInt32(args, 2);
    Walker w(t);
    if (pos > 1) w.Skip(int64_t(pos) - 1);
    Out o;
    o.Put(t.p, w.p - t.p);
    o.Put(inserted);
    o.Put(w.p, t.end() - w.p);
    Finish(r, o);
}

void Replace(RValue& r, RValue* args, bool all)
{
    SetEmpty(r);
    Text t = ArgText(args, 0);
    Text needle = ArgText(args, 1);
    Text with = ArgText(args, 2);
    if (needle.n == 0 || t.n == 0 || needle.n > t.n) {
        SetText(r, t.p, t.n);
        return;
    }
    Out o;
    const char* copied = t.p;
    Walker w(t);
    while (const char* hit = FindForward(w, needle)) {
        o.Put(copied, hit - copied);
        o.Put(with);
        copied = hit + needle.n;
        w.p = copied;  // the walk goes on from right after the match
        if (!all) break;
    }
    o.Put(copied, t.end() - copied);
    Finish(r, o);
}
void F_StringReplace(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Replace(r, args, false); }
void F_StringReplaceAll(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Replace(r, args, true); }

// ---------------------------------------------------------------------------
// Trimming.

bool IsTrimSpace(uint32_t c)
{
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
    switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x180E: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x2060: case 0x3000: case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200D;
    }
}

enum TrimEnds { kTrimStart = 1, kTrimEnd = 2 };

void Trim(RValue& r, int32_t argc, RValue* args, int ends, const char* countMessage, const char* listMessage)
{
    if (argc < 1 || argc > 2) {
        Error_Raise("%s", countMessage);
        return;
    }
    Text t = ArgText(args, 0);
    const char* b = t.p;
    const char* e = t.end();
    if (argc == 1) {
        if (ends & kTrimStart) {
            while (b < e) {
                const char* q = NextChar(b, e);
                if (!IsTrimSpace(DecodeAt(b, e))) break;
                b = q;
            }
        }
        if (ends & kTrimEnd) {
            // The result ends after the last character outside the set.
            const char* keep = b;
            for (const char* p = b; p < e;) {
                const char* q = NextChar(p, e);
                if (!IsTrimSpace(DecodeAt(p, e))) keep = q;
                p = q;
            }
            e = keep;
        }
    } else {
        ScriptArray* a = Arg_GetArray(args, 1, false);
        if (!a) return;
        std::vector<Text> list;
        for (int32_t i = 0; i < a->length; i++) {
            const RValue& v = a->items[i];
            if (v.Kind() != VALUE_STRING) {
                Error_Raise("%s", listMessage);
                return;
            }
            Text s = {v.pString ? v.pString->Text() : "", v.pString ? v.pString->Length() : 0};
            if (s.n > 0) list.push_back(s);  // an empty entry removes nothing
        }
        if (ends & kTrimStart) {
            for (size_t i = 0; i < list.size();) {
                if (list[i].n <= e - b && std::memcmp(b, list[i].p, size_t(list[i].n)) == 0) {
                    b += list[i].n;
                    i = 0;
                } else {
                    i++;
                }
            }
        }
        if (ends & kTrimEnd) {
            for (size_t i = 0; i < list.size();) {
                if (list[i].n <= e - b && std::memcmp(e - list[i].n, list[i].p, size_t(list[i].n)) == 0) {
                    e -= list[i].n;
                    i = 0;
                } else {
                    i++;
                }
            }
        }
    }
    SetText(r, b, e - b);
}

void F_StringTrim(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Trim(r, argc, args, kTrimStart | kTrimEnd, "string_trim :: function expects either 1 or 2 arguments",
         "string_trim :: argument1 should be an array of strings");
}
void F_StringTrimStart(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Trim(r, argc, args, kTrimStart, "string_trim_start:: function expects either 1 or 2 arguments",
         "string_trim_start :: argument1 should be an array of strings");
}
void F_StringTrimEnd(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Trim(r, argc, args, kTrimEnd, "string_trim_end :: function expects either 1 or 2 arguments",
         "string_trim_end :: argument1 should be an array of strings");
}

// ---------------------------------------------------------------------------
// Splitting.

struct Piece {
    const char* p;
    int32_t n;
};

void StorePieces(RValue& r, const std::vector<Piece>& pieces)
{
    ScriptArray* a = NewArray(r, int32_t(pieces.size()));
    if (!a || a->length != int32_t(pieces.size())) return;
    for (size_t i = 0; i < pieces.size(); i++) {
        RValue_InitStringN(&a->items[i], pieces[i].p, uint32_t(pieces[i].n));
        a->items[i].flags = 0;
    }
}

void OneElement(RValue& r, const RValue& whole)
{
    ScriptArray* a = NewArray(r, 1);
    if (a && a->length == 1) RValue_Copy(&a->items[0], &whole);
}

void SplitOptions(int32_t argc, RValue* args, bool* removeEmpty, double* maximum)
{
    *removeEmpty = argc > 2 ? Arg_GetBool(args, 2) : false;
    *maximum = argc > 3 ? Arg_GetReal(args, 3) : 2147483647.0;
}

void F_StringSplit(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    NewArray(r, 0);
    if (argc < 2) return;
    Text t = ArgText(args, 0);
    Text delim = ArgText(args, 1);
    bool removeEmpty;
    double maximum;
    SplitOptions(argc, args, &removeEmpty, &maximum);
    if (!(maximum > 0) || delim.n == 0) {
        OneElement(r, args[0]);
        return;
    }
    // In a well-formed text a delimiter that starts with no continuation
    // byte can only match where a character starts: bytes suffice.
    const bool bytes = !IsContinuation((unsigned char)delim.p[0]) && args[0].Kind() == VALUE_STRING &&
                       String_Facts(args[0].pString).wellFormed;
    std::vector<Piece> pieces;
    const char* start = t.p;
    double splits = 0;
    Walker w(t);
    while (splits < maximum && t.end() - start >= delim.n) {
        const char* hit = bytes ? FindBytes(start, t.end(), delim) : FindForward(w, delim);
        if (!hit) break;
        if (hit > start || !removeEmpty) pieces.push_back({start, int32_t(hit - start)});
        splits++;
        start = hit + delim.n;
        w.p = start;
    }
    if (t.end() > start || !removeEmpty) pieces.push_back({start, int32_t(t.end() - start)});
    StorePieces(r, pieces);
}

void F_StringSplitExt(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    NewArray(r, 0);
    if (argc < 2 || args[1].Kind() != VALUE_ARRAY || !args[1].pArray) {
        Error_Raise("string_split_ext :: argument 1 is not an array");
        return;
    }
    Text t = ArgText(args, 0);
    bool removeEmpty;
    double maximum;
    SplitOptions(argc, args, &removeEmpty, &maximum);
    if (!(maximum > 0)) {
        OneElement(r, args[0]);
        return;
    }
    ScriptArray* a = args[1].pArray;
    std::vector<Text> delims;
    for (int32_t i = 0; i < a->length; i++) {
        Text d = ArgText(a->items, i);
        if (d.n > 0) delims.push_back(d);  // an empty delimiter never matches
    }
    std::vector<Piece> pieces;
    const char* start = t.p;
    const char* p = t.p;
    const char* end = t.end();
    double splits = 0;
    while (p < end && splits < maximum) {
        bool fits = false;
        const Text* matched = nullptr;
        for (const Text& d : delims) {
            if (d.n > end - p) continue;
            fits = true;
            if (std::memcmp(p, d.p, size_t(d.n)) == 0) {
                matched = &d;
                break;
            }
        }
        if (!fits) break;
        if (!matched) {
            p = NextChar(p, end);
            continue;
        }
        if (p > start || !removeEmpty) pieces.push_back({start, int32_t(p - start)});
        splits++;
        p += matched->n;
        start = p;
    }
    if (end > start || !removeEmpty) pieces.push_back({start, int32_t(end - start)});
    StorePieces(r, pieces);
}

// Releases the two argument values of a callback even when it throws.
struct CallArgs {
    RValue v[2];
    CallArgs()
    {
        RValue_InitUndefined(&v[0]);
        RValue_InitUndefined(&v[1]);
    }
    ~CallArgs()
    {
        RValue_Free(&v[0]);
        RValue_Free(&v[1]);
    }
};

void F_StringForeach(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    RValue_InitUndefined(&r);
    if (argc < 2) return;
    RValue* fn = Arg_GetMethodOrFunction(args, 1, self, other);
    if (!fn) return;
    RValue function;
    RValue_Copy(&function, fn);
    struct Hold {
        RValue* v;
        ~Hold() { RValue_Free(v); }
    } hold{&function};
    Text arg = ArgText(args, 0);
    // The callback may change what argument 0's text came from: walk a copy.
    std::vector<char> bytes(arg.p, arg.p + arg.n);
    bytes.push_back(0);
    Text t = {bytes.data(), arg.n};
    // Character starts, plus the end as the slot after the last character.
    std::vector<int32_t> starts;
    for (const char* p = t.p; p < t.end(); p = NextChar(p, t.end())) starts.push_back(int32_t(p - t.p));
    int64_t c = int64_t(starts.size());
    starts.push_back(t.n);
    double q = argc > 2 ? Arg_GetReal(args, 2) : 1.0;
    double length = argc > 3 ? Arg_GetReal(args, 3) : double(c);
    double s = q > 0 ? q - 1 : (q == 0 || std::isnan(q) ? 0 : q);
    double startReal = s >= 0 ? std::min(s, double(c)) : std::max(double(c) + s, 0.0);
    int64_t start = int64_t(startReal);
    int64_t steps;
    int step;
    if (!(length < 0)) {
        double n = std::isnan(length) ? 0 : std::min(length, double(c - start));
        steps = int64_t(std::max(n, 0.0));
        step = 1;
    } else {
        steps = int64_t(std::min(-length, double(start + 1)));
        step = -1;
    }
    int64_t index = start;
    for (int64_t k = 0; k < steps; k++, index += step) {
        if (index < 0 || index > c) break;
        CallArgs call;
        // The slot after the last character is passed as the empty text.
        int32_t from = starts[size_t(index)];
        int32_t to = index < c ? starts[size_t(index + 1)] : from;
        RValue_InitStringN(&call.v[0], t.p + from, uint32_t(to - from));
        call.v[0].flags = 0;
        RValue_InitReal(&call.v[1], double(index + 1));
        RValue ignored;
        RValue_InitUndefined(&ignored);
        int status = JS_CallValue(self, other, &ignored, &function, 2, call.v);
        RValue_Free(&ignored);
        if (status == 2) return;
    }
}

const BuiltinImpl kFunctionStringImpls[] = {
    {"string", F_String},
    {"string_ext", F_StringExt},
    {"string_format", F_StringFormat},
    {"chr", F_Chr},
    {"ansi_char", F_AnsiChar},
    {"ord", F_Ord},
    {"string_length", F_StringLength},
    {"string_byte_length", F_StringByteLength},
    {"string_byte_at", F_StringByteAt},
    {"string_set_byte_at", F_StringSetByteAt},
    {"string_lower", F_StringLower},
    {"string_upper", F_StringUpper},
    {"string_repeat", F_StringRepeat},
    {"string_letters", F_StringLetters},
    {"string_digits", F_StringDigits},
    {"string_lettersdigits", F_StringLettersdigits},
    {"string_hash_to_newline", F_StringHashToNewline},
    {"string_concat", F_StringConcat},
    {"string_concat_ext", F_StringConcatExt},
    {"string_join", F_StringJoin},
    {"string_join_ext", F_StringJoinExt},
    {"string_pos", F_StringPos},
    {"string_pos_ext", F_StringPosExt},
    {"string_last_pos", F_StringLastPos},
    {"string_last_pos_ext", F_StringLastPosExt},
    {"string_count", F_StringCount},
    {"string_starts_with", F_StringStartsWith},
    {"string_ends_with", F_StringEndsWith},
    {"string_copy", F_StringCopy},
    {"string_char_at", F_StringCharAt},
    {"string_ord_at", F_StringOrdAt},
    {"string_delete", F_StringDelete},
    {"string_insert", F_StringInsert},
    {"string_replace", F_StringReplace},
    {"string_replace_all", F_StringReplaceAll},
    {"string_trim", F_StringTrim},
    {"string_trim_start", F_StringTrimStart},
    {"string_trim_end", F_StringTrimEnd},
    {"string_split", F_StringSplit},
    {"string_split_ext", F_StringSplitExt},
    {"string_foreach", F_StringForeach},
};

}  // namespace

void String_FormatPlaceholders(StringBuilder& out, const char* format, int32_t formatLength,
                               const char* const* values, const int32_t* lengths, int32_t n)
{
    WalkPlaceholders(format, formatLength, values, lengths, n,
                     [&out](const char* p, int64_t k) { out.Append(p, int32_t(k)); });
}

namespace {

// Fast forms (read where the arguments lie, no copies pushed): only the
// cases where every text is a string already; any other kind, and anything
// that would raise, takes the handler.
bool AllStrings(int32_t from, int32_t argc, const RValue* const* args, uint64_t* total)
{
    for (int32_t i = from; i < argc; i++) {
        if (args[i]->Kind() != VALUE_STRING) return false;
        if (const SharedString* s = args[i]->pString) *total += uint64_t(s->Length());
    }
    return true;
}

// The texts of args[from..argc) with delim between them.
bool FastJoin(RValue* result, int32_t from, int32_t argc, const RValue* const* args, const SharedString* delim)
{
    uint64_t total = 0;
    if (!AllStrings(from, argc, args, &total)) return false;
    const int32_t dn = delim ? delim->Length() : 0;
    if (argc - from > 1) total += uint64_t(dn) * uint64_t(argc - from - 1);
    OneBlock out;
    if (!out.Begin(total)) return false;
    for (int32_t i = from; i < argc; i++) {
        if (i > from && dn) out.Put(delim->Text(), dn);
        if (const SharedString* s = args[i]->pString) out.Put(s->Text(), s->Length());
    }
    out.Finish(*result);
    return true;
}

bool Fast_StringConcat(RValue* result, int32_t argc, const RValue* const* args)
{
    return argc >= 1 && FastJoin(result, 0, argc, args, nullptr);
}

bool Fast_StringJoin(RValue* result, int32_t argc, const RValue* const* args)
{
    if (argc < 2 || args[0]->Kind() != VALUE_STRING) return false;
    return FastJoin(result, 1, argc, args, args[0]->pString);
}

bool Fast_String(RValue* result, int32_t argc, const RValue* const* args)
{
    if (argc < 1 || args[0]->Kind() != VALUE_STRING) return false;
    if (argc == 1) {
        RValue_Copy(result, args[0]);
        return true;
    }
    constexpr int32_t kFew = 16;
    const char* values[kFew];
    int32_t lengths[kFew];
    uint64_t ignored = 0;
    if (argc - 1 > kFew || !AllStrings(1, argc, args, &ignored)) return false;
    for (int32_t i = 1; i < argc; i++) {
        const SharedString* v = args[i]->pString;
        values[i - 1] = v ? v->Text() : "";
        lengths[i - 1] = v ? v->Length() : 0;
    }
    const SharedString* f = args[0]->pString;
    const char* format = f ? f->Text() : "";
    const int32_t formatLength = f ? f->Length() : 0;
    uint64_t total = 0;
    WalkPlaceholders(format, formatLength, values, lengths, argc - 1,
                     [&total](const char*, int64_t k) { total += uint64_t(k); });
    OneBlock out;
    if (!out.Begin(total)) return false;
    WalkPlaceholders(format, formatLength, values, lengths, argc - 1,
                     [&out](const char* p, int64_t k) { out.Put(p, k); });
    out.Finish(*result);
    return true;
}

}  // namespace

void String_ProvideBuiltins()
{
    Builtin_Provide(kFunctionStringImpls);
    Builtin_ProvideFast(F_String, Fast_String);
    Builtin_ProvideFast(F_StringConcat, Fast_StringConcat);
    Builtin_ProvideFast(F_StringJoin, Fast_StringJoin);
}
