// The "Physics.." family: every physics_ builtin (world, fixtures, forces,
// joints, soft-body particles and their groups).
// Rows give each name with its registered argument count (-1: any) in
// registration order; handlers are matched to them by name (Builtin_Provide).
// The four group-shape names are registered with one argument more than
// their handlers read; the table keeps the registered count.
#include <cmath>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/RValue.h"
#include "instance/Instance.h"
#include "instance/InstanceIterator.h"
#include "particles/PhysicsWorld_Class.h"
#include "room/Room_Class.h"
#include "game/Object_Class.h"
#include "game/Run_Functions.h"
#include "game/Run_Main.h"
#include "game/Runner_Form.h"

// Exposes the physics library to game code as named builtins: one table registers the names with
// their argument counts, a second pairs names with handlers. A handler reads its arguments, looks
// up the current room's world, a body, a fixture or a joint, checks the numbers and then hands
// them on. The world and its scale are the shared state: shape sizes, joint anchors and points of
// attack arrive in pixels and are multiplied by that scale. The usual order is world, then fixture
// with its shape, then binding to instances, then forces and joints. Failed lookups and checks
// mostly raise an error and leave the handler early, so what was written to the result before that
// point stands.
void Physics_RegisterBuiltins() {
    static const BuiltinRow kRows[] = {
        // World.
        {"physics_world_create", 1}, {"physics_world_gravity", 2}, {"physics_world_update_speed", 1},
        {"physics_world_update_iterations", 1}, {"physics_world_draw_debug", 1}, {"physics_pause_enable", 1},
        // Fixtures.
        {"physics_fixture_create", 0}, {"physics_fixture_set_kinematic", 1}, {"physics_fixture_set_awake", 2},
        {"physics_fixture_set_density", 2}, {"physics_fixture_set_restitution", 2},
        {"physics_fixture_set_friction", 2}, {"physics_fixture_set_collision_group", 2},
        {"physics_fixture_set_sensor", 2}, {"physics_fixture_set_linear_damping", 2},
        {"physics_fixture_set_angular_damping", 2}, {"physics_fixture_set_circle_shape", 2},
        {"physics_fixture_set_box_shape", 3}, {"physics_fixture_set_edge_shape", 5},
        {"physics_fixture_set_polygon_shape", 1}, {"physics_fixture_set_chain_shape", 2},
        {"physics_fixture_add_point", 3}, {"physics_fixture_bind", 2}, {"physics_fixture_bind_ext", 4},
        {"physics_fixture_delete", 1},
        // Bodies: forces, mass, overlap and materials.
        {"physics_apply_force", 4}, {"physics_apply_impulse", 4}, {"physics_apply_angular_impulse", 1},
        {"physics_apply_local_force", 4}, {"physics_apply_local_impulse", 4}, {"physics_apply_torque", 1},
        {"physics_mass_properties", 4}, {"physics_draw_debug", 0}, {"physics_test_overlap", 4},
        {"physics_remove_fixture", 2}, {"physics_get_friction", 1}, {"physics_get_density", 1},
        {"physics_get_restitution", 1}, {"physics_set_friction", 2}, {"physics_set_density", 2},
        {"physics_set_restitution", 2},
        // Joints.
        {"physics_joint_distance_create", 7}, {"physics_joint_rope_create", 8},
        {"physics_joint_revolute_create", 11}, {"physics_joint_prismatic_create", 13},
        {"physics_joint_pulley_create", 12}, {"physics_joint_wheel_create", 12},
        {"physics_joint_gear_create", 5}, {"physics_joint_weld_create", 8}, {"physics_joint_friction_create", 7},
        {"physics_joint_enable_motor", 2}, {"physics_joint_get_value", 2}, {"physics_joint_set_value", 3},
        {"physics_joint_delete", 1},
        // Soft-body particles and particle groups.
        {"physics_particle_create", 8}, {"physics_particle_delete", 1},
        {"physics_particle_delete_region_circle", 3}, {"physics_particle_delete_region_box", 4},
        {"physics_particle_delete_region_poly", 1}, {"physics_particle_set_flags", 2},
        {"physics_particle_set_category_flags", 2}, {"physics_particle_draw", 4},
        {"physics_particle_draw_ext", 9}, {"physics_particle_count", 0}, {"physics_particle_get_data", 2},
        {"physics_particle_get_data_particle", 3}, {"physics_particle_group_begin", 12},
        {"physics_particle_group_circle", 2}, {"physics_particle_group_box", 3},
        {"physics_particle_group_polygon", 1}, {"physics_particle_group_add_point", 3},
        {"physics_particle_group_end", 0}, {"physics_particle_group_join", 2},
        {"physics_particle_group_delete", 1}, {"physics_particle_group_count", 1},
        {"physics_particle_group_get_data", 3}, {"physics_particle_group_get_mass", 1},
        {"physics_particle_group_get_inertia", 1}, {"physics_particle_group_get_centre_x", 1},
        {"physics_particle_group_get_centre_y", 1}, {"physics_particle_group_get_vel_x", 1},
        {"physics_particle_group_get_vel_y", 1}, {"physics_particle_group_get_ang_vel", 1},
        {"physics_particle_group_get_x", 1}, {"physics_particle_group_get_y", 1},
        {"physics_particle_group_get_angle", 1}, {"physics_particle_set_group_flags", 2},
        {"physics_particle_get_group_flags", 1}, {"physics_particle_get_max_count", 0},
        {"physics_particle_get_radius", 0}, {"physics_particle_get_density", 0},
        {"physics_particle_get_damping", 0}, {"physics_particle_get_gravity_scale", 0},
        {"physics_particle_set_max_count", 1}, {"physics_particle_set_radius", 1},
        {"physics_particle_set_density", 1}, {"physics_particle_set_damping", 1},
        {"physics_particle_set_gravity_scale", 1},
    };
    Builtin_RegisterRows(kRows);
}

namespace {

// Message texts shared by the handlers, so that one kind of failure reads the same wherever it is
// found. They are passed as an argument to a "%s" format and not as the format itself.
constexpr const char* kNoWorld = "The current room does not have a physics world representation";
constexpr const char* kNoBody = "The instance does not have an associated physics representation";
constexpr const char* kNoFixture = "The physics fixture does not exist";
constexpr const char* kNoJoint = "A joint does not exist";
constexpr const char* kNoBindWorld = "Cannot bind a fixture if no physics world exists for the current room";

using Result = RValue&;
// Writes a number into the caller's result slot. Handlers with several exits call it first with
// their failure value and again on success, so an early return in between leaves the failure value
// in place.
void Ret(Result r, double v) { RValue_InitReal(&r, v); }

// Raises the error and still returns null, because control can come back from Error_Raise here.
// Callers therefore have to test the pointer before they use it; the test needs no second message.
CPhysicsWorld* NeedWorld() {
    CPhysicsWorld* w = Physics_CurrentWorld();
    if (!w) Error_Raise("%s", kNoWorld);
    return w;
}
// An instance may have a physics record without a body, and both cases count as missing. A
// non-null answer thus promises a non-null body, which callers such as SetMaterial rely on when
// they use o->body directly.
CPhysicsObject* NeedBody(CInstance* self) {
    CPhysicsObject* o = Physics_ObjectOf(self);
    if (!o || !o->body) {
        Error_Raise("%s", kNoBody);
        return nullptr;
    }
    return o;
}
// Takes the id from argument 0, so it fits only builtins whose first argument is the fixture. Like
// NeedWorld it raises the error itself and returns null.
CPhysicsFixture* NeedFixture(const RValue* args) {
    CPhysicsFixture* f = CPhysicsFixture::Find(Arg_GetInt32(args, 0));
    if (!f) Error_Raise("%s", kNoFixture);
    return f;
}
// Numbers the library can take (finite and within the bound), or the
// check's error.
bool Finite(std::initializer_list<float> vs, const char* what) {
    // One unusable number fails the whole group, and the group raises a single error with the
    // given text. Callers often pass a length both plain and scaled, since a value can be within
    // the bound by itself and leave it once multiplied.
    bool ok = true;
    for (float v : vs) ok = ok && Physics_Usable(v);
    return Physics_Check(ok, what);
}

// Instances of a target that take part (not destroyed, deactivated or
// about to go), in iteration order.
template <class Fn>
void ForTarget(int32_t target, CInstance* self, CInstance* other, Fn fn) {
    // The callback runs once for each instance that passes the flag test, and not at all when the
    // target matches none. Callers must therefore set their result to a sensible value before the
    // loop.
    InstanceIterator it;
    InstanceIterator::Begin(&it, target, self, other, false);
    // Next is called after the callback, so the iterator still stands on the instance while fn
    // works on it. The loop ends when CurrentInstance returns null.
    for (CInstance* i; (i = InstanceIterator::CurrentInstance(&it)); InstanceIterator::Next(&it))
        if (!(i->m_Instflags & INSTFLAG_SKIP)) fn(i);
}

// ---------------------------------------------------------------------------
// World

void F_PhysicsWorldCreate(Result r, CInstance*, CInstance*, int32_t, RValue* args) {
    const float scale = Arg_GetFloat(args, 0);
    // The world belongs to a room, so without a current room there is nothing to attach it to and
    // the call ends with an error.
    if (!g_CurrentRoom) {
        Error_Raise("No room is available to create a physics world for");
        return;
    }
    const int32_t rate = Run_TargetRate();
    // A second call for the same room keeps the existing world with its contents and changes just
    // the scale and update speed. Lengths that were multiplied by the former scale are not
    // recomputed here, so the scale should be settled before shapes and joints are made.
    if (auto* w = Physics_CurrentWorld()) {
        w->scale = scale;
        w->updateSpeed = rate;
    } else {
        // The room holds the pointer to the new world, and its physicsWorld flag is set along with
        // it so that the two agree.
        g_CurrentRoom->world = new CPhysicsWorld(rate, scale);
        g_CurrentRoom->physicsWorld = true;
    }
    (void)r;
}
// A missing room and a missing world are reported with different messages, hence the room test
// before NeedWorld. The gravity vector is passed on as given; unlike positions it is not
// multiplied by the world scale.
void F_PhysicsWorldGravity(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    const float x = Arg_GetFloat(args, 0), y = Arg_GetFloat(args, 1);
    if (!g_CurrentRoom) return Error_Raise("No room is available to create a physics world for");
    if (CPhysicsWorld* w = NeedWorld())
        if (Finite({x, y}, "gravity.IsValid()")) w->SetGravity(x, y);
}
// Replaces the rate that world creation took from Run_TargetRate. Calling physics_world_create
// again for the same room sets the speed back to that rate, so this call has to come after it.
void F_PhysicsWorldUpdateSpeed(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t n = Arg_GetInt32(args, 0);
    if (!g_CurrentRoom) return Error_Raise("No room is available to create a physics world for");
    if (CPhysicsWorld* w = NeedWorld()) w->updateSpeed = n;
}
void F_PhysicsWorldUpdateIterations(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t n = Arg_GetInt32(args, 0);
    if (!g_CurrentRoom) return Error_Raise("No room is available to create a physics world for");
    // The iteration count is kept at 1 or more: 0 and -3 are both stored as 1, while 10 stays 10.
    if (CPhysicsWorld* w = NeedWorld()) w->iterations = n < 1 ? 1 : n;
}
void F_PhysicsPauseEnable(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    const bool on = Arg_GetBool(args, 0);
    CPhysicsWorld* w = Physics_CurrentWorld();
    // Looks the world up directly instead of through NeedWorld because its message carries the
    // name of the builtin in front of the shared text.
    if (!w) return Error_Raise("physics_pause_enable() %s", kNoWorld);
    w->paused = on;
}
void F_PhysicsWorldDrawDebug(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    const uint32_t flags = Arg_GetUInt32(args, 0);
    if (CPhysicsWorld* w = NeedWorld()) w->DrawDebug(flags);
}
void F_PhysicsDrawDebug(Result, CInstance* self, CInstance*, int32_t, RValue*) {
    CPhysicsWorld* w = NeedWorld();
    // The world is needed for its scale. Its inverse turns world units back into pixels: with a
    // scale of 0.1 the factor handed to the drawing is 10. An instance without a body is skipped
    // with no error, unlike in the handlers that go through NeedBody.
    if (!w) return;
    if (CPhysicsObject* o = Physics_ObjectOf(self); o && o->body) o->DrawDebug(1.0f / w->scale);
}

// ---------------------------------------------------------------------------
// Fixtures

void F_PhysicsFixtureCreate(Result r, CInstance*, CInstance*, int32_t, RValue*) {
    // Only the id goes back to the game; the later fixture builtins find the object again through
    // it.
    Ret(r, CPhysicsFixture::Create()->id);
}
// The id goes straight to Delete without NeedFixture, so this handler raises no error of its own
// for an id that is not known.
void F_PhysicsFixtureDelete(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    CPhysicsFixture::Delete(Arg_GetInt32(args, 0));
}
void F_PhysicsFixtureSetKinematic(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    // The builtin takes no on/off argument, and the family has no counterpart that clears the
    // flag. A fixture marked this way stays so as far as these handlers go.
    if (auto* f = NeedFixture(args)) f->kinematic = true;
}
void F_PhysicsFixtureSetAwake(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    if (auto* f = NeedFixture(args)) f->awake = Arg_GetBool(args, 1);
}
void F_PhysicsFixtureSetDensity(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    if (auto* f = NeedFixture(args)) {
        const float v = Arg_GetFloat(args, 1);
        if (Finite({v}, "b2IsValid(density) && density >= 0.0f")) f->def.density = v;
    }
}
void F_PhysicsFixtureSetRestitution(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    if (auto* f = NeedFixture(args)) {
        const float v = Arg_GetFloat(args, 1);
        if (Finite({v}, "b2IsValid(restitution)")) f->def.restitution = v;
    }
}
void F_PhysicsFixtureSetFriction(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    if (auto* f = NeedFixture(args)) {
        const float v = Arg_GetFloat(args, 1);
        // A negative friction is raised to 0 and not rejected, so -0.5 is stored as 0. SetMaterial
        // treats friction on a bound fixture in the same way.
        if (Finite({v}, "b2IsValid(friction)")) f->def.friction = v < 0 ? 0 : v;
    }
}
void F_PhysicsFixtureSetCollisionGroup(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    // The library keeps the group index in 16 bits, so the value is cut to that size. Numbers from
    // -32768 to 32767 survive; 40000 would come out as -25536, and with the sign the meaning of
    // the group changes too.
    if (auto* f = NeedFixture(args)) f->def.filter.groupIndex = int16_t(Arg_GetInt32(args, 1));
}
void F_PhysicsFixtureSetSensor(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    if (auto* f = NeedFixture(args)) f->def.isSensor = Arg_GetBool(args, 1);
}
// In the library damping belongs to a body and not to a fixture, so it has no place in def. It is
// kept beside def on the fixture object, as is the angular damping below.
void F_PhysicsFixtureSetLinearDamping(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    if (auto* f = NeedFixture(args)) {
        const float v = Arg_GetFloat(args, 1);
        if (Finite({v}, "b2IsValid(linearDamping)")) f->linearDamping = v;
    }
}
void F_PhysicsFixtureSetAngularDamping(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    if (auto* f = NeedFixture(args)) {
        const float v = Arg_GetFloat(args, 1);
        if (Finite({v}, "b2IsValid(angularDamping)")) f->angularDamping = v;
    }
}
// The radius is checked before and after scaling, then handed over in world units: 16 pixels at a
// scale of 0.1 become 1.6. Because the scale is applied now, the world must exist before a shape
// with a size can be set.
void F_PhysicsFixtureSetCircleShape(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    auto* f = NeedFixture(args);
    if (!f) return;
    CPhysicsWorld* w = NeedWorld();
    const float radius = Arg_GetFloat(args, 1);
    if (w && Finite({radius, radius * w->scale}, "b2IsValid(radius)")) f->SetCircle(radius * w->scale);
}
// Both extents are scaled and passed on without halving or doubling, so 32 and 16 at a scale of
// 0.1 reach SetBox as 3.2 and 1.6. A missing world has already raised its error in NeedWorld; the
// test on w only prevents its use.
void F_PhysicsFixtureSetBoxShape(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    auto* f = NeedFixture(args);
    if (!f) return;
    CPhysicsWorld* w = NeedWorld();
    const float hw = Arg_GetFloat(args, 1), hh = Arg_GetFloat(args, 2);
    if (w && Finite({hw, hh, hw * w->scale, hh * w->scale}, "b2IsValid(hx) && b2IsValid(hy)"))
        f->SetBox(hw * w->scale, hh * w->scale);
}
void F_PhysicsFixtureSetEdgeShape(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    auto* f = NeedFixture(args);
    if (!f) return;
    CPhysicsWorld* w = NeedWorld();
    const float x1 = Arg_GetFloat(args, 1), y1 = Arg_GetFloat(args, 2), x2 = Arg_GetFloat(args, 3),
                y2 = Arg_GetFloat(args, 4);
    if (!w) return;
    const float s = w->scale;
    // The end points are tested as four plain and four scaled values in one group, so a bad
    // coordinate gives one error and leaves the fixture's shape as it was.
    if (!Finite({x1, y1, x2, y2, x1 * s, y1 * s, x2 * s, y2 * s}, "b2IsValid(v1) && b2IsValid(v2)")) return;
    f->SetEdge(x1 * s, y1 * s, x2 * s, y2 * s);
}
// Selects the shape kind and takes no points; these follow one at a time through
// physics_fixture_add_point. No length is involved, so no world is needed for this step.
void F_PhysicsFixtureSetPolygonShape(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    if (auto* f = NeedFixture(args)) f->SetPolygon();
}
void F_PhysicsFixtureSetChainShape(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    if (auto* f = NeedFixture(args)) f->SetChain(Arg_GetBool(args, 1));
}
void F_PhysicsFixtureAddPoint(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    auto* f = NeedFixture(args);
    if (!f) return;
    CPhysicsWorld* w = NeedWorld();
    if (!w) return;
    const float x = Arg_GetFloat(args, 1), y = Arg_GetFloat(args, 2);
    // The point is checked in pixels and in world units before it is handed over. Points go in the
    // order of the calls, which matters because the outline has to be clockwise.
    if (!Finite({x, y, x * w->scale, y * w->scale}, "b2IsValid(point)")) return;
    // AddShapePoint answers with a plain yes or no, so this one message covers the several reasons
    // for a refusal and cannot tell which of them applied.
    if (!f->AddShapePoint(x * w->scale, y * w->scale))
        Error_Raise("The fixture must be a polygon shape, convex, ordered clockwise and have no more than 8 points");
}

// Does the work for both bind builtins, which differ only in the offset: plain binding passes 0,
// 0. The offset is handed to BindFixture as given, with no scaling here. A missing fixture is
// reported before a missing world, and the result stays -1 in both cases.
void BindTo(Result r, CInstance* self, CInstance* other, RValue* args, float ox, float oy) {
    Ret(r, -1);
    CPhysicsFixture* f = NeedFixture(args);
    if (!f) return;
    CPhysicsWorld* w = Physics_CurrentWorld();
    if (!w) return Error_Raise("%s", kNoBindWorld);
    int32_t id = -1;
    // The same fixture is bound to each instance of the target, so it acts as a template. Each
    // binding overwrites id, and the caller gets the last one: if three instances yield 5, 6 and
    // 7, the result is 7. With no matching instance it stays -1.
    ForTarget(Arg_GetInt32(args, 1), self, other, [&](CInstance* i) { id = w->BindFixture(f, i, false, ox, oy); });
    Ret(r, id);
}
void F_PhysicsFixtureBind(Result r, CInstance* self, CInstance* other, int32_t, RValue* args) {
    BindTo(r, self, other, args, 0, 0);
}
void F_PhysicsFixtureBindExt(Result r, CInstance* self, CInstance* other, int32_t, RValue* args) {
    const float ox = Arg_GetFloat(args, 2), oy = Arg_GetFloat(args, 3);
    BindTo(r, self, other, args, ox, oy);
}

// ---------------------------------------------------------------------------
// Bodies

void F_PhysicsRemoveFixture(Result r, CInstance* self, CInstance* other, int32_t, RValue* args) {
    Ret(r, -1);
    if (!Physics_CurrentWorld()) return Error_Raise("%s", kNoBindWorld);
    const int32_t id = Arg_GetInt32(args, 1);
    // Three outcomes are possible: -1 when no instance of the target had a body, otherwise 1 or 0
    // for whether the removal worked. The value comes from the last instance with a body and is
    // not summed up, so a success followed by a failure gives 0.
    int32_t res = -1;
    ForTarget(Arg_GetInt32(args, 0), self, other, [&](CInstance* i) {
        if (CPhysicsObject* o = Physics_ObjectOf(i); o && o->body) res = o->RemoveFixture(id) ? 1 : 0;
    });
    Ret(r, res);
}
void F_PhysicsMassProperties(Result, CInstance* self, CInstance*, int32_t, RValue* args) {
    const float m = Arg_GetFloat(args, 0), x = Arg_GetFloat(args, 1), y = Arg_GetFloat(args, 2),
                inertia = Arg_GetFloat(args, 3);
    CPhysicsWorld* w = NeedWorld();
    // Asking for the body only when there is a world keeps a missing world from raising two
    // errors. It also means that a non-null o implies a non-null w, which is why w->scale is used
    // below without another test. ApplyAt follows the same pattern.
    CPhysicsObject* o = w ? NeedBody(self) : nullptr;
    // Only the centre of mass is a position and gets scaled; mass and inertia go through in the
    // units the caller gave.
    if (o && Finite({x * w->scale, y * w->scale}, "m_I > 0.0f"))
        o->SetMassData(m, x * w->scale, y * w->scale, inertia);
}
// One body for four builtins, chosen by the template arguments in the handler table. Impulse picks
// the library call and the error text; Local is passed along to say how the vectors are to be
// read.
template <bool Impulse, bool Local>
void ApplyAt(Result, CInstance* self, CInstance*, int32_t, RValue* args) {
    const float x = Arg_GetFloat(args, 0), y = Arg_GetFloat(args, 1), fx = Arg_GetFloat(args, 2),
                fy = Arg_GetFloat(args, 3);
    CPhysicsWorld* w = NeedWorld();
    CPhysicsObject* o = w ? NeedBody(self) : nullptr;
    if (!o || !Finite({x * w->scale, y * w->scale, fx, fy}, Impulse ? "b2IsValid(impulse)" : "b2IsValid(force)")) return;
    // The point of attack is converted to world units, but the force or impulse is not. At a scale
    // of 0.1 a push of (0, 50) at pixel (100, 20) acts at (10, 2) and keeps its strength of 50.
    const b2Vec2 p(x * w->scale, y * w->scale);
    if (Impulse) o->ApplyImpulse(p, b2Vec2(fx, fy), Local);
    else o->ApplyForce(p, b2Vec2(fx, fy), Local);
}
// Torque has no position to scale, so only the body is looked up. The angular impulse below asks
// for the world first, so without a world the two report different errors.
void F_PhysicsApplyTorque(Result, CInstance* self, CInstance*, int32_t, RValue* args) {
    const float t = Arg_GetFloat(args, 0);
    CPhysicsObject* o = NeedBody(self);
    if (o && Finite({t}, "b2IsValid(torque)")) o->ApplyTorque(t);
}
void F_PhysicsApplyAngularImpulse(Result, CInstance* self, CInstance*, int32_t, RValue* args) {
    const float t = Arg_GetFloat(args, 0);
    CPhysicsObject* o = NeedWorld() ? NeedBody(self) : nullptr;
    if (o && Finite({t}, "b2IsValid(impulse)")) o->ApplyAngularImpulse(t);
}
// The result tells the failures apart: -1 means the instance has no body, 0 means the body has no
// fixture with that id. A real material value can be 0 as well, so 0 alone does not prove that the
// fixture is missing.
template <int Which>  // 0 friction, 1 density, 2 restitution
void GetMaterial(Result r, CInstance* self, CInstance*, int32_t, RValue* args) {
    Ret(r, -1);
    const int32_t id = Arg_GetInt32(args, 0);
    CPhysicsObject* o = NeedBody(self);
    if (!o) return;
    b2Fixture* f = o->FindFixture(id);
    Ret(r, !f ? 0 : Which == 0 ? f->GetFriction() : Which == 1 ? f->GetDensity() : f->GetRestitution());
}
// The result is 0 on success and failure alike, so callers learn of a problem only through a
// raised error. An unknown fixture id raises none and changes nothing.
template <int Which>
void SetMaterial(Result r, CInstance* self, CInstance*, int32_t, RValue* args) {
    Ret(r, 0);
    const int32_t id = Arg_GetInt32(args, 0);
    float v = Arg_GetFloat(args, 1);
    CPhysicsObject* o = NeedBody(self);
    if (!o || !Finite({v}, "b2IsValid(value)")) return;
    b2Fixture* f = o->FindFixture(id);
    if (!f) return;
    if (Which == 0) f->SetFriction(v < 0 ? 0 : v);
    // Density is the one material value that feeds into the body's mass, so it needs more care
    // than the other two. A negative value is refused with an error here, where friction would be
    // raised to 0.
    if (Which == 1) {
        if (!Physics_Check(v >= 0, "b2IsValid(density) && density >= 0.0f")) return;
        // The mass that would result from the new density is tried out before anything is changed,
        // so a refused value leaves fixture and body untouched. Only dynamic bodies are tested, as
        // static and kinematic ones do not move by their mass.
        if (o->body->GetType() == b2_dynamicBody &&
            !Physics_Check(Physics_MassUsable(Physics_MassParts(o->body, nullptr, f, v), o->body->IsFixedRotation()),
                           "m_I > 0.0f"))
            return;
        // The library does not update the body when a fixture's density changes. Without the
        // ResetMassData call after it, the body would go on moving with its old mass.
        f->SetDensity(v);
        o->body->ResetMassData();
    }
    if (Which == 2) f->SetRestitution(v);
}
void F_PhysicsTestOverlap(Result r, CInstance* self, CInstance* other, int32_t, RValue* args) {
    Ret(r, 0);
    const float x = Arg_GetFloat(args, 0), y = Arg_GetFloat(args, 1), a = Arg_GetFloat(args, 2);
    int32_t target = Arg_GetInt32(args, 3);
    CPhysicsWorld* w = NeedWorld();
    if (!w || !NeedBody(self)) return;
    // The angle comes in degrees and is converted just for this check. TestOverlap receives the
    // position in pixels and the angle in degrees, unscaled and unconverted.
    if (!Finite({x * w->scale, y * w->scale, a * kPhysicsPi / 180.0f}, "b2IsValid(position)")) return;
    // The value -1 stands for the calling instance and is replaced by its real id before the
    // iteration starts.
    if (target == -1 && self) target = self->i_id;
    bool any = false;
    // Once one instance overlaps, the short circuit keeps TestOverlap from being called for the
    // others, though the loop still runs to its end. A target without instances gives 0.
    ForTarget(target, self, other, [&](CInstance* i) { any = any || w->TestOverlap(self, i, x, y, a); });
    Ret(r, any ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Joints

CInstance* ResolveInstance(int32_t v, CInstance* self, CInstance* other) {
    // Turns a number into one single instance, unlike ForTarget, which visits a whole target. The
    // special values -1 and -2 have to be handled before the range test below, because they are
    // under 100000 too.
    if (v == -1) return self;
    if (v == -2) return other;
    // Numbers below 100000 are object indices and the first instance in that object's list is
    // taken, so with several instances the list order decides. From 100000 on the number is an
    // instance id. An unknown object skips the loop and gives null.
    if (v < 100000) {
        CObject* o = Object_Get(v);
        for (ObjectInstanceNode* n = o ? o->m_instances.head : nullptr; n; n = n->next)
            if (n->inst) return n->inst;
        return nullptr;
    }
    return InstanceMap_Find(v);
}

// The two bodies of a creator, or null with the error raised.
bool JointBodies(const char* name, CInstance* self, CInstance* other, RValue* args, CPhysicsObject** a,
                 CPhysicsObject** b) {
    // Arguments 0 and 1 are the two instances in each creator that calls this, which leaves the
    // joint's own arguments to start at index 2.
    const int32_t v1 = Arg_GetInt32(args, 0), v2 = Arg_GetInt32(args, 1);
    CInstance* i1 = ResolveInstance(v1, self, other);
    if (!i1) {
        Error_Raise("Unable to find instance: %d", v1);
        return false;
    }
    CInstance* i2 = ResolveInstance(v2, self, other);
    if (!i2) {
        Error_Raise("Unable to find instance: %d", v2);
        return false;
    }
    *a = Physics_ObjectOf(i1);
    *b = Physics_ObjectOf(i2);
    // When a body is missing, the absence of a world is the likelier cause and is reported first;
    // only with a world present is the creator's name put into the message.
    if (!*a || !*b || !(*a)->body || !(*b)->body) {
        if (Physics_CurrentWorld()) Error_Raise("%s: An instance does not have an associated physics representation", name);
        else Error_Raise("%s", kNoWorld);
        return false;
    }
    if (!NeedWorld()) return false;
    // Both bodies must live in the current world, or the library would join
    // bodies of two worlds.
    if (!Physics_Check((*a)->body->GetWorld() == &Physics_CurrentWorld()->world &&
                           (*b)->body->GetWorld() == &Physics_CurrentWorld()->world,
                       "bodyA->GetWorld() == bodyB->GetWorld()") ||
        !Physics_Check((*a)->body != (*b)->body, "def->bodyA != def->bodyB"))
        return false;
    (*a)->body->SetAwake(true);
    (*b)->body->SetAwake(true);
    // After a true answer both bodies exist, are different and belong to the current world. The
    // creators depend on this when they read Physics_CurrentWorld()->scale without a test. The
    // bodies are woken only after the checks have passed, so a refused joint disturbs nothing.
    return true;
}

// An axis the library can make a unit vector of.
bool AxisUsable(float ax, float ay) { return b2Vec2(ax, ay).Length() >= b2_epsilon; }

// Uses the current world without testing it, so it must come after a successful JointBodies or an
// equal check. The id is returned as a double because it goes straight into Ret.
double MakeJoint(const b2JointDef& def) { return PhysicsJoint_Create(Physics_CurrentWorld(), def)->id; }

void F_PhysicsJointDistanceCreate(Result r, CInstance* self, CInstance* other, int32_t, RValue* args) {
    Ret(r, -1);
    CPhysicsObject *a, *b;
    if (!JointBodies("physics_joint_distance_create", self, other, args, &a, &b)) return;
    const float s = Physics_CurrentWorld()->scale;
    const float x1 = Arg_GetFloat(args, 2), y1 = Arg_GetFloat(args, 3), x2 = Arg_GetFloat(args, 4), y2 = Arg_GetFloat(args, 5);
    if (!Finite({x1 * s, y1 * s, x2 * s, y2 * s}, "b2IsValid(anchor)")) return;
    b2DistanceJointDef d;
    // Initialize takes both anchors as world points and derives the rest length from their
    // distance. Anchors at pixels (0, 0) and (100, 0) with a scale of 0.1 give a joint of length
    // 10.
    d.Initialize(a->body, b->body, b2Vec2(x1 * s, y1 * s), b2Vec2(x2 * s, y2 * s));
    d.collideConnected = Arg_GetBool(args, 6);
    Ret(r, MakeJoint(d));
}
void F_PhysicsJointRopeCreate(Result r, CInstance* self, CInstance* other, int32_t, RValue* args) {
    Ret(r, -1);
    CPhysicsObject *a, *b;
    if (!JointBodies("physics_joint_rope_create", self, other, args, &a, &b)) return;
    const float s = Physics_CurrentWorld()->scale;
    const float x1 = Arg_GetFloat(args, 2), y1 = Arg_GetFloat(args, 3), x2 = Arg_GetFloat(args, 4),
                y2 = Arg_GetFloat(args, 5), len = Arg_GetFloat(args, 6);
    if (!Finite({x1 * s, y1 * s, x2 * s, y2 * s, len * s}, "b2IsValid(maxLength)")) return;
    // A rope: a distance joint that may shorten freely down to nothing.
    b2DistanceJointDef d;
    // Filled in by hand because Initialize would take the length from the distance between the
    // anchors, while here it is an argument. Without Initialize the anchors have to be converted
    // to each body's own coordinates.
    d.bodyA = a->body;
    d.bodyB = b->body;
    d.localAnchorA = a->body->GetLocalPoint(b2Vec2(x1 * s, y1 * s));
    d.localAnchorB = b->body->GetLocalPoint(b2Vec2(x2 * s, y2 * s));
    d.maxLength = len * s;
    d.minLength = 0;
    d.length = len * s;
    d.collideConnected = Arg_GetBool(args, 7);
    PhysicsJoint* pj = PhysicsJoint_Create(Physics_CurrentWorld(), d);
    // To the library this is an ordinary distance joint, so the flag is what marks it as a rope.
    // It lives on the wrapper object and not in the definition, which is why MakeJoint is not used
    // here.
    pj->rope = true;
    Ret(r, pj->id);
}
void F_PhysicsJointRevoluteCreate(Result r, CInstance* self, CInstance* other, int32_t, RValue* args) {
    Ret(r, -1);
    CPhysicsObject *a, *b;
    if (!JointBodies("physics_joint_revolute_create", self, other, args, &a, &b)) return;
    const float s = Physics_CurrentWorld()->scale;
    const float x = Arg_GetFloat(args, 2), y = Arg_GetFloat(args, 3), lo = Arg_GetFloat(args, 4),
                hi = Arg_GetFloat(args, 5), torque = Arg_GetFloat(args, 7), speed = Arg_GetFloat(args, 8);
    // Limits arrive in degrees and the library wants radians: -90 and 90 become about -1.57 and
    // 1.57. The motor speed and torque are not converted.
    const float lower = lo * kPhysicsPi / 180.0f, upper = hi * kPhysicsPi / 180.0f;
    if (!Finite({x * s, y * s, lower, upper, torque, speed}, "b2IsValid(value)")) return;
    // The order of the limits is checked even when the limit is switched off by argument 6, so
    // swapped values are refused in either case.
    if (!Physics_Check(lower <= upper, "lower <= upper")) return;
    b2RevoluteJointDef d;
    // Initialize records the present angle between the bodies as the reference, so the limits set
    // below count from the pose the bodies have at this moment.
    d.Initialize(a->body, b->body, b2Vec2(x * s, y * s));
    d.lowerAngle = lower;
    d.upperAngle = upper;
    d.enableLimit = Arg_GetBool(args, 6);
    d.maxMotorTorque = torque;
    d.motorSpeed = speed;
    d.enableMotor = Arg_GetBool(args, 9);
    d.collideConnected = Arg_GetBool(args, 10);
    Ret(r, MakeJoint(d));
}
void F_PhysicsJointPrismaticCreate(Result r, CInstance* self, CInstance* other, int32_t, RValue* args) {
    Ret(r, -1);
    CPhysicsObject *a, *b;
    if (!JointBodies("physics_joint_prismatic_create", self, other, args, &a, &b)) return;
    const float s = Physics_CurrentWorld()->scale;
    const float x = Arg_GetFloat(args, 2), y = Arg_GetFloat(args, 3), ax = Arg_GetFloat(args, 4),
                ay = Arg_GetFloat(args, 5), lo = Arg_GetFloat(args, 6), hi = Arg_GetFloat(args, 7),
                force = Arg_GetFloat(args, 9), speed = Arg_GetFloat(args, 10);
    // The axis is checked but not scaled, since only its direction counts. The limits are
    // distances here, not angles, and so are scaled like the anchor.
    if (!Finite({x * s, y * s, ax, ay, lo * s, hi * s, force, speed}, "b2IsValid(value)")) return;
    // The limits are compared after scaling because those are the values the library will see. An
    // axis of (0, 0) has no direction and cannot be normalised, so it is refused before Initialize
    // tries.
    if (!Physics_Check(lo * s <= hi * s, "m_lowerTranslation <= m_upperTranslation") ||
        !Physics_Check(AxisUsable(ax, ay), "axis.Length() > 0.0f"))
        return;
    b2PrismaticJointDef d;
    d.Initialize(a->body, b->body, b2Vec2(x * s, y * s), b2Vec2(ax, ay));
    d.lowerTranslation = lo * s;
    d.upperTranslation = hi * s;
    d.enableLimit = Arg_GetBool(args, 8);
    d.maxMotorForce = force;
    d.motorSpeed = speed;
    d.enableMotor = Arg_GetBool(args, 11);
    d.collideConnected = Arg_GetBool(args, 12);
    Ret(r, MakeJoint(d));
}
void F_PhysicsJointPulleyCreate(Result r, CInstance* self, CInstance* other, int32_t, RValue* args) {
    Ret(r, -1);
    CPhysicsObject *a, *b;
    if (!JointBodies("physics_joint_pulley_create", self, other, args, &a, &b)) return;
    const float s = Physics_CurrentWorld()->scale;
    // The nine numbers are arguments 2 to 10: v[0] to v[3] are the two ground anchors, v[4] to
    // v[7] the two body anchors, and v[8] the ratio. The ratio is a pure number, so it is the one
    // value that is not scaled.
    float v[9];
    for (int i = 0; i < 9; ++i) v[i] = Arg_GetFloat(args, 2 + i);
    if (!Finite({v[0] * s, v[1] * s, v[2] * s, v[3] * s, v[4] * s, v[5] * s, v[6] * s, v[7] * s, v[8]}, "b2IsValid(value)"))
        return;
    // Zero and negative ratios are refused, as is one too small to tell from zero.
    if (!Physics_Check(v[8] > b2_epsilon, "ratio > b2_epsilon")) return;
    const b2Vec2 ga(v[0] * s, v[1] * s), gb(v[2] * s, v[3] * s);
    // Body anchors in pixels, scaled like every other length.
    const b2Vec2 pa = a->body->GetWorldPoint(b2Vec2(v[4] * s, v[5] * s));
    // Body anchors are given relative to their body, while Initialize expects world points, hence
    // the conversion. The ground anchors are world points already and need only the scale.
    const b2Vec2 pb = b->body->GetWorldPoint(b2Vec2(v[6] * s, v[7] * s));
    // Each rope section must have a length, so a body anchor lying on its ground anchor is
    // refused. Squared distances are compared with the squared limit, which spares the square
    // roots.
    if (!Physics_Check(b2DistanceSquared(pa, ga) > b2_epsilon * b2_epsilon &&
                           b2DistanceSquared(pb, gb) > b2_epsilon * b2_epsilon,
                       "lengthA > b2_epsilon && lengthB > b2_epsilon"))
        return;
    b2PulleyJointDef d;
    d.Initialize(a->body, b->body, ga, gb, pa, pb, v[8]);
    d.collideConnected = Arg_GetBool(args, 11);
    Ret(r, MakeJoint(d));
}
void F_PhysicsJointWheelCreate(Result r, CInstance* self, CInstance* other, int32_t, RValue* args) {
    Ret(r, -1);
    CPhysicsObject *a, *b;
    if (!JointBodies("physics_joint_wheel_create", self, other, args, &a, &b)) return;
    const float s = Physics_CurrentWorld()->scale;
    const float x = Arg_GetFloat(args, 2), y = Arg_GetFloat(args, 3), ax = Arg_GetFloat(args, 4),
                ay = Arg_GetFloat(args, 5), torque = Arg_GetFloat(args, 7), speed = Arg_GetFloat(args, 8),
                freq = Arg_GetFloat(args, 9), damp = Arg_GetFloat(args, 10);
    if (!Finite({x * s, y * s, ax, ay, torque, speed, freq, damp}, "b2IsValid(value)")) return;
    if (!Physics_Check(AxisUsable(ax, ay), "axis.Length() > 0.0f")) return;
    b2WheelJointDef d;
    d.Initialize(a->body, b->body, b2Vec2(x * s, y * s), b2Vec2(ax, ay));
    d.enableMotor = Arg_GetBool(args, 6);
    d.maxMotorTorque = torque;
    d.motorSpeed = speed;
    d.collideConnected = Arg_GetBool(args, 11);
    // The spring is tested before the joint is created, so a refused setting leaves no
    // half-configured joint in the world and the result stays -1.
    if (!PhysicsJoint_SpringUsable(e_wheelJoint, a->body, b->body, freq, damp, nullptr, nullptr)) return;
    PhysicsJoint* pj = PhysicsJoint_Create(Physics_CurrentWorld(), d);
    // Frequency and damping are not put into the definition; they are kept on the wrapper. Both
    // must be set before ApplySpring runs, since that call takes no arguments and has just the
    // wrapper to work from.
    pj->frequency = freq;
    pj->damping = damp;
    pj->ApplySpring();
    Ret(r, pj->id);
}
void F_PhysicsJointWeldCreate(Result r, CInstance* self, CInstance* other, int32_t, RValue* args) {
    Ret(r, -1);
    CPhysicsObject *a, *b;
    if (!JointBodies("physics_joint_weld_create", self, other, args, &a, &b)) return;
    const float s = Physics_CurrentWorld()->scale;
    const float x = Arg_GetFloat(args, 2), y = Arg_GetFloat(args, 3), ref = Arg_GetFloat(args, 4),
                freq = Arg_GetFloat(args, 5), damp = Arg_GetFloat(args, 6);
    if (!Finite({x * s, y * s, ref * kPhysicsPi / 180.0f, freq, damp}, "b2IsValid(value)")) return;
    b2WeldJointDef d;
    // Initialize fills the reference angle from the bodies' present angles. The assignment that
    // follows must come after it, or the angle given by the caller would be overwritten.
    d.Initialize(a->body, b->body, b2Vec2(x * s, y * s));
    // Degrees like every other joint angle.
    d.referenceAngle = ref * kPhysicsPi / 180.0f;
    d.collideConnected = Arg_GetBool(args, 7);
    // As with the wheel joint, an unusable spring is refused while there is still nothing to undo,
    // and the values then reach the joint through the wrapper.
    if (!PhysicsJoint_SpringUsable(e_weldJoint, a->body, b->body, freq, damp, nullptr, nullptr)) return;
    PhysicsJoint* pj = PhysicsJoint_Create(Physics_CurrentWorld(), d);
    pj->frequency = freq;
    pj->damping = damp;
    pj->ApplySpring();
    Ret(r, pj->id);
}
void F_PhysicsJointFrictionCreate(Result r, CInstance* self, CInstance* other, int32_t, RValue* args) {
    Ret(r, -1);
    CPhysicsObject *a, *b;
    if (!JointBodies("physics_joint_friction_create", self, other, args, &a, &b)) return;
    const float s = Physics_CurrentWorld()->scale;
    const float x = Arg_GetFloat(args, 2), y = Arg_GetFloat(args, 3), force = Arg_GetFloat(args, 4),
                torque = Arg_GetFloat(args, 5);
    if (!Finite({x * s, y * s}, "b2IsValid(anchor)")) return;
    // Force and torque are checked one by one with their own texts, so the error tells which of
    // them was bad. Zero is accepted. Neither is scaled; only the anchor is a position.
    if (!Physics_Check(Physics_Usable(force) && force >= 0, "b2IsValid(force) && force >= 0.0f")) return;
    if (!Physics_Check(Physics_Usable(torque) && torque >= 0, "b2IsValid(torque) && torque >= 0.0f")) return;
    b2FrictionJointDef d;
    d.Initialize(a->body, b->body, b2Vec2(x * s, y * s));
    d.maxForce = force;
    d.maxTorque = torque;
    d.collideConnected = Arg_GetBool(args, 6);
    Ret(r, MakeJoint(d));
}
void F_PhysicsJointGearCreate(Result r, CInstance* self, CInstance* other, int32_t, RValue* args) {
    Ret(r, -1);
    const int32_t v1 = Arg_GetInt32(args, 0), v2 = Arg_GetInt32(args, 1);
    CInstance* i1 = ResolveInstance(v1, self, other);
    if (!i1) return Error_Raise("Unable to find instance: %d", v1);
    CInstance* i2 = ResolveInstance(v2, self, other);
    if (!i2) return Error_Raise("Unable to find instance: %d", v2);
    CPhysicsObject* a = Physics_ObjectOf(i1);
    CPhysicsObject* b = Physics_ObjectOf(i2);
    if (!a || !b || !a->body || !b->body) {
        if (Physics_CurrentWorld())
            return Error_Raise("physics_joint_gear_create: An instance does not have an associated physics representation");
        return Error_Raise("%s", kNoWorld);
    }
    // Arguments 2 and 3 are ids of joints that must have been created beforehand, because a gear
    // couples two existing joints.
    PhysicsJoint* j1 = PhysicsJoint_Find(Arg_GetInt32(args, 2));
    PhysicsJoint* j2 = PhysicsJoint_Find(Arg_GetInt32(args, 3));
    if (!j1 || !j2) return Error_Raise("%s", kNoJoint);
    CPhysicsWorld* w = NeedWorld();
    if (!w) return;
    const float ratio = Arg_GetFloat(args, 4);
    auto ok = [](b2Joint* j) { return j->GetType() == e_revoluteJoint || j->GetType() == e_prismaticJoint; };
    // The library can gear only revolute and prismatic joints. Other kinds end the call without an
    // error, and the -1 result is the sole sign that no gear was made.
    if (!ok(j1->joint) || !ok(j2->joint)) return;
    if (!Finite({ratio}, "b2IsValid(ratio)")) return;
    // The library needs each joint to hold the matching gear body, on a
    // body of this world.
    if (!Physics_Check(j1->world == w && j2->world == w && a->body->GetWorld() == &w->world &&
                           b->body->GetWorld() == &w->world && a->body != b->body,
                       "def->bodyA != def->bodyB"))
        return;
    // The gear turns the second body of each joint, which must be dynamic.
    if (!Physics_Check(j1->joint->GetBodyB()->GetType() == b2_dynamicBody, "m_bodyA->m_type == b2_dynamicBody") ||
        !Physics_Check(j2->joint->GetBodyB()->GetType() == b2_dynamicBody, "m_bodyB->m_type == b2_dynamicBody"))
        return;
    // The bodies are woken only now that the checks are behind, as JointBodies does for the other
    // creators.
    a->body->SetAwake(true);
    b->body->SetAwake(true);
    b2GearJointDef d;
    d.bodyA = a->body;
    d.bodyB = b->body;
    d.joint1 = j1->joint;
    d.joint2 = j2->joint;
    d.ratio = ratio;
    // The builtin has no argument for this, so it is fixed here, whereas the other creators read
    // it from their last argument.
    d.collideConnected = false;
    Ret(r, MakeJoint(d));
}
// Works on the joint id alone and looks up neither a world nor a body. An unknown id raises the
// shared joint error, as in the two value builtins below.
void F_PhysicsJointEnableMotor(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    PhysicsJoint* j = PhysicsJoint_Find(Arg_GetInt32(args, 0));
    if (!j) return Error_Raise("%s", kNoJoint);
    j->EnableMotor(Arg_GetBool(args, 1));
}
void F_PhysicsJointGetValue(Result r, CInstance*, CInstance*, int32_t, RValue* args) {
    PhysicsJoint* j = PhysicsJoint_Find(Arg_GetInt32(args, 0));
    const int32_t code = Arg_GetInt32(args, 1);
    if (!j) return Error_Raise("%s", kNoJoint);
    // The code number is not interpreted here; GetValue decides which property it selects and in
    // what unit the answer comes.
    Ret(r, j->GetValue(code));
}
void F_PhysicsJointSetValue(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    PhysicsJoint* j = PhysicsJoint_Find(Arg_GetInt32(args, 0));
    const int32_t code = Arg_GetInt32(args, 1);
    const float v = Arg_GetFloat(args, 2);
    if (!j) return Error_Raise("%s", kNoJoint);
    // Code and value are passed on as given, with no scaling in this handler, so any conversion of
    // lengths or angles has to happen in SetValue.
    j->SetValue(code, v);
}
void F_PhysicsJointDelete(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t id = Arg_GetInt32(args, 0);
    PhysicsJoint* j = PhysicsJoint_Find(id);
    // An unknown id and a joint of another world are ignored without an error, so deleting the
    // same joint twice raises nothing here. The world test keeps one room's code from removing
    // joints that belong to another world.
    if (j && j->world == Physics_CurrentWorld()) PhysicsJoint_Delete(id);
}

// The handlers for the names registered above, except the physics_particle_ ones. The template
// arguments carry meaning: for GetMaterial and SetMaterial they must match friction 0, density 1
// and restitution 2, and for ApplyAt the first is impulse and the second local. A wrong number
// here would compile and act on the wrong property.
const BuiltinImpl kFunctionPhysicsImpls[] = {
    {"physics_world_create", F_PhysicsWorldCreate},
    {"physics_world_gravity", F_PhysicsWorldGravity},
    {"physics_world_update_speed", F_PhysicsWorldUpdateSpeed},
    {"physics_world_update_iterations", F_PhysicsWorldUpdateIterations},
    {"physics_world_draw_debug", F_PhysicsWorldDrawDebug},
    {"physics_pause_enable", F_PhysicsPauseEnable},
    {"physics_fixture_create", F_PhysicsFixtureCreate},
    {"physics_fixture_set_kinematic", F_PhysicsFixtureSetKinematic},
    {"physics_fixture_set_awake", F_PhysicsFixtureSetAwake},
    {"physics_fixture_set_density", F_PhysicsFixtureSetDensity},
    {"physics_fixture_set_restitution", F_PhysicsFixtureSetRestitution},
    {"physics_fixture_set_friction", F_PhysicsFixtureSetFriction},
    {"physics_fixture_set_collision_group", F_PhysicsFixtureSetCollisionGroup},
    {"physics_fixture_set_sensor", F_PhysicsFixtureSetSensor},
    {"physics_fixture_set_linear_damping", F_PhysicsFixtureSetLinearDamping},
    {"physics_fixture_set_angular_damping", F_PhysicsFixtureSetAngularDamping},
    {"physics_fixture_set_circle_shape", F_PhysicsFixtureSetCircleShape},
    {"physics_fixture_set_box_shape", F_PhysicsFixtureSetBoxShape},
    {"physics_fixture_set_edge_shape", F_PhysicsFixtureSetEdgeShape},
    {"physics_fixture_set_polygon_shape", F_PhysicsFixtureSetPolygonShape},
    {"physics_fixture_set_chain_shape", F_PhysicsFixtureSetChainShape},
    {"physics_fixture_add_point", F_PhysicsFixtureAddPoint},
    {"physics_fixture_bind", F_PhysicsFixtureBind},
    {"physics_fixture_bind_ext", F_PhysicsFixtureBindExt},
    {"physics_fixture_delete", F_PhysicsFixtureDelete},
    {"physics_apply_force", ApplyAt<false, false>},
    {"physics_apply_impulse", ApplyAt<true, false>},
    {"physics_apply_angular_impulse", F_PhysicsApplyAngularImpulse},
    {"physics_apply_local_force", ApplyAt<false, true>},
    {"physics_apply_local_impulse", ApplyAt<true, true>},
    {"physics_apply_torque", F_PhysicsApplyTorque},
    {"physics_mass_properties", F_PhysicsMassProperties},
    {"physics_draw_debug", F_PhysicsDrawDebug},
    {"physics_test_overlap", F_PhysicsTestOverlap},
    {"physics_remove_fixture", F_PhysicsRemoveFixture},
    {"physics_get_friction", GetMaterial<0>},
    {"physics_get_density", GetMaterial<1>},
    {"physics_get_restitution", GetMaterial<2>},
    {"physics_set_friction", SetMaterial<0>},
    {"physics_set_density", SetMaterial<1>},
    {"physics_set_restitution", SetMaterial<2>},
    {"physics_joint_distance_create", F_PhysicsJointDistanceCreate},
    {"physics_joint_rope_create", F_PhysicsJointRopeCreate},
    {"physics_joint_revolute_create", F_PhysicsJointRevoluteCreate},
    {"physics_joint_prismatic_create", F_PhysicsJointPrismaticCreate},
    {"physics_joint_pulley_create", F_PhysicsJointPulleyCreate},
    {"physics_joint_wheel_create", F_PhysicsJointWheelCreate},
    {"physics_joint_gear_create", F_PhysicsJointGearCreate},
    {"physics_joint_weld_create", F_PhysicsJointWeldCreate},
    {"physics_joint_friction_create", F_PhysicsJointFrictionCreate},
    {"physics_joint_enable_motor", F_PhysicsJointEnableMotor},
    {"physics_joint_get_value", F_PhysicsJointGetValue},
    {"physics_joint_set_value", F_PhysicsJointSetValue},
    {"physics_joint_delete", F_PhysicsJointDelete},
};

}  // namespace

// Supplies handlers in two steps: the table above, then the soft-body particle and group names,
// which have rows in the registration table but none in this one. A new builtin needs both a
// registration row and a handler entry under exactly the same name.
void Physics_ProvideBuiltins() {
    Builtin_Provide(kFunctionPhysicsImpls);
    PhysicsParticles_ProvideBuiltins();
}
