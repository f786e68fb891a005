// Runner-wide switches of rollback play that instances obey: RollbackActive
// (managed instances leave the spatial index and are scanned instead; their
// variable writes are checked) and the ManagedObjectLock (while held, managed
// instances can be neither created, destroyed, changed nor written).
#pragma once

// RollbackActive: false at start.
void Rollback_SetActive(bool on);
bool Rollback_IsActive();

// Managed instances out of the spatial index (and back in), index rebuilt.
void Collision_EnterRollbackMode();
void Collision_LeaveRollbackMode();

// The lock is a counter with one reason text ("No error" at start); the
// reason is set by each acquire and stays after the release.
void ManagedObjectLock_Acquire(const char* reason);
void ManagedObjectLock_Release();
int ManagedObjectLock_Count();
const char* ManagedObjectLock_Reason();
// The reason while the lock is held, else null (room creation guard).
const char* ManagedObjectLock_GuardReason();

// Holds the lock for a scope.
struct ManagedObjectLockScope {
    explicit ManagedObjectLockScope(const char* reason) { ManagedObjectLock_Acquire(reason); }
    ~ManagedObjectLockScope() { ManagedObjectLock_Release(); }
    ManagedObjectLockScope(const ManagedObjectLockScope&) = delete;
    ManagedObjectLockScope& operator=(const ManagedObjectLockScope&) = delete;
};
