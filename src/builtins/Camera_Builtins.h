// The camera and view builtins (camera_* and view_*): cameras of the graphics
// core and the eight views of the current room.
#pragma once

// Hands the camera and view builtins' handlers to the builtin table.
void Camera_ProvideBuiltins();
