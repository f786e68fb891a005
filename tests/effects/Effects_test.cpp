// Layer effects in process: effect descriptions read from JSON, the "FEDS"
// chunk with its damaged and partial records, default effect types named
// after layers, the fx_* and layer_*_fx builtins (argument errors by table,
// parameters, single-layer flag), the wrapping modulus, and the lifetime of
// the temporary surfaces the effects borrow.
#include <cstring>
#include <string>
#include <vector>

#include "../builtins/ScriptTestUtil.h"
#include "../common/CaptureConsole.h"
#include "core/Console.h"
#include "core/Support_Various.h"
#include "room/Effects.h"
#include "graphics/Graphics_Surface.h"

namespace {

using Capture = kntest::CaptureConsole;

// The result lies in the half-open range from 0 up to the modulus: -5 by 4 gives 3 where fmod
// would give -1, and 4 by 4 gives 0 rather than 4. A zero or negative modulus returns the value as
// it came, so 5 by 0 stays 5 and -3 by -2 stays -3.
TEST(MathWrapMod, WrapsIntoTheRangeOrLeavesTheValue) {
    const struct {
        double value, modulus;
        float want;
    } cases[] = {{-1, 4, 3}, {5, 0, 5}, {2, 4, 2}, {-5, 4, 3}, {9, 4, 1}, {4, 4, 0}, {-3, -2, -3}, {2.5, 2, 0.5f}};
    for (const auto& c : cases) EXPECT_FLOAT_EQ(Math_WrapMod(c.value, c.modulus), c.want) << c.value << " " << c.modulus;
}

TEST(EffectInfoParse, ParametersDefaultsAndSamplerOptions) {
    EffectInfo info;
    Capture out;
    // The parser reports through the global console, so a local capture takes its place while the
    // JSON is read.
    tagIConsole* saved = g_pConsole;
    g_pConsole = &out;
    ASSERT_TRUE(EffectInfo::TryParse(&info, R"({"name": "_filter_tex", "displayname": "Tex", "type": "filter",
        "parameters": [
          {"name": "g_Tex", "type": "sampler", "default": "spr_dot", "options": "repeat|filter"},
          {"name": "g_Only", "type": "sampler", "options": "filter"},
          {"name": "g_Short", "type": "float", "elements": 2, "arraysize": 2, "defaults": [1, 2, 3]},
          {"name": "g_Long", "type": "int", "elements": 2, "defaults": [4, 5, 6, 7]},
          {"name": "g_One", "type": "bool", "elements": 1, "default": true, "min": 0},
          {"name": "g_Range", "type": "float", "elements": 1, "default": 0.5, "min": 0.25, "max": [2]},
          "not an object",
          {"name": "g_What", "type": "vec9"}]})"));
    g_pConsole = saved;
    // The comparison is exact: only the plain string in the list counts as malformed. The unknown
    // type "vec9" is accepted without a message.
    EXPECT_EQ(out.text, "Malformed parameter in filter/effect _filter_tex\n");
    EXPECT_STREQ(info.name, "_filter_tex");
    EXPECT_STREQ(info.displayName, "Tex");
    EXPECT_STREQ(info.targetName, "_filter_tex_shader");
    EXPECT_EQ(info.kind, EFFECT_KIND_FILTER);
    // Eight entries were given and the string was dropped without leaving a gap, so g_What, eighth
    // in the text, is at index 6.
    ASSERT_EQ(info.paramCount, 7);
    const EffectParamInfo* p = info.params;
    EXPECT_EQ(p[0].type, EFFECT_PARAM_SAMPLER);
    EXPECT_EQ(p[0].repeat, 1);
    EXPECT_EQ(p[0].filter, 1);
    // A scalar sampler default (elements 0): no block.
    EXPECT_EQ(p[0].defaults, nullptr);
    // Each option is set only by its own word: "filter" alone leaves repeat at 0.
    EXPECT_EQ(p[1].repeat, 0);
    EXPECT_EQ(p[1].filter, 1);
    // Shorter defaults leave zeros; longer ones are cut at the value count.
    ASSERT_EQ(p[2].ValueCount(), 4);
    // Default blocks are untyped memory laid out by the parameter's type, so each cast here must
    // match the declared one: float, int32_t for int, one byte for bool.
    const float* f = static_cast<const float*>(p[2].defaults);
    EXPECT_EQ(std::vector<float>(f, f + 4), (std::vector<float>{1, 2, 3, 0}));
    // With no arraysize given the count is the elements alone, 2 here, while g_Short above had 2
    // elements times 2 array entries.
    ASSERT_EQ(p[3].ValueCount(), 2);
    const int32_t* i = static_cast<const int32_t*>(p[3].defaults);
    EXPECT_EQ(std::vector<int32_t>(i, i + 2), (std::vector<int32_t>{4, 5}));
    EXPECT_EQ(*static_cast<const uint8_t*>(p[4].defaults), 1);
    // Minimum and maximum are converted only for numbers.
    EXPECT_EQ(*static_cast<const uint8_t*>(p[4].minimum), 0);
    EXPECT_FLOAT_EQ(*static_cast<const float*>(p[5].minimum), 0.25f);
    // The maximum was written as the array [2] and reads as its single number.
    EXPECT_FLOAT_EQ(*static_cast<const float*>(p[5].maximum), 2.0f);
    EXPECT_EQ(p[6].type, EFFECT_PARAM_UNKNOWN);
    // p and the default blocks belong to info, so checks on them have to come before this call.
    info.Free();

    // Target names by type; text that is not JSON, and JSON that is no object.
    EffectInfo e;
    ASSERT_TRUE(EffectInfo::TryParse(&e, R"({"name": "wave", "type": "effect"})"));
    EXPECT_EQ(e.kind, EFFECT_KIND_EFFECT);
    EXPECT_STREQ(e.targetName, "wave");
    e.Free();
    ASSERT_TRUE(EffectInfo::TryParse(&e, R"({"name": "odd", "type": "other"})"));
    // An unrecognised type still parses, and its target name gets the "_shader" suffix as a
    // filter's does; only the type "effect" keeps the bare name.
    EXPECT_EQ(e.kind, EFFECT_KIND_NONE);
    EXPECT_STREQ(e.targetName, "odd_shader");
    e.Free();
    EXPECT_FALSE(EffectInfo::TryParse(&e, "{\"name\": "));
    // Success means only that the text was JSON. An array gives an empty description, so a caller
    // has to look at the name and kind before using it.
    ASSERT_TRUE(EffectInfo::TryParse(&e, "[1, 2]"));
    EXPECT_EQ(e.name, nullptr);
    EXPECT_EQ(e.paramCount, 0);
    e.Free();
}

// A game image holding one FEDS chunk whose records are laid out by hand.
struct FedsImage {
    // The eight leading bytes keep every offset handed out above zero, so a 0 in a record can
    // stand for a missing name.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(8, 0);
    // Appends a terminated string, pads to four bytes so that words written next are aligned, and
    // returns its offset from the start of the image. "_filter_a" takes 9 bytes plus the
    // terminator, padded to 12: placed at 8, it puts the next string at 20.
    uint32_t Text(const std::string& s) {
        const uint32_t at = uint32_t(bytes.size());
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
        while (bytes.size() % 4) bytes.push_back(0);
        return at;
    }
    uint32_t Words(std::initializer_list<uint32_t> w) {
        // Calls to Text in the argument list have already run by now, so their strings lie before
        // this offset and the words of one record stay together.
        const uint32_t at = uint32_t(bytes.size());
        for (uint32_t v : w) {
            uint8_t b[4];
            std::memcpy(b, &v, 4);
            bytes.insert(bytes.end(), b, b + 4);
        }
        return at;
    }
};

TEST(FedsChunk, RecordsAreReadAndDamagedOnesSkipped) {
    // The manager is a global shared by the tests, so types left by another one must not answer
    // the lookups below.
    g_EffectsManager.ClearInfos();
    FedsImage img;
    const uint32_t good = img.Words({img.Text("_filter_a"), img.Text(R"({"name": "_filter_a", "type": "filter"})")});
    // The record's name and the name inside its JSON differ on purpose: they show which of the two
    // is the lookup key and which record won.
    const uint32_t later = img.Words({img.Text("_filter_a"), img.Text(R"({"name": "second", "type": "filter"})")});
    const uint32_t noName = img.Words({0, img.Text(R"({"name": "x", "type": "filter"})")});
    const uint32_t broken = img.Words({img.Text("_filter_b"), img.Text("{oops")});
    // TryParse accepts a description without a type, giving it no kind; it is the chunk loader
    // that turns it away.
    const uint32_t typeless = img.Words({img.Text("_filter_c"), img.Text(R"({"name": "_filter_c"})")});
    const uint32_t nameless = img.Words({img.Text("_filter_d"), img.Text(R"({"type": "filter"})")});
    const uint32_t outside = 0xFFFFFF00u;
    // The second word is the number of record offsets that follow. Offsets count from the start of
    // the image, not of the chunk, which is why the loader is given both.
    const uint32_t chunk =
        img.Words({1, 7, good, later, noName, broken, typeless, nameless, outside});
    // The chunk was appended last, so everything from its offset to the end is its size: nine
    // words, 36 bytes.
    const uint32_t size = uint32_t(img.bytes.size()) - chunk;
    Capture out;
    tagIConsole* saved = g_pConsole;
    g_pConsole = &out;
    // Five of the seven records are skipped and the load still succeeds; a bad record costs only
    // itself.
    EXPECT_TRUE(g_EffectsManager.LoadChunk(img.bytes.data() + chunk, size, img.bytes.data(), img.bytes.size()));
    // Too many records for the chunk: refused before any is read.
    const uint32_t bad = img.Words({1, 1000});
    EXPECT_FALSE(g_EffectsManager.LoadChunk(img.bytes.data() + bad, 8, img.bytes.data(), img.bytes.size()));
    g_pConsole = saved;
    // The second record of the same name replaced the first.
    ASSERT_NE(g_EffectsManager.FindInfo("_filter_a"), nullptr);
    // The type is found under the record's name although its JSON calls it "second".
    EXPECT_STREQ(g_EffectsManager.FindInfo("_filter_a")->name, "second");
    // "x" was named only inside the JSON of the record without a name, so its absence shows that
    // the inner name is no fallback.
    for (const char* n : {"_filter_b", "_filter_c", "_filter_d", "x"}) EXPECT_EQ(g_EffectsManager.FindInfo(n), nullptr) << n;
    // Record numbers in the messages count from 0, in the order of the offsets in the chunk.
    EXPECT_NE(out.text.find("FEDS record 2 has no name: skipped\n"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("JSON parse error in the description of filter/effect \"_filter_b\": skipped\n"),
              std::string::npos)
        << out.text;
    EXPECT_NE(out.text.find("FEDS record 4 (\"_filter_c\") has no known type: skipped\n"), std::string::npos);
    EXPECT_NE(out.text.find("FEDS record 5 (\"_filter_d\") has no name: skipped\n"), std::string::npos);
    EXPECT_NE(out.text.find("FEDS record 6 lies outside the file: skipped\n"), std::string::npos);
    EXPECT_NE(out.text.find("FEDS chunk is damaged: 1000 records do not fit\n"), std::string::npos);

    // Names no description answers to get a default type.
    EffectInfo* f = g_EffectsManager.GetInfo("_filter_blur");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind, EFFECT_KIND_FILTER);
    EXPECT_STREQ(f->targetName, "_filter_blur_shader");
    for (const char* n : {"_effect_wave", "effect_x"}) {
        EffectInfo* e = g_EffectsManager.GetInfo(n);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, EFFECT_KIND_EFFECT);
        EXPECT_STREQ(e->targetName, n);
    }
    g_EffectsManager.ClearInfos();
}

// An effect value over a plain struct, as a constructor-made effect has.
void T_MakeFx(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    // Built on the first call and shared by every effect made here; the values themselves live
    // with each instance, so changing one effect leaves the others alone.
    static EffectInfo* info = [] {
        auto* i = new EffectInfo();
        EffectInfo::TryParse(i, R"({"name": "_effect_test", "type": "effect", "parameters": [
            {"name": "g_Amount", "type": "float", "elements": 1, "default": 0.5},
            {"name": "g_Colour", "type": "float", "elements": 4, "defaults": [0, 1, 0, 1]}]})");
        return i;
    }();
    RValue s;
    RValue_InitStruct(&s);
    // The new struct is held only by a local, so it is rooted before the next allocation, and the
    // instance likewise before its defaults are applied.
    GCRootScope root(s.pObj);
    auto* e = new EffectInstance(s.pObj, info);
    GCRootScope rootE(e);
    e->ApplyDefaults();
    const uint8_t zero = 0;
    // The flag is stored like a parameter but is not declared in the description, so the defaults
    // do not cover it and it is set to 0 here. The value is passed as one byte, the form of a bool
    // parameter.
    e->SetParameterValue(kAffectsSingleLayerOnly, EFFECT_PARAM_BOOL, 1, &zero);
    RValue_InitObject(&r, e);
}

class FxBuiltins : public BuiltinScriptTest {
protected:
    void SetUp() override {
        BuiltinScriptTest::SetUp();
        // Gives scripts an effect value that needs no shader or constructor script; fx_create has
        // neither to find in these tests.
        Builtin_Register("t_make_fx", T_MakeFx, 0, 0);
    }
};

// The rows also fix the order of the checks. The argument count comes first: fx_get_parameter(1)
// complains of the count, not of the 1. The type comes before the layer lookup: layer_set_fx('l',
// 5) is an error even though no layer exists.
TEST_F(FxBuiltins, ArgumentErrorsByTable) {
    const struct {
        const char* statements;
        const char* want;
    } cases[] = {
        {"fx_create()", "E:fx_create() - wrong number of arguments"},
        {"fx_get_name(1, 2)", "E:fx_get_name() - wrong number of arguments"},
        {"fx_get_name(1)", "E:fx_get_name() - parameter should be an FX object"},
        {"fx_get_parameter_names(test_struct())", "E:fx_get_parameter_names() - parameter should be an FX object"},
        {"fx_get_parameters('x')", "E:fx_get_parameters() - parameter should be an FX object"},
        {"fx_get_single_layer(3)", "E:fx_get_single_layer() - parameter should be an FX object"},
        {"fx_get_parameter(1)", "E:fx_get_parameter() - wrong number of arguments"},
        {"fx_get_parameter(1, 'a')", "E:fx_get_parameter() - first parameter should be an FX object"},
        {"fx_set_parameters(1, 2)", "E:fx_set_parameters() - first parameter should be an FX object"},
        {"fx_set_parameters(t_make_fx(), 2)",
         "E:fx_set_parameters() - second parameter should be a parameter struct"},
        {"fx_set_single_layer(1)", "E:fx_set_single_layer() - wrong number of arguments"},
        {"fx_set_single_layer(1, true)", "E:fx_set_single_layer() - first parameter should be an FX object"},
        {"fx_set_parameter(t_make_fx(), 'g_Amount')", "E:fx_set_parameter() - wrong number of arguments"},
        {"fx_set_parameter(1, 'g_Amount', 2)", "E:fx_set_parameter() - first parameter should be an FX object"},
        {"layer_set_fx('l', 5)", "E:layer_set_fx() - second parameter should be an FX object"},
        {"layer_set_fx('l')", "E:layer_set_fx() - wrong number of arguments"},
        {"layer_get_fx()", "E:layer_get_fx() - wrong number of arguments"},
        {"layer_clear_fx()", "E:layer_clear_fx() - wrong number of arguments"},
        {"layer_enable_fx('l')", "E:layer_enable_fx() - wrong number of arguments"},
        {"layer_fx_is_enabled()", "E:layer_fx_is_enabled() - wrong number of arguments"},
        // No such layer (no room at all here): nothing happens.
        {"print(layer_fx_is_enabled('nowhere')); print(layer_get_fx('nowhere'))", "1|-1|"},
        {"print(layer_set_fx('nowhere', t_make_fx())); print(layer_clear_fx(4))", "-1|-1|"},
        // No shader, script or description answers to the name.
        {"print(fx_create('_filter_nothing'))", "-1|"},
    };
    // Run gives back either the printed values, each followed by a bar, or "E:" and the error
    // text.
    for (const auto& c : cases) EXPECT_EQ(Run(c.statements), c.want) << c.statements;
}

TEST_F(FxBuiltins, ParametersAndTheSingleLayerFlag) {
    // g.f is a script global that outlives this Run, and the later scripts go on with the same
    // effect, so their order matters. The single-layer flag is missing from the name list because
    // only declared parameters are listed.
    EXPECT_EQ(Run("g.f = t_make_fx(); print(fx_get_name(g.f)); print(fx_get_parameter_names(g.f));"
                  "print(fx_get_parameter(g.f, 'g_Amount')); print(fx_get_parameter(g.f, 'g_Colour'));"
                  "print(fx_get_parameter(g.f, 'nope'))"),
              "_effect_test|[ \"g_Amount\",\"g_Colour\" ]|0.50|[ 0,1,0,1 ]|-1|");
    // Four values are stored as an array; an undeclared name changes nothing.
    EXPECT_EQ(Run("fx_set_parameter(g.f, 'g_Colour', 1, 0, 0, 1); print(fx_get_parameter(g.f, 'g_Colour'));"
                  "fx_set_parameter(g.f, 'nope', 3); print(fx_get_parameter(g.f, 'nope'));"
                  "fx_set_parameter(g.f, 'g_Amount', 2); print(fx_get_parameter(g.f, 'g_Amount'))"),
              "[ 1,0,0,1 ]|-1|2|");
    // The last value comes from a fresh effect of the same type: its 0 shows that the flag set on
    // g.f belongs to that instance alone.
    EXPECT_EQ(Run("print(fx_get_single_layer(g.f)); fx_set_single_layer(g.f, true); print(fx_get_single_layer(g.f));"
                  "print(fx_get_single_layer(t_make_fx()))"),
              "0|1|0|");
    // A parameter struct round trip: only declared names are copied.
    EXPECT_EQ(Run("g.p = fx_get_parameters(g.f); print(variable_struct_get(g.p, 'g_Amount'));"
                  "g.g = t_make_fx(); fx_set_parameters(g.g, g.p); print(fx_get_parameter(g.g, 'g_Colour'));"
                  "print(fx_get_parameter(g.g, 'g_Amount'))"),
              "2|[ 1,0,0,1 ]|2|");
}

}  // namespace

// Temporary surfaces need the device: a GL pbuffer on the display.
#include "../common/GLPbuffer.h"

namespace {

TEST(EffectTempSurfaces, KeptTwoStepsAfterReleaseThenFreed) {
    if (!kntest::StartGLPbuffer()) {
        const char* ci = std::getenv("CI");
        if (ci && std::strcmp(ci, "true") == 0) FAIL() << "no GL display in CI";
        GTEST_SKIP() << "no X display / GL context";
    }
    // Starts from an empty pool, since the surface count checked below covers the whole manager.
    g_EffectsManager.Shutdown();
    const int a = g_EffectsManager.AcquireTempSurface(16, 8);
    ASSERT_GE(a, 0);
    // A second request of the size while the first is lent gets another.
    const int b = g_EffectsManager.AcquireTempSurface(16, 8);
    EXPECT_NE(a, b);
    g_EffectsManager.ReleaseTempSurface(b);
    // Only b is free at this point, as a is still lent, so the same size has to return b.
    EXPECT_EQ(g_EffectsManager.AcquireTempSurface(16, 8), b);  // taken again at once
    // Taken before the release, because the surface's remaining life is counted from this frame:
    // the steps that run at c and c + 1 keep it, and the one at c + 2 frees it.
    const int c = g_EffectsManager.FrameCounter();
    g_EffectsManager.ReleaseTempSurface(a);
    g_EffectsManager.Step();  // counter c
    EXPECT_TRUE(GR_Surface_Exists(a));
    g_EffectsManager.Step();  // c + 1
    EXPECT_TRUE(GR_Surface_Exists(a));
    EXPECT_EQ(g_EffectsManager.FrameCounter(), c + 2);
    g_EffectsManager.Step();  // c + 2 frees it
    EXPECT_FALSE(GR_Surface_Exists(a));
    EXPECT_TRUE(GR_Surface_Exists(b));  // still lent
    // Freeing a also removed its entry, which leaves only b.
    EXPECT_EQ(g_EffectsManager.TempSurfaceCount(), 1);
    // A surface freed elsewhere is dropped at the next step.
    g_EffectsManager.ReleaseTempSurface(b);
    // b was released at counter c + 3 and by age alone would outlast the next step. Its entry goes
    // at once because the surface no longer exists.
    GR_Surface_Free(b, true);
    g_EffectsManager.Step();
    EXPECT_EQ(g_EffectsManager.TempSurfaceCount(), 0);
    g_EffectsManager.Shutdown();
}

}  // namespace
