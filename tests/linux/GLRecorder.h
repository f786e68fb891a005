// A recording GL table: every call is logged as "Name(arg,arg,...)"; queries
// answer from a few settable values. Lets batching and state logic be
// checked without a context. Install with RecordScope.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "linux/GLApiM.h"

namespace glrec {

struct State {
    std::vector<std::string> calls;
    std::string version = "4.5 (Compatibility Profile) Mesa 22.3.6";
    std::string extensions = "GL_ARB_foo GL_EXT_texture_filter_anisotropic";
    std::string glsl = "4.50";
    GLuint nextName = 1000;
    // Vertex data captured at each DrawArrays: bytes from the lowest attribute
    // pointer plus first x stride, count x stride.
    // At each DrawElements the same, one vertex per index in index order, and
    // the indices themselves (16-bit ones).
    std::vector<std::vector<uint8_t>> draws;
    std::vector<std::vector<uint16_t>> elements;
    const void* pointers[16] = {};
    int strides[16] = {};
    bool enabled[16] = {};
    // TexImage2D captures: level, w, h and the RGBA bytes (when given).
    struct Tex { int level, w, h; std::vector<uint8_t> data; };
    std::vector<Tex> texImages;
};

inline State& S() {
    static State s;
    return s;
}

inline std::string Arg(const void* p) {
    char b[32];
    std::snprintf(b, sizeof b, "%p", p);
    return p ? b : "0";
}
inline std::string Arg(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}
template <typename T>
std::string Arg(T v) {
    if constexpr (std::is_pointer_v<T>) return Arg(static_cast<const void*>(v));
    else if constexpr (std::is_floating_point_v<T>) return Arg(static_cast<double>(v));
    else return std::to_string(static_cast<long long>(v));
}

template <typename... A>
std::string Call(const char* name, A... a) {
    std::string s = name;
    s += "(";
    bool first = true;
    ((s += (first ? "" : ","), s += Arg(a), first = false), ...);
    s += ")";
    return s;
}

template <typename... A>
void Log(const char* name, A... a) {
    S().calls.push_back(Call(name, a...));
}

template <typename T>
T Default() {
    if constexpr (!std::is_void_v<T>) return T{};
}

#define KN_REC_FN(ret, name, params, args)                                     \
    inline ret rec_##name params {                                             \
        std::apply([](auto... x) { Log(#name, x...); }, std::make_tuple args); \
        return Default<ret>();                                                 \
    }
KN_GL_FUNCTIONS(KN_REC_FN)
#undef KN_REC_FN

inline const GLubyte* q_GetString(GLenum n) {
    Log("GetString", n);
    const std::string* s = nullptr;
    if (n == GL_VERSION) s = &S().version;
    else if (n == GL_EXTENSIONS) s = &S().extensions;
    else if (n == GL_SHADING_LANGUAGE_VERSION) s = &S().glsl;
    static const char* vendor = "Recorder";
    if (n == GL_VENDOR) return reinterpret_cast<const GLubyte*>(vendor);
    return s ? reinterpret_cast<const GLubyte*>(s->c_str()) : nullptr;
}
inline void q_GetIntegerv(GLenum n, GLint* v) {
    Log("GetIntegerv", n);
    if (n == GL_MAX_TEXTURE_SIZE) *v = 8192;
    else if (n == GL_MAX_COLOR_ATTACHMENTS) *v = 8;
    else if (n == GL_DRAW_BUFFER) *v = GL_BACK;
    else if (n == GL_VIEWPORT || n == GL_SCISSOR_BOX) v[0] = v[1] = v[2] = v[3] = 0;
    else if (n == GL_COLOR_WRITEMASK) v[0] = v[1] = v[2] = v[3] = 1;
    else *v = 1;
}
inline void q_GetFloatv(GLenum n, GLfloat* v) {
    Log("GetFloatv", n);
    *v = 16.f;
}
inline void q_Gen(GLsizei n, GLuint* o) {
    for (GLsizei i = 0; i < n; ++i) o[i] = S().nextName++;
}
inline void q_GenTextures(GLsizei n, GLuint* o) { Log("GenTextures", n); q_Gen(n, o); }
inline void q_GenFramebuffers(GLsizei n, GLuint* o) { Log("GenFramebuffers", n); q_Gen(n, o); }
inline void q_GenRenderbuffers(GLsizei n, GLuint* o) { Log("GenRenderbuffers", n); q_Gen(n, o); }
inline void q_GenBuffers(GLsizei n, GLuint* o) { Log("GenBuffers", n); q_Gen(n, o); }
inline GLuint q_CreateShader(GLenum t) { Log("CreateShader", t); return S().nextName++; }
inline GLuint q_CreateProgram() { Log("CreateProgram"); return S().nextName++; }
inline void q_GetShaderiv(GLuint s, GLenum p, GLint* v) { Log("GetShaderiv", s, p); *v = (p == GL_COMPILE_STATUS) ? 1 : 0; }
inline void q_GetProgramiv(GLuint s, GLenum p, GLint* v) {
    Log("GetProgramiv", s, p);
    *v = (p == GL_LINK_STATUS) ? 1 : 0;
}
inline GLint q_GetAttribLocation(GLuint, const GLchar* n) {
    if (!std::strcmp(n, "in_Position")) return 0;
    if (!std::strcmp(n, "in_Colour")) return 1;
    if (!std::strcmp(n, "in_TextureCoord")) return 2;
    if (!std::strcmp(n, "in_Normal")) return 3;
    return -1;
}
inline GLint q_GetUniformLocation(GLuint, const GLchar* n) { return !std::strcmp(n, "kn_Matrices") ? 7 : -1; }
inline GLenum q_CheckFramebufferStatus(GLenum t) { Log("CheckFramebufferStatus", t); return GL_FRAMEBUFFER_COMPLETE; }
inline void q_VertexAttribPointer(GLuint i, GLint s, GLenum t, GLboolean n, GLsizei st, const void* p) {
    Log("VertexAttribPointer", i, s, t, n, st, p);
    if (i < 16) S().pointers[i] = p, S().strides[i] = st;
}
inline void q_EnableVertexAttribArray(GLuint i) {
    Log("EnableVertexAttribArray", i);
    if (i < 16) S().enabled[i] = true;
}
inline void q_DisableVertexAttribArray(GLuint i) {
    Log("DisableVertexAttribArray", i);
    if (i < 16) S().enabled[i] = false;
}
inline const uint8_t* LowestPointer(int* stride) {
    const uint8_t* lo = nullptr;
    for (int i = 0; i < 16; ++i)
        if (S().enabled[i] && S().pointers[i] && (!lo || static_cast<const uint8_t*>(S().pointers[i]) < lo))
            lo = static_cast<const uint8_t*>(S().pointers[i]), *stride = S().strides[i];
    return lo;
}
inline void q_DrawArrays(GLenum m, GLint f, GLsizei c) {
    Log("DrawArrays", m, f, c);
    int stride = 0;
    const uint8_t* lo = LowestPointer(&stride);
    if (lo) lo += static_cast<size_t>(f) * stride;
    if (lo) S().draws.emplace_back(lo, lo + static_cast<size_t>(c) * stride);
    else S().draws.emplace_back();
}
inline void q_DrawElements(GLenum m, GLsizei c, GLenum t, const void* p) {
    Log("DrawElements", m, c, t, p);
    int stride = 0;
    const uint8_t* lo = LowestPointer(&stride);
    std::vector<uint16_t> idx;
    if (t == GL_UNSIGNED_SHORT && p) idx.assign(static_cast<const uint16_t*>(p), static_cast<const uint16_t*>(p) + c);
    std::vector<uint8_t> bytes;
    if (lo)
        for (uint16_t i : idx) bytes.insert(bytes.end(), lo + size_t(i) * stride, lo + (size_t(i) + 1) * stride);
    S().draws.push_back(std::move(bytes));
    S().elements.push_back(std::move(idx));
}
inline void q_TexImage2D(GLenum t, GLint l, GLint i, GLsizei w, GLsizei h, GLint b, GLenum f, GLenum ty, const void* p) {
    Log("TexImage2D", t, l, i, w, h, b, f, ty, p);
    State::Tex tex{l, w, h, {}};
    if (p && f == GL_RGBA && ty == GL_UNSIGNED_BYTE) {
        auto* c = static_cast<const uint8_t*>(p);
        tex.data.assign(c, c + static_cast<size_t>(w) * h * 4);
    }
    S().texImages.push_back(std::move(tex));
}

inline void q_DrawBuffers(GLsizei n, const GLenum* b) {
    std::string s = "DrawBuffers(" + std::to_string(n);
    for (GLsizei i = 0; i < n; ++i) s += "," + std::to_string(b[i]);
    S().calls.push_back(s + ")");
}

inline GLApi& Table() {
    static GLApi api = [] {
        GLApi a;
#define KN_REC_SET(ret, name, params, args) a.name = rec_##name;
        KN_GL_FUNCTIONS(KN_REC_SET)
#undef KN_REC_SET
        a.GetString = q_GetString;
        a.GetIntegerv = q_GetIntegerv;
        a.GetFloatv = q_GetFloatv;
        a.GenTextures = q_GenTextures;
        a.GenFramebuffers = q_GenFramebuffers;
        a.GenRenderbuffers = q_GenRenderbuffers;
        a.GenBuffers = q_GenBuffers;
        a.CreateShader = q_CreateShader;
        a.CreateProgram = q_CreateProgram;
        a.GetShaderiv = q_GetShaderiv;
        a.GetProgramiv = q_GetProgramiv;
        a.GetAttribLocation = q_GetAttribLocation;
        a.GetUniformLocation = q_GetUniformLocation;
        a.CheckFramebufferStatus = q_CheckFramebufferStatus;
        a.VertexAttribPointer = q_VertexAttribPointer;
        a.EnableVertexAttribArray = q_EnableVertexAttribArray;
        a.DisableVertexAttribArray = q_DisableVertexAttribArray;
        a.DrawArrays = q_DrawArrays;
        a.DrawElements = q_DrawElements;
        a.TexImage2D = q_TexImage2D;
        a.DrawBuffers = q_DrawBuffers;
        return a;
    }();
    return api;
}

// Swaps the recording table in for its lifetime and clears the log.
struct RecordScope {
    GLApi* saved;
    RecordScope() : saved(g_GL) {
        State& s = S();
        s.calls.clear();
        s.draws.clear();
        s.elements.clear();
        s.texImages.clear();
        for (bool& e : s.enabled) e = false;
        GLApi_Use(&Table());
    }
    ~RecordScope() { GLApi_Use(saved); }
    void Clear() {
        S().calls.clear();
        S().draws.clear();
        S().elements.clear();
        S().texImages.clear();
    }
    int Count(const std::string& prefix) const {
        int n = 0;
        for (auto& c : S().calls)
            if (c.compare(0, prefix.size(), prefix) == 0) ++n;
        return n;
    }
    bool Has(const std::string& call) const {
        for (auto& c : S().calls)
            if (c == call) return true;
        return false;
    }
};

}  // namespace glrec
