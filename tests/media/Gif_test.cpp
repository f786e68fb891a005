// GIF capture end to end: a game draws a gradient on a surface, records it
// as frames (colour cube and quantiser, offset captures, small frames, bad
// handles) and saves GIFs that giftext, ImageMagick's identify and Python's
// PIL then read back.
#include <fstream>
#include <sstream>
#include <vector>

#include "MediaTest.h"

namespace {

// Lines printed between BEGIN and END.
std::vector<std::string> Marked(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    bool on = false;
    while (std::getline(in, line)) {
        // END is tested before the push and BEGIN after it, so neither marker enters the result.
        // Without BEGIN the list is empty; without END it runs to the end of the output.
        if (line == "END") break;
        if (on) lines.push_back(line);
        if (line == "BEGIN") on = true;
    }
    return lines;
}

std::string Show(const std::string& what) {
    // The operand is pasted into the assembly as it stands, so a string literal must bring its own
    // quotes, as in Show("\"BEGIN\""). The popz drops the call's unused result.
    return "    .call show_debug_message " + what + "\n    popz.v\n";
}
// Calls and prints the result.
std::string CallShow(const std::string& call) {
    // The result passes through global.r, which the next CallShow overwrites. Handles needed later
    // are therefore stored in globals of their own.
    return "    .call " + call + "\n    pop.v.v global.r\n" + Show("global.r");
}

// Leaves the 64 x 64 surface in global.s for the code appended after it. The target is reset
// before any capture or save reads the surface.
const char* kGradient = R"(
    .call surface_create 64 64
    pop.v.v global.s
    .call surface_set_target global.s
    popz.v
    .call draw_clear 0
    popz.v
    .call draw_rectangle_colour 0 0 64 64 255 65280 16711680 16777215 false
    popz.v
    .call surface_reset_target
    popz.v
)";

// Frame checks: PIL reads the files the game saved.
const char* kCheck = R"PY(
import sys
from PIL import Image
d = sys.argv[1]
errs = []
def check(cond, what):
    if not cond: errs.append(what)
src = Image.open(d + "/src.png").convert("RGB")
a = Image.open(d + "/a.gif")
check(a.n_frames == 3, "frames %d" % a.n_frames)
check(a.info.get("loop") == 0, "loop %r" % a.info.get("loop"))
check(a.info.get("background") == 224, "background %r" % a.info.get("background"))
durations = []
frames = []
for i in range(a.n_frames):
    a.seek(i)
    durations.append(a.info.get("duration"))
    frames.append(a.convert("RGB"))
check(durations == [50, 70, 90], "durations %r" % durations)
# The quantised gradient (every pixel sampled) stays close to the surface,
# far closer than the cube would.
def mean_error(img, box):
    total = 0; count = 0
    for y in range(box[1], box[3]):
        for x in range(box[0], box[2]):
            p = img.getpixel((x, y)); q = src.getpixel((x, y))
            total += abs(p[0]-q[0]) + abs(p[1]-q[1]) + abs(p[2]-q[2]); count += 3
    return total / count
e0 = mean_error(frames[0], (0, 0, 64, 64))
check(e0 < 8.0, "quantiser mean error %.2f" % e0)
# The cube's error over the same colours (frame 1 shows columns 32.. at 0..31).
cube = 0; count = 0
for y in range(64):
    for x in range(32):
        p = frames[1].getpixel((x, y)); q = src.getpixel((x + 32, y))
        cube += abs(p[0]-q[0]) + abs(p[1]-q[1]) + abs(p[2]-q[2]); count += 3
e1 = mean_error(frames[0], (32, 0, 64, 64))
check(e1 < cube / count, "quantiser %.2f not below the cube %.2f" % (e1, cube / count))
# Offset captures: the surface's columns 32.. fill frame columns 0..31.
for y in (3, 40):
    check(frames[1].getpixel((40, y)) == (239, 15, 31), "cube uncovered %r" % (frames[1].getpixel((40, y)),))
    check(frames[2].getpixel((40, y)) == (0, 0, 0), "quantised uncovered %r" % (frames[2].getpixel((40, y)),))
    p = frames[1].getpixel((5, y)); q = src.getpixel((37, y))
    check(all(abs(p[c] - q[c]) <= 40 for c in range(3)), "cube covered %r vs %r" % (p, q))
    p = frames[2].getpixel((5, y))
    check(all(abs(p[c] - q[c]) <= 48 for c in range(3)), "quantised covered %r vs %r" % (p, q))
b = Image.open(d + "/b.gif")
check(b.size == (50, 50) and b.n_frames == 1, "b.gif %r %d" % (b.size, b.n_frames))
c = Image.open(d + "/c.gif")
check(c.size == (23, 23) and c.n_frames == 1, "c.gif %r %d" % (c.size, c.n_frames))
print("\n".join(errs) if errs else "OK")
)PY";

TEST(GifCapture, FramesFilesAndHandles) {
    KN_MEDIA_REQUIRE(true, "giftext", "identify");
    // The system's Python carries PIL (python3-pil); another python3 may come first.
    std::string python;
    // Tries the candidates in order and keeps the first that can import PIL; once one is found,
    // the empty() test stops further shell calls.
    for (const char* p : {"python3", "/usr/bin/python3"})
        if (python.empty() && std::system((std::string(p) + " -c 'import PIL' 2>/dev/null").c_str()) == 0) python = p;
    if (python.empty()) {
        // FAIL returns from the test, so the skip below is reached only outside CI.
        if (kntest::MediaInCI()) FAIL() << "python3-pil missing in CI";
        GTEST_SKIP() << "python3-pil missing";
    }
    const std::string home = kntest::HarnessScratchDir();
    ASSERT_FALSE(home.empty());
    std::string code = kGradient;
    // The surface itself is saved as the reference picture that the Python check compares GIF
    // pixels with.
    code += "    .call surface_save global.s \"src.png\"\n    popz.v\n";
    code += Show("\"BEGIN\"");
    code += "    .call gif_open 64 64 255\n    pop.v.v global.g\n" + Show("global.g");
    // The 5 is the delay in hundredths of a second: giftext shows 5 and PIL reports 50 ms. The
    // last argument, 3, selects the quantiser, where 0 selects the colour cube.
    code += CallShow("gif_add_surface global.g global.s 5 0 0 3");
    // With an x offset of 32, surface columns 32 to 63 land in frame columns 0 to 31. The rest of
    // the frame has no source pixels, which is why the check looks at column 40 for the fill
    // colour.
    code += CallShow("gif_add_surface global.g global.s 7 32 0 0");
    code += CallShow("gif_add_surface global.g global.s 9 32 0 1");  // sample factor 30
    code += CallShow("gif_save global.g \"a.gif\"");
    // Slot 0 is free again; 50 x 50 and 23 x 23 take fewer samples than cycles.
    code += "    .call gif_open 50 50\n    pop.v.v global.h\n" + Show("global.h");
    // The handle for 50 x 50 is still open, so this one gets 1. At 529 pixels the frame is just
    // above the 502 that quantising refuses.
    code += "    .call gif_open 23 23\n    pop.v.v global.k\n" + Show("global.k");
    code += CallShow("gif_add_surface global.h global.s 4");
    code += CallShow("gif_add_surface global.k global.s 4 0 0 2");
    // The returned buffer is kept, not printed, since it has to be written to b.gif for the size
    // and frame checks.
    code += "    .call gif_save_buffer global.h\n    pop.v.v global.b\n";
    code += "    .call buffer_save global.b \"b.gif\"\n    popz.v\n";
    // Saving to a buffer already closed this handle, so the second attempt prints -1.
    code += CallShow("gif_save_buffer global.h");
    code += CallShow("gif_save global.k \"c.gif\"");
    // Handles never made or already saved, sizes out of range.
    code += CallShow("gif_add_surface 7 global.s 1");
    code += CallShow("gif_add_surface -1 global.s 1");
    code += CallShow("gif_save 5 \"x.gif\"");
    code += CallShow("gif_open 0 10");
    // GIF stores width and height in 16 bits, so 70000 cannot be represented.
    code += CallShow("gif_open 10 70000");
    // A valid GIF handle is opened here so that the next two refusals come from the surface
    // argument: one has the wrong format, the other does not exist.
    code += "    .call gif_open 16 16\n    pop.v.v global.m\n";
    code += "    .call surface_create 16 16 12\n    pop.v.v global.r8\n";
    code += CallShow("gif_add_surface global.m global.r8 1");
    code += CallShow("gif_add_surface global.m 999 1");
    code += Show("\"END\"");
    code += "    .call game_end\n    popz.v\n";
    const kntest::GameRun run = kntest::RunMediaGame("GifGame", home, code);
    ASSERT_TRUE(run.error.empty()) << run.error;
    // One entry per printed line, in call order. The seventh, 1, is the second open handle; the -1
    // closing the first row is the repeated buffer save. The format message comes before its own
    // -1 because the call prints it before returning.
    const std::vector<std::string> want = {"0",  "0",  "0",  "0",  "0",  "0",  "1",  "0",  "0", "-1",
                                           "0",  "-1", "-1", "-1", "-1", "-1",
                                           "gif_add_surface - can't add surface with format surface_r8unorm, "
                                           "must be surface_rgba8unorm",
                                           "-1", "-1"};
    EXPECT_EQ(Marked(run.output), want) << run.output;

    const std::string dir = home + "/.config/GifGame";
    const std::string checkPy = home + "/check.py";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before Python starts.
    std::ofstream(checkPy) << kCheck;
    // Standard error is merged in, so a Python traceback also breaks the comparison and shows up
    // in the failure text.
    EXPECT_EQ(kntest::MediaShell(python + " '" + checkPy + "' '" + dir + "' 2>&1"), "OK\n");
    // identify: one line per frame with the screen size.
    EXPECT_EQ(kntest::MediaShell("identify -format '%wx%h %T\\n' '" + dir + "/a.gif' 2>&1"),
              "64x64 5\n64x64 7\n64x64 9\n");
    // giftext: every frame carries its own application block before its
    // control block and delay; the file holds the loop-for-ever block thrice.
    const std::string text = kntest::MediaShell("giftext '" + dir + "/a.gif' 2>&1");
    auto count = [](const std::string& hay, const std::string& needle) {
        size_t n = 0;
        // The search resumes one character after each hit, so overlapping matches would count too.
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(text, "application block (Ext Code = 255"), 3u) << text;
    for (const char* delay : {"DelayTime: 5\n", "DelayTime: 7\n", "DelayTime: 9\n"})
        EXPECT_EQ(count(text, delay), 1u) << delay << text;
    std::stringstream bytes;
    bytes << std::ifstream(dir + "/a.gif", std::ios::binary).rdbuf();
    // The explicit length of 16 (11 letters and 5 bytes) keeps the trailing zero bytes, at which a
    // plain C string would stop.
    EXPECT_EQ(count(bytes.str(), std::string("NETSCAPE2.0\x03\x01\x00\x00\x00", 16)), 3u);
}

// Quantising a frame of 502 pixels or fewer is a script error; the colour
// cube takes any size.
TEST(GifCapture, SmallFrameQuantisingIsAnError) {
    KN_MEDIA_REQUIRE(true);
    const std::string home = kntest::HarnessScratchDir();
    std::string code = kGradient;
    // 20 x 20 is 400 pixels, below the quantiser's limit.
    code += "    .call gif_open 20 20\n    pop.v.v global.g\n";
    code += Show("\"BEGIN\"");
    // The explicit final 0 selects the cube, so this capture succeeds and prints 0.
    code += CallShow("gif_add_surface global.g global.s 1 0 0 0");
    // Leaving out the optional arguments selects quantising, which raises the error at this size.
    code += CallShow("gif_add_surface global.g global.s 1");
    code += Show("\"END\"");
    code += "    .call game_end\n    popz.v\n";
    const kntest::GameRun run = kntest::RunMediaGame("GifSmall", home, code);
    ASSERT_TRUE(run.error.empty()) << run.error;
    // The error ends the Create event before END.
    const std::vector<std::string> lines = Marked(run.output);
    // With no END printed, the list also holds whatever followed, so only its first line is
    // compared.
    ASSERT_FALSE(lines.empty()) << run.output;
    EXPECT_EQ(lines[0], "0") << run.output;
    // The newlines on both sides require the message to stand on a line of its own.
    EXPECT_NE(run.output.find("\nGif too small\n"), std::string::npos) << run.output;
}

}  // namespace
