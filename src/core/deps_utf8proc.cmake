# Unicode general categories for the white-space test of string-to-number
# parsing and case mapping of the string builtins.
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
target_link_libraries(kestrelon_rt PUBLIC PkgConfig::UTF8PROC)
