// The room resource builtins (room_exists, room_get_info, the room setters,
// room_add, room_duplicate, room_assign, the instance records).
#pragma once

void RoomResource_ProvideBuiltins();
