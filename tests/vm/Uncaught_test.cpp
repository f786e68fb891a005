// An exception the VM throws itself (a reference error from an unresolvable
// stack target) that no handler catches ends the process with code 1 and a
// report, even where the error object has no text form of its own (the
// assembler's runner starts no struct runtime).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int RunAsmChild(const std::string& src, std::string* output) {
    const char* tmp = std::getenv("KN_TEST_TMP");
    std::string dir = tmp ? tmp : "/tmp";
    std::system(("mkdir -p '" + dir + "'").c_str());
    std::string path = dir + "/vm_uncaught_" + std::to_string(::getpid()) + ".kasm";
    {
        std::ofstream f(path);
        f << src;
    }
    std::string cmd = std::string("ASAN_OPTIONS=detect_leaks=0 '") + KN_ASM_EXE + "' --run main '" + path + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
    int st = pclose(p);
    std::remove(path.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(VmUncaught, ReferenceErrorFromTheVmEndsTheProcessWithCode1) {
    std::string out;
    int code = RunAsmChild(R"(
.code knl_Script_f script
    push.v arg.argument3
    push.v stack.x
    popz.v
    push.s "not reached"
    conv.s.v
    call.i $PRINT 1
    popz.v
.end
.code main
    call.i f 0
    popz.v
.end
)",
                           &out);
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("Unable to find a handler for exception"), std::string::npos) << out;
    EXPECT_NE(out.find("cannot be resolved."), std::string::npos) << out;
    EXPECT_EQ(out.find("not reached"), std::string::npos) << out;
    EXPECT_EQ(out.find("not set before reading"), std::string::npos) << out;
}

} // namespace
