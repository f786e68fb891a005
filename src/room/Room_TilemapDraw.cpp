// Drawing tilemaps and single tiles: the tile set's texture-coordinate
// layout, the fast path that builds the visible cells' vertices straight into
// the batch, the per-tile path for tile sets whose image was trimmed on its
// texture page, and the texture-coordinate table for mirror, flip and rotate.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "linux/Graphics_FunctionsM.h"
#include "room/Room_Draw.h"
#include "room/Room_Layers.h"
#include "room/Room_Tilemap.h"
#include "sprite/Background_Class.h"
#include "sprite/Background_Main.h"

// Draws whole tilemaps and single tiles from a tile set's texture. Both draws first ask for the
// set's texture-coordinate layout, which carries no texture while there is nothing to draw with,
// and is marked fast when a tile's coordinates follow from its column and row by fixed steps. On
// the fast path each shown cell becomes one square written into vertices reserved from the batch.
// Otherwise each tile goes through the background's general draw, with mirror and flip as negative
// scales and rotation as an angle.
TileSetDrawInfo TileSet_GetDrawInfo(CBackground* set) {
    TileSetDrawInfo info;
    if (!set) return info;
    if (TPageEntry* e = set->m_entry) {
        if (!GR_Texture_IsReady(e->texture, false, false, false, true)) return info;
        TextureTableEntry* page = GR_Texture_Get(e->texture, false, false, false, true);
        if (!page || !page->texture) return info;
        info.texture = page;
        // Fixed steps need the whole image on the page, since trimmed borders would shift the
        // tiles. The ratios cover an image stored on the page at another size than its crop size.
        if (e->xOffset == 0 && e->yOffset == 0 && e->cropWidth == e->untrimmedWidth &&
            e->cropHeight == e->untrimmedHeight && e->cropWidth > 0 && e->cropHeight > 0) {
            info.xRatio = float(e->width) / float(e->cropWidth);
            info.yRatio = float(e->height) / float(e->cropHeight);
            const float tu = page->invTexWidth, tv = page->invTexHeight;
            info.uSize = float(set->m_tileWidth) * tu * info.xRatio;
            info.vSize = float(set->m_tileHeight) * tv * info.yRatio;
            info.uOffset = float(e->x) * tu + float(set->m_tileHSep) * tu * info.xRatio;
            info.vOffset = float(e->y) * tv + float(set->m_tileVSep) * tv * info.yRatio;
            // Every tile has the separation on both sides, so neighbours are two separations
            // apart. With 16-pixel tiles, a separation of 2 and a ratio of 1, tiles start at 2, 22
            // and 42 pixels into the image.
            info.uStep = 2.0f * float(set->m_tileHSep) * tu * info.xRatio + info.uSize;
            info.vStep = 2.0f * float(set->m_tileVSep) * tv * info.yRatio + info.vSize;
            info.fast = true;
        } else {
            // An untrimmed size of zero takes the ratio 1 instead of dividing by zero.
            info.xRatio = e->untrimmedWidth ? float(e->width) / float(e->untrimmedWidth) : 1.0f;
            info.yRatio = e->untrimmedHeight ? float(e->height) / float(e->untrimmedHeight) : 1.0f;
        }
        return info;
    }
    // Without a page entry the set has a texture of its own, so the set's width and height alone
    // turn pixels into coordinates.
    if (set->m_texture < 0 || !GR_Texture_IsReady(set->m_texture, false, false, false, true)) return info;
    TextureTableEntry* t = GR_Texture_Get(set->m_texture, false, false, false, true);
    if (!t || !t->texture || set->m_width <= 0 || set->m_height <= 0) return info;
    info.texture = t;
    const float W = float(set->m_width), H = float(set->m_height);
    info.uSize = float(set->m_tileWidth) / W;
    info.vSize = float(set->m_tileHeight) / H;
    info.uOffset = float(set->m_tileHSep) / W;
    info.vOffset = float(set->m_tileVSep) / H;
    info.uStep = 2.0f * info.uOffset + info.uSize;
    info.vStep = 2.0f * info.vOffset + info.vSize;
    info.fast = true;
    return info;
}

namespace {

// The texture coordinates of the square's corners TL, TR, BL, BR.
struct TileUV {
    float u[4], v[4];
};

inline TileUV TileCorners(const TileSetDrawInfo& info, uint32_t columns, uint32_t number, uint32_t word) {
    // Tiles are numbered row by row: with 8 columns, tile 19 is column 3 of row 2.
    const uint32_t col = number % columns, row = number / columns;
    const float uA = float(col) * info.uStep + info.uOffset, vA = float(row) * info.vStep + info.vOffset;
    float L = uA, R = uA + info.uSize, T = vA, B = vA + info.vSize;
    // Mirror and flip swap the edges before the rotation deals them out to corners, so a word with
    // several bits turns the already mirrored or flipped tile.
    if (word & kTileMirrorBit) std::swap(L, R);
    if (word & kTileFlipBit) std::swap(T, B);
    // A quarter turn clockwise: the image's top-left corner (L, T) lands on the square's top
    // right, and its bottom-left corner on the top left.
    if (word & kTileRotateBit) return {{L, L, R, R}, {B, T, B, T}};
    return {{L, R, L, R}, {T, T, B, B}};
}

// A square as the two triangles TL, TR, BL and BL, TR, BR: with quads, its
// four corners TL, TR, BR, BL cut by kTileSplit; otherwise the six vertices.
constexpr int kTileSplit = 2;
inline int PutSquare(Vertex_PosColourUV* v, bool quad, float x0, float y0, float x1, float y1, float z,
                     uint32_t colour, const TileUV& uv) {
    const float xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
    static constexpr int kQuad[4] = {0, 1, 3, 2}, kList[6] = {0, 1, 2, 2, 1, 3};
    const int* order = quad ? kQuad : kList;
    const int n = quad ? 4 : 6;
    for (int i = 0; i < n; ++i) {
        // The order tables index the corners as TL, TR, BL, BR, the same order TileCorners uses,
        // so position and texture coordinate stay paired.
        const int c = order[i];
        v[i] = {uv.u[c], uv.v[c], colour, xs[c], ys[c], z};
    }
    return n;
}

// Room for `squares` squares: four vertices each when quads reach the batch,
// six where a capture stands in.
Vertex_PosColourUV* ReserveSquares(CDeviceTexture* tex, int squares, bool quad) {
    if (quad) return static_cast<Vertex_PosColourUV*>(GR_QuadTarget()(tex, KN_VF_POSCOLOURUV, squares, kTileSplit));
    return static_cast<Vertex_PosColourUV*>(GR_AllocVerts(4, tex, KN_VF_POSCOLOURUV, 6 * squares));
}

// A float cell bound as an int, clamped so that huge or NaN inputs stay in
// range.
inline int32_t CellBound(double v) {
    // The negated test also catches NaN, for which every comparison is false. Converting a double
    // outside the int range would be undefined, hence the limits before the cast.
    if (!(v > -2147483648.0)) return INT32_MIN;
    if (v >= 2147483647.0) return INT32_MAX;
    return int32_t(v);
}

// The per-tile draw of the trimmed-image path at cell (col, row) of a map at
// (X, Y).
void DrawTilePart(CBackground* set, const TileSetDrawInfo& info, uint32_t number, uint32_t word, float X, float Y,
                  int64_t col, int64_t row, uint32_t c, float alpha) {
    const float tw = float(set->m_tileWidth), th = float(set->m_tileHeight);
    const float sx = (word & kTileMirrorBit) ? -1.0f : 1.0f, sy = (word & kTileFlipBit) ? -1.0f : 1.0f;
    const float hw = tw * 0.5f, hh = th * 0.5f;
    const bool rotated = (word & kTileRotateBit) != 0;
    const float cx = float(col) * tw + X, cy = float(row) * th + Y;
    // The draw starts at the corner from which the scaled and turned tile fills its cell. A
    // mirrored tile starts at cx + tw and runs left; a rotated one without mirror or flip starts
    // at cx + th, with its width running down and its height running left.
    const float px = rotated ? cx + sy * hh + hh : cx + hw - sx * hw;
    const float py = rotated ? cy + hw - sx * hw : cy + hh - sy * hh;
    const uint32_t columns = uint32_t(set->m_tileColumns);
    // The source rectangle is measured on the stored image, so it is scaled by the ratio, and the
    // draw scale is divided by it again: at ratio 0.5 a 16-pixel tile reads 8 pixels and is drawn
    // at scale 2.
    const float left =
        float(number % columns) * (2.0f * set->m_tileHSep + tw) * info.xRatio + set->m_tileHSep * info.xRatio;
    const float top =
        float(number / columns) * (2.0f * set->m_tileVSep + th) * info.yRatio + set->m_tileVSep * info.yRatio;
    set->DrawGeneral(c, c, c, c, left, top, tw * info.xRatio, th * info.yRatio, px, py, sx / info.xRatio,
                     sy / info.yRatio, rotated ? -90.0f : 0.0f, alpha);
}

}  // namespace

void Layer_DrawTilemapElement(const VisibleRect& r, CLayer* layer, CLayerElementBase* el, float x, float y,
                              float depth) {
    auto* E = static_cast<CLayerTilemapElement*>(el);
    if (!E || !E->m_pTiles || !Background_Exists(E->m_backgroundIndex)) return;
    CBackground* T = Background_Data(E->m_backgroundIndex);
    if (!T || T->m_tileWidth <= 0 || T->m_tileHeight <= 0 || T->m_tileColumns <= 0) return;
    const TileSetDrawInfo info = TileSet_GetDrawInfo(T);
    float X = x, Y = y, Z = depth;
    // With a layer, position and depth come from the layer, the element and g_DrawDepth; the x, y
    // and depth arguments count only without one.
    if (layer) {
        X = layer->m_xoffset + E->m_x;
        Y = layer->m_yoffset + E->m_y;
        Z = g_DrawDepth;
    }
    if (!info.texture) return;
    // A bit cleared in either mask is gone from the word, for the tile index as well as for
    // mirror, flip and rotate.
    const uint32_t mask = E->m_tiledataMask & g_TileGlobalMask;
    const int32_t frame = Tile_FrameOffset(T, E->m_animationFrame);
    const int32_t W = E->m_mapWidth, H = E->m_mapHeight;
    const uint32_t columns = uint32_t(T->m_tileColumns);
    const float tw = float(T->m_tileWidth), th = float(T->m_tileHeight);

    if (!info.fast) {
        for (int64_t row = 0; row < H; ++row)
            for (int64_t col = 0; col < W; ++col) {
                const uint32_t word = E->m_pTiles[row * W + col] & mask;
                const uint32_t n = Tile_ImageNumber(T, word, frame);
                if (n) DrawTilePart(T, info, n, word, X, Y, col, row, 0xFFFFFFFFu, 1.0f);
            }
        return;
    }

    const double Xi = std::trunc(double(X)), Yi = std::trunc(double(Y));
    // The first column is rounded down and the end is exclusive, with one tile added so that a
    // partly covered column counts. With 16-pixel tiles and the map at 0, a view from 40 to 100
    // gives columns 2 to 6.
    const int32_t c0 = std::max(0, CellBound((r.left - Xi) / tw));
    const int32_t c1 = std::min(W, CellBound((r.right - Xi + tw) / tw));
    const int32_t r0 = std::max(0, CellBound((r.top - Yi) / th));
    const int32_t r1 = std::min(H, CellBound((r.bottom - Yi + th) / th));
    if (r1 <= r0 || c1 <= c0) return;
    const int64_t perRow = int64_t(c1) - c0;
    // Asked once per map, because the vertex count per square must agree between reserving,
    // writing and returning.
    const bool quad = GR_QuadTarget() != nullptr;
    const int perSquare = quad ? 4 : 6;
    const int32_t maxSquares = std::max(1, Graphics::GetMaxBatchVerts() / perSquare);
    Vertex_PosColourUV* v = nullptr;
    int64_t room = 0;  // squares reserved and not yet written
    for (int64_t row = r0; row < r1; ++row) {
        const uint32_t* cells = E->m_pTiles + row * W;
        const float y0 = float(row) * th + Y, y1 = y0 + th;
        for (int64_t col = c0; col < c1; ++col) {
            const uint32_t word = cells[col] & mask;
            if ((word & kTileIndexMask) == 0) continue;
            const uint32_t n = Tile_ImageNumber(T, word, frame);
            if (n == 0) continue;
            if (room == 0) {
                // The visible cells still to come, this one included, are the most squares that
                // can be needed. With 2 rows of 10 left and 4 columns passed, that is 16. Empty
                // cells among them make it an overestimate.
                const int64_t left = (r1 - row) * perRow - (col - c0);
                const int32_t want = int32_t(std::min<int64_t>(maxSquares, left));
                v = ReserveSquares(info.texture->texture, want, quad);
                if (!v) return;
                room = want;
            }
            const float x0 = float(col) * tw + X;
            v += PutSquare(v, quad, x0, y0, x0 + tw, y1, Z, 0xFFFFFFFFu, TileCorners(info, columns, n, word));
            --room;
        }
    }
    // A new block is reserved only when the last is used up, so just the final one can have
    // squares left over. They go back as vertices, not squares.
    if (room > 0) GR_ReturnVerts(int(perSquare * room));
}

void Tile_Draw(const VisibleRect* r, CBackground* T, uint32_t word, int32_t frame, float x, float y, float depth) {
    if (!r || !T || T->m_tileWidth <= 0 || T->m_tileHeight <= 0 || T->m_tileColumns <= 0) return;
    const TileSetDrawInfo info = TileSet_GetDrawInfo(T);
    if (!info.texture) return;
    const int32_t f = Tile_FrameOffset(T, double(frame));
    if (info.fast) {
        const uint32_t n = Tile_ImageNumber(T, word, f);
        if (n == 0) return;
        const bool quad = GR_QuadTarget() != nullptr;
        Vertex_PosColourUV* v = ReserveSquares(info.texture->texture, 1, quad);
        if (!v) return;
        // The alpha goes in the top byte above the 24-bit drawing colour: alpha 128 with colour
        // 0x0000FF gives 0x800000FF.
        const uint32_t colour = (g_DrawColour & 0xFFFFFFu) | (uint32_t(g_DrawAlpha & 0xFF) << 24);
        PutSquare(v, quad, x, y, x + float(T->m_tileWidth), y + float(T->m_tileHeight), depth, colour,
                  TileCorners(info, uint32_t(T->m_tileColumns), n, word));
        return;
    }
    const uint32_t masked = word & g_TileGlobalMask;
    const uint32_t n = Tile_ImageNumber(T, masked, f);
    if (n == 0) return;
    // Column and row 0 make x and y the tile's own corner. This path takes alpha as a fraction, so
    // 255 becomes 1.
    DrawTilePart(T, info, n, masked, x, y, 0, 0, g_DrawColour & 0xFFFFFFu, float(g_DrawAlpha) / 255.0f);
}
