// An exception the VM throws itself (a reference error from an unresolvable
// stack target) that no handler catches ends the process with code 1 and a
// report, even where the error object has no text form of its own (the
// assembler's runner starts no struct runtime).
#include <gtest/gtest.h>

#include <string>

#include "AsmChild.h"

namespace {

TEST(VmUncaught, ReferenceErrorFromTheVmEndsTheProcessWithCode1) {
    std::string out;
    int code = RunAsmChild(R"(
.code knl_Script_f script
    push.s ""
    conv.s.v
    call.i $PRINT 1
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
