// The sequence module's place in the runner: chunk readers, preparation,
// shutdown, and the sequences that sprites carry.
#pragma once

class CSequence;

// Registers the "ACRV" and "SEQN" readers, the reading of sprites'
// sequences, the preparation step and the shutdown.
void Sequence_InstallServices();
// Whether any sprite of the game is made from a sequence.
bool Sequence_AnySpriteSequence();
// The sequence a sprite record carries, or null.
CSequence* Sequence_OfSprite(int sprite);
