// The contiguous walk over a room's instance list against a plain walk of
// the links, while each visit changes the list: both must visit the same
// members in the same order.
#include <functional>
#include <memory>

#include "RoomTestUtil.h"

using namespace roomtest;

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

}  // namespace
