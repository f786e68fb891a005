// The "Graphic.." family: display, window, drawing, surfaces and the debug overlay; and the "3D.." family: matrices, 3D drawing and lights.
// Rows give each name with its registered argument count (-1: any) in
// registration order; handlers are matched to them by name (Builtin_Provide).
#include "core/Code_Function.h"
#include "run/Run_Functions.h"

void Graphics_RegisterBuiltins() {}
void Graphics3D_RegisterBuiltins() {}
