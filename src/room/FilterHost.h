// The native effect object of a filter (object kind 21): holds the filter's
// shader and description, its uniform handles and time, and renders the
// layer (or everything drawn before it) through the shader when the room
// drawing calls its layer_begin and layer_end methods.
#pragma once
#include <cstdint>

#include "core/Matrix44.h"
#include "core/ObjectBase.h"

struct CShader;
struct EffectInfo;

class FilterHost : public ZQObjectBase {
public:
    CShader* shader = nullptr;
    EffectInfo* info = nullptr;  // not owned
    int32_t tempSurface = -1;
    int64_t startTime = -1, elapsedTime = -1;
    int32_t uTime = -1, uPTime = -1, uSurfaceDimensions = -1, uSurfaceTexelSize = -1, uCamOffset = -1,
            uPreMultiplyAlpha = -1;
    int32_t* paramHandles = nullptr;
    int32_t* paramDimensions = nullptr;
    int32_t* paramTexelSize = nullptr;
    Matrix44 savedWorld{}, savedView{}, savedProjection{};

    FilterHost(CShader* shader, EffectInfo* info);
    ~FilterHost() override;
    void Release(bool keepSmallMap) override;
    void ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) override;

    void GetBuiltinHandles();
    void GetParameterHandles();
    void Step();
    void LayerBegin();
    void LayerEnd();
    void RoomEnd();

private:
    bool SingleLayer();
    void SetParameterUniforms();
};
