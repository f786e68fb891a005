// The data structures' search indexes against the plain searches they stand
// in for, on random operations: the priority queue's tree must pick the very
// entry the ordered scan picks (ties, values within the precision, NaN,
// infinities, mixed kinds, precision changes), and the map's hash index must
// find what a walk over its buckets finds. The grid's region sum and
// arithmetic, with their shortcuts for real cells, against DS_CombineValues
// and a plain column-by-column sum (the order decides a sum's last bits).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ScriptTestUtil.h"
#include "core/Checksum.h"
#include "core/Code_Function.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "core/ValueText.h"
#include "data/DS_Compare.h"
#include "data/DS_Grid.h"
#include "data/DS_Manager.h"
#include "data/DS_Map.h"
#include "data/DS_Priority.h"

namespace {

class DsIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        MemoryManager::Init();
        DS_SetPrecision(1e-08);
    }
    void TearDown() override { DS_SetPrecision(1e-08); }
};

// A priority of the given flavour: reals crowded within a few precisions of
// each other, whole int32s, bools, infinities, NaN, numeric strings.
RValue RandomPriority(std::mt19937& rng, int flavour) {
    RValue v;
    const int pick = (int)(rng() % 100);
    switch (flavour) {
    case 0:  // reals only, many within the precision of others
        if (pick < 3) RValue_InitReal(&v, pick == 0 ? INFINITY : -INFINITY);
        else RValue_InitReal(&v, double(rng() % 40) * 0.6e-8 + (rng() % 3) * 1.0);
        break;
    case 1: RValue_InitInt32(&v, int32_t(rng() % 21) - 10); break;  // int32s only
    case 2:  // reals and bools
        if (pick < 20) RValue_InitBool(&v, rng() & 1);
        else RValue_InitReal(&v, double(rng() % 8) * 0.5);
        break;
    default:  // anything, the index gives way to the scan
        if (pick < 30) RValue_InitInt32(&v, int32_t(rng() % 5));
        else if (pick < 40) RValue_InitReal(&v, NAN);
        else if (pick < 50) RValue_InitString(&v, std::to_string(rng() % 5).c_str());
        else RValue_InitReal(&v, double(rng() % 5));
        break;
    }
    return v;
}

TEST_F(DsIndexTest, PriorityIndexPicksTheScansEntry) {
    const double precisions[] = {1e-8, 0.0, 2.5e-8, 0.75, std::numeric_limits<double>::infinity(), NAN};
    std::mt19937 rng(20261214);
    int checks = 0;
    for (int round = 0; round < 160; ++round) {
        const int flavour = round % 4;
        CDS_Priority q;
        const int ops = 300 + (int)(rng() % 300);
        for (int op = 0; op < ops; ++op) {
            const int what = (int)(rng() % 10);
            if (what < 5 || q.Size() == 0) {
                RValue value, pr = RandomPriority(rng, (rng() % 500 == 0) ? 3 : flavour);
                RValue_InitReal(&value, op);
                q.Add(&value, &pr);
                RValue_Free(&pr);
            } else if (what < 8) {
                const bool max = rng() & 1;
                const int32_t scan = q.FindBestByScan(max);
                ASSERT_EQ(q.FindBest(max), scan) << "round " << round << " op " << op << " max " << max;
                q.RemoveAt(scan, nullptr);
                ++checks;
            } else if (what < 9) {
                RValue pr = RandomPriority(rng, flavour);
                q.ChangePriority((int32_t)(rng() % (uint32_t)q.Size()), &pr);
                RValue_Free(&pr);
            } else {
                DS_SetPrecision(precisions[rng() % 6]);
            }
            for (bool max : {false, true}) {
                ASSERT_EQ(q.FindBest(max), q.FindBestByScan(max)) << "round " << round << " op " << op;
                ++checks;
            }
        }
        // Read back from its own text, the index is rebuilt.
        char* text = q.WriteToString();
        CDS_Priority r;
        ASSERT_TRUE(r.ReadFromString(text, false));
        KN_FREE(text);
        for (bool max : {false, true}) EXPECT_EQ(r.FindBest(max), r.FindBestByScan(max));
        DS_SetPrecision(1e-08);
    }
    EXPECT_GT(checks, 10000);
}

// Long chains of entries each beating the one before by more than the
// precision (the tree search gives way to a walk), and the first minimum
// hidden behind an earlier entry within the precision of it.
TEST_F(DsIndexTest, PriorityIndexLongChainsAndNearTies) {
    struct Case {
        const char* name;
        std::vector<double> priorities;
        int32_t expectMin;
    };
    std::vector<double> descending;
    for (int i = 0; i < 200; ++i) descending.push_back(1.0 - i * 1e-7);
    std::vector<double> nearTie = {5, 1.000000005, 3, 1.0, 2};  // 1.0 is within 1e-8 of the earlier entry
    std::vector<double> chainOverTie = {5, 4, 1.000000015, 1.000000008, 1.0, 1.000000001};
    const Case cases[] = {
        {"descending by more than the precision", descending, 199},
        {"minimum within the precision of an earlier entry", nearTie, 1},
        {"chain steps over near ties", chainOverTie, 4},
        {"one entry", {7}, 0},
        {"all equal", {2, 2, 2, 2}, 0},
    };
    for (const Case& c : cases) {
        CDS_Priority q;
        for (double p : c.priorities) {
            RValue v, pr;
            RValue_InitReal(&v, 0);
            RValue_InitReal(&pr, p);
            q.Add(&v, &pr);
        }
        EXPECT_EQ(q.FindBestByScan(false), c.expectMin) << c.name;
        EXPECT_EQ(q.FindBest(false), c.expectMin) << c.name;
        EXPECT_EQ(q.FindBest(true), q.FindBestByScan(true)) << c.name;
    }
}

// The map's index against a walk over the buckets in order: keys of every
// numeric kind that hash alike, strings, deletions and re-adds.
TEST_F(DsIndexTest, MapIndexFindsWhatTheBucketWalkFinds) {
    std::mt19937 rng(7);
    for (int32_t buckets : {256, 1, 3, 100, 4096}) {
        CDS_Map m(buckets);
        auto walk = [&](const RValue* key) -> CDS_Map::Node* {
            for (CDS_Map::Node* n = m.First(); n; n = m.Next(n))
                if (n->hash == CDS_Map::KeyHash(key) && RValue_Compare(&n->key, key, false, g_DSPrecision) == 0)
                    return n;
            return nullptr;
        };
        for (int op = 0; op < 6000; ++op) {
            RValue key, one;
            const int pick = (int)(rng() % 4);
            const uint32_t r = rng() % 3000;
            if (pick == 0) RValue_InitReal(&key, r * 0.5);
            else if (pick == 1) RValue_InitInt32(&key, (int32_t)r);
            else if (pick == 2) RValue_InitString(&key, ("k" + std::to_string(r)).c_str());
            else RValue_InitReal(&key, double(r) * 1e6);
            RValue_InitReal(&one, op);
            switch (rng() % 3) {
            case 0: m.Add(&key, &one); break;
            case 1: m.Delete(&key); break;
            default: break;
            }
            ASSERT_EQ(m.Find(&key), walk(&key)) << "buckets " << buckets << " op " << op;
            RValue_Free(&key);
        }
        int32_t count = 0;
        for (CDS_Map::Node* n = m.First(); n; n = m.Next(n)) {
            ASSERT_EQ(m.Find(&n->key), n);
            ++count;
        }
        EXPECT_EQ(count, m.Size());
    }
}

// A double within `span` ulps above d whose key hash is d's (found by
// solving the hash's linearity over the low 40 bits), or d when none is.
double SameHashNeighbour(double d) {
    uint64_t base;
    std::memcpy(&base, &d, 8);
    RValue v;
    auto hashOf = [&](uint64_t bits) {
        std::memcpy(&v.val, &bits, 8);
        v.flags = 0;
        v.kind = VALUE_REAL;
        return CDS_Map::KeyHash(&v);
    };
    const uint32_t h0 = hashOf(base);
    // Rows: the hash change of each flipped bit, with the bits combined.
    std::vector<std::pair<uint32_t, uint64_t>> rows;
    for (int b = 0; b < 40; ++b) {
        std::pair<uint32_t, uint64_t> r{hashOf(base ^ (uint64_t(1) << b)) ^ h0, uint64_t(1) << b};
        for (const auto& p : rows)
            if (r.first & (p.first & (~p.first + 1))) r = {r.first ^ p.first, r.second ^ p.second};
        if (r.first == 0) {
            // The flips cancel: base's low bits differ, the hash stays.
            const uint64_t bits = base ^ r.second;
            double out;
            std::memcpy(&out, &bits, 8);
            return out;
        }
        // Keep rows reduced on their lowest set bits.
        for (auto& p : rows)
            if (p.first & (r.first & (~r.first + 1))) p = {p.first ^ r.first, p.second ^ r.second};
        rows.push_back(r);
    }
    return d;
}

// The number cache of whole-number keys gives what the index gives, through
// adds, deletes, key forms replaced by a set, clears, copies, text reads and
// precision changes, including a key that shares its hash with a whole
// number and lies within the precision of it (the index answers that key's
// node for the whole number when it came first).
TEST_F(DsIndexTest, MapNumberCacheAnswersWhatTheIndexAnswers) {
    std::mt19937 rng(29);
    const double twin = SameHashNeighbour(5.0);
    ASSERT_NE(twin, 5.0);
    ASSERT_LT(std::fabs(twin - 5.0), 1e-3);
    const double precisions[] = {1e-8, 1e-3, 0.0, 0.75};
    CDS_Map m(256), other(7);
    auto walk = [&](const CDS_Map& map, const RValue* key) -> CDS_Map::Node* {
        for (CDS_Map::Node* n = map.First(); n; n = map.Next(n))
            if (n->hash == CDS_Map::KeyHash(key) && RValue_Compare(&n->key, key, false, g_DSPrecision) == 0) return n;
        return nullptr;
    };
    int hits = 0;
    for (int op = 0; op < 20000; ++op) {
        RValue key, value;
        const int pick = (int)(rng() % 10);
        const uint32_t r = rng() % 200;
        if (pick < 5) RValue_InitReal(&key, double(r));
        else if (pick == 5) RValue_InitInt32(&key, (int32_t)r);
        else if (pick == 6) RValue_InitReal(&key, r % 2 ? -0.0 : twin);
        else if (pick == 7) RValue_InitReal(&key, double(r) + 0.5);
        else if (pick == 8) RValue_InitReal(&key, double(r) * 1e9);
        else RValue_InitString(&key, std::to_string(r).c_str());
        RValue_InitReal(&value, op);
        const int what = (int)(rng() % 100);
        CDS_Map& target = what % 7 == 0 ? other : m;
        if (what < 30) target.Add(&key, &value);
        else if (what < 45) target.Set(&key, &value, nullptr);
        else if (what < 60) target.Delete(&key);
        else if (what == 60) m.Clear();
        else if (what == 61) m.Copy(&other);
        else if (what == 62) DS_SetPrecision(precisions[rng() % 4]);
        else if (what == 63) {
            // Equal keys side by side, as only the colon form makes them.
            ASSERT_TRUE(m.ReadFromString("0:4014000000000000,3FF0000000000000,0:4014000000000000,4000000000000000"));
        }
        for (CDS_Map* map : {&m, &other}) {
            // Twice: the second lookup comes from the cache when the first filled it.
            for (int again = 0; again < 2; ++again) {
                CDS_Map::Node* expected = walk(*map, &key);
                ASSERT_EQ(map->Find(&key, CDS_Map::KeyHash(&key)), expected) << op;
                ASSERT_EQ(map->Find(&key), expected) << "op " << op << " key " << key.val;
            }
            // Every whole number the cache may hold.
            RValue whole;
            RValue_InitReal(&whole, double(r));
            CDS_Map::Node* expected = walk(*map, &whole);
            hits += expected != nullptr;
            ASSERT_EQ(map->Find(&whole), expected) << "op " << op << " whole " << r;
            if (op % 16 == 0) {
                // Sweeps enough to fill the cache (it fills once lookups
                // outnumber the entries), then answers from it.
                for (int sweep = 0; sweep < 3; ++sweep)
                    for (int w = 0; w < 210; ++w) {
                        RValue_InitReal(&whole, double(w));
                        ASSERT_EQ(map->Find(&whole), map->Find(&whole, CDS_Map::KeyHash(&whole)))
                            << "op " << op << " sweep " << sweep << " whole " << w;
                    }
                // Numbers that truncate to a cached whole number without
                // being it: a step above, fractions, -0 and the negative
                // fractions above -1.
                for (int w = 0; w < 210; ++w)
                    for (double near : {std::nextafter(double(w), INFINITY), double(w) + 0.25, -0.0, -0.5,
                                        -std::numeric_limits<double>::denorm_min(), std::nextafter(double(w), 0.0)}) {
                        RValue_InitReal(&whole, near);
                        ASSERT_EQ(map->Find(&whole), map->Find(&whole, CDS_Map::KeyHash(&whole)))
                            << "op " << op << " near " << near;
                    }
            }
        }
        RValue_Free(&key);
    }
    EXPECT_GT(hits, 1000);
    DS_SetPrecision(1e-08);
}

// Equal keys side by side come only from the colon text form, which reads
// without a duplicate test: a lookup must give the earliest in bucket order,
// and deleting it must uncover the next, however the index has grown, even
// when a run of equal hashes wraps past the end of the index.
TEST_F(DsIndexTest, MapIndexKeepsEqualKeysInBucketOrder) {
    auto hexOf = [](double d) {
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        char text[17];
        std::snprintf(text, sizeof text, "%016llX", (unsigned long long)bits);
        return std::string(text);
    };
    std::mt19937 rng(11);
    const int32_t bucketCounts[] = {256, 1, 7};
    for (int round = 0; round < 60; ++round) {  // enough for runs to wrap while the index grows
        const int32_t buckets = bucketCounts[round % 3];
        // 30 keys, each 1 to 12 times, shuffled; the value counts the entries.
        std::vector<int> keys;
        for (int k = 0; k < 30; ++k)
            for (int c = 1 + (int)(rng() % 12); c > 0; --c) keys.push_back(k);
        std::shuffle(keys.begin(), keys.end(), rng);
        std::string text;
        for (size_t i = 0; i < keys.size(); ++i)
            text += (i ? "," : "") + std::string("0:") + hexOf(keys[i] * 0.25) + "," + hexOf(double(i));
        CDS_Map m(buckets);
        ASSERT_TRUE(m.ReadFromString(text.c_str()));
        ASSERT_EQ(m.Size(), (int32_t)keys.size());
        auto walk = [&](const RValue* key) -> CDS_Map::Node* {
            for (CDS_Map::Node* n = m.First(); n; n = m.Next(n))
                if (n->hash == CDS_Map::KeyHash(key) && RValue_Compare(&n->key, key, false, g_DSPrecision) == 0)
                    return n;
            return nullptr;
        };
        // Deleting one key at a time uncovers its copies in bucket order;
        // other keys added meanwhile make the index grow under the runs.
        int added = 0;
        while (m.Size() > added) {
            RValue key;
            RValue_InitReal(&key, double(rng() % 30) * 0.25);
            ASSERT_EQ(m.Find(&key), walk(&key)) << "buckets " << buckets;
            m.Delete(&key);
            ASSERT_EQ(m.Find(&key), walk(&key)) << "buckets " << buckets;
            for (int j = 0; j < 3; ++j) {
                RValue other, v;
                RValue_InitReal(&other, 1000.0 + added);
                RValue_InitReal(&v, 0);
                ASSERT_TRUE(m.Add(&other, &v));
                ++added;
            }
        }
        for (CDS_Map::Node* n = m.First(); n; n = m.Next(n)) ASSERT_EQ(m.Find(&n->key), n);
    }
}

// The bucket of a key is its CRC as the save texts and the iteration order
// know it: a number by the bytes of its double, a text by its bytes.
TEST_F(DsIndexTest, MapKeyHashIsTheCrcOfTheKeyBytes) {
    std::vector<double> numbers = {0.0, -0.0, 1.0, 0.1, -3.5e300, 1e-310, double(INFINITY), -double(INFINITY),
                                   double(NAN), 0.5, 0.25, -1.0, 1048575.0, 2097151.0, 2097152.0, 4294967296.0,
                                   1e15, 2097151.5, 4503599627370497.0};
    // Whole numbers (the low half of their bytes zero up to 2^21) and their
    // neighbours across the whole range the hash is asked about most.
    for (int64_t i = -3000; i <= 3000; ++i) numbers.push_back(double(i) * 1.25);
    for (int shift = 0; shift < 64; ++shift) numbers.push_back(std::ldexp(1.0, shift) - 1.0);
    for (double d : numbers) {
        RValue key;
        RValue_InitReal(&key, d);
        EXPECT_EQ(CDS_Map::KeyHash(&key), CRC32_HashBuffer(&d, 8)) << d;
        EXPECT_EQ(CRC32_UpdateEight(&d, 0x12345678u), CRC32_UpdateBuffer(&d, 8, 0x12345678u)) << d;
    }
    for (int32_t i : {0, 5, -7, 2147483647}) {
        RValue key;
        RValue_InitInt32(&key, i);
        const double d = double(i);
        EXPECT_EQ(CDS_Map::KeyHash(&key), CRC32_HashBuffer(&d, 8)) << i;
    }
    for (const char* t : {"", "a", "key_7919", "a text longer than eight bytes, and then some more"}) {
        RValue key;
        RValue_InitString(&key, t);
        EXPECT_EQ(CDS_Map::KeyHash(&key), CRC32_HashString(t)) << t;
        RValue_Free(&key);
    }
}

// Every region test runs with the grid held to each width of vectors its
// paths use (512 and 256 bits, and none), so the paths of processors
// without the wider ones are checked on any processor that has them.
class DsGridRegionTest : public BuiltinScriptTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        BuiltinScriptTest::SetUp();
        DS_Grid_LimitVectors(GetParam());
    }
    void TearDown() override {
        DS_Grid_LimitVectors(512);
        DS_FreeAll();
        BuiltinScriptTest::TearDown();
    }
    static RValue Real(double d) {
        RValue v;
        RValue_InitReal(&v, d);
        return v;
    }
    static void Call(const char* name, RValue& result, std::vector<RValue> args) {
        int32_t f = -1;
        ASSERT_TRUE(Builtin_Find(name, &f)) << name;
        Builtin_Call(f, result, nullptr, nullptr, (int32_t)args.size(), args.data());
    }
};
INSTANTIATE_TEST_SUITE_P(VectorWidths, DsGridRegionTest, ::testing::Values(512, 256, 0),
                         [](const ::testing::TestParamInfo<int>& p) { return "bits" + std::to_string(p.param); });

TEST_P(DsGridRegionTest, RegionSumAndArithmeticMatchTheColumnLoops) {
    std::mt19937 rng(99);
    struct Shape {
        int w, h, x0, y0, x1, y1;
    };
    // Wide grids are summed through strips of 8 columns (one strip holding
    // a string in mixed mode 2, the others plain: the first, a middle, the
    // only one; a scratch block too tall to keep); narrow grids and very
    // tall regions column by column.
    const Shape shapes[] = {{37, 23, 0, 0, 36, 22}, {37, 23, 3, 5, 30, 19}, {9, 50, 8, 0, 0, 49},
                            {1, 1, 0, 0, 0, 0},     {20, 4, -5, -5, 50, 50}, {150, 30, 1, 0, 149, 29},
                            {10, 9000, 0, 0, 9, 8999}, {20, 7, 5, 1, 19, 6}, {30, 4, 10, 0, 15, 3},
                            {16, 3, 0, 0, 15, 2},   {40, 33000, 0, 0, 39, 32999}, {20, 5000, 1, 0, 19, 4999}};
    for (const Shape& sh : shapes)
        for (int mixed = 0; mixed < 3; ++mixed) {
            DS_FreeAll();
            RValue grid;
            RValue_InitUndefined(&grid);
            Call("ds_grid_create", grid, {Real(sh.w), Real(sh.h)});
            auto* g = static_cast<CDS_Grid*>(DS_Table(kDSGrid).At(RValue_RefIndex(&grid)));
            ASSERT_NE(g, nullptr);
            // Magnitudes far apart, so any other order of the additions shows.
            for (RValue& c : g->Cells()) {
                RValue_Free(&c);
                const size_t at = size_t(&c - g->Cells().data());
                if (mixed == 2 && at == size_t(sh.h / 3) * sh.w + size_t(sh.w / 2)) {
                    RValue_InitString(&c, "7");
                    continue;
                }
                const int pick = mixed == 1 ? (int)(rng() % 20) : 20;
                if (pick == 0) RValue_InitString(&c, "7");
                else if (pick == 1) RValue_InitBool(&c, true);
                else if (pick == 2) RValue_InitInt32(&c, 3);
                else RValue_InitReal(&c, std::ldexp(double(rng() % 1000) - 500, (int)(rng() % 80) - 40));
            }
            const int x0 = std::max(0, std::min(sh.x0, sh.x1)), x1 = std::min(sh.w - 1, std::max(sh.x0, sh.x1));
            const int y0 = std::max(0, std::min(sh.y0, sh.y1)), y1 = std::min(sh.h - 1, std::max(sh.y0, sh.y1));
            // The sum in column order, with the cells as they are.
            auto checkSum = [&](int op) {
                double sum = 0;
                for (int x = x0; x <= x1; ++x)
                    for (int y = y0; y <= y1; ++y) sum += RValue_ToReal(&g->Cells()[(size_t)y * sh.w + x]);
                RValue r;
                RValue_InitUndefined(&r);
                Call("ds_grid_get_sum", r, {grid, Real(sh.x0), Real(sh.y0), Real(sh.x1), Real(sh.y1)});
                ASSERT_EQ(r.Kind(), (uint32_t)VALUE_REAL);
                EXPECT_EQ(r.val, sum) << sh.w << "x" << sh.h << " mixed " << mixed << " after op " << op;
            };
            checkSum(-1);
            for (int op = 0; op < 3; ++op) {
                std::vector<RValue> expect(g->Cells().size());
                for (size_t i = 0; i < expect.size(); ++i) RValue_Copy(&expect[i], &g->Cells()[i]);
                const RValue given = Real(op == 2 ? 1.0 / 3 : 0.1 * (op + 1));
                const int combine = op == 2 ? 3 : 2;
                for (int x = x0; x <= x1; ++x)
                    for (int y = y0; y <= y1; ++y) DS_CombineValues(combine, &expect[(size_t)y * sh.w + x], &given);
                RValue r;
                RValue_InitUndefined(&r);
                Call(op == 2 ? "ds_grid_multiply_region" : "ds_grid_add_region", r,
                     {grid, Real(sh.x0), Real(sh.y0), Real(sh.x1), Real(sh.y1), given});
                for (size_t i = 0; i < expect.size(); ++i) {
                    const RValue& got = g->Cells()[i];
                    ASSERT_EQ(got.Kind(), expect[i].Kind()) << i;
                    if (got.Kind() == VALUE_STRING) EXPECT_STREQ(RValue_StringText(&got), RValue_StringText(&expect[i]));
                    else EXPECT_EQ(got.v64, expect[i].v64) << "cell " << i;
                    RValue_Free(&expect[i]);
                }
                checkSum(op);
            }
        }
}

// Region sums of cells whose additions are exact in any order (whole
// numbers, halves, bools) may be formed row by row; the rest must still be
// formed in column order. Each kind of content, over whole, clipped and
// reversed regions, with rows known plain and not, gives exactly what the
// column loop gives: the same bits, the sign of a zero, NaN and infinities
// included. Contents whose order shows (magnitudes past 2^53 of their
// smallest step, fractions) are checked to differ by order for some
// region, so the row order cannot pass by luck.
TEST_P(DsGridRegionTest, RegionSumsInAnyOrderOnlyWhereTheOrderCannotShow) {
    std::mt19937 rng(17);
    struct Content {
        const char* what;
        std::function<void(RValue*, int x)> make;
        bool orderShows;  // the row order's sum differs from the column order's for the whole grid
    };
    auto real = [](RValue* c, double d) { RValue_InitReal(c, d); };
    const double big = std::ldexp(1.0, 54);
    const Content contents[] = {
        {"whole numbers", [&](RValue* c, int) { real(c, double(int(rng() % 2001) - 1000)); }, false},
        {"halves and bools",
         [&](RValue* c, int) {
             if (rng() % 7 == 0) RValue_InitBool(c, rng() % 2);
             else real(c, double(int(rng() % 401) - 200) * 0.5);
         },
         false},
        {"negative zeros", [&](RValue* c, int) { real(c, -0.0); }, false},
        // Rows that start with a large number of alternating sign and go on
        // with ones: lost beside it in rows, kept after the first column.
        {"whole numbers past 2^53", [&](RValue* c, int x) { real(c, x ? 1.0 : (rng() % 2 ? big : -big)); }, true},
        {"fractions", [&](RValue* c, int) { real(c, std::ldexp(double(rng() % 1000) - 500, (int)(rng() % 80) - 40)); }, true},
        {"small steps beside large whole numbers",
         [&](RValue* c, int) { real(c, rng() % 4 ? std::ldexp(double(int(rng() % 2001) - 1000), 44) : 1.0); }, true},
        {"a NaN", [&](RValue* c, int) { real(c, rng() % 200 ? 2.0 : std::nan("")); }, false},
        {"infinities", [&](RValue* c, int) { real(c, rng() % 100 ? 3.0 : (rng() % 2 ? INFINITY : -INFINITY)); }, false},
        {"a text among whole numbers",
         [&](RValue* c, int) {
             if (rng() % 300 == 0) RValue_InitString(c, "7");
             else real(c, double(int(rng() % 50)));
         },
         false},
        {"integers of another kind", [&](RValue* c, int) { RValue_InitInt32(c, int32_t(rng() % 9)); }, false},
    };
    struct Shape {
        int w, h, x0, y0, x1, y1;
    };
    const Shape shapes[] = {{37, 23, 0, 0, 36, 22}, {37, 23, 30, 19, 3, 5}, {40, 5, -4, -2, 80, 90},
                            {9, 50, 8, 0, 0, 49},   {16, 3, 7, 1, 7, 1},     {64, 20, 0, 0, 63, 19}};
    for (const Content& content : contents) {
        bool orderShown = false;
        for (const Shape& sh : shapes)
            for (int known = 0; known < 2; ++known) {
                DS_FreeAll();
                RValue grid, r;
                RValue_InitUndefined(&grid);
                RValue_InitUndefined(&r);
                Call("ds_grid_create", grid, {Real(sh.w), Real(sh.h)});
                auto* g = static_cast<CDS_Grid*>(DS_Table(kDSGrid).At(RValue_RefIndex(&grid)));
                ASSERT_NE(g, nullptr);
                for (RValue& c : g->Cells()) {
                    RValue_Free(&c);
                    content.make(&c, int(&c - g->Cells().data()) % sh.w);
                }
                // A whole-width addition of 0 finds the rows plain (where they are).
                if (known) Call("ds_grid_add_region", r, {grid, Real(0), Real(0), Real(sh.w - 1), Real(sh.h - 1), Real(0.0)});
                const int x0 = std::max(0, std::min(sh.x0, sh.x1)), x1 = std::min(sh.w - 1, std::max(sh.x0, sh.x1));
                const int y0 = std::max(0, std::min(sh.y0, sh.y1)), y1 = std::min(sh.h - 1, std::max(sh.y0, sh.y1));
                const std::vector<RValue>& cells = std::as_const(*g).Cells();
                double columns = 0, rows = 0;
                for (int x = x0; x <= x1; ++x)
                    for (int y = y0; y <= y1; ++y) columns += RValue_ToReal(&cells[(size_t)y * sh.w + x]);
                for (int y = y0; y <= y1; ++y)
                    for (int x = x0; x <= x1; ++x) rows += RValue_ToReal(&cells[(size_t)y * sh.w + x]);
                const bool whole = x0 == 0 && y0 == 0 && x1 == sh.w - 1 && y1 == sh.h - 1;
                if (whole && std::memcmp(&columns, &rows, 8) != 0) orderShown = true;
                Call("ds_grid_get_sum", r, {grid, Real(sh.x0), Real(sh.y0), Real(sh.x1), Real(sh.y1)});
                ASSERT_EQ(r.Kind(), (uint32_t)VALUE_REAL) << content.what;
                if (std::isnan(columns)) {
                    EXPECT_TRUE(std::isnan(r.val)) << content.what;
                } else {
                    EXPECT_EQ(std::memcmp(&r.val, &columns, 8), 0)
                        << content.what << ", " << sh.w << "x" << sh.h << (known ? " known" : "") << ": " << r.val
                        << " against " << columns;
                }
                // The mean: the reals alone, in column order.
                double reals = 0;
                int n = 0;
                for (int x = x0; x <= x1; ++x)
                    for (int y = y0; y <= y1; ++y)
                        if (cells[(size_t)y * sh.w + x].Kind() == VALUE_REAL) reals += cells[(size_t)y * sh.w + x].val, ++n;
                const double mean = n ? reals / n : 0;
                Call("ds_grid_get_mean", r, {grid, Real(sh.x0), Real(sh.y0), Real(sh.x1), Real(sh.y1)});
                if (std::isnan(mean)) {
                    EXPECT_TRUE(std::isnan(r.val)) << content.what;
                } else {
                    EXPECT_EQ(std::memcmp(&r.val, &mean, 8), 0) << content.what << ": mean " << r.val << " against " << mean;
                }
            }
        if (content.orderShows) {
            EXPECT_TRUE(orderShown) << content.what << ": the order must show";
        }
    }
}

// Once a whole-width operation has found every row plain, sums and
// arithmetic over any part of the grid take the plain paths: strips that
// start anywhere, end one to eight cells short of a strip, or stop at the
// grid's last cell must still add up in column order and touch nothing
// outside the region.
TEST_P(DsGridRegionTest, PlainRowsSumAndCombineAnyRegionLikeTheColumnLoops) {
    std::mt19937 rng(5);
    for (const int w : {16, 23, 40}) {
        const int h = 37;
        DS_FreeAll();
        RValue grid, r;
        RValue_InitUndefined(&grid);
        RValue_InitUndefined(&r);
        Call("ds_grid_create", grid, {Real(w), Real(h)});
        auto* g = static_cast<CDS_Grid*>(DS_Table(kDSGrid).At(RValue_RefIndex(&grid)));
        ASSERT_NE(g, nullptr);
        for (RValue& c : g->Cells()) RValue_InitReal(&c, std::ldexp(double(rng() % 1000) - 500, (int)(rng() % 80) - 40));
        Call("ds_grid_add_region", r, {grid, Real(0), Real(0), Real(w - 1), Real(h - 1), Real(0.0)});  // marks the rows
        for (int x0 = 0; x0 < 10; ++x0)
            for (int span = 1; span <= w - x0; span += 1 + (span > 12 ? 5 : 0)) {
                const int x1 = x0 + span - 1, y0 = x0 % 3, y1 = h - 1 - (span % 4);
                double sum = 0;
                for (int x = x0; x <= x1; ++x)
                    for (int y = y0; y <= y1; ++y) sum += g->Cells()[(size_t)y * w + x].val;
                Call("ds_grid_get_sum", r, {grid, Real(x0), Real(y0), Real(x1), Real(y1)});
                ASSERT_EQ(r.val, sum) << w << " wide, x " << x0 << ".." << x1;
                const bool add = span % 2;
                const RValue given = Real(add ? 0.375 : -1.5);
                std::vector<double> expect(g->Cells().size());
                for (size_t i = 0; i < expect.size(); ++i) {
                    const int x = int(i % w), y = int(i / w);
                    const double v = g->Cells()[i].val;
                    const bool inside = x >= x0 && x <= x1 && y >= y0 && y <= y1;
                    expect[i] = !inside ? v : add ? v + given.val : v * given.val;
                }
                Call(add ? "ds_grid_add_region" : "ds_grid_multiply_region", r,
                     {grid, Real(x0), Real(y0), Real(x1), Real(y1), given});
                for (size_t i = 0; i < expect.size(); ++i) {
                    const RValue& c = std::as_const(*g).Cells()[i];
                    ASSERT_EQ(c.kind, (uint32_t)VALUE_REAL) << i;
                    ASSERT_EQ(c.flags, 0u) << i;
                    ASSERT_EQ(c.val, expect[i]) << w << " wide, x " << x0 << ".." << x1 << ", cell " << i;
                }
            }
    }
}

// ds_grid_set_region gives each cell of the region (clipped, corners in
// either order) a copy of the value, flags word included, and leaves the
// rest alone, whether the region held only reals or not; a region wholly
// outside the grid changes nothing.
TEST_P(DsGridRegionTest, SetRegionCopiesTheValueIntoEveryCellOfTheRegion) {
    struct Shape {
        int x0, y0, x1, y1;
    };
    const Shape shapes[] = {{2, 1, 30, 6}, {30, 6, 2, 1}, {-3, -2, 50, 50}, {5, 0, 5, 7}, {40, 0, 60, 3}, {0, 3, 39, 3}};
    for (const Shape& sh : shapes)
        for (int text = 0; text < 2; ++text) {
            DS_FreeAll();
            const int w = 40, h = 8;
            RValue grid, r, s;
            RValue_InitUndefined(&grid);
            RValue_InitUndefined(&r);
            Call("ds_grid_create", grid, {Real(w), Real(h)});
            auto* g = static_cast<CDS_Grid*>(DS_Table(kDSGrid).At(RValue_RefIndex(&grid)));
            ASSERT_NE(g, nullptr);
            for (size_t i = 0; i < g->Cells().size(); ++i) RValue_InitReal(&g->Cells()[i], double(i));
            if (text) {
                RValue_InitString(&s, "9");  // a number's text, so the sum can convert it
                Call("ds_grid_set", r, {grid, Real(5), Real(3), s});
                RValue_Free(&s);
            }
            RValue given = Real(-2.5);
            given.flags = 7;
            Call("ds_grid_set_region", r, {grid, Real(sh.x0), Real(sh.y0), Real(sh.x1), Real(sh.y1), given});
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const RValue& c = std::as_const(*g).Cells()[(size_t)y * w + x];
                    const bool inside = x >= std::min(sh.x0, sh.x1) && x <= std::max(sh.x0, sh.x1) &&
                                        y >= std::min(sh.y0, sh.y1) && y <= std::max(sh.y0, sh.y1);
                    if (inside) {
                        ASSERT_EQ(c.kind, (uint32_t)VALUE_REAL) << x << "," << y;
                        ASSERT_EQ(c.flags, 7u) << x << "," << y;
                        ASSERT_EQ(c.val, -2.5) << x << "," << y;
                    } else if (text && x == 5 && y == 3) {
                        ASSERT_EQ(c.Kind(), (uint32_t)VALUE_STRING);
                    } else {
                        ASSERT_EQ(c.kind, (uint32_t)VALUE_REAL) << x << "," << y;
                        ASSERT_EQ(c.val, double(y * w + x)) << x << "," << y;
                    }
                }
            // The rows stay summable: the sum is the column loop's.
            double sum = 0;
            for (int x = 0; x < w; ++x)
                for (int y = 0; y < h; ++y) sum += RValue_ToReal(&std::as_const(*g).Cells()[(size_t)y * w + x]);
            Call("ds_grid_get_sum", r, {grid, Real(0), Real(0), Real(w - 1), Real(h - 1)});
            EXPECT_EQ(r.val, sum);
        }
}

// Whole-region arithmetic skips checking rows it knows hold only plain
// reals. Every way a script can put something else into such a row must
// make it look again: after each change below, adding to and multiplying
// the whole grid must give what DS_CombineValues gives cell by cell.
TEST_P(DsGridRegionTest, RegionArithmeticSeesEveryWayANonRealEntersARow) {
    RValue s, r;
    RValue_InitString(&s, "txt");
    RValue_InitUndefined(&r);
    struct Change {
        const char* what;
        std::function<void(const RValue& grid, const RValue& other)> apply;
    };
    const Change changes[] = {
        {"set", [&](const RValue& g, const RValue&) { Call("ds_grid_set", r, {g, Real(3), Real(2), s}); }},
        {"set_pre", [&](const RValue& g, const RValue&) { Call("ds_grid_set_pre", r, {g, Real(3), Real(2), s}); }},
        {"add string", [&](const RValue& g, const RValue&) { Call("ds_grid_add", r, {g, Real(1), Real(4), s}); }},
        {"set_region",
         [&](const RValue& g, const RValue&) { Call("ds_grid_set_region", r, {g, Real(2), Real(1), Real(3), Real(5), s}); }},
        {"set_disk", [&](const RValue& g, const RValue&) { Call("ds_grid_set_disk", r, {g, Real(4), Real(3), Real(1), s}); }},
        {"set_grid_region",
         [&](const RValue& g, const RValue& o) {
             Call("ds_grid_set_grid_region", r, {g, o, Real(0), Real(0), Real(1), Real(1), Real(5), Real(4)});
         }},
        {"copy", [&](const RValue& g, const RValue& o) { Call("ds_grid_copy", r, {g, o}); }},
        {"read",
         [&](const RValue& g, const RValue& o) {
             RValue text;
             RValue_InitUndefined(&text);
             Call("ds_grid_write", text, {o});
             Call("ds_grid_read", r, {g, text});
             RValue_Free(&text);
         }},
        {"resize then set",
         [&](const RValue& g, const RValue&) {
             Call("ds_grid_resize", r, {g, Real(9), Real(8)});
             Call("ds_grid_set", r, {g, Real(8), Real(7), s});
         }},
        {"shuffle",
         [&](const RValue& g, const RValue&) {
             Call("ds_grid_set", r, {g, Real(0), Real(0), s});
             Call("ds_grid_multiply_region", r, {g, Real(0), Real(0), Real(99), Real(99), Real(1)});  // marks the other rows
             Call("ds_grid_shuffle", r, {g});
         }},
        {"sort",
         [&](const RValue& g, const RValue&) {
             Call("ds_grid_set", r, {g, Real(0), Real(0), Real(50)});
             Call("ds_grid_set", r, {g, Real(1), Real(0), s});
             Call("ds_grid_multiply_region", r, {g, Real(0), Real(0), Real(99), Real(99), Real(1)});
             Call("ds_grid_sort", r, {g, Real(0), Real(0)});  // the string's row moves to the bottom
         }},
    };
    for (const Change& c : changes) {
        DS_FreeAll();
        RValue grid, other;
        RValue_InitUndefined(&grid);
        RValue_InitUndefined(&other);
        Call("ds_grid_create", grid, {Real(7), Real(6)});
        Call("ds_grid_create", other, {Real(7), Real(6)});
        Call("ds_grid_clear", r, {grid, Real(2)});
        Call("ds_grid_set", r, {other, Real(0), Real(1), s});
        Call("ds_grid_set", r, {other, Real(5), Real(4), s});
        // Every row of the grid is known plain now.
        Call("ds_grid_add_region", r, {grid, Real(0), Real(0), Real(99), Real(99), Real(0.5)});
        c.apply(grid, other);
        auto* g = static_cast<CDS_Grid*>(DS_Table(kDSGrid).At(RValue_RefIndex(&grid)));
        ASSERT_NE(g, nullptr);
        for (int op : {3, 2}) {  // multiplying leaves strings as they are
            const std::vector<RValue>& cells = std::as_const(*g).Cells();
            std::vector<RValue> expect(cells.size());
            for (size_t i = 0; i < cells.size(); ++i) RValue_Copy(&expect[i], &cells[i]);
            const RValue given = Real(op == 2 ? 0.25 : 3);
            for (RValue& e : expect) DS_CombineValues(op, &e, &given);
            Call(op == 2 ? "ds_grid_add_region" : "ds_grid_multiply_region", r,
                 {grid, Real(-1), Real(-1), Real(99), Real(99), given});
            int strings = 0;
            for (size_t i = 0; i < expect.size(); ++i) {
                const RValue& got = std::as_const(*g).Cells()[i];
                ASSERT_EQ(got.Kind(), expect[i].Kind()) << c.what << " op " << op << " cell " << i;
                if (got.Kind() == VALUE_STRING) {
                    EXPECT_STREQ(RValue_StringText(&got), RValue_StringText(&expect[i])) << c.what;
                    ++strings;
                } else {
                    EXPECT_EQ(got.v64, expect[i].v64) << c.what << " op " << op << " cell " << i;
                }
                RValue_Free(&expect[i]);
            }
            if (op == 3) {
                EXPECT_GT(strings, 0) << c.what << ": the change left no string to test against";
            }
        }
        RValue_Free(&grid);
        RValue_Free(&other);
    }
    RValue_Free(&s);
}

}  // namespace
