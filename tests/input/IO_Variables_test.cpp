/*
 * Drives the getters and setters behind the script-visible keyboard and mouse variables, and
 * checks how they convert and filter values. Each test starts from a fresh input state that has
 * already run one frame. Values pass through the setters and getters as RValues, which the
 * fixture's helpers wrap and unwrap. What a setter stores can be read back at once, whereas host
 * input needs an IO_Update first.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/RValue.h"
#include "input/IO_Main.h"
#include "input/IO_Variables.h"

namespace {
class InputVariables : public ::testing::Test {
protected:
    void SetUp() override {
        IO_Init();
        IO_Update();
    }
    void TearDown() override { IO_Shutdown(); }
    static std::string Text(bool (*get)(CInstance*, int32_t, RValue*)) {
        RValue v;
        RValue_InitUndefined(&v);
        get(nullptr, 0, &v);
        // The text is copied before the value is freed. A result that is not a string gives a
        // marker, so it cannot pass for an empty text.
        const char* t = RValue_StringText(&v);
        std::string s = t ? t : "<not a string>";
        RValue_Free(&v);
        return s;
    }
    static double Number(bool (*get)(CInstance*, int32_t, RValue*)) {
        RValue v;
        get(nullptr, 0, &v);
        return v.val;
    }
    static void SetNumber(bool (*set)(CInstance*, int32_t, RValue*), double d) {
        RValue v;
        RValue_InitReal(&v, d);
        set(nullptr, 0, &v);
    }
    static void SetText(bool (*set)(CInstance*, int32_t, RValue*), const char* text) {
        RValue v;
        RValue_InitString(&v, text);
        set(nullptr, 0, &v);
        RValue_Free(&v);
    }
};
}  // namespace

TEST_F(InputVariables, KeysAreRoundedAndRangeChecked) {
    SetNumber(IO_Var_SetKeyboardKey, 65.6);
    EXPECT_EQ(Number(IO_Var_GetKeyboardKey), 66);
    SetNumber(IO_Var_SetKeyboardKey, 300);  // outside the key codes: ignored
    EXPECT_EQ(Number(IO_Var_GetKeyboardKey), 66);
    SetNumber(IO_Var_SetKeyboardLastKey, 31.2);
    EXPECT_EQ(Number(IO_Var_GetKeyboardLastKey), 31);
    SetNumber(IO_Var_SetMouseButton, 2.4);
    EXPECT_EQ(Number(IO_Var_GetMouseButton), 2);
    // Outside the button range, so the earlier 2 stays.
    SetNumber(IO_Var_SetMouseButton, 7);
    EXPECT_EQ(Number(IO_Var_GetMouseButton), 2);
    SetNumber(IO_Var_SetMouseLastButton, 3);
    EXPECT_EQ(Number(IO_Var_GetMouseLastButton), 3);
}

TEST_F(InputVariables, CharactersAndTypedText) {
    EXPECT_EQ(Text(IO_Var_GetKeyboardLastChar), "");
    IO_HostCharInput(0, 0xE9);
    IO_Update();
    // Code point 0xE9 comes back as UTF-8, the two bytes C3 A9.
    EXPECT_EQ(Text(IO_Var_GetKeyboardLastChar), "\xC3\xA9");
    EXPECT_EQ(Text(IO_Var_GetKeyboardString), "\xC3\xA9");
    // Only the first character is kept.
    SetText(IO_Var_SetKeyboardLastChar, "Abc");
    EXPECT_EQ(IO_GetLastChar(), uint32_t('A'));
    SetNumber(IO_Var_SetKeyboardLastChar, 66);  // not a string: ignored
    EXPECT_EQ(IO_GetLastChar(), uint32_t('A'));
    SetText(IO_Var_SetKeyboardString, "typed");
    EXPECT_EQ(Text(IO_Var_GetKeyboardString), "typed");
    SetNumber(IO_Var_SetKeyboardString, 5);  // any other kind empties it
    EXPECT_EQ(Text(IO_Var_GetKeyboardString), "");
}
