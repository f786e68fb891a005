// The vector sprite image cache: keys of draws (sprite data, frame, the
// mapping to target pixels up to whole-pixel moves, colour, fringes), atlas
// slots packed in shelves, the images of a frame's new keys drawn into their
// slots at the frame's end in one pass, and a cached image drawn as one
// premultiplied quad wherever the whole-pixel part of the draw puts it.
#include "sprite/Sprite_VectorCache.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/Matrix44.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Globals.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "graphics/RenderStateManager.h"
#include "graphics/Shader.h"
#include "linux/Graphics_FunctionsM.h"
#include "sprite/Sprite_Vector.h"

namespace {

// Blend factors as the render-state manager takes them.
constexpr uint32_t kBlendOne = 2, kBlendSrcAlpha = 5, kBlendInvSrcAlpha = 6;
// The device format of four 8-bit channels (the window's and the atlas's).
constexpr int kRGBA8 = 6;

// The device snaps corners to 1/256 pixel: two draws whose sprite-to-pixel
// maps differ by whole pixels after that snapping light the same pixels,
// moved. The sub-pixel part of the translation is kept in these steps.
constexpr int kPhaseBits = 8;
constexpr int kPhaseSteps = 1 << kPhaseBits;
// Translations (world and target pixels) past this are drawn directly: the
// float arithmetic of the vertices loses the sub-pixel steps there.
constexpr double kTranslationLimit = 65536;

// Everything a cached image depends on: the whole draw but the whole-pixel
// part of its translation. Filled from zeroed memory so that whole keys
// compare and hash as bytes.
struct Key {
    uint64_t serial;
    int32_t frame;
    uint32_t colour;
    float linear[4];          // sprite to world without the translation: m0 m1 m4 m5
    int32_t phase[2];         // the translation to target pixels past whole pixels, in snapping steps
    int32_t rowsDown;         // world y to target rows: 1 the same way, 0 the other
    float depth;
    int32_t port[2];          // the viewport's size (pixel scale)
    int32_t coreViewport[2];  // the size fringes are measured against
    uint32_t filters[2];      // how textured fills are sampled
    float aaLevel;
    int32_t aa;
};

// Where one draw puts its sprite on the target: world to target pixels
// (x = map0 x + map1 y + map2, y = map3 x + map4 y + map5), the viewport, and
// the whole pixels of the sprite-to-pixel translation.
struct Placement {
    float map[6];
    int32_t viewport[4];
    int64_t whole[2];
};

struct KeyHash {
    size_t operator()(const Key& k) const {
        uint64_t words[sizeof(Key) / 8];
        std::memcpy(words, &k, sizeof words);
        uint64_t h = 0x9E3779B97F4A7C15ull;
        for (uint64_t w : words) {
            h ^= w;
            h *= 0xFF51AFD7ED558CCDull;
            h ^= h >> 32;
        }
        return size_t(h);
    }
};
struct KeyEq {
    bool operator()(const Key& a, const Key& b) const { return std::memcmp(&a, &b, sizeof(Key)) == 0; }
};
static_assert(sizeof(Key) == 8 + 18 * 4, "keys have no padding and hash as whole words");

enum class State : uint8_t {
    Candidate,  // seen once: cached if drawn again in the next frame
    Pending,    // has a slot; its image is made at the end of this frame
    Cached,     // has an image (or draws nothing at all)
    Direct,     // does not qualify: drawn directly while it is drawn every frame
};

struct Entry {
    State state = State::Candidate;
    int32_t lastFrame = 0;
    int8_t atlas = -1;  // -1: nothing to draw
    int16_t shelf = -1;
    int32_t x = 0, y = 0, w = 0, h = 0;  // the slot, atlas pixels (rows in GL order)
    int32_t left = 0, top = 0;           // the image's first pixel column and row past the draw's whole pixels
    bool clean = false;                  // the slot was never drawn in: no clear
};

// Slots are cut from shelves: full-width strips of one height, filled left
// to right, with the spans given back kept sorted and merged.
struct Span {
    int32_t x, w;
};
struct Shelf {
    int32_t y, h;
    int32_t tail = 0;
    int32_t live = 0;
    int32_t used = 0;  // columns from here on were never drawn in since the atlas was made (cleared)
    std::vector<Span> free;
};
struct Atlas {
    CDeviceTexture* texture = nullptr;
    int32_t side = 0;
    int32_t nextY = 0;
    int32_t live = 0;
    std::vector<Shelf> shelves;
};

// The set-up images are made under: the draw's matrices, viewport size and
// what the fringes are measured against, so that a sprite lands on the atlas
// as on the target, moved by whole pixels. Images of one set-up are made
// together.
struct FillSetup {
    float matrices[3][16];  // world, view, projection
    int32_t viewport[4];
    int32_t coreViewport[2];
    uint32_t filters[2];
    float map[6];
};
bool SameSetup(const FillSetup& a, const FillSetup& b) {
    return std::memcmp(a.matrices, b.matrices, sizeof a.matrices) == 0 &&
           std::memcmp(a.viewport, b.viewport, sizeof a.viewport) == 0 &&
           std::memcmp(a.coreViewport, b.coreViewport, sizeof a.coreViewport) == 0 &&
           std::memcmp(a.filters, b.filters, sizeof a.filters) == 0;
}

// What making an image at the frame's end needs of the draw.
struct PendingFill {
    Entry* entry;
    uint64_t serial;
    const CVectorData* d;
    int32_t frame;
    uint32_t colour;
    Matrix44 M;
    int32_t x0, y0;  // the image's first pixel column and row on the draw's target
    int32_t setup;
    int32_t port[2];  // where the viewport goes on the atlas while it is made
    float depth;
    bool aa;
    float aaLevel;
    VectorDirectDraw direct;
};

struct Cache {
    std::unordered_map<Key, Entry, KeyHash, KeyEq> entries;
    std::vector<PendingFill> pending;
    std::vector<FillSetup> setups;  // of the pending images
    Atlas atlases[VectorCache::kMaxAtlases];
    int32_t frame = 1;
    int32_t cached = 0;
    bool hooked = false;
    bool enabled = true;
    int64_t fills = 0, hits = 0;
    ~Cache();
};

// Sprite data may be destroyed after the cache at exit: it then has nothing
// to forget.
bool s_cacheGone = false;
Cache s_cache;

void FreeAtlases() {
    for (Atlas& a : s_cache.atlases) {
        if (a.texture != nullptr) Graphics::FreeTexture(a.texture);
        a = Atlas();
    }
}

Cache::~Cache() { s_cacheGone = true; }

// Rounded up so that slots of nearly the same height share shelves.
int32_t ShelfHeight(int32_t h) {
    const int32_t step = h <= 64 ? 8 : h <= 128 ? 16 : 32;
    return (h + step - 1) / step * step;
}

bool TakeSpan(Shelf& s, int32_t w, int32_t side, int32_t* x) {
    for (size_t i = 0; i < s.free.size(); ++i) {
        Span& sp = s.free[i];
        if (sp.w < w) continue;
        *x = sp.x;
        sp.x += w;
        sp.w -= w;
        if (sp.w == 0) s.free.erase(s.free.begin() + ptrdiff_t(i));
        return true;
    }
    if (s.tail + w > side) return false;
    *x = s.tail;
    s.tail += w;
    return true;
}

void GiveSpan(Shelf& s, int32_t x, int32_t w) {
    auto it = std::lower_bound(s.free.begin(), s.free.end(), x, [](const Span& a, int32_t v) { return a.x < v; });
    it = s.free.insert(it, Span{x, w});
    // Merge with the span after, then with the one before.
    if (it + 1 != s.free.end() && it->x + it->w == (it + 1)->x) {
        it->w += (it + 1)->w;
        s.free.erase(it + 1);
    }
    if (it != s.free.begin() && (it - 1)->x + (it - 1)->w == it->x) {
        (it - 1)->w += it->w;
        it = s.free.erase(it) - 1;
    }
    // A span reaching the tail shortens it.
    if (it->x + it->w == s.tail) {
        s.tail = it->x;
        s.free.erase(it);
    }
}

bool NewAtlas(Atlas& a) {
    const int32_t side = std::min(VectorCache::kAtlasSide, Graphics::GetMaxTextureSize());
    if (side < 64) return false;
    Graphics::Flush();
    CDeviceTexture* t = Graphics::AllocateTexture(side, side, 0, KN_ALLOC_RENDERTARGET, kRGBA8);
    if (t == nullptr) return false;
    if (t->framebuffer <= 0 || t->glTexture < 0) {
        Graphics::FreeTexture(t);
        return false;
    }
    a = Atlas();
    a.texture = t;
    a.side = side;
    return true;
}

bool AllocSlot(int32_t w, int32_t h, Entry* e) {
    w = (w + 3) & ~3;
    const int32_t sh = ShelfHeight(h);
    for (int pass = 0; pass < 2; ++pass) {
        for (int ai = 0; ai < VectorCache::kMaxAtlases; ++ai) {
            Atlas& a = s_cache.atlases[ai];
            if (a.texture == nullptr) {
                // A new atlas only when those there are full.
                if (pass == 0 || !NewAtlas(a)) continue;
            }
            for (size_t si = 0; si < a.shelves.size(); ++si) {
                Shelf& s = a.shelves[si];
                // An empty shelf takes any height it holds without wasting half.
                const bool fits = s.h == sh || (s.live == 0 && sh <= s.h && sh * 2 > s.h);
                int32_t x = 0;
                if (!fits || !TakeSpan(s, w, a.side, &x)) continue;
                ++s.live;
                ++a.live;
                e->atlas = int8_t(ai);
                e->shelf = int16_t(si);
                e->x = x;
                e->y = s.y;
                e->clean = x >= s.used;
                s.used = std::max(s.used, x + w);
                return true;
            }
            if (a.nextY + sh <= a.side && a.shelves.size() < 32767) {
                Shelf s;
                s.y = a.nextY;
                s.h = sh;
                s.tail = w;
                s.live = 1;
                s.used = w;
                a.nextY += sh;
                a.shelves.push_back(std::move(s));
                ++a.live;
                e->atlas = int8_t(ai);
                e->shelf = int16_t(a.shelves.size() - 1);
                e->x = 0;
                e->y = a.shelves.back().y;
                e->clean = true;
                return true;
            }
        }
    }
    return false;
}

void ReleaseSlot(Entry& e) {
    if (e.atlas < 0) return;
    Atlas& a = s_cache.atlases[e.atlas];
    if (a.texture != nullptr && e.shelf >= 0 && size_t(e.shelf) < a.shelves.size()) {
        Shelf& s = a.shelves[size_t(e.shelf)];
        GiveSpan(s, e.x, (e.w + 3) & ~3);
        if (--s.live == 0) {
            s.free.clear();
            s.tail = 0;
        }
        --a.live;
    }
    e.atlas = -1;
}

void Drop(Entry& e) {
    if (e.state == State::Cached) --s_cache.cached;
    ReleaseSlot(e);
}

// Entries not drawn in the frame that ends are dropped: an image lives while
// its sprite is drawn the same way every frame.
void FillPending();

void OnFrameEnd() {
    Cache& c = s_cache;
    FillPending();
    for (auto it = c.entries.begin(); it != c.entries.end();) {
        if (it->second.lastFrame < c.frame) {
            Drop(it->second);
            it = c.entries.erase(it);
        } else {
            ++it;
        }
    }
    ++c.frame;
    if (c.cached == 0) FreeAtlases();
}

void OnDevice() { VectorCache::Reset(); }

// The plain 2D set-up: default blending, no program of the game, no depth,
// alpha or stencil test, no fog, lighting or culling, every channel written,
// vertices to the device's batch (not to a capture), a target of 8-bit
// channels like the atlas.
bool PlainState() {
    if (GR_AllocVerts != Graphics::AllocVerts || g_ShaderCurrent != nullptr) return false;
    const RenderStateManager& s = g_States;
    return s.GetRenderState(RS_ZTESTENABLE) == 0 && s.GetRenderState(RS_ALPHATESTENABLE) == 0 &&
           s.GetRenderState(RS_ALPHABLENDENABLE) != 0 && s.GetRenderState(RS_SRCBLEND) == kBlendSrcAlpha &&
           s.GetRenderState(RS_DESTBLEND) == kBlendInvSrcAlpha &&
           s.GetRenderState(RS_SRCBLENDALPHA) == kBlendSrcAlpha &&
           s.GetRenderState(RS_DESTBLENDALPHA) == kBlendInvSrcAlpha && s.GetRenderState(RS_FOGENABLE) == 0 &&
           s.GetRenderState(RS_LIGHTING) == 0 && s.GetRenderState(RS_CULLMODE) != 1 &&
           s.GetRenderState(RS_CULLMODE) != 2 && s.GetRenderState(RS_COLORWRITEENABLE) == 15 &&
           s.GetRenderState(RS_STENCILENABLE) == 0 && Graphics::GetRenderTargetDepth() < 64 &&
           Graphics::GetTargetFormat() == kRGBA8;
}

// World to target pixels (either way up: both put pixel centres on
// half-integers) when it is a translation, as under the usual 2D camera;
// false otherwise.
bool PixelMap(float map[6], int32_t viewport[4]) {
    Matrix44 world, view, proj, wv, F;
    Graphics::GetMatrix(2, world.m);
    Graphics::GetMatrix(0, view.m);
    Graphics::GetMatrix(1, proj.m);
    Matrix_Multiply(&wv, &world, &view);
    Matrix_Multiply(&F, &wv, &proj);
    const float* f = F.m;
    if (f[3] != 0 || f[7] != 0 || f[11] != 0 || !(f[15] > 1e-6f)) return false;
    // The draw's depth the same everywhere and well inside the depth range:
    // nothing of the sprite is clipped there, wherever it is moved.
    const float zNdc = (g_DrawDepth * f[10] + f[14]) / f[15];
    if (f[2] != 0 || f[6] != 0 || !(std::fabs(zNdc) < 0.999f)) return false;
    int x = 0, y = 0, w = 0, h = 0;
    Graphics::GetViewport(&x, &y, &w, &h);
    if (w <= 0 || h <= 0 || w > 16384 || h > 16384) return false;
    const float z = g_DrawDepth, r = 1 / f[15];
    const float sx = float(w) * 0.5f, sy = float(h) * 0.5f;
    map[0] = f[0] * r * sx;
    map[1] = f[4] * r * sx;
    map[2] = (z * f[8] + f[12]) * r * sx + float(x) + sx;
    map[3] = f[1] * r * sy;
    map[4] = f[5] * r * sy;
    map[5] = (z * f[9] + f[13]) * r * sy + float(y) + sy;
    // Scales off 1 by rounding only: images are made up to an atlas away
    // from where they are drawn, and stay within a small part of a snapping
    // step there.
    const auto near = [](float v) { return std::fabs(v) < float(kTranslationLimit); };
    if (!(std::fabs(map[0] - 1) <= 2e-6f && std::fabs(map[1]) <= 1e-6f && std::fabs(map[3]) <= 1e-6f &&
          std::fabs(std::fabs(map[4]) - 1) <= 2e-6f && near(map[2]) && near(map[5])))
        return false;
    viewport[0] = x;
    viewport[1] = y;
    viewport[2] = w;
    viewport[3] = h;
    return true;
}

// Frames with clip masks (they need the target's stencil buffer) or meshes
// the drawer refuses with a message each draw do not qualify.
bool FrameQualifies(const CVectorData& d, const VectorFrame& fr) {
    for (const VectorDisplayObject& o : fr.objects) {
        if (o.clipDepth > 0) return false;
        if (o.placed == 0 || o.item < 0 || size_t(o.item) >= d.items.size()) continue;
        for (const VectorStyleGroup& g : d.items[size_t(o.item)].groups)
            for (const VectorMesh& m : g.meshes)
                if (m.FillPointCount() > kVectorMaxPoints || m.fillFringeVectors.size() / 2 > size_t(kVectorMaxPoints))
                    return false;
    }
    return true;
}

bool TextureReady(int id) {
    if (id < 0) return true;
    TextureTableEntry* t = GR_Texture_Get(id, false, false, false, true);
    return t != nullptr && t->texture != nullptr;
}
int EntryTexture(const CVectorData& d, int32_t i) {
    return i >= 0 && size_t(i) < d.entries.size() && d.entries[size_t(i)] != nullptr ? d.entries[size_t(i)]->texture
                                                                                      : -2;
}

// Every texture the frame's fills sample is in memory: an image made while
// one is still loading would keep the fill missing.
bool TexturesReady(const CVectorData& d, const VectorFrame& fr) {
    for (const VectorDisplayObject& o : fr.objects) {
        if (o.placed == 0 || o.item < 0 || size_t(o.item) >= d.items.size()) continue;
        for (const VectorStyleGroup& g : d.items[size_t(o.item)].groups)
            for (const auto& f : g.fills) {
                if (f == nullptr) continue;
                if (f->kind == VECTOR_FILL_GRADIENT) {
                    const int id = f->frameEntry >= 0 ? EntryTexture(d, f->frameEntry) : f->textureId;
                    if (id != -2 && !TextureReady(id)) return false;
                } else if (f->kind == VECTOR_FILL_BITMAP && f->bitmapItem >= 0 &&
                           size_t(f->bitmapItem) < d.items.size()) {
                    const VectorItem& b = d.items[size_t(f->bitmapItem)];
                    const int id = b.frameEntry >= 0 ? EntryTexture(d, b.frameEntry) : b.textureId;
                    if (id != -2 && !TextureReady(id)) return false;
                }
            }
    }
    return true;
}

// The bounds of the vertices one direct draw gives: a capture stands in for
// the batch while the sprite is drawn once more.
struct Bounds {
    std::vector<uint8_t> buffer;
    uint8_t* pending = nullptr;
    int pendingCount = 0;
    int stride = 0, offset = 0;
    bool unknown = false;
    int64_t count = 0;
    float minX = 0, minY = 0, maxX = 0, maxY = 0;
};
Bounds s_bounds;

void FoldPending() {
    Bounds& b = s_bounds;
    for (int i = 0; i < b.pendingCount; ++i) {
        float v[2];
        std::memcpy(v, b.pending + size_t(i) * size_t(b.stride) + size_t(b.offset), sizeof v);
        if (b.count++ == 0) {
            b.minX = b.maxX = v[0];
            b.minY = b.maxY = v[1];
        } else {
            b.minX = std::min(b.minX, v[0]);
            b.maxX = std::max(b.maxX, v[0]);
            b.minY = std::min(b.minY, v[1]);
            b.maxY = std::max(b.maxY, v[1]);
        }
        if (!std::isfinite(v[0]) || !std::isfinite(v[1])) b.unknown = true;
    }
    b.pendingCount = 0;
}

void* BoundsAlloc(int kind, CDeviceTexture*, int formatId, int count) {
    Bounds& b = s_bounds;
    FoldPending();
    if (count <= 0 || count > (1 << 20)) return nullptr;
    if (kind != 4) b.unknown = true;
    if (formatId == KN_VF_POSCOLOUR) b.stride = int(sizeof(Vertex_PosColour)), b.offset = 0;
    else if (formatId == KN_VF_POSCOLOURUV) b.stride = int(sizeof(Vertex_PosColourUV)), b.offset = 12;
    else b.unknown = true, b.stride = 36, b.offset = 0;
    const size_t need = size_t(count) * size_t(b.stride);
    if (b.buffer.size() < need) b.buffer.resize(need);
    b.pending = b.buffer.data();
    b.pendingCount = count;
    return b.pending;
}
void BoundsReturn(int n) { s_bounds.pendingCount = std::max(0, s_bounds.pendingCount - std::max(0, n)); }

bool DrawBounds(const CVectorData& d, int frame, uint32_t colour, const Matrix44& M, VectorDirectDraw direct) {
    Bounds& b = s_bounds;
    b.pendingCount = 0;
    b.count = 0;
    b.unknown = false;
    const AllocVertsFn savedAlloc = GR_AllocVerts;
    const ReturnVertsFn savedReturn = GR_ReturnVerts;
    GR_AllocVerts = BoundsAlloc;
    GR_ReturnVerts = BoundsReturn;
    direct(d, frame, colour, M);
    FoldPending();
    GR_AllocVerts = savedAlloc;
    GR_ReturnVerts = savedReturn;
    return !b.unknown;
}

uint32_t BaseStage() { return g_BaseTextureStage >= 0 ? uint32_t(g_BaseTextureStage) : 0; }

bool Composite(Entry& e, const Placement& pl) {
    if (e.atlas < 0) {  // the sprite lights no pixel
        ++s_cache.hits;
        return true;
    }
    Atlas& a = s_cache.atlases[e.atlas];
    if (a.texture == nullptr) return false;
    const int64_t x0 = pl.whole[0] + e.left, y0 = pl.whole[1] + e.top;
    const int32_t* vp = pl.viewport;
    if (x0 >= int64_t(vp[0]) + vp[2] || x0 + e.w <= vp[0] || y0 >= int64_t(vp[1]) + vp[3] || y0 + e.h <= vp[1]) {
        ++s_cache.hits;  // off the viewport: the direct draw lights nothing either
        return true;
    }
    // The quad's corners: the image's pixels mapped back to world
    // coordinates.
    const float* m = pl.map;
    const double X[4] = {double(x0), double(x0 + e.w), double(x0 + e.w), double(x0)};
    const double Y[4] = {double(y0), double(y0), double(y0 + e.h), double(y0 + e.h)};
    float xs[4], ys[4];
    for (int i = 0; i < 4; ++i) {
        xs[i] = float((X[i] - m[2]) / m[0]);
        ys[i] = float((Y[i] - m[5]) / m[4]);
    }
    const float inv = 1.0f / float(a.side);
    const float u0 = float(e.x) * inv, v0 = float(e.y) * inv;
    const float u1 = float(e.x + e.w) * inv, v1 = float(e.y + e.h) * inv;
    // The image holds premultiplied colour: the colour channels take it as
    // it is. The alpha channel blends as the direct draw's does.
    const uint32_t stage = BaseStage();
    const uint32_t mag = g_States.GetSamplerState(stage, SS_MAGFILTER);
    const uint32_t min = g_States.GetSamplerState(stage, SS_MINFILTER);
    g_States.SetRenderState(RS_SRCBLEND, kBlendOne);
    g_States.SetSamplerState(stage, SS_MAGFILTER, 0);
    g_States.SetSamplerState(stage, SS_MINFILTER, 0);
    static const uint32_t kWhite[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    const bool ok = GR_EmitQuad(a.texture, xs, ys, u0, v0, u1, v1, kWhite);
    // Put back at once: the next cached quad sets the same values again and
    // joins the same batch, any other draw flushes it first.
    g_States.SetRenderState(RS_SRCBLEND, kBlendSrcAlpha);
    g_States.SetSamplerState(stage, SS_MAGFILTER, mag);
    g_States.SetSamplerState(stage, SS_MINFILTER, min);
    if (ok) ++s_cache.hits;
    return ok;
}

// Gives up the images waiting to be made: their keys start again.
void AbandonPending() {
    for (PendingFill& p : s_cache.pending) {
        ReleaseSlot(*p.entry);
        p.entry->state = State::Candidate;
    }
    s_cache.pending.clear();
    s_cache.setups.clear();
}

// The render states a fill sets, and their plain values (alpha adds up the
// coverage: the image is premultiplied).
constexpr uint32_t kFillStates[][2] = {
    {RS_ZTESTENABLE, 0},           {RS_ALPHATESTENABLE, 0},     {RS_ALPHABLENDENABLE, 1},
    {RS_SRCBLEND, kBlendSrcAlpha}, {RS_DESTBLEND, kBlendInvSrcAlpha}, {RS_SRCBLENDALPHA, kBlendOne},
    {RS_DESTBLENDALPHA, kBlendInvSrcAlpha}, {RS_FOGENABLE, 0}, {RS_LIGHTING, 0},
    {RS_CULLMODE, 0},              {RS_COLORWRITEENABLE, 15},  {RS_STENCILENABLE, 0},
};
constexpr int kFillStateCount = int(sizeof kFillStates / sizeof kFillStates[0]);

// Where the viewport goes on the atlas while an image is made: at whole
// multiples of half its size, so that images nearby share it and are made in
// the same batches, the slot inside it (the draw's viewport holds the slot).
void PlacePort(PendingFill& p, const FillSetup& s) {
    const Entry& e = *p.entry;
    const int32_t sides[2] = {s.viewport[2], s.viewport[3]};
    const int32_t at[2] = {e.x, e.y}, size[2] = {e.w, e.h};
    for (int i = 0; i < 2; ++i) {
        const int32_t cell = std::max(1, sides[i] / 2);
        const int32_t o = at[i] / cell * cell;
        p.port[i] = at[i] + size[i] <= o + sides[i] ? o : at[i];
    }
}

// Atlas pixel to world, with the viewport of a set-up at `port` on the atlas.
float WorldX(const FillSetup& s, const int32_t port[2], int32_t x) {
    return float((double(x) - port[0] + s.viewport[0] - s.map[2]) / s.map[0]);
}
float WorldY(const FillSetup& s, const int32_t port[2], int32_t y) {
    return float((double(y) - port[1] + s.viewport[1] - s.map[5]) / s.map[4]);
}

// Clears the slots of pending images that were drawn in before, all in one
// batch of quads written without blending.
void ClearSlots(const PendingFill* from, const PendingFill* to, const FillSetup& s) {
    bool any = false;
    for (const PendingFill* p = from; p < to && !any; ++p) any = !p->entry->clean;
    if (!any) return;
    g_States.SetRenderState(RS_ALPHABLENDENABLE, 0);
    g_DrawDepth = from->depth;
    for (const PendingFill* p = from; p < to; ++p) {
        const Entry& e = *p->entry;
        if (e.clean) continue;
        auto* v = static_cast<Vertex_PosColour*>(GR_AllocVerts(4, nullptr, KN_VF_POSCOLOUR, 6));
        if (v == nullptr) continue;
        const float x0 = WorldX(s, p->port, e.x), x1 = WorldX(s, p->port, e.x + e.w);
        const float y0 = WorldY(s, p->port, e.y), y1 = WorldY(s, p->port, e.y + e.h);
        const float xs[6] = {x0, x1, x1, x1, x0, x0}, ys[6] = {y0, y0, y1, y1, y1, y0};
        for (int i = 0; i < 6; ++i) v[i] = Vertex_PosColour{xs[i], ys[i], g_DrawDepth, 0};
    }
    g_States.SetRenderState(RS_ALPHABLENDENABLE, 1);
}

// Makes every image of the frame's new keys, in one visit to the atlases:
// each sprite drawn as it was drawn on its target (the same vertices under
// the same matrices and a viewport of the same size) but moved by whole
// pixels onto its slot, so that every pixel centre falls where it fell on
// the target. A slot holds all of its sprite's pixels, so the images that
// share a viewport place go into the same batches.
void FillPending() {
    Cache& c = s_cache;
    if (c.pending.empty()) return;
    if (g_ShaderCurrent != nullptr || GR_AllocVerts != Graphics::AllocVerts || !g_GraphicsReady) {
        AbandonPending();
        return;
    }
    Graphics::Flush();
    float matrices[3][16];
    for (int i = 0; i < 3; ++i) Graphics::GetMatrix(i, matrices[i]);
    int vp[4];
    Graphics::GetViewport(&vp[0], &vp[1], &vp[2], &vp[3]);
    const float depth = g_DrawDepth;
    const int coreW = g_ViewportW, coreH = g_ViewportH;
    const bool aa = g_VectorAAEnabled;
    const float aaLevel = g_VectorAALevel;
    const uint32_t stage = BaseStage();
    uint32_t savedStates[kFillStateCount];
    for (int i = 0; i < kFillStateCount; ++i) {
        savedStates[i] = g_States.GetRenderState(kFillStates[i][0]);
        g_States.SetRenderState(kFillStates[i][0], kFillStates[i][1]);
    }
    const uint32_t mag = g_States.GetSamplerState(stage, SS_MAGFILTER);
    const uint32_t min = g_States.GetSamplerState(stage, SS_MINFILTER);

    for (PendingFill& p : c.pending) PlacePort(p, c.setups[size_t(p.setup)]);
    const auto order = [](const PendingFill& p) {
        return std::make_tuple(p.entry->atlas, p.setup, p.port[1], p.port[0]);
    };
    std::stable_sort(c.pending.begin(), c.pending.end(),
                     [&](const PendingFill& a, const PendingFill& b) { return order(a) < order(b); });
    Graphics::PushRenderTarget();
    const CDeviceTexture* bound = nullptr;
    int32_t set = -1;
    for (size_t i = 0; i < c.pending.size();) {
        const PendingFill& first = c.pending[i];
        size_t j = i + 1;
        while (j < c.pending.size() && order(c.pending[j]) == order(first)) ++j;
        const Atlas& a = c.atlases[first.entry->atlas];
        if (a.texture != bound) {
            Graphics::SetRenderTarget(0, a.texture);
            bound = a.texture;
        }
        const FillSetup& s = c.setups[size_t(first.setup)];
        if (set != first.setup) {
            for (int k = 0; k < 3; ++k) Graphics::SetMatrix(k, s.matrices[k]);
            g_ViewportW = s.coreViewport[0];
            g_ViewportH = s.coreViewport[1];
            g_States.SetSamplerState(stage, SS_MAGFILTER, s.filters[0]);
            g_States.SetSamplerState(stage, SS_MINFILTER, s.filters[1]);
            set = first.setup;
        }
        Graphics::Flush();  // before the viewport moves
        Graphics::SetViewport(first.port[0], first.port[1], s.viewport[2], s.viewport[3]);
        ClearSlots(&c.pending[i], c.pending.data() + j, s);
        for (; i < j; ++i) {
            PendingFill& p = c.pending[i];
            g_DrawDepth = p.depth;
            g_VectorAAEnabled = p.aa;
            g_VectorAALevel = p.aaLevel;
            // Moved by whole pixels: the image's first pixel onto the slot's.
            Matrix44 M = p.M;
            M.m[12] = float(double(M.m[12]) + (p.entry->x - p.x0 - p.port[0] + s.viewport[0]) / double(s.map[0]));
            M.m[13] = float(double(M.m[13]) + (p.entry->y - p.y0 - p.port[1] + s.viewport[1]) / double(s.map[4]));
            p.direct(*p.d, p.frame, p.colour, M);
            p.entry->state = State::Cached;
            ++c.cached;
            ++c.fills;
        }
    }
    c.pending.clear();
    c.setups.clear();
    Graphics::PopRenderTarget();

    for (int i = 0; i < 3; ++i) Graphics::SetMatrix(i, matrices[i]);
    Graphics::SetViewport(vp[0], vp[1], vp[2], vp[3]);
    g_DrawDepth = depth;
    g_ViewportW = coreW;
    g_ViewportH = coreH;
    g_VectorAAEnabled = aa;
    g_VectorAALevel = aaLevel;
    g_States.SetSamplerState(stage, SS_MAGFILTER, mag);
    g_States.SetSamplerState(stage, SS_MINFILTER, min);
    for (int i = 0; i < kFillStateCount; ++i) g_States.SetRenderState(kFillStates[i][0], savedStates[i]);
}

// A key drawn in two frames running: finds its slot, and queues its image
// for the frame's end (or marks it for good as one that draws directly).
void Promote(Entry& e, const Key& k, const Placement& pl, const CVectorData& d, const VectorFrame& fr,
             const Matrix44& M, VectorDirectDraw direct) {
    if (!FrameQualifies(d, fr)) {
        e.state = State::Direct;
        return;
    }
    if (!TexturesReady(d, fr)) return;  // tried again next frame
    if (!DrawBounds(d, k.frame, k.colour, M, direct)) {
        e.state = State::Direct;
        return;
    }
    const Bounds& b = s_bounds;
    e.atlas = -1;
    if (b.count == 0) {  // draws nothing
        e.state = State::Cached;
        ++s_cache.cached;
        return;
    }
    // The pixels whose centres the bounds hold, with a margin far beyond the
    // device's rounding of corners: all of the sprite, wherever the viewport
    // is, so that the image serves it moved anywhere by whole pixels.
    const float* m = pl.map;
    double x[2] = {1e300, -1e300}, y[2] = {1e300, -1e300};
    for (const float wx : {b.minX, b.maxX})
        for (const float wy : {b.minY, b.maxY}) {
            const double px = double(m[0]) * wx + double(m[1]) * wy + m[2];
            const double py = double(m[3]) * wx + double(m[4]) * wy + m[5];
            x[0] = std::min(x[0], px), x[1] = std::max(x[1], px);
            y[0] = std::min(y[0], py), y[1] = std::max(y[1], py);
        }
    const double limit = 1e6;
    if (!(x[0] > -limit && x[1] < limit && y[0] > -limit && y[1] < limit)) {
        e.state = State::Direct;
        return;
    }
    constexpr double kMargin = 1.0 / 16;
    const int32_t x0 = int32_t(std::floor(x[0] - 0.5 - kMargin)), x1 = int32_t(std::floor(x[1] - 0.5 + kMargin)) + 1;
    const int32_t y0 = int32_t(std::floor(y[0] - 0.5 - kMargin)), y1 = int32_t(std::floor(y[1] - 0.5 + kMargin)) + 1;
    if (x1 <= x0 || y1 <= y0) {  // between pixel centres: nothing to draw
        e.state = State::Cached;
        ++s_cache.cached;
        return;
    }
    e.w = x1 - x0;
    e.h = y1 - y0;
    if (e.w > VectorCache::kMaxSlotSide || e.h > VectorCache::kMaxSlotSide || e.w > pl.viewport[2] ||
        e.h > pl.viewport[3] || !AllocSlot(e.w, e.h, &e)) {
        e.state = State::Direct;
        return;
    }
    e.left = int32_t(x0 - pl.whole[0]);
    e.top = int32_t(y0 - pl.whole[1]);

    FillSetup s;
    for (int i = 0; i < 3; ++i) Graphics::GetMatrix(i, s.matrices[i]);
    std::memcpy(s.viewport, pl.viewport, sizeof s.viewport);
    std::memcpy(s.coreViewport, k.coreViewport, sizeof s.coreViewport);
    std::memcpy(s.filters, k.filters, sizeof s.filters);
    std::memcpy(s.map, pl.map, sizeof s.map);
    std::vector<FillSetup>& setups = s_cache.setups;
    size_t si = 0;
    while (si < setups.size() && !SameSetup(setups[si], s)) ++si;
    if (si == setups.size()) setups.push_back(s);

    PendingFill p;
    p.entry = &e;
    p.serial = k.serial;
    p.d = &d;
    p.frame = k.frame;
    p.colour = k.colour;
    p.M = M;
    p.x0 = x0;
    p.y0 = y0;
    p.setup = int32_t(si);
    p.depth = k.depth;
    p.aa = k.aa != 0;
    p.aaLevel = g_VectorAALevel;
    p.direct = direct;
    s_cache.pending.push_back(p);
    e.state = State::Pending;
}

}  // namespace

namespace VectorCache {

bool TryDraw(const CVectorData& d, int frame, uint32_t colour, const Matrix44& M, VectorDirectDraw direct) {
    Cache& c = s_cache;
    if (!c.enabled || !g_GraphicsReady || frame < 0 || size_t(frame) >= d.timeline.frames.size()) return false;
    if (!PlainState()) return false;
    Placement pl;
    if (!PixelMap(pl.map, pl.viewport)) return false;
    // The sprite-to-pixel translation, snapped as the device snaps corners:
    // its whole pixels place the image, the steps past them are in the key.
    const float* mm = M.m;
    const float* m = pl.map;
    const double tx = double(m[0]) * mm[12] + double(m[1]) * mm[13] + m[2];
    const double ty = double(m[3]) * mm[12] + double(m[4]) * mm[13] + m[5];
    const double limit = kTranslationLimit;
    if (!(std::fabs(mm[12]) < limit && std::fabs(mm[13]) < limit && std::fabs(tx) < limit && std::fabs(ty) < limit))
        return false;
    const int64_t qx = std::llround(tx * kPhaseSteps), qy = std::llround(ty * kPhaseSteps);
    pl.whole[0] = qx >> kPhaseBits;
    pl.whole[1] = qy >> kPhaseBits;

    Key k;
    std::memset(&k, 0, sizeof k);
    k.serial = d.serial;
    k.frame = frame;
    k.colour = colour;
    const float linear[4] = {mm[0], mm[1], mm[4], mm[5]};
    std::memcpy(k.linear, linear, sizeof linear);
    k.phase[0] = int32_t(qx & (kPhaseSteps - 1));
    k.phase[1] = int32_t(qy & (kPhaseSteps - 1));
    k.rowsDown = m[4] > 0 ? 1 : 0;
    k.depth = g_DrawDepth;
    k.port[0] = pl.viewport[2];
    k.port[1] = pl.viewport[3];
    k.coreViewport[0] = g_ViewportW;
    k.coreViewport[1] = g_ViewportH;
    const uint32_t stage = BaseStage();
    k.filters[0] = g_States.GetSamplerState(stage, SS_MAGFILTER);
    k.filters[1] = g_States.GetSamplerState(stage, SS_MINFILTER);
    k.aa = g_VectorAAEnabled ? 1 : 0;
    k.aaLevel = g_VectorAAEnabled ? g_VectorAALevel : 0.0f;
    if (!c.hooked) {
        GR_AddFrameEndListener(OnFrameEnd);
        GR_AddDeviceListener(OnDevice);
        c.hooked = true;
    }
    auto [it, inserted] = c.entries.try_emplace(k);
    Entry& e = it->second;
    const int32_t last = e.lastFrame;
    e.lastFrame = c.frame;
    if (inserted) return false;
    switch (e.state) {
        case State::Cached: return Composite(e, pl);
        case State::Pending:
        case State::Direct: return false;
        case State::Candidate:
            if (last == c.frame - 1) Promote(e, k, pl, d, d.timeline.frames[size_t(frame)], M, direct);
            return false;
    }
    return false;
}

void Forget(uint64_t serial) {
    if (s_cacheGone) return;
    Cache& c = s_cache;
    c.pending.erase(std::remove_if(c.pending.begin(), c.pending.end(),
                                   [serial](const PendingFill& p) { return p.serial == serial; }),
                    c.pending.end());
    for (auto it = c.entries.begin(); it != c.entries.end();) {
        if (it->first.serial == serial) {
            Drop(it->second);
            it = c.entries.erase(it);
        } else {
            ++it;
        }
    }
}

void Reset() {
    if (s_cacheGone) return;
    s_cache.pending.clear();
    s_cache.setups.clear();
    s_cache.entries.clear();
    s_cache.cached = 0;
    FreeAtlases();
    s_cache.fills = s_cache.hits = 0;
}

void SetEnabled(bool on) {
    if (!on) Reset();
    s_cache.enabled = on;
}
bool IsEnabled() { return s_cache.enabled; }

Stats GetStats() {
    Stats s{};
    s.entries = int(s_cache.entries.size());
    s.cached = s_cache.cached;
    for (const Atlas& a : s_cache.atlases) s.atlases += a.texture != nullptr;
    s.fills = s_cache.fills;
    s.hits = s_cache.hits;
    return s;
}

}  // namespace VectorCache

uint64_t Vector_NextSerial() {
    static uint64_t next = 0;
    return ++next;
}
