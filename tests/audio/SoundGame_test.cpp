// Games written with the game-file writer (sounds included) and run by the
// runner as a child: the audio-system status event, voice-ended events with
// their map, play queues and their buffer events, audio-group loading, what
// a sound on an emitter, a streamed Ogg file and a main-bus reverb sound like
// in the output library's wave file, and recording without a capture device.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "../builtins/ScriptTestUtil.h"
#include "AudioTestUtil.h"
#include "GameWriter.h"
#include "GameWriter_Rooms.h"
#include "GameWriter_Sounds.h"

namespace {

// As kntest::RunWrittenGame, with the manifest's sound and audiogroup lines
// written into the game and its side files in the bundle folder beside it. `env` is put before
// the command (e.g. "ALSOFT_CONF=...").
kntest::GameRun RunSoundGame(const std::string& dir, const std::string& manifest, const std::string& source,
                             const std::string& args, const std::string& env = "", int timeout = 120,
                             const std::string& leftOutOfBundle = "") {
    kntest::GameRun run;
    std::ofstream(dir + "/game.asm", std::ios::binary) << source;
    std::vector<kngw::RoomDef> rooms;
    std::string rest, rest2, err;
    kngw::SoundProject sounds;
    kngw::Project p;
    std::vector<uint8_t> img;
    if (!kngw::ParseRoomManifest(manifest, &rooms, &rest, &err) ||
        !kngw::ParseSoundManifest(rest, dir, &sounds, &rest2, &err) || !kngw::ParseManifest(rest2, dir, &p, &err) ||
        !kngw::WriteGame(p, &img, &err) || !kngw::AppendRoomChunk(rooms, p, &img, &err) ||
        !kngw::AppendSoundChunks(sounds, &img, &err) || AudioTest_Run("mkdir -p '" + dir + "/assets'") != 0 ||
        !kngw::WriteSoundSideFiles(sounds, dir + "/assets", &err)) {
        run.error = "writer: " + err;
        return run;
    }
    if (!leftOutOfBundle.empty()) std::remove((dir + "/assets/" + leftOutOfBundle).c_str());
    const std::string game = dir + "/game.unx";
    std::ofstream(game, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), (std::streamsize)img.size());
    const std::string log = dir + "/output.txt";
    // The runner's bundle is the "assets" folder beside its executable: a
    // link to the executable in the game's folder gives the game its own.
    const std::string exe = dir + "/kestrelon";
    if (AudioTest_Run("ln -f '" + std::string(KN_BINARY_DIR) + "/kestrelon' '" + exe + "' 2>/dev/null || cp '" +
                      std::string(KN_BINARY_DIR) + "/kestrelon' '" + exe + "'") != 0) {
        run.error = "cannot place the runner beside the game";
        return run;
    }
    const std::string cmd = env + " timeout -k 5 " + std::to_string(timeout) + " '" + exe + "' -game '" + game +
                            "' " + args + " </dev/null >'" + log + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    std::stringstream ss;
    ss << std::ifstream(log).rdbuf();
    run.output = ss.str();
    if (WIFEXITED(rc)) {
        run.exitCode = WEXITSTATUS(rc);
        if (run.exitCode == 124 || run.exitCode == 137) run.timedOut = true;
    }
    return run;
}

std::string Code(const std::string& name, const std::string& statements) {
    return ".code " + name + "\n" + kntest::ExprCompiler(statements).Compile() + ".end\n";
}

// One object with the given events ("event T N unit" lines) in a one-room game.
std::string Manifest(const std::string& sounds, const std::string& events) {
    return "game SoundGame\nwindow 64 64\nspeed 60\nsource game.asm\n" + sounds + "object obj_main\n" + events +
           "end\nroom rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\nrooms 0\n";
}

// The library is pointed at its wave back end writing into dir, so no sound
// card is needed and what was played can be measured (without the dither it
// would add to its 16-bit output).
std::string WaveEnv(const std::string& dir) {
    std::ofstream(dir + "/alsoft.conf") << "[general]\ndrivers = wave\nfrequency = 48000\nchannels = stereo\n"
                                           "sample-type = int16\nperiod_size = 800\ndither = false\n[wave]\nfile = "
                                        << dir << "/out.wav\n";
    return "ALSOFT_CONF='" + dir + "/alsoft.conf'";
}

std::string Scratch(const std::string& name) {
    const std::string dir = AudioTest_TempPath(name);
    AudioTest_Run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    return dir;
}

// Units that read async_load into g.m first.
std::string AsyncCode(const std::string& name, const std::string& statements, const std::string& tail = "") {
    return ".code " + name + "\n    push.v builtin.async_load\n    pop.v.v global.m\n" +
           kntest::ExprCompiler(statements).Compile() + tail + ".end\n";
}

// Adds one to g.n and ends the game when it reaches `count`.
std::string CountThenEnd(int count) {
    return "    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n    push.v global.n\n"
           "    push.i.e " + std::to_string(count) + "\n    set.i.v ge\n    bf keep_going\n    call.i game_end 0\n"
           "    popz.v\nkeep_going:\n";
}

TEST(SoundGame, StatusFirstThenOneEndedEventPerVoice) {
    if (!AudioTest_HaveTool("sox")) GTEST_SKIP() << "sox missing";
    const std::string dir = Scratch("game-ended");
    ASSERT_EQ(AudioTest_Run("sox -n -r 48000 -c 1 -b 16 '" + dir + "/beep.wav' synth 0.05 sine 440"), 0);
    ASSERT_EQ(AudioTest_Run("sox -n -r 48000 -c 1 -b 16 '" + dir + "/long.wav' synth 5 sine 330"), 0);
    const std::string src =
        Code("create", "g.n = 0; g.a = audio_play_sound(0, 0, false); g.b = audio_play_sound(1, 0, true); "
                       "print('played'); print(g.a); print(g.b); show_debug_message(''); audio_stop_sound(g.b); "
                       "audio_stop_sound(g.b)") +
        AsyncCode("status", "print('status'); print(ds_map_find_value(g.m, 'status')); show_debug_message('')") +
        AsyncCode("ended",
                  "print('ended'); print(ds_map_find_value(g.m, 'sound_id')); "
                  "print(ds_map_find_value(g.m, 'asset_id')); print(ds_map_find_value(g.m, 'was_stopped')); "
                  "show_debug_message('')",
                  CountThenEnd(2));
    const std::string manifest = Manifest("sound snd_beep beep.wav\nsound snd_long long.wav\n",
                                          "  event 0 0 create\n  event 7 75 status\n  event 7 80 ended\n");
    const kntest::GameRun run = RunSoundGame(dir, manifest, src, "-headless", WaveEnv(dir));
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    const size_t status = run.output.find("status|available|\n");
    ASSERT_NE(status, std::string::npos) << run.output;
    EXPECT_NE(run.output.find("played|400001|400002|\n"), std::string::npos) << run.output;
    // The stopped voice (stopped twice) is reported once, marked stopped;
    // the beep that ran out is reported unstopped.
    const size_t stopped = run.output.find("ended|400002|1|1|\n");
    const size_t ranOut = run.output.find("ended|400001|0|0|\n");
    EXPECT_NE(stopped, std::string::npos) << run.output;
    EXPECT_NE(ranOut, std::string::npos) << run.output;
    EXPECT_GT(stopped, status);
    EXPECT_EQ(run.output.find("ended|400002", stopped + 1), std::string::npos) << run.output;
}

TEST(SoundGame, NoAudioGivesUnavailableAndNoSoundEvents) {
    if (!AudioTest_HaveTool("sox")) GTEST_SKIP() << "sox missing";
    const std::string dir = Scratch("game-noaudio");
    ASSERT_EQ(AudioTest_Run("sox -n -r 48000 -c 1 -b 16 '" + dir + "/beep.wav' synth 0.05 sine 440"), 0);
    const std::string src =
        Code("create", "print(audio_play_sound(0, 0, false)); print(audio_sound_length(0)); "
                       "print(audio_get_name(0)); print(lin_to_db(1)); print(audio_is_playing(0)); "
                       "show_debug_message('')") +
        AsyncCode("status", "print('status'); print(ds_map_find_value(g.m, 'status')); show_debug_message(''); "
                            "game_end()") +
        Code("ended", "show_debug_message('voice event')");
    const kntest::GameRun run = RunSoundGame(
        dir, Manifest("sound snd_beep beep.wav\n", "  event 0 0 create\n  event 7 75 status\n  event 7 80 ended\n"),
        src, "-headless -noaudio");
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_NE(run.output.find("-1|-1|<undefined>|-inf|0|\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("status|unavailable|\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("voice event"), std::string::npos) << run.output;
}

// A channel count past the most the pool is built for (2,000,000,000 would
// ask for that many sources and staging blocks) gets the most, says so, and
// the game plays on.
TEST(SoundGame, HugeChannelCountIsHeldAtTheMost) {
    if (!AudioTest_HaveTool("sox")) GTEST_SKIP() << "sox missing";
    const std::string dir = Scratch("game-huge-channels");
    ASSERT_EQ(AudioTest_Run("sox -n -r 48000 -c 1 -b 16 '" + dir + "/beep.wav' synth 0.05 sine 440"), 0);
    const std::string src = Code("create", "audio_channel_num(2000000000); "
                                           "print(audio_is_playing(audio_play_sound(0, 0, false))); "
                                           "show_debug_message(''); game_end()");
    const kntest::GameRun run = RunSoundGame(dir, Manifest("sound snd_beep beep.wav\n", "  event 0 0 create\n"), src,
                                             "-headless", WaveEnv(dir));
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("audio_channel_num: 2000000000 channels asked for, 1024 made\n"
                              "Audio setting channel count to 1024\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("1|\n"), std::string::npos) << run.output;
}

// A streamed sound whose file is not in the bundle is reported at load and
// again when played; playing it gives -1 and the game runs on.
TEST(SoundGame, StreamedSoundMissingFromTheBundleIsRefusedWhenPlayed) {
    if (!AudioTest_HaveTool("sox")) GTEST_SKIP() << "sox missing";
    const std::string dir = Scratch("game-stream-missing");
    ASSERT_EQ(AudioTest_Run("sox -n -r 48000 -c 1 -b 16 '" + dir + "/gone.ogg' synth 0.2 sine 440"), 0);
    const std::string src = Code("create", "g.a = audio_play_sound(0, 0, false); g.b = audio_play_sound(0, 0, true); "
                                           "print(g.a); print(g.b); show_debug_message(''); game_end()");
    const kntest::GameRun run = RunSoundGame(dir, Manifest("sound snd_gone gone.ogg kind 100\n", "  event 0 0 create\n"),
                                             src, "-headless", WaveEnv(dir), 60, "gone.ogg");
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Failed to find streamed sound with path '"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("COggAudio::PlaySound- could not find audio file for sound gone.ogg\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("-1|-1|\n"), std::string::npos) << run.output;
    for (const char* bad : {"AddressSanitizer", "runtime error:"})
        EXPECT_EQ(run.output.find(bad), std::string::npos) << run.output;
}

// Amplitude of one frequency in n frames of one channel of an interleaved
// stereo recording (the window holds whole periods of every tone used).
double Amplitude(const std::vector<int16_t>& s, size_t start, size_t n, int ch, double freq) {
    double re = 0, im = 0;
    for (size_t i = 0; i < n; i++) {
        const double v = s[2 * (start + i) + size_t(ch)] / 32768.0;
        const double w = 2 * 3.14159265358979 * freq * double(i) / 48000.0;
        re += v * std::cos(w);
        im -= v * std::sin(w);
    }
    return 2 * std::sqrt(re * re + im * im) / double(n);
}

std::vector<int16_t> WaveFrames(const std::vector<uint8_t>& w) {
    for (size_t off = 12; off + 8 <= w.size();) {
        uint32_t n;
        std::memcpy(&n, &w[off + 4], 4);
        if (std::memcmp(&w[off], "data", 4) == 0) {
            const size_t bytes = std::min<size_t>(n, w.size() - off - 8) & ~size_t(3);
            std::vector<int16_t> s(bytes / 2);
            std::memcpy(s.data(), &w[off + 8], bytes);
            return s;
        }
        off += 8 + size_t(n) + (n & 1);
    }
    return {};
}

TEST(SoundGame, EmittersPlaceAndPitchShiftsWhatIsHeard) {
    if (!AudioTest_HaveTool("sox")) GTEST_SKIP() << "sox missing";
    const std::string dir = Scratch("game-emitters");
    for (const char* f : {"440", "660", "250"})
        ASSERT_EQ(AudioTest_Run(std::string("sox -n -r 48000 -c 1 -b 16 '") + dir + "/t" + f + ".wav' synth 0.6 sine " +
                                f + " vol 0.5"),
                  0);
    // 440 Hz on an emitter 200 away along +x (inverse distance, reference
    // 100: half the level), 660 Hz on one 100 away along +z (full level),
    // and 250 Hz played plainly at pitch 2.
    const std::string src =
        Code("create",
             "g.n = 0; audio_falloff_set_model(1); g.a = audio_emitter_create(); audio_emitter_position(g.a, 200, 0, 0); "
             "audio_emitter_falloff(g.a, 100, 100000, 1); g.b = audio_emitter_create(); "
             "audio_emitter_position(g.b, 0, 0, 100); audio_emitter_falloff(g.b, 100, 100000, 1); "
             "audio_play_sound_on(g.a, 0, false, 1); audio_play_sound_on(g.b, 1, false, 1); "
             "audio_play_sound(2, 1, false, 1, 0, 2)") +
        ".code ended\n" + CountThenEnd(3) + ".end\n";
    const std::string manifest =
        Manifest("sound snd_a t440.wav\nsound snd_b t660.wav\nsound snd_c t250.wav\n",
                 "  event 0 0 create\n  event 7 80 ended\n");
    // The library plays in real time; a machine too busy to feed it gets
    // runs of exact silence inside the tones, and such a run is played again.
    for (int attempt = 0; attempt < 3; attempt++) {
        const kntest::GameRun run = RunSoundGame(dir, manifest, src, "-headless", WaveEnv(dir));
        ASSERT_TRUE(run.error.empty()) << run.error;
        ASSERT_FALSE(run.timedOut) << run.output;
        const std::vector<int16_t> s = WaveFrames(AudioTest_ReadFile(dir + "/out.wav"));
        if (s.empty()) {
            const char* ci = std::getenv("CI");
            if (attempt == 2 && ci && std::string(ci) == "true") FAIL() << "no wave output: " << run.output;
            if (attempt == 2) GTEST_SKIP() << "the output library wrote no wave file";
            continue;
        }
        size_t start = 0;
        while (start < s.size() / 2 && std::abs(s[2 * start]) < 500) start++;
        start += 2400;  // 50 ms into the tones
        const size_t n = 4800;
        ASSERT_LT(start + n, s.size() / 2) << "tones not found";
        size_t zeros = 0, worst = 0;
        for (size_t i = start; i < start + n; i++) {
            zeros = (s[2 * i] == 0 && s[2 * i + 1] == 0) ? zeros + 1 : 0;
            worst = std::max(worst, zeros);
        }
        if (worst >= 32 && attempt < 2) continue;
        auto dB = [](double a, double ref) { return 20 * std::log10(std::max(a, 1e-9) / ref); };
        // Left, right: 440 Hz 0.25 and nothing; 660 Hz 0.5 x cos 45 deg on
        // both; 500 Hz (250 at pitch 2) 0.5 x cos 45 deg on both, no 250 Hz.
        EXPECT_NEAR(dB(Amplitude(s, start, n, 0, 440), 0.25), 0, 0.2);
        EXPECT_LT(Amplitude(s, start, n, 1, 440), 0.25 * 0.01);
        EXPECT_NEAR(dB(Amplitude(s, start, n, 0, 660), 0.5 * std::sqrt(0.5)), 0, 0.2);
        EXPECT_NEAR(dB(Amplitude(s, start, n, 1, 660), 0.5 * std::sqrt(0.5)), 0, 0.2);
        EXPECT_NEAR(dB(Amplitude(s, start, n, 0, 500), 0.5 * std::sqrt(0.5)), 0, 0.2);
        EXPECT_NEAR(dB(Amplitude(s, start, n, 1, 500), 0.5 * std::sqrt(0.5)), 0, 0.2);
        EXPECT_LT(Amplitude(s, start, n, 0, 250), 0.01);
        return;
    }
}

// Script code puts a low-pass struct into slot 0 of the main bus
// ("fx.cutoff = 1000; audio_bus_main.effects[0] = fx" as the compiler writes
// it) and plays white noise: the response measured in the wave file matches
// freqz of the filter within 1 dB up to 10 kHz.
TEST(SoundGame, MainBusLowPassShapesWhatIsHeard) {
    if (!AudioTest_HaveTool("sox")) GTEST_SKIP() << "sox missing";
    const std::string py = AudioTest_Python("numpy, scipy.signal");
    if (py.empty()) GTEST_SKIP() << "no python3 with numpy and scipy";
    const std::string dir = Scratch("game-lowpass");
    ASSERT_EQ(AudioTest_Run("sox -R -n -r 48000 -c 1 -b 16 '" + dir + "/noise.wav' synth 2 whitenoise vol 0.5"), 0);
    const std::string src = std::string(".code create\n") +
        "    push.i.e 0\n    pop.v.i global.n\n"
        "    push.d 4\n    conv.d.v\n    call.i audio_effect_create 1\n    pop.v.v global.fx\n"
        "    push.d 1000\n    conv.d.v\n    push.v global.fx\n    pop.v.v stack.cutoff\n"
        "    push.v global.fx\n    push.v builtin.audio_bus_main\n    push.i.e 0\n    pop.v.v stack.effects[]\n"
        "    push.v builtin.audio_bus_main\n    push.i.e 0\n    push.v stack.effects[]\n    pop.v.v global.back\n"
        "    push.v global.back\n    push.v stack.cutoff\n    pop.v.v global.cut\n" +
        kntest::ExprCompiler("print(g.cut); audio_play_sound(0, 1, false)").Compile() + ".end\n.code ended\n" +
        CountThenEnd(1) + ".end\n";
    const std::string manifest = Manifest("sound snd_noise noise.wav\n", "  event 0 0 create\n  event 7 80 ended\n");
    for (int attempt = 0; attempt < 3; attempt++) {
        const kntest::GameRun run = RunSoundGame(dir, manifest, src, "-headless", WaveEnv(dir));
        ASSERT_TRUE(run.error.empty()) << run.error;
        ASSERT_FALSE(run.timedOut) << run.output;
        // The struct read back from the slot is the one placed there.
        ASSERT_NE(run.output.find("1000|"), std::string::npos) << run.output;
        if (AudioTest_ReadFile(dir + "/out.wav").size() < 48000 * 4) {
            const char* ci = std::getenv("CI");
            if (attempt == 2 && ci && std::string(ci) == "true") FAIL() << "no wave output: " << run.output;
            if (attempt == 2) GTEST_SKIP() << "the output library wrote no wave file";
            continue;
        }
        // Cutoff 1000, the class's q of 1.5, a plain mono voice at -3 dB.
        EXPECT_EQ(AudioTest_Run(py + " " + KN_SOURCE_DIR + "/tests/audio/effects_model.py response '" + dir +
                                "/noise.wav' '" + dir + "/out.wav' lpf 1000 1.5 1 48000 -3.0103"),
                  0);
        return;
    }
}

TEST(SoundGame, GroupLoadsFromItsSideFileWithOneEvent) {
    if (!AudioTest_HaveTool("sox")) GTEST_SKIP() << "sox missing";
    const std::string dir = Scratch("game-group");
    ASSERT_EQ(AudioTest_Run("sox -n -r 48000 -c 1 -b 16 '" + dir + "/m.wav' synth 0.05 sine 440"), 0);
    // The second load in the same frame is refused: the file read for the
    // first is still waiting for its parse.
    const std::string src =
        Code("create", "print('load'); print(audio_group_load(1)); print(audio_group_load(1)); "
                       "print(audio_group_is_loaded(1)); print(audio_play_sound(1, 0, false)); show_debug_message('')") +
        AsyncCode("loaded", "print('loaded'); print(ds_map_find_value(g.m, 'type')); "
                            "print(ds_map_find_value(g.m, 'group_id')); print(audio_group_is_loaded(1)); "
                            "print(audio_group_load_progress(1)); print(audio_group_name(1)); "
                            "print(audio_group_load(1)); show_debug_message(''); game_end()");
    const kntest::GameRun run = RunSoundGame(
        dir,
        Manifest("audiogroup audiogroup_default\naudiogroup music\nsound snd_a m.wav\nsound snd_m m.wav group 1\n",
                 "  event 0 0 create\n  event 7 72 loaded\n"),
        src, "-headless", WaveEnv(dir));
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_NE(run.output.find("load|1|0|0|Error: Audio group for m (1) is not loaded\n-1|\n"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("loaded|audiogroup_load|1|1|100|music|0|\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Audio group 1 -> Loaded\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("loaded|", run.output.find("loaded|") + 1), std::string::npos) << run.output;
}

// Frames of the first channel of a stereo recording, from its first frame
// louder than `threshold`.
std::vector<int16_t> LeftFrom(const std::vector<int16_t>& s, int threshold, size_t* first) {
    size_t f = 0;
    while (f < s.size() / 2 && std::abs(s[2 * f]) <= threshold) f++;
    *first = f;
    std::vector<int16_t> left;
    for (size_t k = f; k < s.size() / 2; k++) left.push_back(s[2 * k]);
    return left;
}

// Runs of at least 32 frames of exact silence inside [0, n): what a machine
// too busy to feed the output library leaves in a sound.
bool HasDropout(const std::vector<int16_t>& left, size_t n) {
    size_t run = 0;
    for (size_t i = 0; i < std::min(n, left.size()); i++) {
        run = left[i] == 0 ? run + 1 : 0;
        if (run >= 32) return true;
    }
    return false;
}

// An Ogg file in the game's bundle, opened as a stream by name, plays as
// oggdec decodes it (above 60 dB SNR, -3 dB of a centred mono voice), and
// its voice's end is reported.
TEST(SoundGame, StreamedOggFromTheBundlePlaysAsOggdecDecodesIt) {
    if (!AudioTest_HaveTool("sox") || !AudioTest_HaveTool("oggenc") || !AudioTest_HaveTool("oggdec"))
        GTEST_SKIP() << "sox or vorbis-tools missing";
    const std::string dir = Scratch("game-stream");
    ASSERT_EQ(AudioTest_Run("mkdir -p '" + dir + "/assets' && sox -n -r 48000 -c 1 -b 16 '" + dir +
                            "/s.wav' synth 0.6 sine 550 sine 1250 remix 1,2 vol 0.4 && oggenc -Q -o '" + dir +
                            "/assets/stream.ogg' '" + dir + "/s.wav' && oggdec -Q -o '" + dir + "/ref.wav' '" + dir +
                            "/assets/stream.ogg'"),
              0);
    int refCh = 0;
    const std::vector<int16_t> ref = [&] {
        const std::vector<uint8_t> w = AudioTest_ReadFile(dir + "/ref.wav");
        refCh = w.size() > 24 ? w[22] : 0;
        return WaveFrames(w);
    }();
    ASSERT_EQ(refCh, 1);
    ASSERT_GT(ref.size(), 24000u);
    const std::string src =
        Code("create", "g.n = -1000000; g.s = audio_create_stream('stream.ogg'); print(g.s); "
                       "print(audio_sound_length(g.s)); g.v = audio_play_sound(g.s, 0, false); "
                       "print(g.v); show_debug_message('')") +
        AsyncCode("ended", "print('ended'); print(ds_map_find_value(g.m, 'asset_id')); show_debug_message(''); g.n = 0") +
        ".code step\n" + CountThenEnd(15) + ".end\n";
    // The game ends 15 frames after the voice: the output library still
    // holds the last blocks mixed when the voice ends.
    const std::string manifest = Manifest("", "  event 0 0 create\n  event 3 0 step\n  event 7 80 ended\n");
    for (int attempt = 0; attempt < 3; attempt++) {
        const kntest::GameRun run = RunSoundGame(dir, manifest, src, "-headless", WaveEnv(dir));
        ASSERT_TRUE(run.error.empty()) << run.error;
        ASSERT_FALSE(run.timedOut) << run.output;
        EXPECT_NE(run.output.find("ref sound 300000|0.60|400001|\n"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("ended|300000|\n"), std::string::npos) << run.output;
        size_t first = 0;
        // The library dithers: the sound starts at the first clearly loud
        // frame (the decoding's first sample is 551 at this level).
        const std::vector<int16_t> left = LeftFrom(WaveFrames(AudioTest_ReadFile(dir + "/out.wav")), 200, &first);
        if (left.size() < ref.size() || HasDropout(left, ref.size())) {
            const char* ci = std::getenv("CI");
            if (attempt == 2 && ci && std::string(ci) == "true") FAIL() << "no whole stream in the wave file";
            if (attempt == 2) GTEST_SKIP() << "the output library ran dry on every attempt";
            continue;
        }
        // The first sample of the decoding may round to silence: align on
        // the best of a few lags around the first sound.
        const size_t n = ref.size() - 64;
        double best = 1e300, sig = 0;
        for (size_t k = 0; k < n; k++) sig += 0.5 * double(ref[k]) * ref[k];
        for (long lag = -4; lag <= 4; lag++) {
            double e = 0;
            for (size_t k = 0; k < n; k++) {
                const long f = long(k) + lag;
                const double got = f >= 0 && size_t(f) < left.size() ? left[size_t(f)] : 0.0;
                const double d = got - ref[k] * std::sqrt(0.5);
                e += d * d;
            }
            best = std::min(best, e);
        }
        EXPECT_GT(10 * std::log10(sig / std::max(best, 1e-9)), 60.0);
        return;
    }
}

// Recording on a system whose output library offers no capture device (its
// wave back end records nothing), and with audio off: no recorders, the
// start and stop are refused with their texts, and no recording event comes.
TEST(SoundGame, RecordingWithoutACaptureDeviceIsRefused) {
    if (!AudioTest_HaveTool("sox")) GTEST_SKIP() << "sox missing";
    const std::string dir = Scratch("game-record");
    const std::string src =
        Code("create", "g.n = 0; print('rec'); print(audio_get_recorder_count()); print(audio_start_recording(0)); "
                       "print(audio_get_recorder_info(0)); print(audio_stop_recording(0)); show_debug_message('')") +
        Code("recorded", "show_debug_message('recorded data')") + ".code step\n" + CountThenEnd(5) + ".end\n";
    const std::string manifest = Manifest("", "  event 0 0 create\n  event 3 0 step\n  event 7 73 recorded\n");
    struct Case {
        const char* args;
        bool withLibrary;
        const char* printed;  // the console lines come between the values
    } cases[] = {
        {"-headless", true,
         "rec|0|audio_start_recording: device 0 out of range\n-1|audio_get_recorder_info: device 0 not available\n"
         "ref ds_map -1|audio_stop_recording : recorder 0 is not currently recording\n-1|\n"},
        {"-headless -noaudio", false, "rec|0|-1|ref ds_map -1|-1|\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const kntest::GameRun run = RunSoundGame(dir, manifest, src, c.args, c.withLibrary ? WaveEnv(dir) : "");
        ASSERT_TRUE(run.error.empty()) << run.error;
        ASSERT_FALSE(run.timedOut) << run.output;
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_NE(run.output.find(c.printed), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("recorded data"), std::string::npos) << run.output;
    }
}

// A reverb struct put into slot 0 of the main bus changes an impulse as the
// comb/all-pass model predicts (within 2 LSB over the first 6000 frames);
// with the effect or the whole bus bypassed the impulse comes out dry.
TEST(SoundGame, MainBusReverbFollowsTheModelAndBypassLeavesTheSoundDry) {
    if (!AudioTest_HaveTool("sox")) GTEST_SKIP() << "sox missing";
    const std::string py = AudioTest_Python("numpy, scipy.signal");
    if (py.empty()) GTEST_SKIP() << "no python3 with numpy and scipy";
    const std::string base = Scratch("game-reverb");
    // 0.3 s of silence after one sample of half scale.
    std::vector<int16_t> impulse(14400, 0);
    impulse[0] = 16384;
    const std::vector<uint8_t> impulseWav = AudioTest_MonoWav(impulse, 48000);
    // fx = audio_effect_create(AUDIOFX_REVERB1) with its defaults (size 0.7,
    // damp 0.1, mix 0.35), placed in audio_bus_main.effects[0]; then the
    // case's bypass write; then the impulse.
    auto game = [](const std::string& bypass) {
        return std::string(".code create\n") +
               "    push.i.e 0\n    pop.v.i global.n\n"
               "    push.d 5\n    conv.d.v\n    call.i audio_effect_create 1\n    pop.v.v global.fx\n"
               "    push.v global.fx\n    push.v builtin.audio_bus_main\n    push.i.e 0\n    pop.v.v stack.effects[]\n" +
               bypass + kntest::ExprCompiler("audio_play_sound(0, 1, false)").Compile() + ".end\n.code ended\n" +
               CountThenEnd(1) + ".end\n";
    };
    const std::string setTrue = "    push.d 1\n    conv.d.v\n    push.v ";
    struct Case {
        const char* name;
        std::string bypass;
        const char* mix;  // what the model mixes in: 0 is the dry impulse
    } cases[] = {
        {"reverb", "", "0.35"},
        {"effect bypassed", setTrue + "global.fx\n    pop.v.v stack.bypass\n", "0"},
        {"bus bypassed", setTrue + "builtin.audio_bus_main\n    pop.v.v stack.bypass\n", "0"},
    };
    const std::string manifest = Manifest("sound snd_impulse impulse.wav\n", "  event 0 0 create\n  event 7 80 ended\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = base + "/" + std::to_string(&c - cases);
        AudioTest_Run("mkdir -p '" + dir + "'");
        AudioTest_WriteFile(dir + "/impulse.wav", impulseWav);
        int rc = -1;
        for (int attempt = 0; attempt < 3 && rc != 0; attempt++) {
            const kntest::GameRun run = RunSoundGame(dir, manifest, game(c.bypass), "-headless", WaveEnv(dir));
            ASSERT_TRUE(run.error.empty()) << run.error;
            ASSERT_FALSE(run.timedOut) << run.output;
            // Exit 2: the output library ran dry inside the compared frames.
            rc = AudioTest_Run(py + " " + KN_SOURCE_DIR + "/tests/audio/effects_model.py reverbwav '" + dir +
                               "/out.wav' 0.7 0.1 " + c.mix + " " + std::to_string(0.5 * std::sqrt(0.5)) + " 6000");
            if (rc != 2) break;
        }
        EXPECT_EQ(rc, 0);
    }
}

}  // namespace

// A sync group takes a quarter of the engine's sources as tracks (rounded
// down): 8 sources give 2 tracks, 14 (13 asked, rounded up to a multiple
// of 4 plus the rest) give 3; the next track is refused with the warning
// naming the limit. The sound is Ogg kept compressed (kind 102), as sync
// groups take.
TEST(SoundGame, SyncGroupsTakeAQuarterOfTheSourcesAsTracks) {
    if (!AudioTest_HaveTool("sox")) GTEST_SKIP() << "sox missing";
    const std::string dir = Scratch("game-sync-tracks");
    ASSERT_EQ(AudioTest_Run("sox -n -r 48000 -c 1 '" + dir + "/t.ogg' synth 0.2 sine 440"), 0);
    struct Case {
        int channels, limit;
    };
    for (const Case c : {Case{8, 2}, Case{13, 3}}) {
        SCOPED_TRACE(c.channels);
        std::string plays;
        for (int k = 0; k <= c.limit; ++k) plays += "print(audio_play_in_sync_group(g.g, 0)); ";
        const std::string src = Code("create", "audio_channel_num(" + std::to_string(c.channels) +
                                                   "); g.g = audio_create_sync_group(false); print('tracks '); " +
                                                   plays + "show_debug_message(''); game_end()");
        const kntest::GameRun run =
            RunSoundGame(dir, Manifest("sound snd_t t.ogg kind 102\n", "  event 0 0 create\n"), src, "-headless", WaveEnv(dir));
        ASSERT_TRUE(run.error.empty()) << run.error;
        ASSERT_FALSE(run.timedOut) << run.output;
        std::string want = "tracks |";
        for (int k = 0; k < c.limit; ++k) want += std::to_string(k) + "|";
        want += "Warning: Audio sync groups cannot contain more than " + std::to_string(c.limit) + " tracks.\n";
        EXPECT_NE(run.output.find(want), std::string::npos) << run.output;
    }
}

namespace {
// Processes that keep one processor busy, at a nice value 10 below normal
// where that is permitted, until they are killed.
struct Spinners {
    std::vector<pid_t> pids;
    Spinners(int cpu, int count) {
        for (int i = 0; i < count; i++) {
            const pid_t pid = fork();
            if (pid == 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu, &set);
                sched_setaffinity(0, sizeof set, &set);
                (void)setpriority(PRIO_PROCESS, 0, -10);
                for (;;) asm volatile("");
            }
            if (pid > 0) pids.push_back(pid);
        }
    }
    ~Spinners() {
        for (pid_t pid : pids) kill(pid, SIGKILL);
        for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    }
};

bool LogHas(const std::string& log, const std::string& text) {
    std::stringstream ss;
    ss << std::ifstream(log).rdbuf();
    return ss.str().find(text) != std::string::npos;
}
}  // namespace

// Music on a loaded machine: the runner is held to one processor, and once
// its sweep of three seconds plays, two spinning processes (of a higher
// priority where the test may give it) keep that processor busy until the
// sweep has ended. What the output library wrote is the sweep sample for
// sample, with at most short silences where the mixing thread came late: no
// block skipped or played twice, and no gap as long as the output queue.
TEST(SoundGame, MusicOnABusyProcessorPlaysWithoutGaps) {
    if (!AudioTest_HaveTool("sox")) GTEST_SKIP() << "sox missing";
    if (!AudioTest_HaveTool("taskset")) GTEST_SKIP() << "taskset missing";
    const std::string dir = Scratch("game-busy");
    ASSERT_EQ(AudioTest_Run("sox -n -r 48000 -c 1 -b 16 '" + dir + "/sweep.wav' synth 3 sine 300-3000 vol 0.5"), 0);
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    int cpu = -1;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &mine)) cpu = c;
    ASSERT_GE(cpu, 0);
    // The library's own mixing thread may ask for a real-time priority too.
    std::ofstream(dir + "/alsoft.conf") << "[general]\ndrivers = wave\nfrequency = 48000\nchannels = stereo\n"
                                           "sample-type = int16\nperiod_size = 800\ndither = false\nrt-prio = 1\n"
                                           "[wave]\nfile = "
                                        << dir << "/out.wav\n";
    const std::string env = "ALSOFT_CONF='" + dir + "/alsoft.conf' taskset -c " + std::to_string(cpu);
    // The game goes on for a second of frames after the sweep's end: the
    // library still plays what was queued when the end was mixed (up to
    // the deepest queue, 533 ms), and a game that ends at once cuts that off.
    const std::string src =
        Code("create", "g.n = 0; g.e = 0; audio_play_sound(0, 0, false); print('PLAYING'); show_debug_message('')") +
        AsyncCode("ended", "g.e = 1; print('ENDED'); show_debug_message('')") +
        ".code step\n    push.v global.e\n    push.i.e 0\n    set.i.v gt\n    bf wait\n    push.v global.e\n"
        "    push.i.e 1\n    add.i.v\n    pop.v.v global.e\n    push.v global.e\n    push.i.e 61\n    set.i.v ge\n"
        "    bf wait\n    call.i game_end 0\n    popz.v\nwait:\n.end\n";
    const std::string manifest =
        Manifest("sound snd_sweep sweep.wav\n", "  event 0 0 create\n  event 3 0 step\n  event 7 80 ended\n");
    kntest::GameRun run;
    std::atomic<bool> done{false};
    std::thread runner([&] {
        run = RunSoundGame(dir, manifest, src, "-headless", env, 300);
        done = true;
    });
    const std::string log = dir + "/output.txt";
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!done && !LogHas(log, "PLAYING") && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        Spinners busy(cpu, done ? 0 : 2);
        while (!done && !LogHas(log, "ENDED") && std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    runner.join();
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::vector<int16_t> sweep = WaveFrames(AudioTest_ReadFile(dir + "/sweep.wav"));
    const std::vector<int16_t> out = WaveFrames(AudioTest_ReadFile(dir + "/out.wav"));
    ASSERT_GT(sweep.size(), size_t(48000 * 3 - 4));
    const size_t frames = out.size() / 2;
    auto silent = [&](size_t f) { return std::abs(out[2 * f]) <= 1 && std::abs(out[2 * f + 1]) <= 1; };
    size_t first = 0;
    while (first < frames && silent(first)) first++;
    // What was heard of the sweep with the silences the output inserted
    // where the mixer came late taken out: runs of 32 silent frames or more
    // (the sweep itself is silent for a frame or two where it crosses zero).
    // The silence after the sweep's end is no gap.
    std::vector<int16_t> heard;
    size_t run0 = 0, longest = 0, gaps = 0;
    for (size_t f = first; f < frames; f++) {
        if (silent(f)) {
            run0++;
            continue;
        }
        if (run0 >= 32) {
            longest = std::max(longest, run0);
            gaps++;
        } else {
            for (size_t k = f - run0; k < f; k++) heard.push_back(out[2 * k]);
        }
        run0 = 0;
        heard.push_back(out[2 * f]);
    }
    std::printf("gaps inside the sweep: %zu, the longest %zu frames\n", gaps, longest);
    // A late mixer may cost a gap: the output queue starts four blocks of
    // 800 frames deep and grows to cover the longest absence it meets, so a
    // processor taken away for longer than the queue lasts (a busy host can
    // hold the whole machine back for that long, whatever our threads'
    // priority) costs one gap of that absence. No gap reaches the deepest
    // queue (32 blocks, 533 ms): that would be a mixer that stopped.
    EXPECT_LT(longest, size_t(32 * 800));
    ASSERT_GE(heard.size() + 8, sweep.size()) << "the sweep is not in the output whole";
    const double g = std::sqrt(0.5);
    auto error = [&](long at, size_t k0, size_t n) {
        double e = 0;
        for (size_t k = k0; k < k0 + n; k++) {
            const long f = at + long(k);
            const double h = f >= 0 && size_t(f) < heard.size() ? heard[size_t(f)] : 0.0;
            e += (h - sweep[k] * g) * (h - sweep[k] * g);
        }
        return e;
    };
    // Where the sweep starts (its first samples are near zero).
    long at = 0;
    double bestError = 1e300;
    for (long d = -64; d <= 64; d++) {
        const double e = error(d, 0, 4800);
        if (e < bestError) {
            bestError = e;
            at = d;
        }
    }
    // Every 100 ms of the sweep lies where the first did once the gaps are
    // out: nothing skipped, repeated or changed. (The sweep's last few
    // samples are left out: the mixer's reading ends a sample early.)
    const size_t judged = sweep.size() - 8;
    for (size_t k = 0; k < judged; k += 4800) {
        const size_t n = std::min<size_t>(4800, judged - k);
        double sig = 0;
        for (size_t i = k; i < k + n; i++) sig += 0.5 * double(sweep[i]) * sweep[i];
        const double snr = 10 * std::log10(sig / std::max(error(at, k, n), 1e-9));
        EXPECT_GT(snr, 50.0) << "at " << double(k) / 48000 << " s";
    }
}
