// Connects the graphics core to the OpenGL back end: the state manager's
// device, and the back end's hooks into the states, textures and decoders.
#include "graphics/Graphics_Device.h"

#include "core/Error_Raise.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/TextureLoadManager.h"
#include "graphics/Graphics_View.h"
#include "core/ImageDecode.h"
#include "graphics/RenderStateManager.h"
#include "graphics/VertexFormat.h"
#include "linux/Graphics_FunctionsM.h"

// Connects the graphics core and the OpenGL back end in both directions. The function pointers at
// the top are where drawing code reserves vertices, and they start on the back end's own batch.
// Installing the hooks gives the state manager a device that writes to the back end, then gives
// the back end callbacks into the state manager, textures, decoders and error reporting. State set
// through a hook is thus recorded by the manager, which has the device to pass it on.
AllocVertsFn GR_AllocVerts = Graphics::AllocVerts;
ReturnVertsFn GR_ReturnVerts = Graphics::ReturnVerts;
AllocIndexedFn GR_AllocIndexed = Graphics::AllocIndexedVerts;
AllocQuadsFn GR_AllocQuads = Graphics::AllocQuads;
// Keeps the back end's allocator for comparison, so a swapped GR_AllocVerts can be noticed; it
// must not be replaced along with it.
AllocVertsFn GR_BatchAllocVerts = Graphics::AllocVerts;

AllocIndexedFn GR_IndexedTarget() { return GR_AllocVerts == Graphics::AllocVerts ? GR_AllocIndexed : nullptr; }

namespace {

uint8_t* DecodeImage(int kind, const uint8_t* data, uint32_t size, int* w, int* h, bool allowScale) {
    switch (kind) {
        // Just the PNG decoder receives allowScale; for the other kinds the flag has no effect.
        case KN_IMAGE_PNG: return PNG_DecodeOwned(data, size, w, h, allowScale);
        case KN_IMAGE_GIF: return ReadGIF(data, size, w, h, false, true);
        case KN_IMAGE_JPEG: return ReadJPEG(data, size, w, h);
        case KN_IMAGE_QOIF: return ReadQOIF(data, size, w, h);
        // An unknown kind yields null here and false in ReadImageHeader, so the caller sees a
        // failed decode.
        default: return nullptr;
    }
}

bool ReadImageHeader(int kind, const uint8_t* data, uint32_t size, int* w, int* h) {
    switch (kind) {
        case KN_IMAGE_PNG: return PNG_ReadSize(data, size, w, h);
        case KN_IMAGE_GIF: return GIF_ReadSize(data, size, w, h);
        case KN_IMAGE_JPEG: return JPEG_ReadSize(data, size, w, h);
        case KN_IMAGE_QOIF: return QOIF_ReadSize(data, size, w, h);
        default: return false;
    }
}

}  // namespace

void GR_InstallDeviceHooks() {
    RenderStateDevice device;
    device.setRenderState = [](int id, uint32_t v) { Graphics::SetRenderState(id, int(v)); };
    device.setSamplerState = [](int stage, int id, uint32_t v) { Graphics::SetSamplerState(stage, id, int(v)); };
    device.flushBatch = [] { Graphics::Flush(); };
    device.setTexture = [](int stage, CDeviceTexture* t) { Graphics::SetTexture(stage, t); };
    // The manager gets its device before the back end gets hooks that can flush the manager.
    g_States.SetDevice(device);

    GraphicsCoreHooks hooks;
    hooks.stateDirty = [] { return g_States.AnyDirty(); };
    hooks.flushState = [] { g_States.Flush(); };
    hooks.pushState = [] { g_States.PushState(); };
    hooks.popState = [] { g_States.PopState(false); };
    hooks.setRenderState = [](int id, int v) { g_States.SetRenderState(uint32_t(id), uint32_t(v)); };
    hooks.getSamplerState = [](int stage, int id) { return int(g_States.GetSamplerState(uint32_t(stage), uint32_t(id))); };
    // Asks for the applied value, which the manager keeps apart from the one getSamplerState
    // returns.
    hooks.getAppliedSamplerState = [](int stage, int id) {
        return int(g_States.GetAppliedSamplerState(uint32_t(stage), uint32_t(id)));
    };
    hooks.setStageTexture = [](int stage, CDeviceTexture* t) { g_States.SetStageTexture(uint32_t(stage), t); };
    hooks.forgetTexture = [](CDeviceTexture* t) { g_States.ForgetTexture(t); };
    hooks.updateGroupStatus = GR_Texture_UpdateGroupStatus;
    // Read at call time, so a later change of the scale needs no new installation.
    hooks.textureScale = [] { return g_TextureGlobalScale; };
    hooks.isExternalImage = GR_Texture_IsExternalImage;
    hooks.textureDebug = [](CDeviceTexture* t, bool unpacked) {
        // Tested per call, so messages can be switched while running.
        if (g_TextureDebugMessages == 0) return;
        if (unpacked) Texture_LogUploaded(t);
        else Texture_LogFlushed(t);
    };
    hooks.decodeImage = DecodeImage;
    // The kind is ignored: pixels from the four decoders are released the same way.
    hooks.freeImage = [](int, uint8_t* px) { Image_FreePixels(px); };
    hooks.readImageHeader = ReadImageHeader;
    hooks.viewProjChanged = [] { GR_ViewProjChanged(); };
    hooks.flushAllTextures = [] { GR_Texture_Flush(true); };
    // The message goes in as an argument, so a percent sign in it is not taken for a format.
    hooks.raiseError = [](const char* message) { Error_Raise("%s", message); };
    hooks.findVertexFormat = VertexFormat_FindGL;
    Graphics::SetCoreHooks(hooks);
}
