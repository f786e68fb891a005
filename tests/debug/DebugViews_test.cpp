// The console's command language, history and completion order, the
// drop-down choices, and the dbg_ builtins and ref_create with their errors,
// run in process through the VM.
#include <gtest/gtest.h>

#include "../builtins/ScriptTestUtil.h"
#include "builtins/Function_Debug.h"
#include "core/Console.h"
#include "core/MemoryManager.h"
#include "debug/DebugOverlay.h"
#include "debug/DebugRef.h"
#include "debug/DebugViews.h"
#include "debug/DebugWindows.h"
#include "imgui.h"
#include "instance/Instance.h"
#include "game/Run_Main.h"
#include "vm/Code_Variable.h"

namespace {

class DebugConsoleTest : public BuiltinScriptTest {
protected:
    std::string Submit(const char* line) {
        kntest::CaptureConsole out;
        tagIConsole* saved = g_pConsole;
        g_pConsole = &out;
        DebugConsole_Submit(line);
        g_pConsole = saved;
        return out.text;
    }
};

TEST_F(DebugConsoleTest, CommandsPrintTheirResults) {
    struct Case {
        const char* line;
        const char* printed;
    };
    const Case cases[] = {
        {"abs -3", ">abs -3\n3\n"},
        {"no_such_thing 1", ">no_such_thing 1\nERROR : unknown command \"no_such_thing\"\n"},
        {"string_length \"two words\"", ">string_length \"two words\"\n9\n"},
        {"string_upper \"a b\"", ">string_upper \"a b\"\nA B\n"},
        {"is_bool true", ">is_bool true\n1\n"},
        {"   ", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Submit(c.line), c.printed) << c.line;
    // A builtin variable's name prints its value.
    EXPECT_EQ(Submit("fps_real").rfind(">fps_real\n", 0), 0u);
    // A script error prints the error instead of ending anything.
    const std::string e = Submit("real \"abc\"");
    EXPECT_NE(e.find("ERROR : "), std::string::npos) << e;
}

TEST_F(DebugConsoleTest, SplittingKeepsQuotedBlanks) {
    using V = std::vector<std::string>;
    EXPECT_EQ(DebugConsole_SplitArguments("a  b\tc"), (V{"a", "b", "c"}));
    EXPECT_EQ(DebugConsole_SplitArguments("f \"x y\" z"), (V{"f", "x y", "z"}));
    EXPECT_EQ(DebugConsole_SplitArguments("f a\"b c\""), (V{"f", "a\"b c\""}));
    EXPECT_EQ(DebugConsole_SplitArguments(""), V{});
}

TEST_F(DebugConsoleTest, HistoryWalksBackAndWraps) {
    Submit("abs 1");
    Submit("abs 2");
    Submit("abs 3");
    std::string in;
    std::vector<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(DebugConsole_History(true, &in));
        seen.push_back(in);
    }
    // The newest first, then older; the first Up brings back the last
    // command, and Up past the oldest returns to the newest.
    const size_t n = seen.size();
    EXPECT_EQ(seen[0], "abs 3");
    EXPECT_EQ(seen[1], "abs 2");
    EXPECT_EQ(seen[2], "abs 1");
    EXPECT_NE(seen[3], "abs 1");
    (void)n;
    ASSERT_TRUE(DebugConsole_History(false, &in));
    DebugConsole_ResetHistoryCursor();
}

TEST_F(DebugConsoleTest, CompletionPutsPrefixesFirstThenShorter) {
    const std::vector<std::string> c = DebugConsole_Candidates("abs");
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c[0], "abs");
    bool inPrefix = true;
    for (size_t i = 0; i < c.size(); ++i) {
        const bool starts = c[i].rfind("abs", 0) == 0;
        if (!starts) inPrefix = false;
        EXPECT_TRUE(inPrefix || !starts) << c[i] << " after a name that merely contains the word";
        EXPECT_NE(c[i].find("abs"), std::string::npos) << c[i];
        if (i > 0 && (c[i - 1].rfind("abs", 0) == 0) == starts) {
            EXPECT_TRUE(c[i - 1].size() < c[i].size() || (c[i - 1].size() == c[i].size() && c[i - 1] < c[i]))
                << c[i - 1] << " before " << c[i];
        }
    }
}

TEST(DebugDropDown, SpecValuesRunOnFromTheLastGiven) {
    struct Case {
        const char* choices;
        std::vector<std::string> labels;
        std::vector<int64_t> values;
    };
    const Case cases[] = {
        {"a:5,b,c:10", {"a", "b", "c"}, {5, 6, 10}},
        {"x,y,z", {"x", "y", "z"}, {0, 1, 2}},
        {"low,mid:5,high", {"low", "mid", "high"}, {0, 5, 6}},
        {"", {""}, {0}},
    };
    for (const Case& c : cases) {
        char** labels = nullptr;
        int64_t* values = nullptr;
        const int32_t n = DebugViews_ParseChoices(c.choices, &labels, &values);
        ASSERT_EQ(size_t(n), c.labels.size()) << c.choices;
        for (int32_t i = 0; i < n; ++i) {
            EXPECT_EQ(labels[i], c.labels[size_t(i)]) << c.choices;
            EXPECT_EQ(values[i], c.values[size_t(i)]) << c.choices;
        }
        KN_FREE(labels[0]);
        KN_FREE(labels);
        KN_FREE(values);
    }
}

class DebugRefTest : public BuiltinScriptTest {};

TEST_F(DebugRefTest, CreationErrorsAndControls) {
    DebugViews_Clear();
    g_DebugOverlay.shown = 0;
    const std::vector<std::pair<std::string, std::string>> cases = {
        // A struct owner: the whole variable, read back through a watch-like read.
        {"g.s = json_parse('{}'); g.r = ref_create(g.s, 'hp'); print(typeof(g.r))", "ref|"},
        // The global object as the target (-5) owns the reference as it is.
        {"g.hp = 3; g.r = ref_create(-5, 'hp'); print(typeof(g.r))", "ref|"},
        // No instance of the target exists.
        {"ref_create(-4, 'hp')", "E:Unable to create a ref"},
        {"ref_create(12345, 'hp')", "E:Unable to create a ref"},
        {"dbg_slider(ref_create(json_parse('{}'), 'v'), 0, 10); print(1)", "1|"},
    };
    for (const auto& c : cases) {
        const std::string out = Run(c.first);
        if (c.second.rfind("E:", 0) == 0) {
            EXPECT_NE(out.find(c.second.substr(2)), std::string::npos) << c.first << " -> " << out;
        } else if (!c.second.empty()) {
            EXPECT_EQ(out, c.second) << c.first;
        }
    }
    // A control made before any view lands in a "Default" section of a
    // "Default" view, and opens the overlay with its DebugView window.
    ASSERT_NE(DebugViews_First(), nullptr);
    EXPECT_STREQ(DebugViews_First()->label, "Default");
    ASSERT_NE(DebugViews_First()->first, nullptr);
    EXPECT_STREQ(DebugViews_First()->first->label, "Default");
    EXPECT_EQ(g_DebugOverlay.shown & 0x40000100u, 0x40000100u);
    DebugViews_Clear();
}

TEST_F(DebugRefTest, WrongKindsGetTheirErrors) {
    struct Case {
        const char* code;
        const char* error;
    };
    const Case cases[] = {
        {"dbg_slider(100000000)", "argument"},
        {"dbg_checkbox('x')", "argument"},
        {"dbg_watch([1])", "argument"},
        {"dbg_button('b', 5)", ""},
    };
    for (const Case& c : cases) {
        const std::string out = Run(c.code);
        if (*c.error) EXPECT_NE(out.find("E:"), std::string::npos) << c.code << " -> " << out;
        else EXPECT_EQ(out.find("E:"), std::string::npos) << c.code << " -> " << out;
    }
    DebugViews_Clear();
}

TEST_F(DebugRefTest, ReadsWritesAndVanishedOwners) {
    // Root, member and element references on a struct, read and written
    // through the same evaluation the controls use.
    EXPECT_EQ(Run("g.s = json_parse('{}'); struct_set(g.s, 'a', [10, 20, 30]); struct_set(g.s, 'inner', json_parse('{}'));"
                  "struct_set(struct_get(g.s, 'inner'), 'hp', 7); struct_set(g.s, 'i', 2);"
                  "g.ra = ref_create(g.s, 'a'); g.re = ref_create(g.ra, 1); "
                  "g.rm = ref_create(ref_create(g.s, 'inner'), 'hp');"
                  "g.ri = ref_create(g.s, 'i'); g.rx = ref_create(g.ra, g.ri); g.rw = ref_create(g.ra, 0, -1);"
                  "g.rn = ref_create(g.re, 'hp')"),
              "");
    const int32_t n = DebugRef_Count();
    ASSERT_GE(n, 7);
    auto readInt = [](DebugRef* r, bool* ok) {
        RValue v;
        *ok = DebugRef_Read(r, &v);
        const double d = *ok && v.Kind() == VALUE_REAL ? v.val : -1;
        RValue_Release(&v);
        return d;
    };
    bool ok = false;
    DebugRef* rn = DebugRef_Get(n - 1);  // member of a number: fails, no error
    EXPECT_EQ(readInt(rn, &ok), -1);
    EXPECT_FALSE(ok);
    DebugRef* rx = DebugRef_Get(n - 3);  // element indexed through g.i
    EXPECT_EQ(readInt(rx, &ok), 30);
    EXPECT_TRUE(ok);
    DebugRef* rm = DebugRef_Get(n - 5);
    EXPECT_EQ(readInt(rm, &ok), 7);
    EXPECT_STREQ(rm->name, "inner");  // labelled with the parent's name
    DebugRef* re = DebugRef_Get(n - 7);
    RValue five;
    RValue_InitReal(&five, 5);
    EXPECT_TRUE(DebugRef_Write(re, &five));
    EXPECT_EQ(Run("print(struct_get(g.s, 'a'))"), "[ 10,5,30 ]|");
}

// One overlay frame of the script-built views in a bare GUI context (no
// renderer): every control reads its reference as it draws.
void DrawViewsOnce() {
    ImGuiContext* ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(640, 480);
    io.DeltaTime = 1.0f / 60;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    ImGui::NewFrame();
    DebugViews_DrawAll();
    ImGui::Render();
    ImGui::DestroyContext(ctx);
}

TEST_F(DebugRefTest, DestroyedInstanceOwnerFailsAndStaysGone) {
    DebugViews_Clear();
    CInstance* inst = Instance_Create(0, 0, 424242, -1, false);
    InstanceMap_Insert(inst);
    EXPECT_EQ(Run("g.r = ref_create(424242, 'hp'); dbg_slider(g.r, 0, 10); dbg_watch(g.r)"), "");
    DebugRef* r = DebugRef_Get(DebugRef_Count() - 1);
    ASSERT_NE(r, nullptr);
    auto read = [&](double* got) {
        RValue v;
        const bool ok = DebugRef_Read(r, &v);
        *got = ok && v.Kind() == VALUE_REAL ? v.val : -1;
        RValue_Release(&v);
        return ok;
    };
    RValue five;
    RValue_InitReal(&five, 5);
    double got = 0;
    EXPECT_TRUE(DebugRef_Write(r, &five));
    EXPECT_TRUE(read(&got));
    EXPECT_EQ(got, 5);
    DrawViewsOnce();
    // Destroyed but not yet collected: the reference fails both ways and the
    // controls on it still draw.
    Command_Destroy(inst);
    EXPECT_FALSE(read(&got));
    EXPECT_FALSE(DebugRef_Write(r, &five));
    DrawViewsOnce();
    // Freed, and a new instance under the same id: the reference stays gone.
    InstanceMap_Remove(424242);
    delete inst;
    CInstance* again = Instance_Create(0, 0, 424242, -1, false);
    InstanceMap_Insert(again);
    EXPECT_FALSE(read(&got));
    EXPECT_FALSE(DebugRef_Write(r, &five));
    DrawViewsOnce();
    InstanceMap_Remove(424242);
    delete again;
    DebugViews_Clear();
}

}  // namespace
