// A room's rigid-body world over the physics library: the pixel/metre scale,
// the sub-stepped update with write-back into instances, the collision
// categories and contact records that become Collision events, fixture
// definitions, instance bodies and the joint registry.
#pragma once
#include <box2d/box2d.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "particles/PhysicsParticles.h"

class CInstance;
class CRoom;

constexpr float kPhysicsPi = 3.1415927f;

// Checks of values bound for the library (PhysicsChecks). The library stops
// the process on its own failed checks, so every value a script can hand it
// is tested first, on the value that would reach it.
//
// A failed check: raised as the runtime error "<expression> " with the text
// of the library's check. Returns cond.
bool Physics_Check(bool cond, const char* expression);
// The largest magnitude of a number on its way to the library (metres,
// kilograms per square metre, newtons, metres per second, radians ...).
// Beyond it the products the solver forms overflow to infinities, then to
// NaN, on which its checks stop.
constexpr float kPhysicsMaxValue = 1.0e9f;
// Finite and within the bound.
inline bool Physics_Usable(float v) { return std::isfinite(v) && std::fabs(v) <= kPhysicsMaxValue; }
inline bool Physics_Usable(b2Vec2 v) { return Physics_Usable(v.x) && Physics_Usable(v.y); }
// Whether the points, welded and wrapped as the library does, make a convex
// polygon of area the library accepts (3 to 8 points).
bool Physics_PolygonUsable(const b2Vec2* points, int32_t count);
// One fixture of a body as the library's mass reset sees it.
struct PhysicsMassPart {
    const b2Shape* shape;
    float density;
};
// The body's fixtures in the library's order (newest first), leaving out
// `skip`; a fixture `changed` counts with `density`.
std::vector<PhysicsMassPart> Physics_MassParts(const b2Body* body, const b2Fixture* skip = nullptr,
                                               const b2Fixture* changed = nullptr, float density = 0);
// Whether the library's mass reset of a dynamic body made of these parts
// passes its checks: polygons of density other than 0 have area, and mass,
// centre and rotational inertia about the centre come out finite with the
// inertia positive (fixedRotation: the inertia is not used).
bool Physics_MassUsable(const std::vector<PhysicsMassPart>& parts, bool fixedRotation);

// ---------------------------------------------------------------------------
// Fixture definitions scripts build and bind to instances.
enum class PhysicsShape : int32_t { None, Circle, Box, Edge, Polygon, Chain };
struct PhysicsShapeCopy;

class CPhysicsFixture {
public:
    float linearDamping = 0, angularDamping = 0;
    bool awake = true;
    bool kinematic = false;
    bool chainLoop = false;
    int32_t id = 0;
    int32_t pointCapacity = 0;
    std::vector<b2Vec2> points;  // metres, in the order given
    PhysicsShape shape = PhysicsShape::None;
    b2FixtureDef def;
    b2CircleShape circle;
    b2PolygonShape polygon;
    b2EdgeShape edge;
    b2ChainShape chain;

    static CPhysicsFixture* Create();
    static CPhysicsFixture* Find(int32_t id);
    static bool Delete(int32_t id);
    static void DeleteAll();

    void SetCircle(float radius);
    void SetBox(float halfWidth, float halfHeight);
    void SetEdge(float x1, float y1, float x2, float y2);
    void SetPolygon();
    void SetChain(bool loop);
    bool AddShapePoint(float x, float y);
    // Builds the polygon or chain from the points; false (error raised) when
    // they cannot make one.
    bool FinaliseShape(CInstance* inst);
    // The shape moved by d metres into `out` (the definition is left as it
    // is), or null with the error raised when the moved shape is one the
    // library would stop on: a coordinate past the bound, an edge or a link
    // of a chain too short.
    const b2Shape* MovedShape(b2Vec2 d, PhysicsShapeCopy* out) const;

private:
    void ClearShape();
};

// Storage for a fixture's shape moved for one bind.
struct PhysicsShapeCopy {
    b2CircleShape circle;
    b2PolygonShape polygon;
    b2EdgeShape edge;
    b2ChainShape chain;
};

// ---------------------------------------------------------------------------
// An instance's body.
class CPhysicsObject {
public:
    b2Body* body = nullptr;
    float offsetX = 0, offsetY = 0;  // pixels
    b2Vec2 previous{0, 0};           // metres
    int32_t category = -1;
    int32_t nextFixtureId = 0;
    std::unordered_map<int32_t, b2Fixture*> fixtures;

    int32_t AddFixture(b2Fixture* f);
    bool RemoveFixture(int32_t id);
    b2Fixture* FindFixture(int32_t id) const;
    void SetPosition(float x, float y);
    void SetRotation(float degrees);
    void SetLinearVelocity(float vx, float vy);
    void SetAngularVelocity(float degreesPerSecond);
    bool SetMassData(float mass, float cx, float cy, float inertia);
    void ApplyForce(b2Vec2 point, b2Vec2 force, bool local);
    void ApplyImpulse(b2Vec2 point, b2Vec2 impulse, bool local);
    void ApplyTorque(float torque);
    void ApplyAngularImpulse(float impulse);
    void DrawDebug(float factor);
};

// ---------------------------------------------------------------------------
// Contacts recorded during a step.
// What the collision variables read of one manifold: its point count and
// its points and normal in world space.
struct PhysicsWorldManifold {
    int32_t pointCount;
    b2Vec2 normal;
    b2Vec2 points[2];
};
struct PhysicsContactRecord {
    int32_t manifoldCount = 0;
    b2Fixture* fixtureA = nullptr;
    b2Fixture* fixtureB = nullptr;
    PhysicsWorldManifold world[8];
    // Only the count and the fixtures need a value: the manifolds are
    // written as they come (a new record is not cleared byte by byte).
    PhysicsContactRecord() {}
};

// Fixture pair (lower address first) -> record index: open addressing in a
// power-of-two table, emptied when the records are, so a contact reported
// again finds its record without a search or an allocation.
class PhysicsContactIndex {
public:
    // The record of the pair, or -1.
    int32_t Find(const void* a, const void* b) const;
    void Insert(const void* a, const void* b, int32_t record);
    // Forgets every pair that names f.
    void Forget(const void* f);
    void Clear();
    size_t Size() const { return m_count; }

private:
    struct Slot {
        const void* a = nullptr;
        const void* b = nullptr;
        int32_t record = kEmpty;
    };
    static constexpr int32_t kEmpty = -1, kGone = -2;
    size_t Home(const void* a, const void* b) const;
    void Grow();
    std::vector<Slot> m_slots;
    size_t m_count = 0, m_taken = 0;  // live pairs; live and forgotten slots
};

struct PhysicsContactStack {
    std::vector<PhysicsContactRecord> items;
    PhysicsContactIndex index;

    void ForgetFixture(const b2Fixture* f);
    void Clear() {
        items.clear();
        index.Clear();
    }
};

class CPhysicsWorld;
class CRunnerContactListener : public b2ContactListener {
public:
    explicit CRunnerContactListener(CPhysicsWorld* w) : m_world(w) {}
    void BeginContact(b2Contact* contact) override;
    void EndContact(b2Contact*) override {}
    void PreSolve(b2Contact*, const b2Manifold*) override {}
    void PostSolve(b2Contact* contact, const b2ContactImpulse* impulses) override;

private:
    CPhysicsWorld* m_world;
};

// Decides pairs from the 32-bit categories of the instances' entries and the
// fixtures' 16-bit group index.
class CRunnerContactFilter : public b2ContactFilter {
public:
    explicit CRunnerContactFilter(CPhysicsWorld* w) : m_world(w) {}
    bool ShouldCollide(b2Fixture* a, b2Fixture* b) override;

private:
    CPhysicsWorld* m_world;
};

class CPhysicsDebugRender : public b2Draw {
public:
    explicit CPhysicsDebugRender(CPhysicsWorld* w) : m_world(w) {}
    void DrawPolygon(const b2Vec2* vertices, int32 count, const b2Color& colour) override;
    void DrawSolidPolygon(const b2Vec2* vertices, int32 count, const b2Color& colour) override;
    void DrawCircle(const b2Vec2& centre, float radius, const b2Color& colour) override;
    void DrawSolidCircle(const b2Vec2& centre, float radius, const b2Vec2& axis, const b2Color& colour) override;
    void DrawSegment(const b2Vec2& p1, const b2Vec2& p2, const b2Color& colour) override;
    void DrawTransform(const b2Transform& xf) override;
    void DrawPoint(const b2Vec2& p, float size, const b2Color& colour) override;

private:
    CPhysicsWorld* m_world;
};

struct PhysicsCategory {
    int32_t object = -1;
    uint64_t categoryBits = 0, maskBits = 0;
};

// ---------------------------------------------------------------------------
class CPhysicsWorld {
public:
    PhysicsContactStack contacts;
    PhysicsContactRecord currentContact;
    bool hasCurrentContact = false;
    b2World world;
    int32_t updateSpeed;
    int32_t iterations = 10;
    float scale;
    bool paused = false;
    PhysicsCategory categories[32];
    PhysicsParticleSystem particles;
    PhysicsParticleGroupDef pendingGroup;

    CPhysicsWorld(int32_t updateSpeed, float scale, b2Vec2 gravity = b2Vec2(0, 10));
    ~CPhysicsWorld();
    CPhysicsWorld(const CPhysicsWorld&) = delete;
    CPhysicsWorld& operator=(const CPhysicsWorld&) = delete;

    void Update(int32_t frameRate, bool followPaths);
    void SetGravity(float x, float y);
    int32_t BindFixture(CPhysicsFixture* fixture, CInstance* inst, bool keepOffset, float ox, float oy);
    void DestroyBody(CPhysicsObject* obj);
    bool TestOverlap(CInstance* self, CInstance* other, float x, float y, float angle);
    int32_t AssignCategory(int32_t object);
    void RefreshFilters();
    void RecordContact(b2Contact* contact);
    void DispatchCollisions();
    int32_t GetCollisionPointCount(CInstance* inst) const;
    bool GetCollisionPoint(CInstance* inst, int32_t index, float* x, float* y) const;
    bool GetCollisionNormal(CInstance* inst, int32_t index, float* x, float* y) const;
    void DrawDebug(uint32_t scriptFlags);
    // One step's length, 1 / update speed: joint values hand it to the
    // library where it asks for an inverse time step, so reaction forces and
    // motor torques read as impulse per step times the step length.
    float StepLength() const;

private:
    CRunnerContactListener m_listener;
    CRunnerContactFilter m_filter;
    CPhysicsDebugRender m_debug;
    void WriteBack();
    void FollowPaths();
};

// The current room's world, or null.
CPhysicsWorld* Physics_CurrentWorld();
CPhysicsObject* Physics_ObjectOf(CInstance* inst);
// The live world that holds the body, or null.
CPhysicsWorld* Physics_WorldOf(const b2Body* body);
// Frees an instance's physics object (joints and body with it).
void Physics_DestroyObject(CInstance* inst);

// ---------------------------------------------------------------------------
// Joints.
struct PhysicsJoint {
    CPhysicsWorld* world = nullptr;
    b2Joint* joint = nullptr;
    int32_t id = 0;
    bool rope = false;               // a distance joint standing for a rope
    float frequency = 0, damping = 0;  // distance, wheel, weld: as scripts gave them

    void EnableMotor(bool on);
    float GetValue(int32_t code) const;
    void SetValue(int32_t code, float value);
    void ApplySpring();
};
PhysicsJoint* PhysicsJoint_Find(int32_t id);
// The stiffness and damping the library's helpers make of a spring's
// frequency and damping ratio between the bodies; false (the check's error
// raised) when the solver could not use them.
bool PhysicsJoint_SpringUsable(b2JointType type, const b2Body* a, const b2Body* b, float frequency, float ratio,
                               float* stiffness, float* damping);
PhysicsJoint* PhysicsJoint_FindByJoint(const b2Joint* j);
PhysicsJoint* PhysicsJoint_Create(CPhysicsWorld* w, const b2JointDef& def);
bool PhysicsJoint_Delete(int32_t id);
// Forgets (and destroys in the library) every registered joint on the body.
void PhysicsJoint_DeleteOnBody(b2Body* body);
// Drops registry entries of joints the library is about to destroy with the
// world.
void PhysicsJoint_ForgetWorld(CPhysicsWorld* w);

// Start-up: room, instance and step hooks.
void Physics_InstallServices();
void Physics_ProvideBuiltins();
void PhysicsParticles_ProvideBuiltins();
