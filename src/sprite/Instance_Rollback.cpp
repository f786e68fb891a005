// The rollback switches over the state the variable writes (vm) and the
// collision index already consult.
#include "sprite/Instance_Rollback.h"

#include "sprite/Collision_Query.h"
#include "sprite/Collision_Tree.h"
#include "vm/Variable_Access.h"

// Flips the two rollback flags together, and keeps a nesting count with one reason text that
// guards managed instances.
void Rollback_SetActive(bool on) {
    g_RollbackManagedMode = on;
    g_ManagedObjectsInUse = on;
}
bool Rollback_IsActive() { return g_RollbackManagedMode; }

void Collision_EnterRollbackMode() { Collision_ExcludeManaged(); }
void Collision_LeaveRollbackMode() { Collision_IncludeManaged(); }

void ManagedObjectLock_Acquire(const char* reason) {
    ++g_ManagedReadOnlyDepth;
    // A nested acquire replaces the reason. Only the pointer is kept, so the text must outlive the
    // lock.
    g_ManagedReadOnlyReason = reason ? reason : "No error";
}

void ManagedObjectLock_Release() {
    // Stops at zero; a negative count would swallow the next acquire.
    if (g_ManagedReadOnlyDepth > 0) --g_ManagedReadOnlyDepth;
}

int ManagedObjectLock_Count() { return g_ManagedReadOnlyDepth; }
const char* ManagedObjectLock_Reason() { return g_ManagedReadOnlyReason; }
const char* ManagedObjectLock_GuardReason() { return g_ManagedReadOnlyDepth > 0 ? g_ManagedReadOnlyReason : nullptr; }
