// Process entry of the runner executable: installs the X11 window system,
// then runs the runner (Kestrelon_Main).
#include "core/Prefault.h"
#include "linux/SanitizerDefaults.h"
#include "linux/x11/WindowSystemX11.h"
#include "run/KestrelonM.h"

#ifdef KN_SANITIZED
// Sanitizer builds: leaks inside system libraries the runner loads and
// cannot free (the sound library and the ALSA configuration it reads stay
// loaded until the process ends, so their frames name their modules).
// scripts/lsan.supp lists the same for the test binaries.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libasound.so\nleak:libopenal.so\n";
}
#endif

// Start-up runs code spread over the whole executable, from the static
// constructors on: mapped in one call, not a fault per block of pages.
KN_PREFAULT_AT_ENTRY();

int main(int argc, char** argv) {
    // The window system first: everything after it may open the window.
    WindowSystemX11_Install();
    return Kestrelon_Main(argc, argv);
}
