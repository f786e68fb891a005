// Small text helpers shared by the runtime, and the first static initialiser.
#pragma once
#include <cstdint>

// Row 1 of the start-up order: console objects in place, random generator
// seeded (once that module exists).
void Common_Init();

// Skeleton runtime errors: printed, kept as the last error, counted.
void Spine_ErrorHook(const char* text);
extern char g_SpineLastError[1024];
extern int g_SpineErrorCount;

// Each byte, sign-extended, as one 16-bit unit, then a 0 unit (memory
// manager block of 2 x length + 2 bytes).
uint16_t* String_ToWide16(const char* text);
// The low byte of each unit, then a NUL (memory manager block).
char* String_FromWide16(const uint16_t* text);
// Frees the slot's text; a null text leaves the slot null; otherwise the slot
// receives a new copy without leading and trailing characters below '!'.
void String_SetTrimmed(char** slot, const char* text);
