// The main of the test binaries that open windows or GL contexts: installs
// the X11 window system before any test runs, as the runner's own main does.
#include <gtest/gtest.h>

#include "linux/SanitizerDefaults.h"
#include "linux/x11/WindowSystemX11.h"

int main(int argc, char** argv) {
    WindowSystemX11_Install();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
