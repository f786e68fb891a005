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
// written into the game and its side files beside it. `env` is put before
// the command (e.g. "ALSOFT_CONF=...").
kntest::GameRun RunSoundGame(const std::string& dir, const std::string& manifest, const std::string& source,
                             const std::string& args, const std::string& env = "", int timeout = 30) {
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
        !kngw::AppendSoundChunks(sounds, &img, &err) || !kngw::WriteSoundSideFiles(sounds, dir, &err)) {
        run.error = "writer: " + err;
        return run;
    }
    const std::string game = dir + "/game.unx";
    std::ofstream(game, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), (std::streamsize)img.size());
    const std::string log = dir + "/output.txt";
    const std::string cmd = env + " timeout -k 5 " + std::to_string(timeout) + " '" + KN_BINARY_DIR +
                            "/kestrelon' -game '" + game + "' " + args + " </dev/null >'" + log + "' 2>&1";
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

}  // namespace
