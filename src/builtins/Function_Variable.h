// Variable and struct reflection builtins (by name, by id, static structs,
// variable_clone).
#pragma once

void Variable_ProvideBuiltins();
