// Matrix and light builtins: 4 x 4 matrices exchanged with scripts as arrays
// of 16 reals (row-major, row vectors, translation in elements 12-14), the
// renderer's view, projection and world matrices, standard builds, a
// 50-deep script matrix stack, and the eight lights of the fixed lighting
// model with the ambient colour.
#include "builtins/Function_Matrix.h"

#include <cmath>
#include <cstddef>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/Prefault.h"
#include "core/Builtin_Handler.h"
#include "core/Builtin_Fast.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/Matrix44.h"
#include "core/ScriptArray.h"
#include "core/ValueText.h"
#include "graphics/Graphics_View.h"
#include "graphics/RenderStateManager.h"
#include "graphics/Shader.h"
#include "linux/Graphics_FunctionsM.h"

namespace {

// Angles reach the builtins in degrees and are multiplied by this float before any trigonometry:
// 90 becomes about 1.5708. Both the matrix build and the field-of-view projection use it, so a
// change of precision here alters the bits of both results.
constexpr float kDegToRad = 0.017453292f;
// The highest usable index of the script stack, not its number of entries: index 0 is the base and
// 1 to 50 take fifty pushes.
constexpr int kStackTop = 50;

// The top matrix is entry[count], so count is both the index of the top and the number of pushes
// above the base. It must stay within 0 to kStackTop. Entries above count hold stale data, which a
// push overwrites before count reaches them.
struct MatrixStack {
    Matrix44 entry[kStackTop + 1];
    int count = 0;
};
KN_STARTUP_WRITTEN MatrixStack g_MatrixStack;

// The script side's own copy of a light, kept beside what the renderer is told so that
// draw_light_get and the shader uniforms can read it back. Kind 0 is a directional light and uses
// direction; kind 1 is a point light and uses position, with the range in its fourth element. Each
// define builtin zeroes or replaces the vector of the other kind.
struct LightRecord {
    float direction[4];
    float position[4];
    float colour[4];
    // Held as 1 or 0 in a float because it is copied as it is to the shader uniforms and to the
    // array of draw_light_get. Defining a light leaves it alone; only draw_light_enable writes it.
    float enabled;
    int kind;
};
// Static storage starts as zeros, so a light that was never defined reads as a disabled
// directional light with zero direction and colour.
LightRecord g_Lights[8];
uint32_t g_AmbientColour = 0;
bool g_LightingEnabled = false;

void ReturnMatrix(RValue& result, const Matrix44& m) { Array_MakeMatrix(&result, m.m); }

// An argument as a float: reals read in place, everything else (and its
// errors) through the general conversion.
inline float ArgFloat(const RValue* args, int i) {
    return args[i].Kind() == VALUE_REAL ? float(args[i].val) : Arg_GetFloat(args, i);
}

// The first 16 elements as floats when all of them are reals (what the
// builds and products leave); false otherwise, out then unspecified.
bool ReadRealMatrix(const RValue& value, Matrix44* out) {
    // Longer arrays pass here and only their first 16 elements are read. Callers that need exactly
    // 16 test IsMatrix first.
    if (value.Kind() != VALUE_ARRAY || !value.pArray || value.pArray->length < 16) return false;
    const RValue* items = value.pArray->items;
#if defined(__SSE2__)
    // One pass over the cells, two at a time: the values rounded to float as
    // the plain conversion rounds them, the tag words (flags, kind) or-ed
    // together on the side. A real's kind is 0, so the kinds or-ed are 0
    // exactly when every cell is a real; otherwise what was written to out
    // is not used.
    static_assert(VALUE_REAL == 0, "a real's kind is zero");
    // The intrinsics below depend on this layout: the value must be the low eight bytes of a cell
    // and the kind its last four.
    static_assert(sizeof(RValue) == 16 && offsetof(RValue, kind) == 12, "cells are value, flags, kind");
    __m128i tags0 = _mm_setzero_si128(), tags1 = _mm_setzero_si128();
    for (int i = 0; i < 16; i += 2) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(items + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(items + i + 1));
        tags0 = _mm_or_si128(tags0, a);
        tags1 = _mm_or_si128(tags1, b);
        // Takes the low half of both cells, which gives two adjacent doubles; the conversion
        // leaves two floats in the low eight bytes, and the store writes exactly m[i] and m[i +
        // 1].
        const __m128d d = _mm_castsi128_pd(_mm_unpacklo_epi64(a, b));
        _mm_storel_pi(reinterpret_cast<__m64*>(out->m + i), _mm_cvtpd_ps(d));
    }
    // The kind words are the top 32 bits of each cell.
    const uint32_t kinds = uint32_t(_mm_cvtsi128_si32(_mm_shuffle_epi32(_mm_or_si128(tags0, tags1), 3)));
    return (kinds & KIND_MASK) == 0;
#else
    uint32_t others = 0;
    // The exclusive or gives zero for a real and something else for other kinds, so one odd cell
    // is enough to leave others non-zero. Here nothing is written to out until the whole array has
    // passed.
    for (int i = 0; i < 16; ++i) others |= (items[i].kind & KIND_MASK) ^ VALUE_REAL;
    if (others != 0) return false;
    for (int i = 0; i < 16; ++i) out->m[i] = float(items[i].val);
    return true;
#endif
}

// Tries the all-reals path first and falls back to converting element by element. The fallback
// rewrites all 16 floats, so whatever the first attempt left in out does not matter.
bool ReadMatrix(const RValue& value, Matrix44* out) {
    if (ReadRealMatrix(value, out)) return true;
    // The shape is tested again because a false from ReadRealMatrix does not tell a bad array from
    // a good one with other element kinds.
    if (value.Kind() != VALUE_ARRAY || !value.pArray || value.pArray->length < 16) return false;
    const RValue* items = value.pArray->items;
    for (int i = 0; i < 16; ++i)
        out->m[i] = float(items[i].Kind() == VALUE_REAL ? items[i].val : RValue_ToReal(&items[i]));
    return true;
}
// Exactly 16 elements, stricter than ReadMatrix, which accepts more. An array of 17 is therefore
// refused by matrix_set, matrix_multiply and the stack builtins, but accepted by
// matrix_transform_vertex.
bool IsMatrix(const RValue& value) {
    return value.Kind() == VALUE_ARRAY && value.pArray && value.pArray->length == 16;
}

// Callers must return on false, since the index goes straight into g_Lights afterwards.
bool LightIndexOk(int index) {
    if (index >= 0 && index <= 7) return true;
    Error_Raise("Light index out of range - must be between 0 and 7 (inclusive)");
    return false;
}

// Unpacks a colour with red in the lowest byte into floats from 0 to 1, the factor being 1/255.
// For example 0x0000FF gives 1, 0, 0. Alpha is set to 1 whatever the top byte holds.
void LightColour(LightRecord& light, uint32_t colour) {
    light.colour[0] = float(colour & 0xFF) * 0.003921569f;
    light.colour[1] = float((colour >> 8) & 0xFF) * 0.003921569f;
    light.colour[2] = float((colour >> 16) & 0xFF) * 0.003921569f;
    light.colour[3] = 1.0f;
}

// What a user shader's built-in light uniforms receive.
void FillShaderLighting(ShaderLighting* out) {
    out->ambient = g_AmbientColour;
    // All eight lights are copied, disabled ones included; the shader has to consult enabled to
    // tell them apart.
    for (int i = 0; i < 8; ++i) {
        const LightRecord& l = g_Lights[i];
        for (int c = 0; c < 4; ++c) {
            out->direction[i][c] = l.direction[c];
            out->posRange[i][c] = l.position[c];
            out->colour[i][c] = l.colour[c];
        }
        out->enabled[i] = l.enabled;
    }
    out->lightingEnabled = g_LightingEnabled;
}

}  // namespace

// Resetting entry 0 is enough to empty the stack. It also undoes a matrix_stack_set made on the
// base entry.
void Matrix_InitStack() {
    g_MatrixStack.count = 0;
    Matrix_Identity(&g_MatrixStack.entry[0]);
}

KN_BUILTIN(F_MatrixGet, 1) {
    const int type = Arg_GetInt32(args, 0);
    if (type < 0 || type > 2) {
        Error_Raise("Illegal matrix type");
        return;
    }
    Matrix44 m;
    Graphics::GetMatrix(type, m.m);
    ReturnMatrix(result, m);
}

KN_BUILTIN(F_MatrixSet, 2) {
    const int type = Arg_GetInt32(args, 0);
    // The type is handed to the renderer as it stands, so the range is enforced here.
    if (type < 0 || type > 2) {
        Error_Raise("Illegal matrix type");
        return;
    }
    if (args[1].Kind() != VALUE_ARRAY) {
        Error_Raise("Illegal argument type, expecting matrix");
        return;
    }
    Matrix44 m;
    if (!IsMatrix(args[1]) || !ReadMatrix(args[1], &m)) {
        Error_Raise("Illegal matrix");
        return;
    }
    // The culling bounds follow the new view or projection when next asked.
    GR_ViewBounds_Invalidate();
    Graphics::SetMatrix(type, m.m);
}

KN_BUILTIN(F_MatrixBuildIdentity, 0) {
    Matrix44 m;
    Matrix_Identity(&m);
    ReturnMatrix(result, m);
}

namespace {
// Sine and cosine of an angle in degrees. An angle of zero (the usual case
// for the axes a build does not turn) skips the library call: the sine of
// +-0 is that zero and its cosine exactly 1, so the results are the same
// to the bit.
inline void SinCosDegrees(float degrees, float* s, float* c) {
    const float r = degrees * kDegToRad;
    if (r == 0.0f) {
        *s = r;
        *c = 1.0f;
        return;
    }
    *s = std::sin(r);
    *c = std::cos(r);
}
}  // namespace

// Scales multiply whole columns: xs is in elements 0, 4 and 8. With row vectors that stretches the
// output axis, after the rotation. For example zr = 90 and xs = 2 with the rest neutral gives m[4]
// = 2 and m[0] close to 0, so the vertex (0, 1, 0) lands near (2, 0, 0).
void Matrix_BuildTRS(Matrix44* out, float x, float y, float z, float xr, float yr, float zr, float xs, float ys,
                     float zs) {
    float sx, cx, sy, cy, sz, cz;
    SinCosDegrees(xr, &sx, &cx);
    SinCosDegrees(yr, &sy, &cy);
    SinCosDegrees(zr, &sz, &cz);
    float* m = out->m;
    m[0] = (cy * cz + sx * sy * sz) * xs;
    m[1] = (sx * sy * cz - cy * sz) * ys;
    m[2] = cx * sy * zs;
    m[3] = 0;
    m[4] = cx * sz * xs;
    m[5] = cx * cz * ys;
    m[6] = -sx * zs;
    m[7] = 0;
    m[8] = (sx * cy * sz - sy * cz) * xs;
    m[9] = (sy * sz + sx * cy * cz) * ys;
    m[10] = cx * cy * zs;
    m[11] = 0;
    // The translation is stored as given, neither rotated nor scaled.
    m[12] = x;
    m[13] = y;
    m[14] = z;
    m[15] = 1;
}

void F_MatrixBuild(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc != 9) {
        Error_Raise("Illegal argument count or type");
        return;
    }
    float f[9];
    for (int i = 0; i < 9; ++i) f[i] = ArgFloat(args, i);
    Matrix44 m;
    Matrix_BuildTRS(&m, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]);
    ReturnMatrix(result, m);
}

// matrix_build of nine reals, read where the call found them.
static bool Fast_MatrixBuild(RValue* result, int32_t argc, const RValue* const* args) {
    // Returning false leaves result untouched, and the call then goes to F_MatrixBuild, which does
    // the conversions and raises the errors. Both end in Matrix_BuildTRS, so they must keep the
    // same argument order.
    if (argc != 9) return false;
    float f[9];
    for (int i = 0; i < 9; ++i) {
        if (args[i]->Kind() != VALUE_REAL) return false;
        f[i] = float(args[i]->val);
    }
    Matrix44 m;
    Matrix_BuildTRS(&m, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]);
    ReturnMatrix(*result, m);
    return true;
}

KN_BUILTIN(F_MatrixBuildLookat, 9) {
    float f[9];
    for (int i = 0; i < 9; ++i) f[i] = Arg_GetFloat(args, i);
    Matrix44 m;
    Matrix_BuildLookAt(&m, f, f + 3, f + 6);
    ReturnMatrix(result, m);
}

KN_BUILTIN(F_MatrixBuildProjectionOrtho, 4) {
    Matrix44 m;
    Matrix_BuildProjectionOrtho(&m, Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2),
                                Arg_GetFloat(args, 3));
    ReturnMatrix(result, m);
}

KN_BUILTIN(F_MatrixBuildProjectionPerspective, 4) {
    const float w = Arg_GetFloat(args, 0), h = Arg_GetFloat(args, 1);
    // Only the two sizes are tested; the last two arguments are passed on as they come.
    if (w == 0 || h == 0) {
        Error_Raise("matrix_build_projection_perspective() - can't have width or height of zero");
        return;
    }
    Matrix44 m;
    Matrix_BuildProjectionPerspective(&m, w, h, Arg_GetFloat(args, 2), Arg_GetFloat(args, 3));
    ReturnMatrix(result, m);
}

KN_BUILTIN(F_MatrixBuildProjectionPerspectiveFov, 4) {
    const float fov = Arg_GetFloat(args, 0), aspect = Arg_GetFloat(args, 1);
    if (fov == 0 || aspect == 0) {
        Error_Raise("matrix_build_projection_perspective_fov() - can't have fov or aspect of zero");
        return;
    }
    Matrix44 m;
    // The script gives the field of view in degrees and the builder gets radians: 60 becomes about
    // 1.047.
    Matrix_BuildProjectionPerspectiveFOV(&m, fov * kDegToRad, aspect, Arg_GetFloat(args, 2), Arg_GetFloat(args, 3));
    ReturnMatrix(result, m);
}

void F_MatrixMultiply(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc != 2) {
        Error_Raise("Illegal argument count expected 2 got %d", argc);
        return;
    }
    if (args[0].Kind() != VALUE_ARRAY || args[1].Kind() != VALUE_ARRAY) {
        Error_Raise("Illegal argument type expected array");
        return;
    }
    Matrix44 a, b, out;
    // The tests run left to right, so a matrix is read only after its shape is known to be right,
    // and out is computed only from two complete inputs.
    if (!IsMatrix(args[0]) || !IsMatrix(args[1]) || !ReadMatrix(args[0], &a) || !ReadMatrix(args[1], &b)) {
        Error_Raise("Illegal matrix expected array with 16 elements");
        return;
    }
    // Four-wide, with the scalar product's order of operations: the same bits.
    Matrix_MultiplySIMD(&out, &a, &b);
    ReturnMatrix(result, out);
}

// matrix_multiply of two 16-element arrays of reals; anything else (other
// element kinds convert through the general conversion) declines to the
// handler.
static bool Fast_MatrixMultiply(RValue* result, int32_t argc, const RValue* const* args) {
    Matrix44 a, b, out;
    // The count comes first because the later tests dereference args[0] and args[1].
    if (argc != 2 || !IsMatrix(*args[0]) || !IsMatrix(*args[1]) || !ReadRealMatrix(*args[0], &a) ||
        !ReadRealMatrix(*args[1], &b))
        return false;
    Matrix_MultiplySIMD(&out, &a, &b);
    ReturnMatrix(*result, out);
    return true;
}

// A matrix array shorter than 16 is refused rather than read past its end.
KN_BUILTIN(F_MatrixTransformVertex, 4) {
    if (args[0].Kind() != VALUE_ARRAY) {
        Error_Raise("Illegal argument type");
        return;
    }
    Matrix44 mat;
    if (!ReadMatrix(args[0], &mat)) {
        Error_Raise("Illegal matrix");
        return;
    }
    const float* m = mat.m;
    const float x = Arg_GetFloat(args, 1), y = Arg_GetFloat(args, 2), z = Arg_GetFloat(args, 3);
    // With a fifth argument the vertex has its own w and four values are returned. Without it w
    // counts as 1, the translation is added whole, and three values are returned. Neither form
    // divides by the resulting w.
    if (argc >= 5) {
        const float w = Arg_GetFloat(args, 4);
        const double v[4] = {x * m[0] + y * m[4] + z * m[8] + w * m[12], x * m[1] + y * m[5] + z * m[9] + w * m[13],
                             x * m[2] + y * m[6] + z * m[10] + w * m[14], x * m[3] + y * m[7] + z * m[11] + w * m[15]};
        Array_MakeReals(&result, 4, v);
        return;
    }
    const double v[3] = {x * m[0] + y * m[4] + z * m[8] + m[12], x * m[1] + y * m[5] + z * m[9] + m[13],
                         x * m[2] + y * m[6] + z * m[10] + m[14]};
    Array_MakeReals(&result, 3, v);
}

// A push that fails leaves the stack as it was.
void F_MatrixStackPush(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    MatrixStack& s = g_MatrixStack;
    // At count 50 the next write would go to entry[51], past the end of the array.
    if (s.count >= kStackTop) {
        Error_Raise("matrix_stack_push() - stack is full");
        return;
    }
    const Matrix44& top = s.entry[s.count];
    // A push without an argument duplicates the top, so later changes can be undone by a pop.
    if (argc < 1) {
        s.entry[s.count + 1] = top;
        ++s.count;
        return;
    }
    if (args[0].Kind() != VALUE_ARRAY) {
        Error_Raise("matrix_stack_push() - argument must be matrix");
        return;
    }
    Matrix44 m;
    if (!IsMatrix(args[0]) || !ReadMatrix(args[0], &m)) {
        Error_Raise("matrix_stack_push() - matrix not valid");
        return;
    }
    // The pushed matrix is combined with the current top, not stored alone, so transforms nest.
    // The product goes into the next slot, which leaves its input top intact, and count moves only
    // afterwards.
    Matrix_Multiply(&s.entry[s.count + 1], &m, &top);
    ++s.count;
}

KN_BUILTIN(F_MatrixStackPop, 0) {
    MatrixStack& s = g_MatrixStack;
    // Popping an empty stack does not go below zero; it restores the base to the identity, which
    // matters if matrix_stack_set had replaced it.
    if (s.count > 0) --s.count;
    else Matrix_Identity(&s.entry[0]);
}

void F_MatrixStackSet(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc != 1 || args[0].Kind() != VALUE_ARRAY) {
        Error_Raise("matrix_stack_set() - expects matrix");
        return;
    }
    Matrix44 m;
    if (!IsMatrix(args[0]) || !ReadMatrix(args[0], &m)) {
        Error_Raise("matrix_stack_set() - Illegal matrix");
        return;
    }
    // Overwrites the top without multiplying and without changing the depth. On an empty stack
    // this replaces the base, and matrix_stack_is_empty still answers 1.
    g_MatrixStack.entry[g_MatrixStack.count] = m;
}

KN_BUILTIN(F_MatrixStackClear, 0) { Matrix_InitStack(); }
KN_BUILTIN(F_MatrixStackTop, 0) { ReturnMatrix(result, g_MatrixStack.entry[g_MatrixStack.count]); }
KN_BUILTIN(F_MatrixStackIsEmpty, 0) { RValue_InitReal(&result, g_MatrixStack.count == 0 ? 1 : 0); }

// ---- Lights -----------------------------------------------------------------------

KN_BUILTIN(F_DrawLightDefineAmbient, 1) {
    // Stored with its top byte, unlike the light colours, and read back as unsigned: -1 comes back
    // as 4294967295.
    g_AmbientColour = uint32_t(Arg_GetInt32(args, 0));
    Graphics::SetAmbientLight(g_AmbientColour);
}
KN_BUILTIN(F_DrawLightGetAmbient, 0) { RValue_InitReal(&result, double(g_AmbientColour)); }

KN_BUILTIN(F_DrawLightDefineDirection, 5) {
    const int index = Arg_GetInt32(args, 0);
    if (!LightIndexOk(index)) return;
    float d[3] = {Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3)};
    const uint32_t colour = uint32_t(Arg_GetInt32(args, 4)) & 0xFFFFFF;
    const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // A zero vector is left as it is, which avoids a division by zero.
    if (len > 0)
        for (float& c : d) c /= len;
    LightRecord& l = g_Lights[index];
    // The record holds the reversed unit vector, while the renderer below gets the unreversed one.
    // A direction of (0, 0, -2) is stored with z = 1 and sent with z = -1.
    l.direction[0] = -d[0];
    l.direction[1] = -d[1];
    l.direction[2] = -d[2];
    l.direction[3] = 1;
    for (float& p : l.position) p = 0;
    LightColour(l, colour);
    l.kind = 0;
    Graphics::SetDirectionalLight(index, colour | 0xFF000000u, d[0], d[1], d[2]);
}

KN_BUILTIN(F_DrawLightDefinePoint, 6) {
    const int index = Arg_GetInt32(args, 0);
    if (!LightIndexOk(index)) return;
    const float x = Arg_GetFloat(args, 1), y = Arg_GetFloat(args, 2), z = Arg_GetFloat(args, 3),
                range = Arg_GetFloat(args, 4);
    // The top byte is cleared here and set to 0xFF for the renderer, so a script cannot give a
    // light its own alpha.
    const uint32_t colour = uint32_t(Arg_GetInt32(args, 5)) & 0xFFFFFF;
    LightRecord& l = g_Lights[index];
    for (float& c : l.direction) c = 0;
    l.position[0] = x;
    l.position[1] = y;
    l.position[2] = z;
    l.position[3] = range;
    LightColour(l, colour);
    l.kind = 1;
    Graphics::SetPointLight(index, colour | 0xFF000000u, x, y, z, range);
}

KN_BUILTIN(F_DrawLightEnable, 2) {
    const int index = Arg_GetInt32(args, 0);
    const bool on = Arg_GetBool(args, 1);
    if (!LightIndexOk(index)) return;
    // The record and the renderer are updated together; changing one alone would make
    // draw_light_get and shaders disagree with the fixed lighting.
    g_Lights[index].enabled = on ? 1.0f : 0.0f;
    Graphics::EnableLight(index, on);
}

void F_DrawLightGet(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc != 1) {
        Error_Raise("draw_light_get() - wrong number of arguments - should take light index");
        return;
    }
    const int index = Arg_GetInt32(args, 0);
    if (index < 0 || index > 7) {
        Error_Raise("draw_light_get() - light index out of range");
        return;
    }
    const LightRecord& l = g_Lights[index];
    // For a directional light this yields the stored, reversed and normalised direction, not the
    // numbers the script passed in.
    const float* v4 = l.kind == 0 ? l.direction : l.position;
    // Packs the floats back with red lowest and alpha highest, truncating each one. A defined pure
    // red light gives 255 + 255 * 16777216 = 4278190335; an undefined light gives 0.
    const uint32_t packed = uint32_t(l.colour[0] * 255.0f) + uint32_t(l.colour[1] * 255.0f) * 256u +
                            uint32_t(l.colour[2] * 255.0f) * 65536u + uint32_t(l.colour[3] * 255.0f) * 16777216u;
    const double v[7] = {l.enabled, double(l.kind), v4[0], v4[1], v4[2], v4[3], double(packed)};
    Array_MakeReals(&result, 7, v);
}

KN_BUILTIN(F_DrawSetLighting, 1) {
    // The flag is kept here as well because the getter and FillShaderLighting read it from this
    // variable.
    g_LightingEnabled = Arg_GetBool(args, 0);
    GR_SetLighting(g_LightingEnabled);
}
KN_BUILTIN(F_DrawGetLighting, 0) { RValue_InitReal(&result, g_LightingEnabled ? 1 : 0); }

static const BuiltinImpl kFunctionMatrixImpls[] = {
    {"matrix_get", F_MatrixGet},
    {"matrix_set", F_MatrixSet},
    {"matrix_build_identity", F_MatrixBuildIdentity},
    {"matrix_build", F_MatrixBuild},
    {"matrix_build_lookat", F_MatrixBuildLookat},
    {"matrix_build_projection_ortho", F_MatrixBuildProjectionOrtho},
    {"matrix_build_projection_perspective", F_MatrixBuildProjectionPerspective},
    {"matrix_build_projection_perspective_fov", F_MatrixBuildProjectionPerspectiveFov},
    {"matrix_multiply", F_MatrixMultiply},
    {"matrix_transform_vertex", F_MatrixTransformVertex},
    {"matrix_stack_push", F_MatrixStackPush},
    {"matrix_stack_pop", F_MatrixStackPop},
    {"matrix_stack_set", F_MatrixStackSet},
    {"matrix_stack_clear", F_MatrixStackClear},
    {"matrix_stack_top", F_MatrixStackTop},
    {"matrix_stack_is_empty", F_MatrixStackIsEmpty},
    {"draw_light_define_ambient", F_DrawLightDefineAmbient},
    {"draw_light_define_direction", F_DrawLightDefineDirection},
    {"draw_light_define_point", F_DrawLightDefinePoint},
    {"draw_light_enable", F_DrawLightEnable},
    {"draw_set_lighting", F_DrawSetLighting},
    {"draw_light_get_ambient", F_DrawLightGetAmbient},
    {"draw_light_get", F_DrawLightGet},
    {"draw_get_lighting", F_DrawGetLighting},
};

// The stack must be initialised here, before a script can push or read the top, because both use
// the base entry. The fast forms are tied to their handlers by function pointer, and the lighting
// provider reads the records whenever it is called.
void Matrix_ProvideBuiltins() {
    Builtin_Provide(kFunctionMatrixImpls);
    Builtin_ProvideFast(F_MatrixBuild, Fast_MatrixBuild, true);
    Builtin_ProvideFast(F_MatrixMultiply, Fast_MatrixMultiply, true);
    Matrix_InitStack();
    Shader_SetLightingProvider(FillShaderLighting);
}
