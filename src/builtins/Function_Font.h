// The font resource builtins: existence and information, adding TrueType
// and sprite fonts, replacing and deleting them, and the antialiasing
// switch for fonts added at run time.
#pragma once

void FontResource_ProvideBuiltins();
