# The X11 window, GLX context, display modes and the message dialogs.
pkg_check_modules(KN_X11 REQUIRED IMPORTED_TARGET x11 xrandr xxf86vm xext gl glu)
target_link_libraries(kestrelon_rt PUBLIC PkgConfig::KN_X11)
