# The OpenGL back end opens libGL on first use; only its headers here.
pkg_check_modules(KN_GL REQUIRED IMPORTED_TARGET gl)
target_include_directories(kestrelon_rt PRIVATE ${KN_GL_INCLUDE_DIRS})
