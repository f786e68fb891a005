/*
 * Tests loading native libraries and binding their functions, using one test library and copies of
 * it. Results are judged from the returned binding index, from the count of opens, and from
 * variables inside the loaded library that the tests read through dlsym. Opens are compared with a
 * count taken earlier in the same test, so loads made by other tests do not matter. The fixture
 * frees the bindings after each test, so none relies on another's.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../common/CaptureConsole.h"
#include "core/Console.h"
#include "linux/NativeLib.h"

namespace fs = std::filesystem;

namespace {

const char* kLib = KN_TESTNATIVE_PATH;

// RTLD_NOLOAD yields a handle only if the library is already in the process, so null means it is
// not loaded. dlclose gives back just the reference taken here; the returned pointer stays valid
// while a binding keeps the library loaded.
int* LibCalls(const char* path) {
    void* h = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (!h) return nullptr;
    int* p = static_cast<int*>(dlsym(h, "g_kn_calls"));
    dlclose(h);
    return p;
}

std::string ScratchDir() {
    const std::string root = kntest::ScratchRoot();
    fs::create_directories(root);
    std::string tmpl = root + "/nativelib.XXXXXX";
    char* made = mkdtemp(tmpl.data());
    return made ? std::string(made) : std::string();
}

class NativeLib : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = g_pConsole;
        g_pConsole = &g_DummyConsole;  // failed opens print; keep the log clean
    }
    void TearDown() override {
        // Freed while the dummy console is still installed, so anything printed here stays out of
        // the log.
        Extension_FreeBindings();
        g_pConsole = m_saved;
    }
    tagIConsole* m_saved = nullptr;
};

TEST_F(NativeLib, CallsAnEntryPointAndReportsMissingOnes) {
    int counter = 0;
    EXPECT_EQ(Extension_CallLibraryFunction(kLib, "kn_increment", &counter), 0);
    EXPECT_EQ(counter, 1);
    EXPECT_EQ(Extension_CallLibraryFunction(kLib, "no_such_function", &counter), -1);
    EXPECT_EQ(Extension_CallLibraryFunction("/nonexistent/libnothing.so", "kn_increment", &counter), -1);
    // The handler-signature name is found from the plain function name.
    EXPECT_EQ(Extension_CallLibraryFunction(kLib, "kn_handler", nullptr), 0);
}

TEST_F(NativeLib, BindsOnceAndReusesTheBinding) {
    const int32_t kinds[2] = {0, 0};
    int opens = Extension_OpenCount();
    int a = Extension_BindNativeFunction(kLib, "kn_add", 1, 2, kinds, 0);
    ASSERT_GE(a, 0);
    EXPECT_EQ(Extension_OpenCount(), opens + 1);
    int b = Extension_BindNativeFunction(kLib, "kn_add", 1, 2, kinds, 0);
    EXPECT_EQ(b, a);
    EXPECT_EQ(Extension_OpenCount(), opens + 1) << "the library is not opened again";
    const DLL_RFunction* f = Extension_GetBinding(a);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->symbol, "kn_add");
    EXPECT_EQ(f->callKind, 1);
    EXPECT_EQ(f->argCount, 2);
    auto add = reinterpret_cast<double (*)(double, double)>(f->function);
    // Both operands and the sum are exact in binary, so plain equality is enough.
    EXPECT_EQ(add(2.5, 4.0), 6.5);

    int c = Extension_BindNativeFunction(kLib, "kn_increment", 0, 1, kinds, 0);
    EXPECT_EQ(c, a + 1);
    EXPECT_EQ(Extension_BindingCount(), 2);
    EXPECT_EQ(Extension_BindNativeFunction(kLib, "missing_function", 0, 0, nullptr, 0), -1);
    EXPECT_EQ(Extension_BindingCount(), 2) << "failed bindings are not counted";
}

TEST_F(NativeLib, HandlerSignatureGivesCallKindTwo) {
    int i = Extension_BindNativeFunction(kLib, "kn_handler", 0, 0, nullptr, 1);
    ASSERT_GE(i, 0);
    EXPECT_EQ(Extension_GetBinding(i)->callKind, 2);
}

TEST_F(NativeLib, ArgumentLimits) {
    int32_t kinds[17] = {};
    EXPECT_EQ(Extension_BindNativeFunction(kLib, "kn_add", 0, 17, kinds, 0), -1);
    EXPECT_GE(Extension_BindNativeFunction(kLib, "kn_add", 0, 16, kinds, 0), 0) << "16 numbers are fine";
    // Index 2 lies inside the first four arguments, so both calls below see it: with one text
    // among them 5 arguments are refused and 4 accepted, against 16 for numbers alone.
    kinds[2] = 1;  // a text argument
    EXPECT_EQ(Extension_BindNativeFunction(kLib, "kn_add", 0, 5, kinds, 0), -1);
    EXPECT_GE(Extension_BindNativeFunction(kLib, "kn_add", 0, 4, kinds, 0), 0);
}

TEST_F(NativeLib, RegisterCallbacksGetsTheRuntimeEntries) {
    // Only the addresses matter: they are distinct markers to look for in the library afterwards.
    int a, b, c, d;
    Extension_SetCallbackEntries(&a, &b, &c, &d);
    int i = Extension_BindNativeFunction(kLib, "kn_RegisterCallbacks", 0, 4, nullptr, 0);
    // Cleared before the first assertion, which may leave the test early and would otherwise keep
    // pointers to dead locals installed.
    Extension_SetCallbackEntries(nullptr, nullptr, nullptr, nullptr);
    ASSERT_GE(i, 0);
    void* h = dlopen(kLib, RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    auto* entries = static_cast<void**>(dlsym(h, "g_kn_entries"));
    dlclose(h);
    EXPECT_EQ(entries[0], &a);
    EXPECT_EQ(entries[3], &d);
}

// A Windows library name that does not exist here is tried under the usual
// Linux names in the same folder ("<name>.so", then "lib<name>.so", ...).
TEST_F(NativeLib, AlternativeNamesAndReloadAfterUnload) {
    // Inside the bundle: native libraries come from nowhere else.
    const std::string dir = "assets/knalt" + std::to_string(getpid());
    // create_directories returns true only when it made a folder, so a leftover from an earlier
    // process with the same pid has to go first.
    fs::remove_all(dir);
    ASSERT_TRUE(fs::create_directories(dir));
    std::string real = dir + "/libknalt.so";
    fs::copy_file(kLib, real);
    int i = Extension_BindNativeFunction((dir + "/knalt.dll").c_str(), "kn_increment", 0, 1, nullptr, 0);
    ASSERT_GE(i, 0);
    EXPECT_EQ(std::string(Extension_GetBinding(i)->file), real);
    int* calls = LibCalls(real.c_str());
    ASSERT_NE(calls, nullptr);
    int before = *calls;
    reinterpret_cast<void (*)(void*)>(Extension_GetBinding(i)->function)(nullptr);
    EXPECT_EQ(*calls, before + 1);

    Extension_UnloadLibrary(real.c_str());
    // Unloading empties the slot but keeps its index. Binding again by the resolved path returns
    // that index, although the first request named knalt.dll, and fills the library in again. The
    // calls pointer led into the unloaded library, so it is not read past this point.
    EXPECT_EQ(Extension_GetBinding(i)->library, nullptr);
    int opens = Extension_OpenCount();
    int again = Extension_BindNativeFunction(real.c_str(), "kn_increment", 0, 1, nullptr, 0);
    EXPECT_EQ(again, i);
    EXPECT_EQ(Extension_OpenCount(), opens + 1) << "unloaded libraries are opened again";
    EXPECT_NE(Extension_GetBinding(i)->library, nullptr);
    reinterpret_cast<void (*)(void*)>(Extension_GetBinding(i)->function)(nullptr);
    fs::remove_all(dir);
}

// A library outside the bundle and the install folder is never opened: an
// absolute path to a writable folder, a path climbing out with "..", or a
// link in the bundle that leads elsewhere. The console says why.
TEST_F(NativeLib, LibrariesOutsideTheBundleAndInstallFolderAreRefused) {
    const std::string dir = ScratchDir();
    ASSERT_FALSE(dir.empty());
    const std::string outside = dir + "/libknplanted.so";
    fs::copy_file(kLib, outside);
    const std::string bundle = "assets/knrefuse" + std::to_string(getpid());
    fs::remove_all(bundle);
    ASSERT_TRUE(fs::create_directories(bundle));
    fs::create_symlink(outside, bundle + "/liblinked.so");
    const std::string climbing = bundle + "/../../" + outside.substr(1);
    kntest::CaptureConsole capture;
    g_pConsole = &capture;
    const int opens = Extension_OpenCount();
    for (const std::string& name : {outside, climbing, bundle + "/liblinked.so"}) {
        int counter = 0;
        EXPECT_EQ(Extension_CallLibraryFunction(name.c_str(), "kn_increment", &counter), -1) << name;
        // An untouched counter shows that the function did not run, which the return value alone
        // would not prove.
        EXPECT_EQ(counter, 0) << name;
        EXPECT_EQ(Extension_BindNativeFunction(name.c_str(), "kn_increment", 0, 1, nullptr, 0), -1) << name;
        EXPECT_NE(capture.text.find("Native library " + name + " not loaded"), std::string::npos) << capture.text;
    }
    EXPECT_EQ(Extension_OpenCount(), opens) << "nothing was handed to the loader";
    // Asks the loader itself, which would also reveal a load that the open counter missed.
    EXPECT_EQ(LibCalls(outside.c_str()), nullptr) << "the planted library is not in the process";
    // TearDown runs after capture is destroyed, so the global must no longer point to it.
    g_pConsole = &g_DummyConsole;
    fs::remove_all(bundle);
    fs::remove_all(dir);
}

}  // namespace
