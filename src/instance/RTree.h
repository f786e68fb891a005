// An R-tree of axis-aligned rectangles: at most MAXN and at least MINN
// branches per node, insertion by least enlargement with the quadratic split,
// removal with re-insertion of underfull nodes, and inclusive box and line
// searches. Nodes come from a pool of fixed-size blocks with a free list, so
// moving an entry never touches the general allocator once the pool is warm.
// The collision index keeps instance pointers in it (Collision_Tree.h).
//
// Nodes know their parent, and an entry type may remember the leaf holding it
// (the LOCATOR policy): a removal then walks up from that leaf instead of
// searching down, after checking that the downward search would have taken
// the same path. The tree comes out exactly as the search would leave it.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/MemoryManager.h"

// Entries that do not remember their leaf: every removal searches.
struct RTreeNoLocator {
    static constexpr bool kEnabled = false;
    template <class DATA>
    static void* Get(DATA, uint32_t) {
        return nullptr;
    }
    template <class DATA>
    static void Set(DATA, void*, uint32_t) {}
};

// A LOCATOR with kEnabled keeps one leaf pointer per entry, tagged with the
// tree's serial: Get(data, serial) answers the leaf stored for that tree (null
// when none), Set(data, leaf, serial) stores it (null when removed).
template <class DATA, class ELEM, class REAL, int MAXN, int MINN, class LOCATOR = RTreeNoLocator>
class RTree {
public:
    struct Rect {
        ELEM min[2];
        ELEM max[2];  // right after min: the vector forms load all four at once
    };
    static_assert(sizeof(Rect) == 4 * sizeof(ELEM), "a rectangle is four packed values");
    struct Node;
    struct Branch {
        Rect rect;
        union {
            Node* child;  // inner nodes
            DATA data;    // leaves
        };
    };
    static_assert(sizeof(DATA) <= sizeof(void*), "entries are pointer-sized");
    struct Node {
        int32_t count;
        int32_t level;  // 0 = leaf
        Node* parent;   // null at the root and for nodes out of the tree
        Branch branches[MAXN];
    };
    // A line from (x, y) to (x + dx, y + dy) with dx >= 0.
    struct Line {
        ELEM x, y, dx, dy;
    };
    // The line clipped to a hit entry's x range: left end, right end.
    struct Clip {
        ELEM xl, yl, xr, yr;
    };
    using Visitor = bool (*)(DATA data, void* context);
    using LineVisitor = bool (*)(DATA data, void* context, const Line& line, int32_t hits, const Clip& clip);

    explicit RTree(int32_t nodesPerBlock = 1024) { Init(nodesPerBlock); }
    virtual ~RTree() {
        for (int32_t i = 0; i < m_blockCount; ++i) KN_FREE(m_blocks[i]);
        KN_FREE(m_blocks);
    }
    RTree(const RTree&) = delete;
    RTree& operator=(const RTree&) = delete;

    Node* m_root = nullptr;

    void Init(int32_t nodesPerBlock) {
        static uint32_t s_serials = 0;
        m_serial = ++s_serials;
        m_locatorTrusted = LOCATOR::kEnabled;
        m_plain = true;
        m_perBlock = nodesPerBlock > 0 ? nodesPerBlock : 1;
        m_blocks = nullptr;
        m_blockCount = 0;
        m_usedInBlock = m_perBlock;  // forces a block on the first allocation
        m_free = nullptr;
        m_root = AllocNode();
        m_root->level = 0;
    }

    Node* AllocNode() {
        Node* n;
        if (m_free) {
            n = m_free;
            std::memcpy(&m_free, n, sizeof(Node*));
        } else {
            if (m_usedInBlock >= m_perBlock) {
                m_blocks = (Node**)KN_REALLOC(m_blocks, sizeof(Node*) * (size_t)(m_blockCount + 1));
                m_blocks[m_blockCount] = (Node*)KN_ALLOC(sizeof(Node) * (size_t)m_perBlock);
                std::memset((void*)m_blocks[m_blockCount++], 0, sizeof(Node) * (size_t)m_perBlock);
                m_usedInBlock = 0;
            }
            n = &m_blocks[m_blockCount - 1][m_usedInBlock++];
        }
        n->count = 0;
        n->level = -1;
        n->parent = nullptr;
        return n;
    }
    void FreeNode(Node* n) {
        std::memcpy(n, &m_free, sizeof(Node*));
        m_free = n;
    }

    static REAL Area(const Rect& r) { return (REAL)(r.max[0] - r.min[0]) * (REAL)(r.max[1] - r.min[1]); }
    // The per-lane minimum and maximum instructions answer (a < b ? a : b)
    // and (a > b ? a : b), NaN included, exactly as the scalar forms below.
    static constexpr bool kVector =
#if defined(__SSE2__)
        std::is_same_v<ELEM, float>;
#else
        false;
#endif
    static Rect Combine(const Rect& a, const Rect& b) {
#if defined(__SSE2__)
        if constexpr (kVector) {
            const __m128 va = _mm_loadu_ps(&a.min[0]), vb = _mm_loadu_ps(&b.min[0]);
            const __m128 lo = _mm_min_ps(va, vb), hi = _mm_max_ps(va, vb);
            Rect r;
            _mm_storeu_ps(&r.min[0], _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 2, 1, 0)));
            return r;
        }
#endif
        Rect r;
        for (int k = 0; k < 2; ++k) {
            r.min[k] = a.min[k] < b.min[k] ? a.min[k] : b.min[k];
            r.max[k] = a.max[k] > b.max[k] ? a.max[k] : b.max[k];
        }
        return r;
    }
    // Touching counts; a NaN never separates.
    static bool Overlap(const Rect& r, const Rect& b) {
        return !(r.min[0] > b.max[0] || b.min[0] > r.max[0] || r.min[1] > b.max[1] || b.min[1] > r.max[1]);
    }
    static Rect NodeCover(const Node* n) {
#if defined(__SSE2__)
        if constexpr (kVector) {
            // Every slot combined, the result kept only below count: the
            // same Combine chain with no branch on the count.
            __m128 r = _mm_loadu_ps(&n->branches[0].rect.min[0]);
            for (int32_t i = 1; i < MAXN; ++i) {
                const __m128 b = _mm_loadu_ps(&n->branches[i].rect.min[0]);
                const __m128 c = _mm_shuffle_ps(_mm_min_ps(r, b), _mm_max_ps(r, b), _MM_SHUFFLE(3, 2, 1, 0));
                const __m128 take = _mm_castsi128_ps(_mm_set1_epi32(-(int32_t)(i < n->count)));
                r = _mm_or_ps(_mm_and_ps(take, c), _mm_andnot_ps(take, r));
            }
            Rect out;
            _mm_storeu_ps(&out.min[0], r);
            return out;
        }
#endif
        Rect r = n->branches[0].rect;
        for (int32_t i = 1; i < n->count; ++i) r = Combine(r, n->branches[i].rect);
        return r;
    }
    // The cover of everything in the tree (an empty root gives a zero box).
    Rect RootCover() const {
        if (m_root->count == 0) return Rect{{0, 0}, {0, 0}};
        return NodeCover(m_root);
    }

    void InsertEntry(const Rect& rect, DATA data, Node** root, int32_t level) {
        // An entry already in the tree gets a second copy: which copy a
        // removal finds is then the search's business alone.
        if (LOCATOR::kEnabled && level == 0) {
            if (LOCATOR::Get(data, m_serial)) m_locatorTrusted = false;
            if (m_plain && !Plain(rect)) m_plain = false;
        }
        Branch b;
        b.rect = rect;
        b.data = data;
        InsertBranch(b, root, level);
    }
    void Insert(const Rect& rect, DATA data) { InsertEntry(rect, data, &m_root, 0); }

    // false when removed, true when not found.
    bool RemoveEntry(const Rect& rect, DATA data, Node** root) {
        ReinsertList list;
        if (!RemoveFromLeaf(rect, data, *root, list) && !RemoveRec(rect, data, *root, list)) return true;
        for (int32_t i = 0; i < list.count; ++i) {
            Node* n = list.nodes[i];
            for (int32_t k = 0; k < n->count; ++k) InsertBranch(n->branches[k], root, n->level);
            FreeNode(n);
        }
        list.Free();
        if ((*root)->count == 1 && (*root)->level > 0) {
            Node* old = *root;
            *root = old->branches[0].child;
            (*root)->parent = nullptr;
            FreeNode(old);
        }
        return false;
    }
    bool Remove(const Rect& rect, DATA data) { return RemoveEntry(rect, data, &m_root); }

    // The query rectangle in the form the overlap test of a search wants:
    // for floats one vector, so that each branch costs one compare.
#if defined(__SSE2__)
    struct Probe {
        __m128 q;  // (max x, max y, -min x, -min y)
        Probe() = default;
        explicit Probe(const Rect& r) {
            q = _mm_xor_ps(_mm_shuffle_ps(_mm_loadu_ps(&r.min[0]), _mm_loadu_ps(&r.min[0]), _MM_SHUFFLE(1, 0, 3, 2)),
                           Signs());
        }
        static __m128 Signs() { return _mm_set_ps(-0.0f, -0.0f, 0.0f, 0.0f); }
        // Overlap(r, b): b's (min x, min y, -max x, -max y) above q in no
        // lane. Negation is exact and a NaN compares false, as in Overlap.
        bool Hits(const Rect& b) const {
            return _mm_movemask_ps(_mm_cmpgt_ps(_mm_xor_ps(_mm_loadu_ps(&b.min[0]), Signs()), q)) == 0;
        }
    };
#endif

    // false when a visitor stopped the search.
    template <class F>
    bool SearchWith(Node* node, const Rect& rect, int32_t& hits, F&& visit) {
#if defined(__SSE2__)
        if constexpr (kVector) {
            const Probe probe(rect);
            return SearchRec(node, probe, hits, visit);
        }
#endif
        return SearchRec(node, rect, hits, visit);
    }
    bool Search(Node* node, const Rect& rect, int32_t& hits, Visitor visitor, void* context) {
        if (!visitor) return SearchFixed(node, rect, hits, [](DATA) { return true; });
        return SearchWith(node, rect, hits, [&](DATA d) { return visitor(d, context); });
    }

    // The box search for a visitor that leaves the tree alone: the same hits
    // in the same order, but each node's branches are all tested at once and
    // the overlapping ones walked from a bit mask, with no branch per test,
    // and the children to visit start loading before the first is entered.
    template <class F>
    bool SearchFixed(const Node* node, const Rect& rect, int32_t& hits, F&& visit) {
#if defined(__SSE2__)
        if constexpr (kVector) {
            const Probe probe(rect);
            return SearchFixedRec(node, probe, hits, visit);
        }
#endif
        return SearchFixedRec(node, rect, hits, visit);
    }

    // A growing array of entries, for SearchCollect.
    struct HitBuffer {
        DATA* items = nullptr;
        int32_t count = 0, capacity = 0;
        HitBuffer() = default;
        HitBuffer(const HitBuffer&) = delete;
        HitBuffer& operator=(const HitBuffer&) = delete;
        ~HitBuffer() { KN_FREE(items); }
        void Reserve(int32_t more) {
            if (capacity - count >= more) return;
            int32_t cap = capacity > 64 ? capacity : 64;
            while (cap - count < more) cap *= 2;
            items = (DATA*)KN_REALLOC(items, sizeof(DATA) * (size_t)cap);
            capacity = cap;
        }
    };
    // The box search appending its hits to out, in the order SearchFixed
    // visits them; each leaf's entries are written without a branch apiece.
    int32_t SearchCollect(const Node* node, const Rect& rect, HitBuffer& out) {
        int32_t hits = 0;
#if defined(__SSE2__)
        if constexpr (kVector) {
            const Probe probe(rect);
            CollectRec(node, probe, hits, out);
            return hits;
        }
#endif
        CollectRec(node, rect, hits, out);
        return hits;
    }

    // SearchCollect for n rectangles, their hits appended to out one query
    // after another, ends[k] the end of query k's in out. The descents of
    // several queries are walked side by side, one node each in turn, and a
    // node's children start loading when it is taken, so that the cache
    // misses of one query overlap another's work. Each query still walks its
    // own nodes depth first in branch order: the same hits in the same order.
    void SearchCollectMany(const Rect* rects, int32_t n, HitBuffer& out, int32_t* ends) {
        const int32_t deepest = (m_root->level + 1) * MAXN;
        if (deepest > kLaneStack) {  // a tree far deeper than any real one
            for (int32_t k = 0; k < n; ++k) {
                SearchCollect(m_root, rects[k], out);
                ends[k] = out.count;
            }
            return;
        }
#if defined(__SSE2__)
        if constexpr (kVector) {
            CollectMany<Probe>(rects, n, out, ends);
            return;
        }
#endif
        CollectMany<Rect>(rects, n, out, ends);
    }

    template <class F>
    bool SearchLineWith(Node* node, const Line& line, int32_t& hits, F&& visit) {
        for (int32_t i = 0; i < node->count; ++i) {
            Clip clip;
            if (!LineHits(line, node->branches[i].rect, &clip)) continue;
            if (node->level > 0) {
                if (!SearchLineWith(node->branches[i].child, line, hits, visit)) return false;
            } else {
                ++hits;
                if (!visit(node->branches[i].data, line, hits, clip)) return false;
            }
        }
        return true;
    }
    bool SearchLine(Node* node, const Line& line, int32_t& hits, LineVisitor visitor, void* context) {
        if (!visitor) return SearchLineWith(node, line, hits, [](DATA, const Line&, int32_t, const Clip&) { return true; });
        return SearchLineWith(node, line, hits, [&](DATA d, const Line& l, int32_t h, const Clip& c) {
            return visitor(d, context, l, h, c);
        });
    }

    // The line against a box one unit wider and taller than b.
    static bool LineHits(const Line& l, const Rect& b, Clip* clip) {
        const ELEM xe = l.x + l.dx, ye = l.y + l.dy;
        if (l.x >= b.max[0] + 1 || b.min[0] > xe) return false;
        const ELEM ylo = l.dy < 0 ? ye : l.y, yhi = l.dy < 0 ? l.y : ye;
        if (ylo >= b.max[1] + 1 || b.min[1] > yhi) return false;
        ELEM xl = l.x, yl = l.y;
        if (l.x < b.min[0]) {
            xl = b.min[0];
            yl = l.dx != 0 ? l.y + (b.min[0] - l.x) * l.dy / l.dx : l.y;
        }
        ELEM xr = xe, yr = ye;
        if (b.max[0] < xe) {
            xr = b.max[0];
            yr = xe != xl ? yl + (b.max[0] - xl) * (ye - yl) / (xe - xl) : ye;
        }
        if (b.min[1] > yl && b.min[1] > yr) return false;
        if (b.max[1] + 1 <= yl && b.max[1] + 1 <= yr) return false;
        if (clip) *clip = Clip{xl, yl, xr, yr};
        return true;
    }

    // The branch an insertion descends into: least area enlargement, then
    // least area, then the lower index.
    static int32_t ChooseBranch(const Rect& r, const Node* node) {
#if defined(__SSE2__)
        if constexpr (kVector && std::is_same_v<REAL, float> && MAXN <= 8) return ChooseBranchVector(r, node);
#endif
        return ChooseBranchOneByOne(r, node);
    }
    static int32_t ChooseBranchOneByOne(const Rect& r, const Node* node) {
        int32_t best = 0;
        REAL bestArea = Area(node->branches[0].rect);
        REAL bestIncr = Area(Combine(r, node->branches[0].rect)) - bestArea;
        for (int32_t i = 1; i < node->count; ++i) {
            const REAL area = Area(node->branches[i].rect);
            const REAL incr = Area(Combine(r, node->branches[i].rect)) - area;
            if (incr < bestIncr || (incr == bestIncr && area < bestArea)) {
                best = i;
                bestIncr = incr;
                bestArea = area;
            }
        }
        return best;
    }

#if defined(__SSE2__)
    // ChooseBranch with the areas and enlargements of four branches per
    // vector: the same float operations per lane as the scalar form (the
    // combined box as Combine takes it, then the plain products), so the
    // same branch wins. Slots past the last (present but unused) are
    // computed and ignored.
    static constexpr int kGroups = (MAXN + 3) / 4;
    // The lanes of among whose values equal the least of them (no NaN).
    static uint32_t LanesAtMinimum(const __m128* v, uint32_t among) {
        const __m128 inf = _mm_set1_ps(INFINITY);
        __m128 m = inf;
        for (int k = 0; k < kGroups; ++k) {
            const __m128 keep = LaneMask((among >> (4 * k)) & 0xF);
            m = _mm_min_ps(m, _mm_or_ps(_mm_and_ps(keep, v[k]), _mm_andnot_ps(keep, inf)));
        }
        m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
        m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
        uint32_t eq = 0;
        for (int k = 0; k < kGroups; ++k) eq |= (uint32_t)_mm_movemask_ps(_mm_cmpeq_ps(v[k], m)) << (4 * k);
        return eq & among;
    }
    // All ones in the lanes whose bit is set in the low four bits.
    static __m128 LaneMask(uint32_t bits) {
        alignas(16) static constexpr uint32_t kMasks[16][4] = {
            {0, 0, 0, 0}, {~0u, 0, 0, 0}, {0, ~0u, 0, 0}, {~0u, ~0u, 0, 0},
            {0, 0, ~0u, 0}, {~0u, 0, ~0u, 0}, {0, ~0u, ~0u, 0}, {~0u, ~0u, ~0u, 0},
            {0, 0, 0, ~0u}, {~0u, 0, 0, ~0u}, {0, ~0u, 0, ~0u}, {~0u, ~0u, 0, ~0u},
            {0, 0, ~0u, ~0u}, {~0u, 0, ~0u, ~0u}, {0, ~0u, ~0u, ~0u}, {~0u, ~0u, ~0u, ~0u}};
        return _mm_load_ps(reinterpret_cast<const float*>(kMasks[bits & 0xF]));
    }
    static int32_t ChooseBranchVector(const Rect& r, const Node* node) {
        alignas(16) float areas[8], incrs[8];
        __m128 va[2], vi[2];
        const __m128 rminx = _mm_set1_ps(r.min[0]), rminy = _mm_set1_ps(r.min[1]);
        const __m128 rmaxx = _mm_set1_ps(r.max[0]), rmaxy = _mm_set1_ps(r.max[1]);
        for (int g = 0; g < MAXN; g += 4) {
            const int last = MAXN - 1;
            __m128 mnx = _mm_loadu_ps(&node->branches[g].rect.min[0]);
            __m128 mny = _mm_loadu_ps(&node->branches[g + 1 <= last ? g + 1 : last].rect.min[0]);
            __m128 mxx = _mm_loadu_ps(&node->branches[g + 2 <= last ? g + 2 : last].rect.min[0]);
            __m128 mxy = _mm_loadu_ps(&node->branches[g + 3 <= last ? g + 3 : last].rect.min[0]);
            _MM_TRANSPOSE4_PS(mnx, mny, mxx, mxy);
            const __m128 area = _mm_mul_ps(_mm_sub_ps(mxx, mnx), _mm_sub_ps(mxy, mny));
            const __m128 cw = _mm_sub_ps(_mm_max_ps(rmaxx, mxx), _mm_min_ps(rminx, mnx));
            const __m128 ch = _mm_sub_ps(_mm_max_ps(rmaxy, mxy), _mm_min_ps(rminy, mny));
            va[g / 4] = area;
            vi[g / 4] = _mm_sub_ps(_mm_mul_ps(cw, ch), area);
        }
        // Without NaN the scan below finds the first branch with the least
        // enlargement and, among those, the least area: found here from lane
        // masks, with no branch per lane.
        const uint32_t valid = (1u << node->count) - 1u;
        uint32_t unordered = 0;
        for (int k = 0; k < kGroups; ++k)
            unordered |= (uint32_t)_mm_movemask_ps(_mm_cmpunord_ps(vi[k], va[k])) << (4 * k);
        if (!(unordered & valid)) {
            const uint32_t ties = LanesAtMinimum(vi, valid);
            if (!(ties & (ties - 1))) return __builtin_ctz(ties);
            return __builtin_ctz(LanesAtMinimum(va, ties));
        }
        for (int k = 0; k < kGroups; ++k) {
            _mm_store_ps(&areas[4 * k], va[k]);
            _mm_store_ps(&incrs[4 * k], vi[k]);
        }
        int32_t best = 0;
        float bestArea = areas[0], bestIncr = incrs[0];
        for (int32_t i = 1; i < node->count; ++i) {
            if (incrs[i] < bestIncr || (incrs[i] == bestIncr && areas[i] < bestArea)) {
                best = i;
                bestIncr = incrs[i];
                bestArea = areas[i];
            }
        }
        return best;
    }
#endif

    // The quadratic split's grouping of a full node's branches plus one
    // (MAXN + 1 rectangles): group[i] is 0 (stays) or 1 (moves to the new
    // node).
    static void SplitGroups(const Rect* rects, int* group) {
#if defined(__SSE2__)
        if constexpr (kVector && std::is_same_v<REAL, float> && MAXN + 1 <= 8) {
            SplitGroupsVector(rects, group);
            return;
        }
#endif
        SplitGroupsOneByOne(rects, group);
    }
    static void SplitGroupsOneByOne(const Rect* rects, int* group) {
        constexpr int N = MAXN + 1;
        Rect all = rects[0];
        for (int i = 1; i < N; ++i) all = Combine(all, rects[i]);
        REAL areas[N];
        for (int i = 0; i < N; ++i) areas[i] = Area(rects[i]);
        for (int i = 0; i < N; ++i) group[i] = -1;
        // Seeds: the pair that would waste the most area together.
        REAL worst = -Area(all) - 1;
        int s0 = 0, s1 = 1;
        for (int i = 0; i < N - 1; ++i)
            for (int j = i + 1; j < N; ++j) {
                const REAL waste = Area(Combine(rects[i], rects[j])) - areas[i] - areas[j];
                if (waste > worst) {
                    worst = waste;
                    s0 = i;
                    s1 = j;
                }
            }
        REAL d[N] = {};
        GrowGroups(rects, group, s0, s1, d, [&](const Rect* cover, const REAL* coverArea, REAL* prefs) {
            for (int i = 0; i < N; ++i) {
                if (group[i] >= 0) continue;
                const REAL g0 = Area(Combine(rects[i], cover[0])) - coverArea[0];
                const REAL g1 = Area(Combine(rects[i], cover[1])) - coverArea[1];
                prefs[i] = g1 - g0;
            }
        });
    }

    // From the two seeds, the other branches join a group one round at a
    // time until each has one or a group is full; fill writes each round's
    // preferences into d from the groups' covers and their areas.
    template <typename Fill>
    static void GrowGroups(const Rect* rects, int* group, int s0, int s1, REAL* d, Fill&& fill) {
        constexpr int N = MAXN + 1;
        Rect cover[2] = {rects[s0], rects[s1]};
        REAL coverArea[2] = {Area(cover[0]), Area(cover[1])};
        int members[2] = {1, 1};
        group[s0] = 0;
        group[s1] = 1;
        constexpr int limit = N - MINN;
        for (int assigned = 2; assigned < N && members[0] < limit && members[1] < limit; ++assigned) {
            fill(cover, coverArea, d);
            JoinPreferred(d, rects, group, cover, coverArea, members);
        }
        JoinRest(group, members);
    }

    // One round after the seeds: of the unassigned branches, the one whose
    // preference d (growth of group 1 less growth of group 0) is strongest
    // joins the group it grows less; equal strengths go to the group with
    // fewer members, and when every preference is NaN the first unassigned
    // branch joins group 0.
    static void JoinPreferred(const REAL* d, const Rect* rects, int* group, Rect* cover, REAL* coverArea,
                              int* members) {
        constexpr int N = MAXN + 1;
        int chosen = -1, chosenGroup = 0;
        REAL best = -1;
        for (int i = 0; i < N; ++i) {
            if (group[i] >= 0) continue;
            REAL v = d[i];
            const int g = v >= 0 ? 0 : 1;
            if (v < 0) v = -v;
            if (v > best || (v == best && members[g] < members[chosenGroup])) {
                chosen = i;
                chosenGroup = g;
                best = v;
            }
        }
        if (chosen < 0) {
            for (chosen = 0; group[chosen] >= 0; ++chosen) {
            }
            chosenGroup = 0;
        }
        group[chosen] = chosenGroup;
        cover[chosenGroup] = Combine(rects[chosen], cover[chosenGroup]);
        coverArea[chosenGroup] = Area(cover[chosenGroup]);
        ++members[chosenGroup];
    }

    // When one group reached its limit, the branches left join the other.
    static void JoinRest(int* group, const int* members) {
        constexpr int N = MAXN + 1;
        const int rest = members[0] >= N - MINN ? 1 : 0;
        for (int i = 0; i < N; ++i)
            if (group[i] < 0) group[i] = rest;
    }

#if defined(__SSE2__)
    // The same grouping with the seed wastes of one rectangle against all the
    // others, and each round's growths of both groups, four lanes per vector:
    // per lane the float operations of the one-by-one form in its order
    // (combined boxes as Combine takes them, plain products), then the same
    // scans over the results.
    static void SplitGroupsVector(const Rect* rects, int* group) {
        constexpr int N = MAXN + 1;
        alignas(16) float lanes[4][8];  // min x, min y, max x, max y; lane 7 repeats the last
        for (int k = 0; k < 8; ++k) {
            const Rect& r = rects[k < N ? k : N - 1];
            lanes[0][k] = r.min[0];
            lanes[1][k] = r.min[1];
            lanes[2][k] = r.max[0];
            lanes[3][k] = r.max[1];
        }
        __m128 v[4][2];
        for (int c = 0; c < 4; ++c)
            for (int h = 0; h < 2; ++h) v[c][h] = _mm_load_ps(&lanes[c][4 * h]);
        alignas(16) float areas[8], values[8];
        __m128 va[2];
        for (int h = 0; h < 2; ++h) {
            va[h] = _mm_mul_ps(_mm_sub_ps(v[2][h], v[0][h]), _mm_sub_ps(v[3][h], v[1][h]));
            _mm_store_ps(&areas[4 * h], va[h]);
        }
        // Each lane's area grown by box b (b taken first, as Combine(b, lane)
        // or Combine(lane, b) orders it: first is lanes when laneFirst).
        auto grown = [&](const Rect& b, bool laneFirst, int h) {
            const __m128 bx0 = _mm_set1_ps(b.min[0]), by0 = _mm_set1_ps(b.min[1]);
            const __m128 bx1 = _mm_set1_ps(b.max[0]), by1 = _mm_set1_ps(b.max[1]);
            const __m128 x0 = laneFirst ? _mm_min_ps(v[0][h], bx0) : _mm_min_ps(bx0, v[0][h]);
            const __m128 y0 = laneFirst ? _mm_min_ps(v[1][h], by0) : _mm_min_ps(by0, v[1][h]);
            const __m128 x1 = laneFirst ? _mm_max_ps(v[2][h], bx1) : _mm_max_ps(bx1, v[2][h]);
            const __m128 y1 = laneFirst ? _mm_max_ps(v[3][h], by1) : _mm_max_ps(by1, v[3][h]);
            return _mm_mul_ps(_mm_sub_ps(x1, x0), _mm_sub_ps(y1, y0));
        };
        Rect all = rects[0];
        for (int i = 1; i < N; ++i) all = Combine(all, rects[i]);
        for (int i = 0; i < N; ++i) group[i] = -1;
        float worst = -Area(all) - 1;
        int s0 = 0, s1 = 1;
        for (int i = 0; i < N - 1; ++i) {
            const __m128 ai = _mm_set1_ps(areas[i]);
            for (int h = 0; h < 2; ++h)
                _mm_store_ps(&values[4 * h], _mm_sub_ps(_mm_sub_ps(grown(rects[i], false, h), ai), va[h]));
            for (int j = i + 1; j < N; ++j) {
                if (values[j] > worst) {
                    worst = values[j];
                    s0 = i;
                    s1 = j;
                }
            }
        }
        GrowGroups(rects, group, s0, s1, values, [&](const Rect* cover, const float* coverArea, float* prefs) {
            const __m128 c0 = _mm_set1_ps(coverArea[0]), c1 = _mm_set1_ps(coverArea[1]);
            for (int h = 0; h < 2; ++h) {
                const __m128 g0 = _mm_sub_ps(grown(cover[0], true, h), c0);
                const __m128 g1 = _mm_sub_ps(grown(cover[1], true, h), c1);
                _mm_store_ps(&prefs[4 * h], _mm_sub_ps(g1, g0));
            }
        });
    }
#endif

    int32_t NodeCount() const { return m_blockCount * m_perBlock - (m_perBlock - m_usedInBlock) - FreeCount(); }
    int32_t BlockCount() const { return m_blockCount; }

private:
    Node** m_blocks;
    uint32_t m_serial;
    bool m_locatorTrusted;
    // Every entry so far had min <= max and no NaN or negative zero: each
    // inner rectangle is then, bit for bit, the cover of its child (min and
    // max of such values do not depend on the order they are taken in).
    bool m_plain;
    int32_t m_perBlock;
    int32_t m_blockCount;
    int32_t m_usedInBlock;
    Node* m_free;

    int32_t FreeCount() const {
        int32_t n = 0;
        for (Node* f = m_free; f;) {
            ++n;
            std::memcpy(&f, f, sizeof(Node*));
        }
        return n;
    }

    static bool Hits(const Rect& r, const Rect& b) { return Overlap(r, b); }
#if defined(__SSE2__)
    static bool Hits(const Probe& p, const Rect& b) { return p.Hits(b); }
#endif
    template <class Q, class F>
    bool SearchRec(Node* node, const Q& query, int32_t& hits, F& visit) {
        if (node->level > 0) {
            for (int32_t i = 0; i < node->count; ++i)
                if (Hits(query, node->branches[i].rect) && !SearchRec(node->branches[i].child, query, hits, visit))
                    return false;
            return true;
        }
        for (int32_t i = 0; i < node->count; ++i) {  // count re-read: a visitor may change the tree
            if (!Hits(query, node->branches[i].rect)) continue;
            ++hits;
            if (!visit(node->branches[i].data)) return false;
        }
        return true;
    }

    // Every slot is tested (slots past count hold zeros or stale boxes, never
    // undefined bits: blocks are cleared when made) and the answer masked.
    template <class Q>
    static uint32_t HitMask(const Node* node, const Q& query) {
        uint32_t mask = 0;
        for (int32_t i = 0; i < MAXN; ++i) mask |= (uint32_t)Hits(query, node->branches[i].rect) << i;
        return mask & ((1u << node->count) - 1u);
    }
#if defined(__SSE2__)
    // The same tests four branches at a time: the four compare results are
    // packed into one byte per lane and a branch hits when its four bytes are
    // all zero.
    static uint32_t HitMask(const Node* node, const Probe& probe) {
        const __m128 signs = Probe::Signs();
        uint32_t mask = 0;
        for (int32_t g = 0; g < MAXN; g += 4) {
            __m128i c[4];
            for (int32_t k = 0; k < 4; ++k) {
                const int32_t i = g + k < MAXN ? g + k : MAXN - 1;
                const __m128 b = _mm_xor_ps(_mm_loadu_ps(&node->branches[i].rect.min[0]), signs);
                c[k] = _mm_castps_si128(_mm_cmpgt_ps(b, probe.q));
            }
            const __m128i packed = _mm_packs_epi16(_mm_packs_epi32(c[0], c[1]), _mm_packs_epi32(c[2], c[3]));
            const __m128i hit = _mm_cmpeq_epi32(packed, _mm_setzero_si128());
            mask |= (uint32_t)_mm_movemask_ps(_mm_castsi128_ps(hit)) << g;
        }
        return mask & ((1u << node->count) - 1u);
    }
#endif
    template <class Q, class F>
    bool SearchFixedRec(const Node* node, const Q& query, int32_t& hits, F& visit) {
        uint32_t mask = HitMask(node, query);
        if (node->level > 0) {
            for (uint32_t m = mask; m; m &= m - 1) {
                const char* c = reinterpret_cast<const char*>(node->branches[__builtin_ctz(m)].child);
                __builtin_prefetch(c);
                __builtin_prefetch(c + 64);
                __builtin_prefetch(c + sizeof(Node) - 1);
            }
            for (; mask; mask &= mask - 1)
                if (!SearchFixedRec(node->branches[__builtin_ctz(mask)].child, query, hits, visit)) return false;
            return true;
        }
        for (; mask; mask &= mask - 1) {
            ++hits;
            if (!visit(node->branches[__builtin_ctz(mask)].data)) return false;
        }
        return true;
    }

    template <class Q>
    void CollectRec(const Node* node, const Q& query, int32_t& hits, HitBuffer& out) {
        uint32_t mask = HitMask(node, query);
        if (node->level > 0) {
            for (; mask; mask &= mask - 1) CollectRec(node->branches[__builtin_ctz(mask)].child, query, hits, out);
            return;
        }
        out.Reserve(MAXN);
        DATA* w = out.items + out.count;
        for (int32_t i = 0; i < MAXN; ++i) {
            *w = node->branches[i].data;
            w += (mask >> i) & 1u;
        }
        const int32_t n = (int32_t)(w - (out.items + out.count));
        out.count += n;
        hits += n;
    }

    // Side-by-side searches: lanes at once, and room on each lane's stack
    // for a path of kLaneStack / MAXN levels.
    static constexpr int32_t kLanes = 8;
    static constexpr int32_t kLaneStack = 32 * MAXN;
    HitBuffer m_laneHits[kLanes];

    template <class Q>
    void CollectMany(const Rect* rects, int32_t n, HitBuffer& out, int32_t* ends) {
        const Node* stack[kLanes][kLaneStack];
        int32_t depth[kLanes];
        Q query[kLanes];
        for (int32_t base = 0; base < n; base += kLanes) {
            const int32_t lanes = n - base < kLanes ? n - base : kLanes;
            for (int32_t l = 0; l < lanes; ++l) {
                query[l] = Q(rects[base + l]);
                stack[l][0] = m_root;
                depth[l] = 1;
                m_laneHits[l].count = 0;
            }
            for (int32_t active = lanes; active > 0;) {
                for (int32_t l = 0; l < lanes; ++l) {
                    if (depth[l] == 0) continue;
                    const Node* node = stack[l][--depth[l]];
                    uint32_t mask = HitMask(node, query[l]);
                    if (node->level > 0) {
                        // Pushed last index first: the lowest comes off next.
                        for (; mask; mask &= ~(1u << (31 - __builtin_clz(mask)))) {
                            const Node* c = node->branches[31 - __builtin_clz(mask)].child;
                            const char* p = reinterpret_cast<const char*>(c);
                            __builtin_prefetch(p);
                            __builtin_prefetch(p + 64);
                            __builtin_prefetch(p + sizeof(Node) - 1);
                            stack[l][depth[l]++] = c;
                        }
                    } else {
                        HitBuffer& h = m_laneHits[l];
                        h.Reserve(MAXN);
                        DATA* w = h.items + h.count;
                        for (int32_t i = 0; i < MAXN; ++i) {
                            *w = node->branches[i].data;
                            w += (mask >> i) & 1u;
                        }
                        h.count = (int32_t)(w - h.items);
                    }
                    if (depth[l] == 0) --active;
                }
            }
            for (int32_t l = 0; l < lanes; ++l) {
                const HitBuffer& h = m_laneHits[l];
                out.Reserve(h.count);
                if (h.count) std::memcpy(out.items + out.count, h.items, sizeof(DATA) * (size_t)h.count);
                out.count += h.count;
                ends[base + l] = out.count;
            }
        }
    }

    struct ReinsertList {
        Node* inl[8];
        Node** nodes = inl;
        int32_t count = 0, cap = 8;
        void Push(Node* n) {
            if (count == cap) {
                Node** grown = (Node**)KN_ALLOC(sizeof(Node*) * (size_t)cap * 2);
                std::memcpy(grown, nodes, sizeof(Node*) * (size_t)count);
                if (nodes != inl) KN_FREE(nodes);
                nodes = grown;
                cap *= 2;
            }
            nodes[count++] = n;
        }
        void Free() {
            if (nodes != inl) KN_FREE(nodes);
        }
    };

    bool RemoveRec(const Rect& rect, DATA data, Node* node, ReinsertList& list) {
        if (node->level == 0) {
            for (int32_t i = 0; i < node->count; ++i)
                if (node->branches[i].data == data) {
                    node->branches[i] = node->branches[--node->count];
                    if (LOCATOR::kEnabled) LOCATOR::Set(data, nullptr, m_serial);
                    return true;
                }
            return false;
        }
        for (int32_t i = 0; i < node->count; ++i) {
            if (!Overlap(rect, node->branches[i].rect)) continue;
            Node* child = node->branches[i].child;
            if (!RemoveRec(rect, data, child, list)) continue;
            if (child->count >= MINN) {
                node->branches[i].rect = NodeCover(child);
            } else {
                list.Push(child);
                child->parent = nullptr;
                node->branches[i] = node->branches[--node->count];
            }
            return true;
        }
        return false;
    }

    static bool NegativeZero(ELEM v) {
        if constexpr (std::is_floating_point_v<ELEM>) return v == 0 && std::signbit(v);
        return false;
    }
    static bool Plain(const Rect& r) {
        for (int k = 0; k < 2; ++k)
            if (!(r.min[k] <= r.max[k]) || NegativeZero(r.min[k]) || NegativeZero(r.max[k])) return false;
        return true;
    }
    static bool SameBits(const Rect& a, const Rect& b) { return std::memcmp(&a, &b, sizeof(Rect)) == 0; }

    // The first slot below count holding child (or entry data), -1 when
    // none: every slot compared, no branch per slot.
    static int32_t SlotOf(const Node* parent, const Node* child) {
        uint32_t m = 0;
        for (int32_t i = 0; i < MAXN; ++i) m |= (uint32_t)(parent->branches[i].child == child) << i;
        m &= (1u << parent->count) - 1u;
        return m ? __builtin_ctz(m) : -1;
    }
    static int32_t SlotOfData(const Node* leaf, DATA data) {
        uint32_t m = 0;
        for (int32_t i = 0; i < MAXN; ++i) m |= (uint32_t)(leaf->branches[i].data == data) << i;
        m &= (1u << leaf->count) - 1u;
        return m ? __builtin_ctz(m) : -1;
    }

    // RemoveRec's work starting from the leaf the entry remembers. Taken only
    // when the downward search provably reaches that leaf: the entry is in
    // the tree once (so no earlier branch holds it, and branches searched in
    // vain change nothing) and every branch on the path overlaps rect. False
    // (nothing changed) otherwise.
    bool RemoveFromLeaf(const Rect& rect, DATA data, Node* root, ReinsertList& list) {
        if (!LOCATOR::kEnabled || !m_locatorTrusted) return false;
        Node* leaf = (Node*)LOCATOR::Get(data, m_serial);
        if (!leaf || leaf->level != 0 || leaf->count < 0 || leaf->count > MAXN) return false;
        const int32_t slot = SlotOfData(leaf, data);
        if (slot < 0) return false;
        if (m_plain && SameBits(leaf->branches[slot].rect, rect)) {
            RemovePlain(leaf, slot, data, list);
            return true;
        }
        // The slot of each node on the path in its parent, leaf upwards.
        constexpr int32_t kMaxDepth = 64;
        int32_t slots[kMaxDepth];
        int32_t depth = 0;
        const Node* n = leaf;
        for (; n->parent; n = n->parent) {
            const int32_t s = SlotOf(n->parent, n);
            if (s < 0 || depth == kMaxDepth || !Overlap(rect, n->parent->branches[s].rect)) return false;
            slots[depth++] = s;
        }
        if (n != root) return false;
        leaf->branches[slot] = leaf->branches[--leaf->count];
        LOCATOR::Set(data, nullptr, m_serial);
        depth = 0;
        for (Node* c = leaf; c->parent;) {
            Node* p = c->parent;
            const int32_t s = slots[depth++];
            if (c->count >= MINN) {
                p->branches[s].rect = NodeCover(c);
            } else {
                list.Push(c);
                p->branches[s] = p->branches[--p->count];
                c->parent = nullptr;
            }
            c = p;
        }
        return true;
    }

    // The removal in a plain tree with the entry's own rectangle: every
    // ancestor's rectangle covers it, so the search would come down this
    // path. Walking up, a cover that comes out as stored leaves everything
    // above as it is (each stored rectangle already is its child's cover),
    // so the walk stops there.
    void RemovePlain(Node* leaf, int32_t slot, DATA data, ReinsertList& list) {
        leaf->branches[slot] = leaf->branches[--leaf->count];
        LOCATOR::Set(data, nullptr, m_serial);
        for (Node* c = leaf; c->parent;) {
            Node* p = c->parent;
            const int32_t s = SlotOf(p, c);
            if (c->count >= MINN) {
                const Rect cover = NodeCover(c);
                if (SameBits(cover, p->branches[s].rect) && (!p->parent || p->count >= MINN)) return;
                p->branches[s].rect = cover;
            } else {
                list.Push(c);
                p->branches[s] = p->branches[--p->count];
                c->parent = nullptr;
            }
            c = p;
        }
    }

    // Where a branch lands: its child's parent or its entry's leaf.
    void Placed(const Branch& b, Node* node) {
        if (node->level > 0) b.child->parent = node;
        else if (LOCATOR::kEnabled) LOCATOR::Set(b.data, node, m_serial);
    }

    void InsertBranch(const Branch& b, Node** root, int32_t level) {
        Node* split = nullptr;
        if (InsertDown(b, *root, &split, level)) {
            Node* top = AllocNode();
            top->level = (*root)->level + 1;
            Branch x;
            x.rect = NodeCover(*root);
            x.child = *root;
            top->branches[top->count++] = x;
            x.rect = NodeCover(split);
            x.child = split;
            top->branches[top->count++] = x;
            (*root)->parent = top;
            split->parent = top;
            *root = top;
        }
    }

    // The insertion of b into a node of the given level under node: the
    // descent records each node and the branch taken, then the way back up
    // grows the chosen rectangles by b's, or, while nodes split, recomputes
    // the chosen child's cover and adds the new node beside it. true when
    // node itself split; *split gets the new node. A tree of level L holds
    // at least 2^L entries, so the path never runs out.
    static_assert(MINN >= 2, "the insertion path is bounded by the least fill");
    bool InsertDown(const Branch& b, Node* node, Node** split, int32_t level) {
        constexpr int32_t kMaxPath = 64;
        Node* path[kMaxPath];
        int32_t slots[kMaxPath];
        int32_t depth = 0;
        for (; node->level > level; ++depth) {
            const int32_t i = ChooseBranch(b.rect, node);
            path[depth] = node;
            slots[depth] = i;
            node = node->branches[i].child;
        }
        Node* other = nullptr;
        bool grew = AddBranch(b, node, &other);
        while (grew && depth > 0) {
            Node* p = path[--depth];
            Branch& chosen = p->branches[slots[depth]];
            chosen.rect = NodeCover(chosen.child);
            Branch x;
            x.child = other;
            x.rect = NodeCover(other);
            other = nullptr;
            grew = AddBranch(x, p, &other);
        }
        while (depth > 0) {
            --depth;
            Rect& r = path[depth]->branches[slots[depth]].rect;
            r = Combine(b.rect, r);
        }
        if (grew) *split = other;
        return grew;
    }

    bool AddBranch(const Branch& b, Node* node, Node** split) {
        if (node->count < MAXN) {
            node->branches[node->count++] = b;
            Placed(b, node);
            return false;
        }
        SplitNode(node, b, split);
        return true;
    }

    void SplitNode(Node* node, const Branch& extra, Node** out) {
        constexpr int N = MAXN + 1;
        Branch buf[N];
        for (int i = 0; i < MAXN; ++i) buf[i] = node->branches[i];
        buf[MAXN] = extra;
        Rect rects[N];
        for (int i = 0; i < N; ++i) rects[i] = buf[i].rect;
        int group[N];
        SplitGroups(rects, group);
        Node* other = AllocNode();
        other->level = node->level;
        node->count = 0;
        for (int i = 0; i < N; ++i) {
            Node* to = group[i] == 0 ? node : other;
            to->branches[to->count++] = buf[i];
            Placed(buf[i], to);
        }
        *out = other;
    }
};
