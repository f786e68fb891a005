// The script-facing particle builtins: handle checks on types, systems,
// emitters and assets, layer arguments, the information structs, and the
// calls into the particle module. Rows are laid by Function_Particle.cpp;
// the handlers join them by name.
#include <cmath>
#include <vector>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "vm/JS_Object.h"
#include "core/ObjectBase.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"
#include "particles/Particle.h"
#include "room/Room_Class.h"
#include "room/Room_Layers.h"

namespace {
using RV = RValue;
// The information structs are filled with plain script properties: a script can list, overwrite
// and delete them. The numbers are copies taken at the time of the call, so writing to one of
// these fields does not change the particle type or emitter it came from.
constexpr uint32_t kFlags = PROPFLAG_ENUMERABLE | PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE;

// Error text takes the builtin's name from g_CurrentBuiltin when the error is raised. Helpers and
// handlers shared by several builtins, such as the color and colour spellings, therefore need no
// name passed in.
const char* Name() { return RFunction_GetName(g_CurrentBuiltin); }

// Turns script argument i into a particle type index, checked against the type table. skipRange
// lets an index outside the table through and skipType relaxes the check on the reference kind;
// the exists query sets both so that a bad handle gives an answer instead of an error. The index i
// counts from zero here and in the other argument helpers.
int32_t TypeArg(RV* a, int i, bool skipRange = false, bool skipType = false) {
    return Arg_GetRef(a, i, REFTYPE_PARTICLE_TYPE, ParticleType_GetTableSize(), ParticleType_Table(), skipRange,
                      skipType);
}
// The same check as TypeArg, against the table of live particle systems. Handlers call it before
// they read the emitter argument, because an emitter index has meaning only within its system.
int32_t SysArg(RV* a, int i, bool skipRange = false, bool skipType = false) {
    return Arg_GetRef(a, i, REFTYPE_PARTICLESYSTEM_INSTANCE, ParticleSystem_GetTableSize(), ParticleSystem_Table(),
                      skipRange, skipType);
}
// The emitter argument, checked against the system's slots.
int32_t EmitterArg(RV* a, int i, int32_t s, bool skipRange = false, bool skipType = false) {
    // Emitters have no global table, so the range check inside Arg_GetRef is switched off with a
    // size of 0 and a null table. The real check follows below, once the system is known.
    const int32_t e = Arg_GetRef(a, i, REFTYPE_PARTICLE_EMITTER, 0, nullptr, true, skipType);
    // Callers that tolerate a stale emitter leave here, before s is used, so for them s may itself
    // be an index with no system behind it.
    if (skipRange) return e;
    const CParticleSystem* ps = ParticleSystem_Get(s);
    // The figure reported as max is the number of emitter slots, or 0 when the system is gone.
    // With three slots and a request for 7 as the second script argument, the text says argument
    // 2, requested 7, max is 3.
    const int32_t max = ps ? int32_t(ps->emitters.size()) : 0;
    if (!ParticleEmitter_Exists(s, e))
        Error_Raise("%s argument %d invalid reference to (%s) - requested %d max is %d", Name(), i + 1,
                    RefType_Name(REFTYPE_PARTICLE_EMITTER), e, max);
    // The index is returned even when the check above raised, so callers get no separate failure
    // value from this helper.
    return e;
}
// Strict form for asset arguments: both checks stay on and ParticleSystemResource_IsValid decides
// whether the index is good. CheckedAsset is the variant that words its own error.
int32_t AssetArg(RV* a, int i) {
    return Arg_GetRefValidated(a, i, REFTYPE_PARTICLESYSTEM_RESOURCE, ParticleSystemResource_IsValid, false, false);
}

// A layer argument: a name (any case) or a layer id, in the target room.
CLayer* LayerArg(RV* a, int i, bool effectMessage) {
    // The target room can be null. Both branches then end with a null layer and report it in the
    // same way as a layer that is not in the room.
    CRoom* room = CLayerManager::GetTargetRoom();
    CLayer* layer = nullptr;
    // The kind of the value picks the lookup: a string is matched as a name, and everything else
    // is converted to an integer id. A string of digits such as "12" is therefore looked up as a
    // layer name, not as id 12.
    if (a[i].Kind() == VALUE_STRING) {
        const char* name = Arg_GetString(a, i);
        layer = room ? CLayerManager::GetLayerFromName(room, name) : nullptr;
        // effectMessage selects the short wording used by the effect calls; the other callers get
        // the builtin name, the argument position counted from one, and the name or id that
        // failed.
        if (!layer) {
            if (effectMessage) Error_Raise("Specified layer does not exist");
            else Error_Raise("%s invalid argument %d layer name (%s) does not exist", Name(), i + 1, name);
        }
    } else {
        const int32_t id = Arg_GetInt32(a, i);
        layer = room ? CLayerManager::GetLayerFromID(room, id) : nullptr;
        if (!layer) {
            if (effectMessage) Error_Raise("Specified layer does not exist");
            else Error_Raise("%s invalid argument %d layer ID (%d) does not exist", Name(), i + 1, id);
        }
    }
    // Null here means the lookup failed and an error was raised. Callers still test for it before
    // they read m_id or hand the layer on.
    return layer;
}

// Accepts just 0 and 1. Since both are valid units, -1 is free to signal failure, and the delay
// and interval handlers test for unit >= 0 before they store anything.
int32_t UnitArg(RV* a, int i) {
    const int32_t unit = Arg_GetInt32(a, i);
    if (unit != 0 && unit != 1) {
        Error_Raise("%s invalid argument %d expecting a time source unit", Name(), i + 1);
        return -1;
    }
    return unit;
}

// A script number cut to a whole number without undefined conversions.
float WholeNumber(double v) {
    // NaN has to be caught first. Every comparison with NaN is false, so std::min(lim, v) would
    // return lim and a NaN count would turn into the largest one.
    if (std::isnan(v)) return 0;
    // The limit is one above the per-emitter maximum, so an oversized request still arrives as
    // more than the maximum and can be told apart from a request for exactly that many.
    const double lim = double(kParticleMaxPerEmitter) + 1;
    // Clamping comes before the cut, which also brings infinities into range. The cut goes toward
    // zero and keeps the sign: 3.9 becomes 3 and -2.7 becomes -2.
    return float(std::trunc(std::max(-lim, std::min(lim, v))));
}

// Handles go back to scripts as typed references, not bare numbers. That type is what the
// reference checks above test, and what F_ParticleGetInfo uses to tell a system from an asset.
void Ref(RV& r, int32_t type, int32_t index) { RValue_InitRef(&r, type, index); }
void Num(RV& r, double v) { RValue_InitReal(&r, v); }

// ---- Types --------------------------------------------------------------
void F_PartTypeCreate(RV& r, CInstance*, CInstance*, int32_t, RV*) {
    Ref(r, REFTYPE_PARTICLE_TYPE, ParticleType_Create());
}
void F_PartTypeDestroy(RV&, CInstance*, CInstance*, int32_t, RV* a) { ParticleType_Destroy(TypeArg(a, 0)); }
// Both checks are skipped because asking about a dead or foreign handle is a normal use of this
// call. The answer is the number 1 or 0, not a boolean.
void F_PartTypeExists(RV& r, CInstance*, CInstance*, int32_t, RV* a) {
    Num(r, ParticleType_Exists(TypeArg(a, 0, true, true)) ? 1 : 0);
}
void F_PartTypeClear(RV&, CInstance*, CInstance*, int32_t, RV* a) { ParticleType_Reset(TypeArg(a, 0)); }
void F_PartTypeShape(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t t = TypeArg(a, 0);
    ParticleType_SetShape(t, Arg_GetInt32(a, 1));
}
// Arguments are read into locals one after another, here and in the handlers below, because C++
// leaves the order in which call arguments are evaluated open. Reading them in sequence means the
// first bad argument is the one reported. A single conversion left inside the final call is
// harmless, as nothing competes with it.
void F_PartTypeSprite(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t t = TypeArg(a, 0);
    const int32_t s = Arg_GetInt32(a, 1);
    const bool an = Arg_GetBool(a, 2), st = Arg_GetBool(a, 3), rn = Arg_GetBool(a, 4);
    ParticleType_SetSprite(t, s, an, st, rn);
}
void F_PartTypeSubimage(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t t = TypeArg(a, 0);
    ParticleType_SetSubimage(t, Arg_GetInt32(a, 1));
}
// One handler body for the setters that take a type and four floats. The setter is a template
// argument, so each use in the table at the end becomes its own function with the plain handler
// signature and needs no extra data at run time.
template <void (*Set)(int32_t, float, float, float, float)>
void FourFloats(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t t = TypeArg(a, 0);
    const float v1 = Arg_GetFloat(a, 1), v2 = Arg_GetFloat(a, 2), v3 = Arg_GetFloat(a, 3), v4 = Arg_GetFloat(a, 4);
    Set(t, v1, v2, v3, v4);
}
void F_PartTypeScale(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t t = TypeArg(a, 0);
    const float x = Arg_GetFloat(a, 1), y = Arg_GetFloat(a, 2);
    ParticleType_SetScale(t, x, y);
}
void F_PartTypeLife(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t t = TypeArg(a, 0);
    const int32_t mn = Arg_GetInt32(a, 1), mx = Arg_GetInt32(a, 2);
    ParticleType_SetLife(t, mn, mx);
}
void F_PartTypeStep(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t t = TypeArg(a, 0);
    const int32_t n = Arg_GetInt32(a, 1);
    // The type to spawn is read with the range check off, so an index outside the type table, -1
    // for instance, reaches the setter instead of raising. The type being changed, argument 0, is
    // still checked in full. F_PartTypeDeath works the same way.
    ParticleType_SetStep(t, n, TypeArg(a, 2, true));
}
void F_PartTypeDeath(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t t = TypeArg(a, 0);
    const int32_t n = Arg_GetInt32(a, 1);
    ParticleType_SetDeath(t, n, TypeArg(a, 2, true));
}
void F_PartTypeOrientation(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t t = TypeArg(a, 0);
    const float v1 = Arg_GetFloat(a, 1), v2 = Arg_GetFloat(a, 2), v3 = Arg_GetFloat(a, 3), v4 = Arg_GetFloat(a, 4);
    // The boolean comes last in the script call as well, after the four floats, so it is converted
    // when everything before it has already been read.
    ParticleType_SetOrientation(t, v1, v2, v3, v4, Arg_GetBool(a, 5));
}
void F_PartTypeGravity(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t t = TypeArg(a, 0);
    const float g = Arg_GetFloat(a, 1), d = Arg_GetFloat(a, 2);
    ParticleType_SetGravity(t, g, d);
}
void F_PartTypeColourMix(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t t = TypeArg(a, 0);
    const int32_t c1 = Arg_GetInt32(a, 1), c2 = Arg_GetInt32(a, 2);
    ParticleType_SetColourMix(t, c1, c2);
}
// The integer counterpart of FourFloats, used for the RGB and HSV colour ranges. The six values
// keep their script order.
template <void (*Set)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t)>
void SixInts(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t t = TypeArg(a, 0);
    int32_t v[6];
    // Argument 0 is the type, so v[0] holds argument 1 and v[5] holds argument 6. A handler joined
    // to this template needs a row that guarantees seven arguments, since argc is not looked at.
    for (int i = 0; i < 6; ++i) v[i] = Arg_GetInt32(a, i + 1);
    Set(t, v[0], v[1], v[2], v[3], v[4], v[5]);
}
void F_PartTypeColour1(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t t = TypeArg(a, 0);
    ParticleType_SetColour1(t, Arg_GetInt32(a, 1));
}
void F_PartTypeColour2(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t t = TypeArg(a, 0);
    const int32_t c1 = Arg_GetInt32(a, 1), c2 = Arg_GetInt32(a, 2);
    ParticleType_SetColour2(t, c1, c2);
}
void F_PartTypeColour3(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t t = TypeArg(a, 0);
    const int32_t c1 = Arg_GetInt32(a, 1), c2 = Arg_GetInt32(a, 2), c3 = Arg_GetInt32(a, 3);
    ParticleType_SetColour3(t, c1, c2, c3);
}
void F_PartTypeAlpha1(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t t = TypeArg(a, 0);
    ParticleType_SetAlpha1(t, Arg_GetFloat(a, 1));
}
void F_PartTypeAlpha2(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t t = TypeArg(a, 0);
    const float s = Arg_GetFloat(a, 1), e = Arg_GetFloat(a, 2);
    ParticleType_SetAlpha2(t, s, e);
}
void F_PartTypeAlpha3(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t t = TypeArg(a, 0);
    const float s = Arg_GetFloat(a, 1), m = Arg_GetFloat(a, 2), e = Arg_GetFloat(a, 3);
    ParticleType_SetAlpha3(t, s, m, e);
}
void F_PartTypeBlend(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t t = TypeArg(a, 0);
    ParticleType_SetBlend(t, Arg_GetBool(a, 1));
}

// ---- Information structs -------------------------------------------------
void AddType(ZQObjectBase* obj, int32_t t) {
    const CParticleType* p = ParticleType_Get(t);
    if (!p) {
        // The emitter's type no longer exists.
        obj->AddReal("parttype", -1, kFlags);
        return;
    }
    RV v;
    JS_InitObject(&v);
    // If no object could be made, the function leaves without adding the field at all, which
    // differs from the -1 used for a missing type.
    if (v.Kind() != VALUE_OBJECT || !v.pObj) return;
    ZQObjectBase* o = v.pObj;
    // The new object is not yet reachable from any script value, so it is rooted while its fields
    // are added; adding them can allocate and so may start a collection.
    GCRootScope root(o);
    o->AddReal("ind", t, kFlags);
    o->AddReal("sprite", p->sprite, kFlags);
    o->AddReal("frame", p->startImage, kFlags);
    o->AddBool("animate", p->animate, kFlags);
    o->AddBool("stretch", p->stretch, kFlags);
    o->AddBool("random", p->randomImage, kFlags);
    o->AddReal("shape", p->shape, kFlags);
    // Names and values are paired in a table so that the run of numeric fields needs one loop. The
    // life, death and step values are cast by hand because an integer to double conversion inside
    // braces counts as narrowing and would not compile, while float to double is allowed.
    const struct {
        const char* n;
        double v;
    } reals[] = {{"size_xmin", p->sizeXMin}, {"size_xmax", p->sizeXMax}, {"size_ymin", p->sizeYMin},
                 {"size_ymax", p->sizeYMax}, {"size_xincr", p->sizeXIncr}, {"size_yincr", p->sizeYIncr},
                 {"size_xwiggle", p->sizeXWiggle}, {"size_ywiggle", p->sizeYWiggle}, {"xscale", p->xScale},
                 {"yscale", p->yScale}, {"life_min", double(p->lifeMin)}, {"life_max", double(p->lifeMax)},
                 {"death_type", double(p->deathType)}, {"death_number", double(p->deathNumber)},
                 {"step_type", double(p->stepType)}, {"step_number", double(p->stepNumber)},
                 {"speed_min", p->speedMin}, {"speed_max", p->speedMax}, {"speed_incr", p->speedIncr},
                 {"speed_wiggle", p->speedWiggle}, {"dir_min", p->dirMin}, {"dir_max", p->dirMax},
                 {"dir_incr", p->dirIncr}, {"dir_wiggle", p->dirWiggle}, {"grav_amount", p->gravAmount},
                 {"grav_dir", p->gravDir}, {"ang_min", p->angMin}, {"ang_max", p->angMax},
                 {"ang_incr", p->angIncr}, {"ang_wiggle", p->angWiggle}};
    for (const auto& e : reals) o->AddReal(e.n, e.v, kFlags);
    o->AddBool("ang_relative", p->angRelative, kFlags);
    o->AddReal("color1", p->colour[0], kFlags);
    o->AddReal("color2", p->colour[1], kFlags);
    o->AddReal("color3", p->colour[2], kFlags);
    o->AddReal("alpha1", p->alpha1, kFlags);
    o->AddReal("alpha2", p->alpha2, kFlags);
    o->AddReal("alpha3", p->alpha3, kFlags);
    o->AddBool("additive", p->additive, kFlags);
    // The struct is attached after it is complete and while it is still rooted. The local value is
    // released afterwards, leaving the parent's field to hold the object.
    obj->AddValue("parttype", &v, kFlags);
    RValue_Free(&v);
}

// The fields an emitter and an emitter definition share.
struct EmitterView {
    const char* name;
    int32_t mode;
    float number;
    bool relative;
    double delayMin, delayMax;
    int32_t delayUnit;
    double intervalMin, intervalMax;
    int32_t intervalUnit;
    float xmin, xmax, ymin, ymax;
    int32_t distribution, shape;
    bool enabled;
    int32_t type;
};

// Builds one emitter struct directly in the given array slot. If the object cannot be made, the
// slot gets no fields and the remaining emitters are still processed.
void AddEmitter(RV* slot, const EmitterView& e) {
    JS_InitObject(slot);
    if (slot->Kind() != VALUE_OBJECT || !slot->pObj) return;
    ZQObjectBase* o = slot->pObj;
    GCRootScope root(o);
    // A null name becomes an empty string, so the field exists and is a string in either case.
    o->AddString("name", e.name ? e.name : "", kFlags);
    o->AddReal("mode", e.mode, kFlags);
    o->AddReal("number", e.number, kFlags);
    o->AddBool("relative", e.relative, kFlags);
    o->AddReal("delay_min", e.delayMin, kFlags);
    o->AddReal("delay_max", e.delayMax, kFlags);
    o->AddReal("delay_unit", e.delayUnit, kFlags);
    o->AddReal("interval_min", e.intervalMin, kFlags);
    o->AddReal("interval_max", e.intervalMax, kFlags);
    o->AddReal("interval_unit", e.intervalUnit, kFlags);
    o->AddReal("xmin", e.xmin, kFlags);
    o->AddReal("xmax", e.xmax, kFlags);
    o->AddReal("ymin", e.ymin, kFlags);
    o->AddReal("ymax", e.ymax, kFlags);
    o->AddReal("distribution", e.distribution, kFlags);
    o->AddReal("shape", e.shape, kFlags);
    o->AddBool("enabled", e.enabled, kFlags);
    // Done while o is still rooted, because AddType allocates a second object before it attaches
    // it to this one.
    AddType(o, e.type);
}

// Shared end point of SystemInfo and AssetInfo: it lays out the outer struct and then one entry
// for each view. Failures leave a partial result: no object means no fields, no array means the
// "emitters" field is absent, and a failed resize leaves that array unfilled.
void BuildInfo(RV& r, const char* name, double xo, double yo, bool oldToNew, bool global,
               const std::vector<EmitterView>& emitters) {
    JS_InitObject(&r);
    if (r.Kind() != VALUE_OBJECT || !r.pObj) return;
    ZQObjectBase* obj = r.pObj;
    GCRootScope root(obj);
    obj->AddString("name", name ? name : "", kFlags);
    obj->AddReal("xorigin", xo, kFlags);
    obj->AddReal("yorigin", yo, kFlags);
    obj->AddBool("oldtonew", oldToNew, kFlags);
    obj->AddBool("global_space", global, kFlags);
    ScriptArray* arr = Array_Create();
    if (!arr) return;
    arr->owner = g_ArrayOwner;
    RV av;
    RValue_InitArray(&av, arr);
    // The array is attached to the rooted struct before its entries are built. Filling it creates
    // objects, and the array has to be reachable from a root by then. After av is released, arr is
    // used through the reference that the struct holds.
    obj->AddValue("emitters", &av, kFlags);
    RValue_Free(&av);
    // The length is set once before any slot address is taken. AddEmitter receives a pointer into
    // items, so growing the array during the loop could move the storage under it.
    if (!Array_SetLength(arr, int32_t(emitters.size()))) return;
    for (size_t k = 0; k < emitters.size(); ++k) AddEmitter(&arr->items[k], emitters[k]);
}

// Run-time emitters and asset definitions name their fields alike.
template <class E>
EmitterView ViewOf(const E* e) {
    // The order must match the members of EmitterView exactly. Several neighbours share a type,
    // such as xmin and xmax or distribution and shape, so a swap would compile and quietly report
    // the wrong values.
    return {e->name, e->mode, e->number, e->relative, e->delayMin, e->delayMax, e->delayUnit, e->intervalMin,
            e->intervalMax, e->intervalUnit, e->xmin, e->xmax, e->ymin, e->ymax, e->distribution, e->shape,
            e->enabled, e->type};
}

void SystemInfo(RV& r, int32_t s) {
    const CParticleSystem* ps = ParticleSystem_Get(s);
    // With no such system, r is left as the caller set it up.
    if (!ps) return;
    std::vector<EmitterView> list;
    // Slots are taken in order without skipping, so entry k of the script array describes emitter
    // slot k.
    for (const CParticleEmitter* e : ps->emitters) list.push_back(ViewOf(e));
    // A system has no name of its own; it reports the name of the asset it is linked to, or an
    // empty string when that asset does not resolve.
    const CParticleSystemResource* a = ParticleSystemResource_Get(ps->asset);
    BuildInfo(r, a ? a->name : "", ps->x, ps->y, ps->oldToNew, ps->globalSpace, list);
}

void AssetInfo(RV& r, int32_t index) {
    const CParticleSystemResource* a = ParticleSystemResource_Get(index);
    if (!a) return;
    std::vector<EmitterView> list;
    for (int32_t d : a->emitters) {
        // The asset stores emitter definition ids, and those that do not resolve are dropped.
        // Three ids with one missing give an array of two, so positions in the result need not
        // match positions in the asset.
        if (const CParticleEmitterResource* e = ParticleEmitterResource_Get(d)) list.push_back(ViewOf(e));
    }
    // The asset keeps its draw order as a number while the struct reports a flag: 0 gives oldtonew
    // true, and other values give false.
    BuildInfo(r, a->name, a->xorigin, a->yorigin, a->drawOrder == 0, a->globalSpace, list);
}

void F_ParticleGetInfo(RV& r, CInstance*, CInstance*, int32_t, RV* a) {
    // Only a typed system reference selects the live system. Everything else, plain numbers
    // included, is treated as an asset, so the number 3 describes asset 3 even if a system with
    // index 3 is running.
    if (a[0].Kind() == VALUE_REF && RValue_RefType(&a[0]) == REFTYPE_PARTICLESYSTEM_INSTANCE)
        SystemInfo(r, SysArg(a, 0));
    else
        AssetInfo(r, AssetArg(a, 0));
}
void F_ParticleExists(RV& r, CInstance*, CInstance*, int32_t, RV* a) {
    // No validator is passed and both checks are off, so a bad index comes through as it is and
    // the next line answers for it. Unlike the exists calls for types, systems and emitters, the
    // result is a real boolean.
    const int32_t i = Arg_GetRefValidated(a, 0, REFTYPE_PARTICLESYSTEM_RESOURCE, nullptr, true, true);
    RValue_InitBool(&r, ParticleSystemResource_IsValid(i));
}

// ---- Systems --------------------------------------------------------------
int32_t CheckedAsset(RV* a, int i) {
    const int32_t index = Arg_GetRefValidated(a, i, REFTYPE_PARTICLESYSTEM_RESOURCE, nullptr, true, false);
    if (!ParticleSystemResource_IsValid(index)) Error_Raise("%s particle system resource %d does not exist", Name(), index);
    return index;
}

void F_PartSystemCreate(RV& r, CInstance*, CInstance*, int32_t argc, RV* a) {
    int32_t s;
    // Without an argument an empty system is made; with one, the asset is instantiated. Both paths
    // pass -1 in place of a layer id and true for persistent, whereas the layer version below
    // defaults persistent to false.
    if (argc < 1) s = ParticleSystem_Create(-1, true);
    else s = ParticleSystemResource_Instantiate(CheckedAsset(a, 0), -1, true, nullptr);
    Ref(r, REFTYPE_PARTICLESYSTEM_INSTANCE, s);
}
void F_PartSystemCreateLayer(RV& r, CInstance*, CInstance*, int32_t argc, RV* a) {
    // The argument count varies for this builtin, so it is checked before a[0] is read.
    if (argc < 1) {
        Error_Raise("%s expects at least 1 argument", Name());
        return;
    }
    CLayer* layer = LayerArg(a, 0, false);
    if (!layer) {
        // The result is still set to a reference, with index -1, so the script receives a handle
        // that can be tested instead of an unset value.
        Ref(r, REFTYPE_PARTICLESYSTEM_INSTANCE, -1);
        return;
    }
    // The comparison with argc must come first: && stops there when the argument was not given, so
    // a[1] is not read. The asset in a[2] is guarded in the same way below.
    const bool persistent = argc > 1 && Arg_GetBool(a, 1);
    int32_t s;
    if (argc > 2) s = ParticleSystemResource_Instantiate(CheckedAsset(a, 2), layer->m_id, persistent, nullptr);
    else s = ParticleSystem_Create(layer->m_id, persistent);
    Ref(r, REFTYPE_PARTICLESYSTEM_INSTANCE, s);
}
void F_PartSystemGetLayer(RV& r, CInstance*, CInstance*, int32_t, RV* a) { Num(r, ParticleSystem_GetLayer(SysArg(a, 0))); }
void F_PartSystemLayer(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t s = SysArg(a, 0);
    // When the layer is not found the system stays where it was; LayerArg has already raised the
    // error.
    if (CLayer* l = LayerArg(a, 1, false)) ParticleSystem_SetLayer(s, l->m_id);
}
void F_PartSystemGlobalSpace(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t s = SysArg(a, 0);
    ParticleSystem_SetGlobalSpace(s, Arg_GetBool(a, 1));
}
void F_PartSystemGetInfo(RV& r, CInstance*, CInstance*, int32_t, RV* a) { SystemInfo(r, SysArg(a, 0)); }
// The range check is off, so destroying a system that is already gone is left to
// ParticleSystem_Destroy and raises nothing here. A reference of another kind is still refused.
// F_PartTypeDestroy is stricter and checks the range too.
void F_PartSystemDestroy(RV&, CInstance*, CInstance*, int32_t, RV* a) { ParticleSystem_Destroy(SysArg(a, 0, true)); }
void F_PartSystemExists(RV& r, CInstance*, CInstance*, int32_t, RV* a) {
    Num(r, ParticleSystem_Exists(SysArg(a, 0, true, true)) ? 1 : 0);
}
void F_PartSystemClear(RV&, CInstance*, CInstance*, int32_t, RV* a) { ParticleSystem_Clear(SysArg(a, 0), true); }
void F_PartSystemDrawOrder(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t s = SysArg(a, 0);
    ParticleSystem_SetDrawOrder(s, Arg_GetBool(a, 1));
}
void F_PartSystemDepth(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t s = SysArg(a, 0);
    ParticleSystem_SetDepth(s, float(Arg_GetReal(a, 1)));
}
void F_PartSystemColour(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t s = SysArg(a, 0);
    const int32_t c = Arg_GetInt32(a, 1);
    ParticleSystem_SetColour(s, c, Arg_GetFloat(a, 2));
}
void F_PartSystemPosition(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t s = SysArg(a, 0);
    const float x = Arg_GetFloat(a, 1), y = Arg_GetFloat(a, 2);
    ParticleSystem_SetPosition(s, x, y);
}
void F_PartSystemAngle(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t s = SysArg(a, 0);
    ParticleSystem_SetAngle(s, Arg_GetFloat(a, 1));
}
void F_PartSystemAutomaticUpdate(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t s = SysArg(a, 0);
    ParticleSystem_SetAutoUpdate(s, Arg_GetBool(a, 1));
}
void F_PartSystemAutomaticDraw(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t s = SysArg(a, 0);
    ParticleSystem_SetAutoDraw(s, Arg_GetBool(a, 1));
}
void F_PartSystemUpdate(RV&, CInstance*, CInstance*, int32_t, RV* a) { ParticleSystem_Update(SysArg(a, 0)); }
void F_PartSystemDrawit(RV&, CInstance*, CInstance*, int32_t, RV* a) { ParticleSystem_Draw(SysArg(a, 0), 0xFFFFFF, 1); }

// ---- Particles ------------------------------------------------------------
void F_PartParticlesCreate(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t s = SysArg(a, 0);
    const float x = Arg_GetFloat(a, 1), y = Arg_GetFloat(a, 2);
    const int32_t t = TypeArg(a, 3);
    // The count goes on as the full script number, fraction included. The emitter burst and stream
    // handlers cut theirs to a whole number first.
    ParticleSystem_CreateParticles(s, t, Arg_GetReal(a, 4), x, y);
}
void F_PartParticlesCreateColour(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t s = SysArg(a, 0);
    const float x = Arg_GetFloat(a, 1), y = Arg_GetFloat(a, 2);
    const int32_t t = TypeArg(a, 3);
    const int32_t c = Arg_GetInt32(a, 4);
    ParticleSystem_CreateParticlesColour(s, t, c, Arg_GetReal(a, 5), x, y);
}
void F_PartParticlesBurst(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t s = SysArg(a, 0);
    const float x = Arg_GetFloat(a, 1), y = Arg_GetFloat(a, 2);
    // The asset is the last script argument here, and it goes through the strict check, so a
    // missing asset raises before the burst is asked for.
    ParticleSystem_BurstAsset(s, x, y, AssetArg(a, 3));
}
void F_PartParticlesClear(RV&, CInstance*, CInstance*, int32_t, RV* a) { ParticleSystem_ClearParticles(SysArg(a, 0)); }
void F_PartParticlesCount(RV& r, CInstance*, CInstance*, int32_t, RV* a) {
    Num(r, ParticleSystem_CountParticles(SysArg(a, 0)));
}

// ---- Emitters -------------------------------------------------------------
void F_PartEmitterCreate(RV& r, CInstance*, CInstance*, int32_t, RV* a) {
    Ref(r, REFTYPE_PARTICLE_EMITTER, ParticleEmitter_Create(SysArg(a, 0)));
}
void F_PartEmitterDestroy(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    // Both handles skip the range check, so repeating a destroy, or destroying an emitter after
    // its system, raises nothing here. ParticleEmitter_Destroy receives whatever indices the
    // script gave.
    const int32_t s = SysArg(a, 0, true);
    ParticleEmitter_Destroy(s, EmitterArg(a, 1, s, true));
}
void F_PartEmitterDestroyAll(RV&, CInstance*, CInstance*, int32_t, RV* a) { ParticleEmitter_DestroyAll(SysArg(a, 0)); }
void F_PartEmitterEnable(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t s = SysArg(a, 0);
    const int32_t e = EmitterArg(a, 1, s);
    ParticleEmitter_Enable(s, e, Arg_GetBool(a, 2));
}
void F_PartEmitterExists(RV& r, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t s = SysArg(a, 0);
    // The two handles are treated differently: a bad system raises an error on the line above,
    // while a bad emitter, even a reference of another kind, simply yields 0.
    Num(r, ParticleEmitter_Exists(s, EmitterArg(a, 1, s, true, true)) ? 1 : 0);
}
void F_PartEmitterClear(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t s = SysArg(a, 0);
    ParticleEmitter_Reset(s, EmitterArg(a, 1, s));
}
void F_PartEmitterRegion(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t s = SysArg(a, 0);
    const int32_t e = EmitterArg(a, 1, s);
    // Scripts give both x bounds, then both y bounds, then shape and distribution, but the setter
    // wants shape and distribution first. The values are read in script order and rearranged in
    // the call.
    const float x0 = Arg_GetFloat(a, 2), x1 = Arg_GetFloat(a, 3), y0 = Arg_GetFloat(a, 4), y1 = Arg_GetFloat(a, 5);
    const int32_t shape = Arg_GetInt32(a, 6), dist = Arg_GetInt32(a, 7);
    ParticleEmitter_SetRegion(s, e, shape, dist, x0, x1, y0, y1);
}
void F_PartEmitterBurst(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t s = SysArg(a, 0);
    const int32_t e = EmitterArg(a, 1, s);
    const int32_t t = TypeArg(a, 2);
    // The cut and clamp keep a very large or NaN count from reaching the module. A negative count
    // passes through with its sign, down to the lower limit.
    ParticleEmitter_Burst(s, e, t, WholeNumber(Arg_GetReal(a, 3)));
}
void F_PartEmitterStream(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t s = SysArg(a, 0);
    const int32_t e = EmitterArg(a, 1, s);
    const int32_t t = TypeArg(a, 2);
    ParticleEmitter_SetStream(s, e, t, WholeNumber(Arg_GetReal(a, 3)));
}
void F_PartEmitterRelative(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t s = SysArg(a, 0);
    const int32_t e = EmitterArg(a, 1, s);
    ParticleEmitter_SetRelative(s, e, Arg_GetBool(a, 2));
}
void F_PartEmitterDelay(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t s = SysArg(a, 0);
    const int32_t e = EmitterArg(a, 1, s);
    const float mn = Arg_GetFloat(a, 2), mx = Arg_GetFloat(a, 3);
    const int32_t unit = UnitArg(a, 4);
    // The unit is the last script argument but an early parameter of the setter. An invalid unit
    // leaves the emitter's previous delay in place, since -1 fails this test; the interval handler
    // follows the same rule.
    if (unit >= 0) ParticleEmitter_SetDelay(s, e, unit, mn, mx);
}
void F_PartEmitterInterval(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t s = SysArg(a, 0);
    const int32_t e = EmitterArg(a, 1, s);
    const float mn = Arg_GetFloat(a, 2), mx = Arg_GetFloat(a, 3);
    const int32_t unit = UnitArg(a, 4);
    if (unit >= 0) ParticleEmitter_SetInterval(s, e, unit, mn, mx);
}

// ---- Effects --------------------------------------------------------------
void EffectArgs(RV* a, int first, int32_t* kind, float* x, float* y, int32_t* size, int32_t* colour) {
    *kind = Arg_GetInt32(a, first);
    *x = Arg_GetFloat(a, first + 1);
    *y = Arg_GetFloat(a, first + 2);
    *size = Arg_GetInt32(a, first + 3);
    *colour = Arg_GetInt32(a, first + 4);
}
// The five effect arguments start at index 0 here and at index 1 in the layer and depth versions,
// where the target comes first. EffectArgs takes that offset, so the colour is argument 4 here and
// argument 5 there.
void F_EffectCreateBelow(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    int32_t kind, size, colour;
    float x, y;
    EffectArgs(a, 0, &kind, &x, &y, &size, &colour);
    // Called before the shared system is asked for, so that Effect_BelowSystem runs after the
    // setup. The arguments are read before both, so a bad one is reported before any effect work
    // begins.
    Effect_Init();
    Effect_Create(Effect_BelowSystem(), kind, size, colour, x, y);
}
void F_EffectCreateAbove(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    int32_t kind, size, colour;
    float x, y;
    EffectArgs(a, 0, &kind, &x, &y, &size, &colour);
    Effect_Init();
    Effect_Create(Effect_AboveSystem(), kind, size, colour, x, y);
}
void F_EffectCreateLayer(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    CLayer* layer = LayerArg(a, 0, true);
    int32_t kind, size, colour;
    float x, y;
    EffectArgs(a, 1, &kind, &x, &y, &size, &colour);
    // Tested after the effect arguments are read, so those are converted even when the layer is
    // missing. Past this point the target room is known to exist, because LayerArg finds a layer
    // only in a non-null room.
    if (!layer) return;
    Effect_Create(Effect_LayerSystem(CLayerManager::GetTargetRoom(), layer), kind, size, colour, x, y);
}
void F_EffectCreateDepth(RV&, CInstance*, CInstance*, int32_t, RV* a) {
    const int32_t depth = Arg_GetInt32(a, 0);
    int32_t kind, size, colour;
    float x, y;
    EffectArgs(a, 1, &kind, &x, &y, &size, &colour);
    CRoom* room = CLayerManager::GetTargetRoom();
    // With no target room there is nowhere to put a layer, so the call ends without raising an
    // error.
    if (!room) return;
    CLayer* layer = CLayerManager::GetLayerAtDepth(room, depth, true);
    // When no layer is found at this depth, one is added to the room for the effect. Calling this
    // builtin can therefore change the room's layer list.
    if (!layer) layer = CLayerManager::AddDynamicLayer(room, depth);
    Effect_Create(Effect_LayerSystem(room, layer), kind, size, colour, x, y);
}
void F_EffectClear(RV&, CInstance*, CInstance*, int32_t, RV*) { Effect_Clear(); }

// The names are the join key, so a spelling that differs from its row leaves the handler
// unattached to it. Pairs spelt color and colour share one function, and the templates get their
// setters here. A handler trusts its row for the argument count unless it looks at argc, so
// changing a row means checking the handler as well.
const BuiltinImpl kParticleBuiltinsImpls[] = {
    {"part_type_create", F_PartTypeCreate},
    {"part_type_destroy", F_PartTypeDestroy},
    {"part_type_exists", F_PartTypeExists},
    {"part_type_clear", F_PartTypeClear},
    {"part_type_shape", F_PartTypeShape},
    {"part_type_sprite", F_PartTypeSprite},
    {"part_type_subimage", F_PartTypeSubimage},
    {"part_type_size", FourFloats<ParticleType_SetSize>},
    {"part_type_size_x", FourFloats<ParticleType_SetSizeX>},
    {"part_type_size_y", FourFloats<ParticleType_SetSizeY>},
    {"part_type_scale", F_PartTypeScale},
    {"part_type_life", F_PartTypeLife},
    {"part_type_step", F_PartTypeStep},
    {"part_type_death", F_PartTypeDeath},
    {"part_type_speed", FourFloats<ParticleType_SetSpeed>},
    {"part_type_direction", FourFloats<ParticleType_SetDirection>},
    {"part_type_orientation", F_PartTypeOrientation},
    {"part_type_gravity", F_PartTypeGravity},
    {"part_type_color_mix", F_PartTypeColourMix},
    {"part_type_colour_mix", F_PartTypeColourMix},
    {"part_type_color_rgb", SixInts<ParticleType_SetColourRGB>},
    {"part_type_colour_rgb", SixInts<ParticleType_SetColourRGB>},
    {"part_type_color_hsv", SixInts<ParticleType_SetColourHSV>},
    {"part_type_colour_hsv", SixInts<ParticleType_SetColourHSV>},
    {"part_type_color1", F_PartTypeColour1},
    {"part_type_colour1", F_PartTypeColour1},
    {"part_type_color2", F_PartTypeColour2},
    {"part_type_colour2", F_PartTypeColour2},
    {"part_type_color3", F_PartTypeColour3},
    {"part_type_colour3", F_PartTypeColour3},
    {"part_type_alpha1", F_PartTypeAlpha1},
    {"part_type_alpha2", F_PartTypeAlpha2},
    {"part_type_alpha3", F_PartTypeAlpha3},
    {"part_type_blend", F_PartTypeBlend},
    {"particle_get_info", F_ParticleGetInfo},
    {"particle_exists", F_ParticleExists},
    {"part_system_create", F_PartSystemCreate},
    {"part_system_create_layer", F_PartSystemCreateLayer},
    {"part_system_get_layer", F_PartSystemGetLayer},
    {"part_system_layer", F_PartSystemLayer},
    {"part_system_global_space", F_PartSystemGlobalSpace},
    {"part_system_get_info", F_PartSystemGetInfo},
    {"part_system_destroy", F_PartSystemDestroy},
    {"part_system_exists", F_PartSystemExists},
    {"part_system_clear", F_PartSystemClear},
    {"part_system_draw_order", F_PartSystemDrawOrder},
    {"part_system_depth", F_PartSystemDepth},
    {"part_system_color", F_PartSystemColour},
    {"part_system_colour", F_PartSystemColour},
    {"part_system_position", F_PartSystemPosition},
    {"part_system_angle", F_PartSystemAngle},
    {"part_system_automatic_update", F_PartSystemAutomaticUpdate},
    {"part_system_automatic_draw", F_PartSystemAutomaticDraw},
    {"part_system_update", F_PartSystemUpdate},
    {"part_system_drawit", F_PartSystemDrawit},
    {"part_particles_create", F_PartParticlesCreate},
    {"part_particles_create_color", F_PartParticlesCreateColour},
    {"part_particles_create_colour", F_PartParticlesCreateColour},
    {"part_particles_burst", F_PartParticlesBurst},
    {"part_particles_clear", F_PartParticlesClear},
    {"part_particles_count", F_PartParticlesCount},
    {"part_emitter_create", F_PartEmitterCreate},
    {"part_emitter_destroy", F_PartEmitterDestroy},
    {"part_emitter_destroy_all", F_PartEmitterDestroyAll},
    {"part_emitter_enable", F_PartEmitterEnable},
    {"part_emitter_exists", F_PartEmitterExists},
    {"part_emitter_clear", F_PartEmitterClear},
    {"part_emitter_region", F_PartEmitterRegion},
    {"part_emitter_burst", F_PartEmitterBurst},
    {"part_emitter_stream", F_PartEmitterStream},
    {"part_emitter_relative", F_PartEmitterRelative},
    {"part_emitter_delay", F_PartEmitterDelay},
    {"part_emitter_interval", F_PartEmitterInterval},
    {"effect_create_below", F_EffectCreateBelow},
    {"effect_create_above", F_EffectCreateAbove},
    {"effect_create_layer", F_EffectCreateLayer},
    {"effect_create_depth", F_EffectCreateDepth},
    {"effect_clear", F_EffectClear},
};
}  // namespace

// The one function visible outside this file; the handlers sit in the unnamed namespace and are
// reached through the table passed here.
void Particle_ProvideBuiltins() { Builtin_Provide(kParticleBuiltinsImpls); }
