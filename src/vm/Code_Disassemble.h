// Disassembler: one line per instruction to a console.
#pragma once
#include <cstdint>

struct tagIConsole;
class VMBuffer;

const char* Code_OpcodeName(uint32_t opcodeByte, uint32_t word);
const char* Code_TypeSuffix(uint32_t type);
// How many type suffixes the instruction prints (0, 1 or 2).
int Code_TypeSuffixCount(uint32_t word);
// Prints one instruction; returns the offset of the next one. `size` bounds
// the read (an operand past the end prints as cut).
int Code_DisassembleOne(const uint32_t* code, int offset, tagIConsole* console, int size = 0x7fffffff);
void Code_Disassemble(const char* name, const VMBuffer* buffer, tagIConsole* console);
