// Connects the graphics core to the OpenGL back end: the render-state
// manager's device, and the back end's hooks into the state manager, the
// texture table and the image decoders.
#pragma once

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
