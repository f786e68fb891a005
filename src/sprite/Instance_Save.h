// The instance's save form inside a saved game (fixed fields, optional path
// and timeline state, layer, own variables by id) and its text dump.
#pragma once

class CInstance;
class IBuffer;
struct tagIConsole;

// Appends the save form; a dirty box is recomputed first.
void Instance_Serialise(CInstance* inst, IBuffer* buffer);
// Reads one save form into an existing instance. False when the buffer ends
// early or holds an impossible variable count or value; the instance is then
// partly filled and the caller discards it.
bool Instance_Deserialise(CInstance* inst, IBuffer* buffer, bool joinObjectList);
void Instance_DebugDump(CInstance* inst, tagIConsole* console);
