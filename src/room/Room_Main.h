// The room list (template rooms by index), their names, the room order and
// the ROOM chunk reader.
#pragma once
#include <cstdint>
#include <vector>

class CRoom;

// Reads the ROOM chunk: a count and that many record offsets (0 = empty
// slot). False, with the rooms read so far freed, when the chunk or a record
// is damaged.
bool Room_LoadAll(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);
// Version-2 games: a new camera becomes the default camera, the one the room
// drawing uses without views (camera_set_default chooses another).
void Room_CreateDefaultCamera();
// The room order from the loaded header.
bool Room_LoadOrder(const std::vector<int32_t>& order);
// Reads the order from a GEN8 payload by its version byte; false when it
// lies outside the payload.
bool Room_LoadOrderFromHeader(const uint8_t* payload, uint32_t size);

int32_t Room_Count();
bool Room_Exists(int32_t index);
CRoom* Room_Get(int32_t index);
const char* Room_GetName(int32_t index);
int32_t Room_Find(const char* name);
void Room_CollectIndices(std::vector<int32_t>& out);
int32_t Room_Add();
int32_t Room_Duplicate(int32_t index);
bool Room_Assign(int32_t index, int32_t source);
int32_t Room_First();
int32_t Room_Last();
int32_t Room_Previous(int32_t room);
int32_t Room_Next(int32_t room);
// Kept persistent copies, indexed like the room list.
CRoom* Room_GetPersistentCopy(int32_t index);
void Room_SetPersistentCopy(int32_t index, CRoom* room);
void Room_FreeAll();
void Room_Shutdown();

// Room start for the run loop: the kept persistent copy of the room (taken
// out of the copies), or a new running room copied from the template with
// its record instances created (ids in createdIds, record order; no events
// run) and its layers' run-time parts made. Null for an index naming no
// room. The caller makes it current and runs the creation events.
CRoom* Room_MakeRunning(int32_t index, bool* fromPersistentCopy);

// Registers the ROOM chunk reader with the game loader, the layer module's
// room lookups and the collector's view of layer script values.
void Room_InstallServices();
