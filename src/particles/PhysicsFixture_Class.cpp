// Fixture definitions (the registry scripts address by id), binding them to
// instances, and the operations on an instance's body.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>

#include "core/Error_Raise.h"
#include "core/Prefault.h"
#include "instance/Instance.h"
#include "particles/PhysicsWorld_Class.h"
#include "game/Object_Class.h"

namespace {
// This text is never evaluated: Physics_Check only prints it in the script error. The real tests
// stand in FinaliseShape and MovedShape, so a change to either of them has to be carried over to
// these strings.
constexpr const char* kChainCheck = "count >= 2 && b2DistanceSquared(v1, v2) > b2_linearSlop * b2_linearSlop";
constexpr const char* kLoopCheck = "count >= 3 && b2DistanceSquared(v1, v2) > b2_linearSlop * b2_linearSlop";
// Squared lengths are compared, which spares a square root. The test is strict, so a link exactly
// as long as the slop is refused, and so is a NaN coordinate. One infinite coordinate would pass,
// which is why callers test each point with Physics_Usable as well.
bool LinkUsable(b2Vec2 a, b2Vec2 b) { return b2DistanceSquared(a, b) > b2_linearSlop * b2_linearSlop; }

// Ordered by id: ids only rise, and nothing walks the registry by hash.
KN_STARTUP_WRITTEN std::map<int32_t, std::unique_ptr<CPhysicsFixture>> s_fixtures;
// Neither Delete nor DeleteAll winds this back, so an id is not handed out twice and a stale one
// finds nothing instead of a stranger's definition.
int32_t s_nextFixtureId = 1;

// The result is never null and can go straight to a %s: a null instance, an instance without an
// object and an object without a name each give an empty string.
const char* ObjectNameOf(CInstance* inst) {
    const char* n = inst && inst->object ? inst->object->m_pName : nullptr;
    return n ? n : "";
}

// A fresh polygon whose vertex and normal arrays are zeroed as well (the
// shape's own constructor leaves them unset), so that re-shaping a fixture
// never copies indeterminate bytes.
b2PolygonShape FreshPolygon() {
    b2PolygonShape p;
    for (int32 i = 0; i < b2_maxPolygonVertices; ++i) {
        p.m_vertices[i].SetZero();
        p.m_normals[i].SetZero();
    }
    return p;
}
}  // namespace

// The registry owns the definition. The pointer returned stays good while others are added,
// because the map holds unique_ptrs, and ends with Delete of this id or with DeleteAll.
CPhysicsFixture* CPhysicsFixture::Create() {
    auto f = std::make_unique<CPhysicsFixture>();
    f->id = s_nextFixtureId++;
    f->def.friction = 0.2f;
    f->def.restitution = 0;
    f->def.density = 0;
    f->def.filter.categoryBits = 1;
    f->def.filter.maskBits = 0xFFFF;
    f->def.filter.groupIndex = 0;
    // Taken before the move, since f is empty afterwards.
    CPhysicsFixture* raw = f.get();
    s_fixtures[raw->id] = std::move(f);
    return raw;
}

// Uses find, because operator[] would add an empty entry for an unknown id.
CPhysicsFixture* CPhysicsFixture::Find(int32_t id) {
    auto it = s_fixtures.find(id);
    return it == s_fixtures.end() ? nullptr : it->second.get();
}

// Bodies already bound keep their fixtures, because the library clones the shape when it creates a
// fixture. The result tells whether the id existed.
bool CPhysicsFixture::Delete(int32_t id) { return s_fixtures.erase(id) != 0; }

void CPhysicsFixture::DeleteAll() { s_fixtures.clear(); }

// Each Set method starts here, so def.shape cannot go on pointing at a shape of the previous kind
// and no points of an earlier polygon or chain mix with the new ones.
void CPhysicsFixture::ClearShape() {
    shape = PhysicsShape::None;
    def.shape = nullptr;
    points.clear();
    points.shrink_to_fit();
    pointCapacity = 0;
    chain.Clear();
}

// def.shape points at a member of this same object, here and in the other Set methods, so a
// definition that was copied or moved in memory would need its pointer set again. The radius is
// stored as given and tested in FinaliseShape.
void CPhysicsFixture::SetCircle(float radius) {
    ClearShape();
    circle = b2CircleShape();
    circle.m_p.Set(0, 0);
    circle.m_radius = radius;
    shape = PhysicsShape::Circle;
    def.shape = &circle;
}

// The arguments are half sizes: a box 4 wide and 2 high is SetBox(2, 1). SetAsBox puts the corner
// (hw, hh) at vertex 2, and the area test in FinaliseShape relies on that.
void CPhysicsFixture::SetBox(float hw, float hh) {
    ClearShape();
    polygon = FreshPolygon();
    polygon.SetAsBox(hw, hh);
    shape = PhysicsShape::Box;
    def.shape = &polygon;
}

// The edge collides from both sides. Its length is not tested here but in MovedShape, when it is
// bound.
void CPhysicsFixture::SetEdge(float x1, float y1, float x2, float y2) {
    ClearShape();
    points = {b2Vec2(x1, y1), b2Vec2(x2, y2)};
    pointCapacity = 2;
    edge = b2EdgeShape();
    edge.SetTwoSided(points[0], points[1]);
    shape = PhysicsShape::Edge;
    def.shape = &edge;
}

// def.shape is set although the polygon has no vertices yet. AddShapePoint collects them in
// points, and FinaliseShape builds the real shape from that list.
void CPhysicsFixture::SetPolygon() {
    ClearShape();
    polygon = FreshPolygon();
    points.reserve(8);
    pointCapacity = 8;
    shape = PhysicsShape::Polygon;
    def.shape = &polygon;
}

// The 8 is only a first reservation, as a chain may grow past it. The loop flag decides later
// whether a closing link from the last point to the first is tested and built.
void CPhysicsFixture::SetChain(bool loop) {
    ClearShape();
    chainLoop = loop;
    points.reserve(8);
    pointCapacity = 8;
    shape = PhysicsShape::Chain;
    def.shape = &chain;
}

// Points can be added to polygons and chains only. Without a shape this raises an error; a circle,
// box or edge just returns false.
bool CPhysicsFixture::AddShapePoint(float x, float y) {
    switch (shape) {
        case PhysicsShape::None:
            Error_Raise("physics_fixture_add_point called without shape having been set");
            return false;
        case PhysicsShape::Chain:
            // Grows by half each time the list is full: 8, 12, 18, 27. Starting from 8 matters,
            // because with a single point 1 * 3 / 2 is still 1 and nothing would be gained.
            if (int32_t(points.size()) >= pointCapacity) {
                pointCapacity = int32_t(points.size()) * 3 / 2;
                points.reserve(size_t(pointCapacity));
            }
            points.emplace_back(x, y);
            return true;
        case PhysicsShape::Polygon: {
            // A ninth point is turned away without a script error; only the return value tells.
            if (points.size() >= 8) return false;
            points.emplace_back(x, y);
            const size_t n = points.size();
            if (n < 3) return true;
            // Takes each edge a to b in turn and asks on which side every other point lies. For
            // (0,0), (1,0), (1,1) the first edge gives c = 1 * 1 - 0 * 1 = 1, which passes. In the
            // order (0,0), (1,1), (1,0) it gives 1 * 0 - 1 * 1 = -1, which raises the error.
            for (size_t i = 0; i < n; ++i) {
                const b2Vec2& a = points[i];
                const b2Vec2& b = points[(i + 1) % n];
                for (size_t j = 0; j < n; ++j) {
                    if (j == i || j == (i + 1) % n) continue;
                    const b2Vec2& p = points[j];
                    const float c = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
                    // The small margin lets points on one straight line, where c is 0, pass
                    // despite rounding.
                    if (c <= -0.00001f) {
                        Error_Raise("ERROR: The polygon shape for fixture %d is concave or ordered anti-clockwise", id);
                        return false;
                    }
                }
            }
            return true;
        }
        default:
            return false;
    }
}

// BindFixture calls this on every binding, so chains and polygons are rebuilt from points each
// time and may gain points between bindings. False means an error has been raised. Edges and
// missing shapes pass through with true: MovedShape tests the edge, and BindFixture looks for a
// null def.shape.
bool CPhysicsFixture::FinaliseShape(CInstance* inst) {
    if (shape == PhysicsShape::Chain) {
        // The library insists on an empty chain before it builds one, and a definition bound
        // before still holds its last chain.
        chain.Clear();
        const int32_t n = int32_t(points.size());
        const int32_t least = chainLoop ? 3 : 2;
        bool ok = n >= least;
        for (int32_t i = 1; ok && i < n; ++i)
            ok = b2DistanceSquared(points[size_t(i - 1)], points[size_t(i)]) > b2_linearSlop * b2_linearSlop;
        // An empty list never gets as far as indexing n - 1, because ok is already false when
        // there are fewer points than the minimum.
        if (ok && chainLoop) ok = b2DistanceSquared(points[size_t(n - 1)], points[0]) > b2_linearSlop * b2_linearSlop;
        for (const b2Vec2& p : points) ok = ok && Physics_Usable(p);
        if (!Physics_Check(ok, chainLoop ? kLoopCheck : kChainCheck)) {
            def.shape = nullptr;
            return false;
        }
        if (chainLoop) chain.CreateLoop(points.data(), n);
        else {
            // The library wants a neighbour beyond each end of an open chain. Mirroring the second
            // point about the end carries the last link straight on: for (0,0), (2,0) prev is
            // (-2,0) and next is (4,0).
            const b2Vec2 prev = 2.0f * points[0] - points[1];
            const b2Vec2 next = 2.0f * points[size_t(n - 1)] - points[size_t(n - 2)];
            chain.CreateChain(points.data(), n, prev, next);
        }
        def.shape = &chain;
        return true;
    }
    if (shape == PhysicsShape::Polygon) {
        // Tested apart from the area check so that the message can name the object.
        if (points.size() <= 2) {
            Error_Raise("Too few vertices in polygon shape fixture for %s", ObjectNameOf(inst));
            def.shape = nullptr;
            return false;
        }
        if (!Physics_Check(Physics_PolygonUsable(points.data(), int32_t(points.size())), "area > b2_epsilon")) {
            def.shape = nullptr;
            return false;
        }
        polygon.Set(points.data(), int32_t(points.size()));
        def.shape = &polygon;
        return true;
    }
    // Vertex 2 is (hw, hh), so the product is a quarter of the area: 2 for a box of 4 by 2. A box
    // without density skips the test, since the mass computation leaves it out.
    if (shape == PhysicsShape::Box &&
        !Physics_Check(def.density <= 0 || polygon.m_vertices[2].x * polygon.m_vertices[2].y > b2_epsilon,
                       "area > b2_epsilon"))
        return false;
    if (shape == PhysicsShape::Circle && !Physics_Check(std::isfinite(circle.m_radius), "b2IsValid(radius)")) return false;
    return true;
}

// The result points into *out, which has to live until the library has cloned the shape. The
// definition itself is not moved, so it can be bound again with another offset. Null means the
// shape was refused, or that there is none.
const b2Shape* CPhysicsFixture::MovedShape(b2Vec2 d, PhysicsShapeCopy* out) const {
    switch (shape) {
        case PhysicsShape::Circle:
            out->circle = circle;
            out->circle.m_p += d;
            if (!Physics_Check(Physics_Usable(out->circle.m_p) && Physics_Usable(circle.m_radius), "b2IsValid(radius)"))
                return nullptr;
            return &out->circle;
        case PhysicsShape::Edge:
            out->edge = edge;
            // The outer neighbour vertices move along with the two ends, so the copy keeps its
            // form.
            out->edge.m_vertex0 += d;
            out->edge.m_vertex1 += d;
            out->edge.m_vertex2 += d;
            out->edge.m_vertex3 += d;
            // Colliding with a circle, the library divides by the edge's
            // squared length and checks it is above 0.
            if (!Physics_Check(Physics_Usable(out->edge.m_vertex1) && Physics_Usable(out->edge.m_vertex2) &&
                                   LinkUsable(out->edge.m_vertex1, out->edge.m_vertex2),
                               "b2DistanceSquared(v1, v2) > b2_linearSlop * b2_linearSlop"))
                return nullptr;
            return &out->edge;
        case PhysicsShape::Box:
        case PhysicsShape::Polygon: {
            out->polygon = polygon;
            bool ok = Physics_Usable(polygon.m_centroid + d);
            // A shift leaves the normals as they are, so only the vertices and the centroid need
            // moving.
            for (int32 i = 0; i < polygon.m_count; ++i) {
                out->polygon.m_vertices[i] += d;
                ok = ok && Physics_Usable(out->polygon.m_vertices[i]);
            }
            out->polygon.m_centroid += d;
            if (!Physics_Check(ok, "b2IsValid(vertex)")) return nullptr;
            return &out->polygon;
        }
        case PhysicsShape::Chain: {
            // Built again from the moved points: the links must stay as long
            // as the library asks of a new chain.
            std::vector<b2Vec2> moved;
            moved.reserve(points.size());
            bool ok = true;
            for (const b2Vec2& p : points) {
                moved.push_back(p + d);
                ok = ok && Physics_Usable(moved.back());
            }
            const size_t n = moved.size();
            // Links that were long enough in the definition can shrink through rounding. Around
            // 1,000,000 neighbouring floats lie 0.0625 apart, so points at 0 and 0.01 shifted that
            // far would fall together.
            for (size_t i = 1; ok && i < n; ++i) ok = LinkUsable(moved[i - 1], moved[i]);
            if (ok && chainLoop) ok = n >= 3 && LinkUsable(moved[n - 1], moved[0]);
            if (!Physics_Check(ok && n >= 2, chainLoop ? kLoopCheck : kChainCheck)) return nullptr;
            out->chain.Clear();
            // A loop takes its neighbours from its own ring of points, while an open chain needs
            // the two stored end neighbours shifted as well.
            if (chainLoop) out->chain.CreateLoop(moved.data(), int32(n));
            else out->chain.CreateChain(moved.data(), int32(n), chain.m_prevVertex + d, chain.m_nextVertex + d);
            return &out->chain;
        }
        default:
            return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Binding

int32_t CPhysicsWorld::BindFixture(CPhysicsFixture* f, CInstance* inst, bool keepOffset, float ox, float oy) {
    if (!f->FinaliseShape(inst)) return -1;
    if (!f->def.shape) {
        Error_Raise("No fixture shape data present for %s\n", ObjectNameOf(inst));
        return -1;
    }
    // Density wins over the kinematic flag: 0.5 with the flag set is dynamic, 0 with the flag is
    // kinematic, and 0 without it is static.
    const b2BodyType type = f->def.density > 0 ? b2_dynamicBody : f->kinematic ? b2_kinematicBody : b2_staticBody;
    const float s = scale;
    // Degrees become radians with the sign turned: an image angle of 90 gives about -1.571, and
    // rotated(10, 0) is then about (0, -10).
    const float a = float(inst->i_imageangle * -kPhysicsPi / 180.0f);
    auto rotated = [&](float x, float y) {
        if (x == 0 && y == 0) return b2Vec2(0, 0);
        return b2Vec2(x * std::cos(a) - y * std::sin(a), x * std::sin(a) + y * std::cos(a));
    };
    CPhysicsObject* existing = Physics_ObjectOf(inst);
    if (existing && !existing->body) existing = nullptr;
    // Where the body goes and how far the shape moves on it, checked as the
    // library would check the new body.
    b2Vec2 position(0, 0), moveBy(0, 0);
    // Either the shape or the body takes up the offset. With scale 0.1, angle 0, an instance at
    // (100, 50) and offset (10, 0), keepOffset puts the body at (9, 5) and leaves the shape alone;
    // without it the body is at (10, 5) and the shape moves by (1, 0). On an existing body it is
    // the shape that moves, whatever keepOffset says.
    if (existing) {
        moveBy = rotated(ox * s, oy * s);
    } else {
        const b2Vec2 dd = keepOffset ? rotated(ox, oy) : b2Vec2(0, 0);
        position.Set(float((inst->i_x - dd.x) * s), float((inst->i_y - dd.y) * s));
        if (!keepOffset) moveBy = rotated(ox * s, oy * s);
        if (!Physics_Check(Physics_Usable(position) && Physics_Usable(a), "bd->position.IsValid()") ||
            !Physics_Check(std::isfinite(f->linearDamping) && f->linearDamping >= 0.0f,
                           "b2IsValid(bd->linearDamping) && bd->linearDamping >= 0.0f") ||
            !Physics_Check(std::isfinite(f->angularDamping) && f->angularDamping >= 0.0f,
                           "b2IsValid(bd->angularDamping) && bd->angularDamping >= 0.0f"))
            return -1;
    }
    if (!Physics_Check(Physics_Usable(moveBy), "b2IsValid(position)")) return -1;
    PhysicsShapeCopy copy;
    const b2Shape* shape = f->MovedShape(moveBy, &copy);
    if (!shape) return -1;
    // A dynamic body's mass is made again from all its fixtures.
    const bool dynamic = existing ? (existing->body->GetFixtureList() ? existing->body->GetType() : type) == b2_dynamicBody
                                  : type == b2_dynamicBody;
    if (dynamic) {
        // The new fixture is counted with those already on the body, because the library adds them
        // all up when it makes the mass. With fixed rotation the inertia test is left out.
        std::vector<PhysicsMassPart> parts{{shape, f->def.density}};
        if (existing) {
            for (const PhysicsMassPart& p : Physics_MassParts(existing->body)) parts.push_back(p);
        }
        const bool fixed = existing && existing->body->IsFixedRotation();
        if (!Physics_Check(Physics_MassUsable(parts, fixed), "m_I > 0.0f")) return -1;
    }
    // Only this local copy points at the moved shape; the definition keeps pointing at its own.
    b2FixtureDef def = f->def;
    def.shape = shape;
    // A new category entry, or a new partner of an existing one, changes
    // which pairs existing fixtures make; only then are they filtered again
    // (doing it for every new body costs a broad-phase move of every
    // fixture per body made).
    PhysicsCategory before[32];
    // Has to come before AssignCategory, which may write to the table in place.
    std::copy(std::begin(categories), std::end(categories), before);
    const int32_t cat = AssignCategory(inst->i_objectindex);
    bool categoriesChanged = false;
    for (int32_t i = 0; i < 32; ++i)
        categoriesChanged = categoriesChanged || before[i].object != categories[i].object ||
                            before[i].categoryBits != categories[i].categoryBits ||
                            before[i].maskBits != categories[i].maskBits;
    // The filter's bits are decided by the world's contact filter from the
    // instance's category; the definition keeps only its group.
    if (existing) {
        // Only a body with no fixtures takes the type of the new definition. A static body that
        // has one stays static even if a fixture with density is added.
        if (!existing->body->GetFixtureList()) existing->body->SetType(type);
        return existing->AddFixture(existing->body->CreateFixture(&def));
    }
    b2BodyDef bd;
    bd.type = type;
    bd.angle = a;
    bd.position = position;
    bd.linearDamping = f->linearDamping;
    bd.angularDamping = f->angularDamping;
    bd.allowSleep = true;
    bd.awake = f->awake;
    // Leads from a library body back to its instance.
    bd.userData.pointer = reinterpret_cast<uintptr_t>(inst);
    b2Body* body = world.CreateBody(&bd);
    // The library clones the shape here, so the local copy may end with this call.
    b2Fixture* fx = body->CreateFixture(&def);
    auto* obj = new CPhysicsObject();
    obj->body = body;
    if (keepOffset) obj->offsetX = ox, obj->offsetY = oy;
    obj->previous = body->GetPosition();
    obj->category = cat;
    inst->physicsBody = obj;
    const int32_t id = obj->AddFixture(fx);
    if (categoriesChanged) RefreshFilters();
    return id;
}

// ---------------------------------------------------------------------------
// Bodies

int32_t CPhysicsObject::AddFixture(b2Fixture* f) {
    // The number is used up even if the fixture is not recorded, and RemoveFixture does not give
    // it back. Only a fixture found in the body's own list is entered.
    const int32_t id = nextFixtureId++;
    for (b2Fixture* x = body->GetFixtureList(); x; x = x->GetNext())
        if (x == f) {
            fixtures[id] = f;
            break;
        }
    return id;
}

b2Fixture* CPhysicsObject::FindFixture(int32_t id) const {
    auto it = fixtures.find(id);
    return it == fixtures.end() ? nullptr : it->second;
}

// False stands for an unknown id and also for a refused removal; in both cases the body and the
// map are unchanged.
bool CPhysicsObject::RemoveFixture(int32_t id) {
    b2Fixture* f = FindFixture(id);
    if (!f) return false;
    // The library makes the mass again from the fixtures that stay.
    if (body->GetType() == b2_dynamicBody &&
        !Physics_Check(Physics_MassUsable(Physics_MassParts(body, f), body->IsFixedRotation()), "m_I > 0.0f"))
        return false;
    // The world's contact records hold raw fixture pointers, so they are cleared before
    // DestroyFixture frees the fixture.
    if (CPhysicsWorld* w = Physics_WorldOf(body)) {
        w->contacts.ForgetFixture(f);
        if (w->currentContact.fixtureA == f) w->currentContact.fixtureA = nullptr;
        if (w->currentContact.fixtureB == f) w->currentContact.fixtureB = nullptr;
    }
    body->DestroyFixture(f);
    fixtures.erase(id);
    return true;
}

// Moves the body at once, in world units and with its angle kept. Waking is a separate call
// because SetTransform does not do it.
void CPhysicsObject::SetPosition(float x, float y) {
    body->SetTransform(b2Vec2(x, y), body->GetAngle());
    body->SetAwake(true);
}

// Degrees are converted without the change of sign that BindFixture applies to the image angle: 90
// gives about +1.571.
void CPhysicsObject::SetRotation(float degrees) {
    body->SetTransform(body->GetPosition(), degrees * kPhysicsPi / 180.0f);
    body->SetAwake(true);
}

// The library ignores velocity on a static body, so a speed other than 0 first makes it kinematic.
// It stays kinematic when the speed is later set to 0.
void CPhysicsObject::SetLinearVelocity(float vx, float vy) {
    if (vx * vx + vy * vy > 0 && body->GetType() == b2_staticBody) body->SetType(b2_kinematicBody);
    if (body->GetType() != b2_staticBody) body->SetLinearVelocity(b2Vec2(vx, vy));
    body->SetAwake(true);
}

// Unlike the linear case, a static body is not converted and the speed is dropped.
void CPhysicsObject::SetAngularVelocity(float dps) {
    if (body->GetType() != b2_staticBody) body->SetAngularVelocity(dps * kPhysicsPi / 180.0f);
    body->SetAwake(true);
}

// The inertia is given about the body's origin, so the part due to the centre's distance is taken
// off before the test. Mass 2 with centre (3, 0) and inertia 20 leaves 20 - 2 * 9 = 2 and passes;
// inertia 18 leaves 0 and is refused unless rotation is fixed.
bool CPhysicsObject::SetMassData(float mass, float cx, float cy, float inertia) {
    const b2Vec2 c(cx, cy);
    const bool ok = std::isfinite(mass) && Physics_Usable(c) && std::isfinite(inertia);
    // The library insists on a positive inertia about the centre, and the
    // solver on finite inverses of mass and inertia.
    const float m = mass > 0 ? mass : 1.0f;
    const float about = inertia - m * b2Dot(c, c);
    if (!Physics_Check(ok && std::isfinite(1.0f / m) &&
                           (inertia <= 0 || body->IsFixedRotation() || (about > 0 && std::isfinite(1.0f / about))),
                       "m_I > 0.0f"))
        return false;
    b2MassData md;
    md.mass = mass;
    md.center = c;
    md.I = inertia;
    body->SetMassData(&md);
    return true;
}

void CPhysicsObject::ApplyForce(b2Vec2 point, b2Vec2 force, bool local) {
    if (body->GetType() != b2_dynamicBody) return;
    // The point is turned and shifted into the world, but a force has no place of its own and is
    // only turned.
    if (local) {
        point = body->GetWorldPoint(point);
        force = body->GetWorldVector(force);
    }
    // The library takes the force first and the point second, the reverse of this method. The last
    // argument wakes the body.
    body->ApplyForce(force, point, true);
}

void CPhysicsObject::ApplyImpulse(b2Vec2 point, b2Vec2 impulse, bool local) {
    if (body->GetType() != b2_dynamicBody) return;
    if (local) {
        point = body->GetWorldPoint(point);
        impulse = body->GetWorldVector(impulse);
    }
    // An impulse changes the velocity at once, whereas a force acts over the next step.
    body->ApplyLinearImpulse(impulse, point, true);
}

// Bodies that are not dynamic are passed over without an error, as with forces and impulses.
void CPhysicsObject::ApplyTorque(float torque) {
    if (body->GetType() == b2_dynamicBody) body->ApplyTorque(torque, true);
}

void CPhysicsObject::ApplyAngularImpulse(float impulse) {
    if (body->GetType() == b2_dynamicBody) body->ApplyAngularImpulse(impulse, true);
}
