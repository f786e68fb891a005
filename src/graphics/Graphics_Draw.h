// Textured quads (from textures and texture-page entries), shapes, user
// primitives and the draw colour. Everything is appended to the back end's
// one vertex batch; shapes use the white texture so they batch with quads.
// Colours are 0xBBGGRR, alphas 0..1, angles in radians (counter-clockwise on
// screen). Main thread only.
#pragma once
#include <cstdint>

struct RValue;

struct CDeviceTexture;
struct TPageEntry;

// ---- Draw colour ---------------------------------------------------------
extern uint32_t g_DrawColour;   // 0xAABBGGRR, starts opaque black
extern int g_DrawAlpha;         // 0..255, the colour's top byte
extern bool g_CornerIdEnabled;  // shader_enable_corner_id

uint32_t GR_MakeColour(int red, int green, int blue);
void GR_SetColour(uint32_t colour);
uint32_t GR_GetColour();
void GR_SetAlpha(float alpha);
float GR_GetAlpha();
uint32_t GR_AlphaToByte(float alpha);
uint32_t GR_ColourWithAlpha(uint32_t colour, uint32_t alphaByte);
uint32_t GR_MergeColour(uint32_t a, uint32_t b, float t);
// The four corner colours of a quad (corner ids in the low red and blue bits
// when enabled).
void GR_QuadColours(uint32_t colour, float alpha, uint32_t out[4]);

// ---- Textured quads ------------------------------------------------------
bool GR_Texture_Draw(int id, float x, float y);
bool GR_TPE_Draw(TPageEntry* entry, float x, float y);
bool GR_TPE_DrawPos(TPageEntry* entry, uint32_t colour, float x1, float y1, float x2, float y2, float x3, float y3,
                    float x4, float y4, float alpha);
bool GR_Texture_DrawExt(int id, uint32_t colour, float xorig, float yorig, float x, float y, float xscale,
                        float yscale, float angle, float alpha);
bool GR_TPE_DrawExt(TPageEntry* entry, uint32_t colour, float xorig, float yorig, float x, float y, float xscale,
                    float yscale, float angle, float alpha);
bool GR_Texture_DrawPart(int id, uint32_t colour, float left, float top, float width, float height, float x,
                         float y, float xscale, float yscale, float angle, float alpha);
bool GR_TPE_DrawPart(TPageEntry* entry, uint32_t colour, float left, float top, float width, float height,
                     float x, float y, float xscale, float yscale, float angle, float alpha);
bool GR_Texture_DrawGeneral(int id, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float left, float top,
                            float width, float height, float x, float y, float xscale, float yscale, float angle,
                            float alpha);
bool GR_TPE_DrawGeneral(TPageEntry* entry, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float left,
                        float top, float width, float height, float x, float y, float xscale, float yscale,
                        float angle, float alpha);
bool GR_Texture_DrawTiled(int id, bool tileH, bool tileV, uint32_t colour, float xorig, float yorig, float x,
                          float y, float xscale, float yscale, float areaX, float areaY, float areaW, float areaH,
                          float alpha);
bool GR_TPE_DrawTiled(TPageEntry* entry, bool tileH, bool tileV, uint32_t colour, float xorig, float yorig,
                      float x, float y, float xscale, float yscale, float alpha);
void GR_DrawQuad(CDeviceTexture* texture, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float x1, float y1,
                 float x2, float y2, float x3, float y3, float x4, float y4, float u0, float v0, float u1, float v1);
void GR_Texture_Flush(bool all);
// Tiled page-entry drawing does not tile under a 3D camera; the camera code
// answers through this (null: never 3D).
void GR_SetActiveCameraIs3D(bool (*query)());

// ---- Clears and shapes ---------------------------------------------------
void GR_Draw_Clear(uint32_t colourWord);
void GR_Draw_ClearAlpha(uint32_t colour, float alpha);
// The render-target query the clear uses to widen its viewport over a
// surface's texture; null when drawing to the window.
struct ClearTargetInfo {
    bool surface;
    int surfaceWidth, surfaceHeight, textureWidth, textureHeight;
};
void GR_SetClearTargetQuery(bool (*query)(ClearTargetInfo* out));

void GR_Draw_Point(float x, float y);
void GR_Draw_PointColour(uint32_t colour, float x, float y);
void GR_Draw_Line(float x1, float y1, float x2, float y2);
void GR_Draw_LineColour(uint32_t c1, uint32_t c2, float x1, float y1, float x2, float y2);
void GR_Draw_LineWidth(float x1, float y1, float x2, float y2, float width);
void GR_Draw_LineWidthColour(uint32_t c1, uint32_t c2, float x1, float y1, float x2, float y2, float width);
void GR_Draw_Triangle(bool outline, float x1, float y1, float x2, float y2, float x3, float y3);
void GR_Draw_TriangleColour(uint32_t c1, uint32_t c2, uint32_t c3, bool outline, float x1, float y1, float x2,
                            float y2, float x3, float y3);
void GR_Draw_Rectangle(uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, bool outline, float x1, float y1,
                       float x2, float y2);
void GR_Draw_RectangleSimple(bool outline, float x1, float y1, float x2, float y2);
void GR_Draw_Circle(bool outline, float x, float y, float r);
void GR_Draw_CircleColour(uint32_t c1, uint32_t c2, bool outline, float x, float y, float r);
void GR_Draw_Ellipse(bool outline, float x1, float y1, float x2, float y2);
void GR_Draw_EllipseColour(uint32_t c1, uint32_t c2, bool outline, float x1, float y1, float x2, float y2);
void GR_Draw_RoundRect(bool outline, float x1, float y1, float x2, float y2, float rx, float ry);
void GR_Draw_RoundRectColour(uint32_t c1, uint32_t c2, bool outline, float x1, float y1, float x2, float y2,
                             float rx, float ry);
void GR_Draw_Arrow(float x1, float y1, float x2, float y2, float size);
void GR_Draw_Button(bool up, float x1, float y1, float x2, float y2);
void GR_Draw_HealthBar(uint32_t back, uint32_t c0, uint32_t c50, uint32_t c100, int direction, bool showBack,
                       float x1, float y1, float x2, float y2, float amount, bool showBorder);
void GR_SetCirclePrecision(int n);
int GR_GetCirclePrecision();
// Module start-up: the circle table of 24 points.
void GR_BuildCircleTable();

// ---- User primitives -----------------------------------------------------
// texture: -1 untextured, a texture id, or a TPageEntry address.
void GR_Primitive_Begin(int kind, intptr_t texture);
void GR_Primitive_Vertex(float x, float y);
void GR_Primitive_VertexColour(float x, float y, uint32_t colour, float alpha);
void GR_Primitive_VertexTexture(float x, float y, float u, float v);
void GR_Primitive_VertexTextureColour(float x, float y, float u, float v, uint32_t colour, float alpha);
void GR_Primitive_End();

// ---- Read-back -----------------------------------------------------------
// Reads one pixel of the back buffer as 0xAABBGGRR; false when it cannot.
bool GR_GetPixelColour(int x, int y, uint32_t* colour);
// The same pixel as a script value: the colour number with alpha on top, or
// the number 0 and false when it cannot be read.
bool GR_GetPixel(int x, int y, RValue* result);
