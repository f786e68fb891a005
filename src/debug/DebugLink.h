// The remote debugger link: the debug server, the link's state (connected,
// paused, stepping, waiting for the debugger, quit), the per-frame tick, the
// pause loop that holds the main thread, the service thread used while a
// modal dialog blocks, the announce ping, console forwarding and the queue
// of messages other subsystems post for the debugger.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vm/VM_Debug.h"

class zqServer;
class zqSocket;
struct CCode;
struct Thread;

struct DebugMessage {
    int32_t type;
    char* text;
};

struct DebugLinkState {
    class DbgServer* server = nullptr;
    bool connected = false;
    bool paused = false;
    int32_t stepKind = -1;
    int32_t stepLine = -1;
    const CCode* stepCode = nullptr;
    int32_t stepDepth = 0;
    bool breakPending = false;
    bool waitForDebugger = false;
    bool breakpointsReceived = false;
    bool breakpointsSuspended = false;
    bool quitRequested = false;
    bool pingActive = false;
    int32_t pingSocket = -1;
    int64_t lastPing = 0;
    bool framePacing = true;
    bool forwardConsole = false;
    float fpsTotal = 0;
    int32_t fpsCount = 0;
    float* fpsHistory = nullptr;  // 128 samples, made on first use
    char* outputText = nullptr;   // 32 KB, made on first use
    int32_t outputLength = 0;
    char* pendingErrorText = nullptr;
    DebugMessage* messages = nullptr;
    uint16_t messageCount = 0;
    uint16_t messageCapacity = 0;
    bool messagesOverflow = false;
    // The client being served and its reply buffer.
    zqSocket* client = nullptr;
    DbgWriter reply;
    Thread* thread = nullptr;
};
extern DebugLinkState g_DebugLink;

constexpr int32_t kDebugDefaultPort = 6502;
constexpr int32_t kDebugPortAttempts = 5;
constexpr int32_t kDebugOutputBlock = 0x8000;
constexpr int32_t kDebugOutputMax = 32766;
constexpr int32_t kDebugMessageMax = 4096;
constexpr int32_t kDebugFpsHistory = 128;

// The holder of the debug server: loopback listeners (IPv4 and IPv6) unless
// the options file names another local address.
class DbgServer {
public:
    explicit DbgServer(bool arg);
    ~DbgServer();
    DbgServer(const DbgServer&) = delete;
    DbgServer& operator=(const DbgServer&) = delete;
    bool Start();
    void Stop();
    void Process();

    bool m_debugger = false;
    bool m_arg = false;
    int32_t m_port = kDebugDefaultPort;
    std::string m_bindAddress;  // empty: loopback
    zqServer* m_servers[2] = {};
};

// Per frame (also while paused).
void Debug_Tick();
// Holds the caller until the debugger resumes: 1 when a step was asked.
int32_t Debug_PauseLoop();
bool Debug_IsConnected();
// A runtime error report while a client is attached: the report waits for
// the next break-state reply and the game holds until the client resumes or
// leaves; false (nothing done) without a client.
bool Debug_HoldOnError(const char* report);
bool Debug_HasServer();
void Debug_ResumeBreakpoints();
void Debug_AddMessage(int32_t type, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Debug_StartThread();
void Debug_StopThread();
void Debug_AppendOutput(const char* text);
void Debug_CreatePingSocket();
void Debug_DestroyPingSocket();
void Debug_NoOp();
void Debug_GetMemoryStats(int64_t* used, int64_t* free, int64_t* peak);
void Debug_SetPaused(bool paused);
void Debug_SetConnected(bool connected);
void Debug_WriteOutput(DbgWriter& b);
void Debug_WriteErrorText(DbgWriter& b);
// The start-up step: starts the server when the game and options ask for it.
void Debug_StartServer();
// Stops and deletes the server (quit, shutdown).
void Debug_StopServer();
// Joins the link to the run loop, the VM, the console and the start-up.
void DebugLink_Install();
// Records the step position of the running VM frame and resumes stepping.
void Debug_Step(int32_t kind);
// Sends bytes raw on the client.
void Debug_SendBytes(zqSocket* socket, const void* bytes, size_t length);

// Packets (DebugLink_Packets.cpp).
void ProcessDebugPacket(zqSocket* client, DbgWriter& reply, const uint8_t* data, size_t length);
void Debug_SendGameData(zqSocket* client, DbgWriter& reply);
void Debug_SendZQDebug(zqSocket* client, DbgWriter& reply);
// The peer's compiled watches and conditions are run by the VM, which takes
// them as it takes game code; false (the protocol fuzzer) reads, relocates
// and decodes them without running them.
extern bool g_DebugRunPeerCode;
// Runs a compiled watch or condition; "Unable to evaluate" when it fails.
void Debug_RunCode(CCode* code, RValue* result);
bool Debug_ConditionPasses(const std::vector<uint8_t>& condition);
// Forgets the structs and arrays this connection's replies reported
// (commands 8 and 12 read only those).
void Debug_ForgetReported();

// Game-state writers over the higher subsystems (DebugLink_Data.cpp).
void Debug_WriteInstance(DbgWriter& b, CInstance* inst);
void Debug_WriteInstanceList(DbgWriter& b, bool wanted);
void Debug_WriteDSCounts(DbgWriter& b);
// Kinds as the debugger numbers them: 0 list, 1 map, 2 stack, 3 queue,
// 4 priority, 5 grid.
void Debug_WriteDSContents(DbgWriter& b, int32_t kind, int32_t index, int32_t start);
bool Debug_SetDSElement(int32_t kind, int32_t index, int32_t position, int32_t second, const RValue* value);
CInstance* Debug_FindInstance(int32_t id);
