// GLSL programs: compiling and linking, attribute and uniform discovery,
// program switching relative to the batch, and uniform setters.
#include <cstdio>
#include <cstring>
#include <new>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "linux/Graphics_InternalM.h"

namespace GraphicsInternal {
// Keeps a growing table of GL programs, addressed by index, and sends uniform values to the
// selected one. AddProgram compiles and links a record, and ShaderLoad stores its index in the
// caller's shader record. ShaderSelect only notes the wanted index; a later ApplyPendingProgram
// makes it current. The uniform setters work on the selected record's program and take
// uniform-table indices, not GL locations. Records keep their source text, so after
// DeleteProgramObjects has dropped the GL objects, RestorePrograms can link them again under the
// same indices.
int g_CurrentProgram = -1;
// A table index like g_CurrentProgram, not a GL name; the two may differ until ApplyPendingProgram
// runs.
int g_PendingProgram = -1;
bool g_PendingSwitch = false;
}  // namespace GraphicsInternal

using namespace GraphicsInternal;

namespace {
// Records are allocated one by one and only their pointers move when the table grows, so a
// CShaderProgram* and its index stay valid until FreePrograms.
CShaderProgram** s_programs = nullptr;
int s_count = 0;
int s_capacity = 0;
// GL name bound by the last UseProgramGL, which skips repeated binds. 0 means none bound and -1
// unknown, so the next bind goes through.
int s_lastGLProgram = 0;
// Borrowed from the caller of ShaderSelect and never freed here; it must stay alive while
// selected.
GLShaderRecord* s_currentRecord = nullptr;

// The copy belongs to the caller and goes back through KN_FREE; s must not be null.
char* CopyText(const char* s) {
    size_t n = std::strlen(s) + 1;
    char* c = static_cast<char*>(KN_ALLOC(n));
    std::memcpy(c, s, n);
    return c;
}

// Replaces the text in *errorOut and frees the old one, so on entry *errorOut must be null or a
// memory-manager string.
void SetError(char** errorOut, const char* text) {
    if (!errorOut) return;
    g_pConsole->Output("Copying error %s\n", text);
    if (*errorOut) KN_FREE(*errorOut);
    *errorOut = CopyText(text);
}

char* ReadLog(GLuint object, bool program) {
    GLint len = 0;
    if (program) g_GL->GetProgramiv(object, GL_INFO_LOG_LENGTH, &len);
    else g_GL->GetShaderiv(object, GL_INFO_LOG_LENGTH, &len);
    // The reported length counts the terminator, so 1 means an empty log; a 1024-byte buffer is
    // tried even then.
    if (len <= 1) len = 1024;
    // The extra byte keeps log[got] in range when got equals len. The caller frees the log.
    char* log = static_cast<char*>(KN_CALLOC(static_cast<size_t>(len) + 1));
    GLsizei got = 0;
    if (program) g_GL->GetProgramInfoLog(object, len, &got, log);
    else g_GL->GetShaderInfoLog(object, len, &got, log);
    if (got < 0) got = 0;
    if (got > len) got = len;
    log[got] = '\0';
    return log;
}

// Frees the sampler, uniform and attribute tables and resets pointers and counts, so a record can
// be emptied repeatedly or filled again by a relink.
void FreeTables(CShaderProgram* p) {
    for (int i = 0; i < p->samplerCount; ++i)
        if (p->samplers[i].name) KN_FREE(p->samplers[i].name);
    if (p->samplers) KN_FREE(p->samplers);
    p->samplers = nullptr;
    p->samplerCount = 0;
    for (int i = 0; i < p->uniformCount; ++i)
        if (p->uniforms[i].name) KN_FREE(p->uniforms[i].name);
    if (p->uniforms) KN_FREE(p->uniforms);
    p->uniforms = nullptr;
    p->uniformCount = 0;
    if (p->attribLocations) KN_FREE(p->attribLocations);
    if (p->attribUsages) KN_FREE(p->attribUsages);
    if (p->attribUsageIndices) KN_FREE(p->attribUsageIndices);
    p->attribLocations = p->attribUsages = p->attribUsageIndices = nullptr;
    p->attribCount = 0;
}

// Names go back to -1, which is how RestorePrograms recognises a record that has to be linked
// again. Without a GL table nothing is deleted and the names stay.
void DeleteGLObjects(CShaderProgram* p) {
    if (!g_GL) return;
    if (p->program >= 0) g_GL->DeleteProgram(static_cast<GLuint>(p->program));
    if (p->vertexShader >= 0) g_GL->DeleteShader(static_cast<GLuint>(p->vertexShader));
    if (p->pixelShader >= 0) g_GL->DeleteShader(static_cast<GLuint>(p->pixelShader));
    p->program = p->vertexShader = p->pixelShader = -1;
}

void DestroyProgram(CShaderProgram* p) {
    if (!p) return;
    DeleteGLObjects(p);
    FreeTables(p);
    if (p->vertexSource) KN_FREE(p->vertexSource);
    if (p->pixelSource) KN_FREE(p->pixelSource);
    // The record was built with placement new in KN_ALLOC memory, so it is destroyed by hand and
    // its memory freed separately.
    p->~CShaderProgram();
    KN_FREE(p);
}

// comps is the size of one vector or matrix column and cols the number of columns, so a mat3 gives
// 3 and 3, nine floats in all. Types not listed count as a four-component vector.
void ComponentsOf(GLenum type, int* comps, int* cols) {
    switch (type) {
        case GL_FLOAT: case GL_INT: case GL_BOOL: *comps = 1, *cols = 1; break;
        case GL_FLOAT_VEC2: case GL_INT_VEC2: case GL_BOOL_VEC2: *comps = 2, *cols = 1; break;
        case GL_FLOAT_VEC3: case GL_INT_VEC3: case GL_BOOL_VEC3: *comps = 3, *cols = 1; break;
        case GL_FLOAT_VEC4: case GL_INT_VEC4: case GL_BOOL_VEC4: *comps = 4, *cols = 1; break;
        case GL_FLOAT_MAT2: *comps = 2, *cols = 2; break;
        case GL_FLOAT_MAT3: *comps = 3, *cols = 3; break;
        case GL_FLOAT_MAT4: *comps = 4, *cols = 4; break;
        default: *comps = 4, *cols = 1; break;
    }
}

// Makes two passes over the active uniforms: the first counts them to size the tables, the second
// fills them. Cube samplers go into neither table.
void DiscoverUniforms(CShaderProgram* p) {
    GLApi& gl = *g_GL;
    GLuint prog = static_cast<GLuint>(p->program);
    // The Uniform1i calls below write to the bound program. This bind bypasses UseProgramGL, so
    // s_lastGLProgram is put right at the end.
    gl.UseProgram(prog);
    GLint active = 0;
    gl.GetProgramiv(prog, GL_ACTIVE_UNIFORMS, &active);
    char name[128];
    int samplers = 0, others = 0, baseIndex = -1;
    for (GLint i = 0; i < active; ++i) {
        GLsizei len = 0;
        GLint size = 0;
        GLenum type = 0;
        name[0] = '\0';
        gl.GetActiveUniform(prog, static_cast<GLuint>(i), sizeof(name), &len, &size, &type, name);
        name[sizeof(name) - 1] = '\0';
        if (type == GL_SAMPLER_2D) {
            ++samplers;
            if (std::strcmp(name, "kn_BaseTexture") == 0) baseIndex = i;
        } else if (type != GL_SAMPLER_CUBE) {
            ++others;
        }
    }
    // This drops the attribute tables too, so LinkProgram may fill those only after
    // DiscoverUniforms has returned.
    FreeTables(p);
    if (samplers > 0) {
        p->samplers = static_cast<CShaderSampler*>(KN_CALLOC(sizeof(CShaderSampler) * samplers));
        p->samplerCount = samplers;
    }
    if (others > 0) {
        p->uniforms = static_cast<CShaderUniform*>(KN_CALLOC(sizeof(CShaderUniform) * others));
        p->uniformCount = others;
        for (int u = 0; u < others; ++u) p->uniforms[u] = {nullptr, -1, GL_FLOAT_VEC4, 4, 1, 4, 1};
    }
    // Stage 0 is reserved for kn_BaseTexture when the program has it. Samplers reported as A,
    // kn_BaseTexture, B get stages 1, 0 and 2; without a base texture numbering starts at 0 in GL
    // order.
    int nextStage = baseIndex >= 0 ? 1 : 0;
    int u = 0;
    for (GLint i = 0; i < active; ++i) {
        GLsizei len = 0;
        GLint size = 0;
        GLenum type = 0;
        name[0] = '\0';
        gl.GetActiveUniform(prog, static_cast<GLuint>(i), sizeof(name), &len, &size, &type, name);
        name[sizeof(name) - 1] = '\0';
        GLint loc = gl.GetUniformLocation(prog, name);
        if (type == GL_SAMPLER_2D) {
            int stage = (i == baseIndex) ? 0 : nextStage++;
            // Keeps the write inside the table should the second pass see more samplers than the
            // first counted.
            if (stage >= samplers) continue;
            p->samplers[stage] = {CopyText(name), loc, stage};
            // The stage is stored in the program object itself, so it is set once per link.
            gl.Uniform1i(loc, stage);
        } else if (type != GL_SAMPLER_CUBE) {
            if (u >= others) continue;
            CShaderUniform& e = p->uniforms[u++];
            e.name = CopyText(name);
            // May be -1, for example for a member of a uniform block; the entry keeps its index
            // and the Set helpers ignore it.
            e.location = loc;
            e.type = type;
            // Number of array elements, 1 for a plain uniform.
            e.arraySize = size;
            ComponentsOf(type, &e.components, &e.columns);
            e.floats = e.components * e.columns;
        }
    }
    gl.UseProgram(0);
    s_lastGLProgram = 0;
}

// Returns 1 for position, 2 for colour, 3 for normal and 4 for every other name. LinkProgram
// indexes seen[5] with the result, so a higher code needs a larger array there.
int UsageOfName(const char* n) {
    if (std::strcmp(n, "in_Position") == 0) return 1;
    if (std::strcmp(n, "in_Normal") == 0) return 3;
    // Accepts the stem alone or followed by one to three digits with a value up to 16. "in_Colour"
    // and "in_Colour12" match; "in_Colour17" and "in_ColourA" do not and fall through to 4.
    auto colourName = [](const char* s, const char* stem) {
        size_t k = std::strlen(stem);
        if (std::strncmp(s, stem, k) != 0) return false;
        s += k;
        if (!*s) return true;
        int v = 0, digits = 0;
        while (*s >= '0' && *s <= '9' && digits < 3) v = v * 10 + (*s++ - '0'), ++digits;
        return !*s && digits > 0 && v <= 16;
    };
    if (colourName(n, "in_Colour") || colourName(n, "in_Color")) return 2;
    return 4;
}

// Goes by the selected record, not by g_CurrentProgram, so uniforms can be set before the pending
// switch is applied.
CShaderProgram* RecordProgram() {
    if (!s_currentRecord || s_currentRecord->program < 0) return nullptr;
    return Graphics::GetProgram(s_currentRecord->program);
}

// Checks shared by the uniform setters; on success the program is the
// bound GL program and pending vertices were drawn with the old values.
CShaderUniform* SetterUniform(int index, CShaderProgram** out) {
    if (index < 0 || !g_GL) return nullptr;
    CShaderProgram* p = RecordProgram();
    if (!p || p->program < 0 || index >= p->uniformCount) return nullptr;
    Graphics::Flush();
    // Bound after the flush, because glUniform calls write to whichever program is bound. Neither
    // g_CurrentProgram nor the pending switch changes here.
    UseProgramGL(p->program);
    *out = p;
    return &p->uniforms[index];
}

void RaiseError(const char* msg) {
    if (g_Core.raiseError) g_Core.raiseError(msg);
    else g_pConsole->Output("%s\n", msg);
}

// count is in array elements, not floats: comps 3 and count 2 read six floats. A missing location
// or null data is skipped silently, as in the two helpers below.
void SetUniformFloats(int loc, int comps, int count, const float* v) {
    if (loc < 0 || !v || count < 1) return;
    switch (comps) {
        case 1: g_GL->Uniform1fv(loc, count, v); break;
        case 2: g_GL->Uniform2fv(loc, count, v); break;
        case 3: g_GL->Uniform3fv(loc, count, v); break;
        default: g_GL->Uniform4fv(loc, count, v); break;
    }
}

void SetUniformInts(int loc, int comps, int count, const int* v) {
    if (loc < 0 || !v || count < 1) return;
    switch (comps) {
        case 1: g_GL->Uniform1iv(loc, count, v); break;
        case 2: g_GL->Uniform2iv(loc, count, v); break;
        case 3: g_GL->Uniform3iv(loc, count, v); break;
        default: g_GL->Uniform4iv(loc, count, v); break;
    }
}

void SetUniformMatrices(int loc, int cols, int count, const float* v) {
    if (loc < 0 || !v || count < 1) return;
    switch (cols) {
        // GL_FALSE sends the values untransposed, so the caller supplies them column by column.
        case 2: g_GL->UniformMatrix2fv(loc, count, GL_FALSE, v); break;
        case 3: g_GL->UniformMatrix3fv(loc, count, GL_FALSE, v); break;
        default: g_GL->UniformMatrix4fv(loc, count, GL_FALSE, v); break;
    }
}

// Sets an array uniform from n values, padding a partly given last element
// with zeros; more values than the uniform holds are refused with tooLarge.
template <typename T>
bool SetUniformArray(const CShaderUniform* u, int n, const T* values, const char* tooLarge,
                     void (*set)(int, int, int, const T*)) {
    int total = u->components * u->arraySize;
    if (n > total) {
        RaiseError(tooLarge);
        return false;
    }
    // Rounds up to whole elements. For a vec3 array of 4 the limit is 12 values; n = 7 gives count
    // 3, so nine values are sent and the last two are zero.
    int count = (n + u->components - 1) / u->components;
    if (count * u->components == n) {
        set(u->location, u->components, count, values);
    } else {
        // The zeroed allocation supplies the padding; only the n given values are copied over it.
        T* tmp = static_cast<T*>(KN_CALLOC(sizeof(T) * count * u->components));
        std::memcpy(tmp, values, sizeof(T) * n);
        set(u->location, u->components, count, tmp);
        KN_FREE(tmp);
    }
    return true;
}

// Returns 0 on failure, with the log in errorOut and the shader object already deleted. On success
// the caller owns the shader.
GLuint CompileShader(GLenum type, const char* source, char** errorOut) {
    GLuint s = g_GL->CreateShader(type);
    if (s == 0) {
        SetError(errorOut, "Could not create GL shader object\n");
        return 0;
    }
    g_GL->ShaderSource(s, 1, &source, nullptr);
    g_GL->CompileShader(s);
    GLint ok = 0;
    g_GL->GetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (ok) return s;
    char* log = ReadLog(s, false);
    g_pConsole->Output("Error compiling shader:\n%s\n", log);
    g_pConsole->Output("\n%s\n", source);
    SetError(errorOut, log);
    KN_FREE(log);
    g_GL->DeleteShader(s);
    return 0;
}

// Writes to p only once the link has succeeded; until then each failure path deletes the GL
// objects made so far. stageOut becomes 1 when the pixel shader fails to compile and 0 for the
// other failures, a failed link included.
bool LinkProgram(CShaderProgram* p, char** errorOut, int* stageOut, int attrCount, const char* const* names) {
    int stage = 0;
    GLuint vs = CompileShader(GL_VERTEX_SHADER, p->vertexSource, errorOut);
    if (!vs) {
        if (stageOut) *stageOut = 0;
        return false;
    }
    GLuint ps = CompileShader(GL_FRAGMENT_SHADER, p->pixelSource, errorOut);
    if (!ps) {
        g_GL->DeleteShader(vs);
        if (stageOut) *stageOut = 1;
        return false;
    }
    GLuint prog = g_GL->CreateProgram();
    if (!prog) {
        SetError(errorOut, "Could not create GL program object\n");
        g_GL->DeleteShader(vs);
        g_GL->DeleteShader(ps);
        if (stageOut) *stageOut = 0;
        return false;
    }
    g_GL->AttachShader(prog, vs);
    g_GL->AttachShader(prog, ps);
    g_GL->LinkProgram(prog);
    GLint ok = 0;
    g_GL->GetProgramiv(prog, GL_LINK_STATUS, &ok);
    if (!ok) {
        char* log = ReadLog(prog, true);
        g_pConsole->Output("Error linking program:\n%s\n", log);
        SetError(errorOut, log);
        KN_FREE(log);
        g_GL->DeleteProgram(prog);
        g_GL->DeleteShader(vs);
        g_GL->DeleteShader(ps);
        if (stageOut) *stageOut = stage;
        return false;
    }
    // The shader objects are kept beside the program and deleted with it in DeleteGLObjects.
    p->vertexShader = static_cast<int>(vs);
    p->pixelShader = static_cast<int>(ps);
    p->program = static_cast<int>(prog);
    // GL answers -1 for a name the linked program does not use; the uniform lookups below do the
    // same.
    p->aPosition = g_GL->GetAttribLocation(prog, "in_Position");
    p->aNormal = g_GL->GetAttribLocation(prog, "in_Normal");
    p->aTexCoord = g_GL->GetAttribLocation(prog, "in_TextureCoord");
    p->aColour = g_GL->GetAttribLocation(prog, "in_Colour");
    auto U = [&](const char* n) { return g_GL->GetUniformLocation(prog, n); };
    p->uMatrices = U("kn_Matrices");
    p->uBaseTexture = U("kn_BaseTexture");
    p->uLightingEnabled = U("kn_LightingEnabled");
    p->uVSFogEnabled = U("kn_VS_FogEnabled");
    p->uFogStart = U("kn_FogStart");
    p->uRcpFogRange = U("kn_RcpFogRange");
    p->uPSFogEnabled = U("kn_PS_FogEnabled");
    p->uFogColour = U("kn_FogColour");
    p->uAlphaTestEnabled = U("kn_AlphaTestEnabled");
    p->uAlphaRefValue = U("kn_AlphaRefValue");
    p->uLightAmbient = U("u_LightEnv.ambientcol");
    p->uDirLightsDir = U("u_LightEnv.m_dirLights_dir");
    p->uDirLightsColour = U("u_LightEnv.m_dirLights_diffusecol");
    p->uPointLightsPosRange = U("u_LightEnv.m_pointLights_posrange");
    p->uPointLightsColour = U("u_LightEnv.m_pointLights_diffusecol");
    p->matrixCounter = -1;
    // Needs p->program set, and leaves no program bound.
    DiscoverUniforms(p);
    // The base-texture stage follows the sampler table, not the location.
    bool hasBase = false;
    for (int i = 0; i < p->samplerCount; ++i)
        if (p->samplers[i].name && std::strcmp(p->samplers[i].name, "kn_BaseTexture") == 0) hasBase = true;
    // A kn_BaseTexture that is not a 2D sampler has a location but no slot in the sampler table,
    // so it counts as absent.
    if (!hasBase) p->uBaseTexture = -1;
    if (names && attrCount > 0) {
        p->attribCount = attrCount;
        p->attribLocations = static_cast<int*>(KN_ALLOC(sizeof(int) * attrCount));
        p->attribUsages = static_cast<int*>(KN_ALLOC(sizeof(int) * attrCount));
        p->attribUsageIndices = static_cast<int*>(KN_ALLOC(sizeof(int) * attrCount));
        // Counts names per usage to number them. in_Position, in_Colour0, in_Colour1,
        // in_TextureCoord get usages 1, 2, 2, 4 and usage indices 0, 0, 1, 0.
        int seen[5] = {};
        for (int i = 0; i < attrCount; ++i) {
            // A null name still takes a slot, which keeps the three tables parallel to names.
            const char* n = names[i] ? names[i] : "";
            p->attribLocations[i] = g_GL->GetAttribLocation(prog, n);
            int usage = UsageOfName(n);
            p->attribUsages[i] = usage;
            p->attribUsageIndices[i] = seen[usage]++;
        }
    }
    return true;
}

// Missing or empty sources and an absent GL table return null without setting errorOut or
// stageOut, so a caller may see a failure with no text.
CShaderProgram* CreateProgramRecord(const char* vs, const char* ps, char** errorOut, int* stageOut, int attrCount,
                                    const char* const* names) {
    if (!vs || !ps || !*vs || !*ps || !g_GL) return nullptr;
    CShaderProgram* p = new (KN_ALLOC(sizeof(CShaderProgram))) CShaderProgram();
    p->vertexSource = CopyText(vs);
    p->pixelSource = CopyText(ps);
    if (!LinkProgram(p, errorOut, stageOut, attrCount, names)) {
        DestroyProgram(p);
        return nullptr;
    }
    return p;
}
}  // namespace

namespace GraphicsInternal {

CShaderProgram* CurrentProgram() { return Graphics::GetProgram(g_CurrentProgram); }

// For use after something else has changed the GL binding: -1 matches no real program, so the next
// UseProgramGL is sent.
void ForgetProgramBinding() { s_lastGLProgram = -1; }

void UseProgramGL(int glProgram) {
    if (glProgram == s_lastGLProgram) return;
    g_GL->UseProgram(static_cast<GLuint>(glProgram));
    s_lastGLProgram = glProgram;
}

}  // namespace GraphicsInternal

namespace Graphics {

// A failed build returns -1 and takes no slot.
int AddProgram(const char* vs, const char* ps, char** errorOut, int* stageOut, int attrCount,
               const char* const* names) {
    CShaderProgram* p = CreateProgramRecord(vs, ps, errorOut, stageOut, attrCount, names);
    if (!p) return -1;
    if (s_count == s_capacity) {
        // Capacity goes 32, 64, 128 and so on; the first KN_REALLOC starts from a null table.
        s_capacity = s_capacity ? s_capacity * 2 : 32;
        s_programs = static_cast<CShaderProgram**>(KN_REALLOC(s_programs, sizeof(CShaderProgram*) * s_capacity));
    }
    s_programs[s_count] = p;
    return s_count++;
}

CShaderProgram* GetProgram(int index) {
    if (index < 0 || index >= s_count) return nullptr;
    return s_programs[index];
}

int GetProgramCount() { return s_count; }

// The cached indices are reset before the failure check, so a record that fails to load keeps none
// from an earlier load.
bool ShaderLoad(GLShaderRecord* r) {
    if (!r) return false;
    int h = AddProgram(r->vertexSource, r->pixelSource, &r->errorText, &r->failingStage, r->attributeCount,
                       r->attributeNames);
    r->program = h;
    r->baseTextureStage = -1;
    r->uMatrices = r->uLightsDirection = r->uLightsPosRange = r->uLightsColour = r->uAmbientColour =
        r->uLightingEnabled = -1;
    if (h < 0) return false;
    r->baseTextureStage = ShaderGetSamplerIndex(r, "kn_BaseTexture");
    // These are indices into the uniform table, to be passed to the ShaderSetUniform calls, unlike
    // the GL locations stored under similar names in CShaderProgram.
    r->uMatrices = ShaderGetUniform(r, "kn_Matrices");
    r->uLightsDirection = ShaderGetUniform(r, "kn_Lights_Direction");
    r->uLightsPosRange = ShaderGetUniform(r, "kn_Lights_PosRange");
    r->uLightsColour = ShaderGetUniform(r, "kn_Lights_Colour");
    r->uAmbientColour = ShaderGetUniform(r, "kn_AmbientColour");
    r->uLightingEnabled = ShaderGetUniform(r, "kn_LightingEnabled");
    return true;
}

// A null record selects no program. With A current, selecting B sets the switch flag and selecting
// A again clears it, so the round trip costs no GL call.
void ShaderSelect(GLShaderRecord* r) {
    s_currentRecord = r;
    int handle = r ? r->program : -1;
    if (handle != g_PendingProgram) {
        g_PendingProgram = handle;
        g_PendingSwitch = g_PendingProgram != g_CurrentProgram;
    }
}

GLShaderRecord* GetCurrentShader() { return s_currentRecord; }

void ApplyPendingProgram() {
    if (!g_PendingSwitch) return;
    CShaderProgram* p = GetProgram(g_PendingProgram);
    if (p && p->program >= 0) {
        g_CurrentProgram = g_PendingProgram;
        if (g_GL) UseProgramGL(p->program);
    } else {
        // Reached when no program is selected or the wanted one has no GL object. The GL binding
        // itself stays as it was.
        g_CurrentProgram = -1;
    }
    g_PendingSwitch = false;
}

int GetCurrentProgramIndex() { return g_CurrentProgram; }

// Links every record whose GL program is gone, in place, so indices held by shader records stay
// good. One that fails to link stays at -1 and is passed over by the setters.
void RestorePrograms() {
    if (!g_GL) return;
    for (int i = 0; i < s_count; ++i) {
        CShaderProgram* p = s_programs[i];
        if (p->program >= 0) continue;
        LinkProgram(p, nullptr, nullptr, 0, nullptr);
    }
    s_lastGLProgram = -1;  // unknown after a device start
    CShaderProgram* cur = GetProgram(g_CurrentProgram);
    if (cur && cur->program >= 0) UseProgramGL(cur->program);
    else g_CurrentProgram = -1;
    g_PendingProgram = g_CurrentProgram;
    g_PendingSwitch = false;
}

void DeleteProgramObjects() {
    if (!g_GL) return;
    // Unbound first, since GL puts off deleting a program that is in use.
    g_GL->UseProgram(0);
    s_lastGLProgram = 0;
    for (int i = 0; i < s_count; ++i) DeleteGLObjects(s_programs[i]);
}

// Every index and CShaderProgram* handed out before becomes invalid here.
void FreePrograms() {
    for (int i = 0; i < s_count; ++i) DestroyProgram(s_programs[i]);
    if (s_programs) KN_FREE(s_programs);
    s_programs = nullptr;
    s_count = s_capacity = 0;
    g_CurrentProgram = g_PendingProgram = -1;
    g_PendingSwitch = false;
    s_currentRecord = nullptr;
}

// Compares locations instead of names: GL lists an array as "name[0]" but gives "name" the same
// location, so both spellings find the entry. Later elements such as "name[1]" have other
// locations and give -1.
int ShaderGetUniform(const GLShaderRecord* r, const char* name) {
    if (!r || !name || !g_GL) return -1;
    CShaderProgram* p = GetProgram(r->program);
    if (!p || p->program < 0 || !p->uniforms) return -1;
    GLint loc = g_GL->GetUniformLocation(static_cast<GLuint>(p->program), name);
    if (loc < 0) return -1;
    for (int i = 0; i < p->uniformCount; ++i)
        if (p->uniforms[i].location == loc) return i;
    return -1;
}

// Returns the texture stage, not the table index or location, and works from the stored table
// without a GL call.
int ShaderGetSamplerIndex(const GLShaderRecord* r, const char* name) {
    if (!r || !name) return -1;
    CShaderProgram* p = GetProgram(r->program);
    if (!p) return -1;
    for (int i = 0; i < p->samplerCount; ++i)
        if (p->samplers[i].name && std::strcmp(p->samplers[i].name, name) == 0) return p->samplers[i].stage;
    return -1;
}

bool ShaderSetUniformI(int index, int count, float x, float y, float z, float w) {
    CShaderProgram* p;
    CShaderUniform* u = SetterUniform(index, &p);
    if (!u) return false;
    if (count > u->components) count = u->components;
    if (count < 1) return true;
    // Fractions are cut toward zero, so 2.9 is sent as 2 and -2.9 as -2.
    int v[4] = {static_cast<int>(x), static_cast<int>(y), static_cast<int>(z), static_cast<int>(w)};
    SetUniformInts(u->location, count, 1, v);
    return true;
}

bool ShaderSetUniformF(int index, int count, float x, float y, float z, float w) {
    CShaderProgram* p;
    CShaderUniform* u = SetterUniform(index, &p);
    if (!u) return false;
    // components is at most 4, so the clamp also keeps the read inside v.
    if (count > u->components) count = u->components;
    if (count < 1) return true;
    float v[4] = {x, y, z, w};
    SetUniformFloats(u->location, count, 1, v);
    return true;
}

bool ShaderSetUniformMatrix(int index, int count, const float* matrices) {
    CShaderProgram* p;
    CShaderUniform* u = SetterUniform(index, &p);
    if (!u || u->components != 4) return false;
    // count is the number of matrices; the caller must supply 16 floats for each.
    SetUniformMatrices(u->location, 4, count, matrices);
    return true;
}

// Array setters: values beyond n (the rest of a partly given last element)
// are sent as zero rather than read past the caller's array.
bool ShaderSetUniformFArray(int index, int n, const float* values) {
    CShaderProgram* p;
    CShaderUniform* u = SetterUniform(index, &p);
    if (!u) return false;
    if (n <= 0 || !values) return true;
    if (u->columns >= 2) {
        // Only whole matrices are sent: 20 values for a mat3 give 2 matrices, and the last two
        // values are ignored.
        int count = n / u->floats;
        if (count > 0) SetUniformMatrices(u->location, u->columns, count, values);
        return true;
    }
    return SetUniformArray<float>(u, n, values, "shader_set_uniform_f_array: Array too large for shader",
                              SetUniformFloats);
}

bool ShaderSetUniformIArray(int index, int n, const int* values) {
    CShaderProgram* p;
    CShaderUniform* u = SetterUniform(index, &p);
    if (!u) return false;
    if (n <= 0 || !values) return true;
    if (u->columns >= 2) {
        int count = n / u->floats;
        if (count > 0) {
            // GL has no integer matrix setter, so the values are converted to floats first.
            float* tmp = static_cast<float*>(KN_ALLOC(sizeof(float) * count * u->floats));
            for (int i = 0; i < count * u->floats; ++i) tmp[i] = static_cast<float>(values[i]);
            SetUniformMatrices(u->location, u->columns, count, tmp);
            KN_FREE(tmp);
        }
        return true;
    }
    return SetUniformArray<int>(u, n, values, "shader_set_uniform_i_array: Array too large for shader",
                              SetUniformInts);
}

}  // namespace Graphics
