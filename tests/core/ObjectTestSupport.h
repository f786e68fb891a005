// Shared set-up of the object and collector tests: a small variable-name
// table installed into the object services for the duration of a test.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/ObjectBase.h"
#include "core/RValue.h"

namespace objtest {

inline std::map<std::string, int32_t>& Names() {
    static std::map<std::string, int32_t> names;
    return names;
}
inline int32_t FindVar(const char* name) {
    auto it = Names().find(name);
    return it == Names().end() ? -1 : it->second;
}
inline int32_t FindOrAddVar(const char* name) {
    auto& n = Names();
    auto it = n.find(name);
    if (it != n.end()) return it->second;
    int32_t id = 100000 + (int32_t)n.size();
    n[name] = id;
    return id;
}

// Installs the name table (other services stay as they are) and restores
// everything afterwards. Collections run unthreaded unless a test starts the
// thread itself.
class ObjectTest : public ::testing::Test {
protected:
    ObjectServices saved{};
    void SetUp() override {
        ObjectModel_Init();
        saved = g_ObjectServices;
        g_ObjectServices.findVariable = FindVar;
        g_ObjectServices.findOrAddVariable = FindOrAddVar;
        g_ObjectServices.findBuiltinVariable = nullptr;
        g_ObjectServices.isGameRunning = nullptr;
        g_ObjectServices.callValueSelf = nullptr;
        g_ObjectServices.disposeOnFree = nullptr;
        GC_SetEnabled(true);
        GC_SetScriptEnabled(true);
        GC_SetAllocGeneration(0);
        GC_SetTargetFrameTime(100);
        GC_CreateRootContainer();
    }
    void TearDown() override {
        GC_StopThread();
        GC_SetThreadModeRequested(true);
        g_ObjectServices = saved;
    }

    // A full collection of everything but the oldest generation, run to its
    // end.
    static void FullCollect(int gen = 3) {
        GC_Collect(gen);
        GC_SyncThread();
    }
};

}  // namespace objtest
