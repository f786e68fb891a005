// Three-way comparison of two script values of any kinds within an epsilon:
// the order of the data structures and of the array builtins' sorting,
// searching and equality.
#pragma once
#include <cmath>
#include <cstdint>

#include "core/RValue.h"

// -1: left orders first; 0: equal; 1: left orders after, or the pair cannot
// be ordered; -2: one side undefined against a number-like value or a
// struct. Not symmetric in general (strings, addresses, unordered pairs).
// reportArrayMisuse raises "Illegal array use" for an array against a
// number-like value or struct.
int32_t RValue_Compare(const RValue* left, const RValue* right, bool reportArrayMisuse, double epsilon);

// The rule RValue_Compare applies to two reals (or bools): the difference
// within the epsilon is equal, infinities of one sign are equal, NaN orders
// after. For a fixed right side the answer never decreases as left grows
// (NaN apart), which the priority queue's index relies on.
inline int32_t DS_CompareReals(double left, double right, double epsilon) {
    double d = left - right;
    if (d != d) d = (std::isinf(left) && std::isinf(right)) ? 0.0 : 2.0 * epsilon;
    if (std::fabs(d) <= epsilon) return 0;
    return d < 0 ? -1 : 1;  // NaN orders after
}

class CStream;

// Value records of the structures' save texts. WriteValue appends one record
// in the current layout. ReadValue releases what the value held and reads one
// record in the given layout; kDSLayout* name them.
enum : int32_t {
    kDSLayoutCurrent = 0,  // tag ending in 3
    kDSLayoutLegacy = 1,   // kind, double and text for every record
    kDSLayoutOne = 2,      // tag ending in 1
    kDSLayoutTwo = 3,      // tag ending in 2
};
void WriteValue(CStream* s, const RValue* v);
void ReadValue(RValue* v, CStream* s, int32_t layout);
// The layout a tag picks (its last digit), or the legacy one when asked.
int32_t DS_LayoutForTag(int32_t tag, bool legacy);

// 1 set, 2 add, 3 multiply the target with the given value; other numbers do
// nothing.
void DS_CombineValues(int32_t op, RValue* target, const RValue* given);

// Whether n records (each at least 4 bytes) could still be in the stream: a
// save text is outside input, and its counts are refused when they are
// negative or larger than the text.
bool DS_CountFits(const CStream* s, int64_t n);
// A new text value from a memory-manager text (freed here).
void DS_TakeText(RValue* out, char* text);
// Decodes a save text into s and reads its tag; false unless the tag is one
// of the kind's three (firstTag .. firstTag + 2).
bool DS_OpenText(CStream* s, const char* text, int32_t firstTag, int32_t* tag);
