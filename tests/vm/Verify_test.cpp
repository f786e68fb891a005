// The code verifier: damaged units are refused before they run (in games the
// runner loads, and in units the assembler loads), sound ones pass.
#include <algorithm>
#include <string>
#include <vector>

#include "../common/BuiltinHarness.h"
#include "VmTestUtil.h"
#include "vm/VMBuffer.h"
#include "vm/VM_Verify.h"

namespace {

struct VerifyCase {
    const char* what;
    const char* body;    // the lines of unit "main"
    const char* reason;  // part of the refusal, or null when the unit is sound
    int offset;          // offset of the refused instruction
};

const VerifyCase kCases[] = {
    {"builtin arguments never pushed", "    call.i $PRINT 16\n    popz.v\n", "stack underflow", 0},
    {"popz of an empty stack", "    popz.v\n", "stack underflow", 0},
    {"integers read as a value", "    push.i 1\n    push.i 2\n    push.i 3\n    push.i 4\n    popz.v\n",
     "a value is taken where the stack holds a 4-byte word", 32},
    {"string copied as plain words", "    push.s \"a\"\n    dup.d 0\n", "dup copies a string", 8},
    {"int on top at the end", "    push.i 1\n", "where a value belongs", 0},
    {"int on top at a branch to the end", "    push.i 1\n    b end\nend:\n", "where a value belongs", 8},
    {"ret of an int", "    push.i 1\n    ret.i\n", "where a value belongs", 8},
    {"branch into an operand", "    push.d 1.5\n    b #-1\n", "is not an instruction", 12},
    {"branch outside the code", "    b #100\n", "outside the code", 0},
    {"paths meet with different stacks",
     "    push.i 1\n    bt two\n    push.i 5\n    conv.i.v\ntwo:\n    popz.v\n", "on one path", 24},
    {"popenv without pushenv", "    popenv #0\n", "without a with block", 0},
    {"swap across a half item", "    push.d 1.0\n    push.i 1\n    pop.e.v 0x0001\n", "whole items", 20},
    {"string index outside the table", "    push.s #99\n    popz.s\n", "outside the string table", 0},
    {"sound: arithmetic, calls, branches, with, try",
     "    push.i 1\n    conv.i.v\n    push.d 2.5\n    add.d.v\n    push.i 3\n    push.i 4\n    add.i.i\n"
     "    conv.i.v\n    mul.v.v\n    dup.v 0\n    call.i $PRINT 1\n    popz.v\n    popz.v\n"
     "    push.i.e -1\n    pushenv next\nbody:\n    push.i.e 1\n    pop.v.i self.seen\nnext:\n    popenv body\n"
     "    push.i -1\n    conv.i.v\n    push.i @caught\n    conv.i.v\n    call.i @@try_hook@@ 2\n    popz.v\n"
     "    call.i @@try_unhook@@ 0\n    popz.v\n    b out\ncaught:\n    popz.v\nout:\n    exit.i\n",
     nullptr, 0},
    {"a catch position is checked too",
     "    push.i -1\n    conv.i.v\n    push.i @caught\n    conv.i.v\n    call.i @@try_hook@@ 2\n    popz.v\n"
     "    exit.i\ncaught:\n    popz.v\n    popz.v\n    exit.i\n",
     "stack underflow", 44},
};

TEST_F(VmTest, VerifierRefusesDamagedUnitsAndPassesSoundOnes) {
    for (const VerifyCase& c : kCases) {
        SCOPED_TRACE(c.what);
        knasm::AsmProgram p;
        std::string err;
        const bool ok = p.Load(std::string(".code main\n") + c.body + ".end\n", &err);
        if (!c.reason) {
            EXPECT_TRUE(ok) << err;
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find("code main is malformed at offset " + std::to_string(c.offset) + ":"), std::string::npos)
            << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    }
}

// A unit may build a deep stack (the block grows), but not without bound:
// doubling dups past the bound are refused.
TEST_F(VmTest, VerifierBoundsTheDepth) {
    std::string body = "    push.i 1\n    conv.i.v\n";
    int items = 1;
    while (items * 16 <= kVMVerifyMaxDepth) {
        const int n = std::min(items, 32768);
        body += "    dup.v " + std::to_string(n - 1) + "\n";
        items += n;
    }
    knasm::AsmProgram p;
    std::string err;
    EXPECT_FALSE(p.Load(".code main\n" + body + ".end\n", &err));
    EXPECT_NE(err.find("the stack grows to"), std::string::npos) << err;
}

// Hostile code cannot make the walk long: a deep stack carried through many
// meeting points would cost the size of the stack at each; past a cost that
// grows with the code's size the unit is refused.
TEST_F(VmTest, VerifierCostIsBoundedByTheCodeSize) {
    auto unit = [](int items) {
        std::string body = "    push.i 1\n    conv.i.v\n";
        for (int have = 1; have < items; have *= 2) body += "    dup.v " + std::to_string(have - 1) + "\n";
        body += "top:\n";
        for (int i = 0; i < 2000; i++) body += "    push.i 1\n    bt top\n";
        return ".code main\n" + body + "    exit.i\n.end\n";
    };
    knasm::AsmProgram p;
    std::string err;
    EXPECT_FALSE(p.Load(unit(32768), &err));
    EXPECT_NE(err.find("the code is too costly to check"), std::string::npos) << err;
    // The same branches over a shallow stack pass.
    EXPECT_TRUE(p.Load(unit(4), &err)) << err;
}

// Games written with damaged code: the runner refuses them at load with the
// unit's name and the offset, ends with status 1, and nothing reads outside
// the stack.
TEST(VerifyGame, DamagedCodeIsRefusedAtLoad) {
    struct GameCase {
        const char* what;
        std::string create;
        std::string units;
        const char* unit;
        int offset;
    };
    std::string forty;
    for (int i = 0; i < 40; i++) forty += "    popz.v\n";
    const GameCase cases[] = {
        {"builtin call with nothing pushed", "    call.i string_length 16\n    popz.v\n", "", "main_create", 0},
        {"forty popz on an empty stack", forty, "", "main_create", 0},
        {"script call with too few arguments",
         "    push.i 1\n    conv.i.v\n    call.i knl_Script_two 16\n    popz.v\n",
         ".code knl_Script_two args=2 script\n    push.v arg.argument0\n    ret.v\n.end\n", "main_create", 12},
    };
    for (const GameCase& c : cases) {
        SCOPED_TRACE(c.what);
        const kntest::GameRun run = kntest::RunEventGame(c.create, c.units, "-headless", 60);
        ASSERT_TRUE(run.error.empty()) << run.error;
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_NE(run.output.find(std::string("Code ") + c.unit + " is malformed at offset " +
                                  std::to_string(c.offset) + ":"),
                  std::string::npos)
            << run.output;
        for (const char* bad : {"AddressSanitizer", "runtime error:", "LeakSanitizer"})
            EXPECT_EQ(run.output.find(bad), std::string::npos) << run.output;
    }
    // The same game with sound code runs to its end.
    const kntest::GameRun good = kntest::RunEventGame(
        "    push.s \"ok\\n\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n    call.i game_end 0\n    popz.v\n", "",
        "-headless", 60);
    EXPECT_EQ(good.exitCode, 0) << good.output;
    EXPECT_NE(good.output.find("ok"), std::string::npos) << good.output;
}

// Indices that instructions carry are checked against the game's tables at
// load: a written game whose code names a variable, string, function or
// object the file does not have is refused with the unit's name and the
// offset, status 1, and nothing is read outside a table.
TEST(VerifyGame, OperandsOutsideTheirTablesAreRefusedAtLoad) {
    struct OperandCase {
        const char* what;
        std::string create;
        int offset;
        const char* reason;
    };
    const std::string pre = "    push.i.e 1\n    conv.i.v\n    popz.v\n";  // 12 bytes before the damage
    const OperandCase cases[] = {
        {"named variable id", pre + "    push.v self.#120000\n    popz.v\n", 12, "variable id 120000 is out of range"},
        {"builtin variable id", pre + "    pop.v.i self.#99999\n", 12, "variable id 99999 is out of range"},
        {"string index", pre + "    push.s #4000\n    popz.s\n", 12, "string index 4000 is outside the string table"},
        {"builtin function", pre + "    call.i #99998 0\n    popz.v\n", 12, "function index 99998 is out of range"},
        {"script function", pre + "    call.i #100040 0\n    popz.v\n", 12, "function index 100040 is out of range"},
        {"extension function", pre + "    call.i #500040 0\n    popz.v\n", 12, "function index 500040 is out of range"},
        {"function reference", pre + "    pushref.i #0x6018704\n    popz.v\n", 12, "function index 100100 is out of range"},
        {"object index", pre + "    push.v 7.x\n    popz.v\n", 12, "object index 7 is out of range"},
        {"instance code", pre + "    push.v -40.x\n    popz.v\n", 12, "instance code -40 is not a scope"},
    };
    for (const OperandCase& c : cases) {
        SCOPED_TRACE(c.what);
        const kntest::GameRun run = kntest::RunEventGame(c.create, "", "-headless", 60);
        ASSERT_TRUE(run.error.empty()) << run.error;
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_NE(run.output.find("Code main_create is malformed at offset " + std::to_string(c.offset) + ": " +
                                  c.reason),
                  std::string::npos)
            << run.output;
        for (const char* bad : {"AddressSanitizer", "runtime error:", "LeakSanitizer"})
            EXPECT_EQ(run.output.find(bad), std::string::npos) << run.output;
    }
    // In range, the same shapes load and run: the object's own index, the
    // scopes, a script and its reference, a builtin variable.
    const kntest::GameRun good = kntest::RunEventGame(
        "    push.i.e 4\n    pop.v.i 0.hp\n    push.v 0.hp\n    popz.v\n    push.v self.x\n    popz.v\n"
        "    pushref.i knl_Script_one\n    popz.v\n    call.i knl_Script_one 0\n    call.i $PRINT 1\n    popz.v\n"
        "    call.i game_end 0\n    popz.v\n",
        ".code knl_Script_one script\n    push.s \"in range\\n\"\n    conv.s.v\n    ret.v\n.end\n", "-headless", 60);
    EXPECT_EQ(good.exitCode, 0) << good.output;
    EXPECT_NE(good.output.find("in range"), std::string::npos) << good.output;
}

}  // namespace
