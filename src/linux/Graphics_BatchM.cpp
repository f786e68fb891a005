// The dynamic vertex batch, draw submission and vertex buffer objects.
#include <cstdlib>
#include <cstring>

#include "core/Console.h"
#include "core/Prefault.h"
#include "core/MemoryManager.h"
#include "linux/Graphics_InternalM.h"

namespace GraphicsInternal {
int g_Draws = 0;
int g_Clears = 0;
}  // namespace GraphicsInternal

using namespace GraphicsInternal;
using Graphics::kQuadSplitOrder;
using Graphics::kQuadSplits;
using Graphics::VertexStream;

namespace {
constexpr int kMaxBatchVerts = 16384;

struct Batch {
    uint8_t* buffer = nullptr;
    uint32_t capBytes = 0;
    int capVerts = 0;
    int kind = -1;
    CDeviceTexture* tex = nullptr;
    int formatId = 0;
    int stride = 0;
    int count = 0;
    int join = 0;
    int peak = 0;
    int frameVerts = 0;
    int flushes = 0;
    // An indexed triangle list: its indices, in the batch's own order.
    bool indexed = false;
    uint16_t* indices = nullptr;
    int indexCap = 0;
    int indexCount = 0;
    // Quads of four vertices each, drawn through the fixed index list of
    // their split.
    bool quads = false;
    int split = 0;
};
Batch s_b;

// Attribute arrays enabled by the last BindProgramForFormat.
int s_enabled[32];
int s_enabledCount = 0;

uint32_t NextPowerOfTwo(uint32_t v) {
    uint32_t p = 1;
    while (p < v && p != 0x80000000u) p <<= 1;
    return p < v ? v : p;
}

const GLVertexFormat* FindFormat(int id) {
    return g_Core.findVertexFormat ? g_Core.findVertexFormat(id) : nullptr;
}

// Built-in layouts: 16 and 24 as named; every other id without the custom
// bit is the 36-byte layout, with its own stride (an id below 36 would make
// GL read past each vertex).
int StrideOf(int formatId) {
    if (formatId & KN_VF_CUSTOM_BIT) {
        const GLVertexFormat* f = FindFormat(formatId);
        if (!f || f->stride <= 0) {
            g_pConsole->Output("Invalid vertex format: 0x%x\n", static_cast<unsigned>(formatId));
            return 1;
        }
        return f->stride;
    }
    if (formatId == 16 || formatId == 24) return formatId;
    return 36;
}

void DescribeElement(int type, GLVertexAttribDesc* d) {
    switch (type) {
        case 1: *d = {GL_FLOAT, 1, false, 0}; break;
        case 2: *d = {GL_FLOAT, 2, false, 0}; break;
        case 3: *d = {GL_FLOAT, 3, false, 0}; break;
        case 4: *d = {GL_FLOAT, 4, false, 0}; break;
        case 5: *d = {GL_UNSIGNED_BYTE, 4, true, 0}; break;
        case 6: *d = {GL_UNSIGNED_BYTE, 4, false, 0}; break;
        default: *d = {GL_FLOAT, 4, false, 0}; break;
    }
}

int UsageBit(int usage) {
    switch (usage) {
        case 1: return 1;
        case 2: return 2;
        case 4: return 4;
        case 3: return 8;
        default: return 0;
    }
}

void RepairJoin() {
    int m = s_b.join;
    if (s_b.kind != 5 || m <= 0) return;
    int first = m + ((m & 1) ? 3 : 2);     // first vertex of the joined strip
    if (s_b.count <= first) return;         // not written yet
    uint8_t* b = s_b.buffer;
    int st = s_b.stride;
    std::memcpy(b + m * st, b + (m - 1) * st, st);
    std::memcpy(b + (m + 1) * st, b + first * st, st);
    if (m & 1) std::memcpy(b + (m + 2) * st, b + first * st, st);
}

int BaseStage() {
    CShaderProgram* p = CurrentProgram();
    if (!p) return 0;
    return p->uBaseTexture >= 0 ? 0 : -1;
}

// Attribute pointers are client addresses, or offsets into the bound GL
// buffer (base 0); add in integers so an offset never counts as arithmetic
// on a null pointer.
void Pointer(int loc, int comps, GLenum type, bool norm, int stride, uintptr_t base, int offset) {
    if (loc < 0) return;
    g_GL->VertexAttribPointer(static_cast<GLuint>(loc), comps, type, norm ? GL_TRUE : GL_FALSE, stride,
                              reinterpret_cast<const void*>(base + static_cast<uintptr_t>(offset)));
}

void Enable(int loc) {
    if (loc < 0 || s_enabledCount >= 32) return;
    g_GL->EnableVertexAttribArray(static_cast<GLuint>(loc));
    s_enabled[s_enabledCount++] = loc;
}

// Software rasterisers process a draw's vertices in one pass, and a batch of
// tens of thousands of vertices runs far out of cache there (a 16384-vertex
// batch costs the main thread about twice what the same vertices cost in
// pieces of about a thousand). Lists of independent primitives are therefore
// sent in pieces of kPieceVerts, a multiple of 6 so that no point, line or
// triangle is cut: GL sees the same vertices in the same order, and the
// pixels are the same. Strips and fans depend on earlier vertices and go
// whole. Callers still see one draw and the batch limit is unchanged.
constexpr int kPieceVerts = 1020;
static_assert(kPieceVerts % 6 == 0, "a piece holds whole points, lines and triangles");

void DrawInPieces(GLenum mode, int count) {
    if (count <= kPieceVerts || (mode != GL_TRIANGLES && mode != GL_POINTS && mode != GL_LINES)) {
        g_GL->DrawArrays(mode, 0, count);
        return;
    }
    for (int first = 0; first < count; first += kPieceVerts)
        g_GL->DrawArrays(mode, first, count - first < kPieceVerts ? count - first : kPieceVerts);
}

// Indexed triangle lists go in pieces of whole triangles for the same reason.
// `indices` is a client address or an offset into the bound index buffer.
void DrawIndexedInPieces(GLenum mode, uintptr_t indices, int count) {
    for (int first = 0; first < count; first += kPieceVerts)
        g_GL->DrawElements(mode, count - first < kPieceVerts ? count - first : kPieceVerts, GL_UNSIGNED_SHORT,
                           reinterpret_cast<const void*>(indices + sizeof(uint16_t) * static_cast<uintptr_t>(first)));
}

// The fixed index lists of the quad batch, one per split, one after another:
// quad q of split s is the triangles 4q + kQuadSplitOrder[s][0..5], the same
// two triangles, vertex for vertex, as the six-vertex list of that split.
// Made once, enough for a full batch.
constexpr int kQuadIndexCount = kMaxBatchVerts / 4 * 6;
const uint16_t* QuadIndices() {
    static uint16_t* list = [] {
        auto* l = static_cast<uint16_t*>(KN_ALLOC(sizeof(uint16_t) * size_t(kQuadIndexCount) * kQuadSplits));
        for (int s = 0; s < kQuadSplits; ++s)
            for (int q = 0; q < kMaxBatchVerts / 4; ++q)
                for (int k = 0; k < 6; ++k)
                    l[s * kQuadIndexCount + 6 * q + k] = static_cast<uint16_t>(4 * q + kQuadSplitOrder[s][k]);
        return l;
    }();
    return list;
}

// ---- Streaming batches through GL buffers ----------------------------------
// Each flush copies the batch's vertices (and an indexed list's indices) into
// a ring of GL buffer storage. A write never waits for the GPU: the range
// written is past everything drawn from since the last wrap, and at a wrap the
// storage is orphaned (given up to the draws still reading it) for a fresh one.
// Quad indices live in a buffer of their own, filled once.
constexpr uint32_t kRingBytes = 4u << 20;
constexpr uint32_t kRingAlign = 64;

struct StreamRing {
    GLenum target;
    GLuint name = 0;
    uint32_t cap = 0;
    uint32_t used = 0;
};
StreamRing s_vertexRing{GL_ARRAY_BUFFER};
StreamRing s_indexRing{GL_ELEMENT_ARRAY_BUFFER};
GLuint s_quadIndexBuffer = 0;
// The GL table the buffers above were made through: names from another table
// (a test's recorder, a context made since) mean nothing to the current one.
const GLApi* s_streamOwner = nullptr;

// Client memory by default: a software rasteriser reads client arrays in
// place, where streaming costs its main thread a copy (measured per frame of
// 10,000 sprites under llvmpipe); the buffer ways are there for drivers that
// copy client arrays themselves.
VertexStream ModeFromEnvironment() {
    const char* v = std::getenv("KN_GL_VERTEX_STREAM");
    if (v && !std::strcmp(v, "map")) return VertexStream::Map;
    if (v && !std::strcmp(v, "subdata")) return VertexStream::SubData;
    return VertexStream::Client;
}
KN_STARTUP_WRITTEN VertexStream s_streamMode = ModeFromEnvironment();

// Deletes the stream buffers through the table that made them.
void DropStreamBuffers() {
    if (s_streamOwner) {
        const GLuint names[3] = {s_vertexRing.name, s_indexRing.name, s_quadIndexBuffer};
        for (GLuint n : names)
            if (n) s_streamOwner->DeleteBuffers(1, &n);
    }
    s_vertexRing.name = s_indexRing.name = s_quadIndexBuffer = 0;
    s_vertexRing.cap = s_vertexRing.used = s_indexRing.cap = s_indexRing.used = 0;
    s_streamOwner = nullptr;
}

bool Streaming() {
    if (s_streamMode == VertexStream::Client || !g_GLCaps.vbos) return false;
    if (s_streamOwner != g_GL) {
        DropStreamBuffers();
        s_streamOwner = g_GL;
    }
    return true;
}

// Copies size bytes to the ring and leaves it bound; answers their offset.
uintptr_t StreamUpload(StreamRing& r, const void* data, uint32_t size) {
    if (!r.name) g_GL->GenBuffers(1, &r.name);
    g_GL->BindBuffer(r.target, r.name);
    uint32_t at = (r.used + kRingAlign - 1) & ~(kRingAlign - 1);
    if (size > r.cap || at > r.cap || size > r.cap - at) {
        if (size > r.cap) r.cap = size > kRingBytes ? NextPowerOfTwo(size) : kRingBytes;
        g_GL->BufferData(r.target, static_cast<GLsizeiptr>(r.cap), nullptr, GL_STREAM_DRAW);
        at = 0;
    }
    bool written = false;
    if (s_streamMode == VertexStream::Map && g_GLCaps.mapBufferRange) {
        void* p = g_GL->MapBufferRange(r.target, static_cast<GLintptr>(at), static_cast<GLsizeiptr>(size),
                                       GL_MAP_WRITE_BIT | GL_MAP_UNSYNCHRONIZED_BIT | GL_MAP_INVALIDATE_RANGE_BIT);
        if (p) {
            std::memcpy(p, data, size);
            // False when the storage was lost while mapped: write it again.
            written = g_GL->UnmapBuffer(r.target) == GL_TRUE;
        }
    }
    if (!written) g_GL->BufferSubData(r.target, static_cast<GLintptr>(at), static_cast<GLsizeiptr>(size), data);
    r.used = at + size;
    return at;
}

// Binds the quad index buffer (filling it on first use); answers the offset
// of the split's list.
uintptr_t BindQuadIndices(int split) {
    if (!s_quadIndexBuffer) {
        g_GL->GenBuffers(1, &s_quadIndexBuffer);
        g_GL->BindBuffer(GL_ELEMENT_ARRAY_BUFFER, s_quadIndexBuffer);
        g_GL->BufferData(GL_ELEMENT_ARRAY_BUFFER,
                         static_cast<GLsizeiptr>(sizeof(uint16_t) * size_t(kQuadIndexCount) * kQuadSplits),
                         QuadIndices(), GL_STATIC_DRAW);
    } else {
        g_GL->BindBuffer(GL_ELEMENT_ARRAY_BUFFER, s_quadIndexBuffer);
    }
    return sizeof(uint16_t) * static_cast<uintptr_t>(kQuadIndexCount) * static_cast<uintptr_t>(split);
}

// Draws the open batch: from client memory, or streamed.
void SubmitBatch() {
    const int quadVerts = s_b.count / 4 * 6;
    const bool stream = Streaming();
    const uintptr_t verts =
        stream ? StreamUpload(s_vertexRing, s_b.buffer, static_cast<uint32_t>(s_b.count) * static_cast<uint32_t>(s_b.stride))
               : reinterpret_cast<uintptr_t>(s_b.buffer);
    if (s_b.quads) {
        // A quad batch counts its six list vertices a quad, as it drew them
        // before the shared indices.
        const uintptr_t idx = stream ? BindQuadIndices(s_b.split)
                                     : reinterpret_cast<uintptr_t>(QuadIndices() + size_t(kQuadIndexCount) * s_b.split);
        DrawArrays(s_b.kind, quadVerts, verts, s_b.formatId, idx, quadVerts);
    } else if (s_b.indexed) {
        const uintptr_t idx =
            stream ? StreamUpload(s_indexRing, s_b.indices, sizeof(uint16_t) * static_cast<uint32_t>(s_b.indexCount))
                   : reinterpret_cast<uintptr_t>(s_b.indices);
        DrawArrays(s_b.kind, s_b.count, verts, s_b.formatId, idx, s_b.indexCount);
    } else {
        DrawArrays(s_b.kind, s_b.count, verts, s_b.formatId);
    }
    if (stream) {
        // Other drawing (overlays, user vertex buffers) may use client arrays.
        g_GL->BindBuffer(GL_ARRAY_BUFFER, 0);
        if (s_b.quads || s_b.indexed) g_GL->BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    }
}

const GLVertexElement* MatchElement(const GLVertexFormat* f, int usage, int usageIndex, GLVertexAttribDesc* desc) {
    int seen = 0;
    for (int i = 0; i < f->elementCount; ++i) {
        if (f->elements[i].usage != usage) continue;
        if (seen++ == usageIndex) {
            if (f->attribs) *desc = f->attribs[i];
            else DescribeElement(f->elements[i].type, desc);
            return &f->elements[i];
        }
    }
    return nullptr;
}
}  // namespace

namespace GraphicsInternal {

void ForgetBatchTexture(CDeviceTexture* tex) {
    if (s_b.tex == tex) {
        // Pending vertices of a texture being destroyed cannot be drawn with it.
        if (s_b.kind != -1 && s_b.count > 0) Graphics::Flush();
        s_b.tex = nullptr;
    }
}

CShaderProgram* BindProgramForFormat(int formatId) {
    s_enabledCount = 0;
    const GLVertexFormat* custom = nullptr;
    int usage = 0;
    if (formatId & KN_VF_CUSTOM_BIT) {
        custom = FindFormat(formatId);
        if (custom)
            for (int i = 0; i < custom->elementCount; ++i) usage |= UsageBit(custom->elements[i].usage);
    } else if (formatId == 16) {
        usage = 3;
    } else if (formatId == 24) {
        usage = 7;
    } else {
        usage = 15;
    }
    CShaderProgram* p = CurrentProgram();
    bool lit = false;
    int lightCount = 1;
    if (p) {
        if (p->program < 0) return nullptr;
        UseProgramGL(p->program);
    } else {
        int variant = (g_RS.fog ? 1 : 0) + (g_RS.alphaTest ? 2 : 0);
        int handle = -1;
        if (usage == 15) {
            if (g_RS.lighting) {
                int exp;
                if (g_LightCount <= 1) exp = 0, lightCount = 1;
                else if (g_LightCount == 2) exp = 1, lightCount = 2;
                else if (g_LightCount <= 4) exp = 2, lightCount = 4;
                else exp = 3, lightCount = 8;
                handle = BuiltinProgram(12 + exp * 4 + variant);
                lit = true;
            } else {
                handle = BuiltinProgram(8 + variant);
            }
        } else if (usage == 7) {
            handle = BuiltinProgram(4 + variant);
        } else if (usage == 3) {
            handle = BuiltinProgram(variant);
        } else {
            return nullptr;
        }
        p = Graphics::GetProgram(handle);
        if (!p || p->program < 0) return nullptr;
        UseProgramGL(p->program);
    }
    // The five matrices follow the matrix counter, for user programs as well:
    // a shader made current after the last matrix change still gets them.
    if (p->matrixCounter != g_MatrixCounter && p->uMatrices >= 0) {
        g_GL->UniformMatrix4fv(p->uMatrices, 5, GL_FALSE, &g_Matrices[0][0]);
        p->matrixCounter = g_MatrixCounter;
    }
    if (g_RS.fog) UploadFogUniforms(p);
    else {
        if (p->uVSFogEnabled >= 0) g_GL->Uniform1i(p->uVSFogEnabled, 0);
        if (p->uPSFogEnabled >= 0) g_GL->Uniform1i(p->uPSFogEnabled, 0);
    }
    if (p->uAlphaTestEnabled >= 0) g_GL->Uniform1i(p->uAlphaTestEnabled, g_RS.alphaTest ? 1 : 0);
    if (g_RS.alphaTest && p->uAlphaRefValue >= 0) g_GL->Uniform1f(p->uAlphaRefValue, g_RS.alphaRef / 255.f);
    if (lit) UploadLightUniforms(p, lightCount);

    if (custom && p->attribLocations) {
        for (int a = 0; a < p->attribCount; ++a) {
            if (p->attribLocations[a] < 0) continue;
            GLVertexAttribDesc d;
            if (MatchElement(custom, p->attribUsages[a], p->attribUsageIndices[a], &d)) Enable(p->attribLocations[a]);
        }
    } else {
        if (usage & 1) Enable(p->aPosition);
        if (usage & 8) Enable(p->aNormal);
        if (usage & 2) Enable(p->aColour);
        if (usage & 4) Enable(p->aTexCoord);
    }
    return p;
}

void DrawArrays(int kind, int count, uintptr_t vertices, int formatId, uintptr_t indices, int indexCount) {
    GLenum mode;
    bool counted = true;
    switch (kind) {
        case 1: mode = GL_POINTS; break;
        case 2: mode = GL_LINES, counted = false; break;
        case 3: mode = GL_LINE_STRIP, counted = false; break;
        case 4: mode = GL_TRIANGLES; break;
        case 5: mode = GL_TRIANGLE_STRIP; break;
        case 6: mode = GL_TRIANGLE_FAN; break;
        default: mode = GL_TRIANGLES, counted = false; break;
    }
    if (counted) s_b.frameVerts += count;
    CShaderProgram* p = BindProgramForFormat(formatId);
    if (!p) return;
    const uintptr_t base = vertices;
    if (formatId & KN_VF_CUSTOM_BIT) {
        const GLVertexFormat* f = FindFormat(formatId);
        if (f) {
            int stride = f->stride;
            if (p->attribLocations) {
                for (int a = 0; a < p->attribCount; ++a) {
                    if (p->attribLocations[a] < 0) continue;
                    GLVertexAttribDesc d;
                    const GLVertexElement* e = MatchElement(f, p->attribUsages[a], p->attribUsageIndices[a], &d);
                    if (e) Pointer(p->attribLocations[a], d.components, d.glType, d.normalised, stride, base, e->offset);
                }
            } else {
                // Last to first, so that the first element of a usage wins.
                for (int i = f->elementCount - 1; i >= 0; --i) {
                    const GLVertexElement& e = f->elements[i];
                    int loc;
                    switch (e.usage) {
                        case 1: loc = p->aPosition; break;
                        case 2: loc = p->aColour; break;
                        case 3: loc = p->aNormal; break;
                        case 4: loc = p->aTexCoord; break;
                        default: continue;
                    }
                    GLVertexAttribDesc d;
                    if (f->attribs) d = f->attribs[i];
                    else DescribeElement(e.type, &d);
                    Pointer(loc, d.components, d.glType, d.normalised, stride, base, e.offset);
                }
            }
        }
    } else if (formatId == 16) {
        Pointer(p->aPosition, 3, GL_FLOAT, false, 16, base, 0);
        Pointer(p->aColour, 4, GL_UNSIGNED_BYTE, true, 16, base, 12);
    } else if (formatId == 24) {
        Pointer(p->aTexCoord, 2, GL_FLOAT, false, 24, base, 0);
        Pointer(p->aColour, 4, GL_UNSIGNED_BYTE, true, 24, base, 8);
        Pointer(p->aPosition, 3, GL_FLOAT, false, 24, base, 12);
    } else {
        Pointer(p->aPosition, 3, GL_FLOAT, false, 36, base, 0);
        Pointer(p->aNormal, 3, GL_FLOAT, false, 36, base, 12);
        Pointer(p->aColour, 4, GL_UNSIGNED_BYTE, true, 36, base, 24);
        Pointer(p->aTexCoord, 2, GL_FLOAT, false, 36, base, 28);
    }
    int stages = p->samplerCount < 8 ? p->samplerCount : 8;
    if (stages < 1) stages = 1;
    for (int s = 0; s < stages; ++s) {
        if (!g_StageRebind[s]) continue;
        g_StageRebind[s] = false;
        BindRaw(s, g_StageTex[s]);
    }
    if (indexCount > 0) DrawIndexedInPieces(mode, indices, indexCount);
    else DrawInPieces(mode, count);
    ++g_Draws;  // one submission however many pieces it took
    for (int i = 0; i < s_enabledCount; ++i) g_GL->DisableVertexAttribArray(static_cast<GLuint>(s_enabled[i]));
    s_enabledCount = 0;
}

}  // namespace GraphicsInternal

namespace {
// Room for `count` more vertices at the end of the open batch, its memory
// grown (to a power of two) to hold at least `roomVerts` in all; their place.
// Null, with nothing changed, for a size beyond what the batch can address.
uint8_t* TakeBatchVerts(int count, int64_t roomVerts) {
    const uint64_t needed = static_cast<uint64_t>(roomVerts) * static_cast<uint64_t>(s_b.stride);
    if (needed > 0x80000000u) return nullptr;
    if (needed > s_b.capBytes) {
        s_b.capBytes = NextPowerOfTwo(static_cast<uint32_t>(needed));
        s_b.buffer = static_cast<uint8_t*>(KN_REALLOC(s_b.buffer, s_b.capBytes));
    }
    s_b.capVerts = static_cast<int>(s_b.capBytes / static_cast<uint32_t>(s_b.stride));
    uint8_t* p = s_b.buffer + static_cast<size_t>(s_b.count) * s_b.stride;
    s_b.count += count;
    return p;
}
}  // namespace

namespace Graphics {

void* AllocVerts(int kind, CDeviceTexture* tex, int formatId, int count) {
    if (count < 0) count = 0;
    // A request no caller can mean (over a gigabyte of vertices) gets nothing
    // rather than a buffer whose size wrapped around.
    if (count > (1 << 24)) return nullptr;
    int n = s_b.count;
    int keep = n;
    bool dirty = g_Core.stateDirty && g_Core.stateDirty();
    bool append = s_b.kind == kind && !s_b.indexed && !s_b.quads && s_b.tex == tex && s_b.formatId == formatId && kind != 3 &&
                  kind != 6 && n + count <= s_b.capVerts - 3 && !dirty && !g_PendingSwitch;
    if (!append) {
        Flush();
        s_b.kind = kind;
        s_b.indexed = false;
        s_b.quads = false;
        s_b.tex = tex;
        s_b.formatId = formatId;
        s_b.stride = StrideOf(formatId);
        s_b.capVerts = static_cast<int>(s_b.capBytes / static_cast<uint32_t>(s_b.stride));
        keep = (n + count > s_b.capVerts && n + count <= kMaxBatchVerts) ? n : 0;
        s_b.count = 0;
    }
    RepairJoin();
    if (kind == 5 && s_b.count > 0) {
        s_b.join = s_b.count;
        int extra = (s_b.count & 1) ? 3 : 2;
        s_b.count += extra;
        keep += extra;
    }
    // A batch opened because the last one ran out of room grows to hold
    // both, so that the next frame's run of the same draws fits in one.
    return TakeBatchVerts(count, append ? int64_t(s_b.count) + count : int64_t(keep) + count);
}

namespace {
// Keeps the open triangle-list batch when it is of the same form (indexed, or
// quads of the same split), texture and format, has room for `count` more
// vertices and no state changed since; otherwise flushes it and opens an
// empty one.
void OpenListBatch(CDeviceTexture* tex, int formatId, bool indexed, bool quads, int split, int count) {
    const bool dirty = g_Core.stateDirty && g_Core.stateDirty();
    if (s_b.kind == 4 && s_b.indexed == indexed && s_b.quads == quads && s_b.split == split && s_b.tex == tex &&
        s_b.formatId == formatId && s_b.count + count <= kMaxBatchVerts && !dirty && !g_PendingSwitch)
        return;
    Flush();
    s_b.kind = 4;
    s_b.indexed = indexed;
    s_b.quads = quads;
    s_b.split = split;
    s_b.tex = tex;
    s_b.formatId = formatId;
    s_b.stride = StrideOf(formatId);
    s_b.count = 0;
    s_b.indexCount = 0;
}
}  // namespace

void* AllocIndexedVerts(CDeviceTexture* tex, int formatId, int vertexCount, int indexCount, uint16_t** indices,
                        int* base) {
    // Every index of a batch must reach its vertex in 16 bits.
    static_assert(kMaxBatchVerts <= 65536, "batch places fit the index type");
    if (vertexCount <= 0 || indexCount <= 0 || vertexCount > kMaxBatchVerts || indexCount > (1 << 24)) return nullptr;
    OpenListBatch(tex, formatId, true, false, 0, vertexCount);
    uint8_t* v = TakeBatchVerts(vertexCount, int64_t(s_b.count) + vertexCount);
    if (!v) return nullptr;
    if (s_b.indexCount + indexCount > s_b.indexCap) {
        s_b.indexCap = static_cast<int>(NextPowerOfTwo(static_cast<uint32_t>(s_b.indexCount + indexCount)));
        s_b.indices = static_cast<uint16_t*>(KN_REALLOC(s_b.indices, sizeof(uint16_t) * size_t(s_b.indexCap)));
    }
    *indices = s_b.indices + s_b.indexCount;
    *base = s_b.count - vertexCount;
    s_b.indexCount += indexCount;
    return v;
}

void* AllocQuads(CDeviceTexture* tex, int formatId, int quads, int split) {
    if (quads <= 0 || quads > kMaxBatchVerts / 4 || split < 0 || split >= kQuadSplits) return nullptr;
    OpenListBatch(tex, formatId, false, true, split, 4 * quads);
    return TakeBatchVerts(4 * quads, int64_t(s_b.count) + 4 * quads);
}

void ReturnVerts(int n) {
    // Indices may already name the vertices of an indexed list: they stay.
    if (n <= 0 || s_b.indexed) return;
    s_b.count = n > s_b.count ? 0 : s_b.count - n;
}

void Flush() {
    if (s_b.kind != -1) {
        if (s_b.count > s_b.peak) s_b.peak = s_b.count;
        RepairJoin();
        if (g_GL) {
            int stage = BaseStage();
            if (stage >= 0) SetTexture(stage, s_b.tex);
            if (s_b.count > 0 && (!s_b.indexed || s_b.indexCount > 0)) SubmitBatch();
        }
        s_b.kind = -1;
        s_b.indexed = false;
        s_b.quads = false;
        s_b.indexCount = 0;
        s_b.count = 0;
        s_b.join = 0;
        ++s_b.flushes;
    }
    if (g_Core.flushState) g_Core.flushState();
    ApplyPendingProgram();
}

void ResetBatch() {
    s_b.kind = -1;
    s_b.indexed = false;
    s_b.indexCount = 0;
    s_b.count = 0;
    s_b.join = 0;
    s_b.frameVerts = 0;
}

VertexStream GetVertexStream() { return s_streamMode; }
void SetVertexStream(VertexStream mode) { s_streamMode = mode; }

void FreeStreamBuffers() { DropStreamBuffers(); }

int GetMaxBatchVerts() { return kMaxBatchVerts; }
int GetMaxBatchBytes() { return kMaxBatchVerts * 36; }
bool CanUseVertexBufferObjects() { return true; }

BatchStats GetBatchStats() { return {s_b.frameVerts, s_b.flushes, s_b.peak, g_Draws, g_BindCount, g_Clears}; }

void BuildVertexFormatAttributes(GLVertexFormat* f) {
    if (!f) return;
    FreeVertexFormatAttributes(f);
    if (f->elementCount <= 0) return;
    f->attribs = static_cast<GLVertexAttribDesc*>(KN_CALLOC(sizeof(GLVertexAttribDesc) * f->elementCount));
    int counters[8] = {};
    for (int i = 0; i < f->elementCount; ++i) {
        DescribeElement(f->elements[i].type, &f->attribs[i]);
        int u = f->elements[i].usage;
        int slot = (u >= 0 && u < 8) ? u : 7;
        f->attribs[i].usageIndex = counters[slot]++;
    }
}

void FreeVertexFormatAttributes(GLVertexFormat* f) {
    if (!f) return;
    if (f->attribs) KN_FREE(f->attribs);
    f->attribs = nullptr;
}

bool CreateVertexBufferObject(CVertexBufferObject* vbo, int formatId, int vertexCount, int usage) {
    vbo->formatId = formatId;
    if (formatId & KN_VF_CUSTOM_BIT) {
        const GLVertexFormat* f = FindFormat(formatId);
        if (f && f->stride > 0) vbo->stride = f->stride;
        else {
            g_pConsole->Output("Invalid vertex format: 0x%x\n", static_cast<unsigned>(formatId));
            vbo->stride = 1;
        }
    } else {
        vbo->stride = formatId;
    }
    vbo->vertexCount = vertexCount;
    vbo->usage = usage;
    vbo->reserved = 0;
    if (!g_GLCaps.vbos || !g_GL) return false;
    DeleteVertexBufferObject(vbo);
    vbo->glBuffer = static_cast<uint32_t*>(KN_ALLOC(sizeof(uint32_t)));
    GLuint name = 0;
    g_GL->GenBuffers(1, &name);
    *vbo->glBuffer = name;
    return true;
}

void UploadVertexBufferObject(CVertexBufferObject* vbo, const void* data, uint32_t size) {
    if (!g_GLCaps.vbos || !vbo->glBuffer || !g_GL) return;
    g_GL->BindBuffer(GL_ARRAY_BUFFER, *vbo->glBuffer);
    g_GL->BufferData(GL_ARRAY_BUFFER, size, data, (vbo->usage & 2) ? GL_STREAM_DRAW : GL_STATIC_DRAW);
    g_GL->BindBuffer(GL_ARRAY_BUFFER, 0);
}

bool HasVertexBufferObject(const CVertexBufferObject* vbo) { return g_GLCaps.vbos && vbo->glBuffer != nullptr; }

void DeleteVertexBufferObject(CVertexBufferObject* vbo) {
    if (!vbo->glBuffer) return;
    if (g_GL) {
        GLuint name = *vbo->glBuffer;
        g_GL->DeleteBuffers(1, &name);
    }
    KN_FREE(vbo->glBuffer);
    vbo->glBuffer = nullptr;
}

void SubmitVertexBuffer(int kind, int vertexCount, int formatId, CDeviceTexture* tex, CVertexBufferObject* vbo) {
    if (vertexCount <= 0 || !vbo || !vbo->glBuffer || !g_GL) return;
    Flush();
    int stage = BaseStage();
    if (stage >= 0) SetTexture(stage, tex);
    g_GL->BindBuffer(GL_ARRAY_BUFFER, *vbo->glBuffer);
    DrawArrays(kind, vertexCount, 0, formatId);
    g_GL->BindBuffer(GL_ARRAY_BUFFER, 0);
}

}  // namespace Graphics

bool CVertexBufferObject::Create(int fmt, int count, int usageFlags) {
    return Graphics::CreateVertexBufferObject(this, fmt, count, usageFlags);
}
void CVertexBufferObject::Upload(const void* bytes, uint32_t size) {
    Graphics::UploadVertexBufferObject(this, bytes, size);
}
bool CVertexBufferObject::IsValid() const { return Graphics::HasVertexBufferObject(this); }
void CVertexBufferObject::Delete() { Graphics::DeleteVertexBufferObject(this); }
