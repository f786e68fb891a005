// The runner's process entry: banner, command line, working folder, and the
// restart loop of start-up, splash, main loop and shutdown; also the splash
// drawing and the graphics core's hooks into the window layer. The window
// system's part of the loop (events, modal and pacing waits) is reached
// through the window layer's ops.
#pragma once
#include <string>
#include <vector>

// Returns the exit status.
int Kestrelon_Main(int argc, char** argv);

// The command line handed to the option parser: each argument followed by a
// blank, between double quotes (Runner_QuoteArgument) when it holds a blank
// or a tab; then "-game game.unx" unless the arguments name a game
// themselves.
std::string Kestrelon_BuildCommandLine(int argc, const char* const* argv);
// The arguments with a relative "-game" path made whole against the caller's
// folder when the file is there (the runner then moves to its own folder).
std::vector<std::string> Kestrelon_ResolveGameArguments(int argc, const char* const* argv,
                                                        const std::string& callerDir);

// Called by the graphics back end at the end of each frame: a frame ending
// with a switch to another room pending is not presented.
void Platform_EndFrame();
bool Platform_PresentFrame();

// The splash from the bundle's "splash.png": loads it on the first call (false
// when it cannot be read), draws it over the whole device for n >= 0, and
// releases it for n < 0.
bool Splash_Draw(int n);

// Connects the window layer to the graphics core and the GL back end (display
// and back-buffer sizes, clock, vsync, device reset, end of frame).
void Host_InstallGraphicsHooks();
