// The game's string table as the bytecode indexes it (push.s operands). Each
// entry points at a 32-bit length followed by the text and its NUL; the loader
// installs the table from the game file, the assembler from its own strings.
#pragma once
#include <cstdint>

struct SharedString;

void Code_SetStringTable(const uint8_t* const* entries, int count);
// Counts installed string tables (what is resolved from entry texts is
// stale once it moves).
extern uint32_t g_CodeStringsGeneration;
// Text of entry n (null when out of range); *len receives its byte length.
const char* Code_GetString(int n, int* len);
int Code_StringCount();
// The value of push.s n: a new reference to the entry's one string record
// (made on first use, then shared). An entry out of range gives a fresh
// empty string. Installing a table drops the records of the old one.
SharedString* Code_StringConstant(int n);

// The strings that accompany code sent by the remote debugger (type 7).
void Code_SetDebugStringTable(const char* const* texts, int count);
const char* Code_GetDebugString(int n);
