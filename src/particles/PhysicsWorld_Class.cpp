// The room's physics world: creation with its room, the per-frame update
// (path following, sub-steps, write-back, Collision events), collision
// categories and contact records, debug drawing and the start-up hooks.
#include "particles/PhysicsWorld_Class.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/ObjectBase.h"
#include "graphics/Graphics_Draw.h"
#include "instance/Instance.h"
#include "instance/Instance_Services.h"
#include "room/Room_Class.h"
#include "game/Event.h"
#include "game/Object_Class.h"
#include "game/Run_Event.h"
#include "game/Run_Main.h"
#include "game/Runner_Form.h"
#include "vm/VM_DebugStage.h"

// ---------------------------------------------------------------------------
// Lookups

CPhysicsWorld* Physics_CurrentWorld() { return g_CurrentRoom ? static_cast<CPhysicsWorld*>(g_CurrentRoom->world) : nullptr; }

// Self may be a struct or the global object when a script runs outside an
// instance: only instances have bodies.
CPhysicsObject* Physics_ObjectOf(CInstance* inst) {
    if (!IsInstanceObject(inst)) return nullptr;
    return static_cast<CPhysicsObject*>(inst->physicsBody);
}

namespace {

CInstance* InstanceOf(const b2Body* b) {
    return b ? reinterpret_cast<CInstance*>(const_cast<b2Body*>(b)->GetUserData().pointer) : nullptr;
}

void Wake(b2Body* b) {
    b->SetAwake(true);  // also zeroes the sleep time
}

// Destroys the body's fixtures' records in the current world before the
// library frees them.
void ForgetBodyFixtures(CPhysicsWorld* w, b2Body* b) {
    // Clears the fixture pointers instead of dropping the records, because the contact index
    // refers to records by position. currentContact needs its own pass: DispatchCollisions has
    // already taken it off the stack while its events run.
    if (!w) return;
    for (b2Fixture* f = b->GetFixtureList(); f; f = f->GetNext()) w->contacts.ForgetFixture(f);
    if (w->hasCurrentContact) {
        if (w->currentContact.fixtureA && w->currentContact.fixtureA->GetBody() == b) w->currentContact.fixtureA = nullptr;
        if (w->currentContact.fixtureB && w->currentContact.fixtureB->GetBody() == b) w->currentContact.fixtureB = nullptr;
    }
}

}  // namespace

namespace {
std::vector<CPhysicsWorld*> s_worlds;  // every live world
}  // namespace

CPhysicsWorld* Physics_WorldOf(const b2Body* b) {
    if (!b) return nullptr;
    for (CPhysicsWorld* w : s_worlds)
        if (&w->world == b->GetWorld()) return w;
    return nullptr;
}

// Takes the object off the instance first, so lookups made during the teardown find nothing and a
// second call returns early. The physics object is deleted even if no registered world holds its
// body, which is the case when the world's destructor calls this.
void Physics_DestroyObject(CInstance* inst) {
    CPhysicsObject* obj = Physics_ObjectOf(inst);
    if (!obj) return;
    inst->physicsBody = nullptr;
    // The body goes in whichever world holds it, so no body is left behind
    // naming a freed instance.
    if (CPhysicsWorld* w = Physics_WorldOf(obj->body)) w->DestroyBody(obj);
    delete obj;
}

// ---------------------------------------------------------------------------
// Contacts

void PhysicsContactStack::ForgetFixture(const b2Fixture* f) {
    for (PhysicsContactRecord& r : items) {
        if (r.fixtureA == f) r.fixtureA = nullptr;
        if (r.fixtureB == f) r.fixtureB = nullptr;
    }
    // Index entries go too: a fixture created later may get the same address and would otherwise
    // be matched to this old record.
    index.Forget(f);
}

// Hashes an ordered pair, so callers must pass the two pointers in the same order each time, as
// RecordContact does with lo and hi. Aligned addresses leave the lowest bits of both products
// zero, and folding higher bits down fills them. The mask works only for a power-of-two table,
// which Grow maintains.
size_t PhysicsContactIndex::Home(const void* a, const void* b) const {
    const uint64_t h = (uint64_t(reinterpret_cast<uintptr_t>(a)) * 0x9E3779B97F4A7C15ull) ^
                       (uint64_t(reinterpret_cast<uintptr_t>(b)) * 0xC2B2AE3D27D4EB4Full);
    return size_t(h ^ (h >> 29)) & (m_slots.size() - 1);
}

// Probes forward from the home slot. A forgotten slot is stepped over, as the pair may lie beyond
// it; only an empty one proves absence. The loop ends because Insert keeps at least half of the
// table empty.
int32_t PhysicsContactIndex::Find(const void* a, const void* b) const {
    if (m_slots.empty()) return -1;
    const size_t mask = m_slots.size() - 1;
    for (size_t i = Home(a, b);; i = (i + 1) & mask) {
        const Slot& s = m_slots[i];
        if (s.record == kEmpty) return -1;
        if (s.record >= 0 && s.a == a && s.b == b) return s.record;
    }
}

// Does not look for an existing entry, so the caller runs Find first. Forgotten slots still count
// in m_taken and are not reused, since they lengthen probes like live ones. A table of 64 takes 32
// entries, and the next insert doubles it.
void PhysicsContactIndex::Insert(const void* a, const void* b, int32_t record) {
    if ((m_taken + 1) * 2 > m_slots.size()) Grow();
    const size_t mask = m_slots.size() - 1;
    size_t i = Home(a, b);
    while (m_slots[i].record != kEmpty) i = (i + 1) & mask;
    m_slots[i] = {a, b, record};
    ++m_count;
    ++m_taken;
}

// Scans the whole table, since a fixture can be in many pairs with unrelated hashes. Marking a
// slot gone rather than empty keeps the probe chains that run through it intact.
void PhysicsContactIndex::Forget(const void* f) {
    for (Slot& s : m_slots)
        if (s.record >= 0 && (s.a == f || s.b == f)) {
            s.record = kGone;
            --m_count;
        }
}

void PhysicsContactIndex::Clear() {
    if (m_taken == 0) return;
    for (Slot& s : m_slots) s.record = kEmpty;
    m_count = m_taken = 0;
}

// Reinserting only live entries sheds the forgotten slots. The counters are zeroed first because
// Insert raises them again. Live entries fill at most a quarter of the doubled table, so Insert
// does not call back into Grow here.
void PhysicsContactIndex::Grow() {
    std::vector<Slot> old;
    old.swap(m_slots);
    m_slots.assign(old.empty() ? 64 : old.size() * 2, Slot());
    m_count = m_taken = 0;
    for (const Slot& s : old)
        if (s.record >= 0) Insert(s.a, s.b, s.record);
}

// Sensor contacts are never solved, so PostSolve does not see them; they are recorded once, when
// the touch begins. Solid contacts are left to PostSolve, which runs for each solve they take part
// in and so can add several manifolds in one update.
void CRunnerContactListener::BeginContact(b2Contact* c) {
    if (c->GetFixtureA()->IsSensor() || c->GetFixtureB()->IsSensor()) m_world->RecordContact(c);
}

void CRunnerContactListener::PostSolve(b2Contact* c, const b2ContactImpulse*) { m_world->RecordContact(c); }

// A shared non-zero group index decides alone: positive collides, negative does not. Otherwise the
// world's category table is used, not the filter's own bits, and both sides must accept each
// other. A body with no object or category has zero bits and collides with nothing by this route.
bool CRunnerContactFilter::ShouldCollide(b2Fixture* a, b2Fixture* b) {
    const b2Filter& fa = a->GetFilterData();
    const b2Filter& fb = b->GetFilterData();
    if (fa.groupIndex == fb.groupIndex && fa.groupIndex != 0) return fa.groupIndex > 0;
    auto bits = [&](b2Fixture* f, uint64_t* cat, uint64_t* mask) {
        *cat = *mask = 0;
        CPhysicsObject* o = Physics_ObjectOf(InstanceOf(f->GetBody()));
        if (o && o->category >= 0 && o->category < 32) {
            *cat = m_world->categories[o->category].categoryBits;
            *mask = m_world->categories[o->category].maskBits;
        }
    };
    uint64_t ca, ma, cb, mb;
    bits(a, &ca, &ma);
    bits(b, &cb, &mb);
    return (ca & mb) != 0 && (cb & ma) != 0;
}

// Adds the contact's world manifold to the record of its fixture pair, making the record on first
// touch. Values are copied because the events run after the steps, when the library's contact may
// be gone. Contacts from several sub-steps gather in one record of at most 8 manifolds; a ninth is
// reported and dropped.
void CPhysicsWorld::RecordContact(b2Contact* c) {
    b2WorldManifold wm;
    c->GetWorldManifold(&wm);
    b2Fixture* fa = c->GetFixtureA();
    b2Fixture* fb = c->GetFixtureB();
    const void* lo = std::min<const void*>(fa, fb);
    const void* hi = std::max<const void*>(fa, fb);
    const int32_t at = contacts.index.Find(lo, hi);
    PhysicsContactRecord* r;
    if (at >= 0) {
        r = &contacts.items[size_t(at)];
        if (r->manifoldCount >= 8) {
            g_pConsole->Output("WARNING: Too many manifolds in collision\n");
            return;
        }
    } else {
        // The index stores the position the new record will have, which is the size before it is
        // appended. r is taken only after the append, as growth may move the items.
        contacts.index.Insert(lo, hi, int32_t(contacts.items.size()));
        contacts.items.emplace_back();
        r = &contacts.items.back();
        r->fixtureA = fa;
        r->fixtureB = fb;
    }
    const int32_t k = r->manifoldCount++;
    r->world[k].pointCount = c->GetManifold()->pointCount;
    r->world[k].normal = wm.normal;
    r->world[k].points[0] = wm.points[0];
    r->world[k].points[1] = wm.points[1];
}

// Handles the newest record first and gives each instance one Collision event per record, however
// many manifolds it holds. The record is copied to currentContact so event code can query its
// points, and so ForgetBodyFixtures can clear its fixtures if a body goes meanwhile.
// hasCurrentContact is true only while the two events run.
void CPhysicsWorld::DispatchCollisions() {
    while (!contacts.items.empty()) {
        currentContact = contacts.items.back();
        contacts.items.pop_back();
        const PhysicsContactRecord& r = currentContact;
        if (!r.fixtureA || !r.fixtureB) continue;
        CInstance* a = InstanceOf(r.fixtureA->GetBody());
        CInstance* b = InstanceOf(r.fixtureB->GetBody());
        if (!a || !b) continue;
        hasCurrentContact = true;
        const uint32_t gone = INSTFLAG_DESTROYED | INSTFLAG_DESTROY_PENDING;
        if (!(a->m_Instflags & gone) && !(b->m_Instflags & gone)) {
            // Both object indices are read before the first event, whose code may alter either
            // instance.
            const int32_t objA = a->i_objectindex, objB = b->i_objectindex;
            Instance_PerformEvent(a, b, ev_collision, objB);
            Instance_PerformEvent(b, a, ev_collision, objA);
        }
        hasCurrentContact = false;
    }
    contacts.Clear();
}

int32_t CPhysicsWorld::GetCollisionPointCount(CInstance* inst) const {
    if (!hasCurrentContact) return 0;
    const PhysicsContactRecord& r = currentContact;
    if (!r.fixtureA || !r.fixtureB) return 0;
    if (InstanceOf(r.fixtureA->GetBody()) != inst && InstanceOf(r.fixtureB->GetBody()) != inst) return 0;
    int32_t n = 0;
    for (int32_t k = 0; k < r.manifoldCount; ++k) n += r.world[k].pointCount;
    return n;
}

namespace {
// Which manifold holds point i, and its place in it; false past the end.
bool LocatePoint(const PhysicsContactRecord& r, int32_t i, int32_t* manifold, int32_t* point) {
    if (i < 0) return false;
    // Treats the points of all manifolds as one list. With point counts 2, 1 and 2, index 3 passes
    // the first two manifolds, start reaches 3, and the answer is manifold 2, point 0.
    int32_t start = 0;
    for (int32_t k = 0; k < r.manifoldCount; ++k) {
        const int32_t n = r.world[k].pointCount;
        if (i < start + n) {
            *manifold = k;
            *point = i - start;
            return true;
        }
        start += n;
    }
    return false;
}
}  // namespace

bool CPhysicsWorld::GetCollisionPoint(CInstance* inst, int32_t index, float* x, float* y) const {
    if (GetCollisionPointCount(inst) == 0) return false;
    int32_t k, p;
    if (!LocatePoint(currentContact, index, &k, &p)) return false;
    *x = currentContact.world[k].points[p].x / scale;
    *y = currentContact.world[k].points[p].y / scale;
    return true;
}

// The normal is a unit direction, so it is not divided by the scale as the points are. It is
// shared by the points of a manifold and runs from fixture A to fixture B, whichever instance
// asks.
bool CPhysicsWorld::GetCollisionNormal(CInstance* inst, int32_t index, float* x, float* y) const {
    if (GetCollisionPointCount(inst) == 0) return false;
    int32_t k, p;
    if (!LocatePoint(currentContact, index, &k, &p)) return false;
    *x = currentContact.world[k].normal.x;
    *y = currentContact.world[k].normal.y;
    return true;
}

// ---------------------------------------------------------------------------
// Categories

namespace {
int32_t PairsContaining(const std::vector<uint64_t>& keys, int32_t object) {
    int32_t n = 0;
    for (uint64_t k : keys)
        if (int32_t(uint32_t(k >> 32)) == object || int32_t(uint32_t(k)) == object) ++n;
    return n;
}
}  // namespace

// Gives the object one of 32 category slots, or -1 if it has no collision pairs. An object whose
// parent appears in the same number of pairs uses the parent's slot, repeated up the chain, so a
// family can share one. Slot 5, for example, has categoryBits 1 << 5 = 32, and its mask collects
// the bits of its partners' slots.
int32_t CPhysicsWorld::AssignCategory(int32_t object) {
    std::vector<uint64_t> keys;
    CollisionPair_Keys(&keys);
    std::vector<int32_t> partners;
    for (uint64_t k : keys) {
        const int32_t hi = int32_t(uint32_t(k >> 32)), lo = int32_t(uint32_t(k));
        if (hi == object && lo == object) partners.push_back(object);
        else if (hi == object) partners.push_back(lo);
        else if (lo == object) partners.push_back(hi);
    }
    if (partners.empty()) return -1;
    // Children that only inherit their parent's events share its entry.
    int32_t r = object;
    for (int guard = 0; guard < 1 << 16; ++guard) {
        CObject* o = Object_Get(r);
        const int32_t parent = o ? o->m_parentIndex : -1;
        if (parent < 0 || !Object_Exists(parent) || PairsContaining(keys, parent) != int32_t(partners.size())) break;
        r = parent;
    }
    int32_t e = -1;
    for (int32_t i = 0; i < 32 && e < 0; ++i)
        if (categories[i].object == r) e = i;
    if (e < 0) {
        for (int32_t i = 0; i < 32 && e < 0; ++i)
            if (categories[i].object < 0) e = i;
        if (e < 0) {
            const char* name = Object_GetName(r);
            Error_Raise("Unable to assign a collision category for object %s.\nConsider using parenting to reduce "
                        "collision overheads where possible.",
                        name ? name : "");
            return -1;
        }
        categories[e].object = r;
        categories[e].categoryBits = uint64_t(1) << e;
        categories[e].maskBits = 0;
    }
    // Both masks are written because ShouldCollide needs agreement from both sides. A partner that
    // has no slot yet is passed over.
    for (int32_t p : partners)
        for (PhysicsCategory& c : categories)
            if (c.object == p) {
                categories[e].maskBits |= c.categoryBits;
                c.maskBits |= categories[e].categoryBits;
            }
    return e;
}

// A changed mask does not by itself reach contacts the library has already filtered. Refilter
// makes it ask ShouldCollide again; bodies without a category are skipped, since the masks do not
// affect them.
void CPhysicsWorld::RefreshFilters() {
    for (b2Body* b = world.GetBodyList(); b; b = b->GetNext()) {
        CPhysicsObject* o = Physics_ObjectOf(InstanceOf(b));
        if (!o || o->category < 0) continue;
        for (b2Fixture* f = b->GetFixtureList(); f; f = f->GetNext()) f->Refilter();
    }
}

// ---------------------------------------------------------------------------
// The world

CPhysicsWorld::CPhysicsWorld(int32_t speed, float s, b2Vec2 gravity)
    : world(gravity), updateSpeed(speed), scale(s), m_listener(this), m_filter(this), m_debug(this) {
    world.SetContactListener(&m_listener);
    world.SetContactFilter(&m_filter);
    world.SetDebugDraw(&m_debug);
    s_worlds.push_back(this);
}

// The listener goes first, so no contact is recorded during the teardown. Leaving s_worlds comes
// next, so Physics_DestroyObject no longer finds this world and deletes only the physics objects;
// the bodies are freed with the b2World member. The last loop catches instances that the current
// room's active list did not cover.
CPhysicsWorld::~CPhysicsWorld() {
    world.SetContactListener(nullptr);
    s_worlds.erase(std::remove(s_worlds.begin(), s_worlds.end(), this), s_worlds.end());
    if (Physics_CurrentWorld() == this && g_CurrentRoom) {
        for (CInstance* i = g_CurrentRoom->activeList.first; i; i = i->roomNext) {
            CPhysicsObject* o = Physics_ObjectOf(i);
            if (o && o->body && o->body->GetWorld() == &world) Physics_DestroyObject(i);
        }
    }
    // Joints and bodies go with the library's world; their registry entries
    // and the physics objects that still point into it go first.
    PhysicsJoint_ForgetWorld(this);
    for (b2Body* b = world.GetBodyList(); b; b = b->GetNext())
        if (CInstance* i = InstanceOf(b)) {
            CPhysicsObject* o = Physics_ObjectOf(i);
            if (o && o->body == b) {
                i->physicsBody = nullptr;
                delete o;
            }
        }
}

float CPhysicsWorld::StepLength() const { return updateSpeed > 0 ? 1.0f / float(updateSpeed) : 0.0f; }

// Sleeping bodies are not simulated and would not notice a new pull, so dynamic ones are woken.
// Zero gravity gives a resting body no reason to move, so sleepers are left alone.
void CPhysicsWorld::SetGravity(float x, float y) {
    world.SetGravity(b2Vec2(x, y));
    if (x == 0 && y == 0) return;
    for (b2Body* b = world.GetBodyList(); b; b = b->GetNext())
        if (b->GetType() == b2_dynamicBody && !b->IsAwake()) Wake(b);
}

void CPhysicsWorld::DestroyBody(CPhysicsObject* obj) {
    if (!obj || !obj->body) return;
    // The library takes the body's joints with it: their ids go first.
    PhysicsJoint_DeleteOnBody(obj->body);
    // Must come before the library call, which frees the fixture list that this walks. obj itself
    // survives with a null body, and deleting it is left to the caller.
    ForgetBodyFixtures(this, obj->body);
    world.DestroyBody(obj->body);
    obj->body = nullptr;
    obj->fixtures.clear();
}

// Advances instances along their paths and carries the result to their bodies, from pixels to
// metres. next is read before the event and the physics object looked up after it, because event
// code may remove either link. Dynamic bodies are not moved: the simulation decides their place,
// and WriteBack overwrites the instance.
void CPhysicsWorld::FollowPaths() {
    if (!g_CurrentRoom || !g_pfnPathAdvance) return;
    for (CInstance* inst = g_CurrentRoom->activeList.first; inst;) {
        CInstance* next = inst->roomNext;
        if (!inst->IsSkipped() && inst->pPath && inst->pPath->i_pathindex >= 0) {
            if (g_pfnPathAdvance(inst)) Instance_PerformEvent(inst, inst, ev_other, 8);
            CPhysicsObject* o = Physics_ObjectOf(inst);
            // A path point the library cannot take leaves the body where it is.
            const b2Vec2 p(inst->i_x * scale, inst->i_y * scale);
            if (o && o->body && o->body->GetType() != b2_dynamicBody && Physics_Usable(p)) o->SetPosition(p.x, p.y);
        }
        inst = next;
    }
}

// Copies the simulation's result to the instances: metres become pixels and radians become negated
// degrees. The offset is in pixels and turns with the body: (10, 0) at a quarter turn adds (0,
// 10), while the image angle becomes -90.
void CPhysicsWorld::WriteBack() {
    for (b2Body* b = world.GetBodyList(); b; b = b->GetNext()) {
        CInstance* inst = InstanceOf(b);
        CPhysicsObject* o = Physics_ObjectOf(inst);
        if (!o) continue;
        const float a = b->GetAngle();
        float ox = 0, oy = 0;
        if (o->offsetX != 0 || o->offsetY != 0 || std::isnan(o->offsetX) || std::isnan(o->offsetY)) {
            const float c = std::cos(a), s = std::sin(a);
            ox = o->offsetX * c - o->offsetY * s;
            oy = o->offsetX * s + o->offsetY * c;
        }
        const b2Vec2& p = b->GetPosition();
        inst->i_x = p.x / scale + ox;
        inst->i_y = p.y / scale + oy;
        inst->SetImageAngle(double(a * -180.0f / kPhysicsPi));
        inst->m_Instflags |= INSTFLAG_BBOX_DIRTY;
        if (g_InstanceServices.collisionMarkDirty) g_InstanceServices.collisionMarkDirty(inst);
    }
}

// Runs one frame in a fixed order: paths, removal of destroyed instances' bodies, sub-steps,
// write-back, events. Paths advance even while the world is paused. Events come last so that their
// code sees the new positions and can destroy bodies without upsetting a walk over the body list.
void CPhysicsWorld::Update(int32_t frameRate, bool followPaths) {
    ProfileStageScope stage(kStagePhysicsWorldUpdate);
    if (frameRate <= 0) return;
    if (followPaths) FollowPaths();
    if (paused) return;
    for (b2Body* b = world.GetBodyList(); b;) {
        b2Body* next = b->GetNext();
        if (CInstance* inst = InstanceOf(b)) {
            CPhysicsObject* o = Physics_ObjectOf(inst);
            if (inst->m_Instflags & INSTFLAG_DESTROYED) Physics_DestroyObject(inst);
            else if (o) o->previous = b->GetPosition();
        }
        b = next;
    }
    // r is the number of update steps that fit in one frame, so the time simulated is 1 /
    // frameRate. At updateSpeed 60 and frameRate 40, r is 1.5: one step of 1/60 and one of 1/120,
    // together 1/40 of a second.
    float r = float(updateSpeed) / float(frameRate);
    if (r > 0) {
        const float dt = 1.0f / float(updateSpeed);
        while (r > 0) {
            const float step = r > 1 ? dt : dt * r;
            world.Step(step, iterations, iterations);
            particles.Step(world, step);
            r -= 1;
        }
    }
    // If no sub-step ran, forces applied this frame would otherwise carry over to the next.
    world.ClearForces();
    WriteBack();
    DispatchCollisions();
}

// ---------------------------------------------------------------------------
// Overlap

bool CPhysicsWorld::TestOverlap(CInstance* self, CInstance* other, float x, float y, float angle) {
    CPhysicsObject* a = Physics_ObjectOf(self);
    CPhysicsObject* b = Physics_ObjectOf(other);
    if (!a || !b || !a->body || !b->body) return false;
    // Places self's shapes at a trial position in pixels and an angle in degrees without moving
    // its body; other is taken where it stands. Only geometry counts here, so sensors, categories
    // and groups make no difference.
    b2Transform t(b2Vec2(x * scale, y * scale), b2Rot(angle * kPhysicsPi / 180.0f));
    const b2Transform& tb = b->body->GetTransform();
    for (b2Fixture* fa = a->body->GetFixtureList(); fa; fa = fa->GetNext())
        for (b2Fixture* fb = b->body->GetFixtureList(); fb; fb = fb->GetNext()) {
            const b2Shape* sa = fa->GetShape();
            const b2Shape* sb = fb->GetShape();
            // Every child pair, so chains overlap along all their edges.
            for (int32 ia = 0; ia < sa->GetChildCount(); ++ia)
                for (int32 ib = 0; ib < sb->GetChildCount(); ++ib)
                    if (b2TestOverlap(sa, ia, sb, ib, t, tb)) return true;
        }
    return false;
}

// ---------------------------------------------------------------------------
// Debug drawing

namespace {
uint32_t ColourOf(const b2Color& c) {
    auto ch = [](float v) { return std::clamp(int(v * 256.0f), 0, 255); };
    return GR_MakeColour(ch(c.r), ch(c.g), ch(c.b));
}
struct ColourScope {
    uint32_t saved;
    explicit ColourScope(uint32_t c) : saved(GR_GetColour()) { GR_SetColour(c); }
    ~ColourScope() { GR_SetColour(saved); }
};
}  // namespace

// Box2D hands over metres, and dividing by the scale returns to pixels, as in the other callbacks.
// The modulo joins the last vertex to the first.
void CPhysicsDebugRender::DrawPolygon(const b2Vec2* v, int32 n, const b2Color& colour) {
    ColourScope cs(ColourOf(colour));
    const float k = 1.0f / m_world->scale;
    for (int32 i = 0; i < n; ++i) {
        const b2Vec2& a = v[i];
        const b2Vec2& b = v[(i + 1) % n];
        GR_Draw_Line(a.x * k, a.y * k, b.x * k, b.y * k);
    }
}

void CPhysicsDebugRender::DrawSolidPolygon(const b2Vec2* v, int32 n, const b2Color& colour) {
    if (n <= 2) return;
    ColourScope cs(ColourOf(colour));
    const float k = 1.0f / m_world->scale;
    // Fans out from vertex 0, which fills the outline only because Box2D polygons are convex; four
    // vertices give the triangles 0 1 2 and 0 2 3.
    for (int32 i = 1; i + 1 < n; ++i)
        GR_Draw_Triangle(false, v[0].x * k, v[0].y * k, v[i].x * k, v[i].y * k, v[i + 1].x * k, v[i + 1].y * k);
}

void CPhysicsDebugRender::DrawCircle(const b2Vec2& c, float radius, const b2Color& colour) {
    ColourScope cs(ColourOf(colour));
    const float k = 1.0f / m_world->scale;
    GR_Draw_Ellipse(true, (c.x - radius) * k, (c.y - radius) * k, (c.x + radius) * k, (c.y + radius) * k);
}

void CPhysicsDebugRender::DrawSolidCircle(const b2Vec2& c, float radius, const b2Vec2&, const b2Color& colour) {
    ColourScope cs(ColourOf(colour));
    const float k = 1.0f / m_world->scale;
    GR_Draw_Ellipse(false, (c.x - radius) * k, (c.y - radius) * k, (c.x + radius) * k, (c.y + radius) * k);
}

void CPhysicsDebugRender::DrawSegment(const b2Vec2& p1, const b2Vec2& p2, const b2Color& colour) {
    ColourScope cs(ColourOf(colour));
    const float k = 1.0f / m_world->scale;
    GR_Draw_Line(p1.x * k, p1.y * k, p2.x * k, p2.y * k);
}

void CPhysicsDebugRender::DrawTransform(const b2Transform& xf) {
    const float k = 1.0f / m_world->scale;
    const b2Vec2 p = xf.p;
    const b2Vec2 ax = p + 0.4f * xf.q.GetXAxis();
    const b2Vec2 ay = p + 0.4f * xf.q.GetYAxis();
    ColourScope cs(0x0000FF);
    GR_Draw_Line(p.x * k, p.y * k, ax.x * k, ax.y * k);
    GR_SetColour(0xFF0000);
    GR_Draw_Line(p.x * k, p.y * k, ay.x * k, ay.y * k);
}

void CPhysicsDebugRender::DrawPoint(const b2Vec2& p, float size, const b2Color& colour) {
    // Centres of mass and similar marks: a small filled square of size pixels.
    ColourScope cs(ColourOf(colour));
    const float k = 1.0f / m_world->scale;
    // size is already in pixels, so it is not multiplied by k and the mark looks the same at any
    // world scale.
    const float h = size * 0.5f;
    GR_Draw_Triangle(false, p.x * k - h, p.y * k - h, p.x * k + h, p.y * k - h, p.x * k + h, p.y * k + h);
    GR_Draw_Triangle(false, p.x * k - h, p.y * k - h, p.x * k + h, p.y * k + h, p.x * k - h, p.y * k + h);
}

// Maps the caller's bits to the library's, whose values differ from the third on: 5, for example,
// draws shapes and centres of mass. Bits 16 and 32 are ignored. The flags are cleared afterwards,
// so nothing is drawn outside this call.
void CPhysicsWorld::DrawDebug(uint32_t flags) {
    uint32 bits = 0;
    if (flags & 1) bits |= b2Draw::e_shapeBit;
    if (flags & 2) bits |= b2Draw::e_jointBit;
    if (flags & 4) bits |= b2Draw::e_centerOfMassBit;
    if (flags & 8) bits |= b2Draw::e_aabbBit;
    if (flags & 64) bits |= b2Draw::e_pairBit;
    m_debug.SetFlags(bits);
    if (bits) world.DebugDraw();
    m_debug.SetFlags(0);
}

// ---------------------------------------------------------------------------
// Start-up hooks

namespace {

int32_t CreationRate() {
    if (g_GameForm.version2) return g_GameSpeed > 0 ? int32_t(g_GameSpeed) : 60;
    return g_CurrentRoom ? g_CurrentRoom->speed : 30;
}

// With version2 set the rate is the game speed, or 60 when that is not positive; otherwise it is
// the room's own speed. The room then owns the world until RoomDestroyWorld deletes it.
void RoomCreateWorld(CRoom* room) {
    const int32_t rate = g_GameForm.version2 ? (g_GameSpeed > 0 ? int32_t(g_GameSpeed) : 60) : room->speed;
    auto* w = new CPhysicsWorld(rate, room->physicsPixelsToMetres);
    w->SetGravity(float(room->physicsGravityX), float(room->physicsGravityY));
    room->world = w;
}

// Copies settings only: speed, scale, gravity and iterations. Bodies, joints and particles are not
// carried over. src must have a world, as it is read without a test.
void RoomCopyWorld(CRoom* room, const CRoom* src) {
    const auto* s = static_cast<const CPhysicsWorld*>(src->world);
    auto* w = new CPhysicsWorld(s->updateSpeed, s->scale, s->world.GetGravity());
    w->iterations = s->iterations;
    room->world = w;
}

void RoomDestroyWorld(CRoom* room) {
    // The room still names its world while it goes, so a current room's
    // instances let go of their bodies first.
    delete static_cast<CPhysicsWorld*>(room->world);
    room->world = nullptr;
}

bool PhysicsStep(bool anyPath) {
    CPhysicsWorld* w = Physics_CurrentWorld();
    if (!w) return false;
    w->Update(Run_TargetRate(), anyPath);
    return true;
}

// The body of an instance whose object uses physics, from the object's
// shape and material.
void CreateBodyFromObject(CInstance* inst) {
    CObject* o = inst->object;
    if (!o || !o->m_usesPhysics || !g_InstanceServices.spriteExists || !g_InstanceServices.spriteExists(inst->i_spriteindex))
        return;
    CPhysicsWorld* w = Physics_CurrentWorld();
    if (!w) return;
    if (o->m_shapePointCount <= 0) {
        g_pConsole->Output("Physics data with no vertices found, ignoring\n");
        return;
    }
    const float s = w->scale;
    // Coordinates sit in the shape array as raw 32-bit words, x at 2i and y at 2i + 1. memcpy
    // reads the float bits without breaking the aliasing rules.
    auto px = [&](int32_t i) {
        float v;
        std::memcpy(&v, &o->m_shapePoints[size_t(2 * i)], 4);
        return v;
    };
    auto py = [&](int32_t i) {
        float v;
        std::memcpy(&v, &o->m_shapePoints[size_t(2 * i + 1)], 4);
        return v;
    };
    const int32_t n = o->m_shapePointCount;
    CPhysicsFixture* f = CPhysicsFixture::Create();
    float offX = 0, offY = 0;
    const char* name = o->m_pName ? o->m_pName : "";
    if (o->m_shapeKind == 1 || o->m_shapeKind == 2) {
        f->SetPolygon();
        const float sx = inst->i_imagescalex, sy = inst->i_imagescaley;
        // A flip on one axis reverses the winding of the points, so they are fed in backwards to
        // restore it. A scale of (-1, 1) sends four points as 3, 2, 1, 0; a flip on both axes is a
        // half turn and keeps the order.
        const bool mirrored = sx * sy < 0;
        for (int32_t k = 0; k < n; ++k) {
            const int32_t i = mirrored ? n - 1 - k : k;
            if (!f->AddShapePoint(px(i) * s * sx, py(i) * s * sy)) break;
        }
    } else if (o->m_shapeKind == 0) {
        if (n < 2) {
            CPhysicsFixture::Delete(f->id);
            Error_Raise("Corrupt shape data for %s\n", name);
            return;
        }
        // Written as a negated test so that a scale that is not a number is refused too. Box2D has
        // no ellipse, so unequal scales could not be honoured.
        if (!(std::fabs(inst->i_imagescalex - inst->i_imagescaley) < 0.0001f)) {
            CPhysicsFixture::Delete(f->id);
            Error_Raise("Image scale for physics object using circle collision should not vary across axes: %s\n", name);
            return;
        }
        // The first point is the circle's centre and the x of the second its radius. The offsets
        // stay in pixels, while the radius is multiplied by s into metres.
        offX = -inst->i_imagescalex * px(0);
        offY = -inst->i_imagescalex * py(0);
        f->SetCircle(s * px(1) * inst->i_imagescalex);
    }
    f->linearDamping = o->m_linearDamping;
    f->angularDamping = o->m_angularDamping;
    f->def.isSensor = o->m_sensor;
    f->def.filter.groupIndex = int16_t(o->m_collisionGroup);
    f->def.density = o->m_density;
    f->def.restitution = o->m_restitution;
    f->def.friction = o->m_friction;
    f->awake = o->m_awake;
    if (o->m_kinematic) f->kinematic = true;
    const int32_t id = f->id;
    w->BindFixture(f, inst, true, offX, offY);
    CPhysicsFixture::Delete(id);
}

}  // namespace

// Fills the hooks through which rooms and instances reach the functions above, so it has to run
// before a room needs its world. Two of them lead to Physics_DestroyObject; whichever is called
// second finds no object and returns.
void Physics_InstallServices() {
    g_RoomServices.physicsWorldCreate = RoomCreateWorld;
    g_RoomServices.physicsWorldCopy = RoomCopyWorld;
    g_RoomServices.physicsWorldDestroy = RoomDestroyWorld;
    g_pfnPhysicsStep = PhysicsStep;
    g_InstanceServices.physicsCreateBody = CreateBodyFromObject;
    g_InstanceServices.physicsDestroyBody = Physics_DestroyObject;
    g_ObjectServices.instanceDetachPhysics = [](ZQObjectBase* o) { Physics_DestroyObject(static_cast<CInstance*>(o)); };
    (void)CreationRate;
}

// Outlines the body's polygons and circles and then its joints, in the current drawing colour; k
// turns metres into pixels. Edge and chain shapes are passed over, and so are joint types without
// a case below.
void CPhysicsObject::DrawDebug(float k) {
    if (!body) return;
    const b2Transform& xf = body->GetTransform();
    for (b2Fixture* f = body->GetFixtureList(); f; f = f->GetNext()) {
        const b2Shape* sh = f->GetShape();
        if (sh->GetType() == b2Shape::e_polygon) {
            const auto* p = static_cast<const b2PolygonShape*>(sh);
            for (int32 i = 0; i < p->m_count; ++i) {
                const b2Vec2 a = b2Mul(xf, p->m_vertices[i]);
                const b2Vec2 b = b2Mul(xf, p->m_vertices[(i + 1) % p->m_count]);
                GR_Draw_Line(a.x * k, a.y * k, b.x * k, b.y * k);
            }
        } else if (sh->GetType() == b2Shape::e_circle) {
            const auto* c = static_cast<const b2CircleShape*>(sh);
            const b2Vec2 p = b2Mul(xf, c->m_p);
            const float r = c->m_radius;
            GR_Draw_Ellipse(true, (p.x - r) * k, (p.y - r) * k, (p.x + r) * k, (p.y + r) * k);
        }
    }
    for (b2JointEdge* e = body->GetJointList(); e; e = e->next) {
        b2Joint* j = e->joint;
        const b2Vec2 a = j->GetAnchorA(), b = j->GetAnchorB();
        switch (j->GetType()) {
            case e_revoluteJoint: {
                const float x = a.x * k, y = a.y * k;
                GR_Draw_Line(x - 2, y - 2, x + 2, y + 2);
                GR_Draw_Line(x - 2, y + 2, x + 2, y - 2);
                break;
            }
            case e_prismaticJoint: {
                const b2Vec2 o = body->GetPosition();
                GR_Draw_Line(a.x * k, a.y * k, o.x * k, o.y * k);
                break;
            }
            case e_distanceJoint:
                GR_Draw_Line(a.x * k, a.y * k, b.x * k, b.y * k);
                break;
            case e_pulleyJoint: {
                auto* p = static_cast<b2PulleyJoint*>(j);
                const bool isA = j->GetBodyA() == body;
                const b2Vec2 mine = isA ? a : b;
                const b2Vec2 g = isA ? p->GetGroundAnchorA() : p->GetGroundAnchorB();
                GR_Draw_Line(mine.x * k, mine.y * k, g.x * k, g.y * k);
                const b2Vec2 ga = p->GetGroundAnchorA(), gb = p->GetGroundAnchorB();
                GR_Draw_Line(ga.x * k, ga.y * k, gb.x * k, gb.y * k);
                break;
            }
            default:
                break;
        }
    }
}
