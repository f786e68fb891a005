// The OpenGL back end drawing for real (Xvfb + Mesa in CI): exact pixels
// read back from the window target and from surfaces.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "GLTestUtil.h"
#include "core/MemoryManager.h"
#include "linux/Graphics_InternalM.h"

using namespace gltest;

namespace {
// The low byte is red, then green, blue and alpha in the top byte, so kRed is 0xff0000ff.
constexpr uint32_t kBlack = 0xff000000u, kRed = 0xff0000ffu, kGreen = 0xff00ff00u, kBlue = 0xffff0000u,
                   kWhite = 0xffffffffu;

// Owns a pixel buffer returned by the read functions and frees it when it goes out of scope. An
// object must not be copied, since both copies would free the same buffer.
struct Pixels {
    uint8_t* p;
    int w;
    explicit Pixels(uint8_t* px, int width) : p(px), w(width) {}
    ~Pixels() { KN_FREE(p); }
    // Takes the column first, then the row counted from the top.
    uint32_t operator()(int x, int y) const { return PixelAt(p, w, x, y); }
};

// Reads the top left w by h pixels of the window. The format starts at -1 so that a read that
// never sets it fails the check for 6.
Pixels ReadWindow(int w, int h) {
    int fmt = -1;
    uint8_t* p = Graphics::ReadScreenPixels(0, 0, w, h, &fmt);
    EXPECT_EQ(fmt, 6);
    return Pixels(p, w);
}
}  // namespace

TEST(GLDevice, ProbeMatchesDriver) {
    KN_REQUIRE_GL();
    // The version parsed from the driver's text must agree with the numbers the driver reports
    // itself, and with the one stored in g_GLCaps at start-up.
    const char* v = reinterpret_cast<const char*>(g_GL->GetString(GL_VERSION));
    int major = 0, minor = 0;
    ASSERT_TRUE(Graphics::ParseGLVersion(v, &major, &minor)) << v;
    GLint dmaj = 0, dmin = 0;
    g_GL->GetIntegerv(GL_MAJOR_VERSION, &dmaj);
    g_GL->GetIntegerv(GL_MINOR_VERSION, &dmin);
    EXPECT_EQ(major, dmaj);
    EXPECT_EQ(minor, dmin);
    EXPECT_EQ(g_GLCaps.versionMajor, dmaj);
    ASSERT_NE(g_GLCaps.glslVersion, nullptr);
    EXPECT_GT(g_GLCaps.maxTextureSize, 0);
    // A 3.x+ context offers the float and 8-bit surface formats.
    if (dmaj >= 3) {
        for (int f : {6, 9, 10, 11, 12, 13, 14, 15}) EXPECT_TRUE(Graphics::IsSurfaceFormatSupported(f)) << f;
    }
    // Zero, negative and in-between numbers must be refused whatever the driver offers.
    for (int f : {0, 5, 7, 8, 16, -1}) EXPECT_FALSE(Graphics::IsSurfaceFormatSupported(f)) << f;
}

TEST(GLDevice, EveryBuiltinProgramLinks) {
    KN_REQUIRE_GL();
    // The number of variants in each family: the last family has 16, so its highest variant is 15,
    // and 28 programs are checked in total.
    const int sizes[4] = {4, 4, 4, 16};
    for (int fam = 0; fam < 4; ++fam)
        for (int v = 0; v < sizes[fam]; ++v) {
            int h = Graphics::GetBuiltinProgram(fam, v);
            // Fatal, because the handle is used for the lookup below and the record found is then
            // dereferenced.
            ASSERT_GE(h, 0) << fam << "/" << v;
            CShaderProgram* p = Graphics::GetProgram(h);
            ASSERT_NE(p, nullptr);
            EXPECT_GE(p->program, 0);
            EXPECT_GE(p->aPosition, 0);
            EXPECT_GE(p->uMatrices, 0);
        }
}

TEST(GLDevice, ColourQuadsBatchAndReadBackTopRowFirst) {
    KN_REQUIRE_GL();
    WindowFrame();
    Graphics::Clear(kBlack, 0, 3, 1.0f);
    int drawsBefore = Graphics::GetBatchStats().draws;
    // The right and bottom edges are exclusive: this quad fills columns 2 to 5 and rows 1 to 2.
    // That is why (5, 2) is red below while (6, 2) and (2, 3) are still black.
    ColourQuad(2, 1, 6, 3, kRed);
    ColourQuad(8, 10, 10, 12, kGreen);
    Graphics::Flush();
    EXPECT_EQ(Graphics::GetBatchStats().draws, drawsBefore + 1);  // one draw for both
    Pixels px = ReadWindow(12, 13);
    EXPECT_EQ(px(2, 1), kRed);
    EXPECT_EQ(px(5, 2), kRed);
    EXPECT_EQ(px(6, 2), kBlack);
    EXPECT_EQ(px(2, 0), kBlack);
    EXPECT_EQ(px(2, 3), kBlack);
    EXPECT_EQ(px(8, 10), kGreen);
    EXPECT_EQ(px(9, 11), kGreen);
    EXPECT_EQ(px(9, 12), kBlack);
    // A two-row read of the same spot gives the upper row first.
    int fmt = 0;
    // One column, rows 0 and 1 at x 2: row 0 lies just above the red quad and row 1 is its first
    // row, so a flipped read would swap the two colours.
    uint8_t* two = Graphics::ReadScreenPixels(2, 0, 1, 2, &fmt);
    EXPECT_EQ(PixelAt(two, 1, 0, 0), kBlack);
    EXPECT_EQ(PixelAt(two, 1, 0, 1), kRed);
    KN_FREE(two);
}

TEST(GLDevice, OneLongListDrawsEveryPrimitive) {
    KN_REQUIRE_GL();
    // One request of a one-pixel quad per window pixel (far more vertices
    // than the driver gets in one call) and one of a point per pixel, each
    // pixel its own colour: every primitive lands where and in the colour it
    // was written.
    const int side = kWidth, n = kWidth * kHeight;
    // Puts x in the red byte, y in green and the salt in blue. Coordinates have to stay below 64,
    // or x * 4 would run over into the next byte. The salts are 160 for quads and 40 for points,
    // so pixels left from the first pass would not match in the second.
    auto colour = [](int x, int y, int salt) {
        return 0xff000000u | uint32_t(x * 4) | uint32_t(y * 4) << 8 | uint32_t(salt) << 16;
    };
    for (int kind : {4, 1}) {
        SCOPED_TRACE(kind);
        WindowFrame();
        Graphics::Clear(kBlack, 0, 3, 1.0f);
        const int per = kind == 4 ? 6 : 1;
        const int draws = Graphics::GetBatchStats().draws;
        // Reserves room for the whole list in the batch and returns a pointer to fill; the
        // vertices are drawn at the Flush below.
        auto* v = static_cast<Vertex_PosColour*>(Graphics::AllocVerts(kind, nullptr, KN_VF_POSCOLOUR, n * per));
        ASSERT_NE(v, nullptr);
        for (int i = 0; i < n; ++i) {
            const float x = float(i % side), y = float(i / side);
            const uint32_t c = colour(i % side, i / side, kind * 40);
            if (kind == 4) {
                // A quad from (x, y) to (x + 1, y + 1) contains the centre of one pixel, so
                // neighbours neither overlap nor leave gaps.
                const float x1 = x + 1, y1 = y + 1;
                const Vertex_PosColour q[6] = {{x, y, 0, c}, {x1, y, 0, c}, {x1, y1, 0, c},
                                               {x1, y1, 0, c}, {x, y1, 0, c}, {x, y, 0, c}};
                std::memcpy(v + i * 6, q, sizeof q);
            } else {
                // A point is placed at the pixel's centre; on the corner, rounding could move it
                // to a neighbour.
                v[i] = {x + 0.5f, y + 0.5f, 0, c};
            }
        }
        Graphics::Flush();
        // The counter goes up by one for the whole list, even though the vertices reach the driver
        // in several calls.
        EXPECT_EQ(Graphics::GetBatchStats().draws, draws + 1);
        Pixels px = ReadWindow(kWidth, kHeight);
        // Counts the mismatches over the whole window but prints just the first three, so a broken
        // run does not flood the log.
        int wrong = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < side; ++x)
                if (px(x, y) != colour(x, y, kind * 40) && wrong++ < 3)
                    ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << px(x, y);
        EXPECT_EQ(wrong, 0);
    }
}

TEST(GLDevice, ClearByQuadKeepsMatricesAndShader) {
    KN_REQUIRE_GL();
    WindowFrame();
    float before[16];
    Graphics::GetMatrix(1, before);
    // In this mode the clear is itself a draw with its own set-up, so whatever it changes has to
    // be put back afterwards.
    Graphics::SetClearByQuad(true);
    Graphics::Clear(kBlue, 0, 1, 1.0f);
    Graphics::SetClearByQuad(false);
    float after[16];
    Graphics::GetMatrix(1, after);
    // The matrix must be the same bit for bit, which it is when it is saved and restored and need
    // not be when it is computed anew.
    EXPECT_EQ(std::memcmp(before, after, sizeof(before)), 0);
    EXPECT_EQ(Graphics::GetCurrentShader(), nullptr);
    // A quad drawn after the clear shows that the projection still works, not just that the matrix
    // reads back equal.
    ColourQuad(0, 0, 1, 1, kRed);
    Graphics::Flush();
    Pixels px = ReadWindow(kWidth, kHeight);
    EXPECT_EQ(px(0, 0), kRed);
    EXPECT_EQ(px(1, 0), kBlue);
    // The far corner shows that the clearing quad reaches the whole window.
    EXPECT_EQ(px(kWidth - 1, kHeight - 1), kBlue);
}

TEST(GLDevice, TexturedQuadSamplesExactTexels) {
    KN_REQUIRE_GL();
    WindowFrame();
    Graphics::Clear(kBlack, 0, 3, 1.0f);
    // Two rows of two texels, top row first: red and green above blue and white.
    const uint32_t texels[4] = {kRed, kGreen, kBlue, kWhite};
    DeviceTextureInfo info;
    CDeviceTexture* t = Graphics::CreateTextureFromPixels(texels, sizeof(texels), 2, 2, &info, 6);
    EXPECT_EQ(info.width, 2);
    EXPECT_EQ(info.bitsPerPixel, 32);
    Graphics::SetSamplerState(0, 0, 0);  // point sampling
    Graphics::SetSamplerState(0, 1, 0);
    // Two texels stretched over four pixels give each texel a block of 2 by 2. Filtering between
    // texels would mix colours at the inner edges, hence the point sampling.
    TexturedQuad(t, 0, 0, 4, 4, kWhite);
    // Vertex colour modulates the texel.
    TexturedQuad(t, 4, 0, 8, 4, 0xff00ffffu);  // yellow x texels
    Graphics::Flush();
    Pixels px = ReadWindow(8, 4);
    EXPECT_EQ(px(0, 0), kRed);
    EXPECT_EQ(px(1, 1), kRed);
    EXPECT_EQ(px(3, 0), kGreen);
    EXPECT_EQ(px(0, 3), kBlue);
    EXPECT_EQ(px(3, 3), kWhite);
    EXPECT_EQ(px(4, 0), kRed);
    EXPECT_EQ(px(6, 0), kGreen);
    EXPECT_EQ(px(4, 3), kBlack);          // blue x yellow
    EXPECT_EQ(px(7, 3), 0xff00ffffu);     // white x yellow
    // Sampler state outlasts the test, so stage 0 goes back to the value 1 for those that follow.
    Graphics::SetSamplerState(0, 0, 1);
    Graphics::SetSamplerState(0, 1, 1);
    Graphics::FreeTexture(t);
}

TEST(GLDevice, JoinedStripsDrawOnlyTheirOwnQuads) {
    KN_REQUIRE_GL();
    WindowFrame();
    Graphics::Clear(kBlack, 0, 3, 1.0f);
    int drawsBefore = Graphics::GetBatchStats().draws;
    // Adds one quad as a strip of its own, with vertices in the order top left, top right, bottom
    // left, bottom right, so that its two triangles share the diagonal.
    auto strip = [](float x0, float y0, float x1, float y1, uint32_t c) {
        auto* v = static_cast<Vertex_PosColour*>(Graphics::AllocVerts(5, nullptr, KN_VF_POSCOLOUR, 4));
        v[0] = {x0, y0, 0, c};
        v[1] = {x1, y0, 0, c};
        v[2] = {x0, y1, 0, c};
        v[3] = {x1, y1, 0, c};
    };
    strip(0, 0, 4, 4, kRed);
    strip(10, 10, 14, 14, kGreen);
    // A 3-vertex strip makes the next join start at an odd count.
    auto* tri = static_cast<Vertex_PosColour*>(Graphics::AllocVerts(5, nullptr, KN_VF_POSCOLOUR, 3));
    tri[0] = {20, 0, 0, kBlue};
    tri[1] = {24, 0, 0, kBlue};
    tri[2] = {20, 4, 0, kBlue};
    strip(30, 0, 34, 4, kWhite);
    Graphics::Flush();
    // One draw for the four strips means they were joined into a single one. The joins must not
    // show, which the scan below checks.
    EXPECT_EQ(Graphics::GetBatchStats().draws, drawsBefore + 1);
    Pixels px = ReadWindow(36, 16);
    EXPECT_EQ(px(1, 1), kRed);
    EXPECT_EQ(px(12, 12), kGreen);
    EXPECT_EQ(px(20, 0), kBlue);
    EXPECT_EQ(px(32, 2), kWhite);
    // Nothing between the pieces.
    for (int x = 0; x < 36; ++x)
        for (int y = 0; y < 16; ++y) {
            // The triangle's whole bounding box counts as inside, because its slanted edge leaves
            // part of that box black.
            bool inside = (x < 4 && y < 4) || (x >= 10 && x < 14 && y >= 10 && y < 14) ||
                          (x >= 20 && x < 24 && y < 4) || (x >= 30 && x < 34 && y < 4);
            if (!inside) {
                EXPECT_EQ(px(x, y), kBlack) << x << "," << y;
            }
        }
}

TEST(GLDevice, SurfaceTargetDrawsAndReadsBackInGLRowOrder) {
    KN_REQUIRE_GL();
    CDeviceTexture* s = Graphics::AllocateTexture(8, 8, 1, KN_ALLOC_RENDERTARGET | KN_ALLOC_DEPTH, 6);
    ASSERT_GE(s->framebuffer, 0);
    ASSERT_GE(s->depthStencilRB, 0);
    // The push saves the window target before the surface replaces it; the pop below brings it
    // back.
    ASSERT_TRUE(Graphics::PushRenderTarget());
    ASSERT_TRUE(Graphics::SetRenderTarget(0, s));
    // The sign is -1 while a surface is the target and 1 for the window.
    EXPECT_EQ(g_VerticalSign, -1);
    EXPECT_EQ(Graphics::GetRenderTargetDepth(), 1);
    // Target slot 9 is out of range and must be refused without disturbing the surface already
    // set.
    EXPECT_FALSE(Graphics::SetRenderTarget(9, s));
    Graphics::SetViewport(0, 0, 8, 8);
    PixelProjection(8, 8, true);
    Graphics::Clear(kBlue, 0, 3, 1.0f);
    // Not flushed by hand: the read below has to draw the waiting quad first, or it would find
    // blue in row 0.
    ColourQuad(0, 0, 8, 2, kRed);  // the top two rows
    // Reading the current target while it is a surface also gives top first.
    int fmt = 0;
    uint8_t* cur = Graphics::ReadScreenPixels(0, 0, 1, 8, &fmt);
    EXPECT_EQ(PixelAt(cur, 1, 0, 0), kRed);
    EXPECT_EQ(PixelAt(cur, 1, 0, 7), kBlue);
    KN_FREE(cur);
    ASSERT_TRUE(Graphics::PopRenderTarget());
    EXPECT_EQ(g_VerticalSign, 1);
    // The single saved target is used up, so a second pop has nothing to restore and says so.
    EXPECT_FALSE(Graphics::PopRenderTarget());
    WindowFrame();

    Pixels rows(Graphics::ReadSurfacePixels(s, 0, 0, 8, 8), 8);
    EXPECT_EQ(rows(0, 0), kRed);
    EXPECT_EQ(rows(7, 1), kRed);
    EXPECT_EQ(rows(0, 2), kBlue);
    EXPECT_EQ(rows(7, 7), kBlue);
    // The surface and texture read paths must give the same 256 bytes, row order included.
    Pixels viaTexture(Graphics::ReadTexturePixels(s, 0, 0, 8, 8), 8);
    EXPECT_EQ(std::memcmp(rows.p, viaTexture.p, 8 * 8 * 4), 0);
    // Partly outside: what lies outside reads as zero; absurd sizes give nothing.
    Pixels edge(Graphics::ReadSurfacePixels(s, 6, 6, 4, 4), 4);
    // The read starts at (6, 6) in an 8 by 8 surface, so its columns and rows 0 and 1 lie inside
    // and 2 and 3 outside.
    EXPECT_EQ(edge(0, 0), kBlue);
    EXPECT_EQ(edge(1, 1), kBlue);
    EXPECT_EQ(edge(2, 0), 0u);
    EXPECT_EQ(edge(3, 3), 0u);
    // An unreasonable size, like an empty one on the next line, gives null instead of a buffer.
    EXPECT_EQ(Graphics::ReadSurfacePixels(s, 0, 0, 100000, 100000), nullptr);
    EXPECT_EQ(Graphics::ReadSurfacePixels(s, 0, 0, 0, 4), nullptr);

    // Copy the red band into the middle of a second surface.
    CDeviceTexture* d = Graphics::AllocateTexture(8, 8, 1, KN_ALLOC_RENDERTARGET, 6);
    // The destination comes first. Copying 4 by 2 pixels to (2, 3) fills columns 2 to 5 and rows 3
    // to 4, so the checks below look at both corners and just past three of the edges.
    Graphics::BlitSurface(d, 2, 3, s, 0, 0, 4, 2);
    Pixels out(Graphics::ReadSurfacePixels(d, 0, 0, 8, 8), 8);
    EXPECT_EQ(out(2, 3), kRed);
    EXPECT_EQ(out(5, 4), kRed);
    EXPECT_EQ(out(1, 3), 0u);  // a new surface starts cleared to transparent black
    EXPECT_EQ(out(2, 5), 0u);
    EXPECT_EQ(out(6, 3), 0u);
    // The window target and its viewport are back.
    EXPECT_EQ(g_VerticalSign, 1);
    Graphics::FreeTexture(d);
    Graphics::FreeTexture(s);
}

TEST(GLDevice, StencilWrapOperationsWrap) {
    KN_REQUIRE_GL();
    CDeviceTexture* s = Graphics::AllocateTexture(4, 4, 1, KN_ALLOC_RENDERTARGET | KN_ALLOC_DEPTH, 6);
    ASSERT_TRUE(Graphics::PushRenderTarget());
    ASSERT_TRUE(Graphics::SetRenderTarget(0, s));
    Graphics::SetViewport(0, 0, 4, 4);
    PixelProjection(4, 4, true);
    // Stencil starts at 255, the largest 8-bit value, so a single increment tells wrapping and
    // saturating apart.
    Graphics::Clear(kBlack, 255, 3, 1.0f);
    // Pass 1: increment with wrap-around over the left half (255 -> 0) and
    // saturating increment over the right half (stays 255).
    Graphics::SetRenderState(25, 1);
    Graphics::SetRenderState(32, 0xff);
    Graphics::SetRenderState(31, 0xff);
    Graphics::SetRenderState(29, 8);
    Graphics::SetRenderState(26, 1);
    Graphics::SetRenderState(27, 1);
    // Keeps the first pass from writing colour: the white quads touch the stencil alone, and the
    // right half is still black at the end.
    Graphics::SetRenderState(24, 0);
    Graphics::SetRenderState(28, 7);
    ColourQuad(0, 0, 2, 4, kWhite);
    Graphics::Flush();
    // The left quad has already been flushed, so this switch from the wrapping to the saturating
    // increment applies to the right half alone.
    Graphics::SetRenderState(28, 4);
    ColourQuad(2, 0, 4, 4, kWhite);
    Graphics::Flush();
    // Pass 2: red where the stencil is 0.
    Graphics::SetRenderState(24, 15);
    Graphics::SetRenderState(28, 1);
    Graphics::SetRenderState(30, 0);
    Graphics::SetRenderState(29, 3);
    ColourQuad(0, 0, 4, 4, kRed);
    Graphics::Flush();
    // Later tests share the device, so the comparison and the stencil switch are put back.
    Graphics::SetRenderState(29, 8);
    Graphics::SetRenderState(25, 0);
    Graphics::PopRenderTarget();
    WindowFrame();
    Pixels px(Graphics::ReadSurfacePixels(s, 0, 0, 4, 4), 4);
    EXPECT_EQ(px(0, 0), kRed);    // wrapped to 0
    EXPECT_EQ(px(1, 3), kRed);
    EXPECT_EQ(px(2, 0), kBlack);  // saturated at 255
    EXPECT_EQ(px(3, 3), kBlack);
    Graphics::FreeTexture(s);
}

TEST(GLDevice, VertexBufferObjectDraws) {
    KN_REQUIRE_GL();
    WindowFrame();
    Graphics::Clear(kBlack, 0, 3, 1.0f);
    // Two triangles that cover columns and rows 0 to 2, so (3, 3) stays black.
    Vertex_PosColour v[6] = {{0, 0, 0, kGreen}, {3, 0, 0, kGreen}, {3, 3, 0, kGreen},
                             {3, 3, 0, kGreen}, {0, 3, 0, kGreen}, {0, 0, 0, kGreen}};
    CVertexBufferObject vbo;
    ASSERT_TRUE(vbo.Create(KN_VF_POSCOLOUR, 6, 0));
    vbo.Upload(v, sizeof(v));
    EXPECT_TRUE(vbo.IsValid());
    Graphics::SubmitVertexBuffer(4, 0, KN_VF_POSCOLOUR, nullptr, &vbo);  // nothing for no vertices
    Graphics::DrawVertexBufferObject(4, 6, KN_VF_POSCOLOUR, nullptr, &vbo);
    Pixels px = ReadWindow(4, 4);
    EXPECT_EQ(px(0, 0), kGreen);
    EXPECT_EQ(px(2, 2), kGreen);
    EXPECT_EQ(px(3, 3), kBlack);
    vbo.Delete();
    EXPECT_FALSE(vbo.IsValid());
}

namespace {
// Passes on no colour, so what a pixel shader draws with it depends on uniforms alone.
const char* kVS = "#version 120\nuniform mat4 kn_Matrices[5];\nattribute vec3 in_Position;\n"
                  "void main() { gl_Position = kn_Matrices[4] * vec4(in_Position, 1.0); }\n";
// Uses the first and the last array element, because a compiler may drop or shorten a uniform
// array that is not used. The elements are zero after linking, so they add nothing to u_col until
// they are set.
const char* kFlatPS = "#version 120\nuniform vec4 u_col;\nuniform vec2 u_arr[4];\n"
                      "void main() { gl_FragColor = u_col + vec4(u_arr[0].x + u_arr[3].y, 0.0, 0.0, 0.0); }\n";
}  // namespace

TEST(GLShaders, BrokenShadersPrintTheLogAndFailCleanly) {
    KN_REQUIRE_GL();
    // Each case names the stage that must be reported and the text that must be printed. In the
    // third both sources compile, but the vertex shader has no main, so the failure comes at
    // linking and is reported as stage 0.
    struct Case {
        const char* vs;
        const char* ps;
        int stage;
        const char* printed;
    } cases[] = {
        {"#version 120\nvoid main( { gl_Position = vec4(0.0); }\n", kFlatPS, 0, "Error compiling shader:"},
        {kVS, "#version 120\nvoid main() { gl_FragColor = undefined_thing; }\n", 1, "Error compiling shader:"},
        {"#version 120\nvoid helper() {}\n", kFlatPS, 0, "Error linking program:"},
    };
    // Taken before the failing loads and compared after them: a program that fails must not stay
    // in the count.
    int before = Graphics::GetProgramCount();
    for (const Case& c : cases) {
        CapturingConsole con;
        GLShaderRecord r;
        r.vertexSource = c.vs;
        r.pixelSource = c.ps;
        // Starts outside the valid stages, so that a reported 0 must have been written by the
        // load.
        r.failingStage = -1;
        EXPECT_FALSE(Graphics::ShaderLoad(&r));
        EXPECT_EQ(r.program, -1);
        EXPECT_EQ(r.failingStage, c.stage);
        ASSERT_NE(r.errorText, nullptr);
        EXPECT_GT(std::strlen(r.errorText), 0u);
        EXPECT_NE(con.text.find(c.printed), std::string::npos) << con.text;
        EXPECT_NE(con.text.find("Copying error"), std::string::npos);
        // The error text is allocated by the load and belongs to the caller, who frees it.
        KN_FREE(r.errorText);
    }
    // A missing source fails without touching GL.
    GLShaderRecord empty;
    empty.vertexSource = "";
    empty.pixelSource = kFlatPS;
    EXPECT_FALSE(Graphics::ShaderLoad(&empty));
    EXPECT_EQ(Graphics::GetProgramCount(), before);

    // Drawing with the failed record falls back to the built-in programs.
    GLShaderRecord bad;
    bad.vertexSource = "#version 120\nvoid helper() {}\n";
    bad.pixelSource = kFlatPS;
    {
        // Catches the expected error text so that it does not appear in the test's own output.
        CapturingConsole quiet;
        EXPECT_FALSE(Graphics::ShaderLoad(&bad));
    }
    WindowFrame();
    Graphics::Clear(kBlack, 0, 3, 1.0f);
    Graphics::ShaderSelect(&bad);
    EXPECT_FALSE(Graphics::ShaderSetUniformF(0, 1, 1, 0, 0, 0));
    ColourQuad(0, 0, 2, 2, kRed);
    // Deselected before the flush: the quad was queued while the failed record was selected, so
    // this covers the fallback for that batch.
    Graphics::ShaderSelect(nullptr);
    Graphics::Flush();
    Pixels px = ReadWindow(2, 2);
    EXPECT_EQ(px(1, 1), kRed);
    KN_FREE(bad.errorText);
}

TEST(GLShaders, UserShaderUniformsAndSwitchTiming) {
    KN_REQUIRE_GL();
    GLShaderRecord r;
    r.vertexSource = kVS;
    r.pixelSource = kFlatPS;
    ASSERT_TRUE(Graphics::ShaderLoad(&r)) << (r.errorText ? r.errorText : "");
    EXPECT_GE(r.uMatrices, 0);
    EXPECT_EQ(r.baseTextureStage, -1);
    // The returned handle is an index into the program's uniform table, not the OpenGL location;
    // see the lookup of uniforms[arr] further down.
    int col = Graphics::ShaderGetUniform(&r, "u_col");
    int arr = Graphics::ShaderGetUniform(&r, "u_arr");
    ASSERT_GE(col, 0);
    ASSERT_GE(arr, 0);
    EXPECT_EQ(Graphics::ShaderGetUniform(&r, "nope"), -1);

    WindowFrame();
    Graphics::Clear(kBlack, 0, 3, 1.0f);
    ColourQuad(0, 0, 2, 2, kRed);  // queued before the switch: built-in program
    // The red quad is still waiting here. The switch must not change the program it was queued
    // for.
    Graphics::ShaderSelect(&r);
    EXPECT_TRUE(Graphics::ShaderSetUniformF(col, 4, 0, 1, 0, 1));
    ColourQuad(2, 0, 4, 2, kWhite);  // drawn with the user shader: green
    // Draws the green quad before the uniform changes below.
    Graphics::Flush();
    EXPECT_TRUE(Graphics::ShaderSetUniformF(col, 4, 0, 0, 1, 1));
    ColourQuad(4, 0, 6, 2, kWhite);  // blue; the green quad keeps its value
    Graphics::ShaderSelect(nullptr);
    ColourQuad(6, 0, 8, 2, kWhite);
    Graphics::Flush();
    Pixels px = ReadWindow(8, 2);
    EXPECT_EQ(px(1, 1), kRed);
    EXPECT_EQ(px(3, 1), kGreen);
    EXPECT_EQ(px(5, 1), kBlue);
    EXPECT_EQ(px(7, 1), kWhite);

    // Array setters: 5 floats into vec2[4] send 3 elements; 9 is too many.
    Graphics::ShaderSelect(&r);
    CShaderProgram* p = Graphics::GetProgram(r.program);
    // The recorded calls carry the OpenGL location, so it is needed to find them.
    int loc = p->uniforms[arr].location;
    std::string raised;
    // The hook is a lambda without captures and cannot see the local string, so it goes through
    // this static pointer.
    static std::string* s_raised;
    s_raised = &raised;
    GraphicsCoreHooks hooks;
    hooks.raiseError = [](const char* m) { *s_raised = m; };
    Graphics::SetCoreHooks(hooks);
    {
        // While this object lives, OpenGL calls are recorded as text, so the checks can count
        // calls and read their arguments.
        glrec::RecordScope rec;
        const float five[5] = {1, 2, 3, 4, 5};
        // Five floats fill two and a half vec2 elements, rounded up to the 3 that the recorded
        // call must show.
        EXPECT_TRUE(Graphics::ShaderSetUniformFArray(arr, 5, five));
        const std::string l = std::to_string(loc);
        EXPECT_EQ(rec.Count("Uniform2fv(" + l + ",3,"), 1);
        EXPECT_TRUE(Graphics::ShaderSetUniformF(col, 4, 1, 2, 3, 4));
        EXPECT_EQ(rec.Count("Uniform4fv"), 1);
        EXPECT_TRUE(Graphics::ShaderSetUniformF(arr, 4, 1, 2, 3, 4));  // capped at 2 components
        EXPECT_EQ(rec.Count("Uniform2fv(" + l + ",1,"), 1);
        const float nine[9] = {};
        // Nine floats need 5 elements and the array has 4, so the call is refused and the message
        // goes to the hook.
        EXPECT_FALSE(Graphics::ShaderSetUniformFArray(arr, 9, nine));
        EXPECT_EQ(raised, "shader_set_uniform_f_array: Array too large for shader");
        // Handles below zero or past the table are refused rather than used as an index.
        EXPECT_FALSE(Graphics::ShaderSetUniformF(-1, 1, 0, 0, 0, 0));
        EXPECT_FALSE(Graphics::ShaderSetUniformF(999, 1, 0, 0, 0, 0));
    }
    // Put back before raised goes out of scope, as the hook would otherwise write to a string that
    // is gone.
    Graphics::SetCoreHooks(GraphicsCoreHooks());
    Graphics::ShaderSelect(nullptr);
    Graphics::Flush();
    Graphics::ForgetGLBindings();
}

TEST(GLShaders, SamplerStagesFollowBaseTexture) {
    KN_REQUIRE_GL();
    const char* vs = "#version 120\nattribute vec3 in_Position;\nattribute vec2 in_TextureCoord;\n"
                     "varying vec2 t;\nvoid main() { t = in_TextureCoord; gl_Position = vec4(in_Position, 1.0); }\n";
    const char* withBase = "#version 120\nuniform sampler2D kn_BaseTexture;\nuniform sampler2D u_second;\n"
                           "varying vec2 t;\nvoid main() { gl_FragColor = texture2D(kn_BaseTexture, t) + "
                           "texture2D(u_second, t); }\n";
    const char* withoutBase = "#version 120\nuniform sampler2D u_second;\nvarying vec2 t;\n"
                              "void main() { gl_FragColor = texture2D(u_second, t); }\n";
    GLShaderRecord a, b;
    a.vertexSource = b.vertexSource = vs;
    a.pixelSource = withBase;
    b.pixelSource = withoutBase;
    // Names may be listed that the shader does not declare; they still take a place in the tables,
    // so the count below is 5.
    const char* names[] = {"in_Position", "in_Colour", "in_Colour1", "in_TextureCoord", "in_Other"};
    b.attributeNames = names;
    b.attributeCount = 5;
    ASSERT_TRUE(Graphics::ShaderLoad(&a));
    ASSERT_TRUE(Graphics::ShaderLoad(&b));
    // The base texture takes stage 0 and pushes u_second to 1. Without a base texture the first
    // sampler found gets stage 0 and the base stage is -1.
    EXPECT_EQ(a.baseTextureStage, 0);
    EXPECT_EQ(Graphics::ShaderGetSamplerIndex(&a, "u_second"), 1);
    EXPECT_EQ(b.baseTextureStage, -1);
    EXPECT_EQ(Graphics::ShaderGetSamplerIndex(&b, "u_second"), 0);
    CShaderProgram* p = Graphics::GetProgram(b.program);
    ASSERT_EQ(p->attribCount, 5);
    // Usage and index are read as pairs: in_Colour is (2, 0) and in_Colour1 is (2, 1). A name that
    // fits no known kind, such as in_Other, counts as a further texture coordinate, (4, 1).
    const int usages[5] = {1, 2, 2, 4, 4}, indices[5] = {0, 0, 1, 0, 1};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(p->attribUsages[i], usages[i]) << i;
        EXPECT_EQ(p->attribUsageIndices[i], indices[i]) << i;
    }
}

TEST(GLTextures, ImagesUploadLazilyByKind) {
    KN_REQUIRE_GL();
    // "RAW " dump, 3 x 1 RGBA.
    const uint8_t raw[] = {'R', 'A', 'W', ' ', 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                           255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255};
    // Allocated with KN_ALLOC because the texture takes over the bytes and frees them in
    // FreeTexture.
    uint8_t* data = static_cast<uint8_t*>(KN_ALLOC(sizeof(raw)));
    std::memcpy(data, raw, sizeof(raw));
    DeviceTextureInfo info;
    CDeviceTexture* t = Graphics::CreateTextureFromImage(data, sizeof(raw), &info, 6, true);
    EXPECT_EQ(info.width, 3);
    EXPECT_EQ(info.height, 1);
    EXPECT_EQ(info.bitsPerPixel, 32);
    // Creation reads just the size from the header; -1 means that there is no OpenGL texture yet.
    EXPECT_EQ(t->glTexture, -1);
    EXPECT_EQ(Graphics::GetTextureList(), t);
    // Read back without GL while not resident.
    uint8_t* px = Graphics::ReadTexturePixels(t, 1, 0, 1, 1);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(PixelAt(px, 1, 0, 0), kGreen);
    KN_FREE(px);
    // Forces the upload that a first draw would otherwise cause. Width 3 is not a power of two,
    // hence the KN_TEX_NPOT flag checked below.
    Graphics::PrefetchTexture(t);
    EXPECT_GE(t->glTexture, 0);
    EXPECT_TRUE(t->flags & KN_TEX_RESIDENT);
    EXPECT_TRUE(t->flags & KN_TEX_NPOT);
    WindowFrame();
    Graphics::Clear(kBlack, 0, 3, 1.0f);
    Graphics::SetSamplerState(0, 0, 0);
    Graphics::SetSamplerState(0, 1, 0);
    TexturedQuad(t, 0, 0, 6, 2, kWhite);
    Graphics::Flush();
    Pixels out = ReadWindow(6, 2);
    EXPECT_EQ(out(0, 0), kRed);
    EXPECT_EQ(out(3, 1), kGreen);
    EXPECT_EQ(out(5, 0), kBlue);
    Graphics::SetSamplerState(0, 0, 1);
    Graphics::SetSamplerState(0, 1, 1);
    // Drops the OpenGL texture while the texture object itself lives on until FreeTexture.
    Graphics::FlushTexture(t);
    EXPECT_EQ(t->glTexture, -1);
    EXPECT_FALSE(t->flags & KN_TEX_RESIDENT);
    Graphics::FreeTexture(t);  // frees the image bytes too
    // The list must be empty again, so a listed texture left behind by another test would fail
    // here.
    EXPECT_EQ(Graphics::GetTextureList(), nullptr);

    // A truncated dump is refused instead of read past its end.
    const uint8_t shortRaw[] = {'R', 'A', 'W', ' ', 64, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    data = static_cast<uint8_t*>(KN_ALLOC(sizeof(shortRaw)));
    std::memcpy(data, shortRaw, sizeof(shortRaw));
    // The header promises 64 by 64 pixels, 16384 bytes, but 4 follow. Creation still succeeds,
    // because the length is checked when the pixels are needed.
    t = Graphics::CreateTextureFromImage(data, sizeof(shortRaw), &info, 6, true);
    {
        CapturingConsole con;
        Graphics::PrefetchTexture(t);
        EXPECT_NE(con.text.find("truncated"), std::string::npos);
    }
    EXPECT_EQ(t->glTexture, -1);
    Graphics::FreeTexture(t);
}

TEST(GLFrame, StartFrameTwiceCountsOnce) {
    KN_REQUIRE_GL();
    int before = g_FrameCount;
    Graphics::StartFrame();
    Graphics::StartFrame();
    EXPECT_TRUE(Graphics::IsInFrame());
    // Checked before EndFrame, so the frame is counted at its start. The second start falls in the
    // open frame and adds nothing, and neither does the extra end below.
    EXPECT_EQ(g_FrameCount, before + 1);
    Graphics::EndFrame();
    EXPECT_FALSE(Graphics::IsInFrame());
    Graphics::EndFrame();
    EXPECT_EQ(g_FrameCount, before + 1);
}

TEST(GLShaders, CustomFormatPairsElementsWithNamedAttributes) {
    KN_REQUIRE_GL();
    // Offset, type and usage of each element: two floats at 0, then colours at 8 and 12, which
    // gives the stride of 16. Both colours have usage 2, so their order alone tells them apart.
    static const GLVertexElement elems[] = {{0, 2, 1}, {8, 5, 2}, {12, 5, 2}};
    // Static, because the hook below is a lambda without captures and has to reach it.
    static GLVertexFormat fmt;
    fmt.elementCount = 3;
    fmt.elements = elems;
    fmt.stride = 16;
    Graphics::BuildVertexFormatAttributes(&fmt);
    GraphicsCoreHooks hooks;
    hooks.findVertexFormat = [](int id) -> const GLVertexFormat* { return id == (KN_VF_CUSTOM_BIT | 5) ? &fmt : nullptr; };
    Graphics::SetCoreHooks(hooks);
    GLShaderRecord r;
    // The small share of in_Colour keeps that attribute in use; a linker may remove one that has
    // no effect, and the pairing would then go untested.
    r.vertexSource = "#version 120\nuniform mat4 kn_Matrices[5];\nattribute vec2 in_Position;\n"
                     "attribute vec4 in_Colour;\nattribute vec4 in_Colour1;\nvarying vec4 c;\n"
                     "void main() { c = in_Colour1 + in_Colour * 0.001; "
                     "gl_Position = kn_Matrices[4] * vec4(in_Position, 0.0, 1.0); }\n";
    r.pixelSource = "#version 120\nvarying vec4 c;\nvoid main() { gl_FragColor = c; }\n";
    const char* names[] = {"in_Position", "in_Colour", "in_Colour1"};
    r.attributeNames = names;
    r.attributeCount = 3;
    ASSERT_TRUE(Graphics::ShaderLoad(&r)) << (r.errorText ? r.errorText : "");
    WindowFrame();
    Graphics::Clear(kBlack, 0, 3, 1.0f);
    Graphics::ShaderSelect(&r);
    // Must match the elements above byte for byte: 8 bytes of position and two 4-byte colours.
    struct V { float x, y; uint32_t c0, c1; };
    auto* v = static_cast<V*>(Graphics::AllocVerts(4, nullptr, KN_VF_CUSTOM_BIT | 5, 6));
    const float q[6][2] = {{0, 0}, {3, 0}, {3, 3}, {3, 3}, {0, 3}, {0, 0}};
    // The first colour is black and the second green, so swapped attributes would show as nearly
    // black.
    for (int i = 0; i < 6; ++i) v[i] = {q[i][0], q[i][1], 0xff000000u, kGreen};
    Graphics::ShaderSelect(nullptr);
    Graphics::Flush();
    Pixels px = ReadWindow(4, 4);
    EXPECT_EQ(px(1, 1), kGreen);  // the second colour element feeds in_Colour1
    EXPECT_EQ(px(3, 3), kBlack);
    // The hook hands out fmt, so it is removed before the format's attributes are freed.
    Graphics::SetCoreHooks(GraphicsCoreHooks());
    Graphics::FreeVertexFormatAttributes(&fmt);
}

TEST(GLDevice, BuiltinVariantsLightFogAndAlphaTest) {
    KN_REQUIRE_GL();
    WindowFrame();
    Graphics::Clear(kBlack, 0, 3, 1.0f);
    // Lit: a red directional light shining along +z onto a quad facing -z.
    Graphics::SetAmbientLight(0x000000);
    Graphics::SetDirectionalLight(0, 0x0000ff, 0, 0, 1);
    Graphics::EnableLight(0, true);
    Graphics::SetRenderState(21, 1);
    auto* v = static_cast<Vertex_PosNormalColourUV*>(Graphics::AllocVerts(4, nullptr, KN_VF_POSNORMALCOLOURUV, 6));
    const float q[6][2] = {{0, 0}, {2, 0}, {2, 2}, {2, 2}, {0, 2}, {0, 0}};
    // The normal (0, 0, -1) points straight against the light's direction, which gives full
    // strength: red light on white stays red.
    for (int i = 0; i < 6; ++i) v[i] = {q[i][0], q[i][1], 0, 0, 0, -1, kWhite, 0, 0};
    Graphics::Flush();
    Graphics::SetRenderState(21, 0);
    Graphics::EnableLight(0, false);

    // Fog: fully fogged from z 0 on (start -1, end 0), green fog over a red quad.
    const float start = -1.f, end = 0.f;
    int sb, eb;
    // Render states take integers, so the floats are passed as their bit patterns.
    std::memcpy(&sb, &start, 4);
    std::memcpy(&eb, &end, 4);
    Graphics::SetRenderState(13, 1);
    Graphics::SetRenderState(17, sb);
    Graphics::SetRenderState(18, eb);
    Graphics::SetRenderState(15, 0x00ff00);
    // At z 0 the share of the quad's own colour is (end - z) / (end - start) = 0 / 1 = 0, so the
    // pixel must be pure fog green.
    ColourQuad(2, 0, 4, 2, kRed);
    Graphics::Flush();
    Graphics::SetRenderState(13, 0);

    // Alpha test: alpha 0x40 at or below the reference 0x80 is discarded.
    Graphics::SetRenderState(5, 1);
    Graphics::SetRenderState(10, 0x80);
    ColourQuad(4, 0, 6, 2, 0x400000ffu);
    ColourQuad(6, 0, 8, 2, 0xc00000ffu);
    Graphics::Flush();
    Graphics::SetRenderState(5, 0);

    Pixels px = ReadWindow(8, 2);
    EXPECT_EQ(px(1, 1), kRed);
    EXPECT_EQ(px(3, 1), kGreen);
    EXPECT_EQ(px(5, 1), kBlack);
    // The alpha 0xc0 is above the reference and is written unchanged, so the red was not blended
    // with the black below it.
    EXPECT_EQ(px(7, 1), 0xc00000ffu);
}

// The runner's restart loop shuts the device down and starts it again.
TEST(GLDevice, RestartsAfterShutdown) {
    KN_REQUIRE_GL();
    Graphics::Shutdown();
    // After a shutdown the lookups must report nothing instead of handles from the old device.
    EXPECT_EQ(Graphics::GetBuiltinProgram(0, 0), -1);
    EXPECT_EQ(Graphics::GetDefaultTexture(), nullptr);
    ASSERT_TRUE(Graphics::Init(kWidth, kHeight, 0));
    Graphics::AfterInit();
    // The last variant of the last family must be available again after the restart.
    EXPECT_GE(Graphics::GetBuiltinProgram(3, 15), 0);
    ASSERT_NE(Graphics::GetDefaultTexture(), nullptr);
    WindowFrame();
    Graphics::Clear(kBlack, 0, 3, 1.0f);
    ColourQuad(0, 0, 2, 2, kGreen);
    TexturedQuad(nullptr, 2, 0, 4, 2, kRed);  // the default white texture
    Graphics::Flush();
    Pixels px = ReadWindow(4, 2);
    EXPECT_EQ(px(1, 1), kGreen);
    EXPECT_EQ(px(3, 1), kRed);
}

// A started device compiles no built-in program until a draw needs one, and
// then only that one; the same program is used from then on.
TEST(GLDevice, BuiltinProgramsCompileOnFirstUse) {
    KN_REQUIRE_GL();
    // Earlier tests have already built programs on this device; a restart brings the counter back
    // to 0.
    Graphics::Shutdown();
    ASSERT_TRUE(Graphics::Init(kWidth, kHeight, 0));
    Graphics::AfterInit();
    EXPECT_EQ(Graphics::GetBuiltinProgramsBuilt(), 0);
    // A baseline, since programs may be counted here that are not built-in variants.
    int programs = Graphics::GetProgramCount();
    WindowFrame();
    EXPECT_EQ(Graphics::GetBuiltinProgramsBuilt(), 0);
    Graphics::Clear(kBlack, 0, 3, 1.0f);
    ColourQuad(0, 0, 2, 2, kGreen);
    Graphics::Flush();
    // The clear and the plain quad together need a single program.
    EXPECT_EQ(Graphics::GetBuiltinProgramsBuilt(), 1);
    TexturedQuad(nullptr, 2, 0, 4, 2, kRed);
    ColourQuad(4, 0, 6, 2, kBlue);
    TexturedQuad(nullptr, 6, 0, 8, 2, kWhite);
    Graphics::Flush();
    // The textured quads add a second program. Going back and forth between the two kinds must
    // reuse both.
    EXPECT_EQ(Graphics::GetBuiltinProgramsBuilt(), 2);
    EXPECT_EQ(Graphics::GetProgramCount(), programs + 2);
    Pixels px = ReadWindow(8, 2);
    EXPECT_EQ(px(1, 1), kGreen);
    EXPECT_EQ(px(3, 1), kRed);
    EXPECT_EQ(px(5, 1), kBlue);
    EXPECT_EQ(px(7, 1), kWhite);
    // Asking for a program by family builds it then, once.
    int lit = Graphics::GetBuiltinProgram(3, 15);
    EXPECT_GE(lit, 0);
    EXPECT_EQ(Graphics::GetBuiltinProgram(3, 15), lit);
    EXPECT_EQ(Graphics::GetBuiltinProgramsBuilt(), 3);
}

namespace {
// The driver's own table, kept here because the replacement is a plain function and has no other
// way to reach it.
GLApi* s_realGL = nullptr;
// The driver's answers, except that no shader compiles.
void FailingGetShaderiv(GLuint s, GLenum p, GLint* v) {
    // The driver answers first, so queries such as the log length stay true; then the compile
    // status alone is overwritten.
    s_realGL->GetShaderiv(s, p, v);
    if (p == GL_COMPILE_STATUS) *v = 0;
}
}  // namespace

// A built-in program that does not compile is reported on the draw that
// first needs it, once; the draw is skipped and the next device start tries again.
TEST(GLDevice, BuiltinCompileFailureReportedAtFirstUse) {
    KN_REQUIRE_GL();
    s_realGL = g_GL;
    // A copy of the table with one entry replaced, so the remaining calls still reach the driver.
    // It is local to the test and must be out of use before the test returns.
    GLApi failing = *g_GL;
    failing.GetShaderiv = FailingGetShaderiv;
    // Shut down before the tables are swapped, so the old device is released through the table it
    // was started with.
    Graphics::Shutdown();
    GLApi_Use(&failing);
    {
        CapturingConsole con;
        ASSERT_TRUE(Graphics::Init(kWidth, kHeight, 0));
        Graphics::AfterInit();
        // Start-up compiles nothing, so no error may be printed yet.
        EXPECT_EQ(con.text.find("Error compiling shader:"), std::string::npos) << con.text;
        WindowFrame();
        Graphics::Clear(kBlack, 0, 3, 1.0f);
        ColourQuad(0, 0, 2, 2, kGreen);
        Graphics::Flush();
        size_t first = con.text.find("Error compiling shader:");
        ASSERT_NE(first, std::string::npos) << con.text;
        EXPECT_NE(con.text.find("#define LOWPREC"), std::string::npos);  // the source follows
        EXPECT_EQ(Graphics::GetBuiltinProgram(0, 0), -1);
        ColourQuad(0, 0, 2, 2, kGreen);
        Graphics::Flush();
        // Searches past the first report: the second draw must neither compile nor print again.
        EXPECT_EQ(con.text.find("Error compiling shader:", first + 1), std::string::npos);
        // The failed attempt counts as built, although the lookup above gives -1; that is how a
        // second attempt is avoided.
        EXPECT_EQ(Graphics::GetBuiltinProgramsBuilt(), 1);
        Pixels px = ReadWindow(2, 2);
        EXPECT_EQ(px(1, 1), kBlack);
        Graphics::Shutdown();
    }
    // The real table must be back before Init, so the new device starts on it and compiles the
    // program afresh.
    GLApi_Use(s_realGL);
    ASSERT_TRUE(Graphics::Init(kWidth, kHeight, 0));
    Graphics::AfterInit();
    WindowFrame();
    Graphics::Clear(kBlack, 0, 3, 1.0f);
    ColourQuad(0, 0, 2, 2, kGreen);
    Graphics::Flush();
    Pixels px = ReadWindow(2, 2);
    EXPECT_EQ(px(1, 1), kGreen);
}
