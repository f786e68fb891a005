// UTF-8 text routines: decode/encode single code points, count, compare and
// search by code point, white space, last separator in a path.
//
// Fast and unvalidated: the length of a code point is decided by its lead
// byte alone and nothing reports malformed sequences. A sequence cut short by
// the terminating NUL decodes as U+FFFD and stops at the NUL, so a bad text
// never makes these routines read past its end.
#pragma once
#include <cstdint>

uint32_t UTF8_DecodeChar(const char** cursor);   // decode and advance
uint32_t UTF8_PeekChar(const char* text);        // decode without moving
void UTF8_NextChar(const char** cursor);         // advance by one code point
void UTF8_EncodeChar(char** cursor, uint32_t cp);  // write 1-4 bytes and advance
int UTF8_EncodeCharToBuffer(char* buffer, uint32_t cp);  // returns bytes written
int UTF8_EncodedLength(uint32_t cp);             // 1-4
int UTF8_CharLength(const char* text);           // bytes of the code point at text
int UTF8_Length(const char* text);               // code points before the NUL (0 for null)

// Code point by code point; at the first difference, or when a's code point
// is 0, a's code point minus b's.
int UTF8_Compare(const char* a, const char* b);
// As UTF8_Compare, code points equal when their towlower values are; the
// result is still the difference of the unchanged code points.
int UTF8_CompareNoCase(const char* a, const char* b);
// As UTF8_Compare over at most n code points (0 when n <= 0).
int UTF8_CompareN(const char* a, const char* b, int n);
// First position of needle in haystack; null for an empty needle or none.
const char* UTF8_Find(const char* haystack, const char* needle);
bool UTF8_IsWhitespaceChar(uint32_t cp);
bool UTF8_IsWhitespace(const char* text);
// Start of the last code point equal to c1 or c2, or null.
const char* UTF8_FindLastOf(const char* text, uint32_t c1, uint32_t c2);
void String_CopyWithNul(char* destination, const char* text);
