// Sprite and surface builtins: draw_self and the draw_sprite family (subimage
// rules and sprite-kind checks before the sprite draw cores), the surface
// life cycle and render targets, surfaces drawn as images, copies, single
// pixels read back from a surface or the screen, and PNG saves.
#include "builtins/Function_Draw.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Builtin_Handler.h"
#include "builtins/Function_Debug.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Globals.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_Window.h"
#include "graphics/RenderStateManager.h"
#include "instance/Instance.h"
#include "linux/Graphics_FunctionsM.h"
#include "linux/Support_FileConfined.h"
#include "linux/Support_FileM.h"
#include "room/Room_Class.h"
#include "room/Room_Draw.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"
#include "vm/VM_Vars.h"

namespace {

// The caller of a builtin may be an object that is not an instance. Null then switches off
// whatever depends on one, such as reading -1 as the current frame.
CInstance* AsInstance(CInstance* self) {
    return IsInstanceObject(self) ? self : nullptr;
}

// A frame given as a real: -1 (within the comparison epsilon) means the
// calling instance's own image index, fraction included.
float FrameReal(RValue* args, int i, CInstance* self) {
    // With an instance whose image index is 2.75, -1 gives 2.75. Without an instance, -1 is passed
    // on unchanged for the draw call to deal with.
    const float f = Arg_GetFloat(args, i);
    CInstance* inst = AsInstance(self);
    if (inst && std::fabs(double(f) + 1.0) < g_CompareEpsilon) return inst->GetImageIndex();
    return f;
}
// A frame given as an int: exactly -1 means the instance's image index,
// floored.
int FrameInt(RValue* args, int i, CInstance* self) {
    // The argument has already been converted to an integer, so an exact comparison is enough
    // here, where FrameReal needs the epsilon.
    const int f = Arg_GetInt32(args, i);
    CInstance* inst = AsInstance(self);
    if (f == -1 && inst) {
        const double v = std::floor(double(inst->GetImageIndex()));
        // Converting NaN, infinity or an out-of-range double to int is undefined in C++, so those
        // give frame 0. Ordinary values are floored: 2.75 gives 2 and -0.25 gives -1.
        return std::isfinite(v) && std::fabs(v) < 2147483647.0 ? int(v) : 0;
    }
    return f;
}

// Used by draw_sprite and draw_sprite_ext, which then rely on SpriteToDraw to test that the sprite
// exists.
int SpriteIndex(RValue* args, int i) { return Arg_GetRef(args, i, REFTYPE_SPRITE, 0, nullptr, true, false); }
// Used by the draws that go through SpriteFor. It passes the current sprite count along, and
// SpriteFor still checks existence afterwards.
int SpriteRef(RValue* args, int i) {
    return Arg_GetRef(args, i, REFTYPE_SPRITE, Sprite_Count(), nullptr, false, false);
}

// The sprite of an index for draw_sprite and draw_sprite_ext; null after the
// error.
CSprite* SpriteToDraw(int index) {
    // Error_Raise can return when errors are suppressed, so the null result is what actually stops
    // the caller from drawing.
    if (!Sprite_Exists(index)) {
        Error_Raise("Trying to draw non-existing sprite.");
        return nullptr;
    }
    CSprite* s = Sprite_Data(index);
    // The index is known but has no sprite data behind it, which is reported with a message of its
    // own.
    if (!s) Error_Raise("Unable to render sprite %d\n", index);
    return s;
}

// Selects which sprite kinds SpriteFor reports. kCheckBoth refuses skeleton and vector sprites;
// kCheckSkeleton reports skeletons only and lets vector sprites through.
enum KindCheck { kCheckBoth, kCheckSkeleton };
// The sprite to draw, or null after the error (in which case a suppressed
// error may still let the caller draw; see `drawAnyway`).
CSprite* SpriteFor(int index, bool needData, const char* name, KindCheck check, bool* drawAnyway) {
    *drawAnyway = false;
    if (!Sprite_Exists(index)) {
        Error_Raise("Trying to draw non-existing sprite.");
        return nullptr;
    }
    CSprite* s = Sprite_Data(index);
    if (!s) {
        // Missing data is an error only for the stretched and tiled draws, which pass needData as
        // true. The others end quietly without drawing.
        if (needData) Error_Raise("Unable to render sprite %d\n", index);
        return nullptr;
    }
    if (s->m_type == SPRITE_SKELETON) {
        Error_Raise("%s: not supported for skeleton based sprites", name);
        // The stretched and tiled functions carry on when the error returns.
        *drawAnyway = check == kCheckSkeleton;
        // The pointer carries the same answer as the flag: it is non-null just when drawing may go
        // on. That is why the callers test only the pointer.
        return *drawAnyway ? s : nullptr;
    }
    if (check == kCheckBoth && s->m_type == SPRITE_VECTOR) {
        // A vector sprite has no draw-anyway case, so the flag keeps the false it was given at the
        // top.
        Error_Raise("%s: not supported for vector sprites", name);
        return nullptr;
    }
    return s;
}

// Room size for the tiled functions; false outside any room.
bool RoomArea(float* w, float* h) {
    // The outputs stay unset on this path, so a caller must leave before using them.
    if (!g_CurrentRoom) return false;
    *w = float(g_CurrentRoom->width);
    *h = float(g_CurrentRoom->height);
    return true;
}

// Turns a script argument into a surface id. Callers that need a live surface still test it with
// SurfaceOrError or GR_Surface_Exists.
int SurfaceArg(RValue* args, int i) { return Arg_GetRefValidated(args, i, REFTYPE_SURFACE, nullptr, true, false); }

// Callers must honour a false result, because execution continues after a suppressed error.
bool SurfaceOrError(int id) {
    if (GR_Surface_Exists(id)) return true;
    Error_Raise("Trying to use non-existing surface.");
    return false;
}

// Rebuilds a 16-bit float (1 sign, 5 exponent, 10 mantissa bits) as a 32-bit one. The exponent
// bias goes from 15 to 127, hence the + 112, and the mantissa widens from 10 to 23 bits, hence the
// shift by 13. For 0x3C00 the exponent 15 becomes 127 and the mantissa is 0, giving 1.0.
float HalfToFloat(uint16_t h) {
    const uint32_t sign = uint32_t(h >> 15) << 31;
    int exp = (h >> 10) & 0x1F;
    uint32_t mant = h & 0x3FF;
    uint32_t bits;
    if (exp == 0) {
        // Zero keeps its sign, so 0x8000 becomes -0.0.
        if (mant == 0) {
            bits = sign;
        } else {
            // Subnormal halves are normal numbers as 32-bit floats, so the mantissa is shifted up
            // until its leading one reaches bit 10, lowering the exponent each time. For 0x0001
            // that takes ten shifts, exp ends at -9 and the stored exponent is 103, which is
            // 2^-24.
            exp = 1;
            while (!(mant & 0x400)) {
                mant <<= 1;
                --exp;
            }
            // The leading one is implied in the 32-bit format and must be removed, or it would
            // spill into the exponent bits.
            mant &= 0x3FF;
            bits = sign | uint32_t(exp + 112) << 23 | mant << 13;
        }
    } else if (exp == 31) {
        // Exponent 31 marks infinity or NaN. The mantissa is kept, so 0x7C00 gives infinity and a
        // NaN stays a NaN.
        bits = sign | 0x7F800000u | mant << 13;
    } else {
        bits = sign | uint32_t(exp + 112) << 23 | mant << 13;
    }
    float f;
    // Copying the bytes reinterprets the bits without breaking the aliasing rules, as a pointer
    // cast would.
    std::memcpy(&f, &bits, 4);
    return f;
}

// Low byte first: the bytes 0x34, 0x12 give 0x1234.
uint16_t Word16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
float Float32(const uint8_t* p) {
    float f;
    // The copy works at any alignment of p. It takes the bytes in the machine's own order, whereas
    // Word16 fixes the order itself.
    std::memcpy(&f, p, 4);
    return f;
}

// Number results keep their low 24 bits, arrays their first three elements.
void CutToColour(RValue& result) {
    if (result.Kind() == VALUE_REAL) {
        // Goes through a 64-bit integer so that the full unsigned 32-bit range survives before
        // masking: 4278190335 (0xFF0000FF) becomes 255.
        result.val = double(uint32_t(int64_t(result.val)) & 0xFFFFFF);
    } else if (result.Kind() == VALUE_ARRAY && result.pArray && result.pArray->length > 3) {
        // Four-element pixels lose their last element. The length test in the condition keeps a
        // shorter array from being extended to three.
        Array_SetLength(result.pArray, 3);
    }
}

}  // namespace

// Takes four bytes per pixel and returns true only once the whole file is written. The callers
// here ignore the result, so the console line below is the sign of a failed write.
bool Draw_SavePNG(const char* name, const uint8_t* pixels, int w, int h) {
    char path[4096];
    // The script's name is first mapped to a save path. If that fails, the function returns
    // without a console message.
    if (LoadSave_SavePath(path, sizeof path, name) != 0) return false;
    // Encoded in memory, then written in one piece beneath the save area.
    char* bytes = nullptr;
    // bytes and length are filled in by the memory stream and may be relied on only after it has
    // been flushed or closed.
    size_t length = 0;
    FILE* mem = open_memstream(&bytes, &length);
    bool ok = mem && GR_Image_WritePNG(mem, pixels, w, h);
    // The stream is closed even when encoding failed, and before bytes and length are used. A
    // failed close means the buffer may be incomplete, so it counts as a failure.
    if (mem && std::fclose(mem) != 0) ok = false;
    bool refused = false;
    // The && keeps a failed encode from reaching the disk. The refused flag separates a refused
    // write from an ordinary failure, and the message below is left out for it.
    ok = ok && Confined_WriteFile(path, bytes, length, &refused);
    // open_memstream allocates with malloc, so this buffer goes back through free and not KN_FREE.
    // If the stream never opened, the pointer is still null and free does nothing.
    std::free(bytes);
    if (!ok && !refused) g_pConsole->Output("Unable to write file %s\n", name);
    return ok;
}

// Turns one raw texel into a script value: a number for packed or integer formats, a four-element
// array for float formats. The old content of result is released first, so it may already hold a
// value. Only an unknown format returns -1; a null texel counts as success with the value 0.
int Pixel_ToValue(RValue* result, const uint8_t* texel, int format) {
    RValue_Release(result);
    RValue_InitReal(result, 0);
    if (!texel) return 0;
    switch (format) {
        case 6: {
            // Packs four bytes with the first one lowest: 1, 2, 3, 4 gives 0x04030201, or
            // 67305985. The casts come before the shifts because a byte of 128 or more shifted by
            // 24 would not fit a signed int.
            const uint32_t v = uint32_t(texel[0]) | uint32_t(texel[1]) << 8 | uint32_t(texel[2]) << 16 |
                               uint32_t(texel[3]) << 24;
            RValue_InitReal(result, double(v));
            return 0;
        }
        // A single half float, padded with zeros so that scripts get four elements as with the
        // four-channel float formats.
        case 9: {
            const double v[4] = {HalfToFloat(Word16(texel)), 0, 0, 0};
            Array_MakeReals(result, 4, v);
            return 0;
        }
        // The same shape as the previous case, with one 32-bit float as the source.
        case 10: {
            const double v[4] = {Float32(texel), 0, 0, 0};
            Array_MakeReals(result, 4, v);
            return 0;
        }
        case 11: {
            const uint16_t w = Word16(texel);
            // Bit position of each 4-bit channel, listed in the order of the output bytes. The top
            // nibble comes last and so lands in the highest byte.
            const int shifts[4] = {8, 4, 0, 12};
            uint32_t v = 0;
            for (int i = 0; i < 4; ++i) {
                // Spreads 0..15 over 0..255. For w = 0xF00F the first two channels are 0 and the
                // last two 255, so the result is 0xFFFF0000.
                uint32_t c = uint32_t(double((w >> shifts[i]) & 0xF) / 15.0 * 255.0);
                if (c > 255) c = 255;
                v |= c << (8 * i);
            }
            RValue_InitReal(result, double(v));
            return 0;
        }
        // One byte per texel, returned as its plain value 0..255 and not scaled to 0..1.
        case 12: RValue_InitReal(result, double(texel[0])); return 0;
        // One 16-bit word per texel, returned as 0..65535.
        case 13: RValue_InitReal(result, double(Word16(texel))); return 0;
        case 14: {
            double v[4];
            // Four half floats, two bytes apart, so the texel must supply 8 bytes.
            for (int i = 0; i < 4; ++i) v[i] = HalfToFloat(Word16(texel + 2 * i));
            Array_MakeReals(result, 4, v);
            return 0;
        }
        case 15: {
            double v[4];
            // Four 32-bit floats, four bytes apart, so the texel must supply 16 bytes.
            for (int i = 0; i < 4; ++i) v[i] = Float32(texel + 4 * i);
            Array_MakeReals(result, 4, v);
            return 0;
        }
        // The result keeps the 0 set at the top. The return value lets surface_getpixel_ext raise
        // an error, while draw_getpixel_ext simply answers 0.
        default: return -1;
    }
}

// ---- Sprites ------------------------------------------------------------------

KN_BUILTIN(F_DrawSelf, 0) {
    // draw_self needs a real instance, because the sprite, frame, position, scale, angle, blend
    // and alpha are all read from it.
    CInstance* inst = AsInstance(self);
    if (!inst) {
        Error_Raise("Trying to draw non-existing sprite.");
        return;
    }
    // No separate existence test is made here; a null result covers a missing sprite and gives the
    // same error.
    CSprite* s = Sprite_Data(inst->i_spriteindex);
    if (!s) {
        Error_Raise("Trying to draw non-existing sprite.");
        return;
    }
    // Published for the length of the Draw call so that code beneath it can tell which instance is
    // being drawn.
    g_DrawingInstance = inst;
    s->Draw(inst->i_imageblend, inst->GetImageIndex(), inst->i_x, inst->i_y, inst->i_imagescalex,
            inst->i_imagescaley, inst->i_imageangle, inst->i_imagealpha);
    // Reset to null and not to an earlier value, unlike in draw_sprite_ext.
    g_DrawingInstance = nullptr;
}

KN_BUILTIN(F_DrawSprite, 4) {
    // The frame is converted before the sprite index, which fixes the order in which bad arguments
    // are met. FrameReal keeps the fraction, so the draw receives 2.75 and not 2.
    const float frame = FrameReal(args, 1, self);
    const int index = SpriteIndex(args, 0);
    CSprite* s = SpriteToDraw(index);
    if (!s) return;
    // The position is converted only after the sprite has been found. g_DrawingInstance is left as
    // it is.
    s->DrawSimple(frame, Arg_GetFloat(args, 2), Arg_GetFloat(args, 3));
}

KN_BUILTIN(F_DrawSpriteExt, 9) {
    const float frame = FrameReal(args, 1, self);
    const int index = SpriteIndex(args, 0);
    CSprite* s = SpriteToDraw(index);
    if (!s) return;
    const float x = Arg_GetFloat(args, 2), y = Arg_GetFloat(args, 3), xs = Arg_GetFloat(args, 4),
                ys = Arg_GetFloat(args, 5), rot = Arg_GetFloat(args, 6), alpha = Arg_GetFloat(args, 8);
    const uint32_t colour = uint32_t(Arg_GetInt32(args, 7));
    // Saved because this builtin may run while another value is in force; it is put back after the
    // draw.
    CInstance* saved = g_DrawingInstance;
    CInstance* inst = AsInstance(self);
    // The caller is published only when it is drawing its own sprite. If its sprite index is 5 and
    // the script draws sprite 7, the value is null, so the draw is not tied to that instance.
    g_DrawingInstance = inst && inst->i_spriteindex == index ? inst : nullptr;
    s->Draw(colour, frame, x, y, xs, ys, rot, alpha);
    g_DrawingInstance = saved;
}

KN_BUILTIN(F_DrawSpritePos, 11) {
    // Needed only as an output for SpriteFor. The null test on the sprite already decides whether
    // to draw.
    bool anyway;
    CSprite* s = SpriteFor(SpriteRef(args, 0), false, "draw_sprite_pos", kCheckBoth, &anyway);
    if (!s) return;
    // The frame is taken as given. A -1 is not replaced by the caller's image index here, unlike
    // in the part, stretched and tiled draws.
    const int frame = Arg_GetInt32(args, 1);
    float p[8];
    // Script arguments 2 to 9 are the eight coordinates, in order; argument 10 is the alpha.
    for (int i = 0; i < 8; ++i) p[i] = Arg_GetFloat(args, 2 + i);
    s->DrawPos(frame, 0xFFFFFFFFu, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], Arg_GetFloat(args, 10));
}

KN_BUILTIN(F_DrawSpritePart, 8) {
    const int frame = FrameInt(args, 1, self);
    bool anyway;
    CSprite* s = SpriteFor(SpriteRef(args, 0), false, "draw_sprite_part", kCheckBoth, &anyway);
    if (!s) return;
    // The short form has no colour, scale or alpha arguments, so it uses white, a scale of 1 and
    // the current draw alpha.
    s->DrawPart(frame, 0xFFFFFF, Arg_GetFloat(args, 2), Arg_GetFloat(args, 3), Arg_GetFloat(args, 4),
                Arg_GetFloat(args, 5), Arg_GetFloat(args, 6), Arg_GetFloat(args, 7), 1.0f, 1.0f, GR_GetAlpha());
}

KN_BUILTIN(F_DrawSpritePartExt, 12) {
    const int frame = FrameInt(args, 1, self);
    bool anyway;
    CSprite* s = SpriteFor(SpriteRef(args, 0), false, "draw_sprite_part_ext", kCheckBoth, &anyway);
    if (!s) return;
    // The core takes the colour ahead of the geometry, so script argument 10 moves to second
    // place, while the alpha, argument 11, stays last.
    s->DrawPart(frame, uint32_t(Arg_GetInt32(args, 10)), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3),
                Arg_GetFloat(args, 4), Arg_GetFloat(args, 5), Arg_GetFloat(args, 6), Arg_GetFloat(args, 7),
                Arg_GetFloat(args, 8), Arg_GetFloat(args, 9), Arg_GetFloat(args, 11));
}

KN_BUILTIN(F_DrawSpriteGeneral, 16) {
    const int frame = FrameInt(args, 1, self);
    bool anyway;
    CSprite* s = SpriteFor(SpriteRef(args, 0), false, "draw_sprite_general", kCheckBoth, &anyway);
    if (!s) return;
    // The four colours are script arguments 11 to 14 but come first in the core's order. The
    // geometry, arguments 2 to 10, follows, and the alpha, argument 15, ends the list.
    s->DrawGeneral(frame, uint32_t(Arg_GetInt32(args, 11)), uint32_t(Arg_GetInt32(args, 12)),
                   uint32_t(Arg_GetInt32(args, 13)), uint32_t(Arg_GetInt32(args, 14)), Arg_GetFloat(args, 2),
                   Arg_GetFloat(args, 3), Arg_GetFloat(args, 4), Arg_GetFloat(args, 5), Arg_GetFloat(args, 6),
                   Arg_GetFloat(args, 7), Arg_GetFloat(args, 8), Arg_GetFloat(args, 9), Arg_GetFloat(args, 10),
                   Arg_GetFloat(args, 15));
}

KN_BUILTIN(F_DrawSpriteStretched, 6) {
    const int frame = FrameInt(args, 1, self);
    bool anyway;
    // Missing sprite data is an error here, and vector sprites are allowed, unlike in the part and
    // general draws.
    CSprite* s = SpriteFor(SpriteRef(args, 0), true, "draw_sprite_stretched", kCheckSkeleton, &anyway);
    if (!s) return;
    s->DrawStretched(frame, 0xFFFFFF, Arg_GetFloat(args, 2), Arg_GetFloat(args, 3), Arg_GetFloat(args, 4),
                     Arg_GetFloat(args, 5), GR_GetAlpha());
}

KN_BUILTIN(F_DrawSpriteStretchedExt, 8) {
    const int frame = FrameInt(args, 1, self);
    bool anyway;
    CSprite* s = SpriteFor(SpriteRef(args, 0), true, "draw_sprite_stretched_ext", kCheckSkeleton, &anyway);
    if (!s) return;
    // Colour and alpha come from arguments 6 and 7, where the short form uses white and the
    // current draw alpha.
    s->DrawStretched(frame, uint32_t(Arg_GetInt32(args, 6)), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3),
                     Arg_GetFloat(args, 4), Arg_GetFloat(args, 5), Arg_GetFloat(args, 7));
}

KN_BUILTIN(F_DrawSpriteTiled, 4) {
    float rw, rh;
    // Outside a room the call ends before any argument is converted, so even a bad sprite index
    // raises nothing.
    if (!RoomArea(&rw, &rh)) return;
    const int frame = FrameInt(args, 1, self);
    bool anyway;
    CSprite* s = SpriteFor(SpriteRef(args, 0), true, "draw_sprite_tiled", kCheckSkeleton, &anyway);
    if (!s) return;
    // The area to fill starts at 0, 0 and spans the room's width and height. The script's x and y
    // go to the core separately from that area.
    s->DrawTiled(frame, true, true, 0xFFFFFF, Arg_GetFloat(args, 2), Arg_GetFloat(args, 3), 1.0f, 1.0f, 0, 0, rw,
                 rh, GR_GetAlpha());
}

KN_BUILTIN(F_DrawSpriteTiledExt, 8) {
    float rw, rh;
    if (!RoomArea(&rw, &rh)) return;
    const int frame = FrameInt(args, 1, self);
    bool anyway;
    CSprite* s = SpriteFor(SpriteRef(args, 0), true, "draw_sprite_tiled_ext", kCheckSkeleton, &anyway);
    if (!s) return;
    // Differs from the short form only in taking colour, scale and alpha from the script; the area
    // is the room again.
    s->DrawTiled(frame, true, true, uint32_t(Arg_GetInt32(args, 6)), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3),
                 Arg_GetFloat(args, 4), Arg_GetFloat(args, 5), 0, 0, rw, rh, Arg_GetFloat(args, 7));
}

// ---- Surfaces -------------------------------------------------------------------

KN_BUILTIN(F_SurfaceCreate, 2) {
    const int w = Arg_GetInt32(args, 0), h = Arg_GetInt32(args, 1);
    // Zero and negative sizes stop here, so the size checks further down can assume positive
    // values.
    if (w <= 0 || h <= 0) {
        Error_Raise("Can't create a surface with either a width or height with a value less than or equal to zero");
        return;
    }
    // Format 6 applies when the script gives none. The registered count is 2, so the optional
    // third argument is detected through argc.
    int format = 6;
    if (argc >= 3) {
        format = Arg_GetInt32(args, 2);
        // Validity is tested before support, so an unknown number and a format the platform lacks
        // get different messages.
        if (!GR_Surface_IsValidFormat(format)) {
            Error_Raise("Surface can't be created with format %d\n", format);
            return;
        }
        if (!GR_Surface_IsFormatSupported(format)) {
            Error_Raise("Platform doesn't support surface created with format %d\n", format);
            return;
        }
    }
    // A size the device cannot make is refused before anything is allocated.
    int id = -1;
    // Before graphics are ready there is no device limit to ask for; 0 switches the per-side test
    // off and leaves only the area test.
    const int maxSide = g_GraphicsReady ? Graphics::GetMaxTextureSize() : 0;
    // The area limit is 2^28 pixels: 16384 x 16384 is exactly that and still passes. The 64-bit
    // casts keep the product from overflowing an int.
    const bool tooBig = (maxSide > 0 && (w > maxSide || h > maxSide)) || int64_t(w) * int64_t(h) > (int64_t(1) << 28);
    if (!tooBig) id = GR_Surface_Create(w, h, -1, format);
    if (id >= 0) Debug_QueueNotice(4, "Create %ix%i surface (id %i)", w, h, id);
    // A refused or failed creation raises no error here; the script receives a surface reference
    // with id -1, for which surface_exists answers false.
    RValue_InitRef(&result, REFTYPE_SURFACE, id);
}

KN_BUILTIN(F_SurfaceCreateExt, 0) {
    // Set before the error, so the script still gets -1 if the error is suppressed.
    RValue_InitReal(&result, -1);
    Error_Raise("surface_create_ext() not supported");
}

KN_BUILTIN(F_SurfaceFormatIsSupported, 1) {
    const int f = Arg_GetInt32(args, 0);
    // The && means support is asked about only for format numbers that are valid.
    RValue_InitBool(&result, GR_Surface_IsValidFormat(f) && GR_Surface_IsFormatSupported(f));
}

KN_BUILTIN(F_SurfaceGetFormat, 1) { RValue_InitReal(&result, GR_Surface_GetFormat(SurfaceArg(args, 0))); }

KN_BUILTIN(F_SurfaceResize, 3) {
    const int id = SurfaceArg(args, 0), w = Arg_GetInt32(args, 1), h = Arg_GetInt32(args, 2);
    // Each side must lie in 1..8192. This is a fixed range, tested before the id is looked at, and
    // not the device limit that surface_create asks for.
    if (w < 1 || w > 8192 || h < 1 || h > 8192) {
        Error_Raise("Invalid surface dimensions");
        return;
    }
    // The application surface is not resized here. The size is passed to the room code as a
    // request, so true means that the request was made, not that the surface already has the new
    // size.
    if (id == g_ApplicationSurface) {
        Room_RequestAppSurfaceSize(w, h);
        RValue_InitBool(&result, true);
        return;
    }
    if (!GR_Surface_Exists(id)) {
        Error_Raise("Surface does not exist");
        return;
    }
    // If the resize fails, nothing is written to the result and no notice is queued.
    if (GR_Surface_Resize(id, w, h)) {
        RValue_InitBool(&result, true);
        Debug_QueueNotice(4, "Resize surface to %ix%i (id %i)", w, h, id);
    }
}

KN_BUILTIN(F_SurfaceFree, 1) {
    const int id = SurfaceArg(args, 0);
    // Negative ids, such as the -1 from a failed creation, are ignored without an error.
    if (id < 0) return;
    // A surface on the target stack is still in use for rendering, so freeing it is refused until
    // surface_reset_target has taken it off.
    if (GR_Surface_IsOnStack(id)) {
        Error_Raise(
            "Surface in use via surface_set_target(). It can not be freed until it has been removed from the surface "
            "stack.");
        return;
    }
    GR_Surface_Free(id, false);
    Debug_QueueNotice(4, "Free surface (id %i)", id);
}

KN_BUILTIN(F_SurfaceExists, 1) {
    // The value is decoded by hand instead of through the argument helpers, so an unexpected kind
    // ends as id -1 and answers false.
    const RValue& v = args[0];
    int id = -1;
    switch (v.Kind()) {
        // A reference to another resource type must not match a surface that happens to have the
        // same index.
        case VALUE_REF: id = RValue_RefType(&v) == REFTYPE_SURFACE ? RValue_RefIndex(&v) : -1; break;
        // NaN, infinity and values beyond the int range cannot be converted and become -1. A
        // fraction is cut off, so 3.7 tests surface 3.
        case VALUE_REAL: id = std::isfinite(v.val) && std::fabs(v.val) < 2147483647.0 ? int(v.val) : -1; break;
        case VALUE_INT32: id = v.v32; break;
        // Without the range test 4294967296 would be cut to 0 and could match surface 0.
        case VALUE_INT64: id = v.v64 >= INT32_MIN && v.v64 <= INT32_MAX ? int(v.v64) : -1; break;
        case VALUE_BOOL: id = v.val != 0 ? 1 : 0; break;
        default: break;
    }
    RValue_InitBool(&result, id >= 0 && GR_Surface_Exists(id));
}

KN_BUILTIN(F_SurfaceGetWidth, 1) { RValue_InitReal(&result, GR_Surface_GetWidth(SurfaceArg(args, 0))); }
KN_BUILTIN(F_SurfaceGetHeight, 1) { RValue_InitReal(&result, GR_Surface_GetHeight(SurfaceArg(args, 0))); }
// The texture handle is returned as a 64-bit integer, while width and height are reals.
KN_BUILTIN(F_SurfaceGetTexture, 1) { RValue_InitInt64(&result, GR_Surface_GetTexture(SurfaceArg(args, 0))); }
// The plain form is the extended one with slot 0.
KN_BUILTIN(F_SurfaceSetTarget, 1) { RValue_InitBool(&result, GR_Surface_SetTarget(0, SurfaceArg(args, 0))); }
KN_BUILTIN(F_SurfaceSetTargetExt, 2) {
    const int slot = Arg_GetInt32(args, 0);
    const int id = SurfaceArg(args, 1);
    // Slots 0 to 3 are accepted. For any other the && stops before a target is set, and the script
    // gets false without an error.
    RValue_InitBool(&result, slot >= 0 && slot <= 3 && GR_Surface_SetTarget(slot, id));
}
KN_BUILTIN(F_SurfaceGetTarget, 0) { RValue_InitReal(&result, GR_Surface_GetTarget()); }
KN_BUILTIN(F_SurfaceGetTargetExt, 1) { RValue_InitReal(&result, GR_Surface_GetTargetExt(Arg_GetInt32(args, 0))); }
KN_BUILTIN(F_SurfaceResetTarget, 0) { RValue_InitBool(&result, GR_Surface_ResetTarget()); }
// The script speaks of disabling while the global records enabling, so the value is inverted here
// and again in the getter.
KN_BUILTIN(F_SurfaceDepthDisable, 1) { g_SurfaceDepthEnabled = !Arg_GetBool(args, 0); }
KN_BUILTIN(F_SurfaceGetDepthDisable, 0) { RValue_InitBool(&result, !g_SurfaceDepthEnabled); }

// The texel at (x, y); outside the surface (or without a read-back) 0.
KN_BUILTIN(F_SurfaceGetPixelExt, 3) {
    // Set first so that each early return below answers 0.
    RValue_InitReal(&result, 0);
    const int id = SurfaceArg(args, 0);
    if (!SurfaceOrError(id)) return;
    const int x = Arg_GetInt32(args, 1), y = Arg_GetInt32(args, 2);
    // Valid coordinates run from 0 to size - 1: on a surface 64 wide, x = 63 is read and x = 64
    // answers 0.
    if (x < 0 || y < 0 || x >= GR_Surface_GetWidth(id) || y >= GR_Surface_GetHeight(id)) return;
    CDeviceTexture* tex = GR_Texture_GetDeviceTexture(GR_Surface_GetTexture(id));
    if (!tex) return;
    uint8_t* px = Graphics::ReadSurfacePixels(tex, x, y, 1, 1);
    if (!px) return;
    if (Pixel_ToValue(&result, px, tex->format) < 0)
        Error_Raise("F_SurfaceGetPixelExt trying to get pixel from surface with unsupported format %s",
                    GR_Surface_GetFormatName(tex->format));
    // The read-back buffer has to be released here, after the conversion has copied what it needs.
    KN_FREE(px);
}

KN_BUILTIN(F_SurfaceGetPixel, 3) {
    // Runs the extended version with the same arguments and then trims its answer, so errors and
    // bounds behave the same in both.
    F_SurfaceGetPixelExt(result, self, other, argc, args);
    CutToColour(result);
}

namespace {
// Shared by surface_save and surface_save_part. With part set, the rectangle comes from arguments
// 2 to 5; otherwise it is the whole surface. The who text only names the caller in the format
// error.
void SaveSurface(RValue* args, bool part, const char* who) {
    const int id = SurfaceArg(args, 0);
    const char* name = Arg_GetString(args, 1);
    int x = 0, y = 0, w = 0, h = 0;
    if (part) {
        x = Arg_GetInt32(args, 2);
        y = Arg_GetInt32(args, 3);
        w = Arg_GetInt32(args, 4);
        h = Arg_GetInt32(args, 5);
    }
    if (!SurfaceOrError(id)) return;
    CDeviceTexture* tex = GR_Texture_GetDeviceTexture(GR_Surface_GetTexture(id));
    if (!tex) return;
    // The PNG path takes four bytes per pixel, so only format 6 is accepted; other formats are
    // reported and not converted.
    if (tex->format != 6) {
        Error_Raise("%s: surface format is %s but must be %s", who, GR_Surface_GetFormatName(tex->format),
                    GR_Surface_GetFormatName(6));
        return;
    }
    // The full size is asked for only here, after the surface is known to exist.
    if (!part) {
        w = GR_Surface_GetWidth(id);
        h = GR_Surface_GetHeight(id);
    }
    if (w <= 0 || h <= 0) return;
    uint8_t* px = Graphics::ReadSurfacePixels(tex, x, y, w, h);
    if (!px) return;
    Draw_SavePNG(name, px, w, h);
    KN_FREE(px);
}

// Reads a window rectangle, makes it opaque and saves it.
void SaveScreenRect(const char* name, int x, int y, int w, int h, const char* who) {
    // Starts as 6 and is passed by address, so the read can report the format it delivered; that
    // is why it is tested afterwards.
    int format = 6;
    uint8_t* px = Graphics::ReadScreenPixels(x, y, w, h, &format);
    if (!px) return;
    if (format != 6) {
        Error_Raise("%s trying to save screen from surface with unsupported format %s", who,
                    GR_Surface_GetFormatName(format));
        KN_FREE(px);
        return;
    }
    const size_t n = size_t(w) * size_t(h);
    // Byte 3 of each four-byte pixel is its alpha. The loop relies on w and h being positive,
    // which both callers make sure of.
    for (size_t i = 0; i < n; ++i) px[4 * i + 3] = 255;
    Draw_SavePNG(name, px, w, h);
    KN_FREE(px);
}

// The window's back-buffer size.
void WindowSize(int* w, int* h) {
    *w = GR_Device_GetWidth();
    *h = GR_Device_GetHeight();
}
}  // namespace

KN_BUILTIN(F_SurfaceSave, 2) { SaveSurface(args, false, "F_SurfaceSave"); }
KN_BUILTIN(F_SurfaceSavePart, 6) { SaveSurface(args, true, "F_SurfaceSavePart"); }

KN_BUILTIN(F_ScreenSave, 1) {
    const char* name = Arg_GetString(args, 0);
    int l, t, r, b;
    GR_AppSurface_GetRect(&l, &t, &r, &b);
    // The rectangle is given by its edges, so the width is r - l: edges 160 and 1120 give 960. An
    // empty one saves nothing.
    if (r <= l || b <= t) return;
    SaveScreenRect(name, l, t, r - l, b - t, "screen_save()");
}

KN_BUILTIN(F_ScreenSavePart, 5) {
    const char* name = Arg_GetString(args, 0);
    int x = Arg_GetInt32(args, 1), y = Arg_GetInt32(args, 2), w = Arg_GetInt32(args, 3), h = Arg_GetInt32(args, 4);
    // Clips at the left edge by shortening the width before moving x: x = -10 with w = 50 becomes
    // x = 0 with w = 40. Doing it in the other order would lose the amount to subtract.
    if (x < 0) {
        w += x;
        x = 0;
    }
    if (y < 0) {
        h += y;
        y = 0;
    }
    int ww, wh;
    WindowSize(&ww, &wh);
    // Clips at the right edge: in a window 640 wide, x = 600 with w = 100 leaves w = 40. A start
    // beyond the edge gives zero or less, which the test below catches.
    if (w > ww - x) w = ww - x;
    if (h > wh - y) h = wh - y;
    if (w < 1 || h < 1) return;
    SaveScreenRect(name, x, y, w, h, "screen_save_part()");
}

KN_BUILTIN(F_DrawGetPixelExt, 2) {
    RValue_InitReal(&result, 0);
    const float rx = Arg_GetFloat(args, 0), ry = Arg_GetFloat(args, 1);
    int wx = 0, wy = 0;
    // The script gives room coordinates, so they are mapped through the current view to a window
    // pixel before reading.
    GR_Window_RoomToWindow(uint32_t(g_ViewCurrent), rx, ry, &wx, &wy);
    int ww, wh;
    WindowSize(&ww, &wh);
    // A room position that falls outside the back buffer answers the 0 set at the top.
    if (wx < 0 || wy < 0 || wx >= ww || wy >= wh) return;
    int format = 6;
    uint8_t* px = Graphics::ReadScreenPixels(wx, wy, 1, 1, &format);
    if (!px) return;
    // The return code is not used: an unsupported format leaves 0 in the result and raises no
    // error here.
    Pixel_ToValue(&result, px, format);
    KN_FREE(px);
}

KN_BUILTIN(F_DrawGetPixel, 2) {
    F_DrawGetPixelExt(result, self, other, argc, args);
    // Keeps the low 24 bits of a number, or the first three elements of an array, as
    // surface_getpixel does.
    CutToColour(result);
}

namespace {
void CopySurface(RValue* args, bool part) {
    const int dest = SurfaceArg(args, 0);
    const int x = Arg_GetInt32(args, 1), y = Arg_GetInt32(args, 2);
    const int src = SurfaceArg(args, 3);
    // Both ids are checked before any render state changes, so this error path has nothing to
    // undo.
    if (!GR_Surface_Exists(dest) || !GR_Surface_Exists(src)) {
        Error_Raise("Trying to use non-existing surface.");
        return;
    }
    // The whole source is the default; the part form replaces all four values with arguments 4 to
    // 7.
    int xs = 0, ys = 0, ws = GR_Surface_GetWidth(src), hs = GR_Surface_GetHeight(src);
    if (part) {
        xs = Arg_GetInt32(args, 4);
        ys = Arg_GetInt32(args, 5);
        ws = Arg_GetInt32(args, 6);
        hs = Arg_GetInt32(args, 7);
    }
    // Must come before PushState: if the target cannot be set, the function leaves with the state
    // stack and target stack untouched.
    if (!GR_Surface_SetTarget(0, dest)) return;
    // From here to the end there must be no early return, because the pushed state and the target
    // both have to be taken back.
    g_States.PushState();
    g_States.SetRenderState(12, 0);
    g_States.SetRenderState(1, 0);
    CDeviceTexture* dt = GR_Texture_GetDeviceTexture(GR_Surface_GetTexture(dest));
    CDeviceTexture* st = GR_Texture_GetDeviceTexture(GR_Surface_GetTexture(src));
    // An empty or negative size, or a missing texture, skips only the copy; the clean-up below
    // still runs.
    if (dt && st && ws > 0 && hs > 0) Graphics::BlitSurface(dt, x, y, st, xs, ys, ws, hs);
    g_States.PopState(false);
    // Undone in reverse order: render state first, then the target.
    GR_Surface_ResetTarget();
}
}  // namespace

KN_BUILTIN(F_SurfaceCopy, 4) { CopySurface(args, false); }
KN_BUILTIN(F_SurfaceCopyPart, 8) { CopySurface(args, true); }

// ---- Surfaces drawn as images -----------------------------------------------------

KN_BUILTIN(F_DrawSurface, 3) {
    const int id = SurfaceArg(args, 0);
    const float x = Arg_GetFloat(args, 1), y = Arg_GetFloat(args, 2);
    // All arguments are converted before the surface is tested, a pattern the other surface draws
    // share.
    if (SurfaceOrError(id)) GR_Surface_Draw(id, x, y);
}
KN_BUILTIN(F_DrawSurfaceExt, 8) {
    const int id = SurfaceArg(args, 0);
    float f[5];
    // Arguments 1 to 5 fill f in order. The colour, argument 6, is passed ahead of them in the
    // core's parameter order.
    for (int i = 0; i < 5; ++i) f[i] = Arg_GetFloat(args, 1 + i);
    const uint32_t colour = uint32_t(Arg_GetInt32(args, 6));
    const float alpha = Arg_GetFloat(args, 7);
    if (SurfaceOrError(id)) GR_Surface_DrawExt(id, colour, f[0], f[1], f[2], f[3], f[4], alpha);
}
KN_BUILTIN(F_DrawSurfaceStretched, 5) {
    const int id = SurfaceArg(args, 0);
    float f[4];
    for (int i = 0; i < 4; ++i) f[i] = Arg_GetFloat(args, 1 + i);
    // Without colour and alpha arguments the draw uses white and the current draw alpha.
    if (SurfaceOrError(id)) GR_Surface_DrawStretched(id, 0xFFFFFF, f[0], f[1], f[2], f[3], GR_GetAlpha());
}
KN_BUILTIN(F_DrawSurfaceStretchedExt, 7) {
    const int id = SurfaceArg(args, 0);
    float f[4];
    for (int i = 0; i < 4; ++i) f[i] = Arg_GetFloat(args, 1 + i);
    const uint32_t colour = uint32_t(Arg_GetInt32(args, 5));
    const float alpha = Arg_GetFloat(args, 6);
    if (SurfaceOrError(id)) GR_Surface_DrawStretched(id, colour, f[0], f[1], f[2], f[3], alpha);
}
KN_BUILTIN(F_DrawSurfacePart, 7) {
    const int id = SurfaceArg(args, 0);
    float f[6];
    for (int i = 0; i < 6; ++i) f[i] = Arg_GetFloat(args, 1 + i);
    if (SurfaceOrError(id))
        GR_Surface_DrawPart(id, 0xFFFFFF, f[0], f[1], f[2], f[3], f[4], f[5], 1.0f, 1.0f, GR_GetAlpha());
}
KN_BUILTIN(F_DrawSurfacePartExt, 11) {
    const int id = SurfaceArg(args, 0);
    float f[8];
    for (int i = 0; i < 8; ++i) f[i] = Arg_GetFloat(args, 1 + i);
    const uint32_t colour = uint32_t(Arg_GetInt32(args, 9));
    const float alpha = Arg_GetFloat(args, 10);
    // The same core call as draw_surface_part, with the scale in f[6] and f[7] and the colour and
    // alpha taken from the script.
    if (SurfaceOrError(id)) GR_Surface_DrawPart(id, colour, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], alpha);
}
KN_BUILTIN(F_DrawSurfaceGeneral, 15) {
    const int id = SurfaceArg(args, 0);
    float f[9];
    for (int i = 0; i < 9; ++i) f[i] = Arg_GetFloat(args, 1 + i);
    uint32_t c[4];
    // The four colours are arguments 10 to 13. They follow the nine floats in the script call but
    // go ahead of them in the core call.
    for (int i = 0; i < 4; ++i) c[i] = uint32_t(Arg_GetInt32(args, 10 + i));
    const float alpha = Arg_GetFloat(args, 14);
    if (SurfaceOrError(id))
        GR_Surface_DrawGeneral(id, c[0], c[1], c[2], c[3], f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8],
                               alpha);
}
KN_BUILTIN(F_DrawSurfaceTiled, 3) {
    float rw, rh;
    // Outside a room this returns before the id is read, so a missing surface raises no error
    // there.
    if (!RoomArea(&rw, &rh)) return;
    const int id = SurfaceArg(args, 0);
    const float x = Arg_GetFloat(args, 1), y = Arg_GetFloat(args, 2);
    if (SurfaceOrError(id)) GR_Surface_DrawTiled(id, true, true, 0xFFFFFF, x, y, 1.0f, 1.0f, 0, 0, rw, rh, GR_GetAlpha());
}
KN_BUILTIN(F_DrawSurfaceTiledExt, 7) {
    float rw, rh;
    if (!RoomArea(&rw, &rh)) return;
    const int id = SurfaceArg(args, 0);
    float f[4];
    for (int i = 0; i < 4; ++i) f[i] = Arg_GetFloat(args, 1 + i);
    const uint32_t colour = uint32_t(Arg_GetInt32(args, 5));
    const float alpha = Arg_GetFloat(args, 6);
    // f[0] and f[1] are the position, f[2] and f[3] the scale; the area filled is again the whole
    // room.
    if (SurfaceOrError(id)) GR_Surface_DrawTiled(id, true, true, colour, f[0], f[1], f[2], f[3], 0, 0, rw, rh, alpha);
}

// The script names for this group. Each shared helper above (SaveSurface, CopySurface) appears
// through two small builtins, one for the whole surface and one for a part, so both need their own
// row.
static const BuiltinImpl kFunctionDrawImpls[] = {
    {"draw_self", F_DrawSelf},
    {"draw_sprite", F_DrawSprite},
    {"draw_sprite_ext", F_DrawSpriteExt},
    {"draw_sprite_pos", F_DrawSpritePos},
    {"draw_sprite_part", F_DrawSpritePart},
    {"draw_sprite_part_ext", F_DrawSpritePartExt},
    {"draw_sprite_general", F_DrawSpriteGeneral},
    {"draw_sprite_stretched", F_DrawSpriteStretched},
    {"draw_sprite_stretched_ext", F_DrawSpriteStretchedExt},
    {"draw_sprite_tiled", F_DrawSpriteTiled},
    {"draw_sprite_tiled_ext", F_DrawSpriteTiledExt},
    {"surface_create", F_SurfaceCreate},
    {"surface_create_ext", F_SurfaceCreateExt},
    {"surface_format_is_supported", F_SurfaceFormatIsSupported},
    {"surface_get_format", F_SurfaceGetFormat},
    {"surface_resize", F_SurfaceResize},
    {"surface_free", F_SurfaceFree},
    {"surface_exists", F_SurfaceExists},
    {"surface_get_width", F_SurfaceGetWidth},
    {"surface_get_height", F_SurfaceGetHeight},
    {"surface_get_texture", F_SurfaceGetTexture},
    {"surface_set_target", F_SurfaceSetTarget},
    {"surface_set_target_ext", F_SurfaceSetTargetExt},
    {"surface_get_target", F_SurfaceGetTarget},
    {"surface_get_target_ext", F_SurfaceGetTargetExt},
    {"surface_reset_target", F_SurfaceResetTarget},
    {"surface_depth_disable", F_SurfaceDepthDisable},
    {"surface_get_depth_disable", F_SurfaceGetDepthDisable},
    {"surface_getpixel", F_SurfaceGetPixel},
    {"surface_getpixel_ext", F_SurfaceGetPixelExt},
    {"surface_save", F_SurfaceSave},
    {"surface_save_part", F_SurfaceSavePart},
    {"surface_copy", F_SurfaceCopy},
    {"surface_copy_part", F_SurfaceCopyPart},
    {"draw_surface", F_DrawSurface},
    {"draw_surface_ext", F_DrawSurfaceExt},
    {"draw_surface_stretched", F_DrawSurfaceStretched},
    {"draw_surface_stretched_ext", F_DrawSurfaceStretchedExt},
    {"draw_surface_part", F_DrawSurfacePart},
    {"draw_surface_part_ext", F_DrawSurfacePartExt},
    {"draw_surface_general", F_DrawSurfaceGeneral},
    {"draw_surface_tiled", F_DrawSurfaceTiled},
    {"draw_surface_tiled_ext", F_DrawSurfaceTiledExt},
    {"screen_save", F_ScreenSave},
    {"screen_save_part", F_ScreenSavePart},
    {"draw_getpixel", F_DrawGetPixel},
    {"draw_getpixel_ext", F_DrawGetPixelExt},
};

// Passes the table on as a whole; a function without a row in it cannot be reached by name from
// this group.
void Draw_ProvideBuiltins() { Builtin_Provide(kFunctionDrawImpls); }
