# Unicode general categories for the white-space test of string-to-number
# parsing and case mapping of the string builtins. Linked from its archive
# where there is one, like zlib.
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
find_library(KN_UTF8PROC_ARCHIVE NAMES libutf8proc.a)
if(KN_UTF8PROC_ARCHIVE)
  target_include_directories(kestrelon_rt PUBLIC ${UTF8PROC_INCLUDE_DIRS})
  target_compile_options(kestrelon_rt PUBLIC ${UTF8PROC_CFLAGS_OTHER})
  target_link_libraries(kestrelon_rt PUBLIC ${KN_UTF8PROC_ARCHIVE})
else()
  target_link_libraries(kestrelon_rt PUBLIC PkgConfig::UTF8PROC)
endif()
