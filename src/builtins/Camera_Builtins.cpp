// The camera and view builtins' handlers: creating, configuring and querying
// cameras, and the eight views of the current room. Their rows are laid down
// at module start-up (graphics/Camera_Functions.cpp); the handlers join them
// by name.
// Camera handlers check their own argument counts and stay silent for an id
// that names no camera.
#include "builtins/Camera_Builtins.h"

#include <cmath>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/ScriptArray.h"
#include "graphics/Camera.h"
#include "graphics/Graphics_View.h"
#include "linux/Graphics_FunctionsM.h"
#include "room/Room_Class.h"

namespace {

// Implements the camera and view builtins as handlers that read script arguments, act on a CCamera
// or a RoomView and write a script value into result. Many camera handlers go through CameraFor,
// which checks the count, presets the answer and resolves the id. Setters for position, size and
// angle only mark the camera dirty, and the matrix getters and setters rebuild it when they need
// it. View handlers go through ViewFor, which works on g_CurrentRoom and maps a bad index to view
// 0. The table at the end ties the handlers to their script names.
#define KN_CAM_ARGS RValue &result, CInstance *, CInstance *, int32_t argc, RValue *args

// The camera of argument 0 after the count check; null (result -1) otherwise.
CCamera* CameraFor(RValue& result, int32_t argc, RValue* args, int32_t wanted, const char* message) {
    // The -1 is written before any check, so a wrong count or an unknown id leaves it as the
    // answer. Setters built on this helper leave it in place on success too, because they write no
    // other result.
    RValue_InitReal(&result, -1);
    if (argc != wanted) {
        Error_Raise("%s", message);
        return nullptr;
    }
    return g_CameraManager.GetCamera(Arg_GetInt32(args, 0));
}

void ReturnMatrix(RValue& result, const Matrix44& m) { Array_MakeMatrix(&result, m.m); }

void F_CameraCreate(KN_CAM_ARGS) {
    (void)args;
    RValue_InitReal(&result, -1);
    if (argc != 0) {
        Error_Raise("camera_create() - doesn't take any arguments");
        return;
    }
    // When the manager makes no camera, the -1 written above stays as the answer.
    if (CCamera* c = g_CameraManager.CreateCamera()) RValue_InitReal(&result, c->id);
}

// Takes x, y, width and height, then up to six optional values that fall back to defaults when
// left out. Five arguments 0, 0, 640, 480, 45 give an angle of 45, target -1, both speeds -1 and
// both borders 0.
void F_CameraCreateView(KN_CAM_ARGS) {
    RValue_InitReal(&result, -1);
    if (argc < 4) {
        Error_Raise("camera_create_view() - must have at least 4 arguments");
        return;
    }
    CCamera* c = g_CameraManager.CreateCamera();
    if (!c) return;
    RValue_InitReal(&result, c->id);
    c->viewX = Arg_GetFloat(args, 0);
    c->viewY = Arg_GetFloat(args, 1);
    c->viewWidth = Arg_GetFloat(args, 2);
    c->viewHeight = Arg_GetFloat(args, 3);
    c->angle = argc > 4 ? Arg_GetFloat(args, 4) : 0.0f;
    c->target = argc > 5 ? Arg_GetInt32(args, 5) : -1;
    c->speedX = argc > 6 ? Arg_GetFloat(args, 6) : -1.0f;
    c->speedY = argc > 7 ? Arg_GetFloat(args, 7) : -1.0f;
    c->borderX = argc > 8 ? Arg_GetFloat(args, 8) : 0.0f;
    c->borderY = argc > 9 ? Arg_GetFloat(args, 9) : 0.0f;
    // The fields were written directly, so the matrices are brought up to date here at once; the
    // single-field setters mark the camera dirty instead.
    CCamera::RebuildView(c);
}

void F_CameraDestroy(KN_CAM_ARGS) {
    CCamera* c = CameraFor(result, argc, args, 1, "camera_destroy() - wrong number of arguments");
    if (!c) return;
    // An active camera is replaced by id -1 before it is destroyed, so the manager is not left
    // with a destroyed camera as its active one.
    if (g_CameraManager.GetActiveCamera() == c) g_CameraManager.SetActiveCamera(-1);
    g_CameraManager.DestroyCamera(c->id);
}

void F_CameraApply(KN_CAM_ARGS) {
    if (CCamera* c = CameraFor(result, argc, args, 1, "camera_apply() - wrong number of arguments"))
        CCamera::ApplyMatrices(c);
}

// Unlike the handlers built on CameraFor, this one raises an error for an unknown id and says
// which of the two is missing. The destination is checked first, so when both are unknown only
// that message appears.
void F_CameraCopyTransforms(KN_CAM_ARGS) {
    RValue_InitReal(&result, -1);
    if (argc != 2) {
        Error_Raise("camera_copy_transforms() - wrong number of arguments");
        return;
    }
    const int32_t destId = Arg_GetInt32(args, 0), srcId = Arg_GetInt32(args, 1);
    CCamera* dest = g_CameraManager.GetCamera(destId);
    if (!dest) {
        Error_Raise("camera_copy_transforms() - camera to copy to doesn't exist");
        return;
    }
    CCamera* src = g_CameraManager.GetCamera(srcId);
    if (!src) {
        Error_Raise("camera_copy_transforms() - camera to copy from doesn't exist");
        return;
    }
    // Two equal ids resolve to the same pointer, so comparing pointers is enough to refuse copying
    // a camera onto itself.
    if (src == dest) {
        Error_Raise("camera_copy_transforms() - source and destination cameras are the same");
        return;
    }
    CCamera::CopyTransforms(dest, src);
}

void F_CameraGetActive(KN_CAM_ARGS) {
    (void)argc, (void)args;
    CCamera* c = g_CameraManager.GetActiveCamera();
    RValue_InitReal(&result, c ? c->id : -1);
}
void F_CameraGetDefault(KN_CAM_ARGS) {
    (void)argc, (void)args;
    // Looks the default id up instead of returning it as it stands, so an id that names no camera
    // any more answers -1.
    CCamera* c = g_CameraManager.GetCamera(g_DefaultCameraID);
    RValue_InitReal(&result, c ? c->id : -1);
}
// Changes the default only when the id names an existing camera. A missing argument or an unknown
// id keeps the old default without an error, and result is not written in either case.
void F_CameraSetDefault(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 1) return;
    const int32_t id = Arg_GetInt32(args, 0);
    if (g_CameraManager.GetCamera(id)) g_DefaultCameraID = id;
}

// Shared body of the two matrix setters; view picks both the target matrix and the name used in
// errors. The camera is resolved before the array is looked at, so an unknown id stays silent even
// when the array is bad. The array must have exactly 16 entries.
void SetMatrix(RValue& result, int32_t argc, RValue* args, bool view) {
    const char* name = view ? "camera_set_view_mat()" : "camera_set_proj_mat()";
    RValue_InitReal(&result, -1);
    if (argc != 2) {
        Error_Raise("%s - wrong number of arguments", name);
        return;
    }
    CCamera* c = g_CameraManager.GetCamera(Arg_GetInt32(args, 0));
    if (!c) return;
    if (args[1].Kind() != VALUE_ARRAY || !args[1].pArray) {
        Error_Raise("%s - array invalid (has it been created properly?)", name);
        return;
    }
    if (args[1].pArray->length != 16) {
        Error_Raise("%s - must be 16 entries in array", name);
        return;
    }
    Matrix44 m;
    // The entries are gathered in a local matrix, so the camera is not touched until all 16 have
    // been read.
    for (int i = 0; i < 16; ++i) m.m[i] = Arg_GetFloat(args[1].pArray->items, i);
    // A pending rebuild is worked off first. If the dirty flag stayed set, a later matrix getter
    // could rebuild from the position, size and angle fields over the matrix stored here.
    if (c->dirty) CCamera::RebuildView(c);
    if (view) CCamera::SetViewMat(c, &m);
    else CCamera::SetProjMat(c, &m);
}
void F_CameraSetViewMat(KN_CAM_ARGS) { SetMatrix(result, argc, args, true); }
void F_CameraSetProjMat(KN_CAM_ARGS) { SetMatrix(result, argc, args, false); }

// The CCamera setter is a template argument, so the three script builtins share one body. The
// second argument is handed over as a raw script value without conversion, which leaves it to the
// setter what it accepts as a script.
template <void (*Set)(CCamera*, const RValue*)>
void SetScript(RValue& result, int32_t argc, RValue* args, const char* message) {
    if (CCamera* c = CameraFor(result, argc, args, 2, message)) Set(c, &args[1]);
}
void F_CameraSetUpdateScript(KN_CAM_ARGS) {
    SetScript<CCamera::SetUpdateScript>(result, argc, args, "camera_set_update_script() - wrong number of arguments");
}
void F_CameraSetBeginScript(KN_CAM_ARGS) {
    SetScript<CCamera::SetBeginScript>(result, argc, args, "camera_set_begin_script() - wrong number of arguments");
}
void F_CameraSetEndScript(KN_CAM_ARGS) {
    SetScript<CCamera::SetEndScript>(result, argc, args, "camera_set_end_script() - wrong number of arguments");
}

void F_CameraSetViewPos(KN_CAM_ARGS) {
    if (CCamera* c = CameraFor(result, argc, args, 3, "camera_set_view_pos() - wrong number of arguments")) {
        c->viewX = Arg_GetFloat(args, 1);
        c->viewY = Arg_GetFloat(args, 2);
        // Marking the camera dirty puts off the matrix work: several setters in a row need one
        // rebuild, done by these handlers when a matrix is next read or set.
        c->dirty = true;
    }
}
void F_CameraSetViewSize(KN_CAM_ARGS) {
    if (CCamera* c = CameraFor(result, argc, args, 3, "camera_set_view_size() - wrong number of arguments")) {
        c->viewWidth = Arg_GetFloat(args, 1);
        c->viewHeight = Arg_GetFloat(args, 2);
        c->dirty = true;
    }
}
void F_CameraSetViewSpeed(KN_CAM_ARGS) {
    if (CCamera* c = CameraFor(result, argc, args, 3, "camera_set_view_speed() - wrong number of arguments")) {
        // Speed, like border and target below, is stored without marking the camera dirty, so
        // changing it causes no rebuild.
        c->speedX = Arg_GetFloat(args, 1);
        c->speedY = Arg_GetFloat(args, 2);
    }
}
void F_CameraSetViewBorder(KN_CAM_ARGS) {
    if (CCamera* c = CameraFor(result, argc, args, 3, "camera_set_view_border() - wrong number of arguments")) {
        c->borderX = Arg_GetFloat(args, 1);
        c->borderY = Arg_GetFloat(args, 2);
    }
}
void F_CameraSetViewAngle(KN_CAM_ARGS) {
    if (CCamera* c = CameraFor(result, argc, args, 2, "camera_set_view_angle() - wrong number of arguments")) {
        c->angle = Arg_GetFloat(args, 1);
        c->dirty = true;
    }
}
void F_CameraSetViewTarget(KN_CAM_ARGS) {
    if (CCamera* c = CameraFor(result, argc, args, 2, "camera_set_view_target() - wrong number of arguments"))
        c->target = Arg_GetInt32(args, 1);
}

void F_CameraGetViewMat(KN_CAM_ARGS) {
    if (CCamera* c = CameraFor(result, argc, args, 1, "camera_get_view_mat() - wrong number of arguments")) {
        // After a setter the stored view lags behind the fields, so it is rebuilt before it is
        // read.
        if (c->dirty) CCamera::RebuildView(c);
        ReturnMatrix(result, c->view);
    }
}
void F_CameraGetProjMat(KN_CAM_ARGS) {
    if (CCamera* c = CameraFor(result, argc, args, 1, "camera_get_proj_mat() - wrong number of arguments")) {
        if (c->dirty) CCamera::RebuildView(c);
        // The sign change below works on a copy; done on the camera's own matrix, every second
        // read would flip it back. With g_VerticalSign at -1, entries 1, 5, 9 and 13 are negated,
        // which is the second entry in each group of four.
        Matrix44 p = c->projection;
        if (g_VerticalSign == -1)
            for (int i = 1; i < 16; i += 4) p.m[i] = -p.m[i];
        ReturnMatrix(result, p);
    }
}

// The member pointer chooses which script slot is read. The slot's value replaces the -1 that
// CameraFor left in result.
void GetCell(RValue& result, int32_t argc, RValue* args, RValue CCamera::*cell, const char* message) {
    if (CCamera* c = CameraFor(result, argc, args, 1, message)) RValue_Copy(&result, &(c->*cell));
}
void F_CameraGetUpdateScript(KN_CAM_ARGS) {
    GetCell(result, argc, args, &CCamera::updateScript, "camera_get_update_script() - wrong number of arguments");
}
void F_CameraGetBeginScript(KN_CAM_ARGS) {
    GetCell(result, argc, args, &CCamera::beginScript, "camera_get_begin_script() - wrong number of arguments");
}
void F_CameraGetEndScript(KN_CAM_ARGS) {
    GetCell(result, argc, args, &CCamera::endScript, "camera_get_end_script() - wrong number of arguments");
}

// Number counterpart of GetCell: the member pointer names the float field, and an unknown camera
// leaves -1. A field that really holds -1, such as a default speed, reads the same as an unknown
// camera.
void GetFloat(RValue& result, int32_t argc, RValue* args, float CCamera::*field, const char* message) {
    if (CCamera* c = CameraFor(result, argc, args, 1, message)) RValue_InitReal(&result, c->*field);
}
// Stamps out one getter per field and joins the script name and the error text at compile time, so
// "camera_get_view_x" yields "camera_get_view_x() - wrong number of arguments".
#define KN_CAMERA_FLOAT_GETTER(Fn, field, name)                                                  \
    void Fn(KN_CAM_ARGS) { GetFloat(result, argc, args, &CCamera::field, name "() - wrong number of arguments"); }
KN_CAMERA_FLOAT_GETTER(F_CameraGetViewX, viewX, "camera_get_view_x")
KN_CAMERA_FLOAT_GETTER(F_CameraGetViewY, viewY, "camera_get_view_y")
KN_CAMERA_FLOAT_GETTER(F_CameraGetViewWidth, viewWidth, "camera_get_view_width")
KN_CAMERA_FLOAT_GETTER(F_CameraGetViewHeight, viewHeight, "camera_get_view_height")
KN_CAMERA_FLOAT_GETTER(F_CameraGetViewSpeedX, speedX, "camera_get_view_speed_x")
KN_CAMERA_FLOAT_GETTER(F_CameraGetViewSpeedY, speedY, "camera_get_view_speed_y")
KN_CAMERA_FLOAT_GETTER(F_CameraGetViewBorderX, borderX, "camera_get_view_border_x")
KN_CAMERA_FLOAT_GETTER(F_CameraGetViewBorderY, borderY, "camera_get_view_border_y")
KN_CAMERA_FLOAT_GETTER(F_CameraGetViewAngle, angle, "camera_get_view_angle")
#undef KN_CAMERA_FLOAT_GETTER

void F_CameraGetViewTarget(KN_CAM_ARGS) {
    if (CCamera* c = CameraFor(result, argc, args, 1, "camera_get_view_target() - wrong number of arguments")) {
        // A negative target, such as the default -1 from camera_create_view, goes back as a plain
        // number. Any target from 0 up goes back as an instance reference, even if the script set
        // it as a bare number.
        if (c->target < 0) RValue_InitReal(&result, c->target);
        else RValue_InitRef(&result, REFTYPE_INSTANCE, c->target);
    }
}

// ---- Views of the current room ---------------------------------------------------

// The view of argument 0 (views outside 0-7 address view 0); null without a
// current room.
RoomView* ViewFor(int32_t argc, RValue* args) {
    // A call without arguments selects view 0 as well, so a setter with a bad index changes that
    // view rather than nothing.
    int index = argc >= 1 ? Arg_GetInt32(args, 0) : 0;
    if (index < 0 || index > 7) index = 0;
    return g_CurrentRoom ? g_CurrentRoom->views[index] : nullptr;
}
// Reads the second argument rounded to an integer. In the default rounding mode halves go to the
// even neighbour, so 2.5 gives 2 and 3.5 gives 4. A missing argument, NaN, an infinity or a
// magnitude of 2147483647 and above gives 0, which keeps the cast within int32_t.
int32_t RoundedSecond(int32_t argc, RValue* args) {
    if (argc < 2) return 0;
    const double v = std::nearbyint(Arg_GetReal(args, 1));
    return std::isfinite(v) && std::fabs(v) < 2147483647.0 ? int32_t(v) : 0;
}

void F_ViewGetCamera(KN_CAM_ARGS) {
    RoomView* v = ViewFor(argc, args);
    // Without a current room this answers 0, while the visibility and port getters answer -1.
    RValue_InitReal(&result, v ? v->cameraId : 0);
}
void F_ViewGetVisible(KN_CAM_ARGS) {
    RoomView* v = ViewFor(argc, args);
    RValue_InitReal(&result, v ? (v->visible ? 1 : 0) : -1);
}
// The table instantiates this once per port field, with the field's member pointer as the template
// argument.
template <int32_t RoomView::*Field>
void F_ViewGetPort(KN_CAM_ARGS) {
    RoomView* v = ViewFor(argc, args);
    RValue_InitReal(&result, v ? v->*Field : -1);
}
void F_ViewGetSurfaceId(KN_CAM_ARGS) {
    RoomView* v = ViewFor(argc, args);
    RValue_InitRef(&result, REFTYPE_SURFACE, v ? v->surfaceId : -1);
}
void F_ViewSetCamera(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    const int32_t id = RoundedSecond(argc, args);
    // The id is stored without looking the camera up, so a view may be given an id before a camera
    // with that id exists.
    if (RoomView* v = ViewFor(argc, args)) v->cameraId = id;
}
void F_ViewSetVisible(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    const int32_t on = RoundedSecond(argc, args);
    // The value was rounded before this test, so 0.5 becomes 0 and hides the view while 0.6
    // becomes 1 and shows it. Negative values hide it too.
    if (RoomView* v = ViewFor(argc, args)) v->visible = on > 0;
}
template <int32_t RoomView::*Field>
void F_ViewSetPort(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    const int32_t value = RoundedSecond(argc, args);
    if (RoomView* v = ViewFor(argc, args)) v->*Field = value;
    // A port field may just have changed, so the view bounds are invalidated. The call is made
    // even when there was no room to change.
    GR_ViewBounds_Invalidate();
}
void F_ViewSetSurfaceId(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    // A missing value changes nothing here, whereas the other view setters go on with the 0 from
    // RoundedSecond.
    if (argc < 2) return;
    const int32_t id = Arg_GetRefValidated(args, 1, REFTYPE_SURFACE, nullptr, true, false);
    if (RoomView* v = ViewFor(argc, args)) v->surfaceId = id;
}

// Script names and their handlers. The port rows are instantiations of the two port templates, so
// another int32_t port field would need two rows and no new function.
const BuiltinImpl kCameraBuiltinsImpls[] = {
    {"camera_create", F_CameraCreate},
    {"camera_create_view", F_CameraCreateView},
    {"camera_destroy", F_CameraDestroy},
    {"camera_apply", F_CameraApply},
    {"camera_copy_transforms", F_CameraCopyTransforms},
    {"camera_get_active", F_CameraGetActive},
    {"camera_get_default", F_CameraGetDefault},
    {"camera_set_default", F_CameraSetDefault},
    {"camera_set_view_mat", F_CameraSetViewMat},
    {"camera_set_proj_mat", F_CameraSetProjMat},
    {"camera_set_update_script", F_CameraSetUpdateScript},
    {"camera_set_begin_script", F_CameraSetBeginScript},
    {"camera_set_end_script", F_CameraSetEndScript},
    {"camera_set_view_pos", F_CameraSetViewPos},
    {"camera_set_view_size", F_CameraSetViewSize},
    {"camera_set_view_speed", F_CameraSetViewSpeed},
    {"camera_set_view_border", F_CameraSetViewBorder},
    {"camera_set_view_angle", F_CameraSetViewAngle},
    {"camera_set_view_target", F_CameraSetViewTarget},
    {"camera_get_view_mat", F_CameraGetViewMat},
    {"camera_get_proj_mat", F_CameraGetProjMat},
    {"camera_get_update_script", F_CameraGetUpdateScript},
    {"camera_get_begin_script", F_CameraGetBeginScript},
    {"camera_get_end_script", F_CameraGetEndScript},
    {"camera_get_view_x", F_CameraGetViewX},
    {"camera_get_view_y", F_CameraGetViewY},
    {"camera_get_view_width", F_CameraGetViewWidth},
    {"camera_get_view_height", F_CameraGetViewHeight},
    {"camera_get_view_speed_x", F_CameraGetViewSpeedX},
    {"camera_get_view_speed_y", F_CameraGetViewSpeedY},
    {"camera_get_view_border_x", F_CameraGetViewBorderX},
    {"camera_get_view_border_y", F_CameraGetViewBorderY},
    {"camera_get_view_angle", F_CameraGetViewAngle},
    {"camera_get_view_target", F_CameraGetViewTarget},
    {"view_get_camera", F_ViewGetCamera},
    {"view_get_visible", F_ViewGetVisible},
    {"view_get_xport", F_ViewGetPort<&RoomView::portX>},
    {"view_get_yport", F_ViewGetPort<&RoomView::portY>},
    {"view_get_wport", F_ViewGetPort<&RoomView::portW>},
    {"view_get_hport", F_ViewGetPort<&RoomView::portH>},
    {"view_get_surface_id", F_ViewGetSurfaceId},
    {"view_set_camera", F_ViewSetCamera},
    {"view_set_visible", F_ViewSetVisible},
    {"view_set_xport", F_ViewSetPort<&RoomView::portX>},
    {"view_set_yport", F_ViewSetPort<&RoomView::portY>},
    {"view_set_wport", F_ViewSetPort<&RoomView::portW>},
    {"view_set_hport", F_ViewSetPort<&RoomView::portH>},
    {"view_set_surface_id", F_ViewSetSurfaceId},
};

}  // namespace

void Camera_ProvideBuiltins() { Builtin_Provide(kCameraBuiltinsImpls); }
