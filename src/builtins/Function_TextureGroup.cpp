// Texture-group and prefetch builtins: uploading and dropping the textures of
// sprites, single textures and texture groups, loading and unloading dynamic
// groups, their status and lists, the loader's mode and the texture debug
// messages. The loader itself is TextureLoadManager (graphics).
#include "builtins/Function_TextureGroup.h"

#include <vector>

#include "core/Builtin_Handler.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/Mutex.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/TextureLoadManager.h"
#include "linux/Graphics_FunctionsM.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"

namespace {

// Moves textures on and off the graphics device at a script's request, one at a time, by sprite or
// by whole group, and reports on the groups. Sprites are broken down into the texture ids of their
// frames, and groups into their id lists; both end in PrefetchId or FlushId, which touch a texture
// only if its table entry passes Usable. Groups are found by name through the shared
// TextureLoadManager, which also does the loading, unloading and cancelling. The status handlers
// mostly preset -1 and change it only on success, and unknown names usually give a console line
// and not a script error.
bool IsString(const RValue* v) { return (v->kind & KIND_MASK) == VALUE_STRING; }

int SpriteRef(RValue* args, int i) { return Arg_GetRef(args, i, REFTYPE_SPRITE, Sprite_Count(), nullptr, false, false); }
// Reads a single value, such as an array cell, by treating its address as an argument list of one.
// The lookup settings must stay equal to those of SpriteRef so both forms accept the same
// references.
int SpriteRefValue(RValue* v) { return Arg_GetRef(v, 0, REFTYPE_SPRITE, Sprite_Count(), nullptr, false, false); }

// The texture id a frame's texture reference names (-1 none).
int FrameTextureId(const CSprite* s, int frame) {
    return GR_Texture_ResolveReference(s->GetFrameTexture(frame), nullptr);
}

// The common gate before a texture is uploaded, dropped or asked for its flags. It accepts null,
// so lookup results can be passed straight in, and it turns away borrowed entries as well as those
// without a texture object.
bool Usable(const TextureTableEntry* e) { return e && !e->borrowed && e->texture; }

// Uploads one texture as prefetching does; answers whether it uploaded.
bool PrefetchId(int id) {
    // The lookup may give nothing usable, for instance for id -1, so the entry is tested before
    // its texture is touched.
    TextureTableEntry* e = GR_Texture_Get(id, false, false, false, true);
    if (!Usable(e)) return false;
    Graphics::PrefetchTexture(e->texture);
    return true;
}

void FlushId(int id) {
    // Uses the plain table lookup where PrefetchId uses GR_Texture_Get. An id with no usable
    // texture is passed over without a message.
    TextureTableEntry* e = GR_Texture_Find(id);
    if (Usable(e)) Graphics::FlushTexture(e->texture);
}

// Kept apart because callers treat them differently: a list stops at Vector or Skeleton but goes
// on after Missing.
enum class SpriteOutcome { Missing, Vector, Skeleton, Bitmap };

// One sprite of the prefetch or flush builtins; `who` names the builtin in
// the console lines.
SpriteOutcome DoSprite(int index, bool prefetch, const char* who) {
    // Existence is tested before the data is fetched, so an index that came from a bad reference
    // ends in the console line below.
    CSprite* s = Sprite_Exists(index) ? Sprite_Data(index) : nullptr;
    if (!s) {
        g_pConsole->Output("%s: Sprite id %d not found\n", who, index);
        return SpriteOutcome::Missing;
    }
    if (s->m_type == SPRITE_SKELETON) {
        // Skeleton data is not loaded by this runner: no atlas pages to touch.
        g_pConsole->Output("%s: spine sprite does not have skeleton (sprite id %d)\n", who, index);
        return SpriteOutcome::Skeleton;
    }
    if (s->m_type == SPRITE_VECTOR) {
        g_pConsole->Output("%s: not supported for vector sprites (sprite id %d)\n", who, index);
        return SpriteOutcome::Vector;
    }
    // Remembers one uploaded texture so the group status is refreshed once after the loop and not
    // per frame. If frames use textures 10 and 11 and only 10 uploads, the refresh goes through
    // 10; if none does, it is skipped.
    int lastUploaded = -1;
    for (int f = 0; f < s->m_frameCount; ++f) {
        const int id = FrameTextureId(s, f);
        if (prefetch) {
            if (PrefetchId(id)) lastUploaded = id;
        } else {
            FlushId(id);
        }
    }
    if (prefetch && lastUploaded >= 0) GR_Texture_UpdateGroupStatus(lastUploaded);
    return SpriteOutcome::Bitmap;
}

void SpriteOne(RValue& result, RValue* args, bool prefetch, const char* who) {
    // This -1 survives only for vector and skeleton sprites. A bitmap sprite and a missing one
    // both end with 0.
    RValue_InitReal(&result, double(-1));
    const int index = SpriteRef(args, 0);
    // Tested here as well as in DoSprite because a missing sprite must answer 0. Returning early
    // also keeps the console line from appearing twice.
    if (!Sprite_Exists(index)) {
        g_pConsole->Output("%s: Sprite id %d not found\n", who, index);
        RValue_InitReal(&result, double(0));
        return;
    }
    // Has to stay ahead of DoSprite, so that it runs while the sprite's textures have not yet been
    // dropped.
    if (!prefetch) Graphics::Flush();
    if (DoSprite(index, prefetch, who) == SpriteOutcome::Bitmap) RValue_InitReal(&result, double(0));
}

void SpriteMulti(RValue& result, RValue* args, bool prefetch, const char* who) {
    RValue_InitReal(&result, double(-1));
    if ((args[0].kind & KIND_MASK) != VALUE_ARRAY) {
        g_pConsole->Output("%s: parameter should be array of sprite indices\n", who);
        return;
    }
    const int32_t n = Array_LengthOf(&args[0]);
    // Only a negative length is refused. An empty array runs no loop step and answers 0.
    if (n < 0) {
        g_pConsole->Output("%s: array parameter invalid\n", who);
        return;
    }
    // Once for the whole list, before its first texture is dropped.
    if (!prefetch) Graphics::Flush();
    for (int32_t i = 0; i < n; ++i) {
        RValue* cell = RValue_ArrayCell(&args[0], i);
        if (!cell) continue;
        const SpriteOutcome o = DoSprite(SpriteRefValue(cell), prefetch, who);
        // Stops the list and leaves -1, but sprites already handled stay handled. For bitmap,
        // missing, vector, bitmap: the first is processed, the second gives a console line, the
        // third ends the call and the fourth is not touched. Without the vector sprite the result
        // would be 0 despite the missing one.
        if (o == SpriteOutcome::Vector || o == SpriteOutcome::Skeleton) return;
    }
    RValue_InitReal(&result, double(0));
}

// A group named by the first argument, or null with the not-found line.
TextureGroupInfo* NamedGroup(const char* name, int* index, const char* notFound) {
    // Without a manager no group is found, so a non-null answer also proves that the manager
    // exists. Callers rely on this when they use it afterwards without a test.
    TextureGroupInfo* g = g_pTextureLoadManager ? g_pTextureLoadManager->FindGroup(name, index) : nullptr;
    // notFound is used as the format itself, so it must hold exactly one %s for the name. Passing
    // null keeps the miss quiet.
    if (!g && notFound) g_pConsole->Output(notFound, name ? name : "");
    return g;
}

void MakeIdArray(RValue& result, const int32_t* ids, int32_t count) {
    // The ids are widened to double because Array_MakeReals takes reals. A count of 0 gives an
    // empty array.
    std::vector<double> v(ids, ids + count);
    Array_MakeReals(&result, count, v.data());
}

// Shared body of the four list builtins; which picks the list: 0 textures, 1 sprites, 2 fonts,
// anything else tilesets.
void GroupList(RValue& result, int32_t argc, RValue* args, const char* who, int which) {
    RValue_InitReal(&result, double(-1));
    if (argc != 1) {
        Error_Raise("%s() - needs the name of the texture group", who);
        return;
    }
    int index = -1;
    const char* name = IsString(&args[0]) ? RValue_StringText(&args[0]) : nullptr;
    TextureGroupInfo* g = name ? NamedGroup(name, &index, nullptr) : nullptr;
    // An argument that is not a string and a name that is not known both give an empty array
    // without a console line, so scripts can loop over the result directly. Only a wrong argument
    // count leaves -1.
    if (!g) {
        Array_MakeReals(&result, 0, nullptr);
        return;
    }
    switch (which) {
        case 0: MakeIdArray(result, g->textures, g->textureCount); break;
        case 1: MakeIdArray(result, g->sprites, g->spriteCount); break;
        case 2: MakeIdArray(result, g->fonts, g->fontCount); break;
        default: MakeIdArray(result, g->tilesets, g->tilesetCount); break;
    }
}

}  // namespace

KN_BUILTIN(F_SpritePrefetch, 1) { SpriteOne(result, args, true, "sprite_prefetch"); }
KN_BUILTIN(F_SpritePrefetchMulti, 1) { SpriteMulti(result, args, true, "sprite_prefetch_multi"); }
KN_BUILTIN(F_SpriteFlush, 1) { SpriteOne(result, args, false, "sprite_flush"); }
KN_BUILTIN(F_SpriteFlushMulti, 1) { SpriteMulti(result, args, false, "sprite_flush_multi"); }

KN_BUILTIN(F_TextureIsReady, 1) {
    RValue_InitReal(&result, double(0));
    if (IsString(&args[0])) {
        int index = -1;
        TextureGroupInfo* g =
            NamedGroup(RValue_StringText(&args[0]), &index, "texture_is_ready(): Texture group %s not found\n");
        if (!g) return;
        // One texture that is unusable or not resident makes the whole group not ready. A group
        // without textures passes the loop and counts as ready.
        for (int32_t k = 0; k < g->textureCount; ++k) {
            const TextureTableEntry* e = GR_Texture_Find(g->textures[k]);
            if (!Usable(e) || !(e->texture->flags & KN_TEX_RESIDENT)) return;
        }
        RValue_InitReal(&result, double(1));
        return;
    }
    const TextureTableEntry* e = GR_Texture_Find(Arg_GetInt32(args, 0));
    RValue_InitReal(&result, double(Usable(e) && (e->texture->flags & KN_TEX_RESIDENT) ? 1 : 0));
}

KN_BUILTIN(F_TexturePrefetch, 1) {
    // No path below changes this, so the result says nothing about whether an upload took place.
    RValue_InitReal(&result, double(-1));
    if (IsString(&args[0])) {
        int index = -1;
        TextureGroupInfo* g =
            NamedGroup(RValue_StringText(&args[0]), &index, "texture_prefetch(): Texture group %s not found\n");
        if (!g) return;
        // Works on a copy of the ids, so the loop stays valid even if the group's own list changes
        // while textures are fetched.
        const std::vector<int32_t> ids(g->textures, g->textures + g->textureCount);
        for (int32_t id : ids) PrefetchId(id);
        // Refreshed once, after the last upload, so the status reflects the whole pass.
        GR_TextureGroup_UpdateStatus(index);
        return;
    }
    const int id = Arg_GetInt32(args, 0);
    PrefetchId(id);
    GR_Texture_UpdateGroupStatus(id);
}

KN_BUILTIN(F_TextureFlush, 1) {
    RValue_InitReal(&result, double(-1));
    TextureLoadManager* m = g_pTextureLoadManager;
    if (IsString(&args[0])) {
        int index = -1;
        TextureGroupInfo* g =
            NamedGroup(RValue_StringText(&args[0]), &index, "texture_flush(): Texture group %s not found\n");
        if (!g) return;
        // Requests are cancelled before the textures are dropped, so that one still waiting does
        // not outlast the flush. m needs no test here because a group was found through it.
        m->CancelGroupRequests(index, true);
        for (int32_t k = 0; k < g->textureCount; ++k) FlushId(g->textures[k]);
        return;
    }
    const int id = Arg_GetInt32(args, 0);
    // No group lookup has vouched for the manager on this path, so it is tested. The flush itself
    // works without one.
    if (m) m->CancelTextureRequests(id, true);
    FlushId(id);
}

void F_TexturegroupGetTextures(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    GroupList(result, argc, args, "texturegroup_get_textures", 0);
}
void F_TexturegroupGetSprites(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    GroupList(result, argc, args, "texturegroup_get_sprites", 1);
}
void F_TexturegroupGetFonts(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    GroupList(result, argc, args, "texturegroup_get_fonts", 2);
}
void F_TexturegroupGetTilesets(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    GroupList(result, argc, args, "texturegroup_get_tilesets", 3);
}

KN_BUILTIN(F_TexturegroupGetNames, 0) {
    const int n = GR_TextureGroup_Count();
    if (n <= 0) return;  // stays undefined
    // Array_MakeValues takes a number and a text for each element. Only the texts matter here, so
    // the numbers are filler, and a group without a name gets "" so that no text pointer is null.
    std::vector<double> zeros(static_cast<size_t>(n), 0.0);
    std::vector<const char*> names(static_cast<size_t>(n));
    for (int i = n - 1; i >= 0; --i) {
        const char* name = GR_TextureGroup_Get(i)->name;
        names[size_t(i)] = name ? name : "";
    }
    Array_MakeValues(&result, n, zeros.data(), names.data());
}

KN_BUILTIN(F_TexturegroupLoad, 1) {
    RValue_InitReal(&result, double(-1));
    if (!IsString(&args[0])) return;
    const char* name = RValue_StringText(&args[0]);
    int index = -1;
    if (!NamedGroup(name, &index, "texturegroup_load(): Texture group \"%s\" not found\n")) return;
    // The second argument is optional and counts as true when left out, so argc must be tested
    // before args[1] is read.
    const bool fetch = argc > 1 ? Arg_GetBool(args, 1) : true;
    // Whether loading is asynchronous is decided by the manager's setting and not by the caller. A
    // false answer from LoadGroup leaves the -1 set above.
    if (g_pTextureLoadManager->LoadGroup(index, fetch, g_pTextureLoadManager->asynchronous)) RValue_InitReal(&result, double(0));
}

KN_BUILTIN(F_TexturegroupUnload, 1) {
    RValue_InitReal(&result, double(-1));
    if (!IsString(&args[0])) return;
    int index = -1;
    if (!NamedGroup(RValue_StringText(&args[0]), &index, "texturegroup_unload(): Texture group \"%s\" not found\n"))
        return;
    if (g_pTextureLoadManager->UnloadGroup(index)) RValue_InitReal(&result, double(0));
}

KN_BUILTIN(F_TexturegroupGetStatus, 1) {
    RValue_InitReal(&result, double(-1));
    if (!IsString(&args[0])) return;
    const char* name = RValue_StringText(&args[0]);
    int index = -1;
    if (!NamedGroup(name, &index, "texturegroup_get_status(): Texture group \"%s\" not found\n")) return;
    const int status = GR_TextureGroup_GetStatus(index);
    // Scripts get -1 for an unknown group and for an undetermined status alike; only the console
    // line tells them apart.
    if (status == -1) {
        g_pConsole->Output("texturegroup_get_status(): status of texture group \"%s\" cannot be determined\n", name);
        return;
    }
    RValue_InitReal(&result, double(status));
}

void F_TexturegroupSetMode(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    RValue_InitReal(&result, -1.0);
    TextureLoadManager* m = g_pTextureLoadManager;
    // The argument count is checked by hand, and with no manager there is nothing to configure.
    // The result is -1 on each path.
    if (argc < 1 || !m) return;
    // The argument is inverted: passing true turns automatic loading off.
    m->automaticLoading = !Arg_GetBool(args, 0);
    // Settings whose argument is left out keep their present value.
    if (argc > 1) m->debug = Arg_GetBool(args, 1);
    if (argc > 2) {
        const int sprite = Arg_GetInt32(args, 2);
        // -1 is accepted as the default and needs no sprite. Any other number must name an
        // existing sprite; if 500 does not exist, the fallback becomes -1 and the previous one is
        // not kept.
        if (sprite != -1 && !Sprite_Exists(sprite)) {
            g_pConsole->Output("texturegroup_mode: Specified sprite %d does not exist, switching back to default\n",
                               sprite);
            m->fallbackSprite = -1;
        } else {
            m->fallbackSprite = sprite;
        }
    }
}

KN_BUILTIN(F_TextureDebugMessages, 1) {
    RValue_InitReal(&result, double(-1));
    // The number is stored as given, without a range check, and the script gets -1 back.
    g_TextureDebugMessages = Arg_GetInt32(args, 0);
}

namespace {
// Names must match what scripts call. Handlers that check argc themselves sit in the same table as
// those declared with KN_BUILTIN.
const BuiltinImpl kFunctionTextureGroupImpls[] = {
    {"sprite_prefetch", F_SpritePrefetch},
    {"sprite_prefetch_multi", F_SpritePrefetchMulti},
    {"sprite_flush", F_SpriteFlush},
    {"sprite_flush_multi", F_SpriteFlushMulti},
    {"texture_is_ready", F_TextureIsReady},
    {"texture_prefetch", F_TexturePrefetch},
    {"texture_flush", F_TextureFlush},
    {"texturegroup_get_textures", F_TexturegroupGetTextures},
    {"texturegroup_get_sprites", F_TexturegroupGetSprites},
    {"texturegroup_get_fonts", F_TexturegroupGetFonts},
    {"texturegroup_get_tilesets", F_TexturegroupGetTilesets},
    {"texturegroup_get_names", F_TexturegroupGetNames},
    {"texturegroup_load", F_TexturegroupLoad},
    {"texturegroup_unload", F_TexturegroupUnload},
    {"texturegroup_get_status", F_TexturegroupGetStatus},
    {"texturegroup_set_mode", F_TexturegroupSetMode},
    {"texture_debug_messages", F_TextureDebugMessages},
};
}  // namespace

// Only hands over the table. The handlers look at g_pTextureLoadManager when they are called, so
// the manager need not exist yet at this point.
void TextureGroup_ProvideBuiltins() { Builtin_Provide(kFunctionTextureGroupImpls); }
