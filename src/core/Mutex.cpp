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

bool Mutex::Lock() { return pthread_mutex_lock(&m_mutex) == 0; }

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
