// Device textures: formats, lazy uploads from encoded images or CPU pixels,
// mip chains, the stage binding cache and the default white texture.
#include <cstring>
#include <new>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "linux/Graphics_InternalM.h"

namespace GraphicsInternal {
// Keeps CPU-side image data and the GL textures made from it in step, creating the GL side when a
// texture is first bound and rebuilding it when the mip mode asks for it. SetTexture and BindRaw
// lead into UploadTexture, which picks supplied pixels, the CPU block or the encoded source.
// FlushTexture drops the GL objects but keeps that data, so a later upload can start again; it
// must run before a texture with a live GL name is uploaded. The stage arrays mirror GL's
// bindings, so code that binds directly must mark the stage.
CDeviceTexture* g_StageTex[8] = {};
// True once something was bound on that stage behind the cache's back, so the entry in g_StageTex
// can't be taken as GL's real binding. BindRaw clears it.
bool g_StageRebind[8] = {};
// Mirror of GL's active texture unit. Direct binds act on this unit, which is why they mark this
// stage and no other.
int g_ActiveStage = 0;
CDeviceTexture* g_DefaultTexture = nullptr;
int g_BindCount = 0;
}  // namespace GraphicsInternal

using namespace GraphicsInternal;

namespace {
// Head of a chain linked through each texture's next field. CreateTextureFromImage alone adds to
// it; textures from AllocateTexture are not on it.
CDeviceTexture* s_list = nullptr;

constexpr uint32_t kMagicRAW = 0x20574152;   // "RAW "
constexpr uint32_t kMagicGIF = 0x38464947;   // "GIF8"
constexpr uint32_t kMagicPNG = 0x474E5089;   // 0x89 "PNG"
constexpr uint32_t kMagicFIOQ = 0x716F6966;  // "fioq"
constexpr uint32_t kMagic2ZOQ = 0x716F7A32;  // "2zoq"
constexpr uint32_t kMagicPVR = 0x21525650;   // "PVR!"

enum Kind { K_UNKNOWN, K_RAW, K_GIF, K_PNG, K_QOIF, K_JPEG, K_PVR };

// Builds the value lowest byte first from single bytes, so it works at unaligned offsets and on
// any host byte order: 52 41 57 20 in hex gives 0x20574152.
uint32_t ReadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Sizes are checked before fields are read. RAW needs its 16-byte header, and the PVR mark lies at
// offset 44, so at least 48 bytes must be there. The mark at the front is tested first, hence PVR
// comes last.
Kind KindOf(const CDeviceTexture* t) {
    if (!t->source || t->sourceSize < 4) return K_UNKNOWN;
    const uint8_t* s = t->source;
    uint32_t m = ReadU32(s);
    if (m == kMagicRAW) return t->sourceSize >= 16 ? K_RAW : K_UNKNOWN;
    if (m == kMagicGIF) return K_GIF;
    if (m == kMagicPNG) return K_PNG;
    if (m == kMagicFIOQ || m == kMagic2ZOQ) return K_QOIF;
    if (s[0] == 0xFF && s[1] == 0xD8 && s[2] == 0xFF) return K_JPEG;
    if (t->sourceSize >= 48 && ReadU32(s + 44) == kMagicPVR) return K_PVR;
    return K_UNKNOWN;
}

int DecoderKind(Kind k) {
    switch (k) {
        case K_PNG: return KN_IMAGE_PNG;
        case K_GIF: return KN_IMAGE_GIF;
        case K_JPEG: return KN_IMAGE_JPEG;
        case K_QOIF: return KN_IMAGE_QOIF;
        default: return 0;
    }
}

const char* DecoderFailure(Kind k) {
    switch (k) {
        case K_PNG: return "LoadTextureFromPNG :: a PNG error occured\n";
        case K_GIF: return "LoadTextureFromGIF :: a GIF error occured\n";
        case K_JPEG: return "LoadTextureFromJPEG :: a JPEG error occured\n";
        default: return "LoadTextureFromQOIF :: a QOIF error occured\n";
    }
}

// A power of two shares no bit with the number below it: 64 & 63 is 0, while 48 & 47 is 32. Zero
// and negative sides count as not a power of two.
bool IsPow2(int v) { return v > 0 && (v & (v - 1)) == 0; }

// Constructed in a memory-manager block, so plain delete must not be used on it; FreeTexture runs
// the destructor by hand and then frees the block.
CDeviceTexture* NewTexture() { return new (KN_ALLOC(sizeof(CDeviceTexture))) CDeviceTexture(); }

void ClampSize(int* w, int* h) {
    if (g_GLCaps.npotTextures) return;
    if (*w > g_GLCaps.maxTextureSize) *w = g_GLCaps.maxTextureSize;
    if (*h > g_GLCaps.maxTextureSize) *h = g_GLCaps.maxTextureSize;
}

// Leaves the new name bound on the active unit, so the TexImage2D calls that follow land in it.
// The previous name in glTexture is overwritten, not deleted, so a texture that has one must go
// through FlushTexture first.
GLuint GenBound(CDeviceTexture* t) {
    GLuint name = 0;
    g_GL->GenTextures(1, &name);
    g_GL->BindTexture(GL_TEXTURE_2D, name);
    MarkActiveStageRebind();
    t->glTexture = static_cast<int>(name);
    return name;
}

// Mode 1 asks for mips on each texture, mode 2 only on those flagged for it. Other values,
// including the -1 that CopySurface passes, give none.
bool WantsMips(const CDeviceTexture* t, int mipMode) {
    return mipMode == 1 || (mipMode == 2 && (t->flags & KN_TEX_WANTMIPS));
}

// Levels 1.. of 32-bit RGBA pixels: halve until 1 x 1. A level with a side
// of 1 averages pairs, any other one 2 x 2 blocks.
void BuildMipChain(CDeviceTexture* t, const uint8_t* pixels, int w, int h) {
    if (w <= 0 || h <= 0) return;
    // Room for level 1, the largest level made here. Later levels are never bigger, so two blocks
    // of this size serve the whole chain.
    size_t firstBytes = static_cast<size_t>((w / 2 > 0 ? w / 2 : 1)) * (h / 2 > 0 ? h / 2 : 1) * 4;
    uint8_t* a = static_cast<uint8_t*>(KN_ALLOC(firstBytes));
    uint8_t* b = static_cast<uint8_t*>(KN_ALLOC(firstBytes));
    const uint8_t* src = pixels;
    uint8_t* dst = a;
    int level = 0;
    // A 5 x 3 image gives 2 x 1, then 1 x 1. The first step averages 2 x 2 blocks and leaves out
    // the odd last column and row; the second averages the remaining pair.
    while (w > 1 || h > 1) {
        int nw = w / 2 > 0 ? w / 2 : 1;
        int nh = h / 2 > 0 ? h / 2 : 1;
        for (int y = 0; y < nh; ++y) {
            for (int x = 0; x < nw; ++x) {
                uint8_t* o = dst + (static_cast<size_t>(y) * nw + x) * 4;
                if (w == 1 || h == 1) {
                    const uint8_t* p0;
                    const uint8_t* p1;
                    if (h == 1) {
                        p0 = src + static_cast<size_t>(x * 2) * 4;
                        // The second pixel is held inside the row, falling back to the first one
                        // at the edge.
                        p1 = src + static_cast<size_t>(x * 2 + 1 < w ? x * 2 + 1 : x * 2) * 4;
                    } else {
                        p0 = src + static_cast<size_t>(y * 2) * w * 4;
                        p1 = src + static_cast<size_t>(y * 2 + 1 < h ? y * 2 + 1 : y * 2) * w * 4;
                    }
                    for (int c = 0; c < 4; ++c) o[c] = static_cast<uint8_t>((p0[c] + p1[c]) >> 1);
                } else {
                    const uint8_t* r0 = src + (static_cast<size_t>(y * 2) * w + x * 2) * 4;
                    const uint8_t* r1 = r0 + static_cast<size_t>(w) * 4;
                    for (int c = 0; c < 4; ++c)
                        o[c] = static_cast<uint8_t>((r0[c] + r0[4 + c] + r1[c] + r1[4 + c]) >> 2);
                }
            }
        }
        ++level;
        g_GL->TexImage2D(GL_TEXTURE_2D, level, GL_RGBA, nw, nh, 0, GL_RGBA, GL_UNSIGNED_BYTE, dst);
        src = dst;
        // The level just written becomes the source of the next, so the target switches to the
        // other block. Writing into the same one would overwrite pixels still to be read.
        dst = (dst == a) ? b : a;
        w = nw;
        h = nh;
    }
    KN_FREE(a);
    KN_FREE(b);
    t->flags |= KN_TEX_HASMIPS;
}

// Takes the size of the pixels it is given, which may differ from what the header reported when
// the texture was created.
void UploadRGBA(CDeviceTexture* t, const uint8_t* pixels, int w, int h, int mipMode) {
    t->width = w;
    t->height = h;
    GenBound(t);
    g_GL->TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    t->flags |= KN_TEX_RGBA32;
    if (WantsMips(t, mipMode)) BuildMipChain(t, pixels, w, h);
    t->format = 6;
}

// Can write over its own input because a result pixel never lies beyond the first pixel of its
// block, and later blocks start further on. Rows come out packed at the new width: 5 x 4 becomes 2
// x 2, dropping the odd column.
void HalveInPlace(uint8_t* p, int w, int h, int bpp) {
    int nw = w / 2, nh = h / 2;
    for (int y = 0; y < nh; ++y)
        for (int x = 0; x < nw; ++x) {
            const uint8_t* r0 = p + (static_cast<size_t>(y * 2) * w + x * 2) * bpp;
            const uint8_t* r1 = r0 + static_cast<size_t>(w) * bpp;
            uint8_t* o = p + (static_cast<size_t>(y) * nw + x) * bpp;
            for (int c = 0; c < bpp; ++c) o[c] = static_cast<uint8_t>((r0[c] + r0[bpp + c] + r1[c] + r1[bpp + c]) >> 2);
        }
}
}  // namespace

namespace GraphicsInternal {

void MakeStageActive(int stage) {
    if (g_ActiveStage == stage) return;
    g_GL->ActiveTexture(GL_TEXTURE0 + stage);
    g_ActiveStage = stage;
}

// The mask keeps the index inside the eight entries.
void MarkActiveStageRebind() { g_StageRebind[g_ActiveStage & 7] = true; }

// Must run before a texture is deleted or freed. A new texture could get the same address, and
// SetTexture would then take the stale entry for it and skip the bind.
void DropFromStages(CDeviceTexture* tex) {
    for (int s = 0; s < 8; ++s)
        if (g_StageTex[s] == tex) {
            g_StageTex[s] = nullptr;
            g_StageRebind[s] = true;
        }
}

// The one place that binds and records the result in the cache. Null means the default texture. A
// texture with no GL name is uploaded here first, and one that failed borrows the default's name,
// while the cache still records the texture that was asked for.
void BindRaw(int stage, CDeviceTexture* tex) {
    if (!tex) tex = g_DefaultTexture;
    MakeStageActive(stage);
    if (tex && tex->glTexture < 0 && !(tex->flags & KN_TEX_FAILED))
        Graphics::UploadTexture(tex, false, SamplerStateOf(stage, 9, true), nullptr, 0, 0);
    // Read only now, since the upload above is what fills in glTexture.
    GLuint name = 0;
    if (tex && tex->glTexture >= 0) name = static_cast<GLuint>(tex->glTexture);
    else if (g_DefaultTexture && g_DefaultTexture->glTexture >= 0) name = static_cast<GLuint>(g_DefaultTexture->glTexture);
    g_GL->BindTexture(GL_TEXTURE_2D, name);
    ++g_BindCount;
    g_StageTex[stage] = tex;
    g_StageRebind[stage] = false;
    if (tex && tex->glTexture >= 0) ApplySamplerState(tex, stage);
}

// Tells whether the GL copy is absent or doesn't fit the mip mode. A failed texture answers false,
// which keeps a broken image from being decoded on each bind.
bool NeedsReupload(CDeviceTexture* t, int mode) {
    if (t->flags & KN_TEX_FAILED) return false;
    if (t->glTexture < 0) return true;
    switch (mode) {
        case 0: return (t->flags & KN_TEX_HASMIPS) != 0;
        // Matches when bit 0x40 is set and bit 0x20 is clear.
        case 1: return (t->flags & 0x60) == 0x40;
        // Matches when exactly one of the bits 0x10 and 0x20 is set; both or neither leave the
        // texture as it is.
        case 2: return (t->flags & 0x30) == 0x10 || (t->flags & 0x30) == 0x20;
        default: return false;
    }
}

// The graphics core's callbacks take precedence. Without them both the applied and the pending
// question are answered from g_Samplers, and id 9, the mip mode, is 0.
int SamplerStateOf(int stage, int id, bool applied) {
    if (applied && g_Core.getAppliedSamplerState) return g_Core.getAppliedSamplerState(stage, id);
    if (!applied && g_Core.getSamplerState) return g_Core.getSamplerState(stage, id);
    if (id == 9 || stage < 0 || stage > 7) return 0;
    const SamplerValues& s = g_Samplers[stage];
    switch (id) {
        case 0: return s.mag;
        case 1: return s.min;
        case 2: return s.addrU;
        case 3: return s.addrV;
        case 4: return s.mip;
        case 8: return s.maxAniso;
        default: return 0;
    }
}

}  // namespace GraphicsInternal

namespace Graphics {

// Formats outside the table count as one byte: 6 gives 4, 15 gives 16, 20 gives 1.
int BytesPerPixel(int format) {
    static const int t[16] = {1, 1, 1, 1, 1, 1, 4, 1, 1, 2, 4, 2, 1, 2, 8, 16};
    return (format >= 0 && format < 16) ? t[format] : 1;
}

// The outputs are set to 8-bit RGBA before anything is tested, so callers that ignore the result
// still hold usable values. Cases override just what differs: 12 and 13 keep the unsigned byte
// type, 14 and 15 keep the RGBA layout.
bool GetTextureFormatGL(int format, uint32_t* internal, uint32_t* glFormat, uint32_t* glType) {
    *internal = GL_RGBA8, *glFormat = GL_RGBA, *glType = GL_UNSIGNED_BYTE;
    const GLCapabilities& c = g_GLCaps;
    switch (format) {
        case 6: return true;
        case 9:
            if (!(c.halfFloat4 && c.halfFloat12)) return false;
            // Drivers with sized formats get the exact one. The others get an unsized format,
            // where the data type alone carries the precision, and for half floats that type is
            // the OES constant.
            if (c.sizedHalfFloat) *internal = GL_R16F, *glFormat = GL_RED, *glType = GL_HALF_FLOAT;
            else *internal = GL_RED, *glFormat = GL_RED, *glType = GL_HALF_FLOAT_OES;
            return true;
        case 10:
            if (!(c.float4 && c.float12)) return false;
            if (c.sizedFloat) *internal = GL_R32F, *glFormat = GL_RED, *glType = GL_FLOAT;
            else *internal = GL_RED, *glFormat = GL_RED, *glType = GL_FLOAT;
            return true;
        case 11: *internal = GL_RGBA4, *glFormat = GL_RGBA, *glType = GL_UNSIGNED_SHORT_4_4_4_4; return true;
        case 12:
            if (!c.unorm8_12) return false;
            if (c.sizedUnorm8) *internal = GL_R8, *glFormat = GL_RED;
            else *internal = GL_RED, *glFormat = GL_RED;
            return true;
        case 13:
            if (!c.unorm8_12) return false;
            if (c.sizedUnorm8) *internal = GL_RG8, *glFormat = GL_RG;
            else *internal = GL_RG, *glFormat = GL_RG;
            return true;
        case 14:
            if (!c.halfFloat4) return false;
            if (c.sizedHalfFloat) *internal = GL_RGBA16F, *glType = GL_HALF_FLOAT;
            else *internal = GL_RGBA, *glType = GL_HALF_FLOAT_OES;
            return true;
        case 15:
            if (!c.float4) return false;
            if (c.sizedFloat) *internal = GL_RGBA32F, *glType = GL_FLOAT;
            else *internal = GL_RGBA, *glType = GL_FLOAT;
            return true;
        // Known numbers without a case, such as 5, report false; numbers above 15 report true with
        // the 8-bit RGBA values.
        default: return format > 15;
    }
}

namespace {
// The storage asked for a render target. For 32-bit colour the sized form
// leaves the driver free to keep red first, and a software driver then makes
// the frame's copy of the application surface to the window (whose pixels
// keep blue first) a shaded pass over every pixel; asked unsized with
// blue-first data it keeps blue first too and copies the rows as they are.
// Both hold 8 bits a channel: what is drawn, read back and sampled is the
// same.
void RenderTargetFormatGL(int format, uint32_t* in, uint32_t* f, uint32_t* ty) {
    GetTextureFormatGL(format, in, f, ty);
    if (format == 6) *in = GL_RGBA, *f = GL_BGRA;
}
}  // namespace

// Gives either a texture with a CPU pixel block or a render target that lives in GL. The CPU kind
// isn't sent to GL here; CopySurface or the first bind does that. A size of zero or less gives a
// texture object with no storage at all.
CDeviceTexture* AllocateTexture(int width, int height, int levels, int creationFlags, int format) {
    CDeviceTexture* t = NewTexture();
    t->format = format;
    t->levels = levels;
    // In no texture table entry until the graphics core gives it one: its
    // uploads and flushes then touch no group's status.
    t->textureId = -1;
    if (width <= 0 || height <= 0) return t;
    // After this the texture may be smaller than requested, so code that copies into it has to use
    // the texture's own width and height.
    ClampSize(&width, &height);
    t->width = width;
    t->height = height;
    if (g_GL && g_GraphicsReady) BindDefaultTexture();
    if (!(creationFlags & KN_ALLOC_RENDERTARGET)) {
        size_t bytes = static_cast<size_t>(width) * height * BytesPerPixel(format);
        t->pixelBlock = static_cast<uint8_t*>(KN_ALLOC(bytes));
        t->pixels = t->pixelBlock;
        return t;
    }
    if (creationFlags & KN_ALLOC_DEPTH) t->flags |= KN_TEX_DEPTH | KN_TEX_STENCIL;
    // Without GL the target keeps its size and flags but gets no storage.
    if (!g_GL) return t;
    uint32_t in, f, ty;
    RenderTargetFormatGL(format, &in, &f, &ty);
    GenBound(t);
    g_GL->TexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(in), width, height, 0, f, ty, nullptr);
    if (!IsPow2(width) || !IsPow2(height)) t->flags |= KN_TEX_NPOT;
    CreateTexture(t, width, height);
    return t;
}

// Reads just the header; the pixels are decoded at the first upload. The data isn't copied: the
// texture keeps the pointer, and FreeTexture releases it with KN_FREE unless the core calls it an
// external image. The caller must therefore neither free nor change it.
CDeviceTexture* CreateTextureFromImage(const void* data, uint32_t size, DeviceTextureInfo* info, int format,
                                       bool scale) {
    CDeviceTexture* t = NewTexture();
    t->source = static_cast<const uint8_t*>(data);
    t->sourceSize = size;
    t->format = format;
    t->next = s_list;
    s_list = t;
    if (!scale) t->flags |= KN_TEX_NOSCALE;
    Kind k = KindOf(t);
    int w = 0, h = 0;
    switch (k) {
        case K_RAW:
            // The RAW header holds width at offset 4, height at 8 and a layout word at 12, with
            // pixels from 16 on. A layout of 1 means 16-bit pixels (format 11), anything else
            // 32-bit ones (format 6).
            w = static_cast<int>(ReadU32(t->source + 4));
            h = static_cast<int>(ReadU32(t->source + 8));
            t->format = ReadU32(t->source + 12) == 1 ? 11 : 6;
            break;
        case K_PVR:
            // Here the height comes before the width, the reverse of RAW.
            w = static_cast<int>(ReadU32(t->source + 8));
            h = static_cast<int>(ReadU32(t->source + 4));
            t->format = 6;
            break;
        case K_UNKNOWN: break;
        default:
            if (g_Core.readImageHeader && !g_Core.readImageHeader(DecoderKind(k), t->source, size, &w, &h)) w = h = 0;
            t->format = 6;
            break;
    }
    // Header values with the top bit set turn negative: 0xFFFFFFFF reads as -1. One bad side voids
    // both.
    if (w < 0 || h < 0) w = h = 0;
    t->width = w;
    t->height = h;
    if (info) {
        info->width = w;
        info->height = h;
        info->bitsPerPixel = t->format == 6 ? 32 : 16;
        info->mipLevels = 0;
        info->format = t->format;
    }
    return t;
}

// The info block reports the clamped size, while CopySurface gets the original width, because that
// is the length of a row in the caller's pixels.
CDeviceTexture* CreateTextureFromPixels(const void* pixels, uint32_t byteLength, int width, int height,
                                        DeviceTextureInfo* info, int format) {
    int w = width, h = height;
    ClampSize(&w, &h);
    if (info) {
        info->width = w;
        info->height = h;
        info->bitsPerPixel = format > 15 ? 8 : BytesPerPixel(format) * 8;
        info->mipLevels = 0;
        info->textureId = -1;
        info->format = format;
    }
    CDeviceTexture* t = AllocateTexture(width, height, 0, 0, format);
    CopySurface(t, width, height, pixels, byteLength, format);
    return t;
}

// Copies the overlapping top-left part into the CPU block and refreshes the GL copy. Having
// nothing to copy counts as success; a format mismatch is refused because no conversion is done.
bool CopySurface(CDeviceTexture* t, int width, int height, const void* pixels, uint32_t byteLength, int format) {
    if (!t || t->width <= 0 || t->height <= 0 || width <= 0 || height <= 0) return true;
    if (format != t->format) {
        g_pConsole->Output(
            "Graphics::CopySurface - source buffer does not match format of destination texture\n");
        return false;
    }
    int bpp = BytesPerPixel(format);
    int rows = height < t->height ? height : t->height;
    // Only the rows that will be used must be present, but at full source width. A 100 x 50 source
    // of format 6 for a 64 x 64 texture needs 100 * 50 * 4 = 20000 bytes. The product is taken in
    // 64 bits so that it can't wrap and pass.
    if (!pixels || static_cast<uint64_t>(byteLength) < static_cast<uint64_t>(width) * rows * bpp) {
        g_pConsole->Output(
            "Graphics::CopySurface - source buffer does not have enough data for specified width/height\n");
        return false;
    }
    if (!t->pixelBlock) return false;  // render targets have no CPU pixels
    int cols = width < t->width ? width : t->width;
    // The part the source doesn't cover becomes zero, so no earlier pixels show there. In the 100
    // x 50 example the last 14 rows are cleared.
    if (rows < t->height || cols < t->width)
        std::memset(t->pixelBlock, 0, static_cast<size_t>(t->width) * t->height * bpp);
    const uint8_t* src = static_cast<const uint8_t*>(pixels);
    for (int y = 0; y < rows; ++y)
        std::memcpy(t->pixelBlock + static_cast<size_t>(y) * t->width * bpp, src + static_cast<size_t>(y) * width * bpp,
                    static_cast<size_t>(cols) * bpp);
    // Upload now so the new pixels are what is drawn, also for a texture
    // that was already resident.
    if (g_GL && g_GraphicsReady) {
        // Removes the old GL name first; the upload generates a new one and would otherwise lose
        // track of it.
        FlushTexture(t);
        UploadTexture(t, true, -1, nullptr, 0, 0);
    }
    return true;
}

// Expects a texture without a GL name. Supplied pixels win over everything else, then comes the
// CPU block or empty target storage, and last the encoded source. On the way out it marks the
// texture resident and voids its applied sampler state.
void UploadTexture(CDeviceTexture* t, bool bindDefaultFirst, int mipMode, const uint8_t* pixels, int width,
                   int height) {
    if (!t || !g_GL) return;
    // The default texture is left out because binding it would upload it, and the code below would
    // then upload it a second time.
    if (bindDefaultFirst && t != g_DefaultTexture) BindDefaultTexture();
    if (pixels) {
        if (width > 0 && height > 0) UploadRGBA(t, pixels, width, height, mipMode);
    } else if (!t->source) {
        uint32_t in, f, ty;
        GetTextureFormatGL(t->format, &in, &f, &ty);
        GenBound(t);
        if (t->pixelBlock) {
            g_GL->TexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(in), t->width, t->height, 0, f, ty, t->pixelBlock);
            // Mips are limited to format 6, since BuildMipChain averages four 8-bit channels.
            if (t->format == 6) {
                t->flags |= KN_TEX_RGBA32;
                if (WantsMips(t, mipMode)) BuildMipChain(t, t->pixelBlock, t->width, t->height);
            }
        } else {
            // A render target has nothing on the CPU to restore from, so it comes back with fresh
            // storage and its earlier contents are gone. CreateTexture is called again just as in
            // AllocateTexture, because FlushTexture deleted the framebuffer and renderbuffers.
            RenderTargetFormatGL(t->format, &in, &f, &ty);
            g_GL->TexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(in), t->width, t->height, 0, f, ty, nullptr);
            CreateTexture(t, t->width, t->height);
        }
    } else {
        Kind k = KindOf(t);
        switch (k) {
            case K_RAW: {
                int w = static_cast<int>(ReadU32(t->source + 4));
                int h = static_cast<int>(ReadU32(t->source + 8));
                bool rgba4 = ReadU32(t->source + 12) == 1;
                // A 4 x 4 image needs 16 + 4 * 4 * 4 = 80 bytes, or 48 with 16-bit pixels.
                // Negative sides count as 0 so they don't turn into huge unsigned factors; the
                // test below refuses them.
                uint64_t need = 16 + static_cast<uint64_t>(w < 0 ? 0 : w) * (h < 0 ? 0 : h) * (rgba4 ? 2 : 4);
                if (w <= 0 || h <= 0 || need > t->sourceSize) {
                    // A truncated dump would make GL read past the image.
                    g_pConsole->Output("FAILED: RAW texture data is truncated (%d x %d, %u bytes)\n", w, h,
                                       t->sourceSize);
                    break;
                }
                t->width = w;
                t->height = h;
                GenBound(t);
                if (rgba4) {
                    t->format = 11;
                    g_GL->TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4,
                                     t->source + 16);
                } else {
                    t->format = 6;
                    g_GL->TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, t->source + 16);
                    t->flags |= KN_TEX_RGBA32;
                    if (WantsMips(t, mipMode)) BuildMipChain(t, t->source + 16, w, h);
                }
                break;
            }
            case K_PVR:
                GenBound(t);
                t->format = 6;
                break;
            case K_UNKNOWN:
                g_pConsole->Output("FAILED: Unknown texture format. %08x\n",
                                   t->sourceSize >= 4 ? ReadU32(t->source) : 0u);
                break;
            default: {
                BindDefaultTexture();
                int w = 0, h = 0;
                uint8_t* px = nullptr;
                if (g_Core.decodeImage)
                    px = g_Core.decodeImage(DecoderKind(k), t->source, t->sourceSize, &w, &h,
                                            (t->flags & KN_TEX_NOSCALE) == 0);
                if (!px || w <= 0 || h <= 0) {
                    // A decoder may return a buffer along with an unusable size, and that buffer
                    // still has to be given back.
                    if (px && g_Core.freeImage) g_Core.freeImage(DecoderKind(k), px);
                    g_pConsole->Output("%s", DecoderFailure(k));
                    break;
                }
                UploadRGBA(t, px, w, h, mipMode);
                // GL copies the pixels during TexImage2D, so the decoded buffer is no longer
                // needed.
                if (g_Core.freeImage) g_Core.freeImage(DecoderKind(k), px);
                break;
            }
        }
        // An image that could not be decoded stays that way: it is not
        // decoded again on every bind (the default texture stands in).
        if (t->glTexture < 0) t->flags |= KN_TEX_FAILED;
    }
    // The core hears of it only on the change to resident. FlushTexture reports the way back, so
    // the two calls stay paired.
    if (!(t->flags & KN_TEX_RESIDENT)) {
        t->flags |= KN_TEX_RESIDENT;
        if (g_Core.textureDebug) g_Core.textureDebug(t, true);
        if (g_Core.updateGroupStatus) g_Core.updateGroupStatus(t->textureId);
    }
    if (!IsPow2(t->width) || !IsPow2(t->height)) t->flags |= KN_TEX_NPOT;
    // A new GL name starts with GL's default sampler parameters, so nothing applied to an earlier
    // name counts any more.
    t->applyAll = true;
    t->appliedCounter = -1;
}

// Does the upload ahead of the first draw, using the pending mip mode of stage 0 because no
// particular stage is involved yet.
void PrefetchTexture(CDeviceTexture* t) {
    if (!t || !g_GL) return;
    int mode = SamplerStateOf(0, 9, false);
    if (NeedsReupload(t, mode)) {
        FlushTexture(t);
        UploadTexture(t, true, mode, nullptr, 0, 0);
    }
}

// The pixels are used only if the texture needs an upload; when its GL copy already fits the mip
// mode, they are ignored.
void UploadTexturePixels(CDeviceTexture* t, const uint8_t* pixels, int width, int height) {
    if (!t || !g_GL) return;
    int mode = SamplerStateOf(0, 9, false);
    if (NeedsReupload(t, mode)) {
        FlushTexture(t);
        UploadTexture(t, true, mode, pixels, width, height);
    }
}

void SetTexture(int stage, CDeviceTexture* tex) {
    // The core is told before any check, so it also learns of requests made while graphics isn't
    // ready.
    if (g_Core.setStageTexture) g_Core.setStageTexture(stage, tex);
    if (stage < 0 || stage > 7) return;
    CDeviceTexture* target = tex ? tex : g_DefaultTexture;
    // The cached entry is enough only while the texture has a GL name. Flushed and failed textures
    // go on to BindRaw each time.
    if (g_StageTex[stage] == target && target && target->glTexture >= 0) return;
    if (!g_GraphicsReady || !g_GL) return;
    MakeStageActive(stage);
    if (!tex) {
        BindRaw(stage, nullptr);
        return;
    }
    // GL leaves sampling from the texture being drawn into undefined, so the request is dropped
    // and the stage keeps what it had.
    if (IsCurrentTarget(tex)) {
        g_pConsole->Output("Trying to set texture that is also bound as surface - bailing...\n");
        return;
    }
    int mode = SamplerStateOf(stage, 9, true);
    // Brings the mips in line with the stage's mode before binding. Passing false is enough here,
    // since BindRaw replaces this stage's binding right afterwards.
    if (NeedsReupload(tex, mode)) {
        FlushTexture(tex);
        UploadTexture(tex, false, mode, nullptr, 0, 0);
    }
    BindRaw(stage, tex);
}

void BindDefaultTexture() {
    if (!g_GL || !g_DefaultTexture) return;
    // Uses whichever stage is active, so that stage's cached texture is replaced by the default
    // and must be set again before it is drawn with.
    BindRaw(g_ActiveStage, g_DefaultTexture);
}

CDeviceTexture* GetDefaultTexture() { return g_DefaultTexture; }

// Deletes the GL objects but leaves the source and pixel block alone. The failed flag also stays,
// so flushing doesn't cause another decoding attempt. Without GL only the recorded names are
// reset.
void FlushTexture(CDeviceTexture* t) {
    if (!t) return;
    if (t->flags & KN_TEX_RESIDENT) {
        t->flags &= ~KN_TEX_RESIDENT;
        if (g_Core.textureDebug) g_Core.textureDebug(t, false);
        if (g_Core.updateGroupStatus) g_Core.updateGroupStatus(t->textureId);
    }
    t->flags &= ~KN_TEX_HASMIPS;
    if (g_GL) {
        if (t->glTexture >= 0) {
            // Comes before the deletion because GL drops a deleted texture from its current
            // bindings, and the cache must not go on naming it.
            DropFromStages(t);
            GLuint n = static_cast<GLuint>(t->glTexture);
            g_GL->DeleteTextures(1, &n);
        }
        if (t->framebuffer >= 0) {
            GLuint n = static_cast<GLuint>(t->framebuffer);
            g_GL->DeleteFramebuffers(1, &n);
        }
        if (t->depthStencilRB >= 0) {
            GLuint n = static_cast<GLuint>(t->depthStencilRB);
            g_GL->DeleteRenderbuffers(1, &n);
        }
        if (t->stencilRB >= 0) {
            GLuint n = static_cast<GLuint>(t->stencilRB);
            g_GL->DeleteRenderbuffers(1, &n);
        }
    }
    t->glTexture = t->framebuffer = t->depthStencilRB = t->stencilRB = -1;
    t->applyAll = true;
    t->appliedCounter = -1;
}

// The order matters: the core, the batch and the stages let go of the pointer first, then
// FlushTexture reports to the core while the object still exists, and only then is memory
// released.
void FreeTexture(CDeviceTexture* t) {
    if (!t) return;
    if (g_Core.forgetTexture) g_Core.forgetTexture(t);
    ForgetBatchTexture(t);
    DropFromStages(t);
    FlushTexture(t);
    if (t->source && !(g_Core.isExternalImage && g_Core.isExternalImage(t->source)))
        KN_FREE(const_cast<uint8_t*>(t->source));
    if (t->pixelBlock) KN_FREE(t->pixelBlock);
    // Walks the links rather than the nodes, so removing the head needs no special case. A texture
    // that was never listed simply reaches the end.
    for (CDeviceTexture** pp = &s_list; *pp; pp = &(*pp)->next)
        if (*pp == t) {
            *pp = t->next;
            break;
        }
    if (t == g_DefaultTexture) g_DefaultTexture = nullptr;
    t->~CDeviceTexture();
    KN_FREE(t);
}

// Sends a rectangle of the CPU block, already changed by the caller, to GL. Without a GL name
// there is nothing to send, and the result is still true: the later upload takes the whole block.
bool UpdateTextureFromPixels(CDeviceTexture* t, int x, int y, int width, int height) {
    if (!t || !t->pixelBlock) return false;
    if (t->glTexture < 0 || !g_GL) return true;
    // Clips to the texture: x = -4 with width 10 gives columns 0 to 5, six in all. An empty rest
    // counts as done.
    int x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
    int x1 = x + width > t->width ? t->width : x + width;
    int y1 = y + height > t->height ? t->height : y + height;
    if (x1 <= x0 || y1 <= y0) return true;
    // Draws already queued were meant to use the old pixels, so they go out before the texture
    // changes.
    Flush();
    int bpp = BytesPerPixel(t->format);
    int w = x1 - x0, h = y1 - y0;
    // GL is given no row length and reads rows back to back, so a rectangle narrower than the
    // texture must be packed first.
    uint8_t* scratch = static_cast<uint8_t*>(KN_ALLOC(static_cast<size_t>(w) * h * bpp));
    for (int r = 0; r < h; ++r)
        std::memcpy(scratch + static_cast<size_t>(r) * w * bpp,
                    t->pixelBlock + (static_cast<size_t>(y0 + r) * t->width + x0) * bpp, static_cast<size_t>(w) * bpp);
    uint32_t in, f, ty;
    GetTextureFormatGL(t->format, &in, &f, &ty);
    g_GL->BindTexture(GL_TEXTURE_2D, static_cast<GLuint>(t->glTexture));
    MarkActiveStageRebind();
    g_GL->TexSubImage2D(GL_TEXTURE_2D, 0, x0, y0, w, h, f, ty, scratch);
    KN_FREE(scratch);
    return true;
}

// Writes the caller's pixels straight to GL and leaves the CPU block as it was, so the change is
// lost when the texture is flushed and uploaded again. Rows in the buffer are width pixels long,
// with no padding.
void WriteTexturePixels(CDeviceTexture* t, const void* pixels, int x, int y, int width, int height) {
    if (!t || !pixels || !g_GL || width <= 0 || height <= 0) return;
    Flush();
    if (t->glTexture < 0) return;
    int x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
    int x1 = x + width > t->width ? t->width : x + width;
    int y1 = y + height > t->height ? t->height : y + height;
    if (x1 <= x0 || y1 <= y0) return;
    uint32_t in, f, ty;
    GetTextureFormatGL(t->format, &in, &f, &ty);
    g_GL->BindTexture(GL_TEXTURE_2D, static_cast<GLuint>(t->glTexture));
    MarkActiveStageRebind();
    const uint8_t* src = static_cast<const uint8_t*>(pixels);
    int bpp = BytesPerPixel(t->format);
    // With nothing clipped off, the rows lie back to back and one call sends them all.
    if (x0 == x && y0 == y && x1 == x + width && y1 == y + height) {
        g_GL->TexSubImage2D(GL_TEXTURE_2D, 0, x, y, width, height, f, ty, src);
        return;
    }
    for (int r = y0; r < y1; ++r) {
        // Skips the clipped part of the source. With x = -2 and y = -1, texture row 0 takes buffer
        // row 1, starting at its third pixel.
        const uint8_t* row = src + (static_cast<size_t>(r - y) * width + (x0 - x)) * bpp;
        g_GL->TexSubImage2D(GL_TEXTURE_2D, 0, x0, r, x1 - x0, 1, f, ty, row);
    }
}

// Makes a bare GL texture with no CDeviceTexture around it, so neither the list nor FlushTexture
// knows of it. The name goes out through glNameOut and its deletion is up to the caller.
void CreateTextureFromRows(int* glNameOut, int colourType, int width, int height, int stride, int bitDepth,
                           const uint8_t* pixels) {
    g_pConsole->Output("width=%d, height=%d, stride=%d bit_depth=%d, color_type=%d", width, height, stride, bitDepth,
                       colourType);
    if (!g_GL || !pixels || width <= 0 || height <= 0) return;
    int bpp = colourType == 2 ? 3 : 4;
    GLenum fmt = colourType == 2 ? GL_RGB : GL_RGBA;
    size_t rowBytes = static_cast<size_t>(width) * bpp;
    // A stride shorter than a row, 0 included, is taken to mean tightly packed rows.
    if (stride < static_cast<int>(rowBytes)) stride = static_cast<int>(rowBytes);
    // Work on a tightly packed copy: the rows may be padded, and halving
    // writes in place.
    uint8_t* p = static_cast<uint8_t*>(KN_ALLOC(rowBytes * height));
    for (int y = 0; y < height; ++y) std::memcpy(p + y * rowBytes, pixels + static_cast<size_t>(y) * stride, rowBytes);
    GLuint name = 0;
    g_GL->GenTextures(1, &name);
    g_GL->BindTexture(GL_TEXTURE_2D, name);
    MarkActiveStageRebind();
    int level = 0, w = width, h = height;
    g_GL->TexImage2D(GL_TEXTURE_2D, level, static_cast<GLint>(fmt), w, h, 0, fmt, GL_UNSIGNED_BYTE, p);
    // Halves while both sides stay at 4 or more: 16 x 16 yields levels of 16, 8 and 4, and the
    // maximum level becomes 2. The further halving to 2 x 2 is left unsent.
    while (w >= 4 && h >= 4) {
        HalveInPlace(p, w, h, bpp);
        w /= 2;
        h /= 2;
        if (w < 4 || h < 4) break;
        g_GL->TexImage2D(GL_TEXTURE_2D, ++level, static_cast<GLint>(fmt), w, h, 0, fmt, GL_UNSIGNED_BYTE, p);
    }
    // The chain stops above 1 x 1; say so, or GL treats the texture as incomplete.
    g_GL->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, level);
    KN_FREE(p);
    if (glNameOut) *glNameOut = static_cast<int>(name);
}

int GetMaxTextureSize() { return g_GLCaps.maxTextureSize; }

void CreateDefaultTexture() {
    if (g_DefaultTexture) return;
    CDeviceTexture* t = AllocateTexture(16, 16, 1, 0, 6);
    uint8_t white[16 * 16 * 4];
    std::memset(white, 0xff, sizeof(white));
    // Stored before the copy so that UploadTexture recognises the texture as the default and
    // doesn't try to bind it first. If graphics isn't ready yet, the white pixels wait in the CPU
    // block until the first bind.
    g_DefaultTexture = t;
    CopySurface(t, 16, 16, white, sizeof(white), 6);
}

void FreeDefaultTexture() {
    if (g_DefaultTexture) FreeTexture(g_DefaultTexture);
    g_DefaultTexture = nullptr;
}

// Covers textures made from encoded images only; follow next until null.
CDeviceTexture* GetTextureList() { return s_list; }

}  // namespace Graphics
