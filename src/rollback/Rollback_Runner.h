// The game side of a rollback game: the one runner record, the frame hook
// that replaces the run loop's frame, players and their objects, the session
// listener through which the rollback library saves, loads and re-runs
// frames, and the rollback events raised in the game.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/Random.h"
#include "core/RValue.h"
#include "rollback/Rollback_Prefs.h"
#include "rollback/lib/RollbackSession.h"

enum RollbackSessionKind : int32_t { kRbSinglePlayer = 0, kRbSyncTest = 1, kRbMultiplayer = 2, kRbNoSession = 3 };

struct PlayerInfo {
    std::string name, avatarUrl, status, userId;
    int32_t avatarSprite = -1;
    bool guest = false;
};

struct RollbackRunner {
    std::unique_ptr<RollbackSession> session;
    RollbackSessionKind kind = kRbNoSession;
    int32_t numPlayers = 0;
    int32_t localPlayer = -1;
    bool playersNeedCreating = true;
    bool startAnnounced = false;
    bool created = false;
    bool leaveRequested = false;
    bool gameInfoReceived = false;
    bool running = false;
    bool lateJoin = false;
    int64_t currentFrame = 0;
    int64_t eventId = 0;
    RValue eventParam{};  // kind 6 or undefined
    int64_t waitUntil = 0;
    RandomState simRandom{};
    RandomState aside{};
    bool asideSet = false;
    bool syncOnFrameRequest = false;
    // A room change asked for by the first start event waits, held here
    // between two frames, for the next frame's advance (-1: none).
    bool holdRoomChange = false;
    int32_t heldRoom = -1;
    int32_t simSeed = 0;
    std::map<int32_t, int32_t> players;
    std::map<int32_t, PlayerInfo> info;
    std::map<int32_t, PlayerPrefsRecord> prefs;
    PlayerPrefsRecord localPrefs{};
    int32_t playerObject = -1;
    std::string playersLayer;
    int32_t inputDelay = -1;
    int32_t extraLatency = 0;
    bool displayEvents = true;
    bool randomInput = true;
    bool manualStart = false;
    bool lateJoinOption = false;
    bool usePrefs = false;
    // The online service is never contacted: both name no real host.
    std::string apiEnv = "api.invalid";
    std::string frontendEnv = "www.invalid";
};
extern RollbackRunner g_Rollback;

class KNSessionListener : public SessionListener {
public:
    bool SaveState(uint8_t** buffer, int* len, uint8_t** aux, int* auxValue) override;
    bool CompressState(const uint8_t* buffer, int len, uint8_t** out, int* outLen) override;
    bool LoadState(const uint8_t* buffer, int len, uint8_t* aux, int auxValue) override;
    bool DecompressState(const uint8_t* buffer, int len, uint8_t** out, int* outLen) override;
    void LogState(const char* filename, const uint8_t* buffer, int len) override;
    void CompareStates(const uint8_t* a, int aLen, const uint8_t* b, int bLen) override;
    uint8_t* AllocBuffer(int size) override;
    void FreeBuffer(uint8_t* buffer) override;
    bool AdvanceFrame() override;
    bool OnEvent(const SessionEvent& ev) override;
    bool AllPlayersReady() override;

private:
    bool SaveStateInner(uint8_t** buffer, int* len, uint8_t** aux, int* auxValue);
    bool LoadStateInner(const uint8_t* buffer, int len, uint8_t* aux, int auxValue);
};
namespace Rollback {
using KNSessionListener = ::KNSessionListener;
}
KNSessionListener* Rollback_GetListener();

void Rollback_FrameHook(void* context);
void Rollback_Tick();
bool Rollback_AdvanceFrame();
void Rollback_EnterSimulation();
void Rollback_LeaveSimulation();
void Rollback_ResetGame();
// Ends a session still alive when the runner shuts down, while its listener
// and the game it saves still exist (the session's saved frames are given
// back through the listener).
void Rollback_Shutdown();
void Rollback_RequestLeave();
void Rollback_AddPlayerInfo(int32_t player, bool guest);
void Rollback_CreatePlayerObjects();
void Rollback_CheckReferences();
void Rollback_GetPlayerInfoStruct(int32_t player, RValue* out);
std::string Rollback_GetLaunchValue(const char* key);

void Rollback_ProvideBuiltins();
