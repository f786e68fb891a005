// Handlers of the font resource builtins. A font argument is a font
// reference (or number) checked against the font count: font_exists
// silences both reference errors, font_get_name the range error, the others
// raise both; an index inside the table whose slot is empty gives the
// getters' defaults.
#include "builtins/Function_Font.h"

#include "core/Builtin_Handler.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/RValue.h"
#include "sprite/Font_Class.h"
#include "sprite/Font_Main.h"
#include "sprite/Sprite_Main.h"

namespace {

// Handlers that resolve a font or sprite argument to an index, then ask the font module for data
// or have it add, replace or delete a font. The getters go through Font_Data and must cope with a
// null font. Those that create a font return a reference through FontResult; those that replace or
// delete one report 1 or 0. The number in each KN_BUILTIN matches how many arguments its body
// reads.
int32_t FontArg(RValue* args, int32_t i, bool skipRange = false, bool skipType = false) {
    return Arg_GetRef(args, i, REFTYPE_FONT, Font_Count(), nullptr, skipRange, skipType);
}
// The range check is skipped, so the count of 0 isn't a limit; callers must test the index with
// Sprite_Exists. A value of the wrong type still raises.
int32_t SpriteArg(RValue* args, int32_t i) { return Arg_GetRef(args, i, REFTYPE_SPRITE, 0, nullptr, true, false); }

// Index 0 is a valid font, so only negative numbers count as failure, and they become a plain -1
// instead of a reference.
void FontResult(RValue& result, int32_t index) {
    if (index >= 0) RValue_InitRef(&result, REFTYPE_FONT, index);
    else RValue_InitReal(&result, -1);
}

}  // namespace

KN_BUILTIN(F_FontExists, 1) { RValue_InitBool(&result, Font_Exists(FontArg(args, 0, true, true))); }

// An out-of-range index goes on to Font_GetName without an error, so that function has to accept
// one.
KN_BUILTIN(F_FontGetName, 1) { RValue_InitString(&result, Font_GetName(FontArg(args, 0, true))); }

KN_BUILTIN(F_FontGetFontname, 1) {
    CFontKN* f = Font_Data(FontArg(args, 0));
    RValue_InitString(&result, f ? f->GetName() : "");
}

KN_BUILTIN(F_FontGetSize, 1) {
    CFontKN* f = Font_Data(FontArg(args, 0));
    RValue_InitReal(&result, f ? f->GetSize() : 0);
}

KN_BUILTIN(F_FontGetBold, 1) {
    CFontKN* f = Font_Data(FontArg(args, 0));
    RValue_InitBool(&result, f && f->IsBold());
}

KN_BUILTIN(F_FontGetItalic, 1) {
    CFontKN* f = Font_Data(FontArg(args, 0));
    RValue_InitBool(&result, f && f->IsItalic());
}

KN_BUILTIN(F_FontGetFirst, 1) {
    CFontKN* f = Font_Data(FontArg(args, 0));
    // The default is -1 because 0 could be a real character code.
    RValue_InitReal(&result, f ? f->GetFirst() : -1);
}

KN_BUILTIN(F_FontGetLast, 1) {
    CFontKN* f = Font_Data(FontArg(args, 0));
    RValue_InitReal(&result, f ? f->GetLast() : -1);
}

// font_add passes no antialias argument to its loader; the setting lives in this global, so a
// script should set it before adding the font.
KN_BUILTIN(F_FontAddEnableAa, 1) { g_FontAddAntialias = Arg_GetBool(args, 0); }

KN_BUILTIN(F_FontAddGetEnableAa, 0) { RValue_InitBool(&result, g_FontAddAntialias); }

KN_BUILTIN(F_FontAdd, 6) {
    const char* name = Arg_GetString(args, 0);
    const float size = Arg_GetFloat(args, 1);
    const bool bold = Arg_GetBool(args, 2), italic = Arg_GetBool(args, 3);
    const int32_t first = Arg_GetInt32(args, 4), last = Arg_GetInt32(args, 5);
    // The loader's order differs from the script's: size is the script's second argument but goes
    // last here.
    FontResult(result, Font_AddFromFile(name, bold, italic, first, last, size));
}

KN_BUILTIN(F_FontAddSprite, 4) {
    const int32_t spr = SpriteArg(args, 0);
    // Tested before the remaining arguments are read; on this path the handler writes no result.
    if (!Sprite_Exists(spr)) {
        Error_Raise("Trying to create font from non-existing sprite.");
        return;
    }
    FontResult(result, Font_AddSprite(spr, Arg_GetInt32(args, 1), Arg_GetBool(args, 2), Arg_GetInt32(args, 3)));
}

KN_BUILTIN(F_FontAddSpriteExt, 4) {
    const int32_t spr = SpriteArg(args, 0);
    if (!Sprite_Exists(spr)) {
        Error_Raise("Trying to create font from non-existing sprite.");
        return;
    }
    // Differs from font_add_sprite in argument 1, which is a string here and an integer there.
    FontResult(result,
               Font_AddSpriteExt(spr, Arg_GetString(args, 1), Arg_GetBool(args, 2), Arg_GetInt32(args, 3)));
}

namespace {

// The checks both replace builtins share: the font first (with errors
// suppressed the sprite is still tested), then the sprite. True when the
// replacement may go ahead.
bool ReplaceChecks(int32_t font, int32_t sprite) {
    // The answer is kept instead of returning at once, so when both are missing both errors are
    // raised. A valid sprite can't rescue a missing font: the final return is still false.
    const bool fontExists = Font_Exists(font);
    if (!fontExists) Error_Raise("Trying to replace non-existing font.");
    if (!Sprite_Exists(sprite)) {
        Error_Raise("Trying to replace font from non-existing sprite.");
        return false;
    }
    return fontExists;
}

}  // namespace

KN_BUILTIN(F_FontReplaceSprite, 5) {
    // Set first so that a failed check reports 0.
    RValue_InitReal(&result, 0);
    const int32_t font = FontArg(args, 0);
    const int32_t spr = SpriteArg(args, 1);
    if (!ReplaceChecks(font, spr)) return;
    const bool ok = Font_ReplaceSprite(font, spr, Arg_GetInt32(args, 2), Arg_GetBool(args, 3), Arg_GetInt32(args, 4));
    RValue_InitReal(&result, ok ? 1 : 0);
}

KN_BUILTIN(F_FontReplaceSpriteExt, 5) {
    RValue_InitReal(&result, 0);
    const int32_t font = FontArg(args, 0);
    const int32_t spr = SpriteArg(args, 1);
    if (!ReplaceChecks(font, spr)) return;
    const bool ok =
        Font_ReplaceSpriteExt(font, spr, Arg_GetString(args, 2), Arg_GetBool(args, 3), Arg_GetInt32(args, 4));
    RValue_InitReal(&result, ok ? 1 : 0);
}

KN_BUILTIN(F_FontDelete, 1) {
    RValue_InitReal(&result, 0);
    const int32_t font = FontArg(args, 0);
    // An index can be within the font count and still name an empty slot, so existence needs its
    // own test before deleting.
    if (!Font_Exists(font)) {
        Error_Raise("Trying to delete non-existing font.");
        return;
    }
    RValue_InitReal(&result, Font_Delete(font) ? 1 : 0);
}

namespace {
// Script names paired with their handlers; a new handler needs a row here to be passed to
// Builtin_Provide.
const BuiltinImpl kFunctionFontImpls[] = {
    {"font_exists", F_FontExists},
    {"font_get_name", F_FontGetName},
    {"font_get_fontname", F_FontGetFontname},
    {"font_get_size", F_FontGetSize},
    {"font_get_bold", F_FontGetBold},
    {"font_get_italic", F_FontGetItalic},
    {"font_get_first", F_FontGetFirst},
    {"font_get_last", F_FontGetLast},
    {"font_add_enable_aa", F_FontAddEnableAa},
    {"font_add_get_enable_aa", F_FontAddGetEnableAa},
    {"font_add", F_FontAdd},
    {"font_add_sprite", F_FontAddSprite},
    {"font_add_sprite_ext", F_FontAddSpriteExt},
    {"font_replace_sprite", F_FontReplaceSprite},
    {"font_replace_sprite_ext", F_FontReplaceSpriteExt},
    {"font_delete", F_FontDelete},
};
}  // namespace

void FontResource_ProvideBuiltins() { Builtin_Provide(kFunctionFontImpls); }
