// Colour and primitive builtins: the draw colour and alpha, building and
// taking apart 0xBBGGRR colour values, clears, the untextured shapes and the
// user primitives. The handlers read their arguments, add the fixed values
// each builtin implies and hand over to the graphics core's drawing.
#include "core/Builtin_Handler.h"
#include "builtins/Function_Colour.h"

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Colour.h"
#include "graphics/Graphics_Draw.h"

namespace {

// Keeps the low 24 bits, so whatever a script carries in the top byte never reaches the drawing
// calls as part of the colour. A script value of -1 is 0xFFFFFFFF as unsigned and comes out as
// 0xFFFFFF.
inline uint32_t ArgColour(RValue* args, int i) { return uint32_t(Arg_GetInt32(args, i)) & 0xFFFFFF; }
// Outline flags that count any positive number as true.
inline bool ArgFloatTest(RValue* args, int i) { return Arg_GetFloat(args, i) > 0.0f; }
// The core's colour word can hold more than the colour in its top byte, so that byte is cut off:
// 0xFF0000FF gives 0x0000FF.
inline uint32_t DrawColour() { return GR_GetColour() & 0xFFFFFF; }

}  // namespace

// ---- Colour state and colour values ----------------------------------------

KN_BUILTIN(F_DrawSetColour, 1) {
    // The number in KN_BUILTIN matches the arguments a handler reads, here index 0 alone; keep the
    // two in step when a handler takes on another argument. A handler without a return value, like
    // this one, leaves result untouched.
    GR_SetColour(ArgColour(args, 0));
}
KN_BUILTIN(F_DrawGetColour, 0) {
    // DrawColour is unsigned and masked, so the script gets a number from 0 to 16777215, never a
    // negative one.
    RValue_InitReal(&result, double(DrawColour()));
}
KN_BUILTIN(F_DrawSetAlpha, 1) {
    GR_SetAlpha(Arg_GetFloat(args, 0));
}
KN_BUILTIN(F_DrawGetAlpha, 0) {
    // g_DrawAlpha is on a 0 to 255 scale while scripts work with 0 to 1, so 255 reads as 1 and 128
    // as about 0.502.
    RValue_InitReal(&result, double(g_DrawAlpha) / 255.0);
}
KN_BUILTIN(F_MakeColourRGB, 3) {
    // 32-bit wrap-around arithmetic, no clamping of the channels.
    const uint32_t r = uint32_t(Arg_GetInt32(args, 0)), g = uint32_t(Arg_GetInt32(args, 1)),
                   b = uint32_t(Arg_GetInt32(args, 2));
    // Red 255, green 128, blue 0 gives 255 + 256 * 128 = 33023, or 0x0080FF. A channel above 255
    // carries into the next: red 256 gives 0x000100, the same as green 1. The sum is unsigned
    // because signed overflow would be undefined, and the cast back to int32_t means a result with
    // the top bit set reaches the script as a negative number.
    RValue_InitReal(&result, double(int32_t(r + 256u * g + 65536u * b)));
}
KN_BUILTIN(F_MakeColourHSV, 3) {
    const double h = Arg_GetFloat(args, 0), s = Arg_GetFloat(args, 1), v = Arg_GetFloat(args, 2);
    RValue_InitReal(&result, double(Colour_MakeHSV(h, s, v)));
}
KN_BUILTIN(F_ColourGetRed, 1) {
    // Red is the lowest byte, so no shift is needed: 33023 (0x0080FF) gives 255.
    RValue_InitReal(&result, double(Arg_GetInt32(args, 0) & 0xFF));
}
KN_BUILTIN(F_ColourGetGreen, 1) {
    // For 33023 the shift leaves 128. The mask then drops the blue bits, which would otherwise sit
    // above green.
    RValue_InitReal(&result, double((Arg_GetInt32(args, 0) >> 8) & 0xFF));
}
KN_BUILTIN(F_ColourGetBlue, 1) {
    // The mask matters for negative values too, since the shift brings in copies of the sign bit:
    // -1 gives 255, not -1.
    RValue_InitReal(&result, double((Arg_GetInt32(args, 0) >> 16) & 0xFF));
}
namespace {
// Shared by the three getters below, which each run the whole conversion and return one part of
// it. They pass uninitialised variables, so Colour_RGBToHSV has to write all three outputs for
// every colour.
void HSVOf(RValue* args, double* h, double* s, double* v) { Colour_RGBToHSV(ArgColour(args, 0), h, s, v); }
}  // namespace
KN_BUILTIN(F_ColourGetHue, 1) {
    double h, s, v;
    HSVOf(args, &h, &s, &v);
    RValue_InitReal(&result, h);
}
KN_BUILTIN(F_ColourGetSaturation, 1) {
    double h, s, v;
    HSVOf(args, &h, &s, &v);
    RValue_InitReal(&result, s);
}
KN_BUILTIN(F_ColourGetValue, 1) {
    double h, s, v;
    HSVOf(args, &h, &s, &v);
    RValue_InitReal(&result, v);
}
KN_BUILTIN(F_MergeColour, 3) {
    const uint32_t a = ArgColour(args, 0), b = ArgColour(args, 1);
    // The amount is handed on as given; no limit to 0 to 1 is applied here.
    RValue_InitReal(&result, double(Colour_Merge(a, b, Arg_GetFloat(args, 2))));
}
KN_BUILTIN(F_DrawClear, 1) {
    // ArgColour has removed the top byte, so full alpha is put back here. Without it the clear
    // colour would carry an alpha of 0.
    GR_Draw_Clear(ArgColour(args, 0) | 0xFF000000u);
}
KN_BUILTIN(F_DrawClearAlpha, 2) {
    // Here the alpha travels as its own float, so the colour is passed without alpha bits, unlike
    // in F_DrawClear.
    GR_Draw_ClearAlpha(ArgColour(args, 0), Arg_GetFloat(args, 1));
}
KN_BUILTIN(F_ShaderEnableCornerId, 1) {
    g_CornerIdEnabled = Arg_GetBool(args, 0);
}

// ---- Primitives --------------------------------------------------------------

KN_BUILTIN(F_DrawPoint, 2) {
    GR_Draw_Point(Arg_GetFloat(args, 0), Arg_GetFloat(args, 1));
}
KN_BUILTIN(F_DrawPointColour, 3) {
    // Scripts give the position first and the colour last, while the core takes the colour first.
    // The other coloured shapes are reordered in the same way, so check the indices against both
    // orders when changing one.
    GR_Draw_PointColour(ArgColour(args, 2), Arg_GetFloat(args, 0), Arg_GetFloat(args, 1));
}
KN_BUILTIN(F_DrawLine, 4) {
    GR_Draw_Line(Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3));
}
KN_BUILTIN(F_DrawLineWidth, 5) {
    GR_Draw_LineWidth(Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3),
                      Arg_GetFloat(args, 4));
}
KN_BUILTIN(F_DrawLineColour, 6) {
    GR_Draw_LineColour(ArgColour(args, 4), ArgColour(args, 5), Arg_GetFloat(args, 0), Arg_GetFloat(args, 1),
                       Arg_GetFloat(args, 2), Arg_GetFloat(args, 3));
}
KN_BUILTIN(F_DrawLineWidthColour, 7) {
    // The width takes index 4, which moves the two colours to 5 and 6; in F_DrawLineColour they
    // are at 4 and 5.
    GR_Draw_LineWidthColour(ArgColour(args, 5), ArgColour(args, 6), Arg_GetFloat(args, 0), Arg_GetFloat(args, 1),
                            Arg_GetFloat(args, 2), Arg_GetFloat(args, 3), Arg_GetFloat(args, 4));
}
KN_BUILTIN(F_DrawRectangle, 5) {
    // The core's rectangle wants four colours, so the plain form passes the current draw colour
    // four times and shares one drawing path with F_DrawRectangleColour.
    const uint32_t c = DrawColour();
    GR_Draw_Rectangle(c, c, c, c, Arg_GetBool(args, 4), Arg_GetFloat(args, 0), Arg_GetFloat(args, 1),
                      Arg_GetFloat(args, 2), Arg_GetFloat(args, 3));
}
KN_BUILTIN(F_DrawRectangleColour, 9) {
    GR_Draw_Rectangle(ArgColour(args, 4), ArgColour(args, 5), ArgColour(args, 6), ArgColour(args, 7),
                      Arg_GetBool(args, 8), Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2),
                      Arg_GetFloat(args, 3));
}
KN_BUILTIN(F_DrawRoundrect, 5) {
    // The short form has no radius arguments and fixes both at 10; F_DrawRoundrectExt takes them
    // from the script.
    GR_Draw_RoundRect(Arg_GetBool(args, 4), Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2),
                      Arg_GetFloat(args, 3), 10.0f, 10.0f);
}
KN_BUILTIN(F_DrawRoundrectExt, 7) {
    // The two radii come before the outline flag, so the flag is at index 6. Being tested as a
    // float above zero, 0.3 counts as set, and 0 or a negative number as not set.
    GR_Draw_RoundRect(ArgFloatTest(args, 6), Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2),
                      Arg_GetFloat(args, 3), Arg_GetFloat(args, 4), Arg_GetFloat(args, 5));
}
KN_BUILTIN(F_DrawRoundrectColour, 7) {
    // Uses the same fixed radii of 10 as F_DrawRoundrect, so change them together to keep both
    // forms the same shape.
    GR_Draw_RoundRectColour(ArgColour(args, 4), ArgColour(args, 5), Arg_GetBool(args, 6), Arg_GetFloat(args, 0),
                            Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3), 10.0f, 10.0f);
}
// Registered with 7 arguments but takes 9 (the radii come before the
// colours).
KN_BUILTIN(F_DrawRoundrectColourExt, 9) {
    GR_Draw_RoundRectColour(ArgColour(args, 6), ArgColour(args, 7), Arg_GetBool(args, 8), Arg_GetFloat(args, 0),
                            Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3),
                            Arg_GetFloat(args, 4), Arg_GetFloat(args, 5));
}
KN_BUILTIN(F_DrawTriangle, 7) {
    GR_Draw_Triangle(ArgFloatTest(args, 6), Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2),
                     Arg_GetFloat(args, 3), Arg_GetFloat(args, 4), Arg_GetFloat(args, 5));
}
KN_BUILTIN(F_DrawTriangleColour, 10) {
    // The flag goes through Arg_GetBool here, while F_DrawTriangle uses the above-zero test.
    GR_Draw_TriangleColour(ArgColour(args, 6), ArgColour(args, 7), ArgColour(args, 8), Arg_GetBool(args, 9),
                           Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2),
                           Arg_GetFloat(args, 3), Arg_GetFloat(args, 4), Arg_GetFloat(args, 5));
}
KN_BUILTIN(F_DrawCircle, 4) {
    GR_Draw_Circle(Arg_GetBool(args, 3), Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2));
}
KN_BUILTIN(F_DrawCircleColour, 6) {
    GR_Draw_CircleColour(ArgColour(args, 3), ArgColour(args, 4), Arg_GetBool(args, 5), Arg_GetFloat(args, 0),
                         Arg_GetFloat(args, 1), Arg_GetFloat(args, 2));
}
KN_BUILTIN(F_DrawEllipse, 5) {
    GR_Draw_Ellipse(Arg_GetBool(args, 4), Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2),
                    Arg_GetFloat(args, 3));
}
KN_BUILTIN(F_DrawEllipseColour, 7) {
    GR_Draw_EllipseColour(ArgColour(args, 4), ArgColour(args, 5), Arg_GetBool(args, 6), Arg_GetFloat(args, 0),
                          Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3));
}
KN_BUILTIN(F_DrawArrow, 5) {
    GR_Draw_Arrow(Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3),
                  Arg_GetFloat(args, 4));
}
KN_BUILTIN(F_DrawButton, 5) {
    GR_Draw_Button(Arg_GetBool(args, 4), Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2),
                   Arg_GetFloat(args, 3));
}
KN_BUILTIN(F_DrawHealthbar, 11) {
    const float x1 = Arg_GetFloat(args, 0), y1 = Arg_GetFloat(args, 1), x2 = Arg_GetFloat(args, 2),
                y2 = Arg_GetFloat(args, 3), amount = Arg_GetFloat(args, 4);
    const uint32_t back = ArgColour(args, 5), low = ArgColour(args, 6), high = ArgColour(args, 7);
    const int direction = Arg_GetInt32(args, 8);
    const bool showBack = Arg_GetBool(args, 9), showBorder = Arg_GetBool(args, 10);
    // The core takes three bar colours but scripts give only the two ends, so the middle one is
    // made as an even blend of low and high. Back colour, low, middle and high go in that order,
    // ahead of the direction.
    GR_Draw_HealthBar(back, low, Colour_Merge(low, high, 0.5), high, direction, showBack, x1, y1, x2, y2, amount,
                      showBorder);
}
KN_BUILTIN(F_DrawSetCirclePrecision, 1) {
    GR_SetCirclePrecision(Arg_GetInt32(args, 0));
}
KN_BUILTIN(F_DrawGetCirclePrecision, 0) {
    // Asks the core for its current value; no copy of the last number set is kept here.
    RValue_InitReal(&result, double(GR_GetCirclePrecision()));
}

// ---- User primitives -----------------------------------------------------------

KN_BUILTIN(F_DrawPrimitiveBegin, 1) {
    // The -1 fills the place where F_DrawPrimitiveBeginTexture passes its texture, so this form
    // starts an untextured primitive.
    GR_Primitive_Begin(Arg_GetInt32(args, 0), -1);
}
// The texture is a texture id or a texture-page entry; the graphics core
// accepts only live ones ("Illegal texture supplied." otherwise).
KN_BUILTIN(F_DrawPrimitiveBeginTexture, 2) {
    // Read into a local so that the kind is converted before the texture; C++ does not fix the
    // order in which the arguments of one call are evaluated.
    const int kind = Arg_GetInt32(args, 0);
    GR_Primitive_Begin(kind, Arg_GetNumberOrPtr(args, 1));
}
KN_BUILTIN(F_DrawVertex, 2) {
    // The vertex goes straight to the core, which holds the primitive between begin and end;
    // nothing is collected in these handlers.
    GR_Primitive_Vertex(Arg_GetFloat(args, 0), Arg_GetFloat(args, 1));
}
KN_BUILTIN(F_DrawVertexColour, 4) {
    // The alpha is a float of its own after the colour, because ArgColour drops any alpha packed
    // into the colour value.
    GR_Primitive_VertexColour(Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), ArgColour(args, 2),
                              Arg_GetFloat(args, 3));
}
KN_BUILTIN(F_DrawVertexTexture, 4) {
    GR_Primitive_VertexTexture(Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2),
                               Arg_GetFloat(args, 3));
}
KN_BUILTIN(F_DrawVertexTextureColour, 6) {
    // The texture coordinates sit at 2 and 3, so colour and alpha move to 4 and 5, against 2 and 3
    // in F_DrawVertexColour.
    GR_Primitive_VertexTextureColour(Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2),
                                     Arg_GetFloat(args, 3), ArgColour(args, 4), Arg_GetFloat(args, 5));
}
KN_BUILTIN(F_DrawPrimitiveEnd, 0) {
    GR_Primitive_End();
}

// Maps script names to handlers. Names containing "colour" have a second row with the "color"
// spelling that points to the same function, so a change to a handler affects both; a new name of
// this kind needs two rows. A handler left out of the table is not provided under any name by this
// list.
static const BuiltinImpl kFunctionColourImpls[] = {
    {"draw_set_colour", F_DrawSetColour},
    {"draw_set_color", F_DrawSetColour},
    {"draw_get_colour", F_DrawGetColour},
    {"draw_get_color", F_DrawGetColour},
    {"draw_set_alpha", F_DrawSetAlpha},
    {"draw_get_alpha", F_DrawGetAlpha},
    {"make_colour_rgb", F_MakeColourRGB},
    {"make_color_rgb", F_MakeColourRGB},
    {"make_colour_hsv", F_MakeColourHSV},
    {"make_color_hsv", F_MakeColourHSV},
    {"colour_get_red", F_ColourGetRed},
    {"color_get_red", F_ColourGetRed},
    {"colour_get_green", F_ColourGetGreen},
    {"color_get_green", F_ColourGetGreen},
    {"colour_get_blue", F_ColourGetBlue},
    {"color_get_blue", F_ColourGetBlue},
    {"colour_get_hue", F_ColourGetHue},
    {"color_get_hue", F_ColourGetHue},
    {"colour_get_saturation", F_ColourGetSaturation},
    {"color_get_saturation", F_ColourGetSaturation},
    {"colour_get_value", F_ColourGetValue},
    {"color_get_value", F_ColourGetValue},
    {"merge_colour", F_MergeColour},
    {"merge_color", F_MergeColour},
    {"draw_clear", F_DrawClear},
    {"draw_clear_alpha", F_DrawClearAlpha},
    {"shader_enable_corner_id", F_ShaderEnableCornerId},
    {"draw_point", F_DrawPoint},
    {"draw_point_colour", F_DrawPointColour},
    {"draw_point_color", F_DrawPointColour},
    {"draw_line", F_DrawLine},
    {"draw_line_width", F_DrawLineWidth},
    {"draw_line_colour", F_DrawLineColour},
    {"draw_line_color", F_DrawLineColour},
    {"draw_line_width_colour", F_DrawLineWidthColour},
    {"draw_line_width_color", F_DrawLineWidthColour},
    {"draw_rectangle", F_DrawRectangle},
    {"draw_rectangle_colour", F_DrawRectangleColour},
    {"draw_rectangle_color", F_DrawRectangleColour},
    {"draw_roundrect", F_DrawRoundrect},
    {"draw_roundrect_ext", F_DrawRoundrectExt},
    {"draw_roundrect_colour", F_DrawRoundrectColour},
    {"draw_roundrect_color", F_DrawRoundrectColour},
    {"draw_roundrect_colour_ext", F_DrawRoundrectColourExt},
    {"draw_roundrect_color_ext", F_DrawRoundrectColourExt},
    {"draw_triangle", F_DrawTriangle},
    {"draw_triangle_colour", F_DrawTriangleColour},
    {"draw_triangle_color", F_DrawTriangleColour},
    {"draw_circle", F_DrawCircle},
    {"draw_circle_colour", F_DrawCircleColour},
    {"draw_circle_color", F_DrawCircleColour},
    {"draw_ellipse", F_DrawEllipse},
    {"draw_ellipse_colour", F_DrawEllipseColour},
    {"draw_ellipse_color", F_DrawEllipseColour},
    {"draw_arrow", F_DrawArrow},
    {"draw_button", F_DrawButton},
    {"draw_healthbar", F_DrawHealthbar},
    {"draw_set_circle_precision", F_DrawSetCirclePrecision},
    {"draw_get_circle_precision", F_DrawGetCirclePrecision},
    {"draw_primitive_begin", F_DrawPrimitiveBegin},
    {"draw_primitive_begin_texture", F_DrawPrimitiveBeginTexture},
    {"draw_vertex", F_DrawVertex},
    {"draw_vertex_colour", F_DrawVertexColour},
    {"draw_vertex_color", F_DrawVertexColour},
    {"draw_vertex_texture", F_DrawVertexTexture},
    {"draw_vertex_texture_colour", F_DrawVertexTextureColour},
    {"draw_vertex_texture_color", F_DrawVertexTextureColour},
    {"draw_primitive_end", F_DrawPrimitiveEnd},
};

// The table has static storage, so its rows stay valid after this call returns.
void Colour_ProvideBuiltins() { Builtin_Provide(kFunctionColourImpls); }
