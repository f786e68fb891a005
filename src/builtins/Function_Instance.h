// The instance builtins (find, count, create, copy, destroy, change,
// activate, deactivate), the cached lists of active and deactivated instances
// they walk, and the destruction routines that the layer code and the
// rollback driver share (with the guard for rollback-managed objects).
#pragma once
#include <cstdint>

class CInstance;

// A growable array of instance pointers, 32 at first, doubled when full.
struct CachedInstanceList {
    CInstance** items = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
};

using InstanceVisitor = void (*)(CInstance* inst, void* context);

// The live instances of the current room's active list, in order, plus,
// while activation changes are pending, the live ones still sitting in the
// deactivated list. Rebuilt when asked with a visitor or when it went stale;
// the visitor sees each entry as it is appended.
const CachedInstanceList& Instance_GetActiveList(InstanceVisitor visitor = nullptr, void* context = nullptr);
// Deactivated instances (not destroyed, not pending destruction): first those
// still in the active list while changes are pending, then the deactivated
// list. The visitor sees each before it is appended.
const CachedInstanceList& Instance_GetDeactivatedList(InstanceVisitor visitor = nullptr, void* context = nullptr);
// Frees both lists (shutdown and tests).
void Instance_FreeCachedLists();

// Destroys one instance: with perf the Destroy and CleanUp events run (once),
// without only CleanUp. A managed instance during a rollback session is only
// marked for a deferred destruction unless force is set. Null is ignored.
void Instance_Destroy(CInstance* inst, bool perf, bool force);
// Instance_Destroy on every instance the target names (self, other, all,
// an object or an id).
void Instance_DestroyTarget(CInstance* self, CInstance* other, int32_t target, bool perf, bool force);
void Instance_ProvideBuiltins();
