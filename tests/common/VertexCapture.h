// A stand-in for the back end's vertex allocator (install CaptureVerts as
// GR_AllocVerts): each request becomes a batch in one growing buffer, so
// tests can read back the vertices the draws wrote.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "graphics/Graphics_Device.h"
#include "linux/Graphics_FunctionsM.h"

namespace kntest {

struct CapturedBatch {
    int kind;
    CDeviceTexture* texture;
    int format;
    int count;
    size_t offset;
};
inline std::vector<CapturedBatch> g_capturedBatches;
inline std::vector<uint8_t> g_capturedMemory;

// Reserve room in g_capturedMemory first: the pointers handed out must stay
// valid while a draw writes through them.
inline void* CaptureVerts(int kind, CDeviceTexture* texture, int format, int count) {
    const int stride = format == KN_VF_POSCOLOUR ? 16 : format == KN_VF_POSCOLOURUV ? 24 : 36;
    g_capturedBatches.push_back({kind, texture, format, count, g_capturedMemory.size()});
    g_capturedMemory.resize(g_capturedMemory.size() + size_t(count) * size_t(stride));
    return g_capturedMemory.data() + g_capturedBatches.back().offset;
}

}  // namespace kntest
