// The builtin variables' rows (getters and setters of x, y, room, view...):
// the instance rows first (ids from 0), then the global rows starting with
// the arguments, registered in id order into the VM's table. They read and
// write the state of nearly every subsystem, so they live at the top, where
// start-up builds the table with them.
#include "run/Variable_BuiltInRows.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <limits>
#include <utility>

#include "core/Args.h"
#include "core/Console.h"
#include "core/DateTime.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"
#include "core/ValueText.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_View.h"
#include "graphics/Graphics_Window.h"
#include "input/IO_Variables.h"
#include "sprite/Instance_Collision.h"
#include "linux/Support_FileM.h"
#include "particles/Physics_Variables.h"
#include "core/Timing.h"
#include "room/Room_Class.h"
#include "room/Room_Layers.h"
#include "room/Room_Main.h"
#include "game/Event.h"
#include "game/Run_Event.h"
#include "game/Run_Main.h"
#include "game/Runner_Form.h"
#include "sprite/Background_Class.h"
#include "sprite/Background_Main.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"
#include "vm/Variable_BuiltIn.h"
#include "instance/Instance.h"
#include "instance/Instance_Services.h"
#include "instance/Variable_Target.h"
#include "vm/VM_Exec.h"
#include "vm/Variable_Access.h"

namespace {

// Kind tags for script references. RValue_InitRef pairs one of them with an index, so a script
// that reads sprite_index gets a sprite reference, not a bare number. The tags for maps, rooms and
// surfaces are declared further down, beside the rows that use them.
constexpr int32_t kRefObject = 0x1000000;
constexpr int32_t kRefSprite = 0x1000001;
constexpr int32_t kRefPath = 0x1000005;
constexpr int32_t kRefInstance = 0x4000001;

// A real is read straight from the value, which spares the common case a call; other kinds go
// through the general conversion.
inline double ToReal(const RValue* v) { return v->Kind() == VALUE_REAL ? v->val : RValue_ToReal(v); }
// Returns true so that a getter can end with it in one statement. In these rows false is kept for
// a failed access, returned after Error_Raise, for example by argument and room_speed.
inline bool Real(RValue* out, double d) {
    RValue_InitReal(out, d);
    return true;
}
// Truth values reach scripts as the reals 1 and 0. A masked flag word can be passed as it is,
// since a nonzero result becomes true whichever bit was tested.
inline bool Bool(RValue* out, bool b) { return Real(out, b ? 1.0 : 0.0); }
// Takes a typed reference or a plain number, so sprite_index = other.sprite_index and sprite_index
// = 4 both work. A reference gives its index directly. A number is rounded to the nearest integer,
// with halves going to the even one in the default rounding mode: 2.5 gives 2 and 3.5 gives 4.
inline int32_t AsIndex(const RValue* v) {
    if (v->Kind() == VALUE_REF) return RValue_RefIndex(v);
    return (int32_t)std::lrint(ToReal(v));
}
// Truth test of the solid and persistent rows: the value is rounded first, so 0.5 becomes 0 and is
// false, while 0.6 becomes 1 and is true. Negative numbers such as -1 are true here, unlike in the
// rows that test for a rounded value above 0.
inline bool RoundfNonZero(const RValue* v) { return std::lrint((float)ToReal(v)) != 0; }

// Where the VM's direct road reads or stores a float field of the record.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define FIELD_AT(field) ((int32_t)offsetof(CInstance, field))

// A float field read as a real and written as a float (the VM's direct road
// reads and stores the field itself: see FLOAT_DIRECT).
#define FLOAT_ROW(fn, field)                                                                        \
    bool Get_##fn(CInstance* i, int32_t, RValue* out) { return Real(out, i->field); }             \
    bool Set_##fn(CInstance* i, int32_t, RValue* v) {                                              \
        i->field = (float)ToReal(v);                                                                \
        return true;                                                                                \
    }
// The four slots are read offset, read function, write offset and write function; -1 and nullptr
// mark a slot as not used. Here both offsets are given, so the direct road loads and stores the
// field without a call. The field has to be a float, and storing it has to be the whole effect of
// the write.
#define FLOAT_DIRECT(field) BuiltinVarDirect{FIELD_AT(field), nullptr, FIELD_AT(field), nullptr}

// A row whose setter's work for a real is WriteReal_<fn> (the VM's direct
// road calls that with a real; the setter converts any value first).
#define SET_FROM_REAL(fn)                                                                           \
    bool Set_##fn(CInstance* i, int32_t, RValue* v) {                                              \
        WriteReal_##fn(i, ToReal(v));                                                               \
        return true;                                                                                \
    }
// A float field read as a real, with a setter of its own.
#define FIELD_SET_DIRECT(fn, field) BuiltinVarDirect{FIELD_AT(field), nullptr, -1, WriteReal_##fn}

// These fields are plain stores: nothing else on the instance is updated when a script writes
// them. If a field here ever needs a side effect, it must move to SET_FROM_REAL and
// FIELD_SET_DIRECT, because with FLOAT_DIRECT the VM stores the field and never calls the setter.
FLOAT_ROW(xprevious, i_xprevious)
FLOAT_ROW(yprevious, i_yprevious)
FLOAT_ROW(xstart, i_xstart)
FLOAT_ROW(ystart, i_ystart)
FLOAT_ROW(gravity_direction, i_gravitydir)
FLOAT_ROW(image_speed, i_imagespeed)

bool Get_x(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_x); }
// Position changes go through SetPosition with the other coordinate passed unchanged, not by a
// store to i_x. A script that sets x = 5 and then y = 7 therefore makes two calls, first with (5,
// old y) and then with (5, 7). Registering x with a direct write offset would bypass that method.
void WriteReal_x(CInstance* i, double v) { i->SetPosition((float)v, i->i_y); }
SET_FROM_REAL(x)
bool Get_y(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_y); }
void WriteReal_y(CInstance* i, double v) { i->SetPosition(i->i_x, (float)v); }
SET_FROM_REAL(y)
bool Get_hspeed(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_hspeed); }
// The speed and direction rows read their own field but write through an instance method, so the
// direct road may load these fields and must not store them. That is why they are registered with
// a write function and a write offset of -1.
void WriteReal_hspeed(CInstance* i, double v) { i->SetHSpeed((float)v); }
SET_FROM_REAL(hspeed)
bool Get_vspeed(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_vspeed); }
void WriteReal_vspeed(CInstance* i, double v) { i->SetVSpeed((float)v); }
SET_FROM_REAL(vspeed)
bool Get_direction(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_direction); }
// Direction and speed are handed over as doubles, so the narrowing to the float fields is left to
// the instance methods; hspeed and vspeed are narrowed here.
void WriteReal_direction(CInstance* i, double v) { i->SetDirection(v); }
SET_FROM_REAL(direction)
bool Get_speed(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_speed); }
void WriteReal_speed(CInstance* i, double v) { i->SetSpeed(v); }
SET_FROM_REAL(speed)
// Friction and gravity are stored as they are; the write is noted, since a
// room's motion walk is passed over only while no motion field can be set.
bool Get_friction(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_friction); }
void WriteReal_friction(CInstance* i, double v) {
    i->i_friction = (float)v;
    Instance_NoteMotionWrite();
}
SET_FROM_REAL(friction)
bool Get_gravity(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_gravity); }
void WriteReal_gravity(CInstance* i, double v) {
    i->i_gravity = (float)v;
    Instance_NoteMotionWrite();
}
SET_FROM_REAL(gravity)
bool Get_in_collision_tree(CInstance* i, int32_t, RValue* o) { return Bool(o, i->m_Instflags & INSTFLAG_IN_TREE); }
bool Get_object_index(CInstance* i, int32_t, RValue* o) {
    RValue_InitRef(o, kRefObject, i->i_objectindex);
    return true;
}
// An instance reads its own id as a typed reference. A record whose class name is exactly "Object"
// reads the plain real -1 instead. The class name may be null, so it is tested before strcmp.
bool Get_id(CInstance* i, int32_t, RValue* o) {
    if (i->m_className && std::strcmp(i->m_className, "Object") == 0) return Real(o, -1);
    RValue_InitRef(o, kRefInstance, i->i_id);
    return true;
}
// An alarm index out of range falls back to alarm 0 and raises no error, so alarm[-1] reads and
// writes the same slot as alarm[0]. Both alarm accessors go through this, which keeps GetAlarm and
// SetAlarm within their range.
inline int32_t AlarmIndex(int32_t index) { return (index >= 0 && index < kInstanceAlarmCount) ? index : 0; }
bool Get_alarm(CInstance* i, int32_t index, RValue* o) { return Real(o, i->GetAlarm(AlarmIndex(index))); }
bool Set_alarm(CInstance* i, int32_t index, RValue* v) {
    // Alarm counts are cut towards zero, not rounded as most integer rows are: 2.9 sets 2, and
    // -0.5 sets 0.
    i->SetAlarm(AlarmIndex(index), (int32_t)std::trunc(ToReal(v)));
    return true;
}
bool Get_solid(CInstance* i, int32_t, RValue* o) { return Bool(o, i->m_Instflags & INSTFLAG_SOLID); }
// Turning solid on marks the instance as changed. Turning it off can also take the instance out of
// the collision tree, but only when the tree is not holding all instances and the object has
// neither the collision pair nor the collision target flag. With either flag the instance must
// stay in the tree, since being solid was not its only reason to be there.
bool Set_solid(CInstance* i, int32_t, RValue* v) {
    if (RoundfNonZero(v)) {
        i->m_Instflags |= INSTFLAG_SOLID;
        i->MarkChanged();
    } else {
        i->m_Instflags &= ~INSTFLAG_SOLID;
        // The object's flags come through a service hook. With no object or no hook they count as
        // 0, so the instance is treated as having no collision events of its own.
        uint32_t of = (i->object && g_InstanceServices.objectFlags) ? g_InstanceServices.objectFlags(i->object) : 0;
        if (!g_CollisionAllInTree && !(of & (OBJFLAGDEF_COLLISION_PAIR | OBJFLAGDEF_COLLISION_TARGET)) &&
            g_InstanceServices.collisionRemoveInstance)
            g_InstanceServices.collisionRemoveInstance(i);
    }
    return true;
}
// Visibility is one bit of the flag word, not a float field, so there is no offset the direct road
// could load. This function and WriteReal_visible stand in for the offsets in the table, and the
// ordinary getter and setter call the same pair, which keeps both roads in agreement.
double ReadReal_visible(CInstance* i) { return (i->m_Instflags & INSTFLAG_VISIBLE) ? 1.0 : 0.0; }
bool Get_visible(CInstance* i, int32_t, RValue* o) { return Real(o, ReadReal_visible(i)); }
void WriteReal_visible(CInstance* i, double v) {
    // Same rounding rule as RoundfNonZero, written out because the value has already become a
    // double: 0.5 hides the instance and -1 shows it.
    if (std::lrint((float)v) != 0) i->m_Instflags |= INSTFLAG_VISIBLE;
    else i->m_Instflags &= ~INSTFLAG_VISIBLE;
}
SET_FROM_REAL(visible)
bool Get_managed(CInstance* i, int32_t, RValue* o) { return Bool(o, i->m_Instflags & INSTFLAG_MANAGED); }
bool Get_persistent(CInstance* i, int32_t, RValue* o) { return Bool(o, i->m_Instflags & INSTFLAG_PERSISTENT); }
bool Set_persistent(CInstance* i, int32_t, RValue* v) {
    if (RoundfNonZero(v)) i->m_Instflags |= INSTFLAG_PERSISTENT;
    else i->m_Instflags &= ~INSTFLAG_PERSISTENT;
    return true;
}
bool Get_depth(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_depth); }
// The new depth is narrowed to float before it is compared. Compared as a double, 0.1 would differ
// from the stored float 0.1 each time, and a script that assigns the same depth every step would
// queue the instance every step. A real change is stored at once, so a read sees it immediately,
// while the follow-up work waits in the deferred list.
void WriteReal_depth(CInstance* i, double v) {
    float d = (float)v;
    if (d != i->i_depth) {
        i->i_depth = d;
        g_DeferredDepthChanges.AddOnce(i);
    }
}
SET_FROM_REAL(depth)
bool Get_sprite_index(CInstance* i, int32_t, RValue* o) {
    RValue_InitRef(o, kRefSprite, i->i_spriteindex);
    return true;
}
// Has no WriteReal form, because a sprite may arrive as a reference and the direct write road
// handles only reals. The same holds for mask_index.
bool Set_sprite_index(CInstance* i, int32_t, RValue* v) {
    i->SetSpriteIndex(AsIndex(v));
    return true;
}
// The frame is read through GetImageIndex and not from a field, so the direct road calls this
// function where the scale and angle rows load an offset.
double ReadReal_image_index(CInstance* i) { return i->GetImageIndex(); }
bool Get_image_index(CInstance* i, int32_t, RValue* o) { return Real(o, ReadReal_image_index(i)); }
void WriteReal_image_index(CInstance* i, double v) { i->SetImageIndex((float)v); }
SET_FROM_REAL(image_index)
bool Get_image_number(CInstance* i, int32_t, RValue* o) { return Real(o, i->GetImageNumber()); }
bool Get_image_xscale(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_imagescalex); }
void WriteReal_image_xscale(CInstance* i, double v) { i->SetImageScaleX(v); }
SET_FROM_REAL(image_xscale)
bool Get_image_yscale(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_imagescaley); }
void WriteReal_image_yscale(CInstance* i, double v) { i->SetImageScaleY(v); }
SET_FROM_REAL(image_yscale)
bool Get_image_angle(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_imageangle); }
void WriteReal_image_angle(CInstance* i, double v) { i->SetImageAngle(v); }
SET_FROM_REAL(image_angle)
bool Get_image_alpha(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_imagealpha); }
void WriteReal_image_alpha(CInstance* i, double v) { i->SetImageAlpha(v); }
SET_FROM_REAL(image_alpha)
double ReadReal_image_blend(CInstance* i) { return i->i_imageblend; }
bool Get_image_blend(CInstance* i, int32_t, RValue* o) { return Real(o, ReadReal_image_blend(i)); }
// The colour is converted as an unsigned 32-bit value from the script value itself, which a
// WriteReal function would not receive. The table therefore gives image_blend a direct read but no
// direct write, and assignments come through here.
bool Set_image_blend(CInstance* i, int32_t, RValue* v) {
    i->SetImageBlend(Arg_GetUInt32(v, 0));
    return true;
}
bool Get_mask_index(CInstance* i, int32_t, RValue* o) {
    RValue_InitRef(o, kRefSprite, i->i_maskindex);
    return true;
}
bool Set_mask_index(CInstance* i, int32_t, RValue* v) {
    i->SetMaskIndex(AsIndex(v));
    return true;
}
// Path and timeline state lives in a separate record that an instance may not have. Getters test
// pPath and answer with a default, such as index -1, position 0 or scale 1, so a read never needs
// the record. Setters fetch it with PathTimeline() and use the result at once, so that call must
// give a record even where pPath is still null.
bool Get_path_index(CInstance* i, int32_t, RValue* o) {
    RValue_InitRef(o, kRefPath, i->pPath ? i->pPath->i_pathindex : -1);
    return true;
}
bool Get_path_position(CInstance* i, int32_t, RValue* o) { return Real(o, i->pPath ? i->pPath->i_pathposition : 0); }
bool Set_path_position(CInstance* i, int32_t, RValue* v) {
    i->SetPathPosition(ToReal(v));
    return true;
}
bool Get_path_speed(CInstance* i, int32_t, RValue* o) { return Real(o, i->pPath ? i->pPath->i_pathspeed : 0); }
bool Set_path_speed(CInstance* i, int32_t, RValue* v) {
    i->PathTimeline()->i_pathspeed = (float)ToReal(v);
    return true;
}
// With no path record the scale reads 1, not 0, the neutral value for a factor.
bool Get_path_scale(CInstance* i, int32_t, RValue* o) { return Real(o, i->pPath ? i->pPath->i_pathscale : 1); }
bool Set_path_scale(CInstance* i, int32_t, RValue* v) {
    i->PathTimeline()->i_pathscale = (float)ToReal(v);
    return true;
}
// Bounding box: recomputed first when out of date.
inline float BBox(CInstance* i, int side) {
    if (i->m_Instflags & INSTFLAG_BBOX_DIRTY) Compute_BoundingBox(i, true);
    return i->i_bbox[side];
}
// The box array is ordered left, top, right, bottom, so right is side 2 and top is side 1. These
// readers go through BBox and are never replaced by a field offset in the table, since a direct
// load would skip the dirty test and could return the box from before the last move.
double ReadReal_bbox_left(CInstance* i) { return BBox(i, 0); }
double ReadReal_bbox_right(CInstance* i) { return BBox(i, 2); }
double ReadReal_bbox_top(CInstance* i) { return BBox(i, 1); }
double ReadReal_bbox_bottom(CInstance* i) { return BBox(i, 3); }
bool Get_bbox_left(CInstance* i, int32_t, RValue* o) { return Real(o, ReadReal_bbox_left(i)); }
bool Get_bbox_right(CInstance* i, int32_t, RValue* o) { return Real(o, ReadReal_bbox_right(i)); }
bool Get_bbox_top(CInstance* i, int32_t, RValue* o) { return Real(o, ReadReal_bbox_top(i)); }
bool Get_bbox_bottom(CInstance* i, int32_t, RValue* o) { return Real(o, ReadReal_bbox_bottom(i)); }

// An older view of image_index and image_speed combined: -1 means the instance is animating, and
// another value is the frame it is held on.
bool Get_image_single(CInstance* i, int32_t, RValue* o) {
    return Real(o, i->i_imagespeed != 0 ? -1.0 : (double)i->GetImageIndex());
}
// A negative value starts the animation at speed 1 and leaves the frame alone. Zero or more picks
// that frame and stops the animation: after image_single = 3, image_index has been set to 3,
// image_speed is 0, and the getter answers with the frame because the speed is zero.
bool Set_image_single(CInstance* i, int32_t, RValue* v) {
    double d = ToReal(v);
    if (d < 0) {
        i->i_imagespeed = 1;
    } else {
        i->SetImageIndex((float)d);
        i->i_imagespeed = 0;
    }
    return true;
}
// Sprite_Exists is asked before Sprite_Data, so an index of -1 or of a deleted sprite yields null
// and the four size rows read 0.
inline CSprite* SpriteOf(CInstance* i) { return Sprite_Exists(i->i_spriteindex) ? Sprite_Data(i->i_spriteindex) : nullptr; }
// The size is scaled and keeps the sign of the scale: a sprite 32 wide with image_xscale -2 reads
// -64. Code that needs a length must take the absolute value. Height and the two offsets work the
// same way.
bool Get_sprite_width(CInstance* i, int32_t, RValue* o) {
    CSprite* s = SpriteOf(i);
    return Real(o, s ? s->m_width * (double)i->i_imagescalex : 0.0);
}
bool Get_sprite_height(CInstance* i, int32_t, RValue* o) {
    CSprite* s = SpriteOf(i);
    return Real(o, s ? s->m_height * (double)i->i_imagescaley : 0.0);
}
bool Get_sprite_xoffset(CInstance* i, int32_t, RValue* o) {
    CSprite* s = SpriteOf(i);
    return Real(o, s ? s->m_originX * (double)i->i_imagescalex : 0.0);
}
bool Get_sprite_yoffset(CInstance* i, int32_t, RValue* o) {
    CSprite* s = SpriteOf(i);
    return Real(o, s ? s->m_originY * (double)i->i_imagescaley : 0.0);
}

bool Get_path_positionprevious(CInstance* i, int32_t, RValue* o) {
    return Real(o, i->pPath ? i->pPath->i_pathpositionprevious : 0);
}
bool Set_path_positionprevious(CInstance* i, int32_t, RValue* v) {
    i->SetPathPositionPrevious(ToReal(v));
    return true;
}
bool Get_path_orientation(CInstance* i, int32_t, RValue* o) {
    return Real(o, i->pPath ? i->pPath->i_pathorientation : 0);
}
bool Set_path_orientation(CInstance* i, int32_t, RValue* v) {
    i->PathTimeline()->i_pathorientation = (float)ToReal(v);
    return true;
}
bool Get_path_endaction(CInstance* i, int32_t, RValue* o) { return Real(o, i->pPath ? i->pPath->i_pathend : 0); }
// The end action is kept as an integer, rounded to the nearest, while the speed, scale and
// orientation beside it are stored as floats.
bool Set_path_endaction(CInstance* i, int32_t, RValue* v) {
    i->PathTimeline()->i_pathend = (int32_t)std::lrint((float)ToReal(v));
    return true;
}
bool Get_timeline_index(CInstance* i, int32_t, RValue* o) {
    return Real(o, i->pPath ? i->pPath->i_timelineindex : -1);
}
// Timeline values share the record used for paths, so setting a timeline on an instance that
// follows no path still goes through PathTimeline().
bool Set_timeline_index(CInstance* i, int32_t, RValue* v) {
    i->PathTimeline()->i_timelineindex = (int32_t)std::lrint((float)ToReal(v));
    return true;
}
bool Get_timeline_position(CInstance* i, int32_t, RValue* o) {
    return Real(o, i->pPath ? i->pPath->i_timelineposition : -1);
}
bool Set_timeline_position(CInstance* i, int32_t, RValue* v) {
    i->PathTimeline()->i_timelineposition = (float)ToReal(v);
    return true;
}
bool Get_timeline_speed(CInstance* i, int32_t, RValue* o) {
    return Real(o, i->pPath ? i->pPath->i_timelinespeed : -1);
}
bool Set_timeline_speed(CInstance* i, int32_t, RValue* v) {
    i->PathTimeline()->i_timelinespeed = (float)ToReal(v);
    return true;
}
// Running and looping are bits in the instance's flag word and not in the path record, so they can
// be read and set when pPath is null.
bool Get_timeline_running(CInstance* i, int32_t, RValue* o) {
    return Bool(o, i->m_Instflags & INSTFLAG_TIMELINE_RUNNING);
}
bool Set_timeline_running(CInstance* i, int32_t, RValue* v) {
    // Only a value that rounds above 0 switches the timeline on: 0.5 rounds to 0 and -1 is
    // negative, so both switch it off. This differs from visible and solid, where -1 counts as
    // true. timeline_loop follows the same rule.
    if (std::lrint(ToReal(v)) > 0) i->m_Instflags |= INSTFLAG_TIMELINE_RUNNING;
    else i->m_Instflags &= ~INSTFLAG_TIMELINE_RUNNING;
    return true;
}
bool Get_timeline_loop(CInstance* i, int32_t, RValue* o) { return Bool(o, i->m_Instflags & INSTFLAG_TIMELINE_LOOP); }
bool Set_timeline_loop(CInstance* i, int32_t, RValue* v) {
    if (std::lrint(ToReal(v)) > 0) i->m_Instflags |= INSTFLAG_TIMELINE_LOOP;
    else i->m_Instflags &= ~INSTFLAG_TIMELINE_LOOP;
    return true;
}

// async_load and event_data hand out a reference to whichever map the matching global names at the
// moment of the read. The instance plays no part, so all instances see the same map during an
// event.
constexpr int32_t kRefDsMap = 0x2000002;
bool Get_async_load(CInstance*, int32_t, RValue* o) {
    RValue_InitRef(o, kRefDsMap, g_AsyncLoadMap);
    return true;
}
bool Get_event_data(CInstance*, int32_t, RValue* o) {
    RValue_InitRef(o, kRefDsMap, g_EventDataMap);
    return true;
}
bool Get_display_aa(CInstance*, int32_t, RValue* o) { return Real(o, 0); }
bool Get_delta_time(CInstance*, int32_t, RValue* o) { return Real(o, (double)g_StepDelta); }
bool Get_webgl_enabled(CInstance*, int32_t, RValue* o) { return Real(o, 1); }
// Gives the layer id only when the instance is on a layer, a room is current, and the id still
// finds a layer there that is not dynamic. In all other cases it reads -1, so a stale id in
// i->layer is not shown to scripts.
bool Get_layer(CInstance* i, int32_t, RValue* o) {
    if ((i->m_Instflags & INSTFLAG_ON_LAYER) && g_CurrentRoom) {
        CLayer* l = CLayerManager::GetLayerFromID(g_CurrentRoom, i->layer);
        if (l && !l->m_dynamic) return Real(o, i->layer);
    }
    return Real(o, -1);
}
// Order matters: the instance is taken off its present layer while i->layer still holds the old
// id, then the new id is stored, and then it is added to the new layer. An id that finds no layer
// leaves the instance removed and not added again, and the getter then answers -1. With no current
// room only the id is stored. Fractions are cut, so 3.9 means layer 3.
bool Set_layer(CInstance* i, int32_t, RValue* v) {
    int32_t id = (int32_t)ToReal(v);
    if (g_CurrentRoom) CLayerManager::RemoveInstance(g_CurrentRoom, i);
    i->layer = id;
    if (g_CurrentRoom) {
        if (CLayer* l = CLayerManager::GetLayerFromID(g_CurrentRoom, id))
            CLayerManager::AddInstanceToLayer(g_CurrentRoom, l, i);
    }
    return true;
}
// An instance without a sequence reads undefined, so a script can test for it and never receives a
// null object.
bool Get_sequence_instance(CInstance* i, int32_t, RValue* o) {
    if (!i->sequenceInstance) {
        RValue_InitUndefined(o);
        return true;
    }
    RValue_InitObject(o, i->sequenceInstance);
    return true;
}

bool Get_in_sequence(CInstance* i, int32_t, RValue* o) { return Bool(o, i->m_Instflags & INSTFLAG_IN_SEQUENCE); }
bool Get_drawn_by_sequence(CInstance* i, int32_t, RValue* o) {
    return Bool(o, i->m_Instflags & INSTFLAG_DRAWN_BY_SEQUENCE);
}
bool Set_drawn_by_sequence(CInstance* i, int32_t, RValue* v) {
    if (Arg_GetBool(v, 0)) i->m_Instflags |= INSTFLAG_DRAWN_BY_SEQUENCE;
    else i->m_Instflags &= ~INSTFLAG_DRAWN_BY_SEQUENCE;
    return true;
}

// Global rows.
bool Get_argument_relative(CInstance*, int32_t, RValue* o) { return Real(o, 0); }
// For argument[n] the array index is the argument number. A number outside the passed arguments,
// or a read while there is no argument array, raises an error and returns false with the output
// left unset, so the caller must not use it in that case.
bool Get_argument(CInstance*, int32_t index, RValue* o) {
    RValue* const args = VM_CurrentArgs();
    if (index < 0 || index >= VM_CurrentArgCount() || !args) {
        Error_Raise("illegal access of argument, argument is not provided to script");
        return false;
    }
    RValue_Copy(o, &args[index]);
    return true;
}
// Writes into the current argument array itself. Since argument[0] and argument0 index the same
// array, a value set through one name is read back through the other.
bool Set_argument(CInstance*, int32_t index, RValue* v) {
    RValue* const args = VM_CurrentArgs();
    if (index < 0 || index >= VM_CurrentArgCount() || !args) {
        Error_Raise("illegal access of argument, argument is not provided to script");
        return false;
    }
    RValue_Assign(&args[index], v);
    return true;
}
// The argument number is a template parameter because a getter receives one index, and here that
// index is the subscript behind the name. For argument3[2], K is 3 and index is 2, whereas for
// argument[2] the index is the argument number itself.
template <int K>
bool Get_argumentK(CInstance* self, int32_t index, RValue* o) {
    RValue* const args = VM_CurrentArgs();
    // The test is for a count at or below K: with two arguments passed, argument1 exists because 2
    // is more than 1, and argument2 does not.
    if (VM_CurrentArgCount() <= K || !args) {
        // Not passed: undefined, as optional arguments expect.
        RValue_InitUndefined(o);
        return true;
    }
    return RValue_GetIndexed(o, &args[K], self, index, false, false);
}
// Writing an argument that was not passed is an error although reading it gives undefined, because
// there is no slot in the array to hold the value.
template <int K>
bool Set_argumentK(CInstance* self, int32_t index, RValue* v) {
    RValue* const args = VM_CurrentArgs();
    if (VM_CurrentArgCount() <= K || !args) {
        Error_Raise("illegal access of argument, argument is not provided to script");
        return false;
    }
    RValue_SetIndexed(&args[K], v, self, index);
    return true;
}
bool Get_argument_count(CInstance*, int32_t, RValue* o) { return Real(o, VM_CurrentArgCount()); }
// A pointer with all bits set, so it can be told apart from pointer_null, which is a real null.
bool Get_pointer_invalid(CInstance*, int32_t, RValue* o) {
    RValue_InitPtr(o, reinterpret_cast<void*>(intptr_t(-1)));
    return true;
}
bool Get_pointer_null(CInstance*, int32_t, RValue* o) {
    RValue_InitPtr(o, nullptr);
    return true;
}
bool Get_undefined(CInstance*, int32_t, RValue* o) {
    RValue_InitUndefined(o);
    return true;
}
bool Get_NaN(CInstance*, int32_t, RValue* o) { return Real(o, std::numeric_limits<double>::quiet_NaN()); }
bool Get_infinity(CInstance*, int32_t, RValue* o) { return Real(o, std::numeric_limits<double>::infinity()); }

// The test is inverted: debug_mode reads 1 when the lowest bit of the header's info flags is
// clear, and 0 when it is set.
bool Get_debug_mode(CInstance*, int32_t, RValue* o) { return Real(o, (g_GameForm.header.infoFlags & 1) ? 0 : 1); }

// Room, game and folders.
constexpr int32_t kRefRoom = 0x1000003;
constexpr int32_t kRefSurface = 0x8000004;
bool Get_room(CInstance*, int32_t, RValue* o) {
    RValue_InitRef(o, kRefRoom, g_CurrentRoomIndex);
    return true;
}
// Assigning room is a request passed to Command_GotoRoom. The row does not write
// g_CurrentRoomIndex, which the getter reads, so changing the room stays with the room code.
bool Set_room(CInstance*, int32_t, RValue* v) {
    Command_GotoRoom(Arg_GetInt32(v, 0));
    return true;
}
bool Get_room_first(CInstance*, int32_t, RValue* o) {
    RValue_InitRef(o, kRefRoom, Room_First());
    return true;
}
bool Get_room_last(CInstance*, int32_t, RValue* o) {
    RValue_InitRef(o, kRefRoom, Room_Last());
    return true;
}
bool Get_transition_kind(CInstance*, int32_t, RValue* o) { return Real(o, g_RunState.transitionKind); }
bool Set_transition_kind(CInstance*, int32_t, RValue* v) {
    g_RunState.transitionKind = (int32_t)std::lrint(ToReal(v));
    g_pConsole->Output("BUG: Room transitions don't function well - setting to 0 - look at Variable_BuiltIn "
                       "SV_TransitionKind() .\n");
    g_RunState.transitionKind = 0;
    return true;
}
bool Get_transition_steps(CInstance*, int32_t, RValue* o) { return Real(o, 0); }
// The write is accepted and dropped and the row reads 0, so a script that assigns transition_steps
// runs on without an error.
bool Set_transition_steps(CInstance*, int32_t, RValue*) { return true; }
bool Get_score(CInstance*, int32_t, RValue* o) { return Real(o, g_RunState.score); }
bool Set_score(CInstance*, int32_t, RValue* v) {
    g_RunState.score = (int32_t)std::lrint(ToReal(v));
    return true;
}
bool Get_lives(CInstance*, int32_t, RValue* o) { return Real(o, g_RunState.lives); }
// Event 6 of ev_other runs only when the count crosses from above 0 to below 1. Going from 1 to 0
// fires it, while going on from 0 to -1 does not, so it is not repeated on each further loss. The
// new count is stored before the event runs, so handlers read it and may set lives again
// themselves.
bool Set_lives(CInstance*, int32_t, RValue* v) {
    const int32_t old = g_RunState.lives;
    g_RunState.lives = (int32_t)std::lrint(ToReal(v));
    if (old > 0 && g_RunState.lives < 1) PerformEventAll(ev_other, 6);
    return true;
}
bool Get_health(CInstance*, int32_t, RValue* o) { return Real(o, g_RunState.health); }
// Works like lives with event 9, but health is not rounded, so the crossing is exact: going from
// 10 to 0.4 fires nothing, and going from 0.4 to 0 does. The old value has to be saved before the
// store, or the crossing could not be seen.
bool Set_health(CInstance*, int32_t, RValue* v) {
    const double old = g_RunState.health;
    g_RunState.health = ToReal(v);
    if (old > 0 && g_RunState.health <= 0) PerformEventAll(ev_other, 9);
    return true;
}
bool Get_game_id(CInstance*, int32_t, RValue* o) { return Real(o, g_GameForm.header.gameId); }
// A null text becomes an empty string, so header fields and captions that were never set can be
// passed straight in.
bool String(RValue* o, const char* text) {
    RValue_InitString(o, text ? text : "");
    return true;
}
// Makes sure a folder ends in a separator, so scripts can append a file name directly: "/opt/game"
// becomes "/opt/game/". A path that already ends in a slash or backslash is left alone, and a null
// or empty one comes out as "/".
bool Folder(RValue* o, const char* text) {
    std::string t = text ? text : "";
    if (t.empty() || (t.back() != '/' && t.back() != '\\')) t += '/';
    return String(o, t.c_str());
}
bool Get_game_display_name(CInstance*, int32_t, RValue* o) { return String(o, g_GameForm.header.displayName); }
bool Get_game_project_name(CInstance*, int32_t, RValue* o) { return String(o, g_GameForm.header.projectName); }
bool Get_game_save_id(CInstance*, int32_t, RValue* o) { return Folder(o, Platform_GetSavePrefix()); }
bool Get_working_directory(CInstance*, int32_t, RValue* o) { return Folder(o, LoadSave_GetWorkingDirectory()); }
// The host's temporary folder (made at start-up) and cache folder (made on
// first use); undefined when there is none.
bool Get_temp_directory(CInstance*, int32_t, RValue* o) {
    const char* dir = Platform_GetTempDirectory();
    if (!dir) {
        RValue_InitUndefined(o);
        return true;
    }
    return String(o, dir);
}
bool Get_cache_directory(CInstance*, int32_t, RValue* o) {
    const char* dir = Platform_GetCacheDirectory();
    if (!dir) {
        RValue_InitUndefined(o);
        return true;
    }
    return String(o, dir);
}
// Finds the folder of the running executable through the proc link. For "/opt/game/runner" the
// last slash is at position 9, so the first 10 characters, "/opt/game/", are kept.
bool Get_program_directory(CInstance*, int32_t, RValue* o) {
    char buf[4096];
    // readlink does not end the text with a zero and returns the length or -1, so the string is
    // built from the length. On failure it is empty, and Folder turns that into "/".
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string t = n > 0 ? std::string(buf, (size_t)n) : std::string();
    size_t slash = t.find_last_of('/');
    t = slash == std::string::npos ? std::string() : t.substr(0, slash + 1);
    return Folder(o, t.c_str());
}
// Counts the active list of the current room; -1 tells that there is no room, as opposed to a room
// with no instances.
bool Get_instance_count(CInstance*, int32_t, RValue* o) {
    return Real(o, g_CurrentRoom ? g_CurrentRoom->activeList.count : -1);
}
// The active instances form a linked list, so entry n is reached by walking n links, and a script
// that loops over all of instance_id walks the list again for each entry. An index outside the
// list, or no room, reads -4. The id comes back as a plain real, not as the typed reference that
// id gives.
bool Get_instance_id(CInstance*, int32_t index, RValue* o) {
    if (!g_CurrentRoom || index < 0 || index >= g_CurrentRoom->activeList.count) return Real(o, -4);
    CInstance* it = g_CurrentRoom->activeList.first;
    for (int32_t k = 0; k < index && it; ++k) it = it->roomNext;
    return Real(o, it ? it->i_id : -4);
}
// Makes the getter and setter of one field of the current room. The expression and the store are
// pasted in where r is the room and d the new value as a double, so they must use those names.
// With no room the getter reads -1 and the setter does nothing but still succeeds.
#define ROOM_INT_ROW(fn, expr, store)                                          \
    bool Get_##fn(CInstance*, int32_t, RValue* o) {                            \
        CRoom* r = g_CurrentRoom;                                              \
        return Real(o, r ? (double)(expr) : -1.0);                             \
    }                                                                          \
    bool Set_##fn(CInstance*, int32_t, RValue* v) {                            \
        CRoom* r = g_CurrentRoom;                                              \
        double d = ToReal(v);                                                  \
        if (r) store;                                                          \
        return true;                                                           \
    }
// Sizes are rounded, so room_width = 640.6 stores 641. The yes/no rows below store true only for a
// value that rounds above 0, so -1 turns them off.
ROOM_INT_ROW(room_width, r->width, r->width = (int32_t)std::lrint(d))
ROOM_INT_ROW(room_height, r->height, r->height = (int32_t)std::lrint(d))
ROOM_INT_ROW(room_persistent, r->persistent ? 1 : 0, r->persistent = std::lrint(d) > 0)
ROOM_INT_ROW(background_color, r->colour, r->colour = (uint32_t)std::lrint(d))
ROOM_INT_ROW(background_showcolor, r->showColour ? 1 : 0, r->showColour = std::lrint(d) > 0)
ROOM_INT_ROW(view_enabled, r->viewsEnabled ? 1 : 0, r->viewsEnabled = std::lrint(d) > 0)
bool Get_room_caption(CInstance*, int32_t, RValue* o) {
    return String(o, g_CurrentRoom ? g_CurrentRoom->caption : "");
}
// The room owns its caption: the old text is freed and a duplicate of the new one is kept.
// Assigning something other than a string clears the caption, and a null caption then reads as an
// empty string. The score, lives and health captions behave differently and ignore such a value.
bool Set_room_caption(CInstance*, int32_t, RValue* v) {
    CRoom* r = g_CurrentRoom;
    if (!r) return true;
    KN_FREE(r->caption);
    r->caption = nullptr;
    if (v->Kind() == VALUE_STRING) r->caption = String_Duplicate(RValue_StringText(v));
    return true;
}
bool Get_room_speed(CInstance*, int32_t, RValue* o) {
    if (g_GameForm.version2 && g_GameSpeed > 0) return Real(o, g_GameSpeed);
    return Real(o, Run_TargetRate());
}
// Uses the same test as the getter to choose where the speed lives: the game-wide speed if that is
// in use, otherwise the current room. The two conditions must stay alike, or a script would not
// read back what it wrote. The game-wide speed keeps its fraction, so 59.94 stays 59.94, while the
// room stores a whole number. A refused value stores nothing and returns false.
bool Set_room_speed(CInstance*, int32_t, RValue* v) {
    double d = ToReal(v);
    if (std::lrint(d) < 1) {
        Error_Raise("Trying to set the room speed to a value <= 0.");
        return false;
    }
    if (g_GameForm.version2 && g_GameSpeed > 0) g_GameSpeed = d;
    else if (g_CurrentRoom) g_CurrentRoom->speed = (int32_t)d;
    return true;
}

// Legacy backgrounds and views: record i of the current room, 0 for any
// index outside 0..7.
inline RoomBackground* Bg(int32_t index) {
    if (!g_CurrentRoom) return nullptr;
    return g_CurrentRoom->backgrounds[(index >= 0 && index < 8) ? index : 0];
}
inline RoomView* View(int32_t index) {
    if (!g_CurrentRoom) return nullptr;
    return g_CurrentRoom->views[(index >= 0 && index < 8) ? index : 0];
}
// Makes the rows for one field of a background or view record. The first parameter is the lookup,
// Bg or View, and the array index picks the record, as in view_xview[3]. The last parameter is
// work to do after the store, and it runs only when a record was found. With no record the getter
// reads -1 and the write is dropped.
#define RECORD_ROW(rec, fn, expr, store, after)                                \
    bool Get_##fn(CInstance*, int32_t index, RValue* o) {                      \
        auto* r = rec(index);                                                  \
        return Real(o, r ? (double)(expr) : -1.0);                             \
    }                                                                          \
    bool Set_##fn(CInstance*, int32_t index, RValue* v) {                      \
        auto* r = rec(index);                                                  \
        double d = ToReal(v);                                                  \
        if (r) {                                                               \
            store;                                                             \
            after;                                                             \
        }                                                                      \
        return true;                                                           \
    }
// Store expressions for RECORD_ROW, which rely on the r and d it declares. Flags need a value that
// rounds above 0, integers are rounded to the nearest, and floats are only narrowed, so a view can
// sit at 10.25 but a port cannot.
#define BOOLSTORE(f) r->f = std::lrint(d) > 0
#define INTSTORE(f) r->f = (int32_t)std::lrint(d)
#define FLTSTORE(f) r->f = (float)d
RECORD_ROW(Bg, background_visible, r->visible ? 1 : 0, BOOLSTORE(visible), (void)0)
RECORD_ROW(Bg, background_foreground, r->foreground ? 1 : 0, BOOLSTORE(foreground), (void)0)
RECORD_ROW(Bg, background_index, r->index, INTSTORE(index), (void)0)
RECORD_ROW(Bg, background_x, r->x, FLTSTORE(x), (void)0)
RECORD_ROW(Bg, background_y, r->y, FLTSTORE(y), (void)0)
RECORD_ROW(Bg, background_htiled, r->htiled ? 1 : 0, BOOLSTORE(htiled), (void)0)
RECORD_ROW(Bg, background_vtiled, r->vtiled ? 1 : 0, BOOLSTORE(vtiled), (void)0)
RECORD_ROW(Bg, background_xscale, r->xscale, FLTSTORE(xscale), (void)0)
RECORD_ROW(Bg, background_yscale, r->yscale, FLTSTORE(yscale), (void)0)
RECORD_ROW(Bg, background_hspeed, r->hspeed, FLTSTORE(hspeed), (void)0)
RECORD_ROW(Bg, background_vspeed, r->vspeed, FLTSTORE(vspeed), (void)0)
RECORD_ROW(Bg, background_blend, (int32_t)r->blend, r->blend = (uint32_t)(int32_t)std::lrint(d), (void)0)
RECORD_ROW(Bg, background_alpha, r->alpha, FLTSTORE(alpha), (void)0)
bool Get_background_width(CInstance*, int32_t index, RValue* o) {
    // The layer may exist while its background does not, so both are checked before the data is
    // fetched. A missing one reads 0 here, not the -1 of the other background rows.
    RoomBackground* r = Bg(index);
    return Real(o, r && Background_Exists(r->index) ? Background_Data(r->index)->GetWidth() : 0);
}
bool Get_background_height(CInstance*, int32_t index, RValue* o) {
    RoomBackground* r = Bg(index);
    return Real(o, r && Background_Exists(r->index) ? Background_Data(r->index)->GetHeight() : 0);
}
// Passed as the follow-up for fields that place a view: its position, size, port and angle. Bounds
// worked out from the old values must be dropped after such a write. Visibility, borders, speeds
// and the followed object do not pass it. A new row that alters the geometry of a view needs it,
// or the old bounds would stay in use.
#define BOUNDS GR_ViewBounds_Invalidate()
RECORD_ROW(View, view_visible, r->visible ? 1 : 0, BOOLSTORE(visible), (void)0)
RECORD_ROW(View, view_xview, r->viewX, FLTSTORE(viewX), BOUNDS)
RECORD_ROW(View, view_yview, r->viewY, FLTSTORE(viewY), BOUNDS)
RECORD_ROW(View, view_wview, r->viewW, FLTSTORE(viewW), BOUNDS)
RECORD_ROW(View, view_hview, r->viewH, FLTSTORE(viewH), BOUNDS)
RECORD_ROW(View, view_xport, r->portX, INTSTORE(portX), BOUNDS)
RECORD_ROW(View, view_yport, r->portY, INTSTORE(portY), BOUNDS)
RECORD_ROW(View, view_wport, r->portW, INTSTORE(portW), BOUNDS)
RECORD_ROW(View, view_hport, r->portH, INTSTORE(portH), BOUNDS)
RECORD_ROW(View, view_angle, r->angle, FLTSTORE(angle), BOUNDS)
RECORD_ROW(View, view_hborder, r->hborder, INTSTORE(hborder), (void)0)
RECORD_ROW(View, view_vborder, r->vborder, INTSTORE(vborder), (void)0)
RECORD_ROW(View, view_hspeed, r->hspeed, INTSTORE(hspeed), (void)0)
RECORD_ROW(View, view_vspeed, r->vspeed, INTSTORE(vspeed), (void)0)
RECORD_ROW(View, view_object, r->followObject, INTSTORE(followObject), (void)0)
bool Get_view_current(CInstance*, int32_t, RValue* o) { return Real(o, g_CurrentRoom ? g_ViewCurrent : -1); }
// Without a room the surface row reads the "none" id and writes nothing.
bool Get_view_surface_id(CInstance*, int32_t index, RValue* o) {
    RoomView* r = View(index);
    RValue_InitRef(o, kRefSurface, r ? r->surfaceId : -1);
    return true;
}
bool Set_view_surface_id(CInstance*, int32_t index, RValue* v) {
    // Accepts a surface reference or a number, converted before the lookup, so the conversion
    // takes place even when there is no view to store it in.
    int32_t id = AsIndex(v);
    if (RoomView* r = View(index)) r->surfaceId = id;
    return true;
}
// The camera id is a plain number and reads 0 without a room, where the surface row reads -1.
bool Get_view_camera(CInstance*, int32_t index, RValue* o) {
    RoomView* r = View(index);
    return Real(o, r ? r->cameraId : 0);
}
bool Set_view_camera(CInstance*, int32_t index, RValue* v) {
    int32_t id = (int32_t)std::lrint(ToReal(v));
    if (RoomView* r = View(index)) r->cameraId = id;
    return true;
}

// Input.
bool Get_mouse_x(CInstance*, int32_t, RValue* o) { return Real(o, GR_Window_DeviceMouseX(0)); }
bool Get_mouse_y(CInstance*, int32_t, RValue* o) { return Real(o, GR_Window_DeviceMouseY(0)); }
bool Get_cursor_sprite(CInstance*, int32_t, RValue* o) { return Real(o, g_RunState.cursorSprite); }
bool Set_cursor_sprite(CInstance*, int32_t, RValue* v) {
    g_RunState.cursorSprite = (int32_t)std::lrint(ToReal(v));
    return true;
}

// Score display.
bool Get_show_score(CInstance*, int32_t, RValue* o) { return Bool(o, g_RunState.showScore); }
bool Set_show_score(CInstance*, int32_t, RValue* v) {
    g_RunState.showScore = std::lrint(ToReal(v)) > 0;
    // Records that a script has made a choice, even when it chose false, so never set and switched
    // off remain distinct. The lives and health rows keep no such mark.
    g_RunState.showScoreSet = true;
    return true;
}
bool Get_show_lives(CInstance*, int32_t, RValue* o) { return Bool(o, g_RunState.showLives); }
bool Set_show_lives(CInstance*, int32_t, RValue* v) {
    g_RunState.showLives = std::lrint(ToReal(v)) > 0;
    return true;
}
bool Get_show_health(CInstance*, int32_t, RValue* o) { return Bool(o, g_RunState.showHealth); }
bool Set_show_health(CInstance*, int32_t, RValue* v) {
    g_RunState.showHealth = std::lrint(ToReal(v)) > 0;
    return true;
}
// Caption texts take only strings: any other value leaves the caption as it
// was (a number is never read as text).
bool SetCaption(char** slot, RValue* v) {
    if (v->Kind() != VALUE_STRING) return true;
    // The new text is duplicated before the old one is freed, so the slot never points at freed
    // memory and the copy would come out right even if the value's text were the old caption
    // itself.
    char* text = String_Duplicate(RValue_StringText(v));
    KN_FREE(*slot);
    *slot = text;
    return true;
}
bool Get_caption_score(CInstance*, int32_t, RValue* o) { return String(o, g_RunState.captionScore); }
bool Set_caption_score(CInstance*, int32_t, RValue* v) { return SetCaption(&g_RunState.captionScore, v); }
bool Get_caption_lives(CInstance*, int32_t, RValue* o) { return String(o, g_RunState.captionLives); }
bool Set_caption_lives(CInstance*, int32_t, RValue* v) { return SetCaption(&g_RunState.captionLives, v); }
bool Get_caption_health(CInstance*, int32_t, RValue* o) { return String(o, g_RunState.captionHealth); }
bool Set_caption_health(CInstance*, int32_t, RValue* v) { return SetCaption(&g_RunState.captionHealth, v); }

// Time and date.
bool Get_fps(CInstance*, int32_t, RValue* o) { return Real(o, g_Fps); }
bool Get_fps_real(CInstance*, int32_t, RValue* o) { return Real(o, g_FpsReal); }
bool Get_current_time(CInstance*, int32_t, RValue* o) { return Real(o, (double)(Timing_Time() / 1000)); }
// In the date builtins' mode (local time or UTC).
std::tm Now() { return Date_Now(); }
// std::tm counts years from 1900 and months from 0, so 124 reads as 2024 and month 0 as 1.
// Weekdays run from 0 for Sunday. Each of these rows asks for the time anew, so a script that
// reads the hour just before 11:00 and the minute just after can see 10 and 0.
bool Get_current_year(CInstance*, int32_t, RValue* o) { return Real(o, Now().tm_year + 1900); }
bool Get_current_month(CInstance*, int32_t, RValue* o) { return Real(o, Now().tm_mon + 1); }
bool Get_current_day(CInstance*, int32_t, RValue* o) { return Real(o, Now().tm_mday); }
bool Get_current_weekday(CInstance*, int32_t, RValue* o) { return Real(o, Now().tm_wday); }
bool Get_current_hour(CInstance*, int32_t, RValue* o) { return Real(o, Now().tm_hour); }
bool Get_current_minute(CInstance*, int32_t, RValue* o) { return Real(o, Now().tm_min); }
bool Get_current_second(CInstance*, int32_t, RValue* o) { return Real(o, Now().tm_sec); }

// Events and errors.
bool Get_event_type(CInstance*, int32_t, RValue* o) { return Real(o, event_type); }
bool Get_event_number(CInstance*, int32_t, RValue* o) { return Real(o, event_number); }
bool Get_event_object(CInstance*, int32_t, RValue* o) { return Real(o, event_object); }
bool Get_event_action(CInstance*, int32_t, RValue* o) { return Real(o, 0); }
bool Get_error_occurred(CInstance*, int32_t, RValue* o) { return Bool(o, g_ErrorOccurred); }
bool Set_error_occurred(CInstance*, int32_t, RValue* v) {
    g_ErrorOccurred = v->val >= 0.5;
    return true;
}
bool Get_error_last(CInstance*, int32_t, RValue* o) { return String(o, g_ErrorLast.c_str()); }
// Like the captions, the last error text changes only for a string; other values are ignored
// without an error.
bool Set_error_last(CInstance*, int32_t, RValue* v) {
    if (v->Kind() == VALUE_STRING) g_ErrorLast = RValue_StringText(v);
    return true;
}

// Graphics and audio.
bool Get_application_surface(CInstance*, int32_t, RValue* o) {
    RValue_InitRef(o, kRefSurface, g_ApplicationSurface);
    return true;
}
bool Get_font_texture_page_size(CInstance*, int32_t, RValue* o) {
    RValue_InitInt64(o, g_FontTexturePageSize);
    return true;
}
bool Set_font_texture_page_size(CInstance*, int32_t, RValue* v) {
    g_FontTexturePageSize = Arg_GetInt32(v, 0);
    return true;
}
// No audio bus object exists until the audio module provides one.
bool Get_audio_bus_main(CInstance*, int32_t, RValue* o) {
    // The bus object is made on first use: if none exists and a maker is installed, the maker is
    // called and is expected to fill g_AudioBusMain. The global is tested again afterwards, and
    // while it is still null the row reads undefined and the next read tries again.
    if (!g_AudioBusMain && g_AudioBusMainMaker) g_AudioBusMainMaker();
    if (g_AudioBusMain) RValue_InitObject(o, g_AudioBusMain);
    else RValue_InitUndefined(o);
    return true;
}

// Rows of other subsystems that have no owner yet read fixed values.
bool Get_os_type(CInstance*, int32_t, RValue* o) { return Real(o, 6); }  // Linux
bool Get_os_device(CInstance*, int32_t, RValue* o) { return Real(o, -1); }
// Answered by a hook if one is installed, otherwise -1.
bool Get_os_version(CInstance*, int32_t, RValue* o) {
    return Real(o, g_OSVariableHooks.osVersion ? g_OSVariableHooks.osVersion() : -1);
}
bool Get_os_browser(CInstance*, int32_t, RValue* o) { return Real(o, -1); }
// Both sizes are zeroed first, so they are defined when no hook is installed and the browser rows
// then read 0.
static void BrowserSize(int* w, int* h) {
    *w = *h = 0;
    if (g_OSVariableHooks.browserSize) g_OSVariableHooks.browserSize(w, h);
}
bool Get_browser_width(CInstance*, int32_t, RValue* o) {
    int w, h;
    BrowserSize(&w, &h);
    return Real(o, w);
}
bool Get_browser_height(CInstance*, int32_t, RValue* o) {
    int w, h;
    BrowserSize(&w, &h);
    return Real(o, h);
}
// The six rollback rows share one hook and tell it which variable is wanted by a number from 0 to
// 5, which must match the hook's own numbering. When the hook is present its result is returned as
// it is, including a failure. Otherwise each row gives its own fallback, here the runner's frame
// counter.
bool Get_rollback_current_frame(CInstance*, int32_t, RValue* o) {
    if (g_pfnRollbackVariable) return g_pfnRollbackVariable(0, o);
    return Real(o, (double)Run_GetRollbackFrame());
}
bool Get_rollback_confirmed_frame(CInstance*, int32_t, RValue* o) {
    if (g_pfnRollbackVariable) return g_pfnRollbackVariable(1, o);
    return Real(o, (double)Run_GetConfirmedFrame());
}
bool Get_rollback_event_id(CInstance*, int32_t, RValue* o) {
    if (g_pfnRollbackVariable) return g_pfnRollbackVariable(2, o);
    return String(o, "");
}
bool Get_rollback_event_param(CInstance*, int32_t, RValue* o) {
    if (g_pfnRollbackVariable) return g_pfnRollbackVariable(3, o);
    RValue_InitUndefined(o);
    return true;
}
bool Get_rollback_game_running(CInstance*, int32_t, RValue* o) {
    if (g_pfnRollbackVariable) return g_pfnRollbackVariable(4, o);
    return Real(o, 0);
}
bool Get_rollback_api_server(CInstance*, int32_t, RValue* o) {
    if (g_pfnRollbackVariable) return g_pfnRollbackVariable(5, o);
    return String(o, "");
}
bool Get_wallpaper_config(CInstance*, int32_t, RValue* o) {
    RValue_InitUndefined(o);
    return true;
}
bool Get_wallpaper_subscription_data(CInstance*, int32_t, RValue* o) {
    RValue_InitUndefined(o);
    return true;
}

// Expands to one registration for each number in the sequence, joined by the comma operator, which
// runs them from left to right so that the ids follow the argument numbers. The same K picks the
// name and the two functions. The name table must be at least as long as the sequence.
template <int... K>
void AddArgumentRows(std::integer_sequence<int, K...>) {
    static const char* const names[] = {"argument0",  "argument1",  "argument2",  "argument3",
                                        "argument4",  "argument5",  "argument6",  "argument7",
                                        "argument8",  "argument9",  "argument10", "argument11",
                                        "argument12", "argument13", "argument14", "argument15"};
    (Variable_BuiltIn_Add(names[K], Get_argumentK<K>, Set_argumentK<K>, false), ...);
}

// The script name is the same token that completes Get_ and Set_, so renaming one of those
// functions would rename the variable that scripts see.
#define ROW(n) Variable_BuiltIn_Add(#n, Get_##n, Set_##n, false)
// A null setter is how the table learns that a row is read-only.
#define RO_ROW(n) Variable_BuiltIn_Add(#n, Get_##n, nullptr, false)
// Rows with the VM's direct road (see BuiltinVarDirect).
#define DIRECT_ROW(n, direct) Variable_BuiltIn_AddDirect(#n, Get_##n, Set_##n, direct)
#define DIRECT_RO_ROW(n, direct) Variable_BuiltIn_AddDirect(#n, Get_##n, nullptr, direct)
// A direct read through a function and no direct write. It suits the read-only bounding box rows,
// and also image_blend, whose writes need the ordinary setter.
#define READ_DIRECT(n) BuiltinVarDirect{-1, ReadReal_##n, -1, nullptr}

} // namespace

namespace {

// Ids are given in the order of these calls, so inserting, removing or moving a row shifts the id
// of each row after it. The rows with a direct entry are mostly motion and drawing fields, where
// the VM can skip the getter or setter call.
void RegisterInstanceRows() {
    DIRECT_ROW(x, FIELD_SET_DIRECT(x, i_x));
    DIRECT_ROW(y, FIELD_SET_DIRECT(y, i_y));
    DIRECT_ROW(xprevious, FLOAT_DIRECT(i_xprevious));
    DIRECT_ROW(yprevious, FLOAT_DIRECT(i_yprevious));
    DIRECT_ROW(xstart, FLOAT_DIRECT(i_xstart));
    DIRECT_ROW(ystart, FLOAT_DIRECT(i_ystart));
    DIRECT_ROW(hspeed, FIELD_SET_DIRECT(hspeed, i_hspeed));
    DIRECT_ROW(vspeed, FIELD_SET_DIRECT(vspeed, i_vspeed));
    DIRECT_ROW(direction, FIELD_SET_DIRECT(direction, i_direction));
    DIRECT_ROW(speed, FIELD_SET_DIRECT(speed, i_speed));
    DIRECT_ROW(friction, FIELD_SET_DIRECT(friction, i_friction));
    DIRECT_ROW(gravity, FIELD_SET_DIRECT(gravity, i_gravity));
    DIRECT_ROW(gravity_direction, FLOAT_DIRECT(i_gravitydir));
    RO_ROW(in_collision_tree);
    RO_ROW(object_index);
    RO_ROW(id);
    ROW(alarm);
    ROW(solid);
    // The extra parentheses keep the commas inside the braces from being taken as separators
    // between macro arguments. image_index needs them for the same reason.
    DIRECT_ROW(visible, (BuiltinVarDirect{-1, ReadReal_visible, -1, WriteReal_visible}));
    RO_ROW(managed);
    ROW(persistent);
    DIRECT_ROW(depth, FIELD_SET_DIRECT(depth, i_depth));
    DIRECT_RO_ROW(bbox_left, READ_DIRECT(bbox_left));
    DIRECT_RO_ROW(bbox_right, READ_DIRECT(bbox_right));
    DIRECT_RO_ROW(bbox_top, READ_DIRECT(bbox_top));
    DIRECT_RO_ROW(bbox_bottom, READ_DIRECT(bbox_bottom));
    ROW(sprite_index);
    DIRECT_ROW(image_index, (BuiltinVarDirect{-1, ReadReal_image_index, -1, WriteReal_image_index}));
    ROW(image_single);
    RO_ROW(image_number);
    RO_ROW(sprite_width);
    RO_ROW(sprite_height);
    RO_ROW(sprite_xoffset);
    RO_ROW(sprite_yoffset);
    DIRECT_ROW(image_xscale, FIELD_SET_DIRECT(image_xscale, i_imagescalex));
    DIRECT_ROW(image_yscale, FIELD_SET_DIRECT(image_yscale, i_imagescaley));
    DIRECT_ROW(image_angle, FIELD_SET_DIRECT(image_angle, i_imageangle));
    DIRECT_ROW(image_alpha, FIELD_SET_DIRECT(image_alpha, i_imagealpha));
    DIRECT_ROW(image_blend, READ_DIRECT(image_blend));
    DIRECT_ROW(image_speed, FLOAT_DIRECT(i_imagespeed));
    ROW(mask_index);
    RO_ROW(path_index);
    ROW(path_position);
    ROW(path_positionprevious);
    ROW(path_speed);
    ROW(path_scale);
    ROW(path_orientation);
    ROW(path_endaction);
    ROW(timeline_index);
    ROW(timeline_position);
    ROW(timeline_speed);
    ROW(timeline_running);
    ROW(timeline_loop);
    RO_ROW(async_load);
    RO_ROW(event_data);
    // The physics module adds its own rows at this point, between event_data and display_aa. The
    // call cannot be moved without changing the ids of those rows and of the ones after them.
    Physics_RegisterVariables();
    RO_ROW(display_aa);
    RO_ROW(delta_time);
    RO_ROW(webgl_enabled);
    ROW(layer);
    RO_ROW(in_sequence);
    RO_ROW(sequence_instance);
    ROW(drawn_by_sequence);
}
#pragma GCC diagnostic pop

// The global rows continue the same id order, beginning with the arguments. Moving a line here has
// the same effect as in the instance rows: the ids after it change.
void RegisterGlobalRows() {
    RO_ROW(argument_relative);
    ROW(argument);
    // The sequence holds 0 to 15, which matches the sixteen names listed in AddArgumentRows.
    AddArgumentRows(std::make_integer_sequence<int, 16>{});
    RO_ROW(argument_count);
    RO_ROW(debug_mode);
    RO_ROW(pointer_invalid);
    RO_ROW(pointer_null);
    RO_ROW(undefined);
    RO_ROW(NaN);
    RO_ROW(infinity);
    ROW(room);
    RO_ROW(room_first);
    RO_ROW(room_last);
    ROW(transition_kind);
    ROW(transition_steps);
    ROW(score);
    ROW(lives);
    ROW(health);
    RO_ROW(game_id);
    RO_ROW(game_display_name);
    RO_ROW(game_project_name);
    RO_ROW(game_save_id);
    RO_ROW(working_directory);
    RO_ROW(temp_directory);
    RO_ROW(cache_directory);
    RO_ROW(program_directory);
    RO_ROW(instance_count);
    RO_ROW(instance_id);
    ROW(room_width);
    ROW(room_height);
    ROW(room_caption);
    ROW(room_speed);
    ROW(room_persistent);
    ROW(background_color);
    ROW(background_showcolor);
    // The second spelling is a row of its own with its own id, but it uses the same functions, so
    // both names read and write the same room colour. ROW cannot be used, because it would look
    // for functions named after the second spelling.
    Variable_BuiltIn_Add("background_colour", Get_background_color, Set_background_color, false);
    Variable_BuiltIn_Add("background_showcolour", Get_background_showcolor, Set_background_showcolor, false);
    ROW(background_visible);
    ROW(background_foreground);
    ROW(background_index);
    ROW(background_x);
    ROW(background_y);
    RO_ROW(background_width);
    RO_ROW(background_height);
    ROW(background_htiled);
    ROW(background_vtiled);
    ROW(background_xscale);
    ROW(background_yscale);
    ROW(background_hspeed);
    ROW(background_vspeed);
    ROW(background_blend);
    ROW(background_alpha);
    ROW(view_enabled);
    RO_ROW(view_current);
    ROW(view_visible);
    ROW(view_xview);
    ROW(view_yview);
    ROW(view_wview);
    ROW(view_hview);
    ROW(view_xport);
    ROW(view_yport);
    ROW(view_wport);
    ROW(view_hport);
    ROW(view_angle);
    ROW(view_hborder);
    ROW(view_vborder);
    ROW(view_hspeed);
    ROW(view_vspeed);
    ROW(view_object);
    ROW(view_surface_id);
    ROW(view_camera);
    RO_ROW(mouse_x);
    RO_ROW(mouse_y);
    // The mouse button and keyboard rows belong to the input module, whose functions do not follow
    // the Get_ and Set_ naming, so they are registered by hand.
    Variable_BuiltIn_Add("mouse_button", IO_Var_GetMouseButton, IO_Var_SetMouseButton, false);
    Variable_BuiltIn_Add("mouse_lastbutton", IO_Var_GetMouseLastButton, IO_Var_SetMouseLastButton, false);
    Variable_BuiltIn_Add("keyboard_key", IO_Var_GetKeyboardKey, IO_Var_SetKeyboardKey, false);
    Variable_BuiltIn_Add("keyboard_lastkey", IO_Var_GetKeyboardLastKey, IO_Var_SetKeyboardLastKey, false);
    Variable_BuiltIn_Add("keyboard_lastchar", IO_Var_GetKeyboardLastChar, IO_Var_SetKeyboardLastChar, false);
    Variable_BuiltIn_Add("keyboard_string", IO_Var_GetKeyboardString, IO_Var_SetKeyboardString, false);
    ROW(cursor_sprite);
    ROW(show_score);
    ROW(show_lives);
    ROW(show_health);
    ROW(caption_score);
    ROW(caption_lives);
    ROW(caption_health);
    RO_ROW(fps);
    RO_ROW(fps_real);
    RO_ROW(current_time);
    RO_ROW(current_year);
    RO_ROW(current_month);
    RO_ROW(current_day);
    RO_ROW(current_weekday);
    RO_ROW(current_hour);
    RO_ROW(current_minute);
    RO_ROW(current_second);
    RO_ROW(event_type);
    RO_ROW(event_number);
    RO_ROW(event_object);
    RO_ROW(event_action);
    ROW(error_occurred);
    ROW(error_last);
    RO_ROW(application_surface);
    ROW(font_texture_page_size);
    RO_ROW(audio_bus_main);
    // Rows of the OS, rollback and wallpaper subsystems.
    RO_ROW(os_type);
    RO_ROW(os_device);
    RO_ROW(os_version);
    RO_ROW(os_browser);
    RO_ROW(browser_width);
    RO_ROW(browser_height);
    RO_ROW(rollback_current_frame);
    RO_ROW(rollback_confirmed_frame);
    RO_ROW(rollback_event_id);
    RO_ROW(rollback_event_param);
    RO_ROW(rollback_game_running);
    RO_ROW(rollback_api_server);
    RO_ROW(wallpaper_config);
    RO_ROW(wallpaper_subscription_data);
}

// The marker call has to stand exactly between the two groups, because it tells the table where
// the instance variables end. A row registered on the wrong side would be taken for the other
// kind.
void RegisterRows() {
    RegisterInstanceRows();
    Variable_BuiltIn_EndInstanceRows();
    RegisterGlobalRows();
}

} // namespace

// The table code receives RegisterRows as a callback, so the VM's side needs no knowledge of the
// subsystems that the rows reach into. The instance variable hooks are installed after the build
// call.
void Variable_BuiltIn_Init() {
    Variable_BuiltIn_Build(RegisterRows);
    Instance_InstallVariableHooks();
}
