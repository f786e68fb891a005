// The vertex-buffer builtins, registered after the buffer builtins in the
// "Buffers.." family.
// Rows give each name with its registered argument count (-1: any) in
// registration order; handlers are matched to them by name (Builtin_Provide).
// The buffer table and both vertex builders live here as well.
#include "game/Run_ReleaseMode.h"
#include "graphics/Buffer_Vertex.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "graphics/BinaryBufferView.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/VertexFormat.h"
#include "game/Run_Functions.h"
#include "game/Run_ReleaseMode.h"

// Lets scripts build, fill, draw and freeze vertex buffers held in one table, where the slot index
// is the script's handle. vertex_begin opens a buffer, the element calls append to it, and
// vertex_end closes it and publishes the format that submit and freeze look up; fills from binary
// or other vertex buffers reach the same closed state in one copy. The element calls have a
// checked and a fast form, swapped by name at run time. An unfrozen buffer keeps its bytes in
// memory and is drawn through vertex batches, while freezing moves them to a GPU object and frees
// the memory copy.
void VertexBuffer_RegisterBuiltins() {
    // The two update rows carry -1 because they take three to five arguments; their handlers test
    // the count themselves.
    static const BuiltinRow kRows[] = {
        {"vertex_create_buffer", 0}, {"vertex_create_buffer_ext", 1}, {"vertex_delete_buffer", 1},
        {"vertex_begin", 2}, {"vertex_end", 1}, {"vertex_position", 3}, {"vertex_position_3d", 4},
        {"vertex_colour", 3}, {"vertex_color", 3}, {"vertex_argb", 2}, {"vertex_texcoord", 3},
        {"vertex_normal", 4}, {"vertex_float1", 2}, {"vertex_float2", 3}, {"vertex_float3", 4},
        {"vertex_float4", 5}, {"vertex_ubyte4", 5}, {"vertex_submit", 3}, {"vertex_freeze", 1},
        {"vertex_get_number", 1}, {"vertex_get_buffer_size", 1}, {"vertex_create_buffer_from_buffer", 2},
        {"vertex_create_buffer_from_buffer_ext", 4}, {"vertex_update_buffer_from_buffer", -1},
        {"vertex_update_buffer_from_vertex", -1},
    };
    Builtin_RegisterRows(kRows);
}

// ---- The table, the builders and their handlers --------------------------------------

namespace {

// Owns the buffers through raw pointers, so entries must go through VertexBuffer_Delete or
// VertexBuffer_FreeAll. A null slot is free and may be handed out again, which means a deleted
// buffer's index can later name a different buffer.
std::vector<CVertexBuffer*> s_buffers;
// Upper bound in bytes for one GR_AllocVerts request made by VertexBuffer_Submit; larger buffers
// are cut into pieces or refused there.
constexpr uint32_t kBatchBytes = 589824;

// The parameter list the builtin handlers share. The maybe_unused marks keep handlers that ignore
// result, argc or args free of warnings.
#define KN_VB_ARGS [[maybe_unused]] RValue &result, CInstance *, CInstance *, [[maybe_unused]] int32_t argc, \
                   [[maybe_unused]] RValue *args

// The index still has to pass through VertexBuffer_Get, which turns one that is out of range or
// deleted into null for the caller to report.
int32_t BufferArg(const RValue* args, int i) {
    return Arg_GetRefValidated(args, i, REFTYPE_VERTEX_BUFFER, nullptr, true, false);
}
int32_t FormatArg(const RValue* args, int i) {
    return Arg_GetRefValidated(args, i, REFTYPE_VERTEX_FORMAT, nullptr, true, false);
}

// Releases the graphics object before the wrapper that refers to it, then clears the pointer so a
// second call does nothing. The frozen flag is left alone, and VertexBuffer_Submit uses that
// combination to recognise a lost buffer.
void DeleteGPU(CVertexBuffer* b) {
    if (!b->gpu) return;
    Graphics::DeleteVertexBufferObject(b->gpu);
    delete b->gpu;
    b->gpu = nullptr;
}

// A format the stride can divide by: it resolves and has elements.
CVertexFormat* UsableFormat(int32_t id) {
    CVertexFormat* f = VertexFormat_Find(id);
    return f && f->stride > 0 ? f : nullptr;
}

// Resets the builder state after bytes up to end were filled from outside.
void AfterFill(CVertexBuffer* b, const CVertexFormat* f, uint32_t end) {
    // Clearing the mask and the building format closes a build that was open, so more element
    // writes need a new vertex_begin.
    b->mask = 0;
    b->buildingFormatId = -1;
    b->buildingStride = 0;
    // Taking the maximum means an update inside the existing data does not shrink the buffer.
    // Vertices are counted whole: end 100 with stride 24 gives 4, and the last 4 bytes are not
    // drawn. The stride must be above zero, so callers pass a format that came from UsableFormat.
    b->writeOffset = std::max(b->writeOffset, end);
    b->vertexCount = std::max(b->vertexCount, end / uint32_t(f->stride));
    b->elementCounter = 0;
    b->elementsPerVertex = uint32_t(f->elems.size());
}

// Success gives the script a typed reference, while a negative index becomes the plain number -1.
void ReturnBuffer(RValue& result, int index) {
    if (index < 0) RValue_InitReal(&result, -1);
    else RValue_InitRef(&result, REFTYPE_VERTEX_BUFFER, index);
}

}  // namespace

// Makes room for the given bytes past writeOffset, growing by half plus one stride so that
// appending vertex by vertex seldom reallocates. With capacity 32768, stride 24 and writeOffset
// 32760, the need is 32784 and the block grows to 49176. It may move data, so pointers into the
// block taken earlier must not be used afterwards.
bool CVertexBuffer::Reserve(uint32_t stride, uint32_t bytes) {
    // Summed in 64 bits because writeOffset and bytes are 32-bit values whose sum could wrap and
    // look small enough.
    const uint64_t need = uint64_t(writeOffset) + bytes;
    if (capacity >= need) return true;
    uint64_t grown = uint64_t(capacity) + capacity / 2 + stride;
    if (grown < need) grown = need;
    // Capacity is a 32-bit field, so a block of 4 GiB or more cannot be described and the request
    // fails with the buffer unchanged.
    if (grown > 0xFFFFFFFFull) return false;
    uint8_t* d = static_cast<uint8_t*>(KN_REALLOC(data, size_t(grown)));
    if (!d) return false;
    // Zeroes the new tail, so bytes that no write reaches read as zero rather than as leftover
    // heap contents.
    std::memset(d + capacity, 0, size_t(grown - capacity));
    data = d;
    capacity = uint32_t(grown);
    return true;
}

// Moves the vertices to a GPU object and returns 0, or -1 when the format is unusable or the
// object cannot be created. On failure the memory copy is kept, so the buffer can still be drawn
// unfrozen.
int CVertexBuffer::Freeze() {
    CVertexFormat* f = UsableFormat(formatId);
    if (!f) return -1;
    if (!gpu) gpu = new CVertexBufferObject();
    if (!Graphics::CreateVertexBufferObject(gpu, formatId, int(vertexCount), 0)) {
        DeleteGPU(this);
        frozen = false;
        return -1;
    }
    Graphics::UploadVertexBufferObject(gpu, data, vertexCount * uint32_t(f->stride));
    frozen = true;
    // Freed after the upload because the upload reads from it. Once data is null the buffer can no
    // longer be written or copied from, which is why the builders and update functions refuse
    // frozen buffers. The capacity stays as it was.
    KN_FREE(data);
    data = nullptr;
    return 0;
}

// Takes the lowest free slot, and doubles the table when none is left, starting at 32. Existing
// indices stay valid because entries do not move. The block starts zeroed.
int VertexBuffer_Create(uint32_t size) {
    size_t slot = 0;
    while (slot < s_buffers.size() && s_buffers[slot]) ++slot;
    if (slot == s_buffers.size()) s_buffers.resize(s_buffers.empty() ? 32 : s_buffers.size() * 2, nullptr);
    CVertexBuffer* b = new CVertexBuffer();
    // A size of 0 still allocates one byte, while capacity records the 0 that was asked for, so
    // the first write goes through Reserve.
    b->data = static_cast<uint8_t*>(KN_CALLOC(size ? size : 1));
    b->capacity = size;
    s_buffers[slot] = b;
    return int(slot);
}

// Null for a negative index, one past the table, or an empty slot; callers need no range test of
// their own.
CVertexBuffer* VertexBuffer_Get(int index) {
    if (index < 0 || size_t(index) >= s_buffers.size()) return nullptr;
    return s_buffers[size_t(index)];
}

bool VertexBuffer_Delete(int index) {
    CVertexBuffer* b = VertexBuffer_Get(index);
    if (!b) return false;
    if (b->data) KN_FREE(b->data);
    DeleteGPU(b);
    delete b;
    // The slot is emptied rather than erased, since erasing would shift the later buffers and
    // change the indices scripts hold.
    s_buffers[size_t(index)] = nullptr;
    return true;
}

// Frozen buffers stay frozen but lose their vertices, as the memory copy was freed by Freeze.
// Unfrozen buffers keep their bytes and can still be drawn.
void VertexBuffer_DeleteAllGPU() {
    for (CVertexBuffer* b : s_buffers)
        if (b) DeleteGPU(b);
}

void VertexBuffer_FreeAll() {
    // Runs over slots and not over live buffers; VertexBuffer_Delete returns false for the empty
    // ones.
    for (size_t i = 0; i < s_buffers.size(); ++i) VertexBuffer_Delete(int(i));
    s_buffers.clear();
}

// Resolves the texture first, then draws a frozen buffer from its GPU object or copies an unfrozen
// one into vertex batches. It does not check the primitive's range; both submit handlers do that
// before calling.
void VertexBuffer_Submit(int index, int primitive, const RValue* textureArg) {
    CVertexBuffer* b = VertexBuffer_Get(index);
    if (!b) {
        Error_Raise("Vertex Submit being passed an invalid buffer index");
        return;
    }
    CDeviceTexture* tex = nullptr;
    const TPageEntry* entry = nullptr;
    // Three outcomes follow: a page entry supplies its texture, a reference of -1 draws with no
    // texture, and another value must name a texture that is ready.
    const intptr_t ref = Arg_GetNumberOrPtr(textureArg, 0);
    const int id = GR_Texture_ResolveReference(ref, &entry);
    if (entry) {
        TextureTableEntry* e = GR_Texture_Get(id, false, false, false, true);
        tex = e ? e->texture : nullptr;
    } else if (ref != -1) {
        if (id < 0 || !GR_Texture_IsReady(id, false, false, false, true)) {
            Error_Raise("vertex_submit: trying to use a texture that does not exist");
            return;
        }
        TextureTableEntry* e = GR_Texture_Get(id, false, false, false, true);
        tex = e ? e->texture : nullptr;
    }
    if (b->frozen) {
        if (!b->gpu || !Graphics::HasVertexBufferObject(b->gpu)) {
            // Its bytes went to the GPU object, which is gone: nothing to draw from.
            g_pConsole->Output("vertex_submit: the frozen vertex buffer %d was lost and cannot be drawn\n", index);
            return;
        }
        if (b->vertexCount == 0) return;
        // Pending batched vertices go out before this direct draw, otherwise things submitted
        // earlier could end up drawn after it.
        Graphics::Flush();
        Graphics::SubmitVertexBuffer(primitive, int(b->vertexCount), b->formatId, tex, b->gpu);
        return;
    }
    CVertexFormat* f = UsableFormat(b->formatId);
    if (!f) {
        Error_Raise("vertex_submit: vertex format invalid");
        return;
    }
    const uint32_t stride = uint32_t(f->stride);
    const uint32_t maxVerts = uint32_t(Graphics::GetMaxBatchVerts());
    const uint32_t count = b->vertexCount;
    if (count == 0) return;
    // The common case: the whole buffer fits one batch, so a primitive of whatever type can be
    // copied without being cut.
    if (count < maxVerts && uint64_t(count) * stride < kBatchBytes) {
        void* dst = GR_AllocVerts(primitive, tex, b->formatId, int(count));
        if (dst) std::memcpy(dst, b->data, size_t(count) * stride);
        return;
    }
    // Vertices per primitive for the types that can be split, where no primitive shares vertices
    // with the next. The others give 0 and are refused when too large, because cutting them would
    // lose the shapes that span the cut.
    const uint32_t step = primitive == 1 ? 1 : primitive == 2 ? 2 : primitive == 4 ? 3 : 0;
    if (step == 0) {
        g_pConsole->Output("vertex_submit()::size exceeds maximum allowable size\n");
        return;
    }
    uint32_t per = std::min(maxVerts, kBatchBytes / stride);
    // Rounds down so that no primitive is split between two batches. With stride 20 the byte limit
    // allows 29491 vertices, which becomes 29490 for step 3; 60000 vertices then go out as 29490,
    // 29490 and 1020, unless maxVerts sets a lower limit.
    per -= per % step;
    // Reached when a batch cannot hold even one primitive. Without this exit the loop below would
    // advance by 0 and not end.
    if (per == 0) {
        g_pConsole->Output("vertex_submit()::size exceeds maximum allowable size\n");
        return;
    }
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min(per, count - done);
        void* dst = GR_AllocVerts(primitive, tex, b->formatId, int(n));
        // A batch that could not be allocated is skipped, and the loop still moves on to the next
        // piece.
        if (dst) std::memcpy(dst, b->data + size_t(done) * stride, size_t(n) * stride);
        done += n;
    }
}

namespace {

// ---- Checked builder ----------------------------------------------------------------

CVertexBuffer* BeginWrite(RValue& result, int32_t argc, const RValue* args, int32_t expected) {
    RValue_InitReal(&result, 0);
    if (argc != expected) {
        Error_Raise("VERTEX BUILDER: Illegal argument count");
        return nullptr;
    }
    CVertexBuffer* b = VertexBuffer_Get(BufferArg(args, 0));
    if (!b || b->frozen) {
        Error_Raise("VERTEX BUILDER: Illegal vertex buffer specified.");
        return nullptr;
    }
    if (b->buildingFormatId == -1) {
        Error_Raise("VERTEX BUILDER: Must use vertex_begin() before writing to buffer");
        return nullptr;
    }
    // A zero mask means a new vertex starts here, so room for its full stride is made once instead
    // of per element. A format that no longer resolves passes through, and LocateElement reports
    // it.
    if (b->mask == 0) {
        if (CVertexFormat* f = VertexFormat_Find(b->buildingFormatId)) {
            if (!b->Reserve(uint32_t(f->stride), uint32_t(f->stride))) {
                Error_Raise("VERTEX BUILDER: vertex buffer too large");
                return nullptr;
            }
        }
    }
    return b;
}

// The element of that usage (any when usage is 0) and type not yet written
// in this vertex: where its bytes go, or null after the error.
uint8_t* LocateElement(CVertexBuffer* b, int32_t usage, int32_t type, const char* name) {
    CVertexFormat* f = VertexFormat_Find(b->buildingFormatId);
    if (!f) {
        Error_Raise("VERTEX BUILDER: vertex format invalid\n\n");
        return nullptr;
    }
    const VertexElement* found = nullptr;
    // Tells apart the two reasons for finding nothing: the format lacks such an element, or the
    // matching ones are already filled in this vertex.
    bool matched = false;
    for (const VertexElement& e : f->elems) {
        if (e.type != type || (usage != 0 && e.usage != usage)) continue;
        matched = true;
        if (!(b->mask & uint32_t(e.bit))) {
            found = &e;
            break;
        }
    }
    if (!found) {
        Error_Raise(matched ? "VERTEX BUILDER: element already written, must write the whole vertex first\n\n"
                            : "VERTEX BUILDER: Vertex format does not contain selected type.\n\n");
        return nullptr;
    }
    // The room for the whole vertex was made at its start; a vertex begun
    // under a format since replaced by a wider one is checked here.
    if (uint64_t(b->writeOffset) + uint64_t(f->stride) > b->capacity &&
        !b->Reserve(uint32_t(f->stride), uint32_t(f->stride))) {
        Error_Raise("VERTEX BUILDER: vertex buffer too large");
        return nullptr;
    }
    b->mask |= uint32_t(found->bit);
    // Warns for each lower element bit still unset. With bits 1, 2 and 4, writing the element of
    // bit 4 first gives two warnings. The write goes ahead, since the element's own offset puts it
    // in the right place. Calls with usage 0 skip the test.
    if (usage != 0)
        for (uint32_t bit = 1; bit < uint32_t(found->bit); bit <<= 1)
            if (!(b->mask & bit))
                g_pConsole->Output(
                    "warning - %s - vertex buffer is being filled out of order, should be filled in same order as "
                    "format declaration\n",
                    name);
    // Taken before writeOffset moves below; for the element that completes the vertex, the address
    // must still lie in the current vertex.
    uint8_t* at = b->data + b->writeOffset + found->offset;
    // The vertex is complete once the bits of all its elements are set. Only then does writeOffset
    // advance, by a full stride, so partial vertices are not counted.
    if (b->mask == uint32_t(f->elementMask)) {
        b->mask = 0;
        b->writeOffset += uint32_t(f->stride);
        b->vertexCount += 1;
    }
    return at;
}

void PutFloats(uint8_t* at, const RValue* args, int first, int n) {
    for (int i = 0; i < n; ++i) {
        const float v = Arg_GetFloat(args, first + i);
        // Copied with memcpy because the destination is a raw byte address with no promise of
        // float alignment.
        std::memcpy(at + 4 * i, &v, 4);
    }
}

// Keeps the low 24 bits of the colour and puts alpha in the top byte. Alpha is scaled by 255 and
// truncated, so 0.5 gives 127 and colour 0x00FF00 becomes 0x7F00FF00. Negative or NaN alpha gives
// 0, and values above 1 end at 255.
uint32_t ColourWord(const RValue* args) {
    const uint32_t colour = Arg_GetUInt32(args, 1) & 0xFFFFFFu;
    const float alpha = Arg_GetFloat(args, 2);
    int64_t a = alpha >= 0 ? int64_t(double(alpha) * 255.0) : 0;
    if (!(alpha >= 0)) a = 0;
    if (a >= 256) a = 255;
    return colour | uint32_t(a) << 24;
}

// Swaps the lowest and third bytes to reach the layout ColourWord writes, leaving the other two in
// place: 0xFF112233 becomes 0xFF332211.
uint32_t ArgbWord(const RValue* args) {
    const uint32_t v = Arg_GetUInt32(args, 1);
    return (v & 0xFF00FF00u) | (v & 0xFFu) << 16 | (v >> 16 & 0xFFu);
}

void PutWord(uint8_t* at, uint32_t w) { std::memcpy(at, &w, 4); }

void PutBytes(uint8_t* at, const RValue* args) {
    // Each argument keeps its low 8 bits, so 256 is stored as 0; there is no clamping.
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(Arg_GetUInt32(args, 1 + i));
}

// Generates a checked writer of n floats. The expected count is n + 1 because the buffer is
// argument 0, and the floats are read from argument 1 on.
#define KN_CHECKED_FLOATS(fn, n, usage, type, name)                                \
    void fn(KN_VB_ARGS) {                                                          \
        CVertexBuffer* b = BeginWrite(result, argc, args, (n) + 1);                \
        if (!b) return;                                                            \
        if (uint8_t* at = LocateElement(b, usage, type, name)) PutFloats(at, args, 1, n); \
    }
// The columns are float count, usage and type. The named writers ask for a particular usage, while
// the vertex_float ones pass 0 and take the next unwritten element of their type, whatever its
// usage.
KN_CHECKED_FLOATS(C_VertexPosition, 2, 1, 2, "vertex_position")
KN_CHECKED_FLOATS(C_VertexPosition3d, 3, 1, 3, "vertex_position_3d")
KN_CHECKED_FLOATS(C_VertexTexcoord, 2, 4, 2, "vertex_texcoord")
KN_CHECKED_FLOATS(C_VertexNormal, 3, 3, 3, "vertex_normal")
KN_CHECKED_FLOATS(C_VertexFloat1, 1, 0, 1, "vertex_float1")
KN_CHECKED_FLOATS(C_VertexFloat2, 2, 0, 2, "vertex_float2")
KN_CHECKED_FLOATS(C_VertexFloat3, 3, 0, 3, "vertex_float3")
KN_CHECKED_FLOATS(C_VertexFloat4, 4, 0, 4, "vertex_float4")

void C_VertexColour(KN_VB_ARGS) {
    CVertexBuffer* b = BeginWrite(result, argc, args, 3);
    if (!b) return;
    // The handler also serves the vertex_color spelling, so the out-of-order warning names
    // vertex_colour for both.
    if (uint8_t* at = LocateElement(b, 2, 5, "vertex_colour")) PutWord(at, ColourWord(args));
}
void C_VertexArgb(KN_VB_ARGS) {
    CVertexBuffer* b = BeginWrite(result, argc, args, 2);
    if (!b) return;
    if (uint8_t* at = LocateElement(b, 2, 5, "vertex_argb")) PutWord(at, ArgbWord(args));
}
void C_VertexUbyte4(KN_VB_ARGS) {
    CVertexBuffer* b = BeginWrite(result, argc, args, 5);
    if (!b) return;
    if (uint8_t* at = LocateElement(b, 0, 6, "vertex_ubyte4")) PutBytes(at, args);
}

void C_VertexSubmit(KN_VB_ARGS) {
    RValue_InitReal(&result, -1);
    if (argc != 3) {
        Error_Raise("vertex_submit: Illegal argument count");
        return;
    }
    const int index = BufferArg(args, 0);
    CVertexBuffer* b = VertexBuffer_Get(index);
    if (!b) {
        Error_Raise("vertex_submit: Illegal vertex buffer specified.");
        return;
    }
    // Submitting needs the format that vertex_end or a fill from another buffer has stored; a
    // buffer without one has no known stride.
    if (b->formatId == -1) {
        Error_Raise("vertex_submit: Must finish with vertex_end() before submitting.");
        return;
    }
    const int prim = Arg_GetInt32(args, 1);
    // A frozen buffer accepts primitives 1 to 5, and an unfrozen one also accepts 6.
    if (prim < 1 || prim > (b->frozen ? 5 : 6)) {
        Error_Raise("vertex_submit: Primitive type error.");
        return;
    }
    VertexBuffer_Submit(index, prim, &args[2]);
}

void C_VertexFreeze(KN_VB_ARGS) {
    RValue_InitReal(&result, -1);
    if (argc != 1) {
        Error_Raise("vertex_freeze: Illegal argument count");
        return;
    }
    CVertexBuffer* b = VertexBuffer_Get(BufferArg(args, 0));
    if (!b || b->frozen) {
        Error_Raise("vertex_freeze: Illegal vertex buffer specified.");
        return;
    }
    // Freezing frees the memory that an open build would still write to, so the build must be
    // ended first.
    if (b->buildingFormatId != -1) {
        Error_Raise("vertex_freeze: must end the vertex builder first");
        return;
    }
    RValue_InitReal(&result, b->Freeze());
}

// ---- Fast builder: one index-and-state check, then a straight write ------------------

inline CVertexBuffer* FastBuffer(const RValue* args) {
    const int32_t i = Arg_GetInt32(args, 0);
    // The unsigned cast lets one comparison cover both ends: -1 becomes 4294967295 and fails like
    // an index past the table.
    if (uint32_t(i) >= s_buffers.size()) return nullptr;
    CVertexBuffer* b = s_buffers[size_t(i)];
    // A missing, frozen or unopened buffer gives null without an error, and the fast writers then
    // drop the call.
    return b && !b->frozen && b->buildingFormatId != -1 ? b : nullptr;
}

// Room for the vertex (and for this element, should it be wider than the
// vertex a careless script declared); where the element goes.
inline uint8_t* FastElement(CVertexBuffer* b, uint32_t size) {
    const uint32_t need = b->buildingStride > size ? b->buildingStride : size;
    if (uint64_t(b->writeOffset) + need > b->capacity && !b->Reserve(b->buildingStride, need)) return nullptr;
    uint8_t* at = b->data + b->writeOffset;
    b->writeOffset += size;
    // Counts calls to find the end of a vertex. With three elements per vertex, the third call
    // resets the counter and adds one vertex.
    if (++b->elementCounter >= b->elementsPerVertex) {
        b->elementCounter = 0;
        b->vertexCount += 1;
    }
    return at;
}

// Generates a fast writer of n floats. It does not touch result or test argc, and a failed
// reservation drops the element silently.
#define KN_FAST_FLOATS(fn, n)                                        \
    void fn(KN_VB_ARGS) {                                            \
        CVertexBuffer* b = FastBuffer(args);                         \
        if (!b) return;                                              \
        if (uint8_t* at = FastElement(b, 4 * (n))) PutFloats(at, args, 1, n); \
    }
KN_FAST_FLOATS(U_VertexFloat1, 1)
KN_FAST_FLOATS(U_VertexFloat2, 2)
KN_FAST_FLOATS(U_VertexFloat3, 3)
KN_FAST_FLOATS(U_VertexFloat4, 4)

void U_VertexColour(KN_VB_ARGS) {
    CVertexBuffer* b = FastBuffer(args);
    if (!b) return;
    if (uint8_t* at = FastElement(b, 4)) PutWord(at, ColourWord(args));
}
void U_VertexArgb(KN_VB_ARGS) {
    CVertexBuffer* b = FastBuffer(args);
    if (!b) return;
    if (uint8_t* at = FastElement(b, 4)) PutWord(at, ArgbWord(args));
}
void U_VertexUbyte4(KN_VB_ARGS) {
    CVertexBuffer* b = FastBuffer(args);
    if (!b) return;
    if (uint8_t* at = FastElement(b, 4)) PutBytes(at, args);
}
void U_VertexSubmit(KN_VB_ARGS) {
    RValue_InitReal(&result, -1);
    // Reads the index as a plain integer and answers bad input with -1 and no error, where the
    // checked handler raises one.
    const int index = Arg_GetInt32(args, 0);
    CVertexBuffer* b = VertexBuffer_Get(index);
    const int prim = Arg_GetInt32(args, 1);
    if (!b || b->formatId == -1 || prim < 1 || prim > 6) return;
    VertexBuffer_Submit(index, prim, &args[2]);
}
void U_VertexFreeze(KN_VB_ARGS) {
    RValue_InitReal(&result, -1);
    CVertexBuffer* b = VertexBuffer_Get(Arg_GetInt32(args, 0));
    if (b && !b->frozen) RValue_InitReal(&result, b->Freeze());
}

// ---- The other builtins -------------------------------------------------------------

void F_VertexCreateBuffer(KN_VB_ARGS) {
    if (argc != 0) {
        RValue_InitReal(&result, -1);
        Error_Raise("vertex_create_buffer: Illegal argument count");
        return;
    }
    // Starts with room for 32768 bytes; the builders grow it through Reserve when that runs out.
    ReturnBuffer(result, VertexBuffer_Create(32768));
}

void F_VertexCreateBufferExt(KN_VB_ARGS) {
    uint32_t size = Arg_GetUInt32(args, 0);
    // Small requests are raised to 256 bytes.
    if (size < 256) size = 256;
    // A negative size reads as a huge unsigned one; refused rather than
    // allocated.
    if (size > 0x7FFFFFFFu) {
        RValue_InitReal(&result, -1);
        Error_Raise("vertex_create_buffer_ext: size %u is too large", size);
        return;
    }
    ReturnBuffer(result, VertexBuffer_Create(size));
}

void F_VertexDeleteBuffer(KN_VB_ARGS) {
    RValue_InitReal(&result, -1);
    if (argc != 1) {
        Error_Raise("vertex_delete_buffer: Illegal argument count");
        return;
    }
    if (!VertexBuffer_Delete(BufferArg(args, 0))) Error_Raise("vertex_delete_buffer: Invalid vertex buffer specified");
}

void F_VertexBegin(KN_VB_ARGS) {
    CVertexBuffer* b = VertexBuffer_Get(BufferArg(args, 0));
    CVertexFormat* f = VertexFormat_Find(FormatArg(args, 1));
    if (!f) {
        Error_Raise("Illegal vertex format specified");
        return;
    }
    if (!b || b->frozen) {
        Error_Raise("Illegal vertex buffer specified");
        return;
    }
    // Rewinds the buffer so new vertices overwrite the old ones from the start. The block and its
    // capacity are kept, so refilling a buffer with similar content needs no allocation.
    b->mask = 0;
    b->writeOffset = 0;
    b->vertexCount = 0;
    b->elementCounter = 0;
    b->buildingFormatId = f->id;
    // The stride and element count are stored in the buffer so the fast builder does not have to
    // look up the format on each call.
    b->buildingStride = uint32_t(f->stride);
    b->elementsPerVertex = uint32_t(f->elems.size());
}

void F_VertexEnd(KN_VB_ARGS) {
    CVertexBuffer* b = VertexBuffer_Get(BufferArg(args, 0));
    if (!b || b->frozen) {
        Error_Raise("Illegal vertex buffer specified.");
        return;
    }
    // A non-zero mask is a vertex the checked builder has only partly filled. The fast builder
    // tracks its position in elementCounter and leaves the mask at 0, so it does not trip this
    // test.
    if (b->mask != 0) {
        Error_Raise("Must finish writing vertex before end.");
        return;
    }
    // Publishes the format for submit and freeze, and the -1 below closes the buffer to further
    // element writes.
    b->formatId = b->buildingFormatId;
    b->buildingFormatId = -1;
    b->buildingStride = 0;
}

void F_VertexGetNumber(KN_VB_ARGS) {
    RValue_InitReal(&result, 0);
    if (argc != 1) {
        Error_Raise("vertex_get_number: Illegal argument count");
        return;
    }
    CVertexBuffer* b = VertexBuffer_Get(BufferArg(args, 0));
    if (!b) {
        Error_Raise("vertex_get_number: specified vertex buffer doesn't exists");
        return;
    }
    // Counts whole vertices; it also works on frozen buffers, as freezing keeps the count.
    RValue_InitReal(&result, b->vertexCount);
}

void F_VertexGetBufferSize(KN_VB_ARGS) {
    RValue_InitReal(&result, -1);
    CVertexBuffer* b = VertexBuffer_Get(BufferArg(args, 0));
    if (!b) {
        Error_Raise("Vertex Buffer index is out of range");
        return;
    }
    // Reports the allocated bytes, not the bytes written: a new buffer from vertex_create_buffer
    // gives 32768 while still empty.
    RValue_InitReal(&result, b->capacity);
}

// Copies vertices between two unfrozen buffers of equal format. Arguments are destination,
// destination vertex, source, then optionally the first source vertex and a count; positions count
// in vertices, not bytes.
void F_VertexUpdateBufferFromVertex(KN_VB_ARGS) {
    const char* kName = "vertex_update_buffer_from_vertex";
    if (argc < 3 || argc > 5) {
        Error_Raise("%s: Illegal argument count", kName);
        return;
    }
    CVertexBuffer* dst = VertexBuffer_Get(BufferArg(args, 0));
    if (!dst) {
        Error_Raise("%s: destination vertex buffer index is out of range", kName);
        return;
    }
    const int64_t dstVertex = Arg_GetInt64(args, 1);
    if (dstVertex < 0) {
        Error_Raise("%s: destination vertex must be a positive number", kName);
        return;
    }
    CVertexBuffer* src = VertexBuffer_Get(BufferArg(args, 2));
    if (!src) {
        Error_Raise("%s: source vertex buffer index is out of range", kName);
        return;
    }
    // The destination block may be reallocated and the copy uses memcpy, which does not allow
    // overlapping ranges, so the two must be different buffers.
    if (src == dst) {
        Error_Raise("%s: source and destination cannot be the same vertex buffer", kName);
        return;
    }
    if (dst->frozen) {
        Error_Raise("%s: destination vertex buffer cannot be frozen", kName);
        return;
    }
    if (src->frozen) {
        Error_Raise("%s: source vertex buffer cannot be frozen", kName);
        return;
    }
    CVertexFormat* sf = UsableFormat(src->formatId);
    if (!sf) {
        Error_Raise("%s: unknown source vertex buffer format", kName);
        return;
    }
    CVertexFormat* df = VertexFormat_Find(dst->formatId);
    // A destination without a known format takes over the source's, which lets a newly created
    // buffer be filled without vertex_begin.
    if (!df) {
        dst->formatId = sf->id;
    } else if (!df->Equals(*sf)) {
        Error_Raise("%s: source and destination vertex buffers must use the same vertex format", kName);
        return;
    }
    int64_t srcVertex = 0;
    if (argc >= 4) {
        srcVertex = Arg_GetInt64(args, 3);
        if (srcVertex < 0) {
            Error_Raise("%s: source vertex must be a positive number", kName);
            return;
        }
    }
    int64_t count = src->vertexCount;
    // A negative count means the same as leaving it out: everything from the first source vertex
    // on.
    if (argc >= 5 && Arg_GetInt64(args, 4) >= 0) count = Arg_GetInt64(args, 4);
    const int64_t stride = sf->stride;
    // Clips the request to what the source holds. With 10 source vertices of stride 24, start 4
    // and count 8, the smaller of 144 and 192 is taken and 6 vertices are copied. A start past the
    // end makes the length zero or negative, and the call ends quietly.
    const int64_t length = std::min(int64_t(src->vertexCount) * stride - srcVertex * stride, count * stride);
    if (length <= 0) return;
    const int64_t end = dstVertex * stride + length;
    if (end > 0xFFFFFFFFll) {
        Error_Raise("%s: destination would pass 4 GiB", kName);
        return;
    }
    // Grows to exactly the end of the copy. The added part is zeroed first because dstVertex may
    // lie past the old end, and the gap between must not hold stray bytes.
    if (dst->capacity < end) {
        uint8_t* d = static_cast<uint8_t*>(KN_REALLOC(dst->data, size_t(end)));
        std::memset(d + dst->capacity, 0, size_t(end - dst->capacity));
        dst->data = d;
        dst->capacity = uint32_t(end);
    }
    std::memcpy(dst->data + dstVertex * stride, src->data + srcVertex * stride, size_t(length));
    AfterFill(dst, sf, uint32_t(end));
}

// ---- Vertex buffers filled from binary buffers -------------------------------------

// vertex_create_buffer_from_buffer and its _ext form (offset, vertex count;
// whole = the plain form). A negative count from a non-zero offset reads to
// the end of the written bytes.
void CreateFromBuffer(RValue& result, int32_t argc, RValue* args, const char* name, int32_t wantArgs, bool whole) {
    RValue_InitReal(&result, -1);
    if (argc != wantArgs) {
        Error_Raise("%s: Illegal argument count", name);
        return;
    }
    BinaryBufferView view;
    if (!Graphics_LookupBinaryBuffer(Arg_GetRefValidated(args, 0, REFTYPE_BUFFER, nullptr, true, false), &view)) {
        Error_Raise("%s: specified buffer doesn't exists", name);
        return;
    }
    CVertexFormat* f = UsableFormat(FormatArg(args, 1));
    if (!f) {
        Error_Raise("%s: specified vertex format doesn't exist", name);
        return;
    }
    const int64_t stride = f->stride;
    // Keeps the written count within the block, so the copies below stay inside the memory the
    // view describes.
    const int64_t used = std::clamp<int64_t>(view.used, 0, view.size);
    int64_t offset = 0, count = -1;
    if (!whole) {
        offset = Arg_GetInt64(args, 2);
        count = Arg_GetInt64(args, 3);
        // Offset 0 with a negative count asks for everything, so it is handled like the plain
        // form.
        if (offset == 0 && count < 0) whole = true;
    }
    int index = -1;
    if (whole) {
        index = VertexBuffer_Create(uint32_t(std::max<int64_t>(used, 256)));
        if (CVertexBuffer* b = VertexBuffer_Get(index)) {
            // Resized to exactly the written bytes, so the buffer size a script reads back matches
            // the source; an empty source still gets a one-byte block. Trailing bytes short of a
            // full vertex are copied but not counted: 100 bytes at stride 24 make 4 vertices.
            uint8_t* d = static_cast<uint8_t*>(KN_REALLOC(b->data, size_t(used ? used : 1)));
            if (used) std::memcpy(d, view.data, size_t(used));
            b->data = d;
            b->capacity = uint32_t(used);
            b->vertexCount = 0;
            b->formatId = f->id;
            AfterFill(b, f, uint32_t(used));
        }
    } else {
        // A negative offset becomes 0. One past the end of a non-wrapping block becomes its size,
        // so the copy loop has nothing to read and the vertices stay zero.
        if (offset < 0 || (view.size > 0 && offset >= view.size && !view.wraps)) offset = std::clamp<int64_t>(offset, 0, view.size);
        if (count < 0) count = std::max<int64_t>(used - offset, 0) / stride;
        const int64_t bytes = count * stride;
        // Kept well inside what a block can hold; a bigger request fails as
        // a failed allocation would.
        if (count > 0x7FFFFFFF / stride) {
            Error_Raise("%s: could not create vertex buffer", name);
            return;
        }
        index = VertexBuffer_Create(uint32_t(bytes));
        if (CVertexBuffer* b = VertexBuffer_Get(index); b && view.size > 0 && bytes > 0) {
            // Clipped at the end of the block, or continuing at 0 for the
            // wrapping kind; bytes the copy does not reach stay zero.
            int64_t s = view.wraps ? offset % view.size : offset, done = 0;
            // Copies in runs that stop at the end of the block. For a wrapping block of 100 bytes,
            // offset 90 and 24 bytes wanted, the first run takes 10 bytes, s returns to 0 and the
            // second run takes 14. Without wrapping, s reaches the size and the loop ends.
            while (done < bytes && s < view.size) {
                const int64_t run = std::min(bytes - done, view.size - s);
                std::memcpy(b->data + done, view.data + s, size_t(run));
                done += run;
                s += run;
                if (view.wraps) s %= view.size;
            }
            b->formatId = f->id;
            AfterFill(b, f, uint32_t(bytes));
            b->vertexCount = uint32_t(count);
        } else if (b) {
            // Nothing to copy, either because the source block is empty or because no bytes were
            // asked for. The buffer still gets its format and the requested number of zeroed
            // vertices.
            b->formatId = f->id;
            AfterFill(b, f, uint32_t(bytes));
            b->vertexCount = uint32_t(count);
        }
    }
    if (index < 0) {
        Error_Raise("%s: could not create vertex buffer", name);
        return;
    }
    ReturnBuffer(result, index);
}

void F_VertexCreateBufferFromBuffer(KN_VB_ARGS) {
    CreateFromBuffer(result, argc, args, "vertex_create_buffer_from_buffer", 2, true);
}
void F_VertexCreateBufferFromBufferExt(KN_VB_ARGS) {
    CreateFromBuffer(result, argc, args, "vertex_create_buffer_from_buffer_ext", 4, false);
}

// True when offset (taken modulo the stride) lands on a whole 4-byte
// component of one of the format's elements.
bool AlignedToElement(const CVertexFormat* f, int64_t offset) {
    // For an element at offset 12 that is 8 bytes long and a stride of 20, offset 36 reduces to 16
    // and is accepted, while 38 reduces to 18 and is refused.
    const int64_t at = offset % f->stride;
    for (const auto& e : f->elems)
        if (at >= e.offset && at < e.offset + VertexFormat_TypeSize(e.type) && (at - e.offset) % 4 == 0) return true;
    return false;
}

// Overwrites part of an unfrozen vertex buffer with raw bytes. Arguments are the vertex buffer,
// destination offset, binary buffer, then optionally a source offset and a length; offsets and
// length are in bytes. The buffer needs a format already, as the alignment tests depend on it.
void F_VertexUpdateBufferFromBuffer(KN_VB_ARGS) {
    const char* kName = "vertex_update_buffer_from_buffer";
    RValue_InitUndefined(&result);
    if (argc < 3 || argc > 5) {
        Error_Raise("%s: Illegal argument count", kName);
        return;
    }
    CVertexBuffer* b = VertexBuffer_Get(BufferArg(args, 0));
    if (!b) {
        Error_Raise("%s: Vertex Buffer index is out of range", kName);
        return;
    }
    const int64_t dest = Arg_GetInt64(args, 1);
    if (dest < 0) {
        Error_Raise("%s: destination offset must be a positive number", kName);
        return;
    }
    BinaryBufferView view;
    if (!Graphics_LookupBinaryBuffer(Arg_GetRefValidated(args, 2, REFTYPE_BUFFER, nullptr, true, false), &view)) {
        Error_Raise("%s: specified buffer doesn't exists", kName);
        return;
    }
    int64_t source = 0;
    if (argc >= 4) {
        source = Arg_GetInt64(args, 3);
        if (source < 0) {
            Error_Raise("%s: source offset must be a positive number", kName);
            return;
        }
    }
    if (b->frozen) {
        Error_Raise("%s: cannot update a frozen vertex buffer", kName);
        return;
    }
    CVertexFormat* f = UsableFormat(b->formatId);
    if (!f) {
        Error_Raise("%s: unknown vertex buffer format", kName);
        return;
    }
    const int64_t used = std::clamp<int64_t>(view.used, 0, view.size);
    // Limited to the written bytes after the source offset: 100 written, offset 40 and a requested
    // 80 give 60. The wrapping kind is not continued at 0 here.
    int64_t length = used - source;
    if (argc >= 5 && Arg_GetInt64(args, 4) >= 0) length = std::min(length, Arg_GetInt64(args, 4));
    if (length <= 0) return;
    if (!AlignedToElement(f, dest)) {
        Error_Raise("%s: destination offset must be aligned to a vertex element", kName);
        return;
    }
    // The end is tested as well as the start, so the copy cannot stop in the middle of a
    // component. An end on a vertex boundary reduces to 0 and is judged as the start of the next
    // vertex.
    if (!AlignedToElement(f, dest + length)) {
        Error_Raise("%s: destination size must be aligned to a vertex element", kName);
        return;
    }
    const int64_t end = dest + length;
    if (end > 0xFFFFFFFFll) {
        Error_Raise("%s: destination would pass 4 GiB", kName);
        return;
    }
    // Grows to the exact end and zeroes the added part, which matters when dest lies beyond the
    // old capacity and leaves a gap.
    if (b->capacity < end) {
        uint8_t* d = static_cast<uint8_t*>(KN_REALLOC(b->data, size_t(end)));
        std::memset(d + b->capacity, 0, size_t(end - b->capacity));
        b->data = d;
        b->capacity = uint32_t(end);
    }
    std::memcpy(b->data + dest, view.data + source, size_t(length));
    AfterFill(b, f, uint32_t(end));
}

// Names are matched to the registered rows, so spelling must agree with kRows while order need
// not. The handlers listed for the element writers, submit and freeze are the checked ones, which
// makes those the starting state.
const BuiltinImpl kBufferVertexImpls[] = {
    {"vertex_create_buffer", F_VertexCreateBuffer},
    {"vertex_create_buffer_ext", F_VertexCreateBufferExt},
    {"vertex_delete_buffer", F_VertexDeleteBuffer},
    {"vertex_begin", F_VertexBegin},
    {"vertex_end", F_VertexEnd},
    {"vertex_position", C_VertexPosition},
    {"vertex_position_3d", C_VertexPosition3d},
    {"vertex_colour", C_VertexColour},
    {"vertex_color", C_VertexColour},
    {"vertex_argb", C_VertexArgb},
    {"vertex_texcoord", C_VertexTexcoord},
    {"vertex_normal", C_VertexNormal},
    {"vertex_float1", C_VertexFloat1},
    {"vertex_float2", C_VertexFloat2},
    {"vertex_float3", C_VertexFloat3},
    {"vertex_float4", C_VertexFloat4},
    {"vertex_ubyte4", C_VertexUbyte4},
    {"vertex_submit", C_VertexSubmit},
    {"vertex_freeze", C_VertexFreeze},
    {"vertex_get_number", F_VertexGetNumber},
    {"vertex_get_buffer_size", F_VertexGetBufferSize},
    {"vertex_create_buffer_from_buffer", F_VertexCreateBufferFromBuffer},
    {"vertex_create_buffer_from_buffer_ext", F_VertexCreateBufferFromBufferExt},
    {"vertex_update_buffer_from_buffer", F_VertexUpdateBufferFromBuffer},
    {"vertex_update_buffer_from_vertex", F_VertexUpdateBufferFromVertex},
};

// Pairs the two handlers of one builtin. Both have the same signature, so scripts calling by name
// do not notice the exchange.
struct SwapRow {
    const char* name;
    BuiltinHandler checked, fast;
};
// Several names share a fast handler because that form depends only on the number of floats:
// vertex_position and vertex_texcoord both append two. An element writer added with a fast form
// needs a row here as well as one in kBufferVertexImpls.
const SwapRow kSwaps[] = {
    {"vertex_position", C_VertexPosition, U_VertexFloat2},
    {"vertex_position_3d", C_VertexPosition3d, U_VertexFloat3},
    {"vertex_colour", C_VertexColour, U_VertexColour},
    {"vertex_color", C_VertexColour, U_VertexColour},
    {"vertex_argb", C_VertexArgb, U_VertexArgb},
    {"vertex_texcoord", C_VertexTexcoord, U_VertexFloat2},
    {"vertex_normal", C_VertexNormal, U_VertexFloat3},
    {"vertex_float1", C_VertexFloat1, U_VertexFloat1},
    {"vertex_float2", C_VertexFloat2, U_VertexFloat2},
    {"vertex_float3", C_VertexFloat3, U_VertexFloat3},
    {"vertex_float4", C_VertexFloat4, U_VertexFloat4},
    {"vertex_ubyte4", C_VertexUbyte4, U_VertexUbyte4},
    {"vertex_submit", C_VertexSubmit, U_VertexSubmit},
    {"vertex_freeze", C_VertexFreeze, U_VertexFreeze},
};

}  // namespace

void VertexBuilder_SetChecked(bool checked) {
    // The two builders record a partly written vertex differently, one in mask and the other in
    // elementCounter and writeOffset, so a swap belongs between vertices and not inside one.
    for (const SwapRow& r : kSwaps) Builtin_Replace(r.name, checked ? r.checked : r.fast);
}

// Release mode on swaps in the fast vertex builder, off the checked one.
void VertexBuffer_ProvideBuiltins() {
    // Supplies the checked handlers first; the hook then replaces individual entries by name.
    Builtin_Provide(kBufferVertexImpls);
    Runner_AddReleaseModeHook(VertexBuilder_SetChecked);
}
