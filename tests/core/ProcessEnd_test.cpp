// The orderly end's list of threads left running (sanitizer builds): a
// thread joined just before the end is not named, one left running is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "../common/ShellUtil.h"
#include "core/ProcessEnd.h"

namespace {

#if defined(KN_SANITIZED) && !defined(KN_TSAN_BUILD)

// Runs `body` and then the orderly end in a child whose error output is
// caught; gives back what it printed.
std::string EndOutputOfChild(void (*body)()) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        body();
        ProcessEnd_Finish();
        _exit(0);
    }
    close(fds[1]);
    const std::string out = kntest::ReadToEnd(fds[0]);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return out;
}

// Ends holding, in a files table of its own, the only handle on 64 MiB of
// memory: the kernel closes it and frees the memory after the thread's join
// has returned, which keeps the joined thread listed for a while.
void* EndSlowly(void*) {
    if (unshare(CLONE_FILES) != 0) return nullptr;
    const int fd = memfd_create("kn-end", 0);
    if (fd >= 0 && fallocate(fd, 0, 0, 64 << 20) != 0) close(fd);
    return nullptr;
}

void* Spin(void* arg) {
    auto* stop = static_cast<std::atomic<bool>*>(arg);
    while (!stop->load()) usleep(1000);
    return nullptr;
}

TEST(ProcessEnd, ThreadsJoinedJustBeforeTheEndAreNotNamed) {
    // Joined by the end's last step, as the window's own threads are.
    const std::string out = EndOutputOfChild([] {
        ProcessEnd_AddStep([] {
            pthread_t t;
            pthread_create(&t, nullptr, EndSlowly, nullptr);
            pthread_setname_np(t, "kn-joined");
            pthread_join(t, nullptr);
        });
    });
    EXPECT_EQ(out.find("thread still running at exit"), std::string::npos) << out;
}

TEST(ProcessEnd, AThreadLeftRunningIsNamed) {
    const std::string out = EndOutputOfChild([] {
        static std::atomic<bool> stop{false};
        pthread_t t;
        pthread_create(&t, nullptr, Spin, &stop);
        pthread_setname_np(t, "kn-leftover");
    });
    EXPECT_NE(out.find("ProcessEnd: thread still running at exit: kn-leftover"), std::string::npos) << out;
}

#endif

}  // namespace
