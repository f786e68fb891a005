// The room drawing for real (Xvfb and Mesa in CI): the order of the draw
// passes through views and layers with their scripts, an unbalanced surface
// stack, and the pixels a room with a colour and a drawn instance produces
// with and without a view.
#include <cstdlib>
#include <string>
#include <vector>

#include "RoomGLUtil.h"
#include "RoomTestUtil.h"
#include "core/Error_Raise.h"
#include "graphics/Camera.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "graphics/Graphics_Window.h"
#include "linux/GLApiM.h"
#include "linux/Graphics_FunctionsM.h"
#include "room/Room_Draw.h"
#include "game/Event.h"

using namespace roomtest;
using namespace CLayerManager;

namespace {

using roomgl::kH;
using roomgl::kW;

// Googletest runs this TearDown once, after the last test. If graphics never started there is
// nothing to free. Surfaces go before GR_Shutdown and textures after it.
struct ReleaseGraphics : ::testing::Environment {
    void TearDown() override {
        if (!g_GraphicsReady) return;
        GR_Surface_FreeAll();
        GR_Shutdown();
        GR_Texture_FreeAll();
    }
};
// Registered during static initialisation, before the tests run. Googletest takes ownership of the
// environment, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const s_release = ::testing::AddGlobalTestEnvironment(new ReleaseGraphics);

// The hooks below are lambdas that capture nothing, so what they log and whom they act on lives in
// these globals. SetUp resets the log, the error and the two special instances, but not g_rect.
std::vector<std::string> g_log;
CInstance* g_drawer = nullptr;
CInstance* g_leaker = nullptr;
int g_leakSurface = -1;
float g_rect[4] = {8, 8, 24, 24};
std::string g_error;
CInstance* g_scriptInstance = nullptr;

// Each entry ends in the view that was current when it was logged: script 1 in pass 72 of view 2
// gives "s1/72@2".
void Record(const std::string& s) { g_log.push_back(s + "@" + std::to_string(g_ViewCurrent)); }

struct RoomDrawTest : RoomTest {
    CRoom room;
    CLayer* deep = nullptr;
    CLayer* near = nullptr;
    CInstance* a = nullptr;
    CInstance* b = nullptr;
    ErrorReportHandler previous = nullptr;

    // Surfaces left by an earlier test are dropped first, so DrawRoom starts without an
    // application surface. The services are installed before the room is filled and made current.
    void SetUp() override {
        RoomTest::SetUp();
        g_Version2Header = false;
        g_log.clear();
        g_error.clear();
        g_drawer = g_leaker = nullptr;
        Room_DrawReset();
        if (GR_Surface_Exists(g_ApplicationSurface)) GR_Surface_Free(g_ApplicationSurface, true);
        g_ApplicationSurface = kNoApplicationSurface;
        g_scriptInstance = new CInstance(0, 0, 0, 0, false);
        RoomDrawServices s;
        // Answering yes for each instance and event makes every pass reach performEvent, so the
        // log shows the whole walk.
        s.hasEvent = [](CInstance*, int32_t, int32_t) { return true; };
        // Logs every event, but only the plain Draw event (number 0) draws or leaks. Colours are
        // in blue-green-red order, so 0x0000FF is red. g_rect holds exclusive right and bottom
        // edges, hence the - 1.
        s.performEvent = [](CInstance* inst, int32_t, int32_t number) {
            Record("i" + std::to_string(inst->i_id) + "/" + std::to_string(number));
            if (inst == g_drawer && number == 0)
                GR_Draw_Rectangle(0x0000FF, 0x0000FF, 0x0000FF, 0x0000FF, false, g_rect[0], g_rect[1], g_rect[2] - 1,
                                  g_rect[3] - 1);
            if (inst == g_leaker && number == 0) GR_Surface_SetTarget(0, g_leakSurface);
        };
        // While a layer script runs, the instance it runs on must carry the id of the layer being
        // drawn, the same one event_object gives.
        s.runScript = [](int32_t index, CInstance* self) {
            Record("s" + std::to_string(index) + "/" + std::to_string(event_number) + (self ? "" : "!"));
            EXPECT_EQ(self->layer, event_object);
        };
        // Hands out the fixture's own instance, which TearDown deletes, so the tests can look at
        // its layer after a frame.
        s.makeLayerScriptInstance = [] { return g_scriptInstance; };
        s.windowSize = [](int* w, int* h) {
            *w = kW;
            *h = kH;
        };
        Room_SetDrawServices(s);
        previous = Error_GetReportHandler();
        Error_SetReportHandler([](const char* m) { g_error = m; });
        room.width = kW;
        room.height = kH;
        room.showColour = true;
        room.colour = 0xFF0000;  // blue
        // The layer with the greater depth is drawn first, so a on Deep comes before b on Near.
        // Only Deep gets scripts, numbered 1 for begin and 2 for end.
        deep = AddLayer(&room, 100, "Deep");
        near = AddLayer(&room, 0, "Near");
        RValue sc;
        RValue_InitReal(&sc, 1);
        deep->SetBeginScript(&sc);
        RValue_InitReal(&sc, 2);
        deep->SetEndScript(&sc);
        a = room.AddInstanceOnLayer(deep, 0, 0, 0);
        b = room.AddInstanceOnLayer(near, 0, 0, 0);
        a->m_Instflags |= INSTFLAG_VISIBLE;
        b->m_Instflags |= INSTFLAG_VISIBLE;
        g_CurrentRoom = &room;
        GR_Device_SetDrawingSize(kW, kH);
        g_AppSurfaceEnabled = true;
    }
    // The surface stack is emptied in case a test stopped with a target still set. The services
    // are replaced before g_scriptInstance is deleted, because one of them returns that pointer,
    // and g_CurrentRoom is cleared before the room is torn down.
    void TearDown() override {
        Error_SetReportHandler(previous);
        while (GR_Surface_StackDepth() > 0) GR_Surface_ResetTarget();
        g_CurrentRoom = nullptr;
        Room_SetDrawServices(RoomDrawServices{});
        Room_DrawReset();
        delete g_scriptInstance;
        g_scriptInstance = nullptr;
        room.Teardown();
        RoomTest::TearDown();
    }

    // One layer walk of a pass: scripts on the deep layer only (the near one has none).
    std::vector<std::string> Walk(int number, int view, bool scripts) const {
        // Walk(72, 2, true) gives s1/72@2, a's i<id>/72@2, s2/72@2 and b's i<id>/72@2: the end
        // script comes before the next layer begins.
        std::string at = "@" + std::to_string(view), n = "/" + std::to_string(number);
        std::vector<std::string> out;
        if (scripts) out.push_back("s1" + n + at);
        out.push_back("i" + std::to_string(a->i_id) + n + at);
        if (scripts) out.push_back("s2" + n + at);
        out.push_back("i" + std::to_string(b->i_id) + n + at);
        return out;
    }
    static void Append(std::vector<std::string>* to, const std::vector<std::string>& v) {
        to->insert(to->end(), v.begin(), v.end());
    }

    // Pending draws are flushed first so that they are in the pixels read back. The buffer
    // returned is ours to free once its kW * kH * 4 bytes are copied.
    std::vector<uint8_t> Window() {
        Graphics::Flush();
        int fmt = -1;
        uint8_t* px = Graphics::ReadScreenPixels(0, 0, kW, kH, &fmt);
        std::vector<uint8_t> out(px, px + kW * kH * 4);
        KN_FREE(px);
        return out;
    }
    // Window rows come back top first.
    static bool Near(const std::vector<uint8_t>& px, int x, int y, int r, int g, int bl) {
        // Four bytes a pixel, red first. Each channel may be off by up to 23, and alpha is not
        // compared.
        const uint8_t* p = &px[(size_t)(y * kW + x) * 4];
        return std::abs(p[0] - r) < 24 && std::abs(p[1] - g) < 24 && std::abs(p[2] - bl) < 24;
    }
};

// Views 0 and 2 are on and 1 is off, so the log must go from @0 straight to @2. The passes outside
// the view loop run once a frame: 76 before it at view 0, and the last four after it at view 7.
TEST_F(RoomDrawTest, PassOrderThroughViewsAndLayers) {
    KN_REQUIRE_GL();
    room.viewsEnabled = true;
    room.views[0]->visible = true;
    room.views[2]->visible = true;
    *room.views[0] = RoomView{true, 0, 0, 32, 48, 0, 0, 32, 48};
    *room.views[2] = RoomView{true, 32, 0, 32, 48, 32, 0, 32, 48};
    // The second frame must log the same as the first, which shows that a frame leaves no state
    // behind to alter the next.
    for (int frame = 0; frame < 2; ++frame) {
        g_log.clear();
        DrawRoom();
        std::vector<std::string> want;
        Append(&want, Walk(76, 0, true));  // Pre-Draw always runs layer scripts
        for (int v : {0, 2})
            for (int pass : {72, 0, 73}) Append(&want, Walk(pass, v, true));
        for (int pass : {77, 74, 64, 75}) Append(&want, Walk(pass, 7, true));
        EXPECT_EQ(g_log, want) << "frame " << frame;
        EXPECT_EQ(g_ViewCurrent, 0);
        EXPECT_EQ(g_scriptInstance->layer, -1);
    }
    // Both views are mapped for the mouse, with port scales from their ports.
    EXPECT_EQ(GR_Window_GetViewMapping(2)->viewX, 32);
    EXPECT_FALSE(GR_Window_GetViewMapping(1)->used);
    EXPECT_FLOAT_EQ(g_PortScaleX, 1);
}

// The layer walk reads ahead of the instance it draws; a Draw event that
// takes instances out of the layer, moves one to a layer already drawn and
// puts one back (at the layer's front, behind the walk) must leave the walk
// drawing what is linked when it gets there, in order, and nothing twice.
std::vector<CInstance*> g_row;  // the near layer's instances in link order
TEST_F(RoomDrawTest, DrawEventChangingTheLayerMidWalk) {
    KN_REQUIRE_GL();
    // With b already there, the near layer holds 61 instances.
    for (int i = 0; i < 60; ++i) room.AddInstanceOnLayer(near, 0, 0, 0)->m_Instflags |= INSTFLAG_VISIBLE;
    g_row.clear();
    // The order is read from the links, so the test does not depend on which end
    // AddInstanceOnLayer links to.
    for (CLayerElementBase* e = near->m_elementsFirst; e; e = e->m_flink)
        g_row.push_back(static_cast<CLayerInstanceElement*>(e)->m_pInstance);
    ASSERT_EQ(g_row.size(), 61u);
    // These services replace the fixture's and set no runScript, so the log holds Draw events
    // alone.
    RoomDrawServices s;
    s.hasEvent = [](CInstance*, int32_t, int32_t) { return true; };
    s.performEvent = [](CInstance* inst, int32_t, int32_t number) {
        if (number != 0) return;
        Record("i" + std::to_string(inst->i_id));
        // The second instance of the row makes the changes, with one already drawn and 59 still
        // ahead of the walk.
        if (inst != g_row[1]) return;
        CRoom* r = g_CurrentRoom;
        CLayer* nearLayer = GetLayerFromName(r, "Near");
        // Members 5 to 30 leave the layer, then 40 moves to Deep, which this pass has finished
        // with. Member 5 returns at the front, already passed, so it is not drawn in this frame.
        for (size_t i = 5; i <= 30; ++i) RemoveInstanceFromLayer(r, nearLayer, g_row[i]);
        RemoveInstanceFromLayer(r, nearLayer, g_row[40]);
        AddInstanceToLayer(r, GetLayerFromName(r, "Deep"), g_row[40]);
        AddInstanceToLayer(r, nearLayer, g_row[5]);
    };
    s.windowSize = [](int* w, int* h) {
        *w = kW;
        *h = kH;
    };
    Room_SetDrawServices(s);
    g_log.clear();
    DrawRoom();
    // a, then the 61 of the row less the 26 removed and the one moved: 35 entries.
    std::vector<std::string> want{"i" + std::to_string(a->i_id) + "@0"};
    for (size_t i = 0; i < g_row.size(); ++i)
        if ((i < 5 || i > 30) && i != 40) want.push_back("i" + std::to_string(g_row[i]->i_id) + "@0");
    EXPECT_EQ(g_log, want);
    // The next frame draws the layers as they are now.
    g_log.clear();
    // No instance equals null, so the second frame makes no changes.
    g_row[1] = nullptr;
    DrawRoom();
    std::vector<std::string> next;
    // The layer list runs from the smallest depth to the greatest, so drawing order is from its
    // last layer back.
    for (CLayer* l = room.layersLast; l; l = l->m_blink)
        for (CLayerElementBase* e = l->m_elementsFirst; e; e = e->m_flink)
            next.push_back("i" + std::to_string(static_cast<CLayerInstanceElement*>(e)->m_pInstance->i_id) + "@0");
    // Deep now holds a and member 40. Near holds 61 - 27 + 1 = 35, member 5 being back.
    EXPECT_EQ(next.size(), 37u);
    EXPECT_EQ(g_log, next);
}

// With views off the passes run once, and the last four stay at view 0 too instead of moving to 7.
TEST_F(RoomDrawTest, ViewsOffDrawOnceAtViewZero) {
    KN_REQUIRE_GL();
    DrawRoom();
    std::vector<std::string> want;
    for (int pass : {76, 72, 0, 73, 77, 74, 64, 75}) Append(&want, Walk(pass, 0, true));
    EXPECT_EQ(g_log, want);
}

TEST_F(RoomDrawTest, UnbalancedSurfaceStackSkipsTheGUI) {
    KN_REQUIRE_GL();
    // The surface is made first because b's Draw event sets it as target and never resets it,
    // leaving the stack one deep when the frame's view passes end.
    g_leakSurface = GR_Surface_Create(8, 8, -1, 6);
    g_leaker = b;
    DrawRoom();
    EXPECT_EQ(g_error, "Unbalanced surface stack. You MUST use surface_reset_target() for each set.");
    // Passes 64 and 74 must be missing altogether; the log's other entries are not checked here.
    for (const std::string& s : g_log) {
        EXPECT_EQ(s.find("/64@"), std::string::npos) << s;
        EXPECT_EQ(s.find("/74@"), std::string::npos) << s;
    }
    while (GR_Surface_StackDepth() > 0) GR_Surface_ResetTarget();
    // Freed only after the loop above has taken it off the target stack.
    GR_Surface_Free(g_leakSurface, false);
}

// b draws 8 to 24 on both axes, so (16, 16) lies inside, while (4, 4) and (40, 40) show the room's
// blue.
TEST_F(RoomDrawTest, ColourRoomAndInstancePixels) {
    KN_REQUIRE_GL();
    g_drawer = b;
    DrawRoom();
    std::vector<uint8_t> px = Window();
    EXPECT_TRUE(Near(px, 16, 16, 255, 0, 0));  // the drawn red square
    EXPECT_TRUE(Near(px, 40, 40, 0, 0, 255));  // the room colour
    EXPECT_TRUE(Near(px, 4, 4, 0, 0, 255));
}

TEST_F(RoomDrawTest, ViewScalesPartOfTheRoomOntoItsPort) {
    KN_REQUIRE_GL();
    g_drawer = b;
    g_rect[0] = 40;
    g_rect[1] = 30;
    g_rect[2] = 48;
    g_rect[3] = 38;
    room.viewsEnabled = true;
    *room.views[0] = RoomView{true, 32, 24, 32, 24, 0, 0, 64, 48};
    DrawRoom();
    std::vector<uint8_t> px = Window();
    // Room (40..48, 30..38) through the view lands at (16..32, 12..28).
    EXPECT_TRUE(Near(px, 20, 16, 255, 0, 0));
    EXPECT_TRUE(Near(px, 29, 25, 255, 0, 0));
    // The view doubles sizes, so window (10, 8) is room (37, 28) and (40, 34) is room (52, 41),
    // both outside the square.
    EXPECT_TRUE(Near(px, 10, 8, 0, 0, 255));
    EXPECT_TRUE(Near(px, 40, 34, 0, 0, 255));
    // g_rect outlives the test and SetUp leaves it alone, so the default square is put back for
    // the others.
    g_rect[0] = g_rect[1] = 8;
    g_rect[2] = g_rect[3] = 24;
}

// The size must reach the furthest right and bottom edge of the visible ports: 300 + 100 = 400 and
// 200 + 100 = 300. View 2 would stretch it to 1000 but is not visible. Only sizes are computed, so
// no GL context is asked for.
TEST_F(RoomDrawTest, DrawingSizeFromVisiblePortsLimitedByTheDisplay) {
    room.viewsEnabled = true;
    *room.views[0] = RoomView{true, 0, 0, 320, 240, 0, 0, 320, 240};
    *room.views[1] = RoomView{true, 0, 0, 100, 100, 300, 200, 100, 100};
    *room.views[2] = RoomView{false, 0, 0, 100, 100, 900, 900, 100, 100};
    Room_SetDeviceSizeFromViews();
    EXPECT_EQ(GR_Device_GetWidth(), 400);
    EXPECT_EQ(GR_Device_GetHeight(), 300);
    // A display 350 wide cuts the 400 down to 350.
    Room_SetDisplaySizeQuery([](int* w, int* h) {
        *w = 350;
        *h = 1000;
    });
    Room_SetDeviceSizeFromViews();
    EXPECT_EQ(GR_Device_GetWidth(), 350);
    // Without views the ports no longer count, and the size is kW by kH again.
    room.viewsEnabled = false;
    Room_SetDeviceSizeFromViews();
    EXPECT_EQ(GR_Device_GetWidth(), kW);
    EXPECT_EQ(GR_Device_GetHeight(), kH);
    // The query is global, so it is cleared before other tests set a drawing size.
    Room_SetDisplaySizeQuery(nullptr);
}

}  // namespace
