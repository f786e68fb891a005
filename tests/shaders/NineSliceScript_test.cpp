// The "NineSlice" struct as scripts see it: margins, enabled and tilemode
// read and written by name, the tilemode array rules and messages, and the
// argument checks of the three nine-slice builtins.
#include "../common/BuiltinHarness.h"

namespace {

using kntest::BuiltinResult;
using kntest::RunAsmUnit;

// Wraps the body as the code entry main. The closing ret.v returns the value on top of the stack,
// so a body has to end with a call whose result is still there, as Last leaves it.
std::string Unit(const std::string& body) { return ".code main\n" + body + "    ret.v\n.end\n"; }
// Drops the call's result with popz.v, so a statement in the middle of a body leaves nothing on
// the stack.
std::string Do(const std::string& call) { return "    .call " + call + "\n    popz.v\n"; }
// Stores the result in a global, because later calls in these snippets name their arguments as
// text, such as global.ns.
std::string Keep(const std::string& call, const std::string& global) {
    return "    .call " + call + "\n    pop.v.v global." + global + "\n";
}
std::string Last(const std::string& call) { return "    .call " + call + "\n"; }

// Has to come before any snippet that reads or writes global.ns within a body.
const std::string kMade = Keep("sprite_nineslice_create", "ns");
// [0, 1, 2, 3, 7] in global.modes.
const std::string kModes = Keep("array_create 5 0", "modes") + Do("array_set global.modes 1 1") +
                           Do("array_set global.modes 2 2") + Do("array_set global.modes 3 3") +
                           Do("array_set global.modes 4 7");

class NineSliceScript : public ::testing::Test {
protected:
    void SetUp() override { kntest::BuiltinHarness_Init(true); }
};

TEST_F(NineSliceScript, PropertiesReadAndWrite) {
    struct Case {
        std::string code, text, printed;
    };
    // Each case starts with kMade, so a write made by one case does not show in the next. Numbers
    // are converted on the way in: bottom 7.9 reads back as 7 and enabled 5 as 1.
    const Case cases[] = {
        {kMade + Last("struct_get global.ns \"left\""), "0", ""},
        {kMade + Do("struct_set global.ns \"bottom\" 7.9") + Last("struct_get global.ns \"bottom\""), "7", ""},
        {kMade + Do("struct_set global.ns \"enabled\" 5") + Last("struct_get global.ns \"enabled\""), "1", ""},
        {kMade + Last("struct_get global.ns \"tilemode\""), "[ 0,0,0,0,0 ]", ""},
        // Out-of-range modes default to stretch with one line each.
        {kMade + kModes + Do("struct_set global.ns \"tilemode\" global.modes") +
             Last("struct_get global.ns \"tilemode\""),
         "[ 0,1,2,3,0 ]", "Invalid mode (7) passed to tilemode property in nineslice, defaulting to stretch mode\n"},
        // A value that is no array is ignored.
        {kMade + Do("struct_set global.ns \"tilemode\" 3") + Last("struct_get global.ns \"tilemode\""), "[ 0,0,0,0,0 ]",
         ""},
    };
    for (const Case& c : cases) {
        const BuiltinResult r = RunAsmUnit(Unit(c.code));
        EXPECT_EQ(r.error, "") << c.code;
        EXPECT_EQ(r.text, c.text) << c.code;
        // The match is exact, so an empty string demands that nothing was printed.
        EXPECT_EQ(r.printed, c.printed) << c.code;
    }
    // Too short an array.
    const BuiltinResult shortArray = RunAsmUnit(
        Unit(kMade + Keep("array_create 3 0", "a") + Last("struct_set global.ns \"tilemode\" global.a")));
    // Three elements where five are needed raise an error, whereas the non-array 3 above is
    // ignored.
    EXPECT_EQ(shortArray.error, "Array passed to tilemode property is too small - should have 5 elements");
}

TEST_F(NineSliceScript, BuiltinArgumentChecks) {
    struct Case {
        std::string code, error;
    };
    const Case cases[] = {
        {Last("sprite_get_nineslice 0 1"), "Invalid number of arguments to sprite_get_nineslice() - should be 1 argument"},
        {Last("sprite_set_nineslice 0"),
         "Invalid number of arguments passed to sprite_set_nineslice() - should be 2 arguments"},
        {kMade + Last("sprite_nineslice_create"), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(RunAsmUnit(Unit(c.code)).error, c.error) << c.code;
    // This unit creates no struct itself: it relies on global.ns outliving the earlier runs.
    EXPECT_EQ(RunAsmUnit(Unit(Last("typeof global.ns"))).text, "struct");
}

}  // namespace
