// Hands the gamepad connection events and the gesture data the map routines
// of the data structures, through the table the input layer reads them from.
#include "data/Async_Request.h"
#include "data/DS_AsyncMap.h"
#include "input/Gamepad.h"

void DS_InstallInputMapServices() {
    g_InputMapServices.createMap = DS_CreateMapFromArrays;
    g_InputMapServices.addReal = DS_MapAddRealSafe;
    g_InputMapServices.destroyMap = DS_DestroyMap;
    g_InputMapServices.postAsync = AsyncEvent_PostMap;
}
