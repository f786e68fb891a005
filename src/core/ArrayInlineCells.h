// Small arrays whose cells share the block of their collected holder: one
// allocation and one free for a small array that a builtin hands back.
#pragma once
#include <cstdint>

#include "core/ScriptArray.h"

// The record's cells lie in the holder's own block (never freed on their
// own); cleared when the array grows into a block of its own.
constexpr uint32_t SCRIPTARRAY_FLAG_INLINE_CELLS = 0x2;
// The most cells a holder carries in its block.
constexpr int32_t kArrayInlineCells = 16;

// A new array record with n cells (1..kArrayInlineCells) in the holder's
// block, left unwritten: capacity n, length 0. Any other n gives a plain
// record without cells. Null when memory ran out.
ScriptArray* ScriptArray_NewRecordWithCells(int32_t n);
// Where the cells of a record made by ScriptArray_NewRecordWithCells lie.
RValue* Array_HolderCells(const ScriptArray* a);
