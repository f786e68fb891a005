// The phy_ builtin instance variables (see Physics_Variables.h).
#include "particles/Physics_Variables.h"

#include <climits>
#include <cmath>

#include "core/Error_Raise.h"
#include "core/RValue.h"
#include "instance/Instance.h"
#include "particles/PhysicsWorld_Class.h"
#include "room/Room_Class.h"
#include "game/Object_Class.h"
#include "game/Run_Main.h"
#include "core/ValueText.h"
#include "vm/Variable_Access.h"

namespace {

// Backs the phy_ variables by reading and writing the Box2D body that belongs to an instance. A
// getter converts from world units and radians, and stores undefined when the body, physics object
// or world it needs is absent. A setter passes Writable first, and one that takes a measured
// number also tests it with Physics_Check before the body is changed. Variables that differ only
// by axis or time base share a template. Physics_RegisterVariables ties the script names to these
// pairs.
bool Real(RValue* o, double v) {
    RValue_InitReal(o, v);
    return true;
}
bool Undef(RValue* o) {
    RValue_InitUndefined(o);
    return true;
}
// Null covers both an instance without a physics object and a physics object without a body, so
// getters test a single pointer.
b2Body* BodyOf(CInstance* i) {
    CPhysicsObject* o = Physics_ObjectOf(i);
    return o ? o->body : nullptr;
}
// Per-step speeds are per frame of the game's rate.
double Rate() { return double(Run_TargetRate()); }

// The checks every setter makes; the body, or null when the write stops
// (true in *ok when it still succeeds).
CPhysicsObject* Writable(CInstance* i, bool needsScale, bool* ok) {
    *ok = true;
    // needsScale is passed for values in pixels. A non-null result then guarantees a current
    // world, which is why those setters read its scale without testing again.
    if (needsScale) {
        // Without a room the write is dropped quietly: *ok stays true and the setter reports
        // success.
        if (!g_CurrentRoom) return nullptr;
        if (!Physics_CurrentWorld()) {
            Error_Raise("Can not set any physics properties as physics has not been in this room.");
            *ok = false;
            return nullptr;
        }
    }
    CPhysicsObject* o = Physics_ObjectOf(i);
    if (!o || !o->body) {
        // The instance may be another kind of object, so IsInstanceObject is asked before object
        // is read. An absent name still gives %s a string to print.
        const char* name = IsInstanceObject(i) && i->object && i->object->m_pName ? i->object->m_pName : "";
        Error_Raise("Can not set the physics property for object \"%s\", as physics have not been enabled for this object.",
                    name);
        *ok = false;
        return nullptr;
    }
    return o;
}
// Box2D works in floats, so the value is narrowed before it is tested and the test sees the number
// the body would get.
float F(RValue* v) { return float(RValue_ToReal(v)); }

bool Get_phy_rotation(CInstance* i, int32_t, RValue* o) {
    b2Body* b = BodyOf(i);
    // Box2D keeps angles in radians and does not wrap them: pi / 2 reads as 90, and two full turns
    // read as 720.
    return b ? Real(o, b->GetAngle() * 180.0f / kPhysicsPi) : Undef(o);
}
bool Set_phy_rotation(CInstance* i, int32_t, RValue* v) {
    bool ok;
    CPhysicsObject* p = Writable(i, false, &ok);
    const float d = F(v);
    // The test is made on radians, while SetRotation is given degrees. p comes first in the
    // condition, so nothing is tested for a refused instance.
    if (p && Physics_Check(Physics_Usable(d * kPhysicsPi / 180.0f), "b2IsValid(angle)")) p->SetRotation(d);
    return ok;
}
template <int Axis>
bool Get_phy_position(CInstance* i, int32_t, RValue* o) {
    b2Body* b = BodyOf(i);
    CPhysicsWorld* w = Physics_CurrentWorld();
    if (!b || !w) return Undef(o);
    // scale is world units per pixel, so dividing gives pixels: at scale 0.1 a body at x 3.2 reads
    // 32.
    return Real(o, (Axis == 0 ? b->GetPosition().x : b->GetPosition().y) / w->scale);
}
template <int Axis>
bool Set_phy_position(CInstance* i, int32_t, RValue* v) {
    bool ok;
    CPhysicsObject* p = Writable(i, true, &ok);
    if (!p) return ok;
    // The reverse of the getter: at scale 0.1, 32 pixels become 3.2. SetPosition therefore takes
    // world units, unlike SetRotation with its degrees.
    const float s = Physics_CurrentWorld()->scale, val = F(v) * s;
    if (!Physics_Check(Physics_Usable(val), "b2IsValid(position)")) return false;
    // SetPosition takes both coordinates, so the other axis is read back and passed on; writing
    // only x leaves y where it was.
    const b2Vec2 pos = p->body->GetPosition();
    p->SetPosition(Axis == 0 ? val : pos.x, Axis == 1 ? val : pos.y);
    return true;
}
bool Get_phy_angular_velocity(CInstance* i, int32_t, RValue* o) {
    b2Body* b = BodyOf(i);
    return b ? Real(o, b->GetAngularVelocity() * 180.0f / kPhysicsPi) : Undef(o);
}
bool Set_phy_angular_velocity(CInstance* i, int32_t, RValue* v) {
    bool ok;
    CPhysicsObject* p = Writable(i, false, &ok);
    const float d = F(v);
    // As with rotation, radians per second are tested but degrees per second are handed over.
    if (p && Physics_Check(Physics_Usable(d * kPhysicsPi / 180.0f), "b2IsValid(omega)")) p->SetAngularVelocity(d);
    return ok;
}
// Axis 0/1: linear velocity x/y in pixels per second; PerStep: per frame.
template <int Axis, bool PerStep>
bool Get_phy_velocity(CInstance* i, int32_t, RValue* o) {
    b2Body* b = BodyOf(i);
    CPhysicsWorld* w = Physics_CurrentWorld();
    if (!b || !w) return Undef(o);
    double v = (Axis == 0 ? b->GetLinearVelocity().x : b->GetLinearVelocity().y) / w->scale;
    // Box2D velocity is per second. At scale 0.1 and a rate of 60, a world velocity of 24 is 240
    // pixels per second, or 4 per frame.
    if (PerStep) v /= Rate();
    return Real(o, v);
}
template <int Axis, bool PerStep>
bool Set_phy_velocity(CInstance* i, int32_t, RValue* v) {
    bool ok;
    CPhysicsObject* p = Writable(i, true, &ok);
    if (!p) return ok;
    double val = RValue_ToReal(v) * Physics_CurrentWorld()->scale;
    // Undoes the getter's division: 4 pixels per frame at scale 0.1 and a rate of 60 give 4 * 0.1
    // * 60 = 24. The product stays a double until it is tested.
    if (PerStep) val *= Rate();
    if (!Physics_Check(Physics_Usable(float(val)), "b2IsValid(v)")) return false;
    // Both components are set together, so the one not named by Axis is carried over.
    const b2Vec2 cur = p->body->GetLinearVelocity();
    p->SetLinearVelocity(Axis == 0 ? float(val) : cur.x, Axis == 1 ? float(val) : cur.y);
    return true;
}
template <bool Angular>
bool Get_phy_damping(CInstance* i, int32_t, RValue* o) {
    b2Body* b = BodyOf(i);
    return b ? Real(o, Angular ? b->GetAngularDamping() : b->GetLinearDamping()) : Undef(o);
}
template <bool Angular>
bool Set_phy_damping(CInstance* i, int32_t, RValue* v) {
    bool ok;
    CPhysicsObject* p = Writable(i, false, &ok);
    const float d = F(v);
    // The solver divides by one plus the step times the damping.
    if (!p || !Physics_Check(Physics_Usable(d) && d >= 0.0f, "b2IsValid(damping) && damping >= 0.0f")) return ok && p;
    // d is at least 0 here. With a step of 1/60, a damping of -60 would make the solver's divisor
    // 1 - 1 = 0.
    if (Angular) p->body->SetAngularDamping(d);
    else p->body->SetLinearDamping(d);
    return true;
}
bool Get_phy_bullet(CInstance* i, int32_t, RValue* o) {
    b2Body* b = BodyOf(i);
    return b ? Real(o, b->IsBullet() ? 1 : 0) : Undef(o);
}
bool Set_phy_bullet(CInstance* i, int32_t, RValue* v) {
    bool ok;
    // Values above 0.5 count as true, so 1 switches the flag on and 0.5 switches it off.
    if (CPhysicsObject* p = Writable(i, false, &ok)) p->body->SetBullet(RValue_ToReal(v) > 0.5);
    return ok;
}
bool Get_phy_fixed_rotation(CInstance* i, int32_t, RValue* o) {
    b2Body* b = BodyOf(i);
    return b ? Real(o, b->IsFixedRotation() ? 1 : 0) : Undef(o);
}
bool Set_phy_fixed_rotation(CInstance* i, int32_t, RValue* v) {
    bool ok;
    CPhysicsObject* p = Writable(i, false, &ok);
    if (!p) return ok;
    // Turning rotation back on makes the mass again with the inertia.
    const bool fixed = RValue_ToReal(v) > 0.5;
    // Only a dynamic body has a mass to rebuild, and Box2D rebuilds it only when the flag changes,
    // so other writes skip the test. The mass is judged under the new flag while the body is still
    // unaltered, because Box2D asserts on an inertia that is not positive.
    if (p->body->GetType() == b2_dynamicBody && fixed != p->body->IsFixedRotation() &&
        !Physics_Check(Physics_MassUsable(Physics_MassParts(p->body), fixed), "m_I > 0.0f"))
        return false;
    p->body->SetFixedRotation(fixed);
    return ok;
}
bool Get_phy_active(CInstance* i, int32_t, RValue* o) {
    b2Body* b = BodyOf(i);
    return b ? Real(o, b->IsEnabled() ? 1 : 0) : Undef(o);
}
bool Set_phy_active(CInstance* i, int32_t, RValue* v) {
    bool ok;
    // A disabled body takes no part in collision or movement but keeps its fixtures and settings,
    // so it can be enabled again.
    if (CPhysicsObject* p = Writable(i, false, &ok)) p->body->SetEnabled(RValue_ToReal(v) > 0.5);
    return ok;
}
bool Get_phy_mass(CInstance* i, int32_t, RValue* o) {
    b2Body* b = BodyOf(i);
    return b ? Real(o, b->GetMass()) : Undef(o);
}
bool Get_phy_inertia(CInstance* i, int32_t, RValue* o) {
    b2Body* b = BodyOf(i);
    // This is the inertia about the body's origin in Box2D's own units; scale is not applied.
    return b ? Real(o, b->GetInertia()) : Undef(o);
}
template <int Axis>
bool Get_phy_com(CInstance* i, int32_t, RValue* o) {
    b2Body* b = BodyOf(i);
    CPhysicsWorld* w = Physics_CurrentWorld();
    if (!b || !w) return Undef(o);
    // The world center is the center of mass, which differs from the position when the fixtures
    // are not balanced around the body's origin.
    return Real(o, (Axis == 0 ? b->GetWorldCenter().x : b->GetWorldCenter().y) / w->scale);
}
bool Get_phy_speed(CInstance* i, int32_t, RValue* o) {
    b2Body* b = BodyOf(i);
    CPhysicsWorld* w = Physics_CurrentWorld();
    if (!b || !w) return Undef(o);
    const double r = Rate();
    // Both components become pixels per frame before the root is taken: a world velocity of (18,
    // 24) at scale 0.1 and a rate of 60 gives 3 and 4, so the speed is 5.
    const double vx = b->GetLinearVelocity().x / w->scale / r, vy = b->GetLinearVelocity().y / w->scale / r;
    return Real(o, std::sqrt(vx * vx + vy * vy));
}
template <int Type>
bool Get_phy_type(CInstance* i, int32_t, RValue* o) {
    b2Body* b = BodyOf(i);
    // Box2D numbers static bodies 0, kinematic 1 and dynamic 2. A static body therefore reads 0
    // from both rows that use this getter.
    return b ? Real(o, int(b->GetType()) == Type ? 1 : 0) : Undef(o);
}
bool Get_phy_sleeping(CInstance* i, int32_t, RValue* o) {
    b2Body* b = BodyOf(i);
    return b ? Real(o, b->IsAwake() ? 0 : 1) : Undef(o);
}
template <int Axis>
bool Get_phy_previous(CInstance* i, int32_t, RValue* o) {
    CPhysicsObject* p = Physics_ObjectOf(i);
    CPhysicsWorld* w = Physics_CurrentWorld();
    // previous is held by the physics object and not by the body, so no body is asked for here.
    if (!p || !w) return Undef(o);
    return Real(o, (Axis == 0 ? p->previous.x : p->previous.y) / w->scale);
}
bool Get_phy_collision_points(CInstance* i, int32_t, RValue* o) {
    CPhysicsWorld* w = Physics_CurrentWorld();
    // The count is looked up by instance and needs only the world, so lacking a body does not by
    // itself make this undefined.
    return w ? Real(o, w->GetCollisionPointCount(i)) : Undef(o);
}
// Which: 0 point x, 1 point y, 2 normal x, 3 normal y.
template <int Which>
bool Get_phy_contact(CInstance* i, int32_t index, RValue* o) {
    static const char* const names[] = {"phy_collision_x", "phy_collision_y", "phy_col_normal_x", "phy_col_normal_y"};
    // This is the one getter case that returns false, and it applies only while a room is current.
    if (g_CurrentRoom && index < 0) {
        Error_Raise("Invalid index passed to %s %d", names[Which], index);
        return false;
    }
    CPhysicsWorld* w = Physics_CurrentWorld();
    if (!w) return Undef(o);
    float x, y;
    // Which selects both the lookup and the component: 3 takes the normal, and 3 % 2 = 1 then
    // takes y. x and y have no starting value, so they may be read only when ok is true.
    const bool ok = Which < 2 ? w->GetCollisionPoint(i, index, &x, &y) : w->GetCollisionNormal(i, index, &x, &y);
    // Past the contact's points the value stays unset.
    if (ok) RValue_InitReal(o, (Which % 2 == 0) ? x : y);
    return true;
}

}  // namespace

// Rows with a null setter have no write handler. The template arguments alone tell many rows
// apart, so a swapped one still compiles but changes what scripts see: phy_speed_x needs <0,
// true>, phy_linear_velocity_x needs <0, false>.
void Physics_RegisterVariables() {
    Variable_BuiltIn_Add("phy_rotation", Get_phy_rotation, Set_phy_rotation, false);
    Variable_BuiltIn_Add("phy_position_x", Get_phy_position<0>, Set_phy_position<0>, false);
    Variable_BuiltIn_Add("phy_position_y", Get_phy_position<1>, Set_phy_position<1>, false);
    Variable_BuiltIn_Add("phy_angular_velocity", Get_phy_angular_velocity, Set_phy_angular_velocity, false);
    Variable_BuiltIn_Add("phy_linear_velocity_x", Get_phy_velocity<0, false>, Set_phy_velocity<0, false>, false);
    Variable_BuiltIn_Add("phy_linear_velocity_y", Get_phy_velocity<1, false>, Set_phy_velocity<1, false>, false);
    Variable_BuiltIn_Add("phy_speed_x", Get_phy_velocity<0, true>, Set_phy_velocity<0, true>, false);
    Variable_BuiltIn_Add("phy_speed_y", Get_phy_velocity<1, true>, Set_phy_velocity<1, true>, false);
    Variable_BuiltIn_Add("phy_angular_damping", Get_phy_damping<true>, Set_phy_damping<true>, false);
    Variable_BuiltIn_Add("phy_linear_damping", Get_phy_damping<false>, Set_phy_damping<false>, false);
    Variable_BuiltIn_Add("phy_bullet", Get_phy_bullet, Set_phy_bullet, false);
    Variable_BuiltIn_Add("phy_fixed_rotation", Get_phy_fixed_rotation, Set_phy_fixed_rotation, false);
    Variable_BuiltIn_Add("phy_active", Get_phy_active, Set_phy_active, false);
    Variable_BuiltIn_Add("phy_mass", Get_phy_mass, nullptr, false);
    Variable_BuiltIn_Add("phy_inertia", Get_phy_inertia, nullptr, false);
    Variable_BuiltIn_Add("phy_com_x", Get_phy_com<0>, nullptr, false);
    Variable_BuiltIn_Add("phy_com_y", Get_phy_com<1>, nullptr, false);
    Variable_BuiltIn_Add("phy_speed", Get_phy_speed, nullptr, false);
    Variable_BuiltIn_Add("phy_dynamic", Get_phy_type<2>, nullptr, false);
    Variable_BuiltIn_Add("phy_kinematic", Get_phy_type<1>, nullptr, false);
    Variable_BuiltIn_Add("phy_sleeping", Get_phy_sleeping, nullptr, false);
    Variable_BuiltIn_Add("phy_position_xprevious", Get_phy_previous<0>, nullptr, false);
    Variable_BuiltIn_Add("phy_position_yprevious", Get_phy_previous<1>, nullptr, false);
    Variable_BuiltIn_Add("phy_collision_points", Get_phy_collision_points, nullptr, false);
    Variable_BuiltIn_Add("phy_collision_x", Get_phy_contact<0>, nullptr, false);
    Variable_BuiltIn_Add("phy_collision_y", Get_phy_contact<1>, nullptr, false);
    Variable_BuiltIn_Add("phy_col_normal_x", Get_phy_contact<2>, nullptr, false);
    Variable_BuiltIn_Add("phy_col_normal_y", Get_phy_contact<3>, nullptr, false);
}
