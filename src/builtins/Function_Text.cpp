// Handlers of the text, font and texture information builtins: drawing and
// measuring text, the current font and alignments, font options (SDF,
// effects) and queries, and what scripts learn about the images behind
// sprites, fonts and texture handles.
#include "builtins/Function_Text.h"

#include <cmath>

#include "core/Builtin_Handler.h"
#include "builtins/Builtin_Struct.h"
#include "vm/Struct_Construct.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/ObjectBase.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"
#include "core/UTF8.h"
#include "graphics/Graphics_Text.h"
#include "graphics/Graphics_Texture.h"
#include "core/ImageDecode.h"
#include "instance/Instance.h"
#include "sprite/Font_Class.h"
#include "sprite/Font_Main.h"
#include "sprite/Font_SDF.h"
#include "sprite/NineSlice.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"
#include "sprite/TexturePageUVs.h"

namespace {

// Script calls enter here as an argument array and leave as calls on the text renderer, the font
// and sprite objects or the texture table. A handler reads its arguments by position through the
// short accessors below, looks up the font, sprite or texture they name, and then either acts on
// it or builds a number, handle, array or struct in result. The current font and alignments are
// held behind the GR_Text functions, so what is set by one call is seen by later drawing and
// measuring. Scripts reach the handlers by name through the table at the end, once
// Text_ProvideBuiltins has run.
constexpr uint32_t kMember = kStructMember;

float F(RValue* a, int i) { return Arg_GetFloat(a, i); }
int I(RValue* a, int i) { return Arg_GetInt32(a, i); }
uint32_t C(RValue* a, int i) { return Arg_GetUInt32(a, i); }
const char* S(RValue* a, int i) { return Arg_GetString(a, i); }

// A real clamped to the int range and rounded half away from zero.
int RoundedInt(RValue* a, int i) {
    const double v = Arg_GetReal(a, i);
    // NaN is the one value unequal to itself. It would pass both range checks below, and
    // converting it to int is undefined.
    if (v != v) return 0;
    // The limits are tested before the cast because converting an out-of-range double to int is
    // undefined. In range, 2.5 gives 3 and -0.5 gives -1.
    if (v <= -2147483648.0) return INT32_MIN;
    if (v >= 2147483647.0) return INT32_MAX;
    return int(std::round(v));
}

// The index is not looked up here. Callers hand it to Font_Data and must test for null.
int FontRef(RValue* a, int i) { return Arg_GetRef(a, i, REFTYPE_FONT, Font_Count(), nullptr, false, false); }

// The font of a reference argument, or null after raising the message.
CFontKN* FontOrRaise(RValue* a, int i, const char* message) {
    CFontKN* f = Font_Data(FontRef(a, i));
    // The message goes through "%s", so a percent sign in it is printed and not read as a format.
    // Control comes back after the raise, which is why callers must leave on null themselves.
    if (!f) Error_Raise("%s", message);
    return f;
}

// Builds the array in a local value, stores it under name and then drops the local hold, so no
// reference is left behind in this function.
void AddReals(ZQObjectBase* parent, const char* name, int n, const double* values) {
    RValue v;
    Array_MakeReals(&v, n, values);
    parent->AddValue(name, &v, kMember);
    RValue_Release(&v);
}

// The pointer handed back is borrowed: the local value is released before the return, so it may be
// used only while the array still holds the new element. Callers test it for null before filling
// it in.
ZQObjectBase* AppendStruct(ScriptArray* a) {
    RValue v;
    Struct_InitPlain(&v);
    Array_Append(a, &v);
    ZQObjectBase* s = v.pObj;
    RValue_Release(&v);
    return s;
}

// Reads four arguments in a row. With first = 3 these are arguments 3 to 6, so the next free
// position is 7.
void Colours(RValue* a, int first, uint32_t out[4]) {
    for (int k = 0; k < 4; ++k) out[k] = C(a, first + k);
}

// A texture handle argument: the page entry (or null) and the texture id (or
// -1) of a live texture; anything else counts as -1.
int Handle(RValue* a, int i, const TPageEntry** entry) {
    // entry may be null when only the id is wanted, as the preload builtin does.
    return GR_Texture_ResolveReference(Arg_GetNumberOrPtr(a, i), entry);
}

}  // namespace

// ---- Text drawing and measuring ---------------------------------------------

KN_BUILTIN(F_DrawText, 3) { GR_Text_Draw(S(args, 2), -1, -1, F(args, 0), F(args, 1)); }

// The text is argument 2, after the two position values. Arguments 3 and 4 fill the slots where
// plain draw_text passes -1 and -1.
KN_BUILTIN(F_DrawTextExt, 5) { GR_Text_Draw(S(args, 2), I(args, 3), I(args, 4), F(args, 0), F(args, 1)); }

// Without the two extra integers, the three transform values sit directly after the text, at 3 to
// 5.
KN_BUILTIN(F_DrawTextTransformed, 6) {
    GR_Text_DrawTransformed(S(args, 2), -1, -1, F(args, 0), F(args, 1), F(args, 3), F(args, 4), F(args, 5));
}

// The two integers at 3 and 4 push the transform values to 5 to 7. Reading them at the plain
// variant's positions would mix the two sets up.
KN_BUILTIN(F_DrawTextExtTransformed, 8) {
    GR_Text_DrawTransformed(S(args, 2), I(args, 3), I(args, 4), F(args, 0), F(args, 1), F(args, 5), F(args, 6),
                            F(args, 7));
}

// Colours take 3 to 6 and the final float is argument 7, which makes the eight declared arguments.
KN_BUILTIN(F_DrawTextColour, 8) {
    uint32_t c[4];
    Colours(args, 3, c);
    GR_Text_DrawColour(S(args, 2), -1, -1, c, F(args, 0), F(args, 1), F(args, 7));
}

// Same layout as draw_text_colour moved up by two: integers at 3 and 4, colours at 5 to 8, the
// final float at 9.
KN_BUILTIN(F_DrawTextExtColour, 10) {
    uint32_t c[4];
    Colours(args, 5, c);
    GR_Text_DrawColour(S(args, 2), I(args, 3), I(args, 4), c, F(args, 0), F(args, 1), F(args, 9));
}

// Transform values at 3 to 5 come before the colours at 6 to 9, and the final float is argument
// 10.
KN_BUILTIN(F_DrawTextTransformedColour, 11) {
    uint32_t c[4];
    Colours(args, 6, c);
    GR_Text_DrawTransformedColour(S(args, 2), -1, -1, c, F(args, 0), F(args, 1), F(args, 3), F(args, 4), F(args, 5),
                                  F(args, 10));
}

// The longest layout: integers at 3 and 4, transform values at 5 to 7, colours at 8 to 11 and the
// final float at 12. The declared count of 13 has to match the highest index plus one.
KN_BUILTIN(F_DrawTextExtTransformedColour, 13) {
    uint32_t c[4];
    Colours(args, 8, c);
    GR_Text_DrawTransformedColour(S(args, 2), I(args, 3), I(args, 4), c, F(args, 0), F(args, 1), F(args, 5),
                                  F(args, 6), F(args, 7), F(args, 12));
}

// Passes the same -1 pair as draw_text, so the measurement uses the same layout settings as the
// plain drawing call.
KN_BUILTIN(F_StringWidth, 1) { RValue_InitReal(&result, GR_Text_StringWidth(S(args, 0), -1, -1)); }
KN_BUILTIN(F_StringHeight, 1) { RValue_InitReal(&result, GR_Text_StringHeight(S(args, 0), -1, -1)); }
KN_BUILTIN(F_StringWidthExt, 3) {
    const char* s = S(args, 0);
    RValue_InitReal(&result, GR_Text_StringWidth(s, RoundedInt(args, 1), RoundedInt(args, 2)));
}
KN_BUILTIN(F_StringHeightExt, 3) {
    const char* s = S(args, 0);
    RValue_InitReal(&result, GR_Text_StringHeight(s, RoundedInt(args, 1), RoundedInt(args, 2)));
}

// ---- Font and alignment state -------------------------------------------------

KN_BUILTIN(F_DrawSetFont, 1) {
    // Uses a different limit and flags from FontRef and does no font lookup, so none of the "font
    // not found" messages in this group can come from here.
    GR_Text_SetFont(Arg_GetRef(args, 0, REFTYPE_FONT, 0, nullptr, true, false));
}
// Answers a typed font reference and not a bare number, in the form draw_set_font reads back.
KN_BUILTIN(F_DrawGetFont, 0) { RValue_InitRef(&result, REFTYPE_FONT, GR_Text_GetFont()); }
KN_BUILTIN(F_DrawSetHalign, 1) { GR_Text_SetHAlign(I(args, 0)); }
KN_BUILTIN(F_DrawGetHalign, 0) { RValue_InitReal(&result, GR_Text_GetHAlign()); }
KN_BUILTIN(F_DrawSetValign, 1) { GR_Text_SetVAlign(I(args, 0)); }
KN_BUILTIN(F_DrawGetValign, 0) { RValue_InitReal(&result, GR_Text_GetVAlign()); }

// ---- Font options and queries -------------------------------------------------

static const char kNoFontTexture[] = "trying to get texture from non-existing font";

KN_BUILTIN(F_FontGetTexture, 1) {
    CFontKN* f = FontOrRaise(args, 0, kNoFontTexture);
    // The texture value is an integer carried in a pointer-typed result. The texture builtins take
    // such handles back through Arg_GetNumberOrPtr.
    if (f) RValue_InitPtr(&result, reinterpret_cast<void*>(f->GetTexture()));
}

KN_BUILTIN(F_FontGetUvs, 1) {
    CFontKN* f = FontOrRaise(args, 0, kNoFontTexture);
    if (!f) return;
    // The computation gets room for eight values, but the script receives only the first four.
    // Shrinking the buffer to four could let the call write past its end.
    double v[8];
    TexturePageUVs_Compute(f->m_pageEntry, v);
    Array_MakeReals(&result, 4, v);
}

KN_BUILTIN(F_FontCacheGlyph, 2) {
    CFontKN* f = FontOrRaise(args, 0, kNoFontTexture);
    if (!f) return;
    const int cp = I(args, 1);
    // A negative code is refused before the cast, since -1 would turn into 4294967295.
    const FontGlyph* g = cp >= 0 ? f->GetGlyph(uint32_t(cp), 1) : nullptr;
    if (!g) return;
    Struct_InitPlain(&result);
    const TPageEntry* e = f->m_pageEntry;
    // Glyph positions count from the font's page entry, so the entry's corner is added to get a
    // place on the page: a glyph at 10 in an entry at 256 gives 266. Without an entry the glyph's
    // own position is used.
    result.pObj->AddReal("x", g->x + (e ? e->x : 0), kMember);
    result.pObj->AddReal("y", g->y + (e ? e->y : 0), kMember);
}

KN_BUILTIN(F_FontGetInfo, 1) {
    CFontKN* f = Font_Data(FontRef(args, 0));
    // An unknown font ends the call without a message, unlike in the other font queries, so
    // scripts can use this one as a test.
    if (!f) return;
    Struct_InitPlain(&result);
    ZQObjectBase* o = result.pObj;
    o->AddInt("ascenderOffset", f->m_ascenderOffset, kMember);
    o->AddInt("ascender", f->m_ascender, kMember);
    o->AddReal("size", f->m_size, kMember);
    o->AddInt("spriteIndex", f->m_sprite, kMember);
    // The page entry's texture wins, and the font's own id is used only when there is no entry.
    o->AddInt("texture", f->m_pageEntry ? f->m_pageEntry->texture : f->m_texture, kMember);
    o->AddString("name", f->GetName(), kMember);
    o->AddBool("bold", f->m_bold, kMember);
    o->AddBool("italic", f->m_italic, kMember);
    o->AddBool("freetype", f->IsFreeType(), kMember);
    o->AddInt("sdfSpread", f->GetSDFSpread(), kMember);
    o->AddBool("sdfEnabled", f->m_sdfEnabled, kMember);
    o->AddBool("effectsEnabled", f->m_effects.enabled, kMember);
    Font_GetEffectParams(f, Struct_NewChildStruct(o, "effectParams"));
    ZQObjectBase* glyphs = Struct_NewChildStruct(o, "glyphs");
    const TPageEntry* e = f->m_pageEntry;
    for (int i = 0; i < f->m_glyphCount; ++i) {
        const FontGlyph* g = f->m_glyphs[i];
        char name[8];
        // The encoder's return value is the number of bytes written, which is just where the
        // terminator belongs: U+00E9 takes two bytes, so the zero goes to name[2]. A UTF-8
        // character has at most four bytes, so eight are enough.
        name[UTF8_EncodeCharToBuffer(name, g->ch)] = 0;
        ZQObjectBase* s = Struct_NewChildStruct(glyphs, name);
        // For a font made from a sprite, the glyph struct gets a single field: "char", filled from
        // g->w and not from g->ch. The position, size and kerning fields are skipped.
        if (f->m_sprite >= 0) {
            s->AddInt("char", g->w, kMember);
            continue;
        }
        s->AddInt("char", g->ch, kMember);
        s->AddReal("x", g->x + (e ? e->x : 0), kMember);
        s->AddReal("y", g->y + (e ? e->y : 0), kMember);
        s->AddInt("w", g->w, kMember);
        s->AddInt("h", g->h, kMember);
        s->AddInt("shift", g->shift, kMember);
        s->AddInt("offset", g->offset, kMember);
        if (g->kerningCount > 0) {
            // Pairs are laid out flat, two numbers each, so three pairs give an array of six.
            // Glyphs without kerning get no "kerning" field at all.
            std::vector<double> k(size_t(g->kerningCount) * 2);
            for (int p = 0; p < g->kerningCount; ++p) {
                // The cast makes the first number of a pair unsigned, so a stored -1 comes out as
                // 65535. The second number keeps its sign.
                k[size_t(p) * 2] = uint16_t(g->Pairs()[p * 2]);
                k[size_t(p) * 2 + 1] = g->Pairs()[p * 2 + 1];
            }
            AddReals(s, "kerning", int(k.size()), k.data());
        }
    }
}

KN_BUILTIN(F_FontEnableSdf, 2) {
    CFontKN* f = FontOrRaise(args, 0, "font_enable_sdf() - font not found");
    if (!f) return;
    // Checked before the flag is touched, so a refused font keeps its current SDF setting.
    if (!f->IsFreeType()) {
        Error_Raise("font_enable_sdf() - SDF rendering mode can only be dynamically enabled\\disabled for freetype "
                    "fonts added using font_add()");
        return;
    }
    f->EnableSDF(Arg_GetBool(args, 1));
}

KN_BUILTIN(F_FontGetSdfEnabled, 1) {
    CFontKN* f = FontOrRaise(args, 0, "font_get_sdf_enabled() - font not found");
    if (f) RValue_InitBool(&result, f->m_sdfEnabled);
}

KN_BUILTIN(F_FontSdfSpread, 2) {
    CFontKN* f = FontOrRaise(args, 0, "font_sdf_spread() - font not found");
    if (!f) return;
    const int spread = I(args, 1);
    if (!f->IsFreeType()) {
        Error_Raise("font_sdf_spread() - SDF spread value can only be changed for freetype fonts added using "
                    "font_add()");
        return;
    }
    // Both 2 and 32 are accepted. A value outside is not clamped: it gives a console line in place
    // of an error, and the old spread stays in force.
    if (spread < 2 || spread > 32) {
        g_pConsole->Output("font_sdf_spread() - specified spread value %d out of range (must be between %d and %d)\n",
                           spread, 2, 32);
        return;
    }
    f->SetSDFSpread(spread);
}

KN_BUILTIN(F_FontGetSdfSpread, 1) {
    CFontKN* f = FontOrRaise(args, 0, "font_get_sdf_spread() - font not found");
    if (f) RValue_InitReal(&result, f->GetSDFSpread());
}

// Registered with two arguments; a third (the parameter struct) is read when
// the call passes it.
void F_FontEnableEffects(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    RValue_InitUndefined(&result);
    // Declared outside the if because args may point into it until the function ends.
    RValue padded[2];
    // A short call is copied into two padded slots so that args[0] and args[1] can be read. argc
    // keeps its original value, so the test for a third argument below cannot reach past the
    // padded pair.
    if (argc < 2) {
        Builtin_PadArgs(padded, 2, argc, args);
        args = padded;
    }
    CFontKN* f = Font_Data(I(args, 0));
    if (!f) {
        Error_Raise("font_enable_effects() - font not found");
        return;
    }
    // The switch is stored first and does not depend on the struct. Without a usable third
    // argument, the parameters set earlier stay as they were, also when effects are turned off.
    f->m_effects.enabled = Arg_GetBool(args, 1);
    if (argc >= 3 && args[2].Kind() == VALUE_OBJECT && args[2].pObj) Font_SetEffectParams(f, args[2].pObj);
}

// ---- Sprite and texture queries --------------------------------------------------

namespace {

// Wraps any subimage number into 0 to count - 1. The remainder keeps the sign of subimg in C++, so
// with four frames 5 gives 1, while -1 leaves -1 and is lifted to 3. An empty sprite gives 0 and
// avoids dividing by zero, so callers must still check that a frame exists.
int FrameOf(int subimg, int count) {
    if (count <= 0) return 0;
    int i = subimg % count;
    return i < 0 ? i + count : i;
}

}  // namespace

KN_BUILTIN(F_SpriteGetTexture, 2) {
    // Set up front so that each refusal below leaves -1, the value the texture builtins take for
    // no texture.
    RValue_InitPtr(&result, reinterpret_cast<void*>(intptr_t(-1)));
    const int index = Arg_GetRef(args, 0, REFTYPE_SPRITE, 0, nullptr, true, false);
    const int subimg = I(args, 1);
    CSprite* s = Sprite_Data(index);
    if (!s) {
        Error_Raise("Trying to get texture from non-existing sprite.");
        return;
    }
    if (s->m_type == SPRITE_VECTOR) {
        Error_Raise("sprite_get_texture: not supported for vector sprites");
        return;
    }
    if (s->m_type == SPRITE_SKELETON) {
        Error_Raise("sprite_get_texture: not supported for skeleton based sprites");
        return;
    }
    // A negative subimg wraps here, so -1 means the last frame. sprite_get_uvs first tries the
    // calling instance's image index instead.
    RValue_InitPtr(&result, reinterpret_cast<void*>(s->GetFrameTexture(FrameOf(subimg, s->m_frameCount))));
}

KN_BUILTIN(F_SpriteGetUvs, 2) {
    const int index = Arg_GetRef(args, 0, REFTYPE_SPRITE, 0, nullptr, true, false);
    int subimg = I(args, 1);
    CSprite* s = Sprite_Data(index);
    if (!s) {
        Error_Raise("Trying to get texture from non-existing sprite.");
        return;
    }
    if (s->m_type != SPRITE_BITMAP) {
        Error_Raise("sprite_get_uvs: not supported for vector sprites");
        return;
    }
    // With a calling instance, a negative subimg stands for its current image: an image index of
    // 2.7 gives frame 2. Without one the negative number goes on to FrameOf and wraps.
    if (subimg < 0 && self) {
        const double v = std::floor(double(self->GetImageIndex()));
        // NaN, infinity and values too large for int fall back to 0, because casting them would be
        // undefined.
        subimg = std::isfinite(v) && std::fabs(v) < 2147483647.0 ? int(v) : 0;
    }
    const int frame = FrameOf(subimg, s->m_frameCount);
    // FrameOf answers 0 for an empty sprite, so the count is tested again before indexing. A null
    // entry is passed on to TexturePageUVs.
    const TPageEntry* e = s->m_frameEntries && s->m_frameCount > 0 ? s->m_frameEntries[frame] : nullptr;
    TexturePageUVs(&result, e);
}

KN_BUILTIN(F_SpriteGetInfo, 1) {
    const int index = Arg_GetRef(args, 0, REFTYPE_SPRITE, Sprite_Count(), nullptr, false, false);
    CSprite* s = Sprite_Data(index);
    if (!s) return;
    Struct_InitPlain(&result);
    ZQObjectBase* o = result.pObj;
    o->AddInt("width", s->m_width, kMember);
    o->AddInt("height", s->m_height, kMember);
    o->AddInt("xoffset", s->m_originX, kMember);
    o->AddInt("yoffset", s->m_originY, kMember);
    o->AddBool("transparent", s->m_transparent, kMember);
    o->AddBool("smooth", s->m_smooth, kMember);
    o->AddBool("preload", s->m_preload, kMember);
    o->AddInt("type", s->m_type, kMember);
    o->AddReal("bbox_left", s->m_bbox[0], kMember);
    o->AddReal("bbox_top", s->m_bbox[1], kMember);
    o->AddReal("bbox_right", s->m_bbox[2], kMember);
    o->AddReal("bbox_bottom", s->m_bbox[3], kMember);
    o->AddString("name", s->m_name ? s->m_name : "", kMember);
    // A bitmap sprite whose first frame has no page entry reports zero subimages, whatever its
    // frame count.
    const bool firstMissing =
        s->m_type == SPRITE_BITMAP && s->m_frameCount > 0 && s->m_frameEntries && s->m_frameEntries[0] == nullptr;
    o->AddInt("num_subimages", firstMissing ? 0 : s->m_frameCount, kMember);
    // Sequence playback and messages stay unset until sequences exist.
    o->AddReal("frame_speed", 1, kMember);
    o->AddInt("frame_type", -1, kMember);
    // This flag and the next are read from one field, so at most one of them is true.
    o->AddBool("use_mask", s->m_collisionKind == SPRITE_COLLISION_PRECISE, kMember);
    o->AddBool("rotated_bounds", s->m_collisionKind == SPRITE_COLLISION_ROTATED, kMember);
    // The count comes from the runtime masks when the sprite owns its masks, otherwise from the
    // stored ones.
    o->AddInt("num_masks", s->m_masksOwned ? s->m_runtimeMaskCount : s->m_storedMaskCount, kMember);
    if (s->m_type == SPRITE_BITMAP) {
        ScriptArray* frames = Struct_NewChildArray(o, "frames", 0);
        for (int k = 0; k < s->m_frameCount && frames; ++k) {
            const TPageEntry* e = s->m_frameEntries ? s->m_frameEntries[k] : nullptr;
            ZQObjectBase* fr = AppendStruct(frames);
            // The struct is appended before this test, so a frame without an entry leaves an empty
            // struct and array positions keep matching frame numbers.
            if (!fr || !e) continue;
            fr->AddInt("x", e->x, kMember);
            fr->AddInt("y", e->y, kMember);
            fr->AddInt("w", e->width, kMember);
            fr->AddInt("h", e->height, kMember);
            fr->AddInt("x_offset", e->xOffset, kMember);
            fr->AddInt("y_offset", e->yOffset, kMember);
            fr->AddInt("crop_width", e->cropWidth, kMember);
            fr->AddInt("crop_height", e->cropHeight, kMember);
            fr->AddInt("original_width", e->untrimmedWidth, kMember);
            fr->AddInt("original_height", e->untrimmedHeight, kMember);
            // Reports the page index from the texture table, or the raw texture id when the table
            // has no such entry.
            const TextureTableEntry* page = GR_Texture_Find(e->texture);
            fr->AddInt("texture", page ? page->pageIndex : e->texture, kMember);
        }
    }
    // Undefined (absent) without a nine-slice; messages and frame_info wait
    // for sequences.
    if (s->m_nineSlice) o->AddObject("nineslice", s->m_nineSlice, kMember);
}

KN_BUILTIN(F_TextureGetUvs, 1) {
    const TPageEntry* e = nullptr;
    // The returned id is not needed. If the handle names nothing, e stays null and TexturePageUVs
    // receives that.
    Handle(args, 0, &e);
    TexturePageUVs(&result, e);
}

KN_BUILTIN(F_TextureGetWidth, 1) {
    RValue_InitReal(&result, GR_Texture_GetUVWidth(Arg_GetNumberOrPtr(args, 0)));
}

KN_BUILTIN(F_TextureGetHeight, 1) {
    RValue_InitReal(&result, GR_Texture_GetUVHeight(Arg_GetNumberOrPtr(args, 0)));
}

KN_BUILTIN(F_TexturePreload, 1) {
    const int id = Handle(args, 0, nullptr);
    // Handle answers -1 for anything that is not a live texture, so a stale handle is ignored
    // without an error.
    if (id >= 0) GR_Texture_Prefetch(id);
}

KN_BUILTIN(F_TextureSetPriority, 2) {
    const int id = Handle(args, 0, nullptr);
    (void)I(args, 1);
    if (id >= 0) GR_Texture_Get(id, false, true, false, true);
}

KN_BUILTIN(F_TextureGlobalScale, 1) {
    const int scale = I(args, 0);
    // A power of two has a single bit set, so 8 & 7 is 0 and passes, while 6 & 5 is 4 and fails.
    // The sign test must come first: 0 would pass the bit test, and subtracting 1 from the lowest
    // int overflows. On failure the old scale is kept.
    if (scale <= 0 || (scale & (scale - 1)) != 0) {
        Error_Raise("texture global scale needs to be a positive power of 2 integer (i.e. 1, 2, 4, 8....)");
        return;
    }
    g_TextureGlobalScale = scale;
}

namespace {
// Both spellings, color and colour, lead to the same handler, so the two rows must change
// together. A handler without a row cannot be called by name.
const BuiltinImpl kFunctionTextImpls[] = {
    {"sprite_get_uvs", F_SpriteGetUvs},
    {"font_get_uvs", F_FontGetUvs},
    {"font_get_info", F_FontGetInfo},
    {"font_cache_glyph", F_FontCacheGlyph},
    {"sprite_get_texture", F_SpriteGetTexture},
    {"sprite_get_info", F_SpriteGetInfo},
    {"font_get_texture", F_FontGetTexture},
    {"font_enable_sdf", F_FontEnableSdf},
    {"font_get_sdf_enabled", F_FontGetSdfEnabled},
    {"font_sdf_spread", F_FontSdfSpread},
    {"font_get_sdf_spread", F_FontGetSdfSpread},
    {"font_enable_effects", F_FontEnableEffects},
    {"texture_get_width", F_TextureGetWidth},
    {"texture_get_height", F_TextureGetHeight},
    {"texture_preload", F_TexturePreload},
    {"texture_set_priority", F_TextureSetPriority},
    {"texture_global_scale", F_TextureGlobalScale},
    {"texture_get_uvs", F_TextureGetUvs},
    {"draw_get_font", F_DrawGetFont},
    {"draw_set_font", F_DrawSetFont},
    {"draw_get_halign", F_DrawGetHalign},
    {"draw_set_halign", F_DrawSetHalign},
    {"draw_get_valign", F_DrawGetValign},
    {"draw_set_valign", F_DrawSetValign},
    {"string_width", F_StringWidth},
    {"string_height", F_StringHeight},
    {"string_width_ext", F_StringWidthExt},
    {"string_height_ext", F_StringHeightExt},
    {"draw_text", F_DrawText},
    {"draw_text_ext", F_DrawTextExt},
    {"draw_text_transformed", F_DrawTextTransformed},
    {"draw_text_ext_transformed", F_DrawTextExtTransformed},
    {"draw_text_color", F_DrawTextColour},
    {"draw_text_colour", F_DrawTextColour},
    {"draw_text_transformed_color", F_DrawTextTransformedColour},
    {"draw_text_transformed_colour", F_DrawTextTransformedColour},
    {"draw_text_ext_color", F_DrawTextExtColour},
    {"draw_text_ext_colour", F_DrawTextExtColour},
    {"draw_text_ext_transformed_color", F_DrawTextExtTransformedColour},
    {"draw_text_ext_transformed_colour", F_DrawTextExtTransformedColour},
};
}  // namespace

void Text_ProvideBuiltins() { Builtin_Provide(kFunctionTextImpls); }
