// Text drawing and measuring, font state and options, and the sprite, font
// and texture information builtins.
#pragma once

void Text_ProvideBuiltins();
