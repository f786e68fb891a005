// Line information of code units: the line table (pairs {bytecode offset,
// source position in code points}) and the per-source line index with its
// "#line" directives.
#pragma once
#include <cstdint>

class VMBuffer;

struct LineTableEntry {
    uint32_t offset;
    uint32_t position;
};

// The entry with the greatest offset not above `offset`, or null.
const LineTableEntry* LineTable_Find(const VMBuffer* table, int offset);
// Line number of the entry's position, or -1. With nameOut, a new copy
// (KN_ALLOC) of the current "#line" name of that line, or null.
int LineTable_GetLine(const LineTableEntry* entry, const char* source, char** nameOut);
// The text of the entry's line in a static 255-byte buffer.
const char* LineTable_GetSourceLine(const LineTableEntry* entry, const char* source);
// Forgets the cached index of a source text (before the text is freed).
void LineTable_Forget(const char* source);
