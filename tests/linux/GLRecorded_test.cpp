// Batching, state tables, probe parsing and texture logic checked against the
// recording GL table (no pixels involved).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "GLTestUtil.h"
#include "core/MemoryManager.h"
#include "linux/Graphics_InternalM.h"

using namespace gltest;
using glrec::Call;

namespace {
// Flushes what an earlier test left and starts a clean log.
struct Recording : glrec::RecordScope {
    Recording() {
        AnyDevice();
        GLApi_Use(&glrec::Table());
        WarmBatch();
        Clear();
    }
    ~Recording() {
        Graphics::Flush();
        Graphics::SetCoreHooks(GraphicsCoreHooks());
        // Sampler values "applied" to the real default texture went to the
        // recorder only: have them sent again on its next real use.
        if (CDeviceTexture* d = Graphics::GetDefaultTexture()) {
            d->applyAll = true;
            d->appliedCounter = -1;
        }
    }
};

std::vector<float> Xs(const std::vector<uint8_t>& bytes, int stride) {
    std::vector<float> xs;
    for (size_t o = 0; o + stride <= bytes.size(); o += stride) {
        float x;
        std::memcpy(&x, bytes.data() + o, 4);
        xs.push_back(x);
    }
    return xs;
}

void Strip(int n, float firstX) {
    auto* v = static_cast<Vertex_PosColour*>(Graphics::AllocVerts(5, nullptr, KN_VF_POSCOLOUR, n));
    for (int i = 0; i < n; ++i) v[i] = {firstX + i, 0, 0, 0xffffffffu};
}

// A call's text without its closing parenthesis, for calls whose last
// argument is an address.
std::string Prefix(const std::string& call) { return call.substr(0, call.size() - 1) + ","; }

// The recording's glDrawArrays calls as (mode, first, count).
struct DrawCall {
    int mode, first, count;
};
std::vector<DrawCall> DrawCalls() {
    std::vector<DrawCall> out;
    for (auto& c : glrec::S().calls) {
        DrawCall d;
        if (std::sscanf(c.c_str(), "DrawArrays(%d,%d,%d)", &d.mode, &d.first, &d.count) == 3) out.push_back(d);
    }
    return out;
}

int Draws(const std::string& mode) {
    int n = 0;
    for (auto& c : glrec::S().calls)
        if (c.rfind("DrawArrays(" + mode + ",", 0) == 0) ++n;
    return n;
}
}  // namespace

TEST(GLProbe, VersionParserOnRealAndSyntheticStrings) {
    struct Case {
        const char* text;
        bool ok;
        int major, minor;
    } cases[] = {
        {"4.6.0 NVIDIA 535.54.03", true, 4, 6},
        {"4.5 (Compatibility Profile) Mesa 22.3.6", true, 4, 5},
        {"2.1 Mesa 7.0.4", true, 2, 1},
        {"OpenGL ES 3.2 Mesa 22.3.6", true, 3, 2},
        {"3.0", true, 3, 0},
        {"10.12", true, 10, 12},
        {"4", false, 0, 0},
        {"4.", false, 0, 0},
        {"", false, 0, 0},
        {"no digits here", false, 0, 0},
    };
    for (const Case& c : cases) {
        int major = 0, minor = 0;
        EXPECT_EQ(Graphics::ParseGLVersion(c.text, &major, &minor), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(major, c.major) << c.text;
            EXPECT_EQ(minor, c.minor) << c.text;
        }
    }
    EXPECT_FALSE(Graphics::ParseGLVersion(nullptr, nullptr, nullptr));
}

TEST(GLProbe, ExtensionsMatchWholeWordsOnly) {
    const char* list = "GL_OES_depth24_extra GL_ARB_x GL_OES_stencil8 GL_OES_texture_npot2 GL_OES_texture_npot";
    EXPECT_FALSE(Graphics::HasExtension(list, "GL_OES_depth24"));
    EXPECT_TRUE(Graphics::HasExtension(list, "GL_OES_stencil8"));
    EXPECT_TRUE(Graphics::HasExtension(list, "GL_OES_texture_npot"));  // second occurrence
    EXPECT_TRUE(Graphics::HasExtension(list, "GL_ARB_x"));
    EXPECT_FALSE(Graphics::HasExtension(list, "GL_ARB"));
    EXPECT_FALSE(Graphics::HasExtension("GL_OES_stencil8x", "GL_OES_stencil8"));
    EXPECT_FALSE(Graphics::HasExtension("", "GL_A"));
}

TEST(GLProbe, OldDriverKeepsOnlyTheBasicSurfaceFormats) {
    Recording rec;
    GLCapabilities saved = g_GLCaps;
    g_GLCaps = GLCapabilities();
    glrec::S().version = "2.1 Mesa 7.0";
    glrec::S().extensions = "GL_OES_depth24_foo GL_OES_stencil8 GL_EXT_texture_filter_anisotropic";
    CapturingConsole con;
    Graphics::ProbeCapabilities();
    EXPECT_EQ(g_GLCaps.versionMajor, 2);
    EXPECT_EQ(g_GLCaps.versionMinor, 1);
    EXPECT_TRUE(g_GLCaps.stencil8);
    EXPECT_TRUE(g_GLCaps.depth24);  // start value kept
    EXPECT_TRUE(g_GLCaps.anisotropic);
    EXPECT_EQ(g_GLCaps.maxAnisotropy, 16);
    for (int f = 0; f < 20; ++f)
        EXPECT_EQ(Graphics::IsSurfaceFormatSupported(f), f == 6 || f == 11) << f;
    EXPECT_NE(con.text.find("OpenGL version - detected 2.1\n"), std::string::npos);
    EXPECT_NE(con.text.find("seperate 8bit stencil supported"), std::string::npos);
    EXPECT_EQ(con.text.find("24bit depth supported"), std::string::npos);

    // Half-float format 9 needs both half-float flags.
    g_GLCaps.halfFloat4 = true;
    EXPECT_FALSE(Graphics::IsSurfaceFormatSupported(9));
    EXPECT_TRUE(Graphics::IsSurfaceFormatSupported(14));
    g_GLCaps.halfFloat12 = true;
    EXPECT_TRUE(Graphics::IsSurfaceFormatSupported(9));

    // No GLSL version string at all.
    glrec::S().glsl.clear();
    auto* table = &glrec::Table();
    auto savedGetString = table->GetString;
    table->GetString = [](GLenum n) -> const GLubyte* {
        return n == GL_SHADING_LANGUAGE_VERSION ? nullptr : glrec::q_GetString(n);
    };
    Graphics::ProbeCapabilities();
    EXPECT_STREQ(g_GLCaps.glslVersion, "0");
    EXPECT_NE(con.text.find("Error finding GLSL version, using 0\n"), std::string::npos);
    table->GetString = savedGetString;
    glrec::S().glsl = "4.50";
    glrec::S().version = "4.5 (Compatibility Profile) Mesa 22.3.6";
    glrec::S().extensions = "GL_ARB_foo GL_EXT_texture_filter_anisotropic";

    KN_FREE(g_GLCaps.glslVersion);
    g_GLCaps = saved;  // with its own, untouched text
}

TEST(GLBatch, StripJoinsGiveTheDegenerateSequence) {
    Recording rec;
    struct Case {
        int first, second;
        std::vector<float> xs;
    } cases[] = {
        // Even count: last of the first strip, first of the second.
        {4, 4, {1, 2, 3, 4, 4, 5, 5, 6, 7, 8}},
        // Odd count: 3 extra, the new strip's first vertex twice.
        {3, 4, {1, 2, 3, 3, 4, 4, 4, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        rec.Clear();
        Strip(c.first, 1);
        Strip(c.second, 1.f + c.first);
        Graphics::Flush();
        ASSERT_EQ(glrec::S().draws.size(), 1u);
        EXPECT_TRUE(rec.Has(Call("DrawArrays", GL_TRIANGLE_STRIP, 0, static_cast<int>(c.xs.size()))));
        EXPECT_EQ(Xs(glrec::S().draws[0], 16), c.xs);
    }
    // Three strips: the second join is repaired too.
    rec.Clear();
    Strip(4, 1);
    Strip(4, 5);
    Strip(4, 9);
    Graphics::Flush();
    ASSERT_EQ(glrec::S().draws.size(), 1u);
    EXPECT_EQ(Xs(glrec::S().draws[0], 16),
              (std::vector<float>{1, 2, 3, 4, 4, 5, 5, 6, 7, 8, 8, 9, 9, 10, 11, 12}));
}

TEST(GLBatch, WhatBreaksABatch) {
    Recording rec;
    // Line strips and fans never share a batch.
    for (int kind : {3, 6}) {
        rec.Clear();
        for (int i = 0; i < 2; ++i) {
            auto* v = static_cast<Vertex_PosColour*>(Graphics::AllocVerts(kind, nullptr, KN_VF_POSCOLOUR, 3));
            for (int k = 0; k < 3; ++k) v[k] = {float(k), 0, 0, 0xffffffffu};
        }
        Graphics::Flush();
        EXPECT_EQ(glrec::S().draws.size(), 2u) << kind;
    }
    // Triangle lists merge until the texture changes.
    CDeviceTexture* a = Graphics::AllocateTexture(2, 2, 0, 0, 6);
    CDeviceTexture* b = Graphics::AllocateTexture(2, 2, 0, 0, 6);
    rec.Clear();
    TexturedQuad(a, 0, 0, 1, 1, ~0u);
    TexturedQuad(a, 1, 0, 2, 1, ~0u);
    TexturedQuad(b, 2, 0, 3, 1, ~0u);
    Graphics::Flush();
    EXPECT_EQ(Draws(std::to_string(GL_TRIANGLES)), 2);
    EXPECT_TRUE(rec.Has(Call("DrawArrays", GL_TRIANGLES, 0, 12)));
    EXPECT_TRUE(rec.Has(Call("DrawArrays", GL_TRIANGLES, 0, 6)));
    Graphics::FreeTexture(a);
    Graphics::FreeTexture(b);

    // Dirty render state flushes the pending vertices before it reaches GL.
    static bool dirty;
    static int stateFlushes;
    dirty = false;  // the hooks outlive a run: start each run afresh
    stateFlushes = 0;
    GraphicsCoreHooks hooks;
    hooks.stateDirty = [] { return dirty; };
    hooks.flushState = [] {
        if (dirty) Graphics::SetRenderState(12, 1), ++stateFlushes;
        dirty = false;
    };
    Graphics::SetCoreHooks(hooks);
    rec.Clear();
    ColourQuad(0, 0, 1, 1, ~0u);
    dirty = true;
    ColourQuad(1, 0, 2, 1, ~0u);
    Graphics::Flush();
    const auto& calls = glrec::S().calls;
    size_t firstDraw = 0, enable = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (!firstDraw && calls[i].rfind("DrawArrays(", 0) == 0) firstDraw = i + 1;
        if (!enable && calls[i] == Call("Enable", GL_BLEND)) enable = i + 1;
    }
    EXPECT_EQ(glrec::S().draws.size(), 2u);
    ASSERT_TRUE(firstDraw && enable);
    EXPECT_LT(firstDraw, enable);
    EXPECT_EQ(stateFlushes, 1);
    Graphics::SetRenderState(12, 0);

    // One request larger than the batch limit is still honoured.
    rec.Clear();
    auto* big = static_cast<Vertex_PosColour*>(Graphics::AllocVerts(4, nullptr, KN_VF_POSCOLOUR, 20001));
    for (int i = 0; i < 20001; ++i) big[i] = {float(i), 0, 0, 0};
    Graphics::Flush();
    int drawn = 0;
    for (const DrawCall& d : DrawCalls()) drawn += d.count;
    EXPECT_EQ(drawn, 20001);
    EXPECT_EQ(Xs(glrec::S().draws.back(), 16).back(), 20000.f);
    EXPECT_EQ(Graphics::AllocVerts(4, nullptr, KN_VF_POSCOLOUR, 1 << 30), nullptr);
    EXPECT_EQ(Graphics::GetMaxBatchVerts(), 16384);
    EXPECT_EQ(Graphics::GetMaxBatchBytes(), 589824);

    // Points and triangles count in the vertex statistic, lines do not.
    Graphics::ResetBatch();
    rec.Clear();
    auto* pts = static_cast<Vertex_PosColour*>(Graphics::AllocVerts(1, nullptr, KN_VF_POSCOLOUR, 5));
    for (int i = 0; i < 5; ++i) pts[i] = {0, 0, 0, 0};
    auto* lines = static_cast<Vertex_PosColour*>(Graphics::AllocVerts(2, nullptr, KN_VF_POSCOLOUR, 4));
    for (int i = 0; i < 4; ++i) lines[i] = {0, 0, 0, 0};
    Graphics::Flush();
    EXPECT_EQ(Graphics::GetBatchStats().frameVerts, 5);
}

TEST(GLBatch, LongListsAreDrawnInPiecesOfWholePrimitives) {
    Recording rec;
    // Lists of independent primitives go to GL in equal pieces of whole
    // primitives (the last one takes the rest); strips and fans go whole.
    // Either way GL sees the same vertices in the same order, and the back
    // end counts one draw.
    struct Case {
        int kind;
        int mode;
        bool pieces;
    } cases[] = {
        {1, GL_POINTS, true},         {2, GL_LINES, true},          {4, GL_TRIANGLES, true},
        {9, GL_TRIANGLES, true},      {3, GL_LINE_STRIP, false},    {5, GL_TRIANGLE_STRIP, false},
        {6, GL_TRIANGLE_FAN, false},
    };
    const int n = 20003;
    for (const Case& c : cases) {
        rec.Clear();
        const int draws = Graphics::GetBatchStats().draws;
        auto* v = static_cast<Vertex_PosColour*>(Graphics::AllocVerts(c.kind, nullptr, KN_VF_POSCOLOUR, n));
        for (int i = 0; i < n; ++i) v[i] = {float(i), 0, 0, 0xffffffffu};
        Graphics::Flush();
        EXPECT_EQ(Graphics::GetBatchStats().draws, draws + 1) << c.kind;
        const std::vector<DrawCall> calls = DrawCalls();
        ASSERT_FALSE(calls.empty()) << c.kind;
        if (c.pieces) EXPECT_GT(calls.size(), 1u) << c.kind;
        else EXPECT_EQ(calls.size(), 1u) << c.kind;
        int next = 0;
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].mode, c.mode) << c.kind;
            EXPECT_EQ(calls[i].first, next) << c.kind << " piece " << i;
            if (i + 1 < calls.size()) {
                EXPECT_EQ(calls[i].count % 6, 0) << c.kind << " piece " << i;
                EXPECT_EQ(calls[i].count, calls[0].count) << c.kind << " piece " << i;
            }
            next += calls[i].count;
        }
        EXPECT_EQ(next, n) << c.kind;
        std::vector<float> xs;
        for (const auto& bytes : glrec::S().draws) {
            std::vector<float> part = Xs(bytes, 16);
            xs.insert(xs.end(), part.begin(), part.end());
        }
        ASSERT_EQ(xs.size(), size_t(n)) << c.kind;
        for (int i = 0; i < n; ++i)
            if (xs[i] != float(i)) {
                ADD_FAILURE() << c.kind << ": vertex " << i << " drawn as " << xs[i];
                break;
            }
    }
    // A short list stays one call.
    rec.Clear();
    ColourQuad(0, 0, 1, 1, ~0u);
    Graphics::Flush();
    EXPECT_TRUE(rec.Has(Call("DrawArrays", GL_TRIANGLES, 0, 6)));
    EXPECT_EQ(DrawCalls().size(), 1u);
}

TEST(GLBatch, IndexedListsShareABatchAndNameTheirOwnVertices) {
    Recording rec;
    // Reserves n vertices at x = firstX.. and indices (local, as given) of an
    // indexed list; answers the batch place of its first vertex.
    auto list = [](int n, float firstX, std::vector<uint16_t> local, CDeviceTexture* tex = nullptr) {
        uint16_t* idx = nullptr;
        int base = -1;
        auto* v = static_cast<Vertex_PosColour*>(
            Graphics::AllocIndexedVerts(tex, KN_VF_POSCOLOUR, n, int(local.size()), &idx, &base));
        if (!v) return -1;
        for (int i = 0; i < n; ++i) v[i] = {firstX + float(i), 0, 0, 0xffffffffu};
        for (size_t k = 0; k < local.size(); ++k) idx[k] = uint16_t(base + local[k]);
        return base;
    };
    auto drawnXs = [] {
        std::vector<float> xs;
        for (const auto& bytes : glrec::S().draws) {
            std::vector<float> part = Xs(bytes, 16);
            xs.insert(xs.end(), part.begin(), part.end());
        }
        return xs;
    };
    // Two lists in one batch: the second's indices start past the first's
    // vertices; one indexed draw, its triangles in order.
    const int draws = Graphics::GetBatchStats().draws;
    EXPECT_EQ(list(3, 0, {0, 1, 2}), 0);
    EXPECT_EQ(list(4, 10, {0, 1, 2, 2, 3, 0}), 3);
    Graphics::Flush();
    EXPECT_EQ(Graphics::GetBatchStats().draws, draws + 1);
    EXPECT_EQ(rec.Count("DrawArrays"), 0);
    ASSERT_EQ(glrec::S().elements.size(), 1u);
    EXPECT_EQ(glrec::S().elements[0], (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 5, 6, 3}));
    EXPECT_EQ(drawnXs(), (std::vector<float>{0, 1, 2, 10, 11, 12, 12, 13, 10}));

    // A plain list after an indexed one (and the reverse) starts a batch of
    // its own; the order of the triangles holds. Giving back vertices of an
    // indexed list changes nothing: its indices already name them.
    rec.Clear();
    ColourQuad(0, 0, 1, 1, ~0u);
    list(3, 20, {2, 1, 0});
    Graphics::ReturnVerts(3);
    ColourQuad(0, 0, 1, 1, ~0u);
    Graphics::Flush();
    std::vector<std::string> kinds;
    for (const std::string& c : glrec::S().calls)
        if (c.rfind("DrawArrays(", 0) == 0 || c.rfind("DrawElements(", 0) == 0) kinds.push_back(c.substr(0, 5));
    EXPECT_EQ(kinds, (std::vector<std::string>{"DrawA", "DrawE", "DrawA"}));
    ASSERT_EQ(glrec::S().elements.size(), 1u);
    EXPECT_EQ(glrec::S().elements[0], (std::vector<uint16_t>{2, 1, 0}));

    // Another texture starts another batch; no batch takes more vertices
    // than its limit, and a list larger than one batch is refused.
    CDeviceTexture* a = Graphics::AllocateTexture(2, 2, 0, 0, 6);
    rec.Clear();
    list(3, 0, {0, 1, 2});
    list(3, 0, {0, 1, 2}, a);
    const int max = Graphics::GetMaxBatchVerts();
    EXPECT_EQ(list(max - 100, 0, {0, 1, 2}, a), 3);
    EXPECT_EQ(list(101, 0, {0, 1, 2}, a), 0);  // one too many: a new batch
    EXPECT_EQ(list(max + 1, 0, {0, 1, 2}, a), -1);
    Graphics::Flush();
    EXPECT_EQ(glrec::S().elements.size(), 3u);
    Graphics::FreeTexture(a);

    // A long list goes to GL in pieces of whole triangles, all its indices
    // in order.
    rec.Clear();
    std::vector<uint16_t> many;
    for (int t = 0; t < 3000; ++t) many.insert(many.end(), {uint16_t(t % 500), uint16_t(t % 500 + 1), uint16_t(t % 7)});
    list(501, 0, many);
    Graphics::Flush();
    ASSERT_GT(glrec::S().elements.size(), 1u);
    std::vector<uint16_t> seen;
    for (const auto& piece : glrec::S().elements) {
        EXPECT_EQ(piece.size() % 3, 0u);
        seen.insert(seen.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(seen, many);
}

TEST(GLBatch, StreamedBatchesGiveGLWhatClientMemoryGives) {
    // Every form of batch, drawn from client memory and streamed through GL
    // buffers both ways: GL must draw the same vertices through the same
    // indices, call for call.
    struct Seen {
        std::vector<std::vector<uint8_t>> draws;
        std::vector<std::vector<uint16_t>> elements;
        std::vector<std::string> calls;  // draw calls without their index addresses
    };
    auto scene = [] {
        ColourQuad(0, 0, 1, 1, ~0u);
        Strip(4, 1);
        Strip(3, 5);
        Graphics::Flush();
        uint16_t* idx = nullptr;
        int base = 0;
        auto* v = static_cast<Vertex_PosColour*>(Graphics::AllocIndexedVerts(nullptr, KN_VF_POSCOLOUR, 4, 6, &idx, &base));
        ASSERT_NE(v, nullptr);
        for (int i = 0; i < 4; ++i) v[i] = {float(100 + i), 0, 0, ~0u};
        const uint16_t local[6] = {0, 1, 2, 2, 3, 0};
        for (int k = 0; k < 6; ++k) idx[k] = uint16_t(base + local[k]);
        for (int split = 0; split < Graphics::kQuadSplits; ++split) {
            auto* q = static_cast<Vertex_PosColour*>(Graphics::AllocQuads(nullptr, KN_VF_POSCOLOUR, 2, split));
            ASSERT_NE(q, nullptr);
            for (int i = 0; i < 8; ++i) q[i] = {float(200 + 10 * split + i), 0, 0, ~0u};
        }
        EXPECT_EQ(Graphics::AllocQuads(nullptr, KN_VF_POSCOLOUR, 1, Graphics::kQuadSplits), nullptr);
        // Quads over one index piece, then a list over one piece.
        auto* many = static_cast<Vertex_PosColour*>(Graphics::AllocQuads(nullptr, KN_VF_POSCOLOUR, 400, 2));
        ASSERT_NE(many, nullptr);
        for (int i = 0; i < 1600; ++i) many[i] = {float(i), 1, 0, ~0u};
        auto* list = static_cast<Vertex_PosColour*>(Graphics::AllocVerts(4, nullptr, KN_VF_POSCOLOUR, 3000));
        for (int i = 0; i < 3000; ++i) list[i] = {float(i), 2, 0, ~0u};
        Graphics::Flush();
    };
    const Graphics::VertexStream initial = Graphics::GetVertexStream();
    const Graphics::VertexStream modes[] = {Graphics::VertexStream::Client, Graphics::VertexStream::Map,
                                            Graphics::VertexStream::SubData};
    std::vector<Seen> seen;
    for (Graphics::VertexStream mode : modes) {
        Recording rec;
        Graphics::SetVertexStream(mode);
        scene();
        Seen s{glrec::S().draws, glrec::S().elements, {}};
        for (const std::string& c : glrec::S().calls)
            if (c.rfind("DrawArrays(", 0) == 0) s.calls.push_back(c);
            else if (c.rfind("DrawElements(", 0) == 0) s.calls.push_back(c.substr(0, c.rfind(',')));
        seen.push_back(std::move(s));
        const bool client = mode == Graphics::VertexStream::Client;
        // Eight uploads: seven batches' vertices and one list's indices (the
        // quad indices are filled once, by BufferData).
        EXPECT_EQ(rec.Count("MapBufferRange"), mode == Graphics::VertexStream::Map ? 8 : 0);
        EXPECT_EQ(rec.Count("BufferSubData"), mode == Graphics::VertexStream::SubData ? 8 : 0);
        // Client arrays and indices are left unbound after each streamed draw.
        EXPECT_EQ(rec.Count(Prefix(Call("BindBuffer", GL_ARRAY_BUFFER))) > 0, !client);
        if (!client) {
            EXPECT_EQ(glrec::S().arrayBuffer, 0u);
            EXPECT_EQ(glrec::S().elementBuffer, 0u);
        }
    }
    Graphics::SetVertexStream(initial);
    ASSERT_EQ(seen.size(), 3u);
    ASSERT_FALSE(seen[0].draws.empty());
    for (size_t m = 1; m < seen.size(); ++m) {
        SCOPED_TRACE(m);
        EXPECT_EQ(seen[m].calls, seen[0].calls);
        EXPECT_EQ(seen[m].elements, seen[0].elements);
        ASSERT_EQ(seen[m].draws.size(), seen[0].draws.size());
        for (size_t d = 0; d < seen[0].draws.size(); ++d) EXPECT_TRUE(seen[m].draws[d] == seen[0].draws[d]) << d;
    }
}

TEST(GLBatch, StreamRingWrapsAndGrowsWithoutLosingVertices) {
    // Batches past the end of the stream buffer orphan it and start again at
    // its beginning; a batch larger than the buffer gets a larger one. Each
    // draw still reads the vertices its batch wrote.
    const Graphics::VertexStream initial = Graphics::GetVertexStream();
    for (Graphics::VertexStream mode : {Graphics::VertexStream::Map, Graphics::VertexStream::SubData}) {
        Recording rec;
        Graphics::SetVertexStream(mode);
        const int sizes[] = {16000, 16000, 300000, 16000};
        for (int round = 0; round < 24; ++round) {
            const int n = sizes[round % 4];
            auto* v = static_cast<Vertex_PosColour*>(Graphics::AllocVerts(1, nullptr, KN_VF_POSCOLOUR, n));
            ASSERT_NE(v, nullptr);
            for (int i = 0; i < n; ++i) v[i] = {float(i), float(round), 0, ~0u};
            Graphics::Flush();
        }
        // The first storage, a larger one, and at least two wraps.
        EXPECT_GE(rec.Count("BufferData(" + std::to_string(GL_ARRAY_BUFFER) + ","), 4);
        EXPECT_EQ(rec.Count("BufferSubData-out-of-range") + rec.Count("UnmapBuffer-out-of-range"), 0);
        // Rebuild each round's points from its pieces.
        std::vector<std::vector<float>> rounds(24);
        for (const auto& bytes : glrec::S().draws)
            for (size_t o = 0; o + 16 <= bytes.size(); o += 16) {
                float xy[2];
                std::memcpy(xy, bytes.data() + o, 8);
                ASSERT_GE(xy[1], 0.f);
                ASSERT_LT(xy[1], 24.f);
                rounds[size_t(xy[1])].push_back(xy[0]);
            }
        for (int round = 0; round < 24; ++round) {
            const std::vector<float>& xs = rounds[size_t(round)];
            ASSERT_EQ(xs.size(), size_t(sizes[round % 4])) << round;
            for (size_t i = 0; i < xs.size(); ++i)
                if (xs[i] != float(i)) {
                    ADD_FAILURE() << "round " << round << ": point " << i << " drawn at " << xs[i];
                    break;
                }
        }
    }
    Graphics::SetVertexStream(initial);
}

TEST(GLBatch, CustomFormatsBindTheirElements) {
    Recording rec;
    static GLVertexElement elems[] = {{0, 3, 1}, {12, 5, 2}, {16, 2, 4}, {24, 5, 2}};
    static GLVertexFormat fmt;
    fmt.elementCount = 4;
    fmt.elements = elems;
    fmt.stride = 28;
    Graphics::BuildVertexFormatAttributes(&fmt);
    ASSERT_NE(fmt.attribs, nullptr);
    EXPECT_EQ(fmt.attribs[1].glType, static_cast<uint32_t>(GL_UNSIGNED_BYTE));
    EXPECT_TRUE(fmt.attribs[1].normalised);
    EXPECT_EQ(fmt.attribs[3].usageIndex, 1);  // second colour element
    EXPECT_EQ(fmt.attribs[2].components, 2);
    GraphicsCoreHooks hooks;
    hooks.findVertexFormat = [](int id) -> const GLVertexFormat* { return id == (KN_VF_CUSTOM_BIT | 1) ? &fmt : nullptr; };
    Graphics::SetCoreHooks(hooks);
    rec.Clear();
    auto* v = static_cast<uint8_t*>(Graphics::AllocVerts(4, nullptr, KN_VF_CUSTOM_BIT | 1, 3));
    std::memset(v, 0, 3 * 28);
    Graphics::Flush();
    // Usage bits 7: the textured program; the first colour element wins.
    CShaderProgram* p = Graphics::GetProgram(Graphics::GetBuiltinProgram(1, 0));
    ASSERT_NE(p, nullptr);
    // Elements are walked from last to first, so the final pointer of a
    // location is the one drawn with.
    auto lastFor = [&](int loc) {
        std::string want = "VertexAttribPointer(" + std::to_string(loc) + ",", last;
        for (auto& c : glrec::S().calls)
            if (c.rfind(want, 0) == 0) last = c;
        return last;
    };
    // The batch's vertices are where the position element points: client
    // memory, or an offset into the buffer they are streamed through.
    ASSERT_GE(p->aPosition, 0);
    const bool client = Graphics::GetVertexStream() == Graphics::VertexStream::Client;
    const uint8_t* base = client ? v : nullptr;
    const std::string position = lastFor(p->aPosition);
    if (!client) {
        const size_t comma = position.rfind(',');
        ASSERT_NE(comma, std::string::npos);
        base = reinterpret_cast<const uint8_t*>(std::strtoull(position.c_str() + comma + 1, nullptr, 16));
    }
    EXPECT_EQ(position, Call("VertexAttribPointer", p->aPosition, 3, GL_FLOAT, 0, 28, base));
    if (p->aColour >= 0) {
        EXPECT_EQ(lastFor(p->aColour), Call("VertexAttribPointer", p->aColour, 4, GL_UNSIGNED_BYTE, 1, 28, base + 12));
    }
    if (p->aTexCoord >= 0) {
        EXPECT_EQ(lastFor(p->aTexCoord), Call("VertexAttribPointer", p->aTexCoord, 2, GL_FLOAT, 0, 28, base + 16));
    }
    EXPECT_EQ(rec.Count("DrawArrays"), 1);
    // An unknown custom id says so.
    CapturingConsole con;
    Graphics::AllocVerts(4, nullptr, KN_VF_CUSTOM_BIT | 77, 0);
    EXPECT_NE(con.text.find("Invalid vertex format: 0x100004d\n"), std::string::npos);
    Graphics::FreeVertexFormatAttributes(&fmt);
    EXPECT_EQ(fmt.attribs, nullptr);
}

TEST(GLState, BlendCompareStencilAndCullTables) {
    Recording rec;
    Graphics::SetRenderState(6, 5);
    Graphics::SetRenderState(7, 6);
    Graphics::SetRenderState(34, 2);
    Graphics::SetRenderState(35, 6);
    EXPECT_EQ(glrec::S().calls.back(),
              Call("BlendFuncSeparate", GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA));
    struct {
        int id, value;
        std::string call;
    } cases[] = {
        {9, 8, Call("DepthFunc", GL_ALWAYS)},
        {9, 4, Call("DepthFunc", GL_LEQUAL)},
        {9, 99, Call("DepthFunc", GL_ALWAYS)},
        {24, 5, Call("ColorMask", 1, 0, 1, 0)},
        {32, 0x0f, Call("StencilMask", 0x0f)},
        {1, 1, Call("Enable", GL_DEPTH_TEST)},
        {1, 0, Call("Disable", GL_DEPTH_TEST)},
        {25, 0, Call("Disable", GL_STENCIL_TEST)},
    };
    for (auto& c : cases) {
        rec.Clear();
        Graphics::SetRenderState(c.id, c.value);
        EXPECT_EQ(glrec::S().calls.back(), c.call) << c.id << "=" << c.value;
    }
    // The wrapping stencil operations map to GL's wrapping ones; 4 and 5 saturate.
    Graphics::SetRenderState(26, 7);
    Graphics::SetRenderState(27, 8);
    Graphics::SetRenderState(28, 4);
    EXPECT_EQ(glrec::S().calls.back(), Call("StencilOp", GL_INCR_WRAP, GL_DECR_WRAP, GL_INCR));
    Graphics::SetRenderState(28, 5);
    EXPECT_EQ(glrec::S().calls.back(), Call("StencilOp", GL_INCR_WRAP, GL_DECR_WRAP, GL_DECR));
    Graphics::SetRenderState(29, 6);
    Graphics::SetRenderState(30, 3);
    Graphics::SetRenderState(31, 0x7f);
    EXPECT_EQ(glrec::S().calls.back(), Call("StencilFunc", GL_NOTEQUAL, 3, 0x7f));
    for (int id : {26, 27, 28}) Graphics::SetRenderState(id, 1);
    Graphics::SetRenderState(29, 8);
    Graphics::SetRenderState(31, -1);
    Graphics::SetRenderState(24, 15);
    Graphics::SetRenderState(32, -1);

    // Cull mode 1: front face CCW on the window, CW on a surface; a new
    // projection re-applies it.
    rec.Clear();
    Graphics::SetRenderState(8, 1);
    EXPECT_EQ(glrec::S().calls.back(), Call("FrontFace", GL_CCW));
    g_VerticalSign = -1;
    Graphics::SetMatrix(1, kIdentity);
    EXPECT_TRUE(rec.Has(Call("FrontFace", GL_CW)));
    g_VerticalSign = 1;
    Graphics::SetRenderState(8, 0);
    EXPECT_EQ(glrec::S().calls.back(), Call("Disable", GL_CULL_FACE));
    // Unknown ids do nothing.
    rec.Clear();
    Graphics::SetRenderState(0, 1);
    Graphics::SetRenderState(36, 1);
    Graphics::SetRenderState(2, 1);
    EXPECT_TRUE(glrec::S().calls.empty());
}

TEST(GLState, ViewportFlipsOnTheWindowAndClearsCheckFlags) {
    Recording rec;
    Graphics::SetWindowSize(800, 600);
    Graphics::SetViewport(0, 0, 100, 50);
    EXPECT_TRUE(rec.Has(Call("Viewport", 0, 550, 100, 50)));
    EXPECT_TRUE(rec.Has(Call("Scissor", 0, 550, 100, 50)));
    rec.Clear();
    g_VerticalSign = -1;
    Graphics::SetViewport(0, 0, 100, 50);
    EXPECT_TRUE(rec.Has(Call("Viewport", 0, 0, 100, 50)));
    g_VerticalSign = 1;
    Graphics::SetWindowSize(kWidth, kHeight);
    Graphics::SetViewport(0, 0, kWidth, kHeight);

    rec.Clear();
    int clears = Graphics::GetBatchStats().clears;
    Graphics::Clear(0xff00ff00u, 0, 0, 1.0f);
    EXPECT_TRUE(glrec::S().calls.empty());
    EXPECT_EQ(Graphics::GetBatchStats().clears, clears);
    Graphics::Clear(0x80402010u, 7, 3, 1.0f);
    EXPECT_TRUE(rec.Has(Call("ClearColor", 0x10 / 255.f, 0x20 / 255.f, 0x40 / 255.f, 0x80 / 255.f)));
    EXPECT_TRUE(rec.Has(Call("ClearStencil", 7)));
    EXPECT_TRUE(rec.Has(Call("Clear", GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT)));
    // A whole-target viewport clears with the scissor test off.
    EXPECT_TRUE(rec.Has(Call("Disable", GL_SCISSOR_TEST)));
    EXPECT_EQ(Graphics::GetBatchStats().clears, clears + 1);
}

TEST(GLState, FogAndLightsReachTheirPrograms) {
    Recording rec;
    // Fog end equal to start gives a reciprocal range of 1.
    float start = 5.f;
    int bits;
    std::memcpy(&bits, &start, 4);
    Graphics::SetRenderState(13, 1);
    Graphics::SetRenderState(17, bits);
    Graphics::SetRenderState(18, bits);
    Graphics::SetRenderState(15, 0x000000ff);
    CShaderProgram fake;
    fake.uRcpFogRange = 42;
    fake.uFogColour = 43;
    GraphicsInternal::UploadFogUniforms(&fake);
    EXPECT_TRUE(rec.Has(Call("Uniform1f", 42, 1.0)));
    EXPECT_EQ(rec.Count("Uniform4fv(43,1,"), 1);
    Graphics::SetRenderState(13, 0);

    // Three point lights and one directional light: the 4-light program.
    for (int i = 0; i < 3; ++i) {
        Graphics::SetPointLight(i, 0xffffff, float(i), 0, 0, 0);
        Graphics::EnableLight(i, true);
    }
    Graphics::SetDirectionalLight(11, 0x0000ff, 0, 0, 1);  // light 3 (index modulo 8)
    Graphics::EnableLight(3, true);
    EXPECT_EQ(GraphicsInternal::g_LightCount, 3);
    Graphics::SetRenderState(21, 1);
    rec.Clear();
    auto* v = static_cast<Vertex_PosNormalColourUV*>(Graphics::AllocVerts(4, nullptr, KN_VF_POSNORMALCOLOURUV, 3));
    std::memset(v, 0, 3 * sizeof(*v));
    Graphics::Flush();
    int lit4 = Graphics::GetBuiltinProgram(3, 2 * 4);
    CShaderProgram* p = Graphics::GetProgram(lit4);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(rec.Has(Call("UseProgram", p->program))) << "4-light program not used";
    Graphics::SetRenderState(21, 0);
    for (int i = 0; i < 4; ++i) Graphics::EnableLight(i, false);
    EXPECT_EQ(GraphicsInternal::g_LightCount, 0);
}

TEST(GLState, SamplerChangeActivatesItsStage) {
    Recording rec;
    CDeviceTexture* t = Graphics::AllocateTexture(2, 2, 0, 0, 6);
    uint32_t px[4] = {};
    Graphics::CopySurface(t, 2, 2, px, sizeof(px), 6);
    Graphics::SetTexture(3, t);
    Graphics::ActivateStage(0);
    rec.Clear();
    Graphics::SetSamplerState(3, 2, 0);  // wrap U on stage 3
    EXPECT_TRUE(rec.Has(Call("ActiveTexture", GL_TEXTURE0 + 3)));
    EXPECT_TRUE(rec.Has(Call("TexParameteri", GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT)));
    // Unchanged values are not sent again.
    EXPECT_FALSE(rec.Has(Call("TexParameteri", GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR)));
    EXPECT_EQ(rec.Count("TexParameter"), 1);
    Graphics::SetSamplerState(3, 2, 1);
    Graphics::FreeTexture(t);
    Graphics::SetTexture(0, nullptr);
}

TEST(GLTextures, MipChainsAverageBlocksAndPairs) {
    Recording rec;
    struct Case {
        int w, h;
        std::vector<std::pair<int, int>> sizes;
    } cases[] = {{5, 3, {{5, 3}, {2, 1}, {1, 1}}}, {8, 2, {{8, 2}, {4, 1}, {2, 1}, {1, 1}}}};
    for (const Case& c : cases) {
        std::vector<uint8_t> px(static_cast<size_t>(c.w) * c.h * 4);
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 37) & 0xff);
        CDeviceTexture* t = Graphics::AllocateTexture(c.w, c.h, 0, 0, 6);
        Graphics::CopySurface(t, c.w, c.h, px.data(), static_cast<uint32_t>(px.size()), 6);
        rec.Clear();
        Graphics::FlushTexture(t);
        Graphics::UploadTexture(t, false, 1, nullptr, 0, 0);
        EXPECT_TRUE(t->flags & KN_TEX_HASMIPS);
        auto& imgs = glrec::S().texImages;
        ASSERT_EQ(imgs.size(), c.sizes.size());
        for (size_t l = 0; l < imgs.size(); ++l) {
            EXPECT_EQ(imgs[l].level, static_cast<int>(l));
            EXPECT_EQ(imgs[l].w, c.sizes[l].first);
            EXPECT_EQ(imgs[l].h, c.sizes[l].second);
        }
        // Every level from the one above: 2 x 2 blocks, or pairs along a side of 1.
        for (size_t l = 1; l < imgs.size(); ++l) {
            const auto& up = imgs[l - 1];
            const auto& lv = imgs[l];
            for (int y = 0; y < lv.h; ++y)
                for (int x = 0; x < lv.w; ++x)
                    for (int ch = 0; ch < 4; ++ch) {
                        auto at = [&](int xx, int yy) { return up.data[(static_cast<size_t>(yy) * up.w + xx) * 4 + ch]; };
                        int want;
                        if (up.h == 1) want = (at(2 * x, 0) + at(2 * x + 1, 0)) >> 1;
                        else if (up.w == 1) want = (at(0, 2 * y) + at(0, 2 * y + 1)) >> 1;
                        else want = (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) +
                                     at(2 * x + 1, 2 * y + 1)) >> 2;
                        EXPECT_EQ(lv.data[(static_cast<size_t>(y) * lv.w + x) * 4 + ch], want)
                            << c.w << "x" << c.h << " level " << l;
                    }
        }
        // Mip mode 0 drops the chain at the next bind; 1 brings it back.
        EXPECT_TRUE(GraphicsInternal::NeedsReupload(t, 0));
        EXPECT_FALSE(GraphicsInternal::NeedsReupload(t, 1));
        Graphics::FreeTexture(t);
    }
}

TEST(GLTextures, CopySurfaceChecksFormatAndSize) {
    Recording rec;
    CDeviceTexture* t = Graphics::AllocateTexture(16, 16, 0, 0, 6);
    std::vector<uint8_t> px(10 * 10 * 4, 0xab);
    {
        CapturingConsole con;
        EXPECT_FALSE(Graphics::CopySurface(t, 10, 10, px.data(), 399, 6));
        EXPECT_NE(con.text.find("does not have enough data"), std::string::npos);
        EXPECT_FALSE(Graphics::CopySurface(t, 10, 10, px.data(), 400, 11));
        EXPECT_NE(con.text.find("does not match format"), std::string::npos);
    }
    std::memset(t->pixelBlock, 0x55, 16 * 16 * 4);
    EXPECT_TRUE(Graphics::CopySurface(t, 10, 10, px.data(), 400, 6));
    EXPECT_EQ(t->pixelBlock[0], 0xab);
    EXPECT_EQ(t->pixelBlock[(9 * 16 + 9) * 4 + 3], 0xab);
    EXPECT_EQ(t->pixelBlock[(0 * 16 + 10) * 4], 0);  // the rest is cleared
    EXPECT_EQ(t->pixelBlock[(15 * 16 + 15) * 4], 0);
    EXPECT_TRUE(Graphics::CopySurface(t, 0, 10, px.data(), 0, 6));  // nothing to do
    Graphics::FreeTexture(t);
}

TEST(GLTextures, ImageKindsFromTheirHeaders) {
    Recording rec;
    static int decodedKind;
    decodedKind = 0;  // kept by a hook across runs: start each run afresh
    GraphicsCoreHooks hooks;
    hooks.readImageHeader = [](int kind, const uint8_t*, uint32_t, int* w, int* h) {
        decodedKind = kind;
        *w = 3, *h = 2;
        return true;
    };
    hooks.decodeImage = [](int kind, const uint8_t*, uint32_t, int* w, int* h, bool) -> uint8_t* {
        decodedKind = kind;
        *w = 3, *h = 2;
        auto* p = static_cast<uint8_t*>(KN_ALLOC(3 * 2 * 4));
        for (int i = 0; i < 24; ++i) p[i] = static_cast<uint8_t>(i);
        return p;
    };
    hooks.freeImage = [](int, uint8_t* p) { KN_FREE(p); };
    Graphics::SetCoreHooks(hooks);
    auto make = [](std::vector<uint8_t> bytes, DeviceTextureInfo* info) {
        auto* d = static_cast<uint8_t*>(KN_ALLOC(bytes.size()));
        std::memcpy(d, bytes.data(), bytes.size());
        return Graphics::CreateTextureFromImage(d, static_cast<uint32_t>(bytes.size()), info, 6, false);
    };
    DeviceTextureInfo info;
    std::vector<uint8_t> raw1 = {'R', 'A', 'W', ' ', 4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0};
    raw1.resize(16 + 4 * 2 * 2);
    CDeviceTexture* t = make(raw1, &info);
    EXPECT_EQ(t->format, 11);
    EXPECT_EQ(info.bitsPerPixel, 16);
    EXPECT_TRUE(t->flags & KN_TEX_NOSCALE);
    Graphics::FreeTexture(t);

    std::vector<uint8_t> pvr(52, 0);
    pvr[4] = 7;   // height
    pvr[8] = 9;   // width
    std::memcpy(pvr.data() + 44, "PVR!", 4);
    t = make(pvr, &info);
    EXPECT_EQ(info.width, 9);
    EXPECT_EQ(info.height, 7);
    rec.Clear();
    Graphics::PrefetchTexture(t);
    EXPECT_GE(t->glTexture, 0);
    EXPECT_EQ(rec.Count("TexImage2D"), 0);
    Graphics::FreeTexture(t);

    t = make({0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4}, &info);
    EXPECT_EQ(decodedKind, KN_IMAGE_JPEG);
    EXPECT_EQ(info.width, 3);
    // Read back through the decoder without GL while not resident.
    rec.Clear();
    uint8_t* px = Graphics::ReadTexturePixels(t, 1, 1, 2, 1);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(px[0], 16);  // pixel (1,1) of the 3-wide image
    EXPECT_EQ(px[4], 20);
    KN_FREE(px);
    EXPECT_TRUE(glrec::S().calls.empty());
    Graphics::PrefetchTexture(t);
    EXPECT_EQ(rec.Count(Prefix(Call("TexImage2D", GL_TEXTURE_2D, 0, GL_RGBA, 3, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE))), 1);
    EXPECT_TRUE(t->flags & KN_TEX_RGBA32);
    Graphics::FreeTexture(t);

    CapturingConsole con;
    t = make({0, 0, 0, 0, 1, 2}, &info);
    EXPECT_EQ(info.width, 0);
    Graphics::PrefetchTexture(t);
    EXPECT_NE(con.text.find("FAILED: Unknown texture format. 00000000\n"), std::string::npos);
    Graphics::FreeTexture(t);

    // A decoder failure prints its loader's message.
    hooks.decodeImage = [](int, const uint8_t*, uint32_t, int*, int*, bool) -> uint8_t* { return nullptr; };
    Graphics::SetCoreHooks(hooks);
    t = make({0x89, 'P', 'N', 'G', 1, 2, 3, 4}, &info);
    Graphics::PrefetchTexture(t);
    EXPECT_NE(con.text.find("LoadTextureFromPNG :: a PNG error occured"), std::string::npos);
    EXPECT_EQ(t->glTexture, -1);
    Graphics::FreeTexture(t);

    // A damaged page is decoded once: later prefetches and binds (twice a
    // frame in a game) do not decode it again.
    static int decodes;
    decodes = 0;
    hooks.decodeImage = [](int, const uint8_t*, uint32_t, int*, int*, bool) -> uint8_t* {
        ++decodes;
        return nullptr;
    };
    Graphics::SetCoreHooks(hooks);
    t = make({0x89, 'P', 'N', 'G', 1, 2, 3, 4}, &info);
    for (int frame = 0; frame < 3; ++frame) {
        Graphics::PrefetchTexture(t);
        Graphics::SetTexture(0, t);
        Graphics::SetTexture(0, nullptr);
    }
    EXPECT_EQ(decodes, 1);
    EXPECT_TRUE(t->flags & KN_TEX_FAILED);
    Graphics::FreeTexture(t);
}

// A 32-bit colour target is asked for unsized with blue-first data, so that
// a software driver keeps it in the window's byte order and copies it to the
// window row by row; other formats and plain textures are asked as before.
TEST(GLTargets, ColourTargetsAreAskedInTheWindowsByteOrder) {
    Recording rec;
    CDeviceTexture* colour = Graphics::AllocateTexture(4, 2, 1, KN_ALLOC_RENDERTARGET, 6);
    EXPECT_EQ(rec.Count(Prefix(Call("TexImage2D", GL_TEXTURE_2D, 0, GL_RGBA, 4, 2, 0, GL_BGRA, GL_UNSIGNED_BYTE))), 1);
    rec.Clear();
    CDeviceTexture* four = Graphics::AllocateTexture(4, 2, 1, KN_ALLOC_RENDERTARGET, 11);
    EXPECT_EQ(rec.Count(Prefix(Call("TexImage2D", GL_TEXTURE_2D, 0, GL_RGBA4, 4, 2, 0, GL_RGBA,
                                    GL_UNSIGNED_SHORT_4_4_4_4))),
              1);
    Graphics::FreeTexture(colour);
    Graphics::FreeTexture(four);
}

TEST(GLTargets, AttachmentsAndDrawBuffers) {
    Recording rec;
    CDeviceTexture* s = Graphics::AllocateTexture(4, 4, 1, KN_ALLOC_RENDERTARGET, 6);
    CDeviceTexture* a1 = Graphics::AllocateTexture(4, 4, 1, KN_ALLOC_RENDERTARGET, 6);
    CDeviceTexture* a3 = Graphics::AllocateTexture(4, 4, 1, KN_ALLOC_RENDERTARGET, 6);
    // Attachment 2 while the window is the target: true, nothing attached.
    rec.Clear();
    EXPECT_TRUE(Graphics::SetRenderTarget(2, a1));
    EXPECT_EQ(rec.Count("FramebufferTexture2D"), 0);
    ASSERT_TRUE(Graphics::PushRenderTarget());
    ASSERT_TRUE(Graphics::SetRenderTarget(0, s));
    ASSERT_TRUE(Graphics::SetRenderTarget(1, a1));
    ASSERT_TRUE(Graphics::SetRenderTarget(3, a3));
    // The draw buffers: attachment 0, 1 and 3 in this order.
    auto& calls = glrec::S().calls;
    EXPECT_EQ(calls.back(), Call("DrawBuffers", 3, GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT0 + 1, GL_COLOR_ATTACHMENT0 + 3));
    // A texture attached to the current target cannot be sampled.
    {
        CapturingConsole con;
        Graphics::SetTexture(1, a3);
        EXPECT_NE(con.text.find("Trying to set texture that is also bound as surface - bailing...\n"),
                  std::string::npos);
    }
    ASSERT_TRUE(Graphics::PopRenderTarget());
    EXPECT_EQ(g_VerticalSign, 1);
    // A full stack refuses more.
    int pushed = 0;
    while (Graphics::PushRenderTarget()) ++pushed;
    EXPECT_EQ(pushed, 99);
    while (Graphics::PopRenderTarget()) {
    }
    EXPECT_EQ(Graphics::GetRenderTargetDepth(), 0);
    Graphics::FreeTexture(s);
    Graphics::FreeTexture(a1);
    Graphics::FreeTexture(a3);
}

TEST(GLTextures, BindingFollowsTheAppliedMipSetting) {
    Recording rec;
    static int mipEnable;
    mipEnable = 0;  // kept by a hook across runs: start each run afresh
    GraphicsCoreHooks hooks;
    hooks.getAppliedSamplerState = [](int, int id) { return id == 9 ? mipEnable : 0; };
    hooks.getSamplerState = hooks.getAppliedSamplerState;
    Graphics::SetCoreHooks(hooks);
    std::vector<uint8_t> px(8 * 8 * 4, 0x7f);
    CDeviceTexture* t = Graphics::AllocateTexture(8, 8, 0, 0, 6);
    Graphics::CopySurface(t, 8, 8, px.data(), static_cast<uint32_t>(px.size()), 6);
    EXPECT_FALSE(t->flags & KN_TEX_HASMIPS);
    mipEnable = 1;  // a 32-bit texture without a chain is uploaded again with one
    Graphics::SetTexture(2, t);
    EXPECT_TRUE(t->flags & KN_TEX_HASMIPS);
    EXPECT_EQ(glrec::S().texImages.back().level, 3);  // 8 -> 4 -> 2 -> 1
    Graphics::SetTexture(2, nullptr);
    mipEnable = 0;  // and without it when mips are off
    Graphics::SetTexture(2, t);
    EXPECT_FALSE(t->flags & KN_TEX_HASMIPS);
    Graphics::SetTexture(2, nullptr);
    mipEnable = 2;  // mode 2 follows the texture's own wish
    t->flags |= KN_TEX_WANTMIPS;
    Graphics::SetTexture(2, t);
    EXPECT_TRUE(t->flags & KN_TEX_HASMIPS);
    Graphics::SetTexture(2, nullptr);
    Graphics::FreeTexture(t);
    mipEnable = 0;
}

TEST(GLTargets, PoppingToTheWindowFlipsViewportsAgain) {
    Recording rec;
    CDeviceTexture* s = Graphics::AllocateTexture(8, 8, 1, KN_ALLOC_RENDERTARGET, 6);
    ASSERT_TRUE(Graphics::PushRenderTarget());
    ASSERT_TRUE(Graphics::SetRenderTarget(0, s));
    rec.Clear();
    Graphics::SetViewport(0, 0, 8, 4);
    EXPECT_TRUE(rec.Has(Call("Viewport", 0, 0, 8, 4)));
    ASSERT_TRUE(Graphics::PopRenderTarget());
    rec.Clear();
    Graphics::SetViewport(0, 0, 8, 4);
    EXPECT_TRUE(rec.Has(Call("Viewport", 0, kHeight - 4, 8, 4)));
    Graphics::SetViewport(0, 0, kWidth, kHeight);
    Graphics::FreeTexture(s);
}

TEST(GLTextures, RowsWithPaddedStrideUploadPackedWithMips) {
    Recording rec;
    const int w = 8, h = 8, stride = w * 4 + 12;
    std::vector<uint8_t> rows(static_cast<size_t>(stride) * h, 0xee);  // padding bytes 0xee
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 4; ++x) rows[static_cast<size_t>(y) * stride + x] = static_cast<uint8_t>(y * 16 + x / 4);
    int name = -1;
    CapturingConsole con;
    Graphics::CreateTextureFromRows(&name, 6, w, h, stride, 8, rows.data());
    EXPECT_NE(con.text.find("width=8, height=8, stride=44 bit_depth=8, color_type=6"), std::string::npos);
    EXPECT_GE(name, 0);
    auto& imgs = glrec::S().texImages;
    ASSERT_EQ(imgs.size(), 2u);  // 8 x 8 and 4 x 4; the chain stops below 4
    EXPECT_EQ(imgs[1].w, 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) EXPECT_EQ(imgs[0].data[(static_cast<size_t>(y) * w + x) * 4], y * 16 + x);
    EXPECT_EQ(imgs[1].data[0], (0 + 1 + 16 + 17) >> 2);
    EXPECT_TRUE(rec.Has(Call("TexParameteri", GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 1)));
    GLuint n = static_cast<GLuint>(name);
    g_GL->DeleteTextures(1, &n);
}
