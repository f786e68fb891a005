// The sequence element builtins: putting sequences on layers, removing them,
// their placement (with the change bits that make the next draw re-evaluate
// the element) and the playback state of the instance an element plays.
#include "sequence/Function_LayerSequence.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "builtins/Function_Layer.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "room/Room_Class.h"
#include "room/Room_Layers.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Play.h"

using namespace CLayerManager;

namespace {

// Lets scripts put sequences on room layers, remove them, move them and steer their playback. A
// call first finds the element named by its first argument; placement is stored on that element,
// while playback state sits on the sequence instance reached through the element's instance index.
// Results are set to a default before the arguments are checked, so an early return answers that
// default. Placement setters and the head position setter also raise a bit in the element's update
// word, and a write without its bit would go unnoticed by the next draw.
constexpr uint64_t kChangedAngle = 0x100, kChangedPosition = 0x4000, kChangedScale = 0x8000;
// The cast to 64 bits comes before the shift because shifting a 32-bit int by 32 is undefined. The
// result is bit 36, in the upper half of the update word.
constexpr uint64_t kChangedHead = uint64_t(0x10) << 32;

// Gives the builtins one signature so that their addresses fit the table at the end. The two
// instance parameters are unnamed because no body here uses them.
#define SEQ_FN(name)                                                                                  \
    void name([[maybe_unused]] RValue& result, CInstance*, CInstance*, [[maybe_unused]] int32_t argc, \
              [[maybe_unused]] RValue* args)

void Real(RValue& r, double v) { RValue_InitReal(&r, v); }

// Stores the pointer without a null test, so callers must check it first, as both users below do.
void Object(RValue& r, ZQObjectBase* o) {
    RValue_InitUndefined(&r);
    r.pObj = o;
    r.kind = VALUE_OBJECT;
}

// The cast relies on the lookup being asked for sequence elements only; change the type constant
// and the cast together.
CLayerSequenceElement* Element(const RValue* args) {
    return static_cast<CLayerSequenceElement*>(Layer_ElementFromArg(args, 0, LAYER_ELEMENT_SEQUENCE));
}

// Null either when the element is not found or when its index leads to no instance. Callers treat
// both alike and leave their default result in place.
CSequenceInstance* Instance(const RValue* args) {
    CLayerSequenceElement* el = Element(args);
    return el ? CSequenceManager::GetInstance(el->m_instanceIndex) : nullptr;
}

// A sequence argument: a name, a sequence struct or an asset index.
CSequence* SequenceArg(RValue* args, int32_t i) {
    // A struct is settled before the numeric read, so a struct of another kind gives null instead
    // of being read as an index.
    const RValue& v = args[i];
    if (v.Kind() == VALUE_STRING) return CSequenceManager::FindSequenceByName(Arg_GetString(args, i));
    if (v.Kind() == VALUE_OBJECT)
        return v.pObj && v.pObj->m_objectKind == SEQ_KIND_SEQUENCE ? static_cast<CSequence*>(v.pObj) : nullptr;
    return CSequenceManager::GetSequence(Arg_GetInt32(args, i));
}

// Layers by name, case-insensitively from the first layer; else by id.
CLayer* LayerArg(CRoom* room, RValue* args, int32_t i) {
    // Accepts a null room so that callers can pass the target room on unchecked.
    if (!room) return nullptr;
    if (args[i].Kind() == VALUE_STRING) {
        const char* name = Arg_GetString(args, i);
        if (!name) return nullptr;
        // Unnamed layers are skipped because strcasecmp needs two real strings. If two layers
        // match, the one earlier in the list wins.
        for (CLayer* l = room->layersFirst; l; l = l->m_flink)
            if (l->m_pName && strcasecmp(l->m_pName, name) == 0) return l;
        return nullptr;
    }
    return GetLayerFromID(room, Arg_GetInt32(args, i));
}

SEQ_FN(F_LayerSequenceCreate) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 4, "layer_sequence_create")) return;
    CRoom* room = GetTargetRoom();
    // The layer is resolved before the sequence, so when both arguments are bad the layer error is
    // the one raised.
    CLayer* l = LayerArg(room, args, 0);
    if (!l) {
        Error_Raise("layer_sequence_create() - could not find specified layer in current room");
        return;
    }
    CSequence* seq = SequenceArg(args, 3);
    if (!seq) {
        Error_Raise("layer_sequence_create() - couldn't find specified sequence\n");
        return;
    }
    // The element is allocated only once layer and sequence are known, so the error returns above
    // have nothing to release.
    CLayerSequenceElement* e = NewSequenceElement();
    e->m_x = float(Arg_GetReal(args, 1));
    e->m_y = float(Arg_GetReal(args, 2));
    e->m_sequenceIndex = seq->index;
    // The last argument tells whether the target room is the one now running, since the target can
    // be another room. The value returned replaces the -1 as the script's answer.
    Real(result, AddNewElement(room, l, e, room == g_CurrentRoom));
}

SEQ_FN(F_LayerSequenceDestroy) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 1, "layer_sequence_destroy")) return;
    CRoom* room = GetTargetRoom();
    if (!room) return;
    // The event has to run before the removal below, while the element can still be looked up and
    // lead to its instance. An element without an instance skips the event and is still removed.
    if (CLayerSequenceElement* el = Element(args))
        if (CSequenceInstance* inst = CSequenceManager::GetInstance(el->m_instanceIndex))
            Sequence_PerformInstanceEvent(inst, 1, 0);
    RemoveElement(room, Arg_GetInt32(args, 0), true, false);
}

SEQ_FN(F_LayerSequenceExists) {
    Real(result, 0);
    if (!Layer_CheckCount(argc, 2, "layer_sequence_exists")) return;
    CLayer* l = Layer_FromArg(GetTargetRoom(), args, 0);
    if (!l) return;
    const int32_t id = Arg_GetInt32(args, 1);
    // Only this layer's list is searched, so an element on another layer answers 0. An id that
    // belongs to another kind of element also answers 0.
    for (CLayerElementBase* e = l->m_elementsFirst; e; e = e->m_flink)
        if (e->m_id == id) {
            Real(result, e->m_type == LAYER_ELEMENT_SEQUENCE ? 1 : 0);
            return;
        }
}

SEQ_FN(F_SequenceInstanceExists) {
    RValue_InitBool(&result, false);
    if (!Layer_CheckCount(argc, 1, "sequence_instance_exists")) return;
    const int32_t v = Arg_GetInt32(args, 0);
    CRoom* room = GetTargetRoom();
    if (!room) return;
    // The argument is compared with the sequence index of each element, not with an element id, so
    // this answers whether a sequence element in the target room uses that sequence. The room
    // lists ids only, hence the lookup and the type check before the cast.
    for (int32_t i = 0; i < room->sequenceElementIds.count; ++i) {
        CLayerElementBase* e = GetElementFromID(room, room->sequenceElementIds.data[i], nullptr);
        if (e && e->m_type == LAYER_ELEMENT_SEQUENCE && static_cast<CLayerSequenceElement*>(e)->m_sequenceIndex == v) {
            RValue_InitBool(&result, true);
            return;
        }
    }
}

// Placement setters: the field and its change bit, or the builtin's message.
void SetPlacement(RValue& result, int32_t argc, RValue* args, const char* name, float CLayerSequenceElement::*field,
                  uint64_t bit) {
    // The result stays -1 after a successful write too, so scripts can't use it to detect success.
    Real(result, -1);
    if (!Layer_CheckCount(argc, 2, name)) return;
    CLayerSequenceElement* el = Element(args);
    if (!el) {
        g_pConsole->Output("%s() - invalid sequence element specified", name);
        return;
    }
    el->*field = Arg_GetFloat(args, 1);
    // The bit is or-ed in so that changes already waiting in the word survive. It is raised even
    // when the new value equals the old one. X and y share one bit, as do the two scales.
    el->m_updateWord |= bit;
}
SEQ_FN(F_LayerSequenceX) { SetPlacement(result, argc, args, "layer_sequence_x", &CLayerSequenceElement::m_x, kChangedPosition); }
SEQ_FN(F_LayerSequenceY) { SetPlacement(result, argc, args, "layer_sequence_y", &CLayerSequenceElement::m_y, kChangedPosition); }
SEQ_FN(F_LayerSequenceAngle) {
    SetPlacement(result, argc, args, "layer_sequence_angle", &CLayerSequenceElement::m_imageAngle, kChangedAngle);
}
SEQ_FN(F_LayerSequenceXscale) {
    SetPlacement(result, argc, args, "layer_sequence_xscale", &CLayerSequenceElement::m_imageScaleX, kChangedScale);
}
SEQ_FN(F_LayerSequenceYscale) {
    SetPlacement(result, argc, args, "layer_sequence_yscale", &CLayerSequenceElement::m_imageScaleY, kChangedScale);
}

// Reads the field without touching the update word. A missing element answers -1 silently, without
// the console message of the setters.
void GetPlacement(RValue& result, int32_t argc, RValue* args, const char* name, float CLayerSequenceElement::*field) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 1, name)) return;
    if (CLayerSequenceElement* el = Element(args)) Real(result, el->*field);
}
SEQ_FN(F_LayerSequenceGetX) { GetPlacement(result, argc, args, "layer_sequence_get_x", &CLayerSequenceElement::m_x); }
SEQ_FN(F_LayerSequenceGetY) { GetPlacement(result, argc, args, "layer_sequence_get_y", &CLayerSequenceElement::m_y); }
SEQ_FN(F_LayerSequenceGetAngle) {
    GetPlacement(result, argc, args, "layer_sequence_get_angle", &CLayerSequenceElement::m_imageAngle);
}
SEQ_FN(F_LayerSequenceGetXscale) {
    GetPlacement(result, argc, args, "layer_sequence_get_xscale", &CLayerSequenceElement::m_imageScaleX);
}
SEQ_FN(F_LayerSequenceGetYscale) {
    GetPlacement(result, argc, args, "layer_sequence_get_yscale", &CLayerSequenceElement::m_imageScaleY);
}

SEQ_FN(F_LayerSequenceHeadpos) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 2, "layer_sequence_headpos")) return;
    // The element is looked up here instead of through Instance because its update word is needed
    // at the end.
    CLayerSequenceElement* el = Element(args);
    CSequenceInstance* inst = el ? CSequenceManager::GetInstance(el->m_instanceIndex) : nullptr;
    if (!inst) return;
    // Clamps to the range from 0 to the sequence length: with length 60, a request of 75 becomes
    // 60 and -5 becomes 0. With 0 as the first operand of max, NaN also becomes 0. If the sequence
    // is gone only the lower bound applies.
    float v = std::max(0.0f, Arg_GetFloat(args, 1));
    if (CSequence* seq = CSequenceManager::GetSequence(inst->sequenceIndex)) v = std::min(v, seq->length);
    // Both positions must already match to skip the write. If only the current one equals v, the
    // code goes on and brings the last position into line.
    if (v == inst->headPosition && v == inst->lastHeadPosition) return;
    inst->headPosition = inst->lastHeadPosition = v;
    el->m_updateWord |= kChangedHead;
}

SEQ_FN(F_LayerSequenceHeaddir) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 2, "layer_sequence_headdir")) return;
    CSequenceInstance* inst = Instance(args);
    if (!inst) return;
    const float v = Arg_GetFloat(args, 1);
    // Only the sign counts: -2.5 stores -1. Zero and NaN leave the direction as it was.
    if (v > 0) inst->headDirection = 1;
    else if (v < 0) inst->headDirection = -1;
}

SEQ_FN(F_LayerSequencePause) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 1, "layer_sequence_pause")) return;
    if (CSequenceInstance* inst = Instance(args)) inst->Pause();
}

SEQ_FN(F_LayerSequencePlay) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 1, "layer_sequence_play")) return;
    CSequenceInstance* inst = Instance(args);
    if (!inst) return;
    inst->Resume();
    // A finished instance is wound back to the end it plays from, otherwise it would resume where
    // it stopped. With length 60, backwards play restarts at 59 and forwards play at 0. An
    // unfinished instance keeps its position.
    if (inst->finished) {
        if (inst->headDirection < 0) {
            if (CSequence* seq = CSequenceManager::GetSequence(inst->sequenceIndex))
                inst->headPosition = inst->lastHeadPosition = seq->length - 1;
        } else {
            inst->headPosition = inst->lastHeadPosition = 0;
        }
        inst->finished = false;
    }
}

SEQ_FN(F_LayerSequenceSpeedscale) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 2, "layer_sequence_speedscale")) return;
    // Stored without a range check, so zero and negative scales are kept as given; the direction
    // is a separate field.
    if (CSequenceInstance* inst = Instance(args)) inst->speedScale = Arg_GetFloat(args, 1);
}

SEQ_FN(F_LayerSequenceGetHeadpos) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 1, "layer_sequence_get_headpos")) return;
    if (CSequenceInstance* inst = Instance(args)) Real(result, inst->headPosition);
}
SEQ_FN(F_LayerSequenceGetHeaddir) {
    // The default is 1 because -1 is a real answer here, meaning backwards.
    Real(result, 1);
    if (!Layer_CheckCount(argc, 1, "layer_sequence_get_headdir")) return;
    if (CSequenceInstance* inst = Instance(args)) Real(result, inst->headDirection);
}
SEQ_FN(F_LayerSequenceGetSpeedscale) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 1, "layer_sequence_get_speedscale")) return;
    if (CSequenceInstance* inst = Instance(args)) Real(result, inst->speedScale);
}
SEQ_FN(F_LayerSequenceGetLength) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 1, "layer_sequence_get_length")) return;
    if (CSequenceInstance* inst = Instance(args))
        if (CSequence* seq = CSequenceManager::GetSequence(inst->sequenceIndex)) Real(result, seq->length);
}
SEQ_FN(F_LayerSequenceIsPaused) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 1, "layer_sequence_is_paused")) return;
    // Three answers are possible: 1 paused, 0 not paused, -1 when there is no instance.
    if (CSequenceInstance* inst = Instance(args)) Real(result, inst->paused ? 1 : 0);
}
SEQ_FN(F_LayerSequenceIsFinished) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 1, "layer_sequence_is_finished")) return;
    if (CSequenceInstance* inst = Instance(args)) Real(result, inst->finished ? 1 : 0);
}
SEQ_FN(F_LayerSequenceGetSequence) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 1, "layer_sequence_get_sequence")) return;
    if (CSequenceInstance* inst = Instance(args))
        if (CSequence* seq = CSequenceManager::GetSequence(inst->sequenceIndex)) Object(result, seq);
}
SEQ_FN(F_LayerSequenceGetInstance) {
    Real(result, -1);
    if (!Layer_CheckCount(argc, 1, "layer_sequence_get_instance")) return;
    if (CSequenceInstance* inst = Instance(args)) Object(result, inst);
}

// The functions above have internal linkage, so a builtin left out of this table can't be reached
// by name.
const BuiltinImpl kFunctionLayerSequenceImpls[] = {
    {"layer_sequence_create", F_LayerSequenceCreate},
    {"layer_sequence_destroy", F_LayerSequenceDestroy},
    {"layer_sequence_exists", F_LayerSequenceExists},
    {"layer_sequence_x", F_LayerSequenceX},
    {"layer_sequence_y", F_LayerSequenceY},
    {"layer_sequence_angle", F_LayerSequenceAngle},
    {"layer_sequence_xscale", F_LayerSequenceXscale},
    {"layer_sequence_yscale", F_LayerSequenceYscale},
    {"layer_sequence_headpos", F_LayerSequenceHeadpos},
    {"layer_sequence_headdir", F_LayerSequenceHeaddir},
    {"layer_sequence_pause", F_LayerSequencePause},
    {"layer_sequence_play", F_LayerSequencePlay},
    {"layer_sequence_speedscale", F_LayerSequenceSpeedscale},
    {"layer_sequence_get_x", F_LayerSequenceGetX},
    {"layer_sequence_get_y", F_LayerSequenceGetY},
    {"layer_sequence_get_angle", F_LayerSequenceGetAngle},
    {"layer_sequence_get_xscale", F_LayerSequenceGetXscale},
    {"layer_sequence_get_yscale", F_LayerSequenceGetYscale},
    {"layer_sequence_get_headpos", F_LayerSequenceGetHeadpos},
    {"layer_sequence_get_headdir", F_LayerSequenceGetHeaddir},
    {"layer_sequence_get_sequence", F_LayerSequenceGetSequence},
    {"layer_sequence_get_instance", F_LayerSequenceGetInstance},
    {"layer_sequence_is_paused", F_LayerSequenceIsPaused},
    {"layer_sequence_is_finished", F_LayerSequenceIsFinished},
    {"layer_sequence_get_speedscale", F_LayerSequenceGetSpeedscale},
    {"layer_sequence_get_length", F_LayerSequenceGetLength},
    {"sequence_instance_exists", F_SequenceInstanceExists},
};

}  // namespace

void LayerSequence_ProvideBuiltins() { Builtin_Provide(kFunctionLayerSequenceImpls); }
