// Handlers of the path resource builtins. A path argument is a path
// reference (or number) checked against the path list: path_exists silences
// both reference errors, path_get_name the range error, the others raise
// both. An index inside the list whose slot is empty gives the getters'
// defaults and makes the editing builtins do nothing. Every edit goes
// through CPath, which recomputes the sampled curve and the length.
#include "builtins/Function_Path.h"

#include "core/Builtin_Handler.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/RValue.h"
#include "instance/Path.h"

namespace {

// Resolves path arguments to indices or CPath objects and forwards script calls to them. Getters
// share two templates, one for builtins that take just a path and one for those with a second
// argument, each filled in with a small function that reads one value. Editors look the path up
// and call one CPath method. Builtins that work on whole slots use the index instead, through the
// Path_ functions, and raise their own error when the slot has no path.
int32_t PathArg(RValue* args, int32_t i, bool skipRange = false, bool skipType = false) {
    return Arg_GetRef(args, i, REFTYPE_PATH, Path_Count(), nullptr, skipRange, skipType);
}
// Leaves both reference errors on. The null for an empty slot must be tested by the caller.
CPath* PathOf(RValue* args, int32_t i) { return Path_Get(PathArg(args, i)); }
float F(RValue* args, int32_t i) { return Arg_GetFloat(args, i); }
int32_t I(RValue* args, int32_t i) { return Arg_GetInt32(args, i); }

// The getters of (path) with their answer for no path.
template <double (*Get)(const CPath&), int Missing>
void PathValue(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    RValue padded[1];
    // With no argument given, args has no element to read, so the handler switches to a padded
    // local array. That array must live until the handler ends, as args points into it.
    if (argc < 1) Builtin_PadArgs(padded, 1, argc, args), args = padded;
    const CPath* p = PathOf(args, 0);
    // Missing is a template argument because the defaults differ: path_get_closed answers 0, the
    // others -1.
    RValue_InitReal(&result, p ? Get(*p) : Missing);
}
// These adapters turn different return types into double, so that one function pointer type fits
// PathValue.
double Length(const CPath& p) { return p.GetLength(); }
double Kind(const CPath& p) { return p.GetKind(); }
double Closed(const CPath& p) { return p.GetClosed() ? 1 : 0; }
double Precision(const CPath& p) { return p.GetPrecision(); }
double Number(const CPath& p) { return p.GetCount(); }

// The getters of (path, point index) and (path, position).
template <double (*Get)(const CPath&, RValue* args)>
void PathValue2(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    RValue padded[2];
    // Padding to two matters here because the Get functions below read args[1] without checking
    // the count.
    if (argc < 2) Builtin_PadArgs(padded, 2, argc, args), args = padded;
    const CPath* p = PathOf(args, 0);
    RValue_InitReal(&result, p ? Get(*p, args) : -1);
}
// The point getters read the second argument as a whole point index; the At getters below read it
// as a float position along the path.
double PointX(const CPath& p, RValue* a) { return p.GetPoint(I(a, 1)).x; }
double PointY(const CPath& p, RValue* a) { return p.GetPoint(I(a, 1)).y; }
double PointSpeed(const CPath& p, RValue* a) { return p.GetPoint(I(a, 1)).speed; }
double AtX(const CPath& p, RValue* a) { return p.GetX(F(a, 1)); }
double AtY(const CPath& p, RValue* a) { return p.GetY(F(a, 1)); }
double AtSpeed(const CPath& p, RValue* a) { return p.GetSpeed(F(a, 1)); }

}  // namespace

// Silencing both errors lets a script test any value: a bad one answers false instead of raising.
KN_BUILTIN(F_PathExists, 1) { RValue_InitBool(&result, Path_Exists(PathArg(args, 0, true, true))); }

// Passes the index on without looking up the path, so the answer for an index with no path is left
// to Path_GetName.
KN_BUILTIN(F_PathGetName, 1) { RValue_InitString(&result, Path_GetName(PathArg(args, 0, true))); }

KN_BUILTIN(F_PathSetKind, 2) {
    // The pattern of the editing builtins: one lookup, one CPath call, and nothing at all when the
    // slot is empty. No result is written.
    if (CPath* p = PathOf(args, 0)) p->SetKind(I(args, 1));
}

KN_BUILTIN(F_PathSetClosed, 2) {
    if (CPath* p = PathOf(args, 0)) p->SetClosed(Arg_GetBool(args, 1));
}

KN_BUILTIN(F_PathSetPrecision, 2) {
    if (CPath* p = PathOf(args, 0)) p->SetPrecision(I(args, 1));
}

KN_BUILTIN(F_PathAdd, 0) { RValue_InitReal(&result, Path_Add()); }

KN_BUILTIN(F_PathDuplicate, 1) {
    // Written first so that the error return below leaves 0 as the result.
    RValue_InitReal(&result, 0);
    const int32_t path = PathArg(args, 0);
    // The reference check covers kind and range only, so an index in range whose slot is empty has
    // to be caught here.
    if (!Path_Exists(path)) {
        Error_Raise("Trying to duplicate non-existing path.");
        return;
    }
    RValue_InitReal(&result, Path_Duplicate(path));
}

KN_BUILTIN(F_PathAssign, 2) {
    // The destination may be an empty slot (it receives a new path), so only
    // its kind and range are checked here.
    const int32_t target = PathArg(args, 0);
    // The source index is not tested here either; Path_Assign reports failure by returning false,
    // and that one error covers its failures.
    const int32_t source = PathArg(args, 1);
    if (!Path_Assign(target, source)) Error_Raise("Error assigning a path.");
}

KN_BUILTIN(F_PathAppend, 2) {
    // Both arguments are resolved before either is tested, so reference errors come first. If both
    // slots are empty, the message is the one about the target.
    CPath* target = PathOf(args, 0);
    CPath* source = PathOf(args, 1);
    if (!target) {
        Error_Raise("Appending to non-existing path.");
        return;
    }
    if (!source) {
        Error_Raise("Appending a non-existing path.");
        return;
    }
    target->Append(source);
}

KN_BUILTIN(F_PathDelete, 1) {
    RValue_InitReal(&result, 0);
    const int32_t path = PathArg(args, 0);
    if (!Path_Exists(path)) {
        Error_Raise("Trying to delete non-existing path.");
        return;
    }
    // Answers 1 when the path was deleted and 0 when it was not, whether or not an error was
    // raised.
    RValue_InitReal(&result, Path_Delete(path) ? 1 : 0);
}

KN_BUILTIN(F_PathAddPoint, 4) {
    if (CPath* p = PathOf(args, 0)) p->AddPoint(F(args, 1), F(args, 2), F(args, 3));
}

KN_BUILTIN(F_PathInsertPoint, 5) {
    // The point index is read as an integer, and the three values after it as floats, in the order
    // the script gave them. F_PathChangePoint takes the same arguments.
    if (CPath* p = PathOf(args, 0)) p->InsertPoint(I(args, 1), F(args, 2), F(args, 3), F(args, 4));
}

KN_BUILTIN(F_PathChangePoint, 5) {
    if (CPath* p = PathOf(args, 0)) p->ChangePoint(I(args, 1), F(args, 2), F(args, 3), F(args, 4));
}

KN_BUILTIN(F_PathDeletePoint, 2) {
    if (CPath* p = PathOf(args, 0)) p->DeletePoint(I(args, 1));
}

KN_BUILTIN(F_PathClearPoints, 1) {
    if (CPath* p = PathOf(args, 0)) p->Clear();
}

KN_BUILTIN(F_PathReverse, 1) {
    if (CPath* p = PathOf(args, 0)) p->Reverse();
}

KN_BUILTIN(F_PathMirror, 1) {
    if (CPath* p = PathOf(args, 0)) p->Mirror();
}

KN_BUILTIN(F_PathFlip, 1) {
    if (CPath* p = PathOf(args, 0)) p->Flip();
}

KN_BUILTIN(F_PathRotate, 2) {
    if (CPath* p = PathOf(args, 0)) p->Rotate(F(args, 1));
}

KN_BUILTIN(F_PathRescale, 3) {
    // Both factors are forwarded as given, so a factor for each axis must be supplied even for
    // even scaling.
    if (CPath* p = PathOf(args, 0)) p->Scale(F(args, 1), F(args, 2));
}

KN_BUILTIN(F_PathShift, 3) {
    if (CPath* p = PathOf(args, 0)) p->Shift(F(args, 1), F(args, 2));
}

namespace {
// Each getter line names a template instance, so a new getter needs one small function above and
// one line here. A wrong Missing value would compile and show up only for empty slots.
const BuiltinImpl kFunctionPathImpls[] = {
    {"path_exists", F_PathExists},
    {"path_get_name", F_PathGetName},
    {"path_get_length", PathValue<Length, -1>},
    {"path_get_kind", PathValue<Kind, -1>},
    {"path_get_closed", PathValue<Closed, 0>},
    {"path_get_precision", PathValue<Precision, -1>},
    {"path_get_number", PathValue<Number, -1>},
    {"path_get_point_x", PathValue2<PointX>},
    {"path_get_point_y", PathValue2<PointY>},
    {"path_get_point_speed", PathValue2<PointSpeed>},
    {"path_get_x", PathValue2<AtX>},
    {"path_get_y", PathValue2<AtY>},
    {"path_get_speed", PathValue2<AtSpeed>},
    {"path_set_kind", F_PathSetKind},
    {"path_set_closed", F_PathSetClosed},
    {"path_set_precision", F_PathSetPrecision},
    {"path_add", F_PathAdd},
    {"path_duplicate", F_PathDuplicate},
    {"path_assign", F_PathAssign},
    {"path_append", F_PathAppend},
    {"path_delete", F_PathDelete},
    {"path_add_point", F_PathAddPoint},
    {"path_insert_point", F_PathInsertPoint},
    {"path_change_point", F_PathChangePoint},
    {"path_delete_point", F_PathDeletePoint},
    {"path_clear_points", F_PathClearPoints},
    {"path_reverse", F_PathReverse},
    {"path_mirror", F_PathMirror},
    {"path_flip", F_PathFlip},
    {"path_rotate", F_PathRotate},
    {"path_rescale", F_PathRescale},
    {"path_shift", F_PathShift},
};
}  // namespace

// Registers the whole table at once; a handler left out of it cannot be called by name from a
// script.
void PathResource_ProvideBuiltins() { Builtin_Provide(kFunctionPathImpls); }
