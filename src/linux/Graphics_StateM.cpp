// Render state, sampler state, the five matrices, lights and clears.
#include <cmath>
#include <cstring>

#include "core/Console.h"
#include "linux/Graphics_InternalM.h"

namespace GraphicsInternal {
// Turns numbered render and sampler states, matrices, lights and clears into GL calls, or into
// values that later uniform uploads read. SetRenderState records each valid state and mirrors into
// g_RS what GL takes in groups or what a shader needs. Matrix changes flush pending vertices
// first, then refresh the derived products and the current shader. Sampler changes move a counter,
// and ApplySamplerState uses it to skip textures that are up to date. Clear borrows the same
// states and matrices, so it saves them, draws or clears, and puts them back in a fixed order.
RenderValues g_RS;
SamplerValues g_Samplers[8];
int g_SamplerCounter = 0;
// Slots 0, 1 and 2 hold view, projection and world as given. Slot 3 is world * view and slot 4 is
// world * view * projection; StoreMatrix derives both, so writing a slot directly would leave them
// stale.
float g_Matrices[5][16] = {};
int g_MatrixCounter = 0;
// The larger of the enabled directional and point light counts, kept by RecountLights.
int g_LightCount = 0;
}  // namespace GraphicsInternal

using namespace GraphicsInternal;

namespace {
// Type 0 is directional and type 1 a point light. For a directional light pos holds the direction.
// Setting a light does not switch it on: that is the light's bit in s_lightMask.
struct Light {
    float colour[4] = {0, 0, 0, 1};
    float pos[4] = {0, 1, 0, 1};
    float range = 0.f;
    int type = 0;
};
Light s_lights[8];
unsigned s_lightMask = 0;
float s_ambient[4] = {0, 0, 0, 1};

// Values last given to SetRenderState, for the built-in state stack that
// stands in when the graphics core has not installed its own.
int s_recorded[36];
bool s_recordedInit = false;
int s_stack[32][36];
int s_stackDepth = 0;

// Runs on first use from each entry point that reads or writes the record. Every state starts at 0
// except the two write masks, which start fully open: 15 for the four colour channels and -1 for
// all stencil bits.
void InitRecorded() {
    if (s_recordedInit) return;
    for (int& v : s_recorded) v = 0;
    s_recorded[24] = 15;
    s_recorded[32] = -1;
    s_recordedInit = true;
}

// The depth grows even when the 32 slots are full, so that pushes and pops stay paired. The 33rd
// push saves nothing and its pop restores nothing, while the 32 below it still work.
void PushStateDefault() {
    InitRecorded();
    if (s_stackDepth < 32) std::memcpy(s_stack[s_stackDepth], s_recorded, sizeof(s_recorded));
    ++s_stackDepth;
}

void PopStateDefault() {
    if (s_stackDepth <= 0) return;
    --s_stackDepth;
    if (s_stackDepth >= 32) return;
    // Only states that differ are sent again, through SetRenderState, which also brings s_recorded
    // and g_RS back into step. The loop starts at 1 because SetRenderState refuses state 0.
    for (int id = 1; id < 36; ++id)
        if (s_stack[s_stackDepth][id] != s_recorded[id]) Graphics::SetRenderState(id, s_stack[s_stackDepth][id]);
}

// These wrappers prefer the hooks of the graphics core and fall back to the built-in versions.
// Each hook is tested on its own.
void PushState() { g_Core.pushState ? g_Core.pushState() : PushStateDefault(); }
void PopState() { g_Core.popState ? g_Core.popState() : PopStateDefault(); }
void SetState(int id, int v) { g_Core.setRenderState ? g_Core.setRenderState(id, v) : Graphics::SetRenderState(id, v); }
void FlushStates() {
    if (g_Core.flushState) g_Core.flushState();
}

// Float states arrive as the bits of a float inside an int: 0x3f800000 gives 1.0. The copy through
// memcpy avoids the undefined behaviour of a pointer cast.
float AsFloat(int v) {
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

// Red is in the lowest byte, and the top byte is ignored in favour of the alpha argument. For
// example 0xff8040 gives about 0.251, 0.502 and 1.0.
void ColourToFloats(uint32_t c, float out[4], float alpha) {
    out[0] = (c & 0xff) / 255.f;
    out[1] = ((c >> 8) & 0xff) / 255.f;
    out[2] = ((c >> 16) & 0xff) / 255.f;
    out[3] = alpha;
}

// GL takes all four factors in one call, so a change to one of them resends the other three from
// g_RS. The stencil helpers below work the same way.
void ApplyBlend() { g_GL->BlendFuncSeparate(g_RS.srcColour, g_RS.dstColour, g_RS.srcAlpha, g_RS.dstAlpha); }
void ApplyStencilOp() {
    g_GL->StencilOp(StencilOpGL(g_RS.stencilFail), StencilOpGL(g_RS.stencilZFail), StencilOpGL(g_RS.stencilPass));
}
void ApplyStencilFunc() {
    g_GL->StencilFunc(CompareGL(g_RS.stencilFunc), g_RS.stencilRef, static_cast<GLuint>(g_RS.stencilReadMask));
}

// Both light arrays of a shader are uploaded with one shared count, so the larger group decides:
// two directional lights and one point light give 2.
void RecountLights() {
    int dir = 0, point = 0;
    for (int i = 0; i < 8; ++i) {
        if (!(s_lightMask & (1u << i))) continue;
        if (s_lights[i].type == 0) ++dir;
        else ++point;
    }
    g_LightCount = dir > point ? dir : point;
}
}  // namespace

namespace GraphicsInternal {

// Factors are numbered from 1, so 5 reads t[4], GL_SRC_ALPHA. Zero and anything above 11 give
// GL_ZERO.
uint32_t BlendGL(int v) {
    static const uint32_t t[] = {GL_ZERO, GL_ONE, GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR, GL_SRC_ALPHA,
                                 GL_ONE_MINUS_SRC_ALPHA, GL_DST_ALPHA, GL_ONE_MINUS_DST_ALPHA, GL_DST_COLOR,
                                 GL_ONE_MINUS_DST_COLOR, GL_SRC_ALPHA_SATURATE};
    return (v >= 1 && v <= 11) ? t[v - 1] : GL_ZERO;
}

// The same numbering as BlendGL, with colour factors replaced by their alpha counterparts: 3 gives
// GL_SRC_ALPHA here and GL_SRC_COLOR there.
uint32_t BlendAlphaGL(int v) {
    static const uint32_t t[] = {GL_ZERO, GL_ONE, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA,
                                 GL_ONE_MINUS_SRC_ALPHA, GL_DST_ALPHA, GL_ONE_MINUS_DST_ALPHA, GL_DST_ALPHA,
                                 GL_ONE_MINUS_DST_ALPHA, GL_SRC_ALPHA_SATURATE};
    return (v >= 1 && v <= 11) ? t[v - 1] : GL_ZERO;
}

// Numbered from 1, so 4 is GL_LEQUAL. A value outside 1..8 lets everything pass.
uint32_t CompareGL(int v) {
    static const uint32_t t[] = {GL_NEVER, GL_LESS, GL_EQUAL, GL_LEQUAL, GL_GREATER, GL_NOTEQUAL, GL_GEQUAL,
                                 GL_ALWAYS};
    return (v >= 1 && v <= 8) ? t[v - 1] : GL_ALWAYS;
}

// Operations 4/5 saturate; 7/8 wrap around, as the graphics core defines them.
uint32_t StencilOpGL(int v) {
    static const uint32_t t[] = {GL_KEEP, GL_ZERO, GL_REPLACE, GL_INCR, GL_DECR, GL_INVERT, GL_INCR_WRAP,
                                 GL_DECR_WRAP};
    return (v >= 1 && v <= 8) ? t[v - 1] : GL_KEEP;
}

// Reads what was last given to SetRenderState, including values set while g_GL was still null. An
// id out of range reads as 0.
int RecordedRenderState(int id) {
    InitRecorded();
    return (id >= 0 && id < 36) ? s_recorded[id] : 0;
}

// The winding that counts as front swaps with g_VerticalSign, because surfaces are drawn
// vertically mirrored compared with the window. The result goes stale when the sign changes;
// StoreMatrix calls this again with each new projection.
void ApplyCullMode() {
    bool flip = g_VerticalSign == 1;
    switch (g_RS.cullMode) {
        case 1:
            g_GL->Enable(GL_CULL_FACE);
            g_GL->FrontFace(flip ? GL_CCW : GL_CW);
            break;
        case 2:
            g_GL->Enable(GL_CULL_FACE);
            g_GL->FrontFace(flip ? GL_CW : GL_CCW);
            break;
        default: g_GL->Disable(GL_CULL_FACE); break;
    }
}

// Row-by-column product in which a acts first on row vectors, with translation in elements 12..14.
// The result is built in a local array, so out may be the same matrix as a or b.
void MatrixMultiply(float out[16], const float a[16], const float b[16]) {
    float r[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r[i * 4 + j] = a[i * 4 + 0] * b[0 * 4 + j] + a[i * 4 + 1] * b[1 * 4 + j] + a[i * 4 + 2] * b[2 * 4 + j] +
                           a[i * 4 + 3] * b[3 * 4 + j];
    std::memcpy(out, r, sizeof(r));
}

// Sends only the parameters that differ from the copies kept in the texture, or all of them when
// applyAll is set. glTexParameter acts on the texture bound to the active unit, so t must be bound
// there before the call; ActivateStage selects the stage first.
void ApplySamplerState(CDeviceTexture* t, int stage) {
    if (!t || t->glTexture < 0) return;
    // SetSamplerState moves the counter on every accepted stage, so an equal value means there is
    // nothing new to compare.
    if (t->appliedCounter == g_SamplerCounter) return;
    GLApi& gl = *g_GL;
    const SamplerValues& s = g_Samplers[stage & 7];
    bool all = t->applyAll;
    if (all || t->cMag != s.mag) {
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, s.mag == 1 ? GL_LINEAR : GL_NEAREST);
        t->cMag = s.mag;
    }
    if (t->flags & KN_TEX_HASMIPS) {
        if (all || t->cMip != s.mip || t->cMin != s.min) {
            // Rows are the mip mode and columns the min filter. In the GL names the first word
            // filters inside a level and the last one between levels: mip 2 with min 0 gives
            // GL_NEAREST_MIPMAP_LINEAR.
            static const GLint table[3][3] = {
                {GL_NEAREST_MIPMAP_NEAREST, GL_LINEAR_MIPMAP_NEAREST, GL_LINEAR_MIPMAP_NEAREST},
                {GL_NEAREST_MIPMAP_LINEAR, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR_MIPMAP_LINEAR},
                {GL_NEAREST_MIPMAP_LINEAR, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR_MIPMAP_LINEAR}};
            int mip = (s.mip >= 0 && s.mip <= 2) ? s.mip : 1;
            int min = (s.min >= 0 && s.min <= 2) ? s.min : 1;
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, table[mip][min]);
            // The raw values are kept, not the clamped ones. A mip mode of 7 uses row 1 but is
            // stored as 7, so the next comparison matches and nothing is sent twice.
            t->cMip = s.mip;
            t->cMin = s.min;
        }
        if (g_GLCaps.lodBias && (all || t->cLodBias != s.lodBias)) {
            gl.TexParameterf(GL_TEXTURE_2D, GL_TEXTURE_LOD_BIAS, s.lodBias);
            t->cLodBias = s.lodBias;
        }
        if (g_GLCaps.anisotropic) {
            // Anisotropy above 1 applies only in mip mode 2, capped by the driver's limit: a
            // request for 16 with a limit of 8 sends 8, and mip mode 1 sends 1.
            int aniso = 1;
            if (s.mip == 2) aniso = s.maxAniso < g_GLCaps.maxAnisotropy ? s.maxAniso : g_GLCaps.maxAnisotropy;
            if (all || t->cMaxAniso != aniso) {
                gl.TexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, static_cast<float>(aniso));
                t->cMaxAniso = aniso;
            }
        }
        if (g_GLCaps.lodRange) {
            if (all || t->cMinLod != s.minLod) {
                gl.TexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_LOD, s.minLod);
                t->cMinLod = s.minLod;
            }
            if (all || t->cMaxLod != s.maxLod) {
                gl.TexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_LOD, s.maxLod);
                t->cMaxLod = s.maxLod;
            }
        }
    } else if (all || t->cMin != s.min || t->cMip != -2) {
        // Without mips only linear or nearest; the mip slot marks that form.
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, s.min == 1 ? GL_LINEAR : GL_NEAREST);
        t->cMin = s.min;
        // No valid mip mode equals -2, so if this texture later gains mips the branch above sees a
        // difference and sends a mipmapped filter.
        t->cMip = -2;
    }
    if (all || t->cAddrU != s.addrU) {
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, s.addrU == 1 ? GL_CLAMP_TO_EDGE : GL_REPEAT);
        t->cAddrU = s.addrU;
    }
    if (all || t->cAddrV != s.addrV) {
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, s.addrV == 1 ? GL_CLAMP_TO_EDGE : GL_REPEAT);
        t->cAddrV = s.addrV;
    }
    t->applyAll = false;
    t->appliedCounter = g_SamplerCounter;
}

// glUniform writes to the program in use, so p must be the bound one. A location of -1 means the
// program lacks that uniform, and it is skipped.
void UploadFogUniforms(CShaderProgram* p) {
    GLApi& gl = *g_GL;
    if (p->uVSFogEnabled >= 0) gl.Uniform1i(p->uVSFogEnabled, g_RS.fog ? 1 : 0);
    if (p->uPSFogEnabled >= 0) gl.Uniform1i(p->uPSFogEnabled, g_RS.fog ? 1 : 0);
    if (p->uFogStart >= 0) gl.Uniform1f(p->uFogStart, g_RS.fogStart);
    float range = g_RS.fogEnd - g_RS.fogStart;
    // Sends the reciprocal of the fog range: start 20 and end 100 give 1/80 = 0.0125. An empty or
    // reversed range sends 1 and so avoids a division by zero.
    if (p->uRcpFogRange >= 0) gl.Uniform1f(p->uRcpFogRange, range > 0.f ? 1.f / range : 1.f);
    if (p->uFogColour >= 0) gl.Uniform4fv(p->uFogColour, 1, g_RS.fogColour);
}

// Packs the enabled lights into two dense arrays in order of light number and pads both up to
// count. With count 2, lights 0 and 5 directional and light 2 a point light, the directional slots
// hold 0 and 5, and the point slots hold 2 and one filler. Lights beyond count are dropped. The
// program must be in use, as for the fog.
void UploadLightUniforms(CShaderProgram* p, int count) {
    if (count < 1) count = 1;
    if (count > 8) count = 8;
    float dirDir[8][4], dirCol[8][4], ptPos[8][4], ptCol[8][4];
    int nd = 0, np = 0;
    for (int i = 0; i < 8; ++i) {
        if (!(s_lightMask & (1u << i))) continue;
        const Light& l = s_lights[i];
        if (l.type == 0 && nd < count) {
            // Twelve bytes are x, y and z; the fourth component carries the range in place of
            // pos[3].
            std::memcpy(dirDir[nd], l.pos, 12);
            dirDir[nd][3] = l.range;
            std::memcpy(dirCol[nd], l.colour, 16);
            ++nd;
        } else if (l.type == 1 && np < count) {
            std::memcpy(ptPos[np], l.pos, 12);
            ptPos[np][3] = l.range;
            std::memcpy(ptCol[np], l.colour, 16);
            ++np;
        }
    }
    // The local arrays start uninitialised, so unused slots must be filled before upload. They get
    // a black colour and a unit direction or position.
    for (; nd < count; ++nd) {
        dirDir[nd][0] = 0, dirDir[nd][1] = 1, dirDir[nd][2] = 0, dirDir[nd][3] = 1;
        dirCol[nd][0] = dirCol[nd][1] = dirCol[nd][2] = dirCol[nd][3] = 0;
    }
    for (; np < count; ++np) {
        ptPos[np][0] = 0, ptPos[np][1] = 1, ptPos[np][2] = 0, ptPos[np][3] = 1;
        ptCol[np][0] = ptCol[np][1] = ptCol[np][2] = ptCol[np][3] = 0;
    }
    GLApi& gl = *g_GL;
    if (p->uLightAmbient >= 0) gl.Uniform4fv(p->uLightAmbient, 1, s_ambient);
    if (p->uDirLightsDir >= 0) gl.Uniform4fv(p->uDirLightsDir, count, &dirDir[0][0]);
    if (p->uDirLightsColour >= 0) gl.Uniform4fv(p->uDirLightsColour, count, &dirCol[0][0]);
    if (p->uPointLightsPosRange >= 0) gl.Uniform4fv(p->uPointLightsPosRange, count, &ptPos[0][0]);
    if (p->uPointLightsColour >= 0) gl.Uniform4fv(p->uPointLightsColour, count, &ptCol[0][0]);
}

}  // namespace GraphicsInternal

namespace Graphics {

// The value is recorded before the GL check, so RecordedRenderState and the built-in stack know it
// even when there is no GL. States such as alpha test, fog and lighting make no GL call here: they
// wait in g_RS for the code that sets up a draw. Ids outside 1..35 are ignored.
void SetRenderState(int id, int value) {
    if (id < 1 || id > 35) return;
    InitRecorded();
    s_recorded[id] = value;
    if (!g_GL) return;
    GLApi& gl = *g_GL;
    switch (id) {
        case 1:
            g_RS.depthTest = value != 0;
            value ? gl.Enable(GL_DEPTH_TEST) : gl.Disable(GL_DEPTH_TEST);
            break;
        case 4: gl.DepthMask(value != 0 ? GL_TRUE : GL_FALSE); break;
        case 5: g_RS.alphaTest = value != 0; break;
        case 6:
            g_RS.srcColour = BlendGL(value);
            ApplyBlend();
            break;
        case 7:
            g_RS.dstColour = BlendGL(value);
            ApplyBlend();
            break;
        case 8:
            g_RS.cullMode = value;
            ApplyCullMode();
            break;
        case 9: gl.DepthFunc(CompareGL(value)); break;
        case 10: g_RS.alphaRef = value; break;
        case 12: value ? gl.Enable(GL_BLEND) : gl.Disable(GL_BLEND); break;
        case 13: g_RS.fog = value != 0; break;
        case 15: ColourToFloats(static_cast<uint32_t>(value), g_RS.fogColour, 1.f); break;
        case 17: g_RS.fogStart = AsFloat(value); break;
        case 18: g_RS.fogEnd = AsFloat(value); break;
        case 21: g_RS.lighting = value != 0; break;
        case 24:
            // Bits 1, 2, 4 and 8 open red, green, blue and alpha, so 15 opens all four and 7
            // protects alpha.
            gl.ColorMask((value & 1) ? GL_TRUE : GL_FALSE, (value & 2) ? GL_TRUE : GL_FALSE,
                         (value & 4) ? GL_TRUE : GL_FALSE, (value & 8) ? GL_TRUE : GL_FALSE);
            break;
        case 25: value ? gl.Enable(GL_STENCIL_TEST) : gl.Disable(GL_STENCIL_TEST); break;
        case 26:
            g_RS.stencilFail = value;
            ApplyStencilOp();
            break;
        case 27:
            g_RS.stencilZFail = value;
            ApplyStencilOp();
            break;
        case 28:
            g_RS.stencilPass = value;
            ApplyStencilOp();
            break;
        case 29:
            g_RS.stencilFunc = value;
            ApplyStencilFunc();
            break;
        case 30:
            g_RS.stencilRef = value;
            ApplyStencilFunc();
            break;
        case 31:
            g_RS.stencilReadMask = value;
            ApplyStencilFunc();
            break;
        case 32: gl.StencilMask(static_cast<GLuint>(value)); break;
        case 34:
            g_RS.srcAlpha = BlendAlphaGL(value);
            ApplyBlend();
            break;
        case 35:
            g_RS.dstAlpha = BlendAlphaGL(value);
            ApplyBlend();
            break;
        default: break;  // 2, 3, 11, 14, 16, 19, 20, 22, 23, 33: no effect here
    }
}

// Stores the value and at once applies it to the texture on that stage, if there is one. The
// counter moves on even for an unknown id or an unchanged value, which costs only a comparison per
// texture. The stage stays active afterwards.
void SetSamplerState(int stage, int id, int value) {
    if (stage < 0 || stage > 7) return;
    SamplerValues& s = g_Samplers[stage];
    switch (id) {
        case 0: s.mag = value; break;
        case 1: s.min = value; break;
        case 2: s.addrU = value; break;
        case 3: s.addrV = value; break;
        case 4: s.mip = value; break;
        case 5: s.minLod = AsFloat(value); break;
        case 6: s.maxLod = AsFloat(value); break;
        case 7: s.lodBias = AsFloat(value); break;
        case 8: s.maxAniso = value; break;
        default: break;
    }
    ++g_SamplerCounter;
    ActivateStage(stage);
}

// The stage is made active before the parameters are sent, because ApplySamplerState works on the
// active unit.
void ActivateStage(int stage) {
    if (!g_GL || stage < 0 || stage > 7) return;
    MakeStageActive(stage);
    CDeviceTexture* t = g_StageTex[stage];
    if (t) ApplySamplerState(t, stage);
}

void GetMatrix(int index, float out[16]) {
    if (index < 0 || index > 4) return;
    std::memcpy(out, g_Matrices[index], sizeof(float) * 16);
}

// Callers must have flushed already, because the new matrices go straight to the current shader.
static void StoreMatrix(int index, const float m[16]) {
    std::memcpy(g_Matrices[index], m, sizeof(float) * 16);
    // A projection change touches only slot 4, while view and world also change slot 3, which slot
    // 4 is built from and so must be computed first. ApplyCullMode runs here so the winding
    // follows a g_VerticalSign changed before the new projection was set.
    if (index == 1) {
        MatrixMultiply(g_Matrices[4], g_Matrices[3], g_Matrices[1]);
        ApplyCullMode();
    } else {
        MatrixMultiply(g_Matrices[3], g_Matrices[2], g_Matrices[0]);
        MatrixMultiply(g_Matrices[4], g_Matrices[3], g_Matrices[1]);
    }
    GLShaderRecord* rec = GetCurrentShader();
    if (rec && rec->uMatrices >= 0) ShaderSetUniformMatrix(rec->uMatrices, 5, &g_Matrices[0][0]);
    // Moving the counter lets anyone who kept an older value see that their copy of the matrices
    // is out of date. The world matrix (index 2) does not affect view or projection, so the hook
    // is not told of it.
    ++g_MatrixCounter;
    if (index != 2 && g_Core.viewProjChanged) g_Core.viewProjChanged();
}

// Vertices still pending belong to the old matrix, so they are drawn before it is replaced.
// Derived slots 3 and 4 cannot be set.
void SetMatrix(int index, const float m[16]) {
    if (!g_GraphicsReady || !g_GL || index < 0 || index > 2 || !m) return;
    Flush();
    StoreMatrix(index, m);
}

// One flush covers all three changes. A null pointer leaves that matrix as it is.
void SetMatrices(const float* world, const float* view, const float* projection) {
    if (!g_GraphicsReady || !g_GL) return;
    Flush();
    if (world) StoreMatrix(2, world);
    if (view) StoreMatrix(0, view);
    if (projection) StoreMatrix(1, projection);
}

// Bit 1 of flags asks for colour and bit 2 for depth and stencil together. g_ClearByQuad chooses
// between glClear and a drawn quad. Pending vertices go out first, so that the clear covers them.
void Clear(uint32_t colour, int stencil, int flags, float depth) {
    if (flags == 0 || !g_GraphicsReady || !g_GL) return;
    Flush();
    GLApi& gl = *g_GL;
    if (!g_ClearByQuad) {
        // glClear obeys the write masks, so colour (24), stencil (32) and depth (4) are opened for
        // the clear, and PopState brings back the earlier ones.
        PushState();
        SetState(24, 15);
        SetState(12, 0);
        SetState(32, -1);
        SetState(4, 1);
        SetState(25, 1);
        GLbitfield mask = 0;
        if (flags & 1) {
            gl.ClearColor((colour & 0xff) / 255.f, ((colour >> 8) & 0xff) / 255.f, ((colour >> 16) & 0xff) / 255.f,
                          ((colour >> 24) & 0xff) / 255.f);
            mask |= GL_COLOR_BUFFER_BIT;
        }
        if (flags & 2) {
            gl.ClearDepth(1.0);
            gl.ClearStencil(stencil);
            mask |= GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT;
        }
        // States a core hook may have held back have to reach GL before glClear reads the masks.
        FlushStates();
        if (g_Host.overlayPushMarker) g_Host.overlayPushMarker("Clear", 0xff808080u);
        const int* vp = g_Viewport;
        // A viewport over the whole target clears it all, whatever the scissor.
        bool whole = vp[0] == 0 && vp[1] == 0 && vp[2] == g_TargetWidth && vp[3] == g_TargetHeight;
        // With a smaller viewport the scissor test stays on and limits the clear to the scissor
        // box.
        if (whole) gl.Disable(GL_SCISSOR_TEST);
        gl.Clear(mask);
        if (whole) gl.Enable(GL_SCISSOR_TEST);
        if (g_Host.overlayPopMarker) g_Host.overlayPopMarker();
        PopState();
    } else {
        float saved[3][16];
        // Copies slots 0..2 only; the two products are computed again when SetMatrices puts these
        // back.
        std::memcpy(saved, g_Matrices, sizeof(saved));
        PushState();
        GLShaderRecord* shader = GetCurrentShader();
        ShaderSelect(nullptr);
        SetState(1, 0);
        SetState(12, 0);
        SetState(5, 0);
        SetState(21, 0);
        SetState(8, 0);
        SetState(24, (flags & 1) ? 15 : 0);
        SetState(4, (flags & 2) ? 1 : 0);
        FlushStates();
        static const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        // With identity matrices the corners at -1 and 1 are already clip coordinates, so the quad
        // fills exactly the current viewport.
        SetMatrices(identity, identity, identity);
        auto* v = static_cast<Vertex_PosColour*>(AllocVerts(5, nullptr, KN_VF_POSCOLOUR, 4));
        const float xy[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
        for (int i = 0; i < 4; ++i) v[i] = {xy[i][0], xy[i][1], depth, colour};
        // The quad has to be drawn while its states and matrices are still in force, so this flush
        // must come before PopState.
        Flush();
        PopState();
        FlushStates();
        // The saved slots are ordered view, projection, world, while the arguments are world,
        // view, projection.
        SetMatrices(saved[2], saved[0], saved[1]);
        ShaderSelect(shader);
    }
    ++g_Clears;
}

// Stored only; it reaches a shader with the next UploadLightUniforms, as the lights below do.
void SetAmbientLight(uint32_t colour) { ColourToFloats(colour, s_ambient, 1.f); }

// Light numbers wrap into 0..7, negative ones too: 9 becomes 1 and -1 becomes 7.
void SetDirectionalLight(int light, uint32_t colour, float x, float y, float z) {
    Light& l = s_lights[((light % 8) + 8) % 8];
    ColourToFloats(colour, l.colour, 1.f);
    l.pos[0] = x, l.pos[1] = y, l.pos[2] = z, l.pos[3] = 0;
    l.range = 1000000.0f;
    l.type = 0;
    // A new type can move an enabled light from one group to the other, so the count is taken
    // again.
    RecountLights();
}

void SetPointLight(int light, uint32_t colour, float x, float y, float z, float range) {
    Light& l = s_lights[((light % 8) + 8) % 8];
    ColourToFloats(colour, l.colour, 1.f);
    l.pos[0] = x, l.pos[1] = y, l.pos[2] = z, l.pos[3] = 1;
    // A range of zero or below becomes 0.001, so the stored range is always positive.
    l.range = range > 0.f ? range : 0.001f;
    l.type = 1;
    RecountLights();
}

void EnableLight(int light, bool on) {
    unsigned bit = 1u << (((light % 8) + 8) % 8);
    if (on) s_lightMask |= bit;
    else s_lightMask &= ~bit;
    RecountLights();
}

}  // namespace Graphics
