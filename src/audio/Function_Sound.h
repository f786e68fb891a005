// The audio builtins' handlers, handed to the builtin table by name.
#pragma once

void Sound_ProvideBuiltins();
