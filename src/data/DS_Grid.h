// The script's ds_grid: width x height script values, row by row, with
// whole-grid, rectangle and disk operations.
#pragma once
#include <cstdint>
#include <vector>

#include "core/RValue.h"

class CDS_Grid {
public:
    ~CDS_Grid();
    // All old cells released; cells exist only when both sizes are above 0.
    void SetSize(int32_t width, int32_t height);
    void Resize(int32_t width, int32_t height);
    int32_t Width() const { return m_width; }
    int32_t Height() const { return m_height; }
    bool Inside(int32_t x, int32_t y) const {
        return x >= 0 && y >= 0 && x < m_width && y < m_height && !m_cells.empty();
    }
    RValue* Cell(int32_t x, int32_t y) { return &m_cells[(size_t)y * (size_t)m_width + (size_t)x]; }
    void SetCell(int32_t x, int32_t y, const RValue* v) { RValue_Assign(Cell(x, y), v); }
    void Copy(const CDS_Grid* source);
    char* WriteToString() const;
    bool ReadFromString(const char* text, bool legacy);
    std::vector<RValue>& Cells() { return m_cells; }

private:
    std::vector<RValue> m_cells;
    int32_t m_width = 0;
    int32_t m_height = 0;
};
