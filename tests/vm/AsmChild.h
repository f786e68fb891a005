// Runs assembler text in a child assembler process, for paths that end the
// process: answers its exit code (-1 if it did not exit) and appends what it
// wrote to stdout and stderr to *output.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

inline int RunAsmChild(const std::string& src, std::string* output) {
    const char* tmp = std::getenv("KN_TEST_TMP");
    std::string dir = tmp ? tmp : "/tmp";
    std::system(("mkdir -p '" + dir + "'").c_str());
    std::string path = dir + "/vm_child_" + std::to_string(::getpid()) + ".kasm";
    {
        std::ofstream f(path);
        f << src;
    }
    std::string cmd = std::string("ASAN_OPTIONS=detect_leaks=0 '") + KN_ASM_EXE + "' --run main '" + path + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
    int st = pclose(p);
    std::remove(path.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
