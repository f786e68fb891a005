// The event, alarm and game-speed builtins: run an object's event on the
// calling instance, read and set its alarms, set and read the game speed.
#pragma once

void Event_ProvideBuiltins();
