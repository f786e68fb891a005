// Asset lookup, tags, font and path builtins. Each family runs in a written
// game (objects, sprites, a background, a path, a timeline, a script, a
// room, a page font and tags from the game file) that prints what the
// builtins answer; the argument errors are checked by table in process.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../common/BuiltinHarness.h"
#include "GameWriter_Rooms.h"
#include "graphics/Graphics_Window.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace assetbuiltins_test {

namespace {

// Tests builtins by writing small games: the helpers turn labels and calls into assembler text, a
// manifest supplies the assets, and RunProject builds the game file and runs it headless. The game
// prints "label=result|" lines, which ExpectInOrder then seeks in the captured output. Within a
// game the calls build on each other, so moving one can change the results after it. Argument
// errors and extreme numbers are instead tried by calling the builtins inside the test process.
std::string Print(const std::string& text) {
    return "    push.s \"" + text + "\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n";
}

// Prints "label=<result of the call>|" on a line of its own; `after` is
// assembler applied to the result first (e.g. "call.i round 1").
std::string Show(const std::string& label, const std::string& call, const std::string& after = "") {
    // The label is printed before the call runs, so console text from the call itself falls
    // between the "=" and the result. The closing "|" keeps an expected value from matching the
    // start of a longer one, such as 40 within 400.
    return Print(label + "=") + "    .call " + call + "\n" + (after.empty() ? "" : "    " + after + "\n") +
           "    call.i $PRINT 1\n    popz.v\n" + Print("|\\n");
}

// A call whose result is dropped.
std::string Do(const std::string& call) { return "    .call " + call + "\n    popz.v\n"; }

// A call whose result goes to a global.
std::string Keep(const std::string& global, const std::string& call) {
    // Ids and references made at run time are kept this way, so later calls can name them as
    // global.name without knowing their numbers.
    return "    .call " + call + "\n    pop.v.v global." + global + "\n";
}

void WriteDot(const std::string& path, int width = 4, int height = 4) {
    // Opaque white has the same four bytes in any order, so viewing the 32-bit pixels as bytes
    // does not depend on the machine.
    std::vector<uint32_t> px(size_t(width) * size_t(height), 0xFFFFFFFFu);
    GR_Image_SavePNG(path.c_str(), reinterpret_cast<const uint8_t*>(px.data()), width, height);
}

// Writes the project (manifest, game.asm, a 4 x 4 dot.png and a 12 x 4
// strip.png) with the writer's own manifest path and runs the runner on it.
kntest::GameRun RunProject(const std::string& manifest, const std::string& source) {
    // Trouble before the runner starts goes into run.error, while the exit code and timedOut
    // describe the run itself. Callers therefore test error first, as the other fields say nothing
    // until the game has run.
    kntest::GameRun run;
    const std::string dir = kntest::HarnessScratchDir();
    if (dir.empty()) {
        run.error = "no scratch folder";
        return run;
    }
    std::ofstream(dir + "/game.asm", std::ios::binary) << source;
    std::ofstream(dir + "/game.manifest", std::ios::binary) << manifest;
    WriteDot(dir + "/dot.png");
    WriteDot(dir + "/strip.png", 12, 4);
    std::string err;
    const std::string game = dir + "/game.unx";
    // The manifest names game.asm and the pictures by relative path, so they are all written
    // beside it before the writer is called.
    if (!kngw::BuildProjectWithRooms(dir + "/game.manifest", game, &err)) {
        run.error = "writer: " + err;
        return run;
    }
    const std::string log = dir + "/output.txt";
    // HOME points at the scratch folder, so files the runner keeps under the home folder stay out
    // of the user's own. Standard error is redirected after standard output, which sends both to
    // the one log in the order they were written.
    const std::string cmd = "HOME='" + dir + "' timeout -k 5 120 '" + std::string(KN_BINARY_DIR) + "/kestrelon' -game '" +
                            game + "' -headless </dev/null >'" + log + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    std::ifstream in(log);
    run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (WIFEXITED(rc)) run.exitCode = WEXITSTATUS(rc);
    // The timeout command exits with 124 when the 120 seconds run out. 137 is 128 + 9, the status
    // when the program had to be killed 5 seconds later.
    run.timedOut = run.exitCode == 124 || run.exitCode == 137;
    return run;
}

// Every expected line must appear in the output, in this order.
void ExpectInOrder(const std::string& out, const std::vector<std::string>& lines) {
    // The search resumes after the previous match, so a text listed twice must also be printed
    // twice, and unrelated output in between is allowed. A failed ASSERT leaves this helper only;
    // the calling test goes on to its remaining checks.
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << out;
        at = found + line.size();
    }
}

// Declaration order fixes the indexes the test expects: object thing is 0 and obj_enemy 1, sprite
// thing is 0 and spr_other 1. The name thing is shared on purpose, to show which table is searched
// first. A tag line gives the asset type, the asset by name or index, and then its tags, so the
// last one tags sprite 1.
const char* kAssetManifest =
    "game AssetGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
    "sprite thing\n  frame dot.png\nend\n"
    "sprite spr_other\n  frame dot.png\nend\n"
    "background bg_one dot.png\n"
    "path pth_route\n  point 0 0\n  point 10 0\nend\n"
    "object thing\n  event 0 0 main_create\nend\n"
    "object obj_enemy\nend\n"
    "timeline tl_wave\n  moment 0 noop\nend\n"
    "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance thing 0 0\nend\n"
    "rooms 0\n"
    "tag 0 obj_enemy enemy boss\n"
    "tag 0 thing enemy\n"
    "tag 6 scr_hello util\n"
    "tag 1 1 shiny\n";

// The script scr_first takes number 100000, so scr_hello is expected at 100001 and cannot be
// mistaken for the first entry. The noop code is there for the timeline's moment.
std::string AssetSource() {
    std::string s = ".code noop\n    exit.i\n.end\n"
                    ".code knl_Script_scr_first script\n    exit.i\n.end\n"
                    ".code knl_Script_scr_hello script\n    exit.i\n.end\n"
                    ".code main_create\n";
    // Lookup order: the object named like a sprite wins; every table.
    s += Show("thing", "asset_get_index \"thing\"") + Show("thing type", "asset_get_type \"thing\"");
    s += Show("sprite", "asset_get_index \"spr_other\"") + Show("script", "asset_get_index \"scr_hello\"");
    s += Show("prefixed", "asset_get_index \"knl_Script_scr_hello\"");
    // The same background shows under two kinds: the lookup by name answers a tiles reference of
    // type 9, while the id lists for 4 and 9 both hold index 0, each under its own kind.
    s += Show("background", "asset_get_index \"bg_one\"") + Show("bg type", "asset_get_type \"bg_one\"");
    s += Show("path", "asset_get_index \"pth_route\"") + Show("timeline", "asset_get_index \"tl_wave\"");
    s += Show("room", "asset_get_index \"rm_main\"") + Show("missing", "asset_get_index \"nothing\"");
    s += Show("missing type", "asset_get_type \"nothing\"");
    // A list handle is no asset and gives -1. The sprite reference carries its kind along and
    // gives 1.
    s += Keep("list", "ds_list_create") + Show("ds type", "asset_get_type global.list");
    s += Keep("sprref", "asset_get_index \"spr_other\"") + Show("ref type", "asset_get_type global.sprref");
    // Lists of ids.
    s += Show("ids4", "asset_get_ids 4") + Show("ids9", "asset_get_ids 9") + Show("ids14", "asset_get_ids 14");
    // Here -1 lists nothing, unlike in tag_get_asset_ids further down, where -1 searches every
    // type.
    s += Show("ids-1", "asset_get_ids -1") + Show("ids6", "asset_get_ids 6") + Show("ids5", "asset_get_ids 5");
    // Names made and dropped at run time are found and lost at once.
    s += Keep("p", "path_add") + Show("new path", "asset_get_index \"__newpath1\"");
    // The project has one path, index 0, so the added one is index 1 and is named __newpath1.
    // After the deletion the same name must answer -1.
    s += Do("path_delete global.p") + Show("deleted path", "asset_get_index \"__newpath1\"");
    // Tags from the game file.
    s += Show("enemies", "tag_get_asset_ids \"enemy\" 0") + Show("enemy names", "tag_get_assets \"enemy\"");
    // Only objects bear this tag, so asking for type 3, the rooms, gives an empty list and not an
    // error.
    s += Show("enemy rooms", "tag_get_asset_ids \"enemy\" 3");
    // The tag list answers the script as index 1, without the 100000 that the lookup by name adds.
    s += Show("util any type", "tag_get_asset_ids \"util\" -1") + Show("shiny", "tag_get_asset_ids \"shiny\" 1");
    s += Show("unknown tag", "tag_get_asset_ids \"zzz\" 0");
    s += Show("tags", "asset_get_tags \"obj_enemy\"") + Show("no tags", "asset_get_tags \"rm_main\"");
    s += Keep("empty", "@@NewKNLArray@@");
    // An empty list of tags makes "has all" true and "has any" false.
    s += Show("has all of none", "asset_has_tags \"obj_enemy\" global.empty");
    s += Show("has any of none", "asset_has_any_tag \"obj_enemy\" global.empty");
    s += Show("has unknown", "asset_has_tags \"obj_enemy\" \"zzz\"");
    // The tag is already there, so nothing changes and the answer is 0.
    s += Show("add present", "asset_add_tags \"obj_enemy\" \"boss\"");
    s += Keep("mixed", "@@NewKNLArray@@ \"fresh\" 3 \"boss\"");
    // One new tag is enough for an answer of 1: fresh is added, the number 3 is skipped and boss
    // is not added twice.
    s += Show("add mixed", "asset_add_tags \"obj_enemy\" global.mixed");
    s += Show("after add", "asset_get_tags \"obj_enemy\"");
    // Removal moves the last tag into the freed place, so enemy,boss,fresh becomes fresh,boss. The
    // expected order depends on this.
    s += Show("remove", "asset_remove_tags \"obj_enemy\" \"enemy\"");
    s += Show("after remove", "asset_get_tags \"obj_enemy\"");
    s += Show("remove again", "asset_remove_tags \"obj_enemy\" \"enemy\"");
    // A plain index does not say what kind of asset it means, so the type 0 follows; together they
    // name obj_enemy.
    s += Show("has by index", "asset_has_tags 1 \"boss\" 0") + Show("has any", "asset_has_any_tag 1 global.mixed 0");
    // The reference knows that it is a sprite, so no type argument is needed.
    s += Show("by reference", "asset_has_any_tag global.sprref \"shiny\"");
    // A boolean simply answers 0, whereas a plain number without a type raises an error, as the
    // table in ArgumentErrors shows.
    s += Show("no type, not a number", "asset_has_tags true \"boss\"");
    s += Show("add to a sprite", "asset_add_tags 0 \"glow\" 1") + Show("sprite tags", "asset_get_tags 0 1");
    s += Show("add to nothing", "asset_add_tags \"nothing\" \"glow\"");
    s += Show("clear", "asset_clear_tags \"obj_enemy\"") + Show("cleared", "asset_get_tags \"obj_enemy\"");
    s += Show("clear none", "asset_clear_tags \"rm_main\"");
    s += Show("bad tags", "asset_add_tags \"thing\" 5");
    s += Do("game_end 0") + ".end\n";
    return s;
}

}  // namespace

TEST(AssetBuiltins, LookupIdsAndTagsInAWrittenGame) {
    const kntest::GameRun r = RunProject(kAssetManifest, AssetSource());
    ASSERT_TRUE(r.error.empty()) << r.error;
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    ExpectInOrder(r.output, {
        "thing=ref object 0|", "thing type=0|", "sprite=ref sprite 1|", "script=ref script 100001|",
        "prefixed=ref script 100001|", "background=ref tiles 0|", "bg type=9|", "path=ref path 0|",
        "timeline=ref timeline 0|", "room=ref room 0|", "missing=-1|", "missing type=-1|", "ds type=-1|",
        "ref type=1|", "ids4=[ ref background 0 ]|", "ids9=[ ref tiles 0 ]|", "ids14=[  ]|", "ids-1=[  ]|",
        "ids6=[ ref script 100000,ref script 100001 ]|", "ids5=[ ref path 0 ]|",
        "new path=ref path 1|", "deleted path=-1|",
        "enemies=[ ref object 0,ref object 1 ]|", "enemy names=[ \"thing\",\"obj_enemy\" ]|", "enemy rooms=[  ]|",
        "util any type=[ ref script 1 ]|", "shiny=[ ref sprite 1 ]|", "unknown tag=[  ]|",
        "tags=[ \"enemy\",\"boss\" ]|", "no tags=[  ]|", "has all of none=1|", "has any of none=0|", "has unknown=0|",
        "add present=0|", "add mixed=1|", "after add=[ \"enemy\",\"boss\",\"fresh\" ]|", "remove=1|",
        "after remove=[ \"fresh\",\"boss\" ]|", "remove again=0|", "has by index=1|", "has any=1|",
        "by reference=1|", "no type, not a number=0|", "add to a sprite=1|", "sprite tags=[ \"glow\" ]|",
        "add to nothing=0|", "clear=1|", "cleared=[  ]|", "clear none=0|",
        // The console line comes while the call runs, after the label.
        "bad tags=asset_add_tags: parameter 2 should be string or array of strings\n0|",
    });
}

namespace {

// The font has glyphs for 32 and 65 alone but declares the range 32 to 127, so first and last show
// the declared range rather than the glyphs present.
const char* kFontManifest =
    "game FontGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
    "sprite spr_letters\n  frame dot.png\n  frame dot.png\n  frame dot.png\nend\n"
    "font fnt_box\n  page dot.png\n  glyph 32 0 0 0 0 5 0\n  glyph 65 0 0 4 4 5 0\n"
    "  face Boxy\n  size 14\n  bold\n  range 32 127\nend\n"
    "object obj_main\n  event 0 0 main_create\nend\n"
    "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\n"
    "rooms 0\n";

std::string FontSource() {
    std::string s = ".code main_create\n";
    s += Show("exists", "font_exists 0") + Show("exists past", "font_exists 99");
    s += Show("name", "font_get_name 0") + Show("name past", "font_get_name 99");
    s += Show("face", "font_get_fontname 0") + Show("size", "font_get_size 0");
    s += Show("bold", "font_get_bold 0") + Show("italic", "font_get_italic 0");
    s += Show("first", "font_get_first 0") + Show("last", "font_get_last 0");
    // The setting is read once before it is changed, which also checks that it starts out on.
    s += Show("aa", "font_add_get_enable_aa") + Do("font_add_enable_aa false") + Show("aa off", "font_add_get_enable_aa");
    // A sprite of 3 frames from 65: "A", "B", "C".
    // A sprite font's glyph table holds the space beside its characters.
    s += Keep("f", "font_add_sprite 0 65 true 1") + Show("added", "font_get_name global.f");
    // The expected last value is 36 for both added fonts, not the code of C (67) or z (122).
    s += Show("added first", "font_get_first global.f") + Show("added last", "font_get_last global.f");
    s += Show("lookup", "asset_get_index \"__newfont1\"") + Show("ids", "asset_get_ids 7");
    // Each character is 4 pixels wide plus the separation of 1, so ABC measures 3 x 5 = 15.
    s += Do("draw_set_font global.f") + Show("width ABC", "string_width \"ABC\"");
    s += Keep("g", "font_add_sprite_ext 0 \"xyz\" false 0") + Show("ext last", "font_get_last global.g");
    // The font is replaced in place and is still the one selected for drawing, so no new
    // draw_set_font is needed. Starting at 70, the three frames become F, G and H, and with
    // separation 0 the width is 3 x 4 = 12.
    s += Show("replace", "font_replace_sprite global.f 0 70 false 0") + Show("width FGH", "string_width \"FGH\"");
    s += Show("replace ext", "font_replace_sprite_ext global.f 0 \"abc\" false 0");
    s += Show("delete", "font_delete global.f") + Show("deleted", "font_exists global.f");
    // The deleted font leaves an empty slot in the list, for which the query answers -1. An index
    // beyond the list raises an error instead.
    s += Show("lookup after", "asset_get_index \"__newfont1\"") + Show("empty slot", "font_get_first global.f");
    s += Show("empty name", "font_get_name global.f");
    // Ends the game with the script error.
    s += Do("font_replace_sprite 0 99 32 false 0") + Do("game_end 0") + ".end\n";
    return s;
}

}  // namespace

TEST(AssetBuiltins, FontInformationAddingReplacingAndDeletingInAWrittenGame) {
    const kntest::GameRun r = RunProject(kFontManifest, FontSource());
    // The final font_replace_sprite names a sprite that does not exist, so the game_end after it
    // is not reached. The message is the last expected text, and the exit code is 1 rather than 0.
    ASSERT_TRUE(r.error.empty()) << r.error;
    ASSERT_FALSE(r.timedOut) << r.output;
    ExpectInOrder(r.output, {
        "exists=1|", "exists past=0|", "name=fnt_box|", "name past=<undefined>|", "face=Boxy|", "size=14|",
        "bold=1|", "italic=0|", "first=32|", "last=127|", "aa=1|", "aa off=0|", "added=__newfont1|",
        "added first=32|", "added last=36|", "lookup=ref font 1|", "ids=[ ref font 0,ref font 1 ]|",
        "width ABC=15|", "ext last=36|", "replace=1|", "width FGH=12|", "replace ext=1|", "delete=1|", "deleted=0|",
        "lookup after=-1|", "empty slot=-1|", "empty name=<undefined>|",
        "Trying to replace font from non-existing sprite.",
    });
    // The replace error is a script error: the game ends by it.
    EXPECT_EQ(r.exitCode, 1) << r.output;
}

namespace {

// A closed square of side 100, which makes the distances easy to follow: its length is 400 and
// each corner lies a quarter further on. The second point has a speed of its own, 50.
const char* kPathManifest =
    "game PathGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
    "path pth_square\n  point 0 0\n  point 100 0 50\n  point 100 100\n  point 0 100\nend\n"
    "object obj_main\n  event 0 0 main_create\nend\n"
    "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\n"
    "rooms 0\n";

// Prints every point of the path in global.q as "x,y,speed;" rounded.
std::string Points(const std::string& label, int count) {
    // Coordinates are rounded before printing, because a rotation by 90 degrees leaves tiny
    // remainders that would otherwise show in the text. Each point ends with ";", as in
    // "5,5,100;".
    std::string s = Print(label + "=");
    for (int i = 0; i < count; i++) {
        for (const char* what : {"x", "y", "speed"}) {
            s += "    .call path_get_point_" + std::string(what) + " global.q " + std::to_string(i) +
                 "\n    call.i round 1\n    call.i $PRINT 1\n    popz.v\n";
            s += Print(std::string(what) == "speed" ? ";" : ",");
        }
    }
    return s + Print("|\\n");
}

std::string PathSource() {
    std::string s = ".code main_create\n";
    s += Show("exists", "path_exists 0") + Show("exists past", "path_exists 9");
    s += Show("name", "path_get_name 0") + Show("name past", "path_get_name 9");
    s += Show("length", "path_get_length 0") + Show("kind", "path_get_kind 0");
    s += Show("closed", "path_get_closed 0") + Show("precision", "path_get_precision 0");
    s += Show("number", "path_get_number 0") + Show("point x", "path_get_point_x 0 1");
    s += Show("point speed", "path_get_point_speed 0 1") + Show("point x past", "path_get_point_x 0 9");
    s += Show("point y past", "path_get_point_y 0 9") + Show("point speed past", "path_get_point_speed 0 9");
    // Positions are fractions of the length: 0.25 of 400 is 100 units, the corner (100,0), and 0.5
    // is the corner (100,100).
    s += Show("x at quarter", "path_get_x 0 0.25") + Show("y at half", "path_get_y 0 0.5");
    s += Show("speed at eighth", "path_get_speed 0 0.125");
    // An unknown kind is stored as 0, not refused; kind 1 follows to show that a known one is
    // kept.
    s += Do("path_set_kind 0 5") + Show("kind 5", "path_get_kind 0");
    s += Do("path_set_kind 0 1") + Show("kind 1", "path_get_kind 0");
    // Precision is held between 0 and 8, so 12 reads back as 8 and -3 as 0.
    s += Do("path_set_precision 0 12") + Show("precision 12", "path_get_precision 0");
    s += Do("path_set_precision 0 -3") + Show("precision -3", "path_get_precision 0");
    // The kind goes back to 0 first, so that the length is again measured along straight edges.
    // Opening the path then drops the closing edge: 400 - 100 = 300.
    s += Do("path_set_kind 0 0") + Do("path_set_closed 0 false") + Show("open length", "path_get_length 0");
    s += Show("closed now", "path_get_closed 0");
    // A new path edited point by point.
    s += Keep("q", "path_add") + Show("added", "path_get_name global.q") + Show("empty", "path_get_number global.q");
    s += Do("path_add_point global.q 0 0 100") + Do("path_add_point global.q 10 0 50");
    // Inserting at 1 pushes the second point to index 2, so the change that follows hits that
    // point and turns 10,0,50 into 20,0,75.
    s += Do("path_insert_point global.q 1 5 5 100") + Do("path_change_point global.q 2 20 0 75");
    s += Points("edited", 3);
    s += Do("path_delete_point global.q 0") + Points("point deleted", 2);
    s += Do("path_clear_points global.q") + Show("cleared", "path_get_number global.q");
    // Transforms about the centre of the points' box.
    s += Do("path_add_point global.q 0 0 100") + Do("path_add_point global.q 10 0 100") +
         Do("path_add_point global.q 10 20 100");
    // From here each transform works on the result of the one before, so a single wrong step would
    // also spoil the lines after it.
    s += Do("path_reverse global.q") + Points("reversed", 3);
    s += Do("path_mirror global.q") + Points("mirrored", 3);
    // Mirror replaces x by 10 - x and flip replaces y by 20 - y, since the box runs from 0 to 10
    // and from 0 to 20. Speeds stay with their points.
    s += Do("path_flip global.q") + Points("flipped", 3);
    // The first point (0,0) lies at (-5,-10) from the centre (5,10); a quarter turn makes that
    // (-10,5), so it lands on (-5,15).
    s += Do("path_rotate global.q 90") + Points("rotated", 3);
    // The box is now 20 wide and 10 high about the same centre. The first point goes to 5 - 10 x 2
    // = -15 and 10 + 5 x 0.4 = 12.
    s += Do("path_rescale global.q 2 0.4") + Points("rescaled", 3);
    s += Do("path_shift global.q 5 -5") + Points("shifted", 3);
    // Copies.
    s += Keep("d", "path_duplicate 0") + Show("duplicate", "path_get_name global.d");
    s += Show("duplicate length", "path_get_length global.d");
    // Assigning replaces the three points by the four of path 0. Appending then adds those four
    // once more, giving 8.
    s += Do("path_assign global.q 0") + Show("assigned", "path_get_number global.q");
    s += Do("path_append global.q 0") + Show("appended", "path_get_number global.q");
    s += Show("delete", "path_delete global.d") + Show("deleted", "path_exists global.d");
    s += Show("deleted length", "path_get_length global.d") + Show("deleted name", "path_get_name global.d");
    // Assigning into the emptied slot makes a path there again under its generated name, so the id
    // list that follows has 0, 1 and 2. The closing error reports "max is 3" for those three
    // slots.
    s += Do("path_assign global.d 0") + Show("assigned into empty", "path_get_name global.d");
    s += Show("ids", "asset_get_ids 5");
    // Ends the game with the script error.
    s += Do("path_append 0 9") + Do("game_end 0") + ".end\n";
    return s;
}

}  // namespace

TEST(AssetBuiltins, PathInformationEditingAndTransformsInAWrittenGame) {
    const kntest::GameRun r = RunProject(kPathManifest, PathSource());
    ASSERT_TRUE(r.error.empty()) << r.error;
    ASSERT_FALSE(r.timedOut) << r.output;
    ExpectInOrder(r.output, {
        "exists=1|", "exists past=0|", "name=pth_square|", "name past=<undefined>|", "length=400|", "kind=0|",
        "closed=1|", "precision=4|", "number=4|", "point x=100|", "point speed=50|", "point x past=0|",
        "point y past=0|", "point speed past=1|", "x at quarter=100|", "y at half=100|",
        "kind 5=0|", "kind 1=1|", "precision 12=8|", "precision -3=0|", "open length=300|", "closed now=0|",
        "added=__newpath1|", "empty=0|", "edited=0,0,100;5,5,100;20,0,75;|", "point deleted=5,5,100;20,0,75;|",
        "cleared=0|",
        // (0,0) (10,0) (10,20) reversed; the box's centre is (5, 10).
        "reversed=10,20,100;10,0,100;0,0,100;|", "mirrored=0,20,100;0,0,100;10,0,100;|",
        "flipped=0,0,100;0,20,100;10,20,100;|",
        // x' = x cos a + y sin a, y' = y cos a - x sin a about (5, 10).
        "rotated=-5,15,100;15,15,100;15,5,100;|", "rescaled=-15,12,100;25,12,100;25,8,100;|",
        "shifted=-10,7,100;30,7,100;30,3,100;|",
        "duplicate=__newpath2|", "duplicate length=300|", "assigned=4|", "appended=8|", "delete=1|", "deleted=0|",
        "deleted length=-1|", "deleted name=<undefined>|", "assigned into empty=__newpath2|",
        "ids=[ ref path 0,ref path 1,ref path 2 ]|",
        "path_append argument 2 invalid reference to (path) - requested 9 max is 3",
    });
    EXPECT_EQ(r.exitCode, 1) << r.output;
}

// Argument errors, by table, through the builtin call in process: counts,
// the type argument a plain number needs, and the resource messages.
TEST(AssetBuiltins, ArgumentErrors) {
    kntest::BuiltinHarness_Init();
    struct Case {
        const char* call;
        const char* error;
    };
    // A message needs to contain just the given text, so the entries may stop early. The errors
    // for asset_has_tags name asset_has_tag, without the final s, and the table has to follow that
    // spelling.
    const Case cases[] = {
        {"tag_get_asset_ids \"a\"", "tag_get_asset_ids() - wrong number of arguments"},
        {"tag_get_asset_ids \"a\" 0 0", "tag_get_asset_ids() - wrong number of arguments"},
        {"tag_get_assets", "tag_get_assets() - wrong number of arguments"},
        {"tag_get_assets \"a\" 1", "tag_get_assets() - wrong number of arguments"},
        {"asset_get_tags", "asset_get_tags() - wrong number of arguments"},
        {"asset_get_tags 1 2 3", "asset_get_tags() - wrong number of arguments"},
        {"asset_add_tags 1", "asset_add_tags() - wrong number of arguments"},
        {"asset_remove_tags 1 \"a\" 0 0", "asset_remove_tags() - wrong number of arguments"},
        {"asset_has_tags 1", "asset_has_tag() - wrong number of arguments"},
        {"asset_has_any_tag 1 \"a\" 0 0", "asset_has_any_tag() - wrong number of arguments"},
        {"asset_clear_tags 1 2 3", "asset_clear_tags() - wrong number of arguments"},
        {"asset_get_tags 5", "asset_get_tags() - asset type argument is required"},
        {"asset_clear_tags 5", "asset_clear_tags() - asset type argument is required"},
        {"asset_add_tags 5 \"a\"", "asset_add_tags() - asset type argument is required"},
        {"asset_remove_tags 5 \"a\"", "asset_remove_tags() - asset type argument is required"},
        {"asset_has_tags 5 \"a\"", "asset_has_tag() - asset type argument is required"},
        {"asset_has_any_tag 5 \"a\"", "asset_has_any_tag() - asset type argument is required"},
        {"font_add_sprite 99 65 true 0", "Trying to create font from non-existing sprite."},
        {"font_add_sprite_ext 99 \"a\" true 0", "Trying to create font from non-existing sprite."},
        {"font_get_first 5", "font_get_first argument 1 invalid reference to (font) - requested 5"},
        {"font_delete 5", "font_delete argument 1 invalid reference to (font) - requested 5"},
    };
    for (const Case& c : cases) {
        const kntest::BuiltinResult r = kntest::CallBuiltin(c.call);
        EXPECT_NE(r.error.find(c.error), std::string::npos) << c.call << " -> " << r.error << r.text;
    }
    // Path messages on a list of one path and one empty slot.
    const std::string p = std::to_string(int(kntest::CallBuiltin("path_add").real));
    // The second path is made only to be deleted: its slot stays in the list but is empty, which
    // gives other messages than the index 100000 outside it. The numbers are taken from the
    // answers because earlier tests in the same process may have added paths.
    const std::string gone = std::to_string(int(kntest::CallBuiltin("path_add").real));
    ASSERT_TRUE(kntest::CallBuiltin("path_delete " + gone).ok);
    // P: a live path, G: an empty slot.
    const Case paths[] = {
        {"path_assign P P", "ERROR: Can not assign a path to itself!"},
        {"path_duplicate G", "Trying to duplicate non-existing path."},
        {"path_delete G", "Trying to delete non-existing path."},
        {"path_append G P", "Appending to non-existing path."},
        {"path_append P G", "Appending a non-existing path."},
        {"path_get_length 100000", "path_get_length argument 1 invalid reference to (path) - requested 100000"},
        {"path_add_point 100000 1 2 3", "path_add_point argument 1 invalid reference to (path) - requested 100000"},
    };
    for (const Case& c : paths) {
        std::string call;
        // Each capital P or G in the call is replaced, so neither may occur elsewhere in an entry.
        // With indexes 0 and 1, "path_append P G" becomes "path_append 0 1".
        for (const char* k = c.call; *k; ++k) call += *k == 'P' ? p : *k == 'G' ? gone : std::string(1, *k);
        const kntest::BuiltinResult r = kntest::CallBuiltin(call);
        EXPECT_NE(r.error.find(c.error), std::string::npos) << call << " -> " << r.error;
    }
}

namespace {

// Calls the builtin straight with the given values (NaN and infinities
// included); false when a script error escaped.
bool CallWith(const char* name, std::vector<double> values, double* out = nullptr) {
    int32_t index = -1;
    // An unknown name also answers false, so a misspelt builtin fails the test rather than passing
    // as a call without error.
    if (!Builtin_Find(name, &index)) return false;
    std::vector<RValue> args(values.size());
    for (size_t i = 0; i < values.size(); i++) RValue_InitReal(&args[i], values[i]);
    RValue r;
    RValue_InitUndefined(&r);
    try {
        Builtin_Call(index, r, nullptr, nullptr, int32_t(args.size()), args.data());
    } catch (...) {
        return false;
    }
    // Marks an answer that was not a real number, so that a comparison with an expected value
    // fails.
    if (out) *out = r.Kind() == VALUE_REAL ? r.val : -12345;
    RValue_Release(&r);
    return true;
}

}  // namespace

// NaN, infinite and huge values reach paths as numbers: every edit and
// query ends with an answer, never a fault (the sanitizers watch).
TEST(AssetBuiltins, PathsTakeNaNInfiniteAndHugeValues) {
    kntest::BuiltinHarness_Init();
    const double nan = std::nan(""), inf = HUGE_VAL;
    double p = -1;
    ASSERT_TRUE(CallWith("path_add", {}, &p));
    // Gives the path real points, (0,0) to (40,4), so that the edits below have coordinates to
    // work on.
    for (int i = 0; i < 5; i++) ASSERT_TRUE(CallWith("path_add_point", {p, double(i * 10), double(i), 100}));
    ASSERT_TRUE(CallWith("path_set_kind", {p, 1}));
    ASSERT_TRUE(CallWith("path_set_precision", {p, 1e12}));
    ASSERT_TRUE(CallWith("path_insert_point", {p, 1e12, 1, 1, 1}));
    ASSERT_TRUE(CallWith("path_change_point", {p, -1e12, 1, 1, 1}));
    // One more than the largest 32-bit signed integer, the first index that no longer fits in one.
    ASSERT_TRUE(CallWith("path_delete_point", {p, 2147483648.0}));
    double n = 0;
    ASSERT_TRUE(CallWith("path_get_number", {p}, &n));
    // Taken together, the far insert, the change before the start and the far delete must leave as
    // many points as there were.
    EXPECT_EQ(n, 5);
    const std::vector<std::vector<double>> edits = {
        {p, nan},      {p, inf},      {p, -inf, 2},  {p, nan, nan}, {p, 1e300, -1e300},
    };
    for (const char* edit : {"path_rotate", "path_rescale", "path_shift"})
        for (const std::vector<double>& e : edits) {
            std::vector<double> args = e;
            // Rotate takes the path and one number, the others take two. Short rows are filled up
            // with 1 and long ones cut: {p, -inf, 2} becomes {p, -inf} for rotate, and {p, nan}
            // becomes {p, nan, 1} for the rest.
            args.resize(std::string(edit) == "path_rotate" ? 2 : 3, 1);
            EXPECT_TRUE(CallWith(edit, args)) << edit;
        }
    // The path has already been through the NaN and infinite edits, so this point and the queries
    // below meet coordinates that may no longer be finite.
    ASSERT_TRUE(CallWith("path_add_point", {p, nan, inf, -inf}));
    for (const char* get : {"path_get_x", "path_get_y", "path_get_speed"})
        for (double at : {nan, inf, -inf, 0.5, 1e300}) EXPECT_TRUE(CallWith(get, {p, at})) << get << " " << at;
    for (const char* get : {"path_get_point_x", "path_get_point_speed"})
        for (double at : {nan, inf, -1.0, 1e12}) EXPECT_TRUE(CallWith(get, {p, at})) << get << " " << at;
    double len = 0;
    // No particular length is expected after such edits; what counts is that the call comes back
    // without a script error.
    EXPECT_TRUE(CallWith("path_get_length", {p}, &len));
    ASSERT_TRUE(CallWith("path_delete", {p}));
}

}  // namespace assetbuiltins_test
