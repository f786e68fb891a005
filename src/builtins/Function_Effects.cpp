// The fx_* and layer_*_fx builtins: effect values made by type name, their
// parameters, and effects attached to layers of the layer target room.
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/ScriptArray.h"
#include "core/ValueText.h"
#include "builtins/Function_Layer.h"
#include "room/Effects.h"
#include "room/Room_Class.h"
#include "room/Room_Layers.h"

namespace {

// Handlers that turn script arguments into calls on effect and layer objects. Each stores its
// failure or default value in result, then checks argc, then resolves the effect or layer, so an
// early return still leaves a defined answer. After raising an error a handler returns by itself
// and doesn't count on Error_Raise to end the call. Setting or clearing a layer's effect also
// updates the target room's effect layer IDs. The bodies depend on the parameter names this macro
// fixes.
#define FX_ARGS RValue &result, CInstance *, CInstance *, int32_t argc, RValue *args

// The setters keep this -1 even when they succeed, so a script can't read success from it.
void Minus1(RValue& r) { RValue_InitReal(&r, -1); }

// Must pass before args is indexed, since the handlers read fixed positions. Extra arguments fail
// as well as missing ones.
bool Count(int32_t argc, int32_t n, const char* message) {
    if (argc == n) return true;
    Error_Raise("%s", message);
    return false;
}
// Gives null after raising when the argument isn't an effect, so callers have to test the pointer
// before using it.
EffectInstance* Fx(const RValue* args, int32_t i, const char* message) {
    EffectInstance* e = FX_GetEffectInstance(&args[i]);
    if (!e) Error_Raise("%s", message);
    return e;
}

void F_FxCreate(FX_ARGS) {
    Minus1(result);
    if (!Count(argc, 1, "fx_create() - wrong number of arguments")) return;
    EffectInstance* e = g_EffectsManager.CreateEffect(Arg_GetString(args, 0));
    if (e) RValue_InitObject(&result, e);
}

void F_FxGetName(FX_ARGS) {
    Minus1(result);
    if (!Count(argc, 1, "fx_get_name() - wrong number of arguments")) return;
    EffectInstance* e = Fx(args, 0, "fx_get_name() - parameter should be an FX object");
    if (e && e->info && e->info->name) RValue_InitString(&result, e->info->name);
}

void F_FxGetParameterNames(FX_ARGS) {
    Minus1(result);
    if (!Count(argc, 1, "fx_get_parameter_names() - wrong number of arguments")) return;
    EffectInstance* e = Fx(args, 0, "fx_get_parameter_names() - parameter should be an FX object");
    if (e) e->GetParameterNames(&result);
}

void F_FxGetParameter(FX_ARGS) {
    Minus1(result);
    if (!Count(argc, 2, "fx_get_parameter() - wrong number of arguments")) return;
    EffectInstance* e = Fx(args, 0, "fx_get_parameter() - first parameter should be an FX object");
    if (!e) return;
    RValue* cell = e->GetParameter(Arg_GetString(args, 1));
    // A null cell leaves the -1, while a cell that exists but is unset reads as undefined, so a
    // script can tell the two apart.
    if (!cell) return;
    if (cell->Kind() == VALUE_UNSET) RValue_InitUndefined(&result);
    else RValue_Copy(&result, cell);
}

void F_FxGetParameters(FX_ARGS) {
    Minus1(result);
    if (!Count(argc, 1, "fx_get_parameters() - wrong number of arguments")) return;
    EffectInstance* e = Fx(args, 0, "fx_get_parameters() - parameter should be an FX object");
    if (!e) return;
    // Built in a local so that a failed GetParameters leaves the -1 in result untouched.
    RValue made;
    if (e->GetParameters(&made)) result = made;
}

void F_FxGetSingleLayer(FX_ARGS) {
    // The default is 0, not -1: a wrong count, a non-effect or a missing member all read as false.
    RValue_InitReal(&result, 0);
    if (!Count(argc, 1, "fx_get_single_layer() - wrong number of arguments")) return;
    EffectInstance* e = Fx(args, 0, "fx_get_single_layer() - parameter should be an FX object");
    if (!e) return;
    RValue* cell = e->GetSingleLayerMember();
    if (cell && Arg_GetBool(cell, 0)) RValue_InitReal(&result, 1);
}

void F_FxSetParameter(FX_ARGS) {
    Minus1(result);
    if (argc < 3) {
        Error_Raise("fx_set_parameter() - wrong number of arguments");
        return;
    }
    EffectInstance* e = Fx(args, 0, "fx_set_parameter() - first parameter should be an FX object");
    if (!e) return;
    const char* name = Arg_GetString(args, 1);
    if (argc == 3) {
        e->SetParameter(name, &args[2]);
        return;
    }
    // Several values are packed into one array parameter: with argc 6, arguments 2 to 5 give an
    // array of four elements.
    RValue array;
    ScriptArray* a = Array_Create();
    RValue_InitArray(&array, a);
    for (int32_t i = 2; i < argc; ++i) Array_Append(a, &args[i]);
    e->SetParameter(name, &array);
    RValue_Release(&array);
}

void F_FxSetParameters(FX_ARGS) {
    Minus1(result);
    if (!Count(argc, 2, "fx_set_parameters() - wrong number of arguments")) return;
    EffectInstance* e = Fx(args, 0, "fx_set_parameters() - first parameter should be an FX object");
    if (!e) return;
    // An object kind with a null pointer is refused too, because SetParameters is given the bare
    // pointer.
    if (args[1].Kind() != VALUE_OBJECT || !args[1].pObj) {
        Error_Raise("fx_set_parameters() - second parameter should be a parameter struct");
        return;
    }
    e->SetParameters(args[1].pObj);
}

void F_FxSetSingleLayer(FX_ARGS) {
    Minus1(result);
    if (!Count(argc, 2, "fx_set_single_layer() - wrong number of arguments")) return;
    EffectInstance* e = Fx(args, 0, "fx_set_single_layer() - first parameter should be an FX object");
    if (!e) return;
    const uint8_t on = Arg_GetBool(args, 1) ? 1 : 0;
    e->SetParameterValue(kAffectsSingleLayerOnly, EFFECT_PARAM_BOOL, 1, &on);
}

void F_LayerSetFx(FX_ARGS) {
    Minus1(result);
    // argc is tested first so that args[1] is read only when it exists; the same test then picks
    // the message.
    if (argc != 2 || !FX_IsEffectInstance(&args[1])) {
        Error_Raise(argc == 2 ? "layer_set_fx() - second parameter should be an FX object"
                              : "layer_set_fx() - wrong number of arguments");
        return;
    }
    CRoom* room = CLayerManager::GetTargetRoom();
    CLayer* l = Layer_FromArg(room, args, 0);
    if (!l) return;
    l->SetEffect(&args[1]);
    // The room tracks effect layers by ID, apart from the layer's own m_effect, so both have to be
    // updated together.
    room->AddEffectLayerID(l->m_id);
}

void F_LayerGetFx(FX_ARGS) {
    Minus1(result);
    if (!Count(argc, 1, "layer_get_fx() - wrong number of arguments")) return;
    CLayer* l = Layer_FromArg(CLayerManager::GetTargetRoom(), args, 0);
    // m_effect may hold a value that isn't an effect, such as the undefined stored by
    // layer_clear_fx; the answer is then -1.
    if (l && FX_IsEffectInstance(&l->m_effect)) RValue_Copy(&result, &l->m_effect);
}

void F_LayerClearFx(FX_ARGS) {
    Minus1(result);
    if (!Count(argc, 1, "layer_clear_fx() - wrong number of arguments")) return;
    CRoom* room = CLayerManager::GetTargetRoom();
    CLayer* l = Layer_FromArg(room, args, 0);
    if (!l) return;
    RValue undef;
    RValue_InitUndefined(&undef);
    // Undefined stands for no effect here. Removing the ID afterwards undoes what layer_set_fx
    // added.
    l->SetEffect(&undef);
    room->RemoveEffectLayerID(l->m_id);
}

void F_LayerEnableFx(FX_ARGS) {
    Minus1(result);
    if (!Count(argc, 2, "layer_enable_fx() - wrong number of arguments")) return;
    CLayer* l = Layer_FromArg(CLayerManager::GetTargetRoom(), args, 0);
    // Only the flag changes: the effect stays attached and the room's IDs aren't touched, so
    // switching it back on needs no new layer_set_fx.
    if (l) l->m_effectEnabled = Arg_GetBool(args, 1);
}

void F_LayerFxIsEnabled(FX_ARGS) {
    // Starts at 1, so a wrong count or an unknown layer also reports enabled.
    RValue_InitReal(&result, 1);
    if (!Count(argc, 1, "layer_fx_is_enabled() - wrong number of arguments")) return;
    CLayer* l = Layer_FromArg(CLayerManager::GetTargetRoom(), args, 0);
    if (l) RValue_InitReal(&result, l->m_effectEnabled ? 1 : 0);
}

const BuiltinImpl kFunctionEffectsImpls[] = {
    {"fx_create", F_FxCreate},
    {"fx_get_name", F_FxGetName},
    {"fx_get_parameter_names", F_FxGetParameterNames},
    {"fx_get_parameter", F_FxGetParameter},
    {"fx_get_parameters", F_FxGetParameters},
    {"fx_get_single_layer", F_FxGetSingleLayer},
    {"fx_set_parameter", F_FxSetParameter},
    {"fx_set_parameters", F_FxSetParameters},
    {"fx_set_single_layer", F_FxSetSingleLayer},
    {"layer_set_fx", F_LayerSetFx},
    {"layer_get_fx", F_LayerGetFx},
    {"layer_clear_fx", F_LayerClearFx},
    {"layer_enable_fx", F_LayerEnableFx},
    {"layer_fx_is_enabled", F_LayerFxIsEnabled},
};

}  // namespace

void Effects_ProvideBuiltins() { Builtin_Provide(kFunctionEffectsImpls); }
