// Timing a bytecode loop against a Lua 5.4 loop doing the same work, in the
// same run: each benchmark iteration runs both, so both see the same machine
// state. The counters give the time per call of each, their ratio
// ("vm_over_lua") and whether the bytecode is within 1.5 times Lua's time.
#pragma once
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "KnAsmLoad.h"
#include "core/GC.h"

struct BenchVmLuaPair {
    knasm::AsmProgram prog;
    lua_State* L = nullptr;
    int luaChunk = LUA_NOREF;
    CInstance* self = nullptr;
    int calls = 1;
    // Whether each bytecode run ends with the collection step a frame ends
    // with (in its time): work that leaves big garbage behind, as Lua's
    // collector frees its own within Lua's time.
    bool collect = false;
    bool ok = false;
    std::string error;

    // vm: a program whose unit "main" makes `calls` calls; lua: a chunk that
    // does the same; setup (may be null) registers what the chunk uses.
    BenchVmLuaPair(const std::string& vm, const char* lua, int callCount, CInstance* selfInstance = nullptr,
                   void (*setup)(lua_State*) = nullptr)
        : self(selfInstance), calls(callCount) {
        ok = prog.Load(vm, &error);
        L = luaL_newstate();
        luaL_openlibs(L);
        if (setup) setup(L);
        if (luaL_loadstring(L, lua) != LUA_OK) {
            ok = false;
            error = lua_tostring(L, -1);
            return;
        }
        luaChunk = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    ~BenchVmLuaPair() {
        if (L) lua_close(L);
    }
    BenchVmLuaPair(const BenchVmLuaPair&) = delete;
    BenchVmLuaPair& operator=(const BenchVmLuaPair&) = delete;

    double RunVm() {
        const auto t0 = std::chrono::steady_clock::now();
        prog.Run("main", nullptr, self, self);
        if (collect) GC_Collect(-1);
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / calls;
    }
    double RunLua() {
        const auto t0 = std::chrono::steady_clock::now();
        lua_rawgeti(L, LUA_REGISTRYINDEX, luaChunk);
        lua_call(L, 0, 0);
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / calls;
    }

    void Measure(benchmark::State& state) {
        if (!ok) {
            state.SkipWithError(error.c_str());
            return;
        }
        double vm = 0, lua = 0;
        for (auto _ : state) {
            vm += RunVm();
            lua += RunLua();
        }
        const double n = double(state.iterations());
        state.counters["vm_ns_per_call"] = vm / n;
        state.counters["lua_ns_per_call"] = lua / n;
        state.counters["vm_over_lua"] = vm / lua;
        state.counters["within_1_5x"] = vm <= 1.5 * lua ? 1 : 0;
    }
};
