// Fills the back end's OpenGL table from the driver, or lets tests install a
// recording one.
#include "linux/GLApiM.h"

#include <dlfcn.h>

#include "core/Console.h"

GLApi* g_GL = nullptr;

namespace {
GLApi s_driver;
bool s_driverLoaded = false;

using ProcLoader = void (*(*)(const unsigned char*))();

// The GL library is opened on first use, so programs that never draw do not
// load it (nor the X libraries it needs) at start-up. A process that already
// has it loaded gets the same copy.
ProcLoader GLProcLoader() {
    static ProcLoader loader = nullptr;
    if (loader) return loader;
    void* lib = dlopen("libGL.so.1", RTLD_NOW | RTLD_GLOBAL);
    if (!lib) {
        g_pConsole->Output("OpenGL: cannot open libGL.so.1 (%s)\n", dlerror());
        return nullptr;
    }
    loader = reinterpret_cast<ProcLoader>(dlsym(lib, "glXGetProcAddressARB"));
    if (!loader) g_pConsole->Output("OpenGL: missing function %s\n", "glXGetProcAddressARB");
    return loader;
}
PFNGLBLITFRAMEBUFFERPROC s_blit = nullptr;
}  // namespace

bool GLApi_LoadDriver(GLApi* out) {
    const ProcLoader getProc = GLProcLoader();
    if (!getProc) return false;
    bool ok = true;
    // Every entry point goes through the dispatch layer so that functions of
    // later GL versions and the 1.x ones are reached the same way.
#define KN_GL_LOAD(ret, name, params, args)                                                             \
    out->name = reinterpret_cast<ret(*) params>(getProc(reinterpret_cast<const unsigned char*>("gl" #name))); \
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
            GLProcLoader()(reinterpret_cast<const unsigned char*>("glBlitFramebuffer")));
        s_driverLoaded = true;
    }
    g_GL = &s_driver;
    return true;
}

void GLApi_Use(GLApi* api) { g_GL = api; }

PFNGLBLITFRAMEBUFFERPROC GLApi_DriverBlit() { return g_GL == &s_driver ? s_blit : nullptr; }
