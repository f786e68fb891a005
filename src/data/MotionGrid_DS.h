// Copies between motion grids and data-structure grids (the two builtins
// mp_grid_to_ds_grid and ds_grid_to_mp_grid).
#pragma once
#include <cstdint>

struct RValue;

void MPGrid_ToDSGrid(int32_t id, int32_t dsIndex);
// function: a callable value, or null to block the non-zero cells.
void MPGrid_FromDSGrid(int32_t id, int32_t dsIndex, const RValue* function);
void MotionGridDS_ProvideBuiltins();
