// CSpriteSkeleton: loading from the sprite record and from files, the page
// hooks of the skeleton layer, drawing posed skeletons as textured
// triangles (colours, tint black, blend modes, clipping, rotation), the
// bounds outline, the slots-under-a-point test and the accessors.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "core/Console.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "core/ImageDecode.h"
#include "graphics/RenderStateManager.h"
#include "instance/Instance.h"
#include "linux/Graphics_FunctionsM.h"
#include "sprite/Skeleton.h"
#include "sprite/Skeleton_Hooks.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Load.h"
#include "sprite/Sprite_Main.h"

using namespace skel;

// Turns skeleton files into parsed data plus atlas page textures, then poses and draws them as
// textured triangles. Each load path frees the old contents, sets up where page textures come
// from, and calls Parse, which calls back into CreatePageTexture for the atlas pages. The drawing
// entries choose an instance's own state or a temporary one, pose it, and hand the result to
// DrawSkeleton. The pending-page list, the vertex scratch and the tint cache are shared statics,
// so their contents hold only for the load or draw in progress. This flag decides whether
// DrawSkeleton sets blend states per slot and restores them afterwards.
bool g_SkeletonBlendModes = false;

namespace {

// Game-file pages waiting for the atlas being read.
struct PendingPage {
    // Replaces the size of the atlas page that takes this record.
    int32_t width = 0, height = 0;
    // Null when no texture page entry was supplied for the page.
    const TPageEntry* entry = nullptr;
};
// Filled just before Parse. The count is set back to 0 right after it, so a later file load does
// not pick up old records.
std::vector<PendingPage> s_pending;
int32_t s_pendingCount = 0, s_nextPending = 0;
// True only while Free deletes the atlas; DisposePageTexture does nothing at other times.
bool s_disposing = false;

// World-vertex scratch, grown by powers of two.
std::vector<float> s_world;
// Growth replaces the contents and may move the storage, so call this before taking s_world.data()
// and before computing vertices. A request for 100 floats on an empty buffer gives 128.
void EnsureWorld(size_t n) {
    if (s_world.size() >= n) return;
    size_t c = 16;
    while (c < n) c <<= 1;
    s_world.assign(c, 0.0f);
}

// Tint-black uniform cache.
GLShaderRecord* s_tintShader = nullptr;
// -1 means the current shader has no tint uniform, or that there is no shader, and then nothing is
// sent.
int s_tintHandle = -1;
float s_tintSent[4] = {0, 0, 0, 0};
// Set when the shader changes, which forces one send even if the values equal the last ones sent
// to the previous shader.
bool s_tintChanged = false;

// Succeeds only if the whole file was read. An empty file succeeds with an empty vector; a size
// above 1 GiB (1 << 30) is refused before any allocation.
bool ReadWholeFile(const char* name, std::vector<char>* out) {
    char path[4096];
    bool inBundle = false;
    if (!Sprite_FindFile(name, path, sizeof path, &inBundle)) return false;
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    std::fseek(f, 0, SEEK_END);
    const long n = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    if (n < 0 || n > (1L << 30)) {
        std::fclose(f);
        return false;
    }
    out->resize(size_t(n));
    const size_t got = n > 0 ? std::fread(out->data(), 1, size_t(n), f) : 0;
    std::fclose(f);
    return got == size_t(n);
}

// Looks for the page's source in a fixed order: a load request, then the pending records, then an
// image file at path. Where reading, decoding or texture creation fails, the page's rendererObject
// is left as it was. The request test comes first so that a parse on a worker does not reach the
// pending statics or the texture calls.
void CreatePageTexture(AtlasPage* page, const char* path) {
    // A load request's pages are read and made textures later.
    if (SkeletonLoad_ListPage(page, path)) return;
    if (s_pendingCount > 0) {
        auto* t = new AtlasPageTexture();
        const PendingPage& p = s_pending[size_t(s_nextPending)];
        t->entry = p.entry;
        page->rendererObject = t;
        page->width = p.width;
        page->height = p.height;
        // Stays on the last record, so an atlas with more pages than records reuses it: with 2
        // records, 3 pages take records 0, 1 and 1.
        if (s_nextPending < s_pendingCount - 1) ++s_nextPending;
        return;
    }
    std::vector<char> bytes;
    if (!ReadWholeFile(path, &bytes) || bytes.size() < 4) return;
    int w = 0, h = 0;
    uint8_t* pixels = Image_Decode(bytes.data(), uint32_t(bytes.size()), &w, &h);
    if (!pixels) return;
    // The pixels are four bytes each, hence the size of w * h * 4. They are released straight
    // after this call, whether or not it gave a texture.
    const int id = GR_Texture_CreateFromData(w, h, pixels, uint32_t(w) * uint32_t(h) * 4, 6);
    Image_FreePixels(pixels);
    if (id < 0) return;
    auto* t = new AtlasPageTexture();
    t->textureId = id;
    page->rendererObject = t;
    page->width = w;
    page->height = h;
}

// The AtlasPageTexture is deleted in each case, but the texture behind it only when this page has
// an id of its own that is not borrowed. A texture reached through a page entry is not freed by
// way of that entry.
void DisposePageTexture(AtlasPage* page) {
    if (!s_disposing) return;
    auto* t = static_cast<AtlasPageTexture*>(page->rendererObject);
    if (!t) return;
    if (t->textureId != -1 && !t->borrowed) GR_Texture_Free(t->textureId);
    delete t;
    page->rendererObject = nullptr;
}

// Only regions and meshes have a page; other attachments, and those without a region, give null
// and so draw nothing.
const AtlasPageTexture* PageTextureOf(const Attachment* a) {
    const AtlasRegion* r = nullptr;
    if (a->type == ATTACHMENT_REGION) r = static_cast<const RegionAttachment*>(a)->region;
    else if (a->type == ATTACHMENT_MESH) r = static_cast<const MeshAttachment*>(a)->region;
    return r && r->page ? static_cast<const AtlasPageTexture*>(r->page->rendererObject) : nullptr;
}

uint32_t Byte(float v) {
    const float c = v * 255.0f;
    // Written as a negated test so that NaN also becomes 0. Values in range are truncated, not
    // rounded: 0.5 gives 127.5 and then 127.
    if (!(c > 0)) return 0;
    return c >= 255 ? 255u : uint32_t(c);
}

// A temporary state for draws without an instance of their own.
struct TempState {
    CInstanceSkeleton s;
};

}  // namespace

// The entry's texture is looked up on each call, so a change to the entry is seen without touching
// the page.
int32_t AtlasPageTexture::Texture() const { return entry ? entry->texture : textureId; }

CInstance*& Skeleton_CurrentInstance() { return g_DrawingInstance; }

void Skeleton_InstallPageHooks() {
    g_Hooks.createPageTexture = CreatePageTexture;
    g_Hooks.disposePageTexture = DisposePageTexture;
}

// ---- Loading -------------------------------------------------------------

void CSpriteSkeleton::Parse(char* json, int32_t jsonLength, char* atlasText, int32_t atlasLength, const char* dir,
                            void* rendererObject) {
    std::string err;
    atlas = Atlas::Create(atlasText, size_t(atlasLength > 0 ? atlasLength : 0), dir, rendererObject, &err);
    // The reader is made even when the atlas failed, because it carries the error text. Callers
    // free the old atlas, reader and data first, since all three pointers are overwritten here.
    reader = new SkeletonJson(atlas);
    if (!atlas) {
        reader->error = err;
        return;
    }
    data = reader->ReadSkeletonData(json, size_t(jsonLength > 0 ? jsonLength : 0));
}

// Supplies a single page record with no entry. If the atlas names further pages, they get the same
// size.
void CSpriteSkeleton::LoadFromData(char* json, int32_t jsonLength, char* atlasText, int32_t atlasLength, int32_t,
                                   int32_t pageWidth, int32_t pageHeight) {
    Free();
    s_pending.resize(std::max<size_t>(s_pending.size(), 1));
    s_pending[0] = PendingPage{pageWidth, pageHeight, nullptr};
    s_pendingCount = 1;
    s_nextPending = 0;
    Parse(json, jsonLength, atlasText, atlasLength, "");
    s_pendingCount = 0;
}

// Page i takes its size from records and its texture from entries[i]. A null or short entries
// array leaves the entry null, while records must hold pageCount items.
void CSpriteSkeleton::LoadFromPagedData(char* json, int32_t jsonLength, char* atlasText, int32_t atlasLength,
                                        int32_t pageCount, const TPageEntry* const* entries, int32_t entryCount,
                                        const uint8_t* records) {
    Free();
    if (pageCount < 0) pageCount = 0;
    if (s_pending.size() < size_t(pageCount)) s_pending.resize(size_t(pageCount));
    for (int32_t i = 0; i < pageCount; ++i) {
        int32_t wh[2];
        // Records are 12 bytes apart and only the first 8, width then height, are used. The copy
        // avoids assuming that records is aligned for int32_t.
        std::memcpy(wh, records + size_t(i) * 12, 8);
        const TPageEntry* e = entries && i < entryCount ? entries[i] : nullptr;
        s_pending[size_t(i)] = PendingPage{wh[0], wh[1], e};
    }
    s_pendingCount = pageCount;
    s_nextPending = 0;
    Parse(json, jsonLength, atlasText, atlasLength, "");
    s_pendingCount = 0;
}

// With a request id of 0 or more the load is only started, so true does not mean that data is
// ready. Otherwise both texts are read and parsed before returning, and true means that data
// exists.
bool CSpriteSkeleton::LoadFromFile(const char* path, int32_t requestId) {
    Free();
    // The later of the two separators ends the folder part. For "a/b\hero.v2.json" the folder is
    // "a/b\" and the name is "hero.v2", as only the last dot of the name part counts.
    const char* slash = std::max(std::strrchr(path, '/'), std::strrchr(path, '\\'));
    const char* nameStart = slash ? slash + 1 : path;
    const char* dot = std::strrchr(nameStart, '.');
    const std::string dir(path, size_t(nameStart - path));
    const std::string name(nameStart, dot ? size_t(dot - nameStart) : std::strlen(nameStart));
    s_pendingCount = 0;
    if (requestId >= 0) return StartAsyncLoad(dir, name, requestId);
    std::vector<char> atlasText, jsonText;
    if (!ReadWholeFile((dir + name + ".atlas").c_str(), &atlasText)) return false;
    if (!ReadWholeFile((dir + name + ".json").c_str(), &jsonText)) return false;
    Parse(jsonText.data(), int32_t(jsonText.size()), atlasText.data(), int32_t(atlasText.size()), dir.c_str());
    if (atlas && !atlas->regions.empty())
        g_pConsole->Output("First region name: %s, x: %d, y: %d\n", atlas->regions[0]->name.c_str(),
                           atlas->regions[0]->x, atlas->regions[0]->y);
    if (atlas && !atlas->pages.empty())
        g_pConsole->Output("First page name: %s, size: %d, %d\n", atlas->pages[0]->name.c_str(),
                           atlas->pages[0]->width, atlas->pages[0]->height);
    if (!data) {
        g_pConsole->Output("Error: %s\n", LastError());
        return false;
    }
    if (data->defaultSkin) g_pConsole->Output("Default skin name: %s\n", data->defaultSkin->name.c_str());
    return true;
}

// Data goes before the atlas because its attachments hold plain pointers to atlas regions. All
// members end as null, so a second call does no harm.
void CSpriteSkeleton::Free() {
    delete data;
    data = nullptr;
    delete reader;
    reader = nullptr;
    delete clipper;
    clipper = nullptr;
    s_disposing = true;
    delete atlas;
    s_disposing = false;
    atlas = nullptr;
}

// ---- Drawing -------------------------------------------------------------

void CSpriteSkeleton::Draw(CSprite* sprite, uint32_t colour, float frame, float x, float y, float xs, float ys,
                           float angle, float alpha) {
    CInstance* inst = Skeleton_CurrentInstance();
    CInstanceSkeleton* st = inst ? inst->GetSkeletonAnimation() : nullptr;
    if (st) {
        // An instance state without a skeleton draws nothing; it does not fall through to the
        // temporary state below.
        if (!st->skeleton) return;
        st->Pose(inst, nullptr, frame, x, y, xs, ys, angle);
        DrawSkeleton(st->skeleton, colour, alpha, angle, st->skeleton->x, st->skeleton->y);
        if (st->drawCollision) DrawBounds(st->bounds);
        return;
    }
    // Without an instance the frame counts at this sprite's playback rate.
    DrawAnimation(nullptr, nullptr, colour, nullptr, frame, x, y, xs, ys, angle, alpha, sprite);
}

// When inst has a skeleton state, that state itself is changed and keeps the animation and skin
// set here. Otherwise a temporary state is used. A null name is passed on to the setters, and a
// name already current is not set again, so its track is left alone.
void CSpriteSkeleton::DrawAnimation(const char* anim, const char* skin, uint32_t colour, CInstance* inst, float frame,
                                    float x, float y, float xs, float ys, float angle, float alpha, CSprite* rateOf) {
    CInstanceSkeleton* st = inst ? inst->GetSkeletonAnimation() : nullptr;
    TempState temp;
    if (!st) {
        temp.s.Init(this);
        st = &temp.s;
    }
    const skel::Animation* before = st->currentAnimation;
    if (anim) {
        if (std::strcmp(anim, st->GetAnimationName(0)) != 0) st->SetAnimation(anim, 0, true, nullptr);
    } else {
        st->SetAnimation(nullptr, 0, true, nullptr);
    }
    if (skin) {
        if (std::strcmp(skin, st->GetSkinName()) != 0) st->SetSkin(skin);
    } else {
        st->SetSkin(nullptr);
    }
    // The animation pointer is compared instead of the name, so the state is marked only when the
    // current animation really differs.
    if (st->currentAnimation != before) st->dirty = true;
    st->Pose(nullptr, rateOf, frame, x, y, xs, ys, angle);
    if (st->skeleton) DrawSkeleton(st->skeleton, colour, alpha, angle, st->skeleton->x, st->skeleton->y);
}

void CSpriteSkeleton::DrawAtTime(const char* anim, const char* skin, uint32_t colour, float time, float x, float y,
                                 float xs, float ys, float angle, float alpha) {
    TempState temp;
    CInstanceSkeleton& st = temp.s;
    st.Init(this);
    st.SetAnimation(anim, 0, true, nullptr);
    st.SetSkin(skin);
    float frame = 0;
    // Turns a time into a frame number, rounded to the nearest. With a duration of 2, a rate of 30
    // and a time of 0.5, F is 60 and the frame is floor(0.25 * 60 + 0.5) = 15. A zero duration
    // would divide by zero, so the frame stays 0.
    if (st.currentAnimation && st.currentAnimation->duration > 0) {
        const TrackEntry* e = st.state ? st.state->GetCurrent(0) : nullptr;
        const double F = e ? double(e->animation->duration) * Skeleton_PlaybackRate(nullptr) : 0;
        frame = float(std::floor(double(time) / st.currentAnimation->duration * F + 0.5));
    }
    st.Pose(nullptr, nullptr, frame, x, y, xs, ys, angle);
    if (st.skeleton) DrawSkeleton(st.skeleton, colour, alpha, angle, st.skeleton->x, st.skeleton->y);
}

void CSpriteSkeleton::DrawInstanceCopy(CInstanceSkeleton* source, const char* anim, const char* skin, uint32_t colour,
                                       float frame, float x, float y, float xs, float ys, float angle, float alpha) {
    if (!source || !source->data) return;
    TempState temp;
    CInstanceSkeleton& st = temp.s;
    // The work is done on a copy, so the source's animation, skin and pose stay as they were.
    st.CopyFrom(*source);
    if (anim && std::strcmp(anim, st.GetAnimationName(0)) != 0) st.SetAnimation(anim, 0, true, nullptr);
    if (skin && std::strcmp(skin, st.GetSkinName()) != 0) st.SetSkin(skin);
    st.Pose(nullptr, nullptr, frame, x, y, xs, ys, angle);
    if (!st.skeleton || !source->skeleton) return;
    // Comes after Pose so that the attachments now on the source win over those the pose put on
    // the copy. An empty source slot passes null to empty the slot here too.
    for (const auto& slot : source->skeleton->slots)
        st.SetAttachment(slot->data->name.c_str(), slot->attachment ? slot->attachment->name.c_str() : nullptr, true);
    DrawSkeleton(st.skeleton, colour, alpha, angle, st.skeleton->x, st.skeleton->y);
}

// No skin is set, and only the bounds left by the pose are drawn, not the attachments.
void CSpriteSkeleton::DrawCollision(const char* anim, CSprite* sprite, float frame, float x, float y, float xs,
                                    float ys, float angle) {
    TempState temp;
    CInstanceSkeleton& st = temp.s;
    st.Init(this);
    st.SetAnimation(anim, 0, true, nullptr);
    st.Pose(nullptr, sprite, frame, x, y, xs, ys, angle);
    if (st.bounds) DrawBounds(st.bounds);
}

// Walks the slots in draw order: blend state, tint, world vertices, clipping, then the batch. The
// vertices are turned by angle about (px, py), for which callers pass the posed skeleton's
// position. An attachment type without vertices draws nothing but still reaches ClipEnd.
void CSpriteSkeleton::DrawSkeleton(Skeleton* sk, uint32_t colour, float alpha, float angle, float px, float py) {
    uint32_t saved[4] = {};
    static const uint32_t kStates[4] = {6, 7, 34, 35};
    if (g_SkeletonBlendModes)
        for (int i = 0; i < 4; ++i) saved[i] = g_States.GetRenderState(kStates[i]);
    GLShaderRecord* shader = Graphics::GetCurrentShader();
    // The uniform is looked up only when the shader changes, not for each skeleton.
    if (shader != s_tintShader) {
        s_tintShader = shader;
        s_tintChanged = true;
        s_tintHandle = shader ? Graphics::ShaderGetUniform(shader, "kn_SpineTintBlackColour") : -1;
    }
    // Red is in the low byte: 0x0080ff gives r = 1, g about 0.5 and b = 0.
    const float r = float(colour & 0xff) / 255, g = float((colour >> 8) & 0xff) / 255,
                b = float((colour >> 16) & 0xff) / 255;
    // The sign is flipped, so positive angles turn anticlockwise with y pointing down: at 90
    // degrees c is about 0 and s is -1, and an offset of (10, 0) becomes (0, -10).
    const double rad = double(angle) * double(3.1415927f) / -180.0;
    const float c = float(std::cos(rad)), s = float(std::sin(rad));
    static const uint16_t kQuad[6] = {0, 1, 2, 2, 3, 0};
    for (size_t i = 0; i < sk->drawOrder.size(); ++i) {
        Slot* slot = sk->drawOrder[i];
        Attachment* a = slot->attachment;
        if (!a) {
            // A clip may be due to end at this slot, so it has to be told even though the slot is
            // empty.
            if (clipper) clipper->ClipEnd(*slot);
            continue;
        }
        if (g_SkeletonBlendModes) {
            // These starting factors equal the normal, non-premultiplied case and stay in use for
            // a blend mode not listed. Premultiplied art changes only the source factor of the
            // normal and additive modes.
            uint32_t src = 5, dst = 6;
            switch (slot->data->blendMode) {
            case BLEND_NORMAL: src = premultiplied ? 2 : 5, dst = 6; break;
            case BLEND_ADDITIVE: src = premultiplied ? 2 : 5, dst = 2; break;
            case BLEND_MULTIPLY: src = 9, dst = 6; break;
            case BLEND_SCREEN: src = 2, dst = 4; break;
            }
            // The same factor pair goes to both pairs of states: 6 and 34 take the source, 7 and
            // 35 the destination.
            g_States.SetRenderState(6, src);
            g_States.SetRenderState(34, src);
            g_States.SetRenderState(7, dst);
            g_States.SetRenderState(35, dst);
        }
        Color ac;
        if (a->type == ATTACHMENT_REGION) ac = static_cast<RegionAttachment*>(a)->color;
        else if (a->type == ATTACHMENT_MESH) ac = static_cast<MeshAttachment*>(a)->color;
        const Color sc{sk->color.r * slot->color.r, sk->color.g * slot->color.g, sk->color.b * slot->color.b,
                       sk->color.a * slot->color.a};
        if (s_tintShader && s_tintHandle != -1) {
            // A slot without a dark colour sends zeros, so the tint of the slot before it does not
            // carry over. Alpha travels in the fourth value.
            const Color d = slot->hasDarkColor ? slot->darkColor : Color{0, 0, 0, 0};
            const float v[4] = {d.r * r, d.g * g, d.b * b, alpha};
            if (s_tintChanged || std::memcmp(v, s_tintSent, sizeof v) != 0) {
                // Vertices already batched must be drawn with the old uniform value, so they go
                // out before it changes.
                Graphics::Flush();
                std::memcpy(s_tintSent, v, sizeof v);
                Graphics::ShaderSetUniformFArray(s_tintHandle, 4, v);
                s_tintChanged = false;
            }
        }
        const float* verts = nullptr;
        const float* uvs = nullptr;
        const uint16_t* tris = nullptr;
        int32_t vertFloats = 0, uvFloats = 0, triCount = 0;
        if (a->type == ATTACHMENT_CLIPPING) {
            if (!clipper) clipper = new SkeletonClipping();
            clipper->ClipStart(*slot, static_cast<ClippingAttachment*>(a));
            // Skips the ClipEnd at the bottom of the loop, so the clip just started stays active
            // for the following slots.
            continue;
        } else if (a->type == ATTACHMENT_REGION) {
            auto* ra = static_cast<RegionAttachment*>(a);
            EnsureWorld(8);
            ra->ComputeWorldVertices(*slot->bone, s_world.data());
            verts = s_world.data();
            vertFloats = 8;
            uvs = ra->uvs;
            uvFloats = 8;
            tris = kQuad;
            triCount = 6;
        } else if (a->type == ATTACHMENT_MESH) {
            auto* ma = static_cast<MeshAttachment*>(a);
            EnsureWorld(size_t(ma->worldVerticesLength));
            ma->ComputeWorldVertices(*slot, s_world.data());
            verts = s_world.data();
            vertFloats = ma->worldVerticesLength;
            uvs = ma->uvs.data();
            uvFloats = int32_t(ma->uvs.size());
            tris = ma->triangles.data();
            triCount = int32_t(ma->triangles.size());
        }
        const AtlasPageTexture* pt = verts ? PageTextureOf(a) : nullptr;
        TextureTableEntry* tex = pt && pt->Texture() >= 0 ? GR_Texture_Get(pt->Texture(), false, false, false, true)
                                                          : nullptr;
        // From here the pointers refer to the clipper's own vectors instead of the scratch. A
        // shape clipped away entirely leaves empty vectors and is skipped by the size test below.
        if (clipper && clipper->IsClipping() && verts) {
            clipper->ClipTriangles(verts, vertFloats, tris, triCount, uvs, 2);
            verts = clipper->clippedVertices.data();
            vertFloats = int32_t(clipper->clippedVertices.size());
            uvs = clipper->clippedUVs.data();
            uvFloats = int32_t(clipper->clippedUVs.size());
            tris = clipper->clippedTriangles.data();
            triCount = int32_t(clipper->clippedTriangles.size());
        }
        if (tex && tex->texture && vertFloats > 0 && triCount > 0) {
            // Each channel is attachment times skeleton times slot times draw colour, packed with
            // red lowest and alpha highest.
            const uint32_t col = Byte(ac.r * sc.r * r) | (Byte(ac.g * sc.g * g) << 8) |
                                 (Byte(ac.b * sc.b * b) << 16) | (Byte(ac.a * sc.a * alpha) << 24);
            // Page UVs onto the texture: a game-file page is a frame placed
            // on a texture page.
            const TPageEntry* e = pt->entry;
            // For an entry at x 256, 128 wide, on a 1024-wide texture, su is 0.125 and ou is 0.25,
            // so a page u of 0.5 becomes 0.3125. Without an entry the UVs pass through unchanged.
            const float su = e ? float(e->width) * tex->invTexWidth : 1, sv = e ? float(e->height) * tex->invTexHeight : 1;
            const float ou = e ? float(e->x) * tex->invTexWidth : 0, ov = e ? float(e->y) * tex->invTexHeight : 0;
            auto put = [&](Vertex_PosColourUV& out, int idx) {
                const float vx = verts[2 * idx] - px, vy = verts[2 * idx + 1] - py;
                out.x = c * vx - s * vy + px;
                out.y = s * vx + c * vy + py;
                out.z = g_DrawDepth;
                out.u = ou + uvs[2 * idx] * su;
                out.v = ov + uvs[2 * idx + 1] * sv;
                out.colour = col;
            };
            // Each point once and the triangles as indices where the batch
            // takes them; otherwise one vertex per corner.
            const AllocIndexedFn indexed = GR_IndexedTarget();
            // Points are limited by the shorter of the two arrays so that neither is read past its
            // end. Corners are cut to whole triangles: 8 becomes 6.
            const int32_t points = std::min(vertFloats, uvFloats) / 2, corners = triCount / 3 * 3;
            uint16_t* idx = nullptr;
            int base = 0;
            auto* iv = indexed && points > 0 && corners > 0
                           ? static_cast<Vertex_PosColourUV*>(
                                 indexed(tex->texture, KN_VF_POSCOLOURUV, points, corners, &idx, &base))
                           : nullptr;
            if (iv) {
                for (int32_t k = 0; k < points; ++k) put(iv[k], k);
                // The triangle indices count from this attachment's first vertex, so base shifts
                // them to its place in the batch: index 2 with base 100 becomes 102.
                for (int32_t k = 0; k < corners; ++k) idx[k] = uint16_t(base + tris[k]);
            }
            // A whole number of triangles per piece keeps one from being split between two
            // allocations: a limit of 1000 gives 999.
            const int chunk = std::max(3, Graphics::GetMaxBatchVerts() / 3 * 3);
            // Starting at triCount skips the loop when the indexed path has already written
            // everything.
            for (int32_t at = iv ? triCount : 0; at < triCount;) {
                const int32_t n = std::min(chunk, triCount - at);
                auto* v = static_cast<Vertex_PosColourUV*>(GR_AllocVerts(4, tex->texture, KN_VF_POSCOLOURUV, n));
                // When no vertices can be had, the rest of this attachment is dropped and the loop
                // goes on with the next slot.
                if (!v) break;
                for (int32_t k = 0; k < n; ++k) put(v[k], tris[at + k]);
                at += n;
            }
        }
        if (clipper) clipper->ClipEnd(*slot);
    }
    // Ends a clip whose end slot was not met, so it cannot cut into the next skeleton drawn.
    if (clipper) clipper->ClipEnd();
    if (g_SkeletonBlendModes)
        for (int i = 0; i < 4; ++i) g_States.SetRenderState(kStates[i], saved[i]);
}

// Draws the enclosing box first, then each polygon, in the coordinates held by bounds with no
// further rotation.
void CSpriteSkeleton::DrawBounds(const SkeletonBounds* bounds) {
    if (!bounds) return;
    const bool viaShader = Graphics::GetCurrentShader() != nullptr;
    auto line = [&](float x1, float y1, float x2, float y2) {
        if (!viaShader) {
            GR_Draw_Line(x1, y1, x2, y2);
            return;
        }
        // With a shader set, the line goes into the batch as two vertices on the white texture, or
        // on no texture if there is none.
        TextureTableEntry* w = g_WhiteTexture >= 0 ? GR_Texture_Get(g_WhiteTexture, false, false, false, true) : nullptr;
        auto* v = static_cast<Vertex_PosColourUV*>(GR_AllocVerts(2, w ? w->texture : nullptr, KN_VF_POSCOLOURUV, 2));
        if (!v) return;
        const float xs[2] = {x1, x2}, ys[2] = {y1, y2};
        for (int k = 0; k < 2; ++k) {
            v[k].u = v[k].v = 0;
            v[k].colour = g_DrawColour;
            v[k].x = xs[k];
            v[k].y = ys[k];
            v[k].z = g_DrawDepth;
        }
    };
    line(bounds->minX, bounds->minY, bounds->minX, bounds->maxY);
    line(bounds->minX, bounds->maxY, bounds->maxX, bounds->maxY);
    line(bounds->maxX, bounds->maxY, bounds->maxX, bounds->minY);
    line(bounds->maxX, bounds->minY, bounds->minX, bounds->minY);
    for (int32_t i = 0; i < bounds->count; ++i) {
        const std::vector<float>& p = bounds->polygons[size_t(i)];
        const size_t n = p.size() / 2;
        if (n < 1 || p.size() < 2) continue;
        for (size_t k = 0; k < n; ++k) {
            // The remainder joins the last point back to the first, closing the outline.
            const size_t j = (k + 1) % n;
            line(p[2 * k], p[2 * k + 1], p[2 * j], p[2 * j + 1]);
        }
    }
}

// ---- Slots under a point ---------------------------------------------------

namespace {
// The sign tells which side of the line from S to E the point is on, and 0 means on the line. For
// S (0, 0) and E (10, 0), the point (5, 3) gives -30 and (5, -3) gives 30.
float EdgeSide(const float* S, const float* E, float px, float py) {
    return (E[1] - S[1]) * (px - S[0]) - (E[0] - S[0]) * (py - S[1]);
}
}  // namespace

// Gives the names topmost first, both in the script list and in the returned vector. A negative
// list or a missing listClear hook returns before anything is posed. An animation or skin given
// for an instance with a skeleton stays set on that instance afterwards.
std::vector<std::string> CSpriteSkeleton::FindSlotsAt(CInstance* inst, const char* anim, const char* skin,
                                                      int32_t list, float frame, float x, float y, float xs, float ys,
                                                      float angle, float px, float py) {
    std::vector<std::string> names;
    if (list < 0 || !g_SkeletonDS.listClear) return names;
    g_SkeletonDS.listClear(list);
    CInstanceSkeleton* st = inst ? inst->GetSkeletonAnimation() : nullptr;
    TempState temp;
    if (st) {
        if (anim) st->SetAnimation(anim, 0, true, nullptr);
        if (skin) st->SetSkin(skin);
    } else {
        temp.s.Init(this);
        st = &temp.s;
        st->SetAnimation(anim, 0, true, nullptr);
        st->SetSkin(skin);
    }
    st->Pose(inst, nullptr, frame, x, y, xs, ys, angle);
    if (!st->skeleton) return names;
    std::vector<const Slot*> hits;
    for (const Slot* slot : st->skeleton->drawOrder) {
        const Attachment* a = slot->attachment;
        if (!a) continue;
        bool hit = false;
        if (a->type == ATTACHMENT_REGION) {
            float v[8];
            static_cast<const RegionAttachment*>(a)->ComputeWorldVertices(*slot->bone, v);
            // Inside means strictly negative against all four edges, so a point exactly on an edge
            // is no hit.
            hit = EdgeSide(v, v + 2, px, py) < 0 && EdgeSide(v + 4, v + 6, px, py) < 0 &&
                  EdgeSide(v + 2, v + 4, px, py) < 0 && EdgeSide(v + 6, v, px, py) < 0;
        } else if (a->type == ATTACHMENT_MESH) {
            auto* m = static_cast<const MeshAttachment*>(a);
            EnsureWorld(size_t(m->worldVerticesLength));
            m->ComputeWorldVertices(*slot, s_world.data());
            const float* w = s_world.data();
            // The first triangle containing the point settles it. The bound on t + 2 leaves out an
            // incomplete triangle at the end.
            for (size_t t = 0; t + 2 < m->triangles.size() && !hit; t += 3) {
                const float* p0 = w + 2 * m->triangles[t];
                const float* p1 = w + 2 * m->triangles[t + 1];
                const float* p2 = w + 2 * m->triangles[t + 2];
                hit = EdgeSide(p0, p1, px, py) < 0 && EdgeSide(p1, p2, px, py) < 0 && EdgeSide(p2, p0, px, py) < 0;
            }
        } else if (a->type == ATTACHMENT_BOUNDING_BOX) {
            auto* bb = static_cast<const BoundingBoxAttachment*>(a);
            const size_t n = size_t(bb->worldVerticesLength) / 2;
            EnsureWorld(size_t(bb->worldVerticesLength));
            bb->ComputeWorldVertices(*slot, s_world.data());
            const float* w = s_world.data();
            hit = n > 0;
            // Bounding boxes are tested with the opposite sign to regions and meshes, and the
            // point must be on the positive side of every edge.
            for (size_t k = 0; k < n && hit; ++k) hit = EdgeSide(w + 2 * k, w + 2 * ((k + 1) % n), px, py) > 0;
        }
        if (hit) hits.push_back(slot);
    }
    // Hits were gathered in draw order, back to front, so walking backwards puts the slot drawn
    // last at the front.
    for (size_t i = hits.size(); i-- > 0;) {
        g_SkeletonDS.listAddString(list, hits[i]->data->name.c_str());
        names.push_back(hits[i]->data->name);
    }
    return names;
}

// ---- Accessors -------------------------------------------------------------

int32_t CSpriteSkeleton::GetAtlasPageCount() const { return atlas ? int32_t(atlas->pages.size()) : 0; }

// An index out of range falls back to page 0. The result is -1 when the atlas has no pages or the
// chosen page has no texture object.
int32_t CSpriteSkeleton::GetAtlasPageTexture(int32_t page) const {
    if (!atlas || atlas->pages.empty()) return -1;
    const AtlasPage* p = page >= 0 && size_t(page) < atlas->pages.size() ? atlas->pages[size_t(page)].get()
                                                                          : atlas->pages[0].get();
    const auto* t = static_cast<const AtlasPageTexture*>(p->rendererObject);
    return t ? t->Texture() : -1;
}

// Names are appended without clearing the list first, and nothing happens before data is loaded.
// The three listings below follow the same rule.
void CSpriteSkeleton::ListAnimations(int32_t list) const {
    if (data && g_SkeletonDS.listAddString)
        for (auto& a : data->animations) g_SkeletonDS.listAddString(list, a->name.c_str());
}
void CSpriteSkeleton::ListSkins(int32_t list) const {
    if (data && g_SkeletonDS.listAddString)
        for (auto& s : data->skins) g_SkeletonDS.listAddString(list, s->name.c_str());
}
void CSpriteSkeleton::ListBones(int32_t list) const {
    if (data && g_SkeletonDS.listAddString)
        for (auto& b : data->bones) g_SkeletonDS.listAddString(list, b->name.c_str());
}
void CSpriteSkeleton::ListSlots(int32_t list) const {
    if (data && g_SkeletonDS.listAddString)
        for (auto& s : data->slots) g_SkeletonDS.listAddString(list, s->name.c_str());
}
// Adds one map per slot, its handle stored as a real number. A slot with no setup attachment shows
// "(none)", so the key is present in each map.
void CSpriteSkeleton::ListSlotData(int32_t list) const {
    if (!data || !g_SkeletonDS.mapFromTexts || !g_SkeletonDS.listAddReal) return;
    for (auto& s : data->slots) {
        const char* keys[3] = {"name", "bone", "attachment"};
        const char* texts[3] = {s->name.c_str(), s->boneData->name.c_str(),
                                s->attachmentName.empty() ? "(none)" : s->attachmentName.c_str()};
        g_SkeletonDS.listAddReal(list, double(g_SkeletonDS.mapFromTexts(3, keys, texts)));
    }
}

// Collects from all skins through a set, so a name used by several skins appears once and the
// result is sorted. An unknown or null slot name gives an empty vector.
std::vector<std::string> CSpriteSkeleton::GetSlotAttachmentNames(const char* slotName) const {
    std::set<std::string> names;
    const SlotData* sd = data && slotName ? data->FindSlot(slotName) : nullptr;
    if (sd)
        for (auto& skin : data->skins)
            for (const Skin::Entry& e : skin->entries)
                if (e.slotIndex == sd->index) names.insert(e.name);
    return std::vector<std::string>(names.begin(), names.end());
}

namespace {
// Extends the bounds by every region corner and mesh vertex of the posed
// skeleton, each new extreme truncated toward zero.
bool AttachmentBounds(Skeleton& sk, float b[4]) {
    bool any = false;
    auto add = [&](const float* v, int32_t floats) {
        for (int32_t i = 0; i + 1 < floats; i += 2) {
            const float x = v[i], y = v[i + 1];
            // A first x of -3.7 stores -3, and a later -3.2 is still below that and stores -3
            // again.
            if (x < b[0]) b[0] = std::trunc(x);
            if (y < b[1]) b[1] = std::trunc(y);
            if (x > b[2]) b[2] = std::trunc(x);
            if (y > b[3]) b[3] = std::trunc(y);
            any = true;
        }
    };
    for (const auto& slot : sk.slots) {
        Attachment* a = slot->attachment;
        if (a == nullptr) continue;
        if (a->type == ATTACHMENT_REGION) {
            float v[8];
            static_cast<RegionAttachment*>(a)->ComputeWorldVertices(*slot->bone, v);
            add(v, 8);
        } else if (a->type == ATTACHMENT_MESH || a->type == ATTACHMENT_LINKED_MESH) {
            auto* m = static_cast<MeshAttachment*>(a);
            if (m->worldVerticesLength <= 0) continue;
            EnsureWorld(size_t(m->worldVerticesLength));
            m->ComputeWorldVertices(*slot, s_world.data());
            add(s_world.data(), m->worldVerticesLength);
        }
    }
    return any;
}
}  // namespace

// Measures the setup pose to give the sprite a size. Width and height are written only when true
// is returned.
bool Sprite_SetupSkeletonPose(CSpriteSkeleton* skeleton, int32_t* width, int32_t* height) {
    if (skeleton == nullptr || skeleton->data == nullptr) return false;
    CInstanceSkeleton st;
    st.Init(skeleton);
    bool found = false;
    // Each extreme starts at the far end of the range, so the first ordinary vertex replaces all
    // four.
    float b[4] = {2147483648.0f, 2147483648.0f, -2147483648.0f, -2147483648.0f};
    if (st.skeleton) {
        Skeleton& sk = *st.skeleton;
        sk.SetToSetupPose();
        sk.UpdateWorldTransform();
        found = AttachmentBounds(sk, b);
        // Runs only if the initial skin showed no region or mesh, and stops at the first skin that
        // does. The setup pose is applied again after each change because it fills the slots from
        // the skin now set.
        for (size_t i = 0; !found && i < skeleton->data->skins.size(); ++i) {
            sk.skin = skeleton->data->skins[i].get();
            sk.SetToSetupPose();
            sk.UpdateWorldTransform();
            found = AttachmentBounds(sk, b);
        }
    }
    st.Free();
    if (!found) return false;
    *width = int32_t(b[2] - b[0] + 0.5f);
    *height = int32_t(b[3] - b[1] + 0.5f);
    return true;
}
