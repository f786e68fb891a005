// The "Interaction.." handlers over the input state, the X11 dialogs, the
// asynchronous dialog queue and the high-score table. Blocking dialogs end
// with IO_Clear so that the keys used in the dialog never reach the game.
#include "input/Interaction_Builtins.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/HighScore.h"
#include "core/MemoryManager.h"
#include "graphics/Graphics_Text.h"
#include "input/Dialog_Async.h"
#include "input/IO_Main.h"
#include "linux/Dialog_X11.h"
#include "linux/OSServicesM.h"

namespace {

// Turns script calls for dialogs, high scores, keyboard and mouse into calls on the platform,
// score and input code. Each handler reads its arguments through the Arg_ functions and, if it has
// an answer, stores it in the result value. The queued dialogs return an id at once, while the
// blocking ones wait and return the answer itself. Key checks look directly at the tables in
// g_InputState, and the mouse checks go through the IO functions. Interaction_ProvideBuiltins must
// run before scripts can reach any of this, and the caption below is shared by the dialogs that
// take one.
std::string s_caption = "Kestrelon";

void Real(RValue& r, double v) { RValue_InitReal(&r, v); }

void F_ShowMessage(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    ShowMessage(Arg_GetString(args, 0));
    IO_Clear();
}

void F_ShowQuestion(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    const int answer = ShowQuestion(s_caption.c_str(), Arg_GetString(args, 0));
    Real(result, answer);
    IO_Clear();
}

void F_ShowMessageAsync(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    // Only queues the message, so the id is the script's sole means of matching a later answer to
    // this call.
    const int32_t id = InputQuery_QueueMessage(s_caption.c_str(), Arg_GetString(args, 0));
    IO_Clear();
    Real(result, id);
}

void F_ShowQuestionAsync(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    const int32_t id = InputQuery_QueueQuestion(s_caption.c_str(), Arg_GetString(args, 0));
    IO_Clear();
    Real(result, id);
}

// The abort flag is read but changes nothing: the error takes its usual way.
void F_ShowError(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    const std::string text = Arg_GetString(args, 0);
    (void)Arg_GetBool(args, 1);
    // The text goes through "%s" so that a percent sign in it is printed as it is and not taken as
    // a format directive.
    Error_Raise("%s", text.c_str());
}

void F_ShowInfo(RValue&, CInstance*, CInstance*, int32_t, RValue*)
{
    g_pConsole->Output("show_info(str) not supported\n");
    IO_Clear();
}

// Unlike show_info this has a result, so it answers 0 after the console message.
void F_LoadInfo(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    g_pConsole->Output("load_info(str) not supported\n");
    Real(result, 0);
}

void F_HighscoreClear(RValue&, CInstance*, CInstance*, int32_t, RValue*) { HighScore_Clear(); }

void F_HighscoreAdd(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    const std::string name = Arg_GetString(args, 0);
    HighScore_Add(name.c_str(), Arg_GetInt32(args, 1));
}

void F_HighscoreValue(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    Real(result, HighScore_GetValue(Arg_GetInt32(args, 0)));
}

void F_HighscoreName(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    // A place without a name may give null, which becomes an empty string so that the script
    // always receives a string.
    const char* n = HighScore_GetName(Arg_GetInt32(args, 0));
    RValue_InitString(&result, n ? n : "");
}

// The ten places: names from (x1, y), scores right-aligned at x2, one row
// of (y2 - y1) / 10 per place, in the current font, colour and alignment.
void F_DrawHighscore(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    const int32_t x1 = Arg_GetInt32(args, 0), y1 = Arg_GetInt32(args, 1);
    const int32_t x2 = Arg_GetInt32(args, 2), y2 = Arg_GetInt32(args, 3);
    // Computed in 64 bits, because the difference of two extreme 32-bit values would overflow. For
    // y1 = 100 and y2 = 400 the step is 30 and the rows lie at 100, 130 and so on to 370. The
    // division drops the remainder, and y2 above y1 gives a negative step with rows going up.
    const int64_t step = (int64_t(y2) - int64_t(y1)) / 10;
    int64_t y = y1;
    for (int place = 1; place <= 10; ++place, y += step) {
        const char* name = HighScore_GetName(place);
        GR_Text_Draw(name ? name : "", -1, -1, float(x1), float(y));
        // An int needs at most 11 characters and the terminator, so the score always fits.
        char score[32];
        std::snprintf(score, sizeof score, "%d", HighScore_GetValue(place));
        // The width is measured in the current font and taken off x2: with x2 = 300 and a score 24
        // wide, drawing starts at 276.
        GR_Text_Draw(score, -1, -1, float(x2 - GR_Text_StringWidth(score, -1, -1)), float(y));
    }
}

// Blocking text input: the text, or nothing when cancelled.
bool GetText(RValue* args, std::string* out)
{
    const std::string prompt = Arg_GetString(args, 0);
    const std::string def = Arg_GetString(args, 1);
    char* text = nullptr;
    const bool ok = ShowGetString(s_caption.c_str(), prompt.c_str(), def.c_str(), &text);
    if (text) {
        *out = text;
        KN_FREE(text);
    }
    IO_Clear();
    return ok;
}

void F_GetInteger(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    std::string text;
    // On cancel the result is left as it was passed in. atof keeps fractions, so "12.5" gives
    // 12.5, and text that does not start with a number gives 0.
    if (GetText(args, &text)) Real(result, std::atof(text.c_str()));
}

void F_GetString(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    std::string text;
    // The confirmation is ignored on purpose: without any text the string is still empty, and the
    // script gets "".
    GetText(args, &text);
    RValue_InitString(&result, text.c_str());
}

// Also registered as get_integer_async, so a number is asked for as text here. Input is not
// cleared after queueing, unlike in the message and question forms.
void F_GetStringAsync(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    const std::string prompt = Arg_GetString(args, 0);
    const std::string def = Arg_GetString(args, 1);
    Real(result, InputQuery_Queue(s_caption.c_str(), prompt.c_str(), def.c_str()));
}

void F_GetLoginAsync(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    const std::string user = Arg_GetString(args, 0);
    const std::string password = Arg_GetString(args, 1);
    Real(result, InputQuery_QueueLogin(user.c_str(), password.c_str()));
}

// File choosers: only the filter reaches the host, which has no chooser on
// this platform, so the answer is "".
void Chooser(RValue& result, int32_t argc, RValue* args, bool save)
{
    std::string a[4];
    // Stops at argc so that arguments the script did not pass are not read. Their strings stay
    // empty, and more than four are ignored.
    for (int32_t i = 0; i < argc && i < 4; ++i) a[i] = Arg_GetString(args, i);
    char* name = save ? Platform_GetSaveFileName(a[0].c_str(), a[1].c_str(), a[2].c_str(), a[3].c_str())
                      : Platform_GetOpenFileName(a[0].c_str(), a[1].c_str(), a[2].c_str(), a[3].c_str());
    RValue_InitString(&result, name ? name : "");
    KN_FREE(name);
    IO_Clear();
}

void F_GetOpenFilename(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { Chooser(r, argc, args, false); }
void F_GetSaveFilename(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { Chooser(r, argc, args, true); }

// Shared by the names that have no effect on this platform. The result is not touched, so the
// script sees whatever value the caller put there beforehand.
void F_DoNothing(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}

void F_KeyboardKeyPress(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    const int key = Arg_GetInt32(args, 0);
    // The key goes down before its character arrives, as with a real key. Key 65 also types "A",
    // and a key of 321 types the same character, since 321 & 255 = 65.
    IO_HostKeyDown(key);
    // The key's low byte is the character typed (Latin-1 for 128..255).
    IO_HostCharInput(key, uint32_t(key & 0xFF));
}

// Sends only the key-up event, because a release types no character. A scripted press stays down
// until this is called or the input is cleared.
void F_KeyboardKeyRelease(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    IO_HostKeyUp(Arg_GetInt32(args, 0));
}

void F_KeyboardSetMap(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    IO_SetKeyMap(Arg_GetInt32(args, 0), Arg_GetInt32(args, 1));
}

void F_KeyboardGetMap(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    Real(result, IO_KeyMap(Arg_GetInt32(args, 0)));
}

void F_KeyboardUnsetMap(RValue&, CInstance*, CInstance*, int32_t, RValue*) { IO_ResetKeyMap(); }

// Taking the array by reference fixes its length in the type, so the loop covers the whole table
// and a bare pointer cannot be passed.
bool AnySet(const uint8_t (&keys)[IO_KEY_COUNT])
{
    for (uint8_t k : keys)
        if (k) return true;
    return false;
}

// 1: any key, 0: no key, 2..255: that key, anything else: never.
double KeyTest(const uint8_t (&keys)[IO_KEY_COUNT], int key)
{
    if (key == 1) return AnySet(keys) ? 1 : 0;
    if (key == 0) return AnySet(keys) ? 0 : 1;
    // The range is tested before the table is read, so a script may pass any number: -5 and 300
    // both give 0.
    return key >= 2 && key < IO_KEY_COUNT && keys[key] ? 1 : 0;
}

void F_KeyboardCheck(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    Real(r, KeyTest(g_InputState.keyDown, Arg_GetInt32(args, 0)));
}
void F_KeyboardCheckPressed(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    Real(r, KeyTest(g_InputState.keyPressed, Arg_GetInt32(args, 0)));
}
void F_KeyboardCheckReleased(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    Real(r, KeyTest(g_InputState.keyReleased, Arg_GetInt32(args, 0)));
}
// Asks IO_KeyCheck and not the frame tables, so the meaning KeyTest gives to codes 0 and 1 is not
// applied here.
void F_KeyboardCheckDirect(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    Real(r, IO_KeyCheck(Arg_GetInt32(args, 0)) ? 1 : 0);
}

void F_MouseCheckButton(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    Real(r, IO_MouseCheckButton(Arg_GetInt32(args, 0), 0) ? 1 : 0);
}
void F_MouseCheckButtonPressed(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    Real(r, IO_MouseCheckButtonPressed(Arg_GetInt32(args, 0), 0) ? 1 : 0);
}
void F_MouseCheckButtonReleased(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    Real(r, IO_MouseCheckButtonReleased(Arg_GetInt32(args, 0), 0) ? 1 : 0);
}
void F_MouseWheelUp(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { Real(r, IO_MouseWheelUp(0) ? 1 : 0); }
void F_MouseWheelDown(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { Real(r, IO_MouseWheelDown(0) ? 1 : 0); }

void F_KeyboardClear(RValue&, CInstance*, CInstance*, int32_t, RValue* args) { IO_KeyClear(Arg_GetInt32(args, 0)); }

void F_MouseClear(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    const int button = Arg_GetInt32(args, 0);
    // -1 stands for all buttons. They are numbered from 1 here, so the loop runs up to and
    // including IO_BUTTON_COUNT, while g_InputState's button tables are indexed from 0.
    if (button == -1) {
        for (int b = 1; b <= IO_BUTTON_COUNT; ++b) IO_MouseClear(b, 0);
    } else {
        IO_MouseClear(button, 0);
    }
}

void F_IoClear(RValue&, CInstance*, CInstance*, int32_t, RValue*) { IO_Clear(); }

// Nothing on this host reads the double-click flag.
bool s_doubleClick = false;
void F_DeviceMouseDbclickEnable(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Called without an argument, this leaves the flag as it is and does not read args.
    if (argc >= 1) s_doubleClick = Arg_GetBool(args, 0);
}

// Maps script names to handlers. Several names may share one handler, as the plain and _ext file
// choosers do, so a change to a handler affects each name listed with it.
const BuiltinImpl kInteractionBuiltinsImpls[] = {
    {"show_message", F_ShowMessage},
    {"show_question", F_ShowQuestion},
    {"show_message_async", F_ShowMessageAsync},
    {"show_question_async", F_ShowQuestionAsync},
    {"show_error", F_ShowError},
    {"show_info", F_ShowInfo},
    {"load_info", F_LoadInfo},
    {"highscore_clear", F_HighscoreClear},
    {"highscore_add", F_HighscoreAdd},
    {"highscore_value", F_HighscoreValue},
    {"highscore_name", F_HighscoreName},
    {"draw_highscore", F_DrawHighscore},
    {"get_integer", F_GetInteger},
    {"get_integer_async", F_GetStringAsync},
    {"get_string", F_GetString},
    {"get_string_async", F_GetStringAsync},
    {"get_login_async", F_GetLoginAsync},
    {"get_open_filename", F_GetOpenFilename},
    {"get_save_filename", F_GetSaveFilename},
    {"get_open_filename_ext", F_GetOpenFilename},
    {"get_save_filename_ext", F_GetSaveFilename},
    {"keyboard_get_numlock", F_DoNothing},
    {"keyboard_set_numlock", F_DoNothing},
    {"keyboard_key_press", F_KeyboardKeyPress},
    {"keyboard_key_release", F_KeyboardKeyRelease},
    {"keyboard_set_map", F_KeyboardSetMap},
    {"keyboard_get_map", F_KeyboardGetMap},
    {"keyboard_unset_map", F_KeyboardUnsetMap},
    {"keyboard_check", F_KeyboardCheck},
    {"keyboard_check_pressed", F_KeyboardCheckPressed},
    {"keyboard_check_released", F_KeyboardCheckReleased},
    {"keyboard_check_direct", F_KeyboardCheckDirect},
    {"mouse_check_button", F_MouseCheckButton},
    {"mouse_check_button_pressed", F_MouseCheckButtonPressed},
    {"mouse_check_button_released", F_MouseCheckButtonReleased},
    {"mouse_wheel_up", F_MouseWheelUp},
    {"mouse_wheel_down", F_MouseWheelDown},
    {"keyboard_virtual_show", F_DoNothing},
    {"keyboard_virtual_hide", F_DoNothing},
    {"keyboard_virtual_status", F_DoNothing},
    {"keyboard_virtual_height", F_DoNothing},
    {"keyboard_clear", F_KeyboardClear},
    {"mouse_clear", F_MouseClear},
    {"io_clear", F_IoClear},
    {"device_mouse_dbclick_enable", F_DeviceMouseDbclickEnable},
    {"browser_input_capture", F_DoNothing},
};

}  // namespace

// The pointer belongs to s_caption and may become invalid when Interaction_SetDialogCaption
// replaces the text, so callers should use it at once and not keep it.
const char* Interaction_DialogCaption() { return s_caption.c_str(); }
void Interaction_SetDialogCaption() { s_caption = "Made with Kestrelon"; }

void Interaction_ProvideBuiltins()
{
    // The dialog queue is set up before the names are provided, so that no script can queue a
    // dialog ahead of it.
    InputQuery_Init();
    Builtin_Provide(kInteractionBuiltinsImpls);
}
