// The numeric script builtins over the core's random generator and the
// process-wide math epsilon. Random draws map the generator's 32-bit output
// onto ranges the way games depend on (a 63-bit draw and a plain remainder
// for the integer forms), so a seed gives the same sequence on every run.
// The geometry builtins compute in single precision, as their results are
// compared against stored single-precision positions.
#include "builtins/Function_MathNumeric.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/Random.h"
#include "core/RValue.h"
#include "core/ValueText.h"
#include "sprite/Instance_Collision.h"
#include "core/Timing.h"

// Implements random draws, rounding, logarithms, trigonometry, list picks, conversions and plane
// geometry as handlers with one shared signature. A handler reads its arguments by index, computes
// in locals and writes the answer into r, raising an error where an input is refused. Three pieces
// of state outlive a call: the generator's seed and position, g_MathEpsilon, which sets the
// tolerance of the inverse sine and cosine, and the clock that randomize takes its seed from. This
// flag makes both seeding builtins raise an error first. The name table near the end is what
// MathNumeric_ProvideBuiltins passes on.
bool g_RandomSeedLocked = false;

namespace {

// Used by the double-precision degree conversions.
constexpr double kPi = 3.141592653589793;
// Keeps the geometry in float throughout; using kPi there would promote the expressions to double
// and change the rounding of their results.
constexpr float kPiF = 3.1415927f;

// The default source for randomize; its sum is what Random_SeedFromClock receives as micros.
int64_t HostClock() { return Timing_Time() + Timing_StartTime(); }
// Never null: Random_SetRandomizeClock puts HostClock back when given null, so F_Randomize can
// call it unchecked.
int64_t (*s_randomizeClock)() = HostClock;

// Two 32-bit draws, the second's low 31 bits on top: never negative.
uint64_t Draw63()
{
    // The draws stay in two statements because the order of two calls inside one expression is
    // unspecified, and swapping them would change the sequence a seed gives. With a = 5 and b =
    // 0x80000001 the mask leaves 1 on top, so the result is 0x100000005.
    uint64_t a = Random_Next();
    uint64_t b = Random_Next();
    return ((b & 0x7FFFFFFFu) << 32) | a;
}

// Sets the kind as well as the value. Handlers that later assign r.val alone depend on having
// called this first.
inline void Real(RValue& r, double d) { RValue_InitReal(&r, d); }

// ---------------------------------------------------------------------------
// Random numbers.

void F_Random(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    double x = Arg_GetReal(args, 0);
    Real(r, Random_Real(1.0) * x);
}

void F_RandomRange(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    double a = Arg_GetReal(args, 0);
    double b = Arg_GetReal(args, 1);
    Real(r, Random_Real(1.0) * std::fabs(b - a) + std::min(a, b));
}

// Both 0 and n can come up, and a negative n mirrors the range: n = -3 gives span 4, v in 0..3 and
// a result in -3..0.
void F_Irandom(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    int64_t n = Arg_GetInt64(args, 0);
    // |n| + 1 in unsigned arithmetic, so the extreme values cannot overflow.
    uint64_t span = (n >= 0 ? uint64_t(n) : 0 - uint64_t(n)) + 1;
    // span runs from 1 for n = 0 to 2^63 + 1 for the lowest int64, so the remainder never divides
    // by zero.
    uint64_t v = Draw63() % span;
    Real(r, n >= 0 ? double(v) : -double(v));
}

// Both ends are included and may be swapped: 5 and -2 give lo = -2 and span 8, so a draw of 9
// leaves v = 1 and answers -1.
void F_IrandomRange(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    int64_t a = Arg_GetInt64(args, 0);
    int64_t b = Arg_GetInt64(args, 1);
    int64_t lo = std::min(a, b), hi = std::max(a, b);
    uint64_t span = uint64_t(hi) - uint64_t(lo) + 1;  // 0 only for the full 64-bit range
    uint64_t v = Draw63();
    // A zero span would divide by zero here, so the draw is then used as it is.
    if (span != 0) v %= span;
    // The sum is made in unsigned arithmetic, where wrapping is defined, and only then read as
    // signed: lo = -2 with v = 3 wraps round to 1.
    Real(r, double(int64_t(uint64_t(lo) + v)));
}

// Called before either seeding builtin touches the generator, so the error comes ahead of the
// change. Both callers ignore the result and go on to set the seed if Error_Raise returns.
bool SeedLocked()
{
    if (!g_RandomSeedLocked) return false;
    Error_Raise("The random number seed is set to be read-only");
    return false;  // suppressed: the seed is set anyway
}

void F_RandomSetSeed(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    SeedLocked();
    Random_SetSeed(Arg_GetUInt32(args, 0));
    Real(r, 0);
}

void F_RandomGetSeed(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { Real(r, Random_GetSeed()); }

// Answers the seed it chose, so a script can store it and repeat the sequence through
// random_set_seed; a double holds any 32-bit seed exactly.
void F_Randomize(RValue& r, CInstance*, CInstance*, int32_t, RValue*)
{
    SeedLocked();
    uint32_t seed = Random_SeedFromClock(s_randomizeClock());
    Random_SetSeed(seed);
    Real(r, seed);
}

// ---------------------------------------------------------------------------
// Rounding, powers and logarithms.

void F_Abs(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Real(r, std::fabs(Arg_GetReal(args, 0))); }
// nearbyint follows the current floating-point rounding mode, so halves go to even as long as that
// mode keeps its default: 0.5 gives 0, while 1.5 and 2.5 both give 2.
void F_Round(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    double x = Arg_GetReal(args, 0);
    Real(r, std::isfinite(x) ? std::nearbyint(x) : x);  // to nearest, halves to even
}
void F_Floor(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Real(r, std::floor(Arg_GetReal(args, 0))); }
void F_Ceil(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Real(r, std::ceil(Arg_GetReal(args, 0))); }
// Compares with exact zero; g_MathEpsilon plays no part, so a tiny positive value still answers 1.
void F_Sign(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    double x = Arg_GetReal(args, 0);
    Real(r, x > 0 ? 1.0 : (x == 0 ? 0.0 : -1.0));
}
// modf cuts toward zero and keeps the sign, so -2.75 gives -0.75 and not 0.25.
void F_Frac(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    double whole;
    Real(r, std::modf(Arg_GetReal(args, 0), &whole));
}
void F_Sqrt(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    // Makes r a real 0 before any check, so both error paths leave a defined answer and the last
    // line needs to set only the value.
    Real(r, 0);
    double x = Arg_GetReal(args, 0);
    // NaN needs its own test because NaN < 0 is false and would pass the check below.
    if (std::isnan(x)) {
        Error_Raise("Cannot apply sqrt to NaN");
        return;
    }
    if (x < 0) {
        Error_Raise("Cannot apply sqrt to negative number.");
        return;
    }
    r.val = std::sqrt(x);
}
void F_Sqr(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    double x = Arg_GetReal(args, 0);
    Real(r, x * x);
}
void F_Exp(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Real(r, std::exp(Arg_GetReal(args, 0))); }
// Raises no error, unlike sqrt: 0 gives minus infinity and a negative number gives NaN.
void F_Ln(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Real(r, std::log(Arg_GetReal(args, 0))); }
// Changes base by dividing the natural logarithm by that of 2; the last bits can differ from
// std::log2, so swapping that in could alter results.
void F_Log2(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    Real(r, std::log(Arg_GetReal(args, 0)) / 0.6931471805599453);
}
void F_Log10(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Real(r, std::log10(Arg_GetReal(args, 0))); }
void F_Power(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    double x = Arg_GetReal(args, 0);
    double n = Arg_GetReal(args, 1);
    Real(r, std::pow(x, n));
}
// The base comes first: logn(2, 8) is 3. A base of 1 has logarithm 0 and so divides by zero,
// giving an infinity or NaN.
void F_Logn(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    double n = Arg_GetReal(args, 0);
    double x = Arg_GetReal(args, 1);
    Real(r, std::log(x) / std::log(n));
}

// ---------------------------------------------------------------------------
// Trigonometry.

inline double DegToRad(double d) { return d * kPi / 180.0; }
inline double RadToDeg(double r) { return r * 180.0 / kPi; }

void F_Sin(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Real(r, std::sin(Arg_GetReal(args, 0))); }
void F_Cos(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Real(r, std::cos(Arg_GetReal(args, 0))); }
void F_Tan(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Real(r, std::tan(Arg_GetReal(args, 0))); }
// The result is not snapped to round values: 180 degrees becomes the double nearest pi, whose sine
// is about 1.2e-16 and not 0.
void F_Dsin(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    Real(r, std::sin(DegToRad(Arg_GetReal(args, 0))));
}
void F_Dcos(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    Real(r, std::cos(DegToRad(Arg_GetReal(args, 0))));
}
void F_Dtan(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    Real(r, std::tan(DegToRad(Arg_GetReal(args, 0))));
}

// Inside -1 - epsilon .. 1 + epsilon the argument is clamped to -1..1;
// outside it the inverse is not taken.
bool InverseDomain(double x, double* clamped)
{
    double eps = g_MathEpsilon;
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // *clamped is left unset in that case, so a caller must check the result first.
    if (!(x >= -1.0 - eps && x <= 1.0 + eps)) return false;
    *clamped = std::clamp(x, -1.0, 1.0);
    return true;
}

// The inverse sine or cosine of x in radians or degrees, or the builtin's
// error outside the domain (the cosine forms answer 0 then).
void Inverse(RValue& r, double x, bool cosine, bool degrees)
{
    // Has to come before the domain check to be the answer on failure; for the sine forms r then
    // stays as it was handed in.
    if (cosine) Real(r, 0);
    double clamped;
    if (!InverseDomain(x, &clamped)) {
        Error_Raise("%s", cosine ? "Error in function arccos()." : "Error in function arcsin().");
        return;
    }
    double a = cosine ? std::acos(clamped) : std::asin(clamped);
    Real(r, degrees ? RadToDeg(a) : a);
}
// The radian sine reads its argument in single precision.
void F_Arcsin(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Inverse(r, Arg_GetFloat(args, 0), false, false); }
void F_Darcsin(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Inverse(r, Arg_GetReal(args, 0), false, true); }
void F_Arccos(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Inverse(r, Arg_GetReal(args, 0), true, false); }
void F_Darccos(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Inverse(r, Arg_GetReal(args, 0), true, true); }
void F_Arctan(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Real(r, std::atan(Arg_GetReal(args, 0))); }
void F_Darctan(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    Real(r, RadToDeg(std::atan(Arg_GetReal(args, 0))));
}
// Takes y first. The signs of both arguments pick the quadrant, so (1, -1) gives three quarters of
// pi where arctan of the quotient would give minus a quarter.
void F_Arctan2(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    double y = Arg_GetReal(args, 0);
    double x = Arg_GetReal(args, 1);
    Real(r, std::atan2(y, x));
}
// Answers within -180..180 with y counted upward, so (1, -1) gives 135; F_PointDirection uses
// 0..360 with y counted downward.
void F_Darctan2(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    double y = Arg_GetReal(args, 0);
    double x = Arg_GetReal(args, 1);
    Real(r, RadToDeg(std::atan2(y, x)));
}
void F_Degtorad(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Real(r, DegToRad(Arg_GetReal(args, 0))); }
void F_Radtodeg(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Real(r, RadToDeg(Arg_GetReal(args, 0))); }

// ---------------------------------------------------------------------------
// Argument lists.

// The argument whose real value wins (strictly smaller or larger; ties keep
// the earliest), copied with its own kind.
void Extreme(RValue& r, int32_t argc, RValue* args, bool wantMax)
{
    // An empty list has no args[0] to start from, so it answers 0.
    if (argc <= 0) {
        Real(r, 0);
        return;
    }
    int32_t best = 0;
    double bestValue = Arg_GetReal(args, 0);
    for (int32_t i = 1; i < argc; i++) {
        double v = Arg_GetReal(args, i);
        // A comparison with NaN is false, so a later NaN never wins, while a NaN in first place is
        // never replaced: min(3, NaN, 1) is 1 but min(NaN, 1) is NaN.
        if (wantMax ? v > bestValue : v < bestValue) {
            best = i;
            bestValue = v;
        }
    }
    // Copies the argument itself and not bestValue, so a winning int64 is not turned into a real.
    RValue_Copy(&r, &args[best]);
}
void F_Min(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { Extreme(r, argc, args, false); }
void F_Max(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { Extreme(r, argc, args, true); }

void F_Mean(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Real(r, 0);
    // Returns before the division below, which would otherwise be 0 / 0.
    if (argc <= 0) return;
    double sum = 0;
    for (int32_t i = 0; i < argc; i++) sum += Arg_GetReal(args, i);
    r.val = sum / argc;
}

void F_Median(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Real(r, 0);
    if (argc <= 0) return;
    // The copy lives on the heap: the argument count is the script's to choose.
    std::vector<double> values(static_cast<size_t>(argc));
    for (int32_t i = 0; i < argc; i++) values[size_t(i)] = Arg_GetReal(args, i);
    // NaN sorts above every number, so the order stays a strict weak one.
    auto less = [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; };
    // An even count takes the upper of the two middle values with no averaging: for 1, 2, 3, 4 the
    // index is 2 and the answer 3.
    auto middle = values.begin() + argc / 2;
    // Only the middle element is sure to be in its sorted place afterwards; the rest is merely
    // split around it, which is all the next line needs.
    std::nth_element(values.begin(), middle, values.end(), less);
    r.val = *middle;
}

void F_Choose(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Returns without drawing, so an empty call does not advance the random sequence.
    if (argc <= 0) {
        Real(r, 0);
        return;
    }
    // The cap keeps the index inside args even if the draw came back as argc.
    int32_t i = std::min(int32_t(Random_Int(argc)), argc - 1);
    RValue_Copy(&r, &args[i]);
}

// The upper bound is applied last and wins when the bounds are crossed: clamp(5, 10, 3) first
// rises to 10, then answers 3. A NaN x fails both comparisons and comes back unchanged.
void F_Clamp(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    double x = Arg_GetReal(args, 0);
    double low = Arg_GetReal(args, 1);
    double high = Arg_GetReal(args, 2);
    double m = low > x ? low : x;
    Real(r, high < m ? high : m);
}

// t is not limited to 0..1, so values outside it extrapolate: lerp(10, 20, 1.5) is 25.
void F_Lerp(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    double a = Arg_GetReal(args, 0);
    double b = Arg_GetReal(args, 1);
    double t = Arg_GetReal(args, 2);
    Real(r, a + t * (b - a));
}

// ---------------------------------------------------------------------------
// Conversions and the epsilon.

void F_Real(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    if (args[0].Kind() == VALUE_REAL) {
        Real(r, args[0].val);
        return;
    }
    // Makes r a real before converting, so a conversion that does not complete leaves 0 there.
    Real(r, 0);
    r.val = RValue_ToReal(&args[0]);
}
void F_Bool(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { RValue_InitBool(&r, RValue_ToBool(&args[0])); }
void F_Int64(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitInt64(&r, RValue_ToInt64(&args[0]));
}
void F_Ptr(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitPtr(&r, reinterpret_cast<void*>(RValue_ToPtr(&args[0])));
}

void F_MathSetEpsilon(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    double e = Arg_GetReal(args, 0);
    // Values outside 0 up to but not including 1, and NaN, leave the old epsilon in place without
    // an error. Zero is replaced by a tiny positive value, so math_get_epsilon does not answer 0
    // after it.
    if (e >= 0 && e < 1) g_MathEpsilon = e == 0 ? 0.00000000001 : e;
    RValue_InitUndefined(&r);
}
void F_MathGetEpsilon(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { Real(r, g_MathEpsilon); }

// ---------------------------------------------------------------------------
// Geometry (single precision).

inline float F(RValue* args, int32_t i) { return Arg_GetFloat(args, i); }

// Arguments are x1, y1, x2, y2: (1, 2) to (4, 6) gives dx = 3, dy = 4 and distance 5. With float
// inputs std::sqrt picks its float form, so no step widens to double before the result is stored.
void F_PointDistance(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    float dx = F(args, 2) - F(args, 0);
    float dy = F(args, 3) - F(args, 1);
    Real(r, std::sqrt(dx * dx + dy * dy));
}
void F_PointDistance3d(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    float dx = F(args, 3) - F(args, 0);
    float dy = F(args, 4) - F(args, 1);
    float dz = F(args, 5) - F(args, 2);
    Real(r, std::sqrt(dx * dx + dy * dy + dz * dz));
}
// Directions run counterclockwise from 0 at the right with y growing downward, so the angle from
// atan2 is negated and brought into 0..360.
void F_PointDirection(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    float dx = F(args, 2) - F(args, 0);
    float dy = F(args, 3) - F(args, 1);
    float result;
    if (dx != 0.0f) {
        float a = std::atan2(dy, dx) * 180.0f / kPiF;
        // For dx = 1, dy = 1 the angle is 45 and the answer 315; for dx = 1, dy = -1 it is -45 and
        // the answer 45.
        result = a > 0.0f ? 360.0f - a : 0.0f - a;
    } else {
        // Vertical lines get exact answers without atan2, and two equal points answer 0.
        result = dy > 0.0f ? 270.0f : (dy < 0.0f ? 90.0f : 0.0f);
    }
    Real(r, result);
}
// Values within 0.0001 above an integer in magnitude snap to it.
float SnapNearInteger(float v)
{
    float whole;
    float frac = std::modf(v, &whole);
    // modf cuts toward zero, so 3.00005 becomes 3 and -3.00005 becomes -3, but 2.99995 has a
    // fraction near 1 and stays.
    return std::fabs(frac) < 0.0001f ? whole : v;
}
void F_LengthdirX(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    float length = F(args, 0);
    float dir = F(args, 1);
    // Snapping comes after scaling, so its tolerance applies to the final offset: length 100 at 90
    // degrees gives about -0.000004, which becomes zero.
    Real(r, SnapNearInteger(std::cos(dir * kPiF / 180.0f) * length));
}
void F_LengthdirY(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    float length = F(args, 0);
    float dir = F(args, 1);
    // Negated because y grows downward: length 10 at 90 degrees gives -10, the same convention as
    // F_PointDirection.
    Real(r, SnapNearInteger(-(std::sin(dir * kPiF / 180.0f) * length)));
}
// Works in double precision, unlike the normalised forms, which read their arguments as floats.
void F_DotProduct(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    double x1 = Arg_GetReal(args, 0), y1 = Arg_GetReal(args, 1);
    double x2 = Arg_GetReal(args, 2), y2 = Arg_GetReal(args, 3);
    Real(r, x1 * x2 + y1 * y2);
}
void F_DotProduct3d(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    double x1 = Arg_GetReal(args, 0), y1 = Arg_GetReal(args, 1), z1 = Arg_GetReal(args, 2);
    double x2 = Arg_GetReal(args, 3), y2 = Arg_GetReal(args, 4), z2 = Arg_GetReal(args, 5);
    Real(r, x1 * x2 + y1 * y2 + z1 * z2);
}
void F_DotProductNormalised(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    float x1 = F(args, 0), y1 = F(args, 1), x2 = F(args, 2), y2 = F(args, 3);
    // The product of both lengths scales the result to a cosine: (3, 4) and (4, 3) give 24 / 25 =
    // 0.96. A zero vector makes this 0 and the quotient NaN.
    float lengths = std::sqrt(x1 * x1 + y1 * y1) * std::sqrt(x2 * x2 + y2 * y2);
    Real(r, (x1 * x2 + y1 * y2) / lengths);
}
void F_DotProduct3dNormalised(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    float x1 = F(args, 0), y1 = F(args, 1), z1 = F(args, 2);
    float x2 = F(args, 3), y2 = F(args, 4), z2 = F(args, 5);
    float lengths = std::sqrt(x1 * x1 + y1 * y1 + z1 * z1) * std::sqrt(x2 * x2 + y2 * y2 + z2 * z2);
    Real(r, (x1 * x2 + y1 * y2 + z1 * z2) / lengths);
}
void F_AngleDifference(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Registered with one argument but reads two: a call with one is refused
    // rather than reading past the arguments.
    if (argc < 2) {
        // Set ahead of the error so r holds a real if Error_Raise returns.
        Real(r, 0);
        Error_Raise("angle_difference :: expects 2 arguments");
        return;
    }
    float a = F(args, 0), b = F(args, 1);
    // Gives the signed turn from b to a, from -180 up to but not including 180. The inner fmod
    // leaves a value between -360 and 360, and adding 540 makes it positive so the outer fmod
    // cannot answer a negative: 350 and 10 go 340, 880, 160 and end at -20. A half turn comes out
    // as -180.
    Real(r, std::fmod(std::fmod(a - b, 360.0f) + 540.0f, 360.0f) - 180.0f);
}

// Entries are found by name, so their order is free, and spelling variants such as randomize and
// randomise can share one function.
const BuiltinImpl kFunctionMathNumericImpls[] = {
    {"random", F_Random},
    {"random_range", F_RandomRange},
    {"irandom", F_Irandom},
    {"irandom_range", F_IrandomRange},
    {"random_set_seed", F_RandomSetSeed},
    {"random_get_seed", F_RandomGetSeed},
    {"randomize", F_Randomize},
    {"randomise", F_Randomize},
    {"abs", F_Abs},
    {"round", F_Round},
    {"floor", F_Floor},
    {"ceil", F_Ceil},
    {"sign", F_Sign},
    {"frac", F_Frac},
    {"sqrt", F_Sqrt},
    {"sqr", F_Sqr},
    {"exp", F_Exp},
    {"ln", F_Ln},
    {"log2", F_Log2},
    {"log10", F_Log10},
    {"sin", F_Sin},
    {"cos", F_Cos},
    {"tan", F_Tan},
    {"dsin", F_Dsin},
    {"dcos", F_Dcos},
    {"dtan", F_Dtan},
    {"arcsin", F_Arcsin},
    {"arccos", F_Arccos},
    {"arctan", F_Arctan},
    {"darcsin", F_Darcsin},
    {"darccos", F_Darccos},
    {"darctan", F_Darctan},
    {"arctan2", F_Arctan2},
    {"darctan2", F_Darctan2},
    {"degtorad", F_Degtorad},
    {"radtodeg", F_Radtodeg},
    {"power", F_Power},
    {"logn", F_Logn},
    {"min", F_Min},
    {"max", F_Max},
    {"mean", F_Mean},
    {"median", F_Median},
    {"choose", F_Choose},
    {"clamp", F_Clamp},
    {"lerp", F_Lerp},
    {"real", F_Real},
    {"bool", F_Bool},
    {"int64", F_Int64},
    {"ptr", F_Ptr},
    {"math_set_epsilon", F_MathSetEpsilon},
    {"math_get_epsilon", F_MathGetEpsilon},
    {"point_distance", F_PointDistance},
    {"point_distance_3d", F_PointDistance3d},
    {"point_direction", F_PointDirection},
    {"lengthdir_x", F_LengthdirX},
    {"lengthdir_y", F_LengthdirY},
    {"dot_product", F_DotProduct},
    {"dot_product_3d", F_DotProduct3d},
    {"dot_product_normalised", F_DotProductNormalised},
    {"dot_product_normalized", F_DotProductNormalised},
    {"dot_product_3d_normalised", F_DotProduct3dNormalised},
    {"dot_product_3d_normalized", F_DotProduct3dNormalised},
    {"angle_difference", F_AngleDifference},
};

}  // namespace

// Passing null brings back the host clock. A clock that returns a constant makes randomize choose
// the same seed each time.
void Random_SetRandomizeClock(int64_t (*clock)()) { s_randomizeClock = clock ? clock : HostClock; }

// Depends on nothing but micros, so equal clock values give equal seeds. The low half is also
// mixed in with its 16-bit halves swapped, which carries its fast-changing low bits into the top
// of the seed: 0x0000000100020003 gives 0x00020004 ^ 0x00030002 = 0x00010006.
uint32_t Random_SeedFromClock(int64_t micros)
{
    // Converting to unsigned first keeps the shift below well defined for negative clock values
    // too.
    uint32_t lo = uint32_t(uint64_t(micros));
    uint32_t hi = uint32_t(uint64_t(micros) >> 32);
    return (hi + lo) ^ ((lo >> 16) | (lo << 16));
}

// Supplies only the functions; argument counts come from kMathRows, so a new numeric builtin needs
// an entry in both tables.
void MathNumeric_ProvideBuiltins() { Builtin_Provide(kFunctionMathNumericImpls); }
