// The one table through which the back end reaches OpenGL. The real table is
// filled from the driver (glXGetProcAddressARB); tests may install a
// recording table to check batching and state logic without a context.
// Internal to the back end and its tests.
#pragma once
#include <GL/gl.h>
#include <GL/glext.h>

// X(return type, name, parameter list, argument list)
#define KN_GL_FUNCTIONS(X)                                                                                   \
    X(void, Enable, (GLenum cap), (cap))                                                                     \
    X(void, Disable, (GLenum cap), (cap))                                                                    \
    X(void, BlendFuncSeparate, (GLenum a, GLenum b, GLenum c, GLenum d), (a, b, c, d))                       \
    X(void, DepthFunc, (GLenum f), (f))                                                                      \
    X(void, DepthMask, (GLboolean f), (f))                                                                   \
    X(void, DepthRange, (GLdouble n, GLdouble f), (n, f))                                                    \
    X(void, FrontFace, (GLenum m), (m))                                                                      \
    X(void, ColorMask, (GLboolean r, GLboolean g, GLboolean b, GLboolean a), (r, g, b, a))                   \
    X(void, StencilOp, (GLenum a, GLenum b, GLenum c), (a, b, c))                                            \
    X(void, StencilFunc, (GLenum f, GLint r, GLuint m), (f, r, m))                                           \
    X(void, StencilMask, (GLuint m), (m))                                                                    \
    X(void, Viewport, (GLint x, GLint y, GLsizei w, GLsizei h), (x, y, w, h))                                \
    X(void, Scissor, (GLint x, GLint y, GLsizei w, GLsizei h), (x, y, w, h))                                 \
    X(void, ClearColor, (GLfloat r, GLfloat g, GLfloat b, GLfloat a), (r, g, b, a))                          \
    X(void, ClearDepth, (GLdouble d), (d))                                                                   \
    X(void, ClearStencil, (GLint s), (s))                                                                    \
    X(void, Clear, (GLbitfield m), (m))                                                                      \
    X(void, PixelStorei, (GLenum p, GLint v), (p, v))                                                        \
    X(const GLubyte*, GetString, (GLenum n), (n))                                                            \
    X(void, GetIntegerv, (GLenum n, GLint * v), (n, v))                                                      \
    X(void, GetFloatv, (GLenum n, GLfloat * v), (n, v))                                                      \
    X(GLenum, GetError, (), ())                                                                              \
    X(void, GenTextures, (GLsizei n, GLuint * t), (n, t))                                                    \
    X(void, DeleteTextures, (GLsizei n, const GLuint* t), (n, t))                                            \
    X(void, BindTexture, (GLenum target, GLuint t), (target, t))                                             \
    X(void, TexImage2D,                                                                                      \
      (GLenum t, GLint l, GLint i, GLsizei w, GLsizei h, GLint b, GLenum f, GLenum ty, const void* p),       \
      (t, l, i, w, h, b, f, ty, p))                                                                          \
    X(void, TexSubImage2D,                                                                                   \
      (GLenum t, GLint l, GLint x, GLint y, GLsizei w, GLsizei h, GLenum f, GLenum ty, const void* p),       \
      (t, l, x, y, w, h, f, ty, p))                                                                          \
    X(void, TexParameteri, (GLenum t, GLenum p, GLint v), (t, p, v))                                         \
    X(void, TexParameterf, (GLenum t, GLenum p, GLfloat v), (t, p, v))                                       \
    X(void, ActiveTexture, (GLenum u), (u))                                                                  \
    X(void, GenFramebuffers, (GLsizei n, GLuint * f), (n, f))                                                \
    X(void, DeleteFramebuffers, (GLsizei n, const GLuint* f), (n, f))                                        \
    X(void, BindFramebuffer, (GLenum t, GLuint f), (t, f))                                                   \
    X(void, FramebufferTexture2D, (GLenum t, GLenum a, GLenum tt, GLuint tex, GLint l), (t, a, tt, tex, l))  \
    X(GLenum, CheckFramebufferStatus, (GLenum t), (t))                                                       \
    X(void, GenRenderbuffers, (GLsizei n, GLuint * r), (n, r))                                               \
    X(void, DeleteRenderbuffers, (GLsizei n, const GLuint* r), (n, r))                                       \
    X(void, BindRenderbuffer, (GLenum t, GLuint r), (t, r))                                                  \
    X(void, RenderbufferStorage, (GLenum t, GLenum f, GLsizei w, GLsizei h), (t, f, w, h))                   \
    X(void, FramebufferRenderbuffer, (GLenum t, GLenum a, GLenum rt, GLuint r), (t, a, rt, r))               \
    X(void, DrawBuffer, (GLenum b), (b))                                                                     \
    X(void, DrawBuffers, (GLsizei n, const GLenum* b), (n, b))                                               \
    X(void, ReadPixels, (GLint x, GLint y, GLsizei w, GLsizei h, GLenum f, GLenum t, void* p),               \
      (x, y, w, h, f, t, p))                                                                                 \
    X(void, Flush, (), ())                                                                                   \
    X(void, Finish, (), ())                                                                                  \
    X(void, GenBuffers, (GLsizei n, GLuint * b), (n, b))                                                     \
    X(void, DeleteBuffers, (GLsizei n, const GLuint* b), (n, b))                                             \
    X(void, BindBuffer, (GLenum t, GLuint b), (t, b))                                                        \
    X(void, BufferData, (GLenum t, GLsizeiptr s, const void* d, GLenum u), (t, s, d, u))                     \
    X(void, BufferSubData, (GLenum t, GLintptr o, GLsizeiptr s, const void* d), (t, o, s, d))                \
    X(void*, MapBufferRange, (GLenum t, GLintptr o, GLsizeiptr s, GLbitfield a), (t, o, s, a))               \
    X(GLboolean, UnmapBuffer, (GLenum t), (t))                                                               \
    X(void, VertexAttribPointer, (GLuint i, GLint s, GLenum t, GLboolean n, GLsizei st, const void* p),      \
      (i, s, t, n, st, p))                                                                                   \
    X(void, EnableVertexAttribArray, (GLuint i), (i))                                                        \
    X(void, DisableVertexAttribArray, (GLuint i), (i))                                                       \
    X(void, DrawArrays, (GLenum m, GLint f, GLsizei c), (m, f, c))                                           \
    X(void, DrawElements, (GLenum m, GLsizei c, GLenum t, const void* i), (m, c, t, i))                      \
    X(GLuint, CreateShader, (GLenum t), (t))                                                                 \
    X(void, ShaderSource, (GLuint s, GLsizei c, const GLchar* const* str, const GLint* len),                 \
      (s, c, str, len))                                                                                      \
    X(void, CompileShader, (GLuint s), (s))                                                                  \
    X(void, GetShaderiv, (GLuint s, GLenum p, GLint * v), (s, p, v))                                         \
    X(void, GetShaderInfoLog, (GLuint s, GLsizei m, GLsizei * l, GLchar * log), (s, m, l, log))              \
    X(void, DeleteShader, (GLuint s), (s))                                                                   \
    X(GLuint, CreateProgram, (), ())                                                                         \
    X(void, AttachShader, (GLuint p, GLuint s), (p, s))                                                      \
    X(void, LinkProgram, (GLuint p), (p))                                                                    \
    X(void, GetProgramiv, (GLuint p, GLenum n, GLint * v), (p, n, v))                                        \
    X(void, GetProgramInfoLog, (GLuint p, GLsizei m, GLsizei * l, GLchar * log), (p, m, l, log))             \
    X(void, DeleteProgram, (GLuint p), (p))                                                                  \
    X(void, UseProgram, (GLuint p), (p))                                                                     \
    X(GLint, GetAttribLocation, (GLuint p, const GLchar* n), (p, n))                                         \
    X(GLint, GetUniformLocation, (GLuint p, const GLchar* n), (p, n))                                        \
    X(void, GetActiveUniform,                                                                                \
      (GLuint p, GLuint i, GLsizei m, GLsizei * l, GLint * s, GLenum * t, GLchar * n), (p, i, m, l, s, t, n)) \
    X(void, Uniform1i, (GLint l, GLint v), (l, v))                                                           \
    X(void, Uniform1iv, (GLint l, GLsizei c, const GLint* v), (l, c, v))                                     \
    X(void, Uniform2iv, (GLint l, GLsizei c, const GLint* v), (l, c, v))                                     \
    X(void, Uniform3iv, (GLint l, GLsizei c, const GLint* v), (l, c, v))                                     \
    X(void, Uniform4iv, (GLint l, GLsizei c, const GLint* v), (l, c, v))                                     \
    X(void, Uniform1f, (GLint l, GLfloat v), (l, v))                                                         \
    X(void, Uniform1fv, (GLint l, GLsizei c, const GLfloat* v), (l, c, v))                                   \
    X(void, Uniform2fv, (GLint l, GLsizei c, const GLfloat* v), (l, c, v))                                   \
    X(void, Uniform3fv, (GLint l, GLsizei c, const GLfloat* v), (l, c, v))                                   \
    X(void, Uniform4fv, (GLint l, GLsizei c, const GLfloat* v), (l, c, v))                                   \
    X(void, UniformMatrix2fv, (GLint l, GLsizei c, GLboolean t, const GLfloat* v), (l, c, t, v))             \
    X(void, UniformMatrix3fv, (GLint l, GLsizei c, GLboolean t, const GLfloat* v), (l, c, t, v))             \
    X(void, UniformMatrix4fv, (GLint l, GLsizei c, GLboolean t, const GLfloat* v), (l, c, t, v))

// Holds one function pointer for each entry of KN_GL_FUNCTIONS, named without the gl prefix, so
// drawing code calls g_GL->DrawArrays(...) and reaches whichever table is installed.
// GLApi_LoadDriver walks the same list, so a new entry gains its member and its driver lookup
// together. It also becomes required: one missing function makes the load return false, which is
// why the optional glBlitFramebuffer is kept outside the table. A table's address also serves as
// its identity: the batch code remembers which table made its stream buffers and later deletes
// them through it, so a table must outlive those buffers.
struct GLApi {
// Turns one list entry into a member declaration: X(void, Enable, (GLenum cap), (cap)) becomes
// void (*Enable)(GLenum cap) = nullptr. The params argument brings its own parentheses, so none
// are added here. The args argument goes unused, but the macro must still accept it because the
// entries pass four arguments. The null default lets a table be filled in part, with the gaps
// still detectable; calling an entry left null is undefined behaviour, so whoever fills a table
// must set each function that the code under it will call.
#define KN_GL_MEMBER(ret, name, params, args) ret(*name) params = nullptr;
    // Expands the whole list in place, so members stand in list order and a name entered twice
    // fails to compile as a duplicate member. The loader assigns by name, so reordering entries
    // does not disturb it, but a table initialised by position would shift. The return and
    // parameter types given in the list are the ones the loader casts each driver address to, with
    // no check against the real function, so an entry must match the GL prototype exactly.
    KN_GL_FUNCTIONS(KN_GL_MEMBER)
#undef KN_GL_MEMBER
};

// The table in use (null until GLApi_LoadDriver or a test installs one).
extern GLApi* g_GL;

// Fills a table from the driver of the current context. False when a
// function is missing (the names are printed).
bool GLApi_LoadDriver(GLApi* out);
// Installs the driver table (loading it on first use). False when the
// driver lacks a needed function.
bool GLApi_UseDriver();
// Installs the given table (tests).
void GLApi_Use(GLApi* api);
// The driver's glBlitFramebuffer while the driver table is the one in use;
// null under a test's table or when the driver has none (it is optional:
// callers keep a drawing road for it).
PFNGLBLITFRAMEBUFFERPROC GLApi_DriverBlit();
