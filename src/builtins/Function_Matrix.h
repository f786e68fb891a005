// Matrix and light builtins (renderer matrices, builds, the script matrix
// stack, lights and the ambient colour).
#pragma once

struct Matrix44;

// The matrix of a translation, rotations (degrees; about y, then x, then z)
// and scales, as matrix_build makes it.
void Matrix_BuildTRS(Matrix44* out, float x, float y, float z, float xr, float yr, float zr, float xs, float ys,
                     float zs);
// Empties the script matrix stack (its base entry the identity).
void Matrix_InitStack();
void Matrix_ProvideBuiltins();
