// Random draws, rounding, logarithms, trigonometry, argument lists,
// conversions, the math epsilon and the geometry builtins, called from
// bytecode.
#include <cmath>
#include <string>
#include <vector>

#include "LibTestUtil.h"
#include "builtins/Function_MathNumeric.h"
#include "core/Random.h"
#include "sprite/Instance_Collision.h"

using namespace libtest;

namespace {

// The first 16 draws after random_set_seed(42), computed once by a separate
// model of the generator (its linear congruential fill and the WELL512 form
// below) and the range mappings.
const int kIrandom1000[16] = {656, 747, 159, 176, 251, 936, 292, 651, 37, 876, 157, 883, 109, 823, 48, 581};
// Kept as text because Eval answers text: 17 significant digits identify a double exactly, so a
// difference in the last bit fails the test.
const char* const kRandom1[16] = {"0.11948629561811686", "0.3676144010387361",  "0.52939256839454174",
                                  "0.76321406499482691", "0.74560532835312188", "0.78019633330404758",
                                  "0.74866798100993037", "0.87237914558500051", "0.54796583764255047",
                                  "0.55089976103045046", "0.58824355783872306", "0.060667093377560377",
                                  "0.70413346495479345", "0.22312652110122144", "0.39537098840810359",
                                  "0.31991452747024596"};
// Both bounds can be drawn: the table holds -5 as well as 5.
const int kIrandomRange[16] = {2, 5, 0, -5, 4, -4, 1, -3, -1, 2, -2, -2, 5, 4, -1, 4};

TEST_F(LibTest, SeededDrawsAreFixed)
{
    // popz.v drops the value random_set_seed leaves, so that only the draws are on the stack when
    // the array is built.
    const std::string seed = Call("random_set_seed", {D(42)}) + "popz.v\n";
    // One program per sequence: the seed, then 16 draws into an array.
    auto draws = [&](const std::string& one) {
        std::string s = seed;
        for (int i = 0; i < 16; i++) s += one;
        return Eval(s + "call.i @@NewKNLArray@@ 16\n");
    };
    // The array builtin takes its arguments in reverse push order.
    auto list = [](auto values, auto fmt) {
        // The last draw pushed becomes the first element, so the expected text runs from index 15
        // down to 0: "[581,48,...,747,656]". The comma is left out after index 0.
        std::string out = "[";
        for (int i = 15; i >= 0; i--) out += fmt(values[i]) + (i ? "," : "");
        return out + "]";
    };
    EXPECT_EQ(draws(Call("irandom", {D(1000)})), list(kIrandom1000, [](int v) { return Num(v); }));
    EXPECT_EQ(draws(Call("random", {D(1)})), list(kRandom1, [](const char* v) { return std::string(v); }));
    EXPECT_EQ(draws(Call("irandom_range", {D(-5), D(5)})), list(kIrandomRange, [](int v) { return Num(v); }));
    EXPECT_EQ(Eval(seed + Call("random_get_seed", {})), "42");
}

// The generator against the WELL512 recurrence written out here, with the
// runtime's tempering mask 0xDA442D20 (the published one ends in 4).
TEST_F(LibTest, GeneratorFollowsTheWellRecurrence)
{
    // Each seed starts both sides afresh, from all bits clear to a value with its top bit set.
    for (uint32_t seed : {0u, 1u, 42u, 0xDEADBEEFu}) {
        Random_SetSeed(seed);
        RandomState s;
        // The model starts from a copy of the generator's own state, so this test checks the
        // recurrence alone; the seed fill is covered by the fixed draws above.
        Random_SaveState(&s);
        uint32_t state[16];
        for (int k = 0; k < 16; k++) state[k] = s.state[k];
        uint32_t index = s.index;
        // 1000 draws take the index round the 16 words more than 62 times, so each word is
        // rewritten from already rewritten ones.
        for (int n = 0; n < 1000; n++) {
            uint32_t a = state[index];
            uint32_t c = state[(index + 13) & 15];
            uint32_t b = a ^ c ^ (a << 16) ^ (c << 15);
            c = state[(index + 9) & 15];
            c ^= (c >> 11);
            // This word must be stored before the index moves, because later draws read it at
            // offsets 13 and 9.
            a = state[index] = b ^ c;
            uint32_t d = a ^ ((a << 5) & 0xDA442D20u);
            // Adding 15 and masking with 15 steps back by one, and 0 wraps to 15.
            index = (index + 15) & 15;
            a = state[index];
            // The new state word is also the draw itself, which is why the next line compares
            // Random_Next with it.
            state[index] = a ^ b ^ d ^ (a << 2) ^ (b << 18) ^ (c << 28);
            // ASSERT stops at the first draw that differs; the ones after it would build on states
            // that have already parted.
            ASSERT_EQ(Random_Next(), state[index]) << "seed " << seed << " draw " << n;
        }
    }
}

// Replaces the clock that randomize reads, so that two calls give the same seed.
int64_t FixedClock() { return 0x0000012345678ABCLL; }

TEST_F(LibTest, RandomizeSeedsFromTheClock)
{
    // Must be in place before the first randomize call, and is taken out again below so that later
    // tests do not run on the fixed clock.
    Random_SetRandomizeClock(FixedClock);
    // lo = 0x45678ABC, hi = 0x123: (hi + lo) ^ (lo rotated by 16).
    const uint32_t expect = (0x123u + 0x45678ABCu) ^ 0x8ABC4567u;
    // 0x45678BDF ^ 0x8ABC4567 is 0xCFDBCEB8, or 3487289016. That is above the signed 32-bit range,
    // so a seed answered as a signed int would show up negative here.
    EXPECT_EQ(Eval(Call("randomize", {})), Num(expect));
    // The other spelling must seed in the same way, and random_get_seed must read back what was
    // stored.
    EXPECT_EQ(Eval(Call("randomise", {}) + "popz.v\n" + Call("random_get_seed", {})), Num(expect));
    Random_SetRandomizeClock(nullptr);
    // The lock is a global, so it has to be released before the test ends or every later seeding
    // would fail. The checks in between are EXPECTs, which go on after a failure and so reach the
    // release.
    g_RandomSeedLocked = true;
    EXPECT_EQ(Eval(Call("random_set_seed", {D(1)})), "error:The random number seed is set to be read-only");
    EXPECT_EQ(Eval(Call("randomize", {})), "error:The random number seed is set to be read-only");
    g_RandomSeedLocked = false;
}

// No seed is set, so the values depend on the tests run before; only ranges are checked.
TEST_F(LibTest, DrawsStayInTheirRanges)
{
    std::vector<EvalCase> cases;
    for (int i = 0; i < 20; i++) {
        // A range of one value has a single possible answer, so these rows can use exact text.
        cases.push_back({Call("irandom", {D(0)}), "0"});
        cases.push_back({Call("irandom_range", {D(5), D(5)}), "5"});
    }
    EXPECT_EVAL_TABLE(cases);
    for (int i = 0; i < 200; i++) {
        // The bounds may come in reverse: 3 and 1 draw from 1, 2 and 3. If Eval answers an error
        // text, std::stod throws and the test fails.
        double v = std::stod(Eval(Call("irandom_range", {D(3), D(1)})));
        EXPECT_TRUE(v == 1 || v == 2 || v == 3) << v;
        // A negative limit draws whole numbers from -3 up to 0, both included.
        v = std::stod(Eval(Call("irandom", {D(-3)})));
        EXPECT_TRUE(v <= 0 && v >= -3 && v == std::floor(v)) << v;
        // Real draws may give the lower bound 4 but not the upper bound 10, even with the bounds
        // reversed.
        v = std::stod(Eval(Call("random_range", {D(10), D(4)})));
        EXPECT_TRUE(v >= 4 && v < 10) << v;
    }
    // The extremes of the 64-bit range neither overflow nor divide by zero.
    EXPECT_NE(Eval(Call("irandom", {"push.l 9223372036854775807\nconv.l.v\n"})), "");
    // This range has 2^64 - 1 values, more than a signed 64-bit width can hold. The bounds are
    // pushed as 64-bit integers because a double cannot hold them exactly.
    EXPECT_NE(Eval(Call("irandom_range", {"push.l -9223372036854775807\nconv.l.v\n", "push.l 9223372036854775807\nconv.l.v\n"})), "");
}

// Halves round to the even neighbour: 2.5 gives 2 and 3.5 gives 4. arcsin and arccos take
// arguments slightly past 1, such as 1.000001, as 1, but refuse 1.1 and NaN, and the degree forms
// report under the radian names. logn takes the base first, arctan2 takes y first. sqrt(-1) is a
// script error while ln(-1) is a NaN.
TEST_F(LibTest, RoundingLogsAndTrigonometry)
{
    // Expected values are computed in double and printed by Num with 17 digits, so the steps have
    // to round as the builtin's do; dtan's row multiplies by pi before dividing by 180.
    const double pi = 3.141592653589793;
    std::vector<EvalCase> cases = {
        {Call("round", {D(2.5)}), "2"},
        {Call("round", {D(3.5)}), "4"},
        {Call("round", {D(-2.5)}), "-2"},
        {Call("round", {D(0.5)}), "0"},
        {Call("round", {D(NAN)}), "nan"},
        {Call("round", {D(1e300)}), "1.0000000000000001e+300"},
        {Call("floor", {D(-1.5)}), "-2"},
        {Call("ceil", {D(-1.5)}), "-1"},
        {Call("abs", {D(-3)}), "3"},
        {Call("sign", {D(-0.0)}), "0"},
        {Call("sign", {D(NAN)}), "-1"},
        {Call("sign", {D(0.1)}), "1"},
        {Call("frac", {D(-1.25)}), "-0.25"},
        {Call("sqrt", {D(16)}), "4"},
        {Call("sqrt", {D(-1)}), "error:Cannot apply sqrt to negative number."},
        {Call("sqrt", {D(NAN)}), "error:Cannot apply sqrt to NaN"},
        {Call("sqr", {D(-3)}), "9"},
        {Call("exp", {D(0)}), "1"},
        {Call("ln", {D(0)}), "-inf"},
        {Call("ln", {D(-1)}), "-nan"},
        {Call("log2", {D(8)}), "3"},
        {Call("log10", {D(1000)}), "3"},
        {Call("logn", {D(3), D(81)}), Num(std::log(81.0) / std::log(3.0))},
        {Call("power", {D(2), D(10)}), "1024"},
        {Call("sin", {D(0)}), "0"},
        {Call("cos", {D(0)}), "1"},
        {Call("tan", {D(0)}), "0"},
        {Call("dsin", {D(90)}), "1"},
        {Call("dcos", {D(180)}), "-1"},
        {Call("dtan", {D(45)}), Num(std::tan(45 * pi / 180))},
        {Call("arcsin", {D(1.000001)}), Num(pi / 2)},
        {Call("arcsin", {D(1.1)}), "error:Error in function arcsin()."},
        {Call("darcsin", {D(-1.1)}), "error:Error in function arcsin()."},
        {Call("darcsin", {D(1)}), "90"},
        {Call("arccos", {D(-1.000001)}), Num(pi)},
        {Call("arccos", {D(2)}), "error:Error in function arccos()."},
        {Call("darccos", {D(NAN)}), "error:Error in function arccos()."},
        {Call("darccos", {D(0)}), "90"},
        {Call("arctan", {D(1)}), Num(pi / 4)},
        {Call("darctan", {D(1)}), "45"},
        {Call("arctan2", {D(1), D(0)}), Num(pi / 2)},
        {Call("darctan2", {D(-1), D(-1)}), "-135"},
        {Call("degtorad", {D(180)}), Num(pi)},
        {Call("radtodeg", {D(pi)}), "180"},
    };
    EXPECT_EVAL_TABLE(cases);
}

// min and max hand back the chosen argument with its own type, hence "s:2" and "l:5", and among
// equals the first stays. An even count takes the upper middle, so 1, 2, 3, 4 gives 3. With
// crossed bounds clamp ends at the upper one: clamp(5, 10, 0) is 0. lerp does not limit its
// amount, so 1.5 between 10 and 20 gives 25. ptr reads text as hexadecimal.
TEST_F(LibTest, ArgumentListsClampLerpAndConversions)
{
    std::vector<EvalCase> cases = {
        {Call("min", {D(3), S("2")}), "s:2"},
        {Call("max", {D(3), S("2")}), "3"},
        {Call("min", {D(1), D(1), "push.l 1\nconv.l.v\n"}), "1"},
        {Call("max", {D(1), "push.l 5\nconv.l.v\n", D(2)}), "l:5"},
        {Call("max", {}), "0"},
        {Call("min", {}), "0"},
        {Call("mean", {D(1), D(2), D(6)}), "3"},
        {Call("mean", {}), "0"},
        {Call("median", {D(1), D(2), D(3), D(4)}), "3"},
        {Call("median", {D(5), D(1), D(3)}), "3"},
        {Call("median", {D(NAN), D(2), D(1)}), "2"},
        {Call("median", {}), "0"},
        {Call("choose", {}), "0"},
        {Call("choose", {S("only")}), "s:only"},
        {Call("clamp", {D(5), D(10), D(0)}), "0"},
        {Call("clamp", {D(5), D(0), D(10)}), "5"},
        {Call("clamp", {D(-5), D(0), D(10)}), "0"},
        {Call("clamp", {D(NAN), D(0), D(10)}), "nan"},
        {Call("lerp", {D(10), D(20), D(1.5)}), "25"},
        {Call("real", {S("12.5")}), "12.5"},
        {Call("real", {D(7)}), "7"},
        {Call("bool", {D(0.6)}), "b:1"},
        {Call("bool", {D(0.4)}), "b:0"},
        {Call("int64", {D(3.9)}), "l:3"},
        {Call("ptr", {S("ff")}), "p:ff"},
        {Call("ptr", {D(16)}), "p:10"},
        {Call("ptr", {Call("string_foreach", {})}), "error:PTR argument is undefined"},
    };
    EXPECT_EVAL_TABLE(cases);
    // A median of many arguments sorts a heap copy (the count is the script's).
    std::string many;
    // Pushes 5000 down to 0. Of the 5001 sorted values the middle one has index 2500 and is 2500
    // itself.
    for (int i = 0; i < 5001; i++) many += D(5000 - i);
    EXPECT_EQ(Eval(many + "call.i median 5001\n"), "2500");
}

// The rows run in order and build on each other: setting 0, 1 or -0.5 leaves 1e-11 in force, then
// 0.25 is accepted and stays for the rows below it. With 0.25, 1 and 1.2 count as equal, so "less
// than" is false, while 1.3 is far enough away to be greater.
TEST_F(LibTest, MathEpsilonIsSharedWithCollision)
{
    double saved = g_MathEpsilon;
    std::vector<EvalCase> cases = {
        {Call("math_get_epsilon", {}), "1.0000000000000001e-05"},
        {Call("math_set_epsilon", {D(0)}) + "popz.v\n" + Call("math_get_epsilon", {}), Num(1e-11)},
        {Call("math_set_epsilon", {D(1)}) + "popz.v\n" + Call("math_get_epsilon", {}), Num(1e-11)},
        {Call("math_set_epsilon", {D(-0.5)}) + "popz.v\n" + Call("math_get_epsilon", {}), Num(1e-11)},
        {Call("math_set_epsilon", {D(0.25)}) + "popz.v\n" + Call("math_get_epsilon", {}), "0.25"},
        // The inverse sine's tolerance is the epsilon now in force.
        {Call("arcsin", {D(1.2)}), Num(3.141592653589793 / 2)},
        // So is the tolerance of the VM's own comparisons.
        {"push.d 1\npush.d 1.2\nset.d.d eq\nconv.b.v\n", "b:1"},
        {"push.d 1\npush.d 1.3\nset.d.d lt\nconv.b.v\n", "b:1"},
        {"push.d 1\npush.d 1.2\nset.d.d lt\nconv.b.v\n", "b:0"},
    };
    // The first row expects 1e-05, so the value is set here and does not depend on earlier tests.
    g_MathEpsilon = 0.00001;
    EXPECT_EVAL_TABLE(cases);
    // The builtin writes this very global, not a copy of its own.
    EXPECT_EQ(g_MathEpsilon, 0.25);
    // The VM's comparisons use this value, so leaving 0.25 behind would change the results of
    // later tests.
    g_MathEpsilon = saved;
}

// y grows downwards, so a step to (0,-1) points to 90. lengthdir snaps only to the integer part:
// 3.00005 becomes 3, but 2.99995 has integer part 2 and is kept. Distances go through float, so
// 0.1 reads back as 0.10000000149011612, while dot_product stays in double. angle_difference wraps
// into -180 up to but not including 180: 10 - 350 = -340 becomes 20, and a half turn is -180 in
// either direction.
TEST_F(LibTest, GeometryInSinglePrecision)
{
    std::vector<EvalCase> cases = {
        {Call("point_direction", {D(0), D(0), D(1), D(0)}), "0"},
        {Call("point_direction", {D(0), D(0), D(0), D(-1)}), "90"},
        {Call("point_direction", {D(0), D(0), D(-1), D(0)}), "180"},
        {Call("point_direction", {D(0), D(0), D(0), D(1)}), "270"},
        {Call("point_direction", {D(3), D(3), D(3), D(3)}), "0"},
        {Call("point_direction", {D(0), D(0), D(1), D(-1)}), "45"},
        {Call("point_direction", {D(0), D(0), D(1), D(1)}), "315"},
        // The tiny single-precision cosine snaps to its integer part, -0.
        {Call("lengthdir_x", {D(10), D(90)}), "-0"},
        {Call("lengthdir_y", {D(10), D(90)}), "-10"},
        {Call("lengthdir_y", {D(10), D(270)}), "10"},
        {Call("lengthdir_x", {D(10), D(60)}), Num(double(std::cos(60 * 3.1415927f / 180) * 10.0f))},
        {Call("lengthdir_x", {D(2.99995), D(0)}), Num(double(2.99995f))},
        {Call("lengthdir_x", {D(3.00005), D(0)}), "3"},
        {Call("point_distance", {D(0), D(0), D(3), D(4)}), "5"},
        {Call("point_distance", {D(0), D(0), D(0.1), D(0)}), "0.10000000149011612"},
        {Call("point_distance_3d", {D(0), D(0), D(0), D(2), D(3), D(6)}), "7"},
        {Call("dot_product", {D(0.1), D(0), D(3), D(0)}), Num(0.1 * 3)},
        {Call("dot_product_3d", {D(1), D(2), D(3), D(4), D(5), D(6)}), "32"},
        {Call("dot_product_normalised", {D(1), D(0), D(0), D(1)}), "0"},
        {Call("dot_product_normalized", {D(2), D(0), D(5), D(0)}), "1"},
        {Call("dot_product_normalised", {D(0), D(0), D(5), D(0)}), "-nan"},
        {Call("dot_product_3d_normalised", {D(0), D(0), D(2), D(0), D(0), D(-3)}), "-1"},
        {Call("dot_product_3d_normalized", {D(1), D(0), D(0), D(0), D(1), D(0)}), "0"},
        {Call("angle_difference", {D(10), D(350)}), "20"},
        {Call("angle_difference", {D(350), D(10)}), "-20"},
        {Call("angle_difference", {D(180), D(0)}), "-180"},
        {Call("angle_difference", {D(0), D(180)}), "-180"},
        {Call("angle_difference", {D(-720), D(45)}), "-45"},
        {Call("angle_difference", {D(10)}), "error:angle_difference :: expects 2 arguments"},
    };
    EXPECT_EVAL_TABLE(cases);
}

// Every name of the library is a working builtin: found by name, not a
// reserved entry, and registered with its argument count.
TEST_F(LibTest, EveryLibraryNameIsProvided)
{
    // Adding or removing a library name means changing this count too.
    EXPECT_EQ(LibraryRows().size(), 147u);
    for (const Row& row : LibraryRows()) {
        int32_t index = -1;
        // ASSERT, because the two checks below need a valid index.
        ASSERT_TRUE(Builtin_Find(row.name, &index)) << row.name;
        EXPECT_FALSE(Builtin_IsReserved(index)) << row.name;
        EXPECT_EQ(Builtin_GetArgCount(index), row.argc) << row.name;
    }
}

}  // namespace
