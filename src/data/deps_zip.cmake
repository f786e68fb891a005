# libzip for the zip builtins (extraction and archive building): only its
# headers here, the library is opened on first use (src/core/OptionalLibs).
pkg_check_modules(KN_DATA_LIBZIP REQUIRED IMPORTED_TARGET libzip)
target_include_directories(kestrelon_rt PUBLIC ${KN_DATA_LIBZIP_INCLUDE_DIRS})
