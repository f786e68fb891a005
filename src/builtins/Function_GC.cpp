// Collector control from scripts: gc_enable stops the per-frame collections
// (a requested one still runs), gc_collect asks for a full collection at the
// next frame, gc_target_frame_time sets the marking budget, gc_get_stats
// reports what the last collection did.
#include "builtins/Function_GC.h"

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/GC.h"
#include "vm/JS_Object.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"

namespace {

// Thin handlers over the collector's own state: they set a request, a switch or a time budget
// there and read them back, and do no collecting themselves. The statistics handler does more: it
// builds a script object from the last collection's figures and adds a fresh count of objects
// taken from the slot table.
void F_GcCollect(RValue&, CInstance*, CInstance*, int32_t, RValue*) { GC_RequestCollect(); }

void F_GcEnable(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc > 0) GC_SetScriptEnabled(Arg_GetBool(args, 0));
}

void F_GcIsEnabled(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_InitReal(&r, GC_IsScriptEnabled() ? 1.0 : 0.0);
}

void F_GcTargetFrameTime(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 1) return;
    int64_t t = Arg_GetInt64(args, 0);
    // A negative budget is stored as 0.
    GC_SetTargetFrameTime(t < 0 ? 0 : t);
}

void F_GcGetTargetFrameTime(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_InitInt64(&r, GC_GetTargetFrameTime());
}

void F_GcGetStats(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    GCStats s{};
    GC_GetStats(&s);
    JS_InitObject(&r);
    if (r.Kind() != VALUE_OBJECT || !r.pObj) return;
    ZQObjectBase* obj = r.pObj;
    // Keeps the new object reachable until the function returns, since adding properties and
    // creating the array below may allocate.
    GCRootScope root(obj);
    constexpr uint32_t kFlags = PROPFLAG_ENUMERABLE | PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE;
    // Without a valid record and a generation within range, the next three figures are reported as
    // 0; the ones after them are passed on as they stand.
    bool known = s.valid && s.generationCollected >= 0 && s.generationCollected < GC_GENERATIONS;
    obj->AddReal("objects_touched", known ? double(s.objectsTouched) : 0.0, kFlags);
    obj->AddReal("objects_collected", known ? double(s.objectsFreed) : 0.0, kFlags);
    obj->AddReal("traversal_time", known ? double(s.traversalTime) : 0.0, kFlags);
    obj->AddReal("collection_time", double(s.collectionTime), kFlags);
    obj->AddReal("gc_frame", double(s.gcFrame), kFlags);
    obj->AddReal("generation_collected", double(s.generationCollected), kFlags);
    obj->AddReal("num_generations", double(GC_GENERATIONS), kFlags);
    // Live objects per generation, from the object table.
    double counts[GC_GENERATIONS] = {};
    for (int32_t i = 0; i < g_ObjectSlotTable.capacity; ++i) {
        ZQObjectBase* o = g_ObjectSlotTable.slots ? g_ObjectSlotTable.slots[i] : nullptr;
        // The range test guards the index into counts; an object with a generation outside it is
        // left out of the tally.
        if (o && o->m_generation >= 0 && o->m_generation < GC_GENERATIONS) counts[o->m_generation] += 1;
    }
    RValue arr;
    ScriptArray* a = Array_Create();
    // The script still gets the object, lacking only num_objects_in_generation.
    if (!a) return;
    a->owner = g_ArrayOwner;
    RValue_InitArray(&arr, a);
    // Items are written only once the length is set; if that fails, the array is attached without
    // the counts.
    if (Array_SetLength(a, GC_GENERATIONS))
        for (int g = 0; g < GC_GENERATIONS; ++g) RValue_InitReal(&a->items[g], counts[g]);
    obj->AddValue("num_objects_in_generation", &arr, kFlags);
    RValue_Free(&arr);
}

const BuiltinImpl kFunctionGCImpls[] = {
    {"gc_collect", F_GcCollect},
    {"gc_enable", F_GcEnable},
    {"gc_is_enabled", F_GcIsEnabled},
    {"gc_get_stats", F_GcGetStats},
    {"gc_target_frame_time", F_GcTargetFrameTime},
    {"gc_get_target_frame_time", F_GcGetTargetFrameTime},
};

}  // namespace

void GCBuiltins_ProvideBuiltins() { Builtin_Provide(kFunctionGCImpls); }
