// The builtin variables' rows and the start-up step that builds the VM's
// variable table with them.
#pragma once

// Builds the builtin-variable table with every row (instance rows, then
// global rows, in the order the variable ids depend on), installs the VM's
// variable hooks and the instance hooks of variable access by target. Called
// by start-up, and again by whoever needs a fresh table.
void Variable_BuiltIn_Init();
