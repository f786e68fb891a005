// Bytecode calls of native extension functions: names resolve to 500000 +
// id through the builtin table's lookup, and the VM's call passes numbers and
// texts to the library and takes its results.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../vm/VmTestUtil.h"
#include "GameWriter_Extensions.h"
#include "data/Extension_Main.h"

namespace {

using namespace kngw;

// Argument and result types are 1 for a text and 2 for a number, as kt_len_plus shows with {1, 2}
// and a number result. The external symbol is the name itself, so each name given here has to be a
// symbol of the test library.
ExtFunctionDef F(const char* name, int32_t id, int32_t result, std::vector<int32_t> args) {
    ExtFunctionDef f;
    f.name = name;
    f.external = name;
    f.id = id;
    f.result = result;
    f.argTypes = std::move(args);
    return f;
}

class ExtensionBytecode : public VmTest {
protected:
    // The writer appends to this image, so it has to hold the 8-byte form header before
    // AppendExtensionChunk runs.
    std::vector<uint8_t> image;
    void SetUp() override {
        VmTest::SetUp();
        Extension_Init();
        ExtPackageDef p;
        p.name = "Bytecode";
        p.version = "1";
        ExtFileDef f;
        f.name = KN_TESTEXT_PATH;
        f.functions = {F("kt_add", 1, 2, {2, 2}), F("kt_len_plus", 2, 2, {1, 2}), F("kt_describe", 3, 1, {1, 2}),
                       F("kt_join4", 4, 1, {1, 1, 1, 1})};
        f.init = "kt_init_a";
        // The init function has to be listed as a function too, since it is looked up by name
        // among the known functions.
        f.functions.push_back(F("kt_init_a", 5, 2, {}));
        p.files = {f};
        image = {'F', 'O', 'R', 'M', 0, 0, 0, 0};
        std::string error;
        ASSERT_TRUE(AppendExtensionChunk({p}, &image, &error)) << error;
        // The chunk follows the 8-byte header: its name at 8, its length at 12 and its content
        // from 16.
        uint32_t size;
        std::memcpy(&size, &image[12], 4);
        ASSERT_TRUE(Extension_ChunkReader(image.data() + 16, size, image.data(), uint32_t(image.size())));
    }
    void TearDown() override {
        Extension_Free();
        VmTest::TearDown();
    }
};

// Arguments are pushed last first: 10 and then "hello" reach the library as kt_len_plus("hello",
// 10), which gives 5 + 10 = 15. Likewise d, c, b, a arrive as a|b|c|d. Each popz.v drops the
// result that $PRINT leaves, so the stack is level before the next call.
TEST_F(ExtensionBytecode, CallsWithNumbersAndTexts) {
    Load(R"(
.code main
    push.d 2.25
    conv.d.v
    push.d 1.5
    conv.d.v
    call.i kt_add 2
    call.i $PRINT 1
    popz.v
    push.s ","
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.d 10
    conv.d.v
    push.s "hello"
    conv.s.v
    call.i kt_len_plus 2
    call.i $PRINT 1
    popz.v
    push.s ","
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.d 3
    conv.d.v
    push.s "x"
    conv.s.v
    call.i kt_describe 2
    call.i $PRINT 1
    popz.v
    push.s ","
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.s "d"
    conv.s.v
    push.s "c"
    conv.s.v
    push.s "b"
    conv.s.v
    push.s "a"
    conv.s.v
    call.i kt_join4 4
    call.i $PRINT 1
    popz.v
.end
)");
    const std::string printed = RunPrint("main");
    EXPECT_EQ(printed, "3.75,15,x=3,a|b|c|d");
}

// The table's struct entries: create, add members, read one, list the keys.
TEST_F(ExtensionBytecode, StructEntries) {
    void* t[kRunnerInterfaceEntries];
    Extension_BuildRunnerInterface(t);
    RValue s;
    RValue_InitUndefined(&s);
    reinterpret_cast<void (*)(RValue*)>(t[75])(&s);
    ASSERT_EQ(s.Kind(), (uint32_t)VALUE_OBJECT);
    reinterpret_cast<void (*)(RValue*, const char*, double)>(t[77])(&s, "speed", 2.5);
    reinterpret_cast<void (*)(RValue*, const char*, const char*)>(t[80])(&s, "name", "kt");
    reinterpret_cast<void (*)(RValue*, const char*, int32_t)>(t[78])(&s, "count", 3);
    RValue* speed = reinterpret_cast<RValue* (*)(RValue*, const char*)>(t[91])(&s, "speed");
    ASSERT_NE(speed, nullptr);
    EXPECT_EQ(speed->val, 2.5);
    // The count goes in as the room in the names array and comes out as the number written, while
    // the return value is the full number of members.
    auto keys = reinterpret_cast<int32_t (*)(RValue*, const char**, int32_t*)>(t[92]);
    const char* names[8] = {};
    int32_t count = 0;
    EXPECT_EQ(keys(&s, names, &count), 3);  // count 0: nothing written
    EXPECT_EQ(count, 0);
    EXPECT_EQ(names[0], nullptr);
    count = 8;
    EXPECT_EQ(keys(&s, names, &count), 3);
    ASSERT_EQ(count, 3);
    std::vector<std::string> got(names, names + 3);
    // Sorting keeps the check free of the order in which the struct lists its members.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"count", "name", "speed"}));
    RValue_Free(&s);
}

// An init function that is also a script named "knl_Script_" plus its name
// runs as the script; the library's function of that name is not called.
TEST_F(ExtensionBytecode, InitFunctionPrefersTheScript) {
    Load(R"(
.code knl_Script_kt_init_a script
    push.s "script init"
    conv.s.v
    call.i $PRINT 1
    popz.v
.end
)");
    // The library is already loaded by the fixture, so dlopen gives the same copy and kt_log reads
    // the log that runner calls write to.
    void* lib = dlopen(KN_TESTEXT_PATH, RTLD_LAZY);
    ASSERT_NE(lib, nullptr);
    reinterpret_cast<void (*)()>(dlsym(lib, "kt_reset_log"))();
    // Dropping earlier output makes the comparison below see just what the init pass printed.
    out.text.clear();
    EXPECT_TRUE(Extension_CallInitFunctions());
    EXPECT_EQ(out.text, "script init");
    EXPECT_STREQ(reinterpret_cast<const char* (*)()>(dlsym(lib, "kt_log"))(), "");
    dlclose(lib);
}

}  // namespace
