// Rollback synchroniser: saved-frame ring, inputs, barrier and re-simulation.
#include "rollback/lib/Sync.h"

#include <cstdio>
#include <cstring>

#include "rollback/lib/Rollback_Diag.h"

// Lets a game run ahead on predicted inputs, saves the state of each frame and, when a prediction
// proves wrong, loads an older state and plays forward again. StepFrame moves _framecount on and
// stores into a 22-slot ring, while PushLocalInput stores frame 0 and refuses input when the game
// is too far ahead. CheckPredictions picks the frame to return to and Resimulate replays from
// there through the listener. SyncOnFrame can start a new _generation, which separates later
// inputs from older ones. Configure must come first, as it sets the listener and makes the queues.
uint32_t Rollback_Fletcher32(const uint8_t* data, size_t len) {
    uint32_t sum1 = 0xffff, sum2 = 0xffff;
    size_t words = len / 2;
    const uint8_t* p = data;
    while (words) {
        // The sums are folded after every 360 words. They can wrap in between, so another block
        // size could give a different checksum for the same state.
        size_t block = words > 360 ? 360 : words;
        words -= block;
        // Each word is sign-extended; unsigned arithmetic wraps like the
        // original 32-bit sums.
        for (; block; --block, p += 2) {
            sum1 += (uint32_t)(int32_t)(int16_t)(uint16_t)(p[0] | p[1] << 8);
            sum2 += sum1;
        }
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    if (len & 1) {
        sum1 += p[0];
        sum2 += sum1;
    }
    // The second fold takes in a carry left by the first: for the bytes 01 00, sum2 goes from
    // 0x1ffff to 0x10000 and then to 1, and the result is 0x00010001. Empty input gives
    // 0xffffffff.
    sum1 = (sum1 & 0xffff) + (sum1 >> 16);
    sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    return (sum2 << 16) | sum1;
}

Sync::~Sync() {
    for (auto& s : _frames) ReleaseSlot(s);
}

// Buffers go back through the listener, which must therefore outlive this object. The frame and
// generation stay as they were, so an emptied slot still answers for its number.
void Sync::ReleaseSlot(SavedFrame& s) {
    if (_listener) {
        if (s.state) _listener->FreeBuffer(s.state);
        if (s.aux) _listener->FreeBuffer(s.aux);
    }
    s.state = nullptr;
    s.aux = nullptr;
    s.state_size = 0;
    s.aux_value = 0;
}

void Sync::Fail(const char* text) {
    // Only the first failure is reported, so the game gets a single end event.
    if (_failed) return;
    _failed = true;
    Rollback_Log("%s; the game ends.\n", text);
    SessionEvent ev(kEvGameEnded);
    snprintf(ev.u.ended.text, sizeof ev.u.ended.text, "%s", text);
    if (_listener) _listener->OnEvent(ev);
}

void Sync::Configure(const SyncConfig& config) {
    _config = config;
    _listener = config.listener;
    _framecount = 0;
    _resimulating = false;
    _rollback_frames = 0;
    _rejected_inputs = 0;
    _prediction_limit = config.num_prediction_frames;
    _queues.assign((size_t)(config.num_players > 0 ? config.num_players : 0), InputQueue(4));
    for (int i = 0; i < config.num_players; ++i) _queues[(size_t)i].Reset(i, config.input_size);
}

void Sync::ResetQueue(int p) {
    if (auto* q = Queue(p)) q->Reset(p, _config.input_size);
}
void Sync::StartQueueAt(int p, int frame) {
    if (auto* q = Queue(p)) q->StartAt(frame);
}
void Sync::SetQueueStartGeneration(int p, int generation, int frame) {
    if (auto* q = Queue(p)) q->SetStartGeneration(generation, frame);
}
void Sync::SetQueueFrameDelay(int p, int delay) {
    if (auto* q = Queue(p)) q->SetFrameDelay(delay);
}
void Sync::AdjustQueueFrameDelay(int p, int target) {
    if (auto* q = Queue(p)) q->AdjustFrameDelay(target);
}
int Sync::QueueFrameDelay(int p) const {
    return p >= 0 && p < (int)_queues.size() ? _queues[(size_t)p].FrameDelay() : 0;
}

int32_t Sync::PushLocalInput(int p, GameInput input, const std::vector<bool>& active,
                             std::vector<GameInput>* stored) {
    stored->clear();
    const int m = MinConfirmedFrame(active);
    // With a limit of 8 at frame 20, a lowest confirmed frame of 12 refuses the input and 13 lets
    // it in. The first test lets the opening frames pass while nothing is confirmed and m is -1.
    if (_framecount >= _prediction_limit && _framecount - m >= _prediction_limit) {
        ++_rejected_inputs;
        Rollback_Log("Rejecting input from emulator: reached prediction barrier.\n");
        return kRbPredictionBarrier;
    }
    // No StepFrame comes before frame 0, so its state is saved here; otherwise a rollback to 0
    // would find no matching slot.
    if (_framecount == 0) StoreFrame();
    Rollback_Log("Sending undelayed local frame (%d, %d) to queue %d.\n", _generation, _framecount, p);
    input.generation = _generation;
    input.frame = _framecount;
    RB_ASSERT(p >= 0 && p < (int)_queues.size());
    *stored = _queues[(size_t)p].Push(input);
    return kRbOk;
}

void Sync::PushRemoteInput(int p, const GameInput& input) {
    if (input.generation < _generation) {
        Rollback_Log("Dropping received input from old generation frame (%d, %d).\n", input.generation, input.frame);
        return;
    }
    RB_ASSERT(p >= 0 && p < (int)_queues.size());
    _queues[(size_t)p].Push(input);
}

bool Sync::CanPushRemote(int p, const GameInput& input) const {
    if (p < 0 || p >= (int)_queues.size()) return false;
    // Input of an old generation counts as acceptable because PushRemoteInput drops it before it
    // reaches the queue.
    return input.generation < _generation || _queues[(size_t)p].CanPush(input);
}

int32_t Sync::GatherInputs(uint8_t* values, int size) {
    RB_ASSERT(size >= _config.num_players * _config.input_size);
    memset(values, 0, (size_t)size);
    int32_t mask = 0;
    GameInput in;
    for (int p = 0; p < _config.num_players; ++p) {
        InputQueue& q = _queues[(size_t)p];
        // A disconnected player's inputs still count up to last_frame; after that the player's
        // bytes stay zero and bit p is set in the mask.
        const bool gone = _connect_status && _connect_status[p].Disconnected() &&
                          _connect_status[p].last_frame < _framecount;
        if (gone || _framecount < q.FirstReadableFrame()) {
            mask |= 1 << p;
            continue;
        }
        q.ReadInput(_generation, _framecount, &in);
        memcpy(values + p * _config.input_size, in.bits, (size_t)_config.input_size);
    }
    return mask;
}

int32_t Sync::GatherConfirmedInputs(uint8_t* values, int size, int frame) {
    RB_ASSERT(size >= _config.num_players * _config.input_size);
    memset(values, 0, (size_t)size);
    int32_t mask = 0;
    GameInput in;
    for (int p = 0; p < _config.num_players; ++p) {
        // Unlike in GatherInputs, only a player who has gone sets a bit; a frame the queue cannot
        // supply leaves zero bytes and no bit.
        const bool gone =
            _connect_status && _connect_status[p].Disconnected() && _connect_status[p].last_frame < frame;
        if (gone) {
            mask |= 1 << p;
            continue;
        }
        // A frame some queue no longer holds reads as empty input.
        if (_queues[(size_t)p].ReadConfirmed(frame, &in))
            memcpy(values + p * _config.input_size, in.bits, (size_t)_config.input_size);
    }
    return mask;
}

void Sync::StepFrame() {
    // The counter moves first, so the slot for frame N holds the state before N is played.
    ++_framecount;
    StoreFrame();
}

void Sync::StoreFrame() {
    SavedFrame& s = _frames[_framecount % kMaxFrames];
    // The slot may still hold the frame from 22 steps earlier, and its buffers would leak if the
    // listener wrote over the pointers.
    ReleaseSlot(s);
    s.frame = _framecount;
    s.generation = _generation;
    const bool ok = _listener && _listener->SaveState(&s.state, &s.state_size, &s.aux, &s.aux_value);
    if (!ok) {
        // The slot keeps no state: a load of it is refused rather than run
        // on a half-written buffer.
        ReleaseSlot(s);
        Fail("state save failed");
    }
    // A negative size would turn into a huge size_t in the checksum call below.
    if (!s.state || s.state_size < 0) s.state_size = 0;
    s.checksum = Rollback_Fletcher32(s.state, (size_t)s.state_size);
    Rollback_Log("=== Saved frame info %d (size: %d  checksum: %08x).\n", s.frame, s.state_size, s.checksum);
    _last_saved_frame = _framecount;
}

bool Sync::RestoreFrame(int frame) {
    RB_ASSERT(frame >= 0);
    SavedFrame& s = _frames[frame % kMaxFrames];
    // Frames 5 and 27 share slot 5, so the number has to match. Once frame 27 has been saved in
    // turn, 6 is the oldest frame that can be loaded.
    RB_ASSERT(s.frame == frame);
    if (!s.state || !s.state_size) {
        Fail("state load failed");
        return false;
    }
    Rollback_Log("=== Loading frame info %d (size: %d  checksum: %08x).\n", s.frame, s.state_size, s.checksum);
    if (!_listener->LoadState(s.state, s.state_size, s.aux, s.aux_value)) {
        Fail("state load failed");
        return false;
    }
    // Moved only after the listener has accepted the state, so a refused load leaves the counter
    // where it was.
    _framecount = frame;
    _last_saved_frame = frame;
    return true;
}

uint32_t Sync::StoreReceivedFrame(int generation, int frame, const uint8_t* data, int size) {
    RB_ASSERT(frame >= 0 && size >= 0);
    SavedFrame& s = _frames[frame % kMaxFrames];
    ReleaseSlot(s);
    // The data is copied into a buffer from the listener so that ReleaseSlot can free it like a
    // saved one. _framecount does not move here; that takes a RestoreFrame of the same frame.
    s.state = size > 0 ? _listener->AllocBuffer(size) : nullptr;
    if (s.state) memcpy(s.state, data, (size_t)size);
    s.state_size = s.state ? size : 0;
    s.frame = frame;
    s.generation = generation;
    s.checksum = Rollback_Fletcher32(s.state, (size_t)s.state_size);
    return s.checksum;
}

bool Sync::FindFirstIncorrect(int* frame) {
    int first = -1;
    for (size_t i = 0; i < _queues.size(); ++i) {
        const int f = _queues[i].FirstIncorrectFrame();
        Rollback_Log("considering incorrect frame %d reported by queue %d.\n", f, (int)i);
        // -1 means the queue has no wrong prediction, so reports of -1, 14 and 11 give 11.
        if (f != -1 && (first == -1 || f < first)) first = f;
    }
    *frame = first;
    return first != -1;
}

void Sync::CheckPredictions() {
    int seek = -1;
    if (FindFirstIncorrect(&seek)) {
        Rollback_Log("rerunning frame. first_incorrect: %d, _rerun_frame: %d.\n", seek, _rerun_frame);
        // The earlier frame wins, since a replay from it covers the later one too. _rerun_frame is
        // cleared before the replay so that SyncOnFrame can set it again during it.
        if (_rerun_frame != -1 && _rerun_frame < seek) seek = _rerun_frame;
        _rerun_frame = -1;
    } else if (_rerun_frame == -1) {
        Rollback_Log("prediction ok.  proceeding.\n");
        return;
    } else {
        Rollback_Log("rerunning frame. first_incorrect: %d, _rerun_frame: %d.\n", -1, _rerun_frame);
        seek = _rerun_frame;
        _rerun_frame = -1;
    }
    Resimulate(seek);
}

void Sync::Resimulate(int seek_to) {
    if (_failed) return;
    // RestoreFrame overwrites _framecount, so the old value is kept as the goal: going from 20
    // back to 17 adds 3 to _rollback_frames and calls AdvanceFrame up to three times.
    const int framecount = _framecount;
    Rollback_Log("Reset from: %d, to: %d. Now catching up one frame at the time!\n", framecount, seek_to);
    _rollback_frames += framecount - seek_to;
    _resimulating = true;
    if (!RestoreFrame(seek_to)) {
        _resimulating = false;
        return;
    }
    RB_ASSERT(_framecount == seek_to);
    ClearAllPredictions(seek_to);
    _reset_on_frame = -1;
    for (int i = 0; i < framecount - seek_to && !_failed; ++i) {
        _listener->AdvanceFrame();
        // Set when SyncOnFrame started a new generation inside AdvanceFrame. The replay ends
        // there, because the frames beyond it belong to the new generation.
        if (_reset_on_frame != -1) {
            RB_ASSERT(_reset_on_frame == _framecount - 1);
            break;
        }
    }
    RB_ASSERT(_framecount <= framecount);
    _resimulating = false;
    Rollback_Log("---\n");
}

void Sync::ClearAllPredictions(int frame) {
    for (auto& q : _queues) q.ClearPrediction(frame);
}

bool Sync::SyncOnFrame(bool newGeneration, const std::vector<bool>& active) {
    const int m = MinConfirmedFrame(active);
    Rollback_Log("SyncOnFrame _framecount: %d, min_confirmed_frame: %d.\n", _framecount, m);
    if (m < _framecount) {
        // Keeps the first frame that failed to sync; later failures do not replace it until
        // CheckPredictions has taken it up.
        if (_rerun_frame == -1) _rerun_frame = _framecount;
        return false;
    }
    Rollback_Log("SyncOnFrame sync succeeded!.\n");
    if (!newGeneration) return true;
    _reset_on_frame = _framecount;
    _last_confirmed_frame = _framecount;
    // A sync at frame 30 starts generation 31, and PushRemoteInput drops input tagged lower from
    // then on.
    _generation = _framecount + 1;
    for (auto& q : _queues) {
        q.DiscardFrom(_generation, _generation);
        q.ClearPrediction(_framecount);
    }
    return true;
}

int Sync::MinConfirmedFrame(const std::vector<bool>& active) {
    RB_ASSERT(active.size() == (size_t)_config.num_players);
    // A queue that holds nothing yet says -1; it is left out so the barrier
    // sees the real minimum of the queues that have inputs.
    int m = -1;
    for (size_t i = 0; i < _queues.size(); ++i) {
        if (!active[i]) continue;
        const int f = _queues[i].LastConfirmedFrame();
        Rollback_Log("considering last confirmed frame %d reported by queue %d.\n", f, (int)i);
        if (f == -1) continue;
        if (m == -1 || f < m) m = f;
    }
    return m;
}

const SavedFrame& Sync::LastStoredFrame() const { return StoredFrame(_last_saved_frame); }

const SavedFrame& Sync::StoredFrame(int frame) const {
    // LastStoredFrame passes -1 until a frame has been saved and ends here. The returned reference
    // points into the ring, so its contents change when the slot is reused.
    RB_ASSERT(frame >= 0);
    const SavedFrame& s = _frames[frame % kMaxFrames];
    RB_ASSERT(s.frame == frame);
    return s;
}

bool Sync::StoredChecksum(int frame, uint32_t* out) const {
    if (frame < 0) return false;
    const SavedFrame& s = _frames[frame % kMaxFrames];
    // Unlike in StoredFrame, a frame that has left the ring is an ordinary false, and the output
    // is left alone.
    if (s.frame != frame) return false;
    *out = s.checksum;
    return true;
}
