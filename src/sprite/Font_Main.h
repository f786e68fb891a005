// The font table: every font of the running game by index (game-file fonts
// and fonts added at run time), names beside them, FreeType's start and end,
// and the SDF shader passes around text drawing. Indices are stable: a
// deleted font leaves an empty slot that is never reused. Main thread only.
#pragma once
#include <cstdint>
#include <vector>

class CFontKN;
struct FontEffectParams;

void Font_Init();
// The "FONT" chunk: u32 count, count record offsets (0: empty slot).
bool Font_Load(const uint8_t* payload, uint32_t size, const uint8_t* image, uint64_t imageSize, int fileVersion);
int Font_Count();
bool Font_Exists(int index);
CFontKN* Font_Data(int index);
const char* Font_GetName(int index);
int Font_Find(const char* name);
void Font_GetIds(std::vector<int32_t>& out);
int Font_CountLive();
int Font_AddFromFile(const char* fileName, bool bold, bool italic, int first, int last, float size);
int Font_AddSprite(int sprite, int first, bool proportional, int separation);
int Font_AddSpriteExt(int sprite, const char* mapping, bool proportional, int separation);
bool Font_ReplaceSprite(int font, int sprite, int first, bool proportional, int separation);
bool Font_ReplaceSpriteExt(int font, int sprite, const char* mapping, bool proportional, int separation);
bool Font_Delete(int index);
void Font_Shutdown();
// Registers the chunk reader and the text engine's font hooks.
void Font_InstallServices();

// The built-in default font (Font_Builtin.cpp): the font record for games of
// the newer format, the bitmap glyph table for older ones.
CFontKN* Font_CreateDefault(bool newFormat);

// FreeType (Font_FreeType.cpp).
bool Font_FreeTypeStart();
void Font_FreeTypeStop();
bool Font_FreeTypeSetSpread(int spread);
// FreeType render calls made so far (glyph cache fills).
int64_t Font_FreeTypeRenderCalls();

// SDF text (Font_SDF.cpp).
void Font_InitSDFShaders();
bool Font_NeedsShadowPass(CFontKN* font, const FontEffectParams* params);
void Font_BeginSDFShader(CFontKN* font, bool shadow, const FontEffectParams* params);
void Font_EndSDFShader();
