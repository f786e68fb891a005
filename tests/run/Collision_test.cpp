// Collision in written games run frame by frame: Collision events both ways
// every step for a lasting contact, each pair once per pass, the solid rule,
// no events without a handler or for a deactivated instance; and the
// placement, move and query builtins called on the game's instances.
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "RunLoopHarness.h"
#include "builtins/Function_Collision.h"
#include "core/ScriptArray.h"
#include "data/DS_List.h"
#include "core/IBuffer.h"
#include "game/Run_SaveGame.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_Texture.h"
#include "sprite/Collision_Tree.h"
#include "sprite/Instance_Collision.h"
#include "sprite/MotionGrid.h"
#include "instance/Path.h"
#include "game/Run_Functions.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"
#include "run/Run_Builtins.h"
#include "run/Run_Loop.h"

namespace {

// The rows of the collision and motion names, for runs where the game
// family has not laid them down.
const BuiltinRow kRows[] = {
    {"collision_point", 5},       {"collision_point_list", 7}, {"collision_rectangle", 7},
    {"collision_rectangle_list", 9}, {"collision_circle", 6},   {"collision_circle_list", 8},
    {"collision_ellipse", 7},     {"collision_ellipse_list", 9}, {"collision_line", 7},
    {"collision_line_list", 9},   {"instance_position", 3},   {"instance_position_list", 5},
    {"instance_place", 3},        {"instance_place_list", 5}, {"position_meeting", 3},
    {"position_empty", 2},        {"place_meeting", 3},       {"place_free", 2},
    {"place_empty", -1},          {"move_contact_solid", 2},  {"move_contact_all", 2},
    {"move_outside_solid", 2},    {"move_outside_all", 2},    {"move_bounce_solid", 1},
    {"move_bounce_all", 1},       {"move_snap", 2},           {"move_and_collide", -1},
    {"move_random", 2},           {"move_wrap", 3},           {"distance_to_object", 1},
    {"distance_to_point", 2},     {"mp_linear_step", 4},      {"mp_linear_path", 5},
    {"mp_potential_step", 4},     {"mp_potential_path", 6},   {"mp_potential_settings", 4},
    {"mp_grid_create", 6},        {"mp_grid_add_instances", 3}, {"mp_grid_get_cell", 3},
};

// Logs its text and the caller's x.
void F_LogX(RValue& r, CInstance* self, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    runh::Log().push_back(std::string(RValue_StringText(&args[0]) ? RValue_StringText(&args[0]) : "") + " " +
                          std::to_string((long long)self->i_x));
}

// Logs "self other" by instance id.
void F_LogPair(RValue& r, CInstance* self, CInstance* other, int32_t, RValue*) {
    RValue_InitUndefined(&r);
    runh::Log().push_back(std::to_string(self->i_id) + " " + std::to_string(other ? other->i_id : -1));
}

void F_DestroySelf(RValue& r, CInstance* self, CInstance*, int32_t, RValue*) {
    RValue_InitUndefined(&r);
    Command_Destroy(self);
}

// An opaque square sprite of side n, origin at its top left, box collision.
int MakeSquareSprite(int n) {
    const int index = Sprite_AddEmpty();
    CBitmap32* b = new CBitmap32(n, n, 0xFFFFFF);
    uint8_t* px = b->GetPixels();
    for (int i = 0; i < n * n; ++i) px[i * 4 + 3] = 255;
    Sprite_Data(index)->SetFromBitmaps(&b, 1, 0, 0, false);
    Sprite_Data(index)->m_collisionKind = SPRITE_COLLISION_BOX;
    return index;
}

class CollisionTest : public RunLoopTest {
protected:
    void SetUp() override {
        RunLoopTest::SetUp();
        Builtins_ProvideAll();
        for (const BuiltinRow& row : kRows) {
            int32_t f;
            if (!Builtin_Find(row.name, &f)) Builtin_RegisterRows(&row, 1);
        }
        int32_t f;
        if (!Builtin_Find("instance_destroy", &f)) Builtin_Register("instance_destroy", F_DestroySelf, -1, 0);
        if (!Builtin_Find("test_log_x", &f)) Builtin_Register("test_log_x", F_LogX, 1, 0);
        if (!Builtin_Find("test_log_pair", &f)) Builtin_Register("test_log_pair", F_LogPair, 0, 0);
    }
    void TearDown() override {
        RunLoopTest::TearDown();
        Sprite_FreeAll();
        GR_Texture_FreeAll();
        DS_ListFreeAll();
    }
    // Sprite 0 is a 16-pixel square; then the game starts.
    void StartWithSprites(const std::string& manifest, const std::string& source) {
        ASSERT_TRUE(Load(WriteWithRooms(manifest, source))) << out.text;
        Sprite_FreeAll();
        ASSERT_EQ(MakeSquareSprite(16), 0);
        ASSERT_TRUE(Script_Prepare());
        Game_Prepare();
        Run_Start();
    }
    // Calls a builtin on self with number arguments (or values).
    RValue Call(const char* name, CInstance* self, std::vector<RValue> args) {
        int32_t f;
        RValue r;
        RValue_InitUndefined(&r);
        EXPECT_TRUE(Builtin_Find(name, &f)) << name;
        Builtin_Call(f, r, self, self, (int32_t)args.size(), args.data());
        return r;
    }
    static RValue N(double d) {
        RValue v;
        RValue_InitReal(&v, d);
        return v;
    }
    static double Num(const RValue& v) { return v.Kind() == VALUE_REF ? RValue_RefIndex(&v) : v.val; }
};

std::string Log(const std::string& text) { return "    .call test_log \"" + text + "\"\n    popz.v\n"; }
std::string LogX(const std::string& text) { return "    .call test_log_x \"" + text + "\"\n    popz.v\n"; }
std::string Unit(const std::string& name, const std::string& body) { return ".code " + name + "\n" + body + ".end\n"; }

// Two overlapping instances of objects with Collision events for each other.
const char* kContactManifest = R"(
game Col
source game.asm
rooms 0
object obj_a
  sprite 0
  event 4 1 a_col
end
object obj_b
  sprite 0
  event 4 0 b_col
end
room r0
  instance obj_a 0 0
  instance obj_b 8 8
end
)";
std::string ContactSource() { return Unit("a_col", Log("a meets b")) + Unit("b_col", Log("b meets a")); }

// Two overlapping instances that never move: events both ways in every
// step, the pair once per pass (one line from each side per frame).
TEST_F(CollisionTest, LastingContactGivesEventsBothWaysEveryStep) {
    StartWithSprites(kContactManifest, ContactSource());
    runh::Log().clear();
    for (int frame = 0; frame < 4; ++frame) {
        runh::Log().clear();
        Frames(1);
        ASSERT_EQ(runh::Log().size(), 2u) << Joined();
        EXPECT_NE(runh::Log()[0], runh::Log()[1]);
    }
}

// A loaded game's instances take the place of the old ones in the index:
// the contact goes on giving events after the load.
TEST_F(CollisionTest, ContactGoesOnAfterALoad) {
    StartWithSprites(kContactManifest, ContactSource());
    Frames(1);
    IBuffer save(1024, BUFFER_GROW, 1);
    ASSERT_TRUE(Command_SaveGame(&save));
    ASSERT_TRUE(Command_QueueLoadGameBuffer(&save));
    for (int frame = 0; frame < 3; ++frame) {
        runh::Log().clear();
        Frames(1);
        EXPECT_EQ(runh::Log().size(), 2u) << "frame " << frame << " after the load\n" << Joined();
    }
}

// Three instances of one object overlapping pairwise: each unordered pair
// once per pass, so every frame has exactly six event runs (two per pair).
TEST_F(CollisionTest, EachPairOncePerPass) {
    const std::string src = Unit("c_col", LogX("hit"));
    StartWithSprites(R"(
game Col
source game.asm
rooms 0
object obj_c
  sprite 0
  event 4 0 c_col
end
room r0
  instance obj_c 0 0
  instance obj_c 4 0
  instance obj_c 8 0
end
)",
                     src);
    for (int frame = 0; frame < 3; ++frame) {
        runh::Log().clear();
        Frames(1);
        EXPECT_EQ(runh::Log().size(), 6u) << "frame " << frame << "\n" << Joined();
    }
}

// A mover running into a solid wall goes back to its previous place before
// its event runs, and again after its motion, so it stays put.
TEST_F(CollisionTest, SolidPairIsMovedBack) {
    const std::string src = Unit("m_col", LogX("hit at"));
    StartWithSprites(R"(
game Col
source game.asm
rooms 0
object obj_m
  sprite 0
  event 4 1 m_col
end
object obj_w
  sprite 0
  solid
end
room r0
  instance obj_m 10 0 speed 4
  instance obj_w 32 0
end
)",
                     src);
    CInstance* m = InstanceMap_Find(100001);
    ASSERT_NE(m, nullptr);
    m->SetHSpeed(4);
    runh::Log().clear();
    Frames(5);
    // 14 then 18 overlaps the wall at 32 (16 wide): back to 14 every step.
    EXPECT_FLOAT_EQ(m->i_x, 14);
    ASSERT_FALSE(runh::Log().empty());
    for (const std::string& l : runh::Log()) EXPECT_EQ(l, "hit at 14");
}

// Overlapping instances without a handler for each other produce nothing;
// a deactivated instance produces nothing either.
TEST_F(CollisionTest, NoEventsWithoutHandlerOrForDeactivated) {
    const std::string src = Unit("a_col", Log("a meets b"));
    StartWithSprites(R"(
game Col
source game.asm
rooms 0
object obj_a
  sprite 0
  event 4 1 a_col
end
object obj_b
  sprite 0
end
object obj_c
  sprite 0
end
room r0
  instance obj_a 0 0
  instance obj_b 8 8
  instance obj_c 100 100
  instance obj_c 104 104
end
)",
                     src);
    Frames(1);
    EXPECT_EQ(Joined(), "a meets b\n");
    CInstance* b = InstanceMap_Find(100002);
    b->m_Instflags |= INSTFLAG_DEACTIVATED;
    runh::Log().clear();
    Frames(3);
    EXPECT_EQ(Joined(), "");
}

// The player collects a ball (its Collision event destroys the ball).
TEST_F(CollisionTest, CollectByCollisionEvent) {
    const std::string src = Unit("p_col", "    .call instance_destroy\n    popz.v\n") ;
    StartWithSprites(R"(
game Col
source game.asm
rooms 0
object obj_p
  sprite 0
end
object obj_ball
  sprite 0
  event 4 0 p_col
end
room r0
  instance obj_p 0 0
  instance obj_ball 40 0
  instance obj_ball 80 0
end
)",
                     src);
    CInstance* p = InstanceMap_Find(100001);
    p->SetHSpeed(10);
    Frames(12);
    EXPECT_EQ(InstanceMap_Find(100002), nullptr);
    EXPECT_EQ(InstanceMap_Find(100003), nullptr);
}

const char* kPlaceManifest = R"(
game Col
source game.asm
rooms 0
object obj_p
  sprite 0
end
object obj_w
  sprite 0
  solid
end
object obj_n
  sprite 0
end
room r0
  instance obj_p 0 0
  instance obj_w 64 0
  instance obj_n 0 64
end
)";

TEST_F(CollisionTest, PlaceTestsLeaveSelfWhereItWas) {
    StartWithSprites(kPlaceManifest, ".code none\n    exit.i\n.end\n");
    CInstance* p = InstanceMap_Find(100001);
    struct Case {
        const char* name;
        std::vector<double> args;
        double want;
    };
    const Case cases[] = {
        {"place_meeting", {50, 0, 1}, 1},  // the wall at 64 meets a 16-wide box at 50
        {"place_meeting", {48, 0, 1}, 0},  // right edge 64 only touches
        {"place_meeting", {0, 50, 2}, 1},  // obj_n
        {"place_meeting", {0, 50, 1}, 0},
        {"place_meeting", {50, 0, -3}, 1},
        {"place_meeting", {50, 0, 100002}, 1},
        {"place_meeting", {50, 0, 100003}, 0},
        {"place_free", {50, 0}, 0},
        {"place_free", {0, 50}, 1},        // obj_n is not solid
        {"place_empty", {0, 50}, 0},       // but it counts for place_empty
        {"place_empty", {0, 50, 1}, 1},
        {"place_empty", {30, 30}, 1},
        {"position_meeting", {70, 5, 1}, 1},
        {"position_meeting", {5, 5, -1}, 1},  // -1 names the caller
        {"position_empty", {70, 5}, 0},
        {"position_empty", {40, 40}, 1},
    };
    for (const Case& c : cases) {
        std::vector<RValue> args;
        for (double d : c.args) args.push_back(N(d));
        const RValue r = Call(c.name, p, args);
        EXPECT_EQ(Num(r), c.want) << c.name << " " << c.args[0] << "," << c.args[1];
        EXPECT_EQ(p->i_x, 0);
        EXPECT_EQ(p->i_y, 0);
    }
    const RValue hit = Call("instance_place", p, {N(50), N(0), N(-3)});
    ASSERT_EQ(hit.Kind(), (uint32_t)VALUE_REF);
    EXPECT_EQ(RValue_RefIndex(&hit), 100002);
    EXPECT_EQ(Num(Call("instance_place", p, {N(30), N(30), N(-3)})), -4);
}

TEST_F(CollisionTest, MoveContactOutsideAndBounce) {
    StartWithSprites(kPlaceManifest, ".code none\n    exit.i\n.end\n");
    CInstance* p = InstanceMap_Find(100001);
    // Contact: 1000 steps at most, stops touching the wall (right edge 64).
    Call("move_contact_solid", p, {N(0), N(0)});
    EXPECT_FLOAT_EQ(p->i_x, 48);
    // 0.3 rounds to no steps.
    p->SetPosition(0, 0);
    Call("move_contact_solid", p, {N(0), N(0.3)});
    EXPECT_FLOAT_EQ(p->i_x, 0);
    // A limited distance.
    Call("move_contact_solid", p, {N(0), N(10)});
    EXPECT_FLOAT_EQ(p->i_x, 10);
    // Outside from inside the wall, moving left.
    p->SetPosition(60, 0);
    Call("move_outside_solid", p, {N(180), N(-1)});
    EXPECT_FLOAT_EQ(p->i_x, 48);
    // Outside from a free place moves nothing.
    Call("move_outside_solid", p, {N(180), N(-1)});
    EXPECT_FLOAT_EQ(p->i_x, 48);
    // Huge and NaN distances and directions end.
    p->SetPosition(0, 0);
    Call("move_contact_solid", p, {N(std::nan("")), N(0)});
    Call("move_contact_solid", p, {N(0), N(std::nan(""))});
    EXPECT_FLOAT_EQ(p->i_x, 0);
    p->SetPosition(1e30f, 0);
    Call("move_contact_solid", p, {N(0), N(1e30)});
    EXPECT_FLOAT_EQ(p->i_x, 1e30f);

    // Not precise: moving right into the wall reverses hspeed only.
    p->SetPosition(46, 0);
    p->i_xprevious = 46;
    p->i_yprevious = 0;
    p->SetHSpeed(4);
    p->SetVSpeed(0);
    Call("move_bounce_solid", p, {N(0)});
    EXPECT_FLOAT_EQ(p->i_hspeed, -4);
    EXPECT_FLOAT_EQ(p->i_vspeed, 0);
    // Only the diagonal blocked: both reverse.
    p->SetPosition(46, -18);
    p->SetHSpeed(4);
    p->SetVSpeed(4);
    Call("move_bounce_solid", p, {N(0)});
    EXPECT_FLOAT_EQ(p->i_hspeed, -4);
    EXPECT_FLOAT_EQ(p->i_vspeed, -4);
    // Precise, free all round and not stuck: nothing changes.
    p->SetPosition(0, 0);
    p->i_xprevious = 0;
    p->i_yprevious = 0;
    p->SetSpeed(0);
    p->SetDirection(30);
    p->SetSpeed(4);
    Call("move_bounce_solid", p, {N(1)});
    EXPECT_FLOAT_EQ(p->i_direction, 30);
    // Precise, head-on into the wall: blocked probes on both sides turn it.
    p->SetPosition(47, 0);
    p->i_xprevious = 47;
    p->SetDirection(0);
    p->SetSpeed(4);
    Call("move_bounce_solid", p, {N(1)});
    EXPECT_NE(p->i_direction, 0);
    // Snap, ties to even.
    p->SetPosition(25, 35);
    Call("move_snap", p, {N(10), N(0)});
    EXPECT_FLOAT_EQ(p->i_x, 20);
    EXPECT_FLOAT_EQ(p->i_y, 35);
}

TEST_F(CollisionTest, MoveAndCollideSlidesAndListsHitsOnce) {
    StartWithSprites(kPlaceManifest, ".code none\n    exit.i\n.end\n");
    CInstance* p = InstanceMap_Find(100001);
    // Zero motion: empty array, no move.
    RValue r = Call("move_and_collide", p, {N(0), N(0), N(1)});
    ASSERT_EQ(r.Kind(), (uint32_t)VALUE_ARRAY);
    EXPECT_EQ(r.pArray->length, 0);
    RValue_Release(&r);
    // Into the wall's lower part from the left, sliding down: the second
    // step is blocked, its first slide probe still meets the wall (listed
    // once), the second clears the wall's bottom.
    p->SetPosition(40, 10);
    r = Call("move_and_collide", p, {N(20), N(0), N(1), N(4), N(0), N(1)});
    ASSERT_EQ(r.Kind(), (uint32_t)VALUE_ARRAY);
    ASSERT_EQ(r.pArray->length, 1);
    EXPECT_EQ(RValue_RefIndex(&r.pArray->items[0]), 100002);
    EXPECT_GT(p->i_y, 16);  // slid below the wall
    EXPECT_GT(p->i_x, 48);
    RValue_Release(&r);
    // maxxmove 0 never changes x.
    p->SetPosition(10, 10);
    r = Call("move_and_collide", p, {N(20), N(5), N(1), N(4), N(0), N(0), N(0), N(-1)});
    EXPECT_FLOAT_EQ(p->i_x, 10);
    RValue_Release(&r);
    // Starting in contact: nothing.
    p->SetPosition(60, 0);
    r = Call("move_and_collide", p, {N(5), N(0), N(1)});
    EXPECT_EQ(r.pArray->length, 0);
    EXPECT_FLOAT_EQ(p->i_x, 60);
    RValue_Release(&r);
}

TEST_F(CollisionTest, QueriesSingleAndListForms) {
    StartWithSprites(R"(
game Col
source game.asm
rooms 0
object obj_p
  sprite 0
end
room r0
  instance obj_p 0 0
  instance obj_p 100 0
  instance obj_p 50 0
  instance obj_p 300 300
end
)",
                     ".code none\n    exit.i\n.end\n");
    CInstance* p = InstanceMap_Find(100001);
    const int32_t list = DS_ListCreate();
    // Ordered by distance from the rectangle's centre (110, 8).
    RValue n = Call("collision_rectangle_list", p,
                    {N(0), N(0), N(220), N(16), N(0), N(0), N(0), N(list), N(1)});
    EXPECT_EQ(Num(n), 3);
    CDS_List* l = DS_GetList(list);
    ASSERT_EQ(l->Count(), 3);
    EXPECT_EQ(RValue_RefIndex(l->Get(0)), 100002);
    EXPECT_EQ(RValue_RefIndex(l->Get(1)), 100003);
    EXPECT_EQ(RValue_RefIndex(l->Get(2)), 100001);
    // A game may pass fewer arguments than a form reads: the missing ones
    // count as 0 (here: not ordered).
    const int32_t list3 = DS_ListCreate();
    EXPECT_EQ(Num(Call("instance_position_list", p, {N(105), N(5), N(-3), N(list3)})), 1);
    EXPECT_EQ(Num(Call("collision_point", p, {N(105), N(5)})), 100002);  // target 0, not precise
    // The index form and a scan give the same set: all instances vs object.
    const int32_t list2 = DS_ListCreate();
    Call("collision_rectangle_list", p, {N(0), N(0), N(220), N(16), N(-3), N(0), N(1), N(list2), N(0)});
    EXPECT_EQ(DS_GetList(list2)->Count(), 2);  // notme leaves the caller out
    // Single forms.
    EXPECT_EQ(Num(Call("collision_point", p, {N(105), N(5), N(0), N(1), N(0)})), 100002);
    EXPECT_EQ(Num(Call("collision_point", p, {N(5), N(5), N(0), N(1), N(1)})), -4);
    EXPECT_EQ(Num(Call("collision_line", p, {N(-10), N(5), N(80), N(5), N(0), N(0), N(1)})), 100003);
    EXPECT_EQ(Num(Call("collision_line", p, {N(400), N(5), N(-10), N(5), N(100002), N(0), N(1)})), 100002);
    EXPECT_EQ(Num(Call("collision_circle", p, {N(308), N(308), N(2), N(0), N(0), N(0)})), 100004);
    EXPECT_EQ(Num(Call("collision_circle", p, {N(200), N(200), N(0), N(0), N(0), N(0)})), -4);
    EXPECT_EQ(Num(Call("collision_ellipse", p, {N(290), N(290), N(299), N(299), N(0), N(0), N(0)})), -4);
    EXPECT_EQ(Num(Call("instance_position", p, {N(5), N(5), N(-3)})), 100001);
    // Not-self with the caller's own id finds nothing.
    EXPECT_EQ(Num(Call("collision_rectangle", p, {N(0), N(0), N(10), N(10), N(100001), N(0), N(1)})), -4);
    // An array of targets: the first that matches decides.
    RValue arr;
    RValue_InitArray(&arr, Array_Create());
    Array_SetLength(arr.pArray, 2);
    RValue_InitReal(&arr.pArray->items[0], 100004);
    RValue_InitReal(&arr.pArray->items[1], 100003);
    EXPECT_EQ(Num(Call("collision_rectangle", p, {N(0), N(0), N(400), N(400), arr, N(0), N(0)})), 100004);
    // A missing list: the lookup raises and nothing is set.
    g_ErrorsSuppressed = true;
    const RValue none = Call("collision_point_list", p, {N(5), N(5), N(-3), N(0), N(0), N(9999), N(0)});
    g_ErrorsSuppressed = false;
    EXPECT_EQ(none.Kind(), (uint32_t)VALUE_UNDEFINED);
    RValue_Release(&arr);
}

// Boxes that move keep the index in step: after many random moves a
// rectangle query over everything finds each instance once.
TEST_F(CollisionTest, IndexFollowsMovesAndDestruction) {
    std::string manifest = "game Col\nsource game.asm\nrooms 0\nobject obj_p\n  sprite 0\nend\nroom r0\n";
    for (int i = 0; i < 60; ++i) manifest += "  instance obj_p " + std::to_string(i * 7) + " 0\n";
    manifest += "end\n";
    StartWithSprites(manifest, ".code none\n    exit.i\n.end\n");
    CInstance* p = InstanceMap_Find(100001);
    const int32_t list = DS_ListCreate();
    Call("collision_rectangle_list", p, {N(-1e6), N(-1e6), N(1e6), N(1e6), N(0), N(0), N(0), N(list), N(0)});
    EXPECT_EQ(DS_GetList(list)->Count(), 60);
    for (int k = 0; k < 300; ++k) {
        CInstance* i = InstanceMap_Find(100001 + (k * 37) % 60);
        i->SetPosition((float)((k * 131) % 900), (float)((k * 71) % 500));
        if (k % 50 == 0) {
            DS_GetList(list)->Clear();
            Call("collision_rectangle_list", p,
                 {N(-1e6), N(-1e6), N(1e6), N(1e6), N(0), N(0), N(0), N(list), N(0)});
            EXPECT_EQ(DS_GetList(list)->Count(), 60);
        }
    }
    // Each instance is found at its own place.
    for (int k = 0; k < 60; ++k) {
        CInstance* i = InstanceMap_Find(100001 + k);
        const RValue hit = Call("collision_rectangle", p,
                                {N(i->i_x + 1), N(i->i_y + 1), N(i->i_x + 2), N(i->i_y + 2), N(100001 + k), N(0), N(0)});
        EXPECT_EQ(Num(hit), 100001 + k);
    }
}

// The collision pass against references over random scenes of three
// objects (a with a and b, b with a, c with a one way only) where a random
// part of the instances moves each step: its pairs are exactly those of a
// plain search-and-gather over the queued instances (each query's hits in
// the index's own order, instances that queried earlier skipped), the
// Collision events run in that order, and in the first pass, where every
// instance queries, the pairs are the overlapping pairs of an all-pairs test.
TEST_F(CollisionTest, PassMatchesReferencesOverRandomScenes) {
    uint32_t seed = 2024;
    auto next = [&](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    std::string manifest = R"(
game Col
source game.asm
rooms 0
object obj_a
  sprite 0
  event 4 0 log_pair
  event 4 1 log_pair
end
object obj_b
  sprite 0
  event 4 0 log_pair
end
object obj_c
  sprite 0
  event 4 0 log_pair
end
room r0
)";
    const char* names[] = {"obj_a", "obj_b", "obj_c"};
    const int count = 150;
    for (int i = 0; i < count; ++i)
        manifest += std::string("  instance ") + names[next(3)] + " " + std::to_string(next(240)) + " " +
                    std::to_string(next(240)) + "\n";
    manifest += "end\n";
    StartWithSprites(manifest, Unit("log_pair", "    .call test_log_pair\n    popz.v\n"));
    std::vector<CInstance*> all;
    for (int k = 0; k < count; ++k) all.push_back(InstanceMap_Find(100001 + k));
    auto hasEvent = [](const CInstance* q, const CInstance* h) {
        return q->object->FindEvent(4, h->i_objectindex) || h->object->FindEvent(4, q->i_objectindex);
    };
    using Pair = std::pair<CInstance*, CInstance*>;
    for (int step = 0; step < 12; ++step) {
        Collision_UpdateDirty();
        // The index's entries in search order, with the rectangles it holds.
        std::vector<std::pair<CInstance*, CollisionRect>> entries;
        auto walk = [&](auto& self, const CollisionTree::Node* n) -> void {
            for (int32_t i = 0; i < n->count; ++i) {
                if (n->level > 0) self(self, n->branches[i].child);
                else entries.emplace_back(n->branches[i].data, n->branches[i].rect);
            }
        };
        walk(walk, g_CollisionTree->m_root);
        ASSERT_EQ(entries.size(), (size_t)count);
        std::vector<CInstance*> queued;
        for (InstanceListNode* n = g_CollisionEventList.head.next; n != &g_CollisionEventList.head; n = n->next)
            queued.push_back(
                reinterpret_cast<CInstance*>(reinterpret_cast<char*>(n) - g_CollisionEventList.nodeOffset));
        std::vector<Pair> expected;
        std::vector<CInstance*> queried;
        for (CInstance* q : queued) {
            const CollisionRect r = Collision_BoxRect(q->i_bbox);
            for (auto& [h, rect] : entries) {
                if (h == q || std::find(queried.begin(), queried.end(), h) != queried.end()) continue;
                if (CollisionTree::Overlap(r, rect) && hasEvent(q, h)) expected.emplace_back(q, h);
            }
            queried.push_back(q);
        }
        if (step == 0) {
            ASSERT_EQ(queued.size(), (size_t)count);
            std::set<Pair> brute, got;
            for (size_t a = 0; a < all.size(); ++a)
                for (size_t b = a + 1; b < all.size(); ++b)
                    if (CollisionTree::Overlap(Collision_BoxRect(all[a]->i_bbox), Collision_BoxRect(all[b]->i_bbox)) &&
                        hasEvent(all[a], all[b]))
                        brute.insert(std::minmax(all[a], all[b]));
            for (const Pair& p : expected) got.insert(std::minmax(p.first, p.second));
            ASSERT_EQ(got, brute);
            ASSERT_GT(brute.size(), 20u);
        }
        // The events the pairs give, in dispatch order: boxes do not move here.
        std::vector<std::string> events;
        for (const Pair& p : expected) {
            if (!Collision_Instance(p.first, p.second, false)) continue;
            for (auto [self, other] : {p, Pair{p.second, p.first}})
                if (self->object->FindEvent(4, other->i_objectindex))
                    events.push_back(std::to_string(self->i_id) + " " + std::to_string(other->i_id));
        }
        runh::Log().clear();
        HandleCollision();
        std::vector<Pair> got;
        for (int32_t k = 0; k < Collision_PairCount(); ++k)
            got.emplace_back(Collision_Pairs()[k].query, Collision_Pairs()[k].hit);
        for (size_t k = 0; k < std::min(got.size(), expected.size()); ++k)
            ASSERT_EQ(got[k], expected[k]) << "step " << step << " pair " << k;
        ASSERT_EQ(got.size(), expected.size()) << "step " << step;
        ASSERT_EQ(runh::Log(), events) << "step " << step;
        ASSERT_GT(events.size(), 0u);
        // A random part moves (some far, some by a pixel), the rest stays.
        for (CInstance* i : all)
            if (next(3) == 0) i->SetPosition((float)next(240), (float)next(240));
            else if (next(5) == 0) i->SetPosition(i->i_x + 1, i->i_y);
    }
}

}  // namespace

namespace {

std::vector<std::string>& Raised() {
    static std::vector<std::string> v;
    return v;
}
void RecordRaise(const char* m) { Raised().push_back(m); }

// Errors a game sees: a non-instance caller, a handle of a foreign kind (the
// query goes on with its number), and a list index naming no list.
TEST_F(CollisionTest, ErrorsForBadCallersAndHandles) {
    StartWithSprites(kPlaceManifest, ".code none\n    exit.i\n.end\n");
    CInstance* p = InstanceMap_Find(100001);
    const ErrorReportHandler saved = Error_GetReportHandler();
    Error_SetReportHandler(RecordRaise);
    Raised().clear();
    EXPECT_EQ(Num(Call("place_meeting", nullptr, {N(50), N(0), N(1)})), 0);
    EXPECT_EQ(Num(Call("place_free", nullptr, {N(50), N(0)})), 1);
    Call("move_contact_solid", nullptr, {N(0), N(0)});
    RValue r = Call("move_and_collide", nullptr, {N(5), N(0), N(1)});
    RValue_Release(&r);
    ASSERT_EQ(Raised().size(), 4u);
    EXPECT_EQ(Raised()[0], "current self is not an instance");
    EXPECT_EQ(Raised()[1], "current self is not an instance");
    EXPECT_EQ(Raised()[2], "current self is not an instance");
    EXPECT_EQ(Raised()[3], "Error:: move_and_collide::current self is not an instance");
    Raised().clear();
    RValue sprite;
    RValue_InitRef(&sprite, REFTYPE_SPRITE, 2);  // names object 2 by its number
    EXPECT_EQ(Num(Call("collision_point", p, {N(5), N(70), sprite, N(0), N(0)})), 100003);
    EXPECT_EQ(Num(Call("collision_circle", p, {N(5), N(70), N(1), sprite, N(0), N(0)})), 100003);
    ASSERT_EQ(Raised().size(), 2u);
    EXPECT_EQ(Raised()[0], "collision_point being called with handle that isn't a tilemap, instance or object 16777217\n");
    EXPECT_EQ(Raised()[1], "Collision test being called with handle that isn't a tilemap, instance or object 16777217\n");
    Raised().clear();
    const RValue none = Call("collision_point_list", p, {N(5), N(5), N(-3), N(0), N(0), N(77), N(0)});
    EXPECT_EQ(none.Kind(), (uint32_t)VALUE_UNDEFINED);
    ASSERT_EQ(Raised().size(), 1u);
    EXPECT_EQ(Raised()[0], "Data structure with index does not exist.");
    Error_SetReportHandler(saved);
}

// A box exactly as wide and tall as the room leaves one place on each axis:
// its start, without a random draw over an empty range.
TEST_F(CollisionTest, MoveRandomWithNoRoomToSpare) {
    StartWithSprites(R"(
game Col
source game.asm
rooms 0
object obj_p
  sprite 0
end
room r0
  size 16 16
  instance obj_p 5 7
end
)",
                     ".code none\n    exit.i\n.end\n");
    CInstance* p = InstanceMap_Find(100001);
    Call("move_random", p, {N(0), N(0)});
    EXPECT_FLOAT_EQ(p->i_x, 0);
    EXPECT_FLOAT_EQ(p->i_y, 0);
    // In a larger room every pick is a whole position with room for the box.
    g_CurrentRoom->width = 100;
    for (int k = 0; k < 20; ++k) {
        Call("move_random", p, {N(0), N(0)});
        EXPECT_GE(p->i_x, 0);
        EXPECT_LT(p->i_x, 85);
        EXPECT_EQ(p->i_x, std::floor(p->i_x));
        EXPECT_FLOAT_EQ(p->i_y, 0);
    }
    Call("move_wrap", p, {N(1), N(1), N(0)});
    p->SetPosition(-1, 0);
    Call("move_wrap", p, {N(1), N(0), N(0)});
    EXPECT_FLOAT_EQ(p->i_x, 99);
}

// The planner at 100,100 boxed in by eight solid squares touching its box.
const char* kBoxedManifest = R"(
game Col
source game.asm
rooms 0
object obj_p
  sprite 0
end
object obj_w
  sprite 0
  solid
end
room r0
  instance obj_p 100 100
  instance obj_w 116 100
  instance obj_w 84 100
  instance obj_w 100 84
  instance obj_w 100 116
  instance obj_w 116 84
  instance obj_w 84 84
  instance obj_w 116 116
  instance obj_w 84 116
end
)";

TEST_F(CollisionTest, PlannersBoxedInTurnOnTheSpotAndGiveUp) {
    StartWithSprites(kBoxedManifest, ".code none\n    exit.i\n.end\n");
    CInstance* p = InstanceMap_Find(100001);
    Call("mp_potential_settings", p, {N(30), N(10), N(3), N(1)});
    EXPECT_EQ(Num(Call("mp_potential_step", p, {N(300), N(100), N(4), N(0)})), 0);
    EXPECT_FLOAT_EQ(p->i_direction, 30);
    EXPECT_EQ(p->i_x, 100);
    EXPECT_EQ(Num(Call("mp_linear_step", p, {N(300), N(100), N(4), N(0)})), 0);
    EXPECT_EQ(p->i_x, 100);
    // A goal within one step but blocked: reached, without moving.
    EXPECT_EQ(Num(Call("mp_linear_step", p, {N(103), N(100), N(4), N(0)})), 1);
    EXPECT_EQ(p->i_x, 100);
    EXPECT_EQ(Num(Call("mp_potential_step", p, {N(103), N(100), N(4), N(0)})), 1);
    EXPECT_EQ(p->i_x, 100);
    // Negative step sizes and factors: refused.
    EXPECT_EQ(Num(Call("mp_linear_step", p, {N(300), N(100), N(-4), N(0)})), 0);
    EXPECT_EQ(p->i_x, 100);
    Path_FreeAll();
    const int32_t path = Path_Add();
    EXPECT_EQ(Num(Call("mp_potential_path", p, {N(path), N(300), N(100), N(4), N(-2), N(0)})), 0);
    // No step changes the length: given up after 101 unchanged lengths (the
    // start and one point per try).
    p->SetDirection(10);
    EXPECT_EQ(Num(Call("mp_potential_path", p, {N(path), N(300), N(100), N(4), N(1000), N(0)})), 0);
    EXPECT_EQ(Path_Get(path)->GetCount(), 102);
    EXPECT_EQ(p->i_x, 100);
    EXPECT_FLOAT_EQ(p->i_direction, 10);
    Call("mp_potential_settings", p, {N(0), N(-5), N(0.5), N(1)});
    EXPECT_EQ(Num(Call("mp_potential_step", p, {N(300), N(100), N(4), N(0)})), 0);
    EXPECT_FLOAT_EQ(p->i_direction, 11);  // every number stored as at least 1
    Call("mp_potential_settings", p, {N(30), N(10), N(3), N(1)});
    Path_FreeAll();
}

TEST_F(CollisionTest, PathFormsRecordAndPutTheInstanceBack) {
    StartWithSprites(kPlaceManifest, ".code none\n    exit.i\n.end\n");
    CInstance* p = InstanceMap_Find(100001);
    Path_FreeAll();
    const int32_t path = Path_Add();
    p->SetDirection(45);
    // Down to 0,40: arrives; the path runs from the start to the goal.
    EXPECT_EQ(Num(Call("mp_linear_path", p, {N(path), N(0), N(40), N(4), N(0)})), 1);
    const CPath* cp = Path_Get(path);
    ASSERT_EQ(cp->GetCount(), 11);  // 0, 4, .. 36, then the goal
    EXPECT_EQ(cp->GetPoint(0).y, 0);
    EXPECT_EQ(cp->GetPoint(10).y, 40);
    EXPECT_EQ(cp->GetLength(), 40);
    EXPECT_FALSE(cp->GetClosed());
    EXPECT_EQ(p->i_x, 0);
    EXPECT_EQ(p->i_y, 0);
    EXPECT_FLOAT_EQ(p->i_direction, 45);
    // Right into the solid wall at 64: stops at its edge, recorded anyway.
    EXPECT_EQ(Num(Call("mp_linear_path", p, {N(path), N(200), N(0), N(4), N(0)})), 0);
    EXPECT_EQ(cp->GetPoint(cp->GetCount() - 1).x, 48);
    EXPECT_EQ(p->i_x, 0);
    EXPECT_FLOAT_EQ(p->i_direction, 45);
    // Round the wall to 128,0: longer than the straight distance, so a
    // factor of 1 gives up and 2 arrives.
    EXPECT_EQ(Num(Call("mp_potential_path", p, {N(path), N(128), N(0), N(4), N(1), N(0)})), 0);
    EXPECT_LE(cp->GetLength(), 128 + 4);
    EXPECT_EQ(Num(Call("mp_potential_path", p, {N(path), N(128), N(0), N(4), N(2), N(0)})), 1);
    EXPECT_EQ(cp->GetPoint(cp->GetCount() - 1).x, 128);
    EXPECT_EQ(p->i_x, 0);
    EXPECT_EQ(p->i_y, 0);
    // A missing path: the message, nothing else.
    EXPECT_THROW(Call("mp_linear_path", p, {N(7), N(0), N(40), N(4), N(0)}), ZQKNLException);
    Path_FreeAll();
}

TEST_F(CollisionTest, GridBlocksTheCellsUnderInstanceBoxes) {
    StartWithSprites(kPlaceManifest, ".code none\n    exit.i\n.end\n");
    CInstance* p = InstanceMap_Find(100001);
    const double g = Num(Call("mp_grid_create", p, {N(0), N(0), N(8), N(8), N(16), N(16)}));
    ASSERT_EQ(g, 0);
    Call("mp_grid_add_instances", p, {N(g), N(1), N(0)});  // the wall: box 64..80 x 0..16
    auto cell = [&](int h, int v) { return Num(Call("mp_grid_get_cell", p, {N(g), N(h), N(v)})); };
    EXPECT_EQ(cell(4, 0), -1);
    EXPECT_EQ(cell(3, 0), 0);  // the box's edges lie on cell borders: the inset keeps them out
    EXPECT_EQ(cell(5, 0), 0);
    EXPECT_EQ(cell(4, 1), 0);
    Call("mp_grid_add_instances", p, {N(g), N(-3), N(1)});  // every instance, precise
    EXPECT_EQ(cell(0, 0), -1);
    EXPECT_EQ(cell(0, 4), -1);
    EXPECT_EQ(cell(1, 1), 0);
    MPGrid_FreeAll();
}

}  // namespace
