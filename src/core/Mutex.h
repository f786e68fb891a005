// The runtime's one lock type: a recursive POSIX mutex. Locking again on the
// thread that holds it succeeds and must be matched by as many unlocks.
#pragma once
#include <pthread.h>

class Mutex {
public:
    // The name documents the lock at its construction site; it is not kept.
    explicit Mutex(const char* name = nullptr) { Init(name); }
    ~Mutex() { Destroy(); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Init(const char* name);
    bool Lock();
    void Unlock();
    // Releases the POSIX mutex; the storage belongs to the owner.
    void Destroy();

private:
    pthread_mutex_t m_mutex;
    bool m_live = false;
};

// Allocates a Mutex in plain malloc'd storage (used by the memory manager and
// the pools, which cannot allocate through themselves). Never freed.
Mutex* Mutex_CreateRaw(const char* name);

// Scoped lock for a possibly-null Mutex pointer.
class MutexLock {
public:
    explicit MutexLock(Mutex* m) : m_m(m) { if (m_m) m_m->Lock(); }
    ~MutexLock() { if (m_m) m_m->Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex* m_m;
};
