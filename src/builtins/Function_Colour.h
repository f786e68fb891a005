// Colour and primitive builtins (draw colour and alpha, colour values,
// clears, shapes, user primitives).
#pragma once

void Colour_ProvideBuiltins();
