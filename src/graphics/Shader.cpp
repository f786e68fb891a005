// The shader table read from "SHDR", compiling each record's GLSL pair with
// the back end, and the two-step shader selection (Shader_Select records the
// wish, Shader_Apply flushes, binds and uploads the built-in uniforms).
#include "graphics/Shader.h"

#include <cstring>
#include <vector>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "game/Runner_Form.h"

// Builds the shader table from a binary chunk and switches the active shader in two steps. Loading
// first parses the records against the bounds of the game data image and compiles them in a second
// pass, so a damaged chunk compiles nothing and leaves the table empty. Names and source texts
// stay pointers into that image, which must therefore outlive the table. Selecting only notes a
// pending shader; applying makes it current, binds it and uploads matrices and lighting. Freeing
// the table also clears both shader pointers, since they refer to its records.
CShader* g_ShaderPending = nullptr;
CShader* g_ShaderCurrent = nullptr;
bool g_ShaderChanged = false;

namespace {
std::vector<CShader*> s_shaders;
ShaderLightingProvider s_lighting = nullptr;

// Bounds-checked view of the game data image.
struct ImageView {
    const uint8_t* p;
    uint64_t n;
    bool U32(uint64_t at, uint32_t* out) const {
        // Testing at > n first keeps n - at from wrapping; at = n - 3 leaves 3 bytes and is
        // refused.
        if (at > n || n - at < 4) return false;
        std::memcpy(out, p + at, 4);
        return true;
    }
    // A NUL-ended text at a non-zero offset; offset 0 gives null and true.
    bool Text(uint32_t off, const char** out) const {
        *out = nullptr;
        if (off == 0) return true;
        // The NUL must lie inside the image, so later strlen and strcmp calls on the text cannot
        // run past its end.
        if (off >= n || !std::memchr(p + off, 0, size_t(n - off))) return false;
        *out = reinterpret_cast<const char*>(p + off);
        return true;
    }
    bool Block(uint32_t off, int32_t size, const uint8_t** out) const {
        *out = nullptr;
        if (off == 0) return true;
        if (size < 0 || off > n || n - off < uint64_t(size)) return false;
        *out = p + off;
        return true;
    }
};

void FreeRecord(CShader* s) {
    if (!s) return;
    if (s->errorText) KN_FREE(s->errorText);
    if (s->ownedNames) KN_FREE(s->ownedNames);
    // The record was built with placement new in a KN_ALLOC block, so it is destroyed by hand
    // before the block is freed.
    s->~CShader();
    KN_FREE(s);
}

char* CopyText(const char* t) {
    const size_t n = std::strlen(t) + 1;
    char* c = static_cast<char*>(KN_ALLOC(n));
    std::memcpy(c, t, n);
    return c;
}

// Drops the whole table, including records already read, and returns false so that the loader can
// return the call directly.
bool Damaged(uint32_t index, const char* what) {
    g_pConsole->Output("SHDR chunk is damaged: shader %u has %s\n", index, what);
    Shader_FreeAll();
    return false;
}

bool ChunkReader(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    return Shader_LoadChunk(payload, size, image, imageSize);
}

void Upload(int handle, int n, const float* v) {
    if (handle >= 0) Graphics::ShaderSetUniformFArray(handle, n, v);
}
}  // namespace

void Shader_SetLightingProvider(ShaderLightingProvider provider) { s_lighting = provider; }

void Shader_FreeAll() {
    for (CShader* s : s_shaders) FreeRecord(s);
    s_shaders.clear();
    g_ShaderPending = g_ShaderCurrent = nullptr;
    g_ShaderChanged = false;
    g_BaseTextureStage = 0;
    Graphics::ShaderSelect(nullptr);
}

bool Shader_LoadChunk(const uint8_t* payload, uint32_t size, const uint8_t* image, uint64_t imageSize) {
    Shader_FreeAll();
    if (!payload || size < 4) {
        g_pConsole->Output("SHDR chunk is truncated\n");
        return false;
    }
    uint32_t count;
    std::memcpy(&count, payload, 4);
    // Widened to 64 bits because a count of 0x40000000 times 4 would wrap to 0 in 32 bits and
    // pass.
    if (uint64_t(count) * 4 > uint64_t(size) - 4) {
        g_pConsole->Output("SHDR chunk is truncated: %u shaders in %u bytes\n", count, size);
        return false;
    }
    const ImageView img{image, imageSize};
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t off;
        std::memcpy(&off, payload + 4 + size_t(i) * 4, 4);
        // A zero offset adds no entry, so handles follow the table and not the chunk: offsets {A,
        // 0, B} give B index 1.
        if (off == 0) continue;
        uint32_t w[10];
        for (int k = 0; k < 10; ++k)
            if (!img.U32(uint64_t(off) + 4u * k, &w[k])) return Damaged(i, "a record outside the file");
        const char* name;
        if (!img.Text(w[0], &name) || !name) return Damaged(i, "no readable name");
        uint32_t attrWord;
        if (!img.U32(uint64_t(off) + 0x28, &attrWord)) return Damaged(i, "a record outside the file");
        const int32_t attrCount = int32_t(attrWord);
        const uint64_t attrAt = uint64_t(off) + 0x2C;
        // Checked before the name array is allocated, so a damaged count cannot request a huge
        // block; it also covers the offset reads in the loop below.
        if (attrCount < 0 || uint64_t(attrCount) * 4 > imageSize || attrAt + uint64_t(attrCount) * 4 > imageSize)
            return Damaged(i, "an attribute count past the end of the file");

        CShader* s = new (KN_ALLOC(sizeof(CShader))) CShader();
        // Listed before the remaining fields are read, so that Damaged frees a half-filled record
        // along with the others.
        s_shaders.push_back(s);
        s->name = name;
        // The top bit flags an extended block and the rest is the kind: 0x80000001 means kind 1
        // with a block.
        s->kind = int32_t(w[1] & 0x7FFFFFFFu);
        for (int k = 0; k < 8; ++k)
            if (!img.Text(w[2 + k], &s->texts[k])) return Damaged(i, "a source text outside the file");
        s->attributeCount = attrCount;
        if (attrCount > 0) {
            s->ownedNames = static_cast<const char**>(KN_CALLOC(sizeof(char*) * size_t(attrCount)));
            for (int32_t a = 0; a < attrCount; ++a) {
                uint32_t nameOff = 0;
                img.U32(attrAt + 4u * uint64_t(a), &nameOff);
                if (!img.Text(nameOff, &s->ownedNames[a])) return Damaged(i, "an attribute name outside the file");
            }
            s->attributeNames = s->ownedNames;
        }
        if (w[1] & 0x80000000u) {
            // The block follows the attribute offsets; with two attributes it starts at off + 0x2C
            // + 8 = off + 0x34.
            const uint64_t A = attrAt + uint64_t(attrCount) * 4;
            uint32_t version;
            if (!img.U32(A, &version)) return Damaged(i, "an extended block outside the file");
            if (int32_t(version) >= 1) {
                for (int p = 0; p < 4; ++p) {
                    uint32_t po, ps;
                    if (!img.U32(A + 4 + 8u * p, &po) || !img.U32(A + 8 + 8u * p, &ps))
                        return Damaged(i, "an extended block outside the file");
                    if (!img.Block(po, int32_t(ps), &s->precompiled[p]))
                        return Damaged(i, "a precompiled program outside the file");
                    s->precompiledSize[p] = po ? int32_t(ps) : 0;
                }
            }
            if (int32_t(version) >= 2) {
                uint32_t p5, p6;
                if (!img.U32(A + 0x24, &p5) || !img.U32(A + 0x2C, &p6))
                    return Damaged(i, "an extended block outside the file");
                if (!img.Block(p5, 0, &s->precompiled[4]) || !img.Block(p6, 0, &s->precompiled[5]))
                    return Damaged(i, "a precompiled program outside the file");
            }
        }
        s->index = int32_t(s_shaders.size() - 1);
    }
    // Compiling: a failed shader keeps its handle and says why.
    for (CShader* s : s_shaders) {
        s->vertexSource = s->texts[2];
        s->pixelSource = s->texts[3];
        if (!Shader_Load(s) && !s->errorText) {
            g_pConsole->Output("Invalid shader (is it marked as incompatible type for this target?) \"%s\":\n",
                               s->name);
            // Copied to the heap because FreeRecord releases errorText with KN_FREE, which must
            // not be given a literal.
            s->errorText = CopyText("Invalid shader");
        }
        // Zero would pass the handle >= 0 test in Upload, so what keeps a failed shader from
        // uploading is the program check in Shader_Apply.
        if (s->program < 0) {
            s->baseTextureStage = 0;
            s->uMatrices = s->uLightsDirection = s->uLightsPosRange = s->uLightsColour = s->uAmbientColour =
                s->uLightingEnabled = 0;
        }
    }
    return true;
}

void Shader_InstallServices() { Chunk_SetReader("SHDR", ChunkReader); }

int Shader_Count() { return int(s_shaders.size()); }

CShader* Shader_Get(int index) {
    if (index < 0 || index >= Shader_Count()) return nullptr;
    return s_shaders[size_t(index)];
}

bool Shader_Exists(int index) { return Shader_Get(index) != nullptr; }

int Shader_Find(const char* name) {
    if (!name) return -1;
    for (CShader* s : s_shaders)
        if (s && std::strcmp(s->name, name) == 0) return s->index;
    return -1;
}

const char* Shader_GetName(int index) {
    CShader* s = Shader_Get(index);
    return s ? s->name : "<undefined>";
}

// The changed flag compares with the current shader, not the previous wish: with A current,
// selecting B and then A clears it again.
void Shader_Select(CShader* shader) {
    if (shader == g_ShaderPending) return;
    g_ShaderChanged = shader != g_ShaderCurrent;
    g_ShaderPending = shader;
}

void Shader_Apply() {
    Graphics::Flush();
    g_ShaderChanged = false;
    g_ShaderCurrent = g_ShaderPending;
    Graphics::ShaderSelect(g_ShaderCurrent);
    Graphics::ApplyPendingProgram();
    CShader* s = g_ShaderCurrent;
    if (!s) {
        g_BaseTextureStage = 0;
        return;
    }
    g_BaseTextureStage = s->baseTextureStage;
    if (s->program < 0) return;  // a failed shader: nothing to upload to
    float m[80];
    // Five 4x4 matrices are packed back to back, matrix i at m[16 * i], to fill the 80 floats of
    // one uniform.
    for (int i = 0; i < 5; ++i) Graphics::GetMatrix(i, m + 16 * i);
    Upload(s->uMatrices, 80, m);
    ShaderLighting L;
    // Without a provider the defaults stand: all zeros, with lighting off.
    if (s_lighting) s_lighting(&L);
    // Red is the lowest byte: 0xFF804000 becomes about {0, 0.25, 0.5, 1}.
    const float ambient[4] = {float(L.ambient & 0xFF) / 255.0f, float((L.ambient >> 8) & 0xFF) / 255.0f,
                              float((L.ambient >> 16) & 0xFF) / 255.0f, float((L.ambient >> 24) & 0xFF) / 255.0f};
    Upload(s->uAmbientColour, 4, ambient);
    Upload(s->uLightsDirection, 32, &L.direction[0][0]);
    // A light whose enabled factor is 0 is uploaded with a zero colour, so the per-light switch
    // needs no uniform of its own.
    float colours[8][4];
    for (int i = 0; i < 8; ++i)
        for (int c = 0; c < 4; ++c) colours[i][c] = L.colour[i][c] * L.enabled[i];
    Upload(s->uLightsColour, 32, &colours[0][0]);
    Upload(s->uLightsPosRange, 32, &L.posRange[0][0]);
    if (s->uLightingEnabled >= 0) Graphics::ShaderSetUniformI(s->uLightingEnabled, 1, L.lightingEnabled ? 1 : 0, 0, 0, 0);
}
