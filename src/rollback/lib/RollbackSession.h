// The session object a game drives (`RollbackSession`), the `Backend` it
// forwards to, the `SessionListener` through which the library calls the game,
// the session events, result codes and statistics.
#pragma once
#include <cstdint>
#include <vector>

// Defines the contract between a game, its session and the interchangeable back ends. The game
// calls RollbackSession, which owns one Backend and passes operations on to it; the back end
// reaches the game through SessionListener to save, load and advance state and to deliver
// SessionEvent values. Operations report a SessionResult, where zero means success. A Start
// function has to come first, and statistics are updated by Poll().
enum SessionResult : int32_t {
    kRbOk = 0,
    kRbNoBackend = 1,
    kRbPlayerOutOfRange = 3,
    kRbPredictionBarrier = 4,
    kRbUnsupported = 5,
    kRbNotSynchronized = 6,
    kRbInRollback = 7,
    kRbPlayerDisconnected = 9,
    kRbTooManySpectators = 10,
    kRbInvalidRequest = 11,
    kRbNotConfirmed = 12,
    kRbInvalidUserToken = 13,
    kRbPrefsTooLong = 14,
    // Negative because ConfirmedFrame() returns it in place of a frame number; the positive codes
    // above would look like real frames.
    kRbNoFrame = -1,
};

// Selects which member of SessionEvent::u is meaningful. Values start at 1000, so they cannot be
// confused with a SessionResult.
enum SessionEventCode : int32_t {
    kEvConnected = 1000,
    kEvSynchronizing = 1001,
    kEvSynchronized = 1002,
    kEvRunning = 1003,
    kEvDisconnected = 1004,
    kEvTimeSync = 1005,
    kEvInterrupted = 1006,
    kEvResumed = 1007,
    kEvGameFull = 1008,
    kEvPlayerAssignment = 1009,
    kEvClientVersion = 1010,
    kEvProtocolVersion = 1011,
    kEvGameEnded = 1012,
    kEvChat = 1013,
    kEvPlayerPrefs = 1014,
    kEvHighLatency = 1015,
    kEvPlayerJoins = 1016,
};

constexpr int kRbMaxPrefs = 800;
constexpr int kRbMaxChat = 128;
constexpr int kRbMaxText = 256;

struct SessionEvent {
    int32_t code = 0;
    // The members share storage, so read only the one that matches code. The largest is prefs at 4
    // + 4 + 800 = 808 bytes, which makes every event 812 bytes whatever its kind; pass events by
    // reference.
    union {
        struct { int32_t player; } connected, synchronized, disconnected, resumed;
        struct { int32_t player, count, total; } synchronizing;
        struct { int32_t frames_ahead; } timesync;
        struct { int32_t player, disconnect_timeout; } interrupted;
        struct { int32_t player, num_players, start_frame; } assignment;
        struct { uint8_t reason; char text[kRbMaxText]; } protocol;
        struct { char text[kRbMaxText]; } ended;
        struct { int32_t from, to; char text[kRbMaxChat]; } chat;
        // length tells how many bytes of data are in use, and must stay within 0 to kRbMaxPrefs.
        // The bytes are raw, with no terminator to mark their end.
        struct { int32_t player, length; uint8_t data[kRbMaxPrefs]; } prefs;
        struct { int32_t player, frame; } join;
    } u;
    // Clears the whole union rather than one member, so unset numbers read as 0 and text fields as
    // empty strings. A text copy of at most size - 1 bytes, 127 for chat, therefore stays
    // terminated. Union members must remain plain data for this to be valid.
    SessionEvent() { __builtin_memset(&u, 0, sizeof u); }
    // Delegates first so that the payload is zeroed before code is set; explicit stops a bare
    // integer from turning into an event.
    explicit SessionEvent(int32_t c) : SessionEvent() { code = c; }
};

// Has no default values, unlike the structs around it, so create it with {} or fill in all five
// fields before reading any.
struct RollbackPlayerStats {
    int32_t player, local_frame_advantage, rtt, remote_fps, remote_input_delay;
};

struct RollbackStats {
    int32_t kbps_sent = 0, kbps_received = 0, pps_sent = 0, pps_received = 0;
    int32_t avg_fps = 0, rollback_frames = 0, input_delay = 0, waited_frames = 0;
    int32_t rejected_inputs = 0, relay_rtt = 0, local_player = -1, num_player_records = 0;
    int32_t state_instance_bytes = 0, state_instances = 0;
    std::vector<RollbackPlayerStats> players;
};

struct RollbackNetworkStats {
    int32_t send_queue_len = 0;
    int32_t recv_queue_len = 0;  // always 0
    int32_t ping = 0;
    int32_t kbps_sent = 0;
    int32_t local_frames_behind = 0;
};

enum RollbackPlayerType : int32_t { kPlayerLocal = 0, kPlayerRemote = 1, kPlayerSpectator = 2 };

struct RollbackPlayer {
    int32_t type = kPlayerLocal;
    int32_t player_num = 1;
    // The two address fields differ in byte order: ip can go into sin_addr.s_addr as it is, while
    // port needs htons() before it goes into sin_port.
    uint32_t ip = 0;    // network byte order
    uint16_t port = 0;  // host byte order
};

// Implemented by the game. The session does not take ownership: the networked back ends keep a
// plain pointer, so destroy the listener only after Close() or after the session itself is gone.
class SessionListener {
public:
    // Returns its results through the four out parameters; LoadState() takes the same four items
    // by value, so whatever is produced here must be enough to restore the state later.
    virtual bool SaveState(uint8_t** buffer, int* len, uint8_t** aux, int* auxValue) = 0;
    virtual bool CompressState(const uint8_t* buffer, int len, uint8_t** out, int* outLen) = 0;
    virtual bool LoadState(const uint8_t* buffer, int len, uint8_t* aux, int auxValue) = 0;
    virtual bool DecompressState(const uint8_t* buffer, int len, uint8_t** out, int* outLen) = 0;
    virtual void LogState(const char* filename, const uint8_t* buffer, int len) = 0;
    virtual void CompareStates(const uint8_t* a, int aLen, const uint8_t* b, int bLen) = 0;
    // Paired with FreeBuffer(), so memory obtained here goes back to the game's own allocator and
    // not to delete or free().
    virtual uint8_t* AllocBuffer(int size) = 0;
    virtual void FreeBuffer(uint8_t* buffer) = 0;
    virtual bool AdvanceFrame() = 0;
    virtual bool OnEvent(const SessionEvent& ev) = 0;
    virtual bool AllPlayersReady() = 0;
    virtual ~SessionListener() = default;
};

// The five pure functions are what every mode has to supply. The rest have defaults, so a back end
// overrides only what it supports, and a new optional operation can be added without touching
// existing back ends.
class Backend {
public:
    // Must be virtual, because RollbackSession deletes back ends through a Backend pointer.
    virtual ~Backend() = default;
    virtual int32_t Poll() = 0;
    virtual int32_t RegisterPlayer(const RollbackPlayer& player, int32_t* handle) = 0;
    virtual int32_t SubmitInput(int32_t handle, const uint8_t* bytes, int32_t size) = 0;
    virtual int32_t ReadInputs(uint8_t* values, int32_t size, int32_t* disconnected) = 0;
    virtual int32_t EndFrame() = 0;
    virtual int32_t DropPlayer(int32_t) { return kRbUnsupported; }
    virtual int32_t QueryStats(RollbackNetworkStats*, int32_t) { return kRbUnsupported; }
    virtual int32_t SetInputDelay(int32_t) { return kRbUnsupported; }
    virtual int32_t SetDropTimeout(int32_t) { return kRbUnsupported; }
    virtual int32_t SetDropNotifyDelay(int32_t) { return kRbUnsupported; }
    virtual int32_t SetChecksumReports(bool) { return kRbUnsupported; }
    virtual int32_t SetRandomInputs(bool) { return kRbUnsupported; }
    virtual int32_t SyncOnFrame(bool) { return kRbUnsupported; }
    virtual int32_t RequestStart() { return kRbUnsupported; }
    virtual int32_t SendChat(const char*, int32_t) { return kRbUnsupported; }
    virtual int32_t SetLocalPrefs(const uint8_t*, int32_t) { return kRbUnsupported; }
    virtual int32_t SetPlayerPrefs(const uint8_t*, int32_t, int32_t) { return kRbUnsupported; }
    virtual int32_t SetUserToken(const char*) { return kRbUnsupported; }
    virtual int32_t SetExtraLatency(int32_t) { return kRbUnsupported; }
    // Answers with kRbNoFrame instead of kRbUnsupported, since the caller treats the result as a
    // frame number and 5 would pass for one.
    virtual int32_t ConfirmedFrame() { return kRbNoFrame; }
    // The default writes nothing, so the caller's statistics keep the values they had.
    virtual void UpdateStats(RollbackStats*) {}
};

class RollbackSession {
public:
    RollbackSession() = default;
    ~RollbackSession();
    // A copy would hold the same _backend pointer and delete it a second time. Deleting the copy
    // operations also means no move operations are generated, so a session stays where it was
    // created.
    RollbackSession(const RollbackSession&) = delete;
    RollbackSession& operator=(const RollbackSession&) = delete;

    int32_t StartSinglePlayer(SessionListener* listener, bool manualStart, bool prefsEnabled);
    int32_t StartSyncTest(SessionListener* listener, const char* game, int32_t players, int32_t inputSize,
                          bool manualStart, bool prefsEnabled);
    int32_t StartPeerToPeer(SessionListener* listener, const char* game, int32_t inputSize, uint32_t relayValue,
                            const char* relayHost, uint16_t relayPort, uint64_t relayParam, const char* userToken,
                            bool manualStart, bool prefsEnabled);
    int32_t StartSpectating(SessionListener* listener, const char* game, int32_t inputSize, int32_t players,
                            uint16_t localPort, const char* hostAddress, uint16_t hostPort);
    int32_t Close();
    int32_t Poll();
    int32_t RegisterPlayer(const RollbackPlayer& player, int32_t* handle);
    int32_t SubmitInput(int32_t handle, const uint8_t* bytes, int32_t size);
    int32_t ReadInputs(uint8_t* values, int32_t size, int32_t* disconnected);
    int32_t EndFrame();
    int32_t DropPlayer(int32_t handle);
    int32_t QueryStats(int32_t handle, RollbackNetworkStats* stats);
    int32_t SetInputDelay(int32_t frames);
    int32_t SetDropTimeout(int32_t ms);
    int32_t SetDropNotifyDelay(int32_t ms);
    int32_t SetChecksumReports(bool on);
    int32_t SetRandomInputs(bool on);
    int32_t SyncOnFrame(bool newGeneration);
    int32_t RequestStart();
    int32_t SendChat(const char* text, int32_t target);
    int32_t SetLocalPrefs(const uint8_t* bytes, int32_t length);
    int32_t SetPlayerPrefs(const uint8_t* bytes, int32_t length, int32_t player);
    int32_t SetExtraLatency(int32_t ms);
    int32_t ConfirmedFrame();

    // Lends the pointer without giving up ownership. It is null when no session runs and dangles
    // after the next Start or Close() call, so do not store it.
    Backend* GetBackend() const { return _backend; }
    const RollbackStats& Stats() const { return _stats; }
    RollbackStats& MutableStats() { return _stats; }

private:
    void Replace(Backend* b);
    // Owning pointer, changed only through Replace(); null is what makes the forwarded operations
    // return kRbNoBackend.
    Backend* _backend = nullptr;
    RollbackStats _stats;
};
