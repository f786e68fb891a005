// The sequence and animation-curve builtins.
#pragma once
#include "core/RValue.h"

class CSequence;
class CSequenceBaseTrack;

// A sequence argument: a name, a sequence struct (other structs give null)
// or a sequence reference.
CSequence* Sequence_ResolveArg(const RValue* args, int32_t i);
// A track argument: a track struct (other structs give null) or a track id.
CSequenceBaseTrack* SequenceTrack_ResolveArg(const RValue* args, int32_t i);

void Sequence_ProvideBuiltins();
