// A stand-in for object definitions, sprites, collision upkeep and the
// current room, installed into g_InstanceServices for instance tests.
#pragma once
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/MemoryManager.h"
#include "instance/Instance.h"
#include "instance/Instance_Services.h"

// Its address is handed out as a CObject pointer. Objects live in a std::map, whose elements stay
// in place, so these pointers remain valid as more objects are added.
struct FakeObject {
    int32_t index = 0;
    uint32_t flags = 0;
    int32_t sprite = -1;
    int32_t mask = -1;
    int32_t depth = 0;
    int32_t parent = -1;
    std::string name;
    std::vector<CInstance*> walk;  // with-descendants list, null-terminated while walked
};

// The installed functions capture nothing and reach the world through Current(), so only one world
// can be in use at a time. Tests fill it with AddObject and Spawn, then run instance code that
// calls back through g_InstanceServices.
struct FakeWorld {
    std::map<int32_t, FakeObject> objects;
    std::map<int32_t, int32_t> spriteFrames;  // sprite -> frame count
    std::vector<CInstance*> joins;            // object-list membership in joining order
    std::vector<CInstance*> active, deactivated;
    std::vector<CInstance*> owned;
    bool room = true;
    int markDirty = 0;
    int removed = 0;

    static FakeWorld*& Current() {
        static FakeWorld* w = nullptr;
        return w;
    }
    // Valid only for pointers that came from objectFind, which are really FakeObject addresses.
    static FakeObject* Obj(const CObject* o) { return reinterpret_cast<FakeObject*>(const_cast<CObject*>(o)); }

    FakeWorld() {
        MemoryManager::Init();
        Current() = this;
        InstanceServices& s = g_InstanceServices;
        // Starting from a default set keeps services installed by an earlier user from showing
        // through where none is assigned below.
        s = InstanceServices{};
        s.objectFind = [](int32_t i) -> CObject* {
            auto& m = Current()->objects;
            // find, not operator[], so an unknown index gives null instead of adding an object.
            // That is also how the default parent of -1 ends a parent chain.
            auto it = m.find(i);
            return it == m.end() ? nullptr : reinterpret_cast<CObject*>(&it->second);
        };
        s.objectIndex = [](const CObject* o) { return Obj(o)->index; };
        s.objectFlags = [](const CObject* o) { return Obj(o)->flags; };
        s.objectSprite = [](const CObject* o) { return Obj(o)->sprite; };
        s.objectMask = [](const CObject* o) { return Obj(o)->mask; };
        s.objectDepth = [](const CObject* o) { return Obj(o)->depth; };
        s.objectParent = [](const CObject* o) -> CObject* { return s_find(Obj(o)->parent); };
        s.objectName = [](const CObject* o) { return Obj(o)->name.c_str(); };
        s.objectAddInstance = [](CObject*, CInstance* i) {
            auto& j = Current()->joins;
            // Joining twice keeps the first place in the order.
            if (std::find(j.begin(), j.end(), i) == j.end()) j.push_back(i);
        };
        s.objectRemoveInstance = [](CObject*, CInstance* i) {
            auto& j = Current()->joins;
            j.erase(std::remove(j.begin(), j.end(), i), j.end());
        };
        // Builds a fresh snapshot for each walk, so joins and leaves during the walk do not
        // disturb it. Starting another walk of the same object rebuilds the list under the first
        // one.
        s.objectFirstNode = [](CObject* o) -> void* {
            FakeObject* f = Obj(o);
            f->walk.clear();
            for (CInstance* i : Current()->joins)
                if (Instance_IsOfObject(i, f->index) && !(i->m_Instflags & INSTFLAG_OBJECT_CHANGE)) f->walk.push_back(i);
            f->walk.push_back(nullptr);
            return f->walk.data();
        };
        // A node is the address of a slot in walk. The end is a slot holding null, not a null
        // node, so the walker must test nodeInstance before stepping on.
        s.objectNextNode = [](void* n) -> void* { return static_cast<CInstance**>(n) + 1; };
        s.nodeInstance = [](void* n) { return *static_cast<CInstance**>(n); };
        s.spriteExists = [](int32_t sp) { return Current()->spriteFrames.count(sp) != 0; };
        s.spriteFrameCount = [](int32_t sp) {
            auto it = Current()->spriteFrames.find(sp);
            return it == Current()->spriteFrames.end() ? 0 : it->second;
        };
        s.collisionMarkDirty = [](CInstance*) { Current()->markDirty++; };
        s.collisionRemoveInstance = [](CInstance*) { Current()->removed++; };
        s.roomExists = [] { return Current()->room; };
        // Gives only the head; the rest is reached through roomNext, so the links must be rebuilt
        // whenever a list changes.
        s.roomFirstActive = [] { return Current()->active.empty() ? nullptr : Current()->active.front(); };
        s.roomFirstDeactivated = [] {
            return Current()->deactivated.empty() ? nullptr : Current()->deactivated.front();
        };
    }
    static CObject* s_find(int32_t i) { return g_InstanceServices.objectFind(i); }

    // Each instance leaves the id map before it is deleted, since the map would otherwise keep a
    // dangling pointer. The services and Current() go last, so they still work while instances are
    // being destroyed.
    ~FakeWorld() {
        for (CInstance* i : owned) {
            InstanceMap_Remove(i->i_id);
            delete i;
        }
        Instance_ResetChangeLists();
        g_InstanceServices = InstanceServices{};
        Current() = nullptr;
    }

    // Adding an index again overwrites name, parent and flags but keeps the sprite, mask and depth
    // set earlier.
    FakeObject& AddObject(int32_t index, const char* name, int32_t parent = -1, uint32_t flags = 0) {
        FakeObject& o = objects[index];
        o.index = index;
        o.name = name;
        o.parent = parent;
        o.flags = flags;
        return o;
    }

    // Rewrites both links of every entry from the vector's order: in {a, b, c}, b gets next c and
    // previous a, and the outer ends are null.
    static void Relink(std::vector<CInstance*>& v) {
        for (size_t k = 0; k < v.size(); k++) {
            v[k]->roomNext = k + 1 < v.size() ? v[k + 1] : nullptr;
            v[k]->roomPrev = k > 0 ? v[k - 1] : nullptr;
        }
    }
    // The world owns the result and deletes it, so tests must not.
    CInstance* Spawn(int32_t object, int32_t id, float x = 0, float y = 0) {
        CInstance* i = Instance_Create(x, y, id, object, true);
        owned.push_back(i);
        InstanceMap_Insert(i);
        active.push_back(i);
        Relink(active);
        return i;
    }
    // Moving b out of {a, b, c} links a to c directly and places b at the end of the deactivated
    // list. It stays in owned, so it is still freed.
    void MoveToDeactivated(CInstance* i) {
        active.erase(std::remove(active.begin(), active.end(), i), active.end());
        deactivated.push_back(i);
        i->m_Instflags |= INSTFLAG_IN_DEACTIVATED_LIST | INSTFLAG_DEACTIVATED;
        joins.erase(std::remove(joins.begin(), joins.end(), i), joins.end());
        Relink(active);
        Relink(deactivated);
    }
};
