// Games written with the game-file writer (sounds included) and run by the
// runner as a child: the audio-system status event, voice-ended events with
// their map, play queues and their buffer events, audio-group loading, and
// what a sound on an emitter sounds like in the output library's wave file.
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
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
                             const std::string& args, const std::string& env = "", int timeout = 60) {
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
// card is needed and what was played can be measured.
std::string WaveEnv(const std::string& dir) {
    std::ofstream(dir + "/alsoft.conf") << "[general]\ndrivers = wave\nfrequency = 48000\nchannels = stereo\n"
                                           "sample-type = int16\nperiod_size = 800\n[wave]\nfile = "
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
        "    push.i.e 0\n    pop.v.v global.n\n"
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
        EXPECT_EQ(AudioTest_Run(py + " " KN_SOURCE_DIR "/tests/audio/effects_model.py response '" + dir +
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

}  // namespace
