// Surfaces as framebuffers: the render-target stack, multiple render
// targets, read-back of the window, surfaces and textures, surface copies.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "linux/Graphics_InternalM.h"

namespace GraphicsInternal {
// Keeps a stack of render targets over GL framebuffers and reads, copies or draws between them.
// The top entry of s_stack describes the bound target, and g_CurrentFramebuffer, g_TargetFormat
// and the target size mirror it for the other modules. EnsureStack fills the base entry, the
// window, on first use. Functions that borrow another framebuffer for a moment rebind
// g_CurrentFramebuffer before they return. Most work flushes pending vertices first, so that they
// land in the target they were meant for. Surfaces keep their top row at GL row 0, which
// g_VerticalSign of -1 stands for.
int g_CurrentFramebuffer = 0;
int g_TargetFormat = 6;
}  // namespace GraphicsInternal

using namespace GraphicsInternal;

namespace {
// Read-back sizes a script can ask for are bounded; pixels GL does not
// write (outside the target) read as zero.
constexpr int kMaxReadSide = 16384;
// Bounding both sides also bounds the size of the buffer allocated from them.
bool ReadSizeOk(int w, int h) { return w > 0 && h > 0 && w <= kMaxReadSide && h <= kMaxReadSide; }

// Framebuffer 0 is the window. attach holds the GL texture names on colour attachments 1..3; slot
// 0 stays 0, because attachment 0 is the surface's own texture and is fixed when the surface is
// created.
struct TargetEntry {
    int framebuffer = 0;
    int attach[4] = {0, 0, 0, 0};
    int formats[4] = {6, 6, 6, 6};
    int width = 0, height = 0;
};
// Entry 0 is the window, which leaves room for 99 pushes.
constexpr int kStackSize = 100;
TargetEntry s_stack[kStackSize];
int s_depth = 0;
bool s_ready = false;
// Number of colour attachments that may be used, from 1 to 4, as the driver allows.
int s_usable = 1;
GLint s_windowDrawBuffer = GL_BACK;

// A negative number means there is no framebuffer: the call is logged with its place in the source
// and the window is bound instead.
void BindFB(int fb, const char* file, int line) {
    if (fb < 0) {
        g_pConsole->Output("File: %s\n, Line: %d\n\n", file, line);
        fb = 0;
    }
    g_GL->BindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(fb));
}
// A macro, so that the file and line in the log are those of the caller.
#define KN_BIND_FB(fb) BindFB((fb), __FILE__, __LINE__)

// Sets up the base entry once GL exists, and again after ResetTargets. It must run while the
// window is bound, since GL_DRAW_BUFFER is read from the bound framebuffer and is later restored
// as the window's own.
void EnsureStack() {
    if (s_ready || !g_GL) return;
    s_depth = 0;
    s_stack[0] = TargetEntry();
    s_stack[0].width = g_WindowW;
    s_stack[0].height = g_WindowH;
    GLint n = 1;
    g_GL->GetIntegerv(GL_MAX_COLOR_ATTACHMENTS, &n);
    s_usable = n < 1 ? 1 : (n > 4 ? 4 : n);
    g_GL->GetIntegerv(GL_DRAW_BUFFER, &s_windowDrawBuffer);
    s_ready = true;
}

// Reads the top entry, so that entry must be up to date and its framebuffer bound. The window
// takes the single draw buffer it started with, as colour attachment names are not valid for
// framebuffer 0.
void UpdateDrawBuffers() {
    TargetEntry& e = s_stack[s_depth];
    if (e.framebuffer == 0) {
        g_GL->DrawBuffer(static_cast<GLenum>(s_windowDrawBuffer));
        return;
    }
    GLenum bufs[4];
    int n = 0;
    bufs[n++] = GL_COLOR_ATTACHMENT0;
    for (int i = 1; i < s_usable; ++i)
        if (e.attach[i]) bufs[n++] = GL_COLOR_ATTACHMENT0 + i;
    g_GL->DrawBuffers(n, bufs);
}

// Extra attachments belong to the GL framebuffer object, so if left in place they would still be
// written the next time that surface is drawn to. The top entry's framebuffer must still be bound,
// because the GL call works on the bound one.
void DetachTop() {
    TargetEntry& e = s_stack[s_depth];
    if (e.framebuffer == 0) return;
    for (int i = 1; i < 4; ++i)
        if (e.attach[i]) {
            g_GL->FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + i, GL_TEXTURE_2D, 0, 0);
            e.attach[i] = 0;
        }
}

void BindTargetFramebuffer(int fb, int w, int h, int format) {
    // Comes before the bind, while GL and the top entry still both refer to the old framebuffer.
    DetachTop();
    KN_BIND_FB(fb);
    TargetEntry& e = s_stack[s_depth];
    e.framebuffer = fb;
    e.width = w;
    e.height = h;
    e.formats[0] = format;
    g_CurrentFramebuffer = fb;
    g_TargetFormat = format;
    g_TargetWidth = w;
    g_TargetHeight = h;
    // Last, because it chooses the buffers from the entry filled in above.
    UpdateDrawBuffers();
}

// Decoded 32-bit (or raw format) pixels of a texture for read-back.
uint8_t* DecodeTextureImage(CDeviceTexture* t, int* w, int* h, int* bpp, int* decoderKind) {
    *decoderKind = 0;
    *bpp = Graphics::BytesPerPixel(t->format);
    // Without source data the texture's own pixel block is returned. decoderKind stays 0, which
    // tells the caller not to free the pointer; the block may also be null.
    if (!t->source) {
        *w = t->width;
        *h = t->height;
        return t->pixelBlock;
    }
    if (t->sourceSize < 4) {
        g_pConsole->Output("FAILED\n");
        return nullptr;
    }
    const uint8_t* s = t->source;
    // The bytes are put together by hand, lowest first, so the comparison works for any alignment
    // and byte order.
    uint32_t magic = static_cast<uint32_t>(s[0]) | (s[1] << 8) | (s[2] << 16) | (static_cast<uint32_t>(s[3]) << 24);
    auto u32 = [&](int off) {
        return static_cast<uint32_t>(s[off]) | (s[off + 1] << 8) | (s[off + 2] << 16) |
               (static_cast<uint32_t>(s[off + 3]) << 24);
    };
    if (magic == 0x20574152) {  // "RAW "
        if (t->sourceSize < 16 || u32(12) == 1) return nullptr;
        int rw = static_cast<int>(u32(4)), rh = static_cast<int>(u32(8));
        // The size is worked out in 64 bits: 65536 by 65536 pixels of 4 bytes would wrap to 0 in
        // 32 bits and slip past the check against sourceSize.
        if (rw <= 0 || rh <= 0 || 16 + static_cast<uint64_t>(rw) * rh * 4 > t->sourceSize) return nullptr;
        *w = rw, *h = rh, *bpp = 4;
        // Points into the texture's source, just past the 16-byte header, so it is only to be read
        // and never freed.
        return const_cast<uint8_t*>(s + 16);
    }
    int kind = 0;
    if (magic == 0x38464947) kind = KN_IMAGE_GIF;
    else if (magic == 0x474E5089) kind = KN_IMAGE_PNG;
    else if (magic == 0x716F6966 || magic == 0x716F7A32) kind = KN_IMAGE_QOIF;
    else if (s[0] == 0xFF && s[1] == 0xD8 && s[2] == 0xFF) kind = KN_IMAGE_JPEG;
    else if (t->sourceSize >= 48 && u32(44) == 0x21525650) return nullptr;  // PVR header only
    if (!kind) {
        g_pConsole->Output("FAILED\n");
        return nullptr;
    }
    if (!g_Core.decodeImage) return nullptr;
    // Pixels from the decoder are a new image. The non-zero kind returned with them tells the
    // caller to release them through g_Core.freeImage.
    uint8_t* px = g_Core.decodeImage(kind, s, t->sourceSize, w, h, false);
    if (!px) return nullptr;
    *bpp = 4;
    *decoderKind = kind;
    return px;
}
}  // namespace

namespace GraphicsInternal {

// Forgets the stack without making any GL call. The next EnsureStack reads the window size and
// driver limits again.
void ResetTargets() {
    s_ready = false;
    s_depth = 0;
    g_CurrentFramebuffer = 0;
    g_TargetFormat = 6;
    g_VerticalSign = 1;
}

// True when drawing now would write to tex, either through its own framebuffer or as an extra
// attachment of the top entry. While the window is the target the answer is false for every
// texture.
bool IsCurrentTarget(CDeviceTexture* tex) {
    if (!tex || g_CurrentFramebuffer == 0) return false;
    if (tex->framebuffer >= 0 && tex->framebuffer == g_CurrentFramebuffer) return true;
    if (tex->glTexture < 0) return false;
    const TargetEntry& e = s_stack[s_depth];
    for (int i = 1; i < 4; ++i)
        if (e.attach[i] && e.attach[i] == tex->glTexture) return true;
    return false;
}

// Makes a surface out of a texture that already has a GL name: framebuffer, optional depth and
// stencil buffer, first clear. The target bound before is bound again at the end, so it can be
// called in the middle of drawing.
void CreateTexture(CDeviceTexture* t, int width, int height) {
    if (!t || t->glTexture < 0 || !g_GL) return;
    // Must come before the new framebuffer is bound, so that the draw buffer it reads is the
    // window's.
    EnsureStack();
    GLApi& gl = *g_GL;
    gl.BindTexture(GL_TEXTURE_2D, static_cast<GLuint>(t->glTexture));
    // The texture was bound directly on the active unit, so the stage tracking has to be told that
    // its binding no longer holds.
    MarkActiveStageRebind();
    // GL's default min filter expects mipmaps, and a texture with a single level would be
    // incomplete under it.
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    GLuint fb = 0;
    gl.GenFramebuffers(1, &fb);
    gl.BindFramebuffer(GL_FRAMEBUFFER, fb);
    gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, static_cast<GLuint>(t->glTexture), 0);
    t->framebuffer = static_cast<int>(fb);
    // The combined buffer is made only when both flags are set; one flag alone gives a surface
    // with colour only.
    if ((t->flags & (KN_TEX_DEPTH | KN_TEX_STENCIL)) == (KN_TEX_DEPTH | KN_TEX_STENCIL)) {
        GLuint rb = 0;
        gl.GenRenderbuffers(1, &rb);
        gl.BindRenderbuffer(GL_RENDERBUFFER, rb);
        gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, width, height);
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, rb);
        gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
        t->depthStencilRB = static_cast<int>(rb);
    }
    // Start the surface cleared, whatever masks and viewport the game has
    // set; put them back exactly as GL had them.
    GLint vp[4] = {0, 0, 0, 0}, sc[4] = {0, 0, 0, 0}, cm[4] = {1, 1, 1, 1}, dm = 1, sm = -1;
    gl.GetIntegerv(GL_VIEWPORT, vp);
    gl.GetIntegerv(GL_SCISSOR_BOX, sc);
    gl.GetIntegerv(GL_COLOR_WRITEMASK, cm);
    gl.GetIntegerv(GL_DEPTH_WRITEMASK, &dm);
    gl.GetIntegerv(GL_STENCIL_WRITEMASK, &sm);
    gl.Viewport(0, 0, width, height);
    gl.Scissor(0, 0, width, height);
    gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.DepthMask(GL_TRUE);
    gl.StencilMask(0xffffffffu);
    gl.ClearColor(0, 0, 0, 0);
    gl.ClearDepth(1.0);
    gl.ClearStencil(0);
    // Scissor testing is switched off just for the clear and on again after it, as in Clear.
    gl.Disable(GL_SCISSOR_TEST);
    gl.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    gl.Enable(GL_SCISSOR_TEST);
    gl.ColorMask(cm[0] ? GL_TRUE : GL_FALSE, cm[1] ? GL_TRUE : GL_FALSE, cm[2] ? GL_TRUE : GL_FALSE,
                 cm[3] ? GL_TRUE : GL_FALSE);
    gl.DepthMask(dm ? GL_TRUE : GL_FALSE);
    gl.StencilMask(static_cast<GLuint>(sm));
    gl.Viewport(vp[0], vp[1], vp[2], vp[3]);
    gl.Scissor(sc[0], sc[1], sc[2], sc[3]);
    // The status is that of the bound framebuffer, so it has to be read before the old target
    // returns. An incomplete one is logged, and t keeps its framebuffer number.
    GLenum status = gl.CheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE)
        g_pConsole->Output("CreateTexture(): Ooops frame buffer Kaput(1) 0x%04x (%d)\n", status, static_cast<int>(status));
    KN_BIND_FB(g_CurrentFramebuffer);
}

}  // namespace GraphicsInternal

namespace Graphics {

// The new entry is a copy of the one below, so the target stays the same until SetRenderTarget
// changes it; no GL call is needed. It returns false when the stack is full, and then there must
// be no matching pop.
bool PushRenderTarget() {
    EnsureStack();
    if (s_depth >= kStackSize - 1) return false;
    ++s_depth;
    s_stack[s_depth] = s_stack[s_depth - 1];
    return true;
}

// Index 0 replaces the target of the top entry, and higher indices add a texture to it as an extra
// output. Setting index 0 drops the extra outputs, so it has to come first.
bool SetRenderTarget(int index, CDeviceTexture* tex) {
    Flush();
    if (!g_GL) return false;
    EnsureStack();
    if (index < 0 || index >= s_usable || !tex) return false;
    // A texture not yet in GL is uploaded here, so that the tests below see its framebuffer and
    // name.
    if (tex->glTexture < 0 && tex->width > 0 && tex->height > 0) {
        FlushTexture(tex);
        UploadTexture(tex, false, 1, nullptr, 0, 0);
    }
    if (index == 0) {
        if (tex->width <= 0 || tex->height <= 0 || tex->framebuffer == 0) return true;
        if (tex->framebuffer < 0) return false;  // not a render target
        BindTargetFramebuffer(tex->framebuffer, tex->width, tex->height, tex->format);
        // Only the sign changes here; the culling winding follows with the next projection matrix.
        g_VerticalSign = -1;
        return true;
    }
    TargetEntry& e = s_stack[s_depth];
    // The window cannot take extra attachments, so with framebuffer 0 nothing is attached, yet the
    // call still returns true.
    if (e.framebuffer != 0 && tex->glTexture >= 0) {
        g_GL->FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + index, GL_TEXTURE_2D,
                                   static_cast<GLuint>(tex->glTexture), 0);
        e.attach[index] = tex->glTexture;
        e.formats[index] = tex->format;
        UpdateDrawBuffers();
    }
    return true;
}

// Pending vertices are drawn and extra outputs detached while the old target is still bound; only
// then is the entry below bound and mirrored in the globals. At the base it returns false and
// changes nothing on the stack. The viewport and matrices are left to the caller.
bool PopRenderTarget() {
    Flush();
    if (!g_GL) return false;
    EnsureStack();
    if (s_depth == 0) return false;
    DetachTop();
    const TargetEntry& below = s_stack[s_depth - 1];
    KN_BIND_FB(below.framebuffer);
    g_CurrentFramebuffer = below.framebuffer < 0 ? 0 : below.framebuffer;
    g_TargetFormat = below.formats[0];
    g_TargetWidth = below.width;
    g_TargetHeight = below.height;
    --s_depth;
    // Only the base entry is the window, so the sign turns back to 1 just there. The window's draw
    // buffer is set again too, after s_depth has dropped, because UpdateDrawBuffers reads the top
    // entry.
    if (s_depth == 0) {
        g_VerticalSign = 1;
        UpdateDrawBuffers();
    }
    return true;
}

int GetRenderTargetDepth() { return s_ready ? s_depth : 0; }

namespace {
// Whether the copy can be made now (the pending vertices flushed first).
bool CopyPossible(CDeviceTexture* tex) {
    // A driver blit needs GL 3 and a real surface as its source. Framebuffer 0 is refused, as it
    // would be the window itself.
    if (!GLApi_DriverBlit() || !g_GL || g_GLCaps.versionMajor < 3 || !tex || tex->framebuffer <= 0 ||
        tex->glTexture < 0)
        return false;
    Flush();  // pending vertices and render states first
    EnsureStack();
    // A blit runs no shader, so it can stand in for a draw only with the window as target, no
    // program selected and all four colour channels writable. States can change during the flush
    // above, so they are read after it.
    if (s_depth != 0 || CurrentProgram() || RecordedRenderState(24) != 15) return false;
    const int w = tex->width, h = tex->height;
    // The sizes must agree exactly, so the copy is one pixel to one and never scales.
    return w > 0 && h > 0 && w == g_TargetWidth && h == g_TargetHeight && h == WindowHeight();
}
}  // namespace

bool CanCopyTargetToWindow(CDeviceTexture* tex) { return CopyPossible(tex); }

bool CopyTargetToWindow(CDeviceTexture* tex) {
    if (!CopyPossible(tex)) return false;
    PFNGLBLITFRAMEBUFFERPROC blit = GLApi_DriverBlit();
    const int w = tex->width, h = tex->height;
    GLApi& gl = *g_GL;
    // A surface keeps its top row first in GL order; the window's top row is
    // its last. The scissor would clip the blit; the viewport does not.
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(tex->framebuffer));
    gl.Disable(GL_SCISSOR_TEST);
    blit(0, 0, w, h, 0, h, w, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    gl.Enable(GL_SCISSOR_TEST);
    // Only the read binding was changed, so this puts it back to the window, the current target at
    // depth 0.
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return true;
}
int GetTargetFormat() { return s_ready ? s_stack[s_depth].formats[0] : 6; }

// Takes a rectangle measured from the top of the current target and returns its rows from the top
// down. The caller owns the buffer. On a null return, *format is left untouched.
uint8_t* ReadScreenPixels(int x, int y, int width, int height, int* format) {
    if (!g_GL || !ReadSizeOk(width, height)) return nullptr;
    Flush();
    EnsureStack();
    int fmt = s_stack[s_depth].formats[0];
    if (format) *format = fmt;
    int bpp = BytesPerPixel(fmt);
    uint32_t in, f, ty;
    GetTextureFormatGL(fmt, &in, &f, &ty);
    size_t row = static_cast<size_t>(width) * bpp;
    uint8_t* out = static_cast<uint8_t*>(KN_CALLOC(row * height));
    if (g_VerticalSign == -1) {
        // A surface keeps its top row first in GL order already.
        g_GL->ReadPixels(x, y, width, height, f, ty, out);
        return out;
    }
    uint8_t* scratch = static_cast<uint8_t*>(KN_CALLOC(row * height));
    // GL counts window rows from the bottom: in a window 720 high, y 10 and height 100 start at
    // row 610. The rows then arrive bottom first, so they are copied in reverse order.
    g_GL->ReadPixels(x, WindowHeight() - y - height, width, height, f, ty, scratch);
    for (int r = 0; r < height; ++r) std::memcpy(out + r * row, scratch + (height - 1 - r) * row, row);
    KN_FREE(scratch);
    return out;
}

// Clips the rectangle to the screen and writes the clipped size back: x -10 with width 50 becomes
// x 0 with width 40. An empty result sets both sizes to 0 and returns null.
uint8_t* ReadScreenPixels(int screenW, int screenH, int x, int y, int* w, int* h, int* format) {
    // A script's rectangle may reach past the int range: its ends in 64 bits.
    const int64_t x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
    const int64_t x1 = std::min<int64_t>(int64_t(x) + *w, screenW);
    const int64_t y1 = std::min<int64_t>(int64_t(y) + *h, screenH);
    if (x1 <= x0 || y1 <= y0) {
        *w = *h = 0;
        return nullptr;
    }
    *w = int(x1 - x0);
    *h = int(y1 - y0);
    return ReadScreenPixels(x0, y0, *w, *h, format);
}

// Binds the surface for the read and then returns to the current target. Rows need no reversing,
// since a surface has its top row at GL row 0. The caller owns the buffer.
uint8_t* ReadSurfacePixels(CDeviceTexture* tex, int x, int y, int width, int height) {
    if (!g_GL || !tex || tex->framebuffer < 0 || !ReadSizeOk(width, height)) return nullptr;
    Flush();
    g_GL->Flush();
    KN_BIND_FB(tex->framebuffer);
    g_GL->Flush();
    uint32_t in, f, ty;
    GetTextureFormatGL(tex->format, &in, &f, &ty);
    uint8_t* out = static_cast<uint8_t*>(KN_CALLOC(static_cast<size_t>(width) * height * BytesPerPixel(tex->format)));
    g_GL->ReadPixels(x, y, width, height, f, ty, out);
    KN_BIND_FB(g_CurrentFramebuffer);
    return out;
}

// Reads from the image data in memory where it can, otherwise from the GL texture through a
// temporary framebuffer. The caller owns the result in both cases.
uint8_t* ReadTexturePixels(CDeviceTexture* tex, int x, int y, int width, int height) {
    if (!tex || !ReadSizeOk(width, height)) return nullptr;
    int scale = g_Core.textureScale ? g_Core.textureScale() : 1;
    // Surfaces always go through GL, since their content is drawn there. For other textures the
    // image data is used when there is no GL texture or when a texture scale other than 1 is in
    // force; if decoding fails, the GL path below is tried.
    if (tex->framebuffer < 0 && (scale != 1 || tex->glTexture < 0)) {
        int w = 0, h = 0, bpp = 4, kind = 0;
        uint8_t* px = DecodeTextureImage(tex, &w, &h, &bpp, &kind);
        if (px) {
            // The rectangle is in the decoded image's pixels; its own width is
            // the row stride, and what lies outside it reads as zero.
            size_t row = static_cast<size_t>(width) * bpp;
            uint8_t* out = static_cast<uint8_t*>(KN_CALLOC(row * height));
            for (int r = 0; r < height; ++r) {
                const int64_t sy = int64_t(y) + r;
                if (sy < 0 || sy >= h) continue;
                // Each row is clipped on its own. With x -5, width 20 and an image 10 wide, pixels
                // 0..9 are copied to positions 5..14 of the output row, and the rest stays zero
                // from the allocation.
                const int64_t sx0 = x < 0 ? 0 : x, sx1 = std::min<int64_t>(int64_t(x) + width, w);
                if (sx1 <= sx0) continue;
                std::memcpy(out + r * row + static_cast<size_t>(sx0 - x) * bpp,
                            px + (static_cast<size_t>(sy) * w + sx0) * bpp, static_cast<size_t>(sx1 - sx0) * bpp);
            }
            // Only a decoded image is released; with kind 0 the pixels still belong to the
            // texture.
            if (kind && g_Core.freeImage) g_Core.freeImage(kind, px);
            return out;
        }
    }
    if (tex->glTexture < 0 || !g_GL) return nullptr;
    Flush();
    g_GL->Flush();
    GLuint fb = 0;
    g_GL->GenFramebuffers(1, &fb);
    g_GL->BindFramebuffer(GL_FRAMEBUFFER, fb);
    g_GL->FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, static_cast<GLuint>(tex->glTexture),
                               0);
    g_GL->Flush();
    uint32_t in, f, ty;
    GetTextureFormatGL(tex->format, &in, &f, &ty);
    uint8_t* out = static_cast<uint8_t*>(KN_CALLOC(static_cast<size_t>(width) * height * BytesPerPixel(tex->format)));
    g_GL->ReadPixels(x, y, width, height, f, ty, out);
    // Deleting a bound framebuffer makes GL fall back to the window, so the current target has to
    // be bound again.
    g_GL->DeleteFramebuffers(1, &fb);
    KN_BIND_FB(g_CurrentFramebuffer);
    return out;
}

// Draws a rectangle of src into dest at the same size, as two triangles. It borrows the
// framebuffer, matrices, vertical sign, viewport and scissor, and gives all of them back. Pending
// vertices are flushed first, as they belong to the old target.
void BlitSurface(CDeviceTexture* dest, int x, int y, CDeviceTexture* src, int srcX, int srcY, int width,
                 int height) {
    if (!g_GL || !dest || !src || dest->framebuffer < 0 || src->width <= 0 || src->height <= 0 || width <= 0 ||
        height <= 0)
        return;
    Flush();
    float saved[3][16];
    GetMatrix(0, saved[0]);
    GetMatrix(1, saved[1]);
    GetMatrix(2, saved[2]);
    KN_BIND_FB(dest->framebuffer);
    int savedSign = g_VerticalSign;
    // Set before the matrices, because storing the projection applies the culling winding for this
    // sign.
    g_VerticalSign = -1;
    // Pixel space of the destination: top row at GL row 0, as for every surface.
    const float W = static_cast<float>(dest->width), H = static_cast<float>(dest->height);
    static const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Maps pixels to clip space as 2x / W - 1: with W 200, x 50 gives -0.5. Pixel row 0 goes to
    // -1, which is GL row 0, and z always becomes 0.
    const float proj[16] = {2.f / W, 0, 0, 0, 0, 2.f / H, 0, 0, 0, 0, 0, 0, -1, -1, 0, 1};
    SetMatrices(identity, identity, proj);
    // Set straight in GL, so g_Viewport still holds the game's values for the SetViewport call
    // below.
    g_GL->Viewport(0, 0, dest->width, dest->height);
    g_GL->Scissor(0, 0, dest->width, dest->height);
    auto* v = static_cast<Vertex_PosColourUV*>(AllocVerts(4, src, KN_VF_POSCOLOURUV, 6));
    const float sw = static_cast<float>(src->width), sh = static_cast<float>(src->height);
    // Texture coordinates are fractions of the source size: srcX 16 and width 32 in a source 64
    // wide give u from 0.25 to 0.75.
    const float u0 = srcX / sw, v0 = srcY / sh, u1 = (srcX + width) / sw, v1 = (srcY + height) / sh;
    const float x0 = static_cast<float>(x), y0 = static_cast<float>(y);
    const float x1 = static_cast<float>(x + width), y1 = static_cast<float>(y + height);
    const uint32_t c = 0xffffffffu;
    v[0] = {u0, v0, c, x0, y0, 0};
    v[1] = {u1, v0, c, x1, y0, 0};
    v[2] = {u1, v1, c, x1, y1, 0};
    v[3] = {u1, v1, c, x1, y1, 0};
    v[4] = {u0, v1, c, x0, y1, 0};
    v[5] = {u0, v0, c, x0, y0, 0};
    // The quad must be drawn before the matrices, viewport and framebuffer change back.
    Flush();
    // Restored before the projection, so that SetMatrix(1) sets the winding that fits the old
    // target.
    g_VerticalSign = savedSign;
    SetMatrix(2, saved[2]);
    SetMatrix(0, saved[0]);
    SetMatrix(1, saved[1]);
    SetViewport(g_Viewport[0], g_Viewport[1], g_Viewport[2], g_Viewport[3]);
    KN_BIND_FB(g_CurrentFramebuffer);
}

}  // namespace Graphics
