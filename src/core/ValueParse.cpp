// Text-to-number parsing shared by the strict and the standard conversions
// and the interpreter's arithmetic.
#include "core/ValueParse.h"

#include <utf8proc.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <strings.h>

// Turns NUL-terminated text into numbers under two rule sets. The String_ routines read from the
// start of the text, ignore what follows a number and report through the return value whether
// anything was recognised. JS_ParseNumberText instead needs the whole text to be one number
// between white space, and its return value tells which of the two outputs holds the result.
// Outputs are set even when parsing fails, and nothing is kept between calls.
bool String_ParseInt32(const char* text, int32_t* out)
{
    int64_t v = 0;
    bool ok = String_ParseInt64(text, &v);
    // strtol on this platform is 64-bit; keep the low 32 bits like a long cast.
    *out = int32_t(uint32_t(uint64_t(v)));
    return ok;
}

bool String_ParseInt64(const char* text, int64_t* out)
{
    *out = 0;
    if (!text) return false;
    char* end = nullptr;
    if (text[0] == '0' && text[1] == 'b') {
        long long v = std::strtoll(text + 2, &end, 2);
        // "0b101" gives 5. When no binary digit follows, as in "0b2", the base 10 pass below reads
        // just the "0" and still succeeds with 0.
        if (end != text + 2) { *out = v; return true; }
    }
    long long v = std::strtoll(text, &end, 10);
    *out = v;
    return end != text;
}

bool String_TryParseReal(const char* text, double* out)
{
    *out = 0.0;
    if (!text) return false;
    char* end = nullptr;
    if (text[0] == '0' && text[1] == 'b') {
        long long v = std::strtoll(text + 2, &end, 2);
        if (end != text + 2) { *out = double(v); return true; }
    }
    double d = std::strtod(text, &end);
    if (end != text) { *out = d; return true; }
    if (std::strncmp(text, "ref ", 4) == 0) {
        d = std::strtod(text + 4, &end);
        if (end != text + 4) { *out = d; return true; }
    }
    return false;
}

bool String_TryParseBool(const char* text, bool* out)
{
    *out = false;
    if (!text) return false;
    double d;
    // The number is tried first: "0.5" and "-1" are recognised and give false, "0.6" gives true.
    if (String_TryParseReal(text, &d)) { *out = d > 0.5; return true; }
    if (strcasecmp(text, "true") == 0) { *out = true; return true; }
    if (strcasecmp(text, "false") == 0) { *out = false; return true; }
    return false;
}

bool JS_IsWhiteSpace(uint32_t c)
{
    if ((c >= 9 && c <= 13) || c == 32 || c == 0xA0 || c == 0x2028) return true;
    // Must come before the category lookup, which would class further control characters, such as
    // U+0085, as white space.
    if (c <= 0xA0) return false;
    if (c > 0x10FFFF) return false;
    utf8proc_category_t cat = utf8proc_category(utf8proc_int32_t(c));
    // The range test relies on utf8proc numbering the categories Zs, Zl, Zp, Cc, Cf, Cs and Co in
    // a row.
    return cat == UTF8PROC_CATEGORY_MC || (cat >= UTF8PROC_CATEGORY_ZS && cat <= UTF8PROC_CATEGORY_CO);
}

// Skips white space; returns the first byte that is not white space.
static const char* SkipWhiteSpace(const char* p)
{
    while (*p) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(p), -1, &cp);
        if (n <= 0 || !JS_IsWhiteSpace(uint32_t(cp))) break;
        p += n;
    }
    return p;
}

static int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool JS_ParseNumberText(const char* text, bool int64Mode, double* asNumber, int64_t* asInt64)
{
    // The NaN of an unparsable text has every payload bit set.
    double nan;
    const uint64_t nanBits = 0x7FFFFFFFFFFFFFFFULL;
    std::memcpy(&nan, &nanBits, sizeof nan);
    *asNumber = 0.0;
    *asInt64 = 0;
    if (!text) return false;
    const char* p = SkipWhiteSpace(text);
    if (!*p) return false;  // empty or only white space: 0

    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        if (HexValue(*p) < 0) { *asNumber = nan; return false; }
        uint64_t v = 0;
        for (int h; (h = HexValue(*p)) >= 0; ++p) v = (v << 4) | uint64_t(h);
        // Trailing text that is not white space makes the whole text NaN.
        if (*SkipWhiteSpace(p)) { *asNumber = nan; return false; }
        int64_t s = int64_t(v);
        // "0x10" gives the number 16 outside int64 mode, while "0xFFFFFFFF" is 4294967295, above
        // INT32_MAX, and goes out as an int64.
        if (int64Mode || s < INT32_MIN || s > INT32_MAX) { *asInt64 = s; return true; }
        *asNumber = double(s);
        return false;
    }

    double d = 0.0;
    const char* rest = p;
    char* end = nullptr;
    if (std::strncmp(p, "+Infinity", 9) == 0) {
        d = std::numeric_limits<double>::infinity();
        rest = p + 9;
    } else if (std::strncmp(p, "-Infinity", 9) == 0) {
        d = -std::numeric_limits<double>::infinity();
        rest = p + 9;
    } else if (std::strncmp(p, "Infinity", 8) == 0) {
        d = std::numeric_limits<double>::infinity();
        rest = p + 8;
    } else if (*p == '+' || *p == '-' || *p == '.' || (*p >= '0' && *p <= '9')) {
        // strtod may set errno on overflow or underflow; the caller's value is put back.
        int saved = errno;
        d = std::strtod(p, &end);
        errno = saved;
        rest = end;
    }
    // When no form matched, rest is still p, so "abc" becomes NaN here; "12 " passes and "12abc"
    // does not.
    if (*SkipWhiteSpace(rest)) { *asNumber = nan; return false; }
    *asNumber = d;
    return false;
}
