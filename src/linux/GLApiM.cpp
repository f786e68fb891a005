#include "linux/GLApiM.h"

#include <GL/glx.h>

#include "core/Console.h"

GLApi* g_GL = nullptr;

namespace {
GLApi s_driver;
bool s_driverLoaded = false;
PFNGLBLITFRAMEBUFFERPROC s_blit = nullptr;
}  // namespace

bool GLApi_LoadDriver(GLApi* out) {
    bool ok = true;
    // Every entry point goes through the dispatch layer so that functions of
    // later GL versions and the 1.x ones are reached the same way.
#define KN_GL_LOAD(ret, name, params, args)                                                             \
    out->name = reinterpret_cast<ret(*) params>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("gl" #name))); \
    if (!out->name) {                                                                                   \
        g_pConsole->Output("OpenGL: missing function %s\n", "gl" #name);                                \
        ok = false;                                                                                     \
    }
    KN_GL_FUNCTIONS(KN_GL_LOAD)
#undef KN_GL_LOAD
    return ok;
}

bool GLApi_UseDriver() {
    if (!s_driverLoaded) {
        if (!GLApi_LoadDriver(&s_driver)) return false;
        s_blit = reinterpret_cast<PFNGLBLITFRAMEBUFFERPROC>(
            glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glBlitFramebuffer")));
        s_driverLoaded = true;
    }
    g_GL = &s_driver;
    return true;
}

void GLApi_Use(GLApi* api) { g_GL = api; }

PFNGLBLITFRAMEBUFFERPROC GLApi_DriverBlit() { return g_GL == &s_driver ? s_blit : nullptr; }
