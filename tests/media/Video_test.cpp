// Video playback end to end: clips made here by the ffmpeg tool (testsrc
// picture and a sine tone, mpeg4 and aac in mp4, 2 s at 10 fps) played by a
// written game. The surfaces' planes are compared with the NV12 frame the
// ffmpeg tool gives; events, status codes, seeking, catch-up, end and loop
// are checked from what the game prints. The missing-library text is
// checked in process.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "../builtins/ScriptTestUtil.h"
#include "MediaTest.h"
#include "linux/Support_FileM.h"
#include "linux/Video.h"

namespace {

std::string Code(const std::string& name, const std::string& statements, const std::string& tail = "") {
    return ".code " + name + "\n" + kntest::ExprCompiler(statements).Compile() + tail + ".end\n";
}

// Step-event code: g.n counts steps; the statements run at step `at`.
std::string AtStep(int at, const std::string& statements) {
    const std::string skip = "skip_" + std::to_string(at);
    return "    push.v global.n\n    push.i.e " + std::to_string(at) + "\n    set.i.v eq\n    bf " + skip + "\n" +
           kntest::ExprCompiler(statements).Compile() + skip + ":\n";
}

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// The game in dir (its bundle is dir/assets, its save area under dir/home).
kntest::GameRun RunVideoGame(const std::string& dir, const std::string& events, const std::string& source,
                             int timeout = 120) {
    kntest::GameRun run;
    std::ofstream(dir + "/game.asm", std::ios::binary) << source;
    const std::string manifest = "game VideoGame\nwindow 64 64\nspeed 60\nsource game.asm\nobject obj_main\n" +
                                 events +
                                 "end\nroom rm_main\n  size 64 64\n  layer Instances 0 instances\n"
                                 "  instance obj_main 0 0\nend\nrooms 0\n";
    std::vector<kngw::RoomDef> rooms;
    std::string rest, err;
    kngw::Project p;
    std::vector<uint8_t> img;
    if (!kngw::ParseRoomManifest(manifest, &rooms, &rest, &err) || !kngw::ParseManifest(rest, dir, &p, &err) ||
        !kngw::WriteGame(p, &img, &err) || !kngw::AppendRoomChunk(rooms, p, &img, &err)) {
        run.error = "writer: " + err;
        return run;
    }
    std::ofstream(dir + "/game.unx", std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), (std::streamsize)img.size());
    // The bundle is the "assets" folder beside the executable.
    const std::string exe = dir + "/kestrelon";
    if (Sh("ln -f '" + std::string(KN_BINARY_DIR) + "/kestrelon' '" + exe + "' 2>/dev/null || cp '" +
           std::string(KN_BINARY_DIR) + "/kestrelon' '" + exe + "'") != 0) {
        run.error = "cannot place the runner beside the game";
        return run;
    }
    const std::string cmd = "HOME='" + dir + "/home' timeout -k 5 " + std::to_string(timeout) + " '" + exe +
                            "' -game '" + dir + "/game.unx' </dev/null >'" + dir + "/output.txt' 2>&1";
    const int rc = Sh(cmd);
    std::stringstream ss;
    ss << std::ifstream(dir + "/output.txt").rdbuf();
    run.output = ss.str();
    if (WIFEXITED(rc)) {
        run.exitCode = WEXITSTATUS(rc);
        run.timedOut = run.exitCode == 124 || run.exitCode == 137;
    }
    return run;
}

std::string MakeClip(const std::string& path, const std::string& size, bool sound, int seconds = 2) {
    const std::string d = std::to_string(seconds);
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + size + ":rate=10:duration=" + d + " " +
                            (sound ? "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=" + d + " -c:a aac " : "") +
                            "-c:v mpeg4 -t " + d + " '" + path + "' 2>&1";
    return kntest::MediaShell(cmd);
}

std::string ReadFile(const std::string& path) {
    std::stringstream ss;
    ss << std::ifstream(path, std::ios::binary).rdbuf();
    return ss.str();
}

const char* kAsync = "print('event'); print(ds_map_find_value(g.m, 'type')); show_debug_message('')";

std::string AsyncUnit() {
    return ".code on_video\n    push.v builtin.async_load\n    pop.v.v global.m\n" +
           kntest::ExprCompiler(kAsync).Compile() + ".end\n";
}

TEST(VideoGame, PlanesStatusSeekEndAndLoop) {
    KN_MEDIA_REQUIRE(true, "ffmpeg");
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(Sh("mkdir -p '" + dir + "/assets' '" + dir + "/home'"), 0);
    // 66 x 50: rows of the decoder's planes are wider than the picture.
    // A minute long, so that however slowly a busy machine runs the first
    // thirty steps, the clip is still playing when they end.
    ASSERT_EQ(MakeClip(dir + "/assets/c66.mp4", "66x50", true, 60), "");
    ASSERT_EQ(MakeClip(dir + "/assets/odd.mp4", "65x49", true), "");
    for (const char* clip : {"c66", "odd"})
        ASSERT_EQ(Sh("ffmpeg -v error -y -i '" + dir + "/assets/" + clip +
                     ".mp4' -frames:v 1 -pix_fmt nv12 -f rawvideo '" + dir + "/" + clip + ".raw'"),
                  0);
    // Results go into globals first and are printed together, so that the
    // runner's and FFmpeg's own lines cannot come between them.
    const std::string create =
        "g.n = 0; video_set_volume(0.5); g.r1 = video_get_volume(); g.r2 = video_get_status(); "
        "g.r3 = array_get(video_draw(), 0); "
        "g.r4 = video_open('c66.mp4'); g.r5 = video_get_status(); g.r6 = video_get_duration(); "
        "g.d = video_draw(); "
        "g.r8 = surface_get_width(array_get(g.d, 2)); g.r9 = surface_get_height(array_get(g.d, 2)); "
        "g.b = buffer_create(16, 1, 1); buffer_get_surface(g.b, array_get(g.d, 1), 0); "
        "buffer_get_surface(g.b, array_get(g.d, 2), 3300); buffer_save(g.b, 'planes.raw'); "
        // The planes are read before the second draw: when the first frame
        // took longer than a frame period to decode (a busy machine), the
        // second draw rightly moves on to the next frame.
        "g.r7 = array_get(video_draw(), 0); "
        "print('open'); print(g.r1); print(g.r2); print(g.r3); print(g.r4); print(g.r5); print(g.r6); "
        "print(array_get(g.d, 0)); print(g.r7); print(g.r8); print(g.r9); show_debug_message('')";
    std::string step = "    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n";
    // Half a second without drawing: the late draw catches up.
    step += AtStep(30,
                   "g.r1 = array_get(video_draw(), 0); video_pause(); g.r2 = video_get_status(); "
                   "g.r3 = array_get(video_draw(), 0); video_resume(); g.r4 = video_get_status(); "
                   "video_seek_to(1000); g.r5 = video_get_position(); video_seek_to(-5); "
                   "g.r6 = video_get_position(); video_seek_to(59900); "
                   "print('late'); print(g.r1); print(g.r2); print(g.r3); print(g.r4); print(g.r5); print(g.r6); "
                   "show_debug_message('')");
    for (int i = 31; i < 45; ++i) step += AtStep(i, "video_draw()");
    step += AtStep(45,
                   "g.r1 = video_get_status(); g.r2 = array_get(video_draw(), 0); "
                   "video_enable_loop(true); g.r3 = video_is_looping(); video_seek_to(59900); "
                   "print('ended'); print(g.r1); print(g.r2); print(g.r3); show_debug_message('')");
    for (int i = 46; i < 60; ++i) step += AtStep(i, "video_draw()");
    step += AtStep(60,
                   "g.r1 = video_get_status(); g.r2 = video_get_position(); g.r3 = video_close(); "
                   "g.r4 = video_close(); g.r5 = array_get(video_draw(), 0); "
                   "print('looped'); print(g.r1); print(g.r2); print(g.r3); print(g.r4); print(g.r5); "
                   "show_debug_message(''); "
                   // An odd size: the chroma plane covers the last column and row.
                   "g.r1 = video_open('odd.mp4'); g.d = video_draw(); "
                   "g.r2 = surface_get_width(array_get(g.d, 2)); g.r3 = surface_get_height(array_get(g.d, 2)); "
                   "g.b = buffer_create(16, 1, 1); buffer_get_surface(g.b, array_get(g.d, 1), 0); "
                   "buffer_get_surface(g.b, array_get(g.d, 2), 3185); buffer_save(g.b, 'odd.raw'); "
                   "print('odd'); print(g.r1); print(array_get(g.d, 0)); print(g.r2); print(g.r3); "
                   "show_debug_message(''); game_end()");
    const std::string source = Code("create", create) + ".code step\n" + step + ".end\n" + AsyncUnit();
    const kntest::GameRun run =
        RunVideoGame(dir, "  event 0 0 create\n  event 3 0 step\n  event 7 70 on_video\n", source);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    const std::string& out = run.output;
    EXPECT_NE(out.find("open|0.50|0|-1|0|2|60000|0|0|33|25|\n"), std::string::npos) << out;
    EXPECT_NE(out.find("event|video_start|\n"), std::string::npos) << out;
    // The planes read back equal ffmpeg's NV12 frame, byte for byte.
    const std::string planes = ReadFile(dir + "/home/.config/VideoGame/planes.raw");
    const std::string ref = ReadFile(dir + "/c66.raw");
    ASSERT_EQ(ref.size(), 66u * 50 + 33 * 25 * 2);
    EXPECT_EQ(planes.size(), ref.size());
    EXPECT_TRUE(planes == ref) << "planes differ from ffmpeg's NV12 frame";
    // Late draw: frames decoded and dropped; pause and resume; seeks.
    EXPECT_NE(out.find("Skipped "), std::string::npos) << out;
    EXPECT_NE(out.find("late|0|3|0|2|1000|0|\n"), std::string::npos) << out;
    EXPECT_NE(out.find("event|video_end|\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ended|0|-2|1|\n"), std::string::npos) << out;
    // Looping went back to the start: the position is below the seek's again
    // (by how much depends on how fast the machine ran the fifteen steps).
    const size_t looped = out.find("looped|2|");
    ASSERT_NE(looped, std::string::npos) << out;
    const std::string rest = out.substr(looped + 9);
    EXPECT_LT(std::atof(rest.c_str()), 59900.0) << out;
    EXPECT_NE(rest.find("|99|99|-1|\n"), std::string::npos) << out;
    EXPECT_NE(out.find("video_close: No video open\n"), std::string::npos) << out;
    EXPECT_NE(out.find("odd|0|0|33|25|\n"), std::string::npos) << out;
    const std::string odd = ReadFile(dir + "/home/.config/VideoGame/odd.raw");
    const std::string oddRef = ReadFile(dir + "/odd.raw");
    ASSERT_EQ(oddRef.size(), 65u * 49 + 33 * 25 * 2);
    EXPECT_TRUE(odd == oddRef) << "odd-sized planes differ from ffmpeg's NV12 frame (" << odd.size() << " bytes)";
}

TEST(VideoGame, RefusedFiles) {
    KN_MEDIA_REQUIRE(false, "ffmpeg");
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_EQ(Sh("mkdir -p '" + dir + "/assets' '" + dir + "/home'"), 0);
    ASSERT_EQ(MakeClip(dir + "/assets/silent.mp4", "64x48", false), "");
    ASSERT_EQ(MakeClip(dir + "/assets/full.mp4", "64x48", true), "");
    ASSERT_EQ(Sh("head -c 3000 '" + dir + "/assets/full.mp4' > '" + dir + "/assets/cut.mp4'"), 0);
    std::ofstream(dir + "/assets/text.mp4") << "not a video";
    // Wider than the largest surface.
    ASSERT_EQ(kntest::MediaShell("ffmpeg -v error -y -f lavfi -i color=c=gray:size=8200x2:rate=10:duration=1 -f lavfi "
                                 "-i sine=duration=1 -c:v rawvideo -pix_fmt gray -c:a pcm_s16le '" +
                                 dir + "/assets/wide.mkv' 2>&1"),
              "");
    const std::string create =
        "print(video_open('silent.mp4')); print(video_open('cut.mp4')); print(video_open('text.mp4')); "
        "print(video_open('none.mp4')); print(video_open('wide.mkv')); print(video_get_status()); "
        "show_debug_message(''); game_end()";
    const kntest::GameRun run = RunVideoGame(dir, "  event 0 0 create\n", Code("create", create));
    ASSERT_TRUE(run.error.empty()) << run.error;
    const std::string& out = run.output;
    // FFmpeg's own log lines may come between the results.
    size_t refused = 0;
    for (size_t at = out.find("-1|"); at != std::string::npos; at = out.find("-1|", at + 1)) ++refused;
    EXPECT_EQ(refused, 5u) << out;
    EXPECT_NE(out.find("-1|0|\n"), std::string::npos) << out;
    EXPECT_NE(out.find("video_open: Could not find audio stream in assets//silent.mp4\n"), std::string::npos) << out;
    EXPECT_NE(out.find("video_open: Cannot open assets//text.mp4\n"), std::string::npos) << out;
    EXPECT_NE(out.find("video_open: Cannot open assets//none.mp4\n"), std::string::npos) << out;
    EXPECT_NE(out.find("video_open: Video size 8200 x 2 is not a valid surface size\n"), std::string::npos) << out;
}

TEST(VideoBuiltins, MissingLibrariesAndNoVideo) {
    kntest::BuiltinHarness_Init();
    const std::vector<std::string> none;
    Video_SetLibraryNames(&none);
    kntest::BuiltinResult r = kntest::CallBuiltin("video_open", "\"clip.mp4\"");
    EXPECT_EQ(r.real, -1);
    EXPECT_EQ(r.printed, "video_open: Cannot load avcodec - video playback not available\n");
    const std::vector<std::string> codecOnly = {"libavcodec.so.59"};
    Video_SetLibraryNames(&codecOnly);
    r = kntest::CallBuiltin("video_open", "\"clip.mp4\"");
    EXPECT_EQ(r.printed, "video_open: Cannot load avformat - video playback not available\n");
    // A library without the entry points: the first missing one is named.
    const std::vector<std::string> wrong = {"libz.so.1", "libz.so.1", "libz.so.1", "libz.so.1", "libz.so.1"};
    Video_SetLibraryNames(&wrong);
    r = kntest::CallBuiltin("video_open", "\"clip.mp4\"");
    EXPECT_EQ(r.printed, "video_open: Cannot find symbol av_packet_alloc in avcodec - video playback not available\n");
    Video_SetLibraryNames(nullptr);
    EXPECT_EQ(kntest::CallBuiltin("video_get_status").real, 0);
    EXPECT_EQ(kntest::CallBuiltin("video_get_format").real, 1);
    EXPECT_EQ(kntest::CallBuiltin("video_get_duration").real, 0);
    r = kntest::CallBuiltin("video_close");
    EXPECT_EQ(r.real, 99);
    EXPECT_EQ(r.printed, "video_close: No video open\n");
}

}  // namespace

namespace {

// The sound side of a clip, in process through a stand-in audio layer that
// plays whatever is queued at once: how many bytes reach the play queue, and
// the volume the voice starts with and is set to.
struct FakeAudio {
    static inline int64_t bytes = 0;
    static inline double startGain = -1, setGain = -1;
    static inline int voices = 0;
};

TEST(VideoSound, QueuedBytesFollowTheDurationAndTheVolumeReachesTheVoice) {
    KN_MEDIA_REQUIRE(false, "ffmpeg");
    kntest::BuiltinHarness_Init();
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(Sh("mkdir -p '" + dir + "/assets'"), 0);
    ASSERT_EQ(MakeClip(dir + "/assets/clip.mp4", "32x32", true), "");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);

    VideoServices s;
    s.createPlayQueue = [](int rate, int channels) { return rate == 44100 && channels == 2 ? 7 : -1; };
    s.freePlayQueue = [](int) {};
    s.queueBuffer = [](int, int, int length) {
        FakeAudio::bytes += length;
        return 1;
    };
    s.queuedBufferCount = [](int) { return 1; };
    s.playQueue = [](int, double gain) {
        FakeAudio::startGain = gain;
        return ++FakeAudio::voices;
    };
    s.stopVoice = [](int) {};
    s.voicePlaying = [](int) { return true; };
    s.setVoiceGain = [](int, double gain) { FakeAudio::setGain = gain; };
    static int nextBuffer = 0;
    s.createBuffer = [](int) { return nextBuffer++; };
    s.freeBuffer = [](int) {};
    s.fillBuffer = [](int, const void*, int) { return true; };
    s.postEvent = [](const char*) {};
    s.createPlaneSurface = [](int, int, int) { return 1; };
    s.freeSurface = [](int) {};
    s.bindSurfaceTexture = [](int) { return false; };
    Video_SetServices(s);

    kntest::CallBuiltin("video_set_volume", "0.5");
    const kntest::BuiltinResult opened = kntest::CallBuiltin("video_open", "\"clip.mp4\"");
    EXPECT_EQ(opened.real, 0) << opened.printed << opened.error;
    // Drawn every 5 ms until the clip has ended (status 2 while playing).
    for (int i = 0; i < 800 && kntest::CallBuiltin("video_get_status").real == 2; ++i) {
        kntest::CallBuiltin("video_draw");
        if (i == 20) kntest::CallBuiltin("video_set_volume", "0.25");
        usleep(5000);
    }
    EXPECT_NE(kntest::CallBuiltin("video_get_status").real, 2);
    kntest::CallBuiltin("video_close");
    Video_SetServices(VideoServices{});
    EXPECT_EQ(chdir(cwd), 0);
    Platform_DeleteDirectoryTree(dir.c_str());

    // Two seconds of 16-bit stereo at 44100 Hz: 352,800 bytes, give or take
    // the encoder's priming and padding.
    EXPECT_NEAR(double(FakeAudio::bytes), 2 * 176400.0, 176400.0 * 0.05);
    EXPECT_EQ(FakeAudio::startGain, 0.5);
    EXPECT_EQ(FakeAudio::voices, 1);
    EXPECT_EQ(FakeAudio::setGain, 0.25);
}

}  // namespace
