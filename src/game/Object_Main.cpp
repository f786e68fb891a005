// Object definitions: the object table and its "OBJT" reader, event
// inheritance and collision-event expansion, per-object instance lists, the
// per-event object lists of the step stages and the collision pair set.
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Console.h"
#include "core/Prefault.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "game/Event.h"
#include "game/Object_Class.h"
#include "game/Runner_Form.h"

namespace {
// The lists are never destroyed: a destructor at exit would read all 120 KB
// of them, faulting in pages that most runs never touched. Their storage is
// freed by Object_FreeEventLists.
union EventListStore {
    constexpr EventListStore() : lists() {}
    ~EventListStore() {}
    ObjectEventList lists[15][256];
};
KN_LARGE_ZEROED constinit EventListStore s_eventListStore;
}  // namespace
ObjectEventList (&Object_EventLists)[15][256] = s_eventListStore.lists;

namespace {
std::vector<CObject*> s_objects;  // by index
int32_t s_count = 0;
int32_t s_internal = -1;
CHashMap<uint64_t, char, HashKey_Int64>* s_pairs = nullptr;
bool s_loading = false;  // inside Object_Load

// Loading stays linear in the size of the game file whatever its offsets
// do. Every word of an event table (a type's list offset, a list entry) is
// followed once in the whole chunk, so objects or types pointing at one
// list cannot multiply it; and the event-map entries that loading,
// inheritance and collision expansion make are bounded by a budget that
// grows with the file (an honest game has far fewer).
//
// The words followed are marked in one bit per 4-byte word of the image,
// kept in zero pages fresh from the system: a page of the map is touched
// only when a word it covers is followed, so a big game file whose tables
// are small costs nothing for the rest of its size.
struct WordMap {
    uint8_t* bits = nullptr;  // null: not loading, every word may be followed
    size_t bytes = 0;
    bool mapped = false;
    uint64_t words = 0;

    void Open(uint64_t imageSize) {
        words = imageSize / 4 + 1;
        bytes = size_t((words + 7) / 8);
        void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        mapped = m != MAP_FAILED;
        bits = mapped ? static_cast<uint8_t*>(m) : static_cast<uint8_t*>(std::calloc(bytes, 1));
    }
    void Close() {
        if (bits && mapped) munmap(bits, bytes);
        else std::free(bits);
        bits = nullptr;
        words = 0;
    }
};
WordMap s_wordUsed;
uint64_t s_eventBudget = UINT64_MAX;
bool s_eventBudgetOut = false;

bool ClaimWord(uint64_t offset) {
    // Outside a load every word may be followed; inside one whose map could
    // not be had, none (the load then finds no events rather than too many).
    if (!s_wordUsed.bits) return !s_loading;
    const uint64_t w = offset / 4;
    if (w >= s_wordUsed.words) return false;
    uint8_t& b = s_wordUsed.bits[w / 8];
    const uint8_t bit = uint8_t(1u << (w % 8));
    if (b & bit) return false;
    b |= bit;
    return true;
}

bool SpendEvent() {
    if (s_eventBudget == 0) {
        s_eventBudgetOut = true;
        return false;
    }
    --s_eventBudget;
    return true;
}

int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ListAppend(ObjectInstanceList& l, CInstance* inst) {
    if (l.nodes.Contains(inst)) return;  // one membership per list
    auto* n = new ObjectInstanceNode{nullptr, l.tail, inst};
    if (l.tail) l.tail->next = n;
    else l.head = n;
    l.tail = n;
    l.count++;
    l.nodes.Insert(inst, n);
    if (!l.runStale) l.run.push_back({inst, n});
}
void ListRemove(ObjectInstanceList& l, CInstance* inst) {
    ObjectInstanceNode* const* found = l.nodes.FindValue(inst);
    if (!found) return;
    ObjectInstanceNode* n = *found;
    l.nodes.Delete(inst);
    (n->prev ? n->prev->next : l.head) = n->next;
    (n->next ? n->next->prev : l.tail) = n->prev;
    delete n;
    l.count--;
    l.runStale = true;
    l.removals++;
}
void ListClear(ObjectInstanceList& l) {
    for (ObjectInstanceNode* n = l.head; n;) {
        ObjectInstanceNode* next = n->next;
        delete n;
        n = next;
    }
    l.head = l.tail = nullptr;
    l.count = 0;
    l.nodes.Clear();
    l.run.clear();
    l.runStale = false;
    l.removals++;
}
}  // namespace

// Every definition's instances may enter the collision index.
CObject::CObject(int32_t index) : m_index(index) { m_flags |= OBJ_MAY_INDEX; }

CObject::~CObject() {
    for (CEvent* e : m_ownedEvents) delete e;
    ListClear(m_instances);
    ListClear(m_instancesRecursive);
    VM_FreeMemory(m_pName);
}

void CObject::SetName(const char* name) {
    VM_FreeMemory(m_pName);
    m_pName = (name && *name) ? String_Duplicate(name) : nullptr;
}

bool CObject::LoadFromChunk(const uint8_t* image, uint64_t imageSize, uint64_t rec, int version) {
    FormView v{image, imageSize};
    uint32_t w;
    int32_t i;
    auto flag = [&](uint64_t off, uint32_t bit) {
        if (v.U32(rec + off, &w) && w) m_flags |= bit;
        else m_flags &= ~bit;
    };
    if (v.U32(rec + 4, &w)) {
        if ((w & 0x70000000u) == 0) {
            if (w & 0x80000000u) g_GameForm.objectSpriteMarker = true;
            m_spriteIndex = (int32_t)(w & 0x7FFFFFFFu);
        } else {
            m_spriteIndex = (int32_t)w;
        }
    }
    flag(8, OBJ_VISIBLE);
    flag(12, OBJ_MANAGED);
    if (m_flags & OBJ_MANAGED) g_GameForm.someObjectManaged = true;
    flag(16, OBJ_SOLID);
    if (v.I32(rec + 20, &i)) m_depth = i;
    flag(24, OBJ_PERSISTENT);
    if (v.I32(rec + 28, &i)) m_parentIndex = i;
    if (v.I32(rec + 32, &i)) m_maskIndex = i;
    uint64_t at = rec + 36;
    if (version >= 6) {
        auto f32 = [&](uint64_t off) {
            float f = 0;
            if (v.Has(rec + off, 4)) std::memcpy(&f, image + rec + off, 4);
            return f;
        };
        m_usesPhysics = v.U32(rec + 36, &w) && w;
        m_sensor = v.U32(rec + 40, &w) && w;
        if (v.I32(rec + 44, &i)) m_shapeKind = i;
        m_density = f32(48);
        m_restitution = f32(52);
        if (v.I32(rec + 56, &i)) m_collisionGroup = i;
        m_linearDamping = f32(60);
        m_angularDamping = f32(64);
        if (v.I32(rec + 68, &i)) m_shapePointCount = i;
        if (version >= 9) {
            m_friction = f32(72);
            m_awake = v.U32(rec + 76, &w) && w;
            m_kinematic = v.U32(rec + 80, &w) && w;
            at = rec + 84;
        } else {
            uint32_t bits = 0x3E4CCCCD;
            std::memcpy(&m_friction, &bits, 4);
            m_awake = true;
            m_kinematic = false;
            at = rec + 72;
        }
        // The points must fit in the image; a bad count loads no shape.
        if (m_shapePointCount < 0 || !v.Has(at, 8ull * (uint64_t)m_shapePointCount)) {
            m_shapePointCount = 0;
            return true;
        }
        for (uint64_t w = 0; w < 2ull * (uint64_t)m_shapePointCount; w++)
            if (!ClaimWord(at + 4 * w)) {  // points another object already has
                m_shapePointCount = 0;
                return true;
            }
        m_shapePoints.resize(2 * (size_t)m_shapePointCount);
        if (m_shapePointCount) std::memcpy(m_shapePoints.data(), image + at, 8ull * m_shapePointCount);
        at += 8ull * m_shapePointCount;
    }
    // Event table: per type a list of event records.
    uint32_t types;
    if (!v.U32(at, &types)) return true;
    for (uint32_t t = 0; t < types && v.Has(at + 4 + 4ull * t, 4); t++) {
        if (!ClaimWord(at + 4 + 4ull * t)) break;
        uint32_t list, n;
        v.U32(at + 4 + 4ull * t, &list);
        if (!v.U32(list, &n)) continue;
        for (uint32_t k = 0; k < n && v.Has(list + 4 + 4ull * k, 4); k++) {
            if (!ClaimWord(list + 4 + 4ull * k)) break;
            uint32_t er, sub;
            v.U32(list + 4 + 4ull * k, &er);
            if (!v.U32(er, &sub)) continue;
            if (!SpendEvent()) return false;
            auto* e = new CEvent();
            e->m_owner = m_index;
            int32_t missing = -1;
            const bool whole = e->Load(image, imageSize, er + 4ull, &missing);
            m_ownedEvents.push_back(e);
            if (!whole) {
                Form_Fatal("Error on load\nThe OBJT chunk is damaged: event %u,%u of object %d names code %d, "
                           "outside the %zu units of the CODE chunk\n",
                           t, sub, m_index, missing, g_GameForm.codeOffsets.size());
                return false;
            }
            m_events.Insert(Key((int32_t)t, (int32_t)sub), e);
            MarkEventBit(Key((int32_t)t, (int32_t)sub));
        }
    }
    return true;
}

CEvent* CObject::FindEvent(int32_t type, int32_t subtype) const {
    const uint64_t key = Key(type, subtype);
    if (!MayHaveEvent(key)) return nullptr;
    CEvent* const* e = m_events.FindValue(key);
    return e ? *e : nullptr;
}
bool CObject::HasEvent(int32_t type, int32_t subtype) const {
    const uint64_t key = Key(type, subtype);
    return MayHaveEvent(key) && m_events.Contains(key);
}

void CObject::RebuildEventBits() {
    for (uint64_t& w : m_eventBits) w = 0;
    m_events.ForEach([&](auto& en) { MarkEventBit(en.key); });
}
CEvent* CObject::FindOwnEvent(int32_t type, int32_t subtype) const {
    CEvent* e = FindEvent(type, subtype);
    return e && e->m_owner == m_index ? e : nullptr;
}

void CObject::RemoveInheritedEvents() {
    std::vector<uint64_t> drop;
    m_events.ForEach([&](auto& en) {
        if (!en.value || en.value->m_owner != m_index) drop.push_back(en.key);
    });
    for (uint64_t k : drop) m_events.Delete(k);
    RebuildEventBits();
}

bool CObject::IsDescendantOf(int32_t index) const {
    for (const CObject* p = m_pParent; p; p = p->m_pParent)
        if (p->m_index == index) return true;
    return false;
}

void CObject::AddInstance(CInstance* inst) {
    ListAppend(m_instances, inst);
    for (CObject* o = this; o; o = o->m_pParent) ListAppend(o->m_instancesRecursive, inst);
}
void CObject::RemoveInstance(CInstance* inst) {
    ListRemove(m_instances, inst);
    for (CObject* o = this; o; o = o->m_pParent) ListRemove(o->m_instancesRecursive, inst);
}
void CObject::ClearInstanceLists() {
    ListClear(m_instances);
    ListClear(m_instancesRecursive);
}

void CObject::MarkInCollisionTree() {
    std::vector<CObject*> work{this};
    while (!work.empty()) {
        CObject* o = work.back();
        work.pop_back();
        if (o->m_flags & (OBJ_COLLISION | OBJ_IN_COLLISION_TREE)) continue;
        o->m_flags |= OBJ_IN_COLLISION_TREE;
        o->m_children.ForEach([&](auto& en) { work.push_back(en.value); });
    }
}

void CObject::InheritEvents() {
    for (CObject* a = m_pParent; a; a = a->m_pParent)
        a->m_events.ForEach([&](auto& en) {
            if (!m_events.Contains(en.key) && SpendEvent()) {
                m_events.Insert(en.key, en.value);
                MarkEventBit(en.key);
            }
        });
}

void CObject::ExpandCollisionEvents() {
    if (m_flags & OBJ_EXPANDED) return;
    // Ancestors first, farthest first (parent links form a forest).
    std::vector<CObject*> chain;
    for (CObject* p = m_pParent; p && !(p->m_flags & OBJ_EXPANDED); p = p->m_pParent) chain.push_back(p);
    for (size_t i = chain.size(); i-- > 0;) chain[i]->ExpandCollisionEvents();

    struct Snap {
        CEvent* e;
        CObject* other;
    };
    std::vector<Snap> snap;
    snap.reserve(256);
    m_events.ForEach([&](auto& en) {
        if ((en.key >> 32) != (uint64_t)ev_collision) return;
        CObject* o = Object_Get((int32_t)(uint32_t)en.key);
        if (o && o->m_children.Count() > 0) snap.push_back({en.value, o});
    });
    std::vector<CObject*> work;
    for (const Snap& s : snap) {
        // Depth first through the other object's descendants, in map order;
        // a child already answered keeps its handler and its subtree is skipped.
        work.clear();
        std::vector<CObject*> kids;
        s.other->m_children.ForEach([&](auto& en) { kids.push_back(en.value); });
        for (size_t i = kids.size(); i-- > 0;) work.push_back(kids[i]);
        while (!work.empty()) {
            CObject* c = work.back();
            work.pop_back();
            // Every visit counts against the budget, so many collision
            // events over one large family cannot multiply the walk.
            if (!SpendEvent()) return;
            const uint64_t k = Key(ev_collision, c->m_index);
            if (m_events.Contains(k)) continue;
            m_events.Insert(k, s.e);
            MarkEventBit(k);
            kids.clear();
            c->m_children.ForEach([&](auto& en) { kids.push_back(en.value); });
            for (size_t i = kids.size(); i-- > 0;) work.push_back(kids[i]);
        }
    }
    if (m_pParent)
        m_pParent->m_events.ForEach([&](auto& en) {
            if ((en.key >> 32) != (uint64_t)ev_collision) return;
            if (Object_Exists((int32_t)(uint32_t)en.key) && !m_events.Contains(en.key) && SpendEvent()) {
                m_events.Insert(en.key, en.value);
                MarkEventBit(en.key);
            }
        });
    m_flags |= OBJ_EXPANDED;
}

void Object_InitTable() {
    Object_DeleteAll();
    s_objects.clear();
    s_count = 0;
    s_internal = -1;
}

int32_t Object_Count() { return s_count; }
CObject* Object_Get(int32_t index) {
    return (index >= 0 && (size_t)index < s_objects.size()) ? s_objects[(size_t)index] : nullptr;
}
bool Object_Exists(int32_t index) { return Object_Get(index) != nullptr; }
const char* Object_GetName(int32_t index) {
    CObject* o = Object_Get(index);
    return o ? o->m_pName : "<undefined>";
}
int32_t Object_Find(const char* name) {
    if (!name) return -1;
    for (CObject* o : s_objects)
        if (o && o->m_pName && std::strcmp(o->m_pName, name) == 0) return o->m_index;
    return -1;
}
void Object_GetIndices(std::vector<int32_t>* out) {
    for (CObject* o : s_objects)
        if (o && !(o->m_pName && std::strncmp(o->m_pName, "__ZQInternalObject__", 20) == 0)) out->push_back(o->m_index);
}
int32_t Object_InternalIndex() { return s_internal; }

CEvent* Object_FindEvent(int32_t index, int32_t type, int32_t subtype, int32_t* owner) {
    if (owner) *owner = index;
    CObject* o = Object_Get(index);
    CEvent* e = o ? o->FindEvent(type, subtype) : nullptr;
    if (e && owner) *owner = e->m_owner;
    return e;
}

bool Object_Load(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    FormView p{payload, size}, img{image, imageSize};
    uint32_t n = 0;
    p.U32(0, &n);
    if (size >= 4 && n > (size - 4) / 4) {
        g_pConsole->Output("OBJT chunk names %u records but has room for %u\n", n, (size - 4) / 4);
        return false;
    }
    Object_DeleteAll();
    s_objects.assign(n, nullptr);
    s_count = (int32_t)n;
    const int version = g_GameForm.header.bytecodeVersion;
    s_wordUsed.Open(imageSize);
    s_loading = true;
    s_eventBudget = 65536 + 4ull * imageSize;
    s_eventBudgetOut = false;
    struct Done {
        ~Done() {
            s_wordUsed.Close();
            s_loading = false;
            s_eventBudget = UINT64_MAX;
        }
    } done;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t rec;
        p.U32(4 + 4ull * i, &rec);
        if (!rec || !img.Has(rec, 4)) continue;
        // Every object is named by a text of the string table: a record
        // whose first word is anything else is not where the list says (a
        // moved chunk, a damaged entry) and its other fields are no better.
        uint32_t nameOff = 0;
        img.U32(rec, &nameOff);
        if (!Form_IsStringText(nameOff)) {
            g_pConsole->Output("Object %u: its name is not a text of the game file\n", i);
            return false;
        }
        auto* o = new CObject((int32_t)i);
        const bool loaded = o->LoadFromChunk(image, imageSize, rec, version);
        s_objects[i] = o;
        if (!loaded && !s_eventBudgetOut) return false;  // an event's code is missing: reported
        if (s_eventBudgetOut) break;
        o->SetName(img.Str(nameOff));
    }
    // Parents; a link that would close a loop is refused (the object then
    // has no parent), so every walk up the parents ends.
    for (CObject* o : s_objects) {
        if (!o || o->m_parentIndex < 0 || o->m_parentIndex > 99999) continue;
        CObject* par = Object_Get(o->m_parentIndex);
        if (!par) continue;
        bool loop = false;
        for (CObject* a = par; a; a = a->m_pParent)
            if (a == o) loop = true;
        if (loop) continue;
        o->m_pParent = par;
        par->m_children.Insert(o->m_index, o);
    }
    const int64_t t0 = NowMicros();
    for (CObject* o : s_objects)
        if (o) o->InheritEvents();
    for (CObject* o : s_objects)
        if (o) o->ExpandCollisionEvents();
    g_pStartupConsole->Output("Collision Event time(microsecs)=%ld\n", (long)(NowMicros() - t0));
    if (s_eventBudgetOut) {
        g_pConsole->Output("Object events: more than the game file can hold, the object table is damaged\n");
        return false;
    }
    s_internal = s_count;
    auto* internal = new CObject(s_internal);
    internal->SetName(("__ZQInternalObject__" + std::to_string(s_internal)).c_str());
    s_objects.push_back(internal);
    s_count++;
    return true;
}

bool Object_Prepare() {
    g_pStartupConsole->Output("Preparing %d objects:\n", s_count);
    return true;
}

void Object_Delete(int32_t index) {
    CObject* o = Object_Get(index);
    if (!o) return;
    for (CObject* c : s_objects)
        if (c && c->m_pParent == o) c->m_pParent = nullptr;
    if (o->m_pParent) o->m_pParent->m_children.Delete(o->m_index);
    s_objects[(size_t)index] = nullptr;
    delete o;
}

void Object_DeleteAll() {
    if (s_internal >= 0) Object_Delete(s_internal);
    for (CObject*& o : s_objects) {
        delete o;
        o = nullptr;
    }
    s_objects.clear();
    s_count = 0;
    s_internal = -1;
}

void Object_ClearAllInstanceLists() {
    for (CObject* o : s_objects)
        if (o) o->ClearInstanceLists();
}

void Object_BuildEventLists() {
    // Key events cover every key code the input tables hold (0-255).
    static const int highest[15] = {0, 0, 12, 16, -1, 255, 128, 128, 77, 255, 255, -2, -2, 128, 0};
    for (int type = 0; type < 15; type++) {
        if (highest[type] == -2) continue;
        for (int s = 0; s < 256; s++) Object_EventLists[type][s].count = 0;
    }
    // One pass over each object's own map in ascending object order keeps
    // every list ascending; the cost follows the number of events, not
    // objects times subtypes.
    for (int32_t i = 0; i < s_count; i++) {
        CObject* o = Object_Get(i);
        if (!o) continue;
        o->m_events.ForEach([&](auto& en) {
            const uint64_t type = en.key >> 32, sub = en.key & 0xFFFFFFFFu;
            if (type >= 15 || highest[type] < 0 || sub > (uint64_t)highest[type]) return;
            if (type != (uint64_t)ev_alarm && !(en.value && en.value->m_code)) return;
            ObjectEventList& l = Object_EventLists[type][sub];
            // Storage is kept across rebuilds; it grows geometrically.
            if ((size_t)l.count == l.items.size()) l.items.push_back(i);
            else l.items[(size_t)l.count] = i;
            l.count++;
        });
    }
    CreateColPairs();
}

void Object_FreeEventLists() {
    for (auto& row : Object_EventLists)
        for (ObjectEventList& l : row) {
            l.count = 0;
            std::vector<int32_t>().swap(l.items);
        }
    delete s_pairs;
    s_pairs = nullptr;
}

void CreateColPairs() {
    const int64_t t0 = NowMicros();
    delete s_pairs;
    s_pairs = new CHashMap<uint64_t, char, HashKey_Int64>(8);
    bool physics = false;
    for (CObject* o : s_objects)
        if (o && o->m_usesPhysics) physics = true;
    const bool full = g_GameForm.someObjectManaged || physics || ((g_GameForm.header.functionFlags >> 57) & 1);
    int counted = 0;
    for (CObject* o : s_objects) {
        if (!o) continue;
        bool any = false;
        std::vector<int32_t> others;
        o->m_events.ForEach([&](auto& en) {
            if ((en.key >> 32) == (uint64_t)ev_collision) others.push_back((int32_t)(uint32_t)en.key);
        });
        for (int32_t other : others) {
            o->m_flags |= OBJ_COLLISION;
            any = true;
            CObject* x = Object_Get(other);
            if (!x) continue;
            x->m_flags |= OBJ_COLLISION;
            if (full) {
                const uint32_t a = (uint32_t)o->m_index, b = (uint32_t)other;
                const uint64_t key = a > b ? ((uint64_t)a << 32 | b) : ((uint64_t)b << 32 | a);
                if (!s_pairs->Contains(key)) s_pairs->Insert(key, 1);
            }
        }
        if (full && any) counted++;
    }
    const int64_t us = NowMicros() - t0;
    g_pStartupConsole->Output(
        "CreateColPairs took %lfs %lld usecs for %d object types obj_col_numb=%d physobjcount=%d resizes %d final size %d\n",
        us / 1000 / 1000.0, (long long)us, s_count, 0, counted, 0, s_pairs->Count());
}

bool CollisionPair_Contains(int32_t a, int32_t b) {
    if (!s_pairs) return false;
    const uint32_t x = (uint32_t)a, y = (uint32_t)b;
    return s_pairs->Contains(x > y ? ((uint64_t)x << 32 | y) : ((uint64_t)y << 32 | x));
}
void CollisionPair_Keys(std::vector<uint64_t>* out) {
    out->clear();
    if (s_pairs) s_pairs->ForEach([&](auto& en) { out->push_back(en.key); });
}
int32_t CollisionPair_Count() { return s_pairs ? s_pairs->Count() : 0; }
