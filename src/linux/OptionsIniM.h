// The host's own keys of the options file beside the game: the window
// caption ("DisplayName" of section "Linux") and the early initialisation
// libraries ("PreGraphicsInitFile" / "PreGraphicsInitArg" of any section).
#pragma once

class IniFile;

void Platform_ReadOptionsIni(IniFile* ini);

// Calls entry(argument) of the first library of a "|"-separated list that
// exists in the bundle or the install folder (never the writable save area).
// False, after "Failed to initialized extension, tried files: %s.\n", when
// none exists.
bool Extension_LoadFirstExisting(const char* fileList, const char* entry, const char* argument);
