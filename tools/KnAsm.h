// Text assembler for the runner's bytecode.
//
// Mnemonics and type suffixes are the disassembler's ("push.i.e", "add.i.v",
// "call.i", "bf"). A source holds code units:
//
//   .code knl_Script_fib args=1 locals=0 script
//   top:
//       push.v arg.argument[]      ; scope.name, [] = index on the stack
//                                  ; ([m] multi-dimensional with index, [*] bit 28 alone)
//       push.i.e 2
//       set.v.i lt                 ; comparison kind by name or number
//       bf done
//       call.i fib 1               ; function by name (script or builtin), argc
//       ...
//   done:
//       ret.v
//   .end
//
// ".call NAME ARG..." inside a unit stands for the typed pushes of its
// arguments (last first: numbers, "strings", true/false, undefined, or
// variable references) and "call.i NAME argc"; the result stays on the stack.
//
// Two outputs: the relocatable module (words whose variable and function
// operands are recorded by name for the game-file writer) and, through
// AsmProgram (KnAsmLoad.h), code units the VM runs directly.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace knasm {

enum RefKind { kRefVariable, kRefFunction };

struct Reloc {
    RefKind kind;
    int32_t insnOffset;  // byte offset of the instruction word
    std::string name;    // variable or function name
    int32_t instType;    // variable: the instance code of the reference (scope)
    bool pushRef;        // function: referenced by break pushref (writer ors 0x6000000 at load)
};

struct AsmCode {
    std::string name;
    int32_t args = 0;
    int32_t locals = 0;
    uint32_t flags = 0;      // bits 0-2 of the code record's count word
    bool isScript = false;
    bool isConstructor = false;
    int32_t sourceLine = 0;  // line of the .code directive
    std::vector<uint32_t> words;
    std::vector<Reloc> relocs;
    std::string source;              // generated source text ("#line" + the unit's lines)
    std::vector<uint32_t> lineTable; // pairs {offset, position in code points}
    std::vector<int32_t> insnOffsets; // start of every instruction, in order
};

struct AsmModule {
    std::vector<AsmCode> codes;
    std::vector<std::string> strings; // push.s operands index this list
};

// Resolves symbolic names while assembling into runnable words. Null members
// leave the operand zero and only record the relocation.
struct AsmResolver {
    virtual ~AsmResolver() = default;
    virtual int VariableId(const std::string& name, int instType) = 0;
    virtual int FunctionIndex(const std::string& name) = 0; // -1 when unknown
};

// Assembles the text. With a resolver, operands receive resolved ids;
// without, they stay zero (relocatable form). Errors: "line N: message".
bool Assemble(const std::string& text, AsmModule* out, std::string* error, AsmResolver* resolver = nullptr);

// Turns words back into assembler text that assembles to the same words
// (labels "L<offset>" for branch targets; variables and functions by number
// unless a name callback is given).
std::string Disassemble(const uint32_t* words, int sizeBytes, const std::vector<std::string>* strings = nullptr);

// Instruction boundaries by the length rule (a cut final instruction ends the walk).
std::vector<int32_t> InstructionOffsets(const uint32_t* words, int sizeBytes);

const char* ComparisonName(int kind); // "lt", "le", ... or null

} // namespace knasm
