# The X11 window, GLX context, display modes and the message dialogs: only
# the window-system library links them.
pkg_check_modules(KN_X11 REQUIRED IMPORTED_TARGET x11 xrandr xxf86vm xext gl)
target_link_libraries(kestrelon_x11 PUBLIC PkgConfig::KN_X11)
