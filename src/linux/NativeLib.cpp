// Opens the native libraries of a game's extensions (dlopen), binds their
// functions and keeps the table the virtual machine calls them through.
#include "linux/NativeLib.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "linux/Support_FileM.h"

namespace {
// Resolves a library name to a path, opens it or reuses its open handle, looks up the function and
// records both in the s_bindings table, whose index the caller keeps. Unloading clears the handles
// but leaves the entries in place, so indexes stay valid and a later bind of the same path and
// symbol refills its old entry. Only Extension_FreeBindings empties the table.
// Extension_SetCallbackEntries has to run before a library's RegisterCallbacks function is bound,
// because the entry points are passed during that bind.
constexpr int kPathBytes = 1024;
// The Itanium C++ mangled name of function(RValue&, CInstance*, CInstance*, int, RValue*), filled
// with the name's length and the name: "foo" becomes "_Z3fooR6RValueP9CInstanceS2_iPS_".
constexpr const char* kHandlerSignature = "_Z%zu%sR6RValueP9CInstanceS2_iPS_";
// Tried in this order with the base name filled in; the first one that opens wins.
constexpr const char* kAltNames[16] = {
    "%s.so",         "lib%s.so",         "%s_linux.so",           "lib%s_linux.so",
    "%s_arm.so",     "lib%s_arm.so",     "lib%s_linux_arm.so",    "%s_armeabi-v7a.so",
    "lib%s_armeabi-v7a.so", "lib%s_linux_armeabi-v7a.so", "%s_arm64.so", "lib%s_arm64.so",
    "lib%s_linux_arm64.so", "%s_arm64-v8a.so", "lib%s_arm64-v8a.so", "lib%s_linux_arm64-v8a.so"};

DLL_RFunction* s_bindings = nullptr;
int s_count = 0;
int s_capacity = 0;
// Counts dlopen attempts, failed ones included; a reused handle does not count.
int s_openCount = 0;
void* s_entries[4] = {};

char* CopyText(const char* s) {
    size_t n = std::strlen(s) + 1;
    char* c = static_cast<char*>(KN_ALLOC(n));
    if (c) std::memcpy(c, s, n);
    return c;
}

// Tries the plain exported name first, then the mangled handler name. viaSignature may be null; it
// becomes true only when the second lookup succeeds.
void* FindSymbol(void* lib, const char* function, bool* viaSignature) {
    dlerror();
    void* f = dlsym(lib, function);
    if (viaSignature) *viaSignature = false;
    if (f) return f;
    char mangled[kPathBytes];
    std::snprintf(mangled, sizeof mangled, kHandlerSignature, std::strlen(function), function);
    f = dlsym(lib, mangled);
    if (f && viaSignature) *viaSignature = true;
    return f;
}

}  // namespace

void* Extension_OpenLibrary(const char* name, char* path) {
    if (!name || !*name) return nullptr;
    // Bundle or install folder only: never the writable save area, another
    // folder named by an absolute path or "..", nor the system's search.
    if (!Platform_ResolveNativeLibrary(path, kPathBytes, name)) {
        std::snprintf(path, kPathBytes, "%s", name);
        g_pConsole->Output("Native library %s not loaded: it is not in the game bundle or the install folder\n", name);
        return nullptr;
    }
    // Bindings of one path share a single handle, so a library that is already bound is not opened
    // again. An entry whose handle was cleared by an unload ends the search and leads to a fresh
    // dlopen.
    for (int i = s_count - 1; i >= 0; --i)
        if (std::strcmp(s_bindings[i].file, path) == 0) {
            if (s_bindings[i].library) return s_bindings[i].library;
            break;
        }
    ++s_openCount;
    void* lib = dlopen(path, RTLD_LAZY);
    if (!lib) {
        const char* err = dlerror();
        g_pConsole->Output("error trying to load %s - %s\n", path, err ? err : "");
    }
    return lib;
}

int Extension_CallLibraryFunction(const char* name, const char* function, void* argument) {
    char path[kPathBytes];
    void* lib = Extension_OpenLibrary(name, path);
    if (!lib || !function) return -1;
    void* f = FindSymbol(lib, function, nullptr);
    if (!f) return -1;
    reinterpret_cast<void (*)(void*)>(f)(argument);
    return 0;
}

int Extension_BindNativeFunction(const char* name, const char* function, int callKind, int argCount,
                                 const int32_t* argKinds, int resultKind) {
    if (!name || !function || argCount < 0 || argCount > 16) return -1;
    // More than four arguments are accepted only when each kind is 0. argKinds, when given, must
    // hold argCount entries.
    if (argCount > 4 && argKinds)
        for (int i = 0; i < argCount; ++i)
            if (argKinds[i] != 0) return -1;

    char path[kPathBytes];
    void* lib = Extension_OpenLibrary(name, path);
    if (!lib) {
        // Try the usual file names of the same library: the name's last
        // extension replaced, within the same folder.
        const char* dot = std::strrchr(name, '.');
        if (!dot) return -1;
        // "ext/foo.dll" splits into folder "ext/" and base "foo", so the first candidates are
        // "ext/foo.so" and "ext/libfoo.so". Each attempt rewrites path, which therefore ends up
        // naming the file that opened and serves as the key below.
        std::string stem(name, size_t(dot - name));
        size_t slash = stem.rfind('/');
        std::string folder = slash == std::string::npos ? std::string() : stem.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? stem : stem.substr(slash + 1);
        for (const char* pattern : kAltNames) {
            char alt[kPathBytes];
            std::snprintf(alt, sizeof alt, pattern, base.c_str());
            std::string candidate = folder + alt;
            lib = Extension_OpenLibrary(candidate.c_str(), path);
            if (lib) break;
        }
        if (!lib) return -1;
    }

    // Binding the same function again keeps its index instead of adding a second entry.
    int index = -1;
    for (int i = 0; i < s_count; ++i)
        if (std::strcmp(s_bindings[i].file, path) == 0 && std::strcmp(s_bindings[i].symbol, function) == 0) {
            index = i;
            break;
        }

    bool viaSignature = false;
    void* f = FindSymbol(lib, function, &viaSignature);
    if (index < 0) {
        if (!f) return -1;
        // Grows five entries at a time. The table may move here, so pointers from
        // Extension_GetBinding do not outlive a bind that adds an entry.
        if (s_count == s_capacity) {
            int cap = s_capacity + 5;
            auto* grown = static_cast<DLL_RFunction*>(KN_REALLOC(s_bindings, sizeof(DLL_RFunction) * uint64_t(cap)));
            if (!grown) return -1;
            s_bindings = grown;
            s_capacity = cap;
        }
        index = s_count;
        DLL_RFunction& b = s_bindings[index];
        std::memset(&b, 0, sizeof b);
        b.file = CopyText(path);
        b.symbol = CopyText(function);
        b.callKind = callKind;
        if (!b.file || !b.symbol) {
            KN_FREE(b.file);
            KN_FREE(b.symbol);
            return -1;
        }
        // Counted only once both texts are copied, so a half-filled entry is never visible to the
        // other functions.
        ++s_count;
    } else if (!f) {
        return -1;
    }
    DLL_RFunction& b = s_bindings[index];
    // A binding reused after its library was unloaded takes the fresh handle
    // and entry point rather than calling into unmapped code.
    b.library = lib;
    b.function = f;
    // A symbol found under its mangled name has the handler's parameters, so kind 2 replaces
    // whatever the caller asked for.
    if (viaSignature) b.callKind = 2;
    b.argCount = argCount;
    // Slots past argCount are set to 0, so a reused entry keeps no kinds from its earlier binding.
    for (int i = 0; i < 16; ++i) b.argKinds[i] = (argKinds && i < argCount) ? argKinds[i] : 0;
    b.resultKind = resultKind;

    // Any function whose name contains this text is called at once, on a repeated bind too, with
    // the entries as they stand now; one not yet installed is passed as null.
    if (std::strstr(function, "RegisterCallbacks"))
        reinterpret_cast<void (*)(void*, void*, void*, void*)>(f)(s_entries[0], s_entries[1], s_entries[2],
                                                                 s_entries[3]);
    return index;
}

// Matches bindings by the name as given or by its resolved path.
void Extension_UnloadLibrary(const char* name) {
    if (!name) return;
    char path[kPathBytes];
    if (!Platform_ResolveNativeLibrary(path, kPathBytes, name)) std::snprintf(path, kPathBytes, "%s", name);
    bool closed = false;
    for (int i = 0; i < s_count; ++i) {
        DLL_RFunction& b = s_bindings[i];
        if (!b.library || (std::strcmp(b.file, name) != 0 && std::strcmp(b.file, path) != 0)) continue;
        // The matching bindings share one handle, so it is closed once and merely cleared in the
        // rest.
        if (!closed) {
            dlclose(b.library);
            closed = true;
        }
        b.library = nullptr;
        b.function = nullptr;
    }
}

int Extension_BindingCount() { return s_count; }

// An unloaded binding is still returned, with library and function null, so check function before
// calling it.
const DLL_RFunction* Extension_GetBinding(int index) {
    return (index >= 0 && index < s_count) ? &s_bindings[index] : nullptr;
}

void Extension_FreeBindings() {
    for (int i = 0; i < s_count; ++i) {
        DLL_RFunction& b = s_bindings[i];
        if (b.library) {
            void* lib = b.library;
            dlclose(lib);
            // Clears the handle in this and the later bindings that share it, so each library is
            // closed only once.
            for (int j = i; j < s_count; ++j)
                if (s_bindings[j].library == lib) s_bindings[j].library = nullptr;
        }
        KN_FREE(b.file);
        KN_FREE(b.symbol);
    }
    KN_FREE(s_bindings);
    s_bindings = nullptr;
    s_count = s_capacity = 0;
}

int Extension_OpenCount() { return s_openCount; }

void Extension_SetCallbackEntries(void* postMap, void* createMap, void* mapAddReal, void* mapAddString) {
    // Each owner installs its own; a null leaves what another installed.
    if (postMap) s_entries[0] = postMap;
    if (createMap) s_entries[1] = createMap;
    if (mapAddReal) s_entries[2] = mapAddReal;
    if (mapAddString) s_entries[3] = mapAddString;
}
