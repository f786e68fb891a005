// The remote debugger link: server start-up on loopback, the per-frame tick,
// the pause loop, stepping, the service thread for modal dialogs, the
// announce ping, console forwarding and the message queue.
#include "debug/DebugLink.h"

#include <malloc.h>
#include <netinet/in.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "builtins/Function_Debug.h"
#include "core/Console.h"
#include "core/IniFile.h"
#include "core/MemoryManager.h"
#include "core/ProcessEnd.h"
#include "core/Thread.h"
#include "debug/Profiler.h"
#include "linux/OSServicesM.h"
#include "linux/Socket_Linux.h"
#include "core/TConsole.h"
#include "core/Timing.h"
#include "net/zqSocket.h"
#include "game/Kestrelon.h"
#include "game/Run_Main.h"
#include "game/Run_StepBracket.h"
#include "game/Runner_Form.h"
#include "vm/Code_Main.h"
#include "vm/Script_Prepare.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Profile.h"
#include "vm/Variable_BuiltIn.h"

// Connects the running game to a remote debugger, with all state in this one object.
// DebugLink_Install hooks the link into the runner; from then on MainLoopTick polls the server
// each frame through Debug_Tick, and Debug_PauseLoop polls it while the game stands still. Packets
// arrive inside these polls and change the pause, step and breakpoint fields that the loops test
// afterwards. Debug_StartThread moves the polling to a thread of its own for times when neither
// loop runs. A null server means that the link is off.
DebugLinkState g_DebugLink;

namespace {

// Guards the console text and its length, which Debug_AppendOutput fills and Debug_WriteOutput
// empties, possibly on different threads.
std::mutex s_outputMutex;

// Splits the link into two forms. When true, the server starts without the ini option, console
// text is not forwarded, frame rates are kept as single samples and breakpoint conditions are
// allowed.
bool MessageForm() { return g_GameForm.version2; }

// ---------------------------------------------------------------------------
// The server's client.

void OnPacket(zqSocket* client, const uint8_t* data, size_t length) {
    ProcessDebugPacket(client, g_DebugLink.reply, data, length);
}

void OnConnected(zqSocket* client) {
    if (g_DebugLink.client && g_DebugLink.client != client) {
        // One debugger at a time: a second one is dropped after this receive.
        g_pConsole->Output("Debugger already connected\n");
        client->m_state = 3;
        return;
    }
    // A new debugger knows nothing yet, so what was reported to an earlier one is forgotten. The
    // announce ping has done its work and its socket is closed.
    g_DebugLink.client = client;
    Debug_ForgetReported();
    Debug_DestroyPingSocket();
    Debug_SetConnected(true);
}

void OnDisconnected(zqSocket* client) {
    // The end of a connection that was turned away must not disturb the debugger in charge.
    if (client != g_DebugLink.client) return;
    g_DebugLink.client = nullptr;
    Debug_ForgetReported();
    // Without a debugger nobody could resume the game, so breakpoints are cleared and a pause is
    // lifted.
    Debug_ClearBreakpoints();
    Debug_SetPaused(false);
    Debug_SetConnected(false);
}

const zqDebugHooks kServerHooks = {OnPacket, OnConnected, OnDisconnected};

}  // namespace

// ---------------------------------------------------------------------------
// DbgServer.

DbgServer::DbgServer(bool arg) : m_arg(arg) {
    // The platform socket layer starts once, with the first server.
    m_debugger = Network_PlatformInit() == 0 || arg;
}

DbgServer::~DbgServer() { Stop(); }

// Tries ports upwards until one can be opened and leaves that port in m_port: starting at 5000
// with 5000 and 5001 taken, it ends at 5002. False when all attempts fail.
bool DbgServer::Start() {
    if (!m_debugger) {
        g_pConsole->Output("m_Debugger already set\n");
        return false;
    }
    sockaddr_in6 custom{};
    const bool useCustom = !m_bindAddress.empty();
    if (useCustom) {
        // An address that cannot be resolved fails the start instead of falling back to loopback.
        if (!Network_ResolveAddress(m_bindAddress.c_str(), &custom)) {
            g_pConsole->Output("WARNING: DebugBindAddress %s cannot be resolved\n", m_bindAddress.c_str());
            return false;
        }
        g_pConsole->Output("WARNING: the debug server listens on %s, not only on this machine's loopback\n",
                           m_bindAddress.c_str());
    }
    sockaddr_in6 v4{}, v6{};
    v4.sin6_family = AF_INET6;
    v4.sin6_addr.s6_addr[10] = 0xff;
    v4.sin6_addr.s6_addr[11] = 0xff;
    v4.sin6_addr.s6_addr[12] = 127;
    v4.sin6_addr.s6_addr[15] = 1;
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    for (int32_t attempt = 0; attempt < kDebugPortAttempts; ++attempt) {
        if (attempt > 0) ++m_port;
        g_pConsole->Output("Creating Debugger server port:%d\n", m_port);
        auto* first = new zqServer(false);
        if (first->Init(eSocketType_tcp, m_port, 1, true, useCustom ? &custom : &v4) != 0) {
            delete first;
            continue;
        }
        first->m_debugHooks = &kServerHooks;
        m_servers[0] = first;
        if (!useCustom) {
            // IPv6 loopback beside it when the host has one.
            auto* second = new zqServer(false);
            if (second->Init(eSocketType_tcp, m_port, 1, true, &v6) == 0) {
                second->m_debugHooks = &kServerHooks;
                m_servers[1] = second;
            } else {
                // Not a failure: the IPv4 server alone is enough, and the empty slot is passed
                // over by Process.
                delete second;
            }
        }
        g_pConsole->Output("[DbgServer]%d\n", m_port);
        return true;
    }
    return false;
}

// Can be called again, as the slots are set to null; the destructor relies on this after an
// earlier Stop.
void DbgServer::Stop() {
    for (zqServer*& s : m_servers) {
        delete s;
        s = nullptr;
    }
    if (g_DebugLink.client) {
        zqSocket* c = g_DebugLink.client;
        // Cleared before the socket is freed, so that a disconnect reported during the free no
        // longer matches and OnDisconnected does nothing.
        g_DebugLink.client = nullptr;
        Network_FreeSocketOf(c);
    }
}

void DbgServer::Process() {
    for (zqServer* s : m_servers)
        if (s) s->Process();
}

// ---------------------------------------------------------------------------
// Start-up.

void Debug_NoOp() {}

void Debug_StartServer() {
    DebugLinkState& L = g_DebugLink;
    // Does nothing when the game's header disables the debugger or a server is already running.
    if (g_GameForm.header.debuggerDisabled || L.server) return;
    if (!MessageForm() && !g_RunnerIniOptions.newDebugger) return;
    g_pConsole->Output("Start debug server2\n");
    auto* server = new DbgServer(false);
    // A port of 0 in the header keeps the server's own default.
    if (g_GameForm.header.debuggerPort) server->m_port = int32_t(g_GameForm.header.debuggerPort);
    if (g_OptionsIni)
        if (const char* a = g_OptionsIni->ReadString("Linux", "DebugBindAddress", nullptr)) server->m_bindAddress = a;
    if (!server->Start()) {
        g_pConsole->Output("[DbgServer]Failed\n");
        delete server;
        return;
    }
    // Set only after a successful start, because the rest of the code takes a non-null server as a
    // running one.
    L.server = server;
    L.forwardConsole = !MessageForm();
    g_VMDebugLoop = true;
    Debug_CreatePingSocket();
    L.waitForDebugger = true;
}

void Debug_StopServer() {
    DebugLinkState& L = g_DebugLink;
    // The service thread calls into the server without a lock, so it has to end before the server
    // is deleted.
    Debug_StopThread();
    if (!L.server) return;
    // Takes the breakpoints out of the script code before the link that handles them goes away.
    Debug_RestoreBreakpointCode();
    delete L.server;
    L.server = nullptr;
    L.connected = false;
    L.paused = false;
    g_DebuggerPause = false;
    g_VMDebugLoop = false;
    Debug_DestroyPingSocket();
}

// ---------------------------------------------------------------------------
// Ping.

void Debug_CreatePingSocket() {
    DebugLinkState& L = g_DebugLink;
    // With no debugger address configured there is nobody to announce to, and pinging stays off.
    if (g_RunnerIniOptions.debugIP.empty()) return;
    g_pConsole->Output("DebuggerCreateIPSocket\n");
    L.pingSocket = Network_CreateDatagramSocket();
    L.pingActive = L.pingSocket >= 0;
}

// Safe to call without a socket: -1 marks none, and the fields end up the same either way.
void Debug_DestroyPingSocket() {
    DebugLinkState& L = g_DebugLink;
    if (L.pingSocket >= 0) {
        g_pConsole->Output("DebuggerDestroyIPSocket %d\n", L.pingSocket);
        FreeSocket(L.pingSocket);
    }
    L.pingSocket = -1;
    L.pingActive = false;
}

namespace {

void Ping() {
    DebugLinkState& L = g_DebugLink;
    const int64_t now = Timing_Time();
    // Limits the announcements: a tick within 500000 time units of the last ping sends nothing.
    if (now - L.lastPing <= 500000) return;
    L.lastPing = now;
    const char* host = g_RunnerIniOptions.debugIP.c_str();
    const int32_t port = g_RunnerIniOptions.debugPort;
    g_pConsole->Output("PingIP %s Port:%d\n", host, port);
    if (L.pingSocket >= 0 && L.pingSocket < 64) {
        // Sends the 8 characters of the text without its terminator.
        const int64_t sent = Network_SendUDPPacket(L.pingSocket, host, port, "KNS:Ping", 8);
        g_pConsole->Output("---sent= %d\n", int32_t(sent));
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Tick, pause, step.

bool Debug_IsConnected() { return g_DebugLink.server && g_DebugLink.connected; }
bool Debug_HasServer() { return g_DebugLink.server != nullptr; }

void Debug_Tick() {
    DebugLinkState& L = g_DebugLink;
    if (!L.server) return;
    // Breakpoint code is taken out while packets are handled and put back afterwards, so changes a
    // packet makes to the breakpoints take effect with the install.
    Debug_RestoreBreakpointCode();
    L.server->Process();
    Debug_InstallBreakpointCode();
    // While the game is paused the wait stays on; the first tick that finds it running ends it.
    if (L.waitForDebugger && !L.paused) L.waitForDebugger = false;
    if (L.pingActive) Ping();
    // Frames spent in a pause would spoil the figures, so the rate is recorded only while the game
    // runs.
    if (!L.paused) {
        const float sample = g_FpsReal;
        if (MessageForm()) {
            if (!L.fpsHistory) {
                L.fpsHistory = new float[kDebugFpsHistory];
                L.fpsCount = 0;
            }
            // Samples beyond the size of the history are dropped until the count is reset.
            if (L.fpsCount < kDebugFpsHistory) L.fpsHistory[L.fpsCount++] = sample;
        } else {
            L.fpsTotal += sample;
            L.fpsCount += 1;
        }
    }
    // A requested shutdown waits until the debugger has disconnected. It stands last because it
    // deletes the server used above.
    if (!L.connected && L.quitRequested) {
        g_pConsole->Output("Killing debug server\n");
        L.quitRequested = false;
        Debug_StopServer();
    }
}

// Holds the game where it stands while messages and packets are still handled. Answers 1 when a
// step was asked for, and 0 when the game was resumed, the server has gone or a termination signal
// is pending.
int32_t Debug_PauseLoop() {
    DebugLinkState& L = g_DebugLink;
    if (!L.server) return 0;
    // Requests from before the pause are cleared, or an old step would end the loop on its first
    // round.
    L.breakPending = false;
    L.stepKind = -1;
    g_DebugStepState.mode = -1;
    L.paused = true;
    g_DebuggerPause = true;
    VMExec* running = g_pCurrentExec;
    for (;;) {
        Platform_ProcessMessages();
        if (L.server) L.server->Process();
        // Handling messages may run other code, so the paused context is put back before the next
        // packet or the caller uses it.
        g_pCurrentExec = running;
        // Handling a packet or message may have stopped the server, so it is tested again.
        if (!L.server) return 0;
        // Must be tested before the pause flag: Debug_Step clears that flag too, and a step would
        // otherwise be answered as a plain resume.
        if (L.stepKind >= 0) return 1;
        if (!L.paused) return 0;
        // A termination signal ends the wait; the main loop then ends the game.
        if (ProcessEnd_PendingSignal()) {
            Debug_SetPaused(false);
            return 0;
        }
        Timing_Sleep(1000, false);
    }
}

// Stops the game on an error so that the debugger can look at it. Answers false at once when none
// is connected, which leaves the error to the caller, and true after the pause has ended.
bool Debug_HoldOnError(const char* report) {
    DebugLinkState& L = g_DebugLink;
    if (!Debug_IsConnected()) return false;
    delete[] L.pendingErrorText;
    const size_t n = std::strlen(report);
    // A copy of its own, which Debug_WriteErrorText sends and frees. If it was never fetched it is
    // freed after the pause; if it was, the pointer is null and the delete does nothing.
    L.pendingErrorText = new char[n + 1];
    std::memcpy(L.pendingErrorText, report, n + 1);
    L.stepKind = -1;
    g_DebugStepState.mode = -1;
    CProfiler::Get().SetPaused(true);
    Debug_PauseLoop();
    delete[] L.pendingErrorText;
    L.pendingErrorText = nullptr;
    return true;
}

// Keeps the two pause flags and the profiler in step; changing one alone would leave the game and
// the profiler disagreeing. The remembered step position is dropped as well.
void Debug_SetPaused(bool paused) {
    DebugLinkState& L = g_DebugLink;
    CProfiler::Get().SetPaused(paused);
    L.paused = paused;
    g_DebuggerPause = paused;
    L.stepLine = -1;
    L.stepCode = nullptr;
}

void Debug_SetConnected(bool connected) {
    DebugLinkState& L = g_DebugLink;
    L.connected = connected;
    if (connected) {
        g_pConsole->Output("Debugger connected\n");
        return;
    }
    g_pConsole->Output("Debugger disconnected\n");
    // The debugger may have switched frame pacing off or the profiler on. Both go back to normal
    // when it leaves.
    L.framePacing = true;
    g_FrameWait = true;
    CProfiler::Get().SetEnabled(false);
}

// Records where the game stands, as line, code and call depth, so that later execution can be
// compared with it, then lets the game run. With no running context the position is empty: line
// -1, no code, depth 0.
void Debug_Step(int32_t kind) {
    DebugLinkState& L = g_DebugLink;
    VMExec* ctx = g_pCurrentExec;
    if (ctx) {
        L.stepLine = Debug_LineOf(ctx);
        L.stepCode = ctx->code;
        L.stepDepth = Debug_CallDepth(ctx);
    } else {
        L.stepLine = -1;
        L.stepCode = nullptr;
        L.stepDepth = 0;
    }
    g_DebugStepState.source = ctx ? ctx->Source() : nullptr;
    g_DebugStepState.code = ctx ? ctx->code : nullptr;
    g_DebugStepState.line = L.stepLine;
    g_DebugStepState.depth = L.stepDepth;
    g_DebugStepState.mode = kind;
    CProfiler::Get().SetPaused(false);
    L.paused = false;
    g_DebuggerPause = false;
    // This is what Debug_PauseLoop looks for to answer a step.
    L.stepKind = kind;
}

void Debug_ResumeBreakpoints() {
    DebugLinkState& L = g_DebugLink;
    // The flag is kept in two places, one for the link and one for the step state, and both must
    // change together.
    L.breakpointsSuspended = false;
    g_DebugStepState.breakpointsSuspended = false;
    if (L.server) Debug_InstallBreakpointCode();
}

// ---------------------------------------------------------------------------
// Messages and console output.

void Debug_AddMessage(int32_t type, const char* format, ...) {
    DebugLinkState& L = g_DebugLink;
    // A full queue drops the new message and keeps the old ones; the flag records that some were
    // lost.
    if (L.messageCount >= kDebugMessageMax) {
        L.messagesOverflow = true;
        return;
    }
    if (!L.messages) {
        L.messageCapacity = 64;
        L.messages = new DebugMessage[L.messageCapacity];
    } else if (L.messageCount + 1 >= L.messageCapacity) {
        // Computed in 32 bits because the capacity field has only 16: doubling 32768 gives 65536,
        // which is stored as 65535.
        const uint32_t cap = uint32_t(L.messageCapacity) * 2;
        auto* grown = new DebugMessage[cap];
        std::memcpy(grown, L.messages, sizeof(DebugMessage) * L.messageCount);
        delete[] L.messages;
        L.messages = grown;
        L.messageCapacity = uint16_t(cap > 0xFFFF ? 0xFFFF : cap);
    }
    char text[512];
    va_list ap;
    va_start(ap, format);
    // Longer text is cut to 511 characters and its terminator.
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    text[511] = 0;
    const size_t n = std::strlen(text);
    char* copy = new char[n + 1];
    std::memcpy(copy, text, n + 1);
    L.messages[L.messageCount++] = DebugMessage{type, copy};
}

void Debug_AppendOutput(const char* text) {
    DebugLinkState& L = g_DebugLink;
    std::lock_guard<std::mutex> lock(s_outputMutex);
    if (!L.outputText) {
        L.outputText = new char[kDebugOutputBlock];
        L.outputText[0] = 0;
        L.outputLength = 0;
    }
    const size_t n = std::strlen(text);
    // Text that would pass the limit is dropped whole, not cut. What is already stored stays until
    // Debug_WriteOutput empties it.
    if (size_t(L.outputLength) + n > size_t(kDebugOutputMax)) return;
    std::memcpy(L.outputText + L.outputLength, text, n + 1);
    L.outputLength += int32_t(n);
}

void Debug_WriteOutput(DbgWriter& b) {
    DebugLinkState& L = g_DebugLink;
    std::lock_guard<std::mutex> lock(s_outputMutex);
    if (!L.outputText) {
        b.String("");
        return;
    }
    // Written and emptied under one lock, so each piece of text goes out once and nothing added in
    // between is lost.
    b.StringN(L.outputText, size_t(L.outputLength));
    L.outputLength = 0;
    L.outputText[0] = 0;
}

void Debug_WriteErrorText(DbgWriter& b) {
    DebugLinkState& L = g_DebugLink;
    b.String(L.pendingErrorText ? L.pendingErrorText : "");
    delete[] L.pendingErrorText;
    L.pendingErrorText = nullptr;
}

void Debug_GetMemoryStats(int64_t* used, int64_t* free, int64_t* peak) {
    // Used and free bytes come from glibc, where used is the large mapped blocks plus the heap
    // blocks in use. The peak comes from the memory manager, so it counts by different rules.
    const struct mallinfo2 mi = mallinfo2();
    *used = int64_t(mi.hblkhd + mi.uordblks);
    *free = int64_t(mi.fordblks);
    *peak = int64_t(MemoryManager::GetStats().peakBytes);
}

// ---------------------------------------------------------------------------
// The service thread.

namespace {

// Polls the server until asked to stop. The request is tested after the poll, so even a thread
// stopped at once handles pending packets one time.
int ServiceThread(Thread* t) {
    for (;;) {
        if (g_DebugLink.server) g_DebugLink.server->Process();
        if (t->StopRequested()) return 0;
        Thread::Sleep(16);
    }
}

}  // namespace

void Debug_StartThread() {
    DebugLinkState& L = g_DebugLink;
    // Done even when no thread is started, because Debug_StopThread lifts the pause in every case.
    CProfiler::Get().SetPaused(true);
    if (L.thread || !L.server) return;
    L.breakPending = false;
    L.thread = Thread::Create();
    if (L.thread && !L.thread->Start(ServiceThread, nullptr, "Debugger Thread")) {
        // Without a thread the pointer goes back to null, so that a later call can try again.
        Thread::Destroy(L.thread);
        L.thread = nullptr;
    }
}

void Debug_StopThread() {
    DebugLinkState& L = g_DebugLink;
    CProfiler::Get().SetPaused(false);
    if (!L.thread) return;
    // The thread is stopped before it is destroyed, as it still uses the object for its stop test.
    L.thread->Stop();
    Thread::Destroy(L.thread);
    L.thread = nullptr;
}

void Debug_SendBytes(zqSocket* socket, const void* bytes, size_t length) {
    if (socket && socket->m_handle >= 0) socket->Send(bytes, length);
}

// ---------------------------------------------------------------------------
// Joining the rest of the runner.

namespace {

void (*s_prevTick)() = nullptr;
void (*s_prevGameEnd)() = nullptr;
bool s_mainLoopStarted = false;

void MainLoopTick() {
    DebugLinkState& L = g_DebugLink;
    CProfiler& p = CProfiler::Get();
    // Work for the first frame only: the profiler is prepared, and a game still waiting for its
    // debugger starts paused.
    if (!s_mainLoopStarted) {
        s_mainLoopStarted = true;
        if (!g_GameForm.header.debuggerDisabled)
            p.Init(g_RunnerOptions.profileDumpFile.empty() ? nullptr : g_RunnerOptions.profileDumpFile.c_str(),
                   g_RunnerOptions.profileDumpFrames);
        if (L.waitForDebugger) {
            Debug_SetPaused(true);
            g_pConsole->Output("...Waiting for debugger to connect...\n");
        }
    }
    g_FrameWait = L.framePacing;
    p.BeginFrame();
    // The earlier tick runs between the frame marks and the debugger's own work after them, so
    // that time spent on packets is not measured as part of the frame.
    if (s_prevTick) s_prevTick();
    p.EndFrame();
    Debug_Tick();
}

// Script preparation holds here, after the scripts' code is made and before
// any global initialisation code runs, so that the debugger's breakpoints are
// in place for that code too.
void WaitForDebugger() {
    DebugLinkState& L = g_DebugLink;
    if (!L.waitForDebugger) return;
    g_pConsole->Output("Waiting for debugger to connect...\n");
    // Goes on until the wait flag is cleared and the breakpoints have arrived, or the server has
    // gone. A termination signal also ends it, since otherwise the game could not be closed while
    // it waits.
    while (L.server && (L.waitForDebugger || !L.breakpointsReceived)) {
        if (ProcessEnd_PendingSignal()) break;
        Debug_Tick();
        Timing_Sleep(1000, false);
    }
}

void GameEnd() {
    // The earlier handler runs first, so that what it does can still reach the profile before it
    // is finished.
    if (s_prevGameEnd) s_prevGameEnd();
    CProfiler::Get().Finish();
}

bool ConsoleForwarding() { return g_DebugLink.server && g_DebugLink.forwardConsole; }

void MessageSink(int32_t type, const char* text) {
    // The text goes in as an argument, not as the format, so percent signs in it are kept as they
    // are.
    if (g_DebugLink.server) Debug_AddMessage(type, "%s", text);
}

bool BreakSuspended() { return g_DebugLink.breakpointsSuspended; }
bool ConditionsAllowed() { return MessageForm(); }
void ProfilerPause(bool on) { CProfiler::Get().SetPaused(on); }

}  // namespace

void DebugLink_Install() {
    Debug_ResetBreakpoints();
    g_RunnerHooks.debuggerInit = Debug_StartServer;
    // On a second install the hook is already ours. Saving it as the earlier tick would make
    // MainLoopTick call itself without end; the game end hook below has the same guard.
    if (g_RunnerHooks.mainLoopTick != MainLoopTick) {
        s_prevTick = g_RunnerHooks.mainLoopTick;
        g_RunnerHooks.mainLoopTick = MainLoopTick;
    }
    g_pfnScriptWaitForDebugger = WaitForDebugger;
    if (g_RunnerHooks.gameEnd != GameEnd) {
        s_prevGameEnd = g_RunnerHooks.gameEnd;
        g_RunnerHooks.gameEnd = GameEnd;
    }
    // Lets the work for the first frame run again after a new install.
    s_mainLoopStarted = false;
    TConsole_SetDebuggerLink(ConsoleForwarding, Debug_AppendOutput);
    g_DebugMessageSink = MessageSink;
    g_DebuggerNoticeSink = MessageSink;
    g_DebugBreakHooks.hasServer = Debug_HasServer;
    g_DebugBreakHooks.pauseLoop = Debug_PauseLoop;
    g_DebugBreakHooks.profilerPause = ProfilerPause;
    g_DebugBreakHooks.conditionsAllowed = ConditionsAllowed;
    g_DebugBreakHooks.suspended = BreakSuspended;
    g_DebugBreakHooks.conditionPasses = Debug_ConditionPasses;
    Debug_InstallVMHooks(Debug_IsConnected);
    g_ErrorDebuggerHold = Debug_HoldOnError;
    CProfiler::InstallVMHooks();
    g_pfnStepBracket = [](bool begin) {
        // Costs a single test per step while the profiler is off.
        if (!g_ProfilerActive) return;
        if (begin) CProfiler::Get().BeginStep();
        else CProfiler::Get().EndStep();
    };
}
