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
    // Writable access forgets that the row held only plain reals; reading
    // through a const grid keeps that knowledge.
    RValue* Cell(int32_t x, int32_t y) {
        m_rowReal[(size_t)y] = 0;
        return &m_cells[(size_t)y * (size_t)m_width + (size_t)x];
    }
    const RValue* Cell(int32_t x, int32_t y) const { return &m_cells[(size_t)y * (size_t)m_width + (size_t)x]; }
    void SetCell(int32_t x, int32_t y, const RValue* v) { RValue_Assign(Cell(x, y), v); }
    void Copy(const CDS_Grid* source);
    char* WriteToString() const;
    bool ReadFromString(const char* text, bool legacy);
    std::vector<RValue>& Cells() {
        ForgetAllRows();
        return m_cells;
    }
    const std::vector<RValue>& Cells() const { return m_cells; }

    // Rows known to hold nothing but plain reals (kind word exactly real),
    // so whole-region arithmetic can skip checking every cell first. Any
    // writable access clears a row's mark; a check that finds a whole row
    // plain sets it again. A mark is the mark epoch it was set in, so all
    // rows are forgotten at once by starting a new epoch.
    bool RowReal(int32_t y) const { return m_rowReal[(size_t)y] == m_markEpoch; }
    void MarkRowReal(int32_t y) { m_rowReal[(size_t)y] = m_markEpoch; }
    void ForgetRows(int32_t y0, int32_t y1) {
        for (int32_t y = y0; y <= y1; ++y) m_rowReal[(size_t)y] = 0;
    }
    void ForgetAllRows() {
        if (++m_markEpoch == 0) {  // wrapped: old marks could match again
            m_rowReal.assign(m_rowReal.size(), 0);
            m_markEpoch = 1;
        }
    }
    // Row y for a writer that leaves every cell a plain real.
    RValue* RealRow(int32_t y) { return &m_cells[(size_t)y * (size_t)m_width]; }

private:
    std::vector<RValue> m_cells;
    std::vector<uint32_t> m_rowReal;  // per row, the epoch of its mark (0: none)
    uint32_t m_markEpoch = 1;
    int32_t m_width = 0;
    int32_t m_height = 0;
};

// The widest vectors the grid's region paths may use, in bits: 512 (the
// default), 256 or 0, each where the processor has them. Lowering it runs
// the paths of processors without the wider ones (tests, benches).
void DS_Grid_LimitVectors(int bits);
