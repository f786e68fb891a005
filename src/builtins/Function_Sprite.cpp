// Script builtins over sprite resources: information getters, origin and box
// setters, sprites made from surfaces and image files, replacing, deleting,
// duplicating, assigning and merging sprites, PNG saves of frames, collision
// masks, playback speed and the cache-size names that do nothing here.
#include "builtins/Function_Sprite.h"

#include <cstring>

#include "core/Builtin_Handler.h"
#include "builtins/Function_Draw.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/TBitmap.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Load.h"
#include "sprite/Sprite_Main.h"

namespace {

// Reads argument i as a sprite: a reference of another kind raises (unless
// skipType) and answers -1; an index outside the table or an empty slot
// raises unless skipRange.
int SpriteArg(const RValue* args, int i, bool skipRange = false, bool skipType = false) {
    // The table size and slot array are fetched on each call, so the check follows sprites added
    // or deleted since the last one. Callers that skip the range error must cope with an index
    // that has no sprite, usually by testing what Sprite_Data returns.
    return Arg_GetRef(args, i, REFTYPE_SPRITE, Sprite_Count(), Sprite_SlotTable(), skipRange, skipType);
}

// Only a positive number counts as true, unlike plain C truth: 1 gives true, 0 and -1 both give
// false.
bool Flag(const RValue* args, int i) {
    return Arg_GetInt32(args, i) > 0;
}

void Real(RValue& result, double v) {
    RValue_InitReal(&result, v);
}

// The getters: the sprite's value, or `none` when there is no sprite.
template <typename Get>
void Getter(RValue& result, const RValue* args, bool skipRange, Get get) {
    // Written before the lookup, so -1 stands as the answer when Sprite_Data finds nothing, also
    // after SpriteArg has raised.
    Real(result, -1);
    CSprite* s = Sprite_Data(SpriteArg(args, 0, skipRange));
    // The cast to double lets integer and float fields share this one path.
    if (s != nullptr) Real(result, double(get(s)));
}

// Frame i's pixels: the sprite's own bitmap, else read back from its page
// (a new bitmap, returned through owned).
const CBitmap32* FrameBitmap(const CSprite* s, int frame, CBitmap32** owned) {
    *owned = nullptr;
    // Clearing owned before this test lets callers delete it whatever comes back. Sprites of other
    // types and frames outside 0 to m_frameCount - 1 give null, which callers must test.
    if (s->m_type != SPRITE_BITMAP || frame < 0 || frame >= s->m_frameCount) return nullptr;
    // m_bitmapCount is checked apart from m_frameCount, because a sprite may hold fewer bitmaps
    // than frames. Such a frame, or one whose bitmap is missing or invalid, falls through to the
    // read-back.
    if (frame < s->m_bitmapCount && s->m_bitmaps[frame] != nullptr && s->m_bitmaps[frame]->IsValid())
        return s->m_bitmaps[frame];
    *owned = s->GenerateBitmapDataForFrame(frame);
    return *owned;
}

// Reads five arguments in a row starting at first: sprite_add passes 1 and uses 1 to 5,
// sprite_replace passes 2 and uses 2 to 6. The precise setting does not come from the script; each
// caller fixes it.
SpriteLoadOptions FileOptions(const RValue* args, int first, bool precise) {
    SpriteLoadOptions o;
    o.frames = Arg_GetInt32(args, first);
    o.removeBackground = Flag(args, first + 1);
    o.smooth = Flag(args, first + 2);
    o.originX = Arg_GetInt32(args, first + 3);
    o.originY = Arg_GetInt32(args, first + 4);
    o.precise = precise;
    // Alpha is kept exactly when no background is removed; the surface builtins pass the same
    // pairing.
    o.keepAlpha = !o.removeBackground;
    return o;
}

}  // namespace

// The number given to KN_BUILTIN, here and below, equals the count of arguments the body reads;
// keep the two in step when adding one.
KN_BUILTIN(F_SpriteExists, 1) {
    // Both checks are skipped, since a test for existence has to answer 0 for a bad index instead
    // of raising.
    Real(result, Sprite_Exists(SpriteArg(args, 0, true, true)) ? 1 : 0);
}

KN_BUILTIN(F_SpriteGetName, 1) {
    const int index = SpriteArg(args, 0, true);
    RValue_InitString(&result, Sprite_GetName(index));
}

// A getter of one sprite field; skipRange silences the range error.
#define KN_SPRITE_GETTER(name, skipRange, field)                                          \
    KN_BUILTIN(name, 1) {                                                                 \
        Getter(result, args, skipRange, [](CSprite* s) { return s->field; });             \
    }

// Frame count and width answer -1 quietly for a bad index, while the getters below raise as well.
// The box is stored as left, top, right, bottom, so right reads m_bbox[2] and top reads m_bbox[1].
KN_SPRITE_GETTER(F_SpriteGetNumber, true, m_frameCount)
KN_SPRITE_GETTER(F_SpriteGetWidth, true, m_width)
KN_SPRITE_GETTER(F_SpriteGetHeight, false, m_height)
KN_SPRITE_GETTER(F_SpriteGetXoffset, false, m_originX)
KN_SPRITE_GETTER(F_SpriteGetYoffset, false, m_originY)
KN_SPRITE_GETTER(F_SpriteGetBboxMode, false, m_bboxMode)
KN_SPRITE_GETTER(F_SpriteGetBboxLeft, false, m_bbox[0])
KN_SPRITE_GETTER(F_SpriteGetBboxRight, false, m_bbox[2])
KN_SPRITE_GETTER(F_SpriteGetBboxTop, false, m_bbox[1])
KN_SPRITE_GETTER(F_SpriteGetBboxBottom, false, m_bbox[3])

KN_BUILTIN(F_SpriteCollisionMask, 9) {
    CSprite* s = Sprite_Data(SpriteArg(args, 0));
    // This comes before the type test, so a vector sprite without frames returns quietly instead
    // of raising.
    if (s == nullptr || s->m_frameCount == 0) return;
    if (s->m_type == SPRITE_VECTOR) {
        Error_Raise("sprite_collision_mask: not supported for vector sprites");
        return;
    }
    const bool separate = Flag(args, 1);
    const int mode = Arg_GetInt32(args, 2);
    const float box[4] = {Arg_GetFloat(args, 3), Arg_GetFloat(args, 4), Arg_GetFloat(args, 5),
                          Arg_GetFloat(args, 6)};
    const int kind = Arg_GetInt32(args, 7);
    int tolerance = Arg_GetInt32(args, 8);
    // The clamp matters because the value is shifted into the top byte of 32 bits. Without it 256
    // would lose its only set bit and become 0, and -1 would become 0xFF000000, the same as 255.
    // Within range, 128 gives 0x80000000.
    tolerance = tolerance < 0 ? 0 : (tolerance > 255 ? 255 : tolerance);
    // Every kind except the rectangle counts as precise, including numbers that match no known
    // shape.
    s->m_collisionKind = kind != MASK_SHAPE_RECTANGLE ? SPRITE_COLLISION_PRECISE : SPRITE_COLLISION_BOX;
    // The core compares whole pixels with the threshold in the alpha byte.
    s->SetCollisionMask(separate, mode, box, kind, uint32_t(tolerance) << 24);
}

// Texture caches are not kept on this runner: the names answer 0.
KN_BUILTIN(F_SpriteSetCacheSize, 0) {
    Real(result, 0);
}

KN_BUILTIN(F_SpriteSetOffset, 3) {
    const int index = SpriteArg(args, 0);
    CSprite* s = Sprite_Data(index);
    if (s == nullptr) return;
    s->m_originX = Arg_GetInt32(args, 1);
    s->m_originY = Arg_GetInt32(args, 2);
    // Runs after both coordinates are stored, so that the radius is worked out from the complete
    // new origin and not from a mix of old and new.
    s->ComputeMaxRadius();
    // Instances of this sprite have boxes that depend on it, so they are marked for recalculation
    // once the sprite is in its final state. The box setters below end the same way.
    Sprite_DirtyInstanceBBoxes(index);
}

KN_BUILTIN(F_SpriteSetBboxMode, 2) {
    const int index = SpriteArg(args, 0);
    CSprite* s = Sprite_Data(index);
    if (s == nullptr) return;
    s->SetBBoxMode(Arg_GetInt32(args, 1));
    Sprite_DirtyInstanceBBoxes(index);
}

KN_BUILTIN(F_SpriteSetBbox, 5) {
    const int index = SpriteArg(args, 0);
    CSprite* s = Sprite_Data(index);
    if (s == nullptr) return;
    s->SetManualBBox(Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3), Arg_GetFloat(args, 4));
    Sprite_DirtyInstanceBBoxes(index);
}

KN_BUILTIN(F_SpriteSetAlphaFromSprite, 2) {
    CSprite* dst = Sprite_Data(SpriteArg(args, 0));
    CSprite* src = Sprite_Data(SpriteArg(args, 1));
    // Both arguments are resolved before this test, so a bad second index raises even when the
    // first has no sprite.
    if (dst == nullptr || src == nullptr) return;
    if (dst->m_type == SPRITE_VECTOR) {
        Error_Raise("sprite_set_alpha_from_sprite: not supported with vector sprites - sprite to change is a "
                    "vector sprite");
        return;
    }
    if (src->m_type == SPRITE_VECTOR) {
        Error_Raise("sprite_set_alpha_from_sprite: not supported with vector sprites - sprite to derive "
                    "transparency from is a vector sprite");
        return;
    }
    // Skeleton sprites on either side end the call quietly, whereas vector sprites raise above.
    if (dst->m_type == SPRITE_SKELETON || src->m_type == SPRITE_SKELETON) return;
    dst->SetAlphaFromSprite(src);
}

KN_BUILTIN(F_SpriteAdd, 6) {
    const char* name = Arg_GetString(args, 0);
    const int index = Sprite_Add(name, FileOptions(args, 1, false));
    // The result is a typed sprite reference, not a plain real as in sprite_duplicate and
    // sprite_create_from_surface. Whatever index Sprite_Add returns is wrapped unchanged.
    RValue_InitRef(&result, REFTYPE_SPRITE, index);
}

KN_BUILTIN(F_SpriteAddExt, 5) {
    const char* name = Arg_GetString(args, 0);
    const int index = Sprite_AddExt(name, Arg_GetInt32(args, 1), Arg_GetInt32(args, 2), Arg_GetInt32(args, 3),
                                    Arg_GetBool(args, 4));
    RValue_InitRef(&result, REFTYPE_SPRITE, index);
}

KN_BUILTIN(F_SpriteCreateFromSurface, 9) {
    // The slot is taken and its index stored as the result before the surface is read. If the read
    // yields no bitmap, the script still receives this index and the sprite stays as
    // Sprite_AddEmpty left it.
    const int index = Sprite_AddEmpty();
    Real(result, index);
    // With no table to check against, the range test is skipped; the kind of the reference is
    // still checked.
    const int surface = Arg_GetRef(args, 0, REFTYPE_SURFACE, 0, nullptr, true, false);
    const int x = Arg_GetInt32(args, 1), y = Arg_GetInt32(args, 2);
    const int w = Arg_GetInt32(args, 3), h = Arg_GetInt32(args, 4);
    const bool removeBackground = Flag(args, 5), smooth = Flag(args, 6);
    const int ox = Arg_GetInt32(args, 7), oy = Arg_GetInt32(args, 8);
    TBitmap* bitmap = GR_Surface_Screenshot_Part(surface, x, y, w, h);
    CSprite* s = Sprite_Data(index);
    if (bitmap == nullptr || s == nullptr) {
        // Either of the two may be the missing one, so the bitmap is freed here too; deleting null
        // does nothing.
        delete bitmap;
        return;
    }
    s->SetFromBitmap(bitmap, true, removeBackground, smooth, false, ox, oy, !removeBackground);
    // Must match the slot, because sprite_add_from_surface later uses m_index to find the
    // instances to mark.
    s->m_index = index;
    delete bitmap;
}

KN_BUILTIN(F_SpriteAddFromSurface, 8) {
    CSprite* s = Sprite_Data(SpriteArg(args, 0));
    if (s == nullptr) return;
    if (s->m_type == SPRITE_VECTOR) {
        Error_Raise("sprite_add_from_surface: not supported with vector sprites");
        return;
    }
    // A frame can only be appended to a sprite that holds its own bitmaps, which one with pixels
    // only on a texture page does not. Skeleton sprites are refused here as well; vector sprites
    // were caught above with their own message.
    if (s->m_type != SPRITE_BITMAP || s->m_bitmaps == nullptr || s->m_bitmapCount <= 0) {
        Error_Raise("sprite_add_from_surface() requires the destination sprite to have been duplicated");
        return;
    }
    const int surface = Arg_GetRef(args, 1, REFTYPE_SURFACE, 0, nullptr, true, false);
    const int x = Arg_GetInt32(args, 2), y = Arg_GetInt32(args, 3);
    const int w = Arg_GetInt32(args, 4), h = Arg_GetInt32(args, 5);
    const bool removeBackground = Flag(args, 6), smooth = Flag(args, 7);
    TBitmap* bitmap = GR_Surface_Screenshot_Part(surface, x, y, w, h);
    // A failed surface read adds no frame and raises nothing.
    if (bitmap == nullptr) return;
    s->AddFrameFromBitmap(bitmap, removeBackground, smooth, !removeBackground);
    delete bitmap;
    Sprite_DirtyInstanceBBoxes(s->m_index);
}

KN_BUILTIN(F_SpriteReplace, 7) {
    // Three answers are possible: -1 for a refused index, 0 when the replacement fails, 1 when it
    // succeeds.
    Real(result, -1);
    // An empty slot is filled; only indices outside the table are refused.
    const int index = Arg_GetRef(args, 0, REFTYPE_SPRITE, Sprite_Count(), nullptr, false, false);
    // Execution goes on after an argument error, so this keeps a refused index from reaching
    // Sprite_Replace.
    if (index < 0 || index >= Sprite_Count()) return;
    const char* name = Arg_GetString(args, 1);
    Real(result, Sprite_Replace(index, name, FileOptions(args, 2, true)) ? 1 : 0);
}

KN_BUILTIN(F_SpriteDelete, 1) {
    Real(result, -1);
    const int index = SpriteArg(args, 0);
    // Keeps -1 for a sprite that does not exist, apart from the 0 of a failed delete.
    if (!Sprite_Exists(index)) return;
    Real(result, Sprite_Delete(index) ? 1 : 0);
}

KN_BUILTIN(F_SpriteDuplicate, 1) {
    Real(result, -1);
    const int index = SpriteArg(args, 0);
    CSprite* s = Sprite_Data(index);
    if (s == nullptr) return;
    if (s->m_type == SPRITE_SKELETON) {
        Error_Raise("sprite_duplicate: not supported for skeleton based sprites");
        return;
    }
    if (s->m_type == SPRITE_VECTOR) {
        Error_Raise("sprite_duplicate: not supported for vector sprites");
        return;
    }
    Real(result, Sprite_Duplicate(index));
}

namespace {

// The checks sprite_assign and sprite_merge share, in their order; false
// after the first one raised.
bool CheckPair(const CSprite* dst, const CSprite* src, const char* fn, const char* missing) {
    // Has to come first, since every later test reads through both pointers. The caller's text
    // goes through "%s" so that it is never taken as a format.
    if (dst == nullptr || src == nullptr) {
        Error_Raise("%s", missing);
        return false;
    }
    if (dst->m_type == SPRITE_VECTOR) {
        Error_Raise("%s: not supported for vector sprites - destination sprite is a vector sprite", fn);
        return false;
    }
    // Both sides are tested for vector before either is tested for skeleton. A skeleton
    // destination with a vector source is therefore reported as a vector source.
    if (src->m_type == SPRITE_VECTOR) {
        Error_Raise("%s: not supported for vector sprites - source sprite is a vector sprite", fn);
        return false;
    }
    if (dst->m_type == SPRITE_SKELETON) {
        Error_Raise("%s: not supported for skeleton based sprites - destination sprite is a skeleton sprite", fn);
        return false;
    }
    if (src->m_type == SPRITE_SKELETON) {
        Error_Raise("%s: not supported for skeleton based sprites - source sprite is a skeleton sprite", fn);
        return false;
    }
    return true;
}

}  // namespace

KN_BUILTIN(F_SpriteAssign, 2) {
    // The range error is skipped so that a missing sprite reaches CheckPair and gets its message
    // instead.
    const int dst = SpriteArg(args, 0, true), src = SpriteArg(args, 1, true);
    if (!CheckPair(Sprite_Data(dst), Sprite_Data(src), "sprite_assign", "Cannot assign to or from non-existing sprite"))
        return;
    if (!Sprite_AssignIndex(dst, src)) {
        Error_Raise("Error assigning a sprite.");
        return;
    }
    Sprite_DirtyInstanceBBoxes(dst);
}

KN_BUILTIN(F_SpriteMerge, 2) {
    const int dst = SpriteArg(args, 0, true), src = SpriteArg(args, 1, true);
    CSprite* d = Sprite_Data(dst);
    if (!CheckPair(d, Sprite_Data(src), "sprite_merge", "Cannot merge to or from non-existing sprite")) return;
    // Boxes are marked only if the merge reports success, and only for the destination, as the
    // source is just read from.
    if (d->AddFromSprite(Sprite_Data(src))) Sprite_DirtyInstanceBBoxes(dst);
}

KN_BUILTIN(F_SpriteSave, 3) {
    CSprite* s = Sprite_Data(SpriteArg(args, 0));
    const int frame = Arg_GetInt32(args, 1);
    const char* name = Arg_GetString(args, 2);
    if (s == nullptr) return;
    if (s->m_type == SPRITE_VECTOR) {
        Error_Raise("sprite_save: not supported for vector sprites");
        return;
    }
    CBitmap32* owned = nullptr;
    // A frame number out of range or a skeleton sprite gives null here and ends in the console
    // message, not in a raised error.
    const CBitmap32* bm = FrameBitmap(s, frame, &owned);
    if (bm == nullptr || !bm->IsValid()) {
        g_pConsole->Output("sprite_save() failed - no bitmap data available\n");
    } else {
        // Written at the bitmap's own size: it is what the pixels hold.
        Draw_SavePNG(name, bm->GetPixels(), bm->GetWidth(), bm->GetHeight());
    }
    // Frees only a bitmap made by the read-back; it is null when bm belongs to the sprite. It must
    // follow the save, as bm may be this same object.
    delete owned;
}

KN_BUILTIN(F_SpriteSaveStrip, 2) {
    CSprite* s = Sprite_Data(SpriteArg(args, 0));
    const char* name = Arg_GetString(args, 1);
    if (s == nullptr || name == nullptr) return;
    if (s->m_type == SPRITE_VECTOR) {
        Error_Raise("sprite_save_strip: not supported for vector sprites");
        return;
    }
    const int n = s->m_frameCount, w = s->m_width, h = s->m_height;
    if (n <= 0) return;
    // The strip may be at most 65536 pixels wide: 64 frames of 1024 just fit, 65 make 66560 and
    // are refused. Multiplying in 64 bits keeps a huge product from wrapping past the test, and
    // passing it means that w * n below fits an int.
    if (s->m_type != SPRITE_BITMAP || w <= 0 || h <= 0 || int64_t(w) * n > 16384 * 4) {
        g_pConsole->Output("sprite_save_strip() failed - Missing bitmap data\n");
        return;
    }
    CBitmap32 strip(w * n, h, 0);
    if (!strip.IsValid()) {
        g_pConsole->Output("sprite_save_strip() failed - Missing bitmap data\n");
        return;
    }
    uint8_t* out = strip.GetPixels();
    // Bytes in one row of the whole strip at 4 bytes a pixel: 3 frames of width 32 give 384.
    const size_t stride = size_t(w) * size_t(n) * 4;
    for (int i = 0; i < n; ++i) {
        CBitmap32* owned = nullptr;
        const CBitmap32* bm = FrameBitmap(s, i, &owned);
        // One unusable frame abandons the whole strip, and no file is written. The read-back may
        // exist yet be invalid, so it is freed before leaving.
        if (bm == nullptr || !bm->IsValid()) {
            delete owned;
            g_pConsole->Output("sprite_save_strip() failed - Missing bitmap data\n");
            return;
        }
        // A frame's bitmap may differ in size from the sprite. Taking the smaller size keeps a
        // wide one from spilling into the next frame's cell and a narrow one from being read past
        // its row.
        const int cw = bm->GetWidth() < w ? bm->GetWidth() : w;
        const int ch = bm->GetHeight() < h ? bm->GetHeight() : h;
        // Rows are copied one at a time because source and strip have different row lengths. With
        // 3 frames of width 32, row 1 of frame 2 starts at byte 384 + 2 * 32 * 4 = 640.
        for (int y = 0; y < ch; ++y)
            std::memcpy(out + size_t(y) * stride + size_t(i) * size_t(w) * 4,
                        bm->GetPixels() + size_t(y) * size_t(bm->GetWidth()) * 4, size_t(cw) * 4);
        delete owned;
    }
    Draw_SavePNG(name, out, w * n, h);
}

namespace {
// The sprite of the speed builtins; a missing one is reported on the console.
CSprite* SpeedSprite(const RValue* args) {
    // The range error is skipped, so a bad index is only reported on the console and the script
    // goes on. Callers must still test for null.
    const int index = SpriteArg(args, 0, true);
    CSprite* s = Sprite_Data(index);
    if (s == nullptr) g_pConsole->Output("Sprite id %d not found\n", index);
    return s;
}
}  // namespace

KN_BUILTIN(F_SpriteSetSpeed, 3) {
    CSprite* s = SpeedSprite(args);
    if (s == nullptr) return;
    s->m_playbackSpeed = Arg_GetFloat(args, 1);
    s->m_speedType = Arg_GetInt32(args, 2);
}

KN_BUILTIN(F_SpriteGetSpeed, 1) {
    // The answer for a missing sprite; a sprite whose speed was set to -1 reads the same.
    Real(result, -1);
    CSprite* s = SpeedSprite(args);
    if (s == nullptr) return;
    Real(result, s->m_playbackSpeed);
}

KN_BUILTIN(F_SpriteGetSpeedType, 1) {
    Real(result, -1);
    CSprite* s = SpeedSprite(args);
    if (s == nullptr) return;
    Real(result, s->m_speedType);
}

// Scripts reach a builtin through its name here, so a new function needs an entry as well as a
// body. One body may serve several names, as F_SpriteSetCacheSize does for four.
static const BuiltinImpl kFunctionSpriteImpls[] = {
    {"sprite_exists", F_SpriteExists},
    {"sprite_get_name", F_SpriteGetName},
    {"sprite_get_number", F_SpriteGetNumber},
    {"sprite_get_width", F_SpriteGetWidth},
    {"sprite_get_height", F_SpriteGetHeight},
    {"sprite_get_xoffset", F_SpriteGetXoffset},
    {"sprite_get_yoffset", F_SpriteGetYoffset},
    {"sprite_get_bbox_mode", F_SpriteGetBboxMode},
    {"sprite_get_bbox_left", F_SpriteGetBboxLeft},
    {"sprite_get_bbox_right", F_SpriteGetBboxRight},
    {"sprite_get_bbox_top", F_SpriteGetBboxTop},
    {"sprite_get_bbox_bottom", F_SpriteGetBboxBottom},
    {"sprite_collision_mask", F_SpriteCollisionMask},
    {"sprite_set_cache_size", F_SpriteSetCacheSize},
    {"sprite_set_cache_size_ext", F_SpriteSetCacheSize},
    {"font_set_cache_size", F_SpriteSetCacheSize},
    {"sprite_get_tpe", F_SpriteSetCacheSize},
    {"sprite_set_offset", F_SpriteSetOffset},
    {"sprite_set_bbox_mode", F_SpriteSetBboxMode},
    {"sprite_set_bbox", F_SpriteSetBbox},
    {"sprite_set_alpha_from_sprite", F_SpriteSetAlphaFromSprite},
    {"sprite_add", F_SpriteAdd},
    {"sprite_add_ext", F_SpriteAddExt},
    {"sprite_create_from_surface", F_SpriteCreateFromSurface},
    {"sprite_add_from_surface", F_SpriteAddFromSurface},
    {"sprite_replace", F_SpriteReplace},
    {"sprite_save_strip", F_SpriteSaveStrip},
    {"sprite_delete", F_SpriteDelete},
    {"sprite_duplicate", F_SpriteDuplicate},
    {"sprite_assign", F_SpriteAssign},
    {"sprite_merge", F_SpriteMerge},
    {"sprite_save", F_SpriteSave},
    {"sprite_set_speed", F_SpriteSetSpeed},
    {"sprite_get_speed_type", F_SpriteGetSpeedType},
    {"sprite_get_speed", F_SpriteGetSpeed},
};

void Sprite_ProvideBuiltins() {
    // The table goes in as a whole array without a count or end marker, so adding an entry needs
    // no change here.
    Builtin_Provide(kFunctionSpriteImpls);
}
