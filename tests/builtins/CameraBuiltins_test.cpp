// Camera and view builtins called as a game calls them: every count check's
// message, camera_create_view's defaults, matrices given as arrays, the
// refusals of camera_copy_transforms, and views without a current room.
#include "../common/BuiltinHarness.h"
#include "graphics/Camera.h"
#include "room/Room_Class.h"
#include "run/Run_Builtins.h"

namespace {

using kntest::CallBuiltin;
using kntest::RunAsmUnit;

// Cameras live in the global g_CameraManager, so it is cleared both before and after each test.
// That keeps ids made in one test from existing in the next, which the checks on missing cameras
// such as 77 and 99 depend on.
class CameraBuiltins : public ::testing::Test {
protected:
    void SetUp() override {
        kntest::BuiltinHarness_Init();
        Builtins_InitModuleRows();
        g_CameraManager.Clear();
    }
    void TearDown() override { g_CameraManager.Clear(); }
    // Wraps one assembly line in a unit whose ret.v hands back the value the call left on the
    // stack. A failed run is reported with its source but does not stop the test, so the caller
    // still receives r.real.
    double Number(const std::string& src) {
        const kntest::BuiltinResult r = RunAsmUnit(".code main\n" + src + "\n    ret.v\n.end\n");
        EXPECT_TRUE(r.ok) << src << ": " << r.error;
        return r.real;
    }
    // Folds success and failure into one string, so a single comparison can check either a result
    // or an exact message.
    std::string Run(const std::string& src) {
        const kntest::BuiltinResult r = RunAsmUnit(".code main\n" + src + "\n    ret.v\n.end\n");
        return r.ok ? r.text : "error: " + r.error;
    }
};

TEST_F(CameraBuiltins, WrongCountsRaiseTheirMessages) {
    // These take a single argument, so the call below passes two, one too many.
    const char* const oneArg[] = {"camera_destroy", "camera_apply", "camera_get_view_mat", "camera_get_proj_mat",
                                  "camera_get_update_script", "camera_get_begin_script", "camera_get_end_script",
                                  "camera_get_view_x", "camera_get_view_y", "camera_get_view_width",
                                  "camera_get_view_height", "camera_get_view_speed_x", "camera_get_view_speed_y",
                                  "camera_get_view_border_x", "camera_get_view_border_y", "camera_get_view_angle",
                                  "camera_get_view_target"};
    for (const char* name : oneArg)
        EXPECT_EQ(CallBuiltin(name, "0 1").error, std::string(name) + "() - wrong number of arguments");
    // These take two arguments and are called with one, so the count check has to catch too few as
    // well as too many.
    const char* const twoArgs[] = {"camera_copy_transforms", "camera_set_view_mat", "camera_set_proj_mat",
                                   "camera_set_update_script", "camera_set_begin_script", "camera_set_end_script",
                                   "camera_set_view_angle", "camera_set_view_target"};
    for (const char* name : twoArgs)
        EXPECT_EQ(CallBuiltin(name, "0").error, std::string(name) + "() - wrong number of arguments");
    // An id plus a pair of values makes three arguments; passing two leaves out the last.
    for (const char* name : {"camera_set_view_pos", "camera_set_view_size", "camera_set_view_speed",
                             "camera_set_view_border"})
        EXPECT_EQ(CallBuiltin(name, "0 1").error, std::string(name) + "() - wrong number of arguments");
    EXPECT_EQ(CallBuiltin("camera_create", "1").error, "camera_create() - doesn't take any arguments");
    // Three arguments is one below the minimum, the nearest count that must be refused.
    EXPECT_EQ(CallBuiltin("camera_create_view", "0 0 10").error,
              "camera_create_view() - must have at least 4 arguments");
    // A missing camera is silent and answers -1.
    const kntest::BuiltinResult r = CallBuiltin("camera_get_view_x", "77");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_DOUBLE_EQ(r.real, -1);
}

TEST_F(CameraBuiltins, CreateViewDefaultsAndTarget) {
    // Only position and size are given, so speed, border and target read below are the defaults:
    // -1, 0 and -1.
    const double id = Number("    .call camera_create_view 10 20 320 240");
    ASSERT_GE(id, 0);
    const std::string c = std::to_string(int(id));
    EXPECT_DOUBLE_EQ(CallBuiltin("camera_get_view_speed_x", c).real, -1);
    EXPECT_DOUBLE_EQ(CallBuiltin("camera_get_view_border_y", c).real, 0);
    EXPECT_DOUBLE_EQ(CallBuiltin("camera_get_view_width", c).real, 320);
    EXPECT_EQ(CallBuiltin("camera_get_view_target", c).text, "-1");
    // Seven arguments go past the size to angle 45, target 3 and x speed 4. The y speed is left
    // out and must keep its default of -1.
    const double id7 = Number("    .call camera_create_view 0 0 100 100 45 3 4");
    const std::string c7 = std::to_string(int(id7));
    EXPECT_DOUBLE_EQ(CallBuiltin("camera_get_view_speed_x", c7).real, 4);
    EXPECT_DOUBLE_EQ(CallBuiltin("camera_get_view_speed_y", c7).real, -1);
    EXPECT_DOUBLE_EQ(CallBuiltin("camera_get_view_angle", c7).real, 45);
    // The target was passed as the plain number 3 but reads back as a reference, so the kind is
    // checked here.
    EXPECT_EQ(CallBuiltin("camera_get_view_target", c7).kind, "ref");
    // Speed does not mark the camera dirty; position does.
    CCamera* cam = g_CameraManager.GetCamera(int(id));
    // A fatal check, because cam is dereferenced from here on.
    ASSERT_NE(cam, nullptr);
    // Lowered by hand so that the two checks below see only what each setter does to the flag.
    cam->dirty = false;
    CallBuiltin("camera_set_view_speed", c + " 2 2");
    EXPECT_FALSE(cam->dirty);
    CallBuiltin("camera_set_view_pos", c + " 5 6");
    EXPECT_TRUE(cam->dirty);
    // camera_get_view_mat rebuilds it for the new position first.
    const std::string before = CallBuiltin("camera_get_view_mat", c).text;
    // Reading the matrix lowers the flag again. The next move must therefore raise it, or the
    // second read would return the same text as before.
    EXPECT_FALSE(cam->dirty);
    CallBuiltin("camera_set_view_pos", c + " 50 60");
    EXPECT_NE(CallBuiltin("camera_get_view_mat", c).text, before);
}

TEST_F(CameraBuiltins, MatricesFromArraysAndCopyRefusals) {
    const std::string c = std::to_string(int(Number("    .call camera_create")));
    const std::string d = std::to_string(int(Number("    .call camera_create")));
    std::string fifteen, sixteen;
    // Ones at 0, 5 and 10 are the diagonal of a 4x4 matrix stored flat; the entry at 15 is still
    // missing. Each number carries a leading space so the list can be appended straight to the
    // call line.
    for (int i = 0; i < 15; ++i) fifteen += " " + std::to_string(i == 0 || i == 5 || i == 10 ? 1 : 0);
    sixteen = fifteen + " 1";
    // Arguments are pushed last to first: the array is built first and stays below, then the
    // camera id is pushed as a double and converted to a value, which makes it argument 0. The
    // trailing 2 is the argument count.
    EXPECT_EQ(Run("    .call @@NewKNLArray@@" + fifteen + "\n    push.d " + c +
                  "\n    conv.d.v\n    call.i camera_set_view_mat 2"),
              "error: camera_set_view_mat() - must be 16 entries in array");
    // A plain number in place of the array gets a different message from an array of the wrong
    // length.
    EXPECT_EQ(Run("    .call camera_set_view_mat " + c + " 5"),
              "error: camera_set_view_mat() - array invalid (has it been created properly?)");
    // With all sixteen entries the setter succeeds, and -1 is its ordinary return value, not an
    // error.
    EXPECT_EQ(Run("    .call @@NewKNLArray@@" + sixteen + "\n    push.d " + c +
                  "\n    conv.d.v\n    call.i camera_set_proj_mat 2"),
              "-1");
    EXPECT_EQ(CallBuiltin("camera_get_proj_mat", c).text, "[ 1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1 ]");
    struct Case {
        std::string args, error;
    };
    // The destination comes first and the source second. Each of the first two rows pairs the
    // missing id 99 with a live camera, so only one side can be at fault; the last row uses a live
    // camera twice, so only the sameness check can refuse it.
    const Case cases[] = {
        {"99 " + c, "camera_copy_transforms() - camera to copy to doesn't exist"},
        {c + " 99", "camera_copy_transforms() - camera to copy from doesn't exist"},
        {c + " " + c, "camera_copy_transforms() - source and destination cameras are the same"},
    };
    for (const Case& k : cases) EXPECT_EQ(CallBuiltin("camera_copy_transforms", k.args).error, k.error) << k.args;
    // Gives the source a width the destination does not share by default, so reading 123 from c
    // proves the copy went from d to c.
    CallBuiltin("camera_set_view_size", d + " 123 45");
    EXPECT_TRUE(CallBuiltin("camera_copy_transforms", c + " " + d).ok);
    EXPECT_DOUBLE_EQ(CallBuiltin("camera_get_view_width", c).real, 123);
    // The default camera names an existing camera only.
    CallBuiltin("camera_set_default", "99");
    EXPECT_DOUBLE_EQ(CallBuiltin("camera_get_default").real, -1);
    CallBuiltin("camera_set_default", d);
    EXPECT_DOUBLE_EQ(CallBuiltin("camera_get_default").real, std::stod(d));
    // Destroying the camera that is the default must also make the default read -1 again.
    CallBuiltin("camera_destroy", d);
    EXPECT_DOUBLE_EQ(CallBuiltin("camera_get_default").real, -1);
}

TEST_F(CameraBuiltins, ViewsOfTheCurrentRoom) {
    // The room below is a local object, so the global pointer has to be put back before the test
    // ends.
    CRoom* saved = g_CurrentRoom;
    g_CurrentRoom = nullptr;
    // Without a room the camera getter answers 0 while the other view getters answer -1.
    EXPECT_DOUBLE_EQ(CallBuiltin("view_get_camera", "0").real, 0);
    EXPECT_DOUBLE_EQ(CallBuiltin("view_get_xport", "0").real, -1);
    EXPECT_DOUBLE_EQ(CallBuiltin("view_get_visible", "3").real, -1);
    // A setter without a room is accepted quietly instead of raising an error.
    EXPECT_TRUE(CallBuiltin("view_set_xport", "0 5").ok);
    CRoom room;
    g_CurrentRoom = &room;
    for (int i = 0; i < 8; ++i) {
        const std::string v = std::to_string(i);
        // The fraction checks that ports are stored whole: view 3 is given 30.4 and must read back
        // 30.
        CallBuiltin("view_set_xport", v + " " + std::to_string(10 * i) + ".4");
        CallBuiltin("view_set_visible", v + " 1");
        // The offset keeps the camera number different from the view index. No camera exists in
        // this test, so a view also accepts an id that names none.
        CallBuiltin("view_set_camera", v + " " + std::to_string(i + 1));
    }
    // Reading starts only after all eight views are written, so a setter that touched the wrong
    // view would show up here.
    for (int i = 0; i < 8; ++i) {
        const std::string v = std::to_string(i);
        EXPECT_DOUBLE_EQ(CallBuiltin("view_get_xport", v).real, 10 * i);
        EXPECT_DOUBLE_EQ(CallBuiltin("view_get_visible", v).real, 1);
        EXPECT_DOUBLE_EQ(CallBuiltin("view_get_camera", v).real, i + 1);
    }
    // View 8 (or -1) addresses view 0.
    EXPECT_DOUBLE_EQ(CallBuiltin("view_get_xport", "8").real, 0);
    // Writing wraps to view 0 in the same way as reading, checked directly on the room's own
    // field.
    CallBuiltin("view_set_wport", "9 77");
    EXPECT_EQ(room.views[0]->portW, 77);
    CallBuiltin("view_set_surface_id", "2 5");
    EXPECT_EQ(room.views[2]->surfaceId, 5);
    EXPECT_EQ(CallBuiltin("view_get_surface_id", "2").kind, "ref");
    g_CurrentRoom = saved;
}

}  // namespace
