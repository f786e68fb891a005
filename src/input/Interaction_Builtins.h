// Handlers of the "Interaction.." family: dialogs, high scores, file
// choosers, keyboard, mouse and the clears.
#pragma once

// The caption every dialog of the family shows ("Made with Kestrelon" once
// the family registered).
const char* Interaction_DialogCaption();
void Interaction_SetDialogCaption();
// Provides the handlers (by name, before the families register).
void Interaction_ProvideBuiltins();
