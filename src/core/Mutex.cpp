// The recursive POSIX mutex behind the runtime's one lock type.
#include "core/Mutex.h"

#include <cstdlib>
#include <new>

void Mutex::Init(const char*) {
    if (m_live) return;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    m_live = true;
}

bool Mutex::Lock() {
    // Most holds are a few instructions long (pool pops and pushes): spin a
    // little before sleeping in the kernel.
    for (int i = 0; i < 100; ++i) {
        if (pthread_mutex_trylock(&m_mutex) == 0) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return pthread_mutex_lock(&m_mutex) == 0;
}

void Mutex::Unlock() { pthread_mutex_unlock(&m_mutex); }

void Mutex::Destroy() {
    if (!m_live) return;
    pthread_mutex_destroy(&m_mutex);
    m_live = false;
}

Mutex* Mutex_CreateRaw(const char* name) {
    void* mem = std::malloc(sizeof(Mutex));
    if (!mem) std::abort();
    return new (mem) Mutex(name);
}
