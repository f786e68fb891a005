# The OpenGL back end: libGL (GLX entry points) and GLU.
pkg_check_modules(KN_GL REQUIRED IMPORTED_TARGET gl x11 glu)
target_link_libraries(kestrelon_rt PUBLIC PkgConfig::KN_GL)
