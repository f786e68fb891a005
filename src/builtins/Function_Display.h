// Display and window builtins (display and window queries and settings, the
// mouse in window and room coordinates, timing method).
#pragma once

// The vector-sprite anti-aliasing switch and level (0..1) scripts set.
bool Display_VectorAAEnabled();
float Display_VectorAALevel();
void Display_ProvideBuiltins();
