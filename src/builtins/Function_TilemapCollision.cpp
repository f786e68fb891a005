// Collision tests against the tiles of a tilemap: a point, a rectangle, an
// ellipse, a line or an instance placed at a position. Each visits only the
// cells the shape can touch, skips empty tiles and either counts a solid cell
// as a hit or, when the tile set's collision sprite has per-pixel masks,
// samples the tile's pixels through the mirrored, flipped or turned tile.
#include <algorithm>
#include <cmath>

#include "builtins/Function_Collision.h"
#include "builtins/Function_Layer.h"
#include "core/Error_Raise.h"
#include "instance/Instance.h"
#include "sprite/Instance_Collision.h"
#include "room/Room_Layers.h"
#include "room/Room_Tilemap.h"
#include "sprite/Background_Class.h"
#include "sprite/Background_Main.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"

namespace {

// One tilemap ready for testing.
struct MapCtx {
    // Filled by Prepare from lookups made for a single test. The context owns none of these
    // pointers, so it should not be kept beyond that test.
    CLayerTilemapElement* map = nullptr;
    CBackground* set = nullptr;
    CSprite* sprite = nullptr;  // the tile set's collision sprite
    // The mask bits of the collision sprite's frame 0, whatever frame the map's animation is at.
    const uint8_t* bits = nullptr;
    bool perPixel = false;
    // World position of the top left corner of cell (0, 0): the map's position plus the layer's
    // offset.
    float ox = 0, oy = 0;
    // Tile size in pixels, and the number of tiles in one row of the collision sprite: 256 pixels
    // with tiles 32 wide make 8 columns.
    int32_t tw = 0, th = 0, columns = 0;
    uint32_t mask = 0;
    int32_t frame = 0;

    // The image tile of a solid cell, 0 for an empty one.
    uint32_t Solid(int64_t col, int64_t row, uint32_t* word) const {
        *word = map->m_pTiles[row * map->m_mapWidth + col] & mask;
        // Emptiness is decided on the image tile for the current frame, not on the stored index.
        // The masked word goes back to the caller because Quad needs its flag bits. Column and row
        // are not checked here and must lie inside the map.
        return Tile_ImageNumber(set, *word, frame);
    }
    // Whether image tile p lies inside the collision sprite's mask; frame
    // tables may name tiles beyond it, which then have no pixels to hit.
    bool InMask(uint32_t p) const {
        // Tests that the bottom of the tile's row fits in the sprite. With 8 columns, tiles 32
        // high and a sprite 64 high, tile 15 ends at 64 and is inside, while tile 16 would end at
        // 96 and is not. The 64-bit product can't overflow for large tile numbers.
        return columns > 0 && (uint64_t(p / uint32_t(columns)) + 1) * uint64_t(th) <= uint64_t(sprite->m_height);
    }
    float Left(int64_t col) const { return ox + float(col) * float(tw); }
    float Top(int64_t row) const { return oy + float(row) * float(th); }

    // World and image corners of a cell showing image tile p.
    TileQuad Quad(int64_t col, int64_t row, uint32_t p, uint32_t word) const {
        // Corners run top left, top right, bottom right, bottom left. The world corners stay
        // fixed, and a transform just changes which image corner each of them shows.
        TileQuad q;
        const float x0 = Left(col), y0 = Top(row);
        const float wx[4] = {x0, x0 + tw, x0 + tw, x0}, wy[4] = {y0, y0, y0 + th, y0 + th};
        // Tile 10 in a sprite of 8 columns with tiles of 32 by 32 starts at image position (64,
        // 32). With no columns the position is 0, which avoids a division by zero.
        const float ix = float((columns > 0 ? p % uint32_t(columns) : 0) * uint32_t(tw));
        const float iy = float((columns > 0 ? p / uint32_t(columns) : 0) * uint32_t(th));
        float mx[4] = {ix, ix + tw, ix + tw, ix}, my[4] = {iy, iy, iy + th, iy + th};
        auto swap = [&](int a, int b) {
            std::swap(mx[a], mx[b]);
            std::swap(my[a], my[b]);
        };
        if ((word & kTileTransformBits) == 0) {
            for (int i = 0; i < 4; ++i) q.wx[i] = wx[i], q.wy[i] = wy[i], q.mx[i] = mx[i], q.my[i] = my[i];
            return q;
        }
        // Mirroring exchanges left and right, flipping exchanges top and bottom. Both come before
        // the turns, and the order matters: a mirror followed by a quarter turn differs from the
        // same turn followed by the mirror.
        if (word & kTileMirrorBit) swap(0, 1), swap(2, 3);
        if (word & kTileFlipBit) swap(0, 3), swap(1, 2);
        // Bits 30 and 31 together: the number of quarter turns.
        const uint32_t turn = (word >> 30) & 3;
        // Each pass hands the image corners on by one place, so the top left of the cell shows the
        // image's bottom left. That is one quarter turn clockwise on screen.
        for (uint32_t t = 0; t < turn; ++t) {
            const float lx = mx[3], ly = my[3];
            mx[3] = mx[2], my[3] = my[2];
            mx[2] = mx[1], my[2] = my[1];
            mx[1] = mx[0], my[1] = my[0];
            mx[0] = lx, my[0] = ly;
        }
        for (int i = 0; i < 4; ++i) q.wx[i] = wx[i], q.wy[i] = wy[i], q.mx[i] = mx[i], q.my[i] = my[i];
        return q;
    }
};

// Cell range [first, last] of a span along one axis.
struct Span {
    // The defaults describe an empty range, so loops over an untouched Span do not run.
    int64_t first = 0, last = -1;
};
Span OrderedSpan(double from, double to, double origin, int32_t size, int32_t count) {
    Span s;
    // Both ends count as touched. With origin 100, size 32 and 10 cells, 90 to 170 gives lo = 0
    // and hi = 2.19, so cells 0 to 2. A span wholly before the map makes hi negative and one
    // wholly past it makes lo greater than hi; both come out empty.
    const double lo = std::trunc(std::max(0.0, (from - origin) / size));
    const double hi = std::min((to - origin) / size, double(count) - 1);
    if (!(lo <= hi)) return s;  // NaN or nothing
    s.first = int64_t(lo);
    s.last = int64_t(std::floor(hi));
    return s;
}
Span CellSpan(double a, double b, double origin, int32_t size, int32_t count) {
    // Puts the ends in order first, so callers may give the corners of a shape either way round.
    return OrderedSpan(std::min(a, b), std::max(a, b), origin, size, count);
}

// Finds the map; raises the tile-set error with the builtin's name. False
// when the test can only miss.
bool Prepare(const RValue* ref, const char* name, MapCtx* c) {
    CRoom* room = CLayerManager::GetTargetRoom();
    CLayer* layer = nullptr;
    CLayerElementBase* el = CLayerManager::GetElementFromID(room, RValue_RefIndex(ref), &layer);
    // The kind must be checked before the cast below, as a reference may name another sort of
    // layer element.
    if (!el || el->m_type != LAYER_ELEMENT_TILEMAP || !layer) return false;
    auto* m = static_cast<CLayerTilemapElement*>(el);
    // An element without cells is an ordinary miss, with no error raised. The sizes checked here
    // also ensure that count - 1 is a valid last cell later on.
    if (!m->m_pTiles || m->m_mapWidth <= 0 || m->m_mapHeight <= 0) return false;
    CBackground* set = Background_Data(m->m_backgroundIndex);
    if (!set) {
        Error_Raise("%s() - could not find tileset for this map", name);
        return false;
    }
    CSprite* s = Sprite_Data(set->m_collisionSprite);
    // Frame 0 must exist for its mask, and the tile sizes are divisors in the later steps. The
    // context is filled after these checks, so it keeps its defaults when the answer is false.
    if (!s || s->m_frameCount <= 0 || set->m_tileWidth <= 0 || set->m_tileHeight <= 0) return false;
    c->map = m;
    c->set = set;
    c->sprite = s;
    c->perPixel = s->m_collisionKind == SPRITE_COLLISION_PRECISE;
    c->bits = s->GetFrameMask(0);
    c->ox = m->m_x + layer->m_xoffset;
    c->oy = m->m_y + layer->m_yoffset;
    c->tw = set->m_tileWidth;
    c->th = set->m_tileHeight;
    // A sprite narrower than one tile gets 0 columns, and InMask then refuses each tile.
    c->columns = c->tw > 0 ? s->m_width / c->tw : 0;
    c->mask = m->m_tiledataMask & g_TileGlobalMask;
    c->frame = Tile_FrameOffset(set, m->m_animationFrame);
    return true;
}

// Visits the solid cells of the ranges, column by column; stops when visit
// says so.
template <typename F>
bool EachSolid(const MapCtx& c, const Span& cols, const Span& rows, F&& visit) {
    // Empty cells are skipped before visit is called. The first visit that returns true ends the
    // whole search, so which cell is hit first doesn't affect the answer.
    for (int64_t col = cols.first; col <= cols.last; ++col)
        for (int64_t row = rows.first; row <= rows.last; ++row) {
            uint32_t word;
            const uint32_t p = c.Solid(col, row, &word);
            if (p && visit(col, row, p, word)) return true;
        }
    return false;
}

bool Overlaps(const MapCtx& c, int64_t col, int64_t row, float x1, float y1, float x2, float y2) {
    const float l = c.Left(col), t = c.Top(row);
    // The edges are treated differently: for a cell from 32 to 64, a shape ending at 32 overlaps
    // it but one starting at 64 does not. The cell ranges are looser than this, so tests on pixels
    // use it to drop bordering cells.
    return l <= std::max(x1, x2) && std::min(x1, x2) < l + c.tw && t <= std::max(y1, y2) && std::min(y1, y2) < t + c.th;
}

bool PointPlace(const RValue* ref, float x, float y) {
    MapCtx c;
    if (!Prepare(ref, "Tilemap_PointPlace", &c)) return false;
    auto cell = [](double v, double origin, int32_t size, int32_t count) {
        // A point beyond the map is moved to the nearest edge cell and not refused. NaN ends up at
        // cell 0, so the index into the cells is valid in each case.
        const double t = std::max(0.0, std::min((v - origin) / size, double(count) - 1));
        return int64_t(std::isnan(t) ? 0 : t);
    };
    const int64_t col = cell(x, c.ox, c.tw, c.map->m_mapWidth), row = cell(y, c.oy, c.th, c.map->m_mapHeight);
    uint32_t word;
    const uint32_t p = c.Solid(col, row, &word);
    if (!p) return false;
    if (!c.perPixel) return true;
    if (!c.InMask(p)) return false;
    const TileQuad q = c.Quad(col, row, p, word);
    // The half pixel aims at the pixel's centre. For x = 100 in a cell starting at 96 with tiles
    // 32 wide, u is 4.5 / 32, which lands in pixel 4 of the tile. When mirrored it gives 27.5 and
    // so pixel 27, the true counterpart; without the half it would be 28.
    const float u = (x + 0.5f - c.Left(col)) / c.tw, v = (y + 0.5f - c.Top(row)) / c.th;
    // Walks from corner 0 along the edges to corners 1 and 3. As Quad has already moved the
    // corners, mirrored, flipped and turned tiles need no cases of their own here.
    const float px = q.mx[0] + (q.mx[1] - q.mx[0]) * u + (q.mx[3] - q.mx[0]) * v;
    const float py = q.my[0] + (q.my[1] - q.my[0]) * u + (q.my[3] - q.my[0]) * v;
    // Written as a negation so that NaN is refused as well, before the conversion to int.
    if (!(px >= 0 && py >= 0)) return false;
    const int ix = int(px), iy = int(py);
    if (ix >= c.sprite->m_width || iy >= c.sprite->m_height) return false;
    return Mask_TestBit(ix, iy, c.bits, c.sprite->m_width);
}

// The solid cells under the rectangle x1, y1 .. x2, y2 (rectangles and
// ellipses share the tile-set error's name).
template <typename F>
bool EachSolidUnder(const RValue* ref, float x1, float y1, float x2, float y2, F&& visit) {
    MapCtx c;
    if (!Prepare(ref, "Tilemap_CollisionRect", &c)) return false;
    const Span cols = CellSpan(x1, x2, c.ox, c.tw, c.map->m_mapWidth);
    const Span rows = CellSpan(y1, y2, c.oy, c.th, c.map->m_mapHeight);
    // Wraps the visitor so that it also receives the context, which exists just for the length of
    // this call.
    return EachSolid(c, cols, rows,
                     [&](int64_t col, int64_t row, uint32_t p, uint32_t word) { return visit(c, col, row, p, word); });
}

bool CollisionRect(const RValue* ref, bool prec, float x1, float y1, float x2, float y2) {
    return EachSolidUnder(ref, x1, y1, x2, y2,
                          [&](const MapCtx& c, int64_t col, int64_t row, uint32_t p, uint32_t word) {
                              // Without pixel precision on both the caller's and the sprite's
                              // side, a solid cell within the range is already a hit.
                              if (!c.perPixel || !prec) return true;
                              if (!Overlaps(c, col, row, x1, y1, x2, y2) || !c.InMask(p)) return false;
                              return Tile_CollisionRectangle(c.sprite, c.bits, c.Quad(col, row, p, word),
                                                             c.sprite->m_width, x1, y1, x2, y2);
                          });
}

bool CollisionEllipse(const RValue* ref, bool prec, float x1, float y1, float x2, float y2) {
    return EachSolidUnder(ref, x1, y1, x2, y2,
                          [&](const MapCtx& c, int64_t col, int64_t row, uint32_t p, uint32_t word) {
                              const TileQuad q = c.Quad(col, row, p, word);
                              // Even the plain test needs the ellipse's shape: the range covers
                              // its bounding box, and a cell at a corner of that box may lie
                              // outside the curve.
                              if (!c.perPixel || !prec) return Tile_CollisionEllipseBox(q, x1, y1, x2, y2);
                              if (!Overlaps(c, col, row, x1, y1, x2, y2) || !c.InMask(p)) return false;
                              return Tile_CollisionEllipse(c.sprite, c.bits, q, x1, y1, x2, y2);
                          });
}

bool CollisionLine(const RValue* ref, bool prec, float x1, float y1, float x2, float y2) {
    MapCtx c;
    if (!Prepare(ref, "Tilemap_CollisionLine", &c)) return false;
    float lx = x1, ly = y1, rx = x2, ry = y2;
    // Swaps both coordinates together so that the line runs from left to right, which the column
    // steps below depend on.
    if (x2 < x1) std::swap(lx, rx), std::swap(ly, ry);
    const Span cols = CellSpan(lx, rx, c.ox, c.tw, c.map->m_mapWidth);
    const Span rows = CellSpan(ly, ry, c.oy, c.th, c.map->m_mapHeight);
    const float minX = lx, maxX = rx, minY = std::min(ly, ry), maxY = std::max(ly, ry);
    for (int64_t col = cols.first; col <= cols.last; ++col) {
        const float left = c.Left(col), right = left + c.tw;
        // The point where the line enters this column, or its start if that lies further right;
        // exitY is its height at the column's right edge. A line from (0, 0) to (100, 50) enters
        // the column from 32 to 64 at (32, 16) and leaves it at height 32.
        const float ex = std::max(left, lx);
        const float ey = left <= lx ? ly : ly + (left - lx) * (ry - ly) / (rx - lx);
        const float exitY = ry + (ry - ey) * (right - rx) / (rx - ex);
        for (int64_t row = rows.first; row <= rows.last; ++row) {
            uint32_t word;
            const uint32_t p = c.Solid(col, row, &word);
            if (!p) continue;
            const TileQuad q = c.Quad(col, row, p, word);
            if (!c.perPixel || !prec) {
                if (Tile_CollisionLineBox(q, lx, ly, rx, ry)) return true;
                continue;
            }
            const float top = c.Top(row), bottom = top + c.th;
            if (!(right > minX && bottom > minY && left <= maxX && top <= maxY) || !c.InMask(p)) continue;
            float ax = lx, ay = ly, bx = rx, by = ry;
            // A vertical line keeps its full ends, because ey and exitY divide by its width of
            // zero and are not usable. Other lines are cut to the part inside this column, ending
            // at the line's own end when that comes first.
            if (lx != rx) {
                ax = ex;
                ay = ey;
                if (right < rx) bx = right, by = exitY;
                // Skips the cell when the part of the line within this column passes wholly above
                // it, or in the next test wholly below it.
                if (top > ay && top > by) continue;
                if (bottom <= ay && bottom <= by) continue;
            }
            if (Tile_CollisionLine(c.sprite, c.bits, q, ax, ay, bx, by)) return true;
        }
    }
    return false;
}

bool InstancePlace(CInstance* inst, const RValue* ref, bool prec, float x, float y) {
    if (!inst) return false;
    // The box must be current before it is saved, or putBack would restore an outdated one and
    // mark it as clean.
    if (inst->m_Instflags & INSTFLAG_BBOX_DIRTY) Compute_BoundingBox(inst, true);
    const float keepBox[4] = {inst->i_bbox[0], inst->i_bbox[1], inst->i_bbox[2], inst->i_bbox[3]};
    const float sx = inst->i_x, sy = inst->i_y;
    // The instance itself is moved for the test, because the box and pixel tests read its
    // position. From here on each way out has to go through putBack.
    inst->SetPosition(x, y);
    if (inst->m_Instflags & INSTFLAG_BBOX_DIRTY) Compute_BoundingBox(inst, false);
    // The kept box was brought up to date (and into the index) above, so
    // once it is back the instance is clean again: the next test need not
    // recompute it.
    auto putBack = [&]() {
        // The position goes back first, since setting it can mark the box as dirty. The saved box
        // and the cleared flag must follow, or the mark would remain.
        inst->SetPosition(sx, sy);
        for (int k = 0; k < 4; ++k) inst->i_bbox[k] = keepBox[k];
        inst->m_Instflags &= ~uint32_t(INSTFLAG_BBOX_DIRTY);
    };
    // A mask sprite set on the instance takes the place of its drawn sprite; a negative index
    // means there is none.
    CSprite* own = Sprite_Data(inst->i_maskindex >= 0 ? inst->i_maskindex : inst->i_spriteindex);
    MapCtx c;
    bool ready = false;
    if (own && own->m_frameCount > 0) {
        // Prepare can raise an error for a missing tile set. The instance has to be back in its
        // place before that error leaves this function.
        try {
            ready = Prepare(ref, "Tilemap_InstancePlace", &c);
        } catch (...) {
            putBack();
            throw;
        }
    }
    bool hit = false;
    if (ready) {
        const float* b = inst->i_bbox;
        const double right = double(c.ox) + double(c.map->m_mapWidth) * c.tw;
        const double bottom = double(c.oy) + double(c.map->m_mapHeight) * c.th;
        // Uses OrderedSpan directly because the clamped ends may be reversed, and that must mean
        // no cells. For a box wholly left of the map, from is the map's edge and to lies before
        // it; putting them in order, as CellSpan does, would wrongly yield column 0.
        const Span cols =
            OrderedSpan(std::max<double>(b[0], c.ox), std::min<double>(b[2], right), c.ox, c.tw, c.map->m_mapWidth);
        const Span rows =
            OrderedSpan(std::max<double>(b[1], c.oy), std::min<double>(b[3], bottom), c.oy, c.th, c.map->m_mapHeight);
        // One precise side is enough for a pixel test. When the tiles are not precise, a null mask
        // is passed for them below.
        const bool pixels = prec && (c.perPixel || own->m_collisionKind == SPRITE_COLLISION_PRECISE);
        hit = EachSolid(c, cols, rows, [&](int64_t col, int64_t row, uint32_t p, uint32_t word) {
            const TileQuad q = c.Quad(col, row, p, word);
            if (pixels) {
                if (c.perPixel && !c.InMask(p)) return false;
                return Sprite_CollisionTileMask(own, int(inst->i_imageindex), b, q, c.perPixel ? c.bits : nullptr,
                                                inst->i_x, inst->i_y, inst->i_imagescalex, inst->i_imagescaley,
                                                inst->i_imageangle, c.sprite->m_width);
            }
            const float l = c.Left(col), t = c.Top(row);
            // The shared area must be at least one whole pixel wide and high after rounding. For a
            // cell starting at 20, a box ending at 20.3 gives 20 and 20, no hit, while one ending
            // at 20.6 gives 20 and 21. An exact half rounds down on the near edge and up on the
            // far edge.
            const double ax = std::floor(std::max(b[0], l) + 0.49999), bx = std::floor(std::min(b[2], l + c.tw) + 0.5);
            const double ay = std::floor(std::max(b[1], t) + 0.49999), by = std::floor(std::min(b[3], t + c.th) + 0.5);
            return ax != bx && ay != by;
        });
    }
    // Runs on a hit and on a miss, so the caller finds the instance where it was.
    putBack();
    return hit;
}

bool ElementPosition(const RValue* ref, float* x, float* y) {
    CLayerElementBase* el =
        CLayerManager::GetElementFromID(CLayerManager::GetTargetRoom(), RValue_RefIndex(ref), nullptr);
    // On false, x and y are left untouched. On true they hold the map's own position, without the
    // layer offset that the collision tests add.
    if (!el || el->m_type != LAYER_ELEMENT_TILEMAP) return false;
    *x = static_cast<CLayerTilemapElement*>(el)->m_x;
    *y = static_cast<CLayerTilemapElement*>(el)->m_y;
    return true;
}

}  // namespace

void TilemapCollision_Install() {
    // Puts the tests into the shared table of function pointers through which code outside this
    // file reaches them; they have no external linkage of their own.
    g_TilemapCollision.pointPlace = PointPlace;
    g_TilemapCollision.collisionRect = CollisionRect;
    g_TilemapCollision.collisionEllipse = CollisionEllipse;
    g_TilemapCollision.collisionLine = CollisionLine;
    g_TilemapCollision.instancePlace = InstancePlace;
    g_TilemapCollision.elementPosition = ElementPosition;
}
