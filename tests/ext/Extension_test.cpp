// Native extensions end to end: a game image with an "EXTN" chunk written by
// the game-file writer, a real shared library bound from it, its initialise
// entry given the runner-interface table, calls with numbers and texts, the
// init and final functions, option lookups and a library thread calling back
// under the frame mutex.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "GameWriter_Extensions.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "core/Mutex.h"
#include "core/ScriptArray.h"
#include "core/IBuffer.h"
#include "linux/NativeLib.h"
#include "game/Kestrelon.h"
#include "data/Extension_Class.h"
#include "data/Extension_Main.h"

namespace {

using namespace kngw;

// Output formats its arguments as a real console would, so a text wrongly handed over as the
// format would come out changed. One call keeps at most 2047 characters.
struct CaptureConsole final : tagIConsole {
    std::string text;
    bool IsReady() override { return true; }
    void Output(const char* fmt, ...) override {
        char buf[2048];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        text += buf;
    }
};

// Filled by CaptureError in place of the runner's own report. The fixture empties it before
// loading, so a test can count the messages from zero.
std::vector<std::string> g_errors;
void CaptureError(const char* m) { g_errors.emplace_back(m); }

// The external symbol defaults to the name. Giving another one, as kt_missing does, makes a record
// whose symbol can't be found in the library. Types are 1 for a text and 2 for a number.
ExtFunctionDef Fn(const char* name, int32_t id, int32_t result, std::vector<int32_t> args, const char* external = nullptr) {
    ExtFunctionDef f;
    f.name = name;
    f.external = external ? external : name;
    f.id = id;
    f.kind = 1;
    f.result = result;
    f.argTypes = std::move(args);
    return f;
}

// The three packages cover the lookup cases: kt_add appears twice, with ids 2 and 16, the script
// function has id 20, and the last package uses id 5000 and a library file that is not there. The
// highest id outside that last package is 24, which Extension_MaxId has to report.
std::vector<ExtPackageDef> TestPackages() {
    ExtPackageDef a;
    a.name = "TestExt";
    a.version = "1.2.3";
    ExtFileDef lib;
    lib.name = KN_TESTEXT_PATH;
    lib.init = "kt_init_a";
    lib.final_ = "kt_final_a";
    const std::vector<int32_t> five(5, 2), sixteen(16, 2);
    lib.functions = {Fn("kt_none", 1, 2, {}),
                     Fn("kt_add", 2, 2, {2, 2}),
                     Fn("kt_len_plus", 3, 2, {1, 2}),
                     Fn("kt_describe", 4, 1, {1, 2}),
                     Fn("kt_join4", 5, 1, {1, 1, 1, 1}),
                     Fn("kt_null_text", 6, 1, {}),
                     Fn("kt_mixed", 7, 2, {2, 1, 2, 1}),
                     Fn("kt_sum5", 8, 2, five),
                     Fn("kt_sum16", 9, 2, sixteen),
                     Fn("kt_text5", 10, 1, five),
                     Fn("kt_print", 11, 2, {1}),
                     Fn("kt_start_fetch", 12, 2, {2}),
                     Fn("kt_join_fetch", 13, 2, {}),
                     Fn("kt_missing", 14, 2, {}, "no_such_symbol_here"),
                     Fn("kt_init_a", 21, 2, {}),
                     Fn("kt_final_a", 22, 2, {}),
                     Fn("kt_handler", 24, 2, {2})};
    ExtFileDef script;
    script.name = "helpers.knl";
    script.functions = {Fn("knl_helper", 20, 2, {})};
    a.files = {lib, script};
    // The last value is the option's kind: 0 reads as a bool, 1 as a real and 2 as a text.
    a.options = {{"flag", "True", 0}, {"lower", "true", 0}, {"speed", "2.5", 1}, {"title", "Hello %s world", 2}};

    ExtPackageDef b;
    b.name = "Second";
    b.version = "0.9";
    ExtFileDef lib2;
    // The same library under a second package makes a second bound file, so its initialise entry
    // runs once more.
    lib2.name = KN_TESTEXT_PATH;
    lib2.init = "kt_init_b";
    lib2.functions = {Fn("kt_add", 16, 2, {2, 2}), Fn("kt_init_b", 23, 2, {})};
    b.files = {lib2};

    ExtPackageDef builtIn;
    builtIn.name = "Builtin";
    // The other two packages leave the id text unset and get a "temp" one on loading.
    builtIn.idText = "VemoGames";
    ExtFileDef none;
    none.name = "not_there.so";
    none.functions = {Fn("vemo_fn", 5000, 2, {})};
    builtIn.files = {none};
    return {a, b, builtIn};
}

std::vector<uint8_t> EmptyForm() { return {'F', 'O', 'R', 'M', 0, 0, 0, 0}; }

// A writer failure is recorded as a test failure, but the image is still returned, so callers go
// on with whatever was built.
std::vector<uint8_t> ImageWith(const std::vector<ExtPackageDef>& packages) {
    std::vector<uint8_t> image = EmptyForm();
    std::string error;
    EXPECT_TRUE(AppendExtensionChunk(packages, &image, &error)) << error;
    return image;
}

// The content length is read from offset 12 and the content starts at 16, after the 8-byte form
// header and the chunk's name and length. The image must therefore already hold a chunk header.
// The reader also gets the whole image and its size.
bool Load(std::vector<uint8_t>& image) {
    uint32_t size;
    std::memcpy(&size, &image[12], 4);
    return Extension_ChunkReader(image.data() + 16, size, image.data(), uint32_t(image.size()));
}

// Opened once and kept open for the whole process. The runner loads the same path, so both share
// one copy of the library's globals, and that is how tests read its logs and counters.
void* Lib() {
    static void* lib = dlopen(KN_TESTEXT_PATH, RTLD_LAZY);
    return lib;
}
// Finds names exported as extern "C" alone. kt_handler has a C++ name and can't be reached this
// way. A missing name gives a null pointer, which the callers use unchecked.
template <typename F>
F Sym(const char* name) {
    return reinterpret_cast<F>(dlsym(Lib(), name));
}

RValue Real(double d) {
    RValue v;
    RValue_InitReal(&v, d);
    return v;
}
RValue Text(const char* s) {
    RValue v;
    RValue_InitString(&v, s);
    return v;
}

// Owns the values put into it: the destructor frees them, so a test must not also free a text or
// array it passed in.
struct Args {
    std::vector<RValue> v;
    Args(std::initializer_list<RValue> l) : v(l) {}
    ~Args() {
        for (RValue& r : v) RValue_Free(&r);
    }
};

// Calls by extension id, not by the 500000-based builtin number. The result belongs to the caller,
// who has to free it when it is a text.
RValue Call(int32_t id, Args& args) {
    RValue r;
    RValue_InitUndefined(&r);
    Extension_Call(nullptr, nullptr, id, int32_t(args.v.size()), args.v.data(), &r);
    return r;
}

class ExtensionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(Lib(), nullptr) << dlerror();
        Extension_Init();
        // The report handler is global, so the previous one is kept and put back in TearDown.
        m_saved = Error_GetReportHandler();
        Error_SetReportHandler(CaptureError);
        g_errors.clear();
        m_image = ImageWith(TestPackages());
        ASSERT_TRUE(Load(m_image));
    }
    void TearDown() override {
        Error_SetReportHandler(m_saved);
        // Keeps a test that stops early from leaving plain calls switched off for the next one.
        Extension_SetCallsDisabled(false);
        Extension_Free();
    }
    ErrorReportHandler m_saved = nullptr;
    std::vector<uint8_t> m_image;
};

TEST_F(ExtensionTest, LibraryReceivesTheRunnerInterfaceTable) {
    // 800 bytes are 100 pointers of 8 bytes, which is also the size of the array the library
    // copies the table into.
    EXPECT_EQ(Sym<unsigned long (*)()>("kt_table_size")(), 800u);
    // One call per bound file (two files of the same library).
    EXPECT_GE(Sym<int (*)()>("kt_initialise_calls")(), 2);
    // Building the table again has to give the same pointers that the library was handed when it
    // was bound.
    void* expected[kRunnerInterfaceEntries];
    Extension_BuildRunnerInterface(expected);
    auto entry = Sym<void* (*)(int)>("kt_table_entry");
    for (int i = 0; i < kRunnerInterfaceEntries; ++i) {
        EXPECT_EQ(entry(i), expected[i]) << "entry " << i;
        // The listed entries are exempt from the non-null check; of these, 31 is then required to
        // be null.
        if (i != 31 && i != 33 && i != 34 && i != 36 && i != 37) {
            EXPECT_NE(entry(i), nullptr) << "entry " << i;
        }
    }
    EXPECT_EQ(entry(31), nullptr);
    // Entry 54 is a runner word starting at zero.
    EXPECT_EQ(*static_cast<int32_t*>(entry(54)), 0);
}

TEST_F(ExtensionTest, RecordsAndLookups) {
    ASSERT_EQ(Extension_PackageCount(), 3);
    // The built-in package's ids do not size the tables and are never bound.
    EXPECT_EQ(Extension_MaxId(), 24);
    // A call kind of -1 means that nothing is bound under the id, although the function's record
    // can still be found by name.
    EXPECT_EQ(Extension_GetCallKind(5000), -1);
    EXPECT_EQ(Extension_FindFunction("kt_add"), 2);  // first package first
    EXPECT_EQ(Extension_FindFunction("vemo_fn"), 5000);
    EXPECT_EQ(Extension_FindFunction("nothing"), -1);
    EXPECT_EQ(Extension_GetArgCount(9), 16);
    // -100 marks an id without a record, which keeps it apart from a function that takes no
    // arguments.
    EXPECT_EQ(Extension_GetArgCount(777), -100);
    // Script files are not bound.
    EXPECT_EQ(Extension_GetCallKind(20), -1);
    // Kind 0 is the plain form with C arguments; kt_handler further down has kind 2.
    EXPECT_EQ(Extension_GetCallKind(2), 0);
    EXPECT_STREQ(Extension_GetFunctionName(3), "kt_len_plus");
    // An unbindable function keeps binding -1 and calls give a real 0.
    EXPECT_EQ(Extension_GetBindingIndex(14), -1);
    Args none{};
    RValue r = Call(14, none);
    EXPECT_EQ(r.Kind(), (uint32_t)VALUE_REAL);
    EXPECT_EQ(r.val, 0.0);
    // The builtin table's name lookup reaches extension functions.
    int32_t number = -1;
    ASSERT_TRUE(Builtin_Find("kt_sum5", &number));
    // The builtin number is 500000 plus the id, and kt_sum5 has id 8.
    EXPECT_EQ(number, 500008);
    EXPECT_EQ(Builtin_GetArgCount(500008), 5);
    // Package ids default to "temp" and a number below 999.
    CExtensionPackage* p = Extension_GetPackage(0);
    ASSERT_NE(p, nullptr);
    // The text is "temp" followed by a number, so the number is parsed from the fifth character
    // on.
    EXPECT_EQ(std::strncmp(p->m_idText, "temp", 4), 0);
    EXPECT_LT(std::atoi(p->m_idText + 4), 999);
}

TEST_F(ExtensionTest, CallsWithNumbersAndTexts) {
    {
        Args a{};
        EXPECT_EQ(Call(1, a).val, 42.0);
    }
    {
        Args a{Real(1.5), Real(2.25)};
        EXPECT_EQ(Call(2, a).val, 3.75);
    }
    {
        Args a{Text("hello"), Real(10)};
        // The code has one digit for the result and one for each argument. Here 1 is a number and
        // 2 a text, the reverse of the types in the definitions, so a text and a number with a
        // real result give 121.
        EXPECT_EQ(Extension_SignatureCode(Extension_GetBinding(Extension_GetBindingIndex(3))), 121);
        EXPECT_EQ(Call(3, a).val, 15.0);
    }
    {
        // Text result copied: the library reuses its buffer afterwards.
        Args a{Text("x"), Real(3)};
        RValue first = Call(4, a);
        Args b{Text("y"), Real(4)};
        RValue second = Call(4, b);
        EXPECT_STREQ(RValue_StringText(&first), "x=3");
        EXPECT_STREQ(RValue_StringText(&second), "y=4");
        RValue_Free(&first);
        RValue_Free(&second);
    }
    {
        Args a{Text("a"), Text("bb"), Text("ccc"), Text("d")};
        // Four texts and a text result make five digits, each of them 2.
        EXPECT_EQ(Extension_SignatureCode(Extension_GetBinding(Extension_GetBindingIndex(5))), 22222);
        RValue r = Call(5, a);
        EXPECT_STREQ(RValue_StringText(&r), "a|bb|ccc|d");
        RValue_Free(&r);
    }
    {
        // A null text result is a string reading as empty.
        Args a{};
        RValue r = Call(6, a);
        EXPECT_EQ(r.Kind(), (uint32_t)VALUE_STRING);
        EXPECT_STREQ(RValue_StringText(&r), "");
        RValue_Free(&r);
    }
    {
        // Mixed kinds in order; a bool reaches as 1.0, an array as 0.0 and a
        // null text.
        RValue flag;
        RValue_InitBool(&flag, true);
        RValue arr;
        RValue_InitArray(&arr, Array_Create());
        Args a{flag, Text("abc"), Real(7), arr};
        // kt_mixed weighs its arguments by place: 1 * 1000 + 3 * 100 + 7 * 10, less 1 for the null
        // text that the array turns into, gives 1369. Swapped arguments would change the sum.
        EXPECT_EQ(Call(7, a).val, 1000 + 300 + 70 - 1);
    }
    {
        Args a{Real(1), Real(2), Real(3), Real(4), Real(5)};
        // Each argument is multiplied by its position, so 1 to 5 give 55 only when they arrive in
        // order.
        EXPECT_EQ(Call(8, a).val, 1 + 4 + 9 + 16 + 25);
        Args t{Real(1), Real(2), Real(3), Real(4), Real(5)};
        RValue r = Call(10, t);
        // kt_text5 prints its first and last argument, which shows that both ends of the five are
        // in place.
        EXPECT_STREQ(RValue_StringText(&r), "1..5");
        RValue_Free(&r);
    }
    {
        Args a{};
        double expected = 0;
        for (int i = 0; i < 16; ++i) {
            a.v.push_back(Real(i + 1));
            // Argument i + 1 is weighted by its position i + 1, so the sum is that of the squares
            // from 1 to 16, which is 1496.
            expected += (i + 1) * (i + 1);
        }
        EXPECT_EQ(Call(9, a).val, expected);
    }
    EXPECT_TRUE(g_errors.empty());
}

TEST_F(ExtensionTest, WrongArgumentCountsCallNothing) {
    {
        // A different count than the binding's: a real 0, silently.
        Args a{Real(1), Real(2), Real(3)};
        RValue r = Call(2, a);
        EXPECT_EQ(r.Kind(), (uint32_t)VALUE_REAL);
        EXPECT_EQ(r.val, 0.0);
        EXPECT_TRUE(g_errors.empty());
    }
    {
        // More arguments than any binding takes: a clear error, nothing read
        // past the marshalling places.
        Args a{};
        // Twenty values against the sixteen that kt_sum16 declares, which is also the most that
        // any binding takes.
        for (int i = 0; i < 20; ++i) a.v.push_back(Real(i));
        RValue r = Call(9, a);
        EXPECT_EQ(r.val, 0.0);
        // Exactly one message is expected, which holds because the shorter mismatch above reported
        // none.
        ASSERT_EQ(g_errors.size(), 1u);
        EXPECT_NE(g_errors[0].find("kt_sum16 called with 20 arguments, at most 16"), std::string::npos) << g_errors[0];
    }
}

// Plain calls can be switched off in two ways, and both must give a real 0 without reaching the
// library, while a handler-form function keeps running.
TEST_F(ExtensionTest, ExtSwitchDisablesPlainCalls) {
    // Handler-form functions are found by their C++ name and get the values.
    Args h{Real(7)};
    EXPECT_EQ(Extension_GetBinding(Extension_GetBindingIndex(24))->callKind, 2);
    // kt_handler returns 100 times the argument count plus the first value: 100 + 7.
    EXPECT_EQ(Call(24, h).val, 107.0);
    // The first pass uses the setter and the second the runner option, so each switch is tested by
    // itself.
    for (int viaOption = 0; viaOption < 2; ++viaOption) {
        if (viaOption) g_RunnerOptions.ext = true;
        else Extension_SetCallsDisabled(true);
        Args a{Real(1), Real(2)};
        RValue r = Call(2, a);
        EXPECT_EQ(r.Kind(), (uint32_t)VALUE_REAL);
        // kt_add would have given 3, so 0 shows that the library was not called.
        EXPECT_EQ(r.val, 0.0);
        Args t{Text("q"), Real(1)};
        r = Call(4, t);
        // kt_describe normally returns a text. A real result means the call was refused, and there
        // is nothing to free.
        EXPECT_EQ(r.Kind(), (uint32_t)VALUE_REAL);
        // Handler-form calls still run.
        EXPECT_EQ(Call(24, h).val, 107.0);
        // Both switches are cleared after each pass; otherwise the first one would still be on and
        // hide a failure of the second.
        Extension_SetCallsDisabled(false);
        g_RunnerOptions.ext = false;
    }
}

TEST_F(ExtensionTest, InitAndFinalFunctionsRunInOrder) {
    // The log lives in the library for the whole process, so entries from earlier tests have to go
    // first.
    Sym<void (*)()>("kt_reset_log")();
    EXPECT_TRUE(Extension_CallInitFunctions());
    EXPECT_TRUE(Extension_CallFinalFunctions());
    // Init functions run in package order, and the second package names no final function, so a
    // single final entry follows.
    EXPECT_STREQ(Sym<const char* (*)()>("kt_log")(), "init_a;init_b;final_a;");
    EXPECT_TRUE(g_errors.empty());

    // An init function that no package names stops the pass with its message.
    std::vector<ExtPackageDef> packages = TestPackages();
    // No function list holds this name, so the lookup fails before anything can be called.
    packages[0].files[0].init = "nope";
    std::vector<uint8_t> image = ImageWith(packages);
    ASSERT_TRUE(Load(image));
    Sym<void (*)()>("kt_reset_log")();
    EXPECT_FALSE(Extension_CallInitFunctions());
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0], "Could not locate initialization function nope");
    EXPECT_STREQ(Sym<const char* (*)()>("kt_log")(), "");  // the second package's init never ran
}

TEST_F(ExtensionTest, Options) {
    const int32_t p = Extension_FindPackage("TestExt");
    ASSERT_EQ(p, 0);
    EXPECT_EQ(Extension_FindPackage("Second"), 1);
    EXPECT_EQ(Extension_FindPackage("none"), -1);
    RValue v;
    RValue_InitUndefined(&v);
    Extension_GetVersion(p, &v);
    EXPECT_STREQ(RValue_StringText(&v), "1.2.3");
    Extension_GetOptionCount(p, &v);
    EXPECT_EQ(v.val, 4.0);
    // The stored text "True" of kind 0 comes back as a bool with the value 1.
    Extension_GetOptionValue(p, "flag", &v);
    EXPECT_EQ(v.Kind(), (uint32_t)VALUE_BOOL);
    EXPECT_EQ(v.val, 1.0);
    Extension_GetOptionValue(p, "lower", &v);  // only "True" is true
    EXPECT_EQ(v.val, 0.0);
    Extension_GetOptionValue(p, "speed", &v);
    EXPECT_EQ(v.Kind(), (uint32_t)VALUE_REAL);
    EXPECT_EQ(v.val, 2.5);
    Extension_GetOptionValue(p, "title", &v);
    // The percent sign comes back unchanged, so the option text was not used as a format.
    EXPECT_STREQ(RValue_StringText(&v), "Hello %s world");
    Extension_GetOptionNames(p, &v);
    ASSERT_EQ(v.Kind(), (uint32_t)VALUE_ARRAY);
    // The names come in the order of their definition, so "title", the fourth option, is at index
    // 3.
    ASSERT_EQ(v.pArray->length, 4);
    EXPECT_STREQ(RValue_StringText(&v.pArray->items[3]), "title");
    // Freeing leaves the value undefined, which the bad-index check below relies on.
    RValue_Free(&v);
    // A bad package index leaves the value as it was.
    Extension_GetVersion(9, &v);
    EXPECT_EQ(v.Kind(), (uint32_t)VALUE_UNDEFINED);

    // The table's option entries.
    void* t[kRunnerInterfaceEntries];
    Extension_BuildRunnerInterface(t);
    // These table entries take the package's name, where the functions above take its index.
    EXPECT_STREQ(reinterpret_cast<const char* (*)(const char*, const char*)>(t[95])("TestExt", "title"),
                 "Hello %s world");
    EXPECT_EQ(reinterpret_cast<double (*)(const char*, const char*)>(t[96])("TestExt", "speed"), 2.5);
    EXPECT_STREQ(reinterpret_cast<const char* (*)(const char*)>(t[99])("Second"), "0.9");
}

TEST_F(ExtensionTest, ConsoleEntriesPrintTextAsItIs) {
    CaptureConsole capture;
    tagIConsole* saved = g_pConsole;
    g_pConsole = &capture;
    Args a{Text("100% sure %s %d %n")};
    RValue r = Call(11, a);
    // The console is restored before the checks, so that a failing one can't leave the global
    // pointing at a local object.
    g_pConsole = saved;
    EXPECT_EQ(r.val, 1.0);
    // kt_print writes the text through entries 0 and 1, the second time in brackets. The
    // specifiers must survive both the entry's formatting and that of the capture.
    EXPECT_EQ(capture.text, "100% sure %s %d %n[100% sure %s %d %n]");
}

TEST_F(ExtensionTest, TableEdgeCases) {
    void* t[kRunnerInterfaceEntries];
    Extension_BuildRunnerInterface(t);
    auto encode = reinterpret_cast<bool (*)(const void*, int32_t, char*, int32_t)>(t[65]);
    char out[16] = {};
    // Three bytes encode to four characters and a closing null, yet the entry asks for more room
    // than that: 7 is refused and 8 accepted.
    EXPECT_FALSE(encode("abc", 3, out, 7));
    EXPECT_TRUE(encode("abc", 3, out, 8));
    EXPECT_STREQ(out, "YWJj");
    auto kind = reinterpret_cast<uint32_t (*)(const RValue*)>(t[26]);
    RValue s = Text("k");
    EXPECT_EQ(kind(&s), (uint32_t)VALUE_STRING);
    RValue_Free(&s);
    auto makeArray = reinterpret_cast<void (*)(RValue*, int32_t, const double*)>(t[29]);
    auto length = reinterpret_cast<int32_t (*)(const RValue*)>(t[98]);
    RValue arr;
    RValue_InitUndefined(&arr);
    const double values[3] = {1, 2, 3};
    makeArray(&arr, 3, values);
    EXPECT_EQ(length(&arr), 3);
    EXPECT_EQ(arr.pArray->items[2].val, 3.0);
    RValue_Free(&arr);
    RValue n = Real(1);
    // A value that is not an array has the length -1, which differs from the 0 of an empty array.
    EXPECT_EQ(length(&n), -1);
    // Buffer content of a missing buffer, and of an empty one.
    auto content = reinterpret_cast<bool (*)(int32_t, void**, int32_t*)>(t[51]);
    // Starting from a non-null pointer and -1 shows that the entry really writes null and 0 for
    // the empty buffer.
    void* block = reinterpret_cast<void*>(1);
    int32_t len = -1;
    EXPECT_FALSE(content(3, &block, &len));
    IBuffer empty(16, BUFFER_GROW, 1);
    // A lambda used as a plain function pointer can't capture, so the buffer is reached through a
    // static.
    static IBuffer* s_buffer;
    s_buffer = &empty;
    g_ExtensionServices.bufferGet = [](int32_t i) { return i == 3 ? s_buffer : nullptr; };
    EXPECT_TRUE(content(3, &block, &len));
    // An empty buffer counts as success, with no block handed out, although 16 bytes are reserved.
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(len, 0);
    // The buffer is a local of this test, so the service must not outlive it.
    g_ExtensionServices.bufferGet = nullptr;
}

// The library's own thread fetches a buffer through the table; the entry
// waits for the frame mutex, so it cannot finish while a frame holds it.
TEST_F(ExtensionTest, LibraryThreadCallsBackUnderTheFrameMutex) {
    IBuffer buffer(16, BUFFER_GROW, 1);
    std::memcpy(buffer.m_data, "hello", 5);
    // The used size decides how much is handed out: 5 bytes, not the 16 reserved.
    buffer.m_usedSize = 5;
    static IBuffer* s_buffer;
    s_buffer = &buffer;
    g_ExtensionServices.bufferGet = [](int32_t i) { return i == 7 ? s_buffer : nullptr; };

    Mutex* frame = Extension_GetFrameMutex();
    ASSERT_NE(frame, nullptr);
    // Taken before the library's thread starts, so that the thread is sure to find the mutex held.
    frame->Lock();
    Args start{Real(7)};
    // kt_start_fetch returns at once; its thread sets the state to 1 just before calling the table
    // and to 2 after it has copied the bytes.
    EXPECT_EQ(Call(12, start).val, 1.0);
    auto state = Sym<int (*)()>("kt_thread_state");
    while (state() < 1) std::this_thread::yield();
    // State 1 is set before the table call, so the pause gives the thread time to get into the
    // entry. Without it, the next check could pass before the call was even made.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(state(), 1);  // still waiting for the frame to end
    // Has to come before kt_join_fetch, which would otherwise wait for a thread that is itself
    // waiting for this mutex.
    frame->Unlock();
    Args none{};
    // The join returns the fetched length, or -2 if the entry failed. Once it is back, the thread
    // no longer writes the text that kt_fetched reads.
    EXPECT_EQ(Call(13, none).val, 5.0);
    EXPECT_EQ(state(), 2);
    EXPECT_STREQ(Sym<const char* (*)()>("kt_fetched")(), "hello");
    g_ExtensionServices.bufferGet = nullptr;
}

TEST(ExtensionChunk, EmptyAndDamagedChunks) {
    // There is no fixture here, so records that another test may have left are dropped first.
    Extension_Free();
    // No packages: tables of one entry.
    std::vector<uint8_t> image = ImageWith({});
    ASSERT_TRUE(Load(image));
    EXPECT_EQ(Extension_PackageCount(), 0);
    EXPECT_EQ(Extension_MaxId(), 0);
    EXPECT_EQ(Extension_GetCallKind(0), -1);

    // Every cut of a real chunk, and offsets bent out of the image, fail
    // cleanly or load; never a read outside.
    ExtPackageDef p;
    p.name = "P";
    p.version = "1";
    ExtFileDef f;
    f.name = "nothing_here.so";
    f.functions = {Fn("a", 1, 2, {2, 2})};
    p.files = {f};
    p.options = {{"o", "v", 2}};
    const std::vector<uint8_t> good = ImageWith({p});
    CaptureConsole capture;
    tagIConsole* saved = g_pConsole;
    g_pConsole = &capture;
    {
        // A function id far out of range is refused, not used to size tables.
        ExtPackageDef big = p;
        // This id is 2147483632, the number looked for in the message below.
        big.files[0].functions[0].id = 0x7FFFFFF0;
        std::vector<uint8_t> img = ImageWith({big});
        EXPECT_FALSE(Load(img));
        EXPECT_EQ(Extension_PackageCount(), 0);
        EXPECT_NE(capture.text.find("has the id 2147483632"), std::string::npos) << capture.text;
    }
    // The image and the stated chunk size shrink together, from 4 content bytes upwards, so the
    // counts and offsets inside are what point past the end.
    for (size_t cut = 20; cut < good.size(); cut += 4) {
        std::vector<uint8_t> img(good.begin(), good.begin() + long(cut));
        uint32_t size = uint32_t(cut - 16);
        // The result is ignored on purpose, as a cut chunk may load or be refused.
        Extension_ChunkReader(img.data() + 16, size, img.data(), uint32_t(img.size()));
    }
    // Starts at the content, so the length at offset 12 that Load reads stays intact while each
    // later word is replaced in turn.
    for (size_t at = 16; at + 4 <= good.size(); at += 4) {
        std::vector<uint8_t> img = good;
        // Positive as a signed 32-bit number and far past the end of the image, whether it is read
        // as a count or as an offset.
        const uint32_t bad = 0x7FFFFFF0u;
        std::memcpy(&img[at], &bad, 4);
        Load(img);
    }
    g_pConsole = saved;
    Extension_Free();
    SUCCEED();
}

TEST(ExtensionWriter, ManifestDirectives) {
    std::vector<ExtPackageDef> packages;
    std::string rest, error;
    const std::string text =
        "game G\n"
        "extension Net 2.0\n"
        "  file libnet.so init net_init final net_end\n"
        "  function net_send send_ext 4 1 1 1 2\n"
        "  option host 2 example.org:80 %d\n"
        "end\n"
        "source a.asm\n";
    ASSERT_TRUE(ParseExtensionManifest(text, &packages, &rest, &error)) << error;
    // The five lines of the extension block become empty ones, so the source line is still the
    // seventh and later messages can name the right line.
    EXPECT_EQ(rest, "game G\n\n\n\n\n\nsource a.asm\n");
    ASSERT_EQ(packages.size(), 1u);
    ASSERT_EQ(packages[0].files.size(), 1u);
    EXPECT_EQ(packages[0].files[0].init, "net_init");
    EXPECT_EQ(packages[0].files[0].final_, "net_end");
    ASSERT_EQ(packages[0].files[0].functions.size(), 1u);
    // After the id 4 come two single values, and the rest of the line is the list of argument
    // types.
    EXPECT_EQ(packages[0].files[0].functions[0].argTypes, (std::vector<int32_t>{1, 2}));
    // An option's value runs to the end of its line, spaces included.
    EXPECT_EQ(packages[0].options[0].value, "example.org:80 %d");

    // Loaded back: the option decodes from base64 to the text as written.
    Extension_Free();
    std::vector<uint8_t> image = ImageWith(packages);
    CaptureConsole capture;
    tagIConsole* saved = g_pConsole;
    g_pConsole = &capture;  // the library does not exist here
    ASSERT_TRUE(Load(image));
    g_pConsole = saved;
    RValue v;
    RValue_InitUndefined(&v);
    Extension_GetOptionValue(0, "host", &v);
    EXPECT_STREQ(RValue_StringText(&v), "example.org:80 %d");
    RValue_Free(&v);
    // The argument count comes from the record, so it is known even though the library could not
    // be bound.
    EXPECT_EQ(Extension_GetArgCount(4), 2);
    Extension_Free();

    // Two refused manifests: a function line with no file line before it, and a block that is
    // never closed by "end".
    EXPECT_FALSE(ParseExtensionManifest("extension A 1\nfunction x y 1 1 1\nend\n", &packages, &rest, &error));
    EXPECT_FALSE(ParseExtensionManifest("extension A 1\n", &packages, &rest, &error));
}

}  // namespace

#include "linux/OptionsIniM.h"
#include "linux/Support_FileM.h"

namespace {

// The options file's early library: taken from the install folder (where
// this test's library lies beside the test binary), never from the writable
// save area even when a file of that name is there.
TEST(ExtensionPreGraphics, LibrariesOnlyFromBundleOrInstallFolder) {
    // mkdtemp writes the final name into this text, so it has to be a writable array.
    char tmpl[] = "/tmp/kn_ext_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const char* oldHome = std::getenv("HOME");
    // Copied because the setenv below may invalidate the text that getenv returned. After that,
    // oldHome just tells whether HOME was set at all.
    const std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", tmpl, 1);
    LoadSave_SetGameName("kn_ext_test");
    // The paths have to be worked out again after HOME and the game name change, or the save
    // folder would not lie in the temporary directory.
    LoadSave_ResetPaths();

    int size = 0;
    uint8_t* bytes = LoadSave_ReadFile(KN_TESTEXT_PATH, &size);
    ASSERT_NE(bytes, nullptr);
    // The planted file is a full copy of the working library, so a refusal to load it must come
    // from where it lies and not from its content.
    ASSERT_TRUE(LoadSave_WriteSaveFile("planted_ext.so", bytes, size_t(size)));
    KN_FREE(bytes);
    ASSERT_TRUE(LoadSave_SaveFileExists("planted_ext.so"));

    // The hook's log grows over the whole process, so its state is copied here and the check below
    // compares what was added.
    const std::string before = Sym<const char* (*)()>("kt_pregfx_log")();
    CaptureConsole capture;
    tagIConsole* saved = g_pConsole;
    g_pConsole = &capture;
    const bool planted = Extension_LoadFirstExisting("planted_ext.so", "kt_pregfx", "x");
    // Names are separated by "||" and tried in order; the planted one is passed over and the one
    // beside the test binary is taken.
    const bool installed = Extension_LoadFirstExisting("planted_ext.so||libkn_testext.so", "kt_pregfx", "go");
    // Binding a function of the planted name does not open the planted file.
    const int32_t kinds[1] = {0};
    // kt_none does exist in the planted copy, so -1 can't be the result of a missing symbol.
    const int bound = Extension_BindNativeFunction("planted_ext.so", "kt_none", 1, 0, kinds, 0);
    g_pConsole = saved;

    EXPECT_FALSE(planted);
    EXPECT_NE(capture.text.find("Failed to initialized extension, tried files: planted_ext.so.\n"), std::string::npos)
        << capture.text;
    EXPECT_TRUE(installed);
    EXPECT_EQ(bound, -1);
    // One entry was added, with the argument "go", so the installed library's hook ran once.
    EXPECT_EQ(Sym<const char* (*)()>("kt_pregfx_log")(), before + "pre:go;");

    LoadSave_DeleteSaveFile("planted_ext.so");
    // HOME is put back, or removed if it was not set before, ahead of the path reset, so that
    // later tests work out their paths from the old environment.
    if (oldHome) setenv("HOME", savedHome.c_str(), 1);
    else unsetenv("HOME");
    LoadSave_ResetPaths();
    std::error_code ec;
    // The error code form doesn't throw for a file system error, so a failed cleanup doesn't fail
    // the test.
    std::filesystem::remove_all(tmpl, ec);
}

}  // namespace
