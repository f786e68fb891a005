// The "HighScore.." family. It registers no names of its own (the high-score
// builtins belong to the "Interaction.." family): its turn in the fixed
// order is when the saved table is read back, so that the first room already
// sees the scores of earlier runs.
#include "core/HighScore.h"
#include "game/Run_Functions.h"

void HighScore_RegisterBuiltins() { HighScore_Load(); }
