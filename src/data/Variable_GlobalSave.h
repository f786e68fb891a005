// The globals part of a saved game: every named global variable (by name, so
// a rebuilt game with the same names restores them) plus the global id
// bitmap, written to and read from a buffer.
#pragma once

class IBuffer;

void Variable_Global_Serialise(IBuffer* buffer);
// False (with "Save game format has changed" raised) when the part is not
// this game's or is cut short; the globals are then left as they were.
// Without apply the part is only read and checked (the cursor ends after
// it) and nothing changes, not even the variable names: a load checks its
// whole save before it applies any of it.
bool Variable_Global_Deserialise(IBuffer* buffer, bool apply = true);
