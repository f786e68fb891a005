// Path following and motion-planning builtins: path_start and path_end, the
// linear and potential planners, the motion grids, and the two drawers that
// sit on the graphics core (draw_path, mp_grid_draw).
#include "builtins/Function_MotionPlanning.h"

#include <cmath>

#include "core/Builtin_Handler.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/ObjectBase.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "instance/Instance.h"
#include "instance/InstanceIterator.h"
#include "sprite/MotionGrid.h"
#include "sprite/Motion_Planning.h"
#include "instance/Path.h"

namespace {

// Connects scripts to path following, the step and path planners, and the motion grids, and draws
// paths and grids. The handlers mostly convert arguments and reorder them for the Motion_,
// MPGrid_, CGrid and CPath calls that do the work. Planners that record into a path fetch it
// through RecordingPath before planning, and the grid cell handlers look their grid up by index
// through GridArg. The two drawing functions after the table sit outside the unnamed namespace,
// because they are a CPath member and a function declared in the header.
constexpr int32_t kPathRefType = 0x1000005;
constexpr int kLineStrip = 3;
constexpr int kFormatPosColour = 16;

// Handlers that return early do not reach this, so they leave the result as it was handed to them.
void Answer(RValue& r, bool b) { RValue_InitReal(&r, b ? 1 : 0); }

// The path argument of the path-recording forms; null after the message.
CPath* RecordingPath(const RValue* args, int32_t i) {
    CPath* p = Path_Get(Arg_GetInt32(args, i));
    // Callers must still test for null, as the function goes on to return it after raising.
    if (!p) Error_Raise("Trying to assign to a non-existing path.");
    return p;
}

// ---- Path following ------------------------------------------------------

KN_BUILTIN(F_PathStart, 4) {
    if (!IsInstanceObject(self)) {
        Error_Raise("path_start :: function cannot be called from outside the scope of an instance");
        return;
    }
    // The two false flags keep both reference errors on: the one for a wrong kind and the one for
    // an index out of range.
    const int32_t path = Arg_GetRef(args, 0, kPathRefType, Path_Count(), nullptr, false, false);
    const float speed = Arg_GetFloat(args, 1);
    const int32_t end = Arg_GetInt32(args, 2);
    const bool absolute = Arg_GetBool(args, 3);
    // The script says whether the path is absolute, while StartPath takes the opposite flag, hence
    // the negation.
    self->StartPath(path, !absolute, end, speed, 1.0f, 0.0f);
}

KN_BUILTIN(F_PathEnd, 0) {
    if (!IsInstanceObject(self)) {
        Error_Raise("path_end :: function cannot be called from outside the scope of an instance");
        return;
    }
    // Ending a path is done by starting path -1 at speed 0, so both builtins go through StartPath.
    self->StartPath(-1, false, 0, 0.0f, 1.0f, 0.0f);
}

KN_BUILTIN(F_DrawPath, 4) {
    const CPath* p = Path_Get(Arg_GetInt32(args, 0));
    if (!p) {
        Error_Raise("Trying to drawn non-existing path.");
        return;
    }
    // In absolute form the script's x and y are not used and the path is drawn at its own
    // coordinates. Otherwise they become the place of the path's start.
    if (Arg_GetBool(args, 3)) p->Draw(0, 0, true);
    else p->Draw(Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), false);
}

// ---- Linear and potential planners ---------------------------------------

KN_BUILTIN(F_MpLinearStep, 4) {
    // The plain planners pass target -3 and let the script set the flag after it. The object forms
    // pass the script's target and fix that flag at true. The linear and potential pairs below
    // follow the same pattern.
    if (!IsInstanceObject(self)) return;
    Answer(result, Motion_LinearStep(self, -3, Arg_GetBool(args, 3), Arg_GetFloat(args, 0), Arg_GetFloat(args, 1),
                                     Arg_GetFloat(args, 2)));
}
KN_BUILTIN(F_MpLinearStepObject, 4) {
    if (!IsInstanceObject(self)) return;
    Answer(result, Motion_LinearStep(self, Arg_GetInt32(args, 3), true, Arg_GetFloat(args, 0),
                                     Arg_GetFloat(args, 1), Arg_GetFloat(args, 2)));
}
KN_BUILTIN(F_MpLinearPath, 5) {
    // The path is looked up before self is checked, so a missing path raises its error even when
    // self is not an instance.
    CPath* p = RecordingPath(args, 0);
    if (!p || !IsInstanceObject(self)) return;
    Answer(result, Motion_LinearPath(self, p, -3, Arg_GetBool(args, 4), Arg_GetFloat(args, 1),
                                     Arg_GetFloat(args, 2), Arg_GetFloat(args, 3)));
}
KN_BUILTIN(F_MpLinearPathObject, 5) {
    CPath* p = RecordingPath(args, 0);
    if (!p || !IsInstanceObject(self)) return;
    Answer(result, Motion_LinearPath(self, p, Arg_GetInt32(args, 4), true, Arg_GetFloat(args, 1),
                                     Arg_GetFloat(args, 2), Arg_GetFloat(args, 3)));
}
KN_BUILTIN(F_MpPotentialSettings, 4) {
    // The script's last argument goes first here; the three numbers before it keep their order and
    // are read as doubles.
    Motion_PotentialSettings(Arg_GetBool(args, 3), Arg_GetReal(args, 0), Arg_GetReal(args, 1), Arg_GetReal(args, 2));
}
KN_BUILTIN(F_MpPotentialStep, 4) {
    if (!IsInstanceObject(self)) return;
    Answer(result, Motion_PotentialStep(self, -3, Arg_GetBool(args, 3), Arg_GetFloat(args, 0),
                                        Arg_GetFloat(args, 1), Arg_GetFloat(args, 2)));
}
KN_BUILTIN(F_MpPotentialStepObject, 4) {
    if (!IsInstanceObject(self)) return;
    Answer(result, Motion_PotentialStep(self, Arg_GetInt32(args, 3), true, Arg_GetFloat(args, 0),
                                        Arg_GetFloat(args, 1), Arg_GetFloat(args, 2)));
}
KN_BUILTIN(F_MpPotentialPath, 6) {
    CPath* p = RecordingPath(args, 0);
    if (!p || !IsInstanceObject(self)) return;
    Answer(result, Motion_PotentialPath(self, p, -3, Arg_GetBool(args, 5), Arg_GetFloat(args, 1),
                                        Arg_GetFloat(args, 2), Arg_GetFloat(args, 3), Arg_GetFloat(args, 4)));
}
KN_BUILTIN(F_MpPotentialPathObject, 6) {
    CPath* p = RecordingPath(args, 0);
    if (!p || !IsInstanceObject(self)) return;
    Answer(result, Motion_PotentialPath(self, p, Arg_GetInt32(args, 5), true, Arg_GetFloat(args, 1),
                                        Arg_GetFloat(args, 2), Arg_GetFloat(args, 3), Arg_GetFloat(args, 4)));
}

// ---- Motion grids ----------------------------------------------------------

CGrid* GridArg(const RValue* args) { return MPGrid_Get(Arg_GetInt32(args, 0)); }

KN_BUILTIN(F_MpGridCreate, 6) {
    RValue_InitReal(&result, MPGrid_Create(Arg_GetInt32(args, 0), Arg_GetInt32(args, 1), Arg_GetInt32(args, 2),
                                           Arg_GetInt32(args, 3), Arg_GetInt32(args, 4), Arg_GetInt32(args, 5)));
}
KN_BUILTIN(F_MpGridDestroy, 1) { MPGrid_Destroy(Arg_GetInt32(args, 0)); }
KN_BUILTIN(F_MpGridClearAll, 1) {
    // A missing grid makes the editing builtins do nothing. In a cell 0 means free and -1 blocked,
    // the values MPGrid_Draw tells apart.
    if (CGrid* g = GridArg(args)) g->SetAll(0);
}
KN_BUILTIN(F_MpGridClearCell, 3) {
    if (CGrid* g = GridArg(args)) g->Set(Arg_GetInt32(args, 1), Arg_GetInt32(args, 2), 0);
}
KN_BUILTIN(F_MpGridAddCell, 3) {
    if (CGrid* g = GridArg(args)) g->Set(Arg_GetInt32(args, 1), Arg_GetInt32(args, 2), -1);
}
KN_BUILTIN(F_MpGridGetCell, 3) {
    CGrid* g = GridArg(args);
    // A missing grid answers -1, the same as a blocked cell, so a script cannot tell the two apart
    // from this result.
    RValue_InitReal(&result, g ? g->Get(Arg_GetInt32(args, 1), Arg_GetInt32(args, 2)) : -1);
}
// Shared by the clear and add forms, which differ in the value written: 0 to free the cells, -1 to
// block them.
void GridRectangle(const RValue* args, int32_t value) {
    if (CGrid* g = GridArg(args))
        g->SetRectangle(Arg_GetInt32(args, 1), Arg_GetInt32(args, 2), Arg_GetInt32(args, 3), Arg_GetInt32(args, 4),
                        value);
}
KN_BUILTIN(F_MpGridClearRectangle, 5) { GridRectangle(args, 0); }
KN_BUILTIN(F_MpGridAddRectangle, 5) { GridRectangle(args, -1); }
KN_BUILTIN(F_MpGridAddInstances, 3) {
    CGrid* g = GridArg(args);
    // The target goes to the iterator along with self and other, so it is resolved relative to the
    // caller, and one call can block cells for many instances.
    const int32_t target = Arg_GetInt32(args, 1);
    const bool precise = Arg_GetBool(args, 2);
    if (!g) return;
    InstanceIterator it;
    InstanceIterator::Begin(&it, target, self, other, false);
    for (CInstance* i; (i = InstanceIterator::CurrentInstance(&it)) != nullptr; InstanceIterator::Next(&it))
        if (!i->IsSkipped()) g->AddInstance(i, precise);
}
KN_BUILTIN(F_MpGridPath, 7) {
    CPath* p = RecordingPath(args, 1);
    if (!p) return;
    CGrid* g = GridArg(args);
    // All four coordinates pass through the same conversion to integers, so start and goal are
    // treated alike.
    const int32_t xs = MPGrid_Coordinate(Arg_GetReal(args, 2)), ys = MPGrid_Coordinate(Arg_GetReal(args, 3));
    const int32_t xg = MPGrid_Coordinate(Arg_GetReal(args, 4)), yg = MPGrid_Coordinate(Arg_GetReal(args, 5));
    const bool diag = Arg_GetBool(args, 6);
    // The && makes a missing grid answer 0 without a search. A missing path has already returned
    // above, with its error raised and no answer written.
    Answer(result, g && g->FindPath(p, xs, ys, xg, yg, diag));
}
KN_BUILTIN(F_MpGridDraw, 1) {
    if (CGrid* g = GridArg(args)) MPGrid_Draw(g);
}

const BuiltinImpl kFunctionMotionPlanningImpls[] = {
    {"path_start", F_PathStart},
    {"path_end", F_PathEnd},
    {"draw_path", F_DrawPath},
    {"mp_linear_step", F_MpLinearStep},
    {"mp_linear_path", F_MpLinearPath},
    {"mp_linear_step_object", F_MpLinearStepObject},
    {"mp_linear_path_object", F_MpLinearPathObject},
    {"mp_potential_settings", F_MpPotentialSettings},
    {"mp_potential_step", F_MpPotentialStep},
    {"mp_potential_path", F_MpPotentialPath},
    {"mp_potential_step_object", F_MpPotentialStepObject},
    {"mp_potential_path_object", F_MpPotentialPathObject},
    {"mp_grid_create", F_MpGridCreate},
    {"mp_grid_destroy", F_MpGridDestroy},
    {"mp_grid_clear_all", F_MpGridClearAll},
    {"mp_grid_clear_cell", F_MpGridClearCell},
    {"mp_grid_clear_rectangle", F_MpGridClearRectangle},
    {"mp_grid_add_cell", F_MpGridAddCell},
    {"mp_grid_get_cell", F_MpGridGetCell},
    {"mp_grid_add_rectangle", F_MpGridAddRectangle},
    {"mp_grid_add_instances", F_MpGridAddInstances},
    {"mp_grid_path", F_MpGridPath},
    {"mp_grid_draw", F_MpGridDraw},
};

}  // namespace

// One vertex as written straight into the buffer from GR_AllocVerts: three floats and a packed
// colour, 12 + 4 = 16 bytes. Field order and size must stay in step with kFormatPosColour.
struct PathVertex {
    float x, y, z;
    uint32_t colour;
};
// Stops the build if padding or a new field changes the stride, which would misplace each vertex
// after the first.
static_assert(sizeof(PathVertex) == 16);

// Samples the curve at even fractions of its length and writes the points as one line strip. The
// speed that GetPosition also returns is not used.
void CPath::Draw(float x, float y, bool absolute) const {
    float x0, y0, s;
    GetPosition(0, &x0, &y0, &s);
    // Subtracting the start point makes the path begin at (x, y): a path starting at (50, 20)
    // drawn at (200, 100) is shifted by (150, 80).
    const float ox = absolute ? x : x - x0, oy = absolute ? y : y - y0;
    // About one sample for every 4 units of length: 100 gives 25. A length of 1 rounds to 0 and
    // draws nothing, and the return below also keeps the division by count from meeting zero.
    const long pieces = std::lrint(double(GetLength()) * 0.25);
    if (pieces <= 0) return;
    const long count = pieces + (GetClosed() ? 1 : 0);
    // The strip is plain coloured, so it uses the white texture, or none if the lookup fails.
    TextureTableEntry* white = GR_Texture_Find(g_WhiteTexture);
    auto* v = static_cast<PathVertex*>(
        GR_AllocVerts(kLineStrip, white ? white->texture : nullptr, kFormatPosColour, int(count)));
    if (!v) return;
    const uint32_t colour = GR_GetColour();
    const float step = 1.0f / float(count);
    for (long k = 0; k < count; ++k) {
        float px, py;
        // The fraction is computed from k each time, not summed, so rounding error does not build
        // up along the path.
        GetPosition(float(k) * step, &px, &py, &s);
        v[k] = {px + ox, py + oy, g_DrawDepth, colour};
    }
}

void MPGrid_Draw(const CGrid* g) {
    for (int32_t h = 0; h < g->HCells(); ++h)
        for (int32_t v = 0; v < g->VCells(); ++v) {
            // Red sits in the low byte of these colours, so 0x0000FF is red and 0x008000 green.
            const uint32_t c = g->Get(h, v) == -1 ? 0x0000FFu : 0x008000u;
            // Cell edges are computed in double and narrowed at the end. With left 0 and cell
            // width 32, column 2 runs from 64 to 96.
            const float x1 = float(double(g->Left()) + double(h) * g->CellWidth());
            const float y1 = float(double(g->Top()) + double(v) * g->CellHeight());
            GR_Draw_Rectangle(c, c, c, c, false, x1, y1, float(x1 + double(g->CellWidth())),
                              float(y1 + double(g->CellHeight())));
        }
}

// The mp_ and path-following names exist for scripts only once this has run.
void MotionPlanning_ProvideBuiltins() { Builtin_Provide(kFunctionMotionPlanningImpls); }
