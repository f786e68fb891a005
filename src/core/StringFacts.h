// Character facts about a string's text (all ASCII, well-formed UTF-8, the
// character count), kept for recently asked strings so that searches and
// position answers need not recount the text every time. The facts of a
// string are dropped when its last reference goes.
#pragma once
#include <cstdint>

struct SharedString;

struct StringFacts {
    bool ascii;     // every byte below 0x80
    bool wellFormed; // every character is a lead byte and its continuation bytes
    int64_t chars;  // characters (well-formed texts only)
};

// Texts shorter than this are measured at each ask and never kept, so a
// record that has never been this long has nothing to forget.
constexpr int32_t kStringFactsKeptFrom = 256;

// The facts of s's text (computed on first use, then kept).
StringFacts String_Facts(const SharedString* s);
// Drops what is kept about s (called when s is freed; any thread).
void String_ForgetFacts(const SharedString* s);
// Characters in [p, end) of a well-formed UTF-8 text: its non-continuation bytes.
int64_t UTF8_CountChars(const char* p, const char* end);
