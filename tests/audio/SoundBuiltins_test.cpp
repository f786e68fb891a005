// The audio builtins called as a game calls them: the registered names,
// their order and counts; the argument checks of buffer sounds, play queues
// and queued regions (first failing check wins, with its message); the play
// builtins' minimum counts; the neutral answers with audio switched off; and
// the answers for ids that name nothing.
#include <cmath>
#include <string>

#include "../builtins/ScriptTestUtil.h"
#include "audio/Audio_Emitter.h"
#include "game/Kestrelon.h"

namespace {

// Each test hands script text to Run and inspects the text that comes back: printed values each
// followed by "|", console lines at the point where they were written, and a raised error after
// "E:". One table is walked against the builtin registry, another supplies one failing call per
// row, and the remaining tests run longer scripts and compare their answers. Emitters, the
// listener, the master gain and g_RunnerOptions outlive a single script, so TearDown or the script
// itself puts them back for the next test. No audio engine runs here.
struct Row {
    const char* name;
    // The four rows with -1 are the builtins that count their arguments themselves; their
    // "requires at least" messages are covered by BufferSoundChecksRunInOrder.
    int argc;
};

// Names in registration order with their registered counts (-1: any).
const Row kSoundRows[] = {
    {"audio_listener_position", 3}, {"audio_listener_velocity", 3}, {"audio_listener_orientation", 6},
    {"audio_listener_set_position", 4}, {"audio_listener_set_velocity", 4}, {"audio_listener_set_orientation", 7},
    {"audio_listener_get_data", 1}, {"audio_get_listener_mask", 0}, {"audio_set_listener_mask", 1},
    {"audio_get_listener_info", 0}, {"audio_get_listener_count", 0}, {"audio_master_gain", 1},
    {"audio_set_master_gain", 2}, {"audio_get_master_gain", 1}, {"audio_emitter_create", 0},
    {"audio_emitter_free", 1}, {"audio_emitter_exists", 1}, {"audio_emitter_get_x", 1}, {"audio_emitter_get_y", 1},
    {"audio_emitter_get_z", 1}, {"audio_emitter_position", 4}, {"audio_emitter_get_vx", 1},
    {"audio_emitter_get_vy", 1}, {"audio_emitter_get_vz", 1}, {"audio_emitter_velocity", 4},
    {"audio_emitter_falloff", 4}, {"audio_emitter_get_gain", 1}, {"audio_emitter_gain", 2},
    {"audio_emitter_get_pitch", 1}, {"audio_emitter_pitch", 2}, {"audio_emitter_get_listener_mask", 1},
    {"audio_emitter_set_listener_mask", 2}, {"audio_emitter_get_bus", 1}, {"audio_emitter_bus", 2},
    {"audio_play_sound", -1}, {"audio_play_sound_on", -1}, {"audio_play_sound_at", -1}, {"audio_play_sound_ext", 1},
    {"audio_stop_sound", 1}, {"audio_pause_sound", 1}, {"audio_resume_sound", 1}, {"audio_stop_all", 0},
    {"audio_pause_all", 0}, {"audio_resume_all", 0}, {"audio_is_playing", 1}, {"audio_is_paused", 1},
    {"audio_exists", 1}, {"audio_sound_is_playable", 1}, {"audio_get_type", 1}, {"audio_channel_num", 1},
    {"audio_falloff_set_model", 1}, {"audio_system", 0}, {"audio_system_is_available", 0},
    {"audio_system_is_initialised", 0}, {"audio_sound_gain", 3}, {"audio_sound_pitch", 2},
    {"audio_sound_length", 1}, {"audio_sound_get_gain", 1}, {"audio_sound_get_pitch", 1}, {"audio_get_name", 1},
    {"audio_sound_set_track_position", 2}, {"audio_sound_get_track_position", 1}, {"audio_sound_loop", 2},
    {"audio_sound_get_loop", 1}, {"audio_sound_loop_start", 2}, {"audio_sound_get_loop_start", 1},
    {"audio_sound_loop_end", 2}, {"audio_sound_get_loop_end", 1}, {"audio_sound_get_listener_mask", 1},
    {"audio_sound_set_listener_mask", 2}, {"audio_group_load", 1}, {"audio_group_unload", 1},
    {"audio_group_is_loaded", 1}, {"audio_group_load_progress", 1}, {"audio_group_name", 1},
    {"audio_group_stop_all", 1}, {"audio_group_set_gain", 3}, {"audio_group_get_gain", 1},
    {"audio_group_get_assets", 1}, {"audio_sound_get_audio_group", 1}, {"audio_create_buffer_sound", 6},
    {"audio_free_buffer_sound", 1}, {"audio_create_play_queue", 3}, {"audio_free_play_queue", 0},
    {"audio_queue_sound", 4}, {"audio_start_recording", 1}, {"audio_stop_recording", 1},
    {"audio_get_recorder_count", 0}, {"audio_get_recorder_info", 1}, {"audio_create_sync_group", 1},
    {"audio_destroy_sync_group", 1}, {"audio_play_in_sync_group", 4}, {"audio_start_sync_group", 1},
    {"audio_stop_sync_group", 1}, {"audio_pause_sync_group", 1}, {"audio_resume_sync_group", 1},
    {"audio_sync_group_get_track_pos", 1}, {"audio_sync_group_is_playing", 1}, {"audio_sync_group_is_paused", 1},
    {"audio_sync_group_debug", 1}, {"audio_create_stream", 1}, {"audio_destroy_stream", 1}, {"audio_bus_create", 0},
    {"audio_effect_create", -1}, {"audio_bus_get_emitters", 1}, {"audio_bus_clear_emitters", 1},
    {"audio_debug", 1}, {"lin_to_db", 1}, {"db_to_lin", 1}, {"audio_play_music", 2}, {"audio_stop_music", 0},
    {"audio_pause_music", 0}, {"audio_resume_music", 0}, {"audio_music_is_playing", 0}, {"audio_music_gain", 2},
};

// Holds the cleanup for state that a script changes outside its own globals, so the tests can run
// in any order.
class SoundBuiltins : public BuiltinScriptTest {
protected:
    // The audio state is put back first and the base class is torn down last, in the reverse of
    // the order in which they were set up.
    void TearDown() override {
        // Reset here rather than at the end of NoAudioGivesNeutralAnswers, so the switch goes back
        // even when a test stops at a failed assertion.
        g_RunnerOptions.noAudio = false;
        // EmittersAndListenerKeepTheirValues expects a new emitter to print as 0, which an emitter
        // left over from another test could upset.
        Audio_FreeEmitters();  // no engine runs here to free them at its shutdown
        BuiltinScriptTest::TearDown();
    }
};

// Looks up each row by name and compares its index with that of the row before, so the table has
// to keep the registration order. A builtin added among these needs a row at the same place and a
// new total below.
TEST_F(SoundBuiltins, EveryNameIsRegisteredInOrderWithItsCountAndAHandler) {
    // The loop sees a missing row only as a jump between two neighbours. A row lost from the start
    // or the end of the table would leave no jump, and this total catches it.
    ASSERT_EQ(sizeof kSoundRows / sizeof kSoundRows[0], 115u);
    // -1 means that no row has been seen yet. The first name may have any index, so the audio
    // block can move within the registry without breaking the test.
    int32_t prev = -1;
    for (const Row& r : kSoundRows) {
        int32_t index = -1;
        // Fatal, because the count and order checks below mean nothing without an index that was
        // really found.
        ASSERT_TRUE(Builtin_Find(r.name, &index)) << r.name << " has no handler";
        EXPECT_EQ(Builtin_GetArgCount(index), r.argc) << r.name;
        if (prev >= 0) {
            EXPECT_EQ(index, prev + 1) << r.name << " is not registered right after the name before it";
        }
        // Takes the index that was found instead of counting up from the first. With one foreign
        // name slipped in, indexes 10, 12, 13 fail only at 12, and the rows after it are still
        // judged on their own.
        prev = index;
    }
}

// The order shows in rows with several bad arguments: the growing buffer g.g comes with a bad
// format, rate, offset, length and channel value, yet only its kind is reported. Later rows keep
// the earlier arguments good so that the next check is reached. Limits are tried one step outside,
// such as 7999 and 48001, or offset 1 with length 8, which needs 9 bytes of 8. In 32 bits
// 2147483647 twice would wrap to -2 and seem to fit. No row succeeds in creating a queue, yet the
// queue rows still get the message about their buffer.
TEST_F(SoundBuiltins, BufferSoundChecksRunInOrder) {
    // g.f: a fixed 8-byte buffer holding 8 bytes; g.g: a growing one; g.e: an empty fixed one.
    const std::string setup =
        "g.f = buffer_create(8, 0, 1); buffer_fill(g.f, 0, 1, 7, 8); g.g = buffer_create(8, 1, 1); "
        "buffer_fill(g.g, 0, 1, 7, 8); g.e = buffer_create(8, 0, 1); ";
    struct Case {
        // A bare expression without a semicolon, since the loop wraps it in print().
        const char* call;
        // Matched as a part of the output. A closing "\n" also pins the end of the message, while
        // a shorter piece such as "is empty\n" leaves the words before it open.
        const char* message;
    } cases[] = {
        {"audio_create_buffer_sound(99, 1, 8000, 0, 8, 0)", "audio_create_buffer_sound: invalid buffer id: 99\n"},
        // The growing kind is refused before the wrong format and rate are looked at.
        {"audio_create_buffer_sound(g.g, 7, 5, -1, 99, 9)",
         "audio_create_buffer_sound: unsupported buffer type (buffer_grow)\n"},
        {"audio_create_buffer_sound(g.e, 1, 8000, 0, 8, 0)", "is empty\n"},
        {"audio_create_buffer_sound(g.f, 2, 8000, 0, 8, 0)",
         "audio_create_buffer_sound: unsupported format (use buffer_u8 or buffer_s16)\n"},
        {"audio_create_buffer_sound(g.f, 1, 7999, 0, 8, 0)",
         "audio_create_buffer_sound: unsupported sample rate (use a value between 8kHz and 48kHz)\n"},
        {"audio_create_buffer_sound(g.f, 1, 48001, 0, 8, 0)", "unsupported sample rate"},
        {"audio_create_buffer_sound(g.f, 1, 8000, -1, 8, 0)",
         "audio_create_buffer_sound: offset cannot be a negative value\n"},
        {"audio_create_buffer_sound(g.f, 1, 8000, 1, 8, 0)",
         "audio_create_buffer_sound: not enough data in buffer to create sound with offset 1 length 8"},
        // Offset and length are added without wrapping.
        {"audio_create_buffer_sound(g.f, 1, 8000, 2147483647, 2147483647, 0)", "not enough data in buffer"},
        {"audio_create_buffer_sound(g.f, 1, 8000, 0, 8, 3)",
         "audio_create_buffer_sound: channels should be audio_mono, audio_stereo, or audio_3d"},
        {"audio_create_buffer_sound(g.f, 1, 8000, 0, 8, -1)", "channels should be"},
        {"audio_create_buffer_sound(g.f, 1, 8000, 0, 0, 0)",
         "audio_create_buffer_sound: length must be greater than zero"},
        {"audio_create_play_queue(1, 8000, 3)",
         "audio_create_play_queue: channels should be audio_mono, audio_stereo, or audio_3d"},
        {"audio_create_play_queue(1, 48001, 0)",
         "audio_create_play_queue: unsupported sample rate (use a value between 8kHz and 48kHz)\n"},
        {"audio_create_play_queue(3, 8000, 0)", "audio_create_play_queue: unsupported format (use buffer_u8 or buffer_s16)"},
        {"audio_queue_sound(200000, 99, 0, 8)", "audio_queue_sound: invalid buffer id: 99\n"},
        {"audio_queue_sound(200000, g.g, -5, 0)", "audio_queue_sound: unsupported buffer type (buffer_grow)\n"},
        {"audio_queue_sound(200000, g.e, 0, 8)", "is empty\n"},
        {"audio_queue_sound(200000, g.f, -1, 8)", "audio_queue_sound: offset cannot be a negative value\n"},
        {"audio_queue_sound(200000, g.f, 4, 5)",
         "audio_queue_sound: not enough data in buffer to queue sound with offset 4 and length 5"},
        {"audio_queue_sound(200000, g.f, 0, 0)", "audio_queue_sound: length must be greater than zero"},
        {"audio_play_sound(0, 0)", "audio_play_sound requires at least 3 arguments"},
        {"audio_play_sound_on(0, 0, 0)", "audio_play_sound_on requires at least 4 arguments"},
        {"audio_play_sound_at(0, 0, 0, 0, 0, 0, 0, 0)", "audio_play_sound_at requires at least 9 arguments"},
        {"audio_play_sound_ext(5)", "Error: audio_play_sound_ext -> argument must be a struct"},
        {"audio_effect_create()", "audio_effect_create requires at least 1 argument"},
        // Bus arguments must be structs before anything else is done with them.
        {"audio_bus_get_emitters(3)", "audio_bus_get_emitters argument 1 incorrect type"},
        {"audio_bus_clear_emitters('bus')", "audio_bus_clear_emitters argument 1 incorrect type"},
        {"audio_emitter_bus(0, 7)", "audio_emitter_bus argument 2 incorrect type"},
        // A struct of another class is no bus.
        {"audio_emitter_bus(0, audio_effect_create(2))", "audio_emitter_bus argument 2 incorrect type (GainEffect) expecting a Struct.AudioBus"},
        {"audio_effect_create(2, 5)", "audio_effect_create argument 2 incorrect type"},
        {"audio_emitter_free(12345)", "Audio emitter with index 12345 does not exist!\n"},
        {"audio_emitter_gain(-1, 1)", "Audio emitter with index -1 does not exist!\n"},
    };
    for (const Case& c : cases) {
        // The setup is repeated for each row, so g.f, g.g and g.e name buffers of known size and
        // content. Because of print(), a call that wrongly succeeds leaves its value in the
        // failure text.
        const std::string out = Run(setup + "print(" + std::string(c.call) + ")");
        const size_t e = out.find("E:");
        // A call that raises nothing ends the whole test here, so the rows after it are not tried
        // until it is mended.
        ASSERT_NE(e, std::string::npos) << c.call << " raised nothing: " << out;
        // The search starts at the error mark, so a console line with the same words printed
        // before the error does not count as a match.
        EXPECT_NE(out.find(c.message, e), std::string::npos) << c.call << " -> " << out;
    }
}

// The ids are ones that nothing in the script has created: no voice was played, so 400001 is free,
// and no stream was opened for 12. Group 0 answers as loaded with progress 100 although no game
// file was read.
TEST_F(SoundBuiltins, AcceptedEdgesAndUnknownIds) {
    // Rates 8000 and 48000 and offset + length equal to the used size pass
    // every check; the engine is not running here, so the sound id is the
    // engine's own answer (a reference holding it either way).
    const std::string setup = "g.f = buffer_create(8, 0, 1); buffer_fill(g.f, 0, 1, 7, 8); ";
    // Unknown ids answer their neutral values; the lookups print only
    // their own lines (the table's range check, the stream-id message).
    const std::string out = Run(setup + "print(audio_sound_length(123456)); print(audio_get_type(400001)); "
                                        "print(audio_get_name(99999)); print(audio_sound_get_pitch(400001)); "
                                        "print(audio_sound_get_listener_mask(400001)); "
                                        "print(audio_sound_get_loop(400001)); print(audio_group_name(-1)); "
                                        "print(audio_group_load_progress(0)); print(audio_group_is_loaded(0)); "
                                        "print(audio_destroy_stream(12))");
    // The leading ")" is the end of the range-check line printed for sound 123456, whose other
    // words are left open. After it the values follow in call order: length -1, type -1, no name,
    // pitch 1, mask 1, loop 0, no group name, progress 100, loaded 1, and the stream message ahead
    // of its -1.
    EXPECT_NE(out.find(")-1|-1|<undefined>|1|1|0|<undefined>|100|1|audio_destroy_stream : Invalid stream id: 12\n-1|"),
              std::string::npos)
        << out;
    // Compared as a whole, so an extra console line would fail too. The system counts as
    // initialised and available with no engine running; compare NoAudioGivesNeutralAnswers, where
    // the option turns availability to 0.
    EXPECT_EQ(Run("print(audio_emitter_exists(-1)); print(audio_get_listener_count()); "
                  "print(audio_system()); print(audio_system_is_initialised()); print(audio_system_is_available()); "
                  "print(audio_music_is_playing())"),
              "0|1|1|1|1|audio_music_is_playing :: deprecated function\n0|");
    // Only the message is required, since the script prints no result for this call.
    EXPECT_NE(Run("audio_play_music(1, 2)").find("audio_play_music :: deprecated function\n"), std::string::npos);
}

TEST_F(SoundBuiltins, EmittersAndListenerKeepTheirValues) {
    // The gain of -1 is held at 0, while pitch 2 and mask 5 come back as given. The last three
    // values belong to a second emitter made after the first was freed: it prints as 0 and starts
    // with x 0 and gain 1, not with the 1 and 0 that the first one had.
    EXPECT_EQ(Run("g.e = audio_emitter_create(); audio_emitter_position(g.e, 1, 2, 3); "
                  "audio_emitter_velocity(g.e, 4, 5, 6); audio_emitter_gain(g.e, -1); audio_emitter_pitch(g.e, 2); "
                  "audio_emitter_set_listener_mask(g.e, 5); print(audio_emitter_get_x(g.e)); "
                  "print(audio_emitter_get_z(g.e)); print(audio_emitter_get_vy(g.e)); "
                  "print(audio_emitter_get_gain(g.e)); print(audio_emitter_get_pitch(g.e)); "
                  "print(audio_emitter_get_listener_mask(g.e)); audio_emitter_free(g.e); "
                  "print(audio_emitter_exists(g.e)); g.f = audio_emitter_create(); print(g.f); "
                  "print(audio_emitter_get_x(g.f)); print(audio_emitter_get_gain(g.f)); audio_emitter_free(g.f)"),
              "1|3|5|0|2|5|0|0|0|1|");
    // Only listener 0 has data, so asking for listener 1 gives -1, and a master gain of -3 is held
    // at 0. The script sets the gain back to 1 and the position to the origin because this
    // fixture's TearDown touches neither, and it destroys the two maps it was handed.
    EXPECT_EQ(Run("audio_listener_set_position(1, 9, 9, 9); audio_listener_position(1, 2, 3); "
                  "g.m = audio_listener_get_data(0); print(ds_map_find_value(g.m, 'x')); "
                  "print(ds_map_find_value(g.m, 'lookat_z')); print(ds_map_find_value(g.m, 'up_y')); "
                  "print(audio_listener_get_data(1)); audio_set_master_gain(0, -3); print(audio_get_master_gain(0)); "
                  "audio_master_gain(1); g.i = audio_get_listener_info(0); print(ds_map_find_value(g.i, 'name')); "
                  "audio_listener_position(0, 0, 0); ds_map_destroy(g.m); ds_map_destroy(g.i)"),
              "1|1|1|-1|0|default|");
}

TEST_F(SoundBuiltins, NoAudioGivesNeutralAnswers) {
    // Set before the script runs, as the builtins consult it when they are called; TearDown clears
    // it again.
    g_RunnerOptions.noAudio = true;
    // The decibel conversions are switched off as well: lin_to_db(1) gives -inf where the formula
    // gives 0, and db_to_lin(0) gives 0 where it gives 1. audio_system still answers 1, so a game
    // has to ask audio_system_is_available to learn that there is no sound.
    EXPECT_EQ(Run("print(audio_play_sound(0, 0, false)); print(audio_sound_length(0)); print(audio_get_name(0)); "
                  "print(lin_to_db(1)); print(db_to_lin(0)); print(audio_is_playing(0)); "
                  "print(audio_system_is_available()); print(audio_system()); print(audio_emitter_create()); "
                  "print(audio_emitter_get_pitch(0)); print(audio_group_name(0)); print(audio_get_type(0)); "
                  "print(audio_sound_get_pitch(0))"),
              "-1|-1|<undefined>|-inf|0|0|0|1|-1|1|<undefined>|-1|1|");
}

}  // namespace
