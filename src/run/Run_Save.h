// Saved games, private to src/run: the whole game state (run state, globals,
// cameras, every kept room with its layers and instances, input) written into
// a buffer or a file at once, and loads queued for the start of the next
// frame. A load reads and checks the whole stream before it changes
// anything: a damaged or foreign save is reported and the game runs on
// unchanged. The floors below reach it through g_SaveGameHooks.
#pragma once
#include <cstdint>

#include "game/Run_SaveGame.h"

class CRoom;
class IBuffer;

// The run-time room slots a save holds (one per room index): the run loop
// installs its own; the default uses the room module's kept copies. The
// current room is always g_CurrentRoom, whatever its slot holds.
struct SaveGameRoomSlots {
    int32_t (*count)();
    CRoom* (*peek)(int32_t index);
    // Removes the slot's room without freeing it (null when empty).
    CRoom* (*take)(int32_t index);
    // Stores a room into an emptied slot (the current room's too).
    void (*put)(int32_t index, CRoom* room);
};
extern SaveGameRoomSlots g_SaveGameRoomSlots;

// One room's save form; the physics refusal is raised as a runtime error.
void Room_Serialise(CRoom* room, IBuffer* buffer);
// Reads one room's save form into a freshly made room. Instances are made
// outside the instance-id map, object lists and layers; the caller places
// them. False on a cut or damaged form.
bool Room_Deserialise(CRoom* room, IBuffer* buffer);

// Writes the saved-game stream from the buffer's cursor.
bool RunSave_Write(IBuffer* buffer);
// Into the named file of the save area. False when it cannot be written.
bool RunSave_WriteFile(const char* name);
// Queues a load of the buffer (not owned; it must live until the load).
bool RunSave_QueueLoadBuffer(IBuffer* buffer);
// Reads the named save (save area first, then the bundle) and queues it.
bool RunSave_QueueLoadFile(const char* name);
// Performs the queued load (start of the frame proper). False when nothing
// was queued or the save was refused; a refused save changes nothing.
bool Command_LoadGame();
bool Command_LoadPending();
// Drops a queued load (game end).
void Command_ClearQueuedLoad();
