// The object-definition builtins: existence, names, sprite, mask, parent,
// flags and the ancestor test.
#pragma once

void Object_ProvideBuiltins();
