// The pure geometry tests called as a game calls them: corners that are or
// are not reordered, inclusive and exclusive edges, triangles' asymmetric
// edges, and the degenerate and touching cases.
#include <gtest/gtest.h>

#include <cmath>

#include "../common/BuiltinHarness.h"

namespace {

const BuiltinRow kRows[] = {
    {"point_in_rectangle", 6},     {"point_in_triangle", 8},     {"point_in_circle", 5},
    {"rectangle_in_rectangle", 8}, {"rectangle_in_triangle", 10}, {"rectangle_in_circle", 7},
};

class GeometryTest : public ::testing::Test {
protected:
    void SetUp() override {
        kntest::BuiltinHarness_Init();
        for (const BuiltinRow& row : kRows) {
            int32_t f;
            if (!Builtin_Find(row.name, &f)) Builtin_RegisterRows(&row, 1);
        }
    }
};

TEST_F(GeometryTest, Cases) {
    struct Case {
        const char* fn;
        const char* args;
        double want;
    };
    const Case cases[] = {
        {"point_in_rectangle", "5 5 0 0 10 10", 1},
        {"point_in_rectangle", "10 10 0 0 10 10", 1},   // edges inclusive
        {"point_in_rectangle", "5 5 10 10 0 0", 0},     // corners not reordered
        {"point_in_rectangle", "10.01 5 0 0 10 10", 0},
        {"point_in_triangle", "0 0 0 0 10 0 0 10", 1},  // at (x1, y1)
        {"point_in_triangle", "10 0 0 0 10 0 0 10", 0}, // at (x2, y2)
        {"point_in_triangle", "5 0 0 0 10 0 0 10", 1},  // on an edge through (x1, y1)
        {"point_in_triangle", "5 5 0 0 10 0 0 10", 0},  // on the edge P2P3
        {"point_in_triangle", "2 2 0 0 10 0 0 10", 1},
        {"point_in_triangle", "-1 2 0 0 10 0 0 10", 0},
        {"point_in_circle", "3 4 0 0 5", 1},            // on the circle
        {"point_in_circle", "3 4.01 0 0 5", 0},
        {"rectangle_in_rectangle", "2 2 4 4 0 0 10 10", 1},
        {"rectangle_in_rectangle", "4 4 2 2 10 10 0 0", 1},     // reordered
        {"rectangle_in_rectangle", "8 8 12 12 0 0 10 10", 2},
        {"rectangle_in_rectangle", "10 0 20 10 0 0 10 10", 2},  // touching
        {"rectangle_in_rectangle", "11 0 20 10 0 0 10 10", 0},
        {"rectangle_in_rectangle", "0 0 10 10 0 0 10 10", 1},   // equal
        {"rectangle_in_triangle", "1 1 2 2 0 0 10 0 0 10", 1},
        {"rectangle_in_triangle", "4 4 8 8 0 0 10 0 0 10", 2},
        {"rectangle_in_triangle", "20 20 30 30 0 0 10 0 0 10", 0},
        {"rectangle_in_triangle", "-5 -5 20 20 0 0 10 0 0 10", 2},  // no corner in, overlapping
        {"rectangle_in_triangle", "6 6 9 9 0 0 10 0 0 10", 0},      // beyond the hypotenuse
        {"rectangle_in_circle", "-3 -4 3 4 0 0 5", 1},              // every corner on the circle
        {"rectangle_in_circle", "-1 -1 1 1 0 0 5", 1},
        {"rectangle_in_circle", "0 0 10 10 0 0 5", 2},
        {"rectangle_in_circle", "6 6 10 10 0 0 5", 0},
        {"rectangle_in_circle", "10 10 0 0 0 0 5", 2},              // corners not reordered: the clamp lands on the centre
    };
    for (const Case& c : cases) {
        const kntest::BuiltinResult r = kntest::CallBuiltin(c.fn, c.args);
        ASSERT_TRUE(r.ok) << c.fn << " " << c.args << ": " << r.error;
        EXPECT_EQ(r.real, c.want) << c.fn << " " << c.args;
    }
}

// A grid of points around the right triangle (0,0) (10,0) (0,10), whose
// barycentric coordinates are simply u = y / 10 and v = x / 10: the edges
// through the first vertex are inside, the hypotenuse is not.
TEST_F(GeometryTest, TriangleGridAgreesWithDirectFormula) {
    for (int y = -2; y <= 12; ++y)
        for (int x = -2; x <= 12; ++x) {
            // (0,0) (10,0) (0,10): u = y/10, v = x/10.
            const double u = y / 10.0, v = x / 10.0;
            const double want = (u >= 0 && v >= 0 && u + v < 1) ? 1 : 0;
            const kntest::BuiltinResult r = kntest::CallBuiltin(
                "point_in_triangle", std::to_string(x) + " " + std::to_string(y) + " 0 0 10 0 0 10");
            EXPECT_EQ(r.real, want) << x << "," << y;
        }
}

}  // namespace
