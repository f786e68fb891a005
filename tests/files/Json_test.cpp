// JSON both ways with Python's json module as the oracle: special strings for
// NaN and the infinities, 64-bit integers, large numbers, surrogates, the
// nesting bound, and json_encode/json_decode over data structures.
#include "FilesTestUtil.h"

namespace {

using filestest::FilesTest;
using filestest::WriteFile;

// Runs a Python assertion on the value json.loads gives for the text.
bool PythonAgrees(const std::string& dir, const std::string& json, const std::string& check) {
    WriteFile(dir + "/j.json", json);
    WriteFile(dir + "/check.py",
              "import json, math, sys\nsys.setrecursionlimit(100000)\nv = json.loads(open(sys.argv[1], encoding='utf-8').read())\n"
              // chain(x): how many first elements lead from x to a null (-1: not such a chain).
              "def chain(x):\n    d = 0\n    while isinstance(x, list) and x:\n        x, d = x[0], d + 1\n"
              "    return d if x is None else -1\n"
              "ok = " + check + "\nsys.exit(0 if ok else 1)\n");
    return std::system(("python3 '" + dir + "/check.py' '" + dir + "/j.json'").c_str()) == 0;
}

std::string Quote(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

// json_stringify (json_parse (text)).
kntest::BuiltinResult RoundTrip(const std::string& text) {
    return kntest::RunAsmUnit(".code main\n    .call json_parse " + Quote(text) +
                              "\n    call.i json_stringify 1\n    ret.v\n.end\n");
}

TEST_F(FilesTest, JsonRoundTripsAgreeWithPython) {
    FILES_REQUIRE_PYTHON();
    struct Case {
        const char* text;   // parsed, then written again
        const char* check;  // Python, on json.loads of what was written
    } cases[] = {
        {R"({"a":"@@nan$$","b":"@@infinity$$","c":"@@-infinity$$"})",
         "v == {'a': '@@nan$$', 'b': '@@infinity$$', 'c': '@@-infinity$$'}"},
        // 2^62 + 1 needs the int64 form; 2^40 is an exact double.
        {R"(["@i64@4000000000000001$i64$","@i64@10000000000$i64$"])",
         "v[0] == '@i64@4000000000000001$i64$' and v[1] == 2**40 and isinstance(v[1], float)"},
        {"[1000000000000000000000000000000, -9223372036854775808, 3000000000]",
         "v == [1e30, float(-2**63), 3000000000.0]"},
        {R"({"s":"\ud83d\ude00 \u00e9","lone":"\ud800x","tab":"a\tb\"c\\"})",
         "v == {'s': '\\U0001F600 \\u00e9', 'lone': '\\ufffdx', 'tab': 'a\\tb\"c\\\\'}"},
        // Long digit runs after a point or in an exponent are no long integers.
        {"[1.00000000000000000000001, 2.5e0000000000000000000001, 4e-0000000000000000000002, 1E+0000000000000000000003]",
         "v == [1.0, 25.0, 0.04, 1000.0]"},
        {R"({"n":null,"t":true,"f":false,"x":0.1,"neg":-2.5e-7,"arr":[[],{}]})",
         "v == {'n': None, 't': 1, 'f': 0, 'x': 0.1, 'neg': -2.5e-7, 'arr': [[], {}]}"},
    };
    for (const Case& c : cases) {
        const kntest::BuiltinResult r = RoundTrip(c.text);
        ASSERT_TRUE(r.ok) << c.text << ": " << r.error;
        EXPECT_TRUE(PythonAgrees(dir, r.text, c.check)) << c.text << " -> " << r.text;
    }
}

TEST_F(FilesTest, JsonSpecialStringsReadBackAsValues) {
    kntest::BuiltinResult r = Run("    .call json_parse \"\\\"@@nan$$\\\"\"\n    call.i is_nan 1");
    EXPECT_EQ(r.real, 1) << r.error;
    r = Run("    .call json_parse \"\\\"@i64@4000000000000001$i64$\\\"\"\n    call.i typeof 1");
    EXPECT_EQ(r.text, "int64") << r.error;
    r = Run("    .call json_parse \"\\\"@i64@4000000000000001$i64$\\\"\"\n    call.i string 1");
    EXPECT_EQ(r.text, "4611686018427387905") << r.error;
    // Other '@' strings stay strings.
    r = Run("    .call json_parse \"\\\"@i64@12$i64x\\\"\"\n    call.i typeof 1");
    EXPECT_EQ(r.text, "string");
    EXPECT_EQ(Call("json_parse", "\"{\\\"a\\\":1\"").error, "JSON parse error");
    EXPECT_EQ(Call("json_parse", "5").error, "json_parse : expects a string argument");
    EXPECT_EQ(Call("json_stringify").error, "json_stringify expects a parameter");
    EXPECT_EQ(Call("json_parse", "\"null\"").kind, "ptr");
}

std::string Nested(int depth) { return std::string(size_t(depth), '[') + std::string(size_t(depth), ']'); }

TEST_F(FilesTest, JsonNestingIsBoundedBothWays) {
    FILES_REQUIRE_PYTHON();
    // At the bound the text parses and comes back whole.
    kntest::BuiltinResult r = RoundTrip(Nested(1000));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.text, Nested(1000));
    r = Call("json_parse", Quote(Nested(1001)));
    EXPECT_EQ(r.error, "JSON parse error");
    r = Call("json_decode", Quote(Nested(5000)));  // never raises: the text itself is kept
    EXPECT_TRUE(r.ok) << r.error;
    // A value one deeper than the bound is written with null at the bottom.
    r = Run("    .call json_parse \"{}\"\n    pop.v.v local.s\n"
            "    .call json_parse " + Quote(Nested(1000)) + "\n    pop.v.v local.a\n"
            "    .call variable_struct_set local.s \"x\" local.a\n    popz.v\n"
            "    .call json_stringify local.s");
    ASSERT_TRUE(r.ok) << r.error;
    // The struct and 999 arrays are written; the 1000th array is the 1001st level.
    EXPECT_TRUE(PythonAgrees(dir, r.text, "chain(v['x']) == 999")) << r.text.substr(0, 80);
}

TEST_F(FilesTest, JsonDecodeAndEncodeWithDataStructures) {
    FILES_REQUIRE_PYTHON();
    const std::string text = R"({"big":3000000000,"n":null,"list":[1,null,{"k":"v"}],"obj":{"x":"@@nan$$"}})";
    kntest::BuiltinResult r = Run("    .call json_decode " + Quote(text) + "\n    call.i json_encode 1");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(PythonAgrees(dir, r.text,
                             "v == {'big': 3000000000.0, 'n': None, 'list': [1, None, {'k': 'v'}], "
                             "'obj': {'x': '@@nan$$'}}"))
        << r.text;
    // 3000000000 is read whole, not as the 32-bit limit.
    r = Run("    .call json_decode " + Quote(text) + "\n    pop.v.v local.m\n    .call ds_map_find_value local.m \"big\"");
    EXPECT_EQ(r.real, 3000000000.0);
    r = Run("    .call json_decode " + Quote(text) + "\n    pop.v.v local.m\n    .call ds_map_find_value local.m \"n\"");
    EXPECT_EQ(r.kind, "ptr");
    // Not an object: under "default".
    r = Run("    .call json_decode \"[1,2]\"\n    pop.v.v local.m\n    .call ds_map_find_value local.m \"default\"\n"
            "    call.i ds_list_size 1");
    EXPECT_EQ(r.real, 2) << r.error;
    r = Run("    .call json_decode \"not json\"\n    pop.v.v local.m\n    .call ds_map_find_value local.m \"default\"");
    EXPECT_EQ(r.text, "not json");
    r = Run("    .call json_decode 5\n    pop.v.v local.m\n    .call ds_map_find_value local.m \"default\"");
    EXPECT_EQ(r.real, 5);
    EXPECT_EQ(Call("json_encode", "12345").text, "");
    // A map holding itself writes null for the inner reference.
    r = Run("    .call ds_map_create\n    pop.v.v local.m\n    .call ds_map_add_map local.m \"self\" local.m\n    popz.v\n"
            "    .call json_encode local.m");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(PythonAgrees(dir, r.text, "v == {'self': None}")) << r.text;
}

}  // namespace
