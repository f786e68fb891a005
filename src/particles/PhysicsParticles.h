// Soft-body particles of a physics world: single particles and groups
// filled into shapes. Each step finds every particle's neighbours on a grid
// of sorted cell keys and applies, by the particles' flags, pressure and
// contact repulsion, viscosity, powder friction, surface tension, colour
// mixing, spring pairs, elastic shape keeping, rigid groups, barriers and
// static pressure; particles and the world's bodies push each other with
// equal and opposite impulses. Particles are numbered 0..count-1; removing
// some keeps the order of the others, so a group's particles stay one range.
#pragma once
#include <box2d/box2d.h>
#include <algorithm>
#include <cstdint>
#include <vector>

// Particle behaviour bits, as scripts pass them (0 is plain water).
constexpr uint32_t kParticleZombie = 0x2;
constexpr uint32_t kParticleWall = 0x4;
constexpr uint32_t kParticleSpring = 0x8;
constexpr uint32_t kParticleElastic = 0x10;
constexpr uint32_t kParticleViscous = 0x20;
constexpr uint32_t kParticlePowder = 0x40;
constexpr uint32_t kParticleTensile = 0x80;
constexpr uint32_t kParticleColourMixing = 0x100;
constexpr uint32_t kParticleBarrier = 0x400;
constexpr uint32_t kParticleStaticPressure = 0x800;
constexpr uint32_t kParticleRepulsive = 0x2000;
// Group bits.
constexpr uint32_t kGroupRigid = 0x2;

struct PhysicsParticleGroup {
    int32_t first = 0, count = 0;
    uint32_t flags = 0, groupFlags = 0;
    b2Vec2 position{0, 0};  // the group's transform
    float angle = 0;
    b2Vec2 linearVelocity{0, 0};  // rigid groups: their motion as one body
    float angularVelocity = 0;
    float strength = 1;  // elastic and spring stiffness, 0..1
    bool alive = true;
};

// A bond between two particles made when they first touch with the spring or
// barrier flag: its length at that moment, and the flags it was made for.
struct PhysicsParticlePair {
    int32_t a = 0, b = 0;
    float length = 0;
    float strength = 1;
    uint32_t flags = 0;
};

// The definition the group builtins fill; it persists between groups.
struct PhysicsParticleGroupDef {
    uint32_t flags = 0, groupFlags = 0;
    b2Vec2 position{0, 0};
    float angle = 0;
    b2Vec2 linearVelocity{0, 0};
    float angularVelocity = 0;
    uint8_t colour[4] = {0, 0, 0, 0};  // red, green, blue, alpha
    float strength = 1;
    int32_t category = 0;
    enum class Shape { None, Circle, Box, Polygon } shape = Shape::None;
    float radius = 0;        // circle
    b2Vec2 halfExtents{0, 0};  // box
    std::vector<b2Vec2> vertices;  // polygon, at most 8
};

class PhysicsParticleSystem {
public:
    std::vector<uint32_t> flags;
    std::vector<b2Vec2> positions, velocities;
    std::vector<uint32_t> colours;  // red | green << 8 | blue << 16 | alpha << 24
    std::vector<int32_t> categories;
    std::vector<int32_t> groupOf;  // group slot, -1 for none
    std::vector<b2Vec2> restPositions;  // the shape elastic particles return to
    std::vector<uint32_t> bonded;  // spring/barrier bits already paired for
    std::vector<PhysicsParticlePair> pairs;
    std::vector<PhysicsParticleGroup*> groups;  // slots; null when free
    float radius = 1, density = 1, damping = 1, gravityScale = 1;
    int32_t maxCount = 0;  // 0: only the ceiling below
    // However many particles a game asks for, the system holds at most this
    // many (about 100 MB of particle state), so a runaway request fails to
    // create particles instead of exhausting memory.
    static constexpr int32_t kParticleCeiling = 1 << 21;
    // A group shape with more fill-grid cells than this (and than four times
    // the room left) makes no particles rather than walking them all.
    static constexpr double kFillCellLimit = 1 << 24;
    int32_t Capacity() const { return maxCount > 0 ? std::min(maxCount, kParticleCeiling) : kParticleCeiling; }

    ~PhysicsParticleSystem();
    int32_t Count() const { return int32_t(positions.size()); }
    // The new particle's index, or -1 when the system is full.
    int32_t Create(uint32_t flags, b2Vec2 p, b2Vec2 v, uint32_t colour, int32_t category, int32_t group = -1);
    void Destroy(int32_t index);  // marks it a zombie: gone at the next step
    void DestroyInShape(const b2Shape& shape, const b2Transform& xf);
    // Slot of a new group filled from the definition (-1 when nothing could
    // be made).
    int32_t CreateGroup(const PhysicsParticleGroupDef& def);
    void JoinGroups(int32_t a, int32_t b);
    void DestroyGroup(int32_t slot);
    PhysicsParticleGroup* Group(int32_t slot) const;
    float ParticleMass() const { return density * (2 * radius) * (2 * radius); }
    float GroupMass(const PhysicsParticleGroup& g) const { return ParticleMass() * float(g.count); }
    b2Vec2 GroupCentre(const PhysicsParticleGroup& g) const;
    b2Vec2 GroupVelocity(const PhysicsParticleGroup& g) const;
    float GroupInertia(const PhysicsParticleGroup& g) const;
    float GroupAngularVelocity(const PhysicsParticleGroup& g) const;
    // One step of dt seconds in the world.
    void Step(b2World& world, float dt);

    // Interaction range in diameters: beyond the diagonal of the fill grid.
    static constexpr float kRange = 1.5f;

private:
    struct Contact {
        int32_t a, b;
        float weight;  // 1 - distance / range
        b2Vec2 normal;  // from a to b
        bool rigid;  // both in one rigid group: they do not act on each other
    };
    struct Sorted {
        b2Vec2 position;
        uint32_t flags;
        int32_t rigidGroup;  // the particle's group when rigid, else -1
    };
    void RemoveZombies();
    void FindContacts();
    void MakePairs();
    void PairForces(float dt);
    void Pressure(float dt);
    void Repel(float dt);
    void Springs(float dt);
    void Elastic(float dt);
    void MoveRigidGroups(float dt);
    void Barriers(float dt);
    bool StaticPressure(b2Vec2 down);  // false when no particle has the flag
    void PushOutOfFixtures(b2World& world, bool onlyStaticPressure);
    std::vector<std::pair<uint64_t, int32_t>> m_keyed;  // reused grid storage
    std::vector<Sorted> m_sorted;
    std::vector<Contact> m_contacts;
    std::vector<float> m_weights;
    std::vector<uint8_t> m_touching;  // pushed out of a fixture this step
    std::vector<std::pair<float, int32_t>> m_order;  // static-pressure sweep order
    std::vector<b2Fixture*> m_found;
};
