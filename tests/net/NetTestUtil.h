// Helpers of the network tests: a loopback peer written in Python, started
// as a child that prints its port on its first line and is stopped (by its
// own process id) when the helper goes; and games whose asynchronous events
// end the run after a given number of them.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../builtins/ScriptTestUtil.h"
#include "../common/BuiltinHarness.h"
#include "../common/LoopbackPort.h"

namespace kntest {

class PythonPeer {
public:
    // Runs tests/net/<script> with the arguments under `interpreter` (a
    // command and its leading words); Port() is 0 when it did not start.
    PythonPeer(const std::string& script, const std::vector<std::string>& args,
               const std::vector<std::string>& interpreter = {"python3"}) {
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string path = std::string(KN_SOURCE_DIR) + "/tests/net/" + script;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> argv;
            for (const std::string& w : interpreter) argv.push_back(const_cast<char*>(w.c_str()));
            argv.push_back(const_cast<char*>(path.c_str()));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        m_out = fds[0];
        // A generous bound: a busy machine can take seconds to start Python.
        std::string line = ReadLine(120000);
        m_port = std::atoi(line.c_str());
        if (m_port <= 0) {
            int status = 0;
            const pid_t r = m_pid > 0 ? waitpid(m_pid, &status, WNOHANG) : -1;
            std::fprintf(stderr, "peer %s did not start: first line \"%s\", %s\n", script.c_str(), line.c_str(),
                         m_pid <= 0  ? "fork failed"
                         : r == 0    ? "still running"
                         : WIFEXITED(status) ? ("exit " + std::to_string(WEXITSTATUS(status))).c_str()
                                             : "ended by a signal");
        }
        const size_t blank = line.find(' ');
        if (blank != std::string::npos) m_secondPort = std::atoi(line.c_str() + blank + 1);
    }
    ~PythonPeer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) close(m_out);
    }
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    int Port() const { return m_port; }
    // A second port on the first line, when the peer prints two.
    int SecondPort() const { return m_secondPort; }

    // One line of the peer's standard output (without the newline), waiting
    // at most timeoutMs; empty at the time-out or end.
    std::string ReadLine(int timeoutMs) {
        std::string line;
        while (true) {
            pollfd p{m_out, POLLIN, 0};
            const int n = poll(&p, 1, timeoutMs);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return line;
            char c;
            const ssize_t got = read(m_out, &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got != 1) return line;
            if (c == '\n') return line;
            line += c;
        }
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_port = 0;
    int m_secondPort = 0;
};

// Assembler lines that count the events seen in global.events and end the
// game at the n-th.
inline std::string EndAfterEvents(int n) {
    return "    push.v global.events\n    push.i.e 1\n    add.i.v\n    pop.v.v global.events\n"
           "    push.v global.events\n    push.i.e " + std::to_string(n) +
           "\n    set.i.v eq\n    bf keep_running\n    call.i game_end 0\n    popz.v\nkeep_running:\n";
}

// A one-room game: `create` (script statements) in the Create event;
// `asyncCode` (statements, with g.m holding async_load) in the asynchronous
// Other event of `subtype`, ending the game after `events` of them.
// `stepCode` (statements), when given, runs in the Step event.
inline GameRun RunAsyncGame(const std::string& create, int subtype, const std::string& asyncCode, int events,
                            int timeoutSeconds = 120, const std::string& asyncAsm = "",
                            const std::string& stepCode = "") {
    const std::string manifest =
        "game NetGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
        "object obj_main\n  event 0 0 main_create\n  event 7 " + std::to_string(subtype) +
        " main_async\n" + (stepCode.empty() ? "" : "  event 3 0 main_step\n") + "end\n"
        "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\nrooms 0\n";
    std::string source = ".code main_create\n" + ExprCompiler("g.events = 0; " + create).Compile() +
                         ".end\n.code main_async\n    push.v builtin.async_load\n    pop.v.v global.m\n" +
                         ExprCompiler(asyncCode).Compile() + asyncAsm + EndAfterEvents(events) + ".end\n";
    if (!stepCode.empty()) source += ".code main_step\n" + ExprCompiler(stepCode).Compile() + ".end\n";
    return RunWrittenGame(manifest, source, "-headless -noaudio", timeoutSeconds);
}

}  // namespace kntest

namespace kntest {

// Assembler: runs `statements` only when global `name` equals the integer.
inline std::string IfGlobalEquals(const std::string& name, int value, const std::string& statements) {
    static int label = 0;
    const std::string skip = "skip_" + std::to_string(++label);
    return "    push.v global." + name + "\n    push.i.e " + std::to_string(value) + "\n    set.i.v eq\n    bf " +
           skip + "\n" + ExprCompiler(statements).Compile() + skip + ":\n";
}

// A number in hex, as the Python peers take the handshake words.
inline std::string Hex(uint32_t v) {
    char t[16];
    std::snprintf(t, sizeof t, "%x", v);
    return t;
}

}  // namespace kntest
