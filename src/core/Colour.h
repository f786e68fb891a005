// Colour helpers. Colours are 24-bit 0xBBGGRR values: red in the low byte,
// green in the next, blue in the third. HSV components are reals in 0..255.
#pragma once
#include <cstdint>

uint32_t Colour_MakeBGR(int32_t high, int32_t middle, int32_t low);
uint32_t Colour_FromBytes(uint8_t b0, uint8_t b1, uint8_t b2);
uint32_t Colour_SwapRedBlue(uint32_t colour);
// Clamps each of h, s, v to 0..255 in place.
void Colour_ClampHSV(double* h, double* s, double* v);
// The colour of h, s, v after clamping each to 0..255.
uint32_t Colour_MakeHSV(double h, double s, double v);
void Colour_RGBToHSV(uint32_t colour, double* h, double* s, double* v);
uint32_t Colour_HSVToRGB(double h, double s, double v);
// Per channel a x (1 - t) + b x t, rounded to nearest (ties to even) and
// kept within 0..255; no alpha byte.
uint32_t Colour_Merge(uint32_t a, uint32_t b, double t);
// Per channel a x b / 255, rounded down.
uint32_t Colour_Multiply(uint32_t a, uint32_t b);
