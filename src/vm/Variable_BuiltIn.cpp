// Builtin variable rows: the instance rows first (ids from 0), then the
// global rows starting with the arguments. Rows are registered in id order.
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "core/Args.h"
#include "core/Error_Raise.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"
#include "core/ValueText.h"
#include "instance/Instance.h"
#include "instance/Instance_Services.h"
#include "vm/VM_Exec.h"
#include "vm/Variable_Access.h"

namespace {

constexpr int32_t kRefObject = 0x1000000;
constexpr int32_t kRefSprite = 0x1000001;
constexpr int32_t kRefPath = 0x1000005;
constexpr int32_t kRefInstance = 0x4000001;

inline double ToReal(const RValue* v) { return v->Kind() == VALUE_REAL ? v->val : RValue_ToReal(v); }
inline bool Real(RValue* out, double d) {
    RValue_InitReal(out, d);
    return true;
}
inline bool Bool(RValue* out, bool b) { return Real(out, b ? 1.0 : 0.0); }
inline int32_t AsIndex(const RValue* v) {
    if (v->Kind() == VALUE_REF) return RValue_RefIndex(v);
    return (int32_t)std::lrint(ToReal(v));
}
inline bool RoundfNonZero(const RValue* v) { return std::lrint((float)ToReal(v)) != 0; }

// A float field read as a real and written as a float.
#define FLOAT_ROW(fn, field)                                                                        \
    bool Get_##fn(CInstance* i, int32_t, RValue* out) { return Real(out, i->field); }             \
    bool Set_##fn(CInstance* i, int32_t, RValue* v) {                                              \
        i->field = (float)ToReal(v);                                                                \
        return true;                                                                                \
    }

FLOAT_ROW(xprevious, i_xprevious)
FLOAT_ROW(yprevious, i_yprevious)
FLOAT_ROW(xstart, i_xstart)
FLOAT_ROW(ystart, i_ystart)
FLOAT_ROW(friction, i_friction)
FLOAT_ROW(gravity, i_gravity)
FLOAT_ROW(gravity_direction, i_gravitydir)
FLOAT_ROW(image_speed, i_imagespeed)

bool Get_x(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_x); }
bool Set_x(CInstance* i, int32_t, RValue* v) {
    i->SetPosition((float)ToReal(v), i->i_y);
    return true;
}
bool Get_y(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_y); }
bool Set_y(CInstance* i, int32_t, RValue* v) {
    i->SetPosition(i->i_x, (float)ToReal(v));
    return true;
}
bool Get_hspeed(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_hspeed); }
bool Set_hspeed(CInstance* i, int32_t, RValue* v) {
    i->SetHSpeed((float)ToReal(v));
    return true;
}
bool Get_vspeed(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_vspeed); }
bool Set_vspeed(CInstance* i, int32_t, RValue* v) {
    i->SetVSpeed((float)ToReal(v));
    return true;
}
bool Get_direction(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_direction); }
bool Set_direction(CInstance* i, int32_t, RValue* v) {
    i->SetDirection(ToReal(v));
    return true;
}
bool Get_speed(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_speed); }
bool Set_speed(CInstance* i, int32_t, RValue* v) {
    i->SetSpeed(ToReal(v));
    return true;
}
bool Get_in_collision_tree(CInstance* i, int32_t, RValue* o) { return Bool(o, i->m_Instflags & INSTFLAG_IN_TREE); }
bool Get_object_index(CInstance* i, int32_t, RValue* o) {
    RValue_InitRef(o, kRefObject, i->i_objectindex);
    return true;
}
bool Get_id(CInstance* i, int32_t, RValue* o) {
    if (i->m_className && std::strcmp(i->m_className, "Object") == 0) return Real(o, -1);
    RValue_InitRef(o, kRefInstance, i->i_id);
    return true;
}
inline int32_t AlarmIndex(int32_t index) { return (index >= 0 && index < kInstanceAlarmCount) ? index : 0; }
bool Get_alarm(CInstance* i, int32_t index, RValue* o) { return Real(o, i->GetAlarm(AlarmIndex(index))); }
bool Set_alarm(CInstance* i, int32_t index, RValue* v) {
    i->SetAlarm(AlarmIndex(index), (int32_t)std::trunc(ToReal(v)));
    return true;
}
bool Get_solid(CInstance* i, int32_t, RValue* o) { return Bool(o, i->m_Instflags & INSTFLAG_SOLID); }
bool Set_solid(CInstance* i, int32_t, RValue* v) {
    if (RoundfNonZero(v)) {
        i->m_Instflags |= INSTFLAG_SOLID;
        i->MarkChanged();
    } else {
        i->m_Instflags &= ~INSTFLAG_SOLID;
        uint32_t of = (i->object && g_InstanceServices.objectFlags) ? g_InstanceServices.objectFlags(i->object) : 0;
        if (!g_CollisionAllInTree && !(of & (OBJFLAGDEF_COLLISION_PAIR | OBJFLAGDEF_COLLISION_TARGET)) &&
            g_InstanceServices.collisionRemoveInstance)
            g_InstanceServices.collisionRemoveInstance(i);
    }
    return true;
}
bool Get_visible(CInstance* i, int32_t, RValue* o) { return Bool(o, i->m_Instflags & INSTFLAG_VISIBLE); }
bool Set_visible(CInstance* i, int32_t, RValue* v) {
    if (RoundfNonZero(v)) i->m_Instflags |= INSTFLAG_VISIBLE;
    else i->m_Instflags &= ~INSTFLAG_VISIBLE;
    return true;
}
bool Get_managed(CInstance* i, int32_t, RValue* o) { return Bool(o, i->m_Instflags & INSTFLAG_MANAGED); }
bool Get_persistent(CInstance* i, int32_t, RValue* o) { return Bool(o, i->m_Instflags & INSTFLAG_PERSISTENT); }
bool Set_persistent(CInstance* i, int32_t, RValue* v) {
    if (RoundfNonZero(v)) i->m_Instflags |= INSTFLAG_PERSISTENT;
    else i->m_Instflags &= ~INSTFLAG_PERSISTENT;
    return true;
}
bool Get_depth(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_depth); }
bool Set_depth(CInstance* i, int32_t, RValue* v) {
    float d = (float)ToReal(v);
    if (d != i->i_depth) {
        i->i_depth = d;
        g_DeferredDepthChanges.AddOnce(i);
    }
    return true;
}
bool Get_sprite_index(CInstance* i, int32_t, RValue* o) {
    RValue_InitRef(o, kRefSprite, i->i_spriteindex);
    return true;
}
bool Set_sprite_index(CInstance* i, int32_t, RValue* v) {
    i->SetSpriteIndex(AsIndex(v));
    return true;
}
bool Get_image_index(CInstance* i, int32_t, RValue* o) { return Real(o, i->GetImageIndex()); }
bool Set_image_index(CInstance* i, int32_t, RValue* v) {
    i->SetImageIndex((float)ToReal(v));
    return true;
}
bool Get_image_number(CInstance* i, int32_t, RValue* o) { return Real(o, i->GetImageNumber()); }
bool Get_image_xscale(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_imagescalex); }
bool Set_image_xscale(CInstance* i, int32_t, RValue* v) {
    i->SetImageScaleX(ToReal(v));
    return true;
}
bool Get_image_yscale(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_imagescaley); }
bool Set_image_yscale(CInstance* i, int32_t, RValue* v) {
    i->SetImageScaleY(ToReal(v));
    return true;
}
bool Get_image_angle(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_imageangle); }
bool Set_image_angle(CInstance* i, int32_t, RValue* v) {
    i->SetImageAngle(ToReal(v));
    return true;
}
bool Get_image_alpha(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_imagealpha); }
bool Set_image_alpha(CInstance* i, int32_t, RValue* v) {
    i->SetImageAlpha(ToReal(v));
    return true;
}
bool Get_image_blend(CInstance* i, int32_t, RValue* o) { return Real(o, i->i_imageblend); }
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
bool Get_path_scale(CInstance* i, int32_t, RValue* o) { return Real(o, i->pPath ? i->pPath->i_pathscale : 1); }
bool Set_path_scale(CInstance* i, int32_t, RValue* v) {
    i->PathTimeline()->i_pathscale = (float)ToReal(v);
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
bool Get_argument(CInstance*, int32_t index, RValue* o) {
    if (index < 0 || index >= g_ArgCount || !g_Args) {
        Error_Raise("illegal access of argument, argument is not provided to script");
        return false;
    }
    RValue_Copy(o, &g_Args[index]);
    return true;
}
bool Set_argument(CInstance*, int32_t index, RValue* v) {
    if (index < 0 || index >= g_ArgCount || !g_Args) {
        Error_Raise("illegal access of argument, argument is not provided to script");
        return false;
    }
    RValue_Assign(&g_Args[index], v);
    return true;
}
template <int K>
bool Get_argumentK(CInstance* self, int32_t index, RValue* o) {
    if (g_ArgCount <= K || !g_Args) {
        RValue_InitUndefined(o);
        return true;
    }
    return RValue_GetIndexed(o, &g_Args[K], self, index, false, false);
}
template <int K>
bool Set_argumentK(CInstance* self, int32_t index, RValue* v) {
    if (g_ArgCount <= K || !g_Args) {
        Error_Raise("illegal access of argument, argument is not provided to script");
        return false;
    }
    RValue_SetIndexed(&g_Args[K], v, self, index);
    return true;
}
bool Get_argument_count(CInstance*, int32_t, RValue* o) { return Real(o, g_ArgCount); }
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

template <int... K>
void AddArgumentRows(std::integer_sequence<int, K...>) {
    static const char* const names[] = {"argument0",  "argument1",  "argument2",  "argument3",
                                        "argument4",  "argument5",  "argument6",  "argument7",
                                        "argument8",  "argument9",  "argument10", "argument11",
                                        "argument12", "argument13", "argument14", "argument15"};
    (Variable_BuiltIn_Add(names[K], Get_argumentK<K>, Set_argumentK<K>, false), ...);
}

#define ROW(n) Variable_BuiltIn_Add(#n, Get_##n, Set_##n, false)
#define RO_ROW(n) Variable_BuiltIn_Add(#n, Get_##n, nullptr, false)

} // namespace

void Variable_BuiltIn_RegisterInstance() {
    ROW(x);
    ROW(y);
    ROW(xprevious);
    ROW(yprevious);
    ROW(xstart);
    ROW(ystart);
    ROW(hspeed);
    ROW(vspeed);
    ROW(direction);
    ROW(speed);
    ROW(friction);
    ROW(gravity);
    ROW(gravity_direction);
    RO_ROW(in_collision_tree);
    RO_ROW(object_index);
    RO_ROW(id);
    ROW(alarm);
    ROW(solid);
    ROW(visible);
    RO_ROW(managed);
    ROW(persistent);
    ROW(depth);
    ROW(sprite_index);
    ROW(image_index);
    RO_ROW(image_number);
    ROW(image_xscale);
    ROW(image_yscale);
    ROW(image_angle);
    ROW(image_alpha);
    ROW(image_blend);
    ROW(image_speed);
    ROW(mask_index);
    RO_ROW(path_index);
    ROW(path_position);
    ROW(path_speed);
    ROW(path_scale);
    RO_ROW(in_sequence);
    ROW(drawn_by_sequence);
}

void Variable_BuiltIn_RegisterGlobal() {
    Variable_BuiltIn_EndInstanceRows();
    RO_ROW(argument_relative);
    ROW(argument);
    AddArgumentRows(std::make_integer_sequence<int, 16>{});
    RO_ROW(argument_count);
    RO_ROW(pointer_invalid);
    RO_ROW(pointer_null);
    RO_ROW(undefined);
    RO_ROW(NaN);
    RO_ROW(infinity);
}
