// Small drawing helpers shared by the GL tests.
#pragma once
#include <cstdint>
#include <cstring>

#include "GLRecorder.h"
#include "GLTestContext.h"
#include "linux/Graphics_FunctionsM.h"

namespace gltest {

inline const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Pixel space: x right, y down, top row first. The window keeps its top at
// GL's last row, a surface at GL row 0.
inline void PixelProjection(int w, int h, bool surface) {
    const float sy = surface ? 2.f / h : -2.f / h;
    const float ty = surface ? -1.f : 1.f;
    const float p[16] = {2.f / w, 0, 0, 0, 0, sy, 0, 0, 0, 0, 0, 0, -1.f, ty, 0, 1};
    Graphics::SetMatrices(kIdentity, kIdentity, p);
}

inline void ColourQuad(float x0, float y0, float x1, float y1, uint32_t c) {
    auto* v = static_cast<Vertex_PosColour*>(Graphics::AllocVerts(4, nullptr, KN_VF_POSCOLOUR, 6));
    v[0] = {x0, y0, 0, c};
    v[1] = {x1, y0, 0, c};
    v[2] = {x1, y1, 0, c};
    v[3] = {x1, y1, 0, c};
    v[4] = {x0, y1, 0, c};
    v[5] = {x0, y0, 0, c};
}

inline void TexturedQuad(CDeviceTexture* t, float x0, float y0, float x1, float y1, uint32_t c, float u0 = 0,
                         float v0 = 0, float u1 = 1, float v1 = 1) {
    auto* v = static_cast<Vertex_PosColourUV*>(Graphics::AllocVerts(4, t, KN_VF_POSCOLOURUV, 6));
    v[0] = {u0, v0, c, x0, y0, 0};
    v[1] = {u1, v0, c, x1, y0, 0};
    v[2] = {u1, v1, c, x1, y1, 0};
    v[3] = {u1, v1, c, x1, y1, 0};
    v[4] = {u0, v1, c, x0, y1, 0};
    v[5] = {u0, v0, c, x0, y0, 0};
}

inline uint32_t PixelAt(const uint8_t* px, int stride, int x, int y) {
    uint32_t v;
    std::memcpy(&v, px + (static_cast<size_t>(y) * stride + x) * 4, 4);
    return v;
}

// Grows the batch buffer so a test's requests share one draw.
inline void WarmBatch() {
    Graphics::AllocVerts(4, nullptr, KN_VF_POSCOLOUR, 600);
    Graphics::ReturnVerts(600);
    Graphics::Flush();
}

// Starts the window-sized target for a test: viewport and pixel projection.
inline void WindowFrame() {
    WarmBatch();
    Graphics::SetViewport(0, 0, kWidth, kHeight);
    PixelProjection(kWidth, kHeight, false);
}

// The back end on a real context when there is one, otherwise on the
// recording table (for tests that only look at the calls).
inline void AnyDevice() {
    if (StartDevice()) return;
    static bool started = false;
    if (started) return;
    glrec::RecordScope rec;
    GLApi_Use(&glrec::Table());
    Graphics::Init(kWidth, kHeight, 0);
    started = true;
}

}  // namespace gltest
