// The filter host: a filter's shader drawn over one layer (single-layer
// mode, through a lent surface) or over everything drawn so far
// (full-screen mode, through a pass surface copied back).
#include "room/FilterHost.h"

#include <cstdio>
#include <cstring>

#include "core/GC.h"
#include "vm/JS_Object.h"
#include "core/MemoryManager.h"
#include "core/ScriptArray.h"
#include "core/ValueText.h"
#include "graphics/Camera.h"
#include "room/Effects.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "graphics/RenderStateManager.h"
#include "graphics/Shader.h"
#include "linux/Graphics_FunctionsM.h"
#include "core/Timing.h"
#include "game/Event.h"

namespace {

// Draws a filter as a script-visible object: the constructor looks up the shader's uniforms once
// and binds named methods whose handlers recover the host and forward to Step, LayerBegin,
// LayerEnd and RoomEnd. LayerBegin redirects the layer's drawing to a lent surface and LayerEnd
// draws the result through the shader, so the two must bracket one layer's drawing in that order.
// They share tempSurface: any value but -1 means LayerBegin pushed render state and set a target
// that LayerEnd has to undo, while -1 sends LayerEnd down the full-screen path.
constexpr uint32_t kMethod = PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE;
ZQObjectBase* s_prototype = nullptr;

// The kind is compared before the cast because a script can call a bound method on any self. A
// null self or another kind of object gives nullptr, and the handlers then do nothing.
FilterHost* HostOf(CInstance* self) {
    ZQObjectBase* o = reinterpret_cast<ZQObjectBase*>(self);
    return o && o->m_objectKind == OBJECT_KIND_FILTERHOST ? static_cast<FilterHost*>(o) : nullptr;
}

// The result becomes undefined before the host check, so a call on a wrong self still hands back a
// valid value.
#define HOST_METHOD(name, body)                                                            \
    void name(RValue& result, CInstance* self, CInstance*, int32_t, RValue*) {             \
        RValue_InitUndefined(&result);                                                     \
        FilterHost* h = HostOf(self);                                                      \
        if (!h) return;                                                                    \
        body;                                                                              \
    }
HOST_METHOD(M_Cleanup, h->tempSurface = -1)
HOST_METHOD(M_Step, h->Step())
HOST_METHOD(M_LayerBegin, h->LayerBegin())
HOST_METHOD(M_LayerEnd, h->LayerEnd())
HOST_METHOD(M_RoomStart, (void)h)
HOST_METHOD(M_RoomEnd, h->RoomEnd())
HOST_METHOD(M_Dispose, h->tempSurface = -1)
#undef HOST_METHOD

// Both layer methods act only in the Draw event proper.
bool InDrawEvent() { return event_type == 8 && event_number == 0; }

// Index 0 is the view, 1 the projection and 2 the world matrix, as LayerBegin's saves show. Unlike
// SetM this leaves the view bounds alone, because it serves only the passing clip-space draws of
// LayerEnd, which puts the real matrices back through SetM.
void Identity(int index) {
    Matrix44 m;
    Matrix_Identity(&m);
    Graphics::SetMatrix(index, m.m);
}
void GetM(int index, Matrix44* out) { Graphics::GetMatrix(index, out->m); }
void SetM(int index, const Matrix44& m) {
    Graphics::SetMatrix(index, m.m);
    GR_ViewBounds_Invalidate();
}

// The matrices go through the default camera instead of straight to the graphics core, since
// applying them there takes the current target's orientation into account. Call it after the
// target has been switched. Without a default camera the matrices stay as they are.
void CameraTo(const Matrix44& view, const Matrix44& projection) {
    CCamera* cam = g_CameraManager.GetDefaultCamera();
    if (!cam) return;
    CCamera::SetViewMat(cam, &view);
    CCamera::SetProjMat(cam, &projection);
    CCamera::ApplyMatrices(cam);
}

// An empty size gives 0 instead of an infinite texel size; 256 gives 0.00390625.
float Inverse(float size) { return size > 0 ? 1.0f / size : 0.0f; }

// A full clip-space quad of the surface at the current vertical sign.
void DrawClipQuad(int surface, float width, float height) {
    // With a sign of 1 and a 640 by 480 surface the quad starts at (-1, 1) with scales 0.003125
    // and -0.004167, so it ends at (1, -1). A sign of -1 runs it from (-1, -1) to (1, 1). This
    // covers the target only while world, view and projection are identity.
    const float s = float(g_VerticalSign);
    GR_Surface_DrawExt(surface, 0xFFFFFF, -1.0f, s, width > 0 ? 2.0f / width : 0.0f,
                       height > 0 ? -2.0f * s / height : 0.0f, 0, 1.0f);
    // Both uses in LayerEnd change shader, target or states right afterwards, so the quad has to
    // be submitted while the present ones still hold.
    Graphics::Flush();
}

// The static pointer is not something the collector can find by itself; reporting it here keeps
// the shared prototype alive even while no host exists.
void RootPrototype(GCRootSink sink) {
    if (s_prototype) sink(s_prototype);
}

// Made on first use and shared by the hosts. The early return also keeps the root provider from
// being registered twice. If the struct cannot be made, null is returned and the next call tries
// again.
ZQObjectBase* Prototype() {
    if (s_prototype) return s_prototype;
    RValue p;
    RValue_InitStruct(&p);
    s_prototype = p.pObj;
    if (!s_prototype) return nullptr;
    s_prototype->m_className = "FilterHostPrototype";
    s_prototype->m_prototype = JS_GetObjectPrototype();
    GC_AddRootProvider(RootPrototype);
    return s_prototype;
}

}  // namespace

FilterHost::FilterHost(CShader* sh, EffectInfo* type) : ZQObjectBase(0, VALUE_UNSET), shader(sh), info(type) {
    Object_Register(this, OBJECT_KIND_FILTERHOST);
    m_className = "FilterHost";
    m_prototype = Prototype();
    if (m_prototype) GC_WriteBarrier(this, m_prototype);
    // Adding the methods allocates, which may start a collection while nothing else refers to the
    // new host yet; the scope keeps it alive until the constructor ends.
    GCRootScope root(this);
    const struct {
        const char* name;
        BuiltinHandler fn;
    } methods[] = {{"cleanup", M_Cleanup},       {"step", M_Step},         {"layer_begin", M_LayerBegin},
                   {"layer_end", M_LayerEnd},    {"room_start", M_RoomStart}, {"room_end", M_RoomEnd},
                   {"@@Dispose@@", M_Dispose}};
    // The method names are the contract with the callers, which reach the host by name, so
    // renaming one here disconnects it.
    for (const auto& m : methods) {
        RValue v;
        RValue_InitMethod(&v, m.fn, this);
        AddValue(m.name, &v, kMethod);
    }
    GetBuiltinHandles();
    GetParameterHandles();
}

// Only the three handle arrays belong to the host; the shader and the effect info are left to
// their owners.
FilterHost::~FilterHost() {
    KN_FREE(paramHandles);
    KN_FREE(paramDimensions);
    KN_FREE(paramTexelSize);
}

// The values are let go while the object is still whole, then the host deletes itself, so the
// pointer is dead once this returns. ReleaseDeferred differs only in passing the deferral on.
void FilterHost::Release(bool keepSmallMap) {
    ReleaseValues(keepSmallMap, nullptr);
    delete this;
}

void FilterHost::ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) {
    ReleaseValues(keepSmallMap, defer);
    delete this;
}

void FilterHost::GetBuiltinHandles() {
    if (!shader) return;
    uTime = Graphics::ShaderGetUniform(shader, "kn_vTime");
    uPTime = Graphics::ShaderGetUniform(shader, "kn_pTime");
    uSurfaceDimensions = Graphics::ShaderGetUniform(shader, "kn_pSurfaceDimensions");
    uSurfaceTexelSize = Graphics::ShaderGetUniform(shader, "kn_pSurfaceTexelSize");
    uCamOffset = Graphics::ShaderGetUniform(shader, "kn_pCamOffset");
    uPreMultiplyAlpha = Graphics::ShaderGetUniform(shader, "kn_pPreMultiplyAlpha");
}

// The three arrays run parallel to info->params, and SetParameterUniforms uses one index for all
// of them. Without a shader, info or parameters they stay null, which that method takes as nothing
// to set.
void FilterHost::GetParameterHandles() {
    if (!shader || !info || info->paramCount <= 0) return;
    const size_t n = size_t(info->paramCount);
    paramHandles = static_cast<int32_t*>(KN_ALLOC(n * sizeof(int32_t)));
    paramDimensions = static_cast<int32_t*>(KN_ALLOC(n * sizeof(int32_t)));
    paramTexelSize = static_cast<int32_t*>(KN_ALLOC(n * sizeof(int32_t)));
    for (size_t i = 0; i < n; ++i) {
        const EffectParamInfo& p = info->params[i];
        const char* name = p.name ? p.name : "";
        if (p.type == EFFECT_PARAM_SAMPLER) {
            paramHandles[i] = Graphics::ShaderGetSamplerIndex(shader, name);
            // A sampler named "noise" also gets the uniforms "noiseDimensions" and
            // "noiseTexelSize". A combined name longer than 511 characters is cut by the buffer.
            char buf[512];
            std::snprintf(buf, sizeof buf, "%sDimensions", name);
            paramDimensions[i] = Graphics::ShaderGetUniform(shader, buf);
            std::snprintf(buf, sizeof buf, "%sTexelSize", name);
            paramTexelSize[i] = Graphics::ShaderGetUniform(shader, buf);
        } else {
            paramHandles[i] = Graphics::ShaderGetUniform(shader, name);
            paramDimensions[i] = paramTexelSize[i] = -1;
        }
    }
}

// The first step only notes the start, so elapsedTime stays -1 until the second one. Time counts
// from the first step, not from the creation of the host.
void FilterHost::Step() {
    const int64_t now = Timing_Time();
    if (startTime == -1) startTime = now;
    else elapsedTime = now - startTime;
}

// A missing member counts as false. It is read again at each LayerBegin, so a script can switch
// modes between draws.
bool FilterHost::SingleLayer() {
    bool found = false;
    RValue* cell = Struct_GetMember(this, kAffectsSingleLayerOnly, &found);
    return found && cell && RValue_ToBool(cell);
}

void FilterHost::LayerBegin() {
    if (!InDrawEvent() || !SingleLayer()) return;
    int w = 0, h = 0;
    const int target = GR_Surface_GetTarget();
    if (target >= 0 && GR_Surface_Exists(target)) {
        w = GR_Surface_GetWidth(target);
        h = GR_Surface_GetHeight(target);
    } else {
        GR_GetBackBufferSize(&w, &h);
    }
    if (w <= 0 || h <= 0) return;
    tempSurface = g_EffectsManager.AcquireTempSurface(w, h);
    if (tempSurface < 0 || !GR_Surface_Exists(tempSurface)) {
        // Back to -1, so that LayerEnd does not pop state that was never pushed; it then takes the
        // full-screen path for this draw.
        tempSurface = -1;
        return;
    }
    // Saved before the target changes, because the same matrices are needed twice: just below for
    // the lent surface and in LayerEnd for the original target.
    GetM(2, &savedWorld);
    GetM(0, &savedView);
    GetM(1, &savedProjection);
    // Kept in the camera's orientation: applying it to the camera mirrors it
    // in y again whenever the window is the target (at layer_end when the
    // original target is the window).
    if (g_VerticalSign == 1)
        for (int row = 0; row < 4; ++row) savedProjection.m[row * 4 + 1] = -savedProjection.m[row * 4 + 1];
    GR_Surface_SetTarget(0, tempSurface);
    // The surface may still hold an earlier user's pixels; cleared to zero alpha, it contains just
    // this layer when LayerEnd blends it.
    GR_Draw_ClearAlpha(0, 0);
    SetM(2, savedWorld);
    CameraTo(savedView, savedProjection);
    // Paired with the first PopState in LayerEnd, so it may be reached only with a valid
    // tempSurface.
    g_States.PushState();
    if (g_States.GetRenderState(RS_SEPARATEALPHABLENDENABLE) == 0 && g_States.GetRenderState(RS_SRCBLEND) == 5 &&
        g_States.GetRenderState(RS_DESTBLEND) == 6) {
        g_States.SetRenderState(RS_SEPARATEALPHABLENDENABLE, 1);
        g_States.SetRenderState(RS_SRCBLENDALPHA, 8);
        g_States.SetRenderState(RS_DESTBLENDALPHA, 2);
    }
}

// Values are read from the host's own members at each draw, so a script's change shows the next
// time LayerEnd runs. A parameter without a member leaves its uniform untouched. LayerEnd calls
// this after selecting the shader, since the uniforms go to the current one.
void FilterHost::SetParameterUniforms() {
    if (!info || !paramHandles || info->paramCount <= 0) return;
    for (int32_t i = 0; i < info->paramCount; ++i) {
        const EffectParamInfo& p = info->params[i];
        bool found = false;
        RValue* v = Struct_GetMember(this, p.name, &found);
        if (!found || !v) continue;
        const int handle = paramHandles[i];
        if (v->Kind() == VALUE_ARRAY) {
            const int32_t n = Array_LengthOf(v);
            if (n <= 0) continue;
            if (p.type == EFFECT_PARAM_INT || p.type == EFFECT_PARAM_BOOL) {
                int* values = static_cast<int*>(KN_ALLOC(size_t(n) * sizeof(int)));
                for (int32_t k = 0; k < n; ++k) {
                    RValue* cell = RValue_ArrayCell(v, k);
                    values[k] = cell ? RValue_ToInt32(cell) : 0;
                }
                Graphics::ShaderSetUniformIArray(handle, n, values);
                KN_FREE(values);
            } else if (p.type == EFFECT_PARAM_FLOAT) {
                float* values = static_cast<float*>(KN_ALLOC(size_t(n) * sizeof(float)));
                for (int32_t k = 0; k < n; ++k) {
                    RValue* cell = RValue_ArrayCell(v, k);
                    values[k] = cell ? float(RValue_ToReal(cell)) : 0.0f;
                }
                Graphics::ShaderSetUniformFArray(handle, n, values);
                KN_FREE(values);
            }
            continue;
        }
        switch (p.type) {
            case EFFECT_PARAM_INT:
            case EFFECT_PARAM_BOOL: Graphics::ShaderSetUniformI(handle, 1, float(RValue_ToInt32(v)), 0, 0, 0); break;
            case EFFECT_PARAM_FLOAT: Graphics::ShaderSetUniformF(handle, 1, float(RValue_ToReal(v)), 0, 0, 0); break;
            case EFFECT_PARAM_SAMPLER: {
                if (!g_EffectServices.spriteTexture || handle < 0) break;
                // A sprite can arrive as a reference value or as a plain number; both end up as
                // the index the sprite service expects.
                const int32_t sprite = v->Kind() == VALUE_REF ? RValue_RefIndex(v) : RValue_ToInt32(v);
                TextureTableEntry* tex = nullptr;
                int32_t sw = 0, sh = 0;
                if (!g_EffectServices.spriteTexture(sprite, &tex, &sw, &sh) || !tex) break;
                // Anything already batched must be drawn before the texture of this stage is
                // replaced.
                Graphics::Flush();
                Graphics::SetTexture(handle, tex->texture);
                Graphics::ShaderSetUniformF(paramDimensions[i], 2, float(sw), float(sh), 0, 0);
                Graphics::ShaderSetUniformF(paramTexelSize[i], 2, Inverse(float(sw)), Inverse(float(sh)), 0, 0);
                g_States.SetSamplerState(uint32_t(handle), SS_ADDRESSU, p.repeat ? 0 : 1);
                g_States.SetSamplerState(uint32_t(handle), SS_ADDRESSV, p.repeat ? 0 : 1);
                g_States.SetSamplerState(uint32_t(handle), SS_MAGFILTER, p.filter ? 1 : 0);
                g_States.SetSamplerState(uint32_t(handle), SS_MINFILTER, p.filter ? 1 : 0);
                break;
            }
            default: break;
        }
    }
}

void FilterHost::LayerEnd() {
    if (!InDrawEvent()) return;
    const int source = GR_Surface_GetTarget();
    if (source < 0 || !GR_Surface_Exists(source)) return;
    const int w = GR_Surface_GetWidth(source), h = GR_Surface_GetHeight(source);
    // The mode follows from what LayerBegin actually did, not from the member, which a script may
    // have changed since. This keeps pushes and pops of state and target in balance.
    const bool single = tempSurface != -1;
    int pass = -1;
    if (single) {
        // Undoes LayerBegin in reverse: its render state, then its target, then the matrices.
        // CameraTo has to come after the target reset because the orientation it applies depends
        // on the target.
        g_States.PopState(true);
        GR_Surface_ResetTarget();
        SetM(2, savedWorld);
        CameraTo(savedView, savedProjection);
    } else {
        // A surface cannot be sampled while it is being drawn to, so the full-screen result goes
        // to a second surface first and is copied back below.
        pass = g_EffectsManager.AcquireTempSurface(w, h);
        if (pass < 0 || !GR_Surface_Exists(pass)) return;
    }
    // From here shader, render state, matrices and draw depth are changed freely; the end of the
    // method restores each of them, so a new early return in between would leak them into the next
    // layer.
    CShader* remembered = g_ShaderCurrent;
    g_States.PushState();
    Matrix44 world, view, projection;
    GetM(2, &world);
    GetM(0, &view);
    GetM(1, &projection);
    const float depth = g_DrawDepth;
    float camX = 0, camY = 0;
    if (CCamera* cam = g_CameraManager.GetActiveCamera()) {
        camX = cam->GetViewX();
        camY = cam->GetViewY();
    }
    if (!single) GR_Surface_SetTarget(0, pass);
    Shader_Select(shader);
    Shader_Apply();
    g_States.SetRenderState(RS_ZTESTENABLE, 0);
    g_States.SetRenderState(RS_ZWRITEENABLE, 0);
    g_States.SetRenderState(RS_ALPHABLENDENABLE, 0);
    g_States.SetRenderState(RS_COLORWRITEENABLE, 0xFFFFFFFF);
    g_States.SetRenderState(RS_CULLMODE, 0);
    Identity(2);
    Identity(0);
    Identity(1);
    // The clock counts microseconds: 2500000 becomes 2.5 seconds.
    const float seconds = float(double(elapsedTime) / 1000000.0);
    Graphics::ShaderSetUniformF(uTime, 1, seconds, 0, 0, 0);
    Graphics::ShaderSetUniformF(uPTime, 1, seconds, 0, 0, 0);
    Graphics::ShaderSetUniformF(uSurfaceDimensions, 2, float(w), float(h), 0, 0);
    Graphics::ShaderSetUniformF(uSurfaceTexelSize, 2, Inverse(float(w)), Inverse(float(h)), 0, 0);
    Graphics::ShaderSetUniformF(uCamOffset, 2, camX, camY, 0, 0);
    Graphics::ShaderSetUniformF(uPreMultiplyAlpha, 1, single ? 1.0f : 0.0f, 0, 0, 0);
    SetParameterUniforms();
    // One layer has to be blended over what its target already holds. The full-screen pass
    // contains the whole picture, so blending stays off there and the copy replaces the old
    // pixels.
    if (single) {
        g_States.SetRenderState(RS_ALPHABLENDENABLE, 1);
        g_States.SetRenderState(RS_SEPARATEALPHABLENDENABLE, 0);
        g_States.SetRenderState(RS_SRCBLEND, 2);
        g_States.SetRenderState(RS_DESTBLEND, 6);
    }
    g_DrawDepth = 0;
    DrawClipQuad(source, float(w), float(h));
    if (single) {
        // DrawClipQuad has flushed, so the surface is no longer needed and can be lent again. The
        // -1 makes the next LayerEnd choose its mode afresh.
        g_EffectsManager.ReleaseTempSurface(tempSurface);
        tempSurface = -1;
    } else {
        GR_Surface_ResetTarget();
        // The matrices are set to identity again after the target switch, since the copy quad is
        // also given in clip space. The filter's shader is dropped so that the copy does not apply
        // it twice.
        Identity(2);
        Identity(0);
        Identity(1);
        Shader_Select(nullptr);
        Shader_Apply();
        DrawClipQuad(pass, float(w), float(h));
        g_EffectsManager.ReleaseTempSurface(pass);
    }
    g_States.PopState(true);
    Shader_Select(remembered);
    Shader_Apply();
    g_DrawDepth = depth;
    SetM(2, world);
    SetM(0, view);
    SetM(1, projection);
}

// The surface may already be gone by the time the room ends, hence the existence check before
// freeing. The id is forgotten either way.
void FilterHost::RoomEnd() {
    if (tempSurface >= 0 && GR_Surface_Exists(tempSurface)) GR_Surface_Free(tempSurface, false);
    tempSurface = -1;
}
