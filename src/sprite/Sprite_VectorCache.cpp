// The vector sprite image cache: keys of draws (sprite data, frame, the whole
// mapping to target pixels, colour, fringes), atlas slots packed in shelves,
// the images of a frame's new keys drawn into their slots at the frame's end,
// and a cached image drawn as one premultiplied quad.
#include "sprite/Sprite_VectorCache.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// Everything a cached image depends on. Filled from zeroed memory so that
// whole keys compare and hash as bytes.
struct Key {
    uint64_t serial;
    int32_t frame;
    uint32_t colour;
    float sprite[6];     // sprite to world: m0 m1 m4 m5 m12 m13
    float map[6];        // world to target pixels: x = a0 x + a1 y + a2, y = b0 x + b1 y + b2
    float depth;
    int32_t viewport[4];
    int32_t coreViewport[2];  // the size fringes are measured against
    uint32_t filters[2];      // how textured fills are sampled
    float aaLevel;
    int32_t aa;
    int32_t unused;  // no padding: copies keep every byte compared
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
static_assert(sizeof(Key) == 8 + 26 * 4, "keys have no padding and hash as whole words");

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
    bool clean = false;                  // the slot was never drawn in: no clear
    float xs[4] = {}, ys[4] = {};        // the quad, world coordinates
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

// What making an image at the frame's end needs of the draw: the drawing
// set-up of that moment goes back in place around it.
struct PendingFill {
    Entry* entry;
    uint64_t serial;
    const CVectorData* d;
    int32_t frame;
    uint32_t colour;
    Matrix44 M;
    float matrices[3][16];  // world, view, projection
    float depth;
    int32_t viewport[4];
    int32_t coreViewport[2];
    uint32_t filters[2];
    bool aa;
    float aaLevel;
    int32_t ox, oy;  // target pixels to slot pixels
    VectorDirectDraw direct;
};

struct Cache {
    std::unordered_map<Key, Entry, KeyHash, KeyEq> entries;
    std::vector<PendingFill> pending;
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
    t->textureId = -1;  // in no texture table entry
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
// half-integers) when it is a translation by whole pixels, as under the usual
// 2D camera; false otherwise.
bool PixelMap(float map[6], int32_t viewport[4]) {
    Matrix44 world, view, proj, wv, F;
    Graphics::GetMatrix(2, world.m);
    Graphics::GetMatrix(0, view.m);
    Graphics::GetMatrix(1, proj.m);
    Matrix_Multiply(&wv, &world, &view);
    Matrix_Multiply(&F, &wv, &proj);
    const float* f = F.m;
    if (f[3] != 0 || f[7] != 0 || f[11] != 0 || !(f[15] > 1e-6f)) return false;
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
    const auto whole = [](float v) { return std::fabs(v) < 65536 && std::fabs(v - std::nearbyint(v)) <= 1e-3f; };
    if (!(std::fabs(map[0] - 1) <= 1e-5f && std::fabs(map[1]) <= 1e-6f && std::fabs(map[3]) <= 1e-6f &&
          std::fabs(std::fabs(map[4]) - 1) <= 1e-5f && whole(map[2]) && whole(map[5])))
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

bool Composite(Entry& e) {
    if (e.atlas < 0) return true;  // the sprite lights no pixel
    Atlas& a = s_cache.atlases[e.atlas];
    if (a.texture == nullptr) return false;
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
    const bool ok = GR_EmitQuad(a.texture, e.xs, e.ys, u0, v0, u1, v1, kWhite);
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

// Makes every image of the frame's new keys, in one visit to the atlases:
// each sprite drawn as it was drawn on its target (the same vertices under
// the same matrices) through a viewport moved by whole pixels, so every pixel
// centre falls where it fell on the target, clipped to its slot.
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

    Graphics::PushRenderTarget();
    const CDeviceTexture* bound = nullptr;
    const float* set[3] = {nullptr, nullptr, nullptr};
    for (PendingFill& p : c.pending) {
        Entry& e = *p.entry;
        Atlas& a = c.atlases[e.atlas];
        if (a.texture != bound) {
            Graphics::SetRenderTarget(0, a.texture);
            bound = a.texture;
        }
        for (int i = 0; i < 3; ++i)
            if (set[i] == nullptr || std::memcmp(set[i], p.matrices[i], sizeof p.matrices[i]) != 0) {
                Graphics::SetMatrix(i, p.matrices[i]);
                set[i] = p.matrices[i];
            }
        g_DrawDepth = p.depth;
        g_ViewportW = p.coreViewport[0];
        g_ViewportH = p.coreViewport[1];
        g_VectorAAEnabled = p.aa;
        g_VectorAALevel = p.aaLevel;
        g_States.SetSamplerState(stage, SS_MAGFILTER, p.filters[0]);
        g_States.SetSamplerState(stage, SS_MINFILTER, p.filters[1]);
        if (!e.clean) {
            Graphics::SetViewport(e.x, e.y, e.w, e.h);
            Graphics::Clear(0, 0, 1, 1.0f);
        }
        Graphics::SetViewport(p.viewport[0] + p.ox, p.viewport[1] + p.oy, p.viewport[2], p.viewport[3]);
        Graphics::SetScissor(e.x, e.y, e.w, e.h);
        p.direct(*p.d, p.frame, p.colour, p.M);
        Graphics::Flush();  // before the viewport moves
        e.state = State::Cached;
        ++c.cached;
        ++c.fills;
    }
    c.pending.clear();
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
void Promote(Entry& e, const Key& k, const CVectorData& d, const VectorFrame& fr, const Matrix44& M,
             VectorDirectDraw direct) {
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
    // device's rounding of corners.
    const float* m = k.map;
    const float xa = m[0] * b.minX + m[2], xb = m[0] * b.maxX + m[2];
    const float ya = m[4] * b.minY + m[5], yb = m[4] * b.maxY + m[5];
    const float limit = 1e6f;
    if (!(std::fabs(xa) < limit && std::fabs(xb) < limit && std::fabs(ya) < limit && std::fabs(yb) < limit)) {
        e.state = State::Direct;
        return;
    }
    const int32_t* vp = k.viewport;
    constexpr float kMargin = 1.0f / 16;
    const int32_t x0 = std::max(int32_t(std::floor(std::min(xa, xb) - 0.5f - kMargin)), vp[0]);
    const int32_t x1 = std::min(int32_t(std::floor(std::max(xa, xb) - 0.5f + kMargin)) + 1, vp[0] + vp[2]);
    const int32_t y0 = std::max(int32_t(std::floor(std::min(ya, yb) - 0.5f - kMargin)), vp[1]);
    const int32_t y1 = std::min(int32_t(std::floor(std::max(ya, yb) - 0.5f + kMargin)) + 1, vp[1] + vp[3]);
    if (x1 <= x0 || y1 <= y0) {  // off the viewport: nothing to draw
        e.state = State::Cached;
        ++s_cache.cached;
        return;
    }
    e.w = x1 - x0;
    e.h = y1 - y0;
    if (e.w > VectorCache::kMaxSlotSide || e.h > VectorCache::kMaxSlotSide || !AllocSlot(e.w, e.h, &e)) {
        e.state = State::Direct;
        return;
    }
    // The quad's corners: the slot's rectangle mapped back to world
    // coordinates, exact for whole-pixel translations.
    const float X[4] = {float(x0), float(x1), float(x1), float(x0)};
    const float Y[4] = {float(y0), float(y0), float(y1), float(y1)};
    for (int i = 0; i < 4; ++i) {
        e.xs[i] = (X[i] - m[2]) / m[0];
        e.ys[i] = (Y[i] - m[5]) / m[4];
    }
    PendingFill p;
    p.entry = &e;
    p.serial = k.serial;
    p.d = &d;
    p.frame = k.frame;
    p.colour = k.colour;
    p.M = M;
    for (int i = 0; i < 3; ++i) Graphics::GetMatrix(i, p.matrices[i]);
    p.depth = k.depth;
    std::memcpy(p.viewport, k.viewport, sizeof p.viewport);
    std::memcpy(p.coreViewport, k.coreViewport, sizeof p.coreViewport);
    std::memcpy(p.filters, k.filters, sizeof p.filters);
    p.aa = k.aa != 0;
    p.aaLevel = g_VectorAALevel;
    p.ox = e.x - x0;
    p.oy = e.y - y0;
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
    Key k;
    std::memset(&k, 0, sizeof k);
    if (!PixelMap(k.map, k.viewport)) return false;
    k.serial = d.serial;
    k.frame = frame;
    k.colour = colour;
    const float* mm = M.m;
    const float sprite[6] = {mm[0], mm[1], mm[4], mm[5], mm[12], mm[13]};
    std::memcpy(k.sprite, sprite, sizeof sprite);
    k.depth = g_DrawDepth;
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
        case State::Cached: return Composite(e);
        case State::Pending:
        case State::Direct: return false;
        case State::Candidate:
            if (last == c.frame - 1) Promote(e, k, d, d.timeline.frames[size_t(frame)], M, direct);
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
