// Session layer: one back end at a time; every operation forwards to it.
#include "rollback/lib/RollbackSession.h"

#include "rollback/lib/LocalBackends.h"
#include "rollback/lib/RemoteBackends.h"

// Runs a session as a single owned Backend pointer that is null while nothing is running. The
// Start functions build a back end and hand it to Replace(), Close() hands over null, and the
// destructor deletes whatever is left. Other calls go to the current back end, or return a fixed
// code if there is none. Poll() also refreshes the statistics kept in the session, so they are
// only as recent as the last poll.
RollbackSession::~RollbackSession() { delete _backend; }

// Takes ownership of b. The new pointer is stored before the old object is deleted, so anything
// that reaches the session during that destructor already sees the new back end, or null on
// Close(). Deleting a null old pointer does nothing.
void RollbackSession::Replace(Backend* b) {
    Backend* old = _backend;
    _backend = b;
    delete old;
}

int32_t RollbackSession::StartSinglePlayer(SessionListener* l, bool manualStart, bool prefsEnabled) {
    // The new object is complete before Replace() runs, so the old and new back ends exist
    // together for a moment, and a constructor that throws leaves the old one installed. The other
    // Start functions work the same way.
    Replace(new SinglePlayerBackend(l, manualStart, prefsEnabled));
    return kRbOk;
}

int32_t RollbackSession::StartSyncTest(SessionListener* l, const char* game, int32_t players, int32_t inputSize,
                                       bool manualStart, bool prefsEnabled) {
    Replace(new SyncTestBackend(l, game, players, inputSize, manualStart, prefsEnabled));
    return kRbOk;
}

int32_t RollbackSession::StartPeerToPeer(SessionListener* l, const char* game, int32_t inputSize, uint32_t relayValue,
                                         const char* relayHost, uint16_t relayPort, uint64_t relayParam,
                                         const char* userToken, bool manualStart, bool prefsEnabled) {
    Replace(new Peer2PeerBackend(l, game, inputSize, relayValue, relayHost, relayPort, relayParam, manualStart,
                                 prefsEnabled));
    // The back end is already installed here, so a result other than kRbOk still leaves a session
    // that Close() can end.
    return _backend->SetUserToken(userToken);
}

int32_t RollbackSession::StartSpectating(SessionListener* l, const char* game, int32_t inputSize, int32_t players,
                                         uint16_t localPort, const char* hostAddress, uint16_t hostPort) {
    Replace(new SpectatorBackend(l, game, inputSize, players, localPort, hostAddress, hostPort));
    return kRbOk;
}

// A second call in a row finds null and returns kRbNoBackend instead of kRbOk.
int32_t RollbackSession::Close() {
    if (!_backend) return kRbNoBackend;
    Replace(nullptr);
    return kRbOk;
}

int32_t RollbackSession::Poll() {
    if (!_backend) return kRbNoBackend;
    // _backend is read again after this call, so a listener callback made during the poll must not
    // close or restart the session. The result is kept so that statistics are refreshed even when
    // polling reports an error.
    const int32_t r = _backend->Poll();
    _backend->UpdateStats(&_stats);
    return r;
}

// Expands to a complete return statement. Commas inside the call's own parentheses do not split
// the macro argument, and the call's arguments are not evaluated when there is no back end.
#define RB_FORWARD(call) return _backend ? _backend->call : kRbNoBackend
int32_t RollbackSession::RegisterPlayer(const RollbackPlayer& p, int32_t* h) { RB_FORWARD(RegisterPlayer(p, h)); }
int32_t RollbackSession::SubmitInput(int32_t h, const uint8_t* b, int32_t n) { RB_FORWARD(SubmitInput(h, b, n)); }
int32_t RollbackSession::ReadInputs(uint8_t* v, int32_t n, int32_t* d) { RB_FORWARD(ReadInputs(v, n, d)); }
int32_t RollbackSession::EndFrame() { RB_FORWARD(EndFrame()); }
int32_t RollbackSession::DropPlayer(int32_t h) { RB_FORWARD(DropPlayer(h)); }
// The argument order flips here: the session takes the handle first, Backend takes it second.
int32_t RollbackSession::QueryStats(int32_t h, RollbackNetworkStats* s) { RB_FORWARD(QueryStats(s, h)); }
int32_t RollbackSession::SetInputDelay(int32_t f) { RB_FORWARD(SetInputDelay(f)); }
int32_t RollbackSession::SetDropTimeout(int32_t ms) { RB_FORWARD(SetDropTimeout(ms)); }
int32_t RollbackSession::SetDropNotifyDelay(int32_t ms) { RB_FORWARD(SetDropNotifyDelay(ms)); }
int32_t RollbackSession::SetChecksumReports(bool on) { RB_FORWARD(SetChecksumReports(on)); }
// Neither networked back end overrides this or SetPlayerPrefs(), so both calls return
// kRbUnsupported there.
int32_t RollbackSession::SetRandomInputs(bool on) { RB_FORWARD(SetRandomInputs(on)); }
int32_t RollbackSession::SyncOnFrame(bool g) { RB_FORWARD(SyncOnFrame(g)); }
int32_t RollbackSession::RequestStart() { RB_FORWARD(RequestStart()); }
int32_t RollbackSession::SendChat(const char* t, int32_t to) { RB_FORWARD(SendChat(t, to)); }
int32_t RollbackSession::SetLocalPrefs(const uint8_t* b, int32_t n) { RB_FORWARD(SetLocalPrefs(b, n)); }
int32_t RollbackSession::SetPlayerPrefs(const uint8_t* b, int32_t n, int32_t p) { RB_FORWARD(SetPlayerPrefs(b, n, p)); }
int32_t RollbackSession::SetExtraLatency(int32_t ms) { RB_FORWARD(SetExtraLatency(ms)); }
#undef RB_FORWARD
// Does not use the macro because kRbNoBackend is 1, which a caller would read as confirmed frame
// 1; kRbNoFrame is -1 and cannot be mistaken for a frame.
int32_t RollbackSession::ConfirmedFrame() { return _backend ? _backend->ConfirmedFrame() : kRbNoFrame; }
