// Input queue of one player: delay, padding, prediction and its checking.
#include "rollback/lib/InputQueue.h"

#include <cstring>
#include <string>

#include "rollback/lib/Rollback_Diag.h"

namespace {
// Keeps one player's inputs in a ring of kLength slots indexed by frame, and guesses inputs that
// have not arrived. Push shifts an input by the frame delay, PrepareForFrame fills any gap with
// padding, and StoreInput writes the slot and checks it against the running prediction. ReadInput
// returns a stored input or starts and repeats a prediction. The first wrong guess is kept in
// _first_incorrect_frame, and ClearPrediction must reset it before ReadInput is used again. Slots
// are reused, so a slot counts only if its own frame matches the one wanted; negative frames wrap
// too, -1 landing in the last slot.
inline int Slot(int frame) { return ((frame % InputQueue::kLength) + InputQueue::kLength) % InputQueue::kLength; }
}  // namespace

InputQueue::InputQueue(int inputSize) {
    for (auto& in : _inputs) in.Init(nullptr, inputSize);
    _prediction.Init(nullptr, inputSize);
}

// The delay returns to 0, a value ClampDelay never yields. Slots get frame -1, so none passes for
// a stored input of a real frame.
void InputQueue::Reset(int id, int inputSize) {
    _id = id;
    _first_frame = true;
    _first_readable_frame = -1;
    _last_user_added_frame = _last_user_added_generation = -1;
    _last_added_frame = _last_added_frame_generation = -1;
    _first_incorrect_frame = -1;
    _requested_frame = -1;
    _frame_delay = 0;
    for (auto& in : _inputs) in.Init(nullptr, inputSize);
    _prediction.Init(nullptr, inputSize);
}

// Pretends that frame was already added, so the queue can begin in mid-run. After StartAt(9), Push
// accepts user frame 10 and ReadInput refuses frames below 10. It must come before any input is
// stored.
void InputQueue::StartAt(int frame) {
    RB_ASSERT(_first_frame);
    _last_user_added_frame = frame;
    _last_added_frame = frame;
    _inputs[Slot(frame)].frame = frame;
    _first_readable_frame = frame + 1;
}

// Ties the frame set by StartAt to a generation. Otherwise the first input would count as a new
// generation, and PrepareForFrame would expect the frame numbered like that generation instead of
// the next one. It does nothing once a later frame has been added.
void InputQueue::SetStartGeneration(int generation, int frame) {
    if (frame != _last_added_frame) return;
    _last_user_added_generation = generation;
    _last_added_frame_generation = generation;
    _inputs[Slot(frame)].generation = generation;
}

int InputQueue::LastConfirmedFrame() const {
    Rollback_Log("returning last confirmed frame %d.\n", _last_added_frame);
    return _last_added_frame;
}

int InputQueue::ClampDelay(int delay) {
    if (delay < 0) return 5;
    if (delay == 0) return 1;
    if (delay > 20) return 20;
    return delay;
}

void InputQueue::SetFrameDelay(int delay) {
    // The raw value is compared before clamping, so a request for 0 right after Reset keeps 0,
    // while from another delay it gives 1.
    if (delay == _frame_delay) return;
    _frame_delay = ClampDelay(delay);
    Rollback_Log("frame delay set to %d.\n", _frame_delay);
}

// Moves at most 5 frames per call and ignores steps under 3, so small swings in the target cause
// no padding or dropped inputs. From 4, a target of 12 gives 9 and a target of 6 changes nothing.
void InputQueue::AdjustFrameDelay(int target) {
    const int c = _frame_delay;
    if (target == c) return;
    int candidate = target;
    if (candidate < c - 5) candidate = c - 5;
    if (candidate > c + 5) candidate = c + 5;
    const int diff = candidate > c ? candidate - c : c - candidate;
    if (diff < 3) return;
    _frame_delay = ClampDelay(candidate);
    Rollback_Log("frame delay set to %d.\n", _frame_delay);
}

void InputQueue::ClearPrediction(int frame) {
    RB_ASSERT(_first_incorrect_frame == GameInput::NullFrame || frame <= _first_incorrect_frame);
    Rollback_Log("resetting all prediction errors back to frame %d.\n", frame);
    // A prediction that began before frame is left running.
    if (_prediction.frame == -1 || _prediction.frame >= frame) {
        _prediction.frame = -1;
        _first_incorrect_frame = -1;
        _requested_frame = -1;
    }
}

void InputQueue::DiscardFrom(int s, int g) {
    Rollback_Log("Discard frame in queue %d, start_frame: %d, current_generation: %d.\n", _id, s, g);
    for (int f = s; f < s + kLength; ++f) {
        GameInput& slot = _inputs[Slot(f)];
        // Inputs of the new generation land _frame_delay frames late, so the first frames get
        // blank inputs already marked with g. With s = 20 and a delay of 3, frames 20 to 22 are
        // blanked and discarding starts at 23.
        if (f < s + _frame_delay) {
            Rollback_Log("Reset input before frame_delay offset in queue: %d, %d.\n", _id, f);
            memset(slot.bits, 0, sizeof slot.bits);
            slot.frame = f;
            slot.generation = g;
            continue;
        }
        // Stops at the first slot that holds another frame or already belongs to g, so inputs of
        // the current generation survive.
        if (slot.frame != f || slot.generation == g) break;
        if (Rollback_LogEnabled()) {
            char desc[400];
            slot.Describe(desc, sizeof desc, true);
            Rollback_Log("Discarding input in queue: %d, %s.\n", _id, desc);
        }
        memset(slot.bits, 0, sizeof slot.bits);
        slot.frame = -1;
    }
}

// Only the frame is matched, not the generation. The frame must lie before the first wrong
// prediction.
bool InputQueue::ReadConfirmed(int requested_frame, GameInput* out) const {
    RB_ASSERT(_first_incorrect_frame == GameInput::NullFrame || requested_frame < _first_incorrect_frame);
    const GameInput& slot = _inputs[Slot(requested_frame)];
    if (slot.frame != requested_frame) return false;
    *out = slot;
    return true;
}

// True means a stored input, false a predicted one. False also comes back for frames before the
// first readable one, and out is then left untouched.
bool InputQueue::ReadInput(int g, int f, GameInput* out) {
    Rollback_Log("requesting input frame (%d, %d).\n", g, f);
    if (f < _first_readable_frame) return false;
    RB_ASSERT(_first_incorrect_frame == GameInput::NullFrame);
    _requested_frame = f;
    // Once a prediction runs, slots are not consulted; the same guess is repeated until StoreInput
    // or ClearPrediction ends it.
    if (_prediction.frame == -1) {
        const GameInput& slot = _inputs[Slot(f)];
        if (slot.generation == g && slot.frame == f) {
            *out = slot;
            Rollback_Log("returning confirmed frame number (%d, %d).\n", slot.generation, slot.frame);
            return true;
        }
        // The guess is that the player keeps holding the last input, but only within one
        // generation; otherwise it is blank.
        if (g == _last_added_frame_generation && _last_added_frame >= 0) {
            const int idx = Slot(_last_added_frame);
            _prediction = _inputs[idx];
            Rollback_Log("basing new prediction frame from previously added frame (index: %d, frame: (%d, %d)).\n", idx,
                         _prediction.generation, _prediction.frame);
        } else {
            memset(_prediction.bits, 0, sizeof _prediction.bits);
            _prediction.generation = g;
            Rollback_Log("basing new prediction frame from nothing, since we have no frames yet for generation: %d.\n", g);
        }
        // From here _prediction.frame is the next frame to be checked, not the last one asked for.
        // Asking for 11, 12 and 13 leaves it at 11 while the copies in out carry 11, 12 and 13.
        _prediction.frame = f;
    }
    RB_ASSERT(_prediction.frame >= 0);
    *out = _prediction;
    out->frame = f;
    Rollback_Log("returning prediction frame number %d (%d, %d).\n", f, _prediction.generation, _prediction.frame);
    return false;
}

// Returns everything stored by this call, padding first and then the input under its delayed
// frame, or nothing if it was dropped. User frames may not skip ahead, and a dropped one still
// counts as the last user frame.
std::vector<GameInput> InputQueue::Push(GameInput input) {
    Rollback_Log("adding input frame number (%d, %d) to queue.\n", input.generation, input.frame);
    RB_ASSERT(input.frame <= _last_user_added_frame + 1);
    _last_user_added_frame = input.frame;
    _last_user_added_generation = input.generation;
    std::vector<GameInput> stored;
    const int d = PrepareForFrame(input.generation, input.frame, &stored);
    if (d == -1) return {};
    StoreInput(input, d);
    input.frame = d;
    stored.push_back(input);
    return stored;
}

// Tests in advance, without changing the queue, the conditions that Push and its helpers assert.
bool InputQueue::CanPush(const GameInput& in) const {
    if (in.size != _prediction.size || in.frame < 0 || in.generation < 0) return false;
    if (in.frame > _last_user_added_frame + 1) return false;
    const bool newGeneration = in.generation != _last_added_frame_generation;
    const int e = newGeneration ? in.generation : _last_added_frame + 1;
    const int f = in.frame + _frame_delay;
    if (f < e) return true;  // dropped cleanly
    // A longer gap would make padding lap the ring and overwrite slots from this same call.
    if (f - e >= kLength) return false;
    if (e != 0) {
        const GameInput& prev = _inputs[Slot(e - 1)];
        if (prev.generation == in.generation && prev.frame != e - 1) return false;
        if (f == e && prev.frame != e - 1) return false;
    }
    // StoreInput requires each stored frame to be no later than the prediction's frame, and e is
    // the first it would store.
    if (_prediction.frame != -1 && _prediction.generation == in.generation && e > _prediction.frame) return false;
    return true;
}

int InputQueue::PrepareForFrame(int g, int f, std::vector<GameInput>* padding) {
    Rollback_Log("Prepare queue for frame (%d, %d).\n", g, f);
    const bool newGeneration = g != _last_added_frame_generation;
    // A new generation's first frame has the generation's own number; within a generation frames
    // follow on without gaps.
    int e = newGeneration ? g : _last_added_frame + 1;
    f += _frame_delay;
    // Happens after the delay shrinks. If frame 14 was added with delay 5 and the delay becomes 2,
    // user frames 10 to 12 map to 12 to 14 and are dropped, and 13 continues at 15.
    if (f < e) {
        Rollback_Log("Dropping input frame %d (expected next frame to be %d).\n", f, e);
        return -1;
    }
    while (e < f) {
        Rollback_Log("Adding padding frame (%d, %d), is_new_generation: %d.\n", g, e,
                     g != _last_added_frame_generation ? 1 : 0);
        GameInput pad;
        // After a delay rise the gap repeats the previous input. A new generation starts with a
        // blank pad; storing it updates the last generation, so later pads copy it through this
        // branch.
        if (g == _last_added_frame_generation) {
            pad = _inputs[Slot(e - 1)];
        } else {
            pad = _prediction;
            memset(pad.bits, 0, sizeof pad.bits);
            pad.generation = g;
        }
        pad.frame = e;
        StoreInput(pad, e);
        padding->push_back(pad);
        ++e;
    }
    RB_ASSERT(f == 0 || f == _inputs[Slot(f - 1)].frame + 1);
    return f;
}

void InputQueue::StoreInput(GameInput input, int frame_number) {
    Rollback_Log("adding delayed input frame number (%d, %d) to queue.\n", input.generation, frame_number);
    RB_ASSERT(input.size == _prediction.size);
    RB_ASSERT(input.generation != _last_added_frame_generation || frame_number == _last_added_frame + 1);
    const GameInput& last = _inputs[Slot(frame_number - 1)];
    RB_ASSERT(frame_number == 0 || last.generation != input.generation || last.frame == frame_number - 1);
    GameInput& slot = _inputs[Slot(frame_number)];
    slot = input;
    slot.frame = frame_number;
    _first_frame = false;
    _last_added_frame = frame_number;
    _last_added_frame_generation = slot.generation;

    // A prediction is judged only by inputs of its own generation.
    if (_prediction.generation != input.generation || _prediction.frame == -1) return;
    RB_ASSERT(frame_number <= _prediction.frame);
    // Only the earliest mismatch is kept, since every frame simulated from there on used a wrong
    // input.
    if (_first_incorrect_frame == -1 && !_prediction.SameBits(input)) {
        Rollback_Log("frame %d does not match prediction.  marking error.\n", frame_number);
        _first_incorrect_frame = frame_number;
    }
    // Prediction ends only when the last frame asked for is confirmed. With 11 to 13 predicted,
    // storing a matching 11 moves the check to 12, and a matching 13 ends it.
    if (_prediction.frame == _requested_frame && _first_incorrect_frame == -1) {
        Rollback_Log("prediction is correct!  dumping out of prediction mode.\n");
        _prediction.frame = -1;
    } else if (frame_number == _prediction.frame) {
        _prediction.frame = frame_number + 1;
    }
}

void InputQueue::Dump() const {
    Rollback_Log("------------------\n");
    Rollback_Log("InputQueue content id: %d.\n", _id);
    char desc[400];
    for (int i = 0; i < kLength; ++i) {
        const GameInput& in = _inputs[i];
        in.Describe(desc, sizeof desc, true);
        std::string line = desc;
        // The tracking fields also use -1 for none, so without this test empty slots would get
        // marks.
        if (in.frame != -1) {
            if (in.frame == _last_added_frame) line += " +";
            if (in.frame == _last_user_added_frame) line += " u";
            if (in.frame == _first_incorrect_frame) line += " x";
            if (in.frame == _requested_frame) line += " ->";
        }
        Rollback_Log("%3d: %s\n", i, line.c_str());
    }
    _prediction.Describe(desc, sizeof desc, true);
    Rollback_Log("prediction: %s\n", desc);
    Rollback_Log("------------------\n");
}
