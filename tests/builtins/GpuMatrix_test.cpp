// GPU state, matrix and light builtins called as a game calls them: state
// set and read back, blend modes both ways, the builtins' own count checks
// and messages, matrix builds and transforms, the 50-deep stack, lights.
#include <cmath>
#include <cstring>
#include <limits>

#include "../common/BuiltinHarness.h"
#include "builtins/Function_Matrix.h"
#include "core/Matrix44.h"
#include "graphics/RenderStateManager.h"
#include "vm/VMBuffer.h"

namespace {

using kntest::CallBuiltin;
using kntest::RunAsmUnit;

// The fixture runs builtins through the VM and checks both what they return and what they leave in
// `g_States`. Single calls go through `CallBuiltin`, and `Nested` or a hand-written unit passed to
// `RunAsmUnit` is used where an argument has to be a matrix, which an operand text cannot spell.
// The render states and the matrix stack are global and outlive a call, so a test can set
// something in one call and read it in the next, and the fixture clears both between tests.
class GpuMatrix : public ::testing::Test {
protected:
    void SetUp() override {
        kntest::BuiltinHarness_Init();
        g_States.Reset();
    }
    // The stack is cleared through its own builtin because resetting `g_States` is a separate
    // matter; matrices left by a test that stopped at a failed assertion would otherwise shift the
    // counts the next test relies on.
    void TearDown() override {
        g_States.Reset();
        CallBuiltin("matrix_stack_clear");
    }
    // Uses EXPECT, since ASSERT cannot be used in a function that returns a value: a failed call
    // is reported with its error and the test carries on with whatever number the result holds.
    double Number(const std::string& name, const std::string& args = "") {
        const kntest::BuiltinResult r = CallBuiltin(name, args);
        EXPECT_TRUE(r.ok) << name << " " << args << ": " << r.error;
        return r.real;
    }
    std::string Text(const std::string& name, const std::string& args = "") {
        const kntest::BuiltinResult r = CallBuiltin(name, args);
        EXPECT_TRUE(r.ok) << name << " " << args << ": " << r.error;
        return r.text;
    }
    // Calls `inner` (with its ".call" operands) and passes its result as the
    // first argument of `outer`, followed by `rest`.
    std::string Nested(const std::string& outer, const std::string& inner, const std::string& innerArgs,
                       const std::string& rest, int restCount) {
        // Builds a unit by hand so that the array `inner` returns stays a live value on the VM
        // stack instead of passing through text. With rest "1 0 0" it pushes 0, 0, 1, then the
        // matrix, and calls `outer` with 4 arguments. `restCount` is not derived from `rest`, so
        // the two must be kept in step by the caller.
        std::string src = ".code main\n";
        // Arguments go on the stack last first: push the rest, then the inner result.
        std::vector<std::string> restArgs;
        std::istringstream in(rest);
        for (std::string a; in >> a;) restArgs.push_back(a);
        for (auto it = restArgs.rbegin(); it != restArgs.rend(); ++it)
            src += "    push.d " + *it + "\n    conv.d.v\n";
        src += "    .call " + inner + " " + innerArgs + "\n";
        src += "    call.i " + outer + " " + std::to_string(restCount + 1) + "\n    ret.v\n.end\n";
        const kntest::BuiltinResult r = RunAsmUnit(src);
        // A refusal comes back as text with an "error: " prefix, so that callers compare answers
        // and refusals with the same string check.
        return r.ok ? r.text : "error: " + r.error;
    }
};

TEST_F(GpuMatrix, BlendModesBothWays) {
    // Each row is a mode, then the source and destination factors it must store. Mode 7 stores the
    // same 5 and 6 as mode 0, and as the getter works back from the factors it can only answer 0
    // for it.
    const int table[][3] = {{0, 5, 6}, {1, 5, 2}, {2, 5, 4}, {3, 1, 4}, {7, 5, 6}};
    for (const auto& t : table) {
        CallBuiltin("gpu_set_blendmode", std::to_string(t[0]));
        EXPECT_EQ(g_States.GetRenderState(6), uint32_t(t[1])) << t[0];
        EXPECT_EQ(g_States.GetRenderState(7), uint32_t(t[2])) << t[0];
        EXPECT_EQ(g_States.GetRenderState(34), uint32_t(t[1])) << t[0];
        EXPECT_EQ(g_States.GetRenderState(33), 0u);
        EXPECT_DOUBLE_EQ(Number("gpu_get_blendmode"), t[0] == 7 ? 0 : t[0]);
    }
    // Colour uses 5 and 6, which is mode 0's pair, but alpha uses 2 and 4. The getter must answer
    // -1 here and not 0, so it has to take the separate alpha setting (state 33) into account.
    CallBuiltin("gpu_set_blendmode_ext_sepalpha", "5 6 2 4");
    EXPECT_DOUBLE_EQ(Number("gpu_get_blendmode"), -1);
    EXPECT_EQ(Text("gpu_get_blendmode_ext_sepalpha"), "[ 5,6,2,4 ]");
    EXPECT_EQ(g_States.GetRenderState(33), 1u);
    // The pair 1 and 4 is what the table lists for mode 3, so setting it by factors reads back as
    // that mode, even though separate alpha was on just before.
    CallBuiltin("gpu_set_blendmode_ext", "1 4");
    EXPECT_DOUBLE_EQ(Number("gpu_get_blendmode"), 3);
}

TEST_F(GpuMatrix, StatesReadBack) {
    // The colour 255 is kept with full alpha added: 4278190335 is 0xFF0000FF. The next call passes
    // different values for each operand, so any of them leaking through while fog is disabled
    // would show in the text.
    CallBuiltin("gpu_set_fog", "true 255 10 20");
    EXPECT_EQ(Text("gpu_get_fog"), "[ 1,4278190335,10,20 ]");
    CallBuiltin("gpu_set_fog", "0 65280 1 2");  // disabled: colour and range stay
    EXPECT_EQ(Text("gpu_get_fog"), "[ 0,4278190335,10,20 ]");
    CallBuiltin("gpu_set_colourwriteenable", "1 0 true 0");
    EXPECT_EQ(Text("gpu_get_colorwriteenable"), "[ 1,0,1,0 ]");
    CallBuiltin("gpu_set_texrepeat", "true");
    EXPECT_DOUBLE_EQ(Number("gpu_get_texrepeat"), 1);
    // The getter answers 1 while state 2 of stage 7 holds 0, so the stored number is not the
    // boolean passed in. The setter takes no stage, and looking at the last one checks that it
    // does not stop at stage 0.
    EXPECT_EQ(g_States.GetSamplerState(7, 2), 0u);
    // Filtering is first turned off without a stage, so the 1 read from stage 3 can only come from
    // the call that names it, and stage 2 shows that its neighbour was not touched. Stage 8 is
    // past the last one and reads as 0.
    CallBuiltin("gpu_set_texfilter", "false");
    CallBuiltin("gpu_set_tex_filter_ext", "3 true");
    EXPECT_DOUBLE_EQ(Number("gpu_get_texfilter_ext", "3"), 1);
    EXPECT_DOUBLE_EQ(Number("gpu_get_texfilter_ext", "2"), 0);
    EXPECT_DOUBLE_EQ(Number("gpu_get_texfilter_ext", "8"), 0);
    // Stage 0 is watched because an index of 8 wrapped to the eight stages would land there. Its
    // filter was turned off above, so a stray true would change it.
    const uint32_t before = g_States.GetSamplerState(0, 0);
    EXPECT_TRUE(CallBuiltin("gpu_set_texfilter_ext", "8 true").ok);  // silently ignored
    EXPECT_EQ(g_States.GetSamplerState(0, 0), before);
    CallBuiltin("gpu_set_tex_mip_bias_ext", "3 0.5");
    EXPECT_DOUBLE_EQ(Number("gpu_get_tex_mip_bias_ext", "3"), 0.5);
    // Out of range, the mip bias getter answers -1, unlike the filter getter above, which answers
    // 0.
    EXPECT_DOUBLE_EQ(Number("gpu_get_tex_mip_bias_ext", "9"), -1);
    // A value above 16 is not an error: the call succeeds, a message is printed and the state
    // keeps its old value. That is why the test looks at `printed` and not at `error`.
    const uint32_t aniso = g_States.GetSamplerState(0, 8);
    const kntest::BuiltinResult r = CallBuiltin("gpu_set_tex_max_aniso", "17");
    EXPECT_TRUE(r.ok);
    EXPECT_NE(r.printed.find("gpu_set_tex_max_aniso() - value must be between 1 and 16"), std::string::npos);
    EXPECT_EQ(g_States.GetSamplerState(0, 8), aniso);
    CallBuiltin("gpu_set_depth", "-42.5");
    EXPECT_DOUBLE_EQ(Number("gpu_get_depth"), -42.5);
    CallBuiltin("gpu_set_zwriteenable", "true");
    EXPECT_DOUBLE_EQ(Number("gpu_get_zwriteenable"), 1);
    CallBuiltin("gpu_set_alphatestref", "200");
    EXPECT_DOUBLE_EQ(Number("gpu_get_alphatestref"), 200);
}

TEST_F(GpuMatrix, CountChecksRaiseTheirMessages) {
    struct Case {
        const char* name;
        const char* args;
        const char* error;
    };
    // The messages are compared whole, so spelling and punctuation count. Several name a function
    // differently from the name called: `gpu_set_colorwriteenable` reports itself as
    // `gpu_set_colourwriteenable`, and `gpu_get_tex_max_aniso_ext` as `gpu_get_texmaxaniso_ext`.
    // The texts must not be tidied to match the names.
    const Case cases[] = {
        {"gpu_set_blendenable", "", "gpu_set_blendenable() - wrong number of parameters (takes a single true"},
        {"gpu_set_zfunc", "1 2", "gpu_set_zfunc() - should be passed a single parameter"},
        {"gpu_set_fog", "1 2", "gpu_set_fog() - wrong number of parameters (parameters are (enable, color, start, end))"},
        {"gpu_set_blendmode_ext", "1", "gpu_set_blendmode_ext() - should be passed two parameters"},
        {"gpu_set_colorwriteenable", "1 1 1", "gpu_set_colourwriteenable() - should be passed four parameters"},
        {"gpu_set_tex_mip_filter_ext", "1", "gpu_set_texmipfilter_ext() - incorrect number of parameters, should be (stage,filter)"},
        {"gpu_get_blendmode", "1", "gpu_get_blendmode() - shouldn't take any arguments"},
        {"gpu_get_tex_max_aniso_ext", "", "gpu_get_texmaxaniso_ext() - should take stage index"},
        {"gpu_get_colourwriteenable", "1", "gpu_get_colorwriteenable_r() - shouldn't take any arguments"},
        {"matrix_build", "0 0 0 0 0 0 1 1", "Illegal argument count or type"},
        {"matrix_get", "3", "Illegal matrix type"},
        {"matrix_multiply", "1", "Illegal argument count expected 2 got 1"},
        {"matrix_multiply", "1 2", "Illegal argument type expected array"},
        {"matrix_transform_vertex", "1 2 3 4", "Illegal argument type"},
        {"matrix_stack_set", "", "matrix_stack_set() - expects matrix"},
        {"matrix_stack_push", "5", "matrix_stack_push() - argument must be matrix"},
        {"matrix_build_projection_perspective", "0 1 1 2", "matrix_build_projection_perspective() - can't have width or height of zero"},
        {"draw_light_enable", "8 true", "Light index out of range - must be between 0 and 7 (inclusive)"},
        {"draw_light_get", "", "draw_light_get() - wrong number of arguments - should take light index"},
        {"draw_light_get", "8", "draw_light_get() - light index out of range"},
    };
    for (const Case& c : cases) EXPECT_EQ(CallBuiltin(c.name, c.args).error, c.error) << c.name << " " << c.args;
}

TEST_F(GpuMatrix, MatrixBuildAndTransform) {
    // The nine arguments are position, rotation in degrees and scale. The position lands in
    // elements 12 to 14, so vectors are rows multiplied from the left.
    EXPECT_EQ(Text("matrix_build", "5 6 7 0 0 0 1 1 1"), "[ 1,0,0,0,0,1,0,0,0,0,1,0,5,6,7,1 ]");
    // zrot 90 maps (1, 0, 0) to (0, -1, 0).
    const std::string v = Nested("matrix_transform_vertex", "matrix_build", "0 0 0 0 0 90 1 1 1", "1 0 0", 3);
    // The numbers are parsed instead of comparing the text, because the float cosine of 90 degrees
    // is a tiny nonzero value that need not print as a plain 0. Starting from 9 makes a number
    // that was not read fail the checks.
    double x = 9, y = 9, z = 9;
    ASSERT_EQ(std::sscanf(v.c_str(), "[ %lf,%lf,%lf ]", &x, &y, &z), 3) << v;
    EXPECT_NEAR(x, 0, 1e-6);
    EXPECT_NEAR(y, -1, 1e-6);
    EXPECT_NEAR(z, 0, 1e-6);
    // Five arguments give four values.
    const std::string v4 = Nested("matrix_transform_vertex", "matrix_build", "1 2 3 0 0 0 1 1 1", "1 1 1 2", 4);
    // The fifth argument is w, which scales the translation: with w = 2 and position (1, 2, 3),
    // the vector (1, 1, 1) gives 1 + 1*2, 1 + 2*2 and 1 + 3*2, and w itself is returned as the
    // fourth value.
    EXPECT_EQ(v4, "[ 3,5,7,2 ]");
    // A matrix shorter than 16 is refused, never read past.
    EXPECT_EQ(Nested("matrix_transform_vertex", "@@NewKNLArray@@", "1 2 3 4", "1 0 0", 3), "error: Illegal matrix");
}

// Matrices and arguments whose elements are not all reals: integers and
// numeric strings convert element by element, as reals do.
TEST_F(GpuMatrix, MixedKindElementsConvert) {
    // The identity is pushed first and so becomes the second operand; the product must then give
    // back the first matrix unchanged, which makes a badly converted element visible at its own
    // position.
    std::string src = ".code main\n    .call matrix_build_identity\n";
    // Counting down puts 1 in the first element. Multiples of 3 become strings, the other even
    // numbers integers and the rest reals, so 4 is an integer, 5 a real and 6 a string, and
    // neighbouring elements differ in kind.
    for (int i = 16; i >= 1; --i) {
        if (i % 3 == 0) src += "    push.s \"" + std::to_string(i) + "\"\n    conv.s.v\n";
        else if (i % 2 == 0) src += "    push.i " + std::to_string(i) + "\n    conv.i.v\n";
        else src += "    push.d " + std::to_string(i) + "\n    conv.d.v\n";
    }
    src += "    call.i @@NewKNLArray@@ 16\n    call.i matrix_multiply 2\n    ret.v\n.end\n";
    const kntest::BuiltinResult r = RunAsmUnit(src);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.text, "[ 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16 ]");
    std::string build = ".code main\n";
    // The list is in push order, the reverse of the argument order: three scales of 1, three
    // angles of 0, then z = 7, y = 6 and x = 5. The translation in the result therefore reads
    // 5,6,7.
    for (const char* a : {"1", "1", "1", "0", "0", "0", "7", "6", "5"}) build += std::string("    push.i ") + a + "\n    conv.i.v\n";
    build += "    call.i matrix_build 9\n    ret.v\n.end\n";
    const kntest::BuiltinResult b = RunAsmUnit(build);
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.text, "[ 1,0,0,0,0,1,0,0,0,0,1,0,5,6,7,1 ]");
}

// A matrix of reals only is read two cells at a time: the floats it gives
// (rounded, tiny, huge, negative zero) are the ones the cell-by-cell reading
// gives a matrix with one other kind among the reals (an integer, or the
// same number as a string at any position, odd or even), never the other
// cell's bits taken for a real.
TEST_F(GpuMatrix, AllRealMatricesReadAsTheCellByCellPath) {
    // The values are chosen for what a float does to them: 16777217 needs 25 bits and becomes
    // 16777216, 1e-40 survives as a tiny number, and 1e-300 becomes zero.
    const char* cells[16] = {"0.1",   "0.3333333333333333", "1e-40", "-1e-45",    "2.5",  "16777217", "-0",  "-7.000000476837158",
                             "1e-300", "123456.789",        "-0.2",  "9",         "0.7",  "1",        "3.25", "-4.5"};
    // other: -1 none, 16 the integer 9 at 11, else the text of that cell.
    auto product = [&](int other) {
        std::string src = ".code main\n    .call matrix_build_identity\n";
        // Elements are pushed from 15 down to 0, so `cells[i]` ends up as element i of the array.
        // The integer 9 replaces a cell whose text is also 9, so the expected product stays the
        // same.
        for (int i = 15; i >= 0; --i) {
            if (other == 16 && i == 11) src += "    push.i 9\n    conv.i.v\n";
            else if (other == i) src += std::string("    push.s \"") + cells[i] + "\"\n    conv.s.v\n";
            else src += std::string("    push.d ") + cells[i] + "\n    conv.d.v\n";
        }
        src += "    call.i @@NewKNLArray@@ 16\n    call.i matrix_multiply 2\n    ret.v\n.end\n";
        const kntest::BuiltinResult r = RunAsmUnit(src);
        EXPECT_TRUE(r.ok) << r.error;
        return r.text;
    };
    const std::string reals = product(-1);
    // Whole numbers print without decimals, so the text tells an exact zero from a tiny value:
    // 1e-300 gives 0 while 1e-40 gives 0.00. In the same way -7.00 shows that the value did not
    // collapse to -7.
    EXPECT_EQ(reals, "[ 0.10,0.33,0.00,-0.00,2.50,16777216,0,-7.00,0,123456.79,-0.20,9,0.70,1,3.25,-4.50 ]");
    for (int other = 0; other <= 16; ++other) EXPECT_EQ(product(other), reals) << other;
}

// matrix_build and matrix_multiply fed by constant and local pushes run
// through their fast forms when fused: every answer and every refusal is
// the one the plain pushes and calls give.
TEST_F(GpuMatrix, FusedBuildsAndProductsAgreeWithThePlainCalls) {
    // The first two builds mix constants with `local.r` (a real) and `local.s` (the string "4"),
    // the second adding an integer. The third is all strings except for x, which comes from
    // `local.x`, a local the unit never assigns.
    const char* buildArgs[] = {
        "    push.d 3\n    conv.d.v\n    push.d 2\n    conv.d.v\n    push.d 1\n    conv.d.v\n"
        "    push.v local.r\n    push.d 20\n    conv.d.v\n    push.d 10\n    conv.d.v\n"
        "    push.d 3\n    conv.d.v\n    push.d 2\n    conv.d.v\n    push.v local.r\n",
        "    push.i 3\n    conv.i.v\n    push.d 2\n    conv.d.v\n    push.d 1\n    conv.d.v\n"
        "    push.v local.r\n    push.d 20\n    conv.d.v\n    push.d 10\n    conv.d.v\n"
        "    push.d 3\n    conv.d.v\n    push.v local.s\n    push.v local.r\n",
        "    push.v local.s\n    push.v local.s\n    push.v local.s\n    push.v local.s\n    push.v local.s\n"
        "    push.v local.s\n    push.v local.s\n    push.v local.s\n    push.v local.x\n",
    };
    // A matrix times itself, then a real and a two-element array in the place of the first matrix,
    // so that the argument checks of the product are compared as well as its arithmetic.
    const char* products[] = {
        "    push.v local.m\n    push.v local.m\n    call.i matrix_multiply 2\n",
        "    push.v local.m\n    push.v local.r\n    call.i matrix_multiply 2\n",
        "    push.v local.m\n    push.v local.a\n    call.i matrix_multiply 2\n",
    };
    int runs = 0;
    for (const char* build : buildArgs) {
        for (const char* product : products) {
            const std::string src = std::string(".code main\n    push.d 0.3\n    conv.d.v\n    pop.v.v local.r\n"
                                                "    push.s \"4\"\n    conv.s.v\n    pop.v.v local.s\n"
                                                "    push.d 1\n    conv.d.v\n    push.d 2\n    conv.d.v\n"
                                                "    call.i @@NewKNLArray@@ 2\n    pop.v.v local.a\n") +
                                    build + "    call.i matrix_build 9\n    pop.v.v local.m\n" + product +
                                    "    ret.v\n.end\n";
            // The same source runs once with fusing off and once with it on. The order matters:
            // the flag is global, and this way each pass through the loop ends with fusing on
            // again.
            g_VMFuse = false;
            const kntest::BuiltinResult plain = RunAsmUnit(src);
            g_VMFuse = true;
            const kntest::BuiltinResult fused = RunAsmUnit(src);
            EXPECT_EQ(fused.ok, plain.ok) << src;
            EXPECT_EQ(fused.text, plain.text) << src;
            EXPECT_EQ(fused.error, plain.error) << src;
            // Agreement alone would also hold if every unit were refused, so the successful plain
            // runs are counted. The first two builds, each multiplied by itself, should give at
            // least the two asked for below.
            runs += plain.ok;
        }
    }
    EXPECT_GE(runs, 2);
}

// Builds whose angles are zero (or turn into zero radians) skip the sine
// and cosine calls: every element keeps the bits the library's answers give,
// negative zero included.
TEST_F(GpuMatrix, ZeroAnglesBuildTheSameBits) {
    // The smallest float is not zero in degrees but becomes zero when multiplied by the radian
    // factor, and its negative becomes negative zero, so both reach the zero case only after the
    // conversion.
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float angles[] = {0.0f, -0.0f, tiny, -tiny, 90.0f, -30.0f, 1e-3f};
    for (float xr : angles) {
        for (float yr : angles) {
            for (float zr : angles) {
                Matrix44 got;
                Matrix_BuildTRS(&got, 1, 2, 3, xr, yr, zr, 1.5f, -2, 3);
                // The factor and the sines must stay floats, and the products below must keep
                // their grouping, because float arithmetic rounds at each step and a rearranged
                // formula can differ in the last bit.
                const float k = 0.017453292f;
                const float sx = std::sin(xr * k), cx = std::cos(xr * k);
                const float sy = std::sin(yr * k), cy = std::cos(yr * k);
                const float sz = std::sin(zr * k), cz = std::cos(zr * k);
                const float want[16] = {(cy * cz + sx * sy * sz) * 1.5f, (sx * sy * cz - cy * sz) * -2, cx * sy * 3, 0,
                                        cx * sz * 1.5f, cx * cz * -2, -sx * 3, 0,
                                        (sx * cy * sz - sy * cz) * 1.5f, (sy * sz + sx * cy * cz) * -2, cx * cy * 3, 0,
                                        1, 2, 3, 1};
                // Bytes are compared because == treats 0 and -0 as equal, and the sign of a zero
                // is part of what is being checked.
                EXPECT_EQ(std::memcmp(got.m, want, sizeof want), 0) << xr << " " << yr << " " << zr;
            }
        }
    }
}

TEST_F(GpuMatrix, StackHoldsFiftyAndAFailedPushChangesNothing) {
    std::string src = ".code main\n";
    // Each result is dropped with `popz.v`, so only the matrix stack grows and not the VM's own
    // stack.
    for (int i = 0; i < 50; ++i) src += "    .call matrix_stack_push\n    popz.v\n";
    src += "    .call matrix_stack_is_empty\n    ret.v\n.end\n";
    kntest::BuiltinResult r = RunAsmUnit(src);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_DOUBLE_EQ(r.real, 0);
    // This is the 51st push and runs as a unit of its own, so it also relies on the matrix stack
    // surviving from one run to the next.
    EXPECT_EQ(CallBuiltin("matrix_stack_push").error, "matrix_stack_push() - stack is full");
    // 50 pops empty it again; a 51st keeps it empty with the identity on top.
    src = ".code main\n";
    for (int i = 0; i < 51; ++i) src += "    .call matrix_stack_pop\n    popz.v\n";
    src += "    .call matrix_stack_top\n    ret.v\n.end\n";
    r = RunAsmUnit(src);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.text, "[ 1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1 ]");
    // A push with a bad matrix leaves the count as it was.
    EXPECT_FALSE(CallBuiltin("matrix_stack_push", "3").ok);
    // The stack was emptied by the pops above, so a count raised before the argument check would
    // make it look occupied here.
    EXPECT_DOUBLE_EQ(Number("matrix_stack_is_empty"), 1);
    // A pushed matrix applies before the previous top.
    EXPECT_EQ(Nested("matrix_stack_push", "matrix_build", "1 2 3 0 0 0 1 1 1", "", 0), "undefined");
    // The previous top was the identity, so the new top is exactly the matrix that was pushed,
    // with 1, 2, 3 as its translation.
    EXPECT_EQ(Text("matrix_stack_top"), "[ 1,0,0,0,0,1,0,0,0,0,1,0,1,2,3,1 ]");
}

TEST_F(GpuMatrix, LightsPackTheirState) {
    // The direction (0, 0, 2) is stored at unit length and reversed, so it reads back as (0, 0,
    // -1). The colour gains full alpha, as the fog colour does.
    CallBuiltin("draw_light_define_direction", "2 0 0 2 255");
    EXPECT_EQ(Text("draw_light_get", "2"), "[ 0,0,0,0,-1,1,4278190335 ]");
    CallBuiltin("draw_light_enable", "2 true");
    CallBuiltin("draw_light_define_point", "3 10 20 30 100 65280");
    EXPECT_EQ(Text("draw_light_get", "3"), "[ 0,1,10,20,30,100,4278255360 ]");
    CallBuiltin("draw_light_define_ambient", "-1");
    // The colour is read back as an unsigned 32-bit number, so -1, with all its bits set, returns
    // as 4294967295 and not as a negative value.
    EXPECT_DOUBLE_EQ(Number("draw_light_get_ambient"), 4294967295.0);
    CallBuiltin("draw_set_lighting", "true");
    EXPECT_DOUBLE_EQ(Number("draw_get_lighting"), 1);
    EXPECT_EQ(g_States.GetRenderState(21), 1u);
    CallBuiltin("draw_set_lighting", "false");
}

}  // namespace
