// Texture-group and prefetch builtins (sprite_prefetch..., texture_*,
// texturegroup_*, texture_debug_messages).
#pragma once

void TextureGroup_ProvideBuiltins();
