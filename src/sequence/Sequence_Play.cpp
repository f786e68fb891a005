// Playback: each step every sequence element of the room advances its
// instance's head by the sequence's speed and playback mode, evaluates the
// track tree into evaluation nodes (parameters, transforms, the per-kind
// work of graphic, audio, text and nested-sequence tracks), and collects the
// message and moment keys the head passed; the queues are then dispatched
// (sequence methods, the broadcast-message Other event, moment methods).
#include "sequence/Sequence_Play.h"

#include <cmath>
#include <cstring>

#include "audio/Audio_Engine.h"
#include "audio/Audio_Interface.h"
#include "core/Console.h"
#include "core/GC.h"
#include "vm/JS_Object.h"
#include "data/DS_AsyncMap.h"
#include "instance/Instance.h"
#include "room/Room_Class.h"
#include "room/Room_Layers.h"
#include "game/Event.h"
#include "game/Run_Event.h"
#include "game/Run_Main.h"
#include "sequence/Sequence_Draw.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Services.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"
#include "vm/Variable_BuiltIn.h"

// Map of the message being delivered. DispatchMessages sets it together with g_EventDataMap and
// puts it back to -1 after the map is destroyed.
int32_t g_SequenceEventData = -1;

// Falls back to 60 when no rate service is installed or it reports zero, a negative number or NaN.
// The result is therefore above zero and can be used as a divisor.
double Sequence_FrameRate() {
    const double f = g_LayerServices.fps ? g_LayerServices.fps() : 60.0;
    return f > 0 ? f : 60.0;
}
// Optional hook: while it is null, particle tracks still get their node and transform but do no
// work of their own.
void (*g_pfnSequenceParticleTrack)(CSequenceInstance* inst, CSequenceBaseTrack* track, const Matrix44* world,
                                   float head, float length) = nullptr;

namespace {

// A key waiting to be dispatched; the pointers are borrowed, not owned. The value becomes
// "element_id" in a message's map and is 0 for moments. The instance is null for keys coming from
// a sprite's own sequence.
struct QueuedKey {
    KeyframeBase* key;
    int32_t value;
    CSequenceInstance* inst;
};
// The first two queues are emptied at the start of Sequence_UpdateAll. The sprite queue also fills
// from instance animation and sprite elements, so it is emptied only after its own dispatch.
std::vector<QueuedKey> s_messageQueue, s_momentQueue, s_spriteQueue;

// Upper bound on nested sequences, on top of the path check that finds a sequence inside itself.
constexpr int kMaxNesting = 32;

double Fps() { return Sequence_FrameRate(); }

// The offset sits in elements 12 and 13, so points are multiplied from the left and a matrix
// appended on the right acts later. The order of factors throughout the file depends on this.
void Translate(Matrix44* m, float x, float y) {
    Matrix_Identity(m);
    m->m[12] = x;
    m->m[13] = y;
}
void Scale(Matrix44* m, float x, float y) {
    Matrix_Identity(m);
    m->m[0] = x;
    m->m[5] = y;
}
// Appends a step that acts after those already in acc. The product goes through a temporary
// because acc is also an input.
void Then(Matrix44* acc, const Matrix44& next) {
    Matrix44 out;
    Matrix_Multiply(&out, acc, &next);
    *acc = out;
}
// Translation by -origin, scale, rotation, then translation by position.
void BuildTransform(Matrix44* m, float ox, float oy, float sx, float sy, float angle, float px, float py) {
    // With origin (16, 16), scale 2, no rotation and position (100, 50), the point (16, 16) lands
    // on (100, 50) and (20, 16) on (108, 50). Scaling and turning thus happen around the origin
    // point.
    Matrix44 t;
    Translate(m, -ox, -oy);
    Scale(&t, sx, sy);
    Then(m, t);
    Matrix_BuildRotationZ(&t, angle);
    Then(m, t);
    Translate(&t, px, py);
    Then(m, t);
}

// The lowest byte comes first and the top byte ends up in out[3]. This differs from the colour
// track's channels, where the top byte is channel 0.
void Unpack(uint32_t c, float out[4]) {
    out[0] = float(c & 0xff) / 255.0f;
    out[1] = float((c >> 8) & 0xff) / 255.0f;
    out[2] = float((c >> 16) & 0xff) / 255.0f;
    out[3] = float((c >> 24) & 0xff) / 255.0f;
}

// ---- Parameters ----------------------------------------------------------------------

struct ParamRow {
    int32_t number;
    bool colour;
};

// The type is tested on the track the links lead to, since that is the one cast. When the type
// does not fit or the track has no value, the field keeps what it held, so earlier or default
// values survive.
void ReadReal(CSequenceBaseTrack* v, int32_t ch, float* field, float head, float length) {
    CSequenceBaseTrack* src = v->FollowLinks();
    if (src->type == TRACK_REAL) static_cast<CSequenceRealTrack*>(src)->Evaluate(ch, field, head, length);
}
// On false the output is untouched, which is why callers that need a neutral colour load it
// beforehand.
bool ReadColour(CSequenceBaseTrack* v, uint32_t* out, float head, float length) {
    CSequenceBaseTrack* src = v->FollowLinks();
    return src->type == TRACK_COLOR && static_cast<CSequenceColorTrack*>(src)->Evaluate(out, head, length);
}

// Fills the node's fields from the parameter tracks directly under the track. Two bit sets steer
// it, with one bit per parameter number: evaluatedMask says which parameters a track supplied on
// this visit, and creationMask (W while the loop runs) which are held by creation tracks. The mask
// argument removes creation bits that the parent has taken over.
void EvaluateParameters(CSequenceBaseTrack* track, TrackEvalNode* node, uint32_t mask, float head, float length) {
    node->xorigin = node->yorigin = 0;
    // The origin is reset to zero on each evaluation, so a creation value for it cannot be kept
    // from one visit to the next. Dropping bit 16 makes such a track be read again each time.
    mask &= ~(1u << 16);
    node->evaluatedMask = 0;
    node->paramFlags = 0;
    uint64_t W = node->creationMask & mask;
    node->creationMask = W;
    for (CSequenceBaseTrack* v = track->firstChild; v; v = v->next) {
        if (!v->IsParameterTrack() || v->HasTag(TAG_DISABLE)) continue;
        const int32_t n = v->subType;
        const uint64_t bit = uint64_t(1) << (uint32_t(n) % 64);
        bool creating = false;
        if (v->creationTrack) {
            // While its bit stands in W, the creation value already in the node is kept and the
            // track is not read again.
            if (W & bit) continue;
            creating = true;
            if (!(node->evaluatedMask & bit)) W |= bit;
        } else {
            // An ordinary track ends the hold of a creation track on the same parameter.
            W &= ~bit;
        }
        // The rows listed here need a colour track and the other known numbers a real one. A track
        // of the wrong kind is skipped before its field is touched.
        const bool colourRow = n == 9 || n == 10 || n == 25 || n == 28 || n == 30 || n == 33;
        const bool known = (n >= 5 && n <= 10) || (n >= 14 && n <= 18) || (n >= 20 && n <= 33);
        if (!known || v->type != (colourRow ? TRACK_COLOR : TRACK_REAL)) continue;
        // An ordinary track earlier in the list wins over a creation track for the same parameter.
        if (creating && (node->evaluatedMask & bit)) continue;
        FontEffectParams& fx = node->textEffects;
        switch (n) {
        case 5: ReadReal(v, 0, &node->gain, head, length); break;
        case 6: ReadReal(v, 0, &node->pitch, head, length); break;
        case 7: ReadReal(v, 0, &node->falloff, head, length); break;
        case 8: ReadReal(v, 0, &node->rotation, head, length); break;
        case 9: {
            // Black with zero alpha is the neutral value for an addition, so a failed read changes
            // nothing.
            uint32_t c = 0;
            ReadColour(v, &c, head, length);
            Unpack(c, node->coloradd);
            break;
        }
        case 10: {
            // Opaque white is the neutral value for a multiplication.
            uint32_t c = 0xffffffffu;
            ReadColour(v, &c, head, length);
            Unpack(c, node->colormultiply);
            break;
        }
        case 14:
            ReadReal(v, 0, &node->posx, head, length);
            ReadReal(v, 1, &node->posy, head, length);
            break;
        case 15:
            ReadReal(v, 0, &node->scalex, head, length);
            ReadReal(v, 1, &node->scaley, head, length);
            break;
        case 16:
            ReadReal(v, 0, &node->xorigin, head, length);
            ReadReal(v, 1, &node->yorigin, head, length);
            break;
        case 17: {
            // The read has to come before the integral, because IntegrateChannel only uses points
            // that are already baked. imageTime is the speed summed from the start of the key
            // under the head: a constant 0.5 with the key at 10 and the head at 30 gives 10. It
            // stays -1 when there is no such key or no integral.
            ReadReal(v, 0, &node->imagespeed, head, length);
            node->paramFlags |= 4;
            node->imageTime = -1;
            if (track->type == TRACK_INSTANCE || track->type == TRACK_GRAPHIC)
                if (IKeyframeStore* s = track->FindKeyframeStore()) {
                    const int32_t k = s->GetKeyframeIndexAtTime(head, length);
                    if (k >= 0 && v->type == TRACK_REAL)
                        static_cast<CSequenceParameterTrack*>(v)->IntegrateChannel(0, &node->imageTime,
                                                                                     s->keys[size_t(k)]->frame, head);
                }
            break;
        }
        case 18:
            ReadReal(v, 0, &node->imageindex, head, length);
            // Marks an explicit image index; GraphicSpriteEvents reports no keys for such a node.
            node->paramFlags |= 8;
            break;
        case 20:
            ReadReal(v, 0, &node->frameSizeX, head, length);
            ReadReal(v, 1, &node->frameSizeY, head, length);
            break;
        case 21: ReadReal(v, 0, &node->characterSpacing, head, length); break;
        case 22: ReadReal(v, 0, &node->lineSpacing, head, length); break;
        case 23: ReadReal(v, 0, &node->paragraphSpacing, head, length); break;
        case 24: ReadReal(v, 0, &fx.thickness, head, length); break;
        case 25:
            ReadColour(v, &fx.coreColour, head, length);
            // The alpha is also kept as a fraction from the top byte; TextTrack compares that copy
            // with 1.
            fx.coreAlpha = float(fx.coreColour >> 24) / 255.0f;
            break;
        case 26: ReadReal(v, 0, &fx.glowStart, head, length); break;
        case 27: ReadReal(v, 0, &fx.glowEnd, head, length); break;
        case 28:
            ReadColour(v, &fx.glowColour, head, length);
            fx.glowAlpha = float(fx.glowColour >> 24) / 255.0f;
            break;
        case 29: ReadReal(v, 0, &fx.outlineDistance, head, length); break;
        case 30:
            ReadColour(v, &fx.outlineColour, head, length);
            fx.outlineAlpha = float(fx.outlineColour >> 24) / 255.0f;
            break;
        case 31: ReadReal(v, 0, &fx.dropShadowSoftness, head, length); break;
        case 32:
            ReadReal(v, 0, &fx.dropShadowOffsetX, head, length);
            ReadReal(v, 1, &fx.dropShadowOffsetY, head, length);
            break;
        case 33:
            ReadColour(v, &fx.dropShadowColour, head, length);
            fx.dropShadowAlpha = float(fx.dropShadowColour >> 24) / 255.0f;
            break;
        default: break;
        }
        // Set even when the read wrote nothing, for example because the linked track is disabled.
        // The bit says that a track handled the parameter, not that its value is new.
        node->evaluatedMask |= bit;
    }
    node->creationMask = W & mask;
}

void Inherit(TrackEvalNode* node, const TrackEvalNode* parent) {
    // Both masks are copied before the merge, since the tests below need to know who supplied a
    // bit originally.
    const uint64_t P = parent->evaluatedMask, N = node->evaluatedMask;
    node->evaluatedMask = P | N;
    auto parentOnly = [&](int b) { return (P >> b & 1) && !(N >> b & 1); };
    auto both = [&](int b) { return (P >> b & 1) && (N >> b & 1); };
    for (int i = 0; i < 4; ++i) {
        if (parentOnly(10)) node->colormultiply[i] = parent->colormultiply[i];
        else if (both(10)) node->colormultiply[i] *= parent->colormultiply[i];
        if (parentOnly(9)) node->coloradd[i] = parent->coloradd[i];
        else if (both(9)) node->coloradd[i] += parent->coloradd[i];
    }
    struct {
        int bit;
        float TrackEvalNode::*f;
        bool add;
    } rows[] = {{5, &TrackEvalNode::gain, false},
                {6, &TrackEvalNode::pitch, false},
                {7, &TrackEvalNode::falloff, false},
                {17, &TrackEvalNode::imagespeed, false},
                {18, &TrackEvalNode::imageindex, true}};
    for (auto& r : rows) {
        if (parentOnly(r.bit)) node->*r.f = parent->*r.f;
        else if (both(r.bit)) node->*r.f = r.add ? node->*r.f + parent->*r.f : node->*r.f * parent->*r.f;
    }
}

// ---- Per-kind work -------------------------------------------------------------------

KeyframeBase* KeyAtHead(CSequenceBaseTrack* t, float head, float length) {
    // Null stands both for a track without a store and for a head that lies on no key.
    IKeyframeStore* s = t->FindKeyframeStore();
    if (!s) return nullptr;
    const int32_t i = s->GetKeyframeIndexAtTime(head, length);
    return i < 0 ? nullptr : s->keys[size_t(i)];
}

// A sequence's speed in frames per second.
double FramesPerSecond(const CSequence* s) {
    // Speed type 0 already counts frames per second. Otherwise the speed counts frames per game
    // frame: speed 1 at a rate of 60 gives 60.
    return s->playbackSpeedType == 0 ? double(s->playbackSpeed) : double(s->playbackSpeed) * Fps();
}

// Frames of a sprite's own sequence per frame of the sequence playing it,
// each speed turned into frames per second by its own speed type; 0 when
// the playing sequence stands still.
float SpriteSequenceRatio(const CSequence* sprite, const CSequence* played) {
    // A sprite sequence at 15 frames per second inside a sequence running at 1 frame per game
    // frame, with a rate of 60, gives 15 / 60 = 0.25 sprite frames for each frame played.
    const double own = FramesPerSecond(played);
    return own != 0 ? float(FramesPerSecond(sprite) / own) : 0.0f;
}

// The message keys of a sprite's own sequence that the graphic key under the
// head passed: the head's time inside the key (or the image-speed track's
// integrated time) in the sprite sequence's frames, wrapped by its play
// mode; keys are reported from where the previous visit left the position
// (the key's start when the key or sprite changed) to here.
void GraphicSpriteEvents(CSequenceInstance* inst, TrackEvalNode* node, CSequenceBaseTrack* t, CSequence* seq,
                         int32_t sprite, float head, float direction) {
    CSequence* q = Sequence_OfSprite(sprite);
    CSprite* spr = Sprite_Data(sprite);
    // A sprite with fewer than two frames, or one whose image index is set by a track, has no
    // running position to report keys from.
    if (!q || !spr || spr->m_frameCount < 2 || (node->paramFlags & 8)) return;
    if (!q->tracks || q->tracks->type != TRACK_SPRITEFRAMES) return;
    IKeyframeStore* store = t->FindKeyframeStore();
    const int32_t ki = store ? store->GetKeyframeIndexAtTime(head, seq->length) : -1;
    if (ki < 0) return;
    const KeyframeBase* k = store->keys[size_t(ki)];
    const bool lastKey = size_t(ki) + 1 == store->keys.size();
    // A stretched key reaches to one frame before the next key or the sequence's end: keys at 0
    // and 10 give a span of 9. A key that is not stretched uses its full length.
    const float span =
        k->stretch ? (lastKey ? seq->length : store->keys[size_t(ki) + 1]->frame) - k->frame - 1 : k->length;
    const float local = std::min(std::max(head, k->frame), k->frame + span) - k->frame;
    const float ratio = SpriteSequenceRatio(q, seq);
    // imageTime already contains the effect of the image-speed track, so it replaces the plain
    // time inside the key. A negative value means there is none.
    float pos = (node->paramFlags & 4) && node->imageTime >= 0 ? ratio * node->imageTime : ratio * local;
    // The wrap may turn the direction round, so it works on a copy; the keys are collected with
    // the caller's direction.
    float dir = direction;
    bool fin = false, wr = false;
    Sequence_WrapHeadPosition(q, &pos, &dir, &fin, &wr);
    // The key is recognised by its start frame together with the sprite. This memory lives on the
    // node, which persists between steps.
    const bool sameKey = node->spriteEventSprite == sprite && node->spriteEventKeyFrame == k->frame;
    const float from = sameKey ? node->spriteEventPos : 0.0f;
    node->spriteEventSprite = sprite;
    node->spriteEventKeyFrame = k->frame;
    node->spriteEventPos = pos;
    // A position that has not moved must not report its keys a second time. The state above is
    // stored before this exit.
    if (sameKey && from == pos) return;
    Sequence_CollectSpriteEvents(q, inst->index, Fps(), q->playbackSpeed, direction, from, pos);
}

void GraphicPrePass(CSequenceInstance* inst, TrackEvalNode* node, CSequenceBaseTrack* t, CSequence* seq, float head,
                    float direction, bool reevaluated) {
    // Cleared on each visit, so the node names a sprite only while the head is on a key whose
    // sprite exists.
    node->spriteIndex = -1;
    KeyframeBase* k = KeyAtHead(t, head, seq->length);
    CGraphicTrackKey* key = k ? k->FirstKey<CGraphicTrackKey>() : nullptr;
    if (!key || !Sprite_Exists(key->spriteIndex)) return;
    node->spriteIndex = key->spriteIndex;
    // EvaluateParameters has just reset the origin, so the sprite's own may be added. On a visit
    // without re-evaluation it is still included, and adding it again would shift the image
    // further each step.
    if (reevaluated) {
        CSprite* spr = Sprite_Data(key->spriteIndex);
        if (!(node->paramFlags & 1)) node->xorigin += float(spr->m_originX);
        if (!(node->paramFlags & 2)) node->yorigin += float(spr->m_originY);
    }
    GraphicSpriteEvents(inst, node, t, seq, key->spriteIndex, head, direction);
}

void AudioTrack(CSequence* seq, CSequenceInstance* inst, TrackEvalNode* node, const Matrix44& world, float head,
                float prevHead, float direction, CSequenceBaseTrack* t) {
    node->emitterIndex = node->soundIndex = -1;
    IKeyframeStore* store = t->FindKeyframeStore();
    if (!store) return;
    const float x = world.m[12], y = world.m[13];
    // The gains multiply: track 0.5, instance 0.5 and sequence 1 give 0.25.
    const float gain = node->gain * inst->volume * seq->volume;
    int32_t active = store->GetKeyframeIndexAtTime(head, seq->length);
    // With no active key the loop below still visits the keys and stops whatever is sounding,
    // which is how a pause or an invisible track falls silent.
    if (inst->paused || inst->finished || t->HasTag(TAG_INVISIBLE)) active = -1;
    for (size_t i = 0; i < store->keys.size(); ++i) {
        KeyframeBase* k = store->keys[i];
        PathPush pk(k);
        for (auto& c : k->channels) {
            CAudioTrackKey* key = KeyAs<CAudioTrackKey>(c.second);
            if (!key) continue;
            PathPush pd(key);
            // The state is stored under the whole path of sequence, tracks, key and sound, so the
            // two pushes above must match the path used when the entries were prepared. Through
            // the path, one sequence nested in two places keeps separate voices.
            auto it = inst->audioKeys.find(g_SequenceTrackPath);
            if (it == inst->audioKeys.end()) continue;
            AudioKeyState& e = it->second;
            if (int32_t(i) != active) {
                if (e.voice != -1) AudioInterface_StopSound(e.voice);
                e.voice = -1;
                continue;
            }
            bool start = e.voice == -1;
            // A voice carries on only while the head moves the way it was started. Going forward
            // from 59 and wrapping to 1 gives 1 * (1 - 59), which is negative, so the sound is
            // started anew. A head that stayed in place gives 0 and restarts it too.
            if (!start && (e.startDirection * direction <= 0 || e.startDirection * (head - prevHead) <= 0)) {
                AudioInterface_StopSound(e.voice);
                e.voice = -1;
                start = true;
            }
            if (start) {
                e.startDirection = int32_t(direction);
                AudioPlaySoundParams p;
                AudioInterface_InitPlaySoundParams(&p);
                p.kind = 2;
                p.emitter = e.emitter;
                p.sound = key->soundIndex;
                p.priority = 1;
                p.loop = key->playbackMode == 0;
                e.voice = AudioInterface_PlaySound(p);
                // Going forward, the offset is the distance from the key's start. Going backward,
                // it is the distance from the key's last frame down to the head, but not less than
                // 0.
                const float offset = e.startDirection >= 1 ? head - k->frame
                                                           : std::max(0.0f, k->frame + k->length - 1 - head);
                const float rate = seq->playbackSpeed * inst->speedScale;
                // Turns frames into playing time: 30 frames at speed 60 give 0.5. When the
                // combined speed is not above zero the offset is passed on undivided.
                if (e.voice != -1) AudioInterface_SetTrackPosition(e.voice, rate > 0 ? offset / rate : offset);
            }
            if (e.voice != -1 && AudioInterface_EmitterExists(e.emitter)) {
                AudioInterface_SetEmitterGain(e.emitter, gain);
                AudioInterface_SetEmitterPitch(e.emitter, node->pitch);
                AudioInterface_SetEmitterPosition(e.emitter, x, y, 0);
            }
            // When the active key holds several sounds, the node reports the last one visited.
            node->emitterIndex = e.emitter;
            node->soundIndex = e.voice;
        }
    }
}

void TextTrack(TrackEvalNode* node, CSequenceBaseTrack* t, float head, float length) {
    // Off the keys the effect settings stay as the previous visit left them.
    if (!KeyAtHead(t, head, length)) return;
    FontEffectParams& fx = node->textEffects;
    fx.enabled = false;
    const uint64_t m = node->evaluatedMask;
    // The mask covers bits 24 to 33, the text effect parameters. With none of them present only
    // the main switch is cleared, and the separate glow, outline and shadow switches keep their
    // values.
    if (!(m & (uint64_t(0x3ff) << 24))) return;
    auto has = [&](int b) { return (m >> b & 1) != 0; };
    auto nz = [](float v) { return !(v == 0); };  // NaN counts as non-zero
    if (has(24) && nz(fx.thickness)) fx.enabled = true;
    // Opaque white is the neutral core colour and does not switch the effects on by itself.
    if (has(25) && ((fx.coreColour & 0xffffff) != 0xffffff || fx.coreAlpha != 1)) fx.enabled = true;
    fx.glowEnable = (has(26) && nz(fx.glowStart)) || (has(27) && nz(fx.glowEnd));
    fx.outlineEnable = has(29) && nz(fx.outlineDistance);
    fx.dropShadowEnable = (has(31) && nz(fx.dropShadowSoftness)) ||
                          (has(32) && (nz(fx.dropShadowOffsetX) || nz(fx.dropShadowOffsetY)));
    if (fx.glowEnable || fx.outlineEnable || fx.dropShadowEnable) fx.enabled = true;
}

// Passed by reference through the whole walk, so depth counts the nested sequences currently open.
// The element may be null, and InstanceTrack then uses neutral colour, alpha and change bits.
struct EvalContext {
    CLayerSequenceElement* element;
    CSequenceInstance* inst;
    int depth;
};

// The image index an image-speed track gives an instance whose sprite is
// made from a sequence: the integrated time turned into that sequence's
// frames (as graphic tracks do: both speeds in frames per second, so a
// sequence counted in game frames plays its sprite at the sprite's own
// rate), wrapped by its play mode, looked up in its frames track. False
// when the sprite has no such sequence.
bool SpriteSequenceImage(const CSequence* played, int32_t sprite, float imageTime, float* out) {
    if (!Sprite_Exists(sprite)) return false;
    CSequence* R = Sequence_OfSprite(sprite);
    if (!R) return false;
    // With a ratio of 0.25 an integrated time of 20 lands on frame 5 of the sprite's sequence. A
    // frame that lies on no key gives image -1, yet still returns true.
    float S = SpriteSequenceRatio(R, played) * imageTime;
    float dir = 1;
    bool fin = false, wr = false;
    Sequence_WrapHeadPosition(R, &S, &dir, &fin, &wr);
    if (!R->tracks || R->tracks->type != TRACK_SPRITEFRAMES) return false;
    IKeyframeStore* store = R->tracks->GetKeyframeStore();
    if (!store) return false;
    const int32_t k = store->GetKeyframeIndexAtTime(S, R->length);
    CSpriteFramesTrackKey* key = k >= 0 ? store->keys[size_t(k)]->FirstKey<CSpriteFramesTrackKey>() : nullptr;
    *out = key ? float(key->imageIndex) : -1.0f;
    return true;
}

// The game instances bound to the keys of an instance track: the one under
// the head is shown and placed by the world transform (only the parts a
// track, a script move of the element or a layer offset set), the others
// are hidden.
void InstanceTrack(EvalContext& cx, CSequence* seq, TrackEvalNode* node, const Matrix44& W, float head,
                   CSequenceBaseTrack* t) {
    // Stays -4 unless a live bound instance is found under the head.
    node->instanceID = -4;
    IKeyframeStore* store = t->FindKeyframeStore();
    if (!store) return;
    constexpr float kDegrees = 57.295776f;
    // Angle and scale are recovered from the combined matrix, so the effects of the parents are
    // included. The angle comes from the first row and each scale is the length of its row; the
    // factor turns radians into degrees.
    float angle = -std::atan2(W.m[1], W.m[0]) * kDegrees;
    float sx = std::sqrt(W.m[0] * W.m[0] + W.m[1] * W.m[1]);
    float sy = std::sqrt(W.m[4] * W.m[4] + W.m[5] * W.m[5]);
    // A negative determinant means that one axis is mirrored, and the matrix alone cannot say
    // which. If the angle agrees with the node's rotation, y takes the sign. Otherwise x does and
    // the angle is turned back: scale (-1, 1) without rotation yields -180, then x scale -1 and
    // angle -360, the same as 0.
    if (W.m[0] * W.m[5] - W.m[1] * W.m[4] < 0) {
        if (std::fabs(angle - node->rotation) > 0.0001f) {
            sx = -sx;
            angle -= 180;
        } else {
            sy = -sy;
        }
    }
    const int32_t active = store->keys.empty() ? -1 : store->GetKeyframeIndexAtTime(head, seq->length);
    CLayerSequenceElement* el = cx.element;
    // The change bits use the parameter numbers: 0x100 is bit 8 (rotation), 0x4000 bit 14
    // (position) and 0x8000 bit 15 (scale). Sequence_UpdateElement clears the word only after the
    // tracks have run, so it can still be read here.
    const uint64_t changed = el ? el->m_updateWord : 0;
    const CLayer* layer = el ? el->m_layer : nullptr;
    const bool layerMoved = layer && (layer->m_xoffset != 0 || layer->m_yoffset != 0);
    const uint32_t blend = el ? el->m_imageBlend : 0xffffffffu;
    const float elAlpha = el ? el->m_imageAlpha : 1;
    const bool white = (blend & 0xffffff) == 0xffffff;
    const uint64_t m = node->evaluatedMask;
    auto has = [m](int b) { return (m >> b & 1) != 0; };
    for (size_t j = 0; j < store->keys.size(); ++j) {
        KeyframeBase* k = store->keys[j];
        PathPush pk(k);
        for (auto& c : k->channels) {
            if (!KeyAs<CInstanceTrackKey>(c.second)) continue;
            PathPush pd(c.second);
            auto it = cx.inst->instanceKeys.find(g_SequenceTrackPath);
            // Keys without a prepared instance, and instances that are gone or about to go, are
            // passed over. The instance is looked up by id each time, so no pointer is held
            // between steps.
            if (it == cx.inst->instanceKeys.end() || it->second.instanceID < 0) continue;
            CInstance* i = InstanceMap_Find(it->second.instanceID);
            if (!i || (i->m_Instflags & (INSTFLAG_DESTROYED | INSTFLAG_DESTROY_PENDING))) continue;
            // Instances of inactive keys are bound as well, before they are hidden.
            Sequence_BindInstance(i, cx.inst);
            if (int32_t(j) != active) {
                i->m_Instflags &= ~INSTFLAG_VISIBLE;
                continue;
            }
            node->instanceID = i->i_id;
            i->m_Instflags |= INSTFLAG_VISIBLE;
            // Each part is written only when something drives it. Without a position track, an
            // element move or a layer offset, the instance keeps the place its own code gave it.
            if (has(14) || (changed & 0x4000) || layerMoved) i->SetPosition(W.m[12], W.m[13]);
            if (has(8) || (changed & 0x100)) i->SetImageAngle(angle);
            if (has(15) || (changed & 0x8000)) {
                i->SetImageScaleX(sx);
                i->SetImageScaleY(sy);
            }
            if (has(10) || !white || elAlpha != 1) {
                uint32_t rgb = 0;
                for (int ch = 0; ch < 3; ++ch) {
                    const float e = white ? 1.0f : float((blend >> (8 * ch)) & 0xff) / 255.0f;
                    // Blend 255 times a multiplier of 0.5 gives 127.5, stored as 127. A multiplier
                    // of 1.5 gives 382, of which the low 8 bits leave 126.
                    const float v = e * node->colormultiply[ch] * 255.0f;
                    // Truncated, low 8 bits kept; NaN and huge values give 0.
                    const int64_t iv = std::isfinite(v) && std::fabs(v) < 1e15f ? int64_t(v) : 0;
                    rgb |= (uint32_t(iv) & 0xff) << (8 * ch);
                }
                i->i_imageblend = rgb;
                i->i_imagealpha = node->colormultiply[3] * elAlpha;
                i->UpdatePlainDraw();
            }
            if (has(17)) {
                i->i_imagespeed = node->imagespeed;
                float f;
                // The integrated time picks the image only when no image-index track exists, and
                // it needs a moving sequence to convert frames. The plain index is written last,
                // so it has the final word.
                if (!has(18) && node->imageTime >= 0 && seq->playbackSpeed != 0 &&
                    SpriteSequenceImage(seq, i->i_spriteindex, node->imageTime, &f))
                    i->SetImageIndex(f);
            }
            if (has(18)) i->SetImageIndex(node->imageindex);
        }
    }
}

// Declared ahead because SequenceTrack and EvaluateTracks call each other for nested sequences.
void EvaluateTracks(EvalContext& cx, CSequence* seq, TrackEvalNode** slot, ZQObjectBase* parentObj, float head,
                    float prevHead, float direction, Matrix44* matrix, CSequenceBaseTrack* parentTrack,
                    CSequenceBaseTrack* first, bool force);

// The nested sequence of a sequence track's keys passed in this step.
void SequenceTrack(EvalContext& cx, CSequence* seq, TrackEvalNode* node, float head, float prevHead,
                   float direction, Matrix44* world, CSequenceBaseTrack* t, bool mainPass, bool force,
                   bool reevaluated) {
    // Runs twice per visit. The first pass comes before the node's matrix is built and only adds
    // the nested sequence's origin to it. The main pass gets the finished world matrix and
    // evaluates the nested tracks below it.
    if (mainPass) node->sequenceID = -1, node->sequence = nullptr;
    IKeyframeStore* store = t->FindKeyframeStore();
    if (!store) return;
    float rate = seq->playbackSpeed, dir = direction;
    // A negative speed is turned into a reversed direction, so the key search gets a rate that is
    // not negative.
    if (rate < 0) rate = -rate, dir = -dir;
    int32_t first[2], last[2];
    if (!store->FindKeysInRange(seq->loopmode, first, last, false, false, rate, seq->length, prevHead, head, dir))
        return;
    // Taken from the actual movement of the head and not from the direction argument; a head that
    // stands still counts as forward.
    const float stepDir = prevHead > head ? -1.0f : 1.0f;
    // The test against a key uses whole frames: a head at 9.7 counts as 9 and still lies in a key
    // covering 0 to 10, whose end is excluded.
    const float K = std::trunc(head);
    // The search yields up to two index ranges, ends included. A range may run downwards, and a
    // negative first index marks it as unused.
    for (int r = 0; r < 2; ++r) {
        if (first[r] < 0) continue;
        const int32_t step = first[r] <= last[r] ? 1 : -1;
        for (int32_t i = first[r];; i += step) {
            KeyframeBase* k = store->keys[size_t(i)];
            CSequenceTrackKey* key = k->FirstKey<CSequenceTrackKey>();
            CSequence* D = key ? CSequenceManager::GetSequence(key->sequence) : nullptr;
            // A sequence nesting itself, directly or through others, is cut
            // where it would enter itself again.
            bool cycle = cx.depth >= kMaxNesting;
            // The path holds the sequences being evaluated among its entries, so finding D there
            // means that it is already open further up.
            for (const void* p : g_SequenceTrackPath) cycle = cycle || p == D;
            if (D && cycle) {
                g_pConsole->Output("Sequence \"%s\" nests itself; the nested copy is skipped\n",
                                   D->name ? D->name : "");
            } else if (D) {
                PathPush pk(k), pd(key), ps(D);
                const float N = k->frame;
                const bool lastKey = size_t(i) + 1 == store->keys.size();
                // A stretched key lasts until the next key begins, or until the end of the
                // sequence if it is the last.
                const float J = k->stretch ? (lastKey ? seq->length - N : store->keys[size_t(i) + 1]->frame - N)
                                           : k->length;
                if (N <= K && K < N + J) {
                    if (!mainPass) {
                        // As for sprites, the origin may be added only right after the parameters
                        // were reset, otherwise it would pile up with each step.
                        if (reevaluated) {
                            if (!(node->paramFlags & 1)) node->xorigin += D->xorigin;
                            if (!(node->paramFlags & 2)) node->yorigin += D->yorigin;
                        }
                    } else {
                        node->sequenceID = D->index;
                        node->sequence = D;
                        GC_WriteBarrier(node, D);
                        float R = 1;
                        // Converts frames of the outer sequence into frames of the nested one.
                        // With speeds 30 inside 60, R is 0.5 and 20 frames into the key become
                        // nested frame 10.
                        if (seq->playbackSpeed != 0)
                            R = seq->playbackSpeedType == 0 ? D->playbackSpeed / seq->playbackSpeed : D->playbackSpeed;
                        float V = (std::min(std::max(head, N), N + J) - N) * R;
                        float W = stepDir;
                        bool fin = false, wr = false;
                        float wd = stepDir;
                        // Mode 2 may reverse the direction, which is taken over only when a wrap
                        // happened. Mode 1 wraps the position round the length, and other modes
                        // hold it at the ends.
                        if (D->loopmode == 2) {
                            Sequence_WrapHeadPosition(D, &V, &wd, &fin, &wr);
                            if (wr) W = wd;
                        } else if (D->loopmode == 1) {
                            V = Math_WrapModFloat(V, D->length);
                        } else {
                            V = std::min(std::max(V, 0.0f), D->length);
                        }
                        // The previous head is first limited to this key. When the outer head has
                        // just entered from before it, the difference is 0 and the nested sequence
                        // starts from its beginning.
                        const float P = (std::min(std::max(prevHead, N), N + J) - N) * R;
                        ++cx.depth;
                        EvaluateTracks(cx, D, &node->firstChild, node, V, P, W, world, t, D->tracks, force);
                        --cx.depth;
                    }
                }
            }
            if (i == last[r]) break;
        }
    }
}

void EvaluateTracks(EvalContext& cx, CSequence* seq, TrackEvalNode** slot, ZQObjectBase* parentObj, float head,
                    float prevHead, float direction, Matrix44* matrix, CSequenceBaseTrack* parentTrack,
                    CSequenceBaseTrack* first, bool force) {
    // At the root the parent object is the sequence instance itself and not a node. It then serves
    // only as the owner for the collector, and nothing is inherited from it.
    TrackEvalNode* parentNode =
        parentObj && parentObj->m_objectKind == SEQ_KIND_EVALNODE ? static_cast<TrackEvalNode*>(parentObj) : nullptr;
    for (CSequenceBaseTrack* t = first; t; t = t->next) {
        // Skipped tracks use up no slot, so the node list matches only the enabled tracks that are
        // not parameters. That is why node->track is written again on each visit.
        if (t->IsParameterTrack() || t->HasTag(TAG_DISABLE)) continue;
        PathPush pt(t);
        TrackEvalNode* node = *slot;
        if (!node) {
            // Nodes are made on the first visit and kept, since they carry state between steps
            // such as the last evaluated head and the sprite event position.
            node = new TrackEvalNode();
            node->parent = parentNode;
            GC_WriteBarrier(parentObj, node);
            *slot = node;
        }
        node->track = t;
        bool re = false;
        // While the head stands still the parameters and the local matrix are kept. A forced visit
        // evaluates them anyway, because the parent's values may have changed.
        if (force || !(head == node->lastEvalTime)) {
            uint32_t mask = 0xffffffffu;
            // Lets creation values stand only where the parent supplied nothing, or where the
            // parent's own value is itself held by a creation track.
            if (parentNode) mask = uint32_t(~parentNode->evaluatedMask | parentNode->creationMask);
            EvaluateParameters(t, node, mask, head, seq->length);
            node->lastEvalTime = head;
            re = true;
        }
        // These passes come before the matrix is built because they add the sprite's or nested
        // sequence's origin to the node.
        if (t->type == TRACK_SEQUENCE)
            SequenceTrack(cx, seq, node, head, prevHead, direction, matrix, t, false, force, re);
        else if (t->type == TRACK_GRAPHIC)
            GraphicPrePass(cx.inst, node, t, seq, head, direction, re);
        if (re) {
            BuildTransform(&node->matrix, node->xorigin, node->yorigin, node->scalex, node->scaley, node->rotation,
                           node->posx, node->posy);
            if (parentNode) {
                // The parent's matrix begins by subtracting its origin. Adding the origin to the
                // child first cancels that: with a parent origin of (16, 16), a child at position
                // (0, 0) lands exactly on the parent's position. Bit 1 in the parent track's
                // traits turns this off.
                if (!(parentTrack && (parentTrack->traits & 1))) {
                    Matrix44 tr;
                    Translate(&tr, parentNode->xorigin, parentNode->yorigin);
                    Then(&node->matrix, tr);
                }
                Inherit(node, parentNode);
            }
        }
        Matrix44 world;
        // Computed on each visit, even when the local matrix was kept, because the element or a
        // parent may have moved while the head stood still.
        Matrix_Multiply(&world, &node->matrix, matrix);
        node->world = world;
        switch (t->type) {
        case TRACK_AUDIO: AudioTrack(seq, cx.inst, node, world, head, prevHead, direction, t); break;
        case TRACK_SEQUENCE:
            SequenceTrack(cx, seq, node, head, prevHead, direction, &world, t, true, force, re);
            break;
        case TRACK_TEXT: TextTrack(node, t, head, seq->length); break;
        case TRACK_INSTANCE: InstanceTrack(cx, seq, node, world, head, t); break;
        case TRACK_PARTICLE:
            if (g_pfnSequenceParticleTrack) g_pfnSequenceParticleTrack(cx.inst, t, &world, head, seq->length);
            break;
        default: break;
        }
        // Passing on whether this node was evaluated makes its children follow, as their inherited
        // values are now out of date.
        if (t->firstChild)
            EvaluateTracks(cx, seq, &node->firstChild, node, head, prevHead, direction, &world, t, t->firstChild, re);
        slot = &node->next;
    }
}

// ---- Events --------------------------------------------------------------------------

void Collect(const IKeyframeStore* store, const CSequence* seq, float factor, float direction, bool wrapped,
             float from, float to, double fps, std::vector<QueuedKey>* queue, int32_t value, CSequenceInstance* inst) {
    if (!store || store->GetCount() == 0) return;
    float rate = seq->playbackSpeed;
    // Brings the speed to frames per game step: 30 frames per second at a rate of 60 give 0.5. A
    // factor of 0 leaves the rate unscaled.
    if (seq->playbackSpeedType == 0) rate = float(rate / fps);
    if (factor != 0) rate *= factor;
    if (rate < 0) rate = -rate, direction = -direction;
    int32_t first[2], last[2];
    // The search gets the reciprocal of the rate, so 0.5 is passed as 2. A sequence that stands
    // still passes 0, which avoids dividing by zero.
    if (!store->FindKeysInRange(seq->loopmode, first, last, true, wrapped, rate != 0 ? 1 / rate : 0, seq->length, from,
                                to, direction))
        return;
    for (int r = 0; r < 2; ++r) {
        if (first[r] < 0) continue;
        const int32_t step = first[r] <= last[r] ? 1 : -1;
        // Keys are queued in the order the head met them, so backward play delivers them in
        // reverse.
        for (int32_t i = first[r];; i += step) {
            queue->push_back({store->keys[size_t(i)], value, inst});
            if (i == last[r]) break;
        }
    }
}

// Runs the method held in a member with the sequence instance as self. A missing member, or one
// that is not a script reference, is ignored, so callers can pass a lookup result unchecked.
void CallMethod(const RValue* member, CSequenceInstance* self) {
    if (!member || member->Kind() != VALUE_OBJECT || !member->pObj ||
        member->pObj->m_objectKind != OBJECT_KIND_SCRIPTREF)
        return;
    auto* ref = static_cast<CScriptRef*>(member->pObj);
    // The self stored in the method is dropped before the call, and the instance is handed over
    // explicitly.
    RValue_Release(&ref->m_boundSelf);
    RValue_InitReal(&ref->m_boundSelf, 0);
    RValue result;
    // The result must be set up before the call and released after it, as a method may return a
    // value that owns memory.
    RValue_InitUnset(&result);
    JS_CallValueSelf(reinterpret_cast<CInstance*>(self), &result, member, 0, nullptr);
    RValue_Release(&result);
}

// Names the sequence member that handles an event. A pair without a name gives null, and the
// callers then do nothing.
const char* EventName(int32_t type, int32_t subtype) {
    switch (type) {
    case 0: return "event_create";
    case 1: return "event_destroy";
    case 12: return "event_clean_up";
    case 3: return subtype == 0 ? "event_step" : subtype == 1 ? "event_step_begin" : subtype == 2 ? "event_step_end" : nullptr;
    case 7: return subtype == 75 ? "event_async_system" : subtype == 76 ? "event_broadcast_message" : nullptr;
    default: return nullptr;
    }
}

void DispatchMessages(std::vector<QueuedKey>& queue, const char* eventType) {
    // Walked by index with the size read again each time, because the methods called inside could
    // cause the vector to change.
    for (size_t q = 0; q < queue.size(); ++q) {
        KeyframeBase* k = queue[q].key;
        CMessageEventKey* key = k ? k->FirstKey<CMessageEventKey>() : nullptr;
        if (!key) continue;
        const int32_t value = queue[q].value;
        for (int32_t s = 0; s < key->eventCount; ++s) {
            const char* text = key->events[s] ? key->events[s] : "";
            // Each entry is a key, a number and a string; "element_id" passes null as its string
            // because its value is the number. The map exists for one message only, so a receiver
            // that wants to keep the contents must copy them.
            const int32_t map = DS_CreateMapFromPairs(3, "event_type", 0.0, eventType, "element_id", double(value),
                                                      nullptr, "message", 0.0, text);
            // Both the sequences' methods and the objects' broadcast events
            // read it as "event_data".
            const int32_t savedEventData = g_EventDataMap;
            g_SequenceEventData = g_EventDataMap = map;
            // Sequence methods hear the message before the objects do, and both must finish before
            // the map is destroyed.
            Sequence_PerformEvent(g_CurrentRoom, 7, 76);
            Run_BroadcastOther(76);
            DS_DestroyMap(map);
            g_SequenceEventData = -1;
            g_EventDataMap = savedEventData;
        }
    }
}

}  // namespace

// ---- Elements ------------------------------------------------------------------------

bool Sequence_CreateElementInstance(CRoom*, CLayerSequenceElement* el) {
    CSequenceInstance* inst = CSequenceManager::CreateInstance();
    // The fields are filled and the element linked before the create event runs, as the event
    // finds its sequence through sequenceIndex and its code may look at the rest.
    inst->sequenceIndex = el->m_sequenceIndex;
    inst->headPosition = el->m_headPosition;
    inst->speedScale = el->m_playbackSpeed;
    inst->elementID = el->m_id;
    el->m_instanceIndex = inst->index;
    Sequence_PerformInstanceEvent(inst, 0, 0);
    return true;
}

void Sequence_DestroyElementInstance(CRoom*, CLayerSequenceElement* el) {
    CSequenceInstance* inst = CSequenceManager::GetInstance(el->m_instanceIndex);
    if (!inst) return;
    // The clean-up event needs a live instance, so it comes before the destruction.
    Sequence_PerformInstanceEvent(inst, 12, 0);
    CSequenceManager::DestroyInstance(inst);
    el->m_instanceIndex = -1;
}

void Sequence_UpdateElement(CLayerSequenceElement* el, bool noAdvance) {
    if (!el) return;
    CSequenceInstance* inst = CSequenceManager::GetInstance(el->m_instanceIndex);
    if (!inst) return;
    // A pending change on the element forces a pass even when the sequence is stopped, so a moved
    // element still moves its tracks. A paused instance also gets one pass until its tracks are
    // prepared.
    if (el->m_updateWord == 0 && (noAdvance || inst->finished || (inst->paused && inst->tracksPrepared))) return;
    const double fps = Fps();
    inst->wrapped = false;
    CLayer* layer = el->m_layer;
    // Done once, before the tracks run, because AudioTrack and InstanceTrack look up the entries
    // made here. The sequence is pushed first so the stored paths begin with the same root as the
    // later lookups; this push ends with its block, and the one below replaces it.
    if (!inst->tracksPrepared) {
        if (CSequence* s = CSequenceManager::GetSequence(inst->sequenceIndex)) {
            PathPush p(s);
            inst->PrepareInstanceKeys(s->tracks, -1, -1, layer ? layer->m_id : -1);
            inst->PrepareAudioKeys(s->tracks);
        }
        inst->tracksPrepared = true;
    }
    CSequence* seq = CSequenceManager::GetSequence(inst->sequenceIndex);
    if (!seq) return;
    PathPush p(seq);
    // Stored before the advance: this and the new head bound the stretch in which keys are
    // collected.
    inst->lastHeadPosition = inst->headPosition;
    const bool wasStopped = noAdvance || inst->paused || inst->finished;
    if (!wasStopped) {
        float step = seq->playbackSpeed;
        // At a rate of 60, a speed of 30 frames per second moves the head 0.5 frames a step,
        // before the instance's speed scale and direction are applied.
        if (seq->playbackSpeedType == 0) step = float(step / fps);
        inst->headPosition += inst->headDirection * inst->speedScale * step;
    }
    bool finishedNow = false, wrapped = false;
    Sequence_WrapHeadPosition(seq, &inst->headPosition, &inst->headDirection, &finishedNow, &wrapped);
    inst->wrapped = wrapped;
    const float lx = layer ? layer->m_xoffset : 0, ly = layer ? layer->m_yoffset : 0;
    Matrix44 root;
    if (seq->xorigin == 0 && seq->yorigin == 0 && el->m_x == 0 && el->m_y == 0 && el->m_imageAngle == 0 && lx == 0 &&
        ly == 0 && el->m_imageScaleX == 1 && el->m_imageScaleY == 1)
        Matrix_Identity(&root);
    else
        BuildTransform(&root, seq->xorigin, seq->yorigin, el->m_imageScaleX, el->m_imageScaleY, el->m_imageAngle,
                       el->m_x + lx, el->m_y + ly);
    EvalContext cx{el, inst, 0};
    EvaluateTracks(cx, seq, &inst->evalRoot, inst, inst->headPosition, inst->lastHeadPosition, inst->headDirection,
                   &root, nullptr, seq->tracks, false);
    // A stopped sequence may still have evaluated its tracks for a pending change, but its head
    // did not advance, so it queues nothing.
    if (!wasStopped) {
        Collect(seq->messageEventKeyframes, seq, inst->speedScale, inst->headDirection, inst->wrapped,
                inst->lastHeadPosition, inst->headPosition, fps, &s_messageQueue, el->m_id, inst);
        Collect(seq->momentKeyframes, seq, inst->speedScale, inst->headDirection, inst->wrapped,
                inst->lastHeadPosition, inst->headPosition, fps, &s_momentQueue, 0, inst);
    }
    // The tracks above have just shown the final position. They ran while finished was still unset
    // and may have kept or started voices, so the sound is stopped here.
    if (finishedNow) {
        inst->ReleaseInstanceControl();
        inst->StopAudio();
    }
    inst->finished = finishedNow;
    // Cleared last, since InstanceTrack reads it during the evaluation.
    el->m_updateWord = 0;
}

void Sequence_UpdateAll(CRoom* room) {
    // Emptied even without a room, so old keys are not left waiting.
    s_messageQueue.clear();
    s_momentQueue.clear();
    if (!room) return;
    // A copy: events may add or remove elements.
    std::vector<int32_t> ids(room->sequenceElementIds.data, room->sequenceElementIds.data + room->sequenceElementIds.count);
    for (int32_t id : ids) {
        // Looked up by id again, so an element removed in the meantime is passed over.
        CLayerElementBase* e = CLayerManager::GetElementFromID(room, id, nullptr);
        if (e && e->m_type == LAYER_ELEMENT_SEQUENCE) Sequence_UpdateElement(static_cast<CLayerSequenceElement*>(e), false);
    }
    // Events go out only after the elements have advanced, so a method sees the whole room at the
    // same step. Messages come before moments.
    DispatchMessages(s_messageQueue, "sequence event");
    for (size_t q = 0; q < s_momentQueue.size(); ++q) {
        KeyframeBase* k = s_momentQueue[q].key;
        CTrackKeyBase* key = k ? k->First() : nullptr;
        if (key && s_momentQueue[q].inst) CallMethod(key->FindMember("event"), s_momentQueue[q].inst);
    }
}

void Sequence_CollectSpriteEvents(CSequence* seq, int32_t value, double fps, float factor, float direction, float from,
                                  float to) {
    // Only queues the keys; they are delivered later by Sequence_DispatchSpriteMessageEvents. The
    // value is whatever id the caller wants reported as "element_id", and no instance is attached.
    if (seq) Collect(seq->messageEventKeyframes, seq, factor, direction, false, from, to, fps, &s_spriteQueue, value, nullptr);
}

void Sequence_DispatchSpriteMessageEvents() {
    DispatchMessages(s_spriteQueue, "sprite event");
    s_spriteQueue.clear();
}

void Sequence_PerformEvent(CRoom* room, int32_t type, int32_t subtype) {
    const char* name = EventName(type, subtype);
    if (!room || !name) return;
    std::vector<int32_t> ids(room->sequenceElementIds.data, room->sequenceElementIds.data + room->sequenceElementIds.count);
    for (int32_t id : ids) {
        CLayerElementBase* e = CLayerManager::GetElementFromID(room, id, nullptr);
        if (!e || e->m_type != LAYER_ELEMENT_SEQUENCE) continue;
        CSequenceInstance* inst = CSequenceManager::GetInstance(static_cast<CLayerSequenceElement*>(e)->m_instanceIndex);
        // Stopped sequences miss room-wide events. The create and clean-up events go through
        // Sequence_PerformInstanceEvent, which has no such test and reaches them too.
        if (!inst || inst->paused || inst->finished) continue;
        CSequence* seq = CSequenceManager::GetSequence(inst->sequenceIndex);
        if (seq) CallMethod(seq->FindMember(name), inst);
    }
}

void Sequence_PerformInstanceEvent(CSequenceInstance* inst, int32_t type, int32_t subtype) {
    const char* name = EventName(type, subtype);
    if (!inst || !name) return;
    if (CSequence* seq = CSequenceManager::GetSequence(inst->sequenceIndex)) CallMethod(seq->FindMember(name), inst);
}

namespace {
// The frames track of a sprite's own sequence, when it has keys.
IKeyframeStore* SpriteFrames(const CSequence* q) {
    // Null covers an empty track as well, so a caller may use the first key without a check.
    if (!q || !q->tracks || q->tracks->type != TRACK_SPRITEFRAMES) return nullptr;
    IKeyframeStore* store = q->tracks->GetKeyframeStore();
    return store && !store->keys.empty() ? store : nullptr;
}
}  // namespace

bool Sequence_StepSpriteElement(CLayerSpriteElement* el, double fps) {
    CSequence* q = Sequence_OfSprite(el->m_spriteIndex);
    CSprite* spr = Sprite_Data(el->m_spriteIndex);
    if (!q || !spr) return false;
    // Speed type 1 counts frames per game frame and needs no division; otherwise 15 frames per
    // second at a rate of 60 advance by 0.25.
    const double d = spr->m_speedType == 1 ? 1.0 : fps;
    if (d == 0) return true;  // no frame rate: no advance
    // Kept before the advance so that the keys between the old and the new position can be
    // collected below.
    const float previous = el->m_sequencePosition;
    el->m_sequencePosition += float(spr->m_playbackSpeed / d) * el->m_sequenceDirection * el->m_imageSpeed;
    bool fin = false, wr = false;
    Sequence_WrapHeadPosition(q, &el->m_sequencePosition, &el->m_sequenceDirection, &fin, &wr);
    if (q->tracks && q->tracks->type == TRACK_SPRITEFRAMES)
        if (IKeyframeStore* store = q->tracks->GetKeyframeStore()) {
            const int32_t k = store->GetKeyframeIndexAtTime(el->m_sequencePosition, q->length);
            CSpriteFramesTrackKey* key = k >= 0 ? store->keys[size_t(k)]->FirstKey<CSpriteFramesTrackKey>() : nullptr;
            // A position that lies on no key gives image -1.
            el->m_imageIndex = key ? float(key->imageIndex) : -1.0f;
        }
    Sequence_CollectSpriteEvents(q, el->m_id, d, q->playbackSpeed, el->m_sequenceDirection, previous,
                                 el->m_sequencePosition);
    return true;
}

// The index wraps over the frames track's keys; its whole part names the
// key and its fraction the place inside that key. An index that is not a
// number names the first key's start.
bool Sequence_SpriteIndexToHead(int32_t sprite, float* index, float* head) {
    IKeyframeStore* store = Sprite_Exists(sprite) ? SpriteFrames(Sequence_OfSprite(sprite)) : nullptr;
    if (!store) return false;
    const float n = float(store->keys.size());
    float x = std::isfinite(*index) ? Math_WrapModFloat(*index, n) : 0.0f;
    const float whole = std::trunc(x);
    // Limits the key to the last one in case the wrapped index rounds up to the count. With three
    // keys, index 4.5 wraps to 1.5: key 1, half of its length in.
    const size_t k = std::min(size_t(whole), store->keys.size() - 1);
    *head = store->keys[k]->frame + (x - whole) * store->keys[k]->length;
    *index = x;
    return true;
}

namespace {
// Tolerance for telling a changed image index from rounding noise, and for snapping to the next
// key below.
constexpr float kMathEpsilon = 0.00001f;

// The head position inside a sprite's sequence that an image index names:
// the index's place among the image count, spread over the frames track's
// keys.
float HeadFromImage(CInstance* inst, CSequenceSpriteFramesTrack* frames, float x) {
    IKeyframeStore* store = frames ? frames->GetKeyframeStore() : nullptr;
    const float n = std::trunc(inst->GetImageNumber());
    // Without usable keys or images the index itself serves as the head, or 0 if it is not a
    // finite number.
    if (!store || store->keys.empty() || !(n > 0) || !std::isfinite(x)) return std::isfinite(x) ? x : 0.0f;
    // Wraps the index into one round of the images, negative values included: -1 of 4 images gives
    // -0.25, then 0.75, which with four keys is the start of key 3.
    float f = x / n;
    f -= std::trunc(f);
    if (f < 0) f += 1;
    float d = float(store->keys.size()) * f;
    float e = std::trunc(d);
    d -= e;
    // A fraction just short of 1 is taken as rounding error and moved to the start of the next
    // key, so the head does not come to rest a frame too early.
    if (d + kMathEpsilon >= 1) e += 1, d = 0;
    const size_t k = size_t(std::min(std::max(e, 0.0f), float(store->keys.size() - 1)));
    return d * store->keys[k]->length + store->keys[k]->frame;
}
}  // namespace

bool Sequence_AnimateInstance(CInstance* inst) {
    CSequence* q = Sprite_Exists(inst->i_spriteindex) ? Sequence_OfSprite(inst->i_spriteindex) : nullptr;
    if (!q) return false;
    auto* frames = q->tracks && q->tracks->type == TRACK_SPRITEFRAMES ? static_cast<CSequenceSpriteFramesTrack*>(q->tracks)
                                                                      : nullptr;
    IKeyframeStore* store = frames ? frames->GetKeyframeStore() : nullptr;
    // A script that set image_index moves the head to that frame (no events).
    float at;
    // The image shown at the stored head should equal the instance's index. A difference above the
    // tolerance means that the index was set from elsewhere.
    if (store && !store->keys.empty() && frames->GetFrameAtTime(inst->i_sequencePos, &at) &&
        std::fabs(at - inst->i_imageindex) > kMathEpsilon)
        inst->i_sequencePos = HeadFromImage(inst, frames, inst->i_imageindex);
    double rate = q->playbackSpeed;
    if (q->playbackSpeedType == 0) {
        const double fps = Fps();
        rate = fps != 0 ? rate / fps : 0;
    }
    // Recorded after the possible jump above, so the keys jumped over are not collected.
    inst->i_lastSequencePos = inst->i_sequencePos;
    float head = float(double(inst->i_speedScale) * inst->i_imagespeed * rate + inst->i_sequencePos);
    bool ended = false, wrapped = false;
    Sequence_WrapHeadPosition(q, &head, &inst->i_sequenceDir, &ended, &wrapped);
    inst->i_sequencePos = head;
    float frame;
    // Writing the index back keeps the comparison at the next step equal unless something else
    // changes it.
    if (frames && frames->GetFrameAtTime(head, &frame)) inst->i_imageindex = frame;
    if (q->playbackSpeed != 0)
        Sequence_CollectSpriteEvents(q, inst->i_id, Fps(), q->playbackSpeed, inst->i_sequenceDir,
                                     inst->i_lastSequencePos, head);
    // A one-shot sequence resting at its end has ended once, not each step.
    if (wrapped && (q->loopmode != 0 || head != inst->i_lastSequencePos)) Instance_PerformEvent(inst, inst, ev_other, 7);
    return true;
}

// Connects this code to the step and layer services. Queued keys depend on the order of the hooks:
// update collects and delivers the element events, while afterStep delivers the sprite keys
// gathered until then.
void Sequence_InstallPlayback() {
    g_SequenceStepHooks.animateInstance = Sequence_AnimateInstance;
    g_SequenceStepHooks.anySequenceSprite = Sequence_AnySpriteSequence;
    g_LayerServices.spriteSequenceStep = Sequence_StepSpriteElement;
    g_LayerServices.spriteSequenceIndex = Sequence_SpriteIndexToHead;
    g_LayerServices.sequenceElementCreate = Sequence_CreateElementInstance;
    g_LayerServices.sequenceElementDestroy = Sequence_DestroyElementInstance;
    g_LayerServices.sequenceElementDraw = Layer_DrawSequenceElement;
    // The room is read when the hook runs, not when it is installed, so the hooks follow a change
    // of room.
    g_SequenceStepHooks.beginStep = [] { Sequence_PerformEvent(g_CurrentRoom, 3, 1); };
    g_SequenceStepHooks.update = [] { Sequence_UpdateAll(g_CurrentRoom); };
    g_SequenceStepHooks.step = [] { Sequence_PerformEvent(g_CurrentRoom, 3, 0); };
    g_SequenceStepHooks.afterStep = Sequence_DispatchSpriteMessageEvents;
    g_SequenceStepHooks.endStep = [] { Sequence_PerformEvent(g_CurrentRoom, 3, 2); };
    g_SequenceStepHooks.asyncOther = [](int32_t subtype) { Sequence_PerformEvent(g_CurrentRoom, 7, subtype); };
}
