// The code verifier: walks a code unit once, along every path, before it
// runs, and follows what each instruction takes from and leaves on the VM
// stack, so that no instruction of a damaged or hostile unit can read or
// write outside the values its unit pushed.
#pragma once
#include <cstdint>

struct VMVerifyFailure {
    int32_t offset = -1;  // byte offset of the faulty instruction in the block
    char reason[160] = {};
};

// What operand indices are checked against (a count of -1 skips the check).
struct VMVerifyTables {
    int32_t strings = -1;      // entries of the string table
    int32_t builtins = -1;     // builtin functions
    int32_t scripts = -1;      // scripts (function numbers from 100000)
    int32_t extensions = -1;   // extension functions (numbers from 500000)
    int32_t builtinVars = -1;  // rows of the builtin-variable table
    int32_t variables = -1;    // named variables (ids from 100000)
    int32_t objects = -1;      // objects an instance code may name
    int32_t tryHook = -1;    // builtin index of the try hook, -1 when none
    int32_t throwHook = -1;  // builtin index of the throw builtin, -1 when none
};

// The tables as the running VM has them now.
VMVerifyTables VM_VerifyTablesNow();

// Deepest operand stack a unit may build, in bytes. The stack block grows as
// pushes near its end; the bound (room for a call with the most arguments an
// instruction can give) keeps one unit's growth, and the walk's own memory,
// in reason.
constexpr int32_t kVMVerifyMaxDepth = 2 << 20;
// Stack items the walk may keep for the meeting points of one unit.
constexpr int64_t kVMVerifyMaxKeptItems = 8 << 20;

// What the walk may spend (instructions stepped plus stack items compared,
// copied or moved): this much per word of code, plus a base. Sound code
// spends a few per word; hostile code is refused once over, so the check
// stays linear in the code's size.
constexpr int64_t kVMVerifyCostPerWord = 256;
constexpr int64_t kVMVerifyCostBase = 16 << 20;

// Verifies the unit that starts at byte offset `start` of a block of `size`
// bytes of instruction words. True when every path is sound; otherwise the
// failure names the offset and the reason.
bool VM_VerifyCode(const uint32_t* words, int32_t size, int32_t start, const VMVerifyTables& tables,
                   VMVerifyFailure* fail);

// Verifies every unit of the game's code records (Code_SetRecords) after the
// loader's fix-ups, against those tables. On failure names the unit and the
// faulty instruction.
bool VM_VerifyRecords(const VMVerifyTables& tables, VMVerifyFailure* fail, const char** name);
