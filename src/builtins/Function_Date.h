// The date and time script builtins over the date value model of
// core/DateTime.
#pragma once

void Date_ProvideBuiltins();
