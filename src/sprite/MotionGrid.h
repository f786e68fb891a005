// Motion grids: a rectangle of the room cut into equal cells, each free (0)
// or blocked (-1), kept column-major; cells under rectangles and instances
// are blocked, and a breadth-first wave finds a path of cell centres between
// two points. Grids live in a table of slots (the slot is the grid's id; the
// first empty slot is reused).
#pragma once
#include <cstdint>
#include <vector>

class CInstance;
class CPath;

class CGrid {
public:
    CGrid(int32_t left, int32_t top, int32_t hcells, int32_t vcells, int32_t cellWidth, int32_t cellHeight,
          int32_t* cells);
    virtual ~CGrid();
    CGrid(const CGrid&) = delete;
    CGrid& operator=(const CGrid&) = delete;

    int32_t Left() const { return m_left; }
    int32_t Top() const { return m_top; }
    int32_t CellWidth() const { return m_cellWidth; }
    int32_t CellHeight() const { return m_cellHeight; }
    int32_t HCells() const { return m_hcells; }
    int32_t VCells() const { return m_vcells; }
    bool Inside(int32_t h, int32_t v) const { return h >= 0 && v >= 0 && h < m_hcells && v < m_vcells; }
    // The cell value; -1 outside the grid.
    int32_t Get(int32_t h, int32_t v) const { return Inside(h, v) ? m_cells[Index(h, v)] : -1; }
    // Ignored outside the grid.
    void Set(int32_t h, int32_t v, int32_t value) {
        if (Inside(h, v)) m_cells[Index(h, v)] = value;
    }
    void SetAll(int32_t value);
    // The cells under a room rectangle (corners in either order).
    void SetRectangle(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t value);
    void AddInstance(CInstance* inst, bool precise);
    bool FindPath(CPath* path, int32_t xstart, int32_t ystart, int32_t xgoal, int32_t ygoal, bool allowDiagonal);

private:
    int64_t Index(int32_t h, int32_t v) const { return int64_t(h) * m_vcells + v; }
    bool CellOf(int32_t x, int32_t y, int32_t* h, int32_t* v) const;

    int32_t m_left, m_top, m_cellWidth, m_cellHeight, m_hcells, m_vcells;
    int32_t* m_cells;
    int32_t m_cellCount;
};

// The grid table. Every operation taking an id does nothing (or answers -1,
// false) for a bad id.
int32_t MPGrid_Create(int32_t left, int32_t top, int32_t hcells, int32_t vcells, int32_t cellWidth,
                      int32_t cellHeight);
CGrid* MPGrid_Get(int32_t id);
void MPGrid_Destroy(int32_t id);
void MPGrid_FreeAll();

// Saturating truncation of a coordinate: NaN and values outside the 32-bit
// range give the nearest end (NaN the smallest), never an undefined cast.
int32_t MPGrid_Coordinate(double v);
