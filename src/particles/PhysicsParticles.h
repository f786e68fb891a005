// Soft-body particles of a physics world: single particles and groups
// filled into shapes, moved by gravity, pushed apart by their neighbours on
// a grid of their diameter, held by wall flags or rigid groups and pushed
// out of the world's fixtures. Particles are numbered 0..count-1; removing
// some keeps the order of the others, so a group's particles stay one range.
#pragma once
#include <box2d/box2d.h>
#include <cstdint>
#include <vector>

constexpr uint32_t kParticleZombie = 0x2;
constexpr uint32_t kParticleWall = 0x4;
constexpr uint32_t kGroupRigid = 0x2;

struct PhysicsParticleGroup {
    int32_t first = 0, count = 0;
    uint32_t flags = 0, groupFlags = 0;
    b2Vec2 position{0, 0};  // the group's transform
    float angle = 0;
    b2Vec2 linearVelocity{0, 0};  // rigid groups: their motion as one body
    float angularVelocity = 0;
    bool alive = true;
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
    std::vector<PhysicsParticleGroup*> groups;  // slots; null when free
    float radius = 1, density = 1, damping = 1, gravityScale = 1;
    int32_t maxCount = 0;  // 0: no limit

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

private:
    void RemoveZombies();
    void Repel(float dt);
    void MoveRigidGroups(float dt);
    void PushOutOfFixtures(b2World& world);
    std::vector<int32_t> m_cellStart, m_cellItems;  // reused grid storage
};
