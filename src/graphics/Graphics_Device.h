// Connects the graphics core to the OpenGL back end: the render-state
// manager's device, and the back end's hooks into the state manager, the
// texture table and the image decoders.
#pragma once
#include <cstdint>

struct CDeviceTexture;

// Fills every hook of the back end the graphics core serves (later parts of
// the core add theirs here rather than calling Graphics::SetCoreHooks).
void GR_InstallDeviceHooks();

// Where drawing reserves vertices: the back end's batch. Tests put a capture
// buffer here to see the vertices a draw produces.
using AllocVertsFn = void* (*)(int kind, CDeviceTexture* texture, int formatId, int count);
extern AllocVertsFn GR_AllocVerts;
// Gives back the last n vertices reserved and not written (pairs with
// GR_AllocVerts; a capture replaces both).
using ReturnVertsFn = void (*)(int n);
extern ReturnVertsFn GR_ReturnVerts;

// Indexed triangle lists: vertexCount vertices and indexCount 16-bit indices
// reserved together in the back end's batch, each index written plus *base.
// Null when the batch cannot hold that many vertices.
using AllocIndexedFn = void* (*)(CDeviceTexture* texture, int formatId, int vertexCount, int indexCount,
                                 uint16_t** indices, int* base);
extern AllocIndexedFn GR_AllocIndexed;
// Where an indexed list may go: GR_AllocIndexed while vertices go to the back
// end's batch; null while a capture stands in for GR_AllocVerts, so that
// drawers send it the same triangles as a plain list, as it records them.
AllocIndexedFn GR_IndexedTarget();

// Quads: four vertices each, drawn as the triangles of the back end's
// kQuadSplitOrder[split]; split 0 is (0, 1, 2) and (2, 3, 0), so that corners
// TL, TR, BR, BL give exactly the triangles of the six-vertex list TL, TR, BR,
// BR, BL, TL. Null when the batch cannot hold them.
using AllocQuadsFn = void* (*)(CDeviceTexture* texture, int formatId, int quads, int split);
extern AllocQuadsFn GR_AllocQuads;
// Where quads may go: GR_AllocQuads while vertices go to the back end's
// batch; null while a capture stands in, so that drawers send it the six
// vertices a quad it has always seen.
extern AllocVertsFn GR_BatchAllocVerts;  // the back end's own GR_AllocVerts
inline AllocQuadsFn GR_QuadTarget() {
    return GR_AllocVerts == GR_BatchAllocVerts ? GR_AllocQuads : nullptr;
}
// One textured quad of corners TL, TR, BR, BL (xs, ys, colours col) over the
// texture rectangle (u0, v0) to (u1, v1), at the current draw depth: four
// vertices through the quad indices, or the six of the list split 0 names
// where a capture stands in. False when the batch refuses it.
bool GR_EmitQuad(CDeviceTexture* texture, const float xs[4], const float ys[4], float u0, float v0, float u1,
                 float v1, const uint32_t col[4]);
