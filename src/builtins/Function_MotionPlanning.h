// Path following and motion-planning builtins (path_start, path_end,
// draw_path and the mp_* family but the ds-grid copy).
#pragma once

class CGrid;

// One filled rectangle per cell: red when blocked, green when free.
void MPGrid_Draw(const CGrid* grid);
void MotionPlanning_ProvideBuiltins();
