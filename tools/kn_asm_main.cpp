// kn-asm: assembles a bytecode source and prints its listing, or runs it.
//
//   kn-asm [-l] [-r] [--run NAME] FILE
//     -l          print the disassembly of every unit (the runner's listing form)
//     -r          print the source form re-made from the words
//     --run NAME  run the unit NAME (its "$PRINT" output goes to standard output);
//                 a script error that nothing catches ends with the runner's exit code.
//                 The program sees the runner's builtin table (module rows, hook
//                 builtins, every family, as in a version-2 game) and VM services.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KnAsm.h"
#include "KnAsmLoad.h"
#include "core/Console.h"
#include "core/MemoryManager.h"
#include "core/Prefault.h"
#include "core/ProcessEnd.h"
#include "core/RValue.h"
#include "run/Runner_Wiring.h"
#include "vm/Code_Disassemble.h"
#include "vm/VMBuffer.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Try.h"

// Start-up runs code spread over the whole executable, from the static
// constructors on: mapped in one call, not a fault per block of pages.
KN_PREFAULT_AT_ENTRY();

int main(int argc, char** argv) {
    bool list = false, remake = false;
    const char* run = nullptr;
    const char* file = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "-l")) list = true;
        else if (!std::strcmp(argv[i], "-r")) remake = true;
        else if (!std::strcmp(argv[i], "--run") && i + 1 < argc) run = argv[++i];
        else if (argv[i][0] != '-') file = argv[i];
        else {
            std::fprintf(stderr, "kn-asm: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (!file) {
        std::fprintf(stderr, "usage: kn-asm [-l] [-r] [--run NAME] FILE\n");
        return 2;
    }
    // Read with the C library: a C++ file stream would build the C++ locale
    // on the way, a cost the runner itself does not have at start-up.
    std::string source;
    std::FILE* in = std::fopen(file, "rb");
    bool readAll = in != nullptr;
    if (in) {
        char chunk[16384];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) source.append(chunk, n);
        readAll = !std::ferror(in);
        std::fclose(in);
    }
    if (!readAll) {
        std::fprintf(stderr, "kn-asm: cannot read %s\n", file);
        return 2;
    }
    MemoryManager::Init();
    // As in a run without "-debugoutput": the family texts stay off the output.
    g_pStartupConsole = &g_DummyConsole;
    Runner_StartWithoutGame();
    g_VMErrorHost.headless = true;
    knasm::AsmProgram prog;
    std::string err;
    if (!prog.Load(source, &err)) {
        std::fprintf(stderr, "%s: %s\n", file, err.c_str());
        return 2;
    }
    for (const knasm::AsmCode& c : prog.Module().codes) {
        if (list) {
            std::printf("%s:\n", c.name.c_str());
            VMBuffer b(c.words.data(), (int32_t)(c.words.size() * 4), false);
            Code_Disassemble(c.name.c_str(), &b, g_pConsole);
        }
        if (remake) {
            std::printf(".code %s args=%d locals=%d%s\n", c.name.c_str(), c.args, c.locals, c.isScript ? " script" : "");
            std::printf("%s.end\n", knasm::Disassemble(c.words.data(), (int)(c.words.size() * 4), &prog.Module().strings).c_str());
        }
    }
    if (run) {
        RValue result;
        RValue_InitUndefined(&result);
        try {
            if (!prog.Run(run, &result)) {
                std::fprintf(stderr, "kn-asm: no unit %s\n", run);
                return 2;
            }
        } catch (ZQKNLException& e) {
            std::fflush(stdout);
            Error_UnhandledException(e.m_value);
        }
        RValue_Release(&result);
    }
    std::fflush(stdout);
#ifndef KN_SANITIZED
    // What is left now is memory and the tables start-up built, which the
    // system takes back with the process: ending here spares the static
    // destructors' walk over them (pages touched only to be freed). Every
    // stream is flushed and the runtime's threads stopped first, as at any
    // ending. The sanitizer builds keep the ordinary exit for the leak check.
    std::fflush(nullptr);
    ProcessEnd_Finish();
    std::_Exit(g_ExitCode);
#endif
    return g_ExitCode;
}
