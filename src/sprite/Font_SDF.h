// Effect parameters of signed-distance-field fonts as script structs, and the
// shader thresholds computed from them.
#pragma once
#include <cstdint>

class CFontKN;
class ZQObjectBase;
struct FontEffectParams;

// The threshold uniforms of the effect and blur shaders.
struct SDFThresholds {
    float glowMin, glowMax, outline, core, blurMin, blurMax;
};
void Font_SDFThresholds(const FontEffectParams& params, int spread, SDFThresholds* out);

// Copies every key present in the struct into the font's parameters (with
// their clamps; a colour's British spelling first, then the American one).
void Font_SetEffectParams(CFontKN* font, ZQObjectBase* params);
// Adds the 18 keys with the font's values to a struct.
void Font_GetEffectParams(const CFontKN* font, ZQObjectBase* out);
// True between a Begin that applied a shader and its End.
bool Font_SDFModeActive();
