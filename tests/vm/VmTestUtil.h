// Shared set-up of the VM tests: the VM initialised once, the hook builtins
// registered, and the console captured per test.
#pragma once
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "KnAsm.h"
#include "KnAsmLoad.h"
#include "core/Console.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Try.h"

struct CaptureConsole final : tagIConsole {
    std::string text;
    bool IsReady() override { return true; }
    void Output(const char* fmt, ...) override {
        char buf[16384];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        text += buf;
    }
};

inline void VmTestInitOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    MemoryManager::Init();
    VM_Init();
    VM_RegisterHookBuiltins();
    g_VMErrorHost.headless = true;
}

class VmTest : public ::testing::Test {
protected:
    CaptureConsole out;
    tagIConsole* saved = nullptr;
    knasm::AsmProgram prog;

    void SetUp() override {
        VmTestInitOnce();
        saved = g_pConsole;
        g_pConsole = &out;
    }
    void TearDown() override {
        g_pConsole = saved;
        EXPECT_EQ(VM_StackBlocksInUse(), 0);
        EXPECT_EQ(VM_ContextDepth(), 0);
    }
    void Load(const std::string& src) {
        std::string err;
        ASSERT_TRUE(prog.Load(src, &err)) << err;
    }
    // Runs a unit and answers what it printed.
    std::string RunPrint(const std::string& name, RValue* result = nullptr) {
        RValue r;
        RValue_InitUndefined(&r);
        out.text.clear();
        EXPECT_TRUE(prog.Run(name, result ? result : &r));
        RValue_Release(&r);
        return out.text;
    }
};
