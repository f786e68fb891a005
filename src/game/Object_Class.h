// Object definitions: the object table, the "OBJT" reader, event inheritance,
// collision-event expansion, per-object instance lists, the per-event object
// lists of the step stages and the collision pair set.
#pragma once
#include <cstdint>
#include <vector>

#include "core/Hash.h"

struct CEvent;
class CInstance;

// Event map keys (type << 32 | subtype): the upper half of the key times the
// 64-bit golden ratio, plus one.
struct HashKey_Int64 {
    static uint32_t Hash(uint64_t k) { return (uint32_t)((k * 0x9E3779B97F4A7C55ull) >> 32) + 1u; }
    static bool Equal(uint64_t a, uint64_t b) { return a == b; }
};

enum ObjectFlags : uint32_t {
    OBJ_SOLID = 0x1, OBJ_VISIBLE = 0x2, OBJ_PERSISTENT = 0x4, OBJ_COLLISION = 0x8, OBJ_MAY_INDEX = 0x10,
    OBJ_IN_COLLISION_TREE = 0x20, OBJ_EXPANDED = 0x40, OBJ_MANAGED = 0x80,
};

struct ObjectInstanceNode {
    ObjectInstanceNode* next;
    ObjectInstanceNode* prev;
    CInstance* inst;
};
struct ObjectInstanceList {
    ObjectInstanceNode* head = nullptr;
    ObjectInstanceNode* tail = nullptr;
    int32_t count = 0;
    // Node by instance, so leaving a list costs one probe however long it is.
    CHashMap<CInstance*, ObjectInstanceNode*> nodes{8};
    // The list in order as one contiguous run, for the stage walks. Appends
    // extend it; a removal only marks it stale (rebuilt by the next walk), so
    // mass destruction stays linear. `removals` counts every removal and
    // clear, so a walk notices when the run it holds no longer mirrors the
    // links.
    struct Entry {
        CInstance* inst;
        ObjectInstanceNode* node;
    };
    std::vector<Entry> run;
    bool runStale = false;
    uint64_t removals = 0;
    // Brings `run` back in step with the links when a removal left it stale.
    void Refresh() {
        if (!runStale) return;
        run.clear();
        for (ObjectInstanceNode* n = head; n; n = n->next) run.push_back({n->inst, n});
        runStale = false;
    }
};

class CObject {
public:
    explicit CObject(int32_t index);
    ~CObject();
    CObject(const CObject&) = delete;
    CObject& operator=(const CObject&) = delete;

    static uint64_t Key(int32_t type, int32_t subtype) { return ((uint64_t)(uint32_t)type << 32) | (uint32_t)subtype; }

    bool LoadFromChunk(const uint8_t* image, uint64_t imageSize, uint64_t record, int formatVersion);
    void SetName(const char* name);
    CEvent* FindEvent(int32_t type, int32_t subtype) const;
    bool HasEvent(int32_t type, int32_t subtype) const;
    CEvent* FindOwnEvent(int32_t type, int32_t subtype) const;
    void RemoveInheritedEvents();
    bool IsDescendantOf(int32_t index) const;
    void AddInstance(CInstance* inst);
    void RemoveInstance(CInstance* inst);
    void ClearInstanceLists();
    void MarkInCollisionTree();
    void InheritEvents();
    void ExpandCollisionEvents();

    char* m_pName = nullptr;
    CObject* m_pParent = nullptr;
    CHashMap<int32_t, CObject*> m_children{4};
    CHashMap<uint64_t, CEvent*, HashKey_Int64> m_events{8};
    // One bit per (type, subtype) pair below 15 x 256 that m_events holds,
    // so that asking for an event the object lacks (every instance, every
    // step stage and draw pass) is one bit test instead of a map probe.
    // Every change of m_events goes through MarkEventBit or RebuildEventBits.
    uint64_t m_eventBits[15 * 256 / 64] = {};
    static bool InEventBits(uint64_t key) { return (key >> 32) < 15 && (key & 0xFFFFFFFFu) < 256; }
    static uint32_t EventBit(uint64_t key) { return (uint32_t)(key >> 32) * 256u + (uint32_t)key; }
    void MarkEventBit(uint64_t key) {
        if (InEventBits(key)) m_eventBits[EventBit(key) >> 6] |= 1ull << (EventBit(key) & 63);
    }
    void RebuildEventBits();
    // False when the object surely has no such event (true: ask m_events).
    bool MayHaveEvent(uint64_t key) const {
        return !InEventBits(key) || ((m_eventBits[EventBit(key) >> 6] >> (EventBit(key) & 63)) & 1);
    }
    std::vector<int32_t> m_shapePoints;  // x, y pairs
    bool m_usesPhysics = false, m_sensor = false, m_awake = false, m_kinematic = false;
    int32_t m_shapeKind = 0, m_collisionGroup = 0;
    float m_density = 0, m_restitution = 0, m_linearDamping = 0, m_angularDamping = 0, m_friction = 0;
    int32_t m_shapePointCount = 0;
    ObjectInstanceList m_instances;          // own
    ObjectInstanceList m_instancesRecursive; // with descendants
    uint32_t m_flags = OBJ_VISIBLE;
    int32_t m_spriteIndex = -1;
    int32_t m_depth = 0;
    int32_t m_parentIndex = -1;
    int32_t m_maskIndex = -1;
    int32_t m_index;
    std::vector<CEvent*> m_ownedEvents;  // the records this object defines
};

void Object_InitTable();
bool Object_Load(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);
int32_t Object_Count();
CObject* Object_Get(int32_t index);
bool Object_Exists(int32_t index);
const char* Object_GetName(int32_t index);  // null for a nameless object, "<undefined>" for none
int32_t Object_Find(const char* name);
void Object_GetIndices(std::vector<int32_t>* out);
int32_t Object_InternalIndex();
bool Object_Prepare();
CEvent* Object_FindEvent(int32_t index, int32_t type, int32_t subtype, int32_t* owner);
void Object_Delete(int32_t index);
void Object_DeleteAll();
void Object_ClearAllInstanceLists();

// Objects answering (type, subtype), ascending; built when the game begins.
struct ObjectEventList {
    int32_t count = 0;
    std::vector<int32_t> items;
};
extern ObjectEventList (&Object_EventLists)[15][256];
void Object_BuildEventLists();
void Object_FreeEventLists();
void CreateColPairs();
bool CollisionPair_Contains(int32_t a, int32_t b);
// The pair keys ((higher << 32) | lower) in the set's order.
void CollisionPair_Keys(std::vector<uint64_t>* out);
int32_t CollisionPair_Count();
