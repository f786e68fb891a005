// Calling builtins from tests the way a game calls them.
//
// In process: BuiltinHarness_Init starts the VM as the runner does and
// registers every builtin family through InitKNLFunctions; CallBuiltin then
// calls one builtin by name through the VM's call instruction (assembled
// from ".call NAME ARG..."), and RunAsmUnit runs any assembled unit, giving
// back the result, the message of a script error that escaped, and what was
// printed.
//
// End to end: RunWrittenGame writes a game with the game-file writer and runs
// the kestrelon executable on it as a child with a timeout, giving back its
// exit code and everything it printed. RunEventGame wraps assembler code as
// the Create event of the only instance of a one-room game.
//
// Test areas that use it link kn_asm (and kn_gamewriter for the games) and
// see KN_BINARY_DIR (tests/common/TestPaths.h), as every area does; areas
// that run games list kestrelon among their dependencies.
#pragma once
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CaptureConsole.h"
#include "GameWriter.h"
#include "GameWriter_Rooms.h"
#include "KnAsm.h"
#include "KnAsmLoad.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "vm/JS_Object.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/RValue.h"
#include "core/ValueText.h"
#include "game/Kestrelon.h"
#include "game/Run_Functions.h"
#include "game/Runner_Form.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "run/Variable_BuiltInRows.h"
#include "vm/Variable_Access.h"
#include "run/Run_Builtins.h"
#include "run/Run_Loop.h"

namespace kntest {

// ".call f undefined" pushes the result of this builtin.
inline void Harness_Undefined(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitUndefined(&r); }

// Starts the VM once and (re)builds the builtin table as the runner does for
// a game whose header is of version 2 (newFormat) or 1, run with or without
// "-steam". Builtins a test registers itself go after this call.
inline void BuiltinHarness_Init(bool newFormat = true, bool steam = false) {
    static bool vmStarted = false;
    if (!vmStarted) {
        vmStarted = true;
        MemoryManager::Init();
        Variable_BuiltIn_Init();
        VM_Init();
        JS_InitStructRuntime();
        g_VMErrorHost.headless = true;
    }
    Builtin_Clear();
    Run_InstallLoopHooks();
    // Numbers as the runner gives them: the module rows (cameras) first.
    Builtins_InitModuleRows();
    g_GameForm.version2 = newFormat;
    g_RunnerOptions.steam = steam;
    tagIConsole* saved = g_pStartupConsole;
    CaptureConsole quiet;
    g_pStartupConsole = &quiet;
    InitKNLFunctions();
    g_pStartupConsole = saved;
    Builtin_Register("kn_test_undefined", Harness_Undefined, 0, 0);
}

struct BuiltinResult {
    bool ok = false;      // false: nothing ran, or a script error escaped (see error)
    std::string kind;     // the result's kind name ("number", "string", "undefined", ...)
    std::string text;     // the result's text form
    double real = 0;      // the result as a number, when it is one of the numeric kinds
    std::string error;    // the escaped script error's message, or the assembler's complaint
    std::string printed;  // what was written to the main console meanwhile
};

// Assembles the source and runs one unit with self and other the given
// instance (the global object when null).
inline BuiltinResult RunAsmUnit(const std::string& source, const std::string& unit = "main",
                                CInstance* self = nullptr) {
    BuiltinResult res;
    knasm::AsmProgram prog;
    std::string err;
    if (!prog.Load(source, &err)) {
        res.error = "asm: " + err;
        return res;
    }
    CaptureConsole out;
    tagIConsole* saved = g_pConsole;
    g_pConsole = &out;
    RValue r;
    RValue_InitUndefined(&r);
    try {
        res.ok = prog.Run(unit, &r, self, self);
    } catch (const ZQKNLException& e) {
        RValue* m = e.m_value.Kind() == VALUE_OBJECT && e.m_value.pObj ? e.m_value.pObj->FindMember("message") : nullptr;
        const char* t = m && m->Kind() == VALUE_STRING ? RValue_StringText(m) : nullptr;
        res.error = t ? t : "?";
    }
    g_pConsole = saved;
    res.printed = out.text;
    if (res.ok) {
        res.kind = RValue_KindName(&r);
        if (char* t = RValue_ToText(&r)) {
            res.text = t;
            KN_FREE(t);
        }
        const uint32_t k = r.Kind();
        if (k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_BOOL) res.real = RValue_ToReal(&r);
    }
    RValue_Release(&r);
    return res;
}

// Calls builtin `name` with the ".call" operands in args (e.g. "1 \"two\" true").
inline BuiltinResult CallBuiltin(const std::string& name, const std::string& args = "") {
    return RunAsmUnit(".code main\n    .call " + name + " " + args + "\n    ret.v\n.end\n");
}

struct GameRun {
    int exitCode = -1;  // -1: the runner did not end by itself (killed by the timeout or a signal)
    bool timedOut = false;
    std::string output;  // standard output and standard error
    std::string error;   // why the game could not be written or run
};

// A scratch folder of its own under the scratch root, removed when the
// test program ends.
inline std::string HarnessScratchDir() {
    const char* dir = NewScratchDir("builtin-");
    return dir ? dir : std::string();
}

// Writes the game (a manifest, which may hold rooms, and the assembler
// source it names as "source game.asm") and runs the runner on it with the
// extra arguments, killing it after timeoutSeconds. `shellFirst` is shell
// text run before the runner in the child's shell (a resource limit of its
// own, say), so that it bears on the runner and not on the test.
inline GameRun RunWrittenGame(const std::string& manifest, const std::string& source,
                              const std::string& extraArgs = "", int timeoutSeconds = 120,
                              const std::string& shellFirst = "") {
    GameRun run;
    const std::string dir = HarnessScratchDir();
    if (dir.empty()) {
        run.error = "no scratch folder";
        return run;
    }
    std::ofstream(dir + "/game.asm", std::ios::binary) << source;
    std::vector<kngw::RoomDef> rooms;
    std::string rest, err;
    kngw::Project p;
    std::vector<uint8_t> img;
    if (!kngw::ParseRoomManifest(manifest, &rooms, &rest, &err) || !kngw::ParseManifest(rest, dir, &p, &err) ||
        !kngw::WriteGame(p, &img, &err) || !kngw::AppendRoomChunk(rooms, p, &img, &err)) {
        run.error = "writer: " + err;
        return run;
    }
    const std::string game = dir + "/game.unx";
    std::ofstream(game, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), (std::streamsize)img.size());
    const std::string log = dir + "/output.txt";
    const std::string runner = std::string(KN_BINARY_DIR) + "/kestrelon";
    const std::string cmd = shellFirst + "timeout -k 5 " + std::to_string(timeoutSeconds) + " '" + runner + "' -game '" + game +
                            "' " + extraArgs + " </dev/null >'" + log + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    std::stringstream ss;
    ss << std::ifstream(log).rdbuf();
    run.output = ss.str();
    std::error_code gone;
    std::filesystem::remove_all(dir, gone);  // all the caller gets of it is the output, read above
    if (WIFEXITED(rc)) {
        run.exitCode = WEXITSTATUS(rc);
        // timeout(1) answers 124 when it had to stop the runner, 137 when it killed it.
        if (run.exitCode == 124 || run.exitCode == 137) {
            run.timedOut = true;
            run.exitCode = -1;
        }
    }
    return run;
}

// A one-room game whose only instance runs `createCode` (assembler lines)
// in its Create event; `units` may add further code units (scripts, other
// events). The game ends when the code calls game_end, or at the timeout.
inline GameRun RunEventGame(const std::string& createCode, const std::string& units = "",
                            const std::string& extraArgs = "", int timeoutSeconds = 120,
                            const std::string& shellFirst = "") {
    const std::string manifest =
        "game HarnessGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
        "object obj_main\n  event 0 0 main_create\nend\n"
        "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\nrooms 0\n";
    const std::string source = ".code main_create\n" + createCode + "\n.end\n" + units;
    return RunWrittenGame(manifest, source, extraArgs, timeoutSeconds, shellFirst);
}

}  // namespace kntest
