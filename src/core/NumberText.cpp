// Number-to-text layouts: the shortest round-trip text and the runtime's
// debug text form.
#include "core/NumberText.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

size_t Number_ToShortestText(double value, char* buf)
{
    char* p = buf;
    if (std::isnan(value)) { std::memcpy(buf, "NaN", 4); return 3; }
    if (std::isinf(value)) {
        const char* t = value < 0 ? "-Infinity" : "Infinity";
        size_t n = std::strlen(t);
        std::memcpy(buf, t, n + 1);
        return n;
    }
    if (value == 0.0) { buf[0] = '0'; buf[1] = 0; return 1; }
    if (value < 0) { *p++ = '-'; value = -value; }

    // Scientific form gives the shortest round-trip digits as d.ddddde±x.
    char sci[40];
    auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    *res.ptr = 0;
    char digits[24];
    int ndigits = 0;
    const char* s = sci;
    for (; *s && *s != 'e'; ++s)
        if (*s >= '0' && *s <= '9') digits[ndigits++] = *s;
    int exp10 = (*s == 'e') ? std::atoi(s + 1) : 0;
    // The scientific form never has trailing zeros except for the single
    // digit case, but drop any to keep the digit count honest.
    while (ndigits > 1 && digits[ndigits - 1] == '0') --ndigits;
    int decpt = exp10 + 1;  // position of the decimal point after the first digit

    if (decpt < -5 || decpt > ndigits + 20) {
        *p++ = digits[0];
        if (ndigits > 1) {
            *p++ = '.';
            for (int i = 1; i < ndigits; ++i) *p++ = digits[i];
        }
        *p++ = 'e';
        int e = decpt - 1;
        if (e >= 0) *p++ = '+';
        else { *p++ = '-'; e = -e; }
        auto r = std::to_chars(p, p + 8, e);
        p = r.ptr;
    } else if (decpt <= 0) {
        *p++ = '0';
        *p++ = '.';
        for (int i = 0; i < -decpt; ++i) *p++ = '0';
        for (int i = 0; i < ndigits; ++i) *p++ = digits[i];
    } else {
        for (int i = 0; i < ndigits; ++i) {
            if (i == decpt) *p++ = '.';
            *p++ = digits[i];
        }
        for (int i = ndigits; i < decpt; ++i) *p++ = '0';
    }
    *p = 0;
    return static_cast<size_t>(p - buf);
}
