// Motion grids and their path search. The search floods the cell array from
// the start cell (cells double as visited marks and distances) through one
// process-wide ring buffer of cell indices that is kept between searches,
// then walks back from the goal by decreasing distance.
#include "sprite/MotionGrid.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/Console.h"
#include "instance/Instance.h"
#include "sprite/Instance_Collision.h"
#include "instance/Instance_Services.h"
#include "instance/Path.h"

namespace {

// A grid's id is its index here. An empty pointer marks a slot that MPGrid_Destroy has freed and
// MPGrid_Create may fill again, so entries are never erased one at a time: that would shift the
// ids scripts still hold.
std::vector<std::unique_ptr<CGrid>> s_grids;

// The search queue: a power-of-two ring of cell indices.
struct CellQueue {
    std::vector<int32_t> ring;
    uint32_t head = 0, tail = 0, count = 0;
    bool moved = false;  // entries were overwritten or moved since the reset
    // Pushes since the reset. While moved is false the first pushes entries of ring are exactly
    // the cells reached, popped ones included, which is what lets FindPath undo its marks cheaply.
    uint32_t pushes = 0;

    // The ring keeps whatever size earlier searches grew it to. Its size must stay a power of two,
    // because head and tail wrap with size - 1 as a mask; 4096 and the doubling in Push keep that
    // true.
    void Reset() {
        if (ring.empty()) ring.resize(4096);
        head = tail = count = pushes = 0;
        moved = false;
    }
    void Push(int32_t cell) {
        // Growth happens with one slot still unused: a 4096 ring doubles on the push that finds
        // 4095 entries waiting. The waiting entries are copied to the front in order, oldest at 0,
        // and the popped ones are lost, so moved has to be set.
        if (count + 1 >= ring.size()) {
            std::vector<int32_t> bigger(ring.size() * 2);
            for (uint32_t i = 0; i < count; ++i) bigger[i] = ring[(head + i) & (ring.size() - 1)];
            ring.swap(bigger);
            head = 0;
            tail = count;
            moved = true;
        }
        ring[tail] = cell;
        tail = (tail + 1) & uint32_t(ring.size() - 1);
        // The 4096th push fills slot 4095 and wraps tail to 0. The next push would overwrite the
        // first record, so the record counts as incomplete from here on.
        if (tail == 0) moved = true;
        ++count;
        ++pushes;
    }
    // There is no check for an empty queue, so the caller must test count first. The popped value
    // stays in the ring, where the cleanup in FindPath can still read it.
    int32_t Pop() {
        const int32_t c = ring[head];
        head = (head + 1) & uint32_t(ring.size() - 1);
        --count;
        return c;
    }
};
CellQueue s_queue;

// Truncating division of a 64-bit distance by a cell size, as a cell
// number; false when it does not name one below `cells` (negative quotients
// are outside).
bool CellNumber(int64_t offset, int32_t size, int32_t cells, int32_t* out) {
    const int64_t q = offset / size;  // toward zero: just left of the grid is column 0
    // With 32-pixel cells an offset of -31 gives 0 and is accepted, while -32 gives -1 and is
    // refused.
    if (q < 0 || q >= cells) return false;
    *out = int32_t(q);
    return true;
}

// NaN fails both comparisons, so it takes the INT32_MIN branch together with values too large or
// too small. The range is tested before the cast because casting such a double to int32_t is
// undefined. Unlike MPGrid_Coordinate, too large a value does not saturate upwards.
int32_t TruncOrMin(double q) {
    if (!(q >= double(INT32_MIN) && q < 2147483648.0)) return INT32_MIN;
    return int32_t(q);
}

}  // namespace

// The ends are tested before the cast, so 3e9 gives INT32_MAX, and values in range lose their
// fraction toward zero: -2.7 gives -2.
int32_t MPGrid_Coordinate(double v) {
    if (std::isnan(v)) return INT32_MIN;
    if (v <= double(INT32_MIN)) return INT32_MIN;
    if (v >= double(INT32_MAX)) return INT32_MAX;
    return int32_t(v);
}

// Takes ownership of cells, which must come from the malloc family because the destructor calls
// free. The array must hold hcells * vcells entries and that product must fit 32 bits;
// MPGrid_Create checks this before it builds a grid.
CGrid::CGrid(int32_t left, int32_t top, int32_t hcells, int32_t vcells, int32_t cellWidth, int32_t cellHeight,
             int32_t* cells)
    : m_left(left),
      m_top(top),
      m_cellWidth(cellWidth),
      m_cellHeight(cellHeight),
      m_hcells(hcells),
      m_vcells(vcells),
      m_cells(cells),
      m_cellCount(int32_t(int64_t(hcells) * vcells)) {}

CGrid::~CGrid() { std::free(m_cells); }

void CGrid::SetAll(int32_t value) {
    for (int32_t i = 0; i < m_cellCount; ++i) m_cells[i] = value;
}

void CGrid::SetRectangle(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t value) {
    // The subtraction is done in 64 bits, since two far apart 32-bit coordinates could overflow.
    // The division truncates toward zero, so an edge less than one cell before the grid lands in
    // column or row 0.
    int64_t h0 = (int64_t(std::min(x1, x2)) - m_left) / m_cellWidth;
    int64_t h1 = (int64_t(std::max(x1, x2)) - m_left) / m_cellWidth;
    int64_t v0 = (int64_t(std::min(y1, y2)) - m_top) / m_cellHeight;
    int64_t v1 = (int64_t(std::max(y1, y2)) - m_top) / m_cellHeight;
    // Clamping trims a rectangle that hangs over the border. One lying wholly past an end leaves
    // the first index above the last, and the loops then do nothing.
    h0 = std::max<int64_t>(h0, 0), v0 = std::max<int64_t>(v0, 0);
    h1 = std::min<int64_t>(h1, m_hcells - 1), v1 = std::min<int64_t>(v1, m_vcells - 1);
    for (int64_t h = h0; h <= h1; ++h)
        for (int64_t v = v0; v <= v1; ++v) m_cells[h * m_vcells + v] = value;
}

// Only ever turns cells to -1; it never frees one, so several instances can be added in turn and
// their cells accumulate.
void CGrid::AddInstance(CInstance* inst, bool precise) {
    if (!inst) return;
    // The box is read directly below, so one marked stale has to be recomputed first.
    if (inst->m_Instflags & INSTFLAG_BBOX_DIRTY) Compute_BoundingBox(inst, true);
    // Pulls each edge slightly inwards so that a box ending exactly on a cell border does not
    // claim the next cell. With 32-pixel cells from 0, a right edge of 64 gives 63.9999 / 32,
    // column 1; with e at 0 it gives column 2.
    const double e = g_IntegerCollisionMode ? 0.0 : 0.0001;
    const float* b = inst->i_bbox;
    int32_t h0 = TruncOrMin((b[0] + e - m_left) / m_cellWidth);
    int32_t h1 = TruncOrMin((b[2] - e - m_left) / m_cellWidth);
    int32_t v0 = TruncOrMin((b[1] + e - m_top) / m_cellHeight);
    int32_t v1 = TruncOrMin((b[3] - e - m_top) / m_cellHeight);
    h0 = std::max(h0, 0), v0 = std::max(v0, 0);
    h1 = std::min(h1, m_hcells - 1), v1 = std::min(v1, m_vcells - 1);
    bool outright = !precise;
    if (outright) {
        // Instances with a rotated-rectangle sprite and no mask of their own
        // get the shape test; everything else blocks its whole box.
        const auto& s = g_InstanceServices;
        const bool spriteThere = s.spriteExists && s.spriteExists(inst->i_spriteindex);
        const int32_t kind = spriteThere && s.spriteCollisionKind ? s.spriteCollisionKind(inst->i_spriteindex) : 0;
        // A service that is not set makes the sprite count as absent or of kind 0, and either way
        // the whole box is blocked.
        outright = inst->i_maskindex >= 0 || !spriteThere || kind != 2;
    }
    for (int32_t h = h0; h <= h1; ++h)
        for (int32_t v = v0; v <= v1; ++v) {
            int32_t& cell = m_cells[Index(h, v)];
            if (outright) {
                cell = -1;
                continue;
            }
            if (cell == -1) continue;
            const float x1 = float(int64_t(m_left) + int64_t(h) * m_cellWidth);
            const float y1 = float(int64_t(m_top) + int64_t(v) * m_cellHeight);
            // The far corner is one less than the start of the next cell, so a 32-pixel cell at 0
            // is tested from 0 to 31 and not against its neighbour's first pixel.
            const float x2 = float(int64_t(m_left) + int64_t(h + 1) * m_cellWidth - 1);
            const float y2 = float(int64_t(m_top) + int64_t(v + 1) * m_cellHeight - 1);
            if (Instance_CollisionRectangle(inst, true, x1, y1, x2, y2)) cell = -1;
        }
}

bool CGrid::CellOf(int32_t x, int32_t y, int32_t* h, int32_t* v) const {
    return CellNumber(int64_t(x) - m_left, m_cellWidth, m_hcells, h) &&
           CellNumber(int64_t(y) - m_top, m_cellHeight, m_vcells, v);
}

// The path is changed only when a route is found; on any failure it keeps its old points. A false
// from the checks at the top happens before the wave starts, so no marks need clearing there.
bool CGrid::FindPath(CPath* path, int32_t xstart, int32_t ystart, int32_t xgoal, int32_t ygoal, bool diag) {
    if (!path) return false;
    int32_t hs, vs, hg, vg;
    if (!CellOf(xstart, ystart, &hs, &vs) || !CellOf(xgoal, ygoal, &hg, &vg)) return false;
    int32_t* c = m_cells;
    const int32_t V = m_vcells, H = m_hcells;
    const int32_t start = int32_t(Index(hs, vs)), goal = int32_t(Index(hg, vg));
    if (c[start] == -1 || c[goal] == -1) return false;

    CellQueue& q = s_queue;
    q.Reset();
    // The start is 1 and not 0, because 0 means free and not yet reached. Every later cell holds
    // its step count from the start plus one.
    c[start] = 1;
    q.Push(start);
    bool found = false;
    while (q.count) {
        const int32_t g = q.Pop();
        if (g == goal) {
            found = true;
            break;
        }
        const int32_t d = c[g] + 1;
        const int32_t h = g / V, v = g % V;
        // All directions are judged before any cell is marked. A diagonal opens only if both cells
        // beside it are still 0, so the wave does not squeeze past a blocked corner.
        const bool l = h > 0 && c[g - V] == 0;
        const bool r = h < H - 1 && c[g + V] == 0;
        const bool u = v > 0 && c[g - 1] == 0;
        const bool dn = v < V - 1 && c[g + 1] == 0;
        bool dl = false, ul = false, dr = false, ur = false;
        if (diag) {
            dl = l && dn && c[g - V + 1] == 0;
            ul = l && u && c[g - V - 1] == 0;
            dr = r && dn && c[g + V + 1] == 0;
            ur = r && u && c[g + V - 1] == 0;
        }
        // A cell is marked at the moment it is pushed, not when popped, so no cell enters the
        // queue twice. A diagonal costs one step, the same as a straight move.
        if (l) c[g - V] = d, q.Push(g - V);
        if (r) c[g + V] = d, q.Push(g + V);
        if (u) c[g - 1] = d, q.Push(g - 1);
        if (dn) c[g + 1] = d, q.Push(g + 1);
        if (dl) c[g - V + 1] = d, q.Push(g - V + 1);
        if (ul) c[g - V - 1] = d, q.Push(g - V - 1);
        if (dr) c[g + V + 1] = d, q.Push(g + V + 1);
        if (ur) c[g + V - 1] = d, q.Push(g + V - 1);
    }

    if (found) {
        // Goal first, the cell centres walking back, then the start; reversed.
        std::vector<PathPoint> pts;
        pts.push_back({float(xgoal), float(ygoal), 100});
        // When both points share a cell there are no centres to add, and the path is just the two
        // points.
        if (start != goal) {
            int32_t h = hg, v = vg;
            const auto notBlocked = [&](int32_t hh, int32_t vv) { return c[int64_t(hh) * V + vv] >= 0; };
            for (;;) {
                // The walk looks for a neighbour one step closer to the start. A goal holding 4
                // leads through 3 and 2 to the start's 1, which adds two centres. Straight
                // neighbours are tried before diagonal ones.
                const int32_t want = c[Index(h, v)] - 1;
                const auto is = [&](int32_t hh, int32_t vv) { return c[int64_t(hh) * V + vv] == want; };
                int32_t nh = h, nv = v;
                if (h > 0 && is(h - 1, v)) nh = h - 1;
                else if (h < H - 1 && is(h + 1, v)) nh = h + 1;
                else if (v > 0 && is(h, v - 1)) nv = v - 1;
                else if (v < V - 1 && is(h, v + 1)) nv = v + 1;
                else if (diag && h > 0 && v < V - 1 && notBlocked(h - 1, v) && notBlocked(h, v + 1) && is(h - 1, v + 1))
                    nh = h - 1, nv = v + 1;
                else if (diag && h < H - 1 && v < V - 1 && notBlocked(h + 1, v) && notBlocked(h, v + 1) && is(h + 1, v + 1))
                    nh = h + 1, nv = v + 1;
                else if (diag && h > 0 && v > 0 && notBlocked(h - 1, v) && notBlocked(h, v - 1) && is(h - 1, v - 1))
                    nh = h - 1, nv = v - 1;
                else if (diag && h < H - 1 && v > 0 && notBlocked(h + 1, v) && notBlocked(h, v - 1) && is(h + 1, v - 1))
                    nh = h + 1, nv = v - 1;
                else break;  // cannot happen on a consistent wave; never loops
                h = nh, v = nv;
                // The start cell adds no centre: the exact start point is appended after the loop
                // instead.
                if (Index(h, v) == start) break;
                pts.push_back({float(m_left + double(h) * m_cellWidth + m_cellWidth * 0.5),
                               float(m_top + double(v) * m_cellHeight + m_cellHeight * 0.5), 100});
            }
        }
        pts.push_back({float(xstart), float(ystart), 100});
        path->Clear();
        path->SetKind(0);
        path->SetClosed(false);
        for (auto it = pts.rbegin(); it != pts.rend(); ++it) path->AddPoint(it->x, it->y, it->speed);
    }

    // Every wave value back to 0: from the queue's own record of the reached
    // cells when it still holds them all, else over the whole grid.
    if (!q.moved) {
        // No entry was overwritten or moved, so the ring lists every marked cell, and a short
        // search on a huge grid clears only what it touched.
        for (uint32_t i = 0; i < q.pushes; ++i) c[q.ring[i]] = 0;
    } else {
        // Only positive values are wave marks; the test leaves blocked cells at -1.
        for (int32_t i = 0; i < m_cellCount; ++i)
            if (c[i] > 0) c[i] = 0;
    }
    return found;
}

int32_t MPGrid_Create(int32_t left, int32_t top, int32_t hcells, int32_t vcells, int32_t cellWidth,
                      int32_t cellHeight) {
    // Cell sizes are divisors throughout the grid code, so zero must be refused here.
    if (hcells < 1 || vcells < 1 || cellWidth < 1 || cellHeight < 1) {
        g_pConsole->Output("mp_grid_create: cell counts and cell sizes must be at least 1\n");
        return -1;
    }
    // Cells are addressed with 32-bit indices.
    const int64_t count = int64_t(hcells) * int64_t(vcells);
    // calloc returns zeroed memory, so a new grid starts with every cell free.
    int32_t* cells = count <= INT32_MAX ? static_cast<int32_t*>(std::calloc(size_t(count), sizeof(int32_t))) : nullptr;
    if (!cells) {
        g_pConsole->Output("mp_grid_create: no memory for %lld cells\n", (long long)count);
        return -1;
    }
    auto grid = std::make_unique<CGrid>(left, top, hcells, vcells, cellWidth, cellHeight, cells);
    for (size_t i = 0; i < s_grids.size(); ++i)
        if (!s_grids[i]) {
            s_grids[i] = std::move(grid);
            return int32_t(i);
        }
    s_grids.push_back(std::move(grid));
    return int32_t(s_grids.size() - 1);
}

// The table keeps ownership; the pointer is good only until the grid is destroyed.
CGrid* MPGrid_Get(int32_t id) {
    if (id < 0 || size_t(id) >= s_grids.size()) return nullptr;
    return s_grids[size_t(id)].get();
}

void MPGrid_Destroy(int32_t id) {
    // The slot is emptied but stays in the table, so the other ids keep their meaning.
    if (MPGrid_Get(id)) s_grids[size_t(id)].reset();
}

// Deletes the grids and empties the table, so the next grid created gets id 0 again.
void MPGrid_FreeAll() {
    s_grids.clear();
    s_grids.shrink_to_fit();
}
