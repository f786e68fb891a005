// Binary buffers made from, or filled from, the vertices of a vertex buffer:
// buffer_create_from_vertex_buffer(_ext) and buffer_copy_from_vertex_buffer.
// Vertex ranges are clamped to the vertices written and every byte count is
// checked against the vertex data before anything is copied.
#include <algorithm>
#include <cstdint>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "data/Buffer_Manager.h"
#include "core/IBuffer.h"
#include "graphics/Buffer_Vertex.h"
#include "graphics/VertexFormat.h"

namespace {

// Parameter list shared by the three builtins, which keeps their signatures identical for the
// table at the end. Each body validates its script arguments, turns the vertex buffer into a
// Vertices view through Of, then copies a whole-vertex range out of it. The two instance
// parameters stay unnamed because no body uses them.
#define VC_ARGS RValue &result, CInstance *, CInstance *, int32_t argc, RValue *args

// A vertex buffer's written vertices: data, stride and count, all in range.
struct Vertices {
    const uint8_t* data = nullptr;
    int64_t stride = 0;
    int64_t count = 0;
};

// Argument 0 is the vertex buffer in all three builtins. Callers must test the result for null
// before using it.
CVertexBuffer* VertexBufferArg(const RValue* args) {
    return VertexBuffer_Get(Arg_GetRefValidated(args, 0, REFTYPE_VERTEX_BUFFER, nullptr, true, false));
}

// The whole vertices the buffer holds (count limited by the bytes written).
Vertices Of(const CVertexBuffer* b, const CVertexFormat* f) {
    Vertices v;
    // Also keeps a zero stride out of the division below. The default Vertices returned here has
    // null data and count 0, which is what the callers test for.
    if (!b || !f || f->stride <= 0) return v;
    v.data = b->data;
    v.stride = f->stride;
    // With vertexCount 10, writeOffset 100 and stride 12, 100 / 12 gives 8, so 8 vertices count
    // and the 4 trailing bytes are ignored.
    v.count = std::min<int64_t>(b->vertexCount, int64_t(b->writeOffset) / f->stride);
    return v;
}

// A new buffer holding count vertices from first; -1 (with the error) when
// it cannot be made.
int32_t MakeBuffer(const char* name, const Vertices& v, int64_t first, int64_t count, int32_t kind, int32_t alignment) {
    // Multiplied in 64 bits so that a size above INT32_MAX is noticed instead of wrapping. Such a
    // size leaves the handle at -1 and ends in the same error as a failed creation.
    const int64_t bytes = count * v.stride;
    const int32_t handle = bytes <= INT32_MAX ? Buffer_Create(int32_t(bytes), kind, alignment) : -1;
    IBuffer* buffer = handle >= 0 ? Buffer_Get(handle) : nullptr;
    if (!buffer) {
        Error_Raise("%s: Error occurred created buffer", name);
        return -1;
    }
    // With 10 vertices of stride 12, first 2 and count 5, this passes a source size of 120, a
    // source offset of 24, 60 bytes and destination offset 0. The destination was created with
    // exactly that many bytes.
    Buffer_CopyFromMemory(buffer, v.data, int32_t(v.count * v.stride), int32_t(first * v.stride), int32_t(bytes), 0,
                          false, false, false);
    return handle;
}

// The checks both create forms share; null after a raised error.
const CVertexBuffer* CreateChecks(const char* name, const RValue* args, int32_t* alignment) {
    const CVertexBuffer* b = VertexBufferArg(args);
    if (!b) {
        Error_Raise("%s: Specified vertex buffer doesn't exist.", name);
        return nullptr;
    }
    if (b->frozen) {
        Error_Raise("%s: Can't create buffer from frozen vertex buffer.", name);
        return nullptr;
    }
    // A format id that finds no format is reported as an empty buffer too, since without a stride
    // no vertex can be measured.
    if (b->vertexCount == 0 || !b->data || !VertexFormat_Find(b->formatId)) {
        Error_Raise("%s: Can't create buffer from empty vertex buffer.", name);
        return nullptr;
    }
    *alignment = Arg_GetInt32(args, 2);
    // Both ends are allowed, and powers of two are not required: 3 passes.
    if (*alignment < 1 || *alignment > 1024) {
        Error_Raise("%s: Illegal alignment size", name);
        return nullptr;
    }
    return b;
}

void F_BufferCreateFromVertexBuffer(VC_ARGS) {
    const char* kName = "buffer_create_from_vertex_buffer";
    // Set first so that every early return answers -1; only a valid handle replaces it with a
    // buffer reference.
    RValue_InitReal(&result, -1);
    if (argc < 3) return;
    int32_t alignment = 1;
    const CVertexBuffer* b = CreateChecks(kName, args, &alignment);
    if (!b) return;
    const Vertices v = Of(b, VertexFormat_Find(b->formatId));
    // Still needed after CreateChecks: vertexCount 1 with 8 bytes written at stride 12 passes
    // there but holds no whole vertex.
    if (v.count <= 0) {
        Error_Raise("%s: Can't create buffer from empty vertex buffer.", kName);
        return;
    }
    const int32_t h = MakeBuffer(kName, v, 0, v.count, Arg_GetInt32(args, 1), alignment);
    if (h >= 0) RValue_InitRef(&result, REFTYPE_BUFFER, h);
}

void F_BufferCreateFromVertexBufferExt(VC_ARGS) {
    const char* kName = "buffer_create_from_vertex_buffer_ext";
    RValue_InitReal(&result, -1);
    if (argc < 5) return;
    int32_t alignment = 1;
    const CVertexBuffer* b = CreateChecks(kName, args, &alignment);
    if (!b) return;
    const int64_t first = Arg_GetInt64(args, 3), count = Arg_GetInt64(args, 4);
    if (count < 1) {
        Error_Raise("%s: Specified number of verts invalid.", kName);
        return;
    }
    // Tests against the declared vertex count; the whole vertices actually written are tested
    // separately below, with a different message.
    if (first < 0 || first >= int64_t(b->vertexCount)) {
        Error_Raise("%s: Specified start vertex out of range.", kName);
        return;
    }
    const Vertices v = Of(b, VertexFormat_Find(b->formatId));
    if (!v.data || first >= v.count) {
        Error_Raise("%s: vertex format is invalid.", kName);
        return;
    }
    // Subtracting first from v.count, rather than adding count to first, cannot overflow for a
    // huge count. With 8 vertices, first 5 and count 10, 3 are copied; the checks above guarantee
    // at least 1.
    const int32_t h = MakeBuffer(kName, v, first, std::min(count, v.count - first), Arg_GetInt32(args, 1), alignment);
    if (h >= 0) RValue_InitRef(&result, REFTYPE_BUFFER, h);
}

void F_BufferCopyFromVertexBuffer(VC_ARGS) {
    const char* kName = "buffer_copy_from_vertex_buffer";
    // Stays undefined on success as well. The arguments are ordered differently from the create
    // forms: first vertex, vertex count, destination, then byte offset.
    RValue_InitUndefined(&result);
    if (argc < 5) return;
    const CVertexBuffer* b = VertexBufferArg(args);
    if (!b) return Error_Raise("%s: Illegal Vertex Buffer Index", kName);
    if (b->frozen) return Error_Raise("%s: Can't copy from frozen vertex buffer.", kName);
    // The format is not looked up here, unlike in CreateChecks; a missing one makes Of return null
    // data and is reported as an invalid format further down.
    if (b->vertexCount == 0 || !b->data) return Error_Raise("%s: Can't copy from empty vertex buffer.", kName);
    const int64_t first = Arg_GetInt64(args, 1), count = Arg_GetInt64(args, 2);
    if (count < 1) return Error_Raise("%s: Specified number of verts invalid.", kName);
    if (first < 0 || first >= int64_t(b->vertexCount)) return Error_Raise("%s: Specified start vertex out of range.", kName);
    const Vertices v = Of(b, VertexFormat_Find(b->formatId));
    if (!v.data || first >= v.count) return Error_Raise("%s: vertex format is invalid.", kName);
    IBuffer* dest = Buffer_Get(Arg_GetRefValidated(args, 3, REFTYPE_BUFFER, nullptr, true, false));
    if (!dest) return Error_Raise("%s: Illegal Destination Buffer Index", kName);
    const int64_t bytes = std::min(count, v.count - first) * v.stride;
    const int64_t destOffset = Arg_GetInt64(args, 4);
    // Leaves without raising an error. The whole source size must fit in 32 bits even for a short
    // range, because it is passed to the copy along with the range.
    if (bytes > INT32_MAX || v.count * v.stride > INT32_MAX || destOffset < 0 || destOffset > INT32_MAX) return;
    Buffer_CopyFromMemory(dest, v.data, int32_t(v.count * v.stride), int32_t(first * v.stride), int32_t(bytes),
                          int32_t(destOffset), dest->m_kind == BUFFER_GROW || dest->m_size == 0,
                          dest->m_kind == BUFFER_WRAP, false);
}

// These names are what scripts call; the kName strings only feed error messages, so a rename has
// to change both.
const BuiltinImpl kBufferVertexCopyImpls[] = {
    {"buffer_create_from_vertex_buffer", F_BufferCreateFromVertexBuffer},
    {"buffer_create_from_vertex_buffer_ext", F_BufferCreateFromVertexBufferExt},
    {"buffer_copy_from_vertex_buffer", F_BufferCopyFromVertexBuffer},
};

}  // namespace

void BufferVertexCopy_ProvideBuiltins() { Builtin_Provide(kBufferVertexCopyImpls); }
