// The virtual-key table in a saved game: tag 852, the count, then each
// record (s16 flags, s16 slot, ten s32 fields from left to button).
#pragma once

class IBuffer;

void IO_SaveVirtualKeys(IBuffer* buffer);
// False (the table unchanged) on a wrong tag, a count above the table's
// slots or records cut short; the whole section is checked before anything
// is applied.
bool IO_LoadVirtualKeys(IBuffer* buffer);
