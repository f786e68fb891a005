// Written games run by the runner under an X display, driven from outside
// with xdotool: a recorded run replays to the same output line for line
// (the recorder and the legacy "-record"/"-playback" file), asynchronous
// dialogs come up one at a time in call order and answer with their maps,
// and the OS queries agree with the machine's own tools.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../builtins/ScriptTestUtil.h"

#include "../common/XGame.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace inputgames_test {

namespace {
using namespace kntest_x;

// The names after the event numbers are code units that ReplaySource has to define: main_create,
// main_step and main_system. Event 7 75 is where the end of a playback arrives.
const char* kManifest =
    "game ReplayGame\nwindow 160 120\nspeed 60\nsource game.asm\n"
    "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\n  event 7 75 main_system\nend\n"
    "room rm_main\n  size 160 120\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\nrooms 0\n";

// Each frame: "F n a b button mouse_x mouse_y random"; Q held ends the run
// (saving the recording first when recording).
std::string ReplaySource(const std::string& createCall, bool stopOnQ, bool save) {
    // The seed is set before createCall, so recording and playback start from the same random
    // sequence. global.n starts at 0 and is raised before printing, which makes the first line "F
    // 1 ...".
    std::string s = ".code main_create\n    .call random_set_seed 42\n    popz.v\n" + createCall +
                    "    push.i.e 0\n    conv.i.v\n    pop.v.v global.n\n.end\n";
    // Each step prints one line and draws one random number. If a replay dropped or added a step,
    // the later lines would differ in their last column even where the input was the same.
    s += ".code main_step\n    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n" + Print("F ") +
         PrintVar("global.n") + Print(" ") + Expr("g.t = keyboard_check(65)") + PrintVar("global.t") + Print(" ") +
         Expr("g.t = keyboard_check(66)") + PrintVar("global.t") + Print(" ") +
         Expr("g.t = mouse_check_button(1)") + PrintVar("global.t") + Print(" ") + PrintVar("builtin.mouse_x") +
         Print(" ") + PrintVar("builtin.mouse_y") + Print(" ") + Expr("g.t = irandom(1000000)") +
         PrintVar("global.t") + Print("\\n");
    // The frame line is already printed when Q is checked, so the frame that ends the run is in
    // the output too.
    if (stopOnQ) {
        s += "    .call keyboard_check 81\n    push.i.e 0\n    set.i.v gt\n    bf done\n";
        // Has to run before game_end, while the recording is still being made by a live game.
        if (save) s += "    .call wlv_save_input_playback \"rec.dat\"\n    popz.v\n";
        s += "    .call game_end\n    popz.v\ndone:\n";
    }
    s += ".end\n";
    // Other system events (the audio status at start-up, pads) pass by.
    s += ".code main_system\n    push.v builtin.async_load\n    pop.v.v global.m\n" +
         Expr("g.t = ds_map_find_value(g.m, 'type')") +
         "    push.v global.t\n    push.s \"ReplayPlaybackStopped\"\n    conv.s.v\n    set.v.v eq\n    bf other\n" +
         PrintVar("global.t") + Print("\\n") + "    .call game_end\n    popz.v\nother:\n.end\n";
    // The system unit compares the event's type with "ReplayPlaybackStopped", prints it and ends
    // the game. A source built without stopOnQ has no other way to end.
    return s;
}

// Keys, pointer moves and a click spread over several frames, then Q.
void DriveInput(int pid, const std::string&) {
    const std::string w = WaitWindow(pid, "");
    ASSERT_FALSE(w.empty());
    // At 60 steps a second a pause of 0.1 s is about six frames, so a key or pointer change lasts
    // long enough to show in several frame lines.
    X("sleep 0.3 mousemove --window " + w + " 10 12 sleep 0.1 keydown --window " + w + " a sleep 0.1");
    X("mousemove --window " + w + " 30 40 sleep 0.1 click 1 sleep 0.1 keydown --window " + w + " b sleep 0.1");
    // A goes up while B is still down, so the recording holds the two keys both together and
    // apart. Q is left down, which ends the game from main_step.
    X("keyup --window " + w + " a sleep 0.1 mousemove --window " + w + " 55 66 sleep 0.1 keyup --window " + w +
      " b sleep 0.1 keydown --window " + w + " q");
}

// Keeps the lines that start with "F " and drops whatever else the runner prints. rfind with
// position 0 tests the start of the line and nothing after it.
std::vector<std::string> FrameLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("F ", 0) == 0) lines.push_back(l);
    return lines;
}

// Run 1's frames after the first (whose input came before the recording
// started) must come back unchanged, and some of them must carry input.
void ExpectReplayed(const std::string& first, const std::string& second) {
    const std::vector<std::string> a = FrameLines(first), b = FrameLines(second);
    ASSERT_GE(a.size(), 4u) << first;
    // The replay may go on for longer than the recorded run, but it must not be shorter, since b
    // is indexed with a's range below.
    ASSERT_GE(b.size(), a.size()) << second;
    bool sawInput = false;
    for (size_t i = 1; i < a.size(); ++i) {
        EXPECT_EQ(a[i], b[i]) << "frame line " << i;
        sawInput |= a[i].find(" 1 ") != std::string::npos;
    }
    EXPECT_TRUE(sawInput) << first;
}

TEST(InputReplay, RecordedRunPlaysBackToTheSameOutput) {
    KN_REQUIRE_DISPLAY_AND("xdotool");
    KN_REQUIRE_DISPLAY_AND("python3");
    const std::string dir = kntest::HarnessScratchDir();
    std::string err;
    ASSERT_TRUE(WriteGame(dir, kManifest,
                          ReplaySource("    .call wlv_record_input_playback 7\n    popz.v\n", true, true), &err))
        << err;
    const GameRun first = RunGame(dir, {}, DriveInput);
    ASSERT_TRUE(first.finished) << first.output;
    // The saved recording: version 20817 and whole frames of ten devices and the keyboard.
    const std::string file = Shell("find '" + dir + "' -name rec.dat | head -1");
    ASSERT_FALSE(file.empty()) << first.output;
    // Unpacks the file and prints the integer at offset 0, the one at offset 80, and then the
    // remainder and the number of blocks after the first 89 bytes. A block is 84 * 10 + 3092 =
    // 3932 bytes, so 100 frames would make 89 + 393200 = 393289 bytes.
    const std::string info = Shell(
        "python3 -c \"import zlib,struct,sys;d=zlib.decompress(open(sys.argv[1],'rb').read());"
        "print(struct.unpack_from('<i',d,0)[0],struct.unpack_from('<i',d,80)[0],(len(d)-89)%(84*10+3092),"
        "(len(d)-89)//(84*10+3092))\" '" + file + "'");
    std::istringstream in(info);
    // frames and blocks start out different, so the comparison below can't pass by accident when
    // Python printed nothing.
    int version = 0, frames = -1, rest = -1, blocks = -2;
    in >> version >> frames >> rest >> blocks;
    EXPECT_EQ(version, 20817) << info;
    EXPECT_EQ(rest, 0) << info;
    // The frame count stored in the header must agree with the number of blocks that follow it.
    EXPECT_EQ(frames, blocks) << info;

    // Writes the playing game into the same directory, because it opens rec.dat by name and needs
    // the recording from the first run. This source does not look at Q, so the stop event has to
    // end it.
    ASSERT_TRUE(WriteGame(dir, kManifest, ReplaySource("    .call wlv_input_playback \"rec.dat\"\n    popz.v\n", false, false), &err))
        << err;
    // No driver is passed: the input in these frames has to come from the recording.
    const GameRun second = RunGame(dir, {}, nullptr);
    ASSERT_TRUE(second.finished) << second.output;
    ExpectReplayed(first.output, second.output);
    const size_t stopped = second.output.find("ReplayPlaybackStopped\n");
    ASSERT_NE(stopped, std::string::npos) << second.output;
    // The last frame of the first run must be printed before the stop message, so playback may not
    // report its end early.
    EXPECT_LT(second.output.find(FrameLines(first.output).back()), stopped);
}

TEST(InputReplay, LegacyFileReplaysASelfSeedingGame) {
    KN_REQUIRE_DISPLAY_AND("xdotool");
    const std::string dir = kntest::HarnessScratchDir();
    std::string err;
    // createCall is empty: the game does not start a recording itself, and the command line does
    // it. The same build is used for both runs.
    ASSERT_TRUE(WriteGame(dir, kManifest, ReplaySource("", true, false), &err)) << err;
    const std::string file = dir + "/legacy.rec";
    const GameRun first = RunGame(dir, {"-record", file}, DriveInput);
    ASSERT_TRUE(first.finished) << first.output;
    const std::string size = Shell("stat -c %s '" + file + "'");
    // The file is made of whole 5146-byte records with nothing in front of them, so 60 records
    // would be 308760 bytes.
    EXPECT_EQ(std::atol(size.c_str()) % 5146, 0) << size;
    // Q is part of the recorded input, so the replayed game ends itself the way it did the first
    // time.
    const GameRun second = RunGame(dir, {"-playback", file}, nullptr);
    ASSERT_TRUE(second.finished) << second.output;
    // The legacy file starts with the first frame: every line comes back.
    const std::vector<std::string> a = FrameLines(first.output), b = FrameLines(second.output);
    // Stricter than ExpectReplayed: the first line and the number of lines have to match as well.
    EXPECT_EQ(a, b) << second.output;
}

// ---- asynchronous dialogs and the OS queries ----------------------------------------

void SendClose(const std::string& window) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XEvent ev{};
    // Builds the message a window manager sends when a window's close button is used: a client
    // message of type WM_PROTOCOLS whose first value is the WM_DELETE_WINDOW atom. The program can
    // then close the dialog itself, where destroying the window from outside would give it no say.
    ev.xclient.type = ClientMessage;
    if (window.empty()) return;
    ev.xclient.window = std::stoul(window);
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    // With an empty event mask the X server delivers the event to the client that created the
    // window. Xlib buffers requests, and the flush after this sends it off.
    XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
    XFlush(d);
    XCloseDisplay(d);
}

// Event 7 63 receives the answers of the dialogs. main_step runs beside it and logs the pause
// state in each frame.
const char* kDialogManifest =
    "game DialogGame\nwindow 160 120\nspeed 60\nsource game.asm\n"
    "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\n  event 7 63 main_dialog\nend\n"
    "room rm_main\n  size 160 120\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\nrooms 0\n";

std::string DialogSource() {
    // global.k counts answers. All seven dialogs are requested here in one go, and their ids are
    // printed on the "IDS" line before any of them has been answered. print puts a "|" after each
    // value, which the test uses to split the lines.
    std::string s = ".code main_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v global.k\n" +
                    Print("INFO ") + Expr("g.i = os_get_info(); print(ds_map_find_value(g.i, 'gl_vendor_string')); "
                         "print(ds_map_find_value(g.i, 'gl_renderer_string')); "
                         "print(ds_map_find_value(g.i, 'gl_version_string')); print(ds_map_find_value(g.i, 'udid')); "
                         "print(ds_map_find_value(g.i, 'is64bit')); print(round(display_get_dpi_x())); "
                         "print(round(display_get_dpi_y()))") +
                    Print("\\nOSV ") + PrintVar("builtin.os_version") + Print("\\nIDS ") +
                    Expr("print(show_message_async('one')); print(show_message_async('two')); "
                         "print(show_message_async('three')); print(get_string_async('Name?', 'def')); "
                         "print(get_integer_async('Number?', '0')); print(get_login_async('user0', 'pw0')); "
                         "print(show_message_async('close me'))") +
                    Print("\\n") + ".end\n";
    s += ".code main_step\n" + Print("P ") + Expr("g.p = os_is_paused()") + PrintVar("global.p") + Print("\\n") +
         ".end\n";
    // Prints the same six keys for every kind of dialog, and a key the map lacks reads as
    // "undefined". The line is written before the count is checked, so the seventh answer is
    // logged before it ends the game.
    s += ".code main_dialog\n    push.v builtin.async_load\n    pop.v.v global.m\n" + Print("D ") +
         Expr("print(ds_map_find_value(g.m, 'id')); print(ds_map_find_value(g.m, 'status')); "
              "print(ds_map_find_value(g.m, 'result')); print(ds_map_find_value(g.m, 'value')); "
              "print(ds_map_find_value(g.m, 'username')); print(ds_map_find_value(g.m, 'password'))") +
         Print("\\n") + "    push.v global.k\n    push.i.e 1\n    add.i.v\n    pop.v.v global.k\n" +
         "    push.v global.k\n    push.i.e 7\n    set.i.v lt\n    bt done\n    .call game_end\n    popz.v\ndone:\n" +
         ".end\n";
    return s;
}

TEST(AsyncDialogs, ShownOneAtATimeInCallOrderWithTheirAnswers) {
    KN_REQUIRE_DISPLAY_AND("xdotool");
    KN_REQUIRE_DISPLAY_AND("xprop");
    const std::string dir = kntest::HarnessScratchDir();
    std::string err;
    ASSERT_TRUE(WriteGame(dir, kDialogManifest, DialogSource(), &err)) << err;
    std::vector<std::string> captions;
    const GameRun run = RunGame(dir, {}, [&](int pid, const std::string& log) {
        // Waits until the given number of answers is in the log before looking for a window. Most
        // of the dialogs share a title, so without that wait the search could return the one just
        // closed.
        auto next = [&](int answered, const char* title = "Made with Kestrelon") -> std::string {
            EXPECT_TRUE(answered == 0 || WaitOutput(log, "D ", answered)) << ReadFileText(log);
            const std::string w = WaitWindow(pid, title);
            EXPECT_FALSE(w.empty()) << ReadFileText(log);
            captions.push_back(Shell("xprop -id " + w + " WM_NAME"));
            return w;
        };
        // Three plain message boxes, closed with a click on their button. The positions here and
        // below are window coordinates and depend on the dialog's layout.
        for (int i = 0; i < 3; ++i) {
            const std::string w = next(i);
            if (i == 0) {
                // The game window takes the focus; the next dialog takes it away.
                const std::string game = Shell("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                                               " | grep -vx " + w + " | head -1");
                // Gives the game window the focus so that the second dialog has something to take
                // away. The "P 1" check at the end depends on this step.
                if (!game.empty()) X("windowfocus --sync " + game);
            }
            X("mousemove --window " + w + " 240 210 click 1");
        }
        std::string w = next(3);
        // One BackSpace for each letter of the default "def". Left in place, the default would
        // become part of the answer.
        X("key --window " + w + " BackSpace BackSpace BackSpace");
        X("type --window " + w + " hello");
        X("mousemove --window " + w + " 120 200 click 1");
        w = next(4);
        X("key --window " + w + " BackSpace");
        // The letters are typed on purpose: the result keeps the text "12abc", while the value is
        // the leading number, 12.
        X("type --window " + w + " 12abc");
        X("mousemove --window " + w + " 120 200 click 1");
        w = next(5, "Login");  // the login box has its own title
        // x 360 is the button that cancels and x 120 the one that accepts, as the statuses 0 and 1
        // in the expected answers show.
        X("mousemove --window " + w + " 360 200 click 1");
        w = next(6);
        // Closing the window counts as a cancel and has to raise an event with status 0. Without
        // one the count would stay at six and the game would not end.
        SendClose(w);
    });
    ASSERT_TRUE(run.finished) << run.output;
    ASSERT_EQ(captions.size(), 7u);
    for (size_t i = 0; i < captions.size(); ++i)
        EXPECT_EQ(captions[i], i == 5 ? "WM_NAME(STRING) = \"Login\"" : "WM_NAME(STRING) = \"Made with Kestrelon\"");
    // Ids as queued, each answered in turn.
    std::istringstream in(run.output);
    std::string ids, line;
    std::vector<std::string> events;
    while (std::getline(in, line)) {
        if (line.rfind("IDS ", 0) == 0) ids = line.substr(4);
        if (line.rfind("D ", 0) == 0) events.push_back(line.substr(2));
    }
    ASSERT_EQ(events.size(), 7u) << run.output;
    std::vector<std::string> idList;
    std::istringstream idText(ids);
    // The list ends in "|", and getline gives no empty item after a final separator, so seven ids
    // make seven entries.
    for (std::string t; std::getline(idText, t, '|');) idList.push_back(t);
    ASSERT_EQ(idList.size(), 7u) << ids;
    // What follows the id: status, result, value, username and password. The text dialog has value
    // 0 for "hello". The cancelled login still carries both of its keys, as empty text, where the
    // other dialogs show "undefined".
    const std::string want[7] = {
        "|1|undefined|undefined|undefined|undefined|", "|1|undefined|undefined|undefined|undefined|",
        "|1|undefined|undefined|undefined|undefined|", "|1|hello|0|undefined|undefined|",
        "|1|12abc|12|undefined|undefined|",            "|0|undefined|undefined|||",
        "|0|undefined|undefined|undefined|undefined|"};
    // Ties the n-th answer to the n-th id, so dialogs answered out of call order would fail here
    // even if their contents were right.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(events[size_t(i)], idList[size_t(i)] + want[i]) << i;

    // The OS queries agree with the machine's tools under the same display.
    const std::string vendor = Shell("glxinfo -B 2>/dev/null | sed -n 's/^OpenGL vendor string: //p'");
    const std::string renderer = Shell("glxinfo -B 2>/dev/null | sed -n 's/^OpenGL renderer string: //p'");
    if (vendor.empty() && kntest::InCI()) ADD_FAILURE() << "glxinfo missing under CI";
    // The checks from here on are left out when a tool or file gives nothing, so the dialog part
    // still counts on a machine without them.
    if (!vendor.empty()) {
        EXPECT_NE(run.output.find("INFO " + vendor + "|" + renderer + "|"), std::string::npos) << run.output;
    }
    const std::string machineId = Shell("cat /etc/machine-id 2>/dev/null");
    if (!machineId.empty()) {
        // The "1" after the machine id is the is64bit entry, printed next to it.
        EXPECT_NE(run.output.find("|" + machineId + "|1|"), std::string::npos) << run.output;
    }
    // Turns a line such as "resolution:    96x96 dots per inch" into "96|96", the form in which
    // the game prints its two rounded values.
    const std::string dpi = Shell("xdpyinfo | sed -n 's/.*resolution: *\\([0-9]*\\)x\\([0-9]*\\) dots.*/\\1|\\2/p'");
    if (!dpi.empty()) {
        EXPECT_NE(run.output.find("|1|" + dpi + "|"), std::string::npos) << run.output;
    }
    const std::string release = Shell("lsb_release -rs 2>/dev/null");
    if (!release.empty()) {
        EXPECT_NE(run.output.find("OSV " + release + "\n"), std::string::npos) << run.output;
    }
    // A dialog taking the focus from the game window pauses it for one frame at a time.
    const std::string out = run.output;
    EXPECT_NE(out.find("P 1\n"), std::string::npos) << out;
    // Two "P 1" lines in a row would mean the game stayed paused for a second step after the focus
    // was lost.
    EXPECT_EQ(out.find("P 1\nP 1\n"), std::string::npos) << out;
}

}  // namespace

}  // namespace inputgames_test
