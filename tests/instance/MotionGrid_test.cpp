// Motion grids: cell mapping, rectangles, the path search's tie order and
// corner rule, cells left exactly 0 or -1, refused sizes, id reuse, and
// random grids against a plain breadth-first search written here.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <deque>
#include <random>
#include <vector>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "sprite/MotionGrid.h"
#include "instance/Path.h"

namespace {

struct GridFixture : ::testing::Test {
    void SetUp() override {
        MemoryManager::Init();
        MPGrid_FreeAll();
    }
    void TearDown() override { MPGrid_FreeAll(); }
};

std::vector<std::pair<float, float>> Points(const CPath& p) {
    std::vector<std::pair<float, float>> v;
    for (int32_t i = 0; i < p.GetCount(); ++i) v.emplace_back(p.GetPoint(i).x, p.GetPoint(i).y);
    return v;
}

bool OnlyFreeOrBlocked(const CGrid* g) {
    for (int32_t h = 0; h < g->HCells(); ++h)
        for (int32_t v = 0; v < g->VCells(); ++v)
            if (g->Get(h, v) != 0 && g->Get(h, v) != -1) return false;
    return true;
}

// Steps of the shortest route from cell a to cell b over free cells: four
// neighbours, or eight with a diagonal allowed only when both orthogonal
// cells beside it are free; -1 when unreachable.
int PlainBfs(const std::vector<int>& blocked, int H, int V, int a, int b, bool diag) {
    std::vector<int> dist(blocked.size(), -1);
    std::deque<int> q{a};
    dist[size_t(a)] = 0;
    auto free = [&](int h, int v) { return h >= 0 && v >= 0 && h < H && v < V && !blocked[size_t(h * V + v)]; };
    while (!q.empty()) {
        const int c = q.front();
        q.pop_front();
        if (c == b) return dist[size_t(c)];
        const int h = c / V, v = c % V;
        for (int dh = -1; dh <= 1; ++dh)
            for (int dv = -1; dv <= 1; ++dv) {
                if (!dh && !dv) continue;
                if (dh && dv && (!diag || !free(h + dh, v) || !free(h, v + dv))) continue;
                if (!free(h + dh, v + dv)) continue;
                const int n = (h + dh) * V + v + dv;
                if (dist[size_t(n)] < 0) dist[size_t(n)] = dist[size_t(c)] + 1, q.push_back(n);
            }
    }
    return -1;
}

}  // namespace

TEST_F(GridFixture, SameCellGivesStartAndGoal) {
    const int32_t id = MPGrid_Create(0, 0, 4, 4, 16, 16);
    CPath p;
    ASSERT_TRUE(MPGrid_Get(id)->FindPath(&p, 3, 4, 12, 9, true));
    EXPECT_EQ(Points(p), (std::vector<std::pair<float, float>>{{3, 4}, {12, 9}}));
    EXPECT_FALSE(p.GetClosed());
    EXPECT_EQ(p.GetKind(), 0);
}

TEST_F(GridFixture, WalkBackPrefersLeftRightUpDown) {
    // 3 x 3 open grid, corner to corner without diagonals: of the six equal
    // routes the walk back from the goal takes left, left, up.
    CGrid* g = MPGrid_Get(MPGrid_Create(0, 0, 3, 3, 10, 10));
    CPath p;
    ASSERT_TRUE(g->FindPath(&p, 1, 2, 28, 27, false));
    EXPECT_EQ(Points(p), (std::vector<std::pair<float, float>>{{1, 2}, {5, 15}, {5, 25}, {15, 25}, {28, 27}}));
    EXPECT_TRUE(OnlyFreeOrBlocked(g));
    // With diagonals: one step through the middle.
    ASSERT_TRUE(g->FindPath(&p, 1, 2, 28, 27, true));
    EXPECT_EQ(Points(p), (std::vector<std::pair<float, float>>{{1, 2}, {15, 15}, {28, 27}}));
}

TEST_F(GridFixture, NoDiagonalPastABlockedCorner) {
    // . #      the start (0,0) and goal (1,1) touch at a corner, with (1,0)
    // # .      and (0,1) blocked: unreachable; with one of them free the
    //          route goes round it.
    CGrid* g = MPGrid_Get(MPGrid_Create(0, 0, 2, 2, 10, 10));
    g->Set(1, 0, -1);
    g->Set(0, 1, -1);
    CPath p;
    p.AddPoint(7, 7, 7);
    EXPECT_FALSE(g->FindPath(&p, 5, 5, 15, 15, true));
    EXPECT_EQ(p.GetCount(), 1);  // untouched
    g->Set(0, 1, 0);
    ASSERT_TRUE(g->FindPath(&p, 5, 5, 15, 15, true));
    EXPECT_EQ(Points(p), (std::vector<std::pair<float, float>>{{5, 5}, {5, 15}, {15, 15}}));
    EXPECT_TRUE(OnlyFreeOrBlocked(g));
}

TEST_F(GridFixture, CellMappingTruncatesTowardZero) {
    CGrid* g = MPGrid_Get(MPGrid_Create(100, 50, 4, 4, 10, 10));
    CPath p;
    // Within one cell width left of and above the grid: column and row 0.
    EXPECT_TRUE(g->FindPath(&p, 91, 41, 105, 55, false));
    EXPECT_EQ(p.GetCount(), 2);
    EXPECT_FALSE(g->FindPath(&p, 90, 55, 105, 55, false));  // a whole cell left: outside
    EXPECT_FALSE(g->FindPath(&p, 105, 55, 140, 55, false));  // right edge is outside
    EXPECT_FALSE(g->FindPath(&p, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, true));
    EXPECT_FALSE(g->FindPath(nullptr, 105, 55, 105, 55, false));
    g->Set(0, 0, -1);
    EXPECT_FALSE(g->FindPath(&p, 105, 55, 125, 55, false));  // start blocked
    EXPECT_EQ(MPGrid_Coordinate(std::nan("")), INT32_MIN);
    EXPECT_EQ(MPGrid_Coordinate(1e300), INT32_MAX);
    EXPECT_EQ(MPGrid_Coordinate(-1e300), INT32_MIN);
    EXPECT_EQ(MPGrid_Coordinate(-3.9), -3);
}

TEST_F(GridFixture, RectanglesAndCellsAreRangeChecked) {
    CGrid* g = MPGrid_Get(MPGrid_Create(10, 10, 5, 4, 8, 8));
    g->SetRectangle(INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, -1);  // everything, no overflow
    EXPECT_EQ(g->Get(4, 3), -1);
    g->SetRectangle(18, 18, 26, 18, 0);  // columns 1..2, row 1
    EXPECT_EQ(g->Get(1, 1), 0);
    EXPECT_EQ(g->Get(2, 1), 0);
    EXPECT_EQ(g->Get(3, 1), -1);
    EXPECT_EQ(g->Get(1, 2), -1);
    g->SetRectangle(-100, -100, 0, 0, 0);  // ends more than a cell before the grid: nothing
    EXPECT_EQ(g->Get(0, 0), -1);
    g->SetRectangle(-100, -100, 3, 3, 0);  // ends within a cell before it: cell 0 by truncation
    EXPECT_EQ(g->Get(0, 0), 0);
    g->Set(5, 0, 0);
    g->Set(-1, 0, 0);
    EXPECT_EQ(g->Get(5, 0), -1);
    EXPECT_EQ(g->Get(0, -1), -1);
    EXPECT_EQ(MPGrid_Get(-1), nullptr);
    EXPECT_EQ(MPGrid_Get(1), nullptr);
}

TEST_F(GridFixture, CreateRefusesBadSizesAndReusesSlots) {
    struct {
        int32_t h, v, w, hh;
    } bad[] = {{0, 4, 8, 8}, {4, -1, 8, 8}, {4, 4, 0, 8}, {4, 4, 8, -5}, {100000, 100000, 1, 1}};
    for (auto b : bad) EXPECT_EQ(MPGrid_Create(0, 0, b.h, b.v, b.w, b.hh), -1) << b.h << " " << b.v;
    EXPECT_EQ(MPGrid_Create(0, 0, 1, 1, 1, 1), 0);
    EXPECT_EQ(MPGrid_Create(0, 0, 1, 1, 1, 1), 1);
    EXPECT_EQ(MPGrid_Create(0, 0, 1, 1, 1, 1), 2);
    MPGrid_Destroy(0);
    MPGrid_Destroy(1);
    MPGrid_Destroy(7);
    EXPECT_EQ(MPGrid_Create(0, 0, 1, 1, 1, 1), 0);
    EXPECT_EQ(MPGrid_Create(0, 0, 1, 1, 1, 1), 1);
    EXPECT_EQ(MPGrid_Create(0, 0, 1, 1, 1, 1), 3);
}

TEST_F(GridFixture, RandomGridsMatchAPlainBreadthFirstSearch) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 300; ++round) {
        const int H = 1 + int(rng() % 40), V = 1 + int(rng() % 40);
        const int cw = 1 + int(rng() % 9), ch = 1 + int(rng() % 9);
        const double density = (rng() % 45) / 100.0;
        const int32_t id = MPGrid_Create(-7, 3, H, V, cw, ch);
        CGrid* g = MPGrid_Get(id);
        std::vector<int> blocked(size_t(H * V));
        std::uniform_real_distribution<double> u(0, 1);
        for (int h = 0; h < H; ++h)
            for (int v = 0; v < V; ++v)
                if (u(rng) < density) blocked[size_t(h * V + v)] = 1, g->Set(h, v, -1);
        const int hs = int(rng() % H), vs = int(rng() % V), hg = int(rng() % H), vg = int(rng() % V);
        blocked[size_t(hs * V + vs)] = blocked[size_t(hg * V + vg)] = 0;
        g->Set(hs, vs, 0);
        g->Set(hg, vg, 0);
        const int32_t xs = -7 + hs * cw, ys = 3 + vs * ch, xg = -7 + hg * cw + cw - 1, yg = 3 + vg * ch;
        for (bool diag : {false, true}) {
            CPath p;
            const bool found = g->FindPath(&p, xs, ys, xg, yg, diag);
            const int four = PlainBfs(blocked, H, V, hs * V + vs, hg * V + vg, false);
            const int eight = PlainBfs(blocked, H, V, hs * V + vs, hg * V + vg, true);
            ASSERT_TRUE(OnlyFreeOrBlocked(g)) << round;
            ASSERT_EQ(found, four >= 0) << round;
            if (!found) continue;
            const int steps = std::max(p.GetCount() - 1, 1);
            if (!diag) {
                ASSERT_EQ(steps, std::max(four, 1)) << round;
            } else {
                ASSERT_GE(steps, std::max(eight, 1)) << round;
                ASSERT_LE(steps, std::max(four, 1)) << round;
            }
            // Every step between cell centres is to a free neighbour, a
            // diagonal only between two free orthogonal cells.
            for (int32_t i = 1; i + 1 < p.GetCount(); ++i) {
                const int h = int(std::floor((p.GetPoint(i).x + 7) / cw)), v = int(std::floor((p.GetPoint(i).y - 3) / ch));
                ASSERT_EQ(blocked[size_t(h * V + v)], 0);
                if (i == 1) continue;
                const int ph = int(std::floor((p.GetPoint(i - 1).x + 7) / cw));
                const int pv = int(std::floor((p.GetPoint(i - 1).y - 3) / ch));
                ASSERT_LE(std::abs(h - ph), 1);
                ASSERT_LE(std::abs(v - pv), 1);
                if (h != ph && v != pv) {
                    ASSERT_TRUE(diag);
                    ASSERT_EQ(blocked[size_t(ph * V + v)], 0);
                    ASSERT_EQ(blocked[size_t(h * V + pv)], 0);
                }
            }
        }
        MPGrid_Destroy(id);
    }
}

TEST_F(GridFixture, LargeOpenGridGrowsTheQueueAndResetsEveryCell) {
    // More than 4096 cells in the wave at once: the ring grows (and wraps).
    CGrid* g = MPGrid_Get(MPGrid_Create(0, 0, 300, 300, 2, 2));
    for (int v = 0; v < 300; v += 7) g->Set(150, v, -1);
    CPath p;
    ASSERT_TRUE(g->FindPath(&p, 300, 300, 0, 0, true));
    EXPECT_TRUE(OnlyFreeOrBlocked(g));
    ASSERT_TRUE(g->FindPath(&p, 0, 0, 599, 599, false));
    EXPECT_EQ(p.GetCount(), 299 + 299 + 1);
    EXPECT_TRUE(OnlyFreeOrBlocked(g));
}
