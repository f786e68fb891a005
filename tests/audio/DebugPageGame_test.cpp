// The audio pages of the debug overlay in a game run in a window:
// audio_debug(true) with a sound playing draws "Audio Debug!" and the row of
// the playing source with a box per queued buffer, and
// audio_sync_group_debug(0) with a playing sync group draws its report with
// a box per queued buffer; read back from screenshots of the window, against
// the same game without the call.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../common/XGame.h"
#include "AudioTestUtil.h"
#include "GameWriter.h"
#include "GameWriter_Rooms.h"
#include "GameWriter_Sounds.h"
#include "debug/DebugOverlay.h"
#include "sprite/Font_Builtin.h"

namespace {

using kntest_x::ReadFileText;
using kntest_x::Shell;

// The window's pixels from a screenshot (RGB rows).
struct Shot {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    bool Is(int x, int y, int r, int g, int b) const {
        if (x < 0 || y < 0 || x >= w || y >= h) return false;
        const uint8_t* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
        return p[0] == r && p[1] == g && p[2] == b;
    }
    // Pixels other than the room's green in [x0, x1) x [y0, y1).
    int Drawn(int x0, int y0, int x1, int y1) const {
        int n = 0;
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) n += !Is(x, y, 0, 255, 0);
        return n;
    }
    // Pixels of the colour in [x0, x1) x [y0, y1).
    int Count(int x0, int y0, int x1, int y1, int r, int g, int b) const {
        int n = 0;
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) n += Is(x, y, r, g, b);
        return n;
    }
};

Shot TakeShot(const std::string& window, const std::string& dir) {
    Shot s;
    const std::string png = dir + "/shot.png", ppm = dir + "/shot.ppm";
    Shell("import -window " + window + " '" + png + "' 2>/dev/null");
    if (const char* keep = std::getenv("KN_PROBE_SHOT")) Shell("cp '" + png + "' '" + keep + "'");
    Shell("convert '" + png + "' -depth 8 'ppm:" + ppm + "' 2>/dev/null");
    const std::string data = ReadFileText(ppm);
    // P6, width, height, maximum 255, one white-space byte, then the pixels.
    size_t at = 0;
    std::vector<int> header;
    while (header.size() < 4 && at < data.size()) {
        while (at < data.size() && std::isspace(static_cast<unsigned char>(data[at]))) at++;
        if (at < data.size() && data[at] == '#') {
            while (at < data.size() && data[at] != '\n') at++;
            continue;
        }
        size_t end = at;
        while (end < data.size() && !std::isspace(static_cast<unsigned char>(data[end]))) end++;
        const std::string word = data.substr(at, end - at);
        header.push_back(header.empty() ? (word == "P6" ? 6 : -1) : std::atoi(word.c_str()));
        at = end;
    }
    if (header.size() < 4 || header[0] != 6 || header[3] != 255) return s;
    at++;
    s.w = header[1];
    s.h = header[2];
    if (data.size() < at + size_t(s.w) * size_t(s.h) * 3) return Shot{};
    s.rgb.assign(data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + size_t(s.w) * size_t(s.h) * 3));
    return s;
}

// Writes the game (its sounds inside it) into dir and runs it in a window
// with audio through the output library's wave back end; once it prints
// "READY" the window is captured, then the runner is told to end.
Shot RunAndCapture(const std::string& dir, const std::string& sounds, const std::string& create, std::string* output) {
    Shot shot;
    const std::string manifest = "game DebugPage\nwindow 640 360\nspeed 60\nsource game.asm\n" + sounds +
                                 "object obj_main\n  event 0 0 create\n  event 3 0 step\nend\n"
                                 "room rm_main\n  size 640 360\n  colour 0x00ff00\n  layer Instances 0 instances\n"
                                 "  instance obj_main 0 0\nend\nrooms 0\n";
    const std::string source =
        ".code create\n" + kntest::ExprCompiler("g.n = 0; " + create).Compile() + ".end\n" +
        ".code step\n    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n"
        "    push.v global.n\n    push.i.e 30\n    set.i.v eq\n    bf notready\n" +
        kntest_x::Print("READY\\n") + "notready:\n.end\n";
    std::ofstream(dir + "/game.asm", std::ios::binary) << source;
    std::vector<kngw::RoomDef> rooms;
    std::string rest, rest2, err;
    kngw::SoundProject snd;
    kngw::Project p;
    std::vector<uint8_t> img;
    if (!kngw::ParseRoomManifest(manifest, &rooms, &rest, &err) ||
        !kngw::ParseSoundManifest(rest, dir, &snd, &rest2, &err) || !kngw::ParseManifest(rest2, dir, &p, &err) ||
        !kngw::WriteGame(p, &img, &err) || !kngw::AppendRoomChunk(rooms, p, &img, &err) ||
        !kngw::AppendSoundChunks(snd, &img, &err)) {
        ADD_FAILURE() << "writer: " << err;
        return shot;
    }
    AudioTest_WriteFile(dir + "/game.unx", img);
    std::ofstream(dir + "/alsoft.conf") << "[general]\ndrivers = wave\nfrequency = 48000\nchannels = stereo\n"
                                           "sample-type = int16\nperiod_size = 800\n[wave]\nfile = "
                                        << dir << "/out.wav\n";
    const std::string log = dir + "/out.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen(log.c_str(), "w", stdout)) _exit(126);
        dup2(fileno(stdout), 2);
        setenv("HOME", dir.c_str(), 1);
        setenv("ALSOFT_CONF", (dir + "/alsoft.conf").c_str(), 1);
        const std::string exe = std::string(KN_BINARY_DIR) + "/kestrelon", game = dir + "/game.unx";
        execl(exe.c_str(), exe.c_str(), "-game", game.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) return shot;
    const std::string window = kntest_x::WaitWindow(pid, "");
    if (!window.empty() && kntest_x::WaitOutput(log, "READY")) shot = TakeShot(window, dir);
    kill(pid, SIGTERM);
    kntest_x::WaitChild(pid, 60);
    *output = ReadFileText(log);
    return shot;
}

int LineHeight() { return g_BuiltinBitmapRects[('@' - 32) * 4 + 3] + 2; }

TEST(AudioDebugPage, AudioPageShowsTheSourceRowAndItsBufferBoxes) {
    KN_REQUIRE_DISPLAY_AND("xdotool");
    KN_REQUIRE_DISPLAY_AND("import");
    if (!AudioTest_HaveTool("sox")) GTEST_SKIP() << "sox missing";
    const std::string dir = AudioTest_TempPath("debug-page");
    AudioTest_Run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    ASSERT_EQ(AudioTest_Run("sox -n -r 48000 -c 1 '" + dir + "/t.ogg' synth 2 sine 440"), 0);
    // A compressed sound is decoded into buffers queued on its source.
    const std::string sound = "sound snd_t t.ogg kind 102\n";
    std::string outOff, outOn;
    const Shot off = RunAndCapture(dir, sound, "audio_play_sound(0, 0, true)", &outOff);
    const Shot on = RunAndCapture(dir, sound, "audio_play_sound(0, 0, true); audio_debug(true)", &outOn);
    ASSERT_GT(off.w, 0) << outOff;
    ASSERT_GT(on.w, 0) << outOn;
    const int L = LineHeight();
    // The title lines: white text outlined in black left of where any
    // window of the overlay starts.
    EXPECT_EQ(off.Drawn(10, 100, 58, 100 + 2 * L), 0);
    EXPECT_GT(on.Drawn(10, 100, 58, 100 + 2 * L), 200) << outOn;
    EXPECT_GT(on.Count(10, 100, 58, 100 + 2 * L, 0, 0, 0), 20) << outOn;
    // The source row: its text at x 10, then the white box of its one
    // queued buffer, 100 pixels wide and a line high, after the columns.
    const int big = 0x7fffffff;
    const int boxes = 10 + 4 * DebugDraw_TextWidth("MMM", big) + DebugDraw_TextWidth("MMMMM", big) +
                      3 * DebugDraw_TextWidth("MMMMMMMM", big);
    const int row = 100 + 2 * L;
    EXPECT_GT(on.Drawn(10, row, 10 + DebugDraw_TextWidth("MMM", big), row + L), 20) << outOn;
    // (The first box holds the one-pixel play marker somewhere.)
    EXPECT_GE(on.Count(boxes, row + L - 1, boxes + 100, row + L, 255, 255, 255), 99) << outOn;
    EXPECT_EQ(off.Count(boxes, row + L - 1, boxes + 100, row + L, 255, 255, 255), 0);
    EXPECT_FALSE(on.Is(boxes + 102, row + L - 1, 255, 255, 255)) << "boxes stand 105 pixels apart";
    for (const char* bad : {"AddressSanitizer", "runtime error:"}) EXPECT_EQ(outOn.find(bad), std::string::npos) << outOn;
}

TEST(AudioDebugPage, SyncGroupPageShowsItsReportAndQueuedBuffers) {
    KN_REQUIRE_DISPLAY_AND("xdotool");
    KN_REQUIRE_DISPLAY_AND("import");
    if (!AudioTest_HaveTool("sox")) GTEST_SKIP() << "sox missing";
    const std::string dir = AudioTest_TempPath("debug-sync-page");
    AudioTest_Run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    ASSERT_EQ(AudioTest_Run("sox -n -r 48000 -c 1 '" + dir + "/t.ogg' synth 2 sine 440"), 0);
    const std::string sound = "sound snd_t t.ogg kind 102\n";
    const std::string group = "g.g = audio_create_sync_group(true); audio_play_in_sync_group(g.g, 0); "
                              "audio_start_sync_group(g.g)";
    std::string outOff, outOn;
    const Shot off = RunAndCapture(dir, sound, group, &outOff);
    const Shot on = RunAndCapture(dir, sound, group + "; audio_sync_group_debug(g.g)", &outOn);
    ASSERT_GT(off.w, 0) << outOff;
    ASSERT_GT(on.w, 0) << outOn;
    const int L = LineHeight();
    EXPECT_EQ(off.Drawn(10, 100, 200, 100 + L), 0);
    EXPECT_GT(on.Drawn(10, 100, 200, 100 + L), 400) << outOn;
    EXPECT_GT(on.Count(10, 100, 200, 100 + L, 0, 0, 0), 40) << outOn;
    // The group keeps two 16384-byte buffers queued: two white boxes, 105
    // pixels apart, a line below the header's next line.
    const int row = 100 + 2 * L;
    // (The first box holds the one-pixel play marker somewhere.)
    EXPECT_GE(on.Count(10, row + L - 1, 110, row + L, 255, 255, 255), 99) << outOn;
    for (int x : {140, 212}) {
        EXPECT_TRUE(on.Is(x, row + L - 1, 255, 255, 255)) << x << "\n" << outOn;
        EXPECT_FALSE(off.Is(x, row + L - 1, 255, 255, 255)) << x;
    }
    EXPECT_FALSE(on.Is(250, row + L - 1, 255, 255, 255)) << "two buffers, two boxes";
    // A line per track below.
    EXPECT_EQ(off.Drawn(10, 100 + 4 * L, 200, 100 + 5 * L), 0);
    EXPECT_GT(on.Drawn(10, 100 + 4 * L, 200, 100 + 5 * L), 400) << outOn;
}

}  // namespace
