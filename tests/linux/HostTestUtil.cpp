/*
 * Lets a test handle a host program from outside: build a game file for it, run it as a child
 * process, find its window through the X server and ask that window to close. RunProgram's
 * callback ties these together, since it receives the pid that FindWindowOfPid searches for while
 * the child runs. Waiting is polling with an upper bound, so a missing window ends in a failed
 * result.
 */
#include "HostTestUtil.h"

#include "GameWriter.h"
#include "GameWriter_Rooms.h"
#include "GameWriter_Sprites.h"

#include <X11/Xatom.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace kntest {

namespace {
void Nap10ms() {
    timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
}
}  // namespace

// The pump runs before the check in each try, so what it handles counts at once. The default 500
// tries sleep about 5 seconds in total; zero tries return false without calling cond.
bool WaitFor(const std::function<bool()>& cond, const std::function<void()>& pump, int tries) {
    for (int i = 0; i < tries; ++i) {
        if (pump) pump();
        if (cond()) return true;
        Nap10ms();
    }
    return false;
}

bool WaitViewable(Display* d, Window w) {
    return WaitFor([&] {
        XWindowAttributes a;
        return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
    });
}

void SendClose(Window w) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    XEvent ev;
    std::memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XSync(d, False);
    XCloseDisplay(d);
}

RunResult RunProgram(const std::vector<std::string>& argv, int guardSeconds,
                     const std::function<bool(int pid, const std::string& out)>& onRunning) {
    RunResult r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers that fork
        // copied from the test process.
        _exit(127);
    }
    // The parent's copy of the write end has to go, or read would never report end of file after
    // the child exits.
    close(fds[1]);
    // Non-blocking reads let the inner loop drain the pipe and leave when it is empty, so a silent
    // child cannot hold up the callback or the time guard.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool callbackDone = !onRunning;
    bool eof = false;
    while (!eof) {
        pollfd p{fds[0], POLLIN, 0};
        poll(&p, 1, 50);
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n > 0) {
                r.output.append(buf, size_t(n));
                continue;
            }
            if (n == 0) eof = true;
            break;
        }
        if (!callbackDone && !eof) callbackDone = onRunning(pid, r.output);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Only whole seconds are compared: with a guard of 5, a start at 10.9 and a check at 16.0
        // give 6 and kill the child after 5.1 seconds, while a start at 10.0 lets it run for 6.
        if (!eof && now.tv_sec - start.tv_sec > guardSeconds) {
            r.hung = true;
            kill(pid, SIGKILL);
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal is reported the way shells do, so the guard's SIGKILL (9) reads as 137.
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) r.exitCode = 128 + WTERMSIG(status);
    return r;
}

Window FindWindowOfPid(Display* d, int pid) {
    const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", True);
    if (pidAtom == None) return 0;
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return 0;
    for (unsigned int i = 0; i < n && !found; ++i) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success &&
            data) {
            // Xlib hands out format 32 data as an array of long, even where long has 64 bits,
            // hence the cast before narrowing.
            if (count == 1 && int(*reinterpret_cast<long*>(data)) == pid) found = children[i];
            XFree(data);
        }
    }
    if (children) XFree(children);
    return found;
}

std::string MakeScratchDir(const char* tag) {
    const std::string root = ScratchRoot();
    mkdir(root.c_str(), 0777);
    std::string pattern = root + "/" + tag + ".XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return std::string();
    return std::string(buf.data());
}

// Each search starts behind the previous match, so items cannot overlap: "ab" then "b" is not
// found in "ab" but is in "abb".
bool InOrder(const std::string& text, const std::vector<std::string>& items, std::string* missing) {
    size_t pos = 0;
    for (const std::string& it : items) {
        const size_t at = text.find(it, pos);
        if (at == std::string::npos) {
            if (missing) *missing = it;
            return false;
        }
        pos = at + it.size();
    }
    return true;
}

namespace {
// One connection held for the whole test program: without it the server
// resets whenever a test closes the last connection, and connections made
// during the reset are refused.
class DisplayKeeper : public ::testing::Environment {
public:
    void SetUp() override {
        if (std::getenv("DISPLAY")) display_ = XOpenDisplay(nullptr);
    }
    void TearDown() override {
        if (display_) XCloseDisplay(display_);
        display_ = nullptr;
    }

private:
    Display* display_ = nullptr;
};
// Registered during static initialization, since the environment must be known before
// RUN_ALL_TESTS; GoogleTest then owns and deletes the object.
[[maybe_unused]] ::testing::Environment* const s_keeper = ::testing::AddGlobalTestEnvironment(new DisplayKeeper);
}  // namespace

// The manifest passes through three parsers, each handing what it leaves over to the next. The
// image then grows in place: base game, graphics chunks, room chunk. error must not be null, and
// files already written stay in dir when a later step fails.
bool WriteGraphicsGame(const std::string& dir, const std::string& manifest, const std::string& source,
                       std::string* error) {
    std::ofstream(dir + "/game.asm") << source;
    {
        std::ifstream in(std::string(KN_SOURCE_DIR) + "/demo/ball.png", std::ios::binary);
        std::ofstream out(dir + "/dot.png", std::ios::binary);
        out << in.rdbuf();
        if (!in.good() || !out.good()) {
            *error = "cannot copy the sprite image";
            return false;
        }
    }
    std::vector<kngw::RoomDef> rooms;
    std::string rest, rest2;
    if (!kngw::ParseRoomManifest(manifest, &rooms, &rest, error)) return false;
    kngw::GraphicsProject graphics;
    if (!kngw::ParseGraphicsManifest(rest, dir, &graphics, &rest2, error)) return false;
    kngw::Project project;
    if (!kngw::ParseManifest(rest2, dir, &project, error)) return false;
    std::vector<uint8_t> image;
    if (!kngw::WriteGame(project, &image, error)) return false;
    if (!kngw::AppendGraphicsChunks(graphics, &image, error)) return false;
    if (!kngw::AppendRoomChunk(rooms, project, &image, error)) return false;
    std::ofstream out(dir + "/game.unx", std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    return out.good();
}

}  // namespace kntest
