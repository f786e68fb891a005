// Fast forms of builtins: a twin of a handler that the interpreter may call
// instead when the call's arguments can be read where they lie (locals,
// variables, constants), without the general call's set-up. A fast form
// answers only the plain cases: it never raises and never calls into
// scripts; for anything else it declines (returns false, result untouched)
// and the ordinary call runs, so every message and side effect stays the
// handler's own. A form that makes collectable objects (an array for its
// answer) says so, and runs under the temporary root a call pushes.
#pragma once
#include <cstdint>

#include "core/RValue.h"

// args[i] is argument i; result starts undefined and is written only when
// the form answers true.
using BuiltinFastForm = bool (*)(RValue* result, int32_t argc, const RValue* const* args);

// Registers the fast form of the handler (the pair holds only while an
// entry's handler is that one: a replaced handler loses it).
void Builtin_ProvideFast(BuiltinHandler handler, BuiltinFastForm fast, bool allocates = false);

// The forms by number: 1-based, 0 none. Numbers stay valid for the run.
int32_t Builtin_FastFormNumber(BuiltinHandler handler);
struct BuiltinFastPair {
    BuiltinHandler handler;
    BuiltinFastForm fast;
    bool allocates;
};
constexpr int32_t kBuiltinFastForms = 32;
extern BuiltinFastPair g_BuiltinFastForms[kBuiltinFastForms];

// Bumped whenever an entry's handler or a handler's fast form may have
// changed (a replaced handler, a new fast form, a cleared table): callers
// that remember which form an entry has check it once per call instead of
// looking the entry up again. Never 0.
extern uint32_t g_BuiltinGeneration;
inline void Builtin_NoteChanged() {
    if (++g_BuiltinGeneration == 0) g_BuiltinGeneration = 1;
}
