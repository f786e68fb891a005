// A recording GL table: every call is logged as "Name(arg,arg,...)"; queries
// answer from a few settable values. Lets batching and state logic be
// checked without a context. Install with RecordScope.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "linux/GLApiM.h"

namespace glrec {

// The one record that the whole table reads and writes through S(). RecordScope empties the logs
// and captures but keeps buffers, bindings, attribute pointers and nextName, so a new recording
// still sees the objects made in an earlier one.
struct State {
    std::vector<std::string> calls;
    std::string version = "4.5 (Compatibility Profile) Mesa 22.3.6";
    std::string extensions = "GL_ARB_foo GL_EXT_texture_filter_anisotropic";
    std::string glsl = "4.50";
    // One counter serves textures, framebuffers, renderbuffers, buffers, shaders and programs, so
    // a name identifies an object across kinds. RecordScope does not reset it, so tests should not
    // rely on exact names.
    GLuint nextName = 1000;
    // Vertex data captured at each DrawArrays: bytes from the lowest attribute
    // pointer plus first x stride, count x stride.
    // At each DrawElements the same, one vertex per index in index order, and
    // the indices themselves (16-bit ones).
    // Attribute pointers and index pointers made while a buffer is bound are
    // offsets into that buffer's bytes, which the recording keeps.
    std::vector<std::vector<uint8_t>> draws;
    // Grows only on DrawElements, while draws grows on both draw calls. After one DrawArrays and
    // one DrawElements, draws[1] belongs with elements[0].
    std::vector<std::vector<uint16_t>> elements;
    const void* pointers[16] = {};
    // The array buffer bound when the attribute pointer was made; 0 means the pointer refers to
    // client memory.
    GLuint pointerBuffers[16] = {};
    int strides[16] = {};
    bool enabled[16] = {};
    std::map<GLuint, std::vector<uint8_t>> buffers;
    GLuint arrayBuffer = 0, elementBuffer = 0;
    // The range handed out by MapBufferRange, per target.
    std::map<GLenum, std::pair<GLintptr, std::vector<uint8_t>>> mapped;
    // TexImage2D captures: level, w, h and the RGBA bytes (when given).
    struct Tex { int level, w, h; std::vector<uint8_t> data; };
    // Every TexImage2D adds an entry, with empty data when no pointer was given or the pixels are
    // not RGBA unsigned bytes.
    std::vector<Tex> texImages;
};

inline State& S() {
    static State s;
    return s;
}

// Null is written as "0" because the text %p gives for it depends on the C library; glibc prints
// "(nil)".
inline std::string Arg(const void* p) {
    char b[32];
    std::snprintf(b, sizeof b, "%p", p);
    return p ? b : "0";
}
// %g keeps six significant digits and drops trailing zeros, so 1.0 is logged as "1" and 0.5 as
// "0.5".
inline std::string Arg(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}
// Takes the types the two overloads above do not match exactly and forwards pointers and floats to
// them. A char pointer is therefore logged as an address, not as text. Integers are widened first,
// so a GLboolean appears as a number: GL_TRUE gives "1".
template <typename T>
std::string Arg(T v) {
    if constexpr (std::is_pointer_v<T>) return Arg(static_cast<const void*>(v));
    else if constexpr (std::is_floating_point_v<T>) return Arg(static_cast<double>(v));
    else return std::to_string(static_cast<long long>(v));
}

// The comma fold runs left to right, which keeps the arguments in order. Call("BindBuffer", 34962,
// 1000) gives "BindBuffer(34962,1000)", and no arguments give "Name()". Tests can build the string
// for Has with it.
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

// Lets one macro body end in a return for void and non-void functions alike; the others return
// zero or null.
template <typename T>
T Default() {
    if constexpr (!std::is_void_v<T>) return T{};
}

// args arrives with its own parentheses, so "std::make_tuple args" expands to a call, and an empty
// list still compiles. std::apply then unpacks the tuple into Log.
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
    // The pointer refers into the State string itself, so it holds only until a test assigns that
    // string. Names not handled here return null.
    return s ? reinterpret_cast<const GLubyte*>(s->c_str()) : nullptr;
}
// Viewport, scissor box and colour mask queries write four integers, so the caller must provide
// room for four; the rest write one.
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
// Compilation reports success, and the other queries answer 0, so a caller asking for the info log
// length finds none.
inline void q_GetShaderiv(GLuint s, GLenum p, GLint* v) { Log("GetShaderiv", s, p); *v = (p == GL_COMPILE_STATUS) ? 1 : 0; }
inline void q_GetProgramiv(GLuint s, GLenum p, GLint* v) {
    Log("GetProgramiv", s, p);
    *v = (p == GL_LINK_STATUS) ? 1 : 0;
}
// Locations are fixed by attribute name whatever the program is, and the lookup leaves no log
// entry. Unknown names give -1, as in GL.
inline GLint q_GetAttribLocation(GLuint, const GLchar* n) {
    if (!std::strcmp(n, "in_Position")) return 0;
    if (!std::strcmp(n, "in_Colour")) return 1;
    if (!std::strcmp(n, "in_TextureCoord")) return 2;
    if (!std::strcmp(n, "in_Normal")) return 3;
    return -1;
}
inline GLint q_GetUniformLocation(GLuint, const GLchar* n) { return !std::strcmp(n, "kn_Matrices") ? 7 : -1; }
inline GLenum q_CheckFramebufferStatus(GLenum t) { Log("CheckFramebufferStatus", t); return GL_FRAMEBUFFER_COMPLETE; }
// Returns a reference so that callers can both read and set the binding. Targets other than the
// array and element buffers share a single slot, so binding one of them replaces the binding of
// another.
inline GLuint& Bound(GLenum target) {
    static GLuint other = 0;
    return target == GL_ARRAY_BUFFER ? S().arrayBuffer : target == GL_ELEMENT_ARRAY_BUFFER ? S().elementBuffer : other;
}
inline void q_BindBuffer(GLenum t, GLuint b) {
    Log("BindBuffer", t, b);
    Bound(t) = b;
}
inline void q_BufferData(GLenum t, GLsizeiptr n, const void* d, GLenum u) {
    Log("BufferData", t, static_cast<long long>(n), d, u);
    std::vector<uint8_t>& bytes = S().buffers[Bound(t)];
    bytes.assign(static_cast<size_t>(n), 0xCD);  // orphaned storage holds nothing known
    if (d) std::memcpy(bytes.data(), d, static_cast<size_t>(n));
}
// Writes into a bound buffer's bytes; a range outside them is a failure.
inline bool WriteBuffer(GLenum t, GLintptr o, GLsizeiptr n, const void* d) {
    std::vector<uint8_t>& bytes = S().buffers[Bound(t)];
    // The signs are tested before the casts, since a negative value would turn into a huge size_t.
    // In a 64-byte buffer, offset 48 with 16 bytes fits, and with 17 bytes fails, leaving the
    // buffer untouched.
    if (o < 0 || n < 0 || static_cast<size_t>(o) + static_cast<size_t>(n) > bytes.size()) return false;
    std::memcpy(bytes.data() + o, d, static_cast<size_t>(n));
    return true;
}
inline void q_BufferSubData(GLenum t, GLintptr o, GLsizeiptr n, const void* d) {
    Log("BufferSubData", t, static_cast<long long>(o), static_cast<long long>(n));
    // The failure entry shares the prefix of the call, so Count("BufferSubData") includes it;
    // Count("BufferSubData(") does not.
    if (!WriteBuffer(t, o, n, d)) Log("BufferSubData-out-of-range");
}
// Hands out a scratch block, not the buffer's own bytes. Nothing reaches the buffer until
// UnmapBuffer, which copies back the whole range, so bytes the caller left unwritten become 0xCD
// there. The range is checked only at that point.
inline void* q_MapBufferRange(GLenum t, GLintptr o, GLsizeiptr n, GLbitfield a) {
    Log("MapBufferRange", t, static_cast<long long>(o), static_cast<long long>(n), a);
    auto& m = S().mapped[t];
    m.first = o;
    m.second.assign(static_cast<size_t>(n), 0xCD);
    return m.second.data();
}
inline GLboolean q_UnmapBuffer(GLenum t) {
    Log("UnmapBuffer", t);
    auto& m = S().mapped[t];
    // Writes into the buffer bound to the target now, so the binding must be the same as when the
    // range was mapped.
    if (!WriteBuffer(t, m.first, static_cast<GLsizeiptr>(m.second.size()), m.second.data()))
        Log("UnmapBuffer-out-of-range");
    m.second.clear();
    return GL_TRUE;
}
// Where an attribute or index pointer points: into the bound buffer's bytes
// (null past their end) or at client memory.
inline const uint8_t* Resolve(GLuint buffer, const void* p, size_t reach) {
    if (!buffer) return static_cast<const uint8_t*>(p);
    const std::vector<uint8_t>& bytes = S().buffers[buffer];
    // With a buffer bound, the pointer value is a byte offset. In 96 bytes, offset 32 with reach
    // 64 resolves, while reach 65 gives null. Client memory has no known size and is not checked.
    const size_t at = reinterpret_cast<uintptr_t>(p);
    return at + reach <= bytes.size() ? bytes.data() + at : nullptr;
}
inline void q_VertexAttribPointer(GLuint i, GLint s, GLenum t, GLboolean n, GLsizei st, const void* p) {
    Log("VertexAttribPointer", i, s, t, n, st, p);
    // The buffer binding is captured here, as GL does, so binding another array buffer later does
    // not move this attribute.
    if (i < 16) S().pointers[i] = p, S().strides[i] = st, S().pointerBuffers[i] = S().arrayBuffer;
}
inline void q_EnableVertexAttribArray(GLuint i) {
    Log("EnableVertexAttribArray", i);
    if (i < 16) S().enabled[i] = true;
}
inline void q_DisableVertexAttribArray(GLuint i) {
    Log("DisableVertexAttribArray", i);
    if (i < 16) S().enabled[i] = false;
}
// The enabled attribute of the lowest pointer (as made) and its stride;
// vertices [first, first + count) of it resolved to their bytes (null when
// they lie beyond a buffer's bytes).
inline const uint8_t* LowestPointer(int* stride, size_t first, size_t count) {
    int lo = -1;
    // A null pointer counts only when a buffer was bound, where it means offset 0; otherwise the
    // attribute was never given data. With interleaved attributes at 0, 12 and 16, the one at 0 is
    // chosen, so a stride from there covers the whole vertex.
    for (int i = 0; i < 16; ++i)
        if (S().enabled[i] && (S().pointers[i] || S().pointerBuffers[i]) &&
            (lo < 0 || reinterpret_cast<uintptr_t>(S().pointers[i]) < reinterpret_cast<uintptr_t>(S().pointers[lo])))
            lo = i;
    if (lo < 0) return nullptr;
    *stride = S().strides[lo];
    // The reach runs from the pointer to the end of the last vertex. For first 2, count 3 and
    // stride 24 it is 120 bytes, and the result starts 48 bytes in.
    const uint8_t* at = Resolve(S().pointerBuffers[lo], S().pointers[lo], (first + count) * size_t(*stride));
    return at ? at + first * size_t(*stride) : nullptr;
}
inline void q_DrawArrays(GLenum m, GLint f, GLsizei c) {
    Log("DrawArrays", m, f, c);
    int stride = 0;
    const uint8_t* lo = LowestPointer(&stride, size_t(f), size_t(c));
    // The bytes are copied at the draw, so refilling the buffer afterwards does not change the
    // capture. An unresolved draw still adds an empty entry, keeping one per draw call.
    if (lo) S().draws.emplace_back(lo, lo + static_cast<size_t>(c) * stride);
    else S().draws.emplace_back();
}
inline void q_DrawElements(GLenum m, GLsizei c, GLenum t, const void* p) {
    Log("DrawElements", m, c, t, p);
    std::vector<uint16_t> idx;
    const uint8_t* from = Resolve(S().elementBuffer, p, size_t(c) * sizeof(uint16_t));
    // Other index types leave idx empty; the draw is still recorded, with no vertices and no
    // indices.
    if (t == GL_UNSIGNED_SHORT && from) {
        idx.resize(size_t(c));
        std::memcpy(idx.data(), from, idx.size() * sizeof(uint16_t));
    }
    // One past the highest index used: 0,1,2,2,3,0 gives 4, so only vertices 0 to 3 must lie
    // within the buffer. At stride 24 the capture then holds six vertices, 144 bytes.
    size_t reach = 0;
    for (uint16_t i : idx) reach = std::max(reach, size_t(i) + 1);
    int stride = 0;
    const uint8_t* lo = LowestPointer(&stride, 0, reach);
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

// Builds its entry by hand because Log would record the array's address instead of its values. Two
// attachments give "DrawBuffers(2,36064,36065)".
inline void q_DrawBuffers(GLsizei n, const GLenum* b) {
    std::string s = "DrawBuffers(" + std::to_string(n);
    for (GLsizei i = 0; i < n; ++i) s += "," + std::to_string(b[i]);
    S().calls.push_back(s + ")");
}

inline GLApi& Table() {
    static GLApi api = [] {
        GLApi a;
#define KN_REC_SET(ret, name, params, args) a.name = rec_##name;
        // Fills each listed entry with its plain logging stub. This must come before the
        // assignments below, which replace the stubs that need to answer or capture.
        KN_GL_FUNCTIONS(KN_REC_SET)
#undef KN_REC_SET
        a.GetString = q_GetString;
        a.GetIntegerv = q_GetIntegerv;
        a.GetFloatv = q_GetFloatv;
        a.GenTextures = q_GenTextures;
        a.GenFramebuffers = q_GenFramebuffers;
        a.GenRenderbuffers = q_GenRenderbuffers;
        a.GenBuffers = q_GenBuffers;
        a.BindBuffer = q_BindBuffer;
        a.BufferData = q_BufferData;
        a.BufferSubData = q_BufferSubData;
        a.MapBufferRange = q_MapBufferRange;
        a.UnmapBuffer = q_UnmapBuffer;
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
    // The table in use before this scope, put back by the destructor. Nested scopes must end in
    // reverse order, and an inner one empties the log the outer one was using.
    GLApi* saved;
    RecordScope() : saved(g_GL) {
        State& s = S();
        s.calls.clear();
        s.draws.clear();
        s.elements.clear();
        s.texImages.clear();
        for (bool& e : s.enabled) e = false;
        // Buffers and their bindings stay, as in a context: the back end
        // keeps the buffers it streams through from one recording to the next.
        s.mapped.clear();
        GLApi_Use(&Table());
    }
    ~RecordScope() { GLApi_Use(saved); }
    // Drops what was recorded so far in mid-scope. Unlike the constructor, it leaves enabled
    // attributes and mapped ranges alone, so drawing can go on.
    void Clear() {
        S().calls.clear();
        S().draws.clear();
        S().elements.clear();
        S().texImages.clear();
    }
    // Matches by prefix, so include the parenthesis to separate names: "DrawBuffers" and
    // "DrawBuffers(" differ once another name begins the same way. An empty prefix counts every
    // entry.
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
