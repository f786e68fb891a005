// Tilemap, tile-word and tile-set builtins: creating and finding tilemaps on
// layers, reading and writing cells by cell and by pixel, resizing, masks,
// drawing a tilemap or a single tile where the script says, and the tile-set
// name and information.
#include <cmath>
#include <cstring>
#include <vector>
#include <cstdint>
#include <string>

#include "builtins/Function_Layer.h"
#include "vm/Struct_Construct.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "instance/Instance.h"
#include "room/Room_Class.h"
#include "room/Room_Draw.h"
#include "room/Room_Layers.h"
#include "room/Room_Tilemap.h"
#include "sprite/TexturePageUVs.h"
#include "sprite/Background_Class.h"
#include "sprite/Background_Main.h"

using namespace CLayerManager;

namespace {

// The shared signature of the script builtins in this file: the result goes out through the
// reference and the arguments come in as argc and args. The marks for unused parameters let a body
// leave out what it doesn't need, and the third parameter, a second instance, stays unnamed.
#define TM_FN(name)                                                                                        \
    void name(RValue& result, [[maybe_unused]] CInstance* self, CInstance*, [[maybe_unused]] int32_t argc, \
              [[maybe_unused]] RValue* args)

// Kind tag for the references that layer_tilemap_get_id and layer_tilemap_create return. Both use
// it for the failure value -1 too, so a script receives a reference of the same kind either way.
constexpr int32_t kTilemapRef = 0x1000004;

void Real(RValue& r, double v) { RValue_InitReal(&r, v); }
// The text goes through "%s", so a percent sign in it is printed and not read as a format. The
// void return lets a builtin leave with `return Say(...)`.
void Say(const char* text) { g_pConsole->Output("%s", text); }

// Finds the tilemap that argument 0 names, or null. A caller that passes layer gets the owning
// layer as well, set to null when there is no map, so it can test both after one call.
CLayerTilemapElement* MapOf(const RValue* args, CLayer** layer = nullptr) {
    auto* m = static_cast<CLayerTilemapElement*>(Layer_ElementFromArg(args, 0, LAYER_ELEMENT_TILEMAP));
    if (layer) *layer = m ? m->m_layer : nullptr;
    return m;
}

// The word and tile set pass the range check: the masked index is below the
// tile count.
bool IndexInSet(const CLayerTilemapElement* m, const CBackground* set, uint32_t word) {
    // Both masks are applied before the range check, so bits that they hide can't make a word
    // fail. With 64 tiles, a masked index of 63 passes and 64 does not. The comparison is done in
    // 64 bits to avoid mixing signed and unsigned values.
    const uint32_t index = g_TileGlobalMask & m->m_tiledataMask & word & kTileIndexMask;
    return int64_t(index) < int64_t(set->m_tileCount);
}

// Depth for draw_tilemap and draw_tile: the forced depth, else the calling
// instance's, else the current drawing depth.
float DrawCallDepth(CInstance* self) {
    // The forced depth is returned as it stands, while the other two sources pass through
    // GR_ClampDepth.
    if (g_LayerDepthForced) return g_LayerForcedDepth;
    if (IsInstanceObject(self)) return GR_ClampDepth(self->i_depth);
    return GR_ClampDepth(g_DrawDepth);
}

VisibleRect CurrentVisibleRect() {
    return {g_VisibleArea.left, g_VisibleArea.top, g_VisibleArea.right, g_VisibleArea.bottom};
}

// ---------------------------------------------------------------------------
// Tilemaps on layers.

TM_FN(F_LayerTilemapGetId) {
    // The failure answer is written first, so each early return below leaves a valid reference to
    // -1 in the result.
    RValue_InitRef(&result, kTilemapRef, -1);
    if (!Layer_CheckCount(argc, 1, "layer_tilemap_get_id")) return;
    CLayer* l = Layer_FromArg(GetTargetRoom(), args, 0);
    if (!l) return Say("layer_tilemap_get_id() - specified tilemap not found\n");
    // A layer may hold several tilemaps; this picks one with GetLastElementOfKind. A layer without
    // any leaves the -1 reference in place.
    if (CLayerElementBase* e = GetLastElementOfKind(l, LAYER_ELEMENT_TILEMAP))
        RValue_InitRef(&result, kTilemapRef, e->m_id);
}

TM_FN(F_LayerTilemapExists) {
    // Answers 0 on failure, not -1 as many neighbours do, because the result is read as a yes or
    // no.
    Real(result, 0);
    if (!Layer_CheckCount(argc, 2, "layer_tilemap_exists")) return;
    CLayer* l = Layer_FromArg(GetTargetRoom(), args, 0);
    if (!l) return Say("layer_tilemap_exists() - specified tilemap not found\n");
    // The id is looked up on the given layer alone, so a tilemap on another layer counts as
    // absent. An element of a different kind with this id also gives 0.
    CLayerElementBase* e = GetLayerElementByID(l, Arg_GetInt32(args, 1));
    Real(result, e && e->m_type == LAYER_ELEMENT_TILEMAP ? 1 : 0);
}

TM_FN(F_LayerTilemapCreate) {
    RValue_InitRef(&result, kTilemapRef, -1);
    if (!Layer_CheckCount(argc, 6, "layer_tilemap_create")) return;
    CRoom* room = GetTargetRoom();
    // A missing layer ends the call before the element record is made, so there is nothing to free
    // on this path.
    CLayer* l = Layer_FromArgOrRaise(room, args, 0,
                                     "layer_tilemap_create() - could not find specified layer in current room\n");
    if (!l) return;
    const float x = Arg_GetFloat(args, 1), y = Arg_GetFloat(args, 2);
    const int32_t set = Arg_GetInt32(args, 3), w = Arg_GetInt32(args, 4), h = Arg_GetInt32(args, 5);
    CLayerTilemapElement* m = NewTilemapElement();
    // The tile set index is stored without looking it up. Code that needs the tile set calls
    // Background_Data when it runs and deals with null there.
    m->m_backgroundIndex = set;
    m->m_x = x;
    m->m_y = y;
    // A map of no cells stays without cells (0 by 0) until it is resized.
    if (w > 0 && h > 0 && !m->Resize(w, h)) {
        // The record has not been added to a layer yet, so it is freed directly here and not
        // through RemoveElement.
        FreeElementRecord(m);
        return;
    }
    // The size is stored even when Resize was skipped, and the size setters build on it: after a
    // create with 0 by 5, tilemap_set_width with 10 calls Resize(10, 5).
    m->m_mapWidth = w;
    m->m_mapHeight = h;
    // The last argument is true when the target room is the one now running. The id that
    // AddNewElement returns becomes the script's reference, so the element's fields are filled in
    // before this call.
    RValue_InitRef(&result, kTilemapRef, AddNewElement(room, l, m, room == g_CurrentRoom));
}

TM_FN(F_LayerTilemapDestroy) {
    // The result stays -1 whether or not an element was removed, so a script can't read success
    // from it.
    Real(result, -1);
    if (!Layer_CheckCount(argc, 1, "layer_tilemap_destroy")) return;
    RemoveElement(GetTargetRoom(), Arg_GetInt32(args, 0), true, false);
}

// Makes a setter for one field of the map in argument 0. The value expression is evaluated after
// the map is found and may use args. The result is -1 on success as well, and an unknown map is
// passed over without a message.
#define MAP_SET(fn, name, field, value)                              \
    TM_FN(fn) {                                                      \
        Real(result, -1);                                            \
        if (!Layer_CheckCount(argc, 2, name)) return;                \
        if (CLayerTilemapElement* m = MapOf(args)) m->field = value; \
    }
// Makes a getter whose value expression may use m, the map found from argument 0. With a wrong
// argument count or an unknown map the result stays -1.
#define MAP_GET(fn, name, value)                                        \
    TM_FN(fn) {                                                         \
        Real(result, -1);                                               \
        if (!Layer_CheckCount(argc, 1, name)) return;                   \
        if (CLayerTilemapElement* m = MapOf(args)) Real(result, value); \
    }

// These positions are relative to the layer: the by-pixel builtins add the layer's offset to them
// before they look for a cell.
MAP_SET(F_TilemapTileset, "tilemap_tileset", m_backgroundIndex, Arg_GetInt32(args, 1))
MAP_SET(F_TilemapX, "tilemap_x", m_x, Arg_GetFloat(args, 1))
MAP_SET(F_TilemapY, "tilemap_y", m_y, Arg_GetFloat(args, 1))
MAP_GET(F_TilemapGetTileset, "tilemap_get_tileset", m->m_backgroundIndex)
MAP_GET(F_TilemapGetWidth, "tilemap_get_width", m->m_mapWidth)
MAP_GET(F_TilemapGetHeight, "tilemap_get_height", m->m_mapHeight)
MAP_GET(F_TilemapGetX, "tilemap_get_x", m->m_x)
MAP_GET(F_TilemapGetY, "tilemap_get_y", m->m_y)

void TileSize(RValue& result, int32_t argc, const RValue* args, const char* name, bool width) {
    // Serves both tile size getters. A map that isn't found quietly gives -1, but a map whose tile
    // set is missing raises an error under the calling builtin's name.
    Real(result, -1);
    if (!Layer_CheckCount(argc, 1, name)) return;
    CLayerTilemapElement* m = MapOf(args);
    if (!m) return;
    CBackground* set = Background_Data(m->m_backgroundIndex);
    if (!set) {
        Error_Raise("%s() - could not find tileset for this map", name);
        return;
    }
    Real(result, width ? set->m_tileWidth : set->m_tileHeight);
}
TM_FN(F_TilemapGetTileWidth) { TileSize(result, argc, args, "tilemap_get_tile_width", true); }
TM_FN(F_TilemapGetTileHeight) { TileSize(result, argc, args, "tilemap_get_tile_height", false); }

TM_FN(F_TilemapSetWidth) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 2, "tilemap_set_width")) return;
    // Resize takes both dimensions, so the one that should not change is passed back as it is. The
    // result stays -1 whatever Resize answers.
    if (CLayerTilemapElement* m = MapOf(args)) m->Resize(Arg_GetInt32(args, 1), m->m_mapHeight);
}
TM_FN(F_TilemapSetHeight) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 2, "tilemap_set_height")) return;
    if (CLayerTilemapElement* m = MapOf(args)) m->Resize(m->m_mapWidth, Arg_GetInt32(args, 1));
}

// ---------------------------------------------------------------------------
// Cells.

TM_FN(F_TilemapSet) {
    RValue_InitBool(&result, false);
    // The count is checked by hand here, with this builtin's own error text; the result is already
    // false by then.
    if (argc != 4) {
        Error_Raise("tilemap_set() - wrong number of arguments\n");
        return;
    }
    CLayerTilemapElement* m = MapOf(args);
    if (!m) return Say("tilemap_set() - couldn't find specified tilemap\n");
    // The word is read as a signed number and converted back to unsigned, which keeps the bit
    // pattern: an argument of -1 becomes 0xFFFFFFFF. This lets the signed results of the tile_set
    // builtins be passed straight in.
    const uint32_t word = uint32_t(Arg_GetInt32(args, 1));
    const int32_t cx = Arg_GetInt32(args, 2), cy = Arg_GetInt32(args, 3);
    // A map without cells is reported on the console here, whereas tilemap_get, tilemap_clear and
    // the by-pixel builtins raise an error for it.
    if (!m->m_pTiles) return Say("tilemap_set() - tilemap is 0 by 0, not setting anything\n");
    // A cell outside the map is refused without a message; the script sees it from the false
    // result.
    if (cx < 0 || cx >= m->m_mapWidth || cy < 0 || cy >= m->m_mapHeight) return;
    CBackground* set = Background_Data(m->m_backgroundIndex);
    // Without a tile set there is no tile count to check against, and the word is then stored as
    // given.
    if (set && !IndexInSet(m, set, word)) return Say("tilemap_set() - tile index outside tile set size\n");
    // Cells lie row by row: in a map 10 wide, column 3 of row 2 is entry 2 * 10 + 3 = 23. The cast
    // comes before the product so that it is computed in 64 bits. The whole word is stored,
    // including bits that the masks hide.
    m->m_pTiles[int64_t(cy) * m->m_mapWidth + cx] = word;
    RValue_InitBool(&result, true);
}

// The checks shared by the by-pixel builtins; the map and its tile set, or
// null after a message.
CLayerTilemapElement* PixelMap(const RValue* args, const char* name, CBackground** set, CLayer** layer) {
    // The layer is fetched with the map because CellAt needs its offsets. When this returns a map,
    // *set and *layer are both non-null, and callers rely on that without testing again.
    CLayerTilemapElement* m = MapOf(args, layer);
    if (!m || !*layer) {
        g_pConsole->Output("%s() - couldn't find specified tilemap\n", name);
        return nullptr;
    }
    if (!m->m_pTiles) {
        Error_Raise("%s() - tilemap element corrupted", name);
        return nullptr;
    }
    *set = Background_Data(m->m_backgroundIndex);
    // The tile set is required here, unlike in tilemap_set, because a pixel can't be turned into a
    // cell without the tile size.
    if (!*set) {
        Error_Raise("%s() - could not find tileset for this map", name);
        return nullptr;
    }
    return m;
}

// The cell under (x, y): false when the point is outside the map or the tile
// set has no tile size.
bool CellAt(const CLayerTilemapElement* m, const CLayer* l, const CBackground* set, float x, float y, int64_t* cx,
            int64_t* cy) {
    const int32_t tw = set->m_tileWidth, th = set->m_tileHeight;
    // Both sizes are divisors below, so zero must be turned away first.
    if (tw <= 0 || th <= 0) return false;
    // Moves the point into map space. With the map at 100, a layer offset of 20 and tiles 32 wide,
    // x = 200 gives px = 80, which is 2.5 tiles and so column 2.
    const double px = double(x) - double(m->m_x + l->m_xoffset), py = double(y) - double(m->m_y + l->m_yoffset);
    // The negated comparisons also turn away NaN, for which each comparison is false. The far edge
    // is excluded: 10 columns of 32 pixels accept px below 320. Since the division is done with a
    // rounded reciprocal, a point just inside that edge may still round up to the cell count,
    // which is why users of m_pTiles clamp the cell.
    if (!(px >= 0) || !(py >= 0) || px >= double(m->m_mapWidth) * tw || py >= double(m->m_mapHeight) * th) return false;
    *cx = int64_t(std::floor(px * (1.0 / tw)));
    *cy = int64_t(std::floor(py * (1.0 / th)));
    return true;
}

// Brings v into 0 to n - 1. It needs n of at least 1, since n = 0 would give -1; a successful
// CellAt ensures this, because no point lies inside a map without columns or rows.
int64_t Clamp(int64_t v, int32_t n) { return v < 0 ? 0 : v >= n ? n - 1 : v; }

TM_FN(F_TilemapSetAtPixel) {
    RValue_InitBool(&result, false);
    if (!Layer_CheckCount(argc, 4, "tilemap_set_at_pixel")) return;
    CBackground* set = nullptr;
    CLayer* l = nullptr;
    CLayerTilemapElement* m = PixelMap(args, "tilemap_set_at_pixel", &set, &l);
    if (!m) return;
    const uint32_t word = uint32_t(Arg_GetInt32(args, 1));
    int64_t cx, cy;
    // A point outside the map leaves the result false with no message, just like an outside cell
    // in tilemap_set.
    if (!CellAt(m, l, set, Arg_GetFloat(args, 2), Arg_GetFloat(args, 3), &cx, &cy)) return;
    cx = Clamp(cx, m->m_mapWidth);
    cy = Clamp(cy, m->m_mapHeight);
    // The check comes before the write, so a refused word leaves the cell as it was.
    if (!IndexInSet(m, set, word)) return Say("tilemap_set_at_pixel() - tile index outside tile set count\n");
    m->m_pTiles[cy * m->m_mapWidth + cx] = word;
    RValue_InitBool(&result, true);
}

TM_FN(F_TilemapGet) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 3, "tilemap_get")) return;
    CLayerTilemapElement* m = MapOf(args);
    if (!m) return Say("tilemap_get() - couldn't find specified tilemap\n");
    if (!m->m_pTiles) {
        Error_Raise("tilemap_get() - tilemap element corrupted");
        return;
    }
    const int32_t cx = Arg_GetInt32(args, 1), cy = Arg_GetInt32(args, 2);
    if (cx < 0 || cx >= m->m_mapWidth || cy < 0 || cy >= m->m_mapHeight) return;
    // The word is returned as an unsigned number, so one with bit 31 set reads as 2147483648 or
    // more. A stored word can therefore not be confused with the failure value -1.
    Real(result, double(m->m_pTiles[int64_t(cy) * m->m_mapWidth + cx]));
}

// Which answer of the by-pixel getters: the word, the column or the row.
enum class PixelAnswer { Word, Column, Row };
// Does the work for the three by-pixel getters, which differ in name and in what they return. A
// point outside the map leaves -1 in each case.
void GetAtPixel(RValue& result, int32_t argc, const RValue* args, const char* name, PixelAnswer what) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 3, name)) return;
    CBackground* set = nullptr;
    CLayer* l = nullptr;
    CLayerTilemapElement* m = PixelMap(args, name, &set, &l);
    if (!m) return;
    int64_t cx, cy;
    if (!CellAt(m, l, set, Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), &cx, &cy)) return;
    // Column and row are returned as CellAt found them; the clamp is applied to the word lookup
    // below, where the cell is used as an index.
    if (what == PixelAnswer::Column) return Real(result, double(cx));
    if (what == PixelAnswer::Row) return Real(result, double(cy));
    Real(result, double(m->m_pTiles[Clamp(cy, m->m_mapHeight) * m->m_mapWidth + Clamp(cx, m->m_mapWidth)]));
}
TM_FN(F_TilemapGetAtPixel) { GetAtPixel(result, argc, args, "tilemap_get_at_pixel", PixelAnswer::Word); }
TM_FN(F_TilemapGetCellXAtPixel) { GetAtPixel(result, argc, args, "tilemap_get_cell_x_at_pixel", PixelAnswer::Column); }
TM_FN(F_TilemapGetCellYAtPixel) { GetAtPixel(result, argc, args, "tilemap_get_cell_y_at_pixel", PixelAnswer::Row); }

TM_FN(F_TilemapClear) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 2, "tilemap_clear")) return;
    CLayerTilemapElement* m = MapOf(args);
    if (!m) return;
    if (!m->m_pTiles) {
        Error_Raise("tilemap_clear() - tilemap element corrupted");
        return;
    }
    // The word goes into each cell as it is, flags included, without a check against the tile
    // set's tile count.
    const uint32_t word = uint32_t(Arg_GetInt32(args, 1));
    // The cast makes the product 64-bit, so a large map can't overflow the cell count.
    const int64_t n = int64_t(m->m_mapWidth) * m->m_mapHeight;
    for (int64_t i = 0; i < n; ++i) m->m_pTiles[i] = word;
}

// ---------------------------------------------------------------------------
// Drawing.

TM_FN(F_DrawTilemap) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 3, "draw_tilemap")) return;
    CLayerTilemapElement* m = MapOf(args);
    if (!m) return Say("draw_tilemap() - couldn't find specified tilemap\n");
    if (!m->m_pTiles) {
        Error_Raise("draw_tilemap() - tilemap element corrupted");
        return;
    }
    // The position comes from the script and no layer is passed, so the map's own m_x and m_y are
    // not read here.
    const float x = Arg_GetFloat(args, 1), y = Arg_GetFloat(args, 2);
    Layer_DrawTilemapElement(CurrentVisibleRect(), nullptr, m, x, y, DrawCallDepth(self));
}

TM_FN(F_DrawTile) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 5, "draw_tile")) return;
    CBackground* set = Background_Data(Arg_GetInt32(args, 0));
    if (!set) return Say("draw_tile() - couldn't find specified tilemap\n");
    const uint32_t word = uint32_t(Arg_GetInt32(args, 1));
    // There is no tilemap in this call, so neither a map's mask nor the global mask takes part in
    // the check. The word handed to Tile_Draw below keeps its flag bits.
    if (int64_t(word & kTileIndexMask) >= int64_t(set->m_tileCount))
        return Say("draw_tile() - tile index outside tile set count\n");
    const int32_t frame = Arg_GetInt32(args, 2);
    const float x = Arg_GetFloat(args, 3), y = Arg_GetFloat(args, 4);
    const VisibleRect r = CurrentVisibleRect();
    Tile_Draw(&r, set, word, frame, x, y, DrawCallDepth(self));
}

// ---------------------------------------------------------------------------
// Masks and the animation frame.

TM_FN(F_TilemapSetGlobalMask) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 1, "tilemap_set_global_mask")) return;
    // This mask works together with each map's own mask, as the AND in IndexInSet shows. The
    // stored cells are not changed, so bits hidden by one mask are back once a wider one is set.
    g_TileGlobalMask = Arg_GetUInt32(args, 0);
}
// Takes no arguments and checks no count. The mask is returned as an unsigned number, so a full
// mask reads as 4294967295 and not -1.
TM_FN(F_TilemapGetGlobalMask) { Real(result, double(g_TileGlobalMask)); }

TM_FN(F_TilemapSetMask) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 2, "tilemap_set_mask")) return;
    CLayerTilemapElement* m = MapOf(args);
    if (!m) return Say("tilemap_set_mask() - couldn't find specified tilemap\n");
    // Changes the mask and leaves the cells alone; tilemap_get still returns the full stored word
    // afterwards.
    m->m_tiledataMask = Arg_GetUInt32(args, 1);
}
MAP_GET(F_TilemapGetMask, "tilemap_get_mask", double(m->m_tiledataMask))

TM_FN(F_TilemapGetFrame) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 1, "tilemap_get_frame")) return;
    CLayerTilemapElement* m = MapOf(args);
    if (!m) return Say("tilemap_get_frame() - couldn't find specified tilemap\n");
    Real(result, m->m_animationFrame);
}

// ---------------------------------------------------------------------------
// Tile words. Results of the setters read as signed 32-bit numbers.

void Word(RValue& r, uint32_t w) { Real(r, double(int32_t(w))); }

// bit set when flag is above 0.5, else cleared
uint32_t WithBit(uint32_t word, uint32_t bit, float flag) { return flag > 0.5f ? word | bit : word & ~bit; }

// Makes a builtin that builds a new tile word from the one in argument 0, available to the
// expression as w. No tilemap is touched: the script has to store the result with tilemap_set or a
// similar call. With bit 31 set the result is negative, for example 0x80000000 gives -2147483648.
#define WORD_SET(fn, name, expr)                            \
    TM_FN(fn) {                                             \
        Real(result, -1);                                   \
        if (!Layer_CheckCount(argc, 2, name)) return;       \
        const uint32_t w = uint32_t(Arg_GetInt32(args, 0)); \
        Word(result, expr);                                 \
    }
// Makes a builtin that reads one property out of the tile word in argument 0. The flag tests
// answer 1 or 0, and a wrong argument count leaves -1.
#define WORD_GET(fn, name, expr)                            \
    TM_FN(fn) {                                             \
        Real(result, -1);                                   \
        if (!Layer_CheckCount(argc, 1, name)) return;       \
        const uint32_t w = uint32_t(Arg_GetInt32(args, 0)); \
        Real(result, double(expr));                         \
    }

TM_FN(F_TileSetEmpty) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 1, "tile_set_empty")) return;
    // Keeps the bits in kTileKeepFlagsMask and clears the rest.
    Word(result, uint32_t(Arg_GetInt32(args, 0)) & kTileKeepFlagsMask);
}
// The old index bits are dropped before the new index is ORed in. Without that step, putting index
// 3 over index 5 would give 7.
WORD_SET(F_TileSetIndex, "tile_set_index", (w & kTileKeepFlagsMask) | uint32_t(Arg_GetInt32(args, 1)))
WORD_SET(F_TileSetFlip, "tile_set_flip", WithBit(w, kTileFlipBit, Arg_GetFloat(args, 1)))
WORD_SET(F_TileSetMirror, "tile_set_mirror", WithBit(w, kTileMirrorBit, Arg_GetFloat(args, 1)))
WORD_SET(F_TileSetRotate, "tile_set_rotate", WithBit(w, kTileRotateBit, Arg_GetFloat(args, 1)))
WORD_GET(F_TileGetEmpty, "tilemap_tile_get_empty", (w & kTileIndexMask) == 0 ? 1 : 0)
WORD_GET(F_TileGetIndex, "tilemap_tile_get_index", w& kTileIndexMask)
WORD_GET(F_TileGetFlip, "tilemap_tile_get_flip", (w & kTileFlipBit) ? 1 : 0)
WORD_GET(F_TileGetMirror, "tilemap_tile_get_mirror", (w & kTileMirrorBit) ? 1 : 0)
WORD_GET(F_TileGetRotate, "tilemap_tile_get_rotate", (w & kTileRotateBit) ? 1 : 0)

// ---------------------------------------------------------------------------
// Tile sets.

TM_FN(F_TilesetGetName) {
    const char* name = Background_GetName(Arg_GetInt32(args, 0));
    // An unknown tile set still yields a string, so a script can print the result without testing
    // it first.
    RValue_InitString(&result, name ? name : "<undefined>");
}

TM_FN(F_TilesetGetTexture) {
    const CBackground* set = Background_Data(Arg_GetInt32(args, 0));
    if (!set) {
        Error_Raise("Trying to get texture from non-existing background.");
        return;
    }
    // The texture handle is wrapped as a pointer value, so scripts can pass it on but do not get
    // it as a number.
    RValue_InitPtr(&result, reinterpret_cast<void*>(set->GetTexture()));
}

TM_FN(F_TilesetGetUvs) {
    const CBackground* set = Background_Data(Arg_GetInt32(args, 0));
    if (!set) {
        Error_Raise("Trying to get texture from non-existing background.");
        return;
    }
    TexturePageUVs(&result, set->m_entry);
}

// Flags for the members of the info struct: a script can list them, overwrite them and remove
// them.
constexpr uint32_t kMember = PROPFLAG_ENUMERABLE | PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE;

// The frames of tile t when they are an animation: the row up to its first 0,
// unless it is empty or every entry shows t itself.
void AddAnimatedTile(ZQObjectBase* frames, const CBackground* set, int32_t t) {
    // The table holds n entries for each tile, one after the other. With n = 4, tile 5 owns
    // entries 20 to 23. A row of 5, 6, 7, 0 gives the frames 5, 6, 7, while 5, 5, 5, 5 is left out
    // as not animated.
    const int32_t n = set->m_framesPerTile;
    std::vector<double> row;
    bool animated = false;
    for (int32_t f = 0; f < n; ++f) {
        uint32_t v;
        // Copying the bytes reads the entry without requiring the table to be aligned for
        // uint32_t.
        std::memcpy(&v, set->m_frameTable + int64_t(t) * n + f, 4);
        if (v == 0) break;
        if (v != uint32_t(t)) animated = true;
        row.push_back(double(v));
    }
    if (row.empty() || !animated) return;
    RValue a;
    Array_MakeReals(&a, int32_t(row.size()), row.data());
    // The member name is the tile number in decimal, so the frames of tile 5 are found under "5".
    frames->AddValue(std::to_string(t).c_str(), &a, kMember);
    RValue_Release(&a);
}

TM_FN(F_TilesetGetInfo) {
    // An unknown tile set gives undefined, and no error is raised.
    RValue_InitUndefined(&result);
    CBackground* set = Background_Data(Arg_GetInt32(args, 0));
    if (!set) return;
    RValue v;
    Struct_InitPlain(&v);
    ZQObjectBase* info = v.pObj;
    // At this point just the local v refers to the new struct, so it is rooted before the calls
    // below, which create further values.
    GCRootScope root(info);
    info->AddReal("width", set->m_width, kMember);
    info->AddReal("height", set->m_height, kMember);
    // A tile set with a texture page entry reports that entry's texture; otherwise its own texture
    // is used.
    info->AddReal("texture", set->m_entry ? set->m_entry->texture : set->m_texture, kMember);
    info->AddReal("tile_width", set->m_tileWidth, kMember);
    info->AddReal("tile_height", set->m_tileHeight, kMember);
    info->AddReal("tile_horizontal_separator", set->m_tileHSep, kMember);
    info->AddReal("tile_vertical_separator", set->m_tileVSep, kMember);
    info->AddReal("tile_columns", set->m_tileColumns, kMember);
    info->AddReal("tile_count", set->m_tileCount, kMember);
    info->AddReal("frame_count", set->m_framesPerTile, kMember);
    // Divides by 1000 to get milliseconds: a stored length of 33333 is reported as 33.333.
    info->AddReal("frame_length_ms", double(set->m_frameLength) / 1000.0, kMember);
    RValue fv;
    Struct_InitPlain(&fv);
    // The struct is attached to info before the local reference is released. In that order info
    // keeps it alive, and the raw pointer frames can still be used in the loop below.
    info->AddValue("frames", &fv, kMember);
    ZQObjectBase* frames = fv.pObj;
    RValue_Release(&fv);
    // Without a frame table, "frames" stays an empty struct, so a script can read the member in
    // either case.
    if (set->m_frameTable && set->m_framesPerTile > 0)
        for (int32_t t = 0; t < set->m_tileCount; ++t) AddAnimatedTile(frames, set, t);
    result = v;
}

// The names scripts call, each with its function. A new builtin needs a row here to be provided.
// The tile_get functions are listed under shorter names than the ones they pass to the argument
// count check, so search for both.
const BuiltinImpl kFunctionTilemapImpls[] = {
    {"layer_tilemap_get_id", F_LayerTilemapGetId},
    {"layer_tilemap_exists", F_LayerTilemapExists},
    {"layer_tilemap_create", F_LayerTilemapCreate},
    {"layer_tilemap_destroy", F_LayerTilemapDestroy},
    {"tilemap_tileset", F_TilemapTileset},
    {"tilemap_x", F_TilemapX},
    {"tilemap_y", F_TilemapY},
    {"tilemap_set", F_TilemapSet},
    {"tilemap_set_at_pixel", F_TilemapSetAtPixel},
    {"tileset_get_texture", F_TilesetGetTexture},
    {"tileset_get_uvs", F_TilesetGetUvs},
    {"tileset_get_name", F_TilesetGetName},
    {"tileset_get_info", F_TilesetGetInfo},
    {"tilemap_get_tileset", F_TilemapGetTileset},
    {"tilemap_get_tile_width", F_TilemapGetTileWidth},
    {"tilemap_get_tile_height", F_TilemapGetTileHeight},
    {"tilemap_get_width", F_TilemapGetWidth},
    {"tilemap_get_height", F_TilemapGetHeight},
    {"tilemap_set_width", F_TilemapSetWidth},
    {"tilemap_set_height", F_TilemapSetHeight},
    {"tilemap_get_x", F_TilemapGetX},
    {"tilemap_get_y", F_TilemapGetY},
    {"tilemap_get", F_TilemapGet},
    {"tilemap_get_at_pixel", F_TilemapGetAtPixel},
    {"tilemap_get_cell_x_at_pixel", F_TilemapGetCellXAtPixel},
    {"tilemap_get_cell_y_at_pixel", F_TilemapGetCellYAtPixel},
    {"tilemap_clear", F_TilemapClear},
    {"draw_tilemap", F_DrawTilemap},
    {"draw_tile", F_DrawTile},
    {"tilemap_set_global_mask", F_TilemapSetGlobalMask},
    {"tilemap_get_global_mask", F_TilemapGetGlobalMask},
    {"tilemap_set_mask", F_TilemapSetMask},
    {"tilemap_get_mask", F_TilemapGetMask},
    {"tilemap_get_frame", F_TilemapGetFrame},
    {"tile_set_empty", F_TileSetEmpty},
    {"tile_set_index", F_TileSetIndex},
    {"tile_set_flip", F_TileSetFlip},
    {"tile_set_mirror", F_TileSetMirror},
    {"tile_set_rotate", F_TileSetRotate},
    {"tile_get_empty", F_TileGetEmpty},
    {"tile_get_index", F_TileGetIndex},
    {"tile_get_flip", F_TileGetFlip},
    {"tile_get_mirror", F_TileGetMirror},
    {"tile_get_rotate", F_TileGetRotate},
};

}  // namespace

// The one function here that other files can link to; the rest sits in the unnamed namespace and
// is reached through the table.
void Tilemap_ProvideBuiltins() { Builtin_Provide(kFunctionTilemapImpls); }
