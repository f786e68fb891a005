// A written game that streams a dynamic texture group whose page is a PNG
// file beside the game: the group's status printed every frame goes
// Unloaded, Loading, Loaded, Fetched (the sprite drawn once loaded uploads
// it); a second load while the first is queued is refused; unloading gives
// Unloaded again; a group whose page file is cut short ends failed without
// hanging; an empty group is ready.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "ScriptTestUtil.h"
#include "GameWriter_Sprites.h"
#include "graphics/Graphics_Window.h"
#include "../common/ShellUtil.h"

namespace {

using kntest::InCI;

bool HaveDisplay() {
    const char* d = std::getenv("DISPLAY");
    return d && *d && std::system("xdpyinfo >/dev/null 2>&1") == 0;
}
const char* kManifest =
    "game StreamGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
    "texgroup lvl dynamic dir pages\n"
    "texgroup bad dynamic\n"
    "texgroup empty dynamic\n"
    "sprite spr_red\n  frame red.png\n  group lvl\nend\n"
    "sprite spr_cut\n  frame red.png\n  group bad\nend\n"
    "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\n  event 8 0 main_draw\nend\n"
    "room rm_main\n  size 64 64\n  colour 0x000000\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\n"
    "rooms 0\n";

std::string Script(const std::string& statements) { return kntest::ExprCompiler(statements).Compile(); }
std::string Say(const std::string& text) {
    return "    push.s \"" + text + "\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n";
}
std::string Show(const std::string& var) { return "    .call show_debug_message " + var + "\n    popz.v\n"; }
std::string IfFrame(int f, const std::string& label) {
    return "    push.v global.f\n    push.i.e " + std::to_string(f) + "\n    set.i.v eq\n    bf " + label + "\n";
}

std::string Source() {
    std::string s = ".code main_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v global.f\n    push.i.e 0\n"
                    "    conv.i.v\n    pop.v.v global.st\n.end\n";
    s += ".code main_step\n";
    s += "    .call texturegroup_get_status \"lvl\"\n    pop.v.v global.st\n" + Say("status=") + Show("global.st");
    s += IfFrame(0, "later");
    s += "    .call texturegroup_load \"lvl\" false\n    pop.v.v global.r\n" + Say("load1=") + Show("global.r");
    s += "    .call texturegroup_load \"lvl\" false\n    pop.v.v global.r\n" + Say("load2=") + Show("global.r");
    s += "    .call texturegroup_load \"bad\" true\n    pop.v.v global.r\n" + Say("loadbad=") + Show("global.r");
    s += "    .call texture_is_ready \"empty\"\n    pop.v.v global.r\n" + Say("emptyready=") + Show("global.r");
    s += "later:\n" + IfFrame(30, "notend");
    s += "    .call texturegroup_get_status \"bad\"\n    pop.v.v global.r\n" + Say("badstatus=") + Show("global.r");
    s += "    .call texturegroup_unload \"lvl\"\n    pop.v.v global.r\n" + Say("unload=") + Show("global.r");
    s += "    .call texturegroup_get_status \"lvl\"\n    pop.v.v global.r\n" + Say("after=") + Show("global.r");
    s += "    .call game_end 0\n    popz.v\n";
    s += "notend:\n    push.v global.f\n    push.i.e 1\n    add.i.v\n    pop.v.v global.f\n.end\n";
    // The sprite is drawn once its group is loaded: drawing uploads it.
    s += ".code main_draw\n    push.v global.st\n    push.i.e 2\n    set.i.v ge\n    bf nodraw\n"
         "    .call draw_sprite 0 0 0 0\n    popz.v\nnodraw:\n.end\n";
    return s;
}

// The numbers printed after `key` at the start of a line, in order.
std::vector<int> Values(const std::string& out, const std::string& key) {
    std::vector<int> v;
    const std::string needle = "\n" + key;
    for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1))
        v.push_back(std::atoi(out.c_str() + at + needle.size()));
    return v;
}

// Writes the manifest's game (with its page files) into a scratch folder,
// lets `pages` be edited first, and runs it; the output, or an empty string
// after a failed assertion.
std::string RunStreamGame(const std::string& manifest, const std::string& source, const std::vector<uint32_t>& red,
                          void (*editPages)(std::vector<kngw::PageFile>&)) {
    const std::string dir = kntest::HarnessScratchDir();
    EXPECT_FALSE(dir.empty());
    std::ofstream(dir + "/game.asm", std::ios::binary) << source;
    EXPECT_TRUE(GR_Image_SavePNG((dir + "/red.png").c_str(), reinterpret_cast<const uint8_t*>(red.data()), 8, 8));
    std::vector<uint32_t> blue(256, 0xFFFF0000u);  // fills a 16 x 16 page
    EXPECT_TRUE(GR_Image_SavePNG((dir + "/blue.png").c_str(), reinterpret_cast<const uint8_t*>(blue.data()), 16, 16));
    std::vector<kngw::RoomDef> rooms;
    std::string afterRooms, afterGraphics, err;
    kngw::GraphicsProject graphics;
    kngw::Project project;
    std::vector<uint8_t> image;
    std::vector<kngw::PageFile> pages;
    if (!kngw::ParseRoomManifest(manifest, &rooms, &afterRooms, &err) ||
        !kngw::ParseGraphicsManifest(afterRooms, dir, &graphics, &afterGraphics, &err) ||
        !kngw::ParseManifest(afterGraphics, dir, &project, &err) || !kngw::WriteGame(project, &image, &err) ||
        !kngw::AppendGraphicsChunks(graphics, &image, &err, &pages) ||
        !kngw::AppendRoomChunk(rooms, project, &image, &err)) {
        ADD_FAILURE() << "writer: " << err;
        return {};
    }
    if (editPages) editPages(pages);
    if (!kngw::WritePageFiles(pages, dir, &err)) {
        ADD_FAILURE() << err;
        return {};
    }
    const std::string game = dir + "/game.unx";
    std::ofstream(game, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    const std::string cmd = "HOME='" + dir + "' timeout -k 5 120 '" + std::string(KN_BINARY_DIR) + "/kestrelon' -game '" +
                            game + "' </dev/null >'" + dir + "/out.txt' 2>&1";
    const int rc = std::system(cmd.c_str());
    std::stringstream ss;
    ss << std::ifstream(dir + "/out.txt").rdbuf();
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << ss.str();
    return ss.str();
}

}  // namespace

TEST(TextureStreamGame, GroupStatusGoesUnloadedLoadingLoadedFetchedAndBack) {
    if (!HaveDisplay()) {
        if (InCI()) FAIL() << "no X display in CI";
        GTEST_SKIP() << "no X display";
    }
    std::vector<uint32_t> red(64, 0xFF0000FFu);  // 8 x 8 opaque red
    // The bad group's page is cut in half.
    const std::string out = RunStreamGame(kManifest, Source(), red, [](std::vector<kngw::PageFile>& pages) {
        ASSERT_EQ(pages.size(), 2u);
        EXPECT_EQ(pages[0].name, "pages/lvl_0.png");
        EXPECT_EQ(pages[1].name, "bad_0.png");
        pages[1].bytes.resize(pages[1].bytes.size() / 2);
    });
    ASSERT_FALSE(out.empty());

    const std::vector<int> status = Values(out, "status=");
    ASSERT_GE(status.size(), 10u) << out;
    // Every frame's status: never backwards, and each of 0, 1, 2, 3 seen.
    EXPECT_EQ(status.front(), 0) << out;
    for (size_t i = 1; i < status.size(); ++i) EXPECT_GE(status[i], status[i - 1]) << out;
    for (int want = 0; want <= 3; ++want)
        EXPECT_NE(std::find(status.begin(), status.end(), want), status.end()) << want << "\n" << out;
    EXPECT_EQ(status.back(), 3) << out;
    EXPECT_EQ(Values(out, "load1="), std::vector<int>{0}) << out;
    EXPECT_EQ(Values(out, "load2="), std::vector<int>{-1}) << out;
    EXPECT_EQ(Values(out, "loadbad="), std::vector<int>{0}) << out;
    EXPECT_EQ(Values(out, "emptyready="), std::vector<int>{1}) << out;
    // The cut page ended its group's load: no longer Loading, not loaded.
    EXPECT_EQ(Values(out, "badstatus="), std::vector<int>{0}) << out;
    EXPECT_EQ(Values(out, "unload="), std::vector<int>{0}) << out;
    EXPECT_EQ(Values(out, "after="), std::vector<int>{0}) << out;
}

// In explicit mode a page that is not loaded is not requested by drawing:
// the game's "fallbacktexture" image (a blue page here) stands in for it
// until the script loads the group, after which the sprite's own red shows.
TEST(TextureStreamGame, FallbackStandsInUntilTheGroupIsLoaded) {
    if (!HaveDisplay()) {
        if (InCI()) FAIL() << "no X display in CI";
        GTEST_SKIP() << "no X display";
    }
    const std::string manifest =
        "game FallbackGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
        "pagesize 16\n"
        "texgroup lvl dynamic dir pages\n"
        "sprite spr_red\n  frame red.png\n  group lvl\nend\n"
        "sprite spr_blue\n  frame blue.png\nend\n"
        "embedded fallbacktexture spr_blue\n"
        "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\nend\n"
        "room rm_main\n  size 64 64\n  colour 0x000000\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\n"
        "rooms 0\n";
    // Frame 2: drawn while unloaded, then the group is loaded; once it is
    // fetched the sprite is drawn again and the game ends.
    const std::string draw = Script("surface_set_target(g.c); draw_clear_alpha(0, 0); draw_sprite(0, 0, 0, 0); "
                                    "surface_reset_target(); print(surface_getpixel(g.c, 4, 4))");
    std::string src = ".code main_create\n" +
                      Script("texturegroup_set_mode(true); g.c = surface_create(16, 16); g.f = 0; g.loaded = 0") +
                      ".end\n.code main_step\n" + IfFrame(2, "notyet") + Say("before=") + draw +
                      Script("show_debug_message(''); print(texturegroup_get_status('lvl')); "
                             "show_debug_message(''); texturegroup_load('lvl')") +
                      "notyet:\n    .call texturegroup_get_status \"lvl\"\n    push.i.e 2\n    set.i.v ge\n"
                      "    bf notloaded\n" + Say("after=") + draw + Script("show_debug_message(''); game_end()") +
                      "notloaded:\n    push.v global.f\n    push.i.e 1\n    add.i.v\n    pop.v.v global.f\n.end\n";
    std::vector<uint32_t> red(64, 0xFF0000FFu);
    const std::string out = RunStreamGame(manifest, src, red, nullptr);
    ASSERT_FALSE(out.empty());
    // Blue (0xFF0000 in script colours) before, red after.
    EXPECT_NE(out.find("before=16711680|\n0|\n"), std::string::npos) << out;
    EXPECT_NE(out.find("after=255|\n"), std::string::npos) << out;
}
