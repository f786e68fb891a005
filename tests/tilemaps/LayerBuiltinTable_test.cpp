// The layer, tilemap and tile-word builtins called through the VM: every name
// of the family answers (the 27 sequence-element names included), the
// wrong-count texts, the console texts of lookups that fail without a room,
// and the tile-word arithmetic.
#include <string>
#include <vector>

#include "../common/BuiltinHarness.h"
#include "core/Code_Function.h"

namespace {

// The harness is initialised before each test, and no test here loads a room. The expected lookup
// failures depend on that.
class LayerBuiltins : public ::testing::Test {
protected:
    void SetUp() override { kntest::BuiltinHarness_Init(true, false); }
};

// rfind with start position 0 can match only at the beginning, which makes it a prefix test. The
// one name without the prefix has to be listed by hand, and it also ends the table walk in
// EveryNameAnswers.
bool IsSequenceName(const std::string& n) {
    return n.rfind("layer_sequence_", 0) == 0 || n == "sequence_instance_exists";
}

// Walks the builtin table in index order and treats the entries from layer_get_id up to
// sequence_instance_exists as the family. The totals therefore depend on table order: an entry
// added inside that run changes a count, and one moved outside it is no longer checked. If
// layer_get_id were missing, both counts would stay 0 and fail.
TEST_F(LayerBuiltins, EveryNameAnswers) {
    int provided = 0, sequenceNames = 0;
    bool inFamily = false;
    for (int32_t i = 0; i < g_BuiltinTable.count; ++i) {
        const std::string n = g_BuiltinTable.entries[i].name;
        if (n == "layer_get_id") inFamily = true;
        if (!inFamily) continue;
        if (IsSequenceName(n)) {
            // Counted before the break below, so the closing name sequence_instance_exists is part
            // of the 27, next to 26 names with the prefix.
            ++sequenceNames;
            EXPECT_FALSE(Builtin_IsReserved(i)) << n;
            if (n == "sequence_instance_exists") break;
            continue;
        }
        // The texture lookups of tile sets wait for texture-page coordinates.
        if (n == "tileset_get_texture" || n == "tileset_get_uvs") continue;
        EXPECT_FALSE(Builtin_IsReserved(i)) << n;
        ++provided;
    }
    // Neither the sequence names nor the two skipped tile set lookups are in this number. A new
    // builtin inside the run needs it raised.
    EXPECT_EQ(provided, 155);
    EXPECT_EQ(sequenceNames, 27);
}

// One call with a wrong number of arguments: args is the argument text handed to CallBuiltin, and
// error is the exact message expected. The members are std::string because many of the messages
// are put together at run time.
struct CountCase {
    std::string name, args, error;
};

// Lists the calls and their messages. The two helpers cover the names that follow a common
// pattern, and messages with their own wording are added one by one. An empty args string means a
// call without arguments, which is already a wrong count for the builtins listed that way.
std::vector<CountCase> CountCases() {
    std::vector<CountCase> cases;
    // Expects the bare name in front of the text, so layer_x gives "layer_x() - wrong number of
    // arguments".
    auto plain = [&](std::initializer_list<const char*> names) {
        for (const char* n : names) cases.push_back({n, "", std::string(n) + "() - wrong number of arguments"});
    };
    // As plain, but with the name in double quotes inside the message: layer_tile_x gives
    // "layer_tile_x"() with the quotes as part of the text. Moving a name between the two lists
    // changes the expected message.
    auto quoted = [&](std::initializer_list<const char*> names) {
        for (const char* n : names)
            cases.push_back({n, "", "\"" + std::string(n) + "\"() - wrong number of arguments"});
    };
    plain({"layer_get_id", "layer_get_depth", "layer_destroy", "layer_add_instance", "layer_has_instance",
           "layer_set_visible", "layer_get_visible", "layer_exists", "layer_x", "layer_y", "layer_get_x", "layer_get_y",
           "layer_hspeed", "layer_vspeed", "layer_get_hspeed", "layer_get_vspeed", "layer_script_begin",
           "layer_script_end", "layer_shader", "layer_get_script_begin", "layer_get_script_end", "layer_get_shader",
           "instance_activate_layer", "instance_deactivate_layer"});
    cases.push_back({"layer_create", "", "layer_create() - must have at least 1 argument"});
    cases.push_back({"layer_destroy_instances", "", "layer_destroy_instances() - takes one argument"});
    // This builtin takes no arguments, so the wrong count has to be produced by passing one.
    cases.push_back({"layer_get_all", "1", "layer_get_all() - doesn't take any arguments"});
    cases.push_back({"layer_get_all_elements", "", "layer_get_all_elements() - takes one argument"});
    cases.push_back({"layer_get_name", "", "layer_get_name() - takes a layer name or ID"});
    cases.push_back({"layer_depth", "", "layer_depth() - wrong number of parameters"});
    cases.push_back({"layer_get_element_layer", "", "layer_get_element_layer() - takes a single parameter"});
    cases.push_back({"layer_get_element_type", "", "layer_get_element_type() - takes a single parameter"});
    cases.push_back({"layer_element_move", "", "layer_element_move() - takes two parameters"});
    cases.push_back({"layer_force_draw_depth", "", "layer_force_draw_depth() - takes two parameters"});
    plain({"layer_background_get_id", "layer_background_exists", "layer_background_create", "layer_background_destroy",
           "layer_background_visible", "layer_background_htiled", "layer_background_vtiled", "layer_background_xscale",
           "layer_background_yscale", "layer_background_stretch", "layer_background_blend", "layer_background_alpha",
           "layer_background_index", "layer_background_speed", "layer_background_sprite", "layer_background_get_visible",
           "layer_background_get_sprite", "layer_background_get_htiled", "layer_background_get_vtiled",
           "layer_background_get_xscale", "layer_background_get_yscale", "layer_background_get_stretch",
           "layer_background_get_blend", "layer_background_get_alpha", "layer_background_get_index",
           "layer_background_get_speed"});
    // The expected message carries the name layer_background_sprite instead of the name called, so
    // this entry can't go through plain.
    cases.push_back({"layer_background_change", "", "layer_background_sprite() - wrong number of arguments"});
    plain({"layer_sprite_get_id", "layer_sprite_exists", "layer_sprite_create", "layer_sprite_destroy",
           "layer_sprite_change", "layer_sprite_index", "layer_sprite_speed", "layer_sprite_xscale",
           "layer_sprite_yscale", "layer_sprite_angle", "layer_sprite_blend", "layer_sprite_alpha", "layer_sprite_x",
           "layer_sprite_y", "layer_sprite_get_sprite", "layer_sprite_get_index", "layer_sprite_get_speed",
           "layer_sprite_get_xscale", "layer_sprite_get_yscale", "layer_sprite_get_angle", "layer_sprite_get_blend",
           "layer_sprite_get_alpha", "layer_sprite_get_x", "layer_sprite_get_y"});
    plain({"layer_tilemap_get_id", "layer_tilemap_exists", "layer_tilemap_create", "layer_tilemap_destroy",
           "tilemap_tileset", "tilemap_x", "tilemap_y", "tilemap_set_at_pixel", "tilemap_get_tileset",
           "tilemap_get_tile_width", "tilemap_get_tile_height", "tilemap_get_width", "tilemap_get_height",
           "tilemap_set_width", "tilemap_set_height", "tilemap_get_x", "tilemap_get_y", "tilemap_get",
           "tilemap_get_at_pixel", "tilemap_get_cell_x_at_pixel", "tilemap_get_cell_y_at_pixel", "tilemap_clear",
           "draw_tilemap", "draw_tile", "tilemap_set_global_mask", "tilemap_set_mask", "tilemap_get_mask",
           "tilemap_get_frame", "tile_set_empty", "tile_set_index", "tile_set_flip", "tile_set_mirror",
           "tile_set_rotate"});
    // The newline at the end belongs to the message, and the comparison is exact; plain would
    // leave it out.
    cases.push_back({"tilemap_set", "", "tilemap_set() - wrong number of arguments\n"});
    // The message prefix differs from the builtin's name: calling tile_get_flip is expected to
    // report tilemap_tile_get_flip().
    for (const char* n : {"empty", "index", "flip", "mirror", "rotate"})
        cases.push_back({std::string("tile_get_") + n, "",
                         std::string("tilemap_tile_get_") + n + "() - wrong number of arguments"});
    plain({"layer_tile_create", "layer_tile_destroy", "layer_tile_region", "layer_tile_get_region",
           "layer_instance_get_instance"});
    // One and two arguments are both valid here, so three are passed to get the count wrong.
    cases.push_back({"layer_tile_exists", "1 2 3", "layer_tile_exists() - takes one or two parameters"});
    quoted({"layer_tile_change", "layer_tile_xscale", "layer_tile_yscale", "layer_tile_blend", "layer_tile_alpha",
            "layer_tile_x", "layer_tile_y", "layer_tile_visible", "layer_tile_get_sprite", "layer_tile_get_xscale",
            "layer_tile_get_yscale", "layer_tile_get_blend", "layer_tile_get_alpha", "layer_tile_get_x",
            "layer_tile_get_y", "layer_tile_get_visible"});
    return cases;
}

TEST_F(LayerBuiltins, WrongCountTexts) {
    // EXPECT rather than ASSERT, so a single differing text doesn't hide the rest of the list; the
    // name in the output tells which entry failed.
    for (const CountCase& c : CountCases()) {
        const kntest::BuiltinResult r = kntest::CallBuiltin(c.name, c.args);
        EXPECT_EQ(r.error, c.error) << c.name;
    }
}

// Without a room every lookup fails; these say so on the console and leave
// their default.
TEST_F(LayerBuiltins, FailedLookupTexts) {
    // In args, a quoted word passes a name and a bare number passes an id. printed is the whole
    // console output, with an empty string meaning that the lookup fails silently. result is
    // compared as text, which lets one table hold plain numbers as well as a reference such as
    // "ref background -1".
    struct Case {
        const char *name, *args, *printed, *result;
    } cases[] = {
        {"tilemap_set", "7 1 0 0", "tilemap_set() - couldn't find specified tilemap\n", "0"},
        {"tilemap_set_at_pixel", "7 1 0 0", "tilemap_set_at_pixel() - couldn't find specified tilemap\n", "0"},
        {"tilemap_get", "7 0 0", "tilemap_get() - couldn't find specified tilemap\n", "-1"},
        {"tilemap_get_at_pixel", "7 0 0", "tilemap_get_at_pixel() - couldn't find specified tilemap\n", "-1"},
        {"tilemap_get_cell_x_at_pixel", "7 0 0", "tilemap_get_cell_x_at_pixel() - couldn't find specified tilemap\n", "-1"},
        {"tilemap_get_cell_y_at_pixel", "7 0 0", "tilemap_get_cell_y_at_pixel() - couldn't find specified tilemap\n", "-1"},
        {"draw_tilemap", "7 0 0", "draw_tilemap() - couldn't find specified tilemap\n", "-1"},
        {"tilemap_set_mask", "7 0", "tilemap_set_mask() - couldn't find specified tilemap\n", "-1"},
        {"tilemap_get_frame", "7", "tilemap_get_frame() - couldn't find specified tilemap\n", "-1"},
        {"draw_tile", "999 1 0 0 0", "draw_tile() - couldn't find specified tilemap\n", "-1"},
        {"layer_tilemap_get_id", "\"nothing\"", "layer_tilemap_get_id() - specified tilemap not found\n", "ref background -1"},
        {"layer_tilemap_exists", "\"nothing\" 1", "layer_tilemap_exists() - specified tilemap not found\n", "0"},
        {"layer_get_depth", "\"nothing\"", "layer_get_depth() - layer not found in current room\n", "-1"},
        {"layer_get_visible", "3", "layer_get_visible() - could not find specified layer in current room\n", "0"},
        {"layer_tile_create", "\"x\" 0 0 0 0 0 8 8", "layer_tile_create() - could not find specified layer in current room\n", "-1"},
        {"layer_get_element_type", "1", "layer_get_element_type() - room is invalid\n", "-1"},
        {"layer_element_move", "1 2", "layer_element_move() - room is invalid\n", "-1"},
        {"tilemap_get_mask", "7", "", "-1"},
        {"layer_background_get_visible", "7", "", "1"},
        {"layer_background_get_alpha", "7", "", "0"},
        {"layer_instance_get_instance", "7", "", "-4"},
    };
    for (const Case& c : cases) {
        const kntest::BuiltinResult r = kntest::CallBuiltin(c.name, c.args);
        // A failed lookup is not a script error: the call must succeed, and only the console text
        // and the default value show that nothing was found.
        EXPECT_TRUE(r.ok) << c.name << ": " << r.error;
        EXPECT_EQ(r.printed, c.printed) << c.name;
        EXPECT_EQ(r.text, c.result) << c.name;
    }
    // Layers and elements need a room to live in.
    EXPECT_EQ(kntest::CallBuiltin("layer_create", "5").error, "layer_create() - can't create layer");
    // Unlike the lookups above, the create calls raise an error when there is no layer to put the
    // element on.
    EXPECT_EQ(kntest::CallBuiltin("layer_background_create", "1 2").error,
              "layer_background_create() - could not find specified layer in current room");
    EXPECT_EQ(kntest::CallBuiltin("layer_sprite_create", "1 0 0 2").error,
              "layer_sprite_create() - could not find specified layer in current room\n");
}

// The cases use these bits of a tile word: 0 to 18 hold the index, 28 is mirror, 29 is flip and 30
// is rotate. For example, 805306373 is 2^29 + 2^28 + 5, a flipped and mirrored tile 5. Emptying it
// leaves 805306368, the two flags alone, and setting index 9 gives 805306377. The switch argument
// counts as true only above one half, which the pair 0.5 and 0.51 pins down.
TEST_F(LayerBuiltins, TileWords) {
    struct Case {
        const char *call, *args;
        double result;
    } cases[] = {
        // The index is not masked: bit 19 and above spill into the flags.
        {"tile_set_index", "268435456 524289", 268435456.0 + 524289.0},
        {"tile_set_index", "805306373 9", 805306377},
        {"tile_set_empty", "805306373", 805306368},
        {"tile_set_flip", "0 0.5", 0},
        {"tile_set_flip", "0 0.51", 536870912},
        {"tile_set_flip", "536870912 0", 0},
        {"tile_set_mirror", "7 1", 268435463},
        {"tile_set_rotate", "7 true", 1073741831},
        // Bit 31 reads back negative from the setters.
        {"tile_set_rotate", "-2147483648 1", -1073741824},
        {"tile_set_empty", "-1", -524288},
        {"tile_get_index", "805306373", 5},
        {"tile_get_index", "-1", 524287},
        {"tile_get_empty", "805306368", 1},
        {"tile_get_empty", "805306369", 0},
        {"tile_get_flip", "536870912", 1},
        {"tile_get_flip", "268435456", 0},
        {"tile_get_mirror", "268435456", 1},
        {"tile_get_rotate", "1073741824", 1},
        {"tile_get_rotate", "-2147483648", 0},
        {"tilemap_get_global_mask", "", 2147483647},
    };
    // Results are compared as doubles, which hold any 32-bit value exactly, signed or unsigned. A
    // failing call ends the test at once, before the global mask below is touched.
    for (const Case& c : cases) {
        const kntest::BuiltinResult r = kntest::CallBuiltin(c.call, c.args);
        ASSERT_TRUE(r.ok) << c.call << " " << c.args << ": " << r.error;
        EXPECT_EQ(r.real, c.result) << c.call << " " << c.args;
    }
    // The global mask reads back unsigned.
    kntest::CallBuiltin("tilemap_set_global_mask", "-1");
    // Setting -1 fills all 32 bits. The getter gives 2^32 - 1 for that, whereas the tile setters
    // above return a word with bit 31 set as a negative number.
    EXPECT_EQ(kntest::CallBuiltin("tilemap_get_global_mask").real, 4294967295.0);
    // Puts back the mask that the last table case read, so the changed value doesn't stay behind
    // as global state.
    kntest::CallBuiltin("tilemap_set_global_mask", "2147483647");
}

// Checks two settings that keep their value between builtin calls. For the target room, -1 stands
// for none; the number 40 reads back as given although no room is loaded. Both parts end by
// switching their setting off again.
TEST_F(LayerBuiltins, TargetRoomAndForcedDepth) {
    EXPECT_EQ(kntest::CallBuiltin("layer_get_target_room").real, -1);
    kntest::CallBuiltin("layer_set_target_room", "40");
    EXPECT_EQ(kntest::CallBuiltin("layer_get_target_room").real, 40);
    // Without an argument nothing changes.
    EXPECT_TRUE(kntest::RunAsmUnit(".code main\n    call.i layer_set_target_room 0\n    ret.v\n.end\n").ok);
    EXPECT_EQ(kntest::CallBuiltin("layer_get_target_room").real, 40);
    kntest::CallBuiltin("layer_reset_target_room");
    EXPECT_EQ(kntest::CallBuiltin("layer_get_target_room").real, -1);

    // The forced depth is limited to -16000 to 16000: 20000 is stored as 16000 and -20000 as
    // -16000, while 123 lies inside the range and is kept as it is.
    struct Case {
        const char* depth;
        double stored;
    } cases[] = {{"20000", 16000}, {"-20000", -16000}, {"123", 123}};
    for (const Case& c : cases) {
        kntest::CallBuiltin("layer_force_draw_depth", std::string("true ") + c.depth);
        EXPECT_EQ(kntest::CallBuiltin("layer_get_forced_depth").real, c.stored) << c.depth;
        EXPECT_EQ(kntest::CallBuiltin("layer_is_draw_depth_forced").real, 1);
    }
    // The depth must be passed even when switching off, because the builtin insists on two
    // parameters. Only the flag is checked afterwards, not the depth that remains stored.
    kntest::CallBuiltin("layer_force_draw_depth", "false 0");
    EXPECT_EQ(kntest::CallBuiltin("layer_is_draw_depth_forced").real, 0);
}

}  // namespace
