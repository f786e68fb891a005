// Motion-grid builtins from bytecode: refused sizes, id reuse, cells and
// rectangles, the path search into a path, the missing-path message, and
// the two copies between motion grids and ds grids with their messages.
#include <string>
#include <vector>

#include "ScriptTestUtil.h"
#include "data/DS_Manager.h"
#include "sprite/MotionGrid.h"
#include "instance/Path.h"

namespace {

// One row of script source and the whole text Run must give back for it. Each printed value ends
// with "|", a script error shows as "E:" and its message, and a console message such as the
// refused grid size stands on its own line before the value that follows it.
struct Case {
    const char* statements;
    const char* expected;
};

class MotionGridTest : public BuiltinScriptTest {
protected:
    // The base class sets up first, then the script is defined on top. It returns argument1 == 1,
    // so ds_grid_to_mp_grid with script 100000 blocks column 1 whatever the ds grid holds.
    void SetUp() override {
        BuiltinScriptTest::SetUp();
        // Script 100000: blocks the cells whose x (its second argument) is 1.
        Scripts(R"(
.code knl_Script_x_is_one args=3 script
    push.v arg.argument1
    push.d 1
    set.d.v eq
    conv.b.v
    ret.v
.end
)");
    }
    void TearDown() override {
        MPGrid_FreeAll();
        Path_FreeAll();
        DS_FreeAll();
        BuiltinScriptTest::TearDown();
    }
    // Grids, ds grids and paths are cleared before every case, so ids start again at 0 and ids
    // such as 7, 5 or 4 in the rows are sure to be missing.
    void Check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            MPGrid_FreeAll();
            DS_FreeAll();
            Path_FreeAll();
            Path_Add();  // path 0
            EXPECT_EQ(Run(c.statements), c.expected) << c.statements;
        }
    }
};

// Grids 0 and 1 exist, 0 is destroyed, and the next two creations give 0 and then 2. Reading
// outside the grid, or from a missing grid, gives -1 just like a blocked cell. The rectangle from
// 20 to 9 over cells of 8 covers 9/8 = 1 to 20/8 = 2, with its corners in either order.
TEST_F(MotionGridTest, CreateCellsRectanglesAndIds) {
    Check({
        {"print(mp_grid_create(0, 0, 0, 4, 16, 16)); print(mp_grid_create(0, 0, 4, 4, 16, -1))",
         "mp_grid_create: cell counts and cell sizes must be at least 1\n-1|"
         "mp_grid_create: cell counts and cell sizes must be at least 1\n-1|"},
        {"g.a = mp_grid_create(0,0,2,2,8,8); g.b = mp_grid_create(0,0,2,2,8,8); mp_grid_destroy(g.a);"
         "print(mp_grid_create(0,0,1,1,1,1)); print(mp_grid_create(0,0,1,1,1,1))",
         "0|2|"},
        {"g.m = mp_grid_create(10,10,4,4,8,8); mp_grid_add_cell(g.m,1,2); mp_grid_add_cell(g.m,9,9);"
         "print(mp_grid_get_cell(g.m,1,2)); print(mp_grid_get_cell(g.m,0,0)); print(mp_grid_get_cell(g.m,4,0));"
         "print(mp_grid_get_cell(7,0,0)); mp_grid_clear_cell(g.m,1,2); print(mp_grid_get_cell(g.m,1,2))",
         "-1|0|-1|-1|0|"},
        {"g.m = mp_grid_create(0,0,4,4,8,8); mp_grid_add_rectangle(g.m, 20, 20, 9, 9);"
         "print(mp_grid_get_cell(g.m,1,1)); print(mp_grid_get_cell(g.m,2,2)); print(mp_grid_get_cell(g.m,3,3));"
         "mp_grid_clear_all(g.m); print(mp_grid_get_cell(g.m,1,1));"
         "mp_grid_add_rectangle(g.m, 0, 0, 100, 100); mp_grid_clear_rectangle(g.m, 0, 0, 8, 0);"
         "print(mp_grid_get_cell(g.m,1,0)); print(mp_grid_get_cell(g.m,1,1))",
         "-1|-1|0|0|0|-1|"},
    });
}

// A goal outside the grid or a missing grid answers 0, while a missing path raises a script error.
TEST_F(MotionGridTest, PathSearchFromBytecode) {
    Check({
        {"g.m = mp_grid_create(0,0,3,3,10,10); print(mp_grid_path(g.m, 0, 1, 2, 28, 27, false));"
         "print(mp_grid_path(g.m, 0, 1, 2, 1e300, -1e300, true)); print(mp_grid_path(5, 0, 1, 2, 3, 4, true))",
         "1|0|0|"},
        {"g.m = mp_grid_create(0,0,3,3,10,10); mp_grid_path(g.m, 4, 1, 2, 28, 27, false)",
         "E:Trying to assign to a non-existing path."},
        {"draw_path(3, 0, 0, true)", "E:Trying to drawn non-existing path."},
    });
    // The route the last search wrote, in the path.
    MPGrid_FreeAll();
    // Check clears before a case, not after it, so the last row's path is still there; clearing
    // first lets Path_Add hand out id 0 again.
    Path_FreeAll();
    Path_Add();
    EXPECT_EQ(Run("g.m = mp_grid_create(0,0,3,3,10,10); print(mp_grid_path(g.m, 0, 1, 2, 28, 27, false))"), "1|");
    // Without diagonals, cell (0,0) to cell (2,2) takes four moves, so five points.
    ASSERT_EQ(Path_Get(0)->GetCount(), 5);
    // (5,15) is the centre of cell (0,1): the first move goes down.
    EXPECT_EQ(Path_Get(0)->GetPoint(1).x, 5);
    EXPECT_EQ(Path_Get(0)->GetPoint(1).y, 15);
}

// The copy overwrites every cell, so the 5 at (0,0) becomes 0. Going back, the text '2' and -3
// both block. A 3x2 grid does not match a 2x3 one, though both have six cells.
TEST_F(MotionGridTest, CopiesToAndFromDsGrids) {
    Check({
        {"g.m = mp_grid_create(0,0,3,2,8,8); mp_grid_add_cell(g.m,2,1); g.d = ds_grid_create(3,2);"
         "ds_grid_set(g.d, 0, 0, 5); mp_grid_to_ds_grid(g.m, g.d);"
         "print(ds_grid_get(g.d,2,1)); print(ds_grid_get(g.d,0,0))",
         "-1|0|"},
        {"g.m = mp_grid_create(0,0,3,2,8,8); g.d = ds_grid_create(2,3); ds_grid_set(g.d,0,0,9);"
         "mp_grid_to_ds_grid(g.m, g.d)",
         "E:Error, grid sizes do not match (mp_grid_to_ds_grid) "},
        {"g.d = ds_grid_create(2,3); mp_grid_to_ds_grid(4, g.d)", "E:Invalid source or destination grid"},
        {"g.m = mp_grid_create(0,0,3,2,8,8); g.d = ds_grid_create(3,2); ds_grid_set(g.d,1,0,'2');"
         "ds_grid_set(g.d,2,1,-3); ds_grid_to_mp_grid(g.d, g.m);"
         "print(mp_grid_get_cell(g.m,1,0)); print(mp_grid_get_cell(g.m,2,1)); print(mp_grid_get_cell(g.m,0,0))",
         "-1|-1|0|"},
        {"g.m = mp_grid_create(0,0,3,2,8,8); g.d = ds_grid_create(3,2); ds_grid_to_mp_grid(g.d, g.m, 100000);"
         "print(mp_grid_get_cell(g.m,1,0)); print(mp_grid_get_cell(g.m,1,1)); print(mp_grid_get_cell(g.m,0,1))",
         "-1|-1|0|"},
        {"g.m = mp_grid_create(0,0,3,2,8,8); g.d = ds_grid_create(2,2); ds_grid_to_mp_grid(g.d, g.m)",
         "E:ds_grid_to_mp_grid :: Error, grid sizes do not match"},
        {"g.d = ds_grid_create(2,2); ds_grid_to_mp_grid(g.d, 3)",
         "E:ds_grid_to_mp_grid :: Invalid source or destination grid"},
    });
}

}  // namespace
