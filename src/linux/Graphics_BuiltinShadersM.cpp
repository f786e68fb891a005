// The built-in GLSL 1.20 programs that draw everything while no user shader
// is set: colour-only, textured, unlit with normals and lit (1, 2, 4 or 8
// lights), each with fog and alpha-test variants. Each is compiled on its
// first use, so a game that never draws lit geometry never pays for it.
#include <cstdio>
#include <cstring>

#include "core/MemoryManager.h"
#include "linux/Graphics_InternalM.h"

namespace GraphicsInternal {
// Programs are handed out by slot number, and a slot is filled the first time it is asked for.
// GetBuiltinProgram turns a family and variant into a slot, BuiltinProgram looks it up here, and
// on a miss BuildSlot puts the two sources together with BuildShaderSource and passes them to
// AddProgram. An entry is -1 while untried, a program handle from 0 up once built, or
// kBuiltinFailed. Nothing is built until CreateBuiltinPrograms has run, and ResetBuiltinPrograms
// returns every slot to -1.
int g_Builtin[28] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                     -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
}  // namespace GraphicsInternal

namespace {
// A slot whose program failed to build: not tried again until the device
// restarts, so a broken driver reports the failure once, not every draw.
constexpr int kBuiltinFailed = -2;
bool s_builtinsReady = false;  // the device is up: slots may be built
int s_builtinsBuilt = 0;       // programs built (or tried) since the device started
}  // namespace

using namespace GraphicsInternal;

namespace {
// GLSL wants #version ahead of everything else, so the prefix goes before the variant defines.
// LOWPREC expands to nothing, which leaves the varyings without a precision qualifier.
const char* kVertexPrefix = "#version 120\n#define LOWPREC \n";
const char* kPixelPrefix = "#version 120\n#define HIGHPREC \n#define LOWPREC \n";

// The normal is negated because light vectors run from the light to the surface: normal (0,1,0)
// lit by direction (0,-1,0) gives a dot product of 1. A point light has no falloff, being full
// strength inside its range and zero from the range outwards. Ambient is added after the vertex
// colour multiplies the sum, and alpha bypasses lighting. Fog is linear in view z: start 100 and
// reciprocal range 0.0025 give 0.5 at z 300.
const char* kVertexCommon = R"(
#define MATRIX_VIEW 0
#define MATRIX_PROJECTION 1
#define MATRIX_WORLD 2
#define MATRIX_WORLD_VIEW 3
#define MATRIX_WORLD_VIEW_PROJECTION 4
#define MATRICES_MAX 5
#ifndef MAX_VS_LIGHTS
#define MAX_VS_LIGHTS 8
#endif
uniform mat4 kn_Matrices[MATRICES_MAX];
uniform bool kn_LightingEnabled;
uniform bool kn_VS_FogEnabled;
uniform float kn_FogStart;
uniform float kn_RcpFogRange;
struct LightEnvironment {
    vec4 ambientcol;
    vec4 m_dirLights_dir[MAX_VS_LIGHTS];
    vec4 m_dirLights_diffusecol[MAX_VS_LIGHTS];
    vec4 m_pointLights_posrange[MAX_VS_LIGHTS];
    vec4 m_pointLights_diffusecol[MAX_VS_LIGHTS];
};
uniform LightEnvironment u_LightEnv;

float CalcFogFactor(vec4 pos)
{
#ifdef USE_FOG
    vec4 viewpos = kn_Matrices[MATRIX_WORLD_VIEW] * pos;
    return (viewpos.z - kn_FogStart) * kn_RcpFogRange;
#else
    return 0.0;
#endif
}

vec4 DoLighting(vec4 vertexcolour, vec4 objectspacepos, vec3 objectspacenormal)
{
    vec3 wsnormal = -normalize((kn_Matrices[MATRIX_WORLD] * vec4(objectspacenormal, 0.0)).xyz);
    vec4 wspos = kn_Matrices[MATRIX_WORLD] * objectspacepos;
    vec4 total = vec4(0.0);
    for (int i = 0; i < MAX_VS_LIGHTS; ++i) {
        total += max(0.0, dot(wsnormal, u_LightEnv.m_dirLights_dir[i].xyz)) * u_LightEnv.m_dirLights_diffusecol[i];
    }
    for (int i = 0; i < MAX_VS_LIGHTS; ++i) {
        vec3 diff = wspos.xyz - u_LightEnv.m_pointLights_posrange[i].xyz;
        float dist = length(diff);
        float atten = dist < u_LightEnv.m_pointLights_posrange[i].w ? 1.0 : 0.0;
        vec3 dir = dist > 0.0 ? diff / dist : vec3(0.0);
        total += max(0.0, dot(wsnormal, dir)) * atten * u_LightEnv.m_pointLights_diffusecol[i];
    }
    vec4 result = min(vec4(1.0), total * vertexcolour + u_LightEnv.ambientcol);
    result.a = vertexcolour.a;
    return result;
}
)";

// The alpha test also drops a pixel whose alpha equals the reference. Fog is clamped here, per
// pixel, since the vertex stage passes an unbounded factor, and it blends only rgb so that
// blending still sees the original alpha.
const char* kPixelCommon = R"(
uniform sampler2D kn_BaseTexture;
uniform bool kn_PS_FogEnabled;
uniform vec4 kn_FogColour;
uniform bool kn_AlphaTestEnabled;
uniform float kn_AlphaRefValue;

void DoAlphaTest(vec4 colour)
{
#ifdef USE_ALPHATEST
    if (colour.a <= kn_AlphaRefValue) discard;
#endif
}

vec4 DoFog(vec4 colour, float fogval)
{
#ifdef USE_FOG
    return vec4(mix(colour.rgb, kn_FogColour.rgb, clamp(fogval, 0.0, 1.0)), colour.a);
#else
    return colour;
#endif
}
)";

// Colour only (format 16).
const char* kColourVS = R"(
attribute vec3 in_Position;
attribute vec4 in_Colour;
varying LOWPREC vec4 v_vColour;
varying float v_vFogFactor;
void main()
{
    vec4 pos = vec4(in_Position, 1.0);
    gl_Position = kn_Matrices[MATRIX_WORLD_VIEW_PROJECTION] * pos;
    gl_PointSize = 1.0;
    v_vColour = in_Colour;
    v_vFogFactor = CalcFogFactor(pos);
}
)";
const char* kColourPS = R"(
varying LOWPREC vec4 v_vColour;
varying float v_vFogFactor;
void main()
{
    DoAlphaTest(v_vColour);
    gl_FragColor = DoFog(v_vColour, v_vFogFactor);
}
)";

// Textured (format 24) and unlit with normals (format 36, normal ignored).
const char* kTexturedVS = R"(
attribute vec3 in_Position;
attribute vec2 in_TextureCoord;
attribute vec4 in_Colour;
varying LOWPREC vec4 v_vColour;
varying vec2 v_vTexcoord;
varying float v_vFogFactor;
void main()
{
    vec4 pos = vec4(in_Position, 1.0);
    gl_Position = kn_Matrices[MATRIX_WORLD_VIEW_PROJECTION] * pos;
    gl_PointSize = 1.0;
    v_vColour = in_Colour;
    v_vTexcoord = in_TextureCoord;
    v_vFogFactor = CalcFogFactor(pos);
}
)";
// The test runs on the product, so vertex alpha 0.5 with texel alpha 0.8 gives 0.4 and is
// discarded at a reference of 0.5. The lit family shares this stage, its lighting arriving through
// v_vColour.
const char* kTexturedPS = R"(
varying LOWPREC vec4 v_vColour;
varying vec2 v_vTexcoord;
varying float v_vFogFactor;
void main()
{
    vec4 col = v_vColour * texture2D(kn_BaseTexture, v_vTexcoord);
    DoAlphaTest(col);
    gl_FragColor = DoFog(col, v_vFogFactor);
}
)";

// Lit (format 36).
const char* kLitVS = R"(
attribute vec3 in_Position;
attribute vec3 in_Normal;
attribute vec2 in_TextureCoord;
attribute vec4 in_Colour;
varying LOWPREC vec4 v_vColour;
varying vec2 v_vTexcoord;
varying float v_vFogFactor;
void main()
{
    vec4 pos = vec4(in_Position, 1.0);
    gl_Position = kn_Matrices[MATRIX_WORLD_VIEW_PROJECTION] * pos;
    gl_PointSize = 1.0;
    v_vColour = DoLighting(in_Colour, pos, in_Normal);
    v_vTexcoord = in_TextureCoord;
    v_vFogFactor = CalcFogFactor(pos);
}
)";

// One run of consecutive slots sharing the same shader bodies; a slot is first plus the variant.
struct Family {
    int first, count;
    const char* vsMain;
    const char* psMain;
    bool lit;
};
// The ranges must stay contiguous and add up to the size of g_Builtin: 4 + 4 + 4 + 16 = 28. The
// lit family has 16 because each of its four light counts comes in four fog and alpha-test
// combinations.
const Family kFamilies[4] = {
    {0, 4, kColourVS, kColourPS, false},
    {4, 4, kTexturedVS, kTexturedPS, false},
    {8, 4, kTexturedVS, kTexturedPS, false},
    {12, 16, kLitVS, kTexturedPS, true},
};

// Finds the family whose range holds the slot and compiles that variant. Slot 21 lies in the lit
// range, so its variant is 21 - 12 = 9: fog on, alpha test off, 4 lights.
int BuildSlot(int slot) {
    const Family* f = &kFamilies[0];
    for (const Family& fam : kFamilies)
        if (slot >= fam.first && slot < fam.first + fam.count) f = &fam;
    int variant = slot - f->first;
    char* vs = Graphics::BuildShaderSource(variant, kVertexPrefix, kVertexCommon, f->vsMain, f->lit);
    char* ps = Graphics::BuildShaderSource(variant, kPixelPrefix, kPixelCommon, f->psMain, f->lit);
    int h = Graphics::AddProgram(vs, ps, nullptr, nullptr, 0, nullptr);
    // BuildShaderSource hands ownership of both texts to this function, so they are released
    // whether or not the program was made.
    KN_FREE(vs);
    KN_FREE(ps);
    ++s_builtinsBuilt;
    return h;
}
}  // namespace

namespace Graphics {

// Bit 0 of the variant selects fog, bit 1 the alpha test, and for lit programs bits 2 and 3 the
// light count. The caller owns the returned text and must release it with KN_FREE.
char* BuildShaderSource(int variant, const char* prefix, const char* common, const char* main, bool lit) {
    char defines[96];
    // With every define present the text takes 62 characters, so 96 is enough; a longer or
    // additional define has to be checked against that size.
    int n = std::snprintf(defines, sizeof(defines), "%s%s", (variant & 1) ? "#define USE_FOG\n" : "",
                          (variant & 2) ? "#define USE_ALPHATEST\n" : "");
    // Appends at n, behind the defines already written. The two bits 0 to 3 become 1, 2, 4 or 8
    // lights, overriding the default in kVertexCommon.
    if (lit) std::snprintf(defines + n, sizeof(defines) - n, "#define MAX_VS_LIGHTS %d\n", 1 << ((variant >> 2) & 3));
    size_t len = std::strlen(prefix) + std::strlen(defines) + std::strlen(common) + std::strlen(main) + 1;
    char* out = static_cast<char*>(KN_ALLOC(len));
    std::snprintf(out, len, "%s%s%s%s", prefix, defines, common, main);
    return out;
}

void CreateBuiltinPrograms() { s_builtinsReady = true; }

// Only forgets the handles; the programs themselves are released by Shutdown. Failed slots are
// cleared too, so they get another attempt after a restart.
void ResetBuiltinPrograms() {
    for (int& h : g_Builtin) h = -1;
    s_builtinsReady = false;
    s_builtinsBuilt = 0;
}

// The range check belongs here because BuiltinProgram indexes the table unchecked. Family 1 with
// variant 4 yields -1 instead of running on into family 2.
int GetBuiltinProgram(int family, int variant) {
    if (family < 0 || family > 3 || variant < 0 || variant >= kFamilies[family].count) return -1;
    return BuiltinProgram(kFamilies[family].first + variant);
}

int GetBuiltinProgramsBuilt() { return s_builtinsBuilt; }

}  // namespace Graphics

namespace GraphicsInternal {

int BuiltinProgram(int slot) {
    int h = g_Builtin[slot];
    if (h >= 0) return h;
    // A request made before the device is ready does not mark the slot as failed, so a later
    // request can still build it.
    if (h == kBuiltinFailed || !s_builtinsReady || !g_GL) return -1;
    h = BuildSlot(slot);
    g_Builtin[slot] = h >= 0 ? h : kBuiltinFailed;
    return h;
}

}  // namespace GraphicsInternal
