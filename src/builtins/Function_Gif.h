// Animated GIF capture builtins: surfaces recorded as frames, written by giflib into runner buffers.
#pragma once

void Gif_ProvideBuiltins();
