// Paths: the computed polyline for each kind, the length against an outside
// oracle (Python's math.dist), the lookup by fraction against the plain
// linear search, edits and transforms, the path list and the "PATH" chunk
// reader's bounds checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/MemoryManager.h"
#include "instance/Path.h"
#include "game/Runner_Form.h"

namespace {

std::vector<std::pair<float, float>> Polyline(const CPath& p) {
    std::vector<std::pair<float, float>> v;
    for (const PathComputedPoint& c : p.Computed()) v.emplace_back(c.x, c.y);
    return v;
}

CPath Make(int kind, bool closed, int precision, const std::vector<std::pair<float, float>>& pts) {
    CPath p;
    p.SetKind(kind);
    p.SetClosed(closed);
    p.SetPrecision(precision);
    for (auto [x, y] : pts) p.AddPoint(x, y, 100);
    return p;
}

// Per polyline the sum of math.dist over consecutive points, as Python
// computes it (one run for all); empty when python3 cannot be run.
std::vector<double> PythonLengths(const std::vector<std::vector<std::pair<float, float>>>& lines) {
    std::ostringstream prog;
    prog << "import math\nfor p in [";
    for (const auto& pts : lines) {
        prog << "[";
        for (auto [x, y] : pts) prog << "(" << x << "," << y << "),";
        prog << "],";
    }
    prog << "]: print('%.6f' % sum(math.dist(p[i], p[i+1]) for i in range(len(p)-1)))\n";
    const std::string cmd = "python3 -c \"" + prog.str() + "\" 2>/dev/null";
    std::vector<double> out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[128];
    while (std::fgets(buf, sizeof buf, f)) out.push_back(std::atof(buf));
    if (pclose(f) != 0) out.clear();
    return out;
}

bool CiRequiresTools() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

}  // namespace

TEST(Path, NewPathIsClosedStraightPrecisionFourAndEmptyLookupIsOrigin) {
    CPath p;
    EXPECT_TRUE(p.GetClosed());
    EXPECT_EQ(p.GetKind(), 0);
    EXPECT_EQ(p.GetPrecision(), 4);
    float x = 1, y = 1, s = 0;
    p.GetPosition(0.5f, &x, &y, &s);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(s, 100);
    EXPECT_EQ(p.GetPoint(0).speed, 1);  // the shared default point
}

TEST(Path, ComputedPointsByKind) {
    struct Case {
        const char* what;
        int kind;
        bool closed;
        int precision;
        std::vector<std::pair<float, float>> in, out;
    } cases[] = {
        {"straight closed A B C gives A B C A", 0, true, 4, {{0, 0}, {30, 0}, {30, 40}}, {{0, 0}, {30, 0}, {30, 40}, {0, 0}}},
        {"straight open", 0, false, 4, {{0, 0}, {30, 0}}, {{0, 0}, {30, 0}}},
        {"smooth open two points", 1, false, 4, {{0, 0}, {100, 0}}, {{0, 0}, {100, 0}}},
        // One piece from (0,0)-(2,2)... legs of at most 4 pixels: its middle only.
        {"smooth open three close points", 1, false, 4, {{0, 0}, {2, 0}, {2, 2}}, {{0, 0}, {1.75f, 0.25f}, {2, 2}}},
        {"smooth closed precision 0 is empty", 1, true, 0, {{0, 0}, {100, 0}, {100, 100}}, {}},
        {"smooth open empty", 1, false, 4, {}, {}},
    };
    for (const Case& c : cases) {
        CPath p = Make(c.kind, c.closed, c.precision, c.in);
        EXPECT_EQ(Polyline(p), c.out) << c.what;
        if (c.out.empty()) {
            EXPECT_EQ(p.GetLength(), 0) << c.what;
        }
    }
}

TEST(Path, SmoothOpenThreePointsRunsFromFirstThroughThePieceToLast) {
    CPath p = Make(1, false, 2, {{0, 0}, {100, 0}, {100, 100}});
    const auto v = Polyline(p);
    ASSERT_GE(v.size(), 3u);
    EXPECT_EQ(v.front(), std::make_pair(0.0f, 0.0f));
    EXPECT_EQ(v.back(), std::make_pair(100.0f, 100.0f));
    // The middle of the piece from (50,0) with control (100,0) to (100,50).
    EXPECT_NE(std::find(v.begin(), v.end(), std::make_pair(87.5f, 12.5f)), v.end());
    // Depth 2: the middle and one split of each half that is long enough.
    EXPECT_EQ(v.size(), 2u + 3u);
}

TEST(Path, LengthMatchesPythonMathDist) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coord(-500, 500);
    std::vector<CPath> paths;
    std::vector<std::vector<std::pair<float, float>>> lines;
    for (int kind : {0, 1})
        for (bool closed : {false, true}) {
            std::vector<std::pair<float, float>> pts;
            for (int i = 0; i < 7; ++i) pts.emplace_back(std::round(coord(rng)), std::round(coord(rng)));
            paths.push_back(Make(kind, closed, 4, pts));
            lines.push_back(Polyline(paths.back()));
        }
    const std::vector<double> py = PythonLengths(lines);
    if (py.size() != paths.size()) {
        if (CiRequiresTools()) FAIL() << "the length oracle needs python3";
        GTEST_SKIP() << "python3 unavailable";
    }
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_NEAR(paths[i].GetLength(), py[i], 1e-3 * py[i]) << i;
}

TEST(Path, LookupEqualsTheLinearSearchAlongTheWholePath) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> coord(0, 1000);
    CPath p;
    p.SetKind(1);
    p.SetPrecision(6);
    for (int i = 0; i < 40; ++i) p.AddPoint(coord(rng), coord(rng), 50 + float(i));
    // A repeated point gives zero-length steps.
    p.InsertPoint(5, p.GetPoint(4).x, p.GetPoint(4).y, 100);
    std::vector<float> ts = {0, 1, -1, 2, std::nanf("")};
    for (int i = 0; i <= 2000; ++i) ts.push_back(float(i) / 2000);
    for (const PathComputedPoint& c : p.Computed()) ts.push_back(c.distance / p.GetLength());
    // The hinted lookup a follower uses must agree whatever hint it carries:
    // the one from the previous t (the follower's case), a stale one, or
    // garbage.
    int32_t running = 0;
    const int32_t n = int32_t(p.Computed().size());
    std::uniform_int_distribution<int32_t> anyHint(-5, n + 5);
    for (float t : ts) {
        float x1, y1, s1, x2, y2, s2;
        p.GetPosition(t, &x1, &y1, &s1);
        p.GetPositionLinear(t, &x2, &y2, &s2);
        ASSERT_EQ(x1, x2) << t;
        ASSERT_EQ(y1, y2) << t;
        ASSERT_EQ(s1, s2) << t;
        // Hints a few steps off either way (within and beyond a short walk).
        for (int32_t off : {-9, -3, 2, 8, 9}) {
            int32_t h = running + off;
            p.GetPositionNear(t, &h, &x2, &y2, &s2);
            ASSERT_EQ(x1, x2) << t << " hint off by " << off;
            ASSERT_EQ(y1, y2) << t << " hint off by " << off;
            ASSERT_EQ(s1, s2) << t << " hint off by " << off;
        }
        for (int32_t* hint : {&running, static_cast<int32_t*>(nullptr)}) {
            int32_t h = hint ? *hint : anyHint(rng);
            p.GetPositionNear(t, hint ? hint : &h, &x2, &y2, &s2);
            ASSERT_EQ(x1, x2) << t;
            ASSERT_EQ(y1, y2) << t;
            ASSERT_EQ(s1, s2) << t;
        }
    }
}

TEST(Path, SettersClampAndInsertBounds) {
    CPath p;
    p.SetPrecision(12);
    EXPECT_EQ(p.GetPrecision(), 8);
    p.SetPrecision(-3);
    EXPECT_EQ(p.GetPrecision(), 0);
    p.SetKind(5);
    EXPECT_EQ(p.GetKind(), 0);
    p.SetKind(1);
    EXPECT_EQ(p.GetKind(), 1);
    p.SetKind(0);
    p.SetClosed(false);
    p.AddPoint(0, 0, 100);
    p.AddPoint(10, 0, 100);
    p.InsertPoint(2, 20, 0, 100);  // at the count: appends
    EXPECT_EQ(p.GetCount(), 3);
    p.InsertPoint(4, 30, 0, 100);  // past it: nothing
    p.InsertPoint(-1, 30, 0, 100);
    p.ChangePoint(3, 1, 1, 1);
    p.DeletePoint(3);
    EXPECT_EQ(p.GetCount(), 3);
    EXPECT_EQ(p.GetLength(), 20);
    p.Append(&p);  // itself: doubled
    EXPECT_EQ(p.GetCount(), 6);
}

TEST(Path, IncrementalAppendEqualsFullRebuild) {
    CPath a;
    a.SetKind(0);
    a.SetClosed(false);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> coord(-100, 100);
    for (int i = 0; i < 200; ++i) a.AddPoint(coord(rng), coord(rng), 100);
    CPath b;
    b.Assign(&a);  // one full rebuild
    ASSERT_EQ(a.Computed().size(), b.Computed().size());
    for (size_t i = 0; i < a.Computed().size(); ++i) ASSERT_EQ(a.Computed()[i].distance, b.Computed()[i].distance);
    EXPECT_EQ(a.GetLength(), b.GetLength());
}

TEST(Path, TransformsAboutTheCentre) {
    // Centre (50, 50): the point right of it goes above it (y grows downwards).
    CPath p = Make(0, false, 4, {{0, 50}, {100, 50}, {50, 0}, {50, 100}});
    p.Rotate(90);
    EXPECT_NEAR(p.GetPoint(1).x, 50, 1e-3);
    EXPECT_NEAR(p.GetPoint(1).y, 0, 1e-3);
    CPath m = Make(0, false, 4, {{0, 0}, {10, 0}, {10, 20}});
    m.Mirror();
    EXPECT_EQ(m.GetPoint(0).x, 10);
    EXPECT_EQ(m.GetPoint(1).x, 0);
    m.Flip();
    EXPECT_EQ(m.GetPoint(2).y, 0);
    m.Scale(2, 1);
    EXPECT_EQ(m.GetPoint(0).x, 15);
    m.Reverse();
    EXPECT_EQ(m.GetPoint(0).y, 0);
    EXPECT_EQ(m.GetPoint(2).x, 15);
}

TEST(PathList, AddDeleteDuplicateAssign) {
    Path_FreeAll();
    EXPECT_EQ(Path_Add(), 0);
    EXPECT_EQ(Path_Add(), 1);
    EXPECT_STREQ(Path_GetName(1), "__newpath1");
    Path_Get(0)->AddPoint(1, 2, 100);
    EXPECT_TRUE(Path_Delete(1));
    EXPECT_FALSE(Path_Exists(1));
    EXPECT_STREQ(Path_GetName(1), "<undefined>");
    EXPECT_EQ(Path_Add(), 2);  // slots are never reused
    EXPECT_EQ(Path_Duplicate(1), -1);
    EXPECT_EQ(Path_Duplicate(0), 3);
    EXPECT_EQ(Path_Get(3)->GetCount(), 1);
    // Into the emptied slot: a new path, named like the others.
    EXPECT_TRUE(Path_Assign(1, 0));
    EXPECT_STREQ(Path_GetName(1), "__newpath1");
    EXPECT_EQ(Path_Find("__newpath1"), 1);
    EXPECT_FALSE(Path_Assign(9, 0));
    EXPECT_FALSE(Path_Assign(0, 7));
    EXPECT_EQ(Path_CountLive(), 4);
    Path_FreeAll();
    EXPECT_EQ(Path_Count(), 0);
}

namespace {

// A game image: "FORM" and size, then a "PATH" chunk at 8.
struct Image {
    std::vector<uint8_t> b;
    void U32(uint32_t v) { b.insert(b.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4); }
    void F32(float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        U32(v);
    }
};

std::string s_fatal;

Image OnePathImage(uint32_t pointCount, uint32_t writtenPoints, uint32_t precision) {
    Image im;
    im.b = {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'P', 'A', 'T', 'H', 0, 0, 0, 0};
    im.U32(1);
    im.U32(24);  // the record follows the table
    im.U32(0);   // name offset, patched below
    im.U32(1);   // smooth
    im.U32(7);   // closed: any non-zero
    im.U32(precision);
    im.U32(pointCount);
    for (uint32_t i = 0; i < writtenPoints; ++i) {
        im.F32(float(i * 10));
        im.F32(0);
        im.F32(100);
    }
    const uint32_t name = uint32_t(im.b.size());
    for (char c : std::string("pth_one")) im.b.push_back(uint8_t(c));
    im.b.push_back(0);
    std::memcpy(&im.b[24], &name, 4);
    return im;
}

bool Load(Image& im) {
    s_fatal.clear();
    g_pfnFormFatal = [](const char* m) { s_fatal = m; };
    const uint32_t payloadSize = uint32_t(im.b.size() - 16);
    std::memcpy(&im.b[12], &payloadSize, 4);
    return Path_LoadChunk(im.b.data() + 16, payloadSize, im.b.data(), uint32_t(im.b.size()));
}

}  // namespace

TEST(PathChunk, ReadsRecordsAndClampsPrecision) {
    MemoryManager::Init();
    Image im = OnePathImage(3, 3, 99);
    ASSERT_TRUE(Load(im)) << s_fatal;
    ASSERT_EQ(Path_Count(), 1);
    EXPECT_STREQ(Path_GetName(0), "pth_one");
    EXPECT_EQ(Path_Get(0)->GetPrecision(), 8);
    EXPECT_TRUE(Path_Get(0)->GetClosed());
    EXPECT_EQ(Path_Get(0)->GetCount(), 3);
    EXPECT_EQ(Path_Find("pth_one"), 0);
    Path_FreeAll();
}

TEST(PathChunk, RecordsThatDoNotFitFailTheLoad) {
    MemoryManager::Init();
    // A point count past the file, a huge one, a record offset past the file.
    for (uint32_t count : {4u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        Image im = OnePathImage(count, 3, 4);
        im.b.resize(im.b.size() - 8);  // the name no longer there either
        EXPECT_FALSE(Load(im)) << count;
        EXPECT_NE(s_fatal.find("Error on load"), std::string::npos);
        EXPECT_EQ(Path_Count(), 0);
    }
    Image im = OnePathImage(3, 3, 4);
    uint32_t far = 0xFFFFFFF0u;
    std::memcpy(&im.b[20], &far, 4);
    EXPECT_FALSE(Load(im));
    Image slots = OnePathImage(3, 3, 4);
    uint32_t many = 0x40000000u;
    std::memcpy(&slots.b[16], &many, 4);
    EXPECT_FALSE(Load(slots));
    Path_FreeAll();
}
