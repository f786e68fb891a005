// Run-time sprite loading shared by the immediate loaders and the
// asynchronous sprite_add_ext path: the frame-count rule and the trimming of a
// decoded strip into per-frame page entries.
#pragma once
#include <cstdint>

struct TPageEntry;

// Frame counts below 1 count as 1; counts above this are refused (a frame
// list of that size could not be drawn or held in page entries anyway).
constexpr int kMaxRuntimeFrames = 0x8000;
int Sprite_ClampFrameCount(int frames);

// Trims each frame of a width x height RGBA strip cut into `frames` frames
// (frames already clamped, 1..kMaxRuntimeFrames) to its pixels with non-zero
// alpha. out receives `frames` entries (texture -1) whose page rectangle is
// the trimmed rectangle on the strip; a frame without such pixels gets a 2 x 2
// entry at -1, -1. bounds receives left, top, right, bottom over the frames
// with pixels, in frame coordinates (an inverted box when there are none).
void Sprite_TrimStrip(const uint8_t* pixels, int width, int height, int frames, TPageEntry* out, float bounds[4]);
