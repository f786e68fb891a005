// A written game run by the runner as a child whose output the test reads
// as it comes (through a pipe), so a test can act on what the game printed:
// wait for a line, kill the runner there, or let it end by itself.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/BuiltinHarness.h"
#include "../common/XGame.h"

namespace filestest {

class GameChild {
public:
    // Starts the runner on dir/game.unx with HOME = home and the extra
    // environment ("NAME=value" entries). The runner's temporary folder is
    // made in a folder of the child's own, removed once it has ended: a
    // runner killed outright has no ending step to remove it itself.
    bool Start(const std::string& dir, const std::string& home, const std::vector<std::string>& env = {}) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kn-child-tmp.XXXXXX";
        if (!mkdtemp(pattern.data())) return false;
        m_tmp = pattern;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            setenv("HOME", home.c_str(), 1);
            setenv("TMPDIR", m_tmp.c_str(), 1);
            for (const std::string& e : env) {
                const size_t eq = e.find('=');
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
            }
            std::string exe = std::string(KN_BINARY_DIR) + "/kestrelon", game = dir + "/game.unx";
            char a1[] = "-game", a3[] = "-noaudio";
            char* argv[] = {exe.data(), a1, game.data(), a3, nullptr};
            execv(argv[0], argv);
            _exit(127);
        }
        close(fds[1]);
        m_fd = fds[0];
        return m_pid > 0;
    }
    ~GameChild() {
        if (m_pid > 0) Kill();
        if (m_fd >= 0) close(m_fd);
        if (!m_tmp.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_tmp, ec);
        }
    }
    // Reads until the output holds text; false when the runner ends first or
    // the guard (against a hang only) runs out.
    bool WaitFor(const std::string& text, int guardSeconds = 120) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(guardSeconds);
        while (m_output.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(int(left.count()))) return false;
        }
        return true;
    }
    void Kill() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    // Waits for the runner to end by itself: its exit code, -1 when it had
    // to be killed at the guard or died of a signal.
    int Wait(int guardSeconds = 120) {
        WaitFor("\x01never printed\x01", guardSeconds);  // reads to the end
        if (m_pid <= 0) return -1;
        if (!m_ended) {
            Kill();
            return -1;
        }
        int status = 0;
        waitpid(m_pid, &status, 0);  // its output closed: it is ending
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& Output() const { return m_output; }

private:
    bool ReadSome(int timeoutMs) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        char buf[4096];
        const ssize_t n = read(m_fd, buf, sizeof buf);
        if (n <= 0) {
            m_ended = true;
            return false;
        }
        m_output.append(buf, size_t(n));
        return true;
    }
    pid_t m_pid = -1;
    int m_fd = -1;
    bool m_ended = false;
    std::string m_output;
    std::string m_tmp;
};

}  // namespace filestest
