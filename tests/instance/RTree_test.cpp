// The spatial index: random inserts, moves and removals checked after every
// few operations against a brute-force scan and against Boost.Geometry's
// R-tree (box searches as sets), line searches against the per-entry test,
// the split of a full leaf, root collapse and the edge rules of both searches.
#include <gtest/gtest.h>

#include <algorithm>
#define BOOST_ALLOW_DEPRECATED_HEADERS
#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "instance/RTree.h"

namespace {

using Tree = RTree<intptr_t, float, float, 6, 2>;
using Rect = Tree::Rect;

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using BPoint = bg::model::point<float, 2, bg::cs::cartesian>;
using BBox = bg::model::box<BPoint>;
using BValue = std::pair<BBox, intptr_t>;

Rect R(float x0, float y0, float x1, float y1) { return Rect{{x0, y0}, {x1, y1}}; }

// The hits as a set; the search for visitors that leave the tree alone and
// the collecting search must report the same entries in the same order as
// the general one.
std::set<intptr_t> BoxHits(Tree& t, const Rect& q) {
    std::set<intptr_t> out;
    std::vector<intptr_t> order, fixedOrder;
    int32_t hits = 0, fixedHits = 0;
    t.SearchWith(t.m_root, q, hits, [&](intptr_t d) {
        EXPECT_TRUE(out.insert(d).second) << "entry " << d << " reported twice";
        order.push_back(d);
        return true;
    });
    EXPECT_EQ(hits, (int32_t)out.size());
    t.SearchFixed(t.m_root, q, fixedHits, [&](intptr_t d) {
        fixedOrder.push_back(d);
        return true;
    });
    EXPECT_EQ(fixedHits, hits);
    EXPECT_EQ(fixedOrder, order);
    Tree::HitBuffer collected;
    collected.count = 3;  // appends after what the buffer holds
    collected.Reserve(0);
    EXPECT_EQ(t.SearchCollect(t.m_root, q, collected), hits);
    EXPECT_EQ(std::vector<intptr_t>(collected.items + 3, collected.items + collected.count), order);
    // Among other queries searched side by side (more than one batch of
    // lanes, some far outside everything), each query's hits as alone.
    std::vector<Rect> many;
    for (int k = 0; k < 19; ++k) {
        const float d = (float)(k % 5) * 37.0f - 60.0f, g = (float)(k % 3) * 25.0f;
        many.push_back(k % 7 == 3 ? q : R(q.min[0] + d, q.min[1] - d, q.max[0] + d + g, q.max[1] - d + g));
    }
    many.push_back(R(5000, 5000, 5001, 5001));
    Tree::HitBuffer all;
    std::vector<int32_t> ends(many.size());
    t.SearchCollectMany(many.data(), (int32_t)many.size(), all, ends.data());
    for (size_t k = 0; k < many.size(); ++k) {
        Tree::HitBuffer one;
        t.SearchCollect(t.m_root, many[k], one);
        const int32_t begin = k ? ends[k - 1] : 0;
        EXPECT_EQ(std::vector<intptr_t>(all.items + begin, all.items + ends[k]),
                  std::vector<intptr_t>(one.items, one.items + one.count))
            << "query " << k;
    }
    return out;
}

std::set<intptr_t> LineHits(Tree& t, const Tree::Line& l) {
    std::set<intptr_t> out;
    int32_t hits = 0;
    t.SearchLineWith(t.m_root, l, hits, [&](intptr_t d, const Tree::Line&, int32_t, const Tree::Clip&) {
        out.insert(d);
        return true;
    });
    return out;
}

// Every inner branch covers its child, levels fall by one, non-root nodes
// hold 2..6 branches; answers the number of entries.
int CheckNode(const Tree::Node* n, bool isRoot) {
    if (!isRoot) {
        EXPECT_GE(n->count, 2);
    }
    EXPECT_LE(n->count, 6);
    if (n->level == 0) return n->count;
    int total = 0;
    for (int i = 0; i < n->count; ++i) {
        const Tree::Node* c = n->branches[i].child;
        EXPECT_EQ(c->level, n->level - 1);
        const Rect cover = Tree::NodeCover(c);
        const Rect& b = n->branches[i].rect;
        EXPECT_TRUE(b.min[0] <= cover.min[0] && b.min[1] <= cover.min[1] && b.max[0] >= cover.max[0] &&
                    b.max[1] >= cover.max[1]);
        total += CheckNode(c, false);
    }
    return total;
}

TEST(RTree, RandomOperationsMatchBruteForceAndBoost) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> pos(0, 1000), size(0, 40);
    std::uniform_int_distribution<int> coarse(0, 50);
    Tree tree;
    bgi::rtree<BValue, bgi::quadratic<6, 2>> boost;
    std::vector<Rect> rects(1500);
    std::vector<bool> present(rects.size(), false);
    auto randomRect = [&]() {
        // Half the boxes on a coarse grid, so shared edges and equal boxes occur.
        if (rng() & 1) {
            const float x = coarse(rng) * 20.0f, y = coarse(rng) * 20.0f;
            return R(x, y, x + 20, y + 20);
        }
        const float x = pos(rng), y = pos(rng);
        return R(x, y, x + size(rng), y + size(rng));
    };
    auto toBoost = [](const Rect& r) { return BBox(BPoint(r.min[0], r.min[1]), BPoint(r.max[0], r.max[1])); };
    for (int step = 0; step < 12000; ++step) {
        const intptr_t id = (intptr_t)(rng() % rects.size());
        const int op = rng() % 3;
        if (!present[id]) {
            rects[id] = randomRect();
            tree.Insert(rects[id], id);
            boost.insert(BValue(toBoost(rects[id]), id));
            present[id] = true;
        } else if (op == 0) {
            ASSERT_FALSE(tree.Remove(rects[id], id));
            boost.remove(BValue(toBoost(rects[id]), id));
            present[id] = false;
        } else {  // move
            ASSERT_FALSE(tree.Remove(rects[id], id));
            boost.remove(BValue(toBoost(rects[id]), id));
            rects[id] = randomRect();
            tree.Insert(rects[id], id);
            boost.insert(BValue(toBoost(rects[id]), id));
        }
        if (step % 97 != 0) continue;
        int live = 0;
        for (bool p : present) live += p;
        ASSERT_EQ(CheckNode(tree.m_root, true), live);
        for (int q = 0; q < 8; ++q) {
            const Rect query = q == 0 ? rects[id] : randomRect();
            std::set<intptr_t> brute, fromBoost;
            for (size_t i = 0; i < rects.size(); ++i)
                if (present[i] && Tree::Overlap(query, rects[i])) brute.insert((intptr_t)i);
            std::vector<BValue> got;
            boost.query(bgi::intersects(toBoost(query)), std::back_inserter(got));
            for (const BValue& v : got) fromBoost.insert(v.second);
            ASSERT_EQ(BoxHits(tree, query), brute) << "step " << step;
            ASSERT_EQ(fromBoost, brute) << "step " << step;
            // A line between two random points, ends ordered by x.
            float x0 = pos(rng), y0 = pos(rng), x1 = pos(rng), y1 = pos(rng);
            if (x1 < x0) {
                std::swap(x0, x1);
                std::swap(y0, y1);
            }
            const Tree::Line line{x0, y0, x1 - x0, y1 - y0};
            std::set<intptr_t> lineBrute;
            for (size_t i = 0; i < rects.size(); ++i)
                if (present[i] && Tree::LineHits(line, rects[i], nullptr)) lineBrute.insert((intptr_t)i);
            ASSERT_EQ(LineHits(tree, line), lineBrute) << "step " << step;
        }
    }
}

TEST(RTree, SevenEntriesSplitTheRootLeafOnce) {
    Tree t;
    for (int i = 0; i < 6; ++i) t.Insert(R(i * 10.0f, 0, i * 10.0f + 5, 5), i);
    EXPECT_EQ(t.m_root->level, 0);
    EXPECT_EQ(t.m_root->count, 6);
    t.Insert(R(100, 100, 105, 105), 6);
    ASSERT_EQ(t.m_root->level, 1);
    ASSERT_EQ(t.m_root->count, 2);
    const int a = t.m_root->branches[0].child->count, b = t.m_root->branches[1].child->count;
    EXPECT_GE(a, 2);
    EXPECT_GE(b, 2);
    EXPECT_EQ(a + b, 7);
    // The seeds are the two boxes that waste most together: the far box and
    // the box at x 0, so they end up apart.
    auto groupOf = [&](intptr_t id) {
        for (int g = 0; g < 2; ++g) {
            const Tree::Node* leaf = t.m_root->branches[g].child;
            for (int i = 0; i < leaf->count; ++i)
                if (leaf->branches[i].data == id) return g;
        }
        return -1;
    };
    EXPECT_NE(groupOf(0), groupOf(6));
    EXPECT_EQ(BoxHits(t, R(-1000, -1000, 1000, 1000)).size(), 7u);
}

TEST(RTree, RemovalReinsertsUnderfullNodesAndCollapsesTheRoot) {
    Tree t;
    for (int i = 0; i < 7; ++i) t.Insert(R(i * 10.0f, 0, i * 10.0f + 5, 5), i);
    ASSERT_EQ(t.m_root->level, 1);
    const int32_t nodesBefore = t.NodeCount();
    // Empty the smaller group down to one entry: its leaf goes, the entry is
    // inserted again, and the root left with one child collapses.
    const Tree::Node* small =
        t.m_root->branches[0].child->count <= t.m_root->branches[1].child->count ? t.m_root->branches[0].child
                                                                                  : t.m_root->branches[1].child;
    std::vector<intptr_t> ids;
    for (int i = 0; i < small->count; ++i) ids.push_back(small->branches[i].data);
    int removed = 0;
    while (t.m_root->level == 1) {
        const intptr_t id = ids.back();
        ids.pop_back();
        ASSERT_FALSE(t.Remove(R(id * 10.0f, 0, id * 10.0f + 5, 5), id));
        ++removed;
    }
    EXPECT_EQ(t.m_root->level, 0);
    EXPECT_LT(t.NodeCount(), nodesBefore);
    EXPECT_EQ(CheckNode(t.m_root, true), 7 - removed);
    EXPECT_EQ(BoxHits(t, R(-1e9f, -1e9f, 1e9f, 1e9f)).size(), (size_t)(7 - removed));
    // Freed nodes are reused before the pool grows.
    const int32_t blocks = t.BlockCount();
    for (int i = 0; i < 50; ++i) t.Insert(R(0, 0, 1, 1), 100 + i);
    EXPECT_EQ(t.BlockCount(), blocks);
}

TEST(RTree, RemovalWithADisjointRectangleIsNotFound) {
    Tree t;
    for (int i = 0; i < 20; ++i) t.Insert(R(i * 10.0f, 0, i * 10.0f + 5, 5), i);
    EXPECT_TRUE(t.Remove(R(500, 500, 501, 501), 3));  // stored elsewhere: not found
    EXPECT_TRUE(t.Remove(R(0, 0, 5, 5), 999));        // not stored at all
    EXPECT_EQ(BoxHits(t, R(-1e9f, -1e9f, 1e9f, 1e9f)).size(), 20u);
    EXPECT_FALSE(t.Remove(t.RootCover(), 3));  // the whole tree's cover finds it
    EXPECT_EQ(BoxHits(t, R(-1e9f, -1e9f, 1e9f, 1e9f)).size(), 19u);
}

TEST(RTree, SearchEdgeRules) {
    Tree t;
    t.Insert(R(0, 0, 10, 10), 1);
    t.Insert(R(10, 0, 20, 10), 2);    // shares the edge x = 10 with 1
    t.Insert(R(30, 30, 40, 40), 3);
    // Shared edges are found from either side.
    EXPECT_EQ(BoxHits(t, R(0, 0, 10, 10)), (std::set<intptr_t>{1, 2}));
    EXPECT_EQ(BoxHits(t, R(10, 0, 20, 10)), (std::set<intptr_t>{1, 2}));
    // A NaN query never excludes.
    const float nan = std::nanf("");
    EXPECT_EQ(BoxHits(t, R(nan, nan, nan, nan)).size(), 3u);
    struct Case {
        Tree::Line line;
        std::set<intptr_t> hits;
    };
    const Case cases[] = {
        {{40, 35, 10, 0}, {3}},       // starts on the right edge x = 40: the box is one unit wider
        {{40.9f, 35, 10, 0}, {3}},    // still inside the extra unit
        {{41, 35, 10, 0}, {}},        // past it
        {{25, 0, 0, 50}, {}},         // vertical line between the boxes
        {{35, -5, 0, 50}, {3}},       // vertical line through 3
        {{0, 41, 50, 0}, {}},         // below 3's extra unit
        {{0, 40.5f, 50, 0}, {3}},     // inside it
        {{-10, 20, 60, 20}, {3}},     // rising to the right
        {{-10, -10, 60, 60}, {1, 2, 3}},  // meets 2 at its corner (10, 10)
        {{-10, 0, 60, 60}, {1, 3}},       // y = x + 10 passes above 2
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LineHits(t, c.line), c.hits) << c.line.x << "," << c.line.y << " +" << c.line.dx << "," << c.line.dy;
    }
}

// The box test of a search against the rule written out, on a leaf (so the
// per-entry test alone decides) over edge values: NaN in any one place never
// separates, infinities, signed zeros and touching edges.
TEST(RTree, BoxTestOverEdgeValues) {
    const float nan = std::nanf(""), inf = INFINITY;
    const float values[] = {-inf, -1, -0.0f, 0, 1, inf, nan};
    std::mt19937 rng(7);
    auto pick = [&] { return values[rng() % 7]; };
    auto rule = [](const Rect& q, const Rect& b) {
        return !(q.min[0] > b.max[0] || b.min[0] > q.max[0] || q.min[1] > b.max[1] || b.min[1] > q.max[1]);
    };
    for (int tree = 0; tree < 12; ++tree) {
        Tree t;
        std::vector<Rect> boxes;
        for (intptr_t d = 0; d < 6; ++d) {
            boxes.push_back(R(pick(), pick(), pick(), pick()));
            t.Insert(boxes.back(), d);
        }
        ASSERT_EQ(t.m_root->level, 0);
        for (float a : values)
            for (float b : values)
                for (float c : values)
                    for (float e : values) {
                        const Rect q = R(a, b, c, e);
                        std::set<intptr_t> want;
                        for (intptr_t d = 0; d < 6; ++d)
                            if (rule(q, boxes[(size_t)d])) want.insert(d);
                        ASSERT_EQ(BoxHits(t, q), want) << a << " " << b << " " << c << " " << e;
                    }
    }
}

// The branch an insertion descends into, four branches per vector against
// one at a time, over nodes of every size whose boxes and new boxes mix
// NaN, infinities, signed zeros, reversed sides and equal enlargements.
TEST(RTree, ChooseBranchFormsAgree) {
    const float nan = std::nanf(""), inf = INFINITY;
    const float odd[] = {-inf, -1, -0.0f, 0, 0.5f, 1, 2, 3, inf, nan};
    std::mt19937 rng(11);
    auto value = [&](bool wild) { return wild ? odd[rng() % 10] : float(rng() % 4); };
    auto box = [&](bool wild) {
        const float x = value(wild), y = value(wild);
        if (wild) return R(x, y, value(wild), value(wild));
        return R(x, y, x + value(false), y + value(false));
    };
    int differentWinners = 0;
    for (int round = 0; round < 40000; ++round) {
        const bool wild = round % 2 == 1;
        Tree::Node node{};
        node.count = 1 + int(rng() % 6);
        node.level = 1;
        for (int i = 0; i < 6; ++i) node.branches[i].rect = box(wild);  // slots past count hold anything
        const Rect r = box(wild);
        const int32_t want = Tree::ChooseBranchOneByOne(r, &node);
        ASSERT_EQ(Tree::ChooseBranch(r, &node), want) << "round " << round;
        differentWinners += want != 0;
    }
    EXPECT_GT(differentWinners, 10000);
}

// The quadratic split's grouping, vector against one by one, over the same
// kind of awkward boxes: seven of them as a full node plus the new one.
TEST(RTree, SplitGroupsFormsAgree) {
    const float nan = std::nanf(""), inf = INFINITY;
    const float odd[] = {-inf, -1, -0.0f, 0, 0.5f, 1, 2, 3, inf, nan};
    std::mt19937 rng(13);
    auto value = [&](bool wild) { return wild ? odd[rng() % 10] : float(rng() % 5); };
    int movedFirst = 0;
    for (int round = 0; round < 40000; ++round) {
        const bool wild = round % 3 == 2;
        Rect rects[7];
        for (Rect& r : rects) {
            const float x = value(wild), y = value(wild);
            r = wild ? R(x, y, value(wild), value(wild)) : R(x, y, x + value(false), y + value(false));
        }
        int want[7], got[7];
        Tree::SplitGroupsOneByOne(rects, want);
        Tree::SplitGroups(rects, got);
        ASSERT_EQ(std::vector<int>(got, got + 7), std::vector<int>(want, want + 7)) << "round " << round;
        movedFirst += want[0] == 1;
    }
    EXPECT_GT(movedFirst, 1000);
}

// Insertion as written out, one recursive step per level with the
// one-by-one branch choice and split grouping, b landing in a node of the
// given level; answers whether node split.
bool ReferenceInsertStep(Tree& t, const Tree::Branch& b, Tree::Node* node, Tree::Node** split, int32_t level = 0) {
    auto cover = [](const Tree::Node* n) {
        Rect r = n->branches[0].rect;
        for (int i = 1; i < n->count; ++i) r = Tree::Combine(r, n->branches[i].rect);
        return r;
    };
    auto add = [&](const Tree::Branch& x, Tree::Node* n, Tree::Node** out) {
        if (n->count < 6) {
            n->branches[n->count++] = x;
            return false;
        }
        Tree::Branch buf[7];
        Rect rects[7];
        for (int i = 0; i < 6; ++i) buf[i] = n->branches[i];
        buf[6] = x;
        for (int i = 0; i < 7; ++i) rects[i] = buf[i].rect;
        int group[7];
        Tree::SplitGroupsOneByOne(rects, group);
        Tree::Node* o = t.AllocNode();
        o->level = n->level;
        n->count = 0;
        for (int i = 0; i < 7; ++i) {
            Tree::Node* to = group[i] == 0 ? n : o;
            to->branches[to->count++] = buf[i];
        }
        *out = o;
        return true;
    };
    if (node->level == level) return add(b, node, split);
    const int32_t i = Tree::ChooseBranchOneByOne(b.rect, node);
    Tree::Node* other = nullptr;
    if (!ReferenceInsertStep(t, b, node->branches[i].child, &other, level)) {
        node->branches[i].rect = Tree::Combine(b.rect, node->branches[i].rect);
        return false;
    }
    node->branches[i].rect = cover(node->branches[i].child);
    Tree::Branch x;
    x.child = other;
    x.rect = cover(other);
    return add(x, node, split);
}
void ReferenceInsertBranch(Tree& t, const Tree::Branch& b, int32_t level) {
    Tree::Node* split = nullptr;
    if (!ReferenceInsertStep(t, b, t.m_root, &split, level)) return;
    Tree::Node* top = t.AllocNode();
    top->level = t.m_root->level + 1;
    Tree::Node* halves[2] = {t.m_root, split};
    for (Tree::Node* h : halves) {
        Tree::Branch x;
        x.child = h;
        x.rect = h->branches[0].rect;
        for (int i = 1; i < h->count; ++i) x.rect = Tree::Combine(x.rect, h->branches[i].rect);
        top->branches[top->count++] = x;
    }
    t.m_root = top;
}
void ReferenceInsert(Tree& t, const Rect& r, intptr_t d) {
    Tree::Branch b;
    b.rect = r;
    b.data = d;
    ReferenceInsertBranch(t, b, 0);
}
// Removal as written out: the first path of overlapping branches that holds
// d, underfull nodes taken out on the way back (covers recomputed above the
// others), their branches inserted again at their levels, a root left with
// one child replaced by it. Answers whether d was found.
bool ReferenceRemoveStep(const Rect& r, intptr_t d, Tree::Node* node, std::vector<Tree::Node*>& orphans) {
    if (node->level == 0) {
        for (int i = 0; i < node->count; ++i)
            if (node->branches[i].data == d) {
                node->branches[i] = node->branches[--node->count];
                return true;
            }
        return false;
    }
    for (int i = 0; i < node->count; ++i) {
        Tree::Node* c = node->branches[i].child;
        if (!Tree::Overlap(r, node->branches[i].rect) || !ReferenceRemoveStep(r, d, c, orphans)) continue;
        if (c->count >= 2) {
            Rect cover = c->branches[0].rect;
            for (int k = 1; k < c->count; ++k) cover = Tree::Combine(cover, c->branches[k].rect);
            node->branches[i].rect = cover;
        } else {
            orphans.push_back(c);
            node->branches[i] = node->branches[--node->count];
        }
        return true;
    }
    return false;
}
bool ReferenceRemove(Tree& t, const Rect& r, intptr_t d) {
    std::vector<Tree::Node*> orphans;
    if (!ReferenceRemoveStep(r, d, t.m_root, orphans)) return false;
    for (Tree::Node* n : orphans) {
        for (int k = 0; k < n->count; ++k) ReferenceInsertBranch(t, n->branches[k], n->level);
        t.FreeNode(n);
    }
    if (t.m_root->count == 1 && t.m_root->level > 0) {
        Tree::Node* old = t.m_root;
        t.m_root = old->branches[0].child;
        t.FreeNode(old);
    }
    return true;
}
void ExpectSameTree(const Tree::Node* a, const Tree::Node* b) {
    ASSERT_EQ(a->count, b->count);
    ASSERT_EQ(a->level, b->level);
    for (int i = 0; i < a->count; ++i) {
        ASSERT_EQ(std::memcmp(&a->branches[i].rect, &b->branches[i].rect, sizeof(Rect)), 0) << "branch " << i;
        if (a->level == 0) {
            ASSERT_EQ(a->branches[i].data, b->branches[i].data) << "branch " << i;
        } else {
            ExpectSameTree(a->branches[i].child, b->branches[i].child);
        }
    }
}

// The tree's insertion (vector branch choice and split) builds node for
// node the tree of the written-out insertion, over plain boxes with many
// ties and over boxes mixing in NaN and infinities.
TEST(RTree, InsertionBuildsTheTreeAsWrittenOut) {
    const float nan = std::nanf(""), inf = INFINITY;
    std::mt19937 rng(17);
    for (const bool wild : {false, true}) {
        SCOPED_TRACE(wild ? "wild boxes" : "plain boxes");
        Tree own, reference;
        constexpr int kCount = 2500;
        for (int k = 0; k < kCount; ++k) {
            const float x = float(rng() % 400), y = float(rng() % 400);
            Rect r = R(x, y, x + float(rng() % 12), y + float(rng() % 12));
            if (wild && rng() % 20 == 0) r.min[rng() % 2] = rng() % 2 ? nan : -inf;
            if (wild && rng() % 20 == 0) r.max[rng() % 2] = rng() % 2 ? nan : inf;
            own.Insert(r, k);
            ReferenceInsert(reference, r, k);
            if (k % 50 == 0 || k == kCount - 1) {
                ExpectSameTree(own.m_root, reference.m_root);
                if (HasFatalFailure()) FAIL() << "insert " << k;
            }
        }
        EXPECT_GE(own.m_root->level, 4);
    }
}

// Moves and removals against the written-out removal and insertion: the
// re-insertion of whole nodes lands at inner levels, where splits climb from
// the middle of the tree. Small moves keep many covers as they were.
TEST(RTree, MovesAndRemovalsBuildTheTreeAsWrittenOut) {
    std::mt19937 rng(5);
    constexpr int kItems = 1200;
    std::vector<Rect> rects(kItems);
    std::vector<bool> in(kItems, false);
    Tree own, reference;
    for (int step = 0; step < 15000; ++step) {
        const int id = int(rng() % kItems);
        Rect& r = rects[size_t(id)];
        const int op = int(rng() % 4);
        if (in[size_t(id)]) {
            ASSERT_FALSE(own.Remove(r, id)) << "step " << step;
            ASSERT_TRUE(ReferenceRemove(reference, r, id)) << "step " << step;
            in[size_t(id)] = false;
        }
        if (op > 0) {  // op 0 leaves the entry out
            if (op == 1 || r.max[0] == 0) {
                const float x = float(rng() % 500), y = float(rng() % 500);
                r = R(x, y, x + float(rng() % 16), y + float(rng() % 16));
            } else {
                const float dx = float(int(rng() % 5) - 2), dy = float(int(rng() % 5) - 2);
                r = R(r.min[0] + dx, r.min[1] + dy, r.max[0] + dx, r.max[1] + dy);
            }
            own.Insert(r, id);
            ReferenceInsert(reference, r, id);
            in[size_t(id)] = true;
        }
        if (step % 25 == 0) {
            ExpectSameTree(own.m_root, reference.m_root);
            if (HasFatalFailure()) FAIL() << "step " << step;
        }
    }
    ExpectSameTree(own.m_root, reference.m_root);
    EXPECT_GE(own.m_root->level, 3);
}

// A visitor that stops ends the search with false; one that removes entries
// while visiting does not make the search read past the node.
TEST(RTree, VisitorStopsAndMayChangeTheTree) {
    Tree t;
    for (int i = 0; i < 40; ++i) t.Insert(R(0, 0, 1, 1), i);
    int32_t hits = 0;
    int seen = 0;
    EXPECT_FALSE(t.SearchWith(t.m_root, R(0, 0, 1, 1), hits, [&](intptr_t) { return ++seen < 5; }));
    EXPECT_EQ(seen, 5);
    EXPECT_EQ(hits, 5);
    Tree u;
    u.Insert(R(0, 0, 1, 1), 1);
    u.Insert(R(0, 0, 1, 1), 2);
    hits = 0;
    u.SearchWith(u.m_root, R(0, 0, 1, 1), hits, [&](intptr_t d) {
        u.Remove(R(0, 0, 1, 1), d == 1 ? 2 : 1);
        return true;
    });
    EXPECT_EQ(hits, 1);
}

}  // namespace

// Entries that remember their leaf take removals up from the leaf; the tree
// must come out node for node as the searching removal leaves it, so that
// searches report in the same order. Random inserts, moves and removals
// (some with a stale or disjoint rectangle, some with NaN boxes, some
// entries inserted twice) run on both trees, compared after every step.
struct Item {
    void* leaf = nullptr;
    uint32_t tree = 0;
};
struct ItemLocator {
    static constexpr bool kEnabled = true;
    static void* Get(Item* i, uint32_t tree) { return i->tree == tree ? i->leaf : nullptr; }
    static void Set(Item* i, void* leaf, uint32_t tree) {
        i->leaf = leaf;
        i->tree = tree;
    }
};
using Located = RTree<Item*, float, float, 6, 2, ItemLocator>;
using Searched = RTree<Item*, float, float, 6, 2>;

// single(item): the item was never in the tree twice, so it names its leaf.
template <class F>
void ExpectSameShape(const Located::Node* a, const Searched::Node* b, int& entries, F&& single) {
    ASSERT_EQ(a->count, b->count);
    ASSERT_EQ(a->level, b->level);
    for (int i = 0; i < a->count; ++i) {
        ASSERT_EQ(std::memcmp(&a->branches[i].rect, &b->branches[i].rect, sizeof(Rect)), 0) << "branch " << i;
        if (a->level == 0) {
            ASSERT_EQ(a->branches[i].data, b->branches[i].data) << "branch " << i;
            if (single(a->branches[i].data)) {
                ASSERT_EQ(a->branches[i].data->leaf, a) << "branch " << i;
            }
            ++entries;
        } else {
            ASSERT_EQ(a->branches[i].child->parent, a) << "branch " << i;
            ExpectSameShape(a->branches[i].child, b->branches[i].child, entries, single);
        }
    }
}

// exotic: with NaN boxes, negative zeros and second copies of an entry;
// otherwise plain boxes only, each entry in once, many moving a pixel or two,
// where a removal may stop walking up as soon as a cover comes out unchanged.
void CompareLocatedWithSearched(bool exotic) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> pos(0, 600), size(0, 30);
    constexpr int kItems = 700;
    std::vector<Item> items(kItems);
    std::vector<Rect> rects(kItems);  // converted for each tree (same four floats)
    auto L = [](const Rect& r) { return Located::Rect{{r.min[0], r.min[1]}, {r.max[0], r.max[1]}}; };
    auto S = [](const Rect& r) { return Searched::Rect{{r.min[0], r.min[1]}, {r.max[0], r.max[1]}}; };
    std::vector<int> copies(kItems, 0);
    std::vector<bool> everTwice(kItems, false);
    const float nan = std::nanf("");
    Located located;
    Searched searched;
    auto randomRect = [&]() {
        const int kind = rng() % 40;
        if (exotic && kind == 0) return R(nan, nan, nan, nan);
        if (exotic && kind == 1) return R(pos(rng), nan, pos(rng), nan);
        if (exotic && kind == 2) return R(-0.0f, pos(rng), 4, 600);
        const float x = (rng() & 1) ? float(rng() % 30) * 20 : pos(rng), y = pos(rng);
        return R(x, y, x + size(rng), y + size(rng));
    };
    for (int step = 0; step < 20000; ++step) {
        const int id = int(rng() % kItems);
        Item* it = &items[size_t(id)];
        const int op = int(rng() % 10);
        if (copies[size_t(id)] == 0 || (exotic && op == 0)) {  // op 0: a second copy of an entry already in
            rects[size_t(id)] = copies[size_t(id)] ? rects[size_t(id)] : randomRect();
            located.Insert(L(rects[size_t(id)]), it);
            searched.Insert(S(rects[size_t(id)]), it);
            if (++copies[size_t(id)] > 1) everTwice[size_t(id)] = true;
        } else {
            // Mostly the stored rectangle; sometimes a disjoint one (not
            // found, then the whole tree's cover as the collision upkeep
            // retries).
            const Rect r = op == 1 ? R(5000, 5000, 5001, 5001) : rects[size_t(id)];
            bool missA = located.Remove(L(r), it);
            bool missB = searched.Remove(S(r), it);
            ASSERT_EQ(missA, missB) << "step " << step;
            if (missA) {
                missA = located.Remove(located.RootCover(), it);
                missB = searched.Remove(searched.RootCover(), it);
                ASSERT_EQ(missA, missB) << "step " << step;
            }
            if (!missA) --copies[size_t(id)];
            if (op >= 5 && copies[size_t(id)] == 0) {  // a move, in the plain run mostly by a pixel or two
                if (!exotic && op >= 7) {
                    const Rect was = rects[size_t(id)];
                    const float dx = float(int(rng() % 5) - 2), dy = float(int(rng() % 5) - 2);
                    rects[size_t(id)] = R(was.min[0] + dx, was.min[1] + dy, was.max[0] + dx, was.max[1] + dy);
                } else {
                    rects[size_t(id)] = randomRect();
                }
                located.Insert(L(rects[size_t(id)]), it);
                searched.Insert(S(rects[size_t(id)]), it);
                ++copies[size_t(id)];
            }
        }
        int entries = 0;
        ExpectSameShape(located.m_root, searched.m_root, entries,
                        [&](const Item* i) { return !everTwice[size_t(i - items.data())]; });
        if (::testing::Test::HasFatalFailure()) FAIL() << "step " << step;
        EXPECT_EQ(located.NodeCount(), searched.NodeCount());
    }
}

TEST(RTree, RemovalFromTheRememberedLeafLeavesTheSearchedShape) {
    for (const bool exotic : {true, false}) {
        SCOPED_TRACE(exotic ? "exotic boxes" : "plain boxes");
        CompareLocatedWithSearched(exotic);
        if (HasFatalFailure()) return;
    }
}
