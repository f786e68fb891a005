// Event dispatch on demand (event_perform, event_user, event_inherited ...),
// the calling instance's alarms and the game speed. Dispatch needs a real
// instance as self: the global object and structs have no events or alarms.
#include "builtins/Function_Event.h"

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/ObjectBase.h"
#include "instance/Instance.h"
#include "game/Event.h"
#include "game/Object_Class.h"
#include "game/Run_Event.h"
#include "game/Run_Main.h"

namespace {

// Handlers that read their numbers from the arguments, check self, and pass the event to the
// instance code. The dispatching ones raise an error when self isn't an instance, while the alarm
// ones quietly do nothing or give -1. The speed handlers ignore self and share g_GameSpeed, kept
// in frames per second whatever unit the script uses.
bool RequireInstance(CInstance* self) {
    if (IsInstanceObject(self)) return true;
    Error_Raise("Attempt to dispatch event on non-instance object");
    return false;
}

void F_EventInherited(RValue&, CInstance* self, CInstance* other, int32_t, RValue*) {
    // The parent is taken from the object whose event is running, not from the instance's own
    // object. With C a child of B and B a child of A, code of B running on a C instance must go on
    // to A; starting from C would run B again.
    CObject* running = Object_Get(event_object);
    if (!running || !IsInstanceObject(self)) {
        Error_Raise("Attempt to dispatch event on non-instance object");
        return;
    }
    Instance_PerformEventAsObject(self, other, running->m_parentIndex, event_type, event_number);
}

void F_EventPerform(RValue&, CInstance* self, CInstance* other, int32_t, RValue* args) {
    const int32_t type = Arg_GetInt32(args, 0), subtype = Arg_GetInt32(args, 1);
    if (RequireInstance(self)) Instance_PerformEvent(self, other, type, subtype);
}

void F_EventPerformObject(RValue&, CInstance* self, CInstance* other, int32_t, RValue* args) {
    const int32_t obj = Arg_GetInt32(args, 0), type = Arg_GetInt32(args, 1), subtype = Arg_GetInt32(args, 2);
    if (RequireInstance(self)) Instance_PerformEventAsObject(self, other, obj, type, subtype);
}

void F_EventUser(RValue&, CInstance* self, CInstance* other, int32_t, RValue* args) {
    const int32_t n = Arg_GetInt32(args, 0);
    // User events sit at subtype 10 and up within ev_other, so event_user(3) performs subtype 13.
    if (RequireInstance(self)) Instance_PerformEvent(self, other, ev_other, n + 10);
}

void F_AlarmSet(RValue&, CInstance* self, CInstance*, int32_t, RValue* args) {
    const int32_t index = Arg_GetInt32(args, 0), value = Arg_GetInt32(args, 1);
    if (IsInstanceObject(self)) self->SetAlarm(index, value);
}

void F_AlarmGet(RValue& result, CInstance* self, CInstance*, int32_t, RValue* args) {
    const int32_t index = Arg_GetInt32(args, 0);
    RValue_InitReal(&result, IsInstanceObject(self) ? self->GetAlarm(index) : -1);
}

void F_GameSetSpeed(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    const double value = Arg_GetReal(args, 0);
    const int32_t type = Arg_GetInt32(args, 1);
    if (value < 0) {
        Error_Raise("game_set_speed() - game time can't run backwards");
        return;
    }
    // Zero is handled first, for either type, because type 1 divides by the value. Type 1 is
    // microseconds per frame: 20000 gives 1000000 / 20000 = 50. Another type leaves a nonzero
    // request without effect.
    if (value == 0) g_GameSpeed = 0;
    else if (type == 0) g_GameSpeed = value;
    else if (type == 1) g_GameSpeed = 1000000.0 / value;
}

void F_GameGetSpeed(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t type = Arg_GetInt32(args, 0);
    RValue_InitReal(&result, 0);
    // A stopped game reports 0 in both units, which also keeps the division below away from zero.
    if (!(g_GameSpeed > 0)) return;
    const double f = g_GameSpeed;
    RValue_InitReal(&result, type == 0 ? f : 1000000.0 / f);
}

const BuiltinImpl kFunctionEventImpls[] = {
    {"event_inherited", F_EventInherited},
    {"event_perform", F_EventPerform},
    {"event_perform_object", F_EventPerformObject},
    {"event_user", F_EventUser},
    {"alarm_set", F_AlarmSet},
    {"alarm_get", F_AlarmGet},
    {"game_set_speed", F_GameSetSpeed},
    {"game_get_speed", F_GameGetSpeed},
};

}  // namespace

void Event_ProvideBuiltins() { Builtin_Provide(kFunctionEventImpls); }
