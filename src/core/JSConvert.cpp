#include "core/JSConvert.h"

#include <cmath>
#include <cstdint>

JSObjectHooks g_JSObjectHooks;

// Truncation toward zero to 64 bits; NaN and values outside the range give
// INT64_MIN, as the hardware conversion does.
static int64_t TruncateToInt64(double n)
{
    if (!(n > -9223372036854775808.0 && n < 9223372036854775808.0)) return INT64_MIN;
    return int64_t(n);
}

double JS_NumberToInt32(double n)
{
    if (std::isnan(n) || std::isinf(n) || n == 0.0) return 0.0;
    int32_t t = (n > -2147483649.0 && n < 2147483648.0) ? int32_t(n) : INT32_MIN;
    int64_t magnitude = t < 0 ? -int64_t(t) : int64_t(t);
    int64_t v = n < 0 ? -magnitude : magnitude;
    uint32_t low = uint32_t(uint64_t(v));
    // Values above 2^31 wrap to negative; 2^31 itself stays positive.
    if (low > 2147483648u) return double(int64_t(low) - 4294967296LL);
    return double(low);
}

double JS_NumberToUint32(double n)
{
    if (std::isnan(n) || std::isinf(n) || n == 0.0) return 0.0;
    return double(uint32_t(uint64_t(TruncateToInt64(n))));
}

bool JS_IsNaNOrInfinity(double number)
{
    uint64_t bits;
    __builtin_memcpy(&bits, &number, sizeof bits);
    return (bits & 0x7FF0000000000000ULL) == 0x7FF0000000000000ULL;
}
