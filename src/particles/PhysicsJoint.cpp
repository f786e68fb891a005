// The joint registry: ids scripts hold for library joints, the value codes
// read and written on them, and deletion with their bodies or worlds.
#include <cmath>
#include <map>

#include "core/Error_Raise.h"
#include "particles/PhysicsWorld_Class.h"

namespace {
// Owns the records only. The b2Joint inside each belongs to its library world, so deleting one
// takes both DestroyJoint and an erase here.
std::map<int32_t, std::unique_ptr<PhysicsJoint>> s_joints;
// Never wound back, so the id of a deleted joint finds nothing instead of a newer joint.
int32_t s_nextJointId = 1;

// A sleeping body is not simulated, so a changed motor would show no effect until something else
// woke it.
void WakeBoth(b2Joint* j) {
    j->GetBodyA()->SetAwake(true);
    j->GetBodyB()->SetAwake(true);
}
}  // namespace

PhysicsJoint* PhysicsJoint_Find(int32_t id) {
    auto it = s_joints.find(id);
    return it == s_joints.end() ? nullptr : it->second.get();
}

// Walks the whole registry and compares addresses only; j itself is not read. The cost grows with
// the number of joints in all worlds together.
PhysicsJoint* PhysicsJoint_FindByJoint(const b2Joint* j) {
    for (auto& [id, pj] : s_joints)
        if (pj->joint == j) return pj.get();
    return nullptr;
}

// Fills in the world, the joint and the id and nothing else. Whether the joint is a rope, and its
// frequency and damping, are left for the caller to set on the record returned. The registry keeps
// ownership.
PhysicsJoint* PhysicsJoint_Create(CPhysicsWorld* w, const b2JointDef& def) {
    b2Joint* j = w->world.CreateJoint(&def);
    auto pj = std::make_unique<PhysicsJoint>();
    pj->world = w;
    pj->joint = j;
    pj->id = s_nextJointId++;
    PhysicsJoint* raw = pj.get();
    s_joints[raw->id] = std::move(pj);
    return raw;
}

bool PhysicsJoint_Delete(int32_t id) {
    auto it = s_joints.find(id);
    if (it == s_joints.end()) return false;
    // The record leaves the registry first but is kept alive here, because its joint and world are
    // still needed for the gear search and for the final DestroyJoint.
    std::unique_ptr<PhysicsJoint> pj = std::move(it->second);
    s_joints.erase(it);
    // A gear on this joint goes first: the library would leave it pointing
    // at the freed joint.
    if (pj->joint->GetType() == e_revoluteJoint || pj->joint->GetType() == e_prismaticJoint) {
        // Only revolute and prismatic joints can carry a gear, so other kinds skip this walk. The
        // iterator is renewed from erase, as the erased one is no longer valid.
        for (auto g = s_joints.begin(); g != s_joints.end();) {
            b2Joint* gj = g->second->joint;
            if (gj->GetType() == e_gearJoint && (static_cast<b2GearJoint*>(gj)->GetJoint1() == pj->joint ||
                                                  static_cast<b2GearJoint*>(gj)->GetJoint2() == pj->joint)) {
                g->second->world->world.DestroyJoint(gj);
                g = s_joints.erase(g);
            } else ++g;
        }
    }
    pj->world->world.DestroyJoint(pj->joint);
    return true;
}

// Ids are collected before anything is deleted, because each deletion unlinks an edge from the
// list being walked. If joint 4 carries gear 7 and both touch the body, deleting 4 may take 7 with
// it; the later call for 7 then finds nothing and returns false. Joints without a record are
// passed over.
void PhysicsJoint_DeleteOnBody(b2Body* body) {
    std::vector<int32_t> ids;
    for (b2JointEdge* e = body->GetJointList(); e; e = e->next)
        if (PhysicsJoint* pj = PhysicsJoint_FindByJoint(e->joint)) ids.push_back(pj->id);
    for (int32_t id : ids) PhysicsJoint_Delete(id);
}

// Drops the records without calling DestroyJoint, which suits a world that takes its joints with
// it when it goes. Ids held for them then find nothing.
void PhysicsJoint_ForgetWorld(CPhysicsWorld* w) {
    for (auto it = s_joints.begin(); it != s_joints.end();)
        if (it->second->world == w) it = s_joints.erase(it);
        else ++it;
}

// Joints without a motor are left alone and not woken. The type test is also what makes each
// static_cast valid.
void PhysicsJoint::EnableMotor(bool on) {
    switch (joint->GetType()) {
        case e_revoluteJoint:
            WakeBoth(joint);
            static_cast<b2RevoluteJoint*>(joint)->EnableMotor(on);
            break;
        case e_prismaticJoint:
            WakeBoth(joint);
            static_cast<b2PrismaticJoint*>(joint)->EnableMotor(on);
            break;
        case e_wheelJoint:
            WakeBoth(joint);
            static_cast<b2WheelJoint*>(joint)->EnableMotor(on);
            break;
        default:
            break;
    }
}

bool PhysicsJoint_SpringUsable(b2JointType type, const b2Body* a, const b2Body* b, float frequency, float ratio,
                               float* stiffness, float* damping) {
    float k = 0, d = 0;
    // A weld resists turning, so its spring is worked out from the inertias; the other kinds use
    // the masses.
    if (type == e_weldJoint) b2AngularStiffness(k, d, frequency, ratio, a, b);
    else b2LinearStiffness(k, d, frequency, ratio, a, b);
    if (stiffness) *stiffness = k;
    if (damping) *damping = d;
    // The solver multiplies the stiffness by the joint's error and the step
    // before dividing again: past the bound that product overflows.
    constexpr float kMost = 1.0e20f;
    return Physics_Check(std::isfinite(k) && std::isfinite(d) && std::fabs(k) <= kMost && std::fabs(d) <= kMost,
                         "b2IsValid(stiffness) && b2IsValid(damping)");
}

// Derives the library's values again from the stored frequency and damping, so it has to run after
// either changes. A rope has no spring here and is skipped. If the check fails, the joint keeps
// its old values.
void PhysicsJoint::ApplySpring() {
    const b2JointType t = joint->GetType();
    if (t == e_distanceJoint && rope) return;
    if (t != e_distanceJoint && t != e_wheelJoint && t != e_weldJoint) return;
    float stiffness = 0, damp = 0;
    if (!PhysicsJoint_SpringUsable(t, joint->GetBodyA(), joint->GetBodyB(), frequency, damping, &stiffness, &damp)) return;
    switch (t) {
        case e_distanceJoint:
            static_cast<b2DistanceJoint*>(joint)->SetStiffness(stiffness);
            static_cast<b2DistanceJoint*>(joint)->SetDamping(damp);
            break;
        case e_wheelJoint:
            static_cast<b2WheelJoint*>(joint)->SetStiffness(stiffness);
            static_cast<b2WheelJoint*>(joint)->SetDamping(damp);
            break;
        case e_weldJoint:
            static_cast<b2WeldJoint*>(joint)->SetStiffness(stiffness);
            static_cast<b2WeldJoint*>(joint)->SetDamping(damp);
            break;
        default:
            break;
    }
}

// Positions and lengths are divided by the scale: 2 in the world at scale 0.1 is reported as 20.
// An unknown code, or one that does not fit the kind of joint, gives 0.
float PhysicsJoint::GetValue(int32_t code) const {
    const float s = world->scale;
    const float inv = world->StepLength();
    const b2JointType t = joint->GetType();
    // Ropes and plain distance joints share one library type, and the rope flag tells them apart:
    // codes 15, 17 and 18 answer for the plain kind, code 22 for ropes.
    const bool dist = t == e_distanceJoint && !rope, isRope = t == e_distanceJoint && rope;
    switch (code) {
        case 0: return joint->GetAnchorA().x / s;
        case 1: return joint->GetAnchorA().y / s;
        case 2: return joint->GetAnchorB().x / s;
        case 3: return joint->GetAnchorB().y / s;
        case 4: return joint->GetReactionForce(inv).x;
        case 5: return joint->GetReactionForce(inv).y;
        case 6: return joint->GetReactionTorque(inv);
        // Speeds are returned as the library holds them, neither divided by the scale nor turned
        // into degrees.
        case 7:
            if (t == e_revoluteJoint) return static_cast<b2RevoluteJoint*>(joint)->GetMotorSpeed();
            if (t == e_prismaticJoint) return static_cast<b2PrismaticJoint*>(joint)->GetMotorSpeed();
            if (t == e_wheelJoint) return static_cast<b2WheelJoint*>(joint)->GetMotorSpeed();
            return 0;
        // Radians, unlike the limits under codes 19 and 20, which are in degrees. For a weld it is
        // the fixed reference angle, not the current one.
        case 8:
            if (t == e_revoluteJoint) return static_cast<b2RevoluteJoint*>(joint)->GetJointAngle();
            if (t == e_weldJoint) return static_cast<b2WeldJoint*>(joint)->GetReferenceAngle();
            return 0;
        case 9:
            if (t == e_revoluteJoint) return static_cast<b2RevoluteJoint*>(joint)->GetMotorTorque(inv);
            if (t == e_wheelJoint) return static_cast<b2WheelJoint*>(joint)->GetMotorTorque(inv);
            return 0;
        case 10:
            if (t == e_revoluteJoint) return static_cast<b2RevoluteJoint*>(joint)->GetMaxMotorTorque();
            if (t == e_wheelJoint) return static_cast<b2WheelJoint*>(joint)->GetMaxMotorTorque();
            return 0;
        // The distance moved is divided by the scale, but the speed under code 12 is not.
        case 11:
            if (t == e_prismaticJoint) return static_cast<b2PrismaticJoint*>(joint)->GetJointTranslation() / s;
            if (t == e_wheelJoint) return static_cast<b2WheelJoint*>(joint)->GetJointTranslation() / s;
            return 0;
        case 12:
            if (t == e_prismaticJoint) return static_cast<b2PrismaticJoint*>(joint)->GetJointSpeed();
            if (t == e_wheelJoint) return static_cast<b2WheelJoint*>(joint)->GetJointLinearSpeed();
            return 0;
        case 13: return t == e_prismaticJoint ? static_cast<b2PrismaticJoint*>(joint)->GetMotorForce(inv) : 0;
        case 14: return t == e_prismaticJoint ? static_cast<b2PrismaticJoint*>(joint)->GetMaxMotorForce() : 0;
        case 15:
            if (dist) return static_cast<b2DistanceJoint*>(joint)->GetLength() / s;
            if (t == e_pulleyJoint) return static_cast<b2PulleyJoint*>(joint)->GetLengthA() / s;
            return 0;
        case 16: return t == e_pulleyJoint ? static_cast<b2PulleyJoint*>(joint)->GetLengthB() / s : 0;
        // Reads the stored ratio, and code 18 the stored frequency, so a script gets back what was
        // set and not the derived stiffness.
        case 17: return (dist || t == e_wheelJoint || t == e_weldJoint) ? damping : 0;
        case 18: return (dist || t == e_wheelJoint || t == e_weldJoint) ? frequency : 0;
        case 19:
            return t == e_revoluteJoint ? static_cast<b2RevoluteJoint*>(joint)->GetLowerLimit() * 180.0f / kPhysicsPi : 0;
        case 20:
            return t == e_revoluteJoint ? static_cast<b2RevoluteJoint*>(joint)->GetUpperLimit() * 180.0f / kPhysicsPi : 0;
        case 21: return t == e_revoluteJoint && static_cast<b2RevoluteJoint*>(joint)->IsLimitEnabled() ? 1 : 0;
        case 22: return isRope ? static_cast<b2DistanceJoint*>(joint)->GetMaxLength() / s : 0;
        case 23: return t == e_frictionJoint ? static_cast<b2FrictionJoint*>(joint)->GetMaxTorque() : 0;
        case 24: return t == e_frictionJoint ? static_cast<b2FrictionJoint*>(joint)->GetMaxForce() : 0;
        default: return 0;
    }
}

// Uses the code numbers of GetValue. Codes 0 to 6, 8, 9, 11 to 13 and 16 can only be read, so
// setting them does nothing.
void PhysicsJoint::SetValue(int32_t code, float v) {
    const float s = world->scale;
    const b2JointType t = joint->GetType();
    const bool dist = t == e_distanceJoint && !rope, isRope = t == e_distanceJoint && rope;
    switch (code) {
        case 7:
            // The kind is tested before the value, so a bad number sent to a joint without a motor
            // raises no error.
            if (t != e_revoluteJoint && t != e_prismaticJoint && t != e_wheelJoint) return;
            if (!Physics_Check(Physics_Usable(v), "b2IsValid(speed)")) return;
            WakeBoth(joint);
            if (t == e_revoluteJoint) static_cast<b2RevoluteJoint*>(joint)->SetMotorSpeed(v);
            if (t == e_prismaticJoint) static_cast<b2PrismaticJoint*>(joint)->SetMotorSpeed(v);
            if (t == e_wheelJoint) static_cast<b2WheelJoint*>(joint)->SetMotorSpeed(v);
            return;
        case 10:
            if ((t == e_revoluteJoint || t == e_wheelJoint) && !Physics_Check(Physics_Usable(v), "b2IsValid(torque)"))
                return;
            if (t == e_revoluteJoint) static_cast<b2RevoluteJoint*>(joint)->SetMaxMotorTorque(v);
            if (t == e_wheelJoint) static_cast<b2WheelJoint*>(joint)->SetMaxMotorTorque(v);
            return;
        case 14:
            if (t == e_prismaticJoint && Physics_Check(Physics_Usable(v), "b2IsValid(force)"))
                static_cast<b2PrismaticJoint*>(joint)->SetMaxMotorForce(v);
            return;
        case 15:
            // The product is tested because that is what reaches the library: 50 at scale 0.1
            // arrives as 5.
            if (dist && Physics_Check(Physics_Usable(v * s), "b2IsValid(length)"))
                static_cast<b2DistanceJoint*>(joint)->SetLength(v * s);
            return;
        case 17:
        case 18:
            if (!dist && t != e_wheelJoint && t != e_weldJoint) return;
            if (!Physics_Check(Physics_Usable(v), "b2IsValid(value)")) return;
            // Tries the new value together with the stored other one before saving it, so a
            // refusal leaves both fields and the joint as they were.
            if (!PhysicsJoint_SpringUsable(t, joint->GetBodyA(), joint->GetBodyB(), code == 18 ? v : frequency,
                                           code == 17 ? v : damping, nullptr, nullptr))
                return;
            (code == 17 ? damping : frequency) = v;
            // Both library values are set again, because the damping depends on the frequency as
            // well as on the ratio.
            ApplySpring();
            return;
        case 19:
        case 20: {
            if (t != e_revoluteJoint) return;
            auto* r = static_cast<b2RevoluteJoint*>(joint);
            // Only one limit changes and the other is read back from the joint, so the order of
            // two calls matters. Going from 0..45 to 60..90 degrees, a lower limit of 60 is
            // refused while the upper is 45; the upper has to be set first.
            const float lo = code == 19 ? v * kPhysicsPi / 180.0f : r->GetLowerLimit();
            const float hi = code == 20 ? v * kPhysicsPi / 180.0f : r->GetUpperLimit();
            if (Physics_Check(Physics_Usable(lo) && Physics_Usable(hi), "b2IsValid(value)") &&
                Physics_Check(lo <= hi, "lower <= upper"))
                r->SetLimits(lo, hi);
            return;
        }
        case 21:
            // The number serves as a switch: 1 turns the limit on, while 0, 0.5 and NaN turn it
            // off.
            if (t == e_revoluteJoint) static_cast<b2RevoluteJoint*>(joint)->EnableLimit(v > 0.5f);
            return;
        case 22:
            if (isRope && Physics_Check(Physics_Usable(v * s), "b2IsValid(length)"))
                static_cast<b2DistanceJoint*>(joint)->SetMaxLength(v * s);
            return;
        case 23:
            // The library also insists that a friction limit is not negative, so the sign is
            // tested here and under code 24.
            if (t == e_frictionJoint && Physics_Check(Physics_Usable(v) && v >= 0, "b2IsValid(torque) && torque >= 0.0f"))
                static_cast<b2FrictionJoint*>(joint)->SetMaxTorque(v);
            return;
        case 24:
            if (t == e_frictionJoint && Physics_Check(Physics_Usable(v) && v >= 0, "b2IsValid(force) && force >= 0.0f"))
                static_cast<b2FrictionJoint*>(joint)->SetMaxForce(v);
            return;
        default:
            return;
    }
}
