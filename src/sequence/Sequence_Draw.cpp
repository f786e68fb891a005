// Drawing a sequence element in the layer walk: the element's transform and
// the sequence origin, then the tracks with their evaluation nodes, each
// node's matrix multiplied into the world matrix: graphic tracks draw
// sprites, sequence tracks their nested sequence, clip masks limit their
// subject to the mask's opaque pixels through the stencil, text tracks lay
// out and draw their text (clipped to its frame when it overflows), instance
// tracks draw the game instances the playback placed, particle tracks call
// the particle module's hook.
#include "sequence/Sequence_Draw.h"

#include <algorithm>
#include <cmath>

#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Text.h"
#include "graphics/Graphics_View.h"
#include "graphics/RenderStateManager.h"
#include "instance/Instance.h"
#include "linux/Graphics_FunctionsM.h"
#include "room/Room_Draw.h"
#include "room/Room_Layers.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Play.h"
#include "sequence/Sequence_Services.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"

// Layer_DrawSequenceElement sets the element's world matrix and hands the root tracks to
// DrawTracks, which walks tracks and evaluation nodes side by side and picks a drawer by track
// type. Child tracks, nested sequences and both halves of a clip mask come back into DrawTracks,
// each level multiplying its node matrix onto the world through WorldScope. The shared
// g_SequenceTrackPath is pushed in step with the walk. It stops a sequence from nesting itself and
// is the key for finding bound instances, so the push order must match the walk that bound them.
void (*g_pfnSequenceDrawParticleTrack)(CSequenceInstance* inst, CSequenceBaseTrack* track, uint32_t colour,
                                       float alpha, float head, float length) = nullptr;

namespace {

constexpr int kWorld = 2;
constexpr int kMaxNesting = 32;
// Raised only while the mask half of a clip mask is drawn. DrawClipMask pushes and pops the render
// state only when it finds 0 here and derives its stencil references from it, so each raise needs
// its matching lowering.
int s_clipDepth = 0;

// Multiplies a local matrix onto the world matrix for the object's lifetime and puts the old one
// back on destruction. The view bounds are invalidated after both changes, because bounds worked
// out under one world matrix do not hold under another.
struct WorldScope {
    Matrix44 saved;
    explicit WorldScope(const Matrix44& local) {
        Graphics::GetMatrix(kWorld, saved.m);
        Matrix44 w;
        Matrix_Multiply(&w, &local, &saved);
        Graphics::SetMatrix(kWorld, w.m);
        GR_ViewBounds_Invalidate();
    }
    ~WorldScope() {
        Graphics::SetMatrix(kWorld, saved.m);
        GR_ViewBounds_Invalidate();
    }
};

struct DrawContext {
    CLayer* layer;
    CLayerSequenceElement* element;
    int depth;
};

// The node's colour under the element's blend and alpha.
void NodeColour(const TrackEvalNode* n, const CLayerSequenceElement* e, uint32_t* colour, float* alpha) {
    uint32_t c = 0;
    for (int i = 0; i < 3; ++i) {
        const float ch = float((e->m_imageBlend >> (8 * i)) & 0xff);
        // Multiply and add are summed before the blend scales them, and the clamp keeps a channel
        // from spilling into the next byte. Multiply 0.5, add 0.25 and a blend channel of 200 give
        // 150; with add 1 the product is 300 and is held at 255.
        const float v = std::min(std::max((n->colormultiply[i] + n->coloradd[i]) * ch, 0.0f), 255.0f);
        c |= uint32_t(int32_t(v)) << (8 * i);
    }
    *colour = c;
    *alpha = std::min(std::max((n->colormultiply[3] + n->coloradd[3]) * e->m_imageAlpha, 0.0f), 1.0f);
}

// Returns null when the track has no store or the store answers with a negative index. The index
// is left unwritten without a store, so callers may use it only after getting a keyframe.
KeyframeBase* KeyAt(CSequenceBaseTrack* t, float head, float length, int32_t* index = nullptr) {
    IKeyframeStore* s = t->FindKeyframeStore();
    if (!s) return nullptr;
    const int32_t i = s->GetKeyframeIndexAtTime(head, length);
    if (index) *index = i;
    return i < 0 ? nullptr : s->keys[size_t(i)];
}

void DrawTracks(DrawContext& cx, TrackEvalNode* node, CSequenceBaseTrack* first, CSequence* seq, float head,
                float prev, float dir);

void DrawGraphic(DrawContext& cx, TrackEvalNode* n, CSequenceBaseTrack* t, CSequence* seq, float head, float prev) {
    int32_t ki;
    KeyframeBase* k = KeyAt(t, head, seq->length, &ki);
    CGraphicTrackKey* key = k ? k->FirstKey<CGraphicTrackKey>() : nullptr;
    if (!key || !Sprite_Exists(key->spriteIndex)) return;
    CSprite* sp = Sprite_Data(key->spriteIndex);
    const int32_t frames = sp->m_frameCount;
    float f = 0;
    if (frames >= 2) {
        IKeyframeStore* store = t->FindKeyframeStore();
        const bool last = size_t(ki) + 1 == store->keys.size();
        // A stretched key runs up to the next keyframe, or to the sequence's end when it is the
        // last. With keys at 10 and 20, L is 9, so the clamp below keeps r within 0 to 9.
        const float L = k->stretch ? (last ? seq->length : store->keys[size_t(ki) + 1]->frame) - k->frame - 1 : k->length;
        const float r = std::min(std::max(head, k->frame), k->frame + L) - k->frame;
        CSequence* q = Sequence_OfSprite(key->spriteIndex);
        float u;
        if (q) {
            // u scales head frames to the sprite's own. With speed type 0, speed 15 in a sequence
            // at 60 gives 0.25, one image every four head frames. With another type, speed 0.5 at
            // a frame rate of 60 in a sequence at 30 gives 1. A parent speed of 0 leaves u
            // undivided.
            u = q->playbackSpeed;
            if (seq->playbackSpeed != 0)
                u = q->playbackSpeedType == 0 ? u / seq->playbackSpeed
                                              : u * float(Sequence_FrameRate() / seq->playbackSpeed);
        } else {
            u = sp->m_playbackSpeed;
            if (u == 0) u = 1;
            else if (sp->m_speedType == 0 && seq->playbackSpeed != 0) u /= seq->playbackSpeed;
        }
        float p = r * u;
        // imageTime replaces the time since the key began but is still scaled by u. imageindex,
        // tested next, bypasses time and is clamped, not wrapped: with 4 frames, 9 shows frame 3
        // and -2 shows frame 0.
        if ((n->paramFlags & 4) && n->imageTime >= 0) p = u * n->imageTime;
        if (n->paramFlags & 8) {
            const float v = std::trunc(n->imageindex);
            f = v < 0 ? 0 : v >= float(frames) ? float(frames - 1) : v;
        } else if (q) {
            float d = prev > head ? -1.0f : 1.0f;
            bool fin = false, wr = false;
            // The sprite's own sequence wraps the position, and its first track, if it holds
            // sprite frames, names the image there. With another first track frame 0 stays; with
            // no key at the position, -1 goes on to Draw.
            Sequence_WrapHeadPosition(q, &p, &d, &fin, &wr);
            f = 0;
            if (q->tracks && q->tracks->type == TRACK_SPRITEFRAMES) {
                KeyframeBase* fk = KeyAt(q->tracks, p, q->length);
                CSpriteFramesTrackKey* fkey = fk ? fk->FirstKey<CSpriteFramesTrackKey>() : nullptr;
                f = fkey ? float(fkey->imageIndex) : -1;
            }
        } else {
            // Converting a non-finite float to an integer is undefined, so such a position becomes
            // 0. Negative positions wrap backwards: with 4 frames, -1 gives 3, -4 gives 0 and -5
            // gives 3.
            int64_t fi = std::isfinite(p) ? int64_t(std::trunc(p)) : 0;
            if (fi < 0) {
                const int64_t m = (-fi) % frames;
                fi = m ? frames - m : 0;
            }
            f = float(fi % frames);
        }
    }
    uint32_t colour;
    float alpha;
    NodeColour(n, cx.element, &colour, &alpha);
    sp->Draw(colour, f, float(sp->m_originX) + cx.layer->m_xoffset, float(sp->m_originY) + cx.layer->m_yoffset, 1, 1,
             0, alpha);
}

void DrawSequenceTrack(DrawContext& cx, TrackEvalNode* n, CSequenceBaseTrack* t, CSequence* seq, float head,
                       float prev) {
    int32_t ki;
    KeyframeBase* k = KeyAt(t, head, seq->length, &ki);
    CSequenceTrackKey* key = k ? k->FirstKey<CSequenceTrackKey>() : nullptr;
    CSequence* q = key ? CSequenceManager::GetSequence(key->sequence) : nullptr;
    if (!q) return;
    // A sequence met again on the way down nests itself: not drawn again.
    for (const void* p : g_SequenceTrackPath)
        if (p == q) return;
    if (cx.depth >= kMaxNesting) return;
    // Keyframe, key data and nested sequence go on the path after the track, in the order the
    // key-preparing walk uses. Another order would make DrawInstanceTrack miss the instances bound
    // inside nested sequences.
    PathPush pk(k), pd(key), pq(q);
    IKeyframeStore* store = t->FindKeyframeStore();
    const bool last = size_t(ki) + 1 == store->keys.size();
    const float L = k->stretch ? (last ? seq->length : store->keys[size_t(ki) + 1]->frame) - k->frame : k->length;
    // A key at 10 with L 5 covers heads from 10 up to but not including 15. Head 14.7 passes and
    // is then clamped to 14, which makes h 4.
    if (!(k->frame <= std::trunc(head) && std::trunc(head) < k->frame + L)) return;
    GR_ViewBounds_Invalidate();
    float h = std::min(std::max(head, k->frame), k->frame + L - 1) - k->frame;
    const float hp = std::min(std::max(prev, k->frame), k->frame + L - 1) - k->frame;
    float w = 1;
    // w turns parent frames into nested ones: with speed type 0, speed 30 under a parent at 60
    // gives 0.5, so 4 frames into the key is frame 2 of the nested sequence. A parent speed of 0
    // leaves w at 1.
    if (seq->playbackSpeed != 0)
        w = seq->playbackSpeedType == 0 ? q->playbackSpeed / seq->playbackSpeed : q->playbackSpeed;
    h *= w;
    float d = head < prev ? -1.0f : 1.0f;
    bool fin = false, wr = false;
    Sequence_WrapHeadPosition(q, &h, &d, &fin, &wr);
    ++cx.depth;
    DrawTracks(cx, n->firstChild, q->tracks, q, h, hp * w, d);
    --cx.depth;
}

// Instances are drawn in room space (the playback has already placed them):
// the world is the identity while they draw.
void DrawInstanceTrack(DrawContext& cx, CSequenceBaseTrack* t, CSequence* seq, float head) {
    KeyframeBase* k = KeyAt(t, head, seq->length);
    CSequenceInstance* inst = CSequenceManager::GetInstance(cx.element->m_instanceIndex);
    if (!k || !inst) return;
    PathPush pk(k);
    Matrix44 saved, id;
    Graphics::GetMatrix(kWorld, saved.m);
    Matrix_Identity(&id);
    Graphics::SetMatrix(kWorld, id.m);
    GR_ViewBounds_Invalidate();
    constexpr uint32_t kMask = INSTFLAG_DRAWN_BY_SEQUENCE | INSTFLAG_DESTROY_PENDING | INSTFLAG_VISIBLE |
                               INSTFLAG_DEACTIVATED | INSTFLAG_DESTROYED;
    for (auto& c : k->channels) {
        int32_t id2 = -1;
        {
            PathPush pv(c.second);
            auto it = inst->instanceKeys.find(g_SequenceTrackPath);
            if (it != inst->instanceKeys.end()) id2 = it->second.instanceID;
        }
        CInstance* i = id2 >= 0 ? InstanceMap_Find(id2) : nullptr;
        // The instance must be marked as drawn by a sequence and visible, with none of the
        // destroy-pending, deactivated and destroyed flags set.
        if (i && (i->m_Instflags & kMask) == (INSTFLAG_DRAWN_BY_SEQUENCE | INSTFLAG_VISIBLE)) Layer_DrawInstance(i);
    }
    Graphics::SetMatrix(kWorld, saved.m);
    GR_ViewBounds_Invalidate();
}

void SetStates(std::initializer_list<std::pair<uint32_t, uint32_t>> states) {
    for (auto& s : states) g_States.SetRenderState(s.first, s.second);
}

void DrawClipMask(DrawContext& cx, TrackEvalNode* n, CSequenceBaseTrack* t, CSequence* seq, float head, float prev,
                  float dir) {
    CSequenceBaseTrack *mask = nullptr, *subject = nullptr;
    TrackEvalNode *maskNode = nullptr, *subjectNode = nullptr;
    TrackEvalNode* cn = n->firstChild;
    // Parameter and disabled tracks have no evaluation node, so cn stays put for them; stepping it
    // there would pair the later tracks with the wrong nodes.
    for (CSequenceBaseTrack* c = t->firstChild; c && cn && !(mask && subject); c = c->next) {
        if (c->IsParameterTrack() || c->HasTag(TAG_DISABLE)) continue;
        if (c->type == TRACK_CLIPMASK_MASK) mask = c, maskNode = cn;
        if (c->type == TRACK_CLIPMASK_SUBJECT) subject = c, subjectNode = cn;
        cn = cn->next;
    }
    // Without both halves the clip mask draws nothing.
    if (!mask || !subject) return;
    // DrawTracks passes over mask and subject tracks, so their contents are drawn here, with the
    // same path push and node matrix it gives other tracks.
    auto drawPart = [&](CSequenceBaseTrack* part, TrackEvalNode* node) {
        PathPush pp(part);
        WorldScope ws(node->matrix);
        DrawTracks(cx, node->firstChild, part->firstChild, seq, head, prev, dir);
    };
    if (s_clipDepth == 0) g_States.PushState();
    // First of three passes: the mask is drawn with colour and depth writes off, so it leaves its
    // trace only in the stencil.
    SetStates({{RS_ALPHATESTENABLE, 1}, {RS_ALPHAREF, 0}, {RS_ALPHAFUNC, 5}, {RS_STENCILENABLE, 1},
               {RS_STENCILFUNC, 3}, {RS_COLORWRITEENABLE, 0}, {RS_ZWRITEENABLE, 0},
               {RS_STENCILREF, uint32_t(s_clipDepth)}, {RS_STENCILPASS, 7}});
    ++s_clipDepth;
    drawPart(mask, maskNode);
    --s_clipDepth;
    // At the outermost level the subject gets back the write and alpha-test states from before
    // PushState, while the stencil test stays on with a reference one above the mask's.
    if (s_clipDepth == 0)
        for (uint32_t id : {RS_COLORWRITEENABLE, RS_ZWRITEENABLE, RS_ALPHATESTENABLE, RS_ALPHAREF, RS_ALPHAFUNC})
            g_States.SetRenderState(id, g_States.PeekPrevState(id));
    SetStates({{RS_STENCILREF, uint32_t(s_clipDepth + 1)}, {RS_STENCILPASS, 1}});
    drawPart(subject, subjectNode);
    SetStates({{RS_STENCILPASS, 8}, {RS_COLORWRITEENABLE, 0}, {RS_ZWRITEENABLE, 0}, {RS_ALPHATESTENABLE, 1},
               {RS_ALPHAREF, 0}, {RS_ALPHAFUNC, 5}});
    ++s_clipDepth;
    drawPart(mask, maskNode);
    --s_clipDepth;
    if (s_clipDepth == 0) g_States.PopState(true);
}

void DrawText(DrawContext& cx, TrackEvalNode* n, CSequenceBaseTrack* t, CSequence* seq, float head) {
    KeyframeBase* k = KeyAt(t, head, seq->length);
    CTextTrackKey* key = k ? k->FirstKey<CTextTrackKey>() : nullptr;
    if (!key || !key->text) return;
    // Font, colour and alpha are global drawing state. They are saved after the last early return
    // and restored at the end, so a return added in between would leak the text's settings into
    // later draws.
    const int savedFont = GR_Text_GetFont();
    const uint32_t savedColour = GR_GetColour();
    const float savedAlpha = GR_GetAlpha();
    GR_Text_SetFont(key->fontIndex);
    uint32_t colour;
    float alpha;
    NodeColour(n, cx.element, &colour, &alpha);
    GR_SetColour(colour);
    GR_SetAlpha(alpha);
    // Without an evaluated frame size both limits are -1, and the fw >= 0 test below then rules
    // out clipping. With a frame 100 wide, a text width of 102 is still drawn unclipped and 103 is
    // clipped.
    const bool framed = (n->evaluatedMask >> 20) & 1;
    const float fw = framed ? std::trunc(n->frameSizeX) : -1, fh = framed ? std::trunc(n->frameSizeY) : -1;
    TextLineList lines;
    float w = 0, h = 0;
    GR_Text_LayoutBox(key->text, &lines, fw, fh, key->alignment, key->wrap, n->characterSpacing, n->lineSpacing,
                      n->paragraphSpacing, &w, &h);
    // Clipping: only a framed key whose text overflows its frame by more
    // than two pixels; the frame is marked in the stencil and the text drawn
    // where the mark is.
    const bool clip = key->wrap && fw >= 0 && (w > fw + 2 || h > fh + 2);
    if (clip) {
        g_States.PushState();
        SetStates({{RS_STENCILENABLE, 1}, {RS_STENCILREF, 1}, {RS_STENCILFUNC, 5}, {RS_STENCILPASS, 3},
                   {RS_COLORWRITEENABLE, 0}, {RS_ZWRITEENABLE, 0}});
        GR_Draw_Rectangle(0xffffff, 0xffffff, 0xffffff, 0xffffff, false, 0, 0, fw + 1, fh + 1);
        // Submits the rectangle before the states change; left in the queue, it could be drawn
        // with the text's states.
        Graphics::Flush();
        SetStates({{RS_STENCILPASS, 1}, {RS_STENCILFUNC, 4}, {RS_COLORWRITEENABLE, g_States.PeekPrevState(RS_COLORWRITEENABLE)},
                   {RS_ZWRITEENABLE, g_States.PeekPrevState(RS_ZWRITEENABLE)}});
    }
    GR_Text_DrawLines(lines, &n->textEffects, 0, 0, n->characterSpacing);
    if (clip) {
        Graphics::Flush();
        // The mark is taken away again so later draws are not limited.
        SetStates({{RS_STENCILPASS, 2}, {RS_STENCILFUNC, 3}, {RS_COLORWRITEENABLE, 0}, {RS_ZWRITEENABLE, 0}});
        // The corners must equal those of the marking rectangle, or part of the mark would stay
        // behind.
        GR_Draw_Rectangle(0xffffff, 0xffffff, 0xffffff, 0xffffff, false, 0, 0, fw + 1, fh + 1);
        Graphics::Flush();
        g_States.PopState(true);
    }
    GR_Text_SetFont(savedFont);
    GR_SetColour(savedColour);
    GR_SetAlpha(savedAlpha);
}

// Keeps n paired with t: the node moves on for each track that is neither a parameter track nor
// disabled, even when nothing is drawn for it here. When the nodes run out, the remaining tracks
// draw nothing.
void DrawTracks(DrawContext& cx, TrackEvalNode* n, CSequenceBaseTrack* first, CSequence* seq, float head,
                float prev, float dir) {
    if (!seq) return;
    for (CSequenceBaseTrack* t = first; t; t = t->next) {
        if (t->IsParameterTrack() || t->HasTag(TAG_DISABLE)) continue;
        if (t->HasTag(TAG_INVISIBLE)) {
            n = n ? n->next : nullptr;
            continue;
        }
        PathPush pt(t);
        if (n && t->type != TRACK_CLIPMASK_MASK && t->type != TRACK_CLIPMASK_SUBJECT) {
            WorldScope ws(n->matrix);
            switch (t->type) {
            case TRACK_GRAPHIC: DrawGraphic(cx, n, t, seq, head, prev); break;
            case TRACK_SEQUENCE: DrawSequenceTrack(cx, n, t, seq, head, prev); break;
            case TRACK_CLIPMASK: DrawClipMask(cx, n, t, seq, head, prev, dir); break;
            case TRACK_TEXT: DrawText(cx, n, t, seq, head); break;
            case TRACK_INSTANCE: DrawInstanceTrack(cx, t, seq, head); break;
            case TRACK_PARTICLE:
                if (g_pfnSequenceDrawParticleTrack) {
                    uint32_t colour;
                    float alpha;
                    NodeColour(n, cx.element, &colour, &alpha);
                    g_pfnSequenceDrawParticleTrack(CSequenceManager::GetInstance(cx.element->m_instanceIndex), t,
                                                   colour, alpha, head, seq->length);
                }
                break;
            default: break;
            }
            // Children draw while ws is in force, so their matrices are relative to this track.
            // DrawClipMask has already drawn the children of a clip mask.
            if (t->firstChild && t->type != TRACK_CLIPMASK)
                DrawTracks(cx, n->firstChild, t->firstChild, seq, head, prev, dir);
        }
        n = n ? n->next : nullptr;
    }
}

}  // namespace

void Layer_DrawSequenceElement(CRoom*, CLayer* layer, CLayerSequenceElement* el) {
    if (!layer || !el) return;
    Sequence_UpdateElement(el, true);
    CSequenceInstance* inst = CSequenceManager::GetInstance(el->m_instanceIndex);
    if (!inst || !inst->evalRoot) return;
    CSequence* seq = CSequenceManager::GetSequence(inst->sequenceIndex);
    if (!seq) return;
    Matrix44 m;
    Matrix_Identity(&m);
    const bool placed = el->m_x != 0 || el->m_y != 0 || el->m_imageAngle != 0 || el->m_imageScaleX != 1 ||
                        el->m_imageScaleY != 1;
    // Position is written straight into the translation cells after scale and rotation are
    // combined, so it is neither scaled nor turned.
    if (placed) {
        Matrix44 s, r;
        Matrix_Identity(&s);
        s.m[0] = el->m_imageScaleX;
        s.m[5] = el->m_imageScaleY;
        Matrix_BuildRotationZ(&r, el->m_imageAngle);
        Matrix_Multiply(&m, &s, &r);
        m.m[12] = el->m_x;
        m.m[13] = el->m_y;
        m.m[14] = 0;
    }
    // The origin offset is multiplied ahead of the placement, so it is in the sequence's own units
    // and the origin point lands on m_x, m_y at any scale or angle.
    if (seq->xorigin != 0 || seq->yorigin != 0) {
        Matrix44 t, out;
        Matrix_Identity(&t);
        t.m[12] = -seq->xorigin;
        t.m[13] = -seq->yorigin;
        Matrix_Multiply(&out, &t, &m);
        m = out;
    }
    // The layer's offset is added by the sprite drawer, as for sprite elements.
    WorldScope ws(m);
    PathPush p(seq);
    DrawContext cx{layer, el, 0};
    DrawTracks(cx, inst->evalRoot, seq->tracks, seq, inst->headPosition, inst->lastHeadPosition, inst->headDirection);
}
