// The contiguous walks over a room's instance list and a layer's elements
// against a plain walk of the links, while each visit changes the list:
// both must visit the same members in the same order.
#include <functional>
#include <memory>

#include "RoomTestUtil.h"

using namespace roomtest;
using namespace CLayerManager;

namespace {

// ---------------------------------------------------------------------------
// Room instance lists: instances named by their x.

struct ListWorld {
    RoomInstanceList list;
    std::vector<std::unique_ptr<CInstance>> owned;
    CInstance* Make(int x) {
        owned.push_back(std::make_unique<CInstance>(float(x), 0.f, 200000 + x, 0, false));
        return owned.back().get();
    }
    CInstance* ByX(int x) {
        for (auto& i : owned)
            if (int(i->i_x) == x) return i.get();
        return nullptr;
    }
    ~ListWorld() {
        for (CInstance* i = list.first; i;) {
            CInstance* n = i->roomNext;
            list.Unlink(i);
            i = n;
        }
    }
};

using ListChange = std::function<void(ListWorld&, int visited)>;

std::vector<int> WalkList(const ListChange& change, bool reference) {
    ListWorld w;
    for (int x = 0; x < 6; ++x) w.list.Append(w.Make(x));
    std::vector<int> seen;
    auto visit = [&](CInstance* i) {
        seen.push_back(int(i->i_x));
        change(w, int(i->i_x));
    };
    // A first walk builds the run; the changes act on the second.
    w.list.Walk([](CInstance*) {});
    if (reference) {
        for (CInstance* i = w.list.first; i;) {
            CInstance* next = i->roomNext;
            visit(i);
            i = next;
        }
    } else {
        w.list.Walk(visit);
    }
    // What the list holds afterwards, for the next walk.
    seen.push_back(-1);
    w.list.Walk([&](CInstance* i) { seen.push_back(int(i->i_x)); });
    return seen;
}

TEST_F(RoomTest, RoomListWalkFollowsTheLinksThroughChanges) {
    const struct {
        const char* name;
        ListChange change;
    } cases[] = {
        {"nothing", [](ListWorld&, int) {}},
        {"unlink the successor", [](ListWorld& w, int v) { if (v == 1) w.list.Unlink(w.ByX(2)); }},
        {"unlink a later one", [](ListWorld& w, int v) { if (v == 1) w.list.Unlink(w.ByX(4)); }},
        {"unlink itself", [](ListWorld& w, int v) { if (v == 2) w.list.Unlink(w.ByX(2)); }},
        {"unlink a visited one", [](ListWorld& w, int v) { if (v == 3) w.list.Unlink(w.ByX(0)); }},
        {"append before the last",
         [](ListWorld& w, int v) {
             if (v == 0) w.list.Append(w.Make(10));
             if (v == 3) w.list.Append(w.Make(11));
         }},
        {"append at the last", [](ListWorld& w, int v) { if (v == 5) w.list.Append(w.Make(12)); }},
        {"move one to the end",
         [](ListWorld& w, int v) {
             if (v == 1) {
                 w.list.Unlink(w.ByX(3));
                 w.list.Append(w.ByX(3));
             }
         }},
        {"move the successor to the end",
         [](ListWorld& w, int v) {
             if (v == 2) {
                 w.list.Unlink(w.ByX(3));
                 w.list.Append(w.ByX(3));
             }
         }},
        {"prepend", [](ListWorld& w, int v) { if (v == 2) w.list.Prepend(w.Make(13)); }},
        {"unlink then append in a later visit",
         [](ListWorld& w, int v) {
             if (v == 1) w.list.Unlink(w.ByX(0));
             if (v == 4) w.list.Append(w.Make(14));
         }},
    };
    for (const auto& c : cases) {
        const std::vector<int> want = WalkList(c.change, true), got = WalkList(c.change, false);
        EXPECT_EQ(got, want) << c.name;
    }
    // The reference itself, for one case written out: the successor was
    // fixed before the visit, so the unlinked 2 is still visited and ends
    // the walk (its links are cut).
    EXPECT_EQ(WalkList(cases[1].change, true), (std::vector<int>{0, 1, 2, -1, 0, 1, 3, 4, 5}));
}

// ---------------------------------------------------------------------------
// Layer elements: instances named by their x on layer L, with a sprite
// element behind them; M is a second layer.

struct LayerWorld {
    CRoom room;
    CLayer* l = nullptr;
    CLayer* m = nullptr;
    std::vector<CInstance*> made;
    LayerWorld() {
        l = AddLayer(&room, 0, "L");
        m = AddLayer(&room, 10, "M");
        AddNewElement(&room, l, NewSpriteElement(), true);
    }
    ~LayerWorld() { room.Teardown(); }
    CInstance* Make(CLayer* on, int x) {
        CInstance* i = room.AddInstanceOnLayer(on, 0, float(x), 0);
        made.push_back(i);
        return i;
    }
    CInstance* ByX(int x) {
        for (CInstance* i : made)
            if (int(i->i_x) == x) return i;
        return nullptr;
    }
    CLayerElementBase* El(int x) { return *room.instanceElementMap.FindValue(ByX(x)->i_id); }
};

using LayerChange = std::function<void(LayerWorld&, int visited)>;

int Name(CLayerElementBase* e) {
    if (e->m_type != LAYER_ELEMENT_INSTANCE) return 100 + e->m_type;
    CInstance* i = static_cast<CLayerInstanceElement*>(e)->m_pInstance;
    return i ? int(i->i_x) : -2;
}

std::vector<int> WalkLayer(const LayerChange& change, bool reference) {
    LayerWorld w;
    // Added at the front of the instances: made last to first.
    for (int x = 5; x >= 0; --x) w.Make(w.l, x);
    w.Make(w.m, 20);
    std::vector<int> seen;
    auto visit = [&](CLayerElementBase* e) {
        seen.push_back(Name(e));
        change(w, Name(e));
        return e->m_type == LAYER_ELEMENT_INSTANCE;  // stop at the first other kind
    };
    Layer_WalkElements(w.l, [](CLayerElementBase*) { return true; });
    if (reference) {
        for (CLayerElementBase* e = w.l->m_elementsFirst; e;) {
            CLayerElementBase* next = e->m_flink;
            if (!visit(e)) break;
            e = next;
        }
    } else {
        Layer_WalkElements(w.l, visit);
    }
    for (CLayer* layer : {w.l, w.m}) {
        seen.push_back(-1);
        Layer_WalkElements(layer, [&](CLayerElementBase* e) {
            seen.push_back(Name(e));
            return true;
        });
    }
    return seen;
}

TEST_F(RoomTest, LayerWalkFollowsTheLinksThroughChanges) {
    const struct {
        const char* name;
        LayerChange change;
    } cases[] = {
        {"nothing", [](LayerWorld&, int) {}},
        {"move a later one to the other layer", [](LayerWorld& w, int v) { if (v == 1) MoveElement(&w.room, w.El(4), w.m); }},
        {"move itself to the other layer", [](LayerWorld& w, int v) { if (v == 2) MoveElement(&w.room, w.El(2), w.m); }},
        {"bring one over from the other layer",
         [](LayerWorld& w, int v) { if (v == 3) MoveElement(&w.room, w.El(20), w.l); }},
        {"add an instance", [](LayerWorld& w, int v) { if (v == 1) w.Make(w.l, 30); }},
        {"remove a later one",
         [](LayerWorld& w, int v) { if (v == 0) RemoveElement(&w.room, w.El(3)->m_id, false, false); }},
        {"remove itself", [](LayerWorld& w, int v) { if (v == 4) RemoveElement(&w.room, w.El(4)->m_id, false, false); }},
        {"remove a visited one",
         [](LayerWorld& w, int v) { if (v == 5) RemoveElement(&w.room, w.El(0)->m_id, false, false); }},
        {"a sprite element added",
         [](LayerWorld& w, int v) { if (v == 2) AddNewElement(&w.room, w.l, NewSpriteElement(), true); }},
    };
    for (const auto& c : cases) {
        const std::vector<int> want = WalkLayer(c.change, true), got = WalkLayer(c.change, false);
        EXPECT_EQ(got, want) << c.name;
    }
    // Written out: the instances in order up to the sprite element, then
    // both layers as they stand.
    EXPECT_EQ(WalkLayer(cases[0].change, true), (std::vector<int>{0, 1, 2, 3, 4, 5, 104, -1, 0, 1, 2, 3, 4, 5, 104, -1, 20}));
}

}  // namespace
