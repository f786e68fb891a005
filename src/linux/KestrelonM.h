#pragma once
#include <string>
#include <vector>

// The runner's process entry: banner, command line, working folder, and the
// restart loop of start-up, main loop and shutdown. Returns the exit status.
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

// Drains the pending X events into the input state and the window state
// (dialog-window events go to the dialog). Returns the number handled.
int Host_PumpEvents();
// Keeps the window alive while a modal dialog or the splash is up; see the
// dialog module. Returns 0 at once when the game is not running and no splash
// is shown, 1 when the dialog was answered or a fatal stop is raised.
bool Window_ModalPump();
// Called by the graphics back end at the end of each frame: a frame ending
// with a switch to another room pending is not presented.
void Platform_EndFrame();
bool Platform_PresentFrame();

// The splash from the bundle's "splash.png": loads it on the first call (false
// when it cannot be read), draws it over the whole device for n >= 0, and
// releases it for n < 0.
bool Splash_Draw(int n);

// The runtime-error box of the running game: with a box that can be shown
// and answered, the modal "Code Error..." box (with "Ignore" when the error
// may go on); true when the game must end. Without one (no window yet,
// dialogs suppressed) nothing waits and only an error that may not go on
// ends the game. Installed as the error reports' dialog at start.
bool Host_ErrorDialog(const char* text, bool mayContinue);

// Connects the window layer to the graphics core and the GL back end (display
// and back-buffer sizes, clock, vsync, device reset, end of frame).
void Host_InstallGraphicsHooks();

extern bool g_SplashActive;
