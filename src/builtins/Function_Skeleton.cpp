// The skeleton builtins: animation tracks and frames, mixes, skins and
// custom skins, attachments (also made from sprite frames), slots, bones,
// bounds, slot picking, collision outlines, blend modes and the skeleton
// draws. Handlers read their arguments, find the self instance's skeleton
// state or the sprite's skeleton and call one operation.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "builtins/Function_Skeleton.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/ObjectBase.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"
#include "instance/Instance.h"
#include "sprite/Skeleton.h"
#include "sprite/Skeleton_Hooks.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"

namespace {

using Args = RValue*;

// Gives scripts control over skeletal animation, both on the running instance and on skeleton
// sprites. Instance handlers fetch the CInstanceSkeleton through StateOf, set a fallback result,
// leave early when there is no state, and otherwise forward to one of its operations. Sprite
// handlers go through SkeletonSprite, which yields null for sprites of another type, and list or
// draw from the sprite itself. Handlers that fill script lists depend on the g_SkeletonDS hooks
// being installed. The blend mode switch is a global shared by all skeletons.
CInstanceSkeleton* StateOf(const char* name, CInstance* self) {
    Arg_RequireInstance(self);
    (void)name;
    return self ? self->GetSkeletonAnimation() : nullptr;
}

void Real(RValue& r, double v) { RValue_InitReal(&r, v); }
void Bool(RValue& r, bool v) { RValue_InitBool(&r, v); }
// Operations may return a null name; scripts see an empty string instead.
void Text(RValue& r, const char* t) { RValue_InitString(&r, t ? t : ""); }

int32_t SpriteArg(Args args, int32_t i) { return Arg_GetRef(args, i, REFTYPE_SPRITE, Sprite_Count(), nullptr, false, false); }

CSprite* SpriteAt(int32_t index) { return Sprite_Exists(index) ? Sprite_Data(index) : nullptr; }

// Returns null for a missing sprite and for one that is not of the skeleton type, so callers need
// only one test.
CSpriteSkeleton* SkeletonSprite(int32_t index) {
    CSprite* s = SpriteAt(index);
    return s && s->m_type == SPRITE_SKELETON ? s->m_skeleton : nullptr;
}

// Rewinds the instance's image index and track 0 together, because the two describe the same
// position. Both pointers must be non-null; callers have already left when st is null.
void ResetFrame(CInstance* self, CInstanceSkeleton* st) {
    self->SetImageIndex(0);
    st->SetFrame(0, 0);
}

// ---- Tracks --------------------------------------------------------------

void F_SkeletonAnimationSet(RValue& r, CInstance* self, CInstance*, int32_t argc, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_animation_set", self);
    Real(r, 0);
    if (!st) return;
    const char* name = Arg_GetString(args, 0);
    // Looping is the default when the script passes only the name.
    const bool loop = argc >= 2 ? Arg_GetBool(args, 1) : true;
    // A false return puts playback back to frame 0. The script still gets 1, because the result
    // only tells whether the instance had skeleton state.
    if (!st->SetMainAnimation(name, loop, self)) ResetFrame(self, st);
    Real(r, 1);
}

void F_SkeletonAnimationSetExt(RValue& r, CInstance* self, CInstance*, int32_t argc, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_animation_set_ext", self);
    Real(r, -1);
    if (!st) return;
    const char* name = Arg_GetString(args, 0);
    const int32_t track = Arg_GetInt32(args, 1);
    const bool loop = argc >= 3 ? Arg_GetBool(args, 2) : true;
    // Only track 0 is tied to the instance's image index, so a false return on a higher track
    // leaves the frame alone.
    if (!st->SetAnimation(name, track, loop, self) && track == 0) ResetFrame(self, st);
    Real(r, 1);
}

void F_SkeletonAnimationGet(RValue& r, CInstance* self, CInstance*, int32_t argc, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_animation_get", self);
    Text(r, "");
    if (!st) return;
    // Serves both skeleton_animation_get and skeleton_animation_get_ext: with exactly one argument
    // it is the track, otherwise track 0 is meant.
    Text(r, st->GetAnimationName(argc == 1 ? Arg_GetInt32(args, 0) : 0));
}

void F_SkeletonAnimationGetDuration(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_animation_get_duration", self);
    Real(r, 0);
    if (st) Real(r, st->GetAnimationDuration(Arg_GetString(args, 0)));
}

void F_SkeletonAnimationGetFrames(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_animation_get_frames", self);
    Real(r, 0);
    if (st) Real(r, st->GetAnimationFrameCount(Arg_GetString(args, 0)));
}

void F_SkeletonAnimationClear(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_animation_clear", self);
    Real(r, 0);
    if (st) st->ClearTrack(Arg_GetInt32(args, 0));
}

void F_SkeletonAnimationGetFrame(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_animation_get_frame", self);
    Real(r, -1);
    // The -1 set above remains only when the instance has no skeleton state.
    if (st) Real(r, st->GetFrame(Arg_GetInt32(args, 0)));
}

void F_SkeletonAnimationSetFrame(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_animation_set_frame", self);
    Real(r, 0);
    if (!st) return;
    const int32_t track = Arg_GetInt32(args, 0);
    st->SetFrame(track, Arg_GetFloat(args, 1));
}

void F_SkeletonAnimationIsLooping(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_animation_is_looping", self);
    Bool(r, false);
    if (st) Bool(r, st->IsLooping(Arg_GetInt32(args, 0)));
}

void F_SkeletonAnimationIsFinished(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_animation_is_finished", self);
    Bool(r, false);
    if (st) Bool(r, st->IsFinished(Arg_GetInt32(args, 0)));
}

// Turns the current frame of a track into a position from 0 to 1.
void F_SkeletonAnimationGetPosition(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_animation_get_position", self);
    Real(r, -1);
    if (!st) return;
    const int32_t track = Arg_GetInt32(args, 0);
    // The null first argument means that no sprite is named; skeleton_find_slot passes one
    // instead. The count is cut to a whole number.
    const double n = std::trunc(st->GetAnimationFrames(nullptr, track));
    // Without frames there is nothing to divide by, and the result stays -1.
    if (n == 0) return;
    // The frame is cut to a whole number before the division. On a track of 40 frames, frame 10.7
    // gives 10 / 40 = 0.25. The clamp keeps frames outside the animation within 0 and 1.
    Real(r, std::min(1.0, std::max(0.0, std::trunc(st->GetFrame(track)) / n)));
}

// The reverse of the position getter: turns a fraction of the track into a whole frame.
void F_SkeletonAnimationSetPosition(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_animation_set_position", self);
    Real(r, 0);
    if (!st) return;
    const int32_t track = Arg_GetInt32(args, 0);
    float p = Arg_GetFloat(args, 1);
    // Only the fraction counts, so positions wrap: 1.25 becomes 0.25 and 1.0 becomes 0, the start
    // of the track. trunc keeps the sign, so -0.25 stays negative for the step below.
    if (!std::isnan(p)) p = p - std::trunc(p);
    const double n = std::trunc(st->GetAnimationFrames(nullptr, track));
    if (n == 0) return;
    // A negative fraction counts back from the end. With 40 frames, 0.25 gives frame 10 and -0.25
    // gives 0.75 * 40 = frame 30.
    double f = std::trunc(n * (p < 0 ? 1 + p : p));
    // Written as a negated comparison so that NaN is caught too, since every comparison with NaN
    // is false; such a position goes to frame 0.
    if (!(f >= 0)) f = 0;
    // A tiny negative fraction can round 1 + p up to exactly 1 and give f = n, one past the last
    // frame, so it is held at n - 1.
    if (f > n - 1) f = n - 1;
    st->SetFrame(track, float(f));
}

void F_SkeletonAnimationGetEventFrames(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_animation_get_event_frames", self);
    const double none = -1;
    std::vector<float> frames;
    if (st) frames = st->GetEventFrames(Arg_GetString(args, 0), Arg_GetString(args, 1));
    // No skeleton state and no matching event look the same to the script: an array with the
    // single entry -1, so the array is not empty.
    if (frames.empty()) {
        Array_MakeReals(&r, 1, &none);
        return;
    }
    // The frames come as floats and the array builder takes doubles, so they are widened into a
    // second buffer first.
    std::vector<double> d(frames.begin(), frames.end());
    Array_MakeReals(&r, int32_t(d.size()), d.data());
}

void F_SkeletonAnimationMix(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_animation_mix", self);
    Real(r, -1);
    if (!st) return;
    const char* from = Arg_GetString(args, 0);
    const char* to = Arg_GetString(args, 1);
    // The third argument is the mix value for going from the first animation to the second; the
    // pair is ordered, so the opposite direction is a separate call.
    st->SetMix(from, to, Arg_GetFloat(args, 2));
    Real(r, 1);
}

// ---- Skins ---------------------------------------------------------------

void F_SkeletonSkinSet(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_skin_set", self);
    Real(r, -1);
    if (!st) return;
    // The object kind is tested before the cast, since any other object would be misread as a
    // CSkeletonSkin. Values that are not such an object are taken as a skin name.
    if (args[0].Kind() == VALUE_OBJECT && args[0].pObj && args[0].pObj->m_objectKind == OBJECT_KIND_SKELETONSKIN) {
        st->SetCustomSkin(static_cast<CSkeletonSkin*>(args[0].pObj));
        return;
    }
    st->SetSkin(Arg_GetString(args, 0));
    Real(r, 1);
}

void F_SkeletonSkinGet(RValue& r, CInstance* self, CInstance*, int32_t, Args) {
    CInstanceSkeleton* st = StateOf("skeleton_skin_get", self);
    Text(r, "");
    if (st) Text(r, st->GetSkinName());
}

// Builds a custom skin from a name and an array of skin names. The result stays undefined when
// there is no skeleton state or when the second argument is not an array.
void F_SkeletonSkinCreate(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_skin_create", self);
    RValue_InitUndefined(&r);
    if (!st) return;
    const char* name = Arg_GetString(args, 0);
    if (args[1].Kind() != VALUE_ARRAY || !args[1].pArray) {
        Error_Raise("skeleton_skin_create argument 2 incorrect type (%s) expecting an Array", RValue_KindName(&args[1]));
        return;
    }
    const ScriptArray* a = args[1].pArray;
    std::vector<std::string> names;
    for (int32_t i = 0; i < a->length; ++i) {
        const RValue* e = &a->items[i];
        // A wrong element raises an error naming its index and is left out of the list, and the
        // loop goes on to the next element.
        if (e->Kind() != VALUE_STRING) {
            Error_Raise("skeleton_skin_create argument 2 [array element %d] incorrect type (%s) expecting a String", i,
                        RValue_KindName(e));
            continue;
        }
        // The text is copied into a std::string, so the list does not depend on the array's values
        // staying alive.
        names.emplace_back(RValue_StringText(e));
    }
    RValue_InitObject(&r, st->CreateCustomSkin(name, names));
}

// ---- Attachments -----------------------------------------------------------

void F_SkeletonAttachmentSet(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_attachment_set", self);
    Real(r, -1);
    if (!st) return;
    const char* slot = Arg_GetString(args, 0);
    const uint32_t k = args[1].Kind();
    if (k == VALUE_STRING) {
        st->SetAttachment(slot, Arg_GetString(args, 1), false);
    } else if ((k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64) && Arg_GetReal(args, 1) == -1) {
        st->SetAttachment(slot, nullptr, false);
    } else {
        CSprite* s = SpriteAt(SpriteArg(args, 1));
        if (!s) return;
        const char* name = s->m_name ? s->m_name : "";
        // The sprite's name doubles as the attachment name. It is added only when that name is not
        // found, so setting the same sprite again reuses the attachment made the first time.
        if (!st->AttachmentExists(slot, name, false))
            st->AddAttachmentFromSprite(name, s, 0, 0xffffff, false, float(s->m_originX), float(s->m_originY), 1, 1,
                                        0, 1);
        st->SetAttachment(slot, name, false);
    }
    Real(r, 1);
}

void F_SkeletonAttachmentGet(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_attachment_get", self);
    Text(r, "");
    if (st) Text(r, st->GetAttachment(Arg_GetString(args, 0)));
}

// Shared body of the create and replace builtins, plain and coloured. The replace flag is passed
// on to AddAttachmentFromSprite, and colour tells whether arguments 8 and 9 may be read.
void CreateAttachment(RValue& r, CInstance* self, Args args, const char* fn, bool colour, bool replace) {
    CInstanceSkeleton* st = StateOf(fn, self);
    Real(r, -1);
    if (!st) return;
    const char* name = Arg_GetString(args, 0);
    CSprite* s = SpriteAt(SpriteArg(args, 1));
    const int32_t frame = Arg_GetInt32(args, 2);
    // A missing sprite or a negative frame ends quietly with -1, while a sprite of the wrong type
    // also gets a console message.
    if (!s || frame < 0) return;
    if (s->m_type != SPRITE_BITMAP) {
        g_pConsole->Output("ERROR: Sprite '%s' is not valid for use as an attachment (must be a bitmap)\n",
                           s->m_name ? s->m_name : "");
        return;
    }
    const float xo = Arg_GetFloat(args, 3), yo = Arg_GetFloat(args, 4), xs = Arg_GetFloat(args, 5),
                ys = Arg_GetFloat(args, 6), rot = Arg_GetFloat(args, 7);
    // The plain variants have no colour arguments, so full white and an alpha of 1 stand in and
    // arguments 8 and 9 are never touched.
    const uint32_t col = colour ? Arg_GetUInt32(args, 8) : 0xffffff;
    const float alpha = colour ? Arg_GetFloat(args, 9) : 1.0f;
    st->AddAttachmentFromSprite(name, s, frame, col, replace, xo, yo, xs, ys, rot, alpha);
    Real(r, 1);
}

void F_SkeletonAttachmentCreate(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CreateAttachment(r, self, args, "skeleton_attachment_create", false, false);
}
void F_SkeletonAttachmentCreateColour(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CreateAttachment(r, self, args, "skeleton_attachment_create_colour", true, false);
}
void F_SkeletonAttachmentReplace(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CreateAttachment(r, self, args, "skeleton_attachment_replace", false, true);
}
void F_SkeletonAttachmentReplaceColour(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CreateAttachment(r, self, args, "skeleton_attachment_replace_colour", true, true);
}

void F_SkeletonAttachmentDestroy(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_attachment_destroy", self);
    RValue_InitUndefined(&r);
    if (!st) return;
    const char* name = Arg_GetString(args, 0);
    // Failing to find the name is reported on the console only; the script gets undefined in both
    // cases.
    if (!st->DestroyCustomAttachment(name))
        g_pConsole->Output("skeleton_attachment_destroy: Attempted to destroy non-existant attachment '%s'\n", name);
}

void F_SkeletonAttachmentExists(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_attachment_exists", self);
    RValue_InitUndefined(&r);
    // The null slot means that no particular slot is asked about. The pointer that comes back is
    // reduced to a boolean.
    if (st) Bool(r, st->AttachmentExists(nullptr, Arg_GetString(args, 0), true) != nullptr);
}

// ---- Slots, bones, bounds --------------------------------------------------

void F_SkeletonSlotColourSet(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_slot_colour_set", self);
    Real(r, -1);
    if (!st) return;
    // The three arguments are read before the first change, and colour and alpha are then applied
    // as two separate operations on the same slot.
    const char* slot = Arg_GetString(args, 0);
    const uint32_t col = Arg_GetUInt32(args, 1);
    const float alpha = Arg_GetFloat(args, 2);
    st->SetSlotColour(slot, col);
    st->SetSlotAlpha(slot, alpha);
    Real(r, 1);
}

void F_SkeletonSlotColourGet(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_slot_colour_get", self);
    Real(r, -1);
    if (st) Real(r, double(st->GetSlotColour(Arg_GetString(args, 0))));
}

void F_SkeletonSlotAlphaGet(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_slot_alpha_get", self);
    Real(r, -1);
    if (st) Real(r, st->GetSlotAlpha(Arg_GetString(args, 0)));
}

void F_SkeletonSlotDataInstance(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    Real(r, -1);
    // Tested before StateOf, so a call without an instance returns -1 without reaching
    // Arg_RequireInstance.
    if (!self) return;
    CInstanceSkeleton* st = StateOf("skeleton_slot_data_instance", self);
    if (!st) return;
    const int32_t list = Arg_GetInt32(args, 0);
    // The list functions come through a hook that may not be installed, so the pointer is tested
    // before it is called. A list it refuses leaves the result at -1.
    if (!g_SkeletonDS.listRequire || !g_SkeletonDS.listRequire(list)) return;
    st->ListSlotsState(list);
    Real(r, 1);
}

// Runs a bone operation chosen at compile time by a member pointer, so the call needs no run-time
// switch. Only operations taking a bone name and a number fit; the bone state calls also pass the
// instance and are written out separately.
template <bool (CInstanceSkeleton::*Op)(const char*, int32_t)>
void BoneDataOp(RValue& r, CInstance* self, Args args, const char* fn) {
    CInstanceSkeleton* st = StateOf(fn, self);
    Real(r, -1);
    if (!st) return;
    const char* bone = Arg_GetString(args, 0);
    // The number is read by the script's second argument and passed on; the operation's success
    // becomes 1 or 0, while -1 means no skeleton state.
    Real(r, (st->*Op)(bone, Arg_GetInt32(args, 1)) ? 1 : 0);
}

void F_SkeletonBoneDataGet(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_bone_data_get", self);
    Real(r, -1);
    if (!st) return;
    const char* bone = Arg_GetString(args, 0);
    Real(r, st->GetBoneData(bone, Arg_GetInt32(args, 1)) ? 1 : 0);
}
void F_SkeletonBoneDataSet(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    BoneDataOp<&CInstanceSkeleton::SetBoneData>(r, self, args, "skeleton_bone_data_set");
}
void F_SkeletonBoneStateGet(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_bone_state_get", self);
    Real(r, -1);
    if (!st) return;
    const char* bone = Arg_GetString(args, 0);
    // The instance is passed along with the bone name, unlike in the bone data calls.
    Real(r, st->GetBoneState(self, bone, Arg_GetInt32(args, 1)) ? 1 : 0);
}
void F_SkeletonBoneStateSet(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_bone_state_set", self);
    Real(r, -1);
    if (!st) return;
    const char* bone = Arg_GetString(args, 0);
    Real(r, st->SetBoneState(self, bone, Arg_GetInt32(args, 1)) ? 1 : 0);
}

void F_SkeletonGetMinmax(RValue& r, CInstance* self, CInstance*, int32_t, Args) {
    CInstanceSkeleton* st = StateOf("skeleton_get_minmax", self);
    float b[4] = {0, 0, 0, 0};
    // A failed query may have written some of the four values, so all are cleared again. Scripts
    // get a four-element array whatever happens.
    if (st && !st->GetMinMax(&b[0], &b[1], &b[2], &b[3])) b[0] = b[1] = b[2] = b[3] = 0;
    const double d[4] = {b[0], b[1], b[2], b[3]};
    Array_MakeReals(&r, 4, d);
}

void F_SkeletonGetNumBounds(RValue& r, CInstance* self, CInstance*, int32_t, Args) {
    CInstanceSkeleton* st = StateOf("skeleton_get_num_bounds", self);
    // No skeleton state counts as zero bounds, so a script loop over the count simply does not
    // run.
    Real(r, st ? st->GetNumBounds() : 0);
}

// Returns one bounding shape as a flat array: the point count, the name, then the coordinates.
void F_SkeletonGetBounds(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_get_bounds", self);
    std::string name;
    int32_t points = 0;
    std::vector<float> p;
    // Without state or for a refused index, the array has the same first two entries, a count of 0
    // and an empty name, so scripts can read them without a test.
    if (!st || !st->GetBounds(Arg_GetInt32(args, 0), &name, &points, &p)) {
        const double d[2] = {0, 0};
        const char* t[2] = {nullptr, ""};
        Array_MakeValues(&r, 2, d, t);
        return;
    }
    // Two parallel arrays describe the result: a null text marks a number taken from d, and a
    // non-null text marks a string. If eight coordinates come back, both have ten entries, with
    // the first coordinate at index 2.
    std::vector<double> d(2 + p.size(), 0);
    std::vector<const char*> t(d.size(), nullptr);
    d[0] = points;
    // The pointer belongs to the local name, which lives until the array has been built.
    t[1] = name.c_str();
    for (size_t i = 0; i < p.size(); ++i) d[2 + i] = p[i];
    Array_MakeValues(&r, int32_t(d.size()), d.data(), t.data());
}

// Finds the slots under a point, writing them to a list and returning them as an array. Missing
// state, list or skeleton sprite gives an empty array.
void F_SkeletonFindSlot(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_find_slot", self);
    std::vector<const char*> found;
    std::vector<std::string> names;
    if (st) {
        const float x = Arg_GetFloat(args, 0), y = Arg_GetFloat(args, 1);
        const int32_t list = Arg_GetInt32(args, 2);
        if (g_SkeletonDS.listRequire && g_SkeletonDS.listRequire(list)) {
            // self can be used here without a test, because StateOf returns a state only for a
            // non-null instance.
            CSprite* s = SpriteAt(self->i_spriteindex);
            if (s && s->m_skeleton) {
                const double n = st->GetAnimationFrames(s, 0);
                double f = self->GetImageIndex();
                // Wraps the image index into 0 up to n, for negative values as well: with 10
                // frames, 12 becomes 2 and -1 becomes 9. The inner fmod keeps the sign of f, so n
                // is added before the second one. With no frames the index is passed unchanged.
                if (n > 0) f = std::fmod(std::fmod(f, n) + n, n);
                names = s->m_skeleton->FindSlotsAt(self, nullptr, nullptr, list, float(f), self->i_x, self->i_y,
                                                   self->i_imagescalex, self->i_imagescaley, self->i_imageangle, x, y);
            }
        }
    }
    // The slots as an array too (the list holds the same names).
    for (const std::string& n : names) found.push_back(n.c_str());
    std::vector<double> zero(found.size(), 0);
    // The array is built while names is still alive, since found only points into its strings.
    // Every entry has a text, so the numbers are mere padding.
    Array_MakeValues(&r, int32_t(found.size()), zero.data(), found.data());
}

void F_SkeletonCollisionDrawSet(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    CInstanceSkeleton* st = StateOf("skeleton_collision_draw_set", self);
    Real(r, -1);
    if (!st) return;
    // Only stores the choice in the instance's skeleton state; nothing is drawn by this call.
    st->drawCollision = Arg_GetBool(args, 0);
    Real(r, 1);
}

// ---- Sprite queries ---------------------------------------------------------

CSpriteSkeleton* QuerySprite(Args args, const char* error) {
    // Common start of the sprite list builtins: argument 0 must be a skeleton sprite and argument
    // 1 a usable list. A sprite of another kind raises the caller's message, whereas a refused
    // list returns null without an error from here.
    CSpriteSkeleton* sk = SkeletonSprite(SpriteArg(args, 0));
    if (!sk) {
        // The message goes through "%s", so a percent sign in it could not be taken as a format.
        Error_Raise("%s", error);
        return nullptr;
    }
    const int32_t list = Arg_GetInt32(args, 1);
    if (!g_SkeletonDS.listRequire || !g_SkeletonDS.listRequire(list)) return nullptr;
    return sk;
}

void F_SkeletonAnimationList(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
    Real(r, -1);
    // The names go out through the list rather than the result. The list number is read a second
    // time here, because QuerySprite returns only the skeleton.
    if (CSpriteSkeleton* sk = QuerySprite(args, "skeleton_animation_list: Sprite is not a Skeleton"))
        sk->ListAnimations(Arg_GetInt32(args, 1));
}
void F_SkeletonSkinList(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
    Real(r, -1);
    if (CSpriteSkeleton* sk = QuerySprite(args, "skeleton_skin_list: Sprite is not a Skeleton"))
        sk->ListSkins(Arg_GetInt32(args, 1));
}
void F_SkeletonBoneList(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
    Real(r, -1);
    if (CSpriteSkeleton* sk = QuerySprite(args, "skeleton_bone_list: Sprite is not a Skeleton"))
        sk->ListBones(Arg_GetInt32(args, 1));
}
void F_SkeletonSlotList(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
    Real(r, -1);
    if (CSpriteSkeleton* sk = QuerySprite(args, "skeleton_slot_list: Sprite is not a Skeleton"))
        sk->ListSlots(Arg_GetInt32(args, 1));
}
void F_SkeletonSlotData(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
    Real(r, -1);
    if (CSpriteSkeleton* sk = QuerySprite(args, "skeleton_slot_map: Sprite is not a Skeleton")) {
        sk->ListSlotData(Arg_GetInt32(args, 1));
        // Reached only when both the sprite and the list were accepted.
        Real(r, 1);
    }
}

// ---- Drawing ----------------------------------------------------------------

const char* OptionalText(Args args, int32_t i) {
    // Undefined and unset mean that the argument was left out, and they become null, which differs
    // from passing an empty string. Other values are read as text.
    const uint32_t k = args[i].Kind();
    if (k == VALUE_UNDEFINED || k == VALUE_UNSET) return nullptr;
    return Arg_GetString(args, i);
}

void F_DrawSkeleton(RValue& r, CInstance* self, CInstance*, int32_t, Args args) {
    Real(r, -1);
    // The index is kept because it is used again below, both to compare with the instance's sprite
    // and to fetch the sprite itself.
    const int32_t index = SpriteArg(args, 0);
    CSpriteSkeleton* sk = SkeletonSprite(index);
    if (!sk) return;
    const char* anim = OptionalText(args, 1);
    const char* skin = OptionalText(args, 2);
    const float frame = Arg_GetFloat(args, 3), x = Arg_GetFloat(args, 4), y = Arg_GetFloat(args, 5),
                xs = Arg_GetFloat(args, 6), ys = Arg_GetFloat(args, 7), rot = Arg_GetFloat(args, 8);
    const uint32_t col = Arg_GetUInt32(args, 9);
    const float alpha = Arg_GetFloat(args, 10);
    // The instance is passed only when self is a real instance currently showing this very sprite.
    // The object test comes first, because i_spriteindex may be read only from an instance; in any
    // other case null is passed.
    CInstance* inst = IsInstanceObject(self) && self->i_spriteindex == index ? self : nullptr;
    sk->DrawAnimation(anim, skin, col, inst, frame, x, y, xs, ys, rot, alpha, SpriteAt(index));
}

void F_DrawSkeletonTime(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
    Real(r, -1);
    CSpriteSkeleton* sk = SkeletonSprite(SpriteArg(args, 0));
    if (!sk) return;
    const char* anim = OptionalText(args, 1);
    const char* skin = OptionalText(args, 2);
    // Argument 3 is a time here, not a frame, and no instance is involved, so the drawing depends
    // on the arguments alone. Colour is argument 9 but goes ahead of the numbers from 3 to 8, with
    // alpha last.
    sk->DrawAtTime(anim, skin, Arg_GetUInt32(args, 9), Arg_GetFloat(args, 3), Arg_GetFloat(args, 4),
                   Arg_GetFloat(args, 5), Arg_GetFloat(args, 6), Arg_GetFloat(args, 7), Arg_GetFloat(args, 8),
                   Arg_GetFloat(args, 10));
}

void F_DrawSkeletonInstance(RValue& r, CInstance*, CInstance*, int32_t argc, Args args) {
    Real(r, -1);
    // Registered with 4 but reads 11: fewer is refused before any is read.
    if (argc < 11) {
        Error_Raise("draw_skeleton_instance: Illegal argument count %d (expecting 11)", argc);
        return;
    }
    const int32_t id = Arg_GetInt32(args, 0);
    // Negative numbers are not looked up at all and end in the same message as an unknown
    // instance.
    CInstance* inst = id >= 0 ? InstanceMap_Find(id) : nullptr;
    if (!inst) {
        g_pConsole->Output("skeleton_draw_instance: could not find specified instance %d\n", id);
        return;
    }
    CInstanceSkeleton* st = inst->GetSkeletonAnimation();
    // Both the state and the sprite are needed: the state comes from the named instance, not from
    // self, and the skeleton from the sprite that instance shows now.
    if (!st) {
        g_pConsole->Output("skeleton_draw_instance: specified instance %d does not have skeleton data\n", id);
        return;
    }
    CSpriteSkeleton* sk = SkeletonSprite(inst->i_spriteindex);
    if (!sk) return;
    sk->DrawInstanceCopy(st, OptionalText(args, 1), OptionalText(args, 2), Arg_GetUInt32(args, 9),
                         Arg_GetFloat(args, 3), Arg_GetFloat(args, 4), Arg_GetFloat(args, 5), Arg_GetFloat(args, 6),
                         Arg_GetFloat(args, 7), Arg_GetFloat(args, 8), Arg_GetFloat(args, 10));
}

void F_DrawSkeletonCollision(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
    Real(r, -1);
    const int32_t index = SpriteArg(args, 0);
    CSpriteSkeleton* sk = SkeletonSprite(index);
    if (!sk) return;
    const char* anim = OptionalText(args, 1);
    const float frame = Arg_GetFloat(args, 2), x = Arg_GetFloat(args, 3), y = Arg_GetFloat(args, 4),
                xs = Arg_GetFloat(args, 5), ys = Arg_GetFloat(args, 6), rot = Arg_GetFloat(args, 7);
    (void)Arg_GetUInt32(args, 8);  // the outline takes the draw colour
    sk->DrawCollision(anim, SpriteAt(index), frame, x, y, xs, ys, rot);
}

void F_DrawEnableSkeletonBlendmodes(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
    Real(r, -1);
    // A global switch, so it stays in force for later skeleton draws until a script changes it.
    g_SkeletonBlendModes = Arg_GetBool(args, 0);
}

void F_DrawGetEnableSkeletonBlendmodes(RValue& r, CInstance*, CInstance*, int32_t, Args) {
    Real(r, g_SkeletonBlendModes ? 1 : 0);
}

// Maps script names to handlers. The colour and color spellings share a handler, and so do
// skeleton_animation_get and its _ext form, which are told apart only by the argument count.
const BuiltinImpl kFunctionSkeletonImpls[] = {
    {"skeleton_animation_set", F_SkeletonAnimationSet},
    {"skeleton_animation_get", F_SkeletonAnimationGet},
    {"skeleton_animation_mix", F_SkeletonAnimationMix},
    {"skeleton_animation_set_ext", F_SkeletonAnimationSetExt},
    {"skeleton_animation_get_ext", F_SkeletonAnimationGet},
    {"skeleton_animation_get_duration", F_SkeletonAnimationGetDuration},
    {"skeleton_animation_get_frames", F_SkeletonAnimationGetFrames},
    {"skeleton_animation_clear", F_SkeletonAnimationClear},
    {"skeleton_skin_set", F_SkeletonSkinSet},
    {"skeleton_skin_get", F_SkeletonSkinGet},
    {"skeleton_skin_create", F_SkeletonSkinCreate},
    {"skeleton_attachment_set", F_SkeletonAttachmentSet},
    {"skeleton_attachment_get", F_SkeletonAttachmentGet},
    {"skeleton_attachment_create", F_SkeletonAttachmentCreate},
    {"skeleton_attachment_create_colour", F_SkeletonAttachmentCreateColour},
    {"skeleton_attachment_create_color", F_SkeletonAttachmentCreateColour},
    {"skeleton_attachment_replace", F_SkeletonAttachmentReplace},
    {"skeleton_attachment_replace_colour", F_SkeletonAttachmentReplaceColour},
    {"skeleton_attachment_replace_color", F_SkeletonAttachmentReplaceColour},
    {"skeleton_attachment_destroy", F_SkeletonAttachmentDestroy},
    {"skeleton_attachment_exists", F_SkeletonAttachmentExists},
    {"skeleton_collision_draw_set", F_SkeletonCollisionDrawSet},
    {"skeleton_bone_data_get", F_SkeletonBoneDataGet},
    {"skeleton_bone_data_set", F_SkeletonBoneDataSet},
    {"skeleton_bone_state_get", F_SkeletonBoneStateGet},
    {"skeleton_bone_state_set", F_SkeletonBoneStateSet},
    {"draw_skeleton", F_DrawSkeleton},
    {"draw_skeleton_time", F_DrawSkeletonTime},
    {"draw_skeleton_instance", F_DrawSkeletonInstance},
    {"draw_skeleton_collision", F_DrawSkeletonCollision},
    {"draw_enable_skeleton_blendmodes", F_DrawEnableSkeletonBlendmodes},
    {"draw_get_enable_skeleton_blendmodes", F_DrawGetEnableSkeletonBlendmodes},
    {"skeleton_animation_list", F_SkeletonAnimationList},
    {"skeleton_skin_list", F_SkeletonSkinList},
    {"skeleton_bone_list", F_SkeletonBoneList},
    {"skeleton_slot_list", F_SkeletonSlotList},
    {"skeleton_slot_data", F_SkeletonSlotData},
    {"skeleton_slot_data_instance", F_SkeletonSlotDataInstance},
    {"skeleton_slot_colour_set", F_SkeletonSlotColourSet},
    {"skeleton_slot_color_set", F_SkeletonSlotColourSet},
    {"skeleton_slot_colour_get", F_SkeletonSlotColourGet},
    {"skeleton_slot_color_get", F_SkeletonSlotColourGet},
    {"skeleton_slot_alpha_get", F_SkeletonSlotAlphaGet},
    {"skeleton_animation_get_frame", F_SkeletonAnimationGetFrame},
    {"skeleton_animation_set_frame", F_SkeletonAnimationSetFrame},
    {"skeleton_animation_is_looping", F_SkeletonAnimationIsLooping},
    {"skeleton_animation_is_finished", F_SkeletonAnimationIsFinished},
    {"skeleton_animation_get_position", F_SkeletonAnimationGetPosition},
    {"skeleton_animation_set_position", F_SkeletonAnimationSetPosition},
    {"skeleton_animation_get_event_frames", F_SkeletonAnimationGetEventFrames},
    {"skeleton_get_minmax", F_SkeletonGetMinmax},
    {"skeleton_get_num_bounds", F_SkeletonGetNumBounds},
    {"skeleton_get_bounds", F_SkeletonGetBounds},
    {"skeleton_find_slot", F_SkeletonFindSlot},
};

}  // namespace

// Makes the table's names available to scripts. The list handlers additionally need the
// g_SkeletonDS hooks, which are not set here.
void Skeleton_ProvideBuiltins() { Builtin_Provide(kFunctionSkeletonImpls); }
