// Copies between motion grids and data-structure grids: mp_grid_to_ds_grid
// writes the cell values (0 free, -1 blocked) into a ds grid of the same
// size; ds_grid_to_mp_grid blocks the cells whose ds value is non-zero, or
// asks a script function cell by cell.
#include "data/MotionGrid_DS.h"

#include "core/Builtin_Handler.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/ValueText.h"
#include "data/DS_Grid.h"
#include "data/DS_Manager.h"
#include "sprite/MotionGrid.h"
#include "vm/VM_Exec.h"

namespace {

// Moves cell values between a motion grid and a ds grid, both looked up by index. The two builtins
// only unpack arguments and hand over to MPGrid_ToDSGrid or MPGrid_FromDSGrid. Each of those
// checks that both grids exist and have equal sizes before it touches a cell, and raises an error
// otherwise. When a script function decides about the cells, both grids are looked up again after
// each call, because the script may have changed them.
CDS_Grid* DsGrid(int32_t index) { return static_cast<CDS_Grid*>(DS_Table(kDSGrid).At(index)); }

KN_BUILTIN(F_MpGridToDsGrid, 2) { MPGrid_ToDSGrid(Arg_GetInt32(args, 0), Arg_GetInt32(args, 1)); }

// The script passes the ds grid first and the motion grid second, while MPGrid_FromDSGrid takes
// the motion grid first, hence the swapped order in the call. Without a third argument the
// function stays null and the cell values decide.
void F_DsGridToMpGrid(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
    if (argc < 2) {
        Error_Raise("ds_grid_to_mp_grid :: Invalid source or destination grid");
        return;
    }
    const int32_t ds = Arg_GetInt32(args, 0), mp = Arg_GetInt32(args, 1);
    RValue* fn = argc >= 3 ? Arg_GetMethodOrFunction(args, 2, self, other) : nullptr;
    MPGrid_FromDSGrid(mp, ds, fn);
}

const BuiltinImpl kMotionGridDSImpls[] = {
    {"mp_grid_to_ds_grid", F_MpGridToDsGrid},
    {"ds_grid_to_mp_grid", F_DsGridToMpGrid},
};

}  // namespace

void MPGrid_ToDSGrid(int32_t id, int32_t dsIndex) {
    CGrid* g = MPGrid_Get(id);
    CDS_Grid* d = DsGrid(dsIndex);
    if (!g || !d) {
        Error_Raise("Invalid source or destination grid");
        return;
    }
    if (d->Width() != g->HCells() || d->Height() != g->VCells()) {
        Error_Raise("Error, grid sizes do not match (mp_grid_to_ds_grid) ");
        return;
    }
    // Taken after the checks and held over all the writes, so the copy goes into the ds grid as
    // one step.
    DSLockGuard lock;
    for (int32_t v = 0; v < g->VCells(); ++v)
        for (int32_t h = 0; h < g->HCells(); ++h) {
            RValue r;
            RValue_InitReal(&r, g->Get(h, v));
            d->SetCell(h, v, &r);
        }
}

void MPGrid_FromDSGrid(int32_t id, int32_t dsIndex, const RValue* function) {
    CGrid* g = MPGrid_Get(id);
    CDS_Grid* d = DsGrid(dsIndex);
    if (!g || !d) {
        Error_Raise("ds_grid_to_mp_grid :: Invalid source or destination grid");
        return;
    }
    // Besides bounding the loops, these sizes are the reference against which both grids are
    // compared after every script call.
    const int32_t w = d->Width(), hgt = d->Height();
    if (w != g->HCells() || hgt != g->VCells()) {
        Error_Raise("ds_grid_to_mp_grid :: Error, grid sizes do not match");
        return;
    }
    for (int32_t y = 0; y < hgt; ++y)
        for (int32_t x = 0; x < w; ++x) {
            if (!function) {
                const RValue* cell = d->Cell(x, y);
                const double r = RValue_ToReal(cell);
                g->Set(x, y, r != 0 ? -1 : 0);  // NaN is not 0
                continue;
            }
            // The function receives the cell's value, then x and y; a result that reads as true
            // blocks the cell. For instance, a function returning value > 3 turns a cell holding 5
            // into -1 and one holding 2 into 0.
            RValue call[3];
            RValue_InitUndefined(&call[0]);
            DS_CopyOut(&call[0], d->Cell(x, y));
            RValue_InitReal(&call[1], x);
            RValue_InitReal(&call[2], y);
            RValue res;
            RValue_InitUndefined(&res);
            RValue* argv[3] = {&call[0], &call[1], &call[2]};
            VM_CallMethod(nullptr, nullptr, &res, 3, function, argv);
            const bool blocked = RValue_ToBool(&res);
            // The result and the arguments are released before the grids are checked, so the early
            // return below leaves nothing held.
            RValue_Release(&res);
            for (RValue& c : call) RValue_Release(&c);
            // The function may have destroyed or resized either grid.
            g = MPGrid_Get(id);
            d = DsGrid(dsIndex);
            // Stops without an error when a grid is gone or no longer has the starting size; cells
            // set so far keep their new values.
            if (!g || !d || d->Width() != w || d->Height() != hgt || g->HCells() != w || g->VCells() != hgt) return;
            g->Set(x, y, blocked ? -1 : 0);
        }
}

void MotionGridDS_ProvideBuiltins() { Builtin_Provide(kMotionGridDSImpls); }
